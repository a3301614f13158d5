/*
 * Checks the launch and pacing helpers in one process: nested timing records and the ring that
 * keeps them, the gate that arms on sustained reads, the ordered shutdown steps and the settings
 * taken from the environment. The timing tests share one log, so they compare with a starting
 * total or read just the newest records instead of expecting an empty log. The shutdown and pacing
 * tests set globals, call the function and read the globals or a trace string back, then
 * unregister their steps and unset their variables.
 */
#include <thread>

#include <gtest/gtest.h>

#include "host/host_env.h"
#include "host/launch_timing.h"
#include "host/pacing_env.h"
#include "host/player_options.h"
#include "host/title_options.h"
#include "host/session_shutdown.h"
#include "host/turbo_loads_gate.h"

TEST(LaunchTiming, RecordsNestAndCarryTheirLabels)
{
    uint64_t base = 0;
    host_launch_timing_snapshot(nullptr, 0, &base, nullptr);
    {
        // A label of 63 characters is kept whole; the one of 64 below is cut to 63 and flagged, so
        // the pair marks the limit.
        HostLaunchTimingScope outer(HOST_LAUNCH_COMMIT, "pkg.one", std::string(63, 'f').c_str());
        outer.set_ok();
        HostLaunchTimingScope inner(HOST_LAUNCH_DISC_HASH, std::string(64, 'p').c_str(), nullptr);
    }
    HostLaunchTimingSlot slots[10];
    uint64_t total = 0;
    // A capacity of 2 returns the newest two records, older one first, so records from earlier
    // tests stay out.
    ASSERT_EQ(host_launch_timing_snapshot(slots, 2, &total, nullptr), 2u);
    EXPECT_EQ(total, base + 2);
    // Committed in end order: the inner scope first, naming the outer as parent.
    const HostLaunchTimingRecord& inner = slots[0].record;
    const HostLaunchTimingRecord& outer = slots[1].record;
    EXPECT_EQ(slots[1].sequence, base + 2);
    EXPECT_EQ(inner.parent_id, outer.scope_id);
    EXPECT_EQ(outer.parent_id, 0u);
    EXPECT_EQ(outer.ok, 1u);
    EXPECT_EQ(inner.ok, 0u);
    EXPECT_EQ(std::string(inner.package), std::string(63, 'p'));
    EXPECT_EQ(inner.labels_truncated, 1u);
    EXPECT_EQ(std::string(outer.feature), std::string(63, 'f'));
    EXPECT_EQ(outer.labels_truncated, 0u);
    EXPECT_GE(outer.duration_us, inner.duration_us);
    EXPECT_STREQ(host_launch_timing_stage_name(HOST_LAUNCH_DISC_HASH), "disc_hash");
    EXPECT_STREQ(host_launch_timing_stage_name(15), "provider_netplay_commit");
    EXPECT_STREQ(host_launch_timing_stage_name(16), "unknown");
}

TEST(LaunchTiming, ThreadsKeepTheirOwnParents)
{
    uint64_t before = 0;
    host_launch_timing_snapshot(nullptr, 0, &before, nullptr);
    HostLaunchTimingScope main_scope(HOST_LAUNCH_OVERLAY_JOIN, "main", nullptr);
    std::thread worker([] { HostLaunchTimingScope s(HOST_LAUNCH_OVERLAY_WORKER, "worker", nullptr); });
    worker.join();
    HostLaunchTimingSlot slot;
    // The join has already committed the worker's record, while main_scope is still open and so
    // not in the log. Parent 0 shows that nesting is tracked per thread.
    ASSERT_EQ(host_launch_timing_snapshot(&slot, 1, nullptr, nullptr), 1u);
    EXPECT_STREQ(slot.record.package, "worker");
    EXPECT_EQ(slot.record.parent_id, 0u);
}

TEST(LaunchTiming, RingKeepsTheLast256)
{
    uint64_t base = 0;
    host_launch_timing_snapshot(nullptr, 0, &base, nullptr);
    // A base of 3 adds 297 scopes; a base of 300 or more adds none.
    const uint64_t fill = base < 300 ? 300 - base : 0;  // at least 300 committed in all
    for (uint64_t i = 0; i < fill; ++i) HostLaunchTimingScope s(HOST_LAUNCH_RESOLVE, nullptr, nullptr);
    static HostLaunchTimingSlot slots[300];
    uint64_t total = 0, overwritten = 0;
    ASSERT_EQ(host_launch_timing_snapshot(slots, 300, &total, &overwritten), 256u);
    EXPECT_EQ(overwritten, total - 256);
    // With a total of 300 the kept sequences run from 45 to 300, and 44 were overwritten.
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(slots[i].sequence, total - 255 + i);
    EXPECT_EQ(host_launch_timing_snapshot(slots, 3, nullptr, nullptr), 3u);
    EXPECT_EQ(slots[2].sequence, total);
}

