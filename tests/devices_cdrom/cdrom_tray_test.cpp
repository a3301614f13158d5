// The lid and the mounted image over a run: a disc change through a full lid
// cycle, the separate lid events of input routes, the temporary mount of a
// state load, the roster of the game's discs and the lid models of the
// reference drives.
#include <functional>
#include <set>

#include "cd_drive.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/state/state_fields.h"

using namespace cd_test;

namespace {

constexpr uint64_t LID_CYCLE = 67737600;
constexpr uint64_t SPIN_UP = 33868800;

std::vector<int32_t> g_scopes;

class CdromTray : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_model_env();
        a_ = make_data_disc(tree_, 20, "a", 0x00);
        b_ = make_data_disc(tree_, 30, "b", 0x5A);
        g_scopes.clear();
        cdrom_set_disc_scope_sink([](int32_t n) { g_scopes.push_back(n); });
    }
    void TearDown() override
    {
        cdrom_set_disc_scope_sink(nullptr);
        cdrom_disc_roster_set(nullptr, 0, 0);
        clear_model_env();
    }

    bool lid_open()
    {
        CdRouteObservation o{};
        cdrom_route_observe(&o);
        return o.lid_open != 0;
    }

    // Each mounted image holds its file open: a swap that forgot to close the
    // old image leaves one more.
    static size_t open_files()
    {
        size_t n = 0;
        for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
        return n;
    }

    static std::string stats_json()
    {
        char json[512];
        cdrom_warm_route_stats_json(json, sizeof json);
        return json;
    }

    // The first pattern byte of sector 5 tells the discs apart.
    uint8_t disc_mark() { return drive_.read_sector(5).at(4); }

    TempTree tree_;
    std::string a_, b_;
    Drive drive_;
};

}  // namespace

TEST_F(CdromTray, ReplacingTheDiscRunsAFullLidCycle)
{
    ASSERT_TRUE(drive_.power_on(a_));
    const uint8_t mark_a = disc_mark();
    const uint64_t t0 = drive_.now();
    const size_t files = open_files();
    ASSERT_EQ(cdrom_replace_disc(b_.c_str()), 1);
    EXPECT_EQ(open_files(), files) << "the old image is closed";
    EXPECT_EQ(cdrom_mounted_sector_count(), 30);
    EXPECT_EQ(cdrom_has_disc(), 0) << "the lid is open";

    // Interrupt 5 with the shell open, 5,000 cycles after the lid opened.
    EXPECT_EQ(drive_.run_until_line() - t0, 5000u);
    EXPECT_EQ(drive_.flag(), 5);
    EXPECT_EQ(drive_.response(), bytes({0x11, 0x08}));
    drive_.ack();
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), t0 + LID_CYCLE - drive_.now()) << "the close is the next event";
    // While the lid is open the shell-open bit stays after Getstat reports it.
    drive_.command(0x01);
    EXPECT_TRUE(drive_.answer().second.at(0) & 0x10);
    drive_.command(0x0F);
    EXPECT_TRUE(drive_.answer().second.at(0) & 0x10);

    // Two seconds after opening, the lid closes by itself, to the cycle.
    drive_.run(t0 + LID_CYCLE - 1 - drive_.now());
    EXPECT_TRUE(lid_open());
    drive_.run(1);
    EXPECT_FALSE(lid_open());
    EXPECT_EQ(cdrom_has_disc(), 1);
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x12) << "shell-open bit kept, motor on with a disc";

    // The shell-open bit is reported once more, then the new disc reads.
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer().second, bytes({0x12}));
    EXPECT_EQ(cdrom::s.lid.shell_open_latch, 0) << "reported once: the latch a state image keeps is cleared";
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer().second, bytes({0x02}));
    EXPECT_NE(disc_mark(), mark_a);

    // An image that does not open leaves the old disc and its lid alone.
    EXPECT_EQ(cdrom_replace_disc(tree_.path("missing.cue").c_str()), 0);
    EXPECT_EQ(cdrom_replace_disc(""), 0);
    EXPECT_EQ(cdrom_replace_disc(nullptr), 0);
    EXPECT_FALSE(lid_open());
    EXPECT_EQ(cdrom_mounted_sector_count(), 30);
}

