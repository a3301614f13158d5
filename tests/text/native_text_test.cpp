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

// Sixty-four lower-case hex digits, so the value has the form the catalog accepts. It is not the
// digest of the entries' text: two entries with different originals share it in LoadsAndFinds and
// both load.
const std::string kSha(64, 'a');

// The language and the entries are pasted in as they are, without escaping. That lets a test pass
// several entries joined by commas, or something that is no entry at all, such as a bare 5.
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
    // An assertion, because the lines below dereference what find returns. The second entry has an
    // empty translation, which is accepted and kept, while an empty original is refused in the
    // next test.
    ASSERT_TRUE(c.load(catalog(entry("a") + "," + entry("b", "\\u3044", "")), "fr", error)) << error;
    ASSERT_NE(c.find("a"), nullptr);
    EXPECT_EQ(c.find("a")->source_text, "\xE3\x81\x82");
    EXPECT_EQ(c.find("b")->translation, "");
    EXPECT_EQ(c.find("c"), nullptr);
    // The same object is loaded again and again. With an empty language asked, the document's own
    // "de" is enough.
    EXPECT_TRUE(c.load(catalog(entry("a"), "de"), "", error)) << "no language asked accepts any";
    // Stale text is put in the error to show that a successful load empties it.
    error = "left from before";
    EXPECT_TRUE(c.load(catalog(entry("a")), "fr", error));
    EXPECT_EQ(error, "");
}

TEST(NativeTextCatalog, RefusesWholeCatalogWithTheReason)
{
    // Each document departs from a good one in one point, so the message names the check that
    // refused it. The 161-character ID pairs with the 160-character one loaded further down, which
    // fixes the limit at 160.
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
        // A good catalog is loaded first. After the refusal "keep" must be gone too: a failed load
        // leaves the object empty and does not fall back to the earlier entries.
        ASSERT_TRUE(cat.load(catalog(entry("keep")), "fr", error));
        EXPECT_FALSE(cat.load(c.doc, c.lang, error)) << c.doc;
        EXPECT_EQ(error, c.error) << c.doc;
        EXPECT_EQ(cat.find("keep"), nullptr);
    }
    NativeTextCatalog cat;
    std::string error;
    EXPECT_TRUE(cat.load(catalog(entry(std::string(160, 'i'))), "fr", error)) << error;
    // The JSON breaks off after a comma. Just the presence of a reason is checked here, not its
    // wording.
    EXPECT_FALSE(cat.load("{\"schema\":1,", "fr", error));
    EXPECT_FALSE(error.empty());
}

// A member that is missing or has the wrong type is refused with the message an empty or unfit
// value gets. An ID given as the number 5 therefore reads as no ID, and the message ends right
// after the colon and space.
TEST(NativeTextCatalog, MembersOfAnotherTypeReadAsEmpty)
{
    const std::string bad_id = "Invalid or duplicate translation ID: ";
    const std::string bad_root = "Expected native-text schema 1 and the selected language";
    const std::string sha = "\"source_sha256\":\"" + kSha + "\"";
    struct Case {
        std::string doc, error;
    } cases[] = {
        {"[]", bad_root},
        {"{\"schema\":\"1\",\"language\":\"fr\",\"entries\":[]}", bad_root},
        {"{\"language\":\"fr\",\"entries\":[]}", bad_root},
        {"{\"schema\":1,\"language\":7,\"entries\":[]}", bad_root},
        {"{\"schema\":1,\"entries\":[]}", bad_root},
        {"{\"schema\":1,\"language\":\"fr\"}", bad_root},
        {"{\"schema\":1,\"language\":\"fr\",\"entries\":{}}", bad_root},
        {catalog("5"), bad_id},
        {catalog("{\"id\":5,\"original\":\"x\",\"translation\":\"y\"," + sha + "}"), bad_id},
        {catalog("{\"original\":\"x\",\"translation\":\"y\"," + sha + "}"), bad_id},
        {catalog("{\"id\":\"a\",\"original\":5,\"translation\":\"y\"," + sha + "}"), bad_id + "a"},
        {catalog("{\"id\":\"a\",\"original\":\"x\",\"translation\":5," + sha + "}"), bad_id + "a"},
        {catalog("{\"id\":\"a\",\"original\":\"x\"," + sha + "}"), bad_id + "a"},
        {catalog("{\"id\":\"a\",\"original\":\"x\",\"translation\":\"y\",\"source_sha256\":5}"), "Missing source SHA-256: a"},
        {catalog("{\"id\":\"a\",\"original\":\"x\",\"translation\":\"y\"}"), "Missing source SHA-256: a"},
        {catalog(entry("a", "x", "\\u0000")), "a: Invalid UTF-8 text"},
        {catalog(entry("a") + "," + entry("b", "x", "\\u0000")), "b: Invalid UTF-8 text"},
    };
    // In the last case entry "a" is good and "b" is at fault, yet find("a") must give null:
    // entries read before the faulty one are not kept.
    for (const Case& c : cases) {
        NativeTextCatalog cat;
        std::string error;
        EXPECT_FALSE(cat.load(c.doc, "fr", error)) << c.doc;
        EXPECT_EQ(error, c.error) << c.doc;
        EXPECT_EQ(cat.find("a"), nullptr) << c.doc;
    }
    NativeTextCatalog cat;
    std::string error;
    // The schema is compared as a number, so 1.0 passes, while the string "1" is refused in the
    // table above.
    EXPECT_TRUE(cat.load("{\"schema\":1.0,\"language\":\"fr\",\"entries\":[]}", "fr", error)) << error;
    // A member the catalog does not know, here "extra", does not make it refuse the document.
    EXPECT_TRUE(cat.load("{\"schema\":1,\"language\":\"fr\",\"entries\":[],\"extra\":{}}", "", error)) << error;
}

