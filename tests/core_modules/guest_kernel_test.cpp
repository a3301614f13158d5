// System calls, traps, the guest scheduler and interrupt delivery on a CPU
// context over real guest memory.
#include <algorithm>
#include <array>
#include <cstdlib>
#include <string>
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
using namespace irq_delivery;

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

// The vector stub's LUI and ADDIU give the handler's address (the low half
// sign-extended) and leave it in the ADDIU's register; with BEV set the
// ROM's vector is taken.
TEST_F(Delivery, HandlerAddressComesFromTheVectorStub)
{
    const struct {
        uint32_t lui, addiu, sr, handler;
        int reg;  // the register given the address (0: none)
    } cases[] = {
        {0x3C1A8001, 0x275AFFF0, 0x401, 0x8000FFF0, 26},  // lui k0, 0x8001; addiu k0, k0, -16
        {0x3C1B8002, 0x277B0010, 0x401, 0x80020010, 27},  // lui k1, 0x8002; addiu k1, k1, 16
        {0x3C008002, 0x24000010, 0x401, 0x80020010, 0},   // r0 is not written
        {0x3C1A8001, 0x275AFFF0, 0x400401, 0xBFC00180, 0},
    };
    for (const auto& c : cases) {
        interrupt_delivery_reset();
        g_rec = Recorder{};
        psx_write_word(0x80000080u, c.lui);
        psx_write_word(0x80000084u, c.addiu);
        raise_vblank(c.sr);
        cpu.gpr[26] = cpu.gpr[27] = 0x5555;
        cpu.pc = 0x80012340u;
        psx_check_interrupts_at(&cpu, 0x80012340u);
        ASSERT_EQ(g_rec.pcs.size(), 1u) << std::hex << c.handler;
        EXPECT_EQ(g_rec.pcs[0], c.handler);
        const CPUState& in = g_rec.states[0];
        EXPECT_EQ(in.gpr[0], 0u);
        EXPECT_EQ(in.gpr[26], c.reg == 26 ? c.handler : 0x5555u) << std::hex << c.handler;
        EXPECT_EQ(in.gpr[27], c.reg == 27 ? c.handler : 0x5555u) << std::hex << c.handler;
        psx_write_word(0x1F801070u, 0);
    }
}

// Outside a handler a pending interrupt is taken through IM2 or a software
// interrupt, and refused during the cool-down or with interrupts disabled;
// a masked one takes the fast path without an evaluation.
TEST_F(Delivery, EvaluationOutcomesFollowTheStatusRegister)
{
    constexpr uint32_t UNCHANGED = 0xDEAD;
    const struct {
        const char* what;
        uint32_t sr, cause;
        bool hardware, cooldown;
        uint32_t outcome;
    } cases[] = {
        {"hardware, accepted", 0x401, 0, true, false, OUTCOME_DELIVERED},
        {"software interrupt 0", 0x101, 0x100, false, false, OUTCOME_DELIVERED},
        {"software interrupt 1", 0x201, 0x200, false, false, OUTCOME_DELIVERED},
        {"software interrupt not enabled", 0x201, 0x100, false, false, UNCHANGED},
        {"software, interrupts disabled", 0x100, 0x100, false, false, OUTCOME_REFUSED_DISABLED},
        {"hardware, interrupts disabled, software pending", 0x500, 0x100, true, false, OUTCOME_REFUSED_DISABLED},
        {"hardware, IM2 clear", 0x001, 0, true, false, UNCHANGED},
        {"hardware with IM2 clear, software pending", 0x101, 0x100, true, false, OUTCOME_DELIVERED},
        {"hardware during the cool-down", 0x401, 0, true, true, OUTCOME_REFUSED_COOLDOWN},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        interrupt_delivery_reset();
        g_rec = Recorder{};
        psx_write_word(0x1F801070u, 0);
        psx_write_word(0x1F801074u, 1);
        if (c.hardware) psx_irq_raise(0, 0);
        cpu.cop0[cop0::SR] = c.sr;
        cpu.cop0[cop0::CAUSE] = c.cause;
        if (c.cooldown) interrupts_timing_perturb("irq_cooldown");
        g_irq_last_outcome = UNCHANGED;
        cpu.pc = 0x80012340u;
        psx_check_interrupts_at(&cpu, 0x80012340u);
        EXPECT_EQ(g_irq_last_outcome, c.outcome);
        EXPECT_EQ(g_rec.pcs.size(), c.outcome == OUTCOME_DELIVERED ? 1u : 0u);
    }
    // Once the cool-down has passed, the interrupt is taken.
    interrupt_delivery_reset();
    raise_vblank(0x401);
    g_rec = Recorder{};
    g_rec.action = [](CPUState*, uint32_t) {};  // returns without acknowledging: 8192 cycles
    psx_check_interrupts_at(&cpu, 0x80012340u);
    ASSERT_EQ(g_rec.pcs.size(), 1u);
    psx_advance_cycles(8192);
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_EQ(g_rec.pcs.size(), 2u);
    EXPECT_EQ(psx_interrupt_delivery_needed(&cpu), 0) << "a new cool-down";
    cpu.cop0[cop0::CAUSE] = 0;
    psx_write_word(0x1F801070u, 0);
}

