#pragma once
// The game window's shape: its first size for the display aspect, windowed,
// borderless desktop and exclusive full screen, its icon, and the display
// aspect with the widescreen projection that geometry and the GPU layer use.
#include <cstdint>

#include "present/video_state.h"

struct PsxWindowFullscreen {
    int32_t mode;  // 0 windowed, 1 borderless desktop, 2 exclusive
    int32_t x, y, w, h;  // windowed geometry, saved when windowed mode is left
    uint8_t maximized, bordered, resizable, cursor_visible;
};
extern PsxWindowFullscreen s_window_fullscreen;

// Display aspect and widescreen projection.
extern int32_t g_video_aspect_num, g_video_aspect_den;
extern bool g_ws_adaptive_view;
extern int32_t g_ws_adaptive_max_num, g_ws_adaptive_max_den;
extern int32_t g_ws_native_wide;
extern int32_t g_ws_projection_mode;  // -1: compute again
extern int32_t g_ws_projection_num, g_ws_projection_den;
extern bool g_ws_engaged;             // the pre-game hold: 4:3 until the game's entry point
extern uint32_t g_ws_anchor_addr;
extern uint8_t g_ws_hud_sprt;
extern int32_t g_netplay_local_viewport, g_netplay_local_viewport_projection;

// Initial window size for num:den; *w holds the configured width (<= 0 automatic).
void clamp_window_aspect(int* w, int* h, int num, int den);
// 0 on success or when nothing had to change, -1 on failure (the mode stays).
int psx_window_fullscreen_set(platform::Window* window, PsxWindowFullscreen* state, int mode);
// The fresh windowed record the session starts from.
PsxWindowFullscreen psx_window_fullscreen_initial(void);

// "lumivane.png" beside the program (or its AppImage), else "".
const char* psx_window_icon_path(const char* argv0);
void psx_apply_window_icon(platform::Window* window, const char* argv0);
// The bezel a mod selected, its path taken from the program's folder, handed
// to the OpenGL renderer; a file that cannot be read or decoded is reported
// and the game goes on without it.
void psx_apply_bezel_artwork(const char* argv0);

void refresh_widescreen_projection(void);
void psx_ws_set_native_wide(int on);
int psx_ws_get_native_wide(void);
// The per-VBlank aspect step: adaptive aspect from the window, then the pre-game hold and projection.
void host_display_aspect_step(void);
// Hands a display aspect to the renderers and the software presentation at once.
void host_apply_display_aspect(int32_t num, int32_t den);

int psx_debug_display_aspect(int num, int den, int adaptive);
int psx_debug_window_size(int w, int h);

// Forgets the projection and hold (a new session, tests).
void host_window_projection_reset(void);
