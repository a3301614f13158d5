// Textured and untextured primitive assembly, copies, and the hi-res window
// tiles that carry the displayed columns at the output scale.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "gl_fixture.h"
#include "gp0_corpus.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_passes.h"

namespace {

using glr::texb;

class DrawTest : public GlTest {};

// Per-vertex u and v and the sampling bounds of the last queued textured triangle.
struct Queued {
    float u[3], v[3];
    int lim[4];
};
Queued last_triangle()
{
    Queued q{};
    const float* v = texb.v.data() + size_t(texb.n - 3) * glr::kTexFloats;
    for (int k = 0; k < 3; ++k) q.u[k] = v[k * 27 + 2], q.v[k] = v[k * 27 + 3];
    for (int i = 0; i < 4; ++i) q.lim[i] = int(v[14 + i]);
    return q;
}

TEST_F(DrawTest, TriangleBoundsFollowTheConsolesTexelChoice)
{
    start(1, false);
    const float white[9] = {0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f, 0.5f};
    const int xs[3] = {0, 10, 0}, ys[3] = {0, 0, 10};
    struct Case {
        int us[3], vs[3];
        int lim_u[2];
        float shifted_u[3];
    } cases[] = {
        {{0, 10, 0}, {0, 0, 0}, {0, 9}, {0, 10, 0}},     // u grows along x
        {{10, 0, 10}, {0, 0, 0}, {1, 10}, {11, 1, 11}},  // mirrored: one texel over, coordinates shifted
        {{0, 10, 5}, {0, 3, 10}, {0, 10}, {0, 10, 5}},   // runs along both axes: untouched
    };
    for (const Case& c : cases) {
        glr::gpu_textured_triangle(xs, ys, c.us, c.vs, white, 0x0109, 0, 480, 0, -1, nullptr);
        const Queued q = last_triangle();
        EXPECT_EQ(q.lim[0], c.lim_u[0]);
        EXPECT_EQ(q.lim[2], c.lim_u[1]);
        for (int k = 0; k < 3; ++k) EXPECT_EQ(q.u[k], c.shifted_u[k]) << k;
    }
    // A sprite across a 256-texel boundary samples the whole page.
    glr::gpu_textured_rect(0, 0, 10, 10, 250, 0, 260, 10, 0, 480, 0x0109, -1);
    EXPECT_EQ(last_triangle().lim[0], 0);
    EXPECT_EQ(last_triangle().lim[2], 255);
    // A scaled sprite stretching one texel row keeps that row.
    glr::gpu_textured_rect(0, 0, 10, 10, 5, 7, 15, 7, 0, 480, 0x0109, -1);
    EXPECT_EQ(last_triangle().lim[1], 7);
    EXPECT_EQ(last_triangle().lim[3], 7);
    for (int k = 0; k < 3; ++k) EXPECT_EQ(last_triangle().v[k], 7.0f) << k;
    const int n = texb.n;
    glr::gpu_textured_rect(0, 0, 0, 10, 0, 0, 0, 10, 0, 480, 0x0109, -1);
    EXPECT_EQ(texb.n, n);
}

TEST_F(DrawTest, OnePixelColumnsBecomeAStripWithConstantTexture)
{
    const int xs[3] = {0, 0, 1}, ys[3] = {0, 5, 0}, us[3] = {7, 8, 9}, vs[3] = {1, 2, 3};
    int u1[3], v1[3], x2[3], y2[3], u2[3], v2[3];
    ASSERT_EQ(glr::psx_thin_tri_strip(xs, ys, us, vs, nullptr, u1, v1, nullptr, x2, y2, u2, v2, nullptr), 1);
    EXPECT_EQ((std::vector<int>(u1, u1 + 3)), (std::vector<int>{7, 8, 7}));  // vertex 2 takes vertex 0's
    EXPECT_EQ((std::vector<int>{x2[0], y2[0], x2[1], y2[1], x2[2], y2[2]}), (std::vector<int>{1, 0, 0, 5, 1, 5}));
    EXPECT_EQ((std::vector<int>(u2, u2 + 3)), (std::vector<int>{7, 8, 8}));
    const int wide[3] = {0, 0, 2};
    EXPECT_EQ(glr::psx_thin_tri_strip(wide, ys, us, vs, nullptr, u1, v1, nullptr, x2, y2, u2, v2, nullptr), 0);
}

TEST_F(DrawTest, LinesAbove1xCoverTheConsolesPixels)
{
    start(2, false);
    gp0({0x40FFFFFF, xy(0, 0), xy(4, 0), 0x40FFFFFF, xy(20, 20), xy(20, 20)});
    std::vector<uint16_t> row(8 * 2);
    ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 8, 2, row.data()), 1);
    for (int x = 0; x < 8; ++x) EXPECT_EQ(row[x], x <= 4 ? 0x7FFF : 0) << x;
    for (int x = 0; x < 8; ++x) EXPECT_EQ(row[8 + x], 0) << x;
    uint16_t dot[3 * 3];
    ASSERT_EQ(gl_renderer_fbo_peek(19, 19, 3, 3, dot), 1);
    EXPECT_EQ((std::vector<uint16_t>(dot, dot + 9)), (std::vector<uint16_t>{0, 0, 0, 0, 0x7FFF, 0, 0, 0, 0}));
}

