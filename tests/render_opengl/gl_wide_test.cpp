// OpenGL native-wide surfaces: allocation and the size refusal, clears with
// their mask stencil, mirrored draws and the stale stencil rectangles; and the
// over-wide triangle that native wide draws from its precision records.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <tuple>
#include <vector>

#include "gl_fixture.h"
#include "platform/platform_gl.h"
#include "tests/support/fresh_process.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/render/opengl/gl_internal.h"

namespace {

class GlWide : public GlTest {
protected:
    // Settings outlive the context: later tests find the defaults.
    void TearDown() override {
        gl_renderer_set_wide_fast(1);
        gl_renderer_set_accurate_blending(1);
        glr::settings.wide_queue = -1;
        GlTest::TearDown();
    }
    // The fast path is off unless a test says otherwise: every batch is mirrored.
    void surface(int scale, bool fast = false) {
        start(scale, false);
        gl_renderer_set_wide_fast(fast ? 1 : 0);
        glb_wide_configure(426, 53);
        glb_wide_set_target(0);
        ASSERT_NE(glr::wide.cur, 0u);
    }
    static void stale_is(int x0, int y0, int x1, int y1) {
        const int32_t* r = glr::wide.stale[glr::wide_slot_of(glr::wide.cur)];
        EXPECT_EQ(r[0], x0);
        EXPECT_EQ(r[1], y0);
        EXPECT_EQ(r[2], x1);
        EXPECT_EQ(r[3], y1);
    }
    static bool stale_empty() {
        const int32_t* r = glr::wide.stale[glr::wide_slot_of(glr::wide.cur)];
        return r[0] >= r[2] || r[1] >= r[3];
    }
    // A flat triangle over VRAM columns 47..67, rows 50..60: surface columns 100..120.
    static void unmasked_triangle() {
        gr_set_mask_bits(0, 0);
        gr_draw_flat_triangle(47, 50, 67, 50, 47, 60, 0x001F);
        gl_renderer_flush_cpu_uploads();
    }
    // Read as the presents read it: the queued wide draws first.
    static uint32_t pixel(GLuint fbo, int x, int y) {
        glr::hiw_flush_queue();
        uint32_t p = 0;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, &p);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return p;
    }
};

// Stands in for a device that cannot make a renderbuffer of one width.
GLsizei s_refused_width = 0;
PFNGLRENDERBUFFERSTORAGEPROC s_real_storage = nullptr;
void APIENTRY storage_refusing_a_width(GLenum target, GLenum format, GLsizei w, GLsizei h) {
    GLint max = 0;
    gl.GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max);
    s_real_storage(target, format, w == s_refused_width ? max + 1 : w, h);
}

// Whether a GL object name is still alive: glIsFramebuffer and the like, which the renderer does not load.
bool alive(const char* is_function, GLuint name) {
    using Is = GLboolean (*)(GLuint);
    const auto is = reinterpret_cast<Is>(platform::gl_proc_address(glr::rs.ctx, is_function));
    return is && is(name);
}

// Records the frame buffer, texture and renderbuffer names the renderer makes.
std::vector<GLuint> s_made_fbos, s_made_textures, s_made_rbs;
PFNGLGENFRAMEBUFFERSPROC s_real_gen_fbos = nullptr;
PFNGLGENTEXTURESPROC s_real_gen_textures = nullptr;
PFNGLGENRENDERBUFFERSPROC s_real_gen_rbs = nullptr;
void APIENTRY recording_gen_fbos(GLsizei n, GLuint* names) {
    s_real_gen_fbos(n, names);
    s_made_fbos.insert(s_made_fbos.end(), names, names + n);
}
void APIENTRY recording_gen_textures(GLsizei n, GLuint* names) {
    s_real_gen_textures(n, names);
    s_made_textures.insert(s_made_textures.end(), names, names + n);
}
void APIENTRY recording_gen_rbs(GLsizei n, GLuint* names) {
    s_real_gen_rbs(n, names);
    s_made_rbs.insert(s_made_rbs.end(), names, names + n);
}

// A surface the device cannot complete leaves its slot free, with no names
// kept or left alive; the next frame asks again.
TEST_F(GlWide, ASurfaceTheDeviceCannotMakeLeavesItsSlotFree) {
    start(2, false);
    glb_wide_configure(426, 53);
    s_real_storage = gl.RenderbufferStorage;
    gl.RenderbufferStorage = storage_refusing_a_width;
    s_refused_width = 426 * 2;
    s_made_fbos.clear(), s_made_textures.clear(), s_made_rbs.clear();
    s_real_gen_fbos = gl.GenFramebuffers, s_real_gen_textures = gl.GenTextures, s_real_gen_rbs = gl.GenRenderbuffers;
    gl.GenFramebuffers = recording_gen_fbos, gl.GenTextures = recording_gen_textures, gl.GenRenderbuffers = recording_gen_rbs;
    glb_wide_set_target(0);
    gl.GenFramebuffers = s_real_gen_fbos, gl.GenTextures = s_real_gen_textures, gl.GenRenderbuffers = s_real_gen_rbs;
    gl.RenderbufferStorage = s_real_storage;
    while (gl.GetError() != GL_NO_ERROR) {
    }
    EXPECT_EQ(glr::wide.cur, 0u);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ((std::vector<GLuint>{glr::wide.fbo[i], glr::wide.tex[i], glr::wide.rb[i]}), (std::vector<GLuint>{0, 0, 0}));
    ASSERT_EQ((std::vector<size_t>{s_made_fbos.size(), s_made_textures.size(), s_made_rbs.size()}),
              (std::vector<size_t>{1, 1, 1}));
    EXPECT_FALSE(alive("glIsFramebuffer", s_made_fbos[0]));
    EXPECT_FALSE(alive("glIsTexture", s_made_textures[0]));
    EXPECT_FALSE(alive("glIsRenderbuffer", s_made_rbs[0]));
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    EXPECT_EQ(glr::wide_slot_of(glr::wide.cur), 0);
    EXPECT_EQ(glr::wide.as[0], 2);
    EXPECT_EQ(glr::wide.base[0], 0);
    // A refusal in a free slot before a live one (as a resolution step leaves them) deletes only its own names.
    glb_wide_set_target(320);
    ASSERT_EQ(glr::wide_slot_of(glr::wide.cur), 1);
    gl.DeleteFramebuffers(1, &glr::wide.fbo[0]);
    gl.DeleteTextures(1, &glr::wide.tex[0]);
    gl.DeleteRenderbuffers(1, &glr::wide.rb[0]);
    glr::wide.fbo[0] = glr::wide.tex[0] = glr::wide.rb[0] = 0;
    glr::wide.base[0] = -1;
    gl.RenderbufferStorage = storage_refusing_a_width;
    glb_wide_set_target(640);
    gl.RenderbufferStorage = s_real_storage;
    while (gl.GetError() != GL_NO_ERROR) {
    }
    EXPECT_EQ(glr::wide.cur, 0u);
    EXPECT_TRUE(alive("glIsFramebuffer", glr::wide.fbo[1]) && alive("glIsTexture", glr::wide.tex[1]) &&
                alive("glIsRenderbuffer", glr::wide.rb[1]))
        << "the surface in the next slot";
}

// Stands in for a device whose new depth-stencil storage holds whatever was
// there before (Mesa's starts at 0): stencil all ones, depth 0.
void APIENTRY storage_left_dirty(GLenum target, GLenum format, GLsizei w, GLsizei h) {
    s_real_storage(target, format, w, h);
    if (format != GL_DEPTH24_STENCIL8) return;
    GLint rb = 0, fbo = 0, mask = 0, clear_stencil = 0, depth_mask = GL_TRUE;
    GLfloat clear_depth = 1;
    gl.GetIntegerv(GL_RENDERBUFFER_BINDING, &rb);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &fbo);
    gl.GetIntegerv(GL_STENCIL_WRITEMASK, &mask);
    gl.GetIntegerv(GL_STENCIL_CLEAR_VALUE, &clear_stencil);
    gl.GetIntegerv(GL_DEPTH_WRITEMASK, &depth_mask);
    using GetFloat = void (*)(GLenum, GLfloat*);
    reinterpret_cast<GetFloat>(platform::gl_proc_address(glr::rs.ctx, "glGetFloatv"))(GL_DEPTH_CLEAR_VALUE, &clear_depth);
    const bool scissor = gl.IsEnabled(GL_SCISSOR_TEST);
    GLuint tex = 0, tmp = 0;
    gl.GenTextures(1, &tex);
    gl.BindTexture(GL_TEXTURE_2D, tex);
    gl.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.GenFramebuffers(1, &tmp);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, tmp);
    gl.FramebufferTexture2D(GL_DRAW_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, tex, 0);
    gl.FramebufferRenderbuffer(GL_DRAW_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, GLuint(rb));
    gl.Disable(GL_SCISSOR_TEST);
    gl.StencilMask(0xFF);
    gl.DepthMask(GL_TRUE);
    gl.ClearStencil(0xFF);
    gl.ClearDepth(0.0);
    gl.Clear(GL_STENCIL_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    gl.ClearStencil(clear_stencil);
    gl.ClearDepth(clear_depth);
    gl.StencilMask(GLuint(mask));
    gl.DepthMask(GLboolean(depth_mask));
    if (scissor) gl.Enable(GL_SCISSOR_TEST);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, GLuint(fbo));
    gl.DeleteFramebuffers(1, &tmp);
    gl.DeleteTextures(1, &tex);
}

// A new surface starts transparent black, with stencil 0 and the far depth,
// over all of it, whatever clear state and masks GL was left with and whatever
// the device's new storage held; and it leaves nothing bound.
TEST_F(GlWide, ANewSurfaceStartsClearWhateverStateGlWasLeftIn) {
    start(2, false);
    glb_wide_configure(426, 53);
    s_real_storage = gl.RenderbufferStorage;
    gl.RenderbufferStorage = storage_left_dirty;
    gl.ClearColor(1, 1, 1, 1);
    gl.ClearStencil(1);
    gl.ClearDepth(0.25);
    gl.StencilMask(0);
    gl.DepthMask(GL_FALSE);
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(0, 0, 8, 8);
    glb_wide_set_target(320);
    gl.RenderbufferStorage = s_real_storage;
    ASSERT_NE(glr::wide.cur, 0u);
    GLint v[5] = {-1, -1, -1, -1, -1};
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &v[0]);
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &v[1]);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &v[2]);
    gl.GetIntegerv(GL_RENDERBUFFER_BINDING, &v[3]);
    EXPECT_EQ((std::vector<GLint>{v[0], v[1], v[2], v[3]}), (std::vector<GLint>{0, 0, 0, 0})) << "nothing bound";
    gl.Disable(GL_SCISSOR_TEST);
    gl.StencilMask(0xFF);
    gl.DepthMask(GL_TRUE);
    gl.ClearColor(0, 0, 0, 0);
    gl.ClearStencil(0);
    gl.ClearDepth(1.0);
    const int W = 426 * 2, H = 512 * 2;
    std::vector<uint32_t> colour(size_t(W) * H);
    std::vector<uint8_t> stencil(size_t(W) * H);
    std::vector<float> depth(size_t(W) * H);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::wide.cur);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(0, 0, W, H, GL_RGBA, GL_UNSIGNED_BYTE, colour.data());
    gl.ReadPixels(0, 0, W, H, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, stencil.data());
    gl.ReadPixels(0, 0, W, H, GL_DEPTH_COMPONENT, GL_FLOAT, depth.data());
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    EXPECT_EQ(std::count(colour.begin(), colour.end(), 0u), W * H);
    EXPECT_EQ(std::count(stencil.begin(), stencil.end(), uint8_t(0)), W * H);
    EXPECT_EQ(std::count(depth.begin(), depth.end(), 1.0f), W * H);
}

TEST_F(GlWide, FifthFrameBufferGetsNoSurfaceAndOversizeIsRefusedOnce) {
    surface(1);
    const GLuint first = glr::wide.cur;
    for (int x : {320, 640, 960}) glb_wide_set_target(x);
    glb_wide_set_target(100);
    EXPECT_EQ(glr::wide.cur, 0u);
    glb_wide_set_target(0);
    EXPECT_EQ(glr::wide.cur, first);  // the other four keep their surfaces
    std::vector<uint32_t> all(426 * 512);
    EXPECT_EQ(glb_wide_dump_full(all.data(), 426 * 512 * 4, nullptr, nullptr, 100), 0) << "no surface to dump";

    glr::rs.max_dim = 4096;
    glr::rs.out_scale = 4;
    testing::internal::CaptureStdout();
    glb_wide_configure(1100, 0);
    glb_wide_set_target(0);
    glb_wide_set_target(0);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "lumivane: GL native-wide surface 4400x2048 at 4x exceeds the GPU limit 4096; presenting 4:3\n");
    EXPECT_EQ(glr::wide.cur, 0u);
    std::vector<uint32_t> row(1100);
    EXPECT_EQ(glb_render_wide_display(row.data(), 1100 * 4, 0, 0, 1), 0) << "no surface to read";
    testing::internal::CaptureStdout();
    glb_wide_configure(1101, 0);
    glb_wide_set_target(0);
    out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("surface 4404x2048"), std::string::npos);
    glr::rs.out_scale = 1;
    glr::rs.max_dim = 0;
    // The limit holds for both sides at the larger of the output and allocation scales, each up to and with it.
    struct Limit {
        int32_t w, alloc_scale, max_dim;
        bool made;
    } limits[] = {{600, 1, 600, true}, {601, 1, 600, false}, {400, 1, 511, false}, {400, 1, 512, true},
                  {410, 1, 0, true},   {512, 2, 1024, true}, {513, 2, 1024, false}, {300, 2, 1023, false}};
    const int32_t alloc_scale = glr::rs.alloc_scale;
    for (const Limit& l : limits) {
        glr::rs.max_dim = l.max_dim;
        glr::rs.alloc_scale = l.alloc_scale;
        testing::internal::CaptureStdout();
        glb_wide_configure(l.w, 0);
        glb_wide_set_target(0);
        testing::internal::GetCapturedStdout();
        EXPECT_EQ(glr::wide.cur != 0, l.made) << l.w << " wide at " << l.alloc_scale << "x, limit " << l.max_dim;
    }
    glr::rs.alloc_scale = alloc_scale;
    glr::rs.max_dim = 0;
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    EXPECT_EQ(glr::wide_fbo_at(glr::wide.as[0]), 0u) << "no surface at column " << glr::wide.as[0];
}

