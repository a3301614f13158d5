// Resident reads for mods: a ReadN run completed at once and a sector fed to
// a running ReadN, each only where the drive stands and only with the data
// the disc holds there; every refusal leaves the drive as it was.
#include <filesystem>
#include <functional>

#include "cd_drive.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/hw/dma.h"

using namespace cd_test;

namespace {

constexpr int32_t FORM2 = 30, REAL_TIME = 31, MODE1 = 32, SUBHEADERS_DIFFER = 33;
// Data sectors whose header names another minute, second or frame than their own place.
constexpr int32_t BAD_MINUTE = 45, BAD_SECOND = 46, BAD_FRAME = 47;
// A data sector with a subheader of four distinct bytes: file, channel, submode, coding.
constexpr int32_t TAGGED = 20;
constexpr uint8_t TAG[4] = {0x03, 0x05, 0x08, 0x07};

// The raw sector the test disc holds at lba.
Bytes disc_sector(int32_t lba)
{
    Bytes s = data_sector(lba, lba == FORM2 ? 0x28 : lba == REAL_TIME ? 0x48 : 0x08);
    if (lba == MODE1) s[15] = 1;
    if (lba == SUBHEADERS_DIFFER) s[21] = 9;
    if (lba == BAD_MINUTE) s[12] = bcd(1);
    if (lba == BAD_SECOND) s[13] = bcd(59);
    if (lba == BAD_FRAME) s[14] = bcd(74);
    if (lba == TAGGED)
        for (int k = 0; k < 2; ++k) std::memcpy(&s[size_t(16 + 4 * k)], TAG, 4);
    return s;
}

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
            for (int lba = 0; lba < 60; ++lba) append(f, disc_sector(lba));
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
            const Bytes s = disc_sector(lba + i);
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
    for (size_t at : {size_t(100), size_t(4 * 2048 + 100), data.size() - 1}) {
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
    const Bytes sector = disc_sector(19);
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
    const Bytes raw41 = disc_sector(41);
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

// Each drive state that is not a plain ReadN standing at the offered sector
// refuses both entry points and leaves the drive as it was; with that one state
// put back, the same run completes, so each row's refusal is its own.
TEST_F(CdromResident, EveryBusyOrMovedDriveRefusesAndTheSameDriveAcceptsOnceItIsBack)
{
    struct Row {
        const char* what;
        std::function<void()> set, undo;
        bool run_refused = true, feed_refused = true;
    };
    int32_t saved = 0;
    const Row rows[] = {
        {"lid open", [] { cdrom::s.lid.open = 1; }, [] { cdrom::s.lid.open = 0; }},
        {"no read running", [] { cdrom::s.reading = 0; }, [] { cdrom::s.reading = 1; }},
        {"XA audio playing", [] { cdrom::s.xa_stream_active = 1; }, [] { cdrom::s.xa_stream_active = 0; }},
        {"CD audio playing", [] { cdrom::s.cdda_playing = 1; }, [] { cdrom::s.cdda_playing = 0; }},
        {"Setloc pending", [] { cdrom::s.setloc_pending = 1; }, [] { cdrom::s.setloc_pending = 0; }},
        {"interrupt not acknowledged", [] { cdrom::s.irq_flag = 3; }, [] { cdrom::s.irq_flag = 0; }},
        {"second response due", [] { cdrom::s.pending.active = 1; }, [] { cdrom::s.pending.active = 0; }},
        {"command queued", [] { cdrom::s.queued.queued = 1; }, [] { cdrom::s.queued.queued = 0; }},
        {"data-ready held", [] { cdrom::s.pending_dataready = 1; }, [] { cdrom::s.pending_dataready = 0; }},
        {"interrupt presentation due", [] { cdrom::s.pending_present_due = psx_cycle_count + 100; },
         [] { cdrom::s.pending_present_due = 0; }},
        {"parameters written", [] { cdrom::s.param_count = 1; }, [] { cdrom::s.param_count = 0; }},
        {"response unread",
         [] { cdrom::s.response_count = 2, cdrom::s.response_read = 1; },
         [] { cdrom::s.response_count = cdrom::s.response_read = 0; }},
        {"DMA running",
         [] {
             dma_init();
             dma_write(0x1F8010F0, 0x8000);
             dma_write(0x1F8010B0, 0x10000);
             dma_write(0x1F8010B4, 512);
             dma_write(0x1F8010B8, 0x11000000);
             ASSERT_EQ(dma_cdrom_transfer_active(), 1);
         },
         [] { dma_init(); }},
        {"one FIFO byte unread", [] { cdrom::s.data.count = 1, cdrom::s.data.pos = 0; },
         [] { cdrom::s.data = cdrom::DataFifo{}; }},
        {"a sector's last byte unread", [] { cdrom::s.data.count = 2048, cdrom::s.data.pos = 2047; },
         [] { cdrom::s.data = cdrom::DataFifo{}; }},
        {"a sector read to its end", [] { cdrom::s.data.count = 2048, cdrom::s.data.pos = 2048; },
         [] { cdrom::s.data = cdrom::DataFifo{}; }, false, false},
        {"Setloc aimed elsewhere", [&] { saved = cdrom::s.setloc_lba, cdrom::s.setloc_lba = 9; },
         [&] { cdrom::s.setloc_lba = saved; }, true, false},
        {"XA data end pending", [] { cdrom::s.xa_data_end_pending = 1; }, [] { cdrom::s.xa_data_end_pending = 0; },
         false, true},
        {"CD audio data end pending", [] { cdrom::s.cdda_data_end_pending = 1; },
         [] { cdrom::s.cdda_data_end_pending = 0; }, false, true},
    };
    const Bytes data = run(10, 10);
    ASSERT_TRUE(drive_.power_on(disc_));
    start_read(0x80, 10);
    EXPECT_EQ(cdrom_resident_feed_sector(11, run(11, 1).data()), 0) << "a sector ahead of the drive";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.what);
        ASSERT_TRUE(drive_.power_on(disc_));
        start_read(0x80, 10);
        r.set();
        const CdromDebugSnapshot before = drive_.snapshot();
        if (r.feed_refused) {
            EXPECT_EQ(cdrom_resident_feed_sector(10, data.data()), 0);
            const CdromDebugSnapshot after = drive_.snapshot();
            EXPECT_EQ(after.reading, before.reading);
            EXPECT_EQ(after.stat_reg, before.stat_reg);
            EXPECT_EQ(after.last_sector_lba, before.last_sector_lba);
            EXPECT_EQ(after.read_sect, before.read_sect);
        }
        if (r.run_refused) {
            EXPECT_EQ(cdrom_resident_complete_read(10, 10, data.data(), counted_copy, nullptr), 0);
            EXPECT_EQ(g_copies, 0);
            const CdromDebugSnapshot after = drive_.snapshot();
            EXPECT_EQ(after.reading, before.reading);
            EXPECT_EQ(after.last_sector_lba, before.last_sector_lba);
            EXPECT_EQ(after.read_sect, before.read_sect);
        }
        if (r.run_refused) r.undo();
        g_copies = 0;
        EXPECT_EQ(cdrom_resident_complete_read(10, 10, data.data(), counted_copy, nullptr), 1);
        EXPECT_EQ(g_copies, 1);
        if (!r.feed_refused) {
            ASSERT_TRUE(drive_.power_on(disc_));
            start_read(0x80, 10);
            r.set();
            EXPECT_EQ(cdrom_resident_feed_sector(10, data.data()), 1);
        }
        r.undo();
        g_copies = 0;
    }
    dma_init();
}

