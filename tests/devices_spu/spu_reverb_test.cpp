// Reverb work-area addressing: write enable, folding into small areas,
// wrapping of the walk, and interrupts from the reverb's accesses.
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

TEST_F(SpuReverb, ReverbAccessRaisesTheInterruptEvenWithoutWrites)
{
    configure(0xC000);
    spu_write(IRQ_ADDR, 0x60000 / 8);
    spu_write(CTRL, ENABLE | 0x40);  // interrupts on, reverb writes off
    ASSERT_EQ(irq9_count(), 0);
    set(0x1D4, 0);  // a tap at the walk start
    spu::reverb_step(0, 0, false);
    ASSERT_EQ(irq9_count(), 1);
    EXPECT_EQ(g_raises.back().detail, 0x60000u);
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

}  // namespace
}  // namespace spu_test
