#include <gtest/gtest.h>

#include <sched.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>
#include <fstream>

#include "disc_fixtures.h"
#include "runtime/disc/cd_sector.h"
#include "runtime/disc/chd_codecs.h"
#include "runtime/disc/chd_disc.h"
#include "runtime/disc/chd_file.h"
#include "runtime/disc/disc_image_reader.h"

using namespace disc_test;
using PS1::ISOReader;
namespace fs = std::filesystem;

namespace {

std::string source_cue(const std::string& chd) { return chd.substr(0, chd.find('_')) + ".cue"; }

void expect_same_disc(ISOReader& a, ISOReader& b, const std::string& what)
{
    ASSERT_EQ(a.GetSectorCount(), b.GetSectorCount()) << what;
    ASSERT_EQ(a.TrackCount(), b.TrackCount()) << what;
    for (int t = 1; t <= a.TrackCount(); ++t) {
        EXPECT_EQ(a.TrackIsAudio(t), b.TrackIsAudio(t)) << what << " track " << t;
        EXPECT_EQ(a.TrackStartLBA(t), b.TrackStartLBA(t)) << what << " track " << t;
        EXPECT_EQ(a.TrackPregapLBA(t), b.TrackPregapLBA(t)) << what << " track " << t;
    }
    const uint32_t data_end = a.TrackCount() > 1 ? a.TrackPregapLBA(2) : a.GetSectorCount();
    uint8_t x[2352], y[2352];
    for (uint32_t lba = 0; lba < a.GetSectorCount(); ++lba) {
        ASSERT_TRUE(a.ReadRawSector(lba, x)) << what << " lba " << lba;
        ASSERT_TRUE(b.ReadRawSector(lba, y)) << what << " lba " << lba;
        ASSERT_EQ(0, std::memcmp(x, y, sizeof x)) << what << " lba " << lba;
        if (lba < data_end) {
            ASSERT_TRUE(a.ReadSector(lba, x));
            ASSERT_TRUE(b.ReadSector(lba, y));
            ASSERT_EQ(0, std::memcmp(x, y, 2048)) << what << " cooked lba " << lba;
        }
    }
}

std::vector<uint8_t> patched_copy(const fs::path& from, const fs::path& to, uint64_t offset, uint8_t xor_value)
{
    fs::copy_file(from, to, fs::copy_options::overwrite_existing);
    std::vector<uint8_t> b = read_bytes(to);
    b[offset] ^= xor_value;
    std::ofstream f(to, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    return b;
}

uint64_t find_text(const std::vector<uint8_t>& b, const std::string& text)
{
    auto it = std::search(b.begin(), b.end(), text.begin(), text.end());
    return it == b.end() ? 0 : static_cast<uint64_t>(it - b.begin());
}

}  // namespace

TEST(Chd, EveryChdReadsLikeItsSourceAndLikeChdmanExtract)
{
    const std::vector<std::string> names = chd_names();
    ASSERT_GE(names.size(), 11u);
    for (const std::string& name : names) {
        ISOReader chd, src, extracted;
        ASSERT_TRUE(chd.Open(fixture(name + ".chd").string())) << name;
        ASSERT_TRUE(src.Open(fixture(source_cue(name)).string())) << name;
        ASSERT_TRUE(extracted.Open(fixture(name + "_x.cue").string())) << name;
        EXPECT_EQ(chd.GetVolumeID(), name.rfind("audio", 0) == 0 ? "" : "BRINEFALL") << name;
        EXPECT_EQ(chd.GetBinPath(), fixture(name + ".chd").string());
        expect_same_disc(chd, src, name + " vs source");
        expect_same_disc(chd, extracted, name + " vs extractcd");
    }
}

TEST(Chd, FixturesExerciseEveryCodecAndHunkKind)
{
    struct Case {
        const char* file;
        uint32_t codec;
        uint32_t hunk_bytes;
    };
    const Case cases[] = {{"multi_cdzl.chd", PS1::chd_tag('c', 'd', 'z', 'l'), 19584},
                          {"multi_cdlz.chd", PS1::chd_tag('c', 'd', 'l', 'z'), 19584},
                          {"multi_cdfl.chd", PS1::chd_tag('c', 'd', 'f', 'l'), 19584},
                          {"multi_hs2448.chd", PS1::chd_tag('c', 'd', 'l', 'z'), 2448},
                          {"multi_hs78336.chd", PS1::chd_tag('c', 'd', 'l', 'z'), 78336},
                          {"mode1_cdzl.chd", PS1::chd_tag('c', 'd', 'z', 'l'), 4896}};
    bool saw_stored = false, saw_copy = false;
    for (const Case& c : cases) {
        PS1::ChdFile f;
        ASSERT_EQ(f.open(fixture(c.file).string()), PS1::ChdError::None) << c.file;
        EXPECT_EQ(f.compressor(0), c.codec) << c.file;
        EXPECT_EQ(f.hunk_bytes(), c.hunk_bytes) << c.file;
        int coded = 0;
        for (uint32_t h = 0; h < f.hunk_count(); ++h) {
            const uint8_t kind = f.map_entry(h).type;
            coded += kind == 0;
            saw_stored |= kind == 4;
            saw_copy |= kind == 5;
        }
        EXPECT_GT(coded, 0) << c.file;
    }
    EXPECT_TRUE(saw_stored);
    EXPECT_TRUE(saw_copy);
    PS1::ChdFile none;
    ASSERT_EQ(none.open(fixture("multi_none.chd").string()), PS1::ChdError::None);
    EXPECT_EQ(none.compressor(0), 0u);
}

TEST(Chd, PregapKindsAndFramePadding)
{
    // Stored pregap (PGTYPE VAUDIO): the track starts 150 frames into its data; a PREGAP command
    // is not stored and reads as zeros.
    ISOReader multi, pregap;
    ASSERT_TRUE(multi.Open(fixture("multi_cdzl.chd").string()));
    EXPECT_EQ(multi.TrackStartLBA(2), multi.TrackPregapLBA(2) + 150);
    ASSERT_TRUE(pregap.Open(fixture("pregap_cdzl.chd").string()));
    uint8_t raw[2352];
    ASSERT_TRUE(pregap.ReadRawSector(pregap.TrackPregapLBA(2) + 3, raw));
    EXPECT_EQ(std::vector<uint8_t>(raw, raw + 2352), std::vector<uint8_t>(2352, 0));
    EXPECT_FALSE(pregap.ReadRawSector(pregap.GetSectorCount(), raw));
}

TEST(Chd, OlderTrackRecordsCarryNoPregap)
{
    // The same disc with its track records under the older tag: four fields each, no pregap.
    Scratch s("chd_chtr");
    std::vector<uint8_t> b = read_bytes(fixture("multi_cdzl.chd"));
    int tags = 0;
    for (uint64_t at; (at = find_text(b, "CHT2")) != 0; ++tags) b[at + 3] = 'R';
    ASSERT_EQ(tags, 4);
    {
        std::ofstream f(s / "old.chd", std::ios::binary);
        f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
    }
    ISOReader old, cht2;
    ASSERT_TRUE(old.Open((s / "old.chd").string()));
    ASSERT_TRUE(cht2.Open(fixture("multi_cdzl.chd").string()));
    ASSERT_EQ(old.TrackCount(), 4);
    EXPECT_EQ(old.GetSectorCount(), cht2.GetSectorCount());
    for (int t = 1; t <= 4; ++t) {
        EXPECT_EQ(old.TrackPregapLBA(t), cht2.TrackPregapLBA(t)) << t;
        EXPECT_EQ(old.TrackStartLBA(t), old.TrackPregapLBA(t)) << t;
        EXPECT_EQ(old.TrackIsAudio(t), cht2.TrackIsAudio(t)) << t;
    }
    uint8_t x[2352], y[2352];
    const uint32_t lba = cht2.TrackStartLBA(3) + 5;
    ASSERT_TRUE(old.ReadRawSector(lba, x));
    ASSERT_TRUE(cht2.ReadRawSector(lba, y));
    EXPECT_EQ(0, std::memcmp(x, y, sizeof x));
}

TEST(Chd, DamagedFilesFailWithoutCrashing)
{
    Scratch s("chd_bad");
    const fs::path good = fixture("multi_cdlz.chd");
    ISOReader r;

    // A hunk size that is no multiple of the 2448-byte frame.
    patched_copy(good, s / "hunk.chd", 59, 0x01);
    EXPECT_FALSE(r.Open((s / "hunk.chd").string()));

    // Bad magic, wrong version, a map that fails its CRC.
    patched_copy(good, s / "magic.chd", 0, 0x20);
    EXPECT_FALSE(r.Open((s / "magic.chd").string()));
    patched_copy(good, s / "version.chd", 15, 0x06);
    EXPECT_FALSE(r.Open((s / "version.chd").string()));
    {
        PS1::ChdFile f;
        ASSERT_EQ(f.open(good.string()), PS1::ChdError::None);
    }
    std::vector<uint8_t> bytes = read_bytes(good);
    uint64_t map_offset = 0;
    for (int i = 0; i < 8; ++i) map_offset = map_offset << 8 | bytes[40 + i];
    patched_copy(good, s / "map.chd", map_offset + 20, 0x5A);
    EXPECT_FALSE(r.Open((s / "map.chd").string()));

    // Track numbers out of sequence.
    std::vector<uint8_t> b = read_bytes(good);
    const uint64_t t3 = find_text(b, "TRACK:3 ");
    ASSERT_NE(t3, 0u);
    patched_copy(good, s / "tracks.chd", t3 + 6, '3' ^ '4');
    EXPECT_FALSE(r.Open((s / "tracks.chd").string()));

    // A track record that does not convert, and a file with no track records at all.
    const uint64_t frames_field = find_text(b, "FRAMES:");
    ASSERT_NE(frames_field, 0u);
    patched_copy(good, s / "record.chd", frames_field + 5, 'S' ^ 'Z');
    EXPECT_FALSE(r.Open((s / "record.chd").string()));
    std::vector<uint8_t> untagged = b;
    int tags = 0;
    for (uint64_t at; (at = find_text(untagged, "CHT2")) != 0; ++tags) untagged[at + 3] = 'X';
    ASSERT_GT(tags, 0);
    {
        std::ofstream f(s / "notracks.chd", std::ios::binary);
        f.write(reinterpret_cast<const char*>(untagged.data()), static_cast<std::streamsize>(untagged.size()));
    }
    EXPECT_FALSE(r.Open((s / "notracks.chd").string()));
    EXPECT_FALSE(r.IsOpen());
    const uint64_t type_field = find_text(b, "TYPE:MODE2_RAW");
    ASSERT_NE(type_field, 0u);
    patched_copy(good, s / "type.chd", type_field + 13, 'W' ^ 'X');
    EXPECT_FALSE(r.Open((s / "type.chd").string())) << "a TYPE outside the known modes";

    // Truncated: the open or the reads fail, never a crash.
    for (uint64_t keep : {uint64_t{10}, uint64_t{200}, static_cast<uint64_t>(bytes.size() / 2)}) {
        std::ofstream f(s / "trunc.chd", std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(keep));
        f.close();
        if (r.Open((s / "trunc.chd").string())) {
            uint8_t raw[2352];
            int failed = 0;
            for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) failed += !r.ReadRawSector(lba, raw);
            EXPECT_GT(failed, 0);
        }
    }

