#include <cstdlib>
#include <vector>

#include "machine_fixture.h"
#include "runtime/hw/cycle_freeze.h"
#include "runtime/state/state_fields.h"

namespace {

using psxclock::NO_EVENT;

// A scheduled device with one event at an absolute cycle; it records every
// advance with the counter it saw.
struct FakeDevice {
    uint64_t event_at = UINT64_MAX;
    bool always_due = false;
    std::vector<std::pair<uint32_t, uint64_t>> advances;
    std::vector<uint64_t> vblanks_seen;  // VBlank raises counted when each advance ran
    uint64_t fired_at = 0;
    bool reenter = false;
    uint32_t charge_at_event = 0;     // cycles the device charges when its event fires
    bool stop_conservative = false;  // clears one-cycle stepping on its first advance
};
FakeDevice dev;

uint32_t dev_cycles(uint32_t)
{
    if (dev.always_due) return 0;
    if (dev.event_at == UINT64_MAX) return NO_EVENT;
    return dev.event_at > psx_cycle_count ? uint32_t(dev.event_at - psx_cycle_count) : 0;
}

void dev_advance(uint32_t n)
{
    dev.advances.push_back({n, psx_cycle_count});
    dev.vblanks_seen.push_back(g_vblank_raise_count);
    if (psx_cycle_count >= dev.event_at) {
        dev.fired_at = psx_cycle_count;
        dev.event_at = UINT64_MAX;
        if (dev.charge_at_event) psx_cyc_charge(dev.charge_at_event);
    }
    if (dev.stop_conservative) g_event_step_conservative = 0;
    if (dev.reenter) psx_devices_service_to_now();
}

struct ClockTest : MachineTest {
    void SetUp() override
    {
        MachineTest::SetUp();
        dev = FakeDevice{};
        static const PsxClockDevice fake = {"fake", [] { return dev_cycles(0xFFFFFFFFu); }, dev_advance, dev_cycles};
        psx_clock_register(psxclock::SLOT_CDROM, &fake);
    }
};

std::vector<uint32_t> steps() {
    std::vector<uint32_t> s;
    for (auto& a : dev.advances) s.push_back(a.first);
    return s;
}

TEST_F(ClockTest, ServiceSplitsExactlyAtTheEvent)
{
    struct Case {
        uint64_t event_at;
        bool always_due;
        uint32_t advance;
        std::vector<uint32_t> steps;
    };
    const Case cases[] = {
        {5, false, 100, {4, 1, 95}},  // event inside the span: next - 1, then the event cycle itself
        {5, false, 3, {3}},           // event beyond the span: one step
        {1, false, 3, {1, 2}},        // event one cycle away: a single step of 1
        {2, false, 10, {1, 1, 8}},    // two away: split into 1 and 1
        {UINT64_MAX, true, 3, {1, 1, 1}},  // a device that is always due steps one cycle at a time
    };
    for (const Case& c : cases) {
        SetUp();
        dev.event_at = c.event_at;
        dev.always_due = c.always_due;
        psx_advance_cycles(c.advance);
        EXPECT_EQ(steps(), c.steps) << "event " << c.event_at << " advance " << c.advance;
        EXPECT_EQ(psx_cycle_count, c.advance);
        if (!c.always_due && c.event_at <= c.advance) {
            EXPECT_EQ(dev.fired_at, c.event_at);
        }
    }
}

std::vector<std::string> advance_order;

TEST_F(ClockTest, RegisteredDevicesAdvanceInSlotOrderAndTheClocksOwnSlotsStay)
{
    static const PsxClockDevice sio = {"sio", [] { return NO_EVENT; },
                                       [](uint32_t) { advance_order.push_back("sio"); }, nullptr};
    static const PsxClockDevice dma = {"dma", [] { return NO_EVENT; },
                                       [](uint32_t) { advance_order.push_back("dma"); }, nullptr};
    static const PsxClockDevice cd = {"cd", [] { return NO_EVENT; },
                                      [](uint32_t) { advance_order.push_back("cd"); }, nullptr};
    psx_clock_register(psxclock::SLOT_DMA, &dma);
    psx_clock_register(psxclock::SLOT_SIO, &sio);
    psx_clock_register(psxclock::SLOT_CDROM, &cd);
    psx_clock_register(psxclock::SLOT_TIMERS, &dma);  // the clock's own slots take no registration
    psx_clock_register(psxclock::SLOT_SPU_SAMPLES, &dma);
    EXPECT_STREQ(psx_clock_device(psxclock::SLOT_TIMERS)->name, "timers");
    EXPECT_STREQ(psx_clock_device(psxclock::SLOT_VIDEO)->name, "video timing");
    EXPECT_STREQ(psx_clock_device(psxclock::SLOT_SPU_SAMPLES)->name, "sound sample events");
    EXPECT_EQ(psx_clock_device(psxclock::SLOTS), nullptr);
    advance_order.clear();
    psx_advance_cycles(3);
    EXPECT_EQ(advance_order, (std::vector<std::string>{"sio", "cd", "dma"}));

    psx_clock_reset_registrations();
    EXPECT_EQ(psx_clock_device(psxclock::SLOT_SIO), nullptr);
    EXPECT_EQ(psx_clock_device(psxclock::SLOT_DMA), nullptr);
    EXPECT_NE(psx_clock_device(psxclock::SLOT_SPU_SAMPLES), nullptr);
    advance_order.clear();
    psx_advance_cycles(20000);
    EXPECT_TRUE(advance_order.empty());

    // A device due now counts as one cycle ahead.
    static const PsxClockDevice due = {"due", [] { return 0u; }, [](uint32_t) {}, nullptr};
    psx_clock_register(psxclock::SLOT_GPU_QUEUE, &due);
    psx_devices_recompute_deadline();
    EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 1);
    EXPECT_EQ(psx_devices_next_event_cycle(), psx_cycle_count + 1);
}

