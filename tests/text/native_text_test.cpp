// The native text catalog, the strict UTF-8 reader, the encoder and the font composer.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/text/native_text.h"

namespace {

using namespace LumivaneV4;

const std::string kSha(64, 'a');

std::string catalog(const std::string& entries, const std::string& language = "fr", int schema = 1)
{
    return "{\"schema\":" + std::to_string(schema) + ",\"language\":\"" + language + "\",\"entries\":[" + entries + "]}";
}

std::string entry(const std::string& id, const std::string& original = "\\u3042", const std::string& translation = "A",
                  const std::string& sha = kSha)
{
    return "{\"id\":\"" + id + "\",\"original\":\"" + original + "\",\"translation\":\"" + translation +
           "\",\"source_sha256\":\"" + sha + "\"}";
}

TEST(NativeTextCatalog, LoadsAndFinds)
{
    NativeTextCatalog c;
    std::string error;
    ASSERT_TRUE(c.load(catalog(entry("a") + "," + entry("b", "\\u3044", "")), "fr", error)) << error;
    ASSERT_NE(c.find("a"), nullptr);
    EXPECT_EQ(c.find("a")->source_text, "\xE3\x81\x82");
    EXPECT_EQ(c.find("b")->translation, "");
    EXPECT_EQ(c.find("c"), nullptr);
    EXPECT_TRUE(c.load(catalog(entry("a"), "de"), "", error)) << "no language asked accepts any";
}

TEST(NativeTextCatalog, RefusesWholeCatalogWithTheReason)
{
    struct Case {
        std::string doc, lang, error;
    } cases[] = {
        {catalog(entry("a"), "fr", 2), "fr", "Expected native-text schema 1 and the selected language"},
        {catalog(entry("a"), ""), "", "Expected native-text schema 1 and the selected language"},
        {catalog(entry("a"), "de"), "fr", "Expected native-text schema 1 and the selected language"},
        {catalog(entry("a") + "," + entry("a")), "fr", "Invalid or duplicate translation ID: a"},
        {catalog(entry(std::string(161, 'i'))), "fr", "Invalid or duplicate translation ID: " + std::string(161, 'i')},
        {catalog(entry("a", "")), "fr", "Invalid or duplicate translation ID: a"},
        {catalog(entry("a", "x", "y", std::string(64, 'A'))), "fr", "Missing source SHA-256: a"},
        {catalog(entry("a", "x", "y", std::string(63, 'a'))), "fr", "Missing source SHA-256: a"},
        {catalog(entry("a", "x\\u0000")), "fr", "a: Invalid UTF-8 text"},
    };
    for (const Case& c : cases) {
        NativeTextCatalog cat;
        std::string error;
        ASSERT_TRUE(cat.load(catalog(entry("keep")), "fr", error));
        EXPECT_FALSE(cat.load(c.doc, c.lang, error)) << c.doc;
        EXPECT_EQ(error, c.error) << c.doc;
        EXPECT_EQ(cat.find("keep"), nullptr);
    }
    NativeTextCatalog cat;
    std::string error;
    EXPECT_TRUE(cat.load(catalog(entry(std::string(160, 'i'))), "fr", error)) << error;
    EXPECT_FALSE(cat.load("{\"schema\":1,", "fr", error));
    EXPECT_FALSE(error.empty());
}

TEST(NativeTextCatalog, SizeLimitIsEightMebibytes)
{
    std::string doc = catalog(entry("a"));
    doc += std::string((8u << 20) - doc.size(), ' ');
    NativeTextCatalog c;
    std::string error;
    EXPECT_TRUE(c.load(doc, "fr", error)) << error;
    doc += ' ';
    EXPECT_FALSE(c.load(doc, "fr", error));
    EXPECT_EQ(error, "Translation catalog exceeds 8 MiB");
}

TEST(NativeTextUtf8, StrictReading)
{
    struct Case {
        std::string bytes, error;
    } cases[] = {
        {"\xC0\x80", "Invalid UTF-8 text"},   {"\xE0\x80\x80", "Invalid Unicode scalar"},
        {"\xE2\x82", "Truncated UTF-8 text"}, {"\xED\xA0\x80", "Invalid Unicode scalar"},
        {"\xC3\x28", "Invalid UTF-8 continuation"}, {"\xF4\x90\x80\x80", "Invalid Unicode scalar"},
    };
    std::vector<uint32_t> cps;
    std::string error;
    for (const Case& c : cases) {
        EXPECT_FALSE(native_text_utf8(c.bytes, cps, error));
        EXPECT_EQ(error, c.error);
    }
    EXPECT_TRUE(native_text_utf8("a\xC3\xA9\xF0\x9F\x98\x80\x7F", cps, error));
    EXPECT_EQ(cps, (std::vector<uint32_t>{'a', 0xE9, 0x1F600, 0x7F}));
}

class NativeEncode : public ::testing::Test {
protected:
    NativeEncode()
    {
        for (uint32_t c = 'a'; c <= 'z'; ++c) glyphs[c] = uint16_t(c - 'a' + 1);
        layout.line_width = 4;
        layout.lines_per_page = 2;
        layout.space_glyph = 0x30;
        layout.line_break_bits = 0x100;
        layout.page_break_bits = 0x200;
        layout.end_bits = 0x400;
    }
    std::string encode(const std::string& text)
    {
        out.clear();
        error.clear();
        return native_text_encode(text, glyphs, layout, out, error) ? "" : error;
    }
    std::map<uint32_t, uint16_t> glyphs;
    NativeTextLayout layout;
    std::vector<uint16_t> out;
    std::string error;
};

TEST_F(NativeEncode, BreaksLinesAndPages)
{
    EXPECT_EQ(encode("ab cd"), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 0x102, 3, 0x604})) << "the space is dropped at the break";
    EXPECT_EQ(encode("abc cd"), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 2, 0x103, 3, 0x600 | 4}));
    EXPECT_EQ(encode("a\nb\nc"), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{0x101, 0x202, 0x600 | 3})) << "the second line feed ends the page";
    EXPECT_EQ(encode(" a "), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 0x600 | 0x30})) << "a leading space is dropped, a trailing one kept";
    layout.glyph_or_bits = 0x1000;
    layout.glyph_or_bits2 = 0x2000;
    EXPECT_EQ(encode("a"), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{0x3601}));
}

