// The Windows command-line quoting (a pure function here) and the argument
// vector of a relaunch.
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/relaunch.h"

namespace {

std::string quote(const std::string& arg)
{
    char buf[128];
    const size_t n = psx_win_cmdline_quote(arg.c_str(), buf, sizeof buf);
    EXPECT_EQ(n, std::string(buf).size());
    return buf;
}

TEST(WindowsQuoting, QuotesOnlyWhatTheParserWouldSplit)
{
    struct Case {
        const char* arg;
        const char* quoted;
    } cases[] = {
        {"plain", "plain"},
        {"", "\"\""},
        {"a b", "\"a b\""},
        {"\"", "\"\\\"\""},
        {"tab\there", "\"tab\there\""},
        {"\\\\\\\"", "\"\\\\\\\\\\\\\\\"\""},       // three backslashes and a quote: seven and a quote
        {"dir x\\\\", "\"dir x\\\\\\\\\""},         // two trailing backslashes before the closing quote: four
        {"dir\\\\", "dir\\\\"},                     // no quoting needed: copied as it is
        {"C:\\a b\\c", "\"C:\\a b\\c\""},           // backslashes before ordinary characters stay
        {"line\nbreak", "\"line\nbreak\""},
        {"v\vtab", "\"v\vtab\""},
    };
    for (const Case& c : cases) EXPECT_EQ(quote(c.arg), c.quoted) << c.arg;
    EXPECT_EQ(psx_win_cmdline_quote(nullptr, nullptr, 0), 2u);
}

TEST(WindowsQuoting, ShortBuffersAreCutNeverOverrun)
{
    char buf[8] = "xxxxxxx";
    EXPECT_EQ(psx_win_cmdline_quote("a b c", buf, 1), 7u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(buf[1], 'x');
    EXPECT_EQ(psx_win_cmdline_quote("a b c", buf, 0), 7u);
    EXPECT_STREQ(buf, "");
    EXPECT_EQ(psx_win_cmdline_quote("a b c", buf, 4), 7u);
    EXPECT_STREQ(buf, "\"a ");
    EXPECT_EQ(buf[4], 'x');
    // Size 0 stores nothing at all; a form exactly as long as the buffer loses its last byte to the NUL.
    char fresh[12];
    std::memset(fresh, 'x', sizeof fresh);
    EXPECT_EQ(psx_win_cmdline_quote("a b c", fresh, 0), 7u);
    EXPECT_EQ(std::string(fresh, sizeof fresh), std::string(sizeof fresh, 'x'));
    EXPECT_EQ(psx_win_cmdline_quote("a b", fresh, 5), 5u);
    EXPECT_STREQ(fresh, "\"a b");
    EXPECT_EQ(fresh[5], 'x');
    EXPECT_EQ(psx_win_cmdline_quote("a b", nullptr, 8), 5u) << "no buffer: only the length";
}

TEST(WindowsQuoting, JoinSeparatesQuotedArgumentsBySpaces)
{
    const char* args[] = {"a", "b c"};
    char* line = psx_win_cmdline_join(2, args);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "a \"b c\"");
    std::free(line);
    line = psx_win_cmdline_join(0, args);
    ASSERT_NE(line, nullptr);
    EXPECT_STREQ(line, "");
    std::free(line);
}

TEST(Relaunch, ExtraArgumentsFollowTheProgramsOwn)
{
    char a0[] = "brinefall_2", a1[] = "--disc";
    char* argv[] = {a0, a1, nullptr};
    const char* extra[] = {"--no-launcher", "--disc", "d.cue"};
    bool failed = true;
    char** v = relaunch_argument_vector(2, argv, extra, 3, &failed);
    ASSERT_NE(v, nullptr);
    EXPECT_FALSE(failed);
    EXPECT_STREQ(v[0], "brinefall_2");
    EXPECT_STREQ(v[1], "--disc");
    EXPECT_STREQ(v[2], "--no-launcher");
    EXPECT_STREQ(v[4], "d.cue");
    EXPECT_EQ(v[5], nullptr) << "six pointers, the last null";
    std::free(v);
    EXPECT_EQ(relaunch_argument_vector(2, argv, extra, -1, &failed), nullptr);
    EXPECT_FALSE(failed) << "no extra arguments: the program's own vector is used";
    EXPECT_EQ(relaunch_argument_vector(2, argv, nullptr, 3, &failed), nullptr);
    // One extra argument is one; a negative count of the program's own is none.
    v = relaunch_argument_vector(-1, argv, extra + 2, 1, &failed);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v[0], "d.cue");
    EXPECT_EQ(v[1], nullptr);
    std::free(v);
    psx_relaunch_self(0, nullptr);  // nothing to relaunch: returns
}

