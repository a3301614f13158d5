#include <gtest/gtest.h>

#include "launcher/disc_roster.h"
#include "tests/config/temp_tree.h"

using namespace LumivaneV4;

TEST(DiscRoster, IndexByKeyThenByUniqueStem)
{
    const std::vector<std::string> roster = {"discs/d1.cue", "discs/d2.cue"};
    // The BIN of a roster cue in the same folder, and a path written another way.
    EXPECT_EQ(disc_roster_index(roster, "discs/d2.bin"), 1);
    EXPECT_EQ(disc_roster_index(roster, "discs/x/../d1.cue"), 0);
    // Another folder: by stem, in any letter case.
    EXPECT_EQ(disc_roster_index(roster, "/elsewhere/D2.iso"), 1);
    EXPECT_EQ(disc_roster_index(roster, ""), -1);
    EXPECT_EQ(disc_roster_index(roster, "/elsewhere/d3.cue"), -1);
    // Two roster entries share the stem: no unique place.
    EXPECT_EQ(disc_roster_index({"a/d2.cue", "b/d2.cue"}, "/elsewhere/d2.bin"), -1);
    // There the key alone decides: the same file in its folder (another
    // extension, written another way, or absolute) has its place.
    const std::vector<std::string> shared = {"a/d2.cue", "b/d2.cue"};
    EXPECT_EQ(disc_roster_index(shared, "a/d2.cue"), 0);
    EXPECT_EQ(disc_roster_index(shared, "b/d2.iso"), 1);
    EXPECT_EQ(disc_roster_index(shared, "b/x/../d2.cue"), 1);
    EXPECT_EQ(disc_roster_index(shared, (std::filesystem::current_path() / "b/d2.cue").string()), 1);
    EXPECT_EQ(disc_roster_index(shared, "c/d2.cue"), -1);
    EXPECT_EQ(disc_roster_index({"a/", "x.cue"}, ""), -1) << "no disc has no place";
}

TEST(DiscRoster, SerialListJudgementAndExpectedSerial)
{
    EXPECT_EQ(disc_roster_serial_list({"wxyz_123.45", ""}), "WXYZ-12345");
    EXPECT_EQ(disc_roster_serial_list({"wxyz_123.45", "odd-1"}), "WXYZ-12345, odd-1");
    EXPECT_EQ(disc_roster_serial_list({"", ""}), "");
    // Only the ten-character key form is shown in its place.
    EXPECT_EQ(disc_roster_serial_list({"abcd-1"}), "abcd-1");
    EXPECT_EQ(disc_roster_serial_list({"abcdefghij"}), "abcdefghij");

    const std::vector<std::string> serials = {"WXYZ-12345", "WXYZ-12346"};
    EXPECT_EQ(disc_roster_judge_serial(serials, 2, "wxyz_123.46"), 1);
    EXPECT_EQ(disc_roster_judge_serial(serials, 2, "ABCD-00001"), 2);
    EXPECT_EQ(disc_roster_judge_serial(serials, 2, ""), 2);
    EXPECT_EQ(disc_roster_judge_serial(serials, 3, "WXYZ-12345"), 0);  // list shorter than the roster
    EXPECT_EQ(disc_roster_judge_serial({"WXYZ-12345", ""}, 2, "WXYZ-12345"), 0);
    EXPECT_EQ(disc_roster_judge_serial({}, 0, "WXYZ-12345"), 0);

    const std::vector<std::string> roster = {"d1.cue", "d2.cue", "d3.cue"};
    const std::vector<std::string> three = {"AAAA-00001", "AAAA-00002", "AAAA-00003"};
    EXPECT_EQ(disc_roster_expected_serial(roster, {}, {}, "d2.cue", "GAME-00000"), "GAME-00000");
    EXPECT_EQ(disc_roster_expected_serial(roster, three, {1, 2}, "d3.cue", "GAME-00000"), "GAME-00000");
    EXPECT_EQ(disc_roster_expected_serial(roster, three, {1, 2}, "d2.cue", "GAME-00000"), "AAAA-00002");
    EXPECT_EQ(disc_roster_expected_serial(roster, three, {}, "other.cue", "GAME-00000"), "");
    EXPECT_EQ(disc_roster_expected_serial(roster, {"AAAA-00001"}, {}, "d2.cue", "GAME-00000"), "");
    // The first disc has its own serial, and is the game's only when the program plays it.
    EXPECT_EQ(disc_roster_expected_serial(roster, three, {}, "d1.cue", "GAME-00000"), "AAAA-00001");
    EXPECT_EQ(disc_roster_expected_serial(roster, three, {2}, "d1.cue", "GAME-00000"), "GAME-00000");
    EXPECT_EQ(disc_roster_expected_serial(roster, three, {1, 2}, "other.cue", "GAME-00000"), "")
        << "a disc outside the roster is not one the program leaves out";
}

TEST(DiscRoster, WrongDiscSentences)
{
    EXPECT_EQ(disc_roster_wrong_disc_sentence("ABCD-00001", "WXYZ-12345"),
              "This disc is ABCD-00001. This build needs WXYZ-12345.");
    EXPECT_EQ(disc_roster_wrong_disc_sentence("abcd_000.01", ""),
              "This disc is abcd_000.01. This build is made for another disc.");
    EXPECT_EQ(disc_roster_wrong_disc_sentence("", "WXYZ-12345"),
              "No serial was found on this disc. This build needs WXYZ-12345.");
    EXPECT_EQ(disc_roster_wrong_disc_sentence("", ""), "");
}
