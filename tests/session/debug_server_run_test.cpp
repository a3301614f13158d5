// The debug command server of the real program: the demo run with a debug port
// in its game description answers frame, register and memory requests over a
// loopback socket while it plays, and keeps playing.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/background_run.h"
#include "tests/session/demo_shot.h"
#include "tests/session/program_run.h"
#include "tests/support/debug_client.h"

namespace {

using nlohmann::json;

// The demo EXE's text: load address and bytes behind the 2 KiB header.
struct DemoText {
    uint32_t address = 0;
    std::string bytes;
};

DemoText demo_text()
{
    const std::string exe = TempTree::read(DEMO_DISC_DIR "/DEMO.EXE");
    DemoText t;
    if (exe.size() < 0x800) return t;
    for (int i = 3; i >= 0; --i) t.address = t.address << 8 | uint8_t(exe[0x18 + size_t(i)]);
    t.bytes = exe.substr(0x800);
    return t;
}

std::string hex(const std::string& bytes)
{
    std::string out;
    char two[3];
    for (unsigned char c : bytes) {
        std::snprintf(two, sizeof two, "%02x", c);
        out += two;
    }
    return out;
}

std::string game_toml(int port)
{
    return "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
           "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
           "[runtime]\ndebug_port = " +
           std::to_string(port) + "\n";
}

// The one freeze dump "psx_freeze_dump_psx-runtime_<seconds>_0.json" of a run.
json freeze_dump(const TempTree& tree)
{
    for (const auto& entry : std::filesystem::directory_iterator(tree.root())) {
        const std::string name = entry.path().filename().string();
        if (name.rfind("psx_freeze_dump_psx-runtime_", 0) == 0 && name.size() > 7 &&
            name.compare(name.size() - 7, 7, "_0.json") == 0)
            return json::parse(TempTree::read(entry.path().string()), nullptr, false);
    }
    return json();
}

}  // namespace