TEST_F(CdromTray, TheLidInterruptWaitsForTheGuestToAcknowledge)
{
    ASSERT_TRUE(drive_.power_on(a_));
    drive_.command(0x01);
    drive_.run_until_line();
    debug_force_cd_reinsert();
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x11) << "shell open and error before the interrupt is shown";
    drive_.run(100000);
    EXPECT_FALSE(drive_.line_raised());
    EXPECT_EQ(drive_.flag(), 3) << "the Getstat answer is still up";
    drive_.response();
    // An acknowledge that clears none of the type bits changes nothing and raises nothing again.
    drive_.select(1);
    cdrom_write(REG3, 0x00);
    drive_.select(0);
    drive_.run(10000);
    EXPECT_FALSE(drive_.line_raised());
    EXPECT_EQ(drive_.flag(), 3);
    drive_.run(LID_CYCLE);
    EXPECT_TRUE(lid_open()) << "the lid stays open while its interrupt waits";
    drive_.command(0x19, {0x20});  // queued behind the answer
    const uint64_t acked = drive_.now();
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line() - acked, 5000u);
    EXPECT_EQ(drive_.flag(), 5) << "the lid comes before the queued command";
    EXPECT_TRUE(drive_.status() & 0x80);
    EXPECT_EQ(drive_.response(), bytes({0x11, 0x08}));
    drive_.ack();
    EXPECT_FALSE(drive_.status() & 0x80);
    EXPECT_EQ(drive_.answer().second.size(), 4u);
    EXPECT_FALSE(lid_open()) << "its deadline long passed, the lid closed once the interrupt was shown";
}

TEST_F(CdromTray, RosterKeepsEightUsablePathsAndSelectsDiscs)
{
    std::vector<std::string> names;
    for (int i = 0; i < 10; ++i) names.push_back("disc" + std::to_string(i) + ".cue");
    std::vector<const char*> paths;
    for (const std::string& n : names) paths.push_back(n.c_str());
    cdrom_disc_roster_set(paths.data(), 10, 3);
    EXPECT_EQ(cdrom_disc_roster_count(), 8);
    EXPECT_EQ(cdrom_disc_selected(), 3);
    EXPECT_STREQ(cdrom_disc_roster_path(8), "disc7.cue");
    EXPECT_EQ(cdrom_disc_roster_path(0), nullptr);
    EXPECT_EQ(cdrom_disc_roster_path(9), nullptr);

    // A path of 1,024 characters and a null one are skipped; the ninth does not take their place.
    const std::string long_path(1024, 'x');
    paths[2] = long_path.c_str();
    paths[4] = nullptr;
    cdrom_disc_roster_set(paths.data(), 10, 7);
    EXPECT_EQ(cdrom_disc_roster_count(), 6);
    EXPECT_EQ(cdrom_disc_selected(), 0) << "selection above the stored count";
    EXPECT_STREQ(cdrom_disc_roster_path(6), "disc7.cue");
    cdrom_disc_roster_set(paths.data(), 10, 0);
    EXPECT_EQ(cdrom_disc_selected(), 0);
    cdrom_disc_roster_set(paths.data(), 10, -1);
    EXPECT_EQ(cdrom_disc_selected(), 0);
    // A path of 1,023 characters fits; the last stored disc can be selected; no count, no roster.
    const std::string longest(1023, 'y');
    paths[2] = longest.c_str();
    cdrom_disc_roster_set(paths.data(), 8, 7);
    EXPECT_EQ(cdrom_disc_roster_count(), 7);
    EXPECT_EQ(cdrom_disc_selected(), 7);
    EXPECT_EQ(cdrom_disc_roster_path(3), longest);
    cdrom_disc_roster_set(paths.data(), 0, 1);
    EXPECT_EQ(cdrom_disc_roster_count(), 0);
    EXPECT_EQ(cdrom_disc_selected(), 0);
    EXPECT_EQ(cdrom_disc_roster_path(1), nullptr);
    cdrom_disc_roster_set(nullptr, 3, 1);
    EXPECT_EQ(cdrom_disc_roster_count(), 0);

    // Selecting a disc swaps the image behind a lid cycle and scopes save states by disc.
    ASSERT_TRUE(drive_.power_on(a_));
    const uint8_t mark_a = disc_mark();
    const std::string missing = tree_.path("missing.cue").string();
    const char* roster[] = {a_.c_str(), b_.c_str(), missing.c_str(), ""};
    cdrom_disc_roster_set(roster, 4, 1);
    EXPECT_EQ(cdrom_disc_selected(), 1);
    EXPECT_EQ(cdrom_disc_select(4), 0) << "an empty path";
    EXPECT_FALSE(lid_open());
    const int32_t route[] = {12, 14};
    cdrom_register_warm_route(10, route, 2, 8);
    cdrom_warm_route_set_enabled(1);
    drive_.setloc(10);
    ASSERT_NE(stats_json().find("\"armed\":1"), std::string::npos);
    EXPECT_EQ(drive_.snapshot().last_sector_size, 2048);
    const uint64_t generation = cdrom_get_stream_generation();
    EXPECT_EQ(cdrom_disc_select(5), 0);
    const size_t files = open_files();
    EXPECT_EQ(cdrom_disc_select(2), 1);
    EXPECT_EQ(open_files(), files) << "the old image is closed";
    EXPECT_EQ(cdrom_disc_selected(), 2);
    EXPECT_EQ(g_scopes, std::vector<int32_t>{2});
    EXPECT_EQ(cdrom_get_setloc_lba(), -1);
    EXPECT_EQ(cdrom_get_delivered_lba(), -1);
    EXPECT_GT(cdrom_get_stream_generation(), generation);
    EXPECT_EQ(drive_.snapshot().last_sector_size, 0);
    EXPECT_NE(stats_json().find("\"armed\":0"), std::string::npos) << "the warm route is dropped";
    drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 5);
    drive_.response();
    drive_.ack();
    drive_.run(LID_CYCLE);
    EXPECT_NE(disc_mark(), mark_a);

    // A roster disc whose image is missing leaves the drive empty, its lid cycle running.
    EXPECT_EQ(cdrom_disc_select(3), 0);
    EXPECT_EQ(cdrom_disc_selected(), 0);
    EXPECT_EQ(cdrom_has_disc(), 0);
    EXPECT_TRUE(lid_open());
    EXPECT_EQ(cdrom_route_media_handle(), nullptr);

    // With one disc in the roster there is no per-disc scope; with two there is.
    cdrom_disc_roster_set(roster, 1, 1);
    EXPECT_EQ(cdrom_disc_select(1), 1);
    EXPECT_EQ(g_scopes.back(), 0);
    cdrom_disc_roster_set(roster, 2, 1);
    EXPECT_EQ(cdrom_disc_select(1), 1);
    EXPECT_EQ(g_scopes.back(), 1);
}

