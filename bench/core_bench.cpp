/*
 * Times crc32_compute over one 1 MiB buffer of constant bytes and reports the rate in bytes per
 * second.
 */
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/bus/hash.h"

static void BM_Crc32(benchmark::State& state)
{
    std::vector<uint8_t> buf(1 << 20, 0x5A);
    for (auto _ : state) benchmark::DoNotOptimize(crc32_compute(buf.data(), buf.size()));
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(buf.size()));
}
BENCHMARK(BM_Crc32);
