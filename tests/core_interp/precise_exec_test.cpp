// Precise execution: the slice gate decides between compiled code and a
// stepped run, and the run stops where native dispatch may resume.
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "runtime/bus/lockstep.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/interrupts.h"
#include "tests/core_interp/guest_machine.h"

namespace guest_test {
namespace {

class Precise : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        prog = &load("interp_precise");
        g_psx_precise_slice = 1;
        cpu.gpr[4] = 10;
        cpu.gpr[31] = RETURN_MAGIC;
    }
    void TearDown() override
    {
        g_psx_precise_slice = 0;
        GuestMachine::TearDown();
    }
    void raise_vblank()
    {
        interrupts_set_registers(1, 1);
        cpu.cop0[cop0::SR] = 0x401;  // IEc and IM2
    }
    const GuestElf* prog = nullptr;
};

TEST_F(Precise, GateRunsABlockOnlyWhenAnEventOrInterruptFallsInsideIt)
{
    const uint32_t fn = prog->sym("add_three");
    g_psx_precise_slice = 0;
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 0xFFFFFFFFu, 1), 0);
    g_psx_precise_slice = 1;
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 4, 0), 0);  // the next event is far away

    const uint64_t fired = g_slice_fired;
    ASSERT_EQ(psx_slice_block_impl(&cpu, fn, 0xFFFFFFFFu, 0), 1);
    EXPECT_EQ(g_slice_fired, fired + 1);
    EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    EXPECT_EQ(cpu.gpr[2], 13u);
    const PreciseRunDiag* run = psx_precise_last_run();
    EXPECT_EQ(run->reason, precise::EXIT_DISPATCHABLE);
    EXPECT_EQ(run->iterations, 3u);  // the jump runs its delay slot
    EXPECT_EQ(run->first_pc, fn);
    EXPECT_EQ(run->dirty, 0u) << "the kernel page it returned to was never stored to";
    EXPECT_EQ(g_precise_mode, 0);
    // The slice record keeps what the freeze check reports of the last slice.
    const PsxSliceLast slice = psx_slice_last();
    EXPECT_EQ(slice.block, fn);
    EXPECT_EQ(slice.first_pc, fn);
    EXPECT_EQ(slice.first_insn, psx_read_word(fn));
    EXPECT_EQ(slice.committed, RETURN_MAGIC);
    EXPECT_EQ(slice.sr, cpu.cop0[cop0::SR]);
}

TEST_F(Precise, ATakenInterruptWithADispatchableResumeEndsTheRunAtOnce)
{
    const uint32_t fn = prog->sym("add_three");
    raise_vblank();
    const uint64_t taken = g_slice_irq_taken;
    ASSERT_EQ(psx_slice_block_impl(&cpu, fn, 4, 0), 1);  // a deliverable interrupt slices any block
    // The handler ran inside the check; the run ends where it resumes, before any instruction.
    EXPECT_EQ(g_slice_irq_taken, taken + 1);
    EXPECT_EQ(cpu.cop0[cop0::EPC], fn);
    EXPECT_EQ(cpu.pc, fn);
    EXPECT_EQ(psx_precise_last_run()->reason, precise::EXIT_DISPATCHABLE);
    EXPECT_EQ(psx_precise_last_run()->iterations, 0u);
    EXPECT_EQ(cpu.gpr[2], 0u);
    const PsxSliceLast slice = psx_slice_last();
    EXPECT_EQ(slice.istat, 1u);
    EXPECT_EQ(slice.imask, 1u);
    EXPECT_EQ(slice.sr, 0x401u);
    EXPECT_EQ(slice.entry_deliverable, 1u);
}

// A handler that leaves the PC cleared goes on where the interrupt was taken:
// the run ends there before any instruction.
TEST_F(Precise, AHandlerThatLeavesThePcClearedResumesWhereItWasTaken)
{
    psx_dispatch_set_entries(
        [](CPUState* c, uint32_t) {
            psx_write_word(0x1F801070u, 0);  // acknowledge every source
            c->pc = 0;
        },
        nullptr);
    const uint32_t fn = prog->sym("add_three");
    raise_vblank();
    const uint64_t taken = g_slice_irq_taken;
    ASSERT_EQ(psx_slice_block_impl(&cpu, fn, 4, 0), 1);
    EXPECT_EQ(g_slice_irq_taken, taken + 1);
    EXPECT_EQ(cpu.cop0[cop0::EPC], fn);
    EXPECT_EQ(cpu.pc, fn);
    EXPECT_EQ(psx_precise_last_run()->reason, precise::EXIT_DISPATCHABLE);
    EXPECT_EQ(psx_precise_last_run()->exit_pc, fn);
    EXPECT_EQ(psx_precise_last_run()->iterations, 0u);
    EXPECT_EQ(cpu.gpr[2], 0u);
    psx_dispatch_set_entries(nullptr, nullptr);
}

