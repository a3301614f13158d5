#pragma once
// What the machine core needs of the setup host and native code provisioning
// (overlay capture, the overlay loader, library loading). Defaults: no native
// overlays, nothing captured; the library wrappers really load libraries.
#include <cstddef>
#include <cstdint>

struct CPUState;
struct OverlayCallbacks;
struct OverlayMissReasons;

extern "C" {

// The 32 general registers, HI and LO of a context.
struct OverlayRegsSnapshot {
    uint32_t gpr[32];
    uint32_t hi;
    uint32_t lo;
};
static_assert(sizeof(OverlayRegsSnapshot) == 136);

struct PsxSetupServices {
    void (*overlay_loader_note_code_write)(void);
    int (*overlay_loader_active_write_check)(uint32_t address, uint32_t length);
    void (*overlay_loader_resync_validation_after_restore)(void);
    int (*autocompile_toolchain_available)(void);
    void (*overlay_capture_before_dma)(uint32_t ram_offset, uint32_t bytes);
    void (*overlay_capture_on_dma)(uint32_t ram_offset, uint32_t bytes, const uint8_t* data);
    int32_t (*overlay_fp_enabled)(void);
    void (*overlay_fp_log)(uint32_t pc, const OverlayRegsSnapshot* before, const CPUState* cpu, int32_t flag);
    const char* (*overlay_loader_arch_abi)(void);
    int32_t (*overlay_loader_call_native)(CPUState* cpu, uint32_t target);
    OverlayCallbacks* (*overlay_loader_callbacks)(void);
    int32_t (*overlay_loader_dispatch)(CPUState* cpu, uint32_t pc);
    void (*overlay_loader_get_miss_reasons)(OverlayMissReasons* a, OverlayMissReasons* b);
    int32_t (*overlay_loader_is_candidate)(uint32_t addr);
    uint32_t (*overlay_loader_native_inprogress)(void);
    void (*overlay_loader_shadow_escape_fixup)(uint64_t epoch);
    int32_t (*overlay_loader_shadow_native_thread_switch_bail)(void);
    void (*overlay_loader_shadow_scheduler_escape_fixup)(void);
    void (*overlay_regs_snap)(OverlayRegsSnapshot* snap, const CPUState* cpu);
    void (*psx_overlay_posix_library_close)(void* library);
    void* (*psx_overlay_posix_library_open)(const char* path, char* error, size_t error_size);
    void* (*psx_overlay_posix_library_symbol)(void* library, const char* name);
    uint32_t (*psx_overlay_resident_crc_at)(uint32_t phys, uint32_t* out_flag);
    int (*psx_overlay_shadow_diff_active)(void);
};

extern PsxSetupServices g_setup_services;
// Set by a running native overlay that batches guest cycles; the bus commits
// them before every store.
extern void (*g_overlay_flush_pending_cycles)(void);

void setup_services_install(const PsxSetupServices* services);
void setup_services_reset_defaults(void);

}  // extern "C"
