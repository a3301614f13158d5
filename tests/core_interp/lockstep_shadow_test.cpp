// The lockstep shadow: a stretch of "compiled" code (here the test doing what
// native code would, through the same bus accessors and hooks) is replayed in
// the interpreter against its recorded trace; a planted difference is caught
// at the instruction that shows it.
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/bus/frame_counter.h"
#include "runtime/bus/lockstep.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/lockstep_shadow.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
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
        put_load_add_store_block(true);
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
    EXPECT_NE(j.find("\"addr\":\"0x80020004\",\"interp_expected\":\"0x0000002A\",\"compiled_actual\":\"0x0000012A\""),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"trace\":[\"R4:"), std::string::npos) << j;
    // A divergence, once found, stops further checks.
    ls_at_leader(kCode, &cpu);
    EXPECT_EQ(g_ls_mode, 0u);
}

// A replay leaves the precision shadow as the compiled code left it: its
// store is not followed, and the sandbox is closed again after each check
// (two in a row, so a sandbox left open by one is seen whatever came before).
TEST_F(Lockstep, AReplayLeavesThePrecisionShadowAlone)
{
    ASSERT_EQ(pgxp_set_enabled(1), 1);
    const uint8_t* base = nullptr;
    uint32_t capacity = 0;
    ls_set_window(0, 10);
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        const uint64_t before = pgxp_store_ring(&base, &capacity);
        ls_at_leader(kCode, &cpu);
        compiled_block(0);
        ls_at_leader(kNextLeader, &cpu);
        EXPECT_NE(block_json().find("\"blocks_checked\":" + std::to_string(round)), std::string::npos) << block_json();
        EXPECT_EQ(pgxp_store_ring(&base, &capacity), before) << "the replayed store was followed";
        EXPECT_EQ(gte_replay_side_effects_begin(), 1) << "the replay's sandbox was left open";
        gte_replay_side_effects_end();
        ls_shadow_abort();  // the recording begun at the next leader is not checked
    }
    pgxp_set_enabled(0);
}

TEST_F(Lockstep, BlocksOutsideTheFrameWindowAreNotRecorded)
{
    // A recording under way when the frame leaves the window ends at the next leader.
    ls_set_window(5, 5);
    ls_at_leader(kCode, &cpu);
    ASSERT_EQ(g_ls_mode, 1u);
    ls_at_leader(kCode, nullptr);  // no context: nothing happens
    EXPECT_EQ(g_ls_mode, 1u);
    s_frame_count = 6;
    ls_at_leader(kNextLeader, &cpu);
    EXPECT_EQ(g_ls_mode, 0u);
    EXPECT_NE(block_json().find("\"blocks_checked\":0,"), std::string::npos) << block_json();
    s_frame_count = 5;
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
    ls_func_set_window(0, 0);  // the other window: the block's recording goes on
    EXPECT_EQ(g_ls_mode, 1u);
    EXPECT_EQ(g_ls_native_recording, 1u);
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
    EXPECT_EQ(g_ls_native_recording, 0u);

    ls_func_set_window(0, 10);
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    ls_func_set_window(0, 20);  // moved, not closed: the check goes on
    compiled_block(0);
    ls_at_leader(kNextLeader, &cpu);
    cpu.pc = kReturn;
    ls_func_exit(kCode, &cpu, 1);
    EXPECT_EQ(g_ls_native_recording, 0u) << "the exit ends the native recording";
    const std::string j = func_json();
    EXPECT_NE(j.find("\"segments_checked\":1"), std::string::npos) << j;
    EXPECT_NE(j.find("\"skipped_conflict\":0"), std::string::npos) << j;
    EXPECT_NE(j.find("\"found\":0"), std::string::npos) << j;
}

