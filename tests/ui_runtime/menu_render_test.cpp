// The standard item set, the theme lookup and the software renderer: where
// the panel, the title and the rows land in the picture.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "launcher/shell/theme.h"
#include "ui/runtime/menu_theme.h"
#include "ui/runtime/runtime_ui.h"
#include "ui/runtime/runtime_ui_standard.h"
#include "ui/runtime/soft_draw.h"

namespace {

// Lists the keys in the model's order, so one comparison checks both which items exist and where
// they stand. Every item needs a key, as a std::string is built from it.
std::vector<std::string> keys(const TolvikRuntimeUi* ui)
{
    std::vector<std::string> out;
    for (size_t i = 0; i < ui->item_count; ++i) out.push_back(ui->items[i].key);
    return out;
}

// Answers with the item's own minimum, which keeps the value in range whatever the kind of row; a
// toggle from 0 to 1 reads as off.
int get_any(void*, const TolvikRuntimeUiItem* it, int* out)
{
    *out = it->min;
    return 1;
}

// The pixels a text draws, found by drawing it alone on a blank surface.
std::vector<std::pair<int, int>> text_pixels(const char* text, int x, int y, int scale, int w, int h)
{
    std::vector<uint32_t> blank(size_t(w) * size_t(h), 0);
    // The surface takes its row length in bytes, hence four per pixel.
    tolvik_ui::Surface s{blank.data(), w, h, w * 4};
    tolvik_ui::draw_text(s, x, y, scale, 0xFFFFFF, text, w);
    std::vector<std::pair<int, int>> out;
    // The scan goes row by row, so two texts that draw the same pixels give equal vectors whatever
    // order they were drawn in.
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx)
            if (blank[size_t(yy) * size_t(w) + size_t(xx)]) out.push_back({xx, yy});
    return out;
}

}  // namespace

TEST(StandardItems, BitsPlaceTheirItemsInTheTablesOrder)
{
    // Zeroed items with just a key and a kind: no section, label or callback is needed for them to
    // be taken into the model.
    TolvikRuntimeUiItem extra[3] = {};
    const char* names[] = {"x.one", "x.two", "x.three"};
    for (int i = 0; i < 3; ++i) {
        extra[i].key = names[i];
        extra[i].kind = TOLVIK_UI_ACTION;
    }
    TolvikRuntimeUiStandard st{};
    st.extra_items = extra;
    st.extra_count = 3;
    TolvikRuntimeUi* ui = tolvik_runtime_ui_create_standard(&st);
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(keys(ui), (std::vector<std::string>{"x.one", "x.two", "x.three"}));
    EXPECT_EQ(ui->confirm_prompts, nullptr) << "no item asks for a second press";
    tolvik_runtime_ui_destroy(ui);

    // Clearing the struct also drops the extra items, so the next model holds standard rows alone.
    st = {};
    // The flags are named in a different order from the rows: QUIT comes first here, yet
    // system.quit is last below. MENU_LOOK brings both the dim and the opacity row, and bit 40
    // adds none, so the result is six rows.
    st.flags = tolvik_std::QUIT | tolvik_std::MENU_LOOK | tolvik_std::FULLSCREEN | tolvik_std::WINDOW_SCALE |
               tolvik_std::VIEW_MODE | (1ull << 40);
    st.view_modes = tolvik_std::VIEW_ADAPTIVE;
    st.window_scale_max = 4;
    st.base.get_value = get_any;
    ui = tolvik_runtime_ui_create_standard(&st);
    ASSERT_NE(ui, nullptr);
    EXPECT_EQ(keys(ui), (std::vector<std::string>{"display.fullscreen", "display.window_scale", "display.view_mode",
                                                   "display.menu_dim", "display.menu_opacity", "system.quit"}));
    EXPECT_EQ(ui->items[1].min, 1);
    EXPECT_EQ(ui->items[1].max, 4);
    // One mode was requested but the row has two choices, so choice 0 is there without being asked
    // for. The stored value is separate from the position: position 1 holds value 2.
    const TolvikRuntimeUiItem& view = ui->items[2];
    ASSERT_EQ(view.choice_count, 2u);
    EXPECT_STREQ(view.choices[1], "Adaptive");
    EXPECT_EQ(view.choice_values[1], 2);
    ASSERT_NE(ui->confirm_prompts, nullptr);
    // Prompts run parallel to the items, so index 5 is the prompt of system.quit, the sixth row.
    EXPECT_STREQ(ui->confirm_prompts[5], "Press again to quit");
    EXPECT_STREQ(ui->items[5].label, "Quit game");
    EXPECT_STREQ(ui->items[5].help, "Close the game. Press twice.");
    tolvik_runtime_ui_destroy(ui);

    // A maximum of -1 is not used as it stands: the row's upper end becomes 8.
    st.window_scale_max = -1;
    ui = tolvik_runtime_ui_create_standard(&st);
    EXPECT_EQ(ui->items[1].max, 8);
    tolvik_runtime_ui_destroy(ui);
    // With neither flags nor extra items there is nothing to show, and creation gives null instead
    // of an empty model.
    TolvikRuntimeUiStandard none{};
    EXPECT_EQ(tolvik_runtime_ui_create_standard(&none), nullptr);
}

