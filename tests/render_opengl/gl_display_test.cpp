// Display settings, CPU-image presents, dynamic resolution and temporal
// blending of the OpenGL renderer, on Mesa's software rasteriser.
#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <stb_image.h>

#include "gl_fixture.h"
#include "gp0_corpus.h"
#include "platform/platform.h"
#include "platform/platform_video.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/video_timing.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/gl_passes.h"
#include "tests/present/test_display.h"
#include "tests/support/fresh_process.h"

namespace {

class EnvGuard {
public:
    ~EnvGuard()
    {
        for (const char* v : {"PSX_GL_MAX_DIM", "PSX_GL_VRAM_BUDGET_MB", "PSX_GL_HIRES_WINDOW"}) unsetenv(v);
    }
};

TEST(DisplaySettings, AspectAndGammaAreKeptInRange)
{
    // An aspect with a side not above zero falls back to 4:3.
    for (auto [n, d] : {std::pair{16, 0}, {0, 9}, {-16, 9}, {16, -9}}) {
        gl_renderer_set_display_aspect(21, 9);
        EXPECT_EQ(gl_renderer_set_display_aspect(n, d), 4) << n << ":" << d;
        EXPECT_EQ((std::pair{glr::settings.aspect_num, glr::settings.aspect_den}), (std::pair{4, 3}));
    }
    EXPECT_EQ(gl_renderer_set_display_aspect(16, 9), 16);
    EXPECT_EQ(glr::settings.aspect_den, 9);
    gl_renderer_set_display_aspect(4, 3);
    struct Case {
        float in, want;
    } cases[] = {{1.004f, 1.0f}, {0.2f, 0.5f}, {7.0f, 3.0f}, {std::numeric_limits<float>::quiet_NaN(), 1.0f},
                 {2.2f, 2.2f}};
    for (const Case& c : cases) {
        gl_renderer_set_post_gamma(c.in);
        EXPECT_FLOAT_EQ(gl_renderer_get_post_gamma(), c.want) << c.in;
    }
    // A change forces two presents; the same value again forces nothing more.
    gl_renderer_set_post_gamma(1.0f);
    int32_t forced = 0;
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, &forced);
    EXPECT_EQ(forced, 2);
    glr::coh.force_present_remaining = 0;
    gl_renderer_set_post_gamma(1.0f);
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, &forced);
    EXPECT_EQ(forced, 0);
    float strength = 0;
    EXPECT_EQ(gl_renderer_set_scanlines(1, 3.0f), 1);
    EXPECT_EQ(gl_renderer_get_scanlines(&strength), 1);
    EXPECT_FLOAT_EQ(strength, 1.0f);
    for (float bad : {-0.5f, std::numeric_limits<float>::quiet_NaN(), std::numeric_limits<float>::infinity()}) {
        gl_renderer_set_scanlines(1, bad);
        gl_renderer_get_scanlines(&strength);
        EXPECT_FLOAT_EQ(strength, 0.0f) << bad;
    }
    EXPECT_EQ(gl_renderer_set_scanlines(7, 0.25f), 1);
    gl_renderer_get_scanlines(&strength);
    EXPECT_FLOAT_EQ(strength, 0.25f);
    EXPECT_EQ(gl_renderer_set_scanlines(0, 0.5f), 0);
    EXPECT_EQ(gl_renderer_get_scanlines(nullptr), 0);

    // The movie filter takes 0..3 and keeps its value for anything else.
    gl_renderer_set_fmv_filter(3);
    for (uint32_t bad : {4u, 0xFFFFFFFFu}) {
        gl_renderer_set_fmv_filter(bad);
        EXPECT_EQ(glr::settings.fmv_filter, 3) << bad;
    }
    gl_renderer_set_fmv_filter(0);
    EXPECT_EQ(glr::settings.fmv_filter, 0);
    EXPECT_EQ(gl_renderer_set_fmv_chroma_smoothing(5), 1);
    EXPECT_EQ(gl_renderer_fmv_chroma_smoothing(), 1);
    EXPECT_EQ(gl_renderer_set_fmv_chroma_smoothing(0), 0);
    EXPECT_EQ(gl_renderer_note_present_depth24(3), 1);
    EXPECT_EQ(gl_renderer_note_present_depth24(0), 0);
}

class ScaleTest : public GlTest {
protected:
    // 4x with dynamic resolution on and a current 16:9 wide surface for the
    // 320-column display at VRAM column 0.
    void start_wide(bool fast)
    {
        start(4, false);
        gl_renderer_set_wide_fast(fast ? 1 : 0);
        glb_wide_configure(426, 53);
        glb_wide_set_target(0);
        ASSERT_NE(glr::wide.cur, 0u);
        ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    }
    EnvGuard env_;
};

TEST_F(ScaleTest, WideAspectsFitTheTextureLimit)
{
    // 4096 columns cannot hold VRAM at 8x, so the displayed area is drawn at 8x in the hi-res window.
    setenv("PSX_GL_MAX_DIM", "4096", 1);
    start(8, false);
    GlScaleInfo info{};
    ASSERT_EQ(gl_renderer_scale_info(&info), 1);
    EXPECT_EQ(info.output_scale, 8);
    EXPECT_EQ(info.scale_ceiling, 8);
    int32_t num = 16, den = 9;
    EXPECT_EQ(gl_renderer_fit_wide_aspect(320, &num, &den), 0);  // 426 columns fit in 512
    num = 32, den = 9;
    EXPECT_EQ(gl_renderer_fit_wide_aspect(320, &num, &den), 1);  // 854 do not
    EXPECT_EQ(num, 511);
    EXPECT_EQ(den, 240);
}

TEST_F(ScaleTest, TheScaleReportDescribesTheShownHiResTile)
{
    // 8x in 4096 columns: VRAM at 1x, the displayed columns at 8x in tiles.
    setenv("PSX_GL_MAX_DIM", "4096", 1);
    start(8, false);
    GlScaleInfo info{};
    ASSERT_EQ(gl_renderer_scale_info(&info), 1);
    EXPECT_EQ((std::vector<int32_t>{info.requested_scale, info.output_scale, info.hr_scale, info.windowed,
                                    info.fbo_w, info.fbo_h, info.alloc_scale}),
              (std::vector<int32_t>{8, 8, glr::rs.hr_scale, 1, 1024 * glr::rs.alloc_scale,
                                    512 * glr::rs.alloc_scale, glr::rs.dyn_ceiling}));
    EXPECT_EQ(glr::rs.hr_scale, 1);
    EXPECT_EQ(glr::rs.alloc_scale, 1);
    EXPECT_EQ((std::pair{info.drawable_w, info.drawable_h}), (std::pair{0, 0})) << "an off-screen context has no window";

    // The tile reported is the one holding the last shown columns, else the first.
    glr::Tile tiles[glr::kMaxTiles];
    std::copy(std::begin(glr::rs.tiles), std::end(glr::rs.tiles), std::begin(tiles));
    const int32_t tile_n = glr::rs.tile_n, last_x0 = glr::rs.hiw_last_x0, last_x1 = glr::rs.hiw_last_x1;
    const uint64_t grows = glr::rs.hiw_grows;
    glr::rs.tile_n = 3;
    glr::rs.tiles[0].x0 = 0, glr::rs.tiles[0].x1 = 320;
    glr::rs.tiles[1].x0 = 320, glr::rs.tiles[1].x1 = 640;
    glr::rs.tiles[2].x0 = 700, glr::rs.tiles[2].x1 = 1023;
    glr::rs.hiw_grows = 5;
    struct Case {
        int32_t last_x0, last_x1, x, w;
    } cases[] = {{320, 640, 320, 320}, {330, 600, 320, 320}, {700, 1023, 700, 323}, {0, 320, 0, 320},
                 {300, 400, 0, 320},   {400, 400, 0, 320},   {500, 400, 0, 320},   {640, 700, 0, 320}};
    for (const Case& c : cases) {
        glr::rs.hiw_last_x0 = c.last_x0, glr::rs.hiw_last_x1 = c.last_x1;
        info = GlScaleInfo{};
        gl_renderer_scale_info(&info);
        EXPECT_EQ((std::vector<int32_t>{info.hires_window_x, info.hires_window_w, info.hires_fbo_w, info.hires_fbo_h}),
                  (std::vector<int32_t>{c.x, c.w, c.w * 8, 512 * 8}))
            << c.last_x0 << "-" << c.last_x1;
        // 963 columns at 8x, four bytes a pixel over 512 rows: 963 x 256 KiB = 240.75 MiB.
        EXPECT_EQ((std::vector<int32_t>{info.hires_window_tiles, info.hires_window_grows, info.hires_window_mib}),
                  (std::vector<int32_t>{3, 5, 240}));
    }
    // At 1x the same columns take 963 x 4 KiB, under 4 MiB.
    glr::rs.out_scale = 1;
    info = GlScaleInfo{};
    gl_renderer_scale_info(&info);
    EXPECT_EQ((std::vector<int32_t>{info.hires_fbo_w, info.hires_fbo_h, info.hires_window_mib}),
              (std::vector<int32_t>{320, 512, 3}));
    // 711 columns at 3x: 6 399 x 4 KiB is 4 KiB short of 25 MiB.
    glr::rs.out_scale = 3;
    glr::rs.tile_n = 2;
    glr::rs.tiles[1].x1 = 711;
    const int32_t dyn_ceiling = glr::rs.dyn_ceiling;
    glr::rs.dyn_ceiling = 4;
    info = GlScaleInfo{};
    gl_renderer_scale_info(&info);
    EXPECT_EQ((std::vector<int32_t>{info.hires_window_mib, info.alloc_scale}), (std::vector<int32_t>{24, 4}));
    glr::rs.dyn_ceiling = dyn_ceiling;
    glr::rs.out_scale = 8;
    // One tile is reported even when the shown columns lie outside it.
    glr::rs.tile_n = 1;
    glr::rs.hiw_last_x0 = 400, glr::rs.hiw_last_x1 = 500;
    info = GlScaleInfo{};
    gl_renderer_scale_info(&info);
    EXPECT_EQ((std::vector<int32_t>{info.hires_window_x, info.hires_window_w, info.hires_window_tiles}),
              (std::vector<int32_t>{0, 320, 1}));
    const int32_t clamp_reason = glr::rs.clamp_reason, retries = glr::rs.retries;
    glr::rs.clamp_reason = 6, glr::rs.retries = 3;
    glr::rs.tile_n = 0;
    info = GlScaleInfo{};
    gl_renderer_scale_info(&info);
    EXPECT_EQ((std::pair{info.clamp_reason, info.alloc_retries}), (std::pair{6, 3}));
    glr::rs.clamp_reason = clamp_reason, glr::rs.retries = retries;
    EXPECT_EQ((std::vector<int32_t>{info.hires_window_x, info.hires_window_w, info.hires_fbo_w, info.hires_window_mib}),
              (std::vector<int32_t>{0, 0, 0, 0}));
    std::copy(std::begin(tiles), std::end(tiles), std::begin(glr::rs.tiles));
    glr::rs.tile_n = tile_n, glr::rs.hiw_last_x0 = last_x0, glr::rs.hiw_last_x1 = last_x1;
    glr::rs.hiw_grows = grows;

    // Without a usable context nothing is drawn at any scale.
    glr::rs.usable = 0;
    glr::rs.dyn_ceiling = 4;
    info = GlScaleInfo{};
    EXPECT_EQ(gl_renderer_scale_info(&info), 0);
    glr::rs.dyn_ceiling = dyn_ceiling;
    EXPECT_EQ((std::vector<int32_t>{info.requested_scale, info.output_scale, info.fbo_w, info.fbo_h, info.hr_scale,
                                    info.alloc_scale, info.texture_limit}),
              (std::vector<int32_t>{8, 0, 0, 0, 0, 0, 4096}));
    glr::rs.usable = 1;
    EXPECT_EQ(gl_renderer_scale_info(nullptr), 0);
}

TEST_F(ScaleTest, ALiveChangeFitsTheLimitAndTheBudget)
{
    struct Case {
        const char *max_dim, *budget;
        int32_t want;
    } cases[] = {{"4096", nullptr, 4}, {nullptr, "100", 5}};
    for (const Case& c : cases) {
        setenv("PSX_GL_HIRES_WINDOW", "0", 1);
        c.max_dim ? setenv("PSX_GL_MAX_DIM", c.max_dim, 1) : unsetenv("PSX_GL_MAX_DIM");
        c.budget ? setenv("PSX_GL_VRAM_BUDGET_MB", c.budget, 1) : unsetenv("PSX_GL_VRAM_BUDGET_MB");
        start(2, false);
        EXPECT_EQ(gl_renderer_internal_scale_live_capable(), 1);
        EXPECT_EQ(gl_renderer_set_internal_scale_live(8), c.want);
        GlScaleInfo info{};
        gl_renderer_scale_info(&info);
        EXPECT_EQ(info.output_scale, c.want);
        EXPECT_EQ(info.fbo_w, 1024 * c.want);
        gl_renderer_shutdown();
    }
}

TEST_F(ScaleTest, TheReportedCeilingFollowsTheTextureLimitElseTheBudget)
{
    start(1, false);
    const int32_t max_dim = glr::rs.max_dim;
    const uint64_t budget = glr::rs.budget;
    constexpr uint64_t MiB = 1ull << 20;
    // A texture limit decides alone (512 rows a scale step); without one, the
    // largest scale whose 4 MiB-per-step-squared image fits the budget.
    struct Case {
        int32_t max_dim;
        uint64_t budget;
        int32_t ceiling;
    } cases[] = {{32768, 0, 32},        {16384, 100 * MiB, 32}, {4096, 0, 8},          {1023, 0, 1},
                 {1, 0, 1},             {0, 0, 32},             {0, 100 * MiB, 5},     {0, 16 * MiB, 2},
                 {0, 15 * MiB, 1},      {0, 3 * MiB, 1},        {0, 4095 * MiB, 31},   {0, 4096 * MiB, 32},
                 {0, 8192 * MiB, 32}};
    for (const Case& c : cases) {
        glr::rs.max_dim = c.max_dim;
        glr::rs.budget = c.budget;
        GlScaleInfo info{};
        gl_renderer_scale_info(&info);
        EXPECT_EQ(info.scale_ceiling, c.ceiling) << c.max_dim << " " << c.budget / MiB;
        EXPECT_EQ(info.budget_mib, int32_t(c.budget / MiB));
        EXPECT_EQ(info.texture_limit, c.max_dim);
    }
    glr::rs.max_dim = max_dim;
    glr::rs.budget = budget;
}

TEST_F(ScaleTest, AWideAspectIsNarrowedToTheWidestSurfaceTheLimitAllows)
{
    start(1, false);
    struct {
        int32_t usable, max_dim, out_scale, dyn_ceiling;
    } const saved{glr::rs.usable, glr::rs.max_dim, glr::rs.out_scale, glr::rs.dyn_ceiling};
    // The surface holds L / s columns at scale s (none when VRAM's 512 rows do
    // not fit); a wider aspect becomes 4 x (widest - 1) : 3 x width, reduced,
    // or 4:3 when that is no wider than the display.
    struct Case {
        int32_t usable, limit, out_scale, dyn_ceiling, width, num, den;
        int32_t ret, want_num, want_den;
    } cases[] = {
        {1, 4096, 8, 0, 320, 16, 9, 0, 16, 9},      // 426 columns fit in 512
        {1, 4096, 8, 0, 320, 32, 9, 1, 511, 240},   // 854 do not
        {1, 4096, 8, 0, 384, 16, 9, 0, 16, 9},      // exactly 512
        {1, 4096, 8, 0, 600, 4, 3, 1, 4, 3},        // the display alone is too wide
        {1, 4096, 8, 0, 512, 16, 9, 1, 4, 3},       // or as wide as the surface
        {1, 4096, 8, 0, 510, 16, 9, 1, 1022, 765},  // two columns narrower: 511 columns are still wider
        {1, 4096, 9, 0, 320, 16, 9, 1, 4, 3},       // 9x cannot hold 512 rows
        {1, 4096, 9, 0, 1, 32, 9, 1, 4, 3},         // nor a display one column wide
        {1, 4096, 9, 0, 2, 4, 3, 1, 4, 3},          // a surface of one column holds no display of two
        {1, 1, 1, 0, 320, 32, 9, 1, 4, 3},          // a limit of one column
        {1, 8192, 8, 16, 320, 32, 9, 1, 511, 240},  // the dynamic ceiling sets the scale
        {1, 8192, 16, 8, 320, 32, 9, 1, 511, 240},
        {1, 675, 1, 0, 450, 2, 1, 1, 1348, 675},    // each margin rounds to the nearest column: 676 > 675
        {1, 676, 1, 0, 450, 2, 1, 0, 2, 1},
        {1, 565, 1, 0, 502, 3, 2, 0, 3, 2},         // a margin of 31.375 rounds to 31: 564 fit
        {1, 4096, 8, 0, 500, 3, 2, 1, 511, 375},    // 3:2 is wider than 4:3
        {1, 4096, 8, 0, 520, 5, 4, 1, 4, 3},        // 5:4 is narrower: no margins taken off
        {1, 4096, 8, 0, 320, -32, 9, 0, -32, 9},    // no aspect: the display itself
        {1, 4096, 8, 0, 320, 32, 0, 0, 32, 0},
        {0, 4096, 8, 0, 320, 32, 9, 0, 32, 9},      // no usable context
        {1, 0, 8, 0, 320, 32, 9, 0, 32, 9},         // no limit known
        {1, 4096, 8, 0, 0, 32, 9, 0, 32, 9},        // no display width
    };
    for (const Case& c : cases) {
        glr::rs.usable = c.usable;
        glr::rs.max_dim = c.limit;
        glr::rs.out_scale = c.out_scale;
        glr::rs.dyn_ceiling = c.dyn_ceiling;
        int32_t num = c.num, den = c.den;
        EXPECT_EQ(gl_renderer_fit_wide_aspect(c.width, &num, &den), c.ret) << c.limit << " " << c.width;
        EXPECT_EQ(num, c.want_num) << c.limit << " " << c.width;
        EXPECT_EQ(den, c.want_den) << c.limit << " " << c.width;
    }
    int32_t num = 32;
    EXPECT_EQ(gl_renderer_fit_wide_aspect(320, &num, nullptr), 0);
    EXPECT_EQ(gl_renderer_fit_wide_aspect(320, nullptr, &num), 0);
    glr::rs.usable = saved.usable;
    glr::rs.max_dim = saved.max_dim;
    glr::rs.out_scale = saved.out_scale;
    glr::rs.dyn_ceiling = saved.dyn_ceiling;
}

TEST_F(ScaleTest, TextureBanksDrawOnlyWhereTheGpuCopyHasTheSayAlone)
{
    // Banks need a usable context, no native HD authority, and no dual raster
    // keeping the CPU copy authoritative.
    start(1, true);
    struct Case {
        int32_t usable, hd_native, dual, want;
    } cases[] = {{1, 0, 0, 1}, {1, 0, 1, 0}, {1, 1, 0, 0}, {0, 0, 0, 0}, {0, 1, 1, 0}};
    for (const Case& c : cases) {
        glr::rs.usable = c.usable;
        glr::coh.hd_native_authority = c.hd_native;
        glr::settings.cpu_auth_dual = c.dual;
        EXPECT_EQ(gl_renderer_texture_banks_supported(), c.want) << c.usable << c.hd_native << c.dual;
    }
    glr::rs.usable = 1;
    glr::coh.hd_native_authority = 0;
    glr::settings.cpu_auth_dual = 1;
}

// Reads columns [0, w) x rows [0, h) of the hi-res surface (VRAM pixels).
std::vector<uint32_t> surface(int w, int h)
{
    glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
    const int S = glr::rs.hr_scale;
    std::vector<uint32_t> px(size_t(w * S) * size_t(h * S));
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::rs.hr_fbo);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 4);
    gl.ReadPixels(0, 0, w * S, h * S, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return px;
}

TEST_F(ScaleTest, StepsKeepTheDisplayDetailAndReseedTheRest)
{
    constexpr int W = 720, H = 240;
    start(4, false);
    gp1(0x03000000);  // display on: 320x240 at VRAM (0, 0)
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    ASSERT_EQ(d.disabled, 0);
    ASSERT_EQ(d.display_x, 0);
    ASSERT_GE(d.width, 200);
    ASSERT_LE(d.width, 400);
    gp0({0x2000FF00, xy(420, 0), xy(700, 30), xy(430, 230)});  // outside the display
    gp0({0xE3000000, 0xE4000000 | (199u << 10) | 199u});         // drawing area inside it
    gp0({0x200000FF, xy(0, 0), xy(190, 20), xy(20, 190)});
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    const std::vector<uint32_t> a4 = surface(W, H);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    const std::vector<uint32_t> a2 = surface(W, H);
    // Inside the display each 2x sub-pixel is the 4x sub-pixel at the same place, not the pixel's 1x colour.
    int shrink_mismatch = 0, shrink_lost = 0;
    for (int y = 0; y < H * 2; ++y)
        for (int x = 0; x < d.width * 2; ++x) {
            const uint32_t now = a2[size_t(y) * W * 2 + size_t(x)];
            shrink_mismatch += now != a4[size_t(2 * y) * W * 4 + size_t(2 * x)];
            shrink_lost += now != a4[size_t(y & ~1) * 2 * W * 4 + size_t(x & ~1) * 2];
        }
    EXPECT_EQ(shrink_mismatch, 0);
    EXPECT_GT(shrink_lost, 0) << "the triangle's edge has sub-pixel detail to keep";
    ASSERT_EQ(gl_renderer_step_internal_scale_now(9), 1);  // clamped to the ceiling
    EXPECT_EQ(glr::rs.hr_scale, 4);
    const std::vector<uint32_t> b4 = surface(W, H);
    int display_mismatch = 0, outside_mismatch = 0, outside_lost = 0;
    for (int y = 0; y < H * 4; ++y)
        for (int x = 0; x < W * 4; ++x) {
            const uint32_t now = b4[size_t(y) * W * 4 + size_t(x)];
            if (x < d.width * 4) {
                display_mismatch += now != a2[size_t(y / 2) * W * 2 + size_t(x / 2)];
            } else if (x >= 400 * 4) {
                outside_mismatch += now != a4[size_t(y & ~3) * W * 4 + size_t(x & ~3)];
                outside_lost += now != a4[size_t(y) * W * 4 + size_t(x)];
            }
        }
    EXPECT_EQ(display_mismatch, 0);  // scale-2 detail, each sub-pixel repeated
    EXPECT_EQ(outside_mismatch, 0);  // 1x content upscaled
    EXPECT_GT(outside_lost, 0);      // the diagonal edge lost its hi-res steps there
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.applied, 2u);
    EXPECT_EQ(st.last_from, 2);
    EXPECT_EQ(st.last_to, 4);
    EXPECT_EQ(st.rects_kept, 1);  // the drawing area lies inside the display
    // One beside it is kept too, and only it: a red block right of it is re-seeded, not overdrawn.
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
    gp0({0x600000FF, xy(760, 10), xy(140, 90)});
    gp0({0xE3000000 | 420u, 0xE4000000 | (239u << 10) | 719u});
    const std::vector<uint32_t> c4 = surface(1024, H);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.rects_kept, 2);
    const std::vector<uint32_t> c2 = surface(1024, H);
    int kept_mismatch = 0, right_mismatch = 0;
    for (int y = 0; y < H; ++y)
        for (int x = 420; x < 1024; ++x) {
            const uint32_t was = c4[size_t(y) * 4 * 1024 * 4 + size_t(x) * 4], now = c2[size_t(y) * 2 * 1024 * 2 + size_t(x) * 2];
            (x < 720 ? kept_mismatch : right_mismatch) += now != was;
        }
    EXPECT_EQ(kept_mismatch, 0) << "the drawing area beside the display";
    EXPECT_EQ(right_mismatch, 0) << "right of it, the red block and the black around it";
    EXPECT_EQ(c2[size_t(50) * 2 * 1024 * 2 + size_t(800) * 2] & 0xFFFFFFu, 0x0000F8u) << "red stays red";
}

