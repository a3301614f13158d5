#pragma once
// The GPU timeline: what shaped each frame (VBlanks, display and draw-area
// changes, linked-list walks, fills, presents), stamped with guest cycle and
// host frame.
#include <cstdint>

extern "C" {

struct GpuTimelineRecord {
    uint64_t cycle;
    uint32_t frame;
    uint32_t a;
    uint32_t b;
    uint8_t kind;
};

constexpr uint64_t kGpuTimelineSize = 32768;

// The new total, or 0 (nothing stored) while frozen.
uint64_t gpu_timeline_note(uint32_t kind, uint32_t a, uint32_t b);
int gpu_timeline_set_frozen(int frozen);
int gpu_timeline_frozen(void);
uint64_t gpu_timeline_total(void);
int gpu_timeline_get(uint64_t index, GpuTimelineRecord* out);
const char* gpu_timeline_kind_name(uint32_t kind);

}  // extern "C"
