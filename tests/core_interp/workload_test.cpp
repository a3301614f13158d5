// A compiled C program runs to completion under the interpreter and leaves
// the results the same C code computes on the host.
#include "guest_machine.h"

extern "C" {
#include "tests/guest/interp/workload_core.c"
}

namespace {

using guest_test::GuestMachine;

class Workload : public GuestMachine {};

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

}  // namespace
