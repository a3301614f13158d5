// Recompiled guest code against the interpreter on the same CPU-bound guest
// workload (loops, recursion, a switch table, calls through pointers), in
// guest instructions per second of CPU time; the native benchmark also
// reports its ratio to the interpreter measured in the same process.
#include <benchmark/benchmark.h>

#include <time.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/cpu/lockstep_shadow.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/memory.h"
#include "toolkit/runtime/lumivane_native.h"

extern "C" const LvTable lvtab_native_workload;

namespace {

constexpr uint32_t kRet = 0x80000400u;
constexpr uint32_t kRounds = 64;

const LvEntry kNoEntries[1] = {{0, nullptr}};
const LvTable kNoBios = {"none", kNoEntries, 0, LV_FLAVOR_RAM, 0, 0, nullptr};

struct Workload {
    uint32_t fn = 0, results = 0;
    CPUState cpu{};
};

// Loads the workload as the product would load a game: text registered as
// the image its native code was built from.
bool setup(Workload& w, bool native)
{
    const std::vector<uint8_t> rom(0x80000, 0);
    memory_init(rom.data(), rom.size());
    interrupts_init();
    std::ifstream f(std::string(GUEST_DIR) + "/native_workload.elf", std::ios::binary);
    const std::vector<uint8_t> d{std::istreambuf_iterator<char>(f), {}};
    if (d.size() < 52) return false;
    auto u16 = [&](size_t o) { return uint32_t(d[o] | d[o + 1] << 8); };
    auto u32 = [&](size_t o) { return uint32_t(d[o] | d[o + 1] << 8 | d[o + 2] << 16 | uint32_t(d[o + 3]) << 24); };
    uint32_t lo = 0xFFFFFFFFu, hi = 0;
    for (uint32_t i = 0; i < u16(44); ++i) {
        const size_t p = u32(28) + i * u16(42);
        if (u32(p) != 1) continue;
        for (uint32_t k = 0; k < u32(p + 20); k += 4) {
            uint32_t word = 0;
            if (k < u32(p + 16)) std::memcpy(&word, d.data() + u32(p + 4) + k, 4);
            psx_write_word(u32(p + 8) + k, word);
        }
        const uint32_t off = u32(p + 8) & 0x1FFFFF;
        if (!native) dirty_ram_mark_executable_range(off, u32(p + 20));
        // The code segment is the one the native code was built from, to its
        // page's end as the executable holds it.
        if (u32(p + 24) & 1) {
            lo = std::min(lo, off);
            hi = std::max(hi, (off + u32(p + 20) + 0xFFFu) & ~0xFFFu);
        }
    }
    for (uint32_t i = 0; i < u16(48); ++i) {
        const size_t s = u32(32) + i * u16(46);
        if (u32(s + 4) != 2) continue;
        const size_t str = u32(32) + u32(s + 24) * u16(46);
        for (uint32_t k = 0; k < u32(s + 20) / 16; ++k) {
            const size_t e = u32(s + 16) + k * 16;
            const char* name = reinterpret_cast<const char*>(d.data() + u32(str + 16) + u32(e));
            if (!std::strcmp(name, "workload")) w.fn = u32(e + 4);
            if (!std::strcmp(name, "workload_results")) w.results = u32(e + 4);
        }
    }
    psx_cpu_state_init(&w.cpu);
    w.cpu.cop0[cop0::SR] = 0;
    psx_irq_set_cause_ptr(&w.cpu.cop0[cop0::CAUSE]);
    lv_tables_reset();
    if (native) {
        auto* image = new uint8_t[hi - lo];
        std::memcpy(image, memory_get_ram_ptr() + lo, hi - lo);
        dirty_ram_register_text_image(lo, image, hi - lo);
        g_text_image_lo = lo & ~0xFFFu;
        g_overlay_region_floor = 0x200000;
        lv_table_register(&lvtab_native_workload);
    }
    return w.fn != 0;
}

void run_once(Workload& w, bool native)
{
    CPUState& cpu = w.cpu;
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[4] = w.results;
    cpu.gpr[5] = kRounds;
    cpu.gpr[31] = kRet;
    if (native) {
        lv_dispatch_call_table(&cpu, w.fn, kRet, &kNoBios);
        return;
    }
    uint32_t pc = w.fn;
    while (pc != kRet && pc && dirty_ram_dispatch(&cpu, pc, kRet)) pc = cpu.pc;
}

// Guest instructions one workload call executes, counted by the interpreter.
uint64_t instructions_per_call()
{
    Workload w;
    if (!setup(w, false)) return 0;
    const uint64_t before = g_dirty_ram_insns_run;
    run_once(w, false);
    return g_dirty_ram_insns_run - before;
}

// Seconds of this thread's CPU time: the ratio holds on a busy machine.
double cpu_seconds()
{
    timespec ts;
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) * 1e-9;
}

