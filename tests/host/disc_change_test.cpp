// A disc change through the tray over the demo disc set: the guest reads the
// other disc and the session record and the player's settings follow it.
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "config/user_settings.h"
#include "host/savestate_disc_mount.h"
#include "host/session.h"
#include "host/player_options.h"
#include "host/replay_host.h"
#include "launcher/disc_roster.h"
#include "present/disc_tray.h"
#include "present/osd.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/machine/machine.h"
#include "runtime/savestate/rewind.h"
#include "tests/config/temp_tree.h"
#include "tests/core_interp/guest_machine.h"

namespace {

// Guest address handed to the guest's text routine as its destination, and read back by
// `disc_text`.
constexpr uint32_t TEXT = 0x80180000;

// Starts a guest machine on the first of two demo discs and connects the tray's host hook to a
// session and a player whose settings file lies in a temporary directory. A disc change can then
// be followed from the tray to the guest, the session record and the saved settings.
class DiscTray : public guest_test::GuestMachine {
protected:
    void SetUp() override
    {
        GuestMachine::SetUp();
        host_osd_reset();
        machine_devices_init(one.c_str());
        // Two discs, with number 1 as the mounted one. Disc numbers start at 1, so disc 2 is
        // `roster[1]`.
        cdrom_disc_roster_set(roster, 2, 1);
        // Only the path is set. No file exists there until a test or a disc change writes one,
        // which lets a test check that nothing was saved.
        player.settings_path = tree.path("settings.toml");
        session.player = &player;
        session.disc_path = one;
        // The hook receives the address of this fixture's session, so it must be removed before
        // the fixture goes away.
        psx_disc_tray_set_host_hook(host::on_host_disc_changed, &session);
    }
    void TearDown() override
    {
        psx_disc_tray_set_host_hook(nullptr, nullptr);
        cdrom_disc_roster_set(nullptr, 0, 0);
        GuestMachine::TearDown();
    }

    // Has the running guest read the disc's text file and copies the result out of guest memory.
    // The guest's return value is the length, so the text needs no terminator.
    std::string disc_text(const guest_test::GuestElf& elf)
    {
        const uint32_t n = call(elf.sym("read_disc_text"), TEXT, 0, 0, 20000000);
        std::string text;
        for (uint32_t i = 0; i < n; ++i) text += char(psx_read_byte(TEXT + i));
        return text;
    }

    const std::string one = std::string(DEMO_DIR) + "/demo.cue", two = std::string(DEMO_DIR) + "/demo2.cue";
    // Members are initialised in the order they are declared, so `one` and `two` must stay above
    // this array, which takes pointers to their characters.
    const char* roster[2] = {one.c_str(), two.c_str()};
    TempTree tree;
    host::PlayerStartValues player;
    host::Session session;
};

}  // namespace

TEST_F(DiscTray, AChangeReachesTheGuestTheSessionAndTheSettings)
{
    // A file that parses, holding a setting of its own, so the disc choice is added to existing
    // settings.
    tree.write("settings.toml", "[video]\nrenderer = \"software\"\n");
    const guest_test::GuestElf& elf = load("disc_swap");
    EXPECT_EQ(disc_text(elf), "BRINEFALL DEMO DISC 1\r\n");

    testing::internal::CaptureStdout();
    ASSERT_EQ(psx_disc_tray_cycle(2, DISC_TRAY_ORIGIN_MENU), DISC_TRAY_OK);
    const std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("lumivane: disc 2 inserted"), std::string::npos) << out;
    EXPECT_EQ(host_osd_needs_present(), 1) << "the insert message is on screen";
    EXPECT_EQ(session.selected_disc, 2);
    EXPECT_EQ(session.disc_path, two);
    EXPECT_EQ(session.session_disc, two);

    // Read back from the file, so this checks what was saved and not what the session holds in
    // memory.
    const LumivaneV4::UserSettings saved = LumivaneV4::load_user_settings(player.settings_path);
    ASSERT_FALSE(saved.parse_failed) << saved.load_error;
    EXPECT_TRUE(saved.has_disc_selected);
    EXPECT_EQ(saved.disc_selected, 2);
    EXPECT_EQ(saved.disc_path, two);

    // The guest first has to notice the change; only then is its next read expected to come from
    // the new disc.
    EXPECT_EQ(call(elf.sym("wait_for_new_disc"), 0, 0, 0, 100000000), 1u);
    EXPECT_EQ(disc_text(elf), "BRINEFALL DEMO DISC 2\r\n");
}

