// Command costs, the draw-time credit, the 16-word queue and the GPU's
// readiness for DMA.
#include <algorithm>
#include <cstdlib>
#include <random>
#include <string>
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
        {"upload 3x1 with its data", {0xA0000000, xy(0, 0), xy(3, 1), 0x12345678, 0x00001234}, 2},
        {"polyline (its words complete no command)", {0x48000000, xy(0, 0), xy(10, 0), xy(10, 9), 0x55555555}, 0},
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
    // The last opcode of each range is charged as its neighbour (raw texture or not).
    gp0({0xE5000000});
    auto cost = [](const std::vector<uint32_t>& words) {
        gpu_fifo_reset();
        for (uint32_t w : words) gp0({w});
        return -gpu_draw_credit;
    };
    const std::vector<uint32_t> quad{xy(0, 0), 0, 0, xy(9, 0), 0x00050000, 0, xy(0, 7), 0, 0, xy(9, 7), 0};
    std::vector<uint32_t> q3e{0x3E000000}, q3f{0x3F000000};
    q3e.insert(q3e.end(), quad.begin(), quad.end());
    q3f.insert(q3f.end(), quad.begin(), quad.end());
    EXPECT_EQ(cost(q3f), cost(q3e));
    EXPECT_GT(cost(q3f), 600);
    EXPECT_EQ(cost({0x7F000000, xy(3, 3), 0}), cost({0x7E000000, xy(3, 3), 0}));
    EXPECT_EQ(cost({0x7F000000, xy(3, 3), 0}), 18 + (16 + 9 - 1 + 1) * 16);
    EXPECT_EQ(cost({0x9F000000, xy(0, 0), xy(8, 8), xy(4, 2)}), 2 * 4 * 2 + 2);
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

// A command that finds the credit negative waits for it to reach 0 or 1: the
// resume cycle moves out by the cycles that takes, and DMA is held until then.
// A credit above 256 (as a loaded state may hold) is not refilled.
TEST_F(GpuFifo, ANegativeDrawCreditPushesTheResumeCycleOut)
{
    psx_advance_cycles(1000);
    struct Case { int32_t credit; uint32_t idle; int64_t wait, after; } cases[] = {
        {-1, 0, 1, 1 - 2},   {-2, 0, 1, 0 - 2},    {-3, 0, 2, 1 - 2},    {-4, 0, 2, 0 - 2},
        {-101, 0, 51, 1 - 2}, {-30, 10, 5, 0 - 2}, {-30, 15, 0, 0 - 2},  {-30, 20, 0, 10 - 2},
        {0, 0, 0, -2},        {255, 10, 0, 254},   {300, 10, 0, 298},    {-7, 100000, 0, 254},
    };
    for (const Case& c : cases) {
        draw_timing_from_now();
        gpu_draw_credit = c.credit;
        psx_advance_cycles(c.idle);
        const uint64_t now = psx_get_cycle_count();
        gp0({0xE1000000});
        const std::string what = "credit " + std::to_string(c.credit) + " idle " + std::to_string(c.idle);
        EXPECT_EQ(gpu_dma_resume_at, now + uint64_t(c.wait)) << what;
        EXPECT_EQ(gpu_draw_credit, c.after) << what;
        if (c.wait > 0) {
            EXPECT_EQ(gpu_queue_has_space(), 0u) << what;
            EXPECT_EQ(gpu_queue_cycles_to_event(), uint32_t(c.wait)) << what;
            psx_advance_cycles(uint32_t(c.wait - 1));
            EXPECT_EQ(gpu_queue_has_space(), 0u) << what;
            EXPECT_EQ(gpu_queue_cycles_to_event(), 1u) << what;
            psx_advance_cycles(1);
        }
        EXPECT_EQ(gpu_queue_has_space(), 1u) << what;
        EXPECT_EQ(gpu_queue_cycles_to_event(), 0xFFFFFFFFu) << what;
    }
    // Switched off while the GPU is still busy: nothing waits any more.
    draw_timing_from_now();
    gp0({0x02000000, xy(0, 0), xy(256, 64)});
    EXPECT_EQ(gpu_queue_has_space(), 1u);
    gp0({0xE1000000});
    EXPECT_EQ(gpu_queue_has_space(), 0u);
    EXPECT_EQ(gpu_set_draw_timing(0), 0);
    EXPECT_EQ(gpu_draw_timing(), 0u);
    EXPECT_EQ(gpu_queue_has_space(), 1u);
    EXPECT_EQ(gpu_queue_cycles_to_event(), 0xFFFFFFFFu);
    EXPECT_EQ(gpu_set_draw_timing(5), 1);
    EXPECT_EQ(gpu_draw_timing(), 1u);
}

