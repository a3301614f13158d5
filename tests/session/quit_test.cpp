// Ending a running game from outside: the real program, headless, in a window
// on a private X server and in a window with no display, is stopped by
// SIGINT, SIGTERM, SIGUSR1 or by closing its window once the demo has saved
// to memory card 1. Every way ends through the session's shutdown with status
// 0 and leaves the card whole, the exit trace and the last-run report.
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/present/test_display.h"
#include "tests/session/program_run.h"
#include "tests/session/window_close.h"
#include "tests/support/debug_client.h"

namespace {

using namespace std::chrono_literals;

// The order of the values matters: case_name uses them as indexes into its table of names. Xvfb
// adds nothing to the command line or environment in start, so the child then uses whatever
// display the test process has set up.
enum class Mode { Headless, Xvfb, NoDisplay };

// Owns one forked process. Whoever reaps it with waitpid must set ended, because the pid may then
// belong to another process and the destructor must not signal it. A copy would kill and reap the
// same pid a second time.
struct Child {
    pid_t pid = -1;
    int status = 0;
    bool ended = false;

    // Kills and reaps a child that a failed assertion or a timeout left running. The test on pid
    // matters: it is -1 before start or after a failed fork, and kill with -1 would signal every
    // process the user may signal.
    ~Child()
    {
        if (pid > 0 && !ended) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
    }
    // True when the process ended within the time; status then holds its wait status.
    bool wait_end(std::chrono::seconds limit)
    {
        // The steady clock keeps the limit right even when the system time is changed during the
        // wait.
        const auto until = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < until) {
            // With WNOHANG, waitpid gives 0 while the child runs and its pid once it has ended.
            // That reaps it, so a later call would get an error instead, poll until its limit and
            // return false.
            if (waitpid(pid, &status, WNOHANG) == pid) return ended = true;
            std::this_thread::sleep_for(20ms);
        }
        return false;
    }
};

// Starts the program by fork and execv, with no shell or hang guard between, so child.pid is the
// program itself and a signal sent to it arrives there. The parent returns at once; callers wait
// with wait_for_save or wait_end.
void start(Child& child, const TempTree& tree, Mode mode,
           const std::vector<std::pair<const char*, const char*>>& env = {},
           const std::vector<std::string>& extra_args = {})
{
    // Built before the fork, so the parent sets up the program folder and the child only has to
    // use the finished strings. The paths have to be absolute, since the child changes folder
    // before execv.
    std::vector<std::string> args = {own_program(tree), "--no-launcher", "--memcard-dir", tree.path("cards").string()};
    if (mode == Mode::Headless) args.push_back("--headless");
    args.insert(args.end(), extra_args.begin(), extra_args.end());
    child.pid = fork();
    // The parent leaves here, and so does a failed fork, with pid -1. Everything below runs in the
    // child alone.
    if (child.pid != 0) return;
    // The child leaves with _exit, so it neither runs the test process's exit handlers nor flushes
    // output buffers copied from it.
    if (chdir(tree.root().c_str()) != 0) _exit(127);
    // Opened after chdir, so both files land in the tree's root, where logs looks for them.
    const int out = open("stdout.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int err = open("stderr.txt", O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(out, STDOUT_FILENO);
    dup2(err, STDERR_FILENO);
    // Limits inherited from the caller's environment would end the run early. They are removed
    // before the case's own variables are set, so a case can still ask for one of them.
    for (const char* name : {"PSX_EXIT_AFTER_MS", "PSX_EXIT_AFTER_FRAMES", "PSX_NETPLAY"}) unsetenv(name);
    setenv("PSX_HOLD_PADS", "bfdf", 1);  // Cross held: the demo saves on its first pad poll
    setenv("SDL_AUDIODRIVER", "dummy", 1);
    // Comes after the defaults above and overwrites them where a case names the same variable.
    for (const auto& [name, value] : env) setenv(name, value, 1);
    // Runs last, so neither the inherited environment nor the case's variables can bring a display
    // back.
    if (mode == Mode::NoDisplay) {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        unsetenv("SDL_VIDEODRIVER");
    }
    // The pointers refer to the strings in args, which must not change from here to execv. The
    // closing null marks the end of the list for execv.
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    execv(argv[0], argv.data());
    // Reached only when execv failed; the parent then sees an ordinary exit with status 127.
    _exit(127);
}

// Number of saves on a card file, or -1 when the reader script fails or its output is not JSON.
// The output goes to a file beside the card, so card1.mcd leaves card1.mcd.json in the same
// folder.
int card_saves(const std::string& path)
{
    const std::string out = path + ".json";
    const std::string cmd = "python3 '" SOURCE_DIR "/tests/session/card_reader.py' '" + path + "' >'" + out + "' 2>&1";
    const int rc = std::system(cmd.c_str());
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) return -1;
    // The last argument turns exceptions off: bad JSON gives a discarded value, which becomes -1
    // on the next line.
    const auto card = nlohmann::json::parse(TempTree::read(out), nullptr, false);
    return card.is_discarded() ? -1 : int(card["saves"].size());
}

