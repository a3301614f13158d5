// Reverb work-area addressing: write enable, folding into small areas,
// wrapping of the walk, and interrupts from the reverb's accesses.
#include <algorithm>
#include <cstring>

#include "tests/devices_spu/spu_fixture.h"

namespace spu_test {
namespace {

using SpuReverb = SpuTest;

void set(uint32_t offset, uint16_t value) { spu_write(REG(offset), value); }

// Every tap points somewhere, with audible volumes.
void configure(uint16_t base)
{
    for (uint32_t off = 0x1C0; off <= 0x1FA; off += 2) set(off, uint16_t(0x10 + off));
    for (uint32_t off : {0x1C4u, 0x1C6u, 0x1C8u, 0x1CAu, 0x1CCu, 0x1CEu, 0x1D0u, 0x1D2u}) set(off, 0x3000);
    set(0x1FC, 0x7FFF);
    set(0x1FE, 0x7FFF);
    set(0x184, 0x7FFF);
    set(0x186, 0x7FFF);
    set(0x1A2, base);
}

TEST_F(SpuReverb, WithoutWriteEnableRamStaysButTheOutputFollowsIt)
{
    configure(0xC000);
    for (uint32_t a = 0x60000; a < 0x80000; a += 2) spu::ram[a] = uint8_t(a >> 4), spu::ram[a + 1] = uint8_t(a >> 12);
    std::vector<uint8_t> before(spu::ram, spu::ram + spu::RAM_BYTES);
    spu::reverb_step(1000, -1000, false);
    EXPECT_EQ(std::memcmp(before.data(), spu::ram, spu::RAM_BYTES), 0);
    EXPECT_NE(spu::s.rev_out_l, 0);
    EXPECT_EQ(spu::s.rev_cur, 0x60002u);
    spu::reverb_step(1000, -1000, true);
    EXPECT_NE(std::memcmp(before.data(), spu::ram, spu::RAM_BYTES), 0);
}

TEST_F(SpuReverb, TheWalkWrapsToTheAreaStart)
{
    configure(0x8000);
    spu::s.rev_cur = 0x7FFFE;
    spu::reverb_step(0, 0, true);
    EXPECT_EQ(spu::s.rev_cur, 0x40000u);
}

TEST_F(SpuReverb, SmallestAreaFoldsEveryTapIntoTheLastEightBytes)
{
    configure(0xFFFF);
    std::vector<uint8_t> before(spu::ram, spu::ram + spu::RAM_BYTES);
    for (int i = 0; i < 20; ++i) spu::reverb_step(12000, -9000, true);
    EXPECT_EQ(std::memcmp(before.data(), spu::ram, 0x7FFF8), 0);
    EXPECT_GE(spu::s.rev_cur, 0x7FFF8u);
}

TEST_F(SpuReverb, AnOffsetBelowTheAreaWrapsIntoIt)
{
    configure(0x8000);
    set(0x1D4, 0);  // same-side left destination at the walk position
    set(0x1C4, 0x7FFF);
    spu::s.rev_cur = 0x40000;
    spu::ram[0x7FFFE] = 0x34, spu::ram[0x7FFFF] = 0x12;  // [dst - 2]
    for (uint32_t off = 0x1D6; off <= 0x1FA; off += 2) set(off, 0x100);
    set(0x1E0, 0x100);
    set(0x1FC, 0);
    set(0x1CE, 0);
    spu::reverb_step(0, 0, true);
    // [dst] = [dst - 2] + (0 - [dst - 2]) x iir: almost nothing of 0x1234 is left.
    const int16_t written = int16_t(spu::ram[0x40000] | spu::ram[0x40001] << 8);
    EXPECT_EQ(written, 0x1234 + ((-0x1234 * 0x7FFF) >> 15));
}

// A reverb access of the interrupt unit raises it, a read as well as a
// write (even with writes off), once per step however many taps meet it, and
// not at all with interrupts off.
TEST_F(SpuReverb, ReverbAccessRaisesTheInterruptEvenWithoutWrites)
{
    struct Case {
        const char* name;
        uint16_t ctrl;
        uint32_t irq_address;
        std::vector<uint32_t> zero_taps;  // registers set to 0: their writes land on the walk start
        uint32_t read_tap;                // a source register pointed 0x100 bytes on (0: none)
        int raises;
    };
    const Case cases[] = {
        {"write", ENABLE | 0x40, 0x60000, {0x1D4}, 0, 1},
        {"read", ENABLE | 0x40, 0x60100, {}, 0x1E0, 1},
        {"two writes", ENABLE | 0x40, 0x60000, {0x1D4, 0x1D6}, 0, 1},
        {"interrupts off", ENABLE, 0x60000, {0x1D4}, 0, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        configure(0xC000);
        spu_write(IRQ_ADDR, c.irq_address / 8);
        spu_write(CTRL, c.ctrl);  // reverb writes off
        for (uint32_t r : c.zero_taps) set(r, 0);
        if (c.read_tap) set(c.read_tap, 0x100 / 8);
        ASSERT_EQ(irq9_count(), 0);
        spu::reverb_step(0, 0, false);
        EXPECT_EQ(irq9_count(), c.raises) << c.name;
        if (c.raises) {
            EXPECT_EQ(g_raises.back().detail, c.irq_address) << c.name;
        }
    }
    // A block's reverb from a walk position below the area (only a loaded
    // state leaves one) meets the unit its first write folds onto, 0x61000:
    // it raises the interrupt only while interrupts are on.
    for (const int raises : {1, 0}) {
        SetUp();
        configure(0xC000);
        set(0x1D4, 0);
        spu_write(IRQ_ADDR, 0x61000 / 8);
        spu_write(CTRL, raises ? ENABLE | 0x40 : ENABLE);
        spu::s.rev_cur = 0x1000;
        spu::s.rev_phase = 1;
        const int32_t wet[2] = {0, 0};
        int32_t out_l[2], out_r[2];
        spu::reverb_frames(wet, wet, 2, false, out_l, out_r);
        EXPECT_EQ(irq9_count(), raises);
        EXPECT_EQ(spu::s.rev_cur, 0x60000u);
    }
}

// A voice feeds the reverb only with its reverb-enable bit: without it the
// work area stays as it was.
TEST_F(SpuReverb, AVoiceFeedsTheReverbByItsEnableBit)
{
    for (const bool enabled : {false, true}) {
        SetUp();
        configure(0xC000);
        std::string loud(32, char(0x77));
        loud[0] = loud[16] = 0, loud[1] = 0x04, loud[17] = 0x03;
        upload(0x2000, loud);
        spu_write(VOICE(1, 0x0), 0x3FFF);
        spu_write(VOICE(1, 0x2), 0x3FFF);
        spu_write(VOICE(1, 0x4), 0x1000);
        spu_write(VOICE(1, 0x6), 0x2000 / 8);
        spu_write(VOICE(1, 0x8), 0x000F);
        set(0x198, enabled ? 1u << 1 : 0);
        spu_write(CTRL, ENABLE | 0x4000 | 0x80);
        spu_write(KON_LO, 1u << 1);
        frames(200);
        EXPECT_EQ(std::any_of(spu::ram + 0x60000, spu::ram + spu::RAM_BYTES, [](uint8_t b) { return b != 0; }), enabled);
    }
}

TEST_F(SpuReverb, MixerRunsTheReverbEverySecondFrameAndAveragesItsOutput)
{
    configure(0xC000);
    spu_write(CTRL, ENABLE | 0x80);
    frames(1);
    EXPECT_EQ(spu::s.rev_cur, 0x60000u);
    EXPECT_EQ(spu::s.rev_phase, 1);
    frames(1);
    EXPECT_EQ(spu::s.rev_cur, 0x60002u);
    EXPECT_EQ(spu::s.rev_phase, 0);
    frames(10);
    EXPECT_EQ(spu::s.rev_cur, 0x6000Cu);
}

// The mixer runs a whole block's reverb at once; it must leave exactly what
// frame-at-a-time steps leave: outputs, sound RAM and the walk, in large and
// tiny areas, with taps crossing the area end and the walk wrapping.
TEST_F(SpuReverb, BlockReverbEqualsFrameAtATime)
{
    struct Case {
        uint16_t base;
        uint32_t start;  // walk position; 0 for the area start
        uint32_t seed;
    };
    // Seeds from 8 on take tap registers of 0 to 3: offsets of one or two
    // turns of the smallest areas.
    const Case cases[] = {{0xC000, 0, 1}, {0xC000, 0x7FF00, 2}, {0x8000, 0x7FFFE, 3}, {0xFFF0, 0, 4},
                          {0xFFFF, 0, 5}, {0xE000, 0x70001, 6}, {0x0200, 0x1000, 7}, {0xFFFF, 0, 8},
                          {0xFFFE, 0, 9}, {0xFFFD, 0x7FFFC, 10},
                          // walk positions outside the area, as only a loaded state leaves them
                          {0xC000, 0x80000, 11}, {0xC000, 0x1000, 12}, {0xC000, 0x5FFFE, 13}, {0xC000, 0xA0000, 14}};
    for (const Case& c : cases) {
        uint32_t x = c.seed * 0x9E3779B9u;
        auto pick = [&x](uint32_t n) {
            x = x * 1664525u + 1013904223u;
            return (x >> 8) % n;
        };
        configure(c.base);
        for (uint32_t off = 0x1C0; off <= 0x1FA; off += 2) set(off, uint16_t(pick(c.seed >= 8 ? 4 : 0x10000)));
        for (uint32_t off : {0x1C4u, 0x1C6u, 0x1C8u, 0x1CAu, 0x1CCu, 0x1CEu, 0x1D0u, 0x1D2u})
            set(off, uint16_t(pick(0x10000)));
        for (uint32_t a = 0; a < spu::RAM_BYTES; ++a) spu::ram[a] = uint8_t(pick(256));
        if (c.start) spu::s.rev_cur = c.start;
        constexpr int N = 3000;
        std::vector<int32_t> wet_l(N), wet_r(N);
        for (int j = 0; j < N; ++j) wet_l[j] = int32_t(pick(0x30000)) - 0x18000, wet_r[j] = int32_t(pick(0x10000)) - 0x8000;
        const spu::State start = spu::s;
        const std::vector<uint8_t> ram_start(spu::ram, spu::ram + spu::RAM_BYTES);

        std::vector<int32_t> ref_l(N), ref_r(N);
        for (int j = 0; j < N; ++j) spu::reverb_frame(wet_l[j], wet_r[j], true, &ref_l[j], &ref_r[j]);
        const spu::State ref = spu::s;
        const std::vector<uint8_t> ref_ram(spu::ram, spu::ram + spu::RAM_BYTES);

        spu::s = start;
        std::copy(ram_start.begin(), ram_start.end(), spu::ram);
        std::vector<int32_t> out_l(wet_l), out_r(wet_r);
        // Blocks of every size the mixer may give, down to one frame.
        constexpr int sizes[] = {700, 1, 2, 699, 3};
        for (int at = 0, i = 0; at < N; at += sizes[i++ % 5]) {
            const int n = std::min(sizes[i % 5], N - at);
            spu::reverb_frames(out_l.data() + at, out_r.data() + at, n, true, out_l.data() + at, out_r.data() + at);
        }
        EXPECT_EQ(out_l, ref_l) << c.seed;
        EXPECT_EQ(out_r, ref_r) << c.seed;
        EXPECT_TRUE(std::equal(ref_ram.begin(), ref_ram.end(), spu::ram)) << c.seed;
        EXPECT_EQ(spu::s.rev_cur, ref.rev_cur) << c.seed;
        EXPECT_EQ(spu::s.rev_phase, ref.rev_phase) << c.seed;
        EXPECT_EQ(spu::s.rev_out_l, ref.rev_out_l) << c.seed;
        EXPECT_EQ(spu::s.rev_in_hold_r, ref.rev_in_hold_r) << c.seed;
    }
}

}  // namespace
}  // namespace spu_test
