// A picture the host composed, presented into a real window on a private X
// server: fitted at 4:3 with black bars, top row first.
#include <array>
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "gl_fixture.h"
#include "platform/platform.h"
#include "platform/platform_video.h"
#include "platform/png_write.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_postfx.h"
#include "runtime/render/opengl/gl_xr.h"
#include "runtime/textures/gpu_fmv_hd.h"
#include "runtime/render/opengl/thread/fg_frames.h"
#include "tests/present/test_display.h"
#include <unistd.h>

namespace {

class PresentTest : public GlTest {
protected:
    static void SetUpTestSuite() { display_ = std::make_unique<TestDisplay>(); }
    static void TearDownTestSuite() { display_.reset(); }
    void TearDown() override
    {
        GlTest::TearDown();
        platform::window_destroy(window_);
        platform::video_quit();
    }
    static inline std::unique_ptr<TestDisplay> display_;
    platform::Window* window_ = nullptr;
};

TEST_F(PresentTest, TheImageIsFittedAt4By3TopRowFirst)
{
    if (!display_->real_x_server()) GTEST_SKIP() << "Xvfb is not installed";
    std::string err;
    window_ = platform::window_create("present", 800, 480, false, &err, true);
    ASSERT_NE(window_, nullptr) << err;
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gpu_init();
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
    // Red top half, blue bottom half, as 0xAARRGGBB words.
    std::vector<uint32_t> image(320 * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) image[y * 320 + x] = y < 120 ? 0xFFFF0000u : 0xFF0000FFu;
    gl_renderer_present(image.data(), 320, 240, 0, 1, 0, nullptr);
    uint8_t px[4][4] = {};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // Mesa's software rasteriser copies the back buffer to the window and keeps it.
    gl.ReadBuffer(GL_BACK);
    const int points[4][2] = {{40, 240}, {400, 400}, {400, 80}, {760, 240}};  // GL rows count from the bottom
    for (int i = 0; i < 4; ++i) gl.ReadPixels(points[i][0], points[i][1], 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px[i]);
    EXPECT_EQ((std::vector<int>{px[0][0], px[0][1], px[0][2]}), (std::vector<int>{0, 0, 0}));  // left bar
    EXPECT_EQ((std::vector<int>{px[1][0], px[1][1], px[1][2]}), (std::vector<int>{255, 0, 0}));
    EXPECT_EQ((std::vector<int>{px[2][0], px[2][1], px[2][2]}), (std::vector<int>{0, 0, 255}));
    EXPECT_EQ((std::vector<int>{px[3][0], px[3][1], px[3][2]}), (std::vector<int>{0, 0, 0}));  // right bar
    uint64_t swaps = 0;
    gl_renderer_present_probe_take(nullptr, &swaps, nullptr, nullptr);
    EXPECT_EQ(swaps, 1u);
}

// An XR backend's native layer takes the presented picture, not the window's
// bars, the right way up (a GL texture's first row is the picture's bottom),
// decoded from sRGB for a swapchain that is not an sRGB one.
TEST_F(PresentTest, TheXrNativeCopyTakesThePresentedPicture)
{
    if (!display_->real_x_server()) GTEST_SKIP() << "Xvfb is not installed";
    std::string err;
    window_ = platform::window_create("present", 800, 480, false, &err, true);
    ASSERT_NE(window_, nullptr) << err;
    gpu_services_reset_defaults();
    gl_renderer_install();
    gr_set_backend(1);
    gpu_init();
    ASSERT_EQ(gl_renderer_init_context(window_), 1);
    std::vector<uint32_t> image(320 * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) image[y * 320 + x] = y < 120 ? 0xFFFF0000u : 0xFF000080u;
    gl_renderer_present(image.data(), 320, 240, 0, 1, 0, nullptr);
    const GLuint tex = glr::make_tex(GL_RGBA8, 64, 48, GL_RGBA, GL_UNSIGNED_BYTE);
    // It reads the window whatever frame buffer the caller reads from, which it gives back.
    const GLuint small = glr::make_tex(GL_RGBA8, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE);
    GLuint mine = 0;
    ASSERT_EQ(glr::make_fbo(&mine, small, 0), 1);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, mine);
    gl.ActiveTexture(GL_TEXTURE0);
    gl.BindTexture(GL_TEXTURE_2D, small);
    EXPECT_EQ(openxr_copy_native(0, tex, 64, 48), 1);
    GLint read = 0, unit0 = 0;
    gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &read);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &unit0);
    EXPECT_EQ((std::vector<GLint>{read, unit0}), (std::vector<GLint>{GLint(mine), GLint(small)}));
    gl.BindTexture(GL_TEXTURE_2D, 0);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.DeleteFramebuffers(1, &mine);
    gl.DeleteTextures(1, &small);
    {
        GLuint check = 0;
        ASSERT_EQ(glr::make_fbo(&check, tex, 0), 1);
        uint8_t p[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, check);
        gl.ReadPixels(0, 47, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.DeleteFramebuffers(1, &check);
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{255, 0, 0})) << "the window's picture";
    }
    EXPECT_EQ(openxr_copy_native(0, 0, 64, 48), 0);
    EXPECT_EQ(openxr_copy_native(0, tex, 0, 48), 0);
    EXPECT_EQ(openxr_copy_native(0, tex, 64, 0), 0);
    EXPECT_EQ(openxr_copy_native(0, tex, 1, 1), 1) << "a target of one pixel";
    GLuint bare = 0;  // a texture name without an image: no frame buffer can be made on it
    gl.GenTextures(1, &bare);
    gl.BindTexture(GL_TEXTURE_2D, bare);
    gl.BindTexture(GL_TEXTURE_2D, 0);
    EXPECT_EQ(openxr_copy_native(0, bare, 64, 48), 0);
    gl.DeleteTextures(1, &bare);
    // A scissor that would keep all but a pixel out; it and the read buffer come back.
    gl.Enable(GL_SCISSOR_TEST);
    gl.Scissor(0, 0, 1, 1);
    gl.ReadBuffer(GL_FRONT);
    ASSERT_EQ(openxr_copy_native(0, tex, 64, 48), 1);
    GLint read_buffer = 0;
    gl.GetIntegerv(GL_READ_BUFFER, &read_buffer);
    EXPECT_EQ(read_buffer, GL_FRONT);
    EXPECT_TRUE(gl.IsEnabled(GL_SCISSOR_TEST));
    gl.Disable(GL_SCISSOR_TEST);
    gl.ReadBuffer(GL_BACK);
    GLuint fbo = 0;
    ASSERT_EQ(glr::make_fbo(&fbo, tex, 0), 1);
    std::vector<uint8_t> px(64 * 48 * 4);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
    gl.ReadPixels(0, 0, 64, 48, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    // The swapchain here is not an sRGB one: the half blue of 128 is decoded to 55.
    for (const auto& [x, y, r, b] : {std::tuple{0, 0, 0, 55}, std::tuple{63, 20, 0, 55}, std::tuple{0, 47, 255, 0},
                                     std::tuple{63, 28, 255, 0}}) {
        const uint8_t* p = &px[size_t(y * 64 + x) * 4];
        EXPECT_EQ(int(p[0]), r) << x << "," << y;
        EXPECT_EQ(int(p[1]), 0) << x << "," << y;
        EXPECT_NEAR(int(p[2]), b, 2) << x << "," << y;
    }
    gl.DeleteFramebuffers(1, &fbo);
    gl.DeleteTextures(1, &tex);
}

}  // namespace

namespace {

// The OpenGL renderer at an internal scale, drawing into a real window.
class VramPresentTest : public PresentTest {
protected:
    bool open(int w, int h, int scale)
    {
        if (!display_->real_x_server()) return false;
        std::string err;
        window_ = platform::window_create("present", w, h, false, &err, true);
        EXPECT_NE(window_, nullptr) << err;
        if (!window_) return false;
        gpu_services_reset_defaults();
        gl_renderer_install();
        gr_set_backend(1);
        gl_renderer_set_dithering(0);
        gr_set_scale(scale);
        gpu_init();
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
        EXPECT_EQ(gl_renderer_init_context(window_), 1);
        gl_renderer_present_probe_reset();
        return true;
    }
    void TearDown() override
    {
        gl_renderer_set_host_hooks(nullptr);
        gl_renderer_set_swap_platform(nullptr, 0, nullptr);
        // The wide tests turn the fast path off; the setting outlives the context.
        gl_renderer_set_wide_fast(1);
        PresentTest::TearDown();
        gr_set_scale(1);
        gr_set_backend(0);
    }
    static std::vector<uint8_t> window_rgb(int w, int h)
    {
        std::vector<uint8_t> rgb(size_t(w) * size_t(h) * 3);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.ReadBuffer(GL_BACK);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 0, w, h, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        return rgb;  // bottom row first
    }
    static uint64_t swaps()
    {
        uint64_t n = 0;
        gl_renderer_present_probe_take(nullptr, &n, nullptr, nullptr);
        return n;
    }
};

TEST(WindowFit, PictureViewportAtTheDisplayAspect)
{
    struct Case {
        int w, h, force, num, den;
        int want[4];
    } cases[] = {
        {1920, 1080, 1, 4, 3, {240, 0, 1440, 1080}},
        {800, 1000, 1, 4, 3, {0, 200, 800, 600}},
        {1920, 1080, 0, 16, 9, {0, 0, 1920, 1080}},
        {1000, 1000, 0, 16, 9, {0, 219, 1000, 562}},
        {0, 0, 1, 4, 3, {0, 0, 0, 0}},
        {1001, 750, 1, 4, 3, {0, 0, 1001, 750}},  // the height just fits: the whole width stays
        {1001, 749, 1, 4, 3, {1, 0, 998, 749}},
    };
    for (const Case& c : cases) {
        gl_renderer_set_display_aspect(c.num, c.den);
        int out[4] = {};
        gl_renderer_window_fit(c.w, c.h, c.force, out);
        EXPECT_EQ(std::vector<int>(out, out + 4), std::vector<int>(c.want, c.want + 4)) << c.w << "x" << c.h;
    }
    gl_renderer_set_display_aspect(4, 3);
    // An aspect with no width or no height falls back to 4:3.
    for (const auto& [num, den] : {std::pair{0, 3}, std::pair{4, 0}, std::pair{-16, 9}, std::pair{16, -9}}) {
        const glr::GlViewport v = glr::window_fit_aspect(1000, 1000, num, den);
        EXPECT_EQ((std::vector<int>{v.x, v.y, v.w, v.h}), (std::vector<int>{0, 125, 1000, 750})) << num << ":" << den;
    }
}

// At 2x the window shows the hi-res surface: a diagonal edge steps on odd
// window columns, which a 1x picture doubled could never do.
TEST_F(VramPresentTest, TheWindowShowsTheHiResSurface)
{
    if (!open(640, 480, 2)) GTEST_SKIP() << "Xvfb is not installed";
    gp0({0x02000000, xy(0, 0), xy(320, 240)});
    gp0({0x20FF0000, xy(0, 0), xy(320, 0), xy(0, 240)});  // blue triangle
    // The record keeps the low 32 bits of the frame counter.
    const uint64_t frame = s_frame_count;
    s_frame_count = 0x100000007ull;
    const uint64_t before_ms = platform::ticks_ms();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const uint64_t after_ms = platform::ticks_ms();
    s_frame_count = frame;
    EXPECT_EQ(swaps(), 1u);
    const std::vector<uint8_t> rgb = window_rgb(640, 480);
    int odd_edges = 0;
    for (int row = 0; row < 480; ++row) {
        int edge = 0;
        while (edge < 640 && rgb[(size_t(row) * 640 + size_t(edge)) * 3 + 2] > 128) ++edge;
        odd_edges += (edge & 1);
    }
    EXPECT_GT(odd_edges, 100);
    GlPresentRecord r{};
    ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
    EXPECT_EQ(r.type, 0);
    EXPECT_EQ(r.frame, 7u);
    EXPECT_GE(r.ms, uint32_t(before_ms));
    EXPECT_LE(r.ms, uint32_t(after_ms));
    EXPECT_EQ((std::vector<int>{r.src_x, r.src_y, r.src_w, r.src_h}), (std::vector<int>{0, 0, 320, 240}));
    EXPECT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::vector<int>{0, 0, 640, 480}));
    // Without the probe switch nothing is read back.
    EXPECT_EQ(r.gl_error, 0);
    EXPECT_EQ((std::vector<int>{r.window_rgb[0], r.window_rgb[1], r.window_rgb[2], r.source_probed}),
              (std::vector<int>{0, 0, 0, 0}));
}

// What the present quad hands to GL, noted through the entry points: the
// present program's uniforms by location, the filters, the viewport, draws.
struct QuadNotes {
    std::map<GLint, std::vector<float>> uniforms;
    GLint min_filter = -1, mag_filter = -1;
    std::vector<int> viewport;
    int draws = 0;
    GLint unit = -1, texture = -1, framebuffer = -1, program = -1, vertex_array = -1;  // at the draw
};
QuadNotes s_quad;
decltype(gl.Uniform1i) s_real_u1i;
decltype(gl.Uniform1f) s_real_u1f;
decltype(gl.Uniform2f) s_real_u2f;
decltype(gl.Uniform4f) s_real_u4f;
decltype(gl.TexParameteri) s_real_texparam;
decltype(gl.Viewport) s_real_viewport;
decltype(gl.DrawArrays) s_real_draw;
void APIENTRY note_u1i(GLint l, GLint a) { s_quad.uniforms[l] = {float(a)}, s_real_u1i(l, a); }
void APIENTRY note_u1f(GLint l, GLfloat a) { s_quad.uniforms[l] = {a}, s_real_u1f(l, a); }
void APIENTRY note_u2f(GLint l, GLfloat a, GLfloat b) { s_quad.uniforms[l] = {a, b}, s_real_u2f(l, a, b); }
void APIENTRY note_u4f(GLint l, GLfloat a, GLfloat b, GLfloat c, GLfloat d)
{
    s_quad.uniforms[l] = {a, b, c, d}, s_real_u4f(l, a, b, c, d);
}
void APIENTRY note_texparam(GLenum target, GLenum name, GLint value)
{
    if (name == GL_TEXTURE_MIN_FILTER) s_quad.min_filter = value;
    if (name == GL_TEXTURE_MAG_FILTER) s_quad.mag_filter = value;
    s_real_texparam(target, name, value);
}
void APIENTRY note_viewport(GLint x, GLint y, GLsizei w, GLsizei h)
{
    s_quad.viewport = {x, y, w, h}, s_real_viewport(x, y, w, h);
}
void APIENTRY note_draw(GLenum mode, GLint first, GLsizei count)
{
    s_quad.draws += mode == GL_TRIANGLES && first == 0 && count == 3;
    gl.GetIntegerv(GL_ACTIVE_TEXTURE, &s_quad.unit);
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &s_quad.texture);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &s_quad.framebuffer);
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &s_quad.program);
    gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &s_quad.vertex_array);
    s_real_draw(mode, first, count);
}

