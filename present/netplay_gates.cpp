/*
 * Holds each netplay frame until the session admits it, and ends the match when waiting no longer
 * makes sense. netplay_barrier_admit is the centre: it pumps the link, samples and stages the
 * local pad, watches for timeouts, disconnects and window events, and repeats until poll_admit
 * agrees or an exit returns to the lobby. It reaches the session mostly through the s_port table,
 * which can be swapped. Around it sit helpers for the split-screen view and its aspect, for
 * re-presenting the last frame during a wait, and for timing figures. State is kept in file-level
 * variables without locks, and environment settings are cached until netplay_gates_forget_env.
 */
#include "present/netplay_gates.h"

#include <algorithm>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "diagnostics/freeze_dump.h"
#include "mods/mod_netplay.h"
#include "netplay/netplay_texts.h"
#include "platform/platform.h"
#include "platform/platform_input.h"
#include "platform/platform_video.h"
#include "present/host_clock.h"
#include "present/host_interface.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/present_dispatch.h"
#include "present/start_trace.h"
#include "present/video_state.h"
#include "present/window.h"
#include "runtime/cpu/cycle_profile.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/savestate/netplay_rollback.h"

// Read only while the local view is on: 0 switches the feature off, 1 is 16:9, 2 is 21:9, 3 is
// adaptive from 16:9 up to 21:9, and 4 keeps 21:9 if that is already set and otherwise takes 16:9.
int32_t g_netplay_local_viewport_aspect = 0;
// Decides where netplay_soft_exit leads: back to the lobby when true, to the process-end callback
// when false.
bool g_netplay_from_lobby = false;
// Keeps the pointer passed to netplay_soft_exit without copying the text, so a reason must outlive
// the match; the barrier passes string literals.
const char* g_netplay_exit_reason_text = "";