// Pixels whose mask bit is set stay protected from checked draws after a step.
TEST_F(ScaleTest, MaskBitsHoldAcrossAStep)
{
    start(4, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    Gp0Stream s;
    s.upload(300, 300, 4, 1, {0x801F, 0x801F, 0x801F, 0x801F});
    gp0(s.words);
    gl_renderer_flush_cpu_uploads();
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    s = Gp0Stream{};
    s.mask(false, true);
    s.rect(Gp0Stream::rgb(0, 248, 0), false, 296, 296, 12, 8);
    s.mask(false, false);
    gp0(s.words);
    uint16_t row[12] = {};
    ASSERT_EQ(gl_renderer_fbo_peek(296, 300, 12, 1, row), 1);
    for (int x = 0; x < 12; ++x) EXPECT_EQ(row[x], x >= 4 && x < 8 ? 0x801F : 0x03E0) << x;
}

// A native-wide surface follows a step: it keeps what it held, now at the new
// scale, and later draws land in it where they belong.
TEST_F(ScaleTest, NativeWideSurfacesFollowTheStep)
{
    start(4, false);
    glr::settings.wide_queue = 0;
    gl_renderer_set_wide_fast(0);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    // RGB of the current wide surface at the centre of native pixel (x, y) of VRAM.
    auto wide_at = [](int x, int y) {
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        glr::hiw_flush_queue();
        const int S = glr::rs.out_scale;
        uint8_t p[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::wide.cur);
        gl.ReadPixels((x + 53) * S + S / 2, y * S + S / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        return std::vector<int>{p[0], p[1], p[2]};
    };
    gr_draw_flat_triangle(0, 0, 100, 0, 0, 100, 0x001F);
    ASSERT_EQ(wide_at(10, 10), (std::vector<int>{248, 0, 0}));
    for (int step : {2, 3}) {
        ASSERT_EQ(gl_renderer_step_internal_scale_now(step), 1);
        ASSERT_NE(glr::wide.cur, 0u);
        EXPECT_EQ(glr::wide.as[glr::wide_slot_of(glr::wide.cur)], step);
        EXPECT_EQ(wide_at(10, 10), (std::vector<int>{248, 0, 0})) << "kept at " << step << "x";
        EXPECT_EQ(wide_at(90, 90), (std::vector<int>{0, 0, 0})) << "outside the triangle at " << step << "x";
    }
    gr_draw_flat_triangle(200, 0, 300, 0, 200, 100, 0x03E0);
    EXPECT_EQ(wide_at(210, 10), (std::vector<int>{0, 248, 0})) << "drawn after the steps";
    EXPECT_EQ(wide_at(290, 90), (std::vector<int>{0, 0, 0}));
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.wide_reallocs, 2u);
    glr::settings.wide_queue = -1;
}

// RGB of the current wide surface at the centre of wide column c, line y.
std::vector<int> wide_pixel(int c, int y)
{
    const int S = glr::rs.out_scale;
    uint8_t p[4] = {};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::wide.cur);
    gl.ReadPixels(c * S + S / 2, y * S + S / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    return {p[0], p[1], p[2]};
}

// A step asked for in a wide run is made at the end of the next wide present.
// Only the lines wide presents showed since the last step come along (from
// the first line shown to the last, over every present), and while the
// widescreen layer copies the 4:3 centre from VRAM before each present, only
// the side margins do.
TEST_F(ScaleTest, AWideStepCarriesTheShownLinesOfTheMargins)
{
    struct Case {
        const char* name;
        std::vector<std::array<int, 2>> shown;  // first line and lines of each present; the step follows the last
        int first, last;                        // the lines carried
    } cases[] = {
        {"from line 0", {{0, 240}}, 0, 239},
        {"the lower buffer", {{240, 240}}, 240, 479},
        {"two presents", {{16, 100}, {200, 40}}, 16, 239},
        {"a later present above", {{200, 40}, {16, 100}}, 16, 239},
        {"a later present of no lines below", {{16, 100}, {300, 0}}, 16, 115},
    };
    const std::vector<int> green{0, 248, 0}, none{0, 0, 0};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NO_FATAL_FAILURE(start_wide(true));
        gp0({0x02FF0000, xy(0, 0), xy(320, 480)});  // blue VRAM, the centre a present copies
        glb_wide_clear(0, 0, 512, 0x03E0);          // green margins on every line
        for (size_t k = 0; k < c.shown.size(); ++k) {
            if (k + 1 == c.shown.size()) {
                ASSERT_EQ(gl_renderer_request_internal_scale(2), 1);
            }
            EXPECT_EQ(glr::rs.hr_scale, 4);
            ASSERT_EQ(gl_renderer_present_wide_fbo(0, c.shown[k][0], c.shown[k][1], 0), 1);
        }
        ASSERT_EQ(glr::rs.hr_scale, 2);
        ASSERT_NE(glr::wide.cur, 0u);
        EXPECT_EQ(glr::wide.as[glr::wide_slot_of(glr::wide.cur)], 2);
        EXPECT_EQ(wide_pixel(10, c.first), green) << "left margin, first line carried";
        EXPECT_EQ(wide_pixel(400, c.last), green) << "right margin, last line carried";
        EXPECT_EQ(wide_pixel(200, (c.first + c.last) / 2), none) << "the centre comes from VRAM again";
        if (c.first > 0) {
            EXPECT_EQ(wide_pixel(10, c.first - 1), none) << "a line above the shown ones";
        }
        EXPECT_EQ(wide_pixel(400, c.last + 1), none) << "a line below the shown ones";
        // The next present copies the centre at the new scale.
        ASSERT_EQ(gl_renderer_present_wide_fbo(0, c.first, c.last + 1 - c.first, 0), 1);
        EXPECT_EQ(wide_pixel(200, (c.first + c.last) / 2), (std::vector<int>{0, 0, 248}));
        gl_renderer_shutdown();
    }
}

// Stands in for a device that cannot make a renderbuffer of one width.
GLsizei s_refused_width = 0;
PFNGLRENDERBUFFERSTORAGEPROC s_real_storage = nullptr;
void APIENTRY storage_refusing_a_width(GLenum target, GLenum format, GLsizei w, GLsizei h)
{
    GLint max = 0;
    gl.GetIntegerv(GL_MAX_RENDERBUFFER_SIZE, &max);
    s_real_storage(target, format, w == s_refused_width ? max + 1 : w, h);
}

// The names of the GL objects deleted while the recording stand-ins are installed.
std::vector<GLuint> s_deleted_fbos, s_deleted_textures, s_deleted_rbs;
PFNGLDELETEFRAMEBUFFERSPROC s_real_delete_fbos = nullptr;
PFNGLDELETETEXTURESPROC s_real_delete_textures = nullptr;
PFNGLDELETERENDERBUFFERSPROC s_real_delete_rbs = nullptr;
void APIENTRY delete_fbos_noted(GLsizei n, const GLuint* ids)
{
    s_deleted_fbos.insert(s_deleted_fbos.end(), ids, ids + n);
    s_real_delete_fbos(n, ids);
}
void APIENTRY delete_textures_noted(GLsizei n, const GLuint* ids)
{
    s_deleted_textures.insert(s_deleted_textures.end(), ids, ids + n);
    s_real_delete_textures(n, ids);
}
void APIENTRY delete_rbs_noted(GLsizei n, const GLuint* ids)
{
    s_deleted_rbs.insert(s_deleted_rbs.end(), ids, ids + n);
    s_real_delete_rbs(n, ids);
}
// The names of the textures made while its stand-in is installed.
std::vector<GLuint> s_made_textures;
PFNGLGENTEXTURESPROC s_real_gen_textures = nullptr;
void APIENTRY gen_textures_noted(GLsizei n, GLuint* ids)
{
    s_real_gen_textures(n, ids);
    s_made_textures.insert(s_made_textures.end(), ids, ids + n);
}
// Stands in for a device out of texture memory.
void APIENTRY gen_textures_refused(GLsizei n, GLuint* ids) { std::fill(ids, ids + n, 0u); }

// A wide surface that cannot be made at the new scale is rescaled within its
// own allocation when that is large enough, line for line, and dropped when it
// is not; the widescreen layer then makes it again.
TEST_F(ScaleTest, AWideSurfaceThatCannotBeRemadeIsRescaledInPlaceOrDropped)
{
    ASSERT_NO_FATAL_FAILURE(start_wide(false));
    // A colour of its own for every band of eight lines.
    // After the shrink the bands are painted again in other colours: what the
    // 4x allocation still holds from before the shrink must not show through.
    int palette = 0;
    auto band = [&](int y) {
        const uint16_t c = uint16_t(((y / 8) & 31) | (31 - (y / 8) % 32) << 5 | (y / 256) << 10);
        return palette ? uint16_t(c ^ 0x7FFF) : c;
    };
    auto paint = [&] {
        for (int y = 0; y < 512; y += 8) glb_wide_clear(0, y, 8, band(y));
    };
    paint();
    auto lines_hold_their_bands = [&](const char* when, int y0 = 0, int y1 = 512) {
        std::vector<uint32_t> picture(426 * 512);
        ASSERT_EQ(glb_render_wide_display(picture.data(), 426 * 4, 0, 0, 512), 426) << when;
        int wrong = 0;
        for (int y = y0; y < y1; ++y)
            for (int c : {0, 200, 425}) {
                const uint32_t p = picture[size_t(y) * 426 + size_t(c)];
                const uint16_t got = uint16_t(((p >> 19) & 31) | ((p >> 11) & 31) << 5 | ((p >> 3) & 31) << 10);
                wrong += got != band(y);
            }
        EXPECT_EQ(wrong, 0) << when;
        // Every sub-pixel row of a line holds the line's colour, the last one included.
        const int S = glr::rs.out_scale;
        std::vector<uint8_t> column(size_t(512 * S) * 4);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, glr::wide.cur);
        gl.ReadPixels(200 * S, 0, 1, 512 * S, GL_RGBA, GL_UNSIGNED_BYTE, column.data());
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        int wrong_rows = 0;
        for (int row = y0 * S; row < y1 * S; ++row) {
            const uint8_t* q = &column[size_t(row) * 4];
            wrong_rows += uint16_t(q[0] >> 3 | (q[1] >> 3) << 5 | (q[2] >> 3) << 10) != band(row / S);
        }
        EXPECT_EQ(wrong_rows, 0) << when << ", sub-pixel rows at " << S << "x";
    };
    lines_hold_their_bands("before the steps");
    s_real_storage = gl.RenderbufferStorage;
    gl.RenderbufferStorage = storage_refusing_a_width;
    const GLuint surface = glr::wide.cur;
    s_refused_width = 426 * 2;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    EXPECT_EQ(glr::wide.cur, surface) << "kept at its 4x allocation";
    EXPECT_EQ(glr::wide.as[glr::wide_slot_of(surface)], 4);
    lines_hold_their_bands("shrunk in place");
    palette = 1;
    paint();
    lines_hold_their_bands("painted again at 2x");
    s_refused_width = 426 * 4;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(4), 1);
    EXPECT_EQ(glr::wide.cur, surface);
    lines_hold_their_bands("grown back in place");
    // Only the lines shown since the last step come along, all of them when
    // they are not a whole number of strips: one line more than two strips,
    // or one line fewer than three.
    const int slot = glr::wide_slot_of(surface);
    for (const int lines : {129, 191})
        for (const int scale : {2, 4}) {
            palette = !palette;
            paint();
            glr::wide.dyn_y0[slot] = 40, glr::wide.dyn_y1[slot] = 40 + lines;
            s_refused_width = 426 * scale;
            ASSERT_EQ(gl_renderer_step_internal_scale_now(scale), 1);
            ASSERT_EQ(glr::wide.cur, surface);
            const std::string when = "lines 40-" + std::to_string(39 + lines) + (scale == 2 ? " shrunk" : " grown") + " in place";
            lines_hold_their_bands(when.c_str(), 40, 40 + lines);
        }
    paint();
    // The GL objects a step replaces or drops are deleted.
    const auto objects_of = [](GLuint fbo) {
        const int slot = glr::wide_slot_of(fbo);
        return std::vector<GLuint>{glr::wide.fbo[slot], glr::wide.tex[slot], glr::wide.rb[slot]};
    };
    const auto deleted = [](const std::vector<GLuint>& o) {
        const auto has = [](const std::vector<GLuint>& v, GLuint id) { return std::count(v.begin(), v.end(), id) == 1; };
        return has(s_deleted_fbos, o[0]) && has(s_deleted_textures, o[1]) && has(s_deleted_rbs, o[2]);
    };
    // Names of an earlier context may come back: only this test's deletions count.
    s_deleted_fbos.clear(), s_deleted_textures.clear(), s_deleted_rbs.clear();
    s_real_delete_fbos = gl.DeleteFramebuffers, gl.DeleteFramebuffers = delete_fbos_noted;
    s_real_delete_textures = gl.DeleteTextures, gl.DeleteTextures = delete_textures_noted;
    s_real_delete_rbs = gl.DeleteRenderbuffers, gl.DeleteRenderbuffers = delete_rbs_noted;
    // A second frame buffer's wide surface: each step deletes each surface's objects once, no neighbour's.
    s_refused_width = 0;
    glb_wide_set_target(512);
    const GLuint second = glr::wide.cur;
    ASSERT_NE(second, 0u);
    ASSERT_NE(second, surface);
    glb_wide_set_target(0);
    ASSERT_EQ(glr::wide.cur, surface);
    const std::vector<GLuint> at_4x = objects_of(surface), second_4x = objects_of(second);
    s_refused_width = 0;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    ASSERT_NE(glr::wide.cur, surface) << "made anew at 2x";
    EXPECT_EQ(glr::wide.as[glr::wide_slot_of(glr::wide.cur)], 2);
    EXPECT_TRUE(deleted(at_4x)) << "the 4x surface";
    EXPECT_TRUE(deleted(second_4x)) << "the other frame buffer's 4x surface";
    lines_hold_their_bands("remade at 2x");
    const std::vector<GLuint> at_2x = objects_of(glr::wide.cur);
    const int slot_2x = glr::wide_slot_of(glr::wide.cur);
    s_refused_width = 426 * 3;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(3), 1);
    EXPECT_EQ(glr::wide.cur, 0u) << "a 2x allocation cannot hold 3x: dropped";
    EXPECT_EQ(glr::wide_fbo_at(0), 0u);
    EXPECT_TRUE(deleted(at_2x)) << "the dropped 2x surface";
    EXPECT_EQ((std::vector<GLuint>{glr::wide.fbo[slot_2x], glr::wide.tex[slot_2x], glr::wide.rb[slot_2x]}),
              (std::vector<GLuint>{0, 0, 0}))
        << "the dropped slot holds no names";
    gl.DeleteFramebuffers = s_real_delete_fbos;
    gl.DeleteTextures = s_real_delete_textures;
    gl.DeleteRenderbuffers = s_real_delete_rbs;
    gl.RenderbufferStorage = s_real_storage;
    while (gl.GetError() != GL_NO_ERROR) {
    }
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    EXPECT_EQ(glr::wide.as[glr::wide_slot_of(glr::wide.cur)], 3);
    GlDynresStats st{};
    gl_renderer_dynres_stats(&st);
    EXPECT_EQ(st.applied, 8u);
    EXPECT_EQ(st.wide_reallocs, 2u) << "both surfaces made anew at 2x";
}

// A step drops only the wide surfaces it can neither remake nor rescale in
// place: the current one, kept, stays the target. Every surface that comes
// through a step, in place or made anew, has its mask bits rebuilt over the
// whole surface, the margins' first column and line included.
TEST_F(ScaleTest, AStepKeepsTheCurrentWideSurfaceAndItsMaskBits)
{
    ASSERT_NO_FATAL_FAILURE(start_wide(false));
    glr::settings.wide_queue = 0;
    // Mask-set red over the corner of wide column 0, line 0 (VRAM column -53); a primitive wholly left of
    // VRAM is not drawn, so it reaches into the 4:3 columns.
    gp0({0xE6000001, 0x200000FF, xy(-53, 0), xy(27, 0), xy(-53, 80), 0xE6000000});
    // A checked triangle over that corner leaves the masked pixels as they are.
    const auto masked_corner_holds = [](uint32_t colour, const char* when) {
        gp0({0xE6000002, 0x20000000 | colour, xy(-53, 0), xy(67, 0), xy(-53, 120), 0xE6000000});
        glr::flush_batches(glr::SITE_PUBLIC_FLUSH);
        glr::hiw_flush_queue();
        const std::vector<int> red{248, 0, 0};
        const std::vector<int> drawn{int(colour & 0xFF) & 0xF8, int(colour >> 8 & 0xFF) & 0xF8, int(colour >> 16 & 0xFF) & 0xF8};
        EXPECT_EQ(wide_pixel(0, 0), red) << "first column, first line: " << when;
        EXPECT_EQ(wide_pixel(20, 5), red) << when;
        EXPECT_EQ(wide_pixel(100, 5), drawn) << "beside the masked corner: " << when;
    };
    masked_corner_holds(0xFF00FF, "4x");
    masked_corner_holds(0xFF00FF, "4x");
    s_real_storage = gl.RenderbufferStorage;
    gl.RenderbufferStorage = storage_refusing_a_width;
    const GLuint surface = glr::wide.cur;
    s_refused_width = 426 * 2;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    ASSERT_EQ(glr::wide.cur, surface);
    masked_corner_holds(0x00FF00, "2x in place");
    // Another frame buffer's surface, made at 2x: a 3x step cannot keep it, while the current one fits 3x
    // within its 4x allocation.
    s_refused_width = 0;
    glb_wide_set_target(512);
    const GLuint other = glr::wide.cur;
    ASSERT_NE(other, 0u);
    ASSERT_EQ(glr::wide.as[glr::wide_slot_of(other)], 2);
    glb_wide_set_target(0);
    ASSERT_EQ(glr::wide.cur, surface);
    s_refused_width = 426 * 3;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(3), 1);
    EXPECT_EQ(glr::wide.cur, surface) << "the current surface, rescaled in place, stays the target";
    EXPECT_EQ(glr::wide_fbo_at(0), surface);
    EXPECT_EQ(glr::wide_fbo_at(512), 0u) << "the other one is dropped";
    masked_corner_holds(0xFF0000, "3x in place");
    s_refused_width = 0;
    ASSERT_EQ(gl_renderer_step_internal_scale_now(2), 1);
    ASSERT_NE(glr::wide.cur, surface) << "made anew at 2x";
    masked_corner_holds(0x00FFFF, "2x made anew");
    gl.RenderbufferStorage = s_real_storage;
    while (gl.GetError() != GL_NO_ERROR) {
    }
    glr::settings.wide_queue = -1;
}

// The host draws its own layers in the renderer's context: a step leaves it
// as every other operation does, nothing bound and no test enabled, whether
// it rescaled only VRAM or a wide surface in place as well.
TEST_F(ScaleTest, AStepLeavesNothingBound)
{
    const auto bound = [] {
        GLint v[6] = {};
        gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &v[0]);
        gl.GetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &v[1]);
        gl.GetIntegerv(GL_CURRENT_PROGRAM, &v[2]);
        gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &v[3]);
        gl.GetIntegerv(GL_ACTIVE_TEXTURE, &v[4]);
        v[4] -= GL_TEXTURE0;
        gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &v[5]);
        return std::vector<int>{v[0], v[1], v[2], v[3], v[4], v[5], gl.IsEnabled(GL_BLEND), gl.IsEnabled(GL_SCISSOR_TEST),
                                gl.IsEnabled(GL_STENCIL_TEST)};
    };
    const std::vector<int> clean(9, 0);
    start(4, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    gp1(0x03000000);  // display on: its rectangle is rescaled, not re-seeded
    gp0({0x200000FF, xy(0, 0), xy(190, 20), xy(20, 190)});
    // Down and up again: a step that shrinks the scratch texture binds it again itself.
    for (const int to : {2, 4}) {
        ASSERT_EQ(gl_renderer_step_internal_scale_now(to), 1);
        EXPECT_EQ(bound(), clean) << "VRAM only, " << to << "x";
    }
    // With the drawing area inside the display the scratch need not grow for it,
    // so from the second step on it keeps its size and only the step unbinds it.
    gp0({0xE3000000, 0xE4000000 | (63u << 10) | 63u});
    for (const int to : {2, 4}) {
        ASSERT_EQ(gl_renderer_step_internal_scale_now(to), 1);
        EXPECT_EQ(bound(), clean) << "VRAM only, a small drawing area, " << to << "x";
    }
    gl_renderer_set_wide_fast(0);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    s_real_storage = gl.RenderbufferStorage;
    gl.RenderbufferStorage = storage_refusing_a_width;
    for (const int to : {2, 4}) {
        s_refused_width = 426 * to;
        ASSERT_EQ(gl_renderer_step_internal_scale_now(to), 1);
        ASSERT_EQ(glr::wide.as[glr::wide_slot_of(glr::wide.cur)], 4) << "rescaled in place";
        EXPECT_EQ(bound(), clean) << "with a wide surface, " << to << "x";
    }
    gl.RenderbufferStorage = s_real_storage;
    s_refused_width = 0;
    while (gl.GetError() != GL_NO_ERROR) {
    }
}

TEST_F(ScaleTest, SwitchingOffReturnsToTheCeilingAtTheNextPresent)
{
    start(4, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    ASSERT_EQ(gl_renderer_step_internal_scale_now(0), 1);  // clamped to 1
    EXPECT_EQ(glr::rs.hr_scale, 1);
    EXPECT_EQ(gl_renderer_set_dynamic_resolution(0), 4);
    EXPECT_EQ(glr::rs.hr_scale, 1);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(glr::rs.hr_scale, 4);
}

// A step asked for while a render pass draws waits: it is counted as deferred
// and applied after the next present.
TEST_F(ScaleTest, AStepDuringARenderPassIsAppliedAfterTheNextPresent)
{
    start(4, false);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    for (const bool now : {true, false}) {
        const int32_t to = now ? 2 : 3;
        GlDynresStats before{};
        gl_renderer_dynres_stats(&before);
        ASSERT_EQ(gl_renderer_stereo_begin(64, 32, 128, 96, 0), 1);
        if (now)
            EXPECT_EQ(gl_renderer_step_internal_scale_now(to), 0) << "not applied";
        else
            EXPECT_EQ(gl_renderer_request_internal_scale(to), 1);
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);  // a present inside the pass keeps it waiting
        EXPECT_EQ(glr::rs.hr_scale, now ? 4 : 2);
        GlDynresStats st{};
        gl_renderer_dynres_stats(&st);
        EXPECT_EQ(st.deferred, before.deferred + (now ? 2 : 1)) << "every attempt inside the pass counts";
        EXPECT_EQ(st.pending, to);
        EXPECT_EQ(st.applied, before.applied);
        ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
        EXPECT_EQ(glr::rs.hr_scale, now ? 4 : 2) << "nothing happens before the next present";
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        EXPECT_EQ(glr::rs.hr_scale, to);
        gl_renderer_dynres_stats(&st);
        EXPECT_EQ(st.applied, before.applied + 1) << to;
        EXPECT_EQ(st.pending, 0);
        EXPECT_EQ(st.last_to, to);
    }
}

// Presents into a real window on a private X server.
class WindowPresentTest : public GlTest {
protected:
    static void SetUpTestSuite() { display_ = std::make_unique<TestDisplay>(); }
    static void TearDownTestSuite() { display_.reset(); }
    bool open(int w, int h, int scale)
    {
        if (!display_->real_x_server()) return false;
        std::string err;
        window_ = platform::window_create("present", w, h, false, &err, true);
        EXPECT_NE(window_, nullptr) << err;
        if (!window_) return false;
        start_context(scale);
        return true;
    }
    // A renderer and a context in the open window.
    void start_context(int scale)
    {
        gpu_services_reset_defaults();
        gl_renderer_install();
        gr_set_backend(1);
        gl_renderer_set_dithering(0);
        gr_set_scale(scale);
        gpu_init();
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
        EXPECT_EQ(gl_renderer_init_context(window_), 1);
    }
    // Frame passes fed by guest frame flips at a slow guest rate, which gives the
    // in-between slots room (a promotion's dump on a busy machine must not use up
    // a whole guest frame), after one real frame.
    static void start_generations()
    {
        gl_renderer_set_interpolation(1, 2, 60, 240, 10);
        gl_renderer_set_interpolation_source(1);
        gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    }
    void TearDown() override
    {
        gl_renderer_set_interpolation(0, 0, 60, 0, 60);
        gl_renderer_set_interpolation_source(0);
        gl_renderer_set_interpolation_suspended(0);
        gl_renderer_note_present_depth24(0);
        gl_renderer_set_fmv_chroma_smoothing(0);
        gl_renderer_set_fmv_filter(0);
        gl_renderer_set_post_gamma(1.0f);
        GlTest::TearDown();
        platform::window_destroy(window_);
        platform::video_quit();
    }
    static GlPresentRecord last_record()
    {
        GlPresentRecord r{};
        gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r);
        return r;
    }
    static std::vector<uint8_t> window_row(int w, int gl_row)
    {
        std::vector<uint8_t> rgb(size_t(w) * 3);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.ReadBuffer(GL_BACK);
        gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
        gl.ReadPixels(0, gl_row, w, 1, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
        return rgb;
    }
    static inline std::unique_ptr<TestDisplay> display_;
    platform::Window* window_ = nullptr;
};

TEST_F(WindowPresentTest, ShortImagesAreCentredAtTheirNativeHeight)
{
    if (!open(960, 720, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlScaleInfo info{};
    gl_renderer_scale_info(&info);
    EXPECT_EQ((std::pair{info.drawable_w, info.drawable_h}), (std::pair{960, 720}));
    struct Case {
        int lines;
        int want[4];
    } cases[] = {{176, {0, 96, 960, 528}}, {192, {0, 0, 960, 720}}};
    for (const Case& c : cases) {
        std::vector<uint32_t> image(size_t(320) * size_t(c.lines), 0xFFFFFFFFu);
        gl_renderer_present(image.data(), 320, c.lines, 0, 1, 0, nullptr);
        const GlPresentRecord r = last_record();
        EXPECT_EQ(r.type, 2);
        EXPECT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), std::vector<int>(c.want, c.want + 4));
        EXPECT_EQ(window_row(960, 50)[480 * 3], c.lines == 176 ? 0 : 255);  // a black band below
    }
}