// Where a handler resumes decides whether the run may end at once: not with a
// load still in flight (the run steps on until it lands) and not on the
// exception sentinel. One interrupt is taken per run, even if the handler
// leaves it pending.
TEST_F(Precise, AHandlerResumingWithALoadInFlightOrOnTheSentinelStepsOn)
{
    static uint32_t s_resume;
    static bool s_load;
    psx_dispatch_set_entries(
        [](CPUState* c, uint32_t) {
            c->cop0[cop0::SR] = 0x401;  // interrupts on again; the source stays pending
            c->pc = s_resume;
            if (s_load) {
                c->pending_load_reg = 5;
                c->pending_load_value = 0x55;
                c->pending_load_active = 1;
            }
        },
        nullptr);
    const uint32_t fn = prog->sym("add_three"), sentinel = 0x80000048u;
    psx_write_word(sentinel, 0);
    const struct {
        const char* what;
        uint32_t resume;
        bool load;
        uint32_t exit;
    } cases[] = {
        {"a load in flight", fn, true, fn + 4},
        {"the sentinel", sentinel, false, sentinel + 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        s_resume = c.resume;
        s_load = c.load;
        interrupt_delivery_reset();
        raise_vblank();
        cpu.gpr[5] = 0;
        cpu.pending_load_reg = 0;
        cpu.pc = fn;
        const uint64_t taken = g_slice_irq_taken;
        psx_run_precise(&cpu);
        EXPECT_EQ(g_slice_irq_taken, taken + 1) << "one interrupt per run";
        EXPECT_EQ(psx_precise_last_run()->reason, precise::EXIT_DISPATCHABLE);
        EXPECT_EQ(psx_precise_last_run()->exit_pc, c.exit);
        EXPECT_EQ(cpu.pending_load_reg, 0u);
        if (c.load) {
            EXPECT_EQ(cpu.gpr[5], 0x55u) << "landed";
        }
    }
    interrupts_set_registers(0, 0);
    psx_dispatch_set_entries(nullptr, nullptr);
}

// A handler that resumes somewhere other than where the interrupt was taken
// moves the run there, whether it was taken before the block's first
// instruction or after one inside it.
TEST_F(Precise, AHandlerThatResumesElsewhereMovesTheRunThere)
{
    const uint32_t handler = 0x80100000u, elsewhere = prog->sym("slot_target");
    const uint32_t words[] = {
        0x3C1B1F80u,                                  // lui k1, 0x1F80
        0xAF601070u,                                  // sw zero, 0x1070(k1): acknowledge every source
        0x3C1A0000u | ((elsewhere + 0x8000) >> 16),   // lui k0, %hi(elsewhere)
        0x275A0000u | (elsewhere & 0xFFFF),           // addiu k0, k0, %lo(elsewhere)
        0x03400008u,                                  // jr k0
        0x42000010u,                                  // rfe
    };
    for (uint32_t i = 0; i < 6; ++i) psx_write_word(handler + 4 * i, words[i]);
    psx_write_word(0x80000080u, 0x3C1A0000u | ((handler + 0x8000) >> 16));
    psx_write_word(0x80000084u, 0x275A0000u | (handler & 0xFFFF));
    // The handler is guest code in RAM: it is interpreted.
    psx_dispatch_set_entries([](CPUState* c, uint32_t pc) { dirty_ram_dispatch(c, pc, 0); }, nullptr);

    const uint32_t add_three = prog->sym("add_three");
    raise_vblank();
    ASSERT_EQ(psx_slice_block_impl(&cpu, add_three, 4, 0), 1);
    EXPECT_EQ(cpu.cop0[cop0::EPC], add_three);
    EXPECT_EQ(cpu.pc, elsewhere);
    EXPECT_EQ(psx_precise_last_run()->exit_pc, elsewhere);
    EXPECT_EQ(psx_precise_last_run()->iterations, 0u);

    const uint32_t enable_irq = prog->sym("enable_irq");
    cpu.cop0[cop0::SR] = 0;
    interrupt_delivery_reset();
    interrupts_set_registers(1, 1);
    ASSERT_EQ(psx_slice_block_impl(&cpu, enable_irq, 0xFFFFFFFFu, 1), 1);
    EXPECT_EQ(cpu.cop0[cop0::EPC], enable_irq + 8);
    EXPECT_EQ(cpu.pc, elsewhere);
    EXPECT_EQ(psx_precise_last_run()->exit_pc, elsewhere);
    EXPECT_EQ(psx_precise_last_run()->iterations, 2u);
    psx_dispatch_set_entries(nullptr, nullptr);
}

// Every instruction that moves the PC elsewhere (a call, a trap, a branch or
// call whose delay slot traps) ends the run where it went: the next PC is
// dispatchable and no load is in flight.
TEST_F(Precise, ARunFollowsEveryKindOfTransfer)
{
    constexpr uint32_t CODE = 0x80120000u, VEC = 0x80000080u, T0 = 8, T1 = 9, T3 = 11;
    constexpr uint32_t ADD_T2 = (T0 << 21) | (T0 << 16) | (10u << 11) | 0x20;  // add t2, t0, t0
    constexpr uint32_t EXC_ADEL = 4, EXC_ADES = 5, EXC_OV = 12;
    const struct {
        const char* what;
        uint32_t insn, slot;
        uint32_t exit, exc;  // exc: the trap's code, or ~0u for none
        bool in_slot;
    } cases[] = {
        {"JAL", 0x0C000000u | ((CODE + 0x100) & 0x0FFFFFFFu) >> 2, 0, CODE + 0x100, ~0u, false},
        {"JAL, its slot overflows", 0x0C000000u | ((CODE + 0x100) & 0x0FFFFFFFu) >> 2, ADD_T2, VEC, EXC_OV, true},
        {"BEQ, its slot overflows", 0x10000010u, ADD_T2, VEC, EXC_OV, true},
        {"JR to a misaligned address", (T1 << 21) | 0x08, 0, VEC, EXC_ADEL, false},
        {"JALR to a misaligned address", (T1 << 21) | (31u << 11) | 0x09, 0, VEC, EXC_ADEL, false},
        {"ADD overflows", ADD_T2, 0, VEC, EXC_OV, false},
        {"ADDI overflows", (0x08u << 26) | (T0 << 21) | (10u << 16) | 1, 0, VEC, EXC_OV, false},
        {"SUB overflows", (T0 << 21) | (T3 << 16) | (10u << 11) | 0x22, 0, VEC, EXC_OV, false},
        {"LH from an odd address", (0x21u << 26) | (T1 << 21) | (10u << 16) | 1, 0, VEC, EXC_ADEL, false},
        {"LHU from an odd address", (0x25u << 26) | (T1 << 21) | (10u << 16) | 1, 0, VEC, EXC_ADEL, false},
        {"LHU into r0 from an odd address", (0x25u << 26) | (T1 << 21) | 1, 0, VEC, EXC_ADEL, false},
        {"LH into r0 from an odd address", (0x21u << 26) | (T1 << 21) | 1, 0, VEC, EXC_ADEL, false},
        {"LW into r0 from a misaligned address", (0x23u << 26) | (T1 << 21), 0, VEC, EXC_ADEL, false},
        {"LW from a misaligned address", (0x23u << 26) | (T1 << 21) | (10u << 16), 0, VEC, EXC_ADEL, false},
        {"SH to an odd address", (0x29u << 26) | (T1 << 21) | (10u << 16) | 1, 0, VEC, EXC_ADES, false},
        {"SW to a misaligned address", (0x2Bu << 26) | (T1 << 21) | (10u << 16), 0, VEC, EXC_ADES, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        for (uint32_t a = CODE; a < CODE + 0x200; a += 4) psx_write_word(a, 0);
        psx_write_word(CODE, c.insn);
        psx_write_word(CODE + 4, c.slot);
        cpu.gpr[T0] = 0x7FFFFFFFu;
        cpu.gpr[T1] = CODE + 0x102;
        cpu.gpr[T3] = 0xFFFFFFFFu;
        cpu.gpr[31] = RETURN_MAGIC;
        cpu.cop0[cop0::SR] = 0;
        cpu.cop0[cop0::CAUSE] = 0;
        cpu.cop0[cop0::EPC] = 0;
        cpu.pending_load_reg = 0;
        cpu.pc = CODE;
        psx_run_precise(&cpu);
        EXPECT_EQ(psx_precise_last_run()->reason, precise::EXIT_DISPATCHABLE);
        EXPECT_EQ(psx_precise_last_run()->exit_pc, c.exit);
        EXPECT_EQ(cpu.pc, c.exit);
        if (c.exc == ~0u) {
            EXPECT_EQ(cpu.gpr[31], CODE + 8);
            continue;
        }
        EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, c.exc);
        EXPECT_EQ(cpu.cop0[cop0::EPC], CODE) << "a trap in a slot restarts its branch";
        EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 31) != 0, c.in_slot);
    }
}

