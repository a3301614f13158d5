/*
 * Checks the helpers that carry other owners' sections through an INI rewrite, and that tell a
 * missing file from one that exists but cannot be read.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "platform/ini_sections.h"
#include "tests/config/temp_tree.h"

namespace {

// Searching backwards from position 0 can match only at the start, so this is a case-sensitive
// prefix test: player1 matches, Player3 does not.
bool players(const std::string& name) { return name.rfind("player", 0) == 0; }

TEST(IniSections, OtherSectionsSurviveARewriteUnchangedAndOnce)
{
    const std::string text = "# preamble\r\n\r\n[player1]\r\ncross = X\r\n\r\n  [notes]  \r\nmine = 1   \r\n\r\n"
                             "[ player2 ]\nup = W\n[Player3]\nkept = yes\n[guncon]\ntrigger = Mouse1";
    const std::string kept = psx::ini_other_sections(text, false, players);
    // Header lines keep their spelling; names that differ in case belong to someone else.
    EXPECT_EQ(kept, "  [notes]\nmine = 1\n[Player3]\nkept = yes\n[guncon]\ntrigger = Mouse1\n");
    EXPECT_EQ(psx::ini_other_sections(kept, false, players), kept) << "a second rewrite changes nothing";
    // With the flag true, the text before the first header is kept too, less its blank line and
    // carriage returns.
    EXPECT_EQ(psx::ini_other_sections(text, true, players).rfind("# preamble\n  [notes]\n", 0), 0u);
    EXPECT_EQ(psx::ini_other_sections("", true, players), "");

    std::string name;
    EXPECT_TRUE(psx::ini_section_name("\t[ KeyMap ]", &name));
    EXPECT_EQ(name, "KeyMap");
    EXPECT_FALSE(psx::ini_section_name("key = [x]", &name));
}

TEST(IniSections, AFileThatCannotBeReadIsNotStartedAfresh)
{
    TempTree tree;
    std::string text;
    EXPECT_EQ(psx::ini_read(tree.path("none.ini"), text), psx::IniSource::Missing);
    tree.write("a.ini", "[x]\n");
    EXPECT_EQ(psx::ini_read(tree.path("a.ini"), text), psx::IniSource::Read);
    EXPECT_EQ(text, "[x]\n");
    tree.mkdir("folder.ini");
    EXPECT_EQ(psx::ini_read(tree.path("folder.ini"), text), psx::IniSource::Unreadable);
    // Opening a FIFO that has no writer normally blocks, so ini_read must refuse it without
    // waiting or the test hangs.
    ASSERT_EQ(mkfifo(tree.path("pipe.ini").c_str(), 0600), 0);
    EXPECT_EQ(psx::ini_read(tree.path("pipe.ini"), text), psx::IniSource::Unreadable);
}

}  // namespace
