// Compiled guest code on the real clock: root counter 2 and I_STAT advance at
// the clock's rates, VBlank interrupts reach a handler the program installs,
// and idle skip fast-forwards a countdown loop.
#include "guest_machine.h"

#include <functional>

#include "runtime/bus/io_map.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/mmio.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/data_shard.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/wait_loop_skip.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/media_services.h"

extern "C" {
#include "tests/guest/interp/workload_core.h"
}

namespace {

using guest_test::GuestMachine;

// A backend without native code: every dispatch runs the interpreter.
void interp_dispatch(CPUState* cpu, uint32_t pc)
{
    for (int i = 0; i < 1000000 && pc && pc != 0x80000048u; ++i) {
        if (!dirty_ram_dispatch(cpu, pc, 0)) return;
        pc = cpu->pc;
    }
}
void interp_dispatch_call(CPUState* cpu, uint32_t pc, uint32_t) { interp_dispatch(cpu, pc); }
const BiosImageInfo kImage = {0, 0, 0, 0, 0, 0x80000, 0x5678, 0, "", "INTERP", 1, 0};
const BiosBackend kInterpBackend = {&kImage, interp_dispatch, interp_dispatch_call, nullptr, 0, nullptr, 0, nullptr};

// What a polling routine left: its registers, the clock, the instructions
// counted, the device reads, the quiet interrupt checks and where the
// maintenance polls came.
struct LoopOutcome {
    std::vector<uint64_t> values, polls;
    uint64_t skips = 0, skipped_passes = 0;
};
std::vector<uint64_t>* s_loop_polls = nullptr;
uint64_t s_loop_start = 0;

// A register of a stand-in device where nothing else decodes, for passes
// driven by hand: what its reads answer (reg 0's every other read with
// `alternate` flipped), the horizon it gives counted from the cycle it is
// asked at, and the reads it is told were skipped, per register.
constexpr uint32_t STAND_IN = 0x1F801400u;
struct StandIn {
    uint32_t value = 7, alternate = 0;
    bool bounded = false;  // false: only writes and events change what it reads
    int64_t horizon = 0;
    uint64_t reads = 0, repeated[4] = {};
};
StandIn s_stand_in;
uint32_t stand_in_read(uint32_t address, uint32_t)
{
    const bool reg0 = (address & 0xF) == 0;
    return s_stand_in.value ^ (reg0 && ++s_stand_in.reads % 2 ? s_stand_in.alternate : 0);
}
void stand_in_write(uint32_t, uint32_t, uint32_t) {}
uint64_t stand_in_until(uint32_t, uint32_t)
{
    return s_stand_in.bounded ? uint64_t(int64_t(psx_get_cycle_count()) + s_stand_in.horizon) : ~0ull;
}
void stand_in_repeat(uint32_t address, uint32_t, uint64_t reads) { s_stand_in.repeated[(address >> 2) & 3] += reads; }
const PsxIoDevice kStandIn = {"stand-in",        STAND_IN,       STAND_IN + 15,  stand_in_read,
                              stand_in_write,    io_device_flags::LAZY_READS,    stand_in_until,
                              stand_in_repeat};
// The same registers, with no horizon to give.
const PsxIoDevice kStandInUnbounded = {"stand-in", STAND_IN, STAND_IN + 15, stand_in_read, stand_in_write,
                                       io_device_flags::LAZY_READS};
// What the range answers once the test is over: open bus.
const PsxIoDevice kStandInGone = {"stand-in", STAND_IN, STAND_IN + 15, [](uint32_t, uint32_t) { return io_open_read(); },
                                  [](uint32_t, uint32_t, uint32_t) { io_open_write(); }};

// A scheduled device whose one event comes at s_event_at.
uint64_t s_event_at = 0;
const PsxClockDevice kEventAt = {"event", [] {
                                     const uint64_t now = psx_get_cycle_count();
                                     return s_event_at > now ? uint32_t(s_event_at - now) : 0u;
                                 },
                                 [](uint32_t) {}, [](uint32_t) { return psxclock::NO_EVENT; }};

class MachineTiming : public GuestMachine {
protected:
    // Runs fn from a fresh machine at the same cycle, with the wait-loop skip
    // on or off and `set` (may be null) run just before the call.
    LoopOutcome run_loop(const char* fn, uint32_t a0, uint32_t a1, uint32_t a2, uint32_t a3, uint32_t word_value,
                         bool skip, const std::function<void()>& set = nullptr, uint32_t segment = 0)
    {
        TearDown();
        SetUp();
        const auto& elf = load("interp_wait_loops");
        const uint32_t entry = elf.sym(fn);
        EXPECT_NE(entry, 0u) << fn;
        psx_write_word(elf.sym("word"), word_value);
        psx_write_word(0x1F801070u, 0);  // I_STAT
        psx_write_word(0x1F801074u, 0);  // I_MASK
        PsxStateServices st = g_state_services;
        LoopOutcome o;
        s_loop_polls = &o.polls;
        // Save-state polls (at their pc) and debug-server polls (at 1).
        st.savestate_poll = [](CPUState*, uint32_t pc) {
            s_loop_polls->insert(s_loop_polls->end(), {pc, psx_get_cycle_count() - s_loop_start});
        };
        state_services_install(&st);
        PsxDiagServices diag = g_diag_services;
        diag.debug_server_poll = [] { s_loop_polls->insert(s_loop_polls->end(), {1, psx_get_cycle_count() - s_loop_start}); };
        diag_services_install(&diag);
        psx_wait_loop_skip_set_enabled(skip ? 1 : 0);
        // The debug polls come at multiples of the instructions counted: both
        // runs start from the same count.
        g_dirty_ram_insns_run = 1u << 20;
        psx_cycles_resync_after_restore();
        uint64_t quiet_before = 0, quiet_after = 0;
        psx_interrupt_check_path_diag(nullptr, nullptr, &quiet_before, nullptr, nullptr, nullptr);
        const uint64_t insns = g_dirty_ram_insns_run, mmio = g_mmio_access_count;
        const uint64_t skips = g_wait_loop_skips, passes = g_wait_loop_skipped_passes;
        const uint64_t checks = psx_interrupt_total_checks();
        s_loop_start = psx_get_cycle_count();
        cpu.gpr[7] = a3;
        if (set) set();
        call(entry | segment, a0 ? a0 : elf.sym("word"), a1, a2, 1000000);
        o.skips = g_wait_loop_skips - skips;
        o.skipped_passes = g_wait_loop_skipped_passes - passes;
        psx_interrupt_check_path_diag(nullptr, nullptr, &quiet_after, nullptr, nullptr, nullptr);
        o.values.assign(cpu.gpr, cpu.gpr + 32);
        o.values.insert(o.values.end(), {cpu.pc, cpu.hi, cpu.lo, psx_get_cycle_count() - s_loop_start,
                                         g_dirty_ram_insns_run - insns, g_mmio_access_count - mmio,
                                         quiet_after - quiet_before, psx_interrupt_total_checks() - checks,
                                         interrupts_get_stat()});
        psx_wait_loop_skip_set_enabled(1);
        state_services_reset_defaults();
        s_loop_polls = nullptr;
        return o;
    }
    void SetUp() override
    {
        GuestMachine::SetUp();
        g_idle_skip_count = 0;  // a running total: each test counts its own skips
    }
    // Native code's passes through the loop of fn (its head and back branch
    // at these offsets), driven by hand from just past a VBlank through the
    // uncached mirror, where every pass fetches alike: before each head call
    // `pass` does what the pass does (the clock, the reads, the count). The
    // head call is native code's, or `at_head`.
    struct HandRun {
        int first_skip = 0;  // the pass whose head call skipped first, 0 none
        uint64_t skips = 0, skipped = 0;
    };
    HandRun drive(const char* fn, uint32_t head_off, uint32_t branch_off, int passes,
                  const std::function<void(int)>& pass,
                  const std::function<void(uint32_t, uint32_t)>& at_head = nullptr,
                  const std::function<void()>& before = nullptr)
    {
        const auto& elf = load("interp_wait_loops");
        const uint32_t head = (elf.sym(fn) + head_off) | 0x20000000u, branch = head + branch_off - head_off;
        psx_wait_loop_skip_set_enabled(1);
        psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
        interrupts_set_registers(0, 0);
        if (before) before();
        psx_devices_mmio_sync();
        EXPECT_GT(interrupts_cycles_to_vblank(), 100000u);
        HandRun r;
        const uint64_t skips = g_wait_loop_skips, skipped = g_wait_loop_skipped_passes;
        for (int k = 1; k <= passes; ++k) {
            pass(k);
            cpu.pc = head;
            if (at_head) at_head(head, branch);
            else lv_wait_loop(&cpu, head, branch);
            if (!r.first_skip && g_wait_loop_skips != skips) r.first_skip = k;
        }
        r.skips = g_wait_loop_skips - skips;
        r.skipped = g_wait_loop_skipped_passes - skipped;
        wait_loop::forget();
        return r;
    }
    // Runs a program to its halt, on the fast path or instruction by
    // instruction (an empty step hook forces the stepped path).
    void run_to_halt(uint32_t entry, bool stepping)
    {
        g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        expect_halt([&] { interp_dispatch(&cpu, entry); });
        g_psx_cpu_step_boundary_callback = nullptr;
    }
};

TEST_F(MachineTiming, TimerAndVblankRatesAndInterruptHandler)
{
    ASSERT_TRUE(psx_bios_register(&kInterpBackend));
    ASSERT_TRUE(psx_bios_activate(&kInterpBackend));
    const auto& elf = load("interp_irq");
    const uint64_t ctx_before = g_irqctx_seq, exits_before = g_exc_exits_total;
    const uint64_t vblank_exits_before = g_exc_src_deliveries[0];
    if (ctx_before == 0) {
        // Nothing delivered yet: the VBlank context log stays silent.
        testing::internal::CaptureStderr();
        interrupts_log_last_vblank_irqctx("empty");
        EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    }
    const std::string halt = expect_halt([&] { interp_dispatch(&cpu, elf.entry); });
    EXPECT_EQ(halt.rfind("BREAK @ PC=0x", 0), 0u) << halt;

    const uint32_t field = video_timing::NTSC_FIELD_CYCLES;
    const uint32_t poll_ticks = word(elf.sym("poll_ticks"));
    const uint32_t irq_ticks = word(elf.sym("irq_ticks"));
    // Counter 2 counts guest cycles; two fields pass between the edges seen,
    // give or take one pass of the polling loop.
    EXPECT_NEAR(double(poll_ticks), 2.0 * field, 2000.0);
    EXPECT_NEAR(double(irq_ticks), 2.0 * field, 2000.0);
    EXPECT_GE(word(elf.sym("vblank_irqs")), 3u);
    EXPECT_GE(irq_delivery::exception_entries(), 3u);
    EXPECT_EQ(psx_get_in_exception(), 0);

    // Each delivery left a context record, completed when its handler returned.
    const uint64_t delivered = g_irqctx_seq - ctx_before;
    ASSERT_GE(delivered, 3u);
    EXPECT_EQ(g_exc_exits_total - exits_before, delivered);
    EXPECT_GE(g_exc_src_deliveries[0] - vblank_exits_before, 3u);
    const PsxIrqCtx& last = g_irqctx_ring[(g_irqctx_seq - 1) % PSX_IRQCTX_ENTRIES];
    EXPECT_EQ(last.seq, g_irqctx_seq - 1);
    EXPECT_EQ(last.vblank, 1u);
    EXPECT_GT(last.exit_cycle, last.cycle);
    EXPECT_NE(last.imask & 1, 0u);
    uint64_t entries = 0, fast_sr = 0, fast_none = 0, checks = 0, evals = 0, deliveries = 0;
    psx_interrupt_check_path_diag(&entries, &fast_sr, &fast_none, &checks, &evals, &deliveries);
    EXPECT_GE(evals, delivered);
    EXPECT_GE(entries, evals);
    uint64_t freeze_entries = 0;
    uint32_t in_exception = 9;
    psx_get_freeze_diag(nullptr, nullptr, &in_exception, nullptr, &freeze_entries, nullptr);
    EXPECT_EQ(in_exception, 0u);
    EXPECT_EQ(freeze_entries, irq_delivery::exception_entries());

    testing::internal::CaptureStderr();
    interrupts_log_last_vblank_irqctx(nullptr);
    const std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("lumivane: rb irqctx ? vb seq=" + std::to_string(last.seq) + " cyc=", 0), 0u) << line;
    EXPECT_NE(line.find(" exit_pc="), std::string::npos);
}

