// The read stream: first-sector delay and sector pace, data through DMA,
// data-ready interrupts held and lost, positions, accelerated pace, and reads
// of sectors the image cannot give.
#include <algorithm>
#include <filesystem>

#include "cd_drive.h"
#include "runtime/devices/cdrom/cdrom_state.h"
#include "runtime/hw/dma.h"

using namespace cd_test;

namespace {

class CdromRead : public ::testing::Test {
protected:
    void SetUp() override
    {
        clear_model_env();
        disc_ = make_data_disc(tree_, 40);
        ASSERT_TRUE(drive_.power_on(disc_));
    }

    void setmode(uint8_t mode)
    {
        drive_.command(0x0E, {mode});
        drive_.answer();
    }
    void setloc(int lba)
    {
        const int a = lba + 150;
        drive_.command(0x02, {bcd(a / 4500), bcd((a / 75) % 60), bcd(a % 75)});
        drive_.answer();
    }
    // Waits for a data-ready interrupt and takes its sector; the LBA in its data.
    int32_t take_sector(bool acknowledge = true)
    {
        drive_.run_until_line();
        EXPECT_EQ(drive_.flag(), 1);
        drive_.response();
        const Bytes data = drive_.take_sector_by_dma();
        if (acknowledge) drive_.ack();
        return data.size() >= 4 ? int32_t(data[0] | data[1] << 8 | data[2] << 16 | data[3] << 24) : -1;
    }

    // Starts a read at sector 10 and takes its first sector by CPU reads up to
    // the FIFO's last four bytes, so the next sector arrives behind them.
    void read_leaving_four_bytes()
    {
        setloc(10);
        drive_.command(0x06);
        drive_.answer();
        drive_.run_until_line();
        drive_.response();
        drive_.select(0);
        EXPECT_EQ(cdrom_dma_ready(), 0) << "no request, no word";
        cdrom_write(REG3, 0x80);
        for (int i = 0; i < 511; ++i) cdrom_dma_read();
    }
    // Starts channel 3 moving one sector (512 words) from the drive into RAM.
    static void start_cdrom_dma()
    {
        dma_write(0x1F8010F0, 0x8000);
        dma_write(0x1F8010B0, 0x10000);
        dma_write(0x1F8010B4, 512);
        dma_write(0x1F8010B8, 0x11000000);
        ASSERT_EQ(dma_cdrom_transfer_active(), 1);
    }

    TempTree tree_;
    std::string disc_;
    Drive drive_;
};

}  // namespace

TEST_F(CdromRead, DoubleSpeedPaceAfterTheSeek)
{
    setmode(0x80);
    setloc(0);
    const uint64_t start = drive_.now();
    drive_.command(0x06);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x02}}));
    // Two sector times at double speed, plus the implied seek from the paused drive:
    // 20,000 cycles of travel and 1,237,952 to leave the pause.
    drive_.run_until_line();
    EXPECT_EQ(drive_.now() - start, 451584u + 20000u + 1237952u);
    EXPECT_EQ(drive_.flag(), 1);
    EXPECT_EQ(drive_.response(), Bytes{0x22});
    const Bytes data = drive_.take_sector_by_dma();
    ASSERT_EQ(data.size(), 2048u);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(data[size_t(i)], data_byte(0, i)) << i;
    drive_.ack();

    // The header of the sector just read.
    drive_.command(0x10);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x00, 0x02, 0x00, 0x02, 0x01, 0x00, 0x08, 0x00}}));

    uint64_t last = drive_.now();
    for (int lba = 1; lba <= 3; ++lba) {
        EXPECT_EQ(take_sector(), lba);
        const uint64_t t = drive_.now();
        EXPECT_EQ(t - last, 225792u - (lba == 1 ? 5000u : 0u)) << "GetlocL's answer took 5,000 of the first";
        last = t;
    }
    EXPECT_EQ(drive_.snapshot().int1_lost, 0u);
}

TEST_F(CdromRead, SectorsThatComeBeforeTheAcknowledgeArePendedThenLost)
{
    setmode(0x80);
    setloc(0);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(false), 0);  // not acknowledged
    drive_.run(225792);
    CdromDebugSnapshot snap = drive_.snapshot();
    EXPECT_EQ(snap.int1_pended, 1u);
    EXPECT_EQ(snap.dataready_pended, 1);
    EXPECT_EQ(snap.int1_lost, 0u);
    drive_.run(225792);
    snap = drive_.snapshot();
    EXPECT_EQ(snap.int1_lost, 1u) << "the second sector's interrupt is lost to the third";

    const uint64_t acked = drive_.now();
    drive_.ack();
    drive_.run_until_line();
    EXPECT_EQ(drive_.now() - acked, 500u);
    EXPECT_TRUE(drive_.status() & 0x40) << "with the request bit still set, the pended sector is in the FIFO";
    EXPECT_EQ(drive_.response(), Bytes{0x22});
    const Bytes data = drive_.take_sector_by_dma();
    EXPECT_EQ(data[0], 2) << "the pended interrupt carries the newest sector";

    CdTimingRecord rec{};
    ASSERT_TRUE(cdrom_timing_record(cdrom_timing_total() - 2, &rec));
    EXPECT_EQ(rec.flags & (CD_TIMING_PENDED | CD_TIMING_LOST), CD_TIMING_PENDED | CD_TIMING_LOST);
}