// psx_interrupt_delivery_needed answers by the same rules without delivering.
TEST_F(Delivery, DeliveryNeededAnswersWithoutDelivering)
{
    const struct {
        const char* what;
        uint32_t sr;
        bool hardware, cooldown;
        int32_t needed;
        int counter;  // which diagnostic count grows: defer, irq, none, sr, cooldown, nested
    } cases[] = {
        {"pending and accepted", 0x401, true, false, 1, 1},
        {"nothing pending", 0x401, false, false, 0, 2},
        {"interrupts disabled", 0x400, true, false, 0, 3},
        {"IM2 clear", 0x001, true, false, 0, 3},
        {"cool-down", 0x401, true, true, 0, 4},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        interrupt_delivery_reset();
        g_rec = Recorder{};
        psx_write_word(0x1F801070u, 0);
        psx_write_word(0x1F801074u, 1);
        if (c.hardware) psx_irq_raise(0, 0);
        cpu.cop0[cop0::SR] = c.sr;
        if (c.cooldown) interrupts_timing_perturb("irq_cooldown");
        uint64_t before[6], after[6];
        psx_interrupt_delivery_diag(&before[0], &before[1], &before[2], &before[3], &before[4], &before[5]);
        EXPECT_EQ(psx_interrupt_delivery_needed(&cpu), c.needed);
        psx_interrupt_delivery_diag(&after[0], &after[1], &after[2], &after[3], &after[4], &after[5]);
        for (int i = 0; i < 6; ++i) EXPECT_EQ(after[i] - before[i], i == c.counter ? 1u : 0u) << i;
        EXPECT_TRUE(g_rec.pcs.empty());
    }
    psx_write_word(0x1F801070u, 0);
}