// The trace is shared: a function check neither starts beside another user's
// recording or a replay, nor ends or aborts a recording it did not start.
TEST_F(Lockstep, FunctionChecksLeaveAnotherUsersRecordingAlone)
{
    ls_func_set_window(0, 10);
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    ls_func_enter(kCode, 1);  // another user records
    ls_shadow_abort();
    g_ls_replay_active = 1;
    ls_func_enter(kCode, 1);  // a replay alone
    g_ls_replay_active = 0;
    EXPECT_NE(func_json().find("\"skipped_conflict\":2"), std::string::npos) << func_json();

    // Entered first; the other user's recording began after: the exit leaves it running.
    ls_func_enter(kCode, 1);
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    ls_at_leader(kCode, &cpu);
    compiled_block(0);
    cpu.pc = kReturn;
    ls_func_exit(kCode, &cpu, 1);
    EXPECT_EQ(g_ls_mode, 1u);
    ls_shadow_abort();

    // The same, and the window closes instead.
    ls_func_enter(kCode, 1);
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    ls_at_leader(kCode, &cpu);
    ls_func_set_window(0, 0);
    EXPECT_EQ(g_ls_mode, 1u);
    ls_shadow_abort();
    EXPECT_NE(func_json().find("\"found\":0"), std::string::npos) << func_json();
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

    // Entered and run through KUSEG: the report names the KSEG0 entry.
    ls_shadow_reset();
    ls_func_set_window(0, 10);
    constexpr uint32_t KUSEG = 0x1FFFFFFFu;
    ls_func_enter(kCode & KUSEG, 1);
    ls_at_leader(kCode & KUSEG, &cpu);
    compiled_block(0);
    ls_at_leader(kNextLeader & KUSEG, &cpu);
    cpu.gpr[5] += 3;
    cpu.pc = kReturn;
    ls_func_exit(kCode & KUSEG, &cpu, 1);
    EXPECT_NE(func_json().find("\"entry\":\"0x80010000\""), std::string::npos) << func_json();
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
    // The next function starts without the interrupt mark and is checked.
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    compiled_block(0);
    cpu.pc = kReturn;
    ls_func_exit(kCode, &cpu, 1);
    EXPECT_NE(func_json().find("\"segments_checked\":1,\"skipped_irq\":1,"), std::string::npos) << func_json();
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

// Each way the compiled side can differ from the replay, in a function check:
// its kind, where it showed and the two sides.
TEST_F(Lockstep, FunctionDivergenceKinds)
{
    struct Row {
        const char* what;
        void (*compiled)(CPUState& cpu);
        const char* expect;  // a part of the function report
    };
    const Row rows[] = {
        {"a store elsewhere",
         [](CPUState& c) {
             c.gpr[8] = kData, c.gpr[9] = psx_read_word(kData) + 1;
             psx_write_word(kData + 8, c.gpr[9]);
         },
         "\"kind\":\"write-addr\""},
        {"a store elsewhere, then more",
         [](CPUState& c) {
             c.gpr[8] = kData, c.gpr[9] = psx_read_word(kData) + 1;
             psx_write_word(kData + 8, c.gpr[9]);
             psx_read_word(kData + 12);
             psx_read_word(kData + 16);
         },
         "\"kind\":\"write-addr\",\"frame\":5,\"entry\":\"0x80010000\",\"pc\":\"0x80010010\",\"addr\":\"0x80020004\","
         "\"interp_expected\":\"0x80020004\",\"compiled_actual\":\"0x80020008\",\"reg\":0,\"segments_checked\":1,"
         "\"skipped_irq\":0,\"skipped_overflow\":0,\"skipped_unhandled\":0,\"skipped_conflict\":0,\"skipped_disabled\":0,"
         "\"window\":[0,10],\"trace_ops\":4,\"replay_ops\":2,\"steps\":5,\"div_idx\":2,"
         "\"trace\":[\"R4:80020000=00000029\",\"W4:80020008=0000002A\",\"R4:8002000C=00000000\"]}"},
        {"a load from elsewhere",
         [](CPUState& c) {
             c.gpr[8] = kData, c.gpr[9] = psx_read_word(kData + 4) + 1;
             psx_write_word(kData + 4, c.gpr[9]);
         },
         "\"kind\":\"read-addr\""},
        {"a store left out",
         [](CPUState& c) { c.gpr[8] = kData, c.gpr[9] = psx_read_word(kData) + 1; },
         "\"kind\":\"trace-exhausted\""},
        {"an access too many",
         [](CPUState& c) {
             c.gpr[8] = kData, c.gpr[9] = psx_read_word(kData) + 1;
             psx_write_word(kData + 4, c.gpr[9]);
             psx_read_word(kData + 12);
         },
         "\"kind\":\"path-cap\""},  // the exit is reached only with the trace consumed
        {"hi",
         [](CPUState& c) {
             c.gpr[8] = kData, c.gpr[9] = psx_read_word(kData) + 1;
             psx_write_word(kData + 4, c.gpr[9]);
             c.hi = 0x1234;
         },
         "\"kind\":\"hi\",\"frame\":5,\"entry\":\"0x80010000\",\"pc\":\"0x80030000\",\"addr\":\"0x80020004\","
         "\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00001234\""},
        {"lo",
         [](CPUState& c) {
             c.gpr[8] = kData, c.gpr[9] = psx_read_word(kData) + 1;
             psx_write_word(kData + 4, c.gpr[9]);
             c.lo = 0x5678;
         },
         "\"kind\":\"lo\",\"frame\":5,\"entry\":\"0x80010000\",\"pc\":\"0x80030000\",\"addr\":\"0x80020004\","
         "\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00005678\""},
        {"the last register",
         [](CPUState& c) {
             c.gpr[8] = kData, c.gpr[9] = psx_read_word(kData) + 1;
             psx_write_word(kData + 4, c.gpr[9]);
             c.gpr[30] = 0x30;
         },
         "\"kind\":\"gpr\",\"frame\":5,\"entry\":\"0x80010000\",\"pc\":\"0x80030000\",\"addr\":\"0x80020004\","
         "\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00000030\",\"reg\":30"},
    };
    for (const Row& r : rows) {
        ls_shadow_reset();
        psx_write_word(kData, 41);
        psx_write_word(kData + 4, 0);
        cpu = CPUState{};
        psx_cpu_state_init(&cpu);
        cpu.gpr[31] = kReturn;
        cpu.gpr[29] = 0x801FFF00u;
        ls_func_set_window(0, 10);
        ls_func_enter(kCode, 1);
        ls_at_leader(kCode, &cpu);
        r.compiled(cpu);
        cpu.pc = kReturn;
        ls_func_exit(kCode, &cpu, 1);
        const std::string j = func_json();
        EXPECT_NE(j.find("\"found\":1,"), std::string::npos) << r.what << ": " << j;
        EXPECT_NE(j.find(r.expect), std::string::npos) << r.what << ": " << j;
        EXPECT_NE(j.find("\"segments_checked\":1,"), std::string::npos) << r.what << ": " << j;
        // Once found, later functions are not checked.
        ls_func_enter(kCode, 1);
        ls_at_leader(kCode, &cpu);
        EXPECT_EQ(g_ls_mode, 0u) << r.what;
        r.compiled(cpu);
        cpu.pc = kReturn;
        ls_func_exit(kCode, &cpu, 1);
        EXPECT_NE(func_json().find("\"segments_checked\":1,"), std::string::npos) << r.what;
    }
}

// A replay that stands on the exit with its trace used up just as it reaches
// its step cap is clean: the block takes 7 steps back to the return address
// (each branch runs with its delay slot), then nops run on up to the cap.
TEST_F(Lockstep, AReplayReachingTheExitAtItsCapIsClean)
{
    for (const uint32_t steps_past : {0u, 1u}) {
        SCOPED_TRACE(steps_past);
        ls_shadow_reset();
        ls_func_set_window(0, 10);
        ls_func_enter(kCode, 1);
        ls_at_leader(kCode, &cpu);
        compiled_block(0);
        cpu.pc = kReturn + 4 * (250000 - 7 + steps_past);
        ls_func_exit(kCode, &cpu, 1);
        const std::string j = func_json();
        EXPECT_NE(j.find(steps_past ? "\"found\":1,\"kind\":\"path-cap\"" : "\"found\":0,"), std::string::npos) << j;
        EXPECT_NE(j.find("\"segments_checked\":1,"), std::string::npos) << j;
    }
}

// The replay of a function that never comes back to the compiled side's exit
// stops at its step cap; one that meets an unknown instruction says so.
TEST_F(Lockstep, FunctionReplayCapsAndUnknownInstructions)
{
    ls_func_set_window(0, 10);
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    compiled_block(0);
    cpu.pc = 0x80180000u;  // past 250000 steps of nops from the return address
    ls_func_exit(kCode, &cpu, 1);
    std::string j = func_json();
    EXPECT_NE(j.find("\"found\":1,\"kind\":\"path-cap\""), std::string::npos) << j;
    EXPECT_NE(j.find("\"steps\":250000,"), std::string::npos) << j;

    constexpr uint32_t kBad = 0x80015000u;
    psx_write_word(kBad, 0x24020007);  // addiu v0, zero, 7
    psx_write_word(kBad + 4, 0x7C000000);
    ls_shadow_reset();
    ls_func_set_window(0, 10);
    ls_func_enter(kBad, 1);
    ls_at_leader(kBad, &cpu);
    cpu.pc = kReturn;
    // The machine's own unknown-instruction record and last store survive the replay.
    g_unsupported_pc = 0x1111, g_unsupported_insn = 0x2222, g_unsupported_reason = "before";
    g_debug_last_store_pc = 0x3333;
    ls_func_exit(kBad, &cpu, 1);
    EXPECT_EQ(g_unsupported_pc, 0x1111u);
    EXPECT_EQ(g_unsupported_insn, 0x2222u);
    EXPECT_STREQ(g_unsupported_reason, "before");
    EXPECT_EQ(g_debug_last_store_pc, 0x3333u);
    j = func_json();
    EXPECT_NE(j.find("\"found\":1,\"kind\":\"unsupported\",\"frame\":5,\"entry\":\"0x80015000\",\"pc\":\"0x80015004\""),
              std::string::npos)
        << j;
    EXPECT_NE(j.find("\"steps\":2,"), std::string::npos) << j;
    EXPECT_EQ(g_unsupported_seen, 0) << "the replay's unknown instruction is not the machine's";
}

// Function checks that are not made, and what each counts.
TEST_F(Lockstep, FunctionChecksNotMade)
{
    auto run = [&](uint32_t entry, bool leader, uint32_t exit_pc, CPUState* state, int32_t ok) {
        ls_func_enter(entry, 1);
        if (leader) ls_at_leader(entry, &cpu);
        compiled_block(0);
        cpu.pc = kReturn;
        ls_func_exit(exit_pc, state, ok);
    };
    auto counts = [&] {
        const std::string j = func_json();
        auto field = [&](const char* name) {
            const size_t at = j.find(std::string("\"") + name + "\":");
            return at == std::string::npos ? -1 : std::stoi(j.substr(at + std::strlen(name) + 3));
        };
        return std::vector<int>{field("segments_checked"), field("skipped_irq"), field("skipped_overflow"),
                                field("skipped_unhandled"), field("skipped_conflict"), field("skipped_disabled")};
    };
    ls_func_set_window(6, 10);  // frame 5 lies before it
    run(kCode, true, kCode, &cpu, 1);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0, 1}));
    EXPECT_EQ(g_ls_mode, 0u);
    ls_func_set_window(0, 4);  // and after it
    run(kCode, true, kCode, &cpu, 1);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0, 2}));
    ls_func_set_window(5, 5);
    run(kCode, false, kCode, &cpu, 1);  // never recorded
    run(kCode, true, kCode, &cpu, 0);   // the call did not end normally
    run(kCode, true, kCode, nullptr, 1);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 3, 0, 2}));
    uint8_t* in_exception = const_cast<uint8_t*>(psx_in_exception_flag());
    *in_exception = 1;
    run(kCode, true, kCode, &cpu, 1);
    *in_exception = 0;
    EXPECT_EQ(counts(), (std::vector<int>{0, 1, 0, 3, 0, 2}));
    // Entered twice before it ends: the second is a conflict; so is entering while recording.
    ls_func_enter(kCode, 1);
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    ls_func_enter(kCode, 1);
    compiled_block(0);
    cpu.pc = kReturn;
    ls_func_exit(kCode, &cpu, 1);
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 0, 3, 2, 2}));
    // Off, not enabled, or outside RAM's code: nothing at all.
    ls_func_enter(kCode, 0);
    ls_func_exit(kCode, &cpu, 1);
    ls_func_enter(0x8000FFFCu, 1);
    ls_func_exit(0x8000FFFCu, &cpu, 1);
    ls_func_enter(0x80200000u, 1);
    ls_func_exit(0x80200000u, &cpu, 1);
    ls_func_enter(0x80010000u, 1);
    ls_func_exit(0x80010000u, &cpu, 1);  // no leader: unhandled
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 0, 4, 2, 2}));
    // A trace past its capacity cannot be replayed.
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    for (uint32_t i = 0; i <= lockstep::TRACE_CAP; ++i) psx_read_word(kData);
    cpu.pc = kReturn;
    ls_func_exit(kCode, &cpu, 1);
    EXPECT_EQ(counts(), (std::vector<int>{1, 1, 1, 4, 2, 2}));
    // Record-only counts the segment without replaying it, even a wrong one.
    ls_func_set_record_only(1);
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    compiled_block(0x100);
    cpu.pc = kReturn;
    ls_func_exit(kCode, &cpu, 1);
    ls_func_set_record_only(0);
    EXPECT_EQ(counts(), (std::vector<int>{2, 1, 1, 4, 2, 2}));
    EXPECT_NE(func_json().find("\"found\":0,"), std::string::npos);
    // Record-only off again: the same wrong function is replayed and caught.
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    compiled_block(0x100);
    cpu.pc = kReturn;
    ls_func_exit(kCode, &cpu, 1);
    EXPECT_NE(func_json().find("\"found\":1,\"kind\":\"write-val\""), std::string::npos) << func_json();
    ls_shadow_reset();
    ls_func_set_window(5, 5);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0, 0}));
    EXPECT_NE(func_json().find("\"window\":[5,5]"), std::string::npos);
    ls_func_set_window(0, 0);
    EXPECT_EQ(g_ls_hooks_on, 0u);
    ls_func_enter(kCode, 1);  // with the window closed nothing counts
    ls_func_exit(kCode, &cpu, 1);
    EXPECT_EQ(counts(), (std::vector<int>{0, 0, 0, 0, 0, 0}));
}

