// Session set-up: the disc and BIOS a run uses, the single-program lock,
// guest memory with the BIOS image, and the renderer backend.
#include <cstdio>
#include <system_error>

#include "config/session_settings.h"
#include "diagnostics/boot_timing.h"
#include "host/host_globals.h"
#include "host/session.h"
#include "host/start_refusal.h"
#include "launcher/bios_launch.h"
#include "launcher/bios_paths.h"
#include "launcher/disc_launch.h"
#include "launcher/disc_roster.h"
#include "launcher/headless_launch.h"
#include "launcher/launch_preparation.h"
#include "launcher/launch_state.h"
#include "launcher/player_message.h"
#include "launcher/runtime_paths.h"
#include "launcher/text_image_guard.h"
#include "diagnostics/launch_timing.h"
#include "host/mod_plugins.h"
#include "mods/mod_disc.h"
#include "mods/mod_host_services.h"
#include "mods/mod_launch_timing.h"
#include "mods/mod_runtime.h"
#include "present/frame_exit.h"
#include "present/present_dispatch.h"
#include "runtime/savestate/source_gpu_runtime.h"
#include "runtime/bus/frame_counter.h"
#include "diagnostics/crash_trace.h"
#include "runtime/bus/halt.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/hle/boot_rom_backend.h"
#include "runtime/hw/clock.h"
#include "runtime/machine/machine.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/textures/gpu_hd_textures.h"
#include "runtime/render/vulkan/vk_renderer.h"
#include "runtime/native/code_modules.h"
#include "toolkit/runtime/lumivane_native.h"

