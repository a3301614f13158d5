// The boot ROM demo's frames, sent in the order its ordering table is walked,
// against the independent Python rendering of the same scene.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <unistd.h>

#include "gpu_test_util.h"

extern "C" {
#include "bios/demo_scene.h"
#include "bios/hw.h"
}

namespace {

// Sends one demo frame at a time as GP0 packets and compares what the display would show, pixel by
// pixel, with RGB bytes that a script writes to a temporary file. The test programs the display
// registers once, then for each frame draws into that frame's buffer, moves the display start
// there and only then asks for the display info that the pixel reads use.
class DemoSceneTest : public GpuTest {
protected:
    void draw_frame(u32 f) {
        const int by = BUFFER_Y(f);
        // The clip area and the offset both follow the frame's buffer, so the shapes below can use
        // coordinates relative to its top left corner.
        gp0({GP0_DRAW_MODE(1u << 10), GP0_DRAW_TOP_LEFT(0, by),
             GP0_DRAW_BOTTOM_RIGHT(SCREEN_W - 1, by + SCREEN_H - 1), GP0_DRAW_OFFSET(0, by), 0});
        // A fill ignores the drawing offset, so it has to name the buffer's own Y.
        gp0({GP0_FILL | BACKGROUND_RGB, XY(0, by), XY(SCREEN_W, SCREEN_H)});
        // Packets added to one slot are walked last-added first.
        for (int i = BAR_COUNT - 1; i >= 0; --i) {
            const int h = BAR_H(i, int(f));
            gp0({GP0_RECT_FLAT | BAR_RGB(i), XY(BAR_X(i), BAR_BOTTOM - h), XY(BAR_W, h)});
        }
        gp0({GP0_RECT_FLAT | SQUARE_RGB, XY(SQUARE_X(f), SQUARE_Y(f)), XY(SQUARE_SIZE, SQUARE_SIZE)});
        const int dx = TRI_DX(int(f));
        gp0({GP0_TRIANGLE_FLAT | TRI_RGB, XY(160 + dx, 30), XY(120 + dx, 110), XY(200 + dx, 110)});
        for (int i = MARK_BITS - 1; i >= 0; --i) {
            // Cell 0 is the leftmost and takes the highest bit; frame 6 (binary 110) ends in one,
            // one, zero from left to right.
            const u32 bit = (f >> (MARK_BITS - 1 - i)) & 1u;
            gp0({GP0_RECT_FLAT | (bit ? MARK_ONE_RGB : MARK_ZERO_RGB), XY(i * MARK_CELL, 0),
                 XY(MARK_CELL, MARK_CELL)});
        }
    }

    static std::vector<uint8_t> reference(u32 f) {
        const std::string out =
            (std::filesystem::temp_directory_path() / ("demo_reference_" + std::to_string(getpid()) + "_" + std::to_string(f) + ".rgb"))
                .string();
        // The scene alone: the demo prints its title afterwards, outside the ordering table.
        const std::string cmd = "python3 " SOURCE_DIR "/tests/boot_rom/demo_reference.py --text= " +
                                std::to_string(f) + " " + out;
        // ASSERT_EQ cannot be used in a function that returns a value, so a failed run is only
        // recorded here and the caller's size check ends the test.
        EXPECT_EQ(std::system(cmd.c_str()), 0);
        std::ifstream in(out, std::ios::binary);
        std::vector<uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        std::filesystem::remove(out);
        return data;
    }
};

TEST_F(DemoSceneTest, FramesMatchTheIndependentReference) {
    gp1(GP1_RESET);
    gp1(GP1_DISPLAY_MODE(1));
    gp1(GP1_HRANGE(0x260, 0x260 + SCREEN_W * 8));
    gp1(GP1_VRANGE(0x10, 0x10 + SCREEN_H));
    gp1(GP1_DISPLAY_ENABLE(1));
    for (u32 f : {6u, 37u}) {
        draw_frame(f);
        gp1(GP1_DISPLAY_START(0, BUFFER_Y(f)));
        GpuDisplayInfo d;
        gpu_get_display_info(&d);
        ASSERT_EQ(d.width, SCREEN_W);
        ASSERT_EQ(d.height, SCREEN_H);
        const std::vector<uint8_t> want = reference(f);
        ASSERT_EQ(want.size(), size_t(SCREEN_W) * SCREEN_H * 3);
        int mismatches = 0;
        for (int y = 0; y < SCREEN_H; ++y) {
            for (int x = 0; x < SCREEN_W; ++x) {
                uint8_t rgb[3];
                gpu_display_pixel_rgb(&d, x, y, &rgb[0], &rgb[1], &rgb[2]);
                const uint8_t* w = &want[size_t(y * SCREEN_W + x) * 3];
                if (rgb[0] != w[0] || rgb[1] != w[1] || rgb[2] != w[2]) {
                    // Every differing pixel is counted, but only the first five of a frame are
                    // reported one by one.
                    if (++mismatches <= 5)
                        ADD_FAILURE() << "frame " << f << " pixel " << x << "," << y;
                }
            }
        }
        EXPECT_EQ(mismatches, 0) << "frame " << f;
    }
}

}  // namespace
