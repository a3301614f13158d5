// The reference raster clock against the examples of its timing.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "runtime/hw/source_raster_clock.h"

namespace {

TEST(SourceRasterClock, OneCycleFromPowerOn)
{
    SourceRasterClock c = source_raster_clock_power_on();
    source_raster_clock_step(&c, 1);
    // One cycle is 103896/65536 GPU clocks, that is 1 whole clock and 38360/65536 over. The whole
    // clock comes off the 3212 of the first line body, and the rest waits in fraction.
    EXPECT_EQ(c.remaining, 3211u);
    EXPECT_EQ(c.fraction, 38360u);
    EXPECT_EQ(c.raster_cycle, 1u);
    // A clock started at 0 carries the fraction (cycle x 38360) mod 65536.
    source_raster_clock_step(&c, 999);
    // Whole clocks vanish modulo 65536, so only 38360 a cycle counts: 38360000 mod 65536 is 21440.
    // Reaching cycle 1000 in steps of 1 and 999 also shows that splitting an advance loses no
    // fraction.
    EXPECT_EQ(c.fraction, (1000u * 38360u) % 65536u);
}

// Steps one GPU line at a time, recording each line's length in GPU clocks.
TEST(SourceRasterClock, FieldWithoutInterlaceAlternatesLineLengths)
{
    SourceRasterClock c = source_raster_clock_power_on();
    uint64_t gpu = 0, line_start = 0;
    uint32_t lines = 0, last_line = 0, field_changes = 0;
    std::vector<uint64_t> lengths;
    // 263 lines make one whole field. Each pass advances one cycle, which is 1 or 2 GPU clocks, so
    // no pass can jump over a line.
    while (lines < 263) {
        const uint32_t before = c.scanline, field = c.field;
        source_raster_clock_step(&c, 1);
        // Position in whole GPU clocks, worked out from the cycle count rather than from
        // remaining, so the measured lengths do not lean on the line countdown they check.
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
        // A line end may be noticed one clock late. A 3412 line whose start was seen late measures
        // 3411, and a 3413 line whose end was seen late measures 3414.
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
    // The fraction already held counts towards the clocks asked for: 65536 - 65535 leaves 1, and
    // any remainder costs a full cycle.
    EXPECT_EQ(source_gpu_clocks_to_cycles(1, 65535), 1u);  // one Q16 step past a whole cycle
    EXPECT_EQ(source_gpu_clocks_to_cycles(3, 92711), 2u);  // 3 x 65536 - 92711 = 103897
    EXPECT_EQ(source_gpu_clocks_to_cycles(3, 92712), 1u);  // exactly one cycle
    EXPECT_EQ(source_gpu_clocks_to_cycles(3, 92713), 1u);
    // The product 103896 x 65536 is 6808928256, past 32 bits, so the conversion has to multiply in
    // 64 bits to give this result.
    EXPECT_EQ(source_gpu_clocks_to_cycles(103896, 0), 65536u);
    EXPECT_EQ(source_gpu_clocks_to_cycles(3212, 0), (3212u * 65536u + 103895u) / 103896u);
}

}  // namespace

namespace {

// One callback from source_raster_clock_step_events. The tests read level only for
// EVENT_VBLANK_LEVEL, where 0 is the blank's fall and 1 its rise.
struct Event {
    uint64_t cycle;
    int kind, level;
};

// The callback keeps events in the order they arrive. ctx must point to a std::vector<Event>,
// since the cast cannot check it.
void collect(void* ctx, uint64_t cycle, int kind, int level)
{
    static_cast<std::vector<Event>*>(ctx)->push_back({cycle, kind, level});
}

// From power-on (line 0, in blank, display 16..256) the blank falls at the
// start of line 16 and rises at the start of line 256: 873599 GPU clocks.
TEST(SourceRasterClock, FirstFallAndRiseAndTheLookAhead)
{
    SourceRasterClock c = source_raster_clock_power_on();
    const uint64_t rise = (873599ull * 65536 + 103895) / 103896;
    EXPECT_EQ(rise, 551053u);
    EXPECT_EQ(source_raster_clock_cycles_to_rise(&c), rise);

    std::vector<Event> events;
    // Stops one cycle short, so the next single step must carry the rise exactly. Both steps
    // append to the same list, which then covers the whole run from power-on.
    source_raster_clock_step_events(&c, uint32_t(rise - 1), collect, &events);
    EXPECT_EQ(c.blank, 0u);
    EXPECT_EQ(c.vblank_count, 0u);
    EXPECT_EQ(source_raster_clock_cycles_to_rise(&c), 1u);
    source_raster_clock_step_events(&c, 1, collect, &events);
    EXPECT_EQ(c.blank, 1u);
    EXPECT_EQ(c.scanline, 256u);
    EXPECT_EQ(c.vblank_cycle, rise);
    EXPECT_EQ(c.vblank_count, 1u);

    std::vector<Event> levels;
    uint32_t hblanks = 0;
    for (const Event& e : events) {
        if (e.kind == source_clock::EVENT_HBLANK) ++hblanks;
        else levels.push_back(e);
    }
    EXPECT_EQ(hblanks, 256u);  // one per line body ended
    ASSERT_EQ(levels.size(), 2u);
    EXPECT_EQ(levels[0].level, 0);
    EXPECT_EQ(levels[0].cycle, (uint64_t(3412 + 8 * 3412 + 7 * 3413) * 65536 + 103895) / 103896);
    EXPECT_EQ(levels[1].level, 1);
    EXPECT_EQ(levels[1].cycle, rise);
}

TEST(SourceRasterClock, EmptyDisplayRangeNeverRises)
{
    SourceRasterClock c = source_raster_clock_power_on();
    c.start = c.end = 100;
    // All ones is the answer for no rise ahead, so callers must not add it to a cycle count.
    EXPECT_EQ(source_raster_clock_cycles_to_rise(&c), ~0ull);
    // From the power-on blank the range's line ends the blank and falls once.
    std::vector<Event> falls;
    while (c.scanline < 120) source_raster_clock_step_events(&c, 100, collect, &falls);
    EXPECT_EQ(c.blank, 0u);
    // Line events come through the same callback and would hide the count of level changes.
    std::erase_if(falls, [](const Event& e) { return e.kind != source_clock::EVENT_VBLANK_LEVEL; });
    ASSERT_EQ(falls.size(), 1u);
    EXPECT_EQ(falls[0].level, 0);
    EXPECT_EQ(falls[0].cycle, (uint64_t(100 * 3412 + 49) * 65536 + 103895) / 103896);

    // Emptied while the picture shows: the range's line passes without a blank.
    SourceRasterClock d = source_raster_clock_power_on();
    while (d.scanline < 50) source_raster_clock_step(&d, 100);
    ASSERT_EQ(d.blank, 0u);
    d.start = d.end = 100;
    std::vector<Event> events;
    while (d.scanline < 120) source_raster_clock_step_events(&d, 100, collect, &events);
    EXPECT_EQ(d.blank, 0u);
    EXPECT_EQ(d.vblank_count, 0u);
    EXPECT_EQ(d.readout_y, 20u);  // the range's line restarted the count at line 100
    for (const Event& e : events) EXPECT_NE(e.kind, source_clock::EVENT_VBLANK_LEVEL);
}

// Interlaced 480 lines: each scanned line moves two VRAM lines on, from the
// display top plus the second-field offset.
TEST(SourceRasterClock, Interlaced480ScansEveryOtherLine)
{
    SourceRasterClock c = source_raster_clock_power_on();
    c.mode = source_clock::MODE_480 | source_clock::MODE_INTERLACE;
    c.y_start = 10;
    std::vector<uint32_t> ys;
    // 2 is no valid field, so the later check below 2 proves that a rise was really seen.
    uint32_t field_at_rise = 2;
    while (c.vblank_count < 2) {
        const uint32_t line = c.scanline, rises = c.vblank_count;
        source_raster_clock_step(&c, 1);
        if (c.vblank_count == 1 && rises == 0) field_at_rise = c.readout_field;
        // Takes one entry for each new line outside the blank between the first and second rise,
        // so ys[0] is the first displayed line after that rise.
        if (c.vblank_count == 1 && c.scanline != line && !c.blank) ys.push_back(c.readout_y);
    }
    ASSERT_GE(ys.size(), 3u);
    ASSERT_LT(field_at_rise, 2u);
    EXPECT_EQ(ys[0], 10 + field_at_rise);
    EXPECT_EQ(ys[1], ys[0] + 2);
    EXPECT_EQ(ys[2], ys[0] + 4);
}

// The first displayed line of each interlaced 480-line field alternates
// between the display top and the line below it; a blank that began in
// another mode starts the next field at the top.
TEST(SourceRasterClock, EachInterlacedFieldStartsOnItsOwnLine)
{
    SourceRasterClock c = source_raster_clock_power_on();
    c.mode = source_clock::MODE_480 | source_clock::MODE_INTERLACE;
    c.y_start = 10;
    std::vector<uint32_t> firsts;
    while (firsts.size() < 4) {
        const uint32_t blank = c.blank;
        source_raster_clock_step(&c, 1);
        if (blank && !c.blank) firsts.push_back(c.readout_y);
    }
    EXPECT_EQ(firsts[0] + firsts[1], 21u);
    EXPECT_EQ(firsts[0], firsts[2]);
    EXPECT_EQ(firsts[1], firsts[3]);

    SourceRasterClock p = source_raster_clock_power_on();
    p.y_start = 10;
    // Interlaced but not yet 480 lines. The field flips after the first rise, so it is 1 when the
    // second blank begins, yet the display still has to start at 10 and not 11.
    p.mode = source_clock::MODE_INTERLACE;
    while (p.vblank_count < 2) source_raster_clock_step(&p, 1000);
    p.mode = source_clock::MODE_480 | source_clock::MODE_INTERLACE;  // switched in the blank
    while (p.blank) source_raster_clock_step(&p, 1);
    EXPECT_EQ(p.readout_y, 10u);
}

TEST(SourceRasterClock, WireRoundTripAndRefusals)
{
    SourceRasterClock c = source_raster_clock_power_on();
    // Cycle 700001 lies past the first rise at 551053, so the rise's cycle and count are not zero
    // and the round trip really tests them.
    source_raster_clock_step(&c, 700001);
    uint8_t wire[80];
    source_raster_clock_wire_write(&c, wire);
    SourceRasterClock back{};
    ASSERT_EQ(source_raster_clock_wire_read(wire, 80, &back), 1);
    // back started zeroed, so a nonzero field that the wire left out would show up here.
    EXPECT_EQ(std::memcmp(&back, &c, sizeof c), 0);
    EXPECT_EQ(source_raster_clock_wire_read(wire, 79, &back), 0);
    EXPECT_EQ(source_raster_clock_wire_read(nullptr, 80, &back), 0);
    EXPECT_EQ(source_raster_clock_wire_read(wire, 80, nullptr), 0);
    uint8_t untouched[80];
    std::memset(untouched, 0xA5, sizeof untouched);
    source_raster_clock_wire_write(nullptr, untouched);
    EXPECT_EQ(untouched[0], 0xA5);
    source_raster_clock_wire_write(&c, nullptr);

    SourceRasterClock one = source_raster_clock_power_on();
    // Sets only the cycle and its matching fraction. remaining keeps its power-on value and the
    // state still passes, so the check does not tie the two together.
    one.raster_cycle = 1;
    one.fraction = 38360;
    EXPECT_EQ(source_raster_clock_check(&one), 1);
    one.fraction = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(source_raster_clock_check(&one), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "[raster-wire] refusing raster state: fraction 0 inconsistent with cycle 1 (want 38360)\n");

    // Each field just past its range is refused silently; at the range's end accepted.
    struct Case {
        const char* name;
        void (*bad)(SourceRasterClock&);
        void (*good)(SourceRasterClock&);
    };
    using R = SourceRasterClock&;
    // Fields that limit each other are set together, so that just one rule is broken. 201 clocks
    // left is fine in a line body but not in a tail, and scanline 262 needs a 263-line field.
    const Case cases[] = {
        {"body clocks", [](R r) { r.line_phase = 0, r.remaining = 3214; }, [](R r) { r.line_phase = 0, r.remaining = 3213; }},
        {"no clocks left", [](R r) { r.remaining = 0; }, [](R r) { r.remaining = 1; }},
        {"tail clocks", [](R r) { r.line_phase = 1, r.remaining = 201; }, [](R r) { r.line_phase = 1, r.remaining = 200; }},
        {"phase", [](R r) { r.line_phase = 2, r.remaining = 1; }, [](R r) { r.line_phase = 1, r.remaining = 1; }},
        {"parity", [](R r) { r.line_parity = 2; }, [](R r) { r.line_parity = 1; }},
        {"field", [](R r) { r.field = 2; }, [](R r) { r.field = 1; }},
        {"range start", [](R r) { r.start = 1024; }, [](R r) { r.start = 1023; }},
        {"range end", [](R r) { r.end = 1024; }, [](R r) { r.end = 1023; }},
        {"blank", [](R r) { r.blank = 2; }, [](R r) { r.blank = 1; }},
        {"display top", [](R r) { r.y_start = 512; }, [](R r) { r.y_start = 511; }},
        {"lines scanned", [](R r) { r.y_offset = 512; }, [](R r) { r.y_offset = 511; }},
        {"VRAM line", [](R r) { r.readout_y = 512; }, [](R r) { r.readout_y = 511; }},
        {"readout field", [](R r) { r.readout_field = 2; }, [](R r) { r.readout_field = 1; }},
        {"PAL mode", [](R r) { r.mode = source_clock::MODE_PAL; }, [](R r) { r.mode = source_clock::MODE_MASK; }},
        {"264-line field", [](R r) { r.lines = 264; }, [](R r) { r.lines = 263, r.scanline = 262; }},
        {"261-line field", [](R r) { r.lines = 261, r.scanline = 0; }, [](R r) { r.lines = 262, r.scanline = 0; }},
        {"line past the field", [](R r) { r.lines = 262, r.scanline = 262; }, [](R r) { r.lines = 262, r.scanline = 261; }},
        {"rise ahead of the clock", [](R r) { r.vblank_cycle = r.raster_cycle + 1; },
         [](R r) { r.vblank_cycle = r.raster_cycle; }},
    };
    for (const Case& k : cases) {
        for (bool valid : {false, true}) {
            // Each case bends a fresh copy of the valid clock, so a refusal can come only from the
            // field it changed. Cycle and fraction still agree, which is why stderr must stay
            // empty.
            SourceRasterClock bent = c;
            (valid ? k.good : k.bad)(bent);
            uint8_t w[80];
            source_raster_clock_wire_write(&bent, w);
            testing::internal::CaptureStderr();
            EXPECT_EQ(source_raster_clock_wire_read(w, 80, &back), valid ? 1 : 0) << k.name << " " << valid;
            EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << k.name;
        }
    }

    // Every state a running clock passes through reads back, in each mode.
    for (uint32_t mode : {0u, source_clock::MODE_INTERLACE, source_clock::MODE_INTERLACE | source_clock::MODE_480}) {
        SourceRasterClock run = source_raster_clock_power_on();
        run.mode = mode;
        for (uint32_t i = 0; i < 600; ++i) {
            source_raster_clock_step(&run, 1021 + i % 7);
            uint8_t w[80];
            source_raster_clock_wire_write(&run, w);
            ASSERT_EQ(source_raster_clock_wire_read(w, 80, &back), 1) << mode << " step " << i;
        }
    }
}

}  // namespace