// A new offset keeps the surfaces, a new width makes them again, no width
// frees them; a dump of the whole surface reports its size and needs room for
// all of it.
TEST_F(GlWide, ConfigurationKeepsOrFreesTheSurfacesAndTheDumpNeedsRoomForAll) {
    surface(1);
    const GLuint first = glr::wide.cur;
    glb_wide_configure(426, 60);
    EXPECT_EQ(glr::wide_fbo_at(0), first);
    EXPECT_EQ(glr::wide.off, 60);
    glb_wide_clear(0, 0, 512, 0x001F);
    glb_wide_clear(0, 0, 1, 0x7C00);  // the first line blue
    std::vector<uint32_t> all(426 * 512);
    int32_t w = 0, h = 0;
    EXPECT_EQ(glb_wide_dump_full(all.data(), 426 * 512 * 4 - 1, &w, &h, 0), 0);
    EXPECT_EQ(w, 426);
    EXPECT_EQ(h, 512);
    EXPECT_EQ(glb_wide_dump_full(nullptr, 426 * 512 * 4, nullptr, nullptr, 0), 0);
    ASSERT_EQ(glb_wide_dump_full(all.data(), 426 * 512 * 4, nullptr, nullptr, 0), 1);
    EXPECT_EQ(all.front(), 0xFF0000F8u);
    EXPECT_EQ(all[426], 0xFFF80000u);
    EXPECT_EQ(all.back(), 0xFFF80000u);
    glb_wide_configure(428, 54);
    EXPECT_EQ(glr::wide.cur, 0u);
    EXPECT_EQ(glr::wide_fbo_at(0), 0u);
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    glb_wide_set_target(320);
    const std::vector<GLuint> names = {glr::wide.fbo[0], glr::wide.tex[0], glr::wide.rb[0],
                                       glr::wide.fbo[1], glr::wide.tex[1], glr::wide.rb[1]};
    ASSERT_TRUE(alive("glIsFramebuffer", names[3]) && alive("glIsTexture", names[4]) && alive("glIsRenderbuffer", names[5]));
    glb_wide_configure(0, 54);
    EXPECT_EQ(glr::wide.cur, 0u);
    EXPECT_EQ(glr::wide.off, 0);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(glr::wide.fbo[i], 0u) << i;
    for (int i = 0; i < 2; ++i) {
        EXPECT_FALSE(alive("glIsFramebuffer", names[3 * i])) << "slot " << i << " deleted";
        EXPECT_FALSE(alive("glIsTexture", names[3 * i + 1])) << i;
        EXPECT_FALSE(alive("glIsRenderbuffer", names[3 * i + 2])) << i;
    }
    EXPECT_EQ(glb_wide_dump_full(all.data(), 426 * 512 * 4, &w, &h, 0), 0);
    EXPECT_EQ(w, 0);
    testing::internal::CaptureStdout();
    glb_wide_set_target(0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "nothing tried";
    EXPECT_EQ(glr::wide.cur, 0u) << "no surface without a width";
    EXPECT_EQ(glr::wide_fbo_at(0), 0u);
}

// A renderer without a context takes no wide width and sets no target, so
// nothing later looks for a surface it cannot have.
TEST_F(GlWide, WithoutAContextNoWidthOrTargetIsTaken) {
    surface(1);
    gl_renderer_shutdown();
    glb_wide_configure(426, 53);
    EXPECT_EQ(gl_renderer_wide_width(), 0);
    glb_wide_set_target(0);
    EXPECT_EQ(glr::wide.cur, 0u);
    std::vector<uint32_t> row(426);
    EXPECT_EQ(glb_render_wide_display(row.data(), 426 * 4, 0, 0, 1), 0);
}

// Lines and triangles waiting in the batch when the offset changes are drawn
// where the old offset put them.
void stp_texels();

TEST_F(GlWide, WaitingDrawsKeepTheOffsetTheyWereDrawnWith) {
    surface(1);
    stp_texels();
    gl_renderer_flush_cpu_uploads();
    gr_set_mask_bits(0, 0);
    gr_draw_line(-40, 70, -10, 70, 0x001F);  // surface columns 13..43 at an offset of 53, 20..50 at 60
    glb_wide_configure(426, 60);
    EXPECT_NE(pixel(glr::wide.cur, 15, 70) & 0xFF, 0u);
    EXPECT_EQ(pixel(glr::wide.cur, 47, 70) & 0xFF, 0u);
    gr_draw_flat_triangle(-40, 90, -10, 90, -40, 100, 0x001F);  // the same columns as the line, a triangle
    glb_wide_configure(426, 53);
    EXPECT_NE(pixel(glr::wide.cur, 22, 91) & 0xFF, 0u);  // surface columns 20..47 at 60, 13..40 at 53
    EXPECT_EQ(pixel(glr::wide.cur, 16, 91) & 0xFF, 0u);
    glr::settings.wide_queue = 0;
    gr_draw_textured_rect(-40, 110, 30, 10, 0, 0, 0, 480, 5);  // textured: 13..43 at 53, 20..50 at 60
    glb_wide_configure(426, 60);
    glr::flush_batches(glr::SITE_WIDE);
    EXPECT_NE(pixel(glr::wide.cur, 15, 111) & 0xFF, 0u);
    EXPECT_EQ(pixel(glr::wide.cur, 47, 111) & 0xFF, 0u);
}

TEST_F(GlWide, ClearSetsColourAlphaAndStencilFromTheMaskBit) {
    surface(1);
    gl_renderer_set_accurate_blending(0);
    glb_wide_clear(0, 40, 4, 0x001F);
    EXPECT_EQ(pixel(glr::wide.cur, 5, 41) & 0xFF, 255u) << "5-bit colour spread over 0..255";
    for (const int x : {0, 425}) EXPECT_EQ(pixel(glr::wide.cur, x, 41) & 0xFF, 255u) << "the whole width, column " << x;
    EXPECT_EQ(pixel(glr::wide.cur, 5, 41) >> 24, 0u) << "no mask bit";
    for (const int y : {39, 44}) EXPECT_EQ(pixel(glr::wide.cur, 5, y), 0u) << "row " << y << ", beside the cleared four";
    gl_renderer_set_accurate_blending(1);
    glb_wide_clear(0, 10, 4, 0x801F);
    const uint32_t p = pixel(glr::wide.cur, 5, 11);
    EXPECT_EQ(p & 0xFF, 248u);
    EXPECT_EQ(p >> 24, 255u);
    uint8_t stencil = 0;
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::wide.cur);
    gl.ReadPixels(5, 11, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &stencil);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    EXPECT_EQ(stencil, 1);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::wide.cur);
    gl.ReadPixels(5, 41, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &stencil);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    EXPECT_EQ(stencil, 0) << "no mask bit, no stencil";
    glb_wide_clear_margins(0, 20, 2, 0x03E0, 1);  // left margin only
    EXPECT_EQ((pixel(glr::wide.cur, 10, 20) >> 8) & 0xFF, 248u);
    EXPECT_EQ((pixel(glr::wide.cur, 400, 20) >> 8) & 0xFF, 0u);
    // Each margin is cleared to its outer edge and stops at the centre.
    glb_wide_clear_margins(0, 30, 2, 0x03E0, 3);
    // What the host finds after a clear: no scissor, no frame buffer of ours bound.
    GLint bound = -1;
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound);
    EXPECT_EQ(bound, 0);
    EXPECT_FALSE(gl.IsEnabled(GL_SCISSOR_TEST));
    for (int x : {0, 52, 373, 425}) EXPECT_EQ((pixel(glr::wide.cur, x, 30) >> 8) & 0xFF, 248u) << x;
    for (int x : {53, 372}) EXPECT_EQ((pixel(glr::wide.cur, x, 30) >> 8) & 0xFF, 0u) << x;
}

// A clear of a wide surface takes every stencil bit to its mask bit: the
// bloom marks (bit 1) of what was drawn there go with the picture.
TEST_F(GlWide, AClearTakesTheBloomMarksWithIt) {
    surface(1);
    gl_renderer_set_bloom(1.0f);
    EXPECT_EQ(glr::bloom_classifying(), 1);
    const auto stencil_at = [](int x, int y) {
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        glr::hiw_flush_queue();
        uint8_t v = 0;
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::wide.cur);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(x, y, 1, 1, GL_STENCIL_INDEX, GL_UNSIGNED_BYTE, &v);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return int(v);
    };
    // An additive triangle over VRAM columns 47..67: surface columns 100..120.
    gp0({0xE1000000u | (1u << 5), 0x22C80000, xy(47, 50), xy(67, 50), xy(47, 60)});
    EXPECT_EQ(stencil_at(103, 52) & 2, 2) << "marked";
    glb_wide_clear(0, 40, 30, 0x0000);
    EXPECT_EQ(stencil_at(103, 52), 0);
    gl_renderer_set_bloom(0.0f);
}

TEST_F(GlWide, UnmaskedDrawMarksStaleAndMaskedDrawRebuildsIt) {
    surface(2);
    unmasked_triangle();
    stale_is(98, 48, 123, 63);
    EXPECT_NE(pixel(glr::wide.cur, 2 * 105, 2 * 52) & 0xFF, 0u);  // mirrored into the surface
    // A box to the left and below: the rectangle covers both, each edge from its own side.
    gr_draw_flat_triangle(-43, 100, -33, 100, -43, 110, 0x001F);
    gl_renderer_flush_cpu_uploads();
    stale_is(8, 48, 123, 113);
    // A draw over the first and the last line grows the rectangle to the surface's rows, no further.
    gr_draw_flat_triangle(100, 0, 120, 0, 100, 511, 0x001F);
    gl_renderer_flush_cpu_uploads();
    stale_is(8, 0, 176, 512);

    gr_set_mask_bits(0, 1);
    gr_draw_flat_triangle(200, 50, 220, 50, 200, 60, 0x001F);
    gl_renderer_flush_cpu_uploads();
    EXPECT_TRUE(stale_empty());
    // Another frame buffer's surface, a triangle whose rows lie beyond its columns: the box keeps x and y apart.
    gr_set_mask_bits(0, 0);
    glb_wide_set_target(320);
    gr_draw_flat_triangle(320, 400, 340, 400, 320, 410, 0x001F);
    gl_renderer_flush_cpu_uploads();
    stale_is(51, 398, 76, 413);
}

// Each part of a view takes effect by itself; a view switched off has no
// shift or padding.
TEST_F(GlWide, EveryPartOfAViewTakesEffect) {
    surface(1);
    const int32_t steps[][4] = {{1, 0, 0, 0}, {1, 0, 5, 0}, {1, 0, 5, 7}, {1, 9, 5, 7}, {0, 9, 5, 7}};
    const int32_t want[][4] = {{1, 0, 0, 0}, {1, 0, 5, 0}, {1, 0, 5, 7}, {1, 9, 5, 7}, {0, 0, 0, 0}};
    for (int i = 0; i < 5; ++i) {
        glb_wide_set_view(steps[i][0], steps[i][1], steps[i][2], steps[i][3]);
        EXPECT_EQ((std::vector<int32_t>{glr::wide.view_on, glr::wide.shift, glr::wide.pad_l, glr::wide.pad_r}),
                  (std::vector<int32_t>(want[i], want[i] + 4)))
            << "step " << i;
    }
}

TEST_F(GlWide, AViewChangeLeavesTheWaitingDrawsWhereTheyWere) {
    surface(1);
    gr_set_mask_bits(0, 0);
    gr_draw_flat_triangle(47, 50, 67, 50, 47, 60, 0x001F);  // surface columns 100..120
    glb_wide_set_view(1, 40, 0, 0);
    gl_renderer_flush_cpu_uploads();
    EXPECT_NE(pixel(glr::wide.cur, 105, 52) & 0xFF, 0u);
    glb_wide_set_view(0, 0, 0, 0);
}

// A view shifts the mirrored draws right by its shift and keeps them off its
// padding columns at both edges of the surface, queued or drawn at once;
// window mode shifts them too.
TEST_F(GlWide, AViewShiftsMirroredDrawsAndKeepsThemOffItsPadding) {
    for (const int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode == 2 ? "window mode" : mode ? "queued" : "drawn at once");
        if (mode == 2) setenv("PSX_GL_HIRES_WINDOW", "1", 1);
        const int s = mode == 2 ? 2 : 1;  // window mode draws above 1x only
        surface(s);
        unsetenv("PSX_GL_HIRES_WINDOW");
        ASSERT_EQ(glr::rs.hiw, mode == 2 ? 1 : 0);
        glr::settings.wide_queue = mode;
        glb_wide_set_view(1, 20, 5, 7);
        gr_set_mask_bits(0, 0);
        gr_draw_flat_rect(-80, 40, 500, 20, 0x001F);     // over every column of the surface
        gr_draw_flat_triangle(47, 100, 67, 100, 47, 110, 0x001F);  // columns 100..120 without the view
        gl_renderer_flush_cpu_uploads();
        // Window mode's queue gives mirrored draws the whole width.
        for (const auto& [x, drawn] : {std::pair{4, false}, {5, true}, {418, true}, {419, false}})
            EXPECT_EQ((pixel(glr::wide.cur, s * x, s * 50) & 0xFF) != 0, drawn || mode == 2) << "column " << x;
        for (const int x : {0, s * 426 - 1})
            EXPECT_EQ((pixel(glr::wide.cur, x, s * 50) & 0xFF) != 0, mode == 2) << "the surface's edge " << x;
        for (const auto& [x, drawn] : {std::pair{119, false}, {121, true}, {137, true}, {141, false}})
            EXPECT_EQ((pixel(glr::wide.cur, s * x, s * 101) & 0xFF) != 0, drawn) << "shifted, column " << x;
        glb_wide_set_view(0, 0, 0, 0);
        glr::settings.wide_queue = -1;
        gl_renderer_shutdown();
    }
}