// A picture the host composed fills the fitted viewport whatever its size,
// after a change of width only, of height only or of neither; a crop shows
// only its first columns over a viewport narrowed to match.
TEST_F(WindowPresentTest, ACpuImageFillsTheViewportAtEverySizeAndACropNarrowsIt)
{
    if (!open(960, 720, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const auto row_holds = [&](int gl_row, int x0, int x1, uint32_t rgb) {
        const std::vector<uint8_t> row = window_row(960, gl_row);
        int wrong = 0;
        for (int x = x0; x < x1; ++x)
            wrong += (uint32_t(row[size_t(x) * 3]) << 16 | uint32_t(row[size_t(x) * 3 + 1]) << 8 | row[size_t(x) * 3 + 2]) != rgb;
        return wrong;
    };
    // No picture, or one without columns or lines, is not presented.
    const std::vector<uint32_t> one(320 * 240, 0xFFFFFFFFu);
    const uint64_t records = gl_renderer_pres_total();
    gl_renderer_present(nullptr, 320, 240, 0, 1, 0, nullptr);
    gl_renderer_present(one.data(), 0, 240, 0, 1, 0, nullptr);
    gl_renderer_present(one.data(), 320, 0, 0, 1, 0, nullptr);
    EXPECT_EQ(gl_renderer_pres_total(), records);
    struct Step {
        int w, h;
        uint32_t colour;
    } steps[] = {{320, 240, 0xFF0000}, {256, 240, 0x00FF00}, {256, 224, 0x0000FF}, {256, 224, 0xFFFF00}, {320, 240, 0x00FFFF}};
    for (const Step& st : steps) {
        const std::vector<uint32_t> image(size_t(st.w) * size_t(st.h), 0xFF000000u | st.colour);
        gl_renderer_present(image.data(), st.w, st.h, 0, 1, 0, nullptr);
        for (const int gl_row : {0, 360, 719})
            EXPECT_EQ(row_holds(gl_row, 0, 960, st.colour), 0) << st.w << "x" << st.h << ", row " << gl_row;
    }
    // An odd width read under an unpack alignment of 8 left by someone else: its rows are tightly packed.
    std::vector<uint32_t> halves(255 * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 255; ++x) halves[size_t(y) * 255 + size_t(x)] = y < 120 ? 0xFFFF0000u : 0xFF0000FFu;
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 8);
    gl_renderer_present(halves.data(), 255, 240, 0, 1, 0, nullptr);
    gl.PixelStorei(GL_UNPACK_ALIGNMENT, 4);
    EXPECT_EQ(row_holds(719 - 358, 0, 960, 0xFF0000), 0) << "the last red line";
    EXPECT_EQ(row_holds(719 - 361, 0, 960, 0x0000FF), 0) << "the first blue line";
    // Nothing is left bound for the host's own drawing.
    GLint v[4] = {-1, -1, -1, -1};
    gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &v[0]);
    gl.GetIntegerv(GL_CURRENT_PROGRAM, &v[1]);
    gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &v[2]);
    gl.GetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &v[3]);
    EXPECT_EQ((std::vector<GLint>{v[0], v[1], v[2], v[3]}), (std::vector<GLint>{0, 0, 0, 0}));
    // Blue up to column 256, red past it: a crop at 256 shows no red.
    std::vector<uint32_t> image(320 * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) image[size_t(y) * 320 + size_t(x)] = x < 256 ? 0xFF0000FFu : 0xFFFF0000u;
    gl_renderer_present(image.data(), 320, 240, 0, 1, 256, nullptr);
    const GlPresentRecord r = last_record();
    EXPECT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::vector<int>{0, 0, 768, 720}));
    EXPECT_EQ(row_holds(360, 0, 768, 0x0000FF), 0);
    EXPECT_EQ(row_holds(360, 768, 960, 0), 0) << "beside the cropped picture";
    // Smoothed, the crop's last column still takes nothing from the first column past it.
    gl_renderer_set_fmv_filter(1);
    gl_renderer_present(image.data(), 320, 240, 1, 1, 256, nullptr);
    gl_renderer_set_fmv_filter(0);
    const std::vector<uint8_t> smoothed = window_row(960, 360);
    EXPECT_LT(smoothed[767 * 3], 4) << "red in the crop's last column";
    EXPECT_EQ(smoothed[767 * 3 + 2], 255);
    // A crop to one column of a picture as wide as the window still shows that column.
    const std::vector<uint32_t> wide_blue(size_t(960) * 240, 0xFF0000FFu);
    gl_renderer_present(wide_blue.data(), 960, 240, 0, 1, 1, nullptr);
    EXPECT_EQ(last_record().vp_w, 1);
    EXPECT_EQ(row_holds(360, 0, 1, 0x0000FF), 0) << "the one column";
    EXPECT_EQ(row_holds(360, 1, 960, 0), 0) << "beside it";
    // A crop as wide as the picture, or none, shows it whole.
    for (const int crop : {320, 0, -1}) {
        gl_renderer_present(image.data(), 320, 240, 0, 1, crop, nullptr);
        EXPECT_EQ(last_record().vp_w, 960) << crop;
        EXPECT_EQ(row_holds(360, 0, 765, 0x0000FF), 0) << crop;
        EXPECT_EQ(row_holds(360, 771, 960, 0xFF0000), 0) << crop;
    }
}

// Smoothed, a picture's edge texels are centred on the viewport's edges: a
// picture two texels across (or two lines, shown short) is one even ramp
// from edge to edge.
TEST_F(WindowPresentTest, ASmoothedCpuImageRampsFromEdgeToEdge)
{
    if (!open(960, 720, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_fmv_filter(1);
    std::vector<uint32_t> across(2 * 240);
    for (int y = 0; y < 240; ++y) across[size_t(y) * 2] = 0xFF0000FFu, across[size_t(y) * 2 + 1] = 0xFFFF0000u;
    gl_renderer_present(across.data(), 2, 240, 1, 1, 0, nullptr);
    const std::vector<uint8_t> row = window_row(960, 360);
    for (const int x : {0, 240, 480, 720, 959})
        EXPECT_NEAR(row[size_t(x) * 3], 255.0 * (x + 0.5) / 960.0, 4) << "column " << x;
    std::vector<uint32_t> down(320 * 2);
    for (int x = 0; x < 320; ++x) down[size_t(x)] = 0xFF0000FFu, down[320 + size_t(x)] = 0xFFFF0000u;
    gl_renderer_present(down.data(), 320, 2, 1, 1, 0, nullptr);
    const GlPresentRecord r = last_record();
    ASSERT_EQ((std::vector<int>{r.vp_y, r.vp_h}), (std::vector<int>{357, 6}));
    for (int y = 0; y < 6; ++y)  // from the picture's top line, the last row of the window's GL rows
        EXPECT_NEAR(window_row(960, 362 - y)[480 * 3], 255.0 * (y + 0.5) / 6.0, 4) << "row " << y;
    gl_renderer_set_fmv_filter(0);
}

// A picture of one line in a window of the native height keeps its one row.
TEST_F(WindowPresentTest, AOneLinePictureKeepsItsOneRow)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const std::vector<uint32_t> line(320, 0xFFFF0000u);
    gl_renderer_present(line.data(), 320, 1, 0, 1, 0, nullptr);
    const GlPresentRecord r = last_record();
    EXPECT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::vector<int>{0, 119, 320, 1}));
    EXPECT_EQ(window_row(320, 119)[160 * 3], 255) << "its row";
    EXPECT_EQ(window_row(320, 118)[160 * 3], 0);
    EXPECT_EQ(window_row(320, 120)[160 * 3], 0);
}

// The picture carries the gamma set just before it, and the scanline pattern:
// at three window rows a line, one row dimmed as far as the strength says.
TEST_F(WindowPresentTest, ACpuImageTakesTheGammaAndTheScanlines)
{
    if (!open(960, 720, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const std::vector<uint32_t> grey(320 * 240, 0xFF404040u);
    gl_renderer_present(grey.data(), 320, 240, 0, 1, 0, nullptr);
    EXPECT_NEAR(window_row(960, 360)[480 * 3], 0x40, 1);
    gl_renderer_set_post_gamma(2.0f);
    gl_renderer_present(grey.data(), 320, 240, 0, 1, 0, nullptr);
    EXPECT_NEAR(window_row(960, 360)[480 * 3], 128, 2) << "a quarter at gamma 2: a half";
    gl_renderer_set_post_gamma(1.0f);
    const std::vector<uint32_t> white(320 * 240, 0xFFFFFFFFu);
    const auto column = [&] {
        std::vector<int> v;
        for (int y = 0; y < 12; ++y) v.push_back(window_row(960, y)[480 * 3]);
        return v;
    };
    // Each line's three rows hold one dimmed most, at the same place in every line.
    struct Case {
        float strength;
        int dim_lo, dim_hi;
    } cases[] = {{1.0f, 0, 30}, {0.5f, 115, 145}};
    for (const Case& c : cases) {
        ASSERT_EQ(gl_renderer_set_scanlines(1, c.strength), 1);
        gl_renderer_present(white.data(), 320, 240, 0, 1, 0, nullptr);
        const std::vector<int> v = column();
        for (int line = 0; line < 4; ++line) {
            const auto first = v.begin() + 3 * line;
            const auto darkest = std::min_element(first, first + 3);
            EXPECT_EQ(darkest - first, std::min_element(v.begin(), v.begin() + 3) - v.begin()) << "line " << line;
            EXPECT_GE(*darkest, c.dim_lo) << "strength " << c.strength << ", line " << line;
            EXPECT_LE(*darkest, c.dim_hi) << "strength " << c.strength << ", line " << line;
            EXPECT_GE(*std::max_element(first, first + 3), 200) << "strength " << c.strength << ", line " << line;
        }
    }
    gl_renderer_set_scanlines(0, 0.0f);
    gl_renderer_present(white.data(), 320, 240, 0, 1, 0, nullptr);
    EXPECT_EQ(column(), std::vector<int>(12, 255)) << "off";
}

TEST_F(WindowPresentTest, ChromaSmoothingCountsOnlyMoviePictures)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    std::vector<uint32_t> image(size_t(320) * 240, 0xFF204080u);
    gl_renderer_set_fmv_chroma_smoothing(1);
    const uint64_t before = gl_renderer_fmv_chroma_frames();
    gl_renderer_present(image.data(), 320, 240, 1, 1, 0, nullptr);
    EXPECT_EQ(gl_renderer_fmv_chroma_frames(), before);
    gl_renderer_note_present_depth24(1);
    gl_renderer_present(image.data(), 320, 240, 1, 1, 0, nullptr);
    gl_renderer_present(image.data(), 320, 240, 1, 1, 0, nullptr);
    EXPECT_EQ(gl_renderer_fmv_chroma_frames(), before + 2);
    // A flat colour keeps its chroma.
    const std::vector<uint8_t> row = window_row(320, 120);
    EXPECT_NEAR(row[160 * 3 + 0], 0x20, 2);
    EXPECT_NEAR(row[160 * 3 + 1], 0x40, 2);
    EXPECT_NEAR(row[160 * 3 + 2], 0x80, 2);
    // At a step from red to blue the chroma is spread over the columns beside it; unsmoothed it stays sharp.
    std::vector<uint32_t> step(size_t(320) * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) step[size_t(y) * 320 + size_t(x)] = x < 160 ? 0xFFFF0000u : 0xFF0000FFu;
    for (const int on : {1, 0}) {
        gl_renderer_set_fmv_chroma_smoothing(on);
        gl_renderer_present(step.data(), 320, 240, 0, 1, 0, nullptr);
        const std::vector<uint8_t> r = window_row(320, 120);
        EXPECT_EQ(r[159 * 3 + 2] > 8, on == 1) << "blue in the last red column, smoothing " << on;
        EXPECT_EQ(r[160 * 3 + 0] > 8, on == 1) << "red in the first blue column, smoothing " << on;
    }
}

TEST_F(WindowPresentTest, TheMovieFilterAppliesOnlyWhenSmoothing)
{
    if (!open(960, 720, 1)) GTEST_SKIP() << "Xvfb is not installed";
    // A grey step: bicubic rings past both levels, bilinear and nearest never do; at a whole scale (3x)
    // the sharp filter keeps it as crisp as nearest, where bilinear blends it.
    std::vector<uint32_t> image(size_t(320) * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) image[size_t(y) * 320 + size_t(x)] = x < 160 ? 0xFF404040u : 0xFFC0C0C0u;
    struct Case {
        int smooth, filter;
        bool ringing, blended;
    } cases[] = {{0, 3, false, false}, {1, 0, false, false}, {1, 1, false, true}, {1, 3, true, true}, {1, 2, false, false}};
    for (const Case& c : cases) {
        gl_renderer_set_fmv_filter(uint32_t(c.filter));
        gl_renderer_present(image.data(), 320, 240, c.smooth, 1, 0, nullptr);
        const std::vector<uint8_t> row = window_row(960, 360);
        int lo = 255, hi = 0, between = 0;
        for (int x = 0; x < 960; ++x) {
            const int v = row[size_t(x) * 3];
            lo = std::min(lo, v), hi = std::max(hi, v);
            between += v > 0x44 && v < 0xBC;
        }
        EXPECT_EQ(lo < 0x3C && hi > 0xC4, c.ringing) << c.smooth << " " << c.filter;
        EXPECT_EQ(between > 0, c.blended) << c.smooth << " " << c.filter;
    }
}

// Shown smaller than it is, a smoothed picture blends its texels too, and an
// unsmoothed one never does, whatever the present before it asked for.
TEST_F(WindowPresentTest, TheMovieFilterAppliesWhenThePictureIsShownSmaller)
{
    if (!open(160, 120, 1)) GTEST_SKIP() << "Xvfb is not installed";
    std::vector<uint32_t> stripes(size_t(320) * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) stripes[size_t(y) * 320 + size_t(x)] = x % 2 ? 0xFFFFFFFFu : 0xFF000000u;
    gl_renderer_set_fmv_filter(1);
    for (const int smooth : {0, 1, 0}) {
        gl_renderer_present(stripes.data(), 320, 240, smooth, 1, 0, nullptr);
        const std::vector<uint8_t> row = window_row(160, 60);
        int greys = 0;
        for (int x = 0; x < 160; ++x) greys += row[size_t(x) * 3] > 0x20 && row[size_t(x) * 3] < 0xE0;
        EXPECT_EQ(greys > 0, smooth == 1) << "smooth " << smooth << ": " << greys << " grey columns";
    }
}

TEST_F(WindowPresentTest, BlendingPresentsAtTheHostRate)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    struct Rates {
        double host, target, guest;
        bool on;
        double want_target;
    } rates[] = {{60, 30, 59.94, true, 59.94}, {60, 1200, 59.94, false, 0}, {144, 0, 59.94, true, 144}};
    for (const Rates& r : rates) {
        testing::internal::CaptureStdout();
        gl_renderer_set_interpolation(1, 0, r.host, r.target, r.guest);
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.find("blending enabled") != std::string::npos, r.on) << out;
        int32_t enabled = 0;
        double target = 0;
        gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, nullptr, &target, nullptr);
        EXPECT_EQ(enabled, r.on ? 1 : 0);
        EXPECT_NEAR(target, r.want_target, 1e-9);
    }
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    const uint64_t first = gl_renderer_pres_total();
    uint64_t blended_before = 0;  // a running total over the process
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &blended_before);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);  // 144/59.94: two presents in the first period
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);  // the unchanged display is not skipped
    uint64_t blended = 0;
    int32_t valid = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, &valid, nullptr, nullptr, &blended);
    blended -= blended_before;
    EXPECT_EQ(valid, 2);
    // Two per period on time; a present already late on a loaded machine is
    // dropped rather than shown, but every period shows at least one.
    EXPECT_GE(blended, 2u);
    EXPECT_LE(blended, 4u);
    GlPresentRecord rec{};
    for (uint64_t n = first; n < gl_renderer_pres_total(); ++n) {
        ASSERT_EQ(gl_renderer_pres_get(n, &rec), 1);
        EXPECT_EQ(rec.type, 4);
    }
    EXPECT_GE(window_row(320, 120)[160 * 3 + 2], 240);  // blue
    EXPECT_EQ(gl_renderer_present_hold_last(), 1);      // the blended capture is held
}

// The centre pixel of the window at each swap, read just before it.
std::vector<std::array<int, 3>> s_swapped;
void note_swap(int width, int height)
{
    uint8_t p[4] = {};
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.ReadBuffer(GL_BACK);
    gl.ReadPixels(width / 2, height / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
    s_swapped.push_back({p[0], p[1], p[2]});
}

// Whether every pixel of the window's outer rows and columns was red at the
// last swap (-1: no swap).
int s_edges_red = -1;
void note_swap_and_edges(int width, int height)
{
    note_swap(width, height);
    std::vector<uint8_t> px(size_t(std::max(width, height)) * 4);
    bool red = true;
    const auto check = [&](int x, int y, int w, int h) {
        gl.ReadPixels(x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, px.data());
        for (int i = 0; i < w * h; ++i)
            red = red && std::abs(px[size_t(i) * 4] - 248) <= 2 && px[size_t(i) * 4 + 1] <= 2 && px[size_t(i) * 4 + 2] <= 2;
    };
    check(0, 0, width, 1), check(0, height - 1, width, 1), check(0, 0, 1, height), check(width - 1, 0, 1, height);
    s_edges_red = red ? 1 : 0;
}

// The presents of a guest frame period cross-fade from the previous capture to
// the current one by the share of the period that has passed: from a red
// frame to a blue one (and back) they turn from one colour to the other, step
// by step. The change-adaptive blend shows the nearer of the two frames where
// a pixel changes this much, and hold mode shows the newest capture alone.
TEST_F(WindowPresentTest, BlendedPresentsCrossFadeFromThePreviousCapture)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlHostHooks hooks{};
    hooks.layers_draw = note_swap;
    gl_renderer_set_host_hooks(&hooks);
    constexpr int kFull = 248;  // 31 of 31 in the surface's 8-bit channels
    constexpr int kRed = 0, kBlue = 2;
    const struct {
        uint32_t fill;
        int channel;
    } frames[] = {{0x020000FF, kRed}, {0x02FF0000, kBlue}, {0x020000FF, kRed}};
    for (int type : {0, 1, 2}) {
        // Twelve presents in each 200 ms guest frame, from no capture.
        gl_renderer_set_interpolation(0, 0, 60, 0, 60);
        gl_renderer_set_interpolation(1, type, 60, 60, 5);
        for (int k = 0; k < 3; ++k) {
            gp0({frames[k].fill, xy(0, 0), xy(320, 240)});
            s_swapped.clear();
            glr::InterpSchedule before{};
            glr::interp_schedule(&before);
            gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
            // As in the flip-source test below: only a present that returned
            // past the continued phase's last slot (a loaded machine) may show nothing.
            const double returned = double(platform::performance_counter());
            const double late = before.end + double(platform::performance_frequency()) / before.source_rate + before.period;
            if (s_swapped.empty() && before.end > 0 && returned > late) continue;
            ASSERT_FALSE(s_swapped.empty()) << type << " frame " << k;
            const int now = frames[k].channel;
            const auto whole = [&](const std::array<int, 3>& c) {
                return std::abs(c[size_t(now)] - kFull) <= 2 && c[size_t(2 - now)] <= 2;
            };
            int between = 0, last = -1;
            for (const auto& c : s_swapped) {
                EXPECT_LE(c[1], 2);
                if (k == 0) {
                    EXPECT_TRUE(whole(c)) << "one capture shows alone, type " << type;
                    continue;
                }
                EXPECT_NEAR(c[0] + c[2], kFull, 3) << "a mix of the two frames, type " << type << " frame " << k;
                EXPECT_GE(c[size_t(now)], last) << "towards the new frame, type " << type << " frame " << k;
                last = c[size_t(now)];
                between += c[size_t(now)] > 16 && c[size_t(now)] < kFull - 16;
                if (type == 2) {
                    EXPECT_TRUE(whole(c)) << "hold: the newest capture, frame " << k;
                }
            }
            if (k == 0) continue;
            EXPECT_TRUE(whole(s_swapped.back())) << "the period ends on the new frame, type " << type << " frame " << k;
            if (type == 0) {
                // A present that came back past the period's last slot (a loaded
                // machine) may have skipped the mixed ones.
                if (!(before.end > 0 && returned > late)) {
                    EXPECT_GT(between, 0) << "a linear blend passes through mixed colours, frame " << k;
                }
            } else {
                EXPECT_EQ(between, 0) << "type " << type << " shows whole frames, frame " << k;
            }
        }
    }
    gl_renderer_set_host_hooks(nullptr);
}

// Following guest frame flips, a present that shows nothing new (nothing
// drawn, the same origin) is a duplicate: it is not captured, and with a game
// that flips every second VBlank the learned cadence is 2. A moved origin is a
// new frame even with nothing drawn.
TEST_F(WindowPresentTest, WithTheFlipSourceUnchangedFramesAreDuplicates)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_interpolation(1, 0, 60, 120, 30);
    gl_renderer_set_interpolation_source(1);
    uint64_t captures0 = 0, duplicates0 = 0, captures = 0, duplicates = 0;
    int32_t source = 0, cadence = 0;
    gl_renderer_interpolation_source_diag(&source, &cadence, &captures0, &duplicates0);
    EXPECT_EQ(source, 1);
    for (int k = 0; k < 8; ++k) {
        if (k % 2 == 0) gp0({k % 4 ? 0x020000FFu : 0x02FF0000u, xy(0, 0), xy(320, 240)});
        glr::InterpSchedule before{};
        glr::interp_schedule(&before);
        const uint64_t first = gl_renderer_pres_total();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        const double returned = double(platform::performance_counter());
        // A duplicate still gets its blended period (never a direct present).
        // A present that begins more than a guest period and a present period
        // after the last phase ended continues a phase with no slot left; only
        // on a loaded machine can one that returned that late have begun so.
        const double late = before.end + double(platform::performance_frequency()) / before.source_rate + before.period;
        if (before.end <= 0 || returned <= late) {
            EXPECT_GT(gl_renderer_pres_total(), first) << k;
        }
        GlPresentRecord rec{};
        for (uint64_t n = first; n < gl_renderer_pres_total(); ++n) {
            ASSERT_EQ(gl_renderer_pres_get(n, &rec), 1);
            EXPECT_EQ(rec.type, 4) << k;
        }
    }
    gl_renderer_interpolation_source_diag(&source, &cadence, &captures, &duplicates);
    EXPECT_EQ(captures - captures0, 4u);
    EXPECT_EQ(duplicates - duplicates0, 4u);
    EXPECT_EQ(cadence, 2);
    gl_renderer_present_vram(0, 240, 320, 240, 0, 1);  // the game shows its other buffer
    gl_renderer_interpolation_source_diag(nullptr, nullptr, &captures, &duplicates);
    EXPECT_EQ(captures - captures0, 5u) << "a moved origin is a new frame";
    EXPECT_EQ(duplicates - duplicates0, 4u);
    gl_renderer_set_interpolation_source(0);
    gl_renderer_interpolation_source_diag(nullptr, &cadence, nullptr, nullptr);
    EXPECT_EQ(cadence, 1) << "starting over forgets the cadence";
}

// With a game that flips every second VBlank, the VBlank of a new frame
// cross-fades only half way to it; the held frame is still the new frame
// whole, not the last in-between present.
TEST_F(WindowPresentTest, TheHeldFrameIsTheNewestCaptureNotTheLastInBetweenPresent)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlHostHooks hooks{};
    hooks.layers_draw = note_swap;
    gl_renderer_set_host_hooks(&hooks);
    gl_renderer_set_interpolation(1, 0, 60, 120, 30);
    gl_renderer_set_interpolation_source(1);
    // Blue, red, blue, each shown for two VBlanks.
    for (int k = 0; k < 5; ++k) {
        if (k % 2 == 0) gp0({k % 4 ? 0x020000FFu : 0x02FF0000u, xy(0, 0), xy(320, 240)});
        s_swapped.clear();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    }
    gl_renderer_set_host_hooks(nullptr);
    ASSERT_FALSE(s_swapped.empty());
    EXPECT_NEAR(s_swapped.back()[0], 124, 8) << "half way from red";
    EXPECT_NEAR(s_swapped.back()[2], 124, 8) << "half way to blue";
    ASSERT_EQ(gl_renderer_present_hold_last(), 1);
    const std::vector<uint8_t> row = window_row(320, 120);
    EXPECT_EQ((std::vector<int>{row[160 * 3], row[160 * 3 + 1], row[160 * 3 + 2]}), (std::vector<int>{0, 0, 248}));
}

