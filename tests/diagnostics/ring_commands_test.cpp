// The diagnostic ring commands over a real socket, against records their
// writers left: the event ring, the watched-word stores, interrupt contexts,
// GPU DMA holds, the dispatch and stack-domain tails and the freeze reports.
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "diagnostics/event_ring.h"
#include "diagnostics/latency_ring.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/cdrom/cdrom_diagnostics.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/sio/sio.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/store_diagnostics.h"
#include "runtime/native/fntrace.h"
#include "tests/config/temp_tree.h"
#include "tests/support/polled_json_debug_server.h"

namespace {

using nlohmann::json;

// Drives the diagnostic ring commands end to end. Each test fills process-wide records through the
// writers' own functions or by setting the globals directly, sends a JSON request through the
// fixture, and checks the reply against values worked out from what was recorded. The rings
// outlive a single test, so tests clear them, save and restore their counters, or measure from a
// total read beforehand. Seeding has to come before the request, because a reply shows the state
// at the moment it is asked for.
class RingCommands : public PolledJsonDebugServer {};

TEST_F(RingCommands, EventRingTailDumpAndClear)
{
    // The ring is shared by the whole process, and the totals below are absolute, so it must start
    // empty.
    event_ring_clear();
    for (int i = 0; i < 5; ++i) event_ring_record(3, 100 + i);
    const json tail = ask_json("{\"cmd\":\"event_ring_tail\",\"id\":1,\"n\":2}");
    ASSERT_EQ(tail["ring"]["events"].size(), 2u) << tail.dump();
    EXPECT_EQ(tail["ring"]["total"], 5);
    // Fewer than two means one; the default is 64.
    EXPECT_EQ(ask_json("{\"cmd\":\"event_ring_tail\",\"n\":0}")["ring"]["events"].size(), 1u);
    // The default of 64 is an upper limit: only five events are held, so five come back.
    EXPECT_EQ(ask_json("{\"cmd\":\"event_ring_tail\"}")["ring"]["events"].size(), 5u);
    // With the first five this makes 4105 events, more than one tail reply gives (4000) but few
    // enough that the file dump further down still holds them all.
    for (int i = 0; i < 4100; ++i) event_ring_record(3, i);
    EXPECT_EQ(ask_json("{\"cmd\":\"event_ring_tail\",\"n\":9000}")["ring"]["events"].size(), 4000u);
    // One over the limit, to pin the exact edge where the tail is cut.
    EXPECT_EQ(ask_json("{\"cmd\":\"event_ring_tail\",\"n\":4001}")["ring"]["events"].size(), 4000u);
    EXPECT_EQ(ask_json("{\"cmd\":\"event_ring_tail\"}")["ring"]["events"].size(), 64u);

    TempTree tree;
    const std::filesystem::path old = std::filesystem::current_path();
    // Dump paths are taken relative to the working folder, so the test moves into a temporary tree
    // to keep the files out of the real one.
    std::filesystem::current_path(tree.root());
    EXPECT_EQ(ask("{\"cmd\":\"event_ring_dump\",\"id\":2,\"path\":\"ring.json\"}"),
              "{\"id\":2,\"ok\":true,\"file\":\"ring.json\",\"entries\":4105}\n");
    // Parsing without exceptions turns a broken file into a discarded value, whose size is not
    // 4105, so the check fails instead of throwing.
    EXPECT_EQ(json::parse(TempTree::read(tree.path("ring.json")), nullptr, false).size(), 4105u);
    EXPECT_EQ(ask_json("{\"cmd\":\"event_ring_dump\"}")["file"], "event_ring.json");
    EXPECT_TRUE(std::filesystem::exists(tree.path("event_ring.json")));
    // This path stays inside the working folder and fails only when the file is opened, because
    // its folder is missing. The "../" path after it would leave the working folder.
    EXPECT_EQ(ask("{\"cmd\":\"event_ring_dump\",\"id\":3,\"path\":\"no/such/ring.json\"}"),
              "{\"id\":3,\"ok\":false,\"error\":\"event_ring file open failed\"}\n");
    EXPECT_EQ(ask_json("{\"cmd\":\"event_ring_dump\",\"path\":\"../ring.json\"}")["ok"], false);
    // Nothing between the two folder changes is an ASSERT, so a failed check cannot return early
    // and leave later tests in the temporary folder.
    std::filesystem::current_path(old);

    EXPECT_EQ(ask("{\"cmd\":\"event_ring_clear\",\"id\":4}"), "{\"id\":4,\"ok\":true,\"cleared\":true}\n");
    EXPECT_EQ(ask_json("{\"cmd\":\"event_ring_tail\"}")["ring"]["total"], 0);
    // An empty ring is dumped as an empty list, not refused.
    std::filesystem::current_path(tree.root());
    EXPECT_EQ(ask("{\"cmd\":\"event_ring_dump\",\"id\":5,\"path\":\"empty.json\"}"),
              "{\"id\":5,\"ok\":true,\"file\":\"empty.json\",\"entries\":0}\n");
    std::filesystem::current_path(old);
}

// Time in ticks, moved by hand. The test registers it at 1,000,000 ticks a second, so one tick is
// a microsecond.
uint64_t s_latency_now = 0;
uint64_t latency_now() { return s_latency_now; }

TEST_F(RingCommands, LatencyGivesTheSummaryAndTheFramesOnlyWhenAsked)
{
    latency_ring_set_clock(latency_now, 1000000);
    latency_ring_reset();
    for (uint64_t f = 0; f < 300; ++f) {
        // Frames start 16,000 ticks apart and are marked as paced 100 ticks after their start, so
        // all 300 give an input-to-paced sample.
        s_latency_now = 1000 + f * 16000;
        latency_ring_frame_begin();
        s_latency_now += 100;
        latency_ring_mark(latency_point::PACED);
    }
    const json plain = ask_json("{\"cmd\":\"latency\",\"id\":5}");
    EXPECT_FALSE(plain.contains("frames"));
    // The summary covers the last 240 frames unless asked; the raw frames, the newest 120.
    EXPECT_EQ(plain["summary"]["input_to_paced"]["n"], 240) << plain.dump();
    EXPECT_EQ(ask_json("{\"cmd\":\"latency\",\"window\":10}")["summary"]["input_to_paced"]["n"], 10);
    const json raw = ask_json("{\"cmd\":\"latency\",\"raw\":1}");
    EXPECT_EQ(raw["summary"]["frames"], 300) << raw.dump();
    ASSERT_EQ(raw["frames"].size(), 120u);
    // The newest 120 of 300 frames begin at 300 - 120 = 180. With a count of 3 they are 297, 298
    // and 299, oldest first.
    EXPECT_EQ(raw["frames"][0]["f"], 180);
    const json three = ask_json("{\"cmd\":\"latency\",\"raw\":1,\"count\":3}");
    ASSERT_EQ(three["frames"].size(), 3u) << three.dump();
    EXPECT_EQ(three["frames"][2]["f"], 299);
    latency_ring_reset();
    // Takes the hand-moved clock away again, so later users of the ring do not read a counter that
    // stands still.
    latency_ring_set_clock(nullptr, 0);
}

TEST_F(RingCommands, D44RingListsTheLast32StoresOldestFirst)
{
    const uint64_t saved = g_d44_seq;
    // The sequence number is the count of stores so far, and the reply's total comes straight from
    // it. Setting it to 40 makes the ring look as if 40 stores had been made.
    g_d44_seq = 40;
    for (uint64_t s = 0; s < 40; ++s) {
        PsxD44Entry& e = g_d44_ring[s % store_diag::D44_RING];
        // The new value comes before the old one here, and the frame is last. For s = 8 that is
        // new 9, old 8, store PC 0x80010000 + 8 * 4 = 0x80010020 and frame 7, the first entry
        // expected below (40 - 32 = 8).
        e = PsxD44Entry{s, uint32_t(s + 1), uint32_t(s), 0x80010000u + uint32_t(s) * 4, 1, 2, 0x1000, 0x20, 7};
    }
    const json ring = ask_json("{\"cmd\":\"d44_ring\",\"id\":6}");
    EXPECT_EQ(ring["total"], 40);
    ASSERT_EQ(ring["entries"].size(), 32u) << ring.dump();
    EXPECT_EQ(ring["entries"][0],
              json::parse("{\"seq\":8,\"frame\":7,\"old\":\"0x00000008\",\"new\":\"0x00000009\",\"store_pc\":\"0x80010020\","
                          "\"dma_depth\":1,\"dma_ch\":2,\"dma_madr\":\"0x00001000\",\"dma_bcr\":\"0x00000020\"}"));
    EXPECT_EQ(ring["entries"][31]["seq"], 39);
    // Only the counter moves and the slots keep their contents, so the number of entries must
    // follow the counter while it is below 32.
    g_d44_seq = 2;
    EXPECT_EQ(ask_json("{\"cmd\":\"d44_ring\"}")["entries"].size(), 2u);
    g_d44_seq = 0;
    EXPECT_EQ(ask("{\"cmd\":\"d44_ring\",\"id\":7}"), "{\"id\":7,\"ok\":true,\"total\":0,\"entries\":[]}\n");
    g_d44_seq = saved;
}

TEST_F(RingCommands, IrqContextRingSelectsCountAndFrames)
{
    const uint64_t saved = g_irqctx_seq;
    g_irqctx_seq = 10;
    for (uint64_t s = 0; s < 10; ++s) {
        PsxIrqCtx& c = g_irqctx_ring[s];
        // Value-initialising first clears whatever an earlier interrupt left in the fields this
        // test does not set.
        c = PsxIrqCtx{};
        c.seq = s;
        c.cycle = 1000 * s;
        c.frame = uint32_t(100 + s);
        c.take_pc = 0x80020000u + uint32_t(s);
        c.exit_cycle = 1000 * s + 50;
        c.pump_site = 3;
    }
    const json three = ask_json("{\"cmd\":\"irqctx_ring\",\"id\":8,\"count\":3}");
    EXPECT_EQ(three["total"], 10);
    ASSERT_EQ(three["emitted"], 3) << three.dump();
    // The newest three of ten are 7, 8 and 9, oldest first. Entry 2 is therefore number 9, whose
    // exit cycle is 1000 * 9 + 50 = 9050.
    EXPECT_EQ(three["entries"][0]["seq"], 7);
    EXPECT_EQ(three["entries"][0]["frame"], 107);
    EXPECT_EQ(three["entries"][0]["take_pc"], "0x80020007");
    EXPECT_EQ(three["entries"][0]["pump_site"], 3);
    EXPECT_EQ(three["entries"][2]["exit_cycle"], 9050);
    // A frame range keeps its ends.
    const json range = ask_json("{\"cmd\":\"irqctx_ring\",\"frame_lo\":102,\"frame_hi\":104}");
    ASSERT_EQ(range["emitted"], 3) << range.dump();
    EXPECT_EQ(range["entries"].size(), 3u);
    EXPECT_EQ(range["entries"][0]["frame"], 102);
    EXPECT_EQ(range["entries"][2]["frame"], 104);
    EXPECT_EQ(ask_json("{\"cmd\":\"irqctx_ring\",\"frame_lo\":108}")["emitted"], 2);
    EXPECT_EQ(ask_json("{\"cmd\":\"irqctx_ring\",\"frame_hi\":100}")["emitted"], 1);
    // A bound of 0 is a real bound and not "none given": no seeded frame is at or below 0, so
    // nothing matches. A lower bound of 0 lets all ten through.
    EXPECT_EQ(ask_json("{\"cmd\":\"irqctx_ring\",\"frame_hi\":0}")["emitted"], 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"irqctx_ring\",\"frame_lo\":0}")["emitted"], 10);
    EXPECT_EQ(ask_json("{\"cmd\":\"irqctx_ring\",\"count\":0}")["emitted"], 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"irqctx_ring\"}")["emitted"], 10);
    g_irqctx_seq = 200;  // the default is the newest 128
    const json newest = ask_json("{\"cmd\":\"irqctx_ring\"}");
    EXPECT_EQ(newest["emitted"], 128);
    // The newest 128 of 200 start at number 72. This test never wrote that slot, so the reply is
    // compared with what the slot holds rather than with 72.
    EXPECT_EQ(newest["entries"][0]["seq"], g_irqctx_ring[72].seq);
    g_irqctx_seq = saved;
}