TEST(MenuTheme, NamesPickThemesByTheirFirstLetters)
{
    // Reduces a theme to its focus colour as one number, so that two names can be compared by the
    // theme they lead to.
    const auto focus = [](const char* name) {
        return tolvik_ui::rgb24(tolvik_ui::menu_colours(launcher_theme_by_name(name)).focus);
    };
    const uint32_t psx = focus("psx"), def = focus(""), n64 = focus("n64"), nes = focus("nes");
    EXPECT_EQ(psx, 0x2D7CFFu);
    // Case is ignored, and "PS2" shares just two letters with "psx" yet gets its colour. For n64
    // two letters are too few: "n6" falls back to the default. Letters after a match do no harm,
    // as "NESx" shows, and a null name also gives the default.
    EXPECT_EQ(focus("PS2"), psx);
    EXPECT_EQ(focus("N64"), n64);
    EXPECT_EQ(focus("n6"), def);
    EXPECT_EQ(focus("NESx"), nes);
    EXPECT_EQ(focus(nullptr), def);
    EXPECT_NE(n64, def);
}

TEST(SoftwareMenu, PanelTitleAndRowsLandWhereTheLayoutPutsThem)
{
    TolvikRuntimeUiItem items[2] = {};
    items[0].key = "display.fullscreen";
    items[0].section = "Display";
    items[0].label = "Fullscreen";
    items[0].kind = TOLVIK_UI_TOGGLE;
    // The copy keeps the label and kind; a new key and section are enough to give the list a
    // second section.
    items[1] = items[0];
    items[1].key = "audio.volume";
    items[1].section = "Audio";
    TolvikRuntimeUiDesc d{};
    d.title = "Game menu";
    d.items = items;
    d.item_count = 2;
    d.get_value = get_any;
    d.theme_name = "psx";
    TolvikRuntimeUi* ui = tolvik_runtime_ui_create(&d);
    ASSERT_NE(ui, nullptr);
    tolvik_runtime_ui_open(ui);
    const tolvik_ui::MenuColours th = tolvik_ui::menu_colours(launcher_theme_by_name("psx"));
    // Pixels in the picture carry full alpha while rgb24 gives the colour alone, so the alpha byte
    // is added before comparing.
    const uint32_t focus = 0xFF000000u | tolvik_ui::rgb24(th.focus);

    // Sizes scale with the unit u: the panel is 244 * u wide and centred. At 640 pixels u is 2, so
    // the width is 488 and the left edge (640 - 488) / 2 = 76; at 320 pixels it is 244 wide and
    // starts at 38.
    struct Size {
        int w, h, u, pw, px;
    } sizes[] = {{640, 480, 2, 488, 76}, {320, 200, 1, 244, 38}};
    for (const Size& sz : sizes) {
        // Starts from an even mid grey, so dimming can be computed: 128 * 125 / 255 is 62.7, cut
        // to 62, which is the 0x3E expected in the corner.
        std::vector<uint32_t> px(size_t(sz.w) * size_t(sz.h), 0xFF808080u);
        tolvik_runtime_ui_render_argb8888(ui, px.data(), sz.w, sz.h, sz.w * 4);
        auto at = [&](int x, int y) { return px[size_t(y) * size_t(sz.w) + size_t(x)]; };
        const int u = sz.u;
        // Probes one row that crosses the panel's sides. At 640 pixels wide that is y = 32, with
        // the outline at x = 76 and x = 563 and no outline colour at x = 75.
        EXPECT_EQ(at(sz.px, 6 * u + 20), focus) << sz.w << ": the panel's outline";
        EXPECT_EQ(at(sz.px + sz.pw - 1, 6 * u + 20), focus);
        EXPECT_NE(at(sz.px - 1, 6 * u + 20), focus);
        // The initial dimming keeps (255 - 130) / 255 of each channel outside the panel.
        EXPECT_EQ(at(0, 0), 0xFF3E3E3Eu);
        for (auto [x, y] : text_pixels("GAME MENU", sz.px + 8 * u, 14 * u, u, sz.w, sz.h))
            ASSERT_EQ(at(x, y), focus) << sz.w << ": title pixel " << x << "," << y;
        // The section list: "Display" selected (text colour on the bar), "Audio" below it.
        const int top = 38 * u;
        const uint32_t text = 0xFF000000u | tolvik_ui::rgb24(th.text), dim = 0xFF000000u | tolvik_ui::rgb24(th.text_dim);
        for (auto [x, y] : text_pixels("DISPLAY", sz.px + 8 * u, top, u, sz.w, sz.h)) ASSERT_EQ(at(x, y), text);
        // Section rows are 15 * u apart. With u = 2 "DISPLAY" starts at y = 76 and "AUDIO" at y =
        // 106.
        for (auto [x, y] : text_pixels("AUDIO", sz.px + 8 * u, top + 15 * u, u, sz.w, sz.h)) ASSERT_EQ(at(x, y), dim);
        // The selection bar reaches past the text, so this point, 4 * u left of the first letter
        // and 3 * u above it, must already have the bar's colour.
        EXPECT_EQ(at(sz.px + 4 * u, top - 3 * u), 0xFF000000u | tolvik_ui::rgb24(th.highlight));
    }
    // The status line counts down one frame per drawn frame.
    std::vector<uint32_t> px(640 * 480);
    tolvik_runtime_ui_set_status(ui, "hello");
    // This renderer is given no elapsed time, so the status is used up by calls: 180 of them must
    // bring it to zero.
    for (int i = 0; i < 180; ++i) tolvik_runtime_ui_render_argb8888(ui, px.data(), 640, 480, 2560);
    EXPECT_EQ(ui->status_frames, 0u);
    tolvik_runtime_ui_destroy(ui);
}

TEST(SoftwareMenu, TextIsUpperCaseStopsAtItsClipAndSkipsWideBytes)
{
    EXPECT_EQ(text_pixels("abc", 0, 0, 1, 64, 8), text_pixels("ABC", 0, 0, 1, 64, 8));
    // The two bytes are one accented letter in UTF-8. Neither draws nor moves the pen, so "B"
    // lands right after "A". The literal is split because a hex escape would otherwise take the B
    // as another digit.
    EXPECT_EQ(text_pixels("A\xC3\xA9" "B", 0, 0, 1, 64, 8), text_pixels("AB", 0, 0, 1, 64, 8));
    // The width of 16 is both surface and clip. A letter that would cross the clip is left out
    // whole, not cut at the edge.
    EXPECT_EQ(text_pixels("ABCDEF", 0, 0, 1, 16, 8), text_pixels("AB", 0, 0, 1, 16, 8)) << "C would pass x 16";
}
