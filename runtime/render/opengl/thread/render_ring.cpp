/*
 * Carries variable-size command records from one producer thread to one render thread through a
 * byte ring. rt_cmd_begin reserves space and returns the payload address, rt_cmd_commit publishes
 * the record by moving head, and render_main executes it and moves tail, which frees the space.
 * Both positions only grow, so equal values mean empty and their difference is the fill.
 * rt_frame_end limits how many frames the producer may run ahead. rt_acquire drains the ring and
 * parks the render thread, so that the producer can use the GL context until rt_release. A mutex
 * with two conditions handles sleeping and this hand-over.
 */
#include "runtime/render/opengl/thread/render_ring.h"

#include <time.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <system_error>
#include <thread>

#include "platform/platform.h"

namespace {

// Turns the render thread polls an empty ring before it sleeps, so short gaps between records cost
// no mutex or wake-up.
constexpr int kSpinTurns = 4096;
// A commit wakes a sleeping render thread only after 128 KiB or 256 records have gathered; frame
// ends and producer waits wake it at once.
constexpr uint64_t kWakeBytes = 0x20000;
constexpr uint64_t kWakeRecords = 256;
constexpr int kEvents = 64;
constexpr uint32_t kHeaderBytes = sizeof(RenderCommand);

// Everything but the buffer is zeroed at each start.
struct Ring {
    uint64_t capacity = 0, mask = 0;
    int32_t frames_ahead = 1;
    RtConfig cfg{};
    uint64_t next_tick = 0;  // render thread only

    std::atomic<uint64_t> head{0}, tail{0};
    std::atomic<uint64_t> frames_submitted{0}, frames_completed{0};
    // Each side sets its flag and then tests the other's progress, while the other side makes
    // progress and then reads the flag. With sequentially consistent atomics at least one of them
    // notices, so no wake-up is lost.
    std::atomic<uint32_t> consumer_sleeping{0}, producer_waiting{0};
    std::atomic<int32_t> running{0};
    std::atomic<int32_t> acquire_request{0}, stop{0}, parked{0};

    uint64_t open_start = 0, open_size = 0;
    bool open = false;
    uint64_t wake_bytes = 0, wake_records = 0;
    uint32_t seq = 0;
    std::atomic<int32_t> held{0};

    // Producer-side statistics (one writer each).
    uint64_t records = 0, bytes = 0, acquires = 0, releases = 0, oversize = 0;
    uint64_t frame_waits = 0, space_waits = 0, frame_wait_ns = 0, space_wait_ns = 0, acquire_wait_ns = 0;
    uint64_t high_water = 0;
    std::atomic<uint64_t> busy_ns{0}, idle_ns{0}, backpressure{0};

