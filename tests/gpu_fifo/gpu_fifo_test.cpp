// Command costs, the draw-time credit, the 16-word queue and the GPU's
// readiness for DMA.
#include <algorithm>
#include <random>
#include <vector>

#include "runtime/gpu/gpu_regs.h"
#include "tests/gpu_fifo/fifo_fixture.h"
#include "tests/support/halts.h"

namespace fifo_test {
namespace {

using GpuFifo = Fifo;

TEST_F(GpuFifo, EachCompletedCommandIsChargedItsDrawingCost)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> words;
        int32_t cost;
    } cases[] = {
        {"nop", {0x00000000}, 0},
        {"draw area", {0xE3000000}, 0},
        {"draw offset", {0xE5000000}, 0},
        {"draw mode", {0xE1000000}, 2},
        {"texture window", {0xE2000000}, 2},
        {"mask bits", {0xE6000000}, 2},
        {"fill of height 0", {0x02000000, xy(0, 0), xy(16, 0)}, 48},
        {"fill 32x2", {0x02000000, xy(0, 0), xy(32, 2)}, 2 * (2 * 2 + 9) + 48},
        {"rectangle outside the area", {0x78000000, xy(-100, 0)}, 18},
        {"rectangle 4x3", {0x60000000, xy(10, 10), xy(4, 3)}, 18 + 4 * 3},
        {"semi-transparent rectangle", {0x62000000, xy(10, 10), xy(4, 3)}, 18 + 6 * 3},
        {"line", {0x40000000, xy(0, 0), xy(10, 4)}, 2 * 10 + 18},
        {"line too long", {0x40000000, xy(-600, 0), xy(600, 0)}, 18},
        {"VRAM copy 4x2", {0x80000000, xy(0, 0), xy(8, 8), xy(4, 2)}, 2 * 4 * 2 + 2},
        {"flat triangle", {0x20000000, xy(0, 0), xy(4, 0), xy(0, 4)}, 84 + 4 + 3 + 2 + 1},
        {"shaded triangle", {0x30000000, xy(0, 0), 0, xy(4, 0), 0, xy(0, 4)}, 84 + 288 + 2 * 10},
        {"collinear triangle", {0x20000000, xy(0, 0), xy(4, 4), xy(8, 8)}, 84},
        {"flat quad", {0x28000000, xy(0, 0), xy(4, 0), xy(0, 4), xy(4, 4)}, 94 + 46 + 1 + 2 + 3},
        // Last: the offset stays set. It moves the rectangle above the area, so only setup is paid.
        {"rectangle moved out by the draw offset",
         {0xE5000000 | (0x7F8u << 11), 0x60000000, xy(10, 4), xy(4, 3)}, 18},
    };
    draw_timing_from_now();
    for (const Case& c : cases) {
        gpu_fifo_reset();
        for (uint32_t w : c.words) gp0({w});
        EXPECT_EQ(-gpu_draw_credit, c.cost) << c.what;
    }
}

// Mask checking costs rectangles and flat polygons the blended rate; in
// 480-line interlaced mode, drawing to the shown field off, rows of the field
// not drawn cost nothing (fills, rectangles, polygon rows), and not otherwise.
TEST_F(GpuFifo, MaskCheckingAndTheSkippedFieldChangeTheCost)
{
    draw_timing_from_now();
    struct Setup { uint32_t mode, draw_mode; bool check; };
    for (const Setup su : {Setup{0x00, 0, false}, Setup{0x00, 0, true}, Setup{0x24, 0, false}, Setup{0x24, 0, true},
                           Setup{0x24, 0x400, false}, Setup{0x20, 0, false}, Setup{0x04, 0, false}}) {
        for (int field = 0; field < 2; ++field) {
            psx_write_word(io::GPU_GP1, 0x08000000u | su.mode);
            if (int(gpu::r.interlace_field & 1) != field) gpu_vblank_tick();
            gp0({0xE1000000u | su.draw_mode, 0xE6000000u | (su.check ? 2u : 0u)});
            const bool skips = su.mode == 0x24 && su.draw_mode == 0;
            const int F = skips ? int(gpu::r.interlace_field & 1) : -1;
            auto rows = [&](int first, int n) {
                int k = 0;
                for (int y = first; y < first + n; ++y) k += (y & 1) != F;
                return k;
            };
            const int rect_p = 4 + (su.check ? (13 >> 1) - (10 >> 1) + 1 : 0);
            const int tri_rows[4] = {4, 3, 2, 1};
            int tri = 84;
            for (int y = 0; y < 4; ++y) {
                if ((y & 1) == F) continue;
                const int w = tri_rows[y];
                tri += su.check ? w + (w + 1) / 2 : w;
            }
            struct Case { const char* what; std::vector<uint32_t> words; int cost; };
            const Case cases[] = {
                {"fill 32x4", {0x02000000, xy(0, 10), xy(32, 4)}, rows(10, 4) * (2 * 2 + 9) + 48},
                {"rectangle 4x3", {0x60000000, xy(10, 10), xy(4, 3)}, 18 + rect_p * rows(10, 3)},
                {"flat triangle", {0x20000000, xy(0, 0), xy(4, 0), xy(0, 4)}, tri},
            };
            for (const Case& c : cases) {
                gpu_fifo_reset();
                for (uint32_t w : c.words) gp0({w});
                EXPECT_EQ(-gpu_draw_credit, c.cost)
                    << c.what << " mode " << su.mode << " draw mode " << su.draw_mode << " check " << su.check
                    << " field " << field;
            }
        }
    }
    psx_write_word(io::GPU_GP1, 0x08000000);
    gp0({0xE6000000});
}

