#pragma once
// Runs the real program in a temporary folder and reads what it leaves.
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

// The frame number the demo writes as 16 cells of 8x8 along the top edge.
inline unsigned frame_from_cells(const unsigned char* rgb, int width)
{
    unsigned f = 0;
    for (int i = 0; i < 16; ++i) f = (f << 1) | (rgb[(4 * width + i * 8 + 4) * 3] > 128 ? 1u : 0u);
    return f;
}
