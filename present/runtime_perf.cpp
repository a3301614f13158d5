/*
 * Reads the diagnostics switches into g_runtime_perf once and collects tick sums.
 * runtime_perf_setup has to run first, since the add and the frame-end stamp do nothing until it
 * sets enabled. Callers read the performance counter before their work and pass that reading to
 * runtime_perf_add_since.
 */
#include "present/runtime_perf.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"

RuntimePerf g_runtime_perf;

void runtime_perf_setup(void)
{
    RuntimePerf& p = g_runtime_perf;
    if (p.inited) return;
    p.inited = true;
    const char* on = std::getenv("PSX_RUNTIME_PERF_DIAG");
    // A value that begins with '0' counts as off, so "01" does too.
    p.enabled = on && *on && *on != '0';
    if (!p.enabled) return;
    p.freq = platform::performance_frequency();
    if (p.freq == 0) p.freq = 1;
    if (const char* v = std::getenv("PSX_RUNTIME_PERF_DIAG_MS")) {
        char* end = nullptr;
        errno = 0;
        const long ms = std::strtol(v, &end, 10);
        // Empty text, trailing characters or a range error keep the default interval; a valid 100
        // is raised to 250.
        if (end == v || *end || errno)
            std::fprintf(stderr, "lumivane: ignoring invalid PSX_RUNTIME_PERF_DIAG_MS='%s'\n", v);
        else
            p.interval_ms = uint32_t(std::clamp(ms, 250L, 600000L));
    }
    if (const char* v = std::getenv("PSX_BENCH_WINDOW")) {
        char* mid = nullptr;
        char* end = nullptr;
        const unsigned long long a = std::strtoull(v, &mid, 10);
        const unsigned long long b = mid != v && *mid == ':' ? std::strtoull(mid + 1, &end, 10) : 0;
        // The whole text must be used up: 60:120 is taken, while 60:, 0:5, 9:9 and 60:120x are
        // refused.
        if (mid != v && *mid == ':' && end && end != mid + 1 && !*end && a >= 1 && b > a) {
            p.bench_valid = true;
            p.bench_start = a;
            p.bench_end = b;
        } else {
            std::fprintf(stderr,
                         "lumivane: ignoring invalid PSX_BENCH_WINDOW='%s' (expected start:end, start >= 1, end > "
                         "start)\n",
                         v);
        }
    }
    std::printf("lumivane: runtime perf diagnostics enabled: interval=%u ms", p.interval_ms);
    if (p.bench_valid) std::printf(", bench=%llu:%llu", (unsigned long long)p.bench_start, (unsigned long long)p.bench_end);
    std::printf("\n");
    std::fflush(stdout);
}

void runtime_perf_add_since(uint64_t* counter, uint64_t before)
{
    if (!g_runtime_perf.enabled) return;
    const uint64_t now = platform::performance_counter();
    // A reading that went backwards would wrap to a huge unsigned difference, so it is dropped.
    if (now >= before) *counter += now - before;
}

RuntimePerfFrameScope::~RuntimePerfFrameScope()
{
    if (g_runtime_perf.enabled) g_runtime_perf.frame_end = platform::performance_counter();
}

void runtime_perf_reset(void) { g_runtime_perf = RuntimePerf{}; }
