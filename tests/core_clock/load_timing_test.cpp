/*
 * Checks what guest loads charge to the cycle counter, what they read, and how they arm the
 * interlock that lets following instructions absorb cycles already paid for. The early tests pin
 * single costs by hand; later ones restate the cost tables and interlock rules and run the real
 * entry points against them at region edges and over random sequences. Both timing modes are
 * covered, with a state service hook switching the reference mode on. The environment switches are
 * cached, so a test sets a variable, resets the switches and then loads.
 */
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "machine_fixture.h"
#include "runtime/bus/data_shard.h"
#include "runtime/cpu/data_shards.h"
#include "runtime/hw/load_timing.h"

namespace {

// One past r31. The value has bit 5 set, which no register number has, and it indexes the spare
// last slot of the 33-entry stall array.
constexpr uint32_t NONE = 32;

// Starts each test with default switches and hooks and a CPU that has no load in flight. The
// helpers measure one call and choose which load came before it.
struct LoadTimingTest : MachineTest {
    CPUState cpu{};
    void SetUp() override
    {
        MachineTest::SetUp();
        unsetenv("PSX_LOAD_DELAY");
        unsetenv("PSX_MMIO_WAIT");
        unsetenv("PSX_POLL_PROOF");
        // Must follow the unsetenv calls, since the switches are read from the environment and
        // then kept.
        psx_load_timing_reset_switches();
        load_timing_hooks_reset_defaults();
        cpu = CPUState{};
        // A zeroed state would name r0 as the previous load's destination, which counts as a
        // previous load and hides the two extra cycles.
        cpu.load_last_dest = NONE;
        cpu.load_stall_reg = 0;
        psx_advance_cycles(1);  // past the boot deadline
    }
    void TearDown() override
    {
        // Running the set-up again drops variables and hooks a test left behind, so they cannot
        // reach other tests in the process.
        SetUp();
        MachineTest::TearDown();
    }
    // Cycles charged by one call, batch included.
    template <typename F>
    uint64_t cost(F f)
    {
        uint64_t before = psx_get_cycle_count();
        f();
        return psx_get_cycle_count() - before;
    }
    // Sets the last destination, because a load first moves that field to the previous one and
    // only then computes its cost. With NONE the load pays two cycles more.
    void previous_load_into(uint32_t reg) { cpu.load_last_dest = uint8_t(reg); }
};

TEST_F(LoadTimingTest, RegionWaitsAndTheMissingPreviousLoad)
{
    struct Case {
        const char* what;
        uint32_t address;
        int width;
        uint32_t prev;  // previous load destination, NONE for none
        uint64_t cycles;
    };
    // Each sum is the base cycle, then the region's wait, then 2 for the access, then 2 more
    // without a previous load. RAM waits 3, so a word costs 1 + 3 + 2 = 6 after a load and 8
    // otherwise. Sound processor words wait 36 and halves 16; a CD-ROM byte waits 6.
    const Case cases[] = {
        {"RAM word after a load", 0x80001000, 4, 5, 1 + 5},
        {"RAM word, no previous load", 0x80001000, 4, NONE, 1 + 7},
        {"RAM half after a load", 0x00001002, 2, 5, 1 + 5},
        {"RAM byte (direct read)", 0xA0001003, 1, 5, 1 + 5},
        {"scratchpad: base cycle only", 0x1F800010, 4, 5, 1},
        {"BIOS: no wait", 0xBFC00000, 4, 5, 1 + 2},
        {"sound processor word", 0x1F801C00, 4, 5, 1 + 36 + 2},
        {"sound processor word, no previous load", 0x1F801C00, 4, NONE, 1 + 36 + 2 + 2},
        {"sound processor half", 0x1F801C04, 2, 5, 1 + 16 + 2},
        {"CD-ROM byte", 0x1F801800, 1, 5, 1 + 6 + 2},
        {"interrupt status", 0x1F801070, 4, 5, 1 + 1 + 2},
        {"GPU status", 0x1F801814, 4, 5, 1 + 1 + 2},
        {"DMA control", 0x1F8010F0, 4, 5, 1 + 1 + 2},
        {"timer 1 counter", 0x1F801110, 4, 5, 1 + 1 + 2},
        {"unassigned I/O", 0x1F801600, 4, 5, 1 + 0 + 2},
    };
    for (const Case& c : cases) {
        // A fresh state keeps the interlock armed by one row from absorbing the base cycle of the
        // next.
        cpu = CPUState{};
        previous_load_into(c.prev);
        uint64_t n = cost([&] {
            if (c.width == 4) psx_cyc_load_word_slow(&cpu, c.address, 8, 0);
            if (c.width == 2) psx_cyc_load_half_slow(&cpu, c.address, 8, 0);
            if (c.width == 1) psx_cyc_load_byte(&cpu, c.address, 8, 0);
        });
        EXPECT_EQ(n, c.cycles) << c.what;
        // The load leaves its own destination behind as the previous load of whatever runs next.
        EXPECT_EQ(cpu.load_last_dest, 8u) << c.what;
    }
}

TEST_F(LoadTimingTest, IoReadsDeferTheBaseCyclesUntilAfterTheRead)
{
    previous_load_into(5);
    const uint64_t before = psx_get_cycle_count();
    // Called directly, this charges no base cycle. The wait of 36 is charged at once, and the 2
    // access cycles are returned for the caller to charge after its read.
    EXPECT_EQ(psx_cyc_readmem(&cpu, 0x1F801C00, 4, 2, 8, 1), 2u);
    EXPECT_EQ(psx_get_cycle_count() - before, 36u);
    // The interlock covers the wait and the deferred cycles together, 36 + 2, although the 2 are
    // not yet charged.
    EXPECT_EQ(cpu.load_stall_arm, 38u);
    EXPECT_EQ(psx_cyc_readmem(&cpu, 0x1F801800, 4, 2, 8, 0), 0u);  // CD-ROM word, no deferral
    // Four CD-ROM bytes wait 6 cycles each, and without deferral the 2 access cycles are charged
    // as well.
    EXPECT_EQ(psx_get_cycle_count() - before, 36u + 24u + 2u);
    EXPECT_EQ(psx_cyc_readmem(&cpu, 0x00000100, 4, 2, 8, 1), 0u);  // RAM never defers
}

uint64_t read_at;
// Notes the time at which the device is asked, which the test compares with the time the load
// ends.
uint16_t spu_register(uint32_t)
{
    read_at = psx_get_cycle_count();
    return 0xBEEF;
}

TEST_F(LoadTimingTest, SoundProcessorSeesTheReadBeforeTheDeferredBaseCycles)
{
    static const PsxIoDevice spu = {"SPU", 0x1F801C00, 0x1F801FFF,
                                    [](uint32_t a, uint32_t) -> uint32_t { return spu_register(a); },
                                    [](uint32_t, uint32_t, uint32_t) {}};
    psx_io_register(&spu);
    previous_load_into(5);
    const uint64_t start = psx_get_cycle_count();
    EXPECT_EQ(psx_cyc_load_word_slow(&cpu, 0x1F801C00, 8, 0), 0xBEEFu);
    // The device sees the base cycle and the wait; the last 2 cycles pass after it has answered.
    EXPECT_EQ(read_at - start, 1u + 36u);
    EXPECT_EQ(psx_get_cycle_count() - start, 1u + 36u + 2u);
    psx_io_reset_registrations();
}

TEST_F(LoadTimingTest, ScratchpadLeavesTheInterlockUnarmed)
{
    // A stale value, so the zero below must come from the load itself and not from the initial
    // state.
    cpu.load_stall_arm = 9;
    psx_cyc_load_word_slow(&cpu, 0x1F800000, 3, 0);
    EXPECT_EQ(cpu.load_stall_arm, 0u);
}

TEST_F(LoadTimingTest, InterlockStallsTheNextInstructionsBaseCycles)
{
    previous_load_into(5);
    psx_cyc_load_word_slow(&cpu, 0x80000000, 8, 0);  // arms 5 for r8 when it retires
    // This step pays its own base cycle, then retires the load: r8 receives the armed 5 and
    // becomes the register whose countdown is watched.
    psx_cyc_step(&cpu);
    EXPECT_EQ(cpu.load_stall[8], 5u);
    EXPECT_EQ(cost([&] { psx_cyc_step(&cpu); }), 0u);  // counted down instead of charged
    EXPECT_EQ(cpu.load_stall[8], 4u);
    // The base cycle is absorbed too; the earlier load has retired, so no previous destination.
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x80000000, 9, 1u << 8); }), 0u + 7u);
    EXPECT_EQ(cpu.load_stall[8], 0u);  // reading r8 clears its countdown
}

