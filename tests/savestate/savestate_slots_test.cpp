// Slot files, queued requests at the safe-point poll, the snapshot ring and
// the rewind settings.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>
#include <malloc.h>

#include <array>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "savestate_fixture.h"
#include "tests/support/other_user.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/clock.h"
#include "runtime/gte/host_services.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_frontend.h"
#include "runtime/savestate/savestate_requests.h"
#include "runtime/savestate/savestate_slots.h"
#include "runtime/savestate/snapshot_ring.h"
#include "runtime/savestate/state_digests.h"

namespace fs = std::filesystem;

namespace {

using savestate_test::Bytes;
using savestate_test::put32;

// Slot code keeps its configuration, queue, outcome flags and hooks in process-wide globals, so
// this fixture puts each of them back after a test; otherwise the result of one test would depend
// on which ran before it.
class SlotFiles : public savestate_test::Machine {
protected:
    void TearDown() override
    {
        // The cancel has to come before the takes: dropping a queued request raises its failure
        // flag, and the takes below are what clear it.
        savestate_cancel_queued();
        // The outcome flags outlive a request until taken; leave none for the next test.
        savestate_take_load_completed();
        savestate_take_load_failed();
        savestate_take_save_failed();
        savestate_frontend_reset_defaults();
        savestate_set_disc_roster(nullptr, 0);
        savestate_set_disc_scope(0);
        savestate_set_content_scope(nullptr);
        // A null root leaves savestate_dir() empty, so the scratch folder that Machine::TearDown
        // deletes is no longer the configured place for states.
        savestate_configure(nullptr, 0, 0, nullptr, 0);
        Machine::TearDown();
    }

    // Gives the slot's path relative to the scratch folder, so tests can compare whole names
    // without the temporary prefix. A refused name comes back as an empty string, which no formed
    // path equals.
    std::string name(int32_t slot, int32_t disc, const char* ext = "pst")
    {
        char buffer[1024];
        if (!slot_file_path(slot, disc, ext, buffer, sizeof buffer)) return "";
        return fs::path(buffer).lexically_relative(dir_).string();
    }
};

// A well-formed mods digest, 64 lowercase hex digits. Tests swap its first character or change its
// length to get a different valid digest or one that is just barely malformed.
const std::string kDigest(64, 'a');

// The defaults of -9 match no op or slot the tests expect (-1 is an in-memory load, -2 a named
// save), so a record the hook never filled cannot pass for a real refusal.
struct Refusal {
    int32_t op = -9, slot = -9, count = 0;
    std::string text;
};
Refusal g_refusal;
std::vector<std::array<int32_t, 3>> g_notes;  // op, slot, ok

// Call it again whenever a test needs an empty record; it clears what was heard and installs the
// two listeners once more.
void hear_refusals_and_notes()
{
    g_refusal = Refusal{};
    g_notes.clear();
    // Starts from the hooks now installed, so that anything a test replaced earlier stays in force
    // and only the two listeners change.
    SavestateFrontendHooks hooks = g_savestate_frontend;
    hooks.psx_frontend_on_savestate_refused = [](int32_t op, int32_t slot, const char* text) {
        // The right-hand side is built before the assignment, so g_refusal.count is still the old
        // count there. Two refusals in a row leave count at 2 with the op, slot and text of the
        // second.
        g_refusal = {op, slot, g_refusal.count + 1, text};
    };
    hooks.psx_frontend_on_savestate_notify = [](int32_t op, int32_t slot, int32_t ok) {
        g_notes.push_back({op, slot, ok});
    };
    savestate_frontend_install(&hooks);
}


}  // namespace

TEST_F(SlotFiles, NamesFollowEntryDiscModsAndSlot)
{
    savestate_configure((dir_ + "/saves//").c_str(), kBios, kEntry, "scph1001", 0);
    // The doubled slash at the end of the given root is gone before the BIOS token is joined on,
    // so no path holds an empty component.
    EXPECT_EQ(std::string(savestate_root_dir()), dir_ + "/saves");
    EXPECT_EQ(std::string(savestate_dir()), dir_ + "/saves/scph1001");
    EXPECT_TRUE(fs::is_directory(dir_ + "/saves/scph1001"));

    // Slots run from 0 to 12. Slot 12 is spelled "quick" instead of a number, and 13 is the first
    // one past the end.
    EXPECT_EQ(name(12, 0), "saves/scph1001/state_80010000_quick.pst");
    EXPECT_EQ(name(0, 0, "thumb"), "saves/scph1001/state_80010000_slot00.thumb");
    EXPECT_EQ(name(13, 0), "");
    char unformed[1024] = "x";
    EXPECT_EQ(slot_file_path(13, 0, "pst", unformed, sizeof unformed), 0);
    // A refused name empties the caller's buffer, which began as "x", so a caller that ignores the
    // result does not go on with an old path.
    EXPECT_EQ(savestate_slot_path(-1, unformed, sizeof unformed), 0);
    EXPECT_STREQ(unformed, "");
    EXPECT_EQ(slot_file_path(1, 0, "pst", nullptr, sizeof unformed), 0);
    // The refusals above emptied the buffer, so the mark is set again; with a stated size of 0
    // even the terminating zero has nowhere to go.
    unformed[0] = 'x';
    EXPECT_EQ(slot_file_path(1, 0, "pst", unformed, 0), 0);
    EXPECT_EQ(unformed[0], 'x') << "a buffer of no room is not written";
    EXPECT_EQ(slot_file_path(1, 0, nullptr, unformed, sizeof unformed), 0);
    EXPECT_EQ(savestate_request_save(13), 0);
    EXPECT_EQ(savestate_request_load(-1), 0);

    // This digest is "d" followed by 63 times "a", 64 characters in all, and it appears whole in
    // the file name after "mods_".
    ASSERT_EQ(savestate_set_content_scope(("d" + kDigest.substr(1)).c_str()), 1);
    savestate_set_disc_scope(2);
    EXPECT_EQ(name(3, 2), "saves/scph1001/state_80010000_disc2_mods_d" + kDigest.substr(1) + "_slot03.pst");
    // The three are one digit short, one with an uppercase letter, and one digit too long. After
    // each of them there is no slot name at all and no request is taken, rather than a fall back
    // to the names used without mods.
    for (const std::string& bad : {kDigest.substr(1), "A" + kDigest.substr(1), kDigest + "0"}) {
        EXPECT_EQ(savestate_set_content_scope(bad.c_str()), 0) << bad;
        EXPECT_EQ(name(3, 2), "") << bad;
        EXPECT_EQ(savestate_request_save(3), 0) << bad;
    }
    EXPECT_EQ(savestate_set_content_scope(("g" + kDigest.substr(1)).c_str()), 0);
    // These are the ends of the two accepted ranges, 0 to 9 and a to f; the "g" tried just above
    // is the first letter outside.
    for (const std::string& good : {std::string(64, 'f'), std::string(64, '0'), std::string(64, '9')}) {
        EXPECT_EQ(savestate_set_content_scope(good.c_str()), 1) << good;
        EXPECT_EQ(name(3, 2), "saves/scph1001/state_80010000_disc2_mods_" + good + "_slot03.pst");
    }
    EXPECT_EQ(savestate_set_content_scope(""), 1) << "an empty digest is no mods";
    EXPECT_EQ(name(3, 2), "saves/scph1001/state_80010000_disc2_slot03.pst");

    // A waiting request is dropped when the scope changes, its validity or its mods, and kept when it does not.
    ASSERT_EQ(savestate_request_save(3), 1);
    EXPECT_EQ(savestate_set_content_scope("bad"), 0);
    EXPECT_EQ(savestate_pending(), 0) << "the scope turned invalid";
    // The scope has to be valid again before the next request, since an invalid one would refuse
    // it at once and nothing would be left waiting to observe.
    EXPECT_EQ(savestate_set_content_scope(kDigest.c_str()), 1);
    ASSERT_EQ(savestate_request_save(3), 1);
    EXPECT_EQ(savestate_set_content_scope(kDigest.c_str()), 1);
    EXPECT_NE(savestate_pending(), 0) << "the same mods";
    EXPECT_EQ(savestate_set_content_scope(std::string(64, 'b').c_str()), 1);
    EXPECT_EQ(savestate_pending(), 0) << "other mods";
    savestate_take_save_failed();
}

// A fresh process (the death test's own) has no slot names before its first configuration.
TEST(SlotFilesDeathTest, NoSlotIsNamedBeforeTheFirstConfiguration)
{
    // The threadsafe style starts the test binary anew for the child, so the statement below sees
    // globals that no earlier test has touched. A plain fork would inherit whatever those tests
    // configured.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Failed expectations inside the child do not reach the parent, so the verdict travels as the
    // exit code: 0 only when all the conditions hold.
    EXPECT_EXIT(
        {
            char path[64];
            char message[32] = "";
            _exit(savestate_configured() == 0 && slot_file_path(1, 0, "pst", path, sizeof path) == 0 &&
                          savestate_slot_compatible(1, message, sizeof message) == 0 &&
                          std::strcmp(message, "not_configured") == 0
                      ? 0
                      : 1);
        },
        testing::ExitedWithCode(0), "");
}

TEST_F(SlotFiles, FlatFilesMoveIntoTheirBiosFolderOnce)
{
    // Word sum of the open BIOS. One file below carries the same digits in its name, but it is the
    // word at offset 8 of the header that decides where a file goes.
    const uint32_t open_sum = 0x1F2E3D4C;
    auto image_for = [](uint32_t checksum) {
        // Builds the least a header check can read: magic at offset 0, version at 4, checksum at
        // 8, and zeros up to 64 bytes.
        Bytes b(64, 0);
        put32(b, 0, 0x50535842);
        put32(b, 4, 17);
        put32(b, 8, checksum);
        return b;
    };
    const std::string root = dir_ + "/cards";
    fs::create_directories(root + "/openbios");
    // Slot 07 carries the open sum and goes to openbios. Slot 01 carries another sum and goes to
    // scph1001, although openbios is the folder being configured. Slot 02 matches too, but its
    // place is taken, so it stays in the root.
    write_file(root + "/state_1F2E3D4C_slot07.pst", image_for(open_sum));
    write_file(root + "/state_80010000_slot01.pst", image_for(0x12345678));
    write_file(root + "/state_80010000_slot02.pst", image_for(open_sum));
    write_file(root + "/openbios/state_80010000_slot02.pst", Bytes{1});  // already there: skipped
    write_file(root + "/state_80010000_disc2_slot01.pst", image_for(open_sum));  // not the flat layout
    write_file(root + "/stash_80010000_slot03.pst", image_for(open_sum));        // not a state file

    // The iterator's own descriptor is listed as well, but it is open in both counts, so it
    // cancels out when they are compared.
    const auto open_files = [] { return std::distance(fs::directory_iterator("/proc/self/fd"), fs::directory_iterator{}); };
    const auto files_before = open_files();
    savestate_configure(root.c_str(), kBios, kEntry, "openbios", open_sum);
    EXPECT_EQ(open_files(), files_before) << "each header read closes its file";
    EXPECT_TRUE(fs::exists(root + "/openbios/state_1F2E3D4C_slot07.pst"));
    EXPECT_TRUE(fs::exists(root + "/scph1001/state_80010000_slot01.pst"));
    EXPECT_TRUE(fs::exists(root + "/state_80010000_slot02.pst"));
    EXPECT_EQ(read_file(root + "/openbios/state_80010000_slot02.pst"), Bytes{1});
    EXPECT_TRUE(fs::exists(root + "/state_80010000_disc2_slot01.pst"));
    EXPECT_TRUE(fs::exists(root + "/stash_80010000_slot03.pst"));
    const Bytes marker = read_file(root + "/.pst_bios_isolated");
    // Moved counts slots 07 and 01, skipped counts slot 02. The disc2 and stash files do not have
    // the flat layout, so they appear in neither number.
    EXPECT_EQ(std::string(marker.begin(), marker.end()), "lumivane-pst-bios-isolated-v1\nmoved=2\nskipped=1\n");

    // The marker stops a second scan.
    write_file(root + "/state_80010000_slot05.pst", image_for(0));
    // The new slot 05 carries a sum of 0, so a scan would move it to the default folder; finding
    // it still in the root shows that no scan took place.
    savestate_configure(root.c_str(), kBios, kEntry, "openbios", open_sum);
    EXPECT_TRUE(fs::exists(root + "/state_80010000_slot05.pst"));
}

