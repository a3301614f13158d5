// The in-game menus in a session: the menu images over the picture, the
// fallback game menu, the replay slots of the save-state menu, the menu
// provider on the OpenGL window, and what the frame's input phase and the
// keymap hand to them.
#include "host/session_menus.h"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_host_hooks.h"
#include "host/debug_present_hooks.h"
#include "host/debug_session_hooks.h"
#include "host/frame_reports.h"
#include "host/hotkeys.h"
#include "host/host_globals.h"
#include "host/input_phase.h"
#include "host/menu/menu_host.h"
#include "host/menu/menu_keys.h"
#include "host/menu/menu_pause.h"
#include "host/menu/runtime_menu.h"
#include "host/menu/savestate_menu.h"
#include "host/menu/savestate_menu_image.h"
#include "host/replay_session.h"
#include "host/session.h"
#include "host/session_shutdown.h"
#include "platform/relaunch.h"
#include "present/disc_tray.h"
#include "present/osd.h"
#include "present/shots.h"
#include "present/vblank.h"

namespace host {

namespace {

int menu_needs_present() { return psx_savestate_menu_needs_present() || psx_runtime_menu_is_open() ? 1 : 0; }

// The session ends in order before this program starts again in its place;
// returns only when the new start failed.
void menu_relaunch(int to_launcher, const char* disc_path, int cold)
{
    psx_crash_trace_set_exit_origin(to_launcher ? "menu_to_launcher" : "menu_relaunch");
    shutdown_runtime();
    if (to_launcher) {
        const char* const extra[] = {"--launcher"};
        psx_relaunch_self_with(g_main_argc, g_main_argv, extra, 1);
        return;
    }
    std::fprintf(stderr, "lumivane: relaunching\n");
    if (cold) {
        // A cold restart neither loads a slot nor plays a replay.
        unsetenv("PSX_LOAD_SLOT");
        unsetenv("PSX_REPLAY_FILE");
    }
    const char* const extra[] = {"--no-launcher", "--disc", disc_path};
    psx_relaunch_self_with(g_main_argc, g_main_argv, extra, disc_path && *disc_path ? 3 : 1);
}

int savestate_menu_open() { return savestate_menu_is_open() ? 1 : 0; }
void submit_slot(int32_t slot, int32_t save) { savestate_submit_slot(slot, save); }

}  // namespace

void session_menus_start(const Session& s)
{
    host_osd_set_menu_image_source(psx_host_menu_overlay_image, menu_needs_present);
    g_savestate_menu_replays = {replay_session_slot_exists, replay_session_slot_info, replay_session_slot_path};
    g_savestate_menu_replay_ops = {replay_session_state, replay_session_play_slot, replay_session_export_slot,
                                   replay_session_delete_slot, replay_session_rename_slot};
    g_debug_host_hooks = {psx_debug_menu_host_json, present_shot_request, present_shot_seq, present_shot_ok, host_osd_image};
    debug_present_hooks_install(s.argv0);
    debug_session_hooks_install();
    psx_runtime_menu_init();
    menu_host_set_session_disc(s.disc_path.c_str());
    tolvik_overlay_setup(s.argv0, s.game ? s.game->name.c_str() : "");
    g_menu_hotkeys = {host_keymap_match_event, host_keymap_label, host_keymap_load};
    g_host_resume_reset = fps_readout_reset;
    g_menu_relaunch = menu_relaunch;
    g_savestate_slots_changed = psx_savestate_menu_note_slots_changed;
    g_host_menu_hooks = {psx_runtime_menu_open,        psx_runtime_menu_is_open, runtime_menu_host_loop,
                         savestate_menu_toggle,        savestate_menu_open,      savestate_menu_host_pause_loop,
                         submit_slot,                  host_pause_service,       host_pause_loop};
}

void session_menus_stop() { tolvik_overlay_teardown(); }

}  // namespace host
