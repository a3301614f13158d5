#pragma once
// Counts the diagnostics read from the GPU.
#include <cstdint>

extern "C" {
// GP0 commands run since power-on.
uint64_t gpu_get_gp0_count(void);

struct GpuGp0Counts {
    uint64_t writes, commands, draw, nop, fill, copy, env;
    uint32_t per_opcode[256];
};
void gpu_get_gp0_counts(GpuGp0Counts* out);
}
