#pragma once
// Section 1 of the state image: the guest CPU context on the wire (592 bytes).
// The context's memory-access callbacks are not carried and stay as they are.
#include <cstdint>

#include "runtime/state/state_writer.h"

struct CPUState;

namespace cpu_section {
constexpr uint32_t BYTES = 592;
}

extern "C" {

// Writes the context; its program counter is the interpreter checkpoint's
// resume PC while a checkpoint is active.
void cpu_state_wire_write(const CPUState* cpu, StateWriter* writer);
// 1 when the record has the size and its register indices and load-delay slot
// are in range; then (and only then) it is read into cpu, when cpu is given.
int cpu_state_wire_read(const uint8_t* data, uint32_t length, CPUState* cpu);

}  // extern "C"
