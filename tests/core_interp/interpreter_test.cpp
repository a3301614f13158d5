// The interpreter on instruction sequences assembled by the cross toolchain.
#include "guest_machine.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/wait_loop_skip.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/savestate/cpu_section.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/cpu/store_value_sites.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/gte/gte.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/bus/ws_site_services.h"

namespace {

using guest_test::GuestMachine;
using guest_test::RETURN_MAGIC;

constexpr uint32_t DATA = 0x80100000u;

class Interp : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        ops = &load("interp_ops");
    }
    uint32_t fn(const char* name)
    {
        const uint32_t a = ops->sym(name);
        EXPECT_NE(a, 0u) << name;
        return a;
    }
    const guest_test::GuestElf* ops = nullptr;
};

TEST_F(Interp, LoadedValueAppearsOneInstructionLate)
{
    psx_write_word(DATA, 0x1234);
    call(fn("load_delay"), DATA);
    EXPECT_EQ(cpu.gpr[2], 7u) << "the instruction right after the load sees the old value";
    EXPECT_EQ(cpu.gpr[3], 0x1234u) << "the one after that sees the loaded value";
    EXPECT_EQ(cpu.pc, RETURN_MAGIC);
}

// The start-up marks "no pending load" with register 32; landing it must not
// write past the register file into pc.
TEST_F(Interp, NoLoadMarkOfTheStartUpWritesNoRegister)
{
    for (const bool commit_first : {false, true}) {
        cpu.pending_load_reg = PSX_LOAD_NO_DEST;
        cpu.pending_load_value = 0xDEADBEEF;
        cpu.pending_load_active = 1;
        cpu.pc = 0x12345678;
        if (commit_first) {
            psx_load_value_commit(&cpu);
            EXPECT_EQ(cpu.pc, 0x12345678u);
            EXPECT_EQ(cpu.pending_load_reg, 0u);
        }
        psx_write_word(DATA, 0x1234);
        call(fn("load_delay"), DATA);
        EXPECT_EQ(cpu.gpr[3], 0x1234u);
        EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    }
}

TEST_F(Interp, LaterRegisterWriteWinsOverLoadInFlight)
{
    psx_write_word(DATA, 0xDEAD);
    EXPECT_EQ(call(fn("load_then_write"), DATA), 5u);
}

TEST_F(Interp, ConsecutiveLoadsToDifferentRegistersBothLand)
{
    psx_write_word(DATA, 0xAAAA);
    psx_write_word(DATA + 4, 0xBBBB);
    call(fn("two_loads"), DATA);
    EXPECT_EQ(cpu.gpr[2], 0xAAAAu);
    EXPECT_EQ(cpu.gpr[3], 0xBBBBu);
}

TEST_F(Interp, LwlMergesWithTheLoadStillInFlight)
{
    psx_write_word(DATA, 0x11223344);
    psx_write_word(DATA + 4, 0x55667788);
    // LWL at offset 5 (a & 3 = 1): (m << 16) | (old & 0xFFFF), old being the LW value.
    EXPECT_EQ(call(fn("lwl_after_lw"), DATA), (0x55667788u << 16) | 0x3344u);
}

TEST_F(Interp, DivideEdgeCases)
{
    call(fn("divu_zero"), 1234);
    EXPECT_EQ(cpu.lo, 0xFFFFFFFFu);
    EXPECT_EQ(cpu.hi, 1234u);
    call(fn("div_zero_negative"), uint32_t(-5));
    EXPECT_EQ(cpu.gpr[2], 1u);
    EXPECT_EQ(cpu.gpr[3], uint32_t(-5));
    call(fn("div_zero_negative"), 5);
    EXPECT_EQ(cpu.gpr[2], 0xFFFFFFFFu);
    call(fn("div_min_by_minus_one"));
    EXPECT_EQ(cpu.gpr[2], 0x80000000u);
    EXPECT_EQ(cpu.gpr[3], 0u);
}

TEST_F(Interp, MisalignedAccessRaisesAddressErrors)
{
    struct Case {
        const char* fn;
        const char* insn;
        uint32_t bad;
        uint32_t code;
    } cases[] = {{"misaligned_lw", "misaligned_lw_insn", DATA + 2, 4}, {"misaligned_sw", "misaligned_sw_insn", DATA + 1, 5}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fn);
        cpu.cop0[cop0::SR] = 0x1;  // BEV clear: the RAM vector
        cpu.cop0[cop0::CAUSE] = 0;
        ASSERT_EQ(ls_shadow_record_begin(), 1);
        call(fn(c.fn), DATA);
        int32_t seen = 0;
        ls_shadow_record_end(nullptr, &seen);
        EXPECT_EQ(seen, 1) << "a memory trace recording notes the exception";
        EXPECT_EQ(cpu.pc, 0x80000080u);
        EXPECT_EQ(cpu.cop0[cop0::EPC], fn(c.insn));
        EXPECT_EQ(cpu.cop0[8], c.bad);
        EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, c.code);
        EXPECT_EQ(cpu.cop0[cop0::SR] & 0x3F, 0x4u) << "the KU/IE stack is pushed";
    }
}

TEST_F(Interp, PartialWordLoadsAndStoresOnEveryAlignment)
{
    const uint32_t mem = 0x11223344u, reg = 0xAABBCCDDu;
    const uint32_t lwl[4] = {(mem << 24) | (reg & 0x00FFFFFF), (mem << 16) | (reg & 0xFFFF), (mem << 8) | (reg & 0xFF), mem};
    const uint32_t lwr[4] = {mem, (mem >> 8) | (reg & 0xFF000000), (mem >> 16) | (reg & 0xFFFF0000), (mem >> 24) | (reg & 0xFFFFFF00)};
    const uint32_t swl[4] = {(mem & 0xFFFFFF00) | (reg >> 24), (mem & 0xFFFF0000) | (reg >> 16), (mem & 0xFF000000) | (reg >> 8), reg};
    const uint32_t swr[4] = {reg, (reg << 8) | (mem & 0xFF), (reg << 16) | (mem & 0xFFFF), (reg << 24) | (mem & 0xFFFFFF)};
    for (uint32_t a = 0; a < 4; ++a) {
        SCOPED_TRACE(a);
        psx_write_word(DATA, mem);
        EXPECT_EQ(call(fn("lwl_at"), DATA, a, reg), lwl[a]);
        EXPECT_EQ(call(fn("lwr_at"), DATA, a, reg), lwr[a]);
        call(fn("swl_at"), DATA, a, reg);
        EXPECT_EQ(word(DATA), swl[a]);
        psx_write_word(DATA, mem);
        call(fn("swr_at"), DATA, a, reg);
        EXPECT_EQ(word(DATA), swr[a]);
    }
}

// Stores whose value the host hands back: each site's store writes what the
// hook answers for its address and value, the zero register's store included,
// also in a delay slot and where the store was decoded before the sites were set.
std::vector<std::pair<uint32_t, uint32_t>> g_site_calls;
uint32_t flip_value(uint32_t address, uint32_t value)
{
    g_site_calls.emplace_back(address, value);
    return value ^ 0x5A5A5A5Au;
}

TEST_F(Interp, StoreValueSitesWriteWhatTheHookAnswers)
{
    constexpr uint32_t value = 0x11223344u;
    const auto run = [&] {
        for (uint32_t a = 0; a < 16; a += 4) psx_write_word(DATA + a, 0xFFFFFFFFu);
        call(fn("value_site_stores"), DATA, value);
        EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    };
    run();
    EXPECT_EQ(word(DATA), 0x3344FF00u);
    EXPECT_EQ(word(DATA + 4), value);

    // Sites named by KSEG1 addresses match the KSEG0 code.
    const uint32_t sites[] = {fn("value_site_sb") | 0x20000000u, fn("value_site_sh"), fn("value_site_sw"),
                              fn("value_site_slot")};
    psx_interp_set_store_value_sites(sites, 4, flip_value);
    g_site_calls.clear();
    run();
    EXPECT_EQ(word(DATA), 0x691EFF5Au) << "sb of the zero register and sh each write the hook's value";
    EXPECT_EQ(word(DATA + 4), value ^ 0x5A5A5A5Au);
    EXPECT_EQ(word(DATA + 8), value) << "a store that is no site";
    EXPECT_EQ(word(DATA + 12) & 0xFF, 0x1Eu) << "the delay slot's store";
    EXPECT_EQ(g_debug_last_store_pc, fn("value_site_slot")) << "a site's store notes its PC too";
    const std::vector<std::pair<uint32_t, uint32_t>> calls = {
        {DATA, 0}, {DATA + 2, value}, {DATA + 4, value}, {DATA + 12, value}};
    EXPECT_EQ(g_site_calls, calls);

    // A site's misaligned store raises the address error before the hook is asked or memory changes.
    for (uint32_t a = 0; a < 16; a += 4) psx_write_word(DATA + a, 0xFFFFFFFFu);
    g_site_calls.clear();
    cpu.cop0[cop0::SR] = 0;
    cpu.cop0[cop0::CAUSE] = 0;
    call(fn("value_site_stores"), DATA + 1, value);
    EXPECT_EQ(cpu.pc, 0x80000080u);
    EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, 5u) << "address error on a store";
    EXPECT_EQ(cpu.cop0[cop0::EPC], fn("value_site_sh"));
    EXPECT_EQ(cpu.cop0[cop0::BADVADDR], DATA + 3);
    EXPECT_EQ(word(DATA), 0xFFFF5AFFu) << "only the byte store before it landed";
    EXPECT_EQ(g_site_calls, (std::vector<std::pair<uint32_t, uint32_t>>{{DATA + 1, 0}}));
    // Run by itself the site's store says so: continue at the exception vector (1), not at the next instruction.
    cpu.gpr[4] = DATA + 1;
    uint32_t next = 0;
    EXPECT_EQ(exec_one(&cpu, fn("value_site_sh"), &next), 1);
    EXPECT_EQ(cpu.pc, 0x80000080u);

    // Sites beyond the table's room are ignored; the ones that fit still work.
    std::vector<uint32_t> many(interp::STORE_VALUE_SITES_MAX, 0x80000000u);
    many.push_back(fn("value_site_sw"));
    psx_interp_set_store_value_sites(many.data(), int32_t(many.size()), flip_value);
    g_site_calls.clear();
    run();
    EXPECT_EQ(word(DATA + 4), value) << "the 65th site";
    many.front() = fn("value_site_sw");
    psx_interp_set_store_value_sites(many.data(), int32_t(many.size()), flip_value);
    run();
    EXPECT_EQ(word(DATA + 4), value ^ 0x5A5A5A5Au) << "the first site";

    // Only the first count entries are sites, and a new list replaces the old one whole (a store decoded as a
    // site before goes back to storing plainly).
    const uint32_t sw_sh[] = {fn("value_site_sw"), fn("value_site_sh")};
    psx_interp_set_store_value_sites(sw_sh, 2, flip_value);
    run();
    EXPECT_EQ(word(DATA), 0x691EFF00u) << "sh a site";
    psx_interp_set_store_value_sites(sw_sh, 1, flip_value);
    g_site_calls.clear();
    run();
    EXPECT_EQ(word(DATA), 0x3344FF00u) << "sh no longer a site";
    EXPECT_EQ(word(DATA + 4), value ^ 0x5A5A5A5Au) << "sw still one";
    EXPECT_EQ(g_site_calls, (std::vector<std::pair<uint32_t, uint32_t>>{{DATA + 4, value}}));
    // A site that names no store (a load) runs its instruction as it is: the hook is not asked.
    const uint32_t load_site[] = {fn("misaligned_lw_insn")};
    psx_interp_set_store_value_sites(load_site, 1, flip_value);
    g_site_calls.clear();
    psx_write_word(DATA + 4, 0x12345678u);
    call(fn("misaligned_lw"), DATA + 2);
    EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    EXPECT_EQ(cpu.gpr[8], 0x12345678u) << "the load's register";
    EXPECT_EQ(word(DATA + 4), 0x12345678u);
    EXPECT_TRUE(g_site_calls.empty());
    // No list, or no hook: no sites, none of the list before either.
    psx_interp_set_store_value_sites(sw_sh, 2, flip_value);
    psx_interp_set_store_value_sites(nullptr, 3, flip_value);
    g_site_calls.clear();
    run();
    EXPECT_EQ(word(DATA + 4), value);
    EXPECT_TRUE(g_site_calls.empty());

    psx_interp_set_store_value_sites(nullptr, 0, nullptr);
    g_site_calls.clear();
    run();
    EXPECT_EQ(word(DATA), 0x3344FF00u);
    EXPECT_TRUE(g_site_calls.empty());
}

TEST_F(Interp, OverflowTrapsOnAddAddiSubOnly)
{
    call(fn("wrapping_ops"));
    EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    EXPECT_EQ(cpu.gpr[2], 0xFFFFFFFEu);
    EXPECT_EQ(cpu.gpr[3], 0x80000000u);
    EXPECT_EQ(cpu.gpr[7], 0x7FFFFFFFu);
    for (const char* name : {"add_overflow", "addi_overflow", "sub_overflow"}) {
        SCOPED_TRACE(name);
        cpu.cop0[cop0::SR] = 0;
        cpu.cop0[8] = 0x5555u;
        cpu.gpr[11] = 99;
        call(fn(name));
        EXPECT_EQ(cpu.pc, 0x80000080u);
        EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, 12u);
        EXPECT_EQ(cpu.cop0[8], 0u) << "BadVaddr: no address";
        EXPECT_EQ(cpu.cop0[cop0::EPC], fn((std::string(name) + "_insn").c_str()));
        EXPECT_EQ(cpu.gpr[11], 99u) << "the destination keeps its value";
    }
}

// Both on the fast path and, with the precision shadow on, through the handlers.
TEST_F(Interp, BranchDelaySlotRunsEitherWay)
{
    for (const int precise : {0, 1}) {
        pgxp_set_enabled(precise);
        call(fn("branch_delay_slot"));
        EXPECT_EQ(cpu.gpr[2], 1u) << "BEQ, J " << precise;
        EXPECT_EQ(cpu.gpr[3], 111u) << "BNE, BGEZ " << precise;
        EXPECT_EQ(cpu.pc, RETURN_MAGIC) << precise;
    }
    pgxp_set_enabled(0);
}

TEST_F(Interp, BranchKindsAndLinks)
{
    for (const int precise : {0, 1}) {
        pgxp_set_enabled(precise);
        call(fn("branch_kinds"));
        EXPECT_EQ(cpu.gpr[2], 7u) << "BNE, BLEZ, BLTZ, BGTZ taken and not " << precise;
        EXPECT_EQ(cpu.gpr[3], fn("branch_kinds_link1")) << "BLTZAL not taken at zero " << precise;
        EXPECT_EQ(cpu.gpr[4], fn("branch_kinds_link2")) << "BLTZAL taken " << precise;
        EXPECT_EQ(cpu.gpr[5], fn("branch_kinds_link3")) << "BGEZAL not taken " << precise;
        EXPECT_EQ(cpu.gpr[6], fn("branch_kinds_link4")) << "BGEZAL taken at zero " << precise;
        EXPECT_EQ(cpu.pc, RETURN_MAGIC) << precise;
    }
    pgxp_set_enabled(0);
}

// With the precision shadow on every instruction takes the reporting path.
TEST_F(Interp, AluInstructionsInDelaySlots)
{
    for (const int precise : {0, 1}) {
        pgxp_set_enabled(precise);
        ASSERT_EQ(g_pgxp_active, precise);
        call(fn("slot_alu"));
        EXPECT_EQ(cpu.gpr[2], 1u) << "SLTI " << precise;
        EXPECT_EQ(cpu.gpr[3], 0u) << "SLTI " << precise;
        EXPECT_EQ(cpu.gpr[4], 0xFFFFF0F4u) << "XOR " << precise;
        EXPECT_EQ(cpu.gpr[5], 1u) << "SLTIU " << precise;
        EXPECT_EQ(cpu.gpr[6], 0xFFFFFFFDu) << "SRA " << precise;
        EXPECT_EQ(cpu.gpr[7], 0xFFFFF0F0u) << "NOR " << precise;
        EXPECT_EQ(cpu.pc, RETURN_MAGIC) << precise;
    }
    pgxp_set_enabled(0);
}

