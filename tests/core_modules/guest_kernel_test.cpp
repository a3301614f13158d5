// System calls, traps, the guest scheduler and interrupt delivery on a CPU
// context over real guest memory.
#include <array>
#include <cstdlib>
#include <vector>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/cpu_traps.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "tests/core_interp/guest_machine.h"

namespace {

using guest_test::GuestMachine;
using namespace guest_kernel;

// A backend that records where it was entered and runs a per-test action.
struct Recorder {
    std::vector<uint32_t> pcs;
    std::vector<CPUState> states;
    void (*action)(CPUState* cpu, uint32_t pc) = nullptr;
};
Recorder g_rec;
void rec_dispatch(CPUState* cpu, uint32_t pc)
{
    g_rec.pcs.push_back(pc);
    g_rec.states.push_back(*cpu);
    if (g_rec.action) g_rec.action(cpu, pc);
}
void rec_call(CPUState* cpu, uint32_t pc, uint32_t) { rec_dispatch(cpu, pc); }
const BiosImageInfo kImage = {0, 0, 0, 0, 0, 0x80000, 0x4242, 0, "", "REC", 1, 0};
const BiosBackend kRecorder = {&kImage, rec_dispatch, rec_call, nullptr, 0, nullptr, 0, nullptr};

class Kernel : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        g_rec = Recorder{};
        ASSERT_TRUE(psx_bios_register(&kRecorder));
        ASSERT_TRUE(psx_bios_activate(&kRecorder));
        for (const char* v : {"PSX_SYSCALL_MODEL", "PSX_CRITICAL_SECTION_MODEL", "PSX_FAIL_FAST_UNKNOWN_DISPATCH"})
            ::unsetenv(v);
        psx_traps_reset_settings();
        stubs = &load("kernel_stubs");
    }
    void TearDown() override
    {
        psx_traps_reset_settings();
        GuestMachine::TearDown();
    }
    void copy_code(const char* symbol, uint32_t to, int words)
    {
        const uint32_t from = stubs->sym(symbol);
        ASSERT_NE(from, 0u) << symbol;
        for (int i = 0; i < words; ++i) psx_write_word(to + 4 * i, word(from + 4 * i));
    }
public:
    // A TCB table of four blocks at 0x80100000; the PCB at 0x80100400.
    uint32_t tcb(int i) const { return 0x80100000u + TCB_STRIDE * i; }

protected:
    void make_kernel(uint32_t current)
    {
        psx_write_word(PCB_PTR, 0x80100400u);
        psx_write_word(0x80100400u, current);
        psx_write_word(TCB_TABLE, tcb(0));
        psx_write_word(TCB_TABLE_SIZE, 4 * TCB_STRIDE);
        for (int i = 0; i < 4; ++i) psx_write_word(tcb(i), STATUS_IN_USE);
    }
    const guest_test::GuestElf* stubs = nullptr;
};

TEST_F(Kernel, CriticalSectionsAreServedInPlace)
{
    cpu.gpr[4] = 1;
    cpu.cop0[cop0::SR] = 0x401;
    cpu.pc = 0x80010000u;
    EXPECT_EQ(psx_syscall(&cpu, 0), 0);
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(cpu.cop0[cop0::SR], 0x400u);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_pc0_reason, traps::PC0_CRITICAL_SECTION);
    cpu.gpr[4] = 2;
    cpu.pc = 0x80010000u;
    EXPECT_EQ(psx_syscall(&cpu, 0), 0);
    EXPECT_EQ(cpu.cop0[cop0::SR], 0x401u);
}

TEST_F(Kernel, PendingLoadIsVisibleToTheSyscallHandler)
{
    cpu.pending_load_reg = 5;
    cpu.pending_load_value = 7;
    cpu.gpr[4] = 1;
    cpu.pc = 0x80010000u;
    psx_syscall(&cpu, 0);
    EXPECT_EQ(cpu.gpr[5], 7u);
    EXPECT_EQ(cpu.pending_load_reg, 0u);
}

TEST_F(Kernel, SyscallWithoutHandlerHalts)
{
    cpu.gpr[4] = 5;
    cpu.pc = 0x80012340u;
    EXPECT_EQ(expect_halt([&] { psx_syscall(&cpu, 0); }), "SYSCALL 5 with no handler @ PC=0x80012340");
}

