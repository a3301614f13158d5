// A compiled C program runs to completion under the interpreter and leaves
// the results the same C code computes on the host.
#include "guest_machine.h"

extern "C" {
#include "tests/guest/interp/workload_core.c"
}

namespace {

using guest_test::GuestMachine;

class Workload : public GuestMachine {
protected:
    struct Outcome {
        std::vector<uint32_t> results, gpr;
        uint64_t cycles = 0, insns = 0;
        std::string halt;
    };
    // Runs the program from a fresh machine to crt0's BREAK.
    Outcome run_program()
    {
        TearDown();
        SetUp();
        const auto& elf = load("interp_workload");
        const uint32_t results = elf.sym("workload_results");
        Outcome o;
        const uint64_t cycles = psx_cycle_count, insns = g_dirty_ram_insns_run;
        o.halt = expect_halt([&] {
            uint32_t pc = elf.entry;
            for (int i = 0; i < 100000 && pc; ++i) {
                ASSERT_EQ(dirty_ram_dispatch(&cpu, pc, 0), 1) << std::hex << pc;
                pc = cpu.pc;
            }
        });
        o.cycles = psx_cycle_count - cycles;
        o.insns = g_dirty_ram_insns_run - insns;
        for (int i = 0; i < WORKLOAD_RESULTS; ++i) o.results.push_back(word(results + 4 * i));
        o.gpr.assign(cpu.gpr, cpu.gpr + 32);
        o.gpr.push_back(cpu.hi);
        o.gpr.push_back(cpu.lo);
        return o;
    }
};

TEST_F(Workload, CompiledProgramMatchesTheHost)
{
    const auto& elf = load("interp_workload");
    const uint32_t results = elf.sym("workload_results");
    ASSERT_NE(results, 0u);
    cpu.pc = elf.entry;
    const std::string halt = expect_halt([&] {
        uint32_t pc = elf.entry;
        for (int i = 0; i < 100000 && pc; ++i) {
            ASSERT_EQ(dirty_ram_dispatch(&cpu, pc, 0), 1) << std::hex << pc;
            pc = cpu.pc;
        }
    });
    EXPECT_EQ(halt.rfind("BREAK @ PC=0x", 0), 0u) << halt << " (the program ends on crt0's BREAK)";

    unsigned expected[WORKLOAD_RESULTS];
    workload(expected, 8);
    for (int i = 0; i < WORKLOAD_RESULTS; ++i) EXPECT_EQ(word(results + 4 * i), expected[i]) << "result " << i;
    EXPECT_GT(g_dirty_ram_insns_run, 10000u);
}

// The decoded fast run and the instruction-by-instruction path (taken while a
// step hook is installed) are one machine: the same results, registers,
// instruction count and guest cycles, and the hook sees every instruction.
TEST_F(Workload, FastRunAndStepByStepAgreeOnResultsAndCycles)
{
    const Outcome fast = run_program();
    static uint64_t steps;
    steps = 0;
    g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t, uint64_t) { ++steps; };
    const Outcome slow = run_program();
    g_psx_cpu_step_boundary_callback = nullptr;

    unsigned expected[WORKLOAD_RESULTS];
    workload(expected, 8);
    EXPECT_EQ(fast.results, std::vector<uint32_t>(expected, expected + WORKLOAD_RESULTS));
    EXPECT_EQ(slow.results, fast.results);
    EXPECT_EQ(slow.gpr, fast.gpr);
    EXPECT_EQ(slow.halt, fast.halt);
    EXPECT_EQ(slow.insns, fast.insns);
    EXPECT_EQ(slow.cycles, fast.cycles);
    EXPECT_EQ(steps, slow.insns + 1);  // the last, BREAK, ends the run before it is counted
    EXPECT_GT(fast.insns, 10000u);
}

}  // namespace
