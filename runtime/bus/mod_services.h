#pragma once
// What the machine core needs of the mod runtime and its plugins. Defaults:
// no mods, no hooks; the guest allocators go straight to the mod arenas.
#include <cstdint>

struct CPUState;

extern "C" {

// The mod runtime's function-entry context, saved and restored around escapes.
struct ModFunctionEntryContext {
    int32_t hook_depth;
    int32_t replacement_depth;
    void* current_plugin;
    CPUState* cpu;
    int32_t function_finished;
};

struct PsxModServices {
    void (*mod_runtime_function_entry_context_restore)(const ModFunctionEntryContext* saved);
    void (*mod_runtime_function_entry_context_save)(ModFunctionEntryContext* out);
    void (*mod_runtime_on_dispatch)(uint32_t pc);
    void (*mod_runtime_on_vblank)(void);
    uint32_t (*mod_texture_packet_bank)(uint32_t address, const uint32_t* words, uint32_t n);
    // 1 with the packet's three perspective weights and three x/y pairs.
    int (*mod_texture_packet_precision)(uint32_t address, float* q, float* xy);
    uint32_t (*psx_mod_alloc_guest_memory)(uint32_t length, uint32_t alignment);
    uint32_t (*psx_mod_alloc_gpu_dma_memory)(uint32_t length, uint32_t alignment);
    int (*psx_mod_dispatch_guest_function)(void* context, uint32_t address);
    int32_t (*psx_mod_function_entry)(CPUState* cpu, uint32_t pc);
    int32_t (*psx_mod_function_entry_active)(void);
    int32_t (*psx_mod_host_output_scope)(void);
    void (*psx_mod_instruction)(CPUState* cpu, uint32_t pc, uint32_t word);
    uint32_t (*psx_mod_memory_address)(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t addr);
    int32_t (*psx_mod_try_function_replacement)(CPUState* cpu, uint32_t pc);
    // The texels of a mod texture bank (null when it has none) and whether a
    // draw from a bank may join the textured batch; asked by the renderer.
    const void* (*mod_texture_bank_pixels)(uint32_t bank, int* width, int* height);
    int (*mod_texture_bank_batchable)(int bank_texture_selected, int mask_check, int blend_mode);
    void (*psx_mod_counter_add)(const char* name, uint32_t amount);
};

extern PsxModServices g_mod_services;
// Guest-function override dispatcher; null when no override is registered.
extern int32_t (*g_psx_func_override_hook)(CPUState* cpu, uint32_t target);
extern int32_t g_psx_mod_function_entry_hooks;
extern int32_t g_psx_mod_guest_functions;
extern int32_t g_psx_mod_instruction_hooks;
// Whether a function-replacement service is installed (not the default that takes nothing).
extern int32_t g_psx_mod_function_replacements;

void mod_services_install(const PsxModServices* services);
void mod_services_reset_defaults(void);

}  // extern "C"
