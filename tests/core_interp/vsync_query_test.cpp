// The VSync-query replacement: the routine's results and stack effects
// without running it, and its fallbacks.
#include "guest_machine.h"

#include <set>
#include "runtime/cpu/vsync_query_skip.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/icache.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/hw/clock.h"

namespace {

using guest_test::GuestMachine;
using guest_test::RETURN_MAGIC;

constexpr uint32_t ROUTINE = 0x80031000u;
constexpr uint32_t COUNTER = 0x80090010u, GPUSTAT_PTR = 0x80090014u, T1_PTR = 0x80090018u, T1_CACHE = 0x8009001Cu;

// A backend without native code: a handler the replay's checks deliver runs
// in the interpreter.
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

class VsyncQuery : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        psx_vsync_query_hle_reset();
        psx_vsync_query_hle_configure(ROUTINE, COUNTER, GPUSTAT_PTR, T1_PTR, T1_CACHE);
        psx_write_word(COUNTER, 1234);
        psx_write_word(GPUSTAT_PTR, 0x1F801814u);
        psx_write_word(T1_PTR, 0x1F801110u);
        psx_write_word(T1_CACHE, 77);
        cpu.gpr[4] = 0xFFFFFFFFu;
        cpu.gpr[16] = 0x1616;
        cpu.gpr[17] = 0x1717;
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = 0x80040000u;
    }
    void TearDown() override
    {
        psx_vsync_query_hle_reset();
        GuestMachine::TearDown();
    }
    // One replaced pass from a call at ra: the guest cycles it took.
    uint64_t pass_cost(uint32_t ra = 0x80040000u)
    {
        cpu.gpr[29] = 0x801FFF00u;
        cpu.gpr[31] = ra;
        const uint64_t t = psx_get_cycle_count();
        EXPECT_EQ(psx_vsync_query_hle_try(&cpu, ROUTINE), 1);
        return psx_get_cycle_count() - t;
    }
};

TEST_F(VsyncQuery, ReplacesOnePassOfTheRoutine)
{
    const uint64_t t = psx_get_cycle_count();
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, 0x80031004u), 0) << "another PC";
    ASSERT_EQ(psx_vsync_query_hle_try(&cpu, ROUTINE), 1);
    EXPECT_EQ(cpu.gpr[2], 1234u);
    EXPECT_EQ(cpu.gpr[3], 77u);
    EXPECT_EQ(cpu.gpr[16], 0x1616u);
    EXPECT_EQ(cpu.gpr[17], 0x1717u);
    EXPECT_EQ(cpu.gpr[29], 0x801FFF00u);
    EXPECT_EQ(cpu.pc, 0x80040000u);
    EXPECT_EQ(word(0x801FFF00u - 32 + 24), 0x80040000u);
    EXPECT_EQ(word(0x801FFF00u - 32 + 20), 0x1717u);
    EXPECT_EQ(word(0x801FFF00u - 32 + 16), 0x1616u);
    EXPECT_GT(psx_get_cycle_count(), t + 20) << "the pass costs guest cycles";
}