// A call that bails out of its contract ends the run at once.
TEST_F(Precise, ACallBailEndsTheRun)
{
    g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t, uint64_t) { g_psx_call_bail = 1; };
    ASSERT_EQ(psx_slice_block_impl(&cpu, prog->sym("add_three"), 0xFFFFFFFFu, 1), 1);
    g_psx_cpu_step_boundary_callback = nullptr;
    g_psx_call_bail = 0;
    EXPECT_EQ(psx_precise_last_run()->reason, precise::EXIT_CALL_BAIL);
    EXPECT_EQ(psx_precise_last_run()->iterations, 1u);
    EXPECT_EQ(cpu.pc, prog->sym("add_three") + 4);
}

// An interrupt that becomes deliverable after an instruction is taken before
// the next one, and the run ends where the handler resumes; the run restores
// the execution modes it found.
TEST_F(Precise, AnInterruptEnabledInsideTheBlockIsTakenAtTheNextInstruction)
{
    const uint32_t fn = prog->sym("enable_irq");
    interrupts_set_registers(1, 1);
    g_dirty_interp_active = 0;
    g_exec_phase = 5;
    const uint64_t taken = g_slice_irq_taken;
    ASSERT_EQ(psx_slice_block_impl(&cpu, fn, 0xFFFFFFFFu, 1), 1);
    EXPECT_EQ(g_slice_irq_taken, taken + 1);
    EXPECT_EQ(cpu.cop0[cop0::EPC], fn + 8);
    EXPECT_EQ(cpu.pc, fn + 8);
    EXPECT_EQ(psx_precise_last_run()->reason, precise::EXIT_DISPATCHABLE);
    EXPECT_EQ(psx_precise_last_run()->iterations, 2u);
    EXPECT_EQ(psx_slice_last().entry_deliverable, 0u);
    EXPECT_EQ(cpu.gpr[2], 0u) << "the instruction after the mtc0 waits";
    EXPECT_EQ(g_dirty_interp_active, 0);
    EXPECT_EQ(g_exec_phase, 5);
    g_exec_phase = 0;

    // While it steps, the run is in precise mode, the interpreter's and its phase.
    static int32_t s_modes[3];
    s_modes[0] = s_modes[1] = s_modes[2] = -1;
    g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t, uint64_t) {
        s_modes[0] = g_precise_mode, s_modes[1] = g_dirty_interp_active, s_modes[2] = g_exec_phase;
    };
    ASSERT_EQ(psx_slice_block_impl(&cpu, prog->sym("add_three"), 0xFFFFFFFFu, 1), 1);
    g_psx_cpu_step_boundary_callback = nullptr;
    EXPECT_EQ(s_modes[0], 1);
    EXPECT_EQ(s_modes[1], 1);
    EXPECT_EQ(s_modes[2], 1);
}

// A state saved while an interrupt was taken in a branch's delay slot: the
// restored checkpoint makes the next precise run finish that slot as the
// branch's and go on at the branch target, not run the slot as plain code.
TEST_F(Precise, ARestoredDelaySlotCheckpointIsTakenByTheNextPreciseRun)
{
    const uint32_t slot = prog->sym("slot_branch") + 4, target = prog->sym("slot_target");
    dirty_ram_checkpoint_enter(slot, 1, target, 1);
    uint32_t words[9];
    dirty_ram_checkpoint_write(words);
    dirty_ram_checkpoint_leave();
    ASSERT_EQ(dirty_ram_checkpoint_read(reinterpret_cast<const uint8_t*>(words), sizeof words), 1);
    ASSERT_EQ(dirty_ram_checkpoint_resume_pending(), 1u);

    // The image's PC is the checkpoint's: the slot.
    ASSERT_EQ(psx_slice_block_impl(&cpu, slot, 0xFFFFFFFFu, 1), 1);
    EXPECT_EQ(cpu.gpr[2], 17u) << "the slot ran, then the target";
    EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    EXPECT_EQ(dirty_ram_checkpoint_resume_pending(), 0u);

    // Without a checkpoint the same PC runs on through the skipped instruction.
    ASSERT_EQ(psx_slice_block_impl(&cpu, slot, 0xFFFFFFFFu, 1), 1);
    EXPECT_EQ(cpu.gpr[2], 117u);
}

TEST_F(Precise, InterruptBeforeAnInstructionNeedsADispatchablePcInTheRomWindow)
{
    raise_vblank();
    EXPECT_EQ(psx_precise_irq_before_public(&cpu, prog->sym("add_three")), 1);
    EXPECT_EQ(psx_precise_irq_before_public(&cpu, 0xBFC00100u), 1);
    cpu.cop0[cop0::SR] = 0;
    EXPECT_EQ(psx_precise_irq_before_public(&cpu, prog->sym("add_three")), 0);
}

