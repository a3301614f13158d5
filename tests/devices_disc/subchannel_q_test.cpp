#include <gtest/gtest.h>

#include <array>

#include "disc_fixtures.h"
#include "runtime/disc/disc_image_reader.h"

using PS1::ISOReader;
using namespace disc_test;

namespace {

using Q = std::array<uint8_t, 12>;

// Track 1 data from 0, track 2 audio with its pregap at 1000 and INDEX 01 at 1150.
struct TwoTrackDisc {
    Scratch dir{"subq"};
    ISOReader reader;
    TwoTrackDisc()
    {
        make_sparse(dir / "d.bin", 1300ull * 2352);
        write_text(dir / "d.cue", "FILE d.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                                  " TRACK 02 AUDIO\n  INDEX 00 00:13:25\n  INDEX 01 00:15:25\n");
        EXPECT_TRUE(reader.Open((dir / "d.cue").string()));
    }
    Q q(uint32_t lba)
    {
        Q out;
        out.fill(0xAA);  // every byte must be written
        bool valid = false;
        EXPECT_TRUE(reader.ReadSubChannelQ(lba, out.data(), &valid));
        EXPECT_TRUE(valid);
        return out;
    }
};

}  // namespace

TEST(SubchannelQ, PositionBlocks)
{
    TwoTrackDisc d;
    ASSERT_EQ(d.reader.TrackPregapLBA(2), 1000u);
    ASSERT_EQ(d.reader.TrackStartLBA(2), 1150u);
    EXPECT_EQ(d.q(0), (Q{0x41, 0x01, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x02, 0x00, 0x28, 0x32}));
    EXPECT_EQ(d.q(999), (Q{0x41, 0x01, 0x01, 0x00, 0x13, 0x24, 0x00, 0x00, 0x15, 0x24, 0x83, 0xE6}));
    EXPECT_EQ(d.q(1100), (Q{0x01, 0x02, 0x00, 0x00, 0x00, 0x50, 0x00, 0x00, 0x16, 0x50, 0xB0, 0xCF}));
    EXPECT_EQ(d.q(1150), (Q{0x01, 0x02, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00, 0x17, 0x25, 0xFF, 0x2D}));
    // Beyond the last track the relative time keeps growing.
    const Q far = d.q(1150 + 4500 * 12 + 75 * 3 + 7);
    EXPECT_EQ(far[1], 0x02);
    EXPECT_EQ(far[3], 0x12);
    EXPECT_EQ(far[4], 0x03);
    EXPECT_EQ(far[5], 0x07);
    // Whole minutes, and ten of them, carry into the minutes byte.
    const Q one = d.q(1150 + 4500);
    EXPECT_EQ((std::array<uint8_t, 3>{one[3], one[4], one[5]}), (std::array<uint8_t, 3>{0x01, 0x00, 0x00}));
    const Q ten = d.q(1150 + 45000);
    EXPECT_EQ((std::array<uint8_t, 6>{ten[3], ten[4], ten[5], ten[7], ten[8], ten[9]}),
              (std::array<uint8_t, 6>{0x10, 0x00, 0x00, 0x10, 0x17, 0x25}));
    Q source{};
    bool valid = false;
    ASSERT_TRUE(d.reader.ReadSourceSubChannelQ(1100, source.data(), &valid));
    EXPECT_EQ(source, d.q(1100));
}

TEST(SubchannelQ, RefusesWithoutWriting)
{
    TwoTrackDisc d;
    Q out;
    out.fill(0xAA);
    EXPECT_FALSE(d.reader.ReadSubChannelQ(0, out.data(), nullptr));
    bool valid = false;
    EXPECT_FALSE(d.reader.ReadSubChannelQ(0, nullptr, &valid));
    d.reader.Close();
    EXPECT_FALSE(d.reader.ReadSubChannelQ(0, out.data(), &valid));
    EXPECT_FALSE(valid);
    Q untouched;
    untouched.fill(0xAA);
    EXPECT_EQ(out, untouched);
}

TEST(SubchannelQ, CrcIsInvertedCrc16HighByteFirst)
{
    // Ten zero bytes leave the register at 0: the stored value is its complement.
    const uint8_t zeros[10] = {};
    EXPECT_EQ(PS1::subq_crc(zeros), 0xFFFF);
    // CRC-16/GSM of "1234567890" (its nine-digit check value is 0xCE3C).
    EXPECT_EQ(PS1::subq_crc(reinterpret_cast<const uint8_t*>("1234567890")), 0x2CDE);
    uint8_t q[12];
    PS1::build_subq(0, 0, 1, false, q);
    EXPECT_EQ(PS1::subq_crc(q), q[10] << 8 | q[11]);
}

// A position before the first listed track is track 1's; with no track 1 in the
// list it reads as data from LBA 0.
TEST(SubchannelQ, APositionBeforeTheFirstListedTrack)
{
    Scratch dir{"subq-late"};
    make_sparse(dir / "a.bin", 400ull * 2352);
    write_text(dir / "a.cue", "FILE a.bin BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:02:00\n");
    ISOReader reader;
    ASSERT_TRUE(reader.Open((dir / "a.cue").string()));
    ASSERT_EQ(reader.TrackPregapLBA(2), 150u);
    Q q;
    bool valid = false;
    ASSERT_TRUE(reader.ReadSubChannelQ(10, q.data(), &valid));
    Q expect{0x41, 0x01, 0x01, 0x00, 0x00, 0x10, 0x00, 0x00, 0x02, 0x10, 0, 0};
    const uint16_t crc = PS1::subq_crc(expect.data());
    expect[10] = uint8_t(crc >> 8), expect[11] = uint8_t(crc);
    EXPECT_EQ(q, expect);
    ASSERT_TRUE(reader.ReadSubChannelQ(150, q.data(), &valid));
    EXPECT_EQ(q[0], 0x01) << "track 2 is audio";
    EXPECT_EQ(q[1], 0x02);
}
