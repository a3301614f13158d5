// The launcher window itself on a private X server, driven by its script
// switch: real SDL events, real OpenGL on Mesa, screenshots read back as PNG.
#include <SDL.h>
#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <regex>
#include <string>
#include <thread>

#include "launcher/launcher_model.h"
#include "launcher/setup_jobs.h"
#include "launcher/shell/launcher_shell.h"
#include "launcher/shell/netplay_views.h"
#include "tests/config/temp_tree.h"
#include "tests/launcher_shell/fake_game.h"
#include "tests/present/test_display.h"
#include "tests/session/window_close.h"

namespace {

struct Png {
    int w = 0, h = 0;
};

Png png_size(const std::string& path)
{
    Png p;
    int n = 0;
    if (!stbi_info(path.c_str(), &p.w, &p.h, &n)) p = {};
    return p;
}

// Sets the switches for one run and clears them after.
class Switches {
public:
    Switches(std::initializer_list<std::pair<const char*, std::string>> vars)
    {
        for (const auto& [k, v] : vars) {
            setenv(k, v.c_str(), 1);
            names_.push_back(k);
        }
    }
    ~Switches()
    {
        for (const char* n : names_) unsetenv(n);
    }

private:
    std::vector<const char*> names_;
};

class LauncherWindow : public testing::Test {
protected:
    void SetUp() override
    {
        if (!display_.real_x_server()) GTEST_SKIP() << "Xvfb is not installed";
        // The views' netplay state is the process's: no dialog an earlier test wanted opens over PLAY.
        g_np = NetplayViewState{};
        info_ = shell_test::game_info();
        config_ = tree_.path("config.ini").string();
        info_.config_ini_path = config_.c_str();
        // Without a path the launcher reads "keybinds.ini" where it runs: keep the test's own.
        keybinds_ = tree_.path("keybinds.ini").string();
        info_.keybinds_path = keybinds_.c_str();
        // The launcher takes its fonts from where it runs when it knows no program folder:
        // run in the test's own folder, so the layout the clicks aim at is the same from anywhere.
        cwd_ = std::filesystem::current_path();
        std::filesystem::current_path(tree_.path(""));
        disc_ = tree_.write("game.cue", "FILE \"game.bin\" BINARY\n").string();
    }
    int run(char* out, size_t size, TolvikLauncherCSettings settings = {})
    {
        return tolvik_launcher_run_window("Launcher test", &settings, &info_, "", disc_.c_str(), out, size);
    }
    // The first-run setup offering "Generate & rebuild" over a disc with a size (so the
    // button is live): the path the generation is to answer.
    std::string offer_generate()
    {
        shell_test::g_verdict = 1;
        info_.setup_mode = 1;
        info_.force_setup = 1;
        info_.bios_row_applies = 0;
        info_.generate_offered = 1;
        info_.setup_needs_generate = 1;
        tree_.write("game.bin", std::string(2352 * 16, '\0'));
        return tree_.write("made.cue", "FILE \"made.bin\" BINARY\n").string();
    }
    TestDisplay display_;
    void TearDown() override
    {
        if (!cwd_.empty()) std::filesystem::current_path(cwd_);
    }
    TempTree tree_;
    std::filesystem::path cwd_;
    TolvikLauncherCGameInfo info_{};
    std::string config_, keybinds_, disc_;
};

TEST_F(LauncherWindow, SmokeFramesCloseTheWindowAsClosed)
{
    Switches s{{"KVT_SMOKE_FRAMES", "3"}, {"KVT_FORCE_USABLE_BOUNDS", "1000x700"}};
    testing::internal::CaptureStderr();
    char out[1024] = "untouched";
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[launcher] SDL runtime "), std::string::npos) << err;
    EXPECT_STREQ(out, "untouched");

    // A match settled before the window must not outlive a window closed without playing.
    TolvikLauncherCSettings settings{};
    settings.netplay_launch.active = 1;
    settings.netplay_launch.session_id = 5;
    EXPECT_EQ(tolvik_launcher_run_window("Launcher test", &settings, &info_, "", disc_.c_str(), out, sizeof out),
              kLauncherClosed);
    EXPECT_EQ(settings.netplay_launch.active, 0);
    EXPECT_EQ(settings.netplay_launch.session_id, 0u);
}

// The window manager's close button ends the launcher as closed. The frame
// budget only ends a launcher that ignored the close.
TEST_F(LauncherWindow, TheWindowManagersCloseEndsTheLauncher)
{
    // The frame budget only ends a launcher the close failed to end; the waits are bounds
    // generous enough for a loaded machine, not timings.
    Switches s{{"KVT_SMOKE_FRAMES", "30000"}, {"KVT_FORCE_USABLE_BOUNDS", "1000x700"}};
    bool sent = false, gone = false, stayed = false;
    std::thread closer([&] {
        // Without a script the launcher waits for the player.
        for (int i = 0; i < 1200 && window_title("Launcher test").empty(); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        std::this_thread::sleep_for(std::chrono::milliseconds(500));
        stayed = !window_title("Launcher test").empty();
        sent = send_window_close("Launcher test");
        for (int i = 0; i < 1200 && !gone; ++i) {
            gone = window_title("Launcher test").empty();
            if (!gone) std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    testing::internal::CaptureStderr();
    char out[1024] = "untouched";
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    testing::internal::GetCapturedStderr();
    closer.join();
    EXPECT_TRUE(stayed) << "no script, no close of its own";
    EXPECT_TRUE(sent);
    EXPECT_TRUE(gone) << "the window stayed open after its close";
    EXPECT_STREQ(out, "untouched");
}

TEST_F(LauncherWindow, WindowIsFittedToTheUsableBoundsAndRemembered)
{
    const std::string shot = tree_.path("fit.png").string();
    {
        Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_SCRIPT", "wait:2;shot:" + shot + ";quit"}};
        char out[1024];
        EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    }
    // Created at the fitted 820 x 636, then placed: the full request does not
    // fit the room inside the 16-unit margins, so it takes the room, 968 x 668.
    const Png p = png_size(shot);
    EXPECT_EQ(p.w, 968);
    EXPECT_EQ(p.h, 668);
    EXPECT_EQ(TempTree::read(tree_.path("launcher-window.ini")),
              "# Launcher dimensions in logical UI units.\nlogical_width=968\nlogical_height=668\n");

    // The next window opens at the remembered size.
    tree_.write("launcher-window.ini", "logical_width=900\nlogical_height=640\n");
    // A script resizes it; a size with a zero side is ignored.
    const std::string again = tree_.path("again.png").string(), resized = tree_.path("resized.png").string(),
                      kept = tree_.path("kept.png").string();
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1920x1080"},
               {"KVT_SCRIPT", "wait:2;shot:" + again + ";size:800x600;wait:3;shot:" + resized +
                                  ";size:0x500;size:700x0;size:x;wait:3;shot:" + kept + ";quit"}};
    char out[1024];
    run(out, sizeof out);
    EXPECT_EQ(png_size(again).w, 900);
    EXPECT_EQ(png_size(again).h, 640);
    EXPECT_EQ(png_size(resized).w, 800);
    EXPECT_EQ(png_size(resized).h, 600);
    EXPECT_EQ(png_size(kept).w, 800);
    EXPECT_EQ(png_size(kept).h, 600);
}

TEST_F(LauncherWindow, PlayReturnsTheVerifiedDisc)
{
    shell_test::g_verdict = 1;
    // PLAY's middle: 129 units from the right edge, 69 from the bottom of a 968 x 668 window.
    // An empty launch-record variable is no hand-over: the window opens as usual.
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_SCRIPT", "wait:3;click:839,599;wait:5"},
               {"TOLVIK_NETPLAY_LAUNCH", ""}};
    char out[1024] = {};
    EXPECT_EQ(run(out, sizeof out), kLauncherPlay);
    EXPECT_EQ(std::string(out), disc_);
    // A host that keeps no settings record plays as well.
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(tolvik_launcher_run_window("Launcher test", nullptr, &info_, "", disc_.c_str(), out, sizeof out),
              kLauncherPlay);
    EXPECT_EQ(std::string(out), disc_);
    // A given disc that is gone gives way to the one its sidecar names: PLAY answers that one.
    const std::string sidecar = tree_.write("disc.cfg", disc_ + "\n").string();
    info_.rom_sidecar_name = sidecar.c_str();
    const std::string gone = tree_.path("gone.cue").string();
    std::memset(out, 0, sizeof out);
    EXPECT_EQ(tolvik_launcher_run_window("Launcher test", nullptr, &info_, "", gone.c_str(), out, sizeof out),
              kLauncherPlay);
    EXPECT_EQ(std::string(out), disc_);
}

// A match the lobby starts closes the window as PLAY and hands its launch
// record to the host, which a window closed otherwise would clear.
TEST_F(LauncherWindow, ALobbyMatchIsHandedOverAsPlay)
{
    shell_test::g_verdict = 1;
    static TolvikLauncherCNetplayLaunch launch{};
    launch.active = 1;
    launch.session_id = 11;
    static int released = 0;
    released = 0;
    TolvikLauncherCNetplayCallbacks table{};
    // The match starts a few frames in, once the script has chosen its replay.
    static int polls = 0;
    polls = 0;
    table.launch_pending = [](void*) { return ++polls > 20 ? launch.active : 0; };
    table.launch_take = [](void*, TolvikLauncherCNetplayLaunch* out) {
        *out = launch;
        return out->active;
    };
    table.launch_release = [](void*) { ++released; };
    info_.netplay_enabled = 1;
    info_.netplay = &table;
    info_.pending_netplay_launch = 1;
    // A replay chosen in START FROM stays out of a netplay match.
    const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    tree_.write("saves/replays/run.psxrpl", std::string("PSXRTI3", 8) + u32(3) + u32(0) + u32(60) + u32(0) + u32(0));
    const std::string saves = tree_.path("saves").string();
    info_.saves_dir = saves.c_str();
    unsetenv("PSX_REPLAY_FILE");
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_SCRIPT", "start:0;wait:60;quit"}};
    TolvikLauncherCSettings settings{};
    char out[1024] = {};
    testing::internal::CaptureStderr();
    const int answer =
        tolvik_launcher_run_window("Launcher test", &settings, &info_, "", disc_.c_str(), out, sizeof out);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(answer, kLauncherPlay);
    EXPECT_EQ(std::string(out), disc_);
    EXPECT_EQ(settings.netplay_launch.active, 1);
    EXPECT_EQ(settings.netplay_launch.session_id, 11u);
    EXPECT_EQ(released, 1);
    EXPECT_EQ(std::getenv("PSX_REPLAY_FILE"), nullptr);
    unsetenv("PSX_REPLAY_FILE");
}

// The first-run setup's "Generate & rebuild" runs both steps and, with a
// relaunch after the build, closes the window as a relaunch: the generated
// disc comes back as the path and the built program is recorded for the host.
TEST_F(LauncherWindow, ASetupBuildClosesTheWindowForARelaunch)
{
    static std::string made;
    made = offer_generate();
    info_.auto_build_after_generate = 1;
    info_.relaunch_after_build = 1;
    // The setup's sidecars are written in the working folder: this test's own.
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(tree_.root());
    info_.prepare_generate = [](const char*, char* out, size_t size, char*, size_t, LauncherProgressFn, void*) {
        std::snprintf(out, size, "%s", made.c_str());
        return 1;
    };
    info_.rebuild = [](const char*, char* out, size_t size, char*, size_t, LauncherProgressFn, void*) {
        std::snprintf(out, size, "/p/brinefall_2");
        return 1;
    };
    // The modal's button at this window size.
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1400x1200"},
               {"KVT_TEST_HIDDEN", "1"},
               {"KVT_SCRIPT", "size:968x1000;wait:10;click:307,764;wait:100;quit"}};
    char out[1024] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(out, sizeof out), kLauncherRelaunch);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(std::string(out), made);
    char exe[512] = {};
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(exe, sizeof exe), 1);
    EXPECT_STREQ(exe, "/p/brinefall_2");
    // The next run starts with no recorded program.
    Switches closed{{"KVT_SCRIPT", "quit"}};
    info_ = shell_test::game_info();
    info_.config_ini_path = config_.c_str();
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    testing::internal::GetCapturedStderr();
    std::filesystem::current_path(was);
    EXPECT_EQ(launcher::tolvik_launcher_relaunch_exe(exe, sizeof exe), 0);
}