// Block checks: the other kinds, a block that does more than its replay
// (the next leader cuts it short) is no divergence, record-only counts.
TEST_F(Lockstep, BlockDivergenceKindsAndRecordOnly)
{
    struct Row {
        const char* what;
        void (*compiled)();
        const char* kind;  // nullptr: no divergence
    };
    const Row rows[] = {
        {"a store elsewhere", [] { psx_write_word(kData + 8, psx_read_word(kData) + 1); }, "write-addr"},
        {"a load from elsewhere", [] { psx_write_word(kData + 4, psx_read_word(kData + 8) + 1); }, "read-addr"},
        {"a store left out", [] { psx_read_word(kData); }, "trace-exhausted"},
        {"an access too many",
         [] {
             psx_write_word(kData + 4, psx_read_word(kData) + 1);
             psx_read_word(kData);
         },
         nullptr},
    };
    for (const Row& r : rows) {
        ls_shadow_reset();
        psx_write_word(kData, 41);
        ls_set_window(5, 5);
        ls_at_leader(kCode, &cpu);
        cpu.gpr[8] = kData;
        r.compiled();
        ls_at_leader(kNextLeader, &cpu);
        const std::string j = block_json();
        if (r.kind) {
            EXPECT_NE(j.find(std::string("\"found\":1,\"kind\":\"") + r.kind + "\""), std::string::npos)
                << r.what << ": " << j;
        } else {
            EXPECT_NE(j.find("\"found\":0,"), std::string::npos) << r.what << ": " << j;
        }
        EXPECT_NE(j.find("\"blocks_checked\":1,\"window\":[5,5]"), std::string::npos) << r.what << ": " << j;
    }
    ls_shadow_reset();
    ls_set_window(0, 10);
    ls_set_record_only(1);
    ls_at_leader(kCode, &cpu);
    compiled_block(0x100);
    ls_at_leader(kNextLeader, &cpu);
    ls_set_record_only(0);
    EXPECT_NE(block_json().find("\"found\":0,"), std::string::npos) << block_json();
    EXPECT_NE(block_json().find("\"blocks_checked\":1,"), std::string::npos) << block_json();
    ls_at_leader(kCode, &cpu);
    compiled_block(0x100);
    ls_at_leader(kNextLeader, &cpu);
    EXPECT_NE(block_json().find("\"found\":1,\"kind\":\"write-val\""), std::string::npos) << block_json();
    // Blocks outside RAM's code are not recorded.
    ls_shadow_reset();
    ls_set_window(0, 10);
    for (const uint32_t pc : {0x8000FFFCu, 0x80200000u}) {
        ls_at_leader(pc, &cpu);
        EXPECT_EQ(g_ls_mode, 0u) << std::hex << pc;
    }
    g_ls_dirty_observe = 1;  // dirty-page observation records nothing either
    ls_at_leader(0x80010000u, &cpu);
    EXPECT_EQ(g_ls_mode, 0u);
    g_ls_dirty_observe = 0;
    ls_at_leader(0x80010000u, &cpu);
    EXPECT_EQ(g_ls_mode, 1u);
}

