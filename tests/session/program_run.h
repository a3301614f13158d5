#pragma once
// Runs the real program in a temporary folder and reads what it printed.
#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include "tests/config/temp_tree.h"

struct ProgramResult {
    int status;
    std::string out, err;
};

inline ProgramResult run_program(const TempTree& tree, const std::string& args, const std::string& env = "")
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_EXIT_AFTER_MS -u PSX_NETPLAY " + env +
                            " '" PROGRAM_PATH "' " + args + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}