TEST_F(Kernel, SyscallRunsTheGuestVectorWhenInstalled)
{
    copy_code("vector_ok", 0x80000080u, 3);
    cpu.gpr[4] = 9;
    cpu.pc = 0x80012340u;
    cpu.cop0[cop0::CAUSE] = 0x80000000u;
    EXPECT_EQ(psx_syscall(&cpu, 0), 1);
    ASSERT_EQ(g_rec.pcs.size(), 1u);
    EXPECT_EQ(g_rec.pcs[0], 0x80000080u);
    EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], 0x80012340u);
    EXPECT_EQ(g_rec.states[0].cop0[cop0::CAUSE], 0x80000020u) << "this path keeps the branch-delay bit";
}

TEST_F(Kernel, GuestExceptionModelEntersTheVector)
{
    ::setenv("PSX_SYSCALL_MODEL", "guest-exception", 1);
    psx_traps_reset_settings();
    cpu.cop0[cop0::SR] = 0x00400001u;
    cpu.gpr[4] = 1;
    cpu.pc = 0x80012340u;
    EXPECT_EQ(psx_syscall(&cpu, 0), 1);
    EXPECT_EQ(cpu.pc, 0xBFC00180u);
    EXPECT_EQ(cpu.cop0[cop0::EPC], 0x80012340u);
    EXPECT_EQ(cpu.cop0[cop0::SR], 0x00400004u);
    EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, 8u);
    EXPECT_EQ(psx_guest_syscalls_active(), 1);
}

TEST_F(Kernel, BreakEntersTheGuestVectorOnlyForAHandlerAbove64KiB)
{
    const uint32_t brk = stubs->sym("break_insn");
    copy_code("vector_low", 0x80000080u, 3);
    EXPECT_EQ(psx_break_enter_guest_vector(&cpu, brk), 0);
    EXPECT_EQ(expect_halt([&] { psx_game_break(&cpu, 0x123, brk, 0); }),
              "BREAK @ PC=0x" + [&] { char b[16]; std::snprintf(b, sizeof b, "%08X", brk); return std::string(b); }() +
                  ", code=0x00123");
    copy_code("vector_ok", 0x80000080u, 3);
    cpu.cop0[cop0::CAUSE] = 0;
    psx_game_break(&cpu, 0x123, brk, 0);
    EXPECT_EQ(cpu.pc, 0x80000080u);
    EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, 9u);
    EXPECT_EQ(cpu.cop0[cop0::EPC], brk);
    uint32_t stats[3];
    psx_break_guest_vector_stats(stats);
    EXPECT_EQ(stats[1], brk);
    EXPECT_EQ(stats[2], (word(brk) >> 6) & 0xFFFFF) << "the code field of the instruction";
}

TEST_F(Kernel, UnknownDispatchRecognisesStubs)
{
    copy_code("stub_lui_addiu", 0x80050000u, 4);
    psx_unknown_dispatch(&cpu, 0x80050000u, 0x50000u);
    EXPECT_EQ(cpu.pc, 0x8000FFF0u);
    copy_code("stub_jump", 0x80050100u, 2);
    psx_unknown_dispatch(&cpu, 0x80050100u, 0x50100u);
    EXPECT_EQ(cpu.pc, 0x80023450u);
    copy_code("stub_jump_table", 0x80050200u, 8);
    psx_write_word(0x80040008u, 0x80077770u);
    cpu.gpr[5] = 2;
    psx_unknown_dispatch(&cpu, 0x80050200u, 0x50200u);
    EXPECT_EQ(cpu.pc, 0x80077770u);
    cpu.pc = 0x1234;
    psx_unknown_dispatch(&cpu, 0x80000E10u, 0xE10u);
    EXPECT_EQ(cpu.pc, 0u);
    psx_unknown_dispatch(&cpu, 0, 0);
    EXPECT_EQ(g_pc0_reason, traps::PC0_DISPATCH_NOTHING);
}

