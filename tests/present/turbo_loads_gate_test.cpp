#include <gtest/gtest.h>

#include "present/turbo_loads_gate.h"

TEST(TurboLoadsGate, ArmsOnSustainedReadsAndHoldsForTheReleaseFrames)
{
    TurboLoadsGate gate{};
    for (int i = 0; i < 39; ++i) EXPECT_EQ(turbo_loads_gate_step(&gate, 1, 0, 6), 0);
    EXPECT_EQ(turbo_loads_gate_window_reads(&gate), 39);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 1, 0, 6), 1);  // the 40th read arms it
    for (int i = 0; i < 6; ++i) EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 6), 1) << i;
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 6), 0);
    EXPECT_EQ(gate.read_history, 0u);
    EXPECT_EQ(gate.armed, 0u);

    // A read during the hold restarts it; release 0 drops on the first quiet frame.
    for (int i = 0; i < 40; ++i) turbo_loads_gate_step(&gate, 1, 0, 3);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 3), 1);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 1, 3), 1);
    EXPECT_EQ(gate.hold_frames, 3);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 0), 1);  // old hold 3
    turbo_loads_gate_reset(&gate);
    for (int i = 0; i < 40; ++i) turbo_loads_gate_step(&gate, 1, 0, 0);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 0), 0);

    // Reads older than 60 frames no longer count.
    turbo_loads_gate_reset(&gate);
    for (int i = 0; i < 30; ++i) turbo_loads_gate_step(&gate, 1, 0, 6);
    for (int i = 0; i < 40; ++i) turbo_loads_gate_step(&gate, 0, 0, 6);
    EXPECT_EQ(turbo_loads_gate_window_reads(&gate), 20);
    EXPECT_EQ(turbo_loads_gate_allowed(1, 0, 0, 0), 1);
    EXPECT_EQ(turbo_loads_gate_allowed(1, 0, 1, 0), 0);
    EXPECT_EQ(turbo_loads_gate_allowed(0, 0, 0, 0), 0);
    EXPECT_EQ(turbo_loads_gate_allowed(1, 1, 0, 0), 0) << "netplay";
    EXPECT_EQ(turbo_loads_gate_allowed(1, 0, 0, 1), 0) << "a route being recorded";
}

// Once armed, load activity alone keeps the gate open after the reads that
// armed it have left the window.
TEST(TurboLoadsGate, StaysArmedWhileTheLoadGoesOn)
{
    TurboLoadsGate gate{};
    for (int i = 0; i < 40; ++i) turbo_loads_gate_step(&gate, 1, 0, 6);
    for (int i = 0; i < 80; ++i) ASSERT_EQ(turbo_loads_gate_step(&gate, 0, 1, 6), 1) << i;
    EXPECT_EQ(turbo_loads_gate_window_reads(&gate), 0);
}