TEST_F(Interp, BranchInJrDelaySlotStopsInterpretation)
{
    call(fn("branch_in_jr_slot"));
    EXPECT_EQ(cpu.pc, 0u);
    EXPECT_STREQ(g_dirty_ram_last_unsupported.reason, "control-transfer in delay slot");
    EXPECT_STREQ(g_unsupported_reason, "control-transfer in delay slot");

    // Every kind of control transfer in a branch's delay slot does, stepped or
    // on the fast path.
    constexpr uint32_t CODE = 0x80110000u;
    const struct {
        const char* what;
        uint32_t word;
    } slots[] = {
        {"JR", 0x03E00008u},         {"JALR", 0x0100F809u}, {"J", 0x08000000u | ((DATA & 0x0FFFFFFFu) >> 2)},
        {"JAL", 0x0C000000u | ((DATA & 0x0FFFFFFFu) >> 2)}, {"BEQ", 0x10000004u}, {"BNE", 0x14000004u},
        {"BLEZ", 0x18000004u},       {"BGTZ", 0x1C000004u}, {"BLTZ", 0x04000004u},
        {"BGEZ", 0x04010004u},       {"BLTZAL", 0x04100004u},
    };
    for (const bool stepped : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepped ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        for (const auto& c : slots) {
            SCOPED_TRACE(testing::Message() << c.what << (stepped ? ", stepped" : ", fast"));
            psx_write_word(CODE, 0);
            psx_write_word(CODE + 4, 0x10000004u);  // beq zero, zero, +4
            psx_write_word(CODE + 8, c.word);
            psx_write_word(CODE + 12, 0);
            g_dirty_ram_last_unsupported = {};
            cpu.gpr[8] = DATA;
            cpu.gpr[31] = RETURN_MAGIC;
            ASSERT_EQ(dirty_ram_dispatch(&cpu, CODE, RETURN_MAGIC), 1);
            EXPECT_EQ(cpu.pc, 0u);
            EXPECT_STREQ(g_dirty_ram_last_unsupported.reason, "control-transfer in delay slot");
        }
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    g_unsupported_seen = 0;  // the stop is this test's, not the next one's
}

// A load in flight is cancelled only by the next instruction writing its
// register: a jump or an unimplemented SPECIAL function lets it land, a link
// to r31 wins over a load to r31.
TEST_F(Interp, ALoadInFlightIsCancelledOnlyByAWriteOfItsRegister)
{
    constexpr uint32_t CODE = 0x80110000u, LOADED = 0x0BADF00Du;
    const struct {
        const char* what;
        uint32_t word, reg, want;
        bool transfer;
    } cases[] = {
        {"JR", 0x01000008u, 1, LOADED, true},
        {"SPECIAL 0x05 naming r1 as rd", (1u << 11) | 0x05u, 1, LOADED, false},
        {"JAL", 0x0C000000u | ((DATA & 0x0FFFFFFFu) >> 2), 31, CODE + 8, true},
        {"JALR r31", 0x0100F809u, 31, CODE + 8, true},
        {"BLTZAL", 0x04100004u, 31, CODE + 8, true},
        {"BGEZAL", 0x04110004u, 31, CODE + 8, true},
    };
    psx_write_word(DATA, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        psx_write_word(CODE, c.word);
        psx_write_word(CODE + 4, 0);
        cpu.gpr[8] = DATA;
        cpu.gpr[c.reg] = 0x5555u;
        cpu.pending_load_reg = c.reg;
        cpu.pending_load_value = LOADED;
        cpu.pending_load_active = 0;
        uint32_t next = 0;
        exec_one(&cpu, CODE, &next);
        if (!c.transfer) exec_one(&cpu, CODE + 4, &next);  // the load lands after this one
        EXPECT_EQ(cpu.gpr[c.reg], c.want);
        EXPECT_EQ(cpu.pending_load_reg, 0u);
    }
}

TEST_F(Interp, Cop1IsRefused)
{
    const int32_t active = g_dirty_interp_active, phase = g_exec_phase;
    EXPECT_EQ(dirty_ram_dispatch(&cpu, fn("cop1_first"), RETURN_MAGIC), 0) << "a first COP1 instruction is refused";
    EXPECT_STREQ(g_unsupported_reason, "primary opcode");
    EXPECT_EQ(g_dirty_interp_active, active);
    EXPECT_EQ(g_exec_phase, phase);
    call(fn("cop1_later"));
    EXPECT_EQ(cpu.pc, 0u) << "later in a block it stops the dispatch";
    EXPECT_STREQ(g_dirty_ram_last_unsupported.reason, "primary opcode");
}

// An instruction the interpreter does not know stops a dispatch before the
// next one runs, stepped or on the fast path, with why it stopped.
TEST_F(Interp, EachUnknownInstructionStopsTheDispatchBeforeTheNext)
{
    constexpr uint32_t CODE = 0x80110000u;
    const struct {
        uint32_t word;
        const char* reason;
    } cases[] = {
        {0x44000000u, "primary opcode"},  // COP1
        {0x04020000u, "REGIMM rt"},
        {0x42000001u, "COP0 op"},
        {0x48200000u, "COP2 op"},
    };
    for (const bool stepped : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepped ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        for (const auto& c : cases) {
            SCOPED_TRACE(testing::Message() << c.reason << (stepped ? ", stepped" : ", fast"));
            const uint32_t words[] = {0x24020001u, c.word, 0x24020002u, 0x03E00008u, 0};
            for (uint32_t i = 0; i < 5; ++i) psx_write_word(CODE + 4 * i, words[i]);
            cpu.gpr[2] = 0;
            cpu.gpr[31] = RETURN_MAGIC;
            ASSERT_EQ(dirty_ram_dispatch(&cpu, CODE, RETURN_MAGIC), 1);
            EXPECT_EQ(cpu.pc, 0u);
            EXPECT_EQ(cpu.gpr[2], 1u) << "nothing after it ran";
            EXPECT_STREQ(g_dirty_ram_last_unsupported.reason, c.reason);
            EXPECT_EQ(g_dirty_ram_last_unsupported.insn, c.word);
        }
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    g_unsupported_seen = 0;  // the stop is this test's, not the next one's
}

TEST_F(Interp, Mtc0ToCauseWritesOnlySoftwareInterruptBits)
{
    cpu.cop0[cop0::CAUSE] = 0x0000001C;
    call(fn("mtc0_cause"), 0xFFFFFFFFu);
    EXPECT_EQ(cpu.gpr[2], 0x0000031Cu);
}

// A backend with native code for one routine at 0x80008000 (v0 = 41).
void native_dispatch(CPUState*, uint32_t) {}
void native_call(CPUState* cpu, uint32_t pc, uint32_t)
{
    if (pc == 0x80008000u) cpu->gpr[2] = 41;
}
const BiosImageInfo kImage = {0, 0, 0, 0, 0, 0x80000, 0x1234, 0, "", "TEST", 1, 0};
const BiosBackend kNativeBackend = {&kImage, native_dispatch, native_call, nullptr, 0, nullptr, 0, nullptr};

TEST_F(Interp, JalIntoNativeCodeResumesAtPcPlus8)
{
    ASSERT_TRUE(psx_bios_register(&kNativeBackend));
    ASSERT_TRUE(psx_bios_activate(&kNativeBackend));
    EXPECT_EQ(call(fn("call_native")), 42u);
    EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    EXPECT_EQ(cpu.gpr[29], 0x801FFF00u);
}

TEST_F(Interp, SpanCallsOutToNativeCodeAndCarriesOn)
{
    ASSERT_TRUE(psx_bios_register(&kNativeBackend));
    ASSERT_TRUE(psx_bios_activate(&kNativeBackend));
    struct Case {
        const char* name;
        uint32_t from, to, v0;
    } cases[] = {
        {"call_native", 0, 28, 42},           // up to the JR, by JAL
        {"call_native_via_jalr", 0, 36, 42},  // by JALR
        {"call_native", 8, 28, 42},           // a span that starts at the call
        {"call_native", 0, 16, 41},           // a span that ends where the call returns
    };
    for (const Case& c : cases) {
        const uint32_t start = fn(c.name);
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[2] = 0;
        ASSERT_EQ(dirty_ram_run_span(&cpu, start + c.from, start + c.to, 1000000), 1) << c.name << " " << c.from;
        EXPECT_EQ(cpu.pc, start + c.to) << c.name << " " << c.from;
        EXPECT_EQ(cpu.gpr[2], c.v0) << c.name << " " << c.from << ": the native callee ran and the span went on";
    }
    // The budget is checked before each return into the span: the four
    // instructions up to the call may use all of a budget of 4, not more.
    const uint32_t start = fn("call_native");
    for (const uint64_t budget : {4u, 3u}) {
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[2] = 0;
        EXPECT_EQ(dirty_ram_run_span(&cpu, start, start + 28, budget), budget == 4 ? 1 : 0) << budget;
        if (budget == 4) continue;
        SpanFailure f{};
        dirty_ram_span_last_failure(&f);
        EXPECT_EQ(f.reason, 4u);
        EXPECT_EQ(f.pc, start + 16) << "at the return into the span";
        EXPECT_EQ(f.insns, 4u);
    }
}

TEST_F(Interp, LeavingASpanWithoutACallFails)
{
    ASSERT_TRUE(psx_bios_register(&kNativeBackend));
    ASSERT_TRUE(psx_bios_activate(&kNativeBackend));
    const uint32_t start = fn("jump_native");
    // The return address left from before: after a word in the span that is
    // not a call, or at the span's start, after a call outside it.
    for (const uint32_t ra : {start + 8, start}) {
        cpu.gpr[31] = ra;
        cpu.gpr[2] = 0;
        EXPECT_EQ(dirty_ram_run_span(&cpu, start, start + 12, 1000000), 0) << std::hex << ra;
        SpanFailure f{};
        dirty_ram_span_last_failure(&f);
        EXPECT_EQ(f.reason, 2u) << std::hex << ra;
        EXPECT_EQ(f.pc, 0x80008000u) << "where the span was left";
        EXPECT_EQ(cpu.gpr[2], 0u) << "the native code did not run";
    }
}

// Every register-to-register and immediate instruction, every multiply and
// divide and every branch, on edge values, against a reference written from
// the instruction set's definition; on the fast path and through the
// reporting handlers (precision shadow on). Each case is one instruction
// followed by a jump back, assembled here.
namespace isa {
constexpr uint32_t CODE = 0x80110000u;
constexpr uint32_t RS = 8, RT = 9, RD = 10, MARK = 11;
uint32_t r_type(uint32_t funct, uint32_t sa = 0, uint32_t rd = RD) { return (RS << 21) | (RT << 16) | (rd << 11) | (sa << 6) | funct; }
uint32_t i_type(uint32_t op, uint32_t imm, uint32_t rs = RS, uint32_t rt = RD) { return (op << 26) | (rs << 21) | (rt << 16) | (imm & 0xFFFF); }
uint32_t j_return() { return (2u << 26) | ((RETURN_MAGIC & 0x0FFFFFFFu) >> 2); }
uint32_t sext(uint32_t imm) { return uint32_t(int32_t(int16_t(imm))); }
const uint32_t kValues[] = {0, 1, 2, 31, 32, 0x7FFFFFFFu, 0x80000000u, 0xFFFFFFFFu, 0x12345678u, 0xFEDCBA98u};
}  // namespace isa

// Each branch and jump leaves the PC exactly on its target when taken and
// after its delay slot when not, and links where it should. A jump's region
// is that of its delay slot: one in the first word of a region stays there.
TEST_F(Interp, EachBranchAndJumpLandsExactlyOnItsTarget)
{
    using namespace isa;
    constexpr uint32_t FWD = CODE + 4 + 0x40, BACK = CODE + 4 - 8, NONE = ~0u;
    auto branch = [](uint32_t op, uint32_t rt, uint32_t words) { return (op << 26) | (RS << 21) | (rt << 16) | (words & 0xFFFF); };
    const struct {
        const char* what;
        uint32_t at, word, rs, rt;
        uint32_t to;
        uint32_t link_reg, link;
    } cases[] = {
        {"BLTZ taken", CODE, branch(1, 0, 0x10), 0xFFFFFFFFu, 0, FWD, 0, 0},
        {"BLTZ at zero", CODE, branch(1, 0, 0x10), 0, 0, CODE + 8, 0, 0},
        {"BGEZ taken at zero, backwards", CODE, branch(1, 1, 0xFFFE), 0, 0, BACK, 0, 0},
        {"BGEZ below zero", CODE, branch(1, 1, 0x10), 0x80000000u, 0, CODE + 8, 0, 0},
        {"BLTZAL taken", CODE, branch(1, 0x10, 0x10), 0xFFFFFFFFu, 0, FWD, 31, CODE + 8},
        {"BLTZAL at zero links", CODE, branch(1, 0x10, 0x10), 0, 0, CODE + 8, 31, CODE + 8},
        {"BGEZAL taken", CODE, branch(1, 0x11, 0x10), 5, 0, FWD, 31, CODE + 8},
        {"BGEZAL below zero links", CODE, branch(1, 0x11, 0xFFFE), 0xFFFFFFFFu, 0, CODE + 8, 31, CODE + 8},
        {"BEQ taken", CODE, branch(4, RT, 0x10), 7, 7, FWD, 0, 0},
        {"BEQ not", CODE, branch(4, RT, 0x10), 7, 8, CODE + 8, 0, 0},
        {"BNE taken", CODE, branch(5, RT, 0xFFFE), 7, 8, BACK, 0, 0},
        {"BLEZ taken at zero", CODE, branch(6, 0, 0x10), 0, 0, FWD, 0, 0},
        {"BLEZ above zero", CODE, branch(6, 0, 0x10), 1, 0, CODE + 8, 0, 0},
        {"BGTZ taken", CODE, branch(7, 0, 0x10), 1, 0, FWD, 0, 0},
        {"BGTZ at zero", CODE, branch(7, 0, 0x10), 0, 0, CODE + 8, 0, 0},
        {"J", CODE, 0x08000000u | ((DATA & 0x0FFFFFFFu) >> 2), 0, 0, DATA, 0, 0},
        {"J in a region's first word", 0x80000000u, 0x08000000u | ((DATA & 0x0FFFFFFFu) >> 2), 0, 0, DATA, 0, 0},
        {"JAL", CODE, 0x0C000000u | ((DATA & 0x0FFFFFFFu) >> 2), 0, 0, DATA, 31, CODE + 8},
        {"JAL in a region's first word", 0x80000000u, 0x0C000000u | ((DATA & 0x0FFFFFFFu) >> 2), 0, 0, DATA, 31,
         0x80000008u},
        {"JR", CODE, (RS << 21) | 0x08, DATA, 0, DATA, 0, 0},
        {"JALR", CODE, (RS << 21) | (RD << 11) | 0x09, DATA, 0, DATA, RD, CODE + 8},
        {"JALR r31", CODE, (RS << 21) | (31u << 11) | 0x09, DATA, 0, DATA, 31, CODE + 8},
    };
    psx_write_word(DATA, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        psx_write_word(c.at, c.word);
        psx_write_word(c.at + 4, 0);
        cpu.gpr[RS] = c.rs;
        cpu.gpr[RT] = c.rt;
        cpu.gpr[RD] = cpu.gpr[31] = NONE;
        uint32_t next = 0;
        cpu.pc = 0;
        EXPECT_EQ(exec_one(&cpu, c.at, &next), 1);
        EXPECT_EQ(cpu.pc, c.to);
        if (c.link_reg) {
            EXPECT_EQ(cpu.gpr[c.link_reg], c.link);
        }
        EXPECT_EQ(cpu.gpr[31], c.link_reg == 31 ? c.link : NONE) << "r31 only for a link to it";
    }
    psx_write_word(0x80000000u, 0);
}

// Under the reference timing each delay slot is a checkpoint a state image may
// be taken at: it names the slot, where the branch goes and whether it was
// taken (0 or 1), and it is one a load accepts. (Each case has its own code:
// the reference timing fetches through the instruction cache.)
TEST_F(Interp, ADelaySlotsCheckpointNamesItsBranchAndValidates)
{
    using namespace isa;
    PsxStateServices st{};
    st.source_gpu_runtime_active = [] { return 1; };
    state_services_install(&st);
    static uint32_t s_words[9], s_slot;
    static int32_t s_valid;
    g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t pc, uint64_t) {
        if (pc != s_slot) return;
        dirty_ram_checkpoint_write(s_words);
        s_valid = dirty_ram_checkpoint_validate(reinterpret_cast<const uint8_t*>(s_words), DIRTY_RAM_CHECKPOINT_BYTES);
    };
    const struct {
        const char* what;
        uint32_t at, word;
        uint32_t target, taken;
    } cases[] = {
        {"JAL", CODE, 0x0C000000u | ((DATA & 0x0FFFFFFFu) >> 2), DATA, 1},
        {"JALR r31", CODE + 0x100, (RS << 21) | (31u << 11) | 0x09, DATA, 1},
        {"BEQ taken", CODE + 0x200, 0x10000010u, CODE + 0x200 + 4 + 0x40, 1},
        {"BNE not taken", CODE + 0x300, 0x14000010u, CODE + 0x300 + 8, 0},
    };
    psx_write_word(DATA, 0);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        psx_write_word(c.at, c.word);
        psx_write_word(c.at + 4, 0);
        cpu.gpr[RS] = DATA;
        cpu.cop0[cop0::SR] = 0;
        s_slot = c.at + 4;
        s_valid = -1;
        uint32_t next = 0;
        exec_one(&cpu, c.at, &next);
        EXPECT_EQ(cpu.pc, c.target);
        ASSERT_EQ(s_valid, 1);
        EXPECT_EQ(s_words[0], 1u) << "active";
        EXPECT_EQ(s_words[1], c.at + 4) << "the slot";
        EXPECT_EQ(s_words[2], 1u) << "in a slot";
        EXPECT_EQ(s_words[3], c.target);
        EXPECT_EQ(s_words[4], c.taken);
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    state_services_reset_defaults();
}

TEST_F(Interp, InstructionsMatchTheInstructionSetOnEdgeValues)
{
    using namespace isa;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    auto run = [&](std::initializer_list<uint32_t> words, uint32_t a, uint32_t b) {
        uint32_t at = CODE;
        for (uint32_t w : words) psx_write_word(at, w), at += 4;
        cpu.gpr[RS] = a, cpu.gpr[RT] = b, cpu.gpr[RD] = 0xDEADBEEFu, cpu.gpr[MARK] = 0;
        cpu.hi = 0x0BADu, cpu.lo = 0x0BADu;
        call(CODE);
        EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    };
    struct Alu {
        const char* name;
        uint32_t funct;
        uint32_t (*ref)(uint32_t a, uint32_t b, uint32_t sa);
    };
    static const Alu alu[] = {
        {"SLL", 0x00, [](uint32_t, uint32_t b, uint32_t sa) { return b << sa; }},
        {"SRL", 0x02, [](uint32_t, uint32_t b, uint32_t sa) { return b >> sa; }},
        {"SRA", 0x03, [](uint32_t, uint32_t b, uint32_t sa) { return uint32_t(int32_t(b) >> sa); }},
        {"SLLV", 0x04, [](uint32_t a, uint32_t b, uint32_t) { return b << (a & 31); }},
        {"SRLV", 0x06, [](uint32_t a, uint32_t b, uint32_t) { return b >> (a & 31); }},
        {"SRAV", 0x07, [](uint32_t a, uint32_t b, uint32_t) { return uint32_t(int32_t(b) >> (a & 31)); }},
        {"ADDU", 0x21, [](uint32_t a, uint32_t b, uint32_t) { return a + b; }},
        {"SUBU", 0x23, [](uint32_t a, uint32_t b, uint32_t) { return a - b; }},
        {"AND", 0x24, [](uint32_t a, uint32_t b, uint32_t) { return a & b; }},
        {"OR", 0x25, [](uint32_t a, uint32_t b, uint32_t) { return a | b; }},
        {"XOR", 0x26, [](uint32_t a, uint32_t b, uint32_t) { return a ^ b; }},
        {"NOR", 0x27, [](uint32_t a, uint32_t b, uint32_t) { return ~(a | b); }},
        {"SLT", 0x2A, [](uint32_t a, uint32_t b, uint32_t) { return uint32_t(int32_t(a) < int32_t(b)); }},
        {"SLTU", 0x2B, [](uint32_t a, uint32_t b, uint32_t) { return uint32_t(a < b); }},
        {"ADD", 0x20, [](uint32_t a, uint32_t b, uint32_t) { return a + b; }},
        {"SUB", 0x22, [](uint32_t a, uint32_t b, uint32_t) { return a - b; }},
    };
    struct Imm {
        const char* name;
        uint32_t op;
        uint32_t (*ref)(uint32_t a, uint32_t imm);
    };
    static const Imm imms[] = {
        {"ADDI", 0x08, [](uint32_t a, uint32_t i) { return a + sext(i); }},
        {"ADDIU", 0x09, [](uint32_t a, uint32_t i) { return a + sext(i); }},
        {"SLTI", 0x0A, [](uint32_t a, uint32_t i) { return uint32_t(int32_t(a) < int32_t(sext(i))); }},
        {"SLTIU", 0x0B, [](uint32_t a, uint32_t i) { return uint32_t(a < sext(i)); }},
        {"ANDI", 0x0C, [](uint32_t a, uint32_t i) { return a & i; }},
        {"ORI", 0x0D, [](uint32_t a, uint32_t i) { return a | i; }},
        {"XORI", 0x0E, [](uint32_t a, uint32_t i) { return a ^ i; }},
        {"LUI", 0x0F, [](uint32_t, uint32_t i) { return i << 16; }},
    };
    struct Branch {
        const char* name;
        uint32_t word;  // without the offset
        bool (*taken)(uint32_t a, uint32_t b);
        bool links;
    };
    static const Branch branches[] = {
        {"BEQ", (4u << 26) | (RS << 21) | (RT << 16), [](uint32_t a, uint32_t b) { return a == b; }, false},
        {"BNE", (5u << 26) | (RS << 21) | (RT << 16), [](uint32_t a, uint32_t b) { return a != b; }, false},
        {"BLEZ", (6u << 26) | (RS << 21), [](uint32_t a, uint32_t) { return int32_t(a) <= 0; }, false},
        {"BGTZ", (7u << 26) | (RS << 21), [](uint32_t a, uint32_t) { return int32_t(a) > 0; }, false},
        {"BLTZ", (1u << 26) | (RS << 21), [](uint32_t a, uint32_t) { return int32_t(a) < 0; }, false},
        {"BGEZ", (1u << 26) | (RS << 21) | (1u << 16), [](uint32_t a, uint32_t) { return int32_t(a) >= 0; }, false},
        {"BLTZAL", (1u << 26) | (RS << 21) | (0x10u << 16), [](uint32_t a, uint32_t) { return int32_t(a) < 0; }, true},
        {"BGEZAL", (1u << 26) | (RS << 21) | (0x11u << 16), [](uint32_t a, uint32_t) { return int32_t(a) >= 0; }, true},
    };
    const uint32_t jump_back[] = {j_return(), 0};
    for (const int precise : {0, 1}) {
        pgxp_set_enabled(precise);
        for (const uint32_t a : kValues)
            for (const uint32_t b : kValues) {
                for (const Alu& op : alu) {
                    const bool shift_by_imm = op.funct < 4;
                    for (const uint32_t sa : shift_by_imm ? std::vector<uint32_t>{0, 1, 4, 31} : std::vector<uint32_t>{0}) {
                        const bool overflows =
                            (op.funct == 0x20 && (~(a ^ b) & (a ^ (a + b))) >> 31) || (op.funct == 0x22 && ((a ^ b) & (a ^ (a - b))) >> 31);
                        if (overflows) continue;
                        run({r_type(op.funct, sa), jump_back[0], jump_back[1]}, a, b);
                        EXPECT_EQ(cpu.gpr[RD], op.ref(a, b, sa)) << op.name << std::hex << " " << a << " " << b << " " << sa << " " << precise;
                    }
                }
                // Multiply and divide: HI and LO, and MFHI/MFLO read them back.
                run({r_type(0x18, 0, 0), r_type(0x10, 0, RD), r_type(0x12, 0, MARK), jump_back[0], jump_back[1]}, a, b);
                const int64_t sp = int64_t(int32_t(a)) * int32_t(b);
                EXPECT_EQ(cpu.gpr[RD], uint32_t(uint64_t(sp) >> 32)) << "MULT hi " << std::hex << a << " " << b;
                EXPECT_EQ(cpu.gpr[MARK], uint32_t(sp)) << "MULT lo " << std::hex << a << " " << b;
                run({r_type(0x19, 0, 0), jump_back[0], jump_back[1]}, a, b);
                const uint64_t up = uint64_t(a) * b;
                EXPECT_EQ(cpu.hi, uint32_t(up >> 32)) << "MULTU " << std::hex << a << " " << b;
                EXPECT_EQ(cpu.lo, uint32_t(up)) << "MULTU " << std::hex << a << " " << b;
                run({r_type(0x1A, 0, 0), jump_back[0], jump_back[1]}, a, b);
                uint32_t lo, hi;
                if (b == 0) {
                    lo = int32_t(a) < 0 ? 1 : 0xFFFFFFFFu, hi = a;
                } else if (a == 0x80000000u && b == 0xFFFFFFFFu) {
                    lo = 0x80000000u, hi = 0;
                } else {
                    lo = uint32_t(int32_t(a) / int32_t(b)), hi = uint32_t(int32_t(a) % int32_t(b));
                }
                EXPECT_EQ(cpu.lo, lo) << "DIV " << std::hex << a << " " << b;
                EXPECT_EQ(cpu.hi, hi) << "DIV " << std::hex << a << " " << b;
                run({r_type(0x1B, 0, 0), jump_back[0], jump_back[1]}, a, b);
                EXPECT_EQ(cpu.lo, b ? a / b : 0xFFFFFFFFu) << "DIVU " << std::hex << a << " " << b;
                EXPECT_EQ(cpu.hi, b ? a % b : a) << "DIVU " << std::hex << a << " " << b;
                // Branches: taken skips the marker; the slot runs either way.
                for (const Branch& br : branches) {
                    run({br.word | 2, i_type(0x0D, 5, 0, MARK + 1), i_type(0x0D, 1, 0, MARK), jump_back[0], jump_back[1]}, a, b);
                    const bool taken = br.taken(a, b);
                    EXPECT_EQ(cpu.gpr[MARK], taken ? 0u : 1u) << br.name << std::hex << " " << a << " " << b << " " << precise;
                    EXPECT_EQ(cpu.gpr[MARK + 1], 5u) << br.name << ": the delay slot";
                    if (br.links) {
                        EXPECT_EQ(cpu.gpr[31], CODE + 8) << br.name << ": linked either way";
                    }
                }
            }
        for (const uint32_t a : kValues)
            for (const uint32_t imm : {0u, 1u, 0x7FFFu, 0x8000u, 0xFFFFu, 0x1234u})
                for (const Imm& op : imms) {
                    if (op.op == 0x08 && ((~(a ^ sext(imm)) & (a ^ (a + sext(imm)))) >> 31)) continue;
                    run({i_type(op.op, imm), jump_back[0], jump_back[1]}, a, 0);
                    EXPECT_EQ(cpu.gpr[RD], op.ref(a, imm)) << op.name << std::hex << " " << a << " " << imm << " " << precise;
                }
        // MTHI and MTLO; a write to r0 stays 0.
        run({r_type(0x11), (r_type(0x13, 0, 0) & ~(RS << 21)) | (RT << 21), jump_back[0], jump_back[1]}, 0x1111u, 0x2222u);
        EXPECT_EQ(cpu.hi, 0x1111u);
        EXPECT_EQ(cpu.lo, 0x2222u);
        run({r_type(0x21, 0, 0), jump_back[0], jump_back[1]}, 5, 6);
        EXPECT_EQ(cpu.gpr[0], 0u);
        // JR and JALR to a target with either low bit set raise an address
        // error (load) at the jump, without the link; bit 2 is no error.
        for (const uint32_t funct : {0x08u, 0x09u})
            for (const uint32_t low : {0u, 1u, 2u, 3u}) {
                const uint32_t target = CODE + 12 + low;  // the jump back, whose address has bit 2 set
                psx_write_word(CODE, (RS << 21) | (RD << 11) | funct);
                psx_write_word(CODE + 4, 0);
                psx_write_word(CODE + 8, i_type(0x0D, 1, 0, MARK));  // skipped by the jump
                psx_write_word(CODE + 12, j_return());
                psx_write_word(CODE + 16, 0);
                cpu.gpr[RS] = target, cpu.gpr[RD] = 0xDEADBEEFu, cpu.gpr[MARK] = 0;
                cpu.cop0[cop0::SR] = 0, cpu.cop0[cop0::CAUSE] = 0;
                call(CODE);
                SCOPED_TRACE(std::to_string(funct) + " " + std::to_string(low));
                if (low) {
                    EXPECT_EQ(cpu.pc, 0x80000080u);
                    EXPECT_EQ(cpu.cop0[cop0::EPC], CODE);
                    EXPECT_EQ(cpu.cop0[8], target);
                    EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, 4u);
                    EXPECT_EQ(cpu.gpr[RD], 0xDEADBEEFu) << "no link";
                } else {
                    EXPECT_EQ(cpu.pc, RETURN_MAGIC);
                    EXPECT_EQ(cpu.gpr[MARK], 0u) << "jumped";
                    EXPECT_EQ(cpu.gpr[RD], funct == 0x09u ? CODE + 8 : 0xDEADBEEFu);
                }
            }
        // A GTE command runs (it is not an unknown COP2 operation).
        run({0x4A000006u, jump_back[0], jump_back[1]}, 0, 0);
        // An exception in a delay slot restarts the branch: EPC at the branch,
        // the branch-delay bit set; with BEV the ROM's vector.
        for (const uint32_t sr : {0u, 0x00400000u}) {
            psx_write_word(DATA, 0x5151u);
            const uint32_t words[] = {i_type(0x23, 0, RS, MARK), (4u << 26) | 2, i_type(0x23, 2, RS, RT), 0, j_return(), 0};
            uint32_t at = CODE;
            for (uint32_t w : words) psx_write_word(at, w), at += 4;
            cpu.gpr[RS] = DATA, cpu.gpr[MARK] = 0;
            cpu.cop0[cop0::SR] = sr, cpu.cop0[cop0::CAUSE] = 0;
            call(CODE);
            EXPECT_EQ(cpu.pc, sr ? 0xBFC00180u : 0x80000080u);
            EXPECT_EQ(cpu.cop0[cop0::EPC], CODE + 4) << "the branch";
            EXPECT_EQ(cpu.cop0[cop0::CAUSE] & 0x8000007Cu, 0x80000000u | (4u << 2));
            EXPECT_EQ(cpu.gpr[MARK], 0x5151u) << "the load in flight landed";
        }
        // The same faulting word reached outside a slot: EPC at the word, no BD.
        cpu.cop0[cop0::SR] = 0, cpu.cop0[cop0::CAUSE] = 0;
        call(CODE + 8);
        EXPECT_EQ(cpu.cop0[cop0::EPC], CODE + 8);
        EXPECT_EQ(cpu.cop0[cop0::CAUSE] & 0x80000000u, 0u);
        // An exception right after a load lets the load land first.
        {
            const uint32_t words[] = {i_type(0x23, 0, RS, MARK), i_type(0x23, 2, RS, RT), 0, j_return(), 0};
            uint32_t at = CODE;
            for (uint32_t w : words) psx_write_word(at, w), at += 4;
            cpu.gpr[RS] = DATA, cpu.gpr[MARK] = 0;
            cpu.cop0[cop0::SR] = 0;
            call(CODE);
            EXPECT_EQ(cpu.cop0[cop0::EPC], CODE + 4);
            EXPECT_EQ(cpu.gpr[MARK], 0x5151u) << "the load in flight landed";
        }
        cpu.cop0[cop0::SR] = 0;
        // SPECIAL functions without an instruction run as no operation.
        for (const uint32_t funct : {0x01u, 0x05u, 0x0Au, 0x0Eu, 0x14u, 0x1Cu, 0x28u, 0x2Cu, 0x3Fu}) {
            run({r_type(funct), jump_back[0], jump_back[1]}, 5, 6);
            EXPECT_EQ(cpu.gpr[RD], 0xDEADBEEFu) << std::hex << funct;
        }
    }
    pgxp_set_enabled(0);
}