// A line keeps its place among the primitives around it, at 1x (drawn at
// once) and above (batched as a quad).
TEST_F(DrawTest, LinesKeepTheirPlaceInTheDrawingOrder)
{
    for (int scale : {1, 2}) {
        start(scale, false);
        Gp0Stream s;
        s.flat_tri(Gp0Stream::rgb(248, 0, 0), false, {0, 0}, {100, 0}, {0, 100});
        s.line(Gp0Stream::rgb(248, 248, 248), false, {5, 20}, {60, 20});
        s.flat_tri(Gp0Stream::rgb(0, 0, 248), false, {40, 10}, {80, 10}, {40, 50});
        gp0(s.words);
        uint16_t under = 0, over = 0;
        ASSERT_EQ(gl_renderer_fbo_peek(20, 20, 1, 1, &under), 1);
        ASSERT_EQ(gl_renderer_fbo_peek(50, 20, 1, 1, &over), 1);
        EXPECT_EQ(under, 0x7FFF) << "the line over the first triangle, at " << scale << "x";
        EXPECT_EQ(over, 0x7C00) << "the second triangle over the line, at " << scale << "x";
        TearDown();
    }
}

TEST_F(DrawTest, ACopyReadsItsSourceAsItWasBefore)
{
    start(2, false);
    std::vector<uint16_t> column(8);
    for (int i = 0; i < 8; ++i) column[i] = uint16_t(i + 1);
    Gp0Stream s;
    s.upload(50, 30, 1, 8, column);
    s.copy(50, 30, 50, 31, 1, 8);  // one row down over itself
    s.copy(50, 30, 51, 30, 1, 8);  // and one column right
    gp0(s.words);
    uint16_t out[2 * 9];
    ASSERT_EQ(gl_renderer_fbo_peek(50, 30, 2, 9, out), 1);
    EXPECT_EQ(out[0], 1);
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[(i + 1) * 2], i + 1) << i;
    for (int i = 0; i < 8; ++i) EXPECT_EQ(out[i * 2 + 1], i == 0 ? 1 : i) << i;
    // With check-mask and set-mask only pixels without bit 15 change, and gain it.
    s = Gp0Stream{};
    s.upload(60, 30, 2, 1, {0x8001, 0x0002});
    s.upload(60, 31, 2, 1, {0x0011, 0x0012});
    s.mask(true, true);
    s.copy(60, 31, 60, 30, 2, 1);
    s.mask(false, false);
    gp0(s.words);
    uint16_t pair[2];
    ASSERT_EQ(gl_renderer_fbo_peek(60, 30, 2, 1, pair), 1);
    EXPECT_EQ(pair[0], 0x8001);
    EXPECT_EQ(pair[1], 0x8012);
}

// A copy whose source runs past column 1023. The OpenGL renderer drawing on
// its own cuts it at the edge: the destination beside the cut keeps its own
// pixels. The software rasteriser wraps to columns 0.. of the source rows, as
// the console does; with dual raster its CPU copy is the authority, so the
// corpus (which runs dual) sees the wrapped picture in both.
TEST_F(DrawTest, ACopyPastTheVramEdgeIsCutOnItsOwnAndWrappedInSoftware)
{
    const std::vector<uint16_t> edge = edge_pattern(24, 0x0421), past = edge_pattern(76, 0x7C00),
                                dest = edge_pattern(100, 0x03E0);
    struct Run {
        int scale;
        bool dual;
    };
    for (const Run r : {Run{1, false}, Run{2, false}, Run{2, true}}) {
        start(r.scale, r.dual);
        Gp0Stream s;
        s.upload(1000, 256, 24, 8, edge);
        s.upload(0, 256, 76, 8, past);
        s.upload(200, 400, 100, 8, dest);
        s.copy(1000, 256, 200, 400, 100, 8);
        gp0(s.words);
        std::vector<uint16_t> gl(100 * 8);
        ASSERT_EQ(gl_renderer_fbo_peek(200, 400, 100, 8, gl.data()), 1);
        for (int y = 0; y < 8; ++y)
            for (int x = 0; x < 100; ++x) {
                const uint16_t cut = x < 24 ? edge[size_t(y) * 24 + x] : dest[size_t(y) * 100 + x];
                const uint16_t wrapped = x < 24 ? edge[size_t(y) * 24 + x] : past[size_t(y) * 76 + x - 24];
                EXPECT_EQ(gl[size_t(y) * 100 + x], r.dual ? wrapped : cut)
                    << r.scale << "x" << (r.dual ? " dual" : "") << " at " << x << "," << y;
                if (r.dual) {
                    EXPECT_EQ(px(200 + x, 400 + y), wrapped) << "software, at " << x << "," << y;
                }
            }
        TearDown();
    }
}

class HiresWindowTest : public GlTest {
protected:
    void TearDown() override
    {
        unsetenv("PSX_GL_HIRES_WINDOW");
        unsetenv("PSX_GL_MAX_DIM");
        GlTest::TearDown();
    }
    // The tile's pixels at the output scale, RGBA, bottom row first.
    static std::vector<uint8_t> read_tile(const glr::Tile* t, int scale)
    {
        std::vector<uint8_t> tile(size_t((t->x1 - t->x0) * scale) * 512 * scale * 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, t->fbo);
        gl.ReadPixels(0, 0, (t->x1 - t->x0) * scale, 512 * scale, GL_RGBA, GL_UNSIGNED_BYTE, tile.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return tile;
    }
};

// Stands in for a device that cannot make a renderbuffer of one width; notes
// the renderbuffers refused and those deleted.
GLsizei s_refused_tile_width = 0;
std::vector<GLuint> s_refused_rbs, s_deleted_rbs;
PFNGLRENDERBUFFERSTORAGEPROC s_real_tile_storage = nullptr;
PFNGLDELETERENDERBUFFERSPROC s_real_delete_rbs = nullptr;
void APIENTRY tile_storage_refusing_a_width(GLenum target, GLenum format, GLsizei w, GLsizei h)
{
    GLint max = 0, bound = 0;
    gl.GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max);
    gl.GetIntegerv(GL_RENDERBUFFER_BINDING, &bound);
    if (w == s_refused_tile_width) s_refused_rbs.push_back(GLuint(bound));
    s_real_tile_storage(target, format, w == s_refused_tile_width ? max + 1 : w, h);
}
void APIENTRY delete_rbs_noting(GLsizei n, const GLuint* names)
{
    s_deleted_rbs.insert(s_deleted_rbs.end(), names, names + n);
    s_real_delete_rbs(n, names);
}