TEST_F(ClockTest, IdleDeadlineIs16384AheadAndChargesBelowItServiceNothing)
{
    psx_advance_cycles(10);
    EXPECT_EQ(psx_next_service_cycle, 10u + 16384u);
    dev.advances.clear();
    psx_advance_cycles(16383);
    EXPECT_TRUE(dev.advances.empty());
    psx_advance_cycles(1);
    EXPECT_EQ(steps(), std::vector<uint32_t>{16384});
    EXPECT_EQ(psx_next_service_cycle, 10u + 2 * 16384u);
}

TEST_F(ClockTest, CompiledCodeBatchCommitsAtItsCeiling)
{
    // Deadline 0: the ceiling is 1, so the first charge commits and services at once.
    psx_cyc_charge(1);
    EXPECT_EQ(psx_cycle_count, 1u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    ASSERT_EQ(psx_next_service_cycle, 1u + 16384u);

    psx_cyc_charge(63);  // one below the ceiling of 64 stays batched
    EXPECT_EQ(g_psx_cyc_batch, 63u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 64u);
    EXPECT_EQ(psx_cycle_count, 1u);
    EXPECT_EQ(psx_get_cycle_count(), 64u);

    psx_cyc_charge(1);  // reaching the ceiling commits batch and charge together
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(psx_cycle_count, 65u);

    // Close to the deadline the ceiling shrinks to the distance.
    psx_advance_cycles(16384 - 65 - 3);
    psx_cyc_charge(2);
    EXPECT_EQ(g_psx_cyc_batch_limit, 4u);
    EXPECT_EQ(g_psx_cyc_batch, 2u);

    psx_cyc_batch_flush();
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(psx_cycle_count, 16384u - 1);
}

TEST_F(ClockTest, ABatchOfOneCycleIsCommittedLikeAnyOther)
{
    psx_advance_cycles(10);
    for (int via_flush : {0, 1}) {
        const uint64_t before = psx_cycle_count;
        g_psx_cyc_bb_defer = 1;
        psx_cyc_charge(1);
        g_psx_cyc_bb_defer = 0;
        ASSERT_EQ(g_psx_cyc_batch, 1u);
        if (via_flush) {
            psx_cyc_batch_flush();
        } else {
            psx_advance_cycles(5);
        }
        EXPECT_EQ(g_psx_cyc_batch, 0u) << via_flush;
        EXPECT_EQ(psx_cycle_count, before + (via_flush ? 1 : 6)) << via_flush;
    }
    g_psx_cycle_fast_limit = 99;  // every service run clears the poll bound
    psx_advance_cycles(20000);
    EXPECT_EQ(g_psx_cycle_fast_limit, 0u);
}

TEST_F(ClockTest, ScaledCompiledChargesBatchUnlessReplayingOrInAService)
{
    psx_guest_cycle_scale_set(2);
    g_psx_gcs_batch = 1;
    psx_advance_cycles(10);
    psx_cyc_charge(1);  // half a cycle: nothing yet
    EXPECT_EQ(psx_get_cycle_count(), 10u);
    psx_cyc_charge(1);  // the second half makes one cycle, batched
    EXPECT_EQ(g_psx_cyc_batch, 1u);
    EXPECT_EQ(psx_cycle_count, 10u);
    psx_cyc_batch_flush();

    g_ls_replay_active = 1;  // a replay outside a scope drops it
    psx_cyc_charge(10);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_get_cycle_count(), 11u);
    ASSERT_EQ(psx_cycle_replay_begin(500), 1);  // inside one it counts
    psx_cyc_charge(10);
    EXPECT_EQ(psx_cycle_count, 505u);
    psx_cycle_replay_end();
    g_ls_replay_active = 0;

    dev.event_at = 50;  // a device charging inside the service run, with the deadline beyond it
    dev.charge_at_event = 6;
    dev.advances.clear();
    const uint64_t synced = psx_devices_synced_cycle();
    psx_advance_cycles(100);
    psx_devices_mmio_sync();
    EXPECT_EQ(dev.fired_at, 50u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(psx_cycle_count, 111u);
    uint64_t stepped = 0;
    for (uint32_t n : steps()) stepped += n;
    EXPECT_EQ(stepped, 111u - synced - 3) << "the scaled charge took 3 cycles of the span";
    g_psx_gcs_batch = 0;
}

TEST_F(ClockTest, BasicBlockDeferralBatchesWithoutCeiling)
{
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(5000);
    psx_cyc_charge(5000);
    EXPECT_EQ(g_psx_cyc_batch, 10000u);
    EXPECT_EQ(psx_cycle_count, 0u);
    g_psx_cyc_bb_defer = 0;
    psx_cyc_batch_flush();
    EXPECT_EQ(psx_cycle_count, 10000u);
}

TEST_F(ClockTest, LocalAccumulatorAbsorbsChargesUntilFlushOrLimit)
{
    uint32_t acc = 0;
    g_psx_cyc_local_acc = &acc;
    psx_cyc_charge(10);
    EXPECT_EQ(acc, 10u);
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(psx_get_cycle_count(), 10u);

    psx_cyc_batch_flush();
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(g_psx_cyc_local_acc, &acc);
    EXPECT_EQ(psx_cycle_count, 10u);

    acc = 1;
    psx_cyc_batch_flush();  // a single held cycle commits too
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(psx_cycle_count, 11u);
    acc = 0x0FFFFFF0;
    psx_cyc_charge(0xF);  // exactly at the limit: still absorbed
    EXPECT_EQ(acc, 0x0FFFFFFFu);
    EXPECT_EQ(psx_cycle_count, 11u);
    acc = 0x0FFFFFF0;
    psx_cyc_charge(0x20);  // would pass the accumulator's limit: the old value commits
    EXPECT_EQ(acc, 0x20u);
    EXPECT_EQ(psx_cycle_count, 11u + 0x0FFFFFF0u);
    EXPECT_EQ(psx_get_cycle_count(), 11u + 0x0FFFFFF0u + 0x20u);
    g_psx_cyc_local_acc = nullptr;
}

TEST_F(ClockTest, BatchThatWouldOverflowIsCommittedAndServicedBeforeTheCharge)
{
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(0xFFFFFFF0u);
    psx_cyc_charge(0xFu);  // exactly 32 bits: still batched
    ASSERT_EQ(g_psx_cyc_batch, 0xFFFFFFFFu);
    psx_cyc_charge(0x20);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(psx_cycle_count, 0xFFFFFFFFull + 0x20);
    ASSERT_FALSE(dev.advances.empty());
    EXPECT_EQ(dev.advances.back().second, 0xFFFFFFFFull);  // the batch alone reached the devices
    g_psx_cyc_bb_defer = 0;

    // A batch that fits with the charge is committed with it in one go.
    SetUp();
    g_psx_cyc_bb_defer = 1;
    psx_cyc_charge(0xFFFFFFF0u);
    g_psx_cyc_bb_defer = 0;
    psx_advance_cycles(0xFu);
    EXPECT_EQ(psx_cycle_count, 0xFFFFFFFFull);
    EXPECT_EQ(dev.advances.back().second, 0xFFFFFFFFull);
}

TEST_F(ClockTest, ChargesFromInsideAServiceRunOnlyMoveTheCounter)
{
    // The service loop runs up to the cycle it started for, so a charge made
    // inside it takes part of that span; one-cycle stepping adds it on top.
    struct Case {
        uint32_t conservative;
        uint64_t counter, stepped;
    };
    for (const Case c : {Case{0, 100, 97}, Case{1, 103, 100}}) {
        SetUp();
        g_event_step_conservative = c.conservative;
        dev.event_at = 50;
        dev.charge_at_event = 3;
        psx_advance_cycles(100);
        EXPECT_EQ(psx_cycle_count, c.counter) << "conservative " << c.conservative;
        EXPECT_EQ(g_psx_cyc_batch, 0u);
        EXPECT_EQ(psx_in_device_service, 0);
        uint64_t stepped = 0;
        for (uint32_t n : steps()) stepped += n;
        EXPECT_EQ(stepped, c.stepped) << "conservative " << c.conservative;
        g_event_step_conservative = 0;
    }
}

TEST_F(ClockTest, ServiceCalledFromADeviceAdvanceReturnsAtOnce)
{
    dev.event_at = 50;
    dev.reenter = true;
    psx_advance_cycles(100);
    EXPECT_EQ(steps(), (std::vector<uint32_t>{49, 1, 50}));
    EXPECT_EQ(psx_in_device_service, 0);
}

TEST_F(ClockTest, IoSyncFlushesBatchAndOnlyRecomputesDeadlineWhenSynced)
{
    psx_advance_cycles(100);
    dev.advances.clear();
    psx_next_service_cycle = 7;
    psx_devices_mmio_sync();
    EXPECT_TRUE(dev.advances.empty());
    EXPECT_EQ(psx_next_service_cycle, 100u + 16384u);

    psx_cyc_charge(20);  // batched
    ASSERT_EQ(g_psx_cyc_batch, 20u);
    psx_devices_mmio_sync();
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(steps(), std::vector<uint32_t>{20});
}

TEST_F(ClockTest, DevicesAreQuietOnlyBeforeTheNextEventAndTheNextService)
{
    psx_advance_cycles(100);
    dev.event_at = 105;
    psx_devices_recompute_deadline();
    EXPECT_EQ(psx_devices_quiet(), 1);
    psx_next_service_cycle = 100;  // a service due on this very cycle
    EXPECT_EQ(psx_devices_quiet(), 0);
    psx_devices_recompute_deadline();
    psx_next_service_cycle = 200;
    g_psx_cyc_batch = 5;  // uncommitted charges reach the event's cycle, the service is later
    EXPECT_EQ(psx_devices_quiet(), 0);
    g_psx_cyc_batch = 0;
    ASSERT_EQ(psx_devices_quiet(), 1);
    g_event_step_conservative = 1;  // stepping and replays keep the plain path
    EXPECT_EQ(psx_devices_quiet(), 0);
    g_event_step_conservative = 0;
    g_ls_replay_active = 1;
    EXPECT_EQ(psx_devices_quiet(), 0);
    g_ls_replay_active = 0;
    g_psx_guest_time_frozen = 1;
    EXPECT_EQ(psx_devices_quiet(), 0);
    g_psx_guest_time_frozen = 0;
}

TEST_F(ClockTest, NextEventCycleIsTakenAgainOnlyWhenTheScheduleMayHaveChanged)
{
    psx_advance_cycles(100);
    psx_devices_mmio_sync();
    const uint64_t vblank = psx_devices_next_event_cycle();
    EXPECT_EQ(vblank, 100u + interrupts_cycles_to_vblank());
    dev.event_at = 150;  // not told: the schedule taken stands
    EXPECT_EQ(psx_devices_next_event_cycle(), vblank);
    psx_write_word(I_MASK, 0);  // a register access takes it again
    EXPECT_EQ(psx_devices_next_event_cycle(), 150u);
    dev.event_at = 140;
    psx_next_service_cycle = 0;  // a service due at once takes it again too
    EXPECT_EQ(psx_devices_next_event_cycle(), 140u);
    psx_write_word(0x1F801128, 20);  // and one that moves an event takes it after the write
    psx_write_word(0x1F801124, 0x0058);
    EXPECT_EQ(psx_devices_next_event_cycle(), psx_cycle_count + 20);
}

TEST_F(ClockTest, LockstepReplayMovesNoDevice)
{
    psx_advance_cycles(100);
    dev.advances.clear();
    EXPECT_EQ(psx_cycle_replay_begin(5000), 0);  // no replay running

    g_ls_replay_active = 1;
    psx_advance_cycles(40);  // outside a scope the charge is dropped
    psx_cyc_charge(40);
    EXPECT_EQ(psx_cycle_count, 100u);

    ASSERT_EQ(psx_cycle_replay_begin(5000), 1);
    EXPECT_EQ(psx_cycle_replay_begin(6000), 0);  // already open
    psx_advance_cycles(30);
    EXPECT_EQ(psx_cycle_count, 5030u);
    EXPECT_EQ(psx_cycle_replay_end(), 5030u);
    EXPECT_EQ(psx_cycle_count, 100u);
    EXPECT_TRUE(dev.advances.empty());
    EXPECT_EQ(psx_cycle_replay_end(), 100u) << "no scope open: the live counter stays";
    EXPECT_EQ(psx_cycle_count, 100u);
    ASSERT_EQ(psx_cycle_replay_begin(7000), 1) << "the scope closed";
    EXPECT_EQ(psx_cycle_replay_end(), 7000u);
}

TEST_F(ClockTest, FrozenTimeMovesOnlyTheDeadlineAndThawsAnOverrunUnchargedScope)
{
    psx_advance_cycles(10);
    dev.advances.clear();
    g_psx_guest_time_frozen = 1;
    s_uncharged_active = 1;
    s_freeze_start = 10;
    s_freeze_limit = 50;

    psx_advance_cycles(20000);
    EXPECT_TRUE(dev.advances.empty());
    EXPECT_EQ(g_psx_guest_time_frozen, 0u);
    EXPECT_EQ(s_uncharged_thawed, 1u);
    EXPECT_EQ(psx_next_service_cycle, 0u);

    psx_advance_cycles(1);  // thawed: the devices catch up
    EXPECT_EQ(steps(), std::vector<uint32_t>{20001});
}

TEST_F(ClockTest, SlowPathUnderFreezeStepsNothingAndThawsAnOverrunScope)
{
    g_event_step_conservative = 1;
    g_psx_guest_time_frozen = 1;
    s_uncharged_active = 1;
    s_freeze_start = 0;
    s_freeze_limit = 20000;
    psx_advance_cycles(10);  // the deadline 0 is reached: bookkeeping only
    EXPECT_EQ(psx_next_service_cycle, 10u + 16384u);
    psx_advance_cycles(16383);  // one short of the deadline: nothing
    EXPECT_EQ(psx_next_service_cycle, 10u + 16384u);
    EXPECT_EQ(psx_cycle_count, 16393u);
    psx_advance_cycles(1);
    EXPECT_EQ(psx_next_service_cycle, 16394u + 16384u);
    EXPECT_EQ(g_psx_guest_time_frozen, 1u);
    psx_advance_cycles(16384);  // past the limit: the scope thaws
    EXPECT_EQ(g_psx_guest_time_frozen, 0u);
    EXPECT_EQ(s_uncharged_thawed, 1u);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_TRUE(dev.advances.empty());
    EXPECT_EQ(psx_cycle_count, 32778u);
    psx_advance_cycles(2);  // thawed, still stepping one cycle at a time
    EXPECT_EQ(steps(), (std::vector<uint32_t>{1, 1}));
    g_event_step_conservative = 0;
}

// A restored clock may stand on its edge already; one-cycle stepping fires it
// before the devices take their first step, not a cycle late.
TEST_F(ClockTest, OneCycleSteppingFiresAnEdgeDueBeforeItsFirstStep)
{
    ASSERT_EQ(interrupts_set_cycles_since_vblank(interrupts_get_cycles_since_vblank() + interrupts_cycles_to_vblank()), 0);
    const uint64_t vblanks = g_vblank_raise_count;
    g_event_step_conservative = 1;
    psx_advance_cycles_slow(2);
    g_event_step_conservative = 0;
    EXPECT_EQ(steps(), (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(dev.vblanks_seen, (std::vector<uint64_t>{vblanks + 1, vblanks + 1}));
}

TEST_F(ClockTest, SteppingSwitchedOffMidwayFinishesInStepsToTheVblank)
{
    psx_advance_cycles(interrupts_cycles_to_vblank() - 5);
    dev.advances.clear();
    const uint64_t vblanks = g_vblank_raise_count;
    g_event_step_conservative = 1;
    dev.stop_conservative = true;
    psx_advance_cycles(100);
    EXPECT_EQ(steps(), (std::vector<uint32_t>{1, 4, 95}));
    EXPECT_EQ(g_vblank_raise_count, vblanks + 1);
    EXPECT_EQ(psx_next_service_cycle, 0u);  // every later charge comes back to the slow path once more

    // Called with neither switch on, the slow path commits like a plain charge.
    dev.stop_conservative = false;
    dev.advances.clear();
    psx_advance_cycles_slow(0);
    EXPECT_TRUE(dev.advances.empty());
    const uint64_t before = psx_cycle_count;
    psx_advance_cycles_slow(7);
    EXPECT_EQ(psx_cycle_count, before + 7);
    EXPECT_EQ(steps(), std::vector<uint32_t>{7});
}

int overrun_calls;
void count_overrun() { ++overrun_calls; }

TEST_F(ClockTest, FreezeLimitIsPassedOnlyWhenFrozenTimeExceedsIt)
{
    struct Case {
        uint64_t limit, elapsed;
        uint8_t uncharged;
        bool thawed;
        int overruns;
    };
    const Case cases[] = {
        {0, 1000000, 1, false, 0},  // no limit
        {50, 50, 1, false, 0},
        {50, 51, 1, true, 0},
        {50, 51, 0, false, 1},  // not an uncharged scope: the overrun callback, once
        {50, 51, 2, false, 1},
    };
    for (const Case& c : cases) {
        SetUp();
        overrun_calls = 0;
        g_psx_guest_time_frozen = 1;
        s_uncharged_active = c.uncharged;
        s_freeze_start = 1000;
        s_freeze_limit = c.limit;
        s_freeze_overrun = count_overrun;
        g_psx_cycle_fast_limit = 77;
        psx_cycle_count = 1000 + c.elapsed;
        psx_devices_mmio_sync();
        EXPECT_EQ(g_psx_guest_time_frozen, c.thawed ? 0u : 1u) << c.limit << " " << c.elapsed;
        EXPECT_EQ(s_uncharged_thawed, c.thawed ? 1u : 0u);
        EXPECT_EQ(s_freeze_limit, c.thawed ? 0u : c.limit);
        EXPECT_EQ(psx_next_service_cycle, c.thawed ? 0u : 1000 + c.elapsed + 16384);
        EXPECT_EQ(overrun_calls, c.overruns);
        EXPECT_EQ(g_psx_cycle_fast_limit, 0u);
        EXPECT_TRUE(dev.advances.empty());
        if (!c.thawed) {
            EXPECT_EQ(psx_devices_quiet(), 0) << "frozen time is never quiet";
            psx_devices_mmio_sync();
            EXPECT_EQ(overrun_calls, c.overruns);
            EXPECT_TRUE(dev.advances.empty());
        }
    }
}

TEST_F(ClockTest, FreezeOverrunCallbackRunsOnce)
{
    overrun_calls = 0;
    g_psx_guest_time_frozen = 1;
    s_freeze_start = 0;
    s_freeze_limit = 10;
    s_freeze_overrun = count_overrun;
    psx_advance_cycles(100);
    psx_advance_cycles(100);
    psx_devices_mmio_sync();
    EXPECT_EQ(overrun_calls, 1);
    EXPECT_EQ(g_psx_guest_time_frozen, 1u);
    EXPECT_EQ(psx_next_service_cycle, 200u + 16384u);
}

// A mod's guest call that ran past its limit is charged again; a render pass
// that guest code begins from there is still held by its own watchdog.
TEST_F(ClockTest, RenderPassInsideAThawedUnchargedCallKeepsItsWatchdog)
{
    PsxCycleFreezeState call{}, pass{};
    overrun_calls = 0;
    psx_advance_cycles(700);
    ASSERT_EQ(psx_cycle_uncharged_begin(&call, 1000), 1);
    psx_advance_cycles(20000);
    ASSERT_EQ(g_psx_guest_time_frozen, 0u);
    ASSERT_EQ(psx_cycle_freeze_begin(&pass, 100, count_overrun), 1);
    psx_advance_cycles(40000);
    EXPECT_EQ(overrun_calls, 1);
    EXPECT_NE(g_psx_guest_time_frozen, 0u) << "the pass's guest time stays frozen";
    psx_cycle_freeze_end(&pass);
    EXPECT_EQ(psx_cycle_count, 20700u);
    EXPECT_EQ(psx_cycle_uncharged_end(&call), 0);
    EXPECT_EQ(psx_cycle_count, 20700u);
}

TEST_F(ClockTest, RestoreForgetsCountersReadAheadOfTheService)
{
    psx_advance_cycles(100);
    psx_devices_mmio_sync();
    psx_advance_cycles(50);  // no service due
    ASSERT_EQ(psx_devices_synced_cycle(), 100u);
    EXPECT_EQ(psx_read_half(0x1F801100), 150u);  // a quiet read brings only the counters up
    psx_cycles_resync_after_restore();  // the image's counters stand at the restored counter
    psx_advance_cycles(10);
    EXPECT_EQ(psx_read_half(0x1F801100), 160u);
}

TEST_F(ClockTest, BootResetForgetsEverythingTheClockHeld)
{
    uint32_t acc = 5;
    psx_advance_cycles(30000);
    g_psx_cyc_local_acc = &acc;
    g_psx_cyc_batch = 3;
    g_psx_cyc_batch_limit = 64;
    g_psx_cyc_bb_defer = 1;
    psx_in_device_service = 1;
    g_psx_cycle_fast_limit = 8;
    psx_cycles_reset_for_boot();
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(psx_cycle_count, 0u);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(psx_in_device_service, 0);
    EXPECT_EQ(g_psx_cycle_fast_limit, 0u);
    EXPECT_EQ(psx_devices_synced_cycle(), 0u);
    EXPECT_NE(psx_state_section(psxclock::STATE_SECTION), nullptr);

    // Counters a read brought ahead of the devices count on from the new start.
    psx_write_word(0x1F801124, 0);  // counter 2 on the system clock
    psx_advance_cycles(1);
    psx_devices_mmio_sync();
    psx_cycle_count += 30;  // charged, not yet serviced
    ASSERT_EQ(psx_read_half(0x1F801120), 31u);
    ASSERT_EQ(psx_devices_synced_cycle(), 1u) << "read ahead of the devices";
    psx_cycles_reset_for_boot();
    psx_advance_cycles(10);
    EXPECT_EQ(psx_read_half(0x1F801120), 41u);
}

TEST_F(ClockTest, CountSectionCarriesUncommittedChargesAndDropsTheScaleFraction)
{
    const PsxStateSection* section = psx_state_section(psxclock::STATE_SECTION);
    ASSERT_NE(section, nullptr);
    ASSERT_EQ(section->bytes(), 8u);
    const uint8_t image[8] = {0x44, 0x33, 0x22, 0x11, 0x01, 0, 0, 0};
    g_psx_gcs_frac = 0x1234;
    EXPECT_EQ(section->read(image, 7), 0);
    EXPECT_EQ(g_psx_gcs_frac, 0x1234u) << "a refused section changes nothing";
    ASSERT_EQ(section->read(image, 8), 1);
    EXPECT_EQ(psx_cycle_count, 0x111223344ull);
    EXPECT_EQ(g_psx_gcs_frac, 0u);
}

uint64_t idle_resync_cycle;
int pump_rebases;

TEST_F(ClockTest, RestoreResyncsDevicesToTheRestoredCounter)
{
    static const PsxClockRestoreHooks hooks = {[](uint64_t cycle) { idle_resync_cycle = cycle; },
                                               [] { ++pump_rebases; }};
    psx_clock_restore_hooks_install(&hooks);
    idle_resync_cycle = 0;
    pump_rebases = 0;
    psx_advance_cycles(100);
    dev.advances.clear();
    uint32_t acc = 9;
    g_psx_cyc_local_acc = &acc;
    g_psx_cyc_batch = 4;
    g_psx_cyc_batch_limit = 64;
    g_psx_cyc_bb_defer = 1;
    g_psx_cycle_fast_limit = 123;
    psx_in_device_service = 1;
    psx_cycle_count = 900000;  // a state image restored the counter
    psx_cycles_resync_after_restore();
    EXPECT_EQ(acc, 0u);
    EXPECT_EQ(g_psx_cyc_local_acc, nullptr);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_psx_cyc_batch_limit, 0u);
    EXPECT_EQ(g_psx_cyc_bb_defer, 0);
    EXPECT_EQ(g_psx_cycle_fast_limit, 0u);
    EXPECT_EQ(psx_next_service_cycle, 0u);
    EXPECT_EQ(psx_in_device_service, 0);
    EXPECT_EQ(psx_devices_synced_cycle(), 900000u);
    EXPECT_EQ(idle_resync_cycle, 900000u);
    EXPECT_EQ(pump_rebases, 1);
    EXPECT_EQ(psx_devices_quiet(), 0) << "the schedule is taken again";
    psx_advance_cycles(5);
    EXPECT_EQ(steps(), std::vector<uint32_t>{5});
}

TEST_F(ClockTest, CyclesToNextEventFollowsTheInterruptMask)
{
    EXPECT_EQ(cycles_to_next_event(), NO_EVENT);
    psx_write_word(I_MASK, 1);
    psx_advance_cycles(1000);
    psx_devices_mmio_sync();
    EXPECT_EQ(cycles_to_next_event(), 564480u - 1000u);
    psx_write_word(0x1F801128, 300);
    psx_write_word(0x1F801124, 0x0058);
    EXPECT_EQ(cycles_to_next_event(), 564480u - 1000u);  // counter 2 not enabled in I_MASK
    psx_write_half(I_MASK, 1 | 1 << 6);
    EXPECT_EQ(cycles_to_next_event(), 300u);
}

TEST_F(ClockTest, InstructionStepCountsDownAnArmedLoadInterlock)
{
    CPUState cpu{};
    cpu.load_last_dest = 8;  // a load into r8 just retired with a countdown of 2
    cpu.load_stall_arm = 2;
    cpu.load_stall_reg = 0;
    psx_cyc_step(&cpu);  // charges the base cycle, arms r8
    EXPECT_EQ(psx_get_cycle_count(), 1u);
    EXPECT_EQ(cpu.load_stall[8], 2u);
    EXPECT_EQ(cpu.load_stall_reg, 8u);
    EXPECT_EQ(cpu.load_prev_dest, 8u);
    EXPECT_EQ(cpu.load_last_dest, 32u);

    psx_cyc_step(&cpu);  // absorbed by the countdown
    psx_cyc_step(&cpu);
    EXPECT_EQ(psx_get_cycle_count(), 1u);
    psx_cyc_step(&cpu);
    EXPECT_EQ(psx_get_cycle_count(), 2u);

    cpu.load_stall[8] = 3;
    psx_cyc_step(&cpu, 1u << 8);  // r8 read: the interlock is gone afterwards
    EXPECT_EQ(cpu.load_stall[8], 0u);
}

TEST_F(ClockTest, ConservativeSteppingSwitchReadsFirstCharacter)
{
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "10", 1);
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, 1u);
    g_event_step_conservative = 0;
    setenv("PSX_EVENT_STEP_CONSERVATIVE", "01", 1);
    psx_event_step_conservative_env_init();
    EXPECT_EQ(g_event_step_conservative, 0u);
    unsetenv("PSX_EVENT_STEP_CONSERVATIVE");
    EXPECT_EQ(psx_event_step_conservative_env_init(), nullptr);
    EXPECT_EQ(g_event_step_conservative, 0u);
}

