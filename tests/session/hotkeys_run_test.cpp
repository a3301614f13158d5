// The host hotkeys in the running demo on a private X server: the keymap of a
// "config.ini" in the working folder moves the FPS readout to another key,
// which then turns the readout on (window title, standard error) and off.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/config/temp_tree.h"
#include "tests/present/test_display.h"
#include "tests/session/program_run.h"
#include "tests/session/window_close.h"

namespace {

using namespace std::chrono_literals;

int count(const std::string& text, const std::string& what)
{
    int n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Waits until pred holds or the time runs out.
template <typename Pred>
bool wait_until(Pred pred, std::chrono::seconds limit)
{
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (pred()) return true;
        std::this_thread::sleep_for(50ms);
    }
    return pred();
}

TEST(HotkeysRun, TheKeymapRebindsTheFpsReadoutInTheRunningDemo)
{
    TestDisplay display;
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    tree.write("config.ini", "[KeyMap]\nDisplayPerf = F2\n");
    const std::string program = own_program(tree);
    const std::string err_path = tree.path("stderr.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(tree.root().c_str()) != 0) _exit(127);
        if (!freopen("stdout.txt", "w", stdout) || !freopen("stderr.txt", "w", stderr)) _exit(127);
        for (const char* name : {"PSX_EXIT_AFTER_FRAMES", "PSX_NETPLAY", "PSX_FPS_TELEMETRY"}) unsetenv(name);
        setenv("PSX_EXIT_AFTER_MS", "900000", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        const std::string cards = tree.path("cards").string();
        execl(program.c_str(), program.c_str(), "--no-launcher", "--renderer", "software", "--memcard-dir",
              cards.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    auto err = [&] { return TempTree::read(err_path); };

    ASSERT_TRUE(send_window_key("Brinefall 2", "f")) << "the default key, now unbound from the readout";
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(count(err(), "[FPS] game:"), 0) << err();

    ASSERT_TRUE(send_window_key("Brinefall 2", "F2"));
    // Generous limits: a loaded machine can take minutes over the first readout periods.
    EXPECT_TRUE(wait_until([&] { return count(err(), "[FPS] game:") >= 2; }, std::chrono::seconds(300))) << err();
    EXPECT_TRUE(wait_until([] { return window_title("Brinefall 2").rfind("Brinefall 2  [Game ", 0) == 0; },
                           std::chrono::seconds(120)))
        << window_title("Brinefall 2");
    EXPECT_EQ(window_title("Brinefall 2").find("Display"), std::string::npos)
        << "no display rate without interpolated frames: " << window_title("Brinefall 2");

    ASSERT_TRUE(send_window_key("Brinefall 2", "F2"));
    EXPECT_TRUE(wait_until([] { return window_title("Brinefall 2") == "Brinefall 2"; }, std::chrono::seconds(120)))
        << "turning the readout off puts the title back: " << window_title("Brinefall 2");
    const int lines = count(err(), "[FPS] game:");
    std::this_thread::sleep_for(2500ms);
    EXPECT_EQ(count(err(), "[FPS] game:"), lines) << "the readout stopped";

    ASSERT_TRUE(send_window_close("Brinefall 2"));
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err();
}

// The FPS title of a run of the demo on OpenGL with the given [video] keys and the readout on:
// the first one holding `want` (any readout when none is given).
std::string fps_title(const std::string& video, const char* host_hz = nullptr, const char* want = nullptr)
{
    TempTree tree;
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                            "[video]\n" + video);
    const std::string program = own_program(tree);
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(tree.root().c_str()) != 0) _exit(127);
        if (!freopen("stdout.txt", "w", stdout) || !freopen("stderr.txt", "w", stderr)) _exit(127);
        for (const char* name : {"PSX_EXIT_AFTER_FRAMES", "PSX_NETPLAY"}) unsetenv(name);
        setenv("PSX_FPS_TELEMETRY", "1", 1);
        // Only a safety net: the test ends the run itself once it has read the title.
        setenv("PSX_EXIT_AFTER_MS", "900000", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        if (host_hz) setenv("PSX_HOST_REFRESH_HZ", host_hz, 1);
        const std::string cards = tree.path("cards").string();
        execl(program.c_str(), program.c_str(), "--no-launcher", "--renderer", "opengl", "--game", "game.toml",
              "--disc", DEMO_DISC_DIR "/demo.cue", "--memcard-dir", cards.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    const auto err = [&] { return TempTree::read(tree.path("stderr.txt").string()); };
    // Each readout period sets the title, then writes its "[FPS] game:" line:
    // once a line is out the title holds that readout. The first periods of a
    // loaded machine may come before the one wanted, so the title is read
    // until it holds it or several more periods have passed.
    std::string title;
    EXPECT_TRUE(wait_until([&] { return count(err(), "[FPS] game:") >= 1; }, std::chrono::seconds(300))) << err();
    const int first = count(err(), "[FPS] game:");
    wait_until(
        [&] {
            title = window_title("Brinefall 2");
            return (title.find("[Game ") != std::string::npos && (!want || title.find(want) != std::string::npos)) ||
                   count(err(), "[FPS] game:") >= first + 5;
        },
        std::chrono::seconds(300));
    EXPECT_NE(title.find("[Game "), std::string::npos) << err();
    // The title carries the readout, so the run is ended by signal.
    kill(pid, SIGTERM);
    int status = 0;
    EXPECT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(120)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err();
    return title;
}

// With frames interpolated on OpenGL the readout adds the display rate: the
// description's interpolation rate when it names one, else the display's own.
TEST(HotkeysRun, TheFpsTitleNamesTheInterpolatedDisplayRate)
{
    TestDisplay display;
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    std::string title = fps_title("frame_interpolation = true\nframe_interpolation_fps = 120\n", nullptr, "Display");
    EXPECT_NE(title.find(" | Display 120 fps] [Present "), std::string::npos) << title;
    title = fps_title("frame_interpolation = true\n", "75", "Display");
    EXPECT_NE(title.find(" | Display 75 fps] [Present "), std::string::npos) << title;
    title = fps_title("frame_interpolation = false\n", "75");
    EXPECT_EQ(title.find("Display"), std::string::npos) << "no frames interpolated: " << title;
}

// Without a game description beside the program there is no entry address:
// quick save refuses and names what the start lacks.
TEST(HotkeysRun, QuickSaveWithoutAGameDescriptionNamesWhatIsMissing)
{
    TestDisplay display;
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    const std::string program = copy_program(tree).string();
    const std::string err_path = tree.path("stderr.txt").string();
    const pid_t pid = fork();
    if (pid == 0) {
        if (chdir(tree.root().c_str()) != 0) _exit(127);
        if (!freopen("stdout.txt", "w", stdout) || !freopen("stderr.txt", "w", stderr)) _exit(127);
        for (const char* name : {"PSX_EXIT_AFTER_FRAMES", "PSX_NETPLAY"}) unsetenv(name);
        setenv("PSX_EXIT_AFTER_MS", "900000", 1);
        setenv("SDL_AUDIODRIVER", "dummy", 1);
        const std::string cards = tree.path("cards").string();
        execl(program.c_str(), program.c_str(), "--no-launcher", "--renderer", "software", "--disc",
              DEMO_DISC_DIR "/demo.cue", "--memcard-dir", cards.c_str(), static_cast<char*>(nullptr));
        _exit(127);
    }
    auto err = [&] { return TempTree::read(err_path); };
    // A press that lands before the window reads its keys is lost, so F5 is
    // pressed again until the refusal shows.
    bool named = false;
    for (int attempt = 0; attempt < 10 && !named; ++attempt) {
        ASSERT_TRUE(send_window_key("Brinefall 2", "F5"));
        named = wait_until(
            [&] {
                return err().find("savestate: not configured\nsave states need the game's entry address: start "
                                  "with --game\n") != std::string::npos;
            },
            std::chrono::seconds(3));
    }
    EXPECT_TRUE(named) << err();
    ASSERT_TRUE(send_window_close("Brinefall 2"));
    int status = 0;
    ASSERT_TRUE(wait_until([&] { return waitpid(pid, &status, WNOHANG) == pid; }, std::chrono::seconds(30)));
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err();
}

}  // namespace
