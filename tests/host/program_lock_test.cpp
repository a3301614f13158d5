#include <csignal>
#include <fcntl.h>
#include <sys/file.h>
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
    EXPECT_EQ(psx_program_set_lock_acquire(cards.c_str()), 0);
    EXPECT_EQ(psx_program_set_lock_acquire((cards.string() + "/").c_str()), 0);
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
