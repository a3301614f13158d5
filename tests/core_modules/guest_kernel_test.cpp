// System calls, traps, the guest scheduler and interrupt delivery on a CPU
// context over real guest memory.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "platform/fibers.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/halt.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/state/state_fields.h"
#include "runtime/cpu/cpu_traps.h"
#include "runtime/cpu/cycle_profile.h"
#include "runtime/cpu/data_shards.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/lockstep_shadow.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/gte/pgxp_shadow.h"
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
    g_pc0_reason = 0;
    EXPECT_EQ(psx_syscall(&cpu, 0), 0);
    EXPECT_EQ(cpu.cop0[cop0::SR], 0x401u);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_pc0_reason, traps::PC0_CRITICAL_SECTION);
}

// The exception model cannot enter the vector from inside a handler: the
// machine halts with status 1.
TEST_F(Kernel, AGuestSyscallInsideAHandlerHalts)
{
    ::setenv("PSX_SYSCALL_MODEL", "guest-exception", 1);
    psx_traps_reset_settings();
    uint8_t* in_exception = const_cast<uint8_t*>(psx_in_exception_flag());
    *in_exception = 1;
    static CPUState* s_cpu;
    s_cpu = &cpu;
    cpu.gpr[4] = 9;
    cpu.pc = 0x80012340u;
    psx_halt_clear();
    const int status = psx_run_catching_halts([](void*) { psx_syscall(s_cpu, 0); }, nullptr);
    *in_exception = 0;
    ::unsetenv("PSX_SYSCALL_MODEL");
    EXPECT_EQ(status, 1);
    EXPECT_STREQ(psx_halt_reason(), "nested synchronous exception entry");
    EXPECT_EQ(cpu.pc, 0x80012340u) << "no vector entered";
    psx_halt_clear();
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

int reference_timing_on() { return 1; }

// The models are named exactly, decided at their first use and kept.
TEST_F(Kernel, TrapSettingsAreExactAndReadOnce)
{
    copy_code("vector_ok", 0x80000080u, 3);
    auto syscall = [&](uint32_t f) {
        cpu.gpr[4] = f;
        cpu.pc = 0x80012340u;
        cpu.cop0[cop0::SR] = 0x401;
        cpu.cop0[cop0::CAUSE] = 0x80FF0104u;
        g_rec = Recorder{};
        return psx_syscall(&cpu, 0);
    };
    ::setenv("PSX_SYSCALL_MODEL", "guest-exceptions", 1);
    psx_traps_reset_settings();
    EXPECT_EQ(syscall(1), 0) << "not the exception model's name";
    EXPECT_EQ(psx_guest_syscalls_active(), 0);
    ::setenv("PSX_SYSCALL_MODEL", "guest-exception", 1);
    EXPECT_EQ(syscall(1), 0) << "decided at the first use";
    EXPECT_EQ(psx_guest_syscalls_active(), 0);
    ::unsetenv("PSX_SYSCALL_MODEL");

    ::setenv("PSX_CRITICAL_SECTION_MODEL", "exception", 1);
    psx_traps_reset_settings();
    EXPECT_EQ(syscall(2), 1) << "critical sections enter the vector";
    EXPECT_EQ(cpu.pc, 0x80000080u);
    EXPECT_EQ(cpu.cop0[cop0::CAUSE], 0x00FF0120u) << "the default mask clears the branch-delay and code bits";
    EXPECT_EQ(syscall(9), 1);
    ASSERT_EQ(g_rec.pcs.size(), 1u) << "other functions still run the vector as a call";
    ::setenv("PSX_CRITICAL_SECTION_MODEL", "exceptions", 1);
    EXPECT_EQ(syscall(1), 1) << "decided at the first use";
    psx_traps_reset_settings();
    EXPECT_EQ(syscall(1), 0);
    ::setenv("PSX_CRITICAL_SECTION_MODEL", "exception", 1);
    EXPECT_EQ(syscall(1), 0) << "an off decision lasts too";
    ::unsetenv("PSX_CRITICAL_SECTION_MODEL");

    // The reference timing mode keeps only CAUSE's interrupt bits on entry.
    ::setenv("PSX_SYSCALL_MODEL", "guest-exception", 1);
    psx_traps_reset_settings();
    PsxStateServices st{};
    st.source_gpu_runtime_active = reference_timing_on;
    state_services_install(&st);
    EXPECT_EQ(syscall(1), 1);
    EXPECT_EQ(cpu.cop0[cop0::CAUSE], 0x00000120u);
    state_services_reset_defaults();
    ::unsetenv("PSX_SYSCALL_MODEL");

    // Fail-fast is off only for a value beginning with the digit zero.
    copy_code("stub_unknown", 0x80050000u, 3);
    ::setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "1", 1);
    psx_traps_reset_settings();
    EXPECT_NE(expect_halt([&] { psx_unknown_dispatch(&cpu, 0x80050000u, 0x50000u); }), "");
    ::setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0x", 1);
    psx_traps_reset_settings();
    cpu.pc = 5;
    psx_unknown_dispatch(&cpu, 0x80050000u, 0x50000u);
    EXPECT_EQ(cpu.pc, 0u);
    ::setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "1", 1);
    cpu.pc = 5;
    psx_unknown_dispatch(&cpu, 0x80050000u, 0x50000u);
    EXPECT_EQ(cpu.pc, 0u) << "decided at the first use";
    ::unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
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
    // The first entry's record is the process's: another test may have made it.
    uint32_t earlier[3];
    psx_break_guest_vector_stats(earlier);
    psx_game_break(&cpu, 0x123, brk, 0);
    EXPECT_EQ(cpu.pc, 0x80000080u);
    EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, 9u);
    EXPECT_EQ(cpu.cop0[cop0::EPC], brk);
    uint32_t stats[3];
    psx_break_guest_vector_stats(stats);
    EXPECT_EQ(stats[0], earlier[0] + 1);
    EXPECT_EQ(stats[1], earlier[0] ? earlier[1] : brk);
    EXPECT_EQ(stats[2], earlier[0] ? earlier[2] : (word(brk) >> 6) & 0xFFFFF) << "the code field of the instruction";

    // Later entries count; the first one's PC and code stay. Batched cycles
    // are on the clock before the handler runs.
    cpu.cop0[cop0::SR] = 0;
    g_psx_cyc_batch = 5;
    const uint64_t before = psx_cycle_count;
    psx_game_break(&cpu, 0x123, brk + 4, 0);
    EXPECT_EQ(psx_cycle_count, before + 5);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    uint32_t again[3];
    psx_break_guest_vector_stats(nullptr);  // asks for nothing
    psx_break_guest_vector_stats(again);
    EXPECT_EQ(again[0], stats[0] + 1);
    EXPECT_EQ(again[1], stats[1]);
    EXPECT_EQ(again[2], stats[2]);

    // Not inside a handler, nor while the ROM vectors are in force; a pending
    // load lands either way.
    uint8_t* in_exception = const_cast<uint8_t*>(psx_in_exception_flag());
    for (const bool handler : {true, false}) {
        cpu.cop0[cop0::SR] = handler ? 0 : cop0::SR_BEV;
        *in_exception = handler ? 1 : 0;
        cpu.pc = 0x1234;
        cpu.pending_load_reg = 3;
        cpu.pending_load_value = 0x33;
        cpu.gpr[3] = 0;
        EXPECT_EQ(psx_break_enter_guest_vector(&cpu, brk), 0) << handler;
        EXPECT_EQ(cpu.pc, 0x1234u) << handler;
        EXPECT_EQ(cpu.gpr[3], 0x33u) << handler;
        *in_exception = 0;
    }
    // Told not to use the vector, the BREAK lands the load before it halts.
    cpu.cop0[cop0::SR] = 0;
    cpu.pending_load_reg = 3;
    cpu.pending_load_value = 0x44;
    EXPECT_NE(expect_halt([&] { psx_game_break(&cpu, 0x123, brk, 1); }), "");
    EXPECT_EQ(cpu.gpr[3], 0x44u);
}

// The interpreter's SYSCALL hands the call to the kernel layer at its own PC:
// one served in place continues at the next instruction, one that enters the
// guest's vector transfers control there; a BREAK enters the guest's break
// handler.
TEST_F(Kernel, TheInterpretersSyscallAndBreakGoToTheKernel)
{
    constexpr uint32_t CODE = 0x80012340u;
    for (const int precise : {0, 1}) {
        SCOPED_TRACE(precise);
        pgxp_set_enabled(precise);
        psx_write_word(0x80000080u, 0);
        psx_write_word(CODE, 0x0000000Cu);  // syscall
        psx_write_word(CODE + 4, 0);
        cpu.gpr[4] = 1;  // EnterCriticalSection: served in place
        cpu.cop0[cop0::SR] = 0x401;
        uint32_t next = 0;
        EXPECT_EQ(exec_one(&cpu, CODE, &next), 0);
        EXPECT_EQ(next, CODE + 4);
        EXPECT_EQ(cpu.cop0[cop0::SR], 0x400u) << "interrupts disabled by the call";
        copy_code("vector_ok", 0x80000080u, 3);
        g_rec = Recorder{};
        cpu.gpr[4] = 9;
        cpu.cop0[cop0::CAUSE] = 0;
        EXPECT_EQ(exec_one(&cpu, CODE, &next), 1);
        ASSERT_EQ(g_rec.pcs.size(), 1u);
        EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], CODE);
        EXPECT_EQ(g_rec.states[0].pc, 0x80000080u) << "the handler runs with its PC at the vector";
        psx_write_word(CODE, (0x123u << 6) | 0x0Du);  // break 0x123
        cpu.cop0[cop0::CAUSE] = 0;
        EXPECT_EQ(exec_one(&cpu, CODE, &next), 1);
        EXPECT_EQ(cpu.pc, 0x80000080u);
        EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, 9u);
        EXPECT_EQ(cpu.cop0[cop0::EPC], CODE);
        // In a branch's delay slot the break vector is not entered (its entry
        // would not restart the branch): the BREAK halts.
        psx_write_word(CODE, 0x10000004u);  // beq zero, zero, +4
        psx_write_word(CODE + 4, (0x123u << 6) | 0x0Du);
        cpu.cop0[cop0::SR] = 0x401;
        cpu.cop0[cop0::CAUSE] = 0;
        EXPECT_EQ(expect_halt([&] { exec_one(&cpu, CODE, &next); }), "BREAK @ PC=0x80012344, code=0x00123");
        cop0_slot = {0, 0, 0};  // the halt left the slot's marker set
    }
    pgxp_set_enabled(0);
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
    cpu.pc = 0x1234;
    g_pc0_reason = 0;
    psx_unknown_dispatch(&cpu, 0, 0);
    EXPECT_EQ(g_pc0_reason, traps::PC0_DISPATCH_NOTHING);
    EXPECT_EQ(cpu.pc, 0u);
}

namespace enc {
constexpr uint32_t LUI(uint32_t rt, uint32_t imm) { return (0x0Fu << 26) | (rt << 16) | (imm & 0xFFFF); }
constexpr uint32_t ORI(uint32_t rt, uint32_t rs, uint32_t imm) { return (0x0Du << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF); }
constexpr uint32_t ADDIU(uint32_t rt, uint32_t rs, uint32_t imm) { return (0x09u << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF); }
constexpr uint32_t JR(uint32_t rs) { return (rs << 21) | 8; }
constexpr uint32_t JALR(uint32_t rs) { return (rs << 21) | (31u << 11) | 9; }
constexpr uint32_t J(uint32_t target) { return (2u << 26) | ((target >> 2) & 0x3FFFFFF); }
constexpr uint32_t SLL(uint32_t rd, uint32_t rt, uint32_t sa) { return (rt << 16) | (rd << 11) | (sa << 6); }
constexpr uint32_t ADDU(uint32_t rd, uint32_t rs, uint32_t rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x21; }
constexpr uint32_t ADD(uint32_t rd, uint32_t rs, uint32_t rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x20; }
constexpr uint32_t LW(uint32_t rt, uint32_t base, uint32_t off) { return (0x23u << 26) | (base << 21) | (rt << 16) | off; }
constexpr uint32_t T0 = 8, T1 = 9, T2 = 10, A0 = 4, A1 = 5, K0 = 26;
}  // namespace enc

// The small stubs a dispatch without native code is resolved through, and
// the near misses that are not them (fail-fast off: they answer pc 0).
TEST_F(Kernel, UnknownDispatchStubTable)
{
    using namespace enc;
    ::setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    psx_traps_reset_settings();
    psx_write_word(0x80040010u, 0x80077770u);  // jump table entry 4 (a1 = 4)
    struct Case {
        const char* what;
        uint32_t words[7];
        uint32_t target;
        uint32_t pc;
    };
    const Case cases[] = {
        {"J", {J(0x00023450)}, 0x80050000, 0x80023450},
        {"J from KSEG1", {J(0x00023450)}, 0xA0050000, 0xA0023450},
        {"JR", {JR(T1)}, 0x80050000, 0x80061230},
        {"JR with other fields set", {JR(T1) | (3u << 11)}, 0x80050000, 0x80061230},
        {"LUI ORI JR", {LUI(T0, 0x8001), ORI(T0, T0, 0x2345), JR(T0)}, 0x80050000, 0x80012345},
        {"LUI ADDIU JR", {LUI(T0, 0x8001), ADDIU(T0, T0, 0xFFF0), JR(T0)}, 0x80050000, 0x8000FFF0},
        {"ORI into another register", {LUI(T0, 0x8001), ORI(T1, T0, 0x2345), JR(T0)}, 0x80050000, 0},
        {"ORI from another register", {LUI(T0, 0x8001), ORI(T0, T1, 0x2345), JR(T0)}, 0x80050000, 0},
        {"JR of another register", {LUI(T0, 0x8001), ORI(T0, T0, 0x2345), JR(T1)}, 0x80050000, 0},
        {"jump table", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T0, T2), LW(T0, T0, 0), JR(T0)},
         0x80050000, 0x80077770},
        {"jump table, operands swapped", {LUI(T0, 0x8004), ORI(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T2, T0), LW(T0, T0, 0), JR(T0)},
         0x80050000, 0x80077770},
        {"jump table with ADD", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADD(T0, T0, T2), LW(T0, T0, 0), JR(T0)},
         0x80050000, 0x80077770},
        {"jump table, JR after a nop", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T0, T2), LW(T0, T0, 0), 0, JR(T0)},
         0x80050000, 0x80077770},
        {"jump table loading another register", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T0, T2), LW(T1, T0, 0), JR(T0)},
         0x80050000, 0},
        {"jump table adding into another register", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T1, T0, T2), LW(T0, T0, 0), JR(T0)},
         0x80050000, 0},
        {"jump table adding another index", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T0, T1), LW(T0, T0, 0), JR(T0)},
         0x80050000, 0},
        {"jump table loading from another base", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T0, T2), LW(T0, T1, 0), JR(T0)},
         0x80050000, 0},
        {"jump table ending in JALR", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T0, T2), LW(T0, T0, 0), JALR(T0)},
         0x80050000, 0},
        {"jump table adding the index twice", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T2, T2), LW(T0, T0, 0), JR(T0)},
         0x80050000, 0},
        {"jump table adding the index to another base", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T1, T2), LW(T0, T0, 0), JR(T0)},
         0x80050000, 0},
        {"jump table adding another base to the index", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T2, T1), LW(T0, T0, 0), JR(T0)},
         0x80050000, 0},
        {"jump table adding the base to another register", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T1, T0), LW(T0, T0, 0), JR(T0)},
         0x80050000, 0},
        {"jump table storing instead of loading", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T0, T2), (0x2Bu << 26) | (T0 << 21) | (T0 << 16), JR(T0)},
         0x80050000, 0},
        {"jump table, a nop and then JALR", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T0, T2), LW(T0, T0, 0), 0, JALR(T0)},
         0x80050000, 0},
        {"jump table, JR after another instruction", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDU(T0, T0, T2), LW(T0, T0, 0), ADDIU(T1, T1, 1), JR(T0)},
         0x80050000, 0},
        {"ORI from zero, JR", {ORI(T0, 0, 0x1000), JR(T0)}, 0x80050000, 0},
        {"ADDIU from zero, JALR", {ADDIU(T0, 0, 0x1000), JALR(T0)}, 0x80050000, 0},
        {"jump table subtracting", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), (ADDU(T0, T0, T2) & ~63u) | 0x23, LW(T0, T0, 0), JR(T0)},
         0x80050000, 0},
        {"jump table with an immediate that looks like ADDU", {LUI(T0, 0x8004), ADDIU(T0, T0, 0), SLL(T2, A1, 2), ADDIU(T2, T0, (T0 << 11) | 0x21), LW(T0, T0, 0), JR(T0)},
         0x80050000, 0},
        {"LUI, a load, JR", {LUI(T0, 0x8001), LW(T0, T0, 0x2345), JR(T0)}, 0x80050000, 0},
        {"ADDIU from zero, JR", {ADDIU(T0, 0, 0x1000), JR(T0), ADDIU(A0, 0, 0xFFFB)}, 0x80050000, 0x1000},
        {"ADDIU from another register", {ADDIU(T0, T1, 0x1000), JR(T0)}, 0x80050000, 0},
        {"ADDIU, JR of another register", {ADDIU(T0, 0, 0x1000), JR(T1)}, 0x80050000, 0},
        {"nothing known", {0x00000000, 0x00000000}, 0x80050000, 0},
    };
    for (const Case& c : cases) {
        for (uint32_t i = 0; i < 7; ++i) psx_write_word(c.target + 4 * i, c.words[i]);
        cpu.gpr[T1] = 0x80061230u;
        cpu.gpr[A1] = 4;
        cpu.gpr[A0] = 0x44;
        cpu.pc = 0x1234;
        psx_unknown_dispatch(&cpu, c.target, c.target & 0x1FFFFFFF);
        EXPECT_EQ(cpu.pc, c.pc) << c.what;
        if (std::string(c.what) == "ADDIU from zero, JR") {
            EXPECT_EQ(cpu.gpr[A0], 0xFFFFFFFBu) << "the delay slot's ADDIU is done";
        }
    }
    // The delay slot's ADDIU into r0 writes nothing; only an ADDIU from r0 is done.
    psx_write_word(0x80050000u, ADDIU(T0, 0, 0x1000));
    psx_write_word(0x80050004u, JR(T0));
    for (const uint32_t slot : {ADDIU(0, 0, 5), ORI(A0, 0, 5), ADDIU(A0, T1, 5)}) {
        psx_write_word(0x80050008u, slot);
        cpu.gpr[A0] = 0x44;
        psx_unknown_dispatch(&cpu, 0x80050000u, 0x50000u);
        EXPECT_EQ(cpu.pc, 0x1000u);
        EXPECT_EQ(cpu.gpr[0], 0u);
        EXPECT_EQ(cpu.gpr[A0], 0x44u) << std::hex << slot;
    }

    // The exception sentinel outside a handler: counted, and an asynchronous
    // resume PC waiting for it is taken.
    const uint64_t traps = g_sentinel_dispatch_traps, resumes = g_sentinel_async_resumes;
    g_async_rfe_resume_pc = 0x80045670u;
    psx_unknown_dispatch(&cpu, PSX_EXCEPTION_SENTINEL, PSX_EXCEPTION_SENTINEL & 0x1FFFFFFF);
    EXPECT_EQ(cpu.pc, 0x80045670u);
    EXPECT_EQ(g_sentinel_dispatch_traps, traps + 1);
    EXPECT_EQ(g_sentinel_async_resumes, resumes + 1);
    g_async_rfe_resume_pc = 0;
    psx_write_word(PSX_EXCEPTION_SENTINEL, 0);
    psx_unknown_dispatch(&cpu, PSX_EXCEPTION_SENTINEL, PSX_EXCEPTION_SENTINEL & 0x1FFFFFFF);
    EXPECT_EQ(g_sentinel_dispatch_traps, traps + 2);
    EXPECT_EQ(g_sentinel_async_resumes, resumes + 1);
    ::unsetenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH");
}

// Which guest vectors a game BREAK may enter: LUI k, then ORI or ADDIU of k
// into k, then JR k, naming a handler between 64 KiB and 2 MiB.
TEST_F(Kernel, BreakVectorStubTable)
{
    using namespace enc;
    const uint32_t brk = stubs->sym("break_insn");
    struct Case {
        const char* what;
        uint32_t words[3];
        bool enters;
    };
    const Case cases[] = {
        {"ADDIU", {LUI(K0, 0x8001), ADDIU(K0, K0, 0x2000), JR(K0)}, true},
        {"ORI", {LUI(K0, 0x8001), ORI(K0, K0, 0x2000), JR(K0)}, true},
        {"the last page below 2 MiB", {LUI(K0, 0x801F), ORI(K0, K0, 0xFFF0), JR(K0)}, true},
        {"at 2 MiB", {LUI(K0, 0x8020), ORI(K0, K0, 0), JR(K0)}, false},
        {"ADDIU carrying down into the first 64 KiB", {LUI(K0, 0x8001), ADDIU(K0, K0, 0xFFFF), JR(K0)}, false},
        {"ADDIU carrying down above it", {LUI(K0, 0x8002), ADDIU(K0, K0, 0x8000), JR(K0)}, true},
        {"in the first 64 KiB", {LUI(K0, 0x8000), ADDIU(K0, K0, 0x2000), JR(K0)}, false},
        {"no LUI", {ORI(K0, 0, 0x8001), ADDIU(K0, K0, 0x2000), JR(K0)}, false},
        {"another register loaded", {LUI(K0, 0x8001), ADDIU(T0, K0, 0x2000), JR(K0)}, false},
        {"from another register", {LUI(K0, 0x8001), ADDIU(K0, T0, 0x2000), JR(K0)}, false},
        {"neither ORI nor ADDIU", {LUI(K0, 0x8001), LW(K0, K0, 0), JR(K0)}, false},
        {"JR of another register", {LUI(K0, 0x8001), ADDIU(K0, K0, 0x2000), JR(T0)}, false},
        {"JALR", {LUI(K0, 0x8001), ADDIU(K0, K0, 0x2000), JALR(K0)}, false},
        {"not a SPECIAL", {LUI(K0, 0x8001), ADDIU(K0, K0, 0x2000), J(0x2000)}, false},
        {"not a SPECIAL, with JR's low bits", {LUI(K0, 0x8001), ADDIU(K0, K0, 0x2000), ADDIU(K0, K0, 8)}, false},
    };
    for (const Case& c : cases) {
        for (uint32_t i = 0; i < 3; ++i) psx_write_word(0x80000080u + 4 * i, c.words[i]);
        cpu.cop0[cop0::SR] = 0;
        cpu.pc = 0;
        EXPECT_EQ(psx_break_enter_guest_vector(&cpu, brk), c.enters ? 1 : 0) << c.what;
        if (c.enters) {
            EXPECT_EQ(cpu.pc, 0x80000080u) << c.what;
        }
    }
    cpu.cop0[cop0::SR] = cop0::SR_BEV;  // the ROM vectors are in force
    EXPECT_EQ(psx_break_enter_guest_vector(&cpu, brk), 0);
}