// Runs at the edges of the disc and of their own length complete; a run with
// no disc, an unreadable sector, a Mode 1 sector or a sector whose subheader
// copies differ does not.
TEST_F(CdromResident, RunsAtTheDiscsEdgesAndSectorsThatAreNotPlainData)
{
    const struct {
        int32_t first, count;
        bool completes;
    } runs[] = {
        {0, 3, true},   {2, 5, true},  {20, 1, true},   {50, 10, true},  {50, 11, false}, {MODE1, 1, false},
        {SUBHEADERS_DIFFER, 1, false}, {MODE1 - 1, 3, false},
    };
    for (const auto& r : runs) {
        SCOPED_TRACE(testing::Message() << r.first << "+" << r.count);
        ASSERT_TRUE(drive_.power_on(disc_));
        start_read(0x80, r.first);
        g_copies = 0;
        EXPECT_EQ(cdrom_resident_complete_read(r.first, r.count, run(r.first, r.count).data(), counted_copy, nullptr),
                  r.completes ? 1 : 0);
        EXPECT_EQ(g_copies, r.completes ? 1 : 0);
        if (r.count == 1) {
            ASSERT_TRUE(drive_.power_on(disc_));
            start_read(0x80, r.first);
            EXPECT_EQ(cdrom_resident_feed_sector(r.first, run(r.first, 1).data()), r.completes ? 1 : 0);
        }
    }
    // A sector fed at the disc's first sector.
    ASSERT_TRUE(drive_.power_on(disc_));
    start_read(0x80, 0);
    EXPECT_EQ(cdrom_resident_feed_sector(0, run(0, 1).data()), 1);

    // The image loses its last sectors under the drive: the run that covers them is refused.
    ASSERT_TRUE(drive_.power_on(disc_));
    start_read(0x80, 10);
    std::filesystem::resize_file(tree_.path("r.bin"), 15 * 2352);
    testing::internal::CaptureStderr();
    EXPECT_EQ(cdrom_resident_complete_read(10, 10, run(10, 10).data(), counted_copy, nullptr), 0);
    testing::internal::GetCapturedStderr();

    ASSERT_TRUE(drive_.power_on(""));
    g_copies = 0;
    EXPECT_EQ(cdrom_resident_complete_read(10, 10, run(10, 10).data(), counted_copy, nullptr), 0) << "no disc";
    EXPECT_EQ(cdrom_resident_feed_sector(10, run(10, 1).data()), 0) << "no disc";
    EXPECT_EQ(g_copies, 0);
}

