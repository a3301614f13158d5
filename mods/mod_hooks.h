#pragma once
// Plugin activation at session start and the dispatchers the execution
// layer, the video timing and the sound processor call while the game runs.
#include <cstdint>

struct CPUState;

extern "C" {

typedef int (*ModDiscRequestProvider)(uint32_t* change_now);

void mod_runtime_activate_plugins(void);
// The host's part of the reset before plugins activate (its HUD callback).
void mod_runtime_set_activation_reset_hook(void (*hook)(void));
// Null when the last activation succeeded.
const char* mod_runtime_activation_error(void);
void mod_runtime_on_vblank(void);
int mod_runtime_disc_request(uint32_t* change_now);
int psx_mod_game_started(void);
int psx_mod_function_entry_active(void);

int psx_mod_function_entry(CPUState* cpu, uint32_t address);
int psx_mod_finish_function(CPUState* cpu);
int psx_mod_dispatch_guest_function(CPUState* cpu, uint32_t address);
void psx_mod_instruction(CPUState* cpu, uint32_t address, uint32_t word);
uint32_t psx_mod_memory_address(const CPUState* cpu, uint32_t address, uint32_t word, uint32_t effective);
int psx_game_register_netplay_function_entry(uint32_t address, void (*observer)(CPUState*, uint32_t));
int psx_game_register_netplay_function_filter(uint32_t address, int (*filter)(CPUState*, uint32_t));
void psx_mod_set_disc_request_provider(ModDiscRequestProvider provider);

uint64_t mod_runtime_vblank_count(void);

// Puts the mod runtime's dispatchers and snapshot functions into the
// execution layer's and the state image's service tables.
void mod_runtime_install_services(void);

}  // extern "C"
