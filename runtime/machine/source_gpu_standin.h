#pragma once
// Stand-in for the reference GPU service model: takes the GP0 stream in order
// and hands each complete command to the GPU at once, with no draw-time
// budget, so the reference timing mode's drawing path runs.
#include <cstdint>

extern "C" {
void source_gpu_standin_init(void);
}
