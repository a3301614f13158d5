// Country flags cut from a real PNG sheet, emoji sequences found in text, the
// sprites that replace them and the glyphs the interface font draws them with.
#include <gtest/gtest.h>
#include <imgui.h>
#include <stb/stb_image_write.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/shell/emoji.h"
#include "tests/launcher_shell/headless_ui.h"

namespace {

const char kUs[] = "\xF0\x9F\x87\xBA\xF0\x9F\x87\xB8";  // regional indicators U, S
const char kFr[] = "\xF0\x9F\x87\xAB\xF0\x9F\x87\xB7";
const char kRiF[] = "\xF0\x9F\x87\xAB";

struct Rgba {
    uint8_t r, g, b, a;
};

// A sheet of 26 x 26 cells of cw x ch pixels: "US" is red over blue, "GB" has
// one opaque pixel in its last row, "AD" one in its first, every other cell is transparent.
std::string write_sheet(TempTree& tree, const char* name, int cw, int ch)
{
    const int w = cw * 26, h = ch * 26;
    std::vector<Rgba> px(size_t(w) * h, Rgba{0, 0, 0, 0});
    auto at = [&](int row, int col, int x, int y) -> Rgba& { return px[size_t(row * ch + y) * w + col * cw + x]; };
    for (int y = 0; y < ch; ++y)
        for (int x = 0; x < cw; ++x) at('U' - 'A', 'S' - 'A', x, y) = y < ch / 2 ? Rgba{255, 0, 0, 255} : Rgba{0, 0, 255, 255};
    at('G' - 'A', 'B' - 'A', 0, ch - 1) = Rgba{0, 255, 0, 255};
    at(0, 'D' - 'A', cw - 1, 0) = Rgba{0, 0, 0, 255};  // the first row of the sheet counts too
    const std::string path = tree.path(name).string();
    stbi_write_png(path.c_str(), w, h, 4, px.data(), w * 4);
    return path;
}

// A sheet a test loads goes with the test: later tests see no flags.
struct SheetUnloaded {
    ~SheetUnloaded() { tolvik_emoji_flags_unload(); }
};

// Its own suite name: each file's HeadlessUi is a class of its own.
class EmojiUi : public HeadlessUi {
protected:
    SheetUnloaded sheet_;
};

void reset_store()
{
    g_emoji_sprites.clear();
    g_emoji_lookup.clear();
    g_emoji_px = 0;
    g_emoji_sprite_bytes = 0;
    g_emoji_atlas_dirty = false;
}

TEST(FlagAtlas, LoadsTheSheetRefusesBadOnesAndRendersByBoxAverage)
{
    SheetUnloaded unloaded;
    TempTree tree;
    // Cells of 10 x 5: a flag 20 high is 40 wide, each source row repeated.
    ASSERT_EQ(tolvik_emoji_flags_load(write_sheet(tree, "flags.png", 10, 5).c_str()), 1);
    EXPECT_EQ(tolvik_emoji_flags_available(), 1);
    EXPECT_EQ(tolvik_emoji_flags_has('u', 's'), tolvik_emoji_flags_has('U', 'S'));
    EXPECT_EQ(tolvik_emoji_flags_has('U', 'S'), 1);
    EXPECT_EQ(tolvik_emoji_flags_has('G', 'B'), 1);  // one pixel in the cell's last row
    EXPECT_EQ(tolvik_emoji_flags_has('A', 'D'), 1);
    EXPECT_EQ(tolvik_emoji_flags_has('F', 'R'), 0);
    EXPECT_EQ(tolvik_emoji_flags_has('1', 'S'), 0);

    tolvik_emoji_image img{};
    ASSERT_EQ(tolvik_emoji_flags_render('U', 'S', 20, &img), 1);
    EXPECT_EQ(img.width, 40);
    EXPECT_EQ(img.height, 20);
    auto px = [&](int x, int y) { return img.pixels + (size_t(y) * img.width + x) * 4; };
    EXPECT_EQ(px(0, 0)[0], 255);
    EXPECT_EQ(px(39, 19)[2], 255);
    EXPECT_EQ(px(39, 19)[3], 255);
    tolvik_emoji_free(&img);
    EXPECT_EQ(img.pixels, nullptr);
    // A cell that is mostly transparent keeps its colour and thins its alpha.
    ASSERT_EQ(tolvik_emoji_flags_render('G', 'B', 1, &img), 1);
    EXPECT_EQ(img.pixels[1], 255);
    EXPECT_EQ(img.pixels[3], 10);  // one opaque pixel of the 5 x 5 the output pixel covers
    tolvik_emoji_free(&img);
    img.width = 7;
    EXPECT_EQ(tolvik_emoji_flags_render('F', 'R', 20, &img), 0);
    EXPECT_EQ(img.width, 0);
    EXPECT_EQ(tolvik_emoji_flags_render('U', 'S', 0, &img), 0);

    // Refused sheets keep the one in use.
    tree.write("not_png.png", "GIF89a not a png");
    for (const std::string& bad : {tree.path("missing.png").string(), tree.path("not_png.png").string()})
        EXPECT_EQ(tolvik_emoji_flags_load(bad.c_str()), 0) << bad;
    std::vector<Rgba> odd(size_t(259) * 130, Rgba{255, 255, 255, 255});
    const std::string odd_path = tree.path("odd.png").string(), low_path = tree.path("low.png").string();
    stbi_write_png(odd_path.c_str(), 259, 130, 4, odd.data(), 259 * 4);
    stbi_write_png(low_path.c_str(), 260, 25, 4, odd.data(), 260 * 4);
    EXPECT_EQ(tolvik_emoji_flags_load(odd_path.c_str()), 0);
    EXPECT_EQ(tolvik_emoji_flags_load(low_path.c_str()), 0);
    EXPECT_EQ(tolvik_emoji_flags_load(""), 0);
    EXPECT_EQ(tolvik_emoji_flags_has('F', 'R'), 0);
    EXPECT_EQ(tolvik_emoji_flags_has('U', 'S'), 1);
    // The window lets go of its sheet when it closes.
    tolvik_emoji_flags_unload();
    EXPECT_EQ(tolvik_emoji_flags_available(), 0);
    EXPECT_EQ(tolvik_emoji_flags_has('U', 'S'), 0);
    ASSERT_EQ(tolvik_emoji_flags_load(write_sheet(tree, "flags.png", 10, 5).c_str()), 1);

    int a = 0, b = 0;
    EXPECT_EQ(tolvik_emoji_flags_code(kUs, 8, &a, &b), 1);
    EXPECT_EQ(a, 'U');
    EXPECT_EQ(b, 'S');
    EXPECT_EQ(tolvik_emoji_flags_code(kUs, 4, &a, &b), 0);
    EXPECT_EQ(tolvik_emoji_flags_code((std::string(kUs) + "x").c_str(), 9, &a, &b), 0);
}

TEST(EmojiScan, FindsElementsAndJoinedSequences)
{
    const std::string family = "\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    struct Case {
        std::string text;
        int offset, length;  // -1: none
    } cases[] = {
        {std::string(kUs) + kRiF, 0, 8},       // three indicators: a flag, then a single one
        {std::string("a") + kRiF, 1, 4},
        {"1\xE2\x83\xA3", 0, 4},               // keycap
        {"#\xEF\xB8\x8F\xE2\x83\xA3", 0, 7},   // keycap with selector
        {"1\xEF\xB8\x8F", -1, 0},              // a selector alone makes no keycap
        {"12", -1, 0},
        {"x\xE2\x9D\xA4", -1, 0},              // a heart needs its selector
        {"x\xE2\x9D\xA4\xEF\xB8\x8F", 1, 6},
        {"\xF0\x9F\x98\x80!", 0, 4},           // a grinning face stands alone
        {"\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD", 0, 8},  // with a skin tone
        {family + "!", 0, int(family.size())},
        {"\xF0\x9F\x98\x80\xE2\x80\x8D" "a", 0, 4},  // a joiner before no emoji is left out
        // An unclosed tag run is not part of the element; a closed one is.
        {"\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xA2", 0, 4},
        {"\xF0\x9F\x8F\xB4\xF3\xA0\x81\xA7\xF3\xA0\x81\xBF", 0, 12},
        {"\xFF\x80" "abc", -1, 0},
    };
    for (const Case& c : cases) {
        int off = -1, len = 0;
        const int found = tolvik_emoji_scan(c.text.data(), int(c.text.size()), 0, &off, &len);
        EXPECT_EQ(found, c.offset >= 0 ? 1 : 0) << c.text;
        if (found && c.offset >= 0) {
            EXPECT_EQ(off, c.offset) << c.text;
            EXPECT_EQ(len, c.length) << c.text;
        }
    }
    uint32_t cp = 1;
    EXPECT_EQ(utf8_decode("", 0, &cp), 0);
    EXPECT_EQ(cp, 0u);
    EXPECT_EQ(utf8_decode("\xE2\x82", 2, &cp), 1);  // truncated
    EXPECT_EQ(cp, 0xFFFDu);
    EXPECT_EQ(is_emoji_text_default(0x2764), 1);
    EXPECT_EQ(is_emoji_text_default(0x1F600), 0);
}

