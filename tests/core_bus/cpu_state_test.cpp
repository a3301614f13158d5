#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "runtime/bus/cpu_state.h"

namespace {

using bus_test::Bus;

TEST(CpuState, LoadCommitWritesThePendingRegisterAndKeepsR0Zero)
{
    for (const uint32_t reg : {1u, 5u, 31u}) {
        CPUState cpu{};
        cpu.gpr[reg] = 1;
        cpu.pending_load_reg = reg;
        cpu.pending_load_value = 7;
        cpu.pending_load_active = 1;
        psx_load_value_commit(&cpu);
        EXPECT_EQ(cpu.gpr[reg], 7u) << "r" << reg;
        EXPECT_EQ(cpu.pending_load_reg, 0u);
        EXPECT_EQ(cpu.pending_load_active, 0u);
    }

    CPUState cpu{};
    cpu.gpr[5] = 7;
    cpu.gpr[0] = 0xDEAD;  // a service that let r0 drift gets it forced back
    cpu.pending_load_value = 9;  // register 0 means no load pending
    psx_load_value_commit(&cpu);
    EXPECT_EQ(cpu.gpr[0], 0u);
    EXPECT_EQ(cpu.gpr[5], 7u);

    // A register number past r31 names no register: nothing beyond the file is written.
    CPUState past{};
    past.pc = 0x80010000u;
    past.pending_load_reg = 32;
    past.pending_load_value = 0xBAD;
    psx_load_value_commit(&past);
    EXPECT_EQ(past.pc, 0x80010000u);
    EXPECT_EQ(past.pending_load_reg, 0u);
}

// The interpreter lands loads without the commit's r0 reset, so the landing
// itself must skip r0 and the no-load mark.
TEST(CpuState, LoadLandingSkipsR0AndTheNoLoadMark)
{
    CPUState cpu{};
    cpu.pc = 0x80010000u;
    cpu.pending_load_value = 0xBAD;
    for (const uint32_t reg : {0u, PSX_LOAD_NO_DEST}) {
        cpu.pending_load_reg = reg;
        psx_pending_load_land(&cpu);
        EXPECT_EQ(cpu.gpr[0], 0u) << "r" << reg;
        EXPECT_EQ(cpu.pc, 0x80010000u) << "r" << reg;
    }
    cpu.pending_load_reg = 31;
    psx_pending_load_land(&cpu);
    EXPECT_EQ(cpu.gpr[31], 0xBADu);
}

TEST(CpuState, DispatchableExcludesZeroAndTheExceptionSentinel)
{
    EXPECT_EQ(psx_is_dispatchable(0), 0);
    EXPECT_EQ(psx_is_dispatchable(0x80000048), 0);
    EXPECT_EQ(psx_is_dispatchable(0x80010000), 1);
}

TEST_F(Bus, FreshContextStartsAtTheResetVectorWithBusAccessors)
{
    CPUState cpu;
    psx_cpu_state_init(&cpu);
    EXPECT_EQ(cpu.pc, 0xBFC00000u);
    EXPECT_EQ(cpu.cop0[cop0::SR], 0x00400000u);
    EXPECT_EQ(cpu.load_last_dest, 32u);
    EXPECT_EQ(cpu.gpr[31], 0u);
    cpu.write_word(0x80000040, 0x12345678);
    EXPECT_EQ(cpu.read_word(0xA0000040), 0x12345678u);
    cpu.write_half(0x80000040, 0xFFFF);
    EXPECT_EQ(cpu.read_half(0x80000040), 0xFFFFu);
    cpu.write_byte(0x80000043, 0);
    EXPECT_EQ(cpu.read_byte(0x80000042), 0x34u);
    EXPECT_EQ(cpu.read_word(0x80000040), 0x0034FFFFu);
    EXPECT_EQ(cpu.read_word(0xBFC00000), bus_test::rom_word(0));
}

}  // namespace