// The mirrored draw keeps to the drawing area's rows, both end rows included,
// queued or drawn at once.
TEST_F(GlWide, MirroredDrawsKeepToTheDrawingAreaRows) {
    surface(1);
    gr_set_mask_bits(0, 0);
    for (const int queue : {1, 0}) {
        glr::settings.wide_queue = queue;
        const int base = 40 * queue;
        for (const auto& [top, bottom] : {std::pair{70 + base, 80 + base}, std::pair{100 + base, 100 + base}}) {
            gr_set_draw_area(0, top, 1023, bottom);
            gr_draw_flat_triangle(47, top - 10, 67, top - 10, 47, bottom + 20, 0x001F);
            gl_renderer_flush_cpu_uploads();
            for (int y = top - 2; y <= bottom + 2; ++y)
                EXPECT_EQ((pixel(glr::wide.cur, 101, y) & 0xFF) != 0, y >= top && y <= bottom)
                    << "queue " << queue << ", row " << y;
        }
    }
    for (const int queue : {1, 0}) {
        glr::settings.wide_queue = queue;
        gr_set_draw_area(0, 200, 1023, 190);  // empty: nothing drawn
        gr_draw_flat_triangle(47, 180, 67, 180, 47, 210, 0x001F);
        gl_renderer_flush_cpu_uploads();
        for (int y = 188; y <= 202; ++y) EXPECT_EQ(pixel(glr::wide.cur, 101, y) & 0xFF, 0u) << "row " << y;
    }
    glr::settings.wide_queue = -1;
    gr_set_draw_area(0, 0, 1023, 511);
    // Window mode queues every mirrored draw with the area's rows.
    gl_renderer_shutdown();
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    surface(2);
    unsetenv("PSX_GL_HIRES_WINDOW");
    ASSERT_EQ(glr::rs.hiw, 1);
    gr_set_mask_bits(0, 0);
    for (const auto& [top, bottom] : {std::pair{70, 80}, std::pair{0, 0}, std::pair{505, 511}, std::pair{200, 190}}) {
        gr_set_draw_area(0, top, 1023, bottom);
        gr_draw_flat_triangle(47, top - 10, 67, top - 10, 47, bottom + 20, 0x001F);
        gl_renderer_flush_cpu_uploads();
        for (int y = std::max(std::min(top, bottom) - 2, 0); y <= std::min(std::max(top, bottom) + 2, 511); ++y)
            EXPECT_EQ((pixel(glr::wide.cur, 202, 2 * y + 1) & 0xFF) != 0, y >= top && y <= bottom)
                << "window mode, row " << y;
    }
    gr_set_draw_area(0, 0, 1023, 511);
}

TEST_F(GlWide, RefusedRebuildKeepsTheStaleRectangle) {
    surface(2);
    unmasked_triangle();
    // No room for the scratch copy: the stencil stays stale and stays marked.
    glr::rs.scratch_w = glr::rs.scratch_h = 1;
    glr::rs.max_dim = 8;
    testing::internal::CaptureStdout();
    gr_set_mask_bits(0, 1);
    gr_draw_flat_triangle(200, 50, 220, 50, 200, 60, 0x001F);
    gl_renderer_flush_cpu_uploads();
    testing::internal::GetCapturedStdout();
    stale_is(98, 48, 123, 63);
    glr::rs.max_dim = 0;
    gr_draw_flat_triangle(200, 70, 220, 70, 200, 80, 0x001F);
    gl_renderer_flush_cpu_uploads();
    EXPECT_TRUE(stale_empty());
    // A margins-only rebuild refused on either side keeps the rectangle too.
    const int slot = glr::wide_slot_of(glr::wide.cur);
    for (const auto& [x0, x1] : {std::pair{0, 40}, std::pair{380, 426}}) {
        glr::wst_add(slot, x0, 100, x1, 140);
        glr::rs.max_dim = 8;
        glr::wst_rebuild(slot, 1);
        stale_is(x0, 100, x1, 140);
        glr::rs.max_dim = 0;
        glr::wst_rebuild(slot, 1);
        EXPECT_TRUE(stale_empty()) << x0;
    }
}

TEST_F(GlWide, FastPathTakesTheCentreFromVram) {
    surface(2, true);
    unmasked_triangle();
    EXPECT_TRUE(stale_empty());  // wholly inside the 4:3 frame: not mirrored
    EXPECT_EQ(pixel(glr::wide.cur, 2 * 105, 2 * 52) & 0xFF, 0u);
    gr_draw_flat_triangle(0, 150, 320, 150, 0, 160, 0x001F);  // the frame's first and last column are inside
    gl_renderer_flush_cpu_uploads();
    EXPECT_TRUE(stale_empty());
    gr_set_mask_bits(0, 1);
    gr_draw_flat_triangle(200, 50, 220, 50, 200, 60, 0x001F);
    gl_renderer_flush_cpu_uploads();
    gr_draw_flat_triangle(-30, 80, -10, 80, -30, 90, 0x001F);  // reaches the left margin: mirrored
    gr_draw_flat_triangle(330, 80, 350, 80, 330, 90, 0x001F);  // and the right one
    gl_renderer_flush_cpu_uploads();
    gr_draw_flat_triangle(-20, 120, 40, 120, 40, 130, 0x001F);  // only its first vertex in a margin
    gl_renderer_flush_cpu_uploads();

    // Reading the surface first copies VRAM columns 0..320 to surface columns 53..373.
    std::vector<uint32_t> row(426 * 240);
    ASSERT_EQ(glb_render_wide_display(row.data(), 426 * 4, 0, 0, 240), 426);
    auto red = [&](int x, int y) { return (row[size_t(y) * 426 + size_t(x)] >> 16) & 0xFF; };
    EXPECT_GT(red(105, 52), 200u);  // the centre triangle, from VRAM
    EXPECT_EQ(red(130, 52), 0u);
    EXPECT_GT(red(28, 82), 200u);  // the mirrored one in the left margin
    EXPECT_GT(red(388, 82), 200u);
    EXPECT_GT(red(43, 121), 200u);
    stale_is(53, 0, 373, 512);  // the copy wrote colour without the stencil
    glr::wide_blit_center(glr::wide.cur, 0);
    GLint bound[2] = {-1, -1};
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &bound[0]);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &bound[1]);
    EXPECT_EQ((std::vector<GLint>{bound[0], bound[1]}), (std::vector<GLint>{0, 0})) << "the copy leaves nothing bound";
    glb_wide_configure(426, 0);  // no margins: the copy covers the whole surface
    std::fill(glr::wide.stale[0], glr::wide.stale[0] + 4, 0);
    ASSERT_EQ(glb_render_wide_display(row.data(), 426 * 4, 0, 0, 240), 426);
    stale_is(0, 0, 426, 512);
    glb_wide_configure(426, 53);

    // A game whose backdrops need the whole composite turns the fast path off.
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_nw_flat_backdrop(1);
    EXPECT_FALSE(glr::wide_fast_path());
    gpu_ws_set_nw_flat_backdrop(0);
    EXPECT_TRUE(glr::wide_fast_path());
    gpu_ws_configure(4, 3, 0, 0, 0);
    gl_renderer_set_wide_fast(0);
    glb_wide_set_view(1, 5, 0, 0);  // a view also turns the fast path off
    gl_renderer_set_wide_fast(1);
    EXPECT_FALSE(glr::wide_fast_path());
    glb_wide_set_view(0, 0, 0, 0);
    EXPECT_TRUE(glr::wide_fast_path());
    glb_wide_configure(426, 142);  // a narrow centre is still one
    EXPECT_TRUE(glr::wide_fast_path());
    glb_wide_configure(426, 213);  // no centre left
    EXPECT_FALSE(glr::wide_fast_path());
}

// In window mode the fast path takes the centre from the displayed columns' tile.
TEST_F(GlWide, FastPathInWindowModeTakesTheCentreFromTheTile) {
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    surface(2, true);
    unsetenv("PSX_GL_HIRES_WINDOW");
    ASSERT_EQ(glr::rs.hiw, 1);
    ASSERT_NE(glr::hiw_ensure(0, 320), nullptr);
    gr_set_mask_bits(0, 0);
    gr_draw_flat_triangle(47, 50, 67, 50, 47, 60, 0x001F);
    gr_draw_flat_rect(280, 100, 40, 10, 0x03E0);
    gl_renderer_flush_cpu_uploads();
    std::vector<uint32_t> row(426 * 240);
    ASSERT_EQ(glb_render_wide_display(row.data(), 426 * 4, 0, 0, 240), 426);
    const auto at = [&](int x, int y) { return row[size_t(y) * 426 + size_t(x)] & 0xFFFFFF; };
    EXPECT_EQ(at(105, 52), 0xF80000u);
    EXPECT_EQ(at(130, 52), 0u);
    EXPECT_EQ(at(334, 101), 0x00F800u);
    EXPECT_EQ(at(372, 101), 0x00F800u) << "the centre's last column";
    EXPECT_EQ(at(373, 101), 0u) << "the right margin";
}

// The centre copy of a frame buffer away from VRAM's first column takes that
// frame buffer's columns, from VRAM or from the tile that holds them.
TEST_F(GlWide, TheCentreCopyOfASecondFrameBufferTakesItsOwnColumns) {
    for (const bool window : {false, true}) {
        SCOPED_TRACE(window ? "window mode" : "VRAM surface");
        if (window) setenv("PSX_GL_HIRES_WINDOW", "1", 1);
        surface(2, true);
        unsetenv("PSX_GL_HIRES_WINDOW");
        ASSERT_EQ(glr::rs.hiw, window ? 1 : 0);
        glb_wide_set_target(320);
        if (window) {
            const glr::Tile* t = glr::hiw_ensure(320, 640);
            ASSERT_NE(t, nullptr);
            ASSERT_EQ(t->x0, 320);
        }
        gr_set_mask_bits(0, 0);
        gr_draw_flat_rect(0, 0, 320, 240, 0x7C00);  // the first frame buffer: blue
        gl_renderer_flush_cpu_uploads();            // in a batch of its own, which is mirrored
        gr_draw_flat_triangle(367, 50, 387, 50, 367, 60, 0x001F);
        gr_draw_flat_rect(600, 100, 40, 10, 0x03E0);
        gl_renderer_flush_cpu_uploads();
        std::vector<uint32_t> row(426 * 240);
        gl.Enable(GL_SCISSOR_TEST);  // left on by someone else: the copy is not cut by it
        gl.Scissor(0, 0, 1, 1);
        ASSERT_EQ(glb_render_wide_display(row.data(), 426 * 4, 320, 0, 240), 426);
        const auto at = [&](int x, int y) { return row[size_t(y) * 426 + size_t(x)] & 0xFFFFFF; };
        EXPECT_EQ(at(53, 52), 0u) << "the centre's first column";
        EXPECT_EQ(at(105, 52), 0xF80000u);
        EXPECT_EQ(at(130, 52), 0u);
        EXPECT_EQ(at(334, 101), 0x00F800u);
        EXPECT_EQ(at(372, 101), 0x00F800u) << "the centre's last column";
        EXPECT_EQ(at(373, 101), 0u) << "the right margin";
        EXPECT_EQ(at(200, 200), 0u);
        gl_renderer_shutdown();
    }
}

// Records the frame buffer each blit reads from.
std::vector<GLint> s_blit_sources;
PFNGLBLITFRAMEBUFFERPROC s_real_blit = nullptr;
void APIENTRY recording_blit(GLint sx0, GLint sy0, GLint sx1, GLint sy1, GLint dx0, GLint dy0, GLint dx1, GLint dy1,
                             GLbitfield mask, GLenum filter) {
    GLint read = 0;
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    s_blit_sources.push_back(read);
    s_real_blit(sx0, sy0, sx1, sy1, dx0, dy0, dx1, dy1, mask, filter);
}

