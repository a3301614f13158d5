// The start-from scanner over real state, thumbnail and replay files, and the
// hand-over through the environment.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <utime.h>

#include "launcher/launcher_model.h"
#include "launcher/start_from.h"
#include "tests/config/temp_tree.h"

namespace {

// Emits the low byte first, so the test files are little-endian on every host. Braces make a
// character list, which keeps zero bytes that a C string would end at.
std::string u32(uint32_t v) { return std::string{char(v), char(v >> 8), char(v >> 16), char(v >> 24)}; }
std::string u16(uint16_t v) { return std::string{char(v), char(v >> 8)}; }

// Five words and 16 zero bytes make a 36-byte header. The build value sits at offset 16, and the
// scan compares it with the hash from the codegen folder.
std::string state_header(uint32_t build)
{
    return u32(0x50535842) + u32(17) + u32(0) + u32(0) + u32(build) + std::string(16, '\0') + "payload";
}

// Rows are expected newest first, so each file gets a fixed time instead of the moment it was
// written.
void touch(const std::filesystem::path& p, time_t t)
{
    const utimbuf times{t, t};
    utime(p.c_str(), &times);
}

// The length 8 takes in the literal's closing NUL. With five words after it the header is 28
// bytes, and its last word, at offset 24, gives the size of the extension area.
std::string replay(uint32_t frames, const std::string& ext)
{
    return std::string("PSXRTI3", 8) + u32(3) + u32(0) + u32(frames) + u32(0) + u32(uint32_t(ext.size())) + ext;
}

std::string record(uint32_t tag, const std::string& data)
{
    // The length field holds the unpadded size, while the record itself is filled up to a multiple
    // of four. Ten bytes of data give 8 + 10 = 18, padded to 20.
    std::string r = u32(tag) + u32(uint32_t(data.size())) + data;
    while (r.size() % 4) r += '\0';
    return r;
}

struct Scan {
    std::vector<LauncherStartEntry> rows;
    StartScanSummary sum{};
};

// Offers room for 48 rows, more than either test expects back, then trims to the returned count so
// that rows.size() is the scanner's own answer.
Scan scan(const TempTree& tree, const char* codegen)
{
    Scan s;
    s.rows.resize(48);
    const int n = psx_start_scan(tree.path("saves").c_str(), codegen, s.rows.data(), 48, &s.sum);
    s.rows.resize(size_t(n));
    return s;
}

TEST(StartFromScanner, KeepsTheNewestGroupAndTheNewest24States)
{
    TempTree tree;
    tree.write("overlay_codegen_hash.h", "#define PSX_OVERLAY_CODEGEN_HASH 0x976CEF21\n");
    for (int i = 0; i < 30; ++i) {
        // Slots repeat across discs: 30 distinct files of one game.
        char name[96];
        // Twelve slots a disc: i = 29 becomes disc 3, slot 5, with time 1029, the newest. Odd i
        // carries the hash written above, so matching and differing builds alternate.
        std::snprintf(name, sizeof name, "saves/scph1001/state_8001a0b0_disc%d_slot%02d.pst", i / 12 + 1, i % 12);
        touch(tree.write(name, state_header(i % 2 ? 0x976CEF21 : 0x1234)), 1000 + i);
    }
    // The older group: its newest state is from 500 against 1029, so it yields no row and is only
    // counted in other_group_states.
    touch(tree.write("saves/openbios/state_80010000_slot03.pst", state_header(1)), 500);
    // This file and the next three are newer than all the valid ones, so accepting any of them
    // would push 1029 out of row 0.
    touch(tree.write("saves/scph1001/state_8001A0B0_slot12.pst", state_header(1)), 2000);    // slot 12: ignored
    touch(tree.write("saves/scph1001/state_8001A0B0_mods_x_slot01.pst", state_header(1)), 2000);
    touch(tree.write("saves/scph1001/state_8001A0B0_slot01.pst.bak", state_header(1)), 2000);
    touch(tree.write("saves/scph1001/state_8001A0B0_slot1.pst", "not a state"), 2000);
    // Three words, then four bytes a pixel: 2 x 2 x 4 = 16. The pixels therefore start at offset
    // 12.
    const std::string thumb = u32(0x48545350) + u32(2) + u32(2) + std::string(16, 'p');
    tree.write("saves/scph1001/state_8001a0b0_disc3_slot05.thumb", thumb);
    // The widest thumbnail there is, and one whose pixels were cut short.
    tree.write("saves/scph1001/state_8001a0b0_disc3_slot04.thumb", u32(0x48545350) + u32(512) + u32(1) + std::string(2048, 'p'));
    tree.write("saves/scph1001/state_8001a0b0_disc3_slot03.thumb", u32(0x48545350) + u32(2) + u32(2) + std::string(15, 'p'));

    const Scan s = scan(tree, tree.root().c_str());
    ASSERT_EQ(s.rows.size(), 24u);
    EXPECT_EQ(s.sum.codegen_known, 1);
    // 30 states less the 24 kept; the last one kept is 1029 - 23 = 1006.
    EXPECT_EQ(s.sum.dropped_states, 6);
    EXPECT_EQ(s.sum.other_group_states, 1);
    EXPECT_EQ(s.rows[0].mtime, 1029);
    EXPECT_EQ(s.rows[0].disc, 3);
    EXPECT_EQ(s.rows[0].slot, 5);
    EXPECT_STREQ(s.rows[0].label, "Slot 6");
    EXPECT_EQ(s.rows[0].build_match, 1);
    // 1 is the same build and 2 a different one; 0 is left for when no comparison is possible.
    EXPECT_EQ(s.rows[1].build_match, 2);
    EXPECT_EQ(s.rows[0].thumb_width, 2);
    EXPECT_EQ(s.rows[0].thumb_offset, 12);
    EXPECT_EQ(s.rows[1].thumb_width, 512);
    EXPECT_EQ(s.rows[1].thumb_height, 1);
    EXPECT_EQ(s.rows[2].thumb_width, 0) << "a short side file gives no thumbnail";
    EXPECT_STREQ(s.rows[2].thumb_path, "");
    EXPECT_EQ(s.rows[23].mtime, 1006);

    // Without the build's hash nothing can be matched.
    const Scan unknown = scan(tree, (tree.root() / "elsewhere").c_str());
    EXPECT_EQ(unknown.sum.codegen_known, 0);
    for (const LauncherStartEntry& e : unknown.rows) EXPECT_EQ(e.build_match, 0);

    // A caller with room for one row gets the newest; no folder or no room gives none.
    LauncherStartEntry one[2]{};
    StartScanSummary sum{};
    EXPECT_EQ(psx_start_scan(tree.path("saves").c_str(), tree.root().c_str(), one, 1, &sum), 1);
    EXPECT_EQ(one[0].mtime, 1029);
    EXPECT_EQ(one[1].kind, 0) << "nothing past the caller's room";
    EXPECT_EQ(psx_start_scan("", tree.root().c_str(), one, 2, &sum), 0);
    EXPECT_EQ(psx_start_scan(nullptr, tree.root().c_str(), one, 2, &sum), 0);
    EXPECT_EQ(psx_start_scan(tree.path("saves").c_str(), tree.root().c_str(), one, 0, &sum), 0);
    // Even with no room the summary is filled in: the hash is reported as known, and the 30 states
    // on disk are not counted as dropped.
    EXPECT_EQ(sum.codegen_known, 1);
    EXPECT_EQ(sum.dropped_states, 0);
}

TEST(StartFromScanner, ReplaysAreReadFromTheirHeadersAndExtensions)
{
    TempTree tree;
    // The padded records take 8, 20, 28 and 16 bytes, 72 in all. The title ends in a control
    // character, which the label must show as a space.
    const std::string ext = record(0x306, "") + record(0x80000305, "Boss rush\x01") +
                            record(0x80000308, "build 7\ncodegen=abc\n") +
                            record(0x80000304, u16(1) + u16(1) + "BGRX");
    touch(tree.write("saves/replays/run.partial.psxrpl", replay(600, ext)), 300);
    touch(tree.write("saves/replays/plain.psxrpl", replay(60, "")), 200);
    // Keeps the header up to the extension size, then claims 8 bytes. They hold just a record
    // header, whose own 8 bytes of data lie past the end, so the file gives no row.
    const std::string broken = replay(60, "") .substr(0, 24) + u32(8) + record(0x80000305, "abcdefgh").substr(0, 8);
    touch(tree.write("saves/replays/broken.psxrpl", broken), 400);
    // Cut short while it was written: the extension area claims records the file no longer has.
    touch(tree.write("saves/replays/cut.psxrpl", replay(60, ext).substr(0, 28)), 450);
    touch(tree.write("saves/replays/wrongver.psxrpl", std::string("PSXRTI3", 8) + u32(2) + std::string(16, '\0')), 500);
    touch(tree.write("saves/openbios/replay_80010000_slot01.psxrpl", replay(5, "")), 100);
    touch(tree.write("saves/openbios/replay_80010000_slot00.psxrpl", replay(5, "")), 100);  // slot 0: ignored
    touch(tree.write("saves/replays/plain.psxrpl.bak", replay(60, "")), 600);  // not a replay by its name
    // A tab before the value and upper-case digits must still match the replay's "codegen=abc".
    tree.write("overlay_codegen_hash.h", "#define PSX_OVERLAY_CODEGEN_HASH\tABC\n");

    const Scan s = scan(tree, tree.root().c_str());
    ASSERT_EQ(s.rows.size(), 3u);
    EXPECT_STREQ(s.rows[0].label, "Boss rush ");
    EXPECT_EQ(s.rows[0].partial, 1);
    EXPECT_EQ(s.rows[0].power_on, 1);
    EXPECT_EQ(s.rows[0].frames, 600u);
    EXPECT_EQ(s.rows[0].build_match, 1);
    EXPECT_EQ(s.rows[0].thumb_width, 1);
    EXPECT_EQ(s.rows[0].thumb_height, 1);
    // The pixels follow the thumbnail record's header and its size: 28 + 8 + 20 + 28 + 12.
    EXPECT_EQ(s.rows[0].thumb_offset, 96);
    EXPECT_EQ(std::string(s.rows[0].thumb_path), tree.path("saves/replays/run.partial.psxrpl").string());
    EXPECT_EQ(s.rows[1].slot, -1);
    EXPECT_STREQ(s.rows[1].label, "plain");
    EXPECT_EQ(s.rows[1].partial, 0);
    EXPECT_EQ(s.rows[1].power_on, 0);
    EXPECT_EQ(s.rows[1].build_match, 0) << "a replay that names no build is not known to be ours";
    EXPECT_EQ(s.rows[1].thumb_width, 0);
    // Replay file names count slots from one, so slot01 is slot 0 in the row. State names count
    // from zero, where slot05 is slot 5 with the label "Slot 6".
    EXPECT_STREQ(s.rows[2].label, "Replay 1");
    EXPECT_EQ(s.rows[2].slot, 0);
}

TEST(StartFromHandover, SlotAndReplayReachTheEnvironmentAndOnlyOurValuesAreRemoved)
{
    auto m = std::make_unique<LauncherModel>();
    TolvikLauncherCGameInfo g{};
    g.system_name = "PLAYSTATION";
    g.record_replay_offered = 1;
    TolvikLauncherCSettings s{};
    // Switched on so that the check after the selection can show that choosing a start entry turns
    // recording off.
    s.record_replay = 1;
    launcher_model_init(m.get(), &s, &g, nullptr);
    LauncherStartEntry rows[2]{};
    rows[0].kind = 1;
    rows[0].slot = 4;
    rows[1].kind = 2;
    copy_str(rows[1].path, sizeof rows[1].path, "/saves/replays/a.psxrpl");
    launcher_model_set_start_entries(m.get(), rows, 2, nullptr);

    // The environment belongs to the whole process, so both variables are put in a known state
    // before the first apply.
    unsetenv("PSX_LOAD_SLOT");
    setenv("PSX_REPLAY_FILE", "/players/own.psxrpl", 1);
    launcher_model_select_start(m.get(), 0);
    EXPECT_EQ(m->settings.record_replay, 0);
    psx_start_from_apply(m.get(), false);
    ASSERT_NE(std::getenv("PSX_LOAD_SLOT"), nullptr);
    EXPECT_STREQ(std::getenv("PSX_LOAD_SLOT"), "4");
    EXPECT_STREQ(std::getenv("PSX_REPLAY_FILE"), "/players/own.psxrpl") << "set by the player, kept";

    launcher_model_select_start(m.get(), 1);
    psx_start_from_apply(m.get(), false);
    // The slot was exported by the previous apply, so moving to a replay has to withdraw it;
    // otherwise both starts would be requested. The chosen replay also replaces the player's own
    // path.
    EXPECT_EQ(std::getenv("PSX_LOAD_SLOT"), nullptr);
    EXPECT_STREQ(std::getenv("PSX_REPLAY_FILE"), "/saves/replays/a.psxrpl");

    // Passing true withdraws what was exported. The player's earlier replay path, already
    // overwritten, does not come back.
    psx_start_from_apply(m.get(), true);
    EXPECT_EQ(std::getenv("PSX_LOAD_SLOT"), nullptr);
    EXPECT_EQ(std::getenv("PSX_REPLAY_FILE"), nullptr);

    // An empty replay path hands nothing over.
    rows[1].path[0] = '\0';
    launcher_model_set_start_entries(m.get(), rows, 2, nullptr);
    launcher_model_select_start(m.get(), 1);
    int slot = 0;
    // Starts non-null so that the last check proves the hand-over cleared it, not merely left it
    // alone.
    const char* path = "x";
    EXPECT_EQ(launcher_model_start_handover(m.get(), &slot, &path), 0);
    EXPECT_EQ(path, nullptr);
}

}  // namespace