TEST_F(LoadTimingTest, InterpreterRamPathMatchesTheSlowPath)
{
    std::memcpy(g_psx_ram + 0x2000, "\x78\x56\x34\x12", 4);
    // The value 8 is also the destination below. In that case the bookkeeping retires the old load
    // to r0 instead of r8, and both paths must agree on it.
    for (uint32_t prev : {5u, NONE, 8u}) {
        CPUState a{}, b{};
        a.load_last_dest = b.load_last_dest = uint8_t(prev);
        // A non-zero arm makes the copy into the previous destination's slot show up in the
        // comparison.
        a.load_stall_arm = b.load_stall_arm = 4;
        uint32_t va = 0, vb = 0;
        uint64_t ca = cost([&] { va = psx_cyc_load_word(&a, 0x80002000, 8, 1u << 3); });
        uint64_t cb = cost([&] { vb = psx_cyc_load_word_slow(&b, 0x80002000, 8, 1u << 3); });
        EXPECT_EQ(va, 0x12345678u);
        EXPECT_EQ(vb, va);
        EXPECT_EQ(ca, cb) << prev;
        // Compares the whole CPU state, so a difference in any interlock field counts, not just
        // one in cycles.
        EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << prev;
    }
    EXPECT_EQ(psx_cyc_load_half(&cpu, 0x80002002, 8, 0), 0x1234u);
    EXPECT_EQ(psx_cyc_load_byte(&cpu, 0x80002001, 8, 0), 0x56u);
}

