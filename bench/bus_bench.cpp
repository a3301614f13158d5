// Cost of the exported bus accessors on main RAM with every hook off.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "runtime/bus/memory.h"
#include "tests/support/bios_file.h"

namespace {

void ensure_machine()
{
    // A function-local static runs this setup once per process, so both benchmarks share one
    // machine and later calls find it ready.
    static const bool ready = [] {
        const auto path = std::filesystem::temp_directory_path() / "brinefall_bus_bench_bios.bin";
        std::vector<char> rom(0x80000, 0);
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
            std::fwrite(rom.data(), 1, rom.size(), f);
            std::fclose(f);
        }
        machine_memory_init_file(path);
        std::filesystem::remove(path);
        return true;
    }();
    (void)ready;
}

// Addresses spread over RAM above the kernel area, like a game's data accesses.
std::vector<uint32_t> addresses()
{
    std::vector<uint32_t> a(4096);
    uint32_t x = 0x12345678;
    for (auto& v : a) {
        x = x * 1664525u + 1013904223u;
        // The mask clears the two low bits, so each address is word-aligned, and bit 16, so adding
        // the base never carries: the largest result is 0x80010000 + 0x1EFFFC = 0x801FFFFC, the
        // last word of the 2 MiB RAM.
        v = 0x80010000u + ((x >> 8) & 0x1EFFFC);
    }
    return a;
}

void BM_ReadWordRam(benchmark::State& state)
{
    ensure_machine();
    const auto addr = addresses();
    size_t i = 0;
    uint32_t sum = 0;
    for (auto _ : state) {
        sum += psx_read_word(addr[i]);
        // Masking with 4095 wraps the index only because the table has 4096 entries, a power of
        // two; change both together.
        i = (i + 1) & 4095;
    }
    // Using the sum keeps the compiler from dropping the reads.
    benchmark::DoNotOptimize(sum);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadWordRam);

void BM_WriteWordRam(benchmark::State& state)
{
    ensure_machine();
    const auto addr = addresses();
    size_t i = 0;
    for (auto _ : state) {
        psx_write_word(addr[i], uint32_t(i));
        i = (i + 1) & 4095;
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_WriteWordRam);

}  // namespace
