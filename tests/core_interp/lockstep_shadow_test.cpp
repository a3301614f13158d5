// The lockstep shadow: a stretch of "compiled" code (here the test doing what
// native code would, through the same bus accessors and hooks) is replayed in
// the interpreter against its recorded trace; a planted difference is caught
// at the instruction that shows it.
#include <algorithm>

#include "runtime/bus/frame_counter.h"
#include "runtime/bus/lockstep.h"
#include "runtime/cpu/lockstep_shadow.h"
#include "tests/core_interp/guest_machine.h"

namespace guest_test {
namespace {

constexpr uint32_t kCode = 0x80010000u, kData = 0x80020000u, kReturn = 0x80030000u;
constexpr uint32_t kStorePc = kCode + 0x10, kNextLeader = kCode + 0x1C;

class Lockstep : public GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        ls_shadow_reset();
        s_frame_count = 5;
        const uint32_t code[] = {
            0x3C088002,  // lui   t0, 0x8002
            0x8D090000,  // lw    t1, 0(t0)
            0x00000000,  // nop
            0x25290001,  // addiu t1, t1, 1
            0xAD090004,  // sw    t1, 4(t0)
            0x10000001,  // b     +1 (to the next leader)
            0x00000000,  // nop
            0x03E00008,  // jr    ra
            0x00000000,  // nop
        };
        for (uint32_t i = 0; i < sizeof code / 4; ++i) psx_write_word(kCode + 4 * i, code[i]);
        psx_write_word(kData, 41);
        cpu.gpr[31] = kReturn;
    }
    void TearDown() override
    {
        ls_shadow_reset();
        s_frame_count = 0;
        GuestMachine::TearDown();
    }

    // What the block's native code does; `planted` changes the stored value.
    void compiled_block(uint32_t planted)
    {
        cpu.gpr[8] = kData;
        cpu.gpr[9] = psx_read_word(kData) + 1;
        g_debug_last_store_pc = kStorePc;
        psx_write_word(kData + 4, cpu.gpr[9] + planted);
    }

    static std::string block_json()
    {
        char buf[4096];
        ls_get_diverge_json(buf, sizeof buf);
        return buf;
    }
    static std::string func_json()
    {
        char buf[8192];
        ls_get_func_json(buf, sizeof buf);
        return buf;
    }
};

TEST_F(Lockstep, CleanBlockIsCheckedAndAPlantedStoreIsCaughtAtItsInstruction)
{
    ls_set_window(0, 10);
    EXPECT_EQ(g_ls_hooks_on, 1u);
    ls_at_leader(kCode, &cpu);
    compiled_block(0);
    ls_at_leader(kNextLeader, &cpu);
    EXPECT_NE(block_json().find("\"found\":0"), std::string::npos) << block_json();
    EXPECT_NE(block_json().find("\"blocks_checked\":1"), std::string::npos) << block_json();
    EXPECT_EQ(word(kData + 4), 42u);

    ls_at_leader(kCode, &cpu);
    compiled_block(0x100);
    ls_at_leader(kNextLeader, &cpu);
    const std::string j = block_json();
    EXPECT_NE(j.find("\"found\":1,\"kind\":\"write-val\",\"frame\":5,\"block\":\"0x80010000\",\"pc\":\"0x80010010\""),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"interp_expected\":\"0x0000002A\",\"compiled_actual\":\"0x0000012A\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"trace\":[\"R4:"), std::string::npos) << j;
    // A divergence, once found, stops further checks.
    ls_at_leader(kCode, &cpu);
    EXPECT_EQ(g_ls_mode, 0u);
}

TEST_F(Lockstep, BlocksOutsideTheFrameWindowAreNotRecorded)
{
    ls_set_window(6, 10);
    ls_at_leader(kCode, &cpu);
    EXPECT_EQ(g_ls_mode, 0u);
    ls_set_window(0, 0);
    EXPECT_EQ(g_ls_hooks_on, 0u);
}

