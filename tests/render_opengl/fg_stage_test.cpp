// The frame-generation stage on the render thread, driven on the test thread
// with the GL context and an injected clock: double-buffered guest frames at
// 59.94 Hz on a 144 Hz display.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "gl_fixture.h"
#include "runtime/render/opengl/gl_internal.h"
#include "runtime/render/opengl/thread/render_thread.h"

namespace {

uint64_t s_now = 0;
uint64_t injected_clock() { return s_now; }

constexpr double kGuestHz = 59.94;
constexpr uint64_t kGuestNs = uint64_t(1e9 / kGuestHz);

class FgStageTest : public GlTest {
protected:
    void SetUp() override
    {
        start(1, false);
        s_now = 1'000'000'000;
        fg_stage_set_clock(injected_clock);
        gl_renderer_set_frame_generation(1);
        fg_stage_set_forced(1);
        gl_renderer_frame_gen_configure(144, kGuestHz);
    }
    void TearDown() override
    {
        gl_renderer_set_frame_generation(0);
        fg_stage_set_clock(nullptr);
        GlTest::TearDown();
    }
    // A fill into the buffer at (x, y), as the guest draws its next frame there.
    static void draw_into(int32_t x, int32_t y)
    {
        const int32_t fill[5] = {x, y, 64, 64, 0x1F};
        RenderCommand h{32, RTH_FILL, 0, sizeof fill, 1};
        fg_stage_capture(&h, fill);
    }
    static bool present(int32_t x, int32_t y, int32_t w = 320, int32_t hgt = 240)
    {
        RthPresentHeader head{};
        const int32_t args[6] = {x, y, w, hgt, 0, 1};
        std::memcpy(head.args, args, sizeof args);
        head.count = 6;
        return fg_stage_present(RTH_PRESENT_VRAM, &head, sizeof head, false);
    }
    static uint64_t generated_count()
    {
        uint64_t g = 0;
        gl_renderer_frame_gen_counts(&g, nullptr);
        return g;
    }
    // Runs the tick at each time it asks for.
    static void run_ticks()
    {
        for (uint64_t due = fg_tick(nullptr, s_now); due; due = fg_tick(nullptr, s_now)) s_now = due;
    }
};

TEST_F(FgStageTest, ForcedGenerationFillsTheSpareSlotsOfEveryGuestFrame)
{
    const uint64_t start = s_now;
    uint64_t sum0 = 0, measured0 = 0, real0 = 0;
    gl_renderer_frame_gen_costs(&sum0, &measured0);
    gl_renderer_frame_gen_counts(nullptr, &real0);
    EXPECT_FALSE(present(0, 0));
    EXPECT_FALSE(present(0, 256));
    std::vector<uint64_t> generated;
    for (int i = 0; i < 6; ++i) {
        s_now = start + uint64_t(i + 1) * kGuestNs;
        const int32_t y = (i % 2) ? 256 : 0;
        draw_into(0, y);
        const uint64_t g0 = generated_count();
        const bool held = present(0, y);
        EXPECT_EQ(held, i > 0) << i << " " << fg_stage_noplan_reason();
        run_ticks();
        generated.push_back(generated_count() - g0);
        EXPECT_LT(s_now, start + uint64_t(i + 2) * kGuestNs);  // all shown before the next guest frame
    }
    EXPECT_EQ(generated, (std::vector<uint64_t>{0, 2, 2, 2, 2, 2}));
    uint64_t real = 0;
    gl_renderer_frame_gen_counts(nullptr, &real);
    EXPECT_EQ(real - real0, 5u);
    uint64_t sum = 0, measured = 0;
    gl_renderer_frame_gen_costs(&sum, &measured);
    // Each generated frame's GPU timing becomes a sample at a later present, once its result is in.
    EXPECT_GT(measured - measured0, 0u);
    EXPECT_LE(measured - measured0, 10u);
}

// A context release in mid-run (a synchronisation by the emulation thread)
// breaks the history: the next real frame is shown without generated ones and
// generation resumes from the real frames that follow.
TEST_F(FgStageTest, AContextReleaseStartsTheHistoryAgainFromRealFrames)
{
    const uint64_t start = s_now;
    present(0, 0), present(0, 256);
    std::vector<int> held;
    for (int i = 0; i < 7; ++i) {
        s_now = start + uint64_t(i + 1) * kGuestNs;
        if (i == 3) fg_stage_context_released();
        const int32_t y = (i % 2) ? 256 : 0;
        draw_into(0, y);
        held.push_back(present(0, y) ? 1 : 0);
        run_ticks();
    }
    EXPECT_EQ(held, (std::vector<int>{0, 1, 1, 0, 1, 1, 1}));
    // A release while generated frames are still due cuts them short and shows
    // the real frame at once.
    s_now = start + 8 * kGuestNs;
    draw_into(0, 256);
    ASSERT_TRUE(present(0, 256));
    FgStageCounts c0{};
    fg_stage_counts(&c0);
    uint64_t real0 = 0, real1 = 0;
    gl_renderer_frame_gen_counts(nullptr, &real0);
    fg_stage_context_released();
    FgStageCounts c1{};
    fg_stage_counts(&c1);
    gl_renderer_frame_gen_counts(nullptr, &real1);
    EXPECT_EQ(c1.flushed, c0.flushed + 1);
    EXPECT_EQ(real1, real0 + 1);
}

TEST_F(FgStageTest, DuplicatesFlipsAndSizeChanges)
{
    FgStageCounts start{};
    fg_stage_counts(&start);  // the counts run for the whole process
    present(0, 0), present(0, 256);
    draw_into(0, 0), present(0, 0);
    draw_into(0, 256);
    ASSERT_TRUE(present(0, 256));
    EXPECT_TRUE(present(0, 256)) << "a repeated picture is dropped while frames are due";
    draw_into(0, 0);
    FgStageCounts c0{};
    fg_stage_counts(&c0);
    present(0, 0);  // a flip while frames are due ends the sequence
    FgStageCounts c1{};
    fg_stage_counts(&c1);
    EXPECT_EQ(c1.flushed, c0.flushed + 1);
    EXPECT_EQ(c1.duplicates - start.duplicates, 1u);
    run_ticks();
    draw_into(0, 256);
    EXPECT_FALSE(present(0, 256, 256, 240));
    EXPECT_STREQ(fg_stage_noplan_reason(), "display size changed 320x240@0,0 -> 256x240@0,256");
}

// Triangles with geometry sources: a scene far away and one triangle close
// by, seen by a camera that moves 100 units forward between the two frames.
void exec(int16_t op, const void* payload, uint32_t bytes)
{
    RenderCommand h{32, op, 0, bytes, 1};
    gl_rth_exec(nullptr, &h, payload);
}

void draw_scene(int32_t buffer_y, float camera_z)
{
    const int32_t area[4] = {0, buffer_y, 319, buffer_y + 239};
    exec(RTH_DRAW_AREA, area, sizeof area);
    for (int i = 0; i < 31; ++i) {
        int32_t tri[7] = {};
        float src[21] = {};
        for (int k = 0; k < 3; ++k) {
            const int j = 3 * i + k;
            tri[2 * k] = 10 + j * 3, tri[2 * k + 1] = buffer_y + 20 + (j * 7) % 200;
            const uint32_t id = uint32_t(j + 1);
            std::memcpy(&src[k], &id, 4);
            src[3 + 2 * k] = float(tri[2 * k]), src[4 + 2 * k] = float(tri[2 * k + 1]);
            src[9 + 3 * k] = float((j * 37) % 200 - 100);
            src[10 + 3 * k] = float((j * 53) % 120 - 60);
            src[11 + 3 * k] = (i == 30 ? 40.0f : float(1000 + (j * 71) % 300)) - camera_z;
            src[18 + k] = 256;
        }
        exec(RTH_FG_SOURCE, src, sizeof src);
        tri[6] = 0x7FFF;
        exec(RTH_FLAT_TRI, tri, sizeof tri);
    }
}

TEST_F(FgStageTest, ACameraThatPassesThroughGeometryIsRefused)
{
    fg_stage_set_forced(0);
    present(0, 0), present(0, 256);
    draw_scene(0, 0);
    present(0, 0);
    const uint64_t rejected = fg_stage_rejected();
    draw_scene(256, 100);
    EXPECT_FALSE(present(0, 256));
    EXPECT_EQ(fg_stage_rejected(), rejected + 1);
    EXPECT_STREQ(fg_stage_reject_reason(), "camera passes through geometry");
}

}  // namespace