// A flat file the player cannot read has no header to tell its BIOS by: it
// moves to the default folder like any other unknown image.
TEST_F(SlotFiles, AFlatFileThePlayerCannotReadMovesToTheDefaultFolder)
{
    if (!other_user::can_chown()) GTEST_SKIP() << other_user::kSkip;
    const uint32_t open_sum = 0x1F2E3D4C;
    Bytes image(64, 0);
    put32(image, 0, 0x50535842);
    put32(image, 4, 17);
    put32(image, 8, open_sum);  // read, it would go to the open BIOS's folder
    const std::string root = dir_ + "/locked";
    fs::create_directories(root);
    // The child that does the move runs as another user and has to rename inside this folder,
    // which needs write and search permission for everyone.
    fs::permissions(root, fs::perms::all);
    write_file(root + "/state_1_slot01.pst", image);
    fs::permissions(root + "/state_1_slot01.pst", fs::perms::none);
    // Giving up root cannot be undone within a process, so the whole configuration runs in a child
    // and only its exit code is looked at here.
    const pid_t pid = fork();
    // The group is changed before the user, because after setuid the process no longer has the
    // right to change its group. Exit codes: 2 the identity could not be changed, 3 the folder
    // cannot be reached, 1 the file went to the wrong place, 0 it went to the right one.
    if (pid == 0) {
        if (setgid(other_user::kGid) != 0 || setuid(other_user::kUid) != 0) _exit(2);
        if (access(root.c_str(), W_OK | X_OK) != 0) _exit(3);
        savestate_configure(root.c_str(), kBios, kEntry, "openbios", open_sum);
        _exit(fs::exists(root + "/scph1001/state_1_slot01.pst") ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    // Code 3 says something about the place the tests run in, such as a closed parent folder, and
    // nothing about the move, so it skips the test before the verdict is read.
    if (WIFEXITED(status) && WEXITSTATUS(status) == 3) GTEST_SKIP() << "the test folder is closed to another user";
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "status " << status;
}

// Only the flat layout's names move: "state_" + 1 to 8 hex digits + "_slot" +
// two digits + ".pst". Trailing slashes and backslashes leave the root.
TEST_F(SlotFiles, OnlyFlatNamesMoveIntoTheirBiosFolder)
{
    const std::string root = dir_ + "/flat";
    // The refused digits are the neighbours of the hex ranges: ':' follows '9', '@' comes before
    // 'A', '`' before 'a', and 'g' and 'G' follow the last letters. The entries with '-' would get
    // through a check built on a number parser that accepts signs.
    const struct {
        const char* name;
        bool moves;
    } cases[] = {
        {"state_0_slot00.pst", true},         {"state_9_slot09.pst", true},
        {"state_a_slot01.pst", true},         {"state_f_slot01.pst", true},
        {"state_A_slot01.pst", true},         {"state_F_slot01.pst", true},
        {"state_12345678_slot99.pst", true},  {"state_123456789_slot01.pst", false},
        {"state__slot01.pst", false},         {"state_g_slot01.pst", false},
        {"state_G_slot01.pst", false},        {"state_:_slot01.pst", false},
        {"state_@_slot01.pst", false},        {"state_`_slot01.pst", false},
        {"state_-_slot01.pst", false},        {"state_1_slot0:.pst", false},
        {"state_1_slot-1.pst", false},        {"state_1_slotA1.pst", false},
        {"state_1_slot001.pst", false},       {"state_1_slot01.ps", false},
        {"state_1_slot01.pstx", false},       {"state_1_slot01_pst", false},
        {"state_1_slat01.pst", false},        {"stat_1_slot01.pst", false},
    };
    fs::create_directories(root);
    // One byte is too short for a header, so no file here can be taken for an open BIOS image and
    // only the name decides whether it moves.
    for (const auto& c : cases) write_file(root + "/" + c.name, Bytes{1});
    fs::create_directories(root + "/state_2_slot02.pst");
    // The string literal adds a backslash, a slash and a backslash; all three are stripped from
    // the end, whatever their order.
    savestate_configure((root + "\\/\\").c_str(), kBios, kEntry, "scph1001", 0);
    EXPECT_EQ(std::string(savestate_root_dir()), root);
    for (const auto& c : cases) {
        // The two checks together say that each file is in exactly one of the two places, so a
        // copy that left the original behind would fail as well.
        EXPECT_EQ(fs::exists(root + "/scph1001/" + c.name), c.moves) << c.name;
        EXPECT_EQ(fs::exists(root + "/" + c.name), !c.moves) << c.name;
    }
    EXPECT_TRUE(fs::is_directory(root + "/state_2_slot02.pst")) << "a folder is no state";

    // A root made by the configuration gets its marker; a file whose place is
    // taken is reported as skipped alone.
    const std::string fresh = dir_ + "/fresh/deeper";
    // Neither level of this path exists yet, and with nothing to move or skip the configuration
    // prints no line. The marker is written all the same, with both counts at 0.
    testing::internal::CaptureStdout();
    savestate_configure(fresh.c_str(), kBios, kEntry, "scph1001", 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    const Bytes marker = read_file(fresh + "/.pst_bios_isolated");
    EXPECT_EQ(std::string(marker.begin(), marker.end()), "lumivane-pst-bios-isolated-v1\nmoved=0\nskipped=0\n");
    const std::string taken = dir_ + "/taken";
    fs::create_directories(taken + "/scph1001");
    // The two files differ in content, 1 in the root and 2 in the folder, and share a name, so the
    // only legacy file is skipped and the report reads migrated 0, skipped 1.
    write_file(taken + "/state_1_slot01.pst", Bytes{1});
    write_file(taken + "/scph1001/state_1_slot01.pst", Bytes{2});
    testing::internal::CaptureStdout();
    savestate_configure(taken.c_str(), kBios, kEntry, "scph1001", 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "lumivane: savestate BIOS isolate \xE2\x80\x94 migrated 0 legacy .pst (skipped 1) under " + taken + "\n");
}

// A flat image goes to the open BIOS's folder only when its header is a
// state image of either version taken on that BIOS's word sum.
TEST_F(SlotFiles, FlatImagesOfTheOpenBiosAreKnownByTheirHeader)
{
    const uint32_t open_sum = 0x00ADF00D;  // a short file's missing byte would read as its zero
    // The header is written into a full 64-byte buffer and cut to size last, so a short case holds
    // the true leading bytes of a valid image.
    auto image = [](uint32_t magic, uint32_t version, uint32_t checksum, size_t size = 64) {
        Bytes b(64, 0);
        put32(b, 0, magic);
        put32(b, 4, version);
        put32(b, 8, checksum);
        b.resize(size);
        return b;
    };
    // Versions 17 and 18 are accepted, 16 and 19 are the first outside. At 12 bytes the checksum
    // word is just complete; at 11 its top byte is missing, and that byte is 0 in this sum, so
    // only the length can give the file away. A word sum of 0 matches nothing, not even a header
    // that holds 0, while a sum of 1 does match.
    const struct {
        const char* name;
        Bytes bytes;
        uint32_t wordsum;
        const char* folder;
    } cases[] = {
        {"state_1_slot01.pst", image(0x50535842, 17, open_sum), open_sum, "openbios"},
        {"state_2_slot01.pst", image(0x50535842, 18, open_sum), open_sum, "openbios"},
        {"state_3_slot01.pst", image(0x50535842, 16, open_sum), open_sum, "scph1001"},
        {"state_4_slot01.pst", image(0x50535842, 19, open_sum), open_sum, "scph1001"},
        {"state_5_slot01.pst", image(0x50535843, 17, open_sum), open_sum, "scph1001"},
        {"state_6_slot01.pst", image(0x50535842, 17, open_sum + 1), open_sum, "scph1001"},
        {"state_7_slot01.pst", image(0x50535842, 17, 0), 0, "scph1001"},
        {"state_8_slot01.pst", image(0x50535842, 17, open_sum, 12), open_sum, "openbios"},
        {"state_9_slot01.pst", image(0x50535842, 17, open_sum, 11), open_sum, "scph1001"},
        {"state_a_slot01.pst", image(0x50535842, 17, 1), 1, "openbios"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a root of its own, because the marker left by the first configuration
        // would stop the scan for every later one.
        const std::string root = dir_ + "/head_" + c.name;
        fs::create_directories(root);
        write_file(root + "/" + c.name, c.bytes);
        testing::internal::CaptureStdout();
        savestate_configure(root.c_str(), kBios, kEntry, "openbios", c.wordsum);
        EXPECT_EQ(testing::internal::GetCapturedStdout(),
                  "lumivane: savestate BIOS isolate \xE2\x80\x94 migrated 1 legacy .pst (skipped 0) under " + root + "\n");
        EXPECT_TRUE(fs::exists(root + "/" + c.folder + "/" + c.name));
    }
}

// Without a BIOS token the root itself holds the states; without a root the
// working folder does. A multi-disc game names the states that predate disc
// names. The HD residency side file follows what the texture component gives.
TEST_F(SlotFiles, FolderChoicesUndatedStatesAndTheResidencyFile)
{
    savestate_configure((dir_ + "/plain//").c_str(), kBios, kEntry, nullptr, 0);
    EXPECT_EQ(std::string(savestate_dir()), dir_ + "/plain");
    EXPECT_TRUE(fs::is_directory(dir_ + "/plain"));
    uint32_t checksum = 0, entry = 0;
    savestate_get_integrity(&checksum, &entry);
    EXPECT_EQ(checksum, kBios);
    EXPECT_EQ(entry, kEntry);
    // Either output may be left out; null pointers are accepted.
    savestate_get_integrity(nullptr, nullptr);
    savestate_configure(nullptr, kBios, kEntry, "scph1001", 0);
    EXPECT_EQ(std::string(savestate_dir()), "");
    char path[1024];
    ASSERT_EQ(savestate_slot_path(1, path, sizeof path), 1);
    EXPECT_STREQ(path, "state_80010000_slot01.pst");
    // The name state_80010000_slot01.pst has 25 characters, so with its terminating zero it needs
    // 26. One byte less gives a refusal and an empty buffer, not a shortened name that would point
    // to another file.
    EXPECT_EQ(slot_file_path(1, 0, "pst", path, 26), 1) << "a name that just fits";
    EXPECT_EQ(slot_file_path(1, 0, "pst", path, 25), 0) << "one that does not";
    EXPECT_STREQ(path, "");

    const std::string root = dir_ + "/multi";
    fs::create_directories(root + "/scph1001");
    // Two of these five files count as undated: slots 01 and 02 without a disc token. The disc1
    // file names its disc, the .thumb file is no state, and notes.pst does not have the layout.
    write_file(root + "/scph1001/state_80010000_slot01.pst", Bytes{1});
    write_file(root + "/scph1001/state_80010000_slot02.pst", Bytes{1});
    write_file(root + "/scph1001/state_80010000_disc1_slot02.pst", Bytes{1});
    write_file(root + "/scph1001/state_80010000_slot03.thumb", Bytes{1});
    write_file(root + "/scph1001/notes.pst", Bytes{1});
    // The scope is set before the configuration because the notice is printed while configuring,
    // and it depends on the game being a multi-disc one.
    savestate_set_disc_scope(1);
    testing::internal::CaptureStdout();
    savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "lumivane: 2 savestate(s) in " + root +
                  "/scph1001 predate per-disc naming and are not listed; nothing in them says which disc they were "
                  "taken on, so rename with the disc token to use one.\n");
    savestate_set_disc_scope(0);
    testing::internal::CaptureStdout();
    savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a single-disc game lists them";

    // No image, or no slot name: nothing is written.
    testing::internal::CaptureStderr();
    // Slot 13 has no name, so this write fails before any file is opened. The log line carries the
    // folder and configured=1, which lets a reader tell a bad slot from a missing configuration.
    EXPECT_EQ(savestate_write_slot(13, Bytes{1}.data(), 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: write_slot=13 failed (not configured / bad slot) dir='" + root + "/scph1001' configured=1\n");
    EXPECT_EQ(savestate_write_slot(1, nullptr, 1), 0);
    EXPECT_EQ(savestate_write_slot(1, Bytes{1}.data(), 0), 0);

    // The hooks below capture nothing, so what they hand out and what they are given has to live
    // in statics the test can reach.
    static Bytes s_residency, s_loaded;
    static int32_t s_accept = 1;
    // The hook is set directly in the global table; the reset in TearDown puts the default back.
    g_savestate_frontend.gpu_hd_textures_residency_save = [](uint8_t** buffer, size_t* length) -> int32_t {
        if (s_residency.empty()) return 0;
        *buffer = static_cast<uint8_t*>(std::malloc(s_residency.size()));
        std::memcpy(*buffer, s_residency.data(), s_residency.size());
        *length = s_residency.size();
        return 1;
    };
    g_savestate_frontend.gpu_hd_textures_residency_load = [](const uint8_t* buffer, size_t length) -> int32_t {
        s_loaded.assign(buffer, buffer + length);
        return s_accept;
    };
    const std::string hdres = root + "/scph1001/state_80010000_slot04.hdres";
    s_residency = {1, 2, 3};
    EXPECT_EQ(savestate_write_hd_residency(4), 1);
    EXPECT_EQ(read_file(hdres), (Bytes{1, 2, 3}));
    EXPECT_EQ(savestate_read_hd_residency(4), 1);
    EXPECT_EQ(s_loaded, (Bytes{1, 2, 3}));
    // The loader is still handed the bytes, but answers no. The read then returns 0 and logs why,
    // and that is a note for the player rather than a failed load of the state.
    s_accept = 0;
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_read_hd_residency(4), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "savestate: slot 4 HD texture residency not restored (different pack or VRAM); replacements resume on "
              "new uploads\n");
    // With nothing to save, the write returns 0 and also removes the file of the earlier save.
    // Leaving it would pair old texture residency with a newer state of the same slot.
    s_residency.clear();
    EXPECT_EQ(savestate_write_hd_residency(4), 0);
    EXPECT_FALSE(fs::exists(hdres)) << "no residency now: the old file goes";
    s_loaded.clear();
    EXPECT_EQ(savestate_read_hd_residency(4), 0) << "a missing file is no error";
    EXPECT_TRUE(s_loaded.empty());
    s_accept = 1;

    // Only a component that answers yes with bytes and a length leaves a file; any other answer removes the old one.
    struct Answer {
        int32_t ok;
        bool bytes;
        size_t length;  // 0: the component leaves the length alone
    };
    static Answer s_answer;
    // Writes only the outputs the current answer asks for, so an output that is left alone keeps
    // whatever the caller put there before the call.
    g_savestate_frontend.gpu_hd_textures_residency_save = [](uint8_t** buffer, size_t* length) -> int32_t {
        if (s_answer.bytes) {
            *buffer = static_cast<uint8_t*>(std::calloc(4, 1));
        }
        if (s_answer.length) {
            *length = s_answer.length;
        }
        return s_answer.ok;
    };
    // Each of the three lacks one thing: the yes, the bytes, or the length. The old file is
    // written again before each try, so its removal is seen three times over.
    for (const Answer& a : {Answer{0, true, 3}, Answer{1, false, 3}, Answer{1, true, 0}}) {
        write_file(hdres, Bytes{9});
        s_answer = a;
        EXPECT_EQ(savestate_write_hd_residency(4), 0) << a.ok << a.bytes << a.length;
        EXPECT_FALSE(fs::exists(hdres)) << a.ok << a.bytes << a.length;
    }
    // Now the answer is complete, with a length of 2 out of the 4 zeroed bytes, so the file
    // written at the end holds exactly two zeros.
    s_answer = {1, true, 2};
    EXPECT_EQ(savestate_write_hd_residency(13), 0) << "a slot without a name";
    // This turns the target name into a folder that is not empty, which a file cannot replace.
    fs::create_directories(hdres + "/in-the-way");
    EXPECT_EQ(savestate_write_hd_residency(4), 0) << "a file that cannot be written";
    fs::remove_all(hdres);
    EXPECT_EQ(savestate_write_hd_residency(4), 1);
    EXPECT_EQ(read_file(hdres), (Bytes{0, 0}));

    // The load request's header check of a slot file.
    EXPECT_EQ(state_file_header_ok(nullptr), 0);
    EXPECT_EQ(state_file_header_ok((root + "/none.pst").c_str()), 0);
    EXPECT_EQ(state_file_header_ok(hdres.c_str()), 0) << "not a state";
}

TEST_F(SlotFiles, WrittenSlotLoadsAndFailsCompatibilityWhenStampsDiffer)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    const Bytes image = save();
    ASSERT_EQ(savestate_write_slot(4, image.data(), image.size()), 1);
    EXPECT_EQ(savestate_slot_exists(4), 1);
    EXPECT_EQ(savestate_slot_exists(5), 0);
    // The buffer starts with old text, so that the empty string after the compatible slot shows it
    // was cleared and not merely left alone.
    char message[256] = "stale";
    EXPECT_EQ(savestate_slot_compatible(4, message, sizeof message), 1);
    EXPECT_STREQ(message, "") << "a compatible slot clears the last reason";
    EXPECT_EQ(savestate_slot_compatible(5, message, sizeof message), 0);
    EXPECT_STREQ(message, "missing");
    // The reason is cut to the room given, and no room or no buffer is left alone.
    EXPECT_EQ(savestate_slot_compatible(5, message, 4), 0);
    EXPECT_STREQ(message, "mis");
    std::strcpy(message, "kept");
    EXPECT_EQ(savestate_slot_compatible(5, message, 0), 0);
    EXPECT_EQ(savestate_slot_compatible(4, message, 0), 1);
    EXPECT_STREQ(message, "kept");
    EXPECT_EQ(savestate_slot_compatible(5, nullptr, sizeof message), 0);
    EXPECT_EQ(savestate_slot_compatible(4, nullptr, sizeof message), 1);
    // A finished save must leave no temporary beside the slot, since the names of temporaries
    // contain ".tmp".
    for (const auto& e : fs::directory_iterator(savestate_dir()))
        EXPECT_EQ(e.path().string().find(".tmp"), std::string::npos) << e.path();

    // A write that cannot replace the slot's name says so and is no save.
    char path[1024];
    ASSERT_TRUE(savestate_slot_path(6, path, sizeof path));
    // A folder with something inside it sits at slot 6's name, so the new file cannot take that
    // name and the write has to report failure.
    fs::create_directories(std::string(path) + "/in-the-way");
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_write_slot(6, image.data(), image.size()), 0);
    // Searching backwards from position 0 tests for a prefix. The end of the line is the system's
    // own error text, which is left out of the comparison.
    EXPECT_EQ(testing::internal::GetCapturedStderr().rfind("savestate: write_slot fopen('" + std::string(path) + "') failed: ", 0), 0u);
    EXPECT_EQ(savestate_slot_exists(6), 0);

    char path4[1024];
    ASSERT_TRUE(savestate_slot_path(4, path4, sizeof path4));
    EXPECT_EQ(state_file_header_ok(path4), 1);
    // Only the expected BIOS checksum changes, from 1234ABCD to 1234ABCE; the file on disk is the
    // same one that was compatible a moment ago. The reason names the stamp found first and the
    // wanted one second.
    savestate_configure(dir_.c_str(), kBios + 1, kEntry, "scph1001", 0);
    EXPECT_EQ(savestate_slot_compatible(4, message, sizeof message), 0);
    EXPECT_STREQ(message, "bios=1234ABCD(want 1234ABCE)");
    EXPECT_EQ(state_file_header_ok(path4), 0) << "another BIOS";
}

TEST_F(SlotFiles, TemporariesOfAKilledSaveAreRemovedAtStartAndAFifoSlotIsNotWaitedOn)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    // The child exits at once and is waited for, which gives a process number that belonged to a
    // real process and no longer does.
    const pid_t dead = fork();
    if (dead == 0) _exit(0);
    ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
    char slot_path[1024];
    ASSERT_TRUE(savestate_slot_path(3, slot_path, sizeof slot_path));
    // A temporary's name is the slot's path, ".tmp.", the number of the process that writes it,
    // and six more characters. The number is what ties it to a save that can no longer finish.
    const fs::path stale = std::string(slot_path) + ".tmp." + std::to_string(dead) + ".aB3xZ9";
    std::FILE* f = std::fopen(stale.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    // The root already has its marker by now, so the flat-file move is over and done with; the
    // removal of temporaries runs at this configuration regardless.
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    EXPECT_FALSE(fs::exists(stale));

    // The same in a root without a BIOS folder.
    savestate_configure((dir_ + "/plain").c_str(), kBios, kEntry, "", 0);
    EXPECT_EQ(std::string(savestate_dir()), dir_ + "/plain") << "an empty token is no token";
    const fs::path plain_stale = dir_ + "/plain/state_80010000_slot03.pst.tmp." + std::to_string(dead) + ".aB3xZ9";
    f = std::fopen(plain_stale.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fclose(f);
    savestate_configure((dir_ + "/plain").c_str(), kBios, kEntry, nullptr, 0);
    EXPECT_FALSE(fs::exists(plain_stale));
    savestate_configure("", kBios, kEntry, "scph1001", 0);
    EXPECT_EQ(std::string(savestate_dir()), "") << "an empty root is no root";
    // A BIOS token is cut to 31 characters.
    savestate_configure(dir_.c_str(), kBios, kEntry, std::string(40, 't').c_str(), 0);
    EXPECT_EQ(std::string(savestate_dir()), dir_ + "/" + std::string(31, 't'));
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);

    char path[1024];
    ASSERT_TRUE(savestate_slot_path(6, path, sizeof path));
    // Opening a FIFO for reading normally blocks until someone opens it for writing, and here
    // nobody does. The read has to return 0 by itself, or the test would hang.
    ASSERT_EQ(::mkfifo(path, 0600), 0);
    uint8_t* image = nullptr;
    size_t size = 0;
    EXPECT_EQ(savestate_read_slot(6, &image, &size), 0);
}

TEST_F(SlotFiles, ShortRootsLongFoldersUnusableSlotFilesAndSideFiles)
{
    // A root of one separator stays itself; a two-character root loses its separator.
    savestate_configure("/", kBios, kEntry, nullptr, 0);
    EXPECT_EQ(std::string(savestate_dir()), "/");
    // The next root is relative, and configuring it creates folders, so the working folder is
    // moved into the scratch folder first and put back afterwards for the tests that follow.
    const fs::path before = fs::current_path();
    fs::current_path(dir_);
    savestate_configure("a/", kBios, kEntry, nullptr, 0);
    EXPECT_EQ(std::string(savestate_dir()), "a");
    fs::current_path(before);

    // The BIOS folder is used while its path is under 512 characters, else the root.
    for (const size_t total : {size_t(511), size_t(512)}) {
        std::string root = dir_ + "/long";
        // Adds one character at a time until the length is exact. A slash goes in at multiples of
        // 200, so that no component outgrows a file system's limit for one name, but not so late
        // that the root would end in a slash, which would be stripped and spoil the length.
        while (root.size() + 1 + 8 < total)
            root += (root.size() % 200 == 0 && root.back() != '/' && root.size() + 2 + 8 < total) ? '/' : 'r';
        ASSERT_EQ(root.size() + 1 + 8, total);
        savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
        EXPECT_EQ(std::string(savestate_dir()), total < 512 ? root + "/scph1001" : root) << total;
    }

    // A multi-disc game with no undated state says nothing.
    const std::string root = dir_ + "/files";
    savestate_set_disc_scope(1);
    testing::internal::CaptureStdout();
    // The folder is new, so the multi-disc check finds nothing to complain about. The game is then
    // set back to a single disc and configured again for the slot names used below.
    savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    savestate_set_disc_scope(0);
    savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);

    // Only a regular file with at least one byte is a saved slot.
    char path[1024];
    ASSERT_TRUE(savestate_slot_path(1, path, sizeof path));
    write_file(path, Bytes{});
    EXPECT_EQ(savestate_slot_exists(1), 0) << "empty";
    write_file(path, Bytes{7});
    EXPECT_EQ(savestate_slot_exists(1), 1) << "one byte";
    ASSERT_TRUE(savestate_slot_path(2, path, sizeof path));
    fs::create_directories(path);
    EXPECT_EQ(savestate_slot_exists(2), 0) << "a folder";

    // Side files: none for a slot without a name; the folder is made again when it went; an empty one is no file.
    EXPECT_EQ(savestate_capture_thumb(13), 0);
    // Takes the whole folder away behind the configuration's back, so the capture has to make it
    // again before it can write the thumbnail.
    fs::remove_all(savestate_dir());
    EXPECT_EQ(savestate_capture_thumb(3), 1);
    EXPECT_TRUE(fs::is_regular_file(root + "/scph1001/state_80010000_slot03.thumb"));
    fs::remove_all(savestate_dir());
    EXPECT_EQ(savestate_write_slot(3, Bytes{7}.data(), 1), 1) << "a slot's folder is made again too";
    EXPECT_EQ(savestate_slot_exists(3), 1);
    // Counts the calls, because a return of 0 alone would not tell an empty file that was never
    // offered from one the loader turned down.
    static int s_loads = 0;
    g_savestate_frontend.gpu_hd_textures_residency_load = [](const uint8_t*, size_t) -> int32_t {
        ++s_loads;
        return 1;
    };
    write_file(root + "/scph1001/state_80010000_slot03.hdres", Bytes{});
    EXPECT_EQ(savestate_read_hd_residency(3), 0);
    EXPECT_EQ(s_loads, 0) << "an empty residency file is not handed on";
}

TEST_F(SlotFiles, SaveFailsWhenNoSafeResumePointComesWithinTwoSeconds)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    hear_refusals_and_notes();
    // A save deferred at one safe point is made at the next that can resume.
    cpu_.pc = 0;  // nothing here can be resumed
    // Accepting the request says nothing about whether a save is possible; that is decided at the
    // poll, where neither the hint 0 nor the CPU's PC 0 is a place to resume from.
    ASSERT_EQ(savestate_request_save(2), 1);
    // One capture spans the three polls, so both deferrals can be looked for in the same log.
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0);
    EXPECT_EQ(savestate_pending(), 1);
    // Asked again while it waits, the save's wait starts over.
    ASSERT_EQ(savestate_request_save(2), 1);
    savestate_poll(&cpu_, 0);
    EXPECT_EQ(savestate_pending(), 1);
    {
        char json[512];
        ASSERT_GT(savestate_status_json(json, sizeof json), 0);
        EXPECT_NE(std::string(json).find("\"wait\":\"resume_pc\""), std::string::npos) << json;
    }
    cpu_.pc = 0x80010000;
    savestate_poll(&cpu_, 0x80010040);
    std::string err = testing::internal::GetCapturedStderr();
    const std::string deferring = "savestate: deferring slot 2 — no safe resume PC";
    // The deferral has to be in the log twice: once for the first request and once for the
    // repeated one, whose wait began afresh.
    const size_t first = err.find(deferring);
    ASSERT_NE(first, std::string::npos) << err;
    EXPECT_NE(err.find(deferring, first + 1), std::string::npos) << err;
    ASSERT_EQ(savestate_pending(), 0) << err;
    ASSERT_EQ(savestate_take_save_failed(), 0) << err;
    // These bytes are kept to show later that a save that fails leaves the slot's earlier state in
    // place.
    const Bytes saved = read_file(dir_ + "/scph1001/state_80010000_slot02.pst");
    ASSERT_FALSE(saved.empty());
    savestate_cancel_queued();
    EXPECT_EQ(savestate_take_save_failed(), 0) << "the save made waits no more";

    ASSERT_EQ(savestate_request_save(2), 1);
    EXPECT_EQ(savestate_pending(), 1);
    // The last poll had a usable PC, so it is taken away again; every poll of the loop below then
    // has nothing to resume from.
    cpu_.pc = 0;
    g_notes.clear();
    // Polls until the request gives up. The five-second limit keeps a request that never gives up
    // from hanging the test, and the check on the elapsed time rejects one that gives up too
    // early.
    auto poll_until_done = [&] {
        testing::internal::CaptureStderr();
        // The time is taken just before the first poll, so the two seconds are measured from there
        // and not from the moment of the request.
        const auto t0 = std::chrono::steady_clock::now();
        while (savestate_pending() && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(5)) {
            savestate_poll(&cpu_, 0);
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_GE(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(2000));
        return testing::internal::GetCapturedStderr();
    };
    err = poll_until_done();
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(savestate_last_save_pc(), 0u);
    EXPECT_NE(err.find("savestate: deferring slot 2 — no safe resume PC"), std::string::npos) << err;
    EXPECT_NE(err.find("savestate: SAVE FAILED slot 2 — no safe resume PC"), std::string::npos) << err;
    EXPECT_EQ(read_file(dir_ + "/scph1001/state_80010000_slot02.pst"), saved) << "the slot keeps its state";
    ASSERT_EQ(g_notes.size(), 1u);
    // The three numbers are op 0 for a save, slot 2 and ok 0.
    EXPECT_EQ(g_notes[0], (std::array<int32_t, 3>{0, 2, 0}));
    SavestateStatus status{};
    savestate_get_status(&status);
    EXPECT_EQ(status.last_ok, 0);
    EXPECT_EQ(status.last_slot, 2);
    savestate_cancel_queued();
    EXPECT_EQ(savestate_take_save_failed(), 0) << "the failed save waits no more";

    // An anchor that finds no safe point fails the same way, quietly, and can be asked for again.
    if (!psx_hle_scheduler_enabled()) return;
    // Anchors are refused without the HLE scheduler, so this part runs only with it.
    ASSERT_EQ(savestate_request_anchor(), 1);
    err = poll_until_done();
    EXPECT_EQ(savestate_pending(), 0) << err;
    EXPECT_EQ(savestate_take_save_failed(), 1);
    uint8_t* image = nullptr;
    size_t size = 0;
    // The result -1 means an anchor was asked for and failed, where 0 means there is none to hand
    // over yet. The pointer and size are filled only for a finished one.
    EXPECT_EQ(savestate_take_anchor(&image, &size), -1);
    EXPECT_EQ(g_notes.size(), 1u) << "an anchor is quiet";
    EXPECT_EQ(savestate_request_anchor(), 1);
    savestate_cancel_queued();
    savestate_take_save_failed();
    // TearDown takes the save and load flags but not an anchor's outcome, so it is taken here;
    // otherwise the next test to ask would get this one's.
    savestate_take_anchor(&image, &size);
}