TEST_F(HiresWindowTest, TilesGrowToTheDisplayedColumns)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start(2, false);
    ::testing::internal::CaptureStdout();
    glr::Tile* t = glr::hiw_ensure(100, 420);
    const std::string log = ::testing::internal::GetCapturedStdout();
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->x0, 64);
    EXPECT_EQ(t->x1, 448);
    EXPECT_NE(log.find("lumivane: GL high-resolution window x=[64,448) at 2x: 768x1024 (6 MiB; 1 tile)\n"),
              std::string::npos)
        << log;
    const uint64_t grows = glr::rs.hiw_grows;
    EXPECT_EQ(glr::hiw_ensure(200, 300), t);  // covered already
    EXPECT_EQ(glr::hiw_ensure(64, 448), t);   // to its edges
    EXPECT_EQ(glr::rs.hiw_grows, grows) << "a covered range makes no new tile";
    EXPECT_EQ(glr::hiw_ensure(200, 200), nullptr) << "an empty range";
    EXPECT_EQ(glr::hiw_ensure(1024, 1100), nullptr) << "a range past the last column";
    EXPECT_EQ(glr::rs.hiw_grows, grows);
    const GLuint first_rb = t->rb;
    s_real_delete_rbs = gl.DeleteRenderbuffers;
    gl.DeleteRenderbuffers = delete_rbs_noting;
    s_deleted_rbs.clear();
    t = glr::hiw_ensure(400, 700);
    gl.DeleteRenderbuffers = s_real_delete_rbs;
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(glr::rs.tile_n, 1);  // one tile replacing the first
    EXPECT_EQ(t->x0, 64);
    EXPECT_EQ(t->x1, 704);
    EXPECT_EQ(s_deleted_rbs, std::vector<GLuint>{first_rb}) << "the tile replaced is deleted";
    int w = 128, h = 64;
    bool logged = false;
    EXPECT_EQ(glr::stage_tex_grow(glr::rs.scratch_tex, &w, &h, 100, 100, "copy/stencil scratch", &logged), 1);
    EXPECT_EQ(w, 128);
    EXPECT_EQ(h, 100);
    TearDown();
    start(2, false);  // the whole VRAM fits at 2x: no window
    ASSERT_EQ(glr::rs.hiw, 0);
    EXPECT_EQ(glr::hiw_ensure(100, 420), nullptr);
    EXPECT_EQ(glr::rs.tile_n, 0);
}

// When one tile for both ranges would exceed the device's limit, the new
// range gets a tile of its own beside the first.
TEST_F(HiresWindowTest, ATileTooWideForTheDeviceBecomesTwo)
{
    setenv("PSX_GL_MAX_DIM", "1024", 1);
    start(2, false);
    glr::Tile* t = glr::hiw_ensure(100, 420);
    ASSERT_NE(t, nullptr);
    t = glr::hiw_ensure(400, 700);  // [64, 704) at 2x is 1280 wide
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(glr::rs.tile_n, 2);
    EXPECT_EQ(t->x0, 384);
    EXPECT_EQ(t->x1, 704);
    EXPECT_EQ(glr::rs.tiles[0].x0, 64);
    EXPECT_EQ(glr::rs.tiles[0].x1, 448);
    // [0, 128) meets only the first, which reaches past it: their union replaces it.
    t = glr::hiw_ensure(0, 100);
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(glr::rs.tile_n, 2);
    EXPECT_EQ((std::vector<int>{glr::rs.tiles[0].x0, glr::rs.tiles[0].x1, t->x0, t->x1}),
              (std::vector<int>{384, 704, 0, 448}));
}

// The memory budget counts the new tile and the tiles kept beside it, not the
// ones it replaces: with 12 MiB a 10 MiB tile may replace a 6 MiB one, but a
// tile that would have to sit beside it may not.
TEST_F(HiresWindowTest, TheBudgetCountsTheTilesKeptNotThoseReplaced)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    setenv("PSX_GL_VRAM_BUDGET_MB", "12", 1);
    start(2, false);
    unsetenv("PSX_GL_VRAM_BUDGET_MB");
    ASSERT_EQ(glr::rs.out_scale, 2);
    ASSERT_NE(glr::hiw_ensure(100, 420), nullptr);  // [64, 448): 6 MiB
    const glr::Tile* t = glr::hiw_ensure(400, 700);  // [64, 704): 10 MiB, replacing it
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(glr::rs.tile_n, 1);
    EXPECT_EQ((std::vector<int>{t->x0, t->x1}), (std::vector<int>{64, 704}));
    // [768, 960) beside it would make 13 MiB; one tile for all, 14 MiB.
    EXPECT_EQ(glr::hiw_ensure(800, 900), nullptr);
    EXPECT_EQ(glr::rs.tile_n, 1);
}

// The same when the tile replaced is not the first: with two 2 MiB tiles and
// 9 MiB, the union of the second with a new range (6 MiB) fits beside the first.
TEST_F(HiresWindowTest, TheBudgetLeavesOutAReplacedSecondTile)
{
    setenv("PSX_GL_MAX_DIM", "1024", 1);  // at 2x a tile holds at most 512 columns
    setenv("PSX_GL_VRAM_BUDGET_MB", "9", 1);
    start(2, false);
    unsetenv("PSX_GL_VRAM_BUDGET_MB");
    ASSERT_NE(glr::hiw_ensure(0, 128), nullptr);
    ASSERT_NE(glr::hiw_ensure(640, 768), nullptr);
    ASSERT_EQ(glr::rs.tile_n, 2);
    const glr::Tile* t = glr::hiw_ensure(700, 1000);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(glr::rs.tile_n, 2);
    EXPECT_EQ((std::vector<int>{glr::rs.tiles[0].x0, glr::rs.tiles[0].x1, t->x0, t->x1}),
              (std::vector<int>{0, 128, 640, 1024}));
}