TEST_F(NativeEncode, Failures)
{
    struct Case {
        std::string text, error;
    } cases[] = {
        {"a\n\nb", "Empty translated line/page"},
        {"\nb", "Empty translated line/page"},
        {"ab\n", "Translation ends with an empty line/page"},
        {"abcde", "A translated word exceeds the native line width"},
        {"a abcde", "A translated word exceeds the native line width"},
        {"\xC3\xA9", "Unsupported native glyph U+00E9"},
        {"\xF0\x9F\x98\x80", "Unsupported native glyph U+1F600"},
        {"", "Empty translated message"},
        {"\xC0", "Invalid UTF-8 text"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.text), c.error) << c.text;
        EXPECT_TRUE(out.empty());
    }
    layout.line_width = 1025;
    EXPECT_EQ(encode("a"), "Invalid native text layout");
}

TEST_F(NativeEncode, BufferLimitIs32768Glyphs)
{
    layout.line_width = 1024;
    layout.lines_per_page = 128;
    std::string text;
    for (int i = 0; i < 32768; ++i) text += (i % 1024 == 1023) ? "a\n" : "a";
    text.pop_back();
    EXPECT_EQ(encode(text), "");
    EXPECT_EQ(out.size(), 32768u);
    EXPECT_EQ(encode(text + "\na"), "Translated message exceeds native buffer limit");
}

// An atlas of 2 x 1 cells of 8 x 12 pixels.
NativeFontAtlas atlas()
{
    NativeFontAtlas a;
    a.width = 16;
    a.height = 12;
    a.cell_width = 8;
    a.cell_height = 12;
    a.pixels.assign(16 * 12 / 2, 0);
    return a;
}

