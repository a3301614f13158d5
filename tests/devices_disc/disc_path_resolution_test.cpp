/*
 * Checks how a picked disc path is turned into the path to mount, by calling resolve_disc_path on
 * small files written into scratch folders. The image files hold a single byte, so the expected
 * results turn on file names, on which files exist and on the text of the cue sheets. The result
 * carries the mount path, the data track's file, three flags that tell how the choice was made,
 * and a note for the user that stays empty when there is nothing to explain. Several tests add or
 * remove files between calls, so their statements depend on the order in which they stand.
 */
#include <gtest/gtest.h>

#include "disc_fixtures.h"
#include "runtime/disc/disc_path_resolution.h"

using namespace LumivaneV4;
using namespace disc_test;
namespace fs = std::filesystem;

namespace {

// One data track followed by two audio tracks, each in a file of its own. The sheet is usable only
// where all three files exist; tests that write just game.bin use it as an incomplete sheet.
const char* kThreeTracks = "FILE \"game.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                           "FILE \"t2.bin\" BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n"
                           "FILE \"t3.bin\" BINARY\n TRACK 03 AUDIO\n  INDEX 01 00:00:00\n";

}  // namespace

TEST(DiscPath, DataBinRedirectsToTheCueThatOwnsIt)
{
    Scratch s("path_owner");
    // All three listed files must exist, or game.cue would be unusable and game.bin would be
    // mounted as itself.
    for (const char* f : {"game.bin", "t2.bin", "t3.bin"}) write_text(s / f, "x");
    write_text(s / "game.cue", kThreeTracks);
    // Another sheet owning the same file loses to the one named like it.
    write_text(s / "other.cue", "FILE game.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    DiscPathResolution r = resolve_disc_path(s / "game.bin");
    EXPECT_EQ(r.mount_path, s / "game.cue");
    EXPECT_EQ(r.data_path, s / "game.bin");
    EXPECT_TRUE(r.via_cue && r.redirected_to_cue);
    EXPECT_FALSE(r.fell_back_to_binary);
    EXPECT_EQ(r.note, "Mounting \"game.cue\" instead of \"game.bin\" so the disc's 3 tracks (including CD audio) are available.");

    // The usable sheet itself, picked directly: mounted as it is, its data file named.
    r = resolve_disc_path(s / "game.cue");
    EXPECT_EQ(r.mount_path, s / "game.cue");
    EXPECT_EQ(r.data_path, s / "game.bin");
    EXPECT_TRUE(r.via_cue);
    EXPECT_FALSE(r.redirected_to_cue || r.fell_back_to_binary);
    EXPECT_TRUE(r.note.empty());

    // The track count in the note follows the sheet: two here, three above.
    Scratch two("path_two");
    write_text(two / "d.bin", "x");
    write_text(two / "a.bin", "x");
    write_text(two / "d.cue", "FILE d.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                              "FILE a.bin BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    EXPECT_EQ(resolve_disc_path(two / "d.bin").note,
              "Mounting \"d.cue\" instead of \"d.bin\" so the disc's 2 tracks (including CD audio) are available.");

    // Capital extensions, and a one-track sheet: redirected without a note.
    Scratch t("path_one");
    write_text(t / "GAME.BIN", "x");
    write_text(t / "GAME.CUE", "FILE GAME.BIN BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    // With a single track no audio would be lost by mounting the image alone, so the redirect
    // happens silently.
    r = resolve_disc_path(t / "GAME.BIN");
    EXPECT_EQ(r.mount_path, t / "GAME.CUE");
    EXPECT_TRUE(r.redirected_to_cue);
    EXPECT_TRUE(r.note.empty());
}

TEST(DiscPath, FolderScanFindsAnOwnerWithAnotherStem)
{
    Scratch s("path_scan");
    // other.bin exists so that unrelated.cue is a usable sheet; it is passed over only because it
    // does not list game.bin.
    for (const char* f : {"game.bin", "t2.bin", "t3.bin", "other.bin"}) write_text(s / f, "x");
    write_text(s / "unrelated.cue", "FILE other.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    write_text(s / "Brinefall 2 (USA).cue", kThreeTracks);
    DiscPathResolution r = resolve_disc_path(s / "game.bin");
    EXPECT_EQ(r.mount_path, s / "Brinefall 2 (USA).cue");
    EXPECT_TRUE(r.redirected_to_cue);
    // Picking an audio track's file leads to the same sheet, and data_path then names the data
    // track's file, game.bin, not the picked t2.bin.
    r = resolve_disc_path(s / "t2.bin");
    EXPECT_EQ(r.mount_path, s / "Brinefall 2 (USA).cue");
    EXPECT_EQ(r.data_path, s / "game.bin");

    // With its owner gone the image is mounted directly, although unrelated.cue is still in the
    // folder.
    fs::remove(s / "Brinefall 2 (USA).cue");
    r = resolve_disc_path(s / "game.bin");
    EXPECT_EQ(r.mount_path, s / "game.bin");
    EXPECT_FALSE(r.via_cue);

    // A sheet of the same stem that lists another file does not own the picked one.
    Scratch u("path_stem");
    // game.bin is present, so mine.cue is usable; what rules it out for mine.bin is its FILE line
    // alone.
    write_text(u / "game.bin", "x");
    write_text(u / "mine.bin", "x");
    write_text(u / "mine.cue", "FILE game.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    r = resolve_disc_path(u / "mine.bin");
    EXPECT_EQ(r.mount_path, u / "mine.bin");
    EXPECT_FALSE(r.via_cue || r.redirected_to_cue);
}

TEST(DiscPath, BrokenCueSheetsFallBackOrExplain)
{
    Scratch s("path_broken");
    write_text(s / "game.bin", "x");
    write_text(s / "game.cue", kThreeTracks);  // the audio files are missing
    DiscPathResolution r = resolve_disc_path(s / "game.cue");
    EXPECT_EQ(r.mount_path, s / "game.bin");
    EXPECT_TRUE(r.fell_back_to_binary);
    EXPECT_FALSE(r.via_cue);
    EXPECT_EQ(r.note, "The cue sheet \"game.cue\" does not resolve to a usable BINARY payload; falling back to "
                      "\"game.bin\". CD audio tracks described by the cue will not be available.");
    // Its data file, picked directly, stays itself: the incomplete sheet does not own it.
    r = resolve_disc_path(s / "game.bin");
    EXPECT_EQ(r.mount_path, s / "game.bin");
    EXPECT_FALSE(r.via_cue || r.redirected_to_cue);

    // No file listed in lone.cue exists, so the sheet's own stem leads to lone.img. The game.bin
    // in the same folder is not taken, since its stem differs.
    write_text(s / "lone.img", "x");
    write_text(s / "lone.cue", "FILE gone.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    r = resolve_disc_path(s / "lone.cue");
    EXPECT_EQ(r.mount_path, s / "lone.img");
    EXPECT_TRUE(r.fell_back_to_binary);

    // The payload exists, so the refusal comes from its WAVE type. No image shares the stem
    // either, and the sheet itself stays the mount path with a note as explanation.
    write_text(s / "wave.cue", "FILE music.wav WAVE\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n");
    write_text(s / "music.wav", "x");
    r = resolve_disc_path(s / "wave.cue");
    EXPECT_EQ(r.mount_path, s / "wave.cue");
    EXPECT_FALSE(r.fell_back_to_binary || r.via_cue);
    EXPECT_EQ(r.note, "The cue sheet \"wave.cue\" references a non-BINARY track payload (WAVE/MP3), which has no "
                      "fixed sector geometry and cannot be mounted.");

    // Missing names are listed in sheet order and put in quotes, also c.bin, which the sheet
    // writes without them.
    write_text(s / "missing.cue", "FILE \"a b.bin\" BINARY\nFILE c.bin BINARY\n");
    r = resolve_disc_path(s / "missing.cue");
    EXPECT_EQ(r.note, "The cue sheet \"missing.cue\" references files that are not next to it: \"a b.bin\", \"c.bin\".");
    write_text(s / "empty.cue", "REM nothing\n");
    EXPECT_EQ(resolve_disc_path(s / "empty.cue").note, "The cue sheet \"empty.cue\" names no FILE.");
    EXPECT_EQ(resolve_disc_path(s / "nothere.cue").note, "The cue sheet \"nothere.cue\" could not be read.");

    // A name that climbs out of the sheet's folder is not followed.
    fs::create_directories(s / "inner");
    // The target ../game.bin does exist, so the result shows that the path is refused for leaving
    // the folder, not for being absent.
    write_text(s / "inner" / "escape.cue", "FILE \"../game.bin\" BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    r = resolve_disc_path(s / "inner" / "escape.cue");
    EXPECT_FALSE(r.via_cue);
    EXPECT_EQ(r.note, "The cue sheet \"escape.cue\" references files that are not next to it: \"../game.bin\".");
}

TEST(DiscPath, OtherPathsComeBackUnchanged)
{
    Scratch s("path_other");
    write_text(s / "game.chd", "x");
    // This sheet has the image's stem and lists it, yet a .chd is not redirected to a cue sheet.
    write_text(s / "game.cue", "FILE game.chd BINARY\n");
    const DiscPathResolution chd = resolve_disc_path(s / "game.chd");
    EXPECT_EQ(chd.mount_path, s / "game.chd");
    EXPECT_FALSE(chd.via_cue || chd.redirected_to_cue || chd.fell_back_to_binary);
    EXPECT_TRUE(chd.note.empty());

    // The working folder belongs to the whole process, so it is saved here and put back straight
    // after each call that needs another one.
    const fs::path cwd = fs::current_path();
    fs::current_path(s.dir);
    const DiscPathResolution rel = resolve_disc_path("game.chd");
    fs::current_path(cwd);
    EXPECT_TRUE(rel.requested.is_absolute());
    EXPECT_EQ(rel.requested, s / "game.chd");

    // An empty path stays empty; it is not turned into the working folder.
    const DiscPathResolution empty = resolve_disc_path("");
    EXPECT_TRUE(empty.mount_path.empty());

    // A working folder that is gone cannot make a relative path absolute: it comes back as given.
    fs::create_directory(s / "gone");
    fs::current_path(s / "gone");
    fs::remove(s / "gone");
    const DiscPathResolution orphan = resolve_disc_path("game.chd");
    // The path saved earlier is needed here, because the current folder no longer exists and could
    // not be asked for.
    fs::current_path(cwd);
    EXPECT_EQ(orphan.requested, fs::path("game.chd"));
    EXPECT_EQ(orphan.mount_path, fs::path("game.chd"));
}

TEST(DiscPath, FallbackOrderOfAnUnusableSheet)
{
    // The data track's file first, then the first binary file there is, then a same-stem sibling by
    // extension order, then any same-stem image in the folder.
    Scratch s("path_fallback");
    write_text(s / "audio.bin", "x");
    write_text(s / "data.bin", "x");
    // The missing gone.bin makes the sheet unusable. audio.bin is listed first and exists, but
    // data.bin wins as the data track's file.
    write_text(s / "order.cue", "FILE audio.bin BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n"
                                "FILE data.bin BINARY\n TRACK 02 MODE2/2352\n  INDEX 01 00:00:00\n"
                                "FILE gone.bin BINARY\n TRACK 03 AUDIO\n  INDEX 01 00:00:00\n");
    // Here the data track's file is the missing one, so the audio file is the first listed binary
    // that can be found.
    write_text(s / "first.cue", "FILE lost.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                                "FILE audio.bin BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    // The expected winner is written last, so creation order cannot explain the result: .bin beats
    // the other three here, and .img beats .iso and .car in the next set.
    for (const char* ext : {".car", ".iso", ".img", ".bin"}) write_text(s / (std::string("sib") + ext), "x");
    write_text(s / "sib.cue", "FILE lost.bin BINARY\n");
    for (const char* ext : {".car", ".iso", ".img"}) write_text(s / (std::string("sub") + ext), "x");
    write_text(s / "sub.cue", "FILE lost.bin BINARY\n");
    write_text(s / "caps.BIN", "x");
    write_text(s / "caps.cue", "FILE lost.bin BINARY\n");
    const std::pair<const char*, const char*> rows[] = {
        {"order.cue", "data.bin"}, {"first.cue", "audio.bin"}, {"sib.cue", "sib.bin"}, {"sub.cue", "sub.img"},
        {"caps.cue", "caps.BIN"},  // no "caps.bin" beside it: found by the folder scan
    };
    for (const auto& [cue, image] : rows) {
        const DiscPathResolution r = resolve_disc_path(s / cue);
        EXPECT_EQ(r.mount_path, s / image) << cue;
        EXPECT_TRUE(r.fell_back_to_binary) << cue;
    }
}

TEST(DiscPath, OnlyCueSheetsOwnAnImageAndTheFirstInTheListingWins)
{
    Scratch s("path_first");
    write_text(s / "game.bin", "x");
    const char* sheet = "FILE game.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n";
    // A sheet's text under another extension owns nothing.
    write_text(s / "notes.txt", sheet);
    EXPECT_FALSE(resolve_disc_path(s / "game.bin").redirected_to_cue);
    // Four identical sheets own the image equally and none shares its stem, so only their place in
    // the folder listing can decide.
    for (const char* name : {"a.cue", "b.cue", "c.cue", "d.cue"}) write_text(s / name, sheet);
    fs::path first;
    // Listing order is unspecified and need not be alphabetical, so the expected sheet is read
    // from the same folder instead of being assumed to be a.cue.
    for (const fs::directory_entry& e : fs::directory_iterator(s.dir))
        if (e.path().extension() == ".cue") {
            first = e.path();
            break;
        }
    const DiscPathResolution r = resolve_disc_path(s / "game.bin");
    EXPECT_EQ(r.mount_path, first);
    // The sheet named like the image wins over all of them.
    write_text(s / "game.cue", sheet);
    EXPECT_EQ(resolve_disc_path(s / "game.bin").mount_path, s / "game.cue");
}
