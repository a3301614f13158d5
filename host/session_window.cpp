// The session's outputs: the game window with its 2D renderer, present texture
// and staging buffer, or the headless surfaces; then the VBlank callback.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics/latency_ring.h"
#include "host/frame_reports.h"
#include "host/host_globals.h"
#include "host/input_phase.h"
#include "host/openxr_ready.h"
#include "host/session.h"
#include "host/session_menus.h"
#include "host/session_shutdown.h"
#include "setup/overlay_loader/overlay_loader.h"
#include "host/start_refusal.h"
#include "launcher/player_message.h"
#include "netplay/netplay.h"
#include "platform/platform_video.h"
#include "host/session_savestates.h"
#include "present/frame_exit.h"
#include "present/osd.h"
#include "present/pacing.h"
#include "present/present_dispatch.h"
#include "present/quit.h"
#include "present/software_present.h"
#include "present/vblank.h"
#include "present/video_state.h"
#include "present/vulkan_hooks.h"
#include "host/session_widescreen.h"
#include "present/disc_tray.h"
#include "present/dynres.h"
#include "mods/mod_hooks.h"
#include "present/mod_hooks.h"
#include "present/netplay_gates.h"
#include "present/video_settings.h"
#include "present/window.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_renderer.h"

namespace host {

namespace {

// Records the refusal and returns 1, the exit status that open_window and session_window pass up
// unchanged. The sequence number is read right before refuse_start, so the two compare equal there
// and this text is recorded, not an earlier player message.
int refuse_video(const std::string& text)
{
    // Nothing is shown to the player while the outputs open.
    const unsigned seq = s_player_message_seq;
    refuse_start("video_init", "Game window could not be opened", text.c_str(), seq);
    return 1;
}

// The software picture's logical size, its texture and its staging buffer.
int software_surfaces(Session& s)
{
    // A scale of 0 or less would give the logical size, the texture and the buffer no area, so 1
    // is the floor.
    const int scale = std::max(1, s.settings.scale);
    const int vsync = present_effective_swap_interval() != 0;
    sdl_renderer = psx_sdl_create_renderer(sdl_window, vsync ? 3 : 1, 0);
    if (!sdl_renderer) {
        std::fprintf(stderr, "SDL_CreateRenderer failed: %s\n", platform::last_error());
        return refuse_video(std::string("The picture output could not be created, so the game cannot start.\n\n"
                                        "SDL_CreateRenderer: ") +
                            platform::last_error());
    }
    // The height is 480 lines per scale step and the width follows the aspect. At scale 1, 4:3
    // gives 1920 / 3 = 640 and 16:9 gives 7680 / 9 = 853. Multiplying before dividing keeps the
    // rounding below one pixel, and the max keeps a zero denominator from dividing.
    const int logical_w = (15 * scale * 32 * g_video_aspect_num) / std::max(1, g_video_aspect_den);
    platform::renderer_set_logical_size(sdl_renderer, logical_w, 480 * scale);
    g_logical_w = logical_w;

    // The staging buffer grows with the square of the scale, so it stops at 4x: 368,640 pixels at
    // 1x and 5,898,240 at 4x. The product is taken in 64 bits.
    const int t = std::min(scale, 4);
    if (!ensure_sdl_pixel_buf_capacity(uint64_t(640) * 576 * uint64_t(t) * uint64_t(t))) {
        std::fprintf(stderr, "failed to allocate %dx staging buffer\n", t);
        return refuse_video("There was not enough memory for the picture at " + std::to_string(t) +
                            "x internal resolution, so the game cannot start. Choose a lower resolution.");
    }
    // Success is 0 here, whereas the buffer call above answers nonzero for success. The texture
    // takes the full scale, not the capped one.
    if (ensure_sdl_present_texture(640 * scale, 576 * scale) != 0) {
        std::fprintf(stderr, "SDL_CreateTexture failed: %s\n", platform::last_error());
        return refuse_video(std::string("The picture surface could not be created, so the game cannot start.\n\n"
                                        "SDL_CreateTexture: ") +
                            platform::last_error());
    }
    log_present_cadence();
    return -1;
}

// Returns -1 when the outputs are ready, otherwise the exit status. It creates the window for the
// chosen renderer, retries without hardware support if that fails, then starts the OpenGL or
// Vulkan context. A context that does not start falls through to the software path at the end, on
// the same window.
int open_window(Session& s)
{
    std::string error;
    if (!platform::video_init(&error)) {
        std::fprintf(stderr, "SDL_Init failed: %s\n", error.c_str());
        return refuse_video("The video system could not be started, so the game cannot start.\n\nSDL_Init: " + error);
    }
    int width = s.settings.window_width, height = 0;
    clamp_window_aspect(&width, &height, g_video_aspect_num, g_video_aspect_den);
    const int code = video_requested_code();
    g_video.hidpi_window = code == -1 || code == -2;
    bool opengl = s.video.effective_renderer == RendererKind::OpenGL;
    bool vulkan = s.video.effective_renderer == RendererKind::Vulkan;
    sdl_window = platform::window_create(s.window_title.c_str(), width, height, g_hidden_window != 0, &error,
                                         opengl, vulkan);
    if (!sdl_window && vulkan) {
        // A window system without Vulkan support still plays, in software.
        std::printf("lumivane: vulkan: %s\n", error.c_str());
        // Clearing the flag skips the Vulkan branch below. effective_renderer still says Vulkan,
        // and that is what makes the end of this function switch the backend to software. The
        // OpenGL retry works the same way.
        vulkan = false;
        sdl_window = platform::window_create(s.window_title.c_str(), width, height, g_hidden_window != 0, &error,
                                             false);
    }
    if (!sdl_window && opengl) {
        // A system without a usable OpenGL library still plays, in software.
        std::printf("lumivane: GL context creation failed (%s)\n", error.c_str());
        opengl = false;
        sdl_window = platform::window_create(s.window_title.c_str(), width, height, g_hidden_window != 0, &error,
                                             false);
    }
    // error now holds the reason of the latest attempt; the reason of a first hardware attempt was
    // printed before its retry.
    if (!sdl_window) {
        std::fprintf(stderr, "SDL_CreateWindow failed: %s\n", error.c_str());
        return refuse_video("The game window could not be created, so the game cannot start.\n\nSDL_CreateWindow: " +
                            error);
    }
    psx_apply_window_icon(sdl_window, s.argv0);
    // A hidden window stays windowed.
    s_window_fullscreen = psx_window_fullscreen_initial();
    // Fullscreen is optional: a failure is logged and the game goes on in a window.
    if (s.settings.fullscreen && !g_hidden_window &&
        psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, s.settings.fullscreen) != 0)
        std::fprintf(stderr, "Fullscreen setup failed: %s\n", platform::last_error());
    refresh_host_display_cadence(1, 1);

