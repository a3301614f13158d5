// Eye pictures of stereo and local pairs: captured into a staging pair when
// each eye's transaction ends, published as the pair the window shows, read
// back for mods and dumped as PNG files on request.
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "platform/png_write.h"
#include "runtime/render/opengl/gl_pass_surfaces.h"
#include "runtime/render/opengl/thread/render_ring.h"

namespace glr {
namespace {

constexpr uint64_t kEyePixelBudget = uint64_t(1) << 28;  // 16 bytes a pixel: at most 16,777,216 pixels
// Upper limit on how many pairs one arm call can ask for; it equals kMaxCaptures, so each dumped
// pair finds room in the records.
constexpr int32_t kMaxDumps = 100;
constexpr int32_t kMaxCaptures = 100;

// State of an armed dump: left counts down the pairs still to write, while count grows with the
// records already taken. Arming again restarts both.
struct StereoDumps {
    char dir[400] = {};
    int32_t left = 0;
    GlStereoCapture records[kMaxCaptures] = {};
    int32_t count = 0;
};

StereoDumps s_dumps;
// Target of the stage readback, w wide and 2 * h high so that both eyes fit in one read. It is
// kept between calls.
GLuint s_read_tex = 0, s_read_fbo = 0;
int32_t s_read_w = 0, s_read_h = 0;
GLuint s_shared_tex = 0;
int32_t s_shared_w = 0, s_shared_h = 0;

// The pair that is not on show. With current 0 this is pair[1], with current 1 it is pair[0], so a
// capture never draws into the pair the window is showing.
StereoPair& staging() { return stereo.pair[(stereo.current + 1) & 1]; }

// GL keeps an error flag until it is read, so a stale one would be blamed on the next checked
// call. The loop reads until none is left.
void drain_errors()
{
    while (gl.GetError() != GL_NO_ERROR) {
    }
}

bool is_folder(const char* path)
{
    struct stat st;
    return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// Reads a framebuffer from row 0 upwards into tightly packed RGB. Pack alignment must be 1: at w =
// 5 a row has 15 bytes, and the default alignment of 4 would step 16 and run past the vector. The
// default is put back afterwards.
std::vector<uint8_t> read_rgb(GLuint fbo, int32_t w, int32_t h)
{
    std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.ReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    return rgb;
}

// Writes left, right and side-by-side PNGs of one pair and uses up one armed dump. Both eyes are
// read with the left eye's size, so the caller must have checked that the sizes match, as publish
// does.
void dump_pair(const StereoPair& p)
{
    const int32_t w = p.left_w, h = p.left_h;
    const std::vector<uint8_t> left = read_rgb(p.left_fbo, w, h);
    const std::vector<uint8_t> right = read_rgb(p.right_fbo, w, h);
    char path[512];
    const unsigned long long id = (unsigned long long)p.pair_id;
    std::snprintf(path, sizeof path, "%s/p%06llu_%s.png", s_dumps.dir, id, "left");
    png_save_rgb_new(path, left.data(), w, h);
    std::snprintf(path, sizeof path, "%s/p%06llu_%s.png", s_dumps.dir, id, "right");
    png_save_rgb_new(path, right.data(), w, h);
    std::vector<uint8_t> sbs(size_t(w) * 2 * size_t(h) * 3);
    // A side-by-side row is two eye rows long. At w = 320 an eye row has 960 bytes, so each output
    // row has 1920 and the right eye starts at byte 960.
    const size_t row = size_t(w) * 3;
    for (int32_t y = 0; y < h; ++y) {
        std::memcpy(sbs.data() + size_t(y) * row * 2, left.data() + size_t(y) * row, row);
        std::memcpy(sbs.data() + size_t(y) * row * 2 + row, right.data() + size_t(y) * row, row);
    }
    std::snprintf(path, sizeof path, "%s/p%06llu_sbs.png", s_dumps.dir, id);
    png_save_rgb_new(path, sbs.data(), w * 2, h);
    if (s_dumps.count < kMaxCaptures) {
        GlStereoCapture& c = s_dumps.records[s_dumps.count++];
        c.pair_id = p.pair_id;
        c.guest_cycle = p.stamp;
        c.width = uint32_t(w), c.height = uint32_t(h);
        std::memcpy(c.view, p.view, sizeof c.view);
    }
    --s_dumps.left;
}

}  // namespace

// Largest centred 8:3 area, room for two 4:3 pictures side by side. A 1920x1080 window gives
// 1920x720 at y = 180; in 1920x600 the height limits, giving 1600x600 at x = 160.
GlViewport local_pair_shared_area(int32_t W, int32_t H)
{
    int32_t w = W, h = int32_t(int64_t(3) * W / 8);
    if (H < h) h = H, w = int32_t(int64_t(8) * H / 3);
    return {(W - w) / 2, (H - h) / 2, w, h};
}

// Turns a single picture already drawn in the window into a pair showing it twice. The rectangle
// goes in as the picture's area and comes back as the area of both halves; on an early return it
// stays as it was.
void local_pair_present_shared(int32_t* x, int32_t* y, int32_t* w, int32_t* h)
{
    int32_t W = 0, H = 0;
    if (stereo.mode != 2 || pass_active() || !window_size(&W, &H)) return;
    // The copy below reads the window's own pixels, and pixels outside the window are undefined,
    // so the area must lie wholly inside it.
    if (*x < 0 || *y < 0 || *w <= 0 || *h <= 0 || *x + *w > W || *y + *h > H) return;
    if (!s_shared_tex || s_shared_w != *w || s_shared_h != *h) {
        if (!s_shared_tex) gl.GenTextures(1, &s_shared_tex);
        gl.BindTexture(GL_TEXTURE_2D, s_shared_tex);
        gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, *w, *h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
        gl.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
        s_shared_w = *w, s_shared_h = *h;
    }
    // The picture must be copied out of the window before the quads below are drawn over it.
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.BindTexture(GL_TEXTURE_2D, s_shared_tex);
    gl.CopyTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, *x, *y, *w, *h);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.Disable(GL_BLEND);
    const GlViewport v = local_pair_shared_area(W, H);
    present_begin(W, H, v, true);
    // Both halves show the one picture: the window keeps the layout of a fresh pair.
    const int32_t half = v.w / 2;
    // The right half takes the odd pixel: a width of 1921 splits into 960 and 961, leaving no gap
    // at the edge.
    const GlViewport left{v.x, v.y, half, v.h}, right{v.x + half, v.y, v.w - half, v.h};
    for (const GlViewport& to : {left, right})
        present_target_quad(s_shared_tex, 0, 0, s_shared_w, s_shared_h, 0, float(s_shared_w), float(s_shared_h), to,
                            0, 0, 1);
    *x = v.x, *y = v.y, *w = v.w, *h = v.h;
}

// Forgets the GL names without deleting them, so it makes no GL call and suits objects that went
// away with their context. The presentation mode survives, and an armed dump is left alone.
void stereo_context_reset()
{
    const int32_t mode = stereo.mode;
    stereo = Stereo{};
    stereo.mode = mode;
    s_read_tex = s_read_fbo = 0;
    s_read_w = s_read_h = 0;
    s_shared_tex = 0;
    s_shared_w = s_shared_h = 0;
}

// Notes the source rectangle on the staging pair. It has to come before publish, because after the
// flip staging() means the other pair.
void stereo_stage_rect(int32_t x, int32_t y, int32_t w, int32_t h)
{
    StereoPair& p = staging();
    p.src_x = x, p.src_y = y, p.src_w = w, p.src_h = h;
}

}  // namespace glr