TEST_F(SlotFiles, RefusedLoadAtThePollLeavesTheMachineDigest)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    cpu_.pc = 0x80010000;
    Bytes image = save(true);
    // Offset 8 holds the BIOS checksum; flipping its lowest bit makes the image well formed but
    // taken on some other BIOS.
    put32(image, 8, kBios ^ 1);  // another BIOS
    psx_write_word(0x80003000, 0x5A5A5A5A);
    // Both digests are taken after the last write to memory, so they describe the very machine the
    // refused load has to leave behind. The core and the audio-video side are compared separately.
    const uint32_t digest = netplay_core_digest(&cpu_), av = netplay_av_digest();
    hear_refusals_and_notes();
    if (!savestate_request_load_blob_protocol(image.data(), image.size()))
        GTEST_SKIP() << "loads need the HLE scheduler";
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_pending(), 0) << err;
    EXPECT_EQ(savestate_take_load_failed(), 1) << err;
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0], (std::array<int32_t, 3>{1, -1, 0})) << "an in-memory load is heard as slot -1";
    EXPECT_EQ(netplay_core_digest(&cpu_), digest);
    EXPECT_EQ(netplay_av_digest(), av);
}


// Every request passes the same gate: each block is named to the player with
// the op and slot asked for (an in-memory load as slot -1), nothing is queued,
// and a bad slot or image is refused without a word.
TEST_F(SlotFiles, RequestsRefusedAtTheGateSayWhyAndQueueNothing)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    hear_refusals_and_notes();
    // Static, because the lambdas in the table below capture nothing and can name only objects
    // with static storage.
    static const uint8_t byte = 0;
    // One way of asking, with the op and slot the player should be told if it is refused: op 0 for
    // saves, 1 for loads, and slot -1 where an image comes from memory.
    struct Ask {
        const char* what;
        int32_t (*call)();
        int32_t op, slot;
    };
    const Ask asks[] = {
        {"save", [] { return savestate_request_save(3); }, 0, 3},
        {"load", [] { return savestate_request_load(4); }, 1, 4},
        {"protocol save", [] { return savestate_request_save_protocol(5); }, 0, 5},
        {"protocol load", [] { return savestate_request_load_protocol(6); }, 1, 6},
        {"blob", [] { return savestate_request_load_blob_protocol(&byte, 1); }, 1, -1},
        {"quiet blob", [] { return savestate_request_load_blob_quiet(&byte, 1); }, 1, -1},
    };
    // One reason to refuse, with the step that brings it about and the step that lifts it. The
    // text is both what the player hears and what the log line contains.
    struct Block {
        const char* text;
        void (*set)();
        void (*clear)();
    };
    const Block blocks[] = {
        {"Save states require a verified content plan", [] { savestate_set_content_scope("not-a-digest"); },
         [] { savestate_set_content_scope(nullptr); }},
        {"Save states are unavailable in this game mode", [] { savestate_set_title_blocked(1); },
         [] { savestate_set_title_blocked(0); }},
        {"Save states are unavailable in this netplay mode",
         [] { g_mod_snapshot_services.psx_mod_netplay_savestates_supported = [] { return 0; }; },
         [] { mod_snapshot_services_reset_defaults(); }},
    };
    // Each block is in force alone, because the one before it is lifted at the end of its turn.
    // Three blocks against six requests make 18 refusals, and each must be heard exactly once.
    for (const Block& block : blocks) {
        block.set();
        for (const Ask& ask : asks) {
            g_refusal = Refusal{};
            testing::internal::CaptureStderr();
            EXPECT_EQ(ask.call(), 0) << block.text << " / " << ask.what;
            const std::string err = testing::internal::GetCapturedStderr();
            EXPECT_EQ(savestate_pending(), 0) << block.text << " / " << ask.what;
            EXPECT_EQ(g_refusal.count, 1) << block.text << " / " << ask.what;
            // The quiet in-memory load is told to the player here as well; its quietness concerns
            // a load that was accepted and then failed, not a block at this gate.
            EXPECT_EQ(g_refusal.text, block.text) << ask.what;
            EXPECT_EQ(g_refusal.op, ask.op) << block.text << " / " << ask.what;
            EXPECT_EQ(g_refusal.slot, ask.slot) << block.text << " / " << ask.what;
            // The whole captured text is compared, so a second line in the log would fail just as
            // a missing one would.
            EXPECT_EQ(err, std::string("savestate: ") + block.text + "\n") << ask.what;
        }
        // Without the HLE scheduler an anchor is refused for that reason alone, so its refusal
        // would prove nothing about the block.
        if (psx_hle_scheduler_enabled()) {
            EXPECT_EQ(savestate_request_anchor(), 0) << block.text;
        }
        block.clear();
    }
    EXPECT_EQ(savestate_request_anchor(), 1) << "every block is lifted";
    {
        uint8_t* image = nullptr;
        size_t size = 0;
        EXPECT_EQ(savestate_take_anchor(&image, &size), 0) << "not made yet";
        SavestateStatus status{};
        savestate_get_status(&status);
        // An anchor shares the request fields with slot saves, so the status shows slot 0 although
        // no slot file is involved.
        EXPECT_EQ(status.last_slot, 0) << "an anchor is asked for as slot 0";
    }
    savestate_cancel_queued();

    // Out-of-range slots and images are refused quietly; the edges are taken.
    g_refusal = Refusal{};
    testing::internal::CaptureStderr();
    EXPECT_EQ(savestate_request_save(-1), 0);
    EXPECT_EQ(savestate_request_save(13), 0);
    EXPECT_EQ(savestate_request_load(-1), 0);
    EXPECT_EQ(savestate_request_load(13), 0);
    EXPECT_EQ(savestate_request_load_blob_protocol(nullptr, 1), 0);
    EXPECT_EQ(savestate_request_load_blob_protocol(&byte, 0), 0);
    // Only one byte stands behind this pointer while the length claims more than the limit, so the
    // length has to be checked before anything is read through the pointer.
    EXPECT_EQ(savestate_request_load_blob_quiet(&byte, savestate_requests::MAX_BLOB_BYTES + 1), 0);
    EXPECT_EQ(savestate_request_save_path(nullptr, 1), 0);
    EXPECT_EQ(savestate_request_save_path("", 1), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
    EXPECT_EQ(g_refusal.count, 0);
    EXPECT_EQ(savestate_pending(), 0);
    // The queue is emptied after each request, so every one of the four is judged on its own and
    // not as something waiting behind another.
    for (int32_t slot : {0, 12}) {
        EXPECT_EQ(savestate_request_save(slot), 1) << slot;
        savestate_cancel_queued();
        EXPECT_EQ(savestate_request_load(slot), 1) << slot;
        savestate_cancel_queued();
    }
    {
        // An accepted image may be read, so unlike the oversized one above it is backed by the
        // full number of bytes.
        const std::vector<uint8_t> largest(savestate_requests::MAX_BLOB_BYTES, 1);
        EXPECT_EQ(savestate_request_load_blob_quiet(largest.data(), largest.size()), 1);
        savestate_cancel_queued();
    }
    // Several saves and loads were cancelled, but the flags do not count; one take each reports
    // them all and clears them.
    EXPECT_EQ(savestate_take_save_failed(), 1) << "a cancelled save counts as failed";
    EXPECT_EQ(savestate_take_load_failed(), 1) << "a cancelled load counts as failed";

    // A run on the legacy thread scheduler can save but cannot load.
    if (!std::getenv("PSX_HLE_SCHEDULER")) {
        // Reached only when the environment does not name a scheduler. The default is switched to
        // the legacy one, and the reset makes the scheduler take up the new default.
        psx_hle_scheduler_set_default(0);
        psx_sched_reset_for_tests();
        g_refusal = Refusal{};
        testing::internal::CaptureStderr();
        EXPECT_EQ(savestate_request_load(3), 0);
        std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(g_refusal.count, 1);
        EXPECT_EQ(g_refusal.text, "Cannot load: this run uses the legacy thread scheduler");
        EXPECT_EQ(g_refusal.op, 1);
        EXPECT_EQ(g_refusal.slot, 3);
        EXPECT_NE(err.find("PSX_HLE_SCHEDULER=0 run cannot load states"), std::string::npos) << err;
        g_refusal = Refusal{};
        testing::internal::CaptureStderr();
        // With the legacy scheduler the quiet request writes one line to the log and tells the
        // player nothing, unlike the slot load above, which does both.
        EXPECT_EQ(savestate_request_load_blob_quiet(&byte, 1), 0);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(err, "savestate: load_blob requires the HLE scheduler\n");
        EXPECT_EQ(g_refusal.count, 0);
        EXPECT_EQ(savestate_request_anchor(), 0);
        // Saving does not depend on the scheduler, so the same run that refused two loads and an
        // anchor still accepts this.
        EXPECT_EQ(savestate_request_save(3), 1);
        savestate_cancel_queued();
        // Puts the HLE scheduler back for the tests that follow, since most loads in this suite
        // are refused without it.
        psx_hle_scheduler_set_default(1);
        psx_sched_reset_for_tests();
    }
}

// GoogleTest runs suites whose names end in DeathTest before the others; this class only lends
// SlotFiles such a name.
class SlotRequestsDeathTest : public SlotFiles {};

// The first load of a process (the death test's own) is a player's load: its
// failure is told, as every later one is.
TEST_F(SlotRequestsDeathTest, TheFirstLoadOfAProcessIsTold)
{
    // A new process is needed here, because the condition under test is that no load has run
    // before this one.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    if (!psx_hle_scheduler_enabled()) GTEST_SKIP() << "loads need the HLE scheduler";
    // The child writes a good slot through the normal path and then overwrites its file with the
    // first 100 bytes, so the slot is found but its load fails at the poll. It exits with 0 only
    // if that failure was heard once, as op 1, slot 3, not ok.
    EXPECT_EXIT(
        {
            savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
            const Bytes good = save(true);
            char path[1024];
            const bool written = savestate_write_slot(3, good.data(), good.size()) == 1 &&
                                 savestate_slot_path(3, path, sizeof path);
            if (written) write_file(path, Bytes(good.begin(), good.begin() + 100));
            hear_refusals_and_notes();
            const bool asked = written && savestate_request_load(3) == 1;
            if (asked) savestate_poll(&cpu_, 0x80010000);
            _exit(asked && g_notes.size() == 1 && g_notes[0] == std::array<int32_t, 3>{1, 3, 0} ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}

// A slot whose file name cannot be formed (a root too long for it) fails the
// save; nothing is written.
TEST_F(SlotFiles, ASlotPathTooLongFailsTheSave)
{
    std::string root = dir_;
    // Five components of 200 characters and their slashes come to 1005. With the 26 characters of
    // a slash and the file name that is over 1024 even before the scratch path is counted, while
    // each component stays short enough for the file system to accept.
    for (int i = 0; i < 5; ++i) root += "/" + std::string(200, 'r');
    savestate_configure(root.c_str(), kBios, kEntry, "scph1001", 0);
    char path[2048];
    // The array is larger than the size stated, so the refusal comes from the 1024 passed in and
    // not from the array.
    ASSERT_EQ(savestate_slot_path(3, path, 1024), 0);
    hear_refusals_and_notes();
    cpu_.pc = 0x80010000;
    // The request itself is accepted, since it checks the slot number and not the name; the
    // missing name turns up only when the poll comes to write the file.
    ASSERT_EQ(savestate_request_save(3), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010040);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_take_save_failed(), 1) << err;
    EXPECT_EQ(savestate_last_save_pc(), 0u);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0], (std::array<int32_t, 3>{0, 3, 0}));
    SavestateStatus status{};
    savestate_get_status(&status);
    EXPECT_EQ(status.last_ok, 0);
}

