#pragma once
// The hooks through which mods and native code change presentation and input:
// each validates, stores the request for the session set-up or the frame, and
// where the change can act at once hands it on. All run on the emulation thread.
#include <cstdint>
#include <string>

// Pad shortcuts that act without the modifier button.
namespace direct_shortcut {
constexpr uint32_t REWIND = 1u << 0;
constexpr uint32_t SAVE_STATE_MENU = 1u << 1;
constexpr uint32_t FAST_FORWARD = 1u << 2;
constexpr uint32_t FAST_FORWARD_TOGGLE = 1u << 3;
}  // namespace direct_shortcut

struct ModRumble {
    uint8_t small_on, large_level, active;
    uint32_t stamp;
};

typedef int (*ModControllerPolicyFn)(void* record);
struct ModControllerPolicy {
    ModControllerPolicyFn policy;
    int32_t current_mode;
    int32_t configuration_capable;
};

// What the hooks stored; the session reset puts every field back.
struct ModHostRequests {
    int32_t texfilter = -1;
    bool aspect_chosen = false;  // a fixed display aspect was set
    uint32_t direct_shortcut_allowed = 0;
    ModRumble rumble{};
    int32_t renderer_request = -1;  // 1: a mod needs OpenGL
    int32_t vsync_override = -1;    // 0: a mod turned vsync off
    int32_t frame_interpolation = 0;
    int32_t frame_interpolation_fps = 0;
    int32_t frame_interpolation_source = 0;
    int32_t auto_skip_fmv = 0;
    std::string bezel_path;
    int32_t load_wall_multiplier = -1;  // -1 none, 0 uncapped
    int32_t load_release_frames = -1;
    int32_t disc_speed_divisor = -1;    // -1 none, 0 instant budget
    int32_t disc_instant_rate = -1;
    int32_t controller_mode_override = -1;
    ModControllerPolicy controller_policy{nullptr, 1, 0};
    bool smooth_60fps = false;
    bool scanlines = false;
    float scanline_strength = 0.5f;
};
extern ModHostRequests g_mod_host;
extern uint32_t g_rumble_vblank;

// The present rate a mod option names: its decimal value, or 0 (follow the display).
unsigned render_pass_rate_from_option(const char* value);

// Accepted aspects: num and den 1..99, at least 4:3.
bool display_aspect_valid(unsigned num, unsigned den);

void mod_register_frame_hook(void (*fn)(void));
// Runs every frame hook once, in registration order (the per-VBlank body).
void mod_run_frame_hooks(void);

// Session start, before the plugins activate: every request back to "none".
void mod_hooks_session_reset(void);
// After the plugins activated: a chosen load acceleration turns fast loading on.
void mod_hooks_apply_load_acceleration(void);

extern "C" {
void psx_mod_set_texture_filter(unsigned filter);
int psx_mod_allow_direct_shortcut(unsigned shortcut);
int psx_mod_set_rewind_blocked(int blocked);
int psx_mod_set_host_rumble(int player, int on, unsigned strength);
void psx_mod_set_savestate_blocked(int blocked);
int psx_mod_set_widescreen_hud_size(unsigned mode);
int psx_mod_set_fixed_display_aspect(unsigned num, unsigned den);
int psx_mod_set_adaptive_display_aspect(unsigned max_num, unsigned max_den);
int psx_mod_set_native_vblank_rate(unsigned fps);
int psx_mod_set_frame_interpolation(unsigned fps);
int psx_mod_set_frame_interpolation_blend(unsigned blend);
int psx_mod_set_frame_interpolation_source(unsigned source);
// Presents at the rate a mod option gives, with in-between frames from render passes.
int psx_mod_activate_render_pass_rate(const char* package, const char* feature, const char* option, unsigned flip);
int psx_mod_set_auto_skip_fmv(int value);
int psx_mod_set_bezel_artwork(const char* path);
int psx_mod_set_load_acceleration(unsigned multiplier, unsigned release_frames);
int psx_mod_set_disc_speed(unsigned divisor, unsigned instant_budget);
int psx_mod_set_controller_mode_override(int player, unsigned mode);
int psx_mod_set_controller_presentation_policy(int player, ModControllerPolicyFn policy, unsigned initial_mode,
                                               int configuration_capable);

int psx_smooth_60fps_set(int on);
int psx_video_set_scanlines(int on, float strength);
int psx_video_get_scanlines(float* strength_out);
int psx_presentation_fast_forward(void);
int psx_debug_toggle_key(int key, char* buf, int size);
}
