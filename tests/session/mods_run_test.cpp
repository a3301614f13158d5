// The session resolves the player's mods before the machine starts: a plan
// with errors refuses the start with its messages, a clean one lets it run.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/session/program_run.h"

namespace {

// A copy of the program with the built boot ROM beside it, so that the mods
// folder beside it is the test's own.
std::string install(const TempTree& tree)
{
    tree.mkdir("app");
    std::filesystem::copy_file(PROGRAM_PATH, tree.path("app/brinefall_2"));
    std::filesystem::create_directory_symlink(DEMO_DISC_DIR, tree.path("app/bios"));
    return tree.path("app/brinefall_2").string();
}

ProgramResult run(const TempTree& tree, const std::string& exe)
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY PSX_EXIT_AFTER_FRAMES=3 '" + exe +
                            "' --disc '" DEMO_DISC_DIR "/demo.cue' --headless --no-launcher" + own_cards(tree) + " >'" +
                            out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}

std::string manifest(const std::string& id, const std::string& body)
{
    return "format_version = 11\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n"
           "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n" + body;
}

}  // namespace

TEST(ModsRun, APlanWithErrorsRefusesTheStart)
{
    TempTree tree;
    const std::string exe = install(tree);
    tree.write("app/mods/installed/needs/1.0.0/manifest.toml",
               manifest("needs", "[[resource]]\nfeature = \"f\"\nid = \"rom\"\nlabel = \"R\"\nrequired = true\n"
                                 "[[dependency]]\nid = \"absent\"\n"));
    ProgramResult r = run(tree, exe);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("lumivane: cannot launch with selected mods: needs requires enabled package absent\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("lumivane: start refused (mods)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("loading BIOS"), std::string::npos) << r.out;

    // Only the dependency mended: the content error now stops it.
    tree.write("app/mods/installed/needs/1.0.0/manifest.toml",
               manifest("needs", "[[resource]]\nfeature = \"f\"\nid = \"rom\"\nlabel = \"R\"\nrequired = true\n"));
    r = run(tree, exe);
    EXPECT_NE(r.err.find("lumivane: cannot launch with selected mods: needs/f: required resource not selected: rom\n"),
              std::string::npos)
        << r.err;

    // Switched off in the player's selections, the package takes no part.
    tree.write("app/mods/state.toml", "format_version = 2\n[[feature]]\npackage_id = \"needs\"\nid = \"f\"\n"
                                      "enabled = false\n");
    r = run(tree, exe);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("cannot launch"), std::string::npos) << r.err;
}
