#pragma once
// Runs tests of this program again in a process of their own, with one
// environment setting (NAME=VALUE) that tells them they are the child: for
// state that only a process start shows. True when they passed there.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

inline bool passes_in_a_fresh_process(const char* env, const char* filter)
{
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string cmd = std::string(env) + " '" + self + "' --gtest_filter=" + filter + " > /dev/null 2>&1";
    const int status = std::system(cmd.c_str());
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
