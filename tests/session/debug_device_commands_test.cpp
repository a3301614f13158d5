// The device debug commands against the running demo: what the CD-ROM, DMA,
// timers, movie decoder, sound processor and serial port report agrees with
// what the demo's guest code did to them.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <zlib.h>

#include "tests/config/temp_tree.h"
#include "tests/session/background_run.h"
#include "tests/support/debug_client.h"

namespace {

using nlohmann::json;

// The demo playing with a debug port, past its start-up by the given frame.
class DemoDevices : public ::testing::Test {
protected:
    void start(uint64_t frame)
    {
        port = debug_free_port();
        tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                                "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                                "[runtime]\ndebug_port = " +
                                    std::to_string(port) + "\n");
        run = std::make_unique<BackgroundRun>(
            tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
            "PSX_EXIT_AFTER_MS=120000");
        ASSERT_TRUE(wait_for_frame(port, *run, frame).is_object()) << TempTree::read(tree.path("stderr.txt").string());
    }
    json ask(const std::string& line) { return request(port, line); }
    static uint32_t hex(const json& text) { return uint32_t(std::stoul(text.get<std::string>(), nullptr, 16)); }

    TempTree tree;
    int port = 0;
    std::unique_ptr<BackgroundRun> run;
};

// Little-endian words of a file's bytes from an offset.
uint32_t word_at(const std::string& bytes, size_t at)
{
    uint32_t w = 0;
    for (int i = 3; i >= 0; --i) w = w << 8 | uint8_t(bytes[at + size_t(i)]);
    return w;
}

}  // namespace

