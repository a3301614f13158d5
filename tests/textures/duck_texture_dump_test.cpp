#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <thread>

#include "runtime/textures/duck_texture_pack.h"
#include "runtime/textures/duck_texture_pack_internal.h"
#include "texture_fixtures.h"

namespace {

namespace fs = std::filesystem;
using texfix::TempDir;
using texfix::hex16;
using texfix::xxh_le;

// Python's own reading of a PNG: every chunk's CRC, the zlib stream, filter bytes; prints "w h <pixels hex>".
const char* kPngCheck = R"(import struct, sys, zlib
data = open(sys.argv[1], 'rb').read()
assert data[:8] == bytes([137, 80, 78, 71, 13, 10, 26, 10])
pos, idat, ihdr, end = 8, b'', None, False
while pos < len(data):
    n, kind = struct.unpack('>I4s', data[pos:pos + 8])
    body = data[pos + 8:pos + 8 + n]
    assert struct.unpack('>I', data[pos + 8 + n:pos + 12 + n])[0] == zlib.crc32(kind + body)
    if kind == b'IHDR': ihdr = struct.unpack('>IIBBBBB', body)
    if kind == b'IDAT': idat += body
    if kind == b'IEND': end = True
    pos += 12 + n
w, h, depth, colour = ihdr[0], ihdr[1], ihdr[2], ihdr[3]
assert end and depth == 8 and colour == 6
raw = zlib.decompress(idat)
assert len(raw) == h * (1 + 4 * w)
rows = [raw[r * (1 + 4 * w):(r + 1) * (1 + 4 * w)] for r in range(h)]
assert all(row[0] == 0 for row in rows)
print(w, h, b''.join(row[1:] for row in rows).hex())
)";

std::string python_png(const fs::path& png, const fs::path& scratch) {
    texfix::write_text(scratch / "check_png.py", kPngCheck);
    return texfix::run("python3 " + (scratch / "check_png.py").string() + " " + png.string() + " 2>&1");
}

// VRAM with a 16-entry palette at (0, 480) and a 4-bit texture upload at (64, 0), 4 words x 16 rows
// using indices 3..6 (and, when `special`, index 0 and 1 in the first word).
struct Scene {
    std::vector<uint16_t> vram = std::vector<uint16_t>(1024 * 512, 0);
    explicit Scene(bool special) {
        for (uint32_t i = 0; i < 16; ++i) vram[480 * 1024 + i] = uint16_t(0x0421 * i + 0x20);
        vram[480 * 1024 + 0] = 0;
        vram[480 * 1024 + 1] = 0x8000;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 4; ++x) {
                uint16_t w = 0;
                for (uint32_t n = 0; n < 4; ++n) w |= uint16_t(((x * 4 + n + y) % 4 + 3) << (4 * n));
                vram[y * 1024 + 64 + x] = w;
            }
        if (special) vram[64] = 0x1003;
    }
    uint64_t upload_hash() const {
        std::vector<uint16_t> words;
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 4; ++x) words.push_back(vram[y * 1024 + 64 + x]);
        return xxh_le(words.data(), words.size());
    }
    HdTextureDrawQuery query(uint8_t u0 = 0, uint8_t u1 = 15, uint8_t v0 = 0, uint8_t v1 = 15, uint16_t clut_x = 0) const {
        HdTextureDrawQuery q{};
        q.page_x = 64;
        q.u_min = u0;
        q.u_max = u1;
        q.v_min = v0;
        q.v_max = v1;
        q.clut_x = clut_x;
        q.clut_y = 480;
        q.vram = vram.data();
        q.vram_words = vram.size();
        return q;
    }
    void track(DuckTexturePack* pack) {
        ASSERT_EQ(duck_texture_pack_track_upload(pack, 64, 0, 4, 16, vram.data(), vram.size()), 1);
    }
    std::string name(const char* mode, uint32_t lo, uint32_t hi) const {
        return "texupload-" + std::string(mode) + "-" + hex16(upload_hash()) + "-" +
               hex16(xxh_le(&vram[480 * 1024], hi - lo + 1)) + "-4x16-0-0-16x16-P" + std::to_string(lo) + "-" +
               std::to_string(hi);
    }
    // The expected dump, from the hardware's 5-bit colours rounded to 8 bits.
    std::string expected_hex(bool semi) const {
        std::string hex;
        char b[3];
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t t = 0; t < 16; ++t) {
                const uint16_t c = vram[480 * 1024 + ((vram[y * 1024 + 64 + t / 4] >> (4 * (t % 4))) & 15)];
                const int rgb[3] = {c & 31, (c >> 5) & 31, (c >> 10) & 31};
                for (int v : rgb) {
                    std::snprintf(b, sizeof b, "%02x", int(std::lround(v * 255.0 / 31.0)));
                    hex += b;
                }
                std::snprintf(b, sizeof b, "%02x", c == 0 ? 0 : (c & 0x8000) && semi ? 143 : 255);
                hex += b;
            }
        return hex;
    }
};

struct Duck {
    DuckTexturePack* pack = nullptr;
    explicit Duck(const fs::path& root) { EXPECT_EQ(duck_texture_pack_create(root.c_str(), &pack, nullptr, 0), 1); }
    ~Duck() { duck_texture_pack_destroy(pack); }
    int dump(const HdTextureDrawQuery& q, int semi, std::string* message = nullptr) {
        char buffer[256] = "";
        const int r = duck_texture_pack_dump_draw(pack, &q, semi, buffer, sizeof buffer);
        if (message) *message = buffer;
        return r;
    }
    int flush(std::string* message = nullptr) {
        char buffer[256] = "";
        const int r = duck_texture_pack_flush_dumps(pack, buffer, sizeof buffer);
        if (message) *message = buffer;
        return r;
    }
};

std::vector<std::string> files_in(const fs::path& dir) {
    std::vector<std::string> names;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir, ec)) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

TEST(DuckDump, WritesEachTextureOnceAsAValidPng) {
    TempDir dir;
    Scene s(true);
    {
        Duck d(dir.path);
        s.track(d.pack);
        EXPECT_EQ(d.dump(s.query(0, 7, 0, 7), 0), 1);
        EXPECT_EQ(d.dump(s.query(8, 15, 0, 7), 0), 1);  // widens the same observation
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15), 0), 1);
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15), 0), 0);  // nothing new
        EXPECT_EQ(d.pack->observation_count, 1u);
        EXPECT_EQ(d.flush(), 1);
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15), 0), 1);  // a fresh observation, but the name was written
        EXPECT_EQ(d.flush(), 1);
        DuckTexturePackInfo info;
        duck_texture_pack_get_info(d.pack, &info);
        EXPECT_EQ(info.dumped_textures, 1u);
    }
    const std::string name = s.name("P4", 0, 6) + ".png";
    EXPECT_EQ(files_in(dir.path / "dumps"), std::vector<std::string>{name});
    const fs::path file = dir.path / "dumps" / name;
    EXPECT_EQ(fs::hard_link_count(file), 1u);  // the temporary name is gone
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(python_png(file, dir.path), "16 16 " + s.expected_hex(false) + "\n");

    // Destroying a pack writes what its draws saw.
    {
        Duck d(dir.path / "closing");
        s.track(d.pack);
        EXPECT_EQ(d.dump(s.query(), 0), 1);
        DuckTexturePackInfo info;
        duck_texture_pack_get_info(d.pack, &info);
        EXPECT_EQ(info.pending_dump_sources, 1u);
        EXPECT_EQ(info.pending_observations, 1u);
        EXPECT_EQ(info.snapshot_bytes, 4u * 16 * 2);
    }
    EXPECT_EQ(files_in(dir.path / "closing" / "dumps"), std::vector<std::string>{name});

    // An upload written over writes its texture and gives back its palette records.
    {
        Duck d(dir.path / "over");
        s.track(d.pack);
        EXPECT_EQ(d.dump(s.query(), 0), 1);
        duck_texture_pack_invalidate(d.pack, 64, 0, 1, 1);
        EXPECT_TRUE(d.pack->sources.empty());
        EXPECT_EQ(d.pack->observation_count, 0u);
        EXPECT_EQ(d.flush(), 1);
    }
    EXPECT_EQ(files_in(dir.path / "over" / "dumps"), std::vector<std::string>{name});
}

