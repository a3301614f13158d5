#pragma once
// The guest cycle profile: the device service samples where the guest stands
// every period of guest cycles into a fixed ring the debug server reads.
#include <cstdint>

extern "C" {

struct GuestCycleSample {
    uint64_t cycle;
    uint32_t frame;
    uint32_t block;       // the PC the guest context last held
    uint32_t fn_entry;    // the guest function last named by native code or the interpreter
    uint32_t ra;
    uint32_t native;      // native overlay function in progress (0: none)
    uint32_t disp;        // current guest function
    uint32_t weight;      // periods folded into this sample
    uint8_t phase;        // execution phase
    uint8_t flags;        // 1: inside an interrupt handler
};

// Installs the sampler with the period of PSX_GCP_PERIOD (base prefixes
// accepted; unset or empty gives 4096; 0 never samples).
void guest_cycle_profile_install(void);
uint32_t guest_cycle_profile_period(void);
uint64_t guest_cycle_profile_total(void);
uint64_t guest_cycle_profile_capacity(void);
uint64_t guest_cycle_profile_oldest(void);
int32_t guest_cycle_profile_get(uint64_t sequence, GuestCycleSample* out);
// 0 when the file cannot be written; else 1 with the rows and their weight.
int32_t guest_cycle_profile_write_csv(const char* path, uint32_t first_frame, uint32_t last_frame, uint64_t* rows,
                                      uint64_t* weight_sum);

// The starvation watchdog has no recorder: its entries do nothing.
void starvation_ring_record(void);
void starvation_watchdog_heartbeat(void);
void starvation_watchdog_check(void);
void starvation_ring_dump(void);
void starvation_ring_reset(void);
void starvation_ring_pc_sample(void);
uint64_t starvation_ring_total(void);
int32_t starvation_ring_get(uint64_t sequence, void* out);

}  // extern "C"

namespace cycle_profile {
constexpr uint64_t CAPACITY = 524288;
constexpr uint32_t DEFAULT_PERIOD = 4096;
}  // namespace cycle_profile
