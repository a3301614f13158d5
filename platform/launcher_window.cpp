/*
 * Creates the launcher's SDL window with its OpenGL context and hides SDL, OpenGL and the Dear
 * ImGui backends behind plain calls. launcher_platform_open comes first, then launcher_imgui_init;
 * a frame takes events, starts ImGui, renders and presents, and shutdown runs in reverse. Image
 * files are decoded to RGBA and then uploaded as textures. OpenGL functions live in one shared
 * table, valid while a context is current. The push functions queue made-up input, which comes
 * back through launcher_platform_next_event like real input.
 */
#include "platform/launcher_window.h"

#include <SDL.h>
#include <imgui.h>
#include <imgui_impl_opengl3.h>
#include <imgui_impl_sdl.h>
#include <stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file_read.h"
#include "platform/png_write.h"

namespace {

// GL 1.1 entry points the window needs besides Dear ImGui's renderer.
constexpr unsigned kGlTexture2D = 0x0DE1, kGlRgba = 0x1908, kGlUnsignedByte = 0x1401, kGlLinear = 0x2601,
                   kGlClampToEdge = 0x812F, kGlTexMinFilter = 0x2801, kGlTexMagFilter = 0x2800,
                   kGlTexWrapS = 0x2802, kGlTexWrapT = 0x2803, kGlUnpackAlignment = 0x0CF5,
                   kGlPackAlignment = 0x0D05, kGlMaxTextureSize = 0x0D33, kGlColorBufferBit = 0x4000;

// Filled at run time through SDL. Except for the ready check, use the members only after gl_ready
// has returned true.
struct Gl {
    void (*GenTextures)(int, unsigned*);
    void (*DeleteTextures)(int, const unsigned*);
    void (*BindTexture)(unsigned, unsigned);
    void (*TexParameteri)(unsigned, unsigned, int);
    void (*TexImage2D)(unsigned, int, int, int, int, int, unsigned, unsigned, const void*);
    void (*PixelStorei)(unsigned, int);
    void (*GetIntegerv)(unsigned, int*);
    void (*ReadPixels)(int, int, int, int, unsigned, unsigned, void*);
    void (*Viewport)(int, int, int, int);
    void (*ClearColor)(float, float, float, float);
    void (*Clear)(unsigned);
};
Gl s_gl{};
bool s_gl_loaded = false;

template <typename F>
void load(F& f, const char* name)
{
    // The target's own type drives the cast, so a wrong signature in Gl would not be noticed here.
    f = reinterpret_cast<F>(SDL_GL_GetProcAddress(name));
}

// Loads on first use and then answers from the flag. Without a current context, or with an entry
// missing, it returns false and the next call tries again.
bool gl_ready()
{
    if (s_gl_loaded) return true;
    if (!SDL_GL_GetCurrentContext()) return false;
    load(s_gl.GenTextures, "glGenTextures");
    load(s_gl.DeleteTextures, "glDeleteTextures");
    load(s_gl.BindTexture, "glBindTexture");
    load(s_gl.TexParameteri, "glTexParameteri");
    load(s_gl.TexImage2D, "glTexImage2D");
    load(s_gl.PixelStorei, "glPixelStorei");
    load(s_gl.GetIntegerv, "glGetIntegerv");
    load(s_gl.ReadPixels, "glReadPixels");
    load(s_gl.Viewport, "glViewport");
    load(s_gl.ClearColor, "glClearColor");
    load(s_gl.Clear, "glClear");
    s_gl_loaded = s_gl.GenTextures && s_gl.DeleteTextures && s_gl.BindTexture && s_gl.TexParameteri &&
                  s_gl.TexImage2D && s_gl.PixelStorei && s_gl.GetIntegerv && s_gl.ReadPixels && s_gl.Viewport &&
                  s_gl.ClearColor && s_gl.Clear;
    return s_gl_loaded;
}

// Null both for a null platform and for one whose window is closed, so callers need a single test.
SDL_Window* win(LauncherPlatform* p) { return p ? static_cast<SDL_Window*>(p->window) : nullptr; }

bool env_present(const char* name) { return std::getenv(name) != nullptr; }

// A forced size wins whatever the display, even display -1, and is placed at the origin. Otherwise
// an empty rectangle counts as no answer.
bool usable_bounds(int display, SDL_Rect* r)
{
    int w = 0, h = 0;
    if (launcher_parse_usable_bounds(std::getenv("KVT_FORCE_USABLE_BOUNDS"), &w, &h)) {
        *r = {0, 0, w, h};
        return true;
    }
    if (display < 0 || SDL_GetDisplayUsableBounds(display, r) != 0) return false;
    return r->w > 0 && r->h > 0;
}

// Sizes the window for the requested logical size and centres it in the usable area. It needs
// content_scale, so the metrics must have been refreshed before.
void place_window(LauncherPlatform* p, int req_w, int req_h)
{
    SDL_Window* w = win(p);
    const float c = p->content_scale > 0.0f ? p->content_scale : 1.0f;
    const int tw = int(float(req_w) * c), th = int(float(req_h) * c);
    SDL_Rect b{};
    if (!usable_bounds(SDL_GetWindowDisplayIndex(w), &b)) {
        // At scale 1 the window already has its size and centred place from creation.
        if (c == 1.0f) return;
        SDL_SetWindowSize(w, tw, th);
        SDL_SetWindowPosition(w, SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED);
        launcher_platform_refresh_metrics(p);
        return;
    }
    // 16 logical units on each side: at a scale of 1.5 that is 24 twice, 48 in all.
    const int margin = int(c * 16.0f) * 2;
    int top = 0, left = 0, bottom = 0, right = 0;
    SDL_GetWindowBordersSize(w, &top, &left, &bottom, &right);
    const int room_w = b.w - margin - (left + right), room_h = b.h - margin - (top + bottom);
    int sw = tw, sh = th;
    bool maximise = false;
    // A 1280x800 request in a 1366x768 area without borders has room for 1334x736, so it becomes
    // 1280x736 and is maximised. When the borders and margin leave no room at all, the requested
    // size stands.
    if (room_w >= 1 && room_h >= 1 && !(tw <= room_w && th <= room_h)) {
        sw = std::min(tw, room_w);
        sh = std::min(th, room_h);
        maximise = true;
    }
    SDL_SetWindowSize(w, sw, sh);
    // SDL positions the inside of the window, so the left and top borders are added. The maximum
    // keeps the title bar inside the area when the window is taller than it.
    const int x = b.x + left + std::max(0, (b.w - (left + sw + right)) / 2);
    const int y = std::max(b.y + top, b.y + top + (b.h - (top + sh + bottom)) / 2);
    SDL_SetWindowPosition(w, x, y);
    // Maximised last, after a size and place that fit have been set.
    if (maximise) SDL_MaximizeWindow(w);
    launcher_platform_refresh_metrics(p);
}

// Asks for four channels whatever the file holds. The caller frees the pixels with
// launcher_image_free; on failure the width and height are left as they were.
uint8_t* decode(const char* path, int* w, int* h)
{
    if (!path || !*path) return nullptr;
    int iw = 0, ih = 0, n = 0;
    std::FILE* f = psx::fopen_file_for_reading(path, false, nullptr);
    uint8_t* px = f ? stbi_load_from_file(f, &iw, &ih, &n, 4) : nullptr;
    if (f) std::fclose(f);
    if (!px) return nullptr;
    if (iw <= 0 || ih <= 0) {
        stbi_image_free(px);
        return nullptr;
    }
    if (w) *w = iw;
    if (h) *h = ih;
    return px;
}

// Reads only the image header first, so an oversized picture is refused before memory is spent on
// decoding it. An empty texture, with id 0, means failure.
LauncherTexture load_texture(const char* path, bool key, int tolerance)
{
    if (!path || !*path) return {};
    std::FILE* f = psx::fopen_file_for_reading(path, false, nullptr);
    if (!f) return {};
    int w = 0, h = 0, n = 0;
    const int known = stbi_info_from_file(f, &w, &h, &n);
    std::fclose(f);
    // At most 16777216 pixels, such as 4096x4096, or 64 MiB once decoded. The 64-bit product
    // cannot overflow.
    if (!known || w <= 0 || h <= 0 || int64_t(w) * h > 16777216) return {};
    if (gl_ready()) {
        int max_size = 0;
        s_gl.GetIntegerv(kGlMaxTextureSize, &max_size);
        // The driver would reject a larger upload, so the image is refused before it is decoded.
        if (max_size > 0 && (w > max_size || h > max_size)) return {};
    }
    uint8_t* px = decode(path, &w, &h);
    if (!px) return {};
    // Works on the pixels in memory, so it has to come before the upload.
    if (key) launcher_apply_colorkey(px, w, h, tolerance);
    const LauncherTexture t = launcher_texture_from_rgba(px, w, h);
    stbi_image_free(px);
    return t;
}

// Without a window of its own, falls back to the one with keyboard focus, which may also be null.
SDL_Window* focus_window(LauncherPlatform* p)
{
    SDL_Window* w = win(p);
    return w ? w : SDL_GetKeyboardFocus();
}

}  // namespace