TEST_F(Precise, EstimatorsCountLoadsLatenciesAndGteReads)
{
    const uint32_t costly = prog->sym("costly_block"), reads = prog->sym("gte_read_block");
    // Seven instructions: 8 each, two loads, one multiply, one RTPS.
    const uint32_t full = 7 * 8 + 2 * 40 + 37 + psx_gte_cmd_latency(0x4A180001);
    EXPECT_EQ(source_cpu_block_bound_ex(&cpu, costly, 7, 0, 40), full);
    // A far deadline takes the quick bound.
    EXPECT_EQ(source_cpu_block_bound_ex(&cpu, costly, 7, 100000, 40), 7u * (40 + 88));
    EXPECT_EQ(source_cpu_block_bound_ex(&cpu, 0x80300000u, 4, 0, 40), 0xFFFFFFFFu);  // past the first 2 MiB

    source_cpu_block_facts(costly, 7);
    EXPECT_EQ(source_cpu_block_last_facts()->loads, 2u);
    EXPECT_EQ(source_cpu_block_last_facts()->latency, 37 + psx_gte_cmd_latency(0x4A180001));
    EXPECT_EQ(source_cpu_block_last_facts()->gte_read, 0u);
    EXPECT_EQ(source_cpu_block_gte_value_delay(costly, 7), 0);
    EXPECT_EQ(source_cpu_block_gte_value_delay(reads, 3), 1);
}

// Each instruction class the estimators know, one word at a time: every step
// costs 8, a load its latency, a GTE command its own latency, a multiply or
// divide 37; MFC2/CFC2 into a nonzero register read a GTE result.
TEST_F(Precise, EstimatorsClassifyEveryInstructionWord)
{
    struct Row {
        const char* name;
        uint32_t word;
        bool load, muldiv, gte_read;
    };
    const Row rows[] = {
        {"lb", 0x81090000, true, false, false},     {"lh", 0x85090000, true, false, false},
        {"lwl", 0x89090000, true, false, false},    {"lw", 0x8D090000, true, false, false},
        {"lbu", 0x91090000, true, false, false},    {"lhu", 0x95090000, true, false, false},
        {"lwr", 0x99090000, true, false, false},    {"op 0x27", 0x9D090000, false, false, false},
        {"op 0x1f", 0x7D090000, false, false, false}, {"sb", 0xA1090000, false, false, false},
        {"lwc2", 0xC9090000, true, false, false},   {"swc2", 0xE9090000, false, false, false},
        {"lwc0", 0xC1090000, false, false, false},  {"mult", 0x01090018, false, true, false},
        {"multu", 0x01090019, false, true, false},  {"div", 0x0109001A, false, true, false},
        {"divu", 0x0109001B, false, true, false},   {"mfhi", 0x00004010, false, false, false},
        {"funct 0x1c", 0x0109001C, false, false, false}, {"funct 0x17", 0x01090017, false, false, false},
        {"regimm funct 0x18", 0x04090018, false, false, false},
        {"mfc2 t0", 0x48083800, false, false, true}, {"mfc2 zero", 0x48003800, false, false, false},
        {"cfc2 t0", 0x48483800, false, false, true}, {"mtc2", 0x48883800, false, false, false},
        {"ctc2", 0x48C83800, false, false, false},  {"mfc0 t0", 0x40086000, false, false, false},
        {"rfe", 0x42000010, false, false, false},   {"rtps", 0x4A180001, false, false, false},
        {"nclip", 0x4B400006, false, false, false}, {"addiu", 0x25090001, false, false, false},
    };
    const uint32_t at = 0x80100000u;
    for (const Row& r : rows) {
        psx_write_word(at, r.word);
        const bool command = (r.word >> 26) == 0x12 && (r.word & (1u << 25));
        const uint32_t gte = command ? psx_gte_cmd_latency(r.word) : 0;
        EXPECT_EQ(source_cpu_block_bound_ex(&cpu, at, 1, 0, 40), 8 + (r.load ? 40 : 0) + gte + (r.muldiv ? 37 : 0))
            << r.name;
        source_cpu_block_facts(at, 1);
        const SourceCpuBlockFacts f = *source_cpu_block_last_facts();
        EXPECT_EQ(f.loads, r.load ? 1u : 0u) << r.name;
        EXPECT_EQ(f.latency, gte + (r.muldiv ? 37u : 0u)) << r.name;
        EXPECT_EQ(f.gte_read, r.gte_read ? 1u : 0u) << r.name;
        EXPECT_EQ(source_cpu_block_gte_value_delay(at, 1), r.gte_read ? 1 : 0) << r.name;
    }
    EXPECT_GT(psx_gte_cmd_latency(0x4A180001), 0u);
}

