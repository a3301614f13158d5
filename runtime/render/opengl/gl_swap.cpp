// The end of every present: the held frame, on-screen images, screenshots and
// the swap itself, with the slow-swap rule that turns off a driver vsync that
// blocks.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_gl.h"
#include "runtime/bus/diag_services.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/thread/render_thread.h"
#include "platform/png_write.h"

using namespace glr;

namespace glr {

namespace {

// A swap counts as slow only above this. gl_window_swap does not zero the count after a fast swap,
// so the three slow ones need not follow each other.
constexpr uint64_t kSlowSwapMs = 250;
constexpr int32_t kSlowSwapsBeforeVsyncOff = 3;
constexpr int32_t kOsdBaseHeight = 480;
constexpr int32_t kOsdMaxScale = 8;
// One bucket per millisecond; the last one, 63, also takes every longer gap.
constexpr uint64_t kGapBuckets = 64;
constexpr int kLatencySwapBegin = 2, kLatencySwapEnd = 3;  // points of the host's latency ring
// Where an on-screen image goes: 0 top left, 1 right middle, 2 top right, 3 bottom centre.
constexpr int32_t kOsdBottom = 3;

// A copy of the host's callbacks, all null until set, so each use tests its pointer first.
GlHostHooks s_hooks{};


// Places one image: k is the pixel scale, m the margin from the window's edge and where the place,
// as numbered above.
void draw_osd_pixels(const uint32_t* px, int32_t w, int32_t h, int32_t W, int32_t H, int32_t k, int32_t m,
                     int32_t where)
{
    if (where == kOsdBottom) {
        // The rewind panel: as large as the messages while it fits the width.
        const int32_t s = std::max(1, std::min(k, W / w));
        // With W = 1920 and w = 640, W / w is 3, so k = 2 is kept; at W = 1000 the scale drops to
        // 1. An image wider than the window gives 0, which the outer max lifts to 1.
        gl_draw_osd_image(px, w, h, (W - s * w) / 2, H - s * h, s * w, s * h, W, H);
        return;
    }
    const int32_t dw = w * k, dh = h * k;
    int32_t x = m, y = m;
    // An image too wide for the window keeps the left margin, so that its beginning stays visible.
    if (where != 0 && m + dw < W) x = W - m - dw;  // volume and REC sit on the right
    if (where == 1) y = dh < H ? (H - dh) / 2 : m;
    gl_draw_osd_image(px, w, h, x, y, dw, dh, W, H);
}

// Asks a host callback for its image and draws it. A missing callback, a zero return or an empty
// image means nothing to show.
void draw_osd(const GlHostHooks::Image image, int32_t W, int32_t H, int32_t k, int32_t m, int32_t where)
{
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    if (!image || !image(&px, &w, &h) || !px || w <= 0 || h <= 0) return;
    draw_osd_pixels(px, w, h, W, H, k, m, where);
}

constexpr int32_t kMaxBurst = 240;

// The switches of the screenshots, read once: shots only of generated frames,
// and bursts of that many consecutive frames per shot.
bool shot_generated_only()
{
    static const bool on = [] {
        const char* v = std::getenv("PSX_PRESENT_SHOT_GENERATED");
        // Only the first character counts, so any value starting with 1 switches this on.
        return v && v[0] == '1';
    }();
    return on;
}

// One frame of a burst: its pixels (bottom row first, as read), real or
// generated, and the frame-generation flip it belongs to.
struct BurstFrame {
    std::vector<uint8_t> rgb;
    char kind = 'r';
    uint64_t flips = 0;
};

// A burst spans many presents, so its progress lives here between calls. The size is that of the
// first frame, and path is the common start of the file names.
struct Burst {
    int32_t count = 0;  // frames a burst takes; 0: single shots
    std::vector<BurstFrame> frames;
    int32_t taken = 0;
    bool running = false, failed = false;
    int32_t w = 0, h = 0;
    std::string path;
};

Burst& burst()
{
    static Burst b = [] {
        Burst out;
        const char* v = std::getenv("PSX_PRESENT_SHOT_BURST");
        // Text that is not a number gives 0, which leaves single shots in force.
        const int32_t n = v ? std::atoi(v) : 0;
        if (n < 1) return out;
        try {
            // Only the frame slots are made here, at most 240; each slot's pixel memory is taken
            // when its frame is read.
            out.frames.resize(size_t(std::min(n, kMaxBurst)));
            out.count = int32_t(out.frames.size());
        } catch (const std::bad_alloc&) {
            // The count is still 0 here, so running out of memory falls back to single shots.
            out.frames.clear();
        }
        return out;
    }();
    return b;
}

// The shot path asked for: on the render thread it was taken when the present was recorded.
bool shot_path_take(char* path)
{
    if (rt_on_render_thread()) return rth_take_shot_path(path, kPresentShotPathBytes) != 0;
    return s_hooks.shot_take && s_hooks.shot_take(path, kPresentShotPathBytes);
}

// Sends the result back the way shot_path_take got the path: through the render thread's note, or
// straight to the host.
void shot_report(bool ok)
{
    if (rt_on_render_thread())
        rth_note_shot_result(ok ? 1 : 0);
    else if (s_hooks.shot_done)
        s_hooks.shot_done(ok ? 1 : 0);
}

// The back buffer as RGB rows, bottom row first.
bool read_window(int32_t W, int32_t H, std::vector<uint8_t>& rgb)
{
    try {
        // A 1920x1080 window needs 6,220,800 bytes. Running out of memory becomes a failed shot
        // instead of an exception in the middle of a present.
        rgb.resize(size_t(W) * size_t(H) * 3);
    } catch (const std::bad_alloc&) {
        return false;
    }
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // Rows must be tightly packed to match the buffer: at W = 1366 a row has 4098 bytes, and an
    // alignment of 4 would pad it to 4100.
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(0, 0, W, H, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    return true;
}

// Turns the rows over in place, since GL gives the bottom row first and a PNG starts at the top.
// With an odd height the middle row stays put. The caller's buffer is left flipped.
bool save_flipped(const char* path, std::vector<uint8_t>& rgb, int32_t W, int32_t H)
{
    const size_t row = size_t(W) * 3;
    for (int32_t y = 0; y < H / 2; ++y)
        std::swap_ranges(rgb.begin() + ptrdiff_t(size_t(y) * row), rgb.begin() + ptrdiff_t(size_t(y + 1) * row),
                         rgb.begin() + ptrdiff_t(size_t(H - 1 - y) * row));
    return png_save_rgb(path, rgb.data(), W, H);
}

// Stores the current back buffer in the next slot. A slot counts as taken only once its pixels are
// in, so burst_finish never writes a half-filled one.
void burst_take_frame(Burst& b)
{
    BurstFrame& f = b.frames[size_t(b.taken)];
    if (!read_window(b.w, b.h, f.rgb)) {
        b.failed = true;
        return;
    }
    f.kind = fg_drawing() ? 'g' : 'r';
    FgStageCounts counts{};
    fg_stage_counts(&counts);
    f.flips = counts.flips;
    ++b.taken;
}

// Writes what the burst holds and reports it: success only for a full burst written whole.
void burst_finish(Burst& b)
{
    bool ok = !b.failed && b.taken == b.count;
    for (int32_t i = 0; i < b.taken; ++i) {
        BurstFrame& f = b.frames[size_t(i)];
        char name[kPresentShotPathBytes + 64];
        // The asked path is only the start of the name: for path "a", slot 3, a generated frame
        // and flip 17, the file is a_03_g_f17.png.
        std::snprintf(name, sizeof name, "%s_%02d_%c_f%llu.png", b.path.c_str(), int(i), f.kind,
                      (unsigned long long)f.flips);
        // Saving comes before the && so that one failed file does not keep the later frames from
        // being written.
        ok = save_flipped(name, f.rgb, b.w, b.h) && ok;
        // Swapping with an empty vector gives the memory back, which clear() would not do; a long
        // burst can hold hundreds of megabytes.
        std::vector<uint8_t>().swap(f.rgb);
    }
    b.running = false;
    b.taken = 0;
    shot_report(ok);
}

// Moves the burst on by one present. The present that takes the path also gives the first frame,
// and the one that fills or fails the burst writes all files before its swap.
void burst_step(int32_t W, int32_t H)
{
    Burst& b = burst();
    if (!b.running) {
        char path[kPresentShotPathBytes] = {};
        if (!shot_path_take(path)) return;
        b.running = true;
        b.failed = false;
        b.taken = 0;
        b.w = W, b.h = H;
        b.path = path;
        // An empty window fails at once, and burst_finish below still reports it, because the
        // request has already been taken.
        if (W <= 0 || H <= 0) b.failed = true;
    } else if (W != b.w || H != b.h) {
        b.failed = true;  // a resized window ends the burst with what it has
    }
    if (!b.failed) burst_take_frame(b);
    if (b.failed || b.taken == b.count) burst_finish(b);
}

void take_screenshot(int32_t W, int32_t H)
{
    // A configured burst replaces single shots, and the generated-only switch is not consulted for
    // it.
    if (burst().count > 0) {
        burst_step(W, H);
        return;
    }
    // This test comes before the path is taken, so a request waits for the next generated frame
    // instead of being used up by a real one.
    if (shot_generated_only() && !fg_drawing()) return;
    char path[kPresentShotPathBytes] = {};
    if (!shot_path_take(path)) return;
    std::vector<uint8_t> rgb;
    // Each step runs only if the one before succeeded. The result is reported either way, since
    // the path is already taken.
    const bool ok = W > 0 && H > 0 && read_window(W, H, rgb) && save_flipped(path, rgb, W, H);
    shot_report(ok);
}

bool swap_timing_on()
{
    static const bool on = [] {
        const char* v = std::getenv("PSX_PRESENT_TIMING");
        return v && v[0] == '1';
    }();
    return on;
}

// A clock set by the host replaces the platform counter. Its frequency must come with it, as a
// frequency of 0 falls back to the platform's.
uint64_t now_ticks() { return swp.clock ? swp.clock() : platform::performance_counter(); }
uint64_t tick_freq() { return swp.clock_freq ? swp.clock_freq : platform::performance_frequency(); }

bool set_platform_interval(int32_t interval)
{
    return swp.set_interval ? swp.set_interval(interval) != 0 : platform::gl_set_swap_interval(rs.ctx, interval);
}

}  // namespace

Swap swp;

const GlHostHooks& gl_host_hooks() { return s_hooks; }

// Draws an image with the present program at x, y counted from the window's top left. An area
// reaching past the right or bottom edge is made smaller, and the whole image is squeezed into it:
// dh = 100 at y = 400 in a window 480 high becomes 80.
void gl_draw_osd_image(const uint32_t* px, int32_t w, int32_t h, int32_t x, int32_t y, int32_t dw, int32_t dh,
                       int32_t W, int32_t H)
{
    if (W <= 0 || H <= 0 || w <= 0 || h <= 0 || dw <= 0 || dh <= 0 || !px || !rs.present.id) return;
    dh = std::min(dh, H - y);
    dw = std::min(dw, W - x);
    if (dw <= 0 || dh <= 0) return;
    gl.ActiveTexture(GL_TEXTURE0);
    // All on-screen images share this one texture. Storage is remade only when the size differs
    // from the last image drawn; otherwise just the pixels are replaced.
    if (!swp.osd_tex) swp.osd_tex = make_tex(GL_RGBA8, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE);
    gl.BindTexture(GL_TEXTURE_2D, swp.osd_tex);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    if (w != swp.osd_w || h != swp.osd_h) {
        // On a little-endian machine BGRA bytes are 32-bit pixels of the form 0xAARRGGBB.
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_BGRA, GL_UNSIGNED_BYTE, px);
        swp.osd_w = w, swp.osd_h = h;
    } else {
        gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w, h, GL_BGRA, GL_UNSIGNED_BYTE, px);
    }
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_STENCIL_TEST);
    gl.Disable(GL_DEPTH_TEST);
    gl.Disable(GL_BLEND);
    gl.BlendEquationSeparate(GL_FUNC_ADD, GL_FUNC_ADD);
    // GL counts from the bottom: with H = 1080, y = 16 and dh = 64 the viewport starts at 1000.
    gl.Viewport(x, H - y - dh, dw, dh);
    const PresentProgram& p = rs.present;
    gl.UseProgram(p.id);
    gl.Uniform1i(p.u_tex, 0);
    // The program keeps its uniforms from the last picture, so gamma, sharpening, chroma and
    // scanlines are made neutral here; otherwise they would alter the image.
    gl.Uniform1f(p.u_gamma, 1.0f);
    gl.Uniform1i(p.u_sharp, 0);
    gl.Uniform1i(p.u_chroma, 0);
    gl.Uniform1i(p.u_scanline, 0);
    gl.Uniform4f(p.u_uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    gl.BindVertexArray(rs.vao_present);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    leave_gl_clean();
}