// MFHI and MFLO right after a multiply or divide wait for the unit: the wait
// is the operation's latency (37 for a divide, the multiplier's by the size
// of rs) less the cycle of the MFLO's own issue.
TEST_F(Interp, MoveFromLoWaitsForTheMultiplyOrDivide)
{
    using namespace isa;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    auto cycles = [&](uint32_t first, uint32_t second, uint32_t a) {
        uint64_t spent = 0;
        for (int pass = 0; pass < 2; ++pass) {  // the second with the code cached
            psx_write_word(CODE, first);
            psx_write_word(CODE + 4, second);
            psx_write_word(CODE + 8, j_return());
            psx_write_word(CODE + 12, 0);
            cpu.gpr[RS] = a, cpu.gpr[RT] = 3;
            const uint64_t before = psx_get_cycle_count();
            call(CODE);
            spent = psx_get_cycle_count() - before;
        }
        return spent;
    };
    for (const int precise : {0, 1}) {
        pgxp_set_enabled(precise);
        for (const uint32_t a : {0x10u, 0x1234u, 0x123456u, 0x80000000u}) {
            const struct {
                const char* name;
                uint32_t funct, latency;
            } ops[] = {
                {"MULT", 0x18, uint32_t(psx_mult_latency_s(int32_t(a)))},
                {"MULTU", 0x19, uint32_t(psx_mult_latency_u(a))},
                {"DIV", 0x1A, 37},
                {"DIVU", 0x1B, 37},
            };
            for (const auto& op : ops) {
                const uint64_t with_wait = cycles(r_type(op.funct, 0, 0), r_type(0x12), a);
                const uint64_t without = cycles(r_type(op.funct, 0, 0), 0, a);
                EXPECT_EQ(with_wait - without, op.latency - 1) << op.name << std::hex << " " << a << " " << precise;
            }
        }
    }
    pgxp_set_enabled(0);
}

// Moves to and from the GTE's data and control registers, MFC0 (its value
// counts as a load with no latency), RFE (pops the status stack and marks the
// escape), and LWL merging with a load in flight to r1.
TEST_F(Interp, CoprocessorMovesRfeAndPartialLoadsInFlight)
{
    using namespace isa;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    for (const int precise : {0, 1}) {
        SCOPED_TRACE(precise);
        pgxp_set_enabled(precise);
        const uint32_t moves[] = {0x48800000u | (RS << 16), 0x48C00000u | (RT << 16), 0x48000000u | (RD << 16),
                                  0x48400000u | (MARK << 16), 0, j_return(), 0};
        uint32_t at = CODE;
        for (uint32_t w : moves) psx_write_word(at, w), at += 4;
        cpu.gpr[RS] = 0x12345678u, cpu.gpr[RT] = 0x9ABCDEF0u, cpu.gpr[RD] = 0, cpu.gpr[MARK] = 0;
        call(CODE);
        EXPECT_EQ(cpu.gpr[RD], 0x12345678u) << "MTC2 then MFC2, data register 0";
        EXPECT_EQ(cpu.gpr[MARK], 0x9ABCDEF0u) << "CTC2 then CFC2, control register 0";
        // SWC2 stores data register 0; LWC2 loads it from the next word.
        psx_write_word(DATA + 4, 0x0BADF00Du);
        const uint32_t memory_moves[] = {i_type(0x3A, 0, RS, 0), i_type(0x32, 4, RS, 0), 0x48000000u | (RD << 16), 0,
                                         j_return(), 0};
        at = CODE;
        for (uint32_t w : memory_moves) psx_write_word(at, w), at += 4;
        cpu.gpr[RS] = DATA, cpu.gpr[RD] = 0;
        call(CODE);
        EXPECT_EQ(word(DATA), 0x12345678u) << "SWC2";
        EXPECT_EQ(cpu.gpr[RD], 0x0BADF00Du) << "LWC2";

        // MFC0 r10, EPC: then an instruction that does not use r10.
        cpu.cop0[cop0::EPC] = 0x80012340u;
        psx_write_word(CODE, 0x40000000u | (RD << 16) | (14u << 11));
        psx_write_word(CODE + 4, 0);
        psx_write_word(CODE + 8, 0);
        cpu.load_stall[RD] = 5;
        cpu.load_stall_reg = 0, cpu.load_stall[0] = 0;
        cpu.load_last_dest = PSX_LOAD_NO_DEST;
        cpu.load_stall_arm = 3;  // an earlier load's latency
        uint32_t next = 0;
        exec_one(&cpu, CODE, &next);
        exec_one(&cpu, CODE + 4, &next);
        EXPECT_EQ(cpu.load_stall[RD], 0u) << "no latency after MFC0";
        exec_one(&cpu, CODE + 8, &next);
        EXPECT_EQ(cpu.gpr[RD], 0x80012340u);

        // MFC0 of EPC, SR or CAUSE lands one instruction late, of register 4
        // at once; MFC2 and CFC2 land late only while COP2 is usable (SR bit 30).
        const struct {
            uint32_t word, sr;
            bool late;
        } moves_from[] = {
            {0x40000000u | (RD << 16) | (14u << 11), 0, true},
            {0x40000000u | (RD << 16) | (12u << 11), 0x40000000u, true},
            {0x40000000u | (RD << 16) | (4u << 11), 0, false},
            {0x48000000u | (RD << 16), 0x40000000u, true},
            {0x48000000u | (RD << 16), 0, false},
            {0x48400000u | (RD << 16), 0x40000000u, true},
        };
        for (const auto& m : moves_from) {
            SCOPED_TRACE(m.word);
            const uint32_t words[] = {m.word, (r_type(0x21, 0, MARK) & ~(RS << 21) & ~(RT << 16)) | (RD << 21), 0,
                                      j_return(), 0};  // addu MARK, RD, r0
            at = CODE;
            for (uint32_t w : words) psx_write_word(at, w), at += 4;
            cpu.cop0[cop0::SR] = m.sr;
            cpu.cop0[14] = 0x5555u, cpu.cop0[4] = 0x5555u;
            cpu.gpr[RD] = 0x7777u, cpu.gpr[MARK] = 0;
            call(CODE);
            EXPECT_EQ(cpu.gpr[MARK] == 0x7777u, m.late);
            EXPECT_NE(cpu.gpr[RD], 0x7777u) << "landed in the end";
        }
        cpu.cop0[cop0::SR] = 0;

        // RFE.
        psx_write_word(CODE, 0x42000010u);
        cpu.cop0[cop0::SR] = 0x40000014u;
        g_rfe_escape_pending = 0;
        EXPECT_EQ(exec_one(&cpu, CODE, &next), 0);
        EXPECT_EQ(cpu.cop0[cop0::SR], 0x40000015u);
        EXPECT_EQ(g_rfe_escape_pending, 1);
        g_rfe_escape_pending = 0;

        // LW r1 then LWL r1 at offset 5: merges with the loaded value.
        psx_write_word(DATA, 0x11223344u);
        psx_write_word(DATA + 4, 0x55667788u);
        const uint32_t lw_lwl[] = {i_type(0x23, 0, RS, 1), i_type(0x22, 5, RS, 1), 0, j_return(), 0};
        at = CODE;
        for (uint32_t w : lw_lwl) psx_write_word(at, w), at += 4;
        cpu.gpr[RS] = DATA, cpu.gpr[1] = 0xAABBCCDDu;
        call(CODE);
        EXPECT_EQ(cpu.gpr[1], (0x55667788u << 16) | 0x3344u);
    }
    pgxp_set_enabled(0);
}