// The crash note keeps a report whole with its line feed up to 4095 bytes and
// cuts a longer one there.
TEST_F(Kernel, CrashNoteCutsALongReport)
{
    const std::filesystem::path home = std::filesystem::current_path();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("traps_note." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    auto note = [](const std::string& report) {
        std::string message = report;
        guest_test::g_halt_armed = true;
        if (setjmp(guest_test::g_halt_jmp) == 0) trap_crash(message.c_str());
        guest_test::g_halt_armed = false;
        std::ifstream in("psx_crash.txt", std::ios::binary);
        return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    };
    std::string report;
    for (int i = 0; report.size() < 5000; ++i) report += std::to_string(i) + ' ';
    for (const size_t n : {size_t(4094), size_t(4095), size_t(5000)}) {
        const std::string text = note(report.substr(0, n));
        const std::string whole = report.substr(0, n) + "\n";
        EXPECT_EQ(text, whole.substr(0, 4095)) << n;
    }
    EXPECT_EQ(note(""), "\n");
    std::filesystem::current_path(home);
    std::filesystem::remove_all(dir);
}

// The fatal traps' reports, word for word.
TEST_F(Kernel, FatalTrapReports)
{
    using namespace enc;
    cpu.pending_load_reg = 3;
    cpu.pending_load_value = 0x33;
    // The report also goes to psx_crash.txt in the working folder, with a line feed.
    const std::filesystem::path home = std::filesystem::current_path();
    const std::filesystem::path dir =
        std::filesystem::temp_directory_path() / ("traps_crash." + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::filesystem::current_path(dir);
    EXPECT_EQ(expect_halt([&] { psx_break(&cpu, 0x123, 0x80012340u); }), "BREAK @ PC=0x80012340, code=0x00123");
    std::ifstream crash("psx_crash.txt", std::ios::binary);
    const std::string text((std::istreambuf_iterator<char>(crash)), std::istreambuf_iterator<char>());
    std::filesystem::current_path(home);
    std::filesystem::remove_all(dir);
    EXPECT_EQ(text, "BREAK @ PC=0x80012340, code=0x00123\n");
    EXPECT_EQ(cpu.gpr[3], 0x33u) << "the pending load lands first";
    cpu.pc = 0x80012344u;
    EXPECT_EQ(expect_halt([&] { psx_arith_overflow(&cpu); }), "OVERFLOW @ PC=0x80012344");
    // A BREAK told not to use the vector halts even with a good one installed.
    psx_write_word(0x80000080u, LUI(K0, 0x8001));
    psx_write_word(0x80000084u, ADDIU(K0, K0, 0x2000));
    psx_write_word(0x80000088u, JR(K0));
    EXPECT_EQ(expect_halt([&] { psx_game_break(&cpu, 0x7, 0x80012348u, 1); }), "BREAK @ PC=0x80012348, code=0x00007");
    for (uint32_t i = 0; i <= 11; ++i) psx_write_word(0x800DFEE0u + 4 * i, 0xC0DE0000u + i);
    cpu.gpr[31] = 0x31, cpu.gpr[2] = 0x2, cpu.gpr[4] = 0x4, cpu.gpr[25] = 0x25;
    cpu.gpr[16] = 0x16, cpu.gpr[17] = 0x17, cpu.gpr[18] = 0x18;
    EXPECT_EQ(expect_halt([&] { psx_unaligned_access(&cpu, 0x80010001u, 0x80012350u); }),
              "ADEL: addr=0x80010001 PC=0x80012350 ra=0x00000031 v0=0x00000002 a0=0x00000004 t9=0x00000025 (hit #1)\n"
              "  Callback table at 0x800DFEE0: [0]=0xC0DE0000 [1]=0xC0DE0001 [2]=0xC0DE0002 [3]=0xC0DE0003 "
              "[4]=0xC0DE0004 [5]=0xC0DE0005 [6]=0xC0DE0006 [7]=0xC0DE0007 [8]=0xC0DE0008 [9]=0xC0DE0009 "
              "[10]=0xC0DE000A\n  Mask=0xC0DE000B s0=0x00000016 s1=0x00000017 s2=0x00000018");
}

// The misaligned-target report: the registers, then every RAM word equal to
// the target and to its aligned form, in address order, at most 16 of each.
TEST_F(Kernel, MisalignedDispatchReportScansRam)
{
    for (uint32_t i = 0; i < 18; ++i) psx_write_word(0x80060000u + 0x100 * i, 0x80050002u);
    psx_write_word(0x80070010u, 0x80050000u);
    cpu.gpr[31] = 0x31, cpu.gpr[25] = 0x25, cpu.gpr[2] = 0x2, cpu.gpr[4] = 0x4;
    cpu.gpr[5] = 0x5, cpu.gpr[6] = 0x6, cpu.gpr[7] = 0x7;
    cpu.cop0[cop0::EPC] = 0xE9C, cpu.cop0[cop0::SR] = 0x5A, cpu.cop0[cop0::CAUSE] = 0xCA;
    cpu.pc = 0x80011111u;
    const std::string r = expect_halt([&] { psx_unknown_dispatch(&cpu, 0x80050002u, 0x50002u); });
    EXPECT_EQ(r.rfind("DISPATCH FATAL: misaligned target 0x80050002\n  aligned form: 0x80050000\n"
                      "  physical:     0x00050002\n  cpu->pc:      0x80011111\n  $ra:          0x00000031\n"
                      "  $t9:          0x00000025\n  $v0:          0x00000002\n  $a0:          0x00000004\n"
                      "  $a1:          0x00000005\n  $a2:          0x00000006\n  $a3:          0x00000007\n"
                      "  COP0_EPC:     0x00000E9C\n  COP0_SR:      0x0000005A\n  COP0_Cause:   0x000000CA\n"
                      "\n  dispatch_tail (last 0 of 0):\n\n  RAM scan for 0x80050002:\n"
                      "    RAM[0x80060000] = 0x80050002\n    RAM[0x80060100] = 0x80050002\n",
                      0),
              0u)
        << r;
    EXPECT_NE(r.find("    RAM[0x80060F00] = 0x80050002\n\n  RAM scan for 0x80050000:\n"
                     "    RAM[0x80070010] = 0x80050000\n"),
              std::string::npos)
        << "sixteen of the target, then the aligned form: " << r;
    EXPECT_EQ(r.find("RAM[0x80061000]"), std::string::npos) << "no seventeenth";
    size_t scans = 0;
    for (size_t at = r.find("RAM scan for"); at != std::string::npos; at = r.find("RAM scan for", at + 1)) ++scans;
    EXPECT_EQ(scans, 2u) << "the target and its aligned form, nothing else";

    // The scan reaches RAM's last word.
    const uint32_t last = 0x80000000u + memory_get_ram_bytes() - 4;
    psx_write_word(last, 0x80050000u);
    const std::string end = expect_halt([&] { psx_unknown_dispatch(&cpu, 0x80050002u, 0x50002u); });
    char line[64];
    std::snprintf(line, sizeof line, "    RAM[0x%08X] = 0x80050000\n", last);
    EXPECT_NE(end.find(line), std::string::npos) << end;
}

TEST_F(Kernel, UnknownDispatchFailsFastOrSurvives)
{
    copy_code("stub_unknown", 0x80050000u, 3);
    cpu.gpr[31] = 0x80012000u;
    cpu.gpr[4] = 0x44, cpu.gpr[5] = 0x55;
    const std::string msg = expect_halt([&] { psx_unknown_dispatch(&cpu, 0x80050000u, 0x50000u); });
    EXPECT_EQ(msg.rfind("FAIL-FAST unknown dispatch: addr=0x80050000 phys=0x00050000 ra=0x80012000 a0=0x00000044 "
                        "a1=0x00000055",
                        0),
              0u)
        << msg;
    ::setenv("PSX_FAIL_FAST_UNKNOWN_DISPATCH", "0", 1);
    psx_traps_reset_settings();
    cpu.pc = 5;
    g_pc0_reason = 0;
    psx_unknown_dispatch(&cpu, 0x80050000u, 0x50000u);
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_EQ(g_pc0_reason, traps::PC0_DISPATCH_NOTHING);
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

// ChangeThread that switches no thread resumes the current TCB as saved: all
// its registers, HI and LO, the SR popped, its resume PC; without a current
// TCB it returns to EPC with the SR popped.
TEST_F(Kernel, ChangeThreadThatDoesNotSwitchResumesTheCurrentThread)
{
    struct Case {
        const char* what;
        bool hle;        // the HLE scheduler (else the fiber model)
        uint32_t target;  // a1
        uint32_t target_status;
        uint32_t current = 0x80100000u;  // the running thread's TCB as the kernel names it
    };
    const Case cases[] = {
        {"HLE, target not a TCB", true, 0x80100004u, STATUS_IN_USE},
        {"HLE, target not in use", true, 0x801000C0u, STATUS_FREE},
        {"HLE, current not a TCB", true, 0x801000C0u, STATUS_IN_USE, 0x80100004u},
        {"fibers, target not a TCB", false, 0x80100004u, STATUS_IN_USE},
        {"fibers, current not a TCB", false, 0x801000C0u, STATUS_IN_USE, 0x80100004u},
    };
    for (const Case& c : cases) {
        psx_sched_reset_for_tests();
        psx_hle_scheduler_set_default(c.hle ? 1 : 0);
        make_kernel(c.current);
        psx_write_word(tcb(1) + TCB_STATUS, c.target_status);
        // A target that is no TCB reads as one in use: only its place refuses it.
        if (c.target != tcb(1)) psx_write_word(c.target + TCB_STATUS, STATUS_IN_USE);
        for (uint32_t r = 0; r < 32; ++r) psx_write_word(c.current + TCB_REGS + 4 * r, 0x5000u + r);
        psx_write_word(c.current + TCB_HI, 0x7001);
        psx_write_word(c.current + TCB_LO, 0x7002);
        psx_write_word(c.current + TCB_SR, 0x40000434u);
        psx_write_word(c.current + TCB_PC, 0x80024680u);
        for (uint32_t r = 1; r < 32; ++r) cpu.gpr[r] = 0xEE00u + r;
        cpu.gpr[4] = 3;
        cpu.gpr[5] = c.target;
        cpu.cop0[cop0::SR] = 0x3C;
        cpu.pc = 0x80011110u;
        EXPECT_EQ(psx_syscall(&cpu, 0), 1) << c.what;
        for (uint32_t r = 1; r < 32; ++r) EXPECT_EQ(cpu.gpr[r], 0x5000u + r) << c.what << " r" << r;
        EXPECT_EQ(cpu.gpr[0], 0u) << c.what << ": the TCB's r0 slot is not loaded";
        EXPECT_EQ(cpu.hi, 0x7001u) << c.what;
        EXPECT_EQ(cpu.lo, 0x7002u) << c.what;
        EXPECT_EQ(cpu.cop0[cop0::SR], 0x4000040Du) << c.what;
        EXPECT_EQ(cpu.pc, 0x80024680u) << c.what;
    }
    // The fiber model saves the running thread first (resume at ra), so a
    // target not in use resumes it right there.
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(0);
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_STATUS, 0x2000);
    for (uint32_t r = 1; r < 32; ++r) cpu.gpr[r] = 0xEE00u + r;
    cpu.gpr[4] = 3;
    cpu.gpr[5] = tcb(1);
    cpu.pc = 0x80011110u;
    EXPECT_EQ(psx_syscall(&cpu, 0), 1);
    EXPECT_EQ(cpu.pc, 0xEE1Fu);
    EXPECT_EQ(cpu.gpr[5], tcb(1));
    EXPECT_EQ(cpu.gpr[30], 0xEE1Eu);
    // No current TCB: back to EPC, the SR popped.
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
    make_kernel(0);
    cpu.gpr[4] = 3;
    cpu.gpr[5] = tcb(1);
    cpu.cop0[cop0::SR] = 0x40000434u;
    cpu.cop0[cop0::EPC] = 0x80035550u;
    cpu.gpr[7] = 0x77;
    EXPECT_EQ(psx_syscall(&cpu, 0), 1);
    EXPECT_EQ(cpu.pc, 0x80035550u);
    EXPECT_EQ(cpu.cop0[cop0::SR], 0x4000043Du);
    EXPECT_EQ(cpu.gpr[7], 0x77u);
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

// A ChangeThread during a recorded call spoils the recording: a thread switch
// is nothing a replay could reproduce.
TEST_F(Kernel, ChangeThreadSpoilsADataShardRecording)
{
    make_kernel(tcb(0));
    ds_reset();
    ds_set_enabled(1);
    cpu.gpr[29] = 0x801FFF00;
    cpu.gpr[31] = 0x80012340u;
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020700), 0);
    cpu.gpr[4] = 3;
    cpu.gpr[5] = tcb(0);
    cpu.pc = 0x80020710u;
    EXPECT_EQ(psx_syscall(&cpu, 0), 0);  // to the running thread: nothing switches
    char stats[1024];
    ds_stats_json(stats, sizeof stats);
    EXPECT_NE(std::string(stats).find("\"poison_thread\":1"), std::string::npos) << stats;
    ds_reset();
    ds_set_enabled(0);
}

// Under the scheduler, a ChangeThread whose running thread is no TCB switches
// nothing: the target never runs.
TEST_F(Kernel, ChangeThreadFromNoTcbSwitchesNothingUnderTheScheduler)
{
    make_kernel(0x80100004u);
    psx_write_word(0x80100004u + TCB_PC, 0x80020000u);
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    static int32_t s_answer;
    s_answer = -1;
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc != 0x80020000u || s_answer != -1) return;
        cpu->gpr[4] = 3;
        cpu->gpr[5] = 0x801000C0u;
        cpu->pc = pc;
        s_answer = psx_syscall(cpu, 0);
    };
    cpu.pc = 0x80020000u;
    psx_scheduler_run(&cpu);
    EXPECT_EQ(s_answer, 1);
    EXPECT_EQ(std::count(g_rec.pcs.begin(), g_rec.pcs.end(), 0x80030000u), 0);
    EXPECT_EQ(psx_sched_current_tcb(&cpu), 0x80100004u);
}

// The scheduler saves the caller (to resume at its return address) only when
// its TCB is in use or free; any other state keeps what the TCB held.
TEST_F(Kernel, ChangeThreadSavesOnlyALiveOrFreeCaller)
{
    for (const uint32_t status : {STATUS_IN_USE, STATUS_FREE, 0x2000u}) {
        make_kernel(tcb(0));
        psx_write_word(tcb(0) + TCB_STATUS, status);
        psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
        psx_write_word(tcb(0) + TCB_REGS + 4 * 16, 0x5116);
        psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
        static uint32_t s_saved_pc, s_saved_s0, s_switches;
        s_saved_pc = s_saved_s0 = s_switches = 0;
        g_rec = Recorder{};
        g_rec.action = [](CPUState* cpu, uint32_t pc) {
            if (pc == 0x80020000u && s_switches++ == 0) {
                cpu->gpr[4] = 3;
                cpu->gpr[5] = 0x801000C0u;
                cpu->gpr[16] = 0x1616;
                cpu->gpr[31] = 0x80020100u;
                cpu->pc = pc;
                psx_syscall(cpu, 0);
            } else if (pc == 0x80030000u) {
                s_saved_pc = cpu->read_word(0x80100000u + TCB_PC);
                s_saved_s0 = cpu->read_word(0x80100000u + TCB_REGS + 4 * 16);
            }
        };
        psx_scheduler_run(&cpu);
        const bool saved = status != 0x2000u;
        EXPECT_EQ(s_saved_pc, saved ? 0x80020100u : 0x80020000u) << std::hex << status;
        EXPECT_EQ(s_saved_s0, saved ? 0x1616u : 0x5116u) << std::hex << status;
        EXPECT_EQ(s_switches, saved ? 1u : 2u) << std::hex << status;
    }
}

// On fibers too the caller is saved only when its TCB is in use or free.
TEST_F(Kernel, FiberChangeThreadSavesOnlyALiveOrFreeCaller)
{
    for (const uint32_t status : {STATUS_IN_USE, STATUS_FREE, 0x2000u}) {
        psx_sched_reset_for_tests();
        psx_hle_scheduler_set_default(0);
        make_kernel(tcb(0));
        psx_write_word(tcb(0) + TCB_STATUS, status);
        psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
        psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
        static uint32_t s_saved_pc;
        s_saved_pc = 0;
        g_rec = Recorder{};
        g_rec.action = [](CPUState* c, uint32_t pc) {
            if (pc == 0x80030000u) s_saved_pc = c->read_word(0x80100000u + TCB_PC);
        };
        cpu.gpr[4] = 3;
        cpu.gpr[5] = tcb(1);
        cpu.gpr[31] = 0x80020100u;
        cpu.pc = 0x80020010u;
        EXPECT_EQ(psx_syscall(&cpu, 0), 0) << std::hex << status;
        EXPECT_EQ(s_saved_pc, status != 0x2000u ? 0x80020100u : 0x80020000u) << std::hex << status;
    }
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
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
    EXPECT_EQ(cpu.pc, 0u);
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
}

// A thread switched to a second time continues on its own fiber where it
// left off, after its own ChangeThread; it is not started again.
TEST_F(Kernel, AFiberThreadIsResumedNotRestarted)
{
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(0);
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    static CPUState* s_cpu;
    static int s_resumed;
    s_cpu = &cpu;
    s_resumed = 0;
    static auto change_to = [](uint32_t target) {
        s_cpu->gpr[4] = 3;
        s_cpu->gpr[5] = target;
        s_cpu->pc = 0x80020010u;
        return psx_syscall(s_cpu, 0);
    };
    psx_write_word(tcb(1) + TCB_REGS + 4 * 16, 0x5116);
    g_rec.action = [](CPUState* c, uint32_t pc) {
        if (pc != 0x80030000u) return;
        EXPECT_EQ(psx_sched_current_tcb(c), 0x801000C0u) << "thread 1 is current while it runs";
        EXPECT_EQ(c->gpr[16], 0x5116u) << "with its own registers";
        c->gpr[16] = 0x9999;
        EXPECT_EQ(change_to(0x80100000u), 0);
        EXPECT_EQ(g_pc0_reason, traps::PC0_FIBER_RETURNED);
        ++s_resumed;
        change_to(0x80100000u);
    };
    cpu.gpr[31] = 0x80020100u;
    cpu.gpr[16] = 0x1616;
    EXPECT_EQ(change_to(tcb(1)), 0);
    EXPECT_EQ(s_resumed, 0);
    EXPECT_EQ(cpu.gpr[16], 0x1616u) << "thread 0's registers come back";
    cpu.gpr[31] = 0x80020200u;
    EXPECT_EQ(change_to(tcb(1)), 0);
    EXPECT_EQ(s_resumed, 1) << "thread 1 went on after its ChangeThread";
    ASSERT_EQ(g_rec.pcs.size(), 1u) << "and was dispatched only once";
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));
    EXPECT_EQ(word(tcb(0) + TCB_PC), 0x80020200u);
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
}

// A thread that leaves with its TCB freed is finished: switched to again
// (its TCB in use once more) it starts anew at its TCB's PC on a new fiber,
// while the thread it left for goes on after its own ChangeThread.
TEST_F(Kernel, AFinishedFiberThreadStartsAnew)
{
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(0);
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    static CPUState* s_cpu;
    static int s_entries, s_resumed;
    s_cpu = &cpu;
    s_entries = s_resumed = 0;
    static auto change_to = [](uint32_t target) {
        s_cpu->gpr[4] = 3;
        s_cpu->gpr[5] = target;
        s_cpu->pc = 0x80020010u;
        return psx_syscall(s_cpu, 0);
    };
    g_rec.action = [](CPUState* c, uint32_t pc) {
        if (pc != 0x80030000u) return;
        // The first start ends itself; the second stays alive.
        if (++s_entries == 1) c->write_word(0x801000C0u + TCB_STATUS, STATUS_FREE);
        c->gpr[31] = 0x80030100u;
        change_to(0x80100000u);
        ++s_resumed;
    };
    cpu.gpr[31] = 0x80020100u;
    EXPECT_EQ(change_to(tcb(1)), 0);
    EXPECT_EQ(s_entries, 1);
    EXPECT_EQ(word(tcb(1) + TCB_PC), 0x80030100u) << "a freed thread is still saved";
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));

    psx_write_word(tcb(1) + TCB_STATUS, STATUS_IN_USE);
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    cpu.gpr[31] = 0x80020200u;
    EXPECT_EQ(change_to(tcb(1)), 0);
    EXPECT_EQ(s_entries, 2) << "started again at its PC";
    EXPECT_EQ(s_resumed, 0) << "its old fiber is not resumed";
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));
    EXPECT_EQ(g_pc0_reason, traps::PC0_FIBER_RETURNED);
    // The new start is a live thread again: the next switch resumes it.
    EXPECT_EQ(change_to(tcb(1)), 0);
    EXPECT_EQ(s_entries, 2);
    EXPECT_EQ(s_resumed, 1);
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
}

// A thread whose code just returns ends its fiber, which hands back to the
// thread that switched to it, as the current thread with its registers.
TEST_F(Kernel, AFiberThreadThatReturnsHandsBackToItsCaller)
{
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(0);
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    g_rec.action = [](CPUState* c, uint32_t pc) {
        if (pc == 0x80030000u) c->gpr[16] = 0x9999;
    };
    cpu.gpr[4] = 3;
    cpu.gpr[5] = tcb(1);
    cpu.gpr[16] = 0x1616;
    cpu.gpr[31] = 0x80020100u;
    cpu.pc = 0x80020010u;
    psx_halt_clear();
    EXPECT_EQ(psx_syscall(&cpu, 0), 0);
    EXPECT_EQ(psx_halt_pending(), 0);
    ASSERT_EQ(g_rec.pcs.size(), 1u);
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));
    EXPECT_EQ(cpu.gpr[16], 0x1616u);
    EXPECT_EQ(g_pc0_reason, traps::PC0_FIBER_RETURNED);
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
}

