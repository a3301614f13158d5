// The present thread's slot queue: the rendering thread fills one of 2-4
// slots, submits it and takes the next free one; a thread of its own
// presents submitted slots in order. Knows nothing of OpenGL.
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>

#include "platform/platform.h"
#include "runtime/render/opengl/thread/render_thread.h"

namespace {

constexpr int32_t kMaxSlots = 4;
// pt_submit moves a slot from CURRENT to QUEUED and the next one from FREE to CURRENT; the present
// thread does the steps to PRESENTING and back to FREE.
enum SlotState : int32_t { FREE = 0, CURRENT = 1, QUEUED = 2, PRESENTING = 3 };

struct Slot {
    int32_t state = FREE;
    uint64_t payload = 0, result = 0;
};

struct Queue {
    PtConfig cfg{};
    bool running = false, stop = false, started = false;
    int32_t ctx_result = 0;
    Slot slots[kMaxSlots];
    // Ring of slot indices in submit order. It cannot overflow, because a slot is queued at most
    // once at a time and there is an entry for every possible slot.
    int32_t fifo[kMaxSlots] = {};
    int32_t fifo_head = 0, fifo_count = 0;
    int32_t current = -1;
    PtStats stats{};
    bool ever_started = false;
};

// Created on first use and kept for the whole process.
std::mutex& mutex()
{
    static std::mutex m;
    return m;
}
std::condition_variable& cond()
{
    static std::condition_variable c;
    return c;
}
Queue q;
std::thread s_thread;

uint64_t now_ns()
{
    return uint64_t(std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now().time_since_epoch())
                        .count());
}

void present_main()
{
    // The callback runs on the present thread without the lock, and its answer is published
    // through started, which pt_start waits for.
    const int32_t ok = q.cfg.ctx(q.cfg.user, 1);
    {
        std::lock_guard<std::mutex> lock(mutex());
        q.started = true;
        q.ctx_result = ok;
        cond().notify_all();
    }
    if (!ok) return;
    std::unique_lock<std::mutex> lock(mutex());
    for (;;) {
        cond().wait(lock, [] { return q.fifo_count > 0 || q.stop; });
        if (q.fifo_count == 0) break;  // queued slots are always shown before the thread ends
        const int32_t s = q.fifo[q.fifo_head];
        q.fifo_head = (q.fifo_head + 1) % kMaxSlots;
        --q.fifo_count;
        q.slots[s].state = PRESENTING;
        const uint64_t payload = q.slots[s].payload;
        q.slots[s].payload = 0;
        // The lock is dropped while the callback runs, so the rendering thread can submit during a
        // long swap. The PRESENTING state keeps pt_submit from taking this slot in the meantime.
        lock.unlock();
        const uint64_t t0 = now_ns();
        const uint64_t result = q.cfg.present(q.cfg.user, s, payload);
        const uint64_t took = now_ns() - t0;
        lock.lock();
        ++q.stats.presents;
        q.stats.present_ns += took;
        if (took > q.stats.present_max_ns) q.stats.present_max_ns = took;
        // The result stays in the slot until pt_submit takes that slot again, or until this thread
        // ends and disposes of it.
        q.slots[s].result = result;
        q.slots[s].state = FREE;
        cond().notify_all();
    }
    // Results that no later submit collected are released here, before the context is given up
    // below.
    for (int32_t i = 0; i < q.cfg.slots; ++i) {
        if (q.slots[i].result && q.cfg.dispose) q.cfg.dispose(q.cfg.user, q.slots[i].result);
        q.slots[i].result = 0;
    }
    lock.unlock();
    q.cfg.ctx(q.cfg.user, 0);
}

}  // namespace