// A window closed while a setup job runs returns only once the job has ended:
// the job never reports to a model that is gone.
TEST_F(LauncherWindow, AWindowClosedDuringASetupJobWaitsForIt)
{
    static std::string made;
    made = offer_generate();
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(tree_.root());
    static std::atomic<int> stage{0};  // 1: the job runs, 2: it has ended
    stage = 0;
    info_.prepare_generate = [](const char*, char* out, size_t size, char*, size_t, LauncherProgressFn, void*) {
        stage = 1;
        // Long enough for the window to close while the job still runs.
        std::this_thread::sleep_for(std::chrono::seconds(1));
        std::snprintf(out, size, "%s", made.c_str());
        stage = 2;
        return 1;
    };
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1400x1200"},
               {"KVT_TEST_HIDDEN", "1"},
               {"KVT_SCRIPT", "size:968x1000;wait:10;click:307,764;wait:3;quit"}};
    char out[1024] = {};
    testing::internal::CaptureStderr();
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    testing::internal::GetCapturedStderr();
    std::filesystem::current_path(was);
    EXPECT_EQ(stage.load(), 2) << "the window returned while its job still ran";
}

// PLAY hands each gamepad seat's controller to the game through its profile
// in the input file beside the keybinds; a window closed otherwise writes none.
TEST_F(LauncherWindow, PlayWritesTheGamepadSeatsProfiles)
{
    shell_test::g_verdict = 1;
    const std::string keybinds = tree_.path("keybinds.ini").string();
    info_.keybinds_path = keybinds.c_str();
    struct Case {
        const char* script;
        int answer;
        bool written;
    } cases[] = {{"wait:3;quit", kLauncherClosed, false}, {"wait:3;click:839,599;wait:5", kLauncherPlay, true}};
    for (const Case& c : cases) {
        TolvikLauncherCSettings settings{};
        settings.source_kind[0] = 2;
        std::strcpy(settings.gamepad_id[0], "03000000aabbccdd");
        settings.deadzone[0] = 25;
        Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_SCRIPT", c.script}};
        char out[1024] = {};
        EXPECT_EQ(run(out, sizeof out, settings), c.answer) << c.script;
        const std::filesystem::path input = tree_.path("input.ini");
        const std::string text = std::filesystem::exists(input) ? TempTree::read(input) : "";
        EXPECT_EQ(text.find("03000000aabbccdd") != std::string::npos, c.written) << c.script << "\n" << text;
    }
}

