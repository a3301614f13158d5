// Multiply/divide and GTE busy time, and the time-freeze scopes, on the clock.
#include <gtest/gtest.h>

#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/hw/cycle_freeze.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/gte/gte.h"
#include "runtime/bus/render_pass_services.h"

namespace {

// Places the cycle clock by hand, starts a multiply or GTE command, moves the clock on, and
// compares the stall or ready cycle with worked-out numbers. The later tests open a freeze or
// uncharged scope, let time pass inside it, and check whether ending it gives the cycles back.
// Clock, batch, scale and scope flags are globals that outlive a test, so SetUp resets the basic
// ones and a test that changes others puts them back itself. The hold and expect helpers bracket a
// scope: one plants known values before it opens, the other checks and clears them after it ends.
struct ClockFixture : ::testing::Test {
    void SetUp() override
    {
        psx_cycle_count = 0;
        g_psx_cyc_batch = 0;
        psx_next_service_cycle = 0;
        // 0x10000 is 1.0 in 16.16 fixed point, so latencies pass through unscaled unless a test
        // sets another factor.
        g_psx_gcs_recip_q16 = 0x10000;
        g_psx_gcs_frac = 0;
    }
    void at(uint64_t cycle) { psx_cycle_count = cycle; }
    CPUState cpu{};

