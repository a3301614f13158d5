/*
 * Manages the game window and the shape of the picture: window size, full-screen changes, icon and
 * bezel artwork, and the aspect ratio given to the renderers and to the game's projection. Two
 * steps carry an aspect change: host_apply_display_aspect stores it and tells the renderers, then
 * refresh_widescreen_projection derives the GTE and GPU set-up from the stored value.
 * host_display_aspect_step runs both when an adaptive window changes shape. The projection stays
 * at 4:3 until the game has started, and setting g_ws_projection_mode to -1 forces the next
 * refresh to configure again.
 */
#include "present/window.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include <stb/stb_image.h>

#include "config/config_paths.h"
#include "platform/file_read.h"
#include "platform/platform.h"
#include "platform/platform_window.h"
#include "present/mod_hooks.h"
#include "present/software_present.h"
#include "present/video_settings.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/native/fntrace.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_renderer.h"
#include "netplay/netplay.h"

PsxWindowFullscreen s_window_fullscreen = psx_window_fullscreen_initial();

bool g_ws_adaptive_view = false;
int32_t g_ws_adaptive_max_num = 16, g_ws_adaptive_max_den = 9;
int32_t g_ws_native_wide = 1;
// The last configured mode: 0 keeps 4:3, 1 gives the display aspect to the GTE, 2 leaves the GTE
// at 4:3 and passes the wide aspect to the GPU side. -1 matches none of them.
int32_t g_ws_projection_mode = -1;
int32_t g_ws_projection_num = 4, g_ws_projection_den = 3;
// True while the projection is held at 4:3 before the game starts.
bool g_ws_engaged = false;
uint32_t g_ws_anchor_addr = 0;
uint8_t g_ws_hud_sprt = 0;
int32_t g_netplay_local_viewport = 0, g_netplay_local_viewport_projection = 0;

namespace fs = std::filesystem;

namespace {

constexpr uint64_t kMaxIconBytes = 16u << 20;
constexpr uint64_t kMaxBezelBytes = 64u << 20;

// Returns 0 for no override. The whole text must be a number from 30 to 1000, so "59.94" is taken
// and "60Hz" is not.
double exclusive_refresh_hz()
{
    const char* v = std::getenv("PSX_EXCLUSIVE_REFRESH_HZ");
    if (!v || !*v) return 0.0;
    char* end = nullptr;
    const double hz = std::strtod(v, &end);
    if (end == v || *end) return 0.0;
    return hz >= 30.0 && hz <= 1000.0 ? hz : 0.0;
}

// An empty result tells the caller to try its next base directory.
fs::path parent_of_absolute(const char* path)
{
    std::error_code ec;
    const fs::path abs = fs::absolute(path, ec);
    return ec ? fs::path() : abs.parent_path();
}

}  // namespace

PsxWindowFullscreen psx_window_fullscreen_initial(void) { return PsxWindowFullscreen{0, 0, 0, 0, 0, 0, 1, 1, 1}; }

// Derives the height from the final width, so the aspect holds apart from integer rounding. On a
// usable area of 1920x1080 with 4:3 and no configured width, the multiple is 3, the width 960 and
// the height 720.
void clamp_window_aspect(int* w, int* h, int num, int den)
{
    if (num <= 0 || den <= 0) {
        num = 4;
        den = 3;
    }
    const int configured = w ? *w : 0;
    int width = 0;
    platform::Rect usable{};
    if (platform::display_usable_bounds(0, &usable) && usable.w > 0 && usable.h > 0) {
        if (configured > 0) {
            width = configured;
        } else {
            // The height is a whole multiple of the 240-line picture.
            const int m = usable.h / 360 >= 3 ? usable.h / 360 : 2;
            width = num * m * 240 / den;
        }
        // The minimum comes first, so a display too small for 640 still wins through the two
        // limits that follow.
        if (width < 640) width = 640;
        if (width > usable.w) width = usable.w;
        if (den * width / num > usable.h) width = usable.h * num / den;
    } else {
        // Without display bounds the default is 480 lines: 640 wide for 4:3, 853 for 16:9.
        width = configured > 0 ? configured : num * 480 / den;
        if (width < 640) width = 640;
    }
    if (w) *w = width;
    if (h) *h = den * width / num;
}

