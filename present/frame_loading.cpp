#include "present/frame_loading.h"

#include <algorithm>
#include <cstdio>

#include "diagnostics/latency_ring.h"
#include "diagnostics/rings.h"
#include "netplay/netplay.h"
#include "platform/platform.h"
#include "platform/platform_audio.h"
#include "present/dynres.h"
#include "present/fast_loading.h"
#include "present/mod_hooks.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hle/bios_hle.h"
#include "runtime/native/fntrace.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/savestate/input_route_session.h"
#include "runtime/savestate/rollback_selfcheck.h"

bool g_fast_forward_held = false;
bool g_manual_turbo_latched = false;
uint64_t g_turbo_loads_frames = 0;
int32_t g_turbo_audio_sink_active = 0;

namespace {

constexpr uint16_t kPadStartHeld = 0xFFF7;
constexpr int32_t kFmvSkipHold = 4;
constexpr int32_t kMuteHangover = 8;
constexpr int kPresentOneIn = 30;

// Audio trace event kinds of the frame's gate.
constexpr uint32_t TRACE_GATE = 5;
constexpr uint32_t TRACE_FADE_IN = 6;

enum AudioGate : int32_t { GATE_NORMAL = 0, GATE_FMV_MUTE = 1, GATE_SINK = 2 };

struct State {
    FmvSkipConfig fmv;
    int32_t prev_read = -1, prev_load = -1, prev_turbo = -1;
    int32_t fmv_last_mdec = 0;
    int32_t fmv_hold = 0;
    int32_t fmv_present_skip = 0, turbo_present_skip = 0, turbo_skip = 0;
    bool turbo_was_down = false;
    bool muted = false;
    int32_t hangover = 0;
    bool sink_was_active = false;
    uint64_t last_underruns = 0;
    bool catchup_engaged = false;
    int32_t audio_gate = GATE_NORMAL;
};
State s;

int16_t s_fade_buf[audio_output::FADE_FRAMES * 2];

void note_transition(int32_t read, int32_t loading, int32_t turbo, int reads)
{
    if (read == s.prev_read && loading == s.prev_load && turbo == s.prev_turbo) return;
    const LoadTransitionRecord r{uint32_t(s_frame_count), uint32_t(platform::ticks_ms()),
                                 uint16_t(std::min(reads, 0xFFFF)), uint8_t(read), uint8_t(loading), uint8_t(turbo)};
    load_transition_note(&r);
    s.prev_read = read;
    s.prev_load = loading;
    s.prev_turbo = turbo;
}

// The game's movie is ended through its length table, else by holding Start.
bool fmv_skip_step()
{
    if (!g_mod_host.auto_skip_fmv || psx_netplay_active() || psx_selfcheck_resim_active()) return false;
    const int32_t count = int32_t(mdec_get_decode_count());
    const bool changed = count != s.fmv_last_mdec;
    s.fmv_last_mdec = count;
    const bool xa = cdrom_xa_stream_active() != 0;
    bool acts = false;
    if (changed && (xa || s.fmv.no_xa)) {
        s.fmv_hold = xa ? kFmvSkipHold : s.fmv.no_xa_hold;
        acts = s.fmv_hold > 0;
    } else if (s.fmv_hold > 0) {
        --s.fmv_hold;
        acts = s.fmv_hold > 0;
    }
    if (!acts || !(xa || s.fmv.no_xa)) return false;
    if (s.fmv.total_table) {
        const uint32_t id = psx_read_byte(s.fmv.movie_id);
        psx_host_write_half(s.fmv.total_table + 2 * id, s.fmv.end_total);
    } else {
        sio_set_pad_state_slot(0, kPadStartHeld);
    }
    return true;
}

bool catch_up_sink(bool fmv_skipping, bool sink_wanted)
{
    if (!sdl_audio_device || !s_drc_ready) {
        s.last_underruns = 0;
        s.catchup_engaged = false;
        return false;
    }
    psx_sdl_audio_lock(sdl_audio_device);
    const double rate = s_drc.config.out_rate > 0 ? s_drc.config.out_rate : audio_output::RATE;
    const double fill_ms = std::max(0.0, (double(s_drc.write_pos) - s_drc.read_pos) * 1000.0 / rate);
    const uint64_t underruns = s_drc.underruns.load();
    const double target = s_drc.config.target_ms;
    psx_sdl_audio_unlock(sdl_audio_device);

    const bool no_pacer = !psx_audio_sync_enabled() || psx_netplay_active() ||
                          (g_gl_active && gl_renderer_interpolation_owns_cadence()) || !(g_frame_period_ms > 0);
    const bool forced = fmv_skipping || sink_wanted || (s.sink_was_active && !s.catchup_engaged);
    const uint64_t now = platform::performance_counter();
    const uint64_t deadline = s_frame_pacer.next_deadline;
    const uint64_t period = uint64_t(g_frame_period_ms * double(platform::performance_frequency()) / 1000.0);
    if (now < deadline || period == 0 || deadline == 0 || forced || no_pacer || underruns < s.last_underruns)
        s.catchup_engaged = false;
    else if (underruns > s.last_underruns && now >= deadline + period)
        s.catchup_engaged = true;
    s.last_underruns = underruns;
    return s.catchup_engaged && target > 0 && fill_ms >= target;
}

// The movie skip fades the sound out over one buffer, then stays silent.
void fade_out_and_mute()
{
    const int volume = host_volume_get();
    const int32_t f = sdl_audio_fadein_left;
    sdl_audio_fadein_left = 0;
    spu_catch_up();
    const int32_t n = spu_output_pop(reinterpret_cast<uint32_t*>(s_fade_buf), audio_output::FADE_FRAMES);
    if (n > 0) {
        const double start = (1.0 - double(f) / audio_output::FADE_FRAMES) * volume / 100.0;
        const double step = -start / n;
        double gain = start;
        for (int32_t i = 0; i < n; ++i, gain += step) {
            s_fade_buf[2 * i] = int16_t(s_fade_buf[2 * i] * gain);
            s_fade_buf[2 * i + 1] = int16_t(s_fade_buf[2 * i + 1] * gain);
        }
    }
    audio_trace_event(TRACE_GATE, n, 0);
    if (sdl_audio_device && n > 0) {
        if (audio_legacy_mode()) {
            audio_trace_pcm(2, s_fade_buf, n);
            psx_sdl_audio_queue(sdl_audio_device, s_fade_buf, uint32_t(n) * 4);
        } else if (s_drc_ready) {
            psx_sdl_audio_lock(sdl_audio_device);
            rab_push(&s_drc, s_fade_buf, n);
            psx_sdl_audio_unlock(sdl_audio_device);
        }
    }
    s.muted = true;
}

void frame_audio(bool turbo, bool fmv_skipping)
{
    bool sink_wanted;
    if (psx_audio_sync_enabled()) {
        const double m = manual_fast_forward_multiplier();
        sink_wanted = psx_bios_hle_boot_turbo_active() || (g_fast_forward_held && m != 1.0) ||
                      (turbo && g_turbo_audio_sink_enabled);
    } else {
        sink_wanted = turbo && g_turbo_audio_sink_enabled;
    }
    const bool catch_up = catch_up_sink(fmv_skipping, sink_wanted);
    audio_trace_note_frame(uint32_t(s_frame_count));
    if (fmv_skipping) {
        if (!s.muted) fade_out_and_mute();
        s.audio_gate = GATE_FMV_MUTE;
        s.hangover = kMuteHangover;
        return;
    }
    if (s.muted) {
        if (s.hangover > 0) {
            --s.hangover;
            return;
        }
        s.muted = false;
        sdl_audio_fadein_left = audio_output::FADE_FRAMES;
        audio_trace_event(TRACE_FADE_IN, audio_output::FADE_FRAMES, 0);
        g_audio_unmute_resync = 1;
    }
    if (sink_wanted || catch_up) {
        if (!g_turbo_audio_sink_active) audio_trace_event(TRACE_GATE, 0, 2);
        g_turbo_audio_sink_active = 1;
        s.audio_gate = GATE_SINK;
    } else {
        if (g_turbo_audio_sink_active) {
            if (psx_audio_sync_enabled() && sdl_audio_device && s_drc_ready) {
                psx_sdl_audio_lock(sdl_audio_device);
                rab_resume_after_sink(&s_drc);
                psx_sdl_audio_unlock(sdl_audio_device);
            }
            sdl_audio_fadein_left = audio_output::FADE_FRAMES;
            audio_trace_event(TRACE_FADE_IN, audio_output::FADE_FRAMES, 2);
            g_audio_unmute_resync = 1;
        }
        g_turbo_audio_sink_active = 0;
        s.audio_gate = GATE_NORMAL;
    }
    s.sink_was_active = g_turbo_audio_sink_active != 0;
    sdl_audio_pump(sink_wanted || catch_up);
}

}  // namespace

