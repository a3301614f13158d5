// The VSync-query replacement: the routine's results and stack effects
// without running it, and its fallbacks.
#include "guest_machine.h"
#include "runtime/cpu/vsync_query_skip.h"

namespace {

using guest_test::GuestMachine;

constexpr uint32_t ROUTINE = 0x80031000u;
constexpr uint32_t COUNTER = 0x80090010u, GPUSTAT_PTR = 0x80090014u, T1_PTR = 0x80090018u, T1_CACHE = 0x8009001Cu;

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
    cpu.gpr[4] = 0;
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, ROUTINE), 0);
    cpu.gpr[4] = 0xFFFFFFFFu;
    psx_write_word(T1_PTR, 0x1F801100u);
    EXPECT_EQ(psx_vsync_query_hle_try(&cpu, ROUTINE), 0);
    char json[512];
    ASSERT_GT(psx_vsync_query_hle_stats_json(json, sizeof json), 0);
    EXPECT_NE(std::string(json).find("\"calls\":2,\"handled\":0,\"fallback_mode\":1,\"fallback_diagnostic\":0,"
                                     "\"fallback_layout\":1"),
              std::string::npos)
        << json;
}

}  // namespace