// A quality setting changed while draws wait in the tiles' queue draws them
// first, with the setting they were made under.
TEST_F(HiresWindowTest, ASettingChangeDrawsTheTilesQueueFirst)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start(2, false);
    gp0({0x02202020, xy(0, 0), xy(1008, 511)});
    uint16_t px = 0;
    ASSERT_EQ(gl_renderer_fbo_peek(64, 0, 1, 1, &px), 1);
    ASSERT_NE(glr::hiw_ensure(100, 420), nullptr);
    const struct {
        const char* what;
        void (*change)();
    } changes[] = {{"dithering", [] { gl_renderer_set_dithering(2); }},
                   {"texture lod", [] { gl_renderer_set_texture_lod(1, 4); }},
                   {"accurate blending", [] { gl_renderer_set_accurate_blending(0); }}};
    for (const auto& c : changes) {
        // Waiting in its batch; the change sends it through the tiles' queue and draws that.
        gp0({0x300000FF, xy(100, 100), 0x00FF0000, xy(301, 111), 0x0000FF00, xy(121, 300)});
        ASSERT_GT(glr::flat.n, 0) << c.what;
        const uint64_t flushes = glr::rs.hq_flushes;
        c.change();
        EXPECT_EQ(glr::flat.n, 0) << c.what;
        EXPECT_TRUE(glr::rs.hq.empty()) << c.what;
        EXPECT_EQ(glr::rs.hq_flushes, flushes + 1) << c.what;
    }
    gl_renderer_set_dithering(1);
    gl_renderer_set_texture_lod(0, 1);
    gl_renderer_set_accurate_blending(1);
}

// A new tile starts from the 1x columns it covers, scaled up, and keeps what
// the tiles it meets already hold at the output scale: a shaded triangle drawn
// at 2x into the first tile is in the grown tile pixel for pixel.
TEST_F(HiresWindowTest, ANewTileStartsFromThe1xColumnsAndWhatOldTilesHold)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start(2, false);
    gp0({0x02202020, xy(0, 0), xy(1008, 511), 0x020000FF, xy(64, 0), xy(16, 1), 0x0200FF00, xy(96, 511),
         xy(16, 1)});  // a grey VRAM with a red mark on the first row and a green one on the last
    uint16_t corner = 0;
    ASSERT_EQ(gl_renderer_fbo_peek(64, 0, 1, 1, &corner), 1);  // everything drawn into the 1x surface
    EXPECT_EQ(corner, 0x001F);
    glr::Tile* t = glr::hiw_ensure(100, 420);
    ASSERT_NE(t, nullptr);
    const std::vector<uint8_t> first = read_tile(t, 2);
    const int w0 = (t->x1 - t->x0) * 2;
    const auto at = [](const std::vector<uint8_t>& px, int w, int x, int row) {  // rows from VRAM's top
        const uint8_t* p = &px[(size_t(row) * size_t(w) + size_t(x)) * 4];
        return std::array<int, 3>{p[0], p[1], p[2]};
    };
    EXPECT_EQ(at(first, w0, 0, 0), (std::array<int, 3>{248, 0, 0})) << "VRAM (64, 0): the top row";
    EXPECT_EQ(at(first, w0, 64, 1023), (std::array<int, 3>{0, 248, 0})) << "VRAM (96, 511): the bottom row";
    EXPECT_EQ(at(first, w0, 40, 0), (std::array<int, 3>{32, 32, 32}));
    // A shaded triangle drawn into the tile at 2x: its gradient is finer than the 1x columns'.
    gp0({0x300000FF, xy(100, 100), 0x00FF0000, xy(301, 111), 0x0000FF00, xy(121, 300)});
    ASSERT_EQ(gl_renderer_fbo_peek(64, 0, 1, 1, &corner), 1);  // the batch queued for the tile
    glr::hiw_flush_queue();
    const std::vector<uint8_t> drawn = read_tile(t, 2);
    // At 2x the shading differs between neighbouring pixels that one 1x pixel would cover.
    int fine = 0;
    for (int row = 0; row < 1024; row += 2)
        for (int x = 0; x < w0; x += 2) fine += at(drawn, w0, x, row) != at(drawn, w0, x + 1, row);
    EXPECT_GT(fine, 100);
    t = glr::hiw_ensure(400, 700);  // [64, 704) replaces it
    ASSERT_NE(t, nullptr);
    ASSERT_EQ(t->x0, 64);
    const std::vector<uint8_t> grown = read_tile(t, 2);
    const int w1 = (t->x1 - t->x0) * 2;
    int differing = 0;
    for (int row = 0; row < 1024; ++row)
        for (int x = 0; x < w0; ++x)
            if (at(grown, w1, x, row) != at(drawn, w0, x, row) && differing++ < 3)
                ADD_FAILURE() << "tile pixel (" << x << ", " << row << ")";
    EXPECT_EQ(differing, 0);
    EXPECT_EQ(at(grown, w1, w1 - 1, 600), (std::array<int, 3>{32, 32, 32})) << "beyond the old tile: the 1x columns";
}