// A block replay stops after 512 steps: a store past them is not compared.
TEST_F(Lockstep, ABlockReplayStopsAfter512Steps)
{
    constexpr uint32_t kLong = 0x80016000u;
    for (const uint32_t nops : {511u, 512u}) {
        ls_shadow_reset();
        for (uint32_t i = 0; i < nops; ++i) psx_write_word(kLong + 4 * i, 0);
        psx_write_word(kLong + 4 * nops, 0xAD090004);  // sw t1, 4(t0)
        cpu.gpr[8] = kData;
        cpu.gpr[9] = 7;
        ls_set_window(0, 10);
        ls_at_leader(kLong, &cpu);
        psx_write_word(kData + 4, 8);  // the compiled side stores another value
        ls_at_leader(0x80018000u, &cpu);
        const bool compared = nops < 512;
        EXPECT_NE(block_json().find(compared ? "\"found\":1,\"kind\":\"write-val\"" : "\"found\":0,"), std::string::npos)
            << nops << ": " << block_json();
    }
}

// A replay is no guest execution: its steps are not shown to the step hook,
// and an unknown instruction the machine saw before does not stop it.
TEST_F(Lockstep, ReplaysAreInvisibleToTheMachine)
{
    static int s_steps;
    s_steps = 0;
    g_psx_cpu_step_boundary_callback = [](CPUState*, uint32_t, uint64_t) { ++s_steps; };
    g_unsupported_seen = 1;
    ls_set_window(0, 10);
    ls_at_leader(kCode, &cpu);
    compiled_block(0x100);
    g_debug_last_store_pc = 0x3333;
    ls_at_leader(kNextLeader, &cpu);
    g_psx_cpu_step_boundary_callback = nullptr;
    EXPECT_EQ(s_steps, 0);
    EXPECT_NE(block_json().find("\"found\":1,\"kind\":\"write-val\""), std::string::npos) << block_json();
    EXPECT_EQ(g_unsupported_seen, 1);
    EXPECT_EQ(g_debug_last_store_pc, 0x3333u) << "the machine's last store, not the replay's";
    EXPECT_EQ(g_ls_replay_active, 0u);
    g_unsupported_seen = 0;
}