// A replay chosen in START FROM is handed to the game only when the player starts it.
TEST_F(LauncherWindow, StartFromChoiceIsHandedOverOnlyOnPlay)
{
    shell_test::g_verdict = 1;
    const auto u32 = [](uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; };
    const std::string replay = tree_.write("saves/replays/run.psxrpl", std::string("PSXRTI3", 8) + u32(3) + u32(0) +
                                                                           u32(60) + u32(0) + u32(0))
                                   .string();
    const std::string saves = tree_.path("saves").string();
    info_.saves_dir = saves.c_str();
    unsetenv("PSX_REPLAY_FILE");
    char out[1024] = {};
    {
        Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_SCRIPT", "wait:3;start:0;wait:2;click:839,599;wait:5"}};
        EXPECT_EQ(run(out, sizeof out), kLauncherPlay);
    }
    ASSERT_NE(std::getenv("PSX_REPLAY_FILE"), nullptr);
    EXPECT_EQ(std::string(std::getenv("PSX_REPLAY_FILE")), replay);
    {
        Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_SCRIPT", "wait:3;start:0;wait:2;quit"}};
        EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    }
    EXPECT_EQ(std::getenv("PSX_REPLAY_FILE"), nullptr) << "closing withdraws the choice";

    // An empty saves folder is none given: the saves beside the program are listed.
    const std::string beside = tree_.write("app/saves/replays/run.psxrpl", TempTree::read(replay)).string();
    const std::string program_was = lm_exe_dir();
    lm_set_exe_dir(tree_.path("app").c_str());
    info_.saves_dir = "";
    {
        Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_SCRIPT", "wait:3;start:0;wait:2;click:839,599;wait:5"}};
        EXPECT_EQ(run(out, sizeof out), kLauncherPlay);
    }
    lm_set_exe_dir(program_was.c_str());
    ASSERT_NE(std::getenv("PSX_REPLAY_FILE"), nullptr);
    EXPECT_EQ(std::string(std::getenv("PSX_REPLAY_FILE")), beside);
    unsetenv("PSX_REPLAY_FILE");
}