// With the hi-res window the capture is taken at the size the window shows,
// not at the output scale, and the blended presents show it.
TEST_F(WindowPresentTest, HiResWindowCapturesAtTheWindowsSize)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    const bool opened = open(320, 240, 4);
    unsetenv("PSX_GL_HIRES_WINDOW");
    if (!opened) GTEST_SKIP() << "Xvfb is not installed";
    // The second round runs in a new context: the capture framebuffer is the new context's.
    for (int round = 0; round < 2; ++round) {
        if (round == 1) {
            gl_renderer_shutdown();
            setenv("PSX_GL_HIRES_WINDOW", "1", 1);
            start_context(4);
            unsetenv("PSX_GL_HIRES_WINDOW");
        }
        ASSERT_EQ(glr::rs.hiw, 1);
        GlHostHooks hooks{};
        hooks.layers_draw = note_swap_and_edges;
        gl_renderer_set_host_hooks(&hooks);
        gl_renderer_set_interpolation(0, 0, 60, 60, 5);
        gl_renderer_set_interpolation(1, 0, 60, 60, 5);  // twelve presents a period: some are on time
        // The shown area starts inside its tile, with other colours around it.
        gp0({0x02FF0000, xy(0, 0), xy(640, 480)});
        gp0({0x020000FF, xy(80, 0), xy(320, 240)});
        gp0({0x02FF0000, xy(224, 112), xy(32, 16)});  // a blue patch at the centre
        s_swapped.clear();
        s_edges_red = -1;
        gl_renderer_present_vram(80, 0, 320, 240, 1, 1);
        glr::InterpPassState st{};
        glr::interp_pass_state(&st);
        EXPECT_EQ((std::vector<int32_t>{st.capture_w, st.capture_h}), (std::vector<int32_t>{320, 240}));
        ASSERT_FALSE(s_swapped.empty());
        EXPECT_EQ(s_swapped.back(), (std::array<int, 3>{0, 0, 248})) << "round " << round;
        EXPECT_EQ(s_edges_red, 1) << "the first and last rows and columns show the shown area, round " << round;
        gl_renderer_set_host_hooks(nullptr);
    }
}

// The capture is taken at the output scale; only the hi-res window, when it
// shows less than that, takes it at the window's size. A new source size
// starts the captures over even when the capture keeps its size.
TEST_F(WindowPresentTest, TheCaptureIsTakenAtTheOutputScaleUnlessTheHiResWindowShowsLess)
{
    struct Case {
        bool hiw;
        int scale;
        int32_t w, h, cap_w, cap_h;
    } cases[] = {{false, 4, 320, 240, 1280, 960}, {true, 2, 256, 224, 512, 448},
                 {true, 2, 384, 200, 768, 400},  // as many pixels as the 640 x 480 the window shows
                 {true, 4, 320, 240, 640, 480}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.hiw ? "hi-res window" : "surface") + " at " + std::to_string(c.scale) + "x");
        if (c.hiw) setenv("PSX_GL_HIRES_WINDOW", "1", 1);
        if (!window_) {
            const bool opened = open(640, 480, c.scale);
            unsetenv("PSX_GL_HIRES_WINDOW");
            if (!opened) GTEST_SKIP() << "Xvfb is not installed";
        } else {
            gl_renderer_shutdown();
            start_context(c.scale);
            unsetenv("PSX_GL_HIRES_WINDOW");
        }
        ASSERT_EQ(glr::rs.hiw, c.hiw ? 1 : 0);
        gl_renderer_set_interpolation(0, 0, 60, 0, 60);
        gl_renderer_set_interpolation(1, 0, 60, 60, 30);
        gp0({0x020000FF, xy(0, 0), xy(320, 240)});
        for (int32_t valid : {1, 2}) {
            gl_renderer_present_vram(0, 0, c.w, c.h, 0, 1);
            glr::InterpPassState st{};
            glr::interp_pass_state(&st);
            EXPECT_EQ((std::vector<int32_t>{st.valid, st.capture_w, st.capture_h}),
                      (std::vector<int32_t>{valid, c.cap_w, c.cap_h}));
        }
    }
    // The window still limits the capture to 640 x 480; the source is narrower.
    const auto state = [] {
        glr::InterpPassState st{};
        glr::interp_pass_state(&st);
        return std::vector<int32_t>{st.valid, st.capture_w, st.capture_h};
    };
    gl_renderer_present_vram(0, 0, 256, 240, 0, 1);
    EXPECT_EQ(state(), (std::vector<int32_t>{1, 640, 480}));
    // At the display aspect, a new aspect changes only the capture's height or only its width.
    gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
    gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
    EXPECT_EQ(state(), (std::vector<int32_t>{2, 640, 480}));
    for (const auto& [num, den, w, h] : {std::tuple{16, 9, 640, 360}, std::tuple{4, 3, 640, 480},
                                         std::tuple{5, 4, 600, 480}}) {
        gl_renderer_set_display_aspect(num, den);
        gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
        EXPECT_EQ(state(), (std::vector<int32_t>{1, w, h})) << num << ":" << den;
        gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
    }
    gl_renderer_set_display_aspect(4, 3);
    // Fewer lines alone start over too.
    gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
    gl_renderer_present_vram(0, 0, 256, 240, 0, 0);
    EXPECT_EQ(state(), (std::vector<int32_t>{2, 640, 480}));
    gl_renderer_present_vram(0, 0, 256, 224, 0, 0);
    EXPECT_EQ(state(), (std::vector<int32_t>{1, 640, 480}));
}

// The enabling rules at their bounds: the target never below the guest rate,
// nothing above 1000 Hz, a guest rate of at least 1; the message names the
// rates and the blend kind, and the call returns its length.
TEST_F(WindowPresentTest, BlendingIsEnabledOnlyWithinItsRateBounds)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    struct Case {
        int32_t enable, type;
        double host, target, guest;
        double want_target;  // 0: disabled
    } cases[] = {
        {1, 0, 60, 1000, 1000, 1000}, {1, 1, 60, 1000.5, 59.94, 0}, {1, 2, 1000.5, 0, 59.94, 0},
        {1, 0, 60, 0, 1, 60},         {1, 0, 60, 0, 0.99, 0},       {1, 0, 60, 0, 1000.5, 0},
        {0, 0, 60, 0, 59.94, 0},      {1, 1, 60, 120, 119.5, 120},  {1, 2, 60, -5, 30, 60},
        {1, 0, 60, 30, 59.94, 59.94}, {1, 0, 1000, 0, 1000, 1000}, {1, 0, 60, 1, 1, 1},
    };
    const char* kinds[] = {"linear blend", "change-adaptive blend", "hold, in-between frames from render passes"};
    for (const Case& c : cases) {
        testing::internal::CaptureStdout();
        const int32_t n = gl_renderer_set_interpolation(c.enable, c.type, c.host, c.target, c.guest);
        const std::string out = testing::internal::GetCapturedStdout();
        char want[256];
        if (c.want_target > 0)
            std::snprintf(want, sizeof want,
                          "lumivane: GL temporal frame blending enabled: %.1f presents/s from %.3f guest frames/s "
                          "on the render thread (%s; no motion vectors)\n",
                          c.want_target, c.guest, kinds[c.type]);
        else
            std::snprintf(want, sizeof want, "lumivane: GL temporal frame blending disabled (host %.1f Hz)\n", c.host);
        EXPECT_EQ(out, want);
        EXPECT_EQ(n, int32_t(out.size()));
        int32_t enabled = -1;
        double host = 0, target = -1;
        gl_renderer_interpolation_diag(&enabled, nullptr, nullptr, &host, &target, nullptr);
        glr::InterpPassState st{};
        glr::interp_pass_state(&st);
        EXPECT_EQ(enabled, c.want_target > 0 ? 1 : 0) << out;
        EXPECT_EQ(host, c.host);
        EXPECT_EQ(target, c.want_target) << out;
        EXPECT_EQ(st.source_rate, c.want_target > 0 ? c.guest : 0) << out;
        EXPECT_EQ((std::vector<int32_t>{st.hold, st.blend_mode}),
                  (std::vector<int32_t>{c.type == 2, c.type == 1}));
        EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), c.want_target > 0 ? 1 : 0);
    }
    // Without a context nothing is blended, so blending owns no cadence.
    gl_renderer_set_interpolation(1, 0, 60, 60, 30);
    ASSERT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
    gl_renderer_shutdown();
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
}

// Captures are forgotten when the enabled state, the guest rate or the target
// changes, when the suspension or the source changes, and at no other call.
TEST_F(WindowPresentTest, BlendingStartsOverOnlyWhenItsRatesSuspensionOrSourceChange)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gp0({0x020000FF, xy(0, 0), xy(320, 240)});
    const auto valid = [] {
        glr::InterpPassState st{};
        glr::interp_pass_state(&st);
        return st.valid;
    };
    const auto capture = [&] {
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        return valid();
    };
    gl_renderer_set_interpolation(1, 0, 60, 60, 30);
    ASSERT_EQ(capture(), 1);
    struct Step {
        const char* what;
        std::function<void()> call;
        int32_t valid;
    } steps[] = {
        {"another host rate and blend type", [] { gl_renderer_set_interpolation(1, 1, 75, 60, 30); }, 1},
        {"the blend type alone", [] { EXPECT_EQ(gl_renderer_set_interpolation_blend(2), 1); }, 1},
        {"another guest rate", [] { gl_renderer_set_interpolation(1, 0, 60, 60, 20); }, 0},
        {"another target", [] { gl_renderer_set_interpolation(1, 0, 60, 90, 20); }, 0},
        {"the same suspension", [] { gl_renderer_set_interpolation_suspended(0); }, 1},
        {"suspended", [] { gl_renderer_set_interpolation_suspended(1); }, 0},
        {"resumed", [] { gl_renderer_set_interpolation_suspended(0); }, 0},
        {"the same source", [] { gl_renderer_set_interpolation_source(0); }, 1},
        {"an unknown source, taken as every VBlank", [] { gl_renderer_set_interpolation_source(7); }, 1},
        {"the flip source", [] { gl_renderer_set_interpolation_source(1); }, 0},
        {"the present invalidated", [] { gl_renderer_invalidate_present(); }, 0},
        {"disabled", [] { gl_renderer_set_interpolation(0, 0, 60, 90, 20); }, 0},
    };
    for (const Step& s : steps) {
        // While suspended nothing is captured, so a resume is seen from 0.
        if (valid() == 0) capture();
        if (gl_renderer_interpolation_owns_cadence()) {
            ASSERT_GE(valid(), 1) << s.what;
        }
        const int32_t before = valid();
        s.call();
        EXPECT_EQ(valid(), s.valid ? before : 0) << s.what;
    }
    EXPECT_EQ(gl_renderer_set_interpolation_blend(1), 0);
    glr::InterpPassState st{};
    glr::interp_pass_state(&st);
    EXPECT_EQ((std::vector<int32_t>{st.hold, st.blend_mode, st.source}), (std::vector<int32_t>{0, 1, 1}));
    // Suspended, blending neither owns the cadence nor captures.
    gl_renderer_set_interpolation(1, 0, 60, 60, 30);
    gl_renderer_set_interpolation_source(0);
    gl_renderer_set_interpolation_suspended(1);
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 0);
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});  // a changed display is presented, not skipped
    const uint64_t shown = gl_renderer_pres_total();
    EXPECT_EQ(capture(), 0);
    EXPECT_EQ(gl_renderer_pres_total(), shown + 1);
    EXPECT_EQ(last_record().type, 0) << "drawn directly while suspended";
    gl_renderer_set_interpolation_suspended(0);
    EXPECT_EQ(gl_renderer_interpolation_owns_cadence(), 1);
    // The flip-source message only while blending is on.
    for (bool on : {false, true}) {
        gl_renderer_set_interpolation(on ? 1 : 0, 0, 60, 60, 30);
        testing::internal::CaptureStdout();
        gl_renderer_set_interpolation_source(1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  on ? "lumivane: GL temporal blending follows guest frame flips (flip-aware source)\n" : "");
        testing::internal::CaptureStdout();
        gl_renderer_set_interpolation_source(0);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "only the flip source is announced";
    }
}

// A change of the shown size, of the force-4:3 flag or of the source path
// (VRAM or the wide surface) starts the captures over (the next period blends
// the new picture with itself); a moved origin or another smoothing does not,
// with every VBlank as the source.
TEST_F(WindowPresentTest, ACaptureStartsOverWhenTheShownSizeOrAspectFlagChanges)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_interpolation(1, 0, 60, 60, 30);
    gp0({0x020000FF, xy(0, 0), xy(640, 480)});
    struct Step {
        int32_t x, y, w, h, smooth, force_4_3;
        int32_t valid, cap_w, cap_h;
    } steps[] = {
        {0, 0, 320, 240, 0, 1, 1, 320, 240}, {0, 0, 320, 240, 0, 1, 2, 320, 240},
        {0, 0, 256, 240, 0, 1, 1, 256, 240}, {0, 0, 256, 240, 0, 1, 2, 256, 240},
        {0, 0, 256, 224, 0, 1, 1, 256, 224}, {0, 0, 256, 224, 0, 0, 1, 256, 224},
        {0, 0, 256, 224, 0, 0, 2, 256, 224}, {64, 16, 256, 224, 1, 0, 2, 256, 224},
    };
    for (const Step& s : steps) {
        gl_renderer_present_vram(s.x, s.y, s.w, s.h, s.smooth, s.force_4_3);
        glr::InterpPassState st{};
        glr::interp_pass_state(&st);
        EXPECT_EQ((std::vector<int32_t>{st.valid, st.capture_w, st.capture_h, st.source_path}),
                  (std::vector<int32_t>{s.valid, s.cap_w, s.cap_h, 0}))
            << s.x << "," << s.y << " " << s.w << "x" << s.h << " smooth " << s.smooth << " 4:3 " << s.force_4_3;
        // A VRAM picture fills the 4:3 window whatever its own size.
        const GlPresentRecord r = last_record();
        EXPECT_EQ((std::vector<int>{r.type, r.vp_w, r.vp_h}), (std::vector<int>{4, 320, 240})) << s.w << "x" << s.h;
    }
    // The same size and flag from the wide surface (another source path), and back.
    glb_wide_configure(256, 0);
    glb_wide_set_target(0);
    const struct {
        bool wide;
        int32_t valid, path;
    } paths[] = {{true, 1, 1}, {true, 2, 1}, {false, 1, 0}};
    for (const auto& p : paths) {
        if (p.wide) {
            glb_wide_clear(0, 16, 224, 0x001F);
            ASSERT_EQ(gl_renderer_present_wide_fbo(0, 16, 224, 0), 1);
        } else {
            gl_renderer_present_vram(0, 16, 256, 224, 0, 0);
        }
        glr::InterpPassState st{};
        glr::interp_pass_state(&st);
        EXPECT_EQ((std::vector<int32_t>{st.valid, st.capture_w, st.capture_h, st.source_path}),
                  (std::vector<int32_t>{p.valid, 256, 224, p.path}))
            << (p.wide ? "wide" : "vram");
    }
    // An area with no columns or no lines has nothing to capture: the last capture stays.
    // One column or one line is a picture of its own.
    for (const auto& [w, h] : {std::pair{0, 224}, std::pair{256, 0}, std::pair{1, 224}, std::pair{256, 1}}) {
        const bool shown = w > 0 && h > 0;
        uint64_t captures0 = 0, captures = 0;
        glr::InterpPassState st0{}, st{};
        gl_renderer_interpolation_source_diag(nullptr, nullptr, &captures0, nullptr);
        glr::interp_pass_state(&st0);
        gl_renderer_present_vram(0, 16, w, h, 0, 0);
        gl_renderer_interpolation_source_diag(nullptr, nullptr, &captures, nullptr);
        glr::interp_pass_state(&st);
        EXPECT_EQ(captures - captures0, shown ? 1u : 0u) << w << "x" << h;
        const std::vector<int32_t> want =
            shown ? std::vector<int32_t>{1, w, h} : std::vector<int32_t>{st0.valid, st0.capture_w, st0.capture_h};
        EXPECT_EQ((std::vector<int32_t>{st.valid, st.capture_w, st.capture_h}), want) << w << "x" << h;
    }
}

