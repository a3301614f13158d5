#include <algorithm>
#include <string>
#include <vector>

#include "machine_fixture.h"

namespace {

using namespace timer_mode;

constexpr uint32_t counter_base(int c) { return 0x1F801100 + 0x10 * c; }

void program(int c, uint32_t mode, uint16_t target)
{
    timers_write(counter_base(c) + 8, target);
    timers_write(counter_base(c) + 4, mode);
}

uint32_t value(int c) { return timers_read(counter_base(c)); }
uint32_t mode_peek(int c)
{
    uint32_t m = 0;
    timers_get_debug(c, nullptr, nullptr, &m, nullptr);
    return m;
}
uint64_t irq_count(int c)
{
    uint64_t n = 0;
    timers_get_debug(c, nullptr, nullptr, nullptr, &n);
    return n;
}

using TimersTest = MachineTest;

// Each row programs one counter, advances the clock in the given chunks and
// checks the counter, its status bits and the interrupts it raised.
TEST_F(TimersTest, ModesClockSourcesAndInterrupts)
{
    struct Row {
        const char* what;
        int counter;
        uint32_t mode;
        uint16_t target;
        std::vector<uint32_t> chunks;
        uint32_t value;
        uint64_t irqs;      // interrupt events of the counter
        bool istat;         // its I_STAT bit set
        uint32_t status;    // expected bits 10-12 of the mode
        uint32_t irq_bits;  // expected bits 4-6 (one-shot clears them)
    };
    const uint32_t line = 2146;
    const Row rows[] = {
        {"sysclock free run, no irq", 0, 0x0000, 0, {1000}, 1000, 0, false, IRQ_LINE_IDLE, 0},
        {"reset at target, irq on target, repeat", 2, 0x0058, 100, {100}, 0, 1, true,
         IRQ_LINE_IDLE | REACHED_TARGET, 0x0050},
        {"repeat fires at every target", 2, 0x0058, 100, {350}, 50, 3, true, IRQ_LINE_IDLE | REACHED_TARGET, 0x0050},
        {"no reset: target passed, counts on", 1, 0x0050, 100, {150}, 150, 1, true, IRQ_LINE_IDLE | REACHED_TARGET,
         0x0050},
        {"one-shot: one irq, irq bits cleared", 0, 0x0010, 100, {100, 100, 100}, 300, 1, true,
         IRQ_LINE_IDLE | REACHED_TARGET, 0},
        {"toggle: first hit lowers the line", 2, 0x00D8, 100, {100}, 0, 1, true, REACHED_TARGET, 0x0050},
        {"toggle: second hit raises it again, no irq", 2, 0x00D8, 100, {200}, 0, 2, true,
         IRQ_LINE_IDLE | REACHED_TARGET, 0x0050},
        {"overflow irq and wrap flag", 0, 0x0060, 0, {0x10000 + 5}, 5, 1, true,
         IRQ_LINE_IDLE | REACHED_TARGET | REACHED_WRAP, 0x0060},
        {"target equal to value is a full turn away", 1, 0x0058, 0, {0xFFFF}, 0xFFFF, 0, false, IRQ_LINE_IDLE,
         0x0050},
        {"target 0 reached after the full turn", 1, 0x0058, 0, {0x10000}, 0, 1, true,
         IRQ_LINE_IDLE | REACHED_TARGET | REACHED_WRAP, 0x0050},
        {"dot clock: 1 tick per 5 cycles, 7 then 3", 0, CLOCK_SOURCE_A, 0, {7, 3}, 2, 0, false, IRQ_LINE_IDLE, 0},
        {"dot clock target", 0, CLOCK_SOURCE_A | 0x0058, 4, {19, 1}, 0, 1, true, IRQ_LINE_IDLE | REACHED_TARGET,
         0x0050},
        {"hblank: 1 tick per line", 1, CLOCK_SOURCE_A, 0, {3 * line + line - 1}, 3, 0, false, IRQ_LINE_IDLE, 0},
        {"hblank target irq", 1, CLOCK_SOURCE_A | 0x0058, 10, {10 * line}, 0, 1, true,
         IRQ_LINE_IDLE | REACHED_TARGET, 0x0050},
        {"counter 2 source B: system clock / 8", 2, CLOCK_SOURCE_B, 0, {8 * 7 + 7}, 7, 0, false, IRQ_LINE_IDLE, 0},
        {"counter 2 ignores source A", 2, CLOCK_SOURCE_A, 0, {100}, 100, 0, false, IRQ_LINE_IDLE, 0},
        {"sync modes do not pause counting", 0, SYNC_ENABLE | (3u << SYNC_MODE_SHIFT), 0, {600000}, 600000 & 0xFFFF,
         0, false, IRQ_LINE_IDLE | REACHED_TARGET | REACHED_WRAP, 0},
        {"sync mode on counter 2 stops nothing", 2, SYNC_ENABLE | 0x0058, 50, {50}, 0, 1, true,
         IRQ_LINE_IDLE | REACHED_TARGET, 0x0050},
    };
    for (const Row& r : rows) {
        reset_machine();
        const uint64_t irqs_before = irq_count(r.counter);
        program(r.counter, r.mode, r.target);
        for (uint32_t n : r.chunks) psx_advance_cycles(n);
        psx_devices_mmio_sync();  // a register read syncs first
        SCOPED_TRACE(r.what);
        EXPECT_EQ(value(r.counter), r.value);
        EXPECT_EQ(irq_count(r.counter) - irqs_before, r.irqs);
        EXPECT_EQ((interrupts_get_stat() >> (4 + r.counter)) & 1, r.istat ? 1u : 0u);
        EXPECT_EQ(mode_peek(r.counter) & (IRQ_LINE_IDLE | REACHED_TARGET | REACHED_WRAP), r.status);
        EXPECT_EQ(mode_peek(r.counter) & (IRQ_ON_TARGET | IRQ_ON_WRAP | IRQ_REPEAT), r.irq_bits);
    }
}

// A counter as the console's rules describe it, stepped one tick at a time.
struct ReferenceCounter {
    int c = 0;
    uint16_t value = 0, target = 0;
    uint32_t mode = IRQ_LINE_IDLE, toggle = 0, frac = 0;
    uint64_t events = 0, raised = 0;
    std::vector<uint32_t> fired_at;  // the value at each interrupt event, in order

