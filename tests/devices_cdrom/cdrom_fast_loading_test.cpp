// Fast loading besides the divisor: warm routes recognised by their Setloc
// targets and served at their rate, the hold-back that keeps an accelerated
// drive behind the guest, and the boost after a state load.
#include <string>

#include "cd_drive.h"

using namespace cd_test;

namespace {

class CdromFastLoading : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_model_env();
        disc_ = make_data_disc(tree_, 80);
        ASSERT_TRUE(drive_.power_on(disc_));
    }
    void TearDown() override
    {
        g_instant_max_per_frame = 32;
        unsetenv("PSX_POST_LOAD_PROBE");
    }

    std::string stats()
    {
        char json[512];
        cdrom_warm_route_stats_json(json, sizeof json);
        return json;
    }

    // Cycles between the first two data-ready interrupts of a ReadN at lba.
    uint64_t sector_interval(int32_t lba)
    {
        drive_.setloc(lba);
        drive_.command(0x06);
        drive_.answer();
        uint64_t at[2];
        for (uint64_t& t : at) {
            t = drive_.run_until_line();
            drive_.response();
            drive_.take_sector_by_dma();
            drive_.ack();
        }
        drive_.command(0x09);
        drive_.answer();
        drive_.answer();
        return at[1] - at[0];
    }

    TempTree tree_;
    std::string disc_;
    Drive drive_;
};

}  // namespace