// The present quad over its rules, one case at a time: an empty viewport,
// source or texture draws nothing; nearest unless smoothed, or shrunk by more
// than 1.25 in either direction at 2x and up (then the area resolve); the
// texture rectangle inset by half a surface pixel and flipped for a picture
// stored bottom row first; scanlines only for a top-down picture; gamma only
// when asked for.
TEST_F(VramPresentTest, ThePresentQuadFollowsItsSamplingRules)
{
    if (!open(64, 64, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_post_gamma(2.2f);
    gl_renderer_set_scanlines(1, 0.25f);
    const GLuint tex = glr::make_tex(GL_RGBA8, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE);
    // What an earlier user may have left bound: another unit, framebuffer and program.
    const GLuint other_tex = glr::make_tex(GL_RGBA8, 4, 4, GL_RGBA, GL_UNSIGNED_BYTE);
    GLuint other_fbo = 0;
    ASSERT_EQ(glr::make_fbo(&other_fbo, other_tex, 0), 1);
    struct Case {
        const char* what;
        GLuint tex;
        int x, y, w, h, smooth;
        float tex_w, tex_h;
        glr::GlViewport v;
        int top_down, gamma, scale;
        bool drawn, sharp;
    } cases[] = {
        {"no texture", 0, 0, 0, 320, 240, 0, 1024, 512, {0, 0, 640, 480}, 1, 1, 1, false, false},
        {"no viewport width", tex, 0, 0, 320, 240, 0, 1024, 512, {0, 0, 0, 480}, 1, 1, 1, false, false},
        {"no viewport height", tex, 0, 0, 320, 240, 0, 1024, 512, {0, 0, 640, 0}, 1, 1, 1, false, false},
        {"no source width", tex, 0, 0, 0, 240, 0, 1024, 512, {0, 0, 640, 480}, 1, 1, 1, false, false},
        {"no source height", tex, 0, 0, 320, 0, 0, 1024, 512, {0, 0, 640, 480}, 1, 1, 1, false, false},
        {"no texture width", tex, 0, 0, 320, 240, 0, 0, 512, {0, 0, 640, 480}, 1, 1, 1, false, false},
        {"no texture height", tex, 0, 0, 320, 240, 0, 1024, 0, {0, 0, 640, 480}, 1, 1, 1, false, false},
        {"one pixel of everything", tex, 0, 0, 1, 1, 0, 1, 1, {0, 0, 1, 1}, 1, 1, 1, true, false},
        {"1x doubled, offset", tex, 40, 24, 256, 200, 0, 1024, 512, {3, 5, 512, 400}, 1, 1, 1, true, false},
        {"1x smoothed", tex, 0, 0, 320, 240, 1, 1024, 512, {0, 0, 640, 480}, 1, 1, 1, true, false},
        {"1x shrunk stays nearest", tex, 0, 0, 320, 240, 0, 1024, 512, {0, 0, 100, 100}, 1, 1, 1, true, false},
        {"2x shrunk by exactly 1.25", tex, 0, 0, 320, 240, 0, 1024, 512, {0, 0, 512, 384}, 1, 1, 2, true, false},
        {"2x shrunk past 1.25 across", tex, 0, 0, 320, 240, 0, 1024, 512, {0, 0, 511, 384}, 1, 1, 2, true, true},
        {"2x shrunk past 1.25 down", tex, 8, 4, 320, 240, 0, 1024, 512, {2, 1, 512, 383}, 1, 1, 2, true, true},
        {"3x, smoothed and sharp", tex, 0, 0, 320, 240, 1, 1024, 512, {0, 0, 320, 240}, 1, 1, 3, true, true},
        {"bottom row first, no gamma", tex, 0, 0, 300, 200, 0, 300, 200, {10, 0, 450, 300}, 0, 0, 1, true, false},
    };
    const glr::PresentProgram& p = glr::rs.present;
    s_real_u1i = gl.Uniform1i, s_real_u1f = gl.Uniform1f, s_real_u2f = gl.Uniform2f, s_real_u4f = gl.Uniform4f;
    s_real_texparam = gl.TexParameteri, s_real_viewport = gl.Viewport, s_real_draw = gl.DrawArrays;
    gl.Uniform1i = note_u1i, gl.Uniform1f = note_u1f, gl.Uniform2f = note_u2f, gl.Uniform4f = note_u4f;
    gl.TexParameteri = note_texparam, gl.Viewport = note_viewport, gl.DrawArrays = note_draw;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_quad = QuadNotes{};
        gl.BindFramebuffer(GL_FRAMEBUFFER, other_fbo);
        gl.UseProgram(glr::rs.blit.id);
        gl.BindVertexArray(glr::rs.vao_blit);
        gl.ActiveTexture(GL_TEXTURE3);
        glr::present_target_quad(c.tex, c.x, c.y, c.w, c.h, c.smooth, c.tex_w, c.tex_h, c.v, c.top_down, c.gamma,
                                 c.scale);
        if (!c.drawn) {
            EXPECT_EQ(s_quad.draws, 0);
            EXPECT_TRUE(s_quad.uniforms.empty());
            EXPECT_EQ(s_quad.min_filter, -1);
            EXPECT_TRUE(s_quad.viewport.empty());
            continue;
        }
        EXPECT_EQ(s_quad.draws, 1);
        EXPECT_EQ(s_quad.unit, GL_TEXTURE0);
        EXPECT_EQ(s_quad.texture, GLint(c.tex));
        EXPECT_EQ(s_quad.framebuffer, 0);
        EXPECT_EQ(s_quad.program, GLint(p.id));
        EXPECT_EQ(s_quad.vertex_array, GLint(glr::rs.vao_present));
        GLint after[4] = {-1, -1, -1, -1};
        gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &after[0]);
        gl.GetIntegerv(GL_FRAMEBUFFER_BINDING, &after[1]);
        gl.GetIntegerv(GL_CURRENT_PROGRAM, &after[2]);
        gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &after[3]);
        EXPECT_EQ(std::vector<int>(after, after + 4), (std::vector<int>{0, 0, 0, 0})) << "left unbound";
        const GLint filter = c.smooth || c.sharp ? GL_LINEAR : GL_NEAREST;
        EXPECT_EQ(s_quad.min_filter, filter);
        EXPECT_EQ(s_quad.mag_filter, filter);
        EXPECT_EQ(s_quad.viewport, (std::vector<int>{c.v.x, c.v.y, c.v.w, c.v.h}));
        std::map<GLint, std::vector<float>> want;
        want[p.u_tex] = {0}, want[p.u_chroma] = {0};
        want[p.u_gamma] = {c.gamma ? 2.2f : 1.0f};
        const float sx = float(c.scale) * float(c.w) / float(c.v.w), sy = float(c.scale) * float(c.h) / float(c.v.h);
        want[p.u_sharp] = {c.sharp ? 3.0f : 0.0f};
        if (c.sharp) {
            want[p.u_tex_size] = {float(c.scale) * c.tex_w, float(c.scale) * c.tex_h};
            want[p.u_sharp_scale] = {1.0f / sx, 1.0f / sy};
        }
        want[p.u_scanline] = {c.top_down ? 1.0f : 0.0f};
        if (c.top_down) {
            want[p.u_scanline_strength] = {0.25f};
            want[p.u_scanline_lines] = {c.tex_h};
            want[p.u_scanline_scale] = {float(c.v.h) / float(c.h)};
        }
        const float half = c.scale >= 2 ? 0.5f / float(c.scale) : 0.5f;
        const float top = (float(c.y) + half) / c.tex_h, bottom = (float(c.y + c.h) - half) / c.tex_h;
        want[p.u_uv_rect] = {(float(c.x) + half) / c.tex_w, c.top_down ? top : bottom, (float(c.x + c.w) - half) / c.tex_w,
                             c.top_down ? bottom : top};
        EXPECT_EQ(s_quad.uniforms, want);
    }
    gl.Uniform1i = s_real_u1i, gl.Uniform1f = s_real_u1f, gl.Uniform2f = s_real_u2f, gl.Uniform4f = s_real_u4f;
    gl.TexParameteri = s_real_texparam, gl.Viewport = s_real_viewport, gl.DrawArrays = s_real_draw;
    gl.ActiveTexture(GL_TEXTURE0);
    glr::leave_gl_clean();
    gl.DeleteFramebuffers(1, &other_fbo);
    for (const GLuint t : {tex, other_tex}) gl.DeleteTextures(1, &t);
    gl_renderer_set_scanlines(0, 0.0f);
    gl_renderer_set_post_gamma(1.0f);
}

// With the hi-res window, a display no tile can hold is shown from the 1x
// surface at 1x: a one-pixel checkerboard stays exact in a window of its own
// size, and the blending that would read it at the output scale takes no copy.
TEST_F(VramPresentTest, AHiResWindowWithoutATileShowsThe1xSurface)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    setenv("PSX_GL_VRAM_BUDGET_MB", "5", 1);  // a 2x tile of the columns [0, 384) needs 6 MiB
    const bool opened = open(320, 240, 2);
    unsetenv("PSX_GL_HIRES_WINDOW");
    unsetenv("PSX_GL_VRAM_BUDGET_MB");
    if (!opened) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(glr::rs.hiw, 1);
    ASSERT_EQ(glr::rs.out_scale, 2);
    std::vector<uint32_t> upload = {0xA0000000, xy(32, 0), xy(320, 240)};
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; x += 2) upload.push_back(y & 1 ? 0x001F7C00u : 0x7C00001Fu);  // red, blue
    gp0(upload);
    for (const int blend : {0, 1}) {
        if (blend) {
            gl_renderer_set_interpolation(1, 0, 60, 60, 5);
            gl_renderer_invalidate_present();
        }
        gl_renderer_present_vram(32, 0, 320, 240, 0, 1);
        EXPECT_EQ(swaps(), 1u) << blend;
        const std::vector<uint8_t> rgb = window_rgb(320, 240);
        int wrong = 0;
        for (int row = 0; row < 240; ++row)
            for (int x = 0; x < 320; ++x) {
                const uint8_t* p = &rgb[(size_t(239 - row) * 320 + size_t(x)) * 3];
                const bool red = ((x + row) & 1) == 0;
                wrong += p[0] != (red ? 248 : 0) || p[1] != 0 || p[2] != (red ? 0 : 248);
            }
        EXPECT_EQ(wrong, 0) << blend;
        glr::InterpPassState st{};
        glr::interp_pass_state(&st);
        EXPECT_EQ(st.valid, 0) << blend;
    }
    EXPECT_EQ(glr::hiw_ensure(32, 352), nullptr) << "the display fits no tile";
    gl_renderer_set_interpolation(0, 0, 60, 0, 60);
    // A display whose tile starts right of column 0 is read from its place in the tile.
    gp0({0x020000FF, xy(64, 0), xy(160, 240), 0x02FF0000, xy(224, 0), xy(160, 240)});  // red, then blue
    gl_renderer_present_vram(64, 0, 320, 240, 0, 1);
    ASSERT_EQ(glr::rs.tile_n, 1);
    ASSERT_EQ(glr::rs.tiles[0].x0, 64);
    const std::vector<uint8_t> rgb = window_rgb(320, 240);
    for (const auto& [x, r, b] : {std::tuple{20, 248, 0}, std::tuple{150, 248, 0}, std::tuple{170, 0, 248},
                                  std::tuple{300, 0, 248}}) {
        const uint8_t* p = &rgb[(size_t(120) * 320 + size_t(x)) * 3];
        EXPECT_EQ((std::vector<int>{p[0], p[1], p[2]}), (std::vector<int>{r, 0, b})) << "window column " << x;
    }
}

// The presents and skipped presents the GPU timeline is told of: kind, path, y * 65536 + x.
std::vector<std::vector<uint32_t>> s_timeline;
void note_timeline(uint32_t kind, uint32_t a, uint32_t b)
{
    if (kind == timeline_kind::PRESENT || kind == timeline_kind::PRESENT_SKIP) s_timeline.push_back({kind, a, b});
}

