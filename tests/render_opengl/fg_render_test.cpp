// The renderers of generated frames: the reprojection's GLSL passes the
// reference compiler, a warp at phase 0 shows the older picture, a picture
// kept at another scale falls back, the primitive replay skips what must not
// be drawn again (and over a warped picture draws only the HUD), edge strips
// show the real picture, and the demo's pan is generated closer to the truth
// than a repeated frame.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <map>
#include <fstream>
#include <iterator>
#include <string>
#include <array>
#include <cmath>
#include <vector>

#include "gl_fixture.h"
#include "bios/demo_scene.h"
#include "tests/support/pan_placement.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/thread/fg_frames.h"
#include "runtime/render/opengl/thread/render_thread.h"

namespace {

using namespace fgr;

TEST(FgReproject, ShadersPassTheReferenceCompiler)
{
    if (std::system("glslangValidator -v > /dev/null 2>&1") != 0) GTEST_SKIP() << "glslangValidator is not installed";
    const std::filesystem::path dir = std::filesystem::temp_directory_path() / ("rpv." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const char* names[6] = {"depth.vert", "depth.frag", "warp.vert", "warp.frag", "resolve.vert", "resolve.frag"};
    for (int i = 0; i < 6; ++i) {
        const std::filesystem::path file = dir / names[i];
        std::ofstream(file) << rp_shader_source(i);
        const std::string command = "glslangValidator '" + file.string() + "' > '" + file.string() + ".log' 2>&1";
        std::string log;
        if (std::system(command.c_str()) != 0) {
            std::ifstream in(file.string() + ".log");
            log.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
        }
        EXPECT_EQ(log, "") << names[i];
    }
    std::filesystem::remove_all(dir);
}

// A frame record built by hand: commands appended as the capture stores them.
struct Frame {
    CaptureList list;
    std::vector<uint8_t> bytes;
    std::vector<uint32_t> offsets;
    std::vector<int32_t> prim_of;

    void add(int16_t op, const std::vector<int32_t>& words, int32_t prim = -1)
    {
        offsets.push_back(uint32_t(bytes.size()));
        const uint64_t tag = uint64_t(uint16_t(op)) | uint64_t(4 * words.size()) << 32;
        bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&tag), reinterpret_cast<const uint8_t*>(&tag) + 8);
        for (int32_t w : words)
            bytes.insert(bytes.end(), reinterpret_cast<const uint8_t*>(&w), reinterpret_cast<const uint8_t*>(&w) + 4);
        prim_of.push_back(prim);
    }
    CaptureList& done(int32_t x, int32_t y, int32_t w, int32_t h)
    {
        list.bytes = bytes.data(), list.used = list.capacity = bytes.size();
        list.offsets = offsets.data(), list.count = list.offsets_capacity = uint32_t(offsets.size());
        list.prim_of = prim_of.data(), list.prim_of_capacity = uint32_t(prim_of.size());
        list.valid = 1;
        list.display = DisplayRecord{1, 0, x, y, w, h, 0, 0, 1};
        const int32_t state[kStateWords] = {0, 0, 0, 0, 0, 0, 0, 0, 128, 128, 128, 0, 0, y, 1023, y + h - 1, 0, y};
        std::memcpy(list.state, state, sizeof state);
        return list;
    }
};

// A colour target with depth and stencil, the kind generated frames are drawn into.
struct Target {
    GLuint tex = 0, rb = 0, fbo = 0;
    Target(int w, int h, bool depth = true)
    {
        tex = glr::make_tex(GL_RGBA8, w, h, GL_RGBA, GL_UNSIGNED_BYTE);
        if (depth) {
            gl.GenRenderbuffers(1, &rb);
            gl.BindRenderbuffer(GL_RENDERBUFFER, rb);
            gl.RenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, w, h);
        }
        glr::make_fbo(&fbo, tex, rb);
    }
    ~Target()
    {
        gl.DeleteFramebuffers(1, &fbo);
        if (rb) gl.DeleteRenderbuffers(1, &rb);
        gl.DeleteTextures(1, &tex);
    }
};

class FgRenderTest : public GlTest {
protected:
    void SetUp() override { start(1, true); }
    void TearDown() override
    {
        rp_free();
        GlTest::TearDown();
    }
    static void fill(int x, int y, int w, int h, uint32_t rgb) { gp0({0x02000000 | rgb, xy(x, y), xy(w, h)}); }
    // The box (x0, y0, x1, y1, ends exclusive) of the VRAM pixels that are
    // not 0 in a region, relative to (ox, oy); x0 > x1 when there are none.
    static std::array<int32_t, 4> drawn_box(int x, int y, int w, int h, int ox, int oy)
    {
        std::array<int32_t, 4> box{1 << 20, 1 << 20, -(1 << 20), -(1 << 20)};
        for (int j = y; j < y + h; ++j)
            for (int i = x; i < x + w; ++i)
                if (px(i, j))
                    box = {std::min(box[0], i - ox), std::min(box[1], j - oy), std::max(box[2], i - ox + 1),
                           std::max(box[3], j - oy + 1)};
        return box;
    }
    // Pixels (RGBA8) of a framebuffer region.
    static std::vector<uint32_t> read(GLuint fbo, int w, int h)
    {
        std::vector<uint32_t> px(size_t(w) * h);
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.ReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        return px;
    }
};

TEST_F(FgRenderTest, PhaseZeroShowsTheOlderPictureAndAWrongScaleFallsBack)
{
    fill(0, 0, 64, 32, 0x0000FF);    // older frame: red
    fill(0, 256, 64, 32, 0xFF0000);  // newer frame: blue
    glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
    FgCost cost{};
    fg_cost_init(&cost, 2, 16);
    ASSERT_EQ(rp_resources(&cost), 1);
    EXPECT_EQ(cost.cold, 4);
    rp_capture(0, glr::rs.hr_fbo, 0, 0, 64, 32, 1);
    rp_capture(1, glr::rs.hr_fbo, 0, 256, 64, 32, 1);
    Frame older, newer;
    older.add(RTH_DRAW_AREA, {0, 0, 63, 31});
    newer.add(RTH_DRAW_AREA, {0, 256, 63, 287});
    CaptureList& o = older.done(0, 0, 64, 32);
    CaptureList& n = newer.done(0, 256, 64, 32);
    const Target target(64, 32);
    const GLuint fbo = target.fbo;
    ASSERT_NE(fbo, 0u);
    const FitView none{nullptr, nullptr, 0};
    const RpCounters before = rp_counters();
    ASSERT_EQ(fg_reproject(n, 1, &o, 0, none, fbo, 0, 0, 64, 32, 0.0, 0, 1, 1), 1);
    auto red = [](uint32_t p) { return (p & 0xFF) >= 0xF0 && (p & 0xFFFF00u) == 0; };
    auto blue = [](uint32_t p) { return ((p >> 16) & 0xFF) >= 0xF0 && (p & 0xFFFFu) == 0; };
    for (uint32_t p : read(fbo, 64, 32)) ASSERT_TRUE(red(p)) << std::hex << p;
    ASSERT_EQ(fg_reproject(n, 1, &o, 0, none, fbo, 0, 0, 64, 32, 0.999, 0, 1, 1), 1);
    for (uint32_t p : read(fbo, 64, 32)) ASSERT_TRUE(blue(p)) << "the newer picture from 0.999 on: " << std::hex << p;
    EXPECT_EQ(fg_reproject(n, 1, &o, 0, none, fbo, 0, 0, 64, 32, 0.5, 0, 2, 1), 0);
    EXPECT_EQ(rp_counters().fallback, before.fallback + 1);
    EXPECT_EQ(rp_counters().frames, before.frames + 2);
}

// A leading fill is drawn again only while it is all that lies under the
// frame's primitives; after a VRAM write into the frame's buffer the real
// picture underneath stands in for it.
TEST_F(FgRenderTest, ReplayDrawsALeadingFillOnlyOverAPlainBackdropAndPlacesNothingWithoutAFit)
{
    for (const int32_t plain : {0, 1}) {
        fill(0, 0, 320, 240, 0x000000);
        Frame f;
        f.add(RTH_FILL, {0, 0, 320, 240, 0x7C00});                  // the backdrop
        f.add(RTH_FLAT_TRI, {10, 10, 60, 10, 10, 60, 0x001F}, -1);  // drawn where it was recorded
        f.add(RTH_FILL, {200, 100, 16, 16, 0x03E0});                // after a primitive: drawn
        f.add(RTH_FILL, {600, 100, 16, 16, 0x03E0});                // off the displayed picture
        CaptureList& l = f.done(0, 0, 320, 240);
        l.plain_backdrop = plain;
        fg_replay(nullptr, l, FitView{nullptr, nullptr, 0}, 0, 0.5);
        EXPECT_EQ(px(5, 200), plain ? 0x7C00 : 0x0000) << "plain backdrop " << plain;
        EXPECT_EQ(px(20, 20), 0x001F);
        EXPECT_EQ(px(205, 105), 0x03E0);
        EXPECT_EQ(px(605, 105), 0x0000);
    }
}

// A projected triangle (no primitive of its own) is drawn again as recorded:
// its homogeneous corners, its texture coordinates, which here reach only a
// white square inside a texture page that is otherwise empty, and its
// colours, which leave the texels as they are at 128 unless it is raw.
TEST_F(FgRenderTest, ReplayDrawsAProjectedTriangleAsRecorded)
{
    for (const int32_t raw : {1, 0}) {
        SCOPED_TRACE(raw ? "raw" : "modulated");
        fill(0, 0, 320, 240, 0), fill(512, 0, 256, 256, 0), fill(528, 16, 16, 16, 0xFFFFFF);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        // X, Y, W, u, v, r, g, b per corner, then texture page, CLUT x and y, raw, semi-transparency, perspective.
        const double corners[3][8] = {{40, 40, 2, 18, 18, 128, 128, 128},
                                      {120, 40, 2, 25, 18, 128, 128, 128},
                                      {40, 120, 2, 18, 25, 128, 128, 128}};
        std::vector<int32_t> words(54);
        std::memcpy(words.data(), corners, sizeof corners);
        const int32_t tail[6] = {0x108, 0, 0, raw, 0, 0};
        std::memcpy(&words[48], tail, sizeof tail);
        Frame f;
        f.add(RTH_DRAW_AREA, {0, 0, 319, 239});
        f.add(RTH_PROJECTED_TRI, words);
        fg_replay(nullptr, f.done(0, 0, 320, 240), FitView{nullptr, nullptr, 0}, 0, 0.5);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        const std::vector<uint32_t> out = read(glr::rs.hr_fbo, 128, 128);
        auto at = [&out](int x, int y) { return out[size_t(y * 128 + x)] & 0xFFFFFFu; };
        EXPECT_EQ(at(30, 30), 0xF8F8F8u) << "inside, textured from the white square";
        EXPECT_EQ(at(50, 50), 0u) << "outside its hypotenuse";
        EXPECT_EQ(at(70, 70), 0u) << "not where its corners' X and Y would lie undivided";
    }
}

// Rectangles and lines are drawn again only while the drawing area meets the
// displayed picture (edges inclusive), and one drawn makes a later fill part
// of the picture though the backdrop is not plain.
TEST_F(FgRenderTest, ReplayDrawsRectanglesOnlyWhileTheDrawingAreaMeetsThePicture)
{
    struct Row {
        int32_t area[4];  // x1, y1, x2, y2
        int32_t rect_x, rect_y, probe_x, probe_y;
        bool drawn;
    };
    // The picture is 320 x 240 at (320, 256).
    const Row rows[] = {
        {{320, 256, 639, 495}, 330, 266, 332, 268, true},
        {{640, 256, 959, 495}, 650, 266, 652, 268, false},  // starts just right of it
        {{0, 256, 319, 495}, 10, 266, 12, 268, false},      // ends just left of it
        {{0, 256, 320, 495}, 312, 266, 320, 268, true},     // ends on its first column
        {{320, 0, 639, 255}, 330, 10, 332, 12, false},      // ends just above it
        {{320, 0, 639, 256}, 330, 248, 332, 256, true},     // ends on its first row
        {{320, 496, 639, 511}, 330, 500, 332, 502, false},  // starts just below it
    };
    for (const Row& r : rows) {
        SCOPED_TRACE("area " + std::to_string(r.area[0]) + "," + std::to_string(r.area[1]) + " " +
                     std::to_string(r.area[2]) + "," + std::to_string(r.area[3]));
        for (int x = 0; x < 1024; x += 512) fill(x, 0, 512, 256, 0), fill(x, 256, 512, 256, 0);
        Frame f;
        f.add(RTH_DRAW_AREA, {r.area[0], r.area[1], r.area[2], r.area[3]});
        f.add(RTH_FLAT_RECT, {r.rect_x, r.rect_y, 16, 16, 0x7FFF});
        f.add(RTH_FILL, {600, 480, 16, 8, 0x03E0});
        CaptureList& l = f.done(320, 256, 320, 240);
        l.plain_backdrop = 0;
        fg_replay(nullptr, l, FitView{nullptr, nullptr, 0}, 0, 0.5);
        EXPECT_EQ(px(r.probe_x, r.probe_y), r.drawn ? 0x7FFF : 0x0000);
        EXPECT_EQ(px(602, 482), r.drawn ? 0x03E0 : 0x0000) << "the fill after it";
    }
}