// A store into the block's own code page after it started means other code
// would run: the block is not replayed.
TEST_F(Lockstep, ABlockThatWritesItsOwnCodePageIsNotReplayed)
{
    ls_set_window(0, 10);
    ls_at_leader(kCode, &cpu);
    psx_write_word(kCode + 0x800, 1);
    compiled_block(0x100);
    ls_at_leader(kNextLeader, &cpu);
    EXPECT_NE(block_json().find("\"found\":0,\"kind\":\"none\""), std::string::npos) << block_json();
    EXPECT_NE(block_json().find("\"blocks_checked\":0,"), std::string::npos) << block_json();
}

// A block check records through the shared trace only when it is free, and
// marks its recordings as native ones.
TEST_F(Lockstep, BlockChecksShareTheTrace)
{
    ls_set_window(0, 10);
    ls_at_leader(kCode, &cpu);
    EXPECT_EQ(g_ls_native_recording, 1u);
    compiled_block(0);
    ls_at_leader(kNextLeader, &cpu);
    EXPECT_NE(block_json().find("\"blocks_checked\":1,"), std::string::npos) << block_json();
    ls_shadow_reset();
    EXPECT_EQ(g_ls_native_recording, 0u);

    ASSERT_EQ(ls_shadow_record_begin(), 1);  // the overlay loader's shadow holds the trace
    ls_set_window(0, 10);
    ls_at_leader(kCode, &cpu);
    EXPECT_EQ(g_ls_native_recording, 0u);
    compiled_block(0x100);
    ls_at_leader(kNextLeader, &cpu);
    EXPECT_NE(block_json().find("\"found\":0,"), std::string::npos) << block_json();
    EXPECT_NE(block_json().find("\"blocks_checked\":0,"), std::string::npos) << block_json();
    EXPECT_EQ(g_ls_mode, 1u) << "the shadow's recording goes on";
    s_frame_count = 20;  // out of the window, then the window closed: still the shadow's
    ls_at_leader(kCode, &cpu);
    ls_set_window(0, 0);
    EXPECT_EQ(g_ls_mode, 1u);
    s_frame_count = 5;
    ls_shadow_abort();
}

