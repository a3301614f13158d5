/*
 * Takes requests from mods and native code, checks their ranges and keeps the accepted ones in
 * g_mod_host for later set-up or frame code to read. Some setters also write pacing, aspect or
 * renderer state at once, so those changes need no later step. Order matters:
 * mod_hooks_session_reset must run before the plugins call the setters, or it would wipe their
 * choices, and mod_hooks_apply_load_acceleration must run after them, because it turns the stored
 * load request into the fast-loading globals. Frame hooks are kept in a separate list that the
 * reset does not touch.
 */
#include "present/mod_hooks.h"

#include <cstdio>
#include <cstring>
#include <vector>

#include "mods/mod_builtin_plugins.h"
#include "mods/mod_host_requests.h"
#include "mods/mod_live_options.h"
#include "netplay/netplay.h"
#include "present/fast_loading.h"
#include "present/pacing.h"
#include "present/vblank.h"
#include "present/video_settings.h"
#include "present/window.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/passes/render_pass.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_slots.h"

ModHostRequests g_mod_host;
// Copied into the stamp of every rumble request that psx_mod_set_host_rumble records.
uint32_t g_rumble_vblank = 0;

namespace {

// The list is a function-local static, so it is built on first use and a hook may be registered
// even from another file's static initialiser.
std::vector<void (*)(void)>& frame_hooks()
{
    static std::vector<void (*)(void)> hooks;
    return hooks;
}

}  // namespace

// Builds the number digit by digit and gives up with 0 at the first character that is not a digit.
// "144" goes 1, 14, 144; "60fps", "-1" and "59.94" all give 0.
unsigned render_pass_rate_from_option(const char* value)
{
    // "display" and anything that is not a whole decimal number follow the display refresh (0).
    if (!value || !value[0] || std::strcmp(value, "display") == 0) return 0;
    unsigned long long n = 0;
    for (const char* p = value; *p; ++p) {
        if (*p < '0' || *p > '9') return 0;
        n = n * 10 + unsigned(*p - '0');
        // Checking after each digit keeps n far below the 64-bit limit however long the text is,
        // and makes the final narrowing to unsigned lossless on a 32-bit unsigned.
        if (n > 0xFFFFFFFFull) return 0;
    }
    return unsigned(n);
}

// Compares by cross-multiplication to avoid fractions: 4:3 gives 12 >= 12 and passes, 5:4 gives 15
// >= 16 and fails. The limits of 99 are tested first, so the products cannot wrap.
bool display_aspect_valid(unsigned num, unsigned den)
{
    return num >= 1 && num <= 99 && den >= 1 && den <= 99 && num * 3 >= den * 4;
}

// A null pointer is ignored. Duplicates are kept, so a function registered twice runs twice per
// frame.
void mod_register_frame_hook(void (*fn)(void))
{
    if (fn) frame_hooks().push_back(fn);
}

void mod_run_frame_hooks(void)
{
    // A hook registered while the list runs first runs on the next frame.
    auto& hooks = frame_hooks();
    const size_t n = hooks.size();
    // Indexing is needed because a hook may register another one; the push_back can reallocate the
    // vector, which would invalidate iterators.
    for (size_t i = 0; i < n; ++i) hooks[i]();
}

void mod_hooks_session_reset(void)
{
    // A default-built object carries the initialisers from the header, so a new field only needs
    // its "none" value there to be covered by this reset.
    const ModHostRequests fresh;
    g_mod_host = fresh;
    psx_rewind_set_title_blocked(0);
    savestate_set_title_blocked(0);
    // The adaptive view and the blend live outside g_mod_host, so the assignment above does not
    // reach them and they are put back one by one.
    g_ws_adaptive_view = false;
    g_ws_adaptive_max_num = 16;
    g_ws_adaptive_max_den = 9;
    g_frame_interpolation_blend = 0;
    psx_host_enh_reset();
    gl_renderer_post_uniforms_reset();
    psx_mod_internal_resolution_reset();
    // Static, so that the table's address stays valid after this function returns. The built-in
    // plugins reach the same checked setters as other mods through it.
    static const ModBuiltinHostHooks builtin_hooks = {psx_mod_set_load_acceleration, psx_mod_set_disc_speed,
                                                      psx_mod_set_bezel_artwork};
    mod_builtin_set_host_hooks(&builtin_hooks);
}