TEST_F(Kernel, FiberStackSizeFromTheEnvironment)
{
    struct Case {
        const char* value;
        uint32_t kb;
    } cases[] = {{"100", 256}, {"256", 256}, {"257", 257}, {"4096", 4096}, {"", 1024}};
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

// The scheduler as the process found it, before any test ran it.
struct SchedulerStart {
    SchedulerEscape escape;
    uint32_t return_tcb;
    int32_t call_unit_depth, in_run, top_level_resume, lobby;
    uint64_t ctx_records;
    uint32_t bails_distinct;
    std::vector<uint64_t> bail_top;  // site, stray PC, both stacks, count of an empty ledger
    int32_t dispatch_depth;
    uint64_t static_hits;
};
SchedulerStart scheduler_start()
{
    uint32_t distinct = 9, site = 9, stray = 9, site_sp = 9, guest_sp = 9;
    uint64_t count = 9;
    psx_bail_ledger_top(&site, &stray, &site_sp, &guest_sp, &count, &distinct);
    return {g_sched_escape, g_sched_return_tcb, g_psx_call_unit_depth, psx_scheduler_in_run(),
            psx_scheduler_top_level_resume_active(), psx_return_to_lobby_requested(),
            psx_sched_thread_ctx_ring(nullptr), distinct, {site, stray, site_sp, guest_sp, count},
            g_psx_dispatch_depth, g_dispatch_static_hits};
}
const SchedulerStart kSchedulerAtStart = scheduler_start();

TEST_F(Kernel, TheProcessStartsWithTheSchedulerIdle)
{
    const SchedulerStart& s = kSchedulerAtStart;
    EXPECT_EQ((std::vector<uint32_t>{s.escape.code, s.escape.target_tcb, s.escape.resume_pc}),
              (std::vector<uint32_t>{0, 0, 0}));
    EXPECT_EQ(s.return_tcb, 0u);
    EXPECT_EQ(s.call_unit_depth, 0);
    EXPECT_EQ(s.in_run, 0);
    EXPECT_EQ(s.top_level_resume, 0);
    EXPECT_EQ(s.lobby, 0);
    EXPECT_EQ(s.ctx_records, 0u);
    EXPECT_EQ(s.bails_distinct, 0u);
    EXPECT_EQ(s.bail_top, (std::vector<uint64_t>{0, 0, 0, 0, 0}));
    EXPECT_EQ(s.dispatch_depth, 0);
    EXPECT_EQ(s.static_hits, 0u);
}

TEST_F(Kernel, ThreadBlocksAreTheStrideAlignedBlocksInsideTheTable)
{
    make_kernel(tcb(0));
    struct Case {
        const char* what;
        uint32_t base, size, tcb;
        int32_t valid;
    } cases[] = {
        {"the first", tcb(0), 4 * TCB_STRIDE, tcb(0), 1},
        {"the last", tcb(0), 4 * TCB_STRIDE, tcb(3), 1},
        {"one past the end", tcb(0), 4 * TCB_STRIDE, tcb(4), 0},
        {"inside a block", tcb(0), 4 * TCB_STRIDE, tcb(1) + 4, 0},
        {"below the table", tcb(1), 3 * TCB_STRIDE, tcb(0), 0},
        {"no table", 0, 4 * TCB_STRIDE, 0, 0},
        {"no table, a block-sized address", 0, 4 * TCB_STRIDE, TCB_STRIDE, 0},
        {"an empty table", tcb(0), 0, tcb(0), 0},
    };
    for (const Case& c : cases) {
        psx_write_word(TCB_TABLE, c.base);
        psx_write_word(TCB_TABLE_SIZE, c.size);
        psx_write_word(c.tcb + TCB_STATUS, STATUS_IN_USE);
        EXPECT_EQ(psx_sched_tcb_valid(&cpu, c.tcb), c.valid) << c.what;
        EXPECT_EQ(psx_tcb_state(&cpu, c.tcb), c.valid ? STATUS_IN_USE : 0u) << c.what;

        // The state image checks its return thread against the saved RAM's table in the same way.
        std::vector<uint8_t> ram(TCB_TABLE_SIZE + 4);
        std::memcpy(ram.data() + TCB_TABLE, &c.base, 4);
        std::memcpy(ram.data() + TCB_TABLE_SIZE, &c.size, 4);
        uint8_t section[16] = {};
        std::memcpy(section, &c.tcb, 4);
        if (!c.tcb) continue;
        EXPECT_EQ(psx_scheduler_snapshot_validate(section, 16, ram.data(), uint32_t(ram.size())), c.valid) << c.what;
        g_sched_return_tcb = 0;
        EXPECT_EQ(psx_scheduler_snapshot_read(section, 16), c.valid) << c.what << " against live RAM";
        EXPECT_EQ(g_sched_return_tcb, c.valid ? c.tcb : 0u) << c.what;
    }
    g_sched_return_tcb = 0;

    // Every byte of the saved table words counts.
    const uint32_t base = 0x81A2B3C4u, size = TCB_STRIDE * 0x1357u;
    std::vector<uint8_t> ram(TCB_TABLE_SIZE + 4);
    std::memcpy(ram.data() + TCB_TABLE, &base, 4);
    std::memcpy(ram.data() + TCB_TABLE_SIZE, &size, 4);
    for (const auto& [t, valid] : {std::pair{base + size - TCB_STRIDE, 1}, std::pair{base + size, 0}}) {
        uint8_t section[16] = {};
        std::memcpy(section, &t, 4);
        EXPECT_EQ(psx_scheduler_snapshot_validate(section, 16, ram.data(), uint32_t(ram.size())), valid) << std::hex << t;
    }
    uint8_t section[16] = {};
    const uint32_t t = base;
    std::memcpy(section, &t, 4);
    EXPECT_EQ(psx_scheduler_snapshot_validate(section, 16, ram.data(), uint32_t(ram.size()) - 1), 0) << "RAM too short";
    EXPECT_EQ(psx_scheduler_snapshot_validate(section, 16, nullptr, 0), 0) << "no RAM to check against";
    EXPECT_EQ(psx_scheduler_snapshot_validate(section, 16, nullptr, 0x200000), 0) << "no RAM, whatever its size";
}

TEST_F(Kernel, SchedulerSectionRefusesOtherSizesAndReservedWords)
{
    make_kernel(tcb(0));
    uint8_t section[17] = {};
    EXPECT_EQ(psx_scheduler_snapshot_validate(nullptr, 16, nullptr, 0), 0);
    EXPECT_EQ(psx_scheduler_snapshot_read(nullptr, 16), 0);
    for (const uint32_t size : {15u, 17u}) {
        EXPECT_EQ(psx_scheduler_snapshot_validate(section, size, nullptr, 0), 0) << size;
        EXPECT_EQ(psx_scheduler_snapshot_read(section, size), 0) << size;
    }
    for (const int byte : {4, 8, 12, 15}) {
        std::memset(section, 0, sizeof section);
        section[byte] = 0x80;
        EXPECT_EQ(psx_scheduler_snapshot_validate(section, 16, nullptr, 0), 0) << byte;
    }
    uint8_t out[17];
    EXPECT_EQ(psx_scheduler_snapshot_write(nullptr, 16), 0);
    EXPECT_EQ(psx_scheduler_snapshot_write(out, 17), 0);

    // The section is the image's, under its id.
    psx_scheduler_register_section();
    const PsxStateSection* registered = psx_state_section(PSX_SCHEDULER_STATE_SECTION);
    ASSERT_NE(registered, nullptr);
    EXPECT_STREQ(registered->name, "guest scheduler");
    EXPECT_EQ(registered->bytes(), 16u);
    std::memset(section, 0, sizeof section);
    EXPECT_EQ(registered->validate(section, 16), 1);
    section[8] = 1;
    EXPECT_EQ(registered->validate(section, 16), 0);
    EXPECT_EQ(registered->read(section, 16), 0);

    // A read forgets a pending escape and a top-level resume.
    std::memset(section, 0, sizeof section);
    g_sched_escape = {SCHED_ESCAPE_RESUME, tcb(1), 0x80010000u};
    EXPECT_EQ(psx_scheduler_snapshot_read(section, 16), 1);
    EXPECT_EQ((std::vector<uint32_t>{g_sched_escape.code, g_sched_escape.target_tcb, g_sched_escape.resume_pc}),
              (std::vector<uint32_t>{0, 0, 0}));
}

TEST_F(Kernel, AnEscapeClearsTheNestingItLeavesBehind)
{
    static int fixups, restores;
    fixups = restores = 0;
    PsxSetupServices setup{};
    setup.overlay_loader_shadow_scheduler_escape_fixup = [] { ++fixups; };
    setup_services_install(&setup);
    PsxModServices mods{};
    mods.mod_runtime_function_entry_context_restore = [](const ModFunctionEntryContext*) { ++restores; };
    mod_services_install(&mods);
    // Two escapes in a row, each leaving the same nesting behind.
    g_rec.action = [](CPUState*, uint32_t pc) {
        if (pc != 0x80012340u && pc != 0x80012400u) return;
        g_psx_dispatch_depth = 3;
        g_psx_call_bail = 1;
        g_precise_mode = 1;
        g_psx_call_unit_depth = 2;
        g_dirty_safe_resume_pc = 0x80010000u;
        g_cosim_dirty_pump_site = 5;
        psx_snapshot_host_call_restore(2);
        psx_scheduler_escape(SCHED_ESCAPE_RESUME, 0, pc + 0xC0);
    };
    cpu.pc = 0x80012340u;
    psx_scheduler_run(&cpu);
    EXPECT_EQ(g_rec.pcs, (std::vector<uint32_t>{0x80012340u, 0x80012400u, 0x800124C0u}));
    EXPECT_EQ(g_psx_dispatch_depth, 0);
    EXPECT_EQ(g_psx_call_bail, 0u);
    EXPECT_EQ(g_precise_mode, 0);
    EXPECT_EQ(g_psx_call_unit_depth, 0);
    EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
    EXPECT_EQ(g_cosim_dirty_pump_site, 0u);
    EXPECT_EQ(psx_snapshot_host_call_depth(), 0u);
    EXPECT_EQ(fixups, 2) << "the overlay loader's shadow is told";
    EXPECT_EQ(restores, 2) << "no mod function entry is left open";
}

// Each case's first dispatch does one thing; later dispatches return.
struct RunCase {
    const char* what;
    void (*first)(CPUState* cpu);
    std::vector<uint32_t> pcs;  // the dispatches, the first at the current thread's PC (0x80020000)
};
RunCase* g_run_case = nullptr;
struct SeenAtDispatch {
    uint32_t code, cpu_pc, armed_resume_pc;
};
std::vector<SeenAtDispatch> g_seen;

TEST_F(Kernel, TheSchedulerTakesEachEscapeItsWay)
{
    RunCase cases[] = {
        {"end", [](CPUState*) { psx_scheduler_escape(SCHED_ESCAPE_END, 0, 0); }, {0x80020000u}},
        {"lobby",
         [](CPUState*) {
             psx_request_return_to_lobby();
             g_seen.push_back({~0u, ~0u, ~0u});  // not reached: the request leaves at once
         },
         {0x80020000u}},
        {"resume at a PC", [](CPUState*) { psx_scheduler_escape(SCHED_ESCAPE_RESUME, 0, 0x80024000u); },
         {0x80020000u, 0x80024000u}},
        {"resume without a PC: the current thread", [](CPUState*) { psx_scheduler_escape(SCHED_ESCAPE_RESUME, 0, 0); },
         {0x80020000u, 0x80020000u}},
        {"a return thread", [](CPUState*) { g_sched_return_tcb = 0x801000C0u; }, {0x80020000u, 0x80030000u}},
        {"a return thread that is the current one", [](CPUState*) { g_sched_return_tcb = 0x80100000u; }, {0x80020000u}},
        {"a return thread outside the table", [](CPUState*) { g_sched_return_tcb = 0x80100300u; }, {0x80020000u}},
    };
    for (RunCase& c : cases) {
        SCOPED_TRACE(c.what);
        make_kernel(tcb(0));
        psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
        psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
        g_rec = Recorder{};
        g_seen.clear();
        g_run_case = &c;
        g_rec.action = [](CPUState* cpu, uint32_t) {
            g_seen.push_back({g_sched_escape.code, cpu->pc, psx_compiled_irq_resume_pc()});
            if (g_seen.size() == 1) g_run_case->first(cpu);
        };
        psx_scheduler_run(&cpu);
        EXPECT_EQ(g_rec.pcs, c.pcs);
        EXPECT_EQ(g_seen.size(), c.pcs.size());
        EXPECT_EQ(g_sched_escape.code, uint32_t(std::string(c.what) == "lobby" ? SCHED_ESCAPE_LOBBY : SCHED_ESCAPE_END));
        for (size_t i = 0; i < g_seen.size() && i < c.pcs.size(); ++i) {
            EXPECT_EQ(g_seen[i].code, uint32_t(SCHED_ESCAPE_NONE)) << i;
            EXPECT_EQ(g_seen[i].cpu_pc, c.pcs[i]) << i;
        }
        EXPECT_EQ(psx_scheduler_in_run(), 0);
        const bool switched = c.pcs.size() == 2 && c.pcs[1] == 0x80030000u;
        EXPECT_EQ(psx_sched_current_tcb(&cpu), switched ? tcb(1) : tcb(0));
        if (switched) {
            EXPECT_EQ(g_sched_return_tcb, 0u) << "taken";
        }
        if (c.pcs.size() == 2 && c.pcs[1] == 0x80024000u) {
            EXPECT_EQ(g_seen[1].armed_resume_pc, 0x80024000u) << "a resume at a PC arms it for interrupts";
        }
        g_sched_return_tcb = 0;
    }
    EXPECT_EQ(psx_return_to_lobby_requested(), 1);
    psx_clear_return_to_lobby();
    EXPECT_EQ(psx_return_to_lobby_requested(), 0);

    // A fatal escape and a thread that cannot be resumed end the run with a report.
    make_kernel(tcb(0));
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    g_rec = Recorder{};
    g_rec.action = [](CPUState*, uint32_t) { psx_scheduler_escape(SCHED_ESCAPE_FATAL, 0, 0); };
    EXPECT_EQ(expect_halt([&] { psx_scheduler_run(&cpu); }), "scheduler: structured FATAL escape");
    EXPECT_EQ(psx_scheduler_in_run(), 0);
    g_rec.action = nullptr;
    psx_write_word(tcb(0) + TCB_PC, 0);
    EXPECT_EQ(expect_halt([&] { psx_scheduler_run(&cpu); }),
              "scheduler: TCB 0x80100000 has non-dispatchable resume PC 0x00000000");
    EXPECT_EQ(expect_halt([&] { psx_scheduler_resume_at(0); }), "savestate restore: non-dispatchable resume PC 0x00000000");
    psx_halt_clear();

    // The rollback interface answering without a PC ends the run.
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    PsxStateServices no_pc = g_state_services;
    static int offers;
    offers = 1;  // once, so that a run that took it for a PC still ends
    no_pc.psx_netplay_rb_recover_null_pc = [](CPUState*, uint32_t* pc) {
        *pc = 0;
        return offers-- > 0 ? 1 : 0;
    };
    const PsxStateServices saved = g_state_services;
    state_services_install(&no_pc);
    g_rec = Recorder{};
    psx_scheduler_run(&cpu);
    state_services_install(&saved);
    EXPECT_EQ(g_rec.pcs, (std::vector<uint32_t>{0x80020000u}));
}

TEST_F(Kernel, TheHleSchedulerSwitchIsReadOnceFromTheEnvironment)
{
    struct Case {
        const char* value;  // null: unset
        int32_t fallback, enabled;
    } cases[] = {
        {nullptr, 1, 1}, {nullptr, 0, 0}, {"", 1, 1}, {"", 0, 0},
        {"1", 0, 1},     {"10", 0, 1},    {"0", 1, 0}, {"07", 1, 0},
    };
    for (const Case& c : cases) {
        if (c.value) ::setenv("PSX_HLE_SCHEDULER", c.value, 1);
        else ::unsetenv("PSX_HLE_SCHEDULER");
        psx_sched_reset_for_tests();
        psx_hle_scheduler_set_default(c.fallback);
        EXPECT_EQ(psx_hle_scheduler_enabled(), c.enabled) << (c.value ? c.value : "unset") << " " << c.fallback;
        ::setenv("PSX_HLE_SCHEDULER", c.enabled ? "0" : "1", 1);
        EXPECT_EQ(psx_hle_scheduler_enabled(), c.enabled) << "read once";
    }
    ::unsetenv("PSX_HLE_SCHEDULER");
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
}

TEST_F(Kernel, ResumingAtAPcNeedsTheRunningHleScheduler)
{
    EXPECT_EQ(psx_scheduler_can_resume_at(0x80012000u), 0) << "outside a run";
    static int32_t answers[3];
    g_rec.action = [](CPUState*, uint32_t) {
        answers[0] = psx_scheduler_can_resume_at(0x80012000u);
        answers[1] = psx_scheduler_can_resume_at(0);
        psx_sched_reset_for_tests();
        psx_hle_scheduler_set_default(0);
        answers[2] = psx_scheduler_can_resume_at(0x80012000u);
        psx_sched_reset_for_tests();
        psx_hle_scheduler_set_default(1);
    };
    cpu.pc = 0x80012340u;
    psx_scheduler_run(&cpu);
    EXPECT_EQ((std::vector<int32_t>{answers[0], answers[1], answers[2]}), (std::vector<int32_t>{1, 0, 0}));
}

// A fiber thread runs as the current thread at its PC; when its code returns,
// the thread that switched to it is current again with its registers, and the
// next switch starts the finished thread anew.
TEST_F(Kernel, AFiberThreadRunsAsTheCurrentThreadAndEndsCleanly)
{
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(0);
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    static std::vector<std::array<uint32_t, 3>> s_seen;  // current TCB, pc, pc-0 reason
    s_seen.clear();
    g_rec.action = [](CPUState* c, uint32_t pc) {
        if (pc != 0x80030000u) return;
        s_seen.push_back({psx_sched_current_tcb(c), c->pc, g_pc0_reason});
        c->gpr[17] = 0x7777;
    };
    for (int start = 0; start < 2; ++start) {
        psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
        cpu.gpr[4] = 3;
        cpu.gpr[5] = tcb(1);
        cpu.gpr[17] = 0x1717;
        cpu.gpr[31] = 0x80020100u;
        cpu.pc = 0x80020010u;
        g_pc0_reason = 5;
        EXPECT_EQ(psx_syscall(&cpu, 0), 0);
        EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));
        EXPECT_EQ(cpu.gpr[17], 0x1717u) << "the caller's registers";
    }
    ASSERT_EQ(s_seen.size(), 2u) << "started anew";
    for (const auto& s : s_seen) EXPECT_EQ(s, (std::array<uint32_t, 3>{tcb(1), 0x80030000u, 0}));
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
}

TEST_F(Kernel, EveryDispatchIsShownToTheDebugBreakAndTheParityTrace)
{
    static std::vector<std::array<uint32_t, 6>> notes;  // break: {0xB, target}; trace: kind, pc, ra, sp, target, a word read
    static int armed;
    notes.clear();
    armed = 1;
    PsxDiagServices diag{};
    diag.debug_server_dirty_break_maybe_pause = [](uint32_t target, const CPUState*) {
        notes.push_back({0xB, target, 0, 0, 0, 0});
        return 0;
    };
    diag.parity_trace_is_armed = [] { return armed; };
    diag.parity_trace_record = [](uint32_t kind, uint32_t pc, uint32_t ra, uint32_t sp, uint32_t target,
                                  GuestWordReader reader, void* context) {
        notes.push_back({kind, pc, ra, sp, target, reader(0x80010000u, context)});
    };
    diag_services_install(&diag);
    psx_write_word(0x80010000u, 0x12345678u);
    cpu.gpr[31] = 0x80011110u;
    cpu.gpr[29] = 0x801FF000u;
    psx_dispatch(&cpu, 0x80012340u);
    psx_dispatch_call(&cpu, 0x80012380u, 0x80011110u);
    armed = 0;
    psx_dispatch(&cpu, 0x800123C0u);
    diag_services_reset_defaults();
    PsxDiagServices halts{};
    halts.psx_fatal_halt = guest_test::halt_to_test;
    diag_services_install(&halts);
    using N = std::array<uint32_t, 6>;
    EXPECT_EQ(notes, (std::vector<N>{N{0xB, 0x80012340u, 0, 0, 0, 0},
                                     N{0, 0x80012340u, 0x80011110u, 0x801FF000u, 0x80012340u, 0x12345678u},
                                     N{0xB, 0x80012380u, 0, 0, 0, 0},
                                     N{0, 0x80012380u, 0x80011110u, 0x801FF000u, 0x80012380u, 0x12345678u},
                                     N{0xB, 0x800123C0u, 0, 0, 0, 0}}));
    EXPECT_EQ(g_rec.pcs, (std::vector<uint32_t>{0x80012340u, 0x80012380u, 0x800123C0u}));
}

TEST_F(Kernel, FiberSlotsAreOnePerThreadAndRunOut)
{
    psx_sched_reset_for_tests();
    std::vector<HostThreadSlot*> taken;
    for (int i = 0; i < HOST_THREAD_SLOTS; ++i) taken.push_back(psx_sched_slot_take(0x80100000u + 0xC0u * i));
    EXPECT_EQ(psx_sched_slot_take(0x80100000u + 0xC0u * 5), taken[5]) << "a thread keeps its slot";
    EXPECT_EQ(psx_sched_slot_find(0x80100000u + 0xC0u * 7), taken[7]);
    EXPECT_EQ(psx_sched_slot_find(0x80200000u), nullptr);
    EXPECT_EQ(std::set<HostThreadSlot*>(taken.begin(), taken.end()).size(), size_t(HOST_THREAD_SLOTS));
    EXPECT_EQ(expect_halt([&] { psx_sched_slot_take(0x80200000u); }), "BIOS thread fiber table full");
    psx_sched_reset_for_tests();
    EXPECT_EQ(psx_sched_slot_find(0x80100000u), nullptr) << "the reset frees every slot";
}

TEST_F(Kernel, AHaltInGuestCodeEndsTheRun)
{
    static int32_t in_run;
    g_rec.action = [](CPUState*, uint32_t) {
        in_run = psx_scheduler_in_run();
        psx_halt_silent(3, "test halt");
    };
    cpu.pc = 0x80012340u;
    const int status = psx_run_catching_halts([](void* c) { psx_scheduler_run(static_cast<CPUState*>(c)); }, &cpu);
    EXPECT_EQ(status, 0) << "the scheduler caught it and returned";
    EXPECT_EQ(in_run, 1);
    EXPECT_EQ(psx_halt_status(), 3);
    EXPECT_EQ(psx_scheduler_in_run(), 0);
    psx_halt_clear();
}

TEST_F(Kernel, SaveAndRestoreAreRecordedInTheContextRing)
{
    make_kernel(tcb(1));
    const GuestThreadCtxRecord* ring = nullptr;
    const uint64_t first = psx_sched_thread_ctx_ring(&ring);
    ASSERT_NE(ring, nullptr);
    for (uint32_t r = 1; r < 32; ++r) cpu.gpr[r] = 0x6000u + r;
    cpu.gpr[29] = 0x801FFE00u;
    cpu.gpr[31] = 0x80012344u;
    cpu.cop0[cop0::SR] = 0x401;
    cpu.cop0[cop0::EPC] = 0x80015550u;
    psx_sched_save_context(&cpu, tcb(1), 0x80012000u);
    for (uint32_t r = 1; r < 29; ++r) {
        if (r == 26) continue;  // k0 is not saved
        EXPECT_EQ(word(tcb(1) + TCB_REGS + 4 * r), 0x6000u + r) << "r" << r;
    }
    psx_write_word(tcb(2) + TCB_PC, 0x80013000u);
    for (uint32_t r = 0; r < 32; ++r) psx_write_word(tcb(2) + TCB_REGS + 4 * r, 0x5000u + r);
    psx_write_word(tcb(2) + TCB_REGS + 4 * 29, 0x801FFD00u);
    psx_write_word(tcb(2) + TCB_REGS + 4 * 31, 0x80013338u);
    psx_write_word(tcb(2) + TCB_CAUSE, 0x24u);
    // A pending, unmasked interrupt shows in the restored CAUSE.
    psx_write_word(0x1F801074u, 1);
    psx_irq_raise(0, 0);
    psx_restore_context_from_tcb(&cpu, tcb(2));
    EXPECT_EQ(cpu.cop0[cop0::CAUSE], 0x24u | 0x400u);
    psx_write_word(0x1F801070u, 0);
    psx_write_word(0x1F801074u, 0);
    EXPECT_EQ(cpu.gpr[0], 0u);
    for (uint32_t r = 1; r < 29; ++r) {
        if (r == 26) continue;  // k0 carries the resume PC
        EXPECT_EQ(cpu.gpr[r], 0x5000u + r) << "r" << r;
    }
    EXPECT_EQ(cpu.gpr[30], 0x501Eu);
    ASSERT_EQ(psx_sched_thread_ctx_ring(nullptr), first + 2);
    const GuestThreadCtxRecord& s = ring[first % kGuestThreadCtxRing];
    EXPECT_EQ((std::vector<uint32_t>{s.seq, s.kind, s.tcb, s.resume_pc, s.sp, s.ra, s.sr, s.epc}),
              (std::vector<uint32_t>{uint32_t(first), 0, tcb(1), 0x80012000u, 0x801FFE00u, 0x80012344u, 0x401,
                                     0x80015550u}));
    const GuestThreadCtxRecord& r = ring[(first + 1) % kGuestThreadCtxRing];
    EXPECT_EQ((std::vector<uint32_t>{r.kind, r.tcb, r.resume_pc, r.sp, r.ra}),
              (std::vector<uint32_t>{1, tcb(2), 0x80013000u, 0x801FFD00u, 0x80013338u}));

    // Neither touches a block that is not a thread's.
    const uint32_t outside = tcb(4);
    for (uint32_t w = 0; w < TCB_STRIDE; w += 4) psx_write_word(outside + w, 0x77);
    psx_sched_save_context(&cpu, outside, 0x80012000u);
    for (uint32_t w = 0; w < TCB_STRIDE; w += 4) ASSERT_EQ(word(outside + w), 0x77u) << w;
    const uint32_t r4 = cpu.gpr[4];
    EXPECT_EQ(psx_restore_context_from_tcb(&cpu, outside), 0u);
    EXPECT_EQ(cpu.gpr[4], r4);
    EXPECT_EQ(psx_sched_thread_ctx_ring(nullptr), first + 2);
}

