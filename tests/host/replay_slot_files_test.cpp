// Replay slot files as the menu's slot list uses them: paths beside the save
// states, info with the thumbnail, exports into the replays folder, renames
// that rewrite only the name entry, deletes and the next free slot. The
// replays are written here entry by entry, in the container's own layout.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <sys/resource.h>
#include <unistd.h>

#include "host/replay_host.h"
#include "host/replay_session.h"
#include "runtime/savestate/replay_identity.h"
#include "runtime/savestate/route_container.h"
#include "runtime/savestate/savestate_slots.h"
#include "tests/config/temp_tree.h"

namespace {

using namespace route_file;

void put32(std::string& out, uint32_t v)
{
    for (int i = 0; i < 4; ++i) out += char(uint8_t(v >> (8 * i)));
}

std::string entry(uint32_t tag, const std::string& payload)
{
    std::string out;
    put32(out, tag);
    put32(out, uint32_t(payload.size()));
    out += payload;
    out.append((4 - payload.size() % 4) % 4, '\0');
    return out;
}

std::string thumb_entry(uint32_t w, uint32_t h)
{
    std::string payload;
    payload += char(w & 0xFF);
    payload += char(w >> 8);
    payload += char(h & 0xFF);
    payload += char(h >> 8);
    for (uint32_t i = 0; i < w * h; ++i) put32(payload, 0x5A000000u ^ (i * 0x010307u));
    return entry(TAG_REPLAY_THUMB, payload);
}

constexpr uint32_t kFrames = 3;

// The entries of a valid replay; a name entry, when given, sits between the
// thumbnail and the large anchor, so that a rename has to move it.
std::vector<std::string> replay_entries(const char* name, uint32_t thumb_w = THUMB_W, uint32_t thumb_h = THUMB_H,
                                        size_t anchor_bytes = 140001, bool thumb_last = false)
{
    std::vector<std::string> e;
    e.push_back(entry(TAG_BUILD_PIN, "0123456789abcdef0123456789abcdef01234567"));
    e.push_back(entry(TAG_DISC_SERIAL, "SLUS-00000"));
    e.push_back(entry(TAG_BIOS_STEM, "boot_rom"));
    e.push_back(entry(TAG_BOOT_MODE, "hle"));
    std::string digest(36, '\0');
    digest[0] = 1;
    e.push_back(entry(TAG_DISC_DIGEST, digest));
    if (!thumb_last) e.push_back(thumb_entry(thumb_w, thumb_h));
    if (name) e.push_back(entry(TAG_REPLAY_NAME, name));
    // Larger than one copy block, and than a full thumbnail read from any smaller one.
    std::string anchor(anchor_bytes, '\0');
    for (size_t i = 0; i < anchor.size(); ++i) anchor[i] = char(i * 13 + 7);
    e.push_back(entry(TAG_REPLAY_ANCHOR, anchor));
    e.push_back(entry(TAG_REPLAY_SETTINGS, "renderer = \"software\"\n"));
    const uint8_t marker[8] = {kFrames, 0, 0, 0, MARKER_END};
    e.push_back(entry(TAG_MARKER, std::string(reinterpret_cast<const char*>(marker), sizeof marker)));
    RouteCheckpoint cp{};
    cp.frame = kFrames;
    e.push_back(entry(TAG_CHECKPOINT, std::string(reinterpret_cast<const char*>(&cp), sizeof cp)));
    if (thumb_last) e.push_back(thumb_entry(thumb_w, thumb_h));
    return e;
}

std::string replay_file(const std::vector<std::string>& entries)
{
    std::string ext;
    for (const std::string& e : entries) ext += e;
    std::string out(MAGIC_V3, 8);
    put32(out, 3);
    put32(out, 12);
    put32(out, kFrames);
    put32(out, 0);
    put32(out, uint32_t(ext.size()));
    out += ext;
    for (uint32_t i = 0; i < kFrames; ++i) {
        put32(out, i + 1);
        const char rec[8] = {char(0xFF), char(0xFF - i), char(0x80), char(0x80), char(0x80), char(0x7F), 0, 0};
        out.append(rec, sizeof rec);
    }
    return out;
}

std::string replay_file(const char* name) { return replay_file(replay_entries(name)); }

// Slots under a save root of their own. Configured slots cannot be forgotten
// again in this process, so each case runs in a child process of its own.
class ReplaySlotFiles : public ::testing::Test {
protected:
    // A root of "-" leaves the save states unconfigured.
    template <class Body>
    void in_child(Body body, const std::string& root = "")
    {
        EXPECT_EXIT(
            {
                if (root != "-")
                    savestate_configure(root.empty() ? tree.path("saves").c_str() : root.c_str(), 0x1234u,
                                        0x80010000u, "openbios", 0);
                body();
                std::fflush(nullptr);
                _exit(::testing::Test::HasFailure() ? 1 : 0);
            },
            ::testing::ExitedWithCode(0), "");
    }