// At power-on the variable decides draw timing when it is set: a non-empty
// value not starting with the digit zero turns it on, any other value off;
// unset, the switch stays. Power-on also hands the DMA controller the GPU's
// queries and starts from a clean credit and queue.
TEST_F(GpuFifo, PowerOnReadsTheDrawTimingVariable)
{
    struct Row { const char* value; uint32_t before, after; } rows[] = {
        {nullptr, 0, 0}, {nullptr, 1, 1}, {"", 1, 0}, {"0", 1, 0}, {"0x1", 1, 0},
        {"1", 0, 1},     {"yes", 0, 1},   {" 0", 0, 1}, {"2", 0, 1},
    };
    for (const Row& row : rows) {
        if (row.value) {
            setenv("PSX_GPU_DRAW_TIMING", row.value, 1);
        } else {
            unsetenv("PSX_GPU_DRAW_TIMING");
        }
        gpu_set_draw_timing(int32_t(row.before));
        gpu_draw_credit = -500;
        gpu_queue.count = 3;
        gpu_dma_services_reset_defaults();
        gpu_fifo_init();
        EXPECT_EQ(gpu_draw_timing(), row.after) << (row.value ? row.value : "(unset)") << " from " << row.before;
        EXPECT_EQ(gpu_draw_credit, 0);
        EXPECT_EQ(gpu_queue.count, 0u);
        EXPECT_EQ(g_gpu_dma_services.gpu_queue_has_space, &gpu_queue_has_space);
        EXPECT_EQ(g_gpu_dma_services.gpu_queue_cycles_to_event, &gpu_queue_cycles_to_event);
        EXPECT_EQ(g_gpu_dma_services.gpu_dma_source_ll_ready, &gpu_dma_source_ll_ready);
    }
    unsetenv("PSX_GPU_DRAW_TIMING");
}

// The command-buffer reset (GP1 01h) ends the drawing wait and, in queue mode,
// drops the queued words and the walk gate.
TEST_F(GpuFifo, CommandBufferResetEndsTheWaitAndEmptiesTheQueue)
{
    psx_advance_cycles(1000);
    draw_timing_from_now();
    gp0({0x02000000, xy(0, 0), xy(256, 64), 0xE1000000});
    EXPECT_EQ(gpu_queue_has_space(), 0u);
    psx_write_word(io::GPU_GP1, 0x01000000);
    EXPECT_EQ(gpu_queue_has_space(), 1u);
    EXPECT_EQ(gpu_draw_credit, 0);
    EXPECT_EQ(gpu_dma_resume_at, psx_get_cycle_count());

    // A quad drawn from a full credit sets the gate above 0; the reset drops it.
    queue_from_now();
    psx_advance_cycles(200);
    gp0({0x28000000, xy(0, 0), xy(4, 0), xy(0, 4), xy(4, 4)});
    EXPECT_EQ(gpu_walk_quad_pending, 1u);
    EXPECT_EQ(gpu_walk_quad_floor, 256 - 52);
    psx_write_word(io::GPU_GP1, 0x01000000);
    EXPECT_EQ(gpu_dma_walk_ready(), 1u);
    // Words queued behind a fill are dropped with the credit.
    gp0({0x02000000, xy(0, 0), xy(256, 64), 0xE1000000, 0xE1000000});
    EXPECT_EQ(gpu_queue.count, 2u);
    psx_write_word(io::GPU_GP1, 0x01000000);
    EXPECT_EQ(gpu_queue.count, 0u);
    EXPECT_EQ(gpu_queue.credit, 0);
}