// A guest that asks for each sector's data only once the next sector has come
// (and is pended) still gets the sector it was told of, around the whole ring;
// with its request bit left set, each sector is in the FIFO when it is told of.
TEST_F(CdromRead, ASlowGuestReadsEachSectorItWasToldOf)
{
    setmode(0x80);
    setloc(0);
    drive_.command(0x06);
    drive_.answer();
    for (int32_t lba = 0; lba < 12; ++lba) {
        SCOPED_TRACE(lba);
        drive_.run_until_line();
        drive_.clear_line();
        ASSERT_EQ(drive_.flag(), 1);
        if (lba > 0) {
            EXPECT_TRUE(drive_.status() & 0x40) << "with the request bit still set, the sector is in the FIFO";
        }
        drive_.response();
        drive_.run(225792);
        ASSERT_EQ(drive_.snapshot().dataready_pended, 1) << "the next sector has come";
        const Bytes data = drive_.take_sector_by_dma();
        ASSERT_EQ(data.size(), 2048u);
        EXPECT_EQ(data[0] | data[1] << 8, lba);
        drive_.ack();
    }
}

// A sector the guest was told of but never asked for stays out of the FIFO,
// also one told of from the pend: the request made after the next sector's
// interrupt gets that next sector.
TEST_F(CdromRead, ASectorNeverRequestedIsNotWhatTheNextRequestGets)
{
    setmode(0x80);
    setloc(0);
    drive_.command(0x06);
    drive_.answer();
    for (int32_t lba = 0; lba < 3; ++lba) {
        SCOPED_TRACE(lba);
        drive_.run_until_line();
        drive_.clear_line();
        ASSERT_EQ(drive_.flag(), 1);
        drive_.response();
        if (lba == 0) {
            drive_.run(225792);
            ASSERT_EQ(drive_.snapshot().dataready_pended, 1) << "sector 1 waits for the acknowledge";
        }
        if (lba < 2) drive_.ack();
    }
    drive_.select(0);
    cdrom_write(REG3, 0x80);
    const uint8_t lo = cdrom_read(REG2), hi = cdrom_read(REG2);
    EXPECT_EQ(lo | hi << 8, 2);
    drive_.ack();
}

TEST_F(CdromRead, PauseRewindsToTheLastSectorAndReadNGoesOnFromIt)
{
    setloc(5);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(), 5);
    EXPECT_EQ(take_sector(), 6);
    drive_.command(0x09);
    // At single speed the pause takes twice (position 7 × 42596 / 4500 + 1124584) cycles.
    EXPECT_EQ(drive_.snapshot().pending_due_in, 2 * (7 * 42596 / 4500 + 1124584));
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x02}}));
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{2, {0x02}}));
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(), 6);

    // ReadN during a read, with no new Setloc, does not restart the stream.
    const uint64_t t = drive_.now();
    drive_.command(0x06);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x22}}));
    EXPECT_EQ(take_sector(), 7);
    EXPECT_EQ(drive_.now() - t, 451584u);

    // Nor does a Setloc to the position the stream is about to read.
    const uint64_t t7 = drive_.now();
    setloc(8);
    drive_.command(0x06);
    EXPECT_EQ(drive_.answer(), (std::pair<uint8_t, Bytes>{3, {0x22}}));
    EXPECT_EQ(take_sector(), 8);
    EXPECT_EQ(drive_.now() - t7, 451584u);
}

TEST_F(CdromRead, AcceleratedPaceAndItsLimits)
{
    struct Case {
        int divisor, rate;
        uint8_t mode;
        uint64_t first, interval;
    };
    // The first sector after ReadN: the implied seek and two sector times, both
    // raised as the pace is (floor 500 each), the two sector times not under mode 0x40 or 0x08.
    const Case cases[] = {
        {1, 32, 0x00, 3399072, 451584}, {4, 32, 0x00, 854768, 112896}, {0, 32, 0x00, 40280, 17640},
        {0, 4096, 0x00, 6000, 500},     {0, 4096, 0x40, 500 + 903168, 451584},
        {0, 4096, 0x08, 500 + 903168, 451584}, {0, 1, 0x00, 5000 + 2 * 564480, 564480},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "divisor " << c.divisor << " rate " << c.rate << " mode " << int(c.mode));
        ASSERT_TRUE(drive_.power_on(disc_));
        g_disc_speed_divisor = c.divisor;
        g_instant_max_per_frame = c.rate;
        setmode(c.mode);
        setloc(0);
        const uint64_t start = drive_.now();
        drive_.command(0x06);
        drive_.answer();
        take_sector();
        EXPECT_EQ(drive_.now() - start, c.first);
        const uint64_t t = drive_.now();
        take_sector();
        EXPECT_EQ(drive_.now() - t, c.interval);
    }
    g_instant_max_per_frame = 32;
}

TEST_F(CdromRead, SectorsTheImageCannotGiveArriveAsZerosWithOneLine)
{
    setloc(38);
    testing::internal::CaptureStderr();
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(), 38);
    EXPECT_EQ(take_sector(), 39);
    for (int i = 0; i < 3; ++i) EXPECT_EQ(take_sector(), 0) << "past the end";
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "lumivane runtime: cdrom: read at sector 40, outside the disc's 40 sectors: the drive delivers "
                   "zeros\n");

    // The image shrinks under the running drive.
    setloc(10);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(), 10);
    std::filesystem::resize_file(tree_.path("data.bin"), 12 * 2352);
    testing::internal::CaptureStderr();
    EXPECT_EQ(take_sector(), 11);
    EXPECT_EQ(take_sector(), 0);
    EXPECT_EQ(take_sector(), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "lumivane runtime: cdrom: sector 12 could not be read from the disc image: the drive delivers "
                   "zeros\n");

    // The first sector unreadable is inside the disc all the same.
    ASSERT_TRUE(drive_.power_on(disc_));
    std::filesystem::resize_file(tree_.path("data.bin"), 0);
    setloc(0);
    testing::internal::CaptureStderr();
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(), 0);
    err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "lumivane runtime: cdrom: sector 0 could not be read from the disc image: the drive delivers "
                   "zeros\n");
}

