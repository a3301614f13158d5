#pragma once
// The demo's last picture against the independent reference of its scene.
#include <cstdlib>
#include <string>

#include <stb/stb_image.h>

#include "tests/config/temp_tree.h"

struct DemoShot {
    bool loaded = false;  // a 320x240 picture
    unsigned frame = 0;   // the frame number the demo drew in its top cells
    size_t differing = 0; // pixels that differ from the reference of that frame
};

// Reads the PNG, and draws the reference (the white square moved by dx, dy as
// the pad moves it, and the title replaced by text when given) into the
// scratch file to compare with.
inline DemoShot compare_demo_shot(const std::string& png, const std::string& scratch, int dx = 0, int dy = 0,
                                  const char* text = nullptr)
{
    DemoShot out;
    int w = 0, h = 0, n = 0;
    unsigned char* shot = stbi_load(png.c_str(), &w, &h, &n, 3);
    if (!shot) return out;
    out.loaded = w == 320 && h == 240;
    for (int i = 0; i < 16; ++i) out.frame = (out.frame << 1) | (shot[(4 * w + i * 8 + 4) * 3] > 128 ? 1u : 0u);
    const std::string cmd = "python3 '" SOURCE_DIR "/tests/boot_rom/demo_reference.py' --square=" +
                            std::to_string(dx) + "," + std::to_string(dy) + (text ? " '--text=" + std::string(text) + "'" : "") + " " +
                            std::to_string(out.frame) + " '" + scratch + "'";
    const std::string expected = std::system(cmd.c_str()) == 0 ? TempTree::read(scratch) : std::string();
    if (expected.size() != size_t(w) * size_t(h) * 3) out.loaded = false;
    for (size_t i = 0; out.loaded && i < expected.size(); i += 3)
        out.differing += expected.compare(i, 3, reinterpret_cast<const char*>(shot) + i, 3) != 0;
    stbi_image_free(shot);
    return out;
}