    // Charges not yet committed when a scope opens: they come back when it closes.
    uint32_t acc = 0;
    // Call it after at(), because both deadlines are taken from the current clock: at 5000 they
    // become 5050 and 5040. The values differ from one another, so a field restored from the wrong
    // place shows up.
    void hold_uncommitted()
    {
        g_psx_cyc_batch = 7, g_psx_cyc_batch_limit = 64, g_psx_cyc_bb_defer = 1;
        acc = 9, g_psx_cyc_local_acc = &acc;
        psx_next_service_cycle = psx_cycle_count + 50, g_psx_cycle_fast_limit = psx_cycle_count + 40;
    }
    // start must be the clock value at which hold_uncommitted() ran, or the two deadline checks
    // fail.
    void expect_uncommitted_back(uint64_t start)
    {
        EXPECT_EQ(g_psx_cyc_batch, 7u);
        EXPECT_EQ(g_psx_cyc_batch_limit, 64u);
        EXPECT_EQ(g_psx_cyc_bb_defer, 1);
        EXPECT_EQ(g_psx_cyc_local_acc, &acc);
        EXPECT_EQ(acc, 9u);
        EXPECT_EQ(psx_next_service_cycle, start + 50);
        EXPECT_EQ(g_psx_cycle_fast_limit, start + 40);
        // SetUp does not reset the limit, the defer flag, the accumulator pointer or the fast
        // limit. The pointer matters most: acc belongs to this fixture object and is gone when the
        // test ends.
        g_psx_cyc_batch = 0, g_psx_cyc_batch_limit = 0, g_psx_cyc_bb_defer = 0;
        g_psx_cyc_local_acc = nullptr, g_psx_cycle_fast_limit = 0;
    }
};

TEST(MultiplyLatency, ByOperandMagnitude)
{
    // A negative operand counts by its bits apart from the sign: -2048 still fits the 11-bit class
    // with 2047, while 2048 needs a twelfth bit.
    for (int32_t v : {0, -1, 2047, -2048}) EXPECT_EQ(psx_mult_latency_s(v), 7u) << v;
    for (int32_t v : {2048, 1048575}) EXPECT_EQ(psx_mult_latency_s(v), 10u) << v;
    for (int32_t v : {1048576, INT32_MIN}) EXPECT_EQ(psx_mult_latency_s(v), 14u) << v;
    EXPECT_EQ(psx_mult_latency_u(0x80000000u), 14u);
    EXPECT_EQ(psx_mult_latency_u(0x3FFu), 7u);
    // Every magnitude: up to 11 bits 7 cycles, up to 20 bits 10, beyond 14.
    for (uint32_t bits = 1; bits <= 32; ++bits) {
        const uint32_t want = bits <= 11 ? 7u : bits <= 20 ? 10u : 14u;
        // The smallest and largest values of each width are tried, for example 1024 and 2047 for
        // 11 bits.
        EXPECT_EQ(psx_mult_latency_u(1u << (bits - 1)), want) << bits;
        // The shift is done in 64 bits because shifting a 32-bit 1 by 32 is undefined.
        EXPECT_EQ(psx_mult_latency_u(uint32_t((uint64_t(1) << bits) - 1)), want) << bits;
    }
    // Bit 19 lies outside the low opcode bits, so the result is the same 22 cycles that plain 0x30
    // costs.
    EXPECT_EQ(psx_gte_cmd_latency(0x30 | (1u << 19)), 22u);
    EXPECT_EQ(psx_gte_cmd_latency(0x3F), 38u);
    EXPECT_EQ(psx_gte_cmd_latency(0x02), 0u);
}

TEST_F(ClockFixture, MfhiStallsUntilTheMultiplyFinishes)
{
    // The result is ready at 107. A read at 102 waits the full 5 cycles, but one at 106 is charged
    // nothing: a single remaining cycle is forgiven.
    struct {
        uint64_t read_at, charged;
    } cases[] = {{102, 5}, {106, 0}, {107, 0}, {110, 0}};
    for (auto c : cases) {
        at(100);
        psx_muldiv_set(&cpu, 7);
        at(c.read_at);
        psx_muldiv_stall(&cpu);
        EXPECT_EQ(psx_cycle_count - c.read_at, c.charged) << "MFHI at " << c.read_at;
    }
}

TEST_F(ClockFixture, StallReducesThePendingLoadInterlock)
{
    at(100);
    psx_muldiv_set(&cpu, 10);
    cpu.load_stall_reg = 4;
    // The stall runs from 102 to 110, which is 8 cycles and more than the 3 pending, so the
    // interlock must stop at zero and not wrap.
    cpu.load_stall[4] = 3;
    at(102);
    psx_muldiv_stall(&cpu);
    EXPECT_EQ(psx_cycle_count, 110u);
    EXPECT_EQ(cpu.load_stall[4], 0);
}

TEST_F(ClockFixture, StallLeavesALongerLoadInterlockReduced)
{
    at(100);
    psx_muldiv_set(&cpu, 10);
    cpu.load_stall_reg = 4;
    cpu.load_stall[4] = 12;
    at(102);
    psx_muldiv_stall(&cpu);
    EXPECT_EQ(cpu.load_stall[4], 4) << "12 interlock cycles less the 8 stalled";
}

// Compiled code leaves cycles in the batch; every unit must see them before it
// compares with the clock, or its stall is too long and its ready cycle early.
TEST_F(ClockFixture, EveryUnitCommitsThePendingBatchFirst)
{
    // The true time after this is 105: 100 on the clock and 5 still in the batch.
    auto pending = [&] {
        at(100);
        g_psx_cyc_batch = 5;
    };
    pending();
    psx_muldiv_set(&cpu, 7);
    // 105 + 7; reading the clock without the batch would give 107.
    EXPECT_EQ(cpu.muldiv_ready_cycle, 112u) << "MULT";
    pending();
    cpu.muldiv_ready_cycle = 110;
    psx_muldiv_stall(&cpu);
    EXPECT_EQ(psx_cycle_count, 110u) << "MFHI";
    pending();
    // With no earlier command to wait for, the new one counts from 105 and is ready at 127.
    cpu.gte_ready_cycle = 0;
    psx_gte_set(&cpu, 22);
    EXPECT_EQ(cpu.gte_ready_cycle, 127u) << "GTE command";
    pending();
    cpu.gte_ready_cycle = 110;
    psx_gte_stall(&cpu);
    EXPECT_EQ(psx_cycle_count, 110u) << "MTC2";
    pending();
    cpu.gte_ready_cycle = 110;
    psx_gte_read(&cpu, 3);
    // The wait left after the batch is committed, 110 - 105, is what gets armed; an ignored batch
    // would arm 10.
    EXPECT_EQ(cpu.load_stall_arm, 5u) << "MFC2";
    EXPECT_EQ(psx_cycle_count, 110u) << "MFC2";
    // The batch must be emptied when it is added to the clock, or the same 5 cycles would be
    // charged twice.
    EXPECT_EQ(g_psx_cyc_batch, 0u);
}

TEST_F(ClockFixture, OneGteCycleLeftIsStalled)
{
    at(0);
    psx_gte_set(&cpu, 7);
    at(6);
    psx_gte_stall(&cpu);
    EXPECT_EQ(psx_cycle_count, 7u) << "unlike HI/LO, the GTE forgives no cycle";
}

TEST_F(ClockFixture, SecondGteCommandWaitsForTheFirst)
{
    at(0);
    psx_gte_set(&cpu, 22);
    at(10);
    // Issued at 10, it first waits 12 cycles until 22, and its own 22 cycles start only then,
    // giving 44.
    psx_gte_set(&cpu, 22);
    EXPECT_EQ(psx_cycle_count, 22u);
    EXPECT_EQ(cpu.gte_ready_cycle, 44u);
}

TEST_F(ClockFixture, GteReadArmsALoadDelay)
{
    at(0);
    psx_gte_set(&cpu, 14);
    at(4);
    // The 10 cycles from 4 to 14 are both charged to the clock and armed as the load delay for
    // register 9.
    psx_gte_read(&cpu, 9);
    EXPECT_EQ(psx_cycle_count, 14u);
    EXPECT_EQ(cpu.load_stall_arm, 10u);
    EXPECT_EQ(cpu.load_last_dest, 9);
    // At 14 nothing is left to wait for, so this read replaces the armed 10 with 0 and does not
    // leave it standing.
    psx_gte_read(&cpu, 10);
    EXPECT_EQ(cpu.load_stall_arm, 0u);
}

TEST_F(ClockFixture, ExecutorChargesTheCommandLatency)
{
    at(1000);
    gte_execute(&cpu, 0x30);  // RTPT
    EXPECT_EQ(cpu.gte_ready_cycle, 1022u);
    psx_gte_stall(&cpu);
    EXPECT_EQ(psx_cycle_count, 1022u);
    // This entry point charges no latency: the ready cycle stays at 1022, where a charged command
    // would move it to 1044.
    psx_hle_gte_execute(&cpu, 0x30);
    EXPECT_EQ(cpu.gte_ready_cycle, 1022u);
}

TEST_F(ClockFixture, ScaledLatencyCarriesTheFraction)
{
    g_psx_gcs_recip_q16 = 0x8000;  // scale 2
    at(0);
    // Half of 37 is 18.5: 18 cycles are used and the half is carried. The second call gets 18.5 +
    // 0.5 = 19, counted again from clock 0 since a new multiply does not queue behind the old one.
    psx_muldiv_set(&cpu, 37);
    EXPECT_EQ(cpu.muldiv_ready_cycle, 18u);
    psx_muldiv_set(&cpu, 37);
    EXPECT_EQ(cpu.muldiv_ready_cycle, 19u);
}

// The overrun callback takes no arguments, so it reports through a global that the test zeroes
// first.
int s_overruns = 0;
void count_overrun() { ++s_overruns; }

TEST_F(ClockFixture, FreezeScopeGivesTimeBackAndCallsOverrunOnce)
{
    PsxCycleFreezeState st{}, other{};
    at(5000);
    s_overruns = 0;
    hold_uncommitted();
    ASSERT_EQ(psx_cycle_freeze_begin(&st, 100, count_overrun), 1);
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr) << "the scope charges the clock directly";
    // Scopes do not nest: while one is open, a second begin of either kind is refused.
    EXPECT_EQ(psx_cycle_freeze_begin(&other, 100, count_overrun), 0);
    EXPECT_EQ(psx_cycle_uncharged_begin(&other, 100), 0);
    EXPECT_NE(g_psx_render_pass_active, 0);
    // 110 is already over the limit of 100, but the limit is only looked at when a service point
    // is reached, and the first lies 16384 cycles after the start.
    psx_advance_cycles(110);
    EXPECT_EQ(s_overruns, 0);  // no service point reached yet
    psx_advance_cycles(16384);
    EXPECT_EQ(s_overruns, 1);
    psx_advance_cycles(20000);
    EXPECT_EQ(s_overruns, 1);
    // Ending discards the 36494 cycles run inside the scope, overrun or not.
    psx_cycle_freeze_end(&st);
    EXPECT_EQ(psx_cycle_count, 5000u);
    expect_uncommitted_back(5000);
    EXPECT_EQ(g_psx_guest_time_frozen, 0u);
    EXPECT_EQ(g_psx_render_pass_active, 0);
}

