/*
 * Turns a resolution request into an internal scale, applies it to the running OpenGL renderer
 * where possible, and reports which changes still need a restart. video_settings_configure must
 * fill g_video first, because session_internal_resolution and the live paths fall back on its
 * title values. A request is a code: -2 is dynamic, -1 matches the display, 0 keeps the scale
 * already set, -101 to -132 are fixed factors, and 2 or more is a target line count.
 * psx_video_apply_live compares the wanted settings with the current ones, applies what it can,
 * saves the player's choice and returns the restart bits.
 */
#include "present/video_settings.h"

#include <cstdio>

#include "config/user_settings.h"
#include "mods/mod_host_requests.h"
#include "netplay/netplay.h"
#include "platform/platform_window.h"
#include "present/dynres.h"
#include "present/pacing.h"
#include "present/window.h"
#include "runtime/render/opengl/gl_renderer.h"

VideoSettingsState g_video;
// Guards the applied code and supersample as a pair, so a reader cannot get the new code with the
// old supersample.
std::mutex g_video_res_applied_mutex;
int32_t g_video_res_applied_ir = 0, g_video_res_applied_ss = 1000;
std::atomic<bool> g_video_res_live_capable{false}, g_video_res_live_failed{false};

namespace {

// Rounds up for positive values: 1080 over 240 gives 1319 / 240 = 5. The 64-bit operand leaves
// room for a line count multiplied by the supersample.
int ceil_div(int64_t a, int64_t b) { return int((a + b - 1) / b); }

// The renderer is asked only when OpenGL is active and the scale applies at all.
void refresh_live_capable()
{
    g_video_res_live_capable =
        g_gl_active && g_video.scale_applies && gl_renderer_internal_scale_live_capable() != 0;
}

void set_applied(int32_t ir, int32_t ss)
{
    std::lock_guard<std::mutex> lock(g_video_res_applied_mutex);
    g_video_res_applied_ir = ir;
    g_video_res_applied_ss = ss;
}

// With no window, or when the display lookup gives a negative index, display 0 is measured. A
// positive match_max_lines caps the height.
int window_display_px_h(platform::Window* window)
{
    int display = window ? platform::window_display(window) : 0;
    if (display < 0) display = 0;
    int h = display_pixel_height(display);
    if (g_video.match_max_lines > 0 && h > g_video.match_max_lines) h = g_video.match_max_lines;
    return h;
}

// The resolution request of the built-in enhancement plugins as (code, dynamic).
void requested_resolution(int32_t* code, int32_t* dynamic)
{
    // Without a request the code is 1, which resolves to scale 1. A nonzero code is taken as it
    // is, and code 0 means the title's own code and dynamic flag.
    HostEnhancementRequests r{};
    psx_host_enh_requests(&r);
    if (!r.resolution.requested) {
        *code = 1;
        *dynamic = 0;
    } else if (r.resolution.code != 0) {
        *code = r.resolution.code;
        *dynamic = r.resolution.code == -2;
    } else {
        *code = g_video.title_code;
        *dynamic = g_video.title_dynamic;
    }
}

}  // namespace

// Returns 0 when the height is unknown; a display-matching code then resolves to scale 1.
int display_pixel_height(int display)
{
    platform::DisplayMode m{};
    if (display < 0 || !platform::display_current_mode(display, &m) || m.height <= 0) return 0;
    // The window system reports modes in pixels here; a density of 1 applies.
    return int(m.height * 1.0 + 0.5);
}

int match_display_px_h(platform::Window* window)
{
    return window_display_px_h(window);
}

// Supersampling is in thousandths, so 1000 means none. An unknown height of 0 never reaches the
// positive threshold and keeps the configured value.
int display_supersample(platform::Window* window)
{
    if (g_video.ss_disable_at_lines > 0) {
        int display = window ? platform::window_display(window) : 0;
        if (display_pixel_height(display < 0 ? 0 : display) >= g_video.ss_disable_at_lines) return 1000;
    }
    return g_video.ss_milli;
}