// A line costs 2 per step of its longer axis plus 18, or 18 alone when it is
// too long to draw; a shaded line's second vertex follows its colour word.
TEST_F(GpuFifo, LinesAreChargedByTheirLongerAxis)
{
    draw_timing_from_now();
    struct Case { std::vector<uint32_t> words; int cost; };
    const Case cases[] = {
        {{0x40000000, xy(-5, 3), xy(7, -20)}, 2 * 23 + 18},
        {{0x40000000, xy(7, -20), xy(-5, 3)}, 2 * 23 + 18},
        {{0x50000000, xy(0, 0), xy(400, 0), xy(10, 30)}, 2 * 30 + 18},
        {{0x52000000, xy(3, 3), 0x00FFFFFF, xy(-40, 10)}, 2 * 43 + 18},
        {{0x40000000, xy(-512, 0), xy(511, 0)}, 2 * 1023 + 18},
        {{0x40000000, xy(-512, 0), xy(512, 0)}, 18},
        {{0x40000000, xy(0, -256), xy(0, 255)}, 2 * 511 + 18},
        {{0x40000000, xy(0, -256), xy(0, 256)}, 18},
    };
    for (const Case& c : cases) {
        gpu_fifo_reset();
        for (uint32_t w : c.words) gp0({w});
        EXPECT_EQ(-gpu_draw_credit, c.cost) << std::hex << c.words[1] << " " << c.words.back();
    }
}

TEST_F(GpuFifo, APolylineIsChargedPerSegmentAndItsTerminatorIsFree)
{
    queue_from_now();
    gp0({0x480000FF, xy(0, 0), xy(10, 0)});
    EXPECT_EQ(gpu_queue.credit, -(2 * 10 + 16));
    gp0({xy(10, 5), 0x55555555});  // both wait for the credit to recover
    EXPECT_EQ(gpu_queue.count, 2u);
    EXPECT_EQ(gpu_queue_cycles_to_event(), 18u);
    psx_advance_cycles(18);
    EXPECT_EQ(gpu_queue.count, 1u);
    EXPECT_EQ(gpu_queue.credit, -(2 * 5 + 16));
    psx_advance_cycles(13);
    EXPECT_EQ(gpu_queue.count, 0u);
    EXPECT_EQ(gpu_queue.credit, 0);
    EXPECT_EQ(gpu_queue_cycles_to_event(), 0xFFFFFFFFu);
    EXPECT_EQ(px(3, 0), 0x001F);  // the segments were drawn
}

TEST_F(GpuFifo, ANegativeDrawCreditPushesTheResumeCycleOut)
{
    draw_timing_from_now();
    const uint64_t now = psx_get_cycle_count();
    gpu_draw_credit = -3;
    gp0({0xE1000000});
    EXPECT_EQ(gpu_dma_resume_at, now + 2);
    EXPECT_EQ(gpu_draw_credit, 1 - 2);
    EXPECT_EQ(gpu_queue_has_space(), 0u);
    EXPECT_EQ(gpu_queue_cycles_to_event(), 2u);
    psx_advance_cycles(2);
    EXPECT_EQ(gpu_queue_has_space(), 1u);
    // A long idle period refills at most 256 units.
    psx_advance_cycles(100000);
    gp0({0x00000000});
    EXPECT_EQ(gpu_draw_credit, 256);
}