// Short sequences around a load in flight, each run on the fast path and
// instruction by instruction: the instruction after a load sees the old
// value; a second load to the same register replaces the first, one to
// another register lands the first at once; a later write cancels the load; a
// branch, a store and a halfword's sign all see the delay.
TEST_F(Interp, LoadDelaySequencesOnBothPaths)
{
    using isa::CODE;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    auto lw = [](uint32_t rt, uint32_t off) { return (0x23u << 26) | (4u << 21) | (rt << 16) | off; };
    auto lh = [](uint32_t rt, uint32_t off) { return (0x21u << 26) | (4u << 21) | (rt << 16) | off; };
    auto sw = [](uint32_t rt, uint32_t off) { return (0x2Bu << 26) | (4u << 21) | (rt << 16) | off; };
    auto lw_r8 = [](uint32_t rt) { return (0x23u << 26) | (8u << 21) | (rt << 16); };  // lw rt, 0(r8)
    auto addu = [](uint32_t rd, uint32_t rs, uint32_t rt) { return (rs << 21) | (rt << 16) | (rd << 11) | 0x21u; };
    auto addiu = [](uint32_t rt, uint32_t imm) { return (9u << 26) | (rt << 16) | imm; };
    const uint32_t mfhi8 = (8u << 11) | 0x10u, nop = 0;
    const uint32_t beq_r8_r0_2 = (4u << 26) | (8u << 21) | 2u, beq_always_2 = (4u << 26) | 2u;
    constexpr uint32_t A = 0x11111111u, B = 0x22222222u, OLD8 = 0x0808u, OLD9 = 0x0909u;
    struct Case {
        const char* name;
        std::vector<uint32_t> words;
        uint32_t r2, r3, r8, stored;
    };
    const Case cases[] = {
        {"same register twice", {lw(8, 0), lw(8, 4), addu(2, 8, 0), addu(3, 8, 0)}, OLD8, B, B, 0},
        {"two registers", {lw(8, 0), lw(9, 4), addu(2, 8, 0), addu(3, 9, 0)}, A, B, A, 0},
        {"ADDIU cancels", {lw(8, 0), addiu(8, 5), addu(2, 8, 0), addu(3, 8, 0)}, 5, 5, 5, 0},
        {"MFHI cancels", {lw(8, 0), mfhi8, addu(2, 8, 0), nop}, 0x4444, 0, 0x4444, 0},
        {"ADDU cancels", {lw(8, 0), addu(8, 9, 0), addu(2, 8, 0), nop}, OLD9, 0, OLD9, 0},
        {"a store sees the old value", {lw(8, 0), sw(8, 12), nop, nop}, 0, 0, A, OLD8},
        {"halfword sign", {lh(8, 8), addu(2, 8, 0), addu(3, 8, 0), nop}, OLD8, 0xFFFF8001u, 0xFFFF8001u, 0},
        {"to r0", {lw(0, 0), addu(2, 0, 0), addu(3, 0, 0), nop}, 0, 0, OLD8, 0},
        {"a branch sees the old value", {lw(8, 16), beq_r8_r0_2, nop, addiu(2, 1), nop}, 1, 0, 0, 0},
        {"a load in a taken branch's slot", {beq_always_2, lw(8, 0), addiu(3, 7), addu(2, 8, 0), addu(3, 8, 0)},
         OLD8, A, A, 0},
        {"same register two apart", {lw(8, 0), nop, lw(8, 4), addu(2, 8, 0), addu(3, 8, 0)}, A, B, B, 0},
        {"a base loaded two before", {lw(8, 20), nop, lw_r8(9), nop, addu(3, 9, 0)}, 0, B, DATA + 4, 0},
        {"a base loaded just before", {lw(8, 20), lw_r8(9), nop, addu(3, 9, 0)}, 0, 0x5A5Au, DATA + 4, 0},
        {"another base two after a load", {lw(8, 20), nop, lw(9, 0), nop, addu(3, 9, 0)}, 0, A, DATA + 4, 0},
    };
    std::map<std::tuple<uint32_t, size_t, int>, uint64_t> took[2];
    for (const bool stepping : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        // Each case twice: the second time the code is in the instruction cache and the fast run does it all
        // itself; and from KSEG1, fetched past the cache.
        psx_icache_reset();
        for (const uint32_t base : {CODE, CODE | 0xA0000000u}) {
            for (const Case& c : cases) {
                for (int round = 0; round < 2; ++round) {
                    uint32_t at = base;
                    for (uint32_t w : c.words) psx_write_word(at, w), at += 4;
                    for (uint32_t w : {nop, 0x03E00008u /* jr ra */, nop}) psx_write_word(at, w), at += 4;
                    psx_write_word(DATA, A);
                    psx_write_word(DATA + 4, B);
                    psx_write_word(DATA + 8, 0x8001u);
                    psx_write_word(DATA + 12, 0);
                    psx_write_word(DATA + 16, 0);
                    psx_write_word(DATA + 20, DATA + 4);
                    psx_write_word(0x80000000u + OLD8, 0x5A5Au);
                    cpu.gpr[2] = cpu.gpr[3] = 0, cpu.gpr[8] = OLD8, cpu.gpr[9] = OLD9, cpu.hi = 0x4444u;
                    cpu.gpr[1] = 0x0101u;
                    std::memset(cpu.load_stall, 0, sizeof cpu.load_stall);
                    cpu.load_stall_reg = 0;
                    cpu.load_last_dest = PSX_LOAD_NO_DEST;
                    cpu.load_prev_dest = 0;
                    const uint64_t before = psx_get_cycle_count();
                    call(base, DATA);
                    took[stepping][{base, size_t(&c - cases), round}] = psx_get_cycle_count() - before;
                    EXPECT_EQ(cpu.gpr[1], 0x0101u) << c.name;  // a cancelled load leaves no other register pending
                    const std::string at_case = std::string(c.name) + (stepping ? " stepping" : " fast") +
                                                std::to_string(round) + (base == CODE ? "" : " KSEG1");
                    EXPECT_EQ(cpu.pc, RETURN_MAGIC) << at_case;
                    EXPECT_EQ(cpu.gpr[2], c.r2) << at_case;
                    EXPECT_EQ(cpu.gpr[3], c.r3) << at_case;
                    EXPECT_EQ(cpu.gpr[8], c.r8) << at_case;
                    EXPECT_EQ(cpu.gpr[0], 0u) << at_case;
                    EXPECT_EQ(word(DATA + 12), c.stored) << at_case;
                    // Every load has landed: nothing may stay half in flight, a state the CPU section refuses.
                    EXPECT_EQ(cpu.pending_load_reg, 0u) << at_case;
                    EXPECT_EQ(cpu.pending_load_value, 0u) << at_case;
                    EXPECT_EQ(cpu.pending_load_active, 0u) << at_case;
                }
            }
        }
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    // Each sequence, with its loads' interlocks, takes the same cycles on either path.
    for (const auto& [at, cycles] : took[0]) {
        EXPECT_EQ(cycles, took[1][at]) << cases[std::get<1>(at)].name << " " << std::get<2>(at) << " "
                                       << std::get<0>(at);
    }
}

// With the precision shadow on, each instruction class reports what it did:
// ALU and immediate results with their operands (an unsigned immediate for
// the logical ones), multiply and divide results, moves to HI and LO, loads
// with their address and value, stores with the stored register, and the
// coprocessor-2 moves and transfers. The shadow after each instruction,
// started from precise values in registers, HI/LO, the GTE and memory, is
// compared with the one the report the instruction's class names gives; an
// instruction that raised an exception reports nothing. The result is then
// stored and moved to the GTE, which shows the precise scalar kept with it.
TEST_F(Interp, EachInstructionClassReportsToThePrecisionShadow)
{
    using isa::CODE;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    pgxp_set_enabled(1);
    pgxp_set_cpu_mode(1);
    ASSERT_EQ(g_pgxp_active, 1);
    constexpr uint32_t A = 8, B = 9, D = 10, BASE = 4;
    auto sp = [](uint32_t f, uint32_t sa = 0) { return (A << 21) | (B << 16) | (D << 11) | (sa << 6) | f; };
    auto im = [](uint32_t op, uint32_t imm) { return (op << 26) | (A << 21) | (D << 16) | (imm & 0xFFFF); };
    auto mem = [](uint32_t op, uint32_t rt, uint32_t off) { return (op << 26) | (BASE << 21) | (rt << 16) | off; };
    auto cop2 = [](uint32_t rs, uint32_t rt, uint32_t rd) { return (0x12u << 26) | (rs << 21) | (rt << 16) | (rd << 11); };
    enum Kind { ALU, ALU_IMM, MULDIV, MOVE_HI, MOVE_LO, LOAD, STORE, COP2_FROM, COP2_TO, COP2_MEM, NONE };
    struct Case {
        const char* name;
        uint32_t word;
        Kind kind;
    };
    const Case cases[] = {
        {"ADDU", sp(0x21), ALU}, {"ADDU from r0", (A << 16) | (D << 11) | 0x21u, ALU}, {"SUBU", sp(0x23), ALU},
        {"ADD", sp(0x20), ALU}, {"SUB", sp(0x22), ALU}, {"AND", sp(0x24), ALU}, {"OR", sp(0x25), ALU},
        {"XOR", sp(0x26), ALU}, {"NOR", sp(0x27), ALU}, {"SLT", sp(0x2A), ALU}, {"SLTU", sp(0x2B), ALU},
        {"SLL", sp(0x00, 16), ALU}, {"SRL", sp(0x02, 16), ALU}, {"SRA", sp(0x03, 16), ALU},
        {"SLLV", sp(0x04), ALU}, {"SRLV", sp(0x06), ALU}, {"SRAV", sp(0x07), ALU},
        {"MFHI", (D << 11) | 0x10u, ALU}, {"MFLO", (D << 11) | 0x12u, ALU},
        {"MTHI", (A << 21) | 0x11u, MOVE_HI}, {"MTLO", (B << 21) | 0x13u, MOVE_LO},
        {"MULT", sp(0x18), MULDIV}, {"MULTU", sp(0x19), MULDIV}, {"DIV", sp(0x1A), MULDIV}, {"DIVU", sp(0x1B), MULDIV},
        {"ADDI", im(8, 0x10), ALU_IMM}, {"ADDIU", im(9, 0xFFF0), ALU_IMM}, {"SLTI", im(0x0A, 0x8000), ALU_IMM},
        {"SLTIU", im(0x0B, 0x8000), ALU_IMM}, {"ANDI", im(0x0C, 0xFFFF), ALU_IMM}, {"ORI", im(0x0D, 0x8000), ALU_IMM},
        {"XORI", im(0x0E, 0x8001), ALU_IMM}, {"LUI", im(0x0F, 0x1234), ALU_IMM},
        {"LB", mem(0x20, D, 1), LOAD}, {"LH", mem(0x21, D, 2), LOAD}, {"LWL", mem(0x22, D, 3), LOAD},
        {"LW", mem(0x23, D, 0), LOAD}, {"LBU", mem(0x24, D, 1), LOAD}, {"LHU", mem(0x25, D, 2), LOAD},
        {"LWR", mem(0x26, D, 0), LOAD},
        {"SB", mem(0x28, A, 5), STORE}, {"SH", mem(0x29, A, 6), STORE}, {"SWL", mem(0x2A, A, 7), STORE},
        {"SW", mem(0x2B, A, 4), STORE}, {"SWR", mem(0x2E, A, 4), STORE},
        {"MFC2", cop2(0, D, 14), COP2_FROM}, {"CFC2", cop2(2, D, 24), COP2_FROM},
        {"MTC2", cop2(4, A, 12), COP2_TO}, {"MTC2 to VXY0", cop2(4, A, 0), COP2_TO}, {"CTC2", cop2(6, A, 24), COP2_TO},
        {"LWC2", mem(0x32, 12, 0), COP2_MEM}, {"LWC2 to VXY0", mem(0x32, 0, 0), COP2_MEM},
        {"LWC2 to IR1", mem(0x32, 9, 0), COP2_MEM}, {"SWC2", mem(0x3A, 14, 8), COP2_MEM},
        {"a load raising an address error", mem(0x23, D, 1), NONE},
    };
    // Precise screen points in SXY1/SXY2, moved into A and B, HI and LO, and stored at DATA.
    const uint32_t sxy1 = (40u << 16) | 30u, sxy2 = (0xFFF0u << 16) | 100u;
    const uint32_t mfc2_a = cop2(0, A, 14), mfc2_b = cop2(0, B, 13), mthi = (A << 21) | 0x11u,
                   mtlo = (B << 21) | 0x13u, swc2 = mem(0x3A, 14, 0);
    const uint32_t sw_d = mem(0x2B, D, 12), mtc2_d = cop2(4, D, 8);
    auto seed = [&] {
        pgxp_invalidate_all();
        cpu.cop0[cop0::SR] = cop0::SR_CU2;
        psx_write_word(DATA, 0x00000000u), psx_write_word(DATA + 4, 0x11223344u);
        psx_write_word(DATA + 8, 0x55667788u), psx_write_word(DATA + 12, 0);
        pgxp_gte_push_sxy((30 << 16) + 0x4000, (40 << 16) + 0xC000, 0, sxy1);
        pgxp_gte_push_sxy((100 << 16) + 0x8000, (-16 << 16) + 0x2000, 0, sxy2);
        gte_write_data(&cpu, 13, sxy1);
        gte_write_data(&cpu, 14, sxy2);
        cpu.gpr[A] = sxy2, cpu.gpr[B] = sxy1, cpu.gpr[D] = 0, cpu.gpr[BASE] = DATA;
        cpu.hi = sxy2, cpu.lo = sxy1;
        gte_write_ctrl(&cpu, 24, 0x00123456u);
        psx_pgxp_cop2(&cpu, mfc2_a, sxy2, 0);
        psx_pgxp_cop2(&cpu, mfc2_b, sxy1, 0);
        psx_pgxp_alu(&cpu, mthi, sxy2, sxy2, 0);
        psx_pgxp_alu(&cpu, mtlo, sxy1, sxy1, 0);
        psx_write_word(DATA, sxy2);
        psx_pgxp_cop2(&cpu, swc2, sxy2, DATA);
        cpu.pending_load_reg = cpu.pending_load_value = cpu.pending_load_active = 0;
    };
    struct Shadow {
        int current;
        PGXPValue v;
    };
    auto snapshot = [&] {
        std::vector<Shadow> all;
        auto take = [&](int32_t type, uint32_t index) {
            Shadow s{};
            s.current = pgxp_debug_shadow(type, index, &s.v);
            if (!s.current) s.v = PGXPValue{};
            s.v.gen = 0;
            all.push_back(s);
        };
        for (uint32_t r = 0; r < 34; ++r) take(1, r);
        for (uint32_t r = 0; r < 32; ++r) take(2, r);
        for (uint32_t a = DATA; a < DATA + 16; a += 4) take(0, a);
        return all;
    };
    for (const Case& c : cases) {
        psx_write_word(CODE, c.word);
        psx_write_word(CODE + 4, 0);
        psx_write_word(CODE + 8, 0);
        psx_write_word(CODE + 12, sw_d), psx_write_word(CODE + 16, mtc2_d);
        seed();
        const CPUState before = cpu;
        uint32_t next = 0;
        exec_one(&cpu, CODE, &next);
        exec_one(&cpu, CODE + 4, &next);  // a load lands after the second instruction that follows it
        exec_one(&cpu, CODE + 8, &next);
        const CPUState after = cpu;
        // The result then stored and moved to the GTE, which shows what the report kept beside the shadow.
        exec_one(&cpu, CODE + 12, &next);
        exec_one(&cpu, CODE + 16, &next);
        const std::vector<Shadow> ran = snapshot();

        cpu = before;
        seed();
        const uint32_t a = before.gpr[A], b = (c.kind == STORE) ? before.gpr[A] : before.gpr[B];
        const uint32_t addr = DATA + (c.word & 0xFFFF);
        switch (c.kind) {
        case ALU: psx_pgxp_alu(&cpu, c.word, after.gpr[D], a, before.gpr[B]); break;
        case ALU_IMM: {
            const uint32_t op = c.word >> 26, imm = c.word & 0xFFFF;
            psx_pgxp_alu(&cpu, c.word, after.gpr[D], a, op >= 0x0C ? imm : uint32_t(int32_t(int16_t(imm))));
            break;
        }
        case MULDIV: psx_pgxp_muldiv(&cpu, c.word, after.hi, after.lo, a, before.gpr[B]); break;
        case MOVE_HI: psx_pgxp_alu(&cpu, c.word, after.hi, a, before.gpr[0]); break;
        case MOVE_LO: psx_pgxp_alu(&cpu, c.word, after.lo, before.gpr[B], before.gpr[0]); break;
        case LOAD: psx_pgxp_load(&cpu, c.word, addr, after.gpr[D]); break;
        case STORE: psx_pgxp_store(&cpu, c.word, addr, b); break;
        case COP2_FROM: psx_pgxp_cop2(&cpu, c.word, after.gpr[D], 0); break;
        case COP2_TO: psx_pgxp_cop2(&cpu, c.word, a, 0); break;
        case COP2_MEM: {
            CPUState g = after;
            psx_pgxp_cop2(&cpu, c.word, gte_read_data(&g, (c.word >> 16) & 31), addr);
            break;
        }
        case NONE: break;
        }
        psx_pgxp_store(&cpu, sw_d, DATA + 12, after.gpr[D]);
        psx_pgxp_cop2(&cpu, mtc2_d, after.gpr[D], 0);
        const std::vector<Shadow> want = snapshot();
        ASSERT_EQ(ran.size(), want.size());
        for (size_t i = 0; i < ran.size(); ++i) {
            EXPECT_EQ(ran[i].current, want[i].current) << c.name << " shadow " << i;
            EXPECT_EQ(std::memcmp(&ran[i].v, &want[i].v, sizeof(PGXPValue)), 0)
                << c.name << " shadow " << i << ": x " << ran[i].v.x << " vs " << want[i].v.x << ", y "
                << ran[i].v.y << " vs " << want[i].v.y << ", flags " << ran[i].v.flags << " vs " << want[i].v.flags << " value " << std::hex << ran[i].v.value << " vs " << want[i].v.value << " cur " << ran[i].current << want[i].current << " z " << ran[i].v.z << " " << want[i].v.z << std::dec;
        }
        cpu = before;
    }
    pgxp_set_cpu_mode(0);
    pgxp_set_enabled(0);
}

// A device serviced in the middle of a fast run may switch a mode the run
// relies on: the run notices after that instruction. A step hook it installs
// sees every later instruction; a cycle scale it sets charges every later one
// as instruction-by-instruction interpretation does; a service that switches
// nothing leaves the run going.
namespace service_switch {
uint64_t due = 0, serviced_at = 0;
int action = 0;
uint32_t first_pc = 0, hooked = 0;
uint64_t first_cycle = 0;
void count_step(CPUState*, uint32_t pc, uint64_t)
{
    if (!hooked++) first_pc = pc, first_cycle = psx_get_cycle_count();
}
const PsxClockDevice kSwitcher = {
    "switcher",
    [] {
        const uint64_t now = psx_get_cycle_count();
        return serviced_at ? psxclock::NO_EVENT : due > now ? uint32_t(due - now) : 0u;
    },
    [](uint32_t) {
        if (serviced_at || psx_get_cycle_count() < due) return;
        serviced_at = psx_get_cycle_count();
        if (action == 1) g_psx_cpu_step_boundary_callback = count_step;
        if (action == 2) psx_guest_cycle_scale_set(3);
    },
    nullptr};
}  // namespace service_switch

TEST_F(Interp, AServiceThatSwitchesAModeEndsTheFastRunsShortcuts)
{
    namespace ss = service_switch;
    constexpr uint32_t P = 0x80140000u, N = 300;
    dirty_ram_mark_executable_range(P & 0x1FFFFFFFu, 0x1000);
    for (uint32_t i = 0; i < N; ++i) psx_write_word(P + 4 * i, (9u << 26) | (2u << 21) | (2u << 16) | 1u);
    psx_write_word(P + 4 * N, isa::j_return());
    psx_write_word(P + 4 * N + 4, 0);
    psx_clock_register(psxclock::SLOT_SIO, &ss::kSwitcher);
    for (const int action : {0, 1, 2}) {
        uint64_t cycles[2] = {};
        for (const bool stepping : {false, true}) {
            const std::string at = std::to_string(action) + (stepping ? " stepping" : " fast");
            for (int round = 0; round < 2; ++round) {  // the second with the code in the cache
                psx_guest_cycle_scale_set(1);
                g_psx_cpu_step_boundary_callback = stepping ? ss::count_step : nullptr;
                ss::hooked = 0, ss::first_pc = 0;
                ss::action = action, ss::serviced_at = 0;
                const uint64_t start = psx_get_cycle_count();
                ss::due = start + 100;
                psx_clock_register(psxclock::SLOT_SIO, &ss::kSwitcher);
                psx_devices_recompute_deadline();
                cpu.gpr[2] = 0;
                call(P);
                cycles[stepping] = psx_get_cycle_count() - start;
                EXPECT_EQ(cpu.gpr[2], N) << at;
                EXPECT_GE(ss::serviced_at, ss::due) << at;
                EXPECT_LE(ss::serviced_at, ss::due + 4) << at;
                if (action == 1 && !stepping) {
                    // The hook sees the instruction after the service's and every one after it.
                    EXPECT_LE(ss::first_cycle - ss::serviced_at, 4u) << at;
                    EXPECT_EQ(ss::hooked + (ss::first_pc - P) / 4, N + 2) << at;
                }
            }
        }
        EXPECT_EQ(cycles[0], cycles[1]) << action;
        if (action == 2) {
            // A third of a cycle each after the service.
            EXPECT_LE(cycles[0], 100 + (N - 100) / 3 + 4) << "charged at the new scale after the service";
        }
    }
    psx_clock_register(psxclock::SLOT_SIO, nullptr);
    psx_guest_cycle_scale_set(1);
    g_psx_cpu_step_boundary_callback = nullptr;
}

// A device event is served during the instruction whose charge reaches its
// cycle, before that instruction's own work: a run of increments shows how
// many had run when the device saw it. Each instruction takes one cycle, plus
// four fetched from KSEG1 past the cache (none with the cache off), plus a line fill of 7 cycles at each
// line of a cold cache (or at the one line of a warm cache that other code
// took, which the fast run itself meets); the event o cycles ahead is seen after the most
// increments that end before it, on either path, stepping conservatively or
// not, in straight code and in branch delay slots, from the first offset to a
// few instructions on.
namespace event_edge {
uint64_t due = 0;
bool seen = false;
uint32_t seen_count = 0;
const CPUState* cpu = nullptr;
const PsxClockDevice kDevice = {
    "edge",
    [] {
        const uint64_t now = psx_get_cycle_count();
        return seen ? psxclock::NO_EVENT : due > now ? uint32_t(due - now) : 0u;
    },
    [](uint32_t) {
        if (seen || psx_get_cycle_count() < due) return;
        seen = true;
        seen_count = cpu->gpr[8];
    },
    nullptr};
}  // namespace event_edge

TEST_F(Interp, ADeviceEventIsServedAtTheInstructionThatReachesItsCycle)
{
    namespace ee = event_edge;
    constexpr uint32_t N = 48;
    dirty_ram_mark_executable_range(isa::CODE & 0x1FFFFFFFu, 0x1000);
    const uint32_t addiu = isa::i_type(9, 1, 8, 8), beq_next = 0x10000001u;  // addiu r8, r8, 1; beq r0, r0, +8
    ee::cpu = &cpu;
    struct Way {
        const char* name;
        int32_t icache;
        bool warm;
        uint32_t code;
        uint32_t (*cycles)(uint32_t k);  // of the k-th instruction
        bool evict_line_3;  // of a warm cache, so that the run itself meets the fill
    };
    const Way ways[] = {
        {"no cache", 0, false, isa::CODE, [](uint32_t) { return 1u; }, false},
        {"cache warm", 1, true, isa::CODE, [](uint32_t) { return 1u; }, false},
        {"cache cold", 1, false, isa::CODE, [](uint32_t k) { return k % 4 ? 1u : 8u; }, false},
        {"one line cold", 1, true, isa::CODE, [](uint32_t k) { return k == 12 ? 8u : 1u; }, true},
        {"uncached fetch", 1, false, isa::CODE | 0xA0000000u, [](uint32_t) { return 5u; }, false},
        {"KSEG1, no cache", 0, false, isa::CODE | 0xA0000000u, [](uint32_t) { return 1u; }, false},
    };
    // Code a cache size on, whose first words take line 3's place.
    constexpr uint32_t EVICTOR = isa::CODE + 0x1000u + 48u;
    dirty_ram_mark_executable_range(EVICTOR & 0x1FFFFFFFu, 16);
    psx_write_word(EVICTOR, 0x03E00008u);
    psx_write_word(EVICTOR + 4, 0);
    const int32_t icache_was = g_psx_icache_active;
    // Straight code, and branches with the increments in their delay slots.
    for (const bool branches : {false, true}) {
        // A branch over its delay slot to the next word: branch, increment in the slot, increment.
        auto increments = [&](uint32_t n) { return branches ? n - (n + 2) / 3 : n; };
        for (uint32_t i = 0; i < N; ++i) psx_write_word(isa::CODE + 4 * i, branches && i % 3 == 0 ? beq_next : addiu);
        psx_write_word(isa::CODE + 4 * N, 0x03E00008u);  // jr ra: back to the caller from either segment
        psx_write_word(isa::CODE + 4 * N + 4, 0);
        for (const Way& w : ways) {
            for (const uint32_t conservative : {0u, 1u}) {
                for (const bool stepping : {false, true}) {
                    uint32_t ends[17] = {};  // the cycle each of the first instructions ends on
                    for (uint32_t k = 0; k < 16; ++k) ends[k + 1] = ends[k] + w.cycles(k);
                    for (uint32_t o = 1; o <= ends[16]; ++o) {
                        uint32_t before = 0;
                        while (ends[before + 1] < o) ++before;
                        const std::string at = std::string(w.name) + (branches ? " branches" : "") +
                                               (stepping ? " stepping" : " fast") +
                                               (conservative ? " conservative" : "") + " offset " + std::to_string(o);
                        g_psx_icache_active = w.icache;
                        psx_icache_reset();
                        if (w.warm) {
                            // Fills the cache's lines so that the measured run fetches nothing.
                            g_psx_cpu_step_boundary_callback = nullptr;
                            call(w.code);
                            if (w.evict_line_3) call(EVICTOR);
                        }
                        g_event_step_conservative = conservative;
                        g_psx_cpu_step_boundary_callback =
                            stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
                        std::memset(cpu.load_stall, 0, sizeof cpu.load_stall);
                        cpu.load_stall_reg = 0;
                        cpu.load_last_dest = PSX_LOAD_NO_DEST;
                        cpu.gpr[8] = 0;
                        ee::seen = false, ee::seen_count = 0;
                        psx_devices_mmio_sync();
                        ee::due = psx_get_cycle_count() + o;
                        psx_clock_register(psxclock::SLOT_SIO, &ee::kDevice);
                        psx_devices_recompute_deadline();
                        call(w.code);
                        psx_clock_register(psxclock::SLOT_SIO, nullptr);
                        EXPECT_EQ(cpu.pc, RETURN_MAGIC) << at;
                        EXPECT_EQ(cpu.gpr[8], increments(N)) << at;
                        EXPECT_TRUE(ee::seen) << at;
                        EXPECT_EQ(ee::seen_count, increments(before)) << at;
                    }
                }
            }
        }
    }
    g_event_step_conservative = 0;
    g_psx_cpu_step_boundary_callback = nullptr;
    g_psx_icache_active = icache_was;
}

// A state taken with a load in flight (after the load, and after the
// instruction that follows it) is one the CPU section reads back; resumed
// from it, the instruction after the load still sees the old value and the
// one after that the loaded one. Taken on the fast run (the first time on
// the general path, the words not yet in the instruction cache; the second
// time in the run itself) and on exec_one.
TEST_F(Interp, AStateTakenWithALoadInFlightReadsBack)
{
    using isa::CODE;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    psx_write_word(CODE, (0x23u << 26) | (4u << 21) | (8u << 16));  // lw r8, 0(r4)
    psx_write_word(CODE + 4, (8u << 21) | (2u << 11) | 0x21u);      // addu r2, r8, r0
    psx_write_word(CODE + 8, (8u << 21) | (3u << 11) | 0x21u);      // addu r3, r8, r0
    psx_write_word(DATA, 0x13572468u);
    for (const bool fast : {true, false, true}) {
        for (const uint32_t taken_after : {1u, 2u}) {
            const std::string at = std::to_string(taken_after) + (fast ? " fast" : " exec_one");
            cpu.gpr[4] = DATA, cpu.gpr[8] = 0x0808u, cpu.gpr[2] = cpu.gpr[3] = 0;
            if (fast) {
                InterpRun run{};
                interp_run_fast(&cpu, CODE, InterpRunLimits{taken_after, 0, INTERP_TRANSFERS_NONE, 0, 0, nullptr}, &run);
                ASSERT_EQ(run.executed, taken_after);
            } else {
                for (uint32_t i = 0, next = 0; i < taken_after; ++i) ASSERT_EQ(exec_one(&cpu, CODE + 4 * i, &next), 0);
            }
            EXPECT_EQ(cpu.pending_load_reg, 8u) << at;
            std::vector<uint8_t> image(cpu_section::BYTES);
            StateWriter w;
            state_writer_init(&w, image.data(), image.size());
            cpu_state_wire_write(&cpu, &w);
            CPUState back = cpu;
            back.pending_load_reg = back.pending_load_value = back.pending_load_active = 0;
            ASSERT_EQ(cpu_state_wire_read(image.data(), uint32_t(image.size()), &back), 1) << at;
            for (uint32_t i = taken_after, next = 0; i < 3; ++i) ASSERT_EQ(exec_one(&back, CODE + 4 * i, &next), 0);
            EXPECT_EQ(back.gpr[2], 0x0808u) << at;
            EXPECT_EQ(back.gpr[3], 0x13572468u) << at;
            EXPECT_EQ(back.gpr[8], 0x13572468u) << at;
            EXPECT_EQ(back.pending_load_reg, 0u) << at;
            cpu.pending_load_reg = cpu.pending_load_value = cpu.pending_load_active = 0;
        }
    }
}

// A branch's delay slot on the fast run and instruction by instruction, for
// each branch kind, slot instruction and place: the slot runs whether the
// branch is taken or not; an exception in the slot is taken with EPC at the
// branch and the delay-slot bits set, and the branch's target is not
// followed; a jump to a misaligned address is refused before its slot; an
// exception before a branch has no delay-slot bit. Both paths end alike, with
// the same cycles (once the code is in the cache) and instruction counts.
TEST_F(Interp, DelaySlotsAgreeOnBothPaths)
{
    constexpr uint32_t MID = 0x80130100u, PAGE_END = 0x80130FFCu, UNCACHED = 0xA0130200u;
    dirty_ram_mark_executable_range(0x130000u, 0x2000);
    const uint32_t beq = (4u << 26) | 2u, bne = (5u << 26) | 2u, jr9 = (9u << 21) | 8u, jal = 3u << 26;
    const uint32_t addiu2 = (9u << 26) | (2u << 21) | (2u << 16) | 1u, add_ov = (8u << 21) | (8u << 16) | (2u << 11) | 0x20u;
    const uint32_t lw_mis = (0x23u << 26) | (4u << 21) | (2u << 16) | 1u, sw8 = (0x2Bu << 26) | (4u << 21) | (8u << 16);
    const uint32_t lw2 = (0x23u << 26) | (4u << 21) | (2u << 16), sh_mis = (0x29u << 26) | (4u << 21) | (8u << 16) | 1u;
    constexpr uint32_t VEC = 0x80000080u, BD = 1u << 31, BT = cop0::CAUSE_BT;  // BT: only an interrupt sets it
    constexpr int NO_EXC = -1;
    struct Case {
        const char* name;
        uint32_t at, branch, slot;
        uint32_t r9_offset;  // jr's target from `at`
        uint32_t r2, r3, pc;  // pc 0: refused as unsupported
        int exc;
        uint32_t cause_bits;  // BD / BT expected with an exception
        uint32_t bad;         // BadVAddr from DATA (or from `at` for a jump), with an exception
        uint32_t stored;
    };
    const Case cases[] = {
        {"taken, simple slot", MID, beq, addiu2, 0, 1, 0, RETURN_MAGIC, NO_EXC, 0, 0, 0},
        {"not taken, simple slot", MID, bne, addiu2, 0, 1, 1, RETURN_MAGIC, NO_EXC, 0, 0, 0},
        {"taken, a load in the slot", MID, beq, lw2, 0, 0x5151u, 0, RETURN_MAGIC, NO_EXC, 0, 0, 0},
        {"taken, a store in the slot", MID, beq, sw8, 0, 0, 0, RETURN_MAGIC, NO_EXC, 0, 0, 0x7FFFFFFFu},
        {"jr, simple slot", MID, jr9, addiu2, 12, 1, 0, RETURN_MAGIC, NO_EXC, 0, 0, 0},
        {"taken, overflow in the slot", MID, beq, add_ov, 0, 0, 0, VEC, 12, BD, 0, 0},
        {"not taken, overflow in the slot", MID, bne, add_ov, 0, 0, 0, VEC, 12, BD, 0, 0},
        {"taken, misaligned load in the slot", MID, beq, lw_mis, 0, 0, 0, VEC, 4, BD, 1, 0},
        {"taken, misaligned store in the slot", MID, beq, sh_mis, 0, 0, 0, VEC, 5, BD, 1, 0},
        {"jr, overflow in the slot", MID, jr9, add_ov, 12, 0, 0, VEC, 12, BD, 0, 0},
        {"jr to a misaligned address", MID, jr9, addiu2, 14, 0, 0, VEC, 4, 0, 14, 0},
        {"a control transfer in the slot", MID, beq, jal, 0, 0, 0, 0, NO_EXC, 0, 0, 0},
        {"slot on the next page, taken", PAGE_END, beq, addiu2, 0, 1, 0, RETURN_MAGIC, NO_EXC, 0, 0, 0},
        {"slot on the next page, overflow", PAGE_END, beq, add_ov, 0, 0, 0, VEC, 12, BD, 0, 0},
        {"slot on the next page, a load", PAGE_END, bne, lw2, 0, 0x5151u, 1, RETURN_MAGIC, NO_EXC, 0, 0, 0},
        {"uncached, taken", UNCACHED, beq, addiu2, 0, 1, 0, RETURN_MAGIC, NO_EXC, 0, 0, 0},
        {"uncached, a load in the slot", UNCACHED, bne, lw2, 0, 0x5151u, 1, RETURN_MAGIC, NO_EXC, 0, 0, 0},
        {"uncached, overflow in the slot", UNCACHED, beq, add_ov, 0, 0, 0, VEC, 12, BD, 0, 0},
        {"overflow before the branch", MID, add_ov, beq, 0, 0, 0, VEC, 12, 0, 0, 0},
    };
    const uint32_t addiu3 = (9u << 26) | (3u << 21) | (3u << 16) | 1u;
    for (const Case& c : cases) {
        const uint32_t words[] = {c.branch, c.slot, addiu3, 0, isa::j_return(), 0};
        for (uint32_t i = 0; i < 6; ++i) psx_write_word(c.at + 4 * i, words[i]);
        uint64_t cycles[2] = {}, counted[2] = {};
        for (const bool stepping : {false, true}) {
            g_psx_cpu_step_boundary_callback =
                stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
            const std::string at = std::string(c.name) + (stepping ? " stepping" : " fast");
            // Twice: the second run finds the code in the instruction cache.
            for (int round = 0; round < 2; ++round) {
                psx_write_word(DATA, 0x5151u);
                cpu.gpr[2] = cpu.gpr[3] = 0, cpu.gpr[8] = 0x7FFFFFFFu, cpu.gpr[9] = c.at + c.r9_offset;
                cpu.cop0[cop0::CAUSE] = cpu.cop0[cop0::EPC] = cpu.cop0[cop0::BADVADDR] = 0;
                g_unsupported_seen = 0;
                const uint64_t start = psx_get_cycle_count(), insns = g_dirty_ram_insns_run;
                call(c.at, DATA);
                cycles[stepping] = psx_get_cycle_count() - start;
                counted[stepping] = g_dirty_ram_insns_run - insns;
                // The jump back keeps the segment: from KSEG1 it ends at the return address's KSEG1 alias.
                if (c.pc == RETURN_MAGIC) {
                    EXPECT_EQ(cpu.pc, (c.at & 0xF0000000u) | (RETURN_MAGIC & 0x0FFFFFFFu)) << at;
                } else if (c.pc) {
                    EXPECT_EQ(cpu.pc, c.pc) << at;
                }
                EXPECT_EQ(cpu.gpr[2], c.r2) << at;
                EXPECT_EQ(cpu.gpr[3], c.r3) << at;
                EXPECT_EQ(word(DATA), c.stored ? c.stored : 0x5151u) << at;
                const uint32_t cause = cpu.cop0[cop0::CAUSE];
                if (c.exc == NO_EXC) {
                    EXPECT_EQ(cause & cop0::CAUSE_EXCCODE_MASK, 0u) << at;
                } else {
                    EXPECT_EQ((cause & cop0::CAUSE_EXCCODE_MASK) >> cop0::CAUSE_EXCCODE_SHIFT, uint32_t(c.exc)) << at;
                    EXPECT_EQ(cause & (BD | BT), c.cause_bits) << at;
                    EXPECT_EQ(cpu.cop0[cop0::EPC], c.at) << at;
                    if (c.exc == 4 || c.exc == 5) {
                        EXPECT_EQ(cpu.cop0[cop0::BADVADDR], (c.r9_offset ? c.at : DATA) + c.bad) << at;
                    }
                }
                if (c.pc == 0) {
                    EXPECT_NE(g_unsupported_seen, 0) << at;
                    EXPECT_EQ(g_unsupported_pc, c.at + 4) << at;
                }
            }
        }
        EXPECT_EQ(cycles[0], cycles[1]) << c.name;
        EXPECT_EQ(counted[0], counted[1]) << c.name;
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    g_unsupported_seen = 0;
}

// Every word the interpreter runs (loads and stores among them) is marked in
// the executed-address bitmap, with its page, on both paths; a word a branch
// skips is not. The marks are made again after they were forgotten, and a RAM
// mirror marks its own address (also right after the RAM run and before it);
// code run from the ROM marks nothing.
TEST_F(Interp, EachExecutedWordIsMarkedOnBothPaths)
{
    using isa::CODE;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    // Six counts (the last ones run with the load state idle, which through
    // KSEG1 the run fetches itself); beq zero, zero, +2 with a store in its
    // slot; a skipped addiu; a load; j back.
    const uint32_t count = 0x25290001u;  // addiu t1, t1, 1
    const uint32_t words[] = {count, count, count, count, count, count, (4u << 26) | 2u,
                              0xAFA0FFFCu /* sw zero, -4(sp) */, (9u << 26) | (2u << 16) | 1u,
                              0x8FA8FFFCu /* lw t0, -4(sp) */, isa::j_return(), 0};
    constexpr uint32_t N = std::size(words);
    for (uint32_t i = 0; i < N; ++i) psx_write_word(CODE + 4 * i, words[i]);
    auto marked = [](uint32_t offset) {
        const uint32_t idx = offset >> 2;
        return (g_dirty_ram_exec_pc_bitmap[idx >> 3] >> (idx & 7)) & 1;
    };
    for (const bool stepping : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        for (const uint32_t base : {CODE, CODE + 0x200000u, CODE | 0xA0000000u}) {
            for (int round = 0; round < 2; ++round) {
                ram_exec_bitmaps_clear();
                cpu.gpr[2] = 0;
                call(base);
                const std::string at = std::to_string(base) + (stepping ? " stepping" : " fast");
                EXPECT_EQ(cpu.gpr[2], 0u) << at;
                const uint32_t offset = base & 0x7FFFFF;
                std::string seen;
                for (uint32_t k = 0; k < N; ++k) seen += char('0' + marked(offset + 4 * k));
                EXPECT_EQ(seen, "111111110111") << at;
                const uint32_t page = offset >> 12;
                EXPECT_EQ((g_dirty_ram_exec_page_bitmap[page >> 5] >> (page & 31)) & 1, 1u) << at;
                EXPECT_EQ(g_ram_watch_pages[page] & ram_watch::EXEC, ram_watch::EXEC) << at;
            }
        }
        // Marks not forgotten in between: a mirror run after the RAM one, or before it, still marks its own.
        for (const bool mirror_first : {false, true}) {
            ram_exec_bitmaps_clear();
            for (const uint32_t base : mirror_first ? std::vector<uint32_t>{CODE + 0x200000u, CODE}
                                                    : std::vector<uint32_t>{CODE, CODE + 0x200000u}) {
                call(base);
            }
            for (const uint32_t offset : {CODE & 0x7FFFFF, (CODE + 0x200000u) & 0x7FFFFF}) {
                std::string seen;
                for (uint32_t k = 0; k < N; ++k) seen += char('0' + marked(offset + 4 * k));
                EXPECT_EQ(seen, "111111110111") << offset << (stepping ? " stepping" : " fast") << mirror_first;
            }
        }
        // Code run from the ROM marks nothing in RAM.
        ram_exec_bitmaps_clear();
        if (stepping) {
            for (uint32_t pc = 0xBFC00000u, next = 0; pc < 0xBFC00010u; pc = next) exec_one(&cpu, pc, &next);
        } else {
            InterpRun run{};
            interp_run_fast(&cpu, 0xBFC00000u, InterpRunLimits{4, 0, INTERP_TRANSFERS_NONE, 0, 0, nullptr}, &run);
        }
        for (uint32_t k = 0; k < 4; ++k) EXPECT_EQ(marked(0x400000u + 4 * k), 0u) << k << " " << stepping;
    }
    g_psx_cpu_step_boundary_callback = nullptr;
}

// Stores on the fast path go where the bus would send them: nowhere near RAM
// while the cache is isolated, and through the context's own write callbacks
// when they are not the bus's, each with the clock brought up to it as when
// stepped.
TEST_F(Interp, FastStoresHonourCacheIsolationAndTheContextsCallbacks)
{
    using isa::CODE;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    const uint32_t sw = (0x2Bu << 26) | (4u << 21) | (9u << 16), sh = (0x29u << 26) | (4u << 21) | (9u << 16) | 4u,
                   sb = (0x28u << 26) | (4u << 21) | (9u << 16) | 6u;
    const uint32_t words[] = {0, 0, 0, sw, sh, sb, 0, isa::j_return(), 0};
    for (uint32_t i = 0; i < 9; ++i) psx_write_word(CODE + 4 * i, words[i]);
    static uint64_t s_start;
    static std::vector<uint64_t> s_when[2];  // the clock each store sees, from the call's start, per path
    for (const bool stepping : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        psx_write_word(DATA, 0), psx_write_word(DATA + 4, 0);
        cpu.gpr[9] = 0x11223344u;
        cpu.cop0[cop0::SR] = cop0::SR_ISC;
        call(CODE, DATA);
        cpu.cop0[cop0::SR] = 0;
        EXPECT_EQ(word(DATA), 0u) << stepping;
        EXPECT_EQ(word(DATA + 4), 0u) << stepping;
        // The code's own MTC0s isolating the cache and ending it again: in line,
        // in the delay slots of branches that link and of plain ones, and in a
        // slot that is the next page's first word, after a linking branch at a
        // page's end coming back to its own page. Twice each: the second time
        // from the cache, the slots decoded.
        struct Placed {
            uint32_t at, word;
        };
        const auto run_at = [](uint32_t at, std::initializer_list<uint32_t> words) {
            std::vector<Placed> out;
            for (const uint32_t w : words) out.push_back({at, w}), at += 4;
            return out;
        };
        constexpr uint32_t MTC0_ISC = 0x408A6000u /* mtc0 t2, SR */, MTC0_OFF = 0x40806000u /* mtc0 zero, SR */;
        constexpr uint32_t SW_0 = 0xAC890000u /* sw t1, 0(a0) */, SW_4 = 0xAC890004u /* sw t1, 4(a0) */;
        constexpr uint32_t SAVE_RA = 0x03E06821u /* addu t5, ra, zero */, BACK = 0x01A00008u /* jr t5 */;
        constexpr uint32_t BGEZAL_1 = 0x04110001u /* bgezal zero, +1 */, BEQ_1 = 0x10000001u /* beq zero, zero, +1 */;
        std::vector<Placed> page_end = run_at(CODE + 0xFF8, {SAVE_RA, 0x0411FFC0u /* bgezal zero, -0x40 */, MTC0_ISC});
        for (const Placed& p : run_at(CODE + 0xF00, {SW_0, MTC0_OFF, 0, SW_4, BACK, 0})) page_end.push_back(p);
        const std::vector<Placed> programs[] = {
            run_at(CODE + 0x40, {MTC0_ISC, 0, SW_0, MTC0_OFF, 0, SW_4, isa::j_return(), 0}),
            run_at(CODE + 0x80, {SAVE_RA, BGEZAL_1, MTC0_ISC, SW_0, BGEZAL_1, MTC0_OFF, SW_4, BACK, 0}),
            run_at(CODE + 0xC0, {BEQ_1, MTC0_ISC, SW_0, BEQ_1, MTC0_OFF, SW_4, isa::j_return(), 0}),
            page_end,
        };
        dirty_ram_mark_executable_range((CODE + 0x1000) & 0x1FFFFFFFu, 0x10);
        cpu.gpr[10] = cop0::SR_ISC;
        for (const auto& program : programs) {
            for (const Placed& p : program) psx_write_word(p.at, p.word);
            for (int round = 0; round < 2; ++round) {
                SCOPED_TRACE(testing::Message() << std::hex << program[0].at << " round " << round);
                call(program[0].at, DATA);
                EXPECT_EQ(cpu.pc, RETURN_MAGIC) << stepping;
                EXPECT_EQ(word(DATA), 0u) << stepping;
                EXPECT_EQ(word(DATA + 4), 0x11223344u) << stepping;
                psx_write_word(DATA + 4, 0);
            }
        }
        static std::vector<uint32_t> seen;
        static bool s_stepping;
        seen.clear();
        s_stepping = stepping;
        s_when[stepping].clear();
        const auto ww = cpu.write_word, wh = cpu.write_half, wb = cpu.write_byte;
        cpu.write_word = [](uint32_t a, uint32_t v) {
            seen.insert(seen.end(), {4, a, v});
            s_when[s_stepping].push_back(psx_get_cycle_count() - s_start);
        };
        cpu.write_half = [](uint32_t a, uint32_t v) {
            seen.insert(seen.end(), {2, a, v});
            s_when[s_stepping].push_back(psx_get_cycle_count() - s_start);
        };
        cpu.write_byte = [](uint32_t a, uint32_t v) {
            seen.insert(seen.end(), {1, a, v});
            s_when[s_stepping].push_back(psx_get_cycle_count() - s_start);
        };
        const PsxWriteFn replaced[3] = {cpu.write_word, cpu.write_half, cpu.write_byte};
        s_start = psx_get_cycle_count();
        call(CODE, DATA);
        cpu.write_word = ww, cpu.write_half = wh, cpu.write_byte = wb;
        EXPECT_EQ(seen, (std::vector<uint32_t>{4, DATA, 0x11223344u, 2, DATA + 4, 0x3344u, 1, DATA + 6, 0x44u}))
            << stepping;
        EXPECT_EQ(word(DATA), 0u) << stepping;

        // One callback replaced at a time: only its width goes through it.
        for (int which = 0; which < 3; ++which) {
            SCOPED_TRACE(which);
            seen.clear();
            psx_write_word(DATA, 0), psx_write_word(DATA + 4, 0);
            (which == 0 ? cpu.write_word : which == 1 ? cpu.write_half : cpu.write_byte) = replaced[which];
            call(CODE, DATA);
            cpu.write_word = ww, cpu.write_half = wh, cpu.write_byte = wb;
            const std::vector<uint32_t> all = {4, DATA, 0x11223344u, 2, DATA + 4, 0x3344u, 1, DATA + 6, 0x44u};
            EXPECT_EQ(seen, std::vector<uint32_t>(all.begin() + 3 * which, all.begin() + 3 * which + 3)) << stepping;
            EXPECT_EQ(word(DATA), which == 0 ? 0u : 0x11223344u) << stepping;
            EXPECT_EQ(word(DATA + 4), (which == 1 ? 0u : 0x3344u) | (which == 2 ? 0u : 0x44u << 16)) << stepping;
        }
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    // Both paths bring the clock up to each store before it is made.
    EXPECT_EQ(s_when[0], s_when[1]);
    ASSERT_EQ(s_when[0].size(), 3u + 3);
    EXPECT_GE(s_when[0][0], 3u) << "the three instructions before it";
}

// A debug-server watch on RAM reads sees each load of the code on the fast
// path as when stepped, also after a run made without it.
TEST_F(Interp, RamLoadsReachTheReadWatchOnBothPaths)
{
    using isa::CODE;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    const uint32_t words[] = {0x8C880000u /* lw t0, 0(a0) */, 0x8C890004u /* lw t1, 4(a0) */, 0, isa::j_return(), 0};
    for (uint32_t i = 0; i < std::size(words); ++i) psx_write_word(CODE + 4 * i, words[i]);
    psx_write_word(DATA, 0x1111u), psx_write_word(DATA + 4, 0x2222u);
    static std::vector<uint32_t> s_seen;
    const auto note = [](uint32_t offset, uint32_t value) { s_seen.insert(s_seen.end(), {offset, value}); };
    for (const bool stepping : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        for (const bool watch : {false, true}) {
            s_seen.clear();
            diag_services_set_ram_read_watch(watch ? +note : nullptr);
            call(CODE, DATA);
            diag_services_set_ram_read_watch(nullptr);
            EXPECT_EQ(cpu.gpr[8] + cpu.gpr[9], 0x3333u);
            const std::vector<uint32_t> reads = {DATA & 0x1FFFFFu, 0x1111u, (DATA + 4) & 0x1FFFFFu, 0x2222u};
            EXPECT_EQ(s_seen, watch ? reads : std::vector<uint32_t>{}) << stepping << watch;
        }
    }
    g_psx_cpu_step_boundary_callback = nullptr;
}

// A GTE command and the move that waits for it take the same cycles on the
// fast path as stepped: the command starts at the clock brought up to it.
TEST_F(Interp, AGteCommandAndTheMoveThatWaitsForItTakeTheSameCyclesOnEitherPath)
{
    using isa::CODE;
    const uint32_t words[] = {0, 0, 0, 0x4A180001u /* RTPS */, 0x48084800u /* mfc2 t0, ir1 */, 0, isa::j_return(), 0};
    for (uint32_t i = 0; i < 8; ++i) psx_write_word(CODE + 4 * i, words[i]);
    uint64_t took[2] = {};
    for (const bool stepping : {false, true}) {
        g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        // Each path from the same start: no interlock counting down, a cold cache.
        cpu.cop0[cop0::SR] = cop0::SR_CU2;
        cpu.gte_ready_cycle = 0;
        std::memset(cpu.load_stall, 0, sizeof cpu.load_stall);
        cpu.load_stall_reg = 0;
        cpu.load_last_dest = PSX_LOAD_NO_DEST;
        psx_icache_reset();
        const uint64_t before = psx_get_cycle_count();
        call(CODE);
        took[stepping] = psx_get_cycle_count() - before;
        EXPECT_EQ(cpu.pc, RETURN_MAGIC);
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    cpu.cop0[cop0::SR] = 0;
    EXPECT_EQ(took[0], took[1]);
    EXPECT_GT(took[0], 15u) << "the move waited for RTPS";
}

// A branch right after a load, at the start of a line another piece of code
// took from a warm cache: the fast run meets the fill at the branch, and the
// delay slot still sees the loaded value land before it (and takes the same
// cycles as when stepped). The load reads the scratchpad, which arms no
// interlock countdown, so only the load in flight holds the slot back.
TEST_F(Interp, ADelaySlotAfterALineFillSeesTheLoadBeforeTheBranchLand)
{
    using isa::CODE;
    constexpr uint32_t EVICTOR = CODE + 0x1000u + 48u;  // takes line 3's place
    constexpr uint32_t SCRATCH = 0x1F800100u;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x2000);
    for (uint32_t i = 0; i < 11; ++i) psx_write_word(CODE + 4 * i, 0);
    psx_write_word(CODE + 44, 0x8C880000u);  // lw t0, 0(a0)
    psx_write_word(CODE + 48, 0x10000001u);  // beq r0, r0, +8
    psx_write_word(CODE + 52, 0x01001021u);  // addu v0, t0, r0 (the slot)
    psx_write_word(CODE + 56, 0);
    psx_write_word(CODE + 60, 0x03E00008u);  // jr ra
    psx_write_word(CODE + 64, 0);
    psx_write_word(EVICTOR, 0x03E00008u);
    psx_write_word(EVICTOR + 4, 0);
    const int32_t icache_was = g_psx_icache_active;
    g_psx_icache_active = 1;
    uint64_t took[2] = {};
    for (const bool stepping : {false, true}) {
        psx_icache_reset();
        call(CODE, SCRATCH);
        call(EVICTOR);
        g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        psx_write_word(SCRATCH, 0x4321u);
        cpu.gpr[8] = 0x0808u, cpu.gpr[2] = 0;
        std::memset(cpu.load_stall, 0, sizeof cpu.load_stall);
        cpu.load_stall_reg = 0;
        cpu.load_last_dest = PSX_LOAD_NO_DEST;
        const uint64_t before = psx_get_cycle_count();
        call(CODE, SCRATCH);
        took[stepping] = psx_get_cycle_count() - before;
        g_psx_cpu_step_boundary_callback = nullptr;
        EXPECT_EQ(cpu.pc, RETURN_MAGIC) << stepping;
        EXPECT_EQ(cpu.gpr[2], 0x4321u) << stepping;
        EXPECT_EQ(cpu.pending_load_reg, 0u) << stepping;
    }
    EXPECT_EQ(took[0], took[1]);
    g_psx_icache_active = icache_was;
}

// The fast run is ready only while no mode it does not honour is on: mod
// instruction hooks and live immediate sites, widescreen sites, a step hook,
// the instruction histogram, the precision shadow, a lockstep replay, or an
// instruction cache whose setting is still unread (read on the way).
TEST_F(Interp, TheFastRunIsReadyOnlyWithNoModeItCannotHonour)
{
    const int32_t icache_was = g_psx_icache_active;
    g_psx_icache_active = 0;
    ASSERT_EQ(interp_fast_path_ready(0), 1) << "with the cache off";
    g_psx_icache_active = 1;
    ASSERT_EQ(interp_fast_path_ready(0), 1);
    EXPECT_EQ(interp_fast_path_ready(1), 0) << "the reference timing";
    struct Mode {
        const char* name;
        void (*set)(int on);
    };
    const Mode modes[] = {
        {"mod instruction hooks", [](int on) { g_psx_mod_instruction_hooks = on; }},
        {"immediate sites", [](int on) { g_psx_mod_immediate_live = on; }},
        {"widescreen sites", [](int on) { g_psx_ws_sites_live = on; }},
        {"histogram", [](int on) { g_input_instruction_histogram_active = on; }},
        {"precision shadow", [](int on) { g_pgxp_active = on; }},
        {"lockstep replay", [](int on) { g_ls_replay_active = on; }},
    };
    for (const Mode& m : modes) {
        m.set(1);
        EXPECT_EQ(interp_fast_path_ready(0), 0) << m.name;
        m.set(0);
    }
    g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t, uint64_t) {};
    EXPECT_EQ(interp_fast_path_ready(0), 0) << "a step hook";
    g_psx_cpu_step_boundary_callback = nullptr;
    g_psx_icache_active = -1;
    EXPECT_EQ(interp_fast_path_ready(0), 1) << "the setting read on the way";
    EXPECT_GE(g_psx_icache_active, 0);
    g_psx_icache_active = icache_was;
}

// A live immediate site runs with the value its selector chooses, on either
// path (the fast run stands aside while sites are live), and with the word's
// own value once the selector is back to 0.
TEST_F(Interp, AnImmediateSiteRunsWithTheValueItsSelectorChooses)
{
    using isa::CODE;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    psx_write_word(CODE, 0x24020005u);  // addiu v0, r0, 5
    psx_write_word(CODE + 4, 0x03E00008u);
    psx_write_word(CODE + 8, 0);
    psx_mod_immediate_begin_session(0);
    const ImmediatePatchSite sites[] = {{CODE, 0x24020005u, 1, 2, {11, 22}}};
    ASSERT_EQ(psx_mod_immediate_set_sites(sites, 1), 1);
    psx_mod_immediate_begin_activation();
    for (const uint32_t selector : {2u, 1u, 0u}) {
        ASSERT_EQ(psx_mod_set_immediate_selector(1, selector), 1);
        for (const bool stepping : {false, true}) {
            g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
            cpu.gpr[2] = 0;
            call(CODE);
            EXPECT_EQ(cpu.pc, RETURN_MAGIC);
            EXPECT_EQ(cpu.gpr[2], selector == 2 ? 22u : selector == 1 ? 11u : 5u) << selector << " " << stepping;
        }
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    psx_mod_immediate_end_activation();
    psx_mod_immediate_reset();
    psx_mod_immediate_set_sites(nullptr, 0);
}

// The reference timing runs the words the instruction cache holds, so code
// rewritten in RAM behind a filled line runs as it was, as on the console;
// other paths, and the reference timing with the cache off, from KSEG1 or
// where the line holds other code, run what RAM holds.
TEST_F(Interp, TheReferenceTimingRunsTheWordsTheCacheHolds)
{
    constexpr uint32_t CODE = isa::CODE + 0x40;  // in a line past the first
    constexpr uint32_t OTHER = CODE + 0x1000;  // its lines take the same places
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x1100);
    const int32_t icache_was = g_psx_icache_active;
    struct Case {
        const char* name;
        bool reference;
        int32_t cache;
        uint32_t at;
        uint32_t result;
    };
    const Case cases[] = {
        {"reference", true, 1, CODE, 1},
        {"reference, cache off", true, 0, CODE, 2},
        {"reference, KSEG1", true, 1, CODE | 0xA0000000u, 2},
        {"reference, the line holds other code", true, 1, OTHER, 3},
        {"stepped", false, 1, CODE, 2},
    };
    for (const Case& c : cases) {
        psx_write_word(CODE, 0x24020001u);  // addiu v0, r0, 1
        psx_write_word(CODE + 4, 0x03E00008u);
        psx_write_word(CODE + 8, 0);
        g_psx_icache_active = 1;
        psx_icache_reset();
        g_psx_reference_timing_on = 1;
        call(CODE);  // fills the line
        ASSERT_EQ(cpu.gpr[2], 1u) << c.name;
        psx_write_word(CODE, 0x24020002u);  // addiu v0, r0, 2
        psx_write_word(OTHER, 0x24020003u);  // addiu v0, r0, 3
        psx_write_word(OTHER + 4, 0x03E00008u);
        psx_write_word(OTHER + 8, 0);
        g_psx_icache_active = c.cache;
        g_psx_reference_timing_on = c.reference;
        g_psx_cpu_step_boundary_callback = PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {});
        cpu.gpr[2] = 0;
        call(c.at);
        g_psx_cpu_step_boundary_callback = nullptr;
        g_psx_reference_timing_on = 0;
        EXPECT_EQ(cpu.pc, RETURN_MAGIC) << c.name;
        EXPECT_EQ(cpu.gpr[2], c.result) << c.name;
    }
    g_psx_icache_active = icache_was;
}

// A register jump to a misaligned address raises its address error at the
// jump also where the fast run meets the jump at a line fill (a warm cache
// whose line another piece of code took), as stepping does.
TEST_F(Interp, AMisalignedJumpAtALineFillRaisesItsAddressError)
{
    using isa::CODE;
    constexpr uint32_t EVICTOR = CODE + 0x1000u + 48u;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x2000);
    for (uint32_t i = 0; i < 12; ++i) psx_write_word(CODE + 4 * i, 0);
    psx_write_word(CODE + 48, 0x01000008u);  // jr t0
    psx_write_word(CODE + 52, 0x25290001u);  // addiu t1, t1, 1 (the slot)
    psx_write_word(EVICTOR, 0x03E00008u);
    psx_write_word(EVICTOR + 4, 0);
    const int32_t icache_was = g_psx_icache_active;
    g_psx_icache_active = 1;
    for (const bool stepping : {false, true}) {
        psx_icache_reset();
        cpu.gpr[8] = RETURN_MAGIC;
        call(CODE);  // fills the lines, the jump going back
        call(EVICTOR);
        g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
        cpu.gpr[8] = CODE + 2, cpu.gpr[9] = 0;
        cpu.cop0[cop0::SR] = 0, cpu.cop0[cop0::CAUSE] = 0, cpu.cop0[cop0::EPC] = 0;
        call(CODE);
        g_psx_cpu_step_boundary_callback = nullptr;
        EXPECT_EQ(cpu.pc, 0x80000080u) << stepping;
        EXPECT_EQ(cpu.cop0[cop0::EPC], CODE + 48) << stepping;
        EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, 4u) << stepping;
        EXPECT_EQ(cpu.cop0[cop0::BADVADDR], CODE + 2) << stepping;
        EXPECT_EQ(cpu.gpr[9], 0u) << stepping << ": the slot does not run";
    }
    g_psx_icache_active = icache_was;
}

