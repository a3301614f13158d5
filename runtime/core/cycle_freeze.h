#pragma once
// Scopes in which guest code or GPU work runs without moving guest time: a
// freeze (extra renders) and an uncharged call (mods), each bounded by a cycle
// budget and undone when the scope ends. One scope at a time.
#include <cstdint>

extern "C" {

typedef void (*PsxFreezeOverrunFn)(void);

struct PsxCycleFreezeState {
    uint64_t cycle;
    uint64_t next_service;
    uint64_t fast_limit;
    uint32_t batch;
    uint32_t batch_limit;
    uint32_t* local_acc;
    uint32_t local_acc_value;
    int32_t in_service;
    int32_t bb_defer;
    uint32_t scale_frac;
    uint32_t mod_gate_open;
    uint32_t ram_gates_matched;
};

extern uint32_t g_psx_guest_time_frozen;
extern uint64_t s_freeze_start;
extern uint64_t s_freeze_limit;
extern PsxFreezeOverrunFn s_freeze_overrun;
extern uint8_t s_uncharged_active;
extern uint8_t s_uncharged_thawed;
extern uint32_t g_psx_render_pass_active;

int32_t psx_cycle_freeze_begin(PsxCycleFreezeState* state, uint64_t limit, PsxFreezeOverrunFn overrun);
void psx_cycle_freeze_end(PsxCycleFreezeState* state);
int32_t psx_cycle_uncharged_begin(PsxCycleFreezeState* state, uint64_t limit);
uint64_t psx_cycle_uncharged_counted(void);
int32_t psx_cycle_uncharged_end(PsxCycleFreezeState* state);
// The bookkeeping a device-service point does while time is frozen: push the
// deadline out and act on an exceeded budget (thaw, or the overrun callback).
void psx_cycle_freeze_service_point(void);

}  // extern "C"