// One step per 480 lines: 1080 gives 2 and 2160 gives 4, while a window of 300 lines still gets 1.
int32_t osd_scale(int32_t window_h) { return std::clamp(window_h / kOsdBaseHeight, 1, kOsdMaxScale); }

// Swaps once and measures how long it blocked. The time feeds the render thread's note and the
// slow-swap rule, and the end time feeds the gap histogram.
void gl_window_swap()
{
    // The latency ring is the emulation thread's: a render thread's swaps are not stamped.
    const bool stamp = s_hooks.latency_mark && !rt_on_render_thread();
    if (stamp) s_hooks.latency_mark(kLatencySwapBegin);
    const uint64_t start = now_ticks();
    // When pt_swap takes the frame, the platform swap must not run as well, so it is only the
    // second choice.
    const bool swapped = pt_swap() || platform::gl_swap(rs.ctx);
    const uint64_t end = now_ticks();
    if (stamp) s_hooks.latency_mark(kLatencySwapEnd);
    if (s_hooks.telemetry_present) s_hooks.telemetry_present(swapped ? 1 : 0);
    const uint64_t freq = tick_freq();
    // An unknown frequency makes this 0, so the slow-swap rule cannot fire on a meaningless time.
    const uint64_t ms = freq ? (end - start) * 1000u / freq : 0;
    if (freq && rt_on_render_thread()) rth_note_swap_ns(uint64_t(double(end - start) * 1e9 / double(freq)));
    // The count rises only when every earlier test holds. Because it is compared for equality,
    // switching vsync off is tried at the third slow swap and not again at the fourth if it
    // failed.
    if (!swp.vsync_disabled && settings.swap_interval != 0 && ms > kSlowSwapMs &&
        ++swp.slow_swaps == kSlowSwapsBeforeVsyncOff) {
        if (set_platform_interval(0)) {
            settings.swap_interval = 0;
            // This flag makes gl_renderer_set_swap_interval use 0 from now on, whatever interval
            // is asked for.
            swp.vsync_disabled = true;
            ++swp.interval_generation;
            std::fprintf(stderr, "lumivane: OpenGL swap blocked repeatedly; disabled driver vsync\n");
        }
    }
    if (swap_timing_on()) {
        // A gap runs from the end of one swap to the end of the next, so the first swap has none.
        // A gap of 16.7 ms lands in bucket 16.
        if (swp.last_swap_end && freq) {
            const uint64_t gap = std::min<uint64_t>((end - swp.last_swap_end) * 1000u / freq, kGapBuckets - 1);
            // Relaxed order is enough: each bucket is a separate counter, and the JSON reader
            // needs no order between them.
            __atomic_fetch_add(&swp.gap_hist[gap], 1, __ATOMIC_RELAXED);
        }
        swp.last_swap_end = end;
    }
}

