/*
 * Writes small cue sheets into scratch folders, runs parse_cue_sheet on them and checks the files
 * and tracks that come back. The sheets are read line by line with state carried between lines: a
 * FILE line sets the current file, a TRACK line opens a track, and INDEX 01 is what puts that
 * track in the list, so the order of lines decides most results. Files are created beside the
 * sheets because path and exists depend on what is on disk. One test fills a CueSheet by hand to
 * check data_file_index alone.
 */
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
    // The text mixes CRLF and LF endings and a lower-case type word on purpose, so neither may
    // leak into a name or change the binary flag.
    write_text(s / "a.cue",
               "file \"Game (Disc 1).bin\" binary\r\n"
               "  TRACK 01 MODE2/2352\r\n    INDEX 01 00:00:00\r\n"
               "FILE one two.bin BINARY\n"
               "FILE \"sub\\track02.bin\" BINARY\n"
               "  TRACK 02 AUDIO\n    INDEX 01 00:00:00\n"
               "FILE \"music.wav\" WAVE\n");
    const CueSheet c = parse_cue_sheet(s / "a.cue");
    ASSERT_TRUE(c.valid);
    // A fatal check, because the lines below index into the list and would read past its end if an
    // entry were missing.
    ASSERT_EQ(c.files.size(), 4u);
    EXPECT_EQ(c.files[0].name, "Game (Disc 1).bin");
    EXPECT_EQ(c.files[0].path, (s / "Game (Disc 1).bin").string());
    EXPECT_TRUE(c.files[0].binary && c.files[0].exists);
    EXPECT_EQ(c.files[1].name, "one");  // an unquoted name ends at the first blank
    EXPECT_FALSE(c.files[1].binary);    // ... so "two.bin" was taken as its type
    // The sheet says sub\track02.bin while the disk holds sub/Track02.BIN. The backslash counts as
    // a folder separator, and path carries the spelling found on disk, not the one in the sheet.
    EXPECT_EQ(c.files[2].path, (s / "sub" / "Track02.BIN").string());
    EXPECT_TRUE(c.files[2].exists);
    EXPECT_FALSE(c.files[3].binary);
    // The sheet holds FILE entries that are not binary, and that rules it out even though its
    // first file is binary and present.
    EXPECT_FALSE(c.usable());
    EXPECT_TRUE(c.has_non_binary_file());
    ASSERT_EQ(c.tracks.size(), 2u);
    // The size comes from the number after the slash in MODE2/2352.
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
    // Only the first word of a line is matched, and as a whole word: the REM line has FILE inside
    // it and PROFILEX ends in similar letters, yet neither adds an entry.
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
    // A POSTGAP counts only once INDEX 01 has recorded its track, and a PREGAP only until then.
    // Track 1 has both the wrong way round, so both stay 0.
    EXPECT_EQ(t1.postgap, 0);  // written before INDEX 01
    EXPECT_EQ(t1.pregap, 0);
    EXPECT_FALSE(t1.has_index0);
    const CueTrackRef& t2 = c.tracks[1];
    EXPECT_TRUE(t2.audio);
    EXPECT_EQ(t2.sector_size, 2352u);
    // Times are minutes:seconds:frames with 75 frames to the second, so 00:02:00 is 2 * 75 = 150
    // and the INDEX 01 at 00:04:00 is 300.
    EXPECT_EQ(t2.pregap, 150);
    EXPECT_TRUE(t2.has_index0);
    EXPECT_EQ(t2.index0, 150);
    EXPECT_EQ(t2.index1, 300);  // INDEX 02 and the second INDEX 01 are ignored
    EXPECT_EQ(t2.postgap, 150);
    // CDG has no sector size known to the parser. The track is still listed, with size 0, so code
    // that divides by or seeks with the size must check for that.
    EXPECT_EQ(c.tracks[2].sector_size, 0u);
    EXPECT_FALSE(c.tracks[2].has_index0);  // the INDEX 00 seen for track 2 does not carry over
    EXPECT_EQ(c.tracks[2].index0, 0);
    // The skipped line does not use up the track's INDEX 01: the next one, at 00:11:00, is still
    // taken and gives 825.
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
    // valid says that the sheet could be read, not that it names anything. Whether there is
    // something to open is the question usable() answers.
    EXPECT_TRUE(none.valid);
    EXPECT_TRUE(none.files.empty());
    EXPECT_TRUE(none.tracks.empty());  // INDEX before any FILE is not taken
    EXPECT_FALSE(none.usable());
    // 0 is also the answer when there are no files at all, so the index must not be used before
    // checking that files is not empty.
    EXPECT_EQ(none.data_file_index(), 0u);
    EXPECT_FALSE(parse_cue_sheet(s / "missing.cue").valid);

    // Broken lines are dropped one by one instead of failing the sheet: an unclosed quote,
    // keywords with nothing after them, a track number and a time that are not digits, and bytes
    // that are not text.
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
    // Three ways to leave the sheet's folder: a parent step with a slash, an absolute path, and a
    // parent step with a backslash, which must be converted before the check to be caught.
    write_text(s / "disc" / "a.cue", "FILE \"../outside.bin\" BINARY\nFILE \"" + outside.string() +
                                         "\" BINARY\nFILE \"..\\outside.bin\" BINARY\n");
    const CueSheet c = parse_cue_sheet(s / "disc" / "a.cue");
    ASSERT_EQ(c.files.size(), 3u);
    // A refused name keeps its entry, so file indexes still match the FILE lines, but its path is
    // empty and exists is false although the file is on disk.
    for (const CueFileRef& f : c.files) {
        EXPECT_FALSE(f.exists) << f.name;
        EXPECT_TRUE(f.path.empty()) << f.name;
    }
    EXPECT_FALSE(c.usable());

    // The second argument is the file picked by the player. It lifts the folder rule for names
    // that lead to that very file, and here all three do.
    const CueSheet picked = parse_cue_sheet(s / "disc" / "a.cue", outside);
    for (const CueFileRef& f : picked.files) EXPECT_TRUE(f.exists) << f.name;

    // The file picked through a link to it is the same file; another picked file lets none out.
    fs::create_symlink(outside, s / "link.bin");
    const CueSheet linked = parse_cue_sheet(s / "disc" / "a.cue", s / "link.bin");
    for (const CueFileRef& f : linked.files) EXPECT_TRUE(f.exists) << f.name;
    write_text(s / "other.bin", "x");
    // Picking some file is not a general permission: other.bin lies in the same folder as
    // outside.bin, yet the names stay refused.
    const CueSheet other = parse_cue_sheet(s / "disc" / "a.cue", s / "other.bin");
    for (const CueFileRef& f : other.files) EXPECT_FALSE(f.exists) << f.name;
}

