/*
 * Wraps SDL windows, 2D renderers and textures in small heap objects, so callers only hold opaque
 * handles. Creation returns null on failure; the matching destroy call accepts null and frees the
 * SDL object before its wrapper. Creating a window starts the video subsystem on demand, and
 * renderers and then textures are built on top of it. Pixels travel through texture_update,
 * renderer_copy and renderer_present, while pump_events separately empties the event queue of what
 * is not kept for input.
 */
#include "platform/platform_video.h"

#include <SDL.h>

#include <cstdlib>
#include <cstring>

#include "platform/quit_signal.h"
#include "platform/sdl_window.h"

namespace platform {

struct Renderer {
    SDL_Renderer* sdl;
    uint64_t serial;
};
struct Texture {
    SDL_Texture* sdl;
};

namespace {

SDL_Rect to_sdl(const Rect& r) { return SDL_Rect{r.x, r.y, r.w, r.h}; }

// Starts at 1 because renderer_serial answers 0 for a null renderer.
uint64_t s_next_renderer_serial = 1;

}  // namespace

bool video_init(std::string* error)
{
    // SDL counts subsystem starts. Returning early keeps this module at one reference however
    // often it is called, so the single quit in video_quit balances it.
    if (SDL_WasInit(SDL_INIT_VIDEO)) return true;
    // The hint has to be set before SDL starts, since SDL decides during initialisation whether to
    // install its own signal handlers.
    sdl_keep_signals();
    if (SDL_InitSubSystem(SDL_INIT_VIDEO) == 0) return true;
    if (error) *error = SDL_GetError();
    return false;
}

bool display_available(std::string* why)
{
    if (!video_init(why)) return false;
    const char* driver = SDL_GetCurrentVideoDriver();
    // A missing driver name counts as having no display too.
    const bool stand_in = !driver || !std::strcmp(driver, "offscreen") || !std::strcmp(driver, "dummy") ||
                          !std::strcmp(driver, "evdev");
    const char* chosen = std::getenv("SDL_VIDEODRIVER");
    if (!stand_in || (chosen && *chosen)) return true;
    if (why) *why = "no display is available (neither DISPLAY nor WAYLAND_DISPLAY is set)";
    return false;
}

void video_quit()
{
    if (!SDL_WasInit(SDL_INIT_VIDEO)) return;
    // The crosshair cursor belongs to the video subsystem, so it is freed while that is still
    // running. This also clears the kept pointer, so a later restart makes a new cursor.
    cursor_release();
    SDL_QuitSubSystem(SDL_INIT_VIDEO);
}

const char* last_error() { return SDL_GetError(); }

Window* window_create(const char* title, int width, int height, bool hidden, std::string* error, bool opengl,
                      bool vulkan)
{
    if (!video_init(error)) return nullptr;
    Uint32 flags = SDL_WINDOW_RESIZABLE;
    flags |= hidden ? SDL_WINDOW_HIDDEN : SDL_WINDOW_SHOWN;
    if (vulkan) flags |= SDL_WINDOW_VULKAN;
    if (opengl) {
        // The pixel format is fixed when the window is made, so the context's needs go first.
        flags |= SDL_WINDOW_OPENGL;
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
        SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
        SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
        SDL_GL_SetAttribute(SDL_GL_STENCIL_SIZE, 8);
    }
    SDL_Window* w = SDL_CreateWindow(title ? title : "", SDL_WINDOWPOS_CENTERED,
                                     SDL_WINDOWPOS_CENTERED, width, height, flags);
    if (!w) {
        if (error) *error = SDL_GetError();
        return nullptr;
    }
    return new Window{w};
}

void window_destroy(Window* window)
{
    if (!window) return;
    SDL_DestroyWindow(window->sdl);
    delete window;
}

int window_display(Window* window) { return window ? SDL_GetWindowDisplayIndex(window->sdl) : -1; }

void window_size(Window* window, int* w, int* h)
{
    int ww = 0, hh = 0;
    if (window) SDL_GetWindowSize(window->sdl, &ww, &hh);
    if (w) *w = ww;
    if (h) *h = hh;
}

bool display_current_mode(int display, DisplayMode* out)
{
    SDL_DisplayMode m{};
    if (SDL_GetCurrentDisplayMode(display, &m) != 0) return false;
    if (out) *out = DisplayMode{m.w, m.h, m.refresh_rate};
    return true;
}

std::vector<DisplayMode> display_modes(int display)
{
    std::vector<DisplayMode> modes;
    // A failure gives a negative count, so the loop is skipped and the list comes back empty.
    // Modes that cannot be read are left out, so an index here need not match SDL's mode index.
    int n = SDL_GetNumDisplayModes(display);
    for (int i = 0; i < n; ++i) {
        SDL_DisplayMode m{};
        if (SDL_GetDisplayMode(display, i, &m) == 0) modes.push_back({m.w, m.h, m.refresh_rate});
    }
    return modes;
}

Renderer* renderer_create(Window* window)
{
    if (!window) return nullptr;
    SDL_Renderer* r = SDL_CreateRenderer(window->sdl, -1, 0);
    // The counter advances only when SDL made a renderer, so failed attempts use up no serial.
    return r ? new Renderer{r, s_next_renderer_serial++} : nullptr;
}

void renderer_destroy(Renderer* renderer)
{
    if (!renderer) return;
    // SDL frees a renderer's textures along with it. Destroy the Texture wrappers first, or their
    // SDL pointers are left dangling.
    SDL_DestroyRenderer(renderer->sdl);
    delete renderer;
}

uint64_t renderer_serial(const Renderer* renderer) { return renderer ? renderer->serial : 0; }

bool renderer_set_vsync(Renderer* renderer, bool on)
{
    return renderer && SDL_RenderSetVSync(renderer->sdl, on ? 1 : 0) == 0;
}

bool renderer_set_logical_size(Renderer* renderer, int w, int h)
{
    return renderer && SDL_RenderSetLogicalSize(renderer->sdl, w, h) == 0;
}

void renderer_logical_size(Renderer* renderer, int* w, int* h)
{
    int ww = 0, hh = 0;
    if (renderer) SDL_RenderGetLogicalSize(renderer->sdl, &ww, &hh);
    if (w) *w = ww;
    if (h) *h = hh;
}

bool renderer_output_size(Renderer* renderer, int* w, int* h)
{
    int ww = 0, hh = 0;
    // On a null renderer or a failed query the outputs are still written, and the false result
    // tells that apart from a real size.
    bool ok = renderer && SDL_GetRendererOutputSize(renderer->sdl, &ww, &hh) == 0;
    if (w) *w = ww;
    if (h) *h = hh;
    return ok;
}

void renderer_clear(Renderer* renderer, uint32_t argb)
{
    if (!renderer) return;
    // SDL takes red, green, blue, alpha, while the value holds alpha on top. Each cast keeps the
    // low 8 bits: 0xFF204060 gives red 0x20, green 0x40, blue 0x60 and alpha 0xFF.
    SDL_SetRenderDrawColor(renderer->sdl, Uint8(argb >> 16), Uint8(argb >> 8), Uint8(argb),
                           Uint8(argb >> 24));
    SDL_RenderClear(renderer->sdl);
}

bool renderer_copy(Renderer* renderer, Texture* texture, const Rect* src, const Rect* dst)
{
    if (!renderer || !texture) return false;
    SDL_Rect s{}, d{};
    if (src) s = to_sdl(*src);
    if (dst) d = to_sdl(*dst);
    // A null rectangle has to stay null for SDL, where it means the whole texture or the whole
    // target; passing the zeroed local instead would copy an empty area.
    return SDL_RenderCopy(renderer->sdl, texture->sdl, src ? &s : nullptr, dst ? &d : nullptr) == 0;
}

bool renderer_present(Renderer* renderer)
{
    if (!renderer) return false;
    SDL_RenderPresent(renderer->sdl);
    // SDL's present call returns nothing, so true only says that there was a renderer to present.
    return true;
}

bool renderer_read_rgb(Renderer* renderer, std::vector<uint8_t>* rgb, int* w, int* h)
{
    int ow = 0, oh = 0;
    if (!renderer || !rgb || SDL_GetRendererOutputSize(renderer->sdl, &ow, &oh) != 0 || ow <= 0 ||
        oh <= 0)
        return false;
    // Three bytes per pixel without row padding: 640 x 480 needs 921600 bytes at a pitch of 1920.
    // If the read then fails, the vector has already been resized, but *w and *h keep their old
    // values.
    rgb->assign(size_t(ow) * size_t(oh) * 3, 0);
    if (SDL_RenderReadPixels(renderer->sdl, nullptr, SDL_PIXELFORMAT_RGB24, rgb->data(), ow * 3) !=
        0)
        return false;
    if (w) *w = ow;
    if (h) *h = oh;
    return true;
}

Texture* texture_create_argb(Renderer* renderer, int w, int h)
{
    if (!renderer) return nullptr;
    // Streaming access suits textures whose pixels change often from the CPU, as texture_update
    // does.
    SDL_Texture* t = SDL_CreateTexture(renderer->sdl, SDL_PIXELFORMAT_ARGB8888,
                                       SDL_TEXTUREACCESS_STREAMING, w, h);
    return t ? new Texture{t} : nullptr;
}

void texture_destroy(Texture* texture)
{
    if (!texture) return;
    SDL_DestroyTexture(texture->sdl);
    delete texture;
}

bool texture_set_scale_mode(Texture* texture, int mode)
{
    return texture && SDL_SetTextureScaleMode(texture->sdl, mode == 0 ? SDL_ScaleModeNearest
                                                                      : SDL_ScaleModeLinear) == 0;
}

bool texture_set_alpha_blend(Texture* texture)
{
    return texture && SDL_SetTextureBlendMode(texture->sdl, SDL_BLENDMODE_BLEND) == 0;
}

bool texture_update(Texture* texture, const Rect* rect, const void* pixels, int pitch_bytes)
{
    if (!texture || !pixels) return false;
    SDL_Rect r{};
    if (rect) r = to_sdl(*rect);
    // The pitch is the byte length of one source row, so a caller can upload part of a wider
    // picture by passing the full picture's pitch.
    return SDL_UpdateTexture(texture->sdl, rect ? &r : nullptr, pixels, pitch_bytes) == 0;
}

bool pump_events()
{
    bool quit = false;
    SDL_PumpEvents();
    SDL_Event batch[64];
    // Keys, mouse and gamepad events stay queued for the frame's input phase;
    // everything else is taken here, so the queue never fills.
    const Uint32 ranges[][2] = {{SDL_FIRSTEVENT, SDL_KEYDOWN - 1},
                                {SDL_KEYUP + 1, SDL_MOUSEMOTION - 1},
                                {SDL_MOUSEWHEEL + 1, SDL_CONTROLLERBUTTONDOWN - 1},
                                {SDL_CONTROLLERDEVICEREMOVED + 1, SDL_LASTEVENT}};
    for (const auto& r : ranges) {
        for (;;) {
            // Takes up to 64 events at a time until none are left or SDL reports an error. With
            // 150 waiting in a range, the calls return 64, 64, 22 and then 0. Draining goes on
            // after a quit event, so nothing behind it is left over.
            const int n = SDL_PeepEvents(batch, 64, SDL_GETEVENT, r[0], r[1]);
            if (n <= 0) break;
            for (int i = 0; i < n; ++i)
                if (batch[i].type == SDL_QUIT) quit = true;
        }
    }
    return quit;
}

void discard_quit_events()
{
    if (!SDL_WasInit(SDL_INIT_EVENTS)) return;
    // Pumping first turns requests still held by the window system into queued events, so the
    // flush catches them as well.
    SDL_PumpEvents();
    SDL_FlushEvent(SDL_QUIT);
}

}  // namespace platform