TEST_F(Kernel, TheBailLedgerCountsEachSiteAndStrayPcPair)
{
    uint32_t distinct0 = 0;
    psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, nullptr, &distinct0);
    // Seventeen pairs of one hash: sixteen probe slots, the seventeenth counts on the first.
    uint32_t inverse = 567u;  // of 567 modulo 2^32, by Newton's steps
    for (int i = 0; i < 5; ++i) inverse *= 2u - 567u * inverse;
    ASSERT_EQ(567u * inverse, 1u);
    const uint32_t hash = 0x2468ACE1u;
    auto ra = [](uint32_t k) { return 0x80051000u + 8 * k; };
    auto stray = [&](uint32_t k) { return (hash ^ (ra(k) * 433u)) * inverse; };
    for (uint32_t k = 0; k < 17; ++k) psx_bail_record(ra(k), 0x801FF000u + k, stray(k), 0x801FE000u + k);
    uint32_t distinct = 0;
    psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, nullptr, &distinct);
    EXPECT_EQ(distinct, distinct0 + 16);

    for (int i = 0; i < 4000; ++i) psx_bail_record(ra(5), 0x801FF100u, stray(5), 0x801FE100u);
    uint32_t site_ra, stray_pc, site_sp, guest_sp;
    uint64_t count;
    psx_bail_ledger_top(&site_ra, &stray_pc, &site_sp, &guest_sp, &count, &distinct);
    EXPECT_EQ((std::vector<uint32_t>{site_ra, stray_pc, site_sp, guest_sp}),
              (std::vector<uint32_t>{ra(5), stray(5), 0x801FF005u, 0x801FE005u}))
        << "the first record's stacks";
    EXPECT_EQ(count, 4001u);
    EXPECT_EQ(distinct, distinct0 + 16);
    for (int i = 0; i < 5000; ++i) psx_bail_record(ra(16), 0, stray(16), 0);
    psx_bail_ledger_top(&site_ra, &stray_pc, nullptr, nullptr, &count, nullptr);
    EXPECT_EQ(site_ra, ra(0)) << "an overflowing pair counts on its hash's own slot";
    EXPECT_EQ(count, 5002u);
    for (int i = 0; i < 6000; ++i) {
        psx_bail_record(ra(8), 0, stray(8), 0);
        psx_bail_record(ra(7), 0, stray(7), 0);
    }
    psx_bail_ledger_top(&site_ra, nullptr, nullptr, nullptr, &count, nullptr);
    EXPECT_EQ(site_ra, ra(7)) << "of equal counts the first slot's";
    EXPECT_EQ(count, 6001u);

    // A pair matches only on both words: pairs sharing one word with a stored pair
    // probe past it. They start one slot early, on a pair of their own.
    uint32_t inverse433 = 433u;
    for (int i = 0; i < 5; ++i) inverse433 *= 2u - 433u * inverse433;
    const uint32_t early = hash - 1;
    const uint32_t q_ra = 0x80052000u, q_stray = (early ^ (q_ra * 433u)) * inverse;
    psx_bail_record(q_ra, 0, q_stray, 0);
    const uint32_t same_site_stray = (early ^ (ra(0) * 433u)) * inverse;
    const uint32_t same_stray_site = (early ^ (stray(0) * 567u)) * inverse433;
    for (int i = 0; i < 9000; ++i) {
        psx_bail_record(ra(0), 0, same_site_stray, 0);
        psx_bail_record(same_stray_site, 0, stray(0), 0);
    }
    psx_bail_ledger_top(&site_ra, &stray_pc, nullptr, nullptr, &count, nullptr);
    EXPECT_EQ(site_ra, q_ra) << "both overflow onto the early pair's slot";
    EXPECT_EQ(count, 18001u);

    uint32_t stats[6];
    g_changethread_handler_stats = {11, 12, 13, 14, 15, 16};
    psx_changethread_in_handler_stats(stats);
    psx_changethread_in_handler_stats(nullptr);
    EXPECT_EQ((std::vector<uint32_t>(stats, stats + 6)), (std::vector<uint32_t>{11, 12, 13, 14, 15, 16}));
    g_changethread_handler_stats = {};
}

// The shadow comparison of the overlay loader, asked whether a thread switch must bail.
int32_t g_bail = 0;
void install_bail(int32_t on)
{
    g_bail = on;
    PsxSetupServices setup{};
    setup.overlay_loader_shadow_native_thread_switch_bail = [] { return g_bail; };
    setup_services_install(&setup);
}

// A table row's switches: the shadow comparison bailing, the HLE scheduler off.
void install_bail_and_scheduler(bool bail, bool hle_off)
{
    install_bail(bail);
    if (hle_off) {
        psx_sched_reset_for_tests();
        psx_hle_scheduler_set_default(0);
    }
}

// A switch the overlay loader's shadow comparison bails on answers 1 at once
// and switches nothing, in both models.
TEST_F(Kernel, ChangeThreadBailsForTheShadowComparison)
{
    for (const int hle : {1, 0}) {
        psx_sched_reset_for_tests();
        psx_hle_scheduler_set_default(hle);
        make_kernel(tcb(0));
        psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
        install_bail(1);
        cpu.gpr[4] = 3;
        cpu.gpr[5] = tcb(1);
        cpu.gpr[31] = 0x80020100u;
        cpu.pc = 0x80020010u;
        EXPECT_EQ(psx_syscall(&cpu, 0), 1) << hle;
        EXPECT_EQ(cpu.pc, 0x80020010u) << hle;
        EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0)) << hle;
        EXPECT_TRUE(g_rec.pcs.empty()) << hle;
        install_bail(0);
    }
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
}

// Inside a dispatch (its depth left at 1), an interrupt taken at 0x80020040 defers the
// thread switch it asks for: whether a switch is pending afterwards.
int defer_switch_in_dispatch(CPUState* cpu)
{
    g_psx_dispatch_depth = 1;
    psx_irq_raise(0, 0);
    cpu->cop0[cop0::SR] = 0x401;
    cpu->pc = 0x80020040u;
    psx_check_interrupts_at(cpu, 0x80020040u);
    return psx_defer_switch_pending();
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

// A cycle sample taken while a delivered handler runs is flagged as such;
// one taken outside it is not.
TEST_F(Delivery, ACycleSampleInsideAHandlerIsFlagged)
{
    guest_cycle_profile_install();
    psx_cycle_sample_hook(100, 1, 0);
    raise_vblank(0x401);
    g_rec.action = [](CPUState*, uint32_t) { psx_cycle_sample_hook(200, 1, 0); };
    cpu.pc = 0x80012340u;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    ASSERT_EQ(g_rec.states.size(), 1u);
    ASSERT_EQ(guest_cycle_profile_total(), 2u);
    GuestCycleSample outside{}, inside{};
    ASSERT_EQ(guest_cycle_profile_get(0, &outside), 1);
    ASSERT_EQ(guest_cycle_profile_get(1, &inside), 1);
    EXPECT_EQ(outside.flags, 0u);
    EXPECT_EQ(inside.flags, 1u);
    psx_cycle_sample_hook = nullptr;
    psx_cycle_sample_period = 0;
}

// A replayed data shard lets the skipped call's time pass, and an interrupt
// pending meanwhile is taken at the call's return address.
TEST_F(Delivery, AReplayedCallTakesAPendingInterruptAtItsReturn)
{
    ds_reset();
    ds_set_enabled(1);
    cpu.gpr[29] = 0x801FFF00;
    cpu.gpr[31] = 0x80012340u;
    cpu.pc = 0x80099990u;
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020700), 0);
    psx_advance_cycles(100);
    psx_datashard_ret(&cpu);
    raise_vblank(0x401);
    ASSERT_EQ(psx_datashard_enter(&cpu, 0x80020700), 1);
    ASSERT_EQ(g_rec.states.size(), 1u);
    EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], 0x80012340u);
    ds_reset();
}

// While the rollback self-check runs, a handler is taken back into the
// interrupted context only when it left by its own RFE or system call; one
// that merely returned keeps what it did to the registers.
TEST_F(Delivery, TheSelfCheckResumesOnlyHandlersThatEscaped)
{
    static bool s_rfe;
    for (const bool selfcheck : {false, true})
        for (const bool rfe : {false, true}) {
            PsxStateServices services{};
            services.psx_selfcheck_enabled = selfcheck ? [] { return int32_t(1); } : [] { return int32_t(0); };
            state_services_install(&services);
            interrupt_delivery_reset();
            make_kernel(tcb(0));
            raise_vblank(0x401);
            cpu.gpr[8] = 0x88;
            s_rfe = rfe;
            g_rec.action = [](CPUState* cpu, uint32_t) {
                cpu->gpr[8] = 0xDEAD;
                psx_write_word(0x1F801070u, ~1u);
                if (!s_rfe) return;
                cpu->pc = 0x80012340u;
                psx_rfe_mark_escape();
                psx_rfe_escape_check(cpu);
            };
            cpu.pc = 0x80012340u;
            psx_check_interrupts_at(&cpu, 0x80012340u);
            EXPECT_EQ(cpu.gpr[8], selfcheck && !rfe ? 0xDEADu : 0x88u) << selfcheck << rfe;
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

// A pending interrupt SR refuses (IEc or IM2 clear) takes the fast SR path
// without an evaluation, nothing pending the fast none path; an interrupt SR
// accepts is evaluated.
TEST_F(Delivery, MaskedLineTakesTheFastPath)
{
    const struct {
        uint32_t sr;
        bool pending;
        uint64_t fast_sr, fast_none, eval;
    } cases[] = {
        {0x001, true, 1, 0, 0},
        {0x400, true, 1, 0, 0},
        {0x000, false, 0, 1, 0},
        {0x401, true, 0, 0, 1},  // refused by the cool-down
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sr);
        interrupt_delivery_reset();
        psx_write_word(0x1F801070u, 0);
        psx_write_word(0x1F801074u, 1);
        if (c.pending) psx_irq_raise(0, 0);
        cpu.cop0[cop0::SR] = c.sr;
        interrupts_timing_perturb("irq_cooldown");
        const uint64_t fast_sr = g_irq_path_fast_sr, fast_none = g_irq_path_fast_none, eval = g_irq_path_eval;
        psx_check_interrupts_at(&cpu, 0x80012340u);
        EXPECT_TRUE(g_rec.pcs.empty());
        EXPECT_EQ(g_irq_path_fast_sr - fast_sr, c.fast_sr);
        EXPECT_EQ(g_irq_path_fast_none - fast_none, c.fast_none);
        EXPECT_EQ(g_irq_path_eval - eval, c.eval);
    }
    psx_write_word(0x1F801070u, 0);
}

TEST_F(Delivery, CooldownDependsOnWhatTheHandlerAcknowledged)
{
    struct Case {
        bool serial_at_entry;  // the serial port's interrupt pending too (I_MASK 0x81 when enabled)
        uint32_t mask;
        void (*handler)(CPUState*, uint32_t);
        uint32_t cooldown;
    } cases[] = {
        {false, 1, nullptr, 8192},
        {false, 1, [](CPUState*, uint32_t) { psx_write_word(0x1F801070u, ~1u); }, 128},
        {false, 1,
         [](CPUState*, uint32_t) {
             psx_write_word(0x1F801074u, 0x81);
             psx_irq_raise(7, 0);
         },
         0},
        // Masked, not acknowledged: nothing is pending any more.
        {false, 1, [](CPUState*, uint32_t) { psx_write_word(0x1F801074u, 0); }, 128},
        // The serial port's interrupt acknowledged with the VBlank.
        {true, 0x81, [](CPUState*, uint32_t) { psx_write_word(0x1F801070u, ~0x81u); }, 0},
        // A masked serial interrupt left pending while the VBlank is acknowledged.
        {true, 1, [](CPUState*, uint32_t) { psx_write_word(0x1F801070u, ~1u); }, 128},
    };
    for (const Case& c : cases) {
        interrupts_init();
        raise_vblank(0x401);
        psx_write_word(0x1F801074u, c.mask);
        if (c.serial_at_entry) psx_irq_raise(7, 0);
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
        psx_write_word(0x1F801074u, 1);
    }
}

// A handler that leaves the serial port's interrupt pending ends with no
// cooldown even when a nested delivery inside it had started one.
TEST_F(Delivery, TheSerialPortsInterruptEndsANestedCooldown)
{
    static int s_depth;
    s_depth = 0;
    raise_vblank(0x401);
    g_rec.action = [](CPUState* cpu, uint32_t) {
        if (++s_depth == 1) {
            psx_write_word(0x1F801070u, ~1u);
            psx_write_word(0x1F801074u, 0x3);
            psx_irq_raise(1, 0);
            cpu->cop0[cop0::SR] |= 1;
            psx_check_interrupts_at(cpu, 0x80000090u);
            cpu->cop0[cop0::SR] &= ~1u;
            EXPECT_EQ(psx_interrupt_cooldown_active(), 1) << "the nested exit started one";
            psx_write_word(0x1F801074u, 0x81);
            psx_irq_raise(7, 0);
        } else {
            psx_write_word(0x1F801070u, ~2u);
        }
    };
    psx_check_interrupts_at(&cpu, 0x80012340u);
    ASSERT_EQ(g_rec.pcs.size(), 2u);
    EXPECT_EQ(psx_interrupt_cooldown_active(), 0);
    psx_write_word(0x1F801070u, 0);
    psx_write_word(0x1F801074u, 1);
}

// A state restored inside a handler starts the delivery state over; leaving
// that handler does not count a nesting level the restore already dropped.
TEST_F(Delivery, ARestoreInsideAHandlerLeavesNoNesting)
{
    raise_vblank(0x401);
    g_rec.action = [](CPUState*, uint32_t) {
        psx_write_word(0x1F801070u, ~1u);
        interrupts_resync_after_restore();
    };
    psx_check_interrupts_at(&cpu, 0x80012340u);
    ASSERT_EQ(g_rec.pcs.size(), 1u);
    EXPECT_EQ(psx_exception_nest_depth(), 0);
    EXPECT_EQ(psx_get_in_exception(), 0);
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
        bool escape_marks;  // an RFE pending and an escape reason, which gate only nested deliveries
    } cases[] = {
        {"pending and accepted", 0x401, true, false, 1, 1, false},
        {"nothing pending", 0x401, false, false, 0, 2, false},
        {"interrupts disabled", 0x400, true, false, 0, 3, false},
        {"IM2 clear", 0x001, true, false, 0, 3, false},
        {"cool-down", 0x401, true, true, 0, 4, false},
        {"escape marks outside a handler", 0x401, true, false, 1, 1, true},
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
        g_rfe_escape_pending = c.escape_marks;
        g_exc_escape_reason = c.escape_marks ? ESCAPE_SYSCALL : 0;
        uint64_t before[6], after[6];
        psx_interrupt_delivery_diag(&before[0], &before[1], &before[2], &before[3], &before[4], &before[5]);
        EXPECT_EQ(psx_interrupt_delivery_needed(&cpu), c.needed);
        g_rfe_escape_pending = 0;
        g_exc_escape_reason = 0;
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
        uint32_t rfe, reason, disabled, masked, depth;
        uint64_t rfe_count, reason_count, depth_count;
        int levels;
        int32_t needed, needed_rfe, needed_reason, needed_depth;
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
            s_seen.needed_depth = psx_interrupt_delivery_needed(cpu);
            return;
        }
        const uint32_t sr = cpu->cop0[cop0::SR];
        g_irq_last_outcome = 0xDEAD;
        psx_check_interrupts_at(cpu, 0x80012400u);  // IEc clear in the handler: no evaluation
        s_seen.disabled = g_irq_last_outcome;
        cpu->cop0[cop0::SR] = (sr & ~0x400u) | 1;  // IEc set again, IM2 clear
        psx_check_interrupts_at(cpu, 0x80012400u);
        s_seen.masked = g_irq_last_outcome;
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
        // The same conditions, asked without delivering.
        s_seen.needed = psx_interrupt_delivery_needed(cpu);
        g_rfe_escape_pending = 1;
        s_seen.needed_rfe = psx_interrupt_delivery_needed(cpu);
        g_rfe_escape_pending = 0;
        g_exc_escape_reason = 2;
        s_seen.needed_reason = psx_interrupt_delivery_needed(cpu);
        g_exc_escape_reason = 0;
        psx_check_interrupts_at(cpu, 0x80012400u);  // allowed: a nested delivery
        cpu->cop0[cop0::SR] = sr;
        psx_write_word(0x1F801070u, ~1u);
    };
    cpu.pc = 0x80012340u;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_EQ(s_seen.disabled, 0xDEADu);
    EXPECT_EQ(s_seen.masked, OUTCOME_REFUSED_MASKED);
    EXPECT_EQ(s_seen.rfe, OUTCOME_REFUSED_NESTED);
    EXPECT_EQ(s_seen.rfe_count, 1u);
    EXPECT_EQ(s_seen.reason, OUTCOME_REFUSED_NESTED);
    EXPECT_EQ(s_seen.reason_count, 1u);
    EXPECT_EQ(s_seen.levels, 2);
    EXPECT_EQ(s_seen.depth, OUTCOME_REFUSED_NESTED);
    EXPECT_EQ(s_seen.depth_count, 1u);
    EXPECT_EQ(s_seen.needed, 1);
    EXPECT_EQ(s_seen.needed_rfe, 0);
    EXPECT_EQ(s_seen.needed_reason, 0);
    EXPECT_EQ(s_seen.needed_depth, 0);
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
        {0, 0xBFC01000u, 0xBFC01000u},  // the BIOS
        {0, 0xBFC80000u, 0x80000048u},  // past it
        {0, 0x801FFFFCu, 0x801FFFFCu},  // the last word of 2 MiB
        {0, 0x80200000u, 0x80000048u},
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
        // The cause written here lacks IP2: entry sets it from the pending line.
        EXPECT_EQ(in.cop0[cop0::CAUSE] & ~0xFFu, 0x700u) << "only the pending bits stay";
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
    // Nothing pending; pending but masked; pending and refused by a cool-down.
    for (const uint32_t sr : {0x401u, 0x001u, 0x1401u}) {
        SCOPED_TRACE(sr);
        interrupt_delivery_reset();
        psx_write_word(0x1F801070u, 0);
        psx_write_word(0x1F801074u, 1);
        if (sr != 0x401u) psx_irq_raise(0, 0);
        if (sr == 0x1401u) interrupts_timing_perturb("irq_cooldown");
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
    // Inside a handler that has not enabled interrupts, with the VBlank still
    // pending: no poll, queued save or not, wanted or not.
    interrupt_delivery_reset();
    raise_vblank(0x401);
    static int s_inside;
    g_rec.action = [](CPUState* cpu, uint32_t) {
        g_psx_savestate_pending = 1;
        g_psx_poll_wanted = 1;
        s_polls = 0;
        psx_check_interrupts_at(cpu, 0x80000090u);
        s_inside = s_polls;
        g_psx_savestate_pending = 0;
        g_psx_poll_wanted = 0;
        psx_write_word(0x1F801070u, ~1u);
    };
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_EQ(g_rec.pcs.size(), 1u);
    EXPECT_EQ(s_inside, 0);
    state_services_reset_defaults();
    psx_write_word(0x1F801070u, 0);
}

// A check that evaluates (here a software interrupt with nothing else
// pending) serves the save, self-check and rewind polls at the resume PC
// outside a handler only, and the debug server every 16384 such checks.
TEST_F(Delivery, AFullCheckServesThePollsAtTheResumePcOutsideHandlers)
{
    static std::vector<std::pair<char, uint32_t>> s_polls;
    static int s_debug;
    s_polls.clear();
    s_debug = 0;
    PsxStateServices st{};
    st.savestate_poll = [](CPUState*, uint32_t pc) { s_polls.push_back({'s', pc}); };
    st.psx_selfcheck_poll = [](CPUState*, uint32_t pc) { s_polls.push_back({'c', pc}); };
    st.psx_rewind_poll = [](CPUState*, uint32_t pc) { s_polls.push_back({'r', pc}); };
    state_services_install(&st);
    PsxDiagServices diag{};
    diag.debug_server_poll = [] { ++s_debug; };
    diag_services_install(&diag);
    interrupt_delivery_reset();
    static std::vector<std::pair<char, uint32_t>> s_inside;
    g_rec.action = [](CPUState* cpu, uint32_t) {
        cpu->cop0[cop0::SR] |= 1;  // a check inside the handler: no polls
        psx_check_interrupts_at(cpu, 0x80000090u);
        s_inside = s_polls;
        cpu->cop0[cop0::CAUSE] &= ~0x100u;
    };
    cpu.cop0[cop0::SR] = 0x101;
    cpu.cop0[cop0::CAUSE] = 0x100;
    cpu.pc = 0x80012340u;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    const std::vector<std::pair<char, uint32_t>> at_resume = {{'s', 0x80012340u}, {'c', 0x80012340u}, {'r', 0x80012340u}};
    EXPECT_EQ(s_polls, at_resume);
    EXPECT_EQ(s_inside, at_resume);
    // The debug server every 16384th full check, counted from the start; each
    // full check is the last check at its PC and cycle.
    g_rec.action = nullptr;
    interrupt_delivery_reset();
    interrupts_timing_perturb("irq_cooldown");  // refused: nothing runs
    cpu.cop0[cop0::SR] = 0x101;
    cpu.cop0[cop0::CAUSE] = 0x100;
    s_polls.clear();
    s_debug = 0;
    for (int i = 0; i < 16383; ++i) psx_check_interrupts_at(&cpu, 0x80012344u);
    EXPECT_EQ(s_debug, 0);
    EXPECT_EQ(s_polls.size(), 3u * 16383);
    EXPECT_EQ(s_polls.back(), std::make_pair('r', 0x80012344u));
    EXPECT_EQ(psx_interrupts_checked_at_current_cycle(0x80012344u), 1);
    psx_check_interrupts_at(&cpu, 0x80012344u);
    EXPECT_EQ(s_debug, 1);
    cpu.cop0[cop0::CAUSE] = 0;
    state_services_reset_defaults();
    diag_services_reset_defaults();
}