// A plain triangle command's payload: the corners at the command's words
// per corner, then texture coordinates, colours and a texture page that
// sample a 15-bit page of plain white at x 512; flat colour 0x001F.
std::vector<int32_t> triangle_words(int16_t op, std::array<int32_t, 3> xs, std::array<int32_t, 3> ys)
{
    const int32_t stride = op == RTH_FLAT_TRI ? 2 : op == RTH_GOURAUD_TRI ? 3 : op == RTH_TEX_TRI ? 4 : 5;
    std::vector<int32_t> w(size_t(3 * stride + (op == RTH_FLAT_TRI ? 1 : op == RTH_GOURAUD_TRI ? 0 : stride - 1)));
    for (int k = 0; k < 3; ++k) {
        int32_t* c = &w[size_t(k * stride)];
        c[0] = xs[size_t(k)], c[1] = ys[size_t(k)];
        if (op == RTH_GOURAUD_TRI) c[2] = 0x001F;
        if (stride >= 4) c[2] = 8 + 4 * k, c[3] = 8 + 4 * k;
        if (stride == 5) c[4] = 0x808080;
    }
    if (op == RTH_FLAT_TRI) w[6] = 0x001F;
    if (stride >= 4) w[size_t(3 * stride + 2)] = 0x108;  // texture page x 512, 15-bit texels
    return w;
}

