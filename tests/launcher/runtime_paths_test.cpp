#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "launcher/runtime_paths.h"
#include "tests/config/temp_tree.h"

namespace fs = std::filesystem;

TEST(RuntimePaths, UpwardSearchStopsAtTheProjectAndAtSharedFolders)
{
    TempTree tree;
    const std::string exe = tree.path("proj/build/bin/brinefall_2").string();
    tree.write("proj/build/bin/brinefall_2", "");
    tree.write("proj/CMakeLists.txt", "");

    // Found two folders above the executable, inside the project.
    tree.write("proj/game.toml", "");
    EXPECT_EQ(launcher::resolve_existing_runtime_path("game.toml", exe.c_str()), tree.path("proj/game.toml"));
    EXPECT_TRUE(launcher::resolve_existing_runtime_path("nothing.toml", exe.c_str()).empty());

    // Never above the folder that marks the project.
    fs::remove(tree.path("proj/game.toml"));
    tree.write("game.toml", "");
    EXPECT_TRUE(launcher::resolve_existing_runtime_path("game.toml", exe.c_str()).empty());

    // Nor into, or out of, a folder anybody may write to.
    fs::remove(tree.path("proj/CMakeLists.txt"));
    ::chmod(tree.path("proj").c_str(), 0777);
    EXPECT_TRUE(launcher::resolve_existing_runtime_path("game.toml", exe.c_str()).empty());
    ::chmod(tree.path("proj").c_str(), 0755);
    EXPECT_EQ(launcher::resolve_existing_runtime_path("game.toml", exe.c_str()), tree.path("game.toml"));
    ::chmod(tree.path("game.toml").c_str(), 0666);
    EXPECT_TRUE(launcher::resolve_existing_runtime_path("game.toml", exe.c_str()).empty());
}

// The walk looks at the executable's folder and the seven above it, and only
// through folders that are there and that nobody else owns; a file that cannot
// be examined (a link to nothing) or that another user owns is not taken.
TEST(RuntimePaths, UpwardSearchIsBoundedAndTrustsOnlyWhatItCanExamine)
{
    TempTree tree;
    const std::string deep = "a1/a2/a3/a4/a5/a6/a7/a8";
    const std::string exe = tree.path(deep + "/brinefall_2").string();
    tree.write(deep + "/brinefall_2", "");
    tree.write("a1/near.toml", "");
    tree.write("far.toml", "");
    EXPECT_EQ(launcher::resolve_existing_runtime_path("near.toml", exe.c_str()), tree.path("a1/near.toml"));
    EXPECT_TRUE(launcher::resolve_existing_runtime_path("far.toml", exe.c_str()).empty()) << "eight folders up";
    EXPECT_TRUE(launcher::resolve_existing_runtime_path("", exe.c_str()).empty()) << "no name, not the folder";
    // A rooted name is taken as it is, where it is.
    ::chmod(tree.path("far.toml").c_str(), 0666);
    EXPECT_EQ(launcher::resolve_existing_runtime_path(tree.path("far.toml").string(), exe.c_str()), tree.path("far.toml"));
    EXPECT_TRUE(launcher::resolve_existing_runtime_path(tree.path("none.toml").string(), exe.c_str()).empty());

    // An executable folder that is not there trusts nothing above it.
    tree.write("a1/game.toml", "");
    const std::string gone = tree.path("a1/gone/bin/brinefall_2").string();
    EXPECT_TRUE(launcher::resolve_existing_runtime_path("game.toml", gone.c_str()).empty());

    fs::create_symlink(tree.path("nothing.toml"), tree.path(deep + "/dangling.toml"));
    tree.write("a1/dangling.toml", "");
    EXPECT_TRUE(launcher::resolve_existing_runtime_path("dangling.toml", exe.c_str()).empty())
        << "the nearest name wins, and a link to nothing is not taken";

    // Another user's folder or file (uid 1 is a system account).
    if (::chown(tree.path("a1/near.toml").c_str(), 1, 1) != 0) GTEST_SKIP() << "files cannot be given away here";
    EXPECT_TRUE(launcher::resolve_existing_runtime_path("near.toml", exe.c_str()).empty());
    ASSERT_EQ(::chown(tree.path("a1/near.toml").c_str(), ::geteuid(), ::getegid()), 0);
    ASSERT_EQ(::chown(tree.path("a1/a2").c_str(), 1, 1), 0);
    EXPECT_TRUE(launcher::resolve_existing_runtime_path("near.toml", exe.c_str()).empty());
    ASSERT_EQ(::chown(tree.path("a1/a2").c_str(), ::geteuid(), ::getegid()), 0);
    EXPECT_EQ(launcher::resolve_existing_runtime_path("near.toml", exe.c_str()), tree.path("a1/near.toml"));
}