TEST_F(LauncherWindow, RefusedDiscKeepsPlayShut)
{
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_SCRIPT", "wait:3;click:839,599;wait:5"}};
    info_.disc_verify = [](const char*, TolvikLauncherCDiscVerify* v) {
        *v = {};
        v->verdict = 3;
        return 1;
    };
    char out[1024] = {};
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    EXPECT_STREQ(out, "");
}

// A console whose launcher keeps its own settings file reads it before the
// window shows, and the closed window hands the values back to the host.
TEST_F(LauncherWindow, StoredSettingsOfTheConsoleReachTheHost)
{
    Switches s{{"KVT_SMOKE_FRAMES", "3"}, {"KVT_FORCE_USABLE_BOUNDS", "1000x700"}};
    tree_.write("config.ini", "[Sound]\nVolume=40\n");
    TolvikLauncherCGameInfo snes{};
    snes.title = "Game";
    snes.system_name = "SUPER NINTENDO";
    snes.platform_id = "snes";
    snes.media_noun = "ROM";
    snes.player_count = 1;
    snes.config_ini_path = config_.c_str();
    snes.keybinds_path = keybinds_.c_str();
    TolvikLauncherCSettings settings{};
    settings.volume = 90;
    char out[1024] = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolvik_launcher_run_window("Launcher test", &settings, &snes, "", nullptr, out, sizeof out),
              kLauncherClosed);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(settings.volume, 40);

    // Volume's "+" on the settings page: the file takes the new value when the window closes.
    Switches click{{"KVT_SMOKE_FRAMES", ""}, {"KVT_SCRIPT", "view:settings;wait:3;click:890,512;wait:3;quit"}};
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolvik_launcher_run_window("Launcher test", &settings, &snes, "", nullptr, out, sizeof out),
              kLauncherClosed);
    testing::internal::GetCapturedStderr();
    EXPECT_GT(settings.volume, 40);
    const std::string file = TempTree::read(config_);
    EXPECT_EQ(file.rfind("[Sound]\nVolume = " + std::to_string(settings.volume) + "\n", 0), 0u) << file;
}