// Inside a handler only a first-level one that turned interrupts on again
// is interrupted; a pending RFE escape, an escape reason or a second level
// refuse, each counted under its cause.
TEST_F(Delivery, NestedDeliveryIsGated)
{
    struct Seen {
        uint32_t rfe, reason, disabled, depth;
        uint64_t rfe_count, reason_count, depth_count;
        int levels;
    };
    static Seen s_seen;
    s_seen = Seen{};
    raise_vblank(0x401);
    g_rec.action = [](CPUState* cpu, uint32_t) {
        const int level = psx_exception_nest_depth();
        s_seen.levels = std::max(s_seen.levels, level);
        if (level >= 2) {
            cpu->cop0[cop0::SR] |= 0x401;
            const uint64_t before = g_nestgate_depth;
            psx_check_interrupts_at(cpu, 0x80012500u);
            s_seen.depth = g_irq_last_outcome;
            s_seen.depth_count = g_nestgate_depth - before;
            return;
        }
        const uint32_t sr = cpu->cop0[cop0::SR];
        g_irq_last_outcome = 0xDEAD;
        psx_check_interrupts_at(cpu, 0x80012400u);  // IEc clear in the handler: no evaluation
        s_seen.disabled = g_irq_last_outcome;
        cpu->cop0[cop0::SR] = sr | 0x401;
        uint64_t before = g_nestgate_rfepend;
        g_rfe_escape_pending = 1;
        psx_check_interrupts_at(cpu, 0x80012400u);
        g_rfe_escape_pending = 0;
        s_seen.rfe = g_irq_last_outcome;
        s_seen.rfe_count = g_nestgate_rfepend - before;
        before = g_nestgate_escreason;
        g_exc_escape_reason = 2;
        psx_check_interrupts_at(cpu, 0x80012400u);
        g_exc_escape_reason = 0;
        s_seen.reason = g_irq_last_outcome;
        s_seen.reason_count = g_nestgate_escreason - before;
        psx_check_interrupts_at(cpu, 0x80012400u);  // allowed: a nested delivery
        cpu->cop0[cop0::SR] = sr;
        psx_write_word(0x1F801070u, ~1u);
    };
    cpu.pc = 0x80012340u;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_EQ(s_seen.disabled, 0xDEADu);
    EXPECT_EQ(s_seen.rfe, OUTCOME_REFUSED_NESTED);
    EXPECT_EQ(s_seen.rfe_count, 1u);
    EXPECT_EQ(s_seen.reason, OUTCOME_REFUSED_NESTED);
    EXPECT_EQ(s_seen.reason_count, 1u);
    EXPECT_EQ(s_seen.levels, 2);
    EXPECT_EQ(s_seen.depth, OUTCOME_REFUSED_NESTED);
    EXPECT_EQ(s_seen.depth_count, 1u);
    EXPECT_EQ(psx_exception_nest_depth(), 0);
    EXPECT_EQ(psx_get_in_exception(), 0);
}

// The EPC is the interpreter's safe resume PC when it has one (cleared for
// the handler and given back after it), else the compiled resume PC; one that
// is misaligned or outside RAM and the BIOS gives the sentinel. A load the
// interpreter had in flight lands before the registers are saved.
TEST_F(Delivery, EntryTakesTheResumePcAndLandsAPendingLoad)
{
    const struct {
        uint32_t safe, compiled, epc;
    } cases[] = {
        {0x80012400u, 0x80012340u, 0x80012400u},
        {0, 0x80012340u, 0x80012340u},
        {0, 0x80012342u, 0x80000048u},
        {0, 0x9F000000u, 0x80000048u},
        {0x80012402u, 0x80012340u, 0x80000048u},
    };
    static uint32_t s_safe_inside;
    for (const auto& c : cases) {
        interrupt_delivery_reset();
        g_rec = Recorder{};
        g_rec.action = [](CPUState*, uint32_t) { s_safe_inside = g_dirty_safe_resume_pc; };
        raise_vblank(0x401);
        g_dirty_safe_resume_pc = c.safe;
        cpu.pending_load_reg = 5;
        cpu.pending_load_value = 0x1234;
        cpu.pending_load_active = 1;
        cpu.gpr[5] = 0x99;
        cpu.pc = c.compiled;
        psx_check_interrupts_at(&cpu, c.compiled);
        ASSERT_EQ(g_rec.states.size(), 1u) << std::hex << c.compiled;
        const CPUState& in = g_rec.states[0];
        EXPECT_EQ(in.cop0[cop0::EPC], c.epc) << std::hex << c.safe << " " << c.compiled;
        EXPECT_EQ(in.gpr[5], 0x1234u);
        EXPECT_EQ(in.pending_load_active, 0u);
        EXPECT_EQ(in.pending_load_reg, 0u);
        EXPECT_EQ(s_safe_inside, 0u) << "cleared for the handler";
        EXPECT_EQ(g_dirty_safe_resume_pc, c.safe) << "given back";
        EXPECT_EQ(cpu.gpr[5], 0x1234u) << "the landed load is part of the saved context";
        g_dirty_safe_resume_pc = 0;
        psx_write_word(0x1F801070u, 0);
    }
}