TEST(NativeTextCatalog, SourceDigestIsSixtyFourLowerCaseHexDigits)
{
    // The sixteen digits are repeated four times to fill 64 places, so each hex digit occurs in an
    // accepted digest.
    const std::string digits = "0123456789abcdef";
    std::string all;
    while (all.size() < 64) all += digits;
    // The refused characters are the ASCII neighbours of the two allowed ranges: '/' and ':' lie
    // around 0 to 9, '`' and 'g' around a to f. A comparison off by one at either end of a range
    // would let one of them through. Lengths 63 and 65 are refused as well, the former in the test
    // before.
    struct Case {
        std::string sha;
        bool ok;
    } cases[] = {
        {all, true},
        {std::string(64, '0'), true},
        {std::string(64, '9'), true},
        {std::string(64, 'f'), true},
        {std::string(63, 'a') + "/", false},
        {std::string(63, 'a') + ":", false},
        {std::string(63, 'a') + "`", false},
        {std::string(63, 'a') + "g", false},
        {"/" + std::string(63, 'a'), false},
        {std::string(65, 'a'), false},
        {"", false},
    };
    for (const Case& c : cases) {
        NativeTextCatalog cat;
        std::string error;
        EXPECT_EQ(cat.load(catalog(entry("a", "x", "y", c.sha)), "fr", error), c.ok) << c.sha;
        EXPECT_EQ(error, c.ok ? "" : "Missing source SHA-256: a") << c.sha;
        if (c.ok) {
            ASSERT_NE(cat.find("a"), nullptr);
            EXPECT_EQ(cat.find("a")->source_sha256, c.sha);
            EXPECT_EQ(cat.find("a")->id, "a");
            EXPECT_EQ(cat.find("a")->source_text, "x");
            EXPECT_EQ(cat.find("a")->translation, "y");
        }
    }
}

TEST(NativeTextCatalog, SizeLimitIsEightMebibytes)
{
    std::string doc = catalog(entry("a"));
    // Spaces after the closing brace are valid JSON, so the padding changes the size alone. The
    // document comes to exactly 8 << 20 = 8388608 bytes, which is still accepted; the space added
    // next makes it one byte too many.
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
    // C0 is refused as a lead byte, while the E0, ED and F4 sequences are well formed and fail on
    // their value: E0 80 80 gives 0, which needs no three bytes, ED A0 80 gives the surrogate
    // D800, and F4 90 80 80 gives 110000, just past the last code point.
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
    // One sequence of one, two and four bytes each, then DEL, which is accepted although it is a
    // control character. C3 A9 gives (3 << 6) | 0x29 = 0xE9.
    EXPECT_TRUE(native_text_utf8("a\xC3\xA9\xF0\x9F\x98\x80\x7F", cps, error));
    EXPECT_EQ(cps, (std::vector<uint32_t>{'a', 0xE9, 0x1F600, 0x7F}));
}