TEST_F(ClockFixture, UnchargedScopeWithinLimitReturnsItsCycles)
{
    PsxCycleFreezeState st{};
    at(700);
    hold_uncommitted();
    ASSERT_EQ(psx_cycle_uncharged_begin(&st, 1000), 1);
    psx_advance_cycles(300);
    EXPECT_EQ(psx_cycle_uncharged_counted(), 300u);
    EXPECT_EQ(psx_cycle_uncharged_end(&st), 1);
    EXPECT_EQ(psx_cycle_count, 700u);
    expect_uncommitted_back(700);
    EXPECT_EQ(psx_cycle_uncharged_counted(), 0u);
}

TEST_F(ClockFixture, UnchargedScopeOverItsLimitThawsAndKeepsTheCycles)
{
    PsxCycleFreezeState st{};
    at(700);
    ASSERT_EQ(psx_cycle_uncharged_begin(&st, 1000), 1);
    // The clock passes the service point at 17084 with the limit of 1000 long exceeded, so the
    // scope ends itself before end is called. The later end returns 0 to say that the 20000 cycles
    // stay charged.
    psx_advance_cycles(20000);
    EXPECT_EQ(g_psx_guest_time_frozen, 0u);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(psx_cycle_uncharged_end(&st), 0);
    EXPECT_EQ(psx_cycle_count, 20700u);
}

