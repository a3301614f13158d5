// VRAM dirty rows: all rows count as dirty while tracking is off; with it on,
// marks wrap at 512 rows, fills and GPU resets mark what they change.
#include <cstdlib>

#include "runtime/gpu/gpu_vram_dirty.h"
#include "tests/gpu_source/source_fixture.h"

namespace {

using VramDirty = SourcePath;

bool row_marked(uint32_t row) { return (gpu_vram_dirty_mask()[row >> 6] >> (row & 63)) & 1; }

TEST_F(VramDirty, TrackingOffAnswersAllDirtyAndMarksWrap)
{
    gpu_vram_dirty_set_tracking(0);
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);

    gpu_vram_dirty_set_tracking(1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);  // everything until the first clear
    gpu_vram_dirty_clear();
    EXPECT_EQ(gpu_vram_dirty_any(), 0);
    gpu_vram_dirty_mark_rows(510, 4);
    EXPECT_EQ(gpu_vram_dirty_any(), 1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 4u);
    for (uint32_t row : {510u, 511u, 0u, 1u}) EXPECT_TRUE(row_marked(row)) << row;
    gpu_vram_dirty_mark_rows(300, 1);  // a one-row write
    gpu_vram_dirty_mark_rect(0, 200, 0, 4);  // an empty rectangle marks nothing
    EXPECT_EQ(gpu_vram_dirty_row_count(), 5u);
    EXPECT_TRUE(row_marked(300));

    // A fill through the source path marks the rows it covers.
    gpu_vram_dirty_clear();
    gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u, 0x02FFFFFF, xy(0, 100), xy(16, 3)});
    EXPECT_EQ(gpu_vram_dirty_row_count(), 3u);
    EXPECT_TRUE(row_marked(100) && row_marked(102));
    // A reset that clears VRAM marks every row.
    gpu_vram_dirty_clear();
    gpu_reset_state(1);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 512u);
    gpu_vram_dirty_set_tracking(0);
}

// Switching on marks every row; marks of rectangles need a positive size;
// nothing marks while tracking is off, and switching off forgets the mask.
TEST_F(VramDirty, TrackingSwitchAndRectangles)
{
    EXPECT_EQ(gpu_vram_dirty_set_tracking(1), 1);
    EXPECT_EQ(gpu_vram_dirty_tracking(), 1);
    for (int w = 0; w < 8; ++w) EXPECT_EQ(gpu_vram_dirty_mask()[w], ~0ull) << w;
    gpu_vram_dirty_clear();
    gpu_vram_dirty_mark_rect(0, 40, 1, 1);  // one pixel marks its row
    gpu_vram_dirty_mark_rect(0, 50, 3, -1);
    gpu_vram_dirty_mark_rect(0, 60, -3, 2);
    EXPECT_EQ(gpu_vram_dirty_row_count(), 1u);
    EXPECT_TRUE(row_marked(40));

    EXPECT_EQ(gpu_vram_dirty_set_tracking(0), 0);
    for (int w = 0; w < 8; ++w) EXPECT_EQ(gpu_vram_dirty_mask()[w], 0u) << w;
    gpu_vram_dirty_mark_rows(5, 2);
    gpu_vram_dirty_mark_rect(0, 7, 4, 4);
    gpu_vram_dirty_mark_all();
    for (int w = 0; w < 8; ++w) EXPECT_EQ(gpu_vram_dirty_mask()[w], 0u) << w;
}

}  // namespace

// At power-on tracking is off: every row counts as dirty.
TEST(VramDirtyPowerOn, TrackingStartsOff)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(std::exit(gpu_vram_dirty_tracking() == 0 && gpu_vram_dirty_row_count() == 512 ? 0 : 1),
                testing::ExitedWithCode(0), "");
}

// The verify switch is read once per process, so each value is tried in a fresh one.
TEST(VramDirtyVerify, SwitchIsOnlyForAValueNotStartingWithZero)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;  // null: unset
        int on;
    } cases[] = {{nullptr, 0}, {"", 0}, {"0", 0}, {"00", 0}, {"1", 1}, {"yes", 1}};
    for (const auto& c : cases)
        EXPECT_EXIT(
            {
                if (c.value) setenv("PSX_NET_VRAM_DIRTY_VERIFY", c.value, 1);
                else unsetenv("PSX_NET_VRAM_DIRTY_VERIFY");
                const int first = gpu_vram_dirty_verify_enabled();
                setenv("PSX_NET_VRAM_DIRTY_VERIFY", first ? "0" : "1", 1);  // read once: a change is not seen
                std::exit(first == gpu_vram_dirty_verify_enabled() ? first : 7);
            },
            testing::ExitedWithCode(c.on), "")
            << (c.value ? c.value : "unset");
}