    RtAcquireEvent events[kEvents] = {};
    uint64_t event_count = 0;
};

uint8_t* s_buffer = nullptr;
Ring* s_ring = nullptr;  // lives from the first start on; reset in place
std::mutex s_mutex;
std::condition_variable s_work, s_done;
std::thread s_thread;
thread_local int32_t t_render_thread = 0;
std::atomic<uint64_t> s_stuck_report_ns{RT_STUCK_REPORT_NS};

Ring& R() { return *s_ring; }

inline void cpu_pause()
{
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#endif
}

// Positions are running byte counts and only the masked part is an offset: in a 1 MiB ring,
// position 0x100010 lies at offset 0x10.
RenderCommand* header_at(uint64_t position)
{
    return reinterpret_cast<RenderCommand*>(s_buffer + (position & R().mask));
}

void wake_render_thread_if_sleeping()
{
    if (!R().consumer_sleeping.load()) return;
    // The sleeper tests its conditions under this mutex, so the notification cannot fall between
    // its test and its wait.
    std::lock_guard<std::mutex> lock(s_mutex);
    s_work.notify_all();
}

void reset_wake_counters()
{
    R().wake_bytes = 0;
    R().wake_records = 0;
}

// The producer's wait on the done condition. It has no time-out: a record is
// never dropped. A wait that lasts past the report limit says so once.
template <typename Pred>
void producer_wait(const char* what, Pred ready)
{
    std::unique_lock<std::mutex> lock(s_mutex);
    // Raised before ready is first tested: a record finished after that test finds the flag set
    // and notifies.
    R().producer_waiting.exchange(1);
    const auto limit = std::chrono::nanoseconds(s_stuck_report_ns.load());
    if (!s_done.wait_for(lock, limit, ready)) {
        std::printf("lumivane: render thread stuck: the %s wait has lasted %g s; still waiting\n", what,
                    double(limit.count()) / 1e9);
        std::fflush(stdout);
        s_done.wait(lock, ready);
    }
    R().producer_waiting.exchange(0);
}

void wake_and_wait(const char* what, auto ready)
{
    // Records below the wake limits may be sitting in front of a sleeping render thread. It must
    // be woken before the producer waits, or both would sleep for good.
    reset_wake_counters();
    wake_render_thread_if_sleeping();
    producer_wait(what, ready);
}

void add_busy(uint64_t since) { R().busy_ns.fetch_add(rt_now_ns() - since); }

void render_main()
{
    Ring& r = R();
    t_render_thread = 1;
    r.cfg.ctx(r.cfg.user, 1);
    bool has_context = true;
    uint64_t read = r.tail.load();
    for (;;) {
        if (r.cfg.tick && r.next_tick != 0) {
            const uint64_t now = rt_now_ns();
            if (now >= r.next_tick) {
                // Cleared before the callback, so that rt_tick_at can ask for a time from inside
                // it. The earlier wish wins: if tick returns 500 and rt_tick_at asked for 300, the
                // next tick is at 300.
                r.next_tick = 0;
                const uint64_t next = r.cfg.tick(r.cfg.user, now);
                if (next != 0 && (r.next_tick == 0 || next < r.next_tick)) r.next_tick = next;
                add_busy(now);
            }
        }
        if (r.head.load() == read) {
            bool moved = false;
            for (int i = 0; i < kSpinTurns; ++i) {
                if (r.head.load() != read) {
                    moved = true;
                    break;
                }
                cpu_pause();
            }
            if (moved) continue;
            const uint64_t idle_from = rt_now_ns();
            std::unique_lock<std::mutex> lock(s_mutex);
            r.consumer_sleeping.exchange(1);
            while (r.head.load() == read && !r.stop.load() && !r.acquire_request.load()) {
                if (r.next_tick != 0) {
                    const uint64_t now = rt_now_ns();
                    // A due tick ends the sleep, and the top of the loop then runs it.
                    if (now >= r.next_tick) break;
                    s_work.wait_for(lock, std::chrono::nanoseconds(r.next_tick - now));
                } else {
                    s_work.wait(lock);
                }
            }
            r.consumer_sleeping.exchange(0);
            // A request is served only with the ring empty, so records committed before it are
            // executed first.
            if (r.acquire_request.load() && r.head.load() == read) {
                lock.unlock();
                r.cfg.ctx(r.cfg.user, 0);
                has_context = false;
                lock.lock();
                // Set after the context has been released, because the producer makes it current
                // as soon as it sees this.
                r.parked.store(1);
                s_done.notify_all();
                while (r.acquire_request.load() && !r.stop.load()) s_work.wait(lock);
                r.parked.store(0);
                // When stopped while parked, the thread does not take the context back.
                // has_context stays false, and the producer keeps what it holds.
                if (!r.stop.load()) {
                    lock.unlock();
                    r.cfg.ctx(r.cfg.user, 1);
                    has_context = true;
                    lock.lock();
                }
            }
            lock.unlock();
            r.idle_ns.fetch_add(rt_now_ns() - idle_from);
            if (r.stop.load() && r.head.load() == read) break;
            continue;
        }
        const uint64_t t0 = rt_now_ns();
        const RenderCommand* h = header_at(read);
        // Opcode 0 is never passed to exec: a frame mark counts a finished frame, and padding is
        // just stepped over.
        if (h->opcode != 0)
            r.cfg.exec(r.cfg.user, h, reinterpret_cast<const uint8_t*>(h) + kHeaderBytes);
        else if (h->flags & RT_FLAG_FRAME_MARK)
            r.frames_completed.fetch_add(1);
        read += h->size;
        // Moved only after exec returns, because from here on the producer may overwrite the
        // record and its payload.
        r.tail.exchange(read);
        add_busy(t0);
        if (r.producer_waiting.load()) {
            std::lock_guard<std::mutex> lock(s_mutex);
            s_done.notify_all();
        }
    }
    if (has_context) r.cfg.ctx(r.cfg.user, 0);
    t_render_thread = 0;
}

bool power_of_two(uint64_t v) { return v != 0 && (v & (v - 1)) == 0; }

}  // namespace