// The handler runs as a fresh dispatch: phase 3, depth 0, no interpreter, no
// pending longjmp, a stale bail counted and dropped; the caller's state comes back.
TEST_F(Delivery, TheHandlerRunsAsAFreshDispatchAndTheCallersStateComesBack)
{
    static std::array<int64_t, 5> s_inside;
    static bool s_owner_is_current;
    PsxFiber* const other_owner = reinterpret_cast<PsxFiber*>(&s_inside);  // an enclosing handler's
    g_exception_owner_fiber = other_owner;
    g_rec.action = [](CPUState*, uint32_t) {
        s_inside = {g_exec_phase, g_psx_dispatch_depth, g_dirty_interp_active, g_pending_exception_longjmp,
                    int64_t(g_psx_call_bail)};
        s_owner_is_current = g_exception_owner_fiber == psx_fiber_current();
        psx_write_word(0x1F801070u, ~1u);
    };
    raise_vblank(0x401);
    g_exec_phase = 2, g_psx_dispatch_depth = 4, g_dirty_interp_active = 1, g_pending_exception_longjmp = 7;
    g_psx_call_bail = 1;
    const uint32_t anomalies = g_psx_bail_anomaly;
    cpu.pc = 0x80012340u;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_EQ(s_inside, (std::array<int64_t, 5>{3, 0, 0, 0, 0}));
    EXPECT_TRUE(s_owner_is_current) << "the handler's escapes unwind on this fiber";
    EXPECT_EQ(g_exception_owner_fiber, other_owner);
    g_exception_owner_fiber = nullptr;
    EXPECT_EQ(g_exec_phase, 2);
    EXPECT_EQ(g_psx_dispatch_depth, 4);
    EXPECT_EQ(g_dirty_interp_active, 1);
    EXPECT_EQ(g_pending_exception_longjmp, 7);
    EXPECT_EQ(g_psx_call_bail, 0u);
    EXPECT_EQ(g_psx_bail_anomaly, anomalies + 1);
    // Without a stale bail nothing is counted.
    raise_vblank(0x401);
    interrupt_delivery_reset();
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_EQ(g_psx_bail_anomaly, anomalies + 1);
    g_exec_phase = 0, g_psx_dispatch_depth = 0, g_dirty_interp_active = 0, g_pending_exception_longjmp = 0;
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

// A state load's resume checks for an interrupt at the resume PC once, before
// the code there runs; a later resume does not.
TEST_F(Delivery, AResumeAfterAStateLoadTakesAPendingInterruptFirst)
{
    static uint32_t armed_at_resume;
    static std::vector<uint64_t> evals;  // interrupt evaluations counted at each resume
    armed_at_resume = 0;
    evals.clear();
    make_kernel(tcb(0));
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc == 0x80020000u) {
            cpu->cop0[cop0::SR] = 0x401;
            psx_write_word(0x1F801074u, 1);
            psx_irq_raise(0, 0);
            psx_scheduler_resume_at(0x80024000u);
        }
        if (pc == 0x80024000u) {
            if (!armed_at_resume) armed_at_resume = psx_compiled_irq_resume_pc();
            evals.push_back(g_irq_path_eval);
            // Resumed again later with the interrupt still pending: no second check.
            psx_advance_cycles(10);
            if (g_rec.pcs.size() < 6) psx_scheduler_escape(SCHED_ESCAPE_RESUME, 0, 0x80024000u);
        }
    };
    psx_scheduler_run(&cpu);
    ASSERT_GE(g_rec.pcs.size(), 3u);
    EXPECT_EQ(g_rec.pcs[0], 0x80020000u);
    EXPECT_NE(g_rec.pcs[1], 0x80024000u) << "the handler runs first";
    EXPECT_EQ(g_rec.pcs[2], 0x80024000u);
    EXPECT_EQ(std::count(g_rec.pcs.begin(), g_rec.pcs.end(), 0x80024000u), 4);
    EXPECT_EQ(g_rec.pcs.size(), 6u) << "one handler";
    ASSERT_EQ(evals.size(), 4u);
    EXPECT_EQ(evals[3], evals[0]) << "the later resumes do not check";
    EXPECT_EQ(armed_at_resume, 0x80024000u);
    psx_write_word(0x1F801070u, 0);
    EXPECT_EQ(psx_scheduler_top_level_resume_active(), 1);
    const uint8_t none[16] = {};
    EXPECT_EQ(psx_scheduler_snapshot_read(none, 16), 1);
    EXPECT_EQ(psx_scheduler_top_level_resume_active(), 0) << "a state read forgets it";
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
    psx_advance_cycles(1000);
    interrupts_resync_after_restore();
    uint64_t baseline = 0;
    interrupts_sio_progress_get(nullptr, &baseline);
    EXPECT_EQ(baseline, psx_get_cycle_count()) << "a new serial-progress baseline";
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
    // The handler returns plainly or escapes by an RFE back to EPC; k0 is kept
    // only by mode 1 for an RFE with an unchanged current thread.
    const struct {
        const char* value;
        bool kernel, rfe, restored, k0_kept;
        bool elsewhere = false;     // the handler returns with its pc elsewhere
        bool other_thread = false;  // the handler makes another thread (not in use) current
    } cases[] = {
        {"1", true, false, true, false},
        {"2", true, false, false, false, true},
        {"2", true, false, false, false, false, true},
        {"", false, false, true, false},   {"1", false, false, true, false},  {"7", false, false, true, false},
        {"x", false, false, true, false},  {"-1", false, false, true, false}, {"0", false, false, false, false},
        {"3", false, false, false, false}, {"2", false, false, false, false}, {"2", true, false, true, false},
        {"-2", false, false, true, false}, {"4", false, false, true, false},  {"3x", false, false, true, false},
        {"0", true, true, false, false},   {"1", false, true, true, false},   {"1", true, true, true, true},
        {"2", false, true, false, false},  {"2", true, true, true, false},    {"3", true, false, false, false},
        {"3", true, true, true, false},    {"3", false, true, false, false},
    };
    static bool s_rfe, s_elsewhere, s_other_thread;
    for (const auto& c : cases) {
        EXPECT_EXIT(
            {
                ::setenv("PSX_SAME_THREAD_RESTORE", c.value, 1);
                if (c.kernel) make_kernel(tcb(0));
                raise_vblank(0x401);
                cpu.gpr[8] = 0x88;
                cpu.gpr[26] = 0x11;
                s_rfe = c.rfe;
                s_elsewhere = c.elsewhere;
                s_other_thread = c.other_thread;
                g_rec.action = [](CPUState* cpu, uint32_t) {
                    cpu->gpr[8] = 0xDEAD;
                    cpu->gpr[26] = 0xAA;
                    psx_write_word(0x1F801070u, ~1u);
                    if (s_elsewhere) cpu->pc = 0x80012000u;
                    if (s_other_thread) {
                        psx_write_word(0x80100000u + TCB_STRIDE, 0);
                        psx_sched_set_current_tcb(cpu, 0x80100000u + TCB_STRIDE);
                    }
                    if (!s_rfe) return;
                    cpu->pc = 0x80012340u;
                    psx_rfe_mark_escape();
                    psx_rfe_escape_check(cpu);
                };
                cpu.pc = 0x80012340u;
                psx_check_interrupts_at(&cpu, 0x80012340u);
                const bool k0_ok = cpu.gpr[26] == (c.k0_kept ? 0xAAu : c.restored ? 0x11u : 0xAAu);
                std::_Exit((cpu.gpr[8] == 0x88u) == c.restored && k0_ok ? 0 : 1);
            },
            ::testing::ExitedWithCode(0), "")
            << "\"" << c.value << "\" kernel " << c.kernel << " rfe " << c.rfe;
    }
}

// The instruction fetch the reference timing charges before a delivery, as the
// step-boundary callback sees it: the PC, the delivering flag and the
// interpreter checkpoint's words (active, PC, in a slot, slot target, taken).
struct Fetch {
    uint32_t pc;
    int32_t delivering;
    std::array<uint32_t, 5> checkpoint;
};
std::vector<Fetch> g_fetches;
void note_fetch(CPUState*, uint32_t pc, uint64_t)
{
    uint32_t words[9] = {};
    dirty_ram_checkpoint_write(words);
    g_fetches.push_back({pc, g_psx_irq_delivering, {words[0], words[1], words[2], words[3], words[4]}});
}

// With the reference timing on, the instruction at the resume PC decides:
// a GTE command postpones the delivery, another coprocessor instruction
// gives CAUSE its CE bits, and the fetch there is simulated and charged (a
// cache miss, then one step) for a word-aligned PC in RAM or the BIOS only;
// a coprocessor-2 instruction in a branch delay slot is not checked at all.
// Without the reference timing none of this happens.
TEST_F(Delivery, ReferenceTimingLooksAtTheInstructionAtTheResumePc)
{
    const struct {
        bool reference;
        uint32_t pc;    // the resume PC (0: none)
        uint32_t word;  // written at the resume PC (at 0x80000000 when there is none)
        bool delivered;
        uint32_t ce;
        uint32_t cycles;  // charged: the cache miss (7 less the word in its line; 4 uncached) and a step
    } cases[] = {
        {true, 0x80012340u, 0xC8000000u, true, 2, 8},   // LWC2: coprocessor 2
        {true, 0x80012344u, 0xC4000000u, true, 1, 7},   // LWC1, the line's second word
        {true, 0x80012340u, 0x4A000001u, false, 0, 0},  // a GTE command
        {true, 0x80012340u, 0x48000000u, false, 0, 0},  // MFC2: coprocessor 2 instruction word
        {true, 0x80012340u, 0x00000000u, true, 0, 8},
        {true, 0xBFC01000u, 0, true, 0, 5},             // the BIOS (zeros here), uncached
        {true, 0x80200000u, 0, true, 0, 0},             // the end of 2 MiB
        {true, 0x9F000000u, 0, true, 0, 0},             // neither RAM nor BIOS
        {true, 0x80012342u, 0, true, 0, 0},             // misaligned
        {true, 0, 0x4A000001u, true, 0, 0},             // no resume PC: nothing looked at
        {false, 0x80012340u, 0xC8000000u, true, 0, 0},
        {false, 0x80012340u, 0x4A000001u, true, 0, 0},
    };
    g_psx_cpu_step_boundary_callback = note_fetch;
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.reference) + " " + std::to_string(c.pc));
        PsxStateServices st{};
        st.source_gpu_runtime_active = c.reference ? [] { return 1; } : [] { return 0; };
        state_services_install(&st);
        interrupt_delivery_reset();
        psx_icache_reset();
        g_rec = Recorder{};
        g_fetches.clear();
        if (c.word || (c.pc && c.pc < 0x80200000u && !(c.pc & 3))) psx_write_word(c.pc ? c.pc : 0x80000000u, c.word);
        raise_vblank(0x401);
        cpu.cop0[cop0::CAUSE] = 0;
        cpu.pc = c.pc;
        const uint64_t before = psx_get_cycle_count();
        if (c.pc) {
            psx_check_interrupts_at(&cpu, c.pc);
        } else {
            psx_check_interrupts(&cpu);
        }
        ASSERT_EQ(g_rec.states.size(), c.delivered ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ((g_rec.states[0].cop0[cop0::CAUSE] >> 28) & 3, c.ce);
        }
        EXPECT_EQ(psx_get_cycle_count() - before, c.cycles);
        ASSERT_EQ(g_fetches.size(), c.cycles ? 1u : 0u);
        if (c.cycles) {
            EXPECT_EQ(g_fetches[0].pc, c.pc);
            EXPECT_EQ(g_fetches[0].delivering, 1);
            EXPECT_EQ(g_fetches[0].checkpoint, (std::array<uint32_t, 5>{1, c.pc, 0, 0, 0}));
        }
        EXPECT_EQ(g_psx_irq_delivering, 0);
        uint32_t words[9] = {};
        dirty_ram_checkpoint_write(words);
        EXPECT_EQ(words[0], 0u) << "the checkpoint is left";
        psx_write_word(0x1F801070u, 0);
        psx_write_word(0x80000000u, 0);
    }
    // The delay-slot check: the fetch is at the slot, the checkpoint names the
    // slot's branch target and whether it was taken.
    PsxStateServices st{};
    st.source_gpu_runtime_active = [] { return 1; };
    state_services_install(&st);
    const struct {
        int32_t taken;
        uint32_t insn;
        bool delivered;
        uint32_t cause_top;
    } slots[] = {
        {1, 0x4A000001u, false, 0},
        {0, 0xC4000000u, true, 0x90000000u},  // BD, not taken, CE 1
        {1, 0x00000000u, true, 0xC0000000u},  // BD, taken, CE 0
    };
    for (const auto& c : slots) {
        SCOPED_TRACE(c.insn);
        interrupt_delivery_reset();
        psx_icache_reset();
        g_rec = Recorder{};
        g_fetches.clear();
        raise_vblank(0x401);
        cpu.cop0[cop0::CAUSE] = 0;
        const uint64_t before = psx_get_cycle_count();
        EXPECT_EQ(psx_check_interrupts_delay_slot(&cpu, 0x80012344u, 0x80012400u, c.taken, c.insn), c.delivered ? 1 : 0);
        ASSERT_EQ(g_rec.states.size(), c.delivered ? 1u : 0u);
        if (!c.delivered) continue;
        EXPECT_EQ(g_rec.states[0].cop0[cop0::CAUSE] & 0xF0000000u, c.cause_top);
        EXPECT_EQ(psx_get_cycle_count() - before, 7u);
        ASSERT_EQ(g_fetches.size(), 1u);
        EXPECT_EQ(g_fetches[0].checkpoint, (std::array<uint32_t, 5>{1, 0x80012344u, 1, 0x80012400u, uint32_t(c.taken)}));
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    // Without the reference timing a coprocessor-2 instruction in the slot is checked like any other.
    state_services_reset_defaults();
    interrupt_delivery_reset();
    g_rec = Recorder{};
    raise_vblank(0x401);
    EXPECT_EQ(psx_check_interrupts_delay_slot(&cpu, 0x80012344u, 0x80012400u, 0, 0x4A000001u), 1);
    psx_write_word(0x1F801070u, 0);
}

// An RFE in the handler escapes it at once: the interrupted context comes
// back (the handler's k0 kept, as the kernel's RFE sequence leaves it); an
// RFE check with the PC at the sentinel, or without an RFE, does not escape.
TEST_F(Delivery, RfeEscapesTheHandlerKeepingK0)
{
    static bool s_after_check;
    static int32_t s_marked;
    static uint64_t s_fixup_epoch;
    PsxSetupServices setup{};
    setup.overlay_loader_shadow_escape_fixup = [](uint64_t epoch) { s_fixup_epoch = epoch; };
    setup_services_install(&setup);
    for (const uint32_t at : {0x80012340u, 0x80000048u}) {
        s_fixup_epoch = 0;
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
        EXPECT_EQ(s_fixup_epoch, at == 0x80000048u ? 0u : psx_exception_setjmp_epoch()) << "the escape's fix-up";
        EXPECT_EQ(g_rfe_escape_pending, 0);
        EXPECT_EQ(g_exc_escape_reason, 0);
    }
    setup_services_reset_defaults();
    // k0 comes back with the rest for a plain return, and for an RFE after
    // which another thread (not in use) is current.
    for (const bool rfe_to_other_thread : {false, true}) {
        interrupt_delivery_reset();
        g_rec = Recorder{};
        make_kernel(tcb(0));
        psx_write_word(tcb(1), 0);
        raise_vblank(0x401);
        cpu.gpr[26] = 0x11;
        static bool s_other;
        s_other = rfe_to_other_thread;
        g_rec.action = [](CPUState* cpu, uint32_t) {
            psx_write_word(0x1F801070u, ~1u);
            cpu->gpr[26] = 0xAA;
            cpu->pc = 0x80012340u;
            if (!s_other) return;
            psx_sched_set_current_tcb(cpu, 0x80100000u + TCB_STRIDE);
            psx_rfe_mark_escape();
            psx_rfe_escape_check(cpu);
        };
        cpu.pc = 0x80012340u;
        psx_check_interrupts_at(&cpu, 0x80012340u);
        EXPECT_EQ(cpu.gpr[26], 0x11u) << rfe_to_other_thread;
    }
    EXPECT_EQ(psx_rfe_mark_escape(), 0) << "outside a handler";
    psx_rfe_escape_check(&cpu);
    EXPECT_EQ(g_rfe_escape_pending, 0);
}

// An RFE of the guest kernel's own handler, made by native code inside a
// call (dispatch depth above 1 or a call unit), resumes through the scheduler
// when the current thread's saved PC is where it returns to; otherwise, with
// no thread, while the shadow comparison bails or with the HLE scheduler off,
// the call goes on.
TEST_F(Kernel, RfeInsideACallResumesThroughTheSchedulerAtTheSavedPc)
{
    struct Case {
        const char* what;
        int32_t dispatch_depth, call_unit_depth;
        uint32_t saved;
        bool thread, bail, hle_off, resumed;
    };
    static const Case cases[] = {
        {"at the saved PC", 2, 0, 0x80020100u, true, false, false, true},
        {"the saved PC elsewhere", 2, 0, 0x80020200u, true, false, false, false},
        {"at the call's own depth", 1, 0, 0x80020100u, true, false, false, false},
        {"inside a call unit", 0, 1, 0x80020100u, true, false, false, true},
        {"no thread (the word the zero TCB would hold matches)", 2, 0, 0x80020100u, false, false, false, false},
        {"the shadow comparison bails", 2, 0, 0x80020100u, true, true, false, false},
        {"the HLE scheduler off", 2, 0, 0x80020100u, true, false, true, false},
    };
    static Kernel* s_test;
    static const Case* s_case;
    static int s_went_on;
    static int32_t s_interp;
    s_test = this;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_case = &c;
        g_rec = Recorder{};
        note_published();
        s_went_on = 0;
        s_interp = -1;
        install_bail_and_scheduler(c.bail, c.hle_off);
        make_kernel(tcb(0));
        psx_write_word(0x80000088u, 0x80020100u);  // a zero TCB's saved PC
        g_rec.action = [](CPUState* cpu, uint32_t pc) {
            const Case& c = *s_case;
            if (pc == 0x80020100u) s_interp = g_dirty_interp_active;
            if (pc != 0x80020000u) return;
            psx_write_word(s_test->tcb(0) + TCB_PC, c.saved);  // the kernel saved the thread's PC
            if (!c.thread) psx_write_word(PCB_PTR, 0);
            g_psx_dispatch_depth = c.dispatch_depth;
            g_psx_call_unit_depth = c.call_unit_depth;
            g_dirty_interp_active = 1;
            cpu->pc = 0x80020100u;
            psx_rfe_mark_escape();
            psx_rfe_escape_check(cpu);
            g_psx_dispatch_depth = 0;
            g_psx_call_unit_depth = 0;
            g_dirty_interp_active = 0;
            ++s_went_on;
        };
        cpu.pc = 0x80020000u;
        psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
        psx_scheduler_run(&cpu);
        if (c.hle_off) {
            psx_sched_reset_for_tests();
            psx_hle_scheduler_set_default(1);
        }
        EXPECT_EQ(s_went_on, c.resumed ? 0 : 1);
        if (c.resumed) {
            ASSERT_GE(g_rec.pcs.size(), 2u);
            EXPECT_EQ(g_rec.pcs[1], 0x80020100u) << "resumed at the PC";
            EXPECT_EQ(s_interp, 0) << "without the interpreter";
            const std::vector<std::array<uint32_t, 3>> rfe{{7, 0x80020100u, 0}};
            EXPECT_EQ(g_published, rfe);
        }
        EXPECT_EQ(g_rfe_escape_pending, 0);
    }
    setup_services_reset_defaults();
    diag_services_reset_defaults();
    psx_write_word(0x80000088u, 0);
}

// Each delivery leaves a record: what was pending, where it was taken and
// returned, how the handler ended and the registers it changed.
TEST_F(Delivery, EachDeliveryIsRecordedInTheContextRing)
{
    raise_vblank(0x401);
    cpu.gpr[2] = 0x22, cpu.gpr[3] = 0x33, cpu.gpr[29] = 0x801FFF00u, cpu.gpr[31] = 0x80012000u;
    g_rec.action = [](CPUState* cpu, uint32_t) {
        cpu->gpr[2] = 0xA2, cpu->gpr[3] = 0xA3, cpu->gpr[31] = 0xA31;
        psx_write_word(0x1F801070u, ~1u);
    };
    cpu.pc = 0x80012340u;
    const uint64_t seq = g_irqctx_seq;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    ASSERT_EQ(g_irqctx_seq, seq + 1);
    const PsxIrqCtx& c = g_irqctx_ring[seq % PSX_IRQCTX_ENTRIES];
    EXPECT_EQ(c.seq, seq);
    EXPECT_EQ(c.istat & 1, 1u);
    EXPECT_EQ(c.imask, 1u);
    EXPECT_EQ(c.sr, 0x401u);
    EXPECT_EQ(c.vblank, 1u);
    EXPECT_EQ(c.take_pc, 0x80012340u);
    EXPECT_EQ(c.real_epc, 0x80012340u);
    EXPECT_EQ(c.exit_pc, 0x80012340u);
    EXPECT_EQ(c.exit_reason, 0u);
    EXPECT_EQ(c.same_thread, 1u);
    EXPECT_EQ(c.restored, 1u);
    EXPECT_EQ(c.entry_sp, 0x801FFF00u);
    const uint32_t got[6] = {c.v0_exit, c.v0_saved, c.v1_exit, c.v1_saved, c.ra_exit, c.ra_saved};
    const uint32_t want[6] = {0xA2, 0x22, 0xA3, 0x33, 0xA31, 0x80012000u};
    for (int i = 0; i < 6; ++i) EXPECT_EQ(got[i], want[i]) << i;
}

