#pragma once
// Automatic backdrop sites in interpreted code: the places where a game turns
// its camera's scroll position into the first column and the column count of
// a scrolling backdrop (camera x times 0x66666667, high word shifted right by
// 5). Found by scanning the code around the PC, cached per instruction, and
// widened through the widescreen layer so that interpreted code gives what
// compiled code gives at the same sites.
#include <cstdint>

#include "runtime/bus/cpu_state.h"

namespace interp {

// At a backdrop site (only while automatic backdrops are on): the register
// the instruction writes and the widened value, which replaces the whole
// instruction. False elsewhere.
bool ws_backdrop_prepare(const CPUState* cpu, uint32_t pc, uint32_t w, uint32_t* reg, uint32_t* value);

}  // namespace interp

extern "C" {

// Backward tracers over the backdrop window of the last scan (word indices
// into it): the constant a register holds at an instruction, and whether it
// derives from the camera halfword in the scratchpad.
int32_t psx_ws_bd_constant(int32_t index, int32_t floor, uint32_t reg, uint32_t depth, uint32_t* out);
int32_t psx_ws_bd_camera(int32_t index, int32_t floor, uint32_t reg, uint32_t depth);

}  // extern "C"
