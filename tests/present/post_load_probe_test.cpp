// The post-load probe's step lines, stall reports and address lists.
#include <cstdio>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>

#include "present/post_load_probe.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"

namespace {

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    // The search resumes one character after each hit, so overlapping matches count too: "aa" is
    // found twice in "aaa".
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// The host time a probe line shows, in ms.
double host_ms_of(const std::string& line)
{
    // A line without the field gives -1.0, which a lower bound of 0 then catches; otherwise atof
    // reads from just past the nine characters of " host_ms=" and stops at the first character
    // that is not part of a number.
    const size_t at = line.find(" host_ms=");
    return at == std::string::npos ? -1.0 : std::atof(line.c_str() + at + 9);
}

// Gives the text from the first match of start at or after from, up to but without the newline, or
// an empty string when there is no match. Passing from skips the lines of an earlier probe in the
// same capture.
std::string line_of(const std::string& text, const std::string& start, size_t from = 0)
{
    const size_t at = text.find(start, from);
    // On a last line with no newline, npos minus at is still longer than what remains, and substr
    // cuts it to the end of the text.
    return at == std::string::npos ? std::string() : text.substr(at, text.find('\n', at) - at);
}

// Each test arms the probe from a fresh switch, with a guest CPU record whose
// program counter and current function are known.
class PostLoadProbe : public testing::Test {
protected:
    void SetUp() override
    {
        gpu_init();
        post_load_probe_reset();
        cpu_.pc = 0x80010040;
        // Every guest word reads as 0 unless a test puts in its own reader.
        cpu_.read_word = [](uint32_t) { return 0u; };
        debug_cpu_ptr = &cpu_;
        g_debug_current_func_addr = 0x80020000;
    }
    // The globals outlive the fixture object, so the pointer to its cpu_ member has to be cleared
    // here. The reset makes the next arm read the switch again instead of keeping this test's
    // value.
    void TearDown() override
    {
        g_psx_dispatch_depth = 0;
        debug_cpu_ptr = nullptr;
        g_debug_current_func_addr = 0;
        unsetenv("PSX_POST_LOAD_PROBE");
        post_load_probe_reset();
    }
    // Sets the switch, arms the probe and returns what arming printed. The value counts only if
    // the switch has not been read since the last reset. Googletest allows one stderr capture at a
    // time, so this must not be called while a test is capturing; such a test calls
    // post_load_probe_arm directly.
    static std::string arm(const char* value)
    {
        setenv("PSX_POST_LOAD_PROBE", value, 1);
        testing::internal::CaptureStderr();
        post_load_probe_arm();
        return testing::internal::GetCapturedStderr();
    }
    // One VBlank; the GPU gets a command on it or not.
    static void vblank(bool gpu_busy)
    {
        // The command has to come before the step, which judges the VBlank by the commands that
        // arrived since the step before it.
        if (gpu_busy) gpu_write_gp0_body(0);  // a no-op command
        post_load_probe_step(0, 1);
    }