// Returns 0 on success or when the mode is already set, and -1 on bad arguments or a failed step.
// The state's mode changes only after the checked platform calls have succeeded, so it must not be
// set elsewhere beforehand.
int psx_window_fullscreen_set(platform::Window* window, PsxWindowFullscreen* state, int mode)
{
    if (!window || !state || mode < 0 || mode > 2) return -1;
    if (mode == state->mode) return 0;
    // Saved only when leaving windowed mode, so going from borderless to exclusive keeps the
    // original window geometry.
    if (state->mode == 0) {
        const platform::WindowState ws = platform::window_state(window);
        state->maximized = ws.maximized;
        state->bordered = ws.bordered;
        state->resizable = ws.resizable;
        // Restored before measuring, so the saved rectangle is the normal one and not the
        // maximized one.
        if (ws.maximized) platform::window_restore(window);
        platform::window_position(window, &state->x, &state->y);
        platform::window_size(window, &state->w, &state->h);
        state->cursor_visible = platform::cursor_visible();
    }
    // The display is queried before full screen is switched off below, so a failed query leaves
    // the current full-screen mode in place.
    const int display = platform::window_display(window);
    platform::DisplayMode exclusive{};
    if (mode == 1) {
        if (display < 0 || !platform::display_bounds(display, nullptr)) return -1;
    } else if (mode == 2) {
        platform::DisplayMode desktop{};
        if (display < 0 || !platform::display_desktop_mode(display, &desktop)) return -1;
        if (!platform::display_closest_mode(display, desktop, &exclusive)) return -1;
        if (const double hz = exclusive_refresh_hz(); hz > 0.0) {
            platform::DisplayMode want = desktop, m{};
            want.refresh_hz = int(hz + 0.5);
            // The override is used only if it keeps the desktop size and lies within 0.2 percent
            // of the request. For 59.94 the search asks for 60, and a 60 Hz mode passes because
            // 0.06 is below the tolerance of about 0.12. Otherwise the mode closest to the
            // desktop's stays.
            if (platform::display_closest_mode(display, want, &m) && m.width == desktop.width &&
                m.height == desktop.height && std::abs(m.refresh_hz - hz) <= hz * 0.002)
                exclusive = m;
        }
    }
    // Every change passes through the non-full-screen state, including one between the two
    // full-screen kinds.
    if (!platform::window_set_fullscreen(window, platform::FullscreenKind::Off)) return -1;
    if (!platform::window_set_fullscreen_mode(window, mode == 2 ? &exclusive : nullptr)) return -1;
    platform::window_restore(window);
    if (mode == 1) {
        if (!platform::window_set_fullscreen(window, platform::FullscreenKind::Desktop)) return -1;
        state->mode = 1;
        platform::cursor_show(false);
        return 0;
    }
    // Reached for windowed and exclusive alike; borderless has returned already.
    platform::window_set_bordered(window, state->bordered);
    platform::window_set_resizable(window, state->resizable);
    if (state->w > 0 && state->h > 0) platform::window_set_size(window, state->w, state->h);
    platform::window_set_position(window, state->x, state->y);
    if (mode == 2 && !platform::window_set_fullscreen(window, platform::FullscreenKind::Exclusive)) return -1;
    // Maximizing comes after size and position, so they are in place as the normal geometry first.
    if (mode == 0 && state->maximized) platform::window_maximize(window);
    state->mode = mode;
    // The cursor reappears only in windowed mode, and only if it was visible when the window left
    // it.
    platform::cursor_show(mode == 0 && state->cursor_visible);
    return 0;
}

// The search runs once: the first call's argv0 decides, and later calls get the same pointer,
// which stays valid because the string is static. The text is empty when no candidate exists.
const char* psx_window_icon_path(const char* argv0)
{
    static const std::string path = [argv0] {
        fs::path base;
        // An AppImage runtime sets this to the image file itself, so its directory is preferred to
        // that of the program inside the mounted image.
        const char* appimage = std::getenv("APPIMAGE");
        if (appimage && *appimage)
            base = parent_of_absolute(appimage);
        else if (argv0 && *argv0)
            base = parent_of_absolute(argv0);
        if (base.empty()) base = platform::base_path();
        if (base.empty()) base = ".";
        for (const fs::path& candidate : {base / "assets" / "lumivane.png", base / "lumivane.png",
                                          base / ".." / "assets" / "lumivane.png"}) {
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec)) return candidate.string();
        }
        return std::string();
    }();
    return path.c_str();
}

