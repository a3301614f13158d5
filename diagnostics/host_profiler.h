#pragma once
// Where the host's time goes: a microsecond host clock, timed host spans, one
// wall-clock stamp per frame, and a sampler thread that looks every
// millisecond at what the emulation thread is executing. Writers never wait:
// every slot has its own try-lock and keeps the sequence it belongs to.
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
constexpr uint64_t kHostFrameStampRing = 131072;
constexpr uint32_t kPhaseBuckets = 64;
constexpr uint32_t kPhotSlots = 4096;

uint64_t host_clock_us(void);
uint64_t host_span_begin(void);
void host_span_end(uint16_t kind, uint64_t start, int32_t value);
void host_span_record(uint16_t kind, uint64_t start, uint64_t duration, int32_t value);
uint64_t host_span_total(void);
bool host_span_get(uint64_t index, HostSpanRecord* out);
const char* host_span_kind_name(uint32_t kind);

void host_frame_stamp(uint32_t frame, uint32_t value_a, uint32_t value_b);
uint64_t host_frame_stamp_total(void);
bool host_frame_stamp_get(uint64_t index, uint32_t* frame, uint64_t* host_us, uint32_t* value_a, uint32_t* value_b,
                          uint32_t* page_faults, uint32_t* block_inputs);

// The native host stack sampler is not supported on this platform.
void host_sampler_start(void);
int host_sampler_supported(void);
uint64_t host_sampler_seq(void);
uint64_t host_sampler_image_base(void);
bool host_sampler_get(uint64_t index, void* out16);

// The phase sampler: one-second buckets of samples by execution phase, and the
// hot guest addresses of native overlay and static code.
struct PhaseBucket {
    uint64_t second;
    uint32_t total, interp, native, statics, gpu, exc;
};
struct PhotTable {
    uint32_t addr[kPhotSlots];
    uint64_t count[kPhotSlots];
    uint64_t drops;
};
struct PhaseProfile {
    PhaseBucket buckets[kPhaseBuckets];
    uint64_t samples_all, interp_all, native_total, static_total;
    PhotTable native_hot, static_hot;
};
// Starts the sampler thread once; it runs until the process ends.
void phase_sampler_start(void);
// One sample at monotonic second s with the given phase (1 interp, 2 native,
// 3 static, 4 GPU) and addresses; the sampler thread's body, open for tests.
void phase_sample(uint64_t second, int32_t phase, bool in_exception, uint32_t native_addr, uint32_t static_addr);
const PhaseProfile& phase_profile(void);
uint64_t phase_monotonic_second(void);
void phot_add_to(PhotTable* table, uint32_t address);