    // A corrupt hunk: its sectors fail, the others still read, the reader stays open.
    PS1::ChdFile f;
    ASSERT_EQ(f.open(good.string()), PS1::ChdError::None);
    uint32_t victim = 0;
    while (f.map_entry(victim).type != 0) ++victim;
    const PS1::ChdFile::MapEntry e = f.map_entry(victim);
    patched_copy(good, s / "hunkdata.chd", e.offset + e.length / 2, 0xFF);
    ASSERT_TRUE(r.Open((s / "hunkdata.chd").string()));
    const uint32_t frames = f.hunk_bytes() / 2448;
    uint8_t raw[2352];
    int bad = 0, good_reads = 0;
    for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) (r.ReadRawSector(lba, raw) ? good_reads : bad)++;
    EXPECT_GE(bad, 1);
    EXPECT_LE(static_cast<uint32_t>(bad), frames);
    EXPECT_GT(good_reads, 0);
    EXPECT_TRUE(r.IsOpen());
}

// Damage that still decodes: a byte changed inside a stored hunk, and one
// changed where deflate kept the bytes as they were. Only the hunk's CRC-16
// can tell, so that hunk's sectors fail and the disc's other sectors read.
TEST(Chd, HunkThatDecodesWrongFailsItsCrc)
{
    Scratch s("chd_crc");
    const fs::path good = fixture("multi_cdzl.chd");
    PS1::ChdFile f;
    ASSERT_EQ(f.open(good.string()), PS1::ChdError::None);
    const std::vector<uint8_t> bytes = read_bytes(good);
    const auto codec = PS1::chd_make_codec(f.compressor(0), f.hunk_bytes());
    ASSERT_TRUE(codec);

    // A stored hunk (the noise track), and the first coded hunk whose damaged middle byte deflate still decodes.
    uint32_t stored = f.hunk_count(), coded = f.hunk_count();
    uint64_t coded_at = 0;
    std::vector<uint8_t> want(f.hunk_bytes()), got(f.hunk_bytes());
    for (uint32_t h = 0; h < f.hunk_count(); ++h) {
        const PS1::ChdFile::MapEntry e = f.map_entry(h);
        if (e.type == 4 && stored == f.hunk_count()) stored = h;
        if (e.type != 0 || coded != f.hunk_count() || e.length < 1000) continue;
        std::vector<uint8_t> src(bytes.begin() + long(e.offset), bytes.begin() + long(e.offset + e.length));
        ASSERT_TRUE(codec->decompress(src.data(), e.length, want.data(), f.hunk_bytes()));
        src[e.length / 2] ^= 0x10;
        if (codec->decompress(src.data(), e.length, got.data(), f.hunk_bytes()) && got != want) {
            coded = h;
            coded_at = e.offset + e.length / 2;
        }
    }
    ASSERT_LT(stored, f.hunk_count());
    ASSERT_LT(coded, f.hunk_count()) << "no coded hunk decodes its damage";

    const struct {
        const char* what;
        uint32_t hunk;
        uint64_t offset;
    } cases[] = {{"stored hunk", stored, f.map_entry(stored).offset + 1000}, {"coded hunk", coded, coded_at}};
    const uint32_t frames = f.hunk_bytes() / 2448;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path bad = s / "bad.chd";
        patched_copy(good, bad, c.offset, 0x10);
        PS1::ChdFile damaged;
        ASSERT_EQ(damaged.open(bad.string()), PS1::ChdError::None);
        EXPECT_EQ(damaged.read_hunk(c.hunk, got.data()), PS1::ChdError::DecompressionError);
        EXPECT_EQ(damaged.read_hunk(c.hunk == 0 ? 1 : 0, got.data()), PS1::ChdError::None);

        ISOReader r;
        ASSERT_TRUE(r.Open(bad.string()));
        uint8_t raw[2352];
        int failed = 0;
        for (uint32_t lba = 0; lba < r.GetSectorCount(); ++lba) failed += !r.ReadRawSector(lba, raw);
        EXPECT_GE(failed, 1);
        EXPECT_LE(uint32_t(failed), frames) << "only the damaged hunk's sectors";
    }
}