TEST_F(VramPresentTest, AnUnchangedDisplaySkipsItsPresentUntilInvalidated)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const PsxDiagServices saved = g_diag_services;
    PsxDiagServices diag = saved;
    diag.gpu_timeline_note = note_timeline;
    diag_services_install(&diag);
    s_timeline.clear();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_invalidate_present();
    for (int i = 0; i < 10; ++i) gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    uint64_t skipped = 0, n = 0;
    gl_renderer_present_probe_take(&skipped, &n, nullptr, nullptr);
    EXPECT_EQ(n, 9u);  // the first, then 8 forced
    EXPECT_EQ(skipped, 2u);
    // A change inside the rectangle presents again; one outside it does not.
    gp0({0x02000000, xy(700, 300), xy(16, 16)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gp0({0x02FFFFFF, xy(16, 16), xy(16, 16)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_present_vram(8, 0, 320, 240, 0, 1);  // a moved rectangle
    gp0({0x80000000, xy(700, 300), xy(100, 200), xy(16, 16)});  // a copy into it
    gl_renderer_present_vram(8, 0, 320, 240, 0, 1);
    gl_renderer_present_probe_take(&skipped, &n, nullptr, nullptr);
    EXPECT_EQ(n, 3u);
    EXPECT_EQ(skipped, 1u);
    diag_services_install(&saved);
    const std::vector<uint32_t> shown = {timeline_kind::PRESENT, 2, 0}, skip = {timeline_kind::PRESENT_SKIP, 2, 0},
                                moved = {timeline_kind::PRESENT, 2, 8};
    std::vector<std::vector<uint32_t>> want(9, shown);
    want.insert(want.end(), {skip, skip, skip, shown, moved, moved});
    EXPECT_EQ(s_timeline, want);
    const uint64_t total = gl_renderer_pres_total();
    GlPresentRecord r{};
    EXPECT_EQ(gl_renderer_pres_get(total, &r), 0);
    EXPECT_EQ(gl_renderer_pres_get(total - 1, &r), 1);
}

int s_osd_needs = 0, s_vsync_owns = 0;
int osd_needs() { return s_osd_needs; }
int vsync_owns() { return s_vsync_owns; }

// The skip rule over one changed condition at a time, each starting from a
// settled display (no forced presents, the rectangle just presented): the
// 16x16 cells the rectangle touches count, cells past VRAM's edges do not, and
// a present clears exactly the cells it showed.
TEST_F(VramPresentTest, TheSkipRuleAndTheDirtyCellsFollowTheDisplayRectangle)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlHostHooks hooks{};
    hooks.osd_needs_present = osd_needs;
    hooks.vsync_owns_cadence = vsync_owns;
    gl_renderer_set_host_hooks(&hooks);
    auto mark = [](int x, int y) { glr::coh.present_dirty[y >> 4] |= 1ull << (x >> 4); };
    // Presents the rectangle; true when it was drawn and swapped.
    auto present = [&](const int r[4]) {
        uint64_t before = 0;
        gl_renderer_present_probe_take(nullptr, &before, nullptr, nullptr);
        gl_renderer_present_vram(r[0], r[1], r[2], r[3], 0, 1);
        uint64_t n = 0;
        gl_renderer_present_probe_take(nullptr, &n, nullptr, nullptr);
        return n == 1;
    };
    auto settle = [&](const int r[4]) {
        s_osd_needs = s_vsync_owns = 0;
        gl_renderer_invalidate_present();
        for (int i = 0; i < 8; ++i) ASSERT_TRUE(present(r));
        ASSERT_FALSE(present(r)) << "a settled display is skipped";
    };
    const int R[4] = {8, 16, 320, 240};  // cells 0..20 of bands 1..15
    struct Case {
        const char* what;
        int rect[4];
        int change;  // 0 mark (x, y); 1 overlay; 2 vsync
        int x, y;
        bool drawn;
    } cases[] = {
        {"first cell", {8, 16, 320, 240}, 0, 8, 16, true},
        {"the cell before x", {8, 16, 320, 240}, 0, 0, 100, true},
        {"last cell", {8, 16, 320, 240}, 0, 327, 255, true},
        {"the cell of x + width", {8, 16, 320, 240}, 0, 328, 100, true},
        {"the next cell", {8, 16, 320, 240}, 0, 336, 100, false},
        {"the band above", {8, 16, 320, 240}, 0, 100, 15, false},
        {"the band below", {8, 16, 320, 240}, 0, 100, 256, false},
        {"far away", {8, 16, 320, 240}, 0, 700, 300, false},
        {"past the right edge", {900, 0, 320, 240}, 0, 1020, 10, true},
        {"no wrap to column 0", {900, 0, 320, 240}, 0, 5, 10, false},
        {"last band of VRAM", {0, 400, 320, 240}, 0, 5, 511, true},
        {"no wrap to row 0", {0, 400, 320, 240}, 0, 5, 0, false},
        {"left of a negative x", {-40, 0, 320, 240}, 0, 0, 0, true},
        {"a last column alone in its cell", {0, 0, 321, 240}, 0, 320, 100, true},
        {"a last row alone in its band", {0, 0, 320, 241}, 0, 100, 240, true},
        {"the cell after a last column alone", {0, 0, 321, 240}, 0, 336, 100, false},
        {"whole width, last cell", {0, 0, 1024, 240}, 0, 1023, 5, true},
        {"whole width, first cell", {0, 0, 1024, 240}, 0, 0, 5, true},
        {"an overlay", {8, 16, 320, 240}, 1, 0, 0, true},
        {"vsync owns the cadence", {8, 16, 320, 240}, 2, 0, 0, true},
    };
    for (const Case& c : cases) {
        settle(c.rect);
        if (c.change == 0) mark(c.x, c.y);
        if (c.change == 1) s_osd_needs = 1;
        if (c.change == 2) s_vsync_owns = 1;
        EXPECT_EQ(present(c.rect), c.drawn) << c.what;
        s_osd_needs = s_vsync_owns = 0;
        if (c.change == 0 && c.drawn) {
            EXPECT_FALSE(present(c.rect)) << c.what << ": the present cleared its cells";
        }
    }
    // Any other rectangle is drawn, even over clean cells only.
    const int moved[4][4] = {{9, 16, 320, 240}, {8, 17, 320, 240}, {8, 16, 321, 240}, {8, 16, 320, 239}};
    for (const auto& m : moved) {
        settle(R);
        std::fill(std::begin(glr::coh.present_dirty), std::end(glr::coh.present_dirty), 0ull);
        EXPECT_TRUE(present(m)) << m[0] << "," << m[1] << " " << m[2] << "x" << m[3];
    }
    // Invalidation forces the next eight presents, and each uses one up.
    settle(R);
    gl_renderer_invalidate_present();
    for (int i = 0; i < 8; ++i) {
        int32_t forced = 0;
        gl_renderer_present_probe_take(nullptr, nullptr, nullptr, &forced);
        EXPECT_EQ(forced, 8 - i);
        EXPECT_TRUE(present(R)) << i;
    }
    EXPECT_FALSE(present(R));
    mark(8, 16);
    EXPECT_TRUE(present(R));
    int32_t forced = -1;
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, &forced);
    EXPECT_EQ(forced, 0) << "used up, never below 0";
    // Invalidation forgets the held frame.
    EXPECT_EQ(gl_renderer_present_hold_last(), 1);
    gl_renderer_invalidate_present();
    EXPECT_EQ(gl_renderer_present_hold_last(), 0);

    // A present clears exactly the cells of its clamped rectangle.
    const int rects[6][4] = {{8, 16, 320, 240},    {900, 0, 320, 240}, {-40, 400, 1200, 240},
                             {0, 0, 1024, 512},    {0, 0, 321, 241},   {320, 0, 384, 240}};  // cells 20..43
    for (const auto& r : rects) {
        gl_renderer_invalidate_present();
        present(r);
        const int c0 = std::max(r[0], 0) >> 4, c1 = (std::min(r[0] + r[2], 1024) - 1) >> 4;
        const int b0 = std::max(r[1], 0) >> 4, b1 = (std::min(r[1] + r[3], 512) - 1) >> 4;
        for (int band = 0; band < 32; ++band)
            for (int cell = 0; cell < 64; ++cell) {
                const bool shown = band >= b0 && band <= b1 && cell >= c0 && cell <= c1;
                ASSERT_EQ((glr::coh.present_dirty[band] >> cell) & 1, shown ? 0u : 1u)
                    << r[0] << "," << r[1] << " " << r[2] << "x" << r[3] << ": band " << band << " cell " << cell;
            }
        // The present's coherence record gives the clamped corners.
        GlCoherenceRecord cr{};
        ASSERT_EQ(gl_renderer_coh_get(gl_renderer_coh_total() - 1, &cr), 1);
        EXPECT_EQ(cr.kind, GL_COH_PRESENT);
        EXPECT_EQ((std::vector<int>{cr.x0, cr.y0, cr.x1, cr.y1}),
                  (std::vector<int>{std::max(r[0], 0), std::max(r[1], 0), std::min(r[0] + r[2], 1024) - 1,
                                    std::min(r[1] + r[3], 512) - 1}));
        // And its ring record the rectangle as asked, in the 4:3 viewport.
        GlPresentRecord pr{};
        ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &pr), 1);
        EXPECT_EQ(pr.type, 0);
        EXPECT_EQ((std::vector<int>{pr.src_x, pr.src_y, pr.src_w, pr.src_h, pr.vp_x, pr.vp_y, pr.vp_w, pr.vp_h}),
                  (std::vector<int>{r[0], r[1], r[2], r[3], 0, 0, 320, 240}));
    }
    // The ring keeps the last 4096 records.
    glr::pres.seq = 5000;
    GlPresentRecord kept{};
    EXPECT_EQ(gl_renderer_pres_get(5000 - 4096, &kept), 1);
    EXPECT_EQ(gl_renderer_pres_get(5000 - 4097, &kept), 0);
    EXPECT_EQ(gl_renderer_pres_get(4999, &kept), 1);
    EXPECT_EQ(gl_renderer_pres_get(5000, &kept), 0);
    EXPECT_EQ(gl_renderer_pres_get(4999, nullptr), 0);
    // The crop record: the presented rectangle relative to the display origin.
    gp1(0x05000000 | (100u << 10) | 64u);
    gl_renderer_present_vram(72, 96, 256, 224, 0, 1);
    EXPECT_EQ((std::vector<int>{glr::pres.crop_x, glr::pres.crop_y, glr::pres.crop_w, glr::pres.crop_h}),
              (std::vector<int>{8, -4, 256, 224}));
}

// The dirty test and the clear over one marked cell at a time: rectangles
// clamped to VRAM, empty or wholly outside it (nothing), whole bands for the
// wide picture (every cell of the bands the rectangle's rows touch).
TEST(PresentDirtyCells, TheTestAndTheClearCoverTheClampedRectangle)
{
    auto& cells = glr::coh.present_dirty;
    const auto mark_only = [&](int cx, int band) {
        std::fill(std::begin(cells), std::end(cells), 0ull);
        cells[band] = 1ull << cx;
    };
    struct Case {
        int x, y, w, h;
        bool whole;
        int cx, band;  // the one marked cell
        bool dirty;
    } cases[] = {
        {0, 0, 16, 16, false, 0, 0, true},
        {0, 0, 16, 16, false, 1, 0, false},
        {0, 0, 16, 16, false, 0, 1, false},
        {0, 0, 1, 1, false, 0, 0, true},         // one pixel at VRAM's corner
        {-8, -8, 16, 16, false, 0, 0, true},     // clamped at VRAM's top-left
        {1016, 504, 100, 100, false, 63, 31, true},  // clamped at its bottom-right
        {1016, 0, 100, 16, false, 0, 0, false},  // no wrap to column 0
        {0, 0, 1024, 16, false, 63, 0, true},    // every column of the band
        {0, 0, 0, 16, false, 0, 0, false},       // no width
        {0, 0, 16, 0, false, 0, 0, false},       // no height
        {8, 0, 0, 16, false, 0, 0, false},       // no width inside a cell
        {0, 8, 16, 0, false, 0, 0, false},       // no height inside a band
        {1024, 0, 16, 16, false, 63, 0, false},  // right of VRAM
        {0, 512, 16, 16, false, 0, 31, false},   // below it
        {-16, 0, 16, 16, false, 0, 0, false},    // left of it
        {0, -16, 16, 16, false, 0, 0, false},    // above it
        {0, 0, 16, 16, true, 40, 0, true},       // whole bands: any column of the band
        {0, 0, 16, 16, true, 40, 1, false},      // but only the rectangle's bands
        {0, 0, 0, 16, true, 0, 0, false},        // an empty rectangle is clean even in whole bands
    };
    for (const Case& c : cases) {
        const std::string what = std::to_string(c.x) + "," + std::to_string(c.y) + " " + std::to_string(c.w) + "x" +
                                 std::to_string(c.h) + (c.whole ? " whole bands" : "");
        mark_only(c.cx, c.band);
        EXPECT_EQ(glr::present_rect_dirty(c.x, c.y, c.w, c.h, c.whole), c.dirty) << what;
        if (c.whole) continue;
        // The clear takes the marked cell exactly when the test saw it.
        glr::present_clear_dirty(c.x, c.y, c.w, c.h);
        EXPECT_EQ(cells[c.band] >> c.cx & 1, c.dirty ? 0u : 1u) << what << ": cleared";
    }
    std::fill(std::begin(cells), std::end(cells), ~0ull);
}

// Stands in for a device that cannot make a renderbuffer 2048 wide, so a step
// from 4x to 2x keeps the 4x surface.
PFNGLRENDERBUFFERSTORAGEPROC s_real_storage = nullptr;
void APIENTRY storage_refusing_2x(GLenum target, GLenum format, GLsizei w, GLsizei h)
{
    GLint max = 0;
    gl.GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max);
    s_real_storage(target, format, w == 2048 ? max + 1 : w, h);
}

// The present quad computed on the CPU from a surface read back whole: the
// texture rectangle inset by half a surface pixel, nearest or linear fetches,
// the area resolve, scanlines and gamma; the window outside the viewport black.
struct QuadReference {
    std::vector<uint8_t> tex;  // RGBA, row 0 first
    int TW = 0, TH = 0;
    double units_w = 1024, units_h = 512;  // the texture's extent in source units
    int scale = 1;
    int rect[4] = {}, vp[4] = {};  // the source rectangle; the viewport, bottom-up
    int mode = 0;                  // 0 nearest, 1 linear, 2 area
    bool scanlines = false;
    float gamma = 1.0f;