TEST_F(GpuFifo, TheWalkWaitsUntilTheFirstTriangleOfAQuadIsPaid)
{
    queue_from_now();
    gp0({0x28000000, xy(0, 0), xy(4, 0), xy(0, 4), xy(4, 4)});
    EXPECT_EQ(gpu_queue.credit, -146);
    EXPECT_EQ(gpu_queue_quad_second, 52);
    EXPECT_EQ(gpu_walk_quad_floor, -52);
    psx_advance_cycles(46);
    EXPECT_EQ(gpu_dma_walk_ready(), 0u);
    psx_advance_cycles(1);
    EXPECT_EQ(gpu_dma_walk_ready(), 1u);
    EXPECT_EQ(gpu_walk_quad_pending, 0u);
    gp0({0x28000000, xy(0, 0)});  // a command being collected holds the walk too
    EXPECT_EQ(gpu_dma_walk_ready(), 0u);
}

TEST_F(GpuFifo, ASeventeenthQueuedWordHalts)
{
    queue_from_now();
    gp0({0x02000000, xy(0, 0), xy(1008, 500)});  // a long fill: nothing drains for a while
    for (int i = 0; i < 16; ++i) gp0({0xE1000000});
    EXPECT_EQ(gpu_queue.count, 16u);
    EXPECT_EQ(gpu_queue_has_space(), 0u);
    EXPECT_EXIT(run_as_host([&] { gp0({0xE1000000}); }), ::testing::ExitedWithCode(1), "FATAL: source GPU FIFO overflow");
}

TEST_F(GpuFifo, LinkedListReadiness)
{
    EXPECT_EQ(gpu_dma_source_ll_ready(), 1);
    gp0({0x48000000, xy(0, 0)});
    EXPECT_EQ(gpu_dma_source_ll_ready(), -1);
    gp0({xy(4, 0)});
    EXPECT_EQ(gpu_dma_source_ll_ready(), 0);  // the terminator may come next
    gp0({0x55555555});
    EXPECT_EQ(gpu_dma_source_ll_ready(), 1);
}

// Draw-time mode on a DMA list: once a command finds the GPU still drawing the
// one before, the CPU hold ends and the rest of the list waits for the GPU.
TEST_F(GpuFifo, ADrawTimedListFinishesWhenTheGpuHasDrawnIt)
{
    // A big red fill, a small green one, then a small blue one, one node each.
    const uint32_t words[][2] = {
        {0x100, 0x03000200}, {0x104, 0x020000FF}, {0x108, xy(0, 0)},   {0x10C, xy(256, 256)},
        {0x200, 0x03000300}, {0x204, 0x0200FF00}, {0x208, xy(256, 0)}, {0x20C, xy(16, 16)},
        {0x300, 0x03FFFFFF}, {0x304, 0x02FF0000}, {0x308, xy(272, 0)}, {0x30C, xy(16, 16)}};
    for (const auto& w : words) psx_write_word(w[0], w[1]);
    psx_write_word(0x1F8010F0, 0x0FEDCBA9);
    draw_timing_from_now();
    const uint64_t start = psx_get_cycle_count();
    psx_write_word(0x1F8010A0, 0x100);
    psx_write_word(0x1F8010A8, 0x01000401);
    const uint32_t big_fill = 256 * (2 * 16 + 9) + 48;
    EXPECT_EQ(dma_channels_busy_mask(), 1u << 2);
    EXPECT_LT(psx_get_cycle_count() - start, 20u);
    EXPECT_EQ(px(260, 10), 0x03E0);
    EXPECT_EQ(px(280, 10), 0);
    // The green fill completed at cycle 9, when 18 units of the red fill's cost had been earned.
    EXPECT_EQ(gpu_dma_resume_at, start + 9 + (big_fill - 2 * 9) / 2);
    psx_advance_cycles(big_fill / 2 + 20);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(px(10, 10), 0x001F);
    EXPECT_EQ(px(280, 10), 0x7C00);
}


// The cost of one triangle, worked out row by row from the walk's rules, with
// its own arithmetic: wrapping to signed 11 bits by a mask, the rounded-up
// crossing from a rounded-down quotient.
struct WalkEnv {
    int64_t left, top, right, bottom;
    int F;  // the skipped field, or -1
    bool check;
};

int64_t wrap11(int64_t v) { return ((v + 1024) & 2047) - 1024; }

int64_t floor_quot(int64_t a, int64_t b)
{
    int64_t q = a / b;
    if (a % b != 0 && ((a < 0) != (b < 0))) --q;
    return q;
}

