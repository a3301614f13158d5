#include <gtest/gtest.h>

#include <sched.h>
#include <zlib.h>
#include <zstd.h>
#include <FLAC/stream_encoder.h>

#include <algorithm>
#include <cstring>
#include <fstream>
#include <functional>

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

uint64_t be_at(const std::vector<uint8_t>& b, uint64_t at, int bytes)
{
    uint64_t v = 0;
    for (int i = 0; i < bytes; ++i) v = v << 8 | b[at + uint64_t(i)];
    return v;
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
                          {"multi_hs7344.chd", PS1::chd_tag('c', 'd', 'l', 'z'), 7344},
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
    for (const uint32_t bad : {0u, 2447u, 4897u}) {
        EXPECT_FALSE(PS1::chd_make_codec(PS1::chd_tag('c', 'd', 'z', 'l'), bad)) << bad << ": not whole frames";
    }
}

namespace {

std::vector<uint8_t> raw_deflate(const std::vector<uint8_t>& in)
{
    z_stream z{};
    EXPECT_EQ(deflateInit2(&z, 9, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::vector<uint8_t> out(deflateBound(&z, uLong(in.size())));
    z.next_in = const_cast<Bytef*>(in.data());
    z.avail_in = uInt(in.size());
    z.next_out = out.data();
    z.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
    out.resize(z.total_out);
    deflateEnd(&z);
    return out;
}

// The sector bytes as 16-bit big-endian stereo, FLAC-coded in blocks of `block`
// samples, with the stream's own header and metadata cut off: the frames alone.
std::vector<uint8_t> flac_frames(const std::vector<uint8_t>& sectors, uint32_t block, uint32_t channels = 2,
                                 uint32_t bits = 16)
{
    std::vector<FLAC__int32> samples(sectors.size() / 2);
    for (size_t i = 0; i < samples.size(); ++i) samples[i] = int16_t(sectors[2 * i] << 8 | sectors[2 * i + 1]);
    std::vector<uint8_t> out;
    FLAC__StreamEncoder* enc = FLAC__stream_encoder_new();
    FLAC__stream_encoder_set_channels(enc, channels);
    FLAC__stream_encoder_set_bits_per_sample(enc, bits);
    FLAC__stream_encoder_set_sample_rate(enc, 44100);
    FLAC__stream_encoder_set_blocksize(enc, block);
    const auto write = [](const FLAC__StreamEncoder*, const FLAC__byte buffer[], size_t bytes, uint32_t, uint32_t,
                          void* client) {
        auto& o = *static_cast<std::vector<uint8_t>*>(client);
        o.insert(o.end(), buffer, buffer + bytes);
        return FLAC__STREAM_ENCODER_WRITE_STATUS_OK;
    };
    EXPECT_EQ(FLAC__stream_encoder_init_stream(enc, write, nullptr, nullptr, nullptr, &out),
              FLAC__STREAM_ENCODER_INIT_STATUS_OK);
    EXPECT_TRUE(FLAC__stream_encoder_process_interleaved(enc, samples.data(), uint32_t(samples.size() / channels)));
    EXPECT_TRUE(FLAC__stream_encoder_finish(enc));
    FLAC__stream_encoder_delete(enc);
    size_t at = 4;  // "fLaC", then metadata blocks up to the one marked last
    for (bool last = false; !last && at + 4 <= out.size();) {
        last = (out[at] & 0x80) != 0;
        at += 4 + (size_t(out[at + 1]) << 16 | size_t(out[at + 2]) << 8 | out[at + 3]);
    }
    return std::vector<uint8_t>(out.begin() + long(at), out.end());
}

// A CD hunk as the CD codecs store it: no ECC bits, the sector part's 2-byte length, the parts.
std::vector<uint8_t> cd_hunk(const std::vector<uint8_t>& sector_part, const std::vector<uint8_t>& subcode_part)
{
    std::vector<uint8_t> h = {0x00, uint8_t(sector_part.size() >> 8), uint8_t(sector_part.size())};
    h.insert(h.end(), sector_part.begin(), sector_part.end());
    h.insert(h.end(), subcode_part.begin(), subcode_part.end());
    return h;
}

}  // namespace

// A CD codec fills exactly the hunk: a part whose stream holds more than its
// share gives the share, one that ends short or is cut is refused, for deflate,
// zstd, FLAC and LZMA (whose stream has no end marker: it ends when the hunk is
// full); a codec that refused a hunk decodes the next one as if new.
TEST(Chd, CdCodecsFillExactlyTheHunk)
{
    const uint32_t frames = 2, hunk = frames * 2448;
    std::vector<uint8_t> sectors(frames * 2352 + 100), subcode(frames * 96);
    for (size_t i = 0; i < sectors.size(); ++i) sectors[i] = uint8_t(i * 13 + (i >> 7));
    for (size_t i = 0; i < subcode.size(); ++i) subcode[i] = uint8_t(i * 5 + 1);
    std::vector<uint8_t> want(hunk);
    for (uint32_t f = 0; f < frames; ++f) {
        std::memcpy(want.data() + f * 2448, sectors.data() + f * 2352, 2352);
        std::memcpy(want.data() + f * 2448 + 2352, subcode.data() + f * 96, 96);
    }
    const std::vector<uint8_t> exact(sectors.begin(), sectors.begin() + frames * 2352);
    const std::vector<uint8_t> short_by_one(exact.begin(), exact.end() - 1);
    const std::vector<uint8_t> sub_short(subcode.begin(), subcode.end() - 1);
    auto cdzl = PS1::chd_make_codec(PS1::chd_tag('c', 'd', 'z', 'l'), hunk);
    ASSERT_TRUE(cdzl);
    struct {
        const char* what;
        std::vector<uint8_t> packed;
        bool ok;
    } rows[] = {
        {"exact parts", cd_hunk(raw_deflate(exact), raw_deflate(subcode)), true},
        {"a sector stream with 100 bytes more", cd_hunk(raw_deflate(sectors), raw_deflate(subcode)), true},
        {"a sector stream one byte short", cd_hunk(raw_deflate(short_by_one), raw_deflate(subcode)), false},
        {"a subcode stream one byte short", cd_hunk(raw_deflate(exact), raw_deflate(sub_short)), false},
        {"a sector part's length past the data", cd_hunk(raw_deflate(exact), {}), false},
    };
    std::vector<uint8_t> out(hunk);
    for (auto& r : rows) {
        SCOPED_TRACE(r.what);
        if (std::string(r.what) == "a sector part's length past the data") ++r.packed[2];
        std::fill(out.begin(), out.end(), 0xEE);
        ASSERT_EQ(cdzl->decompress(r.packed.data(), uint32_t(r.packed.size()), out.data(), hunk), r.ok);
        if (r.ok) {
            EXPECT_EQ(out, want);
        }
    }
    ASSERT_TRUE(cdzl->decompress(rows[0].packed.data(), uint32_t(rows[0].packed.size()), out.data(), hunk))
        << "a refused hunk leaves nothing behind";
    EXPECT_EQ(out, want);

    const auto zstd = [](const std::vector<uint8_t>& in) {
        std::vector<uint8_t> out(ZSTD_compressBound(in.size()));
        out.resize(ZSTD_compress(out.data(), out.size(), in.data(), in.size(), 3));
        return out;
    };
    auto cdzs = PS1::chd_make_codec(PS1::chd_tag('c', 'd', 'z', 's'), hunk);
    ASSERT_TRUE(cdzs);
    for (const bool ok : {true, false, true}) {
        const std::vector<uint8_t> packed = cd_hunk(zstd(ok ? exact : short_by_one), zstd(subcode));
        EXPECT_EQ(cdzs->decompress(packed.data(), uint32_t(packed.size()), out.data(), hunk), ok)
            << (ok ? "exact parts" : "a zstd sector part one byte short");
    }

    // cdfl: FLAC frames (a two-frame hunk is one block of 1,176 samples), then the subcode
    // part as raw deflate, with no length between them.
    auto cdfl = PS1::chd_make_codec(PS1::chd_tag('c', 'd', 'f', 'l'), hunk);
    ASSERT_TRUE(cdfl);
    std::vector<uint8_t> half_more = exact;
    half_more.insert(half_more.end(), exact.begin(), exact.begin() + 588 * 4);
    const std::vector<uint8_t> half_less(exact.begin(), exact.end() - 588 * 4);
    const struct {
        const char* what;
        std::vector<uint8_t> frames_part;
        bool ok;
    } flac_rows[] = {
        {"exact frames", flac_frames(exact, 1176), true},
        {"half a hunk short", flac_frames(half_less, 1176), false},
        {"half a hunk more", flac_frames(half_more, 1176), false},
        {"mono frames", flac_frames(std::vector<uint8_t>(exact.begin(), exact.begin() + 2352), 1176, 1), false},
        {"24-bit frames", flac_frames(exact, 1176, 2, 24), false},
        {"a damaged frame", flac_frames(exact, 1176), false},
        {"a subcode part one byte short", flac_frames(exact, 1176), false},
    };
    const std::vector<uint8_t> sub = raw_deflate(subcode);
    for (const auto& r : flac_rows) {
        SCOPED_TRACE(r.what);
        std::vector<uint8_t> packed = r.frames_part;
        if (std::string(r.what) == "a damaged frame") packed[packed.size() / 2] ^= 0x10;  // its CRC no longer holds
        if (std::string(r.what) == "a subcode part one byte short") {
            const std::vector<uint8_t> short_sub = raw_deflate(sub_short);
            packed.insert(packed.end(), short_sub.begin(), short_sub.end());
        } else {
            packed.insert(packed.end(), sub.begin(), sub.end());
        }
        std::fill(out.begin(), out.end(), 0xEE);
        ASSERT_EQ(cdfl->decompress(packed.data(), uint32_t(packed.size()), out.data(), hunk), r.ok);
        if (r.ok) {
            EXPECT_EQ(out, want);
        }
    }

    // LZMA and FLAC: a hunk of chdman's, whole, with its sector part cut in half, and whole again.
    for (const char* name : {"multi_cdlz.chd", "multi_cdfl.chd"}) {
        SCOPED_TRACE(name);
        const fs::path from = fixture(name);
        PS1::ChdFile f;
        ASSERT_EQ(f.open(from.string()), PS1::ChdError::None);
        ASSERT_EQ(f.map_entry(0).type, 0);
        const PS1::ChdFile::MapEntry e = f.map_entry(0);
        const std::vector<uint8_t> file = read_bytes(from);
        const std::vector<uint8_t> packed(file.begin() + long(e.offset), file.begin() + long(e.offset + e.length));
        auto codec = PS1::chd_make_codec(f.compressor(0), f.hunk_bytes());
        ASSERT_TRUE(codec);
        std::vector<uint8_t> whole(f.hunk_bytes()), got(f.hunk_bytes());
        ASSERT_EQ(f.read_hunk(0, whole.data()), PS1::ChdError::None);
        ASSERT_TRUE(codec->decompress(packed.data(), uint32_t(packed.size()), got.data(), f.hunk_bytes()));
        EXPECT_EQ(got, whole);
        std::vector<uint8_t> cut;
        if (f.compressor(0) == PS1::chd_tag('c', 'd', 'l', 'z')) {
            const uint32_t ecc = (f.hunk_bytes() / 2448 + 7) / 8;
            const uint32_t part = uint32_t(packed[ecc]) << 8 | packed[ecc + 1];
            cut.assign(packed.begin(), packed.begin() + ecc);
            cut.push_back(uint8_t(part / 2 >> 8)), cut.push_back(uint8_t(part / 2));
            cut.insert(cut.end(), packed.begin() + ecc + 2, packed.begin() + ecc + 2 + part / 2);
            cut.insert(cut.end(), packed.begin() + ecc + 2 + part, packed.end());  // the subcode part as it was
        } else {
            cut.assign(packed.begin(), packed.begin() + long(packed.size() / 2));  // FLAC frames first, no length
        }
        EXPECT_FALSE(codec->decompress(cut.data(), uint32_t(cut.size()), got.data(), f.hunk_bytes()));
        std::fill(got.begin(), got.end(), 0);
        ASSERT_TRUE(codec->decompress(packed.data(), uint32_t(packed.size()), got.data(), f.hunk_bytes()))
            << "a refused hunk leaves nothing behind";
        EXPECT_EQ(got, whole);
    }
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
    // Asked for more, the pool still stops at sixteen; no worker, or no hunk size, is no pool.
    const std::string path = fixture("multi_cdzl.chd").string();
    EXPECT_EQ(PS1::ChdPrefetcher(path, 19584, 4, 40).workers(), 16u);
    EXPECT_EQ(PS1::ChdPrefetcher(path, 19584, 4, 1).workers(), 1u);
    EXPECT_EQ(PS1::ChdPrefetcher(path, 19584, 4, 0).workers(), 0u);
    EXPECT_EQ(PS1::ChdPrefetcher(path, 0, 4, 3).workers(), 0u);
}

namespace {

void write_file(const fs::path& p, const std::vector<uint8_t>& b)
{
    std::ofstream f(p, std::ios::binary | std::ios::trunc);
    f.write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
}

void put_be(std::vector<uint8_t>& b, size_t at, int bytes, uint64_t v)
{
    for (int i = 0; i < bytes; ++i) b[at + size_t(i)] = static_cast<uint8_t>(v >> (8 * (bytes - 1 - i)));
}

// A v5 header with no codec: a flat map of one u32 per hunk right after it.
std::vector<uint8_t> flat_chd(uint64_t hunks, uint32_t hunk_bytes, uint32_t unit_bytes = 2448)
{
    std::vector<uint8_t> b(124 + hunks * 4, 0);
    std::memcpy(b.data(), "MComprHD", 8);
    put_be(b, 8, 4, 124);
    put_be(b, 12, 4, 5);
    put_be(b, 32, 8, hunks * hunk_bytes);
    put_be(b, 40, 8, 124);
    put_be(b, 56, 4, hunk_bytes);
    put_be(b, 60, 4, unit_bytes);
    return b;
}

}  // namespace

// Each header field is checked with its own error, and a file that fails is left closed.
TEST(Chd, HeaderFieldsAreCheckedWithTheirOwnErrors)
{
    Scratch s("chd_header");
    const std::vector<uint8_t> good = read_bytes(fixture("multi_cdlz.chd"));
    ASSERT_EQ(good[19], 'z') << "cdlz in slot 0 and nothing in the others";
    using E = PS1::ChdError;
    const struct {
        const char* what;
        size_t at;
        int bytes;
        uint64_t value;
        E error;
    } cases[] = {
        {"magic", 0, 1, 'N', E::InvalidFile},
        {"version 4", 12, 4, 4, E::UnsupportedVersion},
        {"version 6", 12, 4, 6, E::UnsupportedVersion},
        {"header length 123", 8, 4, 123, E::InvalidFile},
        {"header length 125", 8, 4, 125, E::InvalidFile},
        {"hunk size 0", 56, 4, 0, E::InvalidFile},
        {"unit size 0", 60, 4, 0, E::InvalidFile},
        {"unit size not dividing the hunk", 60, 4, 2447, E::InvalidFile},
        {"unknown codec in slot 0", 16, 4, PS1::chd_tag('z', 'l', 'i', 'b'), E::UnsupportedCodec},
        {"unknown codec in slot 3", 28, 4, PS1::chd_tag('z', 'l', 'i', 'b'), E::UnsupportedCodec},
        {"map past the end", 40, 8, good.size() - 8, E::InvalidFile},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<uint8_t> b = good;
        put_be(b, c.at, c.bytes, c.value);
        write_file(s / "bad.chd", b);
        // The same reader, open on a good file first: a failed open leaves nothing of it.
        PS1::ChdFile f;
        ASSERT_EQ(f.open(fixture("multi_cdlz.chd").string()), E::None);
        ASSERT_EQ(f.open(fixture("multi_cdlz.chd").string()), E::None) << "opened again";
        EXPECT_EQ(f.open((s / "bad.chd").string()), c.error);
        EXPECT_FALSE(f.is_open());
        EXPECT_EQ(f.hunk_count(), 0u);
        EXPECT_EQ(f.hunk_bytes(), 0u);
        EXPECT_EQ(f.unit_bytes(), 0u);
        EXPECT_EQ(f.logical_bytes(), 0u);
        uint8_t h0[19584];
        EXPECT_EQ(f.read_hunk(0, h0), E::ReadError);
        ASSERT_EQ(f.open(fixture("multi_cdlz.chd").string()), E::None);
        EXPECT_EQ(f.read_hunk(0, h0), E::None);
    }
    for (size_t keep : {size_t{12}, size_t{16}, size_t{123}}) {
        SCOPED_TRACE(keep);
        write_file(s / "short.chd", std::vector<uint8_t>(good.begin(), good.begin() + long(keep)));
        PS1::ChdFile f;
        EXPECT_EQ(f.open((s / "short.chd").string()), E::InvalidFile);
    }
    PS1::ChdFile missing;
    EXPECT_EQ(missing.open((s / "none.chd").string()), E::FileNotFound);
    EXPECT_EQ(missing.open(s.dir.string()), E::FileNotFound) << "a folder has no size to read";
    uint8_t hunk[2448];
    EXPECT_EQ(missing.read_hunk(0, hunk), E::ReadError);
    std::string meta;
    EXPECT_EQ(missing.get_metadata(PS1::chd_tag('C', 'H', 'T', '2'), 0, meta), E::ReadError);

    // The largest hunk and the most hunks a header may ask for, and one more.
    const struct {
        uint64_t hunks;
        uint32_t hunk_bytes, unit_bytes;
        E error;
    } limits[] = {{1, 2448 * 6853, 2448, E::None},     {1, 2448 * 6854, 2448, E::InvalidFile},
                  {1, 16u << 20, 4096, E::None},        {1, (16u << 20) + 4096, 4096, E::InvalidFile},
                  {1u << 20, 2448, 2448, E::None},      {(1u << 20) + 1, 2448, 2448, E::InvalidFile}};
    for (const auto& l : limits) {
        SCOPED_TRACE(testing::Message() << l.hunks << " hunks of " << l.hunk_bytes);
        write_file(s / "flat.chd", flat_chd(l.hunks, l.hunk_bytes, l.unit_bytes));
        PS1::ChdFile f;
        EXPECT_EQ(f.open((s / "flat.chd").string()), l.error);
        if (l.error == E::None) {
            EXPECT_EQ(f.hunk_count(), l.hunks);
        }
    }
}

// A flat map gives each hunk's place in hunk units; place 0 reads as zeros,
// a place past the end fails, and no CRC is asked of a stored hunk.
TEST(Chd, FlatMapPlacesHunksInHunkUnits)
{
    Scratch s("chd_flat");
    std::vector<uint8_t> b = flat_chd(3, 2448);
    put_be(b, 124 + 4, 4, 1);
    put_be(b, 124 + 8, 4, 5);
    b.resize(2 * 2448);
    for (uint32_t i = 0; i < 2448; ++i) b[2448 + i] = static_cast<uint8_t>(i * 5 + 1);
    put_be(b, 32, 8, 2 * 2448 + 1);  // the last hunk holds one byte of the disc
    write_file(s / "flat.chd", b);
    PS1::ChdFile f;
    ASSERT_EQ(f.open((s / "flat.chd").string()), PS1::ChdError::None);
    ASSERT_EQ(f.hunk_count(), 3u);
    for (uint32_t h = 0; h < 3; ++h) {
        EXPECT_EQ(f.map_entry(h).type, 4) << h;
        EXPECT_EQ(f.map_entry(h).length, 2448u) << h;
    }
    EXPECT_EQ(f.map_entry(1).offset, 2448u);
    std::vector<uint8_t> hunk(2448, 0xAA);
    ASSERT_EQ(f.read_hunk(0, hunk.data()), PS1::ChdError::None);
    EXPECT_EQ(hunk, std::vector<uint8_t>(2448, 0));
    ASSERT_EQ(f.read_hunk(1, hunk.data()), PS1::ChdError::None);
    EXPECT_TRUE(std::equal(hunk.begin(), hunk.end(), b.begin() + 2448));
    EXPECT_EQ(f.read_hunk(2, hunk.data()), PS1::ChdError::ReadError);
    EXPECT_EQ(f.read_hunk(3, hunk.data()), PS1::ChdError::HunkOutOfRange);
    EXPECT_EQ(f.read_hunk(1, nullptr), PS1::ChdError::ReadError);
    std::string meta = "left over";
    EXPECT_EQ(f.get_metadata(PS1::chd_tag('C', 'H', 'T', '2'), 0, meta), PS1::ChdError::MetadataNotFound);
    EXPECT_EQ(meta, "");
}

// Metadata records: the index-th of a tag, cut at the length asked for; a
// chain that loops ends at the visit limit, one that points outside the file fails.
TEST(Chd, MetadataChainReadsRecordsAndSurvivesBadLinks)
{
    Scratch s("chd_meta");
    const fs::path good = fixture("multi_cdzl.chd");
    const uint32_t cht2 = PS1::chd_tag('C', 'H', 'T', '2');
    PS1::ChdFile f;
    ASSERT_EQ(f.open(good.string()), PS1::ChdError::None);
    std::string meta;
    ASSERT_EQ(f.get_metadata(cht2, 2, meta), PS1::ChdError::None);
    EXPECT_EQ(meta.rfind("TRACK:3 TYPE:AUDIO", 0), 0u) << meta;
    ASSERT_EQ(f.get_metadata(cht2, 0, meta, 10), PS1::ChdError::None);
    EXPECT_EQ(meta, "TRACK:1 TY");
    EXPECT_EQ(f.get_metadata(cht2, 4, meta), PS1::ChdError::MetadataNotFound);
    EXPECT_EQ(f.get_metadata(PS1::chd_tag('C', 'H', 'T', 'X'), 0, meta), PS1::ChdError::MetadataNotFound);

    // The record offsets, from the header's first.
    std::vector<uint8_t> b = read_bytes(good);
    std::vector<uint64_t> records;
    for (uint64_t at = be_at(b, 48, 8); at != 0; at = be_at(b, at + 8, 8)) records.push_back(at);
    ASSERT_EQ(records.size(), 4u);
    std::vector<uint8_t> loop = b;
    put_be(loop, records.back() + 8, 8, records.front());
    write_file(s / "loop.chd", loop);
    PS1::ChdFile looped;
    ASSERT_EQ(looped.open((s / "loop.chd").string()), PS1::ChdError::None);
    EXPECT_EQ(looped.get_metadata(PS1::chd_tag('C', 'H', 'T', 'X'), 0, meta), PS1::ChdError::MetadataNotFound);
    EXPECT_EQ(looped.get_metadata(cht2, 6, meta), PS1::ChdError::None) << "the loop comes round to record 2 again";
    EXPECT_EQ(meta.rfind("TRACK:3 ", 0), 0u);
    // The limit is 65,536 records visited: the last of them is found, the next is not.
    EXPECT_EQ(looped.get_metadata(cht2, 65535, meta), PS1::ChdError::None);
    EXPECT_EQ(meta.rfind("TRACK:4 ", 0), 0u);
    EXPECT_EQ(looped.get_metadata(cht2, 65536, meta), PS1::ChdError::MetadataNotFound);

    // A record's length, not its terminator, ends its text.
    std::vector<uint8_t> short_record = b;
    put_be(short_record, records[0] + 5, 3, 7);
    write_file(s / "short.chd", short_record);
    PS1::ChdFile shortened;
    ASSERT_EQ(shortened.open((s / "short.chd").string()), PS1::ChdError::None);
    ASSERT_EQ(shortened.get_metadata(cht2, 0, meta), PS1::ChdError::None);
    EXPECT_EQ(meta, "TRACK:1");

    std::vector<uint8_t> out = b;
    put_be(out, records[1] + 8, 8, b.size() - 4);
    write_file(s / "out.chd", out);
    PS1::ChdFile outside;
    ASSERT_EQ(outside.open((s / "out.chd").string()), PS1::ChdError::None);
    EXPECT_EQ(outside.get_metadata(cht2, 3, meta), PS1::ChdError::InvalidFile);
    EXPECT_EQ(outside.get_metadata(cht2, 1, meta), PS1::ChdError::None);
}

// A child CHD's hunks are copies of its parent's units: at the hunk's own
// place (parent-self) or, behind a 12-frame track the child lacks, 12 units on.
// Every copied hunk names units that hold the disc's own bytes; reading one
// without the parent says so, and the hunks the child codes itself read.
TEST(Chd, ChildHunksNameTheirParentsUnits)
{
    PS1::ChdFile disc;
    ASSERT_EQ(disc.open(fixture("multi_cdzl.chd").string()), PS1::ChdError::None);
    const struct {
        const char* child;
        const char* parent;
        uint64_t lead;
    } cases[] = {{"child_same.chd", "parent_same.chd", 0}, {"child_lead.chd", "parent_lead.chd", 12}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.child);
        PS1::ChdFile child, parent;
        ASSERT_EQ(child.open(fixture(c.child).string()), PS1::ChdError::None) << "the map's CRC checks every entry";
        ASSERT_EQ(parent.open(fixture(c.parent).string()), PS1::ChdError::None);
        ASSERT_EQ(child.hunk_bytes(), disc.hunk_bytes());
        ASSERT_EQ(child.hunk_count(), disc.hunk_count());
        const uint32_t unit = child.unit_bytes(), units = child.hunk_bytes() / unit;
        std::vector<uint8_t> want(child.hunk_bytes()), got(child.hunk_bytes()), from(parent.hunk_bytes());
        int copied = 0, coded = 0, at_lead = 0;
        for (uint32_t h = 0; h < child.hunk_count(); ++h) {
            ASSERT_EQ(disc.read_hunk(h, want.data()), PS1::ChdError::None);
            const PS1::ChdFile::MapEntry e = child.map_entry(h);
            if (e.type != 6) {
                ++coded;
                ASSERT_EQ(child.read_hunk(h, got.data()), PS1::ChdError::None) << h;
                EXPECT_EQ(got, want) << h;
                continue;
            }
            ++copied;
            at_lead += e.offset == c.lead + uint64_t(h) * units;
            EXPECT_EQ(child.read_hunk(h, got.data()), PS1::ChdError::RequiresParent) << h;
            for (uint32_t u = 0; u < units; ++u) {
                const uint64_t pu = e.offset + u;
                ASSERT_EQ(parent.read_hunk(uint32_t(pu / units), from.data()), PS1::ChdError::None) << h;
                ASSERT_EQ(0, std::memcmp(from.data() + (pu % units) * unit, want.data() + size_t(u) * unit, unit))
                    << "hunk " << h << " unit " << u;
            }
        }
        EXPECT_GT(copied, 90);
        EXPECT_GT(coded, 0);
        EXPECT_GT(at_lead, 50) << "most at their own place; silence may come from any silent units";
    }
}

namespace {

// Most-significant-bit-first writer for hand-made hunk maps.
struct BitWriter {
    std::vector<uint8_t> bytes;
    int used = 8;
    void put(uint64_t v, int bits)
    {
        for (int i = bits - 1; i >= 0; --i) {
            if (used == 8) bytes.push_back(0), used = 0;
            if (v >> i & 1) bytes.back() |= uint8_t(0x80 >> used);
            ++used;
        }
    }
};

struct MapCoding {
    std::vector<uint8_t> lengths;  // code length of each of the 16 kinds
    int length_bits, self_bits, parent_bits;
};

// The tree as the map stores it: 4-bit lengths; a 1 is escaped as 1,1 and a
// run of three or more equal lengths as 1, the length, the run less 3.
void put_tree(BitWriter& w, const std::vector<uint8_t>& lengths)
{
    for (size_t i = 0; i < lengths.size();) {
        size_t run = 1;
        while (i + run < lengths.size() && lengths[i + run] == lengths[i] && run < 18) ++run;
        if (run >= 3) {
            w.put(1, 4), w.put(lengths[i], 4), w.put(run - 3, 4);
            i += run;
        } else {
            if (lengths[i] == 1) w.put(1, 4);
            w.put(lengths[i], 4);
            ++i;
        }
    }
}

using MapEntries = std::vector<PS1::ChdFile::MapEntry>;

// The map's CRC over the entries as the reader decodes them from the first
// offset: each as kind, u24 length, u48 offset, u16 CRC.
uint16_t map_crc(MapEntries es, uint64_t offset, uint32_t hunk_bytes)
{
    uint16_t crc = 0xFFFF;
    for (PS1::ChdFile::MapEntry& e : es) {
        if (e.type <= 4) {
            if (e.type == 4) e.length = hunk_bytes;
            e.offset = offset;
            offset += e.length;
        } else {
            e.length = 0, e.crc = 0;
        }
        uint8_t p[12] = {e.type};
        for (int k = 0; k < 3; ++k) p[1 + k] = uint8_t(e.length >> (16 - 8 * k));
        for (int k = 0; k < 6; ++k) p[4 + k] = uint8_t(e.offset >> (40 - 8 * k));
        p[10] = uint8_t(e.crc >> 8), p[11] = uint8_t(e.crc);
        crc = PS1::chd_crc16_update(crc, p, sizeof p);
    }
    return crc;
}

// Rewrites the file's map with the given coding (every hunk's kind written
// out, no runs), appended at the end; the entries decode as before, so the
// map's CRC still holds. `edit` may change the entries and the first offset
// first; the CRC is then made for the edited map.
std::vector<uint8_t> recode_map(const fs::path& from, const MapCoding& c, bool truncate = false,
                                const std::function<void(MapEntries&, uint64_t&)>& edit = {})
{
    PS1::ChdFile f;
    EXPECT_EQ(f.open(from.string()), PS1::ChdError::None);
    std::vector<uint8_t> b = read_bytes(from);
    const uint64_t map_at = be_at(b, 40, 8);
    MapEntries es;
    for (uint32_t h = 0; h < f.hunk_count(); ++h) es.push_back(f.map_entry(h));
    uint64_t first = be_at(b, map_at + 4, 6);
    if (edit) edit(es, first);
    // Canonical codes, longest first, as the reader assigns them.
    uint32_t code[16] = {}, hist[33] = {}, start = 0;
    for (uint8_t len : c.lengths) hist[len]++;
    for (int len = 32; len > 0; --len) {
        const uint32_t next = (start + hist[len]) >> 1;
        hist[len] = start;
        start = next;
    }
    for (int sym = 0; sym < 16; ++sym)
        if (c.lengths[size_t(sym)]) code[sym] = hist[c.lengths[size_t(sym)]]++;
    BitWriter w;
    put_tree(w, c.lengths);
    for (const PS1::ChdFile::MapEntry& e : es) w.put(code[e.type], c.lengths[e.type]);
    for (const PS1::ChdFile::MapEntry& e : es) {
        if (e.type <= 3) w.put(e.length, c.length_bits), w.put(e.crc, 16);
        else if (e.type == 4) w.put(e.crc, 16);
        else if (e.type == 5) w.put(e.offset, c.self_bits);
        else w.put(e.offset, c.parent_bits);
    }
    if (truncate) w.bytes.resize(w.bytes.size() / 2);
    std::vector<uint8_t> map(16, 0);
    put_be(map, 0, 4, w.bytes.size());
    std::copy(b.begin() + long(map_at) + 4, b.begin() + long(map_at) + 12, map.begin() + 4);  // first offset, CRC
    if (edit) put_be(map, 4, 6, first), put_be(map, 10, 2, map_crc(es, first, f.hunk_bytes()));
    map[12] = uint8_t(c.length_bits), map[13] = uint8_t(c.self_bits), map[14] = uint8_t(c.parent_bits);
    map.insert(map.end(), w.bytes.begin(), w.bytes.end());
    put_be(b, 40, 8, b.size());
    b.insert(b.end(), map.begin(), map.end());
    return b;
}

}  // namespace

// A map coded another way than chdman codes it: codes of every length up to
// 8 bits, fields at their widest (32-bit lengths and copies, 48-bit parent
// places), every kind written out. It decodes to the same entries and hunks;
// trees that are incomplete, oversubscribed or too deep, fields wider than the
// format's, and a map cut short, are refused.
TEST(Chd, HandCodedMapsDecodeTheSameAndBadTreesAreRefused)
{
    Scratch s("chd_map");
    // Kinds 0 to 6 in codes of 2 to 8 bits, an unused kind in 1 bit, runs of unused kinds.
    const std::vector<uint8_t> lengths = {2, 3, 4, 5, 6, 7, 8, 0, 0, 1, 0, 0, 0, 0, 0, 8};
    // A map of one kind may have a single 1-bit code.
    const std::vector<uint8_t> single = {1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
    const struct {
        const char* name;
        const std::vector<uint8_t>& lengths;
    } good[] = {{"multi_cdzl.chd", lengths}, {"child_lead.chd", lengths}, {"multi_hs2448.chd", lengths},
                {"mode1_cdzl.chd", single}};
    for (const auto& g : good) {
        const char* name = g.name;
        SCOPED_TRACE(name);
        const fs::path from = fixture(name);
        PS1::ChdFile original;
        ASSERT_EQ(original.open(from.string()), PS1::ChdError::None);
        write_file(s / "recoded.chd", recode_map(from, {g.lengths, 32, 32, 48}));
        PS1::ChdFile recoded;
        ASSERT_EQ(recoded.open((s / "recoded.chd").string()), PS1::ChdError::None);
        ASSERT_EQ(recoded.hunk_count(), original.hunk_count());
        std::vector<uint8_t> a(original.hunk_bytes()), b(original.hunk_bytes());
        for (uint32_t h = 0; h < original.hunk_count(); ++h) {
            const auto x = original.map_entry(h), y = recoded.map_entry(h);
            ASSERT_EQ(x.type, y.type) << h;
            ASSERT_EQ(x.offset, y.offset) << h;
            ASSERT_EQ(x.length, y.length) << h;
            const PS1::ChdError ea = original.read_hunk(h, a.data()), eb = recoded.read_hunk(h, b.data());
            ASSERT_EQ(ea, eb) << h;
            if (ea == PS1::ChdError::None) {
                ASSERT_EQ(a, b) << h;
            }
        }
    }
    const fs::path from = fixture("multi_cdzl.chd");
    const struct {
        const char* what;
        std::vector<uint8_t> lengths;
    } bad[] = {
        {"incomplete", {2, 0, 0, 0, 2, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"oversubscribed", {1, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"a 9-bit code", {2, 3, 4, 5, 6, 7, 8, 9, 0, 1, 0, 0, 0, 0, 0, 9}},
    };
    for (const auto& c : bad) {
        SCOPED_TRACE(c.what);
        write_file(s / "bad.chd", recode_map(from, {c.lengths, 32, 32, 48}));
        PS1::ChdFile f;
        EXPECT_EQ(f.open((s / "bad.chd").string()), PS1::ChdError::InvalidFile);
    }
    write_file(s / "cut.chd", recode_map(from, {lengths, 32, 32, 48}, true));
    PS1::ChdFile cut;
    EXPECT_EQ(cut.open((s / "cut.chd").string()), PS1::ChdError::InvalidFile);
    for (const MapCoding& wide : {MapCoding{{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 33, 32, 48},
                                  MapCoding{{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 32, 33, 48},
                                  MapCoding{{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 32, 32, 49}}) {
        write_file(s / "wide.chd", recode_map(from, wide));
        PS1::ChdFile f;
        EXPECT_EQ(f.open((s / "wide.chd").string()), PS1::ChdError::InvalidFile) << "fields wider than the format's";
    }
    write_file(s / "flat16.chd", recode_map(from, {{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 32, 32, 48}));
    PS1::ChdFile flat16;
    EXPECT_EQ(flat16.open((s / "flat16.chd").string()), PS1::ChdError::None) << "a tree of sixteen 4-bit codes";
}

// A copy must name an earlier hunk: one naming itself or a later hunk is refused,
// as following it could go round for good. A stored hunk of a compressed file is
// read where the map puts it, even at offset 0, where the header's bytes fail its
// CRC; only an uncompressed file keeps offset 0 for a hunk of zeros. Slot 3's
// codec decodes kind 3, and a coded hunk may end at the file's last byte.
TEST(Chd, CopiesNameEarlierHunksAndStoredHunksAreReadWhereTheMapSays)
{
    Scratch s("chd_copies");
    const fs::path from = fixture("multi_cdzl.chd");
    PS1::ChdFile original;
    ASSERT_EQ(original.open(from.string()), PS1::ChdError::None);
    const uint32_t last = original.hunk_count() - 1;
    ASSERT_GT(last, 1u);
    ASSERT_LE(original.map_entry(0).type, 3) << "hunk 0 is coded";
    ASSERT_EQ(original.map_entry(1).type, original.map_entry(0).type);
    std::vector<uint8_t> want0(original.hunk_bytes()), want1(original.hunk_bytes()), got(original.hunk_bytes());
    ASSERT_EQ(original.read_hunk(0, want0.data()), PS1::ChdError::None);
    ASSERT_EQ(original.read_hunk(1, want1.data()), PS1::ChdError::None);
    const MapCoding coding{{4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4, 4}, 32, 32, 48};
    const auto copy_of = [](uint32_t hunk, uint64_t target) {
        return [=](MapEntries& es, uint64_t& first) {
            // Hunk 0's bytes no longer count in the running offset: start after them.
            if (hunk == 0) first += es[0].length;
            es[hunk].type = 5;
            es[hunk].offset = target;
        };
    };
    const struct {
        const char* what;
        uint32_t hunk;
        uint64_t target;
        PS1::ChdError error;
    } rows[] = {
        {"the last hunk a copy of hunk 0", last, 0, PS1::ChdError::None},
        {"the last hunk a copy of itself", last, last, PS1::ChdError::DecompressionError},
        {"hunk 0 a copy of hunk 1", 0, 1, PS1::ChdError::DecompressionError},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.what);
        write_file(s / "copy.chd", recode_map(from, coding, false, copy_of(r.hunk, r.target)));
        PS1::ChdFile f;
        ASSERT_EQ(f.open((s / "copy.chd").string()), PS1::ChdError::None);
        EXPECT_EQ(f.read_hunk(r.hunk, got.data()), r.error);
        if (r.error == PS1::ChdError::None) {
            EXPECT_EQ(got, want0);
        }
        ASSERT_EQ(f.read_hunk(1, got.data()), PS1::ChdError::None) << "the other hunks read as before";
        EXPECT_EQ(got, want1);
    }
    write_file(s / "stored.chd", recode_map(from, coding, false, [](MapEntries& es, uint64_t& first) {
                   es[0].type = 4;
                   first = 0;
               }));
    PS1::ChdFile stored;
    ASSERT_EQ(stored.open((s / "stored.chd").string()), PS1::ChdError::None);
    EXPECT_EQ(stored.read_hunk(0, got.data()), PS1::ChdError::DecompressionError);

    // The codec in slot 3 decodes the hunks of kind 3.
    std::vector<uint8_t> slot3 = read_bytes(from);
    std::memcpy(slot3.data() + 28, "cdzl", 4);
    write_file(s / "slot3_from.chd", slot3);
    write_file(s / "slot3.chd", recode_map(s / "slot3_from.chd", coding, false,
                                           [](MapEntries& es, uint64_t&) { es[0].type = 3; }));
    PS1::ChdFile three;
    ASSERT_EQ(three.open((s / "slot3.chd").string()), PS1::ChdError::None);
    ASSERT_EQ(three.read_hunk(0, got.data()), PS1::ChdError::None);
    EXPECT_EQ(got, want0);

    // A coded hunk may end at the file's last byte; one of no bytes at the file's end reads, and fails to decode.
    const std::vector<uint8_t> b = read_bytes(from);
    const uint64_t data_at = be_at(b, be_at(b, 40, 8) + 4, 6);
    const uint32_t length0 = original.map_entry(0).length;
    const size_t end = recode_map(from, coding).size();  // the fields' widths are fixed: the same for any values
    std::vector<uint8_t> at_end = recode_map(from, coding, false, [&](MapEntries&, uint64_t& first) { first = end; });
    ASSERT_EQ(at_end.size(), end);
    at_end.insert(at_end.end(), b.begin() + long(data_at), b.begin() + long(data_at + length0));
    write_file(s / "end.chd", at_end);
    PS1::ChdFile last_bytes;
    ASSERT_EQ(last_bytes.open((s / "end.chd").string()), PS1::ChdError::None);
    ASSERT_EQ(last_bytes.read_hunk(0, got.data()), PS1::ChdError::None);
    EXPECT_EQ(got, want0);
    write_file(s / "empty.chd", recode_map(from, coding, false, [&](MapEntries& es, uint64_t& first) {
                   es[0].length = 0;
                   first = end;
               }));
    PS1::ChdFile empty;
    ASSERT_EQ(empty.open((s / "empty.chd").string()), PS1::ChdError::None);
    EXPECT_EQ(empty.read_hunk(0, got.data()), PS1::ChdError::DecompressionError);
}

namespace {

// A file's hunks (the fixture's by default) with a track list of the test's own:
// records under `tag` chained at the file's end.
std::vector<uint8_t> with_track_records(const std::vector<std::string>& texts, const char* tag = "CHT2",
                                        std::vector<uint8_t> b = read_bytes(fixture("multi_cdzl.chd")))
{
    put_be(b, 48, 8, b.size());
    for (size_t i = 0; i < texts.size(); ++i) {
        const size_t at = b.size(), length = texts[i].size() + 1;
        b.resize(at + 16 + length, 0);
        std::memcpy(b.data() + at, tag, 4);
        put_be(b, at + 5, 3, length);
        put_be(b, at + 8, 8, i + 1 < texts.size() ? at + 16 + length : 0);
        std::memcpy(b.data() + at + 16, texts[i].data(), texts[i].size());
    }
    return b;
}

std::string track_record(int number, const std::string& type, int frames, int pregap = 0,
                         const std::string& pgtype = "MODE1")
{
    return "TRACK:" + std::to_string(number) + " TYPE:" + type + " SUBTYPE:NONE FRAMES:" + std::to_string(frames) +
           " PREGAP:" + std::to_string(pregap) + " PGTYPE:" + pgtype + " PGSUB:NONE POSTGAP:0";
}

}  // namespace

// Every TYPE text of the table opens as its mode (upper case only), and a track
// numbered 99 ends the list even with more records behind it. An open that fails
// (a record that does not convert, a link outside the file, hunks of no whole CD
// frames) leaves no state and no tracks behind.
TEST(Chd, TrackTypesAndTheLastTrackNumber)
{
    Scratch s("chd_types");
    const char* const types[] = {"MODE1",       "MODE1_RAW",      "MODE2",     "MODE2_FORM1",
                                 "MODE2_FORM2", "MODE2_FORM_MIX", "MODE2_RAW", "AUDIO"};
    std::vector<std::string> records;
    for (int i = 0; i < 8; ++i) records.push_back(track_record(i + 1, types[i], 4));
    write_file(s / "types.chd", with_track_records(records));
    std::unique_ptr<PS1::CHDState> st;
    std::vector<PS1::CDTrack> tracks;
    ASSERT_TRUE(PS1::chd_open_disc((s / "types.chd").string(), st, tracks, 0));
    ASSERT_EQ(tracks.size(), 8u);
    ASSERT_EQ(st->spans.size(), 8u);
    for (uint32_t i = 0; i < 8; ++i) {
        SCOPED_TRACE(types[i]);
        EXPECT_EQ(uint32_t(st->spans[i].mode), i);
        EXPECT_EQ(tracks[i].start_lba, 4 * i);
        EXPECT_EQ(tracks[i].audio, i == 7);
        EXPECT_EQ(PS1::chd_cooked_offset(st->spans[i].mode), i < 2 ? 16u : 24u);
    }
    EXPECT_EQ(st->hunk_bytes, 19584u);
    EXPECT_EQ(st->frames_per_hunk, 8u);
    EXPECT_EQ(st->cached_hunk, -1);
    EXPECT_EQ(st->hunk.size(), 19584u);

    // What fails the open leaves no state and no tracks behind.
    const auto refused = [&](const std::string& what, const std::vector<uint8_t>& file) {
        SCOPED_TRACE(what);
        write_file(s / "refused.chd", file);
        ASSERT_TRUE(PS1::chd_open_disc((s / "types.chd").string(), st, tracks, 0));
        EXPECT_FALSE(PS1::chd_open_disc((s / "refused.chd").string(), st, tracks, 0));
        EXPECT_FALSE(st);
        EXPECT_TRUE(tracks.empty());
    };
    std::vector<std::string> lower = records;
    lower[0] = track_record(1, "mode1", 4);
    refused("a TYPE in lower case", with_track_records(lower));
    refused("a track of no frames", with_track_records({track_record(1, "MODE1", 0)}));
    refused("an older record of three fields", with_track_records({"TRACK:1 TYPE:MODE1 SUBTYPE:NONE"}, "CHTR"));
    std::vector<uint8_t> cut_link = with_track_records(records);
    put_be(cut_link, be_at(cut_link, 48, 8) + 8, 8, cut_link.size() + 100);
    refused("a record linked outside the file", cut_link);
    // Hunks of 4,096 bytes in 512-byte units open as a file, but hold no whole CD frames.
    const std::vector<uint8_t> flat = with_track_records({track_record(1, "MODE1", 1)}, "CHT2", flat_chd(1, 4096, 512));
    write_file(s / "flat.chd", flat);
    PS1::ChdFile plain;
    ASSERT_EQ(plain.open((s / "flat.chd").string()), PS1::ChdError::None);
    refused("hunks of no whole frames", flat);

    // A pregap of one frame: not stored, a span of zeros in front (no frames of the file); stored, the track's head.
    write_file(s / "pregap.chd", with_track_records({track_record(1, "MODE2_RAW", 5),
                                                     track_record(2, "AUDIO", 6, 1, "MODE1"),
                                                     track_record(3, "AUDIO", 6, 1, "VAUDIO")}));
    ASSERT_TRUE(PS1::chd_open_disc((s / "pregap.chd").string(), st, tracks, 0));
    ASSERT_EQ(st->spans.size(), 4u);
    EXPECT_FALSE(st->spans[1].has_data);
    EXPECT_EQ(st->spans[1].first_lba, 5u);
    EXPECT_EQ(st->spans[1].count, 1u);
    EXPECT_EQ(st->spans[2].first_lba, 6u);
    EXPECT_EQ(st->spans[2].chd_frame, 8u);
    EXPECT_EQ(tracks[1].pregap_lba, 5u);
    EXPECT_EQ(tracks[1].start_lba, 6u);
    EXPECT_EQ(tracks[2].pregap_lba, 12u);
    EXPECT_EQ(tracks[2].start_lba, 13u);
    EXPECT_EQ(st->total_frames, 18u);

    // The disc's sectors must be counted in 32 bits: 2^32 - 1 of them open, one more does not.
    const int most = 0x7FFFFFFF;
    write_file(s / "big.chd", with_track_records({track_record(1, "MODE1", most), track_record(2, "MODE1", most),
                                                  track_record(3, "MODE1", 1)}));
    ASSERT_TRUE(PS1::chd_open_disc((s / "big.chd").string(), st, tracks, 0));
    EXPECT_EQ(st->total_frames, 0xFFFFFFFFu);
    refused("2^32 sectors", with_track_records({track_record(1, "MODE1", most), track_record(2, "MODE1", most),
                                                track_record(3, "MODE1", 2)}));

    records.clear();
    for (int i = 1; i <= 100; ++i) records.push_back(track_record(i, "MODE2_RAW", 1));
    write_file(s / "many.chd", with_track_records(records));
    ASSERT_TRUE(PS1::chd_open_disc((s / "many.chd").string(), st, tracks, 0));
    EXPECT_EQ(tracks.size(), 99u);
    EXPECT_EQ(st->total_frames, 99u);
}

// The last hunk read is kept: sectors of it cost no further read, even once the
// file's copy is damaged. A read that fails forgets the kept hunk (the failed
// decode wrote over it), so the next read of it goes to the file again. Reads
// into no buffer and of hunks past 32 bits fail.
TEST(Chd, TheLastHunkIsKeptAndAFailedReadForgetsIt)
{
    Scratch s("chd_cache");
    fs::copy_file(fixture("multi_cdzl.chd"), s / "copy.chd");
    std::unique_ptr<PS1::CHDState> st, clean;
    std::vector<PS1::CDTrack> tracks;
    ASSERT_TRUE(PS1::chd_open_disc((s / "copy.chd").string(), st, tracks, 0));
    ASSERT_TRUE(PS1::chd_open_disc(fixture("multi_cdzl.chd").string(), clean, tracks, 0));
    const auto sector = [](PS1::CHDState& state, uint32_t lba) {
        std::vector<uint8_t> b(2352);
        if (!PS1::read_chd_raw(state, lba, b.data(), nullptr)) b.clear();
        return b;
    };
    ASSERT_EQ(sector(*st, 0), sector(*clean, 0));
    const PS1::ChdFile::MapEntry e = st->file.map_entry(0);
    ASSERT_LE(e.type, 3);
    {
        std::fstream f(s / "copy.chd", std::ios::binary | std::ios::in | std::ios::out);
        f.seekp(std::streamoff(e.offset + e.length / 2));
        f.put(char(0x5A));
    }
    EXPECT_EQ(sector(*st, 1), sector(*clean, 1)) << "hunk 0 is kept";
    ASSERT_EQ(sector(*st, 8), sector(*clean, 8));
    EXPECT_TRUE(sector(*st, 0).empty()) << "hunk 0 is read again and fails";
    EXPECT_EQ(st->cached_hunk, -1);
    EXPECT_EQ(sector(*st, 9), sector(*clean, 9)) << "hunk 1 is read again";
    uint8_t raw[2352];
    EXPECT_FALSE(PS1::read_chd_raw(*st, 9, nullptr, nullptr));
    EXPECT_FALSE(PS1::read_chd_raw(*st, st->total_frames, raw, nullptr));

    // One frame a hunk: a disc of 2^32 - 1 sectors has frames in hunks past 2^31.
    const int most = 0x7FFFFFFF;
    write_file(s / "big.chd", with_track_records({track_record(1, "MODE1", most), track_record(2, "MODE1", most),
                                                  track_record(3, "MODE1", 1)},
                                                 "CHT2", read_bytes(fixture("multi_hs2448.chd"))));
    ASSERT_TRUE(PS1::chd_open_disc((s / "big.chd").string(), st, tracks, 0));
    EXPECT_TRUE(PS1::read_chd_raw(*st, 0, raw, nullptr));
    EXPECT_FALSE(PS1::read_chd_raw(*st, uint32_t(most) + 1, raw, nullptr)) << "frame 2^31 + 1";
    EXPECT_FALSE(PS1::read_chd_raw(*st, 0xFFFFFFFEu, raw, nullptr)) << "frame 2^32";
}
