// What the widescreen layer learns from the game: sprite tags made at the
// game's sprite functions, the screen positions the GTE produced recently, and
// a picture drawn as two side-by-side halves (a two-player split).
#include <gtest/gtest.h>

#include <sstream>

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
    // So does a change of the height alone.
    gpu_init();
    display(320);
    area(0, 159);
    gp1(0x07000000 | (250u << 10) | 16u);
    area(160, 319);
    gpu_vblank_tick();
    gpu_vertical_split_debug(nullptr, &left, &right);
    EXPECT_EQ(left, 255);
    EXPECT_EQ(right, 0);
}

TEST_F(Widescreen, TwoHalvesDrawnSideBySideAreASplitScreen)
{
    // Nothing seen since the reset, nor after a frame without drawing areas.
    EXPECT_EQ(split().left, 255);
    EXPECT_EQ(split().right, 255);
    gpu_vblank_tick();
    EXPECT_EQ(split().left, 255);
    EXPECT_EQ(split().right, 255);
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
    gpu_ws_set_local_viewport_state_gate(gate, values, 1);
    EXPECT_EQ(split().active, 0) << "one value, 2, and the word is 4";
    gpu_ws_set_local_viewport_state_gate(gate, nullptr, 3);
    EXPECT_EQ(split().active, 1) << "a count without values: no gate";
    gpu_ws_set_local_viewport_state_gate(gate, values, -2);
    EXPECT_EQ(split().active, 1) << "a negative count: no gate";
    gpu_ws_set_local_viewport_state_gate(gate, values, 1);
    gpu_ws_set_local_viewport_state_gate(gate, values, 0);
    EXPECT_EQ(split().active, 1) << "no count: no gate";
    uint32_t twenty[20];
    for (uint32_t i = 0; i < 20; ++i) twenty[i] = 100 + i;
    gpu_ws_set_local_viewport_state_gate(gate, twenty, 20);
    for (const uint32_t state : {115u, 116u}) {
        psx_write_word(gate, state);
        EXPECT_EQ(split().active, state == 115 ? 1 : 0) << "the first 16 of 20 values are kept; word " << state;
    }
    gpu_ws_set_local_viewport_state_gate(0, nullptr, 0);

    // A frame that sets no drawing area ages both halves; a new height alone
    // between frames starts them afresh.
    gpu_vblank_tick();
    EXPECT_EQ(split().left, 1);
    EXPECT_EQ(split().right, 1);
    gp1(0x07000000 | (250u << 10) | 16u);
    frame_with_areas({{0, 159}});
    EXPECT_EQ(split().left, 0);
    EXPECT_EQ(split().right, 255);
    display(320);

    // A new display size forgets both halves at once; 256 wide has tolerance 8, centre 128.
    display(256);
    frame_with_areas({{0, 118}, {128, 255}});
    EXPECT_EQ(split().left, 255);
    EXPECT_EQ(split().right, 0);
    frame_with_areas({{0, 119}, {128, 255}});
    EXPECT_EQ(split().active, 1);
}