TEST_F(CdromRead, WholeSectorModeDeliversTheHeaderAndSubheader)
{
    // Reads sector 3 in whole-sector mode, up to the first data line.
    const auto read_whole_sector = [&] {
        setmode(0x20);
        setloc(3);
        drive_.command(0x06);
        drive_.answer();
        drive_.run_until_line();
        drive_.response();
    };
    read_whole_sector();
    EXPECT_EQ(cdrom_dma_sector_word_count(), 585u);
    const Bytes data = drive_.take_sector_by_dma();
    ASSERT_EQ(data.size(), 2340u);
    EXPECT_EQ(Bytes(data.begin(), data.begin() + 8), (Bytes{0x00, 0x02, 0x03, 0x02, 0x01, 0x00, 0x08, 0x00}));
    EXPECT_EQ(data[12], 3);
    EXPECT_EQ(cdrom_read(REG2), 0) << "nothing past the 2340th byte";
    EXPECT_EQ(cdrom_read(REG2), 0);

    // An image of bare 2048-byte sectors has no header: the drive makes one up.
    {
        std::ofstream f(tree_.path("plain.iso"), std::ios::binary);
        for (int lba = 0; lba < 20; ++lba) {
            const Bytes sector = data_sector(lba);
            f.write(reinterpret_cast<const char*>(sector.data() + 24), 2048);
        }
    }
    ASSERT_TRUE(drive_.power_on(tree_.path("plain.iso").string()));
    read_whole_sector();
    const Bytes made_up = drive_.take_sector_by_dma();
    ASSERT_EQ(made_up.size(), 2060u);
    EXPECT_EQ(Bytes(made_up.begin(), made_up.begin() + 12), (Bytes{0x00, 0x02, 0x03, 0x02, 0, 0, 0, 0, 0, 0, 0, 0}));
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(made_up[size_t(12 + i)], data_byte(3, i)) << i;

    // Its first sector reads like any other; one cut short under the running drive arrives as zeros.
    drive_.ack();
    setmode(0x00);
    const Bytes first = drive_.read_sector(0);
    ASSERT_EQ(first.size(), 2048u);
    for (int i = 4; i < 2048; ++i) ASSERT_EQ(first[size_t(i)], data_byte(0, i)) << i;
    std::filesystem::resize_file(tree_.path("plain.iso"), 5 * 2048 + 1000);
    const Bytes cut = drive_.read_sector(5);
    EXPECT_EQ(cut, Bytes(2048, 0));
}

// A Mode 1 sector has no subheader: its user data follows the header at byte 16.
TEST_F(CdromRead, AModeOneImageDeliversTheUserDataAfterItsHeader)
{
    {
        std::ofstream f(tree_.path("m1.bin"), std::ios::binary);
        for (int lba = 0; lba < 20; ++lba) {
            Bytes sector = data_sector(lba);
            sector[15] = 1;
            std::fill(sector.begin() + 16, sector.end(), 0);
            for (int i = 0; i < 2048; ++i) sector[size_t(16 + i)] = data_byte(lba, i);
            append(f, sector);
        }
    }
    const std::string cue =
        tree_.write("m1.cue", "FILE \"m1.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n").string();
    ASSERT_TRUE(drive_.power_on(cue));
    const Bytes data = drive_.read_sector(5);
    ASSERT_EQ(data.size(), 2048u);
    for (int i = 0; i < 2048; ++i) ASSERT_EQ(data[size_t(i)], data_byte(5, i)) << i;
    // Nor are its first user bytes taken for a subheader.
    const CdSectorRecord* ring = nullptr;
    const uint64_t n = cdrom_debug_get_sector_history(&ring);
    ASSERT_GE(n, 1u);
    const CdSectorRecord& rec = ring[(n - 1) % CD_SECTOR_ENTRIES];
    EXPECT_EQ(rec.raw_mode, 1);
    EXPECT_EQ(rec.xa_file | rec.xa_channel | rec.xa_submode | rec.xa_coding, 0);
    EXPECT_EQ(rec.data_delivered, 1);
    EXPECT_EQ(rec.xa_audio_delivered, 0);
}

// The data FIFO as the guest's byte reads and DMA words see it: the request bit
// gates it, setting the bit again mid-sector does not rewind it, DMA refuses a
// partial last word unless padded, and a fresh request serves the sector again.
TEST_F(CdromRead, DataFifoRequestBitByteReadsAndPartialWords)
{
    setloc(4);
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.response();
    drive_.select(0);
    EXPECT_FALSE(drive_.status() & 0x40) << "no data without the request bit";
    EXPECT_EQ(cdrom_read(REG2), 0);
    cdrom_write(REG3, 0x80);
    EXPECT_TRUE(drive_.status() & 0x40);
    EXPECT_EQ(cdrom_read(REG2), data_byte(4, 0));
    cdrom_write(REG3, 0x80);
    EXPECT_EQ(cdrom_read(REG2), data_byte(4, 1)) << "a second request with bytes unread keeps the position";

    // 2046 bytes left: 511 whole words, then two bytes.
    for (int w = 0; w < 511; ++w) {
        ASSERT_EQ(cdrom_dma_ready(), 1);
        const uint32_t word = cdrom_dma_read();
        for (int b = 0; b < 4; ++b) ASSERT_EQ(uint8_t(word >> (8 * b)), data_byte(4, 2 + 4 * w + b)) << w;
    }
    EXPECT_EQ(cdrom_dma_ready(), 0) << "two bytes are not a word";
    EXPECT_EQ(cdrom_dma_read(), 0u);
    EXPECT_EQ(cdrom_dma_read_padded(), uint32_t(data_byte(4, 2047)) << 8 | data_byte(4, 2046));
    EXPECT_FALSE(drive_.status() & 0x40);
    EXPECT_EQ(cdrom_read(REG2), 0);

    cdrom_write(REG3, 0x00);
    cdrom_write(REG3, 0x80);
    EXPECT_EQ(cdrom_read(REG2), data_byte(4, 0)) << "a forced load serves the drained sector again";
    cdrom_write(REG3, 0x00);
    EXPECT_FALSE(drive_.status() & 0x40);
    EXPECT_EQ(cdrom_read(REG2), 0);
    EXPECT_EQ(cdrom_dma_sector_word_count(), 512u) << "an emptied FIFO counts by the mode";
    drive_.ack();
}