TEST_F(CdromFastLoading, WarmRoutesAreRecognisedByTheirSetlocsAndServedAtTheirRate)
{
    const int32_t lbas[] = {40, 50, 60};
    std::vector<int32_t> long_route(65, 1);
    cdrom_register_warm_route(30, long_route.data(), 65, 8);  // 65 targets: ignored
    cdrom_register_warm_route(-1, lbas, 3, 8);                // negative arm: ignored
    cdrom_register_warm_route(30, nullptr, 3, 8);
    cdrom_register_warm_route(30, lbas, 3, 0);  // rate 0 becomes 1
    EXPECT_NE(stats().find("\"configured\":1,\"enabled\":1,\"armed\":0,\"active\":0,\"routes\":1,\"active_route\":-1,"
                           "\"arm_lba\":30,\"route_entries\":3,\"next_entry\":0,\"rate\":1,"),
              std::string::npos)
        << stats();
    drive_.setloc(0);
    EXPECT_NE(stats().find("\"armed\":0,"), std::string::npos) << "no route arms at LBA 0";
    // The first route registered paces at its own rate (1 a frame).
    drive_.setloc(30);
    drive_.setloc(40);
    EXPECT_NE(stats().find("\"active\":1,\"routes\":1,\"active_route\":0,"), std::string::npos) << stats();
    EXPECT_EQ(sector_interval(40), 564480u);
    for (int i = 1; i < 16; ++i) cdrom_register_warm_route(1000 + i, lbas, 3, 64);
    cdrom_register_warm_route(2000, lbas, 3, 64);  // the seventeenth: ignored
    EXPECT_NE(stats().find("\"routes\":16,"), std::string::npos);

    // Arm, then the first target: one match, the route is active and paces the drive.
    drive_.setloc(1001);
    drive_.setloc(40);
    EXPECT_NE(stats().find("\"armed\":0,\"active\":1,\"routes\":16,\"active_route\":1,\"arm_lba\":1001,"
                           "\"route_entries\":3,\"next_entry\":1,\"rate\":64,\"matches\":2,\"mismatches\":0,"),
              std::string::npos)
        << stats();
    EXPECT_EQ(sector_interval(40), 564480u / 64);
    EXPECT_NE(stats().find("\"sectors\":4,"), std::string::npos) << stats();
    drive_.setloc(40);  // a repeat changes nothing
    drive_.setloc(50);
    EXPECT_NE(stats().find("\"next_entry\":2,\"rate\":64,\"matches\":2,\"mismatches\":0,"), std::string::npos);
    drive_.setloc(50);  // a repeat of the newest target changes nothing either
    drive_.setloc(60);
    EXPECT_NE(stats().find("\"active\":1,"), std::string::npos) << stats();
    EXPECT_NE(stats().find("\"next_entry\":3,"), std::string::npos) << stats();
    // Past its last target any new LBA, even 0, breaks the route.
    drive_.setloc(0);
    EXPECT_NE(stats().find("\"active\":0,"), std::string::npos) << stats();
    EXPECT_NE(stats().find("\"mismatches\":1,"), std::string::npos) << stats();
    // An arm LBA followed by anything but a route's first target disarms with a mismatch.
    drive_.setloc(1001);
    drive_.setloc(50);
    EXPECT_NE(stats().find("\"armed\":0,\"active\":0,"), std::string::npos) << stats();
    EXPECT_NE(stats().find("\"mismatches\":2,"), std::string::npos) << stats();
    drive_.setloc(1001);
    drive_.setloc(40);
    drive_.setloc(50);
    // An arm LBA during the route arms afresh and ends the route.
    drive_.setloc(1001);
    EXPECT_NE(stats().find("\"armed\":1,\"active\":0,"), std::string::npos) << stats();
    EXPECT_NE(stats().find("\"next_entry\":0,"), std::string::npos) << stats();
    drive_.setloc(40);
    drive_.setloc(50);
    // Another target ends the route with one mismatch; the drive is back at native pace.
    drive_.setloc(70);
    EXPECT_NE(stats().find("\"armed\":0,\"active\":0,"), std::string::npos) << stats();
    EXPECT_NE(stats().find("\"next_entry\":0,"), std::string::npos) << stats();
    EXPECT_NE(stats().find("\"mismatches\":3,"), std::string::npos) << stats();
    EXPECT_EQ(sector_interval(70), 451584u);

    // Switching off drops an armed route; switched off, a Setloc to an arm LBA arms nothing.
    drive_.setloc(1002);
    EXPECT_NE(stats().find("\"armed\":1,"), std::string::npos) << stats();
    EXPECT_EQ(cdrom_warm_route_set_enabled(0), 0);
    EXPECT_NE(stats().find("\"armed\":0,"), std::string::npos) << stats();
    drive_.setloc(1001);
    EXPECT_NE(stats().find("\"enabled\":0,\"armed\":0,"), std::string::npos);

    EXPECT_EQ(cdrom_warm_route_set_enabled(1), 1);
    drive_.setloc(1001);
    EXPECT_NE(stats().find("\"enabled\":1,\"armed\":1,"), std::string::npos) << stats();

    char tiny[8] = "xxxxxxx";
    cdrom_warm_route_stats_json(tiny, 0);
    EXPECT_STREQ(tiny, "xxxxxxx");
    cdrom_warm_route_stats_json(tiny, -1);
    EXPECT_STREQ(tiny, "xxxxxxx");
    cdrom_warm_route_stats_json(nullptr, 64);
    cdrom_warm_route_stats_json(tiny, 1);
    EXPECT_STREQ(tiny, "");
    // Power-on removes the routes.
    ASSERT_TRUE(drive_.power_on(disc_));
    EXPECT_EQ(stats().rfind("\"configured\":0,\"enabled\":1,", 0), 0u);
    EXPECT_NE(stats().find("\"arm_lba\":-1,\"route_entries\":0,\"next_entry\":0,\"rate\":0,"), std::string::npos)
        << stats();
    cdrom_register_warm_route(30, lbas, 3, 5000);  // above the largest rate
    EXPECT_NE(stats().find("\"rate\":4096,"), std::string::npos) << stats();
    // At 4096 a frame a sector would take 137 cycles: no accelerated delay is under 500.
    drive_.setloc(30);
    drive_.setloc(40);
    EXPECT_EQ(sector_interval(40), 500u);
    // One target and sixty-four are the bounds, LBA 0 a valid arm; no target at all is refused.
    ASSERT_TRUE(drive_.power_on(disc_));
    std::vector<int32_t> longest(64, 9);
    cdrom_register_warm_route(5, lbas, 0, 8);
    cdrom_register_warm_route(0, lbas, 1, 8);
    cdrom_register_warm_route(7, longest.data(), 64, 8);
    EXPECT_NE(stats().find("\"routes\":2,\"active_route\":-1,\"arm_lba\":0,\"route_entries\":1,"), std::string::npos)
        << stats();
}