// A draw still queued when a tile grows is in the grown tile once, as in the 1x
// columns: a semi-transparent rectangle is not blended twice.
TEST_F(HiresWindowTest, ADrawQueuedBeforeATileGrowsIsBlendedOnce)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start(2, false);
    gp0({0x02808080, xy(0, 0), xy(1008, 511)});  // grey
    ASSERT_NE(glr::hiw_ensure(100, 420), nullptr);
    gp0({0x620000FF, xy(420, 100), xy(50, 50)});  // red, averaged with the grey, across the tile's right edge
    glr::flush_batches(glr::SITE_PUBLIC_FLUSH);  // into the 1x surface and the queue
    const glr::Tile* t = glr::hiw_ensure(400, 700);  // [64, 704) replaces it
    ASSERT_NE(t, nullptr);
    glr::hiw_flush_queue();
    uint16_t once = 0;
    ASSERT_EQ(gl_renderer_fbo_peek(460, 120, 1, 1, &once), 1);
    ASSERT_NE(once, 0x001F);
    const int S = 2;
    const std::vector<uint8_t> tile = read_tile(t, S);
    const uint8_t* p = &tile[(size_t(120 * S) * size_t((t->x1 - t->x0) * S) + size_t((460 - t->x0) * S)) * 4];
    EXPECT_EQ(uint16_t((p[0] >> 3) | (p[1] >> 3) << 5 | (p[2] >> 3) << 10), once);
}

// A tile exactly as wide and as tall as the device allows, or exactly as large
// as the budget, is made; a budget of 0 sets no limit.
TEST_F(HiresWindowTest, TilesAtTheLimitsAreMade)
{
    struct Case {
        const char* max_dim;
        const char* budget;
        int x1;
    } cases[] = {{"1024", "64", 512}, {"4096", "12", 768}, {"4096", "0", 1024}};
    for (const Case& c : cases) {
        setenv("PSX_GL_HIRES_WINDOW", "1", 1);
        setenv("PSX_GL_MAX_DIM", c.max_dim, 1);
        setenv("PSX_GL_VRAM_BUDGET_MB", c.budget, 1);
        start(2, false);
        unsetenv("PSX_GL_VRAM_BUDGET_MB");
        ASSERT_EQ(glr::rs.out_scale, 2) << c.max_dim << " " << c.budget;
        const glr::Tile* t = glr::hiw_ensure(0, c.x1);
        ASSERT_NE(t, nullptr) << c.max_dim << " " << c.budget;
        EXPECT_EQ(t->x1, c.x1);
        TearDown();
    }
}

// A range that one tile for everything would not fit takes the union of the
// tiles it overlaps (replacing only those), else a tile of its own beside the
// others; with four tiles kept nothing more fits, which is said once.
TEST_F(HiresWindowTest, ARangeThatFitsNoMergeTakesTheUnionOfItsOverlapsOrATileOfItsOwn)
{
    setenv("PSX_GL_MAX_DIM", "1024", 1);  // at 2x a tile holds at most 512 columns
    start(2, false);
    const auto tiles = [] {
        std::vector<std::pair<int, int>> v;
        for (int i = 0; i < glr::rs.tile_n; ++i) v.emplace_back(glr::rs.tiles[i].x0, glr::rs.tiles[i].x1);
        return v;
    };
    using Tiles = std::vector<std::pair<int, int>>;
    ASSERT_NE(glr::hiw_ensure(0, 128), nullptr);
    ASSERT_NE(glr::hiw_ensure(640, 768), nullptr);
    EXPECT_EQ(tiles(), (Tiles{{0, 128}, {640, 768}})) << "[0, 768) is too wide: two tiles";
    const glr::Tile* t = glr::hiw_ensure(100, 400);  // [64, 448) overlaps the first tile only
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(tiles(), (Tiles{{640, 768}, {0, 448}}));
    EXPECT_EQ(t, &glr::rs.tiles[1]);
    ASSERT_NE(glr::hiw_ensure(900, 1000), nullptr);
    ASSERT_NE(glr::hiw_ensure(500, 600), nullptr);  // touches both neighbours, overlaps neither
    EXPECT_EQ(tiles(), (Tiles{{640, 768}, {0, 448}, {896, 1024}, {448, 640}}));
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(glr::hiw_ensure(780, 800), nullptr);
    EXPECT_EQ(glr::hiw_ensure(780, 800), nullptr);
    const std::string log = ::testing::internal::GetCapturedStdout();
    const std::string line = "lumivane: GL high-resolution window [768,832) at 2x does not fit beside 4 tiles (GPU limit 1024";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
    EXPECT_EQ(glr::rs.tile_n, 4);
    EXPECT_EQ(glr::hiw_ensure(700, 720), &glr::rs.tiles[0]) << "a covered range still finds its tile";
}

// A tile the device fails to make leaves the tiles as they were: the failure
// is said once, and without another way to fit the range it presents at 1x.
// Its objects are deleted, and an error pending from before an attempt does
// not count as its failure.
TEST_F(HiresWindowTest, ATileTheDeviceCannotMakeLeavesTheTilesAsTheyWere)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start(2, false);
    s_real_tile_storage = gl.RenderbufferStorage;
    s_real_delete_rbs = gl.DeleteRenderbuffers;
    gl.RenderbufferStorage = tile_storage_refusing_a_width;
    gl.DeleteRenderbuffers = delete_rbs_noting;
    s_refused_tile_width = 768;  // [64, 448) at 2x
    s_refused_rbs.clear(), s_deleted_rbs.clear();
    ::testing::internal::CaptureStdout();
    EXPECT_EQ(glr::hiw_ensure(100, 420), nullptr);
    EXPECT_EQ(glr::hiw_ensure(100, 420), nullptr);
    const std::string log = ::testing::internal::GetCapturedStdout();
    const std::string line = "lumivane: GL high-resolution window 768x1024 failed to allocate; that display presents at 1x\n";
    EXPECT_NE(log.find(line), std::string::npos) << log;
    EXPECT_EQ(log.find(line), log.rfind(line)) << "said once: " << log;
    EXPECT_EQ(glr::rs.tile_n, 0);
    EXPECT_EQ(glr::rs.hiw_grows, 0u);
    gl.RenderbufferStorage = s_real_tile_storage;
    gl.DeleteRenderbuffers = s_real_delete_rbs;
    ASSERT_EQ(s_refused_rbs.size(), 2u);
    for (GLuint rb : s_refused_rbs)  // every present retries: a failed tile must not leak
        EXPECT_NE(std::find(s_deleted_rbs.begin(), s_deleted_rbs.end(), rb), s_deleted_rbs.end()) << rb;
    gl.Enable(GLenum(0xFFFF));  // an error some earlier call left behind is not this tile's
    const glr::Tile* t = glr::hiw_ensure(100, 420);
    ASSERT_NE(t, nullptr) << "a device that can make it again gets the tile";
    EXPECT_EQ(glr::rs.tile_n, 1);
}

