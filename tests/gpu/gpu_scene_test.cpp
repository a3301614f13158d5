// A small scene sent as one GP0 word stream through the GPU's data port, read
// out as a PNG and checked against hand-worked pixel values.
#include <stb/stb_image.h>
#include <stb/stb_image_write.h>

#include <filesystem>
#include <string>
#include <vector>

#include <unistd.h>

#include "gpu_test_util.h"
#include "tests/support/gp0_scene.h"

namespace {

struct Rgb {
    int r, g, b;  // 5-bit channels
    bool operator==(const Rgb&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Rgb& c) {
    return os << "(" << c.r << "," << c.g << "," << c.b << ")";
}

constexpr Rgb kBackground{2, 4, 8};
using gp0_scene::kClut;

class SceneTest : public GpuTest {
protected:
    void draw_scene() {
        for (uint32_t w : gp0_scene::words()) gp0({w});
    }
};

Rgb at(const std::vector<uint8_t>& png, int w, int x, int y) {
    const uint8_t* p = &png[size_t(y * w + x) * 3];
    return {p[0] >> 3, p[1] >> 3, p[2] >> 3};
}

TEST_F(SceneTest, PortStreamDrawsTheExpectedPicture) {
    draw_scene();
    gp1(0x03000000);
    gp1(0x08000001);  // 320 wide
    GpuDisplayInfo d;
    gpu_get_display_info(&d);
    ASSERT_EQ(d.width, 320);
    ASSERT_EQ(d.height, 240);

    std::vector<uint8_t> rgb(size_t(d.width) * d.height * 3);
    for (int y = 0; y < d.height; ++y)
        for (int x = 0; x < d.width; ++x)
            gpu_display_pixel_rgb(&d, x, y, &rgb[(y * d.width + x) * 3], &rgb[(y * d.width + x) * 3 + 1],
                                  &rgb[(y * d.width + x) * 3 + 2]);
    const std::string path =
        (std::filesystem::temp_directory_path() /
         ("gpu_scene_test." + std::to_string(getpid()) + ".png")).string();
    ASSERT_NE(stbi_write_png(path.c_str(), d.width, d.height, 3, rgb.data(), d.width * 3), 0);
    int w = 0, h = 0, n = 0;
    uint8_t* loaded = stbi_load(path.c_str(), &w, &h, &n, 3);
    ASSERT_NE(loaded, nullptr);
    const std::vector<uint8_t> png(loaded, loaded + size_t(w) * h * 3);
    stbi_image_free(loaded);
    std::filesystem::remove(path);

    // Flat triangle: row 10 covers x 10..59; the vertex column 60 and row 60 stay background.
    EXPECT_EQ(at(png, w, 10, 10), (Rgb{31, 0, 0}));
    EXPECT_EQ(at(png, w, 59, 10), (Rgb{31, 0, 0}));
    EXPECT_EQ(at(png, w, 60, 10), kBackground);
    EXPECT_EQ(at(png, w, 10, 59), (Rgb{31, 0, 0}));
    EXPECT_EQ(at(png, w, 10, 60), kBackground);
    // Gouraud: red = (x - 100) / 2 along row 10.
    EXPECT_EQ(at(png, w, 110, 10), (Rgb{5, 0, 0}));
    EXPECT_EQ(at(png, w, 131, 10), (Rgb{15, 0, 0}));
    EXPECT_EQ(at(png, w, 132, 10), kBackground);
    // CLUT sprite: texel (u + v) & 15 through the palette; index 0 is transparent.
    for (int v = 0; v < 16; v += 5) {
        for (int u = 0; u < 16; u += 3) {
            const uint16_t c = kClut[(u + v) & 15];
            const Rgb expect = c ? Rgb{c & 31, (c >> 5) & 31, (c >> 10) & 31} : kBackground;
            EXPECT_EQ(at(png, w, 200 + u, 10 + v), expect) << u << "," << v;
        }
    }
    EXPECT_EQ(at(png, w, 200, 10), kBackground);  // u + v = 0
    EXPECT_EQ(at(png, w, 216, 10), kBackground);  // right of the sprite
    // Average blend of white over the background.
    EXPECT_EQ(at(png, w, 10, 100), (Rgb{16, 17, 19}));
    EXPECT_EQ(at(png, w, 49, 119), (Rgb{16, 17, 19}));
    EXPECT_EQ(at(png, w, 50, 100), kBackground);
    // Mask: the green rectangle leaves the masked blue pixels alone.
    EXPECT_EQ(at(png, w, 105, 105), (Rgb{0, 0, 31}));
    EXPECT_EQ(at(png, w, 115, 115), (Rgb{0, 0, 31}));
    EXPECT_EQ(at(png, w, 125, 125), (Rgb{0, 31, 0}));
    EXPECT_EQ(px(115, 115), 0xFC00);
    EXPECT_EQ(px(125, 125), 0x03E0);
}

}  // namespace
