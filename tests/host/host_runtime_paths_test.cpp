#include <sys/stat.h>

#include <gtest/gtest.h>

#include "host/game_description.h"
#include "host/host_runtime_paths.h"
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
    EXPECT_EQ(host::resolve_existing_runtime_path("game.toml", exe.c_str()), tree.path("proj/game.toml"));
    EXPECT_TRUE(host::resolve_existing_runtime_path("nothing.toml", exe.c_str()).empty());

    // Never above the folder that marks the project.
    fs::remove(tree.path("proj/game.toml"));
    tree.write("game.toml", "");
    EXPECT_TRUE(host::resolve_existing_runtime_path("game.toml", exe.c_str()).empty());

    // Nor into, or out of, a folder anybody may write to.
    fs::remove(tree.path("proj/CMakeLists.txt"));
    ::chmod(tree.path("proj").c_str(), 0777);
    EXPECT_TRUE(host::resolve_existing_runtime_path("game.toml", exe.c_str()).empty());
    ::chmod(tree.path("proj").c_str(), 0755);
    EXPECT_EQ(host::resolve_existing_runtime_path("game.toml", exe.c_str()), tree.path("game.toml"));
    ::chmod(tree.path("game.toml").c_str(), 0666);
    EXPECT_TRUE(host::resolve_existing_runtime_path("game.toml", exe.c_str()).empty());
}

TEST(RuntimePaths, GameDescriptionChoice)
{
    TempTree tree;
    tree.write("app/.gitignore", "");
    const std::string exe = tree.path("app/bin/game.exe").string();
    tree.write("app/bin/game.exe", "");
    tree.write("app/game.toml", "");
    EXPECT_EQ(host::find_game_description(std::nullopt, exe.c_str()), tree.path("app/game.toml"));
    // "<program name>.game.toml" beside the executable comes first.
    tree.write("app/bin/game.game.toml", "");
    EXPECT_EQ(host::find_game_description(std::nullopt, exe.c_str()), tree.path("app/bin/game.game.toml"));
    // --game: absolute unchanged; relative found upward, else kept as given.
    EXPECT_EQ(host::find_game_description(std::string("/abs/x.toml"), exe.c_str()), fs::path("/abs/x.toml"));
    tree.write("app/other.toml", "");
    EXPECT_EQ(host::find_game_description(std::string("other.toml"), exe.c_str()), tree.path("app/other.toml"));
    EXPECT_EQ(host::find_game_description(std::string("gone.toml"), exe.c_str()), fs::path("gone.toml"));
}