using namespace glr;

extern "C" {

// Starts a new pair. After a flip the staging pair still carries the eye bits of its earlier use,
// and without this reset one fresh eye could be published beside an old one.
void gl_renderer_stereo_stage_reset(void)
{
    rt_acquire("stereo_stage_reset");
    staging().eye_mask = 0;
}

// Ends an eye's pass and, on commit, copies its area into the staging pair. Once a pass is found
// active, every way out restores the transaction. Returns 1 for a stored eye or a wanted discard,
// 0 for no active pass or a failed commit.
int32_t gl_renderer_stereo_end(int32_t eye, int32_t commit)
{
    rt_acquire("stereo_end");
    if (!g_pass.active) return 0;
    // Queued draws and uploads must reach the high-resolution target first, or the blit would miss
    // them.
    flush_batches(SITE_PUBLIC_FLUSH);
    flush_cpu_upload();
    const int32_t s = rs.hr_scale;
    const PassTransaction& t = g_pass;
    const uint64_t pixels = uint64_t(t.w * s) * uint64_t(t.h * s);
    // An area of 1024x512 at scale 5 has 13,107,200 pixels and passes; at scale 6 it has
    // 18,874,368 and is refused.
    if ((eye == 0 || eye == 1) && commit && pixels * 16 <= kEyePixelBudget) {
        StereoPair& p = staging();
        GLuint& tex = eye ? p.right_tex : p.left_tex;
        GLuint& fbo = eye ? p.right_fbo : p.left_fbo;
        int32_t& w = eye ? p.right_w : p.left_w;
        int32_t& h = eye ? p.right_h : p.left_h;
        if (pass_make_color_fbo(&tex, nullptr, &fbo, &w, &h, t.w * s, t.h * s, GL_RGBA8, GL_RGBA,
                                GL_UNSIGNED_BYTE)) {
            drain_errors();
            pass_blit(rs.hr_fbo, fbo, t.x * s, t.y * s, 0, 0, t.w * s, t.h * s, GL_COLOR_BUFFER_BIT);
            if (gl.GetError() == GL_NO_ERROR) {
                // Bit 0 is the left eye and bit 1 the right, so 3 means both. The bit is set only
                // after a blit without a GL error.
                p.eye_mask |= 1 << eye;
                transaction_restore_ex(0);
                return 1;
            }
            drain_errors();
        }
    }
    transaction_restore_ex(0);
    return commit ? 0 : 1;
}

// Makes the staging pair the shown one by flipping the index; no pixels move. It needs both eyes
// at equal size, and otherwise returns 0 with the shown pair unchanged.
int32_t gl_renderer_stereo_publish(uint64_t pair_id, uint64_t guest_cycle, const int32_t views[2][3])
{
    rt_acquire("stereo_publish");
    StereoPair& p = staging();
    if (p.eye_mask != 3 || p.left_w != p.right_w || p.left_h != p.right_h) return 0;
    p.pair_id = pair_id;
    p.stamp = guest_cycle;
    // Without views the pair keeps the values it already had.
    if (views) std::memcpy(p.view, views, sizeof p.view);
    stereo.current = (stereo.current + 1) & 1;
    stereo.valid = 1;
    // The reference p still names the pair just filled, although staging() now returns the other
    // one.
    if (s_dumps.left > 0) dump_pair(p);
    return 1;
}

// Reads both staged eyes, scaled to w x h each, into one RGBA block of w * 2h * 4 bytes, at most 4
// MiB. Call it before publish, since it reads the staging pair. The GL state saved here is put
// back on success and failure alike.
int32_t gl_renderer_stereo_stage_readback_pair(int32_t w, int32_t h, uint8_t* out)
{
    rt_acquire("capture_readback_pair");
    const StereoPair& p = staging();
    if (w <= 0 || h <= 0 || w > 1024 || h > 512 || !out || p.eye_mask != 3) return 0;
    GLint read_fbo = 0, draw_fbo = 0, tex = 0, pack_buffer = 0, align = 4, row = 0, skip_rows = 0, skip_px = 0;
    const GLboolean scissor = gl.IsEnabled(GL_SCISSOR_TEST), srgb = gl.IsEnabled(GL_FRAMEBUFFER_SRGB);
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_fbo);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &draw_fbo);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &tex);
    gl.GetIntegerv(GL_PIXEL_PACK_BUFFER_BINDING, &pack_buffer);
    gl.GetIntegerv(GL_PACK_ALIGNMENT, &align);
    gl.GetIntegerv(GL_PACK_ROW_LENGTH, &row);
    gl.GetIntegerv(GL_PACK_SKIP_ROWS, &skip_rows);
    gl.GetIntegerv(GL_PACK_SKIP_PIXELS, &skip_px);
    int32_t result = 0;
    if (pass_make_color_fbo(&s_read_tex, nullptr, &s_read_fbo, &s_read_w, &s_read_h, w, 2 * h, GL_RGBA8, GL_RGBA,
                            GL_UNSIGNED_BYTE)) {
        // Scissoring would clip the blits, and sRGB conversion would change the stored colour
        // values.
        gl.Disable(GL_SCISSOR_TEST);
        gl.Disable(GL_FRAMEBUFFER_SRGB);
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, s_read_fbo);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, p.left_fbo);
        // The left eye fills rows 0 to h - 1 and the right eye rows h to 2h - 1; with h = 240 the
        // right one starts at row 240.
        gl.BlitFramebuffer(0, 0, p.left_w, p.left_h, 0, 0, w, h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, p.right_fbo);
        gl.BlitFramebuffer(0, 0, p.right_w, p.right_h, 0, h, w, 2 * h, GL_COLOR_BUFFER_BIT, GL_NEAREST);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, s_read_fbo);
        // With a pack buffer bound, GL would take out as an offset into that buffer instead of a
        // memory address.
        gl.BindBuffer(GL_PIXEL_PACK_BUFFER, 0);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.PixelStorei(GL_PACK_ROW_LENGTH, 0);
        gl.PixelStorei(GL_PACK_SKIP_ROWS, 0);
        gl.PixelStorei(GL_PACK_SKIP_PIXELS, 0);
        gl.ReadPixels(0, 0, w, 2 * h, GL_RGBA, GL_UNSIGNED_BYTE, out);
        result = 1;
    }
    if (scissor) gl.Enable(GL_SCISSOR_TEST);
    if (srgb) gl.Enable(GL_FRAMEBUFFER_SRGB);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, GLuint(read_fbo));
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(draw_fbo));
    gl.BindTexture(GL_TEXTURE_2D, GLuint(tex));
    gl.BindBuffer(GL_PIXEL_PACK_BUFFER, GLuint(pack_buffer));
    gl.PixelStorei(GL_PACK_ALIGNMENT, align);
    gl.PixelStorei(GL_PACK_ROW_LENGTH, row);
    gl.PixelStorei(GL_PACK_SKIP_ROWS, skip_rows);
    gl.PixelStorei(GL_PACK_SKIP_PIXELS, skip_px);
    return result;
}