TEST_F(Kernel, UnknownDispatchFailsFastOrSurvives)
{
    copy_code("stub_unknown", 0x80050000u, 3);
    cpu.gpr[31] = 0x80012000u;
    const std::string msg = expect_halt([&] { psx_unknown_dispatch(&cpu, 0x80050000u, 0x50000u); });
    EXPECT_EQ(msg.rfind("FAIL-FAST unknown dispatch: addr=0x80050000 phys=0x00050000 ra=0x80012000", 0), 0u) << msg;
    ::setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    psx_traps_reset_settings();
    cpu.pc = 5;
    psx_unknown_dispatch(&cpu, 0x80050000u, 0x50000u);
    EXPECT_EQ(cpu.pc, 0u);
    const std::string misaligned = expect_halt([&] { psx_unknown_dispatch(&cpu, 0x80050002u, 0x50002u); });
    EXPECT_EQ(misaligned.rfind("DISPATCH FATAL: misaligned target 0x80050002\n  aligned form: 0x80050000\n", 0), 0u);
    EXPECT_NE(misaligned.find("dispatch_tail (last 0 of 0)"), std::string::npos);
    EXPECT_NE(misaligned.find("(not found in live PSX RAM)"), std::string::npos);
}

TEST_F(Kernel, TcbSaveAndRestore)
{
    make_kernel(tcb(1));
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(1));
    for (int r = 1; r < 32; ++r) cpu.gpr[r] = 0x100 + r;
    cpu.hi = 0xAA;
    cpu.lo = 0xBB;
    cpu.cop0[cop0::SR] = 0x401;
    cpu.cop0[cop0::CAUSE] = 0x400;
    psx_sched_save_context(&cpu, tcb(1), 0x80012000u);
    EXPECT_EQ(word(tcb(1) + TCB_SR), 0x404u);
    EXPECT_EQ(word(tcb(1) + TCB_PC), 0x80012000u);
    EXPECT_EQ(word(tcb(1) + TCB_REGS + 4 * 26), 0u) << "k0 is not saved";
    EXPECT_EQ(word(tcb(1) + TCB_REGS + 4 * 31), 0x11Fu);
    EXPECT_EQ(word(tcb(1) + TCB_HI), 0xAAu);
    EXPECT_EQ(word(tcb(1) + TCB_LO), 0xBBu);
    EXPECT_EQ(word(tcb(1) + TCB_CAUSE), 0x400u);

    psx_write_word(tcb(2) + TCB_SR, 0x3C);
    psx_write_word(tcb(2) + TCB_HI, 0x12);
    psx_write_word(tcb(2) + TCB_LO, 0x34);
    psx_write_word(tcb(2) + TCB_PC, 0x80013000u);
    psx_write_word(tcb(2) + TCB_REGS + 4 * 4, 0x44);
    EXPECT_EQ(psx_restore_context_from_tcb(&cpu, tcb(2)), 0x80013000u);
    EXPECT_EQ(cpu.cop0[cop0::SR], 0xFu);
    EXPECT_EQ(cpu.gpr[4], 0x44u);
    EXPECT_EQ(cpu.gpr[26], 0x80013000u) << "k0 carries the resume PC";
    EXPECT_EQ(cpu.hi, 0x12u);
    EXPECT_EQ(cpu.lo, 0x34u);
    EXPECT_EQ(expect_halt([&] { psx_sched_save_context(&cpu, tcb(3), 0x80000048u); }),
              "fatal: exception sentinel 0x80000048 persisted in TCB 0x80100240 resume PC (save_context_to_tcb)");

    psx_write_word(tcb(3) + TCB_PC, 0x80000048u);
    EXPECT_EQ(expect_halt([&] { psx_restore_context_from_tcb(&cpu, tcb(3)); }),
              "fatal: exception sentinel 0x80000048 persisted in TCB 0x80100240 resume PC (restore_context_from_tcb)");
    EXPECT_EQ(psx_sched_tcb_valid(&cpu, tcb(0) + 191), 0);
}

TEST_F(Kernel, SchedulerRunsTheContextPcWithoutAKernel)
{
    cpu.pc = 0x80012340u;
    psx_scheduler_run(&cpu);
    ASSERT_EQ(g_rec.pcs.size(), 1u);
    EXPECT_EQ(g_rec.pcs[0], 0x80012340u);
    EXPECT_EQ(g_sched_escape.code, uint32_t(SCHED_ESCAPE_END));

    // A recovery PC from the rollback interface is dispatched before the run ends.
    PsxStateServices recovering = g_state_services;
    recovering.psx_netplay_rb_recover_null_pc = [](CPUState*, uint32_t* pc) {
        static int offers = 1;
        *pc = 0x80014000u;
        return offers-- > 0 ? 1 : 0;
    };
    const PsxStateServices saved = g_state_services;
    state_services_install(&recovering);
    g_rec.pcs.clear();
    psx_scheduler_run(&cpu);
    state_services_install(&saved);
    EXPECT_EQ(g_rec.pcs, (std::vector<uint32_t>{0x80012340u, 0x80014000u}));
    EXPECT_EQ(cpu.pc, 0x80014000u);
    psx_request_return_to_lobby();
    EXPECT_EQ(psx_return_to_lobby_requested(), 1) << "outside the scheduler only the flag is set";
    psx_clear_return_to_lobby();
}