// Wraps gl_window_swap with a second measurement for frame generation and the dynamic-resolution
// ledger, so their time also includes the bookkeeping around the swap.
void gl_swap_now()
{
    ++coh.probe_swap;
    const uint64_t start = now_ticks();
    gl_window_swap();
    const uint64_t ticks = now_ticks() - start;
    if (fg_stage_enabled()) {
        const uint64_t f = tick_freq();
        if (f) fg_stage_note_swap(uint64_t(double(ticks) * 1e9 / double(f)));
    }
    if (rs.dyn_ceiling) {
        DynLedger& l = dyn_ledger();
        l.swap_ticks += ticks;
        ++l.swaps;
        swp.last_swap_ticks = ticks;
    }
}

// Gives the hold texture the wanted size. A resize keeps the texture name, so the framebuffer
// attached at creation stays valid, but the old pixels are lost and the caller must fill it again.
void hold_ensure_tex(int32_t w, int32_t h)
{
    w = std::max(w, 1), h = std::max(h, 1);
    if (!swp.hold_tex) {
        swp.hold_tex = make_tex(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
        swp.hold_w = w, swp.hold_h = h;
        make_fbo(&swp.hold_fbo, swp.hold_tex, 0);
    } else if (w != swp.hold_w || h != swp.hold_h) {
        gl.BindTexture(GL_TEXTURE_2D, swp.hold_tex);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.BindTexture(GL_TEXTURE_2D, 0);
        swp.hold_w = w, swp.hold_h = h;
    }
}

// Copies the back buffer as held kind 1, a whole window picture. It must run before the swap,
// after which the back buffer's content is undefined.
void hold_capture_drawable()
{
    int32_t W = 0, H = 0;
    if (!window_size(&W, &H)) return;
    hold_ensure_tex(W, H);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, swp.hold_fbo);
    gl.BlitFramebuffer(0, 0, W, H, 0, 0, W, H, GL_COLOR_BUFFER_BIT, GL_NEAREST);
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    swp.held_kind = 1;
    swp.held_tex = swp.hold_tex;
    swp.held_w = W, swp.held_h = H;
    swp.held_force_4_3 = 0, swp.held_linear = 0;
}

