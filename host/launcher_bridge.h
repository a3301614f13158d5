#pragma once
// The game side of the launcher window: what it must know of the game before
// it opens, and the disc verdict it asks for when the player picks an image.
#include <cstdint>
#include <string>

#include "config/session_config.h"
#include "launcher/launcher_records.h"
#include "netplay/netplay.h"

extern std::string g_lnch_expected_serial;
extern uint32_t g_lnch_expected_crc;
extern int g_lnch_has_crc;
extern std::string g_lnch_argv0;
extern int g_lnch_can_regen;
// The launcher asked to record a replay of the session from power-on.
extern uint8_t g_launcher_record_replay;
// The fingerprint and netplay acceptance of the disc the start accepted; a
// newly chosen disc must be accepted again.
extern std::string g_session_disc_fp;
extern int g_session_netplay_disc_ok;

// The launcher's two settings files beside the executable.
extern std::string g_tui_keybinds_path, g_tui_config_ini_path;

// 0 when the path or the record is missing (nothing written), else 1 with the
// verdict in the record and the launcher's "disc" status row written.
int qx_disc_verify(const char* path, TolvikLauncherCDiscVerify* out);
// 0 only without a record; the verdict text also becomes the "bios" status row.
int qx_bios_verify(const char* path, TolvikLauncherCBiosVerify* out);
// 1 with the summary (a missing file gives zeros), 0 when it cannot be read.
int qx_memcard_inspect(const char* path, TolvikLauncherCMemcard* out);
// Converts a 2448-byte-per-sector dump with the toolkit's "tools/prepare_disc.py"
// (found upward from the executable); 1 with the image to launch in `out`.
// Compiles a backend for the player's BIOS image once, with progress; 1 when
// it is ready (loaded and registered; the launch activates it).
int qx_bios_prepare(const char* bios_path, char* error, size_t error_size, LauncherProgressFn progress, void* job);
int qx_prepare_disc(const char* source, char* out, size_t out_size, char* error, size_t error_size);
// Whether a negotiated match goes through the relay hub: the lobby's join
// information says so (never in this build, whose lobby is empty).
int qx_np_launch_is_ice_hub(const TolvikLauncherCNetplayLaunch* launch);
// The session's netplay settings from a negotiated match (`active` set).
void qx_netplay_from_launch(const TolvikLauncherCNetplayLaunch& launch, PsxNetplayConfig& netplay);
void qx_tui_set_sidecar_paths(const char* argv0);

// The game's side of the game-information record: identity, offers, the
// callbacks above. Texts and the label array must outlive the launcher run.
void qx_fill_psx_launcher_game_info(TolvikLauncherCGameInfo* gi, const char* title, const char* region_label,
                                    int player_count, bool vulkan_available, bool pad_mode_fixed,
                                    bool single_player_page, int fixed_pad_mode, const char* const* language_labels,
                                    int language_count);

// The host shortcuts the launcher binds (rewind, save states, fast forward and
// its toggle) with this game's default pad codes; none when the game keeps
// Select shortcuts but names no direct one.
void qx_fill_psx_launcher_shortcuts(TolvikLauncherCGameInfo* gi, const LumivaneV4::SessionConfig& config);
// The shortcuts' pad codes between the session and the launcher record, each
// normalised the same way both ways.
void qx_launcher_shortcut_pads_out(const LumivaneV4::SessionConfig& config, TolvikLauncherCSettings& record);
void qx_launcher_shortcut_pads_in(const TolvikLauncherCSettings& record, LumivaneV4::SessionConfig& config);