TEST_F(Kernel, ChangeThreadSwitchesThroughTheSchedulerAndBack)
{
    make_kernel(tcb(0));
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc == 0x80020000u) {
            cpu->gpr[4] = 3;
            cpu->gpr[5] = 0x801000C0u;
            cpu->gpr[31] = 0x80020100u;
            cpu->pc = pc;
            psx_syscall(cpu, 0);  // leaves by the scheduler's escape
        }
    };
    psx_scheduler_run(&cpu);
    ASSERT_EQ(g_rec.pcs.size(), 3u);
    EXPECT_EQ(g_rec.pcs[1], 0x80030000u) << "the target thread runs";
    EXPECT_EQ(g_rec.pcs[2], 0x80020100u) << "then the caller resumes at its return address";
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));

    cpu.gpr[4] = 3;
    cpu.gpr[5] = tcb(0);
    cpu.pc = 0x80020000u;
    EXPECT_EQ(psx_syscall(&cpu, 0), 0) << "ChangeThread to the running thread";
    EXPECT_EQ(cpu.pc, 0u);
}

TEST_F(Kernel, ChangeThreadOnHostFibersWithTheHleSchedulerOff)
{
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(0);
    ASSERT_EQ(psx_hle_scheduler_enabled(), 0);
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    static CPUState* s_cpu;
    s_cpu = &cpu;
    // Thread 0 switches to thread 1, which switches straight back.
    auto change_to = [](uint32_t target) {
        s_cpu->gpr[4] = 3;
        s_cpu->gpr[5] = target;
        s_cpu->pc = 0x80020010u;
        return psx_syscall(s_cpu, 0);
    };
    static int (*s_change)(uint32_t);
    s_change = +change_to;
    g_rec.action = [](CPUState*, uint32_t pc) {
        if (pc == 0x80030000u) s_change(0x80100000u);
    };
    cpu.gpr[31] = 0x80020100u;
    cpu.gpr[16] = 0x1616;
    EXPECT_EQ(change_to(tcb(1)), 0);
    EXPECT_EQ(g_pc0_reason, traps::PC0_FIBER_RETURNED);
    EXPECT_EQ(cpu.pc, 0u) << "the caller continues after its SYSCALL";
    ASSERT_EQ(g_rec.pcs.size(), 1u);
    EXPECT_EQ(g_rec.pcs[0], 0x80030000u) << "thread 1 ran on its own fiber";
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));
    EXPECT_EQ(cpu.gpr[16], 0x1616u) << "thread 0's registers are back";
    EXPECT_EQ(word(tcb(0) + TCB_PC), 0x80020100u) << "saved with its return address";
    EXPECT_EQ(change_to(tcb(0)), 0);
    EXPECT_EQ(g_pc0_reason, traps::PC0_SAME_THREAD);
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
}

TEST_F(Kernel, FiberStackSizeFromTheEnvironment)
{
    struct Case {
        const char* value;
        uint32_t kb;
    } cases[] = {{"100", 256}, {"4096", 4096}, {"", 1024}};
    for (const Case& c : cases) {
        ::setenv("PSX_FIBER_STACK_KB", c.value, 1);
        psx_sched_reset_for_tests();
        EXPECT_EQ(psx_fiber_stack_kb(), c.kb) << c.value;
    }
    ::unsetenv("PSX_FIBER_STACK_KB");
    psx_sched_reset_for_tests();
}

