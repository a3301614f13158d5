// Names of power-on recordings and partial copies.
#include <gtest/gtest.h>

#include <string>

#include "host/replay_session.h"
#include "tests/config/temp_tree.h"

namespace {

// Checks how the file paths of power-on recordings and of partial copies are built. Most cases run
// in a temporary folder with a fixed time, so that the expected path can be spelled out in full.
// Files written between calls take up names, and the next call must move on to the next free
// suffix. Refused input and buffers that are too short return 0.
TEST(ReplayNames, BootPathTakesTheTimeAndTheFirstFreeSuffix)
{
    TempTree tree;
    const std::string dir = tree.root().string();
    const std::time_t when = 1767323045;  // 2026-01-02 03:04:05 UTC
    char path[1024];
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), "My game!!", when, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir + "/My_game-boot-20260102T030405Z.psxrpl");
    // With the plain name taken, the next candidate is -2; there is no -1.
    tree.write("My_game-boot-20260102T030405Z.psxrpl", "x");
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), "My game!!", when, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir + "/My_game-boot-20260102T030405Z-2.psxrpl");
    // A partial copy holds its name too.
    tree.write("My_game-boot-20260102T030405Z-2.partial.psxrpl", "x");
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), "My game!!", when, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir + "/My_game-boot-20260102T030405Z-3.psxrpl");
    // Nothing of this name survives the cleaning, so "replay" stands in. Its count is its own: the
    // My_game files in the same folder add no suffix.
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), "!!", when, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir + "/replay-boot-20260102T030405Z.psxrpl");
    EXPECT_EQ(replay_session_boot_path("", "x", when, path, sizeof path), 0);
    EXPECT_EQ(replay_session_boot_path(nullptr, "x", when, path, sizeof path), 0);
    EXPECT_EQ(replay_session_boot_path(dir.c_str(), "x", when, path, 8), 0);
    // The buffer must hold the terminator as well.
    const std::string fits = dir + "/fits-boot-20260102T030405Z.psxrpl";
    EXPECT_EQ(replay_session_boot_path(dir.c_str(), "fits", when, path, fits.size()), 0);
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), "fits", when, path, fits.size() + 1), 1);
    EXPECT_EQ(std::string(path), fits);
}

// The plain name and -2 to -98 are taken, so -99 is the last one left; once that exists too, the
// call returns 0 rather than reuse a name.
TEST(ReplayNames, BootPathCountsUpTo99)
{
    TempTree tree;
    const std::string dir = tree.root().string();
    const std::time_t when = 1767323045;
    const std::string stem = "Demo-boot-20260102T030405Z";
    tree.write(stem + ".psxrpl", "x");
    for (int n = 2; n <= 98; ++n) tree.write(stem + "-" + std::to_string(n) + ".psxrpl", "x");
    char path[1024];
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), "Demo", when, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir + "/" + stem + "-99.psxrpl");
    tree.write(stem + "-99.psxrpl", "x");
    EXPECT_EQ(replay_session_boot_path(dir.c_str(), "Demo", when, path, sizeof path), 0);
}

// Game names keep letters, digits, hyphens and inner dots; each run of other
// characters becomes one underscore between kept ones; 48 characters at most.
TEST(ReplayNames, BootPathCleansTheGameName)
{
    TempTree tree;
    const std::string dir = tree.root().string();
    const std::time_t when = 1767323045;
    // Lengths on both sides of the 48-character limit. After 47 letters the underscore for the
    // space would be the 48th character and the "b" falls outside; with no kept character after
    // it, the underscore goes too.
    const std::string a47(47, 'a'), a48(48, 'a');
    const struct {
        std::string name;
        std::string clean;
    } rows[] = {
        {"  lead", "lead"},
        {".hidden", "hidden"},
        {"a..b", "a..b"},
        {"v1.0.", "v1.0"},
        {"x!.", "x"},
        {"x_y", "x_y"},
        {"a - b", "a_-_b"},
        {"caf\xC3\xA9s", "caf_s"},
        {"Z9", "Z9"},
        {"", "replay"},
        {"___", "replay"},
        {a47 + " b", a47},
        {a48 + "b", a48},
    };
    char path[1024];
    // No file is written here, and asking for a path makes none: the empty name and "___" both get
    // the plain "replay" name without a suffix.
    for (const auto& row : rows) {
        ASSERT_EQ(replay_session_boot_path(dir.c_str(), row.name.c_str(), when, path, sizeof path), 1) << row.name;
        EXPECT_EQ(std::string(path), dir + "/" + row.clean + "-boot-20260102T030405Z.psxrpl") << row.name;
    }
    ASSERT_EQ(replay_session_boot_path(dir.c_str(), nullptr, when, path, sizeof path), 1);
    EXPECT_EQ(std::string(path), dir + "/replay-boot-20260102T030405Z.psxrpl");
}

// A final ".psxrpl" is replaced by ".partial.psxrpl"; a path without that ending gets the whole of
// it appended.
TEST(ReplayNames, PartialPath)
{
    char out[64];
    ASSERT_EQ(replay_session_partial_path("a/b.psxrpl", out, sizeof out), 1);
    EXPECT_STREQ(out, "a/b.partial.psxrpl");
    ASSERT_EQ(replay_session_partial_path("a/b.rpl", out, sizeof out), 1);
    EXPECT_STREQ(out, "a/b.rpl.partial.psxrpl");
    // The extension alone counts as an ending with an empty stem, while "psxrpl" without its dot
    // does not.
    ASSERT_EQ(replay_session_partial_path(".psxrpl", out, sizeof out), 1);
    EXPECT_STREQ(out, ".partial.psxrpl");
    ASSERT_EQ(replay_session_partial_path("psxrpl", out, sizeof out), 1);
    EXPECT_STREQ(out, "psxrpl.partial.psxrpl");
    EXPECT_EQ(replay_session_partial_path("", out, sizeof out), 0);
    EXPECT_EQ(replay_session_partial_path(nullptr, out, sizeof out), 0);
    // The input would fit in 8 bytes, but the result has 6 + 15 = 21 characters.
    EXPECT_EQ(replay_session_partial_path("abcdef", out, 8), 0);
    // The buffer must hold the terminator as well.
    EXPECT_EQ(replay_session_partial_path("a/b.psxrpl", out, 18), 0);
    // "a/b" and the 15 characters of ".partial.psxrpl" make 18, so 19 bytes are the least that
    // will do.
    ASSERT_EQ(replay_session_partial_path("a/b.psxrpl", out, 19), 1);
    EXPECT_STREQ(out, "a/b.partial.psxrpl");
}

}  // namespace