// Blits an area that may reach outside the source, cols wide and kVramH high, and keeps the
// visible part where it belongs. With x = -10, width 320 and tw = 640, the source starts at 0 and
// lands at target column 20.
void blit_area_inside(int32_t x, int32_t y, int32_t width, int32_t height, int32_t cols, int32_t S, int32_t tw,
                      int32_t th, GLenum filter)
{
    const int32_t x0 = std::max(x, 0), y0 = std::max(y, 0), x1 = std::min(x + width, cols),
                  y1 = std::min(y + height, kVramH);
    // A clipped area leaves part of the target unwritten, so it is cleared first or older pixels
    // would show there. The clear obeys the scissor, which is therefore lifted for it.
    if (x0 != x || y0 != y || x1 != x + width || y1 != y + height) {
        const GLboolean scissor = gl.IsEnabled(GL_SCISSOR_TEST);
        gl.Disable(GL_SCISSOR_TEST);
        gl.ClearColor(0.0f, 0.0f, 0.0f, 0.0f);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        if (scissor) gl.Enable(GL_SCISSOR_TEST);
    }
    if (x0 >= x1 || y0 >= y1) return;
    const auto at = [](int32_t v, int32_t origin, int32_t n, int32_t size) {
        // The product is formed in 64 bits before the division, so large sizes do not overflow.
        return int32_t(int64_t(v - origin) * size / n);
    };
    gl.BlitFramebuffer(x0 * S, y0 * S, x1 * S, y1 * S, at(x0, x, width, tw), at(y0, y, height, th),
                       at(x1, x, width, tw), at(y1, y, height, th), GL_COLOR_BUFFER_BIT, filter);
}

