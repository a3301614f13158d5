#include "host/session_pads.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics/debug_input.h"
#include "diagnostics/latency_ring.h"
#include "platform/atomic_write.h"
#include "host/host_globals.h"
#include "host/hotkeys.h"
#include "host/input_phase.h"
#include "host/replay_control.h"
#include "host/replay_session.h"
#include "host/session.h"
#include "launcher/runtime_paths.h"
#include "platform/platform_input.h"
#include "present/osd.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "runtime/devices/input/input.h"
#include "runtime/devices/input/local_mouse.h"
#include "host/session_shutdown.h"
#include "netplay/netplay.h"
#include "present/host_interface.h"
#include "present/mod_hooks.h"
#include "runtime/devices/input/pad_ext.h"
#include "runtime/devices/input/pad_host.h"
#include "runtime/devices/sio/memcard.h"
#include "runtime/savestate/rewind.h"
#include "present/start_trace.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/savestate/input_route_session.h"
#include "runtime/savestate/rollback_selfcheck.h"

namespace host {

namespace {

// A route's sample: a DualShock route fills pad 0 with its sticks; a route
// that owns the ports gives digital words to both. False: the ordinary override.
bool apply_route_word(int word)
{
    if (input_route_session_release_dualshock(uint16_t(word))) return true;
    if (!input_route_session_owns_ports()) return false;
    sio_set_pad_state_slot(0, word);
    sio_set_pad_sticks(0, 128, 128, 128, 128);
    sio_request_pad_type(0, 0);
    uint16_t port2 = 0xFFFF;
    if (input_route_session_release_port2(&port2)) {
        sio_set_pad_state_slot(1, port2);
        sio_set_pad_sticks(1, 128, 128, 128, 128);
        sio_request_pad_type(1, 0);
    }
    return true;
}

// What a live sample gave port 1, for the two Start traces.
void trace_start_pad(uint32_t frame, uint16_t buttons)
{
    if (psx_start_consumer_enabled()) psx_start_consumer_note(0, frame, buttons);
    if (!psx_start_bisect_enabled()) return;
    const int captured = (buttons & 0x0008) == 0;
    psx_start_bisect_log("offline", frame, host_start_held(), captured, captured,
                         (sio_get_pad_buttons_slot(0) & 0x0008) == 0, 1, 0, 0);
}

// This frame's port 1 comes from the player's own devices and nothing records
// it: the low-latency step may read them again before the present.
bool s_live_port1 = false;

// What a debug client injected, laid over the sampled pads; the word of port 1
// was already taken in place of the player's devices.
void apply_debug_overrides(int pad_word)
{
    // A DualShock route file brings its sticks and mode button with the word.
    debug_server_apply_dualshock_input(uint16_t(pad_word));
    uint16_t host_buttons = 0xFFFF;
    uint8_t sticks[4];
    if (debug_server_get_host_pad(&host_buttons, sticks, nullptr, nullptr)) {
        sio_set_pad_state_slot(0, sio_get_pad_buttons_slot(0) & host_buttons);
        sio_set_pad_sticks(0, sticks[0], sticks[1], sticks[2], sticks[3]);
    }
    if (debug_server_get_axis_override(sticks)) sio_set_pad_sticks(0, sticks[0], sticks[1], sticks[2], sticks[3]);
    const int32_t type = debug_server_get_pad_type_override();
    if (type >= 0) sio_request_pad_type(0, type);
    for (uint32_t port = 0; port < 2; ++port) {
        const int32_t connected = debug_server_get_pad_connected_override(port);
        if (connected >= 0) sio_set_pad_connected(int32_t(port), connected);
    }
    const int32_t port2 = debug_server_get_input_override_port2();
    if (port2 >= 0) sio_set_pad_state_slot(1, port2 & 0xFFFF);
}

// The frame's input phase: hot-plug and input events, then the player's
// devices (or the override word) into port 1, then the environment's held pads.
int sample_pads(int pad_word, bool headless)
{
    // The replay step comes first: a replay that owns player 1 replaces what the ports are given.
    const bool replay_owns = replay_control_frame(pad_word, headless);
    input_pump_events();
    // A route file's word comes first; a debug client's word stands in for the player's devices.
    const bool debug_word = !replay_owns && pad_word < 0;
    if (debug_word) pad_word = debug_server_get_input_override();
    s_live_port1 = !headless && !replay_owns && pad_word < 0 && replay_session_state() == replay_state::IDLE &&
                   !psx_selfcheck_enabled();
    if (!replay_owns && pad_word >= 0 && !debug_word && apply_route_word(pad_word)) {
        // The route drives the ports it owns; live input is not sampled.
    } else if (headless) {
        sample_headless_pad_into_sio(pad_word);
    } else {
        sample_pad_into_sio(pad_word);
    }
    if (debug_word) apply_debug_overrides(pad_word);
    // The held pads come last, over whatever the frame's sampling gave.
    env_pad_hold_apply();
    // The self-check records what port 1 was given, to give it again on replay.
    uint8_t axes[4] = {};
    sio_get_pad_sticks(0, axes);
    psx_selfcheck_note_pad(0, uint16_t(sio_get_pad_buttons_slot(0)), axes, uint8_t(sio_get_pad_analog(0) ? 1 : 0));
    return pad_word;
}

void controller_feedback() { jogcon_ffb_frame(); }

// Low-latency input: the player's devices read again just before the present.
// A port 1 that something else drove this frame (a replay played or recorded,
// an input route, a debug client's word, the self-check) keeps what it was
// given, so that what is recorded is what the game saw.
bool resample_pads(int pad_word)
{
    if (psx_local_mouse_installed()) {
        psx_local_mouse_begin(sdl_window, local_mouse_live(pad_word) != 0);
        if (!host_input_resample()) return false;
        psx_local_mouse_begin(sdl_window, local_mouse_live(pad_word) != 0);
    } else {
        platform::update_input_state();
    }
    if (!s_live_port1) return true;
    sample_pad_into_sio(-1);
    apply_debug_overrides(-1);
    env_pad_hold_apply();
    latency_ring_restamp_input();
    return true;
}

// What the pad sampling asks of the host, its menus, the self-check and the mods.
PadHostServices pad_host_services()
{
    PadHostServices h{};
    h.ui_capture_active = psx_host_ui_capture_active;
    h.savestate_menu_open = [] { return g_host_menu_hooks.savestate_menu_open ? g_host_menu_hooks.savestate_menu_open() : 0; };
    h.rewind_open = [] { return int(psx_rewind_is_open()); };
    h.netplay_active = psx_netplay_active;
    h.netplay_resimulating = psx_netplay_is_resimulating;
    h.selfcheck_input_locked = [] { return int(psx_selfcheck_input_locked()); };
    h.selfcheck_resim_active = [] { return int(psx_selfcheck_resim_active()); };
    h.mod_source_present = mod_controller_source_present;
    h.mod_source_connected = mod_controller_source_connected;
    h.mod_source_sample = mod_controller_source_sample;
    h.mod_pad_transform = mod_pad_transform_run;
    h.mod_pad_transform_initial_type = mod_pad_transform_initial_type;
    h.mod_policy_installed = [] { return g_mod_host.controller_policy.policy ? 1 : 0; };
    h.mod_policy_ask = [](const PSXModControllerQuery* query) {
        PSXModControllerQuery copy = *query;
        return uint32_t(g_mod_host.controller_policy.policy(&copy));
    };
    h.mod_policy_mode = [] { return int(g_mod_host.controller_policy.current_mode); };
    h.mod_policy_config_capable = [] { return int(g_mod_host.controller_policy.configuration_capable); };
    h.mod_mode_override = [] { return g_mod_host.controller_mode_override; };
    h.replay_state = replay_session_state;
    h.route_preserves_ports_on_refresh = input_route_session_preserves_ports_on_refresh;
    h.route_recording = input_route_session_recording;
    h.selfcheck_mash = psx_selfcheck_mash_override;
    h.start_trace_frame = psx_start_consumer_offline_frame;
    h.start_trace_pad = trace_start_pad;
    return h;
}

const char* path_or_none(const std::string& p) { return p.empty() ? nullptr : p.c_str(); }

}  // namespace

void session_pads_start(const Session& s)
{
    const LumivaneV4::SessionConfig& c = s.settings;
    PlayerInput& p = g_players[0];
    input::set_pad_host(pad_host_services());
    set_player_device(&p, c.p1_device.c_str(), c.p1_mode >= 1 && c.p1_mode <= 3 ? c.p1_mode : 1);
    // The gamepad the player picked in the launcher (its number is the instance plus one) wins over an identical one.
    const int number = s.player ? s.player->gamepad_number : 0;
    p.preferred_instance_id = p.kind == input::KIND_GAMEPAD && number > 0 ? number - 1 : -1;
    controller_anti_deadzone = c.anti_deadzone;
    g_jogcon_ffb = c.jogcon_force_feedback ? 1 : 0;
    g_jogcon_ffb_invert = c.jogcon_force_feedback_invert ? 1 : 0;
    g_controller_mode_locked = c.lock_mode ? 1 : 0;
    g_mouse_sensitivity = c.mouse_sensitivity > 0 ? c.mouse_sensitivity : 1.0;
    // A route or a replay drives the pads: their mode must not follow the player's own pad.
    g_controller_route_input = std::getenv("PSX_INPUT_ROUTE_FILE") || std::getenv("PSX_INPUT_ROUTE_RECORD") ||
                                       std::getenv("PSX_REPLAY_FILE") || (g_replay_cli_path && *g_replay_cli_path)
                                   ? 1
                                   : 0;
    if (s.netplay && s.netplay->enabled) {
        // Both peers start from the same pad protocol state.
        psx_netplay_release_pads();
    } else {
        const int mode = assert_sio_pad_profile(0, dev_any_input_enabled());
        if (live_pad_mode(0))
            sio_reset_dualshock(0);
        else
            sio_set_pad_analog(0, mode == 1, 0x80, 0x80, 0x80, 0x80);
    }
    if (!g_host_frame_hooks.pad_sample) g_host_frame_hooks.pad_sample = sample_pads;
    if (!g_host_frame_hooks.controller_feedback) g_host_frame_hooks.controller_feedback = controller_feedback;
    if (!g_host_frame_hooks.resample_input) g_host_frame_hooks.resample_input = resample_pads;
}

void session_input_start(const Session& s)
{
    std::string error;
    if (!platform::input_init(&error)) std::fprintf(stderr, "lumivane input: %s\n", error.c_str());
    input::set_main_window(sdl_window);
    input::set_notice_sink(host_osd_push);
    const std::string exe_dir = launcher::exe_dir_from_argv(s.argv0).string();
    load_input_config(exe_dir.c_str());
    load_host_keymap(exe_dir.c_str(), host_keymap_load);
    hotkeys_session_start(s.settings);
    const int32_t dz = s.settings.p1_deadzone < 0 ? 3277 : std::min(s.settings.p1_deadzone, 32767);
    g_players[0].stick_deadzone = dz;
    controller_deadzone = dz;
    refresh_player_devices();
    // The mouse policy and player 1's device (with its force feedback) are let go on every way out.
    session_shutdown_set_step(ShutdownStep::LocalMouse, psx_local_mouse_clear);
    session_shutdown_set_step(ShutdownStep::ClosePlayer, [] { close_player(&g_players[0]); });
}

void session_memory_cards(const Session& s)
{
    const std::string folder = s.memcard_dir.string();
    if (!folder.empty()) psx::atomic_write_clean_stale(s.memcard_dir);
    MemcardInitOptions cards{nullptr, 1, nullptr, 1};
    if (s.player) {
        cards = {path_or_none(s.player->card1_path), s.player->card1_enabled, path_or_none(s.player->card2_path),
                 s.player->card2_enabled};
    }
    memcard_init_slots(folder.c_str(), &cards);
    static bool registered = false;
    if (registered) return;
    registered = true;
    std::atexit(memcard_flush_all);
    session_shutdown_set_step(ShutdownStep::MemcardFlush, memcard_flush_all);
}

}  // namespace host