int64_t model_triangle(const int64_t (&X)[3], const int64_t (&Y)[3], bool shaded, bool textured, bool semi,
                       bool second, const WalkEnv& env)
{
    const int64_t base = (second ? 46 : 84) + (shaded && textured ? 450 : shaded ? 288 : textured ? 180 : 0);
    int64_t lo_x = X[0], hi_x = X[0], lo_y = Y[0], hi_y = Y[0];
    for (int i = 1; i < 3; ++i) {
        lo_x = std::min(lo_x, X[i]), hi_x = std::max(hi_x, X[i]);
        lo_y = std::min(lo_y, Y[i]), hi_y = std::max(hi_y, Y[i]);
    }
    const int64_t area2 = (X[1] - X[0]) * (Y[2] - Y[0]) - (Y[1] - Y[0]) * (X[2] - X[0]);
    if (hi_x - lo_x >= 1024 || hi_y - lo_y >= 512 || area2 == 0) {
        return base;
    }
    int core = 0;
    if (X[2] < X[0] && X[2] <= X[0] && X[2] <= X[1]) {
        core = 2;
    } else if (X[1] < X[2] && X[1] == lo_x) {
        core = 1;
    }
    // One row's cost; `ends` is set when the walk stops at this row.
    auto row_cost = [&](int64_t row, bool down, bool& ends, bool& bad) -> int64_t {
        const int64_t y = wrap11(row);
        ends = down ? y > env.bottom : y < env.top;
        if (ends) {
            return 0;
        }
        if (y > env.bottom || y < env.top) {
            return 2;
        }
        if (env.F >= 0 && ((row % 2) + 2) % 2 == env.F) {
            return 0;
        }
        std::vector<int64_t> xs;
        for (int a = 0; a < 3; ++a) {
            const int b = a == 2 ? 0 : a + 1;
            if (row < std::min(Y[a], Y[b]) || row >= std::max(Y[a], Y[b])) {
                continue;
            }
            xs.push_back(X[a] - floor_quot(-(row - Y[a]) * (X[b] - X[a]), Y[b] - Y[a]));
        }
        if (xs.size() != 2) {
            bad = true;
            return 0;
        }
        const int64_t L = wrap11(std::min(xs[0], xs[1]));
        const int64_t D = std::max(xs[0], xs[1]) - std::min(xs[0], xs[1]);
        const int64_t w = std::min(L + D, env.right + 1) - std::max(L, env.left);
        if (w <= 0) {
            return 0;
        }
        if (shaded || textured) {
            return 2 * w;
        }
        return semi || env.check ? w + (w + 1) / 2 : w;
    };
    int64_t sum = 0;
    bool ends = false, bad = false;
    for (int64_t row = Y[core]; row < hi_y; ++row) {
        const int64_t c = row_cost(row, true, ends, bad);
        if (ends || bad) {
            break;
        }
        sum += c;
    }
    for (int64_t row = Y[core] - 1; row >= lo_y && !bad; --row) {
        const int64_t c = row_cost(row, false, ends, bad);
        if (ends || bad) {
            break;
        }
        sum += c;
    }
    return bad || sum < 0 ? -1 : base + sum;
}