// Accepts text such as "1280x720" with both numbers above zero. The outputs are written only on
// success.
bool launcher_parse_usable_bounds(const char* text, int* w, int* h)
{
    if (!text || !*text) return false;
    int a = 0, b = 0;
    if (std::sscanf(text, "%dx%d", &a, &b) != 2 || a <= 0 || b <= 0) return false;
    *w = a;
    *h = b;
    return true;
}

// Shrinks a request in proportion to fit the area less 64 units each way. For 1920x1080 in
// 1024x768, 960x704 is available and the scale is 0.5, giving 960x540; the height floor then
// raises it to 960x600. A request that fits, or an area too small to judge, leaves the size
// unchanged.
void launcher_fit_window_size(int usable_w, int usable_h, int req_w, int req_h, int* out_w, int* out_h)
{
    *out_w = req_w;
    *out_h = req_h;
    if (req_w <= 0 || req_h <= 0 || usable_w <= 64 || usable_h <= 64) return;
    const int avail_w = usable_w - 64, avail_h = usable_h - 64;
    if (req_w <= avail_w && req_h <= avail_h) return;
    const float s = std::min(float(avail_w) / float(req_w), float(avail_h) / float(req_h));
    if (!(s > 0.0f && s < 1.0f)) return;
    int w = int(float(req_w) * s), h = int(float(req_h) * s);
    // The thresholds are the floors plus the 64 units kept free (820 + 64, 600 + 64), so a raised
    // size still fits. Raising one side gives up the exact proportions.
    if (usable_w >= 884 && w < 820) w = 820;
    if (usable_h >= 664 && h < 600) h = 600;
    w = std::min(w, avail_w);
    h = std::min(h, avail_h);
    *out_w = w < 1 ? req_w : w;
    *out_h = h < 1 ? req_h : h;
}