namespace {

// Buttons are active low, so all bits set means nothing is pressed.
constexpr uint16_t kPadNeutral = 0xFFFF;
constexpr uint8_t kStickCentre = 0x80;
constexpr uint32_t kStallLongMs = 90000;
constexpr uint32_t kWaitLogMs = 2000;
constexpr uint32_t kFirstLiveTick = 63;  // the staged pad is neutral until after this sim tick
constexpr uint32_t kBootMismatchMs = 3000;

// -1 means the environment has not been read yet; after that it is 0 or 1.
int s_np_timing_enabled = -1;
// In this and the other last-time variables in milliseconds, 0 means "not yet", which is why a
// clock reading of 0 is stored as 1.
uint64_t s_hold_last_ms = 0;
uint64_t s_catchup_present_ms = 0;
uint32_t s_log_sim = ~0u;
uint64_t s_present_last_ms = 0;
// Holds up to 128 gaps between presents. Further gaps are dropped until netplay_timing_take
// empties the list.
uint32_t s_present_gaps_ms[128];
uint32_t s_present_gaps_n = 0;
// These are performance-counter ticks and a frame count, not milliseconds like the gaps above.
uint64_t s_np_last_admit_end = 0, s_np_guest_ticks = 0, s_np_timing_frames = 0, s_np_admit_ticks = 0;
bool s_desync_logged = false;
// 0 means not read yet; netplay_admit_stall_ms never stores 0, as its smallest accepted value is
// 2000.
uint32_t s_stall_ms = 0;
void (*s_process_end)(void) = nullptr;

// Scripted pad settings, read once from the environment. A seed of 0 means the script is off.
struct TestInput {
    bool read = false;
    uint32_t seed = 0, from = 0;
    bool hold = false;
} s_test;

// Unset, empty or starting with "0" means off. The answer is cached, so the environment is read
// once rather than on every present.
bool timing_enabled()
{
    if (s_np_timing_enabled < 0) {
        const char* v = std::getenv("PSX_NETPLAY_TIMING");
        s_np_timing_enabled = v && *v && *v != '0';
    }
    return s_np_timing_enabled == 1;
}

// All three must hold: the setting, a live session and a last frame that was drawn as a vertical
// split. A full-screen menu during a match is therefore not cropped.
bool split_view_live()
{
    return g_netplay_local_viewport == 1 && psx_netplay_active() && gpu_last_frame_vertical_split_screen();
}

uint64_t ticks_or_one() { return platform::ticks_ms() ? platform::ticks_ms() : 1; }

// Default port: the netplay interface as this build has it.
void np_wait_info(char* text, int size, int* sim, int* lead) { psx_netplay_admit_wait_info(text, size, sim, lead); }
void np_liveness() { psx_netplay_running_liveness_timeout_ms(); }
int np_desync(uint32_t*, uint32_t*, uint32_t*) { return psx_netplay_input_desync(); }
void np_stage(const PsxNetPad*) { psx_netplay_stage_local(); }
// Cut to 32 bits. The barrier only uses differences of these values, and unsigned subtraction
// stays right across the wrap.
uint32_t np_now() { return uint32_t(platform::ticks_ms()); }
// Answers 1 for a window close, 2 for Escape and 0 for neither; a close wins if both came. Events
// that the host's input sink takes do not count as Escape, so a key used there does not end the
// match.
int np_poll_window()
{
    int asked = 0;
    platform::pump_input_events([&](const platform::InputEvent& e) {
        if (psx_host_input_sink_dispatch(&e)) return;
        if (e.type == platform::event_type::kKeyDown && e.scancode == platform::scancode::kEscape && !asked)
            asked = 2;
        else if (e.type == platform::event_type::kGamepadAdded || e.type == platform::event_type::kGamepadRemoved)
            refresh_player_devices();
    });
    return platform::pump_events() ? 1 : asked;
}
void np_update_gamepads()
{
    if (!psx_start_bisect_no_gc_update_in_admit()) platform::update_input_state();
}
uint32_t np_boot_mismatch_since() { return uint32_t(psx_netplay_rb_boot_dig0_mismatch_since_ms()); }
uint32_t np_mono() { return uint32_t(psx_host_mono_ms()); }
// A nonzero answer makes the barrier keep re-presenting the last frame, in the same way as a tip
// hold does.
int np_media_holding()
{
    return psx_netplay_rb_media_kf_busy() ||
           (psx_netplay_rb_fmv_media_active() && psx_netplay_rb_active() && !psx_netplay_rb_is_resimulating());
}
int np_mods_drive_input() { return LumivaneV4::mod_runtime_netplay_input_active() ? 1 : 0; }

// The entries are matched by position, so their order must follow the fields of
// NetplayBarrierPort. Several fields share a signature, and swapping two of those would still
// compile.
const NetplayBarrierPort kInterfacePort{psx_netplay_active,
                                        psx_netplay_is_running,
                                        np_wait_info,
                                        psx_netplay_pump,
                                        psx_netplay_touch_peer_liveness,
                                        np_liveness,
                                        psx_netplay_peer_disconnected,
                                        psx_netplay_consume_load_apply_failed,
                                        psx_netplay_in_load_barrier,
                                        psx_lobby_pump,
                                        np_desync,
                                        psx_netplay_needs_local_sample,
                                        psx_netplay_sim_tick,
                                        np_stage,
                                        psx_netplay_poll_admit,
                                        psx_netplay_wait_recv,
                                        psx_netplay_link_diag,
                                        netplay_soft_exit,
                                        np_now,
                                        np_poll_window,
                                        np_update_gamepads,
                                        freeze_heartbeat_set_paused,
                                        np_boot_mismatch_since,
                                        np_mono,
                                        psx_netplay_rb_tip_holding,
                                        np_media_holding,
                                        psx_netplay_rb_flush_resume,
                                        netplay_hold_last_present_tick,
                                        starvation_watchdog_heartbeat,
                                        psx_netplay_is_spectator,
                                        psx_netplay_local_slot,
                                        np_mods_drive_input};
// A copy rather than a pointer, so a table passed to netplay_barrier_set_port need not outlive the
// call.
NetplayBarrierPort s_port = kInterfacePort;

// Analog mode with released buttons and centred sticks. Zeroed buttons would mean everything
// pressed, so an idle pad has to come from here and not from a plain PsxNetPad{}.
PsxNetPad neutral_pad()
{
    PsxNetPad p{};
    p.buttons = kPadNeutral;
    for (uint8_t& stick : p.sticks) stick = kStickCentre;
    p.mode = 1;
    p.valid = 1;
    return p;
}

constexpr uint16_t kStartBit = 0x0008;  // active low

// Player 1's own device as the frame's pad step reads it. A mouse, a GunCon or
// no device gives an idle analog pad; the keyboard counts only while the
// window has the keyboard focus.
PsxNetPad device_pad()
{
    const PlayerInput& p = g_players[0];
    if (p.kind != input::KIND_KEYBOARD && p.kind != input::KIND_GAMEPAD) return neutral_pad();
    uint8_t sticks[4];
    pad_sticks_for(&p, 1, sticks, false);
    const PadSources sources{1, 1, uint8_t(dev_any_input_enabled())};
    // The mode has to be known before the buttons can be read for it, so the policy gets a first
    // reading and pad_buttons_for is called again below with the resolved mode.
    const int mode =
        controller_policy_resolve_mode(0, 1, p.pad_mode, sources, &p, pad_buttons_for(&p, 1, true), sticks);
    const bool analog = mode == 1;
    PsxNetPad pad = neutral_pad();
    pad.buttons = pad_buttons_for(&p, 1, analog || p.is_wheel);
    // Outside analog mode the sticks stay centred, so stray stick movement is not sent to the
    // peers.
    if (analog) std::copy(sticks, sticks + 4, pad.sticks);
    // A wheel reports 2 whatever mode was resolved; other devices report 1 for analog and 0 for
    // digital.
    pad.mode = p.is_wheel ? 2 : analog ? 1 : 0;
    return pad;
}

// The local player's pad for the match, first rule that applies: scripted
// test input; the input route's word (or an idle word for a headless peer
// whose content is negotiated); an idle pad headless; player 1's devices.
// `overridden` tells whether a word stood in for the devices.
PsxNetPad local_pad(int pad_override, bool* overridden)
{
    *overridden = false;
    PsxNetPad pad = neutral_pad();
    if (netplay_test_input(&pad)) return pad;
    // A negative pad_override means that the input route gave no word. 0 is a real word, with all
    // buttons pressed.
    if (pad_override >= 0 || (g_headless && LumivaneV4::mod_runtime_netplay_content_negotiation())) {
        *overridden = true;
        override_pad_view(pad_override >= 0 ? uint16_t(pad_override) : kPadNeutral, &pad);
        return pad;
    }
    if (g_headless) return pad;
    pad = device_pad();
    psx_netplay_normalize_pad(&pad);
    psx_netplay_pad_trace_dev();
    if (psx_start_bisect_enabled())
        psx_start_bisect_log("cap", s_port.sim_tick(), host_start_held(), (pad.buttons & kStartBit) == 0, -1, -1, 0,
                             s_port.rb_tip_holding(), 0);
    return pad;
}

// The mods' pad transform sees the pad of the match's first player when their
// plan drives the input; what it answers is what the peers are sent.
void mod_transform_local_pad(PsxNetPad* pad, bool overridden)
{
    // Only the peer in slot 0 runs the transform, and never a spectator. The others receive the
    // result through the match instead of computing it themselves.
    if (!s_port.mods_drive_input() || s_port.is_spectator() || s_port.local_slot() != 0) return;
    PSXModPadFrame frame{44, 0, pad->buttons, pad->sticks[0], pad->sticks[1], pad->sticks[2], pad->sticks[3],
                         pad->mode, 0, 0, 0};
    // The extra values come from the physical device, so they are left at 0 when a word stood in
    // for it.
    if (!overridden) pad_ext_host_extras(0, &frame.host_flags, &frame.l2, &frame.r2);
    PSXModPadOutput out{};
    // The pad is changed only if a transform reports that it ran; otherwise the sampled pad goes
    // out as it is.
    if (mod_pad_transform_run(0, &frame, nullptr, &out)) pad_ext_apply_transform(&out, pad);
}

// Ends the barrier's wait with a soft exit; true when the loop must stop.
bool soft_exit(const char* reason)
{
    s_port.soft_exit(reason);
    // The default exit asks for the lobby only when g_netplay_from_lobby is set. Without that
    // request the answer is false and the loop goes on, unless the process-end callback does not
    // return.
    return psx_return_to_lobby_requested() != 0;
}

}  // namespace

