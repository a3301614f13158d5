/*
 * Keeps the latest GPU events in a ring that can be frozen while it is read. s_total counts every
 * stored event, so it is both the next index and the way to tell which entries survive.
 */
#include "diagnostics/gpu_timeline.h"

#include "runtime/bus/frame_counter.h"
#include "runtime/hw/clock.h"

namespace {

GpuTimelineRecord s_ring[kGpuTimelineSize];
uint64_t s_total = 0;
bool s_frozen = false;

}  // namespace

extern "C" {

uint64_t gpu_timeline_note(uint32_t kind, uint32_t a, uint32_t b)
{
    if (s_frozen) return 0;
    s_ring[s_total % kGpuTimelineSize] =
        GpuTimelineRecord{psx_get_cycle_count(), uint32_t(s_frame_count), a, b, uint8_t(kind)};
    return ++s_total;
}

int gpu_timeline_set_frozen(int frozen)
{
    s_frozen = frozen != 0;
    return s_frozen;
}

int gpu_timeline_frozen(void) { return s_frozen; }
uint64_t gpu_timeline_total(void) { return s_total; }

int gpu_timeline_get(uint64_t index, GpuTimelineRecord* out)
{
    // Testing index against the total first keeps the subtraction from wrapping. At a total of
    // 40000, indices 7232 to 39999 are still held.
    if (!out || index >= s_total || s_total - index > kGpuTimelineSize) return 0;
    *out = s_ring[index % kGpuTimelineSize];
    return 1;
}

const char* gpu_timeline_kind_name(uint32_t kind)
{
    static const char* const kNames[] = {"?",       "vblank",       "disp_start",   "draw_area", "ll_start",
                                         "ll_end",  "present",      "present_skip", "disp_capture", "fill"};
    return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "?";
}

}  // extern "C"
