// Source-profile counters: switched on by the environment for timing comparisons.
#include <algorithm>
#include <cstdlib>
#include <vector>

#include "machine_fixture.h"
#include "runtime/state/state_fields.h"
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
    // Each requirement of timer 1 alone: the raster clock's model, the route file.
    struct Miss {
        const char* name;
        const char* value;  // nullptr: unset
    };
    for (const Miss m : {Miss{"PSX_TIMER1_MODEL", "calderine-2.2.3"}, Miss{"PSX_INPUT_ROUTE_FIELD_MODEL", "calderine-2.2.2-pal-raster"},
                         Miss{"PSX_INPUT_ROUTE_FIELD_MODEL", nullptr}, Miss{"PSX_INPUT_ROUTE_FILE", ""},
                         Miss{"PSX_INPUT_ROUTE_FILE", nullptr}}) {
        SCOPED_TRACE(m.name);
        set_profile(false);
        if (m.value) setenv(m.name, m.value, 1);
        else unsetenv(m.name);
        EXPECT_EXIT(run_as_host([&] { timers_init(); }), testing::ExitedWithCode(4),
                    "\\[timer1-source-clock\\] requires named model, file route and NTSC raster clock");
    }
    clear_profile();
    setenv("PSX_TIMER2_MODEL", "calderine-2.2.2", 1);
    EXPECT_EXIT(run_as_host([&] { timers_init(); }), testing::ExitedWithCode(4),
                "\\[timer2-source-clock\\] requires named model and source timer1 profile");
    set_profile(false);  // with timer 1's profile, only the exact name
    setenv("PSX_TIMER2_MODEL", "calderine-2.2.3", 1);
    EXPECT_EXIT(run_as_host([&] { timers_init(); }), testing::ExitedWithCode(4),
                "\\[timer2-source-clock\\] requires named model and source timer1 profile");
    // Which clocks run: the state image carries their block while either does.
    struct Profile {
        bool timer1, timer2;
    };
    for (const Profile p : {Profile{false, false}, Profile{true, false}, Profile{true, true}}) {
        SCOPED_TRACE(testing::Message() << p.timer1 << p.timer2);
        clear_profile();
        if (p.timer1) set_profile(p.timer2);
        testing::internal::CaptureStderr();
        timers_init();
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(timers_source_active(), p.timer1 ? 1 : 0);
        EXPECT_EQ(timers_source_raster_enabled(), p.timer1 ? 1u : 0u);
        const PsxStateSection* section = psx_state_section(timers_source::STATE_SECTION);
        ASSERT_NE(section, nullptr);
        EXPECT_EQ(section->bytes(), p.timer1 ? 60u : 0u);
    }
    clear_profile();
    timers_init();
    EXPECT_EQ(timers_source_active(), 0);
    // Off, the raster events and intervals are not looked at, even out of order.
    EXPECT_EXIT(run_as_host([&] {
                    timers_source_raster_finish(1000);
                    timers_source_raster_finish(999);
                    timers_source_raster_event(nullptr, 5, timers_source::RASTER_VBLANK_LEVEL, 0);
                    std::_Exit(0);
                }),
                testing::ExitedWithCode(0), "");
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

// Timer 1's counting rule, stated plainly: k steps from value towards target.
static void ref_timer1_step(uint32_t& value, uint32_t& mode, uint32_t target, uint64_t k)
{
    const bool reset = mode & RESET_AT_TARGET;
    const uint32_t d = ((target - value) & 0xFFFF) ? ((target - value) & 0xFFFF) : 0x10000;
    const bool at = value == target;
    const bool reached = k >= d && !(at && reset);
    uint64_t s = value + k;
    if (reset && (at || reached)) s = target ? s % target : 0;
    if (reached) mode |= REACHED_TARGET;
    if (s > 0xFFFF) mode |= REACHED_WRAP;
    value = uint32_t(s & 0xFFFF);
}