// Waits until the demo's save is on card 1, or the program ended.
bool wait_for_save(Child& child, const TempTree& tree)
{
    const std::string card = tree.path("cards/card1.mcd").string();
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (std::chrono::steady_clock::now() < until) {
        // A card that cannot be read yet counts as -1 and an empty one as 0, so both just mean
        // another round. The card is checked before the process, so a program that saved and then
        // ended still gives true.
        if (std::filesystem::exists(card) && card_saves(card) == 1) return true;
        if (waitpid(child.pid, &child.status, WNOHANG) == child.pid) {
            // waitpid has just reaped the child, so this keeps the destructor from signalling its
            // old pid.
            child.ended = true;
            return false;
        }
        std::this_thread::sleep_for(100ms);
    }
    return false;
}

// Reads both files afresh on each call, so it can also be polled while the program is still
// writing.
std::string logs(const TempTree& tree)
{
    return TempTree::read(tree.path("stdout.txt")) + TempTree::read(tree.path("stderr.txt"));
}

// Needs a child already reaped by wait_end, since it judges child.status. A failed ASSERT here
// leaves only this function, not the test that called it.
void expect_clean_end(const Child& child, const TempTree& tree, const char* origin)
{
    // The exit status on the next line has a meaning only for a process that exited by itself, not
    // for one killed by a signal.
    ASSERT_TRUE(WIFEXITED(child.status)) << logs(tree);
    EXPECT_EQ(WEXITSTATUS(child.status), 0) << logs(tree);
    const std::string out = TempTree::read(tree.path("stdout.txt"));
    EXPECT_NE(out.find(std::string("lumivane: quit requested (") + origin + ")\n"), std::string::npos) << out;
    EXPECT_NE(out.find("lumivane runtime: execution completed"), std::string::npos) << out;
    const auto trace = nlohmann::json::parse(TempTree::read(tree.path("psx_cps_exit_trace.json")), nullptr, false);
    EXPECT_FALSE(trace.is_discarded());
    const auto report = nlohmann::json::parse(TempTree::read(tree.path("psx_last_run_report.json")), nullptr, false);
    ASSERT_FALSE(report.is_discarded()) << logs(tree);
    EXPECT_EQ(report["reason"], "atexit");
    EXPECT_EQ(report["exit_origin"], origin);
    EXPECT_EQ(card_saves(tree.path("cards/card1.mcd").string()), 1);
    // Expecting 0 rather than -1 means the second card must exist and be readable, though nothing
    // was saved to it.
    EXPECT_EQ(card_saves(tree.path("cards/card2.mcd").string()), 0);
    // The folder also holds the .json files that card_saves wrote just above; their names pass
    // this check.
    for (const auto& e : std::filesystem::directory_iterator(tree.path("cards")))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();
}

struct QuitCase {
    Mode mode;
    int signal;  // 0: close the window
    const char* origin;
};

// GoogleTest finds this by argument type, so it must stay in the namespace of QuitCase. Without
// it, a failure would show the parameter as raw bytes.
void PrintTo(const QuitCase& c, std::ostream* os) { *os << c.origin; }

