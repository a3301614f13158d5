#pragma once
// Presentation telemetry for the debug server and the title line: composition
// figures, present counts and a ring of present-to-present intervals. Writers
// never block: readers retry on a version that changed under them.
#include <cstdint>

extern "C" {

struct VideoTelemetrySnapshot {
    uint64_t presents;
    uint64_t errors;
    uint32_t composition_valid;
    uint32_t path;   // 1 software, 2 OpenGL, 3 Vulkan
    uint32_t scale;
    int32_t status_available;
    uint32_t sizes[6];
};

struct VideoCadenceSummary {
    uint32_t valid;
    uint32_t swaps;
    uint32_t mean_us;
    uint32_t p50_us;
    uint32_t p95_us;
    uint32_t p99_us;
    uint32_t max_us;
    uint32_t hitches;
    double span_ms;
    double fps;
};

void psx_video_telemetry_compose(uint32_t path, uint32_t scale, uint32_t a, uint32_t b, uint32_t c,
                                 uint32_t d, uint32_t e, uint32_t f);
void psx_video_telemetry_present(int ok);
void psx_video_telemetry_present_at(int ok, uint64_t t_us);
void psx_video_telemetry_cadence(int window_ms, int reset, VideoCadenceSummary* out);
int psx_video_telemetry_cadence_json(int window_ms, int reset, char* buf, int size);
void psx_video_telemetry_snapshot(VideoTelemetrySnapshot* out);

}  // extern "C"

constexpr uint32_t kCadenceRing = 4096;