TEST(NativeTextUtf8, EveryLeadByteAndItsBounds)
{
    // Each first byte, followed by continuation bytes that make the smallest value its range allows.
    for (int b = 0; b < 256; ++b) {
        std::string text(1, char(b));
        // Holds as it stands for the one-byte range 01 to 7F. The branches below replace it for
        // longer sequences, and for refused bytes it is not looked at.
        uint32_t want = b;
        std::string why;
        // C0 and C1 are left out because they could only encode values below 0x80, which fit in
        // one byte. The smallest value here is C2 80: 2 << 6 = 0x80.
        if (b >= 0xC2 && b <= 0xDF) {
            text += "\x80";
            want = uint32_t(b & 0x1F) << 6;
        } else if (b >= 0xE0 && b <= 0xEF) {
            // After E0 the first continuation byte must be at least A0, or the value would fit in
            // two bytes: 0x20 << 6 = 0x800. ED followed by 80 80 gives 0xD000, still below the
            // surrogates.
            text += b == 0xE0 ? "\xA0\x80" : "\x80\x80";
            want = b == 0xE0 ? 0x800 : uint32_t(b & 0x0F) << 12;
        } else if (b >= 0xF0 && b <= 0xF4) {
            // After F0 the lowest continuation byte is 90, since 0x10 << 12 = 0x10000 is the first
            // value that needs four bytes. F4 80 80 80 gives 0x100000, inside the Unicode range.
            text += b == 0xF0 ? "\x90\x80\x80" : "\x80\x80\x80";
            want = b == 0xF0 ? 0x10000 : uint32_t(b & 0x07) << 18;
        } else if (b == 0 || b >= 0x80) {
            // This takes in NUL, the continuation bytes 80 to BF standing alone, C0, C1, and F5 to
            // FF.
            why = "Invalid UTF-8 text";
        }
        std::vector<uint32_t> cps;
        std::string error;
        EXPECT_EQ(native_text_utf8(text, cps, error), why.empty()) << b;
        EXPECT_EQ(error, why) << b;
        if (why.empty()) {
            EXPECT_EQ(cps, std::vector<uint32_t>{want}) << b;
        }
    }
    // Values on both sides of a limit: 7FF, FFFF and 10FFFF are the largest for their length, D7FF
    // and E000 enclose the surrogates, and 7F and C0 enclose the continuation bytes. F0 8F BF BF
    // is FFFF written one byte too long. The texts starting with z or zz are cut short after valid
    // characters, so the length check must count from the current position.
    struct Case {
        std::string bytes;
        uint32_t cp;  // 0: refused with the error
        std::string error;
    } cases[] = {
        {"\xDF\xBF", 0x7FF, ""},          {"\xC2", 0, "Truncated UTF-8 text"},
        {"\xEF\xBF\xBF", 0xFFFF, ""},     {"\xEF\xBF", 0, "Truncated UTF-8 text"},
        {"\xF4\x8F\xBF\xBF", 0x10FFFF, ""}, {"\xF0\x90\x80", 0, "Truncated UTF-8 text"},
        {"\xF0\x8F\xBF\xBF", 0, "Invalid Unicode scalar"},
        {"\xED\x9F\xBF", 0xD7FF, ""},     {"\xED\xBF\xBF", 0, "Invalid Unicode scalar"},
        {"\xEE\x80\x80", 0xE000, ""},     {"\xC2\x7F", 0, "Invalid UTF-8 continuation"},
        {"\xC2\xC0", 0, "Invalid UTF-8 continuation"}, {"\xE2\x80\xC0", 0, "Invalid UTF-8 continuation"},
        {"\xF1\x80\x80\x7F", 0, "Invalid UTF-8 continuation"}, {"\xC2\xBF", 0xBF, ""},
        {"z\xE2\x82", 0, "Truncated UTF-8 text"}, {"zz\xF1\x80\x80", 0, "Truncated UTF-8 text"},
    };
    for (const Case& c : cases) {
        std::vector<uint32_t> cps;
        std::string error;
        if (c.cp) {
            // The added z must come out as a character of its own, which shows that the reader
            // took exactly the bytes of the sequence before it.
            EXPECT_TRUE(native_text_utf8(c.bytes + "z", cps, error)) << error;
            EXPECT_EQ(cps, (std::vector<uint32_t>{c.cp, 'z'}));
        } else {
            EXPECT_FALSE(native_text_utf8(c.bytes, cps, error));
            // The size is printed in place of the bytes, which are not valid text.
            EXPECT_EQ(error, c.error) << c.bytes.size();
        }
    }
    // What was read before a fault stays; a later good call starts empty.
    std::vector<uint32_t> cps;
    std::string error;
    EXPECT_FALSE(native_text_utf8("ab\xFF", cps, error));
    // A caller must go by the return value: a list that is not empty does not mean the text was
    // good.
    EXPECT_EQ(cps, (std::vector<uint32_t>{'a', 'b'}));
    EXPECT_TRUE(native_text_utf8("c", cps, error));
    EXPECT_EQ(error, "");
    EXPECT_EQ(cps, std::vector<uint32_t>{'c'});
    // Empty text is valid UTF-8 and gives an empty list. It is the encoder that refuses an empty
    // message.
    EXPECT_TRUE(native_text_utf8("", cps, error));
    EXPECT_TRUE(cps.empty());
}

// The tests change the layout between calls and read the glyphs of the last call from out. The
// helper returns the error text, or an empty string on success, so one comparison checks both the
// result and the message.
class NativeEncode : public ::testing::Test {
protected:
    NativeEncode()
    {
        // The letters map to 1 to 26 and nothing else is in the map. Capitals are therefore
        // unsupported glyphs, and a space takes its glyph from the layout.
        for (uint32_t c = 'a'; c <= 'z'; ++c) glyphs[c] = uint16_t(c - 'a' + 1);
        layout.line_width = 4;
        layout.lines_per_page = 2;
        layout.space_glyph = 0x30;
        // The three markers are ORed into the last glyph before a break or the end and take no
        // place of their own. They are separate bits above the glyph numbers, so an expected 0x604
        // reads as glyph 4 with the page break 0x200 and the end 0x400.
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
    // After "ab" the line holds 2 glyphs; a space and "cd" would make 5, more than the width of 4.
    // The break therefore goes onto b as 0x102 and the space is not written.
    EXPECT_EQ(encode("ab cd"), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 0x102, 3, 0x604})) << "the space is dropped at the break";
    EXPECT_EQ(encode("abc cd"), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 2, 0x103, 3, 0x600 | 4}));
    // With two lines to a page, the first line feed marks a with 0x100. The second would start a
    // third line, so b gets the page bit 0x200 in place of the line bit.
    EXPECT_EQ(encode("a\nb\nc"), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{0x101, 0x202, 0x600 | 3})) << "the second line feed ends the page";
    EXPECT_EQ(encode(" a "), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{1, 0x600 | 0x30})) << "a leading space is dropped, a trailing one kept";
    layout.glyph_or_bits = 0x1000;
    layout.glyph_or_bits2 = 0x2000;
    // Both OR fields go into the glyph together with the end markers: 1 | 0x1000 | 0x2000 | 0x600
    // = 0x3601.
    EXPECT_EQ(encode("a"), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{0x3601}));
}