std::vector<std::pair<uint64_t, uint32_t>> samples;
void sample_hook(uint64_t cycle, uint32_t k, uint32_t) { samples.push_back({cycle, k}); }

TEST_F(ClockTest, CycleProfileSamplesAtItsPeriod)
{
    samples.clear();
    psx_cycle_sample_period = 1000;
    psx_cycle_sample_hook = sample_hook;
    psx_advance_cycles(1);    // arms at 1001
    psx_advance_cycles(999);  // the deadline waits for the sample cycle
    EXPECT_TRUE(samples.empty());
    EXPECT_EQ(psx_next_service_cycle, 1001u);
    psx_advance_cycles(2500);  // 3500: samples 1001, 2001, 3001 at once
    ASSERT_EQ(samples.size(), 1u);
    EXPECT_EQ(samples[0], (std::pair<uint64_t, uint32_t>{3500, 3}));
    psx_advance_cycles(400);  // 3900: the next sample is at 4001
    EXPECT_EQ(samples.size(), 1u);
    psx_advance_cycles(200);
    ASSERT_EQ(samples.size(), 2u);
    EXPECT_EQ(samples[1], (std::pair<uint64_t, uint32_t>{4100, 1}));
    psx_advance_cycles(901);  // 5001: on the sample cycle itself
    ASSERT_EQ(samples.size(), 3u);
    EXPECT_EQ(samples[2], (std::pair<uint64_t, uint32_t>{5001, 1}));

    // A shorter period re-arms a sample lying more than one period ahead.
    psx_cycle_sample_period = 100;
    psx_devices_service_to_now();  // 5001: the sample at 6001 is re-armed at 5101
    EXPECT_EQ(psx_next_service_cycle, 5101u);
    psx_advance_cycles(100);
    ASSERT_EQ(samples.size(), 4u);
    EXPECT_EQ(samples[3], (std::pair<uint64_t, uint32_t>{5101, 1}));

    // Sampling switched off: a sample still ahead no longer holds the deadline.
    psx_cycle_sample_period = 0;
    psx_devices_recompute_deadline();
    EXPECT_EQ(psx_next_service_cycle, 5101u + 16384u);
    psx_cycle_sample_period = 1;
    psx_devices_service_to_now();
    EXPECT_EQ(psx_next_service_cycle, 5102u);
    psx_cycle_sample_period = 100;

    // Without a hook or without a period nothing is sampled or waited for.
    psx_cycle_sample_hook = nullptr;
    psx_advance_cycles(20000);
    psx_advance_cycles(300);
    EXPECT_EQ(psx_next_service_cycle, psx_cycle_count + 16384 - 300);
    psx_cycle_sample_hook = sample_hook;
    psx_cycle_sample_period = 0;
    psx_advance_cycles(20000);
    EXPECT_EQ(samples.size(), 4u);
    psx_cycle_sample_hook = nullptr;
}

}  // namespace