// Where a block replay stops: at the next leader even without a transfer, at
// an unknown instruction; a read of its own code page does not stop it; a
// trace past its capacity is not replayed at all.
TEST_F(Lockstep, WhereABlockReplayStops)
{
    ls_set_window(0, 10);
    ls_at_leader(kCode, &cpu);
    cpu.gpr[8] = kData;
    cpu.gpr[9] = psx_read_word(kData);
    ls_at_leader(kCode + 0x10, &cpu);  // the store's address is the next leader
    EXPECT_NE(block_json().find("\"found\":0,"), std::string::npos) << block_json();
    EXPECT_NE(block_json().find("\"blocks_checked\":1,"), std::string::npos) << block_json();

    constexpr uint32_t kBad = 0x80015000u;
    psx_write_word(kBad, 0x7C000000);
    psx_write_word(kBad + 4, 0xAD090004);  // sw t1, 4(t0)
    psx_write_word(kBad + 8, 0x03E00008);
    ls_shadow_reset();
    ls_set_window(0, 10);
    cpu.gpr[8] = kData, cpu.gpr[9] = 7;
    ls_at_leader(kBad, &cpu);
    psx_write_word(kData + 4, 8);
    ls_at_leader(kNextLeader, &cpu);
    EXPECT_NE(block_json().find("\"found\":0,"), std::string::npos) << "stopped at the unknown word: " << block_json();
    EXPECT_EQ(g_unsupported_seen, 0);

    ls_shadow_reset();
    ls_set_window(0, 10);
    ls_at_leader(kCode, &cpu);
    psx_read_word(kCode + 0x800);  // a read of the block's own page
    compiled_block(0);
    ls_at_leader(kNextLeader, &cpu);
    EXPECT_NE(block_json().find("\"found\":1,\"kind\":\"read-addr\""), std::string::npos) << block_json();

    ls_shadow_reset();
    ls_set_window(0, 10);
    ls_at_leader(kCode, &cpu);
    for (uint32_t i = 0; i <= lockstep::TRACE_CAP; ++i) psx_read_word(kData);
    ls_at_leader(kNextLeader, &cpu);
    EXPECT_NE(block_json().find("\"found\":0,"), std::string::npos) << block_json();
    EXPECT_NE(block_json().find("\"blocks_checked\":0,"), std::string::npos) << block_json();
}

