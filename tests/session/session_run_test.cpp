// The real program in a temporary folder: the headless demo boot to its end,
// its exit trace and the picture of its last frame, and the start refusals.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/png_write.h"
#include "tests/config/temp_tree.h"
#include "tests/present/test_display.h"
#include "tests/session/demo_shot.h"
#include "tests/session/background_run.h"
#include "tests/session/program_run.h"
#include "tests/session/window_close.h"

namespace {

struct Result {
    int status;
    std::string out, err;
};

Result run(const TempTree& tree, const std::string& args, const std::string& env = "")
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_EXIT_AFTER_MS -u PSX_NETPLAY " + env +
                            " '" + own_program(tree) + "' " + args + own_cards(tree, args) + " >'" + out + "' 2>'" +
                            err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}

}  // namespace

TEST(SessionRun, HeadlessDemoBootsRunsToTheFrameLimitAndLeavesItsTraces)
{
    TempTree tree;
    const Result r = run(tree, "--headless --no-launcher", "PSX_EXIT_AFTER_FRAMES=90");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const char* in_order[] = {
        "lumivane runtime: loading BIOS from ",
        "lumivane: renderer backend requested: software (headless)\n",  // OpenGL asked for by default
        "lumivane: headless frontend enabled\n",
        "lumivane: bios_backend=LLE (recompiled BIOS)  bios_boot=LLE (real intro)  image=BRINEFALL-BOOT\n",
        "lumivane runtime: executing from PC=0xBFC00000\n",
        "lumivane: thread scheduler = ",
        "lumivane: PSX_EXIT_AFTER_FRAMES reached after 90 frames, exiting\n",
        "lumivane runtime: execution completed, PC=0xBFC",
        
    };
    size_t at = 0;
    for (const std::string line : in_order) {
        const size_t found = r.out.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << "\n" << r.out;
        at = found + line.size();
    }
    EXPECT_NE(r.out.find("lumivane: 90 frames run; screenshot " + tree.path("psx_present_shot.png").string() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_EQ(r.err.find("start refused"), std::string::npos) << r.err;

    const auto trace = nlohmann::json::parse(TempTree::read(tree.path("psx_cps_exit_trace.json")), nullptr, false);
    ASSERT_FALSE(trace.is_discarded());
    ASSERT_EQ(trace["stack"].size(), 40u);
    EXPECT_EQ(trace["tail"].size(), std::min<size_t>(trace["fntrace_seq"].get<size_t>(), 128));
    // The demo's stack lies in the top of RAM; the stack words start 64 bytes below sp.
    const uint32_t sp = std::stoul(trace["final_sp"].get<std::string>(), nullptr, 16);
    EXPECT_EQ(sp >> 20, 0x801u);
    EXPECT_EQ(std::stoul(trace["stack"][0]["addr"].get<std::string>(), nullptr, 16), (sp & ~3u) - 64);
}

TEST(SessionRun, TheBootRomsCompiledFunctionsFeedTheFunctionEntryTrace)
{
    TempTree tree;
    const Result r = run(tree, "--headless --no-launcher", "PSX_EXIT_AFTER_FRAMES=45 PSX_FNTRACE_ALL=1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto trace = nlohmann::json::parse(TempTree::read(tree.path("psx_cps_exit_trace.json")), nullptr, false);
    ASSERT_FALSE(trace.is_discarded());
    ASSERT_GT(trace["fntrace_seq"].get<size_t>(), 10u);
    size_t in_rom = 0;
    for (const auto& e : trace["tail"])
        in_rom += std::stoul(e["target"].get<std::string>(), nullptr, 16) >> 22 == 0xBFC00000u >> 22;
    EXPECT_GT(in_rom, 10u) << trace["tail"].dump();
}

TEST(SessionRun, LastFrameEqualsTheIndependentReference)
{
    TempTree tree;
    const Result r = run(tree, "--headless --no-launcher", "PSX_EXIT_AFTER_FRAMES=75 PSX_EXIT_SHOT=last.png");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const DemoShot shot = compare_demo_shot(tree.path("last.png").string(), tree.path("ref.rgb").string());
    ASSERT_TRUE(shot.loaded);
    EXPECT_GT(shot.frame, 40u);  // the demo counts its own frames from its first one, after its opening movie
    EXPECT_EQ(shot.differing, 0u) << "frame " << shot.frame;
}

TEST(SessionRun, StartRefusals)
{
    struct Case {
        const char* name;
        const char* game_toml;  // null: no description
        const char* args;
        const char* code;
        const char* said = nullptr;  // also in the standard error
    };
    const std::string game = "[game]\nname = \"Brinefall 2\"\nid = \"SLUS_012.34\"\nexe = \"none.exe\"\n"
                       "load_address = \"80010000\"\ntext_size = \"90000\"\n";
    const std::string recompiler = "[recompiler]\nseeds = \"s\"\n";
    const std::string without_discs = game + recompiler;
    const std::string with_program_discs = game + "discs = [\"d1.iso\"]\nprogram_discs = [1]\n" + recompiler;
    const Case cases[] = {
        {"no disc with --game", without_discs.c_str(), "--headless --no-launcher --game game.toml", "no_disc",
         "cannot prompt for 'Select Brinefall 2 disc image"},
        {"a disc of another game", without_discs.c_str(),
         "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo_ntsc_u.iso'", "wrong_disc"},
        // Only warned about when it is chosen; the start's own check then refuses it.
        {"a disc without a file system", without_discs.c_str(), "--headless --no-launcher --game game.toml --disc d1.iso",
         "wrong_disc", "Disc verification failed: No ISO9660 CD001 header was found"},
        {"cue naming a missing bin", nullptr, "--headless --no-launcher --disc broken.cue", "disc_not_mounted"},
        {"netplay without a disc", nullptr, "--headless --no-launcher --netplay", "netplay_disc"},
        {"already running", with_program_discs.c_str(),
         "--headless --no-launcher --game game.toml --disc d1.iso --memcard-dir " , "already_running"},
    };
    for (const Case& c : cases) {
        TempTree tree;
        if (c.game_toml) tree.write("game.toml", c.game_toml);
        tree.write("broken.cue", "FILE \"missing.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n");
        tree.write("d1.iso", std::string(2048 * 20, '\0'));
        std::string args = c.args;
        int lock = -1;
        if (std::string(c.code) == "already_running") {
            // Another program of the set holds the lock of the memory-card folder.
            tree.mkdir("cards");
            lock = ::open(tree.path("cards/.program-set.lock").c_str(), O_RDWR | O_CREAT, 0644);
            ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
            args += tree.path("cards").string();
        }
        const Result r = run(tree, args, "PSX_EXIT_AFTER_FRAMES=5");
        if (lock >= 0) ::close(lock);
        EXPECT_EQ(r.status, 1) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find(std::string("lumivane: start refused (") + c.code + ")\n"), std::string::npos)
            << c.name << "\n" << r.err;
        if (c.said) {
            EXPECT_NE(r.err.find(c.said), std::string::npos) << c.name << "\n" << r.err;
        }
        EXPECT_EQ(r.out.find("executing from PC"), std::string::npos) << c.name;
        // The last-run report written at exit carries the refusal and its origin.
        const nlohmann::json report =
            nlohmann::json::parse(TempTree::read(tree.path("psx_last_run_report.json").string()), nullptr, false);
        ASSERT_TRUE(report.is_object()) << c.name;
        EXPECT_EQ(report["reason"], "atexit") << c.name;
        EXPECT_EQ(report["exit_origin"], "start_refused") << c.name;
        ASSERT_TRUE(report["start_refused"].is_object()) << c.name << "\n" << report.dump().substr(0, 600);
        EXPECT_EQ(report["start_refused"]["kind"], c.code) << c.name;
        EXPECT_FALSE(report["start_refused"]["message"].get<std::string>().empty()) << c.name;
    }
}

// The build's own BIOS beside the program, a byte short, a byte long or gone:
// the player is told the bundled image is missing, not that this is the
// setup host.
TEST(SessionRun, ABundledBiosOfTheWrongSizeIsMissing)
{
    const std::string kept = TempTree::read(std::filesystem::path(PROGRAM_PATH).parent_path() / "bios/openbios.bin");
    ASSERT_EQ(kept.size(), 524288u);
    const std::pair<const char*, std::string> cases[] = {
        {"short", kept.substr(1)}, {"long", kept + '\0'}, {"gone", ""}};
    for (const auto& [name, image] : cases) {
        TempTree tree;
        const std::filesystem::path program = copy_program(tree);
        const std::filesystem::path rom = program.parent_path() / "bios/openbios.bin";
        if (image.empty()) std::filesystem::remove(rom);
        else tree.write("bin/bios/openbios.bin", image);
        const ProgramResult r = run_program(tree, "--headless --no-launcher --disc '" DEMO_DISC_DIR "/demo.cue'",
                                            "PSX_EXIT_AFTER_FRAMES=3", program.string());
        EXPECT_EQ(r.status, 1) << name << "\n" << r.out << r.err;
        EXPECT_NE(r.err.find("Bundled BIOS Missing: This build ships its own BIOS (BRINEFALL-BOOT), but the bundled "
                             "image is missing or does not match."),
                  std::string::npos)
            << name << "\n" << r.err;
        EXPECT_NE(r.err.find("lumivane: start refused (no_bios)\n"), std::string::npos) << name << "\n" << r.err;
        EXPECT_EQ(r.err.find("setup host"), std::string::npos) << name << "\n" << r.err;
    }
}

// Files the player names that are not what they claim: each is refused by name,
// and none blocks the start or crashes it.
TEST(SessionRun, OddFilesAreRefusedByName)
{
    TempTree tree;
    tree.mkdir("folder");
    ASSERT_EQ(::mkfifo(tree.path("fifo").c_str(), 0600), 0);
    tree.write("empty.iso", "");
    struct Case {
        const char* args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"--game folder", 1, tree.path("folder").string() + " is a folder, not a file"},
        {"--game fifo", 1, tree.path("fifo").string() + " is a FIFO (named pipe), not a file"},
        {"--disc folder", 0, "Disc Image Not Found: " + tree.path("folder").string() + " is a folder, not a file"},
        {"--disc fifo", 0, "Disc Image Not Found: " + tree.path("fifo").string() + " is a FIFO (named pipe), not a file"},
        {"--disc empty.iso", 0, tree.path("empty.iso").string() + " is empty (0 bytes), not a disc image"},
        {"--bios fifo", 0, "lumivane: --bios fifo is not used: this build runs only the BIOS it ships with"},
    };
    for (const Case& c : cases) {
        const Result r = run(tree, std::string("--headless --no-launcher ") + c.args, "PSX_EXIT_AFTER_FRAMES=3");
        EXPECT_EQ(r.status, c.status) << c.args << "\n" << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << c.args << "\n" << r.err;
    }
}

// The summary says what --bios does in this build, as a start with it does:
// only the BIOS the build ships with runs.
TEST(SessionRun, HelpSaysWhatTheBiosOptionDoes)
{
    TempTree tree;
    const Result help = run(tree, "--help");
    EXPECT_EQ(help.status, 0) << help.err;
    EXPECT_NE(help.out.find("\n  --bios PATH              not used: this build runs only the BIOS it ships with\n"),
              std::string::npos)
        << help.out;
    tree.write("other.bin", std::string(512 * 1024, '\x5a'));
    const Result start = run(tree, "--headless --no-launcher --bios other.bin", "PSX_EXIT_AFTER_FRAMES=3");
    EXPECT_EQ(start.status, 0) << start.err;
    EXPECT_NE(start.err.find("lumivane: --bios other.bin is not used: this build runs only the BIOS it ships with"),
              std::string::npos)
        << start.err;
}

TEST(SessionRun, WindowedDemoOpensAWindowUnderXvfb)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    const std::string out = tree.path("stdout.txt").string();
    const std::string cmd = "cd '" + tree.root().string() +
                            "' && env -u PSX_HEADLESS PSX_EXIT_AFTER_FRAMES=20 '" + own_program(tree) +
                            "' --no-launcher" + own_cards(tree) + " >'" + out + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    const std::string log = TempTree::read(out);
    ASSERT_TRUE(WIFEXITED(rc));
    EXPECT_EQ(WEXITSTATUS(rc), 0) << log;
    EXPECT_EQ(log.find("headless frontend enabled"), std::string::npos) << log;
    EXPECT_NE(log.find("lumivane: present cadence: "), std::string::npos) << log;
    EXPECT_NE(log.find("lumivane: 20 frames run; screenshot "), std::string::npos) << log;
}