// While dumping runs, every 256th draw (at most once a second) writes what
// has been seen so far and keeps it for later widening.
TEST(DuckDump, CheckpointsWriteWhileDumpingRuns) {
    TempDir dir;
    Scene s(true);
    Duck d(dir.path);
    s.track(d.pack);
    auto pending = [&] {
        DuckTexturePackInfo info;
        duck_texture_pack_get_info(d.pack, &info);
        return info.pending_dump_sources;
    };
    d.pack->next_checkpoint = std::chrono::steady_clock::now();  // the pack's first second has passed
    EXPECT_EQ(d.dump(s.query(), 0), 1);
    for (int draw = 2; draw < 256; ++draw) EXPECT_EQ(d.dump(s.query(), 0), 0);
    EXPECT_EQ(pending(), 1u);
    EXPECT_EQ(d.dump(s.query(), 0), 0);  // the 256th draw
    EXPECT_EQ(pending(), 0u);
    EXPECT_EQ(d.dump(s.query(), 0), 0);
    EXPECT_EQ(pending(), 0u) << "a use that adds nothing calls for no write";
    EXPECT_EQ(d.pack->observation_count, 1u) << "a checkpoint keeps what it wrote";

    // A use that adds something calls for another write, but not within the same second.
    EXPECT_EQ(d.dump(s.query(), 1), 1);
    for (int draw = 258; draw <= 512; ++draw) d.dump(s.query(), 0);
    EXPECT_EQ(pending(), 1u);

    const fs::path file = dir.path / "dumps" / (s.name("P4", 0, 6) + ".png");
    for (int i = 0; i < 400 && !fs::exists(file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_TRUE(fs::exists(file));

    // A new pack's first checkpoint waits for its first second to pass.
    const auto start = std::chrono::steady_clock::now();
    Duck fresh(dir.path / "fresh");
    s.track(fresh.pack);
    auto fresh_pending = [&] {
        DuckTexturePackInfo info;
        duck_texture_pack_get_info(fresh.pack, &info);
        return info.pending_dump_sources;
    };
    for (int draw = 1; draw <= 256; ++draw) fresh.dump(s.query(), 0);
    if (std::chrono::steady_clock::now() < start + std::chrono::seconds(1)) {
        EXPECT_EQ(fresh_pending(), 1u);
    }
    std::this_thread::sleep_until(start + std::chrono::milliseconds(1100));
    for (int draw = 257; draw <= 512; ++draw) fresh.dump(s.query(), 0);
    EXPECT_EQ(fresh_pending(), 0u);
}

// A page snapshot goes with a write into its page or into the palette it was drawn with, and stays
// through writes beside them.
TEST(DuckDump, PageSnapshotsGoWithWritesIntoTheirPageOrPalette) {
    const Scene s(false);
    struct Case {
        uint32_t x, y;
        bool dropped;
    };
    for (const Case& c : {Case{64, 0, true}, Case{127, 255, true}, Case{128, 0, false}, Case{64, 256, false},
                          Case{63, 0, false}, Case{15, 480, true}, Case{16, 480, false}, Case{0, 481, false}}) {
        TempDir dir;
        texfix::write_text(dir.path / "config.yaml", "DumpTexturePages: true\n");
        Duck d(dir.path);
        ASSERT_EQ(d.dump(s.query(), 0), 1);
        ASSERT_EQ(d.pack->page_sources.size(), 1u);
        const uint64_t revision = duck_texture_pack_revision(d.pack);
        duck_texture_pack_invalidate(d.pack, c.x, c.y, 1, 1);
        EXPECT_EQ(d.pack->page_sources.empty(), c.dropped) << c.x << "," << c.y;
        EXPECT_EQ(duck_texture_pack_revision(d.pack) != revision, c.dropped) << c.x << "," << c.y;
        // A snapshot written over is written out and let go at once.
        EXPECT_EQ(d.pack->sources.empty(), c.dropped) << c.x << "," << c.y;
        EXPECT_EQ(d.pack->snapshot_bytes, c.dropped ? 0u : 64u * 256 * 2) << c.x << "," << c.y;
        EXPECT_EQ(d.pack->observation_count, c.dropped ? 0u : 1u) << c.x << "," << c.y;
    }
    // An upload written over elsewhere lets go of its own snapshot only.
    TempDir dir;
    texfix::write_text(dir.path / "config.yaml", "DumpTexturePages: true\n");
    Duck d(dir.path);
    ASSERT_EQ(d.dump(s.query(), 0), 1);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 600, 300, 1, 1, s.vram.data(), s.vram.size()), 1);
    duck_texture_pack_invalidate(d.pack, 600, 300, 1, 1);
    EXPECT_EQ(d.pack->page_sources.size(), 1u);
    ASSERT_EQ(d.pack->sources.size(), 1u);
    EXPECT_TRUE(d.pack->sources[0]->page);
    EXPECT_EQ(d.pack->snapshot_bytes, 64u * 256 * 2);
}

TEST(DuckDump, ExistingFilesAreNeverReplaced) {
    TempDir dir;
    Scene s(true);
    const fs::path file = dir.path / "dumps" / (s.name("P4", 0, 6) + ".png");
    texfix::write_text(file, "the author's file");
    Duck d(dir.path);
    s.track(d.pack);
    EXPECT_EQ(d.dump(s.query(), 0), 1);
    std::string message;
    EXPECT_EQ(d.flush(&message), 1) << message;
    std::ifstream in(file);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "the author's file");
    EXPECT_EQ(files_in(dir.path / "dumps").size(), 1u);
}

TEST(DuckDump, PalettesSemiTransparencyThresholdsAndRanges) {
    TempDir dir;
    Scene s(true);
    for (uint32_t i = 0; i < 16; ++i) s.vram[480 * 1024 + 16 + i] = uint16_t(0x7C00 | i);  // a second palette
    s.vram[480 * 1024 + 16] = 0;
    s.vram[480 * 1024 + 17] = 0x8000;
    {
        Duck d(dir.path);
        s.track(d.pack);
        EXPECT_EQ(d.dump(s.query(0, 11, 0, 15), 0), 1);   // 12 texels wide: recorded, under the threshold
        EXPECT_EQ(d.flush(), 1);
        EXPECT_TRUE(files_in(dir.path / "dumps").empty());
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15, 16), 1), 1);  // second palette, semi-transparent
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15, 0), 0), 1);
        EXPECT_EQ(d.flush(), 1);
    }
    const auto names = files_in(dir.path / "dumps");
    ASSERT_EQ(names.size(), 2u);
    const std::string semi_name = "texupload-STP4-" + hex16(s.upload_hash()) + "-" +
                                  hex16(xxh_le(&s.vram[480 * 1024 + 16], 7)) + "-4x16-0-0-16x16-P0-6.png";
    EXPECT_NE(std::find(names.begin(), names.end(), semi_name), names.end());
    // Index 1 is 0x8000: opaque black in the plain dump, alpha 143 in the semi-transparent one.
    const std::string semi_png = python_png(dir.path / "dumps" / semi_name, dir.path);
    EXPECT_EQ(semi_png.substr(6 + 8, 8), "00000000");  // texel 1: index 0, the colour word 0
    EXPECT_EQ(semi_png.substr(6 + 3 * 8, 8), "0000008f");  // texel 3: index 1, 0x8000
    EXPECT_EQ(semi_png.substr(6 + 6, 2), "ff") << "texel 0: index 3, a colour without the top bit stays opaque";
    const std::string plain = python_png(dir.path / "dumps" / (s.name("P4", 0, 6) + ".png"), dir.path);
    EXPECT_EQ(plain.substr(6 + 3 * 8, 8), "000000ff");

    // Only indices 3..6: the range is 3..6 and its hash covers palette entries 0..3.
    TempDir reduced;
    Scene r(false);
    {
        Duck d(reduced.path);
        r.track(d.pack);
        EXPECT_EQ(d.dump(r.query(), 0), 1);
        EXPECT_EQ(d.flush(), 1);
    }
    EXPECT_EQ(files_in(reduced.path / "dumps"), std::vector<std::string>{r.name("P4", 3, 6) + ".png"});

    // 16-bit draws are not dumped by default, but they mark the upload used.
    TempDir c16;
    Duck d(c16.path);
    r.track(d.pack);
    HdTextureDrawQuery q = r.query(0, 3);
    q.depth = 2;
    EXPECT_EQ(d.dump(q, 0), 0);
    EXPECT_TRUE(d.pack->uploads[0].source->used);
}

// An upload grown from rows written one after another dumps as the whole; one that cannot be
// snapshot whole any more is not tracked.
TEST(DuckTracking, GrownUploadsDumpWhole) {
    TempDir dir;
    const Scene s(true);
    texfix::write_text(dir.path / "config.yaml", "MaxVRAMWriteCoalesceHeight: 8\n");
    {
        Duck d(dir.path);
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 64, 0, 4, 8, s.vram.data(), s.vram.size()), 1);
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 64, 8, 4, 8, s.vram.data(), s.vram.size()), 1);
        ASSERT_EQ(d.pack->uploads.size(), 1u);
        EXPECT_EQ(d.dump(s.query(), 0), 1);
        EXPECT_EQ(d.flush(), 1);
        d.pack->hash_cache_bytes = 4 * 16 * 2 - 1;
        duck_texture_pack_reset_tracking(d.pack);
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 64, 0, 4, 8, s.vram.data(), s.vram.size()), 1);
        EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 64, 8, 4, 8, s.vram.data(), s.vram.size()), 0);
        EXPECT_TRUE(d.pack->uploads.empty());
        EXPECT_TRUE(d.pack->sources.empty());
        duck_texture_pack_reset_dump(d.pack);
    }
    EXPECT_EQ(files_in(dir.path / "dumps"), std::vector<std::string>{s.name("P4", 0, 6) + ".png"});
}