TEST_F(NativeEncode, Failures)
{
    // A line feed with no glyph before it on its line has nothing to carry the break bit, and the
    // text is refused. In "a abcde" the long word would not fit on a fresh line either. Code
    // points are reported with at least four hex digits, as in U+00E9, and with more when needed,
    // as in U+1F600.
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

TEST_F(NativeEncode, LayoutBoundsAndBreakRules)
{
    // The accepted range is 1 to 1024 glyphs for the width and 1 to 128 for the lines. Each limit
    // is tried together with the value just outside it, while the other number stays valid.
    struct Layout {
        uint32_t width, lines;
        bool ok;
    } layouts[] = {{0, 2, false}, {1, 2, true}, {1024, 2, true}, {1025, 2, false},
                   {4, 0, false}, {4, 1, true}, {4, 128, true}, {4, 129, false}};
    for (const Layout& l : layouts) {
        layout.line_width = l.width;
        layout.lines_per_page = l.lines;
        EXPECT_EQ(encode("a"), l.ok ? "" : "Invalid native text layout") << l.width << " " << l.lines;
        // A refused layout leaves no glyphs; an accepted one gives the single glyph of "a".
        EXPECT_EQ(out.size(), l.ok ? 1u : 0u);
    }
    layout.line_width = 4;
    layout.lines_per_page = 2;
    layout.glyph_or_bits = 0x1000;
    layout.glyph_or_bits2 = 0x2000;
    struct Case {
        std::string text;
        std::vector<uint16_t> glyphs;
    } cases[] = {
        // A space that fits exactly is written with both OR fields.
        {"a bc", {0x3001, 0x3030, 0x3002, 0x3603}},
        // A form feed ends the page at its first line; the next line starts a new page.
        {"a\fb\nc", {0x3201, 0x3102, 0x3603}},
        // The word after a space ends at a form feed or a line feed.
        {"ab c\fd", {0x3001, 0x3002, 0x3030, 0x3203, 0x3604}},
        {"ab c\nd", {0x3001, 0x3002, 0x3030, 0x3103, 0x3604}},
        // A break made by a space on the last line of a page ends the page; the line count starts again.
        {"a\nbcd e\nf", {0x3101, 0x3002, 0x3003, 0x3204, 0x3105, 0x3606}},
        // The next word ends at the next space.
        {"ab c d", {0x3001, 0x3002, 0x3030, 0x3103, 0x3604}},
        // Two spaces: the second is written when the next word still fits.
        {"a  b", {0x3001, 0x3030, 0x3030, 0x3602}},
    };
    // Before writing a space the encoder looks at the word after it. In "a\nbcd e\nf" the line
    // "bcd" would grow to 5 with the space and e, and it is the page's second line, so d gets the
    // page bit: 0x3204. Now e is on line one of a new page and its line feed gives 0x3105. In "a
    // b" the word after the first space is empty, so 2 glyphs fit, and the second space with b
    // makes 4.
    for (const Case& c : cases) {
        EXPECT_EQ(encode(c.text), "") << c.text;
        EXPECT_EQ(out, c.glyphs) << c.text;
    }
    // The page bit replaces the line bit here as well: 0x3201, not 0x3301.
    layout.lines_per_page = 1;
    EXPECT_EQ(encode("a\nb"), "");
    EXPECT_EQ(out, (std::vector<uint16_t>{0x3201, 0x3602})) << "on a one-line page every line feed ends the page";
    // An empty error stands for a text that is accepted. "abcd" fills the line exactly, but in
    // "abcd " the space no longer fits and turns into a break with nothing after it, hence the
    // empty-line message. A lone space is dropped as a leading one and ends with the same message.
    struct Failure {
        std::string text, error;
    } failures[] = {
        {"A", "Unsupported native glyph U+0041"},
        {"a\f\fb", "Empty translated line/page"},
        {"\fa", "Empty translated line/page"},
        {"a\f", "Translation ends with an empty line/page"},
        {" ", "Translation ends with an empty line/page"},
        {"abcd", ""},
        {"abcd ", "Translation ends with an empty line/page"},
        {"a abcd", ""},
        {"a abcde", "A translated word exceeds the native line width"},
        {"abcd e", ""},
    };
    for (const Failure& f : failures) EXPECT_EQ(encode(f.text), f.error) << f.text;

    // The output and the error are emptied first, whatever the caller left in them.
    out = {7, 7, 7};
    error = "left from before";
    // Called directly, because the fixture's encode empties both outputs itself and would hide
    // whether the encoder does.
    EXPECT_TRUE(native_text_encode("b", glyphs, layout, out, error));
    EXPECT_EQ(out, std::vector<uint16_t>{0x3602});
    EXPECT_EQ(error, "");
    // The three texts fail for different reasons: no text, a character without a glyph, and bytes
    // that are not UTF-8. The old 7 must be gone in each case.
    for (const char* text : {"", "A", "\xFF"}) {
        out = {7};
        EXPECT_FALSE(native_text_encode(text, glyphs, layout, out, error));
        EXPECT_TRUE(out.empty()) << text;
    }
    layout.line_width = 0;
    out = {7};
    EXPECT_FALSE(native_text_encode("a", glyphs, layout, out, error));
    EXPECT_TRUE(out.empty());
}

TEST_F(NativeEncode, BufferLimitIs32768Glyphs)
{
    layout.line_width = 1024;
    layout.lines_per_page = 128;
    std::string text;
    // This makes 32 lines of 1024 letters, 32 * 1024 = 32768 glyphs. Line feeds only set bits on
    // the glyph before them, so they do not count towards the limit. 32 lines also stay within one
    // page of 128.
    for (int i = 0; i < 32768; ++i) text += (i % 1024 == 1023) ? "a\n" : "a";
    // The loop ends with a line feed after the last letter. It is removed because a text ending in
    // one is refused for its empty last line.
    text.pop_back();
    EXPECT_EQ(encode(text), "");
    EXPECT_EQ(out.size(), 32768u);
    // One more letter on a new line makes 32769 glyphs, the first count over the limit.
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
    // Two pixels share a byte, so 16 x 12 pixels take 96 bytes. Zero is an empty pixel, and both
    // cells start blank.
    a.pixels.assign(16 * 12 / 2, 0);
    return a;
}

// Pixels are numbered row by row over the whole atlas, not cell by cell. An even number sits in
// the low four bits of its byte and an odd one in the high four: pixel (9, 0) is number 9, the
// high half of byte 4.
uint8_t pixel(const NativeFontAtlas& a, uint32_t x, uint32_t y)
{
    const size_t i = size_t(y) * a.width + x;
    return i % 2 ? a.pixels[i / 2] >> 4 : a.pixels[i / 2] & 0x0F;
}

// The other half of the byte is kept: writing 7 at (1, 0) over a byte of 0x03 gives 0x73. The
// value must be 0 to 15, because at an even pixel a larger one would spill into its neighbour.
void set_pixel(NativeFontAtlas& a, uint32_t x, uint32_t y, uint8_t v)
{
    const size_t i = size_t(y) * a.width + x;
    uint8_t& b = a.pixels[i / 2];
    b = i % 2 ? uint8_t((b & 0x0F) | v << 4) : uint8_t((b & 0xF0) | v);
}

TEST(NativeFont, AcuteMovesAGlyphAtTheTopDown)
{
    NativeFontAtlas a = atlas();
    // An accent needs three rows above the glyph. This bar starts in row 0, so the copy moves down
    // by 3 and rows 0 to 5 land in rows 3 to 8 of cell 1, whose columns start at x = 8.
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
    // The accent is drawn from the middle column, 8 / 2 = 4: its upper row takes columns 4 and 5,
    // its lower row columns 3 and 4, both in the bar's colour 7.
    EXPECT_EQ(pixel(a, 8 + 4, 0), 7);
    EXPECT_EQ(pixel(a, 8 + 5, 0), 7);
    EXPECT_EQ(pixel(a, 8 + 3, 1), 7);
    EXPECT_EQ(pixel(a, 8 + 4, 1), 7);
    EXPECT_EQ(pixel(a, 2, 0), 7) << "the source cell is unchanged";
}

// Pixel (x, y) of an 8 x 12 cell goes to (7 - x, 11 - y): (0, 0) lands on (7, 11) and (1, 2) on
// (6, 9). No rows are set aside, since this mark draws nothing of its own.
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
    // The value 9 is none of the named marks in this table and draws the same dots as the
    // diaeresis.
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
        // Five pixels of 6 outnumber this single 1, so the dots must come out as 6. The colour is
        // the most frequent one, not the first one found.
        set_pixel(a, 0, 3, 1);  // a stray pixel of a rarer colour
        std::string error = "left from before";
        ASSERT_TRUE(native_font_compose(a, 0, 1, k.mark, error));
        EXPECT_EQ(error, "");
        std::vector<std::pair<uint32_t, uint32_t>> drawn;
        // The condition leaves out the copied bar and the stray pixel, so what is collected is the
        // mark alone. An extra dot elsewhere in the cell would show up as well as a missing one.
        for (uint32_t y = 0; y < 12; ++y)
            for (uint32_t x = 0; x < 8; ++x)
                if (pixel(a, 8 + x, y) && !(x == 2 && y >= 3 && y < 8) && !(x == 0 && y == 3)) {
                    EXPECT_EQ(pixel(a, 8 + x, y), 6) << y << "," << x;
                    drawn.push_back({y, x});
                }
        std::vector<std::pair<uint32_t, uint32_t>> want = k.dots;
        // The dots were collected row by row and from left to right, while the table is not in
        // that order, as with the cedilla's columns 4 and 3 in row 10.
        std::sort(want.begin(), want.end());
        EXPECT_EQ(drawn, want);
    }
}

