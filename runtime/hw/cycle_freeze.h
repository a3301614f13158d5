#pragma once
// Scopes in which guest code or GPU work runs without moving guest time: a
// freeze (extra renders) and an uncharged call (mods), each bounded by a cycle
// budget and undone when the scope ends. One scope at a time.
#include <cstdint>

#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_scale.h"

extern "C" {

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
    PsxGuestCycleScaleState scale;  // fraction, mod gate open, RAM gates matched
};

int32_t psx_cycle_freeze_begin(PsxCycleFreezeState* state, uint64_t limit, PsxFreezeOverrunFn overrun);
void psx_cycle_freeze_end(PsxCycleFreezeState* state);
int32_t psx_cycle_uncharged_begin(PsxCycleFreezeState* state, uint64_t limit);
uint64_t psx_cycle_uncharged_counted(void);
int32_t psx_cycle_uncharged_end(PsxCycleFreezeState* state);

}  // extern "C"
