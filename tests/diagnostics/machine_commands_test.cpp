// The machine commands over a real socket: the interrupt lines and the CPU's
// interrupt bits, video timing, the root counters, the DMA channels and their
// rings, the movie decoder and the GTE registers, as the devices hold them.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/timers.h"
#include "runtime/hw/video_timing.h"
#include "tests/support/polled_debug_server.h"

namespace {

using nlohmann::json;

// Fixture for the tests below: it sends a request through the polled server and parses the answer.
// The third argument of json::parse turns exceptions off, so a malformed reply comes back as a
// discarded value, which the poll-hack test tells apart with is_object().
struct MachineCommands : PolledDebugServer {
    static json ask_json(const std::string& request) { return json::parse(ask(request), nullptr, false); }
};

// Formats a word the way the replies print registers, zero-padded with upper-case digits, so
// expected strings can be built from live values: 13 gives "0x0000000D". The ten characters and
// the terminator fit the 16-byte buffer.
std::string hex8(uint32_t v)
{
    char t[16];
    std::snprintf(t, sizeof t, "0x%08X", v);
    return t;
}

// Sets the interrupt registers directly, walks the status register through chosen bit patterns,
// then compares each reply field with what was set or with what the DMA and timer getters return.
TEST_F(MachineCommands, IrqStateNamesTheLinesAndTheStatusBits)
{
    // The interrupt registers outlive this test, so their values are kept here and written back on
    // the last line.
    const uint32_t stat = interrupts_get_stat(), mask = interrupts_get_mask();
    // The two values differ in bit 2: 0x00D & 0x009 is 0x009, so "pending" has to drop a line that
    // is raised but masked.
    interrupts_set_registers(0x00D, 0x009);
    CPUState cpu{};
    // Each status bit alone, then all three together (0x00400401 is bits 22, 10 and 0), then the
    // complement 0xFFBFFBFE, where every other bit is set and the three fields still have to read
    // 0. A reply that looked at a neighbouring bit would fail the last case.
    const struct {
        uint32_t sr;
        int iec, im2, bev;
    } cases[] = {{0, 0, 0, 0}, {1u << 0, 1, 0, 0}, {1u << 10, 0, 1, 0}, {1u << 22, 0, 0, 1},
                 {0x00400401u, 1, 1, 1}, {0xFFBFFBFEu, 0, 0, 0}};
    // The commands read the CPU through this global pointer. It refers to a local object, so it
    // has to be cleared before the test returns.
    debug_cpu_ptr = &cpu;
    for (const auto& c : cases) {
        cpu.cop0[cop0::SR] = c.sr;
        const json r = ask_json("{\"cmd\":\"irq_state\",\"id\":9}");
        EXPECT_EQ(r["id"], 9);
        EXPECT_EQ(r["i_stat"], "0x0000000D");
        EXPECT_EQ(r["i_mask"], "0x00000009");
        EXPECT_EQ(r["pending"], "0x00000009");
        EXPECT_EQ(r["cop0_sr"], hex8(c.sr));
        EXPECT_EQ(r["IEc"], c.iec) << hex8(c.sr);
        EXPECT_EQ(r["IM2"], c.im2) << hex8(c.sr);
        EXPECT_EQ(r["BEV"], c.bev) << hex8(c.sr);
        EXPECT_EQ(r["dpcr"], hex8(dma_get_dpcr()));
        EXPECT_EQ(r["dicr"], hex8(dma_get_dicr()));
    }
    // With no CPU attached the command still answers, giving a zero status register. The last case
    // left 0xFFBFFBFE in the local CPU, so a zero cannot be a leftover from it.
    debug_cpu_ptr = nullptr;
    EXPECT_EQ(ask_json("{\"cmd\":\"irq_state\"}")["cop0_sr"], "0x00000000");

    const json next = ask_json("{\"cmd\":\"cycles_to_next_event\"}");
    EXPECT_EQ(next["i_stat"], "0x0000000D");
    EXPECT_EQ(next["i_mask"], "0x00000009");
    // The expected distance is asked of the counters directly, with the same mask 0x009 that the
    // interrupt registers hold at this point.
    EXPECT_EQ(next["timers"], timers_cycles_to_irq(0x009));
    interrupts_set_registers(stat, mask);
}

// Switches the video standard both ways and compares the reply with the timing globals. The counts
// and the standard are process-wide, so they are saved first and put back at the end.
TEST_F(MachineCommands, VblankRateShowsTheVideoStandard)
{
    const int32_t was_pal = psx_video_timing_is_pal();
    const uint64_t raised = g_vblank_raise_count, delivered = g_vblank_deliver_count;
    // Raised and delivered get different counts, so a reply that swapped the two fields would be
    // noticed.
    g_vblank_raise_count = 1234;
    g_vblank_deliver_count = 1200;
    // PAL comes first and NTSC second, so at least one pass really changes the standard, whichever
    // one was set before the test.
    for (int pal : {1, 0}) {
        psx_video_timing_set_pal(pal);
        const json r = ask_json("{\"cmd\":\"vblank_rate\",\"id\":2}");
        EXPECT_EQ(r["video_standard"], pal ? "PAL" : "NTSC");
        EXPECT_EQ(r["cycle_paced_raise"], 1234);
        EXPECT_EQ(r["delivered"], 1200);
        EXPECT_EQ(r["vblank_cycles"], g_psx_vblank_cycles);
        EXPECT_EQ(r["hblank_cycles"], g_psx_hblank_cycles);
        EXPECT_EQ(r["lines_per_frame"], pal ? 314 : 263);
        EXPECT_EQ(r["video_standard_changes"], psx_video_timing_generation());
    }
    psx_video_timing_set_pal(was_pal);
    g_vblank_raise_count = raised;
    g_vblank_deliver_count = delivered;
}

// The poll hack is switched once a process: in a process of its own that
// switches it on, every thousandth status read raises VBlank and is counted.
TEST_F(MachineCommands, VblankRateCountsThePollHackRaises)
{
    // The threadsafe style runs the test program anew for the child instead of just forking, so
    // the child does not inherit a poll-hack switch this process has already settled.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The variable has to be set before the first status read. 2000 reads at one raise per
    // thousand give 2. The parent sees just the exit status, so the child turns its check into 0
    // or 1; is_object() comes first so that a broken reply ends as 1. _Exit leaves without running
    // destructors or exit handlers.
    EXPECT_EXIT(
        {
            setenv("PSX_POLLHACK_VBLANK", "1", 1);
            gpu_init();
            for (int i = 0; i < 2000; ++i) gpu_read_gpustat();
            const json r = ask_json("{\"cmd\":\"vblank_rate\"}");
            std::_Exit(r.is_object() && r["pollhack_raise"] == 2 ? 0 : 1);
        },
        ::testing::ExitedWithCode(0), "");
}

// Writes a different register of each counter through its bus address and looks for the value
// under the right channel and field. The counters are initialised before and after, so no setting
// leaks in or out.
TEST_F(MachineCommands, TimersStateListsTheThreeCounters)
{
    timers_init();
    timers_write(0x1F801108, 0x1234);  // counter 0 target
    timers_write(0x1F801114, 0x0158);  // counter 1 mode
    timers_write(0x1F801128, 0xBEEF);  // counter 2 target
    timers_write(0x1F801120, 0x0042);  // counter 2 value
    const json r = ask_json("{\"cmd\":\"timers_state\",\"id\":4}");
    EXPECT_EQ(r["id"], 4);
    ASSERT_EQ(r["timers"].size(), 3u);
    for (int c = 0; c < 3; ++c) EXPECT_EQ(r["timers"][c]["ch"], c);
    EXPECT_EQ(r["timers"][0]["target"], 0x1234);
    EXPECT_EQ(r["timers"][2]["target"], 0xBEEF);
    EXPECT_EQ(r["timers"][2]["counter"], 0x42);
    // The mode of counter 1 is read back from the device rather than taken as the 0x0158 written,
    // since a mode register need not read back as it was stored. The reply shows its low 16 bits,
    // hence the mask and the four digits.
    uint16_t v = 0, t = 0;
    uint32_t mode = 0;
    uint64_t irqs = 0;
    timers_get_debug(1, &v, &t, &mode, &irqs);
    char text[16];
    std::snprintf(text, sizeof text, "0x%04X", mode & 0xFFFF);
    EXPECT_EQ(r["timers"][1]["mode"], text);
    EXPECT_EQ(r["timers"][1]["mode"].get<std::string>().size(), 6u);
    timers_init();
}

// Follows the DMA registers, the list of cancelled walks and the trace ring in one run. The
// sequence numbers build on each other: a trace record added or removed early in the test shifts
// every total and "seq" expected after it.
TEST_F(MachineCommands, DmaStateAndTraceFollowTheRegisterWrites)
{
    dma_init();
    dma_debug_clear_trace();
    // The trace stamps its records with the current frame; the start record below is expected to
    // carry 40.
    s_frame_count = 40;
    dma_write(0x1F8010F0, 0x07654321);                 // DPCR
    dma_write(0x1F8010A0, 0x00123454);                 // channel 2 MADR
    dma_write(0x1F8010A4, 0x00100010);                 // channel 2 BCR
    dma_write(0x1F8010E0, 0x00001000);                 // channel 6 MADR
    const json state = ask_json("{\"cmd\":\"dma_state\",\"id\":3}");
    EXPECT_EQ(state["id"], 3);
    EXPECT_EQ(state["dpcr"], "0x07654321");
    ASSERT_EQ(state["channels"].size(), 7u);
    for (int ch = 0; ch < 7; ++ch) EXPECT_EQ(state["channels"][ch]["ch"], ch);
    EXPECT_EQ(state["channels"][2]["madr"], "0x00123454");
    EXPECT_EQ(state["channels"][2]["bcr"], "0x00100010");
    EXPECT_EQ(state["channels"][6]["madr"], "0x00001000");
    // Address and block registers were written but no channel control register was, so channel 2
    // holds its values without running.
    EXPECT_EQ(state["channels"][2]["active"], 0);
    EXPECT_TRUE(state["gpu_ot"].is_object());
    EXPECT_EQ(state["gpu_ot_cancels"], json::array());

    // Cancelled list walks: the last eight, oldest first.
    DmaGpuOtStats ot{};
    // The checks on a partly filled list count on no walk having been cancelled earlier. The count
    // taken here decides whether they run; the final check after ten cancels holds either way.
    dma_debug_get_gpu_ot_stats(&ot);
    const uint32_t cancels_before = ot.cancel_count;
    // Asks for the state again at each call and collects the program counters of the cancelled
    // walks in reply order.
    auto cancel_pcs = [&] {
        std::vector<std::string> pcs;
        const json reply = ask_json("{\"cmd\":\"dma_state\"}");
        for (const json& c : reply["gpu_ot_cancels"]) pcs.push_back(c["pc"]);
        return pcs;
    };
    const uint32_t last_store = g_debug_last_store_pc;
    // Each cancelled walk is recorded with the last store's program counter, so giving walk i the
    // value 0x80020000 + 4 * i makes its place in the list readable. The argument false marks the
    // walk as cancelled.
    for (uint32_t i = 0; i < 10; ++i) {
        g_debug_last_store_pc = 0x80020000u + 4 * i;
        dma::debug_note_walk_end(false);
        if (i == 2 && cancels_before == 0) {
            EXPECT_EQ(cancel_pcs(), (std::vector<std::string>{"0x80020000", "0x80020004", "0x80020008"}));
        }
        if (i == 7 && cancels_before == 0) {
            EXPECT_EQ(cancel_pcs().size(), 8u);
        }
        if (i == 8 && cancels_before == 0) {
            // Nine cancelled: the first has left the eight kept.
            const std::vector<std::string> pcs = cancel_pcs();
            ASSERT_EQ(pcs.size(), 8u);
            EXPECT_EQ(pcs.front(), "0x80020004");
            EXPECT_EQ(pcs.back(), "0x80020020");
        }
    }
    g_debug_last_store_pc = last_store;
    std::vector<std::string> newest8;
    // Ten cancels with eight kept leave walks 2 to 9, that is 0x80020008 to 0x80020024.
    for (uint32_t i = 2; i < 10; ++i) newest8.push_back(hex8(0x80020000u + 4 * i));
    EXPECT_EQ(cancel_pcs(), newest8);

    // A start and completion on channel 2, a DICR write, and a record of no known kind.
    dma::debug_note(DMA_TRACE_START, 2, 16, 0, 0);
    dma::debug_note(DMA_TRACE_COMPLETE, 2, 16, 0, 0);
    dma_write(0x1F8010F4, 0x00840000);
    dma::debug_note(0x99, 6, 0, 0, 0);
    const json trace = ask_json("{\"cmd\":\"dma_trace_dump\",\"id\":5}");
    EXPECT_EQ(trace["id"], 5);
    // Four records, though more registers than DICR were written since the trace was cleared: the
    // DPCR, MADR and BCR writes and the walk ends left no record in this ring.
    EXPECT_EQ(trace["total"], 4);
    EXPECT_EQ(trace["oldest"], 0);
    ASSERT_EQ(trace["emitted"], 4);
    ASSERT_EQ(trace["entries"].size(), 4u);
    std::vector<std::string> kinds;
    for (const json& e : trace["entries"]) kinds.push_back(e["kind"]);
    EXPECT_EQ(kinds, (std::vector<std::string>{"start", "complete", "write", "unknown"}));
    // The call that made this record passed the channel and 16 words but no register values; madr,
    // bcr and dpcr come from the channel's registers as they stood when it was noted.
    const json& start = trace["entries"][0];
    EXPECT_EQ(start["seq"], 0);
    EXPECT_EQ(start["frame"], 40);
    EXPECT_EQ(start["ch"], 2);
    EXPECT_EQ(start["words"], 16);
    EXPECT_EQ(start["madr"], "0x00123454");
    EXPECT_EQ(start["bcr"], "0x00100010");
    EXPECT_EQ(start["dpcr"], "0x07654321");
    // Compared with the register as it reads now, not with the 0x00840000 written, because DICR
    // need not read back what was stored.
    EXPECT_EQ(trace["entries"][2]["dicr_after"], hex8(dma_get_dicr()));
    EXPECT_EQ(trace["entries"][3]["ch"], 6);
    // A count selects from the newest end: one record gives seq 3 and two start at seq 2. The
    // order inside the reply stays oldest first.
    const json one = ask_json("{\"cmd\":\"dma_trace_dump\",\"count\":1}");
    ASSERT_EQ(one["entries"].size(), 1u);
    EXPECT_EQ(one["entries"][0]["seq"], 3);
    EXPECT_EQ(ask_json("{\"cmd\":\"dma_trace_dump\",\"count\":0}")["emitted"], 1) << "at least one";
    EXPECT_EQ(ask_json("{\"cmd\":\"dma_trace_dump\",\"count\":2}")["entries"][0]["seq"], 2);

    // Past the ring the oldest records are gone; a count stops at the ring's size.
    for (uint32_t i = 0; i < 16384 + 10; ++i) dma::debug_note(DMA_TRACE_START, 6, i, 0, 0);
    // The 4 records from before and 16394 new ones make 16398, which is 16384 + 14. The ring keeps
    // 16384, so seq 14 is the oldest left, and the last record carries the loop's final i, 16393.
    const json full = ask_json("{\"cmd\":\"dma_trace_dump\",\"count\":999999}");
    EXPECT_EQ(full["total"], 16384 + 14);
    EXPECT_EQ(full["oldest"], 14);
    EXPECT_EQ(full["emitted"], 16384);
    EXPECT_EQ(full["entries"][0]["seq"], 14);
    EXPECT_EQ(full["entries"][16383]["words"], 16384 + 9);
    // Without a count the reply is limited to 256 records, even though the ring is full.
    EXPECT_EQ(ask_json("{\"cmd\":\"dma_trace_dump\"}")["emitted"], 256);

    EXPECT_EQ(ask("{\"cmd\":\"dma_trace_clear\",\"id\":6}"), "{\"id\":6,\"ok\":true}\n");
    // Clearing also sets the total back to zero, so numbering begins again, not just the list.
    const json cleared = ask_json("{\"cmd\":\"dma_trace_dump\"}");
    EXPECT_EQ(cleared["total"], 0);
    EXPECT_EQ(cleared["entries"], json::array());
    dma_init();
}

// One CD-ROM transfer of n words from the address, begun and ended in the frame.
void cdrom_transfer(uint32_t frame, uint32_t address, uint32_t words)
{
    // The order matters: the frame is set before begin and end so both stamps take it, and the
    // address register is written before begin because the history takes the start address from
    // there.
    s_frame_count = frame;
    dma_write(0x1F8010B0, address);
    dma::debug_cdrom_begin(words);
    dma::debug_cdrom_end(true);
}

// Builds a small history with known frames and lengths, tries the selection rules on it, then
// fills the ring past its size.
TEST_F(MachineCommands, CdromHistoryPicksByFrameAndFromEitherEnd)
{
    power_memory_on();
    dma_init();
    dma_debug_clear_cdrom_history();
    // The cleared history holds nothing, not its zeroed first slot.
    EXPECT_EQ(ask_json("{\"cmd\":\"dma_cdrom_history\",\"id\":7}"),
              json::parse("{\"id\":7,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[],\"emitted\":0}"));
    // Each word carries its own index, so the sampled words show which part of the transfer they
    // came from. The writes go to 0x80040000, the cached view of the physical address 0x00040000
    // given to the channel.
    for (uint32_t i = 0; i < 20; ++i) psx_write_word(0x80040000u + 4 * i, 0xC0DE0000u + i);
    // Frames 10 to 14 become seq 0 to 4, with 14 to 18 words each.
    for (uint32_t f = 10; f < 15; ++f) cdrom_transfer(f, 0x00040000, 4 + f);

    const json all = ask_json("{\"cmd\":\"dma_cdrom_history\",\"id\":8}");
    EXPECT_EQ(all["id"], 8);
    EXPECT_EQ(all["total"], 5);
    EXPECT_EQ(all["oldest"], 0);
    EXPECT_EQ(all["emitted"], 5);
    ASSERT_EQ(all["entries"].size(), 5u);
    // The last transfer has 18 words. Sixteen are sampled at either end, so the samples overlap:
    // the first run is words 0 to 15 and the last is words 2 to 17, which ends in 0xC0DE0011.
    const json& e = all["entries"][4];
    EXPECT_EQ(e["seq"], 4);
    EXPECT_EQ(e["frame_start"], 14);
    EXPECT_EQ(e["frame_end"], 14);
    EXPECT_EQ(e["start_addr"], "0x00040000");
    EXPECT_EQ(e["requested_words"], 18);
    EXPECT_EQ(e["moved_words"], 18);
    EXPECT_EQ(e["completed"], 1);
    ASSERT_EQ(e["first_words"].size(), 16u);
    EXPECT_EQ(e["first_words"][0], "0xC0DE0000");
    EXPECT_EQ(e["last_words"][15], "0xC0DE0011");

    // A count takes from the oldest matching entry, or from the newest end with "newest", and the
    // list stays in ascending order both ways. A count of 0 is raised to 1. Both frame bounds are
    // inclusive, and an upper bound of 0 is a real bound that matches nothing here, not an absent
    // one.
    const struct {
        const char* members;
        std::vector<int> seqs;
    } cases[] = {
        {"\"count\":2", {0, 1}},
        {"\"count\":2,\"newest\":1", {3, 4}},
        {"\"count\":9,\"newest\":1", {0, 1, 2, 3, 4}},
        {"\"count\":0", {0}},
        {"\"frame_lo\":12", {2, 3, 4}},
        {"\"frame_hi\":11", {0, 1}},
        {"\"frame_lo\":12,\"frame_hi\":12", {2}},
        {"\"frame_lo\":0,\"frame_hi\":10", {0}},
        {"\"frame_lo\":13,\"count\":1", {3}},
        {"\"frame_hi\":0", {}},
        {"\"frame_lo\":15", {}},
    };
    for (const auto& c : cases) {
        const json r = ask_json(std::string("{\"cmd\":\"dma_cdrom_history\",") + c.members + "}");
        std::vector<int> seqs;
        for (const json& entry : r["entries"]) seqs.push_back(entry["seq"]);
        EXPECT_EQ(seqs, c.seqs) << c.members;
        EXPECT_EQ(r["emitted"], c.seqs.size()) << c.members;
    }

    // With the five before, 8192 more transfers make 8197. The ring holds 8192, so seq 5 is the
    // oldest, and a count of 1 returns it because counting starts from that end.
    for (uint32_t i = 0; i < 8192; ++i) cdrom_transfer(20, 0x00040000, 1);
    const json full = ask_json("{\"cmd\":\"dma_cdrom_history\",\"count\":1}");
    EXPECT_EQ(full["total"], 8197);
    EXPECT_EQ(full["oldest"], 5);
    EXPECT_EQ(full["entries"][0]["seq"], 5);
    EXPECT_EQ(ask_json("{\"cmd\":\"dma_cdrom_history\",\"count\":99999}")["emitted"], 8192);
    EXPECT_EQ(ask_json("{\"cmd\":\"dma_cdrom_history\"}")["emitted"], 256);
    dma_debug_clear_cdrom_history();
    dma_init();
}

// Checks the replies of the movie decoder and the GTE against the device state, then the argument
// handling of several dump commands.
TEST_F(MachineCommands, DecoderAndGteRepliesCarryTheirState)
{
    mdec_init();
    mdec_write(0x1F801820, 0x40000001);  // colour quantisation tables follow
    const json m = ask_json("{\"cmd\":\"mdec_state\",\"id\":4}");
    EXPECT_EQ(m["id"], 4);
    EXPECT_EQ(m["command"], "0x40000001");
    // The expected figures are read from the decoder itself, so the test does not depend on how
    // many halfwords the command asks for.
    MdecDebugState d{};
    mdec_debug_get_state(&d);
    EXPECT_EQ(m["expected_halfwords"], d.expected);
    EXPECT_EQ(m["busy"], d.busy);
    EXPECT_EQ(m["trace_total"], 0);
    EXPECT_EQ(ask("{\"cmd\":\"mdec_trace_clear\",\"id\":2}"), "{\"id\":2,\"ok\":true}\n");
    // Without an event ring the window is cut to nothing held.
    EXPECT_EQ(ask_json("{\"cmd\":\"mdec_trace\",\"id\":1,\"seq_lo\":\"10\",\"seq_hi\":\"0x20\"}"),
              json::parse("{\"id\":1,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":10,\"seq_hi\":0,\"entries\":[],"
                          "\"emitted\":0}"));
    EXPECT_EQ(ask_json("{\"cmd\":\"mdec_trace\",\"seq_lo\":\"\"}")["seq_lo"], 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"mdec_trace\",\"seq_hi\":\"\"}")["seq_lo"], 0);
    // A bound left out is the unasked one, whatever the request before gave.
    EXPECT_EQ(ask_json("{\"cmd\":\"mdec_trace\",\"seq_lo\":\"0x7\",\"seq_hi\":\"0x9\"}")["seq_lo"], 7);
    EXPECT_EQ(ask_json("{\"cmd\":\"mdec_trace\"}")["seq_lo"], 0);
    mdec_init();

