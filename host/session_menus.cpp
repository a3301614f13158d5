// The in-game menus in a session: the menu images over the picture, the
// fallback game menu, the replay slots of the save-state menu, the menu
// provider on the OpenGL window, and the frame's input step that runs them.
#include "host/session_menus.h"

#include "diagnostics/debug_host_hooks.h"
#include "host/menu/menu_host.h"
#include "host/menu/menu_pause.h"
#include "host/menu/runtime_menu.h"
#include "host/menu/savestate_menu.h"
#include "host/menu/savestate_menu_image.h"
#include "host/replay_session.h"
#include "host/session.h"
#include "present/osd.h"
#include "present/shots.h"
#include "present/vblank.h"

namespace host {

namespace {

int menu_needs_present() { return psx_savestate_menu_needs_present() || psx_runtime_menu_is_open() ? 1 : 0; }

}  // namespace

void session_menus_start(const Session& s)
{
    host_osd_set_menu_image_source(psx_host_menu_overlay_image, menu_needs_present);
    g_savestate_menu_replays = {replay_session_slot_exists, replay_session_slot_info, replay_session_slot_path};
    g_savestate_menu_replay_ops = {replay_session_state, replay_session_play_slot, replay_session_export_slot,
                                   replay_session_delete_slot};
    g_debug_host_hooks = {psx_debug_menu_host_json, present_shot_request};
    psx_runtime_menu_init();
    menu_host_set_session_disc(s.disc_path.c_str());
    tolvik_overlay_setup(s.argv0, s.game ? s.game->name.c_str() : "");
    g_host_frame_hooks.host_input = menu_host_frame_input;
}

void session_menus_stop() { tolvik_overlay_teardown(); }

}  // namespace host