// Leaving the handler pops the status stack unless the handler enabled
// interrupts itself, and keeps the cause's pending bits only.
TEST_F(Delivery, EntryAndExitKeepTheStatusAndCauseBits)
{
    static uint32_t s_handler_sr;
    for (const bool handler_enables : {false, true}) {
        interrupt_delivery_reset();
        g_rec = Recorder{};
        s_handler_sr = handler_enables ? 0x40D : 0;
        g_rec.action = [](CPUState* cpu, uint32_t) {
            if (s_handler_sr) cpu->cop0[cop0::SR] = s_handler_sr;
            psx_write_word(0x1F801070u, ~1u);
        };
        raise_vblank(0x40002409u);  // IEc, KUc, IEp, IM2, a CU bit
        cpu.cop0[cop0::CAUSE] = 0x8000007Cu | 0x300;  // BD and an old code, software bits
        cpu.pc = 0x80012340u;
        psx_check_interrupts_at(&cpu, 0x80012340u);
        ASSERT_EQ(g_rec.states.size(), 1u);
        const CPUState& in = g_rec.states[0];
        EXPECT_EQ(in.cop0[cop0::SR], 0x40002424u) << "the enable/mode stack pushed";
        EXPECT_EQ(in.cop0[cop0::CAUSE] & ~0xFFu & ~0x400u, 0x300u) << "only the pending bits stay";
        EXPECT_EQ(in.cop0[cop0::CAUSE] & 0xFFu, 0u);
        EXPECT_EQ(cpu.cop0[cop0::SR], handler_enables ? 0x40Du : 0x40002409u) << handler_enables;
        cpu.cop0[cop0::CAUSE] = 0;
    }
}

// Checks that find nothing to do run the maintenance polls every 16384th
// time, or at once when a poll is wanted.
TEST_F(Delivery, QuietChecksRunTheMaintenancePollsEvery16384)
{
    static int s_polls;
    static uint32_t s_poll_pc;
    s_polls = 0;
    PsxStateServices st{};
    st.savestate_poll = [](CPUState*, uint32_t pc) { ++s_polls, s_poll_pc = pc; };
    state_services_install(&st);
    // A queued save or load is served at the next check, at the resume PC.
    interrupt_delivery_reset();
    g_psx_savestate_pending = 1;
    g_dirty_safe_resume_pc = 0x80012400u;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_EQ(s_poll_pc, 0x80012400u);
    g_dirty_safe_resume_pc = 0;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_EQ(s_poll_pc, 0x80012340u);
    EXPECT_GE(s_polls, 2);
    g_psx_savestate_pending = 0;
    for (const uint32_t sr : {0x401u, 0x001u}) {  // nothing pending; pending but masked
        SCOPED_TRACE(sr);
        interrupt_delivery_reset();
        psx_write_word(0x1F801070u, 0);
        psx_write_word(0x1F801074u, 1);
        if (sr == 0x001u) psx_irq_raise(0, 0);
        cpu.cop0[cop0::SR] = sr;
        s_polls = 0;
        for (int i = 0; i < 16383; ++i) psx_check_interrupts_at(&cpu, 0x80012340u);
        EXPECT_EQ(s_polls, 0);
        psx_check_interrupts_at(&cpu, 0x80012340u);
        EXPECT_EQ(s_polls, 1);
        g_psx_poll_wanted = 1;
        psx_check_interrupts_at(&cpu, 0x80012340u);
        g_psx_poll_wanted = 0;
        EXPECT_EQ(s_polls, 2);
    }
    state_services_reset_defaults();
    psx_write_word(0x1F801070u, 0);
}

// A check at a dispatch entry is skipped when one was made at this cycle and
// PC (in any segment); the latches are armed and cleared as asked.
TEST_F(Delivery, DispatchEntryChecksOncePerCycleAndPc)
{
    raise_vblank(0x401);
    interrupts_timing_perturb("irq_cooldown");  // evaluated, refused: nothing runs
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_EQ(psx_interrupts_checked_at_current_cycle(0x00012340u), 1);
    EXPECT_EQ(psx_interrupts_checked_at_current_cycle(0x80012344u), 0);
    const uint64_t eval = g_irq_path_eval;
    psx_check_interrupts_dispatch_entry(&cpu, 0xA0012340u);
    EXPECT_EQ(g_irq_path_eval, eval);
    psx_check_interrupts_dispatch_entry(&cpu, 0x80012344u);
    EXPECT_EQ(g_irq_path_eval, eval + 1);
    psx_advance_cycles(1);
    EXPECT_EQ(psx_interrupts_checked_at_current_cycle(0x80012344u), 0);

    psx_irq_arm_compiled_resume_pc(0x80012342u);  // misaligned: ignored
    EXPECT_NE(psx_compiled_irq_resume_pc(), 0x80012342u);
    psx_irq_arm_compiled_resume_pc(0x80012348u);
    EXPECT_EQ(psx_compiled_irq_resume_pc(), 0x80012348u);
    EXPECT_EQ(psx_last_irq_check_pc(), 0x80012348u);
    psx_irq_clear_resume_latches();
    EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u);
    EXPECT_EQ(psx_last_irq_check_pc(), 0u);
    EXPECT_EQ(psx_last_irq_check_cycle(), ~uint64_t(0));
    psx_write_word(0x1F801070u, 0);
}