TEST_F(RingCommands, IrqExceptionStatsNameEachSource)
{
    const uint64_t saved_exits = g_exc_exits_total, saved_cycles = g_exc_cycles_total;
    g_exc_exits_total = 21;
    g_exc_cycles_total = 4200;
    // The index picks the source: 0 is reported as vblank, 2 as cdrom and 11 as sw. Giving each
    // its own count makes a shifted name table show up.
    g_exc_src_deliveries[0] = 5;
    g_exc_src_cycles[0] = 500;
    g_exc_src_deliveries[2] = 3;
    g_exc_src_cycles[2] = 90;
    g_exc_src_deliveries[11] = 1;
    const json stats = ask_json("{\"cmd\":\"irq_exc_stats\",\"id\":9}");
    EXPECT_EQ(stats["exits"], 21);
    EXPECT_EQ(stats["exc_cycles"], 4200);
    // Deliveries have no counter of their own in this reply; the figure is the sequence number of
    // the interrupt context ring.
    EXPECT_EQ(stats["deliveries"], g_irqctx_seq);
    EXPECT_EQ(stats["frame"], s_frame_count);
    EXPECT_EQ(stats["src"].size(), 12u) << stats.dump();
    EXPECT_EQ(stats["src"]["vblank"], json::parse("{\"n\":5,\"cyc\":500}"));
    EXPECT_EQ(stats["src"]["cdrom"], json::parse("{\"n\":3,\"cyc\":90}"));
    EXPECT_EQ(stats["src"]["sw"]["n"], 1);
    EXPECT_EQ(stats["src"]["lightpen"]["n"], 0);
    g_exc_exits_total = saved_exits, g_exc_cycles_total = saved_cycles;
    for (int i : {0, 2, 11}) g_exc_src_deliveries[i] = g_exc_src_cycles[i] = 0;
}

