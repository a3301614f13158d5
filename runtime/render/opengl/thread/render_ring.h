#pragma once
// The render-thread command ring: one producer (the emulation thread) writes
// RenderCommand records, one render thread executes them, and the producer can
// stop the render thread to take the GL context for direct work. Knows nothing
// of OpenGL: it calls the callbacks given at start.
#include <cstdint>

extern "C" {

// Ring record: a 16-byte header, then the payload; sizes are multiples of 16.
struct RenderCommand {
    uint32_t size;           // whole record; for padding, the bytes left to the end of the ring
    int16_t opcode;          // 1..43 commands; 0 padding or frame mark
    uint16_t flags;          // bit 15 with opcode 0: frame mark
    uint32_t payload_bytes;  // as requested, not rounded
    uint32_t seq;            // 0 for padding
};
static_assert(sizeof(RenderCommand) == 16);

constexpr uint16_t RT_FLAG_FRAME_MARK = 0x8000;
constexpr uint64_t RT_MIN_RING_BYTES = 0x100000;

struct RtConfig {
    uint64_t ring_bytes;   // a power of two, at least 1 MiB
    int32_t frames_ahead;  // below 2 counts as 1
    void (*exec)(void* user, const RenderCommand* header, const void* payload);
    void (*ctx)(void* user, int32_t take);  // 1: make GL current here, 0: release it here
    void* user;
    uint64_t (*tick)(void* user, uint64_t now_ns);  // optional; next wanted time or 0
};

struct RtAcquireEvent {
    uint64_t frame;
    uint64_t wait_ns;
    const char* name;
};

struct RtStats {
    uint64_t records, bytes, frames_submitted, frames_completed, acquires, releases, oversize;
    uint64_t frame_waits, space_waits, frame_wait_ns, space_wait_ns, acquire_wait_ns;
    uint64_t render_busy_ns, render_idle_ns, high_water;
    int32_t frames_ahead_limit, running, held;
};

int32_t rt_start(const RtConfig* config);
void rt_stop(void);
void* rt_cmd_begin(int16_t opcode, uint16_t flags, uint32_t payload_bytes);
void rt_cmd_commit(void);
void rt_frame_end(void);
void rt_drain(void);
void rt_acquire(const char* name);
void rt_release(void);
int64_t rt_frames_ahead(void);
void rt_tick_at(uint64_t ns);
int32_t rt_running(void);
int32_t rt_on_render_thread(void);
int32_t rt_held(void);
uint64_t rt_render_idle_ns(void);
uint64_t rt_backpressure_events(void);
uint64_t rt_now_ns(void);
void rt_get_stats(RtStats* out);
int32_t rt_acquire_events(RtAcquireEvent* out, int32_t max);

// Producer waits that last this long print one line, then keep waiting.
constexpr uint64_t RT_STUCK_REPORT_NS = 10'000'000'000ull;
// Tests shorten it to see the line.
void rt_set_stuck_report_ns(uint64_t ns);

}  // extern "C"