// The reference DMA FIFO: words start at the sector's first byte, bit 6 alone
// skips a word, and a request after the sector is drained serves it again
// padded with zeros to the FIFO's 4096 bytes.
TEST_F(CdromRead, ReferenceDmaFifoWordsSkipsAndRefill)
{
    ::setenv("PSX_CD_DMA_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(disc_));
    setloc(6);
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.response();
    drive_.select(0);
    EXPECT_FALSE(drive_.status() & 0x40) << "the FIFO is loaded by the request";
    cdrom_write(REG3, 0x80);
    EXPECT_TRUE(drive_.status() & 0x40);
    ASSERT_EQ(cdrom_dma_ready(), 1);
    auto word_at = [](int i) {
        return uint32_t(data_byte(6, i)) | uint32_t(data_byte(6, i + 1)) << 8 | uint32_t(data_byte(6, i + 2)) << 16 |
               uint32_t(data_byte(6, i + 3)) << 24;
    };
    EXPECT_EQ(cdrom_dma_read(), word_at(0));
    cdrom_write(REG3, 0x80);
    EXPECT_EQ(cdrom_read(REG2), data_byte(6, 4)) << "a request with bytes left keeps the position";
    EXPECT_EQ(cdrom_read(REG2), data_byte(6, 5));
    EXPECT_EQ(cdrom_read(REG2), data_byte(6, 6));
    EXPECT_EQ(cdrom_read(REG2), data_byte(6, 7));
    cdrom_write(REG3, 0x40);
    EXPECT_EQ(cdrom_dma_read(), word_at(12));
    int words = 2;
    while (cdrom_dma_ready()) cdrom_dma_read(), ++words;
    EXPECT_EQ(words, 510) << "2048 bytes less a word read as bytes and the skipped word";
    EXPECT_EQ(cdrom_dma_read(), 0u);
    EXPECT_FALSE(drive_.status() & 0x40);
    EXPECT_EQ(cdrom_read(REG2), 0);
    EXPECT_EQ(cdrom_dma_read_padded(), 0u);

    // A refill writes the FIFO and nothing beside it (the sector ring lies just before it).
    std::memset(cdrom::s.ring[cdrom::RING_SLOTS - 1].data, 0x5A, sizeof cdrom::s.ring[0].data);
    const auto* before_fifo = reinterpret_cast<const uint8_t*>(&cdrom::s.ring[0]);
    const std::vector<uint8_t> ring(before_fifo, static_cast<const uint8_t*>(cdrom::s.source_fifo));
    cdrom_write(REG3, 0x80);
    EXPECT_TRUE(std::equal(ring.begin(), ring.end(), before_fifo));
    EXPECT_EQ(cdrom_dma_read(), word_at(0));
    words = 1;
    while (cdrom_dma_ready()) cdrom_dma_read(), ++words;
    EXPECT_EQ(words, 1024);
    // Byte reads take from the same FIFO; the refill's zero tail reads as zeros, then nothing.
    cdrom_write(REG3, 0x80);
    EXPECT_EQ(cdrom_read(REG2), data_byte(6, 0));
    EXPECT_EQ(cdrom_read(REG2), data_byte(6, 1));
    EXPECT_EQ(cdrom_dma_read(), word_at(2));
    for (int i = 6; i < 4095; ++i) cdrom_read(REG2);
    EXPECT_TRUE(drive_.status() & 0x40);
    EXPECT_EQ(cdrom_dma_read_padded(), 0u) << "the last byte, zero";
    EXPECT_FALSE(drive_.status() & 0x40);
    cdrom_write(REG3, 0x80);
    for (int i = 0; i < 4095; ++i) cdrom_read(REG2);
    EXPECT_EQ(cdrom_dma_ready(), 1) << "one byte left";
    cdrom_write(REG3, 0x40);
    EXPECT_EQ(cdrom_dma_ready(), 0) << "a skip takes what is left";
    EXPECT_EQ(cdrom::s.source_fifo_rd, cdrom::s.source_fifo_end) << "and no more";
    cdrom_write(REG3, 0x80);
    cdrom_write(REG3, 0x00);
    EXPECT_EQ(cdrom_dma_ready(), 0);

    // The next sector fills only its user data over the longer refill before it:
    // a read past its end gives 0, not what the refill left there.
    drive_.ack();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    drive_.response();
    cdrom::s.source_fifo[2048] = 0x77;
    cdrom_write(REG3, 0x80);
    for (int i = 0; i < 2048; ++i) cdrom_read(REG2);
    EXPECT_FALSE(drive_.status() & 0x40);
    EXPECT_EQ(cdrom_read(REG2), 0);
    EXPECT_EQ(cdrom::s.source_fifo_rd, 2048);
    drive_.ack();
    ::unsetenv("PSX_CD_DMA_MODEL");
}

// Under the reference DMA FIFO, an XA sector the filter consumes leaves the last
// data sector whole: a request after it serves that sector again.
TEST_F(CdromRead, AConsumedXaSectorLeavesTheReferenceRefillWhole)
{
    {
        std::ofstream f(tree_.path("data.bin"), std::ios::binary);
        for (int lba = 0; lba < 10; ++lba) append(f, data_sector(lba, lba == 5 ? 0x64 : 0x08));
    }
    ::setenv("PSX_CD_DMA_MODEL", "calderine-2.2.2", 1);
    ASSERT_TRUE(drive_.power_on(disc_));
    setmode(0x08);  // the XA filter: real-time audio of another channel is consumed
    setloc(4);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(), 4);
    for (int i = 0; i < 2000 && cdrom::s.last_sector_lba != 5; ++i) drive_.run(1000);
    ASSERT_EQ(cdrom::s.last_sector_lba, 5);
    EXPECT_FALSE(drive_.line_raised()) << "the consumed sector raises nothing";
    drive_.select(0);
    cdrom_write(REG3, 0x00);
    cdrom_write(REG3, 0x80);
    for (int w = 0; w < 512; ++w) {
        const uint32_t word = cdrom_dma_read();
        for (int b = 0; b < 4; ++b) ASSERT_EQ(uint8_t(word >> (8 * b)), data_byte(4, 4 * w + b)) << w;
    }
    ::unsetenv("PSX_CD_DMA_MODEL");
}