// A handler left by an RFE (or a system call) to where the current thread's
// saved PC points, not back to the EPC, resumes there through the scheduler
// with the registers the handler left, unless it only stepped over the GTE
// command at the EPC. Nothing of this for a plain return, a handler entered
// with a safe resume PC or inside another handler, a changed or missing
// thread, or while the shadow comparison bails.
TEST_F(Delivery, AnRfeLandingElsewhereResumesThroughTheScheduler)
{
    enum Exit { RFE, SYSCALL, PLAIN };
    enum Kind { PLAIN_CASE, SAFE_RESUME, BAIL, NO_THREAD, OTHER_THREAD, NESTED, HLE_OFF, SELFCHECK };
    struct Case {
        const char* what;
        uint32_t word_at_epc, land;
        bool saved_is_land;  // the thread's saved PC (else 0x80020200)
        Exit exit;
        Kind kind;
        bool resumed;
    };
    constexpr uint32_t EPC = 0x80020040u;
    static const Case cases[] = {
        {"at the saved PC", 0, 0x80020100u, true, RFE, PLAIN_CASE, true},
        {"over a GTE command", 0x4A000001u, EPC + 4, true, RFE, PLAIN_CASE, false},
        {"over the first GTE command word", 0x4A000000u, EPC + 4, true, RFE, PLAIN_CASE, false},
        {"over the last GTE command word", 0x4BFFFFFFu, EPC + 4, true, RFE, PLAIN_CASE, false},
        {"past a word after the GTE commands", 0x4C000000u, EPC + 4, true, RFE, PLAIN_CASE, true},
        {"past a word before the GTE commands", 0x49FFFFFFu, EPC + 4, true, RFE, PLAIN_CASE, true},
        {"two words past a GTE command", 0x4A000001u, EPC + 8, true, RFE, PLAIN_CASE, true},
        {"back at the EPC", 0, EPC, true, RFE, PLAIN_CASE, false},
        {"the saved PC elsewhere", 0, 0x80020100u, false, RFE, PLAIN_CASE, false},
        {"a system call", 0, 0x80020100u, true, SYSCALL, PLAIN_CASE, true},
        {"a plain return", 0, 0x80020100u, true, PLAIN, PLAIN_CASE, false},
        {"a safe resume PC at the entry", 0, 0x80020100u, true, RFE, SAFE_RESUME, false},
        {"the shadow comparison bails", 0, 0x80020100u, true, RFE, BAIL, false},
        {"no thread (the word the zero TCB would hold matches)", 0, 0x80020100u, true, RFE, NO_THREAD, false},
        {"another thread, not in use, made current", 0, 0x80020100u, true, RFE, OTHER_THREAD, false},
        {"a nested handler", 0, 0x80020100u, true, RFE, NESTED, false},
        {"the HLE scheduler off", 0, 0x80020100u, true, RFE, HLE_OFF, false},
        {"the self-check on (its same-thread rule)", 0, 0x80020100u, true, RFE, SELFCHECK, true},
    };
    struct Seen {
        int went_on, landed;
        uint32_t r8_landed;
        int32_t interp_landed;
    };
    static Seen s_seen;
    static const Case* s_case;
    static Delivery* s_test;
    s_test = this;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_case = &c;
        s_seen = Seen{};
        interrupt_delivery_reset();
        g_rec = Recorder{};
        install_bail_and_scheduler(c.kind == BAIL, c.kind == HLE_OFF);
        PsxStateServices st{};
        st.psx_selfcheck_enabled = c.kind == SELFCHECK ? [] { return int32_t(1); } : [] { return int32_t(0); };
        state_services_install(&st);
        make_kernel(tcb(0));
        psx_write_word(0x1F801074u, 1);
        psx_write_word(EPC, c.word_at_epc);
        psx_write_word(0x80000088u, c.land);  // a zero TCB's saved PC
        g_rec.action = [](CPUState* cpu, uint32_t pc) {
            const Case& c = *s_case;
            if (pc == 0x80020000u) {
                if (c.kind == NO_THREAD) psx_write_word(PCB_PTR, 0);
                psx_irq_raise(0, 0);
                cpu->cop0[cop0::SR] = 0x401;
                g_dirty_interp_active = 1;
                cpu->gpr[8] = 0x88;
                if (c.kind == SAFE_RESUME) g_dirty_safe_resume_pc = EPC;
                cpu->pc = EPC;
                psx_check_interrupts_at(cpu, EPC);
                g_dirty_safe_resume_pc = 0;
                ++s_seen.went_on;
            } else if (pc == c.land) {
                ++s_seen.landed;
                s_seen.r8_landed = cpu->gpr[8];
                s_seen.interp_landed = g_dirty_interp_active;
            } else if (pc == 0) {
                psx_write_word(0x1F801070u, ~1u);
                if (c.kind == NESTED && psx_exception_nest_depth() == 1) {
                    cpu->cop0[cop0::SR] |= 1;
                    psx_irq_raise(0, 0);
                    psx_check_interrupts_at(cpu, 0x80000090u);
                    cpu->cop0[cop0::SR] &= ~1u;
                    return;
                }
                const uint32_t thread = c.kind == OTHER_THREAD ? s_test->tcb(1) : s_test->tcb(0);
                if (c.kind == OTHER_THREAD) {
                    psx_write_word(thread, 0);
                    psx_sched_set_current_tcb(cpu, thread);
                }
                psx_write_word(thread + TCB_PC, c.saved_is_land ? c.land : 0x80020200u);
                cpu->gpr[8] = 0xDEAD;
                cpu->pc = c.land;
                if (c.exit == RFE) {
                    psx_rfe_mark_escape();
                    psx_rfe_escape_check(cpu);
                } else if (c.exit == SYSCALL) {
                    g_exc_escape_reason = ESCAPE_SYSCALL;
                    psx_exception_longjmp();
                }
            }
        };
        cpu.pc = 0x80020000u;
        psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
        psx_scheduler_run(&cpu);
        if (c.kind == HLE_OFF) {
            psx_sched_reset_for_tests();
            psx_hle_scheduler_set_default(1);
        }
        state_services_reset_defaults();
        EXPECT_EQ(s_seen.went_on, c.resumed ? 0 : 1) << "the interrupted code goes on";
        EXPECT_EQ(s_seen.landed, c.resumed ? 1 : 0);
        if (c.resumed) {
            EXPECT_EQ(s_seen.r8_landed, 0xDEADu) << "the handler's registers";
            EXPECT_EQ(s_seen.interp_landed, 0);
        }
    }
    setup_services_reset_defaults();
    psx_write_word(0x1F801070u, 0);
    psx_write_word(0x80000088u, 0);
}

// Where the delivery is taken and what the EPC is when the scheduler resumes
// at top level (after a state load): with no resume PC the CPU's pc stands in
// when it can be resumed at. With the sentinel as EPC, a handler that escapes
// by RFE or system call with the thread unchanged is taken back into the
// context, which goes on at the resume PC (else the last check's PC) at top
// level and nowhere (pc 0) otherwise; one that returns plainly keeps its pc.
TEST_F(Delivery, TheSentinelStandsInForAResumePcThatCannotBeResumedAt)
{
    enum Exit { PLAIN, RFE, SYSCALL };
    struct Case {
        const char* what;
        bool top_level, kernel;
        uint32_t resume, pc;  // the resume PC of the check (0: none) and the CPU's pc
        Exit exit;
        bool nested_check;  // the handler makes a check of its own at 0x80000090
        uint32_t epc, take_pc;
        bool restored;
        uint32_t pc_after;
        bool to_unused_thread = false;  // the handler makes another thread, not in use, current
    };
    constexpr uint32_t S = 0x80000048u, LEFT = 0x80012000u;
    static const Case cases[] = {
        {"top level, no resume PC", true, true, 0, 0x80012400u, PLAIN, false, 0x80012400u, 0x80012400u, false, LEFT},
        {"top level, a resume PC", true, true, 0x80012340u, 0x80012400u, PLAIN, false, 0x80012340u, 0x80012340u, false,
         LEFT},
        {"top level, a misaligned resume PC", true, true, 0x80012342u, 0x80012400u, PLAIN, false, S, 0x80012342u, true,
         LEFT},
        {"top level, a pc past RAM", true, true, 0, 0x80300000u, PLAIN, false, S, 0x80300000u, true, LEFT},
        {"not at top level, no resume PC", false, true, 0, 0x80012400u, PLAIN, false, S, 0, true, LEFT},
        {"an RFE, top level: the resume PC", true, true, 0x80012342u, 0x80012400u, RFE, true, S, 0x80012342u, true,
         0x80012342u},
        {"an RFE, top level: the last check", true, true, 0, 0x80300000u, RFE, true, S, 0x80300000u, true, 0x80000090u},
        {"an RFE, not at top level", false, true, 0, 0x80012400u, RFE, false, S, 0, true, 0},
        {"a system call, not at top level", false, true, 0, 0x80012400u, SYSCALL, false, S, 0, true, 0},
        {"an RFE without a thread", false, false, 0, 0x80012400u, RFE, false, S, 0, false, LEFT},
        {"an RFE after a switch", false, true, 0, 0x80012400u, RFE, false, S, 0, false, LEFT, true},
    };
    static const Case* s_case;
    static bool s_done;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_case = &c;
        s_done = false;
        interrupt_delivery_reset();
        g_rec = Recorder{};
        if (c.kernel) make_kernel(tcb(0));
        psx_write_word(0x1F801074u, 1);
        psx_write_word(S, 0x1234);
        g_rec.action = [](CPUState* cpu, uint32_t pc) {
            const Case& c = *s_case;
            if (pc == 0) {
                psx_write_word(0x1F801070u, ~1u);
                cpu->gpr[9] = 0;
                // The thread's saved PC where the context resumes: no RFE landing elsewhere.
                if (c.kernel && c.resume) psx_write_word(0x80100000u + TCB_PC, c.resume);
                if (c.to_unused_thread) {
                    psx_write_word(0x80100000u + TCB_STRIDE, 0);
                    psx_sched_set_current_tcb(cpu, 0x80100000u + TCB_STRIDE);
                }
                if (c.nested_check) {
                    cpu->cop0[cop0::SR] |= 1;
                    psx_check_interrupts_at(cpu, 0x80000090u);
                    cpu->cop0[cop0::SR] &= ~1u;
                }
                cpu->pc = LEFT;
                if (c.exit == RFE) {
                    psx_rfe_mark_escape();
                    psx_rfe_escape_check(cpu);
                } else if (c.exit == SYSCALL) {
                    g_exc_escape_reason = ESCAPE_SYSCALL;
                    psx_exception_longjmp();
                }
                return;
            }
            if (s_done) return;
            if (c.top_level && pc == 0x80020000u) psx_scheduler_resume_at(0x80020100u);
            s_done = true;
            psx_irq_raise(0, 0);
            cpu->cop0[cop0::SR] = 0x401;
            cpu->gpr[9] = 0x99;
            cpu->pc = c.pc;
            psx_irq_clear_resume_latches();
            if (c.resume) {
                psx_check_interrupts_at(cpu, c.resume);
            } else {
                psx_check_interrupts(cpu);
            }
        };
        cpu.pc = 0x80020000u;
        psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
        const uint64_t seq = g_irqctx_seq;
        psx_scheduler_run(&cpu);
        psx_scheduler_top_level_resume_clear();
        ASSERT_EQ(g_irqctx_seq, seq + 1);
        const PsxIrqCtx& ctx = g_irqctx_ring[seq % PSX_IRQCTX_ENTRIES];
        EXPECT_EQ(ctx.real_epc, c.epc);
        EXPECT_EQ(ctx.take_pc, c.take_pc);
        EXPECT_EQ(word(S), c.epc == S ? 0u : 0x1234u);
        EXPECT_EQ(cpu.gpr[9], c.restored ? 0x99u : 0u);
        EXPECT_EQ(cpu.pc, c.pc_after);
        psx_write_word(PCB_PTR, 0);
    }
    psx_write_word(0x1F801070u, 0);
}

// The delay-slot check gives the safe resume PC back, leaves the CPU at the
// branch, and puts it there too when a handler left no PC.
TEST_F(Delivery, DelaySlotCheckLeavesTheCpuAtTheBranch)
{
    g_dirty_safe_resume_pc = 0x80015000u;
    EXPECT_EQ(psx_check_interrupts_delay_slot(&cpu, 0x80012344u, 0x80012400u, 0, 0), 0) << "nothing pending";
    EXPECT_EQ(g_dirty_safe_resume_pc, 0x80015000u);
    EXPECT_EQ(cpu.pc, 0x80012340u);
    EXPECT_EQ(interrupts_source_irq_slot_live(), 0);

    raise_vblank(0x401);
    g_rec.action = [](CPUState* cpu, uint32_t) {
        psx_write_word(0x1F801070u, ~1u);
        cpu->pc = 0;
    };
    EXPECT_EQ(psx_check_interrupts_delay_slot(&cpu, 0x80012344u, 0x80012400u, 0, 0), 1);
    ASSERT_EQ(g_rec.states.size(), 1u);
    EXPECT_EQ(g_rec.states[0].cop0[cop0::CAUSE] & 0xF0000000u, 0x80000000u) << "BD only: not taken, CE 0";
    EXPECT_EQ(g_rec.states[0].cop0[cop0::CAUSE] & 0xFFu, 0u);
    EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], 0x80012340u) << "the branch, not the safe resume PC";
    EXPECT_EQ(cpu.pc, 0x80012340u);
    EXPECT_EQ(g_dirty_safe_resume_pc, 0x80015000u);
    EXPECT_EQ(interrupts_source_irq_slot_live(), 0);
    // A handler that left a PC keeps it.
    interrupt_delivery_reset();
    raise_vblank(0x401);
    g_rec.action = [](CPUState* cpu, uint32_t) {
        psx_write_word(0x1F801070u, ~1u);
        cpu->pc = 0x80012348u;
    };
    EXPECT_EQ(psx_check_interrupts_delay_slot(&cpu, 0x80012344u, 0x80012400u, 0, 0), 1);
    EXPECT_EQ(cpu.pc, 0x80012348u);
    g_dirty_safe_resume_pc = 0;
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
    static std::array<int32_t, 2> s_in_thread1;
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    psx_write_word(0x1F801074u, 1);
    static Delivery* s_test;
    s_test = this;
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc == 0x80020000u) {
            // Native code inside a call takes a VBlank whose handler switches threads.
            EXPECT_EQ(defer_switch_in_dispatch(cpu), 1);
            EXPECT_EQ(psx_sched_current_tcb(cpu), s_test->tcb(0)) << "the old thread stays current for now";
            EXPECT_EQ(cpu->pc, 0x80020040u);
            EXPECT_EQ(psx_interrupt_delivery_needed(cpu), 1) << "a deferred switch wants the next check";
            // The next check outside the handler completes it through the
            // scheduler, also with an interrupt pending that SR refuses.
            g_psx_dispatch_depth = 0;
            psx_irq_raise(0, 0);
            cpu->cop0[cop0::SR] = 0x400;
            g_dirty_interp_active = 1;
            psx_check_interrupts_at(cpu, 0x80020080u);
            ADD_FAILURE() << "the completed switch leaves through the scheduler";
        } else if (pc == 0) {
            // The guest handler: its kernel makes thread 1 current and acknowledges.
            psx_sched_set_current_tcb(cpu, s_test->tcb(1));
            psx_write_word(0x1F801070u, ~1u);
        } else if (pc == 0x80030000u) {
            s_in_thread1 = {g_dirty_interp_active, int32_t(psx_compiled_irq_resume_pc())};
        }
    };
    s_in_thread1 = {-1, -1};
    cpu.pc = 0x80020000u;
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    psx_scheduler_run(&cpu);
    EXPECT_EQ(s_in_thread1, (std::array<int32_t, 2>{0, 0})) << "no interpreter, no compiled resume PC";
    ASSERT_GE(g_rec.pcs.size(), 3u);
    EXPECT_EQ(g_rec.pcs[1], 0u) << "the handler ran";
    EXPECT_EQ(g_rec.pcs[2], 0x80030000u) << "then thread 1 was dispatched";
    EXPECT_EQ(word(tcb(0) + TCB_PC), 0x80020080u) << "thread 0 resumes where the check ran";
    EXPECT_EQ(psx_defer_switch_pending(), 0);
}

// Interpreted code meets a deferred thread switch at its safe points: entered
// with one pending (outside a handler), the dispatch checks at once and the
// switch completes there, even with SR refusing the interrupt; one that still
// waits (here with the HLE scheduler off) ends the dispatch at the next
// control transfer, before the target's first instruction, so that the
// native caller's check can complete it.
TEST_F(Delivery, InterpretedCodeMeetsADeferredSwitchAtItsSafePoints)
{
    make_kernel(tcb(0));
    psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
    psx_write_word(0x1F801074u, 1);
    constexpr uint32_t CODE = 0x80021000u, TARGET = CODE + 16;
    const uint32_t words[] = {0x08000000u | ((TARGET & 0x0FFFFFFFu) >> 2), 0, 0, 0,  // j TARGET
                              0x24020007u, 0x03E00008u, 0};                          // addiu v0, r0, 7; jr ra
    for (uint32_t i = 0; i < std::size(words); ++i) psx_write_word(CODE + 4 * i, words[i]);
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, sizeof words);
    static Delivery* s_test;
    struct Seen {
        int deferred, waiting;
        uint32_t pc, v0;
    };
    static Seen s_seen;
    s_seen = Seen{-1, -1, 0, 0};
    s_test = this;
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc == 0x80020000u) {
            s_seen.deferred = defer_switch_in_dispatch(cpu);
            g_psx_dispatch_depth = 0;
            cpu->cop0[cop0::SR] = 0x400;
            psx_sched_reset_for_tests();
            psx_hle_scheduler_set_default(0);
            cpu->gpr[2] = 0;
            dirty_ram_dispatch(cpu, CODE, guest_test::RETURN_MAGIC);
            s_seen.pc = cpu->pc, s_seen.v0 = cpu->gpr[2];
            s_seen.waiting = psx_defer_switch_pending();
            psx_sched_reset_for_tests();
            psx_hle_scheduler_set_default(1);
            psx_irq_raise(0, 0);
            dirty_ram_dispatch(cpu, CODE, guest_test::RETURN_MAGIC);
            ADD_FAILURE() << "the completed switch leaves through the scheduler";
        } else if (pc == 0) {
            psx_sched_set_current_tcb(cpu, s_test->tcb(1));
            psx_write_word(0x1F801070u, ~1u);
        }
    };
    cpu.pc = 0x80020000u;
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    psx_scheduler_run(&cpu);
    EXPECT_EQ(s_seen.deferred, 1);
    EXPECT_EQ(s_seen.waiting, 1);
    EXPECT_EQ(s_seen.pc, TARGET) << "the dispatch ended at the jump";
    EXPECT_EQ(s_seen.v0, 0u) << "before the target's first instruction";
    ASSERT_GE(g_rec.pcs.size(), 3u);
    EXPECT_EQ(g_rec.pcs.back(), 0x80030000u) << "thread 1 was dispatched";
    EXPECT_EQ(word(tcb(0) + TCB_PC), CODE) << "thread 0 resumes at the dispatch's entry";
    EXPECT_EQ(psx_defer_switch_pending(), 0);
    g_psx_dispatch_depth = 0;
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
        int deferred, after_pump, after_bad_pc, after_sentinel, after_bail, after_hle_off, after_change;
    };
    static Seen s_seen;
    s_seen = Seen{};
    s_test = this;
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc == 0x80020000u) {
            s_seen.deferred = defer_switch_in_dispatch(cpu);
            g_psx_dispatch_depth = 0;
            g_cosim_dirty_pump_site = 2;
            psx_check_interrupts_at(cpu, 0x80020080u);
            g_cosim_dirty_pump_site = 0;
            s_seen.after_pump = psx_defer_switch_pending();
            psx_check_interrupts_at(cpu, 0x80020082u);  // misaligned
            s_seen.after_bad_pc = psx_defer_switch_pending();
            psx_check_interrupts_at(cpu, 0x80000048u);  // the sentinel cannot be resumed at
            s_seen.after_sentinel = psx_defer_switch_pending();
            install_bail(1);
            psx_check_interrupts_at(cpu, 0x80020080u);
            setup_services_reset_defaults();
            s_seen.after_bail = psx_defer_switch_pending();
            psx_sched_reset_for_tests();
            psx_hle_scheduler_set_default(0);
            psx_check_interrupts_at(cpu, 0x80020080u);
            psx_sched_reset_for_tests();
            psx_hle_scheduler_set_default(1);
            s_seen.after_hle_off = psx_defer_switch_pending();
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
    EXPECT_EQ(s_seen.after_sentinel, 1);
    EXPECT_EQ(s_seen.after_bail, 1) << "waits while the shadow comparison bails";
    EXPECT_EQ(s_seen.after_hle_off, 1) << "waits while the HLE scheduler is off";
    EXPECT_EQ(s_seen.after_change, 0) << "dropped: the source is no longer current";
    ASSERT_EQ(g_rec.pcs.size(), 2u) << "no switch was made";
    g_psx_dispatch_depth = 0;
}