// The full estimate covers only the first 2 MiB of RAM (any segment but
// KSEG2) and at most 0x80000 instructions; past that it answers "unbounded",
// the facts a GTE read, and the value delay yes.
TEST_F(Precise, EstimatorsStopAtTheWindowAndTheCountLimit)
{
    std::memset(memory_get_ram_ptr(), 0, 0x200000);  // nops only
    struct Row {
        uint32_t pc, count;
        bool estimable;
    };
    const Row rows[] = {
        {0x801FFFFCu, 1, true},   {0x801FFFFCu, 2, false}, {0x801FFFF8u, 2, true},  {0x80200000u, 1, false},
        {0xA0000000u, 2, true},   {0x00000000u, 2, true},  {0xBFFFFFFCu, 1, false}, {0xC0000000u, 1, false},
        {0xC0000004u, 1, false},  {0x80000000u, 0x80000, true}, {0x80000000u, 0x80001, false},
    };
    for (const Row& r : rows) {
        const uint32_t expect = r.estimable ? 8 * r.count : 0xFFFFFFFFu;
        EXPECT_EQ(source_cpu_block_bound_ex(&cpu, r.pc, r.count, 0, 40), expect) << std::hex << r.pc << " " << r.count;
        source_cpu_block_facts(r.pc, r.count);
        EXPECT_EQ(source_cpu_block_last_facts()->gte_read, r.estimable ? 0u : 1u) << std::hex << r.pc;
        EXPECT_EQ(source_cpu_block_gte_value_delay(r.pc, r.count), r.estimable ? 0 : 1) << std::hex << r.pc;
    }
    // Every word of a longer block counts, the fifth as well.
    psx_write_word(0x80100010u, 0x8D090000);  // lw
    source_cpu_block_facts(0x80100000u, 5);
    EXPECT_EQ(source_cpu_block_last_facts()->loads, 1u);
    EXPECT_EQ(source_cpu_block_bound_ex(&cpu, 0x80100000u, 5, 0, 40), 5u * 8 + 40);
    psx_write_word(0x80100010u, 0x48083800);  // mfc2 t0
    EXPECT_EQ(source_cpu_block_gte_value_delay(0x80100000u, 5), 1);
    EXPECT_EQ(source_cpu_block_gte_value_delay(0x80100000u, 4), 0) << "the word after the block is not read";
    psx_write_word(0x80100010u, 0);
    // With 8 MiB of RAM the window still ends at 2 MiB.
    const uint32_t ram = g_psx_ram_size;
    g_psx_ram_size = 0x800000;
    EXPECT_EQ(source_cpu_block_bound_ex(&cpu, 0x801FFFFCu, 2, 0, 40), 0xFFFFFFFFu);
    EXPECT_EQ(source_cpu_block_gte_value_delay(0x801FFFFCu, 2), 1);
    g_psx_ram_size = ram;
    // The facts start over for every block.
    psx_write_word(0x80000000u, 0x8D090000);
    source_cpu_block_facts(0x80000000u, 1);
    source_cpu_block_facts(0x80000004u, 1);
    EXPECT_EQ(source_cpu_block_last_facts()->loads, 0u);
}

// The quick bound (88 a step plus the load latency) is taken while it lies
// before the deadline; both add what the GTE and the multiplier still owe.
TEST_F(Precise, BoundsAddTheUnitsStillBusy)
{
    const uint32_t at = 0x80100000u;
    psx_advance_cycles(1000);  // the units' ready cycles count from the clock
    psx_write_word(at, 0x8D090000);  // lw
    EXPECT_EQ(source_cpu_block_bound_ex(&cpu, at, 1, 129, 40), 128u);
    EXPECT_EQ(source_cpu_block_bound_ex(&cpu, at, 1, 128, 40), 48u);
    cpu.gte_ready_cycle = psx_cycle_count + 10;
    cpu.muldiv_ready_cycle = psx_cycle_count + 5;
    EXPECT_EQ(source_cpu_block_bound_ex(&cpu, at, 1, 144, 40), 143u);
    EXPECT_EQ(source_cpu_block_bound_ex(&cpu, at, 1, 143, 40), 63u);
    cpu.gte_ready_cycle = cpu.muldiv_ready_cycle = psx_cycle_count;
    EXPECT_EQ(source_cpu_block_bound_ex(&cpu, at, 1, 0, 40), 48u);

    // The facts bound: a busy GTE charges its wait plus the count in place of
    // the count, then the multiplier, loads and latencies, then the fetches.
    const int32_t icache = g_psx_icache_active;
    g_psx_icache_active = 0;
    source_cpu_block_facts(at, 1);
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 1, 40), 41u);
    cpu.gte_ready_cycle = psx_cycle_count + 10;
    cpu.muldiv_ready_cycle = psx_cycle_count + 5;
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 1, 40), 56u);
    cpu.gte_ready_cycle = cpu.muldiv_ready_cycle = psx_cycle_count;
    psx_write_word(at + 4, 0x01090018);  // mult
    source_cpu_block_facts(at, 2);
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 2, 240), 2u + 240 + 37);

    // Fetches: 7 for every instruction when the cache is not modelled, the
    // block is long or uncached; else 7 for every 16-byte line not in the cache.
    source_cpu_block_facts(at, 1);
    g_psx_icache_active = -1;
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 1, 40), 41u + 7);
    g_psx_icache_active = 1;
    std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 1, 40), 41u + 7);
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at + 0xC, 2, 40), 42u + 14);  // two lines
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 4, 40), 44u + 7);        // one line
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 5, 40), 45u + 14);
    g_psx_icache_tv[(at >> 2) & (PSX_ICACHE_WORDS - 1)] = at;
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 5, 40), 45u + 7);  // the first line is cached
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 1024, 40), 1024u + 40 + 7 * 255);
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 1025, 40), 1025u + 40 + 7 * 1025);
    // Uncached code pays every fetch even where a tag would match.
    for (const uint32_t kseg1 : {at | 0x20000000u, 0xA0000000u}) {
        g_psx_icache_tv[(kseg1 >> 2) & (PSX_ICACHE_WORDS - 1)] = kseg1;
        EXPECT_EQ(source_cpu_block_bound_facts(&cpu, kseg1, 1, 40), 41u + 7) << std::hex << kseg1;
    }
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, 0x9FFFFFF0u, 1, 40), 41u + 7);
    g_psx_icache_tv[(0x9FFFFFF0u >> 2) & (PSX_ICACHE_WORDS - 1)] = 0x9FFFFFF0u;
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, 0x9FFFFFF0u, 1, 40), 41u);
    // An unknown cache setting pays every fetch too.
    g_psx_icache_tv[(at >> 2) & (PSX_ICACHE_WORDS - 1)] = at;
    g_psx_icache_active = -1;
    EXPECT_EQ(source_cpu_block_bound_facts(&cpu, at, 1, 40), 41u + 7);
    g_psx_icache_active = icache;
    std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
}

