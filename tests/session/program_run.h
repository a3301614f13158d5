#pragma once
// Runs the real program in a temporary folder and reads what it printed.
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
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

// The program in the tree's folder "program", beside what a fresh build puts
// beside it (the files it ships, the demo's game description, the overlay
// toolchain). Everything a run reads or leaves beside the program
// (settings.toml, keybinds.ini, mods/state.toml, card files) is then the
// tree's own, never what another run left in the build folder. The program
// is a hard link, so the path it finds for itself lies in that folder too.
inline std::string own_program(const TempTree& tree)
{
    namespace fs = std::filesystem;
    const fs::path build = fs::path(PROGRAM_PATH).parent_path(), folder = tree.path("program");
    const fs::path program = folder / fs::path(PROGRAM_PATH).filename();
    if (fs::exists(program)) return program.string();
    fs::create_directories(folder);
    std::error_code ec;
    fs::create_hard_link(PROGRAM_PATH, program, ec);
    if (ec) fs::copy_file(PROGRAM_PATH, program);
    std::ifstream list(build / "shipped_files.txt");
    for (std::string rel; list >> rel;) {
        fs::create_directories((folder / rel).parent_path());
        fs::create_symlink(build / rel, folder / rel, ec);
    }
    for (const char* rel : {"shipped_files.txt", "overlay_toolchain"})
        if (fs::exists(build / rel)) fs::create_symlink(build / rel, folder / rel, ec);
    const std::string description = fs::path(PROGRAM_PATH).filename().string() + ".game.toml";
    if (fs::exists(build / description)) fs::create_symlink(build / description, folder / description, ec);
    return program.string();
}

// A run still going after this long has hung (at exit, say): the guard writes
// its threads' stacks into its standard error and ends it, so the test fails
// saying where instead of holding the suite until its timeout.
inline std::string hang_guarded(const std::string& program) { return "'" HANG_GUARD "' 300 '" + program + "'"; }

// program: the tree's own (own_program) when none is given.
inline ProgramResult run_program(const TempTree& tree, const std::string& args, const std::string& env = "",
                                 const std::string& program = "")
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_EXIT_AFTER_MS -u PSX_NETPLAY " + env +
                            " " + hang_guarded(program.empty() ? own_program(tree) : program) + " " + args +
                            own_cards(tree, args) + " >'" + out + "' 2>'" + err + "'";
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