// Blended presents draw scanlines as the present program does: with the
// picture three times taller than the source, the rows of one source line
// differ in brightness; without scanlines they do not. Read at each swap.
std::vector<int> s_swap_spread;
void note_row_spread(int width, int)
{
    int lo = 255, hi = 0;
    for (int row = 300; row < 306; ++row) {
        uint8_t p[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        gl.ReadBuffer(GL_BACK);
        gl.ReadPixels(width / 2, row, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
        lo = std::min(lo, int(p[0])), hi = std::max(hi, int(p[0]));
    }
    s_swap_spread.push_back(hi - lo);
}

std::vector<std::vector<uint8_t>> s_swap_images;
void keep_window(int width, int height)
{
    std::vector<uint8_t> rgb(size_t(width) * size_t(height) * 3);
    gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
    gl.ReadBuffer(GL_BACK);
    gl.PixelStorei(GL_PACK_ALIGNMENT, 1);
    gl.ReadPixels(0, 0, width, height, GL_RGB, GL_UNSIGNED_BYTE, rgb.data());
    s_swap_images.push_back(std::move(rgb));
}

// Keeps the window and then paints it magenta, so that what a present does not
// clear shows in the next one.
void keep_window_then_paint(int width, int height)
{
    keep_window(width, height);
    gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
    gl.ClearColor(1, 0, 1, 1);
    gl.Clear(GL_COLOR_BUFFER_BIT);
}

// Blending at twelve presents a guest period, from a fresh schedule: a present
// that comes more than a guest period after the last phase ended (a slow check
// in between, on a loaded machine) follows that phase and has no slot left.
void restart_blending()
{
    gl_renderer_set_interpolation(0, 0, 60, 60, 5);
    gl_renderer_set_interpolation(1, 0, 60, 60, 5);
}

// A blended present of a picture that does not change shows the whole captured
// picture in the fitted viewport (its edges at the viewport's edges), nearest
// or linear as the capture was taken, black around it: beside it at 4:3, above
// and below it at 16:9. Every present clears the bars itself.
TEST_F(WindowPresentTest, BlendedPresentsOfAStillPictureFillTheViewport)
{
    if (!open(900, 600, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlHostHooks hooks{};
    hooks.layers_draw = keep_window_then_paint;
    gl_renderer_set_host_hooks(&hooks);
    // Stripes of 1 to 3 columns and a band of rows: scaling by 2.5 shows the filter.
    gp0({0x02000000, xy(0, 0), xy(320, 240)});
    for (int x = 0, k = 0; x < 320; x += 1 + k % 3, ++k)
        gp0({k % 2 ? 0x60F0F0F0u : 0x6010A040u, xy(x, 0), xy(1 + (k + 1) % 3, 240)});
    gp0({0x600000F0, xy(0, 100), xy(320, 3)});
    const auto texel = [](int x, int y, int ch) {
        const uint16_t p = gr_vram_read(std::clamp(x, 0, 319), std::clamp(y, 0, 239));
        return double(((p >> (5 * ch)) & 31) << 3);
    };
    // The picture (800 x 600 at x = 50) sampled at each window pixel's centre.
    const auto expected = [&](int wx, int row, int ch, bool smooth) {
        if (wx < 50 || wx >= 850) return 0.0;
        const double u = (wx - 50 + 0.5) / 2.5, v = (599 - row + 0.5) / 2.5;  // window rows count from the bottom
        if (!smooth) return texel(int(u), int(v), ch);
        const double su = u - 0.5, sv = v - 0.5;
        const int x0 = int(std::floor(su)), y0 = int(std::floor(sv));
        const double fx = su - x0, fy = sv - y0;
        const auto row_at = [&](int y) { return texel(x0, y, ch) * (1 - fx) + texel(x0 + 1, y, ch) * fx; };
        return row_at(y0) * (1 - fy) + row_at(y0 + 1) * fy;
    };
    for (const int smooth : {0, 1}) {
        SCOPED_TRACE(smooth);
        restart_blending();
        s_swap_images.clear();
        // Something else left in the window's buffer: the letterbox must be cleared.
        gl.BindFramebuffer(GL_DRAW_FRAMEBUFFER, 0);
        gl.ClearColor(1, 0, 1, 1);
        gl.Clear(GL_COLOR_BUFFER_BIT);
        gl_renderer_present_vram(0, 0, 320, 240, smooth, 1);
        ASSERT_FALSE(s_swap_images.empty());
        EXPECT_EQ(last_record().type, 4);
        int wrong = 0;
        std::string first;
        for (const std::vector<uint8_t>& img : s_swap_images)
        for (int row : {0, 1, 2, 100, 299, 300, 348, 349, 350, 351, 352, 597, 598, 599})
            for (int x = 0; x < 900; ++x)
                for (int ch = 0; ch < 3; ++ch) {
                    const double want = expected(x, row, ch, smooth);
                    const int got = img[(size_t(row) * 900 + size_t(x)) * 3 + size_t(ch)];
                    if (std::abs(got - want) > 3 && wrong++ == 0)
                        first = std::to_string(x) + "," + std::to_string(row) + " ch " + std::to_string(ch) + ": " +
                                std::to_string(got) + " vs " + std::to_string(want);
                }
        EXPECT_EQ(wrong, 0) << first;
    }
    gl_renderer_set_display_aspect(16, 9);
    restart_blending();
    s_swap_images.clear();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 0);
    gl_renderer_set_display_aspect(4, 3);
    const GlPresentRecord r = last_record();
    EXPECT_EQ((std::vector<int>{r.type, r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::vector<int>{4, 0, 47, 900, 506}));
    EXPECT_GE(s_swap_images.size(), 2u) << "a blended present after one that was painted over";
    int painted = 0;
    for (const std::vector<uint8_t>& img : s_swap_images)
        for (int row : {0, 46, 553, 599})
            for (int x = 0; x < 900; ++x) painted += img[(size_t(row) * 900 + size_t(x)) * 3] != 0;
    EXPECT_EQ(painted, 0) << "the bars above and below are black";
    gl_renderer_set_interpolation(0, 0, 60, 60, 5);
    gl_renderer_set_host_hooks(nullptr);
}

TEST_F(WindowPresentTest, BlendedPresentsDrawScanlines)
{
    if (!open(960, 720, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlHostHooks hooks{};
    hooks.layers_draw = note_row_spread;
    gl_renderer_set_host_hooks(&hooks);
    gp0({0x02FFFFFF, xy(0, 0), xy(320, 240)});
    for (int on : {1, 0}) {
        restart_blending();
        gl_renderer_set_scanlines(on, 1.0f);
        s_swap_spread.clear();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        ASSERT_FALSE(s_swap_spread.empty());
        EXPECT_EQ(last_record().type, 4);
        for (int spread : s_swap_spread) EXPECT_EQ(spread > 40, on == 1) << spread;
    }
    gl_renderer_set_host_hooks(nullptr);
    // A one-line picture is one line over the whole viewport: dark at its edges, bright in its middle.
    restart_blending();
    gl_renderer_set_scanlines(1, 1.0f);
    gl_renderer_present_vram(0, 0, 320, 1, 0, 1);
    EXPECT_EQ(last_record().type, 4);
    EXPECT_LT(window_row(960, 5)[480 * 3], 60);
    EXPECT_GT(window_row(960, 360)[480 * 3], 200);
    gl_renderer_set_scanlines(0, 0.5f);
}

// An in-between present of a picture that does not change looks as the
// picture's own present does: the bezel around it, the gamma and the post
// chain over it. Its record names the capture and the viewport it filled.
TEST_F(WindowPresentTest, BlendedPresentsOfAStillPictureLookAsItsDirectPresent)
{
    if (!open(800, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlHostHooks hooks{};
    hooks.layers_draw = keep_window;
    gl_renderer_set_host_hooks(&hooks);
    const std::vector<uint8_t> bezel_px(2 * 2 * 4, 255);  // white
    const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-blend_like_direct";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/invert.pfx") << "pfx 1\npass invert\n  shader invert.glsl\n  input u_tex source\n";
    std::ofstream(dir + "/invert.glsl") << "void main() { o = vec4(1.0 - texture(u_tex, v_uv).rgb, 1.0); }\n";
    // Dark grey on the left, orange on the right: 640 x 480 at x = 80, the bezel beside it.
    gp0({0x02303030, xy(0, 0), xy(160, 240), 0x020060C0, xy(160, 0), xy(160, 240)});
    struct Case {
        const char* what;
        bool bezel;
        float gamma;
        bool chain;
    } cases[] = {{"bezel", true, 1.0f, false}, {"gamma", false, 2.0f, false}, {"chain", false, 1.0f, true}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(gl_renderer_set_bezel(c.bezel ? bezel_px.data() : nullptr, 2, 2), 1);
        gl_renderer_set_post_gamma(c.gamma);
        gl_renderer_set_post_shader(c.chain ? (dir + "/invert.pfx").c_str() : nullptr);
        gl_renderer_set_interpolation(0, 0, 60, 60, 5);
        gl_renderer_invalidate_present();
        s_swap_images.clear();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        ASSERT_EQ(last_record().type, 0);
        ASSERT_FALSE(s_swap_images.empty());
        const std::vector<uint8_t> direct = s_swap_images.back();
        gl_renderer_set_interpolation(1, 0, 60, 60, 5);
        s_swap_images.clear();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        ASSERT_FALSE(s_swap_images.empty());
        const GlPresentRecord r = last_record();
        EXPECT_EQ((std::vector<int>{r.type, r.src_x, r.src_y, r.src_w, r.src_h, r.vp_x, r.vp_y, r.vp_w, r.vp_h}),
                  (std::vector<int>{4, 0, 0, 320, 240, 80, 0, 640, 480}));
        for (const std::vector<uint8_t>& img : s_swap_images)
            for (const auto& [x, row] : {std::pair{20, 240}, std::pair{780, 10}, std::pair{240, 240},
                                         std::pair{560, 240}, std::pair{240, 470}, std::pair{560, 5}}) {
                const size_t at = (size_t(row) * 800 + size_t(x)) * 3;
                for (size_t ch = 0; ch < 3; ++ch)
                    EXPECT_NEAR(img[at + ch], direct[at + ch], 2) << x << "," << row << " ch " << ch;
            }
        if (c.bezel) {
            EXPECT_EQ(direct[(240 * 800 + 20) * 3], 255) << "the bezel shows beside the picture";
        } else if (c.gamma != 1.0f) {
            EXPECT_GT(direct[(240 * 800 + 240) * 3], 0x30 + 40) << "gamma 2 lifts the dark grey";
        } else {
            EXPECT_GT(direct[(240 * 800 + 240) * 3], 0xC0) << "the chain inverts the dark grey";
        }
    }
    gl_renderer_set_interpolation(0, 0, 60, 60, 5);
    gl_renderer_set_post_shader(nullptr);
    gl_renderer_set_bezel(nullptr, 0, 0);
    gl_renderer_set_post_gamma(1.0f);
    gl_renderer_set_host_hooks(nullptr);
    std::filesystem::remove_all(dir);
}

// A capture taken at twice the window's size is shown smaller: nearest picks
// one of each pixel's four, linear mixes them, so only a smoothed picture has
// mixed colours along an edge drawn at that scale. Either order of the two.
TEST_F(WindowPresentTest, ABlendedPictureShownSmallerThanItsCaptureTakesItsFilter)
{
    if (!open(320, 240, 2)) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(glr::rs.hiw, 0);
    GlHostHooks hooks{};
    hooks.layers_draw = keep_window;
    gl_renderer_set_host_hooks(&hooks);
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    gp0({0x200000FF, xy(0, 0), xy(320, 0), xy(0, 240)});  // red over blue, a diagonal edge drawn at 2x
    for (const int32_t smooth : {0, 1, 0}) {
        restart_blending();
        s_swap_images.clear();
        gl_renderer_present_vram(0, 0, 320, 240, smooth, 1);
        ASSERT_FALSE(s_swap_images.empty());
        EXPECT_EQ(last_record().type, 4);
        for (const std::vector<uint8_t>& img : s_swap_images) {
            int mixed = 0;
            for (size_t i = 0; i < img.size(); i += 3) mixed += img[i] > 40 && img[i + 2] > 40;
            EXPECT_EQ(mixed > 100, smooth == 1) << "smooth " << smooth << ": " << mixed << " mixed pixels";
        }
    }
    gl_renderer_set_host_hooks(nullptr);
}

// The counter at each swap.
std::vector<uint64_t> s_swap_ticks;
void note_swap_tick(int, int) { s_swap_ticks.push_back(platform::performance_counter()); }

// The presents of a period wait for their slots, one present period apart from
// the phase's start, and the period is waited out before the present returns:
// frames after it come no sooner than a guest period. (Lower bounds only: a
// loaded machine makes them later, never sooner.) Nothing is left bound.
TEST_F(WindowPresentTest, BlendedPresentsWaitForTheirSlotsAndThePeriodsEnd)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlHostHooks hooks{};
    hooks.layers_draw = note_swap_tick;
    gl_renderer_set_host_hooks(&hooks);
    gp0({0x020000FF, xy(0, 0), xy(320, 240)});
    restart_blending();
    for (int k = 0; k < 3; ++k) {
        s_swap_ticks.clear();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        const double returned = double(platform::performance_counter());
        glr::InterpSchedule s{};
        glr::interp_schedule(&s);
        ASSERT_FALSE(s_swap_ticks.empty()) << k;
        ASSERT_GT(s.period, 0.0);
        for (size_t i = 0; i < s_swap_ticks.size(); ++i)
            EXPECT_GE(double(s_swap_ticks[i]) + 1, s.start + double(i + 1) * s.period) << "present " << i << ", period " << k;
        EXPECT_GE(returned + 1, s.end) << k;
        EXPECT_NEAR(s.end - s.start, double(platform::performance_frequency()) / 5, 1) << "a guest period";
        // Both texture units of the pair are given back.
        GLint v[6] = {-1, -1, -1, -1, -1, -1};
        gl.GetIntegerv(GL_ACTIVE_TEXTURE, &v[0]);
        gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &v[1]);
        gl.ActiveTexture(GL_TEXTURE1);
        gl.GetIntegerv(GL_TEXTURE_BINDING_2D, &v[2]);
        gl.ActiveTexture(GL_TEXTURE0);
        gl.GetIntegerv(GL_FRAMEBUFFER_BINDING, &v[3]);
        gl.GetIntegerv(GL_CURRENT_PROGRAM, &v[4]);
        gl.GetIntegerv(GL_VERTEX_ARRAY_BINDING, &v[5]);
        EXPECT_EQ(std::vector<GLint>(v, v + 6), (std::vector<GLint>{GL_TEXTURE0, 0, 0, 0, 0, 0})) << "left unbound";
    }
    // Starting over right after a period begins a phase of its own at the
    // present, not one that follows the period before.
    restart_blending();
    const double called = double(platform::performance_counter());
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    glr::InterpSchedule s{};
    glr::interp_schedule(&s);
    EXPECT_GE(s.start, called);
    gl_renderer_set_host_hooks(nullptr);
}

// The time of each blended present so far and the cost kept for one, at each swap.
std::vector<std::pair<uint64_t, double>> s_swap_costs;
void note_swap_cost(int, int)
{
    glr::InterpSchedule s{};
    glr::interp_schedule(&s);
    s_swap_costs.push_back({s.present_ticks, s.present_cost_avg});
}

// The cost kept for a blended present (the reserve render-pass plans leave for
// it) is an exponential average of the time each one took, a tenth for the
// newest, started at the first one's own time: checked at every swap from the
// time the one before took. The first one of a process is seen in a child run.
TEST_F(WindowPresentTest, ThePresentCostIsAnAverageStartedAtTheFirstPresentsTime)
{
    const bool child = std::getenv("PRESENT_COST_CHILD") != nullptr;
    if (!child) {
        if (!display_->real_x_server()) GTEST_SKIP() << "Xvfb is not installed";
        EXPECT_TRUE(passes_in_a_fresh_process("PRESENT_COST_CHILD=1",
                                              "WindowPresentTest.ThePresentCostIsAnAverageStartedAtTheFirstPresentsTime"));
    }
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlHostHooks hooks{};
    hooks.layers_draw = note_swap_cost;
    gl_renderer_set_host_hooks(&hooks);
    glr::InterpSchedule s0{}, s1{};
    glr::interp_schedule(&s0);
    if (child) {
        EXPECT_EQ(s0.present_cost_avg, 0.0) << "no blended present before";
    }
    gp0({0x020000FF, xy(0, 0), xy(320, 240)});
    restart_blending();
    s_swap_costs.clear();
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    glr::interp_schedule(&s1);
    gl_renderer_set_host_hooks(nullptr);
    ASSERT_GE(s_swap_costs.size(), 2u);
    EXPECT_EQ(s_swap_costs[0], (std::pair<uint64_t, double>{s0.present_ticks, s0.present_cost_avg}));
    s_swap_costs.push_back({s1.present_ticks, s1.present_cost_avg});
    for (size_t i = 1; i < s_swap_costs.size(); ++i) {
        const double took = double(s_swap_costs[i].first - s_swap_costs[i - 1].first), before = s_swap_costs[i - 1].second;
        ASSERT_GT(took, 0.0) << i;
        const double want = before == 0 ? took : 0.1 * took + 0.9 * before;
        EXPECT_NEAR(s_swap_costs[i].second, want, 1e-9 * want) << "after present " << i;
    }
}

// A hi-res window that shows fewer columns than the output scale gives but
// every line (or fewer lines but every column) still captures the whole
// area, taken down to the window's size: its last columns and lines show.
TEST_F(WindowPresentTest, AHiResCaptureSmallerInOneSideHoldsTheWholeArea)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    const bool opened = open(640, 480, 2);
    unsetenv("PSX_GL_HIRES_WINDOW");
    if (!opened) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(glr::rs.hiw, 1);
    GlHostHooks hooks{};
    hooks.layers_draw = keep_window;
    gl_renderer_set_host_hooks(&hooks);
    const auto red = [](int x, int row) {
        const uint8_t* p = &s_swap_images.back()[(size_t(row) * 640 + size_t(x)) * 3];
        return p[0] > 200 && p[2] < 50;
    };
    struct Case {
        int32_t w, h, cap_w, cap_h;
        bool columns;  // red in the last columns, else in the last lines
    } cases[] = {{384, 240, 640, 480, true}, {320, 256, 640, 480, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
        restart_blending();
        gp0({0x02FF0000, xy(0, 0), xy(384, 256)});  // blue
        if (c.columns) {
            gp0({0x020000FF, xy(c.w - 8, 0), xy(8, c.h)});
        } else {
            gp0({0x020000FF, xy(0, c.h - 8), xy(c.w, 8)});
        }
        s_swap_images.clear();
        gl_renderer_present_vram(0, 0, c.w, c.h, 0, 1);
        glr::InterpPassState st{};
        glr::interp_pass_state(&st);
        ASSERT_EQ((std::vector<int32_t>{st.capture_w, st.capture_h}), (std::vector<int32_t>{c.cap_w, c.cap_h}));
        ASSERT_FALSE(s_swap_images.empty());
        EXPECT_EQ(last_record().type, 4);
        // Window rows count from the bottom.
        EXPECT_EQ(red(636, 240), c.columns) << "the last columns";
        EXPECT_EQ(red(320, 3), !c.columns) << "the last lines";
        EXPECT_FALSE(red(320, 240)) << "the middle";
    }
    gl_renderer_set_interpolation(0, 0, 60, 60, 5);
    gl_renderer_set_host_hooks(nullptr);
}

}  // namespace

namespace {

// The dump serial counts every generation the process dumped, so a folder's
// files are found by image index and phase; empty when none matches.
std::string dumped(const std::string& dir, const std::string& image)
{
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
        const std::string name = e.path().filename().string();
        if (name[0] == 'g' && name.ends_with(image)) return e.path().string();
    }
    return {};
}

// RGB bytes of a dumped image, top row first, read by an independent decoder.
std::vector<uint8_t> decoded_png(const std::string& path, int* w, int* h)
{
    int n = 0;
    stbi_uc* px = stbi_load(path.c_str(), w, h, &n, 3);
    if (!px) return {};
    std::vector<uint8_t> rgb(px, px + size_t(*w) * size_t(*h) * 3);
    stbi_image_free(px);
    return rgb;
}

// Following guest frame flips in a hi-res window smaller than the picture, a
// duplicate is held as it is shown now: with smoothing turned on over a still
// frame, the held picture is the smoothed one, as if the frame had been taken
// smoothed, not the earlier capture taken without smoothing.
// A held picture carries the gamma it was shown with: a new gamma forgets it.
TEST_F(WindowPresentTest, AGammaChangeForgetsTheHeldPicture)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gp0({0x02808080, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(gl_renderer_present_hold_last(), 1);
    gl_renderer_set_post_gamma(1.0f);
    EXPECT_EQ(gl_renderer_present_hold_last(), 1) << "the same gamma keeps it";
    gl_renderer_set_post_gamma(2.0f);
    EXPECT_EQ(gl_renderer_present_hold_last(), 0);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_EQ(gl_renderer_present_hold_last(), 1);
    gl_renderer_set_post_gamma(1.0f);
    EXPECT_EQ(gl_renderer_present_hold_last(), 0);
}

TEST_F(WindowPresentTest, AHeldDuplicateTakesTheCurrentSmoothing)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    const bool opened = open(320, 240, 4);
    unsetenv("PSX_GL_HIRES_WINDOW");
    if (!opened) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(glr::rs.hiw, 1);
    GlHostHooks hooks{};
    hooks.layers_draw = keep_window;
    gl_renderer_set_host_hooks(&hooks);
    // A diagonal edge drawn at 4x: taken down to the window, nearest and linear differ along it.
    const auto held = [](const std::vector<int32_t>& smooth) {
        gl_renderer_set_interpolation(0, 0, 60, 0, 60);
        gl_renderer_set_interpolation(1, 0, 60, 60, 30);
        gl_renderer_set_interpolation_source(1);
        gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
        gp0({0x200000FF, xy(0, 0), xy(320, 0), xy(0, 240)});
        for (const int32_t s : smooth) gl_renderer_present_vram(0, 0, 320, 240, s, 1);
        s_swap_images.clear();
        EXPECT_EQ(gl_renderer_present_hold_last(), 1);
        return s_swap_images.empty() ? std::vector<uint8_t>{} : s_swap_images.back();
    };
    const std::vector<uint8_t> nearest = held({0}), linear = held({1});
    ASSERT_FALSE(linear.empty());
    ASSERT_NE(nearest, linear) << "the picture shows the filter";
    uint64_t duplicates0 = 0, duplicates = 0;
    gl_renderer_interpolation_source_diag(nullptr, nullptr, nullptr, &duplicates0);
    const std::vector<uint8_t> turned_on = held({0, 1});
    gl_renderer_interpolation_source_diag(nullptr, nullptr, nullptr, &duplicates);
    EXPECT_EQ(duplicates - duplicates0, 1u);
    EXPECT_TRUE(turned_on == linear) << "the duplicate is held with its own smoothing";
    // (The first picture was drawn before its tile existed; a later one is the one to match.)
    EXPECT_TRUE(held({1, 0}) == held({0})) << "and without it";
    gl_renderer_set_host_hooks(nullptr);
}

// In a hi-res window that shows fewer columns than the output scale gives but
// every line (or fewer lines but every column, or as many pixels in another
// shape), a duplicate is held as its capture was taken: at the same size, and
// linear exactly when smoothing, so it looks as the held capture does.
TEST_F(WindowPresentTest, AHeldDuplicateSmallerInOneSideIsTakenAsItsCaptureWas)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    const bool opened = open(640, 480, 2);
    unsetenv("PSX_GL_HIRES_WINDOW");
    if (!opened) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(glr::rs.hiw, 1);
    GlHostHooks hooks{};
    hooks.layers_draw = keep_window;
    gl_renderer_set_host_hooks(&hooks);
    const auto held = [](int32_t w, int32_t h, int32_t smooth, int presents) {
        gl_renderer_set_interpolation(0, 0, 60, 0, 60);
        gl_renderer_set_interpolation(1, 0, 60, 60, 30);
        gl_renderer_set_interpolation_source(1);
        gp0({0x02FF0000, xy(0, 0), xy(384, 256)});
        gp0({0x200000FF, xy(0, 0), xy(w, 0), xy(0, h)});  // a diagonal edge drawn at 2x
        uint64_t duplicates0 = 0, duplicates = 0;
        gl_renderer_interpolation_source_diag(nullptr, nullptr, nullptr, &duplicates0);
        for (int k = 0; k < presents; ++k) gl_renderer_present_vram(0, 0, w, h, smooth, 1);
        gl_renderer_interpolation_source_diag(nullptr, nullptr, nullptr, &duplicates);
        EXPECT_EQ(duplicates - duplicates0, uint64_t(presents - 1));
        s_swap_images.clear();
        EXPECT_EQ(gl_renderer_present_hold_last(), 1);
        return s_swap_images.empty() ? std::vector<uint8_t>{} : s_swap_images.back();
    };
    for (const auto& [w, h] : {std::pair{384, 240}, std::pair{320, 256}, std::pair{384, 200}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        held(w, h, 0, 1);  // the tile for these columns; pictures drawn after it are at 2x
        const std::vector<uint8_t> nearest = held(w, h, 0, 1), linear = held(w, h, 1, 1);
        ASSERT_FALSE(nearest.empty());
        ASSERT_NE(nearest, linear) << "the picture shows the filter";
        EXPECT_TRUE(held(w, h, 0, 2) == nearest);
        EXPECT_TRUE(held(w, h, 1, 2) == linear);
    }
    gl_renderer_set_host_hooks(nullptr);
}

// A picture of one column or one line is a picture too: held again after a
// hold, with smoothing turned on over the still frame, it is held as a frame
// taken smoothed is, not as the copy of the window shown before.
TEST_F(WindowPresentTest, AOneColumnOrOneLineDuplicateIsHeldWithItsOwnSmoothing)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlHostHooks hooks{};
    hooks.layers_draw = keep_window;
    gl_renderer_set_host_hooks(&hooks);
    const auto held = [](int32_t w, int32_t h, const std::vector<int32_t>& smooth) {
        gl_renderer_set_interpolation(0, 0, 60, 0, 60);
        gl_renderer_set_interpolation(1, 0, 60, 60, 30);
        gl_renderer_set_interpolation_source(1);
        // Red and blue lines (or columns) one pixel apart, shown at twice their size.
        for (int i = 0; i < 160; ++i) gp0({i % 2 ? 0x600000FFu : 0x60FF0000u, xy(w == 1 ? 0 : i, w == 1 ? i : 0), xy(1, 1)});
        std::vector<uint8_t> last;
        for (const int32_t s : smooth) {
            gl_renderer_present_vram(0, 0, w, h, s, 1);
            s_swap_images.clear();
            EXPECT_EQ(gl_renderer_present_hold_last(), 1);
            if (!s_swap_images.empty()) last = s_swap_images.back();
        }
        return last;
    };
    for (const auto& [w, h] : {std::pair{1, 120}, std::pair{120, 1}}) {
        SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
        const std::vector<uint8_t> nearest = held(w, h, {0}), linear = held(w, h, {1});
        ASSERT_FALSE(linear.empty());
        ASSERT_NE(nearest, linear) << "the picture shows the filter";
        EXPECT_TRUE(held(w, h, {0, 1}) == linear);
    }
    gl_renderer_set_host_hooks(nullptr);
}

// Without the hi-res window a duplicate is held at the output scale, as its
// capture was, even in a smaller window: shown again, it looks as the held
// capture of a new frame does (a copy taken down to the window's size samples
// the drawn edge elsewhere).
TEST_F(WindowPresentTest, WithoutTheHiResWindowADuplicateIsHeldAtTheOutputScale)
{
    if (!open(320, 240, 2)) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(glr::rs.hiw, 0);
    GlHostHooks hooks{};
    hooks.layers_draw = keep_window;
    gl_renderer_set_host_hooks(&hooks);
    const auto held = [](int presents) {
        gl_renderer_set_interpolation(0, 0, 60, 0, 60);
        gl_renderer_set_interpolation(1, 0, 60, 60, 30);
        gl_renderer_set_interpolation_source(1);
        gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
        gp0({0x200000FF, xy(0, 0), xy(320, 0), xy(0, 240)});  // a diagonal edge drawn at 2x
        for (int k = 0; k < presents; ++k) gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        s_swap_images.clear();
        EXPECT_EQ(gl_renderer_present_hold_last(), 1);
        return s_swap_images.empty() ? std::vector<uint8_t>{} : s_swap_images.back();
    };
    uint64_t duplicates0 = 0, duplicates = 0;
    const std::vector<uint8_t> captured = held(1);
    gl_renderer_interpolation_source_diag(nullptr, nullptr, nullptr, &duplicates0);
    const std::vector<uint8_t> again = held(2);
    gl_renderer_interpolation_source_diag(nullptr, nullptr, nullptr, &duplicates);
    ASSERT_EQ(duplicates - duplicates0, 1u);
    ASSERT_FALSE(captured.empty());
    EXPECT_TRUE(again == captured);
    gl_renderer_set_host_hooks(nullptr);
}

TEST(LocalPairLayout, TheSharedAreaIsEightByThreeCentredInTheWindow)
{
    struct Case {
        int32_t W, H, x, y, w, h;
    } cases[] = {{1920, 1080, 0, 180, 1920, 720}, {1000, 300, 100, 0, 800, 300}, {640, 240, 0, 0, 640, 240},
                 {1001, 375, 0, 0, 1001, 375}};  // exactly as high as the width allows: the width stays
    for (const Case& c : cases) {
        const glr::GlViewport v = glr::local_pair_shared_area(c.W, c.H);
        EXPECT_EQ((std::vector<int32_t>{v.x, v.y, v.w, v.h}), (std::vector<int32_t>{c.x, c.y, c.w, c.h}))
            << c.W << "x" << c.H;
    }
}

// In local-pair mode a frame without a fresh pair is shown twice, side by side,
// in the area a pair would fill; the present record names that area.
TEST_F(WindowPresentTest, LocalPairModeShowsAFrameTwiceInTheSharedLayout)
{
    if (!open(1000, 300, 1)) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(gl_renderer_local_pair_set_presentation(1), 1);
    gp0({0x02FF0000, xy(0, 0), xy(160, 240)});
    gp0({0x020000FF, xy(160, 0), xy(160, 240)});
    gp0({0x0200FF00, xy(0, 0), xy(320, 16)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const GlPresentRecord r = last_record();
    EXPECT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::vector<int>{100, 0, 800, 300}));
    // The row shows blue, red, blue, red across the two halves, black outside.
    const std::vector<uint8_t> row = window_row(1000, 150);
    auto at = [&](int x) { return std::vector<uint8_t>(row.begin() + 3 * x, row.begin() + 3 * x + 3); };
    EXPECT_EQ(at(50), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(at(200), (std::vector<uint8_t>{0, 0, 248}));
    EXPECT_EQ(at(400), (std::vector<uint8_t>{248, 0, 0}));
    EXPECT_EQ(at(600), (std::vector<uint8_t>{0, 0, 248}));
    EXPECT_EQ(at(800), (std::vector<uint8_t>{248, 0, 0}));
    // Unshifted: the colour edge falls between columns 299 and 300 of the left half.
    EXPECT_EQ(at(299), (std::vector<uint8_t>{0, 0, 248}));
    EXPECT_EQ(at(300), (std::vector<uint8_t>{248, 0, 0}));
    // The frame's first 16 lines stay at the top of both halves (the window's
    // last GL rows), not flipped or shifted.
    for (int x : {200, 600}) {
        SCOPED_TRACE(x);
        for (const auto& [gl_row, rgb] : {std::pair{299, std::vector<uint8_t>{0, 248, 0}}, {281, {0, 248, 0}},
                                          {280, {0, 0, 248}}, {0, {0, 0, 248}}}) {
            const std::vector<uint8_t> line = window_row(1000, gl_row);
            EXPECT_EQ(std::vector<uint8_t>(line.begin() + 3 * x, line.begin() + 3 * x + 3), rgb) << gl_row;
        }
    }
    // Each half is the whole picture, upright: its first column lands at the
    // half's left edge, its top row at the top, the bottom row at the bottom.
    gp0({0x6000FF00, xy(0, 0), xy(1, 240)});
    gp0({0x0200FF00, xy(0, 0), xy(320, 1)});
    gp0({0x020000FF, xy(0, 239), xy(320, 1)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const std::vector<uint8_t> middle = window_row(1000, 150), top = window_row(1000, 299), bottom = window_row(1000, 0);
    auto in = [](const std::vector<uint8_t>& r, int x) { return std::vector<uint8_t>(r.begin() + 3 * x, r.begin() + 3 * x + 3); };
    const std::vector<uint8_t> green{0, 248, 0}, blue{0, 0, 248}, red{248, 0, 0};
    for (const int half : {100, 500}) {
        EXPECT_EQ(in(middle, half), green) << half;
        EXPECT_EQ(in(middle, half + 2), blue) << half;
        EXPECT_EQ(in(top, half + 100), green) << half;
        EXPECT_EQ(in(bottom, half + 100), red) << half;
    }
    // Switched off, the frame is shown once, in the plain picture's place.
    gl_renderer_local_pair_set_presentation(0);
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const GlPresentRecord plain = last_record();
    const std::vector<uint8_t> once = window_row(1000, 150);
    EXPECT_EQ(once[3 * 200 + 2], 0) << "nothing left of the picture";
    EXPECT_EQ(once[3 * 500 + 2], 248);
    EXPECT_EQ((std::vector<int>{plain.vp_x, plain.vp_y, plain.vp_w, plain.vp_h}), (std::vector<int>{300, 0, 400, 300}));
}

// Only a shown area that lies inside the window, with a size, is taken into the shared layout; any other
// is left as it is. Outside local-pair mode nothing is taken.
TEST_F(WindowPresentTest, LocalPairSharedLayoutTakesOnlyAShownAreaInsideTheWindow)
{
    if (!open(1000, 300, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const struct {
        int32_t x, y, w, h;
        bool taken;
    } cases[] = {
        {300, 0, 400, 300, true}, {0, 0, 1000, 300, true}, {0, 0, 1, 1, true},   {-1, 0, 400, 300, false},
        {0, -1, 400, 300, false}, {0, 0, 0, 300, false},   {0, 0, 400, 0, false}, {601, 0, 400, 300, false},
        {0, 1, 400, 300, false},  {0, 0, -5, 300, false},  {0, 0, 400, -5, false},
    };
    for (const int mode : {1, 0}) {
        gl_renderer_local_pair_set_presentation(mode);
        for (const auto& c : cases) {
            int32_t v[4] = {c.x, c.y, c.w, c.h};
            glr::local_pair_present_shared(&v[0], &v[1], &v[2], &v[3]);
            const std::vector<int32_t> want =
                mode && c.taken ? std::vector<int32_t>{100, 0, 800, 300} : std::vector<int32_t>{c.x, c.y, c.w, c.h};
            EXPECT_EQ(std::vector<int32_t>(v, v + 4), want)
                << mode << ": " << c.x << "," << c.y << " " << c.w << "x" << c.h;
        }
    }
    // While a pass is under way the window is not the pass's to change.
    gl_renderer_local_pair_set_presentation(1);
    ASSERT_EQ(gl_renderer_stereo_begin(0, 0, 320, 240, 0), 1);
    int32_t v[4] = {300, 0, 400, 300};
    glr::local_pair_present_shared(&v[0], &v[1], &v[2], &v[3]);
    EXPECT_EQ(std::vector<int32_t>(v, v + 4), (std::vector<int32_t>{300, 0, 400, 300}));
    EXPECT_EQ(gl_renderer_stereo_end(0, 0), 1);
    gl_renderer_local_pair_set_presentation(0);
}

// The shared layout's copy is made anew whenever the shown area changes in
// either direction: a copy kept at the old size would show part of an older picture.
TEST_F(WindowPresentTest, LocalPairSharedCopyFollowsEachChangeOfTheShownSize)
{
    if (!open(1000, 300, 1)) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(gl_renderer_local_pair_set_presentation(1), 1);
    auto at = [this](int gl_row, int x) {
        const std::vector<uint8_t> row = window_row(1000, gl_row);
        return std::vector<uint8_t>(row.begin() + 3 * x, row.begin() + 3 * x + 3);
    };
    const std::vector<uint8_t> red{248, 0, 0}, blue{0, 0, 248};
    // Green over blue, shown at 400 x 300; then only its lower half, 400 x 150, is taken.
    gp0({0x0200FF00, xy(0, 0), xy(320, 120)});
    gp0({0x02FF0000, xy(0, 120), xy(320, 120)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    int32_t v[4] = {100, 0, 400, 150};
    glr::local_pair_present_shared(&v[0], &v[1], &v[2], &v[3]);
    for (int x : {300, 700}) EXPECT_EQ(at(250, x), blue) << "a lower height, at " << x;
    // Red beside blue, shown at 400 x 300; then only 200 x 300 of red is taken.
    gp0({0x020000FF, xy(0, 0), xy(160, 240)});
    gp0({0x02FF0000, xy(160, 0), xy(160, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    int32_t u[4] = {100, 0, 200, 300};
    glr::local_pair_present_shared(&u[0], &u[1], &u[2], &u[3]);
    for (int x : {400, 800}) EXPECT_EQ(at(150, x), red) << "a lower width, at " << x;
    gl_renderer_local_pair_set_presentation(0);
}

// A new context starts the shared layout's copy afresh: the old context's
// texture name means nothing there, or names one of the new context's surfaces.
TEST_F(WindowPresentTest, LocalPairSharedCopyIsMadeAnewInANewContext)
{
    if (!open(1000, 300, 1)) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(gl_renderer_local_pair_set_presentation(1), 1);
    gp0({0x020000FF, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_shutdown();
    start_context(1);
    ASSERT_EQ(gl_renderer_local_pair_set_presentation(1), 1);
    for (const uint32_t fill : {0x02FF0000u, 0x0200FF00u}) {
        gp0({fill, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        const std::vector<uint8_t> row = window_row(1000, 150);
        const std::vector<uint8_t> want{0, uint8_t(fill & 0xFF00 ? 248 : 0), uint8_t(fill & 0xFF0000 ? 248 : 0)};
        for (int x : {300, 700})
            EXPECT_EQ(std::vector<uint8_t>(row.begin() + 3 * x, row.begin() + 3 * x + 3), want) << std::hex << fill << " at " << std::dec << x;
    }
    gl_renderer_local_pair_set_presentation(0);
}

// A window taller than the shared layout: what the plain picture showed above
// and below the layout is cleared.
TEST_F(WindowPresentTest, LocalPairModeClearsAroundTheSharedLayout)
{
    if (!open(400, 400, 1)) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(gl_renderer_local_pair_set_presentation(1), 1);
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const GlPresentRecord r = last_record();
    EXPECT_EQ((std::vector<int>{r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::vector<int>{0, 125, 400, 150}));
    EXPECT_EQ(window_row(400, 100)[3 * 200 + 2], 0);
    EXPECT_EQ(window_row(400, 200)[3 * 200 + 2], 248);
    // The copied picture carries the display gamma already: it is not applied twice.
    const float gamma = gl_renderer_get_post_gamma();
    gl_renderer_set_post_gamma(2.0f);
    gp0({0x02808080, xy(0, 0), xy(320, 240)});
    gl_renderer_local_pair_set_presentation(0);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    const uint8_t plain = window_row(400, 200)[3 * 200];
    gl_renderer_local_pair_set_presentation(1);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    EXPECT_NEAR(window_row(400, 200)[3 * 100], plain, 2);
    gl_renderer_set_post_gamma(gamma);
    gl_renderer_local_pair_set_presentation(0);
}

// A generation opened by a pass holds the real frame and the committed passes
// by phase; the next real frame from the same buffer promotes it, its images
// are presented between the real frames and dumped on request.
TEST_F(WindowPresentTest, PassGenerationsArePromotedAndPresentedBetweenRealFrames)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    // The diagnostics count for the whole process: only their changes here are this test's.
    RenderPassPlanDiag plan0{}, plan{};
    gl_renderer_pass_plan_diag(&plan0);
    RenderPassDiag g0{};
    gl_renderer_pass_diag(&g0);
    uint32_t phases[16] = {}, wanted = 0;
    const uint32_t planned = gl_renderer_pass_plan(1, 0, phases, 16, &wanted);
    gl_renderer_pass_plan_diag(&plan);
    EXPECT_GE(wanted, 1u);
    // The cost is unknown: one phase when the budget allows any, else a zero-credit refusal.
    EXPECT_TRUE(planned == 1 || plan.zero_credit_refusals - plan0.zero_credit_refusals == 1) << planned;
    EXPECT_EQ(plan.plans - plan0.plans, 1u);

    EXPECT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 0, 1, 0), 0) << "no generation is open to add to";
    RenderPassBeginDiag d{};
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "generation_state");
    EXPECT_EQ(gl_renderer_pass_begin(0, 0, 160, 240, 1, 1, 0), 0);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "present_crop") << "the shown 320 columns do not fit in 160";
    // The later pass, of the earlier phase, goes before the first one: green at 1/4, white at 1/2.
    for (uint32_t alpha : {32768u, 16384u}) {
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, alpha == 32768u, 1, 0), 1) << alpha;
        gp0({alpha == 32768u ? 0x02FFFFFFu : 0x0200FF00u, xy(0, 0), xy(320, 240)});
        gl_renderer_pass_end(alpha, 1);
    }
    uint64_t bytes = 0;
    EXPECT_EQ(gl_renderer_pass_image_textures(&bytes), 3);
    EXPECT_EQ(bytes, 3u * 320 * 240 * 4);
    const std::string dir = testing::TempDir() + "pass_dumps_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    EXPECT_EQ(gl_renderer_pass_dump_arm((dir + "/missing").c_str(), 1), 0);
    EXPECT_EQ(gl_renderer_pass_dump_arm("", 1), 0);
    ASSERT_EQ(gl_renderer_pass_dump_arm(dir.c_str(), 1), 1);

    // A real frame a little late would only continue the last phase, whose
    // in-between slots are gone; one this late begins a phase of its own.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    gp0({0x020000FF, xy(0, 0), xy(320, 240)});
    uint64_t swaps0 = 0, swaps = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps0);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps);
    EXPECT_EQ(swaps - swaps0, 24u) << "each of the period's slots is shown once, by the generation or by the pair";
    RenderPassDiag g{};
    gl_renderer_pass_diag(&g);
    EXPECT_EQ(g.promotions - g0.promotions, 1u);
    EXPECT_EQ(g.frame_images, 3u);
    EXPECT_GE(g.pass_presents - g0.pass_presents, 1u) << "expired " << g.expired << ", blended " << g.blended_presents - g0.blended_presents;
    EXPECT_EQ(g.unmatched_flips - g0.unmatched_flips, 0u);
    for (const char* name : {"_00_a00000.png", "_01_a16384.png", "_02_a32768.png"})
        EXPECT_FALSE(dumped(dir, name).empty()) << name;
    // Image 0 is taken again at the promotion: the frame now shown, not the one the generation opened with.
    int w = 0, h = 0;
    const std::vector<uint8_t> first = decoded_png(dumped(dir, "_00_a00000.png"), &w, &h);
    ASSERT_EQ(first.size(), size_t(320) * 240 * 3);
    EXPECT_EQ((std::vector<int>{first[0], first[1], first[2]}), (std::vector<int>{248, 0, 0}));
    for (const auto& [name, green, blue] : {std::tuple{"_01_a16384.png", 248, 0}, std::tuple{"_02_a32768.png", 248, 248}}) {
        const std::vector<uint8_t> pass = decoded_png(dumped(dir, name), &w, &h);
        ASSERT_EQ(pass.size(), size_t(320) * 240 * 3) << name;
        EXPECT_EQ((std::vector<int>{pass[1], pass[2]}), (std::vector<int>{green, blue})) << name;
    }
    EXPECT_EQ(gr_vram_read(5, 5), 0x001F) << "the passes left VRAM as the game drew it";
    size_t files = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir)) files += e.is_regular_file();
    EXPECT_EQ(files, 3u) << "one file for each image of the generation";
    // The dump read through a framebuffer of its own: the renderer's surfaces draw as before.
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    EXPECT_EQ(gr_vram_read(5, 5), 0x03E0);
    std::filesystem::remove_all(dir);
}

// A dump of a generation of odd width keeps its rows apart: each row of the
// picture is read back where the file expects it.
TEST_F(WindowPresentTest, PassGenerationDumpsOfAnOddWidthKeepTheirRows)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_interpolation(1, 2, 60, 240, 10);
    gl_renderer_set_interpolation_source(1);
    auto frame = [] {
        gp0({0x020000FF, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, 0, 319, 240, 0, 1);
    };
    frame();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    const std::string dir = testing::TempDir() + "odd_dumps_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 319, 240, 1, 1, 0), 1);
    gl_renderer_pass_end(0, 0);
    ASSERT_EQ(gl_renderer_pass_dump_arm(dir.c_str(), 1), 1);
    frame();
    int w = 0, h = 0;
    const std::vector<uint8_t> rgb = decoded_png(dumped(dir, "_00_a00000.png"), &w, &h);
    ASSERT_EQ(rgb.size(), size_t(319) * 240 * 3);
    size_t red = 0;
    for (size_t i = 0; i < rgb.size(); i += 3) red += rgb[i] == 248 && rgb[i + 1] == 0 && rgb[i + 2] == 0;
    EXPECT_EQ(red, size_t(319) * 240);
    std::filesystem::remove_all(dir);
}

// A plan takes the frame intervals since the last one: none, or no room to ask
// in, or passes refused, plan nothing. A plan spans its period of guest frames
// from its offset, shares out the spare time as its budget, and counts the
// cost of passes only of the size it captures.
TEST_F(WindowPresentTest, PassGenerationPlansTakeTheFrameSinceTheLastAndTheirOwnSizesCost)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_interpolation(1, 2, 60, 240, 60);
    gl_renderer_set_interpolation_source(1);
    const auto frame = [](uint32_t fill, int32_t h) {
        gp0({fill, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, 0, 320, h, 0, 1);
    };
    frame(0x02FF0000, 240);
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    uint32_t phases[16] = {}, wanted = 0;
    RenderPassPlanDiag d0{}, d{};
    for (const int refusal : {0, 1, 2}) {
        frame(refusal & 1 ? 0x0200FF00u : 0x020000FFu, 240);
        gl_renderer_pass_diag(nullptr);  // asks for nothing
        gl_renderer_pass_plan_diag(&d0);
        if (refusal == 2) gl_renderer_pass_force_refuse(1);
        wanted = 7;
        const uint32_t n = gl_renderer_pass_plan(1, 0, refusal == 1 ? nullptr : phases, refusal == 0 ? 0 : 16, &wanted);
        gl_renderer_pass_force_refuse(0);
        gl_renderer_pass_plan_diag(&d);
        EXPECT_EQ((std::vector<uint64_t>{n, wanted, d.plans - d0.plans}), (std::vector<uint64_t>{0, 0, 0})) << refusal;
    }
    const uint64_t ms = gl_renderer_perf_frequency() / 1000;
    for (int k = 0; k < 4; ++k) {  // the first one makes the backups: left out of the cost
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, k == 0, 1, 0), 1);
        gl_renderer_pass_end(0, 0);
        gl_renderer_pass_note_cost(5 * ms);
    }
    uint64_t since = 0;  // when the plan before was asked for
    for (const auto& [period, offset] : {std::pair{1u, 0u}, std::pair{2u, 0u}, std::pair{1u, 1u}}) {
        // A frame late enough to begin a phase of its own, whose slots a loaded
        // machine may still be showing after the phase's end.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        frame(period == 2 ? 0x02FF0000u : offset ? 0x020000FFu : 0x0200FF00u, 240);
        gl_renderer_pass_plan_diag(&d0);
        const uint64_t now = gl_renderer_perf_ticks();
        const uint32_t n = gl_renderer_pass_plan(period, offset, phases, 16, &wanted);
        gl_renderer_pass_plan_diag(&d);
        if (since) {
            // Idle and present times are those since the plan before, and no pass ran since.
            EXPECT_LE(d.idle_ms + d.present_ms, double(now - since) * 1000.0 / double(gl_renderer_perf_frequency()) + 0.5);
            EXPECT_EQ(d.prior_pass_ms, 0.0);
        }
        EXPECT_EQ(d.plans - d0.plans, 1u);
        EXPECT_GE(wanted, 1u) << "slots of the span from frame " << offset << " on, period " << period;
        EXPECT_EQ((std::vector<uint32_t>{d.wanted, d.planned}), (std::vector<uint32_t>{wanted, n}));
        EXPECT_NEAR(d.frame_ms, 1000.0 / 60 * period, 1e-6);
        EXPECT_GT(d.cost_ms, 0.0) << "passes of the size shown";
        EXPECT_NEAR(d.spare_ms, std::max(0.0, d.idle_ms + d.present_ms - d.present_reserve_ms), 1e-6);
        EXPECT_NEAR(d.budget_ms, std::min(d.frame_ms, (d.spare_ms + d.prior_pass_ms) * 0.8), 1e-6);
        // Nothing planned again before the next frame.
        EXPECT_EQ(gl_renderer_pass_plan(period, offset, phases, 16, &wanted), 0u);
        EXPECT_EQ(wanted, 0u);
        since = gl_renderer_perf_ticks();
    }
    frame(0x0200FF00, 224);  // another height is another size
    gl_renderer_pass_plan_diag(&d0);
    gl_renderer_pass_plan(1, 0, phases, 16, &wanted);
    gl_renderer_pass_plan_diag(&d);
    EXPECT_EQ(d.plans - d0.plans, 1u);
    EXPECT_EQ(d.cost_ms, 0.0);
    // Passes of almost no cost over a long span: as many as a generation holds beside its frame.
    // (The median cost is a tick; the last pass's millisecond is the time passes had, whatever the load.)
    for (int k = 0; k < 4; ++k) {
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, k == 0, 1, 0), 1);
        gl_renderer_pass_end(0, 0);
        gl_renderer_pass_note_cost(k == 3 ? ms : 1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    frame(0x020000FF, 224);
    EXPECT_EQ(gl_renderer_pass_plan(64, 0, phases, 16, &wanted), 16u) << "wanted " << wanted;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 256, 224, 0, 1);  // another width of that height
    gl_renderer_pass_plan(1, 0, phases, 16, &wanted);
    gl_renderer_pass_plan_diag(&d);
    EXPECT_EQ(d.cost_ms, 0.0);
}

// A known cost is taken afresh after thirty plans of one size without a new
// sample: that plan is made as if the cost were unknown, and counted.
TEST_F(WindowPresentTest, PassGenerationPlansRewarmTheirCostAfterThirtyPlansOfOneSize)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_interpolation(1, 2, 60, 240, 60);
    gl_renderer_set_interpolation_source(1);
    const auto frame = [](uint32_t k) {
        gp0({k & 1 ? 0x0200FF00u : 0x020000FFu, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    };
    frame(0);
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    const uint64_t ms = gl_renderer_perf_frequency() / 1000;
    for (int k = 0; k < 4; ++k) {  // the first one makes the backups: left out of the cost
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, k == 0, 1, 0), 1);
        gl_renderer_pass_end(0, 0);
        gl_renderer_pass_note_cost(5 * ms);
    }
    RenderPassDiag g0{}, g{};
    gl_renderer_pass_diag(&g0);
    uint32_t phases[16] = {}, wanted = 0;
    RenderPassPlanDiag d{};
    // Only plans that want a slot count: a frame that begins no interval of its
    // own, or whose slots a loaded machine has let pass, plans nothing.
    uint32_t counted = 0;
    for (uint32_t k = 1; k <= 150 && counted < 30; ++k) {
        frame(k);
        const uint64_t plans = d.plans;
        gl_renderer_pass_plan(1, 0, phases, 16, &wanted);
        gl_renderer_pass_plan_diag(&d);
        if (d.plans == plans || wanted == 0) continue;
        if (++counted < 30) {
            ASSERT_GT(d.cost_ms, 0.0) << "plan " << counted;
        }
    }
    ASSERT_EQ(counted, 30u);
    EXPECT_EQ(d.cost_ms, 0.0) << "the thirtieth plan";
    gl_renderer_pass_diag(&g);
    EXPECT_EQ(g.cost_rewarms - g0.cost_rewarms, 1u);
}

// A process dumps no generation before dumps are armed: its first armed dump
// is its first. Only a process start shows it, so a child run checks it.
TEST_F(WindowPresentTest, PassGenerationDumpsWaitUntilArmed)
{
    if (std::getenv("PASS_DUMP_CHILD")) {
        if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
        start_generations();
        ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
        const std::string dir = testing::TempDir() + "first_dumps_" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
        for (const uint32_t fill : {0x020000FFu, 0x0200FF00u}) {
            if (fill == 0x0200FF00u) {
                ASSERT_EQ(gl_renderer_pass_dump_arm(dir.c_str(), 1), 1);
            }
            ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
            gl_renderer_pass_end(0, 0);
            gp0({fill, xy(0, 0), xy(320, 240)});
            gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        }
        const bool first = std::filesystem::exists(dir + "/g000_00_a00000.png");
        std::filesystem::remove_all(dir);
        EXPECT_TRUE(first) << "the promotion before arming dumped nothing";
        return;
    }
    if (!display_->real_x_server()) GTEST_SKIP() << "Xvfb is not installed";
    EXPECT_TRUE(passes_in_a_fresh_process("PASS_DUMP_CHILD=1", "WindowPresentTest.PassGenerationDumpsWaitUntilArmed"));
}

// The cost of a pass is the median of three passes of one capture size; a pass
// that made GL objects is left out, and a new size starts the count again.
TEST_F(WindowPresentTest, PassGenerationCostIsTheMedianOfThreePassesOfOneSize)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    const uint64_t ms = gl_renderer_perf_frequency() / 1000;
    auto pass = [&](bool opens, uint64_t ticks) {
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, opens, 1, 0), 1);
        gl_renderer_pass_end(0, 0);
        gl_renderer_pass_note_cost(ticks);
    };
    auto cost_us = [] {
        RenderPassDiag g{};
        gl_renderer_pass_diag(&g);
        return g.cost_us;
    };
    // The planner outlives a context: a pass of another size first drops what
    // an earlier test in this process noted for this one.
    gl_renderer_present_vram(0, 0, 320, 224, 0, 1);
    gl_renderer_pass_note_cost(ms);
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    pass(true, ms / 2);  // makes the generation's image and the backups
    for (const uint64_t n : {4u, 6u, 5u}) pass(false, n * ms);
    EXPECT_NEAR(double(cost_us()), 5000.0, 2.0);
    // Another height of the same width is another size, and so is another width of the same height.
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 224, 0, 1);
    gl_renderer_pass_note_cost(ms);
    EXPECT_EQ(cost_us(), 0u);
    for (const uint64_t n : {4u, 6u, 5u}) pass(false, n * ms);
    ASSERT_GT(cost_us(), 0u);
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 256, 224, 0, 1);
    gl_renderer_pass_note_cost(ms);
    EXPECT_EQ(cost_us(), 0u);
}

