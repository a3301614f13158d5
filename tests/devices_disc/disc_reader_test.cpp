#include <gtest/gtest.h>

#include <cstring>

#include "disc_fixtures.h"
#include "runtime/disc/disc_image_reader.h"

using PS1::ISOReader;
using namespace disc_test;
namespace fs = std::filesystem;

namespace {

std::vector<uint8_t> iso_sector(uint32_t lba)
{
    static const std::vector<uint8_t> iso = read_bytes(fixture("game.iso"));
    return std::vector<uint8_t>(iso.begin() + lba * 2048, iso.begin() + (lba + 1) * 2048);
}

uint32_t iso_sectors() { return static_cast<uint32_t>(fs::file_size(fixture("game.iso")) / 2048); }
uint32_t raw_sectors(const char* name) { return static_cast<uint32_t>(fs::file_size(fixture(name)) / 2352); }

std::vector<uint8_t> cooked(ISOReader& r, uint32_t lba)
{
    std::vector<uint8_t> b(2048, 0xEE);
    EXPECT_TRUE(r.ReadSector(lba, b.data())) << lba;
    return b;
}

}  // namespace

TEST(DiscReader, CookedIsoOpensAsOneDataTrack)
{
    ISOReader r;
    ASSERT_TRUE(r.Open(fixture("game.iso").string()));
    EXPECT_EQ(r.GetSectorCount(), iso_sectors());
    ASSERT_EQ(r.TrackCount(), 1);
    EXPECT_FALSE(r.TrackIsAudio(1));
    EXPECT_EQ(r.TrackStartLBA(1), 0u);
    EXPECT_EQ(r.TrackPregapLBA(1), 0u);
    EXPECT_EQ(r.GetVolumeID(), "BRINEFALL");  // spaces are dropped wherever they stand
    EXPECT_NE(r.GetRootDirectory().first, 0u);
    EXPECT_EQ(cooked(r, 16), iso_sector(16));
    uint8_t raw[2352];
    EXPECT_FALSE(r.ReadRawSector(16, raw));
    EXPECT_FALSE(r.ReadSector(r.GetSectorCount(), raw));
    EXPECT_FALSE(r.ReadSector(0, nullptr));
    r.Close();
    EXPECT_FALSE(r.IsOpen());
    EXPECT_EQ(r.GetSectorCount(), 0u);
    EXPECT_FALSE(r.ReadSector(0, raw));
}

TEST(DiscReader, ReopeningMovesToTheNewImage)
{
    ISOReader r;
    ASSERT_TRUE(r.Open(fixture("multi_cdzl.chd").string()));
    ASSERT_TRUE(r.Open(fixture("game.iso").string()));
    EXPECT_EQ(r.GetSectorCount(), iso_sectors());
    EXPECT_EQ(r.TrackCount(), 1);
    EXPECT_EQ(cooked(r, 16), iso_sector(16));
    uint8_t raw[2352];
    EXPECT_FALSE(r.ReadRawSector(16, raw));  // a cooked image, not the CHD before it
}

TEST(DiscReader, CarImageIsAPlainImage)
{
    Scratch s("reader_car");
    fs::copy_file(fixture("mode2.bin"), s / "Brinefall 2.CAR");
    ISOReader r;
    ASSERT_TRUE(r.Open((s / "Brinefall 2.CAR").string()));
    EXPECT_EQ(r.GetSectorCount(), iso_sectors());
    EXPECT_EQ(cooked(r, 16), iso_sector(16));
}