// A store the fast run makes itself goes through the watchers of a watched
// page (a filter may drop it) and while every store is watched, and to the
// bus past RAM (a timer's target register, the first expansion region above
// the kernel's alias); it notes its PC as the last
// store's, as a stepped store does.
namespace order_watch {
std::string seen;
bool drop;
int filter(uint32_t, uint32_t, uint32_t, uint32_t)
{
    seen += 'F';
    return drop ? 0 : 1;
}
int diag(uint32_t, uint32_t, uint32_t, uint32_t)
{
    seen += 'D';
    return 1;
}
}  // namespace order_watch

// Filters run before the other watchers whatever the install order, and a
// dropped store reaches no later watcher and not RAM. Marks cover every page a
// range touches, stop at the end of the RAM window, and go with their bits.
TEST_F(Interp, RamWatchersRunFiltersFirstOnTheMarkedPages)
{
    using namespace ram_watch;
    constexpr uint8_t LATER = 0x80;  // a kind no component of the machine uses
    order_watch::seen.clear();
    order_watch::drop = false;
    ram_watch_install(LATER, order_watch::diag);
    ram_watch_install(FILTER, order_watch::filter);
    ram_watch_install(FILTER, nullptr);
    ram_watch_mark(FILTER | LATER, 0x181FFE, 4);  // the last two bytes of one page, the first two of the next
    auto store = [](uint32_t address, uint32_t value) {
        order_watch::seen.clear();
        psx_write_word(address, value);
        return order_watch::seen;
    };
    EXPECT_EQ(store(0x80181000, 1), "FD");
    EXPECT_EQ(store(0x80182000, 2), "FD");
    EXPECT_EQ(store(0x80180FFC, 3), "");
    EXPECT_EQ(store(0x80183000, 4), "");
    order_watch::drop = true;
    EXPECT_EQ(store(0x80182004, 5), "F");
    EXPECT_EQ(psx_read_word(0x80182004), 0u) << "the filter dropped it";
    order_watch::drop = false;
    ram_watch_unmark(FILTER, 0x182000, 1);
    EXPECT_EQ(store(0x80182000, 6), "D");
    EXPECT_EQ(store(0x80181000, 7), "FD");

    // Every store is watched while a reason holds, marked or not.
    ram_watch_all_set(ALL_DIAG, 1);
    EXPECT_EQ(store(0x80183000, 8), "FD");
    ram_watch_all_set(ALL_DIAG, 0);
    EXPECT_EQ(store(0x80183000, 9), "");

    // Empty ranges and ranges past the window mark nothing; the last page stops the range.
    const std::vector<uint8_t> before(g_ram_watch_pages, g_ram_watch_pages + PAGES);
    ram_watch_mark(LATER, 0x183000, 0);
    ram_watch_mark(LATER, 0, 0);
    ram_watch_mark(LATER, psxmem::RAM_WINDOW, 0x1000);
    EXPECT_EQ(std::vector<uint8_t>(g_ram_watch_pages, g_ram_watch_pages + PAGES), before);
    ram_watch_mark(LATER, 0x185000, 0x1000);  // exactly one page
    EXPECT_EQ(g_ram_watch_pages[0x185] & LATER, LATER);
    EXPECT_EQ(g_ram_watch_pages[0x186] & LATER, 0);
    ram_watch_unmark(LATER, 0x185000, 0x1000);
    ram_watch_mark(LATER, psxmem::RAM_WINDOW - 0x1000, 0x3000);
    std::vector<uint8_t> want = before;
    want[PAGES - 1] |= LATER;
    EXPECT_EQ(std::vector<uint8_t>(g_ram_watch_pages, g_ram_watch_pages + PAGES), want);
    ram_watch_unmark(LATER, psxmem::RAM_WINDOW - 1, 1);
    EXPECT_EQ(std::vector<uint8_t>(g_ram_watch_pages, g_ram_watch_pages + PAGES), before);

    ram_watch_unmark(FILTER, 0x181000, 0x2000);
    EXPECT_EQ(store(0x80181000, 10), "D");
    ram_watch_unmark_all(LATER);
    EXPECT_EQ(store(0x80181000, 11), "");
    for (uint32_t page = 0; page < PAGES; ++page) ASSERT_EQ(g_ram_watch_pages[page] & LATER, 0) << page;
    ram_watch_install(0, order_watch::diag);
    ram_watch_install(0, order_watch::filter);
}