float launcher_forced_scale(float reported, const char* forced)
{
    float scale = reported > 0.0f ? reported : 1.0f;
    if (forced && *forced) {
        const float f = std::strtof(forced, nullptr);
        // Only values above 1 and up to 4 override. Text that is no number reads as 0, so the
        // reported scale stays.
        if (f > 1.0f && f <= 4.0f) scale = f;
    }
    return scale;
}

// Returns 1 with the window and context stored, or 0 with neither. SDL itself stays started after
// a window or context failure; launcher_platform_close_window with quit_sdl ends it.
int launcher_platform_open(LauncherPlatform* p, const char* title, int req_w, int req_h,
                           void (*mark)(const char* label))
{
    if (!p) return 0;
    *p = {};
    if (mark) mark("tui:platform_open:begin");
    // Needed before SDL_Init when the program does not start through SDL's own main.
    SDL_SetMainReady();
    // Hints are set before SDL_Init so that the controller drivers start with them.
    SDL_SetHint("SDL_JOYSTICK_HIDAPI_PS5", "1");
    if (SDL_Init(SDL_INIT_VIDEO | SDL_INIT_GAMECONTROLLER | SDL_INIT_SENSOR) != 0) {
        std::fprintf(stderr, "[launcher] SDL_Init failed: %s\n", SDL_GetError());
        return 0;
    }
    SDL_version v{};
    SDL_GetVersion(&v);
    std::fprintf(stderr, "[launcher] SDL runtime %d.%d.%d (%s)\n", v.major, v.minor, v.patch, SDL_GetRevision());

    // These attributes affect only windows and contexts created afterwards. Version 3.3 core
    // matches the "#version 330" shaders that launcher_imgui_init asks for.
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MAJOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_MINOR_VERSION, 3);
    SDL_GL_SetAttribute(SDL_GL_CONTEXT_PROFILE_MASK, SDL_GL_CONTEXT_PROFILE_CORE);
    SDL_GL_SetAttribute(SDL_GL_DOUBLEBUFFER, 1);
    SDL_GL_SetAttribute(SDL_GL_DEPTH_SIZE, 0);
    Uint32 flags = SDL_WINDOW_OPENGL | SDL_WINDOW_RESIZABLE | SDL_WINDOW_ALLOW_HIGHDPI;
    if (env_present("KVT_SCRIPT") && env_present("KVT_TEST_HIDDEN")) flags |= SDL_WINDOW_HIDDEN;

    int w = req_w, h = req_h;
    if (req_w > 0 && req_h > 0) {
        SDL_Rect b{};
        // The first guess uses display 0 and no scale; place_window corrects it once the window's
        // real display and scale are known.
        if (usable_bounds(SDL_GetNumVideoDisplays() > 0 ? 0 : -1, &b)) launcher_fit_window_size(b.w, b.h, req_w, req_h, &w, &h);
    }
    SDL_Window* window = SDL_CreateWindow(title ? title : "Launcher", SDL_WINDOWPOS_CENTERED, SDL_WINDOWPOS_CENTERED,
                                          w, h, flags);
    if (!window) {
        std::fprintf(stderr, "[launcher] SDL_CreateWindow failed: %s\n", SDL_GetError());
        return 0;
    }
    p->window = window;
    SDL_GLContext ctx = SDL_GL_CreateContext(window);
    if (!ctx) {
        std::fprintf(stderr, "[launcher] SDL_GL_CreateContext failed: %s\n", SDL_GetError());
        SDL_DestroyWindow(window);
        // Reset so that later calls on the platform see no window instead of a destroyed one.
        p->window = nullptr;
        return 0;
    }
    p->gl_context = ctx;
    SDL_GL_MakeCurrent(window, ctx);
    // Asks for swaps in step with the display, which paces the frame loop.
    SDL_GL_SetSwapInterval(1);
    gl_ready();
    // Must come before place_window, which reads content_scale.
    launcher_platform_refresh_metrics(p);
    if (req_w > 0 && req_h > 0) place_window(p, req_w, req_h);
    if (mark) mark("tui:platform_open:window+gl_ready");
    return 1;
}