// A copy taken as a write into an upload first writes what draws saw of it, as it was; the upload
// tracked again at the copy's end is a new texture. While dumps cannot be written the copy is not
// followed.
TEST(DuckTracking, CopiesWriteWhatWasSeenBeforeThem) {
    TempDir dir;
    Scene s(true);
    texfix::write_text(dir.path / "config.yaml", "ConvertCopiesToWrites: true\n");
    const std::string before = s.name("P4", 0, 6) + ".png";
    {
        Duck d(dir.path);
        s.track(d.pack);
        EXPECT_EQ(d.dump(s.query(), 0), 1);
        ASSERT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 300, 65, 5, 1, 1, s.vram.data(), s.vram.size()), 1);
        EXPECT_EQ(d.pack->observation_count, 0u);
        s.vram[5 * 1024 + 65] = 0x4444;
        ASSERT_EQ(duck_texture_pack_end_copy(d.pack, s.vram.data(), s.vram.size()), 1);
        EXPECT_EQ(d.flush(), 1);
        EXPECT_EQ(files_in(dir.path / "dumps"), std::vector<std::string>{before});
        EXPECT_EQ(d.dump(s.query(), 0), 1);
        EXPECT_EQ(d.flush(), 1);
        EXPECT_EQ(files_in(dir.path / "dumps").size(), 2u);

        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15, 16), 0), 1);
        {
            std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
            d.pack->worker.error = "cannot write texture dump PNG";
        }
        EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 300, 65, 5, 1, 1, s.vram.data(), s.vram.size()), 0);
        EXPECT_EQ(duck_texture_pack_end_copy(d.pack, s.vram.data(), s.vram.size()), 0);
        duck_texture_pack_reset_dump(d.pack);
    }
}

// An empty copy changes nothing.
TEST(DuckTracking, EmptyCopiesChangeNothing) {
    Scene s(true);
    TempDir dir;
    texfix::write_text(dir.path / "config.yaml", "ConvertCopiesToWrites: true\n");
    Duck d(dir.path);
    s.track(d.pack);
    EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 300, 65, 5, 0, 1, s.vram.data(), s.vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_begin_copy(d.pack, 0, 300, 65, 5, 1, 0, s.vram.data(), s.vram.size()), 0);
    EXPECT_EQ(duck_texture_pack_end_copy(d.pack, s.vram.data(), s.vram.size()), 0);
    EXPECT_EQ(d.pack->uploads.size(), 1u);
}

// A reset forgets the page snapshots: a draw after it snapshots the page again as it is then.
TEST(DuckTracking, ResetTakesNewPageSnapshots) {
    TempDir dir;
    Scene s(true);
    texfix::write_text(dir.path / "config.yaml", "DumpTexturePages: true\n");
    {
        Duck d(dir.path);
        EXPECT_EQ(d.dump(s.query(), 0), 1);
        duck_texture_pack_reset_tracking(d.pack);
        EXPECT_TRUE(d.pack->page_sources.empty());
        EXPECT_TRUE(d.pack->sources.empty());
        EXPECT_EQ(d.pack->observation_count, 0u);
        s.vram[64] = 0x1004;
        EXPECT_EQ(d.dump(s.query(), 0), 1);
        EXPECT_EQ(d.pack->observation_count, 1u);
        EXPECT_EQ(d.flush(), 1);
    }
    EXPECT_EQ(files_in(dir.path / "dumps").size(), 2u);
}

// The key of the one texture a pack of this configuration writes for a draw (empty when none is written).
struct Written {
    std::string name;
    DuckTextureKey key{};
    fs::path path;
    std::string png() const { return python_png(path, path.parent_path().parent_path()); }  // "w h <pixels hex>"
};
Written dump_one(const fs::path& root, const std::string& config, const Scene& s, const HdTextureDrawQuery& q,
                 int semi, uint32_t pending_observations = 1) {
    texfix::write_text(root / "config.yaml", config);
    {
        Duck d(root);
        EXPECT_EQ(duck_texture_pack_track_upload(d.pack, 64, 0, 4, 16, s.vram.data(), s.vram.size()), 1);
        EXPECT_EQ(d.dump(q, semi), pending_observations ? 1 : 0);
        EXPECT_EQ(d.pack->observation_count, pending_observations);
        EXPECT_EQ(d.flush(), 1);
    }
    Written w;
    const auto names = files_in(root / "dumps");
    EXPECT_LE(names.size(), 1u);
    if (names.size() != 1) return w;
    w.name = names[0];
    EXPECT_TRUE(w.name.ends_with(".png")) << w.name;
    EXPECT_EQ(duck_texture_parse_name(w.name.substr(0, w.name.size() - 4).c_str(), &w.key), 1) << w.name;
    w.path = root / "dumps" / w.name;
    return w;
}

std::string texel_hex(const std::string& png, uint32_t index) {
    const size_t pixels = png.find(' ', png.find(' ') + 1) + 1;
    return png.substr(pixels + index * 8, 8);
}