// When the window mode cannot make a tile for the centre's columns, the
// centre comes from the 1x surface with what the tiles hold laid over it at
// full scale; a tile away from the centre is not read at all (a blit reaching
// outside its source writes what the device likes into the margin).
TEST_F(GlWide, WithoutATileForTheCentreItComesFromTheOneXSurfaceAndTheTiles) {
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    surface(2, true);
    unsetenv("PSX_GL_HIRES_WINDOW");
    ASSERT_EQ(glr::rs.hiw, 1);
    ASSERT_NE(glr::hiw_ensure(0, 64), nullptr);
    glr::rs.budget = 2 * 64 * 4096 * 4;  // room for two 64-column tiles at 2x, not one over both
    ASSERT_NE(glr::hiw_ensure(640, 704), nullptr);
    ASSERT_EQ(glr::rs.tile_n, 2);
    ASSERT_EQ(glr::rs.tiles[0].x0, 0);
    gr_set_mask_bits(0, 0);
    gr_draw_flat_triangle(0, 0, 61, 0, 0, 61, 0x001F);  // in the first tile: its edge at full scale
    gl_renderer_flush_cpu_uploads();
    gr_draw_flat_rect(100, 100, 40, 10, 0x03E0);  // only at 1x
    gl_renderer_flush_cpu_uploads();
    gr_draw_flat_rect(330, 100, 20, 10, 0x7C00);  // the right margin, mirrored
    gl_renderer_flush_cpu_uploads();
    glr::rs.budget = 1;  // no room for another tile
    testing::internal::CaptureStdout();
    std::vector<uint32_t> row(426 * 240);
    s_blit_sources.clear();
    s_real_blit = gl.BlitFramebuffer, gl.BlitFramebuffer = recording_blit;
    const int32_t shown = glb_render_wide_display(row.data(), 426 * 4, 0, 0, 240);
    gl.BlitFramebuffer = s_real_blit;
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(std::count(s_blit_sources.begin(), s_blit_sources.end(), GLint(glr::rs.tiles[0].fbo)), 1);
    EXPECT_EQ(std::count(s_blit_sources.begin(), s_blit_sources.end(), GLint(glr::rs.tiles[1].fbo)), 0)
        << "the tile beside the centre";
    glr::rs.budget = 0;
    ASSERT_EQ(shown, 426);
    ASSERT_EQ(glr::rs.tile_n, 2);
    const auto at = [&](int x, int y) { return row[size_t(y) * 426 + size_t(x)] & 0xFFFFFF; };
    for (const auto& [x, green] : {std::pair{99, false}, {100, true}, {139, true}, {140, false}})
        EXPECT_EQ(at(53 + x, 101), green ? 0x00F800u : 0u) << "from the 1x surface, VRAM column " << x;
    EXPECT_EQ(at(390, 105), 0x0000F8u) << "the right margin is kept";
    EXPECT_EQ(at(53 + 10, 10), 0xF80000u);
    // The first tile's 128x128 pixels are in the wide surface as they are, not its 1x columns scaled up.
    const auto block = [](GLuint fbo, int x) {
        std::vector<uint32_t> px(128 * 128);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.ReadPixels(x, 0, 128, 128, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return px;
    };
    const std::vector<uint32_t> tile = block(glr::rs.tiles[0].fbo, 0), wide = block(glr::wide.cur, 2 * 53);
    std::vector<uint32_t> one_x(64 * 64);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::rs.hr_fbo);
    gl.ReadPixels(0, 0, 64, 64, GL_RGBA, GL_UNSIGNED_BYTE, one_x.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    int differ = 0;
    for (int y = 0; y < 128; ++y)
        for (int x = 0; x < 128; ++x) differ += tile[size_t(y) * 128 + size_t(x)] != one_x[size_t(y / 2) * 64 + size_t(x / 2)];
    ASSERT_GT(differ, 0) << "the tile holds more than its 1x columns";
    EXPECT_TRUE(wide == tile);
    // With room again the next read makes a tile for the centre's columns, where later draws keep full scale.
    ASSERT_EQ(glb_render_wide_display(row.data(), 426 * 4, 0, 0, 240), 426);
    bool covered = false;
    for (int i = 0; i < glr::rs.tile_n; ++i) covered |= glr::rs.tiles[i].x0 <= 0 && glr::rs.tiles[i].x1 >= 320;
    EXPECT_TRUE(covered);
}

// A draw that lands only in a wide surface's margins (outside VRAM's columns
// or the drawing area's) marks its rows at the nearest VRAM column, so the
// wide present of those rows shows it; one wholly beside the surface, or with
// no wide target, marks nothing.
TEST_F(GlWide, ADrawOnlyInAMarginMarksItsRowsAtTheNearestVramColumn) {
    surface(1);
    gr_set_mask_bits(0, 0);
    for (int x : {320, 640}) glb_wide_set_target(x);
    glb_wide_set_target(704);  // columns 704..1024: its right margin lies past VRAM's last column
    gl_renderer_flush_cpu_uploads();  // the first upload of the whole of VRAM marks everything
    struct Case {
        const char* what;
        int32_t base, x0, x1;
        uint64_t cells;  // the band's 16-column cells marked, 0: none
    } cases[] = {
        {"the left margin", 0, -40, -10, 1ull},
        {"reaching the surface's first column", 0, -80, -53, 1ull},
        {"left of the surface", 0, -80, -54, 0},
        {"the right margin past VRAM", 704, 1030, 1050, 1ull << 63},
        {"reaching the surface's last column", 704, 1076, 1090, 1ull << 63},
        {"right of the surface", 704, 1077, 1090, 0},
        {"no wide target", -1, -40, -10, 0},
    };
    for (const Case& c : cases) {
        if (c.base >= 0) {
            glb_wide_set_target(c.base);
        } else {
            glb_wide_disable_target();
        }
        std::fill(std::begin(glr::coh.present_dirty), std::end(glr::coh.present_dirty), 0ull);
        gl_renderer_present_probe_take(nullptr, nullptr, nullptr, nullptr);
        gr_draw_flat_triangle(c.x0, 100, c.x1, 100, c.x0, 120, 0x001F);
        gl_renderer_flush_cpu_uploads();
        uint64_t marks = 0;
        gl_renderer_present_probe_take(nullptr, nullptr, &marks, nullptr);
        for (int band = 0; band < 32; ++band)
            EXPECT_EQ(glr::coh.present_dirty[band], band == 6 || band == 7 ? c.cells : 0ull) << c.what << ", band " << band;
        EXPECT_EQ(marks, c.cells ? 1u : 0u) << c.what;
    }
    // A draw beside the drawing area's columns but in the surface marks its rows where it is.
    glb_wide_set_target(0);
    gr_set_draw_area(0, 0, 319, 511);
    std::fill(std::begin(glr::coh.present_dirty), std::end(glr::coh.present_dirty), 0ull);
    gr_draw_flat_triangle(340, 300, 360, 300, 340, 310, 0x001F);
    gl_renderer_flush_cpu_uploads();
    for (int band = 0; band < 32; ++band)
        EXPECT_EQ(glr::coh.present_dirty[band], band == 18 || band == 19 ? 1ull << (340 / 16) : 0ull) << "band " << band;
    gr_set_draw_area(0, 0, 1023, 511);
}

// A wide clear marks its own rows, kept to the surface, at its frame buffer's
// column; a clear of no margin (no flags, or a surface without margins)
// clears and marks nothing.
TEST_F(GlWide, ClearsMarkTheirRowsKeptToTheSurface) {
    surface(1);
    glb_wide_set_target(704);
    gl_renderer_flush_cpu_uploads();
    struct Case {
        const char* what;
        int32_t base, y, h, flags, off;  // flags < 0: the whole width
        int32_t band0, band1;            // the bands marked, none when band1 < band0
        int32_t cleared_row, kept_row;
    } cases[] = {
        {"two rows", 0, 30, 2, -1, 53, 1, 1, 31, 32},
        {"one row, the first of its band", 0, 48, 1, -1, 53, 3, 3, 48, 49},
        {"one row of the left margin", 0, 64, 1, 1, 53, 4, 4, 64, 65},
        {"the last rows and past them", 0, 510, 10, -1, 53, 31, 31, 511, 509},
        {"from above the first row", 0, -4, 6, -1, 53, 0, 0, 0, 2},
        {"the frame buffer at 704", 704, 100, 4, -1, 53, 6, 6, 103, 104},
        {"the left margin", 0, 206, 2, 1, 53, 12, 12, 207, 208},
        {"the left margin from above the first row", 0, -4, 6, 1, 53, 0, 0, 0, 2},
        {"the right margin", 0, 222, 2, 2, 53, 13, 13, 223, 224},
        {"the left margin of a narrow centre", 0, 286, 2, 1, 150, 17, 17, 287, 288},
        {"no margin asked for", 0, 240, 2, 0, 53, 1, 0, -1, 240},
        {"a surface without margins", 0, 260, 2, 3, 0, 1, 0, -1, 260},
        {"margins of one column", 0, 330, 2, 3, 1, 20, 20, -1, 330},
        {"a surface without a centre", 0, 300, 2, 3, 213, 1, 0, -1, 300},
    };
    for (const Case& c : cases) {
        glb_wide_configure(426, c.off);
        std::fill(std::begin(glr::coh.present_dirty), std::end(glr::coh.present_dirty), 0ull);
        if (c.flags < 0) {
            glb_wide_clear(c.base, c.y, c.h, 0x001F);
        } else {
            glb_wide_clear_margins(c.base, c.y, c.h, 0x001F, c.flags);
        }
        const uint64_t cell = 1ull << (c.base / 16);
        for (int band = 0; band < 32; ++band)
            EXPECT_EQ(glr::coh.present_dirty[band], band >= c.band0 && band <= c.band1 ? cell : 0ull)
                << c.what << ", band " << band;
        const GLuint fbo = glr::wide_fbo_at(c.base);
        const int x = c.flags == 2 ? 400 : 10;
        if (c.cleared_row >= 0) {
            EXPECT_NE(pixel(fbo, x, c.cleared_row) & 0xFF, 0u) << c.what;
        }
        EXPECT_EQ(pixel(fbo, x, c.kept_row) & 0xFF, 0u) << c.what;
        glb_wide_clear(c.base, 0, 512, 0);
    }
    // Rows wholly below the surface: nothing cleared or marked, and no GL error left for a later allocation's check.
    glb_wide_configure(426, 53);
    while (gl.GetError() != GL_NO_ERROR) {
    }
    std::fill(std::begin(glr::coh.present_dirty), std::end(glr::coh.present_dirty), 0ull);
    glb_wide_clear(0, 600, 4, 0x001F);
    glb_wide_clear_margins(0, 600, 4, 0x001F, 3);
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
    for (int band = 0; band < 32; ++band) EXPECT_EQ(glr::coh.present_dirty[band], 0ull) << "below, band " << band;
    // A frame buffer that can get no surface (four are made) has nothing cleared or marked.
    for (const int x : {320, 640}) glb_wide_set_target(x);
    std::fill(std::begin(glr::coh.present_dirty), std::end(glr::coh.present_dirty), 0ull);
    glb_wide_clear(100, 30, 2, 0x001F);
    glb_wide_clear_margins(100, 30, 2, 0x001F, 3);
    EXPECT_EQ(glr::wide_fbo_at(100), 0u);
    for (int band = 0; band < 32; ++band) EXPECT_EQ(glr::coh.present_dirty[band], 0ull) << "band " << band;
}

// A read of the wide display gives its lines from the first one asked for, one
// opaque 0xRRGGBB pixel a column at any scale, each line at the caller's pitch
// and nothing past the surface's width; no lines, no buffer or no surface
// give nothing.
TEST_F(GlWide, TheDisplayReadGivesItsLinesAtTheCallersPitch) {
    for (const int s : {1, 2}) {
        SCOPED_TRACE(testing::Message() << s << "x");
        surface(s);
        gr_set_mask_bits(0, 0);
        gr_draw_flat_rect(-53, 60, 10, 1, 0x001F);  // row 60, surface columns 0..9: red
        gr_draw_flat_rect(362, 61, 11, 1, 0x7C00);  // row 61, surface columns 415..425: blue
        gl_renderer_flush_cpu_uploads();
        const int pitch = 430;  // four spare pixels a line
        std::vector<uint32_t> out(size_t(pitch) * 5, 0x12345678u);  // and a line past the four asked for
        ASSERT_EQ(glb_render_wide_display(out.data(), pitch * 4, 0, 59, 4), 426);
        const auto at = [&](int x, int line) { return out[size_t(line) * pitch + size_t(x)]; };
        EXPECT_EQ(at(0, 1), 0xFFF80000u);
        EXPECT_EQ(at(9, 1), 0xFFF80000u);
        EXPECT_EQ(at(10, 1), 0xFF000000u);
        EXPECT_EQ(at(415, 2), 0xFF0000F8u);
        EXPECT_EQ(at(425, 2), 0xFF0000F8u);
        EXPECT_EQ(at(414, 2), 0xFF000000u);
        EXPECT_EQ(at(0, 0), 0xFF000000u) << "line 59";
        EXPECT_EQ(at(0, 3), 0xFF000000u) << "line 62";
        for (int line = 0; line < 4; ++line)
            for (int x = 426; x < pitch; ++x) EXPECT_EQ(at(x, line), 0x12345678u) << "past the width, line " << line;
        EXPECT_EQ(std::count(out.begin() + 4 * pitch, out.end(), 0x12345678u), pitch) << "nothing past the last line";
        GLint read_bound = -1;
        gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read_bound);
        EXPECT_EQ(read_bound, 0) << "nothing left bound for reading";
        ASSERT_EQ(glb_render_wide_display(out.data(), pitch * 4, 0, 61, 1), 426) << "one line";
        EXPECT_EQ(at(415, 0), 0xFF0000F8u);
        EXPECT_EQ(at(0, 0), 0xFF000000u);
        EXPECT_EQ(glb_render_wide_display(out.data(), pitch * 4, 0, 59, 0), 0);
        EXPECT_EQ(glb_render_wide_display(nullptr, pitch * 4, 0, 59, 4), 0);
        gl_renderer_shutdown();
    }
}