// A fill clears its rectangle in every tile it meets, at the output scale and
// to the pixel: colour, mask bit and mask stencil, as it does in 1x VRAM.
// Fills here cross a tile's right edge, another's left edge and the right
// edge of VRAM (wrapping into the first tile); a masked rectangle under them
// and a mask-checked one over them show the stencil.
TEST_F(HiresWindowTest, FillsClearTheirRectangleInEveryTileTheyMeet)
{
    setenv("PSX_GL_MAX_DIM", "1024", 1);
    start(2, false);
    ASSERT_NE(glr::hiw_ensure(0, 128), nullptr);
    ASSERT_NE(glr::hiw_ensure(640, 768), nullptr);
    ASSERT_EQ(glr::rs.tile_n, 2);
    gp0({0xE6000001, 0x6000FF00, xy(0, 0), (300u << 16) | 1023u, 0xE6000000});  // green, masked
    gp0({0x020000FF, xy(96, 40), (21u << 16) | 48u});                         // red over [96, 144)
    gp0({0x02FFFF00, xy(608, 100), (50u << 16) | 96u});                       // cyan over [608, 704)
    gp0({0x0200FFFF, xy(992, 200), (32u << 16) | 48u});                       // yellow, wrapping to [0, 16)
    gp0({0xE6000002, 0x60FF0000, xy(0, 0), (131u << 16) | 1023u, 0xE6000000});  // blue where unmasked
    glr::hiw_flush_queue();
    std::vector<uint16_t> native(1024 * 512);
    ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, native.data()), 1);
    EXPECT_EQ(native[45 * 1024 + 100], 0x7C00) << "the fill took the mask away";
    EXPECT_EQ(native[140 * 1024 + 650], 0x7FE0);
    EXPECT_EQ(native[210 * 1024 + 5], 0x03FF);
    EXPECT_EQ(native[50 * 1024 + 700], 0x83E0) << "masked green";
    constexpr int S = 2;
    int differing = 0;
    for (int i = 0; i < glr::rs.tile_n; ++i) {
        const glr::Tile* t = &glr::rs.tiles[i];
        const int tw = (t->x1 - t->x0) * S;
        const std::vector<uint8_t> tile = read_tile(t, S);
        for (int y = 0; y < 512 * S; ++y)
            for (int x = 0; x < tw; ++x) {
                const uint8_t* p = &tile[(size_t(y) * size_t(tw) + size_t(x)) * 4];
                const uint16_t v =
                    uint16_t((p[0] >> 3) | (p[1] >> 3) << 5 | (p[2] >> 3) << 10 | (p[3] >= 128 ? 0x8000 : 0));
                const uint16_t want = native[size_t(y / S) * 1024 + size_t(t->x0 + x / S)];
                if (v != want && differing++ < 5)
                    ADD_FAILURE() << "tile [" << t->x0 << "," << t->x1 << ") at " << x << "," << y << ": " << std::hex
                                  << v << " for " << want;
            }
    }
    EXPECT_EQ(differing, 0);
}

// A tile takes only what lies in each primitive's drawing area: a triangle
// reaching into the tile but clipped to columns left of it leaves the tile
// alone, and a one-row fill reaches the tile.
TEST_F(HiresWindowTest, ATileKeepsToEachPrimitivesDrawingArea)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start(2, false);
    glr::Tile* t = glr::hiw_ensure(100, 420);
    ASSERT_NE(t, nullptr);
    gp0({0xE3000000 | (10u << 10) | 0u, 0xE4000000 | (200u << 10) | 300u});  // columns 0..300
    gp0({0x200000FF, xy(0, 10), xy(300, 10), xy(0, 200)});                    // red, into the tile
    gp0({0xE3000000 | (10u << 10) | 0u, 0xE4000000 | (200u << 10) | 31u});   // columns 0..31
    gp0({0x20FF0000, xy(0, 10), xy(300, 10), xy(0, 200)});                    // blue, left of the tile
    gp0({0x0200FF00, xy(128, 300), xy(64, 1)});                               // one green row
    gp0({0xE3000000 | (220u << 10) | 150u, 0xE4000000 | (230u << 10) | 250u}); // columns 150..250, rows 220..230
    gp0({0x2000FFFF, xy(140, 210), xy(400, 210), xy(140, 270)});              // yellow, past the area each way
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1000u});                     // from VRAM's first row
    gp0({0x2000FFFF, xy(300, -4), xy(340, -4), xy(300, 20)});                 // yellow
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
    glr::hiw_flush_queue();
    const int S = 2, tw = (t->x1 - t->x0) * S;
    const std::vector<uint8_t> tile = read_tile(t, S);
    auto at = [&](int x, int y) {
        const uint8_t* p = &tile[(size_t(y * S) * tw + size_t((x - t->x0) * S)) * 4];
        return std::array<int, 3>{p[0] >> 3, p[1] >> 3, p[2] >> 3};
    };
    EXPECT_EQ(at(100, 20), (std::array<int, 3>{31, 0, 0})) << "the red triangle, not the blue one";
    EXPECT_EQ(at(150, 300), (std::array<int, 3>{0, 31, 0})) << "the one-row fill";
    // The area's edges are inclusive: its last column and row are drawn, none beyond.
    const std::array<int, 3> yellow{31, 31, 0}, none{0, 0, 0};
    for (const auto& [x, y, in] : {std::tuple{250, 225, true}, std::tuple{251, 225, false},
                                   std::tuple{150, 225, true}, std::tuple{149, 225, false},
                                   std::tuple{200, 230, true}, std::tuple{200, 231, false},
                                   std::tuple{200, 220, true}, std::tuple{200, 219, false},
                                   std::tuple{305, 0, true}})
        EXPECT_EQ(at(x, y), in ? yellow : none) << x << "," << y;
}

