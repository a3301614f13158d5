// Guest programs recompiled by the toolkit run natively with the same
// registers, memory, cycle count and interlock state as the interpreter:
// delay slots, load delays, partial-word accesses, traps, system calls,
// interrupts and the GTE.
#include <cstdlib>
#include <vector>

#include "runtime/cpu/cpu_traps.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/gte/gte.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/mmio.h"
#include "tests/core_interp/guest_machine.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/text_services.h"
#include "runtime/native/fntrace.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/native/code_modules.h"
#include "runtime/cpu/guest_scheduler.h"
#include "tests/text/xlate_fixture.h"
#include "runtime/cpu/lockstep_shadow.h"
#include "runtime/cpu/vsync_query_skip.h"
#include "runtime/cpu/wait_loop_skip.h"
#include "toolkit/runtime/lumivane_native.h"

extern "C" {
extern const LvTable lvtab_native_corpus, lvtab_insn_forms, lvtab_interp_ops, lvtab_interp_workload, lvtab_interp_irq,
    lvtab_sum_words, lvtab_gte_cube, lvtab_text_caller, lvtab_vsync_query;
extern const LvModuleDesc lvmod_vsync_query;
}

namespace {

using guest_test::GuestElf;
using guest_test::RETURN_MAGIC;

constexpr uint32_t DATA = 0x80100000u;
constexpr uint32_t VECTOR = 0x80000080u;

// A BIOS without native code of its own: the dispatch loop with the game's table.
const LvEntry kNoEntries[1] = {{0, nullptr}};
const LvTable kNoBios = {"none", kNoEntries, 0, LV_FLAVOR_RAM, 0, 0, nullptr};
void none_dispatch(CPUState* cpu, uint32_t pc) { lv_run_table(cpu, pc, 0, &kNoBios); }
void none_call(CPUState* cpu, uint32_t pc, uint32_t ret) { lv_dispatch_call_table(cpu, pc, ret, &kNoBios); }
const BiosImageInfo kImage = {0, 0, 0, 0, 0, 0x80000, 0x5151, 0, "", "CORPUS", 1, 0};
const BiosBackend kBackend = {&kImage, none_dispatch, none_call, nullptr, 0, nullptr, 0, nullptr};

// Everything a run leaves that the guest or the clock can tell apart.
struct Outcome {
    CPUState cpu;
    uint64_t cycles = 0, io = 0, stores = 0, interpreted = 0;
    uint32_t ram = 0;
    std::string halt;
};

void expect_same(const Outcome& n, const Outcome& i)
{
    for (int r = 0; r < 32; ++r) EXPECT_EQ(n.cpu.gpr[r], i.cpu.gpr[r]) << "r" << r;
    EXPECT_EQ(n.cpu.hi, i.cpu.hi);
    EXPECT_EQ(n.cpu.lo, i.cpu.lo);
    for (int r : {8, 12, 13, 14}) EXPECT_EQ(n.cpu.cop0[r], i.cpu.cop0[r]) << "cop0 r" << r;
    EXPECT_EQ(0, std::memcmp(n.cpu.gte_data, i.cpu.gte_data, sizeof n.cpu.gte_data)) << "GTE data registers";
    EXPECT_EQ(0, std::memcmp(n.cpu.gte_ctrl, i.cpu.gte_ctrl, sizeof n.cpu.gte_ctrl)) << "GTE control registers";
    EXPECT_EQ(n.cycles, i.cycles) << "guest cycles";
    EXPECT_EQ(n.io, i.io) << "device register accesses";
    EXPECT_EQ(n.stores, i.stores) << "guest stores";
    EXPECT_EQ(n.ram, i.ram) << "RAM";
    EXPECT_EQ(n.halt, i.halt);
    EXPECT_EQ(n.cpu.muldiv_ready_cycle, i.cpu.muldiv_ready_cycle);
    EXPECT_EQ(0, std::memcmp(n.cpu.load_stall, i.cpu.load_stall, sizeof n.cpu.load_stall)) << "interlock countdowns";
    EXPECT_EQ(n.cpu.load_stall_reg, i.cpu.load_stall_reg);
    EXPECT_EQ(n.cpu.load_last_dest, i.cpu.load_last_dest);
    EXPECT_EQ(n.cpu.load_stall_arm, i.cpu.load_stall_arm);
    EXPECT_EQ(n.cpu.pending_load_reg, i.cpu.pending_load_reg);
    EXPECT_EQ(n.cpu.pending_load_value, i.cpu.pending_load_value);
}

class NativeCorpus : public guest_test::GuestMachine {
protected:
    void TearDown() override
    {
        lv_tables_reset();
        ::unsetenv("PSX_SYSCALL_MODEL");
        psx_traps_reset_settings();
        GuestMachine::TearDown();
    }

