// Video timing: the VBlank edge and the sound-processor sample events.
#include "runtime/hw/video_timing.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/halt.h"

#include "runtime/hw/clock.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/hook_table.h"
#include "runtime/hw/host_frame.h"
#include "runtime/hw/input_route_raster.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/io_regs.h"
#include "runtime/hw/media_services.h"
#include "runtime/hw/pad_services.h"

extern "C" {
// Keeps a cycle count since the last vertical blank and turns it into edges.
// interrupts_advance_cycles adds cycles and calls the service function, which fires once a field's
// worth has gathered, unless a memory-card exchange still making progress holds the edge back.
// Firing raises the interrupt, then runs the GPU tick and the audio pump. The field length comes
// from one of three clocks chosen at start-up: the fixed NTSC or PAL length, a computed one that
// varies by field, or a separate raster clock. Sound sample events follow their own 768-cycle grid
// on the committed cycle counter.
uint32_t g_psx_vblank_cycles = video_timing::NTSC_FIELD_CYCLES;
uint32_t g_psx_hblank_cycles = video_timing::NTSC_LINE_CYCLES;
uint32_t g_psx_lines_per_frame = video_timing::NTSC_LINES;
uint64_t g_psx_device_gen;
PsxSpuSampleEventStats g_spu_sample_event_stats;
}