TEST_F(LoadTimingTest, EnvironmentSwitches)
{
    std::memcpy(g_psx_ram + 0x3000, "\xEF\xBE\xAD\xDE", 4);
    setenv("PSX_LOAD_DELAY", "0", 1);
    psx_load_timing_reset_switches();
    EXPECT_EQ(psx_load_delay_enabled(), 0);
    uint32_t v = 0;
    // With the delay off even the base cycle is not charged.
    EXPECT_EQ(cost([&] { v = psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0); }), 0u);
    EXPECT_EQ(v, 0xDEADBEEFu);
    // The 4 cycles are the RAM wait of 3 and 1 for the access; a GTE load has no base cycle of its
    // own here.
    EXPECT_EQ(cost([&] { v = psx_cyc_lwc2_read(&cpu, 0x80003000); }), 4u);  // GTE loads stay timed
    EXPECT_EQ(v, 0xDEADBEEFu);
    {
        // The same in the reference mode.
        PsxStateServices st{};
        // A non-zero answer from this hook is what selects the reference mode.
        st.source_gpu_runtime_active = [] { return 1; };
        state_services_install(&st);
        EXPECT_EQ(cost([&] { v = psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0); }), 0u);
        EXPECT_EQ(v, 0xDEADBEEFu);
        // The reference mode reaches the same 4 another way: 7 for RAM, less 1 for a GTE load,
        // less 2 because a previous load is recorded.
        EXPECT_EQ(cost([&] { v = psx_cyc_lwc2_read(&cpu, 0x80003000); }), 4u);
        EXPECT_EQ(v, 0xDEADBEEFu);
        state_services_reset_defaults();
    }
    unsetenv("PSX_LOAD_DELAY");

    setenv("PSX_POLL_PROOF", "3", 1);
    psx_load_timing_reset_switches();
    previous_load_into(5);
    // The switch adds its number to a RAM load: 6 cycles become 9.
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0); }), 1u + 5u + 3u);
    unsetenv("PSX_POLL_PROOF");

    // A negative number counts as zero, not as a discount.
    for (auto [text, extra] : {std::pair{"1", 1u}, std::pair{"0", 0u}, std::pair{"-2", 0u}}) {
        setenv("PSX_POLL_PROOF", text, 1);
        psx_load_timing_reset_switches();
        previous_load_into(5);
        EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0); }), 1u + 5u + extra) << text;
    }
    // The reference mode adds them too, on RAM only.
    setenv("PSX_POLL_PROOF", "3", 1);
    psx_load_timing_reset_switches();
    PsxStateServices st{};
    st.source_gpu_runtime_active = [] { return 1; };
    state_services_install(&st);
    previous_load_into(5);
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0); }), 1u + 5u + 3u);
    previous_load_into(5);
    // The BIOS costs 4 - 2 after a load and gets none of the 3 extra cycles, as it is not RAM.
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x1FC00000, 8, 0); }), 1u + 2u);
    state_services_reset_defaults();
    unsetenv("PSX_POLL_PROOF");

    setenv("PSX_MMIO_WAIT", "0", 1);
    psx_load_timing_reset_switches();
    previous_load_into(5);
    // The wait of 36 is gone, but the base cycle and the 2 access cycles remain.
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x1F801C00, 8, 0); }), 1u + 2u);

    // The switches are read once: a later change of the environment is not seen.
    setenv("PSX_LOAD_DELAY", "0", 1);
    // There is no reset of the switches before this load, so the cached setting still applies.
    previous_load_into(5);
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0); }), 1u + 5u);
    EXPECT_EQ(psx_load_delay_enabled(), 1);
    unsetenv("PSX_LOAD_DELAY");
}

int ref_mode() { return 1; }

TEST_F(LoadTimingTest, ReferenceModeUsesItsOwnCosts)
{
    PsxStateServices h{};
    h.source_gpu_runtime_active = ref_mode;
    state_services_install(&h);
    struct Case {
        uint32_t address, prev;
        uint64_t cycles;
    };
    // This mode takes one figure per region and subtracts 2 after a previous load: RAM gives 7 - 2
    // = 5, interrupt status 5 - 2 = 3, the sound processor word 40 - 2 = 38. The scratchpad adds
    // nothing to the base cycle.
    for (Case c : {Case{0x80000000, 5, 1 + 5}, Case{0x80000000, NONE, 1 + 7}, Case{0x1F801070, 5, 1 + 3},
                   Case{0x1F801C00, 5, 1 + 38}, Case{0x1F800000, 5, 1}}) {
        cpu = CPUState{};
        previous_load_into(c.prev);
        EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, c.address, 8, 0); }), c.cycles) << std::hex << c.address;
    }
}

}  // namespace

namespace {

std::vector<std::pair<uint32_t, uint32_t>> watched;
// Keeps the reports in order, so the test can tell a missing report from a doubled one.
void watch(uint32_t offset, uint32_t value) { watched.push_back({offset, value}); }

TEST_F(LoadTimingTest, RamReadWatchSeesInterpreterWordLoads)
{
    std::memcpy(g_psx_ram + 0x4000, "\x11\x22\x33\x44", 4);
    watched.clear();
    PsxDiagServices d{};
    d.debug_server_trace_ram_read_watch = watch;
    diag_services_install(&d);
    // The watch is given the offset in RAM, 0x4000, and not the guest address with its segment
    // bits.
    EXPECT_EQ(psx_cyc_load_word(&cpu, 0x80004000, 8, 0), 0x44332211u);
    EXPECT_EQ(psx_cyc_load_word_slow(&cpu, 0x80004000, 8, 0), 0x44332211u);  // the bus reports this one
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x80004000), 0x44332211u);  // and this one
    diag_services_reset_defaults();
    // Three loads must give three reports; a path reporting both by itself and through the bus
    // would make four.
    ASSERT_EQ(watched.size(), 3u);
    EXPECT_EQ(watched[2], watched[0]);
    EXPECT_EQ(watched[0], (std::pair<uint32_t, uint32_t>{0x4000, 0x44332211}));
    EXPECT_EQ(watched[1], watched[0]);
}

}  // namespace

