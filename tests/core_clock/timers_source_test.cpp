// Source-profile counters: switched on by the environment for timing comparisons.
#include <cstdlib>
#include <vector>

#include "machine_fixture.h"
#include "tests/support/halts.h"

namespace {

using namespace timer_mode;

constexpr uint32_t T0 = 0x1F801100, T1 = 0x1F801110, T2 = 0x1F801120;

void set_profile(bool timer2)
{
    setenv("PSX_TIMER1_MODEL", "calderine-2.2.2", 1);
    setenv("PSX_INPUT_ROUTE_FIELD_MODEL", "calderine-2.2.2-ntsc-raster", 1);
    setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
    if (timer2) setenv("PSX_TIMER2_MODEL", "calderine-2.2.2", 1);
}

void clear_profile()
{
    for (const char* v : {"PSX_TIMER1_MODEL", "PSX_TIMER2_MODEL", "PSX_INPUT_ROUTE_FIELD_MODEL", "PSX_INPUT_ROUTE_FILE"})
        unsetenv(v);
}

struct TimersSourceTest : MachineTest {
    void SetUp() override
    {
        MachineTest::SetUp();
        set_profile(true);
        testing::internal::CaptureStderr();
        timers_init();
        banner = testing::internal::GetCapturedStderr();
    }
    void TearDown() override
    {
        clear_profile();
        MachineTest::TearDown();
    }
    std::string banner;
};

using TimersSourceDeathTest = TimersSourceTest;

TEST(TimersSourceConfigDeathTest, MisconfiguredProfilesStopWithStatusFour)
{
    clear_profile();
    setenv("PSX_TIMER1_MODEL", "calderine-2.2.1", 1);
    EXPECT_EXIT(run_as_host([&] { timers_init(); }), testing::ExitedWithCode(4),
                "\\[timer1-source-clock\\] requires named model, file route and NTSC raster clock");
    clear_profile();
    setenv("PSX_TIMER2_MODEL", "calderine-2.2.2", 1);
    EXPECT_EXIT(run_as_host([&] { timers_init(); }), testing::ExitedWithCode(4),
                "\\[timer2-source-clock\\] requires named model and source timer1 profile");
    clear_profile();
    timers_init();
    EXPECT_EQ(timers_source_active(), 0);
}

TEST_F(TimersSourceTest, Timer1CountsRasterEventsAndFollowsSyncModes)
{
    EXPECT_NE(banner.find("[timer1-source-clock] experimental source-profile timer1"), std::string::npos);
    EXPECT_NE(banner.find("[timer2-source-clock] experimental source-profile timer2"), std::string::npos);
    EXPECT_EQ(timers_source_active(), 1);
    EXPECT_EQ(timers_source_raster_enabled(), 1u);

    psx_write_word(T1 + 8, 1000);
    psx_write_word(T1 + 4, CLOCK_SOURCE_A);  // hblank source, free running
    EXPECT_EQ(timers_source_hblank_counter_read(T1), 1);
    EXPECT_EQ(timers_source_hblank_counter_read(T0), 0);
    for (int i = 0; i < 3; ++i) timers_source_raster_event(nullptr, 100 + i, timers_source::RASTER_HBLANK, 0);
    EXPECT_EQ(psx_read_half(T1), 3u);

    psx_write_word(T1 + 4, 0);  // system clock: counted up to each raster event
    timers_source_raster_finish(500);
    EXPECT_EQ(psx_read_half(T1), 500u - 102u);

    // Sync mode 1: a falling vertical-blank edge resets the count.
    timers_source_raster_event(nullptr, 600, timers_source::RASTER_VBLANK_LEVEL, 1);
    psx_write_word(T1 + 4, SYNC_ENABLE | (1u << SYNC_MODE_SHIFT));
    timers_source_raster_event(nullptr, 650, timers_source::RASTER_VBLANK_LEVEL, 0);
    timers_source_raster_finish(700);
    EXPECT_EQ(psx_read_half(T1), 50u);

    // Sync mode 3: waits for a rising then a falling edge before counting.
    psx_write_word(T1 + 4, SYNC_ENABLE | (3u << SYNC_MODE_SHIFT));
    timers_source_raster_finish(800);
    EXPECT_EQ(psx_read_half(T1), 0u);
    timers_source_raster_event(nullptr, 900, timers_source::RASTER_VBLANK_LEVEL, 1);
    timers_source_raster_event(nullptr, 1000, timers_source::RASTER_VBLANK_LEVEL, 0);
    timers_source_raster_finish(1040);
    EXPECT_EQ(psx_read_half(T1), 40u);
}

TEST_F(TimersSourceTest, Timer1TargetHitAndModeReadFlags)
{
    psx_write_word(T1 + 8, 10);
    psx_write_word(T1 + 4, RESET_AT_TARGET);
    timers_source_raster_finish(25);
    EXPECT_EQ(psx_read_half(T1), 5u);  // 25 mod 10
    EXPECT_TRUE(psx_read_half(T1 + 4) & REACHED_TARGET);
    EXPECT_FALSE(psx_read_half(T1 + 4) & REACHED_TARGET);
    psx_write_word(T1, 10);  // writing the target value hits it
    EXPECT_EQ(psx_read_half(T1), 0u);
}

TEST_F(TimersSourceDeathTest, Timer1RefusesWhatItDoesNotModel)
{
    EXPECT_EXIT(run_as_host([&] { psx_write_word(T1 + 4, 0x0058); }), testing::ExitedWithCode(4),
                "\\[timer1-source-clock\\] IRQ-enabled mode 0x0058 unsupported");
    EXPECT_EXIT(run_as_host([&] { psx_write_word(T1 + 0xC, 7); }), testing::ExitedWithCode(4), "IRQ-enabled mode 0x0007 unsupported");
    timers_source_raster_finish(1000);
    EXPECT_EXIT(run_as_host([&] { timers_source_raster_finish(999); }), testing::ExitedWithCode(4),
                "\\[timer1-source-clock\\] invalid ordered clock interval");
    EXPECT_EXIT(run_as_host([&] { psx_write_word(T0 + 4, 0x0010); }), testing::ExitedWithCode(4),
                "\\[timer2-source-clock\\] timer0 IRQ modes unsupported in combined source profile");
}

TEST_F(TimersSourceTest, Timer2RaisesAtItsDeadlineThroughTheScheduler)
{
    const uint64_t before = g_timer_irq_fired[2];
    psx_write_word(T2 + 8, 100);
    psx_write_word(T2 + 4, 0x0058);  // reset at target, interrupt on target, repeat
    EXPECT_EQ(psx_next_service_cycle, 0u);  // a register write asks for a service at once
    EXPECT_EQ(timers_cycles_to_irq(0), 100u);  // mask bit 6 is not consulted
    psx_advance_cycles(99);
    EXPECT_EQ(psx_read_word(I_STAT) & (1u << 6), 0u);
    psx_advance_cycles(1);
    EXPECT_EQ(psx_read_word(I_STAT) & (1u << 6), 1u << 6);
    EXPECT_EQ(g_timer_irq_fired[2], before + 1);
    psx_write_word(I_STAT, 0);
    psx_advance_cycles(100);
    EXPECT_EQ(psx_read_word(I_STAT) & (1u << 6), 1u << 6);  // repeat: again at the next target
    EXPECT_EQ(g_timer_irq_fired[2], before + 2);

    psx_write_word(T2 + 4, 0x0018);  // one-shot: the latch holds after the first
    psx_advance_cycles(300);
    EXPECT_EQ(g_timer_irq_fired[2], before + 3);
}

TEST_F(TimersSourceTest, Timer2DividedClockAndSnapshotView)
{
    psx_write_word(T2 + 4, CLOCK_SOURCE_B);  // system clock / 8, no interrupt
    psx_advance_cycles(8 * 5 + 3);
    uint16_t v[3], t[3];
    uint32_t m[3], tg[3], f[3];
    timers_get_snapshot(v, m, t, tg, f);  // evaluates the pending cycles on a copy
    EXPECT_EQ(v[2], 5u);
    EXPECT_EQ(f[2], 3u);
    EXPECT_EQ(psx_read_half(T2), 5u);
}

TEST_F(TimersSourceDeathTest, Timer2StopsWhenTheSchedulerCrossesItsDeadline)
{
    EXPECT_EXIT(run_as_host([&] { timers_advance(1025); }), testing::ExitedWithCode(4),
                "\\[timer2-source-clock\\] scheduler crossed timer deadline");
    timers_advance(1000);  // what has elapsed counts against the deadline
    EXPECT_EXIT(run_as_host([&] { timers_advance(25); }), testing::ExitedWithCode(4), "scheduler crossed timer deadline");
}

TEST_F(TimersSourceTest, WireBlockRoundTripsAndRefusesBadInput)
{
    psx_write_word(T2 + 8, 700);
    psx_write_word(T2 + 4, 0x0058);
    psx_write_word(T1 + 4, CLOCK_SOURCE_A);
    timers_source_raster_event(nullptr, 10, timers_source::RASTER_HBLANK, 0);
    psx_advance_cycles(123);

    ASSERT_EQ(timers_source_wire_bytes(), 60u);
    std::vector<uint8_t> saved(60);
    EXPECT_EQ(timers_source_wire_write(saved.data()), saved.data() + 60);

    EXPECT_EQ(timers_source_perturb("timer1_counter"), 0);
    EXPECT_EQ(timers_source_perturb("timer2_counter"), 1);
    std::vector<uint8_t> changed(60);
    timers_source_wire_write(changed.data());
    EXPECT_NE(changed, saved);

    EXPECT_EQ(timers_source_wire_read(nullptr, 60), 0);
    EXPECT_EQ(timers_source_wire_read(saved.data(), 59), 0);
    std::vector<uint8_t> bad = saved;
    bad[52] = 0xFF;  // elapsed beyond the deadline
    bad[53] = 0xFF;
    EXPECT_EQ(timers_source_wire_read(bad.data(), 60), 0);

    EXPECT_EQ(timers_source_wire_read(saved.data(), 60), 1);
    std::vector<uint8_t> again(60);
    timers_source_wire_write(again.data());
    EXPECT_EQ(again, saved);
    EXPECT_EQ(saved[0] | saved[1] << 8, int(CLOCK_SOURCE_A | REACHED_TARGET));  // timer 1 mode first; target 0 hit at once
}

}  // namespace

