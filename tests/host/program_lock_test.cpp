#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "host/start_refusal.h"
#include "launcher/program_lock.h"
#include "tests/launcher/launch_fixtures.h"

using namespace launch_test;

namespace {

// `flock -n LOCK sleep 30` from util-linux, as the other program of the set.
pid_t hold_with_flock(const std::filesystem::path& lock)
{
    const pid_t pid = fork();
    if (pid == 0) {
        setpgid(0, 0);  // flock runs sleep as its child, which keeps the lock: end them together
        execlp("flock", "flock", "-n", lock.c_str(), "sleep", "30", static_cast<char*>(nullptr));
        _exit(127);
    }
    return pid;
}

// True once another process holds the lock: our own probe is then turned away.
bool held_elsewhere(const std::filesystem::path& lock)
{
    const int fd = open(lock.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return false;
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0;
    close(fd);
    return busy;
}

size_t open_descriptors()
{
    size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

}  // namespace

// One test: the lock belongs to the process once taken.
TEST(ProgramLock, SecondProgramIsRefusedUntilTheFirstEnds)
{
    TempTree tree;
    const auto cards = tree.mkdir("cards");
    const auto lock = cards / ".program-set.lock";
    const pid_t holder = hold_with_flock(lock);
    ASSERT_GT(holder, 0);
    for (int i = 0; i < 500 && !held_elsewhere(lock); ++i) usleep(10000);
    ASSERT_TRUE(held_elsewhere(lock));

    PlayerMessages messages(true);
    psx_start_refusal_reset();
    const size_t descriptors = open_descriptors();
    EXPECT_EQ(psx_program_set_lock_acquire(cards.c_str()), 0);
    EXPECT_EQ(psx_program_set_lock_acquire((cards.string() + "/").c_str()), 0);
    EXPECT_EQ(open_descriptors(), descriptors) << "a refused attempt keeps no descriptor";
    launcher::LaunchRefusal refusal;
    EXPECT_FALSE(launcher::take_program_set_lock(cards.c_str(), &refusal));
    host::refuse_start(refusal);
    EXPECT_STREQ(psx_start_refusal_kind(), "already_running");
    EXPECT_STREQ(host::start_refusal_current()->title, "Already running");
    EXPECT_EQ(std::string(host::start_refusal_current()->message),
              "Another program of this game is running from this folder. They share the same memory cards, so only "
              "one can run at a time.\n\nClose the other one, then start this one again.");
    ASSERT_EQ(boxes().size(), 1u);  // the player message, not a second refusal box

    // A folder that cannot hold the lock file refuses rather than running unguarded.
    psx_start_refusal_reset();
    EXPECT_EQ(psx_program_set_lock_acquire(tree.path("missing").c_str()), -1);
    EXPECT_EQ(psx_program_set_lock_acquire(""), -1);
    EXPECT_EQ(psx_program_set_lock_acquire(nullptr), -1);
    EXPECT_EQ(psx_program_set_lock_acquire(std::string(1181, 'a').c_str()), -1);
    EXPECT_FALSE(launcher::take_program_set_lock(tree.path("missing").c_str(), &refusal));
    host::refuse_start(refusal);
    EXPECT_STREQ(psx_start_refusal_kind(), "program_lock");

    kill(-holder, SIGKILL);
    waitpid(holder, nullptr, 0);
    for (int i = 0; i < 500 && held_elsewhere(lock); ++i) usleep(10000);  // sleep may still be ending
    EXPECT_EQ(psx_program_set_lock_acquire(cards.c_str()), 1);
    EXPECT_EQ(psx_program_set_lock_acquire(cards.c_str()), 1);
    EXPECT_TRUE(launcher::take_program_set_lock(cards.c_str(), &refusal));
    EXPECT_EQ(TempTree::read(lock), "");
    psx_start_refusal_reset();
}

namespace {

// The lock is taken once per process, so each attempt that must open the file
// runs in a fresh process of this program, started on the probe below; its
// exit status carries the result.
int acquire_in_fresh_process(const std::string& folder, bool stdin_closed = false)
{
    const pid_t pid = fork();
    if (pid == 0) {
        umask(0);
        const int quiet = open("/dev/null", O_WRONLY);
        dup2(quiet, STDOUT_FILENO);
        setenv("PROGRAM_LOCK_PROBE_FOLDER", folder.c_str(), 1);
        if (stdin_closed) setenv("PROGRAM_LOCK_PROBE_STDIN_CLOSED", "1", 1);
        execl("/proc/self/exe", "host_tests", "--gtest_filter=ProgramLockProbe.Acquire", static_cast<char*>(nullptr));
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) ? WEXITSTATUS(status) - 1 : -2;
}

// A folder whose full text is exactly n characters long, made of real nested folders.
std::string folder_of_length(const TempTree& tree, const std::string& stem, size_t n)
{
    std::string at = tree.path(stem).string();
    while (n - at.size() > 250) at += "/" + std::string(200, 'd');
    at += "/" + std::string(n - at.size() - 1, 'e');
    std::filesystem::create_directories(at);
    return at;
}

}  // namespace

// Folder texts at the length limit, a folder ending in a backslash, and the mode of a new lock file.
TEST(ProgramLock, LengthLimitSeparatorsAndTheNewFilesMode)
{
    TempTree tree;
    const std::string at_limit = folder_of_length(tree, "a", 1180);
    ASSERT_EQ(at_limit.size(), 1180u);
    EXPECT_EQ(acquire_in_fresh_process(at_limit), 1);
    struct stat st {};
    ASSERT_EQ(stat((at_limit + "/.program-set.lock").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
    EXPECT_EQ(st.st_size, 0);

    const std::string over = folder_of_length(tree, "b", 1181);
    ASSERT_EQ(over.size(), 1181u);
    EXPECT_EQ(acquire_in_fresh_process(over), -1);
    EXPECT_FALSE(std::filesystem::exists(over + "/.program-set.lock"));

    // A trailing separator, either kind, is not doubled: the lock file name follows it directly.
    const auto cards = tree.mkdir("cards");
    EXPECT_EQ(acquire_in_fresh_process(cards.string() + "/"), 1);
    EXPECT_TRUE(std::filesystem::exists(cards / ".program-set.lock"));
    EXPECT_EQ(acquire_in_fresh_process(tree.path("c").string() + "\\"), 1);
    EXPECT_TRUE(std::filesystem::exists(tree.path("c\\.program-set.lock")));

    // A program started with its standard input closed holds the lock on descriptor 0.
    EXPECT_EQ(acquire_in_fresh_process(tree.mkdir("no-input").string(), true), 1);
}

TEST(ProgramLockProbe, Acquire)
{
    const char* folder = std::getenv("PROGRAM_LOCK_PROBE_FOLDER");
    if (!folder) GTEST_SKIP() << "run by the lock tests in a process of its own";
    if (std::getenv("PROGRAM_LOCK_PROBE_STDIN_CLOSED")) {
        // The lock file then opens as descriptor 0, which is still a held lock.
        close(STDIN_FILENO);
        if (psx_program_set_lock_acquire(folder) != 1 || fcntl(STDIN_FILENO, F_GETFD) < 0) std::_Exit(100);
    }
    std::_Exit(psx_program_set_lock_acquire(folder) + 1);
}