TEST_F(Kernel, SchedulerSectionChecksTheReturnTcb)
{
    make_kernel(tcb(0));
    uint8_t section[16] = {};
    EXPECT_EQ(psx_scheduler_snapshot_validate(section, 16, nullptr, 0), 1);
    EXPECT_EQ(psx_scheduler_snapshot_read(section, 16), 1);
    section[4] = 1;
    EXPECT_EQ(psx_scheduler_snapshot_validate(section, 16, nullptr, 0), 0);
    EXPECT_EQ(psx_scheduler_snapshot_read(section, 16), 0);
    section[4] = 0;
    const uint32_t t = tcb(2);
    std::memcpy(section, &t, 4);
    EXPECT_EQ(psx_scheduler_snapshot_read(section, 16), 1);
    EXPECT_EQ(g_sched_return_tcb, t);
    uint8_t out[16];
    EXPECT_EQ(psx_scheduler_snapshot_write(out, 16), 1);
    EXPECT_EQ(std::memcmp(out, section, 16), 0);
    g_sched_return_tcb = 0;
}

// Interrupt entry: a pending VBlank with the line enabled.
class Delivery : public Kernel {
protected:
    void raise_vblank(uint32_t sr)
    {
        psx_write_word(0x1F801074u, 1);
        psx_irq_raise(0, 0);
        cpu.cop0[cop0::SR] = sr;
    }
};

TEST_F(Delivery, EntryPushesTheStackAndSetsEpc)
{
    raise_vblank(0x401);
    cpu.gpr[8] = 0x88;
    cpu.hi = 0x1111, cpu.lo = 0x2222;
    g_rec.action = [](CPUState* cpu, uint32_t) { cpu->gpr[8] = 0xDEAD, cpu->hi = 0xAAAA, cpu->lo = 0xBBBB; };
    cpu.pc = 0x80012340u;  // callers keep the context's pc at the resume point
    psx_check_interrupts_at(&cpu, 0x80012340u);
    ASSERT_EQ(g_rec.states.size(), 1u);
    const CPUState& in = g_rec.states[0];
    EXPECT_EQ(in.cop0[cop0::EPC], 0x80012340u);
    EXPECT_EQ((in.cop0[cop0::CAUSE] >> 2) & 31, 0u);
    EXPECT_EQ(in.cop0[cop0::SR] & 0x3F, 0x04u);
    EXPECT_EQ(cpu.gpr[8], 0x88u) << "the interrupted context's registers come back";
    EXPECT_EQ(cpu.hi, 0x1111u);
    EXPECT_EQ(cpu.lo, 0x2222u);
    EXPECT_EQ(psx_get_in_exception(), 0);
}

// While the rollback self-check runs, a handler is taken back into the
// interrupted context only when it left by its own RFE or system call; one
// that merely returned keeps what it did to the registers.
TEST_F(Delivery, TheSelfCheckResumesOnlyHandlersThatEscaped)
{
    for (const bool selfcheck : {false, true}) {
        PsxStateServices services{};
        services.psx_selfcheck_enabled = selfcheck ? [] { return int32_t(1); } : [] { return int32_t(0); };
        state_services_install(&services);
        interrupt_delivery_reset();
        make_kernel(tcb(0));
        raise_vblank(0x401);
        cpu.gpr[8] = 0x88;
        g_rec.action = [](CPUState* cpu, uint32_t) {
            cpu->gpr[8] = 0xDEAD;
            psx_write_word(0x1F801070u, ~1u);
        };
        cpu.pc = 0x80012340u;
        psx_check_interrupts_at(&cpu, 0x80012340u);
        EXPECT_EQ(cpu.gpr[8], selfcheck ? 0xDEADu : 0x88u) << selfcheck;
    }
    state_services_reset_defaults();
}

// Under the raster comparison clock the handler's k0 and k1 stay as it left them.
TEST_F(Delivery, RasterClockKeepsTheHandlersScratchRegisters)
{
    for (bool raster : {false, true}) {
        if (raster) {
            ::setenv("PSX_INPUT_ROUTE_FIELD_MODEL", "calderine-2.2.2-ntsc-raster", 1);
            ::setenv("PSX_INPUT_ROUTE_FILE", "route.bin", 1);
        }
        testing::internal::CaptureStderr();
        interrupts_init();
        interrupt_delivery_reset();  // no cool-down left from the previous round
        testing::internal::GetCapturedStderr();
        raise_vblank(0x401);
        cpu.gpr[8] = 0x88, cpu.gpr[26] = 1, cpu.gpr[27] = 2;
        g_rec.action = [](CPUState* cpu, uint32_t) { cpu->gpr[8] = 0xDEAD, cpu->gpr[26] = 0xA0, cpu->gpr[27] = 0xB0; };
        cpu.pc = 0x80012340u;
        psx_check_interrupts_at(&cpu, 0x80012340u);
        EXPECT_EQ(cpu.gpr[8], 0x88u) << raster;
        EXPECT_EQ(cpu.gpr[26], raster ? 0xA0u : 1u);
        EXPECT_EQ(cpu.gpr[27], raster ? 0xB0u : 2u);
    }
    ::unsetenv("PSX_INPUT_ROUTE_FIELD_MODEL");
    ::unsetenv("PSX_INPUT_ROUTE_FILE");
    interrupts_init();
}