TEST_F(VsyncQuery, FallsBackForOtherFormsAndLayouts)
{
    psx_vsync_query_hle_configure(0, COUNTER, GPUSTAT_PTR, T1_PTR, T1_CACHE);
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, 0), 0) << "no routine configured";
    psx_vsync_query_hle_configure(ROUTINE, COUNTER, GPUSTAT_PTR, T1_PTR, T1_CACHE);
    cpu.gpr[4] = 0;
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, ROUTINE), 0);
    cpu.gpr[4] = 0xFFFFFFFFu;
    psx_write_word(T1_PTR, 0x1F801100u);
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, ROUTINE), 0);
    psx_write_word(T1_PTR, 0x1F801110u);
    psx_write_word(GPUSTAT_PTR, 0x1F801810u);
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, ROUTINE), 0);
    psx_write_word(GPUSTAT_PTR, 0x1F801814u);
    g_precise_mode = 1;
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, ROUTINE), 0) << "precise mode runs the routine itself";
    g_precise_mode = 0;
    psx_vsync_query_hle_set_enabled(0);
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, ROUTINE), 0);
    psx_vsync_query_hle_set_extra_horizon_enabled(0);
    char json[512];
    ASSERT_GT(psx_vsync_query_hle_stats_json(json, sizeof json), 0);
    EXPECT_NE(std::string(json).find("\"enabled\":0,\"horizon_enabled\":1,\"extra_horizon_enabled\":0,\"horizon_any\":0,"
                                     "\"calls\":5,\"handled\":0,\"fallback_mode\":2,\"fallback_diagnostic\":1,"
                                     "\"fallback_layout\":2"),
              std::string::npos)
        << json;
    // At most 48 sites of each kind.
    for (uint32_t i = 0; i < 50; ++i) {
        psx_vsync_query_hle_add_event_horizon_site(0x80050000u + 4 * i);
        psx_vsync_query_hle_add_extra_event_horizon_site(0x80060000u + 4 * i);
    }
    ASSERT_GT(psx_vsync_query_hle_stats_json(json, sizeof json), 0);
    EXPECT_NE(std::string(json).find("\"horizon_sites\":48,"), std::string::npos) << json;
    EXPECT_NE(std::string(json).find("\"extra_horizon_sites\":48,"), std::string::npos) << json;
    // A short buffer holds what fits, and its length is what it holds.
    char small[16];
    EXPECT_EQ(psx_vsync_query_hle_stats_json(small, sizeof small), 15);
    EXPECT_EQ(std::string(small), std::string(json).substr(0, 15));
    EXPECT_EQ(psx_vsync_query_hle_stats_json(nullptr, 16), 0);
    EXPECT_EQ(psx_vsync_query_hle_stats_json(small, 0), 0);
    const int full = int(std::strlen(json));
    std::vector<char> exact(size_t(full) + 1);
    EXPECT_EQ(psx_vsync_query_hle_stats_json(exact.data(), full + 1), full);
    EXPECT_EQ(psx_vsync_query_hle_stats_json(exact.data(), full), full - 1) << "one byte short holds one character less";
}