// With dynamic resolution on, the time passes take is charged to the host
// ledger the resolution controller reads; before it is on, the ledger is left alone.
TEST_F(WindowPresentTest, PassGenerationCostIsChargedToTheResolutionLedger)
{
    if (!open(640, 480, 2)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    const uint64_t ms = gl_renderer_perf_frequency() / 1000;
    for (const int32_t dynamic : {0, 1}) {
        if (dynamic) {
            ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
        }
        uint64_t before[6] = {}, after[6] = {};
        gl_renderer_host_ledger(before);
        gl_renderer_pass_note_cost(3 * ms);
        gl_renderer_host_ledger(after);
        EXPECT_EQ(after[1] - before[1], dynamic ? 3 * ms : 0u) << dynamic;
    }
}

// The same ledger counts the blended presents and the time they took beside
// their swaps, only while dynamic resolution is on.
TEST_F(WindowPresentTest, BlendedPresentsAreChargedToTheResolutionLedger)
{
    if (!open(640, 480, 2)) GTEST_SKIP() << "Xvfb is not installed";
    gp0({0x020000FF, xy(0, 0), xy(320, 240)});
    for (const int32_t dynamic : {0, 1}) {
        SCOPED_TRACE(dynamic);
        if (dynamic) {
            ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
        }
        restart_blending();
        uint64_t before[6] = {}, after[6] = {}, swaps0 = 0, swaps = 0;
        glr::InterpSchedule s0{}, s1{};
        gl_renderer_host_ledger(before);
        gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps0);
        glr::interp_schedule(&s0);
        const uint64_t called = platform::performance_counter();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        const uint64_t returned = platform::performance_counter();
        glr::interp_schedule(&s1);
        gl_renderer_host_ledger(after);
        gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps);
        ASSERT_GT(swaps, swaps0);
        // Presenting and waiting take turns within the call.
        const uint64_t presenting = s1.present_ticks - s0.present_ticks, idle = s1.idle_ticks - s0.idle_ticks;
        EXPECT_GT(presenting, 0u);
        EXPECT_LE(presenting + idle, returned - called);
        if (dynamic) {
            EXPECT_EQ(after[2] - before[2] + after[3] - before[3], presenting)
                << "a blended present's time is its drawing and its swap";
        }
        EXPECT_EQ(after[4] - before[4], dynamic ? swaps - swaps0 : 0u) << "blended presents";
        EXPECT_EQ(after[5] - before[5], dynamic ? swaps - swaps0 : 0u) << "swaps";
        if (dynamic) {
            EXPECT_GT(after[2], before[2]) << "time drawing blended presents";
        } else {
            EXPECT_EQ(after[2], before[2]);
        }
    }
    gl_renderer_set_interpolation(0, 0, 60, 60, 5);
}

// PSX_RENDER_PASS_BUDGET is the share of the spare time, 5 to 100 percent,
// that passes may plan for; any other value leaves 80. It is read once per
// process, so each value is tried in a child run of this test.
TEST_F(WindowPresentTest, PassGenerationBudgetSwitchTakesFiveToOneHundredPercent)
{
    if (const char* percent = std::getenv("PASS_BUDGET_CHILD")) {
        if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
        start_generations();
        ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
        // The last passes' time is spare time too: a millisecond of it makes the share show.
        gl_renderer_pass_note_cost(gl_renderer_perf_frequency() / 1000);
        // Over a span of 64 frames the share is less than the span, which would cap it.
        uint32_t phases[16] = {};
        gl_renderer_pass_plan(64, 0, phases, 16, nullptr);
        RenderPassPlanDiag d{};
        gl_renderer_pass_plan_diag(&d);
        ASSERT_EQ(d.plans, 1u);
        ASSERT_GT(d.prior_pass_ms, 0.5);
        ASSERT_LT(d.spare_ms + d.prior_pass_ms, d.frame_ms);
        EXPECT_NEAR(d.budget_ms, (d.spare_ms + d.prior_pass_ms) * std::atoi(percent) / 100.0, 1e-6) << percent;
        return;
    }
    if (!display_->real_x_server()) GTEST_SKIP() << "Xvfb is not installed";
    const std::pair<const char*, const char*> cases[] = {{"5", "5"}, {"100", "100"}, {"4", "80"}, {"101", "80"}};
    for (const auto& [value, percent] : cases) {
        const std::string env = std::string("PSX_RENDER_PASS_BUDGET=") + value + " PASS_BUDGET_CHILD=" + percent;
        EXPECT_TRUE(passes_in_a_fresh_process(env.c_str(), "WindowPresentTest.PassGenerationBudget*")) << value;
    }
}

// A generation holds the real frame and at most sixteen pass images: one more finds it full.
TEST_F(WindowPresentTest, AGenerationHoldsSeventeenImages)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    for (uint32_t k = 1; k <= 18; ++k) {  // the last one finds the generation full
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, k == 1, 1, 0), 1) << k;
        gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
        gl_renderer_pass_end(2048 * k, 1);
    }
    EXPECT_EQ(gl_renderer_pass_image_textures(nullptr), 17);
}