// One drawing area at a time: which half it counts as, at each edge of the
// tolerance (t = 8 below 288 columns, else width / 32) around the centre.
TEST_F(Widescreen, EachHalfIsSeenOnlyWithinItsTolerance)
{
    const auto range = [](uint32_t columns) { return 0x06000000 | 0x200u | ((0x200u + columns) << 12); };
    struct Case {
        std::vector<uint32_t> gp1;
        uint32_t left, right;
        bool left_half, right_half;
    } cases[] = {
        // 320 at x 0: t 10, centre 160.
        {{}, 10, 149, true, false},
        {{}, 11, 149, false, false},
        {{}, 0, 169, true, false},
        {{}, 0, 170, false, false},
        {{}, 150, 309, false, true},
        {{}, 149, 319, false, false},
        {{}, 170, 319, false, true},
        {{}, 171, 319, false, false},
        {{}, 160, 308, false, false},
        // 320 at x 64: centre 224.
        {{0x05000040}, 74, 213, true, false},
        {{0x05000040}, 75, 213, false, false},
        {{0x05000040}, 64, 233, true, false},
        {{0x05000040}, 214, 373, false, true},
        {{0x05000040}, 214, 372, false, false},
        {{0x05000040}, 234, 383, false, true},
        {{0x05000040}, 235, 383, false, false},
        // 288 wide: t 9, centre 144; 256 wide: t 8, centre 128; 248 wide is too narrow.
        {{range(2304)}, 0, 134, true, false},
        {{range(2304)}, 135, 278, false, true},
        {{range(2304)}, 134, 287, false, false},
        {{0x08000000, range(2560)}, 0, 119, true, false},
        {{0x08000000, range(2560)}, 136, 247, false, true},
        {{range(1984)}, 0, 123, false, false},
        {{range(1984)}, 124, 247, false, false},
        // x + width ending one column past VRAM.
        {{0x050002C1}, 705, 865, false, false},
    };
    for (const Case& c : cases) {
        gpu_init();
        display(320);
        for (uint32_t w : c.gp1) gp1(w);
        frame_with_areas({{c.left, c.right}});
        std::ostringstream what;
        what << "[" << c.left << ", " << c.right << "] after GP1 writes " << c.gp1.size();
        EXPECT_EQ(split().left == 0, c.left_half) << what.str();
        EXPECT_EQ(split().right == 0, c.right_half) << what.str();
    }
    // Each half on its own ages past the eighth frame.
    gpu_init();
    display(320);
    frame_with_areas({{0, 159}, {160, 319}});
    for (int f = 0; f < 9; ++f) frame_with_areas({{160, 319}});
    EXPECT_EQ(split().left, 9);
    EXPECT_EQ(split().active, 0) << "the left half nine frames ago";
    frame_with_areas({{0, 159}});
    for (int f = 0; f < 8; ++f) frame_with_areas({{0, 159}});
    EXPECT_EQ(split().right, 9);
    EXPECT_EQ(split().active, 0) << "the right half nine frames ago";
}

// A split screen kept native wide counts as gameplay while its state gate
// matches; a gate word that matches none of its values (even a single one)
// leaves the decision to the rules below it.
TEST_F(Widescreen, ASplitScreenIsGameplayOnlyWhileItsGateMatches)
{
    gpu_ws_set_full_2d(0);
    gpu_ws_configure(16, 9, 0, 0, 2);
    gpu_ws_set_netplay_local_viewport(1, 0);
    gpu_ws_set_local_viewport_native_wide(1);
    const uint32_t gate = 0x80150000, split_state[1] = {3}, playing[1] = {9};
    gpu_ws_set_gameplay_state_gate(gate + 4, playing, 1);
    psx_write_word(gate + 4, 8);  // the game's own gate says: not playing
    gpu_ws_set_local_viewport_state_gate(gate, split_state, 1);
    frame_with_areas({{0, 159}, {160, 319}});
    for (const uint32_t state : {3u, 4u}) {
        psx_write_word(gate, state);
        EXPECT_EQ(ws_game_mode(), state == 3 ? 1 : 0) << state;
    }
    gpu_ws_set_netplay_local_viewport(0, 0);
}

// A render pass re-runs guest drawing inside the frame: what it notes is
// dropped, what the frame noted before it is kept, the ages are its own.
TEST_F(Widescreen, APassLeavesTheFramesHalvesAsItFoundThem)
{
    frame_with_areas({{0, 159}, {160, 319}});
    frame_with_areas({{0, 159}});
    ASSERT_EQ(split().left, 0);
    ASSERT_EQ(split().right, 1);
    psx_write_word(io::GPU_GP0, 0xE3000000);
    psx_write_word(io::GPU_GP0, 0xE4000000 | (239u << 10) | 159u);
    ASSERT_EQ(gpu_pass_checkpoint_save(), 1);
    // The pass: another display size, and only the right half at 256 (centre 128).
    display(256);
    psx_write_word(io::GPU_GP0, 0xE3000000 | 128u);
    psx_write_word(io::GPU_GP0, 0xE4000000 | (239u << 10) | 255u);
    gpu_pass_checkpoint_restore();
    gpu_vblank_tick();
    EXPECT_EQ(split().left, 0) << "the frame's left half";
    EXPECT_EQ(split().right, 2) << "the pass's right half is not the frame's, nor is its display size";
}

}  // namespace