// The replacement against the routine itself: from the same state, one pass
// through the interpreter and one replayed pass cost the same guest cycles and
// leave the same registers, stack words and return.
TEST_F(VsyncQuery, ReplaysThePassTheInterpreterRuns)
{
    const uint32_t e = load("interp_vsync_query").sym("vsync_query");
    psx_vsync_query_hle_configure(e, COUNTER, GPUSTAT_PTR, T1_PTR, T1_CACHE);
    struct Pass {
        uint64_t cycles;
        uint32_t r2, r3, r16, r17, r29, pc, saved_ra, saved_s1, saved_s0, last_store_pc;
        uint32_t gpr[32], hi, lo;
        std::vector<uint8_t> interlock;
    };
    const uint32_t sp = 0x801FFF00u;
    auto pass = [&](bool replayed, bool cold = true, uint8_t pending = 0, uint8_t reg = 2) {
        if (cold) psx_icache_reset();
        std::fill(std::begin(cpu.load_stall), std::end(cpu.load_stall), uint8_t(0));
        cpu.load_stall_reg = pending ? reg : 0;
        cpu.load_stall[reg] = pending;
        for (uint32_t a = sp - 32; a < sp; a += 4) psx_write_word(a, 0);
        cpu.gpr[1] = 0x0101;
        cpu.gpr[2] = cpu.gpr[3] = 0x5A5A;
        cpu.gpr[16] = 0x1616;
        cpu.gpr[17] = 0x1717;
        cpu.gpr[29] = sp;
        g_debug_last_store_pc = 0;
        const uint64_t t = psx_get_cycle_count();
        cpu.pc = e;  // at the routine's entry
        if (replayed) {
            cpu.gpr[4] = 0xFFFFFFFFu;
            cpu.gpr[31] = RETURN_MAGIC;
            EXPECT_EQ(psx_vsync_query_hle_try(&cpu, e), 1);
        } else {
            psx_vsync_query_hle_set_enabled(0);
            call(e, 0xFFFFFFFFu);
            psx_vsync_query_hle_set_enabled(1);
        }
        Pass p{psx_get_cycle_count() - t, cpu.gpr[2], cpu.gpr[3], cpu.gpr[16], cpu.gpr[17], cpu.gpr[29],
               cpu.pc, word(sp - 8), word(sp - 12), word(sp - 16), g_debug_last_store_pc, {}, cpu.hi, cpu.lo, {}};
        std::copy(std::begin(cpu.gpr), std::end(cpu.gpr), p.gpr);
        // The load interlock as the next instruction meets it (the previous
        // destination is taken afresh by the next load).
        p.interlock.assign(cpu.load_stall, cpu.load_stall + 32);
        p.interlock.insert(p.interlock.end(), {cpu.load_stall_reg, cpu.load_last_dest, uint8_t(cpu.load_stall_arm)});
        return p;
    };
    const Pass run = pass(false), replay = pass(true);
    EXPECT_EQ(run.pc, RETURN_MAGIC);
    EXPECT_EQ(run.r2, 1234u);
    EXPECT_EQ(run.saved_ra, RETURN_MAGIC);
    EXPECT_EQ(replay.cycles, run.cycles);
    EXPECT_EQ(replay.r2, run.r2);
    EXPECT_EQ(replay.r3, run.r3);
    EXPECT_EQ(replay.r16, run.r16);
    EXPECT_EQ(replay.r17, run.r17);
    EXPECT_EQ(replay.r29, run.r29);
    EXPECT_EQ(replay.pc, run.pc);
    EXPECT_EQ(replay.saved_ra, run.saved_ra);
    EXPECT_EQ(replay.saved_s1, run.saved_s1);
    EXPECT_EQ(replay.saved_s0, run.saved_s0);
    EXPECT_EQ(replay.last_store_pc, e + 28) << "the last store is the routine's third";
    for (int r = 0; r < 32; ++r) EXPECT_EQ(replay.gpr[r], run.gpr[r]) << "r" << r << " as the routine leaves it";
    EXPECT_EQ(replay.hi, run.hi);
    EXPECT_EQ(replay.lo, run.lo);

    // With the routine's lines cached, and with a load into v0 still pending at entry.
    pass(false);
    const Pass warm_run = pass(false, false), warm_replay = pass(true, false);
    EXPECT_LT(warm_run.cycles, run.cycles);
    EXPECT_EQ(warm_replay.cycles, warm_run.cycles) << "cached lines";
    const Pass pending_run = pass(false, true, 3), pending_replay = pass(true, true, 3);
    EXPECT_EQ(pending_replay.cycles, pending_run.cycles) << "a pending load at entry";

    // A load still pending at entry into each register the routine names or
    // leaves alone, its countdown at each length: the same cycles, registers
    // and interlock left for the next instruction.
    for (const uint8_t reg : {1, 2, 3, 4, 5, 16, 17, 18, 29, 30, 31}) {
        for (const uint8_t left : {1, 2, 3, 4}) {
            SCOPED_TRACE("r" + std::to_string(reg) + " pending " + std::to_string(left));
            const Pass r = pass(false, false, left, reg), p = pass(true, false, left, reg);
            EXPECT_EQ(p.cycles, r.cycles);
            for (int i = 0; i < 32; ++i) EXPECT_EQ(p.gpr[i], r.gpr[i]) << "r" << i;
            EXPECT_EQ(p.interlock, r.interlock);
        }
    }
}

