#pragma once
// The runtime perf diagnostics' record (PSX_RUNTIME_PERF_DIAG): where the
// host's wall time goes between frames. The frame-end stamp splits guest work
// (between two host frames) from host work; pacer waits and the background
// services add their own time while the diagnostics are on.
#include <cstdint>

struct RuntimePerfSnapshot {
    uint64_t counter, frame;
    uint64_t guest_work, pacer, autocapture, provider_poll;
    uint64_t dirty_insns, dirty_dispatches;
    uint32_t overlay_loads, overlay_invalidations, overlay_unregistered;
    uint64_t overlay_native, overlay_interp, overlay_stale;
    uint32_t overlay_revalidations;
    uint32_t hot_native_owner;
    uint64_t hot_native_activations;
    uint64_t shadow_calls, shadow_divergences;
    uint32_t first_divergence;
    uint32_t capture_triggers;
    uint64_t capture_last_delta;
    int32_t capture_count;
};

struct RuntimePerf {
    bool inited = false;
    bool enabled = false;
    uint32_t interval_ms = 5000;
    uint64_t freq = 1;
    uint64_t frame_end = 0;
    uint64_t guest_work = 0, pacer = 0, autocapture = 0, provider_poll = 0;
    bool bench_valid = false, bench_started = false, bench_done = false;
    uint64_t bench_start = 0, bench_end = 0;
    RuntimePerfSnapshot bench_snapshot{};
};
extern RuntimePerf g_runtime_perf;

// Reads the switches once (the first frame); prints the enabled line.
void runtime_perf_setup(void);
// Adds the ticks between before and now to a counter while enabled.
void runtime_perf_add_since(uint64_t* counter, uint64_t before);

// Stamps the end of the host frame on every way out of the frame body.
struct RuntimePerfFrameScope {
    ~RuntimePerfFrameScope();
};

// Forgets the switches and sums (tests).
void runtime_perf_reset(void);