namespace {

using namespace video_timing;

enum ComparisonClock : uint8_t { CLOCK_NATIVE, CLOCK_FIELDS, CLOCK_RASTER };

// Four 32-bit words in a fixed order: the power-on values and the get and set functions copy them
// with memcpy, so reordering or adding a member would break them.
struct FieldClock {
    uint32_t fraction, carry, flag, length;
};

struct State {
    uint8_t pal;
    uint8_t comparison;  // ComparisonClock, chosen at start-up
    FieldClock field;
    uint32_t generation;  // counts changes of the video standard
    uint32_t cycles_since_vblank;
    // The serial port's last progress, which may hold the edge back.
    uint32_t sio_seq_seen;
    uint64_t sio_progress_cycle;
};
State s;

void (*s_midframe_audio_pump)(void);
int s_sample_events_mode = -1;  // -1: environment not read yet

void nothing() {}
int32_t progressive() { return 0; }

// Fills all three entries, so the edge code can call them without a null test.
const PsxVideoTimingHooks k_default_hooks = {psx_host_vblank_present, nothing, progressive};
PsxVideoTimingHooks s_hooks = k_default_hooks;

// Device time: the committed counter, which the service loop moves step by step.
uint64_t now() { return psx_cycle_count; }

bool sample_events_on()
{
    if (s_sample_events_mode < 0) {
        const char* v = std::getenv("PSX_SPU_SAMPLE_EVENTS");
        // Only the exact text 0 turns the events off; unset, empty or 00 leaves them on. The
        // answer is cached until psx_spu_sample_events_forget_mode.
        s_sample_events_mode = (v && std::strcmp(v, "0") == 0) ? 0 : 1;
    }
    return s_sample_events_mode == 1;
}

bool spu_irq_enabled() { return (g_media_services.spu_ctrl_read() & SPU_CTRL_IRQ_ENABLE) != 0; }

// The length of a field the comparison field clock gives.
uint32_t field_period() { return s.comparison == CLOCK_FIELDS ? s.field.length : g_psx_vblank_cycles; }

// The period a deferred or armed edge uses: under the raster clock, from the
// last rise to the next (all ones when none comes).
uint32_t edge_period()
{
    if (s.comparison != CLOCK_RASTER) return field_period();
    return uint32_t(std::min<uint64_t>(input_route_raster::period(), 0xFFFFFFFFu));
}

uint64_t next_edge_cycle()
{
    if (s.comparison != CLOCK_RASTER) return now() + field_period();
    return input_route_raster::deadline();
}

// A memory-card exchange that keeps making progress holds the edge back; one
// stalled for ten fields no longer does.
bool should_defer_vblank_for_sio()
{
    if (!g_pad_services.sio_card_protocol_active()) return false;
    // On the native NTSC clock this is 10 * 564480 = 5644800 cycles, restarted by each new
    // sequence number. The product is 64-bit because a raster period may be all ones.
    return now() - s.sio_progress_cycle < uint64_t(CARD_STALL_FIELDS) * edge_period();
}

[[noreturn]] void comparison_refusal(const char* message)
{
    std::fputs(message, stderr);
    std::fflush(stderr);
    psx_halt_silent(4, message);
}

// The next field's length in whole cycles, from lines of 3412.5 GPU clocks;
// the fraction carries what the rounding up took over to the field after.
void field_clock_edge()
{
    FieldClock& f = s.field;
    uint32_t lines = NTSC_LINES;
    if (!s_hooks.gpu_interlaced()) {
        f.flag = 0;
    } else {
        // Interlaced fields alternate, with 262 lines while flag is 0 and then 263; a progressive
        // field puts flag back to 0.
        lines = f.flag ? NTSC_LINES : NTSC_LINES - 1;
        f.flag ^= 1;
    }
    // Each line has half a clock beyond 3412, and carry holds an odd half over: 263 lines add 132
    // with carry 1, but 131 with carry 0.
    const uint64_t gpu_clocks = uint64_t(lines) * GPU_CLOCKS_PER_LINE + ((lines + f.carry) >> 1);
    f.carry = (lines + f.carry) & 1;
    const uint64_t t = gpu_clocks * 65536 - f.fraction;
    // Rounds up; the excess becomes the fraction taken off the next field. From power-on, a
    // progressive field has 897488 GPU clocks, which less the Q16 fraction 103280 gives 566121
    // cycles and a new fraction of 37128.
    const uint64_t length = (t + GPU_CLOCKS_Q16_PER_CYCLE - 1) / GPU_CLOCKS_Q16_PER_CYCLE;
    f.length = uint32_t(length);
    f.fraction = uint32_t(length * GPU_CLOCKS_Q16_PER_CYCLE - t);
}

// PSX_INPUT_ROUTE_FIELD_MODEL: the field or the raster clock, both only
// with an input route to compare.
void select_field_model()
{
    const char* model = std::getenv("PSX_INPUT_ROUTE_FIELD_MODEL");
    // Unset or empty keeps the native clock, while an unknown name, or a known one without a
    // route, ends the run instead of falling back.
    if (!model || !*model) return;
    const char* route = std::getenv("PSX_INPUT_ROUTE_FILE");
    const bool routed = route && *route;
    if (routed && std::strcmp(model, "calderine-2.2.2-ntsc-fields") == 0) {
        s.comparison = CLOCK_FIELDS;
        std::fprintf(stderr,
                     "[input-field-clock] experimental cold-boot NTSC field durations; first=%u, ratio=103896/65536\n",
                     s.field.length);
        return;
    }
    if (routed && std::strcmp(model, "calderine-2.2.2-ntsc-raster") == 0) {
        s.comparison = CLOCK_RASTER;
        return;
    }
    comparison_refusal("[input-field-clock] invalid model or missing input route\n");
}

void fire_vblank_edge()
{
    if (s.comparison == CLOCK_RASTER) {
        s.cycles_since_vblank = input_route_raster::deliver_rise();
    } else {
        // Subtracting keeps the overshoot: 564500 on the native NTSC clock becomes 20. It must
        // come before field_clock_edge, which replaces the length just used up.
        s.cycles_since_vblank -= field_period();
        if (s.comparison == CLOCK_FIELDS) field_clock_edge();
    }
    s_hooks.irq_dispatch_count_reset();
    g_diag_services.event_ring_record_aux(event_kind::FIRED, event_code::VBLANK, uint32_t(now()));
    // Recorded after the clock has moved on, so the entry reflects the new field's length.
    g_diag_services.event_ring_record_aux(event_kind::ARMED, event_code::VBLANK, uint32_t(next_edge_cycle()));
    psx_irq_raise(io::IRQ_VBLANK, 0);
    ++g_vblank_raise_count;
    g_diag_services.event_ring_record(event_kind::VBLANK_RAISED, 0);
    s_hooks.gpu_vblank_tick();
    psx_guest_cycle_scale_vblank();
    if (s_midframe_audio_pump) s_midframe_audio_pump();
}

}  // namespace