TEST_F(ClockFixture, AFreezeScopeStartsCleanAndPutsEverythingBack)
{
    PsxCycleFreezeState st{};
    at(3000);
    hold_uncommitted();
    psx_in_device_service = 1;
    // A scale behind an open mod gate, with a carried fraction.
    psx_guest_cycle_scale_set(2);
    psx_guest_cycle_scale_set_gated(1);
    psx_guest_cycle_scale_gate_open(1);
    g_psx_gcs_frac = 500;
    ASSERT_EQ(psx_cycle_freeze_begin(&st, 0, nullptr), 1);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(psx_in_device_service, 0) << "a scope opened inside device service still runs its guest code";
    EXPECT_EQ(psx_next_service_cycle, 3000u + 16384);
    EXPECT_EQ(g_psx_cycle_fast_limit, 0u);
    // What the scope's guest code does to them is undone.
    acc = 0, g_psx_cyc_bb_defer = 0;
    psx_guest_cycle_scale_gate_open(0);
    // Shows that closing the gate really dropped the scale to 1, so the 2 seen after the end is a
    // restored value.
    ASSERT_EQ(psx_guest_cycle_scale(), 1u);
    psx_cycle_freeze_end(&st);
    EXPECT_EQ(psx_in_device_service, 1);
    EXPECT_EQ(psx_guest_cycle_scale(), 2u) << "the mod gate is open again";
    EXPECT_EQ(g_psx_gcs_frac, 500u);
    expect_uncommitted_back(3000);
    // SetUp does not touch these settings, so later tests would otherwise run at scale 2 or inside
    // device service.
    psx_in_device_service = 0;
    psx_guest_cycle_scale_set_gated(0);
    psx_guest_cycle_scale_set(1);
}

TEST_F(ClockFixture, ScopesWithoutAStateOpenNothingAndEndQuietly)
{
    at(100);
    EXPECT_EQ(psx_cycle_freeze_begin(nullptr, 10, count_overrun), 0);
    EXPECT_EQ(psx_cycle_uncharged_begin(nullptr, 10), 0);
    EXPECT_EQ(g_psx_guest_time_frozen, 0u);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    PsxCycleFreezeState st{};
    ASSERT_EQ(psx_cycle_freeze_begin(&st, 10, nullptr), 1);
    // A null state has nothing to restore from, yet the open scope must still be closed, or guest
    // time would stay frozen.
    psx_cycle_freeze_end(nullptr);
    EXPECT_EQ(g_psx_guest_time_frozen, 0u);
    EXPECT_EQ(g_psx_render_pass_active, 0);
    ASSERT_EQ(psx_cycle_uncharged_begin(&st, 10), 1);
    EXPECT_EQ(psx_cycle_uncharged_end(nullptr), 0);
    EXPECT_EQ(g_psx_guest_time_frozen, 0u);
    EXPECT_EQ(psx_cycle_uncharged_counted(), 0u);
}

TEST_F(ClockFixture, UnchargedCountIncludesTheBatchAndOnlyInsideItsScope)
{
    PsxCycleFreezeState st{};
    at(700);
    ASSERT_EQ(psx_cycle_uncharged_begin(&st, 0), 1);
    psx_advance_cycles(40);
    // Cycles still in the batch belong to the scope too: 40 on the clock plus 5 pending make 45.
    g_psx_cyc_batch = 5;
    EXPECT_EQ(psx_cycle_uncharged_counted(), 45u);
    g_psx_cyc_batch = 0;
    EXPECT_EQ(psx_cycle_uncharged_end(&st), 1);
    psx_advance_cycles(30);
    EXPECT_EQ(psx_cycle_uncharged_counted(), 0u) << "after the scope";
    ASSERT_EQ(psx_cycle_freeze_begin(&st, 0, nullptr), 1);
    psx_advance_cycles(30);
    EXPECT_EQ(psx_cycle_uncharged_counted(), 0u) << "a freeze scope is not an uncharged call";
    psx_cycle_freeze_end(&st);
}

}  // namespace
