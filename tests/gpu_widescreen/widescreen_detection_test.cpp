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