// The interrupt program run on the fast path and instruction by instruction
// (a step hook installed): the same polls, the same deliveries at the same
// cycles and resume points, the same instruction count and final cycle.
TEST_F(MachineTiming, InterruptProgramRunsAlikeOnBothPaths)
{
    struct Outcome {
        std::vector<uint64_t> values;
        uint64_t cycles = 0, insns = 0;
    };
    auto run = [&](bool stepping) {
        TearDown();
        SetUp();
        EXPECT_TRUE(psx_bios_register(&kInterpBackend));
        EXPECT_TRUE(psx_bios_activate(&kInterpBackend));
        const auto& elf = load("interp_irq");
        const uint64_t seq = g_irqctx_seq, cycles = psx_cycle_count, insns = g_dirty_ram_insns_run;
        run_to_halt(elf.entry, stepping);
        Outcome o;
        o.cycles = psx_cycle_count - cycles;
        o.insns = g_dirty_ram_insns_run - insns;
        o.values = {word(elf.sym("poll_ticks")), word(elf.sym("irq_ticks")), word(elf.sym("vblank_irqs"))};
        for (uint64_t i = seq; i < g_irqctx_seq; ++i) {
            const PsxIrqCtx& c = g_irqctx_ring[i % PSX_IRQCTX_ENTRIES];
            o.values.insert(o.values.end(), {c.cycle - cycles, c.take_pc, c.real_epc, c.exit_pc, c.exit_cycle - cycles});
        }
        return o;
    };
    const Outcome fast = run(false);
    const Outcome slow = run(true);
    EXPECT_EQ(slow.values, fast.values);
    EXPECT_EQ(slow.insns, fast.insns);
    EXPECT_EQ(slow.cycles, fast.cycles);
    EXPECT_GE(fast.values.size(), 3u + 3 * 5);
}

// A compute-only program (no register reads of its own) interrupted by root
// counter 2 reaching its target of 2000 again and again: the fast run, which elides the quiet checks
// that nothing can have changed, takes each interrupt at the same cycle and
// resume point as the step-by-step path, and both end with the results the
// same code computes on the host.
TEST_F(MachineTiming, TimerInterruptsReachComputeCodeAlikeOnBothPaths)
{
    constexpr uint32_t HANDLER = 0x80180000u, COUNT = 0x80180100u;
    const uint32_t handler[] = {
        0x3C1B1F80u,  // lui   k1, 0x1F80
        0x241AFFBFu,  // addiu k0, zero, ~0x40
        0xAF7A1070u,  // sw    k0, 0x1070(k1)  acknowledge counter 2
        0x3C1B8018u,  // lui   k1, 0x8018
        0x8F7A0100u,  // lw    k0, 0x100(k1)
        0x00000000u,
        0x275A0001u,  // addiu k0, k0, 1
        0xAF7A0100u,  // sw    k0, 0x100(k1)
        0x401A7000u,  // mfc0  k0, EPC
        0x00000000u,
        0x03400008u,  // jr    k0
        0x42000010u,  // rfe
    };
    struct Outcome {
        std::vector<uint64_t> values;
        std::vector<uint32_t> results;
        uint64_t cycles = 0, insns = 0;
    };
    auto run = [&](bool stepping) {
        TearDown();
        SetUp();
        EXPECT_TRUE(psx_bios_register(&kInterpBackend));
        EXPECT_TRUE(psx_bios_activate(&kInterpBackend));
        const auto& elf = load("interp_workload");
        for (uint32_t i = 0; i < std::size(handler); ++i) psx_write_word(HANDLER + 4 * i, handler[i]);
        dirty_ram_mark_executable_range(HANDLER & 0x1FFFFFFFu, 0x200);
        psx_write_word(COUNT, 0);
        const uint32_t vector[] = {0x3C1A8018u, 0x03400008u, 0};  // lui k0, 0x8018; jr k0; nop
        for (uint32_t i = 0; i < 3; ++i) psx_write_word(0x80000080u + 4 * i, vector[i]);
        psx_write_word(0x1F801128, 2000);    // counter 2 target
        psx_write_word(0x1F801124, 0x0058);  // reset at target, interrupt at target, repeatedly
        psx_write_word(0x1F801070, 0);
        psx_write_word(0x1F801074, 0x40);
        cpu.cop0[cop0::SR] = 0x401;
        const uint64_t seq = g_irqctx_seq, cycles = psx_cycle_count, insns = g_dirty_ram_insns_run;
        run_to_halt(elf.entry, stepping);
        Outcome o;
        o.cycles = psx_cycle_count - cycles;
        o.insns = g_dirty_ram_insns_run - insns;
        o.values = {word(COUNT)};
        for (uint64_t i = seq; i < g_irqctx_seq; ++i) {
            const PsxIrqCtx& c = g_irqctx_ring[i % PSX_IRQCTX_ENTRIES];
            o.values.insert(o.values.end(), {c.cycle - cycles, c.take_pc, c.real_epc, c.exit_pc});
        }
        const uint32_t results = elf.sym("workload_results");
        for (int i = 0; i < WORKLOAD_RESULTS; ++i) o.results.push_back(word(results + 4 * i));
        return o;
    };
    const Outcome fast = run(false);
    const Outcome slow = run(true);
    EXPECT_EQ(slow.values, fast.values);
    EXPECT_EQ(slow.results, fast.results);
    EXPECT_EQ(slow.insns, fast.insns);
    EXPECT_EQ(slow.cycles, fast.cycles);
    EXPECT_GE(fast.values[0], 5u);
    EXPECT_EQ(fast.values.size(), 1 + 4 * fast.values[0]);
    unsigned expected[WORKLOAD_RESULTS];
    workload(expected, 8);
    EXPECT_EQ(fast.results, std::vector<uint32_t>(expected, expected + WORKLOAD_RESULTS));
}

// Interrupt checks that come many to a loop pass, an ordinary loop's (not a
// wait loop): the fast run passes most of them without asking, so what it
// must still ask is seen here against the step-by-step path. Counter 2
// interrupts land inside the run again and again, a store to I_MASK admits
// counter 1's interrupt pending since the start, and the maintenance polls
// (every 16384th check) fall at the same checks: the same deliveries, polls,
// counted checks, instructions and cycles on both paths.
TEST_F(MachineTiming, ChecksTheFastRunPassesUnaskedMatchTheSteppedOnes)
{
    struct Outcome {
        std::vector<uint64_t> values, polls;
        uint64_t cycles = 0, insns = 0, quiet = 0;
    };
    static std::vector<uint64_t>* s_polls;
    static uint64_t s_cycles;
    auto run = [&](bool stepping) {
        TearDown();
        SetUp();
        EXPECT_TRUE(psx_bios_register(&kInterpBackend));
        EXPECT_TRUE(psx_bios_activate(&kInterpBackend));
        const auto& elf = load("interp_quiet_window");
        for (uint32_t at = elf.sym("vector_stub"), to = 0x80000080u; at < elf.sym("vector_stub_end"); at += 4, to += 4)
            psx_write_word(to, word(at));
        Outcome o;
        s_polls = &o.polls;
        PsxStateServices st = g_state_services;
        st.savestate_poll = [](CPUState*, uint32_t pc) {
            s_polls->insert(s_polls->end(), {pc, psx_get_cycle_count() - s_cycles});
        };
        state_services_install(&st);
        // Far apart, so that most maintenance checks fall inside a window.
        psx_write_word(0x1F801128, 20000);   // counter 2 target
        psx_write_word(0x1F801124, 0x0058);  // reset at target, interrupt at target, repeatedly
        psx_write_word(0x1F801118, 300);     // counter 1 target
        psx_write_word(0x1F801114, 0x0018);  // interrupt once, at its target
        psx_write_word(0x1F801070, 0);
        psx_write_word(0x1F801074, 0x40);
        cpu.cop0[cop0::SR] = 0x401;
        uint64_t quiet_before = 0;
        psx_interrupt_check_path_diag(nullptr, nullptr, &quiet_before, nullptr, nullptr, nullptr);
        const uint64_t seq = g_irqctx_seq, insns = g_dirty_ram_insns_run;
        s_cycles = psx_cycle_count;
        run_to_halt(elf.entry, stepping);
        state_services_reset_defaults();
        psx_interrupt_check_path_diag(nullptr, nullptr, &o.quiet, nullptr, nullptr, nullptr);
        o.quiet -= quiet_before;
        o.cycles = psx_cycle_count - s_cycles;
        o.insns = g_dirty_ram_insns_run - insns;
        o.values = {word(elf.sym("irq_count")), word(elf.sym("sum"))};
        for (uint64_t i = seq; i < g_irqctx_seq; ++i) {
            const PsxIrqCtx& c = g_irqctx_ring[i % PSX_IRQCTX_ENTRIES];
            o.values.insert(o.values.end(), {c.cycle - s_cycles, c.take_pc, c.real_epc, c.exit_pc});
        }
        return o;
    };
    const Outcome fast = run(false);
    const Outcome slow = run(true);
    EXPECT_EQ(slow.values, fast.values);
    EXPECT_EQ(slow.polls, fast.polls);
    EXPECT_EQ(slow.quiet, fast.quiet);
    EXPECT_EQ(slow.insns, fast.insns);
    EXPECT_EQ(slow.cycles, fast.cycles);
    EXPECT_GE(fast.values[0], 5u) << "counter 2's interrupts, and counter 1's once";
    EXPECT_GE(fast.polls.size(), 2u * 2) << "maintenance polls";
    EXPECT_GE(fast.quiet, 2u * 16384);
}

// A loop polling a flag its interrupt handler sets, too long to be taken for
// a wait loop by its shape: each pass's one check returns where the one
// before went, so the fast run shows it to idle skip rather than passing it,
// and both paths skip alike up to counter 2's interrupt.
TEST_F(MachineTiming, ALongPollingLoopIsShownToIdleSkipOnBothPaths)
{
    struct Outcome {
        std::vector<uint64_t> values;
        uint64_t cycles = 0, insns = 0, skips = 0;
    };
    auto run = [&](bool stepping) {
        TearDown();
        SetUp();
        g_idle_skip_enabled = 1;
        psx_idle_skip_reset_observation();
        EXPECT_TRUE(psx_bios_register(&kInterpBackend));
        EXPECT_TRUE(psx_bios_activate(&kInterpBackend));
        const auto& elf = load("interp_long_poll");
        for (uint32_t at = elf.sym("vector_stub"), to = 0x80000080u; at < elf.sym("vector_stub_end"); at += 4, to += 4)
            psx_write_word(to, word(at));
        psx_write_word(0x1F801128, 50000);   // counter 2 target
        psx_write_word(0x1F801124, 0x0018);  // interrupt once, at its target
        psx_write_word(0x1F801070, 0);
        psx_write_word(0x1F801074, 0x40);
        cpu.cop0[cop0::SR] = 0x401;
        const uint64_t seq = g_irqctx_seq, cycles = psx_cycle_count, insns = g_dirty_ram_insns_run;
        run_to_halt(elf.entry, stepping);
        Outcome o;
        o.skips = g_idle_skip_count;
        o.cycles = psx_cycle_count - cycles;
        o.insns = g_dirty_ram_insns_run - insns;
        for (uint64_t i = seq; i < g_irqctx_seq; ++i) {
            const PsxIrqCtx& c = g_irqctx_ring[i % PSX_IRQCTX_ENTRIES];
            o.values.insert(o.values.end(), {c.cycle - cycles, c.take_pc, c.real_epc});
        }
        g_idle_skip_enabled = -1;
        return o;
    };
    const Outcome fast = run(false);
    const Outcome slow = run(true);
    EXPECT_EQ(slow.values, fast.values);
    EXPECT_EQ(slow.skips, fast.skips);
    EXPECT_EQ(slow.insns, fast.insns);
    EXPECT_EQ(slow.cycles, fast.cycles);
    EXPECT_GE(fast.skips, 1u);
    EXPECT_EQ(fast.values.size(), 3u) << "counter 2's one interrupt";
}

TEST_F(MachineTiming, IdleSkipFastForwardsCountdownAsSpecified)
{
    g_idle_skip_enabled = 1;
    psx_idle_skip_reset_observation();
    const uint32_t pc = 0x80012340u;
    cpu.gpr[8] = 100000;
    // Put the next event (VBlank) 1000 cycles after the sixth check.
    psx_advance_cycles(interrupts_cycles_to_vblank() - 1000 - 5 * 40);
    const uint64_t start = psx_get_cycle_count();
    for (int check = 1; check <= 6; ++check) {
        if (check > 1) {
            psx_advance_cycles(40);
            cpu.gpr[8] -= 1;
        }
        psx_devices_mmio_sync();
        psx_idle_note_check(&cpu, pc);
        if (check < 6) {
            EXPECT_EQ(g_idle_skip_count, 0u) << "check " << check;
        }
    }
    EXPECT_EQ(g_idle_skip_count, 1u);
    EXPECT_EQ(cpu.gpr[8], 100000u - 5 - 25);
    EXPECT_EQ(psx_get_cycle_count() - start, 5u * 40 + 1000);

    // Checks as the interpreter makes them, with the devices left behind
    // since the last sync: the skip brings them to now before it weighs the
    // passes, and still stops at the VBlank.
    g_idle_skip_count = 0;
    psx_idle_skip_reset_observation();
    cpu.gpr[8] = 100000;
    psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
    psx_devices_mmio_sync();
    psx_advance_cycles(interrupts_cycles_to_vblank() - 1000 - 5 * 40);
    psx_devices_mmio_sync();
    const uint64_t lazy_start = psx_get_cycle_count();
    for (int check = 1; check <= 6; ++check) {
        if (check > 1) {
            psx_advance_cycles(40);
            cpu.gpr[8] -= 1;
        }
        psx_idle_note_check(&cpu, pc);
    }
    EXPECT_EQ(g_idle_skip_count, 1u);
    EXPECT_EQ(psx_get_cycle_count() - lazy_start, 5u * 40 + 1000);

    // During a lockstep recording every pass runs, to be traced.
    g_ls_mode = lockstep::MODE_RECORD;
    psx_idle_skip_reset_observation();
    for (int check = 1; check <= 12; ++check) {
        psx_advance_cycles(40);
        cpu.gpr[8] -= 1;
        psx_devices_mmio_sync();
        psx_idle_note_check(&cpu, pc);
    }
    g_ls_mode = lockstep::MODE_OFF;
    EXPECT_EQ(g_idle_skip_count, 1u) << "no skip while recording";
    g_idle_skip_enabled = -1;
}

