#pragma once
// Counts the diagnostics read from the GPU.
#include <cstdint>

extern "C" {
// GP0 commands run since power-on.
uint64_t gpu_get_gp0_count(void);
}
