/*
 * Steps the turbo-loads gate one frame at a time and checks when it arms, how long it holds and
 * when old reads expire, then sets environment variables and checks which of them reach the pacing
 * globals. The gate keeps its state between steps, so each part of the first test starts where the
 * last one ended unless it resets the gate. The second test gives each global a known value before
 * it applies the overrides.
 */
#include <cstdlib>

#include <gtest/gtest.h>

#include "config/environment.h"
#include "present/pacing_env.h"
#include "present/title_options.h"
#include "present/turbo_loads_gate.h"

TEST(TurboLoadsGate, ArmsOnSustainedReadsAndHoldsForTheReleaseFrames)
{
    TurboLoadsGate gate{};
    for (int i = 0; i < 39; ++i) EXPECT_EQ(turbo_loads_gate_step(&gate, 1, 0, 6), 0);
    EXPECT_EQ(turbo_loads_gate_window_reads(&gate), 39);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 1, 0, 6), 1);  // the 40th read arms it
    // With a release of 6 the gate stays on for six quiet frames and drops on the seventh.
    // Dropping clears the read history too, so it takes another 40 reads to arm again.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 6), 1) << i;
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 6), 0);
    EXPECT_EQ(gate.read_history, 0u);
    EXPECT_EQ(gate.armed, 0u);

    // A read during the hold restarts it; release 0 drops on the first quiet frame.
    for (int i = 0; i < 40; ++i) turbo_loads_gate_step(&gate, 1, 0, 3);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 3), 1);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 1, 3), 1);
    EXPECT_EQ(gate.hold_frames, 3);
    // The release of 0 does not cut short a hold already set to 3; the hold is refilled on a read,
    // not on a quiet frame.
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 0), 1);  // old hold 3
    turbo_loads_gate_reset(&gate);
    for (int i = 0; i < 40; ++i) turbo_loads_gate_step(&gate, 1, 0, 0);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 0), 0);

    // Reads older than 60 frames no longer count.
    turbo_loads_gate_reset(&gate);
    for (int i = 0; i < 30; ++i) turbo_loads_gate_step(&gate, 1, 0, 6);
    // 30 reads and 40 quiet frames make 70 steps. The oldest 10, all reads, have left the window,
    // so 20 remain.
    for (int i = 0; i < 40; ++i) turbo_loads_gate_step(&gate, 0, 0, 6);
    EXPECT_EQ(turbo_loads_gate_window_reads(&gate), 20);
    EXPECT_EQ(turbo_loads_gate_allowed(1, 0, 0, 0), 1);
    EXPECT_EQ(turbo_loads_gate_allowed(1, 0, 1, 0), 0);
    EXPECT_EQ(turbo_loads_gate_allowed(0, 0, 0, 0), 0);
}

TEST(PacingEnv, OverridesApplyOnlyWhenSetAndRatesBelow90AreIgnored)
{
    unsetenv("PSX_VSYNC");
    g_video_vsync = 1;
    setenv("PSX_FRAME_INTERPOLATION_FPS", "60", 1);
    g_frame_interpolation_fps = 120;
    present::apply_pacing_env_overrides();
    EXPECT_EQ(g_video_vsync, 1);
    EXPECT_EQ(g_frame_interpolation_fps, 120);
    // 0 is accepted although it is below 90.
    for (const char* rate : {"0", "120"}) {
        setenv("PSX_FRAME_INTERPOLATION_FPS", rate, 1);
        present::apply_pacing_env_overrides();
        EXPECT_EQ(g_frame_interpolation_fps, std::atoi(rate));
    }
    // Text that is no number counts as 0, and 2 is stored as 1.
    setenv("PSX_VSYNC", "junk", 1);
    setenv("PSX_SMOOTH_60FPS", "2", 1);
    present::apply_pacing_env_overrides();
    EXPECT_EQ(g_video_vsync, 0);
    EXPECT_EQ(g_smooth_60fps, 1);
    for (const char* name : {"PSX_VSYNC", "PSX_SMOOTH_60FPS", "PSX_FRAME_INTERPOLATION_FPS"}) unsetenv(name);

    // Hexadecimal is understood; an empty variable gives the default, as if it were unset.
    setenv("PSX_PARITY_TCB", "0x10", 1);
    EXPECT_EQ(LumivaneV4::env_u32_or("PSX_PARITY_TCB", 0xA000E35Cu), 16u);
    setenv("PSX_PARITY_TCB", "", 1);
    EXPECT_EQ(LumivaneV4::env_u32_or("PSX_PARITY_TCB", 0xA000E35Cu), 0xA000E35Cu);
    unsetenv("PSX_PARITY_TCB");
}