TEST_F(RingCommands, DmaHoldsAreTotalledAndListed)
{
    DmaGpuHoldTotals before{};
    // The hold totals are running sums that earlier tests may have raised, so everything below is
    // checked as a difference from this reading.
    const uint64_t base = dma_debug_get_gpu_hold(&before, nullptr);
    const auto saved_frame = s_frame_count;
    for (uint32_t i = 0; i < 4; ++i) {
        s_frame_count = 300 + i;
        // Each hold takes its frame from the global frame counter, hence the loop sets it first.
        // The four add 10 + 11 + 12 + 13 = 46 words, 4 * 2 = 8 steps and 4 * 7 = 28 microseconds;
        // the leading 0 leaves the exception count alone.
        dma::debug_note_hold(0, 10 + i, 2, 7);
    }
    s_frame_count = saved_frame;
    const json stats = ask_json("{\"cmd\":\"dma_hold_stats\",\"id\":10}");
    EXPECT_EQ(stats["count"], base + 4);
    EXPECT_EQ(stats["words"], before.words + 46);
    EXPECT_EQ(stats["steps"], before.loops + 8);
    EXPECT_EQ(stats["host_us"], before.wall_us + 28);
    EXPECT_EQ(stats["exc_count"], before.exc_holds);

    const json two = ask_json("{\"cmd\":\"dma_hold_ring\",\"id\":11,\"count\":2}");
    EXPECT_EQ(two["total"], base + 4);
    ASSERT_EQ(two["emitted"], 2) << two.dump();
    // The newest two of four are the third and fourth: frames 302 and 303, with 12 and 13 words.
    EXPECT_EQ(two["entries"][0]["seq"], base + 2);
    EXPECT_EQ(two["entries"][0]["frame"], 302);
    EXPECT_EQ(two["entries"][0]["words"], 12);
    EXPECT_EQ(two["entries"][1]["steps"], 2);
    EXPECT_EQ(two["entries"][1]["host_us"], 7);
    const json range = ask_json("{\"cmd\":\"dma_hold_ring\",\"count\":4,\"frame_lo\":301,\"frame_hi\":302}");
    ASSERT_EQ(range["emitted"], 2) << range.dump();
    EXPECT_EQ(range["entries"][0]["frame"], 301);
    EXPECT_EQ(range["entries"][1]["frame"], 302);
    EXPECT_EQ(ask_json("{\"cmd\":\"dma_hold_ring\",\"count\":4,\"frame_hi\":0}")["emitted"], 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"dma_hold_ring\",\"count\":4,\"frame_lo\":0}")["emitted"], 4);
    // More holds than a reply without a count returns, so the answer stops at 256.
    for (int i = 0; i < 300; ++i) dma::debug_note_hold(0, 1, 1, 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"dma_hold_ring\"}")["emitted"], 256);
}

