#pragma once
// The launcher's window: an SDL window with an OpenGL 3.3 core context sized
// to the display the player has, its logical size and scales for the
// interface, image textures for the views, and the Dear ImGui platform and
// renderer glue. Everything runs on the launcher's main thread.
#include <cstdint>

struct LauncherPlatform {
    void* window;      // SDL window, null when not open
    void* gl_context;  // SDL GL context, null when not open
    int logical_width;
    int logical_height;
    int pixel_width;
    int pixel_height;
    float display_scale;  // content scale of the window's display (1 when none)
    float content_scale;  // window coordinates per logical unit
    bool quit_requested;
};

struct LauncherTexture {
    uint32_t id;  // GL texture name, 0: none
    int width;
    int height;
};

// 1 when window and context are ready; marks are printed through mark (may be null).
int launcher_platform_open(LauncherPlatform* p, const char* title, int logical_width, int logical_height,
                           void (*mark)(const char* label));
void launcher_platform_refresh_metrics(LauncherPlatform* p);
void launcher_platform_set_icon(LauncherPlatform* p, const char* path);
void launcher_platform_present(LauncherPlatform* p);
// Destroys context and window; SDL itself is shut down when quit_sdl is set.
void launcher_platform_close_window(LauncherPlatform* p, bool quit_sdl);
const char* launcher_platform_video_driver();

// The requested window size fitted to usable bounds (width, height of the
// usable area; 0 or less: unknown).
void launcher_fit_window_size(int usable_w, int usable_h, int req_w, int req_h, int* out_w, int* out_h);
// The display scale a platform reports, with KVT_FORCE_SCALE's override
// (used only in (1, 4]).
float launcher_forced_scale(float reported, const char* forced);
// Usable bounds from KVT_FORCE_USABLE_BOUNDS' text "WxH"; false when it does not apply.
bool launcher_parse_usable_bounds(const char* text, int* w, int* h);

uint8_t* launcher_image_load_rgba(const char* path, int* width, int* height);
void launcher_image_free(uint8_t* pixels);
LauncherTexture launcher_texture_load(const char* path);
LauncherTexture launcher_texture_load_colorkey(const char* path, int tolerance);
LauncherTexture launcher_texture_from_rgba(const uint8_t* rgba, int width, int height);
void launcher_texture_free(LauncherTexture* texture);
// Pixels whose RGB each lie within tolerance of the first pixel's become transparent.
void launcher_apply_colorkey(uint8_t* rgba, int width, int height, int tolerance);

// Framebuffer to PNG (top row first); 1 on success.
int launcher_capture_png(const char* path, int width, int height);

// Window events, as the interface loop routes them.
enum class LauncherEventKind {
    None,
    Quit,
    KeyDown,
    KeyUp,
    MouseButtonDown,
    MouseMotion,
    PadButtonDown,
    PadButtonUp,
    PadAxis,
    JoyButtonDown,
    Other,
};

struct LauncherEvent {
    LauncherEventKind kind;
    int scancode;
    int repeat;
    int mods;  // modifier mask as the key map stores it
    int button;
    uint32_t pad_id;
    int axis;
    int value;
    float x, y;  // pointer position of mouse events, window coordinates
    alignas(8) unsigned char raw[64];  // the SDL event, for the interface backend
};

// Waits up to timeout_ms for the first event (0: no wait); 1 with an event.
int launcher_platform_next_event(int timeout_ms, LauncherEvent* out);
bool launcher_platform_window_minimized(LauncherPlatform* p);

// Dear ImGui over the window: SDL platform backend and OpenGL 3 renderer.
bool launcher_imgui_init(LauncherPlatform* p);
void launcher_imgui_process(const LauncherEvent* e);
void launcher_imgui_new_frame();
void launcher_imgui_render_and_clear(LauncherPlatform* p, const float clear_rgba[4]);
void launcher_imgui_rebuild_fonts();
void launcher_imgui_shutdown();

// Synthetic input for scripted runs and tests; pushed into the event queue.
void launcher_push_click(LauncherPlatform* p, float x, float y, bool move_pointer);
// False when SDL does not know the key name ("escape" is Escape).
// What a pushed key event carried and SDL_PushEvent's answer, for traces.
struct LauncherPushedKey {
    int keycode = 0, scancode = 0;
    uint32_t window = 0;
    int result = 0;
};
bool launcher_push_key(LauncherPlatform* p, const char* name, bool down, LauncherPushedKey* pushed);
LauncherPushedKey launcher_push_keycode(LauncherPlatform* p, int keycode, bool down);
void launcher_push_text(LauncherPlatform* p, const char* text);
void launcher_push_pad_button(int button, bool down);
void launcher_push_pad_axis(int axis, int value);
void launcher_platform_resize(LauncherPlatform* p, int w, int h);