TEST(CueSheet, ExtensionTest)
{
    EXPECT_TRUE(path_has_extension_ci("a/b.CuE", ".cue"));
    EXPECT_FALSE(path_has_extension_ci("a/b.cue2", ".cue"));
    // An empty extension matches only a path that has none; it is not a wildcard.
    EXPECT_TRUE(path_has_extension_ci("a/b", ""));
    EXPECT_FALSE(path_has_extension_ci("a/b.bin", ""));
}

namespace {

// One line per track: number, A(udio) or D(ata), sector size, file index, INDEX 01, INDEX 00 (or -), pregap, postgap.
std::string track_lines(const CueSheet& c)
{
    // Each track ends in a semicolon and no track adds nothing, so a sheet without tracks gives
    // the empty string that some cases below expect.
    std::string out;
    for (const CueTrackRef& t : c.tracks)
        out += std::to_string(t.number) + (t.audio ? " A" : " D") + std::to_string(t.sector_size) + " f" +
               std::to_string(t.file_index) + " i1=" + std::to_string(t.index1) +
               " i0=" + (t.has_index0 ? std::to_string(t.index0) : "-") + " pg" + std::to_string(t.pregap) + " po" +
               std::to_string(t.postgap) + ";";
    return out;
}

}  // namespace

// Each sheet is one rule of the line parser; the tracks it yields are compared whole.
TEST(CueSheet, LineRules)
{
    Scratch s("cue_rules");
    write_text(s / "d.bin", "x");
    write_text(s / "e.bin", "x");
    const std::string head = "FILE d.bin BINARY\n";
    // The limit in the position case is the largest signed 32-bit value: (477218 * 60 + 35) * 75 +
    // 22 = 2147483647. One frame more, 477218:35:23, no longer fits and the line is skipped, not
    // wrapped or clamped.
    const struct {
        const char* name;
        std::string text;
        std::string tracks;
    } cases[] = {
        {"vertical tab and form feed separate words", "FILE\vd.bin\fBINARY\nTRACK\v01\fMODE1/2048\nINDEX\f01\v00:00:05\n",
         "1 D2048 f0 i1=5 i0=- pg0 po0;"},
        {"negative seconds or frames are skipped",
         head + "TRACK 01 MODE1/2048\nINDEX 01 00:-1:00\nINDEX 01 00:00:-1\nINDEX 01 -1:00:00\nINDEX 01 00:00:07\n",
         "1 D2048 f0 i1=7 i0=- pg0 po0;"},
        {"a position past 32 bits is skipped, the largest one is taken",
         head + "TRACK 01 MODE1/2048\nINDEX 01 477218:35:23\nINDEX 01 477218:35:22\n",
         "1 D2048 f0 i1=2147483647 i0=- pg0 po0;"},
        {"gaps past 32 bits are skipped",
         head + "TRACK 01 AUDIO\nPREGAP 477218:35:23\nINDEX 01 00:00:00\nPOSTGAP 477218:35:23\n",
         "1 A2352 f0 i1=0 i0=- pg0 po0;"},
        {"a FILE line ends the track before its INDEX 01",
         head + "TRACK 01 MODE1/2048\nINDEX 00 00:00:01\nFILE e.bin BINARY\nINDEX 01 00:00:02\n", ""},
        {"a POSTGAP after a FILE line is not the last track's",
         head + "TRACK 01 AUDIO\nINDEX 01 00:00:00\nFILE e.bin BINARY\nPOSTGAP 00:00:09\n",
         "1 A2352 f0 i1=0 i0=- pg0 po0;"},
        {"a malformed TRACK line changes nothing",
         head + "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\nTRACK xx\nTRACK 02\nPOSTGAP 00:00:04\n",
         "1 D2352 f0 i1=0 i0=- pg0 po4;"},
        {"a POSTGAP after the next TRACK line is not the last track's",
         head + "TRACK 01 MODE2/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\nPOSTGAP 00:00:04\nINDEX 01 00:00:10\n",
         "1 D2352 f0 i1=0 i0=- pg0 po0;2 A2352 f0 i1=10 i0=- pg0 po0;"},
        {"track 0 takes no INDEX", head + "TRACK 00 MODE1/2048\nINDEX 01 00:00:00\n", ""},
        {"modes with an undeclared size", head + "TRACK 01 MODE1\nINDEX 01 00:00:00\nTRACK 02 MODE1/2049\nINDEX 01 00:00:01\n",
         "1 D0 f0 i1=0 i0=- pg0 po0;2 D0 f0 i1=1 i0=- pg0 po0;"},
        {"blank lines and lone carriage returns", head + "\n\r\n  \r\nTRACK 01 AUDIO\n\nINDEX 01 00:01:00\r\n\n",
         "1 A2352 f0 i1=75 i0=- pg0 po0;"},
    };
    for (const auto& c : cases) {
        write_text(s / "a.cue", c.text);
        const CueSheet sheet = parse_cue_sheet(s / "a.cue");
        EXPECT_EQ(track_lines(sheet), c.tracks) << c.name;
        // The cases all name d.bin first, so this also shows that the separators and blank lines
        // under test did not damage the FILE line.
        if (!sheet.files.empty()) {
            EXPECT_TRUE(sheet.files[0].binary && sheet.files[0].exists) << c.name;
        }
    }

    // A type word right after the closing quote, and an empty quoted name.
    write_text(s / "b.cue", "FILE \"d.bin\"BINARY\nFILE \"\" BINARY\nFILE \"e.bin\" binary\n");
    const CueSheet b = parse_cue_sheet(s / "b.cue");
    // The empty name still takes a slot, which keeps e.bin at index 2, where tracks following that
    // line would point.
    ASSERT_EQ(b.files.size(), 3u);
    EXPECT_EQ(b.files[0].name, "d.bin");
    EXPECT_TRUE(b.files[0].binary);
    EXPECT_EQ(b.files[1].name, "");
    EXPECT_FALSE(b.files[1].exists);  // the sheet's own folder is not a file
    EXPECT_TRUE(b.files[2].binary && b.files[2].exists);
}