// A draw whose area lies in one of two tiles, or that has no rows, leaves the
// tile as it was.
TEST_F(HiresWindowTest, ADrawForOneTileLeavesTheOther)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    setenv("PSX_GL_MAX_DIM", "1024", 1);  // too narrow for one tile over both ranges
    start(2, false);
    ASSERT_NE(glr::hiw_ensure(100, 420), nullptr);
    ASSERT_NE(glr::hiw_ensure(600, 900), nullptr);
    ASSERT_EQ(glr::rs.tile_n, 2);
    const glr::Tile* a = glr::rs.tiles[0].x0 <= 200 && 200 < glr::rs.tiles[0].x1 ? &glr::rs.tiles[0] : &glr::rs.tiles[1];
    ASSERT_TRUE(a->x0 <= 200 && 200 < a->x1 && a->x1 <= 600);
    gp0({0xE3000000 | (10u << 10) | 100u, 0xE4000000 | (200u << 10) | 419u});  // the first tile's columns
    gp0({0x200000FF, xy(100, 10), xy(900, 10), xy(100, 200)});                // red
    gp0({0xE3000000 | (10u << 10) | 600u, 0xE4000000 | (200u << 10) | 899u});  // the second tile's
    gp0({0x20FF0000, xy(100, 10), xy(900, 10), xy(100, 200)});                // blue
    gp0({0xE3000000 | (200u << 10) | 100u, 0xE4000000 | (190u << 10) | 419u}); // no rows at all
    gp0({0x2000FF00, xy(100, 10), xy(900, 10), xy(100, 200)});                // green
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
    glr::hiw_flush_queue();
    const int S = 2, tw = (a->x1 - a->x0) * S;
    const std::vector<uint8_t> tile = read_tile(a, S);
    const uint8_t* p = &tile[(size_t(20 * S) * tw + size_t((200 - a->x0) * S)) * 4];
    EXPECT_EQ((std::array<int, 3>{p[0] >> 3, p[1] >> 3, p[2] >> 3}), (std::array<int, 3>{31, 0, 0}));
}

// The tile holds the corpus at the output scale: each block's top-left pixel
// decodes to what GL's 1x VRAM holds there, except on triangle edges. Copies
// are redone in the tile from the output-scale source columns.
TEST_F(HiresWindowTest, TilesReplayTheBatchesAtTheOutputScale)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    start(2, false);
    glr::Tile* t = glr::hiw_ensure(0, 320);
    ASSERT_NE(t, nullptr);
    Gp0Stream s;
    corpus_textures(s);
    for (const CorpusCase& c : gp0_corpus())
        if (std::string(c.name) == "triangles" || std::string(c.name) == "rectangles" ||
            std::string(c.name) == "copies")
            c.build(s);
    gp0(s.words);
    std::vector<uint16_t> native(1024 * 512);
    ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, native.data()), 1);
    glr::hiw_flush_queue();
    const int S = 2, tw = (t->x1 - t->x0) * S;
    const std::vector<uint8_t> tile = read_tile(t, S);
    int differing = 0, drawn = 0;
    for (int y = 256; y < 512; ++y) {
        for (int x = t->x0; x < t->x1; ++x) {
            const uint8_t* p = &tile[(size_t(y * S) * tw + size_t((x - t->x0) * S)) * 4];
            const uint16_t v =
                uint16_t((p[0] >> 3) | (p[1] >> 3) << 5 | (p[2] >> 3) << 10 | (p[3] >= 128 ? 0x8000 : 0));
            drawn += native[y * 1024 + x] != 0;
            if (v != native[y * 1024 + x] && !s.near_edge(x, y)) ++differing;
        }
    }
    EXPECT_GT(drawn, 10000);
    EXPECT_EQ(differing, 0);
}