TEST_F(CdromTray, RouteEventsOpenCloseAndChangeTheDisc)
{
    // Opening the lid in the middle of a read ends it, with the sector still pended.
    ASSERT_TRUE(drive_.power_on(a_));
    drive_.setloc(5);
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.run(451584);
    ASSERT_EQ(drive_.snapshot().dataready_pended, 1);
    ASSERT_EQ(cdrom_route_apply_event(2, nullptr, nullptr, 0), 1);
    drive_.response();
    drive_.ack();
    drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 5);
    EXPECT_EQ(drive_.response(), bytes({0x11, 0x08}));
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line(4 * 451584), 0u) << "no sector after the lid opened";

    ASSERT_TRUE(drive_.power_on(a_));
    char message[64] = "";
    EXPECT_EQ(cdrom_route_apply_event(3, nullptr, message, sizeof message), 0);
    EXPECT_STREQ(message, "tray close failed");
    EXPECT_EQ(cdrom_route_apply_event(4, b_.c_str(), message, sizeof message), 0) << "the lid is closed";
    EXPECT_STREQ(message, "disc select failed");

    EXPECT_EQ(cdrom_route_apply_event(2, nullptr, message, sizeof message), 1);
    drive_.run_until_line();
    EXPECT_EQ(drive_.response(), bytes({0x11, 0x08}));
    drive_.ack();
    EXPECT_EQ(cdrom_route_apply_event(2, nullptr, message, sizeof message), 0);
    EXPECT_STREQ(message, "tray open failed");
    // An opened lid stays open until it is closed.
    drive_.run(2 * LID_CYCLE);
    EXPECT_TRUE(lid_open());

    EXPECT_EQ(cdrom_route_apply_event(4, "", message, sizeof message), 0);
    EXPECT_STREQ(message, "unsupported route event");
    std::strcpy(message, "kept");
    EXPECT_EQ(cdrom_route_apply_event(4, nullptr, message, 0), 0);
    EXPECT_EQ(cdrom_route_apply_event(4, nullptr, message, -1), 0);
    EXPECT_STREQ(message, "kept") << "no size: nothing written";
    EXPECT_EQ(cdrom_route_apply_event(7, nullptr, nullptr, 64), 0) << "no buffer: nothing written";
    EXPECT_EQ(cdrom_route_apply_event(7, nullptr, message, 1), 0);
    EXPECT_STREQ(message, "") << "room for the terminator only";
    EXPECT_EQ(cdrom_route_apply_event(4, nullptr, message, sizeof message), 0);
    EXPECT_STREQ(message, "unsupported route event");
    EXPECT_EQ(cdrom_route_disc_select(nullptr), 0);
    EXPECT_EQ(cdrom_route_disc_select(""), 0);
    EXPECT_EQ(cdrom_route_apply_event(7, b_.c_str(), message, sizeof message), 0);
    EXPECT_STREQ(message, "unsupported route event");
    EXPECT_EQ(cdrom_route_apply_event(4, tree_.path("none.cue").c_str(), nullptr, 0), 0);
    EXPECT_EQ(cdrom_route_disc_select(a_.c_str()), 1);
    const size_t files = open_files();
    EXPECT_EQ(cdrom_route_apply_event(0x104, b_.c_str(), message, sizeof message), 1);
    EXPECT_EQ(open_files(), files) << "the old image is closed";
    CdRouteObservation o{};
    EXPECT_EQ(cdrom_route_observe(&o), 1);
    EXPECT_EQ(o.lid_open, 1u);
    EXPECT_EQ(o.disc_present, 0u);
    EXPECT_EQ(o.sector_count, 30u);
    EXPECT_EQ(o.track_count, 1u);
    EXPECT_EQ(cdrom_route_apply_event(3, nullptr, message, sizeof message), 1);
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x12);
    o = CdRouteObservation{};
    cdrom_route_observe(&o);
    EXPECT_EQ(o.lid_open, 0u);
    EXPECT_EQ(o.disc_present, 1u);
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer().second, bytes({0x12}));
    EXPECT_EQ(drive_.read_sector(5).at(4), data_byte(5, 4, 0x5A));

    // Without an image the lid opens but does not close, and there is nothing to count.
    ASSERT_TRUE(drive_.power_on(""));
    EXPECT_EQ(cdrom_route_tray_open(), 1);
    EXPECT_EQ(cdrom_route_tray_close(), 0);
    o = CdRouteObservation{};
    EXPECT_EQ(cdrom_route_observe(&o), 0);
    EXPECT_EQ(o.sector_count, 0u);
    EXPECT_EQ(o.track_count, 0u);
    EXPECT_EQ(cdrom_mounted_sector_count(), 0);
    EXPECT_EQ(cdrom_mounted_track_count(), 0);
}

