#pragma once
// What the machine core needs of machine state, save states, replays and the
// reference timing mode. Defaults: no capture, no queued save or load, the
// rollback self-check off and the reference GPU timing model off.
#include <cstdint>

struct CPUState;

extern "C" {

// A command the reference GPU model dispatches: kind, word count, the words.
typedef int32_t (*SourceGpuDispatchSink)(int32_t kind, int32_t words, const uint32_t* data);

struct PsxStateServices {
    int (*source_gpu_runtime_active)(void);
    int (*boot_state_trigger_capture)(CPUState* cpu);
    void (*input_route_observer_boundary)(void);
    int (*psx_netplay_rb_recover_null_pc)(CPUState* cpu, uint32_t* pc);
    uint32_t (*psx_netplay_rb_sticky_bb_pc)(void);
    void (*psx_rewind_poll)(CPUState* cpu, uint32_t resume_pc);
    int32_t (*psx_selfcheck_enabled)(void);
    void (*psx_selfcheck_poll)(CPUState* cpu, uint32_t resume_pc);
    void (*savestate_poll)(CPUState* cpu, uint32_t resume_pc);
    void (*source_gpu_runtime_advance)(void);
    void (*source_gpu_runtime_copy)(uint8_t* clock_out, uint8_t* state_out);
    uint32_t (*source_gpu_runtime_cycles_to_event)(void);
    uint32_t (*source_gpu_runtime_cycles_to_slice_deadline)(void);
    void (*source_gpu_runtime_dma_write)(void);
    void (*source_gpu_runtime_gp0)(uint32_t word);
    void (*source_gpu_runtime_gp1)(uint32_t word);
    void (*source_gpu_runtime_read)(void);
    int (*source_gpu_runtime_ready)(void);
    void (*source_gpu_runtime_set_dispatch_sink)(SourceGpuDispatchSink sink);
    uint32_t (*source_gpu_runtime_snapshot_bytes)(void);
    int (*source_gpu_runtime_snapshot_read)(const uint8_t* data, uint32_t length, int apply);
    void (*source_gpu_runtime_snapshot_write)(uint8_t* out);
    uint32_t (*source_gpu_runtime_status_bits)(void);
};

extern PsxStateServices g_state_services;
// Nonzero while a queued save or load waits for savestate_poll.
extern int32_t g_psx_savestate_pending;

void state_services_install(const PsxStateServices* services);
void state_services_reset_defaults(void);

}  // extern "C"

namespace source_gpu {
constexpr int READY_MODEL_OFF = -2;
constexpr uint32_t NO_DEADLINE = 0xFFFFFFFFu;
}