// Holds a picture without window borders as kind 2. For result 2 it only refers to the
// interpolator's texture; otherwise it copies the area into the hold texture.
void hold_publish_interpolated(int32_t result, GLuint fbo, int32_t x, int32_t y, int32_t width, int32_t height,
                               int32_t cols, int32_t force_4_3, int32_t smooth)
{
    if (result == 2) {
        interp_current(&swp.held_tex, &swp.held_w, &swp.held_h);
        swp.held_kind = swp.held_tex ? 2 : 0;
    } else if (width > 0 && height > 0 && fbo && have_context()) {
        const int32_t S = std::max(1, rs.out_scale);
        int32_t tw = width * S, th = height * S, W = 0, H = 0;
        if (rs.hiw && window_size(&W, &H)) {
            const GlViewport v = window_fit(W, H, force_4_3);
            // There is no use in keeping more pixels than the window shows: 320x240 at scale 8 is
            // 2560x1920, but if it fits the window as 1440x1080, that size is stored.
            if (int64_t(v.w) * v.h < int64_t(tw) * th) tw = v.w, th = v.h;
        }
        hold_ensure_tex(tw, th);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, swp.hold_fbo);
        // A copy at equal size stays exact with nearest sampling; smoothing matters only when the
        // size changes.
        const bool linear = smooth && (tw != width * S || th != height * S);
        blit_area_inside(x, y, width, height, cols, S, tw, th, linear ? GL_LINEAR : GL_NEAREST);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        swp.held_kind = 2;
        swp.held_tex = swp.hold_tex;
        swp.held_w = tw, swp.held_h = th;
    }
    swp.held_force_4_3 = force_4_3;
    swp.held_linear = smooth;
}

