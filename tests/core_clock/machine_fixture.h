#pragma once
// Puts the clock, its devices and the interrupt controller back to power-on.
#include <gtest/gtest.h>

#include "runtime/core/clock.h"
#include "runtime/core/cycle_scale.h"
#include "runtime/core/host_frame.h"
#include "runtime/core/timers.h"
#include "runtime/core/video_timing.h"

inline void reset_machine()
{
    g_event_step_conservative = 0;
    g_ls_replay_active = 0;
    g_psx_guest_time_frozen = 0;
    s_freeze_limit = 0;
    s_freeze_overrun = nullptr;
    s_uncharged_active = 0;
    s_uncharged_thawed = 0;
    psx_cycle_sample_period = 0;
    psx_cycle_sample_hook = nullptr;
    psx_clock_devices_reset_defaults();
    video_timing_hooks_reset_defaults();
    psx_set_midframe_audio_pump(nullptr);
    psx_host_set_vblank_present(nullptr);
    psx_video_timing_set_pal(0);
    psx_guest_cycle_scale_ram_gate_clear();
    psx_guest_cycle_scale_set_gated(0);
    psx_guest_cycle_scale_set(1);
    g_psx_gcs_batch = 0;
    psx_cycles_reset_for_boot();
    timers_init();
    interrupts_set_cycles_since_vblank(0);
    interrupts_vblank_sio_baseline();
    interrupts_set_stat(0);
    interrupts_set_mask(0);
    g_vblank_raise_count = 0;
}

struct MachineTest : ::testing::Test {
    void SetUp() override { reset_machine(); }
    void TearDown() override { reset_machine(); }
};
