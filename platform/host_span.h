#pragma once
// A microsecond host clock and the ring of timed host spans (disc reads,
// overlay loading and capture, autocompile requests, per-frame host work).
// Any layer may record a span; writers never wait: every slot has its own
// try-lock and keeps the sequence it belongs to.
#include <atomic>
#include <cstdint>

struct HostSpanRecord {
    uint64_t start_us;
    uint32_t duration_us;
    uint32_t frame;
    int32_t value;
    uint16_t kind;
    uint16_t on_emu_thread;
};

enum HostSpanKind : uint16_t {
    HOST_SPAN_NONE = 0,
    HOST_SPAN_AUTOCAPTURE_TICK,
    HOST_SPAN_PROVIDER_POLL,
    HOST_SPAN_PUBLISH_COMMIT,
    HOST_SPAN_LOADER_RESCAN,
    HOST_SPAN_DLL_REGISTER,
    HOST_SPAN_LAZY_LOAD,
    HOST_SPAN_CAPTURE_ON_DMA,
    HOST_SPAN_CAPTURE_BEFORE_DMA,
    HOST_SPAN_AC_REQUEST,
    HOST_SPAN_AC_DONE_JOIN,
    HOST_SPAN_AC_PREPARE_IMAGE,
    HOST_SPAN_AC_CHILD,
    HOST_SPAN_OVERLAY_DISPATCH,
    HOST_SPAN_MOD_WORK,
    HOST_SPAN_FRAME_PRESENT,
    HOST_SPAN_DISC_READ,
};

constexpr uint64_t kHostSpanRing = 65536;

uint64_t host_clock_us(void);
uint64_t host_span_begin(void);
void host_span_end(uint16_t kind, uint64_t start, int32_t value);
void host_span_record(uint16_t kind, uint64_t start, uint64_t duration, int32_t value);
uint64_t host_span_total(void);
bool host_span_get(uint64_t index, HostSpanRecord* out);
const char* host_span_kind_name(uint32_t kind);
// Monotonic microseconds, not relative to the origin.
uint64_t host_monotonic_us(void);
// The one-word slot lock of the host rings: never waits, false when busy.
bool host_slot_try_lock(std::atomic<uint32_t>& word);
// The frame stamp names the emulation thread and the frame later spans carry.
void host_span_note_frame(uint32_t frame);

// Times the enclosing scope as one span; the value may be set before it ends.
class HostSpanScope {
public:
    explicit HostSpanScope(uint16_t kind, int32_t value = 0) : kind_(kind), value_(value), start_(host_span_begin()) {}
    ~HostSpanScope() { host_span_end(kind_, start_, value_); }
    HostSpanScope(const HostSpanScope&) = delete;
    HostSpanScope& operator=(const HostSpanScope&) = delete;
    void set_value(int32_t value) { value_ = value; }

private:
    uint16_t kind_;
    int32_t value_;
    uint64_t start_;
};
