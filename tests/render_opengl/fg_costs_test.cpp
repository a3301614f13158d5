// The published generation cost: one thread adds samples while another reads;
// every read must give a sum and a count of the same update. Built also under
// ThreadSanitizer, which fails the run on any unsynchronised access.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/opengl/thread/render_thread.h"

TEST(FgCosts, ReadsNeverMixTwoUpdates)
{
    constexpr uint64_t kCost = 7, kSamples = 20000;
    uint64_t sum0 = 0, n0 = 0;
    gl_renderer_frame_gen_costs(&sum0, &n0);
    std::atomic<bool> done{false};
    std::thread writer([&] {
        for (uint64_t i = 0; i < kSamples; ++i) fg_stage_note_cost(kCost);
        done.store(true);
    });
    uint64_t reads = 0, last = 0;
    while (!done.load() || reads == 0) {
        uint64_t sum = 0, n = 0;
        gl_renderer_frame_gen_costs(&sum, &n);
        ASSERT_EQ(sum - sum0, (n - n0) * kCost);
        ASSERT_GE(n, last);
        last = n;
        ++reads;
    }
    writer.join();
    uint64_t sum = 0, n = 0;
    gl_renderer_frame_gen_costs(&sum, &n);
    EXPECT_EQ(n - n0, kSamples);
    EXPECT_EQ(sum - sum0, kSamples * kCost);
}