namespace {

// An independent statement of both cost models, checked against every timed
// load entry point at each region's edges.
bool in(uint32_t a, uint32_t lo, uint32_t hi) { return a >= lo && a <= hi; }
// Device ranges that wait a single cycle. Both ends are inclusive, and the gaps between the
// ranges, such as 0x1F801024 to 0x1F80103F, wait nothing.
bool one_cycle_device(uint32_t p)
{
    return in(p, 0x1F801040, 0x1F80105F) || in(p, 0x1F801070, 0x1F801077) || in(p, 0x1F801810, 0x1F801817) ||
           in(p, 0x1F801820, 0x1F801827) || in(p, 0x1F801080, 0x1F80113F) || in(p, 0x1F801000, 0x1F801023);
}
bool spu(uint32_t p) { return in(p, 0x1F801C00, 0x1F801FFF); }
bool cdrom(uint32_t p) { return in(p, 0x1F801800, 0x1F80180F); }
bool scratch(uint32_t p) { return in(p, 0x1F800000, 0x1F8003FF); }
// Reads in this window defer their access cycles. It reaches past the range with waits, which ends
// at 0x1F802FFF, so 0x1F803000 waits nothing and still defers.
bool io_window(uint32_t p) { return in(p, 0x1F801000, 0x1F803FFF); }

// The wait alone, without access cycles. RAM answers before the mmio test, so turning device waits
// off leaves it at 3. CD-ROM cost grows by 6 per byte, while the sound processor has one figure
// for words and one for anything narrower.
uint32_t normal_wait(uint32_t p, uint32_t width, bool mmio)
{
    if (p < 0x800000) return 3;
    if (!mmio || !in(p, 0x1F801000, 0x1F802FFF)) return 0;
    if (spu(p)) return width == 4 ? 36 : 16;
    if (cdrom(p)) return 6 * width;
    return one_cycle_device(p) ? 1 : 0;
}

// The full region cost when no load came before, which is the normal wait plus 4: 3 + 4 for RAM,
// 36 + 4 for a sound processor word. With device waits off, addresses outside RAM cost 4.
uint32_t reference_cost(uint32_t p, uint32_t width, bool mmio)
{
    if (p < 0x800000) return 7;
    if (!mmio) return 4;
    if (cdrom(p)) return 6 * width + 4;
    if (spu(p)) return width == 4 ? 40 : 20;
    return one_cycle_device(p) ? 5 : 4;
}

// What one load should show: cycles passed when the device answers, cycles in all, and the
// countdown left for the destination.
struct Expect {
    uint64_t before_read, total;
    uint32_t arm;
    bool synced;  // the reference mode services the devices before the read
};

// Load stands for word, half and byte loads together, Lwc2 for GTE loads, and TimingOnly for the
// call that charges a word load without reading.
enum class Entry { Load, Lwc2, TimingOnly };

// Cycles before the device sees the read, in all, and the interlock armed.
Expect expected(bool reference, bool mmio, uint32_t penalty, uint32_t p, uint32_t width, bool no_prev, Entry e)
{
    const bool lwc2 = e == Entry::Lwc2;
    // A GTE load goes without the base cycle, and its access costs 1 cycle where other loads pay
    // 2.
    const uint64_t base = lwc2 ? 0 : 1;
    if (scratch(p)) return {base, base, 0, false};
    if (!reference) {
        const uint32_t w = normal_wait(p, width, mmio);
        const uint32_t b = lwc2 ? 1 : 2;
        // A timing-only call has no read to wait for, so there is nothing to hold back.
        const uint32_t deferred = (io_window(p) && e != Entry::TimingOnly) ? b : 0;
        const uint64_t charge = w + b + penalty + (no_prev ? 2 : 0);
        // The interlock leaves out the 2 cycles for a missing previous load: those are charged but
        // not armed.
        return {base + charge - deferred, base + charge, w + b + penalty, false};
    }
    const uint32_t t = reference_cost(p, width, mmio);
    const uint32_t l = lwc2 ? 1 : 0;
    const uint32_t u = t - l + penalty;
    // The saving of 2 applies when a load came before, which matches the armed value in both
    // cases.
    const uint64_t charge = no_prev ? u : u - 2;
    uint32_t deferred = io_window(p) ? 2 - l : 0;
    const bool synced = lwc2 ? cdrom(p)
                             : e == Entry::Load && (cdrom(p) || in(p, 0x1F801070, 0x1F801077) ||
                                                    in(p, 0x1F801080, 0x1F8010FF) || (width == 4 && in(p, 0x1F801810, 0x1F801817)));
    // A synchronised read comes early, with most of the region cost charged after it. A CD-ROM
    // byte after a load costs 10 - 2 = 8, all of it deferred, so the device answers after just the
    // base cycle.
    if (synced) deferred = t - l - 2;
    return {base + charge - deferred, base + charge, u - 2, synced};
}

uint64_t probe_read_at, probe_synced_at;
// Samples both clocks at the moment of the read. Comparing them afterwards would be too late, as
// deferred cycles have been charged by then.
uint32_t probe_read(uint32_t, uint32_t)
{
    probe_read_at = psx_get_cycle_count();
    probe_synced_at = psx_devices_synced_cycle();
    return 0;
}
void probe_write(uint32_t, uint32_t, uint32_t) {}
// Kept outside the hook so that one function can give both penalties the test tries.
uint32_t penalty_value;
uint32_t dma_penalty() { return penalty_value; }
int reference_on() { return 1; }

TEST_F(LoadTimingTest, EveryEntryPointFollowsTheCostTables)
{
    // Lazy: the bus does not bring the devices up to date for these reads, so
    // whether the load itself did shows.
    constexpr uint32_t LAZY = io_device_flags::LAZY_READS;
    static const PsxIoDevice probes[] = {
        {"probe SIO", 0x1F801040, 0x1F80105F, probe_read, probe_write, LAZY},
        {"probe interrupt registers", 0x1F801070, 0x1F801077, probe_read, probe_write, LAZY},
        {"probe DMA and timers", 0x1F801080, 0x1F80113F, probe_read, probe_write, LAZY},
        {"probe unassigned", 0x1F801600, 0x1F8017FF, probe_read, probe_write, LAZY},
        {"probe CD-ROM, GPU, MDEC", 0x1F801800, 0x1F80182F, probe_read, probe_write, LAZY},
        {"probe SPU", 0x1F801C00, 0x1F801FFF, probe_read, probe_write, LAZY},
        {"probe past expansion 2", 0x1F803000, 0x1F803FFF, probe_read, probe_write, LAZY},
    };
    struct At {
        uint32_t phys, width;
    };
    // Mostly the first and last address of each region with its neighbours just outside, because a
    // range that is off by one shows only there.
    const At loads[] = {
        {0x00001000, 4}, {0x001FFFFC, 4}, {0x007FFFFE, 2}, {0x00800000, 4}, {0x1F000000, 4},
        {0x1F800000, 4}, {0x1F800001, 1}, {0x1F8003FF, 1}, {0x1F800400, 4},
        {0x1F801000, 4}, {0x1F801023, 1}, {0x1F801024, 4}, {0x1F80103F, 1}, {0x1F801040, 4}, {0x1F80105F, 1},
        {0x1F801060, 4}, {0x1F801070, 4}, {0x1F801074, 2}, {0x1F801077, 1}, {0x1F801078, 1},
        {0x1F801080, 4}, {0x1F8010FF, 1}, {0x1F801100, 4}, {0x1F80113F, 1}, {0x1F801140, 4},
        {0x1F801600, 4}, {0x1F8017FF, 1},
        {0x1F801800, 1}, {0x1F801800, 2}, {0x1F801800, 4}, {0x1F80180F, 1},
        {0x1F801810, 4}, {0x1F801814, 2}, {0x1F801817, 1}, {0x1F801818, 1},
        {0x1F801820, 4}, {0x1F801827, 1}, {0x1F801828, 1},
        {0x1F801C00, 4}, {0x1F801C02, 2}, {0x1F801FFF, 1},
        {0x1F802000, 4}, {0x1F802FFF, 1}, {0x1F803000, 4}, {0x1F803FFC, 4}, {0x1FC00000, 4},
    };
    struct Mode {
        bool reference;
        const char* mmio_env;  // PSX_MMIO_WAIT, null for unset
        bool mmio;
    };
    // The modes read the text 0x1 differently: it turns device waits off in the normal mode and
    // leaves them on in the reference mode.
    const Mode modes[] = {
        {false, nullptr, true}, {false, "0", false}, {false, "0x1", false},
        {true, nullptr, true},  {true, "0", false},  {true, "0x1", true},
    };
    // The probes stand in for the machine's own devices there.
    psx_io_reset_registrations();
    for (const PsxIoDevice& d : probes) ASSERT_EQ(psx_io_register(&d), 1) << d.name;
    for (const Mode& m : modes) {
        if (m.mmio_env) setenv("PSX_MMIO_WAIT", m.mmio_env, 1);
        else unsetenv("PSX_MMIO_WAIT");
        psx_load_timing_reset_switches();
        PsxStateServices st{};
        if (m.reference) st.source_gpu_runtime_active = reference_on;
        state_services_install(&st);
        for (uint32_t penalty : {0u, 3u}) {
            penalty_value = penalty;
            const PsxLoadTimingHooks hooks = {dma_penalty, nullptr};
            load_timing_hooks_install(&hooks);
            for (const At& at : loads) {
                // RAM, the BIOS and the gaps have no probe, so the moment of the read can be
                // checked only where one answers.
                const bool probed = psx_io_device_at(at.phys) && psx_io_device_at(at.phys)->read == probe_read;
                for (Entry e : {Entry::Load, Entry::Lwc2, Entry::TimingOnly}) {
                    // GTE loads and timing-only calls are word accesses, so narrower rows apply to
                    // Load alone.
                    if (e != Entry::Load && at.width != 4) continue;
                    for (bool no_prev : {false, true}) {
                        cpu = CPUState{};
                        cpu.load_last_dest = uint8_t(no_prev ? NONE : 5);
                        // A GTE load skips the bookkeeping that moves the last destination to the
                        // previous one, so the field it tests is set here directly.
                        if (e == Entry::Lwc2) cpu.load_prev_dest = uint8_t(no_prev ? NONE : 5);
                        const Expect x = expected(m.reference, m.mmio, penalty, at.phys, at.width, no_prev, e);
                        // Cleared so that a read which does not happen gives a wrong difference
                        // instead of passing on an old sample.
                        probe_read_at = 0;
                        const uint64_t start = psx_get_cycle_count();
                        if (e == Entry::Lwc2) psx_cyc_lwc2_read(&cpu, at.phys);
                        else if (e == Entry::TimingOnly) psx_cyc_load_word_timing_only(&cpu, at.phys, 8, 0);
                        else if (at.width == 4) psx_cyc_load_word_slow(&cpu, at.phys, 8, 0);
                        else if (at.width == 2) psx_cyc_load_half_slow(&cpu, at.phys, 8, 0);
                        else psx_cyc_load_byte(&cpu, at.phys, 8, 0);
                        const std::string what = std::string(m.reference ? "reference" : "normal") + " mmio " +
                                                 (m.mmio_env ? m.mmio_env : "unset") + " penalty " +
                                                 std::to_string(penalty) + " entry " + std::to_string(int(e)) +
                                                 (no_prev ? " no previous load " : " ") + std::to_string(at.width) +
                                                 " bytes at " + std::to_string(at.phys);
                        EXPECT_EQ(psx_get_cycle_count() - start, x.total) << what;
                        EXPECT_EQ(cpu.load_stall_arm, x.arm) << what;
                        // A GTE load has no CPU register as destination, so it leaves NONE behind
                        // for the next instruction.
                        EXPECT_EQ(cpu.load_last_dest, e == Entry::Lwc2 ? NONE : 8u) << what;
                        if (probed && e != Entry::TimingOnly) {
                            EXPECT_EQ(probe_read_at - start, x.before_read) << what;
                            // A synchronised read sees every device brought up to it.
                            if (m.reference && x.synced) {
                                EXPECT_EQ(probe_synced_at, probe_read_at) << what;
                            }
                        }
                    }
                }
            }
        }
    }
    load_timing_hooks_reset_defaults();

    // A RAM load in the reference mode leaves the devices where they were, and
    // so does a timing-only load of a register a read would synchronise.
    for (uint32_t address : {0x80001000u, 0x1F801800u}) {
        // Brings the devices level with the clock first, so any later movement is due to the load
        // alone.
        psx_devices_service_to_now();
        const uint64_t synced = psx_devices_synced_cycle();
        // The address picks the call: the RAM one is a real load, the CD-ROM register one is
        // timing-only. The last entry of modes has left the reference mode installed.
        if (address < 0x80000000u) psx_cyc_load_word_timing_only(&cpu, address, 8, 0);
        else psx_cyc_load_word_slow(&cpu, address, 8, 0);
        EXPECT_EQ(psx_devices_synced_cycle(), synced) << std::hex << address;
        // Shows that time did pass, without which the equality above would prove nothing.
        EXPECT_GT(psx_get_cycle_count(), synced) << std::hex << address;
    }
    state_services_reset_defaults();
}

}  // namespace