// Call it after a change of size or display. The logical size is what the layout uses, pixel_width
// and pixel_height are what OpenGL draws to, and content_scale turns logical units into window
// units.
void launcher_platform_refresh_metrics(LauncherPlatform* p)
{
    SDL_Window* w = win(p);
    if (!w) return;
    int ww = 0, wh = 0;
    SDL_GetWindowSize(w, &ww, &wh);
    SDL_GL_GetDrawableSize(w, &p->pixel_width, &p->pixel_height);
    // SDL 2 reports no content scale; where the drawable is larger than the
    // window (a scaled display) that ratio is the display's scale.
    float reported = 1.0f;
    // A 1920-wide window with a 3840-wide drawable reports 2. The logical width stays 1920 then,
    // as the system already scales the window.
    if (ww > 0 && p->pixel_width > ww) reported = float(p->pixel_width) / float(ww);
    p->display_scale = launcher_forced_scale(reported, std::getenv("KVT_FORCE_SCALE"));
    p->logical_width = ww;
    p->logical_height = wh;
    p->content_scale = 1.0f;
    // A scale forced on an unscaled drawable has to be made up for in the layout: at 1.5, a
    // 1920-wide window becomes 1280 logical units with a content_scale of 1.5.
    if (ww > 0 && p->display_scale > 1.0f && p->pixel_width == ww) {
        p->logical_width = int(float(ww) / p->display_scale);
        p->logical_height = int(float(wh) / p->display_scale);
        // Divided again after the rounding, so that logical width times scale gives the window
        // width: 1000 at 1.5 gives 666 units and a scale of about 1.5015.
        if (p->logical_width > 0) p->content_scale = float(ww) / float(p->logical_width);
    }
}