// Packs the local player's half of each row to the front of the buffer and halves *width, so the
// row stride changes too. Port 0 takes the left half and port 1 the right; any other port leaves
// the picture alone and returns 0.
int crop_present_to_netplay_local_viewport(uint32_t* pixels, int* width, int rows)
{
    if (!pixels || !width || *width <= 1 || rows <= 0 || !split_view_live()) return 0;
    const int port = psx_netplay_local_port();
    if (port != 0 && port != 1) return 0;
    const int w = *width;
    const int half = w / 2;
    // Measured from the right edge, so an odd width drops the middle column: with w = 5, half is 2
    // and port 1 starts at column 3.
    const int first = port == 0 ? 0 : w - half;
    // Rows go from top to bottom because each target lies at or before its source. With w = 640
    // and port 1, row 1 moves from pixel 960 to 320, which row 0 has already read. memmove copes
    // with overlap inside a row.
    for (int r = 0; r < rows; ++r) std::memmove(pixels + size_t(r) * half, pixels + size_t(r) * w + first, size_t(half) * 4);
    *width = half;
    return 1;
}

// Gives 0 or 1 for the half to show, or -1 when the whole picture should stay.
int netplay_local_viewport_slot(void)
{
    if (!split_view_live()) return -1;
    const int port = psx_netplay_local_port();
    return port == 0 || port == 1 ? port : -1;
}