TEST_F(DiscTray, ASettingsFileThatDoesNotParseIsLeftAsItIs)
{
    const std::string broken = "[video\nrenderer = \n";
    tree.write("settings.toml", broken);
    // The change itself succeeds: the session follows it and the message is shown, and only the
    // saving is left out, so the player's damaged file keeps its text.
    ASSERT_EQ(psx_disc_tray_cycle(2, DISC_TRAY_ORIGIN_MENU), DISC_TRAY_OK);
    EXPECT_EQ(TempTree::read(player.settings_path), broken);
    EXPECT_EQ(session.selected_disc, 2);
    EXPECT_EQ(host_osd_needs_present(), 1);
}

TEST_F(DiscTray, NoSuchDiscChangesNothing)
{
    // The roster has two discs, so 3 is refused before the hook could touch the session or create
    // a settings file.
    EXPECT_EQ(psx_disc_tray_cycle(3, DISC_TRAY_ORIGIN_MENU), DISC_TRAY_OUT_OF_RANGE);
    EXPECT_EQ(session.selected_disc, 1);
    EXPECT_FALSE(std::filesystem::exists(player.settings_path));
}

namespace {

// Counters at namespace scope, because the callbacks that raise them are lambdas without captures
// and cannot reach the fixture.
int s_slot_notes = 0;
int s_hook_calls = 0;

// Adds to the tray fixture a counter for slot list refreshes and access to the newest log entry.
// Tests that need to count host hook calls replace the session's hook with one of their own.
class DiscTrayLog : public DiscTray {
protected:
    void SetUp() override
    {
        DiscTray::SetUp();
        s_slot_notes = s_hook_calls = 0;
        g_savestate_slots_changed = [] { ++s_slot_notes; };
        psx_disc_tray_reset_session();
    }
    void TearDown() override
    {
        g_savestate_slots_changed = nullptr;
        DiscTray::TearDown();
    }
    // The newest log entry. The log is a ring and the total counts every entry made, so the newest
    // sits at (total - 1) modulo the ring size. Call it only after a request has been logged: with
    // a total of 0 the subtraction would wrap. The reference shows later contents once the ring
    // comes round to that place again.
    const DiscTrayLogEntry& last()
    {
        const DiscTrayLogEntry* log = nullptr;
        const uint64_t n = psx_disc_tray_log(&log);
        return log[(n - 1) % kDiscTrayLogSize];
    }
    // A path with no image behind it, for mounts that have to fail.
    const std::string missing = std::string(DEMO_DIR) + "/no-such-disc.cue";
};

TEST_F(DiscTrayLog, ResultsAreLoggedWithTheDiscsBeforeAndAfter)
{
    // Replaces the hook from SetUp, so the session is not updated in this test.
    psx_disc_tray_set_host_hook([](void*, int32_t, const char*) { ++s_hook_calls; }, nullptr);
    EXPECT_EQ(psx_disc_tray_cycle(1, DISC_TRAY_ORIGIN_MENU), DISC_TRAY_OK);
    EXPECT_EQ(s_hook_calls, 0) << "the mounted disc again: no host hook";
    EXPECT_EQ(s_slot_notes, 1) << "but the slot list is refreshed";

    const uint64_t before = psx_disc_tray_log(nullptr);
    // A refused request is logged too. Entries are numbered from 0, so the new entry's number
    // equals the total from before it. `disc` holds the number asked for, while `before` and
    // `after` hold the mounted one.
    EXPECT_EQ(psx_disc_tray_cycle(3, DISC_TRAY_ORIGIN_DEBUG_SELECT), DISC_TRAY_OUT_OF_RANGE);
    EXPECT_EQ(psx_disc_tray_log(nullptr), before + 1);
    EXPECT_EQ(last().sequence, before);
    EXPECT_EQ(last().before, 1);
    EXPECT_EQ(last().after, 1);
    EXPECT_EQ(last().disc, 3);
    EXPECT_STREQ(psx_disc_tray_result_name(uint32_t(last().result)), "out_of_range");
    EXPECT_STREQ(psx_disc_tray_origin_name(uint32_t(last().origin)), "debug_select");

    // One full ring of refused requests follows entry `before`. The last of them is entry `before`
    // + ring size, which falls on the same place and overwrites it; the total keeps counting.
    for (int i = 0; i < kDiscTrayLogSize; ++i) psx_disc_tray_cycle(9, DISC_TRAY_ORIGIN_MENU);
    const DiscTrayLogEntry* log = nullptr;
    const uint64_t total = psx_disc_tray_log(&log);
    EXPECT_EQ(total, before + 1 + kDiscTrayLogSize);
    EXPECT_EQ(log[before % kDiscTrayLogSize].sequence, before + kDiscTrayLogSize) << "the ring wrapped";
    EXPECT_STREQ(psx_disc_tray_result_name(4), "open_failed");
    // Results end at 4, and origins run from 1 to 6. A number outside those ranges gets the name
    // "unknown".
    EXPECT_STREQ(psx_disc_tray_result_name(5), "unknown");
    EXPECT_STREQ(psx_disc_tray_origin_name(0), "unknown");
    EXPECT_STREQ(psx_disc_tray_origin_name(1), "menu");
    EXPECT_STREQ(psx_disc_tray_origin_name(6), "auto");
    EXPECT_STREQ(psx_disc_tray_origin_name(7), "unknown");
}

TEST_F(DiscTrayLog, WithoutARosterOnlyAReinsertIsAccepted)
{
    cdrom_disc_roster_set(nullptr, 0, 0);
    EXPECT_EQ(psx_disc_tray_disc_count(), 0);
    EXPECT_EQ(psx_disc_tray_mounted_disc(), 0);
    // Disc number 0 asks for the disc in the drive to be put in again, so it needs no roster. A
    // numbered disc does, and is refused with a result of its own, not as out of range.
    EXPECT_EQ(psx_disc_tray_cycle(0, DISC_TRAY_ORIGIN_HOTKEY_REINSERT), DISC_TRAY_OK);
    EXPECT_EQ(psx_disc_tray_cycle(1, DISC_TRAY_ORIGIN_MENU), DISC_TRAY_NO_ROSTER);
}

// A disc of its own, mounted: the roster's count and the mounted disc are 1,
// and the log's entry shows it before and after and drops nothing.
TEST_F(DiscTrayLog, AOneDiscRosterCountsItsDisc)
{
    const char* alone[1] = {one.c_str()};
    cdrom_disc_roster_set(alone, 1, 1);
    EXPECT_EQ(psx_disc_tray_disc_count(), 1);
    EXPECT_EQ(psx_disc_tray_mounted_disc(), 1);
    // The refused request still logs the mounted disc on both sides, with no rewind snapshots
    // dropped.
    EXPECT_EQ(psx_disc_tray_cycle(2, DISC_TRAY_ORIGIN_MENU), DISC_TRAY_OUT_OF_RANGE);
    EXPECT_EQ(last().before, 1);
    EXPECT_EQ(last().after, 1);
    EXPECT_EQ(last().rewind_dropped, 0);
    EXPECT_EQ(psx_disc_tray_auto_poll(1, 1), -1) << "already mounted";
}

// A re-insert opens the lid (and closes it later) whether or not there is a
// roster; without one the log shows no disc before or after.
TEST_F(DiscTrayLog, AReinsertOpensTheLid)
{
    cdrom_disc_roster_set(nullptr, 0, 0);
    CdRouteObservation seen{};
    cdrom_route_observe(&seen);
    // The lid has to be closed at this point, or finding it open afterwards would prove nothing
    // about the re-insert.
    ASSERT_EQ(seen.lid_open, 0u);
    EXPECT_EQ(psx_disc_tray_cycle(0, DISC_TRAY_ORIGIN_HOTKEY_REINSERT), DISC_TRAY_OK);
    cdrom_route_observe(&seen);
    EXPECT_EQ(seen.lid_open, 1u);
    EXPECT_EQ(last().before, 0);
    EXPECT_EQ(last().after, 0);
    EXPECT_EQ(last().rewind_dropped, 0);
}

// Snapshots of another disc cannot be stepped back into: a change, or a mount
// that failed, drops the history; the same disc mounted again keeps it.
TEST_F(DiscTrayLog, ADiscChangeDropsTheRewindHistory)
{
    psx_rewind_set_enabled(1);
    psx_rewind_set_interval(1);
    ASSERT_EQ(psx_rewind_configure(0x1234ABCD, 0x80010000), 1);
    // Notes and polls three frames, then returns how many snapshots are held. Later counts are
    // compared with this value, so the exact number taken does not matter.
    const auto capture = [&] {
        for (int frame = 0; frame < 3; ++frame) {
            psx_rewind_note_frame();
            psx_rewind_poll(&cpu, 0x80010000);
        }
        return psx_rewind_snap_count();
    };
    const int kept = capture();
    // With no snapshots held, the checks on what is kept or dropped would pass without testing
    // anything.
    ASSERT_GT(kept, 0);
    EXPECT_EQ(psx_disc_tray_cycle(1, DISC_TRAY_ORIGIN_MENU), DISC_TRAY_OK);
    EXPECT_EQ(last().rewind_dropped, 0);
    EXPECT_EQ(psx_rewind_snap_count(), kept);
    // Shows that dropping the history is the tray's own work and not the hook's.
    psx_disc_tray_set_host_hook(nullptr, nullptr);  // and a change needs no host hook
    EXPECT_EQ(psx_disc_tray_cycle(2, DISC_TRAY_ORIGIN_MENU), DISC_TRAY_OK);
    EXPECT_EQ(last().rewind_dropped, kept);
    EXPECT_EQ(psx_rewind_snap_count(), 0);

    // The roster names disc 1 as mounted but gives it a path that cannot be opened. Asking for the
    // same disc kept the history above; here the mount fails, so the history goes all the same.
    const char* broken[2] = {missing.c_str(), two.c_str()};
    cdrom_disc_roster_set(broken, 2, 1);
    const int before_failure = capture();
    ASSERT_GT(before_failure, 0);
    EXPECT_EQ(psx_disc_tray_cycle(1, DISC_TRAY_ORIGIN_MENU), DISC_TRAY_OPEN_FAILED) << "the same disc, failing";
    EXPECT_EQ(last().rewind_dropped, before_failure);
    // Rewind state belongs to the process, so it is shut down and switched off for the tests that
    // follow.
    psx_rewind_shutdown();
    psx_rewind_set_enabled(0);
}

// Follows one automatic request through repeated polls. The first argument is the disc asked for,
// 0 for none, and the second tells whether a change is allowed now. A result of -1 means that the
// poll did nothing.
TEST_F(DiscTrayLog, AFailedAutomaticRequestIsTriedOncePerRequest)
{
    const char* broken[2] = {one.c_str(), missing.c_str()};
    cdrom_disc_roster_set(broken, 2, 1);
    EXPECT_EQ(psx_disc_tray_auto_poll(1, 1), -1) << "already mounted";
    // A poll that is not allowed does not use the request up: the next allowed one still tries it.
    EXPECT_EQ(psx_disc_tray_auto_poll(2, 0), -1) << "not allowed";
    EXPECT_EQ(psx_disc_tray_auto_poll(2, 1), DISC_TRAY_OPEN_FAILED);
    EXPECT_EQ(last().after, 0) << "no disc is left in the drive";
    // The slot list is refreshed after a successful mount, as seen with the re-mounted disc, but
    // not after this failed one.
    EXPECT_EQ(s_slot_notes, 0);
    EXPECT_EQ(psx_disc_tray_auto_poll(2, 1), -1);
    // Asking for no disc ends the failed request, which is why the same number is tried again on
    // the next poll.
    EXPECT_EQ(psx_disc_tray_auto_poll(0, 1), -1);
    EXPECT_EQ(psx_disc_tray_auto_poll(2, 1), DISC_TRAY_OPEN_FAILED) << "a new request tries again";
    EXPECT_STREQ(psx_disc_tray_origin_name(uint32_t(last().origin)), "auto");
    EXPECT_EQ(psx_disc_tray_auto_poll(3, 1), DISC_TRAY_OUT_OF_RANGE) << "another disc is a request of its own";
}

TEST_F(DiscTrayLog, AnAutomaticRequestForTheFirstDiscIsMade)
{
    // Disc 2 is declared mounted, so the request for disc 1 is a real change and not the "already
    // mounted" case.
    cdrom_disc_roster_set(roster, 2, 2);
    EXPECT_EQ(psx_disc_tray_auto_poll(1, 1), DISC_TRAY_OK);
    EXPECT_EQ(psx_disc_tray_mounted_disc(), 1);
    // The count before the empty poll: since refusals are logged too, an unchanged total shows
    // that no request was made at all.
    const uint64_t entries = psx_disc_tray_log(nullptr);
    EXPECT_EQ(psx_disc_tray_auto_poll(0, 1), -1) << "no request: not even a re-insert";
    EXPECT_EQ(psx_disc_tray_log(nullptr), entries);
}

// A save state made on another disc: the host mounts that disc for the load
// from the image it last used for it, else from the game's roster, and keeps
// it only when the load succeeds.
class SavestateDiscMount : public DiscTray {
protected:
    // The remembered images and these lists are process-wide, so each test starts by clearing
    // them. An empty serial list means that images are not checked against a serial, and an empty
    // `g_program_discs` rules out no disc of the roster.
    void SetUp() override
    {
        DiscTray::SetUp();
        host::savestate_disc_mount_reset();
        g_disc_metadata_roster = {one, two};
        g_route_disc_serials.clear();
        g_program_discs.clear();
    }
    void TearDown() override
    {
        // Set by a test to count refreshes; cleared here so that it is not called after that test.
        g_savestate_slots_changed = nullptr;
        host::savestate_disc_mount_reset();
        g_disc_metadata_roster.clear();
        g_route_disc_serials.clear();
        g_program_discs.clear();
        DiscTray::TearDown();
    }
    // 1 or 0 from the mount, and the reason it left.
    std::pair<int32_t, std::string> mount(int32_t disc)
    {
        // Filled beforehand, so an empty reason after a successful mount shows that the call
        // cleared the buffer.
        char reason[256] = "left over";
        const int32_t r = psx_frontend_savestate_mount_disc(disc, reason, sizeof reason);
        return {r, reason};
    }
    // The regional releases of the demo, one serial each.
    std::string release(const char* name) const { return std::string(DEMO_DIR) + "/" + name; }
    const std::string missing = std::string(DEMO_DIR) + "/no-such-disc.cue";
};

TEST_F(SavestateDiscMount, RefusalsSayWhyAndLeaveTheDiscInTheDrive)
{
    // The sector count stands for the disc in the drive: if it is unchanged after a refusal, the
    // same disc is still taken to be mounted.
    const int32_t mounted = cdrom_mounted_sector_count();
    const std::string us = release("demo_ntsc_u.iso"), eu = release("demo_pal.iso");
    // The rows below need two images with different serials, so this is confirmed first.
    ASSERT_EQ(LumivaneV4::identify_disc(us, "", 0, false, false, nullptr).boot_serial, "SLUS-90001");
    ASSERT_EQ(LumivaneV4::identify_disc(eu, "", 0, false, false, nullptr).boot_serial, "SLES-90001");
    struct Case {
        // Both lists are indexed by disc number less one: the second entry of each belongs to disc
        // 2.
        std::vector<std::string> roster, serials;
        // When not empty, lists the disc numbers that belong to the program. With {1, 3}, disc 2
        // is refused although the roster has an image for it.
        std::vector<int> program_discs;
        std::string remembered;  // the image last used for disc 2
        int32_t disc;
        // The serial appears in the reason only where one is known for the disc. If one candidate
        // is missing and the other holds a different disc, the reason given is the different disc,
        // whichever of the two was remembered.
        std::string reason;
    } cases[] = {
        {{one, two}, {}, {}, "", 0, "it is not a disc of this game"},
        {{one, two}, {}, {}, "", -1, "it is not a disc of this game"},
        {{one, two}, {}, {}, "", 3, "it is not a disc of this game"},
        {{one}, {}, {}, "", 2, "it is not a disc of this game"},
        {{one, two}, {}, {1, 3}, "", 2, "it is not a disc of this game"},
        {{one, missing}, {}, {}, "", 2, "its image was not found"},
        {{one, missing}, {"", "SLUS-90001"}, {}, "", 2, "its image (SLUS-90001) was not found"},
        {{one, eu}, {"", "SLUS-90001"}, {}, "", 2, "the image at its path is not that disc (SLUS-90001)"},
        {{one, missing}, {"", "SLUS-90001"}, {}, eu, 2, "the image at its path is not that disc (SLUS-90001)"},
        {{one, eu}, {"", "SLUS-90001"}, {}, missing, 2, "the image at its path is not that disc (SLUS-90001)"},
        {{one, ""}, {"", "SLUS-90001"}, {}, "", 2, "its image (SLUS-90001) was not found"},
        {{one, tree.write("empty.iso", "").string()}, {}, {}, "", 2, "its image was not found"},
        {{one, tree.write("not-a-disc.iso", std::string(4096, 'x')).string()}, {"", "SLUS-90001"}, {}, "", 2,
         "the image at its path is not that disc (SLUS-90001)"},
    };
    for (const Case& c : cases) {
        // Forgets the image remembered for the previous row, which could otherwise serve this one.
        host::savestate_disc_mount_reset();
        g_disc_metadata_roster = c.roster;
        g_route_disc_serials = c.serials;
        g_program_discs = c.program_discs;
        if (!c.remembered.empty()) host::savestate_disc_mount_note_image(2, c.remembered);
        const std::string what = "disc " + std::to_string(c.disc) + " remembered '" + c.remembered + "' roster '" +
                                 c.roster.back() + "'";
        EXPECT_EQ(mount(c.disc), std::make_pair(0, c.reason)) << what;
        EXPECT_EQ(cdrom_mounted_sector_count(), mounted) << what;
    }
    // No buffer, or one of no size, is told nothing.
    EXPECT_EQ(psx_frontend_savestate_mount_disc(0, nullptr, 0), 0);
    EXPECT_EQ(psx_frontend_savestate_mount_disc(0, nullptr, 16), 0);
    // A real buffer passed with size 0 must keep its contents.
    char kept[8] = "kept";
    EXPECT_EQ(psx_frontend_savestate_mount_disc(0, kept, 0), 0);
    EXPECT_STREQ(kept, "kept");
}

TEST_F(SavestateDiscMount, TheStatesDiscIsMountedAndKeptOnlyWhenItLoads)
{
    // Static so that the lambda can reach it without a capture, and set to 0 separately because a
    // static keeps its value when the test is repeated in one process.
    static int slot_notes;
    slot_notes = 0;
    g_savestate_slots_changed = [] { ++slot_notes; };
    const int32_t first = cdrom_mounted_sector_count();
    g_program_discs = {1, 2};
    EXPECT_EQ(mount(2), std::make_pair(1, std::string()));
    const int32_t second = cdrom_mounted_sector_count();
    EXPECT_NE(second, first) << "disc 2 is in the drive for the load";
    EXPECT_EQ(mount(2), std::make_pair(0, std::string("the image at its path is not that disc")))
        << "one mount at a time: the drive refuses a second";

    testing::internal::CaptureStdout();
    // Reports how the load ended, which settles the pending mount: 0 brings the earlier disc back,
    // and 1 keeps the new one and remembers its image.
    psx_frontend_savestate_mount_result(2, 0);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "") << "a failed load mounts nothing";
    EXPECT_EQ(cdrom_mounted_sector_count(), first) << "and puts disc 1 back";
    EXPECT_EQ(slot_notes, 0);