// Per-call CPU seconds, the best of several rounds: the least disturbed
// measurement of each way of running the workload on a busy machine.
double best_seconds_per_call(Workload& w, bool native, int calls, int rounds)
{
    double best = 1e30;
    for (int r = 0; r < rounds; ++r) {
        const double t0 = cpu_seconds();
        for (int i = 0; i < calls; ++i) run_once(w, native);
        best = std::min(best, (cpu_seconds() - t0) / calls);
    }
    return best;
}

void BM_WorkloadInterpreted(benchmark::State& state)
{
    const uint64_t per_call = instructions_per_call();
    Workload w;
    if (!per_call || !setup(w, false)) {
        state.SkipWithError("native_workload.elf missing");
        return;
    }
    for (auto _ : state) run_once(w, false);
    state.counters["guest_MIPS"] =
        benchmark::Counter(double(per_call) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_WorkloadInterpreted)->Unit(benchmark::kMillisecond);

void BM_WorkloadNative(benchmark::State& state)
{
    const uint64_t per_call = instructions_per_call();
    Workload interp, native;
    if (!per_call || !setup(interp, false)) {
        state.SkipWithError("native_workload.elf missing");
        return;
    }
    const double interp_s = best_seconds_per_call(interp, false, 4, 15);
    if (!setup(native, true)) {
        state.SkipWithError("native_workload.elf missing");
        return;
    }
    const double native_s = best_seconds_per_call(native, true, 40, 15);
    for (auto _ : state) run_once(native, true);
    state.counters["guest_MIPS"] =
        benchmark::Counter(double(per_call) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["best_native_MIPS"] = double(per_call) / native_s / 1e6;
    state.counters["best_interpreter_MIPS"] = double(per_call) / interp_s / 1e6;
    state.counters["x_interpreter"] = interp_s / native_s;
}
BENCHMARK(BM_WorkloadNative)->Unit(benchmark::kMillisecond);

// The native workload loaded, its instructions per call and its plain
// per-call time, the baseline the runs with a checker on are compared with.
bool native_baseline(benchmark::State& state, Workload& native, uint64_t& per_call, double& plain_s)
{
    per_call = instructions_per_call();
    if (!per_call || !setup(native, true)) {
        state.SkipWithError("native_workload.elf missing");
        return false;
    }
    plain_s = best_seconds_per_call(native, true, 20, 8);
    return true;
}

// The native workload with the lockstep shadow's block window (0) or function
// window (1) open: every block or leaf call recorded and replayed in the
// interpreter. Reports the slowdown against the plain native run.
void BM_WorkloadNativeUnderLockstep(benchmark::State& state)
{
    Workload native;
    uint64_t per_call = 0;
    double plain_s = 0;
    if (!native_baseline(state, native, per_call, plain_s)) return;
    ls_shadow_reset();
    if (state.range(0) == 0)
        ls_set_window(0, 0x7FFFFFFF);
    else
        ls_func_set_window(0, 0x7FFFFFFF);
    const double shadow_s = best_seconds_per_call(native, true, 2, 5);
    for (auto _ : state) run_once(native, true);
    char json[8192];
    if (state.range(0) == 0)
        ls_get_diverge_json(json, sizeof json);
    else
        ls_get_func_json(json, sizeof json);
    if (!std::strstr(json, "\"found\":0")) state.SkipWithError("the shadow reported a divergence");
    ls_shadow_reset();
    state.counters["guest_MIPS"] =
        benchmark::Counter(double(per_call) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["x_slowdown"] = shadow_s / plain_s;
}
BENCHMARK(BM_WorkloadNativeUnderLockstep)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

// The native workload with precise slicing on: at every block start the gate
// estimates the block and steps it in the interpreter when the next device
// event falls inside it. Reports the plain and sliced rates and the slowdown.
void BM_WorkloadNativeUnderPreciseSlicing(benchmark::State& state)
{
    Workload native;
    uint64_t per_call = 0;
    double plain_s = 0;
    if (!native_baseline(state, native, per_call, plain_s)) return;
    g_psx_precise_slice = 1;
    const uint64_t fired_before = g_slice_fired;
    const double sliced_s = best_seconds_per_call(native, true, 20, 8);
    const uint64_t fired = g_slice_fired - fired_before;
    for (auto _ : state) run_once(native, true);
    g_psx_precise_slice = 0;
    state.counters["guest_MIPS"] =
        benchmark::Counter(double(per_call) * double(state.iterations()) / 1e6, benchmark::Counter::kIsRate);
    state.counters["plain_MIPS"] = double(per_call) / plain_s / 1e6;
    state.counters["sliced_MIPS"] = double(per_call) / sliced_s / 1e6;
    state.counters["slices_per_call"] = double(fired) / (20.0 * 8.0);
    state.counters["x_slowdown"] = sliced_s / plain_s;
}
BENCHMARK(BM_WorkloadNativeUnderPreciseSlicing)->Unit(benchmark::kMillisecond);

}  // namespace
