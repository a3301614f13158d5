// Mixer throughput: 24 voices playing looped ADPCM at assorted pitches (0x0400
// to 0x2C00) with Gaussian interpolation, envelopes, a few volume sweeps and
// reverb, in emulated seconds per wall second.
#include <benchmark/benchmark.h>

#include <cstdint>

#include "runtime/hw/clock.h"
#include "runtime/devices/spu/spu.h"

namespace {

constexpr uint32_t kSpu = 0x1F801C00;
constexpr uint64_t kCyclesPerSecond = 33868800;

void reg(uint32_t offset, uint32_t value) { spu_write(kSpu + offset, value); }

void setup_voices()
{
    g_psx_cyc_batch = 0;
    psx_cycle_count = 0;
    spu_init();
    // A 64-block looping sample of busy ADPCM data at 0x1000.
    reg(0x1A6, 0x1000 / 8);
    uint32_t x = 0x12345678;
    for (int b = 0; b < 64; ++b) {
        const uint8_t flags = b == 0 ? 0x04 : b == 63 ? 0x03 : 0x00;
        reg(0x1A8, uint32_t((b % 5) << 4 | (b % 9)) | uint32_t(flags) << 8);
        for (int i = 0; i < 7; ++i) {
            x = x * 1664525u + 1013904223u;
            reg(0x1A8, x >> 16);
        }
    }
    for (int v = 0; v < 24; ++v) {
        const uint32_t base = 16 * v;
        reg(base + 0x0, 0x0500 + 0x20 * v);
        reg(base + 0x2, v % 6 == 0 ? 0x8000 | 0x40 : 0x0600);  // a few of them sweep
        reg(base + 0x4, 0x0400 + 0x1A3 * v);               // fractional pitches up to 0x2C00
        reg(base + 0x6, 0x1000 / 8);
        reg(base + 0x8, 0x0F0A);
        reg(base + 0xA, 0x5FC0);  // sustain holds
    }
    reg(0x180, 0x3FFF);
    reg(0x182, 0x3FFF);
    reg(0x184, 0x2000);
    reg(0x186, 0x2000);
    for (uint32_t off = 0x1C0; off <= 0x1FA; off += 2) reg(off, 0x40 + off);
    for (uint32_t off : {0x1C4u, 0x1C6u, 0x1C8u, 0x1CAu, 0x1CCu, 0x1CEu, 0x1D0u, 0x1D2u}) reg(off, 0x3000);
    reg(0x1FC, 0x7FFF);
    reg(0x1FE, 0x7FFF);
    reg(0x1A2, 0xC000);
    reg(0x198, 0xFFFF);
    reg(0x19A, 0x00FF);
    reg(0x1AA, 0xC080);
    reg(0x188, 0xFFFF);
    reg(0x18A, 0x00FF);
}

void BM_SpuMixer24VoicesReverb(benchmark::State& state)
{
    setup_voices();
    uint64_t cycles = 0;
    for (auto _ : state) {
        psx_cycle_count += kCyclesPerSecond / 10;
        cycles += kCyclesPerSecond / 10;
        spu_catch_up();
        spu_output_flush();
    }
    state.counters["emulated_s_per_s"] =
        benchmark::Counter(double(cycles) / double(kCyclesPerSecond), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SpuMixer24VoicesReverb)->Unit(benchmark::kMillisecond);

}  // namespace