    uint32_t divider(uint32_t hblank) const
    {
        if (c == 0 && (mode & CLOCK_SOURCE_A)) return 5;
        if (c == 1 && (mode & CLOCK_SOURCE_A)) return hblank ? hblank : 1;
        if (c == 2 && (mode & CLOCK_SOURCE_B)) return 8;
        return 1;
    }
    void fire()
    {
        ++events;
        fired_at.push_back(value);
        if (mode & IRQ_TOGGLE) {
            const uint32_t was = toggle;
            toggle ^= 1;
            if (was) {
                mode |= IRQ_LINE_IDLE;
            } else {
                mode &= ~IRQ_LINE_IDLE;
                ++raised;
            }
        } else {
            ++raised;
        }
        if (!(mode & IRQ_REPEAT)) mode &= ~(IRQ_ON_TARGET | IRQ_ON_WRAP | IRQ_REPEAT);
    }
    void tick()
    {
        const uint16_t old = value;
        value = uint16_t(old + 1);
        if (value == target) {
            mode |= REACHED_TARGET;
            if (mode & IRQ_ON_TARGET) fire();
            if (mode & RESET_AT_TARGET) value = 0;
        }
        if (old == 0xFFFF) {
            mode |= REACHED_WRAP;
            if (mode & IRQ_ON_WRAP) fire();
        }
    }
    void advance(uint64_t cycles, uint32_t hblank)
    {
        const uint32_t div = divider(hblank);
        uint64_t ticks = cycles;
        if (div != 1) {
            ticks = (cycles + frac) / div;
            frac = uint32_t((cycles + frac) % div);
        }
        for (uint64_t i = 0; i < ticks; ++i) tick();
    }
    // Cycles until the next interrupt event, or none.
    uint32_t cycles_to_irq(uint32_t hblank) const
    {
        if (!(mode & (IRQ_ON_TARGET | IRQ_ON_WRAP))) return 0xFFFFFFFFu;
        const uint32_t to_wrap = 0x10000u - value;
        const uint32_t to_target = value == target ? 0x10000u : uint16_t(target - value);
        uint32_t ticks = to_wrap;
        if (mode & IRQ_ON_TARGET) ticks = (mode & IRQ_ON_WRAP) ? std::min(to_target, to_wrap) : to_target;
        const uint64_t cycles = uint64_t(ticks) * divider(hblank);
        return uint32_t(cycles > frac ? cycles - frac : 0);
    }
};

// Many programmed counters against the tick-by-tick reference: after every
// chunk of cycles the value, the mode with its status bits, the interrupt
// events, whether the line was raised, and the cycles to the next interrupt.
TEST_F(TimersTest, SegmentedCountingMatchesATickByTickReference)
{
    uint32_t seed = 0x5EED;
    const auto rnd = [&](uint32_t n) {
        seed = seed * 1664525u + 1013904223u;
        return (seed >> 8) % n;
    };
    const uint16_t targets[] = {0, 1, 2, 100, 0x7FFF, 0xFFFE, 0xFFFF};
    // The event ring's interrupt records: the order of target and wrap events.
    static std::vector<uint32_t> fired_at, armed;
    static int counter;
    for (int round = 0; round < 90; ++round) {
        reset_machine();
        PsxDiagServices diag = g_diag_services;
        diag.event_ring_record_aux = [](int32_t kind, uint32_t code, uint32_t v) {
            if (code != 0x18u + uint32_t(counter)) return;
            if (kind == 10) fired_at.push_back(v);
            if (kind == 9) armed.push_back(v);
        };
        diag_services_install(&diag);
        fired_at.clear();
        armed.clear();
        counter = round % 3;
        const uint32_t hblank = g_psx_hblank_cycles;
        ReferenceCounter ref;
        ref.c = round % 3;
        const uint32_t mode = rnd(0x400);  // synchronisation bits included: they change nothing here
        ref.target = rnd(3) ? targets[rnd(7)] : uint16_t(rnd(0x10000));
        // Counter 1 on horizontal blanks runs slowly: keep its target near.
        if (ref.c == 1 && (mode & CLOCK_SOURCE_A)) ref.target = uint16_t(rnd(40));
        program(ref.c, mode, ref.target);
        EXPECT_EQ(armed, std::vector<uint32_t>{ref.target}) << "a mode write records the target";
        ref.mode = (mode & 0x3FF) | IRQ_LINE_IDLE;
        const uint16_t start = ref.c == 1 && (mode & CLOCK_SOURCE_A) ? uint16_t(rnd(40)) : uint16_t(rnd(0x10000));
        timers_write(counter_base(ref.c), start);
        ref.value = start;
        const std::string what = "counter " + std::to_string(ref.c) + " mode " + std::to_string(mode) + " target " +
                                 std::to_string(ref.target) + " from " + std::to_string(start);
        SCOPED_TRACE(what);
        const uint64_t events_before = irq_count(ref.c);
        for (int chunk = 0; chunk < 6; ++chunk) {
            psx_devices_mmio_sync();
            EXPECT_EQ(timers_cycles_to_irq(1u << (4 + ref.c)), ref.cycles_to_irq(hblank)) << "chunk " << chunk;
            const uint64_t raised_before = ref.raised;
            const uint32_t n = rnd(4) == 0 ? rnd(200000) : rnd(4) == 0 ? rnd(3) : rnd(5000);
            // Through the scheduler (which stops at each interrupt), or in one
            // call across any number of targets and wraps.
            if (chunk % 2) timers_advance(n);
            else psx_advance_cycles(n);
            ref.advance(n, hblank);
            psx_devices_mmio_sync();
            EXPECT_EQ(mode_peek(ref.c), ref.mode) << "chunk " << chunk << " after " << n;
            EXPECT_EQ(value(ref.c), ref.value) << "chunk " << chunk << " after " << n;
            EXPECT_EQ(irq_count(ref.c) - events_before, ref.events) << "chunk " << chunk;
            EXPECT_EQ(fired_at, ref.fired_at) << "chunk " << chunk;
            const uint32_t line = 1u << (4 + ref.c);
            EXPECT_EQ((interrupts_get_stat() & line) != 0, ref.raised != raised_before) << "chunk " << chunk;
            psx_write_word(I_STAT, ~line);
        }
    }
}

TEST_F(TimersTest, Counter2RaisesIrq6OnceAtItsTargetCycle)
{
    const uint64_t irqs_before = irq_count(2);
    program(2, 0x0058, 100);
    psx_advance_cycles(99);
    psx_devices_mmio_sync();
    EXPECT_EQ(interrupts_get_stat() & (1u << 6), 0u);
    EXPECT_EQ(timers_cycles_to_irq(1u << 6), 1u);
    psx_advance_cycles(1);
    psx_devices_mmio_sync();
    EXPECT_EQ(interrupts_get_stat(), 1u << 6);
    EXPECT_EQ(irq_count(2) - irqs_before, 1u);
    EXPECT_EQ(value(2), 0u);
    EXPECT_TRUE(mode_peek(2) & IRQ_LINE_IDLE);  // a pulse: the line is idle again at once

    // The reached-target flag shows once in a mode read.
    EXPECT_TRUE(timers_read(counter_base(2) + 4) & REACHED_TARGET);
    EXPECT_FALSE(timers_read(counter_base(2) + 4) & REACHED_TARGET);
}

TEST_F(TimersTest, CyclesToIrqCountsInTheCounterClock)
{
    program(2, CLOCK_SOURCE_B | 0x0058, 10);
    EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFF), 80u);
    psx_advance_cycles(3);  // 3 cycles into the first tick
    psx_devices_mmio_sync();
    EXPECT_EQ(timers_cycles_to_irq(0xFFFFFFFF), 77u);
    EXPECT_EQ(timers_cycles_to_irq(1u << 4), 0xFFFFFFFFu);  // masked out

    program(1, CLOCK_SOURCE_A | 0x0058, 2);
    EXPECT_EQ(timers_cycles_to_irq(1u << 5), 2u * 2146u);
    // With no line length known yet, horizontal blanks count as every cycle.
    const uint32_t hblank = g_psx_hblank_cycles;
    g_psx_hblank_cycles = 0;
    program(1, CLOCK_SOURCE_A | 0x0058, 2);
    EXPECT_EQ(timers_cycles_to_irq(1u << 5), 2u);
    EXPECT_EQ(timers_cycles_to_irq((1u << 4) | (1u << 6)), 77u);  // the nearer counter 1 masked out
    timers_advance(1);
    EXPECT_EQ(value(1), 1u);
    g_psx_hblank_cycles = hblank;
    program(0, 0x0070, 0x8000);  // target and overflow: the nearer counts
    timers_write(counter_base(0), 0xFFF0);
    EXPECT_EQ(timers_cycles_to_irq(1u << 4), 0x10u);
}

