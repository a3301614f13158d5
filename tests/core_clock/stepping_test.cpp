/*
 * Runs the same three-counter workload for the same number of cycles under four ways of advancing
 * the clock and requires identical device state afterwards. Each run resets the machine, programs
 * the counters, advances, then captures a snapshot. The single large advance is the reference the
 * other three are compared with.
 */
#include <array>
#include <functional>

#include "machine_fixture.h"

namespace {

// Everything the devices hold that a change of stepping could disturb.
struct MachineState {
    std::array<uint16_t, 3> values, targets;
    std::array<uint32_t, 3> modes, toggles, fracs;
    std::array<uint64_t, 3> irqs;
    uint32_t istat, since_vblank;
    uint64_t vblanks, cycle;
    // Compares every member, so a field added here joins the check; one that reset_machine does
    // not clear needs a baseline subtracted, as irqs has.
    bool operator==(const MachineState&) const = default;
};

MachineState capture()
{
    // Devices catch up with the clock lazily, so this must come before the reads.
    psx_devices_mmio_sync();
    MachineState s{};
    timers_get_snapshot(s.values.data(), s.modes.data(), s.targets.data(), s.toggles.data(), s.fracs.data());
    for (int c = 0; c < 3; ++c) timers_get_debug(c, nullptr, nullptr, nullptr, &s.irqs[c]);
    s.istat = interrupts_get_stat();
    s.since_vblank = interrupts_get_cycles_since_vblank();
    s.vblanks = g_vblank_raise_count;
    s.cycle = psx_cycle_count;
    return s;
}

void program_counters()
{
    auto program = [](int c, uint32_t mode, uint16_t target) {
        // Target goes before mode because a mode write restarts the count from 0.
        timers_write(0x1F801108 + 0x10 * c, target);
        timers_write(0x1F801104 + 0x10 * c, mode);
    };
    program(0, 0x01D8, 333);  // dot clock, toggle, repeat, reset at target
    program(1, 0x0178, 17);   // hblank, target and overflow interrupts
    // Without a reset the count runs on to its 16-bit wrap: the target is met near cycle 8000 and
    // again 65536 * 8 cycles later, near 532288.
    program(2, 0x0250, 1000); // system clock / 8, repeat, no reset
}

MachineState run(const std::function<void(uint32_t)>& advance, uint32_t cycles)
{
    reset_machine();
    program_counters();
    advance(cycles);
    return capture();
}

using SteppingTest = MachineTest;

TEST_F(SteppingTest, OneCycleStepsAndOneLargeStepGiveTheSameMachine)
{
    const uint32_t cycles = 600000;  // more than one field
    // Interrupt counts are process-wide, so each run compares its own increase.
    std::array<uint64_t, 3> base{};
    auto irq_delta = [&](const std::function<void(uint32_t)>& advance) {
        reset_machine();
        for (int c = 0; c < 3; ++c) timers_get_debug(c, nullptr, nullptr, nullptr, &base[c]);
        MachineState s = run(advance, cycles);
        std::array<uint64_t, 3> now{};
        for (int c = 0; c < 3; ++c) timers_get_debug(c, nullptr, nullptr, nullptr, &now[c]);
        // Replaces the running totals that capture stored.
        for (int c = 0; c < 3; ++c) s.irqs[c] = now[c] - base[c];
        return s;
    };

    const MachineState large = irq_delta([](uint32_t n) { psx_advance_cycles(n); });
    const MachineState single = irq_delta([](uint32_t n) {
        for (uint32_t i = 0; i < n; ++i) psx_advance_cycles(1);
    });
    const MachineState conservative = irq_delta([](uint32_t n) {
        g_event_step_conservative = 1;
        psx_advance_cycles(n - 1);  // an odd charge, then a single cycle
        psx_advance_cycles(1);
        // Cleared so the next run does not inherit it.
        g_event_step_conservative = 0;
    });
    const MachineState compiled = irq_delta([](uint32_t n) {
        for (uint32_t i = 0; i < n / 7; ++i) psx_cyc_charge(7);
        // 600000 is 85714 charges of 7 plus 2 left over.
        psx_cyc_charge(n % 7);
        psx_cyc_batch_flush();
    });

    EXPECT_EQ(large.cycle, cycles);
    EXPECT_EQ(large.vblanks, 1u);
    // Proves each counter fired, since idle machines would match trivially.
    EXPECT_GT(large.irqs[0], 0u);
    EXPECT_GT(large.irqs[1], 0u);
    EXPECT_GT(large.irqs[2], 0u);
    EXPECT_TRUE(single == large);
    EXPECT_TRUE(conservative == large);
    EXPECT_TRUE(compiled == large);
}

}  // namespace