// A generation whose image cannot be made is refused, before or after its
// first pass: the passes it has keep their images.
TEST_F(WindowPresentTest, AGenerationWhoseImageCannotBeMadeIsRefused)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    const PFNGLGENTEXTURESPROC real = gl.GenTextures;
    gl.GenTextures = gen_textures_refused;
    const int32_t refused = gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0);
    gl.GenTextures = real;
    EXPECT_EQ(refused, 0);
    RenderPassBeginDiag d{};
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "generation_reserve");
    EXPECT_EQ(gl_renderer_pass_image_textures(nullptr), 0);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    gl.GenTextures = gen_textures_refused;
    gl_renderer_pass_end(32768, 1);
    gl.GenTextures = real;
    EXPECT_EQ(gl_renderer_pass_image_textures(nullptr), 1) << "the frame alone";
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 0, 1, 0), 1);
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    gl_renderer_pass_end(32768, 1);
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    RenderPassDiag g{};
    gl_renderer_pass_diag(&g);
    EXPECT_EQ(g.frame_images, 2u);
}

// A pass adds to the waiting generation only when it draws the generation's own
// rectangle, and only until the generation is shown.
TEST_F(WindowPresentTest, AGenerationTakesPassesOfItsOwnRectangleUntilItIsShown)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
    gl_renderer_pass_end(0, 0);
    gl_renderer_pass_end(16384, 1);  // no pass is open: nothing to add
    // A pass that is not committed adds nothing either.
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 0, 1, 0), 1);
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    gl_renderer_pass_end(49152, 0);
    // Nor one at phase 0: image 0 is the frame itself.
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 0, 1, 0), 1);
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    gl_renderer_pass_end(0, 1);
    RenderPassBeginDiag d{};
    for (const std::array<int32_t, 4>& r : {std::array<int32_t, 4>{1, 0, 320, 240}, {0, 1, 320, 240}, {0, 0, 321, 240},
                                            {0, 0, 320, 241}}) {
        EXPECT_EQ(gl_renderer_pass_begin(r[0], r[1], r[2], r[3], 0, 1, 0), 0) << r[0] << "," << r[1] << " " << r[2] << "x" << r[3];
        gl_renderer_pass_begin_diag(&d);
        EXPECT_STREQ(d.reason, "generation_state");
    }
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 0, 1, 0), 1);
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    gl_renderer_pass_end(32768, 1);
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    RenderPassDiag g{};
    gl_renderer_pass_diag(&g);
    EXPECT_EQ(g.frame_images, 2u) << "shown with its pass";
    EXPECT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 0, 1, 0), 0) << "shown already";
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "generation_state");
    // The same frame again is no new one: the shown generation is not taken again.
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    RenderPassDiag again{};
    gl_renderer_pass_diag(&again);
    EXPECT_EQ(again.promotions, g.promotions);
}

// A new context starts without generations: the old context's image and
// framebuffer names mean nothing in it, and what waited for a frame is gone.
TEST_F(WindowPresentTest, AGenerationDoesNotOutliveItsContext)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    const std::string dir = testing::TempDir() + "context_dumps_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    RenderPassDiag g0{}, g{};
    for (const int context : {0, 1}) {
        if (context) {
            gl_renderer_pass_diag(&g0);  // the counters run for the whole process
            gl_renderer_shutdown();
            start_context(1);
            EXPECT_EQ(gl_renderer_pass_image_textures(nullptr), 0);
        }
        start_generations();
        ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
        if (context) {
            gl_renderer_pass_diag(&g);
            EXPECT_EQ(g.promotions - g0.promotions, 0u) << "the old context's generation waits no more";
        }
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1) << context;
        gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
        gl_renderer_pass_end(32768, 1);
        EXPECT_EQ(gl_renderer_pass_image_textures(nullptr), 2) << context;
        // A dump in each context reads through a framebuffer of that context.
        const std::string folder = dir + "/" + std::to_string(context);
        std::filesystem::create_directories(folder);
        ASSERT_EQ(gl_renderer_pass_dump_arm(folder.c_str(), 1), 1);
        gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        if (context) {
            gl_renderer_pass_diag(&g);
            EXPECT_EQ(g.promotions - g0.promotions, 1u);
        }
        int w = 0, h = 0;
        const std::vector<uint8_t> pass = decoded_png(dumped(folder, "_01_a32768.png"), &w, &h);
        ASSERT_EQ(pass.size(), size_t(320) * 240 * 3) << context;
        EXPECT_EQ((std::vector<int>{pass[0], pass[1]}), (std::vector<int>{0, 248})) << "the green pass, context " << context;
        gp0({0x020000FF, xy(0, 0), xy(320, 240)});
        EXPECT_EQ(gr_vram_read(5, 5), 0x001F);
        if (context) continue;
        // One left waiting when the context goes.
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
        gl_renderer_pass_end(0, 0);
    }
    std::filesystem::remove_all(dir);
}

// Three generation slots: generations opened while none is shown take turns in
// the two beside the shown one.
TEST_F(WindowPresentTest, UnshownGenerationsTakeTurnsBesideTheShownSlot)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    for (int k = 0; k < 3; ++k) {
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1) << k;
        gl_renderer_pass_end(0, 0);
    }
    EXPECT_EQ(gl_renderer_pass_image_textures(nullptr), 2);
}

// Each promotion retires the generation shown before it, so generations take
// turns in two slots; a slot taken again for another capture size is made anew.
TEST_F(WindowPresentTest, GenerationsTakeTurnsInTwoSlotsAndAreRemadeForANewSize)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_interpolation(1, 2, 60, 240, 60);
    gl_renderer_set_interpolation_source(1);
    auto frame = [](int32_t y, int32_t w, int32_t h) {
        gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, y, w, h, 0, 1);
    };
    auto generation = [](int32_t w) {
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, w, 240, 1, 1, 0), 1);
        gp0({0x0200FF00, xy(0, 0), xy(w, 240)});
        gl_renderer_pass_end(32768, 1);
    };
    frame(0, 320, 240);
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    RenderPassDiag g0{};
    gl_renderer_pass_diag(&g0);  // the counters run for the whole process
    // The first generation's textures are noted: the slot made anew deletes them.
    s_made_textures.clear();
    s_real_gen_textures = gl.GenTextures;
    gl.GenTextures = gen_textures_noted;
    for (int k = 0; k < 2; ++k) {
        generation(320);
        gl.GenTextures = s_real_gen_textures;
        frame(0, 320, 240);
    }
    const std::vector<GLuint> first = s_made_textures;
    RenderPassDiag g{};
    gl_renderer_pass_diag(&g);
    EXPECT_EQ(g.promotions - g0.promotions, 2u);
    EXPECT_EQ(g.unmatched_flips - g0.unmatched_flips, 0u);
    EXPECT_EQ(gl_renderer_pass_image_textures(nullptr), 4);
    // The shown size changes: the shown generation no longer matches, and the
    // next one takes the first slot again at the new size.
    frame(8, 256, 224);
    gl_renderer_pass_diag(&g);
    EXPECT_EQ(g.unmatched_flips - g0.unmatched_flips, 1u);
    s_deleted_textures.clear();
    s_real_delete_textures = gl.DeleteTextures;
    gl.DeleteTextures = delete_textures_noted;
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 256, 240, 1, 1, 0), 1);
    gl.DeleteTextures = s_real_delete_textures;
    ASSERT_FALSE(first.empty());
    for (const GLuint t : first)
        EXPECT_TRUE(std::find(s_deleted_textures.begin(), s_deleted_textures.end(), t) != s_deleted_textures.end())
            << "texture " << t << " is kept";
    gl_renderer_pass_end(0, 0);
    uint64_t bytes = 0;
    EXPECT_EQ(gl_renderer_pass_image_textures(&bytes), 3);
    EXPECT_EQ(bytes, (2u * 320 * 240 + 256u * 224) * 4);
    // Only the height changes: the free third slot is taken, then the older
    // waiting generation's slot is made anew at the new height.
    frame(0, 256, 240);
    for (int k = 0; k < 2; ++k) {
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 256, 240, 1, 1, 0), 1) << k;
        gl_renderer_pass_end(0, 0);
    }
    EXPECT_EQ(gl_renderer_pass_image_textures(&bytes), 4);
    EXPECT_EQ(bytes, (2u * 320 * 240 + 2u * 256 * 240) * 4);
    // Only the width changes: the oldest waiting generation's slot is made anew.
    frame(0, 320, 240);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
    gl_renderer_pass_end(0, 0);
    EXPECT_EQ(gl_renderer_pass_image_textures(&bytes), 4);
    EXPECT_EQ(bytes, (3u * 320 * 240 + 256u * 240) * 4);
}

// Generations waiting beside the shown one each keep a slot of their own,
// whichever slots they take, and each frame shows the oldest of them.
TEST_F(WindowPresentTest, GenerationsTakeTheFreeSlotsAndTheOldestWaitingOneIsShownFirst)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    // A generation of this many passes holds one image more.
    auto generation = [](uint32_t passes) {
        for (uint32_t k = 1; k <= passes; ++k) {
            ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, k == 1, 1, 0), 1) << passes;
            gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
            gl_renderer_pass_end(8192 * k, 1);
        }
    };
    RenderPassDiag g0{}, g{};
    gl_renderer_pass_diag(&g0);  // the counters run for the whole process
    auto frame = [&g](uint32_t images) {
        gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        gl_renderer_pass_diag(&g);
        EXPECT_EQ(g.frame_images, images);
    };
    generation(1);  // slot 1 (slot 0 is the shown one)
    generation(2);  // slot 2
    frame(2);
    generation(3);  // slot 0: the older one waits in slot 2
    EXPECT_EQ(gl_renderer_pass_image_textures(nullptr), 2 + 3 + 4);
    frame(3);
    generation(4);  // slot 1: the older one waits in slot 0
    EXPECT_EQ(gl_renderer_pass_image_textures(nullptr), 5 + 3 + 4);
    frame(4);
    frame(5);
    EXPECT_EQ(g.promotions - g0.promotions, 4u);
    EXPECT_EQ(g.unmatched_flips - g0.unmatched_flips, 0u);
}

// A game that flips between two buffers draws the next frame into the one not
// shown: with the flip shown, a generation opened on one buffer is taken only by
// a frame from the other, and the same buffer shown again leaves it waiting.
TEST_F(WindowPresentTest, WithTheFlipShownOnlyTheOtherBufferTakesAGeneration)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    EXPECT_EQ(gl_renderer_pass_set_flip_shown(7), 1);
    RenderPassDiag g0{}, g{};
    gl_renderer_pass_diag(&g0);  // the counters run for the whole process
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    gl_renderer_pass_end(32768, 1);
    gp0({0x02FFFF00, xy(0, 0), xy(320, 240)});  // a new frame, drawn where the old one was shown
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_pass_diag(&g);
    EXPECT_EQ(g.promotions - g0.promotions, 0u) << "the same buffer again";
    const std::string dir = testing::TempDir() + "flip_dumps_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    ASSERT_EQ(gl_renderer_pass_dump_arm(dir.c_str(), 1), 1);
    gp0({0x020000FF, xy(0, 240), xy(320, 240)});
    gp1(0x05000000 | (240u << 10));  // the display starts at the other buffer
    gl_renderer_present_vram(0, 240, 320, 240, 0, 1);
    gl_renderer_pass_diag(&g);
    EXPECT_EQ(g.promotions - g0.promotions, 1u) << "the other buffer";
    EXPECT_EQ(g.frame_images, 2u);
    // Image 0 is the picture the generation opened with (blue), not one taken later.
    int w = 0, h = 0;
    for (const auto& [name, colour] : {std::pair{"_00_a00000.png", std::vector<int>{0, 0, 248}},
                                       std::pair{"_01_a32768.png", std::vector<int>{0, 248, 0}}}) {
        const std::vector<uint8_t> image = decoded_png(dumped(dir, name), &w, &h);
        ASSERT_EQ(image.size(), size_t(320) * 240 * 3) << name;
        EXPECT_EQ((std::vector<int>{image[0], image[1], image[2]}), colour) << name;
    }
    std::filesystem::remove_all(dir);
    EXPECT_EQ(gl_renderer_pass_set_flip_shown(0), 0);
    // Without the flip the other buffer is a different picture: the next generation waits.
    const int32_t begun = gl_renderer_pass_begin(0, 240, 320, 240, 1, 1, 0);
    RenderPassBeginDiag d{};
    gl_renderer_pass_begin_diag(&d);
    ASSERT_EQ(begun, 1) << d.reason;
    gp0({0x0200FF00, xy(0, 240), xy(320, 240)});
    gl_renderer_pass_end(32768, 1);
    gp1(0x05000000);
    RenderPassDiag before{};
    gl_renderer_pass_diag(&before);
    // Late enough for a phase of its own, whose slots would find the old generation.
    std::this_thread::sleep_for(std::chrono::milliseconds(450));
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_pass_diag(&g);
    EXPECT_EQ(g.promotions - g0.promotions, 1u);
    EXPECT_EQ(g.unmatched_flips - g0.unmatched_flips, 1u) << "the shown generation no longer matches";
    // Nor is it shown between this frame and the next.
    EXPECT_EQ(g.pass_presents, before.pass_presents);
    EXPECT_EQ(g.expired, before.expired);
}

// A generation waits for its frame at most four of its periods of guest
// VBlanks; one older is dropped rather than shown with a later frame.
TEST_F(WindowPresentTest, AGenerationOlderThanFourPeriodsIsDropped)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    const uint64_t cycle0 = psx_cycle_count;
    // A period of 0 frames is taken as 1.
    for (const uint32_t period : {2u, 1u, 0u})
        for (const uint64_t past : {0u, 1u}) {
            RenderPassDiag g0{}, g{};
            gl_renderer_pass_diag(&g0);
            ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, period, 0), 1);
            gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
            gl_renderer_pass_end(32768, 1);
            psx_cycle_count += 4 * std::max(period, 1u) * uint64_t(g_psx_vblank_cycles) + past;
            gp0({past ? 0x02FF0000u : 0x020000FFu, xy(0, 0), xy(320, 240)});
            gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
            gl_renderer_pass_diag(&g);
            EXPECT_EQ(g.promotions - g0.promotions, past ? 0u : 1u) << past << " cycles past four periods of " << period;
            if (past) {
                EXPECT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 0, period, 0), 0) << "dropped: no pass joins it";
            }
        }
    psx_cycle_count = cycle0;
}

// A generation's phases run over its period of guest frames: a pass at 3/4 of a
// two-frame generation is not yet due within its first frame. Slots that fall
// due while passes run are shown from the shown generation too, at their own
// phase, but never while a pass is open, passes are refused or none is shown.
TEST_F(WindowPresentTest, PassGenerationImagesFollowThePhaseOfTheirPeriodAlsoWhilePassesRun)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    GlHostHooks hooks{};
    hooks.layers_draw = note_swap;
    // The latency ring's points: 2 a swap begins, 3 it ends.
    static std::vector<int> marks;
    hooks.latency_mark = [](int point) { marks.push_back(point); };
    gl_renderer_set_host_hooks(&hooks);
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    const auto green = [](const std::array<int, 3>& c) { return c[0] <= 2 && c[1] > 200 && c[2] <= 2; };
    RenderPassDiag g0{}, g{};
    // A slot after the real frame's phase is due within a few milliseconds.
    const auto service = [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        gl_renderer_pass_diag(&g0);
        s_swapped.clear();
        marks.clear();
        gl_renderer_pass_service_presents();
        gl_renderer_pass_diag(&g);
    };
    // Each early image is bracketed as a swap, begin before end.
    const auto bracketed = [&] {
        const auto begins = std::count(marks.begin(), marks.end(), 2), ends = std::count(marks.begin(), marks.end(), 3);
        EXPECT_EQ(begins, ends);
        EXPECT_GE(uint64_t(begins), g.early_presents - g0.early_presents);
        if (!marks.empty()) {
            EXPECT_EQ(marks.front(), 2);
            EXPECT_EQ(marks.back(), 3);
        }
    };
    service();
    EXPECT_TRUE(s_swapped.empty()) << "no generation is shown";
    EXPECT_EQ(g.early_presents, g0.early_presents);
    for (const uint32_t period : {1u, 2u}) {
        SCOPED_TRACE(period);
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, period, 0), 1);
        gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
        if (period == 2) {
            service();
            EXPECT_TRUE(s_swapped.empty()) << "a pass is open";
        }
        gl_renderer_pass_end(49152, 1);
        // Late enough to begin a phase of its own, as in the promotion test above.
        std::this_thread::sleep_for(std::chrono::milliseconds(450));
        s_swapped.clear();
        gp0({0x020000FF, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        ASSERT_GE(s_swapped.size(), 2u) << "the frame and its in-between slots";
        // The last slot of the frame's phase lies at phase 1 of one frame, 1/2 of two.
        EXPECT_EQ(green(s_swapped.back()), period == 1);
        if (period == 2) {
            for (const auto& c : s_swapped) EXPECT_FALSE(green(c)) << c[0] << "," << c[1] << "," << c[2];
        }
        service();
        ASSERT_GE(s_swapped.size(), 1u) << "a slot past the frame's phase";
        bracketed();
        EXPECT_EQ(g.early_presents - g0.early_presents, s_swapped.size());
        EXPECT_EQ(g.pass_presents - g0.pass_presents, s_swapped.size());
        if (period == 1) {
            for (const auto& c : s_swapped) EXPECT_TRUE(green(c)) << "past phase 1 the last pass is held";
        }
    }
    gl_renderer_pass_force_refuse(1);
    service();
    gl_renderer_pass_force_refuse(0);
    EXPECT_TRUE(s_swapped.empty()) << "passes are refused";
    EXPECT_EQ(g.early_presents, g0.early_presents);
    gl_renderer_set_host_hooks(nullptr);
}

// Once frames are taken from presents instead of guest flips, the generation
// shown last is not shown between them: passes no longer follow the frames.
TEST_F(WindowPresentTest, PassGenerationsAreNotShownOnceFramesComeFromPresents)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    start_generations();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    gl_renderer_pass_end(32768, 1);
    gp0({0x020000FF, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    RenderPassDiag g0{}, g{};
    gl_renderer_pass_diag(&g0);
    gl_renderer_set_interpolation_source(0);
    uint64_t swaps0 = 0, swaps = 0;
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps0);
    for (const uint32_t fill : {0x02FF0000u, 0x020000FFu, 0x02FF0000u}) {
        gp0({fill, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    }
    gl_renderer_pass_diag(&g);
    gl_renderer_interpolation_diag(nullptr, nullptr, nullptr, nullptr, nullptr, &swaps);
    EXPECT_EQ(g.promotions - g0.promotions, 0u);
    EXPECT_EQ(g.pass_presents - g0.pass_presents, 0u);
    EXPECT_GE(swaps - swaps0, 1u) << "the slots between these frames show the blend of the real ones";
}

// A resolution step forgets the render-pass generations and any promotion:
// their images were taken at the old scale. The next real frame finds no
// generation left to match, so none is counted as unmatched.
TEST_F(WindowPresentTest, AResolutionStepForgetsThePassGenerations)
{
    if (!open(640, 480, 2)) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 2);
    gl_renderer_set_interpolation(1, 2, 60, 240, 60);
    gl_renderer_set_interpolation_source(1);
    auto frame = [] {
        gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    };
    frame();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    RenderPassDiag g0{};
    gl_renderer_pass_diag(&g0);  // the counters run for the whole process
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
    gp0({0x0200FF00, xy(0, 0), xy(320, 240)});
    gl_renderer_pass_end(32768, 1);
    frame();
    RenderPassDiag g{};
    gl_renderer_pass_diag(&g);
    ASSERT_EQ(g.promotions - g0.promotions, 1u) << "the generation is shown";
    ASSERT_EQ(gl_renderer_step_internal_scale_now(1), 1);
    frame();
    gl_renderer_pass_diag(&g);
    EXPECT_EQ(g.unmatched_flips - g0.unmatched_flips, 0u);
}

// A step asked for inside a render pass waits for the present that follows the
// pass, whichever way that present shows the frame: drawn, repeated unchanged
// (skipped), blended, or from the wide surface, drawn or blended.
// A VRAM present that shows a fresh stereo pair instead applies a step the
// pass deferred, as every other present does.
TEST_F(WindowPresentTest, AStereoPairShownInPlaceOfTheDisplayAppliesADeferredStep)
{
    if (!open(640, 480, 4)) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    ASSERT_EQ(gl_renderer_stereo_set_presentation(1), 1);
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    for (const int eye : {0, 1}) {
        ASSERT_EQ(gl_renderer_stereo_begin(64, 32, 128, 96, 0), 1) << eye;
        if (eye == 1) {
            ASSERT_EQ(gl_renderer_request_internal_scale(3), 1);
        }
        ASSERT_EQ(gl_renderer_stereo_end(eye, 1), 1) << eye;
    }
    ASSERT_EQ(gl_renderer_stereo_publish(1, psx_cycle_count, nullptr), 1);
    ASSERT_EQ(glr::rs.hr_scale, 4) << "deferred by the pass";
    const uint64_t records = gl_renderer_pres_total();
    gl_renderer_present_vram(64, 32, 128, 96, 0, 1);
    GlPresentRecord r{};
    ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
    EXPECT_EQ(gl_renderer_pres_total(), records + 1);
    EXPECT_EQ(r.type, 5) << "the pair was shown";
    EXPECT_EQ(glr::rs.hr_scale, 3);
    GlStereoDiag d{};
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.presents, 1u);
    // A pair is shown until its presentation is turned off or invalidation
    // forgets it; the display is drawn then, though the pair left its cells clean.
    for (const int eye : {0, 1}) {
        ASSERT_EQ(gl_renderer_stereo_begin(64, 32, 128, 96, 0), 1) << eye;
        ASSERT_EQ(gl_renderer_stereo_end(eye, 1), 1) << eye;
    }
    ASSERT_EQ(gl_renderer_stereo_publish(1, psx_cycle_count, nullptr), 1);
    glr::coh.force_present_remaining = 0;  // none forced: the skip rule alone decides
    for (const int step : {0, 1, 2, 3}) {
        if (step == 1) gl_renderer_stereo_set_presentation(0);
        if (step == 2) gl_renderer_stereo_set_presentation(1);
        if (step == 3) gl_renderer_invalidate_present();
        const uint64_t before = gl_renderer_pres_total();
        gl_renderer_present_vram(64, 32, 128, 96, 0, 1);
        ASSERT_EQ(gl_renderer_pres_total(), before + 1) << "drawn, step " << step;
        ASSERT_EQ(gl_renderer_pres_get(gl_renderer_pres_total() - 1, &r), 1);
        EXPECT_EQ(r.type, step % 2 ? 0 : 5) << "step " << step;
    }
    gl_renderer_stereo_reset();
    gl_renderer_stereo_diag(&d);
    EXPECT_EQ(d.presents, 0u) << "a session reset starts the count again";
    gl_renderer_stereo_set_presentation(0);
}

TEST_F(WindowPresentTest, AStepDeferredByARenderPassIsAppliedByEveryKindOfPresent)
{
    if (!open(640, 480, 4)) GTEST_SKIP() << "Xvfb is not installed";
    // Forced presents left by an earlier test's invalidation outlive its
    // context and would draw the repeated frame: spend them first.
    int32_t forced = 0;
    gl_renderer_present_probe_take(nullptr, nullptr, nullptr, &forced);
    for (; forced > 0; --forced) gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    enum Path { Drawn, Repeated, Blended, Wide, WideRepeated, WideBlended };
    int32_t to = 3;
    for (const Path path : {Drawn, Repeated, Blended, Wide, WideRepeated, WideBlended}) {
        const bool wide = path >= Wide, repeated = path == Repeated || path == WideRepeated;
        if (path == Blended || path == WideBlended)
            gl_renderer_set_interpolation(1, 2, 60, 240, 60);
        else
            gl_renderer_set_interpolation(0, 0, 60, 0, 60);
        if (path == Wide) glb_wide_configure(426, 53);
        if (wide) glb_wide_set_target(0);
        const auto present = [&](bool changed) {
            if (wide) {
                if (changed) glb_wide_clear(0, 0, 240, 0x001F);
                ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
            } else {
                gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
            }
        };
        gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
        present(true);
        const int32_t from = glr::rs.hr_scale;
        if (wide) glb_wide_disable_target();  // stereo eyes draw narrow frames only
        ASSERT_EQ(gl_renderer_stereo_begin(64, 32, 128, 96, 0), 1) << path;
        ASSERT_EQ(gl_renderer_request_internal_scale(to), 1);
        ASSERT_EQ(gl_renderer_stereo_end(0, 0), 1);
        if (wide) glb_wide_set_target(0);
        ASSERT_EQ(glr::rs.hr_scale, from) << path;
        if (!repeated) gp0({0x020000FF, xy(0, 0), xy(16, 16)});
        const uint64_t records = gl_renderer_pres_total();
        present(!repeated);
        if (repeated) {
            EXPECT_EQ(gl_renderer_pres_total(), records) << "an unchanged frame is not drawn again";
        }
        EXPECT_EQ(glr::rs.hr_scale, to) << path;
        to = to == 3 ? 2 : 3;
    }
}