// A state load restarts the draw-time credit at the loading machine's clock
// (the saved wait belongs to another timeline), while the queue model's FIFO,
// credit and walk gate come back from the image as they were saved.
TEST_F(GpuFifo, AStateLoadRestartsTheDrawWaitAndKeepsTheSavedQueue)
{
    psx_advance_cycles(1000);
    draw_timing_from_now();
    gp0({0x02000000, xy(0, 0), xy(256, 64), 0xE1000000});
    ASSERT_EQ(gpu_queue_has_space(), 0u);
    std::vector<uint8_t> image(gpu_snapshot_bytes());
    gpu_snapshot_write(image.data());
    psx_advance_cycles(10);
    const uint64_t now = psx_get_cycle_count();
    gpu_draw_credit = -5000;
    gpu_draw_cycle = gpu_dma_resume_at = now + 99999;
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(gpu_draw_credit, 0);
    EXPECT_EQ(gpu_draw_cycle, now);
    EXPECT_EQ(gpu_dma_resume_at, now);
    EXPECT_EQ(gpu_queue_has_space(), 1u);
    EXPECT_EQ(gpu_queue_cycles_to_event(), 0xFFFFFFFFu);
    // The next command is charged from the fresh credit: nothing refilled yet.
    gp0({0xE1000000});
    EXPECT_EQ(gpu_draw_credit, -2);
    EXPECT_EQ(gpu_dma_resume_at, now);
    gpu_set_draw_timing(0);

    // Queue model: a quad's gate and the words waiting behind a fill.
    queue_from_now();
    psx_advance_cycles(200);
    gp0({0x28000000, xy(0, 0), xy(4, 0), xy(0, 4), xy(4, 4)});
    gp0({0x02000000, xy(0, 0), xy(256, 64), 0xE1000000, 0xE1000000});
    const GpuQueue saved = gpu_queue;
    const uint32_t pending = gpu_walk_quad_pending;
    const int32_t floor = gpu_walk_quad_floor;
    ASSERT_EQ(saved.count, 2u);
    ASSERT_LT(saved.credit, 0);
    image.assign(gpu_snapshot_bytes(), 0);
    gpu_snapshot_write(image.data());
    psx_write_word(io::GPU_GP1, 0x01000000);
    ASSERT_EQ(gpu_queue.count, 0u);
    ASSERT_EQ(gpu_snapshot_read(image.data(), uint32_t(image.size())), 1);
    EXPECT_EQ(gpu_queue.count, saved.count);
    EXPECT_EQ(gpu_queue.credit, saved.credit);
    EXPECT_EQ(gpu_queue.last_cycle, saved.last_cycle);
    EXPECT_EQ(std::vector<uint32_t>(gpu_queue.words, gpu_queue.words + 2),
              std::vector<uint32_t>(saved.words, saved.words + 2));
    EXPECT_EQ(gpu_walk_quad_pending, pending);
    EXPECT_EQ(gpu_walk_quad_floor, floor);
    EXPECT_EQ(gpu_queue_cycles_to_event(), uint32_t((1 - int64_t(saved.credit)) / 2));
}

// A refill that finds the guest clock behind the queue's last refill (a state
// from another run) halts rather than credit time that never passed.
TEST_F(GpuFifo, AQueueClockBehindItsLastRefillHalts)
{
    psx_advance_cycles(1000);
    queue_from_now();
    gpu_queue.last_cycle = psx_get_cycle_count() + 1;
    EXPECT_EXIT(run_as_host([&] { gpu_queue_service(); }), ::testing::ExitedWithCode(1),
                "FATAL: GPU queue clock moved backwards");
}