// Reads cross a second of disc time, and a read far from the paused position
// pays for the distance on top of leaving the pause.
TEST_F(CdromRead, ReadsCrossASecondAndSeekByDistance)
{
    const std::string long_disc = make_data_disc(tree_, 300, "long");
    ASSERT_TRUE(drive_.power_on(long_disc));
    setloc(73);
    drive_.command(0x06);
    drive_.answer();
    for (int lba = 73; lba <= 76; ++lba) EXPECT_EQ(take_sector(), lba);
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();

    setloc(290);
    const uint64_t start = drive_.now();
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(), 290);
    // Two sector times at single speed, 214 sectors of travel from 76, and leaving the pause.
    EXPECT_EQ(drive_.now() - start, 2u * 451584u + 214u * 1568u / 15u + 2475904u);
}

// The seek a read implies when a Setloc is pending: distance, leaving a pause,
// a long seek and a stopped motor, each added to the two sector times.
TEST_F(CdromRead, ImpliedSeekByDistancePauseAndMotor)
{
    const std::string long_disc = make_data_disc(tree_, 2400, "long");
    struct Case {
        const char* name;
        int32_t head;  // a seek there first (unpauses the drive); -1 none: paused since power-on
        bool stop, double_speed;
        int32_t target;
        uint64_t first;
    };
    const Case cases[] = {
        {"unpaused, 300 sectors", 0, false, false, 300, 2 * 451584 + 300 * 1568 / 15},
        {"unpaused, 20 sectors: the least travel", 0, false, false, 20, 2 * 451584 + 20000},
        {"unpaused, from sector 100 back to 20", 100, false, false, 20, 2 * 451584 + 20000},
        {"paused, single speed", -1, false, false, 300, 2 * 451584 + 300 * 1568 / 15 + 2475904},
        {"paused, double speed", -1, false, true, 300, 451584 + 300 * 1568 / 15 + 1237952},
        {"a long seek", 0, false, false, 2300, 2 * 451584 + 2300 * 1568 / 15 + 10160640},
        {"motor stopped: travel from the disc's start", 100, true, false, 300, 2 * 451584 + 300 * 1568 / 15 + 33868800},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(drive_.power_on(long_disc));
        if (c.double_speed) setmode(0x80);
        if (c.head >= 0) {
            setloc(c.head);
            drive_.command(0x15);
            drive_.answer();
            drive_.answer();
        }
        if (c.stop) {
            drive_.command(0x08);
            drive_.answer();
            drive_.answer();
        }
        setloc(c.target);
        const uint64_t start = drive_.now();
        drive_.command(0x06);
        drive_.answer();
        EXPECT_EQ(take_sector(), c.target);
        EXPECT_EQ(drive_.now() - start, c.first);
    }
}

// A pended data-ready is presented 500 cycles after the acknowledge that let it
// through (a later acknowledge does not move it), once, and the stream goes on with the next sector at its own time.
TEST_F(CdromRead, APendedDataReadyComesFiveHundredCyclesAfterTheAcknowledge)
{
    setmode(0x80);
    setloc(0);
    drive_.command(0x06);
    drive_.answer();
    int32_t expect = 0;
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        EXPECT_EQ(take_sector(false), expect);
        drive_.run(225792);
        ASSERT_EQ(drive_.snapshot().dataready_pended, 1);
        drive_.ack();
        if (round == 1) {
            drive_.run(300);
            drive_.ack();  // a second acknowledge does not push the due time on
            drive_.run(199);
        } else {
            drive_.run(499);
        }
        EXPECT_FALSE(drive_.line_raised());
        drive_.run(1);
        ASSERT_TRUE(drive_.line_raised());
        drive_.clear_line();
        EXPECT_EQ(drive_.flag(), 1);
        drive_.response();
        EXPECT_EQ(drive_.take_sector_by_dma().at(0), expect + 1) << "the pended sector";
        drive_.ack();
        EXPECT_EQ(drive_.snapshot().dataready_pended, 0);
        expect += 2;
    }
    EXPECT_EQ(take_sector(), expect) << "the next sector, not the pended one again";
}