extern "C" {

uint64_t rt_now_ns(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
}

void rt_set_stuck_report_ns(uint64_t ns) { s_stuck_report_ns.store(ns ? ns : RT_STUCK_REPORT_NS); }

// Call it on the thread that has the GL context. The context is released there before the render
// thread starts, and taken back if the thread cannot be created.
int32_t rt_start(const RtConfig* config)
{
    if (!config || (s_ring && R().running.load()) || !config->exec || !config->ctx) return 0;
    if (config->ring_bytes < RT_MIN_RING_BYTES || !power_of_two(config->ring_bytes)) return 0;
    void* buffer = std::aligned_alloc(64, size_t(config->ring_bytes));
    if (!buffer) return 0;
    if (!s_ring) s_ring = new Ring;
    Ring& r = R();
    // Rebuilt at the same address, since its atomics cannot be assigned. The object outlives
    // rt_stop, so the counters stay readable until the next start.
    r.~Ring();
    new (&r) Ring;
    s_buffer = static_cast<uint8_t*>(buffer);
    r.capacity = config->ring_bytes;
    r.mask = config->ring_bytes - 1;
    r.frames_ahead = config->frames_ahead < 2 ? 1 : config->frames_ahead;
    r.cfg = *config;
    r.cfg.ctx(r.cfg.user, 0);
    r.running.store(1);
    try {
        s_thread = std::thread([] {
            platform::thread_set_interactive_priority();
            render_main();
        });
    } catch (const std::system_error&) {
        r.running.store(0);
        r.cfg.ctx(r.cfg.user, 1);
        std::free(s_buffer);
        s_buffer = nullptr;
        return 0;
    }
    return 1;
}

void rt_stop(void)
{
    if (!s_ring || !R().running.load()) return;
    Ring& r = R();
    const bool held = r.held.load() != 0;
    // While the producer holds the context the render thread is parked and a drain could not
    // progress. The context is then already on this thread and is not taken again below.
    if (!held) rt_drain();
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        r.acquire_request.store(0);
        r.stop.store(1);
        s_work.notify_all();
    }
    s_thread.join();
    r.running.store(0);
    r.held.store(0);
    if (!held) r.cfg.ctx(r.cfg.user, 1);
    std::free(s_buffer);
    s_buffer = nullptr;
}

