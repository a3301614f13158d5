#pragma once
// Runs a piece of a test in a forked child whose root folder is an empty
// folder of its own (a private mount namespace, a tmpfs, chroot), working in
// /work there: for faults that would write into the machine's root folder.
// Needs root (CI runs the suite as root); elsewhere the caller skips.
#include <dirent.h>
#include <sched.h>
#include <stdlib.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

namespace private_root {

constexpr const char* kSkip = "needs root to give a child a root folder of its own";
constexpr int kRefused = 77;

// The child's exit code from fn(), or -1 where the child could not be set up.
template <typename Fn>
int run(Fn fn)
{
    std::string dir = ::testing::TempDir() + "private_root_XXXXXX";
    if (!::mkdtemp(dir.data())) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
            ::mount("none", dir.c_str(), "tmpfs", 0, "size=1m") != 0 || ::chroot(dir.c_str()) != 0 ||
            ::chdir("/") != 0 || ::mkdir("/work", 0755) != 0 || ::chdir("/work") != 0)
            ::_exit(kRefused);
        ::_exit(fn());
    }
    int status = 0;
    const bool waited = pid > 0 && ::waitpid(pid, &status, 0) == pid;
    ::rmdir(dir.c_str());
    if (!waited || !WIFEXITED(status) || WEXITSTATUS(status) == kRefused) return -1;
    return WEXITSTATUS(status);
}

// The names in the root folder other than the working folder.
inline std::string root_names()
{
    std::string names;
    if (DIR* d = ::opendir("/")) {
        while (const dirent* e = ::readdir(d)) {
            const std::string n = e->d_name;
            if (n != "." && n != ".." && n != "work") names += n + " ";
        }
        ::closedir(d);
    }
    return names;
}

}  // namespace private_root
