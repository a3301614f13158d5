// The save-state menu's panel: which three slots a page shows, where the
// selected card and its texts are painted, and when the panel is repainted.
#include <gtest/gtest.h>

#include <string>

#include "host/menu/savestate_menu_image.h"
#include "platform/font8x8.h"

namespace {

// Drives the save-state menu through its psx_savestate_menu calls and compares single pixels and
// glyphs of the painted panel with the expected colours. Each test sets the menu state first; the
// open-menu tests then fetch the image with panel(), which checks its size, and read labels with
// text_at(). The menu state belongs to the process, so the fixture puts it back after each test.
constexpr uint32_t kAccent = 0xFFFFD24D, kBright = 0xFFE2E5EB, kCardOutline = 0xFF303746;

uint32_t* panel()
{
    uint32_t* px = nullptr;
    int w = 0, h = 0;
    EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 1);
    EXPECT_EQ(w, 640);
    EXPECT_EQ(h, 480);
    return px;
}

// True when every set bit of the text's 8x8 glyphs is the colour in the panel.
bool text_at(const uint32_t* px, int x, int y, const std::string& text, uint32_t argb)
{
    // Bit c of a glyph row is column c, so the lowest bit is the leftmost pixel. Clear bits are
    // not compared, so a blank glyph matches anywhere.
    for (size_t i = 0; i < text.size(); ++i) {
        const uint8_t* g = font8x8_glyph(static_cast<unsigned char>(text[i]));
        for (int r = 0; r < 8; ++r)
            for (int c = 0; c < 8; ++c)
                if (g[r] & (1 << c) && px[(y + r) * 640 + x + int(i) * 8 + c] != argb) return false;
    }
    return true;
}

class SavestateImage : public ::testing::Test {
protected:
    void TearDown() override
    {
        psx_savestate_menu_set_state(0, 0);
        psx_savestate_menu_set_notice(nullptr);
        psx_savestate_menu_set_replays(0);
    }
};

}  // namespace

TEST_F(SavestateImage, ClosedGivesNoImage)
{
    psx_savestate_menu_set_state(0, 0);
    // Start from values the call must overwrite, so leftovers cannot pass for a cleared result.
    uint32_t* px = reinterpret_cast<uint32_t*>(1);
    int w = 5, h = 5;
    EXPECT_EQ(psx_savestate_menu_overlay_image(&px, &w, &h), 0);
    EXPECT_EQ(px, nullptr);
    EXPECT_EQ(w, 0);
    EXPECT_EQ(psx_savestate_menu_needs_present(), 0);
}

TEST_F(SavestateImage, PagesShowThreeSlotsAroundTheSelection)
{
    // Selections count from 0 and labels from 1: 5 shows SLOT 05 to 07 with the middle card, 06,
    // selected; 20 is held to 11, which selects SLOT 12 on card 2.
    struct Case {
        int selected, first_slot, selected_card;
    } cases[] = {{0, 1, 0}, {11, 10, 2}, {5, 5, 1}, {20, 10, 2}};
    for (const Case& c : cases) {
        EXPECT_EQ(psx_savestate_menu_set_state(1, c.selected), std::min(c.selected, 11));
        const uint32_t* px = panel();
        for (int j = 0; j < 3; ++j) {
            const int top = 58 + 114 * j;
            const bool sel = j == c.selected_card;
            char label[16];
            std::snprintf(label, sizeof label, "SLOT %02d", c.first_slot + j);
            EXPECT_TRUE(text_at(px, 46, top + 18, label, sel ? kAccent : kBright)) << c.selected << " " << label;
            EXPECT_EQ(px[top * 640 + 300], sel ? kAccent : kCardOutline) << c.selected << " card " << j;
            EXPECT_EQ(text_at(px, 524, top + 82, "SELECT", kAccent), sel);
            EXPECT_TRUE(text_at(px, 197, top + 46, "NEW", 0xFF707887u)) << "no slot file: the empty box";
        }
    }
    EXPECT_TRUE(text_at(panel(), 330, 42, "TAB / L1 R1: REPLAYS", 0xFF7F8796u));
    EXPECT_EQ(psx_savestate_menu_needs_present(), 1);
}

TEST_F(SavestateImage, RepaintsOnlyAfterAChange)
{
    psx_savestate_menu_set_state(1, 0);
    uint32_t* px = panel();
    px[0] = 0x12345678u;  // a mark a repaint would cover
    EXPECT_EQ(panel()[0], 0x12345678u) << "nothing changed";
    EXPECT_GT(psx_savestate_menu_set_notice("Slot 3 is empty"), 0);
    EXPECT_EQ(psx_savestate_menu_set_notice("Slot 3 is empty"), 0) << "the same notice changes nothing";
    // Fetch again: the changed notice makes this call repaint, which covers the mark and shows the
    // text in capitals.
    px = panel();
    EXPECT_NE(px[0], 0x12345678u);
    EXPECT_TRUE(text_at(px, 32, 454, "SLOT 3 IS EMPTY", kAccent));
    EXPECT_EQ(px[450 * 640 + 5], 0xFF3A3218u) << "the notice band";
}
