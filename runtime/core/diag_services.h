#pragma once
// What the machine core needs of diagnostics and the debug command server.
// The diagnostics library installs its functions; the defaults do nothing.
// Slots marked "hot" sit on the RAM access path and stay null until installed.
#include <cstdint>

struct CPUState;

extern "C" {

struct PsxDiagServices {
    void (*debug_server_trace_mmio_read)(uint32_t address, uint32_t value, int width);
    void (*debug_server_trace_mmio_write)(uint32_t address, uint32_t value, int width);
    void (*debug_server_trace_ram_read_watch)(uint32_t offset, uint32_t value);  // hot
    void (*parity_trace_note_write)(uint32_t offset, uint32_t width, uint32_t pc); // hot
    int (*card_data_writes_check)(uint32_t offset, uint32_t value, int width);    // hot
    void (*device_trace_note)(uint32_t kind, uint32_t value);
    void (*psx_fatal_halt)(const char* reason);
    void (*event_ring_record)(int32_t kind, int32_t arg);
    void (*event_ring_record_aux)(int32_t kind, uint32_t code, uint32_t value);
};

extern PsxDiagServices g_diag_services;
// The CPU context registered with the debug server, null until registered.
extern CPUState* debug_cpu_ptr;

void diag_services_install(const PsxDiagServices* services);
void diag_services_reset_defaults(void);

// Stops emulation with a reason; never returns.
[[noreturn]] void psx_fatal_halt(const char* reason);

}  // extern "C"
