// Resident reads for mods: a ReadN run completed at once and a sector fed to
// a running ReadN, each only where the drive stands and only with the data
// the disc holds there; every refusal leaves the drive as it was.
#include "cd_drive.h"
#include "runtime/bus/memory.h"

using namespace cd_test;

namespace {

constexpr int32_t FORM2 = 30, REAL_TIME = 31;

int g_copies = 0;
int counted_copy(void*)
{
    ++g_copies;
    return 1;
}

class CdromResident : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_model_env();
        {
            std::ofstream f(tree_.path("r.bin"), std::ios::binary);
            for (int lba = 0; lba < 60; ++lba)
                append(f, data_sector(lba, lba == FORM2 ? 0x28 : lba == REAL_TIME ? 0x48 : 0x08));
        }
        disc_ = tree_.write("r.cue", "FILE \"r.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n").string();
        ASSERT_TRUE(drive_.power_on(disc_));
        g_copies = 0;
    }

    // The 2048 data bytes of count sectors from lba, as the disc holds them.
    static Bytes run(int32_t lba, int count)
    {
        Bytes out;
        for (int i = 0; i < count; ++i) {
            const Bytes s = data_sector(lba + i);
            out.insert(out.end(), s.begin() + 24, s.begin() + 24 + 2048);
        }
        return out;
    }

    void start_read(uint8_t mode, int32_t lba, uint8_t read_command = 0x06)
    {
        drive_.command(0x0E, {mode});
        drive_.answer();
        drive_.setloc(lba);
        drive_.command(read_command);
        drive_.answer();
    }

    CdLastSectorInfo fifo()
    {
        CdLastSectorInfo info{};
        cdrom_debug_copy_last_sector(0, 0, nullptr, &info);
        return info;
    }

    TempTree tree_;
    std::string disc_;
    Drive drive_;
};

}  // namespace

TEST_F(CdromResident, ARunCompletesOnlyWhereTheDriveStandsAndWithTheDiscsData)
{
    const Bytes data = run(10, 10);
    EXPECT_EQ(cdrom_resident_complete_read(10, 10, data.data(), counted_copy, nullptr), 0) << "no read runs";
    start_read(0x80, 10);
    EXPECT_EQ(cdrom_resident_complete_read(11, 9, run(11, 9).data(), counted_copy, nullptr), 0)
        << "the drive is not there";

    // One byte wrong in a middle sector or in the last: refused before the copy.
    for (size_t at : {size_t(4 * 2048 + 100), data.size() - 1}) {
        Bytes wrong = data;
        wrong[at] ^= 1;
        EXPECT_EQ(cdrom_resident_complete_read(10, 10, wrong.data(), counted_copy, nullptr), 0) << at;
    }
    EXPECT_EQ(cdrom_resident_complete_read(10, 51, run(10, 51).data(), counted_copy, nullptr), 0) << "past the end";
    EXPECT_EQ(cdrom_resident_complete_read(10, 0, data.data(), counted_copy, nullptr), 0) << "an empty run";
    EXPECT_EQ(cdrom_resident_complete_read(10, 10, nullptr, counted_copy, nullptr), 0);
    EXPECT_EQ(cdrom_resident_complete_read(10, 10, data.data(), nullptr, nullptr), 0);
    EXPECT_EQ(cdrom_resident_complete_read(10, 10, data.data(), [](void*) { return 0; }, nullptr), 0);
    EXPECT_EQ(g_copies, 0);
    EXPECT_EQ(drive_.snapshot().reading, 1) << "refusals leave the read running";

    ASSERT_EQ(cdrom_resident_complete_read(10, 10, data.data(), counted_copy, nullptr), 1);
    EXPECT_EQ(g_copies, 1);
    const CdromDebugSnapshot snap = drive_.snapshot();
    EXPECT_EQ(snap.reading, 0);
    EXPECT_EQ(snap.stat_reg & 0xE0, 0);
    EXPECT_EQ(snap.last_sector_lba, 19);
    EXPECT_EQ(fifo().data_size - fifo().data_pos, 0);
    Bytes last(2048);
    ASSERT_EQ(cdrom_debug_copy_last_sector(0, 2048, last.data(), nullptr), 2048);
    EXPECT_EQ(last, run(19, 1)) << "the run's last sector is the one delivered";
    // The next sector the drive reads is the one after the run.
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    drive_.response();
    EXPECT_EQ(drive_.take_sector_by_dma()[0], 20);
}