// Timer 1's step rule against a plain statement of it, over random counters,
// targets and step lengths on both clocks (the system clock counted up to a
// raster event, or one step per horizontal blank).
TEST_F(TimersSourceTest, Timer1StepsAsTheRuleSays)
{
    uint32_t seed = 12345;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    uint64_t cycle = 0;
    for (int i = 0; i < 4000; ++i) {
        const uint32_t targets[] = {0, 1, 0xFFFF, rnd() & 0xFFFF, rnd() & 0xFF};
        const uint32_t target = targets[rnd() % 5];
        const uint32_t values[] = {0, target, (target - 1) & 0xFFFF, (target + 1) & 0xFFFF, rnd() & 0xFFFF, 0xFFFF};
        const uint32_t value = values[rnd() % 6];
        const bool hblank = rnd() % 4 == 0;
        const uint32_t mode = (rnd() % 2 ? RESET_AT_TARGET : 0) | (hblank ? CLOCK_SOURCE_A : 0);
        SCOPED_TRACE(testing::Message() << "target " << target << " value " << value << " mode " << mode);
        timers_source_raster_finish(cycle);
        psx_write_word(T1 + 8, target);
        psx_write_word(T1 + 4, mode);
        psx_write_word(T1, value);
        psx_read_word(T1 + 4);  // clears the flags the writes set (the target one stays while on it)
        uint32_t want_value = psx_read_half(T1);
        uint32_t want_mode = psx_read_word(T1 + 4);
        const uint32_t d = ((target - want_value) & 0xFFFF) ? ((target - want_value) & 0xFFFF) : 0x10000;
        if (hblank) {
            const uint32_t k = rnd() % 3 ? rnd() % 4 : d + rnd() % 3 - 1;
            for (uint32_t j = 0; j < k; ++j) {
                ++cycle;
                timers_source_raster_event(nullptr, cycle, timers_source::RASTER_HBLANK, 0);
                ref_timer1_step(want_value, want_mode, target, 1);
            }
        } else {
            const uint64_t lengths[] = {0, 1, d - 1, d, d + 1, rnd() % 300000, 0x10000, 0xFFFF - want_value + 1u};
            const uint64_t k = lengths[rnd() % 8];
            cycle += k;
            timers_source_raster_finish(cycle);
            ref_timer1_step(want_value, want_mode, target, k);
        }
        ASSERT_EQ(psx_read_half(T1), want_value);
        ASSERT_EQ(psx_read_word(T1 + 4), want_mode);
    }
}

// Timer 1 as a whole against a plain statement of it: random register writes
// (every sync mode), mode reads, horizontal blanks, vertical-blank levels and
// system-clock intervals, the registers compared after each through the
// snapshot (which reads without clearing flags).
struct RefTimer1 {
    uint32_t mode = 0, value = 0, target = 0;
    int32_t gate = 0, level = 1;
    uint64_t cycle = 0;

    void step(uint64_t k) { ref_timer1_step(value, mode, target, k); }
    void hit()
    {
        mode |= REACHED_TARGET;
        if (mode & RESET_AT_TARGET) value = 0;
    }
    void finish(uint64_t c)
    {
        if (!(mode & CLOCK_SOURCE_A) && gate > 0) step(c - cycle);
        cycle = c;
    }
    void hblank(uint64_t c)
    {
        finish(c);
        if ((mode & CLOCK_SOURCE_A) && gate > 0) step(1);
    }
    void vblank(uint64_t c, int lv)
    {
        finish(c);
        const int32_t old = level;
        level = lv;
        if (!(mode & SYNC_ENABLE)) return;
        const uint32_t sync = (mode >> 1) & 3;
        const bool falling = old == 1 && level == 0, rising = old == 0 && level == 1;
        if (sync == 1 || sync == 2) {
            if (falling) {
                value = 0;
                if (target == 0) mode |= REACHED_TARGET;
            }
            gate = sync == 1 ? 1 : level;
        } else if (sync == 0) {
            gate = 1 - level;
        } else if (rising && gate == -1) {
            gate = 0;
        } else if (falling && gate == 0) {
            gate = 1;
        }
    }
    void write_mode(uint32_t w)
    {
        mode = (w & 0x3CF) | (mode & (REACHED_TARGET | REACHED_WRAP));
        value = 0;
        if (!(w & SYNC_ENABLE)) gate = 1;
        else {
            const int32_t by_sync[] = {1 - level, 1, level, -1};
            gate = by_sync[(w >> 1) & 3];
        }
        if (target == 0) hit();
    }
    uint32_t read_mode()
    {
        const uint32_t m = mode;
        mode &= ~REACHED_WRAP;
        if (value != target) mode &= ~REACHED_TARGET;
        return m;
    }
};

