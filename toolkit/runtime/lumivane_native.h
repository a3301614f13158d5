#pragma once
// Recompiled guest code in the product: registering the native code linked
// in, and the dispatch loop of native BIOS backends.
#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/native/fntrace.h"

#define LV_HAVE_CPUSTATE 1
#include "toolkit/runtime/lumivane_module.h"

extern "C" {

// Every program compiled into this executable (null-terminated).
extern const LvModuleDesc* const lv_linked_modules[];

// Registers the linked native code: the game's functions, the BIOS backends,
// and the included boot ROM's native backend when `boot_rom_path` holds the
// image it was built from (else its interpreting backend). Returns 1 when
// the included boot ROM runs natively.
int32_t lv_register_linked(const char* boot_rom_path);

// Some registered game table was compiled from these code bytes, loaded at
// physical address `lo`: its whole text lies in them and every page matches.
int32_t lv_game_text_matches(uint32_t lo, const uint8_t* code, uint32_t size);

void lv_watch_init(void);
// Test seams: forget the registered tables; re-read PSX_NATIVE and friends.
void lv_tables_reset(void);
void lv_native_reset_settings(void);

}  // extern "C"