// A named save whose manifest cannot be made (the input route it would name
// cannot be read; a fresh process has no digest of it yet) is a failed save.
TEST_F(SlotRequestsDeathTest, ANamedSaveWithoutItsManifestFails)
{
    // A digest of the route made earlier in the same process would hide the missing file, so the
    // test needs a process that has made none.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The state file is written first and the manifest after it. When the manifest cannot be made
    // the request is reported as failed, yet the state file exists and the last save PC is set,
    // which is why the child looks at all of these. The variable is set in the child only, so the
    // parent's environment does not change.
    EXPECT_EXIT(
        {
            savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
            ::setenv("PSX_INPUT_ROUTE_FILE", (dir_ + "/missing-route.bin").c_str(), 1);
            const std::string named = dir_ + "/named.pst";
            cpu_.pc = 0x80010000;
            const bool asked = savestate_request_save_path(named.c_str(), 4) == 1;
            if (asked) savestate_poll(&cpu_, 0x80010040);
            const bool ok = asked && savestate_take_save_failed() == 1 && fs::exists(named) &&
                            !fs::exists(named + ".json") && savestate_last_save_pc() == 0x80010040u;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0), "save refused: cannot hash the input route");
}

// While a mod function runs, guest time is frozen or the mods cannot be
// captured, the poll waits and says what for; the save is made at the first

// Before the first configuration (a fresh process): the player hears "not
// yet" for a slot, an in-memory load is refused quietly, and the log has the note.
TEST(SlotFilesDeathTest, RequestsBeforeTheFirstConfigurationAreRefused)
{
    // Needs a process in which savestate_configure has not run, so that the initial values of the
    // status and the flags can be read as well.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The pattern is anchored at both ends, so it covers all the child writes to stderr. The note
    // follows each of the first three refusals; it is then set to null, and the fourth stands
    // alone. The refusal count stays at 2 over the in-memory load, which is how its silence
    // towards the player shows.
    EXPECT_EXIT(
        {
            // A fresh process starts with nothing to report.
            SavestateStatus status{};
            savestate_get_status(&status);
            char json[256];
            uint8_t* image = nullptr;
            size_t size = 0;
            bool ok = savestate_take_load_completed() == 0 && savestate_take_load_failed() == 0 &&
                      savestate_take_save_failed() == 0 && savestate_last_save_pc() == 0 &&
                      savestate_take_anchor(&image, &size) == 0 && !image && savestate_pending() == 0 &&
                      status.generation == 0 && status.pending == 0 && status.last_ok == 0 &&
                      status.last_load == 0 && status.last_slot == -1 &&
                      savestate_status_json(json, sizeof json) > 0 &&
                      std::strcmp(json, "\"generation\":0,\"pending\":0,\"last_ok\":0,\"last_op\":\"save\","
                                        "\"last_slot\":-1,\"polls\":0,\"wait\":\"\"") == 0;
            hear_refusals_and_notes();
            static const uint8_t byte = 0;
            savestate_set_unconfigured_note("note: no game yet");
            ok = ok && savestate_request_save(3) == 0 && g_refusal.count == 1 && g_refusal.op == 0 &&
                      g_refusal.slot == 3 && g_refusal.text == "Save states are not available yet";
            ok = ok && savestate_request_load(4) == 0 && g_refusal.count == 2 && g_refusal.op == 1 &&
                 g_refusal.slot == 4;
            ok = ok && savestate_request_load_blob_protocol(&byte, 1) == 0 && g_refusal.count == 2;
            savestate_set_unconfigured_note(nullptr);
            ok = ok && savestate_request_save(5) == 0 && savestate_pending() == 0;
            _exit(ok ? 0 : 1);
        },
        testing::ExitedWithCode(0),
        "^savestate: not configured\nnote: no game yet\nsavestate: not configured\nnote: no game yet\n"
        "savestate: load_blob .* not configured\nnote: no game yet\nsavestate: not configured\n$");
}

// poll free of all three.
TEST_F(SlotFiles, ThePollWaitsAndSaysWhatFor)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    cpu_.pc = 0x80010000;
    // The generation and the last result carry over from earlier tests in the process, so they are
    // read first and later values are compared against them.
    SavestateStatus before{};
    savestate_get_status(&before);
    ASSERT_EQ(savestate_request_save(3), 1);
    auto json = [] {
        char text[512];
        EXPECT_GT(savestate_status_json(text, sizeof text), 0);
        return std::string(text);
    };
    // Spells out the whole status text, so a renamed or reordered field fails too. The op and slot
    // are fixed, because every request in this part is a save of slot 3.
    auto expected = [&](int32_t generation, int pending, int last_ok, int polls, const char* wait) {
        char text[512];
        std::snprintf(text, sizeof text,
                      "\"generation\":%d,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"save\",\"last_slot\":3,"
                      "\"polls\":%d,\"wait\":\"%s\"",
                      generation, pending, last_ok, polls, wait);
        return std::string(text);
    };
    // Nothing has polled yet: the count starts at 0 with the new request, and until the first poll
    // the reason for waiting is the next boundary.
    EXPECT_EQ(json(), expected(before.generation, 1, before.last_ok, 0, "boundary"));
    EXPECT_NE(g_psx_poll_wanted & PSX_POLL_SAVESTATE, 0) << "the safe points are asked to poll";
    // A copy of the services before any is replaced, used to undo the replacement after each wait.
    const PsxModServices mods = g_mod_services;
    // Each entry holds the save back for one reason and gives the word the status must then show.
    // All four polls pass a usable hint, so it is not a missing PC that keeps the save from being
    // made.
    const struct {
        const char* wait;
        void (*set)();
    } waits[] = {
        {"mod_callback", [] { g_mod_services.psx_mod_function_entry_active = [] { return int32_t(1); }; }},
        {"host_continuation", [] { g_psx_guest_time_frozen = 1; }},
        {"mod_snapshot", [] { g_mod_snapshot_services.psx_mod_snapshot_ready = [] { return 0; }; }},
        // A host call under way: the resume point is good, but no safe point.
        {"resume_pc", [] { psx_snapshot_host_call_begin(); }},
    };
    int polls = 0;
    // Everything is undone after each poll, whichever entry was set, so exactly one reason holds
    // at a time. The request stays queued throughout, and after the four turns polls is 4.
    for (const auto& w : waits) {
        w.set();
        savestate_poll(&cpu_, 0x80010040);
        ++polls;
        EXPECT_EQ(savestate_pending(), 1) << w.wait;
        EXPECT_EQ(json(), expected(before.generation, 1, before.last_ok, polls, w.wait));
        g_mod_services = mods;
        g_psx_guest_time_frozen = 0;
        mod_snapshot_services_reset_defaults();
        psx_snapshot_host_call_reset();
    }
    EXPECT_EQ(savestate_slot_exists(3), 0);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010040);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_slot_exists(3), 1);
    // The poll that makes the save counts too, so polls ends at 5. The generation moves on by one,
    // pending drops to 0 and the reason is empty.
    EXPECT_EQ(json(), expected(before.generation + 1, 0, 1, polls + 1, ""));
    // The request bit is cleared with the queue, or the guest would go on being asked to poll for
    // nothing.
    EXPECT_EQ(g_psx_poll_wanted & PSX_POLL_SAVESTATE, 0);
    const std::string done = json();
    // The buffer has as many bytes as the text has characters, which leaves none for the
    // terminating zero. With one more byte it fits, and the result is the length without that
    // zero.
    std::vector<char> exact(done.size());
    EXPECT_EQ(savestate_status_json(exact.data(), exact.size()), 0) << "no room for the zero";
    exact.resize(done.size() + 1);
    EXPECT_EQ(savestate_status_json(exact.data(), exact.size()), int32_t(done.size()));
    savestate_poll(&cpu_, 0x80010040);
    EXPECT_EQ(json(), done) << "a poll with nothing queued does nothing";
    ASSERT_EQ(savestate_request_save(3), 1);
    // A poll without a CPU neither makes nor fails the save, so the request is still there to be
    // cancelled.
    savestate_poll(nullptr, 0x80010040);
    EXPECT_EQ(savestate_pending(), 1) << "no machine, no save";
    savestate_cancel_queued();
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(savestate_take_save_failed(), 0) << "taken once";
    // The queue is empty by now, so this cancel must not raise a flag; only dropping a request
    // that really waits counts as a failure.
    savestate_cancel_queued();
    EXPECT_EQ(savestate_take_save_failed(), 0) << "nothing was queued";
    EXPECT_EQ(savestate_take_load_failed(), 0);

    // A load waits while a host call is under way (no safe point) and runs
    // once it ends; the image names another BIOS, so running means refused.
    Bytes image = save(true);
    put32(image, 8, kBios ^ 1);
    // The request is refused when the HLE scheduler is off, and the part inside is then left out.
    if (savestate_request_load_blob_protocol(image.data(), image.size())) {
        hear_refusals_and_notes();
        psx_snapshot_host_call_begin();
        savestate_poll(&cpu_, 0x80010040);
        EXPECT_EQ(savestate_pending(), 1) << "no load during a host call";
        EXPECT_EQ(savestate_take_load_failed(), 0);
        psx_snapshot_host_call_end();
        testing::internal::CaptureStderr();
        savestate_poll(&cpu_, 0x80010040);
        testing::internal::GetCapturedStderr();
        EXPECT_EQ(savestate_pending(), 0);
        EXPECT_EQ(savestate_take_load_failed(), 1) << "the load ran once the call ended";
    }
    savestate_get_status(nullptr);  // no record to fill, and no harm
    // Eight bytes are far too few for the text, so the answer is 0; the same goes for a missing
    // buffer and for a size of 0.
    char tiny[8];
    EXPECT_EQ(savestate_status_json(tiny, sizeof tiny), 0);
    EXPECT_EQ(savestate_status_json(nullptr, 512), 0);
    EXPECT_EQ(savestate_status_json(tiny, 0), 0);
}

// A named save writes the state and a manifest binding it to the return it was
// asked at and the RAM it holds; a second save to the same name, or one that
// cannot be written, fails and leaves the first alone.
TEST_F(SlotFiles, ANamedSaveWritesTheStateAndItsManifestOnce)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    const std::string path = dir_ + "/named.pst";
    cpu_.pc = 0x80010000;
    psx_write_word(0x80003000, 0x13572468);
    // Works out the digest expected in the manifest by itself: each byte is combined by exclusive
    // or, then the sum is multiplied, in address order, over at most the first 2 MiB. The word at
    // 0x80003000 is written before this, so it is covered.
    uint64_t digest = 0xCBF29CE484222325ull;
    {
        const uint8_t* ram = memory_get_ram_ptr();
        const size_t n = std::min<size_t>(memory_get_ram_bytes(), 2u << 20);
        for (size_t i = 0; i < n; ++i) digest = (digest ^ ram[i]) * 0x100000001B3ull;
    }
    hear_refusals_and_notes();
    SavestateStatus before{};
    savestate_get_status(&before);
    ASSERT_EQ(savestate_request_save_path(path.c_str(), 7), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010040);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_pending(), 0) << err;
    EXPECT_EQ(savestate_take_save_failed(), 0) << err;
    EXPECT_EQ(savestate_last_save_pc(), 0x80010040u);
    EXPECT_TRUE(g_notes.empty()) << "a named save is not a player's slot";
    const Bytes state = read_file(path);
    // The word is wiped before the image is loaded back, so that finding 0x13572468 again can only
    // come from the file.
    psx_write_word(0x80003000, 0);
    ASSERT_EQ(boot_state_load_buffer_quiet(state.data(), state.size(), kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(psx_read_word(0x80003000), 0x13572468u);
    // The saved PC is the hint given to the poll, not the 0x80010000 the CPU held when the save
    // was asked for.
    EXPECT_EQ(cpu_.pc, 0x80010040u);
    std::ifstream in(path + ".json");
    const std::string manifest((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    char ram_line[64];
    std::snprintf(ram_line, sizeof ram_line, "\"ram_digest\": \"%016llX\"", (unsigned long long)digest);
    // Each line is looked for in the form it has in the manifest. The digest is always 16
    // uppercase hex digits with leading zeros, and the checksum and entry are decimal numbers.
    for (const std::string& line : {std::string("\"frame\": 7,"), std::string(ram_line),
                                    "\"bios_checksum\": " + std::to_string(kBios) + ",",
                                    "\"entry_pc\": " + std::to_string(kEntry) + ",",
                                    "\"state_bytes\": " + std::to_string(state.size()) + ","})
        EXPECT_NE(manifest.find(line), std::string::npos) << line << "\n" << manifest;
    SavestateStatus status{};
    savestate_get_status(&status);
    EXPECT_EQ(status.last_ok, 1);
    // Exactly one step: the state and its manifest count as a single save.
    EXPECT_EQ(status.generation, before.generation + 1);
    EXPECT_EQ(status.last_slot, -2) << "a named save's slot";

    // The same name again: refused by its manifest, the state unchanged.
    cpu_.pc = 0x80010000;
    psx_write_word(0x80003000, 0x99);
    ASSERT_EQ(savestate_request_save_path(path.c_str(), 8), 1);
    testing::internal::CaptureStderr();
    // Memory and hint both differ from the first save, so if the state were written again the
    // comparison of the file with its earlier bytes would show it.
    savestate_poll(&cpu_, 0x80010080);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_take_save_failed(), 1) << err;
    EXPECT_NE(err.find("[tas-stateio] save refused: manifest " + path + ".json exists at return 8"),
              std::string::npos)
        << err;
    EXPECT_EQ(read_file(path), state);
    // A failed save clears the last save PC, so 0 here also shows that the value from the first
    // save is not kept.
    EXPECT_EQ(savestate_last_save_pc(), 0u);
    savestate_get_status(&status);
    EXPECT_EQ(status.last_ok, 0);

    // A name in a missing folder: the state cannot be written.
    const std::string lost = dir_ + "/missing/named.pst";
    ASSERT_EQ(savestate_request_save_path(lost.c_str(), 9), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010080);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_take_save_failed(), 1) << err;
    EXPECT_NE(err.find("[tas-stateio] save failed at return 9"), std::string::npos) << err;
    // The state comes before the manifest, so when the state cannot be written there must be no
    // manifest describing it.
    EXPECT_FALSE(fs::exists(lost + ".json"));
    EXPECT_TRUE(g_notes.empty());

    // Slot -2 is a named save's own mark, not a slot: asked for as a slot
    // after a named request was cancelled, it is refused and the name the
    // cancelled request held is never written.
    const std::string dropped = dir_ + "/dropped.pst";
    ASSERT_EQ(savestate_request_save_path(dropped.c_str(), 11), 1);
    savestate_cancel_queued();
    EXPECT_EQ(savestate_take_save_failed(), 1);
    EXPECT_EQ(savestate_request_save(-2), 0);
    EXPECT_EQ(savestate_request_save_protocol(-2), 0);
    EXPECT_EQ(savestate_request_load(-2), 0);
    EXPECT_EQ(savestate_request_load_protocol(-2), 0);
    EXPECT_EQ(savestate_pending(), 0);
    // With nothing queued this poll must do nothing; if the refused requests had slipped through
    // with slot -2, it would write to the name left from the cancelled one.
    savestate_poll(&cpu_, 0x80010040);
    EXPECT_FALSE(fs::exists(dropped));
    EXPECT_FALSE(fs::exists(dropped + ".json"));

    // With 8 MiB of RAM the manifest's digest still covers the first 2 MiB.
    psx_mod_set_main_ram_8mb(1);
    // The larger size takes effect only when memory is set up again, and the check that follows
    // makes sure that it did.
    machine_memory_init_file(bios_);
    ASSERT_EQ(memory_get_ram_bytes(), 8u << 20);
    // This address lies 3 MiB into memory, past the part the digest covers, so that the machine
    // really differs above the 2 MiB line.
    psx_write_word(0x80300000, 0x77777777);
    uint64_t low = 0xCBF29CE484222325ull;
    // The bound is fixed here instead of taken from the memory size, which would give 8 MiB and a
    // different digest.
    for (size_t i = 0; i < (2u << 20); ++i) low = (low ^ memory_get_ram_ptr()[i]) * 0x100000001B3ull;
    const std::string big = dir_ + "/big.pst";
    ASSERT_EQ(savestate_request_save_path(big.c_str(), 10), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010040);
    err = testing::internal::GetCapturedStderr();
    // The request for 8 MiB is dropped first and memory is then set up again, which brings back
    // the usual size before anything else uses the machine.
    psx_ram_reset_size_request();
    machine_memory_init_file(bios_);
    EXPECT_EQ(savestate_take_save_failed(), 0) << err;
    std::ifstream big_in(big + ".json");
    const std::string big_manifest((std::istreambuf_iterator<char>(big_in)), std::istreambuf_iterator<char>());
    std::snprintf(ram_line, sizeof ram_line, "\"ram_digest\": \"%016llX\"", (unsigned long long)low);
    EXPECT_NE(big_manifest.find(ram_line), std::string::npos) << big_manifest;
}

// A slot file cut short or with a wrong section count is refused at the poll:
// the player is told, the machine is as it was and the file is kept as found.
TEST_F(SlotFiles, ABrokenSlotFileIsRefusedAtThePollAndKept)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    cpu_.pc = 0x80010000;
    const Bytes good = save(true);
    ASSERT_EQ(savestate_write_slot(3, good.data(), good.size()), 1);
    char path[1024];
    ASSERT_TRUE(savestate_slot_path(3, path, sizeof path));
    psx_write_word(0x80003000, 0x5A5A5A5A);
    // A register value of its own lets the test check the CPU directly, besides the digests taken
    // on the next line.
    cpu_.gpr[3] = 77;
    const uint32_t digest = netplay_core_digest(&cpu_), av = netplay_av_digest();
    // Half of the file keeps the header at its start but loses the later part of the contents, so
    // the damage is not in the first bytes.
    Bytes cut(good.begin(), good.begin() + long(good.size() / 2));
    Bytes extra_section = good;
    // Offset 28 holds the number of sections. Adding one makes the header promise a section that
    // the bytes do not contain.
    put32(extra_section, 28, savestate_test::le32(good, 28) + 1);
    Bytes other_bios = good;
    put32(other_bios, 8, kBios ^ 1);
    // The two kinds of damage go through the two kinds of slot load, one as a player's and one as
    // a protocol load. The table refers to the images and does not copy them, so they have to
    // outlive it.
    const struct {
        const char* what;
        const Bytes& bytes;
        bool protocol;
    } cases[] = {{"cut short", cut, false}, {"one section too many", extra_section, true}};
    for (const auto& c : cases) {
        write_file(path, c.bytes);
        hear_refusals_and_notes();
        if (c.protocol) {
            // A protocol load drops an in-memory image queued before it.
            if (!savestate_request_load_blob_protocol(other_bios.data(), other_bios.size()))
                GTEST_SKIP() << "loads need the HLE scheduler";
            // Had the in-memory image stayed queued, the log would name a blob instead of slot 3
            // and the note would carry slot -1.
            ASSERT_EQ(savestate_request_load_protocol(3), 1);
        } else if (!savestate_request_load(3)) {
            GTEST_SKIP() << "loads need the HLE scheduler";
        }
        testing::internal::CaptureStderr();
        savestate_poll(&cpu_, 0x80010000);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(savestate_pending(), 0) << c.what;
        EXPECT_EQ(savestate_take_load_failed(), 1) << c.what;
        EXPECT_EQ(savestate_take_load_completed(), 0) << c.what;
        EXPECT_NE(err.find("savestate: LOAD FAILED slot 3 (" + std::string(path) + ")"), std::string::npos)
            << c.what << "\n" << err;
        ASSERT_EQ(g_notes.size(), 1u) << c.what;
        EXPECT_EQ(g_notes[0], (std::array<int32_t, 3>{1, 3, 0})) << c.what;
        EXPECT_EQ(netplay_core_digest(&cpu_), digest) << c.what;
        EXPECT_EQ(netplay_av_digest(), av) << c.what;
        EXPECT_EQ(cpu_.gpr[3], 77u) << c.what;
        // The file is compared with the damaged bytes, not the good ones: a refused load neither
        // repairs nor removes it.
        EXPECT_EQ(read_file(path), c.bytes) << c.what;
        SavestateStatus status{};
        savestate_get_status(&status);
        EXPECT_EQ(status.last_ok, 0) << c.what;
        EXPECT_EQ(status.last_load, 1) << c.what;
        EXPECT_EQ(status.last_slot, 3) << c.what;
    }

    // A quiet in-memory load that fails tells nobody; the machine stays.
    hear_refusals_and_notes();
    // The image is complete but names another BIOS, so it fails when it is run and not when it is
    // asked for.
    ASSERT_EQ(savestate_request_load_blob_quiet(other_bios.data(), other_bios.size()), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_take_load_failed(), 1) << err;
    EXPECT_NE(err.find("savestate: LOAD FAILED blob (" + std::to_string(other_bios.size()) + " bytes"),
              std::string::npos)
        << err;
    EXPECT_TRUE(g_notes.empty());
    EXPECT_EQ(netplay_core_digest(&cpu_), digest);
    SavestateStatus status{};
    savestate_get_status(&status);
    // The slot 3 here is left over from the loop above; a load from memory sets the result but not
    // the slot.
    EXPECT_EQ(status.last_slot, 3) << "an in-memory load is no slot's";
    EXPECT_EQ(status.last_ok, 0);
    // A player's slot load leaves an in-memory load queued before it in place.
    ASSERT_EQ(savestate_request_load_blob_quiet(other_bios.data(), other_bios.size()), 1);
    // The request returns 1 although the image queued before it keeps its place. The poll then
    // runs the image, which the log shows by naming a blob.
    ASSERT_EQ(savestate_request_load(3), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010000);
    const std::string kept = testing::internal::GetCapturedStderr();
    EXPECT_NE(kept.find("savestate: LOAD FAILED blob"), std::string::npos) << kept;
    EXPECT_EQ(savestate_take_load_failed(), 1);
    // The next slot load is the player's again: the frontend hears of it once.
    const auto slot_load_is_noted = [&] {
        ASSERT_EQ(savestate_request_load(3), 1);
        testing::internal::CaptureStderr();
        savestate_poll(&cpu_, 0x80010000);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(g_notes.size(), 1u);
        EXPECT_EQ(g_notes[0], (std::array<int32_t, 3>{1, 3, 0}));
    };
    slot_load_is_noted();
    EXPECT_EQ(savestate_take_load_failed(), 1);
    // So is the slot load after a quiet in-memory load that was cancelled.
    ASSERT_EQ(savestate_request_load_blob_quiet(other_bios.data(), other_bios.size()), 1);
    savestate_cancel_queued();
    g_notes.clear();
    slot_load_is_noted();
}