// Counter 2's interrupt coming due at each cycle of the pass in turn: the
// replay takes it at the check, cycle and resume point where the routine's
// own checks take it, and ends the pass alike.
TEST_F(VsyncQuery, AnInterruptDueDuringThePassIsTakenWhereTheRoutineTakesIt)
{
    ASSERT_TRUE(psx_bios_register(&kInterpBackend));
    ASSERT_TRUE(psx_bios_activate(&kInterpBackend));
    const uint32_t e = load("interp_vsync_query").sym("vsync_query");
    psx_vsync_query_hle_configure(e, COUNTER, GPUSTAT_PTR, T1_PTR, T1_CACHE);
    constexpr uint32_t HANDLER = 0x80180000u, TAKEN = 0x80180100u;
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
    for (uint32_t i = 0; i < std::size(handler); ++i) psx_write_word(HANDLER + 4 * i, handler[i]);
    dirty_ram_mark_executable_range(HANDLER & 0x1FFFFFFFu, 0x200);
    const uint32_t vector[] = {0x3C1A8018u, 0x275A0000u, 0x03400008u, 0};  // lui k0; addiu k0; jr k0; nop
    for (uint32_t i = 0; i < std::size(vector); ++i) psx_write_word(0x80000080u + 4 * i, vector[i]);
    const uint32_t sp = 0x801FFF00u;
    auto pass = [&](bool replayed, uint32_t due) {
        psx_advance_cycles(1000);  // past the last delivery's cool-down
        psx_icache_reset();
        for (uint32_t a = sp - 32; a < sp; a += 4) psx_write_word(a, 0);
        psx_write_word(TAKEN, 0);
        cpu.gpr[2] = cpu.gpr[3] = 0x5A5A;
        cpu.gpr[16] = 0x1616;
        cpu.gpr[17] = 0x1717;
        cpu.gpr[29] = sp;
        psx_write_word(0x1F801070u, 0);
        psx_write_word(0x1F801074u, 0x40);
        psx_write_word(0x1F801128u, due);     // counter 2 target
        psx_write_word(0x1F801124u, 0x0018);  // interrupt once, at its target
        cpu.cop0[cop0::SR] = 0x401;
        const uint64_t seq = g_irqctx_seq, t = psx_get_cycle_count();
        cpu.pc = e;  // at the routine's entry
        if (replayed) {
            cpu.gpr[4] = 0xFFFFFFFFu;
            cpu.gpr[31] = RETURN_MAGIC;
            EXPECT_EQ(psx_vsync_query_hle_try(&cpu, e), 1);
        } else {
            psx_vsync_query_hle_set_enabled(0);
            call(e, 0xFFFFFFFFu);
            psx_vsync_query_hle_set_enabled(1);
        }
        std::vector<uint64_t> o(cpu.gpr, cpu.gpr + 32);
        o.insert(o.end(), {cpu.pc, psx_get_cycle_count() - t, word(TAKEN), word(sp - 8), word(sp - 12), word(sp - 16)});
        for (uint64_t i = seq; i < g_irqctx_seq; ++i) {
            const PsxIrqCtx& c = g_irqctx_ring[i % PSX_IRQCTX_ENTRIES];
            o.insert(o.end(), {c.cycle - t, c.take_pc, c.real_epc});
        }
        cpu.cop0[cop0::SR] = 0;
        psx_write_word(0x1F801124u, 0);
        psx_write_word(0x1F801074u, 0);
        psx_write_word(0x1F801070u, 0);
        return o;
    };
    std::set<uint64_t> resumes;
    for (uint32_t due = 1; due <= 160; ++due) {
        SCOPED_TRACE(due);
        const std::vector<uint64_t> run = pass(false, due), replay = pass(true, due);
        EXPECT_EQ(replay, run);
        if (run.size() > 38) resumes.insert(run[40]);
    }
    // The checks after the status reads, after the counter and at the return each take it.
    EXPECT_EQ(resumes.size(), 3u);
}