TEST(DebugServerRun, DemoAnswersFrameRegisterAndMemoryRequestsWhilePlaying)
{
    const DemoText text = demo_text();
    ASSERT_GE(text.bytes.size(), 1024u);
    const int port = debug_free_port();
    TempTree tree;
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                            "[runtime]\ndebug_port = " +
                                std::to_string(port) + "\n");
    BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                      "PSX_EXIT_AFTER_MS=120000");

    // The server listens once the guest is about to run; the demo's code is in RAM a little later.
    json first;
    for (int tries = 0; tries < 600 && run.running(); ++tries) {
        first = request(port, "{\"cmd\":\"frame\",\"id\":1}");
        if (first.is_object() && first.value("frame", 0ull) > 30) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(first.is_object()) << TempTree::read(tree.path("stdout.txt").string());
    EXPECT_EQ(first["id"], 1);
    EXPECT_EQ(first["ok"], true);
    EXPECT_NE(TempTree::read(tree.path("stdout.txt").string())
                  .find("lumivane: debug server LISTENING on 127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos);

    // The demo's code as the guest holds it, read through the bus; the address
    // given as bare decimal, quoted hexadecimal and 0x-prefixed reads the same.
    const std::string want = hex(text.bytes.substr(0, 1024));
    char quoted[16];
    std::snprintf(quoted, sizeof quoted, "\"%X\"", text.address);
    for (const std::string& addr : {std::to_string(text.address), std::string(quoted)}) {
        const json ram = request(port, "{\"cmd\":\"read_ram\",\"id\":2,\"addr\":" + addr + ",\"len\":1024}");
        ASSERT_TRUE(ram.is_object()) << addr;
        EXPECT_EQ(ram["len"], 1024);
        EXPECT_EQ(ram["hex"], want) << addr;
    }
    // A length past the RAM size reads the whole RAM (2 MiB).
    const json whole = request(port, "{\"cmd\":\"dump_ram\",\"addr\":\"0x80000000\",\"len\":99999999}");
    ASSERT_TRUE(whole.is_object());
    EXPECT_EQ(whole["len"], 2 * 1024 * 1024);
    EXPECT_EQ(whole["hex"].get<std::string>().size(), 4u * 1024 * 1024);

    // A byte written into the scratchpad (which the demo leaves alone) reads back; only the low 8 bits count.
    EXPECT_EQ(request(port, "{\"cmd\":\"write_ram\",\"id\":3,\"addr\":\"1F8003F0\",\"val\":\"1A5\"}"),
              json::parse("{\"id\":3,\"ok\":true}"));
    EXPECT_EQ(request(port, "{\"cmd\":\"read_ram\",\"addr\":\"0x1F8003F0\"}")["hex"], "a5");
    EXPECT_EQ(request(port, "{\"cmd\":\"write_ram\",\"id\":4,\"val\":1}")["error"], "missing addr");
    EXPECT_EQ(request(port, "{\"cmd\":\"write_ram\",\"id\":4,\"addr\":1}")["error"], "missing val");
    // A value or address that is not hexadecimal is refused and nothing is written (it would read as 0).
    const struct {
        const char* request;
        const char* error;
    } refused[] = {
        {R"({"cmd":"write_ram","id":6,"addr":"1F8003F0","val":"zz"})", "val must be hexadecimal"},
        {R"({"cmd":"write_ram","id":6,"addr":"1F8003F0","val":"5zz"})", "val must be hexadecimal"},
        {R"({"cmd":"write_ram","id":6,"addr":"1F8003F0","val":""})", "val must be hexadecimal"},
        {R"({"cmd":"write_ram","id":6,"addr":"1F8003F0","val":-1})", "val must be hexadecimal"},
        {R"({"cmd":"write_ram","id":6,"addr":"1F8003F0","val":"0x100000000"})", "val must be hexadecimal"},
    };
    for (const auto& r : refused) {
        const json want = json::parse(std::string(R"({"id":6,"ok":false,"error":")") + r.error + "\"}");
        EXPECT_EQ(request(port, r.request), want) << r.request;
        EXPECT_EQ(request(port, "{\"cmd\":\"read_ram\",\"addr\":\"0x1F8003F0\"}")["hex"], "a5") << r.request;
    }
    // An address that is not hexadecimal would read as 0: the byte there stays as it was.
    const std::string at_zero = request(port, R"({"cmd":"read_ram","addr":"0"})")["hex"];
    const std::string other = std::to_string(std::stoi(at_zero, nullptr, 16) ^ 0xFF);
    EXPECT_EQ(request(port, R"({"cmd":"write_ram","id":7,"addr":"zz","val":)" + other + "}"),
              json::parse(R"({"id":7,"ok":false,"error":"addr must be hexadecimal"})"));
    EXPECT_EQ(request(port, R"({"cmd":"read_ram","addr":"0"})")["hex"], at_zero);

    const json regs = request(port, "{\"cmd\":\"get_registers\",\"id\":5}");
    ASSERT_TRUE(regs.is_object());
    ASSERT_EQ(regs["gpr"].size(), 32u);
    EXPECT_EQ(regs["gpr"][0], "0x00000000");
    const uint32_t pc = uint32_t(std::stoul(regs["pc"].get<std::string>(), nullptr, 16));
    EXPECT_TRUE((pc & 0x1FFFFFFF) < 0x200000 || (pc & 0x1FF00000) == 0x1FC00000) << regs.dump();

    // The emulation keeps running: the frame counter moves on.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const json later = request(port, "frame");
    EXPECT_EQ(later["id"], 0);
    EXPECT_GT(later["frame"].get<uint64_t>(), first["frame"].get<uint64_t>());
    EXPECT_TRUE(run.running());
    run.stop();
}

// Watches named in the environment are armed when the server starts: the
// cycle watch with its end and hit limit, the PC probe with its list.
TEST(DebugServerRun, WatchesNamedInTheEnvironmentAreArmedAtStart)
{
    const int port = debug_free_port();
    TempTree tree;
    tree.write("game.toml", game_toml(port));
    BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                      "PSX_EXIT_AFTER_MS=120000 PSX_CYC_WATCH=0x80010000-0x80010010 PSX_CYC_WATCH_N=3 "
                      "PSX_PC_PROBE=0x80010A68,0x80010078");
    json cyc;
    for (int tries = 0; tries < 600 && run.running() && !cyc.is_object(); ++tries) {
        cyc = request(port, "{\"cmd\":\"cyc_watch_dump\"}");
        if (!cyc.is_object()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(cyc.is_object()) << TempTree::read(tree.path("stdout.txt").string());
    EXPECT_EQ(cyc["anchor"], "0x80010000");
    EXPECT_EQ(cyc["end_phys"], "0x00010010");
    EXPECT_EQ(cyc["max_hits"], 3);
    const json probe = request(port, "{\"cmd\":\"pc_probe_dump\"}");
    ASSERT_TRUE(probe.is_object());
    EXPECT_EQ(probe["armed"], 1);
    ASSERT_EQ(probe["n_pcs"], 2);
    EXPECT_EQ(probe["slots"][0]["pc"], "0x00010A68");
    EXPECT_EQ(probe["slots"][1]["pc"], "0x00010078");
    run.stop();
}

TEST(DebugServerRun, NoPortInTheGameDescriptionNoServer)
{
    TempTree tree;
    const ProgramResult r = run_program(tree, "--headless --no-launcher", "PSX_EXIT_AFTER_FRAMES=5");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("debug server"), std::string::npos);
}

// Pictures of what the demo shows, now and from the display ring, match the
// independent reference of the demo's scene; files go only below the working
// directory.
TEST(DebugServerRun, PicturesOfTheDisplayAndOfRecentFramesShowTheDemoScene)
{
    const int port = debug_free_port();
    TempTree tree;
    tree.write("game.toml", game_toml(port));
    BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.iso'",
                      "PSX_EXIT_AFTER_MS=120000");
    ASSERT_TRUE(wait_for_frame(port, run, 120).is_object()) << TempTree::read(tree.path("stderr.txt").string());

    const json shot = request(port, "{\"cmd\":\"screenshot\",\"id\":7,\"path\":\"now.png\"}");
    EXPECT_EQ(shot, json::parse("{\"id\":7,\"ok\":true,\"path\":\"now.png\",\"width\":320,\"height\":240}"));
    const DemoShot now = compare_demo_shot(tree.path("now.png").string(), tree.path("ref.rgb").string());
    ASSERT_TRUE(now.loaded);
    EXPECT_EQ(now.differing, 0u) << "frame " << now.frame;

    // The capture mark freezes the display ring at its moment, so its frames can be studied.
    EXPECT_EQ(request(port, "{\"cmd\":\"capture_mark\",\"op\":\"mark\"}")["frozen"], 1);
    EXPECT_EQ(request(port, "{\"cmd\":\"capture_mark\",\"op\":\"mark\"}")["count"], 1);
    EXPECT_EQ(request(port, "{\"cmd\":\"capture_mark\",\"op\":\"freeze\"}")["error"], "op must be status|mark|release");
    const json stats = request(port, "{\"cmd\":\"display_ring_stats\",\"id\":8}");
    ASSERT_EQ(stats["valid"], 64) << stats.dump();
    const uint64_t newest = stats["newest_frame"];
    EXPECT_EQ(stats["oldest_frame"], newest - 63);
    const json old = request(port, "{\"cmd\":\"display_ring_get\",\"frame\":" + std::to_string(newest - 10) +
                                       ",\"path\":\"old.png\"}");
    EXPECT_EQ(old["width"], 320) << old.dump();
    const DemoShot then = compare_demo_shot(tree.path("old.png").string(), tree.path("ref.rgb").string());
    ASSERT_TRUE(then.loaded);
    EXPECT_EQ(then.differing, 0u) << "frame " << then.frame;
    EXPECT_EQ(request(port, "{\"cmd\":\"display_ring_get\",\"frame\":" + std::to_string(newest - 64) +
                                ",\"path\":\"gone.png\"}")["error"],
              "frame not in display ring");
    const json raw = request(port, "{\"cmd\":\"display_ring_aux\",\"frame\":" + std::to_string(newest) +
                                       ",\"path\":\"vram.bin\"}");
    EXPECT_EQ(raw["vram_words"], 524288) << raw.dump();
    EXPECT_EQ(TempTree::read(tree.path("vram.bin").string()).size(), 1048576u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(request(port, "{\"cmd\":\"display_ring_stats\"}")["newest_frame"], newest);
    EXPECT_EQ(request(port, "{\"cmd\":\"capture_mark\",\"op\":\"release\"}")["frozen"], 0);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(request(port, "{\"cmd\":\"display_ring_stats\"}")["newest_frame"].get<uint64_t>(), newest);

    // The machine's interrupt and device timeline is recorded as it runs.
    const json tail = request(port, "{\"cmd\":\"event_ring_tail\",\"n\":5}");
    ASSERT_EQ(tail["ring"]["events"].size(), 5u) << tail.dump();
    EXPECT_GT(tail["ring"]["total"].get<uint64_t>(), 1000u);
    const json dumped = request(port, "{\"cmd\":\"event_ring_dump\",\"path\":\"events.json\"}");
    EXPECT_EQ(json::parse(TempTree::read(tree.path("events.json").string())).size(), dumped["entries"]);

    // Paths that would leave the working directory are refused, and no file
    // appears; a link among the folders is followed before the path is judged.
    TempTree elsewhere;
    std::filesystem::create_symlink(elsewhere.root(), tree.path("lnk"));
    for (const char* path : {"/tmp/brinefall_escape.png", "../escape.png", "a/../../escape.png", "lnk/x.png"}) {
        const json refused = request(port, std::string("{\"cmd\":\"screenshot_file\",\"path\":\"") + path + "\"}");
        EXPECT_EQ(refused["ok"], false) << path;
        EXPECT_EQ(refused["error"], "path must be relative and inside the working directory") << path;
    }
    EXPECT_FALSE(std::filesystem::exists("/tmp/brinefall_escape.png"));
    EXPECT_FALSE(std::filesystem::exists(tree.root().parent_path() / "escape.png"));
    EXPECT_FALSE(std::filesystem::exists(elsewhere.path("x.png")));
    EXPECT_TRUE(run.running());
}

// Odd requests and rude clients get the fixed replies, and the emulation runs on.
TEST(DebugServerRun, OddRequestsAndRudeClientsLeaveTheRunGoing)
{
    const int port = debug_free_port();
    TempTree tree;
    tree.write("game.toml", game_toml(port));
    BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.iso'",
                      "PSX_EXIT_AFTER_MS=120000");
    const json first = wait_for_frame(port, run, 5);
    ASSERT_TRUE(first.is_object()) << TempTree::read(tree.path("stderr.txt").string());

    EXPECT_EQ(debug_exchange(port, "\n"), "");
    EXPECT_EQ(debug_exchange(port, "{\"cmd\":\"no_such\",\"id\":9}\n"),
              "{\"id\":9,\"ok\":false,\"error\":\"unknown command\"}\n");
    // A quote in an unknown name cannot break the reply.
    EXPECT_EQ(request(port, "say\"hi")["error"], "unknown command");
    // Past 8,191 bytes the line is cut and processed as it is.
    const std::string padded = "{\"cmd\":\"frame\",\"id\":4,\"pad\":\"" + std::string(10000, 'x');
    EXPECT_EQ(json::parse(debug_exchange(port, padded), nullptr, false)["id"], 4);
    EXPECT_EQ(debug_exchange(port, "{\"cmd\":\"x\",\"ping\"}\n"), "{\"id\":0,\"ok\":true,\"pong\":true,\"io_thread\":true}\n");

    // A client that leaves in the middle of a 4 MiB reply.
    for (int i = 0; i < 3; ++i) {
        const int fd = debug_connect(port);
        ASSERT_GE(fd, 0);
        const std::string line = "{\"cmd\":\"dump_ram\",\"addr\":\"0x80000000\",\"len\":2097152}\n";
        send(fd, line.data(), line.size(), MSG_NOSIGNAL);
        char some[4096];
        recv(fd, some, sizeof some, 0);
        close(fd);
    }

    // Fifty clients at once: every one is answered.
    std::vector<std::thread> clients;
    std::vector<json> replies(50);
    for (int i = 0; i < 50; ++i)
        clients.emplace_back([&, i] { replies[size_t(i)] = request(port, "{\"cmd\":\"frame\",\"id\":" + std::to_string(i) + "}"); });
    for (std::thread& t : clients) t.join();
    for (int i = 0; i < 50; ++i) EXPECT_EQ(replies[size_t(i)]["id"], i) << replies[size_t(i)].dump();

    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_GT(request(port, "frame")["frame"].get<uint64_t>(), first["frame"].get<uint64_t>());
    EXPECT_TRUE(run.running());

    // Paused from the debug server, the headless run still ends on SIGTERM, through the shutdown.
    EXPECT_EQ(request(port, "{\"cmd\":\"host_pause\",\"on\":1}")["depth"], 1);
    EXPECT_EQ(run.stop_within(std::chrono::seconds(60)), 0);
    EXPECT_NE(TempTree::read(tree.path("stdout.txt").string()).find("lumivane: quit requested (signal_sigterm)"),
              std::string::npos);
}

// A fatal halt leaves the last-run report behind and keeps the server answering
// post-mortem queries until the run is asked to end; a crash signal still
// leaves its report and kills the process.
TEST(DebugServerRun, FatalHaltKeepsAnsweringAndCrashesLeaveTheirReport)
{
    const int port = debug_free_port();
    TempTree tree;
    tree.write("game.toml", game_toml(port));
    BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.iso'",
                      "PSX_EXIT_AFTER_FRAMES=150 PSX_EXIT_HALT=1");
    bool halted = false;
    for (int tries = 0; tries < 1200 && run.running() && !halted; ++tries) {
        halted = TempTree::read(tree.path("stderr.txt").string()).find("stays live on port") != std::string::npos;
        if (!halted) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(halted) << TempTree::read(tree.path("stderr.txt").string());
    const json report = json::parse(TempTree::read(tree.path("psx_last_run_report.json").string()), nullptr, false);
    ASSERT_TRUE(report.is_object());
    EXPECT_EQ(report["reason"], "top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)");
    ASSERT_TRUE(report["cpu"].is_object());
    EXPECT_EQ(report["cpu"]["gpr"].size(), 32u);
    EXPECT_EQ(report["ram_peeks"]["scratchpad"]["len"], 1024);
    // Every section of the report, in its order; the dispatch sites' statistics bring keys of their own.
    const nlohmann::ordered_json ordered =
        nlohmann::ordered_json::parse(TempTree::read(tree.path("psx_last_run_report.json").string()));
    std::vector<std::string> keys;
    for (const auto& item : ordered.items()) keys.push_back(item.key());
    const std::vector<std::string> sections = {
        "reason", "exit_origin", "autocompile_degraded", "autocompile_degraded_reason", "build", "timestamp", "frame",
        "dispatch_depth", "last_func_addr", "last_store_pc", "interp_unsupported", "start_refused", "launcher_status",
        "disc_warning", "changethread_in_handler", "interp_detail", "overlay_capture_queue", "settings", "kbless",
        "break_guest_vector", "cpu", "ram_peeks", "low_ram_at_entry", "cdrom", "overlay_loader", "recursion_func",
        "recent_fn", "stack_profile", "xprobe", "ce_profile", "dispatch_tail", "unknown_dispatch_tail",
        "segment_misses", "dirty_block_tail"};
    std::vector<std::string> known;
    for (const std::string& k : keys)
        if (std::find(sections.begin(), sections.end(), k) != sections.end()) known.push_back(k);
    EXPECT_EQ(known, sections);
    EXPECT_NE(std::find(keys.begin(), keys.end(), "dispatch_8001A954"), keys.end());
    EXPECT_EQ(report["start_refused"], nullptr) << "the run started";
    EXPECT_EQ(report["kbless"]["capacity"], 16384);
    EXPECT_GT(report["cdrom"]["read_starts"].get<uint64_t>(), 0u) << report["cdrom"].dump();
    EXPECT_EQ(report["overlay_loader"]["loads_allowed"], 1);
    EXPECT_EQ(report["recent_fn"]["addrs"], json::array());

    const json dump = freeze_dump(tree);
    ASSERT_TRUE(dump.is_object());
    EXPECT_EQ(dump["backend"], "psx-runtime");
    EXPECT_EQ(dump["wedge_kind"], 4);
    EXPECT_EQ(dump["wedge_kind_name"], "fatal");
    EXPECT_GT(dump["frame_history"].size(), 100u);
    EXPECT_EQ(dump["cpu"]["gpr"], report["cpu"]["gpr"]);
    EXPECT_EQ(dump["scratchpad"].get<std::string>().size(), 2048u);
    EXPECT_TRUE(dump["dirty_block"].is_array());

    // The machine stands still and answers: the dump's header holds what the
    // post-mortem queries read from the same sources.
    const json live = request(port, "{\"cmd\":\"freeze_check\"}");
    for (const char* key : {"frame_count", "psx_cycle_count", "total_checks", "dispatch_count", "in_exception",
                            "exception_entries", "exception_reentry_blocks", "sio_stat", "sio_ctrl",
                            "sio_card_active", "mc_max_state", "tx_writes", "dirty_ram_blocks", "dirty_ram_insns"})
        EXPECT_EQ(dump[key], live[key]) << key;
    EXPECT_GT(dump["psx_cycle_count"].get<uint64_t>(), 0u);
    EXPECT_GT(dump["tx_writes"].get<uint64_t>(), 0u);
    const json a = request(port, "{\"cmd\":\"frame\"}");
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    EXPECT_EQ(request(port, "{\"cmd\":\"frame\"}")["frame"], a["frame"]);
    EXPECT_EQ(request(port, "{\"cmd\":\"get_registers\"}")["gpr"].size(), 32u);
    EXPECT_EQ(request(port, "{\"cmd\":\"display_ring_stats\"}")["valid"], 64);
    // SIGTERM ends the halted run as it ends any other: status 0.
    EXPECT_EQ(run.stop(), 0);
    // The fatal report stays: the exit writes nothing over it.
    EXPECT_EQ(json::parse(TempTree::read(tree.path("psx_last_run_report.json").string()))["reason"], report["reason"]);

    TempTree crash;
    const int crash_port = debug_free_port();
    crash.write("game.toml", game_toml(crash_port));
    BackgroundRun crashing(crash, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.iso'",
                           "PSX_EXIT_AFTER_MS=120000");
    // Once the server answers, the run is past the start-up that installs the crash handlers.
    ASSERT_TRUE(wait_for_frame(crash_port, crashing, 2).is_object());
    crashing.signal(SIGSEGV);
    EXPECT_EQ(crashing.stop(), 128 + SIGSEGV);
    const json crashed = json::parse(TempTree::read(crash.path("psx_last_run_report.json").string()), nullptr, false);
    ASSERT_TRUE(crashed.is_object()) << TempTree::read(crash.path("stderr.txt").string());
    EXPECT_EQ(crashed["reason"], "signal_11");
    const json crash_dump = freeze_dump(crash);
    EXPECT_EQ(crash_dump["wedge_kind"], 4);
    // The demo's native code names the function it was in.
    const uint32_t func = uint32_t(std::stoul(crash_dump.value("current_func", "0x0"), nullptr, 16));
    EXPECT_NE(func, 0u);
    EXPECT_EQ(crashed["last_func_addr"], crash_dump["current_func"]);
}

// The fingerprint ring answers for recent frames alike in a native and an
// interpreted run of the same frames (each run's cycle count is its own), and
// a state load it was armed for starts it afresh.
TEST(DebugServerRun, FrameFingerprintsMatchAcrossExecutionAndRestartAfterAnArmedLoad)
{
    std::vector<json> entries;
    for (const std::string native : {"0", "1"}) {
        const int port = debug_free_port();
        TempTree tree;
        tree.write("game.toml", game_toml(port));
        BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.iso'",
                          "PSX_EXIT_AFTER_MS=120000 PSX_NATIVE=" + native);
        ASSERT_TRUE(wait_for_frame(port, run, 40).is_object()) << TempTree::read(tree.path("stderr.txt").string());
        const std::string reply = debug_exchange(port, "{\"cmd\":\"frame_fingerprint\",\"id\":6,\"frame_lo\":20,"
                                                       "\"frame_hi\":29}\n");
        EXPECT_EQ(reply.substr(reply.size() - 2), "\n\n") << "the reply ends with an empty line";
        const json fp = json::parse(reply, nullptr, false);
        ASSERT_TRUE(fp.is_object()) << reply;
        EXPECT_EQ(fp["id"], 6);
        EXPECT_GE(fp["total"].get<uint64_t>(), 40u);
        EXPECT_EQ(fp["available"], fp["total"]);
        ASSERT_EQ(fp["entries"].size(), 10u) << reply;
        EXPECT_EQ(fp["entries"][0]["frame"], 20);
        EXPECT_EQ(fp["entries"][9]["frame"], 29);
        EXPECT_EQ(fp["entries"][0]["wr"], "0x14650fb0739d0383");
        EXPECT_EQ(fp["entries"][0]["wc"], 0);
        EXPECT_GT(fp["entries"][9]["cyc"].get<uint64_t>(), fp["entries"][0]["cyc"].get<uint64_t>());
        for (json e : fp["entries"]) {
            e.erase("cyc");
            entries.push_back(e);
        }
        EXPECT_EQ(request(port, "{\"cmd\":\"frame_fingerprint\",\"count\":3}")["entries"][2]["frame"], 3)
            << "a count keeps the oldest entries";
        if (native == "0") continue;

        // Armed, a load starts the ring afresh; unarmed, a load leaves it.
        auto carry_out = [&](const char* op) {
            const int before = request(port, "{\"cmd\":\"savestate_status\"}")["generation"];
            EXPECT_EQ(request(port, std::string("{\"cmd\":\"savestate\",\"slot\":2,\"op\":\"") + op + "\"}")["ok"], true);
            json status;
            for (int i = 0; i < 200; ++i) {
                status = request(port, "{\"cmd\":\"savestate_status\"}");
                if (status["pending"] == 0 && status["generation"].get<int>() > before) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            EXPECT_EQ(status["last_ok"], 1) << op << " " << status.dump();
        };
        carry_out("save");
        EXPECT_EQ(request(port, "{\"cmd\":\"frame_fingerprint\",\"reset_on_load\":1,\"id\":2}"),
                  json::parse("{\"id\":2,\"ok\":true,\"armed\":1}"));
        const uint64_t loaded_at = request(port, "{\"cmd\":\"frame\"}")["frame"];
        carry_out("load");
        ASSERT_TRUE(wait_for_frame(port, run, loaded_at + 5).is_object());
        const json fresh = request(port, "{\"cmd\":\"frame_fingerprint\",\"count\":1}");
        ASSERT_EQ(fresh["entries"].size(), 1u) << fresh.dump();
        EXPECT_GT(fresh["entries"][0]["frame"].get<uint64_t>(), loaded_at) << fresh.dump();
        EXPECT_EQ(fresh["entries"][0]["wr"], "0x14650fb0739d0383");
        const uint64_t first = fresh["entries"][0]["frame"];
        carry_out("load");
        EXPECT_EQ(request(port, "{\"cmd\":\"frame_fingerprint\",\"count\":1}")["entries"][0]["frame"], first);
    }
    ASSERT_EQ(entries.size(), 20u);
    for (size_t i = 0; i < 10; ++i) EXPECT_EQ(entries[i], entries[i + 10]) << "frame " << entries[i]["frame"];
}

// The frame history answers what the machine looked like at recent frames,
// including bytes of a snapshot region as they were then.
TEST(DebugServerRun, FrameHistoryAnswersForRecentFrames)
{
    const int port = debug_free_port();
    TempTree tree;
    tree.write("game.toml", game_toml(port));
    BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.iso'",
                      "PSX_EXIT_AFTER_MS=120000");
    ASSERT_TRUE(wait_for_frame(port, run, 5).is_object()) << TempTree::read(tree.path("stderr.txt").string());
    const json none = request(port, "{\"cmd\":\"get_snapshots\"}");
    ASSERT_EQ(none["snapshots"].size(), 4u);
    EXPECT_EQ(none["snapshots"][1], json::parse("{\"slot\":1,\"addr\":\"0x00000000\",\"active\":0}"));

    // Bytes the client wrote into the scratchpad, then watched by slot 1.
    request(port, "{\"cmd\":\"write_ram\",\"addr\":\"0x1F800378\",\"val\":\"0x5A\"}");
    const uint64_t before = request(port, "{\"cmd\":\"history\"}")["newest"];
    EXPECT_EQ(request(port, "{\"cmd\":\"set_snapshot\",\"slot\":1,\"addr\":\"0x1F800300\"}")["addr"], "0x1F800300");
    EXPECT_EQ(request(port, "{\"cmd\":\"set_snapshot\",\"slot\":4,\"addr\":\"1\"}")["error"], "invalid slot (0-3)");
    ASSERT_TRUE(wait_for_frame(port, run, before + 40).is_object());
    const json history = request(port, "{\"cmd\":\"history\"}");
    const uint64_t newest = history["newest"];
    EXPECT_EQ(history["oldest"], 0);
    EXPECT_GT(newest, before + 30);

    const json frame = request(port, "{\"cmd\":\"get_frame\",\"frame\":" + std::to_string(newest) + "}");
    EXPECT_EQ(frame["frame"], newest) << frame.dump();
    EXPECT_EQ(frame["gpr"].size(), 32u);
    EXPECT_EQ(frame["last_func"], "(no tracking)");
    EXPECT_EQ(frame["display"]["w"], 320);
    EXPECT_EQ(request(port, "{\"cmd\":\"get_frame\",\"frame\":" + std::to_string(newest + 1000) + "}")["error"],
              "frame not in buffer");

    const std::string at_newest = "\"frame\":" + std::to_string(newest);
    const json bytes = request(port, "{\"cmd\":\"read_frame_ram\"," + at_newest + ",\"addr\":\"0x1F800378\",\"len\":8}");
    ASSERT_EQ(bytes["hex"].get<std::string>().size(), 16u) << bytes.dump();
    EXPECT_EQ(bytes["hex"].get<std::string>().substr(0, 2), "5a");
    for (const std::string& req : {"{\"cmd\":\"read_frame_ram\"," + at_newest + ",\"addr\":\"0x1F800378\",\"len\":9}",
                                   "{\"cmd\":\"read_frame_ram\",\"frame\":" + std::to_string(before) +
                                       ",\"addr\":\"0x1F800378\",\"len\":8}"})
        EXPECT_EQ(request(port, req)["error"], "address not in any snapshot region for this frame") << req;

    EXPECT_EQ(request(port, "{\"cmd\":\"frame_range\",\"start\":10,\"end\":209}")["frames"].size(), 200u);
    EXPECT_EQ(request(port, "{\"cmd\":\"frame_range\",\"start\":10,\"end\":210}")["error"], "max 200 frames per request");
    EXPECT_EQ(request(port, "{\"cmd\":\"frame_range\",\"start\":20,\"end\":10}")["frames"], json::array());
    const json ts = request(port, "{\"cmd\":\"frame_timeseries\",\"start\":" + std::to_string(newest) +
                                      ",\"end\":" + std::to_string(newest + 150000) + "}");
    EXPECT_EQ(ts["error"], "max 200 frames per request");
    const json series = request(port, "{\"cmd\":\"frame_timeseries\",\"start\":" + std::to_string(newest) +
                                          ",\"end\":" + std::to_string(newest + 199) + "}");
    ASSERT_EQ(series["ts"].size(), 200u);
    EXPECT_EQ(series["ts"][0]["f"], newest);
    EXPECT_TRUE(series["ts"][199].is_null());
    // A range at the top of the integer range ends after its one frame.
    for (const char* cmd : {"frame_range", "frame_timeseries"}) {
        const json top =
            request(port, std::string("{\"cmd\":\"") + cmd + "\",\"start\":2147483647,\"end\":2147483647}");
        const json& list = top[std::string(cmd) == "frame_range" ? "frames" : "ts"];
        ASSERT_EQ(list.size(), 1u) << top.dump();
        if (list[0].is_object()) EXPECT_EQ(list[0]["available"], false);
        else EXPECT_TRUE(list[0].is_null());
    }
    EXPECT_EQ(request(port, "{\"cmd\":\"first_failure\"}")["message"], "no failures found");
}