// Joins mode and way of ending into the test's name: Mode::Xvfb with signal 0 gives
// XvfbWindowClose. GoogleTest needs distinct names, so a mode and signal pair may appear only once
// in the list.
std::string case_name(const testing::TestParamInfo<QuitCase>& info)
{
    const char* mode[] = {"Headless", "Xvfb", "NoDisplay"};
    const char* how = info.param.signal == SIGINT    ? "Sigint"
                      : info.param.signal == SIGTERM ? "Sigterm"
                      : info.param.signal == SIGUSR1 ? "Sigusr1"
                                                     : "WindowClose";
    return std::string(mode[int(info.param.mode)]) + how;
}

class Quit : public testing::TestWithParam<QuitCase> {};

TEST_P(Quit, EndsThroughTheShutdownWithStatusZero)
{
    const QuitCase& c = GetParam();
    // Declared before the child, so it is destroyed after it and the X server outlasts the program
    // using it.
    std::unique_ptr<TestDisplay> display;
    if (c.mode == Mode::Xvfb) {
        display = std::make_unique<TestDisplay>();
        if (!display->real_x_server()) GTEST_SKIP() << "no Xvfb";
    }
    TempTree tree;
    Child child;
    start(child, tree, c.mode);
    // Waiting for the save makes sure the request meets a running game and a card with contents to
    // keep.
    ASSERT_TRUE(wait_for_save(child, tree)) << logs(tree);
    if (c.signal) kill(child.pid, c.signal);
    else ASSERT_TRUE(send_window_close("Brinefall 2"));
    ASSERT_TRUE(child.wait_end(60s)) << logs(tree);
    expect_clean_end(child, tree, c.origin);
}

// Closing the window is tried only with Xvfb, the one mode for which the test brings up an X
// server.
INSTANTIATE_TEST_SUITE_P(Modes, Quit,
                         testing::Values(QuitCase{Mode::Headless, SIGINT, "signal_sigint"},
                                         QuitCase{Mode::Headless, SIGTERM, "signal_sigterm"},
                                         QuitCase{Mode::Headless, SIGUSR1, "signal_soft"},
                                         QuitCase{Mode::Xvfb, SIGINT, "signal_sigint"},
                                         QuitCase{Mode::Xvfb, SIGTERM, "signal_sigterm"},
                                         QuitCase{Mode::Xvfb, SIGUSR1, "signal_soft"},
                                         QuitCase{Mode::Xvfb, 0, "sdl_window_close"},
                                         QuitCase{Mode::NoDisplay, SIGINT, "signal_sigint"},
                                         QuitCase{Mode::NoDisplay, SIGTERM, "signal_sigterm"},
                                         QuitCase{Mode::NoDisplay, SIGUSR1, "signal_soft"}),
                         case_name);

// The ways a run ends by itself go through the same shutdown; a fatal halt
// keeps its own report and ends with status 1.
TEST(QuitOnItsOwn, TimersAndAFatalHaltShutTheSessionDown)
{
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        int status;
        const char* origin;
        const char* reason;
    };
    // The fatal halt is the frame limit plus PSX_EXIT_HALT, so its origin equals that of the plain
    // frame limit; the status and the reason tell the two apart.
    const Case cases[] = {
        {"exit timer", {{"PSX_EXIT_AFTER_MS", "2500"}}, 0, "exit_after_ms", "atexit"},
        {"frame limit", {{"PSX_EXIT_AFTER_FRAMES", "200"}}, 0, "exit_after_frames", "atexit"},
        {"fatal halt",
         {{"PSX_EXIT_AFTER_FRAMES", "200"}, {"PSX_EXIT_HALT", "1"}},
         1,
         "exit_after_frames",
         "top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)"},
    };
    for (const Case& c : cases) {
        TempTree tree;
        Child child;
        start(child, tree, Mode::Headless, c.env);
        // Nothing is sent to the child: the variables given to start must end the run by
        // themselves.
        ASSERT_TRUE(child.wait_end(120s)) << c.name << logs(tree);
        ASSERT_TRUE(WIFEXITED(child.status)) << c.name << logs(tree);
        EXPECT_EQ(WEXITSTATUS(child.status), c.status) << c.name << logs(tree);
        EXPECT_TRUE(std::filesystem::exists(tree.path("psx_cps_exit_trace.json"))) << c.name;
        const auto report =
            nlohmann::json::parse(TempTree::read(tree.path("psx_last_run_report.json")), nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << c.name;
        EXPECT_EQ(report["reason"], c.reason) << c.name;
        EXPECT_EQ(report["exit_origin"], c.origin) << c.name;
        // The exit timer may end the run before the demo saved; the card is whole either way.
        EXPECT_GE(card_saves(tree.path("cards/card1.mcd").string()), 0) << c.name;
        // Looks only at the first variable, so a case with the exit timer must list it first. The
        // std::string makes this a comparison of text, not of pointers.
        if (c.env[0].first != std::string("PSX_EXIT_AFTER_MS")) {
            EXPECT_EQ(card_saves(tree.path("cards/card1.mcd").string()), 1) << c.name;
        }
    }
}