namespace store_watch {
std::vector<uint32_t> seen;
int filter(uint32_t address, uint32_t, uint32_t value, uint32_t)
{
    seen.push_back(address);
    return value == 0xDEADu ? 0 : 1;
}
}  // namespace store_watch

TEST_F(Interp, FastRunStoresHonourTheRamWatchers)
{
    using isa::CODE;
    constexpr uint32_t SW_T1 = 0xAD090000u;  // sw t1, 0(t0)
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    for (uint32_t i = 0; i < 4; ++i) psx_write_word(CODE + 4 * i, 0);
    psx_write_word(CODE + 16, SW_T1);
    psx_write_word(CODE + 20, 0x03E00008u);
    psx_write_word(CODE + 24, 0);
    std::vector<uint32_t>& s_seen = store_watch::seen;
    ram_watch_install(ram_watch::FILTER, store_watch::filter);
    struct Case {
        const char* name;
        uint32_t address, value;
        bool watch_page, watch_all;
        uint32_t stored;
        size_t seen;
    };
    const Case cases[] = {
        {"a page no one watches", DATA, 0x1234u, false, false, 0x1234u, 0},
        {"a watched page", DATA, 0x1234u, true, false, 0x1234u, 1},
        {"dropped by the filter", DATA, 0xDEADu, true, false, 0, 1},
        {"every store watched", DATA, 0xDEADu, false, true, 0, 1},
        {"an I/O register", 0x1F801108u, 0x5678u, false, false, 0x5678u, 0},
        {"the expansion region", 0x1F010000u, 0x5678u, false, false, ~0u, 0},
    };
    const int32_t icache_was = g_psx_icache_active;
    g_psx_icache_active = 1;
    for (const bool stepping : {false, true}) {
        for (const Case& c : cases) {
            const std::string at = std::string(c.name) + (stepping ? " stepping" : " fast");
            psx_icache_reset();
            cpu.gpr[8] = DATA + 0x800, cpu.gpr[9] = 0;
            call(CODE);  // warm, storing elsewhere
            if (c.stored != ~0u) psx_write_word(c.address, 0);
            const uint32_t alias = 0x80000000u | (c.address & 0x1FFFFF);
            psx_write_word(alias, 0);
            if (c.watch_page) ram_watch_mark(ram_watch::FILTER, c.address & 0x1FFFFF, 4);
            if (c.watch_all) ram_watch_all_set(ram_watch::ALL_FILTER, 1);
            s_seen.clear();
            g_debug_last_store_pc = 0;
            g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
            cpu.gpr[8] = c.address, cpu.gpr[9] = c.value;
            call(CODE);
            g_psx_cpu_step_boundary_callback = nullptr;
            ram_watch_all_set(ram_watch::ALL_FILTER, 0);
            ram_watch_unmark_all(ram_watch::FILTER);
            EXPECT_EQ(cpu.pc, RETURN_MAGIC) << at;
            if (c.stored != ~0u) {
                EXPECT_EQ(word(c.address), c.stored) << at;
            }
            if ((c.address & 0x1FFFFFFFu) >= psxmem::RAM_WINDOW) {
                EXPECT_EQ(word(alias), 0u) << at << ": nothing landed in RAM";
            }
            EXPECT_EQ(s_seen.size(), c.seen) << at;
            EXPECT_EQ(g_debug_last_store_pc, CODE + 16) << at;
        }
    }
    ram_watch_install(0, store_watch::filter);  // watches nothing from now on
    g_psx_icache_active = icache_was;
}

// Native code may leave an interlock index past the last register: it counts
// as the no-register slot, whose countdown takes the issue cycles of the
// instructions after it on either path, and which the first fetch past the
// cache ends.
TEST_F(Interp, AnInterlockIndexPastTheLastSlotCountsAsTheNoRegisterSlot)
{
    using isa::CODE;
    const int32_t icache_was = g_psx_icache_active;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    psx_write_word(CODE, 0x00005812u);  // mflo t3: an instruction the fast run hands to its general path
    for (uint32_t i = 1; i < 8; ++i) psx_write_word(CODE + 4 * i, 0);
    psx_write_word(CODE + 32, 0x03E00008u);  // jr ra
    psx_write_word(CODE + 36, 0);
    for (const uint8_t index : {uint8_t(PSX_LOAD_NO_DEST), uint8_t(33), uint8_t(77), uint8_t(255)}) {
        for (const bool stepping : {false, true}) {
            const std::string at = std::to_string(index) + (stepping ? " stepping" : " fast");
            g_psx_icache_active = 0;
            g_psx_cpu_step_boundary_callback = stepping ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
            std::memset(cpu.load_stall, 0, sizeof cpu.load_stall);
            cpu.load_stall[PSX_LOAD_NO_DEST] = 3;
            cpu.load_stall_reg = index;
            cpu.load_last_dest = PSX_LOAD_NO_DEST;
            const uint64_t before = psx_get_cycle_count();
            call(CODE);
            EXPECT_EQ(cpu.pc, RETURN_MAGIC) << at;
            EXPECT_EQ(psx_get_cycle_count() - before, 10u - 3u) << at;
            EXPECT_EQ(cpu.load_stall[PSX_LOAD_NO_DEST], 0u) << at;
            // Fetched past the cache from KSEG1, the first fetch ends that countdown: five cycles each.
            g_psx_icache_active = 1;
            std::memset(cpu.load_stall, 0, sizeof cpu.load_stall);
            cpu.load_stall[PSX_LOAD_NO_DEST] = 3;
            cpu.load_stall_reg = index;
            const uint64_t uncached = psx_get_cycle_count();
            call(CODE | 0xA0000000u);
            EXPECT_EQ(cpu.pc, RETURN_MAGIC) << at;
            EXPECT_EQ(psx_get_cycle_count() - uncached, 10u * 5u) << at;
            EXPECT_EQ(cpu.load_stall[PSX_LOAD_NO_DEST], 0u) << at;
        }
    }
    g_psx_cpu_step_boundary_callback = nullptr;
    g_psx_icache_active = icache_was;
}