// The trace records go in while 48 bytes are left, the closing "]}" while more
// than 2 are: every buffer size against that rule.
TEST_F(Lockstep, TheTraceIsCutToTheBufferRecordByRecord)
{
    ls_set_window(0, 10);
    ls_at_leader(kCode, &cpu);
    compiled_block(0x100);
    ls_at_leader(kNextLeader, &cpu);
    const std::string full = block_json();
    const size_t open = full.find("\"trace\":[") + 9;
    const std::string header = full.substr(0, open);
    const std::vector<std::string> records = {"\"R4:80020000=00000029\"", ",\"W4:80020004=0000012A\""};
    ASSERT_EQ(full, header + records[0] + records[1] + "]}");
    for (const int size : {int(open) - 1, int(open)}) {  // the header itself cut: its length less one
        std::vector<char> buf(size_t(size), 'x');
        EXPECT_EQ(ls_get_diverge_json(buf.data(), size), size - 1) << size;
        EXPECT_EQ(std::string(buf.data()), header.substr(0, size_t(size - 1))) << size;
    }
    for (int size = int(open) + 1; size <= int(full.size()) + 60; ++size) {
        std::string expect = header;
        int at = int(open);
        for (const std::string& r : records) {
            if (size - at < 48) break;
            expect += r.substr(0, size_t(std::min<int>(int(r.size()), size - at - 1)));
            at += int(r.size());
        }
        if (size - at > 2) {
            expect += std::string("]}").substr(0, size_t(std::min(2, size - at - 1)));
            at += 2;
        }
        std::vector<char> buf(size_t(size), 'x');
        EXPECT_EQ(ls_get_diverge_json(buf.data(), size), at) << size;
        EXPECT_EQ(std::string(buf.data()), expect) << size;
    }
}