// Returns where to write the payload; the record stays invisible until rt_cmd_commit. Null means
// not running, opcode 0, a record already open, or a record larger than half the ring.
void* rt_cmd_begin(int16_t opcode, uint16_t flags, uint32_t payload_bytes)
{
    if (!s_ring || !R().running.load() || opcode == 0 || R().open) return nullptr;
    Ring& r = R();
    // Adds the 16-byte header and rounds up to 16: a payload of 20 gives 51, cut to 48, and an
    // empty one gives 16.
    const uint64_t size = (uint64_t(payload_bytes) + 31) & ~uint64_t(15);
    // Padding is always smaller than the record that causes it, so with this limit the two
    // together fit in an empty ring and the space wait below can end.
    if (size > r.capacity / 2) {
        ++r.oversize;
        return nullptr;
    }
    const uint64_t head = r.head.load();
    const uint64_t offset = head & r.mask;
    // A record never wraps. In a 1 MiB ring, 48 bytes at offset 1048544 would pass the end, so 32
    // bytes are padded and the record starts at offset 0.
    const uint64_t pad = offset + size > r.capacity ? r.capacity - offset : 0;
    const uint64_t start = head + pad;
    const uint64_t end = start + size;
    if (end - r.tail.load() > r.capacity) {
        const uint64_t t0 = rt_now_ns();
        ++r.space_waits;
        if (end - r.tail.load() > r.capacity)
            wake_and_wait("ring space", [&] { return end - r.tail.load() <= r.capacity; });
        r.space_wait_ns += rt_now_ns() - t0;
        r.backpressure.fetch_add(1);
    }
    // Offsets and capacity are multiples of 16, so even the smallest gap has room for this header.
    if (pad != 0) {
        RenderCommand* p = header_at(head);
        *p = RenderCommand{uint32_t(pad), 0, 0, 0, 0};
    }
    RenderCommand* h = header_at(start);
    *h = RenderCommand{uint32_t(size), opcode, flags, payload_bytes, r.seq++};
    r.open_start = start;
    r.open_size = size;
    r.open = true;
    return reinterpret_cast<uint8_t*>(h) + kHeaderBytes;
}

void rt_cmd_commit(void)
{
    if (!s_ring || !R().open) return;
    Ring& r = R();
    r.open = false;
    // open_start already lies past any padding, so one store publishes the padding and the record
    // together.
    const uint64_t new_head = r.open_start + r.open_size;
    r.head.exchange(new_head);
    ++r.records;
    r.bytes += r.open_size;
    const uint64_t fill = new_head - r.tail.load();
    if (fill > r.high_water) r.high_water = fill;
    r.wake_bytes += r.open_size;
    r.wake_records += 1;
    if (r.wake_bytes >= kWakeBytes || r.wake_records >= kWakeRecords) {
        reset_wake_counters();
        wake_render_thread_if_sleeping();
    }
}

void rt_frame_end(void)
{
    if (!s_ring || !R().running.load()) return;
    Ring& r = R();
    r.frames_submitted.fetch_add(1);
    // The parked render thread would not reach a mark, so the frame is counted as completed here
    // and no wait follows.
    if (r.held.load()) {
        r.frames_completed.fetch_add(1);
        return;
    }
    // A mark is one bare header and needs no padding, because 16 bytes always fit before the end
    // of the ring.
    if (r.head.load() + kHeaderBytes - r.tail.load() > r.capacity)
        wake_and_wait("ring space", [&] { return r.head.load() + kHeaderBytes - r.tail.load() <= r.capacity; });
    const uint64_t head = r.head.load();
    *header_at(head) = RenderCommand{kHeaderBytes, 0, RT_FLAG_FRAME_MARK, 0, r.seq++};
    r.head.exchange(head + kHeaderBytes);
    reset_wake_counters();
    wake_render_thread_if_sleeping();
    auto in_flight = [&] { return r.frames_submitted.load() - r.frames_completed.load(); };
    // With frames_ahead 1, 5 frames submitted and 3 completed leave 2 in flight, so the producer
    // waits for the fourth to complete.
    if (in_flight() > uint64_t(r.frames_ahead)) {
        const uint64_t t0 = rt_now_ns();
        ++r.frame_waits;
        if (in_flight() > uint64_t(r.frames_ahead))
            wake_and_wait("frames in flight", [&] { return in_flight() <= uint64_t(r.frames_ahead); });
        r.frame_wait_ns += rt_now_ns() - t0;
        r.backpressure.fetch_add(1);
    }
}

void rt_drain(void)
{
    if (!s_ring || !R().running.load() || R().held.load()) return;
    Ring& r = R();
    const uint64_t target = r.head.load();
    if (r.tail.load() == target) return;
    wake_and_wait("drain", [&] { return r.tail.load() == target; });
}