// Ends the hold but keeps the hold texture for reuse. held_tex may belong to the interpolator, so
// it is only dropped, not deleted.
void hold_forget()
{
    swp.held_kind = 0;
    swp.held_tex = 0;
    swp.held_w = swp.held_h = 0;
}

void present_bezel(int32_t W, int32_t H, const GlViewport& v)
{
    if (!swp.bezel_tex || W <= 0 || H <= 0) return;
    // A picture that fills the window leaves no border for the bezel.
    if (v.x < 1 && v.y < 1 && v.w >= W && v.h >= H) return;
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    gl.Disable(GL_SCISSOR_TEST);
    gl.Disable(GL_BLEND);
    // The bezel covers the whole window with blending off, so the picture has to be drawn after
    // it.
    gl.Viewport(0, 0, W, H);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, swp.bezel_tex);
    const PresentProgram& p = rs.present;
    gl.UseProgram(p.id);
    gl.Uniform1i(p.u_tex, 0);
    gl.Uniform1f(p.u_gamma, 1.0f);
    gl.Uniform4f(p.u_uv_rect, 0.0f, 0.0f, 1.0f, 1.0f);
    gl.Uniform1i(p.u_scanline, 0);
    gl.Uniform1i(p.u_sharp, 0);
    gl.Uniform1i(p.u_chroma, 0);
    gl.BindVertexArray(rs.vao_present);
    gl.DrawArrays(GL_TRIANGLES, 0, 3);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    leave_gl_clean();
}

// Last step of a present, and its order matters: the hold is captured before the overlays so that
// messages are not frozen into it, and the screenshot comes after them and before the swap.
void gl_swap_with_osd(bool capture_hold)
{
    int32_t W = 0, H = 0;
    if (capture_hold) hold_capture_drawable();
    // A replayed present shows the images recorded with it; the host's own
    // layers and callbacks stay on the emulation thread.
    const RthOverlaySnapshot* ov = rth_overlay_snapshot();
    if (rs.present.id && window_size(&W, &H)) {
        // At H = 1080 the scale is 2 and the margin 16 pixels.
        const int32_t k = osd_scale(H), m = 8 * k;
        if (ov) {
            if (ov->active && ov->pixels[kRthMenuImage])
                gl_draw_osd_image(ov->pixels[kRthMenuImage], ov->widths[kRthMenuImage], ov->heights[kRthMenuImage], 0,
                                  0, W, H, W, H);
            // The rewind panel under the messages, as below.
            const int32_t place[4] = {kOsdBottom, 0, 1, 2}, image_of[4] = {kRthRewindImage, 0, 1, 4};
            for (int32_t n = 0; n < 4; ++n) {
                const int32_t i = image_of[n], where = place[n];
                if (ov->active && ov->pixels[i])
                    draw_osd_pixels(ov->pixels[i], ov->widths[i], ov->heights[i], W, H, k, m, where);
            }
        } else {
            uint32_t* px = nullptr;
            int mw = 0, mh = 0;
            // The menu is stretched over the whole window and drawn first, so the images after it
            // stay on top.
            if (s_hooks.menu_image && s_hooks.menu_image(&px, &mw, &mh) && px && mw > 0 && mh > 0)
                gl_draw_osd_image(px, mw, mh, 0, 0, W, H, W, H);
            draw_osd(s_hooks.rewind_image, W, H, k, m, kOsdBottom);
            draw_osd(s_hooks.osd_image, W, H, k, m, 0);
            draw_osd(s_hooks.volume_image, W, H, k, m, 1);
            draw_osd(s_hooks.rec_image, W, H, k, m, 2);
            // The host's own layers come last and can cover everything above.
            if (s_hooks.layers_draw) s_hooks.layers_draw(W, H);
        }
    }
    if (!ov && s_hooks.osd_present_done) s_hooks.osd_present_done();
    // Without a present program W and H are still 0 here, so a waiting single shot is reported as
    // failed.
    take_screenshot(W, H);
    if (window_size(&W, &H)) xr_native_swap_step(W, H);
    gl_swap_now();
}