// What the options change in a dump: the palette range, alpha, 16-bit and 8-bit draws, the size
// thresholds, page snapshots whole or in part, and palettes the hardware cannot hold.
TEST(DuckDump, OptionsShapeWhatIsWritten) {
    TempDir dir;
    Scene s(true);
    for (uint32_t i = 0; i < 16; ++i) s.vram[480 * 1024 + 1008 + i] = uint16_t(0x1000 + i);
    const uint64_t upload = s.upload_hash();
    auto palette = [&](uint32_t x, uint32_t count) { return xxh_le(&s.vram[480 * 1024 + x], count); };

    // The whole palette, however few entries the texture uses.
    Written w = dump_one(dir.path / "whole", "ReducePaletteRange: false\n", s, s.query(), 0);
    EXPECT_EQ(w.name, s.name("P4", 0, 15) + ".png");
    // Forced alpha: opaque everywhere, and no semi-transparent name.
    w = dump_one(dir.path / "alpha", "DumpTextureForceAlphaChannel: true\n", s, s.query(), 1);
    EXPECT_EQ(w.name, s.name("P4", 0, 6) + ".png");
    const std::string alpha = w.png();
    EXPECT_EQ(texel_hex(alpha, 1), "000000ff");
    EXPECT_EQ(texel_hex(alpha, 3), "000000ff");
    // 16-bit draws when asked for: the words' own colours, no palette.
    HdTextureDrawQuery c16 = s.query(0, 3);
    c16.depth = 2;
    w = dump_one(dir.path / "c16", "DumpC16Textures: true\nDumpTextureWidthThreshold: 4\n", s, c16, 0);
    EXPECT_EQ(w.name, "texupload-C16-" + hex16(upload) + "-4x16-0-0-4x16.png");
    const std::string direct = w.png();
    EXPECT_EQ(direct.substr(0, 5), "4 16 ");
    EXPECT_EQ(texel_hex(direct, 0), "190021ff");  // 0x1003: red 3, blue 4
    // Whole pages apply to page snapshots only: an upload's part stays the part drawn.
    w = dump_one(dir.path / "fullupload", "DumpFullTexturePages: true\nDumpTextureWidthThreshold: 8\n", s, s.query(0, 7), 0);
    EXPECT_EQ(w.name, "texupload-P4-" + hex16(upload) + "-" + hex16(palette(0, 7)) + "-4x16-0-0-8x16-P0-6.png");
    // 8-bit: two texels a word; the range runs from the lowest to the highest index used.
    for (uint32_t i = 16; i < 256; ++i) s.vram[480 * 1024 + i] = uint16_t(i * 97 + 1);
    HdTextureDrawQuery p8 = s.query(0, 7);
    p8.depth = 1;
    uint32_t lo = 255, hi = 0;
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t x = 0; x < 4; ++x)
            for (uint32_t shift : {0u, 8u}) {
                lo = std::min<uint32_t>(lo, (s.vram[y * 1024 + 64 + x] >> shift) & 255);
                hi = std::max<uint32_t>(hi, (s.vram[y * 1024 + 64 + x] >> shift) & 255);
            }
    ASSERT_EQ(lo, 3u);
    w = dump_one(dir.path / "p8", "DumpTextureWidthThreshold: 8\n", s, p8, 0);
    EXPECT_EQ(w.name, "texupload-P8-" + hex16(upload) + "-" + hex16(palette(0, hi - lo + 1)) + "-4x16-0-0-8x16-P3-" +
                          std::to_string(hi) + ".png");
    std::string p8_hex = "8 16 ";
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t t = 0; t < 8; ++t) {
            const uint16_t c = s.vram[480 * 1024 + ((s.vram[y * 1024 + 64 + t / 2] >> (8 * (t % 2))) & 255)];
            char b[9];
            std::snprintf(b, sizeof b, "%02x%02x%02x%02x", int(std::lround((c & 31) * 255.0 / 31.0)),
                          int(std::lround(((c >> 5) & 31) * 255.0 / 31.0)), int(std::lround(((c >> 10) & 31) * 255.0 / 31.0)),
                          c == 0 ? 0 : 255);
            p8_hex += b;
        }
    EXPECT_EQ(w.png(), p8_hex + "\n");
    // The whole palette of an 8-bit draw is its 256 entries.
    w = dump_one(dir.path / "p8whole", "DumpTextureWidthThreshold: 8\nReducePaletteRange: false\n", s, p8, 0);
    EXPECT_EQ(w.name, "texupload-P8-" + hex16(upload) + "-" + hex16(palette(0, 256)) + "-4x16-0-0-8x16-P0-255.png");
    // A palette at VRAM's right edge holds 16 entries: the range stops at the last of them.
    p8.clut_x = 1008;
    w = dump_one(dir.path / "edge", "DumpTextureWidthThreshold: 8\n", s, p8, 0);
    EXPECT_EQ(w.name, "texupload-P8-" + hex16(upload) + "-" + hex16(palette(1008, 13)) + "-4x16-0-0-8x16-P3-15.png");
    // Two draws inside the upload widen one record to the box around both.
    {
        texfix::write_text(dir.path / "inner" / "config.yaml", "DumpTextureWidthThreshold: 8\nDumpTextureHeightThreshold: 8\n");
        Duck d(dir.path / "inner");
        s.track(d.pack);
        EXPECT_EQ(d.dump(s.query(4, 7, 4, 7), 0), 1);
        EXPECT_EQ(d.dump(s.query(8, 11, 8, 11), 0), 1);
        EXPECT_EQ(d.dump(s.query(4, 11, 4, 11), 0), 0);
    }
    const std::string inner = "texupload-P4-" + hex16(upload) + "-" + hex16(palette(0, 4)) + "-4x16-4-4-8x8-P3-6.png";
    EXPECT_EQ(files_in(dir.path / "inner" / "dumps"), std::vector<std::string>{inner});
    std::string inner_hex = "8 8 ";
    for (uint32_t y = 4; y < 12; ++y)
        for (uint32_t t = 4; t < 12; ++t) {
            const uint16_t c = s.vram[480 * 1024 + ((s.vram[y * 1024 + 64 + t / 4] >> (4 * (t % 4))) & 15)];
            char b[9];
            std::snprintf(b, sizeof b, "%02x%02x%02x%02x", int(std::lround((c & 31) * 255.0 / 31.0)),
                          int(std::lround(((c >> 5) & 31) * 255.0 / 31.0)), int(std::lround(((c >> 10) & 31) * 255.0 / 31.0)),
                          c == 0 ? 0 : 255);
            inner_hex += b;
        }
    EXPECT_EQ(python_png(dir.path / "inner" / "dumps" / inner, dir.path), inner_hex + "\n");
    // Index 0 alone is a range of one entry; indices past a short palette end at its last entry.
    {
        Scene blank(false);
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 4; ++x) blank.vram[y * 1024 + 64 + x] = 0;
        w = dump_one(dir.path / "one", "", blank, blank.query(), 0);
        EXPECT_EQ(w.name, "texupload-P4-" + hex16(blank.upload_hash()) + "-" +
                              hex16(xxh_le(&blank.vram[480 * 1024], 1)) + "-4x16-0-0-16x16-P0-0.png");
        Scene high(false);
        for (uint32_t i = 0; i < 16; ++i) high.vram[480 * 1024 + 1008 + i] = uint16_t(0x1000 + i);
        HdTextureDrawQuery q = high.query(0, 7, 0, 15, 1008);
        q.depth = 1;
        w = dump_one(dir.path / "past", "DumpTextureWidthThreshold: 8\n", high, q, 0);
        EXPECT_EQ(w.name, "texupload-P8-" + hex16(high.upload_hash()) + "-" +
                              hex16(xxh_le(&high.vram[480 * 1024 + 1008], 1)) + "-4x16-0-0-8x16-P15-15.png");
    }
    // The size thresholds are the least that is written.
    w = dump_one(dir.path / "short", "DumpTextureHeightThreshold: 17\n", s, s.query(), 0);
    EXPECT_EQ(w.name, "");
    w = dump_one(dir.path / "tall", "DumpTextureHeightThreshold: 16\nDumpTextureWidthThreshold: 16\n", s, s.query(), 0);
    EXPECT_EQ(w.name, s.name("P4", 0, 6) + ".png");
    // Pages: the part drawn, or the whole page when asked for.
    std::vector<uint16_t> page;
    for (uint32_t y = 0; y < 256; ++y) page.insert(page.end(), &s.vram[y * 1024 + 64], &s.vram[y * 1024 + 128]);
    w = dump_one(dir.path / "page", "DumpTexturePages: true\n", s, s.query(), 0);
    EXPECT_EQ(w.name, "texpage-P4-" + hex16(upload) + "-" + hex16(palette(0, 7)) + "-64x256-0-0-16x16-P0-6.png");
    w = dump_one(dir.path / "full", "DumpTexturePages: true\nDumpFullTexturePages: true\n", s, s.query(), 0);
    EXPECT_EQ(w.name, "texpage-P4-" + hex16(xxh_le(page.data(), page.size())) + "-" + hex16(palette(0, 7)) +
                          "-64x256-0-0-256x256-P0-6.png");
    EXPECT_EQ(w.png().substr(0, 8), "256 256 ");
    // A palette off the 16-word grid, or below VRAM, is not recorded.
    w = dump_one(dir.path / "offgrid", "", s, s.query(0, 15, 0, 15, 8), 0, 0);
    EXPECT_EQ(w.name, "");
    HdTextureDrawQuery low = s.query();
    low.clut_y = 512;
    w = dump_one(dir.path / "low", "", s, low, 0, 0);
    EXPECT_EQ(w.name, "");
    HdTextureDrawQuery right = s.query();
    right.clut_x = 1024;
    w = dump_one(dir.path / "right", "", s, right, 0, 0);
    EXPECT_EQ(w.name, "");
}