// A machine whose mods cannot be captured: a slot save, a named save and an
// anchor each fail and say so, and a load fails before it touches the machine
// (no rollback image can be taken). A new request clears the failure it follows.
TEST_F(SlotFiles, AFailedCaptureFailsSavesAnchorsAndLoadsSafely)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    cpu_.pc = 0x80010000;
    // Taken while the mods can still be captured, since the loads further down need an intact
    // image and an intact slot file.
    const Bytes good = save();
    ASSERT_EQ(savestate_write_slot(3, good.data(), good.size()), 1);
    const Bytes slot_bytes = read_file(dir_ + "/scph1001/state_80010000_slot03.pst");
    PsxModSnapshotServices mods = g_mod_snapshot_services;
    // A capture that gives no buffer and answers 0. Saves need it for the mods' part of the image,
    // and loads need it for the rollback image.
    mods.psx_mod_snapshot_capture = [](uint8_t** buffer, size_t* length) {
        *buffer = nullptr;
        *length = 0;
        return 0;
    };
    mod_snapshot_services_install(&mods);
    psx_write_word(0x80003000, 0x5A5A5A5A);
    // Taken after the write, so a load that changed memory and failed to put it back would be
    // noticed.
    const uint32_t digest = netplay_core_digest(&cpu_);
    hear_refusals_and_notes();

    ASSERT_EQ(savestate_request_save(4), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010040);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_pending(), 0) << err;
    EXPECT_EQ(savestate_take_save_failed(), 1) << err;
    EXPECT_NE(err.find("savestate: SAVE FAILED slot 4 @ pc=0x80010040"), std::string::npos) << err;
    EXPECT_EQ(savestate_slot_exists(4), 0);
    // No image was made, so no PC is reported, although the log line does name the hint the save
    // was tried at.
    EXPECT_EQ(savestate_last_save_pc(), 0u);
    ASSERT_EQ(g_notes.size(), 1u);
    EXPECT_EQ(g_notes[0], (std::array<int32_t, 3>{0, 4, 0}));

    const std::string named = dir_ + "/named.pst";
    ASSERT_EQ(savestate_request_save_path(named.c_str(), 5), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010040);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_take_save_failed(), 1) << err;
    EXPECT_NE(err.find("[tas-stateio] save failed at return 5"), std::string::npos) << err;
    EXPECT_FALSE(fs::exists(named));
    EXPECT_FALSE(fs::exists(named + ".json"));

    if (psx_hle_scheduler_enabled()) {
        // The same failure seen through an anchor: the save flag is raised and the anchor's own
        // result is -1 with no image, while the player hears nothing.
        ASSERT_EQ(savestate_request_anchor(), 1);
        testing::internal::CaptureStderr();
        savestate_poll(&cpu_, 0x80010040);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(savestate_pending(), 0) << err;
        EXPECT_EQ(savestate_take_save_failed(), 1) << err;
        uint8_t* image = nullptr;
        size_t size = 0;
        EXPECT_EQ(savestate_take_anchor(&image, &size), -1);
        EXPECT_EQ(image, nullptr);
        EXPECT_EQ(g_notes.size(), 1u) << "an anchor is quiet";
        EXPECT_EQ(savestate_request_anchor(), 1) << "a failed anchor can be asked for again";
        savestate_cancel_queued();
        savestate_take_save_failed();
        savestate_take_anchor(&image, &size);

        // An anchor saved whose reload cannot begin (its rollback capture
        // fails) fails as a whole, keeps nothing, and frees the queue.
        static int s_captures;
        // The static keeps its value when the tests are repeated within one process, so it is set
        // to 0 each time.
        s_captures = 0;
        PsxModSnapshotServices once = mods;
        once.psx_mod_snapshot_capture = [](uint8_t** buffer, size_t* length) {
            *buffer = nullptr;
            *length = 0;
            // The first call answers yes with an empty snapshot, which lets the anchor's save
            // pass; the second, for the rollback of its reload, answers no.
            return s_captures++ == 0 ? 1 : 0;
        };
        mod_snapshot_services_install(&once);
        ASSERT_EQ(savestate_request_anchor(), 1);
        testing::internal::CaptureStderr();
        savestate_poll(&cpu_, 0x80010040);
        err = testing::internal::GetCapturedStderr();
        // One capture for the save and one for the rollback. A count of 1 would mean the save had
        // failed already and the reload was never tried.
        EXPECT_EQ(s_captures, 2) << err;
        EXPECT_EQ(savestate_pending(), 0) << err;
        EXPECT_EQ(savestate_take_anchor(&image, &size), -1) << err;
        // The failure has been taken, so this cancel must find nothing; a -1 from the next take
        // would mean that part of the anchor was still queued.
        savestate_cancel_queued();
        EXPECT_EQ(savestate_take_anchor(&image, &size), 0) << "nothing of it is left to cancel";
        EXPECT_EQ(savestate_request_save(4), 1) << "the queue is free";
        savestate_cancel_queued();
        savestate_take_save_failed();
        savestate_take_load_failed();
        // Back to the services that fail every capture, which the load below needs in order to
        // fail at its very first step.
        mod_snapshot_services_install(&mods);

        ASSERT_EQ(savestate_request_load(3), 1);
        testing::internal::CaptureStderr();
        savestate_poll(&cpu_, 0x80010000);
        err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(savestate_pending(), 0) << err;
        EXPECT_NE(err.find("savestate: LOAD FAILED slot 3 (cannot capture rollback)"), std::string::npos) << err;
        // The first note is the failed save of slot 4 from the start of the test. The named save
        // and the anchors in between added none.
        ASSERT_EQ(g_notes.size(), 2u);
        EXPECT_EQ(g_notes[1], (std::array<int32_t, 3>{1, 3, 0}));
        EXPECT_EQ(netplay_core_digest(&cpu_), digest);
        EXPECT_EQ(read_file(dir_ + "/scph1001/state_80010000_slot03.pst"), slot_bytes);
        // The failure is not taken; each new request clears it.
        ASSERT_EQ(savestate_request_load(3), 1);
        // The flag is 0 because a new request starts without the failure of an earlier one; the
        // cancel after it then raises the flag for the new request's own sake.
        EXPECT_EQ(savestate_take_load_failed(), 0);
        savestate_cancel_queued();
        ASSERT_EQ(savestate_take_load_failed(), 1);
        EXPECT_EQ(savestate_take_load_failed(), 0) << "taken once";
        ASSERT_EQ(savestate_request_load(3), 1);
        testing::internal::CaptureStderr();
        // This load fails and its flag is left standing on purpose of the next check: the request
        // for an in-memory load, not a take, has to clear it.
        savestate_poll(&cpu_, 0x80010000);
        testing::internal::GetCapturedStderr();
        ASSERT_EQ(savestate_request_load_blob_quiet(good.data(), good.size()), 1);
        EXPECT_EQ(savestate_take_load_failed(), 0);
        savestate_cancel_queued();
        savestate_take_load_failed();
    }
    ASSERT_EQ(savestate_request_save(4), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010040);
    testing::internal::GetCapturedStderr();
    // The save before it failed and nobody took the flag, so the 0 that follows is the work of
    // this request. The cancel then raises the flag again, and the last take clears it.
    ASSERT_EQ(savestate_request_save(4), 1);
    EXPECT_EQ(savestate_take_save_failed(), 0) << "a new save clears the last failure";
    savestate_cancel_queued();
    savestate_take_save_failed();
}

TEST_F(SlotFiles, SaveAtThePollWritesTheSlotAndItsThumbnailUnderTheCurrentDisc)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    cpu_.pc = 0x80010000;
    psx_write_word(0x80003000, 0x11111111);
    hear_refusals_and_notes();
    // A residency file of an earlier save goes when the new state has none.
    const std::string residency = dir_ + "/scph1001/state_80010000_slot03.hdres";
    // Eight bytes stand in for the side file of an earlier save. Nothing provides residency in
    // this test, so the save has to remove it, or a later load would apply it to the wrong state.
    write_file(residency, Bytes(8, 1));
    testing::internal::CaptureStderr();
    ASSERT_EQ(savestate_request_save(3), 1);
    savestate_poll(&cpu_, 0x80010040);
    std::string err = testing::internal::GetCapturedStderr();
    ASSERT_EQ(g_notes.size(), 1u) << err;
    EXPECT_EQ(g_notes[0], (std::array<int32_t, 3>{0, 3, 1}));
    EXPECT_FALSE(fs::exists(residency));
    EXPECT_EQ(savestate_pending(), 0) << err;
    EXPECT_EQ(savestate_take_save_failed(), 0) << err;
    // The hint wins over the CPU's own PC, which is 0x80010000 here.
    EXPECT_EQ(savestate_last_save_pc(), 0x80010040u);
    savestate_cancel_queued();
    EXPECT_EQ(savestate_last_save_pc(), 0u) << "a cancel forgets the last save's PC";
    char path[1024];
    ASSERT_TRUE(savestate_slot_path(3, path, sizeof path));
    EXPECT_NE(err.find("savestate: SAVED slot 3 @ pc=0x80010040 -> " + std::string(path)), std::string::npos) << err;
    EXPECT_EQ(name(3, 0), "scph1001/state_80010000_slot03.pst");
    EXPECT_EQ(savestate_slot_exists(3), 1);
    // The neighbouring slots are looked at too, which would catch a slot number that is off by one
    // when the file is named.
    EXPECT_EQ(savestate_slot_exists(2), 0);
    EXPECT_EQ(savestate_slot_exists(4), 0);
    char message[256];
    EXPECT_EQ(savestate_slot_compatible(3, message, sizeof message), 1) << message;
    // A thumbnail is 128 by 96 pixels with 32 bits each. The reader takes exactly that size and
    // refuses any other, even where only one side differs.
    std::vector<uint32_t> thumb(128 * 96, 0);
    EXPECT_EQ(savestate_read_thumb(3, thumb.data(), 64, 48), 0);
    ASSERT_EQ(savestate_read_thumb(3, thumb.data(), 128, 96), 1);
    // Every pixel has its top byte at 0xFF. The array was filled with zeros, so this also shows
    // that all 12288 of them were written.
    for (uint32_t p : thumb) ASSERT_EQ(p >> 24, 0xFFu);
    EXPECT_EQ(savestate_read_thumb(4, thumb.data(), 128, 96), 0);
    EXPECT_EQ(savestate_read_thumb(3, nullptr, 128, 96), 0);
    EXPECT_EQ(savestate_read_thumb(3, thumb.data(), 128, 48), 0);
    EXPECT_EQ(savestate_read_thumb(3, thumb.data(), 64, 96), 0);
    EXPECT_EQ(savestate_read_thumb(13, thumb.data(), 128, 96), 0);
    {
        char thumb_path[1024];
        ASSERT_TRUE(slot_file_path(3, savestate_disc_scope(), "thumb", thumb_path, sizeof thumb_path));
        const Bytes good = read_file(thumb_path);
        // One byte short must be refused, and so must a file of the right size that holds only
        // zeros, so the size alone does not make a thumbnail. The good bytes are put back
        // afterwards.
        write_file(thumb_path, Bytes(good.begin(), good.end() - 1));
        EXPECT_EQ(savestate_read_thumb(3, thumb.data(), 128, 96), 0) << "a short thumbnail";
        write_file(thumb_path, Bytes(good.size(), 0));
        EXPECT_EQ(savestate_read_thumb(3, thumb.data(), 128, 96), 0) << "a thumbnail of zeros";
        write_file(thumb_path, good);
    }
    uint8_t* none = nullptr;
    size_t none_size = 0;
    // Both outputs are required: without a place for the image or for its size the read returns 0.
    EXPECT_EQ(savestate_read_slot(3, nullptr, &none_size), 0);
    EXPECT_EQ(savestate_read_slot(3, &none, nullptr), 0);
    SavestateStatus status{};
    savestate_get_status(&status);
    EXPECT_EQ(status.last_ok, 1);
    EXPECT_EQ(status.last_load, 0);
    EXPECT_EQ(status.last_slot, 3);

    // A second save replaces the slot; the image it holds is the newer machine.
    uint8_t* first = nullptr;
    size_t first_len = 0;
    // The first image is kept in its own buffer, so the file can be replaced and the two compared
    // afterwards. Both buffers are freed by the test.
    ASSERT_EQ(savestate_read_slot(3, &first, &first_len), 1);
    psx_write_word(0x80003000, 0x22222222);
    testing::internal::CaptureStderr();
    ASSERT_EQ(savestate_request_save(3), 1);
    savestate_poll(&cpu_, 0x80010040);
    err = testing::internal::GetCapturedStderr();
    uint8_t* second = nullptr;
    size_t second_len = 0;
    ASSERT_EQ(savestate_read_slot(3, &second, &second_len), 1);
    EXPECT_FALSE(first_len == second_len && std::memcmp(first, second, first_len) == 0);
    // Clears the word in the running machine, so the 0x22222222 read after the load has to come
    // from the second image.
    psx_write_word(0x80003000, 0);
    ASSERT_EQ(boot_state_load_buffer_quiet(second, second_len, kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(psx_read_word(0x80003000), 0x22222222u);
    EXPECT_EQ(cpu_.pc, 0x80010040u);
    std::free(first);
    std::free(second);

    // The quick slot and a disc of a multi-disc game have names of their own.
    savestate_set_disc_scope(2);
    testing::internal::CaptureStderr();
    // Slot 12 on disc 2 puts both special parts into one name, state_80010000_disc2_quick. The
    // same slot without a disc must not appear.
    ASSERT_EQ(savestate_request_save(12), 1);
    savestate_poll(&cpu_, 0x80010040);
    err = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(fs::exists(dir_ + "/scph1001/state_80010000_disc2_quick.pst")) << err;
    EXPECT_TRUE(fs::exists(dir_ + "/scph1001/state_80010000_disc2_quick.thumb")) << err;
    EXPECT_FALSE(fs::exists(dir_ + "/scph1001/state_80010000_quick.pst"));

    // Without a hint the save is made only at the CPU's own PC.
    savestate_set_disc_scope(0);
    cpu_.pc = 0x80010100;
    testing::internal::CaptureStderr();
    ASSERT_EQ(savestate_request_save(5), 1);
    // The hint is 0, so the save falls back to the CPU's PC, 0x80010100, and the log says so.
    savestate_poll(&cpu_, 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_pending(), 0) << err;
    EXPECT_EQ(savestate_last_save_pc(), 0x80010100u) << err;
    EXPECT_NE(err.find("savestate: slot 5 resume_pc was 0 — using fallback pc=0x80010100"), std::string::npos)
        << err;
    cpu_.pc = 0;
    cpu_.gpr[31] = 0x80010200;  // resumable, but not where the CPU is
    // savestate_resolve_resume_pc would settle for the return address here. The save does not: it
    // waits, because an image resumed there would not continue where this machine stands.
    ASSERT_EQ(savestate_request_save(6), 1);
    // A load asked for behind a waiting save waits for it.
    const bool load_too = savestate_request_load(3) == 1;
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_pending(), 1) << err;
    EXPECT_EQ(savestate_slot_exists(6), 0);
    // The poll stops at the save that has to wait, so the load has neither failed nor left a line
    // in the log.
    if (load_too) {
        EXPECT_EQ(savestate_take_load_failed(), 0) << err;
        EXPECT_EQ(err.find("LOAD"), std::string::npos) << err;
    }
    savestate_cancel_queued();
    savestate_take_save_failed();
    savestate_take_load_failed();
    cpu_.gpr[31] = 0;
    cpu_.pc = 0x80010000;

    // A block set by a mod while a save waits drops that save.
    ASSERT_EQ(savestate_request_save(7), 1);
    savestate_set_title_blocked(1);
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(savestate_take_save_failed(), 1);
    // The save was dropped the moment the block was set, so this poll must write nothing; the
    // missing file is checked at the end.
    savestate_poll(&cpu_, 0x80010040);
    // Any nonzero flag counts as blocked and reads back as 1.
    for (const int32_t flag : {1, 2}) {
        savestate_set_title_blocked(flag);
        EXPECT_EQ(savestate_title_blocked(), 1) << flag;
        testing::internal::CaptureStderr();
        EXPECT_EQ(savestate_request_save(7), 0) << flag;
        testing::internal::GetCapturedStderr();
    }
    savestate_set_title_blocked(0);
    EXPECT_EQ(savestate_title_blocked(), 0);
    EXPECT_EQ(savestate_slot_exists(7), 0);
}