// A split screen's local viewport and a backdrop that needs the whole
// composite both turn the fast path off: a draw inside the 4:3 columns is
// mirrored into the wide surface. On the render thread the answer comes from
// the values recorded with the draws.
TEST_F(GlWide, ASplitScreenOrAWholeCompositeBackdropMirrorsCentreDrawsOnEitherThread) {
    enum What { kPlain, kBackdrop, kSplit };
    for (const bool threaded : {false, true}) {
        for (const What what : {kPlain, kBackdrop, kSplit}) {
            SCOPED_TRACE(testing::Message() << (threaded ? "render thread" : "inline") << ", "
                                            << (what == kPlain ? "plain" : what == kBackdrop ? "backdrop" : "split screen"));
            start(2, false);
            gl_renderer_set_wide_fast(1);
            gp1(0x08000001);  // 320 wide
            gp1(0x06000000 | (0xC60u << 12) | 0x260u);
            gp1(0x07000000 | (256u << 10) | 16u);
            gp1(0x03000000);
            if (threaded) {
                ASSERT_EQ(gl_renderer_render_thread_start(2), 1);
            }
            gpu_ws_set_full_2d(1);  // native wide at once, without waiting for a 3D scene
            gpu_ws_configure(16, 9, 0, 0, 2);
            if (what == kBackdrop) gpu_ws_set_nw_flat_backdrop(1);
            if (what == kSplit) {
                gpu_ws_set_netplay_local_viewport(1, 0);
                for (int f = 0; f < 2; ++f) {
                    gp0({0xE3000000, 0xE4000000 | (239u << 10) | 159u, 0xE3000000 | 160u,
                         0xE4000000 | (239u << 10) | 319u});
                    gpu_vblank_tick();
                }
                gp0({0xE3000000, 0xE4000000 | (239u << 10) | 159u});  // the local half
                EXPECT_GT(gpu_ws_netplay_local_viewport_width(), 0);
            }
            const int32_t off = what == kSplit ? 133 : 53;
            gr_set_mask_bits(0, 0);
            gr_draw_line(47, 52, 67, 52, 0x001F);  // a line: never a backdrop, so never stretched
            gp0({0x02000000, xy(960, 496), xy(16, 8)});  // a fill draws the line's batch first, where it is replayed
            gr_vram_read(0, 0);  // the context comes back to this thread
            ASSERT_NE(glr::wide.cur, 0u);
            EXPECT_EQ(glr::wide.off, off);
            EXPECT_EQ(glr::wide.view_on, 0);
            EXPECT_EQ((pixel(glr::wide.cur, 2 * (off + 55), 2 * 52) & 0xFF) != 0, what != kPlain);
            gl_renderer_render_thread_stop();
            gpu_ws_set_netplay_local_viewport(0, 0);
            gpu_ws_set_nw_flat_backdrop(0);
            gpu_ws_set_full_2d(0);
            gpu_ws_configure(4, 3, 0, 0, 0);
            gl_renderer_shutdown();
        }
    }
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
}

TEST_F(GlWide, FeedbackRectangleRedrawsFromThePreviousBuffersSurface) {
    surface(1);
    const GLuint target = glr::wide.cur;
    glb_wide_set_target(320);
    glb_wide_clear(320, 0, 512, 0x801F);  // the previous frame: red everywhere
    glb_wide_set_target(0);
    ASSERT_EQ(glr::wide.cur, target);
    // The left margin (VRAM x -53..0, surface columns 0..53) of rows 20..30.
    const int32_t args[12] = {320, 330, 20, -53, 20, 53, 10, 128, 128, 128, 0, -1};
    // Whatever stencil test and texture unit GL was left with.
    gl.Enable(GL_STENCIL_TEST);
    gl.StencilFunc(GL_NEVER, 0, 0xFF);
    gl.ActiveTexture(GL_TEXTURE1);
    glb_wide_feedback_rect(args);
    gl.StencilFunc(GL_ALWAYS, 0, 0xFF);
    gl.Disable(GL_STENCIL_TEST);
    gl.ActiveTexture(GL_TEXTURE0);
    EXPECT_GT(pixel(target, 10, 25) & 0xFF, 200u);
    EXPECT_EQ(pixel(target, 10, 40) & 0xFF, 0u);
    EXPECT_EQ(pixel(target, 60, 25) & 0xFF, 0u);
    stale_is(0, 20, 53, 30);
    const int32_t from_itself[12] = {0, 10, 200, -53, 200, 53, 10, 128, 128, 128, 0, -1};
    glb_wide_feedback_rect(from_itself);  // the current surface is never its own source
    const int32_t from_nothing[12] = {700, 710, 220, -53, 220, 53, 10, 128, 128, 128, 0, -1};
    glb_wide_feedback_rect(from_nothing);  // nor is a frame buffer without a surface
    stale_is(0, 20, 53, 30);
    // Semi-transparent copies over the black margin: half and half, added, a quarter added.
    const struct { int32_t blend; uint32_t red; } blends[] = {{0, 128}, {1, 255}, {3, 64}};
    int32_t row = 60;
    for (const auto& b : blends) {
        const int32_t a[12] = {320, 330, row, -53, row, 53, 4, 128, 128, 128, 0, b.blend};
        glb_wide_feedback_rect(a);
        EXPECT_NEAR(double(pixel(target, 10, row + 1) & 0xFF), double(b.red), 8) << "blend " << b.blend;
        row += 10;
    }
    // Over a white margin: half and half, and the copy taken away (red gone, green kept).
    const struct { int32_t blend; uint32_t red, green; } over_white[] = {{0, 248, 124}, {2, 0, 248}};
    for (const auto& b : over_white) {
        glb_wide_clear_margins(0, row, 4, 0x7FFF, 1);
        const int32_t a[12] = {320, 330, row, -53, row, 53, 4, 128, 128, 128, 0, b.blend};
        glb_wide_feedback_rect(a);
        const uint32_t p = pixel(target, 10, row + 1);
        EXPECT_NEAR(double(p & 0xFF), double(b.red), 8) << "blend " << b.blend;
        EXPECT_NEAR(double((p >> 8) & 0xFF), double(b.green), 8) << "blend " << b.blend;
        row += 10;
    }
    // A copy keeps to the drawing area's rows.
    gr_set_draw_area(0, row, 1023, row + 1);
    const int32_t in_area[12] = {320, 330, row, -53, row, 20, 4, 128, 128, 128, 0, -1};
    glb_wide_feedback_rect(in_area);
    gr_set_draw_area(0, 0, 1023, 511);
    EXPECT_GT(pixel(target, 10, row + 1) & 0xFF, 200u);
    EXPECT_EQ(pixel(target, 10, row + 2) & 0xFF, 0u) << "below the drawing area";
    row += 10;
    // A view's shift moves the copy with the mirrored draws.
    glb_wide_set_view(1, 100, 0, 0);
    const int32_t shifted[12] = {320, 330, row, -53, row, 20, 4, 128, 128, 128, 0, -1};
    glb_wide_feedback_rect(shifted);
    glb_wide_set_view(0, 0, 0, 0);
    EXPECT_EQ(pixel(target, 10, row + 1) & 0xFF, 0u);
    EXPECT_GT(pixel(target, 110, row + 1) & 0xFF, 200u);
    EXPECT_EQ(pixel(target, 120, row + 1) & 0xFF, 0u);
    // One column of one row is a copy; no columns or no rows copy and mark nothing.
    std::fill(std::begin(glr::coh.present_dirty), std::end(glr::coh.present_dirty), 0ull);
    std::fill(glr::wide.stale[0], glr::wide.stale[0] + 4, 0);
    for (const auto& [w, h] : {std::pair{0, 10}, {53, 0}}) {
        const int32_t none[12] = {320, 330, 300, -53, 300, w, h, 128, 128, 128, 0, -1};
        glb_wide_feedback_rect(none);
    }
    EXPECT_TRUE(stale_empty());
    for (int band = 0; band < 32; ++band) EXPECT_EQ(glr::coh.present_dirty[band], 0ull) << "band " << band;
    EXPECT_EQ(pixel(target, 10, 300) & 0xFF, 0u);
    const int32_t one[12] = {320, 330, 310, -53, 310, 1, 1, 128, 128, 128, 0, -1};
    glb_wide_feedback_rect(one);
    EXPECT_GT(pixel(target, 0, 310) & 0xFF, 200u);
    EXPECT_EQ(pixel(target, 1, 310) & 0xFF, 0u);
    EXPECT_EQ(pixel(target, 0, 311) & 0xFF, 0u);
    // A copy marks its rows, up to its last, at the nearest VRAM column, and its stale stencil from row 0 on.
    struct Rows {
        int32_t y, h, band0, band1;
    } rows[] = {{310, 1, 19, 19}, {288, 16, 18, 18}, {0, 2, 0, 0}};
    for (const Rows& r : rows) {
        std::fill(std::begin(glr::coh.present_dirty), std::end(glr::coh.present_dirty), 0ull);
        std::fill(glr::wide.stale[0], glr::wide.stale[0] + 4, 0);
        const int32_t a[12] = {320, 330, r.y, -53, r.y, 1, r.h, 128, 128, 128, 0, -1};
        glb_wide_feedback_rect(a);
        for (int band = 0; band < 32; ++band)
            EXPECT_EQ(glr::coh.present_dirty[band], band >= r.band0 && band <= r.band1 ? 1ull : 0ull)
                << "rows from " << r.y << ", band " << band;
        stale_is(0, r.y, 1, r.y + r.h);
    }
    // Without a target there is nothing to copy into.
    std::fill(std::begin(glr::coh.present_dirty), std::end(glr::coh.present_dirty), 0ull);
    glb_wide_disable_target();
    glb_wide_feedback_rect(one);
    for (int band = 0; band < 32; ++band) EXPECT_EQ(glr::coh.present_dirty[band], 0ull) << "no target, band " << band;
    glb_wide_set_target(0);
    // The first surface is a source too: its red taken away from the second frame buffer's red margin.
    glb_wide_clear(0, 0, 512, 0x801F);
    glb_wide_set_target(320);
    const int32_t from_first[12] = {0, 10, 20, 267, 20, 53, 10, 128, 128, 128, 0, 2};
    glb_wide_feedback_rect(from_first);
    EXPECT_EQ(pixel(glr::wide.cur, 10, 25) & 0xFF, 0u);
    EXPECT_GT(pixel(glr::wide.cur, 10, 35) & 0xFF, 200u) << "below the copy";
}

// A feedback copy reads the previous buffer's surface at the source offset,
// at any scale, and gives the texels the textured program's colour rules:
// modulated unless raw, 5-bit channels spread as the blending setting says.
TEST_F(GlWide, FeedbackCopiesTakeTheirSourceOffsetAndTheTexelColourRules) {
    for (const int s : {1, 2}) {
        SCOPED_TRACE(testing::Message() << s << "x");
        surface(s);
        const GLuint target = glr::wide.cur;
        // The previous buffer: red, with a green square at surface columns 100..110, rows 40..50.
        glb_wide_set_target(320);
        glb_wide_clear(320, 0, 512, 0x801F);
        gr_set_mask_bits(0, 0);
        gr_draw_flat_rect(367, 40, 10, 10, 0x03E0);
        glb_wide_set_target(0);
        struct Case {
            int32_t raw, accurate, modulation;
            uint32_t green;
        } cases[] = {{0, 0, 64, 128}, {1, 0, 64, 255}, {1, 1, 64, 248}, {0, 1, 128, 249}};
        int32_t row = 60;
        for (const Case& c : cases) {
            SCOPED_TRACE(testing::Message() << "raw " << c.raw << ", accurate " << c.accurate);
            gl_renderer_set_accurate_blending(c.accurate);
            // Surface columns 0..20 of rows row..row+10 from source columns 100..120 of rows 40..50.
            const int32_t a[12] = {320, 367, 40, -53, row, 20, 10, c.modulation, c.modulation, c.modulation, c.raw, -1};
            glb_wide_feedback_rect(a);
            for (const auto& [x, y] : {std::pair{0, row}, {9, row + 9}}) {
                const uint32_t p = pixel(target, s * x + s - 1, s * y + s - 1);
                EXPECT_NEAR(double((p >> 8) & 0xFF), double(c.green), 3) << x << ", " << y << ": " << std::hex << p;
                EXPECT_EQ(p & 0xFF, 0u) << x << ", " << y;
            }
            EXPECT_GT(pixel(target, s * 10, s * row) & 0xFF, 0u) << "red beside the square";
            EXPECT_EQ(pixel(target, s * 3, s * (row + 10)) & 0xFFFFFF, 0u) << "nothing below the copy";
            row += 20;
        }
        // Each channel takes its own modulation: a white square at source columns 200..210, rows 200..210.
        gl_renderer_set_accurate_blending(0);
        glb_wide_set_target(320);
        gr_draw_flat_rect(467, 200, 10, 10, 0x7FFF);
        glb_wide_set_target(0);
        const int32_t a[12] = {320, 467, 200, -53, 300, 10, 10, 32, 64, 128, 0, -1};
        glb_wide_feedback_rect(a);
        const uint32_t p = pixel(target, s * 5, s * 305);
        EXPECT_NEAR(double(p & 0xFF), 64.0, 3) << std::hex << p;
        EXPECT_NEAR(double((p >> 8) & 0xFF), 128.0, 3) << std::hex << p;
        EXPECT_EQ((p >> 16) & 0xFF, 255u) << std::hex << p;
        gl_renderer_shutdown();
    }
}

// Counts the programs the renderer builds.
int s_programs_made = 0;
GLuint s_last_program = 0;
PFNGLCREATEPROGRAMPROC s_real_create_program = nullptr;
GLuint APIENTRY counting_create_program() {
    ++s_programs_made;
    return s_last_program = s_real_create_program();
}