void launcher_platform_set_icon(LauncherPlatform* p, const char* path)
{
    SDL_Window* w = win(p);
    if (!w || !path || !*path) return;
    int iw = 0, ih = 0;
    uint8_t* px = launcher_image_load_rgba(path, &iw, &ih);
    if (!px) return;
    // The surface borrows the pixels instead of copying them, so they must outlive it and are
    // freed last. RGBA32 names the byte order in memory, whatever the machine's endianness.
    SDL_Surface* s = SDL_CreateRGBSurfaceWithFormatFrom(px, iw, ih, 32, iw * 4, SDL_PIXELFORMAT_RGBA32);
    if (s) {
        SDL_SetWindowIcon(w, s);
        SDL_FreeSurface(s);
    }
    launcher_image_free(px);
}

void launcher_platform_present(LauncherPlatform* p)
{
    if (SDL_Window* w = win(p)) SDL_GL_SwapWindow(w);
}

// Shut the ImGui backends down and free textures first, as both need the context. The context goes
// before the window it was made for.
void launcher_platform_close_window(LauncherPlatform* p, bool quit_sdl)
{
    if (!p) return;
    if (p->gl_context) SDL_GL_DeleteContext(static_cast<SDL_GLContext>(p->gl_context));
    if (p->window) SDL_DestroyWindow(win(p));
    p->gl_context = nullptr;
    p->window = nullptr;
    // Function addresses may belong to the context that is gone, so the next one loads them
    // afresh.
    s_gl_loaded = false;
    if (quit_sdl) SDL_Quit();
}

const char* launcher_platform_video_driver()
{
    // SDL returns null before video is started; callers get an empty string instead.
    const char* d = SDL_GetCurrentVideoDriver();
    return d ? d : "";
}

bool launcher_platform_window_minimized(LauncherPlatform* p)
{
    SDL_Window* w = win(p);
    return w && (SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED);
}

uint8_t* launcher_image_load_rgba(const char* path, int* width, int* height) { return decode(path, width, height); }

void launcher_image_free(uint8_t* pixels)
{
    if (pixels) stbi_image_free(pixels);
}

LauncherTexture launcher_texture_load(const char* path) { return load_texture(path, false, 0); }

LauncherTexture launcher_texture_load_colorkey(const char* path, int tolerance)
{
    return load_texture(path, true, tolerance);
}

// Makes pixels that match the top-left one transparent and keeps their colours. The tolerance
// applies to each channel: with a key of 255,0,255 and 8, the pixel 250,5,250 clears while
// 240,0,255 stays. A negative tolerance means an exact match.
void launcher_apply_colorkey(uint8_t* px, int w, int h, int tolerance)
{
    if (!px || w <= 0 || h <= 0) return;
    const int t = tolerance > 0 ? tolerance : 0;
    const int kr = px[0], kg = px[1], kb = px[2];
    const size_t n = size_t(w) * size_t(h);
    for (size_t i = 0; i < n; ++i) {
        uint8_t* q = px + i * 4;
        if (std::abs(q[0] - kr) <= t && std::abs(q[1] - kg) <= t && std::abs(q[2] - kb) <= t) q[3] = 0;
    }
}