// Copies the stored request into the fast-loading globals. A negative multiplier means that no mod
// asked, and then the existing settings stay untouched.
void mod_hooks_apply_load_acceleration(void)
{
    const int32_t m = g_mod_host.load_wall_multiplier;
    if (m < 0) return;
    g_turbo_loads_enabled = 1;
    g_turbo_load_wall_multiplier = m;
    g_turbo_load_release_frames = g_mod_host.load_release_frames;
    // The audio sink is switched on from 2x upwards only; both 0 (uncapped) and 1 leave it off.
    g_turbo_audio_sink_enabled = m >= 2 ? 1 : 0;
    if (m == 0)
        std::printf("lumivane: mod selected uncapped load acceleration (%d release frames)\n",
                    g_turbo_load_release_frames);
    else
        std::printf("lumivane: mod selected %dx load acceleration (%d release frames)\n", m,
                    g_turbo_load_release_frames);
}

extern "C" {

void psx_mod_set_texture_filter(unsigned filter)
{
    // There is no result to report a refusal with, so a value above 2 is dropped silently and the
    // previous filter stays.
    if (filter > 2) return;
    g_mod_host.texfilter = int32_t(filter);
    gr_set_texture_filter(int32_t(filter));
}

int psx_mod_allow_direct_shortcut(unsigned shortcut)
{
    // Permissions add up over calls and cannot be withdrawn here. Shortcut 2 sets 1 << 2 = 4,
    // which is direct_shortcut::FAST_FORWARD; the limit of 3 keeps the bit within the four defined
    // ones.
    if (shortcut > 3) return 0;
    g_mod_host.direct_shortcut_allowed |= 1u << shortcut;
    return 1;
}

// Returns the new blocked state, not success: unblocking gives 0 although it worked.
int psx_mod_set_rewind_blocked(int blocked)
{
    psx_rewind_set_title_blocked(blocked ? 1 : 0);
    return blocked ? 1 : 0;
}

int psx_mod_set_host_rumble(int player, int on, unsigned strength)
{
    if (player != 0) return 0;
    // In netplay a resimulated frame, or a peer whose local port is not 0, must not record the
    // rumble. It still answers 1, so the mod sees the same result on every peer and its own logic
    // cannot branch differently.
    if (psx_netplay_active() && (psx_netplay_is_resimulating() || psx_netplay_local_port() != 0)) return 1;
    // Strength is clamped rather than refused, so 300 becomes 255 instead of wrapping to 44 in the
    // uint8_t.
    g_mod_host.rumble = ModRumble{uint8_t(on != 0), uint8_t(strength > 255 ? 255 : strength), 1, g_rumble_vblank};
    return 1;
}

void psx_mod_set_savestate_blocked(int blocked) { savestate_set_title_blocked(blocked ? 1 : 0); }

int psx_mod_set_widescreen_hud_size(unsigned mode)
{
    if (mode > 1) return 0;
    gpu_ws_set_auto_ui_proportional(int32_t(mode));
    return 1;
}

int psx_mod_set_fixed_display_aspect(unsigned num, unsigned den)
{
    if (!display_aspect_valid(num, den)) {
        std::fprintf(stderr, "lumivane: mod rejected invalid display aspect %u:%u\n", num, den);
        return 0;
    }
    g_video_aspect_num = int32_t(num);
    g_video_aspect_den = int32_t(den);
    g_mod_host.aspect_chosen = true;
    // A fixed aspect ends an earlier adaptive one, so the later of the two calls decides.
    g_ws_adaptive_view = false;
    std::printf("lumivane: mod selected fixed display aspect %u:%u\n", num, den);
    return 1;
}

// Sets only the upper limit; the current g_video_aspect pair stays as the starting aspect. A mod
// that wants a particular start therefore calls the fixed setter first, since that one switches
// the adaptive view off. 0:0 means no limit, but a single zero is refused.
int psx_mod_set_adaptive_display_aspect(unsigned max_num, unsigned max_den)
{
    const bool unlimited = max_num == 0 && max_den == 0;
    if (!unlimited && !display_aspect_valid(max_num, max_den)) {
        std::fprintf(stderr, "lumivane: mod rejected invalid adaptive display aspect %u:%u\n", max_num, max_den);
        return 0;
    }
    g_ws_adaptive_view = true;
    g_ws_adaptive_max_num = int32_t(max_num);
    g_ws_adaptive_max_den = int32_t(max_den);
    if (unlimited)
        std::printf("lumivane: mod selected adaptive display aspect (initial %d:%d, fit to window, no upper aspect "
                    "limit)\n",
                    g_video_aspect_num, g_video_aspect_den);
    else
        std::printf("lumivane: mod selected adaptive display aspect (initial %d:%d, range 4:3 through %u:%u)\n",
                    g_video_aspect_num, g_video_aspect_den, max_num, max_den);
    return 1;
}

int psx_mod_set_native_vblank_rate(unsigned fps)
{
    if (fps != 0 && (fps < 60 || fps > 1000)) {
        std::fprintf(stderr, "lumivane: mod rejected invalid native VBlank rate %u FPS\n", fps);
        return 0;
    }
    g_mod_native_vblank_rate = 1;
    // 120 FPS gives 1000 / 120 = 8.3333 ms. For 0 the period is 0, the uncapped case, and the test
    // also avoids a division by zero.
    const double period = fps ? 1000.0 / fps : 0.0;
    g_guest_frame_period_ms = period;
    g_frame_period_ms = period;
    // At exactly 60 FPS, or any value that the check above lets through up to it, the vsync
    // request is left as it was; faster or uncapped pacing requests vsync off.
    if (fps == 0 || fps > 60) {
        g_mod_host.vsync_override = 0;
        mod_runtime_note_vsync_forced_off();
    }
    if (fps)
        std::printf("lumivane: mod selected native guest VBlank pacing at %u FPS (%.4f ms/frame)\n", fps, period);
    else
        std::printf("lumivane: mod selected uncapped native guest VBlank pacing\n");
    return 1;
}

// Changes only how often frames are presented; unlike psx_mod_set_native_vblank_rate it leaves the
// guest frame period alone. An fps of 0 follows the display refresh, and other values must lie in
// 60..1000.
int psx_mod_set_frame_interpolation(unsigned fps)
{
    if (fps != 0 && (fps < 60 || fps > 1000)) {
        std::fprintf(stderr, "lumivane: mod rejected invalid interpolated frame rate %u FPS\n", fps);
        return 0;
    }
    g_mod_host.renderer_request = 1;
    g_mod_host.vsync_override = 0;
    mod_runtime_note_vsync_forced_off();
    g_mod_host.frame_interpolation = 1;
    g_mod_host.frame_interpolation_fps = int32_t(fps);
    if (fps)
        std::printf("lumivane: mod selected presentation-only temporal blending at %u presents/s; guest timing "
                    "remains stock (no motion vectors)\n",
                    fps);
    else
        std::printf("lumivane: mod selected display-refresh presentation-only temporal blending; guest timing "
                    "remains stock (no motion vectors)\n");
    return 1;
}

int psx_mod_set_frame_interpolation_blend(unsigned blend)
{
    static const char* const kNames[] = {"linear crossfade", "motion-adaptive clarity",
                                         "hold (render passes supply in-between frames)"};
    // The check also guards the kNames lookup below, which has exactly three entries.
    if (blend > 2) {
        std::fprintf(stderr, "lumivane: mod rejected invalid frame-interpolation blend %u\n", blend);
        return 0;
    }
    g_frame_interpolation_blend = int(blend);
    gl_renderer_set_interpolation_blend(int32_t(blend));
    std::printf("lumivane: frame-interpolation blend = %s\n", kNames[blend]);
    return 1;
}

int psx_mod_set_frame_interpolation_source(unsigned source)
{
    if (source > 1) {
        std::fprintf(stderr, "lumivane: mod rejected invalid frame-interpolation source %u\n", source);
        return 0;
    }
    g_mod_host.frame_interpolation_source = int32_t(source);
    std::printf("lumivane: frame-interpolation source = %s\n", source ? "guest frame flips" : "every guest VBlank");
    return 1;
}

int psx_mod_activate_render_pass_rate(const char* package, const char* feature, const char* option, unsigned flip)
{
    unsigned rate = 0;
    if (package && feature && option) {
        // Zero-filled, so if the lookup writes nothing the text is empty and the rate becomes 0,
        // the display refresh.
        char value[16] = {};
        psx_mod_option_value(package, feature, option, value, sizeof value);
        rate = render_pass_rate_from_option(value);
    }
    render_pass_crossfade_off();
    // Source 1 counts guest frame flips and blend 2 holds frames, leaving the in-between ones to
    // the render passes. Interpolation is requested last, so it is not switched on when one of
    // these steps is refused.
    if (!psx_mod_set_frame_interpolation_source(1) || !psx_mod_set_render_pass_flip(flip) ||
        !psx_mod_set_frame_interpolation_blend(2))
        return 0;
    return psx_mod_set_frame_interpolation(rate);
}

int psx_mod_set_auto_skip_fmv(int value)
{
    if (value < 0 || value > 1) {
        std::fprintf(stderr, "lumivane: mod rejected invalid auto-skip-FMV value %d\n", value);
        return 0;
    }
    g_mod_host.auto_skip_fmv = value;
    std::printf("lumivane: mod %s automatic FMV skipping\n", value ? "enabled" : "disabled");
    return 1;
}

int psx_mod_set_bezel_artwork(const char* path)
{
    if (!path || !*path) {
        std::fprintf(stderr, "lumivane: mod rejected empty bezel artwork path\n");
        return 0;
    }
    // The string is copied, so the caller's buffer may go away after the call.
    g_mod_host.bezel_path = path;
    g_mod_host.renderer_request = 1;
    std::printf("lumivane: mod selected bezel artwork %s\n", path);
    return 1;
}

// Only stores the pair. It takes effect when mod_hooks_apply_load_acceleration runs, so a call
// after that point changes nothing until it runs again.
int psx_mod_set_load_acceleration(unsigned multiplier, unsigned release_frames)
{
    if (multiplier > 1024 || release_frames > 60) {
        std::fprintf(stderr, "lumivane: mod rejected load acceleration (multiplier %u, release frames %u)\n",
                     multiplier, release_frames);
        return 0;
    }
    g_mod_host.load_wall_multiplier = int32_t(multiplier);
    g_mod_host.load_release_frames = int32_t(release_frames);
    return 1;
}

int psx_mod_set_disc_speed(unsigned divisor, unsigned instant_budget)
{
    if (divisor > 1024 || (divisor == 0 && (instant_budget < 1 || instant_budget > 256))) {
        std::fprintf(stderr, "lumivane: mod rejected disc speed (divisor %u, instant budget %u)\n", divisor,
                     instant_budget);
        return 0;
    }
    g_mod_host.disc_speed_divisor = int32_t(divisor);
    // The budget counts only with divisor 0. Divisor 4 stores 4 and -1 whatever budget was passed,
    // while divisor 0 with budget 32 stores 0 and 32.
    g_mod_host.disc_instant_rate = divisor ? -1 : int32_t(instant_budget);
    return 1;
}

int psx_mod_set_controller_mode_override(int player, unsigned mode)
{
    if (player != 0 || (mode != 1 && mode != 2)) {
        std::fprintf(stderr, "lumivane: mod rejected controller-mode override (player %u, mode %u)\n",
                     unsigned(player), mode);
        return 0;
    }
    g_mod_host.controller_mode_override = int32_t(mode);
    return 1;
}

// The initial mode must be 1 or 2, as for the override. The function pointer is kept in
// g_mod_host, so it must stay callable until the session reset or another policy replaces it.
int psx_mod_set_controller_presentation_policy(int player, ModControllerPolicyFn policy, unsigned initial_mode,
                                               int configuration_capable)
{
    if (player != 0 || !policy || (initial_mode != 1 && initial_mode != 2)) {
        std::fprintf(stderr, "lumivane: mod rejected controller-presentation policy (player %u, initial mode %u)\n",
                     unsigned(player), initial_mode);
        return 0;
    }
    g_mod_host.controller_policy = ModControllerPolicy{policy, int32_t(initial_mode), configuration_capable != 0};
    return 1;
}

int psx_smooth_60fps_set(int on)
{
    g_mod_host.smooth_60fps = on != 0;
    return g_mod_host.smooth_60fps;
}

int psx_video_set_scanlines(int on, float strength)
{
    g_mod_host.scanlines = on != 0;
    // A strength outside 0..1, NaN included, keeps the stored one, while the on/off switch is
    // still applied. A caller can thus toggle scanlines without knowing their strength.
    if (strength >= 0.0f && strength <= 1.0f) g_mod_host.scanline_strength = strength;
    return gl_renderer_set_scanlines(on != 0, g_mod_host.scanline_strength);
}

// What the renderer draws: the session's look and the menu change it there too.
int psx_video_get_scanlines(float* strength_out)
{
    return gl_renderer_get_scanlines(strength_out);
}

int psx_presentation_fast_forward(void) { return s_presentation_fast_forward ? 1 : 0; }

int psx_debug_toggle_key(int, char* buf, int size)
{
    if (buf && size > 0) std::snprintf(buf, size_t(size), "%s", "unavailable (debug tools not built)");
    return 0;
}

}  // extern "C"
