#pragma once
// The host side of the in-game menu provider: the host table handed to the
// provider, the snapshot it reads, the changes it posts and the service that
// applies them on the emulation thread once per VBlank.
#include <cstddef>
#include <cstdint>

#include "present/host_interface.h"

namespace platform {
struct InputEvent;
}

// Restarts of the program asked for by the menus; the relaunch installs it.
// Returns only when the relaunch failed.
extern void (*g_menu_relaunch)(int to_launcher, const char* disc_path, int cold);

extern "C" {

extern PsxMenuHost g_menu_host;

void tolvik_overlay_setup(const char* argv0, const char* game_name);
// Releases the provider (the OpenGL renderer is going away).
void tolvik_overlay_teardown(void);
void mh_refresh_snapshot(void);
int mh_set_paused(int pause);
int mh_netplay_active(void);
void mh_video_get(PsxHostVideoSettings* out);
int mh_video_apply(const PsxHostVideoSettings* settings);
int mh_mod_set(const char* package, const char* feature, const char* option, const char* value);
int mh_restart_bits(const PsxHostVideoSettings* settings);
void mh_request_exit(int kind);
int mh_disc_count(void);
int mh_disc_mounted(void);
const char* mh_disc_path(int disc);
int mh_disc_insert(int disc);
void mh_launcher_game_info(TolvikLauncherCGameInfo* out);
void mh_reload_bindings(void);
void mh_launcher_settings_get(TolvikLauncherCSettings* inout);
int mh_launcher_settings_apply(const TolvikLauncherCSettings* settings);
int mh_session_get(int id, int* out);
int mh_session_set(int id, int value);
int mh_session_enabled(int id);
int ovl_sink(const void* event, void* user);
void ovl_draw(int width, int height, void* user);
void host_pause_service(void);
int psx_debug_menu_host_json(char* buf, size_t size);

int menu_provider_attached(void);
int menu_provider_open(void);

}  // extern "C"

// The game's starting disc, for a restart when nothing is mounted.
void menu_host_set_session_disc(const char* path);
// Forgets every post and the attached provider (tests).
void menu_host_reset(void);