// A single-disc session never registers a roster: the tray menu must see no
// discs and no selection from the start.
TEST_F(CdromTray, ThereIsNoRosterUntilTheHostRegistersOne)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");  // a fresh process, as at start
    EXPECT_EXIT(std::exit(cdrom_disc_roster_count() == 0 && cdrom_disc_selected() == 0 &&
                                  cdrom_disc_roster_path(1) == nullptr
                              ? 0
                              : 1),
                ::testing::ExitedWithCode(0), "");
}

TEST_F(CdromTray, RestoreMountRollsBackOrCommits)
{
    ASSERT_TRUE(drive_.power_on(a_));
    IsoHandle* first = cdrom_route_media_handle();
    const CdromDebugSnapshot before = drive_.snapshot();
    const size_t files = open_files();
    ASSERT_EQ(cdrom_restore_mount_begin(b_.c_str()), 1);
    EXPECT_EQ(cdrom_restore_mount_begin(b_.c_str()), 0) << "one temporary mount at a time";
    EXPECT_EQ(cdrom_mounted_sector_count(), 30);
    cdrom_restore_mount_end(0);
    EXPECT_EQ(open_files(), files) << "the temporary image is closed";
    EXPECT_EQ(cdrom_route_media_handle(), first);
    EXPECT_EQ(cdrom_mounted_sector_count(), 20);
    const CdromDebugSnapshot after = drive_.snapshot();
    EXPECT_EQ(after.stat_reg, before.stat_reg);
    EXPECT_EQ(after.trace_seq, before.trace_seq) << "the controller saw nothing";

    EXPECT_EQ(cdrom_restore_mount_begin(tree_.path("none.cue").c_str()), 0);
    EXPECT_EQ(cdrom_restore_mount_begin(nullptr), 0);
    EXPECT_EQ(cdrom_restore_mount_begin(""), 0);
    ASSERT_EQ(cdrom_restore_mount_begin(b_.c_str()), 1);
    cdrom_restore_mount_end(1);
    EXPECT_EQ(open_files(), files) << "the previous image is closed";
    EXPECT_EQ(cdrom_mounted_sector_count(), 30);
    cdrom_restore_mount_end(1);
    EXPECT_EQ(cdrom_mounted_sector_count(), 30) << "no mount open: nothing";
    cdrom_restore_mount_end(0);
    EXPECT_EQ(cdrom_mounted_sector_count(), 30) << "no mount open: nothing to roll back";
}

TEST_F(CdromTray, TheReferenceLidModelSpinsUpAfterTheClose)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 3), 4000);
    set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", "calderine-2.4.2"}});
    ASSERT_TRUE(drive_.power_on(a_));
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    drive_.run_until_line();
    EXPECT_EQ(drive_.flag(), 5);
    EXPECT_EQ(drive_.response(), bytes({0x16, 0x08})) << "(status and motor) or 0x14";
    drive_.ack();
    ASSERT_EQ(cdrom_route_tray_close(), 1);
    const uint64_t closed = drive_.now();
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x10) << "the motor is off";

    // While the motor spins up, reads are refused as not possible now; Getstat runs.
    drive_.command(0x06);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{5, {0x11, 0x80}}));
    drive_.command(0x01);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x10}}));
    drive_.command(0x12);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{5, {0x01}}));

    drive_.run(closed + SPIN_UP - drive_.now());
    EXPECT_EQ(drive_.snapshot().stat_reg & 0x02, 0x02) << "spun up";
    drive_.command(0x06);
    EXPECT_EQ(drive_.answer().first, 3);

    // Opened again while the motor spins up, the lid stays open, and a state
    // saved then loads again.
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    drive_.run_until_line();
    drive_.response();
    drive_.ack();
    ASSERT_EQ(cdrom_route_tray_close(), 1);
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    Bytes image(cdrom_snapshot_bytes());
    StateWriter w;
    state_writer_init(&w, image.data(), image.size());
    cdrom_snapshot_write(&w);
    EXPECT_EQ(psx_state_section(CDROM_STATE_SECTION)->validate(image.data(), uint32_t(image.size())), 1);
    drive_.run(2 * SPIN_UP);
    EXPECT_TRUE(lid_open());
}