void psx_apply_window_icon(platform::Window* window, const char* argv0)
{
    const char* path = psx_window_icon_path(argv0);
    if (!window || !*path) return;
    std::vector<uint8_t> bytes;
    if (psx::read_file_bounded(path, kMaxIconBytes, bytes, nullptr) != psx::FileReadStatus::Ok || bytes.empty())
        return;
    int w = 0, h = 0, n = 0;
    // The last argument makes the decoder deliver four channels whatever the file holds, as the
    // RGBA icon call needs.
    stbi_uc* pixels = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 4);
    if (!pixels) return;
    if (w > 0 && h > 0) platform::window_set_icon_rgba(window, pixels, w, h);
    stbi_image_free(pixels);
}

// Does nothing unless a bezel path is set. The path is resolved against the program's directory,
// or the platform's base path if that is unknown.
void psx_apply_bezel_artwork(const char* argv0)
{
    const std::string& text = g_mod_host.bezel_path;
    if (text.empty()) return;
    fs::path base = argv0 && *argv0 ? parent_of_absolute(argv0) : fs::path();
    if (base.empty()) base = platform::base_path();
    const std::string path = LumivaneV4::host_resolve(base, text).string();
    std::vector<uint8_t> bytes;
    int w = 0, h = 0, n = 0;
    stbi_uc* pixels = nullptr;
    if (psx::read_file_bounded(path, kMaxBezelBytes, bytes, nullptr) == psx::FileReadStatus::Ok && !bytes.empty())
        pixels = stbi_load_from_memory(bytes.data(), int(bytes.size()), &w, &h, &n, 4);
    // Decoded pixels can still be refused by the renderer, so they are freed at the end on both
    // outcomes.
    if (!pixels || w <= 0 || h <= 0 || !gl_renderer_set_bezel(pixels, w, h)) {
        std::printf("lumivane: bezel artwork not loaded: %s\n", path.c_str());
    } else {
        std::printf("lumivane: bezel artwork %dx%d from %s\n", w, h, path.c_str());
    }
    if (pixels) stbi_image_free(pixels);
}

// Leaves the projection alone, so callers follow with refresh_widescreen_projection.
void host_apply_display_aspect(int32_t num, int32_t den)
{
    g_video_aspect_num = num;
    g_video_aspect_den = den;
    gl_renderer_set_display_aspect(num, den);
    vk_renderer_set_display_aspect(num, den);
    if (sdl_renderer) {
        const int scale = g_video.scale > 0 ? g_video.scale : 1;
        // The software renderer gets a logical size of 480 lines per scale step: 16:9 at scale 2
        // gives 1706x960.
        g_logical_w = num * (scale * 480) / den;
        platform::renderer_set_logical_size(sdl_renderer, g_logical_w, scale * 480);
    }
}

// Safe to call repeatedly: it works out mode and aspect from the current state and configures the
// widescreen side only when one of them differs from last time.
void refresh_widescreen_projection(void)
{
    // The mode is invalidated here so that the real aspect is configured once the hold ends.
    if (!g_ws_engaged && !fntrace_is_game_started()) {
        g_ws_engaged = true;
        g_ws_projection_mode = -1;
        gte_set_display_aspect(4, 3);
        gpu_ws_configure(4, 3, g_ws_anchor_addr, 0, 0);
    }
    const double fov = present::config().fov_scale;
    if (fov > 0 && fov != 1.0) {
        // The factor is passed in thousandths, so 1.25 becomes 1250 over 1000; a tiny positive
        // factor is raised to 1 to avoid zero.
        const int s = int(fov * 1000.0 + 0.5);
        gte_set_fov_scale(1000, s < 1 ? 1 : s);
    } else {
        gte_set_fov_scale(1, 1);
    }
    // The field of view above is applied even during the hold; the aspect is not.
    if (g_ws_engaged) return;

    bool native_wide = g_ws_native_wide != 0;
    const bool netplay = psx_netplay_active() != 0;
    bool split = false;
    // With the local viewport on, this replaces the native-wide setting: it holds only in netplay,
    // on a vertically split frame, with the viewport projection off.
    if (g_netplay_local_viewport == 1) {
        split = netplay && gpu_last_frame_vertical_split_screen();
        native_wide = g_netplay_local_viewport_projection ? false : split;
    }
    int32_t num = g_video_aspect_num, den = g_video_aspect_den;
    int32_t mode = 1;
    // Cross-multiplied, so 8:6 also counts as 4:3.
    if (num * 3 == den * 4) {
        mode = 0;
    } else if (native_wide) {
        mode = 2;
    } else if (gpu_ws_local_view_only()) {
        mode = 0;
    } else if (g_netplay_local_viewport == 1 && split && num * 3 > den * 4) {
        GpuDisplayInfo d{};
        gpu_get_display_info(&d);
        if (!d.disabled && !d.depth24 && d.width >= 2 && d.height > 0) {
            // Doubles the aspect for the split picture and reduces it: 16:9 becomes 32:9, and 21:9
            // becomes 42:9, then 14:3.
            const int32_t g = std::gcd(2 * num, den);
            num = 2 * num / g;
            den = den / g;
        }
    }
    if (mode == g_ws_projection_mode && num == g_ws_projection_num && den == g_ws_projection_den) return;
    g_ws_projection_mode = mode;
    g_ws_projection_num = num;
    g_ws_projection_den = den;
    if (mode == 1)
        gte_set_display_aspect(num, den);
    else
        gte_set_display_aspect(4, 3);
    gpu_ws_configure(num, den, g_ws_anchor_addr, g_ws_hud_sprt, mode);
}