// Text between and after emoji is copied exactly, even into a buffer with no
// byte to spare; a zero-sized buffer is not touched; a long restore stops at 1023 bytes.
TEST_F(EmojiUi, DisplayAndRestoreKeepToTheirBuffers)
{
    reset_store();
    const std::string text = std::string("ab ") + kUs + " cd " + kFr + " e";
    std::vector<char> exact(text.size() + 1, '#');
    emoji_display(text.c_str(), exact.data(), exact.size());
    EXPECT_EQ(std::string(exact.data()), text);
    char untouched[2] = {'x', 'y'};
    emoji_display(text.c_str(), untouched, 0);
    EXPECT_EQ(untouched[0], 'x');

    const std::string long_text(1500, 'a');
    std::vector<char> restored(1100, '#');
    emoji_restore(long_text.c_str(), restored.data());
    EXPECT_EQ(std::string(restored.data()), std::string(1023, 'a'));
    EXPECT_EQ(restored[1024], '#') << "nothing written past the 1024 bytes";
}

TEST_F(EmojiUi, FlagSpritesBecomeGlyphsThatTheFontDraws)
{
    reset_store();
    ASSERT_EQ(tolvik_emoji_flags_load(write_sheet(tree_, "flags.png", 10, 5).c_str()), 1);
    char out[64];
    // Before the first atlas build there is no sprite height: the text stays.
    const std::string text = std::string("Hi ") + kUs + " " + kFr + "!";
    emoji_display(text.c_str(), out, sizeof out);
    EXPECT_EQ(std::string(out), text);
    emoji_display(text.c_str(), out, 6);
    EXPECT_STREQ(out, "Hi \xF0\x9F");  // cut to the size, even inside a character
    EXPECT_TRUE(g_emoji_sprites.empty());

    ImFontAtlas* atlas = ImGui::GetIO().Fonts;
    atlas->Clear();
    ImFont* font = atlas->AddFontDefault();
    emoji_atlas_add_glyphs(atlas, font, 13.0f);
    ASSERT_EQ(g_emoji_px, 13);
    emoji_display(text.c_str(), out, sizeof out);
    ASSERT_EQ(g_emoji_sprites.size(), 2u);
    EXPECT_TRUE(g_emoji_sprites[0].valid);
    EXPECT_FALSE(g_emoji_sprites[1].valid);  // no French flag on the sheet: plain text
    EXPECT_EQ(g_emoji_sprites[0].width, 26);
    EXPECT_TRUE(g_emoji_atlas_dirty);
    EXPECT_EQ(std::string(out), std::string("Hi \xEE\x80\x80 ") + kFr + "!");
    // A failed sequence is not tried again; both round-trip to the source text.
    emoji_display(text.c_str(), out, sizeof out);
    EXPECT_EQ(g_emoji_sprites.size(), 2u);
    char restored[1024];
    emoji_restore(out, restored);
    EXPECT_EQ(std::string(restored), text);
    emoji_restore("a\xEE\x80\x85z", restored);  // beyond the store: unchanged
    EXPECT_STREQ(restored, "a\xEE\x80\x85z");
    // A sprite is written whole or not at all.
    emoji_display(text.c_str(), out, 6);
    EXPECT_STREQ(out, "Hi ");

    // The atlas builder turns the sprite into a glyph whose pixels are the flag's.
    emoji_atlas_add_glyphs(atlas, font, 13.0f);
    atlas->Build();
    emoji_atlas_copy_pixels(atlas);
    EXPECT_FALSE(g_emoji_atlas_dirty);
    const ImFontGlyph* glyph = font->FindGlyphNoFallback(ImWchar(kEmojiCodePointBase));
    ASSERT_NE(glyph, nullptr);
    unsigned char* tex;
    int tw, th;
    atlas->GetTexDataAsRGBA32(&tex, &tw, &th);
    auto texel = [&](float u, float v) { return tex + (size_t(v * th) * tw + size_t(u * tw)) * 4; };
    const float um = (glyph->U0 + glyph->U1) / 2;
    const unsigned char* top = texel(um, glyph->V0 + 0.5f / th);
    const unsigned char* bottom = texel(um, glyph->V1 - 0.5f / th);
    EXPECT_EQ(std::vector<int>(top, top + 4), (std::vector<int>{255, 0, 0, 255}));  // red top
    EXPECT_EQ(std::vector<int>(bottom, bottom + 4), (std::vector<int>{0, 0, 255, 255}));  // blue bottom

    // Drawing the display text puts that glyph's rectangle on the screen.
    emoji_display(text.c_str(), out, sizeof out);
    bool drawn = false;
    frame([&] {
        ImGui::Begin("flags");
        ImGui::TextUnformatted(out);
        for (const ImDrawVert& v : ImGui::GetWindowDrawList()->VtxBuffer)
            drawn = drawn || (v.uv.x == glyph->U1 && v.uv.y == glyph->V1);
        ImGui::End();
    });
    EXPECT_TRUE(drawn);
    reset_store();
}

