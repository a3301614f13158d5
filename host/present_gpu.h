#pragma once
// What presentation reads of the GPU: the display read-out and the backend,
// plus the movie decoder's activity, which has no device yet.
#include <cstdint>

#include "runtime/core/video_timing.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"

extern "C" {
// Frames since the movie decoder last decoded; 0 while no decoder exists.
uint32_t mdec_recently_active(uint32_t frames);
}  // extern "C"