// A read or a write of a register is an access.
TEST_F(CdromTray, TheReferenceTrayNoticesTheOpenLidAtTheNextAccess)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 5), 4000);
    set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}, {"PSX_CD_TRAY_MODEL", "calderine-2.10"}});
    // The notice is taken at a status read, a register write, or a step of the clock.
    for (const int by : {0, 1, 2}) {
        SCOPED_TRACE(by);
        ASSERT_TRUE(drive_.power_on(a_));
        ASSERT_EQ(cdrom_route_tray_open(), 1);
        EXPECT_FALSE(drive_.line_raised()) << "the notice waits for the next access";
        {
            // A state saved with the notice waiting loads again.
            Bytes image(cdrom_snapshot_bytes());
            StateWriter w;
            state_writer_init(&w, image.data(), image.size());
            cdrom_snapshot_write(&w);
            EXPECT_EQ(psx_state_section(CDROM_STATE_SECTION)->validate(image.data(), uint32_t(image.size())), 1);
        }
        CdRouteObservation o{};
        cdrom_route_observe(&o);
        EXPECT_EQ(o.lid_open, 1u);
        // The drive was paused on the disc: a busy drive answers 0x16.
        if (by == 1) {
            drive_.select(0);
        } else if (by == 2) {
            drive_.run(1);
        } else {
            EXPECT_EQ(drive_.status() & 0x20, 0x20);
        }
        EXPECT_TRUE(drive_.line_raised());
        const uint64_t resets = cd_audio_recording()->resets;
        EXPECT_EQ(drive_.flag(), 5);
        EXPECT_EQ(drive_.response(), bytes({0x16, 0x08}));
        EXPECT_EQ(drive_.snapshot().stat_reg, 0x10);
        drive_.ack();
        EXPECT_EQ(cd_audio_recording()->resets, resets) << "the notice is taken once: later accesses stop nothing";
        // A full lid cycle reports the tray's response byte, which the notice's interrupt used up.
        drive_.clear_line();
        ASSERT_EQ(cdrom_route_tray_close(), 1);
        // The closed lid's shell-open bit is reported once.
        drive_.command(0x01);
        EXPECT_EQ(drive_.answer().second.at(0) & 0x10, 0x10);
        drive_.command(0x01);
        EXPECT_EQ(drive_.answer().second.at(0) & 0x10, 0);
        debug_force_cd_reinsert();
        ASSERT_NE(drive_.run_until_line(), 0u);
        EXPECT_EQ(drive_.flag(), 5);
        EXPECT_EQ(drive_.response(), bytes({0x00, 0x08}));
        drive_.ack();
    }
    // After an acknowledge the notice waits for the clock's ready time, 2,000 cycles on.
    ASSERT_TRUE(drive_.power_on(a_));
    drive_.command(0x01);
    drive_.answer();
    const uint64_t acked = drive_.now();
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    drive_.run(100);
    drive_.status();
    EXPECT_FALSE(drive_.line_raised());
    // Closing the lid again starts the spin-up, which does not delay the waiting interrupt.
    ASSERT_EQ(cdrom_route_tray_close(), 1);
    EXPECT_EQ(drive_.run_until_line() - acked, 2000u);
    EXPECT_EQ(drive_.flag(), 5);

    // A full lid cycle while the notice still waits shows one interrupt and
    // takes the notice with it: later accesses stop and reset nothing more.
    ASSERT_TRUE(drive_.power_on(a_));
    drive_.run(10000);
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    const uint64_t resets = cd_audio_recording()->resets;
    debug_force_cd_reinsert();
    ASSERT_NE(drive_.run_until_line(), 0u);
    EXPECT_EQ(drive_.flag(), 5);
    drive_.response();
    drive_.ack();
    drive_.status();
    EXPECT_EQ(cd_audio_recording()->resets - resets, 1u);

    // Opened again while the motor spins up, the lid stays open.
    ASSERT_EQ(cdrom_route_tray_close(), 1);
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    drive_.run(2 * SPIN_UP);
    EXPECT_TRUE(lid_open());

    // Closed again before any access, the lid leaves no notice behind.
    ASSERT_TRUE(drive_.power_on(a_));
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    ASSERT_EQ(cdrom_route_tray_close(), 1);
    const uint64_t resets_closed = cd_audio_recording()->resets;
    drive_.status();
    drive_.run(10000);
    EXPECT_FALSE(drive_.line_raised());
    EXPECT_EQ(cd_audio_recording()->resets, resets_closed);
}