// A state load restarts a watch begun before it and re-bases the
// interpreter's interrupt pump: the machine's set-up wires both to the clock.
TEST_F(MachineTiming, StateRestoreRestartsIdleWatchAndRebasesThePump)
{
    g_idle_skip_enabled = 1;
    psx_idle_skip_reset_observation();
    const uint32_t pc = 0x80012340u;
    cpu.gpr[8] = 100000;
    psx_advance_cycles(interrupts_cycles_to_vblank() - 20000);
    auto pass = [&](bool first) {
        if (!first) {
            psx_advance_cycles(40);
            cpu.gpr[8] -= 1;
        }
        psx_devices_mmio_sync();
        psx_idle_note_check(&cpu, pc);
    };
    for (int check = 1; check <= 5; ++check) pass(check == 1);
    ASSERT_EQ(g_idle_skip_count, 0u);

    g_dirty_ram_insns_run += 777;
    g_dirty_interp_entry_poll = 3;
    psx_cycles_resync_after_restore();  // the counter as the image left it
    EXPECT_EQ(g_dirty_last_pump_insns, g_dirty_ram_insns_run);
    EXPECT_EQ(g_dirty_interp_entry_poll, 0u);

    // Without the restart the next pass would be the sixth check and skip.
    for (int check = 1; check <= 5; ++check) {
        pass(check == 1);
        EXPECT_EQ(g_idle_skip_count, 0u) << "check " << check << " after the restore";
    }
    pass(false);
    EXPECT_EQ(g_idle_skip_count, 1u);
    g_idle_skip_enabled = -1;
}

// How each pass of a wait loop looks at its interrupt check decides whether
// idle skip takes it and how far: a counting or idle loop is skipped on its
// sixth check, whole passes up to the next event (VBlank here) and never past
// its counter's last pass; a loop at work is left to rest, one slower than the
// quantum cap or facing a pending interrupt is not skipped.
TEST_F(MachineTiming, IdleSkipTakesOnlyAQuietLoopAndStopsAtItsEventOrCounter)
{
    struct Case {
        const char* name;
        uint32_t quantum, after, counter;
        int32_t step;             // what a pass adds to r8
        bool second_register, hi, store, device_read, pending;
        int skipped_at;           // the check that skips, 0 none
        uint32_t skipped_passes;  // passes the skip committed
        bool rests;
        uint32_t reg = 8;         // the counting register
        bool irq = false;         // an interrupt comes in each pass
        int read_at = 0;          // the one check whose pass reads a device
        bool lo = false;          // LO moves each pass
        int long_at = 0;          // the check whose pass runs past the quantum cap
        uint32_t wobble = 0;      // cycles every other pass runs longer
        int irq_at = 0;           // the one check before which an interrupt comes
        int store_at = 0;         // the one check whose pass stores
        uint32_t other_reg = 0;   // every other pass counts this register instead
    };
    const Case cases[] = {
        {"a counting loop", 40, 1010, 100000, -1, false, false, false, false, false, 6, 26, false},
        {"a loop that does not count", 40, 1010, 100000, 0, false, false, false, false, false, 6, 26, false},
        {"a count about to end", 40, 1010, 15, -1, false, false, false, false, false, 6, 9, false},
        {"a count at its last pass", 40, 1010, 6, -1, false, false, false, false, false, 0, 0, false},
        {"a count going up", 40, 1010, 100000, 1, false, false, false, false, false, 0, 0, false},
        {"two registers moving", 40, 1010, 100000, -1, true, false, false, false, false, 0, 0, true},
        {"HI moving", 40, 1010, 100000, 0, false, true, false, false, false, 0, 0, true},
        {"a store each pass", 40, 1010, 100000, -1, false, false, true, false, false, 0, 0, true},
        {"a device read each pass", 40, 1010, 100000, -1, false, false, false, true, false, 0, 0, true},
        {"passes at the quantum cap", 32768, 100000, 100000, -1, false, false, false, false, false, 6, 4, false},
        {"passes past the quantum cap", 32769, 100000, 100000, -1, false, false, false, false, false, 0, 0, false},
        {"an interrupt pending", 40, 1010, 100000, -1, false, false, false, false, true, 0, 0, false},
        {"an event at a pass's end", 40, 1000, 100000, -1, false, false, false, false, false, 6, 25, false},
        {"an event a cycle past a pass", 40, 1001, 100000, -1, false, false, false, false, false, 6, 26, false},
        {"an event one pass away", 40, 40, 100000, -1, false, false, false, false, false, 0, 0, false},
        {"an event within the pass", 40, 20, 100000, -1, false, false, false, false, false, 0, 0, false},
        {"an event a cycle past one pass", 40, 41, 100000, -1, false, false, false, false, false, 6, 2, false},
        {"a count reaching zero", 40, 1010, 5, -1, false, false, false, false, false, 0, 0, false},
        {"a count about to end in r1", 40, 1010, 15, -1, false, false, false, false, false, 6, 9, false, 1},
        {"a store and an interrupt each pass", 40, 1010, 100000, -1, false, false, true, false, false, 0, 0, false, 8,
         true},
        {"a device read in the fourth pass", 40, 1010, 100000, -1, false, false, false, false, false, 0, 0, true, 8,
         false, 4},
        {"LO moving", 40, 1010, 100000, 0, false, false, false, false, false, 0, 0, true, 8, false, 0, true},
        {"one-cycle passes", 1, 1010, 100000, -1, false, false, false, false, false, 6, 1010, false},
        {"checks at one cycle", 0, 1010, 100000, -1, false, false, false, false, false, 0, 0, false},
        {"passes of changing length", 40, 1010, 100000, -1, false, false, false, false, false, 0, 0, false, 8, false, 0,
         false, 0, 8},
        // A device read before the snapshot: the loop rests rather than being watched from its second pass.
        {"a device read in the first pass", 40, 1010, 100000, -1, false, false, false, false, false, 0, 0, true, 8, false,
         2},
        // An interrupt's handler may have read it: the loop is watched anew, not left to rest.
        {"a device read and an interrupt each pass", 40, 1010, 100000, -1, false, false, false, true, false, 0, 0, false,
         8, true},
        // The store comes after the interrupt, in a pass of the loop's own.
        {"an interrupt before the watch, a store in the first pass", 40, 1010, 100000, -1, false, false, false, false,
         false, 0, 0, true, 8, false, 0, false, 0, 0, 1, 2},
        {"an interrupt in the first pass, a store in the second", 40, 1010, 100000, -1, false, false, false, false, false,
         0, 0, true, 8, false, 0, false, 0, 0, 2, 3},
        {"the counting register changing from pass to pass", 40, 1010, 100000, -1, false, false, false, false, false, 0,
         0, false, 8, false, 0, false, 0, 0, 0, 0, 9},
    };
    const uint32_t pc = 0x80012340u;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_idle_skip_enabled = 1;
        g_idle_skip_count = 0;
        psx_idle_skip_reset_observation();
        // HI and LO hold a value the loop leaves alone.
        cpu.gpr[1] = 0, cpu.gpr[8] = 0, cpu.gpr[c.reg] = c.counter, cpu.gpr[9] = 0, cpu.hi = cpu.lo = 0x1234;
        // Just past a VBlank, then to where the next one comes `after` cycles after the sixth check.
        psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
        psx_devices_mmio_sync();
        interrupts_set_registers(0, 0);
        ASSERT_GT(interrupts_cycles_to_vblank(), 5 * c.quantum + c.after);
        psx_advance_cycles(interrupts_cycles_to_vblank() - c.after - 5 * c.quantum);
        const uint64_t start = psx_get_cycle_count(), skipped_cycles = g_idle_skip_cycles;
        int skipped_at = 0;
        uint64_t skip_start = 0;
        uint32_t counter_before = 0;
        for (int check = 1; check <= 6; ++check) {
            if (check > 1) {
                psx_advance_cycles(c.quantum + (check % 2 ? c.wobble : 0));
                cpu.gpr[c.other_reg && check % 2 ? c.other_reg : c.reg] += uint32_t(c.step);
                if (c.second_register) ++cpu.gpr[9];
                if (c.hi) ++cpu.hi;
                if (c.lo) ++cpu.lo;
                if (c.store) ++g_guest_store_count;
                if (c.device_read || check == c.read_at) ++g_mmio_access_count;
                if (c.irq) ++g_irqctx_seq;
                if (check == c.store_at) ++g_guest_store_count;
            }
            if (check == c.irq_at) ++g_irqctx_seq;
            if (c.pending && check == 6) interrupts_set_registers(io::irq_bit(io::IRQ_SIO), io::irq_bit(io::IRQ_SIO));
            psx_devices_mmio_sync();
            skip_start = psx_get_cycle_count();
            counter_before = cpu.gpr[c.reg];
            psx_idle_note_check(&cpu, pc);
            if (!skipped_at && g_idle_skip_count) skipped_at = check;
        }
        interrupts_set_registers(0, 0);
        EXPECT_EQ(skipped_at, c.skipped_at);
        EXPECT_EQ(g_idle_skip_count, c.skipped_at ? 1u : 0u);
        if (c.skipped_at) {
            EXPECT_EQ(psx_get_cycle_count() - skip_start, uint64_t(c.skipped_passes) * c.quantum);
            EXPECT_EQ(g_idle_skip_last_pc, pc);
            EXPECT_EQ(g_idle_skip_last_quantum, c.quantum);
            EXPECT_EQ(g_idle_skip_cycles - skipped_cycles, uint64_t(c.skipped_passes) * c.quantum);
            if (c.step) EXPECT_EQ(cpu.gpr[c.reg], counter_before - c.skipped_passes);
            else EXPECT_EQ(cpu.gpr[c.reg], c.counter);
            // The watch goes on from the skip: the same loop is skipped again on its fourth check after.
            if (c.counter == 100000 && c.quantum == 40) {
                for (int more = 1; more <= 4; ++more) {
                    psx_advance_cycles(c.quantum);
                    cpu.gpr[c.reg] += uint32_t(c.step);
                    psx_devices_mmio_sync();
                    const uint32_t before = cpu.gpr[c.reg];
                    const uint64_t at = psx_get_cycle_count();
                    psx_idle_note_check(&cpu, pc);
                    EXPECT_EQ(g_idle_skip_count, more < 4 ? 1u : 2u) << "check " << more << " after";
                    if (more == 4 && c.step) {
                        EXPECT_EQ(before - cpu.gpr[c.reg], (psx_get_cycle_count() - at) / c.quantum);
                    }
                }
            }
        } else {
            EXPECT_EQ(psx_get_cycle_count() - start, 5u * c.quantum + 2 * c.wobble);
        }
        EXPECT_EQ(g_idle_rest_pc == pc && g_idle_rest_checks > 0, c.rests);
        psx_idle_skip_reset_observation();
        g_idle_rest_pc = 0;
    }
    g_idle_skip_enabled = -1;
}

// A loop found at work is not looked at for its next 64 checks; then it is
// watched anew and, quiet by now, skipped on its sixth check after the rest.
TEST_F(MachineTiming, ABusyLoopRestsItsChecksThenIsWatchedAnew)
{
    g_idle_skip_enabled = 1;
    psx_idle_skip_reset_observation();
    const uint32_t pc = 0x80012340u;
    cpu.gpr[8] = 100000, cpu.gpr[9] = 0;
    psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
    psx_devices_mmio_sync();
    interrupts_set_registers(0, 0);
    ASSERT_GT(interrupts_cycles_to_vblank(), 80u * 40 + 1000);
    int skipped_at = 0;
    for (int check = 1; check <= 80 && !skipped_at; ++check) {
        if (check > 1) {
            psx_advance_cycles(40);
            --cpu.gpr[8];
            if (check <= 3) ++cpu.gpr[9];  // busy until the third check
        }
        psx_devices_mmio_sync();
        psx_idle_note_check(&cpu, pc);
        if (check == 3) {
            EXPECT_EQ(g_idle_rest_pc, pc);
            EXPECT_EQ(g_idle_rest_checks, 64u);
        }
        if (g_idle_skip_count) skipped_at = check;
    }
    EXPECT_EQ(skipped_at, 3 + 64 + 6);
    EXPECT_EQ(g_idle_rest_checks, 0u);

    // A pass past the quantum cap clears the signature: the count of quiet
    // passes starts again after it.
    g_idle_skip_count = 0;
    psx_idle_skip_reset_observation();
    psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
    psx_devices_mmio_sync();
    interrupts_set_registers(0, 0);
    skipped_at = 0;
    for (int check = 1; check <= 12 && !skipped_at; ++check) {
        if (check > 1) {
            psx_advance_cycles(check == 4 ? 40000 : 40);
            --cpu.gpr[8];
        }
        psx_devices_mmio_sync();
        psx_idle_note_check(&cpu, pc);
        if (g_idle_skip_count) skipped_at = check;
    }
    EXPECT_EQ(skipped_at, 8);

    // Another loop of the same shape starts its own count: five checks of one
    // give the next nothing.
    g_idle_skip_count = 0;
    psx_idle_skip_reset_observation();
    skipped_at = 0;
    for (int check = 1; check <= 12 && !skipped_at; ++check) {
        if (check > 1) {
            psx_advance_cycles(40);
            --cpu.gpr[8];
        }
        psx_devices_mmio_sync();
        psx_idle_note_check(&cpu, check <= 5 ? pc : pc + 0x100);
        if (g_idle_skip_count) skipped_at = check;
    }
    EXPECT_EQ(skipped_at, 5 + 6);
    g_idle_rest_pc = 0;
    g_idle_skip_enabled = -1;
}