TEST_F(CdromResident, RunsEndingInForm2OrRealTimeSectorsAreRefused)
{
    start_read(0x80, 28);
    EXPECT_EQ(cdrom_resident_complete_read(28, 3, run(28, 3).data(), counted_copy, nullptr), 0);
    EXPECT_EQ(cdrom_resident_complete_read(28, 4, run(28, 4).data(), counted_copy, nullptr), 0);
    EXPECT_EQ(g_copies, 0);
}

TEST_F(CdromResident, ReadsInOtherModesAreRefused)
{
    // Single speed, double speed with the XA filter, and ReadS: only a ReadN at double speed qualifies.
    const struct {
        uint8_t mode, command;
    } reads[] = {{0x00, 0x06}, {0x88, 0x06}, {0x80, 0x1B}};
    for (const auto& r : reads) {
        ASSERT_TRUE(drive_.power_on(disc_));
        start_read(r.mode, 10, r.command);
        EXPECT_EQ(cdrom_resident_complete_read(10, 10, run(10, 10).data(), counted_copy, nullptr), 0) << int(r.mode);
        EXPECT_EQ(cdrom_resident_feed_sector(10, run(10, 1).data()), 0) << int(r.mode);
        EXPECT_EQ(drive_.snapshot().reading, 1) << int(r.mode);
    }
    EXPECT_EQ(g_copies, 0);
}

TEST_F(CdromResident, WholeSectorRunsLeaveTheSectorTailAndAFedSectorFollowsIt)
{
    start_read(0xA0, 10);
    ASSERT_EQ(cdrom_resident_complete_read(10, 10, run(10, 10).data(), counted_copy, nullptr), 1);
    EXPECT_EQ(fifo().data_size - fifo().data_pos, 280) << "the game took header, subheader and data";
    Bytes whole(2340);
    ASSERT_EQ(cdrom_debug_copy_last_sector(0, 2340, whole.data(), nullptr), 2340);
    const Bytes sector = data_sector(19);
    EXPECT_EQ(whole, Bytes(sector.begin() + 12, sector.end())) << "header onward";

    // A running whole-sector read whose guest took 2,060 bytes of a sector: the next may be fed.
    ASSERT_TRUE(drive_.power_on(disc_));
    start_read(0xA0, 40);
    drive_.run_until_line();
    drive_.response();
    drive_.select(0);
    cdrom_write(REG3, 0x80);
    for (int i = 0; i < 515; ++i) cdrom_dma_read();
    drive_.ack();
    EXPECT_EQ(cdrom_resident_feed_sector(42, run(42, 1).data()), 0) << "not the next sector";
    Bytes wrong = run(41, 1);
    wrong[7] ^= 0xFF;
    EXPECT_EQ(cdrom_resident_feed_sector(41, wrong.data()), 0);
    EXPECT_EQ(cdrom_resident_feed_sector(41, nullptr), 0);
    EXPECT_EQ(cdrom_resident_feed_sector(60, run(41, 1).data()), 0) << "past the end";
    const uint64_t t = drive_.now();
    ASSERT_EQ(cdrom_resident_feed_sector(41, run(41, 1).data()), 1);
    EXPECT_EQ(drive_.run_until_line(), t) << "delivered at once";
    EXPECT_EQ(drive_.flag(), 1);
    drive_.response();
    const Bytes fed = drive_.take_sector_by_dma();
    const Bytes raw41 = data_sector(41);
    EXPECT_EQ(fed, Bytes(raw41.begin() + 12, raw41.end())) << "the whole sector from its header on";

    // At double speed without whole sectors, unread data refuses the feed.
    ASSERT_TRUE(drive_.power_on(disc_));
    start_read(0x80, 40);
    drive_.run_until_line();
    drive_.response();
    drive_.select(0);
    cdrom_write(REG3, 0x80);
    cdrom_dma_read();
    drive_.ack();
    EXPECT_EQ(cdrom_resident_feed_sector(41, run(41, 1).data()), 0);
}