// A draw adds to what its source has seen only with the same colour mode and palette at the same
// place; a page is snapshot once per palette; at most 8,192 records are held, the oldest source
// giving up its own (written out) to make room.
TEST(DuckDump, RecordsFollowPaletteAndPlaceWithinTheirBudget) {
    TempDir dir;
    Scene s(true);
    for (uint32_t i = 0; i < 16; ++i) s.vram[480 * 1024 + 16 + i] = s.vram[480 * 1024 + i];  // the same palette again
    {
        Duck d(dir.path / "same");
        s.track(d.pack);
        EXPECT_EQ(d.dump(s.query(), 0), 1);
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15, 16), 0), 1) << "the same colours elsewhere are recorded apart";
        EXPECT_EQ(d.pack->observation_count, 2u);
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15, 16), 0), 0);
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15, 16), 1), 1) << "seen semi-transparent now";
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15, 16), 1), 0);
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15, 16), 0), 0);
        EXPECT_EQ(d.pack->observation_count, 2u);
        EXPECT_EQ(d.flush(), 1);
    }
    // Another colour mode or other colours at the same place are recorded apart too.
    {
        Scene t(true);
        Duck d(dir.path / "changed");
        t.track(d.pack);
        EXPECT_EQ(d.dump(t.query(), 0), 1);
        t.vram[480 * 1024 + 3] ^= 0x0400;
        EXPECT_EQ(d.dump(t.query(), 0), 1);
        HdTextureDrawQuery p8 = t.query(0, 7);
        p8.depth = 1;
        EXPECT_EQ(d.dump(p8, 0), 1);
        EXPECT_EQ(d.pack->observation_count, 3u);
        // At VRAM's right edge both modes read the same 16 entries: still two records.
        p8.clut_x = 1008;
        EXPECT_EQ(d.dump(p8, 0), 1);
        EXPECT_EQ(d.dump(t.query(0, 15, 0, 15, 1008), 0), 1);
        EXPECT_EQ(d.pack->observation_count, 5u);
    }
    // An upload below the page's top: its texels are counted from its own corner.
    {
        Scene t(true);
        std::vector<uint16_t> moved(1024 * 512, 0);
        for (uint32_t i = 0; i < 16; ++i) moved[480 * 1024 + i] = t.vram[480 * 1024 + i];
        for (uint32_t y = 0; y < 16; ++y)
            for (uint32_t x = 0; x < 4; ++x) moved[(y + 16) * 1024 + 64 + x] = t.vram[y * 1024 + 64 + x];
        Duck d(dir.path / "lower");
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 64, 16, 4, 16, moved.data(), moved.size()), 1);
        HdTextureDrawQuery q = t.query(0, 15, 16, 31);
        q.vram = moved.data();
        EXPECT_EQ(d.dump(q, 0), 1);
        EXPECT_EQ(d.flush(), 1);
    }
    EXPECT_EQ(files_in(dir.path / "lower" / "dumps"), std::vector<std::string>{s.name("P4", 0, 6) + ".png"});

    // The same texture, once plain and once semi-transparent (each written once).
    const std::string plain = s.name("P4", 0, 6) + ".png";
    EXPECT_EQ(files_in(dir.path / "same" / "dumps"), (std::vector<std::string>{plain, "texupload-ST" + plain.substr(10)}));

    {
        texfix::write_text(dir.path / "pages" / "config.yaml", "DumpTexturePages: true\n");
        Duck d(dir.path / "pages");
        EXPECT_EQ(d.dump(s.query(), 0), 1);
        EXPECT_EQ(d.dump(s.query(0, 7), 0), 0);
        EXPECT_EQ(d.pack->page_sources.size(), 1u);
        EXPECT_EQ(d.dump(s.query(0, 15, 0, 15, 16), 0), 1);
        EXPECT_EQ(d.pack->page_sources.size(), 2u) << "another palette, another snapshot";
        HdTextureDrawQuery other = s.query();
        other.page_y = 256;
        EXPECT_EQ(d.dump(other, 0), 1);
        other = s.query();
        other.page_x = 128;
        EXPECT_EQ(d.dump(other, 0), 1);
        other = s.query(0, 7);
        other.depth = 1;
        EXPECT_EQ(d.dump(other, 0), 1);
        EXPECT_EQ(d.pack->page_sources.size(), 5u);
        other.depth = 2;
        other.clut_x = 32;
        d.pack->config.DumpC16Textures = true;
        EXPECT_EQ(d.dump(other, 0), 1);
        other.clut_x = 48;
        EXPECT_EQ(d.dump(other, 0), 0) << "a 16-bit page has no palette";
        EXPECT_EQ(d.pack->page_sources.size(), 6u);
        // A snapshot that does not fit the budget fails the draw with the reason.
        d.pack->hash_cache_bytes = 256 * 256 * 2 - 1;
        std::string message;
        other.page_x = 256;
        EXPECT_EQ(d.dump(other, 0, &message), -1);
        EXPECT_EQ(message, "upload snapshot exceeds bounded authoring budget");
        duck_texture_pack_reset_dump(d.pack);
    }

    // 8,193 palettes, each drawn over a texture too small to write: the last finds no room until the
    // oldest source with records lets go of them.
    for (uint32_t i = 0; i < 256 * 1024; ++i) s.vram[256 * 1024 + i] = uint16_t(i);
    Duck d(dir.path / "budget");
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 300, 0, 1, 1, s.vram.data(), s.vram.size()), 1);  // never drawn
    s.track(d.pack);
    ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 200, 0, 1, 1, s.vram.data(), s.vram.size()), 1);
    ASSERT_EQ(d.dump(s.query(0, 3), 0), 1);
    HdTextureDrawQuery word = s.query();
    word.page_x = 192;
    word.u_min = 32;
    word.u_max = 35;
    word.v_max = 0;
    auto draw_word = [&](uint32_t n) {
        word.clut_x = uint16_t(n % 64 * 16);
        word.clut_y = uint16_t(256 + n / 64);
        return d.dump(word, 0);
    };
    for (uint32_t n = 0; n < 8191; ++n) ASSERT_EQ(draw_word(n), 1) << n;
    EXPECT_EQ(d.pack->observation_count, 8192u);
    ASSERT_EQ(d.pack->sources.size(), 3u);
    EXPECT_EQ(d.pack->sources[1]->observations.size(), 1u);
    ASSERT_EQ(draw_word(8191), 1);
    EXPECT_EQ(d.pack->observation_count, 8192u);
    EXPECT_TRUE(d.pack->sources[1]->observations.empty()) << "the oldest source with records gave them up";
    EXPECT_EQ(d.pack->sources[2]->observations.size(), 8192u);
    EXPECT_EQ(d.flush(), 1);
    EXPECT_TRUE(files_in(dir.path / "budget" / "dumps").empty());
}

// A pack that does not dump 16-bit textures writes none of those carried into it from one that does.
TEST(DuckDump, CarriedSixteenBitRecordsFollowTheReceivingPack) {
    TempDir dir;
    Scene s(true);
    texfix::write_text(dir.path / "a" / "config.yaml", "DumpC16Textures: true\nDumpTextureWidthThreshold: 4\n");
    texfix::write_text(dir.path / "b" / "config.yaml", "DumpTextureWidthThreshold: 4\n");
    Duck from(dir.path / "a");
    s.track(from.pack);
    HdTextureDrawQuery c16 = s.query(0, 3);
    c16.depth = 2;
    ASSERT_EQ(from.dump(c16, 0), 1);
    {
        Duck to(dir.path / "b");
        ASSERT_EQ(duck_texture_pack_copy_tracking(to.pack, from.pack), 1);
        EXPECT_EQ(to.pack->observation_count, 1u);
        EXPECT_EQ(to.flush(), 1);
    }
    EXPECT_TRUE(files_in(dir.path / "b" / "dumps").empty());
}

// Every 5-bit level becomes the nearest 8-bit one; a colour word's top bit is opaque in a plain dump.
TEST(DuckDump, DirectColoursKeepEveryLevel) {
    TempDir dir;
    std::vector<uint16_t> vram(1024 * 512, 0);
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t v = 0; v < 32; ++v) vram[y * 1024 + v] = uint16_t(v | (31 - v) << 5 | v << 10 | (y & 1) << 15);
    texfix::write_text(dir.path / "config.yaml", "DumpC16Textures: true\n");
    {
        Duck d(dir.path);
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 32, 16, vram.data(), vram.size()), 1);
        HdTextureDrawQuery q{};
        q.depth = 2;
        q.u_max = 31;
        q.v_max = 15;
        q.vram = vram.data();
        q.vram_words = vram.size();
        EXPECT_EQ(duck_texture_pack_dump_draw(d.pack, &q, 0, nullptr, 0), 1);
    }
    const auto names = files_in(dir.path / "dumps");
    ASSERT_EQ(names.size(), 1u);
    std::string hex = "32 16 ";
    char b[3];
    for (uint32_t y = 0; y < 16; ++y)
        for (uint32_t v = 0; v < 32; ++v) {
            for (uint32_t c : {v, 31 - v, v}) {
                std::snprintf(b, sizeof b, "%02x", int(std::lround(c * 255.0 / 31.0)));
                hex += b;
            }
            hex += "ff";
        }
    EXPECT_EQ(python_png(dir.path / "dumps" / names[0], dir.path), hex + "\n");
}

// Dumps written give their bytes back to the queue: a session that writes far more than the queue
// holds (here 36 MiB of pictures) never stalls.
TEST(DuckDump, WrittenDumpsMakeRoomForMore) {
    TempDir dir;
    auto vram = std::vector<uint16_t>(1024 * 512);
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 2654435761u >> 9);
    texfix::write_text(dir.path / "config.yaml", "DumpC16Textures: true\n");
    Duck d(dir.path);
    HdTextureDrawQuery q{};
    q.depth = 2;
    q.u_max = 255;
    q.v_max = 255;
    q.vram = vram.data();
    q.vram_words = vram.size();
    // Each whole-VRAM upload, drawn at two opposite corners, is one texture of 1024 x 512 (2 MiB).
    for (uint16_t k = 0; k < 18; ++k) {
        vram[0] = k;
        ASSERT_EQ(duck_texture_pack_track_upload(d.pack, 0, 0, 1024, 512, vram.data(), vram.size()), 1);
        ASSERT_EQ(d.dump(q, 0), 1);
        q.page_x = 768;
        q.page_y = 256;
        ASSERT_EQ(d.dump(q, 0), 1);
        q.page_x = 0;
        q.page_y = 0;
    }
    EXPECT_EQ(d.flush(), 1);
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(d.pack, &info);
    EXPECT_EQ(info.dumped_textures, 18u);
    EXPECT_EQ(files_in(dir.path / "dumps").size(), 18u);
}