// With the extended watch (a host writer, a real store tracker and listed
// sites), a loop at a listed site that counts down a word in RAM is skipped
// on its sixth check: the passes up to the event, never past the count's last,
// land as one host store of the count left. Checks inside the loop (its
// edges, up to eight a pass) make the skip stop short of the event; without a
// counting store such a loop is not skipped.
TEST_F(MachineTiming, TheExtendedWatchSkipsAStoreCountingLoop)
{
    static std::vector<std::pair<uint32_t, uint32_t>> written;
    struct Case {
        const char* name;
        uint32_t count, after, edges;  // the word at the first check, cycles to the event, inner checks a pass
        bool counts;                   // each pass stores the word one lower
        uint32_t address;
        int skipped_at;
        uint32_t passes;
        uint32_t stores = 1;  // stores a pass, the counting one last
        uint32_t down = 1;    // what the stored count drops by a pass
        uint32_t move = 0;    // how far the store's address moves a pass
        int stop_at = 0;      // the check from whose pass on nothing is stored
        int32_t reg_off = -1; // the register counts along, this far above the stored count (-1: it stays)
        uint32_t reg = 8;     // that register
        int busy_until = 0;   // r9 and r10 move in the passes up to this check
        bool edges_vary = false;  // every other pass has one inner check more
        bool reads = false;       // a device read each pass
    };
    const Case cases[] = {
        {"a counting store", 1000, 1010, 0, true, 0x80100000u, 6, 26},
        {"a count about to end", 12, 1010, 0, true, 0x80100000u, 6, 6},
        {"edges inside each pass", 1000, 1010, 2, true, 0x80100000u, 6, 25},
        {"edges without a counting store", 1000, 1010, 2, false, 0x80100000u, 0, 0},
        {"eight edges a pass", 1000, 1010, 8, true, 0x80100000u, 6, 25},
        {"edges, an event at a pass's end", 1000, 1000, 2, true, 0x80100000u, 6, 24},
        {"edges, an event a cycle past a pass", 1000, 1001, 2, true, 0x80100000u, 6, 25},
        {"a count with one pass left to skip", 7, 1010, 0, true, 0x80100000u, 6, 1},
        {"a count with none left to skip", 6, 1010, 0, true, 0x80100000u, 0, 0},
        {"a listed loop that stores nothing", 1000, 1010, 0, false, 0x80100000u, 6, 26},
        {"two stores a pass", 1000, 1010, 0, true, 0x80100000u, 0, 0, 2},
        {"a count dropping by two", 1000, 1010, 0, true, 0x80100000u, 0, 0, 1, 2},
        {"a store moving on each pass", 1000, 1010, 0, true, 0x80100000u, 0, 0, 1, 1, 4},
        {"a count that stops after three passes", 1000, 1010, 0, true, 0x80100000u, 9, 23, 1, 1, 0, 5},
        {"a register counting with the store", 1000, 1010, 0, true, 0x80100000u, 6, 26, 1, 1, 0, 0, 0},
        {"a register counting apart from it", 1000, 1010, 0, true, 0x80100000u, 0, 0, 1, 1, 0, 0, 5},
        {"nine edges a pass", 1000, 1010, 9, true, 0x80100000u, 0, 0},
        {"a store to scratch", 1000, 1010, 0, true, 0x1F800100u, 6, 26},
        {"a store to an I/O port", 1000, 1010, 0, true, 0x1F801100u, 0, 0},
        {"an unaligned store", 1000, 1010, 0, true, 0x80100002u, 0, 0},
        {"a counting store at address 0", 1000, 1010, 0, true, 0, 6, 26},
        {"a count at address 0 that stops after three passes", 1000, 1010, 0, true, 0, 9, 23, 1, 1, 0, 5},
        {"r1 counting apart from it", 1000, 1010, 0, true, 0x80100000u, 0, 0, 1, 1, 0, 0, 5, 1},
        // Busy passes at a listed site clear the signature but do not rest the loop.
        {"registers moving in the first three passes", 1000, 1010, 0, false, 0x80100000u, 8, 24, 1, 1, 0, 0, -1, 8, 4},
        {"edges changing from pass to pass", 1000, 1010, 1, true, 0x80100000u, 0, 0, 1, 1, 0, 0, -1, 8, 0, true},
        {"a device read each pass", 1000, 1010, 0, true, 0x80100000u, 0, 0, 1, 1, 0, 0, -1, 8, 0, false, true},
    };
    const uint32_t pc = 0x80012340u;
    uint32_t track = 0, last_addr = 0, last_val = 0;
    g_idle_skip_ext = 1;
    psx_idle_skip_set_host_writer([](uint32_t address, uint32_t value) { written.push_back({address, value}); });
    psx_idle_skip_set_store_tracker(&track, &last_addr, &last_val);
    psx_idle_skip_set_store_counter_sites(&pc, 1);
    EXPECT_EQ(psx_idle_skip_watches_every_check(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_idle_skip_enabled = 1;
        g_idle_skip_count = 0;
        written.clear();
        psx_idle_skip_reset_observation();
        psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
        psx_devices_mmio_sync();
        interrupts_set_registers(0, 0);
        ASSERT_GT(interrupts_cycles_to_vblank(), 5u * 40 + c.after);
        psx_advance_cycles(interrupts_cycles_to_vblank() - c.after - 5 * 40);
        uint32_t value = c.count;
        cpu.gpr[1] = cpu.gpr[9] = cpu.gpr[10] = 0;
        cpu.gpr[c.reg] = c.reg_off >= 0 ? value + uint32_t(c.reg_off) : 0;
        int skipped_at = 0;
        uint64_t skip_start = 0;
        for (int check = 1; check <= 10 && !skipped_at; ++check) {
            if (check > 1) {
                const uint32_t edges = c.edges + (c.edges_vary && check % 2 ? 1 : 0);
                for (uint32_t e = 0; e < edges; ++e) psx_idle_note_check(&cpu, pc + 8 + 4 * e);
                psx_advance_cycles(40);
                if (check <= c.busy_until) ++cpu.gpr[9], ++cpu.gpr[10];
                if (c.reads) ++g_mmio_access_count;
                if (c.counts && (!c.stop_at || check < c.stop_at)) {
                    g_guest_store_count += c.stores;
                    value -= c.down;
                    last_addr = c.address + c.move * uint32_t(check), last_val = value;
                }
                if (c.reg_off >= 0) cpu.gpr[c.reg] = value + uint32_t(c.reg_off);
            }
            psx_devices_mmio_sync();
            skip_start = psx_get_cycle_count();
            psx_idle_note_check(&cpu, pc);
            if (!skipped_at && g_idle_skip_count) skipped_at = check;
        }
        EXPECT_EQ(track, 1u);
        EXPECT_EQ(skipped_at, c.skipped_at);
        EXPECT_FALSE(g_idle_rest_pc == pc && g_idle_rest_checks) << "a listed loop is never left to rest";
        if (c.skipped_at) {
            EXPECT_EQ(psx_get_cycle_count() - skip_start, uint64_t(c.passes) * 40);
            std::vector<std::pair<uint32_t, uint32_t>> want;
            if (c.counts && !c.stop_at) want.push_back({c.address, value - c.passes});
            EXPECT_EQ(written, want);
            // The watch goes on from the count the skip left: the loop is
            // skipped again on its fourth check after.
            if (c.counts && !c.stop_at && c.count == 1000 && !c.edges) {
                value -= c.passes;
                for (int more = 1; more <= 4; ++more) {
                    psx_advance_cycles(40);
                    ++g_guest_store_count;
                    last_addr = c.address, last_val = --value;
                    if (c.reg_off >= 0) cpu.gpr[c.reg] = value + uint32_t(c.reg_off);
                    psx_devices_mmio_sync();
                    psx_idle_note_check(&cpu, pc);
                    EXPECT_EQ(g_idle_skip_count, more < 4 ? 1u : 2u) << "check " << more << " after";
                }
            }
        } else {
            EXPECT_TRUE(written.empty());
        }
    }
    psx_idle_skip_set_store_counter_sites(nullptr, 0);
    EXPECT_EQ(psx_idle_skip_watches_every_check(), 0);
    psx_idle_skip_set_store_tracker(nullptr, nullptr, nullptr);
    psx_idle_skip_set_host_writer(nullptr);
    psx_idle_skip_reset_observation();
    g_idle_skip_ext = -1;
    g_idle_skip_enabled = -1;
}

// A check the watch must not see (skip switched off, notes suppressed, a
// lockstep replay, a resting loop) is passed over and leaves the watch as it
// was, which the longer pass then unsettles; one outside plain running (no
// pc, a call bail, precise mode, a lockstep recording) restarts the watch.
// Either way the loop is skipped later than the sixth check.
TEST_F(MachineTiming, ChecksOutsidePlainRunningAreSkippedOverOrRestartTheWatch)
{
    const uint32_t pc = 0x80012340u;
    struct Gate {
        const char* name;
        std::function<void(bool)> set;
        uint32_t at;  // the check pc is given as, 0 for the loop's own
        int skipped_at;
    };
    const std::vector<Gate> gates = {
        {"none", [](bool) {}, 0, 6},
        {"skip switched off", [](bool on) { g_idle_skip_enabled = on ? 0 : 1; }, 0, 8},
        {"notes suppressed", [](bool on) { g_idle_note_suppress = on; }, 0, 8},
        {"a lockstep replay", [](bool on) { g_ls_replay_active = on; }, 0, 8},
        {"a resting loop", [&](bool on) { g_idle_rest_pc = on ? pc : 0, g_idle_rest_checks = on; }, 0, 8},
        {"no pc", [](bool) {}, 1, 9},
        {"a call bail", [](bool on) { g_psx_call_bail = on; }, 0, 9},
        {"precise mode", [](bool on) { g_precise_mode = on; }, 0, 9},
        {"a lockstep recording", [](bool on) { g_ls_mode = on ? lockstep::MODE_RECORD : lockstep::MODE_OFF; }, 0, 9},
    };
    for (const Gate& g : gates) {
        SCOPED_TRACE(g.name);
        g_idle_skip_enabled = 1;
        g_idle_skip_count = 0;
        psx_idle_skip_reset_observation();
        cpu.gpr[8] = 100000;
        psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
        psx_devices_mmio_sync();
        interrupts_set_registers(0, 0);
        ASSERT_GT(interrupts_cycles_to_vblank(), 20000u);
        int skipped_at = 0;
        for (int check = 1; check <= 12 && !skipped_at; ++check) {
            if (check > 1) {
                psx_advance_cycles(40);
                cpu.gpr[8] -= 1;
            }
            psx_devices_mmio_sync();
            const bool gated = check == 3;
            if (gated) g.set(true);
            psx_idle_note_check(&cpu, gated && g.at ? 0 : pc);
            if (gated) g.set(false);
            if (g_idle_skip_count) skipped_at = check;
        }
        EXPECT_EQ(skipped_at, g.skipped_at);
    }
    g_idle_rest_pc = g_idle_rest_checks = 0;
    g_idle_skip_enabled = -1;
}

// The next event idle skip runs to: the VBlank, or an earlier interrupt of a
// scheduled device; the video and the sound samples are not asked (the VBlank
// stands for the one, the other raises none), and an event due now still
// leaves one cycle.
uint32_t s_irq_in = 0;
uint32_t irq_in(uint32_t) { return s_irq_in; }
const PsxClockDevice kIrqDevice = {"device", [] { return psxclock::NO_EVENT; }, [](uint32_t) {}, irq_in};

TEST_F(MachineTiming, TheNextIdleEventIsTheNearestDeviceInterrupt)
{
    psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
    psx_devices_mmio_sync();
    const uint32_t vblank = interrupts_cycles_to_vblank();
    ASSERT_GT(vblank, 1000u);
    EXPECT_EQ(devices_cycles_to_next_idle_event(), vblank);
    EXPECT_EQ(psx_idle_cycles_to_next_observable_event(), vblank);
    const struct {
        uint32_t slot, in, next;
    } cases[] = {
        {psxclock::SLOT_SIO, 500, 500},
        {psxclock::SLOT_CDROM, 700, 700},
        {psxclock::SLOT_TIMERS, vblank + 10, vblank},
        {psxclock::SLOT_VIDEO, 5, vblank},
        {psxclock::SLOT_SPU_SAMPLES, 5, vblank},
        {psxclock::SLOT_SIO, 0, 1},
    };
    // A device that raises no interrupt is not asked.
    static const PsxClockDevice kQuiet = {"quiet", [] { return psxclock::NO_EVENT; }, [](uint32_t) {}, nullptr};
    const PsxClockDevice* sio = psx_clock_device(psxclock::SLOT_SIO);
    psx_clock_register(psxclock::SLOT_SIO, &kQuiet);
    EXPECT_EQ(devices_cycles_to_next_idle_event(), vblank);
    psx_clock_register(psxclock::SLOT_SIO, sio);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.slot);
        const PsxClockDevice* was = psx_clock_device(c.slot);
        s_irq_in = c.in;
        psx_clock_register(c.slot, &kIrqDevice);
        EXPECT_EQ(devices_cycles_to_next_idle_event(), c.next);
        psx_clock_register(c.slot, was);
    }
    // The sound's sample events end a wait only while its interrupt is unmasked.
    const PsxMediaServices media_was = g_media_services;
    PsxMediaServices media = media_was;
    media.spu_ctrl_read = [] { return uint32_t(1u << 6); };  // its interrupt enabled
    media_services_install(&media);
    psx_spu_sample_events_forget_mode();
    psx_set_midframe_audio_pump([] {});
    const uint32_t sample = psx_spu_sample_event_cycles_to_next();
    ASSERT_LT(sample, vblank);
    interrupts_set_registers(0, io::irq_bit(io::IRQ_SPU));
    EXPECT_EQ(devices_cycles_to_next_idle_event(), sample);
    interrupts_set_registers(0, 0);
    EXPECT_EQ(devices_cycles_to_next_idle_event(), vblank);
    psx_set_midframe_audio_pump(nullptr);
    media_services_install(&media_was);
    psx_spu_sample_events_forget_mode();
}