TEST_F(DemoDevices, CdromCommandsShowTheDiscTheBootRomRead)
{
    start(20);
    const json state = ask(R"({"cmd":"cdrom_state","id":3})");
    EXPECT_EQ(state["id"], 3);
    EXPECT_EQ(state["has_disc"], 1) << state.dump();
    EXPECT_EQ(state["read_hold_cycles"], 0);
    EXPECT_EQ(state["read_msf"].size(), 3u);

    // The boot ROM read the volume descriptor at sector 16: "lba" as quoted text is hexadecimal.
    const json pvd = ask(R"({"cmd":"cdrom_sector_history","count":8192,"lba":"10"})");
    ASSERT_GE(pvd["emitted"].get<int>(), 1) << pvd.dump().substr(0, 400);
    EXPECT_EQ(pvd["entries"][0]["lba"], 16);
    // Its first bytes: type 1 and "CD001".
    EXPECT_EQ(pvd["entries"][0]["hex"].get<std::string>().substr(0, 12), "014344303031");
    EXPECT_EQ(ask(R"({"cmd":"cdrom_sector_history","count":8192,"lba":10})")["emitted"], 0);

    const json commands = ask(R"({"cmd":"cdrom_command_history","count":8192})");
    bool read_seen = false, answered = false;
    for (const json& e : commands["entries"]) {
        read_seen |= e["kind"] == "exec" && (e["cmd"] == "0x06" || e["cmd"] == "0x1B");
        answered |= !e["response"].empty();
    }
    EXPECT_TRUE(read_seen);
    EXPECT_TRUE(answered);  // the response bytes the drive gave are listed
    EXPECT_EQ(ask(R"({"cmd":"cdrom_command_history","frame_lo":100,"frame_hi":50})")["emitted"], 0);

    const json dump = ask(R"({"cmd":"cdrom_sector_dump","len":5000})");
    EXPECT_LE(dump["len"].get<int>(), 2340);
    EXPECT_EQ(dump["hex"].get<std::string>().size(), 2u * dump["len"].get<size_t>());
    const json past = ask(R"({"cmd":"cdrom_sector_dump","offset":4000})");
    EXPECT_EQ(past["len"], 0);
    EXPECT_EQ(past["hex"], "");

    EXPECT_GT(ask(R"({"cmd":"cdrom_trace_dump","count":1})")["emitted"], 0);
    EXPECT_EQ(ask(R"({"cmd":"cdrom_instant_rate","n":9999})")["instant_max_per_frame"], 4096);
    EXPECT_LE(ask(R"({"cmd":"cdrom_bursts","count":1})")["bursts"].size(), 1u);
    EXPECT_GT(ask(R"({"cmd":"cdrom_timing"})")["records"].get<uint64_t>(), 0u);
    // The sector timing list: one line per piece, closed by an empty line; a
    // one-sector bound keeps only that sector's records.
    const std::string timing = debug_exchange(port, "{\"cmd\":\"cdrom_timing_dump\",\"lba_lo\":16,\"lba_hi\":16}\n");
    EXPECT_TRUE(timing.ends_with("]}\n\n")) << timing.substr(0, 300);
    const json pvd_timing = json::parse(timing, nullptr, false);
    ASSERT_GE(pvd_timing["entries"].size(), 1u) << timing.substr(0, 300);
    for (const json& e : pvd_timing["entries"]) EXPECT_EQ(e["lba"], 16);
    // The boot ROM's read of it: data in, its interrupt armed and seen, nothing pended or lost, no DMA.
    const json& pvd_read = pvd_timing["entries"][0];
    EXPECT_EQ(std::vector<int>({pvd_read["data"], pvd_read["dma"], pvd_read["pended"], pvd_read["lost"],
                                pvd_read["irq_armed"], pvd_read["intc_seen"]}),
              std::vector<int>({1, 0, 0, 0, 1, 1}))
        << pvd_read.dump();
    EXPECT_EQ(ask(R"({"cmd":"capture_freeze","frame":0})")["frozen"], 0);
    const json frozen = ask(R"({"cmd":"capture_freeze","frame":1})");
    EXPECT_EQ(frozen["frozen"], 1) << frozen.dump();
    EXPECT_EQ(ask(R"({"cmd":"capture_freeze","frame":-1})")["freeze_frame"], 1);
    // The demo keeps reading while the test asks, so the cleared history may
    // already hold a sector or two again, never the boot's many.
    const int before = ask(R"({"cmd":"cdrom_sector_history","count":8192})")["emitted"].get<int>();
    ASSERT_GT(before, 8);
    EXPECT_EQ(ask(R"({"cmd":"cdrom_sector_history_clear","id":4})"), json::parse(R"({"id":4,"ok":true})"));
    EXPECT_LT(ask(R"({"cmd":"cdrom_sector_history","count":8192})")["emitted"].get<int>(), before / 2);
}