extern "C" {

void video_timing_hooks_install(const PsxVideoTimingHooks* hooks) { hook_table_install(s_hooks, hooks); }
void video_timing_hooks_reset_defaults(void) { s_hooks = k_default_hooks; }

// Returns 1 on a change, otherwise 0. The running count is kept, so going from PAL to NTSC at
// 600000 cycles leaves an edge already due, as 564480 has passed.
int32_t psx_video_timing_set_pal(int32_t pal)
{
    const uint8_t want = pal ? 1 : 0;
    if (want == s.pal) return 0;
    if (want && s.comparison != CLOCK_NATIVE)
        comparison_refusal("[input-field-clock] NTSC comparison profile cannot run PAL display mode\n");
    s.pal = want;
    g_psx_vblank_cycles = want ? PAL_FIELD_CYCLES : NTSC_FIELD_CYCLES;
    g_psx_hblank_cycles = want ? PAL_LINE_CYCLES : NTSC_LINE_CYCLES;
    g_psx_lines_per_frame = want ? PAL_LINES : NTSC_LINES;
    ++s.generation;
    return 1;
}

int32_t psx_video_timing_is_pal(void) { return s.pal; }
uint32_t psx_video_timing_generation(void) { return s.generation; }
uint32_t interrupts_get_cycles_since_vblank(void) { return s.cycles_since_vblank; }

int32_t interrupts_set_cycles_since_vblank(uint32_t cycles)
{
    // Without the raster section the comparison clock would run on from a
    // state the image never described.
    if (s.comparison != CLOCK_NATIVE && !input_route_raster::state_load_raster_present())
        comparison_refusal(
            "[input-field-clock] refuse: comparison profile restore without BS_SEC_RASTER (raster clock would be a "
            "stub)\n");
    s.cycles_since_vblank = cycles;
    return s.comparison == CLOCK_NATIVE ? 0 : (s.comparison == CLOCK_FIELDS ? COMPARISON_FIELDS : COMPARISON_RASTER);
}

// Without a fresh baseline, an old progress cycle could make a card exchange look stalled from the
// start.
void interrupts_vblank_sio_baseline(void)
{
    s.sio_seq_seen = g_pad_services.sio_get_seq();
    s.sio_progress_cycle = now();
}

void interrupts_sio_progress_get(uint32_t* seq, uint64_t* cycle)
{
    if (seq) *seq = s.sio_seq_seen;
    if (cycle) *cycle = s.sio_progress_cycle;
}

void interrupts_sio_progress_set(uint32_t seq, uint64_t cycle)
{
    s.sio_seq_seen = seq;
    s.sio_progress_cycle = cycle;
}

void video_timing_select_comparison_clock(void)
{
    s.comparison = CLOCK_NATIVE;
    s.cycles_since_vblank = 0;
    // These words are what field_clock_edge yields from an all-zero clock and a progressive field:
    // 897487 GPU clocks round up to 566122 cycles, leaving fraction 103280 and carry 1.
    std::memcpy(&s.field, FIELD_CLOCK_POWER_ON, sizeof s.field);
    // Comes before the environment is read, so a raster clock from an earlier selection does not
    // run on when another clock is chosen.
    input_route_raster::stop();
    select_field_model();
    const char* status_model = std::getenv("PSX_GPU_STATUS_MODEL");
    if (!status_model || !*status_model) {
        if (s.comparison == CLOCK_RASTER) input_route_raster::start(false);
        return;
    }
    // The status model rests on the raster clock, so asking for it with another clock ends the
    // run.
    if (s.comparison != CLOCK_RASTER || std::strcmp(status_model, "calderine-2.2.2-raster") != 0)
        comparison_refusal("[input-raster-status] invalid model or missing NTSC raster clock\n");
    input_route_raster::start(true);
    std::fputs("[input-raster-status] experimental source GPUSTAT31/13; native readiness and rendering retained\n",
               stderr);
}

int32_t video_timing_field_clock_active(void) { return s.comparison == CLOCK_FIELDS; }

void interrupts_observer_field_state(InterruptsFieldState* out)
{
    if (!out) return;
    // Catches PAL set before the comparison clock was chosen, a case psx_video_timing_set_pal lets
    // through.
    if (s.comparison != CLOCK_NATIVE && s.pal)
        comparison_refusal("[input-field-clock] NTSC comparison profile cannot run PAL display mode\n");
    out->cycles_since_vblank = s.cycles_since_vblank;
    switch (s.comparison) {
    case CLOCK_RASTER:
        out->period = edge_period();
        out->field = input_route_raster::field();
        break;
    case CLOCK_FIELDS:
        out->period = s.field.length;
        out->field = s.field.flag;
        break;
    default:
        out->period = g_psx_vblank_cycles;
        // All ones marks that the native clock keeps no field number.
        out->field = 0xFFFFFFFFu;
        break;
    }
}

void interrupts_field_clock_get(uint32_t words[4]) { std::memcpy(words, &s.field, sizeof s.field); }
void interrupts_field_clock_set(const uint32_t words[4]) { std::memcpy(&s.field, words, sizeof s.field); }

uint32_t interrupts_cycles_to_vblank(void)
{
    if (s.comparison == CLOCK_RASTER) return input_route_raster::cycles_to_vblank();
    const uint32_t period = field_period();
    // At 564000 native NTSC cycles this gives 480. It gives 0 once the edge is due, including
    // while a card exchange holds it back.
    return s.cycles_since_vblank < period ? period - s.cycles_since_vblank : 0;
}

void interrupts_advance_cycles(uint32_t n)
{
    s.cycles_since_vblank += n;
    // Moves before the service call, which asks the raster clock whether a rise is pending.
    if (s.comparison == CLOCK_RASTER) input_route_raster::advance(n);
    interrupts_service_scheduled_events();
}

void interrupts_service_scheduled_events(void)
{
    ++g_psx_device_gen;
    const uint32_t seq = g_pad_services.sio_get_seq();
    // Noted before the edge test, so progress made since the last service already counts toward
    // holding the edge back.
    if (seq != s.sio_seq_seen) {
        s.sio_seq_seen = seq;
        s.sio_progress_cycle = now();
    }
    if (s.comparison == CLOCK_RASTER) {
        // Delivers at most one rise per service, unlike the loop below.
        if (input_route_raster::rise_pending() && !should_defer_vblank_for_sio()) fire_vblank_edge();
        return;
    }
    // A late service fires every edge that has come due, one after another.
    while (s.cycles_since_vblank >= field_period()) {
        // Leaves the count untouched, so the edge stays due and is tried again at the next
        // service.
        if (should_defer_vblank_for_sio()) break;
        fire_vblank_edge();
    }
}

// Each query lands in exactly one of four counters: three for the kinds of refusal, one for
// answers.
uint32_t psx_spu_sample_event_cycles_to_next(void)
{
    PsxSpuSampleEventStats& st = g_spu_sample_event_stats;
    ++st.deadline_queries;
    if (!sample_events_on()) {
        ++st.mode_rejects;
        return psxclock::NO_EVENT;
    }
    if (!s_midframe_audio_pump) {
        ++st.pump_null_rejects;
        return psxclock::NO_EVENT;
    }
    // The raster clock keeps the boundaries coming whatever the sound processor says.
    if (s.comparison != CLOCK_RASTER && !spu_irq_enabled()) {
        ++st.control_rejects;
        return psxclock::NO_EVENT;
    }
    ++st.enabled_queries;
    st.last_query_phase = uint32_t(now() % SPU_SAMPLE_CYCLES);
    // Runs from 1 to 768: cycle 1000 has phase 232 and leaves 536, while standing on a boundary
    // gives a full 768 rather than 0.
    st.last_query_delta = SPU_SAMPLE_CYCLES - st.last_query_phase;
    return st.last_query_delta;
}

void psx_spu_sample_event_service(void)
{
    PsxSpuSampleEventStats& st = g_spu_sample_event_stats;
    ++st.service_checks;
    // The sound interrupt is required here even under the raster clock, so boundaries scheduled by
    // that clock may pass without a pump.
    if (!sample_events_on() || !s_midframe_audio_pump || !spu_irq_enabled()) return;
    ++st.enabled_services;
    st.last_service_phase = uint32_t(now() % SPU_SAMPLE_CYCLES);
    // A service may fall between boundaries; the pump waits for a cycle count that is a whole
    // multiple of 768.
    if (st.last_service_phase != 0) return;
    ++st.raw_boundaries;
    ++st.service_pumps;
    s_midframe_audio_pump();
}

// Null is accepted and turns off both the sample events and the pump call at the VBlank edge.
void psx_set_midframe_audio_pump(void (*pump)(void)) { s_midframe_audio_pump = pump; }

void psx_spu_sample_events_forget_mode(void) { s_sample_events_mode = -1; }

}  // extern "C"