// Without a title, settings record, game information or path the launcher still opens, as "Launcher".
TEST_F(LauncherWindow, NothingGivenOpensAPlainLauncher)
{
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_SCRIPT", "wait:20;quit"}};
    // Files without a given path are looked up in the working folder: this test's own.
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(tree_.root());
    std::string seen;
    std::thread watcher([&] {
        for (int i = 0; i < 200 && seen.empty(); ++i) {
            seen = window_title("Launcher");
            if (seen.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(25));
        }
    });
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolvik_launcher_run_window(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, 0), kLauncherClosed);
    testing::internal::GetCapturedStderr();
    watcher.join();
    std::filesystem::current_path(was);
    EXPECT_EQ(seen, "Launcher");
}

// A window that cannot be opened ends the launcher before anything is read or written.
TEST_F(LauncherWindow, AWindowThatCannotOpenAnswersNoWindow)
{
    const std::string display = std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "";
    Switches s{{"SDL_VIDEODRIVER", "x11"}};
    setenv("DISPLAY", ":9999", 1);
    tree_.write("launcher-window.ini", "logical_width=900\nlogical_height=640\n");
    TolvikLauncherCSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.netplay_launch.active = 1;
    TolvikLauncherCSettings before;
    std::memcpy(&before, &settings, sizeof settings);
    char out[1024] = "untouched";
    testing::internal::CaptureStderr();
    EXPECT_EQ(tolvik_launcher_run_window("Launcher test", &settings, &info_, "", disc_.c_str(), out, sizeof out),
              kLauncherNoWindow);
    testing::internal::GetCapturedStderr();
    setenv("DISPLAY", display.c_str(), 1);
    EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0);
    EXPECT_STREQ(out, "untouched");
    EXPECT_EQ(TempTree::read(tree_.path("launcher-window.ini")), "logical_width=900\nlogical_height=640\n");
}

// SDL starts but gives no OpenGL window (its dummy driver): the launcher shuts
// SDL down again, unless the host asked it to keep SDL for the game.
TEST_F(LauncherWindow, AFailedOpenQuitsSdlUnlessTheHostKeepsIt)
{
    Switches s{{"SDL_VIDEODRIVER", "dummy"}};
    for (const int preserve : {0, 1}) {
        tolvik_launcher_set_preserve_sdl(preserve);
        char out[1024] = "untouched";
        testing::internal::CaptureStderr();
        const int answer = run(out, sizeof out);
        const std::string log = testing::internal::GetCapturedStderr();
        tolvik_launcher_set_preserve_sdl(0);
        EXPECT_EQ(answer, kLauncherNoWindow) << preserve;
        EXPECT_NE(log.find("SDL_CreateWindow failed"), std::string::npos) << log;
        EXPECT_EQ(SDL_WasInit(SDL_INIT_VIDEO) != 0, preserve == 1) << preserve;
        SDL_Quit();
    }
}

// A disc that needs the other regional build closes the window at once: the
// host restarts with that build, so nothing of this run may reach the settings.
TEST_F(LauncherWindow, ARegionalSwitchLeavesTheSettingsAsTheyCame)
{
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_SMOKE_FRAMES", "300"}};
    info_.disc_verify = [](const char*, TolvikLauncherCDiscVerify* v) {
        *v = {};
        v->verdict = 1;
        v->regional_switch = 1;
        return 1;
    };
    TolvikLauncherCSettings settings;
    std::memset(&settings, 0, sizeof settings);
    settings.netplay_launch.active = 1;  // a window closed otherwise would clear it
    settings.netplay_launch.session_id = 9;
    TolvikLauncherCSettings before;
    std::memcpy(&before, &settings, sizeof settings);
    char out[1024] = "untouched";
    EXPECT_EQ(tolvik_launcher_run_window("Launcher test", &settings, &info_, "", disc_.c_str(), out, sizeof out),
              kLauncherRegionalSwitch);
    EXPECT_EQ(std::memcmp(&settings, &before, sizeof settings), 0);
    EXPECT_STREQ(out, "untouched");
}

