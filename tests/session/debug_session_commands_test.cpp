// The debug server's disc, loading, menu, save-state, memory-card, dirty-RAM,
// function-trace and dispatch commands against the running demo.
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/background_run.h"
#include "tests/support/debug_client.h"

namespace {

using nlohmann::json;
using namespace std::chrono_literals;

// Runs the real program in the background and checks its debug server's JSON replies, one request
// line at a time. start() writes the configuration, launches the run and waits for it, so it must
// come before ask() and raw(), which use the port it picked. Both tests talk to one living
// program. Its tray log, menu and trace settings carry over from command to command, so many
// expected values depend on the order of the requests above them.
class DemoSessionCommands : public ::testing::Test {
protected:
    // The text in discs lands between [game] and [recompiler]: a bare "discs = [...]" line becomes
    // a key of [game], while text that opens with its own table header starts a new table there.
    void start(const std::string& discs)
    {
        // The port is chosen before the file is written because the program's configuration and
        // the test's requests must name the same number.
        port = debug_free_port();
        tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                                "entry_pc = \"80010000\"\ntext_size = \"90000\"\n" +
                                    discs + "[recompiler]\nseeds = \"s\"\n[runtime]\ndebug_port = " +
                                    std::to_string(port) + "\n");
        // A disc chosen from the menu is saved in the settings beside the program: a copy keeps them the run's own.
        run = std::make_unique<BackgroundRun>(
            tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
            "PSX_EXIT_AFTER_MS=120000", copy_program(tree).string());
        // No command goes out until wait_for_frame has returned an object for frame 10; otherwise
        // the program's stderr becomes the failure text.
        ASSERT_TRUE(wait_for_frame(port, *run, 10).is_object()) << TempTree::read(tree.path("stderr.txt").string());
    }
    json ask(const std::string& line) { return request(port, line); }
    // The newline that ends a request is added here. The reply comes back as unparsed text with
    // its own newline, for checks on exact wording and key order.
    std::string raw(const std::string& line) { return debug_exchange(port, line + "\n"); }

    // Members are destroyed in reverse order, so run goes first, while the directory it works in
    // still exists. Keep tree declared above it.
    TempTree tree;
    int port = 0;
    std::unique_ptr<BackgroundRun> run;
};

}  // namespace