// Runs that end before a dispatchable PC: the iteration limit, an unknown
// instruction; what the run record says of the exit.
TEST_F(Precise, RunsStopAtTheLimitAndAtAnUnknownInstruction)
{
    const uint32_t spin = prog->sym("spin_loaded");
    cpu.pc = spin;
    psx_run_precise(&cpu);
    const PreciseRunDiag run = *psx_precise_last_run();
    EXPECT_EQ(run.reason, precise::EXIT_ITERATIONS);
    EXPECT_EQ(run.iterations, precise::MAX_ITERATIONS);
    EXPECT_EQ(run.exit_pc, spin);
    EXPECT_EQ(run.first_pc, spin);
    EXPECT_EQ(run.first_word, psx_read_word(spin));
    EXPECT_EQ(run.dispatchable, 0u);
    EXPECT_EQ(run.native_wanted, 0u);
    EXPECT_EQ(cpu.pc, spin);
    EXPECT_EQ(g_precise_mode, 0);

    const uint32_t bad = prog->sym("bad_opcode");
    cpu.pending_load_reg = 0;
    cpu.pc = bad;
    psx_run_precise(&cpu);
    EXPECT_EQ(psx_precise_last_run()->reason, precise::EXIT_UNSUPPORTED);
    EXPECT_EQ(psx_precise_last_run()->iterations, 2u);
    EXPECT_EQ(psx_precise_last_run()->dispatchable, 1u);
    EXPECT_EQ(psx_precise_last_run()->native_wanted, 1u);
    EXPECT_EQ(g_unsupported_seen, 0);
    EXPECT_EQ(cpu.gpr[2], 11u);
    EXPECT_EQ(psx_precise_last_run()->exit_pc, bad + 4) << "the unknown instruction itself";
    EXPECT_EQ(cpu.pc, bad + 4);

    // A transfer to the exception sentinel is no place to stop: the run steps on
    // (here in a loop on the sentinel) to its limit.
    psx_write_word(0x80000048u, 0x1000FFFF);  // b . on the sentinel
    psx_write_word(0x8000004Cu, 0);
    cpu.gpr[31] = 0x80000048u;
    cpu.pc = prog->sym("add_three");
    psx_run_precise(&cpu);
    EXPECT_EQ(psx_precise_last_run()->reason, precise::EXIT_ITERATIONS);
    EXPECT_EQ(psx_precise_last_run()->exit_pc, 0x80000048u);
    EXPECT_EQ(psx_precise_last_run()->dispatchable, 0u);
    EXPECT_EQ(cpu.pending_load_reg, 0u);

    // The run record tells whether the exit lies in a dirty page.
    EXPECT_EQ(psx_precise_last_run()->dirty, dirty_ram_is_dirty(bad & 0x1FFFFFFFu) ? 1u : 0u);
    psx_write_word(bad + 4, 0x7C000000);  // a store through the bus dirties the page
    cpu.pc = bad;
    psx_run_precise(&cpu);
    EXPECT_EQ(psx_precise_last_run()->dirty, 1u);
}

namespace reference {
uint32_t event = 0xFFFFFFFFu, slice = 0xFFFFFFFFu;
uint64_t until = 0;  // when set, the event falls at this cycle
int on() { return 1; }
uint32_t to_event() { return until ? uint32_t(until - psx_cycle_count) : event; }
uint32_t to_slice() { return slice; }
}  // namespace reference

// The gate's last bound and deadline, as the diagnostics file gives them.
std::pair<uint64_t, uint64_t> last_gate()
{
    psx_slice_diag_write(".");
    std::ifstream in("slice-diag.json");
    const std::string text{std::istreambuf_iterator<char>(in), {}};
    auto field = [&](const char* name) {
        const size_t at = text.find(name, text.find("\"last_gate\""));
        return at == std::string::npos ? ~0ull : std::stoull(text.substr(at + std::strlen(name)));
    };
    return {field("\"bound\": "), field("\"deadline\": ")};
}

class PreciseReference : public Precise {
protected:
    void SetUp() override
    {
        Precise::SetUp();
        PsxStateServices s{};
        s.source_gpu_runtime_active = reference::on;
        s.source_gpu_runtime_cycles_to_event = reference::to_event;
        s.source_gpu_runtime_cycles_to_slice_deadline = reference::to_slice;
        state_services_install(&s);
        ASSERT_EQ(psx_reference_timing_active(), 1);
        reference::event = 100000;
        reference::slice = 0xFFFFFFFFu;
        ASSERT_GT(cycles_to_next_event(), 100000u);
    }
    void TearDown() override
    {
        state_services_reset_defaults();
        Precise::TearDown();
    }
};

// With the reference timing the gate estimates the block from its words, up to
// its first control transfer and the delay slot, at the halted load latency.
TEST_F(PreciseReference, TheGateEstimatesTheBlockUpToItsBranch)
{
    const uint32_t fn = prog->sym("add_three");  // four instructions, no loads
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 5, 0), 0);
    EXPECT_EQ(last_gate(), std::make_pair(uint64_t(4 * (240 + 88)), uint64_t(100000)));
    reference::event = 1312;  // the quick bound no longer lies before it: the full one
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 5, 0), 0);
    EXPECT_EQ(last_gate(), std::make_pair(uint64_t(32), uint64_t(1312)));
    reference::event = 33;
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 5, 0), 0);
    reference::event = 32;
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 5, 0), 1);
    EXPECT_EQ(cpu.gpr[2], 13u);
    EXPECT_EQ(cpu.pc, RETURN_MAGIC);

    // Forced, or outside the estimated window, the caller's count stands.
    reference::event = 100000;
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 7, 1), 1);
    EXPECT_EQ(last_gate().first, 7u);
    EXPECT_EQ(psx_slice_block_impl(&cpu, 0x80200000u, 9, 0), 0);
    EXPECT_EQ(last_gate().first, 9u);

    // The gate puts batched cycles on the clock before it measures.
    g_psx_cyc_batch = 6;
    const uint64_t now = psx_cycle_count;
    reference::until = now + 100000;
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 5, 0), 0);
    reference::until = 0;
    EXPECT_EQ(psx_cycle_count, now + 6);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(last_gate().second, 100000u - 6);
}