// The listed sites: at most sixteen are kept, a negative count or no list
// lists none, and a site past the sixteenth is not watched when only listed
// sites are.
TEST_F(MachineTiming, AtMostSixteenSitesAreListed)
{
    std::vector<uint32_t> sites;
    for (uint32_t i = 0; i < 17; ++i) sites.push_back(0x80012000u + 0x20 * i);
    uint32_t track = 0, last_addr = 0, last_val = 0;
    g_idle_skip_ext = 1;
    psx_idle_skip_set_host_writer([](uint32_t, uint32_t) {});
    psx_idle_skip_set_store_tracker(&track, &last_addr, &last_val);
    for (const auto& [count, listed] : {std::pair<int32_t, int32_t>{17, 1}, {-1, 0}, {0, 0}}) {
        psx_idle_skip_set_store_counter_sites(sites.data(), count);
        EXPECT_EQ(psx_idle_skip_watches_every_check(), listed) << count;
    }
    psx_idle_skip_set_store_counter_sites(sites.data(), 1);
    psx_idle_skip_set_host_writer(nullptr);
    EXPECT_EQ(psx_idle_skip_watches_every_check(), 0) << "no host writer";
    psx_idle_skip_set_host_writer([](uint32_t, uint32_t) {});
    psx_idle_skip_set_store_counter_sites(nullptr, 3);
    EXPECT_EQ(psx_idle_skip_watches_every_check(), 0);
    psx_idle_skip_set_store_counter_sites(sites.data(), 1);
    psx_idle_skip_set_store_tracker(nullptr, nullptr, nullptr);
    EXPECT_EQ(psx_idle_skip_watches_every_check(), 0) << "no real tracker";
    psx_idle_skip_set_host_writer(nullptr);
    g_idle_skip_ext = -1;

    g_idle_skip_enabled = 1;
    // The sixteenth is watched, the seventeenth not; nor, once the list is
    // shortened to one, the second.
    for (const auto& [index, count] : {std::pair<uint32_t, int32_t>{15, 17}, {16, 17}, {1, 1}, {0, 1}}) {
        psx_idle_skip_set_store_counter_sites(sites.data(), count);
        psx_idle_skip_set_audited_only(1);
        g_idle_skip_count = 0;
        cpu.gpr[8] = 100000;
        for (int check = 1; check <= 8; ++check) {
            psx_advance_cycles(40);
            cpu.gpr[8] -= 1;
            psx_devices_mmio_sync();
            psx_idle_note_check(&cpu, sites[index]);
        }
        EXPECT_EQ(g_idle_skip_count, index < std::min<uint32_t>(count, 16) ? 1u : 0u) << index << " of " << count;
    }
    psx_idle_skip_set_audited_only(0);
    psx_idle_skip_set_store_counter_sites(nullptr, 0);
    g_idle_skip_enabled = -1;
}

// The switches are read once from the environment: on when the value starts
// with 1, off unset, empty or otherwise; a value settled in code is kept.
TEST_F(MachineTiming, IdleSkipSwitchesComeFromTheEnvironmentOnce)
{
    uint32_t track = 0, last_addr = 0, last_val = 0;
    const uint32_t site = 0x80012340u;
    psx_idle_skip_set_host_writer([](uint32_t, uint32_t) {});
    psx_idle_skip_set_store_tracker(&track, &last_addr, &last_val);
    psx_idle_skip_set_store_counter_sites(&site, 1);
    for (const auto& [value, on] : std::vector<std::pair<const char*, int32_t>>{
             {nullptr, 0}, {"", 0}, {"0", 0}, {"1", 1}, {"10", 1}, {"01", 0}, {"2", 0}}) {
        SCOPED_TRACE(value ? value : "unset");
        if (value) {
            setenv("PSX_IDLE_SKIP", value, 1);
            setenv("PSX_IDLE_SKIP_EXT", value, 1);
        } else {
            unsetenv("PSX_IDLE_SKIP");
            unsetenv("PSX_IDLE_SKIP_EXT");
        }
        g_idle_skip_enabled = g_idle_skip_ext = -1;
        EXPECT_EQ(psx_idle_skip_is_enabled(), on);
        EXPECT_EQ(psx_idle_skip_watches_every_check(), on);
        setenv("PSX_IDLE_SKIP", on ? "0" : "1", 1);  // read once: a later change is not seen
        setenv("PSX_IDLE_SKIP_EXT", on ? "0" : "1", 1);
        EXPECT_EQ(psx_idle_skip_is_enabled(), on);
        EXPECT_EQ(psx_idle_skip_watches_every_check(), on);
    }
    unsetenv("PSX_IDLE_SKIP");
    unsetenv("PSX_IDLE_SKIP_EXT");
    g_idle_skip_enabled = g_idle_skip_ext = -1;
    psx_idle_skip_set_store_counter_sites(nullptr, 0);
    psx_idle_skip_set_store_tracker(nullptr, nullptr, nullptr);
    psx_idle_skip_set_host_writer(nullptr);
}

// What the watch's setters reset: listing only listed sites restarts the
// watch and clears the tracker's flag, as a restore does while it holds; a
// reset ends a rest; a tracker given without both last-store pointers sees no
// counting store, even after one given with them.
TEST_F(MachineTiming, TheWatchsSettersResetWhatTheySay)
{
    const uint32_t pc = 0x80012340u;
    auto passes = [&](int n, bool busy = false) {
        for (int check = 1; check <= n; ++check) {
            psx_advance_cycles(40);
            cpu.gpr[8] -= 1;
            if (busy) ++cpu.gpr[9];
            psx_devices_mmio_sync();
            psx_idle_note_check(&cpu, pc);
        }
    };
    g_idle_skip_enabled = 1;
    psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
    psx_devices_mmio_sync();
    interrupts_set_registers(0, 0);
    cpu.gpr[8] = 100000;
    uint32_t track = 1, last_addr = 0, last_val = 0;
    psx_idle_skip_set_store_tracker(&track, &last_addr, &last_val);
    psx_idle_skip_set_store_counter_sites(&pc, 1);

    g_idle_skip_count = 0;
    psx_idle_skip_reset_observation();
    passes(5);
    psx_idle_skip_set_audited_only(1);
    EXPECT_EQ(track, 0u);
    passes(5);
    EXPECT_EQ(g_idle_skip_count, 0u) << "the watch restarted";
    passes(1);
    EXPECT_EQ(g_idle_skip_count, 1u);
    track = 1;
    psx_idle_skip_resync_after_restore(psx_get_cycle_count());
    EXPECT_EQ(track, 0u);
    psx_idle_skip_set_audited_only(0);
    track = 1;
    psx_idle_skip_resync_after_restore(psx_get_cycle_count());
    EXPECT_EQ(track, 1u) << "kept while every site is watched";

    // A rest ends with a reset.
    g_idle_skip_count = 0;
    psx_idle_skip_reset_observation();
    passes(3, true);
    ASSERT_EQ(g_idle_rest_checks, 64u);
    psx_idle_skip_reset_observation();
    passes(6);
    EXPECT_EQ(g_idle_skip_count, 1u);

    // The extended watch with a tracker missing a pointer sees no counting store.
    static std::vector<uint32_t> written;
    written.clear();
    g_idle_skip_ext = 1;
    psx_idle_skip_set_host_writer([](uint32_t, uint32_t value) { written.push_back(value); });
    for (const int missing : {0, 1}) {
        psx_idle_skip_set_store_tracker(&track, missing ? &last_addr : nullptr, missing ? nullptr : &last_val);
        g_idle_skip_count = 0;
        psx_idle_skip_reset_observation();
        uint32_t value = 1000;
        for (int check = 1; check <= 8; ++check) {
            psx_advance_cycles(40);
            ++g_guest_store_count;
            last_addr = 0x80100000u, last_val = --value;
            psx_devices_mmio_sync();
            psx_idle_note_check(&cpu, pc);
        }
        EXPECT_EQ(g_idle_skip_count, 0u) << missing;
    }
    EXPECT_TRUE(written.empty());
    psx_idle_skip_set_host_writer(nullptr);
    psx_idle_skip_set_store_tracker(nullptr, nullptr, nullptr);
    psx_idle_skip_set_store_counter_sites(nullptr, 0);
    psx_idle_skip_reset_observation();
    g_idle_rest_pc = 0;
    g_idle_skip_ext = -1;
    g_idle_skip_enabled = -1;
}

// A counting store is followed only with the extended watch whole: switched
// on, a host writer, a real tracker, and at a listed site; a check outside
// plain running also clears the tracker's flag while only listed sites count.
TEST_F(MachineTiming, TheExtendedWatchNeedsAllItsParts)
{
    const uint32_t site = 0x80012340u, other = 0x80012400u;
    uint32_t track = 0, last_addr = 0, last_val = 0;
    const PsxIdleHostWriter writer = [](uint32_t, uint32_t) {};
    struct Case {
        const char* name;
        int32_t ext;
        bool writer, tracker;
        uint32_t pc;
        bool skipped;
    } cases[] = {
        {"all its parts", 1, true, true, site, true},
        {"switched off", 0, true, true, site, false},
        {"no host writer", 1, false, true, site, false},
        {"no real tracker", 1, true, false, site, false},
        {"an unlisted site", 1, true, true, other, false},
    };
    g_idle_skip_enabled = 1;
    psx_idle_skip_set_store_counter_sites(&site, 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        g_idle_skip_ext = c.ext;
        psx_idle_skip_set_host_writer(c.writer ? writer : nullptr);
        if (c.tracker) psx_idle_skip_set_store_tracker(&track, &last_addr, &last_val);
        else psx_idle_skip_set_store_tracker(nullptr, &last_addr, &last_val);
        track = 0;
        g_idle_skip_count = 0;
        psx_idle_skip_reset_observation();
        psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
        psx_devices_mmio_sync();
        interrupts_set_registers(0, 0);
        uint32_t value = 1000;
        for (int check = 1; check <= 8; ++check) {
            psx_advance_cycles(40);
            ++g_guest_store_count;
            last_addr = 0x80100000u, last_val = --value;
            psx_devices_mmio_sync();
            psx_idle_note_check(&cpu, c.pc);
        }
        EXPECT_EQ(g_idle_skip_count > 0, c.skipped);
        EXPECT_EQ(track, c.ext && c.writer && c.tracker ? 1u : 0u);
    }
    // Only listed sites watched: a check in a call bail clears the flag.
    psx_idle_skip_set_store_tracker(&track, &last_addr, &last_val);
    psx_idle_skip_set_audited_only(1);
    track = 1;
    g_psx_call_bail = 1;
    psx_idle_note_check(&cpu, site);
    g_psx_call_bail = 0;
    EXPECT_EQ(track, 0u);
    psx_idle_skip_set_audited_only(0);
    track = 1;
    g_psx_call_bail = 1;
    psx_idle_note_check(&cpu, site);
    g_psx_call_bail = 0;
    EXPECT_EQ(track, 1u);
    psx_idle_skip_set_store_tracker(nullptr, nullptr, nullptr);
    psx_idle_skip_set_host_writer(nullptr);
    psx_idle_skip_set_store_counter_sites(nullptr, 0);
    psx_idle_skip_reset_observation();
    g_idle_skip_ext = -1;
    g_idle_skip_enabled = -1;
}

