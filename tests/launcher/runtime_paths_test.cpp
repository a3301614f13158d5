#include <sys/stat.h>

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