uint8_t pixel(const NativeFontAtlas& a, uint32_t x, uint32_t y)
{
    const size_t i = size_t(y) * a.width + x;
    return i % 2 ? a.pixels[i / 2] >> 4 : a.pixels[i / 2] & 0x0F;
}

void set_pixel(NativeFontAtlas& a, uint32_t x, uint32_t y, uint8_t v)
{
    const size_t i = size_t(y) * a.width + x;
    uint8_t& b = a.pixels[i / 2];
    b = i % 2 ? uint8_t((b & 0x0F) | v << 4) : uint8_t((b & 0xF0) | v);
}

TEST(NativeFont, AcuteMovesAGlyphAtTheTopDown)
{
    NativeFontAtlas a = atlas();
    for (uint32_t y = 0; y < 6; ++y) set_pixel(a, 2, y, 7);  // a bar from the top row
    set_pixel(a, 0, 1, 3);                                    // and a dot at the cell's left edge
    set_pixel(a, 16, 3, 9);                                   // the next cell's first column
    std::string error;
    ASSERT_TRUE(native_font_compose(a, 0, 1, NativeGlyphMark::Acute, error)) << error;
    EXPECT_EQ(pixel(a, 16, 3), 9) << "the cell after the destination is untouched";
    EXPECT_EQ(pixel(a, 8 + 0, 4), 3) << "every column moves";
    EXPECT_EQ(pixel(a, 8 + 0, 1), 0);
    EXPECT_EQ(pixel(a, 8 + 2, 3), 7) << "moved down three rows";
    EXPECT_EQ(pixel(a, 8 + 2, 8), 7);
    EXPECT_EQ(pixel(a, 8 + 2, 9), 0);
    EXPECT_EQ(pixel(a, 8 + 4, 0), 7);
    EXPECT_EQ(pixel(a, 8 + 5, 0), 7);
    EXPECT_EQ(pixel(a, 8 + 3, 1), 7);
    EXPECT_EQ(pixel(a, 8 + 4, 1), 7);
    EXPECT_EQ(pixel(a, 2, 0), 7) << "the source cell is unchanged";
}

TEST(NativeFont, InvertedTurnsTheCellByHalfATurn)
{
    NativeFontAtlas a = atlas();
    set_pixel(a, 0, 0, 3);
    set_pixel(a, 1, 2, 5);
    std::string error;
    ASSERT_TRUE(native_font_compose(a, 0, 1, NativeGlyphMark::Inverted, error)) << error;
    EXPECT_EQ(pixel(a, 8 + 7, 11), 3);
    EXPECT_EQ(pixel(a, 8 + 6, 9), 5);
}

TEST(NativeFont, EachMarkDrawsItsDotsInTheGlyphsColour)
{
    // A bar in column 2, rows 3..7, so no shift: the accent rows are 0 and 1, the cedilla below row 7; c is 4.
    struct Case {
        NativeGlyphMark mark;
        std::vector<std::pair<uint32_t, uint32_t>> dots;  // (row, column)
    };
    const Case cases[] = {
        {NativeGlyphMark::Acute, {{0, 4}, {0, 5}, {1, 3}, {1, 4}}},
        {NativeGlyphMark::Grave, {{0, 2}, {0, 3}, {1, 3}, {1, 4}}},
        {NativeGlyphMark::Circumflex, {{0, 4}, {0, 5}, {1, 3}, {1, 6}}},
        {NativeGlyphMark::Tilde, {{0, 3}, {0, 4}, {0, 7}, {1, 2}, {1, 5}, {1, 6}}},
        {NativeGlyphMark::Diaeresis, {{0, 2}, {0, 3}, {0, 6}, {0, 7}}},
        {NativeGlyphMark(9), {{0, 2}, {0, 3}, {0, 6}, {0, 7}}},
        {NativeGlyphMark::Cedilla, {{8, 4}, {9, 5}, {10, 4}, {10, 3}}},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(int(k.mark));
        NativeFontAtlas a = atlas();
        for (uint32_t y = 3; y < 8; ++y) set_pixel(a, 2, y, 6);
        set_pixel(a, 0, 3, 1);  // a stray pixel of a rarer colour
        std::string error = "left from before";
        ASSERT_TRUE(native_font_compose(a, 0, 1, k.mark, error));
        EXPECT_EQ(error, "");
        std::vector<std::pair<uint32_t, uint32_t>> drawn;
        for (uint32_t y = 0; y < 12; ++y)
            for (uint32_t x = 0; x < 8; ++x)
                if (pixel(a, 8 + x, y) && !(x == 2 && y >= 3 && y < 8) && !(x == 0 && y == 3)) {
                    EXPECT_EQ(pixel(a, 8 + x, y), 6) << y << "," << x;
                    drawn.push_back({y, x});
                }
        std::vector<std::pair<uint32_t, uint32_t>> want = k.dots;
        std::sort(want.begin(), want.end());
        EXPECT_EQ(drawn, want);
    }
}

