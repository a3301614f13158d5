#include <gtest/gtest.h>

#include "host/game_description.h"
#include "tests/config/temp_tree.h"

namespace fs = std::filesystem;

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
