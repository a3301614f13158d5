// Names of power-on recordings and partial copies.
#include <gtest/gtest.h>

#include <string>

#include "host/replay_session.h"
#include "tests/config/temp_tree.h"

namespace {

TEST(ReplayNames, BootPathTakesTheTimeAndTheFirstFreeSuffix)
{
    TempTree tree;
    const std::string dir = tree.root().string();
    const std::time_t when = 1767323045;  // 2026-01-02 03:04:05 UTC
    char path[1024];
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), "My game!!", when, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir + "/My_game-boot-20260102T030405Z.psxrpl");
    tree.write("My_game-boot-20260102T030405Z.psxrpl", "x");
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), "My game!!", when, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir + "/My_game-boot-20260102T030405Z-2.psxrpl");
    // A partial copy holds its name too.
    tree.write("My_game-boot-20260102T030405Z-2.partial.psxrpl", "x");
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), "My game!!", when, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir + "/My_game-boot-20260102T030405Z-3.psxrpl");
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), "!!", when, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir + "/replay-boot-20260102T030405Z.psxrpl");
    EXPECT_EQ(replay_session_boot_path("", "x", when, path, sizeof path), 0);
    EXPECT_EQ(replay_session_boot_path(dir.c_str(), "x", when, path, 8), 0);
}

TEST(ReplayNames, PartialPath)
{
    char out[64];
    ASSERT_EQ(replay_session_partial_path("a/b.psxrpl", out, sizeof out), 1);
    EXPECT_STREQ(out, "a/b.partial.psxrpl");
    ASSERT_EQ(replay_session_partial_path("a/b.rpl", out, sizeof out), 1);
    EXPECT_STREQ(out, "a/b.rpl.partial.psxrpl");
    EXPECT_EQ(replay_session_partial_path("", out, sizeof out), 0);
    EXPECT_EQ(replay_session_partial_path("abcdef", out, 8), 0);
}

}  // namespace