// The reference tray's notice of an idle drive (a seek ended, no answer due)
// raises nothing, stops the head, leaves the drive unpaused, and is taken once;
// a drive in the middle of a seek is busy and answers with the motor bit.
TEST_F(CdromTray, TheReferenceTrayNoticeOfAnIdleOrSeekingDrive)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 5), 4000);
    set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}, {"PSX_CD_TRAY_MODEL", "calderine-2.10"}});
    ASSERT_TRUE(drive_.power_on(a_));
    drive_.run(2 * SPIN_UP);
    drive_.setloc(15);
    drive_.command(0x16);
    drive_.answer();
    drive_.answer();
    ASSERT_EQ(cdrom::s.source_seek_paused, 0);
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    const uint64_t resets = cd_audio_recording()->resets;
    drive_.status();
    EXPECT_EQ(cd_audio_recording()->resets, resets + 1);
    EXPECT_EQ(cdrom::s.stat_reg, 0x10);
    EXPECT_EQ(cdrom::s.source_seek_paused, 0);
    EXPECT_EQ(cdrom::s.head.due, cdrom::HEAD_STOPPED);
    drive_.run(10000);
    drive_.status();
    drive_.select(0);
    EXPECT_FALSE(drive_.line_raised()) << "an idle drive is not told";
    EXPECT_EQ(cd_audio_recording()->resets, resets + 1) << "taken once";

    ASSERT_TRUE(drive_.power_on(a_));
    drive_.run(2 * SPIN_UP);
    drive_.setloc(15);
    drive_.command(0x16);
    drive_.answer();
    ASSERT_EQ(cdrom::s.stat_reg & 0x40, 0x40);
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    drive_.status();
    ASSERT_NE(drive_.run_until_line(10000), 0u) << "at the ready time after the seek's first answer";
    EXPECT_EQ(drive_.flag(), 5);
    EXPECT_EQ(drive_.response(), bytes({0x16, 0x08}));
}

// Under the calderine-2.6.2 drive Getstat shows the shell bit while the lid is
// open and not once it is closed and reported.
TEST_F(CdromTray, TheShellBitOfGetstatUnderTheCalderine262Drive)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 5), 4000);
    set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", "calderine-2.6.2"}});
    ASSERT_TRUE(drive_.power_on(a_));
    drive_.run(2 * SPIN_UP);
    auto getstat = [&] {
        drive_.command(0x01);
        return drive_.answer().second.at(0);
    };
    getstat();
    EXPECT_EQ(getstat() & 0x10, 0) << "closed";
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    drive_.run_until_line(1000000);
    drive_.response();
    drive_.ack();
    EXPECT_EQ(getstat() & 0x10, 0x10) << "open";
    EXPECT_EQ(getstat() & 0x10, 0x10) << "still open";
}

// Each lid model reports the open lid with its own status, cancels or keeps the
// pending second response, and spins the motor up for a second after the close.
TEST_F(CdromTray, EachLidModelOpensAndClosesWithItsOwnStatus)
{
    struct Case {
        const char* model;  // nullptr: the default drive
        Bytes lid_irq;      // empty: no lid interrupt
        uint8_t open_stat;
        bool cancels_second;
    };
    const Case cases[] = {
        {nullptr, {0x11, 0x08}, 0x11, false},
        {"calderine-2.4.2", {0x16, 0x08}, 0x10, true},
        {"calderine-2.6.2", {0x16, 0x08}, 0x16, false},
        {"calderine-2.7", {}, 0x10, true},
    };
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 3), 4000);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.model ? c.model : "default");
        clear_model_env();
        if (c.model) set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", c.model}});
        ASSERT_TRUE(drive_.power_on(a_));
        drive_.command(0x1A);  // GetID: its second response is still to come
        ASSERT_EQ(drive_.answer().first, 3);
        const uint64_t opened = drive_.now();
        ASSERT_EQ(cdrom_route_tray_open(), 1);
        if (c.lid_irq.empty()) {
            EXPECT_EQ(drive_.snapshot().stat_reg, c.open_stat);
        } else {
            // Under the reference clock at once, though its ready time after the acknowledge is still ahead.
            EXPECT_EQ(drive_.run_until_line() - opened, c.model ? 0u : 5000u);
            EXPECT_EQ(drive_.flag(), 5);
            EXPECT_EQ(drive_.response(), c.lid_irq);
            EXPECT_EQ(drive_.snapshot().stat_reg, c.open_stat);
            drive_.ack();
        }
        if (c.cancels_second) {
            EXPECT_EQ(drive_.run_until_line(LID_CYCLE), 0u) << "the second response was cancelled";
        } else {
            drive_.run(LID_CYCLE);
            drive_.clear_line();
            drive_.ack();
        }
        EXPECT_TRUE(lid_open());

        ASSERT_EQ(cdrom_route_tray_close(), 1);
        const uint64_t closed = drive_.now();
        if (!c.model) {
            EXPECT_EQ(drive_.snapshot().stat_reg, 0x12);
            continue;
        }
        EXPECT_EQ(drive_.snapshot().stat_reg, 0x10) << "the motor is off";
        EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), SPIN_UP) << "the spin-up's end is the next event";
        drive_.run(SPIN_UP - 1);
        EXPECT_EQ(drive_.snapshot().stat_reg, 0x10);
        drive_.run(1);
        EXPECT_EQ(drive_.now() - closed, SPIN_UP);
        EXPECT_EQ(drive_.snapshot().stat_reg, 0x12) << "spun up";
    }
    clear_model_env();
}