// After a state load the delivery state starts over.
TEST_F(Delivery, ResyncAfterRestoreStartsTheDeliveryStateOver)
{
    raise_vblank(0x401);
    interrupts_timing_perturb("irq_cooldown");
    psx_check_interrupts_at(&cpu, 0x80012340u);
    psx_irq_arm_compiled_resume_pc(0x80012348u);
    g_dirty_safe_resume_pc = 0x80012400u;
    g_cosim_dirty_pump_site = 3;
    g_rfe_escape_pending = 1;
    g_exc_escape_reason = 2;
    g_exception_real_epc = 0x80012340u;
    interrupts_resync_after_restore();
    EXPECT_EQ(psx_interrupt_cooldown_active(), 0);
    EXPECT_EQ(psx_compiled_irq_resume_pc(), 0u);
    EXPECT_EQ(psx_last_irq_check_pc(), 0u);
    EXPECT_EQ(psx_last_irq_check_cycle(), ~uint64_t(0));
    EXPECT_EQ(psx_interrupt_total_checks(), 0u);
    EXPECT_EQ(psx_interrupt_fast_maintenance(), 0u);
    EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
    EXPECT_EQ(g_cosim_dirty_pump_site, 0u);
    EXPECT_EQ(g_rfe_escape_pending, 0);
    EXPECT_EQ(g_exc_escape_reason, 0);
    EXPECT_EQ(g_exception_real_epc, 0u);
    EXPECT_EQ(psx_get_in_exception(), 0);
    EXPECT_EQ(psx_defer_switch_pending(), 0);
    psx_write_word(0x1F801070u, 0);
}

// PSX_SAME_THREAD_RESTORE, read once (a fresh process each): which handlers
// that simply return are taken back into the interrupted context. Mode 1
// (the default, also for values out of range) wants the PC back at the EPC,
// mode 2 also an unchanged current thread, mode 3 an RFE or system-call
// escape, mode 0 never.
using DeliveryDeathTest = Delivery;
TEST_F(DeliveryDeathTest, SameThreadRestoreModeFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* value;
        bool kernel, restored;
    } cases[] = {
        {"", false, true},  {"1", false, true}, {"7", false, true},   {"x", false, true}, {"-1", false, true},
        {"0", false, false}, {"3", false, false}, {"2", false, false}, {"2", true, true},
    };
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                ::setenv("PSX_SAME_THREAD_RESTORE", c.value, 1);
                if (c.kernel) make_kernel(tcb(0));
                raise_vblank(0x401);
                cpu.gpr[8] = 0x88;
                g_rec.action = [](CPUState* cpu, uint32_t) {
                    cpu->gpr[8] = 0xDEAD;
                    psx_write_word(0x1F801070u, ~1u);
                };
                cpu.pc = 0x80012340u;
                psx_check_interrupts_at(&cpu, 0x80012340u);
                std::_Exit((cpu.gpr[8] == 0x88u) == c.restored ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "\"" << c.value << "\" kernel " << c.kernel;
    }
}