void frame_loading_configure(const FmvSkipConfig& fmv) { s.fmv = fmv; }

const FmvSkipConfig& frame_loading_fmv_config(void) { return s.fmv; }

void frame_loading_and_audio(HostFrameLoad* load)
{
    const bool started = fntrace_is_game_started() != 0;
    load->loading = started && (cdrom_load_in_progress() || cdrom_savestate_cd_wait_active());
    const int netplay = psx_netplay_active();
    const int resim = psx_selfcheck_resim_active();
    // A route being played back must see the disc at its own pace.
    const int route = input_route_session_armed();
    int turbo = 0, reads = 0;
    if (turbo_loads_gate_allowed(g_turbo_loads_enabled, netplay, resim, route)) {
        GpuDisplayInfo info{};
        gpu_get_display_info(&info);
        const bool live = started && !info.depth24;
        const int read_now = live && cdrom_data_load_read_now() != 0;
        const int xa_off = live && cdrom_load_in_progress() && !cdrom_xa_mode_enabled();
        if (started && cdrom_savestate_cd_wait_active())
            turbo = 1;
        else
            turbo = fast_loading_frame_step(read_now, xa_off, netplay, resim, route);
        reads = turbo_loads_gate_window_reads(fast_loading_gate());
    } else {
        fast_loading_frame_step(0, 0, netplay, resim, route);
    }
    if (psx_bios_hle_boot_turbo_active()) turbo = 1;
    load->turbo = turbo != 0;
    note_transition(cdrom_data_read_active() != 0, load->loading, turbo, reads);
    load->fmv_skip = fmv_skip_step();
    load->fast_forward = g_fast_forward_held;
    if (!netplay && !resim) frame_audio(load->turbo, load->fmv_skip);
}