TEST(CueSheet, SheetsOverAMebibyteAreNotRead)
{
    Scratch s("cue_size");
    std::string text = "FILE d.bin BINARY\n";
    // The first line is 18 bytes, so 1048558 spaces bring the text to exactly 1048576 bytes, the
    // largest size accepted. The over.cue sheet below adds a single byte.
    text += std::string((1u << 20) - text.size(), ' ');
    write_text(s / "full.cue", text);
    // d.bin is never created here: a missing image does not make the sheet invalid.
    EXPECT_TRUE(parse_cue_sheet(s / "full.cue").valid);
    write_text(s / "over.cue", text + "\n");
    const CueSheet over = parse_cue_sheet(s / "over.cue");
    EXPECT_FALSE(over.valid);
    EXPECT_TRUE(over.files.empty());
}

TEST(CueSheet, DataFileIsTheFirstDataTrackWithAFile)
{
    CueSheet c;
    c.valid = true;
    // Two entries make 0 and 1 the only file indexes in range for the tracks below.
    c.files.resize(2);
    EXPECT_EQ(c.data_file_index(), 0u);
    auto track = [](bool audio, uint64_t file) {
        CueTrackRef t;
        t.audio = audio;
        t.file_index = file;
        return t;
    };
    // The audio track is passed over, 2 and 5 are out of range with two files, and the fourth
    // track gives 1. The last track would fit as well but comes too late.
    c.tracks = {track(true, 0), track(false, 2), track(false, 5), track(false, 1), track(false, 0)};
    EXPECT_EQ(c.data_file_index(), 1u);
    // With one audio track and one index out of range nothing qualifies, and the answer falls back
    // to 0.
    c.tracks = {track(true, 1), track(false, 2)};
    EXPECT_EQ(c.data_file_index(), 0u);
}

// Needs a file system that tells upper and lower case apart, since the three files differ in
// nothing else.
TEST(CueSheet, ExactNamesWinOverOtherCases)
{
    Scratch s("cue_case");
    write_text(s / "Disc.bin", "x");
    write_text(s / "DISC.BIN", "x");
    write_text(s / "disc.BIN", "x");
    write_text(s / "a.cue", "FILE Disc.bin BINARY\nFILE DISC.BIN BINARY\nFILE disc.BIN BINARY\nFILE dIsC.bIn BINARY\n");
    const CueSheet c = parse_cue_sheet(s / "a.cue");
    ASSERT_EQ(c.files.size(), 4u);
    // Were the search to ignore case from the start, one file could answer for all three names;
    // each must get the file spelled exactly like it.
    for (int i = 0; i < 3; ++i) EXPECT_EQ(c.files[size_t(i)].path, (s / c.files[size_t(i)].name).string());
    EXPECT_TRUE(c.files[3].exists);  // one of the three, whichever the folder lists first
}