void netplay_note_present(void)
{
    if (!psx_netplay_active() || !timing_enabled()) return;
    const uint64_t now = platform::ticks_ms();
    // A gap needs an earlier present, a clock that did not run backwards and room in the array.
    // The last time moves on regardless, so one skipped gap does not lengthen the next.
    if (s_present_last_ms && now >= s_present_last_ms && s_present_gaps_n < 128)
        s_present_gaps_ms[s_present_gaps_n++] = uint32_t(now - s_present_last_ms);
    s_present_last_ms = now ? now : 1;
}

// Points into the live array. The figures are good until netplay_timing_take empties the list and
// later presents overwrite it.
int netplay_present_gaps(const uint32_t** gaps)
{
    if (gaps) *gaps = s_present_gaps_ms;
    return int(s_present_gaps_n);
}

// Hands over the figures gathered since the last call and starts a new period. The counters are
// cleared even when out is null. Without any timed frame it returns false and keeps the gaps
// collected so far.
bool netplay_timing_take(NetplayTimingFigures* out)
{
    if (!timing_enabled() || s_np_timing_frames == 0) return false;
    NetplayTimingFigures f{};
    f.frames = s_np_timing_frames;
    f.guest_ticks = s_np_guest_ticks;
    f.admit_ticks = s_np_admit_ticks;
    f.gaps = s_present_gaps_n;
    if (f.gaps) {
        uint32_t sorted[128];
        // Sorted in a copy, so the recorded order of the gaps is left intact.
        std::copy(s_present_gaps_ms, s_present_gaps_ms + f.gaps, sorted);
        std::sort(sorted, sorted + f.gaps);
        // Index of the 95th percentile, rounded down: 20 gaps give (1900 - 95) / 100 = 18, the
        // second largest, and a single gap gives index 0.
        f.gap_p95_ms = sorted[(f.gaps * 95 - 95) / 100];
        f.gap_max_ms = sorted[f.gaps - 1];
    }
    s_present_gaps_n = 0;
    s_np_timing_frames = s_np_guest_ticks = s_np_admit_ticks = 0;
    if (out) *out = f;
    return true;
}

bool netplay_game_local_view(const GpuDisplayInfo& info, uint32_t* x, uint32_t* y, uint32_t* w, uint32_t* h)
{
    if (info.depth24 || info.disabled || info.width == 0 || info.height == 0) return false;
    // The first two arguments carry the display size in and the view's position out, so they must
    // be filled before the call and read as x and y after it.
    int xx = info.width, yy = info.height, ww = 0, hh = 0;
    if (!psx_netplay_local_view(0, &xx, &yy, &ww, &hh)) return false;
    if (x) *x = uint32_t(xx);
    if (y) *y = uint32_t(yy);
    if (w) *w = uint32_t(ww);
    if (h) *h = uint32_t(hh);
    return true;
}

