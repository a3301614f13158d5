#include <gtest/gtest.h>

#include "disc_fixtures.h"
#include "runtime/disc/cue_sheet.h"

using namespace LumivaneV4;
using disc_test::Scratch;
using disc_test::write_text;
namespace fs = std::filesystem;

TEST(CueSheet, FileLinesQuotedUnquotedCaseAndBackslashes)
{
    Scratch s("cue_files");
    fs::create_directories(s / "sub");
    write_text(s / "Game (Disc 1).bin", "x");
    write_text(s / "one", "x");
    write_text(s / "sub" / "Track02.BIN", "x");
    write_text(s / "a.cue",
               "file \"Game (Disc 1).bin\" binary\r\n"
               "  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"
               "FILE one two.bin BINARY\n"
               "FILE \"sub\\track02.bin\" BINARY\n"
               "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
               "FILE \"music.wav\" WAVE\n");
    const CueSheet c = parse_cue_sheet(s / "a.cue");
    ASSERT_TRUE(c.valid);
    ASSERT_EQ(c.files.size(), 4u);
    EXPECT_EQ(c.files[0].name, "Game (Disc 1).bin");
    EXPECT_EQ(c.files[0].path, (s / "Game (Disc 1).bin").string());
    EXPECT_TRUE(c.files[0].binary && c.files[0].exists);
    EXPECT_EQ(c.files[1].name, "one");  // an unquoted name ends at the first blank
    EXPECT_FALSE(c.files[1].binary);    // ... so "two.bin" was taken as its type
    EXPECT_EQ(c.files[2].path, (s / "sub" / "Track02.BIN").string());
    EXPECT_TRUE(c.files[2].exists);
    EXPECT_FALSE(c.files[3].binary);
    EXPECT_FALSE(c.usable());
    EXPECT_TRUE(c.has_non_binary_file());
    ASSERT_EQ(c.tracks.size(), 2u);
    EXPECT_EQ(c.tracks[0].sector_size, 2352u);
    EXPECT_EQ(c.tracks[0].file_index, 0u);
    EXPECT_EQ(c.tracks[1].file_index, 2u);  // the last FILE before its INDEX 01
}

TEST(CueSheet, OnlyAFileKeywordNamesAFile)
{
    Scratch s("cue_rem");
    write_text(s / "d.bin", "x");
    write_text(s / "a.cue",
               "FILE \"d.bin\" BINARY\n  TRACK 01 MODE2/2352\n"
               "REM this line mentions FILE \"d.bin\" BINARY\n"
               "PROFILEX \"d.bin\" BINARY\n"
               "    INDEX 01 00:00:00\n");
    const CueSheet c = parse_cue_sheet(s / "a.cue");
    ASSERT_EQ(c.files.size(), 1u);
    // The REM did not reset the track state, so INDEX 01 still belongs to track 1.
    ASSERT_EQ(c.tracks.size(), 1u);
    EXPECT_EQ(c.tracks[0].number, 1);
    EXPECT_TRUE(c.usable());
}

