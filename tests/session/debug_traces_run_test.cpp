// The diagnostic traces and watches of the real program over a loopback
// socket: the environment arms the parity, device and recorded-frame traces;
// the demo's memory-card save feeds the card read summary and data-write
// watch; the last-run report carries the interpreter report.
#include <signal.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/background_run.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

}  // namespace

TEST(DebugTracesRun, ArmedTracesAndCardWatchesRecordTheRunningDemo)
{
    const int port = debug_free_port();
    TempTree tree;
    tree.mkdir("cards");
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                            "[runtime]\ndebug_port = " +
                                std::to_string(port) + "\n");
    BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                      "PSX_EXIT_AFTER_MS=120000 PSX_DEVTRACE=1 PSX_PARITY_TRACE=1 PSX_PARITY_WATCH=0x80000108 "
                      "PSX_PARITY_TCB=0 PSX_PARITY_TRIGGER= "
                      "PSX_RECORD_FRAME=20 PSX_READ_WATCH=0,0x200000 PSX_WTRACE_BOOT_RANGES=zz");
    ASSERT_TRUE(wait_for_frame(port, run, 22).is_object()) << TempTree::read(tree.path("stderr.txt").string());
    const std::string out = TempTree::read(tree.path("stdout.txt").string());
    // A thread block of 0 follows every thread; an empty trigger keeps the default one.
    EXPECT_NE(out.find("lumivane: parity trace ARMED tcb=0x00000000 trigger=0x800CD3F8 (1 watch)\n"), std::string::npos)
        << out;
    EXPECT_NE(out.find("lumivane: device-event trace ARMED\n"), std::string::npos);
    EXPECT_NE(out.find("lumivane: PSX_WTRACE_BOOT_RANGES refused (range 1: expected hex lo-hi); no extra write-ring "
                       "ranges armed\n"),
              std::string::npos);

    // Every VBlank raises an interrupt request; the device trace holds them with rising cycles.
    const json vblanks = request(port, R"({"cmd":"devtrace_dump","src":0,"count":64})");
    ASSERT_EQ(vblanks["ok"], true) << vblanks.dump().substr(0, 300);
    ASSERT_GE(vblanks["events"].size(), 2u);
    EXPECT_EQ(vblanks["events"][0]["src"], "vblank");
    EXPECT_LT(vblanks["events"][0]["cycle"].get<uint64_t>(), vblanks["events"].back()["cycle"].get<uint64_t>())
        << vblanks.dump().substr(0, 600);
    EXPECT_EQ(request(port, R"({"cmd":"devtrace_dump","cyc_lo":5,"cyc_hi":5})")["emitted"], 0);

    // Function entries of the native boot ROM are recorded with the watched kernel word.
    const json parity = request(port, R"({"cmd":"parity_dump","count":3})");
    ASSERT_EQ(parity["count"], 3) << parity.dump().substr(0, 300);
    EXPECT_EQ(parity["entries"][0]["kind"], "dispatch");
    EXPECT_EQ(parity["entries"][0]["w"].size(), 6u);
    EXPECT_EQ(request(port, R"({"cmd":"parity_ctl","arm":0})")["armed"], 0);
    const json reset = request(port, R"({"cmd":"parity_ctl","reset":1,"arm":1})");
    EXPECT_EQ(reset["armed"], 1);
    EXPECT_EQ(reset["frozen"], 0);

    // Frame 20's word and half-word RAM reads.
    const json reads = request(port, R"({"cmd":"record_frame_dump","count":2})");
    EXPECT_EQ(reads["frame"], 20);
    EXPECT_GT(reads["total"].get<int>(), 0) << reads.dump().substr(0, 300);
    ASSERT_EQ(reads["entries"].size(), 2u);
    EXPECT_EQ(reads["entries"][0]["kind"], "ramr");

    // Cross, released, saves the square's place: the card's header frame is read first.
    EXPECT_EQ(request(port, R"({"cmd":"card_read_summary"})")["count"], 0);
    request(port, R"({"cmd":"set_input","buttons":"BFFF","frames":4})");
    json summary;
    for (int tries = 0; tries < 200; ++tries) {
        summary = request(port, R"({"cmd":"card_read_summary"})");
        if (summary.value("count", 0) >= 2) break;
        std::this_thread::sleep_for(20ms);
    }
    ASSERT_GE(summary["count"].get<int>(), 2) << summary.dump();
    EXPECT_EQ(summary["entries"][0]["sector"], 0);
    EXPECT_EQ(summary["entries"][0]["cmd"], "0x52");
    EXPECT_EQ(summary["entries"][0]["data_peek"].get<std::string>().substr(0, 4), "4D43");
    EXPECT_EQ(summary["entries"][1]["sector"], 1);
    const json writes = request(port, R"({"cmd":"card_data_writes","count":4})");
    EXPECT_GT(writes["total_seq"].get<int>(), 0) << writes.dump();
    EXPECT_EQ(writes["entries"].size(), 4u);
    EXPECT_EQ(request(port, R"({"cmd":"card_read_summary_reset"})")["ok"], true);
    EXPECT_EQ(request(port, R"({"cmd":"card_read_summary"})")["cap"], 32);

    EXPECT_TRUE(run.running());
    run.stop();
    const json report = json::parse(TempTree::read(tree.path("psx_last_run_report.json").string()), nullptr, false);
    ASSERT_TRUE(report.is_object());
    const json& interp = report["interp_detail"];
    ASSERT_TRUE(interp.contains("per_address")) << report.dump().substr(0, 400);
    EXPECT_EQ(interp["hottest_max"], 32);
    EXPECT_EQ(interp["ranges"]["kernel_end"], "0x00010000");
    EXPECT_EQ(interp["loader_miss"]["kernel"].size(), 11u);
}

// Without the other switches the parity trace follows the game's own thread
// block, freezes at its default trigger and watches the six default words; the
// device-event trace comes with it.
TEST(DebugTracesRun, ParityTraceDefaults)
{
    TempTree tree;
    const ProgramResult r = run_program(tree, "--headless --no-launcher --disc '" DEMO_DISC_DIR "/demo.cue'",
                                        "PSX_EXIT_AFTER_FRAMES=1 PSX_PARITY_TRACE=1 PSX_PARITY_WATCH=");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("lumivane: parity trace ARMED tcb=0xA000E35C trigger=0x800CD3F8 (6 watch)\n"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("lumivane: device-event trace ARMED\n"), std::string::npos) << r.out;
}