extern "C" {

int32_t pt_start(const PtConfig* config)
{
    if (!config || !config->ctx || !config->present) return 0;
    if (config->slots < 2 || config->slots > kMaxSlots) return 0;
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (q.running) return 0;
        q.cfg = *config;
        q.stop = q.started = false;
        q.ctx_result = 0;
        for (Slot& s : q.slots) s = Slot{};
        q.slots[0].state = CURRENT;
        q.current = 0;
        q.fifo_head = q.fifo_count = 0;
        q.stats = PtStats{};
        q.stats.slots = config->slots;
        q.ever_started = true;
    }
    try {
        s_thread = std::thread([] {
            platform::thread_set_interactive_priority();
            present_main();
        });
    } catch (const std::system_error&) {
        return 0;
    }
    std::unique_lock<std::mutex> lock(mutex());
    cond().wait(lock, [] { return q.started; });
    if (!q.ctx_result) {
        lock.unlock();
        s_thread.join();
        return 0;
    }
    // Set only once the thread has its context; until then pt_submit returns -1 and pt_current
    // reports no slot.
    q.running = true;
    return 1;
}

void pt_stop(void)
{
    {
        std::lock_guard<std::mutex> lock(mutex());
        if (!q.running) return;
        q.stop = true;
        cond().notify_all();
    }
    // Joined without the lock, since the present thread needs the mutex to show what is still
    // queued and to finish.
    s_thread.join();
    std::lock_guard<std::mutex> lock(mutex());
    q.running = false;
    q.current = -1;
}

// Queues the current slot, then blocks until another can be taken. The return value is the new
// current slot, or -1 when not running, in which case the payload stays with the caller.
int32_t pt_submit(uint64_t payload, uint64_t* result, uint64_t* wait_ns)
{
    if (result) *result = 0;
    if (wait_ns) *wait_ns = 0;
    std::unique_lock<std::mutex> lock(mutex());
    if (!q.running) return -1;
    const int32_t c = q.current;
    q.slots[c].payload = payload;
    q.slots[c].state = QUEUED;
    const int32_t before = q.fifo_count;
    // The tail index wraps: with fifo_head 3 and one entry queued, the new one goes to (3 + 1) % 4
    // = 0.
    q.fifo[(q.fifo_head + q.fifo_count) % kMaxSlots] = c;
    ++q.fifo_count;
    ++q.stats.submits;
    if (before >= q.stats.queued_high) q.stats.queued_high = before + 1;
    cond().notify_all();
    int32_t next = -1;
    uint64_t t0 = 0;
    for (;;) {
        for (int32_t i = 0; i < q.cfg.slots && next < 0; ++i) {
            // The search starts after the slot just submitted and tries that one last: with 3
            // slots and c = 1 the order is 2, 0, 1.
            const int32_t s = (c + 1 + i) % q.cfg.slots;
            if (q.slots[s].state == FREE) next = s;
        }
        if (next >= 0) break;
        // The clock starts once per call, so several wake-ups without a free slot still count as
        // one wait.
        if (!t0) {
            t0 = now_ns();
            ++q.stats.waits;
        }
        cond().wait(lock);
    }
    if (t0) {
        const uint64_t waited = now_ns() - t0;
        q.stats.wait_ns += waited;
        if (wait_ns) *wait_ns = waited;
    }
    q.slots[next].state = CURRENT;
    q.current = next;
    const uint64_t r = q.slots[next].result;
    q.slots[next].result = 0;
    // The caller takes over the old result if it passed a pointer; otherwise it is disposed of
    // here with the lock held, so dispose must not call back into this queue.
    if (result)
        *result = r;
    else if (r && q.cfg.dispose)
        q.cfg.dispose(q.cfg.user, r);
    return next;
}

void pt_drain(void)
{
    std::unique_lock<std::mutex> lock(mutex());
    cond().wait(lock, [] {
        // An empty fifo is not enough: a slot leaves it before its present call begins, so the
        // PRESENTING states are checked too.
        if (q.fifo_count > 0) return false;
        for (int32_t i = 0; i < q.cfg.slots; ++i)
            if (q.slots[i].state == PRESENTING) return false;
        return true;
    });
}

int32_t pt_current(void)
{
    std::lock_guard<std::mutex> lock(mutex());
    return q.running ? q.current : -1;
}

int32_t pt_running(void)
{
    std::lock_guard<std::mutex> lock(mutex());
    return q.running ? 1 : 0;
}

void pt_get_stats(PtStats* out)
{
    if (!out) return;
    std::lock_guard<std::mutex> lock(mutex());
    *out = q.ever_started ? q.stats : PtStats{};
}

}  // extern "C"