TEST(TurboLoadsGate, ArmsOnSustainedReadsAndHoldsForTheReleaseFrames)
{
    TurboLoadsGate gate{};
    for (int i = 0; i < 39; ++i) EXPECT_EQ(turbo_loads_gate_step(&gate, 1, 0, 6), 0);
    EXPECT_EQ(turbo_loads_gate_window_reads(&gate), 39);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 1, 0, 6), 1);  // the 40th read arms it
    // Six quiet frames are still held and the seventh releases. The release also clears the read
    // history, so arming again takes 40 new reads.
    for (int i = 0; i < 6; ++i) EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 6), 1) << i;
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 6), 0);
    EXPECT_EQ(gate.read_history, 0u);
    EXPECT_EQ(gate.armed, 0u);

    // A read during the hold restarts it; release 0 drops on the first quiet frame.
    for (int i = 0; i < 40; ++i) turbo_loads_gate_step(&gate, 1, 0, 3);
    EXPECT_EQ(turbo_loads_gate_step(&gate, 0, 0, 3), 1);
    // The third argument alone also restores the full hold of 3 after a quiet frame.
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
    // The 30 reads and 40 quiet frames make 70 steps; the first 10 reads have left the window,
    // which leaves 20.
    EXPECT_EQ(turbo_loads_gate_window_reads(&gate), 20);
    EXPECT_EQ(turbo_loads_gate_allowed(1, 0, 0, 0), 1);
    EXPECT_EQ(turbo_loads_gate_allowed(1, 0, 1, 0), 0);
    EXPECT_EQ(turbo_loads_gate_allowed(0, 0, 0, 0), 0);
}

namespace {

std::string s_trace;
// Each letter gives a separate plain function that fits ShutdownStepFn, so the trace spells out
// the order of the calls.
template <char C>
void step()
{
    s_trace += C;
}

}  // namespace

TEST(SessionShutdown, StepsRunInOrderAndASecondCallIsHarmless)
{
    // One function per ShutdownStep value, in enum order: the loop indexes this table up to Count.
    const ShutdownStepFn fns[] = {step<'a'>, step<'b'>, step<'c'>, step<'d'>, step<'e'>, step<'f'>, step<'g'>,
                                  step<'h'>, step<'i'>, step<'j'>, step<'k'>, step<'l'>, step<'m'>};
    for (int i = 0; i < int(ShutdownStep::Count); ++i) session_shutdown_set_step(ShutdownStep(i), fns[i]);
    // While these are set, steps e, j and k run. The first shutdown clears them, so the second
    // trace lacks those letters.
    s_netplay_overlay_pinned = 1;
    sdl_audio_device = 2;
    s_drc_ready = 1;
    s_trace.clear();
    shutdown_runtime();
    EXPECT_EQ(s_trace, "abcdefghijklm");
    s_trace.clear();
    shutdown_runtime();
    EXPECT_EQ(s_trace, "abcdfghilm");  // pin, audio device and buffers already released
    for (int i = 0; i < int(ShutdownStep::Count); ++i) session_shutdown_set_step(ShutdownStep(i), nullptr);

    g_ovl_look_posted[3] = 7;
    ovl_look_posted_reset();
    for (const auto& slot : g_ovl_look_posted) EXPECT_EQ(slot.load(), -1);
    EXPECT_EQ(g_ovl_look_posted_init.load(), 1);
}

TEST(PacingEnv, OverridesApplyOnlyWhenSetAndRatesBelow90AreIgnored)
{
    unsetenv("PSX_VSYNC");
    g_video_vsync = 1;
    setenv("PSX_FRAME_INTERPOLATION_FPS", "60", 1);
    g_frame_interpolation_fps = 120;
    host::apply_pacing_env_overrides();
    EXPECT_EQ(g_video_vsync, 1);
    EXPECT_EQ(g_frame_interpolation_fps, 120);
    // 0 is accepted although it is below 90. Going from 120 to 0 and back makes each pass a
    // visible change.
    for (const char* rate : {"0", "120"}) {
        setenv("PSX_FRAME_INTERPOLATION_FPS", rate, 1);
        host::apply_pacing_env_overrides();
        EXPECT_EQ(g_frame_interpolation_fps, std::atoi(rate));
    }
    // Text that is not a number counts as 0, and a nonzero switch is stored as 1.
    setenv("PSX_VSYNC", "junk", 1);
    setenv("PSX_SMOOTH_60FPS", "2", 1);
    host::apply_pacing_env_overrides();
    EXPECT_EQ(g_video_vsync, 0);
    EXPECT_EQ(g_smooth_60fps, 1);
    for (const char* name : {"PSX_VSYNC", "PSX_SMOOTH_60FPS", "PSX_FRAME_INTERPOLATION_FPS"}) unsetenv(name);

    setenv("PSX_PARITY_TCB", "0x10", 1);
    EXPECT_EQ(host::env_u32_or("PSX_PARITY_TCB", 0xA000E35Cu), 16u);
    // An empty value counts as unset and gives the fallback, while the hexadecimal text above is
    // parsed to 16.
    setenv("PSX_PARITY_TCB", "", 1);
    EXPECT_EQ(host::env_u32_or("PSX_PARITY_TCB", 0xA000E35Cu), 0xA000E35Cu);
    unsetenv("PSX_PARITY_TCB");
}
