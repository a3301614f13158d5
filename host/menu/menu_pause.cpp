/*
 * Keeps the caller inside a loop while the game menu is open or the host pause depth is above 0. A
 * pass checks for a quit, pumps input events unless headless, presents the frozen picture and
 * sleeps briefly. Both loops run between host_menu_pause_begin and host_menu_pause_end and then
 * call resume_reset, which clears the timing state that went stale meanwhile and arms the input
 * guard.
 */
#include "host/menu/menu_pause.h"

#include <cstdio>

#include "host/menu/menu_host.h"
#include "host/menu/menu_keys.h"
#include "host/menu/runtime_menu.h"
#include "host/menu/savestate_menu.h"
#include "netplay/netplay.h"
#include "platform/platform_audio.h"
#include "platform/platform_input.h"
#include "platform/platform_video.h"
#include "present/dynres.h"
#include "present/frame_exit.h"
#include "present/frame_loading.h"
#include "present/host_clock.h"
#include "present/netplay_gates.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/present_dispatch.h"
#include "present/software_present.h"
#include "present/quit.h"
#include "present/run_mode.h"
#include "present/smooth_60.h"
#include "present/video_state.h"
#include "present/window.h"
#include "diagnostics/freeze_dump.h"
#include "runtime/bus/diag_services.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/local_mouse.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_renderer.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_slots.h"

namespace {

namespace pad = platform::pad_button;
namespace sc = platform::scancode;

constexpr double kResumeHoldS = 2.0;

// So the time spent paused is not read as lag by presentation, pacing and audio.
void resume_reset()
{
    present_session_reset();
    frame_loading_resume_reset();
    if (g_host_resume_reset) g_host_resume_reset();
    g_smooth_60_state = Smooth60State{};
    g_audio_cycle_resync = 1;
    g_dynres.pending_hold_s = kResumeHoldS;
    // The guard counts from the moment of leaving, however long the pause was: at 5000 ms its two
    // limits become 5090 and 5700 ms.
    savestate_input_guard_arm();
}

}  // namespace

int32_t g_runtime_menu_chord_was = 0;
void (*g_host_resume_reset)(void) = nullptr;

// Can be null, and a hotplug event can close the pad behind an earlier result, so the menu loop
// asks again on each pass.
platform::Gamepad* menu_player_pad(void)
{
    return g_players[0].kind == input::KIND_GAMEPAD ? g_players[0].gamepad : nullptr;
}

void host_menu_gamepad_hotplug(const platform::InputEvent& e)
{
    namespace et = platform::event_type;
    // The instance id must match, so unplugging some other pad leaves player 1 alone. The player
    // is closed before the refresh looks for devices.
    if (e.type == et::kGamepadRemoved && g_players[0].gamepad && e.which == g_players[0].instance_id) {
        close_player(&g_players[0]);
        refresh_player_devices();
    } else if (e.type == et::kGamepadAdded) {
        refresh_player_devices();
    }
}

// Whole milliseconds, rounded down: 1,999,999 ns gives 1. The cast keeps 32 bits, so the value
// wraps to 0 after about 49.7 days.
uint32_t host_menu_now_ms(void) { return uint32_t(platform::ticks_ns() / 1000000u); }

// Only one backend presents: OpenGL first, then Vulkan, then software. Each tries to hold its last
// frame and falls back to a blank picture when that call returns 0.
void rewind_pause_present(void)
{
    psx_rewind_present_tick(host_menu_now_ms());
    if (g_gl_active) {
        gl_renderer_set_interpolation_suspended(1);
        if (!gl_renderer_present_hold_last()) gl_renderer_present_blank();
    } else if (g_vk_active) {
        if (!vk_renderer_present_hold_last()) vk_renderer_present_blank();
    } else if (!present_software_hold_last() && sdl_renderer) {
        // Opaque black stands in for the missing frame, and the on-screen messages are drawn over
        // it here.
        platform::renderer_clear(sdl_renderer, 0xFF000000u);
        host_osd_draw_sdl(sdl_renderer);
        software_present_with_telemetry(sdl_renderer);
    }
}

// Pass the same pause_audio to host_menu_pause_end: with true here and false there, the audio
// device would stay paused.
void host_menu_pause_begin(bool pause_audio)
{
    psx_local_mouse_begin(sdl_window, false);
    psx_local_mouse_reset();
    freeze_heartbeat_set_paused(1);
    if (pause_audio && sdl_audio_device) psx_sdl_audio_set_paused(sdl_audio_device, 1);
}

void host_menu_pause_end(bool pause_audio)
{
    if (pause_audio && sdl_audio_device) psx_sdl_audio_set_paused(sdl_audio_device, 0);
    freeze_heartbeat_set_paused(0);
    psx_local_mouse_reset();
}

void host_menu_pause_idle(void)
{
    // The debug command server keeps answering while the game stands still.
    if (g_diag_services.debug_server_poll) g_diag_services.debug_server_poll();
    psx_host_sleep_ms(g_headless ? 1 : 8);
}

