// The clock, the counters and the VBlank reached the way guest code reaches
// them: loads and stores to their register addresses through the bus.
#include "machine_fixture.h"
#include "runtime/bus/cpu_state.h"

namespace {

constexpr uint32_t T2_VALUE = 0x1F801120, T2_MODE = 0x1F801124, T2_TARGET = 0x1F801128;

// Gives the interrupt code a cause word to write its pending bit into, so the tests see the CPU's
// side of I_STAT and I_MASK.
struct IoAccessTest : MachineTest {
    uint32_t cause = 0;
    void SetUp() override
    {
        MachineTest::SetUp();
        cause = 0;
        psx_irq_set_cause_ptr(&cause);
    }
    void TearDown() override
    {
        // The interrupt code holds a pointer into this object, so it is detached before the object
        // goes away.
        psx_irq_set_cause_ptr(nullptr);
        MachineTest::TearDown();
    }
};

TEST_F(IoAccessTest, RegisterReadSeesTheCounterAtTheCurrentCycleIncludingTheBatch)
{
    psx_write_word(T2_MODE, 0);  // free run on the system clock from here
    psx_cyc_charge(37);
    ASSERT_EQ(g_psx_cyc_batch, 37u);  // still uncommitted
    EXPECT_EQ(psx_read_half(T2_VALUE), 37u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);

    psx_write_byte(0x1F801121, 0x12);  // byte store merges into bits 8-15
    // 37 is 0x25; that low byte is kept and 0x12 lands above it.
    EXPECT_EQ(psx_read_word(T2_VALUE), 0x1225u);
}

TEST_F(IoAccessTest, CounterInterruptRaisesIpTwoAndIsAcknowledgedThroughIStat)
{
    psx_write_word(I_MASK, 1u << 6);
    psx_write_word(T2_TARGET, 100);
    psx_write_word(T2_MODE, 0x0058);
    // One short of the target of 100, so the next single charge is the one that raises bit 6.
    for (int i = 0; i < 99; ++i) psx_cyc_charge(1);
    EXPECT_EQ(psx_read_word(I_STAT), 0u);
    EXPECT_EQ(cause & cop0::CAUSE_IP2, 0u);
    psx_cyc_charge(1);
    EXPECT_EQ(psx_read_word(I_STAT), 1u << 6);
    EXPECT_EQ(cause & cop0::CAUSE_IP2, cop0::CAUSE_IP2);

    const uint32_t mode = psx_read_half(T2_MODE);
    EXPECT_TRUE(mode & timer_mode::REACHED_TARGET);
    // The first read of the mode register cleared the flag, so the second must not see it.
    EXPECT_FALSE(psx_read_half(T2_MODE) & timer_mode::REACHED_TARGET);

    // Zero bits acknowledge and one bits leave a source pending, so this clears just bit 6.
    psx_write_word(I_STAT, ~(1u << 6));
    EXPECT_EQ(psx_read_word(I_STAT), 0u);
    EXPECT_EQ(cause & cop0::CAUSE_IP2, 0u);
}

TEST_F(IoAccessTest, VblankEdgeSetsIStatAndTheGuestAcknowledgesIt)
{
    psx_write_word(I_MASK, 1);
    const uint64_t acks = g_vblank_ack_count;
    // Stops one cycle before the edge, which pins it to cycle 564480 exactly.
    psx_advance_cycles(564480 - 1);
    EXPECT_EQ(psx_read_word(I_STAT) & 1, 0u);
    psx_advance_cycles(1);
    EXPECT_EQ(psx_read_word(I_STAT) & 1, 1u);
    EXPECT_EQ(cause & cop0::CAUSE_IP2, cop0::CAUSE_IP2);
    EXPECT_EQ(g_vblank_raise_count, 1u);

    psx_write_word(I_STAT, 0xFFFFFFFE);
    EXPECT_EQ(psx_read_word(I_STAT), 0u);
    EXPECT_EQ(g_vblank_ack_count, acks + 1);
    EXPECT_EQ(cause & cop0::CAUSE_IP2, 0u);
}

}  // namespace