    // A machine as the fixture makes it, the program loaded; natively with its
    // text registered as the image the native code was built from.
    const GuestElf& fresh(const std::string& program, const LvTable* table, bool native)
    {
        GuestMachine::TearDown();
        GuestMachine::SetUp();
        // The previous run's interrupt cool-down must not reach into this one.
        interrupt_delivery_reset();
        lv_tables_reset();
        EXPECT_TRUE(psx_bios_register(&kBackend));
        EXPECT_TRUE(psx_bios_activate(&kBackend));
        programs_.erase(program);
        if (!native) return load(program);
        GuestElf& elf = programs_[program];
        EXPECT_TRUE(elf.load(std::string(GUEST_DIR) + "/" + program + ".elf")) << program;
        uint32_t lo = 0xFFFFFFFFu, hi = 0;
        for (const auto& [addr, bytes] : elf.segments) {
            for (size_t k = 0; k < bytes.size(); k += 4) {
                uint32_t w = 0;
                std::memcpy(&w, bytes.data() + k, std::min<size_t>(4, bytes.size() - k));
                psx_write_word(addr + uint32_t(k), w);
            }
            lo = std::min(lo, addr & 0x1FFFFF);
            hi = std::max(hi, (addr & 0x1FFFFF) + uint32_t(bytes.size()));
        }
        // The dispatcher borrows the image; the fixture keeps the last one.
        static std::vector<uint8_t> image;
        image.assign(g_psx_ram + lo, g_psx_ram + hi);
        dirty_ram_register_text_image(lo, image.data(), hi - lo);
        g_text_image_lo = lo & ~0xFFFu;
        g_overlay_region_floor = 0x200000;
        lv_table_register(table);
        return elf;
    }

public:
    uint32_t peek(uint32_t addr) { return word(addr); }
    void poke(uint32_t addr, uint32_t value) { psx_write_word(addr, value); }

protected:
    Outcome finish()
    {
        Outcome o;
        o.cpu = cpu;
        o.cycles = psx_get_cycle_count();
        o.io = g_mmio_access_count;
        o.stores = g_guest_store_count;
        o.interpreted = g_dirty_ram_insns_run;
        o.ram = crc32_compute(g_psx_ram, memory_get_ram_bytes());
        return o;
    }

    struct Case {
        const char* fn;
        uint32_t a0 = 0, a1 = 0, a2 = 0;
        uint32_t sr = 0;
        void (*setup)(NativeCorpus& t, const GuestElf& elf) = nullptr;
    };

    // Runs one routine to RETURN_MAGIC, natively or interpreted.
    Outcome run(const std::string& program, const LvTable* table, const Case& c, bool native)
    {
        Outcome out;
        const GuestElf& elf = fresh(program, table, native);
        const uint32_t fn = elf.sym(c.fn);
        EXPECT_NE(fn, 0u) << c.fn;
        if (!fn) return out;
        for (uint32_t k = 0; k < 16; ++k) psx_write_word(DATA + 4 * k, 0x11223344u * (k + 1) + 0x0F0E0D0Cu * k);
        // An exception comes back to the test through its vector.
        psx_write_word(VECTOR, 0x08000000u | ((RETURN_MAGIC & 0x0FFFFFFFu) >> 2));
        psx_write_word(VECTOR + 4, 0);
        cpu.cop0[cop0::SR] = c.sr;
        cpu.gpr[4] = c.a0;
        cpu.gpr[5] = c.a1;
        cpu.gpr[6] = c.a2;
        cpu.gpr[31] = RETURN_MAGIC;
        if (c.setup) c.setup(*this, elf);
        const uint64_t before = g_dirty_ram_insns_run, io = g_mmio_access_count, stores = g_guest_store_count;
        guest_test::g_halt_message.clear();
        guest_test::g_halt_armed = true;
        if (setjmp(guest_test::g_halt_jmp) == 0) psx_dispatch_call(&cpu, fn, RETURN_MAGIC);
        guest_test::g_halt_armed = false;
        out = finish();
        out.halt = guest_test::g_halt_message;
        out.interpreted -= before;
        out.io -= io;
        out.stores -= stores;
        return out;
    }