// OpenGL copies the pixels, so the caller still owns its buffer. The returned id is released with
// launcher_texture_free.
LauncherTexture launcher_texture_from_rgba(const uint8_t* rgba, int width, int height)
{
    if (!rgba || width <= 0 || height <= 0 || !gl_ready()) return {};
    unsigned id = 0;
    s_gl.GenTextures(1, &id);
    if (!id) return {};
    s_gl.BindTexture(kGlTexture2D, id);
    // Rows are tightly packed; a leftover alignment of 8 would misread images of odd width.
    s_gl.PixelStorei(kGlUnpackAlignment, 1);
    // The default minifying filter expects mipmaps, and without them the texture would be
    // incomplete.
    s_gl.TexParameteri(kGlTexture2D, kGlTexMinFilter, int(kGlLinear));
    s_gl.TexParameteri(kGlTexture2D, kGlTexMagFilter, int(kGlLinear));
    s_gl.TexParameteri(kGlTexture2D, kGlTexWrapS, int(kGlClampToEdge));
    s_gl.TexParameteri(kGlTexture2D, kGlTexWrapT, int(kGlClampToEdge));
    s_gl.TexImage2D(kGlTexture2D, 0, int(kGlRgba), width, height, 0, kGlRgba, kGlUnsignedByte, rgba);
    s_gl.BindTexture(kGlTexture2D, 0);
    return {id, width, height};
}

void launcher_texture_free(LauncherTexture* t)
{
    if (!t || !t->id) return;
    // Without a current context there is nothing to delete from, and the id is only forgotten.
    // Clearing it makes a second call do nothing.
    if (gl_ready()) s_gl.DeleteTextures(1, &t->id);
    t->id = 0;
}

// Reads back the current frame, so call it after rendering and before presenting; the back
// buffer's content is undefined after a swap. Width and height are in pixels, not logical units.
int launcher_capture_png(const char* path, int w, int h)
{
    const char* shown = path ? path : "";
    if (w <= 0 || h <= 0 || !path || !gl_ready()) {
        std::fprintf(stderr, "[dbg] shot FAILED -> %s\n", shown);
        return 0;
    }
    std::vector<uint8_t> rgba(size_t(w) * h * 4), rgb(size_t(w) * h * 3);
    // Keeps the rows tightly packed to match the buffer.
    s_gl.PixelStorei(kGlPackAlignment, 1);
    s_gl.ReadPixels(0, 0, w, h, kGlRgba, kGlUnsignedByte, rgba.data());
    for (int y = 0; y < h; ++y) {
        // OpenGL's first row is the bottom one, a PNG's is the top one: with a height of 3, output
        // row 0 takes row 2.
        const uint8_t* src = rgba.data() + size_t(h - 1 - y) * w * 4;
        uint8_t* dst = rgb.data() + size_t(y) * w * 3;
        for (int x = 0; x < w; ++x) std::memcpy(dst + x * 3, src + x * 4, 3);
    }
    if (!png_save_rgb(path, rgb.data(), w, h)) {
        std::fprintf(stderr, "[dbg] shot FAILED -> %s\n", shown);
        return 0;
    }
    std::fprintf(stderr, "[dbg] shot -> %s (%dx%d)\n", path, w, h);
    return 1;
}

