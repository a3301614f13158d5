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
    int32_t (*gpu_interlaced)(void);  // GP1(08h) vertical interlace
};
void video_timing_hooks_install(const PsxVideoTimingHooks* hooks);
void video_timing_hooks_reset_defaults(void);

int32_t psx_video_timing_set_pal(int32_t pal);
int32_t psx_video_timing_is_pal(void);
uint32_t psx_video_timing_generation(void);
uint32_t interrupts_get_cycles_since_vblank(void);
// Refused (status 4) under a comparison clock unless the loaded state carried
// the raster section; returns the comparison clock (0 native).
int32_t interrupts_set_cycles_since_vblank(uint32_t cycles);
// Takes the serial port's progress baseline (interrupt controller init, state load).
void interrupts_vblank_sio_baseline(void);
// The serial port's last seen sequence number and the cycle it last moved on
// (carried by the interrupt timing wire of state images).
void interrupts_sio_progress_get(uint32_t* seq, uint64_t* cycle);
void interrupts_sio_progress_set(uint32_t seq, uint64_t cycle);

// The comparison clocks that replace the VBlank timing when input routes are
// compared against the reference core, chosen by PSX_INPUT_ROUTE_FIELD_MODEL
// (interrupt controller init), which also starts the VBlank count at 0. A bad
// choice ends the start with status 4.
void video_timing_select_comparison_clock(void);
// 1 while the field clock times the VBlank edges.
int32_t video_timing_field_clock_active(void);
// The field clock: Q16 fraction, half-line carry, field flag, field length.
void interrupts_field_clock_get(uint32_t words[4]);
void interrupts_field_clock_set(const uint32_t words[4]);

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
constexpr uint32_t CPU_CYCLES_PER_SECOND = SPU_SAMPLE_CYCLES * 44100;
constexpr uint32_t SPU_CTRL_IRQ_ENABLE = 1u << 6;
constexpr uint32_t CARD_STALL_FIELDS = 10;
// The comparison field clock: GPU clocks per line (3412.5: every other line
// is one longer) and GPU clocks per guest cycle in Q16 (103896 / 65536).
constexpr uint32_t GPU_CLOCKS_PER_LINE = 3412;
constexpr uint64_t GPU_CLOCKS_Q16_PER_CYCLE = 103896;
constexpr uint32_t FIELD_CLOCK_POWER_ON[4] = {103280, 1, 0, 566122};
// What interrupts_set_cycles_since_vblank returns: the comparison clock that runs.
constexpr int32_t COMPARISON_FIELDS = 1;
constexpr int32_t COMPARISON_RASTER = 2;
}  // namespace video_timing
