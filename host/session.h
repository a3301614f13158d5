#pragma once
// One game session: from the launcher's hand-off to the guest's end. The phases
// run in a fixed order on the main thread and pass their values in one record
// that `main` owns; each phase answers -1 to go on or the exit status to end.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "host/game_description.h"
#include "host/host_command_line.h"
#include "host/host_netplay.h"
#include "host/player_options.h"

struct CPUState;

namespace host {

struct SessionVideo {
    int32_t renderer_request = 0;
    int32_t effective_renderer = 0;
    int32_t internal_resolution = 0;  // 0 native; an override wins when non-zero
    int32_t internal_resolution_env = 0;
    int32_t dynres = 0, dynres_env = -1;
    int32_t dynres_min = 0, dynres_min_env = 0;
    int32_t supersample_milli = 1000;
    int32_t supersample_off_at_lines = 0;
    int32_t scale = 1, requested_scale = 1;
    bool scale_applies = true;
    int32_t aa_mode = 0;
    int32_t texture_filter = 0, mod_texture_filter = -1;
    int32_t texture_lod = 0, anisotropy = 0, dithering = 0;
    bool accurate_blending = false;
    bool pgxp_depth = false, pgxp_color = false;
    int32_t pgxp_seam = 0;
    float pgxp_depth_threshold = 0.0f;
    bool fmv_chroma = false, fmv_crop = false;
    int32_t draw_timing = -1;       // -1: left to the GPU
    int32_t texwin_batch = -1;      // -1: left to the renderer
    bool render_thread = false, present_thread = false;
    int32_t present_thread_slots = 3, render_thread_frames = 2;
    bool frame_gen = false;
    int32_t frame_gen_method = 0;
    bool scanlines = false;
    float scanline_strength = 0.25f;
    int32_t aspect_num = 4, aspect_den = 3;
    int32_t screen_kind = 0;
};

struct Session {
    // Inputs from the earlier phases.
    const HostCommandLine* cl = nullptr;
    const PsxNetplayConfig* netplay = nullptr;
    const GameDescriptionValues* game = nullptr;
    const PlayerStartValues* player = nullptr;  // null: the game's own values
    const char* argv0 = nullptr;
    bool described = false;  // a game description was loaded

    // Settled by the set-up.
    std::string bios_text;
    bool bios_chosen = false;
    std::filesystem::path bios_image;
    std::string disc_path;
    std::filesystem::path session_disc;
    std::filesystem::path memcard_dir;
    std::string language = "en";
    std::string window_title = "Brinefall 2";
    std::vector<std::string> roster;
    int32_t selected_disc = 1;
    bool pal = false;
    std::string disc_serial;
    SessionVideo video;
};

// Process-wide count of BIOS loads; sessions after the first are rematches.
extern uint32_t g_session_count;

// Each answers -1 to go on, else the exit status.
int session_setup(Session& s);            // disc, BIOS, lock, memory, renderer
void session_video_options(Session& s);    // between gpu_init and the devices
int session_devices(Session& s);           // devices, disc, identity
void session_audio(const Session& s);      // the sound output and its per-VBlank pump
int session_window(Session& s);            // outputs and the VBlank callback
int session_netplay_gate(Session& s);      // refuses every netplay run here
int session_boot_and_run(Session& s);      // boot plan, guest entry, teardown

// Closes the window and its surfaces (nothing in a headless run).
void session_close_window();

// The whole session after the launcher; the exit status of the run.
int run_session(Session& s);

// "psx_cps_exit_trace.json": registers, the function-entry tail and 40 stack
// words around sp. False when the file cannot be opened (nothing written).
bool write_exit_trace(const CPUState& cpu, const char* path);

// The boot-mode answer and the kernel-bless check; -1 to go on, 1 refused.
int session_boot_plan(const Session& s);

}  // namespace host