TEST_F(SlotFiles, ASlotSavedOnAnotherDiscOfTheSetIsOfferedFromTheNewestDisc)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    const Bytes image = save();
    const int32_t roster[] = {1, 0, -1, 2, 3, 4};  // the count given leaves disc 4 out
    // A count of 5 cuts off the last entry, which leaves 1, 2 and 3 as the real discs among the
    // entries given.
    savestate_set_disc_roster(roster, 5);
    // Writes the slot as if saved on the given disc and dates the file back by age_s seconds. It
    // leaves the disc scope on that disc, so the test has to set its own scope again before asking
    // anything.
    auto write_on = [&](int32_t disc, int32_t slot, int age_s) {
        savestate_set_disc_scope(disc);
        ASSERT_EQ(savestate_write_slot(slot, image.data(), image.size()), 1);
        char path[1024];
        ASSERT_TRUE(savestate_slot_path(slot, path, sizeof path));
        fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::seconds(age_s));
    };
    write_on(1, 5, 100);
    write_on(4, 6, 10);  // disc 4 is not in the set
    write_on(0, 7, 10);  // undated: nothing says which disc it was taken on
    write_on(1, 9, 100);
    write_on(0, 9, 10);  // a newer undated file is no disc of the set
    // From disc 2, which has no file for any of these slots, the answer has to come from the other
    // discs: slot 5 is found on disc 1, slot 6 nowhere, since its disc is not in the set, and slot
    // 7 nowhere, since its name tells no disc.
    savestate_set_disc_scope(2);
    EXPECT_EQ(savestate_slot_disc(5), 1);
    EXPECT_EQ(savestate_slot_exists(5), 1);
    EXPECT_EQ(savestate_slot_disc(6), 0);
    EXPECT_EQ(savestate_slot_exists(6), 0);
    EXPECT_EQ(savestate_slot_disc(7), 0);
    EXPECT_EQ(savestate_slot_exists(7), 0) << "an undated state is offered on no disc of a set";
    EXPECT_EQ(savestate_slot_disc(9), 1);
    // Equal times go to the earlier disc of the set; a file dated at the epoch is still a file.
    const auto date = [&](int32_t disc, int32_t slot, std::time_t when) {
        savestate_set_disc_scope(disc);
        char path[1024];
        ASSERT_TRUE(savestate_slot_path(slot, path, sizeof path));
        const struct timespec times[2] = {{when, 0}, {when, 0}};
        ASSERT_EQ(utimensat(AT_FDCWD, path, times, 0), 0);
    };
    // Disc 3 is written before disc 1, so an answer of 1 for equal times comes from the order of
    // the set and not from the order of writing.
    write_on(3, 10, 0);
    write_on(1, 10, 0);
    date(3, 10, 1700000000);
    date(1, 10, 1700000000);
    // The next call dates this file to time 0, a value that a search using 0 for "nothing found"
    // would mistake for no file.
    write_on(3, 11, 0);
    date(3, 11, 0);
    savestate_set_disc_scope(2);
    EXPECT_EQ(savestate_slot_disc(10), 1);
    EXPECT_EQ(savestate_slot_disc(11), 3);

    // Slot 5 now has a file on disc 1 that is 100 seconds old and one on disc 3 that is 50 seconds
    // old; the younger one wins although disc 1 comes first in the set.
    write_on(3, 5, 50);  // newer than disc 1's
    savestate_set_disc_scope(2);
    EXPECT_EQ(savestate_slot_disc(5), 3);
    // Only one service is replaced, and the copy puts it back right after the check, so the rest
    // of the test runs outside a match.
    const PsxHostServices host = g_host_services;
    g_host_services.psx_netplay_active = [] { return 1; };
    EXPECT_EQ(savestate_slot_disc(5), 0) << "a netplay match offers only the current disc's slots";
    g_host_services = host;
    // At 500 seconds this is the oldest of the three files for slot 5, so age cannot be why it is
    // chosen.
    write_on(2, 5, 500);  // the current disc's own file comes first, however old
    EXPECT_EQ(savestate_slot_disc(5), 2);

    // A new set replaces the old one, keeps its first eight discs, and a missing list is an empty set.
    write_on(9, 8, 10);
    savestate_set_disc_scope(2);
    // Used in three ways: all nine entries, where the ninth is dropped; the last entry alone,
    // where disc 9 becomes the whole set; and the first alone, where disc 9 is gone again.
    const int32_t nine[] = {1, 2, 3, 4, 5, 6, 7, 8, 9};
    savestate_set_disc_roster(nine, 9);
    EXPECT_EQ(savestate_slot_disc(8), 0) << "a ninth disc is past the set";
    savestate_set_disc_roster(nine + 8, 1);
    EXPECT_EQ(savestate_slot_disc(8), 9);
    savestate_set_disc_roster(nine, 1);
    EXPECT_EQ(savestate_slot_disc(8), 0) << "the earlier set is gone";
    // The count says 3 but there is no list, so the count must not be followed. Slot 5 is still
    // found, because the current disc's own file does not depend on the set.
    savestate_set_disc_roster(nullptr, 3);
    EXPECT_EQ(savestate_slot_disc(5), 2);
    EXPECT_EQ(savestate_slot_disc(8), 0);

    // A disc change follows only in a multi-disc game, and only to a real disc.
    savestate_set_disc_scope(-1);
    EXPECT_EQ(savestate_disc_scope(), 0);
    savestate_note_disc_mounted(2);
    EXPECT_EQ(savestate_disc_scope(), 0) << "a single-disc game stays unnumbered";
    savestate_set_disc_scope(1);
    // The rows build on one another. From disc 1, mounting 2 moves the scope to 2; 0 and -1 are no
    // discs and leave it there; mounting 1 brings it back.
    const int32_t mounts[][2] = {{2, 2}, {0, 2}, {-1, 2}, {1, 1}};
    for (const auto& m : mounts) {
        savestate_note_disc_mounted(m[0]);
        EXPECT_EQ(savestate_disc_scope(), m[1]) << "mounted " << m[0];
    }

    // A single-disc game never looks at other discs, even with a set left from before.
    savestate_set_disc_roster(roster, 5);
    // With scope 0 a slot has only its undated name. Slot 5 was saved on discs alone and is
    // missing now, while slot 7, written with scope 0, is back.
    savestate_set_disc_scope(0);
    EXPECT_EQ(savestate_slot_disc(5), 0);
    EXPECT_EQ(savestate_slot_exists(5), 0);
    EXPECT_EQ(savestate_slot_exists(7), 1);
}

namespace {

// The mount and refusal hooks below capture nothing, so they leave the disc asked for and the text
// shown to the player here.
int32_t g_mount_asked = 0;
std::string g_refused_text;

}  // namespace

TEST_F(SlotFiles, ALoadOfASlotSavedOnAnotherDiscAsksForItAndARefusalLeavesTheMachine)
{
    savestate_configure(dir_.c_str(), kBios, kEntry, "scph1001", 0);
    const int32_t roster[] = {1, 2};
    savestate_set_disc_roster(roster, 2);
    cpu_.pc = 0x80010000;
    savestate_set_disc_scope(2);
    const Bytes image = save();
    ASSERT_EQ(savestate_write_slot(3, image.data(), image.size()), 1);
    // The slot was written under disc 2; back on disc 1 its own name does not exist, which is what
    // makes the load look for the other disc.
    savestate_set_disc_scope(1);
    psx_write_word(0x80003000, 0x5A5A5A5A);
    // Taken before any mount is tried; the checks after each failed load compare with these same
    // values.
    const uint32_t digest = netplay_core_digest(&cpu_), av = netplay_av_digest();

    g_mount_asked = 0;
    g_refused_text.clear();
    SavestateFrontendHooks hooks = g_savestate_frontend;
    // A mount touches the machine, as a disc swap would, whether or not it
    // succeeds: what it changed is put back when the load does not complete.
    hooks.psx_frontend_savestate_mount_disc = [](int32_t disc, char* reason, size_t size) {
        g_mount_asked = disc;
        // Marks memory with the disc number, 0xD15C0002 for disc 2, so a load that did not roll
        // the mount back would change the digest.
        psx_write_word(0x80003000, 0xD15C0000u | uint32_t(disc));
        if (size) reason[0] = 0;
        return 0;
    };
    hooks.psx_frontend_on_savestate_refused = [](int32_t, int32_t, const char* text) { g_refused_text = text; };
    savestate_frontend_install(&hooks);
    if (!savestate_request_load(3)) GTEST_SKIP() << "loads need the HLE scheduler";
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010000);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_mount_asked, 2) << err;
    // The player's text counts slots from 1, so slot 3 is called Slot 4. The hook left the reason
    // empty, and the sentence after the colon is the default for that case.
    EXPECT_EQ(g_refused_text, "Slot 4 needs disc 2: this state cannot be loaded by this build");
    EXPECT_EQ(savestate_pending(), 0);
    EXPECT_EQ(savestate_take_load_failed(), 1);
    EXPECT_EQ(savestate_take_load_completed(), 0);
    EXPECT_EQ(savestate_disc_scope(), 1);
    // The mount hook overwrote 0x80003000, so equal digests here mean that the earlier contents
    // were put back and not merely left alone.
    EXPECT_EQ(netplay_core_digest(&cpu_), digest);
    EXPECT_EQ(netplay_av_digest(), av);
    SavestateStatus status{};
    savestate_get_status(&status);
    EXPECT_EQ(status.last_ok, 0);
    EXPECT_EQ(status.last_load, 1);

    // The frontend's reason, however short, is the player's.
    hooks.psx_frontend_savestate_mount_disc = [](int32_t disc, char* reason, size_t size) {
        g_mount_asked = disc;
        // One character is enough to take the place of the default sentence.
        std::snprintf(reason, size, "?");
        return 0;
    };
    savestate_frontend_install(&hooks);
    ASSERT_EQ(savestate_request_load(3), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010000);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_refused_text, "Slot 4 needs disc 2: ?");
    savestate_take_load_failed();

    // The disc mounts but its state does not load: the mount is reported failed and the disc stays.
    {
        savestate_set_disc_scope(2);
        const Bytes raw = save(true);
        ASSERT_EQ(savestate_write_slot(7, raw.data(), raw.size()), 1);
        char cut_path[1024];
        ASSERT_TRUE(savestate_slot_path(7, cut_path, sizeof cut_path));
        // Keeps the first half of the file. The header at the start survives, so the disc is still
        // asked for and the damage is met only after the mount has succeeded.
        write_file(cut_path, Bytes(raw.begin(), raw.begin() + long(raw.size() / 2)));
        savestate_set_disc_scope(1);
        static int32_t mount_result[2];
        // Set to -1 so that a result that was never reported cannot be mistaken for the 0 that
        // means failure.
        mount_result[0] = mount_result[1] = -1;
        hooks.psx_frontend_savestate_mount_disc = [](int32_t disc, char*, size_t) {
            g_mount_asked = disc;
            psx_write_word(0x80003000, 0xD15C0000u | uint32_t(disc));
            return int32_t(1);
        };
        // Called after the load with the disc and whether the state came up; 2 and 0 are expected,
        // although the mount itself succeeded.
        hooks.psx_frontend_savestate_mount_result = [](int32_t disc, int32_t ok) {
            mount_result[0] = disc;
            mount_result[1] = ok;
        };
        savestate_frontend_install(&hooks);
        ASSERT_EQ(savestate_request_load(7), 1);
        testing::internal::CaptureStderr();
        savestate_poll(&cpu_, 0x80010000);
        const std::string failed = testing::internal::GetCapturedStderr();
        EXPECT_EQ(savestate_take_load_failed(), 1) << failed;
        EXPECT_EQ(mount_result[0], 2) << failed;
        EXPECT_EQ(mount_result[1], 0) << failed;
        EXPECT_EQ(savestate_disc_scope(), 1);
        EXPECT_EQ(netplay_core_digest(&cpu_), digest);
    }

    // An undated state (saved before the set was known) is loaded on no disc of the set.
    savestate_set_disc_scope(0);
    ASSERT_EQ(savestate_write_slot(6, image.data(), image.size()), 1);
    savestate_set_disc_scope(1);
    g_mount_asked = 0;
    ASSERT_EQ(savestate_request_load(6), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010000);
    const std::string undated = testing::internal::GetCapturedStderr();
    EXPECT_EQ(savestate_take_load_failed(), 1) << undated;
    // The path in the log is the one for the current disc, not the undated file that does exist,
    // so the load never considered that file. No mount is asked for either.
    EXPECT_NE(undated.find("savestate: LOAD FAILED slot 6 (" + dir_ + "/scph1001/state_80010000_disc1_slot06.pst)"),
              std::string::npos)
        << undated;
    EXPECT_EQ(g_mount_asked, 0);
    EXPECT_EQ(netplay_core_digest(&cpu_), digest);

    // A state whose saved PC is an exception vector is refused before the disc is asked for.
    savestate_set_disc_scope(2);
    // The PC is set to the vector only while the image is made and put back before the load, since
    // the digest compared below was taken with 0x80010000.
    cpu_.pc = 0x80000080;
    const Bytes vector = save();
    ASSERT_EQ(savestate_write_slot(5, vector.data(), vector.size()), 1);
    savestate_set_disc_scope(1);
    cpu_.pc = 0x80010000;
    g_mount_asked = 0;
    ASSERT_EQ(savestate_request_load(5), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu_, 0x80010000);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(g_mount_asked, 0);
    EXPECT_EQ(savestate_take_load_failed(), 1);
    EXPECT_EQ(netplay_core_digest(&cpu_), digest);
    savestate_frontend_reset_defaults();

    // Usable are nonzero addresses on a four-byte boundary that are neither an exception vector
    // nor the sentinel. 0x80010002 and 0x80010041 fail the alignment; 0x80000000, 0x80000080 and
    // 0xBFC00180 are vectors of the MIPS processor.
    const struct {
        uint32_t pc;
        int ok;
    } resume[] = {{0x80010000, 1}, {0x80010044, 1}, {0, 0},          {0x80010002, 0},
                  {0x80010041, 0}, {0x80000000, 0}, {0x80000080, 0}, {0xBFC00180, 0},
                  {PSX_EXCEPTION_SENTINEL, 0}};
    for (const auto& c : resume) EXPECT_EQ(savestate_resume_pc_ok(c.pc), c.ok) << std::hex << c.pc;

    // The resume point is the first usable of the hint, the PC and, last, the return address; none gives 0.
    cpu_.pc = 0x80010000;
    cpu_.gpr[31] = 0x80010100;
    // Each call spoils the candidate before: a good hint is taken as it is, the misaligned
    // 0x80010042 gives way to the PC, a PC on a vector gives way to gpr[31], and with that at 0
    // nothing is left.
    EXPECT_EQ(savestate_resolve_resume_pc(&cpu_, 0x80010040), 0x80010040u);
    EXPECT_EQ(savestate_resolve_resume_pc(&cpu_, 0x80010042), 0x80010000u);
    cpu_.pc = 0x80000080;
    EXPECT_EQ(savestate_resolve_resume_pc(&cpu_, 0), 0x80010100u);
    cpu_.gpr[31] = 0;
    EXPECT_EQ(savestate_resolve_resume_pc(&cpu_, 0), 0u);
}