// A fed sector whose header names another place than its own is refused,
// whichever of minute, second and frame differs.
TEST_F(CdromResident, AFedSectorsHeaderMustNameItsPlace)
{
    for (const int32_t lba : {BAD_MINUTE, BAD_SECOND, BAD_FRAME, BAD_FRAME + 1}) {
        SCOPED_TRACE(lba);
        ASSERT_TRUE(drive_.power_on(disc_));
        start_read(0x80, lba);
        EXPECT_EQ(cdrom_resident_feed_sector(lba, run(lba, 1).data()), lba == BAD_FRAME + 1 ? 1 : 0);
    }
}

// A completed run leaves the drive as if it had delivered the run's last
// sector and stopped: one sector in the FIFO, every other ring slot empty, the
// diagnostic copy and the sector record naming that sector and its subheader.
TEST_F(CdromResident, ACompletedRunLeavesTheDriveHoldingItsLastSector)
{
    for (const uint8_t mode : {uint8_t(0x80), uint8_t(0xA0)}) {
        SCOPED_TRACE(int(mode));
        const bool whole = mode == 0xA0;
        ASSERT_TRUE(drive_.power_on(disc_));
        // A first sector read and taken whole fills a ring slot the run must empty; the
        // game then aims the next read at the run.
        start_read(mode, 9);
        drive_.run_until_line();
        drive_.response();
        drive_.take_sector_by_dma();
        drive_.ack();
        ASSERT_EQ(cdrom::s.data.pos, cdrom::s.data.count);
        // A run at the drive's place but not at its Setloc target is refused, and one at
        // the Setloc target the drive has moved past.
        EXPECT_EQ(cdrom_resident_complete_read(10, 11, run(10, 11).data(), counted_copy, nullptr), 0);
        EXPECT_EQ(cdrom_resident_complete_read(9, 12, run(9, 12).data(), counted_copy, nullptr), 0);
        cdrom::s.setloc_lba = 10;
        int filled = 0;
        for (int i = 0; i < cdrom::RING_SLOTS; ++i) filled += i != 3 && cdrom::s.ring[i].size > 0;
        ASSERT_GT(filled, 0);
        // The record of the sector before holds other values than the run's.
        cdrom::s.last_sector_mode = 0;
        cdrom::s.last_sector_have_raw = 0;
        cdrom::s.last_sector_raw_mode = 0;
        cdrom::s.last_sector_xa_file = cdrom::s.last_sector_xa_channel = 0xEE;
        cdrom::s.last_sector_xa_submode = cdrom::s.last_sector_xa_coding = 0xEE;
        cdrom::s.source_seek_paused = 1;
        cdrom::s.read_has_sector = 0;
        s_frame_count = 1234;
        cdrom_debug_clear_sector_history();
        // Eleven sectors leave the ring index at slot 3.
        ASSERT_EQ(cdrom_resident_complete_read(10, 11, run(10, 11).data(), counted_copy, nullptr), 1);
        s_frame_count = 0;

        const cdrom::State& st = cdrom::s;
        const Bytes raw = disc_sector(TAGGED);
        const Bytes sector(raw.begin() + (whole ? 12 : 24), raw.begin() + (whole ? 12 + 2340 : 24 + 2048));
        EXPECT_EQ(st.ring_read, 3);
        EXPECT_EQ(st.ring_write, 3);
        for (int i = 0; i < cdrom::RING_SLOTS; ++i) {
            const cdrom::SectorSlot& slot = st.ring[i];
            if (i != 3) {
                EXPECT_EQ(slot.size, 0) << i;
                EXPECT_EQ(slot.loaded, 0) << i;
                continue;
            }
            EXPECT_EQ(slot.size, int32_t(sector.size()));
            EXPECT_EQ(slot.loaded, int32_t(sector.size()));
            EXPECT_EQ(Bytes(slot.data, slot.data + sector.size()), sector);
        }
        EXPECT_EQ(Bytes(st.data.data, st.data.data + sector.size()), sector);
        EXPECT_EQ(st.data.count, int32_t(sector.size()));
        EXPECT_NE(st.request_reg & 0x80, 0) << "the data request stays set";
        EXPECT_EQ(st.last_sector_lba, 20);
        EXPECT_EQ(st.last_sector_size, int32_t(sector.size()));
        EXPECT_EQ(st.last_sector_frame, 1234u);
        EXPECT_EQ(st.last_sector_mode, mode);
        EXPECT_EQ(st.last_sector_have_raw, 1);
        EXPECT_EQ(st.last_sector_raw_mode, 2);
        EXPECT_EQ(st.last_sector_xa_file, TAG[0]);
        EXPECT_EQ(st.last_sector_xa_channel, TAG[1]);
        EXPECT_EQ(st.last_sector_xa_submode, TAG[2]);
        EXPECT_EQ(st.last_sector_xa_coding, TAG[3]);
        EXPECT_EQ(st.source_seek_paused, 0);
        EXPECT_EQ(st.read_has_sector, 1);
        EXPECT_EQ(st.setloc_pending, 0);

        const CdSectorRecord* ring = nullptr;
        ASSERT_EQ(cdrom_debug_get_sector_history(&ring), 1u);
        const CdSectorRecord& rec = ring[0];
        EXPECT_EQ(rec.lba, 20);
        EXPECT_EQ(rec.size, int32_t(sector.size()));
        EXPECT_EQ(rec.mode, mode);
        EXPECT_EQ(rec.have_raw, 1);
        EXPECT_EQ(rec.raw_mode, 2);
        EXPECT_EQ(rec.xa_file, TAG[0]);
        EXPECT_EQ(rec.xa_channel, TAG[1]);
        EXPECT_EQ(rec.xa_submode, TAG[2]);
        EXPECT_EQ(rec.xa_coding, TAG[3]);
        EXPECT_EQ(rec.data_delivered, 1);
        EXPECT_EQ(rec.xa_audio_delivered, 0);
        EXPECT_EQ(rec.skip_reason, 0);
        EXPECT_EQ(Bytes(rec.head, rec.head + 128), Bytes(sector.begin(), sector.begin() + 128));
    }
}