// No pack or no draw is an error; a draw without a box in VRAM records nothing.
TEST(DuckDump, DrawsWithoutAPackOrABox) {
    TempDir dir;
    Scene s(true);
    Duck d(dir.path);
    s.track(d.pack);
    const HdTextureDrawQuery q = s.query();
    EXPECT_EQ(duck_texture_pack_dump_draw(nullptr, &q, 0, nullptr, 0), -1);
    EXPECT_EQ(duck_texture_pack_dump_draw(d.pack, nullptr, 0, nullptr, 0), -1);
    HdTextureDrawQuery odd = q;
    odd.page_x = 65;
    EXPECT_EQ(d.dump(odd, 0), 0);
    EXPECT_EQ(d.pack->observation_count, 0u);
}

TEST(DuckDump, AFailedWriteIsReportedUntilReset) {
    TempDir dir;
    texfix::write_text(dir.path / "dumps", "a file where the folder should be");
    texfix::write_text(dir.path / "replacements" / "texpage-C16-0123456789ABCDEF-256x256-0-0-16x16.gif", "gif");
    Scene s(true);
    Duck d(dir.path);
    s.track(d.pack);
    EXPECT_EQ(d.dump(s.query(), 0), 1);
    std::string message;
    EXPECT_EQ(d.flush(&message), -1);
    EXPECT_EQ(message.rfind("cannot create texture dump directory: ", 0), 0u) << message;
    EXPECT_EQ(d.dump(s.query(0, 7), 0, &message), -1);
    EXPECT_EQ(message.rfind("cannot create texture dump directory: ", 0), 0u);
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(d.pack, &info);
    // The pack's notes come first, then the dump failure.
    EXPECT_EQ(std::string(info.message).rfind("unsupported replacement image format; "
                                              "cannot create texture dump directory: ", 0), 0u)
        << info.message;

    fs::remove(dir.path / "dumps");
    duck_texture_pack_reset_dump(d.pack);
    EXPECT_EQ(d.dump(s.query(), 1), 1);
    EXPECT_EQ(d.flush(&message), 1) << message;
    EXPECT_EQ(files_in(dir.path / "dumps").size(), 1u);
}

// Carrying the tracking into another pack takes every snapshot with what draws saw in it: a pack of
// another folder owes its own dumps of them, one of the same folder shares what was written.
TEST(DuckTracking, CarryOverTakesSnapshotsAndWhatDrawsSaw) {
    TempDir dir;
    const Scene s(true);
    texfix::write_text(dir.path / "a" / "config.yaml", "DumpTexturePages: true\n");
    Duck from(dir.path / "a");
    ASSERT_EQ(duck_texture_pack_track_upload(from.pack, 64, 0, 4, 16, s.vram.data(), s.vram.size()), 1);
    ASSERT_EQ(from.dump(s.query(), 0), 1);
    ASSERT_EQ(duck_texture_pack_checkpoint_dumps(from.pack, nullptr, 0), 1);  // written, still remembered
    ASSERT_EQ(from.pack->sources.size(), 2u);
    const uint64_t bytes = (4u * 16 + 64 * 256) * 2;
    ASSERT_EQ(from.pack->snapshot_bytes, bytes);
    auto pending = [](DuckTexturePack* pack) {
        DuckTexturePackInfo info;
        duck_texture_pack_get_info(pack, &info);
        return std::pair{info.pending_dump_sources, info.pending_observations};
    };
    EXPECT_EQ(pending(from.pack), (std::pair<uint64_t, uint64_t>{0, 0}));

    Duck other(dir.path / "b");
    other.pack->hash_cache.push_back(duck_pack::RectHash{0, 0, 1, 1, 1, nullptr});
    other.pack->match_cache.push_back(duck_pack::MatchCache{});
    other.pack->copy_pending = true;
    const uint64_t revision = duck_texture_pack_revision(other.pack);
    ASSERT_EQ(duck_texture_pack_copy_tracking(other.pack, from.pack), 1);
    ASSERT_EQ(other.pack->uploads.size(), 1u);
    EXPECT_EQ(other.pack->uploads[0].rect.x, 64u);
    EXPECT_EQ(other.pack->uploads[0].rect.height, 16u);
    ASSERT_EQ(other.pack->page_sources.size(), 1u);
    EXPECT_EQ(other.pack->page_sources[0].source->rect.width, 64u);
    ASSERT_EQ(other.pack->sources.size(), 2u);
    EXPECT_EQ(other.pack->sources[1], other.pack->page_sources[0].source);
    EXPECT_NE(other.pack->sources[1], from.pack->page_sources[0].source);
    EXPECT_EQ(other.pack->snapshot_bytes, bytes);
    EXPECT_EQ(other.pack->observation_count, 1u);
    EXPECT_EQ(pending(other.pack), (std::pair<uint64_t, uint64_t>{1, 1})) << "another folder owes its own dump";
    EXPECT_NE(other.pack->dump_history, from.pack->dump_history);
    EXPECT_GT(duck_texture_pack_revision(other.pack), revision);
    EXPECT_TRUE(other.pack->hash_cache.empty());
    EXPECT_TRUE(other.pack->match_cache.empty());
    EXPECT_FALSE(other.pack->copy_pending);
    EXPECT_EQ(other.flush(), 1);
    EXPECT_EQ(from.flush(), 1);
    const auto written = files_in(dir.path / "a" / "dumps");
    ASSERT_EQ(written.size(), 1u);
    EXPECT_TRUE(written[0].starts_with("texpage-P4-")) << written[0];
    EXPECT_EQ(files_in(dir.path / "b" / "dumps"), written);

    // The same folder: what was written is shared, nothing is owed again.
    ASSERT_EQ(duck_texture_pack_track_upload(from.pack, 64, 0, 4, 16, s.vram.data(), s.vram.size()), 1);
    ASSERT_EQ(from.dump(s.query(), 0), 1);
    ASSERT_EQ(duck_texture_pack_checkpoint_dumps(from.pack, nullptr, 0), 1);
    Duck again(dir.path / "a");
    ASSERT_EQ(duck_texture_pack_copy_tracking(again.pack, from.pack), 1);
    EXPECT_EQ(again.pack->observation_count, 1u);
    EXPECT_EQ(pending(again.pack), (std::pair<uint64_t, uint64_t>{0, 0}));
    EXPECT_EQ(again.pack->dump_history, from.pack->dump_history);

    // Into itself: nothing changes.
    const uint64_t own = duck_texture_pack_revision(from.pack);
    EXPECT_EQ(duck_texture_pack_copy_tracking(from.pack, from.pack), 1);
    EXPECT_EQ(duck_texture_pack_revision(from.pack), own);
    EXPECT_EQ(from.pack->sources.size(), 2u);

    // Snapshots larger than the receiving pack's budget are refused; exactly the budget is taken.
    Duck small(dir.path / "c");
    small.pack->hash_cache_bytes = bytes - 1;
    EXPECT_EQ(duck_texture_pack_copy_tracking(small.pack, from.pack), 0);
    EXPECT_TRUE(small.pack->sources.empty());
    small.pack->hash_cache_bytes = bytes;
    EXPECT_EQ(duck_texture_pack_copy_tracking(small.pack, from.pack), 1);
    EXPECT_EQ(small.pack->sources.size(), 2u);

    // A pack whose own dumps cannot be written keeps its tracking.
    texfix::write_text(dir.path / "d" / "dumps", "a file where the folder should be");
    Duck failing(dir.path / "d");
    ASSERT_EQ(duck_texture_pack_track_upload(failing.pack, 64, 0, 4, 16, s.vram.data(), s.vram.size()), 1);
    ASSERT_EQ(failing.dump(s.query(), 0), 1);
    EXPECT_EQ(duck_texture_pack_copy_tracking(failing.pack, from.pack), 0);
    EXPECT_TRUE(failing.pack->page_sources.empty());
    EXPECT_EQ(failing.pack->sources.size(), 1u);
    duck_texture_pack_reset_dump(failing.pack);
}