// Drops both pairs, returns to mode 0 and disarms dumping. The textures stay allocated for later
// captures.
void gl_renderer_stereo_reset(void)
{
    rt_acquire("stereo_reset");
    stereo.valid = 0;
    stereo.pair[0].eye_mask = stereo.pair[1].eye_mask = 0;
    stereo.mode = 0;
    stereo.presents = 0;
    s_dumps.left = 0;
    s_dumps.count = 0;
}

// Takes only modes 0 and 1; mode 2 belongs to the local pair and has its own setter.
int32_t gl_renderer_stereo_set_presentation(int32_t mode)
{
    rt_acquire("stereo_set_presentation");
    if (mode < 0 || mode > 1) return 0;
    stereo.mode = mode;
    return 1;
}

int32_t gl_renderer_local_pair_set_presentation(int32_t on)
{
    rt_acquire("local_pair_set_presentation");
    const int32_t mode = on ? 2 : 0;
    // A pair captured under another mode must not be shown in this one, so a change drops both.
    // Repeating the same setting keeps them.
    if (mode != stereo.mode) {
        stereo.valid = 0;
        stereo.pair[0].eye_mask = stereo.pair[1].eye_mask = 0;
    }
    stereo.mode = mode;
    return 1;
}

// The id, stamp and size come from the shown pair, but the eye mask comes from the staging pair,
// so a half-finished capture can be seen.
void gl_renderer_stereo_diag(GlStereoDiag* out)
{
    rt_acquire("stereo_diag");
    if (!out) return;
    const StereoPair& p = stereo.pair[stereo.current & 1];
    *out = GlStereoDiag{p.pair_id, p.stamp, stereo.presents, stereo.valid, staging().eye_mask,
                        stereo.mode, p.left_w, p.left_h};
}

int32_t gl_renderer_stereo_dump_arm(const char* dir, int32_t n)
{
    rt_acquire("stereo_dump_arm");
    // Dumps go only into a folder that exists; a file path or a missing folder switches them off.
    if (!dir || !dir[0] || n <= 0 || std::strlen(dir) >= sizeof s_dumps.dir || !is_folder(dir)) {
        s_dumps.left = 0;
        return 0;
    }
    std::snprintf(s_dumps.dir, sizeof s_dumps.dir, "%s", dir);
    // A request for 250 pairs arms 100, and the caller learns the real number from the return
    // value.
    s_dumps.left = std::min(n, kMaxDumps);
    s_dumps.count = 0;
    return s_dumps.left;
}

// Copies up to n records, oldest first, and leaves them in place, so they can be read again until
// the next arm or reset.
int32_t gl_renderer_stereo_capture_records(GlStereoCapture* out, int32_t n)
{
    rt_acquire("stereo_capture_records");
    if (!out || n <= 0) return 0;
    const int32_t count = std::min(n, s_dumps.count);
    std::copy(s_dumps.records, s_dumps.records + count, out);
    return count;
}

}  // extern "C"
