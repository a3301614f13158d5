#include <cstdlib>
#include <cstring>
#include <vector>

#include "machine_fixture.h"
#include "runtime/hw/load_timing.h"

namespace {

constexpr uint32_t NONE = 32;

struct LoadTimingTest : MachineTest {
    CPUState cpu{};
    void SetUp() override
    {
        MachineTest::SetUp();
        unsetenv("PSX_LOAD_DELAY");
        unsetenv("PSX_MMIO_WAIT");
        unsetenv("PSX_POLL_PROOF");
        psx_load_timing_reset_switches();
        load_timing_hooks_reset_defaults();
        cpu = CPUState{};
        cpu.load_last_dest = NONE;
        cpu.load_stall_reg = 0;
        psx_advance_cycles(1);  // past the boot deadline
    }
    void TearDown() override
    {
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
        cpu = CPUState{};
        previous_load_into(c.prev);
        uint64_t n = cost([&] {
            if (c.width == 4) psx_cyc_load_word_slow(&cpu, c.address, 8, 0);
            if (c.width == 2) psx_cyc_load_half_slow(&cpu, c.address, 8, 0);
            if (c.width == 1) psx_cyc_load_byte(&cpu, c.address, 8, 0);
        });
        EXPECT_EQ(n, c.cycles) << c.what;
        EXPECT_EQ(cpu.load_last_dest, 8u) << c.what;
    }
}

TEST_F(LoadTimingTest, IoReadsDeferTheBaseCyclesUntilAfterTheRead)
{
    previous_load_into(5);
    const uint64_t before = psx_get_cycle_count();
    EXPECT_EQ(psx_cyc_readmem(&cpu, 0x1F801C00, 4, 2, 8, 1), 2u);
    EXPECT_EQ(psx_get_cycle_count() - before, 36u);
    EXPECT_EQ(cpu.load_stall_arm, 38u);
    EXPECT_EQ(psx_cyc_readmem(&cpu, 0x1F801800, 4, 2, 8, 0), 0u);  // CD-ROM word, no deferral
    EXPECT_EQ(psx_get_cycle_count() - before, 36u + 24u + 2u);
    EXPECT_EQ(psx_cyc_readmem(&cpu, 0x00000100, 4, 2, 8, 1), 0u);  // RAM never defers
}

uint64_t read_at;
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
    EXPECT_EQ(read_at - start, 1u + 36u);
    EXPECT_EQ(psx_get_cycle_count() - start, 1u + 36u + 2u);
    psx_io_reset_registrations();
}

TEST_F(LoadTimingTest, ScratchpadLeavesTheInterlockUnarmed)
{
    cpu.load_stall_arm = 9;
    psx_cyc_load_word_slow(&cpu, 0x1F800000, 3, 0);
    EXPECT_EQ(cpu.load_stall_arm, 0u);
}

TEST_F(LoadTimingTest, InterlockStallsTheNextInstructionsBaseCycles)
{
    previous_load_into(5);
    psx_cyc_load_word_slow(&cpu, 0x80000000, 8, 0);  // arms 5 for r8 when it retires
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
    for (uint32_t prev : {5u, NONE, 8u}) {
        CPUState a{}, b{};
        a.load_last_dest = b.load_last_dest = uint8_t(prev);
        a.load_stall_arm = b.load_stall_arm = 4;
        uint32_t va = 0, vb = 0;
        uint64_t ca = cost([&] { va = psx_cyc_load_word(&a, 0x80002000, 8, 1u << 3); });
        uint64_t cb = cost([&] { vb = psx_cyc_load_word_slow(&b, 0x80002000, 8, 1u << 3); });
        EXPECT_EQ(va, 0x12345678u);
        EXPECT_EQ(vb, va);
        EXPECT_EQ(ca, cb) << prev;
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
    EXPECT_EQ(cost([&] { v = psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0); }), 0u);
    EXPECT_EQ(v, 0xDEADBEEFu);
    EXPECT_EQ(cost([&] { v = psx_cyc_lwc2_read(&cpu, 0x80003000); }), 4u);  // GTE loads stay timed
    EXPECT_EQ(v, 0xDEADBEEFu);
    unsetenv("PSX_LOAD_DELAY");

    setenv("PSX_POLL_PROOF", "3", 1);
    psx_load_timing_reset_switches();
    previous_load_into(5);
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x80003000, 8, 0); }), 1u + 5u + 3u);
    unsetenv("PSX_POLL_PROOF");

    setenv("PSX_MMIO_WAIT", "0", 1);
    psx_load_timing_reset_switches();
    previous_load_into(5);
    EXPECT_EQ(cost([&] { psx_cyc_load_word_slow(&cpu, 0x1F801C00, 8, 0); }), 1u + 2u);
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
void watch(uint32_t offset, uint32_t value) { watched.push_back({offset, value}); }

TEST_F(LoadTimingTest, RamReadWatchSeesInterpreterWordLoads)
{
    std::memcpy(g_psx_ram + 0x4000, "\x11\x22\x33\x44", 4);
    watched.clear();
    PsxDiagServices d{};
    d.debug_server_trace_ram_read_watch = watch;
    diag_services_install(&d);
    EXPECT_EQ(psx_cyc_load_word(&cpu, 0x80004000, 8, 0), 0x44332211u);
    EXPECT_EQ(psx_cyc_load_word_slow(&cpu, 0x80004000, 8, 0), 0x44332211u);  // the bus reports this one
    diag_services_reset_defaults();
    ASSERT_EQ(watched.size(), 2u);
    EXPECT_EQ(watched[0], (std::pair<uint32_t, uint32_t>{0x4000, 0x44332211}));
    EXPECT_EQ(watched[1], watched[0]);
}

}  // namespace