int wait_decoded(DuckTexturePack* pack, uint64_t n) {
    for (int i = 0; i < 2000; ++i) {
        const int r = duck_texture_pack_request_decode(pack, n);
        if (r != 0) return r;
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return 0;
}

std::string c16_name(int i) {
    return "texupload-C16-" + hex16(uint64_t(i) + 1) + "-32x32-0-0-32x32";
}

TEST(DuckDecode, RequestsAcquireAndEvict) {
    TempDir dir;
    const fs::path rep = dir.path / "replacements";
    texfix::write_file(rep / (c16_name(0) + ".png"), texfix::png_rgba(320, 480));  // 600 KiB decoded
    texfix::write_file(rep / (c16_name(1) + ".webp"), texfix::webp_lossless(320, 480, texfix::pattern(320, 480)));
    texfix::write_file(rep / (c16_name(2) + ".png"), {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A, 0, 0});
    texfix::write_file(rep / (c16_name(3) + ".png"), texfix::png_rgba(2, 2));
    texfix::write_file(rep / "zz" / (c16_name(3) + ".jpg"), texfix::jpeg(2, 2));
    Duck d(dir.path);
    ASSERT_EQ(d.pack->entries.size(), 4u);
    EXPECT_EQ(duck_texture_pack_request_decode(d.pack, 0), -1);
    EXPECT_EQ(duck_texture_pack_request_decode(d.pack, 5), -1);
    EXPECT_EQ(duck_texture_pack_request_decode(d.pack, 4), -1);  // ambiguous
    duck_texture_pack_set_decode_budget(d.pack, 1 << 20);
    EXPECT_EQ(duck_texture_pack_request_decode(d.pack, 1), 0);
    ASSERT_EQ(wait_decoded(d.pack, 1), 1);
    DuckTexturePixels first;
    ASSERT_EQ(duck_texture_pack_acquire_decoded(d.pack, 1, &first), 1);
    EXPECT_EQ(first.width, 320u);
    EXPECT_EQ(first.height, 480u);
    EXPECT_EQ(first.stride, 320u * 4);
    ASSERT_EQ(wait_decoded(d.pack, 2), 1);  // the second evicts the first
    DuckTexturePixels again;
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 1, &again), 0);
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 2, &again), 1);
    EXPECT_EQ(std::memcmp(again.pixels, texfix::pattern(320, 480).data(), again.stride * again.height), 0);
    EXPECT_EQ(std::memcmp(first.pixels, texfix::pattern(320, 480).data(), first.stride * first.height), 0);
    duck_texture_pixels_release(&first);
    duck_texture_pixels_release(&again);
    EXPECT_EQ(wait_decoded(d.pack, 3), -1);
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 3, &again), -1);
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(d.pack, &info);
    EXPECT_EQ(info.decoded_images, 2u);
    EXPECT_EQ(info.decode_evictions, 1u);
    EXPECT_EQ(info.decoded_bytes, 320u * 480 * 4);
    duck_texture_pack_set_decode_budget(d.pack, 0);
    EXPECT_EQ(duck_texture_pack_request_decode(d.pack, 1), -1);
}

TEST(DuckDecode, QueueOrderAndLimit) {
    TempDir dir;
    const auto big = texfix::png(512, 512, 4, texfix::pattern(512, 512));
    for (int i = 0; i < 34; ++i) texfix::write_file(dir.path / "replacements" / (c16_name(i) + ".png"), big);
    Duck d(dir.path);
    for (uint64_t n = 1; n <= 34; ++n) EXPECT_EQ(duck_texture_pack_request_decode(d.pack, n), 0);
    {
        std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
        EXPECT_LT(d.pack->worker.decodes.size(), 34u);  // at most 32 waiting and one decoding
        EXPECT_LE(d.pack->worker.decode_queue.size(), 32u);
    }
    EXPECT_EQ(wait_decoded(d.pack, 3), 1);
    EXPECT_EQ(wait_decoded(d.pack, 34), 1);
    std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
    const auto& slots = d.pack->worker.decodes;
    EXPECT_LT(slots.at(1).last_use, slots.at(2).last_use);
    EXPECT_LT(slots.at(2).last_use, slots.at(3).last_use);
}

TEST(DuckDecode, PreloadPinsWithinTheCap) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) texfix::write_file(dir.path / "replacements" / (c16_name(i) + ".png"), texfix::png_rgba(8, 8));
    texfix::write_file(dir.path / "replacements" / (c16_name(3) + ".png"), {1, 2, 3});
    Duck d(dir.path);
    TexturePreloadStats s;
    EXPECT_EQ(duck_texture_pack_preload(d.pack, 0, 4, &s), 0);
    EXPECT_EQ(s.images, 4);
    EXPECT_EQ(s.over_cap, 3);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(duck_texture_pack_preload(d.pack, 2 * 256, 4, &s), 0);
    EXPECT_EQ(s.loaded, 2);
    EXPECT_EQ(s.over_cap, 1);
    EXPECT_EQ(duck_texture_pack_preload(d.pack, 100, 4, &s), -1);
    EXPECT_EQ(s.loaded, 2);
    EXPECT_EQ(s.bytes, 512u);
    EXPECT_EQ(duck_texture_pack_preload(d.pack, 700, 1, &s), 0);  // the cap counts what is pinned
    EXPECT_EQ(s.loaded, 2);
    EXPECT_EQ(s.over_cap, 1);
    EXPECT_EQ(s.failed, 1);
    EXPECT_EQ(duck_texture_pack_preload(d.pack, 1 << 20, 1, &s), 0);  // only the unpinned ones are listed
    EXPECT_EQ(s.loaded, 3);
    EXPECT_EQ(s.bytes, 3u * 256);
    EXPECT_EQ(duck_texture_pack_request_decode(d.pack, 1), 1);
}

// The least recently used image goes first, a request or an acquire counting as a use; a lower
// budget evicts at once; an image exactly the budget fits; the acquire refusals.
TEST(DuckDecode, EvictionOrderBudgetAndRefusals) {
    TempDir dir;
    const fs::path rep = dir.path / "replacements";
    for (int i = 0; i < 4; ++i) texfix::write_file(rep / (c16_name(i) + ".png"), texfix::png_rgba(16, 16));
    texfix::write_text(rep / (c16_name(4) + ".png"), "not an image");
    Duck d(dir.path);
    ASSERT_EQ(d.pack->entries.size(), 5u);
    duck_texture_pack_set_decode_budget(d.pack, 2048);  // two images of 1,024 bytes
    ASSERT_EQ(wait_decoded(d.pack, 1), 1);
    ASSERT_EQ(wait_decoded(d.pack, 2), 1);
    ASSERT_EQ(wait_decoded(d.pack, 5), -1);
    EXPECT_EQ(duck_texture_pack_request_decode(d.pack, 1), 1);  // 1 is now the newer
    ASSERT_EQ(wait_decoded(d.pack, 3), 1);
    DuckTexturePixels px;
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 2, &px), 0) << "the older one went";
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 3, &px), 1);
    duck_texture_pixels_release(&px);
    ASSERT_EQ(wait_decoded(d.pack, 4), 1);
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 1, &px), 0);
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 3, &px), 1);
    duck_texture_pixels_release(&px);
    DuckTexturePackInfo info;
    duck_texture_pack_get_info(d.pack, &info);
    EXPECT_EQ(info.decoded_bytes, 2048u);
    EXPECT_EQ(info.decode_evictions, 2u);
    EXPECT_EQ(info.decoded_images, 4u);
    duck_texture_pack_set_decode_budget(d.pack, 1024);
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 4, &px), 0) << "evicted at once";
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 3, &px), 1);
    duck_texture_pixels_release(&px);
    duck_texture_pack_set_decode_budget(d.pack, 1023);
    {
        std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
        EXPECT_EQ(d.pack->worker.held_bytes, 0u);
        ASSERT_EQ(d.pack->worker.decodes.size(), 1u) << "the failure is remembered";
        EXPECT_EQ(d.pack->worker.decodes.at(5).state, duck_pack::kFailed);
    }
    EXPECT_EQ(wait_decoded(d.pack, 3), -1) << "1,024 bytes do not fit 1,023";
    duck_texture_pack_set_decode_budget(d.pack, 1024);
    {
        std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
        d.pack->worker.decodes.erase(3);
    }
    EXPECT_EQ(wait_decoded(d.pack, 3), 1) << "exactly the budget fits";
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 3, nullptr), -1);
    px.width = 5;
    EXPECT_EQ(duck_texture_pack_acquire_decoded(nullptr, 3, &px), -1);
    EXPECT_EQ(px.width, 0u);
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 2, &px), 0);
    {
        std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
        d.pack->worker.decodes[2].state = duck_pack::kDecoding;
    }
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 2, &px), 0);
    EXPECT_EQ(duck_texture_pack_request_decode(d.pack, 2), 0);
    {
        std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
        d.pack->worker.decodes.erase(2);
    }
    duck_texture_pixels_release(nullptr);
    duck_texture_pack_set_decode_budget(nullptr, 0);
    EXPECT_EQ(duck_texture_pack_request_decode(nullptr, 1), -1);
}