namespace {

using namespace timer_mode;

// Timer 2's evaluation over its mode rules: stopped modes, the target and wrap
// interrupts, one-shot against repeat, reset at target and the counter's flags.
TEST_F(TimersSourceTest, Timer2FollowsEachModeRule)
{
    // The wire block shows the one-shot latch and the cycles to the next flush.
    // The remainder modulo 8 is kept on every clock but source A.
    struct Row {
        const char* name;
        uint32_t target, mode;
        int value;  // written after the mode, -1 for none
        uint32_t cycles;
        uint32_t want_value, want_flags, want_sub, want_irqs, want_latch, want_deadline;
    };
    const Row rows[] = {
        {"sync enable stops it, the divided clock's remainder kept", 100, SYNC_ENABLE | CLOCK_SOURCE_B | IRQ_ON_TARGET, -1, 1024 + 13, 0, 0, 5, 0, 0, 1024},
        {"source A counts nothing", 100, CLOCK_SOURCE_A, -1, 50, 0, 0, 0, 0, 0, 1024},
        {"wrap interrupt", 0x100, IRQ_ON_WRAP, 0xFFF0, 0x20, 0x10, REACHED_WRAP, 0, 1, 1, 1024},
        {"wrap interrupt, one-shot over two wraps", 0x100, IRQ_ON_WRAP, 0xFFF0, 0x10010, 0, REACHED_TARGET | REACHED_WRAP, 0, 1, 1, 1024},
        {"wrap interrupt, repeat over two wraps", 0x100, IRQ_ON_WRAP | IRQ_REPEAT, 0xFFF0, 0x10010, 0,
         REACHED_TARGET | REACHED_WRAP, 0, 2, 1, 1024},
        {"target interrupt past a wrap", 0x10, IRQ_ON_TARGET, 0xFFF0, 0x30, 0x20, REACHED_TARGET | REACHED_WRAP, 0, 1, 1, 1024},
        // Repeat frees the latch at every step that counts.
        {"target interrupt, repeat", 0x10, IRQ_ON_TARGET | IRQ_REPEAT, 0xFFF0, 0x30, 0x20, REACHED_TARGET | REACHED_WRAP, 0, 1, 0, 1024},
        // Target 0 is hit by the mode write itself, then again by the wrap.
        {"target 0: the write and the wrap", 0, IRQ_ON_TARGET, 0xFFF0, 0x20, 0x10, REACHED_TARGET | REACHED_WRAP, 0, 2, 1, 1024},
        {"reset at target never wraps", 5, RESET_AT_TARGET | IRQ_ON_WRAP, -1, 7, 2, REACHED_TARGET, 7, 0, 0, 3},
        {"reset at target 0 holds at 0", 0, RESET_AT_TARGET | IRQ_ON_WRAP, -1, 100, 0, REACHED_TARGET, 4, 0, 0, 1},
        {"divided clock reaches its target", 3, IRQ_ON_TARGET | CLOCK_SOURCE_B, -1, 8 * 3 + 2, 3, REACHED_TARGET, 2, 1, 1, 1024},
        {"divided clock part way: the deadline less the remainder", 3, IRQ_ON_TARGET | CLOCK_SOURCE_B, -1, 8 + 2, 1, 0, 2, 0, 0, 14},
        {"free running, no interrupt asked", 0x10, 0, 0xFFF0, 0x30, 0x20, REACHED_TARGET | REACHED_WRAP, 0, 0, 0, 1024},
        {"no interrupt asked: no deadline before the wrap", 0x10, 0, 0xFFF0, 0x0C, 0xFFFC, 0, 4, 0, 0, 1024},
        {"wrap interrupt: the deadline is the wrap", 0x10, IRQ_ON_WRAP, 0xFFF0, 0x0C, 0xFFFC, 0, 4, 0, 0, 4},
        // Target 0 is passed at the wrap: both flags, and the wrap interrupt.
        {"target 0 passed at the wrap, wrap interrupt", 0, IRQ_ON_WRAP, 0xFFF0, 0x10, 0, REACHED_TARGET | REACHED_WRAP, 0, 1, 1, 1024},
        {"reset at target 0 passed at the wrap", 0, RESET_AT_TARGET | IRQ_ON_TARGET, 0xFFF0, 0x10, 0, REACHED_TARGET | REACHED_WRAP, 0, 2, 1, 1024},
        {"target 0xFFFF reached is no wrap", 0xFFFF, 0, 0xFFF0, 0x0F, 0xFFFF, REACHED_TARGET, 7, 0, 0, 1024},
        {"0xFFFF short of the target is no wrap", 0x10, 0, 0xFFF0, 0x0F, 0xFFFF, 0, 7, 0, 0, 1024},
        {"reset at target, counting above the target", 0x10, RESET_AT_TARGET, 0x20, 5, 0x25, 0, 5, 0, 0, 1024},
        // Repeat: a step that wraps frees the latch its own interrupt set, one that only passes the target does not.
        {"repeat, target 0 passed at the wrap", 0, IRQ_ON_TARGET | IRQ_REPEAT, 0xFFF0, 0x10, 0, REACHED_TARGET | REACHED_WRAP, 0, 2, 0, 1024},
        {"repeat, wrap interrupt passing target 0", 0, IRQ_ON_WRAP | IRQ_REPEAT, 0xFFF0, 0x10, 0, REACHED_TARGET | REACHED_WRAP, 0, 1, 0, 1024},
        {"repeat, target reached without a wrap", 0x10, IRQ_ON_TARGET | IRQ_REPEAT, -1, 0x10, 0x10, REACHED_TARGET, 0, 1, 1, 1024},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        testing::internal::CaptureStderr();
        timers_init();
        testing::internal::GetCapturedStderr();
        psx_write_word(I_STAT, 0);
        const uint64_t before = g_timer_irq_fired[2];
        psx_write_word(T2 + 8, r.target);
        psx_write_word(T2 + 4, r.mode);
        if (r.value >= 0) {
            psx_write_word(T2, uint32_t(r.value));
        }
        psx_advance_cycles(r.cycles);
        uint16_t v[3], t[3];
        uint32_t m[3], tg[3], f[3];
        timers_get_snapshot(v, m, t, tg, f);
        EXPECT_EQ(v[2], r.want_value);
        EXPECT_EQ(m[2], r.mode | r.want_flags);
        EXPECT_EQ(f[2], r.want_sub);
        EXPECT_EQ(g_timer_irq_fired[2] - before, r.want_irqs);
        EXPECT_EQ((psx_read_word(I_STAT) >> 6) & 1u, r.want_irqs ? 1u : 0u);
        EXPECT_EQ(psx_read_half(T2 + 8), r.target);
        EXPECT_EQ(psx_read_half(T2 + 0xC), 0u);
        uint8_t wire[60];
        timers_source_wire_write(wire);
        auto word = [&](int at) { return uint32_t(wire[at] | wire[at + 1] << 8 | wire[at + 2] << 16 | uint32_t(wire[at + 3]) << 24); };
        EXPECT_EQ(word(44), r.want_latch);
        EXPECT_EQ(word(48), 1u);  // armed by the mode write
        EXPECT_EQ(word(56), r.want_deadline);
    }
}

// A mode read clears the wrap flag, and the target flag once the counter has left the target.
TEST_F(TimersSourceTest, Timer2ModeReadClearsItsFlags)
{
    psx_write_word(T2 + 8, 0x10);
    psx_write_word(T2 + 4, 0);
    psx_write_word(T2, 0xFFF0);
    psx_advance_cycles(0x10);  // wrapped to 0, target not yet passed
    EXPECT_EQ(psx_read_half(T2 + 4), REACHED_WRAP);
    EXPECT_EQ(psx_read_half(T2 + 4), 0u);
    psx_advance_cycles(0x10);  // sits on the target: its flag stays through a read
    EXPECT_EQ(psx_read_half(T2 + 4), REACHED_TARGET);
    EXPECT_EQ(psx_read_half(T2 + 4), REACHED_TARGET);
    psx_advance_cycles(1);
    EXPECT_EQ(psx_read_half(T2 + 4), REACHED_TARGET);
    EXPECT_EQ(psx_read_half(T2 + 4), 0u);
}

// The counter waits for its first mode write; a mode write starts it from 0; a
// value written onto the target hits it, resetting with reset at target.
TEST_F(TimersSourceTest, Timer2WritesArmResetAndHitTheTarget)
{
    psx_write_word(T2 + 8, 0x20);
    psx_write_word(T2, 5);
    psx_advance_cycles(100);
    EXPECT_EQ(psx_read_half(T2), 5u);
    psx_write_word(T2 + 4, 0);
    EXPECT_EQ(psx_read_half(T2), 0u);
    psx_advance_cycles(7);
    EXPECT_EQ(psx_read_half(T2), 7u);

    const uint64_t before = g_timer_irq_fired[2];
    static std::vector<uint32_t> events;  // kind, code, value of each event recorded
    events.clear();
    const auto saved_record = g_diag_services.event_ring_record_aux;
    g_diag_services.event_ring_record_aux = [](int32_t kind, uint32_t code, uint32_t value) {
        events.insert(events.end(), {uint32_t(kind), code, value});
    };
    psx_write_word(T2 + 4, RESET_AT_TARGET | IRQ_ON_TARGET);
    psx_write_word(T2, 0x20);
    g_diag_services.event_ring_record_aux = saved_record;
    EXPECT_EQ(events, (std::vector<uint32_t>{10, 26, 0}));  // fired, timer 2, the value after the reset
    EXPECT_EQ(psx_read_half(T2), 0u);
    EXPECT_EQ(g_timer_irq_fired[2], before + 1);
    EXPECT_EQ(psx_read_word(I_STAT) & (1u << 6), 1u << 6);
    psx_write_word(I_STAT, 0);
    psx_advance_cycles(0x20);  // one-shot: the latch set by the write holds
    EXPECT_EQ(g_timer_irq_fired[2], before + 1);
    EXPECT_EQ(psx_read_half(T2 + 4), RESET_AT_TARGET | IRQ_ON_TARGET | REACHED_TARGET);

    // A target write takes a new deadline, and one onto the value hits it.
    psx_write_word(T2 + 4, IRQ_ON_TARGET);
    psx_write_word(T2 + 8, 0x300);
    psx_write_word(T2 + 8, 10);
    psx_advance_cycles(10);
    EXPECT_EQ(g_timer_irq_fired[2], before + 2);
    psx_write_word(T2 + 8, 10);  // one-shot: no second interrupt
    EXPECT_EQ(g_timer_irq_fired[2], before + 2);
    psx_write_word(T2 + 4, 0);
    psx_advance_cycles(5);
    psx_write_word(T2 + 8, 5);
    EXPECT_EQ(psx_read_half(T2 + 4), REACHED_TARGET);
    EXPECT_EQ(psx_read_half(T2), 5u);
}

}  // namespace

