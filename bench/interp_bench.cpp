// Interpreter speed in guest instructions per second on a compiled C workload.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/bus/cpu_state.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/memory.h"
#include "tests/support/bios_file.h"

namespace {

// Loads the workload's ELF segments; returns the entry of its workload().
uint32_t load_workload(uint32_t* results)
{
    // A file that cannot be opened gives an empty vector, which the 52-byte ELF header check turns
    // into a return of 0.
    std::ifstream f(std::string(GUEST_DIR) + "/interp_workload.elf", std::ios::binary);
    const std::vector<uint8_t> d{std::istreambuf_iterator<char>(f), {}};
    if (d.size() < 52) return 0;
    auto u16 = [&](size_t o) { return uint32_t(d[o] | d[o + 1] << 8); };
    auto u32 = [&](size_t o) { return uint32_t(d[o] | d[o + 1] << 8 | d[o + 2] << 16 | uint32_t(d[o + 3]) << 24); };
    // Walks the program headers and copies only type 1, the loadable segments.
    for (uint32_t i = 0; i < u16(44); ++i) {
        const size_t p = u32(28) + i * u16(42);
        if (u32(p) != 1) continue;
        // Runs to the size in memory, not the size in the file: with 8 bytes in the file and 16 in
        // memory, offsets 0 and 4 are copied and 8 and 12 are written as zero.
        for (uint32_t k = 0; k < u32(p + 20); k += 4) {
            uint32_t w = 0;
            if (k < u32(p + 16)) std::memcpy(&w, d.data() + u32(p + 4) + k, 4);
            psx_write_word(u32(p + 8) + k, w);
        }
        // The mask turns an address into an offset in the 2 MB RAM, for example 0x80010000 into
        // 0x10000.
        dirty_ram_mark_executable_range(u32(p + 8) & 0x1FFFFF, u32(p + 20));
    }
    uint32_t fn = 0;
    for (uint32_t i = 0; i < u16(48); ++i) {
        const size_t s = u32(32) + i * u16(46);
        if (u32(s + 4) != 2) continue;
        // A symbol table's link field holds the section index of its string table, where the names
        // are looked up.
        const size_t str = u32(32) + u32(s + 24) * u16(46);
        for (uint32_t k = 0; k < u32(s + 20) / 16; ++k) {
            const size_t e = u32(s + 16) + k * 16;
            const char* name = reinterpret_cast<const char*>(d.data() + u32(str + 16) + u32(e));
            if (!std::strcmp(name, "workload")) fn = u32(e + 4);
            if (!std::strcmp(name, "workload_results")) *results = u32(e + 4);
        }
    }
    // Stays 0 when no symbol is called workload, which the caller reports as a failure.
    return fn;
}

void BM_InterpreterWorkload(benchmark::State& state)
{
    const auto bios = std::filesystem::temp_directory_path() / "interp_bench_bios.bin";
    {
        // A blank 512 KB image stands in for the BIOS. It is written and closed before
        // machine_memory_init_file is given its path.
        std::vector<char> rom(0x80000, 0);
        std::ofstream(bios, std::ios::binary).write(rom.data(), rom.size());
    }
    machine_memory_init_file(bios);
    interrupts_init();
    uint32_t results = 0;
    const uint32_t fn = load_workload(&results);
    if (!fn) {
        state.SkipWithError("interp_workload.elf missing");
        return;
    }
    CPUState cpu;
    psx_cpu_state_init(&cpu);
    cpu.cop0[cop0::SR] = 0;
    // Used as the return address and as the value that ends the dispatch loop.
    constexpr uint32_t ret = 0x80000400u;
    uint64_t insns = 0;
    for (auto _ : state) {
        // Stack pointer, two arguments and return address are set again on every pass, because the
        // guest code may change them.
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[4] = results;
        cpu.gpr[5] = 64;
        cpu.gpr[31] = ret;
        const uint64_t before = g_dirty_ram_insns_run;
        // Each dispatch leaves the next address in cpu.pc. The loop ends at ret, at address 0, or
        // when the dispatcher returns 0.
        uint32_t pc = fn;
        while (pc != ret && pc && dirty_ram_dispatch(&cpu, pc, ret)) pc = cpu.pc;
        insns += g_dirty_ram_insns_run - before;
    }
    state.counters["guest_MIPS"] = benchmark::Counter(double(insns) / 1e6, benchmark::Counter::kIsRate);
    std::filesystem::remove(bios);
}
BENCHMARK(BM_InterpreterWorkload)->Unit(benchmark::kMillisecond);

}  // namespace