// The feedback program is built at the first copy and kept for the later
// ones; freeing the surfaces deletes it, and the next copy builds it again.
TEST_F(GlWide, TheFeedbackProgramIsBuiltOnceUntilTheSurfacesAreFreed) {
    surface(1);
    s_real_create_program = gl.CreateProgram;
    gl.CreateProgram = counting_create_program;
    s_programs_made = 0;
    const auto copy_frame = [] {
        glb_wide_set_target(320);
        glb_wide_clear(320, 0, 512, 0x801F);
        glb_wide_set_target(0);
        const int32_t args[12] = {320, 330, 20, -53, 20, 53, 10, 128, 128, 128, 0, 2};  // subtracted over black
        glb_wide_feedback_rect(args);
        const int32_t opaque[12] = {320, 330, 20, -53, 20, 53, 10, 128, 128, 128, 0, -1};
        glb_wide_feedback_rect(opaque);
        return pixel(glr::wide.cur, 10, 25) & 0xFF;
    };
    EXPECT_GT(copy_frame(), 200u);
    while (gl.GetError() != GL_NO_ERROR) {
    }
    EXPECT_GT(copy_frame(), 200u);
    // A GL error left behind would fail the next allocation that checks for one.
    EXPECT_EQ(gl.GetError(), GLenum(GL_NO_ERROR));
    EXPECT_EQ(s_programs_made, 1);
    // What the host finds after a copy: nothing bound or in use, no blending or scissor, the usual equation.
    GLint v[6] = {-1, -1, -1, -1, -1, -1};
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &v[0]);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &v[1]);
    gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &v[2]);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &v[3]);
    gl.GetIntegerv(GL_BLEND_EQUATION_RGB, &v[4]);
    gl.GetIntegerv(GL_BLEND_EQUATION_ALPHA, &v[5]);
    EXPECT_EQ((std::vector<GLint>{v[0], v[1], v[2], v[3], v[4], v[5], gl.IsEnabled(GL_BLEND), gl.IsEnabled(GL_SCISSOR_TEST)}),
              (std::vector<GLint>{0, 0, 0, 0, GL_FUNC_ADD, GL_FUNC_ADD, 0, 0}));
    ASSERT_TRUE(alive("glIsProgram", s_last_program));
    glb_wide_configure(428, 54);
    EXPECT_FALSE(alive("glIsProgram", s_last_program)) << "freed with the surfaces";
    glb_wide_configure(426, 53);
    EXPECT_GT(copy_frame(), 200u);
    gl.CreateProgram = s_real_create_program;
    EXPECT_EQ(s_programs_made, 2);
}

GLuint APIENTRY refusing_create_program() { return 0; }

// A copy whose program the device cannot build draws nothing and marks
// nothing: no rows for the present, no stale stencil.
TEST_F(GlWide, AFeedbackCopyWithoutItsProgramChangesNothing) {
    surface(1);
    glb_wide_set_target(320);
    glb_wide_clear(320, 0, 512, 0x801F);
    glb_wide_set_target(0);
    std::fill(std::begin(glr::coh.present_dirty), std::end(glr::coh.present_dirty), 0ull);
    std::fill(glr::wide.stale[0], glr::wide.stale[0] + 4, 0);
    s_real_create_program = gl.CreateProgram;
    gl.CreateProgram = refusing_create_program;
    testing::internal::CaptureStdout();
    const int32_t args[12] = {320, 330, 20, -53, 20, 53, 10, 128, 128, 128, 0, -1};
    glb_wide_feedback_rect(args);
    testing::internal::GetCapturedStdout();
    gl.CreateProgram = s_real_create_program;
    while (gl.GetError() != GL_NO_ERROR) {
    }
    EXPECT_EQ(pixel(glr::wide.cur, 10, 25), 0u);
    EXPECT_TRUE(stale_empty());
    for (int band = 0; band < 32; ++band) EXPECT_EQ(glr::coh.present_dirty[band], 0ull) << "band " << band;
}

// A frame buffer at any column is a source, one at a column as low as the
// surfaces' scale included.
TEST_F(GlWide, AFeedbackSourceAtALowColumnIsFound) {
    for (const int s : {1, 2}) {
        SCOPED_TRACE(testing::Message() << s << "x");
        surface(s);
        const GLuint target = glr::wide.cur;
        glb_wide_set_target(s);
        glb_wide_clear(s, 0, 512, 0x83E0);  // green
        glb_wide_set_target(0);
        ASSERT_EQ(glr::wide.cur, target);
        const int32_t args[12] = {s, s + 10, 20, -53, 20, 53, 10, 128, 128, 128, 0, -1};
        glb_wide_feedback_rect(args);
        const uint32_t p = pixel(target, s * 10, s * 25);
        EXPECT_GT((p >> 8) & 0xFF, 200u) << std::hex << p;
        EXPECT_EQ(p & 0xFF, 0u) << std::hex << p;
        gl_renderer_shutdown();
    }
}

// The stretch goes to the uniforms of the program it is given, wherever the
// driver placed them in each program: a program of this test's own, its
// uniforms behind others, stands in for the textured one.
TEST_F(GlWide, TheStretchSetsTheUniformsOfTheGivenProgram) {
    surface(1);
    const GLuint own = glr::build_program_ex(R"(#version 330 core
uniform vec4 u_a, u_b, u_c, u_d, u_e, u_f, u_g, u_h;
uniform float u_xscale;
uniform float u_xcenter;
void main() {
    gl_Position = u_a + u_b + u_c + u_d + u_e + u_f + u_g + u_h + vec4(u_xscale, u_xcenter, 0.0, 1.0);
}
)",
                                             R"(#version 330 core
out vec4 o_color;
void main() { o_color = vec4(1.0); }
)",
                                             0);
    ASSERT_NE(own, 0u);
    const glr::TexturedProgram saved = glr::rs.tex;
    glr::rs.tex.u_xscale = gl.GetUniformLocation(own, "u_xscale");
    glr::rs.tex.u_xcenter = gl.GetUniformLocation(own, "u_xcenter");
    ASSERT_NE(glr::rs.tex.u_xscale, glr::rs.geo.u_xscale);
    ASSERT_NE(glr::rs.tex.u_xcenter, glr::rs.geo.u_xcenter);
    using GetUniform = void (*)(GLuint, GLint, GLfloat*);
    const auto get = reinterpret_cast<GetUniform>(platform::gl_proc_address(glr::rs.ctx, "glGetUniformfv"));
    ASSERT_NE(get, nullptr);
    const auto values = [&](GLuint program, GLint xscale, GLint xcenter) {
        float v[2] = {};
        get(program, xscale, &v[0]);
        get(program, xcenter, &v[1]);
        return std::vector<float>{v[0], v[1]};
    };
    gl.UseProgram(glr::rs.geo.id);
    glr::wide_apply_stretch(glr::rs.geo.id, 1.5f, 160.0f);
    gl.UseProgram(own);
    glr::wide_apply_stretch(own, -2.5f, 213.0f);
    gl.UseProgram(0);
    glr::rs.tex = saved;
    while (gl.GetError() != GL_NO_ERROR) {
    }
    EXPECT_EQ(values(glr::rs.geo.id, glr::rs.geo.u_xscale, glr::rs.geo.u_xcenter), (std::vector<float>{1.5f, 160.0f}));
    EXPECT_EQ(values(own, gl.GetUniformLocation(own, "u_xscale"), gl.GetUniformLocation(own, "u_xcenter")),
              (std::vector<float>{-2.5f, 213.0f}));
    // The geometry program is left as the mirror leaves it, for later draws.
    gl.UseProgram(glr::rs.geo.id);
    glr::wide_apply_stretch(glr::rs.geo.id, 1.0f, 0.0f);
    gl.UseProgram(0);
    gl.DeleteProgram(own);
}

// A feedback copy writes colour and its alpha but not the stencil: a checked
// draw after it leaves the copied pixels and draws only beside them.
TEST_F(GlWide, ACheckedDrawLeavesWhatAFeedbackCopyMasked) {
    surface(2);
    const GLuint target = glr::wide.cur;
    glb_wide_set_target(320);
    glb_wide_clear(320, 0, 512, 0x801F);
    glb_wide_set_target(0);
    // Surface columns 0..200 (the left margin and into the centre), rows 20..30.
    const int32_t args[12] = {320, 330, 20, -53, 20, 200, 10, 128, 128, 128, 0, -1};
    glb_wide_feedback_rect(args);
    gr_set_mask_bits(0, 1);
    gr_draw_flat_rect(-53, 15, 220, 20, 0x03E0);
    gl_renderer_flush_cpu_uploads();
    gr_set_mask_bits(0, 0);
    for (const int column : {10, 45, 150, 199}) {
        const uint32_t kept = pixel(target, 2 * column, 50);
        EXPECT_TRUE((kept & 0xFF) > 200 && ((kept >> 8) & 0xFF) == 0)
            << "the copied red, kept at column " << column << ": " << std::hex << kept;
    }
    EXPECT_GT((pixel(target, 20, 64) >> 8) & 0xFF, 200u) << "drawn below it";
    EXPECT_GT((pixel(target, 420, 50) >> 8) & 0xFF, 200u) << "and beside it";
    EXPECT_TRUE(stale_empty());
}

// Index-1 texels on the page at (320, 0) whose CLUT entry at (0, 480) is red
// with STP set: opaque draws of them set mask bits that the draw cannot put in
// the stencil.
void stp_texels() {
    const std::vector<uint16_t> texels(16 * 256, 0x1111);
    gr_vram_transfer_in(320, 0, 16, 256, texels.data());
    const uint16_t clut[2] = {0, 0x801F};
    gr_vram_transfer_in(0, 480, 2, 1, clut);
}

// At 1x a masked draw does not rebuild the stale stencil first: the feedback
// copy's rectangle waits for the next mask-stencil rebuild, which at 1x
// rebuilds whole surfaces, and from then on a checked draw keeps off the copy.
TEST_F(GlWide, AtOneXTheStaleRectangleWaitsForTheMaskStencilRebuild) {
    surface(1);
    const GLuint target = glr::wide.cur;
    glb_wide_set_target(320);
    glb_wide_clear(320, 0, 512, 0x801F);
    glb_wide_set_target(0);
    const int32_t args[12] = {320, 330, 20, -53, 20, 200, 10, 128, 128, 128, 0, -1};
    glb_wide_feedback_rect(args);
    stale_is(0, 20, 200, 30);
    ASSERT_TRUE(glr::coh.stencil_valid);
    gr_set_mask_bits(0, 1);
    gr_draw_flat_rect(-53, 15, 220, 8, 0x03E0);  // rows 15..22
    gl_renderer_flush_cpu_uploads();
    gr_set_mask_bits(0, 0);
    stale_is(0, 20, 200, 30);
    // Texel mask bits make the mask stencils stale; turning the check on rebuilds them, the wide surface whole.
    stp_texels();
    gr_draw_textured_rect(600, 400, 16, 16, 0, 0, 0, 480, 5);
    gl_renderer_flush_cpu_uploads();
    ASSERT_EQ(glr::coh.stencil_valid, 0);
    gr_set_mask_bits(0, 1);
    EXPECT_TRUE(stale_empty());
    gr_draw_flat_rect(-53, 23, 220, 10, 0x03E0);  // rows 23..32
    gl_renderer_flush_cpu_uploads();
    gr_set_mask_bits(0, 0);
    for (const int column : {10, 150}) {
        const uint32_t kept = pixel(target, column, 25);
        EXPECT_TRUE((kept & 0xFF) > 200 && ((kept >> 8) & 0xFF) == 0)
            << "the copied red, kept at column " << column << ": " << std::hex << kept;
    }
    EXPECT_GT((pixel(target, 10, 31) >> 8) & 0xFF, 200u) << "drawn below it";
}

// Sub-pixel (sx, sy) of pixel (x, y), and whether the texels' mask bit kept it.
struct Probe {
    int x, sx, y, sy;
    bool kept;
};