// A COP2 move into the register the load just before it is loading takes the
// register over: the load's value never lands. Under the reference timing the load's remaining overlap then
// belongs to no register: a read of the register after the move does not end
// it, and it still hides four cycles of the next line fill of a cold cache; a
// move to another register leaves the load's overlap to that load's register,
// which the fill ends. Stepping and the fast run, without the reference
// timing, take the same cycles either way; with no cache every sequence takes
// 17 (the move's own read of the GTE, ready here, arms no overlap).
TEST_F(Interp, ACop2MoveOverALoadOfItsRegisterTakesTheRegisterOver)
{
    using isa::CODE;
    constexpr uint32_t LW_T0 = 0x8C880000u;  // lw t0, 0(a0)
    constexpr uint32_t ADDU_T1_T0_T0 = 0x01084821u;
    struct Move {
        const char* name;
        uint32_t word;
        bool takes_over;
        uint32_t value;
    };
    const Move moves[] = {
        {"mfc2 t0", 0x48084800u, true, 0x55u},   // from IR1
        {"cfc2 t0", 0x48482000u, true, 0x66u},   // from control register 4
        {"mfc2 t1", 0x48094800u, false, 0x55u},  // another register
    };
    const int32_t icache_was = g_psx_icache_active;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    for (const Move& m : moves) {
        for (const uint32_t after : {0u, ADDU_T1_T0_T0}) {
            for (const int32_t cache : {0, 1}) {
                for (const int mode : {0, 1, 2}) {  // fast, stepped, reference
                    const std::string at = std::string(m.name) + (after ? " read" : " nop") +
                                           (cache ? " cold cache" : " no cache") + " mode " + std::to_string(mode);
                    const uint32_t words[] = {LW_T0, m.word, after, 0, 0, 0, 0, 0, 0, 0x03E00008u, 0};
                    for (uint32_t i = 0; i < std::size(words); ++i) psx_write_word(CODE + 4 * i, words[i]);
                    g_psx_reference_timing_on = mode == 2;
                    g_psx_cpu_step_boundary_callback =
                        mode == 1 ? PsxStepBoundaryFn([](CPUState*, uint32_t, uint64_t) {}) : nullptr;
                    cpu.cop0[cop0::SR] = cop0::SR_CU2;
                    cpu.gte_ready_cycle = 0;
                    std::memset(cpu.load_stall, 0, sizeof cpu.load_stall);
                    cpu.load_stall_reg = 0;
                    cpu.load_last_dest = PSX_LOAD_NO_DEST;
                    g_psx_icache_active = cache;
                    psx_icache_reset();
                    psx_write_word(DATA, 0x1234u);
                    gte_write_data(&cpu, 9, 0x55u);
                    gte_write_ctrl(&cpu, 4, 0x66u);
                    cpu.gpr[8] = 0x0808u, cpu.gpr[9] = 0;
                    const uint64_t before = psx_get_cycle_count();
                    call(CODE, DATA);
                    const uint64_t took = psx_get_cycle_count() - before;
                    g_psx_reference_timing_on = 0;
                    g_psx_cpu_step_boundary_callback = nullptr;
                    EXPECT_EQ(cpu.pc, RETURN_MAGIC) << at;
                    // The move's value replaces the load's, so the read sees the register as it was.
                    EXPECT_EQ(cpu.gpr[8], m.takes_over ? m.value : 0x1234u) << at;
                    EXPECT_EQ(cpu.gpr[9], after ? (m.takes_over ? 0x1010u : 0x2468u) : m.takes_over ? 0u : m.value)
                        << at;
                    EXPECT_EQ(took, !cache ? 17u : mode == 2 && m.takes_over ? 34u : 38u) << at;
                }
            }
        }
    }
    cpu.cop0[cop0::SR] = 0;
    g_psx_icache_active = icache_was;
}

// Byte, halfword and word loads and stores at every offset of a word, against
// the bytes in memory (little-endian, sign- or zero-extended); a halfword at
// an odd address and a word at an unaligned one raise an address error (code
// 4 for a load, 5 for a store) at the instruction, leaving memory and the
// register alone.
TEST_F(Interp, LoadsAndStoresOfEveryWidthAndOffset)
{
    using namespace isa;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    constexpr uint32_t MEM = 0x8081F2F3u, REG = 0xAABBCCDDu;
    struct Op {
        const char* name;
        uint32_t opcode, width;
        bool store, sign;
    };
    static const Op ops[] = {
        {"LB", 0x20, 1, false, true},  {"LBU", 0x24, 1, false, false}, {"LH", 0x21, 2, false, true},
        {"LHU", 0x25, 2, false, false}, {"LW", 0x23, 4, false, false}, {"SB", 0x28, 1, true, false},
        {"SH", 0x29, 2, true, false},  {"SW", 0x2B, 4, true, false},
    };
    for (const int precise : {0, 1}) {
        pgxp_set_enabled(precise);
        for (const Op& op : ops)
            for (uint32_t off = 0; off < 4; ++off) {
                SCOPED_TRACE(std::string(op.name) + " " + std::to_string(off) + " " + std::to_string(precise));
                psx_write_word(DATA, MEM);
                const uint32_t words[] = {i_type(op.opcode, off, RS, RT), 0, j_return(), 0};
                uint32_t at = CODE;
                for (uint32_t w : words) psx_write_word(at, w), at += 4;
                cpu.gpr[RS] = DATA, cpu.gpr[RT] = REG;
                cpu.cop0[cop0::SR] = 0, cpu.cop0[cop0::CAUSE] = 0;
                call(CODE);
                if (off % op.width) {
                    EXPECT_EQ(cpu.pc, 0x80000080u);
                    EXPECT_EQ((cpu.cop0[cop0::CAUSE] >> 2) & 31, op.store ? 5u : 4u);
                    EXPECT_EQ(cpu.cop0[cop0::EPC], CODE);
                    EXPECT_EQ(cpu.cop0[8], DATA + off);
                    EXPECT_EQ(cpu.gpr[RT], REG);
                    EXPECT_EQ(word(DATA), MEM);
                    continue;
                }
                EXPECT_EQ(cpu.pc, RETURN_MAGIC);
                const uint32_t shift = off * 8, mask = op.width == 4 ? ~0u : (1u << (op.width * 8)) - 1;
                if (op.store) {
                    EXPECT_EQ(word(DATA), (MEM & ~(mask << shift)) | ((REG & mask) << shift));
                } else {
                    uint32_t v = (MEM >> shift) & mask;
                    if (op.sign && op.width < 4 && (v >> (op.width * 8 - 1))) v |= ~mask;
                    EXPECT_EQ(cpu.gpr[RT], v);
                }
            }
    }
    pgxp_set_enabled(0);
}

// An instruction right after a load that writes the loaded register wins
// (the load's value is dropped); one that does not write it leaves the load
// to land.
TEST_F(Interp, AWriteRightAfterALoadWinsOnlyIfItWritesTheRegister)
{
    using namespace isa;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    constexpr uint32_t LOADED = 0x0BADF00Du, A = 0x1234u, B = 0x10u;
    const struct {
        const char* name;
        uint32_t word;
        uint32_t result;  // what RD holds after (LOADED: the load landed)
    } cases[] = {
        {"ADDU", r_type(0x21), A + B},
        {"SLL", r_type(0x00, 1), B << 1},
        {"SRLV", r_type(0x06), B >> (A & 31)},
        {"MFLO", r_type(0x12), 0x0BADu},
        {"SLT", r_type(0x2A), 0},
        {"ADDIU", i_type(0x09, 5), A + 5},
        {"LUI", i_type(0x0F, 0x7777), 0x77770000u},
        {"MTLO", (RS << 21) | 0x13u, LOADED},
        {"MULT", (RS << 21) | (RT << 16) | 0x18u, LOADED},
        {"SPECIAL 0x05", r_type(0x05), LOADED},
        {"SW", i_type(0x2B, 8, RS, RT), LOADED},
    };
    for (const int precise : {0, 1}) {
        pgxp_set_enabled(precise);
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(precise));
            psx_write_word(DATA, LOADED);
            const uint32_t words[] = {i_type(0x23, 0, MARK, RD), c.word, 0, j_return(), 0};
            uint32_t at = CODE;
            for (uint32_t w : words) psx_write_word(at, w), at += 4;
            cpu.gpr[MARK] = DATA, cpu.gpr[RS] = c.word == i_type(0x2B, 8, RS, RT) ? DATA : A, cpu.gpr[RT] = B;
            cpu.gpr[RD] = 0x11111111u;
            cpu.lo = 0x0BADu;
            call(CODE);
            EXPECT_EQ(cpu.pc, RETURN_MAGIC);
            EXPECT_EQ(cpu.gpr[RD], c.result);
        }
    }
    pgxp_set_enabled(0);
}

// With mod instruction hooks installed every instruction is shown to the mods
// and every load and store address passes through them (here moved one word on).
TEST_F(Interp, ModHooksSeeEachInstructionAndMoveItsAddress)
{
    using namespace isa;
    dirty_ram_mark_executable_range(CODE & 0x1FFFFFFFu, 0x100);
    static std::vector<std::pair<uint32_t, uint32_t>> s_seen, s_addresses;
    PsxModServices mods = g_mod_services;
    mods.psx_mod_instruction = [](CPUState*, uint32_t pc, uint32_t word) { s_seen.emplace_back(pc, word); };
    static std::vector<uint32_t> s_address_words;
    mods.psx_mod_memory_address = [](CPUState*, uint32_t pc, uint32_t word, uint32_t addr) {
        s_addresses.emplace_back(pc, addr);
        s_address_words.push_back(word);
        return addr + 4;
    };
    mod_services_install(&mods);
    g_psx_mod_instruction_hooks = 1;
    for (const int precise : {0, 1}) {
        SCOPED_TRACE(precise);
        pgxp_set_enabled(precise);
        s_seen.clear();
        s_addresses.clear();
        s_address_words.clear();
        psx_write_word(DATA, 1), psx_write_word(DATA + 4, 2), psx_write_word(DATA + 8, 3);
        const uint32_t words[] = {i_type(0x23, 0, RS, RD), i_type(0x2B, 4, RS, RT), j_return(), 0};
        uint32_t at = CODE;
        for (uint32_t w : words) psx_write_word(at, w), at += 4;
        cpu.gpr[RS] = DATA, cpu.gpr[RT] = 0x99;
        call(CODE);
        EXPECT_EQ(cpu.gpr[RD], 2u) << "loaded from the moved address";
        EXPECT_EQ(word(DATA + 8), 0x99u) << "stored at the moved address";
        EXPECT_EQ(word(DATA + 4), 2u);
        ASSERT_GE(s_seen.size(), 2u);
        EXPECT_EQ(s_seen[0], std::make_pair(CODE, words[0]));
        EXPECT_EQ(s_seen[1], std::make_pair(CODE + 4, words[1]));
        EXPECT_EQ(s_addresses, (std::vector<std::pair<uint32_t, uint32_t>>{{CODE, DATA}, {CODE + 4, DATA + 4}}));
        EXPECT_EQ(s_address_words, (std::vector<uint32_t>{words[0], words[1]})) << "each access with its own word";
    }
    g_psx_mod_instruction_hooks = 0;
    mod_services_reset_defaults();
    pgxp_set_enabled(0);
}

// The registers an instruction reads or writes end their load interlock
// countdowns: rs, rt, rd and r31 as the role table of each opcode and SPECIAL
// function says (BLTZAL and BGEZAL also r31); the others keep theirs.
TEST_F(Interp, EachInstructionEndsTheInterlocksOfTheRegistersItUses)
{
    using namespace isa;
    constexpr uint32_t RS_BIT = 1, RT_BIT = 2, RD_BIT = 4, RA_BIT = 8;
    struct Case {
        const char* name;
        uint32_t word;
        uint32_t roles;
    };
    const uint32_t special = (RS << 21) | (RT << 16) | (RD << 11);
    auto op = [](uint32_t o, uint32_t rt = RT) { return (o << 26) | (RS << 21) | (rt << 16); };
    const Case cases[] = {
        {"SLL", special | 0x00, RT_BIT | RD_BIT},
        {"SRL", special | 0x02, RT_BIT | RD_BIT},
        {"SRA", special | 0x03, RT_BIT | RD_BIT},
        {"SLLV", special | 0x04, RS_BIT | RT_BIT | RD_BIT},
        {"SRAV", special | 0x07, RS_BIT | RT_BIT | RD_BIT},
        {"JR", (RS << 21) | 0x08, RS_BIT},
        {"JALR", (RS << 21) | (RD << 11) | 0x09, RS_BIT | RD_BIT},
        {"MFHI", special | 0x10, RD_BIT},
        {"MTHI", special | 0x11, RS_BIT},
        {"MFLO", special | 0x12, RD_BIT},
        {"MTLO", special | 0x13, RS_BIT},
        {"MULT", special | 0x18, RS_BIT | RT_BIT},
        {"DIVU", special | 0x1B, RS_BIT | RT_BIT},
        {"ADDU", special | 0x21, RS_BIT | RT_BIT | RD_BIT},
        {"NOR", special | 0x27, RS_BIT | RT_BIT | RD_BIT},
        {"SLT", special | 0x2A, RS_BIT | RT_BIT | RD_BIT},
        {"SLTU", special | 0x2B, RS_BIT | RT_BIT | RD_BIT},
        {"SPECIAL 0x05", special | 0x05, 0},
        {"BLTZ", op(1, 0) | 2, RS_BIT},
        {"BGEZ", op(1, 1) | 2, RS_BIT},
        {"BLTZAL", op(1, 0x10) | 2, RS_BIT | RA_BIT},
        {"BGEZAL", op(1, 0x11) | 2, RS_BIT | RA_BIT},
        {"ADDIU to r17 (no link: not REGIMM)", op(9, 0x11), RS_BIT},
        {"JAL", (3u << 26) | ((DATA & 0x0FFFFFFFu) >> 2), RA_BIT},
        {"BEQ", op(4) | 2, RS_BIT | RT_BIT},
        {"BNE", op(5) | 2, RS_BIT | RT_BIT},
        {"BLEZ", op(6) | 2, RS_BIT},
        {"BGTZ", op(7) | 2, RS_BIT},
        {"ADDIU", op(9), RS_BIT | RT_BIT},
        {"SLTI", op(0x0A), RS_BIT | RT_BIT},
        {"XORI", op(0x0E), RS_BIT | RT_BIT},
        {"LUI", op(0x0F), RT_BIT},
        {"SB", op(0x28), RS_BIT | RT_BIT},
        {"SW", op(0x2B), RS_BIT | RT_BIT},
        {"SWR", op(0x2E), RS_BIT | RT_BIT},
    };
    const int32_t icache_was = g_psx_icache_active;
    g_psx_icache_active = 0;  // so that the fast run takes the first word itself
    // Stepped, stepped with the precision shadow on, and on the fast run.
    for (const int way : {0, 1, 2}) {
        const int precise = way == 1;
        pgxp_set_enabled(precise);
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + " " + std::to_string(way));
            psx_write_word(CODE, c.word);
            psx_write_word(CODE + 4, 0);
            cpu.gpr[RS] = DATA;  // a valid address and jump target
            psx_write_word(DATA, 0);
            cpu.gpr[RT] = 0, cpu.gpr[RD] = 0;
            for (uint32_t r : {RS, RT, RD, 31u}) cpu.load_stall[r] = 5;
            cpu.load_stall_reg = 0;
            cpu.load_stall[0] = 0;
            cpu.load_last_dest = PSX_LOAD_NO_DEST;
            if (way == 2) {
                InterpRun run{};
                interp_run_fast(&cpu, CODE, InterpRunLimits{1, 0, INTERP_TRANSFERS_NONE, 0, 0, nullptr}, &run);
            } else {
                uint32_t next = 0;
                exec_one(&cpu, CODE, &next);
            }
            EXPECT_EQ(cpu.load_stall[RS] == 0, (c.roles & RS_BIT) != 0) << "rs";
            EXPECT_EQ(cpu.load_stall[RT] == 0, (c.roles & RT_BIT) != 0) << "rt";
            EXPECT_EQ(cpu.load_stall[RD] == 0, (c.roles & RD_BIT) != 0) << "rd";
            EXPECT_EQ(cpu.load_stall[31] == 0, (c.roles & RA_BIT) != 0) << "r31";
        }
    }
    pgxp_set_enabled(0);
    g_psx_icache_active = icache_was;
}

// Every store notes its PC as the last store's (the known-ROM store guards
// compare it); every load into a general register ends the interlock of its
// base register; a move to or from the GTE waits for the GTE to be ready; an
// SWC2 of a screen point keeps its precision for the stored word.
TEST_F(Interp, StoresNoteTheirPcLoadsEndTheirBasesInterlockAndCop2ReadsWait)
{
    using namespace isa;
    auto mem = [](uint32_t op) { return (op << 26) | (RS << 21) | (RT << 16); };
    const struct {
        const char* what;
        uint32_t word;
        bool store;
    } cases[] = {
        {"SB", mem(0x28), true},   {"SH", mem(0x29), true},   {"SW", mem(0x2B), true},   {"SWL", mem(0x2A), true},
        {"SWR", mem(0x2E), true},  {"SWC2", mem(0x3A), true}, {"LB", mem(0x20), false},  {"LH", mem(0x21), false},
        {"LWL", mem(0x22), false}, {"LW", mem(0x23), false},  {"LBU", mem(0x24), false}, {"LHU", mem(0x25), false},
        {"LWR", mem(0x26), false},
    };
    cpu.cop0[cop0::SR] = 0x40000000u;  // COP2 usable
    uint32_t at = CODE;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        at += 8;
        psx_write_word(at, c.word);
        psx_write_word(at + 4, 0);
        cpu.gpr[RS] = DATA;
        cpu.load_stall[RS] = 5;
        cpu.load_stall_reg = 0;
        cpu.load_stall[0] = 0;
        cpu.load_last_dest = PSX_LOAD_NO_DEST;
        cpu.pending_load_reg = 0;
        g_debug_last_store_pc = 0;
        uint32_t next = 0;
        EXPECT_EQ(exec_one(&cpu, at, &next), 0);
        EXPECT_EQ(g_debug_last_store_pc, c.store ? at : 0u);
        if (!c.store) {
            EXPECT_EQ(cpu.load_stall[RS], 0u) << "the base register's interlock";
        }
    }
    cpu.pending_load_reg = 0;

    // A move to or from the GTE waits while it is busy.
    const struct {
        const char* what;
        uint32_t word;
        bool waits;
    } moves[] = {
        {"MFC2", 0x48000000u | (RT << 16) | (7u << 11), true},
        {"CFC2", 0x48400000u | (RT << 16) | (31u << 11), true},
        {"MTC2", 0x48800000u | (RT << 16) | (1u << 11), true},
        {"LWC2", mem(0x32), true},
        {"SWC2", mem(0x3A), true},
        {"MFC2, the GTE ready", 0x48000000u | (RT << 16) | (7u << 11), false},
    };
    for (const auto& m : moves) {
        SCOPED_TRACE(m.what);
        at += 8;
        psx_write_word(at, m.word);
        psx_write_word(at + 4, 0);
        cpu.gpr[RS] = DATA;
        cpu.load_stall_reg = 0;
        cpu.load_stall[0] = 0;
        cpu.pending_load_reg = 0;
        const uint64_t before = psx_get_cycle_count();
        cpu.gte_ready_cycle = m.waits ? before + 40 : 0;
        uint32_t next = 0;
        exec_one(&cpu, at, &next);
        const uint64_t took = psx_get_cycle_count() - before;
        if (m.waits) {
            EXPECT_GE(took, 40u);
        } else {
            EXPECT_LT(took, 40u);
        }
        cpu.gte_ready_cycle = 0;
    }
    cpu.pending_load_reg = 0;

    // With the precision shadow on, an SWC2 of a screen point keeps its
    // precise value for the word it stored.
    pgxp_set_enabled(1);
    pgxp_invalidate_all();
    const uint32_t sxy = (40u << 16) | 30u;
    pgxp_gte_push_sxy((30 << 16) + 0x4000, (40 << 16) + 0xC000, 0, sxy);
    gte_write_data(&cpu, 14, sxy);
    at += 8;
    psx_write_word(at, (0x3Au << 26) | (RS << 21) | (14u << 16) | 8);  // swc2 sxy2, 8(rs)
    psx_write_word(at + 4, 0);
    cpu.gpr[RS] = DATA;
    uint32_t next = 0;
    exec_one(&cpu, at, &next);
    ASSERT_EQ(word(DATA + 8), sxy);
    PGXPValue v{};
    EXPECT_EQ(pgxp_debug_shadow(0, DATA + 8, &v), 1) << "the stored word has a shadow";
    pgxp_set_enabled(0);
    cpu.cop0[cop0::SR] = 0;
}

TEST_F(Interp, DecodableWordRule)
{
    struct Case {
        uint32_t word;
        int ok;
    } cases[] = {
        {0x00000000, 1},  // SLL (nop)
        {0x0000000C, 1},  // SYSCALL
        {0x00000001, 0},  // SPECIAL funct 1
        {0x04100000, 1},  // BLTZAL
        {0x04020000, 0},  // REGIMM rt 2
        {0x44000000, 0},  // COP1
        {0x48000000, 1},  // COP2
        {0xC8000000, 1},  // LWC2
        {0xE8000000, 1},  // SWC2
        {0xEC000000, 0},  // opcode 0x3B
    };
    for (const Case& c : cases) EXPECT_EQ(dirty_ram_word_looks_decodable(c.word), c.ok) << std::hex << c.word;
}

}  // namespace

namespace {

using guest_test::GuestMachine;

// A device that writes a word a wait loop polls, once, at its due cycle.
namespace poll_writer {
uint64_t due = 0, fired_at = 0;
uint32_t addr = 0;
const PsxClockDevice kDevice = {
    "poll writer",
    [] {
        const uint64_t now = psx_get_cycle_count();
        return fired_at ? psxclock::NO_EVENT : due > now ? uint32_t(due - now) : 0u;
    },
    [](uint32_t) {
        if (fired_at || psx_get_cycle_count() < due) return;
        fired_at = psx_get_cycle_count();
        psx_write_word(addr, 1);
    },
    nullptr};
}  // namespace poll_writer

// A fast-run store to RAM while the overlay loader holds a flush asks for the
// flush first, and one during a render pass goes through the pass's own store
// (not the guest's, so not counted): neither takes the run's plain RAM store.
TEST_F(Interp, FastRunStoresTakeTheBusWhileAFlushIsPendingOrARenderPassRuns)
{
    constexpr uint32_t P = 0x80124000u, W = 0x80125000u;
    dirty_ram_mark_executable_range(P & 0x1FFFFFFFu, 0x100);
    psx_write_word(P, 0xAD090000u);      // sw t1, 0(t0)
    psx_write_word(P + 4, 0xAD090004u);  // sw t1, 4(t0)
    static int flushes;
    const struct {
        const char* name;
        bool flush, pass;
        uint64_t counted;
        int flushes;
    } cases[] = {
        {"plain", false, false, 2, 0},
        {"a flush pending", true, false, 2, 2},
        {"a render pass", false, true, 0, 0},
    };
    ASSERT_EQ(interp_fast_path_ready(0), 1);
    uint32_t value = 0x1234;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        cpu.gpr[8] = W, cpu.gpr[9] = ++value;
        flushes = 0;
        const uint64_t stores = g_guest_store_count;
        if (c.flush) g_overlay_flush_pending_cycles = [] { ++flushes; };
        g_psx_render_pass_active = c.pass;
        InterpRun run{};
        interp_run_fast(&cpu, P, InterpRunLimits{2, 0, INTERP_TRANSFERS_NONE, 1, 0, nullptr}, &run);
        g_psx_render_pass_active = 0;
        g_overlay_flush_pending_cycles = nullptr;
        EXPECT_EQ(run.executed, 2u);
        EXPECT_EQ(g_guest_store_count - stores, c.counted);
        EXPECT_EQ(flushes, c.flushes);
        EXPECT_EQ(word(W), value);
        EXPECT_EQ(word(W + 4), value);
    }
}

