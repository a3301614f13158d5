// The reference raster clock against the examples of its timing.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/savestate/source_raster_clock.h"

namespace {

TEST(SourceRasterClock, OneCycleFromPowerOn)
{
    SourceRasterClock c = source_raster_clock_power_on();
    source_raster_clock_step(&c, 1);
    EXPECT_EQ(c.remaining, 3211u);
    EXPECT_EQ(c.fraction, 38360u);
    EXPECT_EQ(c.raster_cycle, 1u);
    // A clock started at 0 carries the fraction (cycle x 38360) mod 65536.
    source_raster_clock_step(&c, 999);
    EXPECT_EQ(c.fraction, (1000u * 38360u) % 65536u);
}

// Steps one GPU line at a time, recording each line's length in GPU clocks.
TEST(SourceRasterClock, FieldWithoutInterlaceAlternatesLineLengths)
{
    SourceRasterClock c = source_raster_clock_power_on();
    uint64_t gpu = 0, line_start = 0;
    uint32_t lines = 0, last_line = 0, field_changes = 0;
    std::vector<uint64_t> lengths;
    while (lines < 263) {
        const uint32_t before = c.scanline, field = c.field;
        source_raster_clock_step(&c, 1);
        gpu = (c.raster_cycle * 103896) >> 16;
        if (c.field != field) ++field_changes;
        if (c.scanline != before) {
            lengths.push_back(gpu - line_start);
            line_start = gpu;
            last_line = before;
            ++lines;
        }
    }
    EXPECT_EQ(last_line, 262u);
    EXPECT_EQ(c.scanline, 0u);
    EXPECT_EQ(field_changes, 0u);
    EXPECT_EQ(c.field, 0u);
    // Line ends fall within one GPU clock of the step that crosses them.
    for (size_t i = 1; i < lengths.size(); ++i) {
        EXPECT_GE(lengths[i], 3411u);
        EXPECT_LE(lengths[i], 3414u);
    }
    EXPECT_EQ(c.vblank_count, 1u);
}

TEST(SourceRasterClock, InterlaceFlipsTheFieldBeforeTheLastLine)
{
    SourceRasterClock c = source_raster_clock_power_on();
    c.mode = source_clock::MODE_INTERLACE;
    uint32_t flips_at = 0;
    for (uint32_t i = 0; i < 700000 && !flips_at; ++i) {
        const uint32_t before = c.field;
        source_raster_clock_step(&c, 1);
        if (c.field != before) flips_at = c.scanline;
    }
    EXPECT_EQ(flips_at, 262u);  // passing from line 261 (lines - 2) to 262
    EXPECT_EQ(c.field, 1u);
    while (c.scanline != 0) source_raster_clock_step(&c, 1);
    EXPECT_EQ(c.lines, 262u);  // the next field has 263 - field lines
}

TEST(SourceRasterClock, CyclesRoundUp)
{
    EXPECT_EQ(source_gpu_clocks_to_cycles(0, 0), 0u);
    EXPECT_EQ(source_gpu_clocks_to_cycles(1, 0), 1u);
    EXPECT_EQ(source_gpu_clocks_to_cycles(103896, 0), 65536u);
    EXPECT_EQ(source_gpu_clocks_to_cycles(3212, 0), (3212u * 65536u + 103895u) / 103896u);
}

}  // namespace