bool frame_drop_present(const HostFrameLoad* load, bool* already_paced)
{
    bool paced = false;
    bool drop = false;
    if (g_fast_forward_held) {
        const double m = manual_fast_forward_multiplier();
        const int divisor = m < 0 ? 4 : int(m + 0.999999);
        s_presentation_fast_forward = true;
        if (!s.turbo_was_down && !g_manual_turbo_latched) {
            char text[48];
            if (m < 0)
                std::snprintf(text, sizeof text, "Fast forward: max");
            else
                std::snprintf(text, sizeof text, "Fast forward: %.1fx", m);
            host_osd_push(text, 900);
        }
        s.turbo_was_down = true;
        if (m >= 1.0 && g_frame_period_ms > 0) {
            g_dynres.wait_ticks += frame_pacer_wait(&s_frame_pacer, g_frame_period_ms / m);
            latency_ring_mark(latency_point::PACED);
            paced = true;
        }
        s.turbo_skip = (s.turbo_skip + 1) % std::max(1, divisor);
        drop = s.turbo_skip != 0;
    } else {
        s.turbo_skip = 0;
        s.turbo_was_down = false;
    }
    if (!drop && load->turbo) {
        ++g_turbo_loads_frames;
        if (g_turbo_load_wall_multiplier >= 2 && g_frame_period_ms > 0) {
            g_dynres.wait_ticks += frame_pacer_wait(&s_frame_pacer, g_frame_period_ms / g_turbo_load_wall_multiplier);
            latency_ring_mark(latency_point::PACED);
            paced = true;
        }
        s.turbo_present_skip = (s.turbo_present_skip + 1) % kPresentOneIn;
        drop = s.turbo_present_skip != 0;
    }
    if (!drop && load->fmv_skip) {
        s.fmv_present_skip = (s.fmv_present_skip + 1) % kPresentOneIn;
        drop = s.fmv_present_skip != 0;
    }
    if (already_paced) *already_paced = paced;
    return drop;
}

void frame_loading_reset(void)
{
    const FmvSkipConfig fmv = s.fmv;
    s = State{};
    s.fmv = fmv;
    g_turbo_loads_frames = 0;
    g_turbo_audio_sink_active = 0;
    g_fast_forward_held = false;
}

void frame_loading_resume_reset(void)
{
    s.fmv_present_skip = s.turbo_present_skip = 0;
    s.fmv_last_mdec = s.fmv_hold = 0;
    sdl_audio_fadein_left = 0;
}

int spu_output_suppressed(void)
{
    // A re-simulated stretch was heard once already; a muted movie is not heard at all.
    return psx_netplay_is_resimulating() || psx_selfcheck_resim_active() || s.audio_gate == GATE_FMV_MUTE ? 1 : 0;
}
