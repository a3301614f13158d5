/*
 * Times the geometry coprocessor's RTPT and NCLIP commands separately, each on a CPU state whose
 * control and data registers setup has filled with one fixed transform and three vertices.
 */
#include <benchmark/benchmark.h>

#include "runtime/gte/gte.h"

namespace {

// A rotated, translated cube corner set projected by RTPT; reports RTPTs per second.
void setup(CPUState& cpu)
{
    const uint32_t ctrl[][2] = {{0, 0x00000F00}, {1, 0x0FFF0100}, {2, 0x0000F00F}, {3, 0x01000000}, {4, 0x0F00},
                                {7, 0x600}, {24, 160 << 16}, {25, 120 << 16}, {26, 0x200}, {27, 0xFEAB}, {28, 0x1400000}};
    for (auto [r, v] : ctrl) gte_write_ctrl(&cpu, r, v);
    const uint32_t data[][2] = {{0, 0xFF80FF80}, {1, 0x80}, {2, 0xFF800080}, {3, 0xFF80}, {4, 0x00800080}, {5, 0x80}};
    for (auto [r, v] : data) gte_write_data(&cpu, r, v);
}

void BM_GteRtpt(benchmark::State& state)
{
    CPUState cpu{};
    setup(cpu);
    for (auto _ : state) {
        psx_hle_gte_execute(&cpu, 0x30 | (1u << 19));
        benchmark::DoNotOptimize(cpu.gte_data[14]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GteRtpt);

void BM_GteNclip(benchmark::State& state)
{
    CPUState cpu{};
    setup(cpu);
    // NCLIP works on the three projected screen points, so one untimed RTPT has to produce them
    // first. The loop leaves them in place, and each pass repeats the same calculation.
    psx_hle_gte_execute(&cpu, 0x30 | (1u << 19));
    for (auto _ : state) {
        psx_hle_gte_execute(&cpu, 0x06);
        benchmark::DoNotOptimize(cpu.gte_data[24]);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GteNclip);

}  // namespace