// With the reference timing on, the instruction at the resume PC decides:
// a GTE command postpones the delivery, another coprocessor instruction
// gives CAUSE its CE bits, and the fetch there is charged; a coprocessor-2
// instruction in a branch delay slot is not checked at all. Without the
// reference timing none of this happens.
TEST_F(Delivery, ReferenceTimingLooksAtTheInstructionAtTheResumePc)
{
    const struct {
        bool reference;
        uint32_t word;  // at the resume PC
        bool delivered;
        uint32_t ce;
    } cases[] = {
        {true, 0xC8000000u, true, 2},   // LWC2: coprocessor 2
        {true, 0xC4000000u, true, 1},   // LWC1
        {true, 0x4A000001u, false, 0},  // a GTE command
        {true, 0x48000000u, false, 0},  // MFC2: coprocessor 2 instruction word
        {true, 0x00000000u, true, 0},
        {false, 0xC8000000u, true, 0},
        {false, 0x4A000001u, true, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reference) + " " + std::to_string(c.word));
        PsxStateServices st{};
        st.source_gpu_runtime_active = c.reference ? [] { return 1; } : [] { return 0; };
        state_services_install(&st);
        interrupt_delivery_reset();
        g_rec = Recorder{};
        psx_write_word(0x80012340u, c.word);
        raise_vblank(0x401);
        cpu.cop0[cop0::CAUSE] = 0;
        cpu.pc = 0x80012340u;
        const uint64_t before = psx_get_cycle_count();
        psx_check_interrupts_at(&cpu, 0x80012340u);
        ASSERT_EQ(g_rec.states.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ((g_rec.states[0].cop0[cop0::CAUSE] >> 28) & 3, c.ce);
            EXPECT_EQ(psx_get_cycle_count() > before, c.reference) << "the fetch is charged";
        }
        psx_write_word(0x1F801070u, 0);
    }
    // The delay-slot check.
    PsxStateServices st{};
    st.source_gpu_runtime_active = [] { return 1; };
    state_services_install(&st);
    interrupt_delivery_reset();
    g_rec = Recorder{};
    raise_vblank(0x401);
    EXPECT_EQ(psx_check_interrupts_delay_slot(&cpu, 0x80012344u, 0x80012400u, 1, 0x4A000001u), 0);
    EXPECT_TRUE(g_rec.pcs.empty());
    EXPECT_EQ(psx_check_interrupts_delay_slot(&cpu, 0x80012344u, 0x80012400u, 0, 0xC4000000u), 1);
    ASSERT_EQ(g_rec.states.size(), 1u);
    EXPECT_EQ(g_rec.states[0].cop0[cop0::CAUSE] & 0xF0000000u, 0x90000000u) << "BD, not taken, CE 1";
    state_services_reset_defaults();
    psx_write_word(0x1F801070u, 0);
}

// An RFE in the handler escapes it at once: the interrupted context comes
// back (the handler's k0 kept, as the kernel's RFE sequence leaves it); an
// RFE check with the PC at the sentinel, or without an RFE, does not escape.
TEST_F(Delivery, RfeEscapesTheHandlerKeepingK0)
{
    static bool s_after_check;
    static int32_t s_marked;
    for (const uint32_t at : {0x80012340u, 0x80000048u}) {
        interrupt_delivery_reset();
        g_rec = Recorder{};
        s_after_check = false;
        make_kernel(tcb(0));  // k0 is kept only for an unchanged current thread
        raise_vblank(0x401);
        cpu.gpr[8] = 0x88, cpu.gpr[26] = 0x11;
        static uint32_t s_at;
        s_at = at;
        g_rec.action = [](CPUState* cpu, uint32_t) {
            psx_write_word(0x1F801070u, ~1u);
            cpu->gpr[8] = 0xDEAD, cpu->gpr[26] = 0xAA;
            cpu->pc = s_at;
            psx_rfe_escape_check(cpu);  // no RFE yet: nothing
            s_marked = psx_rfe_mark_escape();
            psx_rfe_escape_check(cpu);
            s_after_check = true;  // reached only when the check did not escape
            cpu->pc = 0x80012340u;
        };
        cpu.pc = 0x80012340u;
        psx_check_interrupts_at(&cpu, 0x80012340u);
        EXPECT_EQ(s_marked, 1) << "inside the handler";
        EXPECT_EQ(s_after_check, at == 0x80000048u) << std::hex << at;
        EXPECT_EQ(cpu.gpr[8], 0x88u);
        EXPECT_EQ(cpu.gpr[26], 0xAAu) << "left by an RFE either way";
        EXPECT_EQ(g_rfe_escape_pending, 0);
        EXPECT_EQ(g_exc_escape_reason, 0);
    }
    EXPECT_EQ(psx_rfe_mark_escape(), 0) << "outside a handler";
    psx_rfe_escape_check(&cpu);
    EXPECT_EQ(g_rfe_escape_pending, 0);
}