// During a disc load the replacement may first jump to the next device event,
// but only for the calls its sites name (or every call with horizon-any).
TEST_F(VsyncQuery, JumpsToTheNextEventOnlyDuringALoadFromTheNamedSites)
{
    const uint32_t RA = 0x80040000u, OTHER = 0x80040100u, BOTH = 0x80040300u;
    auto cost_and_gap = [&](uint32_t ra) {
        const uint32_t g = cycles_to_next_event();
        return std::pair<uint64_t, uint32_t>{pass_cost(ra), g};
    };
    psx_write_word(0x1F801074u, 1);  // I_MASK: the VBlank is the next event
    for (int i = 0; i < 3; ++i) pass_cost(RA);  // warm cache lines and a settled load state
    const uint64_t plain = pass_cost(RA);
    static int loading;
    g_cdrom_services.cdrom_load_in_progress = [] { return int32_t(loading); };
    psx_vsync_query_hle_add_event_horizon_site(0);
    psx_vsync_query_hle_add_event_horizon_site(RA);
    psx_vsync_query_hle_add_event_horizon_site(RA);
    psx_vsync_query_hle_add_extra_event_horizon_site(OTHER);
    psx_vsync_query_hle_add_event_horizon_site(BOTH);
    psx_vsync_query_hle_add_extra_event_horizon_site(BOTH);
    struct Case {
        const char* what;
        int load, enabled, extra, any;
        uint32_t ra;
        bool jumps;
    } cases[] = {
        {"no load", 0, 1, 1, 0, RA, false},
        {"a named site during a load", 1, 1, 1, 0, RA, true},
        {"horizons off", 1, 0, 1, 0, RA, false},
        {"an unnamed site", 1, 1, 1, 0, 0x80040200u, false},
        {"an extra site", 1, 1, 1, 0, OTHER, true},
        {"an extra site with extras off", 1, 1, 0, 0, OTHER, false},
        {"any site", 1, 1, 1, 1, 0x80040200u, true},
        {"an extra site under horizon-any", 1, 1, 1, 1, OTHER, true},
        {"a site on both lists", 1, 1, 1, 0, BOTH, true},
    };
    uint64_t main_cycles = 0, extra_cycles = 0, main_hits = 0, extra_hits = 0;
    for (const Case& c : cases) {
        loading = c.load;
        psx_vsync_query_hle_set_horizon_enabled(c.enabled);
        psx_vsync_query_hle_set_extra_horizon_enabled(c.extra);
        psx_vsync_query_hle_set_horizon_any(c.any);
        const auto [cost, g] = cost_and_gap(c.ra);
        ASSERT_GE(g, 65u) << c.what;
        ASSERT_LE(g, 1200000u) << c.what;
        EXPECT_EQ(cost, plain + (c.jumps ? g : 0)) << c.what;
        if (c.jumps) (c.ra == OTHER && !c.any ? (extra_hits++, extra_cycles += g) : (main_hits++, main_cycles += g));
    }
    loading = 0;
    cdrom_services_reset_defaults();
    char json[512];
    ASSERT_GT(psx_vsync_query_hle_stats_json(json, sizeof json), 0);
    const std::string want = "\"horizon_sites\":2,\"horizon_hits\":" + std::to_string(main_hits) +
                             ",\"horizon_cycles\":" + std::to_string(main_cycles) + ",\"extra_horizon_sites\":2," +
                             "\"extra_horizon_hits\":" + std::to_string(extra_hits) +
                             ",\"extra_horizon_cycles\":" + std::to_string(extra_cycles);
    EXPECT_NE(std::string(json).find(want), std::string::npos) << json << "\n" << want;
    uint64_t hits = 0, cycles = 0;
    psx_vsync_query_hle_horizon_totals(&hits, &cycles);
    EXPECT_EQ(hits, main_hits + extra_hits);
    EXPECT_EQ(cycles, main_cycles + extra_cycles);
}

// An event closer than 65 cycles is no jump; the drive's own distance to its
// interrupt stands in for it when that is far enough.
TEST_F(VsyncQuery, ACloseEventGivesWayToTheDrivesDistance)
{
    static uint32_t drive_irq;
    static const PsxClockDevice drive = {"test drive", [] { return psxclock::NO_EVENT; }, [](uint32_t) {},
                                         [](uint32_t) { return drive_irq; }};
    psx_clock_register(psxclock::SLOT_CDROM, &drive);
    static int loading;
    g_cdrom_services.cdrom_load_in_progress = [] { return int32_t(loading); };
    psx_vsync_query_hle_set_horizon_any(1);
    psx_write_word(0x1F801074u, 1);  // I_MASK: the VBlank is the next event
    drive_irq = psxclock::NO_EVENT;
    for (int i = 0; i < 3; ++i) pass_cost();  // warm cache lines
    for (uint32_t irq : {100u, 65u, 64u, psxclock::NO_EVENT}) {
        // Just past a VBlank, then up to 30 cycles before the next one.
        drive_irq = psxclock::NO_EVENT;
        psx_advance_cycles(cycles_to_next_event() + 1);
        psx_devices_service_to_now();
        loading = 0;
        const uint64_t plain = pass_cost();
        loading = 1;
        psx_devices_service_to_now();  // the distance is the devices' own: bring them to now first
        psx_advance_cycles(cycles_to_next_event() - 30);
        psx_devices_service_to_now();
        ASSERT_EQ(cycles_to_next_event(), 30u);
        drive_irq = irq;
        const bool jumps = irq >= 65 && irq != psxclock::NO_EVENT;
        EXPECT_EQ(pass_cost(), plain + (jumps ? irq : 0)) << "drive interrupt " << irq;
    }
    cdrom_services_reset_defaults();
    psx_clock_register(psxclock::SLOT_CDROM, nullptr);
}