// A windowed start where the window system cannot be reached (X11 named,
// no display) ends before the game with the video refusal, which the last-run
// report carries with the player's title and the system's own words.
TEST(SessionRun, AWindowWithoutADisplayIsRefusedAndSaysWhy)
{
    TempTree tree;
    const Result r = run(tree, "--no-launcher --disc '" DEMO_DISC_DIR "/demo.cue'",
                         "-u PSX_HEADLESS -u DISPLAY -u WAYLAND_DISPLAY SDL_VIDEODRIVER=x11 SDL_AUDIODRIVER=dummy "
                         "PSX_EXIT_AFTER_FRAMES=3");
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("lumivane: start refused (video_init)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("executing from PC"), std::string::npos) << r.out;
    const nlohmann::json report =
        nlohmann::json::parse(TempTree::read(tree.path("psx_last_run_report.json").string()), nullptr, false);
    ASSERT_TRUE(report.is_object()) << r.err;
    EXPECT_EQ(report["exit_origin"], "start_refused");
    ASSERT_TRUE(report["start_refused"].is_object()) << report.dump().substr(0, 600);
    EXPECT_EQ(report["start_refused"]["kind"], "video_init");
    EXPECT_EQ(report["start_refused"]["title"], "Game window could not be opened");
    EXPECT_EQ(report["start_refused"]["message"].get<std::string>().rfind(
                  "The video system could not be started, so the game cannot start.\n\nSDL_Init: ", 0),
              0u)
        << report["start_refused"].dump();
}

// The software window opens at the player's width with the height of the
// picture's 4:3, carries the icon found beside the program and reports its
// present cadence.
TEST(SessionRun, TheWindowTakesThePlayersWidthAndTheIconBesideTheProgram)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    const std::filesystem::path program = copy_program(tree);
    tree.write("bin/settings.toml", "[video]\nwindow_width = 960\n");
    tree.mkdir("bin/assets");
    const std::vector<uint8_t> icon(size_t(24) * 16 * 4, 0xC0);
    FILE* f = std::fopen(tree.path("bin/assets/lumivane.png").c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_TRUE(png_write_rgba(f, icon.data(), 24, 16));
    std::fclose(f);

    BackgroundRun run(tree, "--no-launcher --renderer software --disc '" DEMO_DISC_DIR "/demo.cue'",
                      "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_FRAMES=100000", program.string());
    WindowLook look;
    for (int i = 0; i < 400 && run.running() && !(window_look("Brinefall 2", look) && look.icon_width); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(look.width, 960) << TempTree::read(tree.path("stdout.txt").string());
    EXPECT_EQ(look.height, 720);
    EXPECT_EQ(look.icon_width, 24);
    EXPECT_EQ(look.icon_height, 16);
    EXPECT_EQ(run.stop(), 0) << TempTree::read(tree.path("stderr.txt").string());
    // The software window says how its presents are paced, as every window does.
    EXPECT_NE(TempTree::read(tree.path("stdout.txt").string()).find("lumivane: present cadence: "), std::string::npos)
        << TempTree::read(tree.path("stdout.txt").string());
}

// The player's fullscreen setting is asked of the window at the start (read by
// a preloaded spy: Xvfb has no window manager to resize the window); a hidden
// window, or a player who keeps the window, asks for none.
TEST(SessionRun, TheFullscreenSettingIsAskedOfAShownWindowOnly)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    const struct {
        const char* settings;
        const char* env;
        const char* requests;  // the flags of each fullscreen request, in order
    } cases[] = {
        {"fullscreen = 1\n", "", "fullscreen 0x0\nfullscreen 0x1001\n"},  // off, then the desktop's size
        {"fullscreen = 1\n", "PSX_HIDDEN_WINDOW=1", ""},
        {"fullscreen = 0\n", "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.settings) + c.env);
        TempTree tree;
        const std::filesystem::path program = copy_program(tree);
        tree.write("bin/settings.toml", std::string("[video]\nwindow_width = 960\n") + c.settings);
        const std::string requests = tree.path("window.txt").string();
        BackgroundRun run(tree, "--no-launcher --renderer software --disc '" DEMO_DISC_DIR "/demo.cue'",
                          std::string("-u PSX_HEADLESS SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_FRAMES=100000 "
                                      "LD_PRELOAD='" WINDOW_SPY_PLUGIN "' TEST_WINDOW_LOG='") +
                              requests + "' " + c.env,
                          program.string());
        WindowLook look;
        for (int i = 0; i < 400 && run.running() && !window_look("Brinefall 2", look); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        EXPECT_EQ(look.width, 960) << TempTree::read(tree.path("stdout.txt").string());
        EXPECT_EQ(run.stop(), 0) << TempTree::read(tree.path("stderr.txt").string());
        std::string asked;
        std::istringstream lines(TempTree::read(requests));
        for (std::string line; std::getline(lines, line);)
            if (line.rfind("fullscreen ", 0) == 0) asked += line + "\n";
        EXPECT_EQ(asked, c.requests);
        EXPECT_EQ(TempTree::read(tree.path("stderr.txt").string()).find("Fullscreen setup failed"), std::string::npos);
    }
}

// At the end of a run the window lets go of what it presents with before the
// window itself, and then of the video system (read by the preloaded spy: an
// exclusive fullscreen mode is given back only there).
TEST(SessionRun, TheEndOfARunLetsGoOfThePresenterThenTheWindowThenTheVideoSystem)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    const struct {
        const char* renderer;
        const char* teardown;  // what the log holds from the first surface let go
    } cases[] = {
        {"software", "destroy_texture\ndestroy_renderer\ndestroy_window\nquit 0x20\n"},
        {"opengl", "delete_gl_context\ndestroy_window\nquit 0x20\n"},
        {"vulkan", "destroy_window\nquit 0x20\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.renderer);
        TempTree tree;
        const std::string log = tree.path("window.txt").string();
        const ProgramResult r = run_program(tree, std::string("--no-launcher --renderer ") + c.renderer +
                                                      " --disc '" DEMO_DISC_DIR "/demo.cue'",
                                            "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_FRAMES=20 LD_PRELOAD='"
                                            WINDOW_SPY_PLUGIN "' TEST_WINDOW_LOG='" + log + "'");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string calls = TempTree::read(log);
        EXPECT_EQ(calls, c.teardown) << calls;
    }
}

// The software window asks SDL's renderer for vsync only when its presents are
// synchronized with the panel: a panel at the game's rate gets it, a slower
// one does not (the pacer alone keeps time there).
TEST(SessionRun, TheSoftwareWindowAsksForVsyncOnlyOnAPanelAtTheGamesRate)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    const struct {
        const char* hz;
        const char* cadence;
        const char* requests;  // one line per request the window made
    } cases[] = {
        {"59.94", "lumivane: present cadence: driver vsync (59.9 Hz panel;", "1\n"},
        {"30", "; driver vsync off on 30 Hz panel\n", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hz);
        TempTree tree;
        const std::string out = tree.path("stdout.txt").string(), requests = tree.path("vsync.txt").string();
        const std::string cmd = "cd '" + tree.root().string() +
                                "' && env -u PSX_HEADLESS SDL_AUDIODRIVER=dummy LD_PRELOAD='" VSYNC_SPY_PLUGIN
                                "' TEST_VSYNC_LOG='" + requests + "' PSX_HOST_REFRESH_HZ=" + c.hz +
                                " PSX_EXIT_AFTER_FRAMES=20 '" + own_program(tree) + "' --no-launcher --renderer software" +
                                own_cards(tree) + " >'" + out + "' 2>&1";
        const int rc = std::system(cmd.c_str());
        const std::string log = TempTree::read(out);
        ASSERT_TRUE(WIFEXITED(rc));
        ASSERT_EQ(WEXITSTATUS(rc), 0) << log;
        EXPECT_NE(log.find(c.cadence), std::string::npos) << log;
        EXPECT_EQ(TempTree::read(requests), c.requests) << log;
    }
}

// The player's renderer and the command line's, as the real program selects
// them in a window (SDL's off-screen driver, so no display is needed).
TEST(SessionRun, RendererFromSettingsAndCommandLine)
{
    TempTree tree;
    const std::filesystem::path program = copy_program(tree);
    tree.write("bin/settings.toml", "[video]\nrenderer = \"software\"\n");
    struct Case {
        const char* args;
        const char* line;
    };
    const Case cases[] = {
        {"", "lumivane: renderer backend requested: software\n"},
        {"--renderer vulkan", "lumivane: renderer backend requested: vulkan\n"},
    };
    for (const Case& c : cases) {
        const std::string out = tree.path("stdout.txt").string();
        const std::string cmd = "cd '" + tree.root().string() +
                                "' && env -u PSX_HEADLESS SDL_VIDEODRIVER=offscreen PSX_EXIT_AFTER_FRAMES=2 '" +
                                program.string() + "' --hidden-window " + c.args + " >'" + out +
                                "' 2>&1";
        const int rc = std::system(cmd.c_str());
        const std::string log = TempTree::read(out);
        EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << log;
        EXPECT_NE(log.find(c.line), std::string::npos) << c.args << "\n" << log;
        EXPECT_NE(log.find("lumivane: 2 frames run"), std::string::npos) << log;
    }
}

TEST(SessionRun, DemoPlaysItsTuneThroughTheAudioDevice)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    // SDL's disk audio driver stands in for a sound card and records what the device plays.
    TempTree tree;
    const std::string audio = tree.path("audio.raw").string(), out = tree.path("stdout.txt").string();
    const std::string env = "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + audio + "' PSX_EXIT_AFTER_FRAMES=300";
    // The tune does not depend on the renderer; the software one keeps the run light on a busy machine.
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_HEADLESS " + env + " '" +
                            own_program(tree) + "' --no-launcher --renderer software" + own_cards(tree) + " >'" + out +
                            "' 2>&1";
    const int rc = std::system(cmd.c_str());
    ASSERT_TRUE(WIFEXITED(rc));
    ASSERT_EQ(WEXITSTATUS(rc), 0) << TempTree::read(out);
    const std::string listen = "python3 '" SOURCE_DIR "/tests/session/demo_notes.py' '" + audio + "' >'" +
                               tree.path("notes.txt").string() + "'";
    EXPECT_EQ(std::system(listen.c_str()), 0) << TempTree::read(tree.path("notes.txt"));

    // Headless, the output is not opened at all.
    TempTree quiet;
    const Result r = run(quiet, "--headless --no-launcher",
                         "SDL_AUDIODRIVER=disk SDL_DISKAUDIOFILE='" + quiet.path("audio.raw").string() +
                             "' PSX_EXIT_AFTER_FRAMES=30");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_FALSE(std::filesystem::exists(quiet.path("audio.raw")));
}
