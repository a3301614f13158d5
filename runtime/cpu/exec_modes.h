#pragma once
// Execution modes guest code runs under: precise execution, lockstep replay
// and the reference timing mode, and whether an interrupt could be taken
// before the next instruction.
#include <cstdint>

#include "runtime/hw/clock.h"
#include "runtime/bus/state_services.h"

struct CPUState;

extern "C" {

// Set while precise execution steps the interpreter (off unless it runs).
extern int32_t g_precise_mode;
inline int32_t exec_precise_mode(void) { return g_precise_mode; }
inline int32_t exec_lockstep_replay_active(void) { return g_ls_replay_active != 0; }
inline int32_t exec_reference_timing_active(void) { return g_state_services.source_gpu_runtime_active(); }
int32_t precise_irq_deliverable(CPUState* cpu);

}  // extern "C"