void rt_acquire(const char* name)
{
    if (!s_ring || !R().running.load() || R().held.load()) return;
    Ring& r = R();
    const uint64_t t0 = rt_now_ns();
    rt_drain();
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        r.acquire_request.store(1);
        s_work.notify_all();
    }
    // parked may still be set from the last hold if the render thread has not yet woken. It has
    // then not retaken the context and stays parked, so no wait is needed.
    if (!r.parked.load()) wake_and_wait("context hand-over", [&] { return r.parked.load() != 0; });
    r.cfg.ctx(r.cfg.user, 1);
    r.held.store(1);
    const uint64_t wait = rt_now_ns() - t0;
    ++r.acquires;
    r.acquire_wait_ns += wait;
    // The newest 64 events are kept. Only the name pointer is stored, so the text must outlive the
    // event list.
    r.events[r.event_count % kEvents] = RtAcquireEvent{r.frames_submitted.load(), wait, name ? name : "?"};
    ++r.event_count;
}

void rt_release(void)
{
    if (!s_ring || !R().running.load() || !R().held.load()) return;
    Ring& r = R();
    // The context must be free before the request is cleared, because the render thread takes it
    // as soon as it wakes.
    r.cfg.ctx(r.cfg.user, 0);
    {
        std::lock_guard<std::mutex> lock(s_mutex);
        r.acquire_request.store(0);
        s_work.notify_all();
    }
    r.held.store(0);
    ++r.releases;
}

int64_t rt_frames_ahead(void)
{
    if (!s_ring || !R().running.load()) return 0;
    // The latest submitted frame is not counted: 5 submitted and 3 completed give 1, and equal
    // counts give -1, returned as 0.
    const int64_t n = int64_t(R().frames_submitted.load() - R().frames_completed.load()) - 1;
    return n < 0 ? 0 : n;
}

void rt_tick_at(uint64_t ns)
{
    // Ignored on other threads, because next_tick is a plain field that belongs to the render
    // thread.
    if (!t_render_thread || ns == 0 || !s_ring) return;
    if (R().next_tick == 0 || ns < R().next_tick) R().next_tick = ns;
}

int32_t rt_running(void) { return s_ring && R().running.load() ? 1 : 0; }
int32_t rt_on_render_thread(void) { return t_render_thread; }
int32_t rt_held(void) { return s_ring && R().held.load() ? 1 : 0; }
uint64_t rt_render_idle_ns(void) { return s_ring ? R().idle_ns.load() : 0; }
uint64_t rt_backpressure_events(void) { return s_ring ? R().backpressure.load() : 0; }

// Most counters here are plain fields written by the producer, so call this on the producer thread
// while the ring runs.
void rt_get_stats(RtStats* out)
{
    if (!out) return;
    *out = RtStats{};
    if (!s_ring) return;
    const Ring& r = R();
    out->records = r.records;
    out->bytes = r.bytes;
    out->frames_submitted = r.frames_submitted.load();
    out->frames_completed = r.frames_completed.load();
    out->acquires = r.acquires;
    out->releases = r.releases;
    out->oversize = r.oversize;
    out->frame_waits = r.frame_waits;
    out->space_waits = r.space_waits;
    out->frame_wait_ns = r.frame_wait_ns;
    out->space_wait_ns = r.space_wait_ns;
    out->acquire_wait_ns = r.acquire_wait_ns;
    out->render_busy_ns = r.busy_ns.load();
    out->render_idle_ns = r.idle_ns.load();
    out->high_water = r.high_water;
    out->frames_ahead_limit = r.frames_ahead;
    out->running = r.running.load();
    out->held = r.held.load();
}

int32_t rt_acquire_events(RtAcquireEvent* out, int32_t max)
{
    if (!out || max <= 0 || !s_ring) return 0;
    const Ring& r = R();
    const uint64_t n = std::min<uint64_t>({uint64_t(max), uint64_t(kEvents), r.event_count});
    // Newest first: after 70 events, index 0 reads entry 69 % 64 = 5.
    for (uint64_t i = 0; i < n; ++i) out[i] = r.events[(r.event_count - 1 - i) % kEvents];
    return int32_t(n);
}

}  // extern "C"