// Deletes the objects, so their context must still be current. The hold is forgotten too, because
// held_tex may name a texture deleted here.
void swap_context_reset()
{
    if (swp.osd_tex) gl.DeleteTextures(1, &swp.osd_tex);
    if (swp.hold_fbo) gl.DeleteFramebuffers(1, &swp.hold_fbo);
    if (swp.hold_tex) gl.DeleteTextures(1, &swp.hold_tex);
    if (swp.bezel_tex) gl.DeleteTextures(1, &swp.bezel_tex);
    swp.osd_tex = swp.hold_fbo = swp.hold_tex = swp.bezel_tex = 0;
    swp.osd_w = swp.osd_h = swp.hold_w = swp.hold_h = 0;
    hold_forget();
}

}  // namespace glr

extern "C" {

// The table is copied, so the caller need not keep it; null removes all callbacks.
void gl_renderer_set_host_hooks(const GlHostHooks* hooks) { s_hooks = hooks ? *hooks : GlHostHooks{}; }

// A null clock or set_interval returns that part to the platform.
void gl_renderer_set_swap_platform(uint64_t (*clock)(void), uint64_t frequency, int32_t (*set_interval)(int32_t))
{
    swp.clock = clock;
    swp.clock_freq = frequency;
    swp.set_interval = set_interval;
}

int32_t gl_renderer_set_swap_interval(int32_t interval)
{
    gl_renderer_render_thread_sync("set_swap_interval");
    settings.swap_interval = swp.vsync_disabled ? 0 : interval;
    ++swp.interval_generation;
    // With no context the setting is only remembered, and 0 says it was not applied.
    if (!rs.ctx) return 0;
    const bool ok = set_platform_interval(settings.swap_interval);
    // A negative interval asks for adaptive vsync, which not every driver offers; plain vsync at 1
    // takes its place.
    if (interval < 0 && !swp.vsync_disabled && !ok) {
        settings.swap_interval = 1;
        return set_platform_interval(1) ? 1 : 0;
    }
    return ok ? 1 : 0;
}

// Replaces the border picture. The old one goes first, so a failure leaves no bezel; null pixels
// or an empty size is the way to remove it and counts as success.
int32_t gl_renderer_set_bezel(const uint8_t* rgba, int32_t width, int32_t height)
{
    gl_renderer_render_thread_sync("set_bezel");
    if (swp.bezel_tex) gl.DeleteTextures(1, &swp.bezel_tex);
    swp.bezel_tex = 0;
    if (!rgba || width <= 0 || height <= 0) return 1;
    if (!have_context() || !rs.usable) return 0;
    swp.bezel_tex = make_tex(GL_RGBA8, width, height, GL_RGBA, GL_UNSIGNED_BYTE);
    if (!swp.bezel_tex) return 0;
    gl.BindTexture(GL_TEXTURE_2D, swp.bezel_tex);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 1);
    gl.TexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
    // The picture is stretched to the window, so it is filtered smoothly.
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    return 1;
}

bool gl_renderer_has_bezel(void) { return swp.bezel_tex != 0; }