// Interrupts, timers, DMA and the movie decoder: the EXE moved by channel 3 is
// the disc's file, and the movie the demo plays went through the decoder.
TEST_F(DemoDevices, MachineCommandsMatchTheGuestsTransfers)
{
    start(90);
    const std::string exe = TempTree::read(DEMO_DISC_DIR "/DEMO.EXE");
    ASSERT_GT(exe.size(), 0x900u);
    const json history = ask(R"({"cmd":"dma_cdrom_history","count":8192})");
    ASSERT_GT(history["total"].get<uint64_t>(), 0u);
    bool found = false;
    for (const json& e : history["entries"]) {
        if ((hex(e["start_addr"]) & 0x1FFFFF) != 0x10000 || e["completed"] != 1) continue;
        found = true;
        ASSERT_EQ(e["first_words"].size(), 16u);
        for (size_t i = 0; i < 16; ++i) EXPECT_EQ(hex(e["first_words"][i]), word_at(exe, 0x800 + 4 * i)) << i;
    }
    EXPECT_TRUE(found) << "no channel-3 transfer to the EXE's load address";

    const json regs = ask(R"({"cmd":"get_registers"})");
    const json irq = ask(R"({"cmd":"irq_state"})");
    EXPECT_EQ(irq["i_mask"], regs["i_mask"]);
    EXPECT_NE(irq["cop0_sr"], "0x00000000");
    // The named status bits are those of the status word itself.
    const uint32_t sr = uint32_t(std::stoul(irq["cop0_sr"].get<std::string>(), nullptr, 16));
    EXPECT_EQ(irq["IEc"], sr & 1);
    EXPECT_EQ(irq["IM2"], (sr >> 10) & 1);
    EXPECT_EQ(irq["BEV"], (sr >> 22) & 1);
    const json gte = ask(R"({"cmd":"gte_state"})");
    EXPECT_EQ(gte["gte_data"].size(), 32u);
    EXPECT_EQ(gte["gte_ctrl"].size(), 32u);
    const json dma = ask(R"({"cmd":"dma_state"})");
    ASSERT_EQ(dma["channels"].size(), 7u);
    EXPECT_EQ(dma["dpcr"], irq["dpcr"]);
    EXPECT_EQ(ask(R"({"cmd":"timers_state"})")["timers"].size(), 3u);
    const json vblank = ask(R"({"cmd":"vblank_rate"})");
    EXPECT_EQ(vblank["video_standard"], "NTSC");
    EXPECT_GT(vblank["cycle_paced_raise"].get<uint64_t>(), 90u);
    const json next = ask(R"({"cmd":"cycles_to_next_event"})");
    EXPECT_GT(next["cycles_to_next_event"].get<uint64_t>(), 0u);

    // The demo's start-up moved its waveforms to sound RAM on channel 4 and
    // draws through channel 2 every frame.
    const json trace = ask(R"({"cmd":"dma_trace_dump","count":512})");
    bool gpu_start = false;
    for (const json& e : trace["entries"]) gpu_start |= e["kind"] == "start" && e["ch"] == 2;
    EXPECT_TRUE(gpu_start);
    ask(R"({"cmd":"dma_trace_clear"})");
    EXPECT_LT(ask(R"({"cmd":"dma_trace_dump"})")["total"].get<uint64_t>(), trace["total"].get<uint64_t>());

    // Every delivery into guest code leaves a context record and its handler time.
    const json ctx = ask(R"({"cmd":"irqctx_ring","count":4})");
    const json exc = ask(R"({"cmd":"irq_exc_stats"})");
    EXPECT_GE(exc["deliveries"].get<uint64_t>(), ctx["total"].get<uint64_t>());
    EXPECT_EQ(exc["src"].size(), 12u);
    // The demo keeps running between the questions: the ring's total lies
    // between the counts asked before and after it.
    const json holds = ask(R"({"cmd":"dma_hold_stats"})");
    const uint64_t ring_total = ask(R"({"cmd":"dma_hold_ring","count":1})")["total"];
    const json holds_after = ask(R"({"cmd":"dma_hold_stats"})");
    EXPECT_GE(ring_total, holds["count"].get<uint64_t>());
    EXPECT_LE(ring_total, holds_after["count"].get<uint64_t>());
    // The boot ROM's sector loads, with the sectors they came from.
    const json reads = ask(R"({"cmd":"cd_read_log","tail":4})");
    ASSERT_GT(reads["total"].get<uint64_t>(), 0u) << reads.dump();
    EXPECT_GE(reads["entries"][0]["lba"].get<int>(), 16);

    const json mdec = ask(R"({"cmd":"mdec_state"})");
    EXPECT_GT(mdec["dma_in_words"].get<uint64_t>(), 0u) << mdec.dump();
    EXPECT_EQ(mdec["trace_total"], 0);
    const json mtrace = ask(R"({"cmd":"mdec_trace","seq_lo":10})");
    EXPECT_EQ(mtrace["seq_lo"], 10);
    EXPECT_EQ(mtrace["seq_hi"], 0);

    // The movie's frames went through the decoder, its sectors through the drive's data-ready
    // responses (polled by the demo, so no CD-ROM interrupt need reach the CPU).
    const json fmv = ask(R"({"cmd":"fmv_state"})");
    EXPECT_TRUE(fmv["config_path"].get<std::string>().ends_with("game.toml")) << fmv.dump();
    EXPECT_EQ(fmv["auto_skip_fmv"], 0);
    EXPECT_GT(fmv["mdec_decode_count"].get<uint32_t>(), 0u);
    EXPECT_GE(fmv["mdec_dma_out_words"].get<uint32_t>(), mdec["dma_out_words"].get<uint32_t>());
    EXPECT_GT(fmv["cd_dataready_fires"].get<uint64_t>(), 0u);
    EXPECT_EQ(fmv["pad1"], "0xFFFF");
}