// The self-check's mash drives the pad as an override word; the pads held
// from the environment come after it, every frame.
TEST(DebugServerRun, HeldPadsComeAfterTheSelfChecksMash)
{
    for (const bool held : {false, true}) {
        SCOPED_TRACE(held ? "held" : "mash alone");
        const int port = debug_free_port();
        TempTree tree;
        tree.write("game.toml", game_toml(port));
        BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.iso'",
                          std::string("PSX_EXIT_AFTER_MS=120000 PSX_RB_SELFCHECK=1 PSX_RB_SELFCHECK_MASH=1 "
                                      "PSX_RB_SELFCHECK_MASH_RATE=100") +
                              (held ? " PSX_HOLD_PADS=bfff" : ""));
        ASSERT_TRUE(wait_for_frame(port, run, 60).is_object()) << TempTree::read(tree.path("stderr.txt").string());
        // A loaded machine runs few frames between answers: the mash gets time
        // to press more than two words, and an unanswered request counts for nothing.
        std::set<std::string> seen;
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        for (int i = 0; i < 12 || (!held && seen.size() <= 2u && std::chrono::steady_clock::now() < until); ++i) {
            const auto reply = request(port, "{\"cmd\":\"pad_status\"}");
            if (reply.is_object() && !reply.value("pad", "").empty()) seen.insert(reply.value("pad", ""));
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        if (held) EXPECT_EQ(seen, std::set<std::string>{"0xBFFF"});
        else EXPECT_GT(seen.size(), 2u) << "the mash presses buttons";
    }
}