namespace {

// The interlock bookkeeping restated from its rules, run beside the real entry
// points over random sequences of loads from random interlock states.
struct Interlock {
    // One countdown for each register, plus slot 32, which takes the writes meant for no register.
    uint8_t stall[33];
    // reg selects the countdown that absorbs base cycles, prev is the load retired most recently,
    // and last is the load still in flight.
    uint8_t reg, prev, last;
    // The countdown the load in flight will start once it retires.
    uint32_t arm;
};

Interlock snapshot(const CPUState& c)
{
    Interlock m{};
    std::memcpy(m.stall, c.load_stall, sizeof m.stall);
    m.reg = c.load_stall_reg;
    m.prev = c.load_prev_dest;
    m.last = c.load_last_dest;
    m.arm = c.load_stall_arm;
    return m;
}

// Numbers above 32 share the spare slot, so an odd register value cannot index past the array.
uint8_t& slot(Interlock& m, uint32_t r) { return m.stall[r > 32 ? 32 : r]; }

// An instruction's base cycle is free while the watched countdown runs, and each free cycle uses
// up one of its counts.
uint64_t model_base(Interlock& m)
{
    uint8_t& s = slot(m, m.reg);
    if (s) {
        --s;
        return 0;
    }
    return 1;
}

void model_bookkeeping(Interlock& m, uint32_t dest, uint32_t srcmask)
{
    // Reading a register ends its countdown. This comes before the retirement below, so a register
    // that is both read and retired ends up armed. r0 is left out, and its slot keeps its value.
    for (uint32_t r = 1; r < 32; ++r)
        if (srcmask & (1u << r)) m.stall[r] = 0;
    // A second load into the same register replaces the first, which is then retired to r0.
    const uint32_t prev = m.last == dest ? 0 : m.last;
    slot(m, prev) = uint8_t(m.arm);
    m.prev = uint8_t(prev);
    // The numbers are combined bit by bit, not replaced: with 8 already there, retiring r5 gives 8
    // | 5 = 13. The masking keeps 32 from adding a bit.
    m.reg |= uint8_t(prev & 31);
    // Nothing is in flight now; a load fills this in again when it computes its region cost.
    m.last = 32;
}

// The normal mode's region cycles for what a load reads, from the table above.
uint64_t model_readmem(Interlock& m, uint32_t phys, uint32_t width, uint32_t base, uint32_t dest)
{
    // A load gives up whatever is left of the watched countdown and watches r0 again.
    slot(m, m.reg) = 0;
    m.reg = 0;
    if (scratch(phys)) {
        m.arm = 0;
        m.last = uint8_t(dest);
        return 0;
    }
    const uint32_t w = normal_wait(phys, width, true);
    m.arm = w + base;
    m.last = uint8_t(dest);
    // Bit 5 of prev is set just for NONE, so this is the test for a missing previous load.
    return w + base + ((m.prev & 32) ? 2 : 0);
}

// The reference mode's region cycles, with its own interlock arm.
uint64_t model_reference(Interlock& m, uint32_t phys, uint32_t width, bool lwc2, uint32_t dest)
{
    slot(m, m.reg) = 0;
    m.reg = 0;
    if (scratch(phys)) {
        m.arm = 0;
        m.last = uint8_t(dest);
        return 0;
    }
    const uint32_t u = reference_cost(phys, width, true) - (lwc2 ? 1 : 0);
    // Arms the reduced cost even when the full one is charged. A RAM word arms 7 - 2 = 5 in both
    // cases, as in the normal mode.
    m.arm = u - 2;
    m.last = uint8_t(dest);
    return (m.prev & 32) ? u : u - 2;
}

TEST_F(LoadTimingTest, InterlockSequencesFollowTheRules)
{
    // A fixed seed gives the same sequences on each run, so a failing round and step can be
    // repeated.
    std::mt19937 rng(103);
    PsxStateServices reference_services{};
    reference_services.source_gpu_runtime_active = reference_on;
    const uint32_t addresses[] = {0x80001000, 0x00002004, 0x1F800010, 0x1F801C00, 0xBFC00000, 0x1F801814};
    for (int round = 0; round < 800; ++round) {
        const bool reference = round % 2;
        if (reference) state_services_install(&reference_services);
        else state_services_reset_defaults();
        cpu = CPUState{};
        // Small values, so that some countdowns run out within the six steps of a round.
        for (uint8_t& s : cpu.load_stall) s = uint8_t(rng() % 4);
        cpu.load_stall_reg = uint8_t(rng() % 32);
        cpu.load_prev_dest = uint8_t(rng() % 2 ? 32 : rng() % 32);
        cpu.load_last_dest = uint8_t(rng() % 3 ? rng() % 32 : 32);
        cpu.load_stall_arm = rng() % 8;
        Interlock m = snapshot(cpu);
        for (int step = 0; step < 6; ++step) {
            const int kind = int(rng() % 6);
            // Three times in four a real register from r1 to r31, otherwise 32 for no destination.
            const uint32_t dest = rng() % 4 ? 1 + rng() % 31 : 32;
            // Combining two random words sets about a quarter of the bits, which leaves some
            // countdowns running.
            const uint32_t srcmask = rng() & rng();
            uint32_t address = addresses[rng() % 6];
            if (kind == 3 || kind == 4) address = addresses[rng() % 2];  // the interpreter's RAM path
            uint64_t want = 0;
            const uint64_t before = psx_get_cycle_count();
            const uint32_t phys = address & 0x1FFFFFFF;
            switch (kind) {
            case 0: psx_cyc_load_word_slow(&cpu, address, dest, srcmask); break;
            case 1: psx_cyc_load_half_slow(&cpu, address, dest, srcmask); break;
            case 2: psx_cyc_load_byte(&cpu, address, dest, srcmask); break;
            case 3: psx_cyc_load_word(&cpu, address, dest, srcmask); break;
            case 4: psx_cyc_load_half(&cpu, address, dest, srcmask); break;
            case 5: psx_cyc_lwc2_read(&cpu, address); break;
            }
            // GTE loads have no base cycle and no bookkeeping, so the region cost is the entire
            // expectation.
            if (kind == 5) {
                want = reference ? model_reference(m, phys, 4, true, 32) : model_readmem(m, phys, 4, 1, 32);
            } else {
                const uint32_t width = (kind == 0 || kind == 3) ? 4 : (kind == 2 ? 1 : 2);
                // The order matters: the base cycle uses the countdown as it stood before the
                // instruction, then the bookkeeping retires the old load, and the region cost
                // looks at the prev it has just set.
                want = model_base(m);
                model_bookkeeping(m, dest, srcmask);
                want += reference ? model_reference(m, phys, width, false, dest) : model_readmem(m, phys, width, 2, dest);
            }
            const Interlock got = snapshot(cpu);
            const std::string at = "round " + std::to_string(round) + " step " + std::to_string(step) + " kind " +
                                   std::to_string(kind);
            // ASSERT stops at the first step that differs; past that point the two states would
            // drift and further messages would mislead.
            ASSERT_EQ(psx_get_cycle_count() - before, want) << at;
            ASSERT_EQ(std::memcmp(got.stall, m.stall, sizeof m.stall), 0) << at;
            ASSERT_EQ(got.reg, m.reg) << at;
            ASSERT_EQ(got.prev, m.prev) << at;
            ASSERT_EQ(got.last, m.last) << at;
            ASSERT_EQ(got.arm, m.arm) << at;
        }
    }
    state_services_reset_defaults();
}

uint32_t penalty3() { return 3; }
uint32_t cpu_held() { return 1; }
uint32_t cpu_free() { return 0; }

// The interpreter's RAM path is taken only when nothing needs the bus; a DMA
// penalty shows which path ran, since only the slow one pays it.
TEST_F(LoadTimingTest, InterpreterPathChoice)
{
    std::memcpy(g_psx_ram + 0x2000, "\x78\x56\x34\x12", 4);
    // Offset 0 holds a marker. An address such as 0x80800000 or 0xC0000000 wrongly folded onto RAM
    // would read 0x5A and not the expected 0.
    g_psx_ram[0] = 0x5A;
    struct Case {
        const char* what;
        uint32_t address;
        uint32_t (*wait)(void);
        bool shard;
        bool slow;
        uint32_t word;  // the value read, as a word
    };
    // The third row has the hook installed but answering no, which still permits the short path.
    const Case cases[] = {
        {"RAM", 0x80002000, nullptr, false, false, 0x12345678},
        {"RAM, uncached", 0xA0002000, nullptr, false, false, 0x12345678},
        {"DMA could hold the CPU but does not", 0x80002000, cpu_free, false, false, 0x12345678},
        {"DMA holds the CPU", 0x80002000, cpu_held, false, true, 0x12345678},
        {"data-shard recording", 0x80002000, nullptr, true, true, 0x12345678},
        {"scratchpad", 0x1F800000, nullptr, false, true, 0},
        {"past RAM", 0x80800000, nullptr, false, true, 0},
        {"KSEG2", 0xC0000000, nullptr, false, true, 0},
    };
    for (const Case& c : cases) {
        for (int half = 0; half < 2; ++half) {
            const PsxLoadTimingHooks hooks = {penalty3, c.wait};
            load_timing_hooks_install(&hooks);
            g_ds_recording = c.shard;
            cpu = CPUState{};
            previous_load_into(5);
            uint32_t v = 0;
            const uint64_t n = cost([&] {
                v = half ? psx_cyc_load_half(&cpu, c.address, 8, 0) : psx_cyc_load_word(&cpu, c.address, 8, 0);
            });
            // Put back before the checks, so recording and hooks do not leak into the next case.
            g_ds_recording = 0;
            load_timing_hooks_reset_defaults();
            const bool scratch_pad = c.address == 0x1F800000;
            // RAM costs 6 on the short path and 6 + 3 = 9 through the bus. KSEG2 is charged as
            // RAM, since its masked address is 0, although it reads 0. The scratchpad pays no
            // penalty, so its row is told by the value alone.
            const uint64_t want = scratch_pad ? 1 : 1 + ((c.address & 0x1FFFFFFF) < 0x800000 ? 5 : 2) + (c.slow ? 3 : 0);
            EXPECT_EQ(n, want) << c.what << (half ? " half" : " word");
            EXPECT_EQ(v, half ? (c.word & 0xFFFF) : c.word) << c.what << (half ? " half" : " word");
        }
    }
}

TEST_F(LoadTimingTest, ValuesReadByEveryEntryPoint)
{
    uint8_t* ram = g_psx_ram;
    std::memcpy(ram + 0x2000, "\x78\x56\x34\x12\xF0\xDE\xBC\x9A", 8);
    // Distinct bytes on both sides of the end of RAM show the order in which a wrapping read
    // collects them.
    ram[0x1FFFFE] = 0x11;
    ram[0x1FFFFF] = 0x22;
    ram[0] = 0x33;
    ram[1] = 0x44;
    ram[2] = 0x55;
    for (bool reference : {false, true}) {
        PsxStateServices st{};
        if (reference) st.source_gpu_runtime_active = reference_on;
        state_services_install(&st);
        const char* mode = reference ? "reference" : "normal";
        EXPECT_EQ(psx_cyc_load_word_slow(&cpu, 0x80002000, 8, 0), 0x12345678u) << mode;
        EXPECT_EQ(psx_cyc_load_half_slow(&cpu, 0x80002006, 8, 0), 0x9ABCu) << mode;
        EXPECT_EQ(psx_cyc_load_byte(&cpu, 0x80002005, 8, 0), 0xDEu) << mode;
        EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x80002004), 0x9ABCDEF0u) << mode;
        state_services_reset_defaults();
    }
    // Only a read across the end of RAM wraps, byte by byte.
    EXPECT_EQ(psx_cyc_load_word(&cpu, 0x801FFFFE, 8, 0), 0x44332211u);
    // The last byte of RAM, 0x22, is the low half of the result, and 0x33 from offset 0 is the
    // high half.
    EXPECT_EQ(psx_cyc_load_half(&cpu, 0x801FFFFF, 8, 0), 0x3322u);
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x80002002), 0xDEF01234u) << "four bytes inside RAM are read as they lie";
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0x801FFFFE), psx_read_word(0x801FFFFE)) << "past its end the bus answers";
    // KSEG2 is not RAM, although its low bits would name RAM.
    EXPECT_EQ(psx_cyc_load_byte(&cpu, 0xC0000000, 8, 0), 0u);
    EXPECT_EQ(psx_cyc_lwc2_read(&cpu, 0xC0000000), 0u);
    // An alias of the sound processor's decode past the I/O window waits nothing.
    cpu = CPUState{};
    previous_load_into(5);
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x1F805C00, 8, 0); }), 1u + 2u);
}