namespace {

// Counter 0 stays the standard model's beside both source clocks: its
// registers are its own, it counts the cycles, and a snapshot shows it with
// the source clocks' counters in slots 1 and 2 (no toggle, their own
// remainder).
TEST_F(TimersSourceTest, TheStandardCounterRunsBesideBothSourceClocks)
{
    const uint16_t values[3] = {0, 0x111, 0x222};
    const uint32_t modes[3] = {0, 0x0100, 0x0100}, toggles[3] = {1, 1, 1}, fracs[3] = {0, 3, 5};
    const uint16_t targets[3] = {0x0AAA, 0x0BBB, 0x0CCC};
    timers_set_snapshot(values, modes, targets, toggles, fracs);
    psx_write_word(T1 + 8, 0x0DDD);
    psx_write_word(T2 + 8, 0x0EEE);
    psx_write_word(T2 + 4, CLOCK_SOURCE_B);
    psx_write_word(T0 + 8, 0x0FFF);
    EXPECT_EQ(psx_read_half(T0 + 8), 0x0FFFu);
    EXPECT_EQ(psx_read_half(T2 + 8), 0x0EEEu);
    EXPECT_EQ(psx_read_half(T1 + 8), 0x0DDDu);
    psx_advance_cycles(8 * 40 + 6);
    EXPECT_EQ(psx_read_half(T0), 8u * 40 + 6);
    EXPECT_EQ(psx_read_half(T2 + 4) & 0x3FF, CLOCK_SOURCE_B);

    uint16_t v[3], t[3];
    uint32_t m[3], tg[3], f[3];
    timers_get_snapshot(v, m, t, tg, f);
    EXPECT_EQ(v[0], 8u * 40 + 6);
    EXPECT_EQ(t[0], 0x0FFFu);
    EXPECT_EQ(tg[0], 1u);
    EXPECT_EQ(t[1], 0x0DDDu);
    EXPECT_EQ(v[1], 0u);
    EXPECT_EQ(m[1], 0u);
    EXPECT_EQ(tg[1], 0u);
    EXPECT_EQ(f[1], 0u);
    EXPECT_EQ(t[2], 0x0EEEu);
    EXPECT_EQ(v[2], 40u);
    EXPECT_EQ(m[2] & 0x3FF, CLOCK_SOURCE_B);
    EXPECT_EQ(tg[2], 0u);
    EXPECT_EQ(f[2], 6u);
}

// A register write first counts the cycles since the last flush under the
// settings they ran with.
TEST_F(TimersSourceTest, Timer2CountsTheElapsedCyclesBeforeAWrite)
{
    psx_write_word(T2 + 4, 0);  // system clock, no interrupt
    psx_advance_cycles(50);
    psx_write_word(T2 + 4, CLOCK_SOURCE_B);  // the 50 cycles ran on the full clock, then a restart
    psx_advance_cycles(16);
    EXPECT_EQ(psx_read_half(T2), 2u);
    psx_advance_cycles(40);
    psx_write_word(T2, 7);  // the 40 cycles are counted before the value is set
    psx_advance_cycles(8);
    EXPECT_EQ(psx_read_half(T2), 8u);
}

}  // namespace