    // Runs one routine to RETURN_MAGIC both ways and compares.
    void compare(const std::string& program, const LvTable* table, const Case& c, bool expect_native = true)
    {
        SCOPED_TRACE(program + ":" + c.fn);
        Outcome out[2];
        for (int native = 0; native < 2; ++native) out[native] = run(program, table, c, native);
        expect_same(out[1], out[0]);
        if (expect_native) { EXPECT_LT(out[1].interpreted, out[0].interpreted) << "native code did not run";
        }
    }
};

TEST_F(NativeCorpus, DelaySlotsAndLoadDelays)
{
    const Case cases[] = {
        {"slot_load_loop", DATA, 7},     {"slot_load_seen_late", DATA}, {"call_slot_load", DATA},
        {"return_slot_load", DATA},      {"same_dest_loads", DATA},     {"load_chain", DATA},
        {"scratchpad_rw", 42},           {"io_poll", 20},               {"link_branches", uint32_t(-1)},
        {"link_branches", 1},            {"calls_through_register"},   {"stale_interlock_loop", DATA},
        {"leaf_calls", DATA},
    };
    for (const Case& c : cases) compare("native_corpus", &lvtab_native_corpus, c);
    const Case ops[] = {{"load_delay", DATA}, {"load_then_write", DATA}, {"two_loads", DATA},
                        {"lwl_after_lw", DATA}, {"branch_delay_slot"}};
    for (const Case& c : ops) compare("interp_ops", &lvtab_interp_ops, c);
}

TEST_F(NativeCorpus, PartialWordsAndMultiplyDivide)
{
    for (uint32_t a = 0; a < 4; ++a) {
        for (const char* fn : {"lwl_at", "lwr_at", "swl_at", "swr_at"})
            compare("interp_ops", &lvtab_interp_ops, {fn, DATA, a, 0xAABBCCDDu});
    }
    compare("native_corpus", &lvtab_native_corpus, {"unaligned_pair", DATA});
    compare("native_corpus", &lvtab_native_corpus, {"unaligned_store_pair", DATA, 0xCAFEBABEu, 0x01020304u});
    for (uint32_t a0 : {1234567u, uint32_t(-5), 0x80000000u})
        compare("native_corpus", &lvtab_native_corpus, {"muldiv_chain", a0, 89});
    for (const char* fn : {"divu_zero", "div_zero_negative", "div_min_by_minus_one", "wrapping_ops"})
        compare("interp_ops", &lvtab_interp_ops, {fn, uint32_t(-5)});
}

TEST_F(NativeCorpus, TrapsGoThroughTheInterpreter)
{
    // Address errors and overflows, in and out of delay slots, with BEV clear.
    for (const char* fn : {"misaligned_lw", "misaligned_sw", "add_overflow", "addi_overflow", "sub_overflow"})
        compare("interp_ops", &lvtab_interp_ops, {fn, DATA, 0, 0, 1});
    compare("native_corpus", &lvtab_native_corpus, {"overflow_in_slot", 0, 0, 0, 1});
    compare("interp_ops", &lvtab_interp_ops, {"mtc0_cause", 0xFFFFFFFFu});
    // Words native code hands back: a branch in a JR slot, COP1.
    compare("interp_ops", &lvtab_interp_ops, {"branch_in_jr_slot"}, false);
    compare("interp_ops", &lvtab_interp_ops, {"cop1_later"}, false);
}

// Every instruction form over edge values, one table row per step: what
// each row leaves (v0, v1, a0-a3, hi, lo) natively is what the interpreter
// leaves, and the rows that overflow trap the same way.
TEST_F(NativeCorpus, EveryInstructionFormOverEdgeValues)
{
    constexpr uint32_t ROWS = DATA + 0x1000, RESULTS = DATA + 0x40000, FIELDS = 8;
    enum Operand { VALUE, ADDRESS, EVEN, ALIGNED };
    struct Form {
        const char* fn;
        Operand a0 = VALUE;
        bool (*traps)(uint32_t a0, uint32_t a1) = nullptr;
    };
    static const uint32_t kEdges[] = {0,           1,           2,           0x1F,        0x20,
                                      0x7FFF,      0x8000,      0xFFFF8000u, 0x7FFFFFFFu, 0x80000000u,
                                      0xFFFFFFFEu, 0xFFFFFFFFu, 0x12345678u};
    static const auto add_traps = [](uint32_t a, uint32_t b) { return ((~(a ^ b) & (a ^ (a + b))) >> 31) != 0; };
    static const Form kForms[] = {
        {"f_sll"}, {"f_srl"}, {"f_sra"}, {"f_sllv"}, {"f_srlv"}, {"f_srav"},
        {"f_add", VALUE, add_traps},
        {"f_sub", VALUE, [](uint32_t a, uint32_t b) { return (((a ^ b) & (a ^ (a - b))) >> 31) != 0; }},
        {"f_addu_subu"}, {"f_logic"}, {"f_slt"},
        {"f_addi", VALUE,
         [](uint32_t a, uint32_t) {
             return add_traps(a, 1) || add_traps(a, 0xFFFFFFFFu) || add_traps(a, 0x7FFF) || add_traps(a, 0xFFFF8000u);
         }},
        {"f_addiu"}, {"f_slti"}, {"f_sltiu"}, {"f_logici"},
        {"f_mult"}, {"f_multu"}, {"f_div"}, {"f_divu"}, {"f_div_r0"}, {"f_hilo"},
        {"f_lb", ADDRESS}, {"f_lh", EVEN}, {"f_lw", ALIGNED}, {"f_lwlr", ADDRESS},
        {"f_sb", ADDRESS}, {"f_sh", EVEN}, {"f_sw", ALIGNED}, {"f_swlr", ADDRESS},
        {"f_beq"}, {"f_bne"}, {"f_blez"}, {"f_bgtz"}, {"f_bltz"}, {"f_bgez"}, {"f_bltzal"}, {"f_bgezal"},
        {"f_loop"}, {"f_jumps"},
    };
    // Rows {routine, a0, a1, a2}, and which form each row runs.
    static std::vector<uint32_t> rows;
    static std::vector<const Form*> row_form;
    rows.clear();
    row_form.clear();
    const size_t n = std::size(kEdges);
    for (const Form& f : kForms) {
        std::vector<uint32_t> first;
        if (f.a0 == VALUE) first.assign(std::begin(kEdges), std::end(kEdges));
        for (uint32_t k = 0; f.a0 != VALUE && k < 8; ++k)
            if ((f.a0 == ADDRESS) || (f.a0 == EVEN && !(k & 1)) || (f.a0 == ALIGNED && !(k & 3))) first.push_back(DATA + k);
        for (size_t i = 0; i < first.size(); ++i) {
            for (size_t j = 0; j < n; ++j) {
                if (f.traps && f.traps(first[i], kEdges[j])) continue;
                rows.insert(rows.end(), {0, first[i], kEdges[j], kEdges[(i * 7 + j * 3) % n]});
                row_form.push_back(&f);
            }
        }
    }
    const uint32_t count = uint32_t(row_form.size());
    ASSERT_LT(ROWS + 16 * count, RESULTS);
    Case c{"run_rows", ROWS, count, RESULTS};
    c.setup = [](NativeCorpus&, const GuestElf& elf) {
        for (size_t r = 0; r < row_form.size(); ++r) rows[4 * r] = elf.sym(row_form[r]->fn);
        for (size_t k = 0; k < rows.size(); ++k) psx_write_word(ROWS + 4 * uint32_t(k), rows[k]);
    };
    Outcome out[2];
    std::vector<uint32_t> results[2];
    for (int native = 0; native < 2; ++native) {
        out[native] = run("insn_forms", &lvtab_insn_forms, c, native);
        for (uint32_t k = 0; k < count * FIELDS; ++k) results[native].push_back(peek(RESULTS + 4 * k));
    }
    static const char* const kFields[FIELDS] = {"v0", "v1", "a0", "a1", "a2", "a3", "hi", "lo"};
    int reported = 0;
    for (uint32_t r = 0; r < count && reported < 8; ++r) {
        for (uint32_t f = 0; f < FIELDS; ++f) {
            const uint32_t nat = results[1][r * FIELDS + f], ref = results[0][r * FIELDS + f];
            if (nat == ref) continue;
            ADD_FAILURE() << row_form[r]->fn << std::hex << " a0=0x" << rows[4 * r + 1] << " a1=0x" << rows[4 * r + 2]
                          << " a2=0x" << rows[4 * r + 3] << ": " << kFields[f] << " native 0x" << nat
                          << ", interpreted 0x" << ref;
            ++reported;
            break;
        }
    }
    expect_same(out[1], out[0]);
    EXPECT_EQ(out[1].halt, "");
    EXPECT_LT(out[1].interpreted * 10, out[0].interpreted) << "native code did not run";

    // Overflows trap at each place, the jump's delay slot included.
    for (const Case& t : {Case{"f_add", 0x7FFFFFFFu, 1, 0, 1}, Case{"f_add", 0x80000000u, 0xFFFFFFFFu, 0, 1},
                          Case{"f_sub", 0x80000000u, 1, 0, 1}, Case{"f_sub", 0x7FFFFFFFu, 0xFFFFFFFFu, 0, 1},
                          Case{"f_addi", 0x7FFFFFFFu, 0, 0, 1}, Case{"f_addi", 0x80000000u, 0, 0, 1},
                          Case{"f_addi", 0x7FFF8001u, 0, 0, 1}, Case{"f_addi", 0x80007FFFu, 0, 0, 1}})
        compare("insn_forms", &lvtab_insn_forms, t);
}

// The game starts where control first reaches its entry, whichever way it
// gets there: the dispatch loop entering native code, a native call, a call
// from interpreted code into code that is not dirty, and interpreted code on
// a dirty page; once, at the guest cycle the interpreter reaches it.
TEST_F(NativeCorpus, TheGameStartsWhereverControlFirstReachesItsEntry)
{
    struct Mark {
        int count = 0;
        uint32_t pc = 0;
        uint64_t cycle = 0;
    };
    static Mark mark;
    static const char* entry_name = nullptr;
    static bool dirty = false;
    auto* const saved_hook = g_fntrace_game_entry_hook;
    g_fntrace_game_entry_hook = [](CPUState*, uint32_t pc) {
        ++mark.count;
        mark.pc = pc;
        mark.cycle = psx_get_cycle_count();
    };
    struct Path {
        const char* what;
        const char* entry;
        bool native, dirty;
    };
    uint64_t cycles[2] = {0, 0};
    for (const Path& p : {Path{"native code entered by the dispatch loop", "call_slot_load", true, false},
                          Path{"interpreted code entered by the dispatch loop", "call_slot_load", false, false},
                          Path{"a native call", "leaf_copy", true, false},
                          Path{"an interpreted call", "leaf_copy", false, false},
                          Path{"interpreted code on a dirty page", "leaf_copy", false, true}}) {
        SCOPED_TRACE(p.what);
        mark = Mark{};
        entry_name = p.entry;
        dirty = p.dirty;
        Case c{"call_slot_load", DATA};
        c.setup = [](NativeCorpus&, const GuestElf& elf) {
            fntrace_set_game_range(elf.sym(entry_name));
            if (dirty) dirty_ram_mark_executable_range(elf.sym("call_slot_load") & 0x1FFFFF, 0x1000);
        };
        const Outcome out = run("native_corpus", &lvtab_native_corpus, c, p.native);
        EXPECT_EQ(out.halt, "");
        EXPECT_EQ(fntrace_is_game_started(), 1);
        EXPECT_EQ(mark.count, 1);
        EXPECT_EQ(mark.pc, programs_.at("native_corpus").sym(p.entry));
        uint64_t& first = cycles[p.entry == std::string("leaf_copy")];
        if (!first) first = mark.cycle;
        EXPECT_EQ(mark.cycle, first) << "guest cycle at the game start";
    }
    g_fntrace_game_entry_hook = saved_hook;
    fntrace_set_game_range(0);
}

// With nothing listening at function entries, native code still names the
// function the game is in, and a bail a module flattened reaches the ledger
// at the next entry, under the function that was running.
TEST_F(NativeCorpus, EveryEntryNamesItsFunctionAndAFlattenedBailIsRecorded)
{
    fntrace_set_game_range(0);
    ASSERT_EQ(g_fntrace_hot, 0u) << "nothing listens";
    uint64_t count = 0;
    uint32_t distinct = 0, ra = 0, pc = 0;
    psx_bail_ledger_top(nullptr, nullptr, nullptr, nullptr, &count, &distinct);
    Case c{"call_slot_load", DATA};
    c.setup = [](NativeCorpus&, const GuestElf&) {
        g_debug_current_func_addr = 0x80012344u;
        ++g_psx_bail_flattened;
    };
    const Outcome out = run("native_corpus", &lvtab_native_corpus, c, true);
    EXPECT_EQ(out.halt, "");
    EXPECT_EQ(g_debug_current_func_addr, programs_.at("native_corpus").sym("leaf_copy")) << "the last one entered";
    EXPECT_EQ(g_fntrace_bail_seen, g_psx_bail_flattened);
    uint32_t distinct_after = 0;
    psx_bail_ledger_top(&ra, &pc, nullptr, nullptr, nullptr, &distinct_after);
    EXPECT_EQ(distinct_after, distinct + 1);
    if (distinct == 0) {
        EXPECT_EQ(ra, 0x80012344u);
        EXPECT_EQ(pc, programs_.at("native_corpus").sym("call_slot_load"));
    }
}

// Another program's native code registered for the same addresses never runs
// over this one's code: every routine at an address where it has a function
// runs interpreted, with the interpreter's results, and the one compiled from
// these very bytes runs natively.
TEST_F(NativeCorpus, NativeCodeRunsOnlyOverTheBytesItWasCompiledFrom)
{
    // Routines of native_corpus at addresses where insn_forms has a function.
    const Case cases[] = {{"slot_load_loop", DATA, 7}, {"io_poll", 20}, {"muldiv_chain", 1234567u, 89}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fn);
        const Outcome interpreted = run("native_corpus", &lvtab_native_corpus, c, false);
        const uint32_t at = programs_.at("native_corpus").sym(c.fn);
        bool shared = false;
        for (uint32_t i = 0; i < lvtab_insn_forms.count; ++i) shared |= lvtab_insn_forms.entries[i].pc == at;
        ASSERT_TRUE(shared) << "insn_forms has no function at the routine's address";
        const Outcome foreign = run("native_corpus", &lvtab_insn_forms, c, true);
        expect_same(foreign, interpreted);
        EXPECT_EQ(foreign.interpreted, interpreted.interpreted) << "foreign native code ran";
        const Outcome own = run("native_corpus", &lvtab_native_corpus, c, true);
        expect_same(own, interpreted);
        EXPECT_LT(own.interpreted, interpreted.interpreted) << "its own native code did not run";
    }
}