    std::string slot_file(int slot) const
    {
        char name[64];
        std::snprintf(name, sizeof name, "/replay_80010000_slot%02d.psxrpl", slot + 1);
        return dir + name;
    }
    void put(int slot, const std::string& bytes) const
    {
        tree.write(std::filesystem::relative(slot_file(slot), tree.root()).string(), bytes);
    }
    // The exported path, "" when refused ("?" when accepted without a path).
    std::string exported(int slot) const
    {
        char out[1024] = "?";
        return replay_session_export_slot(slot, out, sizeof out) ? std::string(out) : std::string();
    }
    static long open_files()
    {
        return long(std::distance(std::filesystem::directory_iterator("/proc/self/fd"),
                                  std::filesystem::directory_iterator()));
    }

    TempTree tree;
    const std::string dir = tree.path("saves/openbios").string();
    const std::string exports = dir + "/replays";
};

TEST_F(ReplaySlotFiles, TwelveSlotsBesideTheSaveStatesAndTheNextFreeOne)
{
    in_child([&] {
        char path[1024];
        for (int slot : {0, 11}) {
            ASSERT_EQ(replay_session_slot_path(slot, path, sizeof path), 1) << slot;
            EXPECT_EQ(std::string(path), slot_file(slot));
        }
        for (int slot : {-1, 12}) EXPECT_EQ(replay_session_slot_path(slot, path, sizeof path), 0) << slot;
        // The buffer must hold the terminator as well.
        const size_t length = slot_file(0).size();
        EXPECT_EQ(replay_session_slot_path(0, path, length), 0);
        ASSERT_EQ(replay_session_slot_path(0, path, length + 1), 1);
        EXPECT_EQ(std::string(path), slot_file(0));

        // Files named like the slots around the twelve are no slots.
        put(-1, "x");
        put(12, "x");
        EXPECT_EQ(replay_session_slot_exists(-1), 0);
        EXPECT_EQ(replay_session_slot_exists(12), 0);
        EXPECT_EQ(replay_session_delete_slot(12), 0);
        EXPECT_TRUE(std::filesystem::exists(slot_file(12)));

        EXPECT_EQ(replay_session_next_free_slot(), 0);
        put(0, "x");
        put(2, "x");
        EXPECT_EQ(replay_session_slot_exists(0), 1);
        EXPECT_EQ(replay_session_slot_exists(1), 0);
        EXPECT_EQ(replay_session_next_free_slot(), 1);
        for (int slot = 0; slot < 12; ++slot) put(slot, "x");
        EXPECT_EQ(replay_session_next_free_slot(), -1);
        for (int slot : {11, 0}) {
            ASSERT_EQ(replay_session_delete_slot(slot), 1) << slot;
            EXPECT_FALSE(std::filesystem::exists(slot_file(slot))) << slot;
            EXPECT_EQ(replay_session_delete_slot(slot), 0) << slot;
        }
        EXPECT_EQ(replay_session_next_free_slot(), 0);
        put(0, "x");
        EXPECT_EQ(replay_session_next_free_slot(), 11);
    });
}

// Only regular files are slots: a drive linked in at a slot's name is not one.
TEST_F(ReplaySlotFiles, ABlockDeviceAtASlotNameIsNoSlot)
{
    std::string device;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/dev", ec))
        if (e.is_block_file(ec)) {
            device = e.path().string();
            break;
        }
    if (device.empty()) GTEST_SKIP() << "no block device";
    in_child([&] {
        std::filesystem::create_directories(dir);
        std::filesystem::create_symlink(device, slot_file(0));
        EXPECT_EQ(replay_session_slot_exists(0), 0) << device;
        EXPECT_EQ(replay_session_next_free_slot(), 0);
        EXPECT_EQ(exported(0), "");
    });
}

// Slot paths are never cut short: a slot whose path takes 1,024 characters or
// more is no slot, even with a file there or at the path cut to fit.
TEST_F(ReplaySlotFiles, ASlotPathThatDoesNotFitIsNoSlot)
{
    for (const size_t length : {1023u, 1024u}) {
        // A save root this long holds the slot files itself (no per-BIOS folder).
        std::string root = tree.path("r").string();
        while (root.size() < length - 30) root += "/" + std::string(std::min<size_t>(200, length - 31 - root.size()), 'd');
        ASSERT_EQ(root.size(), length - 30);
        std::filesystem::create_directories(root);
        const std::string path = root + "/replay_80010000_slot01.psxrpl";
        ASSERT_EQ(path.size(), length);
        const std::string bytes = replay_file("far");
        for (const std::string& at : {path, path.substr(0, 1023)}) std::ofstream(at, std::ios::binary) << bytes;
        in_child(
            [&] {
                const int fits = length < 1024 ? 1 : 0;
                char out[1024], name[128] = {};
                EXPECT_EQ(replay_session_slot_path(0, out, sizeof out), fits);
                EXPECT_EQ(replay_session_slot_exists(0), fits);
                EXPECT_EQ(replay_session_slot_info(0, name, sizeof name, nullptr), fits);
                EXPECT_EQ(replay_session_rename_slot(0, "near"), fits);
                EXPECT_EQ(replay_session_export_slot(0, out, sizeof out), fits);
                EXPECT_EQ(replay_session_delete_slot(0), fits);
                EXPECT_EQ(std::filesystem::exists(path), !fits);
            },
            root);
        std::filesystem::remove_all(tree.path("r"));
    }
}

TEST_F(ReplaySlotFiles, InfoGivesTheNameAndAFullSizeThumbnailOnly)
{
    in_child([&] {
        char name[128];
        // One pixel more than the thumbnail: nothing is written past it.
        std::vector<uint32_t> pixels(THUMB_W * THUMB_H + 1, 0xDEADBEEFu);
        // The thumbnail anywhere in the extension area, also as its last entry.
        for (const bool last : {false, true}) {
            put(0, replay_file(replay_entries("Boss \xC2\xB7 one", THUMB_W, THUMB_H, 140001, last)));
            std::fill(pixels.begin(), pixels.end(), 0xDEADBEEFu);
            ASSERT_EQ(replay_session_slot_info(0, name, sizeof name, pixels.data()), 1);
            EXPECT_STREQ(name, "Boss \xC2\xB7 one");
            for (uint32_t i = 0; i < THUMB_W * THUMB_H; ++i)
                ASSERT_EQ(pixels[i], 0x5A000000u ^ (i * 0x010307u)) << "pixel " << i << (last ? " (last)" : "");
            EXPECT_EQ(pixels.back(), 0xDEADBEEFu);
        }
        // A short buffer takes the start of the name; no buffer, or no pixels, is fine.
        char cut[5] = {'?', '?', '?', '?', '?'};
        ASSERT_EQ(replay_session_slot_info(0, cut, sizeof cut, nullptr), 1);
        EXPECT_STREQ(cut, "Boss");
        cut[0] = '?';
        ASSERT_EQ(replay_session_slot_info(0, cut, 0, nullptr), 1);
        EXPECT_EQ(cut[0], '?');
        EXPECT_EQ(replay_session_slot_info(0, nullptr, 16, nullptr), 1);

        // Without a name the name is empty; a thumbnail of another size is not shown.
        for (const auto& [w, h] : {std::pair<uint32_t, uint32_t>{THUMB_W, 48}, {64, THUMB_H}}) {
            put(1, replay_file(replay_entries(nullptr, w, h)));
            std::fill(pixels.begin(), pixels.end(), 0xDEADBEEFu);
            std::strcpy(name, "old");
            ASSERT_EQ(replay_session_slot_info(1, name, sizeof name, pixels.data()), 1) << w << "x" << h;
            EXPECT_STREQ(name, "");
            EXPECT_EQ(std::count(pixels.begin(), pixels.end(), 0xDEADBEEFu), long(pixels.size())) << w << "x" << h;
        }
        // An empty slot, one past the last and a file that is no replay give nothing.
        put(3, "not a replay");
        std::strcpy(name, "old");
        for (int slot : {2, 3, 12}) EXPECT_EQ(replay_session_slot_info(slot, name, sizeof name, nullptr), 0) << slot;
        EXPECT_STREQ(name, "old");
    });
}

TEST_F(ReplaySlotFiles, ExportsCopyTheSlotUnderItsNameWithACounter)
{
    in_child([&] {
        const std::string bytes = replay_file("Run 1");
        ASSERT_GT(bytes.size(), 2u * 65536);
        put(0, bytes);
        const long files = open_files();
        // The replays folder is made on the first export, not by a refused one.
        EXPECT_EQ(exported(2), "") << "an empty slot";
        ASSERT_FALSE(std::filesystem::exists(exports));
        ASSERT_EQ(exported(0), exports + "/Run 1.psxrpl");
        EXPECT_EQ(TempTree::read(exports + "/Run 1.psxrpl"), bytes);
        EXPECT_EQ(exported(0), exports + "/Run 1-1.psxrpl");
        EXPECT_EQ(TempTree::read(exports + "/Run 1-1.psxrpl"), bytes);
        for (int n = 2; n <= 98; ++n) tree.write(std::filesystem::relative(exports, tree.root()).string() + "/Run 1-" +
                                                     std::to_string(n) + ".psxrpl", "");
        EXPECT_EQ(exported(0), exports + "/Run 1-99.psxrpl");
        EXPECT_EQ(exported(0), "") << "no counter past 99";

        // The path must fit the caller's buffer, terminator included; a refused copy is not left behind.
        put(1, replay_file("Fits"));
        const std::string target = exports + "/Fits.psxrpl";
        char out[1024];
        std::strcpy(out, "old");
        EXPECT_EQ(replay_session_export_slot(1, out, target.size()), 0);
        EXPECT_FALSE(std::filesystem::exists(target));
        ASSERT_EQ(replay_session_export_slot(1, out, target.size() + 1), 1);
        EXPECT_EQ(std::string(out), target);

        EXPECT_EQ(exported(2), "") << "an empty slot";
        EXPECT_EQ(exported(12), "") << "past the last slot";
        EXPECT_EQ(open_files(), files) << "every copy closed";
    });
}

TEST_F(ReplaySlotFiles, ExportNamesBecomeFileNames)
{
    in_child([&] {
        const struct {
            const char* name;
            const char* file;
        } rows[] = {
            {"Boss \xC2\xB7 fight", "Boss - fight"},
        {"6 \xC3\xB7 2", "6 _ 2"},
        {"lone \x80 byte", "lone _ byte"},
            {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80!", "caf_ _ _!"},
            {"a<b>c:d\"e/f\\g|h?i*j", "a_b_c_d_e_f_g_h_i_j"},
            {"ends. . ", "ends"},
            {"\xC2", "_"},
            {"~tilde", "~tilde"},
        {"x", "x"},
        };
        for (const auto& row : rows) {
            put(0, replay_file(row.name));
            EXPECT_EQ(exported(0), exports + "/" + row.file + ".psxrpl") << row.name;
        }
        const std::string longest(96, 'n');
        put(0, replay_file(longest.c_str()));
        EXPECT_EQ(exported(0), exports + "/" + longest + ".psxrpl");
    });
}

// A replay without a usable name, and a slot file that is no replay, are
// exported as they are under the disc serial and the local time.
TEST_F(ReplaySlotFiles, ExportsWithoutANameTakeTheSerialAndTheTime)
{
    in_child([&] {
        const std::string stem = exports + "/" + replay_host_disc_serial() + "-";
        const auto stamp = [] {
            char when[32];
            const std::time_t now = std::time(nullptr);
            std::tm tm{};
            localtime_r(&now, &tm);
            std::strftime(when, sizeof when, "%Y%m%d-%H%M%S", &tm);
            return std::string(when);
        };
        const std::regex form(R"(\d{8}-\d{6}\.psxrpl)");
        const std::string no_name = replay_file(nullptr);
        for (const std::string& bytes : {no_name, replay_file(" . "), std::string("not a replay")}) {
            put(0, bytes);
            const std::string before = stamp();
            const std::string path = exported(0);
            const std::string after = stamp();
            ASSERT_EQ(path.rfind(stem, 0), 0u) << path;
            const std::string rest = path.substr(stem.size());
            EXPECT_TRUE(std::regex_match(rest, form)) << path;
            EXPECT_GE(rest.substr(0, 15), before) << path;
            EXPECT_LE(rest.substr(0, 15), after) << path;
            EXPECT_EQ(TempTree::read(path), bytes);
            std::filesystem::remove(path);
        }
        // A replays folder that cannot be made: nothing is exported.
        std::filesystem::remove_all(exports);
        tree.write(std::filesystem::relative(exports, tree.root()).string(), "a file");
        put(0, replay_file("Named"));
        EXPECT_EQ(exported(0), "");
        EXPECT_EQ(TempTree::read(exports), "a file");
    });
}

// A rename drops the old name entry, keeps every other entry in its order and
// adds the new name at the end, padded; the result is what a writer would give.
TEST_F(ReplaySlotFiles, RenameRewritesOnlyTheNameEntry)
{
    in_child([&] {
        const long files = open_files();
        for (const char* name : {"a", "ab", "abc", "abcd", "with space", "\xC3\xA9t\xC3\xA9"}) {
            for (const char* before : {"old name", static_cast<const char*>(nullptr)}) {
                put(0, replay_file(before));
                ASSERT_EQ(replay_session_rename_slot(0, name), 1) << name;
                std::vector<std::string> want = replay_entries(nullptr);
                want.push_back(entry(TAG_REPLAY_NAME, name));
                EXPECT_EQ(TempTree::read(slot_file(0)), replay_file(want)) << name << " over " << (before ? before : "none");
                EXPECT_FALSE(std::filesystem::exists(slot_file(0) + ".rename"));
            }
        }
        EXPECT_EQ(open_files(), files) << "every file closed";
        const std::string longest(96, 'z');
        put(0, replay_file("x"));
        ASSERT_EQ(replay_session_rename_slot(0, longest.c_str()), 1);
        char name[128];
        ASSERT_EQ(replay_session_slot_info(0, name, sizeof name, nullptr), 1);
        EXPECT_EQ(std::string(name), longest);

        // A temporary left by an earlier rename does not stand in the way.
        tree.write(std::filesystem::relative(slot_file(0) + ".rename", tree.root()).string(), "stale");
        ASSERT_EQ(replay_session_rename_slot(0, "again"), 1);
        ASSERT_EQ(replay_session_slot_info(0, name, sizeof name, nullptr), 1);
        EXPECT_STREQ(name, "again");
        EXPECT_FALSE(std::filesystem::exists(slot_file(0) + ".rename"));
    });
}

// The extension area may grow to 16 MiB and no further: the new size is
// written in all four header bytes.
TEST_F(ReplaySlotFiles, RenameKeepsTheExtensionAreaWithinItsLimit)
{
    in_child([&] {
        const auto size_of = [](const std::vector<std::string>& entries) {
            size_t n = 0;
            for (const std::string& e : entries) n += e.size();
            return n;
        };
        const size_t small = size_of(replay_entries(nullptr, THUMB_W, THUMB_H, 4));
        // "abcd" takes 12 bytes: the first file reaches the limit exactly, the second would pass it.
        for (const auto& [room, fits] : {std::pair<size_t, int>{12, 1}, {8, 0}}) {
            const std::vector<std::string> entries =
                replay_entries(nullptr, THUMB_W, THUMB_H, 4 + MAX_EXTENSION - room - small);
            ASSERT_EQ(size_of(entries), MAX_EXTENSION - room);
            const std::string bytes = replay_file(entries);
            put(0, bytes);
            char name[128] = {};
            ASSERT_EQ(replay_session_slot_info(0, name, sizeof name, nullptr), 1) << room;
            EXPECT_EQ(replay_session_rename_slot(0, "abcd"), fits) << room;
            if (fits) {
                std::vector<std::string> want = entries;
                want.push_back(entry(TAG_REPLAY_NAME, "abcd"));
                EXPECT_TRUE(TempTree::read(slot_file(0)) == replay_file(want));
                ASSERT_EQ(replay_session_slot_info(0, name, sizeof name, nullptr), 1);
                EXPECT_STREQ(name, "abcd");
            } else {
                EXPECT_TRUE(TempTree::read(slot_file(0)) == bytes);
            }
        }
    });
}

// A copy or a rename whose bytes cannot all be written is refused and leaves
// nothing behind: the file size limit stops the writes part way.
TEST_F(ReplaySlotFiles, AWriteCutShortIsRefusedAndLeavesNothing)
{
    in_child([&] {
        const std::string bytes = replay_file("Big");
        put(0, bytes);
        std::filesystem::create_directories(exports);
        std::signal(SIGXFSZ, SIG_IGN);
        const rlimit limit{100000, 100000};
        ASSERT_EQ(setrlimit(RLIMIT_FSIZE, &limit), 0);
        EXPECT_EQ(exported(0), "");
        EXPECT_TRUE(std::filesystem::is_empty(exports));
        EXPECT_EQ(replay_session_rename_slot(0, "Bigger"), 0);
        EXPECT_FALSE(std::filesystem::exists(slot_file(0) + ".rename"));
        EXPECT_TRUE(TempTree::read(slot_file(0)) == bytes);
    });
}

// A rename needs its temporary beside the slot; a folder in its place refuses it.
TEST_F(ReplaySlotFiles, RenameRefusedWithoutItsTemporary)
{
    in_child([&] {
        const std::string bytes = replay_file("kept");
        put(0, bytes);
        std::filesystem::create_directories(slot_file(0) + ".rename/inside");
        EXPECT_EQ(replay_session_rename_slot(0, "other"), 0);
        EXPECT_TRUE(TempTree::read(slot_file(0)) == bytes);
        EXPECT_TRUE(std::filesystem::is_directory(slot_file(0) + ".rename/inside"));
    });
}

// A slot is not renamed while a replay records (here: armed for its anchor).
TEST_F(ReplaySlotFiles, NoRenameWhileARecordingRuns)
{
    in_child([&] {
        const std::string bytes = replay_file("kept");
        put(0, bytes);
        const std::string bios = tree.write("openbios.bin", std::string(512 * 1024, '\0')).string();
        replay_identity_set_product("SLUS-90001", DEMO_DIR "/demo.iso", bios.c_str());
        ASSERT_EQ(replay_session_record_to(tree.path("rec.psxrpl").c_str()), 1);
        ASSERT_NE(replay_session_state(), replay_state::IDLE);
        EXPECT_EQ(replay_session_rename_slot(0, "other"), 0);
        EXPECT_TRUE(TempTree::read(slot_file(0)) == bytes);
    });
}

// Without save states there are no replay slots either. The child starts
// afresh (not forked) so that no configuration of this process reaches it.
TEST_F(ReplaySlotFiles, NoSlotsWithoutSaveStates)
{
    const std::string style = GTEST_FLAG_GET(death_test_style);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    in_child(
        [&] {
            char out[1024];
            strcpy(out, "old");
            EXPECT_EQ(replay_session_slot_path(0, out, sizeof out), 0);
            EXPECT_EQ(replay_session_slot_exists(0), 0);
            char name[128] = {};
            EXPECT_EQ(replay_session_slot_info(0, name, sizeof name, nullptr), 0);
            EXPECT_EQ(replay_session_export_slot(0, out, sizeof out), 0);
            EXPECT_EQ(replay_session_rename_slot(0, "x"), 0);
            EXPECT_EQ(replay_session_delete_slot(0), 0);
        },
        "-");
    GTEST_FLAG_SET(death_test_style, style);
}

TEST_F(ReplaySlotFiles, ABadNameOrSlotIsRefusedAndTheSlotStaysAsItWas)
{
    in_child([&] {
        const std::string bytes = replay_file("kept");
        put(0, bytes);
        const std::string too_long(97, 'x');
        for (const char* bad : {"", "tab\there", "unit\x1Fsep", "del\x7F", too_long.c_str()})
            EXPECT_EQ(replay_session_rename_slot(0, bad), 0) << bad;
        EXPECT_EQ(replay_session_rename_slot(0, nullptr), 0);
        EXPECT_EQ(TempTree::read(slot_file(0)), bytes);
        put(3, "not a replay");
        for (int slot : {1, 3, 12}) EXPECT_EQ(replay_session_rename_slot(slot, "x"), 0) << slot;
        EXPECT_EQ(TempTree::read(slot_file(3)), "not a replay");
        EXPECT_FALSE(std::filesystem::exists(slot_file(1)));
    });
}

}  // namespace
