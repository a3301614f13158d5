#include "diagnostics/boot_timing.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>

namespace {

using Clock = std::chrono::steady_clock;

bool switch_on(const char* v)
{
    return v && v[0] && v[0] != '0';
}

}  // namespace

extern "C" void launcher_boot_timing_mark(const char* label)
{
    static bool decided = false;
    static bool enabled = false;
    static Clock::time_point first, previous;
    const Clock::time_point now = Clock::now();
    if (!decided) {
        decided = true;
        const char* v = std::getenv("PSX_LAUNCHER_BOOT_TIMING");
        if (!v || !v[0]) v = std::getenv("KVT_BOOT_TIMING");
        enabled = switch_on(v);
        first = previous = now;
    }
    if (!enabled) return;
    const auto ms = [](Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); };
    std::fprintf(stderr, "[boot-timing] +%7.1f ms  total %7.1f ms  %s\n", ms(now - previous), ms(now - first),
                 label && label[0] ? label : "?");
    previous = now;
}
