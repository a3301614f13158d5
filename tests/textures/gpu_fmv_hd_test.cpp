#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "runtime/textures/gpu_fmv_hd.h"
#include "texture_fixtures.h"

namespace {

namespace fs = std::filesystem;
using texfix::TempDir;

void put32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int i = 0; i < 4; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

struct MovieSpec {
    const char* magic = "FMVHD003";
    std::vector<uint8_t> luma;  // one 4 x 4 signature of this value per source frame
    uint32_t per_frame = 1, rate = 30;
    std::vector<uint32_t> timeline;  // empty: 0, 1, 2, ...
    uint32_t region_h = 0;           // 0: the whole height, centred
    int32_t region_y = -1;
    std::vector<uint8_t> rows;       // when set, every frame's signature rows (4 cells each)
    int broken = -1;                 // an HD frame whose file is not an image
};

std::vector<uint8_t> index_bin(const MovieSpec& m)
{
    std::vector<uint8_t> v(m.magic, m.magic + 8);
    const bool v3 = std::string(m.magic) == "FMVHD003";
    for (uint32_t x : {uint32_t(m.luma.size()), 4u, 4u, m.per_frame, m.rate, 1u, 0u, m.region_h, 0u, 0u, 0xFFFFFFFFu,
                       uint32_t(m.region_y)})
        put32(v, x);
    if (v3) put32(v, 0), put32(v, 100000);
    for (uint8_t l : m.luma) {
        if (m.rows.empty()) v.insert(v.end(), 16, l);
        for (uint8_t r : m.rows) v.insert(v.end(), 4, r);
    }
    if (v3)
        for (size_t i = 0; i < m.luma.size(); ++i) put32(v, m.timeline.empty() ? uint32_t(i) : m.timeline[i]);
    return v;
}

// A root with one movie "m" whose HD frames are 8 x 6 PNGs.
struct FmvRoot {
    TempDir dir;
    explicit FmvRoot(const MovieSpec& m, const std::string& list = "m\n")
    {
        texfix::write_text(dir.path / "liste.txt", list);
        texfix::write_file(dir.path / "m" / "index.bin", index_bin(m));
        const uint32_t frames = uint32_t(m.luma.size()) * m.per_frame;
        for (uint32_t f = 0; f < frames; ++f) {
            char name[32];
            std::snprintf(name, sizeof name, "%06u.png", f);
            std::vector<uint8_t> rgba(8 * 6 * 4, uint8_t(f));
            if (int(f) == m.broken)
                texfix::write_text(dir.path / "m" / "frames" / name, "not an image");
            else
                texfix::write_file(dir.path / "m" / "frames" / name, texfix::png(8, 6, 4, rgba));
        }
        setenv("PSX_FMV_HD_DIR", dir.path.c_str(), 1);
    }
    ~FmvRoot()
    {
        gpu_fmv_hd_shutdown();
        unsetenv("PSX_FMV_HD_DIR");
        unsetenv("PSX_FMV_HD_LEGACY");
    }
};

std::vector<uint32_t> grey(uint8_t g) { return std::vector<uint32_t>(320 * 240, uint32_t(g) * 0x010101u); }

// Looks up until the frame is decoded (or gives up); the frame's first byte tells which HD frame it is.
// With `want`, until that frame is shown: while it decodes, the one before stays on screen.
int lookup(const std::vector<uint32_t>& px, GpuFmvHdTimeline t, GpuFmvHdFrame* out, int want = -1)
{
    for (int i = 0; i < 400; ++i) {
        if (gpu_fmv_hd_lookup(px.data(), 320, 240, 0, out, &t) && (want < 0 || out->pixels[0] == want)) return 1;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return 0;
}

std::string json()
{
    char b[1024];
    gpu_fmv_hd_debug_json(b, sizeof b);
    return b;
}

TEST(FmvHd, SwitchedOffByZeroAndFolderListRules)
{
    setenv("PSX_FMV_HD_DIR", "0", 1);
    GpuFmvHdFrame f{};
    const auto px = grey(100);
    EXPECT_EQ(gpu_fmv_hd_lookup(px.data(), 320, 240, 0, &f, nullptr), 0);
    EXPECT_NE(json().find("\"init\":1,\"enabled\":0,\"movies\":0"), std::string::npos) << json();
    gpu_fmv_hd_shutdown();

    MovieSpec m;
    m.luma = {100};
    FmvRoot root(m, "# comment\nm\r\na/b\na\\b\nc:d\n..\n..x\n");
    texfix::write_file(root.dir.path / "..x" / "index.bin", index_bin(m));
    EXPECT_EQ(lookup(px, {}, &f), 1);
    EXPECT_NE(json().find("\"movies\":2"), std::string::npos) << json();
}

TEST(FmvHd, MatchThresholdsTrackingAndSearch)
{
    MovieSpec m;
    m.luma = {100, 110, 200};
    FmvRoot root(m);
    GpuFmvHdFrame f{};
    GpuFmvHdTimeline t{};
    t.delivered_lba = 0;
    // Distance 10 from every frame: refused by the search (at most 9).
    EXPECT_EQ(gpu_fmv_hd_lookup(grey(90).data(), 320, 240, 0, &f, &t), 0);
    uint64_t frames = 0, queries = 0, misses = 0;
    gpu_fmv_hd_stats(&frames, &queries, &misses);
    EXPECT_EQ(misses, 1u);
    ASSERT_EQ(lookup(grey(100), t, &f), 1);
    EXPECT_EQ(f.pixels[0], 0);
    EXPECT_EQ(f.width, 8u);
    // Frame 1 is delivered from sector 1; a picture 10 away from it is accepted while tracking.
    t.delivered_lba = 1;
    t.guest_cycle = 1000;
    ASSERT_EQ(lookup(grey(120), t, &f, 1), 1);
    EXPECT_EQ(f.pixels[0], 1);
    gpu_fmv_hd_reset_tracking();
    EXPECT_EQ(gpu_fmv_hd_lookup(grey(120).data(), 320, 240, 0, &f, &t), 0);
}

// The signature region is lines 40..199 of a picture whose line y has luma y.
// The game shows it 16 lines lower: at the region's own place it is 16 away,
// so the search tries the other offsets and finds it at +16.
TEST(FmvHd, SearchTriesTheVerticalOffsets)
{
    MovieSpec m;
    m.luma = {0};
    m.region_h = 160, m.region_y = 40;
    m.rows = {59, 99, 139, 179};
    FmvRoot root(m);
    std::vector<uint32_t> px(320 * 240);
    for (int y = 0; y < 240; ++y)
        for (int x = 0; x < 320; ++x) px[size_t(y) * 320 + x] = uint32_t(std::max(y - 16, 0)) * 0x010101u;
    GpuFmvHdFrame f{};
    GpuFmvHdTimeline t{};
    gpu_fmv_hd_lookup(px.data(), 320, 240, 0, &f, &t);  // the first query searches; the frame may still decode
    EXPECT_NE(json().find("\"last_best_dist\":0,"), std::string::npos) << json();
    EXPECT_NE(json().find("\"dy\":16,"), std::string::npos) << json();
    EXPECT_EQ(lookup(px, t, &f), 1) << json();
}

TEST(FmvHd, HdFrameFollowsElapsedTime)
{
    MovieSpec m;
    m.luma = {100};
    m.per_frame = 2;
    m.rate = 30;
    FmvRoot root(m);
    GpuFmvHdFrame f{};
    GpuFmvHdTimeline t{};
    ASSERT_EQ(lookup(grey(100), t, &f), 1);
    EXPECT_EQ(f.pixels[0], 0);
    t.guest_cycle = 33868800 / 60 + 1;
    ASSERT_EQ(lookup(grey(100), t, &f, 1), 1);
    EXPECT_EQ(f.pixels[0], 1);
    t.guest_cycle = 33868800;
    ASSERT_EQ(lookup(grey(100), t, &f), 1);
    EXPECT_EQ(f.pixels[0], 1);
}

// HD frame 2 cannot be decoded: when its time comes the nearest earlier
// decoded frame stays on screen.
TEST(FmvHd, AnUndecodedFrameShowsTheNearestEarlierOne)
{
    MovieSpec m;
    m.luma = {100};
    m.per_frame = 3;
    m.broken = 2;
    FmvRoot root(m);
    GpuFmvHdFrame f{};
    GpuFmvHdTimeline t{};
    ASSERT_EQ(lookup(grey(100), t, &f), 1);
    t.guest_cycle = 33868800 / 60 + 1;  // HD frame 1
    ASSERT_EQ(lookup(grey(100), t, &f, 1), 1);
    t.guest_cycle = 33868800;  // HD frame 2, which fails
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ASSERT_EQ(gpu_fmv_hd_lookup(grey(100).data(), 320, 240, 0, &f, &t), 1);
    EXPECT_EQ(f.pixels[0], 1);
}

TEST(FmvHd, IndexRefusals)
{
    MovieSpec legacy;
    legacy.magic = "FMVHD002";
    legacy.luma = {100};
    const auto px = grey(100);
    GpuFmvHdFrame f{};
    {
        FmvRoot root(legacy);
        setenv("PSX_FMV_HD_LEGACY", "1x", 1);
        EXPECT_EQ(gpu_fmv_hd_lookup(px.data(), 320, 240, 0, &f, nullptr), 0);
        EXPECT_NE(json().find("\"movies\":0"), std::string::npos);
    }
    {
        FmvRoot root(legacy);
        setenv("PSX_FMV_HD_LEGACY", "1", 1);
        EXPECT_EQ(lookup(px, {}, &f), 1);
    }
    MovieSpec repeated;
    repeated.luma = {100, 100};
    repeated.timeline = {5, 5};
    FmvRoot root(repeated);
    EXPECT_EQ(gpu_fmv_hd_lookup(px.data(), 320, 240, 0, &f, nullptr), 0);
    EXPECT_NE(json().find("\"movies\":0"), std::string::npos);
}

}  // namespace