TEST_F(LauncherWindow, ScriptDrivesTheViewsShootsAndCapturesAHotkey)
{
    const std::string shot = tree_.path("settings.png").string(), keybinds = tree_.path("keybinds.ini").string();
    info_.keybinds_path = keybinds.c_str();
    tree_.write("config.ini", "[Video]\nscale = 2\n[KeyMap]\nQuickSave = F5\n");
    const std::string script = "view:settings;wait:2;shot:" + shot +
                               ";view:controller;wait:1;view:dashboard;cardtab:1;wait:1;caphk:18;key:F6;wait:2;"
                               "view:controller;player:0;capbtn:0;key:F7;wait:2;quit";
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"},
               {"KVT_TEST_HIDDEN", "1"},
               {"VKDN482_SETTINGS_ACTIONS_TRACE", "1"},
               {"KVT_SCRIPT", script}};
    testing::internal::CaptureStderr();
    char out[1024] = {};
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[dbg] shot -> " + shot), std::string::npos) << err;
    // The traced key: F6 (keycode 0x4000003F, scancode 63) pressed, then released on the next step.
    for (const char* down : {"1", "0"})
        EXPECT_TRUE(std::regex_search(err, std::regex(std::string("\\[vkdn482-trace\\] push key=1073741887 scancode=63 "
                                                                  "down=") + down + " window=[1-9][0-9]* result=1\n")))
            << err;
    EXPECT_EQ(err.find("unknown command"), std::string::npos) << err;
    EXPECT_GT(png_size(shot).w, 0);
    if (std::system("command -v pngcheck >/dev/null 2>&1") == 0) {
        EXPECT_EQ(std::system(("pngcheck -q '" + shot + "'").c_str()), 0);
    }
    // The captured chord replaced Quick save's line; the rest of the file stayed.
    EXPECT_EQ(TempTree::read(tree_.path("config.ini")), "[Video]\nscale = 2\n[KeyMap]\nQuickSave = F6\n");
    EXPECT_NE(TempTree::read(keybinds).find("[player8]"), std::string::npos);
    EXPECT_NE(TempTree::read(keybinds).find("= F7"), std::string::npos) << "the key captured for button 0: "
                                                                       << TempTree::read(keybinds);
}

}  // namespace

namespace {

// Share of pixels that differ between two pictures of one size.
double picture_difference(const std::string& a, const std::string& b)
{
    int w1, h1, n1, w2, h2, n2;
    unsigned char* p = stbi_load(a.c_str(), &w1, &h1, &n1, 4);
    unsigned char* q = stbi_load(b.c_str(), &w2, &h2, &n2, 4);
    double share = -1;
    if (p && q && w1 == w2 && h1 == h2) {
        size_t diff = 0;
        for (size_t i = 0; i < size_t(w1) * h1; ++i) diff += std::memcmp(p + 4 * i, q + 4 * i, 4) != 0;
        share = double(diff) / (double(w1) * h1);
    }
    stbi_image_free(p);
    stbi_image_free(q);
    return share;
}

TEST_F(LauncherWindow, NetplayViewsRenderWithoutALobbyClient)
{
    // The game hands the launcher no netplay table, as this build's host does.
    ASSERT_EQ(info_.netplay, nullptr);
    const std::string home = tree_.path("home.png").string(), chooser = tree_.path("chooser.png").string(),
                      online = tree_.path("online.png").string();
    const std::string script = "wait:2;shot:" + home + ";view:netplay_mode;wait:2;shot:" + chooser +
                               ";view:netplay;wait:3;shot:" + online + ";quit";
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_TEST_HIDDEN", "1"}, {"KVT_SCRIPT", script}};
    char out[1024] = {};
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    EXPECT_GT(picture_difference(home, chooser), 0.05);
    EXPECT_GT(picture_difference(chooser, online), 0.05);
}

// Whether the tab whose middle is at x has the accent underline in rows y0..y1.
bool tab_underlined(const std::string& path, int x, int y0, int y1)
{
    int w, h, n;
    unsigned char* p = stbi_load(path.c_str(), &w, &h, &n, 3);
    bool lit = false;
    for (int y = y0; p && y <= y1 && y < h && x < w; ++y) {
        const unsigned char* c = p + 3 * (size_t(y) * w + x);
        lit = lit || (c[2] > 180 && c[2] > c[0] + 80);
    }
    stbi_image_free(p);
    return lit;
}

// The dashboard's player and memory-card tabs follow the script's choices.
TEST_F(LauncherWindow, ScriptSelectsThePlayerAndCardTabs)
{
    const std::string first = tree_.path("first.png").string(), player2 = tree_.path("player2.png").string(),
                      card2 = tree_.path("card2.png").string(), back = tree_.path("back.png").string();
    const std::string script = "wait:3;shot:" + first + ";tab:1;wait:2;shot:" + player2 + ";cardtab:1;wait:2;shot:" +
                               card2 + ";tab:0;cardtab:0;wait:2;shot:" + back + ";quit";
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_TEST_HIDDEN", "1"}, {"KVT_SCRIPT", script}};
    char out[1024] = {};
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    // Tab middles in the 968 x 668 window: players 1 and 2 at x 560 and 810 over
    // an underline near y 127, cards 1 and 2 likewise near y 495.
    const struct {
        const std::string& shot;
        bool player2, card2;
    } kShots[] = {{first, false, false}, {player2, true, false}, {card2, true, true}, {back, false, false}};
    for (const auto& c : kShots) {
        SCOPED_TRACE(c.shot);
        EXPECT_EQ(tab_underlined(c.shot, 560, 120, 132), !c.player2);
        EXPECT_EQ(tab_underlined(c.shot, 810, 120, 132), c.player2);
        EXPECT_EQ(tab_underlined(c.shot, 560, 488, 500), !c.card2);
        EXPECT_EQ(tab_underlined(c.shot, 810, 488, 500), c.card2);
    }
}

}  // namespace