// The tune starts after the opening movie, which streams for about 90 frames.
constexpr uint64_t kAfterMovie = 130;

TEST_F(DemoDevices, SoundCommandsShowTheDemosTune)
{
    start(kAfterMovie);
    // The lead plays on voice 0 from sound RAM 0x1000, the bass on voice 1.
    const json voices = ask(R"({"cmd":"spu_voices"})");
    ASSERT_EQ(voices["voices"].size(), 24u);
    EXPECT_EQ(voices["voices"][0]["start"], "0x01000");
    EXPECT_EQ(voices["voices"][23]["v"], 23);
    const json status = ask(R"({"cmd":"spu_status"})");
    EXPECT_GT(status["key_on_count"].get<int>(), 0);
    EXPECT_EQ(hex(status["ctrl"]) & 0xC000, 0xC000u) << "enabled and unmuted";
    const json events = ask(R"({"cmd":"spu_events","count":4096})");
    bool lead_on = false;
    for (const json& e : events["events"]) lead_on |= e["kind"] == "KEYON" && e["v"] == 0;
    EXPECT_TRUE(lead_on) << events.dump().substr(0, 400);

    const json ram = ask(R"({"cmd":"spu_ram","addr":"0x7FFF0","len":64})");
    EXPECT_EQ(ram["len"], 16);
    EXPECT_EQ(ask(R"({"cmd":"spu_ram","addr":"0x80000"})")["hex"], "");
    EXPECT_NE(ask(R"({"cmd":"spu_ram","addr":"0x1000","len":32})")["hex"], std::string(64, '0'));
    // The length is 16 unless given, and kept to 1..4096 bytes.
    const struct {
        const char* len;
        int bytes;
    } lengths[] = {{"", 16}, {R"(,"len":0)", 1}, {R"(,"len":-5)", 1}, {R"(,"len":5000)", 4096}};
    for (const auto& l : lengths) {
        const json got = ask(std::string(R"({"cmd":"spu_ram","addr":"0x1000")") + l.len + "}");
        EXPECT_EQ(got["len"], l.bytes) << l.len;
        EXPECT_EQ(got["hex"].get<std::string>().size(), size_t(2 * l.bytes)) << l.len;
    }

    EXPECT_GE(ask(R"({"cmd":"audio_stats"})")["taps"][0]["frames"].get<uint64_t>(), 1u);
    EXPECT_EQ(ask(R"({"cmd":"audio_wav"})")["err"], "missing path");
    EXPECT_EQ(ask(R"({"cmd":"audio_wav","path":"../out.wav"})")["ok"], false);
    const json wav = ask(R"({"cmd":"audio_wav","path":"out.wav"})");
    EXPECT_EQ(wav["ok"], true);
    EXPECT_GT(wav["frames"].get<int>(), 1) << "no count given: the whole ring";
    EXPECT_EQ(debug_exchange(port, "{\"cmd\":\"spu_events_reset\",\"id\":5}\n"), "{\"id\":5,\"ok\":true}\n\n");
    // Looping voices log on, but the ring starts again from nothing.
    EXPECT_LT(ask(R"({"cmd":"spu_events"})")["total"].get<uint64_t>(), events["total"].get<uint64_t>());
}