TEST_F(CdromFastLoading, AcceleratedWholeSectorReadsHoldBackForASlowGuest)
{
    // Instant rate: a sector every 500 cycles, but the guest takes one only every 100,000.
    g_disc_speed_divisor = 0;
    g_instant_max_per_frame = 4096;
    drive_.command(0x0E, {0xA0});
    drive_.answer();
    drive_.setloc(0);
    drive_.command(0x06);
    drive_.answer();
    for (int32_t lba = 0; lba < 10; ++lba) {
        drive_.run_until_line();
        drive_.run(100000);
        drive_.response();
        const Bytes data = drive_.take_sector_by_dma();
        ASSERT_EQ(data.size(), 2340u);
        EXPECT_EQ(data[12], uint8_t(lba)) << "every sector, in order";
        drive_.ack();
    }
    const CdromDebugSnapshot snap = drive_.snapshot();
    EXPECT_EQ(snap.int1_lost, 0u);
    EXPECT_EQ(snap.ring_dropped, 0u);
    EXPECT_GT(snap.accel_consumer_waits, 0u);
}

TEST_F(CdromFastLoading, TheBoostAfterAStateLoadLastsItsVblanksAndCapsTheDelays)
{
    // A ReadTOC answer due in 30,000,000 cycles, with the probe lines switched on.
    setenv("PSX_POST_LOAD_PROBE", "1", 1);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x1E);
    drive_.answer();
    testing::internal::CaptureStderr();
    cdrom_accelerate_after_savestate();
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "cdrom: savestate clamped pending cmd=0x1E delay 29995000 -> 4096\n"
              "cdrom: savestate boost armed for 180 vblanks (delay cap 4096)\n");
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
    // The answer is posted 4,096 cycles on (a VBlank before then does not move it later); a VBlank
    // then cuts its presentation to 4,096 as well.
    const uint64_t capped = drive_.now();
    drive_.run(1000);
    cdrom_savestate_boost_vblank();
    drive_.run(3096);
    cdrom_savestate_boost_vblank();
    EXPECT_EQ(drive_.run_until_line() - capped, 8192u);
    EXPECT_EQ(drive_.flag(), 2);
    drive_.response();
    drive_.ack();
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0) << "nothing left to wait for";

    // A read's sector delay is capped each VBlank; one of 4,096 or less is left alone.
    drive_.setloc(60);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_GT(drive_.snapshot().read_delay, 4096);
    testing::internal::CaptureStderr();
    cdrom_savestate_boost_vblank();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "a VBlank's caps print nothing";
    EXPECT_EQ(drive_.snapshot().read_delay, 4096);
    drive_.run(1000);
    cdrom_savestate_boost_vblank();
    EXPECT_EQ(drive_.snapshot().read_delay, 3096);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1);
    // The capped read's first sector is reported within the cap, not after the seek it was waiting for.
    const uint64_t read_capped = drive_.now();
    EXPECT_EQ(drive_.run_until_line() - read_capped, 3096u);
    EXPECT_EQ(drive_.flag(), 1);

    for (int i = 0; i < 175; ++i) cdrom_savestate_boost_vblank();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 1);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 1) << "the last VBlank still waits for the read";
    cdrom_savestate_boost_vblank();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
    EXPECT_EQ(cdrom_savestate_cd_wait_active(), 0);
    cdrom_savestate_boost_vblank();
    EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 0);
}

// With the probe switch set to anything but 1, only the boost's own line is printed.
TEST_F(CdromFastLoading, TheProbeSwitchPrintsTheBoostLineAlone)
{
    setenv("PSX_POST_LOAD_PROBE", "2", 1);
    ASSERT_TRUE(drive_.power_on(disc_));
    drive_.command(0x1E);
    drive_.answer();
    testing::internal::CaptureStderr();
    cdrom_accelerate_after_savestate();
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "cdrom: savestate boost armed for 180 vblanks (delay cap 4096)\n");
}

TEST_F(CdromFastLoading, InstantRateIsClamped)
{
    const std::pair<int32_t, int32_t> cases[] = {{0, 1}, {10000, 4096}, {-5, 1}, {64, 64}};
    for (const auto& [in, out] : cases) {
        cdrom_set_instant_rate(in);
        EXPECT_EQ(cdrom_get_instant_rate(), out) << in;
    }
}