// With the reference model on, it takes every GP0 word and answers for the
// linked list; the queue is neither refilled nor drained, schedules nothing,
// the walk never waits and the room is the queue's own, draw timing or not.
TEST_F(GpuFifo, ReferenceModelTakesOverThePortAndTheQueries)
{
    static std::vector<uint32_t> taken;
    static int answer;
    taken.clear();
    const PsxStateServices saved = g_state_services;
    g_state_services.source_gpu_runtime_gp0 = [](uint32_t w) { taken.push_back(w); };
    g_state_services.source_gpu_runtime_ready = [] { return answer; };
    psx_advance_cycles(1000);
    queue_from_now();
    EXPECT_EQ(gpu_queue.last_cycle, psx_get_cycle_count());  // with the model off a reset starts the queue's clock now
    gp0({0x02000000, xy(0, 0), xy(256, 64), 0xE1000000, 0x28000000, xy(0, 0)});  // queued behind the fill
    psx_advance_cycles(10);
    const GpuQueue before = gpu_queue;
    ASSERT_GT(before.count, 0u);
    const uint32_t state = gpu::r.gp0_state;
    g_psx_reference_timing_on = 1;

    gpu_write_gp0(0xE1000123);
    EXPECT_EQ(taken, std::vector<uint32_t>{0xE1000123});
    gpu_queue.credit = 0;  // as a loaded state may hold: the queued words could go
    gpu_queue_service();
    EXPECT_EQ(gpu_queue.count, before.count);
    EXPECT_EQ(gpu_queue.credit, 0);
    EXPECT_EQ(gpu_queue.last_cycle, before.last_cycle);
    EXPECT_EQ(gpu::r.gp0_state, state);
    EXPECT_EQ(gpu_queue_cycles_to_event(), 0xFFFFFFFFu);
    EXPECT_EQ(gpu_dma_walk_ready(), 1u);
    for (int a : {0, 1, -1}) {
        answer = a;
        EXPECT_EQ(gpu_dma_source_ll_ready(), a);
    }
    EXPECT_EQ(gpu_queue_has_space(), 1u);
    // Draw timing with the GPU busy does not hold DMA; a full queue does.
    source_gpu_queue_enabled = 0;
    gpu_set_draw_timing(1);
    gpu_dma_resume_at = psx_get_cycle_count() + 100;
    EXPECT_EQ(gpu_queue_has_space(), 1u);
    gpu_queue.count = 16;
    EXPECT_EQ(gpu_queue_has_space(), 0u);
    // A reset leaves the queue's clock to the reference model.
    gpu_fifo_reset();
    EXPECT_EQ(gpu_queue.last_cycle, 0u);

    g_psx_reference_timing_on = 0;
    g_state_services = saved;
}

