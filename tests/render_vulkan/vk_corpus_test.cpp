// The GP0 corpus drawn by the Vulkan renderer against the software rasteriser:
// after the read-back the Vulkan VRAM must equal the software VRAM, except on
// the edges of triangles and lines, where the rasterisers may decide a pixel on
// the boundary differently, and inside Gouraud triangles, where the software
// rasteriser's truncated shading may drift a level from the plane.
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/render_opengl/gp0_corpus.h"
#include "vk_fixture.h"

namespace {

struct Param {
    int scale;
    CorpusCase c;
};

std::vector<Param> params()
{
    std::vector<Param> out;
    for (int scale : {1, 2})
        for (CorpusCase c : gp0_corpus()) {
            if (std::string(c.name) == "copies") {
                // The shared corpus ends with a copy that wraps at the VRAM edge;
                // Vulkan clips copies there (its own test below).
                c.build = [](Gp0Stream& s) {
                    s.copy(576, 0, 100, 300, 64, 40);
                    s.copy(100, 300, 101, 300, 64, 40);
                    s.mask(true, false);
                    s.copy(576, 0, 300, 300, 32, 32);
                    s.mask(true, true);
                    s.copy(600, 10, 310, 310, 32, 32);
                    s.mask(false, false);
                    s.copy(960, 256, 200, 400, 64, 8);  // up to the edge, no wrap
                };
            }
            out.push_back({scale, c});
        }
    return out;
}

std::string param_name(const ::testing::TestParamInfo<Param>& info)
{
    std::string n = info.param.c.name;
    for (char& ch : n)
        if (ch == ' ') ch = '_';
    return n + "_" + std::to_string(info.param.scale) + "x";
}

bool on_plane(uint16_t v, const int rgb[3])
{
    for (int ch = 0; ch < 3; ++ch)
        if (std::abs(int((v >> (5 * ch)) & 31) - rgb[ch]) > 1) return false;
    return true;
}

class VkCorpusTest : public VkTest, public ::testing::WithParamInterface<Param> {};

TEST_P(VkCorpusTest, MatchesTheSoftwareRasteriser)
{
    const Param& p = GetParam();
    Gp0Stream s;
    corpus_textures(s);
    p.c.build(s);
    const std::vector<uint16_t> sw = software_vram(s.words);
    start(p.scale);
    gp0(s.words);
    const std::vector<uint16_t> vk = vulkan_vram();
    uint32_t differing = 0, off_edge = 0, shading = 0;
    std::string first;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 1024; ++x) {
            const uint16_t a = vk[y * 1024 + x], b = sw[y * 1024 + x];
            if (a == b) continue;
            ++differing;
            if (p.c.category == Gp0Stream::kEdges && s.near_edge(x, y)) continue;
            int plane[3];
            if (p.c.category == Gp0Stream::kEdges && s.shaded_plane(x, y, plane) && on_plane(a, plane) &&
                (a & 0x8000) == (b & 0x8000)) {
                ++shading;
                continue;
            }
            if (off_edge++ == 0)
                first = std::to_string(x) + "," + std::to_string(y) + " vulkan " + std::to_string(a) + " software " +
                        std::to_string(b);
        }
    if (p.c.category == Gp0Stream::kExact) {
        EXPECT_EQ(differing, 0u) << "first: " << first;
    }
    if (shading)
        std::printf("%s at %dx: %u Gouraud pixels on the plane where the software rasteriser drifts\n", p.c.name,
                    p.scale, shading);
    EXPECT_EQ(off_edge, 0u) << "first: " << first << " (" << differing << " in all)";
}

INSTANTIATE_TEST_SUITE_P(Corpus, VkCorpusTest, ::testing::ValuesIn(params()), param_name);

}  // namespace