// Computes the scale without touching g_video. For code -1, 240 reference lines, a 1080-line
// display and supersample 1500, the height becomes 1620 and the scale 7; a match_max_lines of 1080
// then cuts it to 5.
int psx_resolve_internal_scale_ss_cap(int code, int ref_lines, int display_px_h, int max_scale, int ss_milli,
                                      int match_max_lines)
{
    // Dynamic resolution is sized like display matching, so the checks for -1 below cover both.
    if (code == -2) code = -1;
    const int lines = ref_lines > 0 ? ref_lines : 240;
    const int ss = ss_milli < 1000 ? 1000 : ss_milli > 4000 ? 4000 : ss_milli;
    int target = code;
    if (ss_milli > 1000) {
        if (code == -1 && display_px_h > 0) display_px_h = ceil_div(int64_t(display_px_h) * ss, 1000);
        // The limit is tested on the 64-bit product, before the result is narrowed to int.
        if (code >= 2)
            target = int64_t(code) * ss > 34560000 ? 34560 : ceil_div(int64_t(code) * ss, 1000);
    }
    int scale = 1;
    // Fixed factors ignore reference lines and supersampling: -104 gives 4.
    if (target >= -132 && target <= -101)
        scale = -100 - target;
    else if (target == -1)
        scale = display_px_h > lines ? ceil_div(display_px_h, lines) : 1;
    else if (target >= 2)
        scale = target > lines ? ceil_div(target, lines) : 1;
    if (scale > max_scale) scale = max_scale;
    if (scale < 1) scale = 1;
    // Applied after supersampling, so supersampling cannot lift a display-matched scale over the
    // line cap. Explicit line counts and fixed factors are not capped here.
    if (code == -1 && match_max_lines > 0) {
        int cap = match_max_lines >= 2 && lines < match_max_lines ? ceil_div(match_max_lines, lines) : 1;
        if (cap > max_scale) cap = max_scale;
        if (cap < 1) cap = 1;
        if (scale > cap) scale = cap;
    }
    return scale;
}

// The environment wins over a mod's request, and that over the stored setting; 0 at any level
// passes the choice on to the next.
int video_requested_code(void)
{
    if (g_video.internal_res_env) return g_video.internal_res_env;
    if (const int mod = psx_mod_internal_resolution_request()) return mod;
    return g_video.internal_res;
}

void apply_internal_resolution(int display_px_h)
{
    const int code = video_requested_code();
    // Leaves g_video.scale untouched, so a caller that wants the title's scale for code 0 has to
    // store it first.
    if (code == 0) return;
    int ss = g_video.ss_milli;
    if (g_video.ss_disable_at_lines > 0 && display_pixel_height(0) >= g_video.ss_disable_at_lines) ss = 1000;
    const int max_scale = g_video.renderer == 1 ? 32 : 4;
    g_video.scale = psx_resolve_internal_scale_ss_cap(code, g_video.ref_lines, display_px_h, max_scale, ss,
                                                      g_video.match_max_lines);
}

void video_settings_configure(const LumivaneV4::SessionConfig& c, int32_t renderer)
{
    // Starts from a fresh state, so fields not assigned below return to their defaults; only the
    // overlay settings path is carried over.
    VideoSettingsState v;
    v.title_code = c.internal_resolution == -2 ? -2 : c.internal_resolution;
    v.title_dynamic = c.dynamic_resolution || c.internal_resolution == -2;
    v.internal_res_env = c.internal_resolution_env;
    v.dynres_env = c.dynamic_resolution_env;
    v.dynres_min = c.dynres_min;
    v.dynres_min_env = c.dynres_min_env;
    v.title_scale = c.scale > 0 ? c.scale : 1;
    // A value outside 1000 to 4000 is replaced by 1000, not clamped: 5000 becomes 1000.
    v.title_ss_milli = c.supersample_milli >= 1000 && c.supersample_milli <= 4000 ? c.supersample_milli : 1000;
    v.ss_milli = v.title_ss_milli;
    v.scale = v.title_scale;
    v.ss_disable_at_lines = c.ss_disable_at_lines;
    v.match_max_lines = c.match_max_lines;
    v.ref_lines = c.reference_lines > 0 ? c.reference_lines : 240;
    v.renderer = renderer;
    v.render_thread = c.render_thread;
    v.present_thread = c.present_thread;
    v.frame_generation = c.frame_generation;
    v.overlay_settings_path = g_video.overlay_settings_path;
    g_video = v;
    set_applied(0, 1000);
    g_video_res_live_failed = false;
}