// With detection only at listed sites (a native module's choice), a wait at a
// listed site is skipped, but one that also passes an unlisted check is not.
TEST_F(MachineTiming, IdleSkipAuditedOnlyWatchesListedSitesAlone)
{
    g_idle_skip_enabled = 1;
    const uint32_t pc = 0x80012340u, other = 0x80012360u;
    psx_idle_skip_set_store_counter_sites(&pc, 1);
    for (const bool passes_other : {false, true}) {
        psx_idle_skip_set_audited_only(1);
        g_idle_skip_count = 0;
        cpu.gpr[8] = 100000;
        for (int check = 1; check <= 12; ++check) {
            psx_advance_cycles(40);
            cpu.gpr[8] -= 1;
            psx_devices_mmio_sync();
            psx_idle_note_check(&cpu, pc);
            if (passes_other) psx_idle_note_check(&cpu, other);
        }
        EXPECT_EQ(g_idle_skip_count > 0, !passes_other) << "passes an unlisted check: " << passes_other;
    }
    psx_idle_skip_set_audited_only(0);
    psx_idle_skip_set_store_counter_sites(nullptr, 0);
    g_idle_skip_enabled = -1;
}

// A scheduled device's interrupt 1000 cycles after the sixth check, far before
// the VBlank: with its line unmasked the skip stops there, masked it does not.
uint64_t s_device_irq_at = 0;
uint32_t device_cycles_to_irq(uint32_t mask)
{
    if (!(mask & io::irq_bit(io::IRQ_SIO))) return psxclock::NO_EVENT;
    const uint64_t now = psx_get_cycle_count();
    return s_device_irq_at > now ? uint32_t(s_device_irq_at - now) : 0;
}
const PsxClockDevice kDevice = {"serial port", [] { return psxclock::NO_EVENT; }, [](uint32_t) {},
                                device_cycles_to_irq};

TEST_F(MachineTiming, IdleSkipStopsAtTheNextInterruptOfAnyScheduledDevice)
{
    for (const bool unmasked : {true, false}) {
        g_idle_skip_enabled = 1;
        g_idle_skip_count = 0;
        psx_idle_skip_reset_observation();
        psx_clock_register(psxclock::SLOT_SIO, &kDevice);
        psx_write_word(0x1F801074u, unmasked ? io::irq_bit(io::IRQ_SIO) : 0);
        const uint32_t pc = 0x80012340u;
        cpu.gpr[8] = 100000;
        const uint64_t start = psx_get_cycle_count();
        ASSERT_GT(interrupts_cycles_to_vblank(), 5u * 40 + 20000);
        s_device_irq_at = start + 5 * 40 + 1000;
        for (int check = 1; check <= 6; ++check) {
            if (check > 1) {
                psx_advance_cycles(40);
                cpu.gpr[8] -= 1;
            }
            psx_devices_mmio_sync();
            psx_idle_note_check(&cpu, pc);
        }
        EXPECT_EQ(g_idle_skip_count, 1u) << unmasked;
        if (unmasked) {
            EXPECT_EQ(cpu.gpr[8], 100000u - 5 - 25);
            EXPECT_EQ(psx_get_cycle_count() - start, 5u * 40 + 1000);
        } else {
            EXPECT_GT(psx_get_cycle_count() - start, 5u * 40 + 20000);
        }
        psx_clock_register(psxclock::SLOT_SIO, nullptr);
    }
    g_idle_skip_enabled = -1;
}

TEST_F(MachineTiming, IdleSkipShortensAnInterpretedWaitLoop)
{
    g_idle_skip_enabled = 1;
    psx_idle_skip_reset_observation();
    const auto& elf = load("interp_idle");
    const uint64_t start = psx_get_cycle_count();
    const uint64_t insns = g_dirty_ram_insns_run;
    EXPECT_EQ(call(elf.sym("countdown"), 400000, 0, 0, 1000000), 0u);
    EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC);
    EXPECT_GT(g_idle_skip_count, 0u);
    // Skipped passes cost cycles but run no instructions.
    EXPECT_LT(g_dirty_ram_insns_run - insns, 3u * 400000 / 2);
    EXPECT_GE(psx_get_cycle_count() - start, 3u * 400000 / 2);
    g_idle_skip_enabled = -1;
}

// A program waits in a countdown loop for a sound DMA transfer's completion
// interrupt: idle skip may shorten the wait but must deliver the interrupt at
// the cycle it comes without skipping.
TEST_F(MachineTiming, IdleSkipDeliversADmaCompletionInterruptAtItsCycle)
{
    struct Seen {
        uint32_t t0, t2, irqs;
        uint64_t skips;
    };
    std::vector<Seen> seen;
    for (const bool skip : {false, true}) {
        if (skip) {
            TearDown();
            SetUp();
        }
        dma_init();
        g_idle_skip_enabled = skip ? 1 : 0;
        g_idle_skip_count = 0;
        psx_idle_skip_reset_observation();
        ASSERT_TRUE(psx_bios_register(&kInterpBackend));
        ASSERT_TRUE(psx_bios_activate(&kInterpBackend));
        const auto& elf = load("interp_dma_idle");
        const std::string halt = expect_halt([&] { interp_dispatch(&cpu, elf.entry); });
        EXPECT_EQ(halt.rfind("BREAK @ PC=0x", 0), 0u) << halt;
        seen.push_back({word(elf.sym("irq_t0")), word(elf.sym("irq_t2")), word(elf.sym("dma_irqs")),
                        g_idle_skip_count});
        EXPECT_EQ(word(elf.sym("wait_left")), 0u) << skip;
    }
    g_idle_skip_enabled = -1;
    const Seen& off = seen[0];
    const Seen& on = seen[1];
    EXPECT_EQ(off.irqs, 1u);
    EXPECT_EQ(on.irqs, 1u);
    EXPECT_EQ(off.skips, 0u);
    EXPECT_GT(on.skips, 0u);
    // 256 words at the sound port's rate, counted from the transfer's start.
    EXPECT_NEAR(double(off.t2), 256.0 * 48, 64.0);
    EXPECT_EQ(on.t2, off.t2);
    EXPECT_EQ(on.t0, off.t0);
}


// Polling loops run with the wait-loop skip off and on end alike: registers,
// cycles, instructions counted, device reads, interrupt checks and
// maintenance polls. The loops it may take (a poll, with or without a count
// its branches compare with zero or an untouched register, up to sixteen
// instructions on one page) are skipped; the others run every pass.
TEST_F(MachineTiming, WaitLoopsSkippedOrNotEndAsRunningEveryPassEnds)
{
    constexpr uint32_t I_STAT = 0x1F801070u;
    struct Case {
        const char* name;
        const char* fn;
        uint32_t a0, a1, a2, a3, word;
        bool skipped;
        uint32_t v0;
        uint32_t segment = 0;  // the routine run through this mirror
        bool gte = false;      // the GTE usable
        bool no_icache = false;  // the instruction cache switched off
        bool timer = false;      // counter 0 runs to a target of 40000, with no interrupt
        uint32_t poll_in = 0;    // the next maintenance poll this many checks away, 0 as it comes
    };
    const uint32_t N = 200000, M = 20000, ANY = 0xDEADBEEFu;  // ANY: v0 not checked
    const Case cases[] = {
        {"counted down", "poll_down", 0, N, 0, 0, 0, true, 0},
        {"left at once", "poll_down", 0, 100, 0, 0, 1, false, 99},
        // Short counts: with seven none is left to skip when a skip may first come.
        {"a count of seven", "poll_down", 0, 7, 0, 0, 0, false, 0},
        {"a count of eight", "poll_down", 0, 8, 0, 0, 0, true, 0},
        {"left at the VBlank", "poll_down", I_STAT, 1000000, 0, 0, 0, true, ANY},
        {"the VBlank wait", "wait_bit", I_STAT, 0, 0, 0, 0, true, 1},
        // The counter's reached-target flag comes with no event: the read's own horizon ends the skip.
        {"a counter's target", "wait_mask", 0x1F801104u, 0, 0x800, 0, 0, true, 0x800, 0, false, false, true},
        {"counted up to a register", "poll_up", 0, 0, N, 0, 0, true, N},
        {"counted up to a register it is compared by", "poll_up_rt", 0, 0, N, 0, 0, true, N},
        {"counted up through zero", "poll_up", 0, 0u - 1000, 1000, 0, 0, true, 1000},
        {"back while above zero", "poll_bgtz", 0, N, 0, 0, 0, true, 0},
        {"back while not negative", "poll_bgez", 0, N, 0, 0, 0, true, 0xFFFFFFFFu},
        {"back while negative", "poll_bltz", 0, 0u - N, 0, 0, 0, true, 0},
        {"back while not above zero", "poll_blez", 0, 0u - N, 0, 0, 0, true, 1},
        {"its exit before it counts", "poll_exit_first", 0, N, 0, 0, 0, true, 0},
        {"left at a register", "poll_exit_beq", 0, 0, N, 0, 0, true, N},
        {"left once negative", "poll_exit_bltz", 0, N, 0, 0, 0, true, 0xFFFFFFFFu},
        {"left once above zero", "poll_exit_bgtz", 0, 0u - N, 0, 0, 0, true, 1},
        {"left once not negative", "poll_exit_bgez", 0, 0u - N, 0, 0, 0, true, 0},
        {"left at zero or below", "poll_exit_blez", 0, N, 0, 0, 0, true, 0},
        {"counted down in r1", "poll_down_at", 0, N, 0, 0, 0, true, 0},
        {"counted in the delay slot", "poll_slot_adder", 0, N, 0, 0, 0, true, 0xFFFFFFFFu},
        {"another register set each pass", "poll_other_addiu", 0, N, 0, 0, 0, true, 0},
        // Uncached, every pass fetches from the bus alike.
        {"run uncached", "poll_down", 0, M, 0, 0, 0, true, 0, 0x20000000u},
        {"with the instruction cache off", "poll_down", 0, N, 0, 0, 0, true, 0, 0, false, true},
        {"left backward", "poll_back_exit", 0, N, 0, 0, 0, true, 0},
        {"a loop that is its branch", "wait_in_slot", I_STAT, 0, 0, 0, 0, true, 1},
        {"sixteen instructions", "poll_long16", I_STAT, 0, 0, 0, 0, true, 1},
        {"seventeen instructions", "poll_long17", I_STAT, 0, 0, 0, 0, false, 1},
        {"a store each pass", "poll_store", 0, M, 0, 0, 0, false, 0},
        {"two registers counting", "poll_two_counts", 0, M, 0, 0, 0, false, 0},
        {"a count by two", "poll_step_two", 0, 2 * M, 0, 0, 0, false, 0},
        {"a count read by arithmetic", "poll_count_read", 0, M, 0, 0, 0, false, 0},
        {"a count compared by arithmetic", "poll_count_compared", 0, M, 0, 0, 0, false, 0},
        {"a branch within the body", "poll_inner_branch", 0, M, 0, 0, 1, false, 0},
        {"compared with a register it writes", "poll_other_written", 0, 0, M, 0, 0, false, M},
        {"a count moved by ADDU", "poll_addu_count", 0, M, 0, 0xFFFFFFFFu, 0, false, 0},
        {"a count compared in the delay slot", "poll_slot_compare", 0, M, 0, 0, 0, false, 0xFFFFFFFFu},
        {"compared with a register its delay slot writes", "poll_other_written_slot", 0, 0, M, 0, 0, false, M},
        {"compared with a register it loads", "poll_up_loaded", 0, 0, 0, 0, M, false, M},
        {"compared with itself", "poll_self_compare", 0, M, 0, 0, 0, false, 0},
        {"two adders", "poll_two_adders", 0, M, 0, 0, 0, false, 0},
        {"an adder the other way", "poll_wrong_adder", 0, M, 0, 0xFFFFFFFEu, 0, false, 0},
        {"closed by a register jump", "poll_jr", 0, M, 0, 0, 0, false, 0},
        {"a GTE register read each pass", "poll_gte_read", 0, M, 0, 0, 0, false, 0, 0, true},
        {"LO read each pass", "poll_mflo", 0, M, 0, 0, 0, false, 0},
        {"LO read in the delay slot", "poll_mflo_slot", 0, M, 0, 0, 0, false, 0},
        {"an exit taken and come back from", "poll_excursion", 0, M, 0, 0, 0, false, 0},
        {"a call each pass", "poll_call", 0, M, 0, 0, 0, false, 0},
        {"LO following the count", "poll_lo", 0, M, 0, 0, 0, false, 0},
        {"a multiply each pass", "poll_mult", 0, M, 7, 0, 0, false, 0},
        {"across a page", "poll_across_page", 0, M, 0, 0, 0, false, 0},
        // A skip stopped by the maintenance poll a few checks ahead, too short to bring a service.
        {"a maintenance poll close ahead", "poll_down", 0, M, 0, 0, 0, true, 0, 0, false, false, false, 7},
        {"a maintenance poll further ahead", "poll_down", 0, M, 0, 0, 0, true, 0, 0, false, false, false, 300},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const int32_t icache_was = g_psx_icache_active;
        const std::function<void()> set = [&] {
            if (c.gte) cpu.cop0[cop0::SR] |= 1u << 30;
            if (c.no_icache) g_psx_icache_active = 0;
            if (c.poll_in) psx_quiet_checks_account(psx_quiet_checks_ahead() + 16384 - c.poll_in);
            if (c.timer) {
                psx_write_word(0x1F801108u, 40000);   // counter 0 target
                psx_write_word(0x1F801104u, 0x0008);  // reset at the target, no interrupt
            }
        };
        const LoopOutcome off = run_loop(c.fn, c.a0, c.a1, c.a2, c.a3, c.word, false, set, c.segment);
        const LoopOutcome on = run_loop(c.fn, c.a0, c.a1, c.a2, c.a3, c.word, true, set, c.segment);
        g_psx_icache_active = icache_was;
        EXPECT_EQ(on.values, off.values);
        EXPECT_EQ(on.polls, off.polls);
        EXPECT_EQ(off.skips, 0u);
        EXPECT_EQ(on.skips > 0, c.skipped) << on.skips;
        EXPECT_EQ(on.skipped_passes > 0, c.skipped) << on.skipped_passes;
        // A long count is skipped nearly whole: only the passes each skip watches run.
        if (c.skipped && (c.a1 == N || c.a1 == 0u - N || c.a2 == N)) {
            EXPECT_GT(on.skipped_passes, N / 2);
        }
        if (c.v0 != ANY) {
            EXPECT_EQ(uint32_t(on.values[2]), c.v0);
        }
        EXPECT_EQ(on.values[32], guest_test::RETURN_MAGIC) << "the routine returned";
    }
}