// A handler that made another thread current: deferred to the next check when
// native code is inside a call and the EPC can be resumed at (the interrupted
// context then comes back whole: registers, hi, lo, the status register as
// before the entry, the PC at the EPC); switched at once through the scheduler
// otherwise or when the guest kernel's ChangeThread made the switch; left
// alone when the new thread is not in use, the thread was not changed, there
// was no thread before or after, the shadow comparison bails, the HLE
// scheduler is off, or the handler was itself nested.
TEST_F(Delivery, AHandlersThreadSwitchIsDeferredSwitchedOrLeft)
{
    enum Handler {
        SWITCH,
        SWITCH_TO_UNUSED,
        NOTE_AND_SWITCH,
        NOTE_AND_SWITCH_TO_UNUSED,
        CLEAR_CURRENT,
        NOTE_AND_CLEAR_CURRENT,
        FIRST_THREAD,
        NESTED
    };
    struct Case {
        const char* what;
        uint32_t epc;  // the resume PC of the check (0: none)
        int32_t dispatch_depth, call_unit_depth;
        Handler handler;
        bool bail, hle_off;
        char outcome;  // 'd' deferred, 'n' switched now, '-' left alone
    };
    static const Case cases[] = {
        {"inside a call", 0x80020040u, 1, 0, SWITCH, false, false, 'd'},
        {"an EPC with bit 2 set", 0x80020044u, 1, 0, SWITCH, false, false, 'd'},
        {"inside a call unit", 0x80020040u, 0, 1, SWITCH, false, false, 'd'},
        {"outside a call", 0x80020040u, 0, 0, SWITCH, false, false, 'n'},
        {"an EPC in the first 64 KiB", 0x80001000u, 1, 0, SWITCH, false, false, 'n'},
        {"no resume PC", 0, 1, 0, SWITCH, false, false, 'n'},
        {"ChangeThread in the handler", 0x80020040u, 1, 0, NOTE_AND_SWITCH, false, false, 'n'},
        {"a new thread not in use", 0x80020040u, 1, 0, SWITCH_TO_UNUSED, false, false, '-'},
        {"ChangeThread to a thread not in use", 0x80020040u, 1, 0, NOTE_AND_SWITCH_TO_UNUSED, false, false, 'n'},
        {"the shadow comparison bails", 0x80020040u, 1, 0, SWITCH, true, false, '-'},
        {"the HLE scheduler off", 0x80020040u, 1, 0, SWITCH, false, true, '-'},
        {"no current thread after", 0x80020040u, 1, 0, CLEAR_CURRENT, false, false, '-'},
        {"ChangeThread leaving no current thread", 0x80020040u, 1, 0, NOTE_AND_CLEAR_CURRENT, false, false, '-'},
        {"no current thread before", 0x80020040u, 1, 0, FIRST_THREAD, false, false, '-'},
        {"switched by a nested handler", 0x80020040u, 1, 0, NESTED, false, false, 'd'},
    };
    struct Seen {
        bool went_on, thread1_ran, outer_went_on;
        int32_t pending, interp_in_thread1;
        uint32_t pc, r8, hi, lo, sr, current, compiled, compiled_in_thread1;
    };
    static Seen s_seen;
    static const Case* s_case;
    static Delivery* s_test;
    s_test = this;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        s_case = &c;
        s_seen = Seen{};
        interrupt_delivery_reset();
        g_rec = Recorder{};
        install_bail_and_scheduler(c.bail, c.hle_off);
        make_kernel(tcb(0));
        psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
        psx_write_word(0x1F801074u, 1);
        g_rec.action = [](CPUState* cpu, uint32_t pc) {
            const Case& c = *s_case;
            if (pc == 0x80020000u) {
                g_psx_dispatch_depth = c.dispatch_depth;
                g_psx_call_unit_depth = c.call_unit_depth;
                if (c.handler == FIRST_THREAD) psx_write_word(PCB_PTR, 0);
                psx_irq_raise(0, 0);
                cpu->cop0[cop0::SR] = 0x401;
                cpu->gpr[8] = 0x88, cpu->hi = 0x1111, cpu->lo = 0x2222;
                g_dirty_interp_active = 1;
                psx_irq_clear_resume_latches();
                psx_irq_arm_compiled_resume_pc(c.epc);
                cpu->pc = c.epc ? c.epc : 0x80020040u;
                psx_check_interrupts(cpu);
                s_seen = Seen{true, s_seen.thread1_ran, s_seen.outer_went_on, psx_defer_switch_pending(), 0,
                              cpu->pc, cpu->gpr[8], cpu->hi, cpu->lo, cpu->cop0[cop0::SR],
                              psx_sched_current_tcb(cpu), psx_compiled_irq_resume_pc(), 0};
                g_psx_dispatch_depth = 0;
                g_psx_call_unit_depth = 0;
            } else if (pc == 0x80030000u) {
                s_seen.thread1_ran = true;
                s_seen.interp_in_thread1 = g_dirty_interp_active;
                s_seen.compiled_in_thread1 = psx_compiled_irq_resume_pc();
            } else if (pc == 0) {
                psx_write_word(0x1F801070u, ~1u);
                cpu->gpr[8] = 0xDEAD, cpu->hi = 0xAAAA, cpu->lo = 0xBBBB;
                cpu->pc = 0x80001000u;  // left in the kernel: the deferral puts the context back itself
                cpu->cop0[cop0::SR] |= 1;  // the handler enables interrupts: SR is not popped on the way out
                if (c.handler == NESTED && psx_exception_nest_depth() == 1) {
                    psx_irq_raise(0, 0);
                    psx_check_interrupts_at(cpu, 0x80000090u);
                    s_seen.outer_went_on = true;
                    return;
                }
                cpu->cop0[cop0::SR] &= ~1u;
                switch (c.handler) {
                case SWITCH_TO_UNUSED:
                case NOTE_AND_SWITCH_TO_UNUSED: psx_write_word(s_test->tcb(1), 0); break;
                case FIRST_THREAD: psx_write_word(PCB_PTR, 0x80100400u); break;
                default: break;
                }
                if (c.handler == NOTE_AND_SWITCH || c.handler == NOTE_AND_SWITCH_TO_UNUSED ||
                    c.handler == NOTE_AND_CLEAR_CURRENT)
                    psx_note_changethread_in_handler_switch();
                const bool clear = c.handler == CLEAR_CURRENT || c.handler == NOTE_AND_CLEAR_CURRENT;
                psx_sched_set_current_tcb(cpu, clear ? 0 : s_test->tcb(1));
            }
        };
        cpu.pc = 0x80020000u;
        psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
        psx_scheduler_run(&cpu);
        if (c.hle_off) {
            psx_sched_reset_for_tests();
            psx_hle_scheduler_set_default(1);
        }
        EXPECT_EQ(s_seen.went_on, c.outcome != 'n');
        EXPECT_EQ(s_seen.thread1_ran, c.outcome == 'n');
        if (c.outcome == 'n') {
            EXPECT_EQ(s_seen.interp_in_thread1, 0);
            EXPECT_EQ(s_seen.compiled_in_thread1, 0u);
        } else {
            EXPECT_EQ(s_seen.pending, c.outcome == 'd' ? 1 : 0);
        }
        if (c.outcome == 'd') {
            EXPECT_EQ(s_seen.pc, c.epc);
            EXPECT_EQ(s_seen.r8, 0x88u);
            EXPECT_EQ(s_seen.hi, 0x1111u);
            EXPECT_EQ(s_seen.lo, 0x2222u);
            EXPECT_EQ(s_seen.sr, 0x401u) << "as before the entry";
            EXPECT_EQ(s_seen.current, tcb(0)) << "the old thread stays current for now";
            EXPECT_EQ(s_seen.compiled, 0u);
        }
        if (c.handler == NESTED) {
            EXPECT_TRUE(s_seen.outer_went_on) << "the nested handler left the switch to its caller";
        }
    }
    setup_services_reset_defaults();
    psx_write_word(0x1F801070u, 0);
}

// A handler interrupted by a nested delivery still resumes its own context:
// the nested entry's EPC does not stand in for the outer one.
// The nested one is not a delay-slot entry because the outer was, and its
// RFE gives the outer handler its k0 back.
TEST_F(Delivery, ANestedDeliveryLeavesTheOuterResumePoint)
{
    make_kernel(tcb(0));
    raise_vblank(0x401);
    cpu.gpr[8] = 0x88;
    static uint32_t s_inner_cause, s_outer_k0;
    g_rec.action = [](CPUState* cpu, uint32_t) {
        psx_write_word(0x1F801070u, ~1u);
        if (psx_exception_nest_depth() == 1) {
            cpu->gpr[8] = 0xDEAD;
            cpu->gpr[26] = 0xBB;
            cpu->cop0[cop0::SR] |= 1;
            psx_irq_raise(0, 0);
            psx_check_interrupts_at(cpu, 0x80000090u);
            s_outer_k0 = cpu->gpr[26];
            cpu->cop0[cop0::SR] &= ~1u;
            cpu->pc = 0x80012340u;  // back to where the outer delivery came in
            return;
        }
        s_inner_cause = cpu->cop0[cop0::CAUSE];
        cpu->gpr[26] = 0xAA;
        cpu->pc = 0x80000090u;
        psx_rfe_mark_escape();
        psx_rfe_escape_check(cpu);
    };
    const uint64_t seq = g_irqctx_seq;
    EXPECT_EQ(psx_check_interrupts_delay_slot(&cpu, 0x80012344u, 0x80012400u, 1, 0), 1);
    ASSERT_EQ(g_rec.pcs.size(), 2u) << "a nested delivery";
    EXPECT_EQ(s_inner_cause & 0xC0000000u, 0u) << "no delay-slot bits for the nested entry";
    EXPECT_EQ(s_outer_k0, 0xBBu) << "the outer handler's k0";
    EXPECT_EQ(cpu.gpr[8], 0x88u) << "the interrupted context comes back";
    const PsxIrqCtx& outer = g_irqctx_ring[seq % PSX_IRQCTX_ENTRIES];
    EXPECT_EQ(outer.real_epc, 0x80012340u);
    EXPECT_EQ(outer.same_thread, 1u);
    psx_write_word(0x1F801070u, 0);
}

// A handler's ChangeThread note lasts one delivery: the next handler's switch
// inside a call is deferred again.
TEST_F(Delivery, AChangeThreadNoteIsForgottenWithItsHandler)
{
    make_kernel(tcb(0));
    psx_write_word(0x1F801074u, 1);
    static int s_round;
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc != 0) return;
        psx_write_word(0x1F801070u, ~1u);
        if (s_round == 0) {
            psx_note_changethread_in_handler_switch();  // the thread stays the same
        } else {
            psx_sched_set_current_tcb(cpu, 0x80100000u + TCB_STRIDE);
        }
    };
    for (s_round = 0; s_round < 2; ++s_round) {
        psx_advance_cycles(128);  // past the cool-down of the first
        psx_irq_raise(0, 0);
        cpu.cop0[cop0::SR] = 0x401;
        g_psx_dispatch_depth = 1;
        cpu.pc = 0x80020040u;
        psx_check_interrupts_at(&cpu, 0x80020040u);
        g_psx_dispatch_depth = 0;
    }
    EXPECT_EQ(g_rec.pcs.size(), 2u);
    EXPECT_EQ(psx_defer_switch_pending(), 1);
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));
}

// PSX_DEFER_SWITCH, read once (a fresh process each): "0" makes a handler's
// thread switch inside a call happen at once through the scheduler.
TEST_F(DeliveryDeathTest, DeferSwitchFromTheEnvironment)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    static Delivery* s_test;
    s_test = this;
    for (const char* value : {"0", "1", ""}) {
        const bool deferred = value[0] != '0';
        EXPECT_EXIT(
            {
                ::setenv("PSX_DEFER_SWITCH", value, 1);
                make_kernel(tcb(0));
                psx_write_word(tcb(1) + TCB_PC, 0x80030000u);
                psx_write_word(0x1F801074u, 1);
                static int s_deferred;
                s_deferred = -1;
                g_rec.action = [](CPUState* cpu, uint32_t pc) {
                    if (pc == 0x80020000u) {
                        s_deferred = defer_switch_in_dispatch(cpu);
                        g_psx_dispatch_depth = 0;
                        std::_Exit(s_deferred == 1 ? 10 : 11);
                    } else if (pc == 0) {
                        psx_sched_set_current_tcb(cpu, s_test->tcb(1));
                        psx_write_word(0x1F801070u, ~1u);
                    } else if (pc == 0x80030000u) {
                        std::_Exit(12);  // switched at once
                    }
                };
                cpu.pc = 0x80020000u;
                psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
                psx_scheduler_run(&cpu);
                std::_Exit(13);
            },
            ::testing::ExitedWithCode(deferred ? 10 : 12), "")
            << "\"" << value << "\"";
    }
}

// Dispatching the exception sentinel from inside a handler leaves the handler
// at once with pc 0, uncounted.
TEST_F(Delivery, TheSentinelInsideAHandlerLeavesIt)
{
    static bool s_after;
    s_after = false;
    g_rec.action = [](CPUState* cpu, uint32_t) {
        psx_write_word(0x1F801070u, ~1u);
        cpu->pc = 0x1234;
        psx_unknown_dispatch(cpu, irq_delivery::SENTINEL, irq_delivery::SENTINEL & 0x1FFFFFFFu);
        s_after = true;
    };
    const uint64_t traps = g_sentinel_dispatch_traps, seq = g_irqctx_seq;
    raise_vblank(0x401);
    cpu.pc = 0x80012340u;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    ASSERT_EQ(g_rec.pcs.size(), 1u);
    EXPECT_FALSE(s_after);
    EXPECT_EQ(g_irqctx_ring[seq % PSX_IRQCTX_ENTRIES].exit_pc, 0u);
    EXPECT_EQ(g_sentinel_dispatch_traps, traps);
    EXPECT_EQ(psx_get_in_exception(), 0);
    psx_write_word(0x1F801070u, 0);
}

// A handler's ChangeThread switches only from the outermost handler, with the
// scheduler on and both threads real; else it is a call not taken.
TEST_F(Delivery, AHandlersChangeThreadIsNotTakenWhenNestedOrWithoutTheScheduler)
{
    struct Case {
        const char* what;
        bool hle;
        bool nested;
        uint32_t current;
    };
    const Case cases[] = {
        {"the scheduler off", false, false, 0x80100000u},
        {"a nested handler", true, true, 0x80100000u},
        {"current not a TCB", true, false, 0x80100004u},
    };
    static bool s_nested;
    for (const Case& c : cases) {
        psx_sched_reset_for_tests();
        psx_hle_scheduler_set_default(c.hle ? 1 : 0);
        interrupt_delivery_reset();
        make_kernel(c.current);
        s_nested = c.nested;
        g_changethread_handler_stats = {};
        g_rec = Recorder{};
        g_rec.action = [](CPUState* cpu, uint32_t) {
            psx_write_word(0x1F801070u, ~1u);
            if (s_nested && psx_exception_nest_depth() == 1) {
                cpu->cop0[cop0::SR] |= 1;
                psx_irq_raise(0, 0);
                psx_check_interrupts_at(cpu, 0x80000090u);
                cpu->pc = 0x80012340u;
                return;
            }
            cpu->gpr[4] = 3;
            cpu->gpr[5] = 0x801000C0u;
            cpu->pc = 0x80000100u;
            psx_syscall(cpu, 0);
        };
        raise_vblank(0x401);
        cpu.pc = 0x80012340u;
        psx_check_interrupts_at(&cpu, 0x80012340u);
        uint32_t stats[6];
        psx_changethread_in_handler_stats(stats);
        EXPECT_EQ(stats[0], 0u) << c.what << ": no switch";
        EXPECT_EQ(stats[2], 1u) << c.what << ": one call not taken";
        EXPECT_EQ(psx_sched_current_tcb(&cpu), c.current) << c.what;
        EXPECT_EQ(psx_get_in_exception(), 0) << c.what;
    }
    psx_sched_reset_for_tests();
    psx_hle_scheduler_set_default(1);
    psx_write_word(0x1F801070u, 0);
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
    static bool s_fired, s_after, s_in_call;
    static int32_t s_answer;
    s_fired = s_in_call = false;
    g_rec.action = [](CPUState* cpu, uint32_t pc) {
        if (pc == 0x80020000u && !s_fired) {
            s_fired = true;
            psx_irq_raise(0, 0);
            cpu->cop0[cop0::SR] = 0x401;
            cpu->pc = 0x80020040u;
            if (s_in_call) g_psx_dispatch_depth = 1;
            psx_check_interrupts_at(cpu, 0x80020040u);
            g_psx_dispatch_depth = 0;
        } else if (pc == 0) {
            psx_write_word(0x1F801070u, ~1u);
            cpu->cop0[cop0::CAUSE] = 0x80000400u;
            cpu->gpr[4] = 3;
            cpu->gpr[5] = s_target;
            cpu->gpr[2] = 0x77;
            cpu->pc = 0x80000100u;
            g_rfe_escape_pending = 1;  // the system call's escape replaces a pending RFE one
            s_after = false;
            s_answer = psx_syscall(cpu, 0);
            s_after = true;
        }
    };
    // Every ChangeThread in a handler leaves it at once, as a system call.
    uint64_t seq = 0;
    auto escaped = [&] {
        EXPECT_FALSE(s_after) << "the handler ran on past the call";
        EXPECT_EQ(g_rfe_escape_pending, 0);
        EXPECT_EQ(g_irqctx_ring[seq % PSX_IRQCTX_ENTRIES].exit_reason, uint32_t(irq_delivery::ESCAPE_SYSCALL));
    };
    // The running thread as target is a same-thread call.
    g_changethread_handler_stats = {};
    s_target = tcb(0);
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    seq = g_irqctx_seq;
    psx_scheduler_run(&cpu);
    escaped();
    psx_changethread_in_handler_stats(before);
    EXPECT_EQ(before[0], 0u);
    EXPECT_EQ(before[1], 1u);
    EXPECT_EQ(before[2], 0u);
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));
    // A target that is not a thread is a call not taken.
    s_fired = false;
    interrupt_delivery_reset();
    g_rec.pcs.clear();
    s_target = tcb(0) + 3;
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    seq = g_irqctx_seq;
    psx_scheduler_run(&cpu);
    escaped();
    uint32_t after[6];
    psx_changethread_in_handler_stats(after);
    EXPECT_EQ(after[0], before[0]);
    EXPECT_EQ(after[1], before[1]);
    EXPECT_EQ(after[2], before[2] + 1);
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));

    // The shadow comparison bailing: the call answers in the handler, which goes on.
    g_rec.pcs.clear();
    s_target = tcb(1);
    s_fired = false;
    interrupt_delivery_reset();
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    install_bail(1);
    psx_scheduler_run(&cpu);
    install_bail(0);
    EXPECT_TRUE(s_after);
    EXPECT_EQ(s_answer, 1);
    psx_changethread_in_handler_stats(before);
    EXPECT_EQ(before[0], after[0]);
    EXPECT_EQ(before[2], after[2]);
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(0));

    // Taken inside a call, the switch is not deferred: the target runs next.
    g_rec.pcs.clear();
    s_target = tcb(1);
    s_fired = false;
    s_in_call = true;
    s_frame_count = 7;
    interrupt_delivery_reset();
    psx_write_word(tcb(0) + TCB_PC, 0x80020000u);
    seq = g_irqctx_seq;
    psx_scheduler_run(&cpu);
    g_psx_dispatch_depth = 0;
    s_frame_count = 0;
    escaped();
    EXPECT_EQ(psx_defer_switch_pending(), 0);
    ASSERT_EQ(g_rec.pcs.size(), 3u);
    EXPECT_EQ(g_rec.pcs[2], 0x80030000u) << "the target thread runs next";
    EXPECT_EQ(psx_sched_current_tcb(&cpu), tcb(1));
    EXPECT_EQ(word(tcb(0) + TCB_PC), 0x80000104u) << "resumes after the SYSCALL";
    EXPECT_EQ(word(tcb(0) + TCB_CAUSE), 0x80000420u) << "the cause reads as a system call";
    EXPECT_EQ(word(tcb(0) + TCB_REGS + 4 * 2), 1u) << "ChangeThread answers 1";
    psx_changethread_in_handler_stats(before);
    EXPECT_EQ(before[0], after[0] + 1);
    EXPECT_EQ(before[3], 0x80020040u) << "the first switch's EPC";
    EXPECT_EQ(before[4], tcb(1)) << "and its target";
    EXPECT_EQ(before[5], 7u) << "and frame";
}

// Idle skip is shown the quiet checks made where the one before was (each is
// then the last check at its PC and cycle), and an interrupt its skip brings
// is delivered by the same check. A pending interrupt the check refuses is
// not shown to it; a full check with no enabled interrupt pending is.
TEST_F(Delivery, IdleSkipIsShownTheQuietChecks)
{
    g_idle_skip_enabled = 1;
    const uint32_t pc = 0x80012340u;
    psx_idle_skip_reset_observation();
    g_idle_skip_count = 0;
    psx_write_word(0x1F801074u, 1);
    cpu.cop0[cop0::SR] = 0x401;
    cpu.gpr[8] = 100000;
    // A countdown loop; the VBlank comes 1000 cycles after its seventh check,
    // the sixth one shown to idle skip.
    psx_advance_cycles(interrupts_cycles_to_vblank() - 1000 - 6 * 40);
    for (int check = 1; check <= 7; ++check) {
        if (check > 1) {
            psx_advance_cycles(40);
            cpu.gpr[8] -= 1;
        }
        psx_check_interrupts_at(&cpu, pc);
        EXPECT_EQ(psx_interrupts_checked_at_current_cycle(pc), check > 1 ? 1 : 0) << check;
        EXPECT_EQ(g_rec.pcs.size(), check == 7 ? 1u : 0u) << check;
    }
    EXPECT_EQ(g_idle_skip_count, 1u);

    auto loop = [&](int checks) {
        psx_idle_skip_reset_observation();
        g_idle_skip_count = 0;
        interrupts_timing_perturb("irq_cooldown");
        for (int check = 0; check < checks; ++check) {
            psx_advance_cycles(40);
            cpu.gpr[8] -= 1;
            psx_check_interrupts_at(&cpu, pc);
        }
    };
    // The VBlank left pending, refused by the cool-down: evaluations only.
    loop(12);
    EXPECT_EQ(g_idle_skip_count, 0u);
    EXPECT_EQ(g_rec.pcs.size(), 1u);
    // A software interrupt refused by the cool-down: full checks, shown.
    psx_write_word(0x1F801070u, 0);
    cpu.cop0[cop0::SR] = 0x101;
    cpu.cop0[cop0::CAUSE] = 0x100;
    loop(12);
    EXPECT_GT(g_idle_skip_count, 0u);
    cpu.cop0[cop0::CAUSE] = 0;
    g_idle_skip_enabled = -1;
    psx_write_word(0x1F801070u, 0);
}

// Cycles native code batched are committed before the check looks: a VBlank
// they reach is taken by the same check.
TEST_F(Delivery, TheCheckCommitsBatchedCyclesFirst)
{
    psx_write_word(0x1F801074u, 1);
    cpu.cop0[cop0::SR] = 0x401;
    g_psx_cyc_batch = interrupts_cycles_to_vblank();
    psx_check_interrupts_at(&cpu, 0x80012340u);
    EXPECT_EQ(g_psx_cyc_batch, 0u);
    EXPECT_EQ(g_rec.pcs.size(), 1u);
    psx_write_word(0x1F801070u, 0);
}

// An MTC0 to SR or CAUSE that leaves a software interrupt requested and
// enabled (IEc set) takes it before the next instruction: EPC is the next
// instruction, the safe resume PC is clear afterwards, and the instruction
// reports a control transfer only when the handler moved the PC.
TEST_F(Delivery, AnMtc0ThatRequestsASoftwareInterruptTakesItAtOnce)
{
    constexpr uint32_t CODE = 0x80012340u;
    const struct {
        const char* what;
        uint32_t rd, value, sr, cause;
        bool delivered, handler_moves_pc;
    } cases[] = {
        {"CAUSE bit 8, enabled", 13, 0x100, 0x101, 0, true, false},
        {"CAUSE bit 9, enabled, the handler moves on", 13, 0x200, 0x201, 0, true, true},
        {"SR enables one already requested", 12, 0x101, 0, 0x100, true, false},
        {"SR without IEc", 12, 0x100, 0, 0x100, false, false},
        {"CAUSE bit 8, only bit 9 enabled", 13, 0x100, 0x201, 0, false, false},
        {"EPC: no check", 14, 0x12345678u, 0x101, 0x100, false, false},
    };
    static bool s_moves;
    static uint32_t s_safe_inside;
    for (const int precise : {0, 1}) {
        pgxp_set_enabled(precise);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.what) + " " + std::to_string(precise));
            interrupt_delivery_reset();
            g_rec = Recorder{};
            s_moves = c.handler_moves_pc;
            g_rec.action = [](CPUState* cpu, uint32_t) {
                s_safe_inside = g_dirty_safe_resume_pc;
                cpu->cop0[cop0::CAUSE] &= ~0x300u;
                if (s_moves) cpu->pc = 0x80012400u;
            };
            psx_write_word(CODE, 0x40800000u | (8u << 16) | (c.rd << 11));  // mtc0 t0, rd
            psx_write_word(CODE + 4, 0);
            cpu.gpr[8] = c.value;
            cpu.cop0[cop0::SR] = c.sr;
            cpu.cop0[cop0::CAUSE] = c.cause;
            uint32_t next = 0;
            const int32_t r = exec_one(&cpu, CODE, &next);
            ASSERT_EQ(g_rec.states.size(), c.delivered ? 1u : 0u);
            EXPECT_EQ(g_dirty_safe_resume_pc, 0u);
            if (!c.delivered) {
                EXPECT_EQ(r, 0);
                continue;
            }
            EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], CODE + 4) << "the next instruction";
            EXPECT_EQ(s_safe_inside, 0u) << "cleared for the handler";
            EXPECT_EQ(r, c.handler_moves_pc ? 1 : 0);
            if (c.handler_moves_pc) {
                EXPECT_EQ(cpu.pc, 0x80012400u);
            }
        }
    }
    pgxp_set_enabled(0);
    cpu.cop0[cop0::CAUSE] = 0;
}