// Rounds the frame period to whole milliseconds and keeps it within 8..33: 16.67 gives 17, an
// uncapped period of 0 gives 8, and 50 gives 33. Held frames thus neither flood the display nor
// become too rare.
int netplay_hold_interval_ms(double period_ms)
{
    const int interval = int(period_ms + 0.5);
    if (interval >= 0 && interval <= 8) return 8;
    if (interval >= 33 || interval < 0) return 33;
    return interval;
}

void netplay_hold_last_present_tick(void)
{
    const uint64_t now = platform::ticks_ms();
    // Done before the interval test, so interpolation is suspended from the first held pass even
    // if nothing is presented yet.
    if (g_gl_active) gl_renderer_set_interpolation_suspended(1);
    if (s_hold_last_ms && now - s_hold_last_ms < uint64_t(netplay_hold_interval_ms(g_frame_period_ms))) return;
    if (g_gl_active) {
        // A failed present returns without updating s_hold_last_ms, so the next pass tries again
        // at once instead of waiting for a full interval. With Vulkan active nothing is
        // re-presented here.
        if (!gl_renderer_present_hold_last()) return;
    } else if (g_vk_active || !present_software_hold_last()) {
        return;
    }
    netplay_note_present();
    s_hold_last_ms = now ? now : 1;
}

// Lets a long catch-up show a live frame now and then: more than 24 ticks must remain and at least
// 150 ms must have passed since the last one. Answering 1 starts the 150 ms anew, so ask only when
// ready to present.
int netplay_replay_catchup_should_live_present(uint32_t frontier_remaining)
{
    const uint64_t now = ticks_or_one();
    if (frontier_remaining <= 24 || (s_catchup_present_ms && now - s_catchup_present_ms < 150)) return 0;
    s_catchup_present_ms = now;
    const uint32_t sim = psx_netplay_sim_tick();
    // Logs at most once in a row for the same sim tick, even if several presents fall on it.
    if (sim != s_log_sim) {
        std::fprintf(stderr, "lumivane: rb catchup frontier_rem=%u sim=%u target=%u present=live\n", frontier_remaining,
                     sim, unsigned(psx_netplay_rb_episode_target()));
        std::fflush(stderr);
        s_log_sim = sim;
    }
    return 1;
}

// Without a local view it clears the widescreen code's viewport and leaves the aspect globals as
// they are. With one, it passes on the local port and then sets the aspect chosen for the match.
void apply_netplay_local_viewport_aspect(bool local_view)
{
    if (!local_view || g_netplay_local_viewport != 1 || g_netplay_local_viewport_aspect == 0) {
        gpu_ws_set_netplay_local_viewport(0, 0);
        return;
    }
    gpu_ws_set_netplay_local_viewport(1, psx_netplay_local_port());
    const auto fixed = [](int32_t n) {
        g_video_aspect_num = n;
        g_video_aspect_den = 9;
        g_ws_adaptive_view = false;
        std::printf("lumivane: mod selected fixed display aspect %u:%u\n", unsigned(n), 9u);
    };
    switch (g_netplay_local_viewport_aspect) {
    case 1: fixed(16); break;
    case 2: fixed(21); break;
    // The argument is worked out before the lambda overwrites the globals, so the test still sees
    // the previous aspect.
    case 4: fixed(g_video_aspect_num == 21 && g_video_aspect_den == 9 ? 21 : 16); break;
    case 3:
        // Must come before the adaptive values, since fixed() switches the adaptive view off; 16:9
        // remains as the starting aspect.
        fixed(16);
        g_ws_adaptive_view = true;
        g_ws_adaptive_max_num = 21;
        g_ws_adaptive_max_den = 9;
        std::printf("lumivane: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n", 16,
                    9, 21u, 9u);
        break;
    default: break;
    }
}

void netplay_set_process_end(void (*end)(void)) { s_process_end = end; }