void session_internal_resolution(void)
{
    HostEnhancementRequests r{};
    psx_host_enh_requests(&r);
    int32_t code = 0, dynamic = 0;
    requested_resolution(&code, &dynamic);
    g_video.internal_res = code;
    g_video.dynres = dynamic;
    // Puts the title's values back first, so a scale left by an earlier live change does not carry
    // into this session.
    g_video.scale = g_video.title_scale;
    g_video.ss_milli = g_video.title_ss_milli;
    if (r.resolution.requested && r.resolution.code != 0) {
        const char* label = psx_ir_label_for(r.resolution.code);
        std::printf("lumivane: host enhancements: Internal Resolution %s\n", label ? label : "?");
    }
}

// Returns before anything in g_video.internal_res or the failure flag changes when netplay is
// active or the renderer cannot rescale live. The argument is ignored.
int host_resolution_apply_live(int32_t)
{
    if (psx_netplay_active()) return 0;
    refresh_live_capable();
    if (!g_video_res_live_capable) return 0;
    int32_t code = 0, dynamic = 0;
    requested_resolution(&code, &dynamic);
    return video_resolution_apply_live(code, dynamic, 0);
}

// Returns 1 only if the renderer took a new scale. On failure the scale is rolled back, but the
// requested code, dynamic flag and supersample stay stored.
int video_resolution_apply_live(int code, int dynamic, int ss_milli)
{
    const bool dynres_was_on = g_video.dynres != 0;
    g_video.internal_res = code;
    g_video.dynres = dynamic != 0;
    if (ss_milli >= 1000 && ss_milli <= 4000) g_video.ss_milli = ss_milli;
    // Dynamic resolution is recorded as -2, the same form psx_video_current reports, so the two
    // can be compared later.
    const int applied_code = g_video.dynres ? -2 : code;
    const int old_scale = g_video.scale;
    int result = 0;
    refresh_live_capable();
    if (g_video_res_live_capable) {
        // When no source asks for a resolution, apply_internal_resolution would keep the previous
        // scale, so the title's scale is set here.
        if (!g_video.internal_res_env && !psx_mod_internal_resolution_request() && g_video.internal_res == 0)
            g_video.scale = g_video.title_scale;
        apply_internal_resolution(match_display_px_h(sdl_window));
        const int took = gl_renderer_set_internal_scale_live(g_video.scale);
        if (took > 0) {
            std::printf("lumivane: internal scale %dx (live)\n", took);
            // The renderer's answer is stored because it may differ from the scale asked for.
            g_video.scale = took;
            set_applied(applied_code, g_video.ss_milli);
            g_video_res_live_failed = false;
            dynres_setup();
            result = 1;
        }
    }
    if (!result) {
        g_video.scale = old_scale;
        g_video_res_live_failed = true;
        std::printf("lumivane: internal resolution change needs a relaunch (live change unavailable)\n");
    }
    // A non-negative environment value overrides the requested dynamic flag in both directions.
    const bool wanted = g_video.dynres_env >= 0 ? g_video.dynres_env != 0 : g_video.dynres != 0;
    if (wanted) {
        // Dynamic resolution that was on before and still is keeps running undisturbed. Otherwise
        // it is set up, and if setup leaves it off it is still switched on when the renderer's
        // ceiling is at least 2.
        if (!(dynres_was_on && g_dynres.on)) {
            dynres_setup();
            if (!g_dynres.on && gl_renderer_dynamic_resolution_ceiling() >= 2) g_dynres.on = 1;
        }
    } else {
        g_dynres.on = 0;
    }
    return result;
}