// A word reaching the port refills the queue's credit to now first, so a word
// that finds the earlier drawing paid by then goes straight through, even when
// no device service has run in between.
TEST_F(GpuFifo, AWordRefillsTheCreditBeforeItIsQueued)
{
    queue_from_now();
    gp0({0x02000000, xy(0, 0), xy(64, 16)});
    const int32_t owed = -gpu_queue.credit;
    ASSERT_GT(owed, 0);
    psx_cycle_count += uint64_t(owed) / 2 + 1;  // time passes with no event
    gpu_write_gp0(0xE1000000);
    EXPECT_EQ(gpu_queue.count, 0u);
    EXPECT_EQ(gpu_queue.last_cycle, psx_get_cycle_count());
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

// Words queued behind a VRAM read wait until the read is taken; a word that
// arrives on the cycle the read ends lets them through first, so a full queue
// takes it in order rather than overflowing.
TEST_F(GpuFifo, AWordArrivingAsAReadEndsLetsTheWaitingWordsThroughFirst)
{
    queue_from_now();
    gp0({0xC0000000, xy(0, 0), xy(2, 1)});  // one GPUREAD word
    ASSERT_TRUE(gpu::r.vram_read_active);
    for (uint32_t i = 0; i < 16; ++i) gp0({0xE1000000 | i});
    EXPECT_EQ(gpu_queue.count, 16u);
    psx_advance_cycles(1000);  // the credit has long recovered; the read still holds the words
    psx_devices_service_to_now();
    EXPECT_EQ(gpu_queue.count, 16u);
    (void)psx_read_word(io::GPU_GP0);
    ASSERT_FALSE(gpu::r.vram_read_active);
    EXPECT_EQ(gpu_queue.count, 16u) << "nothing serviced since the read ended";
    gp0({0xE100000A});
    EXPECT_EQ(gpu_queue.count, 0u);
    EXPECT_EQ(psx_read_word(io::GPU_GP1) & 0x1Fu, 0x0Au) << "the arriving word ran last";
}

// With the queue model on, GPUSTAT's readiness bits come from the queue: words
// waiting, unpaid drawing or a command being collected make the GPU busy, and
// the DMA request bit follows the direction's own condition.
TEST_F(GpuFifo, GpustatReadinessFollowsTheQueue)
{
    constexpr uint32_t REQ = 1u << 25, CMD = 1u << 26, SEND = 1u << 27, BLOCK = 1u << 28;
    auto bits = [](uint32_t direction) {
        psx_write_word(io::GPU_GP1, 0x04000000u | direction);
        return psx_read_word(io::GPU_GP1) & (REQ | CMD | SEND | BLOCK);
    };
    auto expect = [&](const char* what, std::initializer_list<uint32_t> want) {
        uint32_t direction = 0;
        for (uint32_t w : want) {
            EXPECT_EQ(bits(direction), w) << what << ", direction " << direction;
            ++direction;
        }
    };
    queue_from_now();
    expect("idle", {CMD | BLOCK, REQ | CMD | BLOCK, REQ | CMD | BLOCK, CMD | BLOCK});
    gp0({0x02000000, xy(0, 0), xy(1008, 500)});  // drawn at once, paid for long after
    ASSERT_EQ(gpu_queue.count, 0u);
    ASSERT_LT(gpu_queue.credit, 0);
    expect("drawing", {BLOCK, REQ | BLOCK, REQ | BLOCK, BLOCK});
    gp0({0xE1000000, 0xE1000000});
    expect("two words waiting", {0, REQ, 0, 0});
    for (int i = 0; i < 14; ++i) gp0({0xE1000000});
    ASSERT_EQ(gpu_queue.count, 16u);
    expect("full", {0, 0, 0, 0});
    psx_advance_cycles(40000);
    psx_devices_service_to_now();
    ASSERT_EQ(gpu_queue.count, 0u);
    expect("drained", {CMD | BLOCK, REQ | CMD | BLOCK, REQ | CMD | BLOCK, CMD | BLOCK});
    gp0({0x28000000, xy(0, 0)});
    expect("collecting", {0, REQ, 0, 0});
    psx_write_word(io::GPU_GP1, 0x01000000);
    gp0({0xC0000000, xy(0, 0), xy(2, 1)});
    ASSERT_TRUE(gpu::r.vram_read_active);
    expect("reading back", {SEND | BLOCK, REQ | SEND | BLOCK, REQ | SEND | BLOCK, REQ | SEND | BLOCK});
    gp0({0xE1000000});  // waits behind the read, with the drawing paid
    psx_advance_cycles(10);
    psx_devices_service_to_now();
    ASSERT_EQ(gpu_queue.count, 1u);
    ASSERT_GE(gpu_queue.credit, 0);
    expect("a word behind the read", {SEND, REQ | SEND, SEND, REQ | SEND});
    (void)psx_read_word(io::GPU_GP0);
    psx_advance_cycles(10);
    psx_devices_service_to_now();
    expect("read", {CMD | BLOCK, REQ | CMD | BLOCK, REQ | CMD | BLOCK, CMD | BLOCK});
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


// One queued word as the rules see it: what its execution costs, whether it
// completes a command (the walk gate is set or cleared then, from the quad's
// second share f), and the collector's state after it.
struct QWord {
    uint32_t w;
    int64_t cost = 0;
    bool gate = false;
    int64_t f = 0;
    bool start = false;    // the first word of a command that records its source
    bool collect = false;  // a command is being collected after it
    int ll = 1;            // linked-list readiness after it (a read aside)
    int read = 0;          // words of a VRAM read it starts
};

// The 16-word queue, its credit and the walk gate, from the rules alone; it
// is always current: the credit is the credit now.
struct QueueModel {
    struct Entry { QWord q; uint32_t source; uint16_t rank; };
    std::vector<Entry> q;
    int64_t credit = 0;
    int read_left = 0;
    bool pending = false, collect = false;
    int64_t floor = 0;
    int ll = 1;
    uint32_t cmd_source = gpu::kNoSource;

    void consume()
    {
        while (!q.empty() && credit >= 0 && read_left == 0) {
            const Entry e = q.front();
            q.erase(q.begin());
            const int64_t before = credit;
            credit -= e.q.cost;
            if (e.q.gate) {
                pending = e.q.f > 0 && e.q.f < e.q.cost;
                if (pending) {
                    floor = before - e.q.f;
                }
            }
            collect = e.q.collect, ll = e.q.ll;
            if (e.q.start) {
                cmd_source = e.source;
            }
            read_left = e.q.read;
        }
    }
    // Distance to the next moment the queue can move, or none.
    uint32_t event() const
    {
        if ((q.empty() && credit >= 0) || read_left > 0) {
            return 0xFFFFFFFFu;
        }
        return credit < 0 ? uint32_t((1 - credit) / 2) : 1;
    }
    void advance(uint64_t n)
    {
        while (n > 0) {
            const uint64_t e = event();
            const uint64_t step = std::min<uint64_t>(e, n);
            credit = std::min<int64_t>(credit + 2 * int64_t(step), 256);
            n -= step;
            consume();
        }
    }
    uint32_t walk()
    {
        consume();
        if (!q.empty() || collect) {
            return 0;
        }
        if (!pending) {
            return 1;
        }
        if (credit < floor) {
            return 0;
        }
        pending = false;
        return 1;
    }
};

// Random command streams through the GP0 port in queue mode, with random
// guest time between words, VRAM reads drained through GPUREAD, walk-gate
// asks and an incomplete terminator set and cleared: after every step the
// queue's words, sources and ranks, its credit, the next event, the room, the
// walk gate, the linked-list readiness and the command's source agree with
// the rules.
TEST_F(GpuFifo, QueueFollowsItsRulesOverRandomCommands)
{
    std::mt19937 rng(1052);
    auto pick = [&](int64_t lo, int64_t hi) { return std::uniform_int_distribution<int64_t>(lo, hi)(rng); };
    psx_advance_cycles(5000);
    queue_from_now();
    const WalkEnv env{0, 0, 1023, 511, -1, false};
    auto seg = [](int64_t ox, int64_t oy, int64_t nx, int64_t ny) -> int64_t {
        const int64_t dx = std::abs(nx - ox), dy = std::abs(ny - oy);
        return dx >= 1024 || dy > 511 ? 16 : 2 * std::max(dx, dy) + 16;
    };
    auto done = [](uint32_t w, int64_t cost, int64_t f = 0) {
        QWord q{w};
        q.cost = cost, q.gate = true, q.f = f;
        return q;
    };
    auto part = [](uint32_t w) {
        QWord q{w};
        q.collect = true, q.ll = -1;
        return q;
    };
    // A polyline vertex: near the last one, anywhere, or at a distance on the limits.
    int64_t px = 0, py = 0;
    auto vertex = [&]() {
        const int64_t k = pick(0, 5);
        int64_t x, y;
        if (k == 0) {
            x = pick(-1024, 1023), y = pick(-1024, 1023);
        } else if (k == 1) {
            const int64_t d = pick(1023, 1024) * (px < 0 ? 1 : -1);
            x = std::clamp<int64_t>(px + d, -1024, 1023), y = std::clamp<int64_t>(py + pick(-3, 3), -1024, 1023);
        } else if (k == 2) {
            const int64_t d = pick(511, 512) * (py < 0 ? 1 : -1);
            y = std::clamp<int64_t>(py + d, -1024, 1023), x = std::clamp<int64_t>(px + pick(-3, 3), -1024, 1023);
        } else {
            x = std::clamp<int64_t>(px + pick(-40, 40), -1024, 1023), y = std::clamp<int64_t>(py + pick(-30, 30), -1024, 1023);
        }
        return std::pair<int64_t, int64_t>{x, y};
    };
    auto command = [&]() {
        std::vector<QWord> c;
        const int64_t kind = pick(0, 13);
        if (kind == 0) {
            const uint32_t w[] = {0xE1000000u, 0x00000000u, 0xE3000000u, 0xE4000000u | (511u << 10) | 1023u,
                                  0xE5000000u, 0xE6000000u, 0xE2000000u, 0x01000000u};
            const uint32_t word = w[pick(0, 7)];
            const uint32_t op = word >> 24;
            c.push_back(done(word, op == 0 || (op >= 0xE3 && op <= 0xE5) ? 0 : 2));
            c.back().start = true;
        } else if (kind == 1) {
            const int64_t w = pick(0, 1023), h = pick(0, 64);
            c = {part(0x02000000u | uint32_t(pick(0, 0xFFFFFF))), part(xy(int(pick(0, 1023)), int(pick(0, 511)))),
                 done(uint32_t(h << 16 | w), h * (2 * ((w + 15) / 16) + 9) + 48)};
        } else if (kind == 2) {
            const int64_t size = pick(0, 3), dims[4] = {0, 1, 8, 16};
            const int64_t w = size ? dims[size] : pick(1, 40), h = size ? dims[size] : pick(1, 40);
            const uint32_t op = 0x60u | uint32_t(size << 3);
            c = {part(op << 24 | 0x336699u), done(xy(int(pick(0, 1024 - w)), int(pick(0, 512 - h))), 18 + w * h)};
            if (size == 0) {
                c.back() = part(c.back().w);
                c.push_back(done(uint32_t(h << 16 | w), 18 + w * h));
            }
        } else if (kind <= 4) {
            const bool quad = kind == 4;
            const int64_t cx = pick(0, 1023), cy = pick(0, 511), spread = pick(1, 60);
            int64_t vx[4], vy[4];
            for (int i = 0; i < 4; ++i) {
                vx[i] = std::clamp<int64_t>(cx + pick(-spread, spread), 0, 1023);
                vy[i] = std::clamp<int64_t>(cy + pick(-spread, spread), 0, 511);
            }
            int64_t cost[2] = {0, 0};
            for (int t = 0; t < (quad ? 2 : 1); ++t) {
                const int64_t X[3] = {vx[t], vx[t + 1], vx[t + 2]}, Y[3] = {vy[t], vy[t + 1], vy[t + 2]};
                cost[t] = std::max<int64_t>(model_triangle(X, Y, false, false, false, t == 1, env), 0);
            }
            c.push_back(part((quad ? 0x28000000u : 0x20000000u) | 0x00FF00u));
            for (int i = 0; i < (quad ? 4 : 3); ++i) {
                c.push_back(part(xy(int(vx[i]), int(vy[i]))));
            }
            c.back() = done(c.back().w, cost[0] + cost[1], cost[1]);
        } else if (kind <= 6) {
            const bool shaded = kind == 6;
            const int n = int(pick(2, 5));
            c.push_back(part((shaded ? 0x58000000u : 0x48000000u) | 0x0000FFu));
            c.back().start = false;
            for (int i = 0; i < n; ++i) {
                if (shaded && i > 0) {
                    c.push_back(part(0x00FF00u));
                }
                const auto [x, y] = vertex();
                QWord v = part(xy(int(x), int(y)));
                if (i > 0) {
                    v.cost = seg(px, py, x, y);
                }
                v.ll = !shaded && i > 0 ? 0 : -1;
                c.push_back(v);
                px = x, py = y;
            }
            QWord end{0x55555555u};
            c.push_back(end);
        } else if (kind == 7) {
            const int64_t x0 = pick(-1024, 1023), y0 = pick(-1024, 1023);
            const int64_t x1 = pick(0, 1) ? pick(-1024, 1023) : std::clamp<int64_t>(x0 + pick(-1024, 1024), -1024, 1023);
            const int64_t y1 = pick(0, 1) ? pick(-1024, 1023) : std::clamp<int64_t>(y0 + pick(-512, 512), -1024, 1023);
            const int64_t dx = std::abs(x1 - x0), dy = std::abs(y1 - y0);
            c = {part(0x40FFFFFFu), part(xy(int(x0), int(y0))),
                 done(xy(int(x1), int(y1)), dx > 1023 || dy > 511 ? 18 : 2 * std::max(dx, dy) + 18)};
        } else if (kind == 8) {
            // Sizes of 0 and past the fields wrap; one side large at a time keeps the cost in reach.
            const int64_t big_w[] = {0, 1024, 1025}, big_h[] = {0, 512, 513};
            const bool wide = pick(0, 2) == 0, tall = !wide && pick(0, 2) == 0;
            const int64_t w = wide ? big_w[pick(0, 2)] : pick(1, 32), h = tall ? big_h[pick(0, 2)] : pick(1, 4);
            const int64_t W = ((w - 1) & 0x3FF) + 1, H = ((h - 1) & 0x1FF) + 1;
            c = {part(0x80000000u), part(xy(int(pick(0, 1023)), int(pick(0, 511)))),
                 part(xy(int(pick(0, 1023)), int(pick(0, 511)))), done(uint32_t(h << 16 | w), 2 * W * H + 2)};
        } else if (kind <= 10) {
            const int64_t w = pick(1, 6), h = pick(1, 4), words = (w * h + 1) / 2;
            c = {part(0xA0000000u), part(xy(int(pick(0, 1000)), int(pick(0, 500)))), done(uint32_t(h << 16 | w), 2)};
            c.back().collect = false, c.back().ll = -1;
            for (int64_t i = 0; i < words; ++i) {
                QWord d{uint32_t(pick(0, 0xFFFFFFFF))};
                d.ll = i + 1 == words ? 1 : -1;
                c.push_back(d);
            }
        } else if (kind == 11) {
            const int64_t w = pick(1, 6), h = pick(1, 4);
            c = {part(0xC0000000u), part(xy(int(pick(0, 1000)), int(pick(0, 500)))), done(uint32_t(h << 16 | w), 2)};
            c.back().read = int((w * h + 1) / 2);
        } else {
            c.push_back(done(0xE1000000u, 2));  // cheap commands, often between the others
            c.back().start = true;
            return c;
        }
        if (kind != 5 && kind != 6) {
            c.front().start = true;
        }
        return c;
    };

    QueueModel m;
    m.cmd_source = gpu::r.gp0_cmd_source_addr;
    std::vector<QWord> stream;
    uint32_t source = gpu::r.gp0_next_source_addr;
    int16_t rank = gpu::r.gp0_ot_rank;
    for (int step = 0; step < 6000; ++step) {
        const int64_t what = pick(0, 9);
        if (what <= 4) {
            if (stream.empty()) {
                stream = command();
            }
            if (m.q.size() < 16) {
                source = pick(0, 4) == 0 ? gpu::kNoSource : uint32_t(0x80000000u + 4 * pick(0, 0x7FFFF));
                rank = int16_t(pick(-1, 4000));
                gpu_set_gp0_source(source);
                gpu::r.gp0_ot_rank = rank;
                psx_devices_service_to_now();  // as a register access does before the word
                m.consume();
                m.q.push_back({stream.front(), source, uint16_t(rank)});
                m.consume();
                gpu_write_gp0(stream.front().w);  // as DMA hands words over, with their source
                stream.erase(stream.begin());
            }
        } else if (what <= 6) {
            const int64_t scale[] = {1, 3, 20, 300, 4000};
            const uint32_t n = uint32_t(pick(1, scale[pick(0, 4)]));
            psx_advance_cycles(n);
            m.advance(n);
        } else if (what == 7) {
            psx_devices_service_to_now();
            ASSERT_EQ(gpu_dma_walk_ready(), m.walk()) << "step " << step;
        } else if (what == 8) {
            if (m.read_left > 0) {
                for (int i = 0; i < m.read_left; ++i) {
                    psx_read_word(io::GPU_GP0);
                }
                m.read_left = 0;
                psx_devices_next_event_cycle();  // the CPU's loop asks after a register access
            }
        } else {
            source_ll_incomplete_terminator = pick(0, 3) == 0;
        }
        // Half the time the devices are brought to now; otherwise the credit
        // stands at the last refill and the clock's own schedule has run the queue.
        // (Words and walk asks always come at a synced cycle, as from the bus.)
        const bool synced = pick(0, 1) == 0;
        if (synced) {
            psx_devices_service_to_now();
        }
        ASSERT_EQ(gpu_queue.count, m.q.size()) << "step " << step;
        for (size_t i = 0; i < m.q.size(); ++i) {
            ASSERT_EQ(gpu_queue.words[i], m.q[i].q.w) << "step " << step << " word " << i;
            ASSERT_EQ(gpu_queue.sources[i], m.q[i].source) << "step " << step << " word " << i;
            ASSERT_EQ(gpu_queue.ranks[i], m.q[i].rank) << "step " << step << " word " << i;
        }
        const int64_t since = int64_t(psx_get_cycle_count() - gpu_queue.last_cycle);
        ASSERT_EQ(std::min<int64_t>(gpu_queue.credit + 2 * since, 256), m.credit) << "step " << step;
        if (synced) {
            ASSERT_EQ(since, 0) << "step " << step;
            ASSERT_EQ(gpu_queue_cycles_to_event(), m.event()) << "step " << step;
        }
        ASSERT_EQ(gpu_queue_has_space(), m.q.size() < 16 ? 1u : 0u) << "step " << step;
        ASSERT_EQ(gpu_dma_source_ll_ready(), m.read_left > 0 || source_ll_incomplete_terminator ? -1 : m.ll)
            << "step " << step;
        ASSERT_EQ(gpu::r.gp0_cmd_source_addr, m.cmd_source) << "step " << step;
        ASSERT_EQ(gpu::r.gp0_next_source_addr, source) << "step " << step;
        ASSERT_EQ(gpu::r.gp0_ot_rank, rank) << "step " << step;
    }
    source_ll_incomplete_terminator = 0;
}

}  // namespace
}  // namespace fifo_test