// Invalidates the mode so the refresh configures again even if the result is unchanged.
void psx_ws_set_native_wide(int on)
{
    g_ws_native_wide = on != 0;
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
}

int psx_ws_get_native_wide(void) { return g_ws_native_wide; }

// Needs calling regularly, since it notices window resizes, changes in the split screen and the
// start of the game by polling.
void host_display_aspect_step(void)
{
    if (sdl_window && g_ws_adaptive_view) {
        int w = 0, h = 0;
        platform::window_size(sdl_window, &w, &h);
        if (w > 0 && h > 0) {
            int32_t num = 4, den = 3;
            // One pixel of slack keeps a 641x480 window at 4:3; 642x480 already counts as wide.
            if ((w - 1) * 3 > h * 4) {
                const int32_t ln = g_ws_adaptive_max_num, ld = g_ws_adaptive_max_den;
                // Wider windows stop at the maximum: with 16:9, 2560x1080 compares 23040 with
                // 17280 and is capped, while 1600x1000 compares 14400 with 16000 and becomes 8:5.
                // The products are 64-bit to avoid overflow.
                if (ln > 0 && ld > 0 && int64_t(ld) * w >= int64_t(ln) * h) {
                    num = ln;
                    den = ld;
                } else {
                    const int g = std::gcd(w, h);
                    num = w / g;
                    den = h / g;
                }
            }
            if (g_ws_native_wide && num * 3 > den * 4) gl_renderer_fit_wide_aspect(gpu_ws_display_width(), &num, &den);
            // Checked after the fit, so the renderers are told only when the final aspect differs.
            if (num != g_video_aspect_num || den != g_video_aspect_den) {
                host_apply_display_aspect(num, den);
                refresh_widescreen_projection();
            }
        }
    }
    if (!g_ws_engaged) {
        refresh_widescreen_projection();
    } else if (fntrace_is_game_started()) {
        // The game has started: the 4:3 hold ends and the stored aspect takes effect.
        g_ws_engaged = false;
        g_ws_projection_mode = -1;
        refresh_widescreen_projection();
    }
}

int psx_debug_display_aspect(int num, int den, int adaptive)
{
    if (adaptive) return psx_mod_set_adaptive_display_aspect(unsigned(num), unsigned(den));
    if (!display_aspect_valid(unsigned(num), unsigned(den))) {
        std::fprintf(stderr, "lumivane: mod rejected invalid display aspect %u:%u\n", unsigned(num), unsigned(den));
        return 0;
    }
    // Adaptive view must go off, or the next display step could replace the fixed aspect with the
    // window's.
    g_ws_adaptive_view = false;
    host_apply_display_aspect(num, den);
    g_ws_projection_mode = -1;
    refresh_widescreen_projection();
    return 1;
}

// Returns 0 without a window or when a side lies outside 64 to 16384.
int psx_debug_window_size(int w, int h)
{
    if (w < 64 || w > 16384 || h < 64 || h > 16384 || !sdl_window) return 0;
    platform::window_set_size(sdl_window, w, h);
    return 1;
}

// Puts the projection state back to its initial values, so the next refresh decides afresh whether
// to hold 4:3. The stored display aspect is kept.
void host_window_projection_reset(void)
{
    g_ws_projection_mode = -1;
    g_ws_projection_num = 4;
    g_ws_projection_den = 3;
    g_ws_engaged = false;
}