// Shows the held picture again when there is no new one. Kind 1 is a whole window copy fitted by
// its own shape, kind 2 a bare picture fitted by window_fit. Returns 0 if nothing is held.
int32_t gl_renderer_present_hold_last(void)
{
    gl_renderer_render_thread_sync("present_hold_last");
    int32_t W = 0, H = 0;
    if (!have_context() || !window_size(&W, &H) || swp.held_kind == 0 || !swp.held_tex) return 0;
    const int32_t hw = swp.held_w, hh = swp.held_h;
    if (hw <= 0 || hh <= 0) return 0;
    note_present(timeline_kind::PRESENT, 4, 0, 0);
    if (swp.held_kind == 1) {
        int32_t w = W, h = H;
        // Cross-multiplying compares the shapes without fractions. A 640x480 copy in 1920x1080
        // gives 691,200 against 921,600, so it is narrower and becomes 1440 wide.
        if (int64_t(hw) * H < int64_t(hh) * W) w = std::max(1, int32_t(int64_t(hw) * H / hh));
        else if (int64_t(hw) * H > int64_t(hh) * W) h = std::max(1, int32_t(int64_t(W) * hh / hw));
        const GlViewport v{(W - w) / 2, (H - h) / 2, w, h};
        present_begin(W, H, v, true);
        present_target_quad(swp.held_tex, 0, 0, hw, hh, 0, float(hw), float(hh), v, 0, 0, 1);
        GlViewport shown = v;
        local_pair_present_shared(&shown.x, &shown.y, &shown.w, &shown.h);
        // The window copy is not captured again; otherwise borders added by the fit would become
        // part of the held picture.
        gl_swap_with_osd(false);
    } else {
        const GlViewport v = window_fit(W, H, swp.held_force_4_3);
        present_begin(W, H, v, true);
        present_target_quad(swp.held_tex, 0, 0, hw, hh, swp.held_linear, float(hw), float(hh), v, 1, 1, 1);
        GlViewport shown = v;
        local_pair_present_shared(&shown.x, &shown.y, &shown.w, &shown.h);
        // Capturing here turns the hold into kind 1, so the next repeat starts from the finished
        // window. The old texture may be overwritten, since it has already been drawn.
        gl_swap_with_osd(true);
    }
    return 1;
}

int32_t gl_renderer_get_swap_interval(void)
{
    gl_renderer_render_thread_sync("get_swap_interval");
    if (!rs.ctx) return -2;
    // While the present thread runs, the answer is the stored setting instead of a question to the
    // driver; -2 means unknown.
    if (swp.present_thread_on && gl_renderer_present_thread_active()) return settings.swap_interval;
    int interval = 0;
    return platform::gl_get_swap_interval(rs.ctx, &interval) ? interval : -2;
}

void gl_renderer_set_present_thread(int32_t on, int32_t slots)
{
    swp.present_thread_on = on ? 1 : 0;
    // Keeps the number within 2 to 4: 0 becomes 2, 3 stays and 9 becomes 4.
    swp.present_thread_slots = slots > 4 ? 4 : slots < 3 ? 2 : slots;
}

int32_t gl_renderer_present_thread_active(void) { return pt_active(); }

// Writes a JSON fragment without outer braces, for the caller to embed. As with snprintf, a result
// of size or more means the text was cut; the n < size tests keep later writes inside the buffer.
int32_t gl_renderer_swap_timing_json(char* buffer, int32_t size)
{
    if (!buffer || size <= 0) return 0;
    int32_t n = std::snprintf(buffer, size_t(size), "\"measured\":%d,\"gap_ms\":[", swap_timing_on() ? 1 : 0);
    for (uint64_t i = 0; i < kGapBuckets && n >= 0 && n < size; ++i)
        n += std::snprintf(buffer + n, size_t(size - n), "%s%llu", i ? "," : "",
                           (unsigned long long)__atomic_load_n(&swp.gap_hist[i], __ATOMIC_RELAXED));
    if (n >= 0 && n < size) n += std::snprintf(buffer + n, size_t(size - n), "]");
    return n;
}

}  // extern "C"