// A sector fed to a running whole-sector read: only where the game took the
// previous sector's header and data and the drive's record of it is that
// sector's own; the drive then reads on one sector time later.
TEST_F(CdromResident, AFedSectorFollowsOnlyAWholeSectorsTakenTail)
{
    // Reads a whole-sector stream from first and takes 2,060 bytes of its first sector.
    auto take_head_of_first = [&](int32_t first) {
        ASSERT_TRUE(drive_.power_on(disc_));
        start_read(0xA0, first);
        drive_.run_until_line();
        drive_.response();
        drive_.select(0);
        cdrom_write(REG3, 0x80);
        for (int i = 0; i < 515; ++i) cdrom_dma_read();
        drive_.ack();
        ASSERT_EQ(cdrom::s.data.pos, 2060);
    };
    const struct {
        const char* what;
        std::function<void()> set;
    } rows[] = {
        {"four bytes fewer taken", [] { cdrom::s.data.pos = 2056; }},
        {"a FIFO longer than a whole sector", [] { cdrom::s.data.count = 2344; }},
        {"the drive at double speed only", [] { cdrom::s.mode_reg = 0x80; }},
        {"the record names another sector", [] { cdrom::s.last_sector_lba = 39; }},
        {"the record has no raw sector", [] { cdrom::s.last_sector_have_raw = 0; }},
        {"the record's sector read in another mode", [] { cdrom::s.last_sector_mode = 0x80; }},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        take_head_of_first(40);
        r.set();
        EXPECT_EQ(cdrom_resident_feed_sector(41, run(41, 1).data()), 0);
    }

    // At the disc's second sector, after its first.
    take_head_of_first(0);
    EXPECT_EQ(cdrom_resident_feed_sector(1, run(1, 1).data()), 1);

    take_head_of_first(40);
    cdrom::s.stat_reg |= 0x40;
    cdrom::s.source_seek_paused = 1;
    cdrom::s.accel_block_accum = 5;
    cdrom::s.read_delay = 1;
    const uint64_t timing_before = cdrom_timing_total();
    const uint64_t t = drive_.now();
    ASSERT_EQ(cdrom_resident_feed_sector(41, run(41, 1).data()), 1);
    EXPECT_EQ(cdrom::s.stat_reg & 0x60, 0x20) << "reading, not seeking";
    EXPECT_EQ(cdrom::s.source_seek_paused, 0);
    EXPECT_EQ(cdrom::s.accel_block_accum, 0);
    EXPECT_EQ(cdrom::s.read_delay, cdrom::SECTOR_CYCLES_2X);
    EXPECT_EQ(cdrom::s.timing_next_due, t + uint64_t(cdrom::SECTOR_CYCLES_2X));
    ASSERT_EQ(cdrom_timing_total(), timing_before + 1);
    CdTimingRecord rec{};
    ASSERT_EQ(cdrom_timing_record(timing_before, &rec), 1);
    EXPECT_EQ(rec.lba, 41);
    EXPECT_NE(rec.flags & CD_TIMING_DATA, 0);
    EXPECT_EQ(drive_.run_until_line(), t) << "delivered at once";
    drive_.response();
    drive_.take_sector_by_dma();
    drive_.ack();
    EXPECT_EQ(drive_.run_until_line(), t + uint64_t(cdrom::SECTOR_CYCLES_2X)) << "the next sector one sector time on";
    drive_.response();
    EXPECT_EQ(drive_.take_sector_by_dma()[12], 42) << "the data after header and subheader";
}