// An accelerated drive does not run ahead of a guest that has not taken the
// previous sector: it waits up to a native sector time. Filtered and XA reads keep the native pace.
TEST_F(CdromRead, AnAcceleratedDriveWaitsForTheGuest)
{
    for (const uint8_t mode : {uint8_t(0x00), uint8_t(0x08), uint8_t(0x40)}) {
        SCOPED_TRACE(int(mode));
        ASSERT_TRUE(drive_.power_on(disc_));
        g_disc_speed_divisor = 4;
        setmode(mode);
        setloc(0);
        drive_.command(0x06);
        drive_.answer();
        EXPECT_EQ(take_sector(false), 0);  // left unacknowledged
        if (mode == 0x00) {
            drive_.run(2 * 112896);
            EXPECT_EQ(drive_.snapshot().dataready_pended, 0) << "waiting, not reading ahead";
            EXPECT_GT(drive_.snapshot().accel_consumer_waits, 0u);
            drive_.run(451584 + 112896 - 2 * 112896 + MAX_STEP);
            EXPECT_EQ(drive_.snapshot().dataready_pended, 1) << "after a native sector time it reads on";
        } else {
            drive_.run(451584 - MAX_STEP);
            EXPECT_EQ(drive_.snapshot().dataready_pended, 0) << "native pace";
            drive_.run(2 * MAX_STEP);
            EXPECT_EQ(drive_.snapshot().dataready_pended, 1) << "native pace, no waiting";
        }
        drive_.ack();
    }
    g_disc_speed_divisor = 1;
}

// The read pace keeps its schedule when the drive is serviced late, and a read
// that fell more than a sector behind resumes a full sector later, without a burst.
TEST_F(CdromRead, LateServiceKeepsTheScheduleWithoutABurst)
{
    setloc(0);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(), 0);
    // 1000 cycles late for sector 1: sector 2 still comes at its own time.
    psx_cycle_count += 451584 + 1000;
    cdrom_advance(451584 + 1000);
    EXPECT_EQ(drive_.flag(), 1);
    drive_.clear_line();
    drive_.response();
    drive_.ack();
    const uint64_t late = drive_.now();
    EXPECT_EQ(take_sector(), 2);
    EXPECT_EQ(drive_.now() - late, 451584u - 1000u);
    // Three sector times late: one sector now, the next a full sector time later.
    psx_cycle_count += 3 * 451584 + 500;
    cdrom_advance(3 * 451584 + 500);
    EXPECT_EQ(drive_.flag(), 1);
    drive_.clear_line();
    drive_.response();
    drive_.ack();
    const uint64_t behind = drive_.now();
    EXPECT_EQ(take_sector(), 4);
    EXPECT_EQ(drive_.now() - behind, 451584u);
}

// With the request bit already set, a sector that arrives is in the data FIFO
// at its interrupt, unless the guest is still reading the previous one.
TEST_F(CdromRead, ASectorArrivesInTheFifoWhenTheGuestWantsData)
{
    setloc(7);
    drive_.command(0x06);
    drive_.answer();  // a read start clears the request bit: it is set after
    drive_.select(0);
    cdrom_write(REG3, 0x80);
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    EXPECT_TRUE(drive_.status() & 0x40);
    for (int i = 0; i < 100; ++i) ASSERT_EQ(cdrom_read(REG2), data_byte(7, i)) << i;
    drive_.response();
    drive_.ack();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    EXPECT_EQ(cdrom_read(REG2), data_byte(7, 100)) << "the unread rest of sector 7 comes first";
    for (int i = 101; i < 2048; ++i) cdrom_read(REG2);
    drive_.response();
    drive_.ack();
    drive_.run_until_line();
    ASSERT_EQ(drive_.flag(), 1);
    EXPECT_EQ(cdrom_read(REG2), data_byte(9, 0)) << "a drained FIFO takes the newest sector";
    drive_.response();
    drive_.ack();
}

// The read position carries from second 59 into the next minute.
TEST_F(CdromRead, ReadsCrossAMinute)
{
    ASSERT_TRUE(drive_.power_on(make_data_disc(tree_, 4360, "minute")));
    setloc(4347);
    drive_.command(0x06);
    drive_.answer();
    const auto bcd = [](int v) { return uint8_t(v / 10 * 16 + v % 10); };
    for (int lba = 4347; lba <= 4352; ++lba) {
        EXPECT_EQ(take_sector(), lba);
        // GetlocL names the sector just read, 01:00:00 at LBA 4350.
        drive_.command(0x10);
        const Bytes header = drive_.answer().second;
        const int a = lba + 150;
        ASSERT_GE(header.size(), 3u);
        EXPECT_EQ(header[0], bcd(a / 4500)) << lba;
        EXPECT_EQ(header[1], bcd(a / 75 % 60)) << lba;
        EXPECT_EQ(header[2], bcd(a % 75)) << lba;
    }
    // And across the seconds before it: 00:58:74 to 00:59:00 is one sector on.
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();
    setloc(4273);
    drive_.command(0x06);
    drive_.answer();
    for (int lba = 4273; lba <= 4277; ++lba) EXPECT_EQ(take_sector(), lba);
}

// A read that starts over (ReadN with another target) leaves nothing of the
// stream before it: no FIFO data, no pended sector, no delivered sector to pause back to.
TEST_F(CdromRead, ARestartedReadLeavesNothingOfTheOldStream)
{
    setloc(10);
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    drive_.response();
    drive_.select(0);
    cdrom_write(REG3, 0x80);
    ASSERT_TRUE(drive_.status() & 0x40);
    drive_.ack();
    setloc(30);
    drive_.command(0x06);
    EXPECT_FALSE(drive_.status() & 0x40) << "the FIFO and the request bit are cleared";
    drive_.answer();
    EXPECT_EQ(drive_.status() & 0x40, 0);
    // Paused before its first sector, the new stream goes back to its own target, not to sector 10.
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(), 30);

    // A sector pended before the restart is never delivered.
    setloc(5);
    drive_.command(0x06);
    drive_.answer();
    setloc(20);
    EXPECT_EQ(take_sector(false), 5);
    drive_.run(451584);
    ASSERT_EQ(drive_.snapshot().dataready_pended, 1);
    drive_.command(0x06);  // queued behind the data-ready
    drive_.ack();
    EXPECT_EQ(drive_.answer().first, 3);
    EXPECT_EQ(take_sector(), 20);
}