    void read(GLuint fbo, int w, int h)
    {
        TW = w, TH = h;
        tex.assign(size_t(w) * h * 4, 0);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, tex.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    }
    double texel(int i, int j, int ch) const
    {
        i = std::clamp(i, 0, TW - 1), j = std::clamp(j, 0, TH - 1);
        return tex[(size_t(j) * TW + i) * 4 + ch] / 255.0;
    }
    void fetch(double u, double v, double out[3]) const
    {
        const double s = u * TW, t = v * TH;
        for (int ch = 0; ch < 3; ++ch) {
            if (mode == 0) {
                out[ch] = texel(int(std::floor(s)), int(std::floor(t)), ch);
                continue;
            }
            const double a = s - 0.5, b = t - 0.5;
            const int i = int(std::floor(a)), j = int(std::floor(b));
            const double fa = a - i, fb = b - j;
            out[ch] = (texel(i, j, ch) * (1 - fa) + texel(i + 1, j, ch) * fa) * (1 - fb) +
                      (texel(i, j + 1, ch) * (1 - fa) + texel(i + 1, j + 1, ch) * fa) * fb;
        }
    }
    // The window pixels (RGB, bottom row first) that differ from the reference.
    int mismatches(const std::vector<uint8_t>& win, int win_w, int win_h, int* shown, std::string* first) const
    {
        const double half = scale >= 2 ? 0.5 / scale : 0.5;
        const double u0 = (rect[0] + half) / units_w, u1 = (rect[0] + rect[2] - half) / units_w;
        const double v0 = (rect[1] + half) / units_h, v1 = (rect[1] + rect[3] - half) / units_h;
        const double fx = double(scale) * rect[2] / vp[2], fy = double(scale) * rect[3] / vp[3];
        // Compared before gamma: the window's value taken back through it.
        const double tolerance = gamma != 1.0f ? 4.0 : 3.0;
        int wrong = 0;
        *shown = 0;
        for (int py = 0; py < win_h; ++py)
            for (int px = 0; px < win_w; ++px) {
                const uint8_t* got = &win[(size_t(py) * win_w + px) * 3];
                const bool in = px >= vp[0] && px < vp[0] + vp[2] && py >= vp[1] && py < vp[1] + vp[3];
                double want[3] = {0, 0, 0};
                if (in) {
                    ++*shown;
                    const double tx = (px + 0.5 - vp[0]) / vp[2], ty = 1.0 - (py + 0.5 - vp[1]) / vp[3];
                    const double u = u0 + (u1 - u0) * tx, v = v0 + (v1 - v0) * ty;
                    if (mode == 2) {
                        const int nx = std::clamp(int(std::ceil(fx / 2)), 1, 8);
                        const int ny = std::clamp(int(std::ceil(fy / 2)), 1, 8);
                        for (int j = 0; j < ny; ++j)
                            for (int i = 0; i < nx; ++i) {
                                const double su = u * TW + (i + 0.5 - nx * 0.5) * fx / nx;
                                const double sv = v * TH + (j + 0.5 - ny * 0.5) * fy / ny;
                                double one[3];
                                fetch(std::clamp(su / TW, u0, u1), std::clamp(sv / TH, v0, v1), one);
                                for (int ch = 0; ch < 3; ++ch) want[ch] += one[ch] / (nx * ny);
                            }
                    } else {
                        fetch(u, v, want);
                    }
                    const double gate = std::clamp(double(vp[3]) / rect[3] - 1.0, 0.0, 1.0);
                    if (scanlines && gate > 0) {
                        const double p = v * units_h - std::floor(v * units_h);
                        for (double& w : want) w *= 1.0 - 0.5 * gate * (1.0 - std::sin(3.14159265 * p));
                    }
                }
                bool ok = true;
                for (int ch = 0; ch < 3; ++ch)
                    ok = ok && std::fabs(std::pow(got[ch] / 255.0, double(gamma)) - want[ch]) * 255.0 <= tolerance;
                if (!ok && ++wrong <= 3)
                    *first += " (" + std::to_string(px) + "," + std::to_string(py) + ": " + std::to_string(got[0]) +
                              " " + std::to_string(got[1]) + " " + std::to_string(got[2]) + " want " +
                              std::to_string(want[0] * 255) + " " + std::to_string(want[1] * 255) + " " +
                              std::to_string(want[2] * 255) + ")";
            }
        return wrong;
    }
};

// The present quad computed on the CPU from the hi-res surface: the texture
// rectangle inset by half a surface pixel, nearest or linear fetches, the area
// resolve of a picture shrunk by more than 1.25 at 2x and up, scanlines and
// gamma. The picture has smooth shading, sharp edges and one-pixel lines.
TEST_F(VramPresentTest, ThePictureMatchesTheQuadComputedFromTheSurface)
{
    struct Case {
        const char* what;
        int scale, win_w, win_h;
        int rect[4];
        int smooth, aspect_w, aspect_h, scanlines;  // aspect 0:0: forced 4:3
        float gamma;
        int vp[4];  // the expected picture viewport
        int mode;   // 0 nearest, 1 linear, 2 area
        int step = 0;  // a dynamic-resolution step to this scale, the surface kept at its size
    } cases[] = {
        {"1x doubled", 1, 640, 480, {0, 0, 320, 240}, 0, 0, 0, 0, 1.0f, {0, 0, 640, 480}, 0},
        {"1x doubled, smooth", 1, 640, 480, {0, 0, 320, 240}, 1, 0, 0, 0, 1.0f, {0, 0, 640, 480}, 1},
        {"1x shrunk stays nearest", 1, 200, 150, {0, 0, 320, 240}, 0, 0, 0, 0, 1.0f, {0, 0, 200, 150}, 0},
        {"4x shown at 1x: area", 4, 320, 240, {0, 0, 320, 240}, 0, 0, 0, 0, 1.0f, {0, 0, 320, 240}, 2},
        {"4x shrunk by exactly 1.25", 4, 1024, 768, {0, 0, 320, 240}, 0, 0, 0, 0, 1.0f, {0, 0, 1024, 768}, 0},
        {"4x, two samples across, one down", 4, 500, 500, {0, 0, 320, 240}, 0, 1, 1, 0, 1.0f, {0, 0, 500, 500}, 2},
        {"4x, one sample across, two down", 4, 900, 300, {0, 0, 320, 240}, 0, 3, 1, 0, 1.0f, {0, 0, 900, 300}, 2},
        {"2x shrunk by 1.6", 2, 400, 480, {0, 0, 320, 240}, 0, 0, 0, 0, 1.0f, {0, 90, 400, 300}, 2},
        {"2x shrunk in x only", 2, 500, 480, {0, 0, 320, 240}, 0, 1, 1, 0, 1.0f, {10, 0, 480, 480}, 2},
        {"2x shrunk in y only", 2, 900, 340, {0, 0, 320, 240}, 0, 3, 1, 0, 1.0f, {0, 20, 900, 300}, 2},
        {"2x, an offset rectangle, letterboxed 16:9", 2, 700, 300, {40, 24, 256, 200}, 0, 16, 9, 0, 1.0f,
         {83, 0, 533, 300}, 2},
        {"scanlines", 1, 640, 480, {0, 0, 320, 240}, 0, 0, 0, 1, 1.0f, {0, 0, 640, 480}, 0},
        {"scanlines at 1:1 are off", 1, 320, 240, {0, 0, 320, 240}, 0, 0, 0, 1, 1.0f, {0, 0, 320, 240}, 0},
        {"gamma", 1, 640, 480, {0, 0, 320, 240}, 1, 0, 0, 0, 2.2f, {0, 0, 640, 480}, 1},
        {"4x surface used at 2x", 4, 640, 480, {0, 0, 320, 240}, 0, 0, 0, 0, 1.0f, {0, 0, 640, 480}, 0, 2},
        {"4x surface used at 2x, shrunk", 4, 400, 300, {16, 8, 320, 240}, 0, 0, 0, 0, 1.0f, {0, 0, 400, 300}, 2, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (!open(c.win_w, c.win_h, c.scale)) GTEST_SKIP() << "Xvfb is not installed";
        if (c.step) {
            ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), c.scale);
            s_real_storage = gl.RenderbufferStorage;
            gl.RenderbufferStorage = storage_refusing_2x;
            const int32_t stepped = gl_renderer_step_internal_scale_now(c.step);
            gl.RenderbufferStorage = s_real_storage;
            ASSERT_EQ(stepped, 1);
            ASSERT_EQ(glr::rs.alloc_scale, c.scale);
            ASSERT_EQ(glr::rs.hr_scale, c.step);
        }
        gl_renderer_set_display_aspect(c.aspect_w, c.aspect_h);
        gl_renderer_set_scanlines(c.scanlines, 0.5f);
        gl_renderer_set_post_gamma(c.gamma);
        gp0({0x02202020, xy(0, 0), xy(1008, 511)});
        gp0({0x300000FF, xy(0, 0), 0x0000FF00, xy(330, 10), 0x00FF0000, xy(20, 250)});  // shaded
        gp0({0x20FFFFFF, xy(100, 40), xy(300, 200), xy(60, 220)});                       // sharp edges
        for (int x = 70; x < 100; x += 3) gp0({0x6000FFFF, xy(x, 20), xy(1, 200)});     // thin lines
        gl_renderer_sync_cpu();
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.ClearColor(0, 1, 0, 1);  // what the bars must not show
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl_renderer_present_vram(c.rect[0], c.rect[1], c.rect[2], c.rect[3], c.smooth, c.aspect_w == 0);
        const std::vector<uint8_t> win = window_rgb(c.win_w, c.win_h);
        GlPresentRecord r{};
        ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
        ASSERT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), std::vector<int>(c.vp, c.vp + 4));

        // The surface as allocated; a step leaves it larger than its part in use.
        const int S = c.step ? c.step : c.scale, ext = c.scale / S;
        QuadReference q;
        q.read(glr::rs.hr_fbo, 1024 * S * ext, 512 * S * ext);
        q.units_w = 1024.0 * ext, q.units_h = 512.0 * ext, q.scale = S;
        std::copy(c.rect, c.rect + 4, q.rect), std::copy(c.vp, c.vp + 4, q.vp);
        q.mode = c.mode, q.scanlines = c.scanlines != 0, q.gamma = c.gamma;
        std::string first;
        int shown = 0;
        const int wrong = q.mismatches(win, c.win_w, c.win_h, &shown, &first);
        // Fetches that land within a rounding error of a texel edge may differ.
        EXPECT_LE(wrong, shown / 500) << wrong << " of " << shown << first;
        gl_renderer_set_post_gamma(1.0f);
        gl_renderer_set_scanlines(0, 0.0f);
        gl_renderer_set_display_aspect(4, 3);
        TearDown();
        window_ = nullptr;
    }
}

// A wide present needs a wide width and a surface at its base; it is fitted at
// that width to the lines shown (240 when it shows none), the window cleared
// around it.
TEST_F(VramPresentTest, AWidePresentIsFittedToTheLinesItShows)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const uint64_t records = gl_renderer_pres_total();
    EXPECT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 0) << "no wide width configured";
    EXPECT_EQ(swaps(), 0u);
    EXPECT_EQ(gl_renderer_pres_total(), records);
    gl_renderer_set_wide_fast(0);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    gp0({0x2800FF00, xy(0, 0), xy(320, 0), xy(0, 240), xy(320, 240)});
    gl_renderer_sync_cpu();
    for (const int lines : {240, 0}) {
        SCOPED_TRACE(lines);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.ClearColor(1, 0, 0, 1);  // what the bars must not show
        gl.Clear(GL_COLOR_BUFFER_BIT);
        ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, lines, 0), 1);
        EXPECT_EQ(swaps(), 1u);
        GlPresentRecord r{};
        ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
        EXPECT_EQ(r.type, 1);
        EXPECT_EQ((std::vector<int>{r.src_x, r.src_y, r.src_w, r.src_h}), (std::vector<int>{0, 0, 426, lines}));
        EXPECT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::vector<int>{0, 30, 320, 180}));
        if (lines) {
            GlCoherenceRecord cr{};
            ASSERT_EQ(gl_renderer_coh_get(gl_renderer_coh_total() - 1, &cr), 1);
            EXPECT_EQ(cr.kind, GL_COH_PRESENT);
            EXPECT_EQ((std::vector<int>{cr.x0, cr.y0, cr.x1, cr.y1}), (std::vector<int>{0, 0, 425, 239}));
        }
        const std::vector<uint8_t> rgb = window_rgb(320, 240);
        const auto at = [&](int x, int y) {
            const uint8_t* p = &rgb[(size_t(y) * 320 + size_t(x)) * 3];
            return std::vector<int>{p[0], p[1], p[2]};
        };
        EXPECT_EQ(at(160, 10), (std::vector<int>{0, 0, 0})) << "the bar below";
        EXPECT_EQ(at(160, 230), (std::vector<int>{0, 0, 0})) << "the bar above";
        EXPECT_EQ(at(160, 120), lines ? (std::vector<int>{0, 248, 0}) : (std::vector<int>{0, 0, 0}))
            << "the picture's centre";
    }
    // A frame buffer that was never a wide target is not given a surface by its
    // present: the caller shows it from VRAM instead.
    EXPECT_EQ(gl_renderer_present_wide_fbo(512, 0, 240, 0), 0);
    EXPECT_EQ(swaps(), 0u);
    EXPECT_EQ(glr::wide_fbo_at(512), 0u);
}

