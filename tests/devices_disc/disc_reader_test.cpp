#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include <sys/stat.h>

#include "disc_fixtures.h"
#include "runtime/disc/disc_files.h"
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
    // A file of 2^32 sectors is past what a sector number reaches; one sector fewer still opens.
    // (Sparse files of 8 TiB; a file system that cannot hold one leaves these rows out.)
    std::error_code ec;
    make_sparse(s / "vast.iso", 0);
    fs::resize_file(s / "vast.iso", 2048ull << 32, ec);
    if (!ec) {
        EXPECT_FALSE(r.Open((s / "vast.iso").string()));
        fs::resize_file(s / "vast.iso", 2048ull * 0xFFFFFFFFull);
        ASSERT_TRUE(r.Open((s / "vast.iso").string()));
        EXPECT_EQ(r.GetSectorCount(), 0xFFFFFFFFu);
    }
    fs::remove(s / "vast.iso");
    // Two gaps just short of the limit, then data after the last track that carries the disc past it.
    make_sparse(s / "tail.bin", 2000ull * 2352);
    write_text(s / "tail.cue", "FILE tail.bin BINARY\n TRACK 01 MODE2/2352\n  PREGAP 477218:26:50\n  INDEX 01 00:00:00\n"
                               " TRACK 02 MODE2/2352\n  PREGAP 477218:26:50\n  INDEX 01 00:00:01\n");
    EXPECT_FALSE(r.Open((s / "tail.cue").string()));
    EXPECT_FALSE(r.IsOpen());
    // Nothing of the half-built layout remains.
    EXPECT_EQ(r.TrackCount(), 0);
    EXPECT_EQ(r.SpanForLBA(0), nullptr);
    EXPECT_EQ(r.GetBinPath(), "");
    // Gaps that bring the disc to exactly the largest sector count still open.
    write_text(s / "max.cue", "FILE tail.bin BINARY\n TRACK 01 MODE2/2352\n  PREGAP 477218:21:72\n  INDEX 01 00:00:00\n"
                              " TRACK 02 MODE2/2352\n  PREGAP 477218:21:73\n  INDEX 01 00:00:01\n");
    ASSERT_TRUE(r.Open((s / "max.cue").string()));
    EXPECT_EQ(r.GetSectorCount(), 0xFFFFFFFFu);
    // Gaps that bring the last track's start to the last sector number exactly still open.
    make_sparse(s / "edge.bin", 2352);
    write_text(s / "edge.cue", "FILE edge.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                               " TRACK 02 MODE2/2352\n  PREGAP 477218:35:22\n  INDEX 01 00:00:01\n"
                               " TRACK 03 MODE2/2352\n  PREGAP 477218:35:22\n  INDEX 01 00:00:01\n");
    ASSERT_TRUE(r.Open((s / "edge.cue").string()));
    EXPECT_EQ(r.TrackStartLBA(3), 0xFFFFFFFFu);
    // One sector further fails, also where the track's first sector lies past the end of its file.
    write_text(s / "far.cue", "FILE edge.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                              " TRACK 02 MODE2/2352\n  PREGAP 477218:35:22\n  INDEX 01 00:00:01\n"
                              " TRACK 03 MODE2/2352\n  PREGAP 00:00:02\n  INDEX 01 477218:35:22\n");
    EXPECT_FALSE(r.Open((s / "far.cue").string()));
    // A postgap that carries the disc one sector past the limit fails too.
    write_text(s / "post.cue", "FILE edge.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n  POSTGAP 477218:35:22\n"
                               " TRACK 02 MODE2/2352\n  PREGAP 477218:35:22\n  INDEX 01 00:00:01\n  POSTGAP 00:00:01\n");
    EXPECT_FALSE(r.Open((s / "post.cue").string()));
    EXPECT_FALSE(r.IsOpen());
}