TEST_F(NativeCorpus, SystemCalls)
{
    compare("native_corpus", &lvtab_native_corpus, {"critical_sections", 0, 0, 0, 0x401});
    ::setenv("PSX_SYSCALL_MODEL", "guest-exception", 1);
    psx_traps_reset_settings();
    auto plant = [](NativeCorpus& t, const GuestElf& elf) {
        for (uint32_t p = elf.sym("syscall_vector_stub"), k = 0; p < elf.sym("syscall_vector_stub_end"); p += 4, ++k)
            psx_write_word(VECTOR + 4 * k, t.peek(p));
    };
    compare("native_corpus", &lvtab_native_corpus, {"syscall_through_vector", 0, 0, 0, 0, plant});
}

TEST_F(NativeCorpus, CompiledPrograms)
{
    // Loops, recursion, a switch table and calls through function pointers.
    compare("interp_workload", &lvtab_interp_workload, {"main"});
    compare("sum_words", &lvtab_sum_words, {"main"});
    // COP2 transfers and commands run through the interpreter's GTE.
    compare("gte_cube", &lvtab_gte_cube, {"main"});
}

TEST_F(NativeCorpus, InterruptsReachTheGuestHandler)
{
    // Polls timer 2 and I_STAT, then takes VBlank interrupts through its own vector.
    compare("interp_irq", &lvtab_interp_irq, {"main"});
    // Leaves called in a loop until timer 2's interrupt comes, due at every
    // point of a pass in turn (inside a leaf too): the guest's handler keeps
    // where it came.
    auto plant = [](NativeCorpus& t, const GuestElf& elf) {
        for (uint32_t p = elf.sym("irq_vector_stub"), k = 0; p < elf.sym("irq_vector_stub_end"); p += 4, ++k)
            psx_write_word(VECTOR + 4 * k, t.peek(p));
    };
    for (uint32_t target = 60; target < 100; ++target)
        compare("native_corpus", &lvtab_native_corpus,
                {"leaves_until_timer_irq", target, DATA + 0x40, 0, 0x401, plant});
}