// The demo polls its pad each frame: 0x01 then 0x42 on the serial port, and
// nothing is pressed. Polling begins after the movie.
TEST_F(DemoDevices, SerialPortCommandsShowThePadPolls)
{
    start(kAfterMovie);
    const json state = ask(R"({"cmd":"sio_state"})");
    EXPECT_EQ(state["pad_buttons"], "0xFFFF");
    EXPECT_GT(state["tx_writes"].get<int>(), 0);
    const json trace = ask(R"({"cmd":"sio_trace","count":200})");
    ASSERT_GT(trace["count"].get<int>(), 2) << trace.dump().substr(0, 300);
    bool poll = false;
    const json& entries = trace["entries"];
    EXPECT_EQ(entries.size(), trace["count"].get<size_t>());  // the oldest asked-for entry is listed too
    for (size_t i = 0; i + 1 < entries.size(); ++i) poll |= entries[i]["tx"] == "0x01" && entries[i + 1]["tx"] == "0x42";
    EXPECT_TRUE(poll);
    const uint32_t seq = entries.back()["seq"];
    const json window = ask("{\"cmd\":\"sio_trace_window\",\"seq\":" + std::to_string(seq) + ",\"before\":2,\"after\":0}");
    EXPECT_EQ(window["emitted"], 3);
    EXPECT_EQ(window["entries"][2]["seq"], seq);
    EXPECT_EQ(ask(R"({"cmd":"sio_trace_window"})")["error"], "missing seq");
    EXPECT_GT(ask(R"({"cmd":"sio_irq_dump","count":4})")["total"].get<uint32_t>(), 0u);
    EXPECT_EQ(ask(R"({"cmd":"pace_state"})")["sio_model"], "cycle_paced");
    EXPECT_EQ(ask(R"({"cmd":"sio_burst_stats"})")["last_break_reason"], "n/a");
    EXPECT_EQ(ask(R"({"cmd":"sio_arm_audit"})")["by_device"].size(), 3u);
    const json imask = ask(R"({"cmd":"imask_trace","count":4})");
    EXPECT_GT(imask["total"].get<int>(), 0);

    // The freeze check reads the port's byte count, the interrupt and dispatch state in one line.
    const json freeze = ask(R"({"cmd":"freeze_check","window":100000})");
    EXPECT_EQ(freeze["window"], 65536);
    EXPECT_GE(freeze["sio_byte_seq"].get<uint32_t>(), seq) << freeze.dump();
    EXPECT_GT(freeze["tx_writes"].get<uint32_t>(), 0u);
    EXPECT_GT(freeze["frame_count"].get<uint64_t>(), kAfterMovie - 1);
    EXPECT_EQ(freeze["async_rfe_set"], 0);
    for (const char* key : {"async_rfe_resume_pc", "dirty_safe_resume_pc", "reach_async", "slice_block",
                            "slice_first_pc", "slice_first_insn", "slice_committed", "slice_istat", "slice_imask",
                            "slice_sr", "pczero_addr", "pczero_ra", "pczero_async_rfe", "pczero_dirty_safe"})
        EXPECT_EQ(freeze[key].get<std::string>().rfind("0x", 0), 0u) << key;
    for (const char* key : {"async_rfe_fire", "reach_dirty", "reach_traps", "slice_fired", "slice_irq_taken",
                            "slice_entry_deliverable", "pczero_count", "pczero_in_exc"})
        EXPECT_TRUE(freeze[key].is_number_unsigned()) << key;
}