    CPUState cpu_{};
};

TEST_F(PostLoadProbe, LinesFollowTheFilterAndTheProbeEndsWithDone)
{
    // The whole text is compared, so a change to the step count or the wording of the arming line
    // has to be made here as well.
    EXPECT_EQ(arm("1"),
              "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
    EXPECT_EQ(post_load_probe_left(), 300);
    EXPECT_EQ(g_plp_cycle_diag, 1u);
    testing::internal::CaptureStderr();
    // No GPU commands run here, so every step is a stall step and prints.
    for (int i = 0; i < 300; ++i) vblank(false);
    post_load_probe_step(0, 1);  // disarmed: nothing
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(count(err, "post_load_probe #"), 300);
    EXPECT_NE(err.find("post_load_probe #1: live=0x80010040 "), std::string::npos);
    const double ms = host_ms_of(line_of(err, "post_load_probe #1: "));
    EXPECT_GE(ms, 0.0);
    EXPECT_LT(ms, 60000.0) << "the host time since the load";
    EXPECT_NE(err.find(" turbo=0 reached=1 "), std::string::npos);
    // The GPU never resumes in this run, and the end of the probe does not count as the end of a
    // stall.
    EXPECT_EQ(count(err, "STALL_END"), 0);
    EXPECT_NE(err.find("post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=0\n"), std::string::npos);
    EXPECT_LT(err.find("post_load_probe #300:"), err.find("DONE"));
    // Ended while stalled: the stall's addresses come before the DONE line.
    const size_t still = err.find("post_load_probe stall_pcs (done-still-stalled):");
    ASSERT_NE(still, std::string::npos);
    // The escape takes exactly four hex digits, so it is the multiplication sign and the 300 after
    // it is the count. This list holds the current function address, the live list below the
    // program counter; neither changes here, so one entry gathers all 300 steps.
    EXPECT_NE(err.find(" 0x80020000\u00d7300", still), std::string::npos);
    EXPECT_NE(err.find("post_load_probe live_pcs (done-still-stalled): 0x80010040\u00d7300\n"), std::string::npos);
    EXPECT_LT(still, err.find("DONE"));
    EXPECT_EQ(post_load_probe_left(), 0);
    EXPECT_EQ(g_plp_cycle_diag, 0u);
}

// Steps 1 to 32 print; later only every 15th, the stall steps and the last.
// A stall of three VBlanks is reported once the GPU gets commands again.
TEST_F(PostLoadProbe, AStallIsReportedWhenTheGpuResumes)
{
    arm("1");
    testing::internal::CaptureStderr();
    // The GPU is idle on steps 2, 3, 4 and 100 and gets one command on each of the other 296.
    for (int i = 1; i <= 300; ++i) vblank(!(i >= 2 && i <= 4) && i != 100);
    const std::string err = testing::internal::GetCapturedStderr();
    // From 45 to 300 by 15 makes (300 - 45) / 15 + 1 = 18 lines, with the last step among them.
    // Step 101 reports the end of a stall but prints no step line of its own, so it adds nothing.
    EXPECT_EQ(count(err, "post_load_probe #"), 32 + 18 + 1) << "1-32, 45 to 300 by 15, and the stall at 100";
    EXPECT_EQ(err.find("post_load_probe #33:"), std::string::npos);
    EXPECT_NE(err.find("post_load_probe #45:"), std::string::npos);
    EXPECT_NE(err.find("post_load_probe #100:"), std::string::npos);
    EXPECT_EQ(count(err, "STALL_END"), 2);
    // Steps 2 to 4 are the three stalled ones; the report comes on step 5, the first with a
    // command again.
    const size_t end = err.find("post_load_probe STALL_END at #5 after 3 vblanks (");
    ASSERT_NE(end, std::string::npos) << err.substr(0, 4000);
    const size_t stall_list = err.find("post_load_probe stall_pcs (end):", end);
    ASSERT_NE(stall_list, std::string::npos);
    EXPECT_NE(err.find(" 0x80020000\u00d73", stall_list), std::string::npos);
    EXPECT_NE(err.find("post_load_probe live_pcs (end): 0x80010040\u00d73\n", end), std::string::npos);
    EXPECT_NE(err.find("post_load_probe STALL_END at #101 after 1 vblanks ("), std::string::npos)
        << "the lists start over after a stall ends";
    EXPECT_NE(err.find("post_load_probe live_pcs (end): 0x80010040\u00d71\n"), std::string::npos);
    // The search starts at the second report, since the first stall's list has the same heading
    // and would be found instead.
    const size_t second_list = err.find("post_load_probe stall_pcs (end):", err.find("STALL_END at #101"));
    ASSERT_NE(second_list, std::string::npos);
    EXPECT_NE(err.find(" 0x80020000\u00d71", second_list), std::string::npos);
    // The last step had a command, so no stall is open when the probe finishes.
    EXPECT_EQ(err.find("done-still-stalled"), std::string::npos);
    EXPECT_NE(err.find(" gp0_tot=296\n"), std::string::npos);
}

// Without a CPU record there is no program counter to list: no live list.
TEST_F(PostLoadProbe, AStallWithoutACpuRecordListsNoProgramCounters)
{
    debug_cpu_ptr = nullptr;
    arm("1");
    testing::internal::CaptureStderr();
    vblank(false);
    vblank(true);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("post_load_probe STALL_END at #2 after 1 vblanks ("), std::string::npos);
    // The fields taken from the CPU record stay in the line as zeros, so its layout is the same
    // with or without a record.
    for (const char* part : {" live=0x00000000 ra=0x00000000 ", " tcb=0x00000000 gp9f8=0 gpA48=0 ",
                             " sr=0x00000000 iec=0 im2=0 cause=0x00000000 "})
        EXPECT_NE(err.find(part), std::string::npos) << part;
    EXPECT_EQ(err.find("live_pcs"), std::string::npos);
}

// The switch begins with the character 1 and is read once; without it a
// state load leaves the probe disarmed. A step of a disarmed probe prints nothing.
TEST_F(PostLoadProbe, OnlyASwitchBeginningWithOneArmsIt)
{
    testing::internal::CaptureStderr();
    post_load_probe_step(0, 1);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    // arm() would set the variable, so the unset case calls the probe directly.
    unsetenv("PSX_POST_LOAD_PROBE");
    testing::internal::CaptureStderr();
    post_load_probe_arm();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "unset";
    post_load_probe_reset();
    EXPECT_EQ(arm("0"), "");
    EXPECT_EQ(post_load_probe_left(), 0);
    EXPECT_EQ(g_plp_cycle_diag, 0u);
    // The "0" read by the call before still holds, and the new value is ignored until a reset.
    EXPECT_EQ(arm("1"), "") << "read once";
    post_load_probe_reset();
    EXPECT_NE(arm("1x"), "");
    EXPECT_EQ(post_load_probe_left(), 300);
    // The same rule the other way round: "1x" was read first, so this "0" is ignored and the probe
    // arms again with its full 300 steps.
    EXPECT_NE(arm("0"), "") << "read once; a later load starts it again";
    EXPECT_EQ(post_load_probe_left(), 300);
}

// Each counter shows as its change since the step before; the CPU record's
// registers and the words at gp+0x9F8 and gp+0xA48 as they are.
TEST_F(PostLoadProbe, TheLineShowsEachCounterAsItsChangeSinceTheStepBefore)
{
    // 0x401 has bits 0 and 10 set, which the line shows as iec=1 and im2=1.
    cpu_.cop0[cop0::SR] = 0x401;
    cpu_.cop0[cop0::CAUSE] = 0x20;
    cpu_.gpr[31] = 0x80030000;
    cpu_.gpr[28] = 0x1000;
    // The thread's word takes two reads: 0x108 gives 0x2000, and 0x2000 gives the 0xABC expected
    // after tcb=. The other two addresses are offsets from gpr[28], set to 0x1000 above.
    cpu_.read_word = [](uint32_t address) -> uint32_t {
        switch (address) {
            case 0x108: return 0x2000;  // the process control block, whose first word is the thread's
            case 0x2000: return 0xABC;
            case 0x1000 + 0x9F8: return 7;
            case 0x1000 + 0xA48: return 9;
            default: return 0;
        }
    };
    g_debug_last_store_pc = 0x80040000;
    g_idle_skip_last_pc = 0x80050000;
    g_psx_dispatch_depth = 2;
    // Arming takes the starting values, so it has to come before the first bump. The counters are
    // global and may hold counts from earlier tests.
    arm("1");
    // Each counter grows by its own multiple of k, so two fields swapped in the line would show
    // wrong numbers.
    const auto bump = [](uint64_t k) {
        g_vblank_raise_count += k;
        g_vblank_deliver_count += 2 * k;
        g_vblank_ack_count += 3 * k;
        g_dirty_ram_blocks_run += 4 * k;
        g_dirty_ram_insns_run += 5 * k;
        g_dirty_pump_count += 6 * k;
        g_guest_store_count += 7 * k;
        g_idle_skip_count += 8 * k;
        g_idle_skip_cycles += 9 * k;
        psx_cycle_count += 10 * k;
        g_plp_svc_calls += 11 * k;
    };
    testing::internal::CaptureStderr();
    bump(1);
    vblank(false);
    // The second step must show 2 raises, its own change, and not the 3 since arming.
    bump(2);
    vblank(false);
    const std::string err = testing::internal::GetCapturedStderr();
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    char fb[64];
    std::snprintf(fb, sizeof fb, " fb=%dx%d@(%d,%d) dis=%d d24=%d ", d.width, d.height, d.display_x, d.display_y,
                  d.disabled ? 1 : 0, d.depth24 ? 1 : 0);
    const std::string first = line_of(err, "post_load_probe #1: ");
    EXPECT_NE(first.find(fb), std::string::npos) << fb;
    // Both start at 7, so a value that the call left unwritten would not pass for a real 0.
    uint32_t in_exception = 7, cooldown = 7;
    psx_get_freeze_diag(nullptr, nullptr, &in_exception, &cooldown, nullptr, nullptr);
    char cd[128];
    std::snprintf(cd, sizeof cd, " xa=%d wait=%d boost=%d) exc=%u cool=%u ", cdrom_xa_stream_active() ? 1 : 0,
                  cdrom_savestate_cd_wait_active() ? 1 : 0, cdrom_savestate_boost_vblanks_remaining(), in_exception,
                  cooldown);
    EXPECT_NE(first.find(cd), std::string::npos) << cd;
    for (const char* part : {"post_load_probe #1: live=0x80010040 ra=0x80030000 ", " store=0x80040000 idle=0x80050000 ",
                             " disp=2 ", " vb(r=1 d=2 a=3) tcb=0x00000ABC gp9f8=7 gpA48=9 ",
                             " dirty_blks=4 dins=5 dpump=6 stores=7 sr=0x00000401 iec=1 im2=1 cause=0x00000020 cyc=10 ",
                             " svc=11) idle_skip(n=8 cyc=9) ", "post_load_probe #2: ", " vb(r=2 d=4 a=6) ",
                             " dirty_blks=8 dins=10 dpump=12 stores=14 ", " cyc=20 ", " svc=22) idle_skip(n=16 cyc=18) "})
        EXPECT_NE(err.find(part), std::string::npos) << part << "\n" << err;
}

// A later load starts the probe over: steps from #1, totals from 0, and
// every change measured from that load.
TEST_F(PostLoadProbe, ALaterLoadStartsTheProbeOver)
{
    arm("1");
    testing::internal::CaptureStderr();
    for (int i = 0; i < 5; ++i) vblank(true);
    vblank(false);  // the load comes during a stall
    // This command and the four raises below fall between the last step and the new load. They
    // must not show in the new probe's first line, which expects gp0=1 and r=1.
    gpu_write_gp0_body(0);
    g_vblank_raise_count += 4;
    post_load_probe_arm();
    gpu_write_gp0_body(0);
    ++g_vblank_raise_count;
    post_load_probe_step(0, 1);
    // With the step above, these 299 make the 300 that bring the DONE line.
    for (int i = 1; i < 300; ++i) vblank(false);
    const std::string err = testing::internal::GetCapturedStderr();
    // The first arming message went into arm()'s own capture, so the one found here belongs to the
    // second load.
    const size_t again = err.find("savestate: post_load_probe armed");
    ASSERT_NE(again, std::string::npos);
    const std::string line = line_of(err, "post_load_probe #1: ", again);
    EXPECT_NE(line.find(" gp0=1 "), std::string::npos) << line;
    EXPECT_NE(line.find(" vb(r=1 "), std::string::npos) << line;
    // Step #1 of the new probe has a command right after a stalled step, so a stall carried over
    // would be reported there.
    EXPECT_EQ(err.find("STALL_END", again), std::string::npos) << "the earlier stall ended with its probe";
    EXPECT_NE(err.find("post_load_probe DONE: n=300 swap_tot=0 skip_tot=0 dirty_tot=0 gp0_tot=1\n"), std::string::npos);
}

TEST_F(PostLoadProbe, AddressListsHoldEightAndSaturate)
{
    ProbePcList list{};
    // Addresses 1 to 8 fill slots 0 to 7 in order, which leaves no room for 9.
    for (uint32_t pc = 1; pc <= 9; ++pc) probe_pc_note(&list, pc);
    EXPECT_EQ(list.used, 8) << "a ninth address is dropped";
    probe_pc_note(&list, 3);
    // Address 3 sits in slot 2 with a count of 1 from the loop, so noting it again adds to that
    // slot and takes no new one.
    EXPECT_EQ(list.n[2], 2u);
    // Slot 0 belongs to address 1. A count already at its maximum stays there, where a plain
    // increment would wrap to 0.
    list.n[0] = 0xFFFFFFFFu;
    probe_pc_note(&list, 1);
    EXPECT_EQ(list.n[0], 0xFFFFFFFFu);
}

}  // namespace
