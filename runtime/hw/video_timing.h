#pragma once
// NTSC/PAL video timing: counts cycles since the last vertical blank and fires
// the VBlank edge; also carries the sound-processor sample events.
#include <cstdint>

extern "C" {

extern uint32_t g_psx_vblank_cycles;
extern uint32_t g_psx_hblank_cycles;
extern uint32_t g_psx_lines_per_frame;
extern uint64_t g_psx_device_gen;

// Sample-event diagnostics.
struct PsxSpuSampleEventStats {
    uint64_t deadline_queries;
    uint64_t mode_rejects;
    uint64_t pump_null_rejects;
    uint64_t control_rejects;
    uint64_t enabled_queries;
    uint32_t last_query_phase;
    uint32_t last_query_delta;
    uint64_t service_checks;
    uint64_t enabled_services;
    uint32_t last_service_phase;
    uint64_t raw_boundaries;
    uint64_t deferred_mismatches;
    uint64_t service_pumps;
};
extern PsxSpuSampleEventStats g_spu_sample_event_stats;

// The GPU and the interrupt delivery, which the VBlank edge calls (the serial
// port and the sound processor come through their service tables). Until
// installed: the GPU tick only runs the host's per-VBlank function.
struct PsxVideoTimingHooks {
    void (*gpu_vblank_tick)(void);
    void (*irq_dispatch_count_reset)(void);
};
void video_timing_hooks_install(const PsxVideoTimingHooks* hooks);
void video_timing_hooks_reset_defaults(void);

int32_t psx_video_timing_set_pal(int32_t pal);
int32_t psx_video_timing_is_pal(void);
uint32_t psx_video_timing_generation(void);
uint32_t interrupts_get_cycles_since_vblank(void);
int32_t interrupts_set_cycles_since_vblank(uint32_t cycles);
// Takes the serial port's progress baseline (interrupt controller init, state load).
void interrupts_vblank_sio_baseline(void);

uint32_t interrupts_cycles_to_vblank(void);
void interrupts_advance_cycles(uint32_t n);
void interrupts_service_scheduled_events(void);
uint32_t psx_spu_sample_event_cycles_to_next(void);
void psx_spu_sample_event_service(void);
void psx_set_midframe_audio_pump(void (*pump)(void));
// Forgets the cached PSX_SPU_SAMPLE_EVENTS switch so that it is read again (tests).
void psx_spu_sample_events_forget_mode(void);

}  // extern "C"

namespace video_timing {
constexpr uint32_t NTSC_FIELD_CYCLES = 564480;
constexpr uint32_t NTSC_LINE_CYCLES = 2146;
constexpr uint32_t NTSC_LINES = 263;
constexpr uint32_t PAL_FIELD_CYCLES = 677376;
constexpr uint32_t PAL_LINE_CYCLES = 2157;
constexpr uint32_t PAL_LINES = 314;
constexpr uint32_t SPU_SAMPLE_CYCLES = 768;  // one 44.1 kHz sample
constexpr uint32_t SPU_CTRL_IRQ_ENABLE = 1u << 6;
constexpr uint32_t CARD_STALL_FIELDS = 10;
}  // namespace video_timing