TEST(Chd, ZstdCdCodecLayout)
{
    // chdman of this system has no zstd codec; build one hunk in the cdzs layout by hand: the
    // ECC bitmap, the 2-byte length of the sector part, zstd sector part, zstd subcode part.
    const uint32_t frames = 2, hunk = frames * 2448;
    std::vector<uint8_t> sectors(frames * 2352), subcode(frames * 96, 0);
    for (size_t i = 0; i < sectors.size(); ++i) sectors[i] = static_cast<uint8_t>(i * 7 + (i >> 9));
    std::vector<uint8_t> mode1(2352, 0);
    std::memcpy(mode1.data(), PS1::kCdSyncPattern, 12);
    mode1[15] = 1;
    for (int i = 16; i < 2064; ++i) mode1[i] = static_cast<uint8_t>(i);
    PS1::cd_ecc_generate(mode1.data());
    std::vector<uint8_t> stripped = mode1;
    std::memset(stripped.data(), 0, 12);
    std::memset(stripped.data() + PS1::kCdEccPOffset, 0, 2352 - PS1::kCdEccPOffset);
    std::memcpy(sectors.data() + 2352, stripped.data(), 2352);  // frame 1 went in without sync and ECC

    std::vector<uint8_t> a(ZSTD_compressBound(sectors.size())), b(ZSTD_compressBound(subcode.size()));
    a.resize(ZSTD_compress(a.data(), a.size(), sectors.data(), sectors.size(), 3));
    b.resize(ZSTD_compress(b.data(), b.size(), subcode.data(), subcode.size(), 3));
    std::vector<uint8_t> packed = {0x02, static_cast<uint8_t>(a.size() >> 8), static_cast<uint8_t>(a.size())};
    packed.insert(packed.end(), a.begin(), a.end());
    packed.insert(packed.end(), b.begin(), b.end());

    auto codec = PS1::chd_make_codec(PS1::chd_tag('c', 'd', 'z', 's'), hunk);
    ASSERT_TRUE(codec);
    std::vector<uint8_t> out(hunk);
    ASSERT_TRUE(codec->decompress(packed.data(), static_cast<uint32_t>(packed.size()), out.data(), hunk));
    EXPECT_EQ(0, std::memcmp(out.data(), sectors.data(), 2352));
    EXPECT_EQ(0, std::memcmp(out.data() + 2448, mode1.data(), 2352));
    packed.resize(packed.size() - 3);
    EXPECT_FALSE(codec->decompress(packed.data(), static_cast<uint32_t>(packed.size()), out.data(), hunk));
    EXPECT_FALSE(PS1::chd_make_codec(PS1::chd_tag('z', 'l', 'i', 'b'), hunk));
}