// A render pass puts back only its own window, so what it draws may not reach
// past it: VRAM around the window stays as the game left it.
TEST_F(DrawTest, ARenderPassDrawsOnlyInsideItsWindow)
{
    start(2, false);
    ASSERT_EQ(gl_renderer_stereo_begin(64, 32, 128, 96, 0), 1);
    gp0({0x200000FF, xy(0, 0), xy(400, 0), xy(0, 400)});  // red over the window and beyond
    gl_renderer_flush_cpu_uploads();
    uint8_t inside[4] = {}, left[4] = {}, right[4] = {}, below[4] = {};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::rs.hr_fbo);
    gl.ReadPixels(100 * 2, 50 * 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, inside);
    gl.ReadPixels(40 * 2, 50 * 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, left);
    gl.ReadPixels(250 * 2, 50 * 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, right);
    gl.ReadPixels(100 * 2, 140 * 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, below);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    EXPECT_EQ(inside[0], 248) << "the pass draws in its window";
    EXPECT_EQ(left[0], 0);
    EXPECT_EQ(right[0], 0);
    EXPECT_EQ(below[0], 0);
    // At the window's edges (columns 64..191, lines 32..127), in hi-res pixels: the first and last are drawn, the
    // next ones are not.
    const auto hr_red = [](int x, int y) {
        uint8_t p[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::rs.hr_fbo);
        gl.ReadPixels(x, y, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return p[0];
    };
    const struct {
        int x, y;
        uint8_t red;
    } edges[] = {{2 * 64, 100, 248},  {2 * 64 - 1, 100, 0}, {2 * 191 + 1, 100, 248}, {2 * 192, 100, 0},
                 {2 * 193 + 1, 100, 0}, {200, 2 * 32, 248},  {200, 2 * 32 - 1, 0},     {200, 2 * 127 + 1, 248},
                 {200, 2 * 128, 0},     {200, 2 * 129 + 1, 0}};
    for (const auto& e : edges) EXPECT_EQ(hr_red(e.x, e.y), e.red) << e.x << "," << e.y;
    // A drawing area beside the window, or below it, leaves the pass nothing to draw.
    gp0({0xE3000000 | 300u, 0xE4000000 | (200u << 10) | 400u, 0x200000FF, xy(0, 0), xy(1000, 0), xy(0, 500)});
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(hr_red(2 * 300, 100), 0) << "drawing area right of the window";
    gp0({0xE3000000 | (150u << 10), 0xE4000000 | (200u << 10) | 400u, 0x200000FF, xy(0, 0), xy(1000, 0), xy(0, 500)});
    gl_renderer_flush_cpu_uploads();
    EXPECT_EQ(hr_red(200, 2 * 150), 0) << "drawing area below the window";
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
    ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
    gl_renderer_sync_cpu();
    const std::pair<int, int> spots[] = {{100, 50}, {40, 50}, {250, 50}, {100, 140}, {10, 10}};
    for (const auto& [x, y] : spots) EXPECT_EQ(px(x, y), 0) << x << "," << y;
    // Without a pass the same triangle fills the drawing area as before.
    gp0({0x200000FF, xy(0, 0), xy(400, 0), xy(0, 400)});
    gl_renderer_sync_cpu();
    EXPECT_EQ(px(250, 50) & 0x7FFF, 0x001F);
}

// Per-triangle precision inputs hold only when flagged valid with every
// weight or depth above 0, and last until the next triangle: a rectangle in
// between leaves them set.
// The drawing area's last column and row are drawn, the next ones are not.
TEST_F(DrawTest, TheDrawingAreaIncludesItsLastColumnAndRow)
{
    for (int scale : {1, 2}) {
        start(scale, false);
        gp0({0xE3000000 | (10u << 10) | 10u, 0xE4000000 | (99u << 10) | 99u});
        gp0({0x200000FF, xy(0, 0), xy(300, 0), xy(0, 300)});
        gl_renderer_sync_cpu();
        EXPECT_EQ(px(99, 50) & 0x7FFF, 0x001F) << scale;
        EXPECT_EQ(px(50, 99) & 0x7FFF, 0x001F) << scale;
        EXPECT_EQ(px(100, 50), 0) << scale;
        EXPECT_EQ(px(50, 100), 0) << scale;
        EXPECT_EQ(px(9, 50), 0) << scale;
        TearDown();
    }
}

TEST_F(DrawTest, PrecisionInputsAreValidOnlyWithPositiveWeightsAndLastOneTriangle)
{
    start(1, false);
    const GpuBackend& b = *gl_backend_get();
    struct Case {
        int valid;
        float w[3];
        int expected;
    } cases[] = {{1, {1, 2, 3}, 1}, {0, {1, 2, 3}, 0}, {1, {0, 2, 3}, 0}, {1, {1, 0, 3}, 0}, {1, {1, 2, 0}, 0}};
    for (const Case& c : cases) {
        b.set_perspective_triangle(c.valid, c.w[0], c.w[1], c.w[2]);
        EXPECT_EQ(glr::gs.pq_valid, c.expected) << c.valid << " " << c.w[0] << c.w[1] << c.w[2];
        b.set_depth_triangle(c.valid, c.w[0], c.w[1], c.w[2]);
        EXPECT_EQ(glr::gs.pz_valid, c.expected) << c.valid << " " << c.w[0] << c.w[1] << c.w[2];
    }
    b.set_precise_triangle(1, 1 << 16, 0, 9 << 16, 0, 0, 9 << 16);
    b.set_depth_triangle(1, 100, 100, 100);
    b.draw_flat_rect(100, 100, 4, 4, 0x1F);
    EXPECT_EQ(glr::gs.pc_valid, 1);
    EXPECT_EQ(glr::gs.pz_valid, 1);
    b.draw_flat_triangle(1, 0, 9, 0, 0, 9, 0x1F);
    EXPECT_EQ(glr::gs.pc_valid + glr::gs.pq_valid + glr::gs.pz_valid, 0);
}

// A skipped field leaves the rows of its parity untouched, at 1x and above.
TEST_F(DrawTest, ASkippedFieldLeavesItsRowsUndrawn)
{
    for (int scale : {1, 2}) {
        start(scale, false);
        const GpuBackend& b = *gl_backend_get();
        for (int field : {0, 1, -1}) {
            b.set_skip_field(field);
            const int x = 16 * (field + 2);
            b.draw_flat_rect(x, 20, 8, 6, 0x7C1F);
            gl_renderer_flush_cpu_uploads();
            std::vector<uint16_t> out(8 * 6);
            ASSERT_EQ(gl_renderer_fbo_peek(x, 20, 8, 6, out.data()), 1);
            for (int row = 0; row < 6; ++row)
                EXPECT_EQ(out[size_t(row) * 8 + 3], field >= 0 && ((20 + row) & 1) == field ? 0 : 0x7C1F)
                    << "scale " << scale << " field " << field << " row " << row;
        }
        TearDown();
    }
}

}  // namespace