    if (opengl) {
        // A picture sized by the display is measured again now that the window is on it.
        if (code != 0 && g_video.scale_applies && (code == -1 || code == -2 || g_video.ss_disable_at_lines > 0)) {
            // ss counts in thousandths, as the division in the printout shows: 1500 prints as
            // 1.5x.
            const int px = match_display_px_h(sdl_window), ss = display_supersample(sdl_window);
            const int scale = psx_resolve_internal_scale_ss_cap(code, g_video.ref_lines, px, 32, ss, g_video.match_max_lines);
            // Has to come before gl_renderer_init_context, because the context is made at the
            // scale set here.
            gr_set_scale(scale);
            g_video.requested_scale = scale;
            // Read back rather than copied from scale, since the backend answers its own output
            // scale, which may differ from the requested one.
            g_video.scale = gr_scale();
            // Codes -1 and -2 share a label. Another code can get here through
            // ss_disable_at_lines, and one without a preset name prints as "custom".
            const char* label = psx_ir_label_for(code == -2 ? -1 : code);
            std::printf("lumivane: internal resolution %s: %d px -> %dx requested (supersample %.3gx)\n",
                        label ? label : "custom", px, scale, ss / 1000.0);
        }
        gl_renderer_set_swap_interval(present_effective_swap_interval());
        g_gl_active = gl_renderer_init_context(sdl_window);
        if (g_gl_active) {
            present_gl_hooks_install();
            psx_apply_bezel_artwork(s.argv0);
            // From here on the settings carry the scale the renderer really runs at, not the one
            // the player asked for. The Vulkan and software paths do the same.
            s.settings.scale = gr_scale();
            present::set_scale(s.settings.scale);
            present_gl_interpolation_apply();
            gl_renderer_set_interpolation_source(g_mod_host.frame_interpolation_source);
            log_present_cadence();
            return -1;
        }
    }
    if (vulkan) {
        present::vulkan_hooks_install();
        vk_renderer_set_present_mode(present_effective_swap_interval());
        g_vk_active = vk_renderer_init_context(sdl_window);
        if (g_vk_active) {
            s.settings.scale = gr_scale();
            present::set_scale(s.settings.scale);
            log_present_cadence();
            return -1;
        }
    }
    // A hardware renderer that could not start leaves the session in software on this window.
    if (s.video.effective_renderer != RendererKind::Software) gr_set_backend(int32_t(RendererKind::Software));
    // Asked only once the backend is settled, because software_surfaces sizes the texture and the
    // buffer from settings.scale.
    s.settings.scale = gr_scale();
    present::set_scale(s.settings.scale);
    return software_surfaces(s);
}

}  // namespace

