// What the widescreen layer learns from the game: sprite tags made at the
// game's sprite functions, the screen positions the GTE produced recently, and
// a picture drawn as two side-by-side halves (a two-player split).
#include <gtest/gtest.h>

#include "runtime/bus/memory.h"
#include "tests/gpu_widescreen/ws_fixture.h"

namespace {

using ws_test::kRam;
using ws_test::Widescreen;

constexpr uint32_t kAnchor = 0x80140000;

// The tag the GPU finds for the packet at node, as it executes it.
bool tagged_anchor(uint32_t node, int32_t* x)
{
    const uint32_t words[2] = {0x64808080, 0};
    gpu_ws_set_current_command(node + 4, words, 2);
    return ws_tagged_anchor(x) != 0;
}

TEST_F(Widescreen, SpriteTagsCarryTheAnchorOfTheirFrame)
{
    gpu_ws_configure(16, 9, kAnchor, 0, 1);
    psx_write_word(kAnchor, 0x1234FFDB);  // the low halfword, signed: -37
    psx_ws_sprite_tag(kRam, psx_read_word);
    int32_t x = 0;
    ASSERT_TRUE(tagged_anchor(kRam, &x));
    EXPECT_EQ(x, -37);
    // A second packet with the same home slot keeps its own anchor in the next slot.
    psx_write_word(kAnchor, 0x0000002A);
    psx_ws_sprite_tag(kRam + 4096 * 4, psx_read_word);
    ASSERT_TRUE(tagged_anchor(kRam + 4096 * 4, &x));
    EXPECT_EQ(x, 42);
    ASSERT_TRUE(tagged_anchor(kRam, &x));
    EXPECT_EQ(x, -37);
    GpuWsDebugInfo d{};
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.last_tag_frame, uint32_t(s_frame_count));
    // Three frames on, the tag has aged out.
    s_frame_count += 3;
    EXPECT_FALSE(tagged_anchor(kRam, &x));

    // No tag without a packet key, without an anchor address or in mode 0.
    psx_ws_sprite_tag(0x1F800000, psx_read_word);
    EXPECT_FALSE(tagged_anchor(0x1F800000, &x));
    const uint32_t other = kRam + 0x100;
    gpu_ws_configure(16, 9, 0, 0, 1);
    psx_ws_sprite_tag(other, psx_read_word);
    gpu_ws_configure(16, 9, kAnchor, 0, 0);
    psx_ws_sprite_tag(other, psx_read_word);
    gpu_ws_configure(16, 9, kAnchor, 0, 1);
    EXPECT_FALSE(tagged_anchor(other, &x));
    gpu_ws_get_debug(&d);
    EXPECT_EQ(d.last_tag_frame, uint32_t(s_frame_count - 3));
}

TEST_F(Widescreen, GtePositionsAreRememberedForEightFramesUnderCompression)
{
    EXPECT_EQ(gpu_ws_set_gte_sxy_tracking(1), 1);
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_note_gte_sxy(-1, -1);
    EXPECT_TRUE(gpu_ws_gte_sxy_recent(-1, -1));
    EXPECT_TRUE(gpu_ws_gte_sxy_recent(1023, 511)) << "the same entry: column 511, row 255";
    EXPECT_FALSE(gpu_ws_gte_sxy_recent(0, 0));
    s_frame_count += 8;
    EXPECT_TRUE(gpu_ws_gte_sxy_recent(-1, -1));
    s_frame_count += 1;
    EXPECT_FALSE(gpu_ws_gte_sxy_recent(-1, -1)) << "nine frames old";

    // Native wide draws without compression, and 4:3 has none: nothing is noted.
    for (const int32_t mode : {2, 0}) {
        gpu_ws_configure(mode == 2 ? 16 : 4, mode == 2 ? 9 : 3, 0, 0, mode);
        gpu_ws_note_gte_sxy(40, 50);
        EXPECT_FALSE(gpu_ws_gte_sxy_recent(40, 50)) << mode;
    }
    gpu_ws_configure(16, 9, 0, 0, 1);
    gpu_ws_note_gte_sxy(40, 50);
    EXPECT_EQ(gpu_ws_set_gte_sxy_tracking(0), 0);
    EXPECT_FALSE(gpu_ws_gte_sxy_recent(40, 50)) << "tracking off";
}

// Drawing areas (left, right) set in one frame, then the VBlank.
void frame_with_areas(std::initializer_list<std::pair<uint32_t, uint32_t>> areas, uint32_t bottom = 239)
{
    for (const auto& [left, right] : areas) {
        psx_write_word(io::GPU_GP0, 0xE3000000 | left);
        psx_write_word(io::GPU_GP0, 0xE4000000 | (bottom << 10) | right);
    }
    gpu_vblank_tick();
}