// The status a read start answers Getstat with: seeking while a Setloc target
// is travelled to, reading otherwise; an XA read start empties the CD audio ring.
TEST_F(CdromRead, ReadStartStatusAndXaRing)
{
    auto getstat = [&] {
        drive_.command(0x01);
        return drive_.answer().second;
    };
    setloc(10);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(getstat(), Bytes{0x42});
    EXPECT_EQ(take_sector(), 10);
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(getstat(), Bytes{0x22}) << "no target to travel to";

    for (const uint8_t mode : {uint8_t(0x00), uint8_t(0x40)}) {
        ASSERT_TRUE(drive_.power_on(disc_));
        setmode(mode);
        const uint64_t resets = cd_audio_recording()->resets;
        drive_.command(0x06);
        drive_.answer();
        EXPECT_EQ(cd_audio_recording()->resets - resets, mode ? 1u : 0u) << int(mode);
    }
}

// What the scheduler is told: a raised interrupt is no event, a second response
// due behind an unacknowledged one is no event, a sector due while the guest is busy is.
TEST_F(CdromRead, CyclesToTheNextEvent)
{
    drive_.command(0x1A);  // GetID: its second response 33868 cycles on
    drive_.run_until_line();
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 33868u - 5000u) << "the raised answer is no event";
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFBu), 0xFFFFFFFFu) << "line 2 masked";
    psx_cycle_count += 33868 - 5000 + 100;  // the scheduler asks again before servicing the drive
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0xFFFFFFFFu) << "due, but behind the unacknowledged answer";
    drive_.response();
    drive_.ack();
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 5000u) << "the acknowledge posted it";
    drive_.answer();
    drive_.command(0x1A);
    drive_.answer();
    psx_cycle_count += 33868;
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 0u) << "due, nothing in the way";
    drive_.answer();

    setmode(0x80);
    setloc(0);
    drive_.command(0x06);
    drive_.answer();
    drive_.run_until_line();
    EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 225792u) << "the next sector, though the guest is busy";
    drive_.response();
    drive_.ack();
}

// While the guest runs an exception handler, a due interrupt is held back up to a frame.
TEST_F(CdromRead, AnExceptionHandlerHoldsTheInterruptBack)
{
    static int32_t in_handler = 1;
    cdrom_set_exception_probe([] { return in_handler; });
    const uint64_t t0 = drive_.now();
    drive_.command(0x01);
    EXPECT_EQ(drive_.run_until_line(), t0 + 5000 + 564480);
    drive_.response();
    drive_.ack();
    in_handler = 0;
    const uint64_t t1 = drive_.now();
    drive_.command(0x01);
    EXPECT_EQ(drive_.run_until_line(), t1 + 5000);
    drive_.response();
    drive_.ack();

    // What the scheduler is told, asked before it services the drive: the
    // answer's presentation time, and once that is due, the hold's end while
    // the handler runs (with no handler running, or no probe, it is due now).
    for (const int handler : {1, 0, -1}) {
        SCOPED_TRACE(handler);
        in_handler = handler > 0;
        if (handler < 0) cdrom_set_exception_probe(nullptr);
        drive_.command(0x01);
        EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), 5000u);
        psx_cycle_count += 5000;
        EXPECT_EQ(cdrom_cycles_to_irq(0xFFFFFFFFu), handler > 0 ? 564480u : 0u);
        in_handler = 0;
        drive_.run_until_line();
        drive_.response();
        drive_.ack();
    }
    cdrom_set_exception_probe(nullptr);
}

// A sector that comes while the guest's DMA is still taking the previous one
// (its data-ready not yet acknowledged) refills the FIFO from the ring and
// raises no interrupt of its own, neither then nor after the acknowledge.
TEST_F(CdromRead, ASectorDuringARunningDmaRefillsTheFifoWithoutAnInterrupt)
{
    // At the native pace and at a quarter of it: a running DMA is a guest taking
    // its sector, so an accelerated drive does not wait for it.
    for (const int divisor : {1, 4}) {
        SCOPED_TRACE(divisor);
        ASSERT_TRUE(drive_.power_on(disc_));
        g_disc_speed_divisor = divisor;
        dma_init();
        setloc(10);
        drive_.command(0x06);
        drive_.answer();
        EXPECT_EQ(take_sector(false), 10);
        ASSERT_NO_FATAL_FAILURE(start_cdrom_dma());

        drive_.run(451584 / uint64_t(divisor) + 10);
        EXPECT_EQ(drive_.flag(), 1) << "still the first sector's interrupt";
        Bytes fifo;
        for (int i = 0; i < 512; ++i)
            for (uint32_t w = cdrom_dma_read(), b = 0; b < 4; ++b) fifo.push_back(uint8_t(w >> (8 * b)));
        for (int i = 0; i < 2048; ++i)
            ASSERT_EQ(fifo[size_t(i)], data_byte(11, i)) << "the FIFO holds the next sector: " << i;
        EXPECT_EQ(drive_.snapshot().int1_pended, 0u);
        dma_init();
        drive_.ack();
        drive_.run(1000);
        EXPECT_EQ(drive_.flag(), 0) << "the refilled sector was taken without an interrupt";
        EXPECT_EQ(take_sector(), 12);
    }
    g_disc_speed_divisor = 1;
}