// Whatever watches the passes one by one, or runs time otherwise than plainly,
// keeps the wait-loop skip off: the loop then runs every pass.
TEST_F(MachineTiming, WaitLoopSkipStaysOffWhileAnythingWatchesThePasses)
{
    struct Gate {
        const char* name;
        std::function<void()> set, clear;
    };
    const std::function<void()> nothing = [] {};
    const Gate gates[] = {
        {"idle notes suppressed", [] { g_idle_note_suppress = 1; }, [] { g_idle_note_suppress = 0; }},
        {"a lockstep replay", [] { g_ls_replay_active = 1; }, [] { g_ls_replay_active = 0; }},
        {"a lockstep recording", [] { ASSERT_EQ(ls_shadow_record_begin(), 1); }, [] { ls_shadow_abort(); }},
        {"a shard recording", [] { g_ds_recording = 1; }, [] { g_ds_recording = 0; }},
        {"precise execution", [] { g_precise_mode = 1; }, [] { g_precise_mode = 0; }},
        {"guest time frozen", [] { g_psx_guest_time_frozen = 1; }, [] { g_psx_guest_time_frozen = 0; }},
        {"a render pass", [] { g_psx_render_pass_active = 1; }, [] { g_psx_render_pass_active = 0; }},
        {"a save state pending", [] { g_psx_savestate_pending = 1; }, [] { g_psx_savestate_pending = 0; }},
        {"register reads traced", [] { g_diag_register_reads_traced = 1; }, [] { g_diag_register_reads_traced = 0; }},
        {"a RAM read watch",
         [] {
             PsxDiagServices d = g_diag_services;
             d.debug_server_trace_ram_read_watch = [](uint32_t, uint32_t) {};
             diag_services_install(&d);
         },
         nothing},
        {"a cycle scale", [] { g_psx_gcs_recip_q16 = cycle_scale::ONE_Q16 / 2; },
         [] { g_psx_gcs_recip_q16 = cycle_scale::ONE_Q16; }},
        {"conservative event steps", [] { g_event_step_conservative = 1; }, [] { g_event_step_conservative = 0; }},
        {"the self-check",
         [] {
             PsxStateServices st = g_state_services;
             st.psx_selfcheck_enabled = [] { return int32_t(1); };
             state_services_install(&st);
         },
         nothing},
    };
    ASSERT_GT(run_loop("poll_down", 0, 20000, 0, 0, 0, true).skips, 0u) << "with nothing watching";
    for (const Gate& g : gates) {
        SCOPED_TRACE(g.name);
        const LoopOutcome on = run_loop("poll_down", 0, 20000, 0, 0, 0, true, g.set);
        g.clear();
        EXPECT_EQ(on.skips, 0u);
        EXPECT_EQ(on.values[2], 0u) << "the loop ran to its count";
    }
    // A call bail, in a run that follows every transfer to the routine's return.
    const auto& elf = load("interp_wait_loops");
    ASSERT_EQ(interp_fast_path_ready(0), 1);
    cpu.gpr[4] = elf.sym("word"), cpu.gpr[5] = 20000, cpu.gpr[31] = guest_test::RETURN_MAGIC;
    const uint64_t skips = g_wait_loop_skips;
    g_psx_call_bail = 1;
    InterpRun run{};
    interp_run_fast(&cpu, elf.sym("poll_down"),
                    InterpRunLimits{200000, guest_test::RETURN_MAGIC, INTERP_TRANSFERS_ANY, 1, 0, nullptr}, &run);
    g_psx_call_bail = 0;
    EXPECT_EQ(g_wait_loop_skips, skips) << "a call bail";
    EXPECT_LT(cpu.gpr[5], 20000u - 1000) << "the loop ran passes";
}

// A new candidate is watched from nothing: neither the snapshot nor the
// inner checks counted for the loop watched before it carry over, even when
// its first pass matches that loop's signature or that loop filled its count
// of inner checks.
TEST_F(MachineTiming, ANewCandidateIsWatchedFromNothing)
{
    g_idle_skip_enabled = 1;
    const uint32_t a = 0x80012340u, b = 0x80012440u;
    psx_advance_cycles(interrupts_cycles_to_vblank() + 1);
    psx_devices_mmio_sync();
    interrupts_set_registers(0, 0);
    ASSERT_GT(interrupts_cycles_to_vblank(), 20000u);
    // A loop of 80-cycle passes checked five times, then one of 40-cycle
    // passes: the pass between the last check of the one and the second of
    // the other is 80 cycles too.
    g_idle_skip_count = 0;
    psx_idle_skip_reset_observation();
    int skipped_at = 0;
    for (int check = 1; check <= 12 && !skipped_at; ++check) {
        if (check > 1) psx_advance_cycles(check <= 5 ? 80 : 40);
        psx_devices_mmio_sync();
        psx_idle_note_check(&cpu, check <= 5 ? a : b);
        if (g_idle_skip_count) skipped_at = check;
    }
    EXPECT_EQ(skipped_at, 5 + 6);

    // With the extended watch: a listed loop fills its eight inner checks and
    // a ninth check elsewhere starts a new candidate, a listed loop with one
    // inner check a pass that counts a word down.
    uint32_t track = 0, last_addr = 0, last_val = 0;
    const uint32_t sites[] = {a, b};
    g_idle_skip_ext = 1;
    psx_idle_skip_set_host_writer([](uint32_t, uint32_t) {});
    psx_idle_skip_set_store_tracker(&track, &last_addr, &last_val);
    psx_idle_skip_set_store_counter_sites(sites, 2);
    g_idle_skip_count = 0;
    psx_idle_skip_reset_observation();
    psx_idle_note_check(&cpu, a);
    for (uint32_t e = 0; e < 8; ++e) psx_idle_note_check(&cpu, a + 8 + 4 * e);
    skipped_at = 0;
    uint32_t value = 1000;
    for (int check = 1; check <= 10 && !skipped_at; ++check) {
        if (check > 1) {
            psx_idle_note_check(&cpu, b + 8);
            psx_advance_cycles(40);
            ++g_guest_store_count;
            last_addr = 0x80100000u, last_val = --value;
        }
        psx_devices_mmio_sync();
        psx_idle_note_check(&cpu, b);
        if (g_idle_skip_count) skipped_at = check;
    }
    EXPECT_EQ(skipped_at, 6);
    psx_idle_skip_set_store_counter_sites(nullptr, 0);
    psx_idle_skip_set_store_tracker(nullptr, nullptr, nullptr);
    psx_idle_skip_set_host_writer(nullptr);
    psx_idle_skip_reset_observation();
    g_idle_skip_ext = -1;
    g_idle_skip_enabled = -1;
}

// A loop inside an interrupt handler runs every pass: neither idle skip nor
// the wait-loop skip takes it while the handler runs.
TEST_F(MachineTiming, ALoopInsideAHandlerRunsEveryPass)
{
    g_idle_skip_enabled = 1;
    psx_idle_skip_reset_observation();
    ASSERT_TRUE(psx_bios_register(&kInterpBackend));
    ASSERT_TRUE(psx_bios_activate(&kInterpBackend));
    const auto& elf = load("interp_handler_wait");
    for (uint32_t at = elf.sym("vector_stub"), to = 0x80000080u; at < elf.sym("vector_stub_end"); at += 4, to += 4)
        psx_write_word(to, word(at));
    const uint32_t passes = word(elf.sym("count"));
    psx_write_word(0x1F801128, 2000);    // counter 2 target
    psx_write_word(0x1F801124, 0x0018);  // interrupt once, at its target
    psx_write_word(0x1F801070, 0);
    psx_write_word(0x1F801074, 0x40);
    cpu.cop0[cop0::SR] = 0x401;
    const uint64_t insns = g_dirty_ram_insns_run, wait_skips = g_wait_loop_skips;
    run_to_halt(elf.entry, false);
    EXPECT_EQ(word(elf.sym("flag")), 1u);
    EXPECT_EQ(g_wait_loop_skips, wait_skips);
    // Each of the handler's passes ran its three and nineteen instructions.
    EXPECT_GE(g_dirty_ram_insns_run - insns, (3u + 19u) * passes);
    g_idle_skip_enabled = -1;
}

// A wait loop polling a flag its interrupt handler sets: with the wait-loop
// skip on, counter 2's interrupt is taken at the cycle and the place running
// every pass takes it, and the program ends alike, wherever in a pass its
// target falls.
TEST_F(MachineTiming, AnInterruptEndsASkippedWaitWhereRunningEveryPassEndsIt)
{
    struct Outcome {
        std::vector<uint64_t> values;
        uint64_t skips = 0;
    };
    auto run = [&](bool skip, uint32_t target) {
        TearDown();
        SetUp();
        EXPECT_TRUE(psx_bios_register(&kInterpBackend));
        EXPECT_TRUE(psx_bios_activate(&kInterpBackend));
        const auto& elf = load("interp_short_poll");
        for (uint32_t at = elf.sym("vector_stub"), to = 0x80000080u; at < elf.sym("vector_stub_end"); at += 4, to += 4)
            psx_write_word(to, word(at));
        psx_write_word(0x1F801128, target);  // counter 2 target
        psx_write_word(0x1F801124, 0x0018);  // interrupt once, at its target
        psx_write_word(0x1F801070, 0);
        psx_write_word(0x1F801074, 0x40);
        cpu.cop0[cop0::SR] = 0x401;
        psx_wait_loop_skip_set_enabled(skip ? 1 : 0);
        const uint64_t seq = g_irqctx_seq, cycles = psx_cycle_count, insns = g_dirty_ram_insns_run;
        const uint64_t skips = g_wait_loop_skips;
        run_to_halt(elf.entry, false);
        psx_wait_loop_skip_set_enabled(1);
        Outcome o;
        o.skips = g_wait_loop_skips - skips;
        o.values = {psx_cycle_count - cycles, g_dirty_ram_insns_run - insns};
        for (uint64_t i = seq; i < g_irqctx_seq; ++i) {
            const PsxIrqCtx& c = g_irqctx_ring[i % PSX_IRQCTX_ENTRIES];
            o.values.insert(o.values.end(), {c.cycle - cycles, c.take_pc, c.real_epc});
        }
        o.values.insert(o.values.end(), cpu.gpr, cpu.gpr + 32);
        return o;
    };
    for (uint32_t target = 50000; target < 50016; ++target) {
        SCOPED_TRACE(target);
        const Outcome off = run(false, target);
        const Outcome on = run(true, target);
        EXPECT_EQ(on.values, off.values);
        EXPECT_EQ(off.skips, 0u);
        EXPECT_GE(on.skips, 1u);
        EXPECT_EQ(off.values.size(), 2u + 3u + 32u) << "counter 2's one interrupt";
    }
}