// A wide surface that a resolution step kept at its larger allocation (it
// could not be made at the new scale) is shown whole, at 2x and down at 1x:
// the present and the post-effect chain read the picture's part of the larger
// texture, from its first column, inside the bezel, and the present is recorded.
TEST_F(WindowPresentTest, AWideSurfaceKeptAtItsLargerAllocationIsShownWhole)
{
    if (!open(852, 520, 4)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_wide_fast(0);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    const std::vector<uint8_t> bezel_px(2 * 2 * 4, 255);  // white
    ASSERT_EQ(gl_renderer_set_bezel(bezel_px.data(), 2, 2), 1);
    glb_wide_clear(0, 0, 120, 0x001F);    // red above line 120
    glb_wide_clear(0, 120, 392, 0x03E0);  // green below
    const std::string dir = ::testing::TempDir() + std::to_string(::getpid()) + "-wide_kept_pfx";
    std::filesystem::create_directories(dir);
    std::ofstream(dir + "/invert.pfx") << "pfx 1\npass invert\n  shader invert.glsl\n  input u_tex source\n";
    std::ofstream(dir + "/invert.glsl") << "void main() { o = vec4(1.0 - texture(u_tex, v_uv).rgb, 1.0); }\n";
    // The mask of semi-transparent drawing, read from the wide surface's stencil, white where it is set.
    std::ofstream(dir + "/mask.pfx") << "pfx 1\npass mask\n  shader mask.glsl\n  input u_tex source\n  input u_m mask\n";
    std::ofstream(dir + "/mask.glsl") << "void main() { o = vec4(vec3(texture(u_m, v_uv).r), 1.0); }\n";
    // The picture fills 852 x 480 between bands of 20 rows: wide column c, line y is at window column 2c,
    // window row 20 + 2y from the top.
    const auto colour = [](int x, int line) {
        const std::vector<uint8_t> row = window_row(852, 519 - (20 + 2 * line));
        return std::vector<int>{row[x * 3], row[x * 3 + 1], row[x * 3 + 2]};
    };
    const std::vector<int> blue{0, 0, 248}, yellow{248, 248, 0}, magenta{248, 0, 248}, white{255, 255, 255};
    const auto inverted = [](std::vector<int> c) {
        for (int& v : c) v = 255 - v;
        return c;
    };
    for (const int to : {2, 1}) {
        s_real_storage = gl.RenderbufferStorage;
        gl.RenderbufferStorage = storage_refusing_a_width;
        s_refused_width = 426 * to;
        ASSERT_EQ(gl_renderer_step_internal_scale_now(to), 1);
        gl.RenderbufferStorage = s_real_storage;
        s_refused_width = 0;
        while (gl.GetError() != GL_NO_ERROR) {
        }
        ASSERT_EQ(glr::wide.as[glr::wide_slot_of(glr::wide.cur)], 4) << "kept at its 4x allocation";
        ASSERT_EQ(glr::rs.out_scale, to);
        // New content at the new scale: the rest of the 4x allocation still holds older lines, which a
        // present reading the texture as if it were the picture's size would show.
        const std::vector<int> top = to == 2 ? blue : yellow, bottom = to == 2 ? yellow : blue;
        glb_wide_clear(0, 0, 60, to == 2 ? 0x7C00 : 0x03FF);
        glb_wide_clear(0, 60, 452, to == 2 ? 0x03FF : 0x7C00);
        glb_wide_clear_margins(0, 0, 512, 0x7C1F, 1);  // magenta left margin, columns 0-52
        for (const char* chain : {"", "invert", "mask"}) {
            const std::string when = std::to_string(to) + "x" + (chain[0] ? std::string(" through ") + chain : "");
            gl_renderer_set_post_shader(chain[0] ? (dir + "/" + chain + ".pfx").c_str() : nullptr);
            ASSERT_EQ(gl_renderer_post_shader_loaded(), chain[0] ? 1 : 0);
            // Semi-transparent over the 4:3 columns, lines 200-239, marked while the mask is wanted.
            if (chain[0] == 'm') gp0({0xE1000020, 0x2A808080, xy(0, 200), xy(320, 200), xy(0, 240), xy(320, 240), 0xE1000000});
            gl_renderer_invalidate_present();
            const uint64_t records = gl_renderer_pres_total();
            ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 1), 1);
            if (chain[0] == 'm') {
                EXPECT_EQ(colour(105, 220), (std::vector<int>{0, 0, 0})) << "the margin's last column at " << when;
                EXPECT_EQ(colour(106, 220), white) << "the centre's first column at " << when;
                EXPECT_EQ(colour(426, 180), (std::vector<int>{0, 0, 0})) << "above the drawing at " << when;
                continue;
            }
            const bool chain_on = chain[0] != 0;
            const auto shown = [&](const std::vector<int>& c) { return chain_on ? inverted(c) : c; };
            EXPECT_EQ(colour(426, 30), shown(top)) << "line 30 at " << when;
            EXPECT_EQ(colour(426, 180), shown(bottom)) << "line 180 at " << when;
            EXPECT_EQ(colour(103, 180), shown(magenta)) << "the margin's last column at " << when;
            EXPECT_EQ(colour(108, 180), shown(bottom)) << "the centre's first column at " << when;
            if (chain_on) continue;
            const std::vector<uint8_t> bar = window_row(852, 510);
            EXPECT_EQ((std::vector<int>{bar[426 * 3], bar[426 * 3 + 1], bar[426 * 3 + 2]}), white)
                << "the bezel above the picture at " << when;
            ASSERT_EQ(gl_renderer_pres_total(), records + 1);
            const GlPresentRecord r = last_record();
            EXPECT_EQ((std::vector<int>{r.type, r.src_x, r.src_y, r.src_w, r.src_h, r.vp_x, r.vp_y, r.vp_w, r.vp_h}),
                      (std::vector<int>{1, 0, 0, 426, 240, 0, 20, 852, 480}))
                << when;
        }
    }
    gl_renderer_set_post_shader(nullptr);
    gl_renderer_set_bezel(nullptr, 0, 0);
    std::filesystem::remove_all(dir);
}

// A step down whose smaller surface cannot be made keeps the surface at its
// larger allocation: the VRAM present reads the picture's part of it, at 2x
// and at 1x.
TEST_F(WindowPresentTest, AVramSurfaceKeptAtItsLargerAllocationIsShownWhole)
{
    if (!open(320, 240, 4)) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(gl_renderer_set_dynamic_resolution(1), 4);
    for (const int to : {2, 1}) {
        s_real_storage = gl.RenderbufferStorage;
        gl.RenderbufferStorage = storage_refusing_a_width;
        s_refused_width = 1024 * to;
        ASSERT_EQ(gl_renderer_step_internal_scale_now(to), 1);
        gl.RenderbufferStorage = s_real_storage;
        s_refused_width = 0;
        while (gl.GetError() != GL_NO_ERROR) {
        }
        ASSERT_EQ(glr::rs.hr_scale, to);
        ASSERT_EQ(glr::rs.alloc_scale, 4);
        gp0({0x020000FF, xy(0, 0), xy(160, 240), 0x02FF0000, xy(160, 0), xy(160, 240)});  // red, then blue
        gl_renderer_invalidate_present();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        for (const auto& [x, row, r, b] : {std::tuple{20, 20, 248, 0}, std::tuple{150, 220, 248, 0},
                                           std::tuple{170, 20, 0, 248}, std::tuple{300, 220, 0, 248}}) {
            const std::vector<uint8_t> rgb = window_row(320, row);
            EXPECT_EQ((std::vector<int>{rgb[x * 3], rgb[x * 3 + 1], rgb[x * 3 + 2]}), (std::vector<int>{r, 0, b}))
                << to << "x at " << x << "," << row;
        }
    }
}

// After a wide present, shown directly or blended, the next VRAM present
// draws even though VRAM did not change: the window shows the wide picture.
// A blended wide present takes the frame, so the same frame shown again is a
// duplicate.
TEST_F(WindowPresentTest, TheVramPresentAfterAWidePresentDrawsAgain)
{
    if (!open(640, 480, 2)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_wide_fast(0);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    GlHostHooks hooks{};
    hooks.layers_draw = note_swap;
    gl_renderer_set_host_hooks(&hooks);
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    const auto vram_drawn = [] {
        const uint64_t records = gl_renderer_pres_total();
        gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
        return gl_renderer_pres_total() > records;
    };
    for (const bool blended : {false, true}) {
        bool skipped = false;
        // Presents forced after an earlier invalidation are used up first.
        for (int k = 0; k < 16 && !skipped; ++k) skipped = !vram_drawn();
        ASSERT_TRUE(skipped) << "an unchanged frame is not drawn again";
        if (blended) {
            gl_renderer_set_interpolation(1, 0, 60, 120, 30);
            gl_renderer_set_interpolation_source(1);
        }
        glb_wide_clear(0, 0, 240, 0x001F);
        s_swapped.clear();
        ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
        if (!blended) {
            EXPECT_EQ(s_swapped, (std::vector<std::array<int, 3>>{{248, 0, 0}})) << "shown: one swap of the picture";
        } else {
            uint64_t captures0 = 0, duplicates0 = 0, captures = 0, duplicates = 0;
            gl_renderer_interpolation_source_diag(nullptr, nullptr, &captures0, &duplicates0);
            ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
            gl_renderer_interpolation_source_diag(nullptr, nullptr, &captures, &duplicates);
            EXPECT_EQ(captures - captures0, 0u);
            EXPECT_EQ(duplicates - duplicates0, 1u) << "the same wide frame again";
            // A change anywhere in the shown bands is a new frame: a view shift can bring any column in.
            gp0({0x02FFFFFF, xy(900, 100), xy(16, 16)});
            ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
            gl_renderer_interpolation_source_diag(nullptr, nullptr, &captures0, nullptr);
            EXPECT_EQ(captures0 - captures, 1u) << "a change past the wide columns";
            gl_renderer_set_interpolation(0, 0, 60, 0, 60);
            gl_renderer_set_interpolation_source(0);
        }
        EXPECT_TRUE(vram_drawn()) << (blended ? "after a blended wide present" : "after a wide present");
        EXPECT_EQ(last_record().type, 0);
    }
    gl_renderer_set_host_hooks(nullptr);
}

// A blended wide frame is taken from the whole wide surface, its first column
// included, and shown at the wide picture's aspect; the held copy (of the
// capture, or of the surface when the frame comes again) is shown at the
// display aspect, never forced to 4:3 (a VRAM frame before it, forced, is held at 4:3).
TEST_F(WindowPresentTest, ABlendedWideFrameIsShownWholeAndHeldAtTheDisplayAspect)
{
    if (!open(852, 640, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_wide_fast(0);
    glb_wide_configure(426, 53);
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    gl_renderer_set_display_aspect(16, 9);
    GlHostHooks hooks{};
    hooks.layers_draw = keep_window;
    gl_renderer_set_host_hooks(&hooks);
    glb_wide_clear(0, 0, 240, 0x03E0);                               // green
    gr_draw_flat_triangle(-53, 0, -52, 0, -53, 240, 0x001F);         // red in the surface's first column, lines 0..119
    restart_blending();
    gl_renderer_set_interpolation_source(1);
    // Window pixel (x, bottom-up row) of the last swap: red, green or black.
    const auto at = [](int x, int row) {
        const uint8_t* p = &s_swap_images.back()[(size_t(row) * 852 + size_t(x)) * 3];
        return std::string(p[0] > 200 ? "red" : p[1] > 200 ? "green" : p[0] + p[1] + p[2] == 0 ? "black" : "other");
    };
    // A VRAM frame shown at 4:3 first is held at 4:3.
    gp0({0x02FF0000, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    s_swap_images.clear();
    ASSERT_EQ(gl_renderer_present_hold_last(), 1);
    ASSERT_FALSE(s_swap_images.empty());
    EXPECT_EQ(at(400, 630), "other") << "held at 4:3, blue to its edges";
    EXPECT_EQ(at(400, 5), "other");
    // A fresh blending phase, so the wide present is not paced behind the hold's swap.
    restart_blending();
    gl_renderer_set_interpolation_source(1);
    s_swap_images.clear();
    ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
    ASSERT_FALSE(s_swap_images.empty());
    const GlPresentRecord r = last_record();
    // At the frame's own aspect: 16:9 would give 479 rows.
    EXPECT_EQ((std::vector<int>{r.type, r.vp_x, r.vp_y, r.vp_w, r.vp_h}), (std::vector<int>{4, 0, 80, 852, 480}));
    // 426 x 240 at twice its size, 80 rows of black above and below; line 30 is window row 140 from the top.
    for (const auto& [x, row, want] : {std::tuple{0, 499, "red"}, std::tuple{1, 499, "red"},
                                       std::tuple{2, 499, "green"}, std::tuple{851, 499, "green"},
                                       std::tuple{400, 630, "black"}, std::tuple{400, 5, "black"}})
        EXPECT_EQ(at(x, row), want) << "blended, " << x << "," << row;
    // Held after the capture, and after the same frame again (held from the surface).
    for (const bool again : {false, true}) {
        if (again) {
            uint64_t duplicates0 = 0, duplicates = 0;
            gl_renderer_interpolation_source_diag(nullptr, nullptr, nullptr, &duplicates0);
            ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
            gl_renderer_interpolation_source_diag(nullptr, nullptr, nullptr, &duplicates);
            ASSERT_EQ(duplicates - duplicates0, 1u);
        }
        s_swap_images.clear();
        ASSERT_EQ(gl_renderer_present_hold_last(), 1);
        ASSERT_FALSE(s_swap_images.empty());
        // 16:9 in 852 x 640: 852 x 479 from row 80; 4:3 would fill 639 rows.
        for (const auto& [x, row, want] : {std::tuple{0, 499, "red"}, std::tuple{2, 499, "green"},
                                           std::tuple{400, 630, "black"}, std::tuple{400, 5, "black"}})
            EXPECT_EQ(at(x, row), want) << (again ? "held again, " : "held, ") << x << "," << row;
    }
    gl_renderer_set_display_aspect(4, 3);
    gl_renderer_set_host_hooks(nullptr);
}

// The presentation shows rows 8..231 of a 256 x 240 frame buffer: a pass over
// the whole buffer captures only what is shown, and a crop that does not lie
// inside the pass rectangle is refused.
TEST_F(WindowPresentTest, PassesCaptureThePresentedPartOfTheirRectangle)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    gl_renderer_set_interpolation(1, 2, 60, 240, 60);
    gl_renderer_set_interpolation_source(1);
    auto frame = [] {
        gp0({0x02FF0000, xy(0, 0), xy(256, 8)});    // blue rows above the shown part
        gp0({0x020000FF, xy(0, 8), xy(256, 232)});  // red below
        gl_renderer_present_vram(0, 8, 256, 224, 0, 1);
    };
    frame();
    ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
    RenderPassBeginDiag d{};
    EXPECT_EQ(gl_renderer_pass_begin(0, 0, 256, 200, 1, 1, 0), 0);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "present_crop");
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 256, 240, 1, 1, 0), 1);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_EQ((std::vector<int>{d.requested_w, d.requested_h, d.wide}), (std::vector<int>{256, 224, 0}));
    gp0({0x0200FF00, xy(0, 0), xy(256, 240)});
    gl_renderer_pass_end(32768, 1);
    // A pass joining the generation sees the source rectangle it was opened with.
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 256, 240, 0, 1, 0), 1);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_EQ((std::vector<int>{d.generation_rect[0], d.generation_rect[1], d.generation_rect[2],
                                d.generation_rect[3]}),
              (std::vector<int>{0, 8, 256, 224}));
    gl_renderer_pass_end(0, 0);

    const std::string dir = testing::TempDir() + "crop_dumps_" + std::to_string(getpid());
    std::filesystem::create_directories(dir);
    ASSERT_EQ(gl_renderer_pass_dump_arm(dir.c_str(), 1), 1);
    frame();
    int w = 0, h = 0;
    const std::vector<uint8_t> real = decoded_png(dumped(dir, "_00_a00000.png"), &w, &h);
    EXPECT_EQ((std::vector<int>{w, h}), (std::vector<int>{256, 224}));
    const std::vector<uint8_t> pass = decoded_png(dumped(dir, "_01_a32768.png"), &w, &h);
    ASSERT_EQ(real.size(), 256u * 224 * 3);
    ASSERT_EQ(pass.size(), real.size());
    for (size_t at : {size_t(0), real.size() - 3}) {
        EXPECT_GT(real[at], 200) << "the shown part is red from its first row to its last";
        EXPECT_LT(real[at + 2], 50);
        EXPECT_GT(pass[at + 1], 200);
    }
    std::filesystem::remove_all(dir);
}

// With a native-wide frame buffer the generation's images are the wide
// picture from its first column, with the 4:3 centre the pass drew into VRAM
// when the fast path keeps the centre there, and a pass that drew into the
// wide surface leaves it as it was.
TEST_F(WindowPresentTest, WideFramesGiveWideGenerationImages)
{
    if (!open(640, 480, 1)) GTEST_SKIP() << "Xvfb is not installed";
    // The pass checks against the area last shown; show the top of VRAM first,
    // as the game's display does, whatever an earlier test showed.
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    gl_renderer_set_interpolation(1, 2, 60, 240, 60);
    gl_renderer_set_interpolation_source(1);
    RenderPassBeginDiag d{};
    for (const bool fast : {false, true}) {
        SCOPED_TRACE(fast ? "fast path" : "whole surface");
        gl_renderer_set_wide_fast(fast ? 1 : 0);
        glb_wide_configure(426, 53);
        glb_wide_set_target(0);
        const GLuint surface = glr::wide.cur;
        ASSERT_NE(surface, 0u);
        auto frame = [] {
            gp0({0x020000FF, xy(0, 0), xy(320, 240)});  // something new in the shown rows
            glb_wide_clear(0, 0, 240, 0x001F);
            ASSERT_EQ(gl_renderer_present_wide_fbo(0, 0, 240, 0), 1);
        };
        frame();
        ASSERT_EQ(gl_renderer_pass_unavailable(), 0);
        ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
        gl_renderer_pass_begin_diag(&d);
        EXPECT_EQ((std::vector<int>{d.wide, d.requested_w, d.requested_h}), (std::vector<int>{1, 426, 240}));
        glb_wide_clear(0, 0, 240, 0x03E0);          // green
        gp0({0x02FF0000, xy(0, 0), xy(320, 240)});  // blue VRAM: the centre where the fast path keeps it
        gl_renderer_pass_end(32768, 1);
        uint8_t px[4] = {};
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, surface);
        gl.ReadPixels(400, 100, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
        gl.BindFramebuffer(GL_READ_FRAMEBUFFER, 0);
        EXPECT_GT(px[0], 200) << "the wide surface is red again after the pass";
        EXPECT_LT(px[1], 50);

        const std::string dir = testing::TempDir() + "wide_dumps_" + std::to_string(getpid());
        std::filesystem::create_directories(dir);
        ASSERT_EQ(gl_renderer_pass_dump_arm(dir.c_str(), 1), 1);
        RenderPassDiag g0{};
        gl_renderer_pass_diag(&g0);  // the counters run for the whole process
        frame();
        int w = 0, h = 0;
        const std::vector<uint8_t> pass = decoded_png(dumped(dir, "_01_a32768.png"), &w, &h);
        ASSERT_EQ((std::vector<int>{w, h}), (std::vector<int>{426, 240}));
        const auto at = [&](int x, int y) {
            const uint8_t* p = &pass[(size_t(y) * 426 + size_t(x)) * 3];
            return std::vector<int>{p[0] > 128, p[1] > 128, p[2] > 128};
        };
        const std::vector<int> green{0, 1, 0}, centre = fast ? std::vector<int>{0, 0, 1} : green;
        for (const int y : {0, 100, 239}) {
            EXPECT_EQ(at(0, y), green) << "the first column, line " << y;
            EXPECT_EQ(at(52, y), green) << "the margin's last column, line " << y;
            EXPECT_EQ(at(53, y), centre) << "the centre's first column, line " << y;
            EXPECT_EQ(at(372, y), centre) << "the centre's last column, line " << y;
            EXPECT_EQ(at(400, y), green) << "beyond the 4:3 columns, line " << y;
        }
        RenderPassDiag g{};
        gl_renderer_pass_diag(&g);
        EXPECT_EQ(g.promotions - g0.promotions, 1u);
        std::filesystem::remove_all(dir);
    }
    // A frame buffer without a wide surface has no wide frame to capture.
    const int32_t other = gl_renderer_pass_begin(512, 0, 320, 240, 1, 1, 0);
    if (other) gl_renderer_pass_end(0, 0);
    EXPECT_EQ(other, 0);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_EQ(d.wide, 0);
    // Fewer rows than the frame shown, or another wide width: until a frame of
    // that size is shown, nothing of it can be captured.
    const int32_t shorter = gl_renderer_pass_begin(0, 0, 320, 224, 1, 1, 0);
    if (shorter) gl_renderer_pass_end(0, 0);
    EXPECT_EQ(shorter, 0);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "capture_size");
    glb_wide_configure(400, 40);
    EXPECT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 0);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_STREQ(d.reason, "capture_size");
    // Frames shown from VRAM are captured from VRAM, wide surface or not.
    glb_wide_set_target(0);
    ASSERT_NE(glr::wide.cur, 0u);
    gp0({0x020000FF, xy(0, 0), xy(320, 240)});
    gl_renderer_present_vram(0, 0, 320, 240, 0, 1);
    ASSERT_EQ(gl_renderer_pass_begin(0, 0, 320, 240, 1, 1, 0), 1);
    gl_renderer_pass_begin_diag(&d);
    EXPECT_EQ((std::vector<int>{d.wide, d.requested_w, d.requested_h}), (std::vector<int>{0, 320, 240}));
    gl_renderer_pass_end(0, 0);
}

}  // namespace

// A display area reaching past VRAM's right or bottom edge, blended: the
// capture and the held copy of a repeated frame hold VRAM's last columns or
// lines where they lie and black beyond them, never pixels of an older picture.
TEST_F(WindowPresentTest, ABlendedAreaPastVramsEdgeHoldsBlackBeyondIt)
{
    if (!open(320, 240, 1)) GTEST_SKIP() << "Xvfb is not installed";
    struct Case {
        int32_t x, y, moved_x, moved_y;
    } cases[] = {{704, 0, 960, 0}, {0, 272, 0, 400}};
    for (const Case& c : cases)
        for (int source : {0, 1}) {
            SCOPED_TRACE(std::to_string(c.moved_x) + "," + std::to_string(c.moved_y) + " source " +
                         std::to_string(source));
            gl_renderer_set_interpolation(0, 0, 60, 0, 60);
            gl_renderer_set_interpolation_source(0);
            gp0({0x020000FF, xy(c.x, c.y), xy(320, 240)});  // red
            gl_renderer_present_vram(c.x, c.y, 320, 240, 0, 1);
            gl_renderer_set_interpolation(1, 0, 144, 0, 59.94);
            gl_renderer_set_interpolation_source(source);
            gl_renderer_present_vram(c.x, c.y, 320, 240, 0, 1);  // both captures red
            gp0({0x02FF0000, xy(c.x, c.y), xy(320, 240)});       // blue
            gl_renderer_present_vram(c.x, c.y, 320, 240, 0, 1);
            // Whatever clear colour another user left: beyond the edge is black.
            gl.ClearColor(1, 0, 1, 1);
            gl_renderer_present_vram(c.moved_x, c.moved_y, 320, 240, 0, 1);
            // With frames taken from guest flips, this one repeats the last and is held from the surface.
            gl.ClearColor(1, 0, 1, 1);
            gl_renderer_present_vram(c.moved_x, c.moved_y, 320, 240, 0, 1);
            ASSERT_EQ(gl_renderer_present_hold_last(), 1);
            for (int line = 4; line < 240; line += 8) {
                const std::vector<uint8_t> row = window_row(320, 239 - line);
                for (int x = 4; x < 320; x += 8) {
                    const uint8_t* p = &row[size_t(x) * 3];
                    EXPECT_EQ(p[0], 0) << "column " << x << ", line " << line;
                    EXPECT_EQ(p[2] > 128, c.moved_x + x < 1024 && c.moved_y + line < 512)
                        << "column " << x << ", line " << line;
                }
            }
        }
}

// The same in a high-resolution window, whose tile ends at VRAM's edge: the
// capture reads only the tile's own columns.
TEST_F(WindowPresentTest, ABlendedAreaPastTheLastHiResTileHoldsBlackBeyondIt)
{
    setenv("PSX_GL_HIRES_WINDOW", "1", 1);
    const bool opened = open(320, 240, 2);
    unsetenv("PSX_GL_HIRES_WINDOW");
    if (!opened) GTEST_SKIP() << "Xvfb is not installed";
    ASSERT_EQ(glr::rs.hiw, 1);
    gl_renderer_set_interpolation(0, 0, 60, 0, 60);
    gp0({0x020000FF, xy(704, 0), xy(320, 240)});  // red
    gl_renderer_present_vram(704, 0, 320, 240, 0, 1);
    gl_renderer_set_interpolation(1, 0, 144, 0, 59.94);
    gl_renderer_present_vram(704, 0, 320, 240, 0, 1);  // both captures red
    gp0({0x02FF0000, xy(704, 0), xy(320, 240)});       // blue
    gl_renderer_present_vram(704, 0, 320, 240, 0, 1);
    gl_renderer_present_vram(960, 0, 320, 240, 0, 1);  // inside the same tile
    EXPECT_EQ(glr::rs.hiw_last_x0, 704);
    EXPECT_EQ(glr::rs.hiw_last_x1, 1024);
    ASSERT_EQ(gl_renderer_present_hold_last(), 1);
    const std::vector<uint8_t> row = window_row(320, 120);
    for (int x = 4; x < 320; x += 8) {
        const uint8_t* p = &row[size_t(x) * 3];
        EXPECT_EQ(p[0], 0) << "column " << x;
        EXPECT_EQ(p[2] > 128, x < 64) << "column " << x;
    }
}
