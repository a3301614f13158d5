// A compiled C program runs to completion under the interpreter and leaves
// the results the same C code computes on the host.
#include "guest_machine.h"

extern "C" {
#include "tests/guest/interp/workload_core.c"
}

#include "runtime/hw/cycle_scale.h"

namespace {

using guest_test::GuestMachine;

// A device with an event every `period` cycles that notes when it is serviced at one.
struct Ticker {
    static inline uint64_t due = 0, period = 0;
    static inline std::vector<uint64_t> seen;
    static uint32_t to_event() { return due > psx_cycle_count ? uint32_t(due - psx_cycle_count) : 0; }
    static void advance(uint32_t)
    {
        if (psx_cycle_count < due) return;
        seen.push_back(psx_cycle_count - due);
        due += period;
    }
    static constexpr PsxClockDevice device = {"ticker", to_event, advance, nullptr};
};

class Workload : public GuestMachine {
protected:
    struct Outcome {
        std::vector<uint64_t> events;  // the cycles a test device was serviced at its events
        std::vector<uint32_t> results, gpr;
        uint64_t cycles = 0, insns = 0, stores = 0;
        std::string halt;
    };
    // Runs the program from a fresh machine to crt0's BREAK.
    Outcome run_program(uint32_t segment = 0)
    {
        TearDown();
        SetUp();
        const auto& elf = load("interp_workload");
        const uint32_t results = elf.sym("workload_results");
        if (Ticker::period) {
            Ticker::due = psx_cycle_count + Ticker::period;
            psx_clock_register(0, &Ticker::device);
            psx_devices_recompute_deadline();
        }
        Outcome o;
        const uint64_t cycles = psx_cycle_count, insns = g_dirty_ram_insns_run, stores = g_guest_store_count;
        o.halt = expect_halt([&] {
            uint32_t pc = (elf.entry & 0x1FFFFFFF) | segment;
            for (int i = 0; i < 100000 && pc; ++i) {
                ASSERT_EQ(dirty_ram_dispatch(&cpu, pc, 0), 1) << std::hex << pc;
                pc = cpu.pc;
            }
        });
        o.cycles = psx_cycle_count - cycles;
        o.events = std::move(Ticker::seen);
        Ticker::seen.clear();
        o.insns = g_dirty_ram_insns_run - insns;
        o.stores = g_guest_store_count - stores;
        for (int i = 0; i < WORKLOAD_RESULTS; ++i) o.results.push_back(word(results + 4 * i));
        o.gpr.assign(cpu.gpr, cpu.gpr + 32);
        o.gpr.push_back(cpu.hi);
        o.gpr.push_back(cpu.lo);
        // The load timing and the load in flight as the run left them.
        o.gpr.insert(o.gpr.end(), cpu.load_stall, cpu.load_stall + 33);
        o.gpr.insert(o.gpr.end(), {cpu.load_stall_reg, cpu.load_prev_dest, cpu.load_last_dest, cpu.load_stall_arm,
                                   cpu.pending_load_reg, cpu.pending_load_value, cpu.pending_load_active,
                                   g_guest_last_store_addr, g_guest_last_store_val});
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
    unsigned expected[WORKLOAD_RESULTS];
    workload(expected, 8);
    // From KSEG0 the instruction cache serves the fetches; entered through
    // KSEG1, calls stay uncached until a function pointer leads back.
    for (const uint32_t segment : {0x80000000u, 0xA0000000u}) {
        const Outcome fast = run_program(segment);
        static uint64_t steps;
        steps = 0;
        g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t, uint64_t) { ++steps; };
        const Outcome slow = run_program(segment);
        g_psx_cpu_step_boundary_callback = nullptr;

        EXPECT_EQ(fast.results, std::vector<uint32_t>(expected, expected + WORKLOAD_RESULTS)) << std::hex << segment;
        EXPECT_EQ(slow.results, fast.results) << std::hex << segment;
        EXPECT_EQ(slow.gpr, fast.gpr) << std::hex << segment;
        EXPECT_EQ(slow.halt, fast.halt) << std::hex << segment;
        EXPECT_EQ(slow.insns, fast.insns) << std::hex << segment;
        EXPECT_EQ(slow.stores, fast.stores) << std::hex << segment;
        EXPECT_EQ(slow.cycles, fast.cycles) << std::hex << segment;
        EXPECT_EQ(steps, slow.insns + 1) << std::hex << segment;  // the last, BREAK, ends the run uncounted
        EXPECT_GT(fast.insns, 10000u) << std::hex << segment;
    }
}

// The same with a device falling due every 997 cycles, with the guest cycle
// scale at 3, with conservative event stepping and with last-store tracking:
// both paths service each event at its own cycle and charge the cycles alike.
TEST_F(Workload, FastRunAndStepByStepServiceDevicesAndScaleAlike)
{
    struct Case {
        uint32_t scale;
        uint64_t period;
        uint32_t conservative, track_stores;
    };
    for (const Case c : {Case{1, 997, 0, 0}, Case{3, 0, 0, 0}, Case{3, 997, 0, 0}, Case{1, 997, 1, 0},
                         Case{1, 0, 0, 1}}) {
        Ticker::period = c.period;
        psx_guest_cycle_scale_set(c.scale);
        g_event_step_conservative = c.conservative;
        g_psx_track_last_store = c.track_stores;
        const Outcome fast = run_program();
        g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t, uint64_t) {};
        const Outcome slow = run_program();
        g_psx_cpu_step_boundary_callback = nullptr;
        psx_guest_cycle_scale_set(1);
        Ticker::period = 0;
        g_event_step_conservative = 0;
        g_psx_track_last_store = 0;
        const std::string at = "scale " + std::to_string(c.scale) + " period " + std::to_string(c.period) +
                               " conservative " + std::to_string(c.conservative) + " tracking " +
                               std::to_string(c.track_stores);
        EXPECT_EQ(slow.results, fast.results) << at;
        EXPECT_EQ(slow.insns, fast.insns) << at;
        EXPECT_EQ(slow.cycles, fast.cycles) << at;
        EXPECT_EQ(slow.stores, fast.stores) << at;
        EXPECT_EQ(slow.gpr, fast.gpr) << at;
        EXPECT_EQ(slow.events, fast.events) << at;
        EXPECT_EQ(fast.events.size(), c.period ? fast.cycles / c.period : 0u) << at;
        EXPECT_EQ(std::count(fast.events.begin(), fast.events.end(), 0u), std::ssize(fast.events)) << at;
    }
}

}  // namespace