// An unchanged wide display is skipped as a VRAM one is, over whole bands: a
// draw or a clear only in a margin (outside VRAM's columns), or a change in
// any column of a shown band (a view shift can bring it in), shows again; a
// change in other bands does not. A shown wide present clears its bands,
// records them at the wide width and leaves a VRAM present to draw.
TEST_F(VramPresentTest, AnUnchangedWidePresentIsSkippedUntilItsBandsChange)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const PsxDiagServices saved = g_diag_services;
    PsxDiagServices diag = saved;
    diag.gpu_timeline_note = note_timeline;
    diag_services_install(&diag);
    gl_renderer_set_wide_fast(0);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    gp0({0x2800FF00, xy(0, 0), xy(320, 0), xy(0, 240), xy(320, 240)});
    gl_renderer_invalidate_present();
    s_timeline.clear();
    // 1 shown, 0 skipped, -1 anything else.
    const auto present = [] {
        EXPECT_EQ(gl_renderer_present_wide_fbo(0, 8, 224, 0), 1);
        uint64_t skipped = 0, n = 0;
        gl_renderer_present_probe_take(&skipped, &n, nullptr, nullptr);
        return n == 1 && skipped == 0 ? 1 : n == 0 && skipped == 1 ? 0 : -1;
    };
    for (int i = 0; i < 8; ++i) ASSERT_EQ(present(), 1) << "forced present " << i;
    EXPECT_EQ(glr::pres.last_path, 1);
    // Rows 8..231 are bands 0..14: cleared whole, the others left as invalidation set them.
    for (int band = 0; band < 32; ++band)
        EXPECT_EQ(glr::coh.present_dirty[band], band <= 14 ? 0ull : ~0ull) << "band " << band;
    GlCoherenceRecord cr{};
    ASSERT_EQ(gl_renderer_coh_get(gl_renderer_coh_total() - 1, &cr), 1);
    EXPECT_EQ(cr.kind, GL_COH_PRESENT);
    EXPECT_EQ((std::vector<int>{cr.x0, cr.y0, cr.x1, cr.y1}), (std::vector<int>{0, 8, 425, 231}));
    EXPECT_EQ(present(), 0) << "settled";
    // Red pixels in the window's left 40 columns: the left margin only.
    const auto red_in_margin = [] {
        const std::vector<uint8_t> rgb = window_rgb(320, 240);
        int n = 0;
        for (int y = 0; y < 240; ++y)
            for (int x = 0; x < 40; ++x) n += rgb[(size_t(y) * 320 + size_t(x)) * 3] == 248;
        return n;
    };
    EXPECT_EQ(red_in_margin(), 0);
    struct Change {
        const char* what;
        void (*make)();
        int shown;
    } changes[] = {
        {"a triangle in the left margin", [] { gr_draw_flat_triangle(-40, 100, -10, 100, -40, 120, 0x001F); }, 1},
        {"a clear of the right margin", [] { glb_wide_clear_margins(0, 50, 4, 0x03E0, 2); }, 1},
        {"a triangle in a band not shown", [] { gr_draw_flat_triangle(600, 300, 620, 300, 600, 310, 0x001F); }, 0},
        {"a fill past the wide columns in a shown band", [] { gp0({0x02FFFFFF, xy(900, 100), xy(16, 16)}); }, 1},
    };
    for (const Change& c : changes) {
        c.make();
        EXPECT_EQ(present(), c.shown) << c.what;
        if (c.shown) {
            EXPECT_EQ(present(), 0) << c.what << ": the present cleared its bands";
        }
        if (&c == &changes[0]) {
            EXPECT_GT(red_in_margin(), 0) << "the margin's triangle is shown";
        }
    }
    gl_renderer_present_vram(0, 8, 320, 224, 0, 1);
    uint64_t n = 0;
    gl_renderer_present_probe_take(nullptr, &n, nullptr, nullptr);
    EXPECT_EQ(n, 1u) << "a VRAM present after a wide one draws";
    diag_services_install(&saved);
    const uint32_t at = 8u << 16;
    const std::vector<uint32_t> shown = {timeline_kind::PRESENT, 1, at}, skip = {timeline_kind::PRESENT_SKIP, 1, at};
    std::vector<std::vector<uint32_t>> want(8, shown);
    want.insert(want.end(), {skip, shown, skip, shown, skip, skip, shown, skip, {timeline_kind::PRESENT, 2, at}});
    EXPECT_EQ(s_timeline, want);
}

// With the fast wide path the centre is copied from the hi-res surface at the
// present, so a CPU upload still queued there must reach it first.
TEST_F(VramPresentTest, AWidePresentShowsACpuUploadAtTheCentre)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_wide_fast(1);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    gp0({0x2800FF00, xy(0, 0), xy(320, 0), xy(0, 240), xy(320, 240)});
    std::vector<uint32_t> upload = {0xA0000000, xy(152, 112), xy(16, 16)};
    upload.insert(upload.end(), 16 * 16 / 2, 0x001F001Fu);  // red
    gp0(upload);
    ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    const std::vector<uint8_t> rgb = window_rgb(320, 240);
    const auto at = [&](int x, int y) {
        const uint8_t* p = &rgb[(size_t(y) * 320 + size_t(x)) * 3];
        return std::vector<int>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(160, 120), (std::vector<int>{248, 0, 0})) << "the upload";
    EXPECT_EQ(at(100, 120), (std::vector<int>{0, 248, 0})) << "the polygon beside it";
}

// A wide present shows the wide surface's rows at its own aspect (wide width
// to the lines shown), computed the same way, at 1x and 2x, shrunk and not.
TEST_F(VramPresentTest, AWidePresentMatchesTheQuadComputedFromTheWideSurface)
{
    struct Case {
        int scale, win_w, win_h, y, h, smooth;
    } cases[] = {
        {1, 852, 480, 0, 240, 0}, {1, 600, 500, 16, 224, 1}, {2, 426, 240, 0, 240, 0}, {2, 700, 300, 8, 200, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.scale) + "x in " + std::to_string(c.win_w) + "x" + std::to_string(c.win_h));
        if (!open(c.win_w, c.win_h, c.scale)) GTEST_SKIP() << "Xvfb is not installed";
        gl_renderer_set_wide_fast(0);
        glb_wide_configure(426, 53);
        glb_wide_set_target(0);
        ASSERT_NE(glr::wide.cur, 0u);
        for (int y = 0; y < 512; y += 4) glb_wide_clear(0, y, 4, uint16_t((y * 37) & 0x7FFF));
        gp0({0x30FF00FF, xy(-40, 0), 0x0000FFFF, xy(330, 30), 0x00FF0000, xy(60, 250)});  // shaded, past the left edge
        gp0({0x20FFFFFF, xy(100, 40), xy(360, 200), xy(-50, 220)});
        gl_renderer_sync_cpu();
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.ClearColor(0, 1, 0, 1);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        ASSERT_EQ(gl_renderer_present_wide_fbo(0, c.y, c.h, c.smooth), 1);
        const std::vector<uint8_t> win = window_rgb(c.win_w, c.win_h);
        GlPresentRecord r{};
        ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
        EXPECT_EQ(r.type, 1);
        EXPECT_EQ((std::vector<int>{r.src_x, r.src_y, r.src_w, r.src_h}), (std::vector<int>{0, c.y, 426, c.h}));
        // Fitted at 426 to the lines shown.
        int w = c.win_w, h = c.win_w * c.h / 426;
        if (h > c.win_h) w = c.win_h * 426 / c.h, h = c.win_h;
        const int vp[4] = {(c.win_w - w) / 2, (c.win_h - h) / 2, w, h};
        ASSERT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), std::vector<int>(vp, vp + 4));
        QuadReference q;
        q.read(glr::wide.cur, 426 * c.scale, 512 * c.scale);
        q.units_w = 426, q.units_h = 512, q.scale = c.scale;
        const int rect[4] = {0, c.y, 426, c.h};
        std::copy(rect, rect + 4, q.rect), std::copy(vp, vp + 4, q.vp);
        q.mode = c.smooth ? 1 : (c.scale >= 2 && (2.0 * 426 / w > 1.25 || 2.0 * c.h / h > 1.25) ? 2 : 0);
        std::string first;
        int shown = 0;
        const int wrong = q.mismatches(win, c.win_w, c.win_h, &shown, &first);
        EXPECT_LE(wrong, shown / 500) << wrong << " of " << shown << first;
        TearDown();
        window_ = nullptr;
    }
}

// With the probe switch on, a VRAM present's record holds the window pixel at
// the viewport's centre and the hi-res surface pixel at the source's centre; a
// blank present probes only the window. 0 when every field is right.
int probed_records()
{
    setenv("PSX_GL_PRESENT_PROBE", "1", 1);
    int bad = 0;
    auto check = [&](bool ok, const char* what) {
        if (!ok) std::fprintf(stderr, "wrong: %s\n", what), ++bad;
    };
    auto fill = [](uint32_t bgr, int x, int y, int w, int h) {
        for (uint32_t word : {0x02000000u | bgr, uint32_t(y << 16 | x), uint32_t(h << 16 | w)})
            psx_write_word(io::GPU_GP0, word);
    };
    // A green picture with a red 16x16 square at the source's centre (160, 120)
    // and blue cells around that square.
    fill(0x00FF00, 0, 0, 320, 240);
    fill(0xFF0000, 128, 96, 80, 64);
    fill(0x0000FF, 160, 112, 16, 16);
    // A present of (4, 2) onward in a window twice the source's size at 2x.
    gl_renderer_present_vram(4, 2, 312, 236, 0, 1);
    GlPresentRecord r{};
    check(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r) == 1, "record");
    check(r.type == 0 && r.gl_error == 0, "type, error");
    check(r.window_rgb[0] > 200 && r.window_rgb[1] < 50 && r.window_rgb[2] < 50, "window centre is red");
    check(r.source_probed == 1, "source probed");
    check(r.source_rgb[0] > 200 && r.source_rgb[1] < 50 && r.source_rgb[2] < 50, "source centre is red");
    // A square off the centre: both probes miss it.
    fill(0xFF0000, 160, 112, 16, 16);
    fill(0x0000FF, 176, 128, 16, 16);
    gl_renderer_present_vram(4, 2, 312, 236, 0, 1);
    check(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r) == 1, "second record");
    check(r.window_rgb[2] > 200 && r.window_rgb[0] < 50, "window centre is blue");
    check(r.source_rgb[2] > 200 && r.source_rgb[0] < 50, "source centre is blue");
    // A smaller rectangle: the window pixel at its source centre's place shows another part of it.
    fill(0x00FF00, 64, 64, 128, 96);
    fill(0x0000FF, 128, 104, 16, 16);
    gl_renderer_present_vram(64, 64, 128, 96, 0, 1);
    check(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r) == 1, "third record");
    check(r.source_rgb[0] > 200 && r.source_rgb[1] < 50 && r.source_rgb[2] < 50, "source centre read from the surface");
    // An error an earlier GL user left behind is recorded.
    fill(0x00FF00, 0, 0, 16, 16);
    gl.Viewport(0, 0, -1, -1);
    gl_renderer_present_vram(4, 2, 312, 236, 0, 1);
    check(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r) == 1 && r.gl_error == GL_INVALID_VALUE,
          "the pending error");
    gl_renderer_present_blank();
    check(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r) == 1, "blank record");
    check(r.type == 3 && r.source_probed == 0, "a blank present probes no source");
    check(r.window_rgb[0] == 0 && r.window_rgb[1] == 0 && r.window_rgb[2] == 0, "blank window");
    // So does a CPU picture.
    const std::vector<uint32_t> picture(16, 0xFF00FF00u);
    gl_renderer_present(picture.data(), 4, 4, 0, 1, 0, nullptr);
    check(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r) == 1 && r.type == 2 && r.source_probed == 0,
          "a CPU picture probes no source");
    check(r.window_rgb[1] > 200 && r.window_rgb[0] < 50, "the CPU picture's centre is green");
    // An empty rectangle probes the window only; one column or one line is probed.
    for (const auto& [w, h, probed] : {std::tuple{0, 236, 0}, std::tuple{312, 0, 0}, std::tuple{1, 236, 1},
                                       std::tuple{312, 1, 1}}) {
        gl_renderer_present_vram(4, 2, w, h, 0, 1);
        check(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r) == 1 && r.type == 0 && r.source_probed == probed,
              probed ? "a thin rectangle probes its source" : "an empty rectangle probes no source");
    }
    return bad;
}

// The probe switch is read once per process, so the probe runs in one of its own.
TEST_F(VramPresentTest, TheProbeRecordsTheCentrePixels)
{
    if (!open(640, 480, 2)) GTEST_SKIP() << "Xvfb is not installed";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(probed_records()), testing::ExitedWithCode(0), "");
}

// A generated picture is shown from the display rectangle of the hi-res
// surface, centred with the window cleared around it only when it does not
// fill the window.
TEST_F(VramPresentTest, AGeneratedPictureIsComposedAtTheDisplayRectangle)
{
    struct Case {
        int w, h;
        int picture[4];  // x, y, width, height in window rows from the bottom
    } cases[] = {{320, 240, {0, 0, 320, 240}}, {322, 240, {1, 0, 320, 240}}, {320, 250, {0, 5, 320, 240}}};
    for (const Case& c : cases) {
        if (!open(c.w, c.h, 1)) GTEST_SKIP() << "Xvfb is not installed";
        gp0({0x020000FF, xy(0, 0), xy(64, 240)});     // red left of the display
        gp0({0x02FF0000, xy(64, 0), xy(320, 240)});   // blue display
        gl_renderer_sync_cpu();
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.ClearColor(0, 1, 0, 1);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        fgr::CaptureList frame;
        frame.valid = 1;
        frame.display = fgr::DisplayRecord{1, 0, 64, 0, 320, 240, 0, 0, 1};
        fgr::fg_compose(frame, -1, 0, 0, 1);
        const std::vector<uint8_t> rgb = window_rgb(c.w, c.h);
        int outside = 0, inside = 0;
        for (int y = 0; y < c.h; ++y)
            for (int x = 0; x < c.w; ++x) {
                const uint8_t* p = &rgb[(size_t(y) * c.w + x) * 3];
                const bool in = x >= c.picture[0] && x < c.picture[0] + c.picture[2] && y >= c.picture[1] &&
                                y < c.picture[1] + c.picture[3];
                if (in)
                    inside += p[0] == 0 && p[1] == 0 && p[2] == 248;  // 5-bit blue at full
                else
                    outside += p[0] == 0 && p[1] == 0 && p[2] == 0;
            }
        EXPECT_EQ(inside, 320 * 240) << c.w << "x" << c.h;
        EXPECT_EQ(outside, c.w * c.h - 320 * 240) << c.w << "x" << c.h;
        // Recorded as a VRAM present of the display rectangle where it was drawn.
        GlPresentRecord r{};
        ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
        EXPECT_EQ(r.type, 0);
        EXPECT_EQ((std::array<int, 4>{r.src_x, r.src_y, r.src_w, r.src_h}), (std::array<int, 4>{64, 0, 320, 240}));
        EXPECT_EQ((std::array<int, 4>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}),
                  (std::array<int, 4>{c.picture[0], c.picture[1], c.picture[2], c.picture[3]}));
        TearDown();
        window_ = nullptr;
    }
}