TEST_F(RingCommands, DispatchAndStackDomainTailsKeepTheNewest)
{
    power_memory_on();  // a new stack domain reads the thread pointer from RAM
    const FntraceDispatchRecord* ring = nullptr;
    // Both totals are read before recording, since other tests may already have dispatched through
    // these rings.
    const uint64_t disp_base = fntrace_dispatch_tail(&ring);
    const uint64_t sp_base = fntrace_sp_domains(nullptr);
    CPUState cpu{};
    for (uint32_t i = 0; i < 3; ++i) {
        // The stack pointer steps through 0x801F0000, 0x801E0000 and 0x801D0000, while the return
        // address and target change too, so each entry can be told apart.
        cpu.gpr[29] = 0x801F0000u - i * 0x10000;  // a new stack domain each time
        cpu.gpr[31] = 0x80030000u + i;
        fntrace_record(&cpu, 0x80050000u + i * 4);
    }
    const json disp = ask_json("{\"cmd\":\"disp_ring\",\"id\":12,\"count\":2}");
    EXPECT_EQ(disp["total"], disp_base + 3);
    ASSERT_EQ(disp["entries"].size(), 2u) << disp.dump();
    EXPECT_EQ(disp["entries"][0]["seq"], disp_base + 1);
    EXPECT_EQ(disp["entries"][0]["target"], "0x80050004");
    EXPECT_EQ(disp["entries"][0]["ra"], "0x80030001");
    EXPECT_EQ(disp["entries"][1]["sp"], "0x801D0000");
    EXPECT_EQ(ask_json("{\"cmd\":\"disp_ring\",\"count\":0}")["entries"].size(), 1u);

    const uint64_t sp_total = fntrace_sp_domains(nullptr);
    // Only the two moves between this test's own stacks are certain. Whether the first record also
    // counts as a change can depend on the stack seen before it, so the exact total is read back
    // rather than assumed.
    ASSERT_GE(sp_total, sp_base + 2);
    const json sp = ask_json("{\"cmd\":\"sp_ring\",\"id\":13,\"count\":2}");
    EXPECT_EQ(sp["total"], sp_total);
    ASSERT_EQ(sp["entries"].size(), 2u) << sp.dump();
    EXPECT_EQ(sp["entries"][0]["seq"], sp_total - 2);
    EXPECT_EQ(sp["entries"][1]["prev_sp"], "0x801E0000");
    EXPECT_EQ(sp["entries"][1]["new_sp"], "0x801D0000");
    EXPECT_EQ(sp["entries"][1]["target"], "0x80050008");
    EXPECT_EQ(sp["entries"][1]["ra"], "0x80030002");
    // The newest 64 unless asked.
    for (uint32_t i = 0; i < 70; ++i) {
        // Switching between two stacks makes every call a change of domain, so the 70 calls fill
        // both rings past the default of 64.
        cpu.gpr[29] = (i & 1) ? 0x801F0000u : 0x801C0000u;
        fntrace_record(&cpu, 0x80060000u);
    }
    EXPECT_EQ(ask_json("{\"cmd\":\"disp_ring\"}")["entries"].size(), 64u);
    EXPECT_EQ(ask_json("{\"cmd\":\"sp_ring\"}")["entries"].size(), 64u);
}