// Under a lid model the lid of a full cycle closes with the motor off; the
// spin-up's end starts the drive afresh, forgetting the last sector delivered.
TEST_F(CdromTray, AFullLidCycleUnderALidModelEndsWithTheSpinUp)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 3), 4000);
    set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}});
    ASSERT_TRUE(drive_.power_on(a_));
    ASSERT_FALSE(drive_.read_sector(5).empty());
    ASSERT_EQ(cdrom_get_delivered_lba(), 5);
    // The next sector's bytes are asked for and left unread in the data FIFO.
    drive_.setloc(6);
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.response();
    drive_.ack();
    cdrom_write(REG3, 0x80);
    ASSERT_EQ(drive_.status() & 0x40, 0x40);
    const uint64_t t0 = drive_.now();
    debug_force_cd_reinsert();
    ASSERT_NE(drive_.run_until_line(), 0u);
    EXPECT_EQ(drive_.flag(), 5);
    EXPECT_EQ(drive_.response(), bytes({0x10, 0x08}));
    drive_.ack();

    drive_.run(t0 + LID_CYCLE - drive_.now());
    EXPECT_FALSE(lid_open());
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x10) << "closed, the motor off";
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), SPIN_UP);
    EXPECT_EQ(cdrom_get_delivered_lba(), 6);
    EXPECT_EQ(drive_.status() & 0x40, 0x40);
    drive_.run(SPIN_UP);
    EXPECT_EQ(drive_.snapshot().stat_reg, 0x12);
    EXPECT_EQ(cdrom_get_delivered_lba(), -1);
    EXPECT_EQ(drive_.status() & 0x40, 0) << "the data FIFO is emptied";
    clear_model_env();
}

// Opening the lid, by a route event or by a full lid cycle, ends a playing XA
// stream and CD audio and empties the sound processor's CD-audio input.
TEST_F(CdromTray, OpeningTheLidEndsEveryPlayback)
{
    ASSERT_NO_FATAL_FAILURE(copy_xa_reference(tree_));
    const std::string xa =
        tree_.write("xa.cue", "FILE \"xa.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
    const std::string mixed = make_mixed_disc(tree_, 100, 600);
    const auto open_by_route = [] { ASSERT_EQ(cdrom_route_tray_open(), 1); };
    const auto open_by_cycle = [] { debug_force_cd_reinsert(); };
    for (const auto& open : {std::function<void()>(open_by_route), std::function<void()>(open_by_cycle)}) {
        ASSERT_TRUE(drive_.power_on(xa));
        drive_.command(0x0E, {0xC0});
        drive_.answer();
        drive_.setloc(0);
        drive_.command(0x1B);
        drive_.answer();
        for (int i = 0; i < 4000 && !cdrom_xa_stream_active(); ++i) {
            drive_.run(1000);
            if (drive_.flag()) drive_.response(), drive_.ack();
        }
        ASSERT_TRUE(cdrom_xa_stream_active());
        uint64_t resets = cd_audio_recording()->resets;
        open();
        EXPECT_EQ(cdrom_xa_stream_active(), 0);
        EXPECT_EQ(drive_.snapshot().reading, 0);
        EXPECT_EQ(cd_audio_recording()->resets - resets, 1u);

        ASSERT_TRUE(drive_.power_on(mixed));
        drive_.command(0x03, {0x02});
        drive_.answer();
        for (int i = 0; i < 4000 && cd_audio_recording()->frames_pushed == 0; ++i) drive_.run(1000);
        ASSERT_GT(cd_audio_recording()->frames_pushed, 0u);
        resets = cd_audio_recording()->resets;
        open();
        EXPECT_EQ(cd_audio_recording()->resets - resets, 1u);
        const uint64_t pushes = cd_audio_recording()->pushes;
        drive_.run(4 * 451584);
        EXPECT_EQ(cd_audio_recording()->pushes, pushes) << "CD audio stopped";
    }
}

// Under the 2.7 lid model the spin-up's end stops the head where it is, no
// longer holding a seek target: it reports the same place until a command
// moves it, and an Init parks it as a head that holds nothing.
TEST_F(CdromTray, TheSpinUpStopsTheHeadWhereItIs)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 3), 4000);
    set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}});
    ASSERT_TRUE(drive_.power_on(a_));
    // The lid opens after a SeekL, the head holding its target.
    drive_.setloc(12);
    drive_.command(0x15);
    drive_.answer();
    ASSERT_EQ(drive_.answer().first, 2);
    debug_force_cd_reinsert();
    ASSERT_NE(drive_.run_until_line(), 0u);
    ASSERT_EQ(drive_.flag(), 5);
    drive_.response();
    drive_.ack();
    drive_.run(LID_CYCLE + SPIN_UP);
    ASSERT_EQ(drive_.snapshot().stat_reg, 0x12);
    drive_.command(0x01);
    drive_.answer();
    drive_.command(0x11);
    const Bytes first = drive_.answer().second;
    drive_.run(20 * 451584);
    drive_.command(0x11);
    EXPECT_EQ(drive_.answer().second, first);
    // After an Init a head that holds nothing hovers below the first sector;
    // one still holding would step onto sector 1.
    drive_.command(0x0A);
    drive_.answer();
    ASSERT_EQ(drive_.answer().first, 2);
    std::set<uint8_t> frames;
    for (int i = 0; i < 24; ++i) {
        drive_.command(0x11);
        frames.insert(drive_.answer().second.at(7));
        drive_.run(451584);
    }
    EXPECT_EQ(frames, std::set<uint8_t>{0x00});
    clear_model_env();
}

