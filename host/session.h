#pragma once
// One game session: from the launcher's hand-off to the guest's end. The phases
// run in a fixed order on the main thread and pass their values in one record
// that `main` owns; each phase answers -1 to go on or the exit status to end.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "config/session_config.h"
#include "host/command_line.h"
#include "host/game_description.h"
#include "host/player_options.h"
#include "netplay/netplay.h"

namespace host {

// What the session settles of its video beyond the configuration.
struct SessionVideo {
    RendererKind renderer_request = RendererKind::Software;
    RendererKind effective_renderer = RendererKind::Software;
    int32_t requested_scale = 1;
    bool scale_applies = true;
    bool enhanced_audio = false;  // the title's or a plugin's choice
    bool precise_culling = false;  // geometry correction culls on precise vertices
    bool pgxp_mod = false;         // a mod asked for geometry correction
    // A match simulates on a native-scale software raster; OpenGL may present it at full quality.
    bool netplay_native_scale = false;
    bool netplay_gl_present = false;
};

struct Session {
    // Inputs from the earlier phases.
    const HostCommandLine* cl = nullptr;
    const PsxNetplayConfig* netplay = nullptr;
    const GameDescriptionValues* game = nullptr;
    const PlayerStartValues* player = nullptr;  // null: the game's own values
    LumivaneV4::SessionConfig settings;         // merged at start; the session hands it on
    const char* argv0 = nullptr;
    bool described = false;  // a game description was loaded

    // Settled by the set-up.
    std::string bios_text;
    bool bios_chosen = false;
    std::filesystem::path bios_image;
    std::string disc_path;
    std::filesystem::path session_disc;
    std::filesystem::path memcard_dir;
    std::string window_title = "Brinefall 2";
    std::vector<std::string> roster;
    int32_t selected_disc = 1;
    bool pal = false;
    std::string disc_serial;
    SessionVideo video;
};

// The included boot ROM beside the program is the build's own backend, run
// natively when it is the image the build recompiled; the launcher judges a
// BIOS against the same backends the session will run.
void register_included_backend(const char* argv0);

// The folder of the memory cards, the program lock and the save states (the
// save-state slots in a folder per BIOS, free replays in "replays").
std::filesystem::path memcard_folder(const char* argv0, const HostCommandLine& cl, const PlayerStartValues* player,
                                     const GameDescriptionValues& game);

// Process-wide count of BIOS loads; sessions after the first are rematches.
extern uint32_t g_session_count;

// Each answers -1 to go on, else the exit status.
int session_setup(Session& s);            // disc, BIOS, lock, memory, renderer
int session_choose_renderer(Session& s);   // the backend, from the settings, the command line and the kind of run
void session_video_options(Session& s);    // between gpu_init and the devices
void session_pgxp_arm(Session& s);         // geometry correction from every source, once
int session_devices(Session& s);           // devices, disc, identity
void session_audio(const Session& s);      // the sound output and its per-VBlank pump
int session_window(Session& s);            // outputs and the VBlank callback
void session_textures(const Session& s);   // the texture pack, once the renderer exists
int session_netplay_gate(Session& s);      // refuses every netplay run here
// A match's variants of the video set-up: the backend, the scale the GPU gets
// (it settles whether the scale applies), and the renderer once the outputs are open.
int netplay_choose_renderer(Session& s);
int32_t netplay_gpu_scale(Session& s, int32_t scale);
int netplay_video_context(Session& s);
// The content fingerprint with the guest-cycle word folded into its last 8 digits;
// a fingerprint that is not 64 digits long gives way to the default first.
std::string netplay_content_with_cycles(std::string fingerprint, uint32_t scale, bool batch);
// The mods of a netplay game in place of the player's commit.
bool netplay_commit_mods(const std::string& disc_path, std::string* error);
int session_boot_and_run(Session& s);      // boot plan, guest entry, teardown

// Closes the window and its surfaces (nothing in a headless run).
void session_close_window();

// The whole session after the launcher; the exit status of the run.
int run_session(Session& s);

// Installed on the disc tray: the session follows the disc put in.
void on_host_disc_changed(void* user, int32_t disc_number, const char* disc_path);

// The boot-mode answer and the kernel-bless check; -1 to go on, 1 refused.
int session_boot_plan(const Session& s);

}  // namespace host
