#pragma once
// Window, 2D renderer, streaming textures and display modes. Callers hold opaque
// handles so that no SDL type leaks out of this folder.
#include <cstdint>
#include <string>
#include <vector>

namespace platform {

struct Window;
struct Renderer;
struct Texture;

struct Rect {
    int x, y, w, h;
};

struct DisplayMode {
    int width;
    int height;
    int refresh_hz;  // 0 when the driver does not know it
};

// Starts the video subsystem (idempotent). False with a message on failure.
bool video_init(std::string* error);
void video_quit();
const char* last_error();
// Whether a window can be seen: the video system found a real display, not
// the offscreen or dummy stand-in it falls back to when there is none (which
// SDL_VIDEODRIVER may still choose on purpose, for scripted runs). Starts the
// video subsystem; false with the reason in *why.
bool display_available(std::string* why);

// opengl: the window carries an OpenGL drawable (platform_gl.h) instead of a 2D renderer;
// vulkan: it can carry a Vulkan surface (platform_vulkan.h).
Window* window_create(const char* title, int width, int height, bool hidden, std::string* error,
                      bool opengl = false, bool vulkan = false);
void window_destroy(Window* window);
// Display the window is on: 0 is the primary display, negative on failure.
int window_display(Window* window);
void window_size(Window* window, int* w, int* h);

bool display_current_mode(int display, DisplayMode* out);
std::vector<DisplayMode> display_modes(int display);

// Renderer with no driver preference; vsync is a separate switch.
Renderer* renderer_create(Window* window);
void renderer_destroy(Renderer* renderer);
// Never reused, unlike the handle's address: tells caches that a renderer changed.
uint64_t renderer_serial(const Renderer* renderer);
bool renderer_set_vsync(Renderer* renderer, bool on);
// Logical presentation of w x h, letterboxed into the output.
bool renderer_set_logical_size(Renderer* renderer, int w, int h);
void renderer_logical_size(Renderer* renderer, int* w, int* h);
bool renderer_output_size(Renderer* renderer, int* w, int* h);
void renderer_clear(Renderer* renderer, uint32_t argb);
bool renderer_copy(Renderer* renderer, Texture* texture, const Rect* src, const Rect* dst);
bool renderer_present(Renderer* renderer);
// Reads the whole current target as tightly packed RGB bytes (3 per pixel).
bool renderer_read_rgb(Renderer* renderer, std::vector<uint8_t>* rgb, int* w, int* h);

// Streaming 0xAARRGGBB texture.
Texture* texture_create_argb(Renderer* renderer, int w, int h);
void texture_destroy(Texture* texture);
// mode 0 nearest, 1 linear (anything else counts as linear).
bool texture_set_scale_mode(Texture* texture, int mode);
bool texture_set_alpha_blend(Texture* texture);
bool texture_update(Texture* texture, const Rect* rect, const void* pixels, int pitch_bytes);

// Drains pending window-system events; true when the user asked to quit.
bool pump_events();
// Drops the quit requests already queued, leaving every other event.
void discard_quit_events();

}  // namespace platform
