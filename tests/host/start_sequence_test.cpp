#include <sys/wait.h>

#include <cstdio>
#include <string>

#include <gtest/gtest.h>

#include "tests/config/temp_tree.h"

namespace {

const std::string kProgram = std::string(GUEST_DIR) + "/../brinefall_2";

struct Result {
    int status;
    std::string out, err;
};

// Runs the program through the shell, from a folder in the temporary tree.
Result run(const TempTree& tree, const std::string& exe, const std::string& args, const std::string& env = "")
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_LAUNCHER_BOOT_TIMING " + env + " '" +
                            exe + "' " + args + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}

// A copy of the program inside the tree, so that it finds the tree's files.
std::string install(const TempTree& tree)
{
    tree.write("app/.git/HEAD", "");
    tree.mkdir("app/bin");
    std::filesystem::copy_file(kProgram, tree.path("app/bin/brinefall_2"));
    return tree.path("app/bin/brinefall_2").string();
}

}  // namespace

TEST(StartSequence, BannerThenPhasesInOrder)
{
    TempTree tree;
    const Result r = run(tree, kProgram, "--headless", "PSX_LAUNCHER_BOOT_TIMING=1");
    const size_t entered = r.err.find("lumivane: main() entered\n");
    const size_t identity = r.err.find("lumivane: execution=ENHANCED identity=");
    const size_t main_enter = r.err.find("host:main_enter");
    const size_t crash = r.err.find("host:crash_handlers");
    const size_t config = r.err.find("host:game_config_done");
    EXPECT_EQ(entered, 0u) << r.err;
    ASSERT_NE(identity, std::string::npos);
    const std::string id = r.err.substr(identity + 38, 64);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
    EXPECT_LT(identity, main_enter);
    EXPECT_LT(main_enter, crash);
    EXPECT_LT(crash, config);
    EXPECT_NE(config, std::string::npos);
    EXPECT_NE(r.err.find("[boot-timing] +"), std::string::npos);
}

TEST(StartSequence, ModPluginAudit)
{
    TempTree tree;
    tree.write("mods/a/manifest.toml", "id = \"a\"\n[[plugin]]\nid = \"x\"\nfeature = \"f\"\n");
    tree.write("mods/b/deep/manifest.toml", "id = \"b\"\n");
    Result r = run(tree, kProgram, "--headless --audit-mod-plugins mods --no-launcher");
    EXPECT_EQ(r.status, 0) << r.out;
    EXPECT_EQ(r.out, "mod plugin audit: 2 manifest(s), 1 declared id(s), 0 registered id(s)\nmod plugin audit: PASS\n");

    r = run(tree, kProgram, "--audit-mod-plugins --headless");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "mod plugin audit: 0 manifest(s), 0 declared id(s), 0 registered id(s)\nmod plugin audit: FAIL\n");

    tree.write("mods/c/manifest.toml", "[[plugin\n");
    r = run(tree, kProgram, "--audit-mod-plugins mods nowhere");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.out.find("  manifest error: mods/c/manifest.toml: "), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("  manifest error: nowhere: not a directory\n"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("mod plugin audit: FAIL\n"), std::string::npos);
}

TEST(StartSequence, UnreadableGameDescriptionRefusesTheStart)
{
    TempTree tree;
    const std::string exe = install(tree);
    tree.write("app/game.toml", "[game\n");
    const Result r = run(tree, exe, "--headless");
    EXPECT_EQ(r.status, 1);
    const std::string path = tree.path("app/game.toml").string();
    EXPECT_NE(r.err.find("lumivane: failed to load --game " + path + ": TOML syntax error in " + path),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("lumivane: start refused (config_unreadable)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("host:game_config_done"), std::string::npos);
}

TEST(StartSequence, RunWithoutDescriptionContinuesToTheSessionPhases)
{
    TempTree tree;
    const std::string exe = install(tree);
    const Result r = run(tree, exe, "--headless", "PSX_LAUNCHER_BOOT_TIMING=1");
    EXPECT_NE(r.err.find("host:game_config_done"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("start refused"), std::string::npos) << r.err;
}