TEST(DiscReader, RawMode2AndMode1ImagesReadTheIsoBack)
{
    // Mode 2 data follows the subheader at byte 24; Mode 1 data follows the header at byte 16,
    // whether the image comes bare or through a cue sheet declaring MODE1/2352.
    for (const char* name : {"mode2.bin", "single.cue", "mode1.bin", "mode1.cue"}) {
        ISOReader r;
        ASSERT_TRUE(r.Open(fixture(name).string())) << name;
        ASSERT_EQ(r.GetSectorCount(), iso_sectors()) << name;
        for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) ASSERT_EQ(cooked(r, lba), iso_sector(lba)) << name << lba;
        bool raw = false;
        EXPECT_TRUE(ISOReader::FirstFileIsRaw(fixture(name).string(), &raw));
        EXPECT_TRUE(raw);
        EXPECT_EQ(r.GetBinPath(), fixture(std::string(name).find("mode1") != std::string::npos ? "mode1.bin" : "mode2.bin").string());
    }
    const std::vector<uint8_t> bin = read_bytes(fixture("mode2.bin"));
    ISOReader r;
    ASSERT_TRUE(r.Open(fixture("mode2.bin").string()));
    uint8_t raw[2352];
    ASSERT_TRUE(r.ReadRawSector(16, raw));
    EXPECT_EQ(0, std::memcmp(raw, bin.data() + 16 * 2352, 2352));
    EXPECT_EQ(cooked(r, 16), std::vector<uint8_t>(bin.begin() + 16 * 2352 + 24, bin.begin() + 16 * 2352 + 24 + 2048));
}

TEST(DiscReader, SectorSizeDetectionAndDeclarations)
{
    Scratch s("reader_sizes");
    fs::copy_file(fixture("audio2.bin"), s / "audio.bin");
    bool raw = true;
    ISOReader r;
    // No sync pattern up front and no declaration: taken as 2048-byte sectors.
    ASSERT_TRUE(r.Open((s / "audio.bin").string()));
    EXPECT_EQ(r.GetSectorCount(), fs::file_size(s / "audio.bin") / 2048);
    write_text(s / "audio.cue", "FILE audio.bin BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n");
    ASSERT_TRUE(r.Open((s / "audio.cue").string()));
    EXPECT_EQ(r.GetSectorCount(), raw_sectors("audio2.bin"));
    EXPECT_TRUE(r.TrackIsAudio(1));
    EXPECT_TRUE(ISOReader::FirstFileIsRaw((s / "audio.cue").string(), &raw) && raw);

    write_text(s / "m2336.cue", "FILE audio.bin BINARY\n TRACK 01 MODE2/2336\n INDEX 01 00:00:00\n");
    write_text(s / "mixed.cue", "FILE audio.bin BINARY\n TRACK 01 MODE1/2048\n INDEX 01 00:00:00\n"
                                " TRACK 02 MODE1/2352\n INDEX 01 00:01:00\n");
    write_text(s / "wave.cue", "FILE audio.bin WAVE\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n");
    write_text(s / "nofile.cue", "REM empty\n");
    write_text(s / "missing.cue", "FILE gone.bin BINARY\n TRACK 01 AUDIO\n INDEX 01 00:00:00\n");
    write_text(s / "empty.bin", "");
    for (const char* bad : {"m2336.cue", "mixed.cue", "wave.cue", "nofile.cue", "missing.cue", "empty.bin", "nothere.iso"}) {
        EXPECT_FALSE(r.Open((s / bad).string())) << bad;
        EXPECT_FALSE(r.IsOpen()) << bad;
        EXPECT_EQ(r.TrackCount(), 0) << bad;
    }
    EXPECT_FALSE(ISOReader::FirstFileIsRaw((s / "nofile.cue").string(), &raw));
    // A mode that declares no size: the data file itself is looked at, not the sheet.
    fs::copy_file(fixture("mode2.bin"), s / "plain.bin");
    write_text(s / "plain.cue", "FILE plain.bin BINARY\n TRACK 01 MODE2\n INDEX 01 00:00:00\n");
    raw = false;
    EXPECT_TRUE(ISOReader::FirstFileIsRaw((s / "plain.cue").string(), &raw) && raw);
    EXPECT_FALSE(ISOReader::FirstFileIsRaw((s / "audio.bin").string(), nullptr));
}