TEST_F(Delivery, MaskedLineTakesTheFastPath)
{
    raise_vblank(0x001);
    const uint64_t fast = g_irq_path_fast_sr;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_TRUE(g_rec.pcs.empty());
    EXPECT_EQ(g_irq_path_fast_sr, fast + 1);
}

TEST_F(Delivery, CooldownDependsOnWhatTheHandlerAcknowledged)
{
    struct Case {
        void (*handler)(CPUState*, uint32_t);
        uint32_t cooldown;
    } cases[] = {
        {nullptr, 8192},
        {[](CPUState*, uint32_t) { psx_write_word(0x1F801070u, ~1u); }, 128},
        {[](CPUState*, uint32_t) {
             psx_write_word(0x1F801074u, 0x81);
             psx_irq_raise(7, 0);
         },
         0},
    };
    for (const Case& c : cases) {
        interrupts_init();
        raise_vblank(0x401);
        g_rec.action = c.handler;
        const size_t before = g_rec.pcs.size();
        psx_check_interrupts_at(&cpu, 0x80012340u);
        ASSERT_EQ(g_rec.pcs.size(), before + 1);
        if (c.cooldown) {
            psx_advance_cycles(c.cooldown - 1);
            EXPECT_EQ(psx_interrupt_cooldown_active(), 1) << c.cooldown;
            psx_advance_cycles(1);
        }
        EXPECT_EQ(psx_interrupt_cooldown_active(), 0) << c.cooldown;
        psx_write_word(0x1F801070u, 0);
    }
}

// The publish-ring notes (site, address, value) the runtime makes while a test runs.
std::vector<std::array<uint32_t, 3>> g_published;
void note_published()
{
    g_published.clear();
    PsxDiagServices diag{};
    diag.psx_publish_note = [](int32_t site, uint32_t address, uint32_t value) {
        g_published.push_back({uint32_t(site), address, value});
    };
    diag_services_install(&diag);
}

TEST_F(Delivery, DelaySlotDeliveryPointsEpcAtTheBranch)
{
    note_published();
    raise_vblank(0x401);
    EXPECT_EQ(psx_check_interrupts_delay_slot(&cpu, 0x80012344u, 0x80012400u, 1, 0), 1);
    ASSERT_EQ(g_rec.states.size(), 1u);
    EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], 0x80012340u);
    EXPECT_EQ(g_rec.states[0].cop0[cop0::CAUSE] & 0xC0000000u, 0xC0000000u) << "BD and branch-taken bits";
    EXPECT_EQ(g_rec.states[0].cop0[6], 0x80012400u);
    // The branch is published as the resume PC ("epc_delay_slot"), with the slot beside it.
    const std::vector<std::array<uint32_t, 3>> slot{{3, 0x80012340u, 0x80012344u}};
    EXPECT_EQ(g_published, slot);
}

// A return from exception that resumes through the scheduler publishes its PC ("rfe").
TEST_F(Kernel, RfeResumeThroughTheSchedulerIsPublished)
{
    note_published();
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc == 0x80020000u) psx_scheduler_rfe_resume(cpu, 0x80020100u, 0x80020104u);
    };
    cpu.pc = 0x80020000u;
    psx_scheduler_run(&cpu);
    ASSERT_GE(g_rec.pcs.size(), 2u);
    EXPECT_EQ(g_rec.pcs[1], 0x80020100u) << "the scheduler resumes at the PC";
    const std::vector<std::array<uint32_t, 3>> rfe{{7, 0x80020100u, 0x80020104u}};
    EXPECT_EQ(g_published, rfe);
}