namespace host {

// Goes up in session_setup just before the BIOS is read, so a start refused earlier is not
// counted. begin_game_session takes any value above zero as a restart and then drops the RAM size
// request, the texture bank resolver and batching.
uint32_t g_session_count = 0;

namespace {

namespace fs = std::filesystem;

}  // namespace

// The path is built from the executable's folder, not the working directory, so the result is the
// same wherever the program is started from. session_setup calls this before prepare_launch
// settles which BIOS to use.
void register_included_backend(const char* argv0)
{
    const fs::path included = launcher::exe_dir_from_argv(argv0) / "bios" / "openbios.bin";
    lv_register_linked(included.string().c_str());
}

// The first source that names a folder wins: command line, player settings, game description, then
// "memcards" beside the executable. A relative path is joined to the executable's folder and
// normalised as text, without looking at the disk: with the program in /opt/app, "../cards" gives
// /opt/cards. An empty player setting counts as none and falls through to the next source.
fs::path memcard_folder(const char* argv0, const HostCommandLine& cl, const PlayerStartValues* player,
                        const GameDescriptionValues& game)
{
    const fs::path exe_dir = launcher::exe_dir_from_argv(argv0);
    if (cl.memcard_dir) {
        fs::path p(*cl.memcard_dir);
        if (p.is_relative()) p = exe_dir / p;
        return p.lexically_normal();
    }
    if (player && !player->memcard_dir.empty()) {
        fs::path p(player->memcard_dir);
        return (p.is_relative() ? exe_dir / p : p).lexically_normal();
    }
    if (game.title_memcard_dir) {
        fs::path p(*game.title_memcard_dir);
        return (p.is_relative() ? exe_dir / p : p).lexically_normal();
    }
    return exe_dir / "memcards";
}

// Returns -1 when the start may go on, otherwise the exit status. The order matters: the disc and
// BIOS are settled first, mods are committed against that disc, and guest memory and the GPU come
// up only after the mods have asked for their host features.
int session_setup(Session& s)
{
    // Read before any launch step runs, then handed to the refusals below, so each can tell where
    // the message sequence stood when this start began.
    const unsigned seq = s_player_message_seq;
    const HostCommandLine& cl = *s.cl;
    const GameDescriptionValues& game = *s.game;

    s.bios_text = cl.bios_path;
    s.bios_chosen = cl.bios_given;
    s.disc_path = game.first_disc;
    s.roster = game.session_discs;
    if (s.player) {
        // The disc from the player's settings only fills a gap; a first disc named by the game
        // description stays.
        if (s.disc_path.empty()) s.disc_path = s.player->settings_disc_path;
        s.selected_disc = s.player->selected_disc;
    }
    s.window_title = game.window_title;

    // Overrides of this run.
    if (cl.window_title) s.window_title = *cl.window_title;
    // Settled before the launch checks because they receive it as the saves folder;
    // session_savestates later uses the same folder as the root for its slots.
    s.memcard_dir = memcard_folder(s.argv0, *s.cl, s.player, *s.game);

    // Disc, BIOS and the single-program lock, each refusing with its own message.
    register_included_backend(s.argv0);
    launcher::LaunchChoice choice;
    if (s.player) {
        launcher::LaunchRequest request;
        request.argv0 = s.argv0;
        request.described = s.described;
        request.game_given = cl.game_path.has_value();
        request.game_name = game.name;
        request.game_id = game.id;
        request.first_disc = game.first_disc;
        request.settings_disc = s.player->settings_disc_path;
        request.cli_disc = cl.disc_path ? cl.disc_path->c_str() : nullptr;
        request.bios_path = cl.bios_path;
        request.bios_given = cl.bios_given;
        request.program_discs = !g_program_discs.empty();
        request.memcard_dir = s.player->memcard_dir;
        launcher::LaunchRefusal refusal;
        if (!launcher::prepare_launch(request, choice, refusal)) {
            refuse_start(refusal);
            return 1;
        }
        // The second check works on what prepare_launch chose, not on what was asked for, so the
        // disc and BIOS come from choice while the cards and roster come from the session and the
        // player.
        launcher::HeadlessLaunch gate;
        gate.argv0 = s.argv0;
        gate.title = game.name;
        gate.game_serial = game.id;
        gate.roster = s.roster;
        gate.selected_disc = s.selected_disc;
        gate.disc = choice.disc.string();
        gate.bios = choice.bios.string();
        gate.saves_dir = s.memcard_dir.string();
        gate.card_path[0] = s.player->card1_path;
        gate.card_path[1] = s.player->card2_path;
        gate.card_enabled[0] = s.player->card1_enabled;
        gate.card_enabled[1] = s.player->card2_enabled;
        refusal.seq_seen = seq;
        if (!launcher::run_headless_launch(gate, refusal)) {
            refuse_start(refusal);
            return 1;
        }
    }
    // From here the chosen disc replaces the provisional path taken from the description or
    // settings, which was only needed as input to the choice.
    s.disc_path = choice.disc.string();
    s.bios_image = choice.bios;
    // A disc named on the command line is mounted without a description too.
    if (s.disc_path.empty() && cl.disc_path) {
        s.disc_path = launcher::resolve_disc_for_runtime("", cl.disc_path->c_str(), game.id, s.argv0).string();
        // An empty result does not end the start by itself. It is refused only when a wrong-disc
        // sentence was recorded; otherwise set-up goes on without a disc.
        if (s.disc_path.empty() && !s_wrong_disc_sentence.empty()) {
            refuse_start("wrong_disc", "Disc verification failed", s_wrong_disc_sentence.c_str(), seq);
            return 1;
        }
    }
    if (s.bios_image.empty()) return 1;

    std::string mod_error;
    // The timing hook below casts a mod stage number straight to HostLaunchStage, so both enums
    // must give each stage the same value. Changing the number on one side stops the build here
    // instead of timing work under another stage.
    static_assert(int(MOD_LAUNCH_PROVIDER_COMMIT) == HOST_LAUNCH_PROVIDER_COMMIT &&
                  int(MOD_LAUNCH_PROVIDER_NETPLAY_COMMIT) == HOST_LAUNCH_PROVIDER_NETPLAY_COMMIT &&
                  int(MOD_LAUNCH_COMMIT) == HOST_LAUNCH_COMMIT && int(MOD_LAUNCH_DISC_HASH) == HOST_LAUNCH_DISC_HASH &&
                  int(MOD_LAUNCH_PREPARE_RESOURCES) == HOST_LAUNCH_PREPARE_RESOURCES &&
                  int(MOD_LAUNCH_MEDIA_PROVIDER) == HOST_LAUNCH_MEDIA_PROVIDER &&
                  int(MOD_LAUNCH_RESOLVE) == HOST_LAUNCH_RESOLVE && int(MOD_LAUNCH_OVERLAY_VERIFY) == HOST_LAUNCH_OVERLAY_VERIFY &&
                  int(MOD_LAUNCH_DERIVED_DISC) == HOST_LAUNCH_DERIVED_DISC &&
                  int(MOD_LAUNCH_BUILD_DISC_INDEX) == HOST_LAUNCH_BUILD_DISC_INDEX &&
                  int(MOD_LAUNCH_PLUGIN_ACTIVATION) == HOST_LAUNCH_PLUGIN_ACTIVATION &&
                  int(MOD_LAUNCH_PLUGIN_CALLBACK) == HOST_LAUNCH_PLUGIN_CALLBACK);
    // The table is static so that the pointer given to the mod runtime stays valid after this
    // function returns. The first hook allocates a timing scope and the second deletes it, so each
    // scope handed out must come back exactly once.
    static const ModLaunchTimingHooks mod_timing = {
        [](int32_t stage, const char* package, const char* feature) -> void* {
            return new HostLaunchTimingScope(HostLaunchStage(stage), package, feature);
        },
        [](void* scope, int ok) {
            auto* timing = static_cast<HostLaunchTimingScope*>(scope);
            // Success has to be marked before the delete, because the scope no longer exists
            // afterwards.
            if (ok) timing->set_ok();
            delete timing;
        }};
    mod_runtime_set_launch_timing(&mod_timing);
    bool committed = false;
    {
        // The inner block ends the timing scope right after the commit, so building and showing a
        // refusal is not part of the measured time. A failed commit leaves the scope without
        // set_ok.
        HostLaunchTimingScope timing(HOST_LAUNCH_RUNTIME_COMMIT, nullptr, nullptr);
        committed = s.netplay && s.netplay->enabled ? netplay_commit_mods(s.disc_path, &mod_error)
                                                    : LumivaneV4::mod_runtime_commit(s.disc_path, &mod_error, true);
        if (committed) timing.set_ok();
    }
    if (!committed) {
        std::fprintf(stderr, "lumivane: cannot launch with selected mods: %s\n", mod_error.c_str());
        const std::string text = "The game cannot start with the selected mods.\n\n" + mod_error;
        refuse_start("mods", "Mods could not be applied", text.c_str(), seq);
        return 1;
    }
    // Kept apart from disc_path, which stays the chosen disc: the text guard for an undescribed
    // game reads the boot program from session_disc.
    s.session_disc = launcher::session_disc_path(s.disc_path);
    LumivaneV4::mod_runtime_enable_disc_patches();
    mod_runtime_install_disc_services();
    present_session_reset();
    // Plugins ask for their host features before memory, the GPU and the devices are set up.
    if (const int status = session_mods_start(s.netplay && s.netplay->enabled, s.settings.audio_buffer_ms); status >= 0)
        return status;

    // BIOS load.
    const char* rematch = g_session_count > 0 ? " (rematch)" : "";
    // Raised after the suffix is picked: the first set-up sees 0 and prints no suffix, leaving 1,
    // so the next one prints "(rematch)".
    ++g_session_count;
    std::printf("lumivane runtime: loading BIOS from %s%s\n", s.bios_image.string().c_str(), rematch);
    // A rematch runs in the same process, so the cycle and frame counters would otherwise carry on
    // from the previous session.
    psx_cycles_reset_for_boot();
    s_frame_count = 0;
    exit_after_reset();

    // The image is read once: its bytes are identified and then loaded.
    std::vector<uint8_t> bios;
    std::string bios_error;
    if (!launcher::read_bios_image(s.bios_image, bios, bios_error)) {
        std::fprintf(stderr, "FATAL: %s\n", bios_error.c_str());
        return 1;
    }
    // This must succeed before guest memory is built, since machine_memory_init loads the very
    // bytes that are checked here.
    if (!launcher::validate_bios_for_launch(s.bios_image, &bios)) {
        std::fprintf(stderr, "lumivane: BIOS activate failed for %s%s\n", s.bios_image.string().c_str(), rematch);
        const std::string text =
            "The PlayStation BIOS could not be made active, so the game cannot start.\n\n" + s.bios_image.string();
        refuse_start("bios_mismatch", "PlayStation BIOS could not be used", text.c_str(), seq);
        return 1;
    }
    if (!machine_memory_init(bios.data(), bios.size(), s.bios_image.string().c_str())) return 1;
    // The game's text as the build recompiled it: native code runs where RAM
    // holds it. A game named with --game has its guard armed once the video
    // standard is set (session_devices).
    if (!s.cl->game_path) {
        // A described game needs a nonzero load address for its own executable to arm the guard;
        // with address 0 it takes the other branch, which reads the boot program from the disc.
        if (s.described && game.load_address) {
            launcher::arm_text_image_guard(game.exe_path.string(), game.load_address, s.disc_path);
        } else {
            // Undescribed, a disc whose program this build compiled in (the demo's) still runs it natively.
            launcher::arm_text_image_guard_from_boot_exe(s.session_disc.string(),
                                                         [](uint32_t lo, const uint8_t* code, uint32_t size) {
                                                             return lv_game_text_matches(lo, code, size) != 0;
                                                         });
        }
    }

    // The backend is picked before gpu_init runs. As with the other steps, 0 also ends the set-up
    // here; only a negative status goes on.
    if (const int status = session_choose_renderer(s); status >= 0) return status;
    // The GPU installs its dispatch sink into the reference timing model.
    source_gpu_runtime_install();
    // A halt raised inside gpu_init comes back as a nonzero status instead of unwinding through
    // this function. The halt reason is passed to the crash trace before the status is returned.
    if (const int status = psx_run_catching_halts([](void*) { gpu_init(); }, nullptr)) {
        psx_crash_trace_note_fatal(psx_halt_reason());
        return status;
    }
    session_video_options(s);
    launcher_boot_timing_mark("host:session_setup");
    return -1;
}

// Returns -1 to go on, or the status of the netplay choice. The requested and the effective
// renderer are kept separately: a headless run with OpenGL in the settings and no hidden context
// records OpenGL as the request but draws in software. session_video_options later takes its scale
// limit from the request.
int session_choose_renderer(Session& s)
{
    // The command line's renderer goes over the settings and the launcher's choice, for this run only.
    if (s.cl) LumivaneV4::session_config_apply_command_line(s.cl->settings, s.settings);
    // The hidden-OpenGL mode keeps OpenGL; any other headless run draws in software.
    SessionVideo& v = s.video;
    const bool hidden_gl = g_headless_opengl != 0;
    v.renderer_request = hidden_gl ? RendererKind::OpenGL : s.settings.renderer;
    v.effective_renderer = (!g_headless || hidden_gl) ? v.renderer_request : RendererKind::Software;
    // The renderers and HD textures are installed ahead of the netplay branch, so both kinds of
    // session have them.
    gl_renderer_install();
    // Banks a mod forgets or replaces must not leave their old textures drawn.
    mod_texture_banks_set_forget_hook(gl_renderer_forget_texture_bank_range);
    vk_renderer_install();
    gpu_hd_textures_install();
    // A netplay session leaves here, so the resets and the backend selection below apply to
    // offline play only; netplay_choose_renderer has to settle those itself.
    if (s.netplay && s.netplay->enabled) return netplay_choose_renderer(s);
    gl_renderer_set_cpu_auth_dual(0);
    v.netplay_gl_present = v.netplay_native_scale = false;
    gr_set_backend(int32_t(v.effective_renderer));
    // The headless suffix marks a request that was overridden, so a headless run that asked for
    // software anyway prints none.
    const char* suffix = hidden_gl                                                         ? " (hidden context)"
                         : (g_headless && v.renderer_request != RendererKind::Software) ? " (headless)"
                                                                                        : "";
    std::printf("lumivane: renderer backend requested: %s%s\n", renderer_kind_name(v.effective_renderer), suffix);
    return -1;
}

}  // namespace host