// Mask bits set through texels reach the stencil when mask checking starts.
// VRAM's surface, the window mode's tile and the wide surface (over its stale
// rectangle) are rebuilt in squares of 2048 pixels, so a checked draw keeps
// off those pixels on both sides of every square's edge.
TEST_F(GlWide, TexelMaskBitsProtectTheirPixelsInEverySurface) {
    // VRAM rectangles 350..370 and 400..420 (x) by 400..440 reach over the edges at 2048 (5x), 810..830 over
    // 4096; the wide surface's stale rectangle starts at its first column and line, as VRAM's does.
    const std::vector<Probe> vram = {
        {350, 0, 409, 2, true}, {360, 0, 409, 3, true}, {369, 4, 439, 4, true}, {409, 2, 420, 0, true},
        {409, 3, 420, 0, true}, {419, 4, 400, 0, true}, {100, 0, 100, 0, true}, {119, 4, 119, 4, true},
        {0, 0, 0, 0, true},     {9, 4, 9, 4, true},     {349, 4, 420, 0, false}, {420, 0, 420, 0, false},
        {140, 0, 100, 0, false}, {10, 0, 0, 0, false}};
    const std::vector<Probe> far = {
        {819, 0, 420, 0, true}, {819, 1, 439, 4, true}, {829, 4, 400, 0, true}, {830, 0, 420, 0, false}};
    // The margins (columns 0..53 and 373..426), then the centre, which the fast path takes from VRAM instead.
    const std::vector<Probe> margins = {
        {0, 0, 20, 0, true},    {52, 4, 39, 4, true},   {403, 0, 400, 0, true},  {409, 2, 409, 2, true},
        {409, 3, 409, 3, true}, {422, 4, 439, 4, true}, {423, 0, 420, 0, false}, {402, 4, 420, 0, false}};
    const std::vector<Probe> centre = {
        {62, 4, 39, 4, true}, {53, 0, 0, 0, true}, {153, 0, 100, 0, true}, {172, 4, 119, 4, true},
        {140, 0, 100, 0, false}};
    const auto hold = [](GLuint fbo, int s, const std::vector<Probe>& probes, const char* what) {
        for (const Probe& p : probes) {
            const uint32_t c = pixel(fbo, p.x * s + std::min(p.sx, s - 1), p.y * s + std::min(p.sy, s - 1));
            const uint32_t r = c & 0xFF, g = (c >> 8) & 0xFF;
            EXPECT_TRUE(p.kept ? r > 200 && g == 0 : r == 0 && g > 200)
                << what << ", pixel " << p.x << "+" << p.sx << ", " << p.y << "+" << p.sy << ": " << std::hex << c;
        }
    };
    // What the host finds after the rebuild: nothing bound, no test on, every colour written.
    const auto gl_left_clean = [] {
        GLint v[5] = {};
        GLint colour[4] = {};
        gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &v[0]);
        gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &v[1]);
        gl.GetIntegerv(GL_CURRENT_PROGRAM, &v[2]);
        gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &v[3]);
        gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &v[4]);
        gl.GetIntegerv(GL_COLOR_WRITEMASK, colour);
        return std::vector<int>{v[0], v[1], v[2], v[3], v[4], gl.IsEnabled(GL_STENCIL_TEST), gl.IsEnabled(GL_SCISSOR_TEST),
                                colour[0] && colour[1] && colour[2] && colour[3]};
    };
    struct Case {
        int scale;
        bool window, fast;
    } cases[] = {{5, false, false}, {5, true, false}, {5, false, true}, {1, false, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.scale << "x" << (c.window ? ", window mode" : "")
                                        << (c.fast ? ", fast path" : ""));
        if (c.window) setenv("PSX_GL_HIRES_WINDOW", "1", 1);
        surface(c.scale, c.fast);
        unsetenv("PSX_GL_HIRES_WINDOW");
        ASSERT_EQ(glr::rs.hiw, c.window ? 1 : 0);
        if (c.window) {
            ASSERT_NE(glr::hiw_ensure(0, 512), nullptr);
        }
        stp_texels();
        gl_renderer_flush_cpu_uploads();
        gr_set_mask_bits(0, 0);
        const int rects[][4] = {{-53, 20, 63, 20}, {350, 400, 20, 40}, {400, 400, 20, 40}, {810, 400, 20, 40},
                                {100, 100, 20, 20}, {0, 0, 10, 10}};
        for (const auto& r : rects) gr_draw_textured_rect(r[0], r[1], r[2], r[3], 0, 0, 0, 480, 5);
        // Switching the check on draws the waiting batches, then rebuilds.
        gr_set_mask_bits(0, 1);
        EXPECT_EQ(gl_left_clean(), (std::vector<int>{0, 0, 0, 0, 0, 0, 0, 1}));
        gr_draw_flat_rect(-60, 0, 900, 450, 0x03E0);
        gl_renderer_flush_cpu_uploads();
        gr_set_mask_bits(0, 0);
        if (c.window) {
            ASSERT_EQ(glr::rs.tile_n, 1);
            hold(glr::rs.tiles[0].fbo, c.scale, vram, "the tile");
            hold(glr::rs.hr_fbo, glr::rs.hr_scale, far, "VRAM beside the tile");
        } else {
            hold(glr::rs.hr_fbo, c.scale, vram, "VRAM");
            hold(glr::rs.hr_fbo, c.scale, far, "VRAM");
        }
        hold(glr::wide.cur, c.scale, margins, "the wide surface's margins");
        if (c.fast) {
            stale_is(53, 18, 373, 443);  // the centre is left to the centre copy
        } else {
            hold(glr::wide.cur, c.scale, centre, "the wide surface's centre");
            EXPECT_TRUE(stale_empty());
        }
        gl_renderer_shutdown();
    }
}

// The right margin is rebuilt from its first column, also for a stale
// rectangle that starts further down than that column lies across.
TEST_F(GlWide, TheFastPathRebuildsTheRightMarginFromItsFirstColumn) {
    surface(2, true);
    stp_texels();
    gl_renderer_flush_cpu_uploads();
    gr_set_mask_bits(0, 0);
    gr_draw_textured_rect(330, 400, 20, 20, 0, 0, 0, 480, 5);  // surface columns 383..403
    gl_renderer_flush_cpu_uploads();
    stale_is(381, 398, 406, 423);
    gr_set_mask_bits(0, 1);
    gr_draw_flat_rect(321, 390, 40, 40, 0x03E0);
    gl_renderer_flush_cpu_uploads();
    gr_set_mask_bits(0, 0);
    for (const auto& [x, kept] : {std::pair{383, true}, {402, true}, {378, false}, {404, false}}) {
        const uint32_t c = pixel(glr::wide.cur, 2 * x, 2 * 410);
        EXPECT_TRUE(kept ? (c & 0xFF) > 200 && ((c >> 8) & 0xFF) == 0 : (c & 0xFF) == 0 && ((c >> 8) & 0xFF) > 200)
            << "column " << x << ": " << std::hex << c;
    }
}

// With PSX_GL_WIDE_STENCIL_FULL=1, read once a process, masked draws leave a
// wide surface's stale stencil as it is; every rebuild of the mask stencils
// rebuilds the whole of each surface instead, marked or not, the fast path's
// centre included.
TEST_F(GlWide, TheWholeSurfaceStencilModeRebuildsOnlyWithTheMaskStencils) {
    EXPECT_TRUE(passes_in_a_fresh_process("PSX_GL_WIDE_STENCIL_FULL=1", "GlWideFull.*"));
    EXPECT_TRUE(passes_in_a_fresh_process("PSX_GL_WIDE_STENCIL_FULL=0", "GlWideFull.*"));
}

class GlWideFull : public GlWide {};

// Any other value of the variable keeps the usual rule.
TEST_F(GlWideFull, AnotherValueRebuildsBeforeMaskedDraws) {
    const char* full = std::getenv("PSX_GL_WIDE_STENCIL_FULL");
    if (!full || full[0] == '1') GTEST_SKIP() << "the child of GlWide.TheWholeSurfaceStencilMode*";
    surface(2);
    unmasked_triangle();
    stale_is(98, 48, 123, 63);
    gr_set_mask_bits(0, 1);
    gr_draw_flat_triangle(200, 50, 220, 50, 200, 60, 0x001F);
    gl_renderer_flush_cpu_uploads();
    gr_set_mask_bits(0, 0);
    EXPECT_TRUE(stale_empty());
}

TEST_F(GlWideFull, RebuildsAreOfWholeSurfacesAndNotBeforeMaskedDraws) {
    const char* full = std::getenv("PSX_GL_WIDE_STENCIL_FULL");
    if (!full || full[0] != '1') GTEST_SKIP() << "the child of GlWide.TheWholeSurfaceStencilMode*";
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "every batch mirrored");
        surface(2, fast);
        const GLuint target = glr::wide.cur;
        const int slot = glr::wide_slot_of(target);
        glb_wide_set_target(320);
        glb_wide_clear(320, 0, 512, 0x801F);
        glb_wide_set_target(0);
        // Red copies over surface columns 0..420, rows 0..30 and 400..410.
        for (const int32_t y : {0, 400}) {
            const int32_t a[12] = {320, 330, y, -53, y, 420, y ? 10 : 30, 128, 128, 128, 0, -1};
            glb_wide_feedback_rect(a);
        }
        stale_is(0, 0, 420, 410);
        gr_set_mask_bits(0, 1);
        gr_draw_flat_rect(-53, 40, 420, 10, 0x03E0);
        gl_renderer_flush_cpu_uploads();
        stale_is(0, 0, 420, 410);
        gr_set_mask_bits(0, 0);
        std::fill(glr::wide.stale[slot], glr::wide.stale[slot] + 4, 0);
        glr::wst_add(slot, 300, 300, 310, 310);
        // Texels with STP leave the mask stencils invalid: switching the check on rebuilds them.
        stp_texels();
        gl_renderer_flush_cpu_uploads();
        gr_draw_textured_rect(600, 300, 10, 10, 0, 0, 0, 480, 5);
        gr_set_mask_bits(0, 1);
        EXPECT_TRUE(stale_empty());
        gr_draw_flat_rect(-53, 0, 420, 420, 0x03E0);
        gl_renderer_flush_cpu_uploads();
        gr_set_mask_bits(0, 0);
        for (const auto& [x, y, kept] : {std::tuple{0, 0, true}, {150, 25, true}, {350, 25, true}, {150, 405, true},
                                         {360, 409, true}, {150, 35, false}, {150, 415, false}}) {
            const uint32_t c = pixel(target, 2 * x, 2 * y);
            const uint32_t r = c & 0xFF, g = (c >> 8) & 0xFF;
            EXPECT_TRUE(kept ? r > 200 && g == 0 : r == 0 && g > 200) << x << ", " << y << ": " << std::hex << c;
        }
        gl_renderer_shutdown();
    }
}

TEST_F(GlWide, MarginsOnlyRebuildKeepsTheCentre) {
    surface(2);
    glr::wst_add(glr::wide_slot_of(glr::wide.cur), -5, -7, 500, 600);  // kept to the surface
    stale_is(0, 0, 426, 512);
    glr::wst_add(glr::wide_slot_of(glr::wide.cur), 0, 0, 426, 512);
    glr::wst_rebuild(glr::wide_slot_of(glr::wide.cur), 1);
    stale_is(53, 0, 373, 512);
    const std::vector<int32_t> scales(glr::wide.as, glr::wide.as + 4);
    glr::wst_add(4, 0, 0, 10, 10);          // no such slot
    glr::wst_add(-1, 0, 0, 10, 10);
    glr::wst_add(0, 0, 600, 10, 700);       // below the surface
    stale_is(53, 0, 373, 512);
    EXPECT_EQ(std::vector<int32_t>(glr::wide.as, glr::wide.as + 4), scales);
    for (int i = 0; i < 4; ++i) EXPECT_EQ(glr::wide.dyn_y0[i] | glr::wide.dyn_y1[i], 0) << "state beside the rectangles";
    // The fourth surface has its rectangle too.
    for (int x : {320, 640, 960}) glb_wide_set_target(x);
    ASSERT_EQ(glr::wide_slot_of(glr::wide.cur), 3);
    glr::wst_add(3, 10, 20, 30, 40);
    stale_is(10, 20, 30, 40);
    // Wholly in a margin: rebuilt and cleared. Reaching into the centre: the centre's columns are left.
    glr::wst_rebuild(3, 1);
    EXPECT_TRUE(stale_empty());
    for (const int y0 : {380, 100, 10}) {
        glr::wst_add(3, 0, y0, 426, y0 + 40);
        glr::wst_rebuild(3, 1);
        stale_is(53, y0, 373, y0 + 40);
        std::fill(glr::wide.stale[3], glr::wide.stale[3] + 4, 0);
    }
}

}  // namespace

namespace {

// A flat backdrop over the 4:3 columns 0..320, rows 10..20 (full width at row 10).
void backdrop() {
    gr_set_mask_bits(0, 0);
    gr_draw_flat_triangle(0, 10, 320, 10, 0, 20, 0x001F);
    glr::flush_batches(glr::SITE_WIDE);
}

}  // namespace

TEST_F(GlWide, BackdropsStretchOverTheMarginsWhenTheGameAsksForIt) {
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    surface(1);
    struct Case {
        const char* what;
        int32_t flat_backdrop, stretch_on;
        bool stretched;
    } cases[] = {
        {"flat backdrops of a game that asks for them", 1, 1, true},
        {"the stretch switched off", 1, 0, false},
        {"a game without backdrop handling", 0, 1, false},
    };
    for (const Case& c : cases) {
        glb_wide_clear(0, 0, 512, 0);
        gpu_ws_set_nw_flat_backdrop(c.flat_backdrop);
        g_ws_bd_stretch_on = c.stretch_on;
        backdrop();
        // Surface column 5 is VRAM column 4 after a 426/320 stretch about 160,
        // and left of the plain mirror (which starts at column 53).
        EXPECT_EQ((pixel(glr::wide.cur, 5, 11) & 0xFF) > 200, c.stretched) << c.what;
        EXPECT_GT(pixel(glr::wide.cur, 60, 11) & 0xFF, 200u) << c.what;
        // The first draw into the surface: its stencil goes stale over the stretched columns, the whole width.
        if (&c == &cases[0]) stale_is(0, 8, 426, 23);
    }
    // A line is never a backdrop: mirrored in place (VRAM 200..220 at surface 253..273), not stretched.
    glb_wide_clear(0, 0, 512, 0);
    gpu_ws_set_nw_flat_backdrop(1);
    gr_draw_line(200, 31, 220, 31, 0x001F);
    glr::flush_batches(glr::SITE_WIDE);
    EXPECT_GT(pixel(glr::wide.cur, 255, 31) & 0xFF, 200u);
    EXPECT_EQ(pixel(glr::wide.cur, 285, 31) & 0xFF, 0u);
    g_ws_bd_stretch_on = 1;
    gpu_ws_set_nw_flat_backdrop(0);
    gpu_ws_configure(4, 3, 0, 0, 0);
}