// Ends the session in order: keep the reason for display, give back the vsync setting that netplay
// took, shut the session down, then go to the lobby or call the process-end callback. A null
// reason is stored as empty text.
void netplay_soft_exit(const char* reason)
{
    g_netplay_exit_reason_text = reason ? reason : "";
    if (g_netplay_vsync_forced_off) {
        g_netplay_vsync_forced_off = false;
        apply_present_cadence();
    }
    psx_netplay_shutdown();
    if (g_netplay_from_lobby) {
        std::printf("lumivane: netplay ended (%s) \xE2\x80\x94 returning to lobby\n", reason ? reason : "?");
        std::fflush(stdout);
        psx_request_return_to_lobby();
        return;
    }
    if (reason && *reason) std::fprintf(stderr, "lumivane: %s\n", reason);
    if (s_process_end) s_process_end();
}

// Null puts the default interface back.
void netplay_barrier_set_port(const NetplayBarrierPort* port) { s_port = port ? *port : kInterfacePort; }
const NetplayBarrierPort& netplay_barrier_port(void) { return s_port; }

// Time without progress that a running match may spend in the barrier, 20000 ms by default. The
// variable must be a whole decimal number in 2000..600000: "5000" is taken, while "500" and "5s"
// keep the default.
uint32_t netplay_admit_stall_ms(void)
{
    if (!s_stall_ms) {
        s_stall_ms = 20000;
        if (const char* v = std::getenv("PSX_NET_ADMIT_STALL_MS"); v && *v) {
            char* end = nullptr;
            const unsigned long ms = std::strtoul(v, &end, 10);
            if (*end == '\0' && ms >= 2000 && ms <= 600000) s_stall_ms = uint32_t(ms);
        }
    }
    return s_stall_ms;
}

// Fills the pad from the seed and the sim tick alone, so the same seed repeats the same input in
// every run. Returns false, leaving the pad untouched, when no seed is set.
bool netplay_test_input(PsxNetPad* pad)
{
    if (!s_test.read) {
        s_test.read = true;
        const char* seed = std::getenv("PSX_NET_TEST_INPUT_SEED");
        const char* from = std::getenv("PSX_NET_TEST_INPUT_FROM");
        const char* hold = std::getenv("PSX_NET_TEST_INPUT_HOLD");
        s_test.seed = seed ? uint32_t(std::strtoul(seed, nullptr, 10)) : 0;
        s_test.from = from ? uint32_t(std::strtoul(from, nullptr, 10)) : 0;
        s_test.hold = hold && *hold == '1';
        if (s_test.seed)
            std::fprintf(stderr,
                         "lumivane: netplay TEST INPUT on (PSX_NET_TEST_INPUT_SEED=%u, from sim tick %u): this "
                         "player's pad is scripted. Test tooling only.\n",
                         s_test.seed, s_test.from);
    }
    if (!s_test.seed || !pad) return false;
    const uint32_t t = s_port.sim_tick();
    // Dividing by 8 holds each choice for eight ticks: 16 to 23 all use 2. The steps that follow
    // mix the bits so that neighbouring values give unrelated pads.
    uint32_t x = (t / 8) * 0x9E3779B1u ^ s_test.seed;
    x ^= x >> 16;
    x *= 0x7FEB352Du;
    x ^= x >> 15;
    x *= 0x846CA68Bu;
    // Picks one bit of 0x10..0x80 and one of 0x1000..0x8000. Choices 2 and 1 give 0x40 and 0x2000,
    // so the active-low word is ~0x2040 = 0xDFBF. Bit 20 of x decides whether they are pressed at
    // all.
    const uint32_t pressed = (0x10u << ((x >> 28) & 3)) | (0x1000u << ((x >> 24) & 3));
    uint16_t buttons = (x & (1u << 20)) ? uint16_t(~pressed) : kPadNeutral;
    if (s_test.hold) buttons = 0xBFFF;
    // Tested last, so the pad stays neutral before the start tick even in hold mode.
    if (t < s_test.from) buttons = kPadNeutral;
    *pad = neutral_pad();
    pad->buttons = buttons;
    return true;
}