TEST_F(PreciseReference, BlocksEndAfterTheDelaySlotOfTheFirstTransfer)
{
    std::memset(memory_get_ram_ptr(), 0, 0x200000);  // nops
    const uint32_t at = 0x80100000u;
    struct Row {
        const char* name;
        uint32_t word;
        bool control;
    };
    const Row rows[] = {
        {"jr", 0x03E00008, true},      {"jalr", 0x0120F809, true},   {"syscall", 0x0000000C, true},
        {"break", 0x0000000D, true},   {"addu", 0x01095021, false},  {"mfhi", 0x00004010, false},
        {"funct 0x0a", 0x0000000A, false}, {"funct 0x0e", 0x0000000E, false},
        {"bltz", 0x05000003, true},    {"j", 0x08000000, true},      {"jal", 0x0C000000, true},
        {"beq", 0x10000001, true},     {"bne", 0x14000001, true},    {"blez", 0x18000001, true},
        {"bgtz", 0x1C000001, true},    {"addi", 0x21090001, false},  {"cop0", 0x42000010, false},
    };
    for (const Row& r : rows) {
        psx_write_word(at, r.word);
        psx_write_word(at + 24, 0x03E00008);  // jr ra after five nops
        EXPECT_EQ(psx_slice_block_impl(&cpu, at, 5, 0), 0) << r.name;
        EXPECT_EQ(last_gate().first, uint64_t(r.control ? 2 : 8) * 328) << r.name;
    }
    // Blocks that run into the window's end, and the scan limit (a jump just past it).
    psx_write_word(at, 0);
    psx_write_word(at + 24, 0);
    psx_write_word(at + 4 * 256, 0x03E00008);
    EXPECT_EQ(psx_slice_block_impl(&cpu, at, 5, 0), 0);
    EXPECT_EQ(last_gate().first, 256u * 328);
    psx_write_word(at + 4 * 255, 0x03E00008);
    EXPECT_EQ(psx_slice_block_impl(&cpu, at, 5, 0), 0);
    EXPECT_EQ(last_gate().first, 257u * 328) << "the last instruction scanned may end the block";
    EXPECT_EQ(psx_slice_block_impl(&cpu, 0x801FFFF8u, 5, 0), 0);
    EXPECT_EQ(last_gate().first, 2u * 328);
    EXPECT_EQ(psx_slice_block_impl(&cpu, 0x801FFFFCu, 5, 0), 0);
    EXPECT_EQ(last_gate().first, 1u * 328);
    // KSEG2 code over low RAM is never scanned: it counts as the longest block.
    EXPECT_EQ(psx_slice_block_impl(&cpu, 0xC0000100u, 5, 0), 0);
    EXPECT_EQ(last_gate().first, 256u * 328);
}

// Under the reference timing an interrupt is not taken before a COP2
// instruction; outside the ROM window any PC may take one.
TEST_F(PreciseReference, InterruptsWaitOutCop2Instructions)
{
    interrupts_set_registers(1, 1);
    cpu.cop0[cop0::SR] = 0x401;
    EXPECT_EQ(psx_precise_irq_before_public(&cpu, prog->sym("gte_read_block")), 0);
    EXPECT_EQ(psx_precise_irq_before_public(&cpu, prog->sym("add_three")), 1);
    EXPECT_EQ(psx_precise_irq_before_public(&cpu, 0x80000048u), 1);
}

// A block that reads a GTE result while COP2 is usable is always stepped.
TEST_F(PreciseReference, AGteReadWithCop2OnIsStepped)
{
    const uint32_t fn = prog->sym("gte_read_block");
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 5, 0), 0);
    cpu.cop0[cop0::SR] = 1u << 30;
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 5, 0), 1);
    EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    EXPECT_EQ(psx_slice_block_impl(&cpu, prog->sym("add_three"), 5, 0), 0);
}

// The gate steps nothing in a precise run, a handler or a lockstep window, forced or not.
TEST_F(Precise, TheGateStaysShutInsidePreciseRunsHandlersAndLockstep)
{
    const uint32_t fn = prog->sym("add_three");
    EXPECT_EQ(psx_slice_block_impl(nullptr, fn, 0xFFFFFFFFu, 1), 0);
    g_precise_mode = 1;
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 0xFFFFFFFFu, 1), 0);
    g_precise_mode = 0;
    g_ls_mode = 1;
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 0xFFFFFFFFu, 1), 0);
    g_ls_mode = 0;
    uint8_t* in_exception = const_cast<uint8_t*>(psx_in_exception_flag());
    *in_exception = 1;
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, 0xFFFFFFFFu, 1), 0);
    *in_exception = 0;
    // A bound that reaches the next event steps the block; one short of it does not.
    const uint32_t deadline = cycles_to_next_event();
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, deadline - 1, 0), 0);
    EXPECT_EQ(last_gate(), std::make_pair(uint64_t(deadline - 1), uint64_t(deadline)));
    EXPECT_EQ(psx_slice_block_impl(&cpu, fn, deadline, 0), 1);
}