// A generated wide picture fills a window of its own aspect from the wide
// surface: the margins as the surface holds them, the 4:3 centre copied in
// from the hi-res picture first, unless the frame's replay drew over a
// reprojected picture that already warped the whole surface.
TEST_F(VramPresentTest, AGeneratedWidePictureShowsTheWideSurface)
{
    for (const bool warped : {false, true}) {
        if (!open(426, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
        gl_renderer_set_wide_fast(1);  // a setting other tests change: the centre copy needs it
        glb_wide_configure(426, 53);
        glb_wide_set_target(0);
        const int32_t slot = glr::wide_slot_of(glr::wide.cur);
        ASSERT_GE(slot, 0);
        glb_wide_clear(0, 0, 512, 0x03E0);             // green over the whole surface
        glb_wide_disable_target();
        gp0({0x02FF0000, xy(0, 0), xy(320, 240)});  // blue display
        gl_renderer_sync_cpu();
        fgr::CaptureList frame;
        frame.valid = 1;
        frame.display = fgr::DisplayRecord{1, 1, 0, 0, 320, 240, 426, 53, 1};
        fgr::fg_replay(nullptr, frame, fgr::FitView{nullptr, nullptr, 0}, 0, 0.5, warped);
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        gl.ClearColor(1, 0, 0, 1);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        fgr::fg_compose(frame, slot, glr::wide.tex[slot], 0, 1);
        const std::vector<uint8_t> rgb = window_rgb(426, 240);
        auto at = [&rgb](int x, int y) {
            const uint8_t* p = &rgb[(size_t(y) * 426 + size_t(x)) * 3];
            return std::array<int, 3>{p[0], p[1], p[2]};
        };
        const std::array<int, 3> green{0, 248, 0}, blue{0, 0, 248};
        for (const int y : {2, 120, 237}) {
            EXPECT_EQ(at(2, y), green) << "left margin, row " << y << (warped ? " warped" : "");
            EXPECT_EQ(at(423, y), green) << "right margin, row " << y << (warped ? " warped" : "");
            EXPECT_EQ(at(213, y), warped ? green : blue) << "centre, row " << y << (warped ? " warped" : "");
            if (!warped) {
                // The centre's edges land on their own columns, not shifted or blurred.
                EXPECT_EQ(at(52, y), green) << "row " << y;
                EXPECT_EQ(at(53, y), blue) << "row " << y;
                EXPECT_EQ(at(372, y), blue) << "row " << y;
                EXPECT_EQ(at(373, y), green) << "row " << y;
            }
        }
        // Fitted by the display's height as the real wide present fits it,
        // 240 lines when the display has none.
        for (const auto& [h, vx, vw] : {std::tuple{240, 0, 426}, {480, 106, 213}, {0, 0, 426}}) {
            frame.display.height = h;
            fgr::fg_compose(frame, slot, glr::wide.tex[slot], 0, 1);
            GlPresentRecord r{};
            ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
            EXPECT_EQ(r.type, 1) << h;
            EXPECT_EQ((std::array<int, 4>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::array<int, 4>{vx, 0, vw, 240})) << h;
        }
        TearDown();
        window_ = nullptr;
    }
}

uint64_t s_fake_now = 0;
uint64_t slow_clock() { return s_fake_now += 300; }  // every swap takes 300 ms
std::vector<int32_t> s_intervals;
int32_t accept_interval(int32_t interval)
{
    s_intervals.push_back(interval);
    return interval >= 0;  // no adaptive vsync here
}

// Five presents whose swaps each take 300 ms; 0 when vsync went off once, with
// one message, and stays off.
int slow_swaps_turn_vsync_off()
{
    gl_renderer_set_swap_platform(slow_clock, 1000, accept_interval);
    const int32_t adaptive = gl_renderer_set_swap_interval(-1);  // refused: interval 1
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) {
        gl_renderer_invalidate_present();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    }
    const std::string err = testing::internal::GetCapturedStderr();
    gl_renderer_set_swap_interval(1);  // stays off
    const bool once = err == "lumivane: OpenGL swap blocked repeatedly; disabled driver vsync\n";
    const bool off = s_intervals == std::vector<int32_t>{-1, 1, 0, 0};
    std::fprintf(stderr, "adaptive %d, message once %d, intervals off %d\n", adaptive, once, off);
    return adaptive == 1 && once && off ? 0 : 1;
}

// The slow-swap count and the vsync switch last for the whole program, so the
// rule is watched in a process of its own.
TEST_F(VramPresentTest, ThreeSlowSwapsTurnDriverVsyncOffOnce)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(slow_swaps_turn_vsync_off()), testing::ExitedWithCode(0), "");
}

int s_shot_ok = -1;
std::string s_shot_path;
int shot_take(char* buf, int size)
{
    if (s_shot_path.empty()) return 0;
    std::snprintf(buf, size_t(size), "%s", s_shot_path.c_str());
    s_shot_path.clear();
    return 1;
}
void shot_done(int ok) { s_shot_ok = ok; }

TEST_F(VramPresentTest, AScreenshotDecodesToTheWindowPixels)
{
    if (!open(200, 150, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gp0({0x02000000, xy(0, 0), xy(320, 240)});
    gp0({0x200000FF, xy(0, 0), xy(320, 0), xy(0, 240)});
    gp0({0x2800FF00, xy(200, 100), xy(300, 100), xy(200, 200), xy(300, 200)});
    GlHostHooks hooks{};
    hooks.shot_take = shot_take;
    hooks.shot_done = shot_done;
    gl_renderer_set_host_hooks(&hooks);
    const std::string path = testing::TempDir() + std::to_string(::getpid()) + "-gl_shot.png";
    const std::string raw = testing::TempDir() + std::to_string(::getpid()) + "-gl_shot.rgb";
    s_shot_path = path;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    ASSERT_EQ(s_shot_ok, 1);
    std::vector<uint8_t> want = window_rgb(200, 150);
    std::vector<uint8_t> flipped(want.size());
    for (int y = 0; y < 150; ++y)
        std::copy_n(want.begin() + ptrdiff_t(y * 600), 600, flipped.begin() + ptrdiff_t((149 - y) * 600));
    const std::string cmd = "python3 " + std::string(TEST_SOURCE_DIR) + "/png_decode.py " +
                            path + " " + raw;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::FILE* f = std::fopen(raw.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    std::vector<uint8_t> got(flipped.size() + 1);
    const size_t n = std::fread(got.data(), 1, got.size(), f);
    std::fclose(f);
    got.resize(n);
    EXPECT_EQ(got, flipped);
}

// Pixels of on-screen images, B,G,R,A bytes per pixel.
uint32_t s_osd_colour = 0xFFFF0000u;  // red
std::vector<uint32_t> s_osd_pixels;
int osd_image(uint32_t** px, int* w, int* h)
{
    if (!s_osd_colour) return 0;
    s_osd_pixels.assign(4 * 2, s_osd_colour);
    *px = s_osd_pixels.data(), *w = 4, *h = 2;
    return 1;
}
std::vector<uint32_t> s_volume_pixels(4 * 2, 0xFF0000FFu);  // blue
int volume_image(uint32_t** px, int* w, int* h)
{
    *px = s_volume_pixels.data(), *w = 4, *h = 2;
    return 1;
}
int always(void) { return 1; }

// On-screen images sit over the picture: the message at the top-left margin,
// the volume at the right middle; a new image of the same size replaces the
// old one; the held frame keeps the picture without them. The bezel shows
// only in the margins the picture leaves.
TEST_F(VramPresentTest, OnScreenImagesAndTheBezelFrameThePicture)
{
    if (!open(320, 300, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});  // green picture
    const std::vector<uint8_t> bezel_px(2 * 2 * 4, 255);  // white
    ASSERT_EQ(gl_renderer_set_bezel(bezel_px.data(), 2, 2), 1);
    GlHostHooks hooks{};
    hooks.osd_needs_present = always;
    hooks.osd_image = osd_image;
    hooks.volume_image = volume_image;
    gl_renderer_set_host_hooks(&hooks);
    // Window pixel (x, y) from the top-left corner.
    int W = 320, H = 300;
    auto at = [&](int x, int y) {
        const std::vector<uint8_t> rgb = window_rgb(W, H);
        const uint8_t* p = &rgb[(size_t(H - 1 - y) * size_t(W) + size_t(x)) * 3];
        return std::vector<int>{p[0] > 128, p[1] > 128, p[2] > 128};
    };
    s_osd_colour = 0xFFFF0000u;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(at(9, 9), (std::vector<int>{1, 0, 0})) << "the message, in the bezel's margin";
    EXPECT_EQ(at(309, 149), (std::vector<int>{0, 0, 1})) << "the volume";
    EXPECT_EQ(at(160, 150), (std::vector<int>{0, 1, 0})) << "the picture";
    EXPECT_EQ(at(160, 10), (std::vector<int>{1, 1, 1})) << "the bezel above the picture";
    s_osd_colour = 0xFF00FF00u;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(at(9, 9), (std::vector<int>{0, 1, 0})) << "the new message";
    s_osd_colour = 0;
    hooks.volume_image = nullptr;
    gl_renderer_set_host_hooks(&hooks);
    ASSERT_EQ(gl_renderer_present_hold_last(), 1);
    EXPECT_EQ(at(309, 149), (std::vector<int>{0, 1, 0})) << "the held frame has no images";
    EXPECT_EQ(at(160, 10), (std::vector<int>{1, 1, 1})) << "the held frame keeps the bezel it showed";
    // Pillarboxed: the bezel beside the picture.
    gl_renderer_set_host_hooks(nullptr);
    W = 400, H = 240;
    if (!open(W, H, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    ASSERT_EQ(gl_renderer_set_bezel(bezel_px.data(), 2, 2), 1);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(at(10, 120), (std::vector<int>{1, 1, 1})) << "the bezel left of the picture";
    EXPECT_EQ(at(200, 120), (std::vector<int>{0, 1, 0})) << "the picture";
    ASSERT_EQ(gl_renderer_set_bezel(nullptr, 0, 0), 1);
}

// A present ends the frame's depth: the next frame's first depth-tested
// triangle clears the depth buffer first (reason 4), whether the present drew
// or was skipped, so a farther triangle where a near one was is seen.
TEST_F(VramPresentTest, APresentShownOrSkippedEndsTheFramesDepth)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const GpuBackend& b = *gl_backend_get();
    const auto triangle = [&](float z, uint16_t colour, int x, int y) {
        b.set_semi_transparency(0, 0);
        b.set_precise_triangle(1, x << 16, y << 16, (x + 100) << 16, y << 16, x << 16, (y + 100) << 16);
        b.set_depth_triangle(1, z, z, z);
        b.draw_flat_triangle(x, y, x + 100, y, x, y + 100, colour);
    };
    const auto present_clears = [] {
        uint64_t reasons[5] = {};
        gl_renderer_pgxp_depth_clear_reasons(reasons);
        return reasons[4];
    };
    ASSERT_EQ(gl_renderer_set_pgxp_depth(1), 1);
    const int R[4] = {0, 0, 320, 240};
    for (const bool wide : {false, true}) {
        if (wide) {
            gl_renderer_set_wide_fast(0);
            glb_wide_configure(426, 53);
            glb_wide_set_target(0);
        }
        const auto present = [&] {
            if (wide)
                gl_renderer_present_wide_fbo(R[0], R[1], R[3], 0);
            else
                gl_renderer_present_vram(R[0], R[1], R[2], R[3], 0, 1);
        };
        for (const bool skipped : {false, true}) {
            SCOPED_TRACE(std::string(wide ? "wide, " : "") + (skipped ? "skipped" : "shown"));
            // A skipped present shows none of the frame's cells (the wide one tests whole bands).
            const int x = skipped ? 600 : 0, y = skipped && wide ? 300 : 0;
            gl_renderer_invalidate_present();
            for (int i = 0; i < 8; ++i) present();
            triangle(2000, 0x001F, x, y);  // near red
            uint64_t skips = 0;
            gl_renderer_present_probe_take(&skips, nullptr, nullptr, nullptr);
            present();
            gl_renderer_present_probe_take(&skips, nullptr, nullptr, nullptr);
            ASSERT_EQ(skips, skipped ? 1u : 0u);
            const uint64_t before = present_clears();
            triangle(3000, 0x7C00, x, y);  // farther blue, within the jump threshold
            gl_renderer_sync_cpu();
            EXPECT_EQ(present_clears(), before + 1);
            EXPECT_EQ(px(x + 10, y + 10) & 0x7FFF, 0x7C00);
        }
    }
    gl_renderer_set_pgxp_depth(0);
}

// A context whose rasteriser does not work leaves the window to the software
// path: the VRAM present draws, records and swaps nothing.
TEST_F(VramPresentTest, APresentWithoutAWorkingRasteriserDrawsNothing)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    const uint64_t records = gl_renderer_pres_total();
    glr::rs.usable = 0;
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    glr::rs.usable = 1;
    EXPECT_EQ(swaps(), 0u);
    EXPECT_EQ(gl_renderer_pres_total(), records);
}

// With the display off the window shows black; the next VRAM present is not
// skipped, since the window no longer shows that rectangle.
TEST_F(VramPresentTest, ABlankPresentShowsBlackAndIsNeverTakenForThePicture)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(swaps(), 1u);
    gl_renderer_present_blank();
    gl_renderer_present_blank();
    EXPECT_EQ(swaps(), 2u);
    const std::vector<uint8_t> rgb = window_rgb(320, 240);
    EXPECT_EQ(size_t(std::count(rgb.begin(), rgb.end(), uint8_t(0))), rgb.size());
    GlPresentRecord r{};
    ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
    EXPECT_EQ(r.type, 3);
    EXPECT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::vector<int>{0, 0, 320, 240}));
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(swaps(), 1u);
}

// A movie frame shown through its high-resolution replacement is what a
// screenshot takes, until any other present replaces it in the window.
TEST_F(VramPresentTest, AnHdMovieFrameIsForgottenByTheNextPresent)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    static const uint8_t rgba[4 * 4] = {};
    const auto vram = [] { gl_renderer_present_vram(0, 0, 320, 240, 0, 1); };
    for (void (*next)() : {+vram, +[] { gl_renderer_present_blank(); }}) {
        glr::rs.fmv_shown = glr::FmvHdFrame{rgba, 2, 2, 1};
        ASSERT_EQ(gl_renderer_fmv_hd_shown(nullptr, nullptr, nullptr), 1);
        next();
        EXPECT_EQ(gl_renderer_fmv_hd_shown(nullptr, nullptr, nullptr), 0);
    }
}