// A loop that only polls I_STAT for VBlank is skipped to the next event in
// native code as in the interpreter, with the same outcome as running it; so
// is one that gives up after a number of polls, counted in a register, which
// the skip leaves as the polls would (one wait times out part-way, with the
// VBlank still ahead).
TEST_F(NativeCorpus, WaitLoopsAreSkippedWithTheOutcomeOfRunningThem)
{
    const Case cases[] = {{"wait_vblanks", 3}, {"wait_vblanks_timeout", 3, 1000000}, {"wait_vblanks_timeout", 3, 20000}};
    for (const Case& c : cases) {
        // The first wait of the last case times out, and the routine returns.
        const bool times_out = c.a1 == 20000;
        SCOPED_TRACE(std::string(c.fn) + " " + std::to_string(c.a1));
        compare("native_corpus", &lvtab_native_corpus, c);
        Outcome out[2][2];
        uint64_t skips[2][2];
        for (int native = 0; native < 2; ++native) {
            for (int on = 0; on < 2; ++on) {
                psx_wait_loop_skip_set_enabled(on);
                const uint64_t before = g_wait_loop_skips;
                out[native][on] = run("native_corpus", &lvtab_native_corpus, c, native);
                skips[native][on] = g_wait_loop_skips - before;
            }
            psx_wait_loop_skip_set_enabled(1);
            expect_same(out[native][1], out[native][0]);
            EXPECT_EQ(skips[native][0], 0u);
            EXPECT_GE(skips[native][1], times_out ? 1u : 3u) << "each wait is skipped, native " << native;
        }
        // The polls left at the last wait: none when it timed out.
        if (c.a1) {
            EXPECT_EQ(out[1][1].cpu.gpr[2] == 0, times_out) << out[1][1].cpu.gpr[2];
        }
    }
}

