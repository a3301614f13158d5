#pragma once
// Temporary copies of the cycle clock and guest cycle scale the GTE stall
// timing and the time-freeze scopes build on, with the same names; removed
// once the clock lands.
#include <cstdint>

#include "runtime/core/cpu_state.h"

extern "C" {

// Guest cycle clock.
extern uint64_t psx_cycle_count;
extern uint32_t g_psx_cyc_batch;
extern uint32_t g_psx_cyc_batch_limit;
extern int32_t g_psx_cyc_bb_defer;
extern uint32_t* g_psx_cyc_local_acc;
extern uint64_t psx_next_service_cycle;
extern int32_t psx_in_device_service;
extern uint64_t g_psx_cycle_fast_limit;
uint64_t psx_get_cycle_count(void);
void psx_advance_cycles(uint32_t n);
void psx_cyc_batch_flush(void);

// Freeze-scope state the clock's service honours.
typedef void (*PsxFreezeOverrunFn)(void);
extern uint32_t g_psx_guest_time_frozen;
extern uint64_t s_freeze_start;
extern uint64_t s_freeze_limit;
extern PsxFreezeOverrunFn s_freeze_overrun;
extern uint8_t s_uncharged_active;
extern uint8_t s_uncharged_thawed;

// Guest cycle scale.
extern uint32_t g_psx_gcs_recip_q16;
extern uint32_t g_psx_gcs_frac;
struct PsxGuestCycleScaleState {
    uint32_t frac;
    uint32_t mod_gate_open;
    uint32_t ram_gates_matched;
};
void psx_guest_cycle_scale_snapshot(PsxGuestCycleScaleState* out);
uint32_t psx_guest_cycle_scale_restore(const PsxGuestCycleScaleState* in);

}  // extern "C"