// Movie folders of one source frame each (a flat luma over its 4 x 4
// signature cells) replaced by one PNG frame: "m", luma 100, 8 x 6, red on its
// top half, blue below, green on its last column; "n", luma 200, 16 x 6,
// yellow; "o", luma 150, 8 x 6, green; "p", luma 50, 8 x 3, magenta.
struct HdMovies {
    std::filesystem::path dir;
    HdMovies()
    {
        char tmpl[] = "/tmp/gl_fmv_hd_XXXXXX";
        dir = ::mkdtemp(tmpl);
        std::ofstream(dir / "liste.txt") << "m\nn\no\np\n";
        movie("m", 100, 8, 6, [](int x, int y) { return x == 7 ? 0x00FF00u : y < 3 ? 0xFF0000u : 0x0000FFu; });
        movie("n", 200, 16, 6, [](int, int) { return 0xFFFF00u; });
        movie("o", 150, 8, 6, [](int, int) { return 0x00FF00u; });
        movie("p", 50, 8, 3, [](int, int) { return 0xFF00FFu; });
        setenv("PSX_FMV_HD_DIR", dir.c_str(), 1);
    }
    template <class Colour>
    void movie(const char* name, uint8_t luma, int w, int h, Colour colour)
    {
        std::filesystem::create_directories(dir / name / "frames");
        std::vector<uint8_t> index{'F', 'M', 'V', 'H', 'D', '0', '0', '3'};
        const auto put = [&](uint32_t x) {
            for (int i = 0; i < 4; ++i) index.push_back(uint8_t(x >> (8 * i)));
        };
        // frames, grid 4 x 4, HD frames per source frame, rate, the region and reference (whole), the sector span
        for (uint32_t x : {1u, 4u, 4u, 1u, 30u, 1u, 0u, 0u, 0u, 0u, 0xFFFFFFFFu, 0xFFFFFFFFu, 0u, 100000u}) put(x);
        index.insert(index.end(), 16, luma);
        put(0);  // the frame's sector
        std::ofstream(dir / name / "index.bin", std::ios::binary)
            .write(reinterpret_cast<const char*>(index.data()), std::streamsize(index.size()));
        std::vector<uint8_t> rgba(size_t(w) * size_t(h) * 4);
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                const uint32_t c = colour(x, y);
                uint8_t* p = &rgba[size_t(y * w + x) * 4];
                p[0] = uint8_t(c >> 16), p[1] = uint8_t(c >> 8), p[2] = uint8_t(c), p[3] = 255;
            }
        std::FILE* f = std::fopen((dir / name / "frames" / "000000.png").c_str(), "wb");
        png_write_rgba(f, rgba.data(), w, h);
        std::fclose(f);
    }
    ~HdMovies()
    {
        gpu_fmv_hd_shutdown();
        unsetenv("PSX_FMV_HD_DIR");
        std::filesystem::remove_all(dir);
    }
};

// A movie picture with an HD replacement is shown as the replacement, fitted
// whole at its own aspect, top row first, and recorded at its size; without
// the movie mark (the 24-bit display) it is shown as it came.
TEST_F(VramPresentTest, AMoviePictureWithAnHdReplacementShowsTheReplacement)
{
    if (!open(800, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    HdMovies movies;
    const auto grey = [](uint32_t g) { return std::vector<uint32_t>(320 * 240, 0xFF000000u | g * 0x010101u); };
    const auto at = [](int x, int y_from_top) {
        uint8_t p[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.ReadBuffer(GL_BACK);
        gl.ReadPixels(x, 479 - y_from_top, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        return uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    };
    const auto record = [] {
        GlPresentRecord r{};
        gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r);
        return std::vector<int>{r.type, r.src_w, r.src_h, r.vp_x, r.vp_y, r.vp_w, r.vp_h};
    };
    gl_renderer_present(grey(100).data(), 320, 240, 1, 1, 0, nullptr);
    EXPECT_EQ(gl_renderer_fmv_hd_shown(nullptr, nullptr, nullptr), 0) << "not a movie picture";
    EXPECT_EQ(at(400, 240), 0x646464u);
    // Presents the picture until its replacement, which decodes beside the emulation, is shown.
    // The replacement is told by its width and its first pixel.
    const auto shown_as = [&](uint32_t g, int want_w, uint32_t first) {
        gl_renderer_note_present_depth24(0);  // a new movie: no tracking of the last one
        gl_renderer_present(grey(g).data(), 320, 240, 1, 1, 0, nullptr);
        gl_renderer_note_present_depth24(1);
        const uint8_t* rgba = nullptr;
        int32_t w = 0;
        for (int tries = 0; tries < 2000; ++tries) {
            gl_renderer_present(grey(g).data(), 320, 240, 1, 1, 0, nullptr);
            if (gl_renderer_fmv_hd_shown(&rgba, &w, nullptr) && w == want_w &&
                (uint32_t(rgba[0]) << 16 | uint32_t(rgba[1]) << 8 | rgba[2]) == first)
                return true;
            ::usleep(5000);
        }
        return false;
    };
    ASSERT_TRUE(shown_as(100, 8, 0xFF0000u));
    // Shown again from the frame already uploaded, whatever texture unit was left active.
    gl.ActiveTexture(GL_TEXTURE1);
    gl_renderer_present(grey(100).data(), 320, 240, 1, 1, 0, nullptr);
    gl.ActiveTexture(GL_TEXTURE0);
    EXPECT_EQ(record(), (std::vector<int>{2, 8, 6, 80, 0, 640, 480})) << "fitted to the window's height";
    EXPECT_EQ(at(40, 240), 0u) << "the bar left of the picture";
    EXPECT_EQ(at(760, 240), 0u) << "the bar right of it";
    EXPECT_EQ(at(90, 10), 0xFF0000u) << "the top half";
    EXPECT_EQ(at(90, 470), 0x0000FFu) << "the bottom half";
    // Smoothed plainly (not the sharp filter's crisp steps): 10 lines above the halves' edge, three
    // eighths of a texel from the last red line's centre, the blue shows through.
    const uint32_t edge = at(400, 230);
    EXPECT_TRUE((edge >> 16) > 0x80 && (edge >> 16) < 0xC0 && (edge & 0xFF) > 0x40 && (edge & 0xFF) < 0x80)
        << std::hex << edge;
    const uint32_t last = at(716, 240);  // smoothed: only mostly the last column's green
    EXPECT_TRUE((last >> 16) < 0x10 && ((last >> 8) & 0xFF) > 0xE0 && (last & 0xFF) < 0x10)
        << "the last column: " << std::hex << last;
    // A wider frame is fitted to the window's width; another of the first one's size is uploaded too.
    ASSERT_TRUE(shown_as(200, 16, 0xFFFF00u));
    EXPECT_EQ(record(), (std::vector<int>{2, 16, 6, 0, 90, 800, 300})) << "fitted to the window's width";
    EXPECT_EQ(at(400, 80), 0u) << "the bar above";
    EXPECT_EQ(at(400, 400), 0u) << "the bar below";
    EXPECT_EQ(at(2, 240), 0xFFFF00u);
    ASSERT_TRUE(shown_as(100, 8, 0xFF0000u));
    ASSERT_TRUE(shown_as(150, 8, 0x00FF00u));
    EXPECT_EQ(at(90, 10), 0x00FF00u) << "the third movie's frame, of the first one's size";
    ASSERT_TRUE(shown_as(50, 8, 0xFF00FFu));
    EXPECT_EQ(record(), (std::vector<int>{2, 8, 3, 0, 90, 800, 300})) << "a frame only less tall";
    EXPECT_EQ(at(400, 240), 0xFF00FFu);
    gl_renderer_note_present_depth24(0);
    gl_renderer_present(grey(100).data(), 320, 240, 1, 1, 0, nullptr);
    EXPECT_EQ(gl_renderer_fmv_hd_shown(nullptr, nullptr, nullptr), 0);
    EXPECT_EQ(at(400, 240), 0x646464u);
    // While a movie is followed a picture ten away from its frame still takes the frame (a search takes
    // nine at most); a present off the 24-bit display stops following it.
    ASSERT_TRUE(shown_as(100, 8, 0xFF0000u));
    gl_renderer_present(grey(110).data(), 320, 240, 1, 1, 0, nullptr);
    EXPECT_EQ(gl_renderer_fmv_hd_shown(nullptr, nullptr, nullptr), 1) << "followed";
    gl_renderer_note_present_depth24(0);
    gl_renderer_present(grey(100).data(), 320, 240, 1, 1, 0, nullptr);
    gl_renderer_note_present_depth24(1);
    gl_renderer_present(grey(110).data(), 320, 240, 1, 1, 0, nullptr);
    EXPECT_EQ(gl_renderer_fmv_hd_shown(nullptr, nullptr, nullptr), 0) << "no longer followed";
    gl_renderer_note_present_depth24(0);
}

TEST(PngWrite, OnePixelIsTheSmallestFile)
{
    char* data = nullptr;
    size_t size = 0;
    std::FILE* f = ::open_memstream(&data, &size);
    const uint8_t px[3] = {1, 2, 3};
    EXPECT_TRUE(png_write_rgb(f, px, 1, 1));
    std::fclose(f);
    EXPECT_EQ(size, 72u);
    std::free(data);
}


// A user chain runs over the presented picture before the swap; a pass that
// does not compile turns the chain off and says so; regions under 8 pixels
// and the bloom stage over an unmarked picture leave the window as it was.
TEST_F(VramPresentTest, PostEffectChainsRunOverThePresentedPicture)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-pfx_present";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/invert.pfx") << "pfx 1\npass invert\n  shader invert.glsl\n  input u_tex source\n";
    std::ofstream(dir + "/invert.glsl") << "void main() { o = vec4(1.0 - texture(u_tex, v_uv).rgb, 1.0); }\n";
    std::ofstream(dir + "/bad.pfx") << "pfx 1\npass bad\n  shader builtin:blur\n  input u_tex source\n  uniform u_dir oops\n";
    std::ofstream(dir + "/broken.pfx") << "pfx 1\npass broken\n  shader broken.glsl\n";
    std::ofstream(dir + "/broken.glsl") << "void main() { o = nope; }\n";

    gp0({0x02000000, xy(0, 0), xy(320, 240)});
    gp0({0x02FF0000, xy(0, 0), xy(160, 240)});  // blue left half
    gl_renderer_set_post_shader((dir + "/invert.pfx").c_str());
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 1);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    std::vector<uint8_t> rgb = window_rgb(320, 240);
    auto at = [&](int x, int y) {
        const size_t i = (size_t(239 - y) * 320 + size_t(x)) * 3;
        return std::vector<int>{rgb[i], rgb[i + 1], rgb[i + 2]};
    };
    EXPECT_EQ(at(40, 100), (std::vector<int>{255, 255, 7})) << "blue (248) inverted";
    EXPECT_EQ(at(280, 100), (std::vector<int>{255, 255, 255})) << "black inverted";
    char debug[512];
    ASSERT_GT(gl_renderer_post_shader_debug(debug, sizeof debug), 0);
    EXPECT_NE(std::string(debug).find("\"status\":\"parsed: 1 passes\""), std::string::npos) << debug;

    // A mod's live value replaces the chain's own for a uniform of that name.
    std::ofstream(dir + "/tint.pfx") << "pfx 1\npass tint\n  shader tint.glsl\n  uniform u_0 0 0 0 1\n";
    std::ofstream(dir + "/tint.glsl") << "void main() { o = vec4(u_0.rgb, 1.0); }\n";
    psx_host_set_post_uniform("u_0", 1, 0, 1, 1);
    gl_renderer_set_post_shader((dir + "/tint.pfx").c_str());
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    rgb = window_rgb(320, 240);
    EXPECT_EQ(at(40, 100), (std::vector<int>{255, 0, 255})) << "the live value, not the file's black";

    gl_renderer_set_post_shader((dir + "/bad.pfx").c_str());
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 0);
    ASSERT_GT(gl_renderer_post_shader_debug(debug, sizeof debug), 0);
    EXPECT_NE(std::string(debug).find("\"status\":\"not loaded: line 5: bad number 'oops'\""), std::string::npos)
        << debug;

    gl_renderer_set_post_shader((dir + "/broken.pfx").c_str());
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    rgb = window_rgb(320, 240);
    EXPECT_EQ(at(40, 100)[2], 248) << "blue as drawn";
    EXPECT_EQ(at(280, 100), (std::vector<int>{0, 0, 0})) << "the picture as drawn";
    ASSERT_GT(gl_renderer_post_shader_debug(debug, sizeof debug), 0);
    EXPECT_NE(std::string(debug).find("\"status\":\"pass 'broken' did not compile\""), std::string::npos) << debug;
    EXPECT_EQ(gl_renderer_post_shader_loaded(), 0) << "a chain that did not compile counts as not loaded";
    gl_renderer_set_post_shader(nullptr);

    gl_renderer_set_bloom(1.0f);
    GlBloomDebug before{}, after{};
    gl_renderer_bloom_debug(0, &before, -1.0f, 0.0f);
    postfx_present(0, 1, 0, 0, 7, 240);
    gl_renderer_bloom_debug(0, &after, -1.0f, 0.0f);
    EXPECT_EQ(after.runs, before.runs) << "a region 7 pixels wide draws nothing";
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_bloom_debug(0, &after, -1.0f, 0.0f);
    EXPECT_EQ(after.runs, before.runs + 1);
    rgb = window_rgb(320, 240);
    EXPECT_EQ(at(280, 100), (std::vector<int>{0, 0, 0})) << "no primitive is marked for glow";
    gl_renderer_set_bloom(0.0f);
    std::filesystem::remove_all(dir);
}