TEST_F(TimersTest, RegisterWritesAndReads)
{
    program(0, 0x0058, 0x1234);
    EXPECT_EQ(timers_read(counter_base(0) + 8), 0x1234u);
    EXPECT_EQ(timers_read(counter_base(0) + 4), 0x0058u | IRQ_LINE_IDLE);
    timers_write(counter_base(0), 0xABCD5678);
    EXPECT_EQ(value(0), 0x5678u);
    timers_write(counter_base(0) + 4, 0xFFFF);  // status bits are not writable
    EXPECT_EQ(timers_read(counter_base(0) + 4), 0x3FFu | IRQ_LINE_IDLE);
    EXPECT_EQ(value(0), 0u);  // a mode write restarts the count
    EXPECT_EQ(timers_read(counter_base(0) + 0xC), 0u);
    EXPECT_EQ(timers_read(0x1F801130), 0u);
    timers_write(0x1F801130, 5);  // outside the counters: ignored

    // Addresses outside the counters whose low bits would name one read 0 and
    // change nothing; a mode write keeps the target and starts the divided
    // clock's tick and the toggle afresh.
    reset_machine();
    program(0, CLOCK_SOURCE_A | IRQ_ON_TARGET | IRQ_REPEAT | IRQ_TOGGLE, 1);
    psx_advance_cycles(7);  // one tick: the target fires once (toggle 1), two cycles toward the next
    psx_devices_mmio_sync();
    timers_write(counter_base(2), 0x4321);
    for (const uint32_t outside : {0x1F8010E0u, 0x1F801130u, 0x1F801140u}) {
        EXPECT_EQ(timers_read(outside), 0u) << outside;
        timers_write(outside, 0x1234);
        timers_write(outside + 4, 0x1234);
        timers_write(outside + 8, 0x1234);
    }
    uint16_t v[3], t[3];
    uint32_t m[3], tg[3], f[3];
    timers_get_snapshot(v, m, t, tg, f);
    EXPECT_EQ(v[0], 1u);
    EXPECT_EQ(v[2], 0x4321u);
    EXPECT_EQ(t[0], 1u);
    EXPECT_EQ(tg[0], 1u);
    EXPECT_EQ(f[0], 2u);
    EXPECT_EQ(f[1], 0u);
    EXPECT_EQ(f[2], 0u);
    timers_write(counter_base(0) + 4, CLOCK_SOURCE_A | IRQ_ON_TARGET | IRQ_REPEAT | IRQ_TOGGLE);
    timers_get_snapshot(v, m, t, tg, f);
    EXPECT_EQ(t[0], 1u);
    EXPECT_EQ(tg[0], 0u);
    EXPECT_EQ(f[0], 0u);
    psx_advance_cycles(4);  // not yet a tick: the two cycles were dropped
    psx_devices_mmio_sync();
    EXPECT_EQ(value(0), 0u);
    psx_advance_cycles(1);
    psx_devices_mmio_sync();
    EXPECT_EQ(value(0), 1u);
    EXPECT_TRUE(interrupts_get_stat() & (1u << 4));  // toggle 0 again: the hit raises the line

    // Through the bus: a byte store merges into its halfword, a byte read is open bus.
    psx_write_byte(counter_base(1) + 9, 0x56);
    psx_write_byte(counter_base(1) + 8, 0x78);
    EXPECT_EQ(psx_read_half(counter_base(1) + 8), 0x5678u);
    EXPECT_EQ(psx_read_byte(counter_base(1) + 8), 0u);
    psx_write_half(counter_base(1) + 8, 0x1234);
    EXPECT_EQ(psx_read_word(counter_base(1) + 8), 0x1234u);
}

