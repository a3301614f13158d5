#pragma once
// What guest code execution needs of the overlay loader, the mod runtime, the
// debug server and the machine-state layer. Those libraries install their
// functions at init; the defaults are the inert answers (nothing taken,
// nothing to poll).
#include <cstdint>

struct CPUState;

extern "C" {

struct PsxExecServices {
    // Native overlay loader.
    int32_t (*overlay_loader_dispatch)(CPUState* cpu, uint32_t pc);
    int32_t (*overlay_loader_is_candidate)(uint32_t phys);
    int32_t (*overlay_loader_call_native)(CPUState* cpu, uint32_t target);
    const void* (*overlay_loader_callbacks)(void);
    int32_t (*overlay_loader_shadow_native_thread_switch_bail)(void);
    void (*overlay_loader_shadow_escape_fixup)(uint64_t epoch);
    uint32_t (*psx_overlay_resident_crc_at)(uint32_t phys, uint8_t* flag);
    int32_t (*autocompile_toolchain_available)(void);
    // Mod runtime.
    void (*psx_mod_instruction)(CPUState* cpu, uint32_t pc, uint32_t word);
    uint32_t (*psx_mod_memory_address)(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t addr);
    int32_t (*psx_mod_function_entry)(CPUState* cpu, uint32_t pc);
    int32_t (*psx_mod_try_function_replacement)(CPUState* cpu, uint32_t pc);
    int32_t (*psx_mod_dispatch_guest_function)(CPUState* cpu, uint32_t pc);
    // Debug server and diagnostics.
    void (*debug_server_poll)(void);
    void (*debug_server_wait_if_paused)(void);
    void (*debug_server_trace_dispatch)(uint32_t pc);
    void (*debug_server_log_probe)(uint32_t kind, uint32_t a, uint32_t b);
    void (*psx_crash_trace_dump)(const char* reason);
    // Machine state: queued save/load, rewind and the rollback self-check.
    void (*savestate_poll)(uint32_t resume_pc);
    void (*psx_rewind_poll)(uint32_t resume_pc);
    void (*psx_selfcheck_poll)(uint32_t resume_pc);
    int32_t (*savestate_pending)(void);
};

extern PsxExecServices g_exec_services;
void exec_services_install(const PsxExecServices* services);
void exec_services_reset_defaults(void);

// Mod hook switches, raised by the mod runtime when it installs hooks.
extern int32_t g_psx_mod_instruction_hooks;
extern int32_t g_psx_mod_function_entry_hooks;
extern uint32_t g_psx_mod_guest_functions;
// Function override hook: takes a call (nonzero) or declines.
extern int32_t (*g_psx_func_override_hook)(CPUState* cpu, uint32_t target);

// Precise execution and lockstep replay switches (off unless those run).
extern int32_t g_precise_mode;
int32_t exec_precise_mode(void);
int32_t exec_lockstep_replay_active(void);
int32_t exec_reference_timing_active(void);
// Whether an interrupt could be taken before the next instruction (precise mode).
int32_t precise_irq_deliverable(CPUState* cpu);

inline void psx_mod_instruction(CPUState* cpu, uint32_t pc, uint32_t word)
{
    g_exec_services.psx_mod_instruction(cpu, pc, word);
}
inline uint32_t psx_mod_memory_address(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t addr)
{
    return g_exec_services.psx_mod_memory_address(cpu, pc, word, addr);
}

}  // extern "C"