TEST_F(SlotFiles, SnapshotRingReusesItsBuffersOnceFull)
{
    RbeSnapRing* ring = rbe_snap_ring_create(3);
    ASSERT_NE(ring, nullptr);
    EXPECT_EQ(rbe_snap_ring_depth(ring), 3u);
    // Collects the addresses of the spare and of every entry, so two equal sets mean that no
    // buffer was replaced, only passed around.
    auto buffers = [&] {
        std::set<const uint8_t*> set{ring->spare.buffer};
        for (uint32_t i = 0; i < ring->depth; ++i) set.insert(ring->entries[i].buffer);
        return set;
    };
    // Three captures fill the entries, and the fourth turns the oldest one out. From then on a
    // ring of depth 3 owns four buffers, with the one turned out kept as the spare.
    for (uint32_t tick = 1; tick <= 4; ++tick) ASSERT_EQ(psx_capture_ring_save(ring, tick, &cpu_, kBios, kEntry), 1);
    const std::set<const uint8_t*> filled = buffers();
    EXPECT_EQ(filled.size(), 4u);
    for (uint32_t tick = 5; tick <= 9; ++tick) {
        // Puts the tick into memory, so each image can be told from the others when it is loaded
        // back.
        psx_write_word(0x80004000, tick);
        ASSERT_EQ(psx_capture_ring_save(ring, tick, &cpu_, kBios, kEntry), 1);
        EXPECT_EQ(buffers(), filled) << tick;
    }
    EXPECT_EQ(rbe_snap_ring_count(ring), 3u);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), 7u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(ring), 9u);

    // The image of tick 8 brings back that machine.
    uint64_t size = 0;
    const uint8_t* at8 = rbe_snap_ring_peek(ring, 8, &size);
    ASSERT_NE(at8, nullptr);
    ASSERT_EQ(boot_state_load_buffer_quiet(at8, size, kBios, kEntry, &cpu_), 1);
    EXPECT_EQ(psx_read_word(0x80004000), 8u);
    // Ticks 7, 8 and 9 are held. Those after 7 go, which makes 2, and 7 itself stays as the
    // newest.
    EXPECT_EQ(rbe_snap_ring_drop_after(ring, 7), 2u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(ring), 7u);
    rbe_snap_ring_destroy(ring);
    EXPECT_EQ(rbe_snap_ring_depth(nullptr), 0u);
    // A depth of 0 gives the default of 40, and 512 is the largest; 513 is cut to that.
    for (const auto& [asked, depth] : {std::pair{0u, 40u}, {512u, 512u}, {513u, 512u}}) {
        RbeSnapRing* sized = rbe_snap_ring_create(asked);
        EXPECT_EQ(rbe_snap_ring_depth(sized), depth) << asked;
        rbe_snap_ring_destroy(sized);
    }
}

// A fill that writes the tick into a small buffer, or fails when asked to.
static int tick_fill(void* fail, uint32_t tick, uint8_t** buffer, uint64_t* capacity, uint64_t* size)
{
    // Fails before it touches the buffer, so a ring that still changes on failure does so through
    // its own bookkeeping.
    if (*static_cast<bool*>(fail)) return 0;
    if (!*buffer) {
        *buffer = static_cast<uint8_t*>(std::malloc(8));
        *capacity = 8;
    }
    // Uses 4 of the 8 bytes, so the size reported is smaller than the capacity and the ring has to
    // keep the two apart.
    std::memcpy(*buffer, &tick, 4);
    *size = 4;
    return 1;
}

TEST(SnapshotRing, FullRingEvictsTheOldestTickAndAFailedFillChangesNothing)
{
    bool fail = false;
    RbeSnapRing* ring = rbe_snap_ring_create(40);
    // Forty-five ticks into forty places turn out ticks 1 to 5, so 6 is the oldest and 5 is gone.
    for (uint32_t tick = 1; tick <= 45; ++tick) ASSERT_EQ(rbe_snap_ring_capture(ring, tick, tick_fill, &fail), 1);
    EXPECT_EQ(rbe_snap_ring_count(ring), 40u);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), 6u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(ring), 45u);
    EXPECT_EQ(rbe_snap_ring_has(ring, 5), 0);

    // A second image of a kept tick replaces it.
    ASSERT_EQ(rbe_snap_ring_capture(ring, 10, tick_fill, &fail), 1);
    EXPECT_EQ(rbe_snap_ring_count(ring), 40u);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), 6u);

    // The ring holds 6 to 45. Dropping what comes after 20 removes 21 to 45, which is 25, and
    // leaves 6 to 20, which is 15.
    EXPECT_EQ(rbe_snap_ring_drop_after(ring, 20), 25u);
    EXPECT_EQ(rbe_snap_ring_count(ring), 15u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(ring), 20u);
    EXPECT_EQ(rbe_snap_ring_drop_tick(ring, 6), 1);
    EXPECT_EQ(rbe_snap_ring_drop_tick(ring, 6), 0);
    EXPECT_EQ(rbe_snap_ring_count(ring), 14u);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), 7u);

    fail = true;
    EXPECT_EQ(rbe_snap_ring_capture(ring, 21, tick_fill, &fail), 0);
    EXPECT_EQ(rbe_snap_ring_count(ring), 14u);
    EXPECT_EQ(rbe_snap_ring_has(ring, 21), 0);
    // Starts at 7, so the 0 afterwards was written by the failed look-up and is not simply what
    // was there before.
    uint64_t size = 7;
    EXPECT_EQ(rbe_snap_ring_peek(ring, 21, &size), nullptr);
    EXPECT_EQ(size, 0u);
    // The sink would answer 1, so the 0 shows that it is not called for a tick the ring does not
    // hold.
    EXPECT_EQ(rbe_snap_ring_load(ring, 21, [](void*, uint32_t, const uint8_t*, uint64_t) { return 1; }, nullptr), 0);
    rbe_snap_ring_destroy(ring);
}

namespace {

// The images a ring should hold, kept by an independent model: at most depth
// ticks, a second image of a kept tick replaces it, and a new tick in a full
// ring takes the place of the oldest. Buffers are tracked to check that the
// ring hands each fill the true capacity of the buffer it passes.
struct RingModel {
    struct Slot {
        bool in_use = false;
        uint32_t tick = 0;
        std::vector<uint8_t> bytes;
    };
    std::vector<Slot> slots;
    // Where the search for a free entry begins. It moves on only when a tick takes a new place,
    // not when an image is replaced or dropped.
    uint32_t next = 0;
    std::map<uint32_t, std::vector<uint8_t>> images;  // tick -> image, derived from slots
    // The true size of each buffer handed out, by address. An address the ring has freed may stay
    // listed until malloc returns it again, and allocate then overwrites the old size.
    std::map<const uint8_t*, uint64_t> allocations;
    // 0 ok, 1 fail, 2 size 0, 3 no buffer, 4 larger than the buffer, 5 fail after growing,
    // 6 fail after writing a whole image and its size
    int fill_mode = 0;
    uint32_t generation = 0;
    // The fill cannot stop the test from inside the ring's call, so it leaves a mark here and the
    // test checks it after each step.
    bool capacity_wrong = false;

    // The placement rule: the entry holding the tick; else the first free one
    // from next, wrapping; else the smallest tick, the highest index among equals.
    void place(uint32_t tick, std::vector<uint8_t> bytes)
    {
        const uint32_t depth = uint32_t(slots.size());
        for (Slot& slot : slots)
            if (slot.in_use && slot.tick == tick) {
                // Same entry, new bytes: the position of the tick and next both stay as they are.
                slot.bytes = std::move(bytes);
                return derive();
            }
        uint32_t index = depth;
        // Looks at every entry once, starting at next and wrapping round, and stops at the first
        // that is free. An index still equal to depth means that the ring is full.
        for (uint32_t k = 0; k < depth && index == depth; ++k)
            if (!slots[(next + k) % depth].in_use) index = (next + k) % depth;
        if (index == depth) {
            index = 0;
            // Example with depth 3: ticks 5, 9 and 7 lie in entries 0, 1 and 2. A new tick 1
            // replaces 5 in entry 0, the smallest one held, even though 1 is smaller still, and
            // next becomes 1.
            for (uint32_t i = 0; i < depth; ++i)
                if (slots[i].tick <= slots[index].tick) index = i;
        }
        slots[index] = {true, tick, std::move(bytes)};
        next = (index + 1) % depth;
        derive();
    }
    void derive()
    {
        // Built anew from the slots each time, so the map cannot drift from them after a
        // replacement or a drop.
        images.clear();
        for (const Slot& slot : slots)
            if (slot.in_use) images[slot.tick] = slot.bytes;
    }
    std::vector<uint8_t> image_for(uint32_t tick) const
    {
        // Sizes 1..40 so that a kept buffer must sometimes grow.
        std::vector<uint8_t> bytes(1 + (tick * 7 + generation) % 40);
        // The generation is mixed in, so a second image of the same tick differs from the first.
        // Tick 3 in generation 20 gives 1 + 41 % 40 = 2 bytes, with the values 23 and 24.
        for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = uint8_t(tick + generation + i);
        return bytes;
    }
    uint8_t* allocate(uint64_t size)
    {
        auto* p = static_cast<uint8_t*>(std::malloc(size));
        allocations[p] = size;
        return p;
    }
    uint8_t* grow(uint8_t* old, uint64_t size)
    {
        // The old address is taken off the list before the call, since realloc may free it and the
        // pointer must not be relied on afterwards.
        allocations.erase(old);
        auto* p = static_cast<uint8_t*>(std::realloc(old, size));
        allocations[p] = size;
        return p;
    }
};

int model_fill(void* user, uint32_t tick, uint8_t** buffer, uint64_t* capacity, uint64_t* size)
{
    RingModel& m = *static_cast<RingModel*>(user);
    // A buffer passed in must be one the model knows, with exactly the capacity it was allocated
    // with; no buffer must come with a capacity of 0.
    if (*buffer ? (m.allocations.count(*buffer) == 0 || m.allocations[*buffer] != *capacity) : *capacity != 0)
        m.capacity_wrong = true;
    if (m.fill_mode == 1) return 0;
    if (m.fill_mode == 3) {
        // A fill that gives its buffer up and still claims an image.
        if (*buffer) {
            // The capacity is left at its old value when the buffer is given up. The ring has to
            // set it to 0 itself, or the check above fails at the next fill.
            m.allocations.erase(*buffer);
            std::free(*buffer);
            *buffer = nullptr;
        }
        *size = 4;
        return 1;
    }
    const std::vector<uint8_t> bytes = m.image_for(tick);
    // Grows only when there is no buffer or the one at hand is too small, which is how a kept
    // buffer comes to be used for images of differing sizes.
    if (!*buffer || *capacity < bytes.size()) {
        *buffer = *buffer ? m.grow(*buffer, bytes.size()) : m.allocate(bytes.size());
        *capacity = bytes.size();
    }
    // Fails after the buffer may have moved. The ring has to keep the new address and capacity
    // even though no image came of it.
    if (m.fill_mode == 5) return 0;
    // The bytes are always written whole; it is the size reported that varies. Mode 2 reports 0
    // and mode 4 one byte more than the buffer holds, and the ring must refuse both although the
    // fill answers yes.
    std::memcpy(*buffer, bytes.data(), bytes.size());
    *size = m.fill_mode == 2 ? 0 : m.fill_mode == 4 ? *capacity + 1 : bytes.size();
    return m.fill_mode == 6 ? 0 : 1;
}

int model_source(void* user, uint32_t tick, uint8_t** buffer, uint64_t* size)
{
    RingModel& m = *static_cast<RingModel*>(user);
    // Unlike a fill, a source makes a new buffer on every call instead of writing into the ring's.
    // In mode 1 it answers no only after having made one.
    const std::vector<uint8_t> bytes = m.image_for(tick);
    *buffer = m.allocate(bytes.size());
    std::memcpy(*buffer, bytes.data(), bytes.size());
    *size = bytes.size();
    return m.fill_mode == 1 ? 0 : 1;
}

}  // namespace