namespace {

// A virtual gamepad that SDL lists like a plugged-in one. The script's
// synthetic presses (device 42) are mirrored onto it, so the launcher reads
// them from the polled pad state; a synthetic axis motion lets every button go.
class VirtualPad {
public:
    VirtualPad()
    {
        SDL_SetHint(SDL_HINT_JOYSTICK_ALLOW_BACKGROUND_EVENTS, "1");  // the test window may lack focus
        if (SDL_InitSubSystem(SDL_INIT_JOYSTICK) != 0) return;
        index_ = SDL_JoystickAttachVirtual(SDL_JOYSTICK_TYPE_GAMECONTROLLER, SDL_CONTROLLER_AXIS_MAX,
                                           SDL_CONTROLLER_BUTTON_MAX, 0);
        if (index_ >= 0) pad_ = SDL_JoystickOpen(index_);
        SDL_AddEventWatch(mirror, this);
    }
    ~VirtualPad()
    {
        SDL_DelEventWatch(mirror, this);
        // The launcher shuts SDL down when it closes; only a live subsystem is handed back.
        if (!SDL_WasInit(SDL_INIT_JOYSTICK)) return;
        if (pad_) SDL_JoystickClose(pad_);
        if (index_ >= 0) SDL_JoystickDetachVirtual(index_);
        SDL_QuitSubSystem(SDL_INIT_JOYSTICK);
    }
    bool ready() const { return pad_ != nullptr; }

private:
    static int mirror(void* user, SDL_Event* e)
    {
        auto* self = static_cast<VirtualPad*>(user);
        if (e->type == SDL_CONTROLLERBUTTONDOWN && e->cbutton.which == 42)
            SDL_JoystickSetVirtualButton(self->pad_, e->cbutton.button, 1);
        else if (e->type == SDL_CONTROLLERAXISMOTION && e->caxis.which == 42)
            for (int b = 0; b < SDL_CONTROLLER_BUTTON_MAX; ++b) SDL_JoystickSetVirtualButton(self->pad_, b, 0);
        return 1;
    }
    int index_ = -1;
    SDL_Joystick* pad_ = nullptr;
};

size_t count(const std::string& text, const std::string& piece)
{
    size_t n = 0;
    for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
    return n;
}

// Start and the right face button bring the focus home to PLAY. The first
// Start arms pad navigation while held, so it presses nothing.
TEST_F(LauncherWindow, PadStartAndRightFaceButtonReHomeToPlay)
{
    VirtualPad pad;
    ASSERT_TRUE(pad.ready()) << SDL_GetError();
    const std::string release = "wait:3;padaxis:0,0;wait:3;";
    const std::string script = "wait:3;padbutton:6;" + release + "padbutton:6;" + release + "padbutton:1;" + release + "quit";
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_TEST_HIDDEN", "1"},
               {"VKDN482_SETTINGS_ACTIONS_TRACE", "1"}, {"KVT_SCRIPT", script}};
    testing::internal::CaptureStderr();
    char out[1024] = {};
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_NE(err.find("[launcher] gamepad opened: "), std::string::npos) << err;
    EXPECT_EQ(count(err, "play rehome=1 nav_visible=1"), 2u) << err;
}

