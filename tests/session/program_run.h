#pragma once
// Runs the real program in a temporary folder and reads what it printed.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "tests/config/temp_tree.h"

struct ProgramResult {
    int status;
    std::string out, err;
};

// Cards of the run's own in the tree: runs in parallel must not share card files.
inline std::string own_cards(const TempTree& tree, const std::string& args = "")
{
    if (args.find("--memcard-dir") != std::string::npos) return "";
    return " --memcard-dir '" + tree.path("cards").string() + "'";
}

// program: a copy (copy_program) when the run may write files beside it.
inline ProgramResult run_program(const TempTree& tree, const std::string& args, const std::string& env = "",
                                 const std::string& program = PROGRAM_PATH)
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_EXIT_AFTER_MS -u PSX_NETPLAY " + env +
                            " '" + program + "' " + args + own_cards(tree, args) + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}

// A copy of the program with its boot ROM in the tree's folder "bin", where
// files beside the program (settings, translations) are the run's own.
inline std::filesystem::path copy_program(const TempTree& tree)
{
    const std::filesystem::path bin = tree.mkdir("bin");
    std::filesystem::copy_file(PROGRAM_PATH, bin / "brinefall_2");
    tree.mkdir("bin/bios");
    std::filesystem::copy_file(std::filesystem::path(PROGRAM_PATH).parent_path() / "bios/openbios.bin",
                               bin / "bios/openbios.bin");
    return bin / "brinefall_2";
}