// Random captures, stores, saves, drops and clears against the model, at
// depths 1, 2, 3 and 7: the ring's ticks, images, count, oldest and newest.
TEST(SnapshotRing, KeepsWhatTheModelKeepsUnderRandomUse)
{
    for (const uint32_t depth : {1u, 2u, 3u, 7u}) {
        RbeSnapRing* ring = rbe_snap_ring_create(depth);
        ASSERT_NE(ring, nullptr);
        RingModel m;
        m.slots.resize(depth);
        // A fixed seed for each depth, so a failure comes back at the same step number when the
        // test is run again.
        uint32_t seed = 12345 + depth;
        auto next = [&](uint32_t n) {
            seed = seed * 1103515245u + 12345u;
            // The low bits of such a generator repeat after a short cycle, so they are shifted out
            // before the remainder is taken.
            return (seed >> 8) % n;
        };
        for (int step = 0; step < 3000; ++step) {
            // Twelve ticks against a depth of at most 7 make held ticks, missing ticks and
            // evictions all frequent.
            const uint32_t tick = next(12);
            // Out of 21 values, 0 to 10 and 20 capture, 11 and 12 store, 13 and 14 save, 15 and 16
            // drop one tick, 17 and 18 drop the later ones, and 19 may clear.
            const uint32_t op = next(21);
            // Changes once per step and stays the same within it, so image_for gives the model the
            // very bytes that the fill has just written into the ring.
            ++m.generation;
            if (op < 11 || op == 20) {
                // Ops 0 to 5 are good fills, 6 to 10 give the modes 1 to 5, and 20 gives mode 6.
                // Only mode 0 may succeed; every other mode must leave the ring as it was.
                m.fill_mode = op == 20 ? 6 : op < 6 ? 0 : int(op - 5);
                const int ok = rbe_snap_ring_capture(ring, tick, model_fill, &m);
                EXPECT_EQ(ok, m.fill_mode == 0 ? 1 : 0) << depth << " step " << step;
                // Images are kept whole until the model's own order evicts them.
                if (ok) m.place(tick, m.image_for(tick));
                m.fill_mode = 0;
            } else if (op < 13) {
                const std::vector<uint8_t> bytes = m.image_for(tick);
                // A stored buffer becomes the ring's, so it is not freed here; the model keeps its
                // own copy of the bytes.
                uint8_t* buffer = m.allocate(bytes.size());
                std::memcpy(buffer, bytes.data(), bytes.size());
                EXPECT_EQ(rbe_snap_ring_store(ring, tick, buffer, bytes.size()), 1);
                m.place(tick, bytes);
            } else if (op < 15) {
                // Op 13 saves from a source that works and op 14 from one that fails; only the
                // first reaches the model.
                m.fill_mode = op == 14 ? 1 : 0;
                EXPECT_EQ(rbe_snap_ring_save(ring, tick, model_source, &m), op == 14 ? 0 : 1);
                if (op == 13) m.place(tick, m.image_for(tick));
                m.fill_mode = 0;
            } else if (op < 19) {
                // Dropping one tick or every later one; next stays.
                uint32_t dropped = 0;
                // One loop serves both drops: for ops 15 and 16 it matches the tick itself, for 17
                // and 18 every larger one. The number found is what the ring must report.
                for (RingModel::Slot& slot : m.slots)
                    if (slot.in_use && (op < 17 ? slot.tick == tick : slot.tick > tick)) {
                        slot = {};
                        ++dropped;
                    }
                m.derive();
                if (op < 17) {
                    EXPECT_EQ(rbe_snap_ring_drop_tick(ring, tick), int(dropped));
                } else {
                    EXPECT_EQ(rbe_snap_ring_drop_after(ring, tick), dropped);
                }
            } else if (next(4) == 0) {
                // Done only one time in four when op 19 comes up, so the ring has time to fill
                // between clears. Unlike a drop, it also sets next back to 0.
                rbe_snap_ring_clear(ring);
                m.slots.assign(depth, {});
                m.next = 0;
                m.derive();
            }
            ASSERT_FALSE(m.capacity_wrong) << depth << " step " << step;
            ASSERT_EQ(rbe_snap_ring_count(ring), m.images.size()) << depth << " step " << step;
            // Looks inside the ring at next and at each entry's tick, because the same set of
            // ticks in other places would make later evictions differ.
            ASSERT_EQ(ring->next, m.next) << depth << " step " << step;
            for (uint32_t i = 0; i < depth; ++i) {
                ASSERT_EQ(ring->entries[i].in_use != 0, m.slots[i].in_use) << depth << " step " << step << " entry " << i;
                if (m.slots[i].in_use) {
                    ASSERT_EQ(ring->entries[i].tick, m.slots[i].tick) << depth << " step " << step << " entry " << i;
                }
            }
            // Between calls the spare may own a buffer but must not count as an image, and that
            // includes the time after a fill that failed halfway.
            EXPECT_EQ(ring->spare.in_use, 0u);
            EXPECT_EQ(ring->spare.size, 0u);
            // The map is sorted by tick, so its first key is the oldest and its last the newest;
            // an empty ring answers 0 for both.
            EXPECT_EQ(rbe_snap_ring_oldest_tick(ring), m.images.empty() ? 0 : m.images.begin()->first);
            EXPECT_EQ(rbe_snap_ring_newest_tick(ring), m.images.empty() ? 0 : m.images.rbegin()->first);
            for (uint32_t t = 0; t < 12; ++t) {
                const auto kept = m.images.find(t);
                ASSERT_EQ(rbe_snap_ring_has(ring, t), kept != m.images.end() ? 1 : 0) << depth << " step " << step;
                // Starts at 99, so a look-up that forgets to set the size for a missing tick is
                // caught.
                uint64_t size = 99;
                const uint8_t* image = rbe_snap_ring_peek(ring, t, &size);
                std::vector<uint8_t> loaded;
                // The answer of a load is the sink's own, 7 here, and not merely a yes; for a tick
                // that is not held the sink is not called and the answer is 0.
                const int answer = rbe_snap_ring_load(
                    ring, t,
                    [](void* out, uint32_t, const uint8_t* buffer, uint64_t n) {
                        static_cast<std::vector<uint8_t>*>(out)->assign(buffer, buffer + n);
                        return 7;
                    },
                    &loaded);
                if (kept == m.images.end()) {
                    EXPECT_EQ(image, nullptr);
                    EXPECT_EQ(size, 0u);
                    EXPECT_EQ(answer, 0);
                } else {
                    ASSERT_NE(image, nullptr);
                    EXPECT_EQ(std::vector<uint8_t>(image, image + size), kept->second) << depth << " tick " << t;
                    EXPECT_EQ(answer, 7);
                    EXPECT_EQ(loaded, kept->second);
                }
            }
        }
        rbe_snap_ring_destroy(ring);
    }
    // No ring, no fill, no buffer: refused.
    bool fail = false;
    RbeSnapRing* ring = rbe_snap_ring_create(2);
    EXPECT_EQ(rbe_snap_ring_capture(nullptr, 1, tick_fill, &fail), 0);
    EXPECT_EQ(rbe_snap_ring_capture(ring, 1, nullptr, &fail), 0);
    // This byte lies on the stack, so a store refused for its arguments must not free what it was
    // given.
    uint8_t byte = 0;
    EXPECT_EQ(rbe_snap_ring_store(nullptr, 1, &byte, 1), 0);
    EXPECT_EQ(rbe_snap_ring_store(ring, 1, nullptr, 1), 0);
    EXPECT_EQ(rbe_snap_ring_store(ring, 1, &byte, 0), 0);
    EXPECT_EQ(rbe_snap_ring_save(nullptr, 1, model_source, nullptr), 0);
    EXPECT_EQ(rbe_snap_ring_save(ring, 1, nullptr, nullptr), 0);
    EXPECT_EQ(rbe_snap_ring_count(ring), 0u);
    ASSERT_EQ(rbe_snap_ring_capture(ring, 1, tick_fill, &fail), 1);
    // Tick 1 is held now, so the 0 is owed to the missing sink and not to a missing image.
    EXPECT_EQ(rbe_snap_ring_load(ring, 1, nullptr, nullptr), 0) << "no sink";
    EXPECT_EQ(rbe_snap_ring_has(nullptr, 1), 0);
    uint64_t size = 5;
    EXPECT_EQ(rbe_snap_ring_peek(nullptr, 1, &size), nullptr);
    EXPECT_EQ(size, 0u);
    EXPECT_EQ(rbe_snap_ring_load(nullptr, 1, [](void*, uint32_t, const uint8_t*, uint64_t) { return 1; }, nullptr), 0);
    EXPECT_EQ(rbe_snap_ring_drop_tick(nullptr, 1), 0);
    EXPECT_EQ(rbe_snap_ring_drop_after(nullptr, 0), 0u);
    EXPECT_EQ(rbe_snap_ring_count(nullptr), 0u);
    EXPECT_EQ(rbe_snap_ring_oldest_tick(nullptr), 0u);
    EXPECT_EQ(rbe_snap_ring_newest_tick(nullptr), 0u);
    rbe_snap_ring_clear(nullptr);
    rbe_snap_ring_destroy(nullptr);
    rbe_snap_ring_destroy(ring);

    // A ring of depth 0 places nothing: a capture keeps its spare, a store frees the image.
    RbeSnapRing empty{};
    // The fill runs before a place is looked for, so its buffer exists by then. It stays with the
    // spare, whose size goes back to 0.
    EXPECT_EQ(rbe_snap_ring_capture(&empty, 1, tick_fill, &fail), 0);
    EXPECT_NE(empty.spare.buffer, nullptr);
    EXPECT_EQ(empty.spare.size, 0u);
    // Here the ring frees the image itself although it answers 0, unlike a store refused for its
    // arguments, so the caller must not free it again.
    EXPECT_EQ(rbe_snap_ring_store(&empty, 1, static_cast<uint8_t*>(std::malloc(4)), 4), 0);
    EXPECT_EQ(empty.count, 0u);
    // This ring was not made by rbe_snap_ring_create, so it is not passed to the destroy call and
    // its one buffer is freed by hand.
    std::free(empty.spare.buffer);
}

namespace {

// Bytes the allocator has handed out and not had back (heap and mapped blocks).
size_t heap_in_use()
{
    // Large blocks may come from a mapping of their own or from the heap, and glibc counts the two
    // apart, so only their sum tells whether a block was given back.
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A fill of 1 MiB images, growing the spare's buffer when it is smaller.
int big_fill(void*, uint32_t tick, uint8_t** buffer, uint64_t* capacity, uint64_t* size)
{
    constexpr uint64_t kImage = 1 << 20;
    // A new spare has no buffer and a capacity of 0, and realloc of a null pointer allocates, so
    // the first fill takes the same path as a fill that has to grow.
    if (*capacity < kImage) {
        *buffer = static_cast<uint8_t*>(std::realloc(*buffer, kImage));
        *capacity = kImage;
    }
    std::memset(*buffer, int(tick), kImage);
    *size = kImage;
    return 1;
}

}  // namespace

// Clearing gives back every image's buffer and the spare's; destroying gives back the rest.
// A fill or a source that succeeds without reporting a size places nothing.
TEST(SnapshotRing, ClearAndDestroyGiveEveryBufferBack)
{
    const size_t before = heap_in_use();
    RbeSnapRing* ring = rbe_snap_ring_create(4);
    ASSERT_NE(ring, nullptr);
    // Six captures into four places: ticks 3 to 6 are held and the spare has the buffer of one
    // turned out, which makes five buffers of 1 MiB.
    for (uint32_t tick = 1; tick <= 6; ++tick) ASSERT_EQ(rbe_snap_ring_capture(ring, tick, big_fill, nullptr), 1);
    EXPECT_GE(heap_in_use(), before + (5u << 20)) << "four images and the spare";

    rbe_snap_ring_clear(ring);
    EXPECT_EQ(rbe_snap_ring_count(ring), 0u);
    EXPECT_EQ(ring->spare.buffer, nullptr);
    EXPECT_EQ(ring->spare.capacity, 0u);
    for (uint32_t i = 0; i < ring->depth; ++i) EXPECT_EQ(ring->entries[i].buffer, nullptr) << i;
    // The ring itself is still allocated, so the reading need not return to the start; staying
    // under one image shows that none of the five was kept.
    EXPECT_LT(heap_in_use(), before + (1u << 20));

    // The fill answers yes and gives a buffer, but never touches the size. Without a size there is
    // no image, so the capture must fail.
    EXPECT_EQ(rbe_snap_ring_capture(
                  ring, 7, [](void*, uint32_t, uint8_t** buffer, uint64_t* capacity, uint64_t*) {
                      *buffer = static_cast<uint8_t*>(std::malloc(16));
                      *capacity = 16;
                      return 1;
                  },
                  nullptr),
              0);
    uint8_t* unsized = nullptr;  // a refused store leaves the image with its owner
    // The source leaves its buffer's address in unsized as well, so the test can still reach the
    // buffer once the save has been refused.
    EXPECT_EQ(rbe_snap_ring_save(
                  ring, 8,
                  [](void* user, uint32_t, uint8_t** buffer, uint64_t*) {
                      *buffer = *static_cast<uint8_t**>(user) = static_cast<uint8_t*>(std::malloc(16));
                      return 1;
                  },
                  &unsized),
              0);
    std::free(unsized);
    EXPECT_EQ(rbe_snap_ring_count(ring), 0u);

    // Fills the ring again after the clear, so that destroy has five large buffers to give back
    // and not just an empty ring.
    for (uint32_t tick = 1; tick <= 6; ++tick) ASSERT_EQ(rbe_snap_ring_capture(ring, tick, big_fill, nullptr), 1);
    rbe_snap_ring_destroy(ring);
    EXPECT_LT(heap_in_use(), before + (1u << 20));
}

// A second configuration gives the first one's ring back, and a shutdown the last one's.
TEST_F(SlotFiles, ConfiguringRewindAgainKeepsOneRing)
{
    psx_rewind_set_enabled(1);
    psx_rewind_set_depth(200);
    // The capture covers all the readings up to the last configuration, so what it allocates
    // itself does not come between them.
    testing::internal::CaptureStdout();
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    // One round of configuring and shutting down comes before the first reading, so that memory
    // allocated only on first use is not counted as growth.
    psx_rewind_shutdown();
    const size_t before = heap_in_use();
    ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    const size_t once = heap_in_use();
    // Four more rounds would add up if each left its ring behind, while the allowance below is
    // 1024 bytes in all.
    for (int i = 0; i < 4; ++i) ASSERT_EQ(psx_rewind_configure(kBios, kEntry), 1);
    const size_t again = heap_in_use();
    testing::internal::GetCapturedStdout();
    psx_rewind_shutdown();
    EXPECT_LT(again, once + 1024) << "grew by " << again - once;
    // After the shutdown the reading has to be near the one from before any ring existed, so the
    // last ring has gone as well.
    EXPECT_LT(heap_in_use(), before + 1024) << "grew by " << heap_in_use() - before;
}

TEST(Rewind, IntervalAndDepthSnapToTheOfferedValues)
{
    // What is asked for and what comes out, for the interval and for the depth. The two are
    // independent and share a row only to keep the table short.
    struct Case {
        int32_t interval;
        uint32_t want_interval;
        int32_t depth;
        uint32_t want_depth;
    };
    // The offered intervals seen here are 1, 4, 8, 12 and 15, and the depths 50, 100, 150 and 200.
    // The nearest wins and a tie goes to the smaller: 10 lies between 8 and 12 and gives 8, 125
    // gives 100. An interval of 0 gives 15 and not the smallest value.
    const Case cases[] = {
        {0, 15, 0, 50},   {1, 1, 10, 50},    {2, 1, 75, 50},    {3, 4, 76, 100},
        {10, 8, 125, 100}, {11, 12, 126, 150}, {14, 15, 175, 150}, {60, 15, 999, 200},
    };
    for (const Case& c : cases) {
        psx_rewind_set_interval(c.interval);
        psx_rewind_set_depth(c.depth);
        EXPECT_EQ(psx_rewind_interval(), c.want_interval) << c.interval;
        EXPECT_EQ(psx_rewind_depth(), c.want_depth) << c.depth;
    }
    psx_rewind_set_enabled(0);
    EXPECT_EQ(psx_rewind_enabled(), 0);
    // The arguments are good, so the 0 is owed to the switch: no rewind is set up while it is off.
    EXPECT_EQ(psx_rewind_configure(1, 2), 0);
}

namespace {

// One case: the four variables as the environment gives them, the player's own switch, and the
// settings that should result.
struct RewindEnv {
    const char *enabled, *interval, *fmv, *depth;  // nullptr: unset
    int32_t pref_enabled;
    int32_t want_enabled;
    uint32_t want_interval, want_fmv, want_depth;
    int first = 0;  // which value is asked first: interval, movie interval, depth
};

// In a fresh process the environment is read at the first question; the
// player's preference then changes nothing the environment set.
int rewind_settings_from(const RewindEnv& c)
{
    // Variables without a value are removed rather than skipped, so a setting from the environment
    // the tests were started in cannot leak into a case.
    for (const auto& [name, value] : {std::pair<const char*, const char*>{"PSX_REWIND", c.enabled},
                                      {"PSX_REWIND_INTERVAL", c.interval},
                                      {"PSX_REWIND_FMV_INTERVAL", c.fmv},
                                      {"PSX_REWIND_DEPTH", c.depth}}) {
        if (value) ::setenv(name, value, 1);
        else ::unsetenv(name);
    }
    // The preference is given before anything is asked, so the environment has to win over a
    // choice made earlier as well as over the later ones below.
    psx_rewind_set_enabled(c.pref_enabled);
    // Whichever value is asked first decides them all.
    uint32_t interval = 0, fmv = 0, depth = 0;
    // The order matters because the first question reads the environment for all the values; each
    // order must end in the same settings.
    switch (c.first) {
    case 0: interval = psx_rewind_interval(), fmv = psx_rewind_fmv_interval(), depth = psx_rewind_depth(); break;
    case 1: fmv = psx_rewind_fmv_interval(), depth = psx_rewind_depth(), interval = psx_rewind_interval(); break;
    default: depth = psx_rewind_depth(), interval = psx_rewind_interval(), fmv = psx_rewind_fmv_interval(); break;
    }
    const int32_t enabled = psx_rewind_configure(1, 2);
    // The player's changes afterwards: the switch against the environment's
    // value, then the interval and depth, each read at once.
    const bool env_enabled = c.enabled && *c.enabled;
    // Always the opposite of what is in force, so the change would be seen if it took hold. With a
    // variable given, the opposite is taken of the expected value, otherwise of the preference.
    const int32_t flip = env_enabled ? !c.want_enabled : !c.pref_enabled;
    // An empty variable counts as one not given, so the player's later change has to take effect
    // there.
    const bool env_interval = c.interval && *c.interval, env_depth = c.depth && *c.depth;
    psx_rewind_set_enabled(flip);
    // Configuring a second time shows which switch counts: the environment's where there is one,
    // and otherwise the flipped preference.
    bool ok = enabled == c.want_enabled && interval == c.want_interval && fmv == c.want_fmv &&
              depth == c.want_depth && psx_rewind_configure(1, 2) == (env_enabled ? c.want_enabled : flip);
    // Both this 1 and the depth of 200 below are offered values, so without a variable they come
    // back unchanged and need no snapping.
    psx_rewind_set_interval(1);
    ok = ok && psx_rewind_interval() == (env_interval ? c.want_interval : 1u);
    psx_rewind_set_depth(200);
    ok = ok && psx_rewind_depth() == (env_depth ? c.want_depth : 200u);
    if (!ok)
        std::fprintf(stderr, "enabled %d interval %u fmv %u depth %u; after the player's change %d %u %u\n", enabled,
                     interval, fmv, depth, psx_rewind_enabled(), psx_rewind_interval(), psx_rewind_depth());
    psx_rewind_shutdown();
    return ok ? 0 : 1;
}

}  // namespace

// The environment's rewind switches, each read once: on/off by the first
// character, the interval and depth clamped then snapped to the offered
// values (ties to the smaller), the movie interval clamped only.
TEST(RewindEnvironmentDeathTest, EnvironmentDecidesOverThePlayer)
{
    // Each case needs a process of its own, because the environment is read only once and a second
    // case would see the settings of the first.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Two rows worked through: "yes" turns rewind on since it does not begin with 0, interval 10
    // becomes 8, movie interval 0 is raised to 1 and depth 2 to 50. In the next, 6 lies between 4
    // and 8 and gives 4, movie interval 20 is lowered to 16, and 175 gives 150. A movie interval
    // of 7 stays 7, and text such as "x" gives 1. An interval of "0" gives 1 here, unlike the
    // player's setter, which makes it 15.
    const RewindEnv cases[] = {
        {nullptr, nullptr, nullptr, nullptr, 1, 1, 15, 4, 50},
        {"", nullptr, nullptr, nullptr, 0, 0, 15, 4, 50},
        {"0", nullptr, nullptr, nullptr, 1, 0, 15, 4, 50},
        {"yes", "10", "0", "2", 0, 1, 8, 1, 50, 1},
        {"1", "6", "20", "175", 0, 1, 4, 16, 150, 2},
        {"1", "14", "7", "180", 0, 1, 15, 7, 200},
        {"1", "0", "16", "1000", 0, 1, 1, 16, 200},
        {"1", "99", "x", "125", 0, 1, 15, 1, 100},
        {"1", "2", nullptr, "126", 0, 1, 1, 4, 150},
        {"1", "", "", "", 0, 1, 15, 4, 50},  // empty values count as not given
    };
    // The function's result becomes the child's exit code, and the text after the check prints the
    // four variables, so a failure names its case.
    for (const RewindEnv& c : cases)
        EXPECT_EXIT(std::exit(rewind_settings_from(c)), testing::ExitedWithCode(0), "")
            << (c.enabled ? c.enabled : "-") << " " << (c.interval ? c.interval : "-") << " "
            << (c.fmv ? c.fmv : "-") << " " << (c.depth ? c.depth : "-");
}
