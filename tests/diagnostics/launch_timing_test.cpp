#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "diagnostics/launch_timing.h"

TEST(LaunchTiming, RecordsNestAndCarryTheirLabels)
{
    uint64_t base = 0;
    host_launch_timing_snapshot(nullptr, 0, &base, nullptr);
    {
        HostLaunchTimingScope outer(HOST_LAUNCH_COMMIT, "pkg.one", std::string(63, 'f').c_str());
        outer.set_ok();
        HostLaunchTimingScope inner(HOST_LAUNCH_DISC_HASH, std::string(64, 'p').c_str(), nullptr);
    }
    HostLaunchTimingSlot slots[10];
    uint64_t total = 0;
    ASSERT_EQ(host_launch_timing_snapshot(slots, 2, &total, nullptr), 2u);
    EXPECT_EQ(total, base + 2);
    uint64_t overwritten = 9;
    host_launch_timing_snapshot(nullptr, 0, nullptr, &overwritten);
    if (total <= 256) {
        EXPECT_EQ(overwritten, 0u) << "the ring has not wrapped yet";
    }
    // Committed in end order: the inner scope first, naming the outer as parent.
    const HostLaunchTimingRecord& inner = slots[0].record;
    const HostLaunchTimingRecord& outer = slots[1].record;
    EXPECT_EQ(slots[1].sequence, base + 2);
    EXPECT_NE(outer.scope_id, 0u);
    EXPECT_EQ(inner.scope_id, outer.scope_id + 1) << "numbered in the order they opened";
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

// Ending a scope gives the thread back the scope that was current before it:
// a later sibling names their common parent, a scope after the outer one none,
// and a scope on another ring in between leaves the first ring's chain as it was.
TEST(LaunchTiming, EndingAScopeRestoresThePreviousCurrentScope)
{
    static HostLaunchTimingRing ring{}, other{};
    {
        HostLaunchTimingScope outer(HOST_LAUNCH_COMMIT, "outer", nullptr, ring);
        { HostLaunchTimingScope first(HOST_LAUNCH_DISC_HASH, "first", nullptr, ring); }
        { HostLaunchTimingScope elsewhere(HOST_LAUNCH_RESOLVE, "elsewhere", nullptr, other); }
        {
            HostLaunchTimingScope second(HOST_LAUNCH_DERIVED_DISC, "second", nullptr, ring);
            HostLaunchTimingScope third(HOST_LAUNCH_SAVE_STATE, "third", nullptr, ring);
        }
        HostLaunchTimingScope last(HOST_LAUNCH_OVERLAY_VERIFY, "last", nullptr, ring);
    }
    { HostLaunchTimingScope after(HOST_LAUNCH_OVERLAY_JOIN, "after", nullptr, ring); }
    ASSERT_EQ(other.committed, 1u);
    EXPECT_EQ(other.slots[0].record.parent_id, 0u) << "another ring's scope is no parent";

    // Records in end order: first, third, second, last, outer, after.
    ASSERT_EQ(ring.committed, 6u);
    struct Want {
        const char* name;
        const char* parent;  // null: none
    };
    const Want want[] = {{"first", "outer"}, {"third", "second"}, {"second", "outer"},
                         {"last", "outer"},  {"outer", nullptr},  {"after", nullptr}};
    auto id_of = [&](const char* name) {
        for (uint64_t i = 0; i < ring.committed; ++i)
            if (std::string(ring.slots[i].record.package) == name) return ring.slots[i].record.scope_id;
        return uint64_t(~0ull);
    };
    for (uint64_t i = 0; i < 6; ++i) {
        const HostLaunchTimingRecord& r = ring.slots[i].record;
        EXPECT_STREQ(r.package, want[i].name) << i;
        EXPECT_EQ(r.parent_id, want[i].parent ? id_of(want[i].parent) : 0u) << want[i].name;
    }
}

// A record carries its stage, and a label is cut only when it is too long:
// a missing or empty one is not, and either label being cut marks the record.
// Its start and length are microseconds of the steady clock.
TEST(LaunchTiming, RecordsCarryTheStageTheCutAndTheSteadyClock)
{
    static HostLaunchTimingRing ring{};
    const std::string long_label(64, 'x');
    const auto clock_us = [] {
        return uint64_t(std::chrono::duration_cast<std::chrono::microseconds>(
                            std::chrono::steady_clock::now().time_since_epoch())
                            .count());
    };
    const uint64_t before = clock_us();
    {
        HostLaunchTimingScope timed(HOST_LAUNCH_OVERLAY_WORKER, "timed", "", ring);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    const uint64_t after = clock_us();
    { HostLaunchTimingScope s(HOST_LAUNCH_PLUGIN_CALLBACK, nullptr, nullptr, ring); }
    { HostLaunchTimingScope s(HOST_LAUNCH_SAVE_STATE, "p", long_label.c_str(), ring); }
    { HostLaunchTimingScope s(HOST_LAUNCH_PROVIDER_COMMIT, "", std::string(63, 'y').c_str(), ring); }
    ASSERT_EQ(ring.committed, 4u);
    const HostLaunchTimingRecord& timed = ring.slots[0].record;
    EXPECT_GE(timed.start_us, before);
    EXPECT_LE(timed.start_us + timed.duration_us, after);
    EXPECT_GE(timed.duration_us, 3000u);
    const struct {
        HostLaunchStage stage;
        uint32_t cut;
    } want[] = {{HOST_LAUNCH_OVERLAY_WORKER, 0}, {HOST_LAUNCH_PLUGIN_CALLBACK, 0}, {HOST_LAUNCH_SAVE_STATE, 1},
                {HOST_LAUNCH_PROVIDER_COMMIT, 0}};
    for (int i = 0; i < 4; ++i) {
        EXPECT_EQ(ring.slots[i].record.stage, want[i].stage) << i;
        EXPECT_EQ(ring.slots[i].record.labels_truncated, want[i].cut) << i;
    }
    EXPECT_STREQ(ring.slots[1].record.package, "");
    EXPECT_EQ(std::string(ring.slots[2].record.feature), std::string(63, 'x'));
    // The process ring may be empty when this test runs alone: give it one record.
    { HostLaunchTimingScope global(HOST_LAUNCH_PLUGIN_CALLBACK, "global", nullptr); }
    uint64_t total = 0;
    EXPECT_EQ(host_launch_timing_snapshot(nullptr, 5, &total, nullptr), 0u) << "no buffer, nothing copied";
    EXPECT_GT(total, 0u);
}

TEST(LaunchTiming, ThreadsKeepTheirOwnParents)
{
    uint64_t before = 0;
    host_launch_timing_snapshot(nullptr, 0, &before, nullptr);
    HostLaunchTimingScope main_scope(HOST_LAUNCH_OVERLAY_JOIN, "main", nullptr);
    std::thread worker([] { HostLaunchTimingScope s(HOST_LAUNCH_OVERLAY_WORKER, "worker", nullptr); });
    worker.join();
    HostLaunchTimingSlot slot;
    ASSERT_EQ(host_launch_timing_snapshot(&slot, 1, nullptr, nullptr), 1u);
    EXPECT_STREQ(slot.record.package, "worker");
    EXPECT_EQ(slot.record.parent_id, 0u);
}

TEST(LaunchTiming, RingKeepsTheLast256)
{
    uint64_t base = 0;
    host_launch_timing_snapshot(nullptr, 0, &base, nullptr);
    const uint64_t fill = base < 300 ? 300 - base : 0;  // at least 300 committed in all
    for (uint64_t i = 0; i < fill; ++i) HostLaunchTimingScope s(HOST_LAUNCH_RESOLVE, nullptr, nullptr);
    static HostLaunchTimingSlot slots[300];
    uint64_t total = 0, overwritten = 0;
    ASSERT_EQ(host_launch_timing_snapshot(slots, 300, &total, &overwritten), 256u);
    EXPECT_EQ(overwritten, total - 256);
    for (uint32_t i = 0; i < 256; ++i) EXPECT_EQ(slots[i].sequence, total - 255 + i);
    EXPECT_EQ(host_launch_timing_snapshot(slots, 3, nullptr, nullptr), 3u);
    EXPECT_EQ(slots[2].sequence, total);
}

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "diagnostics/boot_timing.h"
#include "tests/support/child_exit.h"

// One case in the child: sets the switches, prints four marks and checks what they print.
[[noreturn]] static void boot_marks_child(const char* own, const char* kvt, bool on)
{
    if (own) setenv("PSX_LAUNCHER_BOOT_TIMING", own, 1);
    else unsetenv("PSX_LAUNCHER_BOOT_TIMING");
    if (kvt) setenv("KVT_BOOT_TIMING", kvt, 1);
    else unsetenv("KVT_BOOT_TIMING");
    testing::internal::CaptureStderr();
    launcher_boot_timing_mark("first");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    launcher_boot_timing_mark("");
    launcher_boot_timing_mark(nullptr);
    launcher_boot_timing_mark("x");
    const std::string err = testing::internal::GetCapturedStderr();
    bool ok = launcher_boot_timing_enabled() == (on ? 1 : 0);
    if (!on) {
        ok = ok && err.empty();
    } else {
        double step[4] = {}, total[4] = {};
        char label[4][16] = {};
        const char* at = err.c_str();
        for (int i = 0; i < 4 && ok; ++i) {
            int used = 0;
            ok = std::sscanf(at, "[boot-timing] +%lf ms  total %lf ms  %15s\n%n", &step[i], &total[i],
                             label[i], &used) == 3 && used > 0;
            at += used;
        }
        ok = ok && *at == 0 && std::string(label[0]) == "first" && std::string(label[1]) == "?" &&
             std::string(label[2]) == "?" && std::string(label[3]) == "x";
        // The first mark starts both clocks; the steps add up to the total.
        ok = ok && step[0] == 0 && total[0] == 0 && step[1] >= 30 && total[1] >= 30 &&
             std::abs(step[1] + step[2] + step[3] - total[3]) <= 0.2;
        ok = ok && err.find("[boot-timing] +    0.0 ms  total     0.0 ms  first\n") == 0;
    }
    if (!ok) std::fprintf(stderr, "marks:\n%s", err.c_str());
    exit_child(!ok);
}

// The switch is read once per process, so each case runs in a fresh copy of the program.
// Each line: the time since the previous mark, the time since the first, the label.
TEST(BootTiming, MarksFollowTheSwitchesAndNameEveryMark)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* own;  // PSX_LAUNCHER_BOOT_TIMING, null: unset
        const char* kvt;  // KVT_BOOT_TIMING
        bool on;
    } cases[] = {{"1", nullptr, true},   {"yes", "0", true},    {"", "1", true},       {nullptr, "2", true},
                 {"0", "1", false},      {"00", nullptr, false}, {nullptr, "0", false}, {nullptr, "", false},
                 {nullptr, nullptr, false}};
    for (const auto& c : cases) {
        EXPECT_EXIT(boot_marks_child(c.own, c.kvt, c.on), testing::ExitedWithCode(0), "")
            << (c.own ? c.own : "(unset)") << " / " << (c.kvt ? c.kvt : "(unset)");
    }
}