// The script's synthetic gamepad events (device 42) as they are pushed.
class PadEventLog {
public:
    PadEventLog() { SDL_AddEventWatch(record, this); }
    ~PadEventLog() { SDL_DelEventWatch(record, this); }
    std::string text() const { return text_; }

private:
    static int record(void* user, SDL_Event* e)
    {
        auto& text = static_cast<PadEventLog*>(user)->text_;
        if ((e->type == SDL_CONTROLLERBUTTONDOWN || e->type == SDL_CONTROLLERBUTTONUP) && e->cbutton.which == 42)
            text += std::string(e->type == SDL_CONTROLLERBUTTONDOWN ? "down " : "up ") + std::to_string(e->cbutton.button) + ";";
        else if (e->type == SDL_CONTROLLERAXISMOTION && e->caxis.which == 42)
            text += "axis " + std::to_string(e->caxis.axis) + "=" + std::to_string(e->caxis.value) + ";";
        return 1;
    }
    std::string text_;
};

// A scripted button is pressed and released; buttons past 0..31, axes past 0..5,
// values past the 16-bit range and a missing value push nothing.
TEST_F(LauncherWindow, ScriptPushesPadButtonsAndAxesInRangeOnly)
{
    PadEventLog log;
    const std::string script = "wait:1;padbutton:-1;padbutton:0;padbutton:31;padbutton:32;padaxis:-1,0;padaxis:6,0;"
                               "padaxis:0,-32769;padaxis:0,32768;padaxis:5;padaxis:5,32767;padaxis:0,-32768;quit";
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_TEST_HIDDEN", "1"}, {"KVT_SCRIPT", script}};
    char out[1024] = {};
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    EXPECT_EQ(log.text(), "down 0;up 0;down 31;up 31;axis 5=32767;axis 0=-32768;");
}

// A gamepad capture started by the script takes the player's pad button and
// stores it in the pad binding file beside the keybinds.
TEST_F(LauncherWindow, ScriptCapturesAPadButtonIntoTheBindingFile)
{
    VirtualPad pad;
    ASSERT_TRUE(pad.ready()) << SDL_GetError();
    const std::string keybinds = tree_.path("keybinds.ini").string();
    info_.keybinds_path = keybinds.c_str();
    TolvikLauncherCSettings settings{};
    settings.source_kind[0] = 2;
    const std::string script = "wait:3;view:controller;player:0;cappad:4;wait:1;padbutton:0;wait:3;quit";
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_TEST_HIDDEN", "1"}, {"KVT_SCRIPT", script}};
    char out[1024] = {};
    EXPECT_EQ(run(out, sizeof out, settings), kLauncherClosed);
    // Triangle's row now names the pad's A button in the pad's own section.
    const std::string pads = TempTree::read(tree_.path("input.ini"));
    EXPECT_TRUE(std::regex_search(pads, std::regex("\\[mapping\\.[0-9a-f]+\\][^\\[]*\ntriangle += a\n"))) << pads;
}

// The deadzone's + and - on the controller configuration page, clicked
// through the script, step player 1's deadzone by five; closing the launcher
// hands the new value back. The points are those of the page's picture in
// this window (+ at 802,310, - at 765,310).
TEST_F(LauncherWindow, ScriptedClicksStepTheDeadzone)
{
    TolvikLauncherCSettings settings{};
    settings.source_kind[0] = 1;
    settings.deadzone[0] = 20;
    const std::string script = "wait:3;view:controller;wait:4;click:802,310;wait:2;click:802,310;wait:2;click:765,310;wait:2;quit";
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_TEST_HIDDEN", "1"}, {"KVT_SCRIPT", script}};
    char out[1024] = {};
    EXPECT_EQ(tolvik_launcher_run_window("Launcher test", &settings, &info_, "", disc_.c_str(), out, sizeof out),
              kLauncherClosed);
    EXPECT_EQ(settings.deadzone[0], 25);
}

TEST_F(LauncherWindow, NetplayDialogsRenderWithoutALobbyClient)
{
    // The first visit asks for a name; typing one and Enter closes the dialog, and
    // Host Lobby opens its form over the empty list (its Create stays shut).
    const std::string asked = tree_.path("asked.png").string(), named = tree_.path("named.png").string(),
                      host = tree_.path("host.png").string();
    const std::string script = "view:netplay;wait:3;shot:" + asked + ";click:480,343;wait:2;text:Rin;wait:2;key:Return;wait:3;shot:" +
                               named + ";click:118,598;wait:3;shot:" + host + ";quit";
    Switches s{{"KVT_FORCE_USABLE_BOUNDS", "1000x700"}, {"KVT_TEST_HIDDEN", "1"}, {"KVT_SCRIPT", script}};
    char out[1024] = {};
    EXPECT_EQ(run(out, sizeof out), kLauncherClosed);
    EXPECT_GT(picture_difference(asked, named), 0.05);
    EXPECT_GT(picture_difference(named, host), 0.05);
}

}  // namespace