// The rows of a cell that hold a pixel, as "row:columns" lines.
std::vector<std::string> rows_of(const NativeFontAtlas& a, uint32_t cell)
{
    const uint32_t columns = a.width / a.cell_width;
    // Cells are numbered along the rows of the grid. In a grid two cells wide, cell 3 is column 1
    // of row 1 and starts at pixel (8, 12).
    const uint32_t x0 = (cell % columns) * a.cell_width, y0 = (cell / columns) * a.cell_height;
    std::vector<std::string> rows;
    for (uint32_t y = 0; y < a.cell_height; ++y) {
        std::string r;
        for (uint32_t x = 0; x < a.cell_width; ++x)
            if (uint8_t v = pixel(a, x0 + x, y0 + y)) r += std::to_string(x) + "=" + std::to_string(v) + " ";
        // Empty rows are left out, so the size of the result is the number of rows with a pixel,
        // and a blank cell gives an empty list.
        if (!r.empty()) rows.push_back(std::to_string(y) + ": " + r);
    }
    return rows;
}

TEST(NativeFont, CellsOfAGridTopRowsAndColour)
{
    // A grid of 2 x 2 cells: the source in the second row, the destination in the first.
    NativeFontAtlas a;
    a.width = 16, a.height = 24, a.cell_width = 8, a.cell_height = 12;
    a.pixels.assign(16 * 24 / 2, 0);
    set_pixel(a, 8 + 1, 12 + 0, 5);  // rows 0 and 1 of cell 3: three pixels of 5, to be dropped
    set_pixel(a, 8 + 2, 12 + 0, 5);
    set_pixel(a, 8 + 3, 12 + 1, 5);
    set_pixel(a, 8 + 6, 12 + 5, 6);  // the glyph: two pixels of 6 in rows 5 and 9
    set_pixel(a, 8 + 6, 12 + 9, 6);
    set_pixel(a, 0, 12 + 11, 2);     // cell 2's last pixel: a neighbour that stays
    std::string error;
    // The last argument leaves out the two top rows, which makes row 5 the glyph's top. Three
    // pixels of 5 against two of 6 make 5 the mark's colour although none of those three is
    // copied. The dots go in row 5 - 3 = 2 and rows 3 and 4 stay blank.
    ASSERT_TRUE(native_font_compose(a, 3, 0, NativeGlyphMark::Diaeresis, error, 2)) << error;
    // The dropped rows still count for the colour; the mark sits two rows above the glyph's new top (5).
    EXPECT_EQ(rows_of(a, 0), (std::vector<std::string>{"2: 2=5 3=5 6=5 7=5 ", "5: 6=6 ", "9: 6=6 "}));
    EXPECT_EQ(rows_of(a, 1), std::vector<std::string>{});
    EXPECT_EQ(rows_of(a, 2), std::vector<std::string>{"11: 0=2 "});
    // The four rows are 0, 1, 5 and 9: the dropped rows are skipped in the copy but not erased in
    // the source.
    EXPECT_EQ(rows_of(a, 3).size(), 4u) << "the source is unchanged";

    // Without a drop the top row is 0: the glyph moves down three rows; the colour's tie goes to the lower value.
    NativeFontAtlas t = atlas();
    // Colours 3 and 4 have two pixels each, and 3 wins. The shift of 3 takes row 8 to row 11, the
    // last row of the cell.
    set_pixel(t, 1, 0, 4), set_pixel(t, 2, 0, 3), set_pixel(t, 3, 8, 4), set_pixel(t, 4, 8, 3);
    ASSERT_TRUE(native_font_compose(t, 0, 1, NativeGlyphMark::Diaeresis, error)) << error;
    EXPECT_EQ(rows_of(t, 1), (std::vector<std::string>{"0: 2=3 3=3 6=3 7=3 ", "3: 1=4 2=3 ", "11: 3=4 4=3 "}));

    // A tie of the two lowest values goes to 1.
    NativeFontAtlas u = atlas();
    set_pixel(u, 1, 4, 2), set_pixel(u, 2, 4, 1);
    ASSERT_TRUE(native_font_compose(u, 0, 1, NativeGlyphMark::Diaeresis, error)) << error;
    EXPECT_EQ(rows_of(u, 1), (std::vector<std::string>{"1: 2=1 3=1 6=1 7=1 ", "4: 1=2 2=1 "}));

    // A glyph whose top is row 2 moves one row, row 3 none.
    for (uint32_t top : {2u, 3u, 4u}) {
        NativeFontAtlas g = atlas();
        set_pixel(g, 1, top, 7);
        ASSERT_TRUE(native_font_compose(g, 0, 1, NativeGlyphMark::Acute, error)) << error;
        // The shift is whatever brings the top to row 3: one row for a top of 2, none for 3 or 4.
        // The accent then takes the rows 3 and 2 above the new top, so for a top of 4 it lies in
        // rows 1 and 2.
        const uint32_t row = std::max(top, 3u);
        EXPECT_EQ(rows_of(g, 1), (std::vector<std::string>{std::to_string(row - 3) + ": 4=7 5=7 ",
                                                           std::to_string(row - 2) + ": 3=7 4=7 ",
                                                           std::to_string(row) + ": 1=7 "}))
            << top;
    }
}