// A pinned image is never evicted, even as the least recently used; an image that needs the room of
// two evicts both, and a budget of 0 evicts every unpinned one.
TEST(DuckDecode, PinnedImagesStayAndEvictionGoesOnUntilThereIsRoom) {
    TempDir dir;
    const fs::path rep = dir.path / "replacements";
    for (int i = 0; i < 3; ++i) texfix::write_file(rep / (c16_name(i) + ".png"), texfix::png_rgba(16, 16));
    texfix::write_file(rep / (c16_name(3) + ".png"), texfix::png_rgba(16, 32));
    Duck d(dir.path);
    TexturePreloadStats s;
    ASSERT_EQ(duck_texture_pack_preload(d.pack, 1024, 1, &s), 0);  // 1 is pinned
    ASSERT_EQ(s.loaded, 1);
    duck_texture_pack_set_decode_budget(d.pack, 2048);
    ASSERT_EQ(wait_decoded(d.pack, 2), 1);
    ASSERT_EQ(wait_decoded(d.pack, 3), 1);
    ASSERT_EQ(wait_decoded(d.pack, 4), 1);  // 2,048 bytes: both unpinned ones go
    DuckTexturePixels px;
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 2, &px), 0);
    EXPECT_EQ(duck_texture_pack_acquire_decoded(d.pack, 3, &px), 0);
    ASSERT_EQ(duck_texture_pack_acquire_decoded(d.pack, 1, &px), 1);
    EXPECT_EQ(px.width, 16u);
    EXPECT_EQ(px.height, 16u);
    duck_texture_pixels_release(&px);
    {
        std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
        EXPECT_EQ(d.pack->worker.held_bytes, 2048u);
        EXPECT_EQ(d.pack->worker.evictions, 2u);
    }
    duck_texture_pack_set_decode_budget(d.pack, 1024);  // 4 goes
    ASSERT_EQ(wait_decoded(d.pack, 2), 1);
    ASSERT_EQ(duck_texture_pack_request_decode(d.pack, 3), 0);
    ASSERT_EQ(wait_decoded(d.pack, 3), 1);  // evicts 2
    duck_texture_pack_set_decode_budget(d.pack, 2048);
    ASSERT_EQ(wait_decoded(d.pack, 2), 1);
    duck_texture_pack_set_decode_budget(d.pack, 0);  // both unpinned ones go, the pinned one stays
    std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
    EXPECT_EQ(d.pack->worker.held_bytes, 0u);
    ASSERT_EQ(d.pack->worker.decodes.size(), 1u);
    EXPECT_TRUE(d.pack->worker.decodes.at(1).pinned);
}

// At most 512 images that are not pinned are remembered: a request past them forgets the least
// recently used of the finished ones (ready or failed; never a pinned one, nor one still decoding),
// and its bytes leave the cache's count; with none finished, the request waits.
TEST(DuckDecode, AtMost512UnpinnedSlots) {
    TempDir dir;
    const fs::path rep = dir.path / "replacements";
    for (int i = 0; i < 516; ++i) {
        if (i < 3) texfix::write_file(rep / (c16_name(i) + ".png"), texfix::png_rgba(1, 1));
        else texfix::write_text(rep / (c16_name(i) + ".png"), "not an image");
    }
    Duck d(dir.path);
    ASSERT_EQ(d.pack->entries.size(), 516u);
    duck_pack::Worker& w = d.pack->worker;
    TexturePreloadStats s;
    ASSERT_EQ(duck_texture_pack_preload(d.pack, 4, 1, &s), 0);  // 1 is pinned, 2 over the cap
    ASSERT_EQ(s.loaded, 1);
    for (uint64_t n = 2; n <= 513; ++n) ASSERT_EQ(wait_decoded(d.pack, n), n <= 3 ? 1 : -1) << n;
    EXPECT_EQ(duck_texture_pack_request_decode(d.pack, 2), 1);  // 3 is now the oldest unpinned
    ASSERT_EQ(wait_decoded(d.pack, 514), -1);
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        EXPECT_EQ(w.decodes.size(), 513u);
        EXPECT_EQ(w.decodes.count(3), 0u);
        EXPECT_EQ(w.decodes.count(1), 1u) << "the pinned one, though older, stays";
        EXPECT_EQ(w.decodes.count(2), 1u);
        EXPECT_EQ(w.decodes.count(4), 1u);
        EXPECT_EQ(w.decodes.count(514), 1u);
        EXPECT_EQ(w.held_bytes, 4u);
        w.decodes.at(4).state = duck_pack::kDecoding;
    }
    ASSERT_EQ(wait_decoded(d.pack, 515), -1);  // 4 is busy: 5, the oldest failed one, goes
    {
        std::lock_guard<std::mutex> lock(w.mutex);
        EXPECT_EQ(w.decodes.count(4), 1u);
        EXPECT_EQ(w.decodes.count(5), 0u);
        EXPECT_EQ(w.decodes.count(2), 1u);
        for (auto& [n, slot] : w.decodes)
            if (!slot.pinned) slot.state = duck_pack::kDecoding;
    }
    EXPECT_EQ(duck_texture_pack_request_decode(d.pack, 516), 0);
    std::lock_guard<std::mutex> lock(w.mutex);
    EXPECT_EQ(w.decodes.count(516), 0u);
    EXPECT_EQ(w.decodes.size(), 513u);
    for (auto& [n, slot] : w.decodes)
        if (!slot.pinned) slot.state = duck_pack::kFailed;
}

// Preload: an image whose header passes but whose pixels do not decode gives its share of the cap
// back; a slot queued or being decoded meanwhile is left to the worker.
TEST(DuckDecode, PreloadReleasesFailedReservationsAndLeavesBusySlots) {
    TempDir dir;
    const fs::path rep = dir.path / "replacements";
    texfix::write_file(rep / (c16_name(0) + ".png"), texfix::png_header_only(8, 8));
    for (int i = 1; i < 4; ++i) texfix::write_file(rep / (c16_name(i) + ".png"), texfix::png_rgba(8, 8));
    Duck d(dir.path);
    {
        std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
        d.pack->worker.decodes[3].state = duck_pack::kQueued;
        d.pack->worker.decodes[4].state = duck_pack::kDecoding;
    }
    TexturePreloadStats s;
    EXPECT_EQ(duck_texture_pack_preload(d.pack, 3 * 256, 1, &s), 0);
    EXPECT_EQ(s.images, 4);
    EXPECT_EQ(s.loaded, 1);
    EXPECT_EQ(s.over_cap, 0) << "the failed decode's 256 bytes were given back";
    EXPECT_EQ(s.failed, 3);
    EXPECT_EQ(s.bytes, 256u);
    std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
    EXPECT_TRUE(d.pack->worker.decodes.at(2).pinned);
    EXPECT_EQ(d.pack->worker.decodes.at(3).state, duck_pack::kQueued);
    EXPECT_FALSE(d.pack->worker.decodes.at(3).pinned);
    EXPECT_EQ(d.pack->worker.decodes.at(4).state, duck_pack::kDecoding);
    EXPECT_FALSE(d.pack->worker.decodes.at(4).pinned);
    EXPECT_EQ(d.pack->worker.decodes.count(1), 0u);
}

// Preload: an image decoded before is pinned in place (its bytes leave the cache's), one pinned
// before stays counted, every image loaded answers 1, and no pack answers -1 with empty counts.
TEST(DuckDecode, PreloadTakesOverTheCache) {
    TempDir dir;
    for (int i = 0; i < 3; ++i) texfix::write_file(dir.path / "replacements" / (c16_name(i) + ".png"), texfix::png_rgba(8, 8));
    texfix::write_file(dir.path / "replacements" / (c16_name(3) + ".png"), texfix::png_rgba(8, 8));
    texfix::write_file(dir.path / "replacements" / "zz" / (c16_name(3) + ".jpg"), texfix::jpeg(8, 8));
    Duck d(dir.path);
    ASSERT_TRUE(d.pack->entries.at(3).ambiguous);
    ASSERT_EQ(wait_decoded(d.pack, 1), 1);
    TexturePreloadStats s;
    EXPECT_EQ(duck_texture_pack_preload(d.pack, 1024, 2, &s), 1);
    EXPECT_EQ(s.images, 3);
    EXPECT_EQ(s.loaded, 3);
    EXPECT_EQ(s.over_cap, 0);
    EXPECT_EQ(s.failed, 0);
    EXPECT_EQ(s.worker_errors, 0);
    EXPECT_EQ(s.bytes, 768u);
    {
        std::lock_guard<std::mutex> lock(d.pack->worker.mutex);
        EXPECT_EQ(d.pack->worker.held_bytes, 0u) << "pinned images are not the cache's";
        EXPECT_EQ(d.pack->worker.pinned_count, 3u);
        EXPECT_TRUE(d.pack->worker.decodes.at(1).pinned);
        EXPECT_EQ(d.pack->worker.decodes_completed, 4u);
        EXPECT_EQ(d.pack->worker.decodes.count(4), 0u) << "an ambiguous name is not preloaded";
    }
    EXPECT_EQ(duck_texture_pack_preload(d.pack, 768, 1, nullptr), 1);
    EXPECT_EQ(duck_texture_pack_preload(d.pack, 768, 1, &s), 1);
    EXPECT_EQ(s.loaded, 3);
    EXPECT_EQ(s.bytes, 768u);
    s.images = 9;
    EXPECT_EQ(duck_texture_pack_preload(nullptr, 768, 1, &s), -1);
    EXPECT_EQ(s.images, 0);
}

}  // namespace
