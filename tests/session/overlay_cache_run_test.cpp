// The native overlay road in the real program: a game description that turns
// the overlay cache on makes start-up open the capture store and the cache
// beside the program, the game's disc loads leave a capture, and a loaded
// overlay is compiled while the game plays and then runs natively.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/session/background_run.h"
#include "tests/session/program_run.h"

namespace {

// A process whose parent is pid is alive (not yet ended).
bool has_live_child(pid_t pid)
{
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string stat = TempTree::read(entry.path() / "stat");
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) continue;
        char state = 0;
        int parent = 0;
        if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &parent) == 2 && parent == pid && state != 'Z')
            return true;
    }
    return false;
}

}  // namespace

TEST(OverlayCacheRun, StartUpOpensTheStoreAndTheDemoIsCaptured)
{
    TempTree tree;
    tree.write("game.toml",
               "[game]\nname = \"Brinefall 2\"\nid = \"DEMO.EXE\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
               "text_size = \"B000\"\n[runtime]\noverlay_cache = true\n[recompiler]\nseeds = \"seeds.txt\"\n");
    const std::string store = tree.path("captures/overlay_captures.json").string();
    const ProgramResult r =
        run_program(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                    "PSX_EXIT_AFTER_FRAMES=90 PSX_OVERLAY_AUTOCOMPILE_OFF=1 PSX_OVERLAY_CAPTURES='" + store + "'");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("lumivane: additive overlay capture store = " + store + " (+ .d history)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("lumivane: overlay autocompile disabled by environment"), std::string::npos) << r.out;
    // The demo streams its movie from the disc after it has started: capture is active and written at the end.
    EXPECT_TRUE(std::filesystem::is_regular_file(store)) << r.out;
    EXPECT_TRUE(std::filesystem::is_directory(store + ".d"));
}

// A game booted from its own disc loads a code overlay after it has started
// and calls it every frame: the capture records where the game entered it,
// the autocompiler builds it in the background while the game plays, and the
// later calls run natively, frame for frame the same as a run that interprets
// every instruction.
TEST(OverlayCacheRun, LoadedOverlayCompilesInTheBackgroundAndRunsNativelyFrameForFrame)
{
    namespace fs = std::filesystem;
    using nlohmann::json;
    TempTree tree;
    // The cache and the compile toolchain sit beside the program: a copy of its own.
    const fs::path program = copy_program(tree);
    fs::create_directory_symlink(fs::path(PROGRAM_PATH).parent_path() / "overlay_toolchain",
                                 program.parent_path() / "overlay_toolchain");
    const std::string game = "[game]\nname = \"Overlay game\"\nid = \"OVLGAME\"\nexe = \"OVLGAME.EXE\"\n"
                             "load_address = \"80010000\"\ntext_size = \"10000\"\n[recompiler]\nseeds = \"seeds.txt\"\n"
                             "[runtime]\noverlay_cache = true\n";
    const int port = debug_free_port();
    // The temporary folder is the project: a checkout above TMPDIR must not be taken for it.
    tree.write(".gitignore", "");
    tree.write("game.toml", game + "debug_port = " + std::to_string(port) + "\n");
    tree.write("reference.toml", game);
    const std::string disc = "--headless --no-launcher --disc '" GUEST_DIR "/overlay_boot_disc.iso'";

    BackgroundRun run(tree, disc + " --game game.toml",
                      "PSX_EXIT_AFTER_MS=600000 PSX_FRAME_DIGEST=native.txt "
                      "PSX_OVERLAY_CAPTURES=captures/overlay_captures.json",
                      program.string());
    json loader, compile;
    // Once the first compile has started, the game is held still until the
    // compiler's process has ended, however long a busy machine takes: the
    // run stays a few hundred frames, and so does the interpreted one below.
    while (run.running()) {
        compile = request(port, "{\"cmd\":\"autocompile_status\"}");
        if (compile.is_object() && compile["compile"].value("runs", 0) >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(run.running()) << TempTree::read(tree.path("stdout.txt")) << TempTree::read(tree.path("stderr.txt"));
    ASSERT_EQ(kill(run.pid(), SIGSTOP), 0);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(8);
    while (has_live_child(run.pid()) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(kill(run.pid(), SIGCONT), 0);
    // The compile run is taken in at the next frame; it built the overlay's window.
    while (run.running()) {
        compile = request(port, "{\"cmd\":\"autocompile_status\"}");
        if (compile.is_object() && compile["compile"].value("rescans", 0) >= 1) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(compile.is_object());
    ASSERT_GE(compile["compile"].value("shard_ok", 0), 1) << compile.dump();
    while (run.running()) {
        loader = request(port, "{\"cmd\":\"overlay_loader_status\"}");
        if (loader.is_object() && loader.value("dispatch_native", uint64_t(0)) >= 1000) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    ASSERT_TRUE(run.running()) << TempTree::read(tree.path("stdout.txt")) << TempTree::read(tree.path("stderr.txt"));
    compile = request(port, "{\"cmd\":\"autocompile_status\"}");
    ASSERT_EQ(run.stop(), 0) << TempTree::read(tree.path("stderr.txt"));
    const std::string out = TempTree::read(tree.path("stdout.txt"));

    // The overlay's window says where the game entered it; the game's own
    // program, interpreted, was never entered from outside, and the compile
    // tool says so rather than leaving it out without a word. Every write of
    // the store starts a new evidence epoch, and an overlay that runs natively
    // leaves no new evidence, so the window may sit only in an earlier
    // snapshot: the latest file and its history are read together.
    const fs::path latest = tree.path("captures/overlay_captures.json");
    std::vector<fs::path> snapshots{latest};
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(latest.string() + ".d", ec))
        if (e.path().extension() == ".json") snapshots.push_back(e.path());
    bool overlay_entered = false;
    std::string seen;
    for (const fs::path& file : snapshots) {
        const json windows = json::parse(TempTree::read(file), nullptr, false);
        ASSERT_TRUE(windows.is_array()) << file << out;
        for (const json& w : windows) {
            seen += file.filename().string() + " " + w.value("load_addr", "") + " " +
                    w["dispatch_entry_segments"].dump() + "\n";
            if (w["load_addr"] == "0x80100000") {
                // An epoch may have seen the overlay run without being entered from outside.
                for (const json& pc : w["dispatch_entry_segments"]["kseg0"]) EXPECT_EQ(pc, "0x80100000") << file;
                overlay_entered |= w["dispatch_entry_segments"]["kseg0"] == json::array({"0x80100000"});
            }
            if (w["load_addr"] == "0x80010000") {
                EXPECT_TRUE(w["dispatch_entry_pcs"].empty()) << file << w.dump();
            }
        }
    }
    EXPECT_TRUE(overlay_entered) << seen;
    ASSERT_TRUE(compile.is_object());
    EXPECT_NE(compile["compile"]["output_tail"].get<std::string>().find(
                  "SHARD SKIP [no-entry] window 0x80010000"),
              std::string::npos)
        << compile.dump();

    // The run's report counts the library and the calls it ran.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(out, m,
                                  std::regex("lumivane: overlays: 1 library loaded, ([0-9]+) native calls; autocompile "
                                             "[0-9]+ runs?, ([0-9]+) units? compiled")))
        << out;
    EXPECT_GE(std::stoull(m[1]), 1000u);
    EXPECT_GE(std::stoull(m[2]), 1u);

    // The same frames with every instruction interpreted, the compiled overlay
    // in the cache left alone: every frame's digest is the same.
    const std::string native = TempTree::read(tree.path("native.txt"));
    const size_t frames = size_t(std::count(native.begin(), native.end(), '\n'));
    ASSERT_GT(frames, 60u);
    const ProgramResult ref = run_program(tree, disc + " --game reference.toml",
                                          "PSX_NATIVE=0 PSX_OVERLAY_AUTOCOMPILE_OFF=1 PSX_FRAME_DIGEST=interp.txt "
                                          "PSX_EXIT_AFTER_FRAMES=" + std::to_string(frames) +
                                              " PSX_OVERLAY_CAPTURES=reference/overlay_captures.json",
                                          program.string());
    ASSERT_EQ(ref.status, 0) << ref.out << ref.err;
    EXPECT_NE(ref.out.find("lumivane: overlays: 0 libraries loaded, 0 native calls"), std::string::npos) << ref.out;
    std::istringstream a(native), b(TempTree::read(tree.path("interp.txt")));
    std::string la, lb;
    size_t compared = 0;
    while (std::getline(a, la)) {
        ASSERT_TRUE(std::getline(b, lb)) << "the interpreted run ended at frame " << compared;
        ASSERT_EQ(la, lb) << "first differing frame";
        ++compared;
    }
    EXPECT_EQ(compared, frames);
}