    // A copy of disc 2 elsewhere, loaded once, is the image the next mount takes,
    // though the roster's path no longer holds it.
    const std::string copy = tree.path("copy/demo2.cue").string();
    std::filesystem::create_directories(tree.path("copy"));
    std::filesystem::copy_file(two, copy);
    // The cue sheet only describes the disc; its data is in the bin file, so that is copied beside
    // it.
    std::filesystem::copy_file(std::string(DEMO_DIR) + "/demo2.bin", tree.path("copy/demo2.bin"));
    g_disc_metadata_roster = {one, copy};
    ASSERT_EQ(mount(2).first, 1);
    testing::internal::CaptureStdout();
    psx_frontend_savestate_mount_result(2, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumivane: disc 2 mounted for a save state (" + copy + ")\n");
    EXPECT_EQ(cdrom_mounted_sector_count(), second);
    EXPECT_EQ(slot_notes, 1) << "the menu lists the slots of the disc now in the drive";

    // Puts disc 1 back in the drive, so that the next mount has to bring disc 2 in again.
    ASSERT_TRUE(cdrom_replace_disc(one.c_str()));
    // The roster's path for disc 2 now leads nowhere, so only the remembered copy can make this
    // mount succeed.
    g_disc_metadata_roster = {one, missing};
    EXPECT_EQ(mount(2), std::make_pair(1, std::string()));
    testing::internal::CaptureStdout();
    psx_frontend_savestate_mount_result(2, 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumivane: disc 2 mounted for a save state (" + copy + ")\n");

    // A new session forgets the images the last one used.
    host::savestate_disc_mount_reset();
    // The roster still has the missing path. With the copy forgotten, the same request that
    // succeeded above now fails.
    EXPECT_EQ(mount(2), std::make_pair(0, std::string("its image was not found")));
}

// The image last used for a disc comes first; one that is gone, or that holds
// another disc, gives way to the roster's image.
TEST_F(SavestateDiscMount, TheRosterImageServesWhenTheRememberedOneDoesNot)
{
    const std::string us = release("demo_ntsc_u.iso"), eu = release("demo_pal.iso");
    g_route_disc_serials = {"", "SLUS-90001"};
    // The first remembered image does not exist and the second is another release with a different
    // serial. In both cases the mount falls through to the roster's image.
    for (const std::string& remembered : {missing, eu}) {
        host::savestate_disc_mount_reset();
        g_disc_metadata_roster = {one, us};
        host::savestate_disc_mount_note_image(2, remembered);
        ASSERT_EQ(mount(2), std::make_pair(1, std::string())) << remembered;
        testing::internal::CaptureStdout();
        psx_frontend_savestate_mount_result(2, 1);
        EXPECT_EQ(testing::internal::GetCapturedStdout(), "lumivane: disc 2 mounted for a save state (" + us + ")\n")
            << remembered;
        EXPECT_STREQ(replay_host_disc_serial(), "SLUS-90001") << "replays name the disc now in the drive";
        ASSERT_TRUE(cdrom_replace_disc(one.c_str()));
    }
    // The first disc's image is remembered as well.
    host::savestate_disc_mount_reset();
    // The reverse arrangement for disc 1: the roster's path is missing, so the mount can only come
    // from the remembered image.
    g_disc_metadata_roster = {missing, us};
    host::savestate_disc_mount_note_image(1, one);
    ASSERT_EQ(mount(1), std::make_pair(1, std::string()));
    // Ends the pending mount; until its result is reported, another mount would be refused.
    psx_frontend_savestate_mount_result(1, 0);

    // Only a disc number of 1 or more, with an image, is remembered.
    host::savestate_disc_mount_reset();
    g_disc_metadata_roster = {one, us};
    host::savestate_disc_mount_note_image(2, eu);
    // Neither this call nor the next has an effect: the empty path does not erase the image just
    // remembered for disc 2, and 0 is not a disc number.
    host::savestate_disc_mount_note_image(2, "");
    host::savestate_disc_mount_note_image(0, us);
    EXPECT_EQ(mount(2).first, 1) << "the roster's image after the remembered one";
    // The load is reported as failed, so the roster's image that was mounted for it is not
    // remembered.
    psx_frontend_savestate_mount_result(2, 0);
    g_disc_metadata_roster = {one, missing};
    // The reason shows what is remembered. Had the earlier image been forgotten, the missing
    // roster path would give "was not found"; had the roster's image replaced it, the mount would
    // have succeeded.
    EXPECT_EQ(mount(2), std::make_pair(0, std::string("the image at its path is not that disc (SLUS-90001)")));
}

}  // namespace

// The log of a fresh process: its first entry is entry 0, and the total counts it.
TEST(DiscTrayFresh, TheFirstEntryIsNumberZero)
{
    // In this style the child process runs the test program again from its start, so the log is
    // empty there whatever other tests did in this process.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports through its exit code: 0 when the refused request is the only entry and
    // has number 0, otherwise 1.
    EXPECT_EXIT(
        {
            psx_disc_tray_cycle(3, DISC_TRAY_ORIGIN_MENU);
            const DiscTrayLogEntry* log = nullptr;
            std::exit(psx_disc_tray_log(&log) == 1 && log[0].sequence == 0 ? 0 : 1);
        },
        testing::ExitedWithCode(0), "");
}