// A client drives the demo's pads through the host's own sampling, and the
// picture, sound and renderer commands answer their fixed errors and files.
TEST(DebugServerRun, InjectedPadsReachTheSerialPortAndCommandsRefuseBadInput)
{
    const int port = debug_free_port();
    TempTree tree;
    tree.write("game.toml", game_toml(port));
    BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.iso'",
                      "PSX_EXIT_AFTER_MS=120000");
    ASSERT_TRUE(wait_for_frame(port, run, 30).is_object()) << TempTree::read(tree.path("stderr.txt").string());
    // The pads as the serial port holds them, once a few frames have been sampled.
    auto pad_after_frames = [&](const char* want) {
        json status;
        for (int tries = 0; tries < 100; ++tries) {
            status = request(port, "{\"cmd\":\"pad_status\"}");
            if (status.value("pad", "") == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return status;
    };

    EXPECT_EQ(request(port, "{\"cmd\":\"set_input\",\"buttons\":\"FFFF\",\"connected\":2}")["error"],
              "connected must be -1 (automatic), 0, or 1");
    EXPECT_EQ(request(port, "{\"cmd\":\"set_input\",\"id\":3,\"buttons\":\"FFBF\"}"),
              json::parse("{\"id\":3,\"ok\":true}"));
    json held = pad_after_frames("0xFFBF");
    EXPECT_EQ(held["pad"], "0xFFBF") << held.dump();
    EXPECT_EQ(held["override"], 65471);
    EXPECT_EQ(held["override_frames"], 0);
    EXPECT_EQ(request(port, "{\"cmd\":\"clear_input\",\"port\":2}")["ok"], true);
    EXPECT_EQ(request(port, "{\"cmd\":\"pad_status\"}")["override"], 65471) << "clearing port 2 keeps port 1's word";
    EXPECT_EQ(request(port, "{\"cmd\":\"clear_input\"}")["ok"], true);
    EXPECT_EQ(pad_after_frames("0xFFFF")["override"], -1);
    // The host layer is held down over the player's own pad until cleared.
    EXPECT_EQ(request(port, "{\"cmd\":\"set_input\",\"layer\":\"host\",\"buttons\":\"FFEF\"}")["ok"], true);
    const json host_held = pad_after_frames("0xFFEF");
    EXPECT_EQ(host_held["pad"], "0xFFEF");
    EXPECT_EQ(host_held["override"], -1) << "the host layer is no override word";
    EXPECT_EQ(request(port, "{\"cmd\":\"clear_input\"}")["ok"], true);
    EXPECT_EQ(pad_after_frames("0xFFFF")["pad"], "0xFFFF");

    // The client's sticks, pad type and connection reach port 1 over what the word gives it.
    auto slot0_after_frames = [&](const char* key, const json& want) {
        json slot;
        for (int tries = 0; tries < 100; ++tries) {
            slot = request(port, "{\"cmd\":\"pad_status\"}")["slot0"];
            if (slot.is_object() && slot[key] == want) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return slot;
    };
    const json neutral = slot0_after_frames("sticks", json::parse("[128,128,128,128]"));
    const struct {
        const char* input;
        const char* key;
        const char* want;
    } layered[] = {
        {R"("buttons":"FFFF","lx":10,"ly":20,"rx":30,"ry":40)", "sticks", "[10,20,30,40]"},
        {R"("layer":"host","buttons":"FFFF","lx":50,"ly":60,"rx":70,"ry":80)", "sticks", "[50,60,70,80]"},
        // Analog first: the pad keeps its type when the client lets go, so digital is a change too.
        {R"("buttons":"FFFF","pad_type":1)", "analog", "true"},
        {R"("buttons":"FFFF","pad_type":0)", "analog", "false"},
        {R"("buttons":"FFFF","connected":0)", "connected", "false"},
        {R"("buttons":"FFFF","connected":1)", "connected", "true"},
    };
    for (const auto& c : layered) {
        EXPECT_EQ(request(port, std::string("{\"cmd\":\"set_input\",") + c.input + "}")["ok"], true) << c.input;
        EXPECT_EQ(slot0_after_frames(c.key, json::parse(c.want))[c.key], json::parse(c.want))
            << c.input << " " << neutral.dump();
        EXPECT_EQ(request(port, "{\"cmd\":\"clear_input\"}")["ok"], true);
    }

    // A pulse lapses by itself.
    EXPECT_EQ(request(port, "{\"cmd\":\"press\",\"buttons\":16384,\"frames\":2}")["ok"], true);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(request(port, "{\"cmd\":\"pad_status\"}")["override"], -1);

    // A route plays into port 1; it cannot grow while it plays.
    EXPECT_EQ(request(port, "{\"cmd\":\"input_route_start\"}")["error"], "input route is empty");
    EXPECT_EQ(request(port, "{\"cmd\":\"input_route_append\",\"frames\":5,\"buttons\":65536}")["error"],
              "buttons must be a 16-bit pad word");
    EXPECT_EQ(request(port, "{\"cmd\":\"input_route_append\",\"frames\":100000,\"buttons\":65534}")["steps"], 1);
    const json started = request(port, "{\"cmd\":\"input_route_start\",\"after_load\":1,\"at_frame\":5}");
    EXPECT_EQ(started["error"], "after_load must be 0 or 1 and cannot combine with at_frame");
    EXPECT_EQ(request(port, "{\"cmd\":\"input_route_start\",\"port\":1}")["waiting_for_load"], false);
    EXPECT_EQ(pad_after_frames("0xFFFE")["pad"], "0xFFFE");
    EXPECT_EQ(request(port, "{\"cmd\":\"input_route_append\",\"frames\":1,\"buttons\":1}")["error"],
              "input route is active");
    const json route = request(port, "{\"cmd\":\"input_route_status\"}");
    EXPECT_EQ(route["active"], true);
    EXPECT_EQ(route["index"], 0);
    EXPECT_EQ(request(port, "{\"cmd\":\"input_route_clear\"}")["ok"], true);
    EXPECT_EQ(pad_after_frames("0xFFFF")["pad"], "0xFFFF");
    // A route that waits for a state load has no start frame yet.
    EXPECT_EQ(request(port, "{\"cmd\":\"input_route_append\",\"frames\":10,\"buttons\":65534}")["steps"], 1);
    const json waiting = request(port, "{\"cmd\":\"input_route_start\",\"after_load\":1}");
    EXPECT_EQ(waiting["waiting_for_load"], true) << waiting.dump();
    EXPECT_EQ(waiting["start_frame"], 0);
    EXPECT_EQ(request(port, "{\"cmd\":\"input_route_clear\"}")["ok"], true);
    EXPECT_EQ(request(port, "{\"cmd\":\"turbo\",\"on\":1}")["enabled"], 1);
    EXPECT_EQ(request(port, "{\"cmd\":\"turbo\",\"enabled\":-1}")["error"], "missing enabled");

    // Headless runs present no window to read back, and the software backend has no wide surface.
    EXPECT_EQ(request(port, "{\"cmd\":\"present_shot\"}")["error"],
              "present_shot unavailable (headless, or the Vulkan backend which has no present readback)");
    EXPECT_EQ(request(port, "{\"cmd\":\"present_shot_seq\",\"id\":4}"),
              json::parse("{\"id\":4,\"ok\":true,\"seq\":0,\"wrote\":0}"));
    EXPECT_EQ(request(port, "{\"cmd\":\"host_osd_shot\"}")["error"], "missing path");
    EXPECT_EQ(request(port, "{\"cmd\":\"wide_full\"}")["error"], "no wide surface (SW backend? native-wide engaged?)");
    EXPECT_EQ(request(port, "{\"cmd\":\"screenshot_wide_hires\"}")["error"],
              "no wide surface (native-wide not engaged?)");
    EXPECT_EQ(request(port, "{\"cmd\":\"wide_shot\"}")["error"],
              "native-wide not engaged (extra=0; need a wide game frame)");
    // A path longer than the limit is refused whole instead of being cut to another name.
    const std::string long_path(600, 'p');
    EXPECT_EQ(request(port, "{\"cmd\":\"screenshot_file\",\"path\":\"" + long_path + "\"}")["error"],
              "path too long (at most 511 bytes)");

    // Renderer numbers are read whole.
    for (const char* bad : {"\"0.5\"", "1.5x", "nan", "abc"})
        EXPECT_EQ(request(port, std::string("{\"cmd\":\"bloom\",\"strength\":") + bad + "}")["error"],
                  "strength must be a number")
            << bad;
    EXPECT_EQ(request(port, "{\"cmd\":\"bloom\",\"strength\":0.5,\"threshold\":0.25}")["ok"], true);

    // The sound path keeps its newest frames: a WAV of the SPU output.
    const json wav = request(port, "{\"cmd\":\"audio_wav\",\"path\":\"spu.wav\",\"count\":1000}");
    ASSERT_EQ(wav["ok"], true) << wav.dump();
    EXPECT_EQ(wav["frames"], 1000);
    const std::string bytes = TempTree::read(tree.path("spu.wav").string());
    EXPECT_EQ(bytes.size(), 44u + 4000u);
    EXPECT_EQ(bytes.substr(0, 4), "RIFF");
    EXPECT_TRUE(run.running());
}