// The fast run driven directly: where it ends for each of its limits (the
// count, the stop address, page crossings, pages that may not be entered,
// where transfers may be followed and what breaks a dirty-page run), what it
// hands back (last address, next address, count, result) and what it counted.
TEST_F(Interp, FastRunEndsWhereItsLimitsSay)
{
    constexpr uint32_t P0 = 0x80120000u;
    constexpr uint32_t A = P0 + 0xFF0, B = P0 + 0x1100, C = P0 + 0x2000, M = P0 + 0x1200;
    auto addiu = [](uint32_t rt, uint32_t rs, uint32_t imm) { return (9u << 26) | (rs << 21) | (rt << 16) | imm; };
    auto j = [](uint32_t to) { return (2u << 26) | ((to & 0x0FFFFFFFu) >> 2); };
    dirty_ram_mark_executable_range(P0 & 0x1FFFFFFFu, 0x3000);
    // Straight code running from one page into the next, then back to the caller.
    for (uint32_t i = 0; i < 8; ++i) psx_write_word(A + 4 * i, addiu(2, 2, 1));
    psx_write_word(A + 32, isa::j_return());
    psx_write_word(A + 36, 0);
    // A loop of five passes, then a jump to another page and back to the caller.
    const uint32_t loop[] = {addiu(2, 2, 1), (5u << 26) | (2u << 21) | (3u << 16) | 0xFFFEu, 0, addiu(4, 0, 7), j(C), 0};
    for (uint32_t i = 0; i < 6; ++i) psx_write_word(B + 4 * i, loop[i]);
    const uint32_t far[] = {addiu(5, 0, 9), isa::j_return(), 0};
    for (uint32_t i = 0; i < 3; ++i) psx_write_word(C + 4 * i, far[i]);
    // A return to address 0 (a call that ends in nothing).
    constexpr uint32_t Z = P0 + 0x1400;
    psx_write_word(Z, 0x00000008u), psx_write_word(Z + 4, 0);  // jr r0
    // A write of SR between two others.
    const uint32_t sr[] = {addiu(2, 2, 1), 0x40806000u, addiu(2, 2, 1)};
    for (uint32_t i = 0; i < 3; ++i) psx_write_word(M + 4 * i, sr[i]);

    std::vector<uint32_t> none_marked(INTERP_PAGE_BITS / 32, 0), next_page = none_marked, both_pages = none_marked,
        far_page = none_marked;
    auto mark = [](std::vector<uint32_t>& v, uint32_t addr) {
        const uint32_t page = (addr & 0x1FFFFFFFu) >> 12;
        v[page >> 5] |= 1u << (page & 31);
    };
    mark(next_page, P0 + 0x1000);
    mark(both_pages, P0), mark(both_pages, P0 + 0x1000);
    mark(far_page, C);
    int32_t* const bail_flags[] = {&g_overlay_loader_installed, &g_psx_mod_function_entry_hooks,
                                   &g_psx_mod_function_replacements, &g_rfe_escape_pending};
    constexpr uint32_t NONE = INTERP_TRANSFERS_NONE, ANY = INTERP_TRANSFERS_ANY, DIRTY = INTERP_TRANSFERS_DIRTY_PAGE;
    struct Case {
        const char* name;
        uint32_t start;
        InterpRunLimits limits;
        int flag;  // index into bail_flags set for the run, 4: the call bail, -1 none
        uint32_t pc, next, executed;
        bool taken;  // the last instruction transferred (result nonzero, cpu.pc its target)
        uint32_t target, r2, r5;
        uint32_t slots;  // delay slots run (counted by themselves)
        uint32_t pump;   // the last followed transfer's pump record, from the count at the start (0: none)
    };
    const Case cases[] = {
        {"the limit", A, {3, 0, NONE, 1, 0, nullptr}, -1, A + 8, A + 12, 3, false, 0, 3, 0, 0, 0},
        {"a limit of one", A, {1, 0, NONE, 1, 0, nullptr}, -1, A, A + 4, 1, false, 0, 1, 0, 0, 0},
        {"the stop address as next", A, {100, A + 8, NONE, 1, 0, nullptr}, -1, A + 4, A + 8, 2, false, 0, 2, 0, 0, 0},
        {"no page crossing", A, {100, 0, NONE, 0, 0, nullptr}, -1, A + 12, P0 + 0x1000, 4, false, 0, 4, 0, 0, 0},
        {"running on into an entry page", A, {100, 0, NONE, 1, 0, nullptr, next_page.data()}, -1, A + 12, P0 + 0x1000,
         4, false, 0, 4, 0, 0, 0},
        {"running on within entry pages", A, {100, 0, NONE, 1, 0, nullptr, both_pages.data()}, -1, A + 32, A + 36, 9,
         true, guest_test::RETURN_MAGIC, 8, 0, 1, 0},
        {"running on with no pages marked", A, {100, 0, NONE, 1, 0, none_marked.data(), none_marked.data()}, -1,
         A + 32, A + 36, 9, true, guest_test::RETURN_MAGIC, 8, 0, 1, 0},
        {"no transfer followed", B, {100, 0, NONE, 1, 0, nullptr}, -1, B + 4, B + 8, 2, true, B, 1, 0, 1, 0},
        {"every transfer followed", B, {100, guest_test::RETURN_MAGIC, ANY, 1, 0, nullptr}, -1, C + 4, C + 8, 14, true,
         guest_test::RETURN_MAGIC, 5, 9, 7, 18},
        {"a transfer to the stop address", B, {100, B, ANY, 1, 0, nullptr}, -1, B + 4, B + 8, 2, true, B, 1, 0, 1, 0},
        {"a transfer to a stop page", B, {100, guest_test::RETURN_MAGIC, ANY, 1, 0, far_page.data()}, -1, B + 16,
         B + 20, 12, true, C, 5, 0, 6, 15},
        {"a transfer into an entry page", B, {100, guest_test::RETURN_MAGIC, ANY, 1, 0, nullptr, far_page.data()}, -1,
         B + 16, B + 20, 12, true, C, 5, 0, 6, 15},
        {"the limit inside a loop", B, {7, 0, ANY, 1, 0, nullptr}, -1, B, B + 4, 7, false, 0, 4, 0, 3, 9},
        {"a dirty-page run stays on its page", B, {100, 0, DIRTY, 1, 0, nullptr}, -1, B + 16, B + 20, 12, true, C, 5,
         0, 6, 15},
        {"a dirty-page run polls every 4096", B, {100, 0, DIRTY, 1, 4096 - 4, nullptr}, -1, B + 4, B + 8, 4, true, B,
         2, 0, 2, 3},
        {"an overlay loader", B, {100, 0, DIRTY, 1, 0, nullptr}, 0, B + 4, B + 8, 2, true, B, 1, 0, 1, 0},
        {"function entry hooks", B, {100, 0, DIRTY, 1, 0, nullptr}, 1, B + 4, B + 8, 2, true, B, 1, 0, 1, 0},
        {"function replacements", B, {100, 0, DIRTY, 1, 0, nullptr}, 2, B + 4, B + 8, 2, true, B, 1, 0, 1, 0},
        {"an exception return escape", B, {100, 0, DIRTY, 1, 0, nullptr}, 3, B + 4, B + 8, 2, true, B, 1, 0, 1, 0},
        {"a call bail", B, {100, 0, DIRTY, 1, 0, nullptr}, 4, B + 4, B + 8, 2, true, B, 1, 0, 1, 0},
        {"the same loop followed anywhere", B, {100, guest_test::RETURN_MAGIC, ANY, 1, 4096 - 4, nullptr}, 0, C + 4,
         C + 8, 14, true, guest_test::RETURN_MAGIC, 5, 9, 7, 18},
        {"a return to address 0", Z, {100, 0, ANY, 1, 0, nullptr}, -1, Z, Z + 4, 1, true, 0, 0, 0, 1, 0},
        {"a return to address 0 with a stop address", Z, {100, guest_test::RETURN_MAGIC, ANY, 1, 0, nullptr}, -1, Z,
         Z + 4, 1, true, 0, 0, 0, 1, 0},
        {"a write of SR", M, {100, 0, ANY, 1, 0, nullptr}, -1, M + 4, M + 8, 2, false, 0, 1, 0, 0, 0},
    };
    ASSERT_EQ(interp_fast_path_ready(0), 1);
    // The loop counts in a register: the wait-loop skip is left to its own check below.
    psx_wait_loop_skip_set_enabled(0);
    for (const Case& c : cases) {
        // Twice: the second run finds every word in the instruction cache.
        for (int round = 0; round < 2; ++round) {
            cpu.gpr[2] = 0, cpu.gpr[3] = 5, cpu.gpr[4] = 0, cpu.gpr[5] = 0;
            cpu.pc = 0;
            if (c.flag == 4) {
                g_psx_call_bail = 1;
            } else if (c.flag >= 0) {
                *bail_flags[c.flag] = 1;
            }
            const uint64_t counted = g_dirty_ram_insns_run, cycles = psx_get_cycle_count();
            const uint64_t pump_before = g_dirty_last_pump_insns;
            InterpRun run{};
            interp_run_fast(&cpu, c.start, c.limits, &run);
            g_psx_call_bail = 0;
            for (int32_t* f : bail_flags) *f = 0;
            EXPECT_EQ(run.pc, c.pc) << c.name;
            EXPECT_EQ(run.next, c.next) << c.name;
            EXPECT_EQ(run.executed, c.executed) << c.name;
            EXPECT_EQ(run.result != 0, c.taken) << c.name;
            EXPECT_EQ(run.word, word(c.pc)) << c.name;
            if (c.taken) {
                EXPECT_EQ(cpu.pc, c.target) << c.name;
            }
            EXPECT_EQ(cpu.gpr[2], c.r2) << c.name;
            EXPECT_EQ(cpu.gpr[5], c.r5) << c.name;
            EXPECT_EQ(g_dirty_last_pump_insns, c.pump ? counted + c.pump : pump_before) << c.name;
            // Every instruction but the last is counted, with each delay slot.
            EXPECT_EQ(g_dirty_ram_insns_run - counted, c.executed - 1 + c.slots) << c.name;
            // Each instruction and slot costs its cycle, all on the clock when the run ends.
            if (round == 1) {
                EXPECT_EQ(psx_get_cycle_count() - cycles, c.executed + c.slots) << c.name;
            }
        }
    }
    psx_wait_loop_skip_set_enabled(1);

    // A loop polling a word nothing changes: with the skip on, its passes up
    // to the limit are accounted in bulk and the run ends as it would
    // without (a dirty-page run counts the skipped instructions).
    constexpr uint32_t W = P0 + 0x1300;
    const uint32_t wait[] = {(0x23u << 26) | (9u << 21) | (8u << 16), 0, (4u << 26) | (8u << 21) | 0xFFFDu, 0};
    for (uint32_t i = 0; i < 4; ++i) psx_write_word(W + 4 * i, wait[i]);
    psx_write_word(DATA, 0);
    struct Seen {
        InterpRun run;
        uint64_t counted, cycles, skips;
    };
    for (const uint32_t limit : {3000u, 4000u}) {
        std::vector<Seen> seen;
        // The first run warms the instruction cache and settles the load left by the run before.
        for (const int32_t skip : {0, 0, 1}) {
            psx_wait_loop_skip_set_enabled(skip);
            cpu.gpr[9] = DATA;
            const uint64_t counted = g_dirty_ram_insns_run, cycles = psx_get_cycle_count(), skips = g_wait_loop_skips;
            InterpRun run{};
            interp_run_fast(&cpu, W, InterpRunLimits{limit, 0, DIRTY, 1, 0, nullptr}, &run);
            seen.push_back({run, g_dirty_ram_insns_run - counted, psx_get_cycle_count() - cycles,
                            g_wait_loop_skips - skips});
        }
        psx_wait_loop_skip_set_enabled(1);
        const Seen &off = seen[1], &on = seen[2];
        EXPECT_EQ(off.skips, 0u) << limit;
        EXPECT_GT(on.skips, 0u) << limit;
        EXPECT_EQ(off.run.executed, limit);
        EXPECT_EQ(on.run.pc, off.run.pc) << limit;
        EXPECT_EQ(on.run.next, off.run.next) << limit;
        EXPECT_EQ(on.run.executed, off.run.executed) << limit;
        EXPECT_EQ(on.counted, off.counted) << limit;
        EXPECT_EQ(on.cycles, off.cycles) << limit;
    }

    // The same loop left when a device writes the word: with the skip on the
    // device still writes at its cycle and the loop is left at the same
    // instruction and cycle, whether the run counts the skipped instructions
    // (a dirty-page run) or not.
    constexpr uint32_t W2 = P0 + 0x1340;
    const uint32_t wait2[] = {wait[0], 0, (4u << 26) | (8u << 21) | 0xFFFDu, 0, addiu(2, 0, 5), isa::j_return(), 0};
    for (uint32_t i = 0; i < 7; ++i) psx_write_word(W2 + 4 * i, wait2[i]);
    namespace pw = poll_writer;
    pw::addr = DATA;
    for (const uint32_t transfers : {DIRTY, ANY}) {
        std::vector<Seen> seen;
        std::vector<uint64_t> fired;
        for (const int32_t skip : {0, 0, 1}) {
            psx_wait_loop_skip_set_enabled(skip);
            psx_write_word(DATA, 0);
            cpu.gpr[9] = DATA, cpu.gpr[2] = 0;
            const uint64_t counted = g_dirty_ram_insns_run, cycles = psx_get_cycle_count(), skips = g_wait_loop_skips;
            pw::due = cycles + 5000, pw::fired_at = 0;
            psx_clock_register(psxclock::SLOT_SIO, &pw::kDevice);
            psx_devices_recompute_deadline();
            InterpRun run{};
            interp_run_fast(&cpu, W2, InterpRunLimits{100000, guest_test::RETURN_MAGIC, transfers, 1, 0, nullptr}, &run);
            psx_clock_register(psxclock::SLOT_SIO, nullptr);
            seen.push_back({run, g_dirty_ram_insns_run - counted, psx_get_cycle_count() - cycles,
                            g_wait_loop_skips - skips});
            fired.push_back(pw::fired_at - pw::due);
            EXPECT_EQ(cpu.gpr[2], 5u) << transfers << " " << skip;
            EXPECT_EQ(run.pc, W2 + 20) << transfers << " " << skip;
        }
        psx_wait_loop_skip_set_enabled(1);
        const Seen &off = seen[1], &on = seen[2];
        EXPECT_EQ(off.skips, 0u) << transfers;
        EXPECT_GT(on.skips, 0u) << transfers;
        EXPECT_EQ(fired[2], fired[1]) << transfers;
        EXPECT_EQ(on.cycles, off.cycles) << transfers;
        EXPECT_EQ(on.counted, off.counted) << transfers;
        if (transfers == DIRTY) {
            EXPECT_EQ(on.run.executed, off.run.executed);
        }
    }
}

class Span : public GuestMachine {};

TEST_F(Span, ForcedSpanInterpretsUpToItsEnd)
{
    const auto& ops = load("interp_ops");
    // An earlier stop must not leak into the span's first dispatch.
    EXPECT_EQ(dirty_ram_dispatch(&cpu, ops.sym("cop1_first"), guest_test::RETURN_MAGIC), 0);
    psx_write_word(0x80100000u, 0xAAAA);
    psx_write_word(0x80100004u, 0xBBBB);
    cpu.gpr[4] = 0x80100000u;
    const uint32_t start = ops.sym("two_loads");
    ASSERT_EQ(dirty_ram_run_span(&cpu, start, start + 24, 1000000), 1);
    EXPECT_EQ(cpu.pc, start + 24);
    EXPECT_EQ(cpu.gpr[2], 0xAAAAu);
    EXPECT_EQ(cpu.gpr[3], 0xBBBBu);
}

TEST_F(Span, CallOutOfTheSpanRunsTheCalleeAndComesBack)
{
    const auto& ops = load("interp_ops");
    const uint32_t start = ops.sym("span_calls_guest");
    cpu.gpr[29] = 0x801FFF00u;
    cpu.gpr[2] = 0;
    ASSERT_EQ(dirty_ram_run_span(&cpu, start, start + 24, 1000000), 1);
    EXPECT_EQ(cpu.pc, start + 24) << "stops at the JR";
    EXPECT_EQ(cpu.gpr[2], 42u) << "the callee outside the span ran";
    EXPECT_EQ(cpu.gpr[29], 0x801FFEF8u) << "the frame closes in the JR's delay slot";
}

// Each way a forced span ends early leaves its record (why, where, the span, the return
// address, the nested PC and the instructions run) and no span behind it.
TEST_F(Span, EachFailureLeavesItsRecord)
{
    const uint32_t cop1 = load("interp_ops").sym("cop1_first");
    struct Case {
        const char* what;
        const char* program;
        uint64_t budget;
        uint32_t reason;
    } cases[] = {
        {"the first instruction is refused", "interp_ops", 1000000, 5},
        // A long loop yields at the instruction guard inside the span; the next dispatch is
        // over the budget unless the budget covers what ran.
        {"over its budget", "interp_idle", 1000, 4},
        {"the budget covers what ran", "interp_idle", 100000000, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t start = c.program == std::string("interp_ops") ? cop1 : load(c.program).sym("countdown");
        const uint32_t end = start + 16;
        cpu.gpr[4] = 600000;
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = 0x80000400u;
        const uint64_t run = g_dirty_ram_insns_run;
        const int32_t ok = dirty_ram_run_span(&cpu, start, end, c.budget);
        EXPECT_EQ(ok, c.reason ? 0 : 1);
        uint32_t lo = 1, hi = 1;
        dirty_ram_span_get(&lo, &hi);
        EXPECT_EQ(lo | hi, 0u) << "the span is closed";
        if (!c.reason) {
            EXPECT_EQ(cpu.pc, end);
            EXPECT_EQ(cpu.gpr[2], 0u) << "the loop ran to its end";
            continue;
        }
        SpanFailure f{};
        dirty_ram_span_last_failure(&f);
        EXPECT_EQ(f.reason, c.reason);
        EXPECT_EQ(f.pc, cpu.pc) << "where it stopped";
        EXPECT_EQ(f.span_start, start);
        EXPECT_EQ(f.span_end, end);
        EXPECT_EQ(f.r31, cpu.gpr[31]);
        EXPECT_EQ(f.nested_pc, cpu.pc);
        EXPECT_EQ(f.insns, g_dirty_ram_insns_run - run);
        if (c.reason == 4) {
            EXPECT_GT(f.insns, c.budget);
            EXPECT_TRUE(cpu.pc > start && cpu.pc < end) << "inside the loop";
        }
    }
}

// A span is refused before it starts (reason 6) with no CPU, while another is open, across
// segments, backwards or unaligned at either end.
TEST_F(Span, ArgumentsRefusedBeforeItStarts)
{
    constexpr uint32_t a = 0x80010000u;
    struct Case {
        const char* what;
        CPUState* c;
        uint32_t start, end;
        bool open;
    } cases[] = {
        {"no CPU", nullptr, a, a + 8, false},  {"another span open", &cpu, a, a + 8, true},
        {"a span open from RAM's start", &cpu, a, a + 8, true},
        {"across segments", &cpu, a, 0xA0010008u, false}, {"backwards", &cpu, a + 8, a, false},
        {"unaligned start", &cpu, a + 2, a + 8, false},    {"unaligned end", &cpu, a, a + 9, false},
        {"unaligned end by 1", &cpu, a, a + 5, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const uint32_t lo = c.open && &c != &cases[1] ? 0 : 0x10;
        dirty_ram_span_set(c.open ? lo : 0, c.open ? 0x20 : 0);
        cpu.pc = 0x1234u;
        EXPECT_EQ(dirty_ram_run_span(c.c, c.start, c.end, 100), 0);
        SpanFailure f{};
        dirty_ram_span_last_failure(&f);
        EXPECT_EQ(f.reason, 6u);
        EXPECT_EQ(f.pc, c.start);
        EXPECT_EQ(f.span_end, c.end);
        EXPECT_EQ(cpu.pc, 0x1234u) << "nothing ran";
        uint32_t got_lo = 1, got_hi = 1;
        dirty_ram_span_get(&got_lo, &got_hi);
        EXPECT_EQ(got_lo, c.open ? lo : 0u) << "an open span is left as it was";
        EXPECT_EQ(got_hi, c.open ? 0x20u : 0u);
    }
    dirty_ram_span_set(0, 0);
    // Only the top three bits name the segment: KSEG0 to the top of its range is one segment.
    EXPECT_EQ(dirty_ram_run_span(&cpu, a, a, 100), 1);
}

}  // namespace