TEST_F(RingCommands, CaptureFreezeIsInForceFromItsFrame)
{
    const auto saved = s_frame_count;
    s_frame_count = 50;
    struct Case {
        int frame, frozen;
    };
    // Never set (or set back to 0), nothing is frozen.
    EXPECT_EQ(ask_json("{\"cmd\":\"capture_freeze\"}")["freeze_frame"], 0);
    // The current frame is 50, so a freeze set at 49, 50 or 1 is in force, one at 51 is still to
    // come, and 0 means none. The last case leaves 1 set, which the checks after the loop rely on.
    for (const Case& c : {Case{49, 1}, Case{0, 0}, Case{50, 1}, Case{51, 0}, Case{1, 1}}) {
        const json reply = ask_json("{\"cmd\":\"capture_freeze\",\"id\":14,\"frame\":" + std::to_string(c.frame) + "}");
        EXPECT_EQ(reply["freeze_frame"], c.frame);
        EXPECT_EQ(reply["cur_frame"], 50);
        EXPECT_EQ(reply["frozen"], c.frozen) << c.frame;
    }
    // Without a frame the one set stays.
    EXPECT_EQ(ask_json("{\"cmd\":\"capture_freeze\",\"frame\":-1}")["freeze_frame"], 1);
    EXPECT_EQ(ask_json("{\"cmd\":\"capture_freeze\"}")["freeze_frame"], 1);
    // Lifts the freeze, which would otherwise stay set for later tests.
    ask("{\"cmd\":\"capture_freeze\",\"frame\":0}");
    s_frame_count = saved;
}