// Idle skip takes a loop that only counts a register down, and, at a listed
// site with store-counter loops on, one that counts a word of RAM down: run
// natively and interpreted, with it off and on, every guest-visible result
// and the cycle count are those of running every pass, and passes are skipped.
TEST_F(NativeCorpus, IdleSkipTakesCountingLoopsWithTheOutcomeOfRunningThem)
{
    struct Loop {
        const char* fn;
        const char* site;  // the listed store-counter site, null: store-counter loops off
        uint32_t a0;
        uint32_t count;  // the word at DATA
        bool skipped;
    };
    static const Loop* loop = nullptr;
    static bool skip = false;
    for (const Loop& l : {Loop{"count_down", nullptr, 300000u, 300000u, true},
                          Loop{"store_count_down", "store_count_down", DATA, 300000u, true},
                          // No register holds the count: the word alone bounds the skip.
                          Loop{"store_count_clear", "store_count_clear", DATA, 3000u, true},
                          // A word counted up is no countdown.
                          Loop{"store_count_up_clear", "store_count_up_clear", DATA, 0u - 3000u, false},
                          // A loop storing at a site that is not listed is at work.
                          Loop{"store_count_down", "count_down", DATA, 300000u, false}}) {
        SCOPED_TRACE(l.fn);
        loop = &l;
        Outcome out[2][2];
        uint64_t skips[2][2];
        for (int native = 0; native < 2; ++native) {
            for (int on = 0; on < 2; ++on) {
                skip = on;
                Case c{l.fn, l.a0};
                c.setup = [](NativeCorpus& t, const GuestElf& elf) {
                    g_idle_skip_enabled = skip ? 1 : 0;
                    g_idle_skip_ext = loop->site ? 1 : 0;
                    static uint32_t site;
                    site = loop->site ? elf.sym(loop->site) : 0;
                    psx_idle_skip_set_store_counter_sites(&site, loop->site ? 1 : 0);
                    psx_idle_skip_set_host_writer(psx_host_write_word);
                    psx_idle_skip_set_store_tracker(&g_psx_track_last_store, &g_guest_last_store_addr,
                                                    &g_guest_last_store_val);
                    psx_idle_skip_reset_observation();
                    t.poke(DATA, loop->count);
                };
                const uint64_t before = g_idle_skip_count;
                out[native][on] = run("native_corpus", &lvtab_native_corpus, c, native);
                skips[native][on] = g_idle_skip_count - before;
            }
            EXPECT_EQ(out[native][1].cpu.gpr[2], 0u);
            // A skip rewrites the counter once where the passes it stands for stored it each.
            out[native][1].stores = out[native][0].stores;
            expect_same(out[native][1], out[native][0]);
            EXPECT_EQ(skips[native][0], 0u);
            EXPECT_EQ(skips[native][1] > 0, l.skipped) << "native " << native;
            EXPECT_LT(out[native][1].interpreted, out[native][0].interpreted + 1) << "native " << native;
        }
    }
    g_idle_skip_enabled = -1;
    g_idle_skip_ext = -1;
    psx_idle_skip_set_store_counter_sites(nullptr, 0);
    psx_idle_skip_set_store_tracker(nullptr, nullptr, nullptr);
    psx_idle_skip_set_host_writer(nullptr);
    g_psx_track_last_store = 0;
}