// Blocks until the next sim tick is admitted or the match ends, and returns at once without an
// active session. Each pass pumps the link, checks the reasons to quit, stages the local pad if
// one is wanted and asks for admission; only a refused pass goes on to the window, the held frame
// and the receive wait.
void netplay_barrier_admit(int pad_override)
{
    if (!s_port.active()) return;
    // A close asked before this frame was the game's to answer; only one asked while waiting ends the match.
    platform::discard_quit_events();
    const uint32_t start = s_port.now_ms();
    const bool timed = timing_enabled();
    const uint64_t t0 = platform::performance_counter();
    // The time from the last admission to this entry is what the game spent on its frame. The
    // first call has no earlier admission and is not counted.
    if (timed && s_np_last_admit_end && t0 >= s_np_last_admit_end) {
        s_np_guest_ticks += t0 - s_np_last_admit_end;
        ++s_np_timing_frames;
    }
    // stall_start stays 0 until the link has run, and the admit timeout below tests for that.
    uint32_t last_log = start, stall_start = 0;
    int best_progress = 0;
    bool have_progress = false, first = true;
    // Waiting on a peer is not a frozen game.
    s_port.pause_watchdog(1);
    for (;;) {
        const uint32_t now = s_port.now_ms();
        const bool running = s_port.is_running() != 0;
        if (running) {
            char text[8] = {};
            int sim = 0, progress = 0;
            s_port.wait_info(text, sizeof text, &sim, &progress);
            // Only a new best restarts the stall clock. After 5, the values 4 and 5 do not count
            // but 6 does, so a wait that merely moves back and forth still times out.
            if (first || !have_progress || progress > best_progress) {
                stall_start = now;
                best_progress = progress;
                have_progress = true;
            }
        }
        s_port.pump();
        if (first) s_port.touch_peer_liveness();
        if (running && !s_port.in_load_barrier()) s_port.running_liveness();
        first = false;
        // soft_exit is called only if the first test holds, and the loop is left only if the lobby
        // was requested. The checks below follow the same pattern.
        if (s_port.peer_disconnected() && soft_exit("netplay_peer_disconnect")) break;
        if (netplay_boot_mismatch_final(s_port.boot_mismatch_since_ms(), s_port.mono_ms(), kBootMismatchMs)) {
            std::fprintf(stderr, "lumivane: netplay boot digest mismatch held %u ms \xE2\x80\x94 returning to lobby\n",
                         kBootMismatchMs);
            if (soft_exit("netplay_boot_mismatch")) break;
        }
        if (s_port.consume_load_apply_failed() && soft_exit("netplay_load_failed")) break;

        const bool in_barrier = s_port.in_load_barrier() != 0;
        const bool old = now - start >= kStallLongMs;
        const char* line = nullptr;
        const char* reason = nullptr;
        int text_size = 64;
        // Three separate limits apply. A state barrier, and a link that is not up, get 90 s from
        // entry; a running match gets netplay_admit_stall_ms from its last progress. Time spent in
        // a state barrier is never judged by the shorter limit.
        if (in_barrier && old) {
            line = "lumivane: netplay state barrier timeout sim=%u stall=%s lead=%d \xE2\x80\x94 returning to lobby\n";
            reason = "netplay_load_stall";
            text_size = 96;
        } else if (!running && !in_barrier && old) {
            line = "lumivane: netplay link stall timeout sim=%u stall=%s lead=%d \xE2\x80\x94 returning to lobby\n";
            reason = "netplay_link_stall";
        } else if (running && !in_barrier && stall_start && now - stall_start >= netplay_admit_stall_ms()) {
            line = "lumivane: netplay admit stall timeout sim=%u stall=%s lead=%d \xE2\x80\x94 returning to lobby\n";
            reason = "netplay_admit_stall";
        }
        if (reason) {
            char text[96] = {};
            int sim = 0, lead = 0;
            s_port.wait_info(text, text_size, &sim, &lead);
            // All three texts take sim, stall and lead in this order, so a new one must use the
            // same conversions.
            std::fprintf(stderr, line, unsigned(sim), text[0] ? text : "?", lead);
            if (soft_exit(reason)) break;
        } else if (now - last_log >= kWaitLogMs) {
            char text[96] = {};
            int sim = 0, lead = 0;
            s_port.wait_info(text, sizeof text, &sim, &lead);
            // Counts from the last progress when running, otherwise from entry, to match the
            // clocks that the timeouts use.
            const uint32_t waited = running && stall_start ? now - stall_start : now - start;
            std::fprintf(stderr, "lumivane: netplay admit waiting sim=%u stall=%s lead=%d (%llums%s)\n", unsigned(sim),
                         text, lead, (unsigned long long)waited, running ? "" : ", linking");
            if (!running) {
                char diag[320] = {};
                s_port.link_diag(diag, sizeof diag);
                std::fprintf(stderr, "lumivane: netplay link not up: %s\n", diag);
            }
            last_log = now;
        }
        s_port.lobby_pump();
        // Zeroed first because a port may report a desync without filling in the details, as
        // np_desync does.
        uint32_t tick = 0, local = 0, remote = 0;
        if (s_port.input_desync(&tick, &local, &remote)) {
            // Logged once per stall; the next admission clears the flag.
            if (!s_desync_logged) {
                std::printf("lumivane: netplay INPUT desync tick=%u local=%08x remote=%08x \xE2\x80\x94 stalled\n", tick,
                            local, remote);
                std::fflush(stdout);
                s_desync_logged = true;
            }
            psx_host_sleep_ms(16);
        } else if (s_port.needs_local_sample() ||
                   (s_port.rb_tip_holding() && !psx_start_bisect_no_tiphold_capture())) {
            bool overridden = false;
            PsxNetPad pad = local_pad(pad_override, &overridden);
            mod_transform_local_pad(&pad, overridden);
            // Applied after the mods' transform, so neither a mod nor an override can send input
            // up to and including tick 63. Tick 64 is the first live one, and the pad mode is kept
            // throughout.
            if (s_port.sim_tick() <= kFirstLiveTick) {
                pad.buttons = kPadNeutral;
                for (uint8_t& stick : pad.sticks) stick = kStickCentre;
            }
            s_port.stage_local(&pad);
        } else if (!g_headless && psx_start_bisect_spin_log()) {
            psx_start_bisect_log("spin", s_port.sim_tick(), host_start_held(), -1, -1, -1, 0, s_port.rb_tip_holding(),
                                 0);
        }
        // Asked after staging, so a pad sampled in this pass can already let the frame through. A
        // frame admitted on the first pass does not touch the window or the gamepads here.
        if (s_port.poll_admit()) {
            s_desync_logged = false;
            if (timed) {
                const uint64_t end = platform::performance_counter();
                if (end >= t0) s_np_admit_ticks += end - t0;
                s_np_last_admit_end = end;
            }
            break;
        }
        // The rollback flush may take long enough to be a freeze worth catching.
        s_port.pause_watchdog(0);
        s_port.rb_flush_resume();
        s_port.pause_watchdog(1);
        if (!g_headless) {
            const int ev = s_port.poll_window();
            if (ev == 1 && soft_exit("sdl_window_close")) break;
            if (ev == 2 && soft_exit("netplay_barrier_escape")) break;
        }
        s_port.update_gamepads();
        // Catches a lobby request raised by something other than the exits above, such as the
        // lobby pump.
        if (psx_return_to_lobby_requested()) break;
        if (s_port.rb_tip_holding() || s_port.rb_media_holding()) s_port.hold_last_frame();
        s_port.wait_recv();
        s_port.heartbeat();
    }
    // The loop is left only by break, so every way out passes here and the watchdog guards the
    // game again.
    s_port.pause_watchdog(0);
}

// Returns the cached environment answers to "not read", so the next use reads them afresh, and
// clears the last-time marks so that old times cannot delay or distort the next present.
void netplay_gates_forget_env(void)
{
    s_np_timing_enabled = -1;
    s_stall_ms = 0;
    s_test = TestInput{};
    s_desync_logged = false;
    s_hold_last_ms = s_catchup_present_ms = s_present_last_ms = 0;
    s_present_gaps_n = 0;
    s_log_sim = ~0u;
}
