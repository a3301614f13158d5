/*
 * Stores timed spans in a fixed ring shared by the whole process, on a clock that starts at its
 * first use. A writer draws a sequence number, whose remainder picks the slot, and fills the slot
 * under its try-lock; a reader asks by sequence number and takes the same lock. Nobody waits: a
 * busy slot costs the writer its record and gives the reader false.
 */
#include "platform/host_span.h"

#include <atomic>
#include <ctime>
#include <thread>

namespace {

// Shorter spans are dropped before they draw a sequence number, so they push nothing out of the
// ring.
constexpr uint64_t kMinSpanUs = 50;

std::atomic<uint64_t> s_origin_us{0};

struct SpanSlot {
    std::atomic<uint32_t> lock{0};
    // Sequence number plus one; 0 marks a slot never written, which therefore cannot pass for
    // sequence 0.
    uint64_t seq_plus_one = 0;
    HostSpanRecord record{};
};

SpanSlot s_spans[kHostSpanRing];
std::atomic<uint64_t> s_span_seq{0};
std::atomic<std::thread::id> s_emu_tid{};
std::atomic<uint32_t> s_cur_frame{0};

}  // namespace

uint64_t host_monotonic_us(void)
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000u + uint64_t(ts.tv_nsec) / 1000u;
}

bool host_slot_try_lock(std::atomic<uint32_t>& word)
{
    uint32_t expected = 0;
    return word.compare_exchange_strong(expected, 1, std::memory_order_acquire);
}

uint64_t host_clock_us(void)
{
    const uint64_t now = host_monotonic_us();
    uint64_t origin = s_origin_us.load(std::memory_order_acquire);
    // Zero means the origin is not set, so a clock reading of 0 is stored as 1. If two threads
    // race, the failed exchange loads the winner's origin and both use it.
    if (origin == 0) {
        const uint64_t mine = now ? now : 1;
        if (s_origin_us.compare_exchange_strong(origin, mine)) origin = mine;
    }
    // A thread may have read the time just before another set the origin; it gets 0 instead of a
    // wrapped huge number.
    return now > origin ? now - origin : 0;
}

uint64_t host_span_begin(void) { return host_clock_us(); }

void host_span_end(uint16_t kind, uint64_t start, int32_t value)
{
    const uint64_t now = host_clock_us();
    host_span_record(kind, start, now > start ? now - start : 0, value);
}

void host_span_record(uint16_t kind, uint64_t start, uint64_t duration, int32_t value)
{
    if (duration < kMinSpanUs) return;
    const uint64_t n = s_span_seq.fetch_add(1);
    SpanSlot& slot = s_spans[n % kHostSpanRing];
    if (!host_slot_try_lock(slot.lock)) return;
    // Numbers 5 and 65541 share slot 5. If the writer of 5 is held up until 65541 is stored, its
    // older record is discarded.
    if (n + 1 > slot.seq_plus_one) {
        // The duration is capped at the 32-bit maximum, about 71 minutes, rather than wrapping.
        slot.record = HostSpanRecord{start, duration > 0xFFFFFFFFu ? 0xFFFFFFFFu : uint32_t(duration),
                                     s_cur_frame.load(std::memory_order_relaxed), value, kind,
                                     uint16_t(std::this_thread::get_id() == s_emu_tid.load() ? 1 : 0)};
        slot.seq_plus_one = n + 1;
    }
    slot.lock.store(0, std::memory_order_release);
}

uint64_t host_span_total(void) { return s_span_seq.load(); }

bool host_span_get(uint64_t index, HostSpanRecord* out)
{
    const uint64_t total = host_span_total();
    // Only the last 65536 numbers can still be there: with a total of 70000, index 4464 is the
    // oldest accepted.
    if (!out || index >= total || total - index > kHostSpanRing) return false;
    SpanSlot& slot = s_spans[index % kHostSpanRing];
    if (!host_slot_try_lock(slot.lock)) return false;
    // The number may have been drawn but its record dropped or not yet stored, or a newer one may
    // have taken the slot.
    const bool ok = slot.seq_plus_one == index + 1;
    if (ok) *out = slot.record;
    slot.lock.store(0, std::memory_order_release);
    return ok;
}

const char* host_span_kind_name(uint32_t kind)
{
    // Indexed by HostSpanKind, so a new kind needs its name at the same position.
    static const char* const kNames[] = {"none",         "autocapture_tick", "provider_poll",     "publish_commit",
                                         "loader_rescan", "dll_register",     "lazy_load",         "capture_on_dma",
                                         "capture_before_dma", "ac_request", "ac_done_join",      "ac_prepare_image",
                                         "ac_child",     "overlay_dispatch", "mod_work",          "frame_present",
                                         "disc_read"};
    return kind < sizeof kNames / sizeof kNames[0] ? kNames[kind] : "?";
}

// Must be called on the emulation thread, as it records the calling thread's id.
void host_span_note_frame(uint32_t frame)
{
    s_emu_tid.store(std::this_thread::get_id());
    s_cur_frame.store(frame, std::memory_order_relaxed);
}