TEST_F(LoadTimingTest, PollProofCyclesAndTheFastLimit)
{
    setenv("PSX_POLL_PROOF", "3", 1);
    psx_load_timing_reset_switches();
    previous_load_into(5);
    // Puts the clock well below its fast limit, where the extra cycles must still be added.
    g_psx_cycle_fast_limit = psx_get_cycle_count() + 1000;
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0); }), 1u + 5u + 3u) << "under the fast limit";
    g_psx_cycle_fast_limit = 0;
    // A lockstep replay keeps its own count, without the poll-proof cycles.
    g_ls_replay_active = 1;
    // The replay counts from 1000, so its result gives the cost directly: 1000 + 1 + 5, without
    // the 3 extra cycles.
    ASSERT_EQ(psx_cycle_replay_begin(1000), 1);
    previous_load_into(5);
    psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0);
    const uint64_t replayed = psx_cycle_replay_end();
    g_ls_replay_active = 0;
    EXPECT_EQ(replayed, 1000u + 1u + 5u);
    {
        PsxStateServices st{};
        st.source_gpu_runtime_active = reference_on;
        state_services_install(&st);
        g_ls_replay_active = 1;
        ASSERT_EQ(psx_cycle_replay_begin(1000), 1);
        previous_load_into(5);
        psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0);
        EXPECT_EQ(psx_cycle_replay_end(), 1000u + 1u + 5u) << "reference mode";
        g_ls_replay_active = 0;
        state_services_reset_defaults();
    }
    // Plain RAM timing is reported only when nothing could add to a load or observe it. The checks
    // below turn on one obstacle at a time and expect 0 for each.
    EXPECT_EQ(psx_load_timing_plain_ram(), 0);
    unsetenv("PSX_POLL_PROOF");
    psx_load_timing_reset_switches();
    EXPECT_EQ(psx_load_timing_plain_ram(), 1);
    // Having a hook installed is enough; the answer it would give is not what decides.
    const PsxLoadTimingHooks penalty = {penalty3, nullptr}, wait = {nullptr, cpu_held};
    load_timing_hooks_install(&penalty);
    EXPECT_EQ(psx_load_timing_plain_ram(), 0);
    load_timing_hooks_reset_defaults();
    load_timing_hooks_install(&wait);
    EXPECT_EQ(psx_load_timing_plain_ram(), 0);
    load_timing_hooks_reset_defaults();
    PsxDiagServices d{};
    d.debug_server_trace_ram_read_watch = [](uint32_t, uint32_t) {};
    diag_services_install(&d);
    EXPECT_EQ(psx_load_timing_plain_ram(), 0);
    diag_services_reset_defaults();
    setenv("PSX_LOAD_DELAY", "0", 1);
    psx_load_timing_reset_switches();
    EXPECT_EQ(psx_load_timing_plain_ram(), 0);
    EXPECT_EQ(cost([&] { psx_cyc_load_word_timing_only(&cpu, 0x80003000, 8, 0); }), 0u);
    unsetenv("PSX_LOAD_DELAY");
}

}  // namespace