TEST(CueSheet, TrackModesIndexesAndGaps)
{
    Scratch s("cue_tracks");
    write_text(s / "d.bin", "x");
    write_text(s / "a.cue",
               "FILE d.bin BINARY\n"
               "  TRACK 01 MODE2/2352\n    POSTGAP 00:01:00\n    INDEX 01 00:00:00\n    PREGAP 00:03:00\n"
               "  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 00 00:02:00\n    INDEX 01 00:04:00\n"
               "    INDEX 02 00:05:00\n    INDEX 01 00:09:00\n    POSTGAP 00:02:00\n"
               "\tTRACK 03 CDG\n\t\tINDEX 01 00:10:00\n"  // indented with tabs
               "  TRACK 04 MODE1/2048\n    INDEX 01 -1:00:00\n    INDEX 01 00:11:00\n"
               "  TRACK 05 MODE2/2336\n    INDEX 01 00:12:00\n");
    const CueSheet c = parse_cue_sheet(s / "a.cue");
    ASSERT_EQ(c.tracks.size(), 5u);
    const CueTrackRef& t1 = c.tracks[0];
    EXPECT_FALSE(t1.audio);
    EXPECT_EQ(t1.sector_size, 2352u);
    EXPECT_EQ(t1.postgap, 0);  // written before INDEX 01
    EXPECT_EQ(t1.pregap, 0);
    EXPECT_FALSE(t1.has_index0);
    const CueTrackRef& t2 = c.tracks[1];
    EXPECT_TRUE(t2.audio);
    EXPECT_EQ(t2.sector_size, 2352u);
    EXPECT_EQ(t2.pregap, 150);
    EXPECT_TRUE(t2.has_index0);
    EXPECT_EQ(t2.index0, 150);
    EXPECT_EQ(t2.index1, 300);  // INDEX 02 and the second INDEX 01 are ignored
    EXPECT_EQ(t2.postgap, 150);
    EXPECT_EQ(c.tracks[2].sector_size, 0u);
    EXPECT_FALSE(c.tracks[2].has_index0);  // the INDEX 00 seen for track 2 does not carry over
    EXPECT_EQ(c.tracks[2].index0, 0);
    EXPECT_EQ(c.tracks[3].index1, 11 * 75);  // a negative position is skipped
    EXPECT_EQ(c.tracks[3].sector_size, 2048u);
    EXPECT_EQ(c.tracks[4].sector_size, 2336u);
    EXPECT_EQ(c.data_file_index(), 0u);
}

TEST(CueSheet, EmptyUnreadableAndMalformedSheets)
{
    Scratch s("cue_empty");
    write_text(s / "none.cue", "REM nothing here\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n");
    const CueSheet none = parse_cue_sheet(s / "none.cue");
    EXPECT_TRUE(none.valid);
    EXPECT_TRUE(none.files.empty());
    EXPECT_TRUE(none.tracks.empty());  // INDEX before any FILE is not taken
    EXPECT_FALSE(none.usable());
    EXPECT_EQ(none.data_file_index(), 0u);
    EXPECT_FALSE(parse_cue_sheet(s / "missing.cue").valid);

    write_text(s / "bad.cue", "FILE \"unterminated BINARY\nFILE\nTRACK\nTRACK xx\nINDEX 01 aa:bb:cc\n\xff\xfe\n");
    const CueSheet bad = parse_cue_sheet(s / "bad.cue");
    EXPECT_TRUE(bad.valid);
    EXPECT_TRUE(bad.files.empty());
}

TEST(CueSheet, FileNamesStayBesideTheSheetUnlessThePlayerPickedThem)
{
    Scratch s("cue_escape");
    fs::create_directories(s / "disc");
    write_text(s / "outside.bin", "x");
    const fs::path outside = s / "outside.bin";
    write_text(s / "disc" / "a.cue", "FILE \"../outside.bin\" BINARY\nFILE \"" + outside.string() +
                                         "\" BINARY\nFILE \"..\\outside.bin\" BINARY\n");
    const CueSheet c = parse_cue_sheet(s / "disc" / "a.cue");
    ASSERT_EQ(c.files.size(), 3u);
    for (const CueFileRef& f : c.files) {
        EXPECT_FALSE(f.exists) << f.name;
        EXPECT_TRUE(f.path.empty()) << f.name;
    }
    EXPECT_FALSE(c.usable());

    const CueSheet picked = parse_cue_sheet(s / "disc" / "a.cue", outside);
    for (const CueFileRef& f : picked.files) EXPECT_TRUE(f.exists) << f.name;
}

TEST(CueSheet, ExtensionTest)
{
    EXPECT_TRUE(path_has_extension_ci("a/b.CuE", ".cue"));
    EXPECT_FALSE(path_has_extension_ci("a/b.cue2", ".cue"));
    EXPECT_TRUE(path_has_extension_ci("a/b", ""));
    EXPECT_FALSE(path_has_extension_ci("a/b.bin", ""));
}