// While the drive loads, the video-blank query called from a listed site
// jumps to the next event instead of being asked again and again: the caller
// reads what it reads without the jump, and only the guest cycles move on.
TEST_F(NativeCorpus, VsyncQueryJumpsToTheNextEventWhileTheDriveLoads)
{
    constexpr uint32_t kPasses = 40;
    static bool horizon = false;
    PsxCdromServices loading = g_cdrom_services;
    loading.cdrom_load_in_progress = [] { return int32_t(1); };
    cdrom_services_install(&loading);
    Outcome out[2];
    uint64_t hits[2];
    for (int on = 0; on < 2; ++on) {
        horizon = on;
        Case c{"poll_counter", kPasses};
        c.setup = [](NativeCorpus& t, const GuestElf& elf) {
            psx_vsync_query_hle_reset();
            lvmod_vsync_query.init();
            psx_vsync_query_hle_set_horizon_enabled(horizon ? 1 : 0);
            // The call's return address is the site.
            psx_vsync_query_hle_add_event_horizon_site(elf.sym("poll_counter") + 8 * 4);
            t.poke(0x80090100u, 1234);
            t.poke(0x80090104u, 0x1F801814u);
            t.poke(0x80090108u, 0x1F801110u);
            t.poke(0x8009010Cu, 77);
            psx_write_word(0x1F801074u, 1);  // the VBlank is the next event
        };
        out[on] = run("vsync_query", &lvtab_vsync_query, c, true);
        uint64_t cycles = 0;
        psx_vsync_query_hle_horizon_totals(&hits[on], &cycles);
    }
    cdrom_services_reset_defaults();
    psx_vsync_query_hle_reset();
    EXPECT_EQ(hits[0], 0u);
    EXPECT_GT(hits[1], 0u);
    EXPECT_EQ(out[1].cpu.gpr[2], kPasses * (1234 + 77));
    EXPECT_EQ(out[1].cpu.gpr[2], out[0].cpu.gpr[2]);
    EXPECT_EQ(out[1].ram, out[0].ram);
    EXPECT_GT(out[1].cycles, out[0].cycles) << "the jumps move the clock on";
}

