// Precise execution: the slice gate decides between compiled code and a
// stepped run, and the run stops where native dispatch may resume.
#include <cstdlib>
#include <fstream>
#include <iterator>

#include "runtime/cpu/interpreter_checkpoint.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/hw/cpu_stall_timing.h"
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

// Switches are read once per process, so each setting runs in a child.
TEST_F(Precise, MarginSettingsAndTheDiagnosticsFile)
{
    struct Case {
        const char* margin;
        const char* bound;
    };
    for (const Case c : {Case{"-5", "\"bound\": 4,"}, Case{"4294967295", "\"bound\": 4294967295,"}}) {
        auto child = [&] {
            setenv("PSX_PRECISE_SLICE", "1", 1);
            setenv("PSX_PRECISE_MARGIN", c.margin, 1);
            g_psx_precise_slice = 0;
            psx_precise_slice_init_from_env();
            psx_slice_block_impl(&cpu, prog->sym("add_three"), 4, 0);
            psx_slice_diag_write(".");
            std::ifstream in("slice-diag.json");
            const std::string text{std::istreambuf_iterator<char>(in), {}};
            const bool ok = g_psx_precise_slice == 1 && text.find(c.bound) != std::string::npos &&
                            text.find("\"schema\": \"psx-slice-diag-v2\"") != std::string::npos;
            std::exit(ok ? 0 : 1);
        };
        EXPECT_EXIT(child(), ::testing::ExitedWithCode(0), "") << c.margin;
    }
}

}  // namespace
}  // namespace guest_test