TEST_F(EmojiUi, EditedFieldKeepsTheCursorAfterTheSameCharacters)
{
    reset_store();
    ASSERT_EQ(tolvik_emoji_flags_load(write_sheet(tree_, "flags.png", 10, 5).c_str()), 1);
    g_emoji_px = 13;
    ImGui::NewFrame();
    char buf[64];
    std::snprintf(buf, sizeof buf, "go %s team", kUs);
    ImGuiInputTextCallbackData data{};
    data.EventFlag = ImGuiInputTextFlags_CallbackEdit;
    data.Buf = buf;
    data.BufSize = sizeof buf;
    data.BufTextLen = int(std::strlen(buf));
    data.CursorPos = 3 + 8 + 2;  // after "go ", the flag and " t"
    EXPECT_EQ(emoji_input_callback(&data), 0);
    EXPECT_STREQ(buf, "go \xEE\x80\x80 team");
    EXPECT_EQ(data.CursorPos, 3 + 3 + 2);
    EXPECT_EQ(data.SelectionStart, data.CursorPos);
    data.EventFlag = ImGuiInputTextFlags_CallbackAlways;
    data.CursorPos = 1;
    EXPECT_EQ(emoji_input_callback(&data), 0);
    EXPECT_EQ(data.CursorPos, 1);
    ImGui::EndFrame();
    reset_store();
}

}  // namespace