// The jump's bounds, with the drive as the next event: 65 up to 1,200,000
// cycles; an event 64 or fewer away gives way to the drive's own distance.
TEST_F(VsyncQuery, JumpsOnlyWithinItsBounds)
{
    static uint32_t masked, all;  // the drive's answer for I_MASK and for every line
    static const PsxClockDevice drive = {"test drive", [] { return psxclock::NO_EVENT; }, [](uint32_t) {},
                                         [](uint32_t mask) { return mask == 0xFFFFFFFFu ? all : masked; }};
    static const PsxClockDevice silent = {"silent drive", [] { return psxclock::NO_EVENT; }, [](uint32_t) {}, nullptr};
    g_cdrom_services.cdrom_load_in_progress = [] { return int32_t(1); };
    psx_vsync_query_hle_set_horizon_any(1);
    psx_write_word(0x1F801074u, 4);  // I_MASK: only the CD-ROM line
    psx_clock_register(psxclock::SLOT_CDROM, nullptr);
    for (int i = 0; i < 3; ++i) pass_cost();  // warm cache lines; no event at all
    const uint64_t plain = pass_cost();
    struct Case {
        uint32_t masked, all, jump;
    } cases[] = {{65, 100, 65},         {64, 100, 100},      {30, 100, 100},  {30, 65, 65},
                 {30, 64, 0},           {1200000, 5, 1200000}, {1200001, 5, 0}, {64, psxclock::NO_EVENT, 0}};
    psx_clock_register(psxclock::SLOT_CDROM, &drive);
    for (Case c : cases) {
        masked = c.masked, all = c.all;
        EXPECT_EQ(pass_cost(), plain + c.jump) << c.masked << " / " << c.all;
    }
    // A close event elsewhere with no drive, or a drive without interrupts, stays no jump.
    static const PsxClockDevice close = {"close event", [] { return psxclock::NO_EVENT; }, [](uint32_t) {},
                                         [](uint32_t) { return 30u; }};
    psx_clock_register(psxclock::SLOT_SIO, &close);
    psx_clock_register(psxclock::SLOT_CDROM, &silent);
    EXPECT_EQ(pass_cost(), plain);
    psx_clock_register(psxclock::SLOT_CDROM, nullptr);
    EXPECT_EQ(pass_cost(), plain);
    psx_clock_register(psxclock::SLOT_SIO, nullptr);
    cdrom_services_reset_defaults();
}

// A fresh process starts with the replacement and both horizons on,
// horizon-any off and no sites: the start-up only adds the game's sites.
TEST(VsyncQueryDeathTest, StartsOnWithNoSites)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            char json[512];
            psx_vsync_query_hle_stats_json(json, sizeof json);
            const std::string want =
                "\"enabled\":1,\"horizon_enabled\":1,\"extra_horizon_enabled\":1,\"horizon_any\":0,";
            const bool ok = std::string(json).rfind(want, 0) == 0 &&
                            std::string(json).find("\"horizon_sites\":0,") != std::string::npos &&
                            std::string(json).find("\"extra_horizon_sites\":0,") != std::string::npos;
            std::_Exit(ok ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

}  // namespace