// Random triangles and quadrilaterals, every polygon kind, under random draw
// areas and offsets (rows and crossings past the 11-bit range included), the
// largest extents, mask checking and a skipped field: each is charged what the row walk gives.
TEST_F(GpuFifo, TrianglesAreChargedTheirRowWalk)
{
    std::mt19937 rng(105);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    draw_timing_from_now();
    for (int n = 0; n < 2500; ++n) {
        // Every 250 polygons a new display mode: 480-line interlaced with either field skipped, or not.
        if (n % 250 == 0) {
            const bool interlaced = (n / 250) % 3 != 0;
            psx_write_word(io::GPU_GP1, 0x08000000u | (interlaced ? 0x24u : 0u));
            if ((n / 500) % 2) {
                gpu_vblank_tick();
            }
        }
        WalkEnv env{};
        env.left = pick(0, 1023), env.right = pick(0, 4) == 0 ? pick(0, 1023) : pick(env.left, 1023);
        env.top = pick(0, 511), env.bottom = pick(0, 4) == 0 ? pick(0, 511) : pick(env.top, 511);
        if (pick(0, 3) == 0) {
            env.left = env.top = 0, env.right = 1023, env.bottom = 511;
        }
        env.check = pick(0, 2) == 0;
        const int64_t off_x = pick(0, 2) ? pick(-1024, 1023) : 0, off_y = pick(0, 2) ? pick(-1024, 1023) : 0;
        const bool to_display = pick(0, 3) == 0;
        gp0({0xE1000000u | (to_display ? 0x400u : 0u), 0xE3000000u | uint32_t(env.top << 10 | env.left),
             0xE4000000u | uint32_t(env.bottom << 10 | env.right),
             0xE5000000u | uint32_t((off_y & 0x7FF) << 11 | (off_x & 0x7FF)), 0xE6000000u | (env.check ? 2u : 0u) | uint32_t(pick(0, 1))});  // the set-mask bit costs nothing
        env.F = gpu::r.vres == 1 && gpu::r.vertical_interlace && !to_display ? int(gpu::r.interlace_field & 1) : -1;

        const bool shaded = pick(0, 1), textured = pick(0, 1), semi = pick(0, 1), quad = pick(0, 1);
        // Vertices: anywhere, near each other, or on a small grid that ties their columns and rows.
        const int kind = int(pick(0, 4));
        const int64_t cx = pick(-1024, 1023), cy = pick(-1024, 1023), size = kind == 1 ? 40 : 400;
        // The largest extents walked and the smallest refused: 1023 or 1024 across, 511 or 512 down.
        const int64_t W = pick(1023, 1024), H = pick(511, 512), ex = pick(-1024, 1023 - W), ey = pick(-1024, 1023 - H);
        int64_t vx[4], vy[4];
        for (int i = 0; i < 4; ++i) {
            if (kind == 4) {
                vx[i] = i == 1 ? ex + W : i == 2 ? ex + pick(0, W) : ex;
                vy[i] = i == 2 ? ey + H : i == 0 ? ey + pick(0, H) : ey;
            } else if (kind == 0) {
                vx[i] = pick(-1024, 1023), vy[i] = pick(-1024, 1023);
            } else if (kind == 3) {
                vx[i] = std::clamp<int64_t>(cx + 7 * pick(-1, 1), -1024, 1023);
                vy[i] = std::clamp<int64_t>(cy + 5 * pick(-1, 1), -1024, 1023);
            } else {
                vx[i] = std::clamp<int64_t>(cx + pick(-size, size), -1024, 1023);
                vy[i] = std::clamp<int64_t>(cy + pick(-size / 2, size / 2), -1024, 1023);
            }
        }
        const uint32_t op = 0x20u | (shaded ? 0x10u : 0u) | (quad ? 0x08u : 0u) | (textured ? 0x04u : 0u) |
                            (semi ? 0x02u : 0u);
        std::vector<uint32_t> words{op << 24 | 0x404040u};
        for (int i = 0; i < (quad ? 4 : 3); ++i) {
            if (shaded && i > 0) {
                words.push_back(0x808080u);
            }
            words.push_back(xy(int(vx[i]), int(vy[i])));
            if (textured) {
                words.push_back(i == 1 ? 0x00050000u : 0x00000000u);
            }
        }
        int64_t expect = 0;
        for (int t = 0; t < (quad ? 2 : 1); ++t) {
            int64_t X[3], Y[3];
            for (int i = 0; i < 3; ++i) {
                X[i] = vx[t + i] + off_x, Y[i] = vy[t + i] + off_y;
            }
            expect += std::max<int64_t>(model_triangle(X, Y, shaded, textured, semi, t == 1, env), 0);
        }
        gpu_fifo_reset();
        for (uint32_t w : words) {
            gp0({w});
        }
        ASSERT_EQ(-int64_t(gpu_draw_credit), expect)
            << "polygon " << n << " op " << std::hex << op << std::dec << " area " << env.left << "," << env.top
            << "-" << env.right << "," << env.bottom << " offset " << off_x << "," << off_y << " F " << env.F
            << " check " << env.check << " vertices " << vx[0] << "," << vy[0] << " " << vx[1] << "," << vy[1]
            << " " << vx[2] << "," << vy[2] << " " << vx[3] << "," << vy[3];
    }
    psx_write_word(io::GPU_GP1, 0x08000000);
    gp0({0xE1000000, 0xE6000000});
}