TEST_F(TimersSourceTest, Timer1FollowsItsRulesOverRandomEvents)
{
    uint32_t seed = 4242;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    RefTimer1 ref;
    uint64_t cycle = 0;
    for (int i = 0; i < 20000; ++i) {
        SCOPED_TRACE(testing::Message() << "step " << i << " mode " << ref.mode << " gate " << ref.gate << " level "
                                        << ref.level);
        // First the level after start-up: sync mode 2 counts while it is 1.
        const int kOps[] = {0, 1, 2, 3, 4, 4, 6, 6, 6, 7, 7};  // vertical blanks often, to walk the sync modes
        switch (i == 0 ? 0 : i == 1 ? 7 : i == 2 ? 6 : kOps[rnd() % 11]) {
        case 0: {
            uint32_t w = rnd() & (0x3CF & ~IRQ_ANY);
            if (rnd() % 2) w &= ~SYNC_ENABLE;
            if (i == 0) w = SYNC_ENABLE | (2u << 1);
            psx_write_word(T1 + 4, w);
            ref.write_mode(w);
            break;
        }
        case 1: {
            const uint32_t targets[] = {0, 1, 3, 0xFFFF, rnd() & 0xFFFF};
            const uint32_t t = targets[rnd() % 5];
            psx_write_word(T1 + 8, t);
            ref.target = t;
            if (ref.value == ref.target) ref.hit();
            break;
        }
        case 2: {
            const uint32_t values[] = {ref.target, (ref.target - 1) & 0xFFFF, rnd() & 0xFFFF, 0xFFFE};
            const uint32_t v = values[rnd() % 4];
            psx_write_word(T1, v);
            ref.value = v;
            if (ref.value == ref.target) ref.hit();
            break;
        }
        case 3:
            EXPECT_EQ(psx_read_word(T1 + 4), ref.read_mode());
            break;
        case 4:
            cycle += rnd() % 3;
            timers_source_raster_event(nullptr, cycle, timers_source::RASTER_HBLANK, 0);
            ref.hblank(cycle);
            break;
        case 6: {
            cycle += rnd() % 50;
            const int lv = i == 2 ? 0 : int(rnd() % 2);  // first a falling edge from the start-up level
            timers_source_raster_event(nullptr, cycle, timers_source::RASTER_VBLANK_LEVEL, lv);
            ref.vblank(cycle, lv);
            break;
        }
        default: {
            cycle += i == 1 ? 10 : rnd() % 3 ? rnd() % 40 : rnd() % 70000;
            timers_source_raster_finish(cycle);
            ref.finish(cycle);
            break;
        }
        }
        uint16_t v[3], t[3];
        uint32_t m[3], tg[3], f[3];
        timers_get_snapshot(v, m, t, tg, f);
        ASSERT_EQ(v[1], ref.value);
        ASSERT_EQ(m[1], ref.mode);
        ASSERT_EQ(t[1], ref.target);
        ASSERT_EQ(timers_source_hblank_counter_read(T1 + 3), (ref.mode & CLOCK_SOURCE_A) ? 1 : 0);
    }
    psx_write_word(T1 + 4, CLOCK_SOURCE_A);  // only timer 1's value register counts blanks
    EXPECT_EQ(timers_source_hblank_counter_read(T1), 1);
    EXPECT_EQ(timers_source_hblank_counter_read(T1 + 4), 0);
    EXPECT_EQ(timers_source_hblank_counter_read(T1 - 4), 0);
}

TEST_F(TimersSourceDeathTest, Timer1RefusesWhatItDoesNotModel)
{
    EXPECT_EXIT(run_as_host([&] { psx_write_word(T1 + 4, 0x0058); }), testing::ExitedWithCode(4),
                "\\[timer1-source-clock\\] IRQ-enabled mode 0x0058 unsupported");
    EXPECT_EXIT(run_as_host([&] { psx_write_word(T1 + 0xC, 7); }), testing::ExitedWithCode(4), "IRQ-enabled mode 0x0007 unsupported");
    timers_source_raster_finish(1000);
    EXPECT_EXIT(run_as_host([&] { timers_source_raster_finish(999); }), testing::ExitedWithCode(4),
                "\\[timer1-source-clock\\] invalid ordered clock interval");
    EXPECT_EXIT(run_as_host([&] { timers_source_raster_finish(1000 + (1ull << 32)); }), testing::ExitedWithCode(4),
                "\\[timer1-source-clock\\] invalid ordered clock interval");
    timers_source_raster_finish(1000 + (1ull << 32) - 1);  // the longest interval there is
    timers_source_raster_finish(1000 + (1ull << 32) - 1);  // and none
    // Timer 0's interrupt modes only: a mode write elsewhere or another register is fine.
    EXPECT_EXIT(run_as_host([&] {
                    psx_write_word(T0, 0x10);
                    psx_write_word(T0 + 8, 0x30);
                    psx_write_word(T0 + 4, RESET_AT_TARGET | IRQ_REPEAT);
                    psx_write_word(T2 + 4, 0x0010);
                    std::_Exit(0);
                }),
                testing::ExitedWithCode(0), "");
    EXPECT_EXIT(run_as_host([&] { psx_write_word(T0 + 4, 0x0010); }), testing::ExitedWithCode(4),
                "\\[timer2-source-clock\\] timer0 IRQ modes unsupported in combined source profile");
}