// A sector that arrives while the FIFO still holds bytes waits in the ring; a
// running DMA that drains the FIFO loads it, once, and without a DMA nothing
// does, even once its data-ready interrupt has been offered.
TEST_F(CdromRead, ARunningDmaLoadsTheWaitingSectorOnceTheFifoDrains)
{
    for (const bool dma_running : {true, false}) {
        SCOPED_TRACE(dma_running);
        ASSERT_TRUE(drive_.power_on(disc_));
        dma_init();
        ASSERT_NO_FATAL_FAILURE(read_leaving_four_bytes());
        if (dma_running) {
            ASSERT_NO_FATAL_FAILURE(start_cdrom_dma());
        }
        drive_.run(451584 + 10);  // sector 11 arrives behind the four bytes
        CdTimingRecord rec{};
        ASSERT_EQ(cdrom_timing_record(cdrom_timing_total() - 1, &rec), 1);
        EXPECT_EQ(rec.lba, 11);
        EXPECT_EQ(rec.flags & (CD_TIMING_DATA | CD_TIMING_DMA_REFILL | CD_TIMING_PENDED),
                  dma_running ? CD_TIMING_DATA | CD_TIMING_DMA_REFILL : CD_TIMING_DATA | CD_TIMING_PENDED)
            << "the record tells a refill from a pended sector";
        if (!dma_running) {
            // Held behind the unacknowledged interrupt, it is offered after the acknowledge; the FIFO keeps its bytes.
            drive_.ack();
            drive_.run_until_line();
            EXPECT_EQ(drive_.flag(), 1);
            drive_.response();
        }
        const uint32_t last = uint32_t(data_byte(10, 2044)) | uint32_t(data_byte(10, 2045)) << 8 |
                              uint32_t(data_byte(10, 2046)) << 16 | uint32_t(data_byte(10, 2047)) << 24;
        ASSERT_EQ(cdrom_dma_ready(), 1);
        EXPECT_EQ(cdrom_dma_read(), last);
        if (!dma_running) {
            EXPECT_EQ(cdrom_dma_ready(), 0);
            EXPECT_EQ(cdrom_dma_read(), 0u);
            continue;
        }
        ASSERT_EQ(cdrom_dma_ready(), 1);
        const uint32_t first = uint32_t(data_byte(11, 0)) | uint32_t(data_byte(11, 1)) << 8 |
                               uint32_t(data_byte(11, 2)) << 16 | uint32_t(data_byte(11, 3)) << 24;
        EXPECT_EQ(cdrom_dma_read(), first);
        for (int i = 1; i < 512; ++i) cdrom_dma_read();
        EXPECT_EQ(cdrom_dma_ready(), 0) << "the loaded sector is not served again";
        dma_init();
    }
    drive_.ack();
}

// A read start forgets the header of the sector before it: until its own
// first sector, GetlocL is refused even when no seek runs.
TEST_F(CdromRead, AReadStartForgetsTheLastHeader)
{
    setloc(10);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_EQ(take_sector(), 10);
    drive_.command(0x09);
    drive_.answer();
    drive_.answer();
    drive_.command(0x10);
    EXPECT_EQ(drive_.answer().first, 3) << "paused, the header of sector 10";
    drive_.command(0x06);  // from the paused position: no seek
    drive_.answer();
    drive_.command(0x10);
    const auto [type, r] = drive_.answer();
    EXPECT_EQ(type, 5);
    ASSERT_EQ(r.size(), 2u);
    EXPECT_EQ(r[1], 0x80);
}

// A sector taken a whole sector time late, in one step of the clock, is followed
// by the next one a sector time on, not at once.
TEST_F(CdromRead, ASectorAWholeSectorTimeLateKeepsThePace)
{
    setloc(10);
    drive_.command(0x06);
    drive_.answer();
    const uint32_t step = uint32_t(drive_.snapshot().read_delay) + 451584;
    psx_cycle_count += step;
    cdrom_advance(step);
    EXPECT_EQ(drive_.snapshot().read_delay, 451584);
}

// A read started during CD-DA playback ends the playback.
TEST_F(CdromRead, AReadEndsCdAudioPlayback)
{
    ASSERT_TRUE(drive_.power_on(make_mixed_disc(tree_, 20, 30)));
    drive_.command(0x03, {0x02});
    drive_.answer();
    drive_.run(3 * 451584);
    ASSERT_GT(cd_audio_recording()->frames_pushed, 0u);
    setloc(5);
    drive_.command(0x06);
    drive_.answer();
    EXPECT_FALSE(drive_.snapshot().stat_reg & 0x80);
    const uint64_t pushed = cd_audio_recording()->frames_pushed;
    EXPECT_EQ(take_sector(), 5);
    EXPECT_EQ(cd_audio_recording()->frames_pushed, pushed);
    EXPECT_FALSE(drive_.snapshot().stat_reg & 0x80);
}

// Under the reference clock a sector that comes behind a set flag is pended even
// while a DMA transfer runs: the reference drive knows no refill.
TEST_F(CdromRead, UnderTheClockARunningDmaRefillsNothing)
{
    const std::string tape = tree_.path("tape.bin").string();
    write_tape(tape, std::vector<uint32_t>(4000, 1000), 4000);
    set_clocked_env(tape);
    ASSERT_TRUE(drive_.power_on(disc_));
    dma_init();
    ASSERT_NO_FATAL_FAILURE(read_leaving_four_bytes());
    ASSERT_NO_FATAL_FAILURE(start_cdrom_dma());
    drive_.run(uint64_t(drive_.snapshot().read_delay) + 10);
    CdTimingRecord rec{};
    ASSERT_EQ(cdrom_timing_record(cdrom_timing_total() - 1, &rec), 1);
    EXPECT_EQ(rec.lba, 11);
    EXPECT_EQ(rec.flags & (CD_TIMING_DMA_REFILL | CD_TIMING_PENDED), CD_TIMING_PENDED);
    dma_init();
    drive_.ack();
    clear_model_env();
}
