#pragma once
// Pictures the program wrote (PNG) compared with the software renderer's: the
// hardware renderers may decide a pixel on an edge differently, nowhere else.
#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <stb/stb_image.h>

#include "tests/session/program_run.h"

struct Picture {
    int w = 0, h = 0;
    std::vector<uint8_t> rgb;
    const uint8_t* at(int x, int y) const { return &rgb[(size_t(y) * w + x) * 3]; }
};

inline Picture load_picture(const std::string& path)
{
    Picture p;
    int n = 0;
    if (uint8_t* d = stbi_load(path.c_str(), &p.w, &p.h, &n, 3)) {
        p.rgb.assign(d, d + size_t(p.w) * p.h * 3);
        stbi_image_free(d);
    }
    return p;
}

inline bool same_pixel(const uint8_t* a, const uint8_t* b) { return a[0] == b[0] && a[1] == b[1] && a[2] == b[2]; }

// Pixels that differ from the software picture where that picture has no edge.
inline int differing_off_edges(const Picture& hw, const Picture& sw)
{
    int n = 0;
    for (int y = 0; y < sw.h; ++y) {
        for (int x = 0; x < sw.w; ++x) {
            if (same_pixel(hw.at(x, y), sw.at(x, y))) continue;
            bool edge = false;
            for (int dy = -1; dy <= 1 && !edge; ++dy)
                for (int dx = -1; dx <= 1 && !edge; ++dx) {
                    const int nx = x + dx, ny = y + dy;
                    edge = nx >= 0 && ny >= 0 && nx < sw.w && ny < sw.h && !same_pixel(sw.at(nx, ny), sw.at(x, y));
                }
            n += edge ? 0 : 1;
        }
    }
    return n;
}

// The last picture of a headless software run with the same arguments.
inline Picture software_last_picture(const std::string& args, const std::string& env)
{
    TempTree tree;
    const ProgramResult r = run_program(tree, args + "--headless", env);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return load_picture(tree.path("last.png").string());
}
