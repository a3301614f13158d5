#pragma once
// Where the host's time goes: the timed host spans (platform/host_span.h), one
// wall-clock stamp per frame, and a sampler thread that looks every
// millisecond at what the emulation thread is executing. Writers never wait:
// every slot has its own try-lock and keeps the sequence it belongs to.
#include <cstdint>

#include "platform/host_span.h"

constexpr uint64_t kHostFrameStampRing = 131072;
constexpr uint32_t kPhaseBuckets = 64;
constexpr uint32_t kPhotSlots = 4096;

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