// Random rectangles of every size kind and fills, under random draw areas,
// offsets, mask bits and skipped fields, with edges at and around the area's
// right and bottom: each is charged its clipped span and counted rows.
TEST_F(GpuFifo, RectanglesAndFillsAreChargedTheirClippedRows)
{
    std::mt19937 rng(1051);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    draw_timing_from_now();
    for (int n = 0; n < 3000; ++n) {
        if (n % 300 == 0) {
            psx_write_word(io::GPU_GP1, 0x08000000u | ((n / 300) % 3 != 0 ? 0x24u : 0u));
            if ((n / 600) % 2) {
                gpu_vblank_tick();
            }
        }
        const int64_t left = pick(0, 1023), right = pick(0, 5) == 0 ? pick(0, 1023) : pick(left, 1023);
        const int64_t top = pick(0, 511), bottom = pick(0, 5) == 0 ? pick(0, 511) : pick(top, 511);
        const bool check = pick(0, 2) == 0, to_display = pick(0, 3) == 0;
        const int64_t off_x = pick(0, 2) ? pick(-1024, 1023) : 0, off_y = pick(0, 2) ? pick(-1024, 1023) : 0;
        gp0({0xE1000000u | (to_display ? 0x400u : 0u), 0xE3000000u | uint32_t(top << 10 | left),
             0xE4000000u | uint32_t(bottom << 10 | right),
             0xE5000000u | uint32_t((off_y & 0x7FF) << 11 | (off_x & 0x7FF)),
             0xE6000000u | (check ? 2u : 0u) | uint32_t(pick(0, 1))});  // the set-mask bit costs nothing
        const int F = gpu::r.vres == 1 && gpu::r.vertical_interlace && !to_display ? int(gpu::r.interlace_field & 1)
                                                                                    : -1;
        auto drawn = [&](int64_t first, int64_t last) {
            int64_t k = 0;
            for (int64_t y = first; y <= last; ++y) {
                k += F < 0 || ((y % 2) + 2) % 2 != F;
            }
            return k;
        };
        std::vector<uint32_t> words;
        int64_t expect = 0;
        if (pick(0, 3) == 0) {
            const int64_t x = pick(0, 1023), y = pick(0, 511), w = pick(0, 1023), h = pick(0, 511);
            words = {0x02000000, uint32_t(y << 16 | x), uint32_t(h << 16 | w)};
            expect = drawn(y, y + h - 1) * (2 * ((w + 15) / 16) + 9) + 48;
        } else {
            const uint32_t kind = uint32_t(pick(0, 3));
            const bool textured = pick(0, 1), semi = pick(0, 1);
            const int64_t w = kind == 0 ? pick(0, 1023) : kind == 1 ? 1 : kind == 2 ? 8 : 16;
            const int64_t h = kind == 0 ? pick(0, 511) : w;
            // Most positions put the right or bottom edge at, or one either side of, the area's.
            int64_t x = pick(-1024, 1023), y = pick(-1024, 1023);
            if (pick(0, 1)) {
                x = std::clamp<int64_t>(right + 1 - w + pick(-1, 1) - off_x, -1024, 1023);
            }
            if (pick(0, 1)) {
                y = std::clamp<int64_t>(bottom + 1 - h + pick(-1, 1) - off_y, -1024, 1023);
            }
            const uint32_t op = 0x60u | kind << 3 | (textured ? 0x04u : 0u) | (semi ? 0x02u : 0u);
            words = {op << 24 | 0x206080u, xy(int(x), int(y))};
            if (textured) {
                words.push_back(0x12340000u);
            }
            if (kind == 0) {
                words.push_back(uint32_t(h << 16 | w) | 0xFE00FC00u * uint32_t(pick(0, 1)));  // high bits ignored
            }
            const int64_t X = x + off_x, Y = y + off_y;
            const int64_t l = std::max(X, left), r = X + w - 1 >= right ? right : X + w - 1;
            const int64_t t = std::max(Y, top), b = Y + h - 1 >= bottom ? bottom : Y + h - 1;
            if (r < l || b < t) {
                expect = 18;
            } else {
                int64_t p = r - l + 1;
                if (semi || check) {
                    p += r / 2 - l / 2 + 1;  // both ends are at least 0 here
                }
                expect = 18 + p * drawn(t, b);
            }
        }
        gpu_fifo_reset();
        for (uint32_t w : words) {
            gp0({w});
        }
        ASSERT_EQ(-int64_t(gpu_draw_credit), expect)
            << "command " << n << " " << std::hex << words[0] << " " << words[1] << " " << words.back() << std::dec
            << " area " << left << "," << top << "-" << right << "," << bottom << " offset " << off_x << ","
            << off_y << " F " << F << " check " << check;
    }
    psx_write_word(io::GPU_GP1, 0x08000000);
    gp0({0xE1000000, 0xE6000000});
}

}  // namespace
}  // namespace fifo_test