// The reference drive's head after a seek walks up to the sector before its
// target (SeekP) or past it (SeekL, holding), jumps back eight sectors and
// walks again, one step per sector time; GetlocP reports where it stood before
// its last step.
TEST_F(CdromTray, TheReferenceHeadCirclesTheSeekTarget)
{
    struct Case {
        uint8_t command, mode;
        int32_t first, limit;  // the head's place after the seek; it steps up while below limit
        uint64_t lead;         // sector times from the seek's end to the first step
    };
    constexpr int32_t TARGET = 12;
    const Case cases[] = {
        {0x16, 0x00, TARGET - 8, TARGET - 1, 2},
        {0x15, 0x80, TARGET - 6, TARGET + 1, 1},
    };
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, tape_words(4000, 3), 4000);
    set_clocked_env(tape, {{"PSX_CD_DRIVE_MODEL", "calderine-2.7"}});
    for (const Case& c : cases) {
        SCOPED_TRACE(c.command);
        ASSERT_TRUE(drive_.power_on(a_));
        drive_.command(0x0E, {c.mode});
        drive_.answer();
        const uint64_t period = c.mode & 0x80 ? 225792 : 451584;
        drive_.setloc(TARGET);
        drive_.command(c.command);
        drive_.answer();
        ASSERT_EQ(drive_.answer().first, 2);
        const uint64_t first_step = drive_.now() + c.lead * period;
        int32_t head = c.first, before = c.first;
        const auto ask = [&] {
            drive_.command(0x11);
            const Bytes r = drive_.answer().second;
            return r.size() == 8 ? r[7] : 0xFF;
        };
        for (int k = 0; k < 2 * 9 + 2; ++k) {
            before = head;
            head = head < c.limit ? head + 1 : std::max(head - 8, -150);
            if (k % 7 == 3) continue;  // the next ask takes two steps at once
            // Asked twice between two steps, well clear of both.
            drive_.run(first_step + k * period + period / 4 - drive_.now());
            EXPECT_EQ(ask(), bcd((before + 150) % 75)) << "step " << k;
            drive_.run(first_step + k * period + 3 * period / 4 - drive_.now());
            EXPECT_EQ(ask(), bcd((before + 150) % 75)) << "step " << k << ", asked again";
        }
    }

    // The step due on the cycle the lid opens is taken before the head stops.
    ASSERT_TRUE(drive_.power_on(a_));
    drive_.setloc(TARGET);
    drive_.command(0x16);
    drive_.answer();
    const uint64_t first_step = drive_.now() + uint64_t(drive_.snapshot().pending_due_in) + 2 * 451584;
    ASSERT_EQ(drive_.answer().first, 2);
    drive_.run(first_step - drive_.now());
    ASSERT_EQ(cdrom_route_tray_open(), 1);
    ASSERT_EQ(cdrom_route_tray_close(), 1);
    drive_.run(SPIN_UP);
    drive_.command(0x11);
    EXPECT_EQ(drive_.answer().second.at(7), bcd((TARGET - 8 + 150) % 75)) << "the place before that step";
    clear_model_env();
}