// Native code's passes through a poll with a count (poll_down's shape),
// driven by hand: steady passes are skipped from their third head call on.
// Passes that differ from the one before in any one measure (their length,
// the instructions or quiet checks counted, the interpreter's count, the
// counting register or its step, a read's register, width or answer), that
// store, that read a register with no horizon, or a loop that calls out, are
// never skipped.
TEST_F(MachineTiming, NativePassesAreSkippedOnlyWhileEachMatchesTheOneBefore)
{
    uint32_t executed = 0;
    auto odd = [](int k) { return k % 2 == 1; };
    struct Case {
        const char* name;
        std::function<void(int)> vary;  // beyond 40 cycles and r5 counted down
        int first_skip;
        bool counted = false;  // through at_head, with the interpreter's count of 6 a pass
        const char* fn = "poll_down";
        uint32_t head_off = 0, branch_off = 16;
        const PsxIoDevice* device = &kStandIn;
    };
    const Case cases[] = {
        {"steady passes", [](int) {}, 3},
        {"a length that alternates", [&](int k) { if (odd(k)) psx_advance_cycles(8); }, 0},
        {"instructions counted in every other pass", [&](int k) { if (odd(k)) g_dirty_ram_insns_run += 6; }, 0},
        {"a quiet check in every other pass", [&](int k) { if (odd(k)) psx_quiet_checks_account(1); }, 0},
        {"another register counting every other pass", [&](int k) { if (odd(k)) ++cpu.gpr[5], --cpu.gpr[6]; }, 0},
        {"the count going back every other pass", [&](int k) { if (odd(k)) cpu.gpr[5] += 2; }, 0},
        {"a store each pass", [](int) { ++g_guest_store_count; }, 0},
        {"two reads each pass", [](int) { psx_read_word(STAND_IN), psx_read_word(STAND_IN + 8); }, 3},
        {"a read's register alternating",
         [&](int k) { psx_read_word(odd(k) ? STAND_IN : STAND_IN + 4), psx_read_word(STAND_IN + 8); }, 0},
        {"a read's width alternating",
         [&](int k) { odd(k) ? psx_read_word(STAND_IN) : psx_read_half(STAND_IN), psx_read_word(STAND_IN + 8); }, 0},
        {"a read's answer alternating",
         [](int) { s_stand_in.alternate = 1, psx_read_word(STAND_IN), psx_read_word(STAND_IN + 8); }, 0},
        {"a read with no horizon", [](int) { psx_read_word(STAND_IN); }, 0, false, "poll_down", 0, 16,
         &kStandInUnbounded},
        {"steady interpreter counts", [](int) {}, 3, true},
        {"interpreter counts that alternate", [&](int k) { if (odd(k)) ++executed; }, 0, true},
        {"a loop that calls out", [](int) {}, 0, false, "poll_call", 4, 12},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        s_stand_in = {};
        ASSERT_EQ(psx_io_register(c.device), 1);
        cpu.gpr[5] = 100000, cpu.gpr[6] = 0;
        executed = 0;
        const auto through_bounds = [&](uint32_t head, uint32_t branch) {
            executed += 6;
            wait_loop::at_head(&cpu, head, branch, wait_loop::RunBounds{0, executed, 0, false});
        };
        const HandRun r = drive(c.fn, c.head_off, c.branch_off, 8,
                                [&](int k) {
                                    psx_advance_cycles(40);
                                    --cpu.gpr[5];
                                    c.vary(k);
                                },
                                c.counted ? std::function<void(uint32_t, uint32_t)>(through_bounds) : nullptr);
        EXPECT_EQ(r.first_skip, c.first_skip);
        if (c.first_skip) {
            EXPECT_GT(r.skipped, 1000u) << "to the VBlank";
        }
    }
    ASSERT_EQ(psx_io_register(&kStandInGone), 1);
    s_stand_in = {};
}

// How far native passes are skipped is the horizon their reads give: every
// skipped pass ends before it; a pass that would end at or past it runs, and
// so does every pass while it lies within the next one or already behind (a
// device read late in the pass). The count and the device's repeated reads
// follow the passes skipped. A scheduled event overdue at the head (the run's
// clock flushed past it with no catch-up yet) leaves the pass to run too.
TEST_F(MachineTiming, NativePassesAreSkippedUpToTheHorizonTheirReadsGive)
{
    const struct {
        const char* name;
        int64_t horizon;
        uint64_t skipped;
    } cases[] = {
        {"already behind", -1, 0},           {"now", 0, 0},
        {"at the next pass's end", 40, 0},   {"a cycle past it", 41, 1},
        {"at the third pass's end", 120, 2}, {"a cycle past that", 121, 3},
        {"far", 40 * 5000 + 1, 5000},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_stand_in = {};
        s_stand_in.bounded = true;
        s_stand_in.horizon = c.horizon;
        ASSERT_EQ(psx_io_register(&kStandIn), 1);
        cpu.gpr[5] = 100000;
        const HandRun r = drive("poll_down", 0, 16, 3, [&](int) {
            psx_advance_cycles(40);
            --cpu.gpr[5];
            psx_read_word(STAND_IN), psx_read_word(STAND_IN + 4);
        });
        EXPECT_EQ(r.skipped, c.skipped);
        EXPECT_EQ(r.first_skip, c.skipped ? 3 : 0);
        EXPECT_EQ(cpu.gpr[5], 100000u - 3 - c.skipped);
        EXPECT_EQ(s_stand_in.repeated[0], c.skipped);
        EXPECT_EQ(s_stand_in.repeated[1], c.skipped);
    }
    ASSERT_EQ(psx_io_register(&kStandInGone), 1);
    s_stand_in = {};

    psx_clock_register(psxclock::SLOT_SIO, &kEventAt);
    cpu.gpr[5] = 100000;
    const HandRun r = drive(
        "poll_down", 0, 16, 3,
        [&](int k) {
            if (k < 3) psx_advance_cycles(40);
            else psx_cycle_count += 40;
            --cpu.gpr[5];
        },
        nullptr, [] { s_event_at = psx_get_cycle_count() + 100; });
    EXPECT_EQ(r.skips, 0u) << "an event overdue";
    psx_clock_register(psxclock::SLOT_SIO, nullptr);
    psx_devices_mmio_sync();

    // A timer write just before the loop left the schedule to be taken again,
    // with its new event inside the third pass: no pass is weighed before the
    // devices catch up.
    cpu.gpr[5] = 100000;
    const HandRun fresh = drive(
        "poll_down", 0, 16, 3,
        [&](int) {
            psx_advance_cycles(40);
            --cpu.gpr[5];
        });
    EXPECT_GT(fresh.skips, 0u) << "the schedule taken";
    cpu.gpr[5] = 100000;
    const HandRun touched = drive(
        "poll_down", 0, 16, 3,
        [&](int k) {
            // The watch starts at the first head, after the write.
            if (k == 1) {
                psx_write_word(0x1F801128u, 100);     // counter 2 target
                psx_write_word(0x1F801124u, 0x0018);  // interrupt once, at its target
            }
            psx_advance_cycles(40);
            --cpu.gpr[5];
        });
    EXPECT_EQ(touched.skips, 0u) << "the schedule left to be taken again";
    psx_write_word(0x1F801124u, 0);
    psx_write_word(0x1F801070u, 0);
    psx_devices_mmio_sync();
}

// Through the interpreter's bounds, a skip ends a pass short of the pass
// whose count would land on a debug poll (a multiple of 4096 instructions
// counted), the very next one included.
TEST_F(MachineTiming, ASkipStopsShortOfTheRunsNextDebugPoll)
{
    const struct {
        const char* name;
        uint64_t counted;
        int passes, first_skip;
        uint64_t skipped;
    } cases[] = {
        {"no poll within reach", 0, 3, 3, 10},
        // At the third head 18 are counted, and a pass counts 6.
        {"a poll at the tenth pass", 4096 - 18 - 10 * 6, 3, 3, 9},
        {"a poll at the next pass", 4096 - 18 - 6, 4, 4, 10},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        s_stand_in = {};
        s_stand_in.bounded = true;
        s_stand_in.horizon = 10 * 40 + 1;
        ASSERT_EQ(psx_io_register(&kStandIn), 1);
        cpu.gpr[5] = 100000;
        uint32_t executed = 0;
        const HandRun r = drive(
            "poll_down", 0, 16, c.passes,
            [&](int) {
                psx_advance_cycles(40);
                --cpu.gpr[5];
                psx_read_word(STAND_IN);
            },
            [&](uint32_t head, uint32_t branch) {
                executed += 6;
                const uint64_t skipped = wait_loop::at_head(
                    &cpu, head, branch, wait_loop::RunBounds{c.counted, executed, 0xFFFFFFFFu, true});
                EXPECT_EQ(skipped % 6, 0u);
                executed += uint32_t(skipped);
            });
        EXPECT_EQ(r.first_skip, c.first_skip);
        EXPECT_EQ(r.skipped, c.skipped);
    }
    ASSERT_EQ(psx_io_register(&kStandInGone), 1);
    s_stand_in = {};
}

// Skipped interpreted passes leave the dispatcher's pump record where their
// own back branches would have left it: no gap of instructions to pump for.
TEST_F(MachineTiming, SkippedPassesLeaveNoPumpGap)
{
    s_stand_in = {};
    cpu.gpr[5] = 100000;
    uint32_t executed = 0;
    const HandRun r = drive(
        "poll_down", 0, 16, 3,
        [&](int) {
            psx_advance_cycles(40);
            --cpu.gpr[5];
            g_dirty_ram_insns_run += 6;
        },
        [&](uint32_t head, uint32_t branch) {
            g_dirty_last_pump_insns = g_dirty_ram_insns_run;  // as the back branch's transfer leaves it
            executed += 6;
            wait_loop::at_head(&cpu, head, branch, wait_loop::RunBounds{0, executed, 0, false});
        });
    ASSERT_GT(r.skipped * 6, dirty_dispatch::PUMP_GAP);
    EXPECT_LT(g_dirty_ram_insns_run - g_dirty_last_pump_insns, dirty_dispatch::PUMP_GAP);
}

// The wait-loop skip's switch, each value in a fresh process: on unless the
// variable begins with 0, read once (a later change is not seen).
TEST(MachineTimingDeathTest, TheWaitLoopSkipSwitchComesFromTheEnvironmentOnce)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const std::pair<const char*, int> values[] = {{nullptr, 1}, {"", 1}, {"0", 0}, {"1", 1}, {"01", 0}, {"10", 1}};
    for (const auto& [value, on] : values) {
        SCOPED_TRACE(value ? value : "unset");
        EXPECT_EXIT(
            {
                if (value) setenv("PSX_WAIT_LOOP_SKIP", value, 1);
                else unsetenv("PSX_WAIT_LOOP_SKIP");
                const int32_t first = psx_wait_loop_skip_enabled();
                setenv("PSX_WAIT_LOOP_SKIP", first ? "0" : "1", 1);
                std::_Exit(psx_wait_loop_skip_enabled() == first ? first : 9);
            },
            ::testing::ExitedWithCode(on), "");
    }
}

// Native code at a loop's head inside an interrupt handler: its passes are
// not skipped there, while the same passes outside a handler are. The
// handler's passes are driven from the step hook at its first instruction.
std::function<void()> s_at_vector;
uint32_t s_vector_pc = 0;

TEST_F(MachineTiming, NativePassesInsideAHandlerAreNotSkipped)
{
    ASSERT_TRUE(psx_bios_register(&kInterpBackend));
    ASSERT_TRUE(psx_bios_activate(&kInterpBackend));
    const auto& elf = load("interp_short_poll");
    for (uint32_t at = elf.sym("vector_stub"), to = 0x80000080u; at < elf.sym("vector_stub_end"); at += 4, to += 4)
        psx_write_word(to, word(at));
    const uint32_t head = elf.sym("wait") | 0x20000000u;
    ASSERT_NE(elf.sym("wait"), 0u);
    s_vector_pc = elf.sym("irq_handler");
    ASSERT_NE(s_vector_pc, 0u);
    auto passes = [&] {
        const uint32_t pc = cpu.pc;
        const uint64_t skips = g_wait_loop_skips;
        for (int k = 1; k <= 6; ++k) {
            psx_advance_cycles(40);
            cpu.pc = head;
            lv_wait_loop(&cpu, head, head + 8);
        }
        wait_loop::forget();
        cpu.pc = pc;
        return g_wait_loop_skips - skips;
    };
    psx_wait_loop_skip_set_enabled(1);
    EXPECT_GT(passes(), 0u) << "outside a handler";
    int32_t in_exception = 0;
    uint64_t in_handler = 99;
    s_at_vector = [&] {
        in_exception = psx_get_in_exception();
        in_handler = passes();
    };
    psx_write_word(0x1F801128, 50000);   // counter 2 target
    psx_write_word(0x1F801124, 0x0018);  // interrupt once, at its target
    psx_write_word(0x1F801070, 0);
    psx_write_word(0x1F801074, 0x40);
    cpu.cop0[cop0::SR] = 0x401;
    g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t pc, uint64_t) {
        if (pc != s_vector_pc || !s_at_vector) return;
        const std::function<void()> f = std::move(s_at_vector);
        s_at_vector = nullptr;
        f();
    };
    expect_halt([&] { interp_dispatch(&cpu, elf.entry); });
    g_psx_cpu_step_boundary_callback = nullptr;
    s_at_vector = nullptr;
    EXPECT_EQ(in_exception, 1);
    EXPECT_EQ(in_handler, 0u);
    EXPECT_EQ(word(elf.sym("flag")), 1u);
}

}  // namespace