struct Split {
    int32_t active, left, right;
};
Split split()
{
    Split s{};
    gpu_vertical_split_debug(&s.active, &s.left, &s.right);
    EXPECT_EQ(s.active, gpu_last_frame_vertical_split_screen());
    return s;
}

// Halves count only on a 15-bit display that is on, at least 256 x 128 and
// inside VRAM, and only from drawing areas at least two lines tall; the right
// half may start up to the tolerance (10 at 320 wide) right of the centre.
TEST_F(Widescreen, OnlyADisplayThatCanHoldTwoHalvesIsWatched)
{
    struct Case {
        const char* what;
        std::vector<uint32_t> gp1;
        uint32_t dx, bottom, right_from;
        int32_t active;
    } cases[] = {
        {"320 x 240 at the origin", {}, 0, 239, 160, 1},
        {"a 24-bit display", {0x08000011}, 0, 239, 160, 0},
        {"the display off", {0x03000001}, 0, 239, 160, 0},
        {"128 lines", {0x07000000 | (144u << 10) | 16u}, 0, 239, 160, 1},
        {"127 lines", {0x07000000 | (143u << 10) | 16u}, 0, 239, 160, 0},
        {"ending at the last VRAM line", {0x05000000 | (272u << 10)}, 0, 239, 160, 1},
        {"one line past VRAM", {0x05000000 | (273u << 10)}, 0, 239, 160, 0},
        {"ending at the last VRAM column", {0x05000000 | 704u}, 704, 239, 160, 1},
        {"drawing areas one line tall", {}, 0, 0, 160, 0},
        {"the right half from the centre plus the tolerance", {}, 0, 239, 170, 1},
        {"the right half from one column further", {}, 0, 239, 171, 0},
    };
    for (const Case& c : cases) {
        gpu_init();
        display(320);
        for (uint32_t w : c.gp1) gp1(w);
        frame_with_areas({{c.dx, c.dx + 159}, {c.dx + c.right_from, c.dx + 319}}, c.bottom);
        EXPECT_EQ(split().active, c.active) << c.what;
    }
    // A display size change within a frame forgets the half seen before it.
    gpu_init();
    display(320);
    const auto area = [](uint32_t left, uint32_t right) {
        psx_write_word(io::GPU_GP0, 0xE3000000 | left);
        psx_write_word(io::GPU_GP0, 0xE4000000 | (239u << 10) | right);
    };
    area(0, 159);  // the left half at 320
    display(256);
    area(0, 255);  // a full-width area at 256
    gpu_vblank_tick();
    int32_t left = 0, right = 0;
    gpu_vertical_split_debug(nullptr, &left, &right);
    EXPECT_EQ(left, 255);
    EXPECT_EQ(right, 255);
}

TEST_F(Widescreen, TwoHalvesDrawnSideBySideAreASplitScreen)
{
    // 320 wide at x 0: tolerance 10, centre 160.
    frame_with_areas({{0, 319}});
    EXPECT_EQ(split().active, 0) << "one full-width area";
    frame_with_areas({{0, 148}, {160, 319}});
    EXPECT_EQ(split().left, 255) << "[0, 148] ends too far left of the centre";
    EXPECT_EQ(split().right, 0);
    frame_with_areas({{0, 149}, {160, 319}});
    EXPECT_EQ(split().active, 1);
    EXPECT_EQ(split().left, 0);

    // Eight frames without halves still count; the ninth does not.
    for (int f = 1; f <= 8; ++f) frame_with_areas({{0, 319}});
    EXPECT_EQ(split().left, 8);
    EXPECT_EQ(split().active, 1);
    frame_with_areas({{0, 319}});
    EXPECT_EQ(split().active, 0);

    // A gate word: the split counts only while the game's state is one of the values.
    const uint32_t gate = 0x80150000, values[3] = {2, 5, 9};
    gpu_ws_set_local_viewport_state_gate(gate, values, 3);
    for (const uint32_t state : {5u, 4u}) {
        psx_write_word(gate, state);
        frame_with_areas({{0, 159}, {160, 319}});
        EXPECT_EQ(split().active, state == 5 ? 1 : 0) << state;
    }
    gpu_ws_set_local_viewport_state_gate(gate, nullptr, 0);
    EXPECT_EQ(split().active, 1) << "no values: no gate";

    // A new display size forgets both halves at once; 256 wide has tolerance 8, centre 128.
    display(256);
    frame_with_areas({{0, 118}, {128, 255}});
    EXPECT_EQ(split().left, 255);
    EXPECT_EQ(split().right, 0);
    frame_with_areas({{0, 119}, {128, 255}});
    EXPECT_EQ(split().active, 1);
}

}  // namespace