std::vector<std::string> own_command_line()
{
    std::ifstream f("/proc/self/cmdline", std::ios::binary);
    const std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
    std::vector<std::string> args;
    for (size_t at = 0; at < all.size(); at = all.find('\0', at) + 1)
        args.push_back(all.substr(at, all.find('\0', at) - at));
    return args;
}

// The child's side of the test below: what the relaunched run started with.
void check_the_relaunched_run()
{
    for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) {
        itimerval t{};
        getitimer(which, &t);
        EXPECT_EQ(t.it_value.tv_sec, 0) << which;
        EXPECT_EQ(t.it_interval.tv_sec, 0) << which;
    }
    sigset_t mask;
    sigprocmask(SIG_SETMASK, nullptr, &mask);
    for (int sig = 1; sig < NSIG; ++sig) EXPECT_FALSE(sigismember(&mask, sig) == 1) << sig;
    const std::vector<std::string> want = {
        "no-such-program", "--gtest_filter=Relaunch.TheNewRunIsThisProgramStartedClean", "--extra", "two words"};
    EXPECT_EQ(own_command_line(), want);
}

// Leaves the stack below the caller full of bytes that are not 0, so that a
// path the relaunch forgot to end would show.
__attribute__((noinline)) void dirty_the_stack()
{
    volatile char junk[32768];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 'x';
}

// A relaunch runs this executable (found without argv[0], which names no file)
// with the program's arguments and any extra ones, its timers stopped and no
// signal blocked. Done in a child, which becomes the new run; once with the
// extra arguments and once with them already in the program's own vector.
TEST(Relaunch, TheNewRunIsThisProgramStartedClean)
{
    if (std::getenv("RELAUNCH_TEST_CHILD")) {
        check_the_relaunched_run();
        return;
    }
    for (const bool with_extra : {true, false}) {
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            setenv("RELAUNCH_TEST_CHILD", "1", 1);
            const itimerval later{{1000, 0}, {1000, 0}};
            for (int which : {ITIMER_REAL, ITIMER_VIRTUAL, ITIMER_PROF}) setitimer(which, &later, nullptr);
            sigset_t block;
            sigemptyset(&block);
            sigaddset(&block, SIGUSR2);
            sigaddset(&block, SIGTERM);
            sigprocmask(SIG_BLOCK, &block, nullptr);
            std::freopen("/dev/null", "w", stdout);
            char a0[] = "no-such-program", a1[] = "--gtest_filter=Relaunch.TheNewRunIsThisProgramStartedClean",
                 a2[] = "--extra", a3[] = "two words";
            char* argv[] = {a0, a1, a2, a3, nullptr};
            const char* extra[] = {a1, a2, a3};
            dirty_the_stack();
            if (with_extra) {
                argv[1] = nullptr;
                psx_relaunch_self_with(1, argv, extra, 3);
            } else {
                psx_relaunch_self(4, argv);
            }
            _exit(3);  // the relaunch did not happen
        }
        int status = 0;
        const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > give_up) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        ASSERT_TRUE(WIFEXITED(status)) << with_extra;
        EXPECT_EQ(WEXITSTATUS(status), 0) << with_extra << " (3: no relaunch; 1: the new run did not start clean)";
    }
}

// No program name: nothing to relaunch, even with a vector to point at.
TEST(Relaunch, AVectorWithoutAProgramNameIsNotRelaunched)
{
    if (std::getenv("RELAUNCH_TEST_CHILD")) return;  // a run started by mistake starts nothing more
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        setenv("RELAUNCH_TEST_CHILD", "1", 1);
        std::freopen("/dev/null", "w", stdout);
        char* none[] = {nullptr};
        psx_relaunch_self(0, none);
        _exit(4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 4);
}

}  // namespace