// An RFE of the guest kernel's own handler, made by native code inside a
// call, resumes through the scheduler when the current thread's saved PC is
// where it returns to; otherwise the call goes on.
TEST_F(Kernel, RfeInsideACallResumesThroughTheSchedulerAtTheSavedPc)
{
    static Kernel* s_test;
    static int s_went_on;
    static uint32_t s_saved;
    s_test = this;
    for (const uint32_t saved : {0x80020100u, 0x80020200u}) {
        g_rec = Recorder{};
        s_went_on = 0;
        s_saved = saved;
        make_kernel(tcb(0));
        g_rec.action = [](CPUState* cpu, uint32_t pc) {
            if (pc != 0x80020000u) return;
            psx_write_word(s_test->tcb(0) + TCB_PC, s_saved);  // the kernel saved the thread's PC
            g_psx_dispatch_depth = 2;
            cpu->pc = 0x80020100u;
            psx_rfe_mark_escape();
            psx_rfe_escape_check(cpu);
            g_psx_dispatch_depth = 0;
            ++s_went_on;
        };
        cpu.pc = 0x80020000u;
        psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
        psx_scheduler_run(&cpu);
        if (saved == 0x80020100u) {
            ASSERT_GE(g_rec.pcs.size(), 2u);
            EXPECT_EQ(g_rec.pcs[1], 0x80020100u) << "resumed at the PC";
            EXPECT_EQ(s_went_on, 0);
        } else {
            EXPECT_EQ(s_went_on, 1) << "the saved PC is elsewhere";
        }
        EXPECT_EQ(g_rfe_escape_pending, 0);
        g_psx_dispatch_depth = 0;
    }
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

// A deferred thread switch waits while an interpreter pump site is active or
// the last check's PC cannot be resumed at, and is dropped when the guest
// kernel made another thread current meanwhile.
TEST_F(Delivery, ADeferredSwitchWaitsOrIsDropped)
{
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    psx_write_word(0x1F801074u, 1);
    static Delivery* s_test;
    struct Seen {
        int deferred, after_pump, after_bad_pc, after_change;
    };
    static Seen s_seen;
    s_seen = Seen{};
    s_test = this;
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc == 0x80020000u) {
            g_psx_dispatch_depth = 1;
            psx_irq_raise(0, 0);
            cpu->cop0[cop0::SR] = 0x401;
            cpu->pc = 0x80020040u;
            psx_check_interrupts_at(cpu, 0x80020040u);
            s_seen.deferred = psx_defer_switch_pending();
            g_psx_dispatch_depth = 0;
            g_cosim_dirty_pump_site = 2;
            psx_check_interrupts_at(cpu, 0x80020080u);
            g_cosim_dirty_pump_site = 0;
            s_seen.after_pump = psx_defer_switch_pending();
            psx_check_interrupts_at(cpu, 0x80020082u);  // misaligned
            s_seen.after_bad_pc = psx_defer_switch_pending();
            psx_sched_set_current_tcb(cpu, s_test->tcb(2));
            psx_check_interrupts_at(cpu, 0x80020080u);
            s_seen.after_change = psx_defer_switch_pending();
        } else if (pc == 0) {
            psx_sched_set_current_tcb(cpu, s_test->tcb(1));
            psx_write_word(0x1F801070u, ~1u);
        }
    };
    cpu.pc = 0x80020000u;
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    psx_scheduler_run(&cpu);
    EXPECT_EQ(s_seen.deferred, 1);
    EXPECT_EQ(s_seen.after_pump, 1) << "waits for the pump site";
    EXPECT_EQ(s_seen.after_bad_pc, 1) << "waits for a PC it can resume at";
    EXPECT_EQ(s_seen.after_change, 0) << "dropped: the source is no longer current";
    ASSERT_EQ(g_rec.pcs.size(), 2u) << "no switch was made";
    g_psx_dispatch_depth = 0;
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