// The reports fit any buffer: cut to its size, nothing for none.
TEST_F(Lockstep, ReportsAreCutToTheirBuffer)
{
    char small[16];
    EXPECT_EQ(ls_get_diverge_json(small, sizeof small), 15);
    EXPECT_EQ(std::string(small), std::string("{\"found\":0,\"kin"));
    EXPECT_EQ(ls_get_func_json(small, sizeof small), 15);
    EXPECT_EQ(std::string(small), std::string("{\"found\":0,\"kin"));
    EXPECT_EQ(ls_get_diverge_json(nullptr, 16), 0);
    EXPECT_EQ(ls_get_diverge_json(small, 0), 0);
    EXPECT_EQ(ls_get_func_json(nullptr, 16), 0);
    EXPECT_EQ(ls_get_func_json(small, 0), 0);
    // A buffer just the length of the function report's header cuts its last byte.
    const std::string whole = func_json();
    const int header = int(whole.find("\"trace\":[") + 9);
    std::vector<char> buf(size_t(header), 'x');
    EXPECT_EQ(ls_get_func_json(buf.data(), header), header - 1);
    EXPECT_EQ(std::string(buf.data()), whole.substr(0, size_t(header - 1)));
    // Nothing found yet: the whole of both reports.
    EXPECT_EQ(block_json(),
              "{\"found\":0,\"kind\":\"none\",\"frame\":0,\"block\":\"0x00000000\",\"pc\":\"0x00000000\","
              "\"addr\":\"0x00000000\",\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00000000\",\"reg\":0,"
              "\"blocks_checked\":0,\"window\":[0,0],\"div_idx\":0,\"trace\":[]}");
    EXPECT_EQ(func_json(),
              "{\"found\":0,\"kind\":\"none\",\"frame\":0,\"entry\":\"0x00000000\",\"pc\":\"0x00000000\","
              "\"addr\":\"0x00000000\",\"interp_expected\":\"0x00000000\",\"compiled_actual\":\"0x00000000\",\"reg\":0,"
              "\"segments_checked\":0,\"skipped_irq\":0,\"skipped_overflow\":0,\"skipped_unhandled\":0,"
              "\"skipped_conflict\":0,\"skipped_disabled\":0,\"window\":[0,0],\"trace_ops\":0,\"replay_ops\":0,"
              "\"steps\":0,\"div_idx\":0,\"trace\":[]}");
}

// A window is inclusive at both ends, and either window turns the hooks on.
TEST_F(Lockstep, WindowsIncludeTheirLastFrame)
{
    s_frame_count = 1;
    ls_func_set_window(0, 1);
    EXPECT_EQ(g_ls_hooks_on, 1u);
    ls_func_enter(kCode, 1);
    ls_at_leader(kCode, &cpu);
    EXPECT_EQ(g_ls_mode, 1u) << "frame 1 lies in [0, 1]";
    ls_func_set_window(0, 0);
    ls_set_window(1, 1);
    ls_at_leader(kCode, &cpu);
    EXPECT_EQ(g_ls_mode, 1u) << "frame 1 lies in [1, 1]";
    ls_shadow_reset();
    EXPECT_EQ(g_ls_hooks_on, 0u) << "a reset closes both windows";
    EXPECT_EQ(g_ls_mode, 0u);
}

}  // namespace
}  // namespace guest_test