TEST(NativeFont, RoomForTheMarks)
{
    // An accent moves the glyph down until its top is at row 3, and the bottom may not pass row
    // 11: rows 0 to 8 end at 11 and fit, rows 0 to 9 would end at 12. A cedilla needs three rows
    // below the glyph, so a bottom of 8 fits and 9 does not. Dropping 11 rows still leaves row 11,
    // while 12 is the whole cell and is refused as a bad cell.
    struct Case {
        uint32_t top, bottom, drop;
        NativeGlyphMark mark;
        std::string error;
    } cases[] = {
        {0, 8, 0, NativeGlyphMark::Grave, ""},
        {0, 9, 0, NativeGlyphMark::Grave, "No native-font headroom for accent"},
        {1, 9, 0, NativeGlyphMark::Tilde, ""},
        {1, 10, 0, NativeGlyphMark::Tilde, "No native-font headroom for accent"},
        {3, 11, 0, NativeGlyphMark::Circumflex, ""},
        // Dropped rows are left out of the top and the bottom.
        {0, 11, 1, NativeGlyphMark::Acute, ""},
        {0, 9, 1, NativeGlyphMark::Cedilla, "No native-font room for cedilla"},
        {0, 8, 0, NativeGlyphMark::Cedilla, ""},
        {0, 9, 0, NativeGlyphMark::Cedilla, "No native-font room for cedilla"},
        {0, 11, 0, NativeGlyphMark::Inverted, ""},
        {0, 11, 11, NativeGlyphMark::Inverted, ""},
        {0, 10, 11, NativeGlyphMark::Inverted, "Source font glyph is blank"},
        {0, 11, 12, NativeGlyphMark::Inverted, "Glyph cell outside native atlas"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.top) + "-" + std::to_string(c.bottom) + " drop " + std::to_string(c.drop));
        NativeFontAtlas a = atlas();
        set_pixel(a, 3, c.top, 8), set_pixel(a, 3, c.bottom, 8);
        // A copy of the pixels, to show that a refused call has written nothing, not even a part
        // of the glyph.
        const std::vector<uint8_t> before = a.pixels;
        std::string error;
        EXPECT_EQ(native_font_compose(a, 0, 1, c.mark, error, c.drop), c.error.empty());
        EXPECT_EQ(error, c.error);
        if (!c.error.empty()) {
            EXPECT_EQ(a.pixels, before);
        }
    }
    // The rows left after a drop are searched in every column, the first too.
    NativeFontAtlas edge = atlas();
    // After the drop just the pixel in column 0, row 9 is left. If that column were skipped the
    // cell would count as blank and the message would be another one.
    set_pixel(edge, 3, 0, 8), set_pixel(edge, 0, 9, 8);
    std::string why;
    EXPECT_FALSE(native_font_compose(edge, 0, 1, NativeGlyphMark::Cedilla, why, 1));
    EXPECT_EQ(why, "No native-font room for cedilla");

    // Cells 8 x 12 are the smallest that take an accent or a cedilla.
    for (auto [cw, ch] : {std::pair{8u, 11u}, {7u, 12u}}) {
        NativeFontAtlas a;
        a.width = cw * 2, a.height = ch, a.cell_width = cw, a.cell_height = ch;
        a.pixels.assign(size_t(a.width) * ch / 2, 0);
        // The byte at width * 4 / 2 holds the first pixel of row 4. That leaves ample rows below
        // it for a cedilla, so the refusal comes from the size of the cell and not from the glyph.
        a.pixels[size_t(a.width) * 4 / 2] = 1;
        std::string error;
        EXPECT_FALSE(native_font_compose(a, 0, 1, NativeGlyphMark::Circumflex, error));
        EXPECT_EQ(error, "Native cell too small for an accent");
        EXPECT_FALSE(native_font_compose(a, 0, 1, NativeGlyphMark::Cedilla, error));
        EXPECT_EQ(error, "No native-font room for cedilla");
        // Turning the glyph has no minimum size here. It comes last because it fills cell 1, and
        // the calls before it need that cell blank.
        EXPECT_TRUE(native_font_compose(a, 0, 1, NativeGlyphMark::Inverted, error)) << error;
    }
}