// A read through the bus between device services sees the count at the
// current cycle; the counters then go on from there without counting those
// cycles twice, and the interrupt still comes at its cycle.
TEST_F(TimersTest, ARegisterReadBetweenServicesSeesTheCurrentCount)
{
    program(2, 0x0058, 100);
    psx_advance_cycles(30);
    EXPECT_EQ(psx_read_half(counter_base(2)), 30u);
    EXPECT_EQ(timers_cycles_to_irq(1u << 6), 100u - psx_devices_synced_cycle());
    psx_advance_cycles(20);
    EXPECT_EQ(psx_read_word(counter_base(2)), 50u);
    psx_advance_cycles(49);
    psx_devices_mmio_sync();
    EXPECT_EQ(value(2), 99u);
    EXPECT_EQ(interrupts_get_stat() & (1u << 6), 0u);
    psx_advance_cycles(1);
    psx_devices_mmio_sync();
    EXPECT_TRUE(interrupts_get_stat() & (1u << 6));
    EXPECT_EQ(value(2), 0u);
    EXPECT_EQ(psx_read_half(counter_base(2)), 0u);

    // Cycles charged but not yet serviced: the read counts them, and the
    // scheduler's distance still runs from the cycle the devices stand at.
    program(2, 0x0058, 100);
    const uint64_t synced = psx_devices_synced_cycle();
    psx_cycle_count += 30;
    EXPECT_EQ(psx_read_half(counter_base(2)), 30u);
    ASSERT_EQ(psx_devices_synced_cycle(), synced);
    EXPECT_EQ(timers_cycles_to_irq(1u << 6), 100u);
}