// A stretched backdrop drawn straight into the wide surface, flat or
// textured, leaves its program unstretched: the next draw of the same kind
// lands in VRAM, and in the surface, where it was drawn.
TEST_F(GlWide, AStretchedBackdropLeavesTheNextDrawWhereItWasDrawn) {
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    for (const bool textured : {false, true}) {
        SCOPED_TRACE(textured ? "textured" : "flat");
        surface(1);
        glr::settings.wide_queue = 0;
        stp_texels();
        gl_renderer_flush_cpu_uploads();
        gr_set_mask_bits(0, 0);
        gpu_ws_set_nw_flat_backdrop(1);
        const auto draw = [&](int x0, int x1, int y0, int y1) {
            if (textured)
                gr_draw_textured_triangle(x0, y0, 0, 0, x1, y0, 63, 0, x0, y1, 0, 10, 0, 480, 5);
            else
                gr_draw_flat_triangle(x0, y0, x1, y0, x0, y1, 0x001F);
            glr::flush_batches(glr::SITE_WIDE);
        };
        draw(0, 320, 10, 20);
        ASSERT_GT(pixel(glr::wide.cur, 5, 11) & 0xFF, 200u) << "the backdrop is stretched";
        // Columns 600..640 are no backdrop (and no flat one is, once the game stops asking).
        if (!textured) gpu_ws_set_nw_flat_backdrop(0);
        draw(600, 640, 100, 110);
        for (const auto& [x, drawn] : {std::pair{596, false}, {602, true}, {630, true}, {660, false}})
            EXPECT_EQ((pixel(glr::rs.hr_fbo, x, 101) & 0xFF) > 200, drawn) << "VRAM column " << x;
        gpu_ws_set_nw_flat_backdrop(0);
        glr::settings.wide_queue = -1;
        gl_renderer_shutdown();
    }
    gpu_ws_set_full_2d(0);
    gpu_ws_configure(4, 3, 0, 0, 0);
}

// Draws waiting in a batch or in the queue go to the surface they were drawn
// for when the target moves to another surface or goes; they are drawn
// before a clear or a feedback copy over them, and a read of the display
// shows them.
TEST_F(GlWide, WaitingDrawsGoToTheirSurfaceBeforeATargetChangeOrAClear) {
    surface(1);
    const GLuint first = glr::wide.cur;
    stp_texels();
    gl_renderer_flush_cpu_uploads();
    gr_set_mask_bits(0, 0);
    glr::settings.wide_queue = 0;
    // Surface columns 13..43 at the offset of 53.
    gr_draw_flat_triangle(-40, 20, -10, 20, -40, 30, 0x001F);
    glb_wide_set_target(320);
    gr_draw_flat_triangle(280, 40, 310, 40, 280, 50, 0x001F);  // the same columns of the second surface
    glb_wide_disable_target();
    glr::flush_batches(glr::SITE_WIDE);
    const GLuint second = glr::wide_fbo_at(320);
    EXPECT_GT(pixel(first, 15, 21) & 0xFF, 200u) << "drawn before the target moved";
    EXPECT_EQ(pixel(second, 15, 21) & 0xFF, 0u);
    EXPECT_GT(pixel(second, 15, 41) & 0xFF, 200u) << "drawn before the target went";
    glb_wide_set_target(320);
    glb_wide_clear(320, 0, 512, 0x03E0);  // a green previous frame for the copies
    glb_wide_set_target(0);
    enum What { kClear, kMargins, kCopy, kRead };
    for (const What what : {kClear, kMargins, kCopy, kRead}) {
        for (const int queue : {0, 1}) {
            SCOPED_TRACE(testing::Message() << (what == kClear ? "clear" : what == kMargins ? "margins' clear"
                                                : what == kCopy ? "feedback copy" : "display read")
                                            << (queue ? ", queued" : ", in the textured batch"));
            glr::settings.wide_queue = queue;
            const int y = 100 + 20 * (2 * int(what) + queue);
            gr_draw_textured_rect(-40, y, 30, 10, 0, 0, 0, 480, 5);  // red, surface columns 13..43
            if (queue) glr::flush_batches(glr::SITE_WIDE);
            uint32_t p = 0;
            if (what == kRead) {
                std::vector<uint32_t> line(426);
                ASSERT_EQ(glb_render_wide_display(line.data(), 426 * 4, 0, y + 2, 1), 426);
                p = ((line[15] >> 16) & 0xFF) | (line[15] & 0xFF00);  // back to red in the low byte
                EXPECT_GT(p & 0xFF, 200u) << "the draw read: " << std::hex << p;
                continue;
            }
            if (what == kClear) glb_wide_clear(0, y - 5, 20, 0x03E0);
            if (what == kMargins) glb_wide_clear_margins(0, y - 5, 20, 0x03E0, 1);
            if (what == kCopy) {
                const int32_t a[12] = {320, 330, y - 5, -53, y - 5, 53, 20, 128, 128, 128, 1, -1};
                glb_wide_feedback_rect(a);
            }
            glr::flush_batches(glr::SITE_WIDE);
            p = pixel(first, 15, y + 2);
            EXPECT_TRUE((p & 0xFF) == 0 && ((p >> 8) & 0xFF) > 200) << "green over the draw: " << std::hex << p;
        }
    }
    glr::settings.wide_queue = -1;
}

// The stretch a backdrop gate gives: the 4:3 columns spread over the whole
// surface, or the game's percentage; a textured edge (gate 2) mirrors it, with
// its own percentage when it has one; nothing without a centre, a backdrop
// game or the switch. The stale rectangle of a stretched draw covers the
// columns the stretch takes it to.
TEST_F(GlWide, BackdropGatesStretchAboutTheCentreAndMarkWhereTheStretchTakesThem) {
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    surface(2);
    gpu_ws_set_nw_flat_backdrop(1);
    struct Case {
        const char* what;
        int32_t gate, pct, edge_pct, base, off, switch_on;
        float factor, centre;
    } cases[] = {
        {"not a backdrop", 0, 0, 0, 0, 53, 1, 1.0f, 0.0f},
        {"spread over the surface", 1, 0, 0, 0, 53, 1, 426.0f / 320.0f, 160.0f},
        {"the frame buffer at 320", 1, 0, 0, 320, 53, 1, 426.0f / 320.0f, 480.0f},
        {"the game's percentage", 1, 150, 120, 0, 53, 1, 1.5f, 160.0f},
        {"a percentage of 100", 1, 100, 0, 0, 53, 1, 1.0f, 0.0f},
        {"a percentage of 1", 1, 1, 0, 0, 53, 1, 0.01f, 160.0f},
        {"a textured edge", 2, 0, 0, 0, 53, 1, -426.0f / 320.0f, 160.0f},
        {"a textured edge with the backdrop's percentage", 2, 150, 0, 0, 53, 1, -1.5f, 160.0f},
        {"a textured edge with its own", 2, 150, 120, 0, 53, 1, -1.2f, 160.0f},
        {"a textured edge of 1 percent", 2, 150, 1, 0, 53, 1, -0.01f, 160.0f},
        {"a narrow centre", 1, 0, 0, 0, 200, 1, 426.0f / 26.0f, 13.0f},
        {"no centre", 1, 0, 0, 0, 213, 1, 1.0f, 0.0f},
        {"the switch off", 1, 0, 0, 0, 53, 0, 1.0f, 0.0f},
    };
    for (const Case& c : cases) {
        g_ws_bd_stretch_pct = c.pct, g_ws_tex_edge_pct = c.edge_pct, g_ws_bd_stretch_on = c.switch_on;
        glb_wide_configure(426, c.off);
        glb_wide_set_target(c.base);
        const uint64_t before = glr::wide.stretched;
        float factor = 0.0f, centre = -1.0f;
        glr::wide_stretch_for_gate(c.gate, &factor, &centre);
        EXPECT_FLOAT_EQ(factor, c.factor) << c.what;
        EXPECT_FLOAT_EQ(centre, c.centre) << c.what;
        EXPECT_EQ(glr::wide.stretched - before, c.factor != 1.0f ? 1u : 0u) << c.what;
    }
    g_ws_bd_stretch_pct = 0, g_ws_tex_edge_pct = 0, g_ws_bd_stretch_on = 1;
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    // Columns 100..120, then -30..350, of the 4:3 frame, rows 50..60, drawn at a mirror offset of 53.
    const float v[] = {100, 50, 120, 50, 100, 60, -30, 50, 350, 60};
    struct Mark {
        const char* what;
        const float* v;
        float factor, centre;
        int32_t x0, x1;
    } marks[] = {
        {"spread by 1.5 about 160", v, 1.5f, 160.0f, 53 + 70 - 2, 53 + 100 + 3},
        {"a textured edge inside its span", v, -1.2f, 160.0f, 53 + 100 - 2, 53 + 120 + 3},
        {"a textured edge past it on both sides", v + 6, -1.2f, 160.0f, 53 - 33 - 2, 53 + 353 + 3},
    };
    for (const Mark& m : marks) {
        std::fill(glr::wide.stale[0], glr::wide.stale[0] + 4, 0);
        glr::wst_note_draw(glr::wide.cur, m.v, m.v == v ? 3 : 2, 2, 53, 0, m.factor, m.centre);
        stale_is(m.x0, 48, m.x1, 63);
    }
    gpu_ws_set_nw_flat_backdrop(0);
    gpu_ws_set_full_2d(0);
    gpu_ws_configure(4, 3, 0, 0, 0);
}

// The debug server's ablation switch: 1 leaves the wide surfaces unchanged
// by clears and draws, 3 draws the mirrored batches without binding the wide
// surface; 0 is the normal path.
TEST_F(GlWide, TheAblationSwitchLeavesTheWideSurfaceAlone) {
    surface(1);
    gr_set_mask_bits(0, 0);
    for (const uint32_t mode : {1u, 3u, 0u}) {
        SCOPED_TRACE(testing::Message() << "mode " << mode);
        glb_wide_clear(0, 0, 512, 0);
        ASSERT_EQ(gl_renderer_set_ws_ablate(mode), mode);
        glb_wide_clear(0, 40, 4, 0x001F);
        glb_wide_clear_margins(0, 60, 4, 0x001F, 3);
        unmasked_triangle();
        EXPECT_EQ((pixel(glr::wide.cur, 5, 41) & 0xFF) != 0, mode != 1) << "the clear";
        EXPECT_EQ((pixel(glr::wide.cur, 5, 61) & 0xFF) != 0, mode != 1) << "the margins' clear";
        EXPECT_EQ((pixel(glr::wide.cur, 105, 52) & 0xFF) != 0, mode == 0) << "the mirrored draw";
    }
    gl_renderer_set_ws_ablate(0);
}

TEST_F(GlWide, WindowModeMirrorsThroughTheQueue) {
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    surface(2);
    unsetenv("PSX_GL_HIRES_WINDOW");
    ASSERT_EQ(glr::rs.hiw, 1);
    gr_set_mask_bits(0, 0);
    gr_draw_flat_triangle(-30, 80, -10, 80, -30, 90, 0x001F);  // in the left margin only
    gl_renderer_flush_cpu_uploads();
    std::vector<uint32_t> row(426 * 240);
    ASSERT_EQ(glb_render_wide_display(row.data(), 426 * 4, 0, 0, 240), 426);
    EXPECT_GT((row[size_t(82) * 426 + 28] >> 16) & 0xFF, 200u);
    EXPECT_EQ((row[size_t(82) * 426 + 60] >> 16) & 0xFF, 0u);
}

namespace {

// A flat triangle whose first vertex the GTE clamped to x = 1023 while its
// true x is 1100: the packet spans 1300 columns, which the console refuses.
class GlWideRescue : public GlTest {
protected:
    static constexpr uint32_t kPacket = 0x80120000;
    void TearDown() override {
        psx_mod_set_native_wide_projection_correction(0);
        gpu_ws_set_full_2d(0);
        gpu_ws_configure(4, 3, 0, 0, 0);
        GlTest::TearDown();
    }
    // Draws the triangle from its packet in RAM, each vertex's screen word
    // stored there as SWC2 would with the precision record given; answers
    // whether the GL picture holds it.
    struct Shape {
        int32_t xs[3], ys[3], true_x[3];
    };
    static constexpr Shape kRight = {{1023, -200, 100}, {40, 60, 200}, {1100, -200, 100}};
    bool drawn(const Shape& shape = kRight) {
        const int32_t *xs = shape.xs, *ys = shape.ys, *true_x = shape.true_x;
        psx_write_word(kPacket, 0x200000FF);
        for (int k = 0; k < 3; ++k) {
            const uint32_t addr = kPacket + 4u * uint32_t(k + 1), word = xy(xs[k], ys[k]);
            psx_write_word(addr, word);
            pgxp_test_seed_gte_sxy(2, word, true_x[k] << 16, ys[k] << 16, 300, 1);
            gte_precision_store_word(addr, 14);
        }
        gp0({0x02000000, 0, xy(1008, 511)});
        gpu_set_gp0_source(kPacket);
        for (int i = 0; i < 4; ++i) gpu_write_gp0(psx_read_word(kPacket + 4u * uint32_t(i)));
        uint32_t p = 0;
        EXPECT_EQ(gl_read_display_argb(300, 100, 1, 1, &p, 4, 1, nullptr, nullptr), 1);
        return (p & 0x00FFFFFF) != 0;
    }
};

}  // namespace

TEST_F(GlWideRescue, OverWideTriangleIsKeptWhenItsRecordsConfirmIt) {
    start(1, false);
    gp1(0x08000001);  // 320 wide: native wide adds 53 columns a side
    gp1(0x06000000 | (0xC60u << 12) | 0x260u);
    gp1(0x07000000 | (256u << 10) | 16u);
    gp1(0x03000000);
    gpu_ws_set_full_2d(1);
    gpu_ws_configure(16, 9, 0, 0, 2);
    EXPECT_FALSE(drawn()) << "native wide without projection correction: the console's rule";
    psx_mod_set_native_wide_projection_correction(1);
    EXPECT_TRUE(drawn()) << "drawn from the records";
    EXPECT_TRUE(drawn({{-1024, 1000, 400}, {40, 60, 200}, {-1100, 1000, 400}})) << "clamped on the left";
    EXPECT_FALSE(drawn({{1023, -200, 100}, {40, 60, 1023}, {1100, -200, 100}})) << "a clamped y is not trusted";
    gpu_ws_configure(4, 3, 0, 0, 0);
    EXPECT_FALSE(drawn()) << "not native wide";
}