// A chain over a wide present sees the wide surface's glow marks; where the
// fast path left the centre in VRAM's surface (or in window mode its tile),
// the centre's marks come from there, over the centre's columns only.
class WidePresentPostEffect : public VramPresentTest {
protected:
    // Without room for a tile over the centre it comes from the 1x surface, with its marks, whatever tiles
    // lie beside it.
    void marks_line_up(bool covered)
    {
        setenv("PSX_GL_HIRES_WINDOW", "1", 1);
        const bool opened = open(426, 240, 2);
        unsetenv("PSX_GL_HIRES_WINDOW");
        if (!opened) GTEST_SKIP() << "Xvfb is not installed";
        const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-pfx_sliver";
        std::filesystem::create_directories(dir);
        // Red: the marks; green: the picture's red.
        std::ofstream(dir + "/both.pfx") << "pfx 1\npass both\n  shader both.glsl\n  input u_m mask\n  input u_tex source\n";
        std::ofstream(dir + "/both.glsl")
            << "void main() { o = vec4(texture(u_m, v_uv).r, texture(u_tex, v_uv).r, 0.0, 1.0); }\n";
        gl_renderer_set_post_shader((dir + "/both.pfx").c_str());
        ASSERT_EQ(gl_renderer_post_shader_loaded(), 1);
        gl_renderer_set_wide_fast(1);
        glb_wide_configure(426, 53);
        glb_wide_set_target(0);
        gp0({0x02000000, xy(0, 0), xy(512, 256)});
        glb_wide_clear(0, 0, 512, 0);
        if (covered) {
            ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);  // makes the tile
            ASSERT_EQ(glr::rs.tile_n, 1);
        } else {
            ASSERT_NE(glr::hiw_ensure(0, 64), nullptr);
            glr::rs.budget = 2 * 64 * 4096 * 4;  // room for two 64-column tiles at 2x, not one over both
            ASSERT_NE(glr::hiw_ensure(640, 704), nullptr);
            ASSERT_EQ(glr::rs.tile_n, 2);
            glr::rs.budget = 1;  // no room for another tile
        }
        gp0({0xE1000000u | (1u << 5), 0x220000F8, xy(100, 0), xy(101, 200), xy(100, 200)});  // additive: marked
        gl_renderer_sync_cpu();
        gl_renderer_invalidate_present();
        testing::internal::CaptureStdout();
        ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
        testing::internal::GetCapturedStdout();
        glr::rs.budget = 0;
        // The lines of window column 153 (VRAM column 100) marked, and those the picture shows the sliver on.
        const std::vector<uint8_t> rgb = window_rgb(426, 240);
        std::vector<int> marked, shown;
        for (int y = 0; y < 240; ++y) {
            const uint8_t* p = &rgb[(size_t(239 - y) * 426 + 153) * 3];
            if (p[0] > 128) marked.push_back(y);
            if (p[1] > 128) shown.push_back(y);
        }
        ASSERT_GT(shown.size(), 10u);
        EXPECT_EQ(marked, shown);
        gl_renderer_set_post_shader(nullptr);
        std::filesystem::remove_all(dir);
    }
    void marks_of_the_centre(bool window, int base = 0)
    {
        if (window) setenv("PSX_GL_HIRES_WINDOW", "1", 1);
        const bool opened = open(426, 240, window ? 2 : 1);
        unsetenv("PSX_GL_HIRES_WINDOW");
        if (!opened) GTEST_SKIP() << "Xvfb is not installed";
        ASSERT_EQ(glr::rs.hiw, window ? 1 : 0);
        const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-pfx_wide";
        std::filesystem::create_directories(dir);
        std::ofstream(dir + "/marks.pfx") << "pfx 1\npass marks\n  shader marks.glsl\n  input u_m mask\n";
        std::ofstream(dir + "/marks.glsl") << "void main() { o = vec4(texture(u_m, v_uv).rrr, 1.0); }\n";
        gl_renderer_set_post_shader((dir + "/marks.pfx").c_str());
        ASSERT_EQ(gl_renderer_post_shader_loaded(), 1);
        // An additive red quad over the frame buffer's columns [x0, x1), rows 50..150.
        const auto glow = [base](int x0, int x1) {
            gp0({0xE1000000u | (1u << 5), 0x2A0000F8, xy(base + x0, 50), xy(base + x1, 50), xy(base + x0, 150),
                 xy(base + x1, 150)});
        };
        for (const bool fast : {true, false}) {
            SCOPED_TRACE(fast ? "fast path" : "every draw mirrored");
            gl_renderer_set_wide_fast(fast ? 1 : 0);
            glb_wide_configure(426, 53);
            glb_wide_set_target(base);
            gp0({0x02000000, xy(base, 0), xy(512, 256)});  // no marks left from the last case
            glb_wide_clear(base, 0, 512, 0);
            ASSERT_EQ(gl_renderer_present_wide_fbo(base, 0, 240, 0), 1);  // in window mode the first makes the tile
            if (fast) {
                glow(100, 200);  // the centre: left in VRAM's surface, shown at 153..253
                glow(280, 310);  // near the centre's right edge, shown at 333..363
            }
            // Marked in VRAM's surface only: past the displayed columns, and (mirroring off) in the centre.
            glb_wide_disable_target();
            glow(330, 360);
            if (!fast) glow(100, 200);
            glb_wide_set_target(base);
            gl_renderer_sync_cpu();
            gl_renderer_invalidate_present();
            ASSERT_EQ(gl_renderer_present_wide_fbo(base, 0, 240, 0), 1);
            const std::vector<uint8_t> rgb = window_rgb(426, 240);
            const auto marked = [&](int x) {
                const uint8_t* p = &rgb[(size_t(139) * 426 + size_t(x)) * 3];
                EXPECT_TRUE((p[0] == 255 && p[1] == 255) || (p[0] == 0 && p[1] == 0)) << x << ": the mask, not the picture";
                return p[0] == 255 && p[1] == 255;
            };
            for (const auto& [x, want] : {std::pair{20, false}, {160, fast}, {250, fast}, {300, false}, {340, fast},
                                          {360, fast}, {390, false}, {410, false}})
                EXPECT_EQ(marked(x), want) << "window column " << x;
        }
        gl_renderer_set_post_shader(nullptr);
        std::filesystem::remove_all(dir);
    }
};

TEST_F(WidePresentPostEffect, SeesTheMarksOfTheCentreFromVram) { marks_of_the_centre(false); }

TEST_F(WidePresentPostEffect, InWindowModeSeesTheMarksOfTheCentreFromItsTile) { marks_of_the_centre(true); }

// In window mode the centre's marks come from where the centre copy took its
// picture, so they line up with it: the marked lines of a sliver whose edge
// leans one column over 200 lines are the lines the picture shows it on (the
// 1x surface's sliver starts a hundred lines higher than the 2x tile's).
TEST_F(WidePresentPostEffect, InWindowModeTheCentresMarksLineUpWithTheTilesPicture) { marks_line_up(true); }

TEST_F(WidePresentPostEffect, InWindowModeTheCentresMarksLineUpWithTheOneXPictureBesideTiles) { marks_line_up(false); }

// The tile of a frame buffer at column 352 starts at 320: the centre is read from its own columns in it.
TEST_F(WidePresentPostEffect, InWindowModeSeesTheMarksOfTheCentreAtItsPlaceInTheTile)
{
    marks_of_the_centre(true, 352);
    EXPECT_EQ(glr::rs.tile_n, 1);
    EXPECT_EQ(glr::rs.tiles[0].x0, 320);
}

// A player's chain sees the size, texel step and window origin of the picture
// it draws over, and a "history" input holds the pass's previous real frame;
// anti-aliasing runs over real frames.
TEST_F(VramPresentTest, AChainSeesItsRegionAndItsHistoryAndAntiAliasingRunsOnRealFrames)
{
    if (!open(400, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-pfx_region";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/region.pfx") << "pfx 1\npass a\n  shader region.glsl\n";
    std::ofstream(dir + "/region.glsl")
        << "void main() { o = vec4(u_size == vec2(320.0, 240.0) ? 1.0 : 0.0,"
           " abs(u_rcp.x * 320.0 - 1.0) < 0.001 ? 1.0 : 0.0, u_org == ivec2(40, 0) ? 1.0 : 0.0, 1.0); }\n";
    std::ofstream(dir + "/trail.pfx") << "pfx 1\npass a\n  shader trail.glsl\n  input u_hist history\n";
    std::ofstream(dir + "/trail.glsl") << "void main() { o = vec4(texture(u_hist, v_uv).r + 0.25, 0.0, 0.0, 1.0); }\n";
    gp0({0x02000000, xy(0, 0), xy(320, 240)});
    auto red_green_blue = [](int x, int y) {
        const std::vector<uint8_t> rgb = window_rgb(400, 240);
        const size_t i = (size_t(239 - y) * 400 + size_t(x)) * 3;
        return std::vector<int>{rgb[i], rgb[i + 1], rgb[i + 2]};
    };
    gl_renderer_set_post_shader((dir + "/region.pfx").c_str());
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(red_green_blue(200, 120), (std::vector<int>{255, 255, 255}));
    gl_renderer_set_post_shader((dir + "/trail.pfx").c_str());
    for (int frame = 1; frame <= 2; ++frame) {
        gl_renderer_invalidate_present();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        EXPECT_NEAR(red_green_blue(200, 120)[0], 64 * frame, 1) << "frame " << frame;
    }
    gl_renderer_set_post_shader(nullptr);
    for (uint32_t mode : {1u, 2u}) {
        const uint64_t aa_before = gl_renderer_post_aa_passes();
        gl_renderer_set_post_aa(mode);
        gl_renderer_invalidate_present();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        EXPECT_EQ(gl_renderer_post_aa_passes(), aa_before + 1) << "anti-aliasing mode " << mode;
    }
    gl_renderer_set_post_aa(0);
    std::filesystem::remove_all(dir);
}

// Bloom in a real window: a primitive marked for glow (an additive
// rectangle) is brightened by the blurred light of its bright parts, where
// the mark lets it through; an opaque rectangle of the same grey is shown as
// drawn, and so is the black around both.
TEST_F(VramPresentTest, ABloomMarkedPrimitiveGlowsAndAnOpaqueOneDoesNot)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_bloom(1.0f);
    gp0({0x02000000, xy(0, 0), xy(320, 240)});
    gp0({0xE1000000 | (1u << 5)});                // blend mode 1: additive
    gp0({0x62C0C0C0, xy(60, 100), xy(40, 40)});   // semi-transparent: marked
    gp0({0x60C0C0C0, xy(220, 100), xy(40, 40)});  // opaque: not marked
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const std::vector<uint8_t> rgb = window_rgb(320, 240);
    auto at = [&](int x, int y) {
        const size_t i = (size_t(239 - y) * 320 + size_t(x)) * 3;
        return std::vector<int>{rgb[i], rgb[i + 1], rgb[i + 2]};
    };
    EXPECT_EQ(at(240, 120), (std::vector<int>{192, 192, 192})) << "the opaque rectangle as drawn";
    EXPECT_GT(at(80, 120)[0], 192) << "the marked rectangle glows";
    EXPECT_EQ(at(80, 120)[0], at(80, 120)[2]) << "in its own grey";
    EXPECT_EQ(at(50, 120), (std::vector<int>{0, 0, 0})) << "black beside the marked one";
    EXPECT_EQ(at(270, 120), (std::vector<int>{0, 0, 0})) << "black beside the opaque one";
    gl_renderer_set_bloom(0.0f);
}

// A two-pass chain of the built-in blur (across, then down) on llvmpipe gives
// the picture a CPU computation of the same filter gives: nine taps read as
// five through linear filtering, edges clamped, 8-bit targets.
TEST_F(VramPresentTest, ATwoPassBlurChainMatchesTheSameFilterOnTheCpu)
{
    if (!open(64, 48, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-pfx_blur";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/blur.pfx") << "pfx 1\npass across\n  shader builtin:blur\n  input u_tex source\n"
                                        "  uniform u_dir 1 0\npass down\n  shader builtin:blur\n  input u_tex previous\n"
                                        "  uniform u_dir 0 1\n";
    gl_renderer_set_display_aspect(4, 3);
    gp0({0x02000000, xy(0, 0), xy(64, 48)});
    gp0({0x02FFFFFF, xy(20, 16), xy(16, 4)});   // white bar; fill widths round to 16
    gp0({0x0200FF00, xy(40, 30), xy(16, 8)});   // green block
    gl_renderer_present_vram(0, 0, 64, 48, 0, 1);
    const std::vector<uint8_t> plain = window_rgb(64, 48);
    gl_renderer_set_post_shader((dir + "/blur.pfx").c_str());
    gl_renderer_invalidate_present();
    gl_renderer_present_vram(0, 0, 64, 48, 0, 1);
    const std::vector<uint8_t> blurred = window_rgb(64, 48);
    gl_renderer_set_post_shader(nullptr);

    const int W = 64, H = 48;
    // Bilinear reads at texel centres plus an offset along one axis, clamped to the edge.
    auto sample = [&](const std::vector<float>& img, int x, int y, int c, float dx, float dy) {
        const float fx = float(x) + dx, fy = float(y) + dy;
        const int x0 = int(std::floor(fx)), y0 = int(std::floor(fy));
        const float ax = fx - float(x0), ay = fy - float(y0);
        auto t = [&](int xx, int yy) {
            xx = std::clamp(xx, 0, W - 1), yy = std::clamp(yy, 0, H - 1);
            return img[(size_t(yy) * W + size_t(xx)) * 3 + size_t(c)];
        };
        return (t(x0, y0) * (1 - ax) + t(x0 + 1, y0) * ax) * (1 - ay) + (t(x0, y0 + 1) * (1 - ax) + t(x0 + 1, y0 + 1) * ax) * ay;
    };
    auto blur = [&](const std::vector<float>& img, float ux, float uy) {
        std::vector<float> out(img.size());
        for (int y = 0; y < H; ++y)
            for (int x = 0; x < W; ++x)
                for (int c = 0; c < 3; ++c) {
                    float v = 0.2270270f * sample(img, x, y, c, 0, 0);
                    for (auto [w, k] : {std::pair{0.3162162f, 1.3846154f}, std::pair{0.0702703f, 3.2307692f}})
                        v += w * (sample(img, x, y, c, k * ux, k * uy) + sample(img, x, y, c, -k * ux, -k * uy));
                    out[(size_t(y) * W + size_t(x)) * 3 + size_t(c)] = std::round(std::clamp(v, 0.0f, 1.0f) * 255.0f) / 255.0f;
                }
        return out;
    };
    std::vector<float> img(plain.size());
    for (size_t i = 0; i < plain.size(); ++i) img[i] = float(plain[i]) / 255.0f;
    const std::vector<float> want = blur(blur(img, 1, 0), 0, 1);
    int worst = 0;
    for (size_t i = 0; i < want.size(); ++i) worst = std::max(worst, std::abs(int(std::lround(want[i] * 255.0f)) - int(blurred[i])));
    EXPECT_LE(worst, 2);
    EXPECT_NE(plain, blurred) << "the chain changed the picture";
    std::filesystem::remove_all(dir);
}

}  // namespace