extern "C" {

void psx_video_current(PsxHostVideoSettings* out)
{
    if (!out) return;
    out->fullscreen = s_window_fullscreen.mode;
    out->frame_generation = g_video.frame_generation != 0;
    out->renderer = g_video.renderer;
    out->internal_resolution = g_video.dynres ? -2 : g_video.internal_res;
    // After the first call this stays the boot scale, so a scale changed live does not show up as
    // a difference that needs a restart.
    out->scale = g_video.boot_valid ? g_video.boot.scale : g_video.scale;
    out->render_thread = g_video.render_thread != 0;
    out->present_thread = g_video.present_thread != 0;
    out->supersample = g_video.ss_milli;
    refresh_live_capable();
    // The first call fixes the baseline: its result becomes the boot settings and the applied
    // resolution that later restart checks compare against.
    if (!g_video.boot_valid) {
        g_video.boot = *out;
        g_video.boot_valid = true;
        set_applied(out->internal_resolution, out->supersample);
    }
}

int psx_video_apply_live(const PsxHostVideoSettings* wanted)
{
    if (!wanted) return 0;
    // Besides giving the values to compare, this call makes sure the boot snapshot exists before
    // it is read below.
    PsxHostVideoSettings current{};
    psx_video_current(&current);
    int changes = psx_host_video_live_changes(&current, wanted);
    bool refused = false;
    // During netplay only fullscreen may change. Other changes are masked out and reported through
    // NETPLAY_REFUSED, though the settings file below still receives them.
    if (psx_netplay_active()) {
        refused = (changes & ~video_live::FULLSCREEN) != 0;
        changes &= video_live::FULLSCREEN;
    }
    if ((changes & video_live::FULLSCREEN) &&
        psx_window_fullscreen_set(sdl_window, &s_window_fullscreen, wanted->fullscreen) == 0) {
        apply_present_cadence();
        log_present_cadence();
    }
    if (changes & video_live::RESOLUTION) {
        // A wanted code of 0 or an unchanged one means only the supersample differs, so the stored
        // code and dynamic flag are passed again.
        if (wanted->internal_resolution == 0 || wanted->internal_resolution == current.internal_resolution)
            video_resolution_apply_live(g_video.internal_res, g_video.dynres, wanted->supersample);
        else
            video_resolution_apply_live(wanted->internal_resolution, wanted->internal_resolution == -2,
                                        wanted->supersample);
    }
    if ((changes & video_live::FRAME_GENERATION) && g_gl_active) {
        g_video.frame_generation = wanted->frame_generation != 0;
        gl_renderer_set_frame_generation(g_video.frame_generation ? 1 : 0);
    }
    if (!g_video.overlay_settings_path.empty()) {
        // Loaded again before saving, so settings not assigned here keep the values in the file.
        LumivaneV4::UserSettings s = LumivaneV4::load_user_settings(g_video.overlay_settings_path);
        // A file that could not be read keeps the player's other settings: it is not rewritten.
        if (!s.parse_failed) {
            s.has_fullscreen = true;
            s.fullscreen = wanted->fullscreen;
            s.has_frame_generation = true;
            s.frame_generation = wanted->frame_generation != 0;
            s.has_renderer = true;
            // A renderer outside 0 to 2 is saved as 1.
            s.renderer = RendererKind(wanted->renderer < 0 || wanted->renderer > 2 ? 1 : wanted->renderer);
            s.has_render_thread = true;
            s.render_thread = wanted->render_thread != 0;
            s.has_present_thread = true;
            s.present_thread = wanted->present_thread != 0;
            LumivaneV4::save_user_settings(g_video.overlay_settings_path, s);
        }
    }
    // Renderer and threads are compared with boot, but resolution with what was last applied. If
    // 720 was changed live to 1080, both sides hold 1080 and no SCALE bit is set; if the live
    // change failed, the old value remains and the bit appears.
    PsxHostVideoSettings compare = g_video.boot;
    {
        std::lock_guard<std::mutex> lock(g_video_res_applied_mutex);
        compare.internal_resolution = g_video_res_applied_ir;
        compare.supersample = g_video_res_applied_ss;
    }
    return psx_host_video_restart_bits_backend(&compare, wanted, 0) | (refused ? video_restart::NETPLAY_REFUSED : 0);
}

// Each output pointer may be null, so a caller can ask for just the values it needs.
void psx_video_resolution_applied(int* ir, int* ss, int* live_capable, int* live_failed)
{
    {
        std::lock_guard<std::mutex> lock(g_video_res_applied_mutex);
        if (ir) *ir = g_video_res_applied_ir;
        if (ss) *ss = g_video_res_applied_ss;
    }
    if (live_capable) *live_capable = g_video_res_live_capable ? 1 : 0;
    if (live_failed) *live_failed = g_video_res_live_failed ? 1 : 0;
}

// Covers only what can change in a running session; renderer, scale and thread differences belong
// to psx_host_video_restart_bits. A null side counts as no change.
int psx_host_video_live_changes(const PsxHostVideoSettings* a, const PsxHostVideoSettings* b)
{
    if (!a || !b) return 0;
    int bits = 0;
    if (a->fullscreen != b->fullscreen) bits |= video_live::FULLSCREEN;
    if (a->frame_generation != b->frame_generation) bits |= video_live::FRAME_GENERATION;
    if (a->internal_resolution != b->internal_resolution || a->supersample != b->supersample)
        bits |= video_live::RESOLUTION;
    return bits;
}

int psx_host_video_restart_bits(const PsxHostVideoSettings* a, const PsxHostVideoSettings* b)
{
    if (!a || !b) return 0;
    int bits = 0;
    if (a->renderer != b->renderer) bits |= video_restart::RENDERER;
    if (a->scale != b->scale) bits |= video_restart::SCALE;
    if (a->render_thread != b->render_thread || a->present_thread != b->present_thread)
        bits |= video_restart::THREADS;
    return bits;
}

// A resolution or supersample difference needs a restart only when live_allowed is 0; the other
// bits do not depend on it.
int psx_host_video_restart_bits_backend(const PsxHostVideoSettings* a, const PsxHostVideoSettings* b,
                                        int live_allowed)
{
    int bits = psx_host_video_restart_bits(a, b);
    if (a && b && !live_allowed &&
        (a->internal_resolution != b->internal_resolution || a->supersample != b->supersample))
        bits |= video_restart::SCALE;
    return bits;
}

void psx_video_resolution_info(uint32_t* requested, uint32_t* ref_lines, uint32_t* requested_scale, uint32_t* hidpi,
                               uint32_t* win_w, uint32_t* win_h, uint32_t* px_w, uint32_t* px_h)
{
    int code = video_requested_code();
    if (code == -2) code = -1;
    // Codes are signed, so -1 reaches the caller as 0xffffffff and has to be cast back.
    if (requested) *requested = uint32_t(code);
    if (ref_lines) *ref_lines = uint32_t(g_video.ref_lines);
    if (requested_scale) *requested_scale = uint32_t(g_video.requested_scale);
    if (hidpi) *hidpi = g_video.hidpi_window ? 1u : 0u;
    // Without a window the four sizes are reported as 0.
    int ww = 0, wh = 0, pw = 0, ph = 0;
    if (sdl_window) {
        platform::window_size(sdl_window, &ww, &wh);
        platform::window_pixel_size(sdl_window, &pw, &ph);
    }
    if (win_w) *win_w = uint32_t(ww);
    if (win_h) *win_h = uint32_t(wh);
    if (px_w) *px_w = uint32_t(pw);
    if (px_h) *px_h = uint32_t(ph);
}

void psx_video_config_telemetry(PsxVideoConfigTelemetry* out)
{
    if (!out) return;
    int code = video_requested_code();
    if (code == -2) code = -1;
    // OpenGL is tested first, then Vulkan; a window without either gives 1, and no window gives 0.
    out->renderer_kind = g_gl_active ? 2 : g_vk_active ? 3 : sdl_window ? 1 : 0;
    out->requested_resolution = code;
    out->aspect_num = g_video_aspect_num;
    out->aspect_den = g_video_aspect_den;
    // Cross-multiplied to avoid division: 16:9 compares 48 with 36 and counts as widescreen, but
    // only while g_ws_engaged is off.
    out->widescreen = !g_ws_engaged && g_video_aspect_num * 3 != g_video_aspect_den * 4;
}

}  // extern "C"

// Unlike video_settings_configure, this does not carry the overlay settings path over, and it also
// clears the live-capable flag.
void video_settings_reset(void)
{
    g_video = VideoSettingsState{};
    set_applied(0, 1000);
    g_video_res_live_capable = false;
    g_video_res_live_failed = false;
}