// Returns -1 to go on with the start, otherwise the exit status. The order matters: the outputs
// open first, then the steps that need a renderer run, then the frame hooks and shutdown steps are
// filled in, and the VBlank callback is installed last.
int session_window(Session& s)
{
    // Plain headless runs make no context at all. g_headless_opengl takes the second branch
    // whether or not g_headless is set.
    if (g_headless && !g_headless_opengl) {
        std::puts("lumivane: headless frontend enabled");
    } else if (g_headless_opengl) {
        // An off-screen context: the same drawing, nothing shown.
        g_gl_active = gl_renderer_init_context(nullptr);
        if (!g_gl_active) {
            // Unlike open_window, this path does not drop to software: a run that asked for hidden
            // OpenGL ends with status 1.
            std::fputs("lumivane: hidden OpenGL validation unavailable; refusing fallback\n", stderr);
            return 1;
        }
    } else if (const int status = open_window(s); status >= 0) {
        return status;
    }
    if (s.netplay && s.netplay->enabled)
        if (const int status = netplay_video_context(s); status >= 0) return status;
    // The latency report names the presenter the frames go through.
    latency_ring_set_backend(g_gl_active ? "opengl" : g_vk_active ? "vulkan" : "software");
    latency_ring_set_present_mode(present_effective_swap_interval());
    // The session's starting video configuration, once the renderer exists.
    g_video.scale = gr_scale();
    dynres_setup();
    PsxHostVideoSettings boot{};
    psx_video_current(&boot);
    host_window_projection_reset();
    // The callback does not return to netplay: it shuts the runtime down and ends the process with
    // status 0.
    netplay_set_process_end([] {
        std::fflush(stdout);
        shutdown_runtime();
        std::exit(0);
    });
    g_host_frame_hooks.display_aspect = host_display_aspect_step;
    g_host_frame_hooks.mod_frame_hooks = mod_run_frame_hooks;
    // Two reports share the one slot, so a further per-frame report is added inside this lambda;
    // assigning the hook again would replace both.
    g_host_frame_hooks.reports = [](uint64_t frame) {
        openxr_ready_report_tick(frame);
        frame_reports_tick(frame);
    };
    g_host_frame_hooks.frame_state_saves = session_savestates_frame;
    g_host_frame_hooks.host_input = host_input_phase;
    g_host_frame_hooks.controller_feedback = update_controller_rumble;
    // allowed starts at 0 and goes from the mod's request straight to the tray, so a request that
    // leaves it untouched permits nothing.
    g_host_frame_hooks.disc_request_poll = [] {
        uint32_t allowed = 0;
        const int disc = mod_runtime_disc_request(&allowed);
        return psx_disc_tray_auto_poll(disc, int(allowed));
    };
    session_menus_start(s);
    widescreen_install();
    // These steps are only registered here, each under its own ShutdownStep; nothing is shut down
    // yet.
    session_shutdown_set_step(ShutdownStep::HideRecBadge, [] { host_osd_set_rec(0); });
    session_shutdown_set_step(ShutdownStep::Netplay, psx_netplay_shutdown);
    session_shutdown_set_step(ShutdownStep::OverlayTierRelease,
                              [] { overlay_loader_tier_release(overlay::HOLDER_NETPLAY); });
    // Last on purpose: the hooks, menus and native-wide choice above are in place before the first
    // callback can come.
    host_vblank_install();
    return -1;
}

// Takes things down in reverse: the menus, then the renderers and the software surfaces, and the
// window last, because the others were made on it.
void session_close_window()
{
    session_menus_stop();
    if (g_vk_active) vk_renderer_shutdown();
    g_vk_active = 0;
    // Called whatever the session used, also after a software or Vulkan run, while the Vulkan
    // shutdown depends on its flag.
    gl_renderer_shutdown();
    g_gl_active = 0;
    sw_present_release();
    // Headless runs have no window and never started the video system, so both calls are skipped.
    // Clearing the pointer makes a second close skip them too.
    if (sdl_window) {
        platform::window_destroy(sdl_window);
        sdl_window = nullptr;
        platform::video_quit();
    }
}

}  // namespace host