// Waits up to timeout_ms, or only polls when it is 0 or less. Returns 0 without touching out when
// nothing came, so call it until then to drain the queue.
int launcher_platform_next_event(int timeout_ms, LauncherEvent* out)
{
    SDL_Event e;
    const int got = timeout_ms > 0 ? SDL_WaitEventTimeout(&e, timeout_ms) : SDL_PollEvent(&e);
    if (!got) return 0;
    static_assert(sizeof(SDL_Event) <= sizeof(out->raw));
    *out = {};
    // The whole SDL event travels along so that launcher_imgui_process can replay it, including
    // kinds not translated here.
    std::memcpy(out->raw, &e, sizeof e);
    switch (e.type) {
    case SDL_QUIT:
        out->kind = LauncherEventKind::Quit;
        break;
    case SDL_WINDOWEVENT:
        // A close request for the window is treated like quitting the program.
        out->kind = e.window.event == SDL_WINDOWEVENT_CLOSE ? LauncherEventKind::Quit : LauncherEventKind::Other;
        break;
    case SDL_KEYDOWN:
    case SDL_KEYUP:
        out->kind = e.type == SDL_KEYDOWN ? LauncherEventKind::KeyDown : LauncherEventKind::KeyUp;
        out->scancode = int(e.key.keysym.scancode);
        out->repeat = e.key.repeat;
        out->mods = int(e.key.keysym.mod);
        break;
    case SDL_MOUSEBUTTONDOWN:
    case SDL_MOUSEBUTTONUP:
        // A release arrives as Other, though its button and position are still filled in.
        out->kind = e.type == SDL_MOUSEBUTTONDOWN ? LauncherEventKind::MouseButtonDown : LauncherEventKind::Other;
        out->button = e.button.button;
        out->x = float(e.button.x);
        out->y = float(e.button.y);
        break;
    case SDL_MOUSEMOTION:
        out->kind = LauncherEventKind::MouseMotion;
        out->x = float(e.motion.x);
        out->y = float(e.motion.y);
        break;
    case SDL_CONTROLLERBUTTONDOWN:
    case SDL_CONTROLLERBUTTONUP:
        out->kind = e.type == SDL_CONTROLLERBUTTONDOWN ? LauncherEventKind::PadButtonDown : LauncherEventKind::PadButtonUp;
        // The same instance id that launcher_input_poll reports, so events and polled pads can be
        // matched.
        out->pad_id = uint32_t(e.cbutton.which);
        out->button = e.cbutton.button;
        break;
    case SDL_CONTROLLERAXISMOTION:
        out->kind = LauncherEventKind::PadAxis;
        out->pad_id = uint32_t(e.caxis.which);
        out->axis = e.caxis.axis;
        out->value = e.caxis.value;
        break;
    case SDL_JOYBUTTONDOWN:
        out->kind = LauncherEventKind::JoyButtonDown;
        out->pad_id = uint32_t(e.jbutton.which);
        out->button = e.jbutton.button;
        break;
    default:
        out->kind = LauncherEventKind::Other;
        break;
    }
    return 1;
}

bool launcher_imgui_init(LauncherPlatform* p)
{
    if (!win(p) || !p->gl_context) return false;
    // The renderer starts only if the SDL backend did. An ImGui context must exist already.
    return ImGui_ImplSDL2_InitForOpenGL(win(p), p->gl_context) && ImGui_ImplOpenGL3_Init("#version 330");
}

// Pass events of kind Other as well: text input and focus changes reach ImGui only this way.
void launcher_imgui_process(const LauncherEvent* e)
{
    SDL_Event raw;
    std::memcpy(&raw, e->raw, sizeof raw);
    ImGui_ImplSDL2_ProcessEvent(&raw);
}

// Call it before ImGui::NewFrame, which uses the display size and input that the backends supply
// here.
void launcher_imgui_new_frame()
{
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplSDL2_NewFrame();
}

// ImGui::Render must have run, since its draw data is used here. The viewport is in pixels, so a
// scaled display is covered in full.
void launcher_imgui_render_and_clear(LauncherPlatform* p, const float c[4])
{
    if (gl_ready()) {
        s_gl.Viewport(0, 0, p->pixel_width, p->pixel_height);
        s_gl.ClearColor(c[0], c[1], c[2], c[3]);
        s_gl.Clear(kGlColorBufferBit);
    }
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
}

// Call it between frames after changing the font atlas. The old texture is dropped first so that
// its handle is not lost.
void launcher_imgui_rebuild_fonts()
{
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
}

// The reverse of the start order, and while the context still exists, because the renderer deletes
// its own objects.
void launcher_imgui_shutdown()
{
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplSDL2_Shutdown();
}