// Closing a window while its block or function is being recorded ends the
// recording: the bus stops tracing, and a function check opened afterwards
// runs instead of counting a conflict.
TEST_F(Lockstep, ClosingAWindowEndsItsRecording)
{
    ls_set_window(0, 10);
    ls_at_leader(kCode, &cpu);
    ASSERT_EQ(g_ls_mode, 1u);
    ls_set_window(0, 0);
    EXPECT_EQ(g_ls_mode, 0u);
    EXPECT_EQ(g_ls_native_recording, 0u);

    ls_func_set_window(0, 10);
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    ASSERT_EQ(g_ls_mode, 1u);
    ls_func_set_window(0, 0);
    EXPECT_EQ(g_ls_mode, 0u);
    EXPECT_EQ(g_ls_hooks_on, 0u);

    ls_func_set_window(0, 10);
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    compiled_block(0);
    ls_at_leader(kNextLeader, &cpu);
    cpu.pc = kReturn;
    ls_func_exit(kCode, &cpu, 1);
    const std::string j = func_json();
    EXPECT_NE(j.find("\"segments_checked\":1"), std::string::npos) << j;
    EXPECT_NE(j.find("\"skipped_conflict\":0"), std::string::npos) << j;
    EXPECT_NE(j.find("\"found\":0"), std::string::npos) << j;
}

TEST_F(Lockstep, FunctionReplayComparesFinalRegisters)
{
    ls_func_set_window(0, 10);
    auto run_function = [&](uint32_t planted_r5) {
        ls_func_enter(kCode, 1);
        ls_at_leader(kCode, &cpu);
        compiled_block(0);
        ls_at_leader(kNextLeader, &cpu);
        cpu.gpr[5] += planted_r5;
        cpu.pc = kReturn;
        ls_func_exit(kCode, &cpu, 1);
    };
    run_function(0);
    EXPECT_NE(func_json().find("\"found\":0"), std::string::npos) << func_json();
    EXPECT_NE(func_json().find("\"segments_checked\":1"), std::string::npos) << func_json();
    run_function(3);
    const std::string j = func_json();
    EXPECT_NE(j.find("\"found\":1,\"kind\":\"gpr\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"reg\":5"), std::string::npos) << j;
    EXPECT_NE(j.find("\"steps\":7"), std::string::npos) << j;
}

TEST_F(Lockstep, FunctionChecksSkipInterruptsAndConflicts)
{
    ls_func_set_window(0, 10);
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    ls_note_exception_entry();
    compiled_block(0);
    cpu.pc = kReturn;
    ls_func_exit(kCode, &cpu, 1);
    ls_func_enter(kCode, 1);
    ls_func_exit(kCode + 4, &cpu, 1);
    const std::string j = func_json();
    EXPECT_NE(j.find("\"skipped_irq\":1"), std::string::npos) << j;
    EXPECT_NE(j.find("\"skipped_conflict\":1"), std::string::npos) << j;
    EXPECT_NE(j.find("\"found\":0"), std::string::npos) << j;
}

TEST_F(Lockstep, DivergenceKeepsTheRecordsLeadingUpToIt)
{
    // A loop of 60 loads, then one store: the store differs, so the kept records
    // must end at that store rather than stop at the first 48 loads.
    constexpr uint32_t kLoop = 0x80014000u;
    const uint32_t code[] = {
        0x3C088002,  // lui   t0, 0x8002
        0x240A003C,  // addiu t2, zero, 60
        0x8D090000,  // lw    t1, 0(t0)
        0x254AFFFF,  // addiu t2, t2, -1
        0x1540FFFD,  // bne   t2, zero, -3
        0x00000000,  // nop
        0xAD090004,  // sw    t1, 4(t0)
        0x03E00008,  // jr    ra
        0x00000000,  // nop
    };
    for (uint32_t i = 0; i < sizeof code / 4; ++i) psx_write_word(kLoop + 4 * i, code[i]);
    ls_func_set_window(0, 10);
    ls_func_enter(kLoop, 1);
    ls_at_leader(kLoop, &cpu);
    cpu.gpr[8] = kData;
    for (int i = 0; i < 60; ++i) cpu.gpr[9] = psx_read_word(kData);
    cpu.gpr[10] = 0;
    psx_write_word(kData + 4, cpu.gpr[9] + 1);
    cpu.pc = kReturn;
    ls_func_exit(kLoop, &cpu, 1);
    const std::string j = func_json();
    ASSERT_NE(j.find("\"found\":1,\"kind\":\"write-val\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"div_idx\":61"), std::string::npos) << j;  // the store was the 61st access
    const size_t list = j.find("\"trace\":[");
    ASSERT_NE(list, std::string::npos);
    const std::string trace = j.substr(list);
    EXPECT_EQ(std::count(trace.begin(), trace.end(), '='), 48) << trace;
    EXPECT_NE(trace.find("\"W4:80020004=0000002A\"]}"), std::string::npos) << trace;
}

}  // namespace
}  // namespace guest_test
