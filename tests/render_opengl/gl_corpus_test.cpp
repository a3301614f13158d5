// The GP0 corpus drawn by the OpenGL renderer against the software
// rasteriser: with dual raster the CPU copy holds the software picture, and
// GL's VRAM (down-sampled from the internal scale) must equal it, except in
// two places, at every scale including 1x: on the edges of triangles and
// lines, where the two rasterisers may decide a pixel on the boundary
// differently, and inside Gouraud triangles (below).
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gl_fixture.h"
#include "gp0_corpus.h"

namespace {

struct Param {
    int scale;
    CorpusCase c;
};

std::string param_name(const ::testing::TestParamInfo<Param>& info)
{
    std::string n = info.param.c.name;
    for (char& ch : n)
        if (ch == ' ') ch = '_';
    return n + "_" + std::to_string(info.param.scale) + "x";
}

std::vector<Param> params()
{
    std::vector<Param> out;
    for (int scale : {1, 2, 4})
        for (const CorpusCase& c : gp0_corpus()) out.push_back({scale, c});
    return out;
}

// The software rasteriser steps Gouraud shading in fixed point, truncating
// where each row meets the edges and again across the row, so inside a
// Gouraud triangle it drifts from the colour plane on most pixels, not only
// on edges (up to three levels on more than half the interior pixels of the
// corpus's triangles). GL interpolates in float: there it must hold the
// plane's truncated colour, within the one level that float interpolation
// may round differently, instead of the software value.
bool on_plane(uint16_t gl, const int rgb[3])
{
    for (int ch = 0; ch < 3; ++ch)
        if (std::abs(int((gl >> (5 * ch)) & 31) - rgb[ch]) > 1) return false;
    return true;
}

class CorpusTest : public GlTest, public ::testing::WithParamInterface<Param> {};

TEST_P(CorpusTest, MatchesTheSoftwareRasteriser)
{
    const Param& p = GetParam();
    start(p.scale);
    Gp0Stream s;
    corpus_textures(s);
    p.c.build(s);
    gp0(s.words);

    uint32_t mismatches = ~0u;
    int32_t box[4] = {};
    int32_t samples[8][2] = {};
    uint16_t values[8][2] = {};
    ASSERT_GE(gl_renderer_vram_diff(&mismatches, box, samples, values), 1);
    std::vector<uint16_t> gl(1024 * 512);
    ASSERT_EQ(gl_renderer_fbo_peek(0, 0, 1024, 512, gl.data()), 1);
    uint32_t counted = 0, off_edge = 0, shading = 0;
    std::string first;
    for (int y = 0; y < 512; ++y) {
        for (int x = 0; x < 1024; ++x) {
            if (gl[y * 1024 + x] == px(x, y)) continue;
            ++counted;
            if (p.c.category == Gp0Stream::kEdges && s.near_edge(x, y)) continue;
            int plane[3];
            if (p.c.category == Gp0Stream::kEdges && s.shaded_plane(x, y, plane) && on_plane(gl[y * 1024 + x], plane)) {
                ++shading;
                continue;
            }
            if (off_edge++ == 0)
                first = std::to_string(x) + "," + std::to_string(y) + " gl " + std::to_string(gl[y * 1024 + x]) +
                        " software " + std::to_string(px(x, y));
        }
    }
    EXPECT_EQ(counted, mismatches);
    if (p.c.category == Gp0Stream::kExact) {
        EXPECT_EQ(mismatches, 0u) << "first: " << first;
    }
    if (shading)
        std::printf("%s at %dx: %u Gouraud pixels (off edges) where the software rasteriser drifts from the plane "
                    "GL holds\n",
                    p.c.name, p.scale, shading);
    EXPECT_EQ(off_edge, 0u) << "first: " << first << " (" << mismatches << " in all)";
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorpusTest, ::testing::ValuesIn(params()), param_name);

}  // namespace