// The guest kernel family: the boot ROM that runs is the one loaded, and the
// kernel records this build does not keep answer their empty shapes.
TEST_F(DemoDevices, KernelCommandsDescribeTheRunningBootRom)
{
    start(5);
    const json bios = ask(R"({"cmd":"bios_info"})");
    EXPECT_EQ(bios["ok"], true) << bios.dump();
    EXPECT_EQ(bios["loaded_wordsum"].get<std::string>().size(), 8u);
    EXPECT_EQ(ask(R"({"cmd":"hle_dump"})")["ok"], true);
    EXPECT_EQ(ask(R"({"cmd":"hle_dump","tail":4,"since":999999999})")["entries"], json::array());
    const json tty = ask(R"({"cmd":"guest_tty_dump","tail":0})");
    EXPECT_EQ(tty["hex"], "");
    const json evcb = ask(R"({"cmd":"evcb_snapshot"})");
    ASSERT_TRUE(evcb["snapshot"].is_object()) << evcb.dump();
    EXPECT_EQ(evcb["snapshot"]["entry_count"].get<uint32_t>(),
              std::min(evcb["snapshot"]["evcb_total_bytes"].get<uint32_t>() / 28, 32u));
    EXPECT_EQ(ask(R"({"cmd":"unknown_dispatch_log","tail":0})")["summary"], json::array());
    EXPECT_EQ(ask(R"({"cmd":"evcb_walk_stats"})")["ring_cap"], 4096);
    const json contexts = ask(R"({"cmd":"thread_ctx_ring","count":0})");
    EXPECT_EQ(contexts["entries"], json::array());
    EXPECT_EQ(contexts["available"], std::min(contexts["total"].get<uint64_t>(), uint64_t(256)));
    EXPECT_EQ(ask(R"({"cmd":"sreg_trace_stats"})")["capacity"], 262144);
    EXPECT_EQ(ask(R"({"cmd":"card_trace_dump","count":100000,"addr_hi":"1"})"),
              json::parse(R"({"id":0,"ok":true,"total":0,"count":65536,"filtered":1,"entries":[]})"));
    EXPECT_EQ(ask(R"({"cmd":"sio_ctrl_reg_window","byte_seq":5})")["byte_seq"], 5);
    EXPECT_EQ(ask(R"({"cmd":"restore_trace_window"})")["error"], "missing byte_seq");
}

// The overlay family: the regions the guest wrote since boot (its stack at
// least) are dumped to files named by the CRC of their bytes; the loader rescans.
TEST_F(DemoDevices, OverlayCommandsListDumpAndRescan)
{
    start(5);
    const json dump = ask(R"({"cmd":"overlay_dump","lo":"0x10000","dir":"regions"})");
    ASSERT_GE(dump["regions"].size(), 1u) << dump.dump();
    bool stack_found = false;
    for (const json& region : dump["regions"]) {
        const std::string bytes = TempTree::read(tree.path("regions/" + region["file"].get<std::string>()).string());
        ASSERT_EQ(bytes.size(), region["size"].get<size_t>());
        const uint32_t crc = uint32_t(crc32(0, reinterpret_cast<const Bytef*>(bytes.data()), uInt(bytes.size())));
        EXPECT_EQ(hex(region["crc32"]), crc);
        const uint32_t addr = hex(region["addr"]);
        stack_found |= addr <= 0x1FF000 && addr + bytes.size() >= 0x1FF000;
    }
    EXPECT_TRUE(stack_found) << dump.dump();
    EXPECT_EQ(ask(R"({"cmd":"overlay_dump","lo":"0x7FFFFFF","dir":"empty"})")["regions"], json::array());
    EXPECT_EQ(ask(R"({"cmd":"overlay_dump","dir":"../outside"})")["ok"], false);
    EXPECT_FALSE(std::filesystem::exists(tree.root().parent_path() / "outside"));

    EXPECT_EQ(ask(R"({"cmd":"overlay_rescan","id":2})"), json::parse(R"({"id":2,"ok":true})"));
    EXPECT_TRUE(ask(R"({"cmd":"overlay_candidates"})")["candidates"].is_array());
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_event_granularity","mode":"CONSERVATIVE"})")["event_granularity"], "normal");
    EXPECT_EQ(ask(R"({"cmd":"overlay_native_event_granularity"})")["error"], "missing mode (conservative|normal)");
    EXPECT_EQ(ask(R"({"cmd":"overlay_static_entries"})")["ok"], false);
}