// Queues a move, a press and a release in that order, so the interface knows what is under the
// pointer before the press. The coordinates are in window units and lose their fraction.
void launcher_push_click(LauncherPlatform* p, float x, float y, bool move_pointer)
{
    SDL_Window* w = focus_window(p);
    const Uint32 id = w ? SDL_GetWindowID(w) : 0;
    if (move_pointer && w) SDL_WarpMouseInWindow(w, int(x), int(y));
    SDL_Event e{};
    e.type = SDL_MOUSEMOTION;
    e.motion.windowID = id;
    e.motion.x = int(x);
    e.motion.y = int(y);
    SDL_PushEvent(&e);
    e = {};
    e.type = SDL_MOUSEBUTTONDOWN;
    e.button.windowID = id;
    e.button.button = SDL_BUTTON_LEFT;
    e.button.state = SDL_PRESSED;
    e.button.clicks = 1;
    e.button.x = int(x);
    e.button.y = int(y);
    SDL_PushEvent(&e);
    // The release reuses the press event, so both carry the same button, window and position.
    e.type = SDL_MOUSEBUTTONUP;
    e.button.state = SDL_RELEASED;
    SDL_PushEvent(&e);
}

// Fills in the scancode from the current keyboard layout, because launcher_platform_next_event
// passes on only that. Modifiers stay clear. The returned record shows what was sent, and a result
// of 1 means that SDL queued it.
LauncherPushedKey launcher_push_keycode(LauncherPlatform* p, int keycode, bool down)
{
    SDL_Window* w = focus_window(p);
    SDL_Event e{};
    e.type = down ? SDL_KEYDOWN : SDL_KEYUP;
    e.key.windowID = w ? SDL_GetWindowID(w) : 0;
    e.key.state = down ? SDL_PRESSED : SDL_RELEASED;
    e.key.keysym.sym = SDL_Keycode(keycode);
    e.key.keysym.scancode = SDL_GetScancodeFromKey(SDL_Keycode(keycode));
    LauncherPushedKey pushed;
    pushed.keycode = keycode;
    pushed.scancode = int(e.key.keysym.scancode);
    pushed.window = e.key.windowID;
    pushed.result = SDL_PushEvent(&e);
    return pushed;
}

// True means the name was known; whether SDL queued the event is in pushed->result.
bool launcher_push_key(LauncherPlatform* p, const char* name, bool down, LauncherPushedKey* pushed)
{
    if (!name) return false;
    const SDL_Keycode k = std::strcmp(name, "escape") == 0 ? SDLK_ESCAPE : SDL_GetKeyFromName(name);
    if (k == SDLK_UNKNOWN) return false;
    const LauncherPushedKey sent = launcher_push_keycode(p, int(k), down);
    if (pushed) *pushed = sent;
    return true;
}

void launcher_push_text(LauncherPlatform* p, const char* text)
{
    SDL_Window* w = focus_window(p);
    SDL_Event e{};
    e.type = SDL_TEXTINPUT;
    e.text.windowID = w ? SDL_GetWindowID(w) : 0;
    // Longer text is cut to the event's fixed array: 32 bytes in SDL 2, the last one for the
    // terminator.
    std::snprintf(e.text.text, sizeof e.text.text, "%s", text ? text : "");
    SDL_PushEvent(&e);
}

void launcher_push_pad_button(int button, bool down)
{
    SDL_Event e{};
    e.type = down ? SDL_CONTROLLERBUTTONDOWN : SDL_CONTROLLERBUTTONUP;
    // The same id as in launcher_push_pad_axis, so both read as one pad. Only events are made:
    // polled button state does not change.
    e.cbutton.which = 42;
    e.cbutton.button = Uint8(button);
    e.cbutton.state = down ? SDL_PRESSED : SDL_RELEASED;
    SDL_PushEvent(&e);
}

void launcher_push_pad_axis(int axis, int value)
{
    SDL_Event e{};
    e.type = SDL_CONTROLLERAXISMOTION;
    e.caxis.which = 42;
    e.caxis.axis = Uint8(axis);
    // Stored as a signed 16-bit number, so pass values from -32768 to 32767.
    e.caxis.value = Sint16(value);
    SDL_PushEvent(&e);
}

// Takes window units, not logical ones. The metrics are refreshed at once, so the next layout does
// not have to wait for a resize event.
void launcher_platform_resize(LauncherPlatform* p, int w, int h)
{
    if (SDL_Window* window = win(p)) {
        SDL_SetWindowSize(window, w, h);
        launcher_platform_refresh_metrics(p);
    }
}