TEST(Chd, ReadAheadPoolGivesTheSameBytesInAnyOrder)
{
    const std::string name = chd_names().front();
    std::unique_ptr<PS1::CHDState> pool, single;
    std::vector<PS1::CDTrack> tracks;
    ASSERT_TRUE(PS1::chd_open_disc(fixture(name + ".chd").string(), pool, tracks, 3));
    ASSERT_TRUE(PS1::chd_open_disc(fixture(name + ".chd").string(), single, tracks, 0));
    ASSERT_EQ(pool->prefetch->workers(), 3u);
    const uint32_t n = pool->total_frames;
    // Runs forward, a jump back, a run again, single sectors far apart, and the end.
    std::vector<uint32_t> order;
    for (uint32_t lba = 0; lba < n; ++lba) order.push_back(lba);
    for (uint32_t lba = n / 3; lba < n / 3 + 200 && lba < n; ++lba) order.push_back(lba);
    for (uint32_t lba = 0; lba < n; lba += 97) order.push_back(n - 1 - lba);
    uint8_t a[2352], b[2352];
    for (uint32_t lba : order) {
        ASSERT_TRUE(PS1::read_chd_raw(*pool, lba, a, nullptr)) << lba;
        ASSERT_TRUE(PS1::read_chd_raw(*single, lba, b, nullptr)) << lba;
        ASSERT_EQ(0, std::memcmp(a, b, sizeof a)) << lba;
    }
}

// The pool takes its size from the cores this process may run on: a run
// pinned to one core gets one decoder, not one per core of the machine.
TEST(Chd, ReadAheadPoolSizeFollowsTheCoresTheProcessMayUse)
{
    cpu_set_t saved;
    ASSERT_EQ(0, sched_getaffinity(0, sizeof saved, &saved));
    int first = -1;
    for (int c = 0; c < CPU_SETSIZE && first < 0; ++c)
        if (CPU_ISSET(c, &saved)) first = c;
    ASSERT_GE(first, 0);
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    ASSERT_EQ(0, sched_setaffinity(0, sizeof one, &one));
    const unsigned pinned = PS1::ChdPrefetcher::default_workers();
    ASSERT_EQ(0, sched_setaffinity(0, sizeof saved, &saved));
    EXPECT_EQ(pinned, 1u);
    EXPECT_EQ(PS1::ChdPrefetcher::default_workers(), std::min<unsigned>(unsigned(CPU_COUNT(&saved)), 16u));
}