TEST_F(Delivery, ThreadSwitchInsideACallIsDeferredThenCompleted)
{
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    psx_write_word(0x1F801074u, 1);
    static Delivery* s_test;
    s_test = this;
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc == 0x80020000u) {
            // Native code inside a call takes a VBlank whose handler switches threads.
            g_psx_dispatch_depth = 1;
            psx_irq_raise(0, 0);
            cpu->cop0[cop0::SR] = 0x401;
            cpu->pc = 0x80020040u;
            psx_check_interrupts_at(cpu, 0x80020040u);
            EXPECT_EQ(psx_defer_switch_pending(), 1);
            EXPECT_EQ(psx_sched_current_tcb(cpu), s_test->tcb(0)) << "the old thread stays current for now";
            EXPECT_EQ(cpu->pc, 0x80020040u);
            // The next check outside the handler completes it through the scheduler.
            g_psx_dispatch_depth = 0;
            psx_check_interrupts_at(cpu, 0x80020080u);
            ADD_FAILURE() << "the completed switch leaves through the scheduler";
        } else if (pc == 0) {
            // The guest handler: its kernel makes thread 1 current and acknowledges.
            psx_sched_set_current_tcb(cpu, s_test->tcb(1));
            psx_write_word(0x1F801070u, ~1u);
        }
    };
    cpu.pc = 0x80020000u;
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    psx_scheduler_run(&cpu);
    ASSERT_GE(g_rec.pcs.size(), 3u);
    EXPECT_EQ(g_rec.pcs[1], 0u) << "the handler ran";
    EXPECT_EQ(g_rec.pcs[2], 0x80030000u) << "then thread 1 was dispatched";
    EXPECT_EQ(word(tcb(0) + TCB_PC), 0x80020080u) << "thread 0 resumes where the check ran";
    EXPECT_EQ(psx_defer_switch_pending(), 0);
}

// A handler that calls ChangeThread parks the interrupted thread in its TCB
// as a finished system call and leaves the handler into the target thread.
TEST_F(Delivery, ChangeThreadInsideTheHandlerParksTheCaller)
{
    interrupt_delivery_reset();
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    psx_write_word(0x1F801074u, 1);
    uint32_t before[6];
    psx_changethread_in_handler_stats(before);
    static uint32_t s_target;
    static bool s_fired;
    s_fired = false;
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc == 0x80020000u && !s_fired) {
            s_fired = true;
            psx_irq_raise(0, 0);
            cpu->cop0[cop0::SR] = 0x401;
            cpu->pc = 0x80020040u;
            psx_check_interrupts_at(cpu, 0x80020040u);
        } else if (pc == 0) {
            psx_write_word(0x1F801070u, ~1u);
            cpu->cop0[cop0::CAUSE] = 0x80000400u;
            cpu->gpr[4] = 3;
            cpu->gpr[5] = s_target;
            cpu->gpr[2] = 0x77;
            cpu->pc = 0x80000100u;
            psx_syscall(cpu, 0);
        }
    };
    // A target that is not a thread is a call not taken.
    s_target = tcb(0) + 3;
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    psx_scheduler_run(&cpu);
    uint32_t after[6];
    psx_changethread_in_handler_stats(after);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[2], before[2] + 1);
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));

    g_rec.pcs.clear();
    s_target = tcb(1);
    s_fired = false;
    interrupt_delivery_reset();
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    psx_scheduler_run(&cpu);
    ASSERT_EQ(g_rec.pcs.size(), 3u);
    EXPECT_EQ(g_rec.pcs[2], 0x80030000u) << "the target thread runs next";
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(1));
    EXPECT_EQ(word(tcb(0) + TCB_PC), 0x80000104u) << "resumes after the SYSCALL";
    EXPECT_EQ(word(tcb(0) + TCB_CAUSE), 0x80000420u) << "the cause reads as a system call";
    EXPECT_EQ(word(tcb(0) + TCB_REGS + 4 * 2), 1u) << "ChangeThread answers 1";
    psx_changethread_in_handler_stats(before);
    EXPECT_EQ(before[0], after[0] + 1);
}

TEST_F(Delivery, WithoutResumePcTheSentinelStandsIn)
{
    raise_vblank(0x401);
    psx_write_word(0x80000048u, 0x1234);
    cpu.gpr[9] = 0x99;
    g_rec.action = [](CPUState* cpu, uint32_t) { cpu->gpr[9] = 0; };
    psx_check_interrupts(&cpu);
    ASSERT_EQ(g_rec.states.size(), 1u);
    EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], 0x80000048u);
    EXPECT_EQ(word(0x80000048u), 0u);
    EXPECT_EQ(cpu.gpr[9], 0x99u);
}

}  // namespace