TEST(NativeFont, Refusals)
{
    std::string error;
    NativeFontAtlas a = atlas();
    set_pixel(a, 1, 5, 2);
    set_pixel(a, 9, 0, 1);
    const std::vector<uint8_t> before = a.pixels;
    EXPECT_FALSE(native_font_compose(a, 0, 1, NativeGlyphMark::Grave, error));
    EXPECT_EQ(error, "Destination glyph cell is occupied");
    EXPECT_EQ(a.pixels, before);

    NativeFontAtlas blank = atlas();
    EXPECT_FALSE(native_font_compose(blank, 0, 1, NativeGlyphMark::Tilde, error));
    EXPECT_EQ(error, "Source font glyph is blank");
    EXPECT_FALSE(native_font_compose(blank, 0, 0, NativeGlyphMark::Tilde, error));
    EXPECT_EQ(error, "Glyph cell outside native atlas");
    EXPECT_FALSE(native_font_compose(blank, 0, 2, NativeGlyphMark::Tilde, error));
    EXPECT_EQ(error, "Glyph cell outside native atlas");

    NativeFontAtlas narrow;
    narrow.width = 14, narrow.height = 12, narrow.cell_width = 7, narrow.cell_height = 12;
    narrow.pixels.assign(14 * 12 / 2, 0);
    narrow.pixels[0] = 1;
    for (NativeGlyphMark m : {NativeGlyphMark::Acute, NativeGlyphMark::Tilde, NativeGlyphMark::Diaeresis,
                              NativeGlyphMark::Grave, NativeGlyphMark::Circumflex}) {
        EXPECT_FALSE(native_font_compose(narrow, 0, 1, m, error));
        EXPECT_EQ(error, "Native cell too small for an accent");
    }
    EXPECT_FALSE(native_font_compose(narrow, 0, 1, NativeGlyphMark::Cedilla, error));
    EXPECT_EQ(error, "No native-font room for cedilla");

    NativeFontAtlas bad = atlas();
    bad.pixels.pop_back();
    EXPECT_FALSE(native_font_compose(bad, 0, 1, NativeGlyphMark::Acute, error));
    EXPECT_EQ(error, "Invalid native font atlas");
    // Cells are at most 64 pixels each way.
    for (auto [cw, ch] : {std::pair{128u, 12u}, {8u, 128u}, {65u, 64u}, {64u, 65u}, {64u, 64u}}) {
        NativeFontAtlas big;
        big.width = cw * 2, big.height = ch, big.cell_width = cw, big.cell_height = ch;
        big.pixels.assign(size_t(big.width) * ch / 2, 0);
        big.pixels[size_t(big.width) * 10 / 2] = 1;  // a dot in row 10
        const bool fits = cw <= 64 && ch <= 64;
        EXPECT_EQ(native_font_compose(big, 0, 1, NativeGlyphMark::Acute, error), fits) << cw << "x" << ch;
        EXPECT_EQ(error, fits ? "" : "Invalid native font atlas");
    }
}

}  // namespace