// Every way a run ends, with the debug server listening: the server's thread is
// stopped in order, so nothing aborts, and the report names the way out.
TEST(QuitWithDebugServer, EveryWayARunEndsIsClean)
{
    enum class Act { Nothing, Signal, Quit, CloseWindow };
    struct Case {
        const char* name;
        std::vector<std::pair<const char*, const char*>> env;
        std::vector<std::string> args;
        Act act;
        int signal;
        int status;
        const char* origin;  // as the report has it: a fatal halt's report keeps the halt's own
        const char* quit;    // the quit request the run names, null when none
        bool fatal;
    };
    // Unlike in the test above, a halted run here waits for a request with the debug server up,
    // and the cases expect it to end with status 0.
    const std::vector<std::pair<const char*, const char*>> halt = {{"PSX_EXIT_AFTER_FRAMES", "150"},
                                                                    {"PSX_EXIT_HALT", "1"}};
    const std::vector<std::pair<const char*, const char*>> record = {
        {"PSX_REPLAY_RECORD_FILE", "run.psxrpl"}, {"PSX_REPLAY_RECORD_AT", "30"},
        {"PSX_REPLAY_RECORD_FRAMES", "60"}, {"PSX_REPLAY_EXIT_AT_END", "1"}};
    // The order counts: the recording case must come before the playback case, which plays the
    // file it leaves.
    const Case cases[] = {
        {"frame limit", {{"PSX_EXIT_AFTER_FRAMES", "150"}}, {}, Act::Nothing, 0, 0, "exit_after_frames", nullptr, false},
        {"recording ends", record, {}, Act::Nothing, 0, 0, "replay_end", nullptr, false},
        {"playback ends in sync", {{"PSX_REPLAY_EXIT_AT_END", "1"}}, {"--replay", "run.psxrpl"}, Act::Nothing, 0, 0,
         "replay_end", nullptr, false},
        {"quit command", {}, {}, Act::Quit, 0, 0, "tcp_quit", "tcp_quit", false},
        {"SIGINT", {}, {}, Act::Signal, SIGINT, 0, "signal_sigint", "signal_sigint", false},
        {"SIGTERM", {}, {}, Act::Signal, SIGTERM, 0, "signal_sigterm", "signal_sigterm", false},
        {"window closed", {}, {}, Act::CloseWindow, 0, 0, "sdl_window_close", "sdl_window_close", false},
        {"fatal halt, then SIGTERM", halt, {}, Act::Signal, SIGTERM, 0, "exit_after_frames", "signal_sigterm", true},
        {"fatal halt, then the quit command", halt, {}, Act::Quit, 0, 0, "exit_after_frames", "tcp_quit", true},
    };
    TestDisplay display;
    TempTree shared;
    // The demo on a disc with a boot serial, which a replay needs.
    shared.mkdir("iso");
    // The file name must match the BOOT line of the SYSTEM.CNF written next.
    std::filesystem::copy_file(DEMO_DISC_DIR "/DEMO.EXE", shared.path("iso/SLUS_000.01"));
    shared.write("iso/SYSTEM.CNF", "BOOT = cdrom:\\SLUS_000.01;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");
    const std::string iso = shared.path("serial.iso").string();
    ASSERT_EQ(std::system(("genisoimage -quiet -o '" + iso + "' -V DEMO -sysid PLAYSTATION '" +
                           shared.path("iso").string() + "'").c_str()),
              0);
    // Carries the recording from one case to the next, because each case's tree is gone when its
    // round ends.
    std::string recorded;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.act == Act::CloseWindow && !display.real_x_server()) continue;
        TempTree tree;
        const int port = debug_free_port();
        // Gives the program the port that debug_exchange connects to later.
        tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                                "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n"
                                "[runtime]\ndebug_port = " + std::to_string(port) + "\n");
        if (!recorded.empty()) tree.write("run.psxrpl", recorded);
        std::vector<std::string> args = {"--game", "game.toml", "--disc", iso};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Child child;
        start(child, tree, c.act == Act::CloseWindow ? Mode::Xvfb : Mode::Headless, c.env, args);
        if (c.fatal) {
            // The request must not arrive before the halt, or it would end the run as an ordinary
            // quit. The message in the log shows that the halt has been reached.
            const auto until = std::chrono::steady_clock::now() + 120s;
            while (logs(tree).find("stays live on port") == std::string::npos &&
                   std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(50ms);
            // The loop also ends at its deadline, so the message is looked for once more.
            ASSERT_NE(logs(tree).find("stays live on port"), std::string::npos) << logs(tree);
        } else if (c.act != Act::Nothing) {
            ASSERT_TRUE(wait_for_save(child, tree)) << logs(tree);
        }
        if (c.act == Act::Signal) kill(child.pid, c.signal);
        if (c.act == Act::Quit) {
            EXPECT_EQ(debug_exchange(port, "{\"cmd\":\"quit\",\"id\":1}\n"), "{\"id\":1,\"ok\":true}\n");
        }
        if (c.act == Act::CloseWindow) {
            ASSERT_TRUE(send_window_close("Brinefall 2"));
        }
        ASSERT_TRUE(child.wait_end(120s)) << logs(tree);
        ASSERT_TRUE(WIFEXITED(child.status)) << logs(tree);
        EXPECT_EQ(WEXITSTATUS(child.status), c.status) << logs(tree);
        // The C++ runtime prints this text when std::terminate is called, for instance when a
        // thread object is destroyed while still joinable.
        EXPECT_EQ(logs(tree).find("terminate called"), std::string::npos) << logs(tree);
        const auto report =
            nlohmann::json::parse(TempTree::read(tree.path("psx_last_run_report.json")), nullptr, false);
        ASSERT_FALSE(report.is_discarded()) << logs(tree);
        EXPECT_EQ(report["exit_origin"], c.origin);
        // Checks both directions: an ordinary end must have the reason atexit, and a fatal halt
        // must have another.
        EXPECT_EQ(report["reason"] == "atexit", !c.fatal) << report["reason"];
        if (c.quit) {
            EXPECT_NE(logs(tree).find(std::string("lumivane: quit requested (") + c.quit + ")\n"), std::string::npos)
                << logs(tree);
        }
        // Only a fatal halt writes a freeze dump.
        bool dumped = false;
        // rfind with position 0 matches only at the start of the name, so this tests for a prefix.
        for (const auto& e : std::filesystem::directory_iterator(tree.root()))
            dumped |= e.path().filename().string().rfind("psx_freeze_dump_", 0) == 0;
        EXPECT_EQ(dumped, c.fatal);
        if (recorded.empty() && std::filesystem::exists(tree.path("run.psxrpl")))
            recorded = TempTree::read(tree.path("run.psxrpl"));
    }
}

TEST(QuitTwice, ASecondRequestEndsAtOnceAndLeavesTheCardWhole)
{
    TempTree tree;
    Child child;
    start(child, tree, Mode::Headless);
    ASSERT_TRUE(wait_for_save(child, tree)) << logs(tree);
    // Two different signals are sent because a second copy of one still pending would be merged
    // with the first and lost.
    kill(child.pid, SIGINT);
    kill(child.pid, SIGTERM);
    ASSERT_TRUE(child.wait_end(60s)) << logs(tree);
    // Death by signal is the expected result here; a finished shutdown with status 0 would fail.
    ASSERT_TRUE(WIFSIGNALED(child.status)) << logs(tree);
    // Whichever of the two the process took second ended it.
    EXPECT_TRUE(WTERMSIG(child.status) == SIGINT || WTERMSIG(child.status) == SIGTERM) << WTERMSIG(child.status);
    EXPECT_EQ(card_saves(tree.path("cards/card1.mcd").string()), 1);
}

}  // namespace