// The debug view: each output it is given, none for an index past the counters.
TEST_F(TimersTest, DebugViewOfACounter)
{
    program(1, 0x0058, 0x0123);
    timers_write(counter_base(1), 0x0045);
    uint16_t v = 1, t = 1;
    uint32_t m = 1;
    uint64_t n = 1;
    timers_get_debug(1, &v, &t, &m, &n);
    EXPECT_EQ(v, 0x45u);
    EXPECT_EQ(t, 0x123u);
    EXPECT_EQ(m, 0x0058u | IRQ_LINE_IDLE);
    EXPECT_EQ(n, irq_count(1));
    timers_get_debug(1, nullptr, &t, nullptr, nullptr);  // absent outputs are skipped
    for (const int index : {-1, 3}) {
        v = 7, t = 7, m = 7, n = 7;
        timers_get_debug(index, &v, &t, &m, &n);
        EXPECT_TRUE(v == 7 && t == 7 && m == 7 && n == 7) << index;
    }
}

TEST_F(TimersTest, SnapshotRoundTripsAllFiveArrays)
{
    program(0, CLOCK_SOURCE_A | 0x00D8, 3);
    program(2, CLOCK_SOURCE_B, 0);
    psx_advance_cycles(17);
    psx_devices_mmio_sync();
    uint16_t v[3], t[3];
    uint32_t m[3], tg[3], f[3];
    timers_get_snapshot(v, m, t, tg, f);
    EXPECT_EQ(f[0], 2u);
    EXPECT_EQ(f[2], 1u);
    EXPECT_EQ(tg[0], 1u);

    timers_init();
    timers_set_snapshot(v, m, t, tg, f);
    uint16_t v2[3], t2[3];
    uint32_t m2[3], tg2[3], f2[3];
    timers_get_snapshot(v2, m2, t2, tg2, f2);
    for (int c = 0; c < 3; ++c) {
        EXPECT_EQ(v2[c], v[c]);
        EXPECT_EQ(m2[c], m[c]);
        EXPECT_EQ(t2[c], t[c]);
        EXPECT_EQ(tg2[c], tg[c]);
        EXPECT_EQ(f2[c], f[c]);
    }
}

