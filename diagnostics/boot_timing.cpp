/*
 * Prints launcher boot milestones to stderr, each with the time since the mark before it and since
 * the first one. One switch, read once from the environment, gates both the marks and the listing
 * of the launch ring. The marks share two static time points, so the first call sets the zero for
 * the later ones.
 */
#include "diagnostics/boot_timing.h"

#include "diagnostics/launch_timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

bool switch_on(const char* v)
{
    // Only the first character counts: "1" and "yes" switch on, "0" and "01" do not.
    return v && v[0] && v[0] != '0';
}

}  // namespace

extern "C" int launcher_boot_timing_enabled(void)
{
    static const bool enabled = [] {
        const char* v = std::getenv("PSX_LAUNCHER_BOOT_TIMING");
        // An empty first variable counts as unset and falls through to the second, but "0" is a
        // real answer and stops there.
        if (!v || !v[0]) v = std::getenv("KVT_BOOT_TIMING");
        return switch_on(v);
    }();
    return enabled ? 1 : 0;
}

extern "C" void launcher_boot_timing_mark(const char* label)
{
    static bool decided = false;
    static Clock::time_point first, previous;
    const Clock::time_point now = Clock::now();
    if (!decided) {
        decided = true;
        first = previous = now;
    }
    if (!launcher_boot_timing_enabled()) return;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    // Marks at 0, 12 and 30 ms print +0/0, +12/12 and +18/30.
    std::fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", ms(now - previous), ms(now - first),
                 label && label[0] ? label : "?");
    previous = now;
}

extern "C" void launcher_boot_timing_print_launch_ring(void)
{
    if (!launcher_boot_timing_enabled()) return;
    static HostLaunchTimingSlot slots[kHostLaunchRingSlots];
    const uint32_t n = host_launch_timing_snapshot(slots, kHostLaunchRingSlots, nullptr, nullptr);
    for (uint32_t i = 0; i < n; ++i) {
        const HostLaunchTimingRecord& r = slots[i].record;
        std::fprintf(stderr, "[launch-timing] #%llu %s %llu us ok=%u%s%s%s%s\n", (unsigned long long)r.scope_id,
                     host_launch_timing_stage_name(uint32_t(r.stage)), (unsigned long long)r.duration_us, r.ok,
                     r.package[0] ? " package=" : "", r.package, r.feature[0] ? " feature=" : "", r.feature);
    }
}