// A fill after the first primitive is drawn again only when it meets the
// displayed picture, here 320 x 240 at (320, 256): touching an edge from
// outside is not meeting it, and a rectangle kept off the picture in between
// does not undo that primitive.
TEST_F(FgRenderTest, ReplayDrawsALaterFillOnlyWhereItMeetsThePicture)
{
    struct Row {
        const char* what;
        int32_t x, y, w, h, probe_x, probe_y;
        bool drawn;
        bool rect_off_between = false;  // a rectangle the drawing area keeps off the picture comes between
    };
    const Row rows[] = {
        {"ends at its left edge", 288, 300, 32, 16, 300, 305, false},
        {"... one column further", 288, 300, 48, 16, 300, 305, true},
        {"starts at its right edge", 640, 300, 32, 16, 650, 305, false},
        {"... one column before", 624, 300, 32, 16, 650, 305, true},
        {"ends at its top edge", 400, 240, 16, 16, 405, 245, false},
        {"... one row further", 400, 240, 16, 17, 405, 245, true},
        {"starts at its bottom edge", 400, 496, 16, 8, 405, 500, false},
        {"... one row before", 400, 495, 16, 8, 405, 500, true},
        {"after a rectangle kept off the picture", 400, 495, 16, 8, 405, 500, true, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (int x = 0; x < 1024; x += 512) fill(x, 0, 512, 256, 0), fill(x, 256, 512, 256, 0);
        Frame f;
        f.add(RTH_DRAW_AREA, {320, 256, 639, 495});
        f.add(RTH_FLAT_TRI, triangle_words(RTH_FLAT_TRI, {330, 340, 330}, {266, 266, 276}));
        if (r.rect_off_between) {
            f.add(RTH_DRAW_AREA, {0, 0, 319, 255});
            f.add(RTH_FLAT_RECT, {10, 10, 16, 16, 0x7FFF});
            f.add(RTH_DRAW_AREA, {320, 256, 639, 495});
        }
        f.add(RTH_FILL, {r.x, r.y, r.w, r.h, 0x03E0});
        CaptureList& l = f.done(320, 256, 320, 240);
        l.plain_backdrop = 0;
        fg_replay(nullptr, l, FitView{nullptr, nullptr, 0}, 0, 0.5);
        EXPECT_EQ(px(r.probe_x, r.probe_y), r.drawn ? 0x03E0 : 0x0000);
    }
}

// Over a reprojected picture only the HUD elements move: a small unsourced
// triangle matched in the older frame is drawn between its two places at the
// phase (counted from the older one), all three corners of it whatever the
// command's layout; rectangles, fills and triangles without a match stay out.
TEST_F(FgRenderTest, ObjectsOnlyReplayDrawsJustTheMatchedHudElements)
{
    for (const int16_t op : {RTH_FLAT_TRI, RTH_GOURAUD_TRI, RTH_TEX_TRI, RTH_SHADED_TEX_TRI}) {
        SCOPED_TRACE("opcode " + std::to_string(op));
        fill(0, 0, 128, 64, 0x000000), fill(256, 256, 128, 64, 0x000000), fill(512, 0, 256, 256, 0xFFFFFF);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        FgCost cost{};
        fg_cost_init(&cost, 2, 16);
        ASSERT_EQ(rp_resources(&cost), 1);
        rp_capture(0, glr::rs.hr_fbo, 0, 0, 128, 64, 1);
        rp_capture(1, glr::rs.hr_fbo, 256, 256, 128, 64, 1);
        // The marker in the older frame sits 8 pixels right of where the newer
        // frame (shown at 256, 256) has it.
        auto marker = [op](Frame& f, int32_t dx, int32_t x0, int32_t y0) {
            FgPrim q{};
            q.hash = 77, q.view_key = 5, q.cmd = int32_t(f.offsets.size());
            const float xs[3] = {20, 44, 20}, ys[3] = {10, 10, 34};
            for (int k = 0; k < 3; ++k) q.sx[k] = xs[k] + float(dx), q.sy[k] = ys[k];
            fg_prims_add(&f.list.prims, &q);
            f.add(op,
                  triangle_words(op, {int32_t(xs[0]) + dx + x0, int32_t(xs[1]) + dx + x0, int32_t(xs[2]) + dx + x0},
                                 {int32_t(ys[0]) + y0, int32_t(ys[1]) + y0, int32_t(ys[2]) + y0}),
                  int32_t(f.list.prims.count - 1));
        };
        Frame older, newer;
        older.add(RTH_DRAW_AREA, {0, 0, 127, 63});
        marker(older, 8, 0, 0);
        newer.add(RTH_DRAW_AREA, {256, 256, 383, 319});
        newer.add(RTH_FILL, {256, 256, 128, 64, 0x7C00});
        FgPrim lone{};
        lone.hash = 99, lone.view_key = 5, lone.cmd = int32_t(newer.offsets.size());
        const float lx[3] = {70, 90, 70}, ly[3] = {10, 10, 30};
        std::memcpy(lone.sx, lx, sizeof lx), std::memcpy(lone.sy, ly, sizeof ly);
        fg_prims_add(&newer.list.prims, &lone);
        newer.add(RTH_FLAT_TRI, {326, 266, 346, 266, 326, 286, 0x03E0}, 0);
        marker(newer, 0, 256, 256);
        newer.add(RTH_FLAT_RECT, {356, 296, 16, 16, 0x7FFF});
        CaptureList& o = older.done(0, 0, 128, 64);
        CaptureList& n = newer.done(256, 256, 128, 64);
        const Target target(128, 64);
        const GLuint fbo = target.fbo;
        ASSERT_NE(fbo, 0u);
        const FitView none{nullptr, nullptr, 0};
        ASSERT_EQ(fg_reproject(n, 1, &o, 0, none, fbo, 0, 0, 128, 64, 0.5, 0, 1, 7), 1);
        uint32_t flagged = 0;
        const uint8_t* hud = rp_hud_flags(&flagged);
        ASSERT_EQ(flagged, 2u);
        EXPECT_EQ(hud[1], 1) << "the marker is matched";
        EXPECT_EQ(hud[0], 0) << "the lone triangle has no partner";
        fg_replay(&o, n, none, 0, 0.25, true);
        // A quarter of the way from the older frame the marker spans (26, 10), (50, 10), (26, 34) of the picture.
        EXPECT_EQ(px(279, 268), 0x0000) << "the marker left its newer place";
        EXPECT_EQ(px(279, 286), 0x0000) << "its third corner too";
        if (op == RTH_FLAT_TRI) {
            EXPECT_EQ(px(284, 268), 0x001F) << "and is drawn 6 pixels along toward the older one";
        }
        EXPECT_NE(px(284, 268), 0x0000) << "drawn 6 pixels along toward the older one";
        EXPECT_NE(px(301, 268), 0x0000) << "its second corner too";
        EXPECT_NE(px(283, 286), 0x0000) << "and its third";
        EXPECT_EQ(px(328, 268), 0x0000) << "an unmatched triangle is not drawn again";
        EXPECT_EQ(px(361, 301), 0x0000) << "nor a rectangle";
        EXPECT_EQ(px(261, 300), 0x0000) << "nor a fill";
        // Without the older frame, or with flags counted for another list of
        // primitives, no element is matched.
        for (const bool other_list : {false, true}) {
            fill(256, 256, 128, 64, 0x000000);
            if (other_list) fg_prims_add(&n.prims, &lone);
            fg_replay(other_list ? &o : nullptr, n, none, 0, 0.25, true);
            EXPECT_EQ(px(284, 268), 0x0000) << (other_list ? "flags of another list" : "no older frame");
            EXPECT_EQ(px(279, 268), 0x0000) << (other_list ? "flags of another list" : "no older frame");
        }
        fg_prims_free(&older.list.prims), fg_prims_free(&newer.list.prims);
        rp_free();
    }
}

// Over a reprojected picture a small textured object that moves by itself is
// drawn again along its own motion, once a primitive following the camera has
// opened its view (the view of its first vertex that has one): at the
// interpolated camera-space place projected again, here halfway, 8 pixels
// left and 4 up of its newer place while its depth stays. What it leaves out
// is drawn nowhere.
TEST_F(FgRenderTest, ObjectsOnlyReplayMovesASmallObjectAlongItsOwnMotion)
{
    struct Row {
        const char* what;
        int16_t op;
        float width, height;              // on the screen
        std::array<int8_t, 3> car_views;  // the object's vertices' views
        std::array<int8_t, 3> opener_views;
        uint8_t opener_camera;  // bit k: the opener's vertex k follows the camera
        float z, first_dz;      // the object's depth, and how much farther the first list had it
        bool moves, drawn;
        float top = 20;  // its screen y
        std::array<float, 6> corners{-1};  // x then y of each corner from (40, top), when not the width and height
        bool short_records = false;        // the vertex records end one short of the object's last
    };
    const std::array<int8_t, 3> v1{1, 1, 1};
    const Row rows[] = {
        {"a small textured object", RTH_TEX_TRI, 20, 20, v1, v1, 7, 100, 0, true, true},
        {"... 96 pixels wide", RTH_TEX_TRI, 96, 20, v1, v1, 7, 100, 0, true, true},
        {"... wider than 96", RTH_TEX_TRI, 97, 20, v1, v1, 7, 100, 0, true, false},
        {"... 64 pixels high", RTH_TEX_TRI, 20, 64, v1, v1, 7, 100, 0, true, true},
        {"... higher than 64", RTH_TEX_TRI, 20, 65, v1, v1, 7, 100, 0, true, false},
        {"... low on the screen (its extent is its own corners')", RTH_TEX_TRI, 20, 20, v1, v1, 7, 100, 0, true, true, 150},
        // 97 wide or 65 high with the extremes at every corner in turn.
        {"97 wide, its right end first", RTH_TEX_TRI, 0, 0, v1, v1, 7, 100, 0, true, false, 20, {97, 0, 50, 0, 0, 40}},
        {"... second", RTH_TEX_TRI, 0, 0, v1, v1, 7, 100, 0, true, false, 20, {0, 97, 50, 0, 0, 40}},
        {"... third", RTH_TEX_TRI, 0, 0, v1, v1, 7, 100, 0, true, false, 20, {0, 50, 97, 0, 40, 0}},
        {"... its left end third", RTH_TEX_TRI, 0, 0, v1, v1, 7, 100, 0, true, false, 20, {50, 97, 0, 40, 0, 0}},
        {"65 high, its bottom first", RTH_TEX_TRI, 0, 0, v1, v1, 7, 100, 0, true, false, 20, {0, 0, 40, 65, 0, 30}},
        {"... second", RTH_TEX_TRI, 0, 0, v1, v1, 7, 100, 0, true, false, 20, {0, 0, 40, 0, 65, 30}},
        {"... third", RTH_TEX_TRI, 0, 0, v1, v1, 7, 100, 0, true, false, 20, {0, 40, 0, 0, 30, 65}},
        {"... its top third", RTH_TEX_TRI, 0, 0, v1, v1, 7, 100, 0, true, false, 20, {40, 0, 0, 30, 65, 0}},
        {"... shaded", RTH_SHADED_TEX_TRI, 20, 20, v1, v1, 7, 100, 0, true, true},
        {"an untextured object", RTH_FLAT_TRI, 20, 20, v1, v1, 7, 100, 0, true, false},
        {"a Gouraud-shaded object", RTH_GOURAUD_TRI, 20, 20, v1, v1, 7, 100, 0, true, false},
        {"a textured triangle that did not move by itself", RTH_TEX_TRI, 20, 20, v1, v1, 7, 100, 0, false, false},
        {"in a view nothing following the camera opened", RTH_TEX_TRI, 20, 20, v1, v1, 0, 100, 0, true, false},
        {"opened by the opener's first vertex alone", RTH_TEX_TRI, 20, 20, v1, v1, 1, 100, 0, true, true},
        {"... its second alone", RTH_TEX_TRI, 20, 20, v1, v1, 2, 100, 0, true, true},
        {"... its third alone", RTH_TEX_TRI, 20, 20, v1, v1, 4, 100, 0, true, true},
        {"an opener whose first vertex has no view opens its second's", RTH_TEX_TRI, 20, 20, v1, {-1, 1, 0}, 7, 100, 0,
         true, true},
        {"another view opened", RTH_TEX_TRI, 20, 20, v1, {0, 0, 0}, 7, 100, 0, true, false},
        {"an opener without a view opens none", RTH_TEX_TRI, 20, 20, v1, {-1, -1, -1}, 7, 100, 0, true, false},
        {"the object's view is its first vertex's", RTH_TEX_TRI, 20, 20, {1, 0, 0}, v1, 7, 100, 0, true, true},
        {"... not its second's", RTH_TEX_TRI, 20, 20, {0, 1, 1}, v1, 7, 100, 0, true, false},
        {"at depth 1", RTH_TEX_TRI, 20, 20, v1, v1, 7, 1, 0, true, true},
        {"below depth 1", RTH_TEX_TRI, 20, 20, v1, v1, 7, 0.5f, 1, true, false},
        {"its depth halfway below 1", RTH_TEX_TRI, 20, 20, v1, v1, 7, 1, -0.5f, true, false},
        {"coming nearer: halfway smaller than now", RTH_TEX_TRI, 20, 20, v1, v1, 7, 100, 100, true, true},
        {"vertex records short of the object", RTH_TEX_TRI, 20, 20, v1, v1, 7, 100, 0, true, false, 20, {-1}, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        for (int x = 0; x < 1024; x += 512) fill(x, 256, 512, 256, 0);
        fill(512, 0, 256, 256, 0xFFFFFF);
        FgCamFit fit{};
        fit.ok = 1, fit.mode = 1, fit.views = 3;
        for (int v = 0; v < 3; ++v)
            fit.view[v] = FgCamView{uint32_t(5 + v), 0, 0, 0, 1, {0, 0, 127, 63}, {1, 0, 0, 0}, {0, 0, 0}, nullptr};
        std::vector<FgVert> verts;
        Frame f;
        f.add(RTH_DRAW_AREA, {0, 256, 1023, 511});
        // A view's opener, far off to the left of the picture.
        auto opener = [&](std::array<int8_t, 3> views, uint8_t camera, uint32_t key) {
            FgPrim q{};
            q.cmd = int32_t(f.offsets.size()), q.view_key = key;
            const float ox[3] = {-100, -90, -100}, oy[3] = {50, 50, 60};
            std::memcpy(q.sx, ox, sizeof ox), std::memcpy(q.sy, oy, sizeof oy);
            fg_prims_add(&f.list.prims, &q);
            f.add(RTH_FLAT_TRI, {156, 306, 166, 306, 156, 316, 0x7FFF}, int32_t(f.list.prims.count - 1));
            for (int k = 0; k < 3; ++k)
                verts.push_back(FgVert{uint8_t(camera >> k & 1 ? FG_CAMERA : FG_NEIGHBOUR), views[size_t(k)], 1, {}, {}});
        };
        // An object at screen places cx, cy, projected about the picture's
        // centre (64, 32) under a focal length of 100 at depth z; the first
        // list had it 16 x 8 units (at depth 100) to the left and above and
        // first_dz farther. Returns the box its halfway place projects to.
        auto object = [&](int16_t op, const float cx[3], const float cy[3], float z, float first_dz, bool moves,
                          std::array<int8_t, 3> views, uint32_t key, uint32_t colour = 0) {
            FgPrim q{};
            q.cmd = int32_t(f.offsets.size()), q.view_key = key, q.src[0] = 1, q.src[1] = 2, q.src[2] = 3;
            std::array<double, 4> want{1e9, -1e9, 1e9, -1e9};
            for (int k = 0; k < 3; ++k) {
                q.sx[k] = cx[k], q.sy[k] = cy[k], q.h[k] = 100;
                q.p[k][0] = (cx[k] - 64) * z / 100, q.p[k][1] = (cy[k] - 32) * z / 100, q.p[k][2] = z;
                const float s = moves ? z / 100 : 0;
                const float first[3] = {q.p[k][0] - 16 * s, q.p[k][1] - 8 * s, z + first_dz};
                verts.push_back(FgVert{FG_OBJECT, views[size_t(k)], 1, {first[0], first[1], first[2]}, {}});
                const double zt = (first[2] + z) / 2;
                const double x = 64 + 100 * (first[0] + q.p[k][0]) / 2 / zt, y = 32 + 100 * (first[1] + q.p[k][1]) / 2 / zt;
                want = {std::min(want[0], x), std::max(want[1], x), std::min(want[2], y), std::max(want[3], y)};
            }
            fg_prims_add(&f.list.prims, &q);
            std::vector<int32_t> words = triangle_words(op, {256 + int32_t(cx[0]), 256 + int32_t(cx[1]), 256 + int32_t(cx[2])},
                                                        {256 + int32_t(cy[0]), 256 + int32_t(cy[1]), 256 + int32_t(cy[2])});
            if (colour)
                for (int k = 0; k < 3; ++k) words[size_t(5 * k + 4)] = int32_t(colour);
            f.add(op, words, int32_t(f.list.prims.count - 1));
            return want;
        };
        // First a green object of a third view, drawn far right of the
        // picture: what the replay then leaves out must land nowhere, on the
        // corners it was last handed neither.
        const std::array<int8_t, 3> v2{2, 2, 2};
        opener(v2, 7, 7);
        const float gx[3] = {560, 580, 560}, gy[3] = {150, 150, 170};
        object(RTH_SHADED_TEX_TRI, gx, gy, 100, 0, true, v2, 7, 0x008000);
        opener(r.opener_views, r.opener_camera, 5);
        float cx[3] = {40, 40 + r.width, 40}, cy[3] = {r.top, r.top, r.top + r.height};
        if (r.corners[0] >= 0)
            for (int k = 0; k < 3; ++k) cx[k] = 40 + r.corners[size_t(k)], cy[k] = r.top + r.corners[size_t(3 + k)];
        const std::array<double, 4> want = object(r.op, cx, cy, r.z, r.first_dz, r.moves, r.car_views, 6);
        const uint32_t records = uint32_t(verts.size()) - (r.short_records ? 1 : 0);
        fg_replay(nullptr, f.done(256, 256, 128, 64), FitView{&fit, verts.data(), records}, 0, 0.5, true);
        fg_prims_free(&f.list.prims);
        EXPECT_EQ(px(812, 406), 0x03E0) << "the green object, 8 pixels left and 4 up of its newer place";
        const std::array<int32_t, 4> box = drawn_box(0, 256, 700, 256, 256, 256);  // in picture coordinates
        if (!r.drawn) {
            EXPECT_GT(box[0], box[2]) << "nothing drawn, yet pixels from " << box[0] << "," << box[1] << " to " << box[2]
                                      << "," << box[3];
            continue;
        }
        EXPECT_NEAR(box[0], want[0], 1.5) << "left";
        EXPECT_NEAR(box[2], want[1], 1.5) << "right";
        EXPECT_NEAR(box[1], want[2], 1.5) << "top";
        EXPECT_NEAR(box[3], want[3], 1.5) << "bottom";
    }
}

// A view is opened only by a primitive whose vertex records all lie within
// the count given: here the opener's command comes first but its primitive
// is the list's last, so one record short leaves the view shut and the
// moving object after it out, though the buffer holds that record.
TEST_F(FgRenderTest, ObjectsOnlyReplayOpensNoViewFromRecordsPastTheCount)
{
    for (const bool whole : {true, false}) {
        SCOPED_TRACE(whole ? "every record counted" : "the opener's last record past the count");
        for (int x = 0; x < 1024; x += 512) fill(x, 256, 512, 256, 0);
        fill(512, 0, 256, 256, 0xFFFFFF);
        FgCamFit fit{};
        fit.ok = 1, fit.mode = 1, fit.views = 1;
        fit.view[0] = FgCamView{5, 0, 0, 0, 1, {0, 0, 127, 63}, {1, 0, 0, 0}, {0, 0, 0}, nullptr};
        Frame f;
        f.add(RTH_DRAW_AREA, {0, 256, 1023, 511});
        // Primitive 0: the object, which moved 16 x 8 units since the first list.
        FgPrim object{}, opener{};
        object.cmd = 2, object.view_key = 5, opener.cmd = 1, opener.view_key = 5;
        const float cx[3] = {40, 60, 40}, cy[3] = {20, 20, 40};
        std::vector<FgVert> verts;
        for (int k = 0; k < 3; ++k) {
            object.sx[k] = cx[k], object.sy[k] = cy[k], object.h[k] = 100, object.src[k] = uint32_t(k) + 1;
            object.p[k][0] = cx[k] - 64, object.p[k][1] = cy[k] - 32, object.p[k][2] = 100;
            verts.push_back(FgVert{FG_OBJECT, 0, 1, {object.p[k][0] - 16, object.p[k][1] - 8, 100}, {}});
            opener.sx[k] = -100 + 10 * float(k == 1), opener.sy[k] = 50 + 10 * float(k == 2);
        }
        for (int k = 0; k < 3; ++k) verts.push_back(FgVert{FG_CAMERA, 0, 1, {}, {}});
        fg_prims_add(&f.list.prims, &object);
        fg_prims_add(&f.list.prims, &opener);
        f.add(RTH_FLAT_TRI, {156, 306, 166, 306, 156, 316, 0x7FFF}, 1);
        f.add(RTH_TEX_TRI, triangle_words(RTH_TEX_TRI, {296, 316, 296}, {276, 276, 296}), 0);
        const uint32_t records = whole ? 6 : 5;
        fg_replay(nullptr, f.done(256, 256, 128, 64), FitView{&fit, verts.data(), records}, 0, 0.5, true);
        fg_prims_free(&f.list.prims);
        const std::array<int32_t, 4> box = drawn_box(0, 256, 700, 256, 256, 256);
        if (whole) {
            EXPECT_NEAR(box[0], 32, 1.5) << "drawn 8 pixels left of its newer place";
            EXPECT_NEAR(box[1], 16, 1.5) << "and 4 up";
        } else {
            EXPECT_GT(box[0], box[2]) << "nothing drawn, yet pixels from " << box[0] << "," << box[1];
        }
    }
}

// The normal replay draws each triangle where placement puts it at the
// phase (the camera here 16 units along x at depth 100 under a focal length
// of 100: 12 pixels back at a quarter) and a HUD element moved since the
// older frame three quarters of the way back to it; a placed corner that is
// not a number drops its triangle. Without the fit, or with vertex records
// short of the primitives, every triangle is drawn where it was recorded, as
// are one whose primitive is past the list and a HUD element that moved more
// than 24 pixels.
TEST_F(FgRenderTest, ReplayDrawsTrianglesWherePlacementPutsThem)
{
    for (const int how : {0, 1, 2}) {
        const bool short_records = how == 1, no_fit = how == 2, placed = how == 0;
        SCOPED_TRACE(placed ? "placed" : short_records ? "short vertex records" : "no fit");
        for (int x = 0; x < 1024; x += 512) fill(x, 256, 512, 256, 0);
        FgCamFit fit{};
        fit.ok = 1, fit.views = 1;
        fit.view[0] = FgCamView{5, 0, 0, 0, 1, {0, 0, 127, 63}, {1, 0, 0, 0}, {16, 0, 0}, nullptr};
        std::vector<FgVert> verts;
        Frame older, f;
        f.add(RTH_DRAW_AREA, {0, 256, 1023, 511});
        // Screen places of the world triangle, the HUD element, the one that
        // cannot be placed and a HUD element that jumped.
        const std::array<std::array<float, 3>, 4> sx{{{107, 127, 107}, {80, 90, 80}, {20, 30, 20}, {50, 60, 50}}};
        const std::array<std::array<float, 3>, 4> sy{{{10, 10, 30}, {40, 40, 50}, {45, 45, 55}, {40, 40, 50}}};
        for (uint32_t i = 0; i < 4; ++i) {
            const bool hud = i == 1 || i == 3;
            FgPrim q{};
            q.cmd = int32_t(f.offsets.size()), q.view_key = 5, q.hash = 40 + i;
            for (int k = 0; k < 3; ++k) {
                q.sx[k] = sx[i][size_t(k)], q.sy[k] = sy[i][size_t(k)], q.h[k] = 100;
                q.p[k][0] = q.sx[k] - 64, q.p[k][1] = q.sy[k] - 32, q.p[k][2] = 100;
                if (!hud) q.src[k] = 3 * i + uint32_t(k) + 1;
                verts.push_back(FgVert{uint8_t(hud ? FG_UNCHANGED : FG_CAMERA), 0, 0, {}, {}});
            }
            if (i == 2) q.p[0][0] = std::nanf("");
            fg_prims_add(&f.list.prims, &q);
            f.add(RTH_FLAT_TRI,
                  triangle_words(RTH_FLAT_TRI, {256 + int32_t(q.sx[0]), 256 + int32_t(q.sx[1]), 256 + int32_t(q.sx[2])},
                                 {256 + int32_t(q.sy[0]), 256 + int32_t(q.sy[1]), 256 + int32_t(q.sy[2])}),
                  int32_t(i));
            if (hud)
                for (int k = 0; k < 3; ++k) q.sx[k] += i == 1 ? 8 : 25;
            fg_prims_add(&older.list.prims, &q);
        }
        // A command whose primitive is past the list is drawn where it was recorded.
        f.add(RTH_FLAT_TRI, triangle_words(RTH_FLAT_TRI, {396, 406, 396}, {296, 296, 306}), 4);
        if (short_records) verts.pop_back();
        CaptureList& o = older.done(0, 0, 128, 64);
        fg_replay(&o, f.done(256, 256, 128, 64), FitView{no_fit ? nullptr : &fit, verts.data(), uint32_t(verts.size())},
                  0, 0.25);
        const int32_t shift = placed ? 12 : 0, hud = placed ? 6 : 0;
        // The world triangle's right corner on the view's right edge moved 12 inward; margins start at 0 each replay.
        for (int i = 0; i < 16; ++i) EXPECT_EQ(fg_replay_margins()[i], placed && i == 2 ? 12.0f : 0.0f) << "margin " << i;
        // The left, top and right ends of the pixels drawn (the bottom one ends
        // at a corner, where sub-pixel places decide its last row).
        auto ends = [](std::array<int32_t, 4> b) { return std::array<int32_t, 3>{b[0], b[1], b[2]}; };
        EXPECT_EQ(ends(drawn_box(256, 256, 200, 35, 256, 256)), (std::array<int32_t, 3>{107 - shift, 10, 127 - shift}));
        EXPECT_EQ(ends(drawn_box(256 + 70, 256 + 36, 40, 20, 256, 256)), (std::array<int32_t, 3>{80 + hud, 40, 90 + hud}));
        EXPECT_EQ(drawn_box(256, 256 + 44, 40, 20, 256, 256)[0] <= 20, !placed) << "the triangle not placed";
        EXPECT_EQ(ends(drawn_box(256 + 135, 256 + 36, 20, 20, 256, 256)), (std::array<int32_t, 3>{140, 40, 150}))
            << "the command without a primitive";
        EXPECT_EQ(ends(drawn_box(256 + 45, 256 + 36, 20, 20, 256, 256)), (std::array<int32_t, 3>{50, 40, 60}))
            << "the HUD element that moved 25 pixels";
        fg_prims_free(&f.list.prims), fg_prims_free(&older.list.prims);
    }
}

// The renderer at twice the console's resolution, where sub-pixel places show.
class FgRender2xTest : public FgRenderTest {
protected:
    void SetUp() override { start(2, false); }
};

// A placed triangle is handed to the backend at whole pixels and, when any
// corner's place has a fraction, at its sub-pixel places too: at twice the
// resolution it then matches the same triangle drawn beside it at those
// places. The camera moves 2 units down (at t = 0.75: half a pixel back up)
// or 16 (at t = 0.25: 12 units, 12.5 pixels at depth 96 and 12 at depth 100).
TEST_F(FgRender2xTest, ReplayHandsSubPixelPlacesWhenAnyCornerHasAFraction)
{
    struct Row {
        const char* what;
        double move_y, t;
        std::array<float, 3> z;
    };
    const Row rows[] = {
        {"half a pixel up", 2, 0.75, {100, 100, 100}},
        {"the last corner alone on a whole pixel", 16, 0.25, {96, 96, 100}},
    };
    const float sx[3] = {107, 127, 112}, sy[3] = {40, 44, 60};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        fill(0, 0, 320, 240, 0);
        FgCamFit fit{};
        fit.ok = 1, fit.views = 1;
        fit.view[0] = FgCamView{5, 0, 0, 0, 1, {0, 0, 319, 239}, {1, 0, 0, 0}, {0, r.move_y, 0}, nullptr};
        std::vector<FgVert> verts;
        Frame f;
        f.add(RTH_DRAW_AREA, {0, 0, 319, 239});
        FgPrim q{};
        q.cmd = int32_t(f.offsets.size()), q.view_key = 5;
        double placed_y[3];
        for (int k = 0; k < 3; ++k) {
            const float z = r.z[size_t(k)];
            q.sx[k] = sx[k], q.sy[k] = sy[k], q.h[k] = 100, q.src[k] = uint32_t(k) + 1;
            q.p[k][0] = (sx[k] - 64) * z / 100, q.p[k][1] = (sy[k] - 32) * z / 100, q.p[k][2] = z;
            verts.push_back(FgVert{FG_CAMERA, 0, 0, {}, {}});
            placed_y[k] = sy[k] - r.move_y * (1 - r.t) * 100 / z;
        }
        fg_prims_add(&f.list.prims, &q);
        f.add(RTH_FLAT_TRI, triangle_words(RTH_FLAT_TRI, {107, 127, 112}, {40, 44, 60}), 0);
        fg_replay(nullptr, f.done(0, 0, 320, 240), FitView{&fit, verts.data(), uint32_t(verts.size())}, 0, r.t);
        fg_prims_free(&f.list.prims);
        // The same triangle 100 pixels right, at its placed sub-pixel corners.
        auto fixed = [](double v) { return int32_t(std::lround(v * 65536)); };
        gr_set_precise_triangle(1, fixed(sx[0] + 100), fixed(placed_y[0]), fixed(sx[1] + 100), fixed(placed_y[1]),
                                fixed(sx[2] + 100), fixed(placed_y[2]));
        gr_draw_flat_triangle(207, int32_t(std::lround(placed_y[0])), 227, int32_t(std::lround(placed_y[1])), 212,
                              int32_t(std::lround(placed_y[2])), 0x001F);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        const std::vector<uint32_t> out = read(glr::rs.hr_fbo, 640, 480);
        int lit = 0, wrong = 0;
        for (int y = 40; y < 140; ++y)
            for (int x = 190; x < 270; ++x) {
                const bool a = (out[size_t(y * 640 + x)] & 0xFF) > 200, b = (out[size_t(y * 640 + x + 200)] & 0xFF) > 200;
                lit += a;
                if (a != b && wrong++ < 8) ADD_FAILURE() << x << "," << y << (a ? " drawn only by the replay" : " missed");
            }
        EXPECT_GT(lit, 300);
        EXPECT_EQ(wrong, 0);
    }
}

// A triangle whose recorded depths wait is handed its sub-pixel places
// even on whole pixels, which is what lets the backend test its depths: a
// far triangle replayed over a near one stays behind it.
TEST_F(FgRender2xTest, ReplayDepthTestsWholePixelTrianglesWhoseDepthsWait)
{
    struct DepthOff {
        ~DepthOff() { gl_renderer_set_pgxp_depth(0), gl_renderer_set_pgxp_depth_threshold(4096.0f); }
    } off;
    gl_renderer_set_pgxp_depth(1);
    gl_renderer_set_pgxp_depth_threshold(0.0f);
    fill(0, 0, 320, 240, 0);
    glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
    // The near triangle, drawn by the backend with its depths in the drawing
    // area the frame captured (another area would start a new scene).
    gp0({0xE3000000, 0xE4000000 | (239u << 10) | 1023u});
    gr_set_precise_triangle(1, 10 << 16, 10 << 16, 110 << 16, 10 << 16, 10 << 16, 110 << 16);
    gr_set_depth_triangle(1, 2000, 2000, 2000);
    gr_draw_flat_triangle(10, 10, 110, 10, 10, 110, 0x001F);
    gl_renderer_sync_cpu();
    std::vector<int32_t> depth(4, 1);
    const float z = 8000;
    for (int k = 1; k < 4; ++k) std::memcpy(&depth[size_t(k)], &z, sizeof z);
    std::vector<int32_t> far = triangle_words(RTH_FLAT_TRI, {20, 120, 20}, {20, 20, 120});
    far[6] = 0x7C00;
    Frame f;
    f.add(RTH_SET_DEPTH, depth);
    f.add(RTH_FLAT_TRI, far);
    fg_replay(nullptr, f.done(0, 0, 320, 240), FitView{nullptr, nullptr, 0}, 0, 0.5);
    gl_renderer_sync_cpu();
    EXPECT_EQ(px(30, 30) & 0x7FFF, 0x001F) << "the near triangle stays in front";
    EXPECT_EQ(px(30, 100) & 0x7FFF, 0x7C00) << "the far one shows where nothing is nearer";
}

// Sub-pixel places handed before the replay (for a triangle the real frame
// had still to draw) are not taken for its first triangle, which is drawn
// where it was recorded.
TEST_F(FgRender2xTest, ReplayForgetsSubPixelPlacesHandedBeforeIt)
{
    fill(0, 0, 320, 240, 0);
    glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
    gr_set_precise_triangle(1, 200 << 16, 100 << 16, 300 << 16, 100 << 16, 200 << 16, 200 << 16);
    Frame f;
    f.add(RTH_FLAT_TRI, triangle_words(RTH_FLAT_TRI, {10, 60, 10}, {10, 10, 60}));
    fg_replay(nullptr, f.done(0, 0, 320, 240), FitView{nullptr, nullptr, 0}, 0, 0.5);
    glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
    const std::vector<uint32_t> out = read(glr::rs.hr_fbo, 640, 480);
    EXPECT_GT(out[size_t(40 * 640 + 40)] & 0xFF, 200u) << "drawn at its recorded place";
    EXPECT_EQ(out[size_t(240 * 640 + 440)] & 0xFFFFFFu, 0u) << "not at the places handed before";
}

// On a wide surface the replay draws only for the displayed columns: it is
// current from the start when the captured wide state names the display's
// column, or from a begin-wide command for that column until an end-wide;
// wide clears reach it only in a normal replay given the surface. Nothing
// drawn for another column reaches it, and a recorded sub-pixel place, which
// the replay hands anew, changes none of it. The captured wide view shifts
// what is drawn and pads its edges.
TEST_F(FgRenderTest, ReplayDrawsIntoTheWideSurfaceOnlyForTheDisplayedColumns)
{
    gl_renderer_set_wide_fast(1);  // a setting other tests change: the view-off row needs the centre copy
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    const GLuint surface = glr::wide.cur;
    ASSERT_NE(surface, 0u);
    // Another column's surface holds that column's real picture.
    glb_wide_set_target(320);
    const GLuint other = glr::wide.cur;
    ASSERT_NE(other, 0u);
    ASSERT_NE(other, surface);
    // Red of the wide surface at VRAM column x (its margins left of 0), line y.
    auto wide_at = [surface](int x, int y) {
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        glr::hiw_flush_queue();
        const int S = glr::rs.out_scale;
        uint8_t p[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, surface);
        gl.ReadPixels((x + 53) * S + S / 2, y * S + S / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return std::array<int, 2>{p[0], p[1]};
    };
    // Whether any red landed in the surface's first 240 lines.
    auto red_anywhere = [surface] {
        const int S = glr::rs.out_scale, w = glr::wide.w * S, h = 240 * S;
        std::vector<uint8_t> p(size_t(w) * size_t(h) * 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, surface);
        gl.ReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, p.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        for (size_t i = 0; i < p.size(); i += 4)
            if (p[i] > 200) return true;
        return false;
    };
    struct Row {
        const char* what;
        int32_t wide_state, wide_base;  // captured wide-current (nonzero: on) and its column
        std::vector<std::pair<int16_t, std::vector<int32_t>>> before;  // commands before the triangle
        bool given, objects_only, drawn, cleared;
        bool triangle_first = false;  // the triangle comes before those commands
        bool textured = false;        // and is textured, in the other batch
        std::array<int32_t, 4> view{};  // the captured wide view: on, shift, left and right pads
    };
    const std::vector<int32_t> clear{0, 100, 10, 0x03E0}, other_clear{320, 100, 10, 0x03E0};
    const Row rows[] = {
        {"captured wide at the display's column", 1, 0, {}, true, false, true, false},
        {"... at another column", 1, 320, {}, true, false, false, false},
        {"captured without wide drawing", 0, 0, {}, true, false, false, false},
        {"begun at the display's column", 0, 0, {{RTH_WIDE_TARGET, {0}}}, true, false, true, false},
        {"begun at another column", 0, 0, {{RTH_WIDE_TARGET, {320}}}, true, false, false, false},
        {"ended", 1, 0, {{RTH_WIDE_DISABLE, {}}}, true, false, false, false},
        {"a wide clear", 0, 0, {{RTH_WIDE_CLEAR, clear}}, true, false, false, true},
        {"... of margins", 0, 0, {{RTH_WIDE_CLEAR_MARGINS, {0, 100, 10, 0x03E0, 1}}}, true, false, false, true},
        {"... at another column", 0, 0, {{RTH_WIDE_CLEAR, other_clear}}, true, false, false, false},
        {"... without the surface", 0, 0, {{RTH_WIDE_CLEAR, clear}}, false, false, false, false},
        {"... over a reprojected picture", 0, 0, {{RTH_WIDE_CLEAR, clear}}, true, true, false, false},
        {"drawn before wide drawing ended", 1, 0, {{RTH_WIDE_DISABLE, {}}}, true, false, true, false, true},
        {"drawn before it began", 0, 0, {{RTH_WIDE_TARGET, {0}}}, true, false, false, false, true},
        {"textured, drawn before wide drawing ended", 1, 0, {{RTH_WIDE_DISABLE, {}}}, true, false, true, false, true, true},
        {"... before it began", 0, 0, {{RTH_WIDE_TARGET, {0}}}, true, false, false, false, true, true},
        {"with the captured wide view: shifted 20, the right 30 columns padded", 1, 0, {}, true, false, true, false,
         false, false, {1, 20, 0, 30}},
        {"after a recorded sub-pixel place", 1, 0, {{RTH_SET_PRECISE, {1, 0, 0, 0, 0, 0, 0}}}, true, false, true, false},
        {"begun at the display's column after another", 1, 320, {{RTH_WIDE_TARGET, {0}}}, true, false, true, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        glb_wide_clear(320, 0, 512, 0);
        glb_wide_set_target(0);
        glb_wide_clear(0, 0, 512, 0);
        glb_wide_disable_target();
        glr::wide.cur_base = 320;  // as left by drawing for another column
        fill(0, 0, 320, 240, 0), fill(512, 0, 256, 256, 0xFFFFFF);
        Frame f;
        f.add(RTH_DRAW_AREA, {0, 0, 319, 239});
        // Reaching into the right margin, so that the centre copy does not
        // stand in for it; drawn for column 320 it would reach into that
        // column's left margin, which lies inside this surface too.
        const int16_t op = r.textured ? RTH_TEX_TRI : RTH_FLAT_TRI;
        const std::vector<int32_t> triangle = triangle_words(op, {280, 370, 280}, {10, 10, 60});
        if (r.triangle_first) f.add(op, triangle);
        for (const auto& [before_op, words] : r.before) f.add(before_op, words);
        if (!r.triangle_first) f.add(op, triangle);
        CaptureList& l = f.done(0, 0, 320, 240);
        l.state[18] = r.wide_state, l.state[19] = r.wide_base;
        std::copy(r.view.begin(), r.view.end(), &l.state[20]);
        fg_replay(nullptr, l, FitView{nullptr, nullptr, 0}, r.given ? surface : 0, 0.5, r.objects_only);
        EXPECT_EQ(wide_at(335, 15)[0] > 200, r.drawn) << "the triangle";
        if (!r.drawn) {
            EXPECT_FALSE(red_anywhere()) << "the triangle, drawn for another column";
        }
        if (r.drawn) {
            EXPECT_GT(wide_at(280 + r.view[1], 15)[0], 200) << "its left end, shifted by the view";
            EXPECT_LT(wide_at(279 + r.view[1], 15)[0], 50) << "its left end, shifted by the view";
        }
        if (r.view[3]) {
            EXPECT_GT(wide_at(426 - 53 - r.view[3] - 6, 15)[0], 200) << "inside the right pad";
            EXPECT_LT(wide_at(426 - 53 - r.view[3] + 4, 15)[0], 50) << "in the right pad";
        }
        EXPECT_EQ(wide_at(-40, 105)[1] > 200, r.cleared) << "the left margin";
        {
            const int S = glr::rs.out_scale;
            uint8_t p[4] = {};
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, other);
            gl.ReadPixels(13 * S + S / 2, 105 * S + S / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
            gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
            EXPECT_LT(p[1], 50) << "the other column's surface, cleared";
        }
        // No copy of the triangle lands in the picture's VRAM outside its own
        // box (the drawing area ends at column 319), wide or not.
        const int S = glr::rs.hr_scale;
        const std::vector<uint32_t> vram = read(glr::rs.hr_fbo, 512 * S, 64 * S);
        int beyond = 0;
        for (int y = 0; y < 64 * S; ++y)
            for (int x = 0; x < 512 * S; ++x)
                if (x < 280 * S || x >= 320 * S || y < 10 * S || y >= 61 * S)
                    beyond += (vram[size_t(y * 512 * S + x)] & 0xFF) > 200;
        EXPECT_EQ(beyond, 0) << "red pixels in VRAM outside the triangle's box";
    }
    // A captured view that is on draws the centre into the surface too (no
    // centre copy stands in for it), and its left pad stays clear.
    struct ViewRow {
        std::array<int32_t, 4> view;
        bool centre, left;  // red at columns 50 and 2
    };
    for (const ViewRow& r : {ViewRow{{1, 0, 0, 0}, true, true}, ViewRow{{1, 0, 60, 0}, true, false},
                             ViewRow{{0, 0, 0, 0}, false, false}}) {
        SCOPED_TRACE(r.view[0] ? r.view[2] ? "on, the left 60 columns padded" : "on" : "off");
        glb_wide_set_target(0);
        glb_wide_clear(0, 0, 512, 0);
        glb_wide_disable_target();
        fill(0, 0, 320, 240, 0);
        Frame f;
        f.add(RTH_DRAW_AREA, {0, 0, 319, 239});
        f.add(RTH_FLAT_TRI, triangle_words(RTH_FLAT_TRI, {0, 100, 0}, {10, 10, 60}));
        CaptureList& l = f.done(0, 0, 320, 240);
        l.state[18] = 1, l.state[19] = 0;
        std::copy(r.view.begin(), r.view.end(), &l.state[20]);
        fg_replay(nullptr, l, FitView{nullptr, nullptr, 0}, surface, 0.5);
        EXPECT_EQ(wide_at(50, 15)[0] > 200, r.centre) << "in the centre";
        EXPECT_EQ(wide_at(2, 15)[0] > 200, r.left) << "in the left pad";
    }
}

// What a replay draws is in its targets when it returns, as the compose
// after it needs: nothing waits in the flat or textured batches, nor in the
// queue of wide draws.
TEST_F(FgRenderTest, AReplayLeavesNothingQueued)
{
    glb_wide_configure(426, 53);
    const int S = glr::rs.out_scale;
    auto red_at = [S](GLuint fbo, int x, int y) {
        uint8_t p[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, fbo);
        gl.ReadPixels(x * S + S / 2, y * S + S / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return int(p[0]);
    };
    // Either kind last, since one kind's batch is drawn when the other's begins.
    for (const bool textured_last : {false, true}) {
        SCOPED_TRACE(textured_last ? "textured last" : "flat last");
        glb_wide_set_target(0);
        const GLuint surface = glr::wide.cur;
        ASSERT_NE(surface, 0u);
        glb_wide_clear(0, 0, 512, 0);
        glb_wide_disable_target();
        fill(0, 0, 320, 240, 0), fill(512, 0, 256, 256, 0xFFFFFF);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        glr::hiw_flush_queue();
        Frame f;
        f.add(RTH_DRAW_AREA, {0, 0, 319, 239});
        const std::vector<int32_t> textured = triangle_words(RTH_TEX_TRI, {100, 150, 100}, {10, 10, 60});
        // The flat one reaches into the wide surface's left margin too.
        const std::vector<int32_t> flat = triangle_words(RTH_FLAT_TRI, {-30, 60, -30}, {10, 10, 60});
        if (textured_last) f.add(RTH_FLAT_TRI, flat);
        f.add(RTH_TEX_TRI, textured);
        if (!textured_last) f.add(RTH_FLAT_TRI, flat);
        CaptureList& l = f.done(0, 0, 320, 240);
        l.state[18] = 1, l.state[19] = 0;
        fg_replay(nullptr, l, FitView{nullptr, nullptr, 0}, surface, 0.5);
        EXPECT_GT(red_at(glr::rs.hr_fbo, 105, 15), 200) << "the textured triangle";
        EXPECT_GT(red_at(glr::rs.hr_fbo, 5, 15), 200) << "the flat one";
        EXPECT_GT(red_at(surface, -25 + 53, 15), 200) << "the flat one in the wide surface's margin";
    }
}

// Geometry that moved inward from a view's edge leaves a strip that shows the
// real picture: the margin rounded up plus one pixel, inside the view's area
// (its right and bottom edges inclusive) clipped to the target, for each view
// the fit has; columns shifted, then placed from base_x and y on, at the scale.
TEST_F(FgRenderTest, EdgeFillCopiesTheRealPictureAlongTheEdgesGeometryLeft)
{
    struct Rect {
        int32_t x, y, w, h;
    };
    struct Row {
        const char* what;
        uint32_t views;
        std::array<std::array<float, 4>, 4> areas;
        float margins[16];  // left, top, right, bottom of each view
        EdgeTarget at;      // src and dst filled in below
        int32_t scale;
        std::vector<Rect> want;
    };
    const Row rows[] = {
        {"three views of four",
         3,
         {{{4, 2, 40.5f, 20}, {50, -3, 70, 10.7f}, {0, 25, 10, 30}, {0, 0, 64, 32}}},
         {2.3f, 0.5f, 1.5f, 3.2f, 20, 0, -1, 0, 0, 0, 0, 0, 5, 5, 5, 5},
         {0, 0, 0, 0, 0, 64, 32},
         1,
         {{4, 2, 4, 19}, {4, 2, 38, 2}, {39, 2, 3, 19}, {4, 16, 38, 5}, {50, 0, 14, 11}}},
        {"shifted, placed and scaled",
         1,
         {{{4, 2, 20, 30}, {}, {}, {}}},
         {1, 0, 0.2f, 0.4f},
         {0, 0, 8, 4, 3, 64, 24},
         2,
         {{30, 12, 4, 44}, {60, 12, 4, 44}, {30, 52, 34, 4}}},
        {"a view of one pixel", 1, {{{10, 5, 10, 5}, {}, {}, {}}}, {1, 0, 0, 0}, {0, 0, 0, 0, 0, 64, 32}, 1,
         {{10, 5, 1, 1}}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        const Target src(128, 64, false), dst(128, 64, false);
        for (const auto& [fbo, blue] : {std::pair{src.fbo, 1.0f}, std::pair{dst.fbo, 0.0f}}) {
            gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
            gl.ClearColor(0, 0, blue, 1);
            gl.Clear(GL_COLOR_BUFFER_BIT);
        }
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        FgCamFit fit{};
        fit.views = r.views;
        for (int v = 0; v < 4; ++v) std::memcpy(fit.view[v].area, r.areas[size_t(v)].data(), sizeof fit.view[v].area);
        EdgeTarget at = r.at;
        at.src = src.fbo, at.dst = dst.fbo;
        fg_fill_edges(fit, r.margins, at, r.scale);
        const std::vector<uint32_t> out = read(dst.fbo, 128, 64);
        int wrong = 0;
        for (int y = 0; y < 64; ++y)
            for (int x = 0; x < 128; ++x) {
                bool strip = false;
                for (const Rect& q : r.want) strip = strip || (x >= q.x && x < q.x + q.w && y >= q.y && y < q.y + q.h);
                const bool copied = ((out[size_t(y * 128 + x)] >> 16) & 0xFF) >= 0xF0;
                if (copied != strip && wrong++ < 8) ADD_FAILURE() << x << "," << y << (strip ? " not copied" : " copied");
            }
        EXPECT_EQ(wrong, 0);
    }
}

// The frame's captured draw state is loaded before its commands (and state
// commands among them still apply): the mask bit it sets and checks, the
// colour modulation of textured triangles unless they are raw, the
// semi-transparency, the texture window and the drawing area that clips; a
// recorded skip of every other line applies too.
TEST_F(FgRenderTest, ReplayLoadsTheFramesCapturedDrawState)
{
    struct Row {
        const char* what;
        std::vector<std::pair<int, int32_t>> state;  // captured words changed
        std::vector<std::pair<int16_t, std::vector<int32_t>>> before;  // commands before the triangle
        int16_t op;
        bool masked_below;  // the pixel below carries the mask bit
        uint16_t want;      // at (14, 14)
    };
    constexpr uint16_t kHalf = 15 << 10 | 15 << 5 | 15;
    // The texture window: u bit 4 and v bit 5 forced on.
    const std::pair<int, int32_t> W4{4, 2}, W5{5, 4}, W6{6, 2}, W7{7, 4};
    const Row rows[] = {
        {"as captured plain", {}, {}, RTH_FLAT_TRI, false, 0x001F},
        {"the mask bit set", {{2, 1}}, {}, RTH_FLAT_TRI, false, 0x801F},
        {"a masked pixel kept", {{3, 1}}, {}, RTH_FLAT_TRI, true, 0x8000 | 23},
        {"... drawn over without the check", {}, {}, RTH_FLAT_TRI, true, 0x001F},
        {"modulated at half", {W4, W5, W6, W7, {8, 64}, {9, 64}, {10, 64}}, {}, RTH_TEX_TRI, false, kHalf},
        {"... one channel", {W4, W5, W6, W7, {9, 64}}, {}, RTH_TEX_TRI, false, 0x7C1F | 15 << 5},
        {"raw texels", {W4, W5, W6, W7, {8, 64}, {9, 64}, {10, 64}, {11, 1}}, {}, RTH_TEX_TRI, false, 0x7FFF},
        {"subtracted from the picture", {{0, 1}, {1, 2}}, {}, RTH_FLAT_TRI, false, 0x0000},
        {"averaged with it", {{0, 1}, {1, 0}}, {}, RTH_FLAT_TRI, false, 23},
        {"subtracted after a command", {}, {{RTH_SET_SEMI, {1, 2}}}, RTH_FLAT_TRI, false, 0x0000},
        {"a texture window onto the white texels", {W4, W5, W6, W7}, {}, RTH_TEX_TRI, false, 0x7FFF},
        {"... without one, clear black ones", {}, {}, RTH_TEX_TRI, false, 0x000F},
        {"even lines left after a command", {}, {{RTH_SKIP_FIELD, {0}}}, RTH_FLAT_TRI, false, 0x000F},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        GL_BACKEND.set_skip_field(-1);
        // A red picture (15 of 31); a texture page of black with white texels at u 16..31, v 32..63.
        fill(0, 0, 128, 64, 0x000078), fill(512, 0, 256, 256, 0), fill(528, 32, 16, 32, 0xFFFFFF);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        if (r.masked_below) {
            Frame m;
            m.add(RTH_FLAT_TRI, triangle_words(RTH_FLAT_TRI, {0, 40, 0}, {0, 0, 40}));
            CaptureList& l = m.done(0, 0, 128, 64);
            l.state[0] = 1, l.state[1] = 0, l.state[2] = 1;  // averaged, the mask bit set
            fg_replay(nullptr, l, FitView{nullptr, nullptr, 0}, 0, 0.5);
            ASSERT_EQ(px(14, 14), 0x8000 | 23);
        }
        Frame f;
        for (const auto& [op, words] : r.before) f.add(op, words);
        // Texels at u 8..16 and v 8..16, all black unless the window moves them.
        f.add(r.op, triangle_words(r.op, {10, 60, 10}, {10, 10, 60}));
        CaptureList& l = f.done(0, 0, 128, 64);
        for (const auto& [i, v] : r.state) l.state[i] = v;
        fg_replay(nullptr, l, FitView{nullptr, nullptr, 0}, 0, 0.5);
        // Outside the generation step the CPU copy is drawn too, and it
        // skips no lines (the GPU does that itself): a skip shows in GL only.
        const bool skips = !r.before.empty() && r.before[0].first == RTH_SKIP_FIELD;
        if (!skips) {
            EXPECT_EQ(px(14, 14), r.want) << std::hex << px(14, 14);
        }
        uint16_t drawn = 0;
        gl_renderer_flush_cpu_uploads();
        ASSERT_EQ(gl_renderer_fbo_peek(14, 14, 1, 1, &drawn), 1);
        EXPECT_EQ(drawn, r.want) << std::hex << drawn;
    }
    // The drawing area clips.
    GL_BACKEND.set_skip_field(-1);
    fill(0, 0, 128, 64, 0);
    Frame f;
    f.add(RTH_FLAT_TRI, triangle_words(RTH_FLAT_TRI, {10, 60, 10}, {10, 10, 60}), -1);
    CaptureList& l = f.done(0, 0, 128, 64);
    l.state[12] = 0, l.state[13] = 0, l.state[14] = 39, l.state[15] = 29;  // area up to (39, 29)
    fg_replay(nullptr, l, FitView{nullptr, nullptr, 0}, 0, 0.5);
    EXPECT_EQ(px(38, 12), 0x001F) << "the area's last column";
    EXPECT_EQ(px(45, 12), 0x0000) << "beyond the area";
    EXPECT_EQ(px(12, 28), 0x001F) << "the area's last row";
    EXPECT_EQ(px(12, 35), 0x0000) << "below the area";
}

}  // namespace

namespace {

// The demo's camera pan (the scene it projects through the GTE while Triangle
// is held): frame f as the capture records it, its background fill first,
// then the field in ordering-table order at the GTE's whole pixels, vertex
// ids following the field's points; `draw` also draws it into VRAM at the
// origin as the demo does.
struct PanFrame {
    Frame frame;
    std::vector<std::array<int32_t, 6>> screen;
    std::vector<int32_t> colour;
};

uint32_t c15(uint32_t bgr)
{
    return (bgr & 0xFF) >> 3 | ((bgr >> 8) & 0xFF) >> 3 << 5 | ((bgr >> 16) & 0xFF) >> 3 << 10;
}

// The field's triangle i seen from a camera at cam (identity rotation): the
// exact perspective division, or, with `gte` set, the GTE's whole pixels.
pan::Tri field_vertices(int i, const std::array<double, 3>& cam, bool gte = true)
{
    pan::Tri out{};
    for (int k = 0; k < 3; ++k) {
        const double z = PAN_Z(i) - cam[2];
        out[size_t(k)] = {SCREEN_W / 2 + PAN_H * (PAN_X(i, k) - cam[0]) / z,
                          SCREEN_H / 2 + PAN_H * (PAN_Y(i, k) - cam[1]) / z};
        if (gte) out[size_t(k)] = {std::floor(out[size_t(k)][0]), std::floor(out[size_t(k)][1])};
    }
    return out;
}

// The field seen from a camera anywhere (the demo moves it only along x).
void pan_frame_at(PanFrame& out, const std::array<double, 3>& cam, int32_t origin_y, bool draw = false)
{
    const uint32_t area[4] = {0, 0, SCREEN_W - 1, SCREEN_H - 1};
    auto gp0 = [](std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
    };
    const uint32_t oy = uint32_t(origin_y);
    if (draw)
        gp0({0xE3000000 | oy << 10, 0xE4000000 | (oy + SCREEN_H - 1) << 10 | (SCREEN_W - 1), 0xE5000000 | oy << 11,
             0x02000000 | BACKGROUND_RGB, oy << 16, uint32_t(SCREEN_H) << 16 | SCREEN_W});
    out.frame.add(RTH_FILL, {0, origin_y, SCREEN_W, SCREEN_H, int32_t(c15(BACKGROUND_RGB))});
    // The ordering table's order: farther slots first, each slot last-added first.
    for (int slot = 4; slot >= 2; --slot)
        for (int i = PAN_TRIS - 1; i >= 0; --i) {
            if (PAN_SLOT(i) != slot) continue;
            FgPrim q{};
            for (int c = 0; c < 4; ++c) q.area[c] = float(area[c]);
            q.view_key = fg_hash(0x811c9dc5u, area, 4);
            const pan::Tri at = field_vertices(i, cam);
            std::array<int32_t, 6> s{};
            for (int v = 0; v < 3; ++v) {
                q.src[v] = uint32_t(3 * i + v + 1);
                q.p[v][0] = float(PAN_X(i, v) - cam[0]), q.p[v][1] = float(PAN_Y(i, v) - cam[1]);
                q.p[v][2] = float(PAN_Z(i) - cam[2]);
                q.h[v] = PAN_H;
                q.sx[v] = float(at[size_t(v)][0]), q.sy[v] = float(at[size_t(v)][1]);
                s[size_t(2 * v)] = int32_t(at[size_t(v)][0]), s[size_t(2 * v + 1)] = int32_t(at[size_t(v)][1]);
            }
            q.cmd = int32_t(out.frame.offsets.size());
            fg_prims_add(&out.frame.list.prims, &q);
            const int32_t colour = int32_t(c15(PAN_RGB(i)));
            out.frame.add(RTH_FLAT_TRI, {s[0], s[1] + origin_y, s[2], s[3] + origin_y, s[4], s[5] + origin_y, colour},
                          int32_t(out.frame.list.prims.count - 1));
            if (draw)
                gp0({0x20000000 | PAN_RGB(i), uint32_t(s[1]) << 16 | uint32_t(s[0] & 0xFFFF),
                     uint32_t(s[3]) << 16 | uint32_t(s[2] & 0xFFFF), uint32_t(s[5]) << 16 | uint32_t(s[4] & 0xFFFF)});
            out.screen.push_back(s);
            out.colour.push_back(colour);
        }
}

void pan_frame(PanFrame& out, uint32_t f, int32_t origin_y, bool draw = false)
{
    pan_frame_at(out, {double(PAN_CAM_X(int(f))), 0, 0}, origin_y, draw);
}

double psnr(int32_t ax, int32_t ay, int32_t bx, int32_t by)
{
    const uint16_t* v = gpu_get_vram();
    double se = 0;
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) {
            const uint16_t a = v[(ay + y) * 1024 + ax + x], b = v[(by + y) * 1024 + bx + x];
            for (int c = 0; c < 3; ++c) {
                const double d = double((a >> (5 * c)) & 31) - double((b >> (5 * c)) & 31);
                se += d * d;
            }
        }
    const double mse = se / (320.0 * 240 * 3);
    return mse > 0 ? 10 * std::log10(31.0 * 31.0 / mse) : 99;
}

}  // namespace

// The demo's pan between two real frames four guest frames apart: the frame
// replayed halfway along the fitted camera motion is closer to the true
// middle frame than repeating the last real one.
TEST_F(FgRenderTest, TheDemoPanGeneratedIsCloserToTheTruthThanRepeatingTheLast)
{
    PanFrame a, b, c;
    pan_frame(a, 16, 0), pan_frame(b, 20, 256), pan_frame(c, 24, 0);
    a.frame.done(0, 0, 320, 240), c.frame.done(0, 0, 320, 240);
    b.frame.done(0, 256, 320, 240);
    FgCamParams prm;
    fg_cam_defaults(&prm);
    FgCamFit fit{};
    std::vector<FgVert> verts(3 * PAN_TRIS + 3);
    ASSERT_EQ(fg_cam_fit(&a.frame.list.prims, &c.frame.list.prims, &prm, &fit, verts.data()), 1) << fit.reason;
    // Truth (the middle frame) at y 256, the last real frame at x 512, the generated one at the origin.
    fill(0, 0, 320, 240, 0), fill(0, 256, 320, 240, 0), fill(512, 0, 320, 240, 0);
    fg_replay(nullptr, b.frame.list, FitView{nullptr, nullptr, 0}, 0, 1);
    Frame shifted;
    shifted.add(RTH_FILL, {512, 0, 320, 240, int32_t(c15(BACKGROUND_RGB))});
    for (size_t i = 0; i < c.screen.size(); ++i) {
        const auto& s = c.screen[i];
        shifted.add(RTH_FLAT_TRI, {s[0] + 512, s[1], s[2] + 512, s[3], s[4] + 512, s[5], c.colour[i]});
    }
    fg_replay(nullptr, shifted.done(512, 0, 320, 240), FitView{nullptr, nullptr, 0}, 0, 1);
    fg_replay(&a.frame.list, c.frame.list, FitView{&fit, verts.data(), uint32_t(verts.size())}, 0, 0.5);
    const double generated = psnr(0, 0, 0, 256), repeated = psnr(512, 0, 0, 256);
    RecordProperty("psnr_generated_db", std::to_string(generated));
    RecordProperty("psnr_repeated_db", std::to_string(repeated));
    EXPECT_GT(generated, repeated + 3) << "generated " << generated << " dB, repeated " << repeated << " dB";
    for (Frame* f : {&a.frame, &b.frame, &c.frame}) fg_prims_free(&f->list.prims);
}

namespace {

class FgPanTest : public FgRenderTest {
protected:
    void SetUp() override { start(2, false); }
    // The 320 x 240 picture at the origin of a framebuffer at twice the guest resolution, as the measure reads it.
    static pan::Seen picture(GLuint fbo, int32_t y)
    {
        std::vector<uint8_t> rgb(size_t(640) * 480 * 3);
        gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, 2 * y, 640, 480, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
        return pan::seen(rgb.data(), 640, 480);
    }
    // Frames frame - 1 and frame drawn and kept, and the frame generated
    // halfway between them by either method, measured.
    void pan_halfway(uint32_t kFrame, bool reprojected)
    {
        PanFrame older, newer;
        pan_frame(older, kFrame - 1, 0, true);
        pan_frame(newer, kFrame, 256, true);
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        CaptureList& o = older.frame.done(0, 0, 320, 240);
        CaptureList& n = newer.frame.done(0, 256, 320, 240);
        pan::Seen a = picture(glr::rs.hr_fbo, 0), b = picture(glr::rs.hr_fbo, 256);
        a.frame = int(kFrame) - 1, b.frame = int(kFrame);
        FgCost cost{};
        fg_cost_init(&cost, 2, 16);
        ASSERT_EQ(rp_resources(&cost), 1);
        rp_capture(0, glr::rs.hr_fbo, 0, 0, 320, 240, 2);
        rp_capture(1, glr::rs.hr_fbo, 0, 256, 320, 240, 2);
        std::vector<FgVert> verts(3 * PAN_TRIS + 3);
        for (const bool reproject : {true, false}) {
            if (reproject && !reprojected) continue;
            FgCamParams prm;
            fg_cam_defaults(&prm);
            prm.accept_partial = prm.mode = reproject ? 1 : 0;
            if (reproject) prm.min_inlier_share = 0.3f;
            FgCamFit fit{};
            ASSERT_EQ(fg_cam_fit(&o.prims, &n.prims, &prm, &fit, verts.data()), 1) << fit.reason;
            const FitView view{&fit, verts.data(), uint32_t(verts.size())};
            pan::Seen g;
            if (reproject) {
                const Target target(640, 480);
                ASSERT_EQ(fg_reproject(n, 1, &o, 0, view, target.fbo, 0, 0, 320, 240, 0.5, 0, 2, kFrame), 1);
                g = picture(target.fbo, 0);
            } else {
                fg_replay(&o, n, view, 0, 0.5);
                glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
                g = picture(glr::rs.hr_fbo, 256);
            }
            g.frame = int(kFrame);
            const pan::Placement m = pan::measure(g, a, b, 0.5);
            const char* method = reproject ? "reprojection" : "redraw";
            for (int c = 0; c < pan::kClasses; ++c) {
                const std::string what = std::string(method) + " " + pan::class_name(c) + ": shown at phase " +
                                         std::to_string(m.phase[c]) + ", " + std::to_string(m.error[c]) +
                                         " px off, repeating " + std::to_string(m.repeat[c]) + " px";
                ASSERT_GE(m.triangles[c], 3) << what;
                RecordProperty(std::string(method) + "_" + pan::class_name(c) + "_error_px", std::to_string(m.error[c]));
                EXPECT_LT(m.error[c], 0.25) << what;
                EXPECT_NEAR(m.phase[c], 0.5, 0.15) << what;
                EXPECT_LT(std::fabs(m.extra[c]), 0.03) << what << ": a ghost of the newer picture";
            }
        }
        fg_prims_free(&o.prims), fg_prims_free(&n.prims);
    }
};

}  // namespace

// Two real frames of the pan, the camera 4 units along: near triangles move
// 3.4 pixels, far ones 1.3. Generated halfway by either method (the
// reprojection warps the kept pictures, the re-drawing draws the newer
// frame's commands again over its picture, as the running program does),
// every depth class is shown halfway between its two real pictures: the
// background fill is drawn again or moved as a far backdrop, so a triangle
// neither stays pinned to its newer place nor leaves a ghost there.
TEST_F(FgPanTest, GeneratedHalfwayEveryDepthLiesHalfwayBetweenItsRealPictures)
{
    // The GTE rounds each frame's vertices its own way; the pan goes right
    // until frame 128 of each 256 and left after it.
    // Re-drawn frames take the places both real frames drew their vertices
    // at; a reprojected picture moves the newer one by the exact motion and
    // keeps its rounding, which stays within a quarter pixel on this frame.
    for (const uint32_t frame : {66u, 95u, 170u, 190u, 300u}) {
        SCOPED_TRACE("frame " + std::to_string(frame));
        pan_halfway(frame, frame == 300);
        fill(0, 0, 320, 240, 0), fill(0, 256, 320, 240, 0);
    }
}

namespace {

// Per colour of a 320 x 240 picture at twice the guest resolution (at row y
// of the framebuffer): its pixel count and mean place in guest pixels.
std::map<uint32_t, std::array<double, 3>> centroids(GLuint fbo, int32_t y)
{
    std::vector<uint8_t> rgb(size_t(640) * 480 * 3);
    gl.BindFramebuffer(GL_FRAMEBUFFER, fbo);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(0, 2 * y, 640, 480, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    gl.BindFramebuffer(GL_FRAMEBUFFER, 0);
    std::map<uint32_t, std::array<double, 3>> out;
    for (int py = 0; py < 480; ++py)
        for (int px = 0; px < 640; ++px) {
            const uint8_t* c = &rgb[(size_t(py) * 640 + size_t(px)) * 3];
            auto& o = out[uint32_t(c[0] >> 3) | uint32_t(c[1] >> 3) << 5 | uint32_t(c[2] >> 3) << 10];
            o[0] += 1, o[1] += (px + 0.5) / 2, o[2] += (py + 0.5) / 2;
        }
    for (auto& [colour, o] : out) o[1] /= o[0], o[2] /= o[0];
    return out;
}

}  // namespace

// The camera moving forward and sideways in y while off the field's middle:
// triangles spread away from the projection centre, the nearer ones more; the
// reprojected picture halfway moves each from its newer picture by half its
// true motion in both directions. Unprojecting with another centre or plane
// distance than the one the frame was projected with bends that motion.
TEST_F(FgPanTest, ReprojectedHalfwayAForwardMoveSpreadsFromTheProjectionCentre)
{
    const std::array<double, 3> cam_a{-60, 20, 0}, cam_b{-60, 14, 30}, cam_t{-60, 17, 15};
    PanFrame older, newer;
    pan_frame_at(older, cam_a, 0, true);
    pan_frame_at(newer, cam_b, 256, true);
    glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
    CaptureList& o = older.frame.done(0, 0, 320, 240);
    CaptureList& n = newer.frame.done(0, 256, 320, 240);
    FgCost cost{};
    fg_cost_init(&cost, 2, 16);
    ASSERT_EQ(rp_resources(&cost), 1);
    rp_capture(0, glr::rs.hr_fbo, 0, 0, 320, 240, 2);
    rp_capture(1, glr::rs.hr_fbo, 0, 256, 320, 240, 2);
    std::vector<FgVert> verts(3 * PAN_TRIS + 3);
    FgCamParams prm;
    fg_cam_defaults(&prm);
    prm.accept_partial = prm.mode = 1;
    prm.min_inlier_share = 0.3f;
    FgCamFit fit{};
    ASSERT_EQ(fg_cam_fit(&o.prims, &n.prims, &prm, &fit, verts.data()), 1) << fit.reason;
    const Target target(640, 480);
    ASSERT_EQ(fg_reproject(n, 1, &o, 0, FitView{&fit, verts.data(), uint32_t(verts.size())}, target.fbo, 0, 0, 320,
                           240, 0.5, 0, 2, 1),
              1);
    const auto real = centroids(glr::rs.hr_fbo, 256), generated = centroids(target.fbo, 0);
    std::map<uint32_t, int> uses;
    for (int i = 0; i < PAN_TRIS; ++i) ++uses[pan::colour15(i)];
    std::vector<pan::Box> boxes(PAN_TRIS);
    for (int i = 0; i < PAN_TRIS; ++i)
        for (const auto& cam : {cam_a, cam_b}) boxes[size_t(i)].add(field_vertices(i, cam));
    int triangles = 0;
    double error[2] = {}, moved[2] = {};
    for (int i = 0; i < PAN_TRIS; ++i) {
        const pan::Box& b = boxes[size_t(i)];
        if (uses[pan::colour15(i)] != 1 || b.x0 < 2 || b.x1 > SCREEN_W - 2 || b.y0 < 2 || b.y1 > SCREEN_H - 2) continue;
        bool alone = true;
        for (int j = 0; j < PAN_TRIS && alone; ++j) alone = j == i || !b.meets(boxes[size_t(j)], 2);
        const auto r = real.find(pan::colour15(i)), g = generated.find(pan::colour15(i));
        if (!alone || r == real.end() || g == generated.end()) continue;
        // Half the true motion of its corners, from where the newer picture shows it.
        const pan::Tri from = field_vertices(i, cam_b, false), to = field_vertices(i, cam_t, false);
        for (int d = 0; d < 2; ++d) {
            double shift = 0;
            for (int k = 0; k < 3; ++k) shift += (to[size_t(k)][size_t(d)] - from[size_t(k)][size_t(d)]) / 3;
            error[d] += std::fabs(g->second[size_t(d + 1)] - (r->second[size_t(d + 1)] + shift));
            moved[d] += std::fabs(shift);
        }
        ++triangles;
    }
    ASSERT_GE(triangles, 10);
    for (int d = 0; d < 2; ++d) {
        const char* axis = d ? "y" : "x";
        RecordProperty(std::string("forward_error_px_") + axis, std::to_string(error[d] / triangles));
        EXPECT_GT(moved[d] / triangles, 0.5) << axis;
        EXPECT_LT(error[d] / triangles, 0.25) << axis << ": moved " << moved[d] / triangles << " on " << triangles;
    }
    fg_prims_free(&o.prims), fg_prims_free(&n.prims);
}

namespace {

// Hand-made frame records for the rules that give each pixel of a
// reprojected picture its class: a row builds the newer frame (and the older
// one), the fit's views and the newer frame's vertex outcomes, and names the
// class and view each triangle of the depth-id vertices must have.
struct ClassScene {
    Frame newer, older;
    FgCamFit fit{};
    std::vector<FgVert> verts;
    static constexpr uint32_t kWide = 11, kSmall = 22;  // view keys: the picture, a small inset

    ClassScene()
    {
        fit.ok = 1, fit.mode = 1, fit.views = 2;
        fit.view[0] = FgCamView{kWide, 0, 0, 0, 1, {0, 0, 319, 239}, {1, 0, 0, 0}, {0, 0, 0}, nullptr};
        fit.view[1] = FgCamView{kSmall, 0, 0, 0, 1, {0, 0, 40, 30}, {1, 0, 0, 0}, {0, 0, 0}, nullptr};
    }
    // A triangle of width w, height h at x, y: source ids (0 none), camera z
    // (every vertex), precise depth; the vertex outcomes apply to the newer frame.
    void tri(Frame& f, float x, float y, float w, float h, std::array<uint32_t, 3> src, float z, float pz = 0,
             uint32_t key = kWide, std::array<FgVert, 3> outcome = {}, uint32_t hash = 0)
    {
        FgPrim q{};
        q.cmd = int32_t(f.offsets.size()), q.hash = hash, q.view_key = key;
        const FgCamView& v = fit.view[key == kWide ? 0 : 1];
        std::memcpy(q.area, v.area, sizeof q.area);
        const float xs[3] = {x, x + w, x}, ys[3] = {y, y, y + h};
        for (int k = 0; k < 3; ++k) {
            q.src[k] = src[size_t(k)], q.sx[k] = xs[k], q.sy[k] = ys[k];
            q.p[k][0] = xs[k] - 160, q.p[k][1] = ys[k] - 120, q.p[k][2] = z, q.h[k] = 256, q.pz[k] = pz;
        }
        fg_prims_add(&f.list.prims, &q);
        f.add(RTH_FLAT_TRI, {int32_t(xs[0]), int32_t(ys[0]), int32_t(xs[1]), int32_t(ys[1]), int32_t(xs[2]),
                             int32_t(ys[2]), 0x1F},
              int32_t(f.list.prims.count - 1));
        if (&f == &newer)
            for (const FgVert& o : outcome) verts.push_back(o);
    }
    // A small triangle whose vertices follow the camera in view 0: the view has samples.
    void anchor(uint32_t id, float pz = 0)
    {
        const FgVert cam{FG_CAMERA, 0, 1, {}, {}};
        tri(newer, 200, 200, 8, 8, {id, id + 1, id + 2}, 500, pz, kWide, {cam, cam, cam});
    }
};

constexpr FgVert kCam0{FG_CAMERA, 0, 1, {}, {}}, kCam1{FG_CAMERA, 1, 1, {}, {}}, kNbr0{FG_NEIGHBOUR, 0, 0, {}, {}};

struct ClassRow {
    const char* rule;
    std::function<void(ClassScene&)> build;
    bool older_frame;
    std::vector<std::array<float, 2>> want;  // class and view of each triangle, in drawing order
};

}  // namespace

TEST(FgReprojectClasses, EveryPixelClassRule)
{
    const ClassRow rows[] = {
        {"a sprite of any size is pinned, and pinned again only up to 160 x 120",
         [](ClassScene& s) {
             s.newer.add(RTH_FLAT_RECT, {0, 0, 300, 200, 0x1F});
             s.newer.add(RTH_FLAT_RECT, {10, 10, 160, 120, 0x1F});
         },
         false, {{0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}, {0, 0}}},
        {"a world triangle in a sampled view is warped with it",
         [](ClassScene& s) { s.tri(s.newer, 20, 20, 30, 30, {1, 2, 3}, 400, 0, ClassScene::kWide, {kCam0, kCam0, kCam0}); },
         false, {{1, 0}}},
        {"a world triangle in a view below 15 % of the largest view's area is pinned",
         [](ClassScene& s) {
             s.anchor(100);
             s.tri(s.newer, 5, 5, 10, 10, {1, 2, 3}, 400, 0, ClassScene::kSmall, {kCam1, kCam1, kCam1});
         },
         false, {{1, 0}, {0, 0}, {0, 0}}},  // pinned again as an inset
        {"a triangle whose vertices lie in two views is never warped",
         [](ClassScene& s) { s.tri(s.newer, 20, 20, 30, 30, {1, 2, 3}, 400, 0, ClassScene::kWide, {kCam0, kCam1, kCam0}); },
         false, {{2, 0}}},
        {"a sourced triangle wider than 96 without a world view is far when its view has samples",
         [](ClassScene& s) {
             s.anchor(100);
             s.tri(s.newer, 10, 10, 97, 20, {1, 2, 3}, 400, 0, ClassScene::kWide, {kNbr0, kNbr0, kNbr0});
         },
         false, {{1, 0}, {4, 0}}},
        {"... and kept when it has none",
         [](ClassScene& s) { s.tri(s.newer, 10, 10, 97, 20, {1, 2, 3}, 400, 0, ClassScene::kWide, {kNbr0, kNbr0, kNbr0}); },
         false, {{2, 0}}},
        {"a 96 x 64 sourced triangle without a world view is kept",
         [](ClassScene& s) {
             s.anchor(100);
             s.tri(s.newer, 10, 10, 96, 64, {1, 2, 3}, 400, 0, ClassScene::kWide, {kNbr0, kNbr0, kNbr0});
         },
         false, {{1, 0}, {2, 0}}},
        {"an unsourced triangle with precise depths is warped by the fitted view of its key",
         [](ClassScene& s) {
             s.anchor(100);
             s.tri(s.newer, 10, 10, 30, 30, {0, 0, 0}, 0, 800);
         },
         false, {{1, 0}, {1, 0}, {0, 0}}},  // small and unsourced: pinned again
        {"a small unsourced element matched in the older frame is HUD-matched and not pinned again",
         [](ClassScene& s) {
             s.tri(s.newer, 10, 10, 20, 20, {0, 0, 0}, 0, 0, ClassScene::kWide, {}, 77);
             s.tri(s.older, 15, 10, 20, 20, {0, 0, 0}, 0, 0, ClassScene::kWide, {}, 77);
         },
         false, {{3, 0}, {0, 0}}},
        {"older frame: vertices found among the newer frame's camera vertices take their view",
         [](ClassScene& s) {
             s.tri(s.newer, 20, 20, 30, 30, {1, 2, 3}, 400, 0, ClassScene::kWide, {kCam0, kCam0, kCam0});
             s.tri(s.older, 22, 20, 30, 30, {1, 2, 3}, 400);
         },
         true, {{1, 0}}},
        {"older frame: vertices not found are warped by the view of their key",
         [](ClassScene& s) {
             s.tri(s.newer, 20, 20, 30, 30, {1, 2, 3}, 400, 0, ClassScene::kWide, {kCam0, kCam0, kCam0});
             s.tri(s.older, 22, 20, 30, 30, {7, 8, 9}, 400);
         },
         true, {{1, 0}}},
        {"older frame: vertices of two views are pinned",
         [](ClassScene& s) {
             s.tri(s.newer, 20, 20, 30, 30, {1, 2, 3}, 400, 0, ClassScene::kWide, {kCam0, kCam1, kCam0});
             s.tri(s.older, 22, 20, 30, 30, {1, 2, 3}, 400);
         },
         true, {{0, 0}}},
        {"older frame: a vertex of a moving object makes an object triangle, kept when small",
         [](ClassScene& s) {
             const FgVert obj{FG_OBJECT, 0, 1, {}, {}};
             s.tri(s.newer, 20, 20, 30, 30, {1, 2, 3}, 400, 0, ClassScene::kWide, {obj, kCam0, kCam0});
             s.tri(s.older, 22, 20, 30, 30, {1, 2, 3}, 400);
         },
         true, {{2, 0}}},
        {"a fill before the first primitive is the backdrop of the largest fitted view with camera vertices",
         [](ClassScene& s) {
             s.fit.view[0].area[2] = s.fit.view[0].area[3] = 200, s.fit.view[1].area[2] = 319, s.fit.view[1].area[3] = 239;
             s.newer.add(RTH_FILL, {0, 0, 320, 240, 0});
             s.anchor(100);
             s.tri(s.newer, 20, 20, 30, 30, {1, 2, 3}, 400, 0, ClassScene::kSmall, {kCam1, kCam1, kCam1});
         },
         false, {{5, 1}, {5, 1}, {1, 0}, {1, 1}}},
        {"... the first of them when it is the largest",
         [](ClassScene& s) {
             s.fit.view[1].area[2] = s.fit.view[1].area[3] = 200;
             s.newer.add(RTH_FILL, {0, 0, 320, 240, 0});
             s.anchor(100);
             s.tri(s.newer, 20, 20, 30, 30, {1, 2, 3}, 400, 0, ClassScene::kSmall, {kCam1, kCam1, kCam1});
         },
         false, {{5, 0}, {5, 0}, {1, 0}, {1, 1}}},
        {"... never a larger view that was not fitted",
         [](ClassScene& s) {
             s.fit.view[0].area[2] = s.fit.view[0].area[3] = 200, s.fit.view[1].area[2] = 319, s.fit.view[1].area[3] = 239;
             s.fit.view[1].fitted = 0;
             s.newer.add(RTH_FILL, {0, 0, 320, 240, 0});
             s.anchor(100);
             s.tri(s.newer, 20, 20, 30, 30, {1, 2, 3}, 400, 0, ClassScene::kSmall, {kCam1, kCam1, kCam1});
         },
         false, {{5, 0}, {5, 0}, {1, 0}, {2, 0}}},
        {"... nor a larger view without camera vertices",
         [](ClassScene& s) {
             s.fit.view[0].area[2] = s.fit.view[0].area[3] = 200, s.fit.view[1].area[2] = 319, s.fit.view[1].area[3] = 239;
             s.newer.add(RTH_FILL, {0, 0, 320, 240, 0});
             s.anchor(100);
         },
         false, {{5, 0}, {5, 0}, {1, 0}}},
        {"a fill after a primitive is no backdrop",
         [](ClassScene& s) {
             s.anchor(100);
             s.newer.add(RTH_FILL, {0, 0, 320, 240, 0});
         },
         false, {{1, 0}}},
        {"a fill over a picture that is not a plain backdrop is none",
         [](ClassScene& s) {
             s.newer.list.plain_backdrop = 0;
             s.newer.add(RTH_FILL, {0, 0, 320, 240, 0});
             s.anchor(100);
         },
         false, {{1, 0}}},
    };
    for (const ClassRow& r : rows) {
        ClassScene s;
        r.build(s);
        s.verts.resize(3 * s.newer.list.prims.count + 3);
        const CaptureList& older = s.older.done(0, 256, 320, 240);
        const CaptureList& newer = s.newer.done(0, 0, 320, 240);
        const float* v = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(rp_depth_vertices(newer, &older, FitView{&s.fit, s.verts.data(), uint32_t(s.verts.size())}, 0,
                                    r.older_frame, &v, &count),
                  1)
            << r.rule;
        std::vector<std::array<float, 2>> got;
        for (uint32_t t = 0; t + 2 < count; t += 3) got.push_back({v[5 * t + 3], v[5 * t + 4]});
        EXPECT_EQ(got, r.want) << r.rule;
        fg_prims_free(&s.newer.list.prims), fg_prims_free(&s.older.list.prims);
    }
    // The backdrop covers its fill's rectangle relative to the display, at
    // twice the guest scale, shifted by the wide offset, far behind everything.
    ClassScene s;
    s.newer.add(RTH_FILL, {16 + 4, 256 + 10, 100, 50, 0});
    s.anchor(100);
    s.verts.resize(3 * s.newer.list.prims.count + 3);
    const CaptureList& newer = s.newer.done(16, 256, 320, 240);
    const float* v = nullptr;
    uint32_t count = 0;
    ASSERT_EQ(rp_depth_vertices(newer, nullptr, FitView{&s.fit, s.verts.data(), uint32_t(s.verts.size())}, 8, false, &v,
                                &count),
              1);
    ASSERT_GE(count, 6u);
    const float want[6][2] = {{24, 20}, {224, 20}, {24, 120}, {224, 20}, {224, 120}, {24, 120}};
    for (int k = 0; k < 6; ++k) {
        EXPECT_EQ(v[5 * k], want[k][0]) << k;
        EXPECT_EQ(v[5 * k + 1], want[k][1]) << k;
        EXPECT_LT(v[5 * k + 2], 1e-5f) << k;
        EXPECT_EQ(v[5 * k + 3], 5) << k;
    }
    fg_prims_free(&s.newer.list.prims);
}

// The primitive-depth scale is 1 up to 15 usable depth ratios (Z / precise
// depth of sourced vertices), else the middle one of them; an unsourced
// triangle with precise depths is placed at those depths times the scale.
TEST(FgReprojectClasses, PrimitiveDepthScale)
{
    for (const int anchors : {5, 6}) {
        ClassScene s;
        for (int i = 0; i < anchors; ++i) s.anchor(uint32_t(100 + 3 * i), 250.0f + 50.0f * float(i));
        s.tri(s.newer, 10, 10, 30, 30, {0, 0, 0}, 0, 800);
        s.verts.resize(3 * s.newer.list.prims.count);
        const CaptureList& newer = s.newer.done(0, 0, 320, 240);
        // Ratios 500 / pz for pz = 250, 300, ..., three each: with six anchors 18, the tenth smallest (index 9) is 500 / 350.
        const float scale = anchors == 5 ? 1.0f : 500.0f / 350.0f;
        EXPECT_FLOAT_EQ(rp_pz_scale(newer), scale) << anchors;
        const float* v = nullptr;
        uint32_t count = 0;
        ASSERT_EQ(rp_depth_vertices(newer, nullptr, FitView{&s.fit, s.verts.data(), uint32_t(s.verts.size())}, 0,
                                    false, &v, &count),
                  1);
        ASSERT_EQ(count, 3u * uint32_t(anchors + 2));  // the anchors, the triangle, the triangle pinned again
        const float* tri = v + 5 * 3 * anchors;
        EXPECT_EQ(tri[3], 1.0f);
        EXPECT_FLOAT_EQ(tri[2], 1.0f / (800.0f * scale)) << anchors;
        fg_prims_free(&s.newer.list.prims);
    }
}
