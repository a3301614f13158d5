#pragma once
// What the machine core needs of diagnostics and the debug command server.
// The diagnostics library installs its functions; the defaults record nothing.
// Slots marked "hot" sit on the RAM access path and stay null until installed.
#include <cstdint>

struct CPUState;
struct GuestTcb;

extern "C" {

typedef uint32_t (*GuestWordReader)(uint32_t address, void* context);

struct PsxDiagServices {
    void (*debug_server_trace_mmio_read)(uint32_t address, uint32_t value, int width);
    void (*debug_server_trace_mmio_write)(uint32_t address, uint32_t value, int width);
    void (*debug_server_trace_ram_read_watch)(uint32_t offset, uint32_t value);  // hot
    void (*parity_trace_note_write)(uint32_t offset, uint32_t width, uint32_t pc); // hot
    int (*card_data_writes_check)(uint32_t offset, uint32_t value, int width);    // hot
    void (*device_trace_note)(uint32_t kind, uint32_t value);
    void (*psx_fatal_halt)(const char* reason);
    uint32_t (*crash_trace_dispatch_seq_get)(void);
    uint32_t (*crash_trace_dispatch_ring_get)(uint32_t index);
    uint32_t (*debug_guest_ra)(void);
    void (*debug_server_log_restore_event)(uint32_t kind, void* context, GuestTcb* a, GuestTcb* b, uint32_t value);
    void (*debug_server_log_thread_event)(uint32_t kind, void* context, GuestTcb* a, GuestTcb* b, uint32_t value);
    void (*debug_server_poll)(void);
    void (*debug_server_wait_if_paused)(void);
    void (*event_ring_record)(int32_t kind, int32_t arg);
    void (*event_ring_record_aux)(int32_t kind, uint32_t code, uint32_t value);
    void (*gpu_timeline_note)(uint32_t kind, uint32_t a, uint32_t b);
    int (*parity_trace_is_armed)(void);
    void (*parity_trace_record)(uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                                GuestWordReader reader, void* context);
    void (*psx_crash_trace_dump)(const char* reason);
    void (*psx_interp_preload_close)(void);
    void (*psx_publish_note)(int32_t kind, uint32_t a, uint32_t b);
    void (*psx_unknown_dispatch_record)(uint32_t target, uint32_t phys, uint32_t ra, uint32_t a0, uint32_t a1);
};

extern PsxDiagServices g_diag_services;
// The CPU context registered with the debug server, null until registered.
extern CPUState* debug_cpu_ptr;
// The guest function being run, as native code and the interpreter last named it.
extern uint32_t g_debug_current_func_addr;
// Called once at game start by the BIOS phase report; null until installed.
extern void (*g_fntrace_game_entry_hook)(CPUState* cpu, uint32_t pc);

void diag_services_install(const PsxDiagServices* services);
void diag_services_reset_defaults(void);

// Stops emulation with a reason: a halt with status 1 (runtime/bus/halt.h).
[[noreturn]] void psx_fatal_halt(const char* reason);

}  // extern "C"