// The time limit is checked before the quit request is read, and a null origin means that nobody
// asked to quit.
void host_menu_quit_check(void)
{
    // The run's time limit holds while the game stands still: the frame reports that watch it do not run here.
    exit_after_time_check();
    const char* origin = host_quit_requested();
    if (!origin) return;
    std::printf("lumivane: quit requested (%s)\n", origin);
    host_end_run(origin);
}

void runtime_menu_host_loop(void)
{
    if (!psx_runtime_menu_is_open()) return;
    host_menu_pause_begin(true);
    platform::Gamepad* p = menu_player_pad();
    const int buttons[] = {pad::kEast, pad::kUp, pad::kDown, pad::kLeft, pad::kRight, pad::kSouth};
    const int codes[] = {1, 2, 3, 4, 5, 6};
    bool was[6] = {};
    // Buttons already down on entry count as seen, so the press that opened the menu does not also
    // act inside it.
    for (int i = 0; i < 6; ++i) was[i] = p && platform::gamepad_button(p, buttons[i]);
    bool chord = p && platform::gamepad_button(p, pad::kBack) && platform::gamepad_button(p, pad::kLeftStick);
    while (psx_runtime_menu_is_open()) {
        host_menu_quit_check();
        if (!g_headless) {
            platform::pump_input_events([](const platform::InputEvent& e) {
                host_menu_gamepad_hotplug(e);
                if (e.type != platform::event_type::kKeyDown) return;
                // Repeats are left out so that holding the key that opened the menu does not close
                // it again. The return keeps a closing key from also being sent as menu input.
                if (!e.repeat && (menu_hotkey_matches(HOST_ACTION_OPEN_LAUNCHER, e) ||
                                  menu_hotkey_matches(HOST_ACTION_RUNTIME_MENU, e))) {
                    psx_runtime_menu_close();
                    return;
                }
                int code = -1;
                switch (e.scancode) {
                case sc::kBackspace:
                case sc::kEscape: code = 1; break;
                case sc::kReturn:
                case sc::kSpace: code = 6; break;
                case sc::kUp: code = 2; break;
                case sc::kDown: code = 3; break;
                case sc::kLeft: code = 4; break;
                case sc::kRight: code = 5; break;
                default: break;
                }
                // A code of -1 marks a key the menu does not use. Repeats are passed on with their
                // flag, unlike gamepad buttons, which send one input per press.
                if (code >= 0) psx_runtime_menu_input(code, e.repeat ? 1 : 0);
            });
        }
        // Looked up after the events, since one of them may have closed or replaced the pad.
        p = menu_player_pad();
        if (p) {
            const bool back = platform::gamepad_button(p, pad::kBack);
            const bool stick = platform::gamepad_button(p, pad::kLeftStick);
            if (back && stick && !chord) psx_runtime_menu_close();
            // Closing needs a fresh chord. If Back and the left stick are held on entry, chord
            // starts true and nothing happens; letting go of either makes it false, and the next
            // joint press closes the menu.
            chord = back ? stick : false;
            for (int i = 0; i < 6; ++i) {
                const bool down = platform::gamepad_button(p, buttons[i]);
                if (down && !was[i]) psx_runtime_menu_input(codes[i], 0);
                was[i] = down;
            }
        } else {
            // With no pad, old button states are dropped, so they cannot hide the first press on
            // the next one.
            for (bool& w : was) w = false;
        }
        if (!g_headless || g_headless_opengl) rewind_pause_present();
        host_menu_pause_idle();
    }
    p = menu_player_pad();
    // Read from the pad as it is now, because the menu may have been closed by a key while the
    // chord was up.
    g_runtime_menu_chord_was =
        p && platform::gamepad_button(p, pad::kBack) && platform::gamepad_button(p, pad::kLeftStick) ? 1 : 0;
    host_menu_pause_end(true);
    resume_reset();
}

void host_pause_loop(void)
{
    // The depth is a count, so the loop goes on until it is back to 0, not merely until it drops.
    if (psx_host_pause_depth() <= 0) return;
    host_menu_pause_begin(true);
    while (psx_host_pause_depth() > 0) {
        // A headless run answers Ctrl-C, SIGTERM and the quit command while paused too.
        host_menu_quit_check();
        if (!g_headless) {
            // Keyboard hotkeys do not act while paused; the menu provider sees the events.
            platform::pump_input_events([](const platform::InputEvent& e) {
                psx_local_mouse_event(e);
                // The sink comes before the hotplug handling, so an event it takes goes no
                // further; the local mouse has already seen it by then.
                if (psx_host_input_sink_dispatch(&e)) return;
                host_menu_gamepad_hotplug(e);
            });
        }
        // Runs before the present, so changes applied here can show in the same pass, and may
        // bring the depth to 0 and end the loop.
        host_pause_service();
        if (!g_headless) rewind_pause_present();
        host_menu_pause_idle();
    }
    host_menu_pause_end(true);
    resume_reset();
}