TEST_F(RingCommands, FreezeCheckReportsTheWindowAndTheMachine)
{
    const json check = ask_json("{\"cmd\":\"freeze_check\",\"id\":15,\"window\":0}");
    EXPECT_EQ(check["id"], 15);
    // The window is held between 1 and 65536: 0 becomes 1 here, and 100000 is cut to 65536 below.
    EXPECT_EQ(check["window"], 1) << check.dump();
    EXPECT_EQ(check["frame_count"], s_frame_count);
    EXPECT_EQ(check["hist"], json::array());
    // The serial port's status register as it stands (never 0: the transmitter is ready).
    char stat[8];
    std::snprintf(stat, sizeof stat, "0x%04X", sio_peek_stat());
    // A zero register would make the comparison weak, since a field that was never filled in could
    // match it.
    ASSERT_NE(sio_peek_stat(), 0);
    EXPECT_EQ(check["sio_stat"], stat);
    EXPECT_EQ(ask_json("{\"cmd\":\"freeze_check\",\"window\":100000}")["window"], 65536);
    EXPECT_EQ(ask_json("{\"cmd\":\"freeze_check\"}")["window"], 256);
}

// The interrupt checks the machine made are counted; a fresh process, since
// they cannot be taken back.
TEST_F(RingCommands, FreezeCheckCountsTheInterruptChecks)
{
    // The threadsafe style runs the test program again for the child, so its check counters start
    // from zero.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child exits with 0 only if its three calls gave three checks and three dispatches. It
    // prints the reply to stderr so a failure can be read, and the empty pattern accepts any such
    // output.
    EXPECT_EXIT(
        {
            power_memory_on();
            // Full checks outside a handler: a software interrupt is raised, no line pending.
            static CPUState idle{};
            idle.cop0[cop0::SR] = idle.cop0[cop0::CAUSE] = cop0::CAUSE_SW;
            for (int i = 0; i < 3; ++i) psx_check_interrupts(&idle);
            const json check = ask_json("{\"cmd\":\"freeze_check\"}");
            std::fprintf(stderr, "%s\n", check.dump().c_str());
            std::_Exit(check["total_checks"] == 3 && check["dispatch_count"] == 3 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// Each timing record's flag bits under their own names; a sector range keeps its ends.
TEST_F(RingCommands, CdromTimingDumpSplitsTheFlagsAndKeepsTheSectorRange)
{
    cdrom_timing_reset();
    // Earlier tests of this program may have left records: the three newest are this test's.
    const uint64_t base = cdrom_timing_total();
    // Together the three values set each of the six bits exactly once: 0x01 is bit 0, 0x2A bits 1,
    // 3 and 5, and 0x14 bits 2 and 4. A flag reported under another's name therefore shows up.
    const uint8_t flags[3] = {0x01, 0x2A, 0x14};
    for (int i = 0; i < 3; ++i) {
        CdTimingRecord& r = cdrom::timing_open_record();
        r.lba = 16 + i;
        // Each time has its own thousand, so swapped fields are caught. The reply renames them:
        // scheduled is "due", start "buffer", armed "irq_arm" and exposed "intc".
        r.frame = uint32_t(40 + i);
        r.scheduled = 1000 + uint64_t(i);
        r.start = 2000 + uint64_t(i);
        r.armed = 3000 + uint64_t(i);
        r.exposed = 4000 + uint64_t(i);
        r.flags = flags[i];
    }
    const std::string text = ask("{\"cmd\":\"cdrom_timing_dump\",\"id\":16,\"tail\":3}");
    // Checked on the raw text because this reply ends in a second newline, which parsing would
    // hide.
    EXPECT_TRUE(text.ends_with("]}\n\n")) << text;
    const json all = json::parse(text, nullptr, false);
    EXPECT_EQ(all["total"], base + 3);
    ASSERT_EQ(all["entries"].size(), 3u) << text;
    const char* names[6] = {"data", "dma", "pended", "lost", "irq_armed", "intc_seen"};
    for (int i = 0; i < 3; ++i) {
        const json& e = all["entries"][i];
        EXPECT_EQ(e["seq"], base + uint64_t(i));
        EXPECT_EQ(e["lba"], 16 + i);
        EXPECT_EQ(e["frame"], 40 + i);
        EXPECT_EQ(e["due"], 1000 + i);
        EXPECT_EQ(e["buffer"], 2000 + i);
        EXPECT_EQ(e["irq_arm"], 3000 + i);
        EXPECT_EQ(e["intc"], 4000 + i);
        for (int bit = 0; bit < 6; ++bit) EXPECT_EQ(e[names[bit]], (flags[i] >> bit) & 1) << i << " " << names[bit];
    }
    // The members text is spliced in straight after the command name, so it must begin with a
    // comma.
    struct Range {
        const char* members;
        std::vector<int> lbas;
    };
    // Either end of the range may be left out. A range from 0 to 0 matches nothing, so 0 counts as
    // a real sector, and a tail of 0 is raised to 1.
    for (const Range& c : {Range{",\"tail\":3,\"lba_lo\":17,\"lba_hi\":17", {17}},
                           Range{",\"tail\":3,\"lba_lo\":17", {17, 18}}, Range{",\"tail\":3,\"lba_hi\":17", {16, 17}},
                           Range{",\"tail\":3,\"lba_lo\":0,\"lba_hi\":0", {}},
                           Range{",\"tail\":1", {18}}, Range{",\"tail\":0", {18}}}) {
        const json got = json::parse(ask(std::string("{\"cmd\":\"cdrom_timing_dump\"") + c.members + "}"), nullptr, false);
        std::vector<int> lbas;
        for (const json& e : got["entries"]) lbas.push_back(e["lba"]);
        EXPECT_EQ(lbas, c.lbas) << c.members;
    }
    // A sector of the pregap before the first track has a negative number: a range from 0 leaves it out.
    cdrom::timing_open_record().lba = -2;
    // The newest two records are sectors 18 and -2. Without a lower bound both come back, so a
    // missing bound must not be treated as 0.
    for (const Range& c : {Range{",\"tail\":2,\"lba_lo\":0", {18}}, Range{",\"tail\":2", {18, -2}}}) {
        const json got = json::parse(ask(std::string("{\"cmd\":\"cdrom_timing_dump\"") + c.members + "}"), nullptr, false);
        std::vector<int> lbas;
        for (const json& e : got["entries"]) lbas.push_back(e["lba"]);
        EXPECT_EQ(lbas, c.lbas) << c.members;
    }
    // The newest 1024 unless asked, and at most the 4096 held.
    for (int i = 0; i < 4200; ++i) cdrom::timing_open_record().lba = 100;
    EXPECT_EQ(json::parse(ask("{\"cmd\":\"cdrom_timing_dump\"}"), nullptr, false)["entries"].size(), 1024u);
    EXPECT_EQ(json::parse(ask("{\"cmd\":\"cdrom_timing_dump\",\"tail\":9000}"), nullptr, false)["entries"].size(), 4096u);
    cdrom_timing_reset();
}

}  // namespace