// Switches are read once per process, so each setting runs in a child.
TEST_F(Precise, MarginSettingsAndTheDiagnosticsFile)
{
    struct Case {
        const char* margin;
        const char* bound;
    };
    for (const Case c : {Case{"-5", "\"bound\": 4,"}, Case{"1", "\"bound\": 5,"}, Case{"10", "\"bound\": 14,"},
                         Case{"4294967295", "\"bound\": 4294967295,"}, Case{"4294967296", "\"bound\": 4294967295,"}}) {
        auto child = [&] {
            setenv("PSX_PRECISE_SLICE", "1", 1);
            setenv("PSX_PRECISE_MARGIN", c.margin, 1);
            g_psx_precise_slice = 0;
            psx_precise_slice_init_from_env();
            psx_slice_block_impl(&cpu, prog->sym("add_three"), 4, 0);
            psx_slice_diag_write(".");
            std::ifstream in("slice-diag.json");
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            psx_slice_diag_write(nullptr);  // no folder: nothing
            const bool ok = g_psx_precise_slice == 1 && text.find(c.bound) != std::string::npos &&
                            text.find("\"schema\": \"psx-slice-diag-v2\"") != std::string::npos;
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << c.margin;
    }
}

// Under the reference timing a DMA transfer of the reference model decides
// the gate too (a child each, the switches read once): one that halts the CPU
// steps every block, even with no estimate; one that merely runs makes the
// estimate charge each instruction the halted latency.
TEST_F(PreciseReference, ReferenceDmaTransfersDecideTheGate)
{
    enum Start { NOTHING, HALTING_BURST, RUNNING_BLOCKS };
    const struct {
        const char* bound;
        Start start;
        uint64_t expect_bound;
        int32_t fired;
    } rows[] = {
        {"none", NOTHING, 0, 0},
        {"none", HALTING_BURST, 0, 1},
        {"nosteal", NOTHING, 4 * (40 + 88), 0},
        {"nosteal", RUNNING_BLOCKS, 4 * (240 + 88), 0},
    };
    for (const auto& r : rows) {
        auto child = [&] {
            setenv("PSX_PRECISE_SLICE", "1", 1);
            setenv("PSX_SLICE_BOUND", r.bound, 1);
            setenv("PSX_GPU_DMA_MODEL", "calderine-2.2.2-vram-upload", 1);
            setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
            g_psx_precise_slice = 0;
            psx_precise_slice_init_from_env();
            interrupts_init();
            dma_init();
            dma_write(0x1F8010F0, 0x0FEDCBA9);  // every channel on
            dma_write(0x1F8010C0, 0x2000);
            if (r.start == HALTING_BURST) {
                dma_write(0x1F8010C4, 40);
                dma_write(0x1F8010C8, 0x01000001);  // sync mode 0, from RAM: the CPU waits
            } else if (r.start == RUNNING_BLOCKS) {
                dma_write(0x1F8010C4, (1u << 16) | 10);
                dma_write(0x1F8010C8, 0x01000201);  // blocks, from RAM: 48 cycles a word
            }
            const bool halted = dma_cpu_source_halted() != 0, active = dma_source_transfer_active() != 0;
            const int32_t fired = psx_slice_block_impl(&cpu, prog->sym("add_three"), 5, 0);
            const auto gate = last_gate();
            const bool ok = halted == (r.start == HALTING_BURST) && active == (r.start != NOTHING) &&
                            gate.first == r.expect_bound && fired == r.fired;
            if (!ok)
                std::fprintf(stderr, "halted %d active %d bound %llu fired %d\n", halted, active,
                             (unsigned long long)gate.first, fired);
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << r.bound << " " << int(r.start);
    }
}

// The slice switches, read once per process (a child each): the gate's
// deadline source, its load latency or estimator, stepping always, the
// interrupt hand-off and the slot take.
TEST_F(PreciseReference, SliceSwitchesFromTheEnvironment)
{
    struct Row {
        std::vector<std::pair<const char*, const char*>> env;
        int32_t slice, handoff, slot_take;
        uint64_t bound, deadline;
        int32_t fired;
        const char* block = "add_three";
        uint32_t sr = 0;
    };
    const Row rows[] = {
        {{{"PSX_PRECISE_SLICE", "1"}}, 1, 0, 0, 1312, 100000, 0},
        {{{"PSX_PRECISE_SLICE", "0"}}, 0, 0, 0, ~0ull, ~0ull, 0},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_BOUND", "nosteal"}}, 1, 0, 0, 4 * (40 + 88), 100000, 0},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_BOUND", "none"}}, 1, 0, 0, 0, 100000, 0},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_BOUND", "icache"}}, 1, 0, 0, 4 + 7, 100000, 0},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_BOUND", "other"}}, 1, 0, 0, 1312, 100000, 0},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_GPU_DEADLINE", "phase"}}, 1, 1, 0, 32, 1000, 0},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_GPU_DEADLINE", "phase"}, {"PSX_SLICE_IRQ_HANDOFF", "0"}},
         1, 0, 0, 32, 1000, 0},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_GPU_DEADLINE", "event"}}, 1, 0, 0, 1312, 100000, 0},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_IRQ_HANDOFF", "1"}, {"PSX_SLICE_SLOT_TAKE", "1"}},
         1, 1, 1, 1312, 100000, 0},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_PRECISE_ALWAYS", "1"}}, 1, 0, 0, 1312, 100000, 1},
        // The cache estimator steps a block that reads a GTE result only while COP2 is usable.
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_BOUND", "icache"}}, 1, 0, 0, 3 + 7, 100000, 1, "gte_read_block",
         1u << 30},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_BOUND", "icache"}}, 1, 0, 0, 3 + 7, 100000, 0, "gte_read_block"},
        {{{"PSX_PRECISE_SLICE", "1"}, {"PSX_SLICE_BOUND", "icache"}}, 1, 0, 0, 4 + 7, 100000, 0, "add_three", 1u << 30},
    };
    for (const Row& r : rows) {
        auto child = [&] {
            for (const auto& [name, value] : r.env) setenv(name, value, 1);
            g_psx_precise_slice = 0;
            g_psx_run_precise = nullptr;
            reference::slice = 1000;
            g_psx_icache_active = 1;
            std::memset(g_psx_icache_tv, 0, sizeof g_psx_icache_tv);
            psx_precise_slice_init_from_env();
            setenv("PSX_PRECISE_SLICE", "0", 1);  // read once: a second call changes nothing
            psx_precise_slice_init_from_env();
            cpu.cop0[cop0::SR] = r.sr;
            const int32_t fired = psx_slice_block_impl(&cpu, prog->sym(r.block), 5, 0);
            const auto gate = last_gate();
            const bool ok = g_psx_precise_slice == r.slice && g_psx_slice_irq_handoff == r.handoff &&
                            g_psx_slice_slot_take == r.slot_take && g_psx_run_precise == psx_run_precise &&
                            (r.bound == ~0ull || (gate.first == r.bound && gate.second == r.deadline)) &&
                            fired == r.fired;
            if (!ok)
                std::fprintf(stderr, "slice %d handoff %d take %d bound %llu deadline %llu fired %d\n",
                             g_psx_precise_slice, g_psx_slice_irq_handoff, g_psx_slice_slot_take,
                             (unsigned long long)gate.first, (unsigned long long)gate.second, fired);
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << r.env.back().first << "=" << r.env.back().second;
    }
}

}  // namespace
}  // namespace guest_test