    EXPECT_EQ(ask("{\"cmd\":\"gte_state\",\"id\":3}"), "{\"id\":3,\"ok\":false,\"error\":\"no cpu\"}\n");
    // Both banks get values made of a bank prefix and the index, so a swapped bank or a shifted
    // index would show: control 31 is 0x101F and data 0 is 0x2000.
    CPUState cpu{};
    for (int i = 0; i < 32; ++i) {
        cpu.gte_ctrl[i] = 0x1000u + uint32_t(i);
        cpu.gte_data[i] = 0x2000u + uint32_t(i);
    }
    debug_cpu_ptr = &cpu;
    const json gte = ask_json("{\"cmd\":\"gte_state\"}");
    // Cleared as soon as the reply is in, ahead of the assertions that can leave the test early
    // while the pointer still refers to the local CPU.
    debug_cpu_ptr = nullptr;
    ASSERT_EQ(gte["gte_ctrl"].size(), 32u);
    ASSERT_EQ(gte["gte_data"].size(), 32u);
    EXPECT_EQ(gte["gte_ctrl"][31], "0x0000101F");
    EXPECT_EQ(gte["gte_data"][0], "0x00002000");
    EXPECT_EQ(gte["gte_exec"], gte_get_exec_count());

    // An absent and a negative frame give the same error, while frame 0 is a valid request. The
    // offset below is treated differently: a negative one becomes 0 instead of an error.
    EXPECT_EQ(ask_json("{\"cmd\":\"gpu_frame_dump\"}")["error"], "missing frame");
    EXPECT_EQ(ask_json("{\"cmd\":\"gpu_frame_dump\",\"frame\":-1}")["error"], "missing frame");
    EXPECT_EQ(ask_json("{\"cmd\":\"gpu_frame_dump\",\"frame\":0}")["frame"], 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"gte_intpl_dump\",\"offset\":-5}")["offset"], 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"gte_intpl_dump\",\"offset\":7}")["offset"], 7);
    EXPECT_EQ(ask_json("{\"cmd\":\"gte_intpl_dump\"}")["offset"], 0);
    EXPECT_EQ(ask_json("{\"cmd\":\"gpu_ring_stats\",\"id\":2}")["id"], 2);
    EXPECT_EQ(ask_json("{\"cmd\":\"gte_ring_dump\",\"id\":2}")["id"], 2);
}

}  // namespace