namespace {

// Inside a recorded call every load must reach the bus, so the shard learns its
// inputs: a changed input byte then stops the replay.
TEST_F(LoadTimingTest, LoadsInsideARecordedCallAreShardInputs)
{
    // The first pass uses a byte load and the second a GTE load, each with shards reset so that
    // nothing is carried over.
    for (int lwc2 = 0; lwc2 < 2; ++lwc2) {
        ds_reset();
        ds_set_enabled(1);
        CPUState c{};
        psx_cpu_state_init(&c);  // the replayed time may deliver what an earlier test left pending
        c.gpr[29] = 0x801FFF00;
        c.gpr[31] = 0x80001000;
        std::memcpy(g_psx_ram + 0x5000, "\x01\x02\x03\x04", 4);
        // A result of 0 means the call has to run, and its reads are then recorded until the
        // return below closes it.
        ASSERT_EQ(psx_datashard_enter(&c, 0x80010000), 0);
        ASSERT_EQ(g_ds_recording, 1u);
        if (lwc2) psx_cyc_lwc2_read(&c, 0x80005000);
        else psx_cyc_load_byte(&c, 0x80005000, 8, 0);
        psx_datashard_ret(&c);
        EXPECT_EQ(psx_datashard_enter(&c, 0x80010000), 1) << "the same input replays";
        // Changes the first byte from 1 to 9. If the load had bypassed the recorder, the shard
        // would not depend on this byte and would replay with a stale result.
        g_psx_ram[0x5000] = 9;
        EXPECT_EQ(psx_datashard_enter(&c, 0x80010000), 0) << (lwc2 ? "LWC2" : "byte") << ": a changed input runs the call";
        ds_reset();
    }
}

}  // namespace