TEST(DiscReader, PregapCommandInsertsZeroSectors)
{
    const uint32_t data = iso_sectors();
    ISOReader r;
    ASSERT_TRUE(r.Open(fixture("pregap.cue").string()));
    ASSERT_EQ(r.TrackCount(), 2);
    EXPECT_TRUE(r.TrackIsAudio(2));
    EXPECT_EQ(r.TrackPregapLBA(2), data);
    EXPECT_EQ(r.TrackStartLBA(2), data + 150);
    const uint32_t audio_sectors = raw_sectors("audio2.bin");
    EXPECT_EQ(r.GetSectorCount(), data + 150 + audio_sectors);
    uint8_t raw[2352];
    ASSERT_TRUE(r.ReadRawSector(data + 10, raw));
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 2352), std::vector<uint8_t>(2352, 0));
    // Everything after the gap moved up by 150: the audio's first sector is the file's sector `data`.
    const std::vector<uint8_t> audio = read_bytes(fixture("audio2.bin"));
    ASSERT_TRUE(r.ReadRawSector(data + 150, raw));
    EXPECT_EQ(0, std::memcmp(raw, audio.data(), 2352));
    ASSERT_TRUE(r.ReadRawSector(data + 150 + audio_sectors - 1, raw));
    EXPECT_EQ(0, std::memcmp(raw, audio.data() + (audio_sectors - 1) * 2352, 2352));
    EXPECT_FALSE(r.ReadRawSector(data + 150 + audio_sectors, raw));
}

