#pragma once
// What plugins, native code and the in-game menu may ask of the host: named
// host pauses, a HUD and an overlay layer drawn over each frame, an input
// sink and UI capture, the in-game menu provider, and for player 0's pad a
// controller source and a pad transform, whose results are checked before
// they reach the emulated pad.
#include <cstdint>

#include "runtime/devices/input/pad_ext.h"

constexpr int kHostPauseDepth = 8;

typedef void (*PsxHostDrawFn)(int width, int height, void* ctx);
// A host input event as the platform layer hands it over; nonzero consumes it.
typedef int (*PsxHostInputSink)(const void* event, void* ctx);

struct PsxHostVideoSettings;
struct TolvikLauncherCGameInfo;
struct TolvikLauncherCSettings;

// The host's table handed to an in-game menu provider at attach (version 1):
// reads come from a snapshot, every change is posted and applied by the host
// on the emulation thread.
struct PsxMenuHost {
    intptr_t version;
    int (*set_paused)(int pause);
    int (*netplay_active)(void);
    void (*video_get)(PsxHostVideoSettings* out);
    int (*video_apply)(const PsxHostVideoSettings* settings);
    int (*mod_set)(const char* package, const char* feature, const char* option, const char* value);
    void (*reload_bindings)(void);
    void (*request_exit)(int kind);  // 0 quit, 1 launcher, 2 restart the game
    int (*disc_count)(void);
    int (*disc_mounted)(void);
    const char* (*disc_path)(int disc);
    int (*disc_insert)(int disc);
    void (*launcher_game_info)(TolvikLauncherCGameInfo* out);
    void (*launcher_settings_get)(TolvikLauncherCSettings* inout);
    int (*launcher_settings_apply)(const TolvikLauncherCSettings* settings);
    const char* assets_dir;
    intptr_t default_selection;
    int (*session_get)(int id, int* out);
    int (*session_set)(int id, int value);
    int (*session_enabled)(int id);
};

// The in-game menu provider table; its first field is its version (1).
struct PsxMenuProvider {
    intptr_t version;
    const char* name;
    void* ctx;
    int (*attach)(void* ctx, void* window, void* gl_context, const PsxMenuHost* host);
    int (*event)(void* ctx, const void* event);  // a platform::InputEvent
    int (*is_open)(void* ctx);
    void (*set_open)(void* ctx, int open);
    void (*draw)(void* ctx, int width, int height);
    void (*detach)(void* ctx);
    void* reserved;
};
static_assert(sizeof(PsxMenuHost) == 20 * sizeof(void*) && sizeof(PsxMenuProvider) == 10 * sizeof(void*));

typedef int (*PSXModControllerSource)(PSXModControllerState* out);

typedef int (*PSXModPadTransformFn)(const PSXModPadFrame* frame, PSXModPadOutput* out);
struct PSXModPadTransform {
    uint32_t struct_size;  // 24
    uint32_t allowed_types;
    uint32_t initial_type;
    uint32_t reserved;
    PSXModPadTransformFn callback;
};
static_assert(sizeof(PSXModPadTransform) == 24);

extern "C" {
int psx_host_pause_push(const char* reason);
void psx_host_pause_pop(void);
int psx_host_pause_depth(void);
const char* psx_host_pause_reason(void);

void psx_host_overlay_set_draw_cb(PsxHostDrawFn fn, void* ctx);
int psx_host_overlay_has_draw(void);
void psx_host_overlay_draw(int width, int height);
void psx_host_set_hud_draw_cb(PsxHostDrawFn fn, void* ctx);
void psx_host_hud_draw(int width, int height);

void psx_host_set_input_sink(PsxHostInputSink sink, void* ctx);
int psx_host_input_sink_dispatch(const void* event);
void psx_host_set_ui_capture(int on);
int psx_host_ui_capture_active(void);

int psx_menu_set_provider(const PsxMenuProvider* provider);
const PsxMenuProvider* psx_menu_provider(void);
void psx_menu_set_disc_ops(const void* ops);
const void* psx_menu_disc_ops(void);

int psx_mod_set_controller_source(int player, PSXModControllerSource source);
int psx_mod_set_controller_source_connected(int player, uint32_t connected);
int psx_mod_set_pad_transform(int player, const PSXModPadTransform* xf);
}

int mod_controller_source_present(int player);
int mod_controller_source_connected(int player);
void mod_controller_source_begin_frame(void);
int mod_controller_source_sample(int player, PSXModControllerState* out, int* released);
void mod_controller_source_reset(void);
void mod_pad_transform_reset(void);
int mod_pad_transform_initial_type(int player);
int mod_pad_transform_run(int player, const PSXModPadFrame* frame, const PSXModPadOutput* base, PSXModPadOutput* out);
// Both layers in order, as the presentation draws them over the frame.
void psx_host_layers_draw(int width, int height);