namespace {

// A cooked image of `sectors` zero sectors with `pvd` as sector 16 (when it has one).
void write_cooked_image(const fs::path& p, const std::vector<uint8_t>& pvd, uint32_t sectors = 18)
{
    std::vector<uint8_t> img(size_t(sectors) * 2048, 0);
    if (sectors > 16) std::copy(pvd.begin(), pvd.end(), img.begin() + 16 * 2048);
    std::ofstream f(p, std::ios::binary);
    f.write(reinterpret_cast<const char*>(img.data()), static_cast<std::streamsize>(img.size()));
}

std::vector<uint8_t> primary_descriptor(uint8_t type, const char* magic)
{
    std::vector<uint8_t> d(2048, 0);
    d[0] = type;
    std::memcpy(d.data() + 1, magic, 5);
    // Identifier bytes 40-71: spaces and NULs anywhere are dropped; byte 72 lies outside it.
    const char id[32] = {' ', 'A', 'B', '\0', 'C', ' ', 'D', 'E', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ',
                         ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', ' ', 'Z'};
    std::memcpy(d.data() + 40, id, 32);
    d[72] = 'X';
    for (int i = 0; i < 4; ++i) d[158 + i] = uint8_t(0x81 + i), d[166 + i] = uint8_t(0x45 + 0x11 * i);
    return d;
}

// The image's LBA map as runs of {first LBA, count, segment, file sector} (-1: a gap), adjacent runs merged.
std::vector<std::array<int64_t, 4>> lba_runs(const ISOReader& r)
{
    std::vector<std::array<int64_t, 4>> runs;
    for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) {
        const PS1::BinSpan* s = r.SpanForLBA(lba);
        if (!s) return runs;
        const int64_t seg = s->segment, fs = s->segment < 0 ? 0 : int64_t(s->file_sector) + (lba - s->first_lba);
        if (!runs.empty()) {
            auto& last = runs.back();
            if (last[2] == seg && (seg < 0 || last[3] + last[1] == fs)) {
                ++last[1];
                continue;
            }
        }
        runs.push_back({int64_t(lba), 1, seg, fs});
    }
    return runs;
}

}  // namespace

TEST(DiscReader, VolumeDescriptorFieldsAndItsAbsence)
{
    Scratch s("reader_pvd");
    write_cooked_image(s / "pvd.iso", primary_descriptor(1, "CD001"));
    write_cooked_image(s / "type2.iso", primary_descriptor(2, "CD001"));
    write_cooked_image(s / "magic.iso", primary_descriptor(1, "CD002"));
    write_cooked_image(s / "short.iso", primary_descriptor(1, "CD001"), 16);
    ISOReader r;
    ASSERT_TRUE(r.Open((s / "pvd.iso").string()));
    EXPECT_EQ(r.GetVolumeID(), "ABCDEZ");
    EXPECT_EQ(r.GetRootDirectory(), (std::pair<uint32_t, uint32_t>{0x84838281u, 0x78675645u}));
    EXPECT_TRUE(r.ParseVolumeDescriptor());
    EXPECT_EQ(r.GetVolumeID(), "ABCDEZ");  // parsed afresh, not added to
    // The image rewritten in place under the open reader: a new parse drops what the old descriptor gave.
    write_cooked_image(s / "swap.iso", primary_descriptor(1, "CD001"));
    ASSERT_TRUE(r.Open((s / "swap.iso").string()));
    write_cooked_image(s / "swap.iso", primary_descriptor(2, "CD001"));
    EXPECT_FALSE(r.ParseVolumeDescriptor());
    EXPECT_EQ(r.GetVolumeID(), "");
    EXPECT_EQ(r.GetRootDirectory(), (std::pair<uint32_t, uint32_t>{0, 0}));
    // Each of these opens, but without a primary volume descriptor; nothing of the previous image remains.
    for (const char* name : {"type2.iso", "magic.iso", "short.iso"}) {
        ASSERT_TRUE(r.Open((s / "pvd.iso").string()));
        ASSERT_TRUE(r.Open((s / name).string())) << name;
        EXPECT_EQ(r.GetVolumeID(), "") << name;
        EXPECT_EQ(r.GetRootDirectory(), (std::pair<uint32_t, uint32_t>{0, 0})) << name;
        EXPECT_FALSE(r.ParseVolumeDescriptor()) << name;
    }
    ASSERT_TRUE(r.Open((s / "pvd.iso").string()));
    r.Close();
    EXPECT_EQ(r.GetVolumeID(), "");
    EXPECT_EQ(r.GetBinPath(), "");
    EXPECT_EQ(r.GetRootDirectory(), (std::pair<uint32_t, uint32_t>{0, 0}));
    EXPECT_EQ(r.TrackCount(), 0);
    EXPECT_EQ(r.SpanForLBA(0), nullptr);
}