TEST(NativeFont, AtlasShapes)
{
    // Both sides must be above zero and whole multiples of the cell. 16 does not divide by 6 nor
    // 13 by 12. 15 does divide by 5, so that shape is refused for something other than a
    // remainder.
    struct Shape {
        uint32_t w, h, cw, ch;
        bool ok;
    } shapes[] = {
        {16, 12, 8, 12, true}, {0, 12, 8, 12, false}, {16, 0, 8, 12, false}, {16, 12, 0, 12, false},
        {16, 12, 8, 0, false}, {15, 12, 5, 12, false}, {16, 12, 6, 12, false}, {16, 13, 8, 12, false},
        {16, 24, 8, 12, true}, {24, 12, 8, 12, true},
    };
    for (const Shape& s : shapes) {
        NativeFontAtlas a;
        a.width = s.w, a.height = s.h, a.cell_width = s.cw, a.cell_height = s.ch;
        a.pixels.assign(size_t(s.w) * s.h / 2, 0);
        // A shape with a side of zero has no pixels, and there is no first byte to write.
        if (!a.pixels.empty()) a.pixels[0] = 1;
        std::string error;
        EXPECT_EQ(native_font_compose(a, 0, 1, NativeGlyphMark::Inverted, error), s.ok) << s.w << "x" << s.h;
        EXPECT_EQ(error, s.ok ? "" : "Invalid native font atlas") << s.w << "x" << s.h;
        if (s.ok) {
            // The call above filled cell 1, which is also the last cell when there are two. The
            // atlas is wiped so that the next call finds its destination blank.
            a.pixels.assign(a.pixels.size(), 0);
            a.pixels[0] = 1;
            // 16 x 24 pixels hold 2 * 2 = 4 cells and 24 x 12 hold 3. The last index, one less
            // than the count, must work; the count itself must be refused as source and as
            // destination.
            const uint16_t cells = uint16_t((s.w / s.cw) * (s.h / s.ch));
            EXPECT_TRUE(native_font_compose(a, 0, cells - 1, NativeGlyphMark::Inverted, error)) << error;
            EXPECT_FALSE(native_font_compose(a, cells, 1, NativeGlyphMark::Inverted, error));
            EXPECT_EQ(error, "Glyph cell outside native atlas");
            EXPECT_FALSE(native_font_compose(a, 0, cells, NativeGlyphMark::Inverted, error));
            EXPECT_EQ(error, "Glyph cell outside native atlas");
        }
    }
}