TEST(DiscReader, IndexZeroGivesPregapWithoutMovingSectors)
{
    Scratch s("reader_index0");
    make_sparse(s / "big.bin", 45300ull * 2352);
    write_text(s / "big.cue", "FILE big.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                              " TRACK 02 AUDIO\n  INDEX 00 10:00:00\n  INDEX 01 10:02:00\n");
    ISOReader r;
    ASSERT_TRUE(r.Open((s / "big.cue").string()));
    EXPECT_EQ(r.TrackPregapLBA(2), 45000u);
    EXPECT_EQ(r.TrackStartLBA(2), 45150u);
    EXPECT_EQ(r.GetSectorCount(), 45300u);
    const PS1::BinSpan* span = r.SpanForLBA(45100);
    ASSERT_NE(span, nullptr);
    EXPECT_EQ(span->file_sector + (45100 - span->first_lba), 45100u);  // LBAs equal file sectors
}

TEST(DiscReader, MultiFileSheetAndPostgap)
{
    ISOReader r;
    const uint32_t data = iso_sectors();
    ASSERT_TRUE(r.Open(fixture("multi.cue").string()));
    ASSERT_EQ(r.TrackCount(), 4);
    EXPECT_EQ(r.GetBinPath(), fixture("mode2.bin").string());
    const uint32_t a2 = raw_sectors("audio2.bin"), a3 = raw_sectors("audio3.bin");
    EXPECT_EQ(r.TrackPregapLBA(2), data);
    EXPECT_EQ(r.TrackStartLBA(2), data + 150);
    EXPECT_EQ(r.TrackPregapLBA(3), data + a2);
    EXPECT_EQ(r.TrackStartLBA(3), data + a2 + 150);
    EXPECT_EQ(r.TrackPregapLBA(4), data + a2 + a3);
    EXPECT_EQ(r.TrackStartLBA(4), data + a2 + a3);
    EXPECT_EQ(r.GetSectorCount(), data + a2 + a3 + raw_sectors("noise.bin"));
    const std::vector<uint8_t> audio3 = read_bytes(fixture("audio3.bin"));
    uint8_t raw[2352];
    ASSERT_TRUE(r.ReadRawSector(data + a2 + 160, raw));
    EXPECT_EQ(0, std::memcmp(raw, audio3.data() + 160 * 2352, 2352));

    Scratch s("reader_postgap");
    fs::copy_file(fixture("audio3.bin"), s / "a.bin");
    fs::copy_file(fixture("noise.bin"), s / "b.bin");  // no silence up front: its first sector shows where the gap ends
    write_text(s / "p.cue", "FILE a.bin BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n  POSTGAP 00:02:00\n"
                            "FILE b.bin BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    ASSERT_TRUE(r.Open((s / "p.cue").string()));
    const uint32_t nb = raw_sectors("noise.bin");
    EXPECT_EQ(r.GetSectorCount(), a3 + 150 + nb);
    EXPECT_EQ(r.TrackStartLBA(2), a3 + 150);
    for (uint32_t gap : {a3, a3 + 149}) {
        std::memset(raw, 0xEE, sizeof raw);
        ASSERT_TRUE(r.ReadRawSector(gap, raw)) << gap;
        EXPECT_EQ(std::vector<uint8_t>(raw, raw + 2352), std::vector<uint8_t>(2352, 0)) << gap;
        std::memset(raw, 0xEE, sizeof raw);
        ASSERT_TRUE(r.ReadSector(gap, raw)) << gap;
        EXPECT_EQ(std::vector<uint8_t>(raw, raw + 2048), std::vector<uint8_t>(2048, 0)) << gap;
    }
    ASSERT_TRUE(r.ReadRawSector(a3 - 1, raw));
    EXPECT_EQ(0, std::memcmp(raw, audio3.data() + (a3 - 1) * 2352, 2352));

    // A POSTGAP on a track followed by another in the same file: only that track's data precedes the gap.
    write_text(s / "mid.cue", "FILE a.bin BINARY\n TRACK 01 AUDIO\n  INDEX 01 00:00:00\n  POSTGAP 00:02:00\n"
                              " TRACK 02 AUDIO\n  INDEX 01 00:01:00\n");
    ASSERT_TRUE(r.Open((s / "mid.cue").string()));
    EXPECT_EQ(r.TrackPregapLBA(2), 75u + 150u);
    EXPECT_EQ(r.TrackStartLBA(2), 75u + 150u);
    EXPECT_EQ(r.GetSectorCount(), a3 + 150);
    ASSERT_TRUE(r.ReadRawSector(75 + 150 + 100, raw));
    EXPECT_EQ(0, std::memcmp(raw, audio3.data() + (75 + 100) * 2352, 2352));

    ASSERT_TRUE(r.Open((s / "p.cue").string()));
    const std::vector<uint8_t> noise = read_bytes(fixture("noise.bin"));
    ASSERT_TRUE(r.ReadRawSector(a3 + 150, raw));
    EXPECT_EQ(0, std::memcmp(raw, noise.data(), 2352));
    ASSERT_TRUE(r.ReadRawSector(a3 + 150 + nb - 1, raw));
    EXPECT_EQ(0, std::memcmp(raw, noise.data() + (nb - 1) * 2352, 2352));
    EXPECT_FALSE(r.ReadRawSector(a3 + 150 + nb, raw));
}

TEST(DiscReader, TruncatedImageAndAbsurdGapsFailCleanly)
{
    Scratch s("reader_trunc");
    std::vector<uint8_t> bin = read_bytes(fixture("mode2.bin"));
    bin.resize(20 * 2352 + 1000);  // a partial last sector is ignored
    {
        std::ofstream f(s / "t.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(bin.data()), static_cast<std::streamsize>(bin.size()));
    }
    ISOReader r;
    ASSERT_TRUE(r.Open((s / "t.bin").string()));
    EXPECT_EQ(r.GetSectorCount(), 20u);
    uint8_t buf[2352];
    EXPECT_TRUE(r.ReadSector(19, buf));
    EXPECT_FALSE(r.ReadSector(20, buf));
    // The file shrinks under an open reader: sectors now past its end fail, the reader stays open.
    fs::resize_file(s / "t.bin", 10 * 2352);
    EXPECT_FALSE(r.ReadSector(15, buf));
    EXPECT_FALSE(r.ReadRawSector(15, buf));
    EXPECT_TRUE(r.ReadSector(9, buf));
    EXPECT_TRUE(r.IsOpen());

    std::string huge = "FILE t.bin BINARY\n";
    for (int t = 1; t <= 4; ++t)
        huge += " TRACK 0" + std::to_string(t) + " MODE2/2352\n  PREGAP 477000:00:00\n  INDEX 01 00:00:0" +
                std::to_string(t) + "\n";
    write_text(s / "huge.cue", huge);
    EXPECT_FALSE(r.Open((s / "huge.cue").string()));
    // Two gaps just short of the limit, then data after the last track that carries the disc past it.
    make_sparse(s / "tail.bin", 2000ull * 2352);
    write_text(s / "tail.cue", "FILE tail.bin BINARY\n TRACK 01 MODE2/2352\n  PREGAP 477218:26:50\n  INDEX 01 00:00:00\n"
                               " TRACK 02 MODE2/2352\n  PREGAP 477218:26:50\n  INDEX 01 00:00:01\n");
    EXPECT_FALSE(r.Open((s / "tail.cue").string()));
    EXPECT_FALSE(r.IsOpen());
}