TEST(DiscReader, StoredFileIsRawRules)
{
    std::string sync(12, '\xFF');
    sync.front() = sync.back() = '\0';
    struct Case {
        const char* name;
        std::string bytes;
        uint64_t size;
        uint32_t hint;
        bool ok, raw;
    };
    const Case cases[] = {
        {"declared 2048 over a sync pattern", sync + "tail", 2352, 2048, true, false},
        {"declared 2352 without one", "plain bytes here", 2048, 2352, true, true},
        {"2336-byte sectors", sync, 2336, 2336, false, false},
        {"conflicting declarations", sync, 2352, 0xFFFFFFFFu, false, false},
        {"other sizes", sync, 2352, 2340, false, false},
        {"the sync pattern exactly", sync, 12, 0, true, true},
        {"no sync pattern", "0123456789AB", 2352, 0, true, false},
        {"short file, raw-sized", "abc", 3 * 2352, 0, true, true},
        {"short file, cooked-sized", "abc", 2048, 0, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::istringstream in(c.bytes);
        bool raw = !c.raw;
        EXPECT_EQ(PS1::stored_file_is_raw(in, c.size, c.hint, &raw), c.ok);
        if (c.ok) {
            EXPECT_EQ(raw, c.raw);
        }
    }
    std::istringstream in(sync);
    EXPECT_FALSE(PS1::stored_file_is_raw(in, 12, 0, nullptr));
    // The pattern is looked for at the start of the file, whatever the stream's place and state.
    std::istringstream used(sync + std::string(100, 'x'));
    used.seekg(40);
    bool raw = false;
    EXPECT_TRUE(PS1::stored_file_is_raw(used, 2048, 0, &raw) && raw);
    std::istringstream drained(sync);
    std::string all((std::istreambuf_iterator<char>(drained)), {});
    drained.get();  // end of stream: eof and fail set
    raw = false;
    EXPECT_TRUE(PS1::stored_file_is_raw(drained, 2048, 0, &raw) && raw);
}

TEST(DiscReader, DeclaredSectorSizesCountPerFile)
{
    Scratch s("reader_perfile");
    fs::copy_file(fixture("game.iso"), s / "game.iso");
    fs::copy_file(fixture("audio2.bin"), s / "audio.bin");
    fs::copy_file(fixture("mode2.bin"), s / "data.bin");
    // A cooked data file and a raw audio file: each file's own tracks give its sector size.
    write_text(s / "two.cue", "FILE game.iso BINARY\n TRACK 01 MODE1/2048\n  INDEX 01 00:00:00\n"
                              "FILE audio.bin BINARY\n TRACK 02 AUDIO\n  INDEX 01 00:00:00\n");
    ISOReader r;
    ASSERT_TRUE(r.Open((s / "two.cue").string()));
    const uint32_t data = iso_sectors(), audio = raw_sectors("audio2.bin");
    EXPECT_EQ(r.GetSectorCount(), data + audio);
    EXPECT_EQ(r.TrackStartLBA(2), data);
    EXPECT_EQ(cooked(r, 16), iso_sector(16));
    uint8_t raw[2352];
    EXPECT_FALSE(r.ReadRawSector(16, raw));
    const std::vector<uint8_t> pcm = read_bytes(fixture("audio2.bin"));
    ASSERT_TRUE(r.ReadRawSector(data + 3, raw));
    EXPECT_EQ(0, std::memcmp(raw, pcm.data() + 3 * 2352, 2352));
    // A track declaring no size does not conflict with one that declares it.
    write_text(s / "mixed.cue", "FILE data.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n"
                                " TRACK 02 MODE2\n  INDEX 01 00:00:10\n");
    ASSERT_TRUE(r.Open((s / "mixed.cue").string()));
    EXPECT_EQ(r.GetSectorCount(), iso_sectors());
    EXPECT_EQ(cooked(r, 16), iso_sector(16));
}

TEST(DiscReader, RawUserDataFollowsTheSubheaderUnlessAMode1Header)
{
    // Sectors with no sync pattern in a file the sheet declares raw: byte 15 is no mode byte then.
    Scratch s("reader_nosync");
    std::vector<uint8_t> bin(2 * 2352);
    for (size_t i = 0; i < bin.size(); ++i) bin[i] = uint8_t(i * 13 + 5);
    bin[15] = bin[2352 + 15] = 1;
    {
        std::ofstream f(s / "n.bin", std::ios::binary);
        f.write(reinterpret_cast<const char*>(bin.data()), static_cast<std::streamsize>(bin.size()));
    }
    write_text(s / "n.cue", "FILE n.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    ISOReader r;
    ASSERT_TRUE(r.Open((s / "n.cue").string()));
    EXPECT_EQ(cooked(r, 1), std::vector<uint8_t>(bin.begin() + 2352 + 24, bin.begin() + 2352 + 24 + 2048));
}

TEST(DiscReader, TrackLayoutWithinOneFile)
{
    Scratch s("reader_layout");
    make_sparse(s / "s.bin", 1000ull * 2352);
    using Runs = std::vector<std::array<int64_t, 4>>;
    struct Case {
        const char* name;
        const char* tracks;
        std::vector<std::array<uint32_t, 2>> pregap_start;  // tracks 1, 2, 3
        Runs runs;
    };
    const char* head = "FILE s.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n";
    const Case cases[] = {
        {"INDEX 00, then a PREGAP",
         " TRACK 02 AUDIO\n  INDEX 00 00:01:25\n  INDEX 01 00:01:35\n"
         " TRACK 03 AUDIO\n  PREGAP 00:00:05\n  INDEX 01 00:04:00\n",
         {{0, 0}, {100, 110}, {300, 305}},
         {{0, 300, 0, 0}, {300, 5, -1, 0}, {305, 700, 0, 300}}},
        {"POSTGAP before a track with INDEX 00",
         " TRACK 02 AUDIO\n  INDEX 01 00:01:25\n  POSTGAP 00:00:10\n"
         " TRACK 03 AUDIO\n  INDEX 00 00:02:50\n  INDEX 01 00:02:60\n",
         {{0, 0}, {100, 100}, {210, 220}},
         {{0, 200, 0, 0}, {200, 10, -1, 0}, {210, 800, 0, 200}}},
        {"one-frame POSTGAP before a track without INDEX 00",
         " TRACK 02 AUDIO\n  INDEX 01 00:01:25\n  POSTGAP 00:00:01\n TRACK 03 AUDIO\n  INDEX 01 00:02:50\n",
         {{0, 0}, {100, 100}, {201, 201}},
         {{0, 200, 0, 0}, {200, 1, -1, 0}, {201, 800, 0, 200}}},
        {"one-frame PREGAP",
         " TRACK 02 AUDIO\n  PREGAP 00:00:01\n  INDEX 01 00:01:25\n TRACK 03 AUDIO\n  INDEX 01 00:02:50\n",
         {{0, 0}, {100, 101}, {201, 201}},
         {{0, 100, 0, 0}, {100, 1, -1, 0}, {101, 900, 0, 100}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write_text(s / "s.cue", std::string(head) + c.tracks);
        ISOReader r;
        ASSERT_TRUE(r.Open((s / "s.cue").string()));
        ASSERT_EQ(r.TrackCount(), 3);
        for (int t = 1; t <= 3; ++t) {
            EXPECT_EQ(r.TrackPregapLBA(t), c.pregap_start[size_t(t - 1)][0]) << t;
            EXPECT_EQ(r.TrackStartLBA(t), c.pregap_start[size_t(t - 1)][1]) << t;
            EXPECT_EQ(r.TrackIsAudio(t), t > 1) << t;
        }
        EXPECT_EQ(r.GetSectorCount(), uint32_t(c.runs.back()[0] + c.runs.back()[1]));
        EXPECT_EQ(lba_runs(r), c.runs);
        EXPECT_EQ(r.SpanForLBA(r.GetSectorCount()), nullptr);
        // A track the disc does not have.
        EXPECT_EQ(r.TrackStartLBA(4), 0u);
        EXPECT_EQ(r.TrackPregapLBA(4), 0u);
        EXPECT_FALSE(r.TrackIsAudio(4));
    }
}

TEST(DiscReader, RefusedPathsAndDestinations)
{
    Scratch s("reader_refused");
    fs::create_directory(s / "folder.iso");
    fs::create_directory(s / "folder.bin");
    write_text(s / "folder.cue", "FILE folder.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    write_text(s / "missing.cue", "FILE gone.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    write_text(s / "empty.bin", "");
    // A pipe in the image's place is refused without being opened (opening it would wait for a writer).
    ASSERT_EQ(::mkfifo((s / "pipe.bin").c_str(), 0600), 0);
    write_text(s / "pipe.cue", "FILE pipe.bin BINARY\n TRACK 01 MODE2/2352\n  INDEX 01 00:00:00\n");
    ISOReader r;
    bool raw = false;
    for (const char* bad : {"folder.iso", "folder.cue", "missing.cue", "empty.bin", "gone.bin", "pipe.bin", "pipe.cue"}) {
        EXPECT_FALSE(r.Open((s / bad).string())) << bad;
        EXPECT_FALSE(ISOReader::FirstFileIsRaw((s / bad).string(), &raw)) << bad;
    }
    // A one-byte image opens with no whole sector.
    write_text(s / "one.bin", "x");
    ASSERT_TRUE(r.Open((s / "one.bin").string()));
    EXPECT_EQ(r.GetSectorCount(), 0u);
    uint8_t buf[2352];
    EXPECT_FALSE(r.ReadSector(0, buf));

    // Null destinations, on raw data, on a gap and on a CHD, and reads from a closed reader.
    for (const char* name : {"mode2.bin", "pregap.cue", "multi_cdzl.chd"}) {
        ASSERT_TRUE(r.Open(fixture(name).string())) << name;
        for (uint32_t lba : {16u, iso_sectors() + 10}) {
            EXPECT_FALSE(r.ReadSector(lba, nullptr)) << name << lba;
            EXPECT_FALSE(r.ReadRawSector(lba, nullptr)) << name << lba;
        }
        EXPECT_FALSE(r.ReadSector(r.GetSectorCount(), buf)) << name;
        EXPECT_FALSE(r.ReadRawSector(r.GetSectorCount(), buf)) << name;
        r.Close();
        EXPECT_FALSE(r.ReadRawSector(16, buf)) << name;
    }
    // A single-file image is track 1 for the subchannel.
    ASSERT_TRUE(r.Open(fixture("game.iso").string()));
    uint8_t q[12];
    bool valid = false;
    ASSERT_TRUE(r.ReadSubChannelQ(20, q, &valid) && valid);
    EXPECT_EQ(q[1], 0x01);
    // Reopened on a shorter image, the longer one's gap and audio sectors are gone.
    ASSERT_TRUE(r.Open(fixture("pregap.cue").string()));
    ASSERT_TRUE(r.Open(fixture("game.iso").string()));
    EXPECT_FALSE(r.ReadSector(iso_sectors() + 10, buf));
    EXPECT_FALSE(r.ReadRawSector(iso_sectors() + 10, buf));
}

TEST(DiscReader, ExactReadsLeaveTheStreamReadyForTheNext)
{
    // Whatever the stream's state before, a read at an offset seeks afresh; whatever its outcome,
    // the stream is left clear, so that the image's next read is not refused for the last one's.
    std::istringstream in("0123456789");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    in.get();  // at the end: eof and fail set
    char b[4] = {};
    ASSERT_TRUE(PS1::read_exact_at(in, 2, b, 3));
    EXPECT_EQ(std::string(b, 3), "234");
    EXPECT_TRUE(in.good());
    EXPECT_FALSE(PS1::read_exact_at(in, 8, b, 3));  // two bytes left
    EXPECT_TRUE(in.good());
    EXPECT_FALSE(PS1::read_exact_at(in, 100, b, 1));  // a string stream cannot seek past its end
    EXPECT_TRUE(in.good());
    ASSERT_TRUE(PS1::read_exact_at(in, 7, b, 3));
    EXPECT_EQ(std::string(b, 3), "789");
}