TEST(NativeFont, Refusals)
{
    std::string error;
    NativeFontAtlas a = atlas();
    set_pixel(a, 1, 5, 2);
    // One pixel in cell 1 is enough to make the destination occupied. Composing does not overwrite
    // or merge with what is there.
    set_pixel(a, 9, 0, 1);
    const std::vector<uint8_t> before = a.pixels;
    EXPECT_FALSE(native_font_compose(a, 0, 1, NativeGlyphMark::Grave, error));
    EXPECT_EQ(error, "Destination glyph cell is occupied");
    EXPECT_EQ(a.pixels, before);

    NativeFontAtlas blank = atlas();
    EXPECT_FALSE(native_font_compose(blank, 0, 1, NativeGlyphMark::Tilde, error));
    EXPECT_EQ(error, "Source font glyph is blank");
    // A cell cannot be its own destination, and this gets the same message as an index past the
    // end. The cell is blank too, so the cell numbers are checked before the glyph is searched.
    EXPECT_FALSE(native_font_compose(blank, 0, 0, NativeGlyphMark::Tilde, error));
    EXPECT_EQ(error, "Glyph cell outside native atlas");
    EXPECT_FALSE(native_font_compose(blank, 0, 2, NativeGlyphMark::Tilde, error));
    EXPECT_EQ(error, "Glyph cell outside native atlas");

    NativeFontAtlas narrow;
    narrow.width = 14, narrow.height = 12, narrow.cell_width = 7, narrow.cell_height = 12;
    narrow.pixels.assign(14 * 12 / 2, 0);
    narrow.pixels[0] = 1;
    // The accents reach up to column 7, as the diaeresis and the tilde do, so a cell seven pixels
    // wide is too narrow. All five are refused alike, even the grave, whose own dots end at column
    // 4.
    for (NativeGlyphMark m : {NativeGlyphMark::Acute, NativeGlyphMark::Tilde, NativeGlyphMark::Diaeresis,
                              NativeGlyphMark::Grave, NativeGlyphMark::Circumflex}) {
        EXPECT_FALSE(native_font_compose(narrow, 0, 1, m, error));
        EXPECT_EQ(error, "Native cell too small for an accent");
    }
    EXPECT_FALSE(native_font_compose(narrow, 0, 1, NativeGlyphMark::Cedilla, error));
    EXPECT_EQ(error, "No native-font room for cedilla");

    NativeFontAtlas bad = atlas();
    // 95 bytes where 16 x 12 pixels need 96: the size of the pixel buffer is checked against the
    // width and height.
    bad.pixels.pop_back();
    EXPECT_FALSE(native_font_compose(bad, 0, 1, NativeGlyphMark::Acute, error));
    EXPECT_EQ(error, "Invalid native font atlas");
    // Cells are at most 64 pixels each way.
    for (auto [cw, ch] : {std::pair{128u, 12u}, {8u, 128u}, {65u, 64u}, {64u, 65u}, {64u, 64u}}) {
        NativeFontAtlas big;
        big.width = cw * 2, big.height = ch, big.cell_width = cw, big.cell_height = ch;
        big.pixels.assign(size_t(big.width) * ch / 2, 0);
        // Row 10 exists even in the 12-row cell and is low enough that the accent needs no shift.
        // The size of the cell is then the only thing that can decide the result.
        big.pixels[size_t(big.width) * 10 / 2] = 1;  // a dot in row 10
        const bool fits = cw <= 64 && ch <= 64;
        EXPECT_EQ(native_font_compose(big, 0, 1, NativeGlyphMark::Acute, error), fits) << cw << "x" << ch;
        EXPECT_EQ(error, fits ? "" : "Invalid native font atlas");
    }
}

}  // namespace
