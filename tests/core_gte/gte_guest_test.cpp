// Guest programs compiled for the console drive the GTE through the
// interpreter's COP2 instructions: their results must equal the independent
// model of the same work, their draw commands must carry them, and the
// precision shadow must follow a projected word through guest copies.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/bus/io_map.h"
#include "runtime/gte/pgxp_shadow.h"
#include "tests/core_interp/guest_machine.h"

namespace {

std::vector<uint32_t> s_gp0;
// The device's write handler is a captureless lambda, so the words it catches go to a file-level
// vector, which the test empties before the guest runs.
void capture_gp0(uint32_t w) { s_gp0.push_back(w); }

// Reads one array per output line: a name, then its words in hex. A failed popen or a silent
// script gives an empty map, which the caller's size check reports. A line must fit in 2047
// characters, or its tail would be parsed as a new name.
std::map<std::string, std::vector<uint32_t>> expected_cube()
{
    std::map<std::string, std::vector<uint32_t>> out;
    FILE* p = popen("python3 " TEST_SOURCE_DIR "/gte_cube_expected.py", "r");
    if (!p) return out;
    char line[2048];
    while (std::fgets(line, sizeof line, p)) {
        std::istringstream in(line);
        std::string name;
        in >> name;
        uint32_t v;
        while (in >> std::hex >> v) out[name].push_back(v);
    }
    pclose(p);
    return out;
}

class GteGuest : public guest_test::GuestMachine {};

TEST_F(GteGuest, CubeProjectionMatchesTheModelAndIsDrawn)
{
    static const PsxIoDevice gpu = {"GPU", 0x1F801810, 0x1F801817, [](uint32_t, uint32_t) { return 0u; },
                                    [](uint32_t a, uint32_t v, uint32_t) {
                                        if (a == 0x1F801810) capture_gp0(v);
                                    }};
    psx_io_register(&gpu);
    s_gp0.clear();

    const auto& elf = load("gte_cube");
    ASSERT_EQ(call(elf.sym("main")), 0u);

    const auto want = expected_cube();
    ASSERT_EQ(want.size(), 7u) << "the model did not run";
    for (const auto& [name, values] : want) {
        const uint32_t base = elf.sym(name);
        ASSERT_NE(base, 0u) << name;
        for (size_t i = 0; i < values.size(); ++i)
            EXPECT_EQ(word(base + 4 * uint32_t(i)), values[i]) << name << "[" << i << "]";
    }

    // Each face turned to the viewer went out as a flat quad of its projected corners.
    static const int faces[6][4] = {{0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3}};
    std::vector<uint32_t> quads;
    const auto& xy = want.at("screen_xy");
    for (int f = 0; f < 6; ++f) {
        // The model's words are unsigned: without the cast no value would be below zero and every
        // face would be skipped.
        if (int32_t(want.at("face_nclip")[f]) >= 0) continue;
        // The face number sets the grey level, 0x28202020 for face 0 up to 0x28C0C0C0 for face 5,
        // so quads also show which face they came from.
        quads.push_back(0x28000000u | (0x202020u * uint32_t(f + 1)));
        // The GPU takes a quad's corners in zigzag order, not round the edge, so the last two are
        // swapped: face 0 sends vertices 0, 3, 1, 2.
        for (int k : {0, 1, 3, 2}) quads.push_back(xy[faces[f][k]]);
    }
    // Two visible faces at five words each; this also stops two empty lists from passing as equal.
    EXPECT_EQ(quads.size(), 10u);
    EXPECT_EQ(s_gp0, quads);
    psx_io_reset_registrations();
}

}  // namespace

namespace {

class GtePgxpGuest : public guest_test::GuestMachine {};

TEST_F(GtePgxpGuest, PreciseVertexFollowsTheWordThroughGuestCopies)
{
    gte_geometry_correction_set(1);
    pgxp_set_tolerance(-1.0f);
    const auto& elf = load("gte_pgxp_copy");
    ASSERT_EQ(call(elf.sym("main")), 0u);
    const uint32_t copy = elf.sym("display_list") + 4;
    const uint32_t sxy = word(copy);
    ASSERT_EQ(sxy, word(elf.sym("packet") + 4));

    uint32_t flags = 0;
    // 341/512 is about 43648 in 1.16 fixed point, which puts x near 227.27 and y near 95.36 in
    // 16.16. The signed 64-bit type keeps the product with -37 negative.
    const int64_t q = Lumivane::GTE::gte_divide(341, 512, &flags);
    int32_t x, y;
    uint16_t depth;
    EXPECT_EQ(pgxp_get_precise_vertex(copy, sxy, int16_t(sxy), int16_t(sxy >> 16), &x, &y, &depth), 2);
    EXPECT_EQ(x, q * 101 + (160 << 16));
    EXPECT_EQ(y, q * -37 + (120 << 16));
    EXPECT_EQ(depth, 512);
    pgxp_set_tolerance(0.5f);
    gte_geometry_correction_set(0);
    pgxp_set_enabled(0);
}

}  // namespace