// An MTC0 in a delay slot takes its software interrupt at the branch's
// destination. Code its handler runs (here an MTC0 of its own, which takes a
// nested one, and a trapping ADD) is no longer in that slot: its next
// instruction and its trap are its own.
TEST_F(Delivery, AnMtc0InAHandlerTakenFromADelaySlotResumesAtItsOwnNextInstruction)
{
    make_kernel(tcb(0));
    constexpr uint32_t CODE = 0x80012340u, OTHER = 0x80012400u, TARGET = CODE + 4 + 16;
    psx_write_word(CODE, 0x10000004u);       // beq zero, zero, +4
    psx_write_word(CODE + 4, 0x40886800u);   // mtc0 t0, cause (the slot)
    psx_write_word(OTHER, 0x40896000u);      // mtc0 t1, sr
    psx_write_word(OTHER + 4, 0);
    psx_write_word(OTHER + 8, 0x014A5020u);  // add t2, t2, t2 (overflows)
    psx_write_word(OTHER + 12, 0);
    static uint32_t s_trap_epc, s_trap_cause;
    g_rec = Recorder{};
    g_rec.action = [](CPUState* cpu, uint32_t) {
        cpu->cop0[cop0::CAUSE] &= ~0x300u;
        if (psx_exception_nest_depth() != 1) return;
        cpu->cop0[cop0::CAUSE] |= 0x200;  // requested; the handler's MTC0 enables it
        cpu->gpr[9] = 0x201;
        uint32_t n = 0;
        exec_one(cpu, OTHER, &n);
        // A trap in the handler's own code is no delay slot's either.
        const uint32_t epc = cpu->cop0[cop0::EPC], cause = cpu->cop0[cop0::CAUSE], sr = cpu->cop0[cop0::SR];
        cpu->gpr[10] = 0x40000000u;
        exec_one(cpu, OTHER + 8, &n);
        s_trap_epc = cpu->cop0[cop0::EPC];
        s_trap_cause = cpu->cop0[cop0::CAUSE];
        cpu->cop0[cop0::EPC] = epc, cpu->cop0[cop0::CAUSE] = cause, cpu->cop0[cop0::SR] = sr;
        cpu->pc = TARGET;
    };
    cpu.gpr[8] = 0x100;
    cpu.cop0[cop0::SR] = 0x101;
    cpu.cop0[cop0::CAUSE] = 0;
    uint32_t next = 0;
    exec_one(&cpu, CODE, &next);
    ASSERT_EQ(g_rec.states.size(), 2u) << "a nested delivery";
    EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], TARGET) << "the branch's destination";
    EXPECT_EQ(g_rec.states[1].cop0[cop0::EPC], OTHER + 4) << "the handler's own next instruction";
    EXPECT_EQ(s_trap_epc, OTHER + 8);
    EXPECT_EQ(s_trap_cause & 0x8000007Cu, 12u << 2) << "an overflow, not in a delay slot";
    cpu.cop0[cop0::CAUSE] = 0;
    cpu.cop0[cop0::SR] = 0;
}

// An MTC0 that requests a software interrupt the SR enables takes it at the
// same cycle, stepped or on the fast run, from a cold cache and a warm one
// and fetched past the cache from KSEG1: the run brings its clock up before a
// COP0 move.
TEST_F(Delivery, AnMtc0SoftwareInterruptIsTakenAtTheSameCycleOnEitherPath)
{
    make_kernel(tcb(0));
    constexpr uint32_t CODE = 0x80012800u;
    for (uint32_t i = 0; i < 8; ++i) psx_write_word(CODE + 4 * i, 0x25290001u);  // addiu t1, t1, 1
    psx_write_word(CODE + 32, 0x40886800u);                                      // mtc0 t0, cause
    psx_write_word(CODE + 36, 0);
    psx_write_word(CODE + 40, 0x03E00008u);  // jr ra
    psx_write_word(CODE + 44, 0);
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 48);
    static uint64_t s_at;
    static uint32_t s_epc;
    g_rec = Recorder{};
    g_rec.action = [](CPUState* cpu, uint32_t) {
        s_at = psx_get_cycle_count();
        s_epc = cpu->cop0[cop0::EPC];
        cpu->cop0[cop0::CAUSE] &= ~0x300u;
        cpu->pc = s_epc;
    };
    for (const uint32_t base : {CODE, CODE | 0xA0000000u}) {
        uint64_t took[2][2] = {};
        for (const bool stepping : {false, true}) {
            psx_icache_reset();
            for (int round = 0; round < 2; ++round) {
                g_psx_cpu_step_boundary_callback =
                    stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
                std::memset(cpu.load_stall, 0, sizeof cpu.load_stall);
                cpu.load_stall_reg = 0;
                cpu.load_last_dest = PSX_LOAD_NO_DEST;
                cpu.gpr[8] = 0x100, cpu.gpr[9] = 0;
                cpu.cop0[cop0::SR] = 0x101;
                cpu.cop0[cop0::CAUSE] = 0;
                s_at = 0, s_epc = 0;
                interrupt_delivery_reset();  // no cooldown left by the round before
                const uint64_t start = psx_get_cycle_count();
                call(base);
                g_psx_cpu_step_boundary_callback = nullptr;
                const std::string at =
                    std::to_string(base >> 29) + (stepping ? " stepping" : " fast") + " round " + std::to_string(round);
                EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC) << at;
                EXPECT_EQ(cpu.gpr[9], 8u) << at;
                EXPECT_EQ(s_epc, base + 36) << at;
                ASSERT_GT(s_at, start) << at;
                took[stepping][round] = s_at - start;
            }
        }
        EXPECT_EQ(took[0][0], took[1][0]) << base;
        EXPECT_EQ(took[0][1], took[1][1]) << base;
    }
    cpu.cop0[cop0::SR] = 0;
    cpu.cop0[cop0::CAUSE] = 0;
}

// A software interrupt an MTC0 in a branch's delay slot requests is taken
// after the slot, its EPC naming where the branch goes (the target when
// taken, the word after the slot when not); the code resumes where the
// handler says, its own EPC or somewhere else, and the branch does not move
// it again. Stepped, on the fast run from a cold and a warm cache, and from
// KSEG1; a step hook the handler installs sees the first instruction it
// resumes at, the fast run having left its shortcuts.
TEST_F(Delivery, ASoftwareInterruptFromADelaySlotResumesWhereItsHandlerSays)
{
    make_kernel(tcb(0));
    constexpr uint32_t CODE = 0x80012900u;
    static uint32_t s_epc, s_resume, s_first_hooked;
    static uint64_t s_at;
    g_rec = Recorder{};
    g_rec.action = [](CPUState* cpu, uint32_t) {
        s_at = psx_get_cycle_count();
        s_epc = cpu->cop0[cop0::EPC];
        cpu->cop0[cop0::CAUSE] &= ~0x300u;
        cpu->pc = s_resume ? s_resume : s_epc;
        if (!g_psx_cpu_step_boundary_callback)
            g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t pc, uint64_t) {
                if (!s_first_hooked) s_first_hooked = pc;
            };
    };
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x80);
    for (const bool taken : {true, false}) {
        const uint32_t words[] = {taken ? 0x10000004u : 0x14000004u,  // beq / bne zero, zero, +20
                                  0x40886800u,                       // mtc0 t0, cause (the slot)
                                  0x25290001u, 0x03E00008u, 0,       // addiu t1, t1, 1; jr ra
                                  0x25290002u, 0x03E00008u, 0};      // the target: addiu t1, t1, 2; jr ra
        for (uint32_t i = 0; i < std::size(words); ++i) psx_write_word(CODE + 4 * i, words[i]);
        psx_write_word(CODE + 0x40, 0x25290004u);  // elsewhere: addiu t1, t1, 4; jr ra
        psx_write_word(CODE + 0x44, 0x03E00008u);
        psx_write_word(CODE + 0x48, 0);
        for (const uint32_t base : {CODE, CODE | 0xA0000000u}) {
            for (const bool elsewhere : {false, true}) {
                uint64_t took[2][2] = {};
                for (const bool stepping : {false, true}) {
                    psx_icache_reset();
                    for (int round = 0; round < 2; ++round) {
                        const std::string at = std::string(taken ? "taken" : "not taken") + " " +
                                               std::to_string(base >> 29) + (elsewhere ? " elsewhere" : "") +
                                               (stepping ? " stepping" : " fast") + " round " + std::to_string(round);
                        g_psx_cpu_step_boundary_callback =
                            stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
                        std::memset(cpu.load_stall, 0, sizeof cpu.load_stall);
                        cpu.load_stall_reg = 0;
                        cpu.load_last_dest = PSX_LOAD_NO_DEST;
                        cpu.gpr[8] = 0x100, cpu.gpr[9] = 0;
                        cpu.cop0[cop0::SR] = 0x101;
                        cpu.cop0[cop0::CAUSE] = 0;
                        s_epc = 0, s_at = 0, s_first_hooked = 0;
                        s_resume = elsewhere ? base + 0x40 : 0;
                        interrupt_delivery_reset();
                        const uint64_t start = psx_get_cycle_count();
                        call(base);
                        g_psx_cpu_step_boundary_callback = nullptr;
                        EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC) << at;
                        EXPECT_EQ(s_epc, taken ? base + 20 : base + 8) << at;
                        EXPECT_EQ(cpu.gpr[9], elsewhere ? 4u : taken ? 2u : 1u) << at;
                        ASSERT_GT(s_at, start) << at;
                        if (!stepping) {
                            EXPECT_EQ(s_first_hooked, elsewhere ? base + 0x40 : s_epc) << at;
                        }
                        took[stepping][round] = s_at - start;
                    }
                }
                EXPECT_EQ(took[0][0], took[1][0]) << taken << " " << base << " " << elsewhere;
                EXPECT_EQ(took[0][1], took[1][1]) << taken << " " << base << " " << elsewhere;
            }
        }
    }
    cpu.cop0[cop0::SR] = 0;
    cpu.cop0[cop0::CAUSE] = 0;
}

// A device that raises an interrupt mid-loop has it taken at the same
// instruction stepped and on the fast run from a warm cache.
namespace irq_edge {
uint64_t due = 0;
bool raised = false;
const PsxClockDevice kDevice = {
    "irq edge",
    [] {
        const uint64_t now = psx_get_cycle_count();
        return raised ? psxclock::NO_EVENT : due > now ? uint32_t(due - now) : 0u;
    },
    [](uint32_t) {
        if (raised || psx_get_cycle_count() < due) return;
        raised = true;
        psx_irq_raise(0, 0);
    },
    nullptr};
}  // namespace irq_edge

TEST_F(Delivery, ADeviceInterruptIsTakenAtTheSameInstructionOnEitherPath)
{
    namespace ie = irq_edge;
    make_kernel(tcb(0));
    constexpr uint32_t CODE = 0x80012A00u;
    const uint32_t words[] = {0x25290001u, 0x152AFFFEu, 0, 0x03E00008u, 0};  // t1++ until t2; jr ra
    for (uint32_t i = 0; i < std::size(words); ++i) psx_write_word(CODE + 4 * i, words[i]);
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, sizeof words);
    static uint32_t s_epc, s_count;
    g_rec = Recorder{};
    g_rec.action = [](CPUState* cpu, uint32_t) {
        s_epc = cpu->cop0[cop0::EPC];
        s_count = cpu->gpr[9];
        psx_write_word(0x1F801070u, ~1u);
        cpu->pc = s_epc;
    };
    for (const uint32_t offset : {40u, 41u, 42u, 100u, 301u}) {
        uint32_t seen[2][2] = {};
        for (const bool stepping : {false, true}) {
            g_psx_cpu_step_boundary_callback =
                stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
            psx_icache_reset();
            cpu.gpr[9] = 0, cpu.gpr[10] = 2;
            cpu.cop0[cop0::SR] = 0;
            call(CODE);  // warm: the loop then runs in the fast run itself
            cpu.gpr[9] = 0, cpu.gpr[10] = 200;
            interrupt_delivery_reset();
            psx_write_word(0x1F801070u, 0);
            psx_write_word(0x1F801074u, 1);
            cpu.cop0[cop0::SR] = 0x401;
            cpu.cop0[cop0::CAUSE] = 0;
            ie::raised = false;
            s_epc = 0, s_count = 0;
            psx_devices_mmio_sync();
            ie::due = psx_get_cycle_count() + offset;
            psx_clock_register(psxclock::SLOT_SIO, &ie::kDevice);
            psx_devices_recompute_deadline();
            call(CODE);
            psx_clock_register(psxclock::SLOT_SIO, nullptr);
            const std::string at = std::to_string(offset) + (stepping ? " stepping" : " fast");
            EXPECT_TRUE(ie::raised) << at;
            EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC) << at;
            EXPECT_EQ(cpu.gpr[9], 200u) << at;
            EXPECT_NE(s_epc, 0u) << at;
            seen[stepping][0] = s_epc;
            seen[stepping][1] = s_count;
            psx_write_word(0x1F801074u, 0);
            cpu.cop0[cop0::SR] = 0;
        }
        EXPECT_EQ(seen[0][0], seen[1][0]) << offset << " EPC";
        EXPECT_EQ(seen[0][1], seen[1][1]) << offset << " increments before it";
    }
    g_psx_cpu_step_boundary_callback = nullptr;
}

// Under the reference timing, interpreted code is offered a pending interrupt
// before each instruction: one pending when the code is entered is taken
// before its first instruction, except where that is a COP2 instruction,
// which runs first (the interrupt is taken before the next).
TEST_F(Delivery, TheReferenceTimingOffersAnInterruptBeforeEachInstruction)
{
    make_kernel(tcb(0));
    constexpr uint32_t CODE = 0x80012B00u;
    static uint32_t s_epc, s_count, s_calls;
    g_rec = Recorder{};
    g_rec.action = [](CPUState* cpu, uint32_t) {
        ++s_calls;
        s_epc = cpu->cop0[cop0::EPC];
        s_count = cpu->gpr[9];
        psx_write_word(0x1F801070u, ~1u);
        cpu->pc = s_epc;
    };
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 32);
    for (const bool cop2_first : {false, true}) {
        psx_write_word(CODE, cop2_first ? 0x48084800u /* mfc2 t0, ir1 */ : 0x25290001u);
        psx_write_word(CODE + 4, 0x25290001u);  // addiu t1, t1, 1
        psx_write_word(CODE + 8, 0x03E00008u);
        psx_write_word(CODE + 12, 0);
        psx_icache_reset();  // the reference timing runs what the cache holds
        interrupt_delivery_reset();
        s_epc = 0, s_count = 99, s_calls = 0;
        cpu.gpr[9] = 0;
        raise_vblank(0x40000401u);
        g_psx_reference_timing_on = 1;
        call(CODE);
        g_psx_reference_timing_on = 0;
        cpu.cop0[cop0::SR] = 0;
        EXPECT_EQ(cpu.pc, guest_test::RETURN_MAGIC) << cop2_first;
        EXPECT_EQ(s_calls, 1u) << cop2_first;
        EXPECT_EQ(s_epc, cop2_first ? CODE + 4 : CODE) << cop2_first;
        EXPECT_EQ(s_count, 0u) << cop2_first << ": taken before the increment";
        EXPECT_EQ(cpu.gpr[9], cop2_first ? 1u : 2u) << cop2_first;
    }
    psx_write_word(0x1F801074u, 0);
}

// Under the reference timing, exec_one offers a pending interrupt before the
// instruction: taken, the instruction has not run and the handler's entry
// names it (EPC). In precise mode the instruction's own offer takes it
// instead; the normal timing, a disabled CPU and a GTE instruction (which
// the hardware does not interrupt) offer nothing.
TEST_F(Delivery, ExecOneOffersAPendingInterruptBeforeTheInstruction)
{
    constexpr uint32_t CODE = 0x80012640u, ADDIU = 0x25290001u /* addiu t1, t1, 1 */, RTPS = 0x4A180001u;
    const struct {
        const char* what;
        bool reference, precise;
        uint32_t sr, word;
        bool delivered, by_exec_one;
    } cases[] = {
        {"offered and taken", true, false, 0x401, ADDIU, true, true},
        {"normal timing", false, false, 0x401, ADDIU, false, false},
        {"precise mode: the instruction's own offer takes it", true, true, 0x401, ADDIU, true, false},
        {"interrupts disabled", true, false, 0x400, ADDIU, false, false},
        {"a GTE instruction", true, false, 0x40000401u, RTPS, false, false},
    };
    PsxStateServices st{};
    st.source_gpu_runtime_active = [] { return 1; };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.reference) state_services_install(&st);
        else state_services_reset_defaults();
        g_precise_mode = c.precise ? 1 : 0;
        interrupt_delivery_reset();
        g_rec = Recorder{};
        g_rec.action = [](CPUState*, uint32_t) { psx_write_word(0x1F801070u, ~1u); };
        psx_write_word(CODE, c.word);
        psx_icache_reset();  // the reference timing runs what the cache holds
        raise_vblank(c.sr);
        cpu.gpr[9] = 5;
        cpu.pc = 0;
        const uint64_t taken = g_sd_nd_taken;
        uint32_t next = 0;
        const int32_t r = exec_one(&cpu, CODE, &next);
        g_precise_mode = 0;
        ASSERT_EQ(g_rec.states.size(), c.delivered ? 1u : 0u);
        EXPECT_EQ(g_sd_nd_taken - taken, c.by_exec_one ? 1u : 0u);
        if (c.delivered) {
            EXPECT_EQ(r, 1);
            EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], CODE);
            EXPECT_EQ(cpu.gpr[9], 5u) << "the instruction waits for the handler";
            EXPECT_EQ(cpu.pc, CODE) << "resumed at the instruction";
        } else {
            EXPECT_EQ(r, 0);
            EXPECT_EQ(cpu.gpr[9], c.word == ADDIU ? 6u : 5u);
            EXPECT_EQ(next, CODE + 4);
        }
        psx_write_word(0x1F801070u, 0);
    }
    cpu.cop0[cop0::SR] = 0;

    state_services_reset_defaults();
}

// Under the reference timing the interpreter offers a pending interrupt in a
// branch's delay slot: the entry names the branch (EPC), whether it was taken
// (CAUSE bit 30) and where it goes (register 6: the target, or the next
// instruction when not taken).
TEST_F(Delivery, TheInterpreterOffersAnInterruptInADelaySlot)
{
    PsxStateServices st{};
    st.source_gpu_runtime_active = [] { return 1; };
    state_services_install(&st);
    const struct {
        const char* what;
        uint32_t code;  // where the branch is; its slot is a NOP
        uint32_t word;
        uint32_t cause_top, jumpdest;
    } cases[] = {
        {"BEQ taken", 0x80012340u, 0x10000004u, 0xC0000000u, 0x80012340u + 4 + 16},  // beq r0, r0, +4
        {"BNE not taken", 0x80012440u, 0x14000004u, 0x80000000u, 0x80012440u + 8},   // bne r0, r0, +4
        {"J", 0x80012540u, 0x08000000u | (0x80012580u & 0x0FFFFFFFu) >> 2, 0xC0000000u, 0x80012580u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t CODE = c.code;
        interrupt_delivery_reset();
        g_rec = Recorder{};
        psx_write_word(CODE, c.word);
        psx_write_word(CODE + 4, 0);
        psx_write_word(0x1F801074u, 1);
        cpu.cop0[cop0::SR] = 0x401;
        cpu.cop0[cop0::CAUSE] = 0;
        g_rec.action = [](CPUState*, uint32_t) { psx_write_word(0x1F801070u, ~1u); };
        // The VBlank comes while the branch itself is charged: the slot takes it.
        psx_advance_cycles(interrupts_cycles_to_vblank() - 1);
        uint32_t next = 0;
        exec_one(&cpu, CODE, &next);
        ASSERT_EQ(g_rec.states.size(), 1u);
        EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], CODE);
        EXPECT_EQ(g_rec.states[0].cop0[cop0::CAUSE] & 0xC0000000u, c.cause_top);
        EXPECT_EQ(g_rec.states[0].cop0[6], c.jumpdest);
    }
    state_services_reset_defaults();
    psx_write_word(0x1F801070u, 0);
}

// An RFE outside any handler leaves its escape mark for a check native code
// may not reach; the next delivery starts without it, so the handler is not
// ended by an RFE it never made.
TEST_F(Delivery, AStaleRfeMarkDoesNotEndTheNextHandler)
{
    raise_vblank(0x401);
    EXPECT_EQ(psx_rfe_mark_escape(), 0);
    static bool s_went_on;
    s_went_on = false;
    g_rec.action = [](CPUState* cpu, uint32_t) {
        psx_write_word(0x1F801070u, ~1u);
        cpu->pc = 0x80012000u;
        psx_rfe_escape_check(cpu);
        s_went_on = true;
    };
    cpu.pc = 0x80012340u;
    psx_check_interrupts_at(&cpu, 0x80012340u);
    ASSERT_EQ(g_rec.states.size(), 1u);
    EXPECT_TRUE(s_went_on);
    EXPECT_EQ(g_rfe_escape_pending, 0);
}

// A function under the lockstep check that takes an interrupt is not compared:
// the handler's accesses are in its trace.
TEST_F(Delivery, AFunctionCheckSkipsAFunctionThatTookAnInterrupt)
{
    ls_shadow_reset();
    s_frame_count = 5;
    ls_func_set_window(0, 10);
    ls_func_enter(0x80010000u, 1);
    cpu.pc = 0x80010000u;
    ls_at_leader(0x80010000u, &cpu);
    raise_vblank(0x401);
    g_rec.action = [](CPUState*, uint32_t) { psx_write_word(0x1F801070u, ~1u); };
    cpu.pc = 0x80010010u;
    psx_check_interrupts_at(&cpu, 0x80010010u);
    ASSERT_EQ(g_rec.states.size(), 1u);
    cpu.pc = 0x80030000u;
    ls_func_exit(0x80010000u, &cpu, 1);
    char json[8192];
    ls_get_func_json(json, sizeof json);
    EXPECT_NE(std::string(json).find("\"skipped_irq\":1"), std::string::npos) << json;
    ls_shadow_reset();
    s_frame_count = 0;
}

TEST_F(Delivery, WithoutResumePcTheSentinelStandsIn)
{
    raise_vblank(0x401);
    psx_write_word(0x80000048u, 0x1234);
    cpu.gpr[9] = 0x99;
    g_rec.action = [](CPUState* cpu, uint32_t) { cpu->gpr[9] = 0; };
    const uint64_t seq = g_irqctx_seq;
    psx_check_interrupts(&cpu);
    ASSERT_EQ(g_rec.states.size(), 1u);
    EXPECT_EQ(g_rec.states[0].cop0[cop0::EPC], 0x80000048u);
    EXPECT_EQ(word(0x80000048u), 0u);
    EXPECT_EQ(cpu.gpr[9], 0x99u);
    // The ring tells this restore from a same-thread resume.
    ASSERT_EQ(g_irqctx_seq, seq + 1);
    const PsxIrqCtx& c = g_irqctx_ring[seq % PSX_IRQCTX_ENTRIES];
    EXPECT_EQ(c.real_epc, 0x80000048u);
    EXPECT_EQ(c.exit_reason, uint32_t(ESCAPE_NO_RESUME));
    EXPECT_EQ(c.same_thread, 0u);
    EXPECT_EQ(c.restored, 1u);
}

}  // namespace