// The game's video-blank query, configured by the program's own native code
// from its game description: each pass with argument -1 is replayed by the
// runtime with the registers, stack, stores, cycles and interlock state of
// running it; a pointer that is not the hardware's makes the routine run.
TEST_F(NativeCorpus, VsyncQueryPassesAreReplayedWithTheOutcomeOfRunningThem)
{
    constexpr uint32_t kCounter = 0x80090100u, kGpustatPtr = 0x80090104u, kTimer1Ptr = 0x80090108u,
                       kTimer1Cache = 0x8009010Cu;
    constexpr uint32_t kPasses = 40;
    struct Layout {
        uint32_t timer1_ptr;
        uint64_t handled;
    };
    const Layout layouts[] = {{0x1F801110u, kPasses}, {0x1F801120u, 0}};
    for (const Layout& l : layouts) {
        SCOPED_TRACE(l.handled);
        static uint32_t timer1_ptr;
        timer1_ptr = l.timer1_ptr;
        Case c{"poll_counter", kPasses};
        c.setup = [](NativeCorpus& t, const GuestElf&) {
            psx_vsync_query_hle_reset();
            ASSERT_NE(lvmod_vsync_query.init, nullptr);
            lvmod_vsync_query.init();
            t.poke(kCounter, 1234);
            t.poke(kGpustatPtr, 0x1F801814u);
            t.poke(kTimer1Ptr, timer1_ptr);
            t.poke(kTimer1Cache, 77);
        };
        Outcome out[2];
        uint64_t calls[2], handled[2];
        for (int native = 0; native < 2; ++native) {
            out[native] = run("vsync_query", &lvtab_vsync_query, c, native);
            char json[512];
            psx_vsync_query_hle_stats_json(json, sizeof json);
            const std::string stats = json;
            calls[native] = std::stoull(stats.substr(stats.find("\"calls\":") + 8));
            handled[native] = std::stoull(stats.substr(stats.find("\"handled\":") + 10));
        }
        EXPECT_EQ(out[0].cpu.gpr[2], kPasses * (1234 + 77));
        // The replacement reads no device register, so only the access count may differ.
        out[1].io = out[0].io;
        expect_same(out[1], out[0]);
        EXPECT_EQ(calls[0], 0u) << "the interpreter runs the routine itself";
        EXPECT_EQ(calls[1], kPasses);
        EXPECT_EQ(handled[1], l.handled);
    }
    psx_vsync_query_hle_reset();
}

// The translation overlay's entry hook runs at native calls as at interpreted
// ones: the routine receives the replacement, and nothing else differs.
TEST_F(NativeCorpus, TranslatedArgumentsReachNativeCode)
{
    static xlate_test::TablesDir* tables = nullptr;
    xlate_test::TablesDir d;
    d.write("t.toml", "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nen = \"Hi\"\n");
    tables = &d;
    Case c{"main"};
    c.setup = [](NativeCorpus&, const GuestElf&) { xlate_test::load_tables(*tables, "en"); };
    compare("text_caller", &lvtab_text_caller, c);
    const uint32_t seen = programs_.at("text_caller").sym("seen_one");
    // Fullwidth H and i.
    EXPECT_EQ(peek(seen), 0x89826782u);
    xlate_test::TablesDir none;
    xlate_test::load_tables(none, "en");
    EXPECT_EQ(g_text_dispatch_hook, nullptr);
}

}  // namespace

// The compiled corpus under the lockstep shadow: every block and every leaf
// call replayed in the interpreter matches what the native code did, and the
// native results stay those of the interpreter.
TEST_F(NativeCorpus, CompiledCodeRunsCleanUnderTheLockstepShadow)
{
    struct Window {
        void (*set)(uint32_t, uint32_t);
        int32_t (*json)(char*, int32_t);
        const char* checked;
    };
    for (const Window& w : {Window{ls_set_window, ls_get_diverge_json, "\"blocks_checked\":"},
                            Window{ls_func_set_window, ls_get_func_json, "\"segments_checked\":"}}) {
        ls_shadow_reset();
        w.set(0, 0x7FFFFFFF);
        compare("interp_workload", &lvtab_interp_workload, {"main"});
        compare("native_corpus", &lvtab_native_corpus, {"muldiv_chain", 1234567u, 89});
        compare("gte_cube", &lvtab_gte_cube, {"main"});
        char text[8192];
        w.json(text, sizeof text);
        const std::string j = text;
        ls_shadow_reset();
        EXPECT_NE(j.find("\"found\":0"), std::string::npos) << j;
        const size_t at = j.find(w.checked);
        ASSERT_NE(at, std::string::npos) << j;
        EXPECT_GT(std::stoull(j.substr(at + std::strlen(w.checked))), 0u) << j;
    }
}