TEST_F(DemoSessionCommands, DiscLoadingAndMenuCommandsDriveTheTrayAndQuitEndsTheRun)
{
    start("discs = [\"" DEMO_DISC_DIR "/demo.cue\", \"" DEMO_DISC_DIR "/demo2.cue\"]\n");

    // The boot ROM read the volume descriptor: every listed transfer is of sector 16.
    const json pvd = ask(R"({"cmd":"cd_read_log","tail":100000,"lba_lo":16,"lba_hi":16})");
    // This check must be fatal, because entries[0] is read below and an empty list has no such
    // element.
    ASSERT_GE(pvd["entries"].size(), 1u) << pvd.dump();
    for (const json& e : pvd["entries"]) EXPECT_EQ(e["lba"], 16);
    EXPECT_GE(pvd["count"].get<int>(), int(pvd["entries"].size()));
    EXPECT_EQ(pvd["entries"][0]["size"], 2048);

    // An n of 0 only asks: it reports the roster and the current disc, numbered from 1, and adds
    // no tray event, as the total of 2 further down shows.
    const json roster = ask(R"({"cmd":"disc_select","n":0})");
    ASSERT_EQ(roster["ok"], true) << roster.dump();
    EXPECT_EQ(roster["count"], 2);
    EXPECT_EQ(roster["selected"], 1);
    EXPECT_EQ(roster["has_disc"], true);
    EXPECT_GT(roster["sectors"].get<int>(), 0);
    // The roster holds two discs, so 5 is refused and disc 1 stays selected. The refusal still
    // enters the tray log as its first event.
    const json beyond = ask(R"({"cmd":"disc_select","n":5})");
    EXPECT_EQ(beyond["ok"], false);
    EXPECT_EQ(ask(R"({"cmd":"disc_tray_log"})")["events"].back()["result"], "out_of_range");
    EXPECT_EQ(ask(R"({"cmd":"runtime_menu","op":"status"})")["last_result"], 2);  // the newest event's code
    EXPECT_EQ(ask(R"({"cmd":"disc_select","n":2})")["selected"], 2);
    // The save states follow the selected disc into its own scope.
    ASSERT_EQ(ask(R"({"cmd":"savestate","op":"save","slot":0})")["ok"], true);
    std::string saved;
    // The save command answers before the file need exist, so the directory is searched up to 200
    // times, 50 ms apart, about 10 seconds. A timeout leaves the name empty and fails the "_disc2"
    // check below.
    for (int i = 0; i < 200 && saved.empty(); ++i) {
        for (const auto& e : std::filesystem::recursive_directory_iterator(tree.root()))
            if (e.path().filename().string().find("_slot00.") != std::string::npos)
                saved = e.path().filename().string();
        if (saved.empty()) std::this_thread::sleep_for(50ms);
    }
    EXPECT_NE(saved.find("_disc2"), std::string::npos) << saved;
    const json log = ask(R"({"cmd":"disc_tray_log"})");
    // The two events are the refused 5 and the accepted 2.
    EXPECT_EQ(log["total"], 2) << log.dump();
    EXPECT_EQ(log["events"][1]["origin"], "debug_select");
    EXPECT_EQ(log["events"][1]["result"], "ok");
    EXPECT_EQ(log["events"][1]["to"], 2);
    // Reinserting adds the third tray event, which the menu's tray_events counts below.
    EXPECT_EQ(ask(R"({"cmd":"cd_reinsert"})")["ok"], true);
    EXPECT_EQ(ask(R"({"cmd":"disc_tray_log"})")["events"].back()["origin"], "debug_reinsert");

    // The runtime menu: a button outside the menu's range is ignored but answered.
    const json opened = ask(R"({"cmd":"runtime_menu","op":"open"})");
    EXPECT_EQ(opened["open"], true) << opened.dump();
    EXPECT_EQ(ask(R"({"cmd":"runtime_menu","op":"input","button":9})")["ok"], true);
    // This moves the menu's choice to disc 1 while disc 2 stays mounted, which the reply to
    // "close" confirms.
    EXPECT_EQ(ask(R"({"cmd":"runtime_menu","op":"select","n":1})")["selected"], 1);
    EXPECT_EQ(ask(R"({"cmd":"runtime_menu","op":"bogus"})")["ok"], false);
    const json closed = ask(R"({"cmd":"runtime_menu","op":"close"})");
    EXPECT_EQ(closed["open"], false);
    EXPECT_EQ(closed["mounted"], 2);
    EXPECT_EQ(closed["tray_events"], 3);  // choosing in the menu does not insert
    // The code again belongs to the newest event, now the reinsertion, so the earlier 2 has given
    // way to 0.
    EXPECT_EQ(closed["last_result"], 0);

    // Switches: 0 and 1 set, anything else keeps.
    EXPECT_EQ(ask(R"({"cmd":"turbo_loads","n":1})")["enabled"], 1);
    EXPECT_EQ(ask(R"({"cmd":"turbo_loads","n":2})")["enabled"], 1);
    const json turbo = ask(R"({"cmd":"turbo_loads","n":0})");
    EXPECT_EQ(turbo["enabled"], 0);
    EXPECT_EQ(turbo["game_started"], 1) << turbo.dump();
    EXPECT_EQ(ask(R"({"cmd":"turbo_audio_sink","n":1})")["enabled"], 1);
    EXPECT_EQ(ask(R"({"cmd":"turbo_audio_sink","n":7})")["enabled"], 1);
    // The frame's loading driver notes its first frame and every change after it; the
    // command reads that very history, newest last.
    const json one = ask(R"({"cmd":"load_transitions","count":0})");
    ASSERT_GE(one["total"].get<int>(), 1) << one.dump();
    ASSERT_EQ(one["edges"].size(), 1u) << one.dump();
    EXPECT_EQ(one["edges"][0]["seq"], one["total"].get<int>() - 1);
    // The game keeps running between requests and the total may grow, so each reply is compared
    // with its own total and not with the one before.
    const json edges = ask(R"({"cmd":"load_transitions","count":512})");
    ASSERT_GE(edges["edges"].size(), 1u);
    EXPECT_LE(edges["edges"].size(), 512u);
    EXPECT_EQ(edges["edges"].back()["seq"], edges["total"].get<int>() - 1);
    // Neighbours are compared from the second entry on. Sequence numbers must rise by exactly 1,
    // but frames may repeat, since two changes can fall in the same frame.
    for (size_t i = 1; i < edges["edges"].size(); ++i) {
        const json& a = edges["edges"][i - 1];
        const json& b = edges["edges"][i];
        EXPECT_EQ(b["seq"].get<int>(), a["seq"].get<int>() + 1);
        EXPECT_LE(a["frame"].get<int>(), b["frame"].get<int>());
        EXPECT_TRUE(a["read"] != b["read"] || a["load"] != b["load"] || a["turbo"] != b["turbo"])
            << "a transition is noted only on a change";
    }
    EXPECT_EQ(ask(R"({"cmd":"cd_overwrite"})")["overwrites"], 0);

    // "quit" answers first, then the session ends in order.
    EXPECT_EQ(ask(R"({"cmd":"quit","id":5})"), json::parse(R"({"id":5,"ok":true})"));
    // The program gets about 10 seconds to leave by itself, so that the exit status and the origin
    // checked below come from "quit" and not from stop().
    for (int i = 0; i < 200 && run->running(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(run->stop(), 0);
    const json report = json::parse(TempTree::read(tree.path("psx_last_run_report.json").string()), nullptr, false);
    EXPECT_EQ(report.value("exit_origin", ""), "tcp_quit") << report.dump().substr(0, 300);
}

TEST_F(DemoSessionCommands, StateCardTraceAndDispatchCommandsAnswerFromTheRunningGame)
{
    // The game's VSync-query horizon sites reach the runtime from its description (a duplicate counts once).
    start("[load_accel.vsync_query]\nfunc = \"80010100\"\ncounter_addr = \"80090100\"\n"
          "gpustat_ptr_addr = \"80090104\"\ntimer1_ptr_addr = \"80090108\"\ntimer1_cache_addr = \"8009010C\"\n"
          "event_horizon_sites = [\"80012000\", \"80012040\", \"80012000\"]\n"
          "event_horizon_extra_sites = [\"80013000\"]\n");
    const json vsync = ask(R"({"cmd":"vsync_query_hle"})");
    EXPECT_EQ(vsync["horizon_sites"], 2) << vsync.dump();
    // Extra sites have a count of their own: the three listed sites give 2 above, and the one
    // extra site is not added to them.
    EXPECT_EQ(vsync["extra_horizon_sites"], 1) << vsync.dump();
    // This run's configuration has no discs list, so there is no roster to select from, although
    // --disc did mount a disc.
    EXPECT_EQ(ask(R"({"cmd":"disc_select"})")["error"], "no multi-disc roster registered");

    // Save states: argument errors, then a real save carried out at a safe point.
    EXPECT_EQ(raw(R"({"cmd":"savestate","slot":12,"op":"save","id":4})"),
              "{\"id\":4,\"ok\":false,\"error\":\"slot 12 out of range (0..11)\"}\n");
    // A negative slot is reported as missing, not as out of range.
    EXPECT_EQ(ask(R"({"cmd":"savestate","slot":-1,"op":"save"})")["error"], "missing slot");
    EXPECT_EQ(ask(R"({"cmd":"savestate","slot":3})")["error"], "missing op");
    EXPECT_EQ(ask(R"({"cmd":"savestate","slot":3,"op":"Save"})")["error"], "op must be save|load");
    // The generation is read before the save is requested, so that the loop below can tell this
    // save from an earlier one.
    const int before = ask(R"({"cmd":"savestate_status"})")["generation"];
    // This reply only accepts the request; the outcome is read from savestate_status. A request
    // without an id is answered with id 0.
    EXPECT_EQ(ask(R"({"cmd":"savestate","slot":3,"op":"save"})"),
              json::parse(R"({"id":0,"ok":true,"op":"save","slot":3})"));
    json status;
    for (int i = 0; i < 100; ++i) {
        status = ask(R"({"cmd":"savestate_status"})");
        // Both conditions are needed: nothing pending could also describe the moment before the
        // save was taken up, while a higher generation shows that one has finished. After 100
        // tries the last status goes on to the checks below.
        if (status["pending"] == 0 && status["generation"].get<int>() > before) break;
        std::this_thread::sleep_for(50ms);
    }
    EXPECT_EQ(status["last_ok"], 1) << status.dump();
    EXPECT_EQ(status["last_op"], "save");
    EXPECT_EQ(status["last_slot"], 3);
    const json rewind = ask(R"({"cmd":"rewind_status"})");
    EXPECT_TRUE(rewind["enabled"].is_boolean()) << rewind.dump();
    EXPECT_EQ(rewind["open"], false);
    EXPECT_EQ(ask(R"({"cmd":"overlay_status"})")["save_menu_open"], false);
    EXPECT_EQ(ask(R"({"cmd":"overlay_image","panel":"rewind","path":"r.png"})")["error"], "overlay is not open");
    // The refusal must also leave no file behind.
    EXPECT_FALSE(std::filesystem::exists(tree.path("r.png")));
    EXPECT_EQ(ask(R"({"cmd":"overlay_image","panel":"rewind","path":"../r.png"})")["ok"], false);
    EXPECT_TRUE(ask(R"({"cmd":"snapshot_status"})")["safe"].is_boolean());
    EXPECT_EQ(raw(R"({"cmd":"pause","id":9})"),
              "{\"id\":9,\"ok\":false,\"error\":\"pause is removed; query a ring buffer (fn_entry_tail, wtrace_dump, "
              "gpu_frame_dump, etc.) instead of synthesizing a snapshot\"}\n");

    // Memory cards: the session's own card files; the image's last 72 bytes.
    const json mc = ask(R"({"cmd":"mc_status"})");
    ASSERT_EQ(mc["slot0"]["present"], true) << mc.dump();
    EXPECT_EQ(mc["slot0"]["magic"], "MC");
    EXPECT_EQ(mc["slot0"]["magic_hex"], "4D43");
    // The bytes 4D 43 are the ASCII letters "MC". This command writes hex in lower case, while
    // mc_status uses upper case.
    EXPECT_EQ(ask(R"({"cmd":"card_buffer_dump","len":2})")["hex"], "4d43");
    // A card image is 128 KiB, 131072 bytes. From offset 131000 only 131072 - 131000 = 72 bytes
    // remain, so the requested 256 is cut to 72.
    EXPECT_EQ(ask(R"({"cmd":"card_buffer_dump","offset":131000,"len":256})")["len"], 72);
    EXPECT_EQ(ask(R"({"cmd":"card_buffer_dump"})")["len"], 256);
    // Each pair holds one bad argument, spliced into an otherwise valid request, and the error it
    // must give.
    const std::pair<const char*, const char*> refusals[] = {{R"("offset":131073)", "bad offset"},
                                                           {R"("slot":2)", "bad slot"},
                                                           {R"("slot":-1)", "bad slot"},
                                                           {R"("len":0)", "bad len"}};
    for (const auto& [bad, error] : refusals)
        EXPECT_EQ(ask(std::string(R"({"cmd":"card_buffer_dump",)") + bad + "}")["error"], error) << bad;
    // Offset 131072, the very end of the image, passes the range check that refuses 131073, but no
    // byte is left to read there, so the error is a different one.
    EXPECT_EQ(ask(R"({"cmd":"card_buffer_dump","offset":131072})")["error"], "slot empty or read failed");
    const json txns = ask(R"({"cmd":"card_txn_dump","slot":1})");
    EXPECT_EQ(txns["slot_filter"], 1) << txns.dump();
    EXPECT_EQ(ask(R"({"cmd":"card_read_summary"})")["cap"], 32);

    // Dirty-RAM interpreter: one bitmap word per 32 pages of 2 MiB; the log file holds an empty array.
    const json dirty = ask(R"({"cmd":"dirty_ram_stats","skip":100000000})");
    // 2 MiB in 4 KiB pages is 512 pages, and 512 / 32 gives 16 words.
    EXPECT_EQ(dirty["dirty_bitmap_words"].size(), 16u) << dirty.dump().substr(0, 300);
    EXPECT_EQ(dirty["per_pc_skipped"], dirty["per_pc_matching"]);
    EXPECT_EQ(dirty["per_pc_emitted"], 0);
    const json block = ask(R"({"cmd":"dirty_block_log"})");
    EXPECT_EQ(block["total"], 0);
    EXPECT_EQ(block["entries"], json::array());
    EXPECT_EQ(ask(R"({"cmd":"dirty_insn_dump_file"})")["entries"], 0);
    EXPECT_EQ(TempTree::read(tree.path("dirty_insn_log.json").string()), "[]\n");
    // An absolute path outside the run's directory is refused.
    EXPECT_EQ(ask(R"({"cmd":"dirty_block_dump_file","path":"/tmp/x.json"})")["ok"], false);

    // Function-entry trace: targets are kept once each, "ffffffff" records every entry.
    EXPECT_EQ(ask(R"({"cmd":"fntrace_arm","target":"80010000"})")["armed"], 1);
    // The same address with a 0x prefix is the same target, so the count stays at 1.
    EXPECT_EQ(ask(R"({"cmd":"fntrace_arm","target":"0x80010000"})")["armed"], 1);
    // The record-everything value is not stored as a target: the count stays at 1 and the list
    // below holds just the one address.
    EXPECT_EQ(ask(R"({"cmd":"fntrace_arm","target":"ffffffff"})")["armed"], 1);
    EXPECT_EQ(ask(R"({"cmd":"fntrace_armed"})")["targets"], json::parse(R"(["0x80010000"])"));
    EXPECT_EQ(ask(R"({"cmd":"fntrace_arm"})")["error"], "missing target");
    EXPECT_EQ(ask(R"({"cmd":"fntrace_clear"})")["ok"], true);
    EXPECT_EQ(ask(R"({"cmd":"fntrace_arm_clear"})")["ok"], true);
    EXPECT_EQ(ask(R"({"cmd":"fntrace_armed"})")["count"], 0);
    // When hi is left out, the range runs up to the highest 32-bit address.
    EXPECT_EQ(ask(R"({"cmd":"fn_filter","lo":"80010000"})")["hi"], "0xFFFFFFFF");
    // Disabling stops the recording but keeps the filter, so fn_stats still reports the lower
    // bound set above.
    ask(R"({"cmd":"fn_disable"})");
    const json fn = ask(R"({"cmd":"fn_stats"})");
    EXPECT_EQ(fn["active"], 0);
    EXPECT_EQ(fn["filter_lo"], "0x80010000");
    EXPECT_EQ(ask(R"({"cmd":"fn_entry_dump","seq_lo":5})")["seq_lo"], 5);

    const json misses = ask(R"({"cmd":"segment_misses","tail":10})");
    // The game may miss again between the two requests, so the later total can be larger but not
    // smaller.
    EXPECT_LE(misses["total"], ask(R"({"cmd":"dispatch_stats"})")["segment_miss_total"]);
    // The reply gives the number of entries really returned: with 3 misses a tail of 10 becomes 3,
    // with 50 it stays 10.
    EXPECT_EQ(misses["tail"].get<uint64_t>(), std::min<uint64_t>(10, misses["total"].get<uint64_t>()));
    EXPECT_EQ(ask(R"({"cmd":"dispatch_check","addr":"0"})")["found"], true);
    // Asking for no frames gives an empty array, not null.
    EXPECT_EQ(ask(R"({"cmd":"gte_frame_stats","frames":0})")["frames"], json::array());
}