// A wait loop that polls a counter may be skipped up to the cycle its read
// would change: the value's horizon is its next tick, the mode's the next
// target or wrap (when a reached flag appears); a byte read has none, the
// target register does not change with time.
TEST_F(TimersTest, PollHorizonsEndWhenTheReadWouldChange)
{
    const struct {
        int counter;
        uint32_t mode;
        uint16_t target, start;
        uint32_t before;  // cycles run first, leaving part of a divided tick
    } rows[] = {
        {0, 0, 10, 0, 0},
        {0, CLOCK_SOURCE_A, 3, 1, 7},
        {1, CLOCK_SOURCE_A, 2, 0, 100},
        {2, CLOCK_SOURCE_B, 5, 0, 3},
        {2, CLOCK_SOURCE_B, 0, 0xFFFE, 13},  // the wrap and the target together
        {0, 0, 0x0100, 0xFFF0, 0},           // the wrap before the target
        {1, 0, 7, 7, 0},                     // target at the value: a full turn, the wrap first
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(std::to_string(r.counter) + " " + std::to_string(r.mode) + " " + std::to_string(r.start));
        const uint32_t value_at = counter_base(r.counter), mode_at = value_at + 4;
        // Sets the row up and returns its horizon for one register; the read
        // flags are cleared first, as the polling loop's reads would.
        auto horizon = [&](uint32_t address) {
            reset_machine();
            program(r.counter, r.mode, r.target);
            timers_write(value_at, r.start);
            psx_advance_cycles(r.before);
            psx_devices_mmio_sync();
            timers_read(mode_at);
            const PsxIoDevice* io = psx_io_device_at(value_at);
            EXPECT_EQ(io->poll_until(address, 1), 0u);
            EXPECT_EQ(io->poll_until(value_at + 8, 2), ~0ull);
            const uint64_t until = io->poll_until(address, 4);
            EXPECT_GT(until, psx_get_cycle_count());
            const uint32_t waiting = value(r.counter);
            psx_advance_cycles(uint32_t(until - 1 - psx_get_cycle_count()));
            psx_devices_mmio_sync();
            return waiting;
        };
        const uint32_t v0 = horizon(value_at);
        EXPECT_EQ(value(r.counter), v0);
        psx_advance_cycles(1);
        psx_devices_mmio_sync();
        EXPECT_NE(value(r.counter), v0);
        horizon(mode_at);
        EXPECT_EQ(mode_peek(r.counter) & (REACHED_TARGET | REACHED_WRAP), 0u);
        psx_advance_cycles(1);
        psx_devices_mmio_sync();
        EXPECT_NE(mode_peek(r.counter) & (REACHED_TARGET | REACHED_WRAP), 0u);
    }
}

TEST_F(TimersTest, PerFrameTickStepsHblankCounterOncePerLine)
{
    program(1, CLOCK_SOURCE_A, 0);
    program(2, CLOCK_SOURCE_B, 0);
    program(0, CLOCK_SOURCE_A, 0);
    timers_tick(800);
    EXPECT_EQ(value(1), 263u);
    EXPECT_EQ(value(2), 100u);
    EXPECT_EQ(value(0), 0u);

    // Each counter and clock source on its own: the system clock counts every
    // cycle, timer 2's bit 8 selects nothing, the dot clock is not stepped.
    const struct {
        int counter;
        uint32_t mode, value;
    } rows[] = {{0, 0, 800}, {0, CLOCK_SOURCE_A, 0}, {1, 0, 800}, {1, CLOCK_SOURCE_A, 263},
                {2, 0, 800}, {2, CLOCK_SOURCE_A, 800}, {2, CLOCK_SOURCE_B, 100}, {0, CLOCK_SOURCE_B, 800},
                {1, CLOCK_SOURCE_B, 800}};
    for (const auto& r : rows) {
        reset_machine();
        program(r.counter, r.mode, 0);
        timers_tick(800);
        EXPECT_EQ(value(r.counter), r.value) << r.counter << " " << r.mode;
        uint16_t v[3], t[3];
        uint32_t m[3], tg[3], f[3];
        timers_get_snapshot(v, m, t, tg, f);
        EXPECT_EQ(f[0] | f[1] | f[2], 0u) << "the tick leaves the divided clocks' remainders alone";
    }
}

}  // namespace