// A register write makes the scheduler look at timer 2's new deadline at once.
TEST_F(TimersSourceTest, ARegisterWriteResetsTheSchedulersLimits)
{
    for (const uint32_t reg : {T0 + 8, T1, T2 + 8}) {
        psx_next_service_cycle = 1u << 30;
        g_psx_cycle_fast_limit = 1u << 30;
        psx_write_word(reg, 5);
        EXPECT_EQ(psx_next_service_cycle, 0u) << reg;
        EXPECT_EQ(g_psx_cycle_fast_limit, 0u) << reg;
    }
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
    EXPECT_EQ(timers_source_perturb(nullptr), 0);
    EXPECT_EQ(timers_source_perturb("timer2_counter"), 1);
    std::vector<uint8_t> changed(60);
    timers_source_wire_write(changed.data());
    std::vector<uint8_t> flipped = saved;
    flipped[28] ^= 1;  // timer 2's value: its lowest bit flipped, nothing else
    EXPECT_EQ(changed, flipped);

    EXPECT_EQ(timers_source_wire_read(nullptr, 60), 0);
    EXPECT_EQ(timers_source_wire_read(saved.data(), 59), 0);
    std::vector<uint8_t> bad = saved;
    bad[52] = 0xFF;  // elapsed beyond the deadline
    bad[53] = 0xFF;
    EXPECT_EQ(timers_source_wire_read(bad.data(), 60), 0);
    // Timer 2's elapsed cycles and deadline: a deadline of 1 to 1024, never passed.
    struct Timing {
        uint32_t elapsed, deadline;
        int ok;
    };
    for (const Timing t : {Timing{0, 0, 0}, Timing{0, 1, 1}, Timing{1024, 1024, 1}, Timing{0, 1025, 0},
                           Timing{8, 7, 0}, Timing{7, 7, 1}}) {
        SCOPED_TRACE(testing::Message() << t.elapsed << "/" << t.deadline);
        std::vector<uint8_t> block = saved;
        for (int i = 0; i < 4; ++i) block[52 + i] = uint8_t(t.elapsed >> (8 * i)), block[56 + i] = uint8_t(t.deadline >> (8 * i));
        EXPECT_EQ(timers_source_wire_read(block.data(), 60), t.ok);
    }

    psx_write_word(T1, 0x1234);  // both clocks moved away from the saved block
    psx_write_word(T2, 0x4321);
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

// Timer 2 against a plain statement of its rules: random modes, targets and
// values written, then runs of cycles up to the deadline (where the scheduler
// flushes) or short of it (seen through the snapshot's evaluated copy); the
// latch, the interrupts, the deadline and the pending cycles after each.
struct RefTimer2 {
    uint32_t value = 0, mode = 0, target = 0, sub = 0, latch = 0;
    uint64_t irqs = 0;

    static uint32_t distance(uint32_t v, uint32_t t) { return ((t - v) & 0xFFFF) ? ((t - v) & 0xFFFF) : 0x10000; }
    void evaluate(uint32_t e)
    {
        if (mode & CLOCK_SOURCE_A) return;
        const uint64_t total = uint64_t(sub) + e;
        sub = uint32_t(total & 7);
        if (mode & SYNC_ENABLE) return;
        const uint64_t k = (mode & CLOCK_SOURCE_B) ? total >> 3 : e;
        const bool reset = mode & RESET_AT_TARGET, repeat = mode & IRQ_REPEAT, at = value == target;
        if (repeat && k > 0 && !(reset && at)) latch = 0;
        const uint64_t s = value + k;
        const bool passed = k >= distance(value, target);
        bool wrapped = false;
        auto due = [&] {
            if (latch == 0 || repeat) latch = 1, ++irqs;
        };
        auto wrap_rule = [&] {
            if (mode & IRQ_ON_WRAP) due();
        };
        if (passed) {
            value = reset ? (target ? uint32_t(s % target) : 0) : uint32_t(s & 0xFFFF);
            const bool overflow = !(reset && target) && s > 0xFFFF;
            if (reset && at) {
            } else if (overflow) {
                mode |= REACHED_TARGET | REACHED_WRAP;
                wrapped = true;
                if (mode & IRQ_ON_TARGET) due();
                else wrap_rule();
            } else {
                mode |= REACHED_TARGET;
                if (mode & IRQ_ON_TARGET) due();
            }
        } else {
            value = (reset && at) ? (target ? uint32_t(s % target) : 0) : uint32_t(s & 0xFFFF);
            if (s > 0xFFFF) {
                mode |= REACHED_WRAP;
                wrapped = true;
                wrap_rule();
            }
        }
        if (wrapped && repeat && (!(mode & IRQ_ON_WRAP) || passed)) latch = 0;
    }
    uint32_t deadline() const
    {
        if ((mode & 0x38) == 0x28 && value == target) return 1;
        if ((mode & IRQ_ANY) && !(mode & SYNC_ENABLE)) {
            const bool to_target = (mode & IRQ_ON_TARGET) || ((mode & RESET_AT_TARGET) && (mode & IRQ_ON_WRAP));
            const uint64_t next = to_target ? (value < target ? target : 0x10000) : 0x10000;
            const uint64_t ticks = next - value;
            const uint64_t cycles = (mode & CLOCK_SOURCE_B) ? ticks * 8 - sub : ticks;
            return uint32_t(std::min<uint64_t>(cycles, 1024));
        }
        return 1024;
    }
    void after_write()
    {
        if (value != target) return;
        mode |= REACHED_TARGET;
        if (mode & RESET_AT_TARGET) value = 0;
        if ((mode & IRQ_ON_TARGET) && latch == 0) latch = 1, ++irqs;
    }
};

TEST_F(TimersSourceTest, Timer2FollowsItsRulesOverRandomRuns)
{
    uint32_t seed = 777;
    auto rnd = [&] { return seed = seed * 1103515245u + 12345u, seed >> 8; };
    auto wire_word = [](int at) {
        uint8_t wire[60];
        timers_source_wire_write(wire);
        return uint32_t(wire[at] | wire[at + 1] << 8 | wire[at + 2] << 16 | uint32_t(wire[at + 3]) << 24);
    };
    RefTimer2 ref;
    uint32_t pending = 0;
    const uint64_t irqs0 = g_timer_irq_fired[2];
    const uint32_t kModeBits[] = {RESET_AT_TARGET, IRQ_ON_TARGET, IRQ_ON_WRAP, IRQ_REPEAT, CLOCK_SOURCE_B, SYNC_ENABLE, CLOCK_SOURCE_A};
    for (int i = 0; i < 3000; ++i) {
        if (i == 0 || rnd() % 3 == 0) {  // new registers: target, mode, maybe a value
            const uint32_t targets[] = {0, 1, 0xFFFF, rnd() & 0xFFFF, rnd() & 0x3F};
            const uint32_t target = targets[rnd() % 5];
            uint32_t mode = 0;
            for (const uint32_t bit : kModeBits)
                if (rnd() % (bit == SYNC_ENABLE || bit == CLOCK_SOURCE_A ? 8 : 2) == 0) mode |= bit;
            ref.evaluate(pending);
            pending = 0;
            psx_write_word(T2 + 8, target);
            ref.target = target;
            ref.after_write();
            psx_write_word(T2 + 4, mode);
            ref.mode = mode | (ref.mode & (REACHED_TARGET | REACHED_WRAP));
            ref.value = 0, ref.latch = 0;
            ref.after_write();
            if (rnd() % 2) {
                const uint32_t values[] = {target, (target - 1) & 0xFFFF, (target + 1) & 0xFFFF, 0xFFF0 + rnd() % 16, rnd() & 0xFFFF};
                const uint32_t value = values[rnd() % 5];
                psx_write_word(T2, value);
                ref.value = value, ref.latch = 0;
                ref.after_write();
            }
        }
        const uint32_t left = ref.deadline() - pending;
        const uint32_t runs[] = {left, rnd() % left, 1, 2};
        const uint32_t e = std::min(runs[rnd() % 4], left);
        psx_advance_cycles(e);
        psx_devices_service_to_now();  // the devices are brought up to the clock lazily
        pending += e;
        if (pending == ref.deadline()) {
            ref.evaluate(pending);
            pending = 0;
        }
        SCOPED_TRACE(testing::Message() << "step " << i << " mode " << ref.mode << " target " << ref.target);
        RefTimer2 view = ref;
        view.evaluate(pending);
        uint16_t v[3], t[3];
        uint32_t m[3], tg[3], f[3];
        timers_get_snapshot(v, m, t, tg, f);
        ASSERT_EQ(wire_word(52), pending);
        ASSERT_EQ(wire_word(56), ref.deadline());
        ASSERT_EQ(wire_word(44), ref.latch);
        ASSERT_EQ(v[2], view.value);
        ASSERT_EQ(m[2], view.mode);
        ASSERT_EQ(f[2], view.sub);
        ASSERT_EQ(g_timer_irq_fired[2] - irqs0, ref.irqs);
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
