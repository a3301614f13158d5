/*
 * Checks the texture name and hash functions against literal names, hand-built keys and a
 * separately computed hash. Parsing turns a file name into a key and formatting turns a key back
 * into a stem; two tests feed one into the other, so a rule that just one side keeps shows up as a
 * failure. Expected names and hashes are worked out in the tests rather than taken from the
 * function under test. The tests share nothing but two constant hash strings and a name builder,
 * so their order does not matter.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include <xxhash.h>

#include "runtime/textures/duck_texture_names.h"

namespace {

// Sixteen hexadecimal digits, the length a hash field must have. Rows below drop the first digit
// with substr(1) to get 15, or append a 0 to get 17, and expect a refusal both times.
const std::string kHash = "0123456789ABCDEF";
// The same digits in reverse, so a parser that mixes up the texture hash and the palette hash
// gives a visibly different value.
const std::string kPal = "FEDCBA9876543210";

// Builds a name of ten dash-separated fields, leaving open the source size and the last palette
// index. The texture is 64 texels wide, which at four bits per texel takes 64 / 4 = 16 words, so
// 16 is the narrowest source that can be accepted.
std::string p4(const std::string& source, const std::string& pmax) {
    return "texupload-P4-" + kHash + "-" + kPal + "-" + source + "-0-0-64x64-P0-" + pmax + ".png";
}

TEST(DuckTextureNames, ParsesOnlyWellFormedNames) {
    // Many rows sit in pairs on either side of a bound. A 16-row page texture may start at row
    // 240, since 240 + 16 = 256 is the page height, but not at 241. In the last two rows 47
    // characters stand before the filler and 4 after it: 47 + 141 + 4 = 192 is accepted, and one
    // more is refused.
    struct {
        std::string name;
        bool ok;
    } cases[] = {
        {p4("64x256", "15"), true},
        {p4("64x256", "16"), false},   // P4 indices stop at 15
        {p4("15x256", "15"), false},   // 15 words hold 60 texels
        {p4("16x256", "15"), true},
        {"texpage-C16-0123456789abcdef-256x256-0-0-16x16.png", true},
        {"texpage-C16-0123456789abcdef-255x256-0-0-16x16.png", false},  // a page source is a whole page
        {"texupload-STP8-" + kHash + "-" + kPal + "-32x32-0-0-64x32-P0-255.webp", true},
        {"texupload-ST-" + kHash + "-32x32-0-0-32x32.png", false},
        {"texupload-stC16-" + kHash + "-32x32-0-0-32x32.png", false},
        {"texupload-P4-" + kHash + "-" + kPal + "-64x256-0-0-64x64-P0.png", false},          // 9 fields
        {"texupload-P4-" + kHash + "-" + kPal + "-64x256-0-0-64x64-P0-15-1.png", false},     // 11 fields
        {"texupload-C16-" + kHash + "-32X32-0-0-32x32.png", false},                          // upper-case X
        {"texupload-P4-" + kHash + "-" + kPal + "-64x256-0-0-64x64-P-1-15.png", false},       // negative
        {"texupload-C16-" + kHash.substr(1) + "-32x32-0-0-32x32.png", false},                // 15 digits
        {"texupload-C16-" + kHash + "-32x32-0-0-32x32.PNG", true},
        {"texupload-C16-" + kHash + "-32x32-0-0-32x32.png.bak", false},
        {"texupload-C16-" + kHash + "-32x32-0-0-32x32.v2.png", true},  // cut at the first dot
        {"texupload-C16-" + kHash + "-32x32-0.5-0-32x32.png", false},
        {"dir/texupload-C16-" + kHash + "-32x32-0-0-32x32.png", false},
        {"texupload-C16-" + kHash + "-32x32-0-0-32x32", true},
        {"texupload-C16-" + kHash + "-0x32-0-0-32x32.png", false},
        {"texupload-C16--32x32-0-0-32x32.png", false},
        // The source fits VRAM, offsets and widths are whole words, a page stays in its page,
        // and a palette hash has its 16 digits.
        {"texupload-C16-" + kHash + "-1025x32-0-0-32x32.png", false},
        {"texupload-C16-" + kHash + "-32x513-0-0-32x32.png", false},
        {"texupload-P4-" + kHash + "-" + kPal + "-64x256-1-0-60x64-P0-15.png", false},
        {"texupload-P4-" + kHash + "-" + kPal + "-64x256-0-0-62x64-P0-15.png", false},
        {"texpage-C16-0123456789abcdef-256x256-0-240-16x16.png", true},
        {"texpage-C16-0123456789abcdef-256x256-0-241-16x16.png", false},
        {"texupload-C16-" + kHash + "-32x1-0-0-32x1.png", true},
        {"texupload-C16-" + kHash + "-1x32-0-0-1x32.png", true},
        {"texupload-P4-" + kHash + "-" + kPal.substr(1) + "-64x256-0-0-64x64-P0-15.png", false},
        {"texupload-P8-" + kHash + "-" + kPal + "-32x32-0-0-64x32-P256-255.png", false},  // index past 255
        {"texupload-P8-" + kHash + "-" + kPal + "-32x32-0-0-64x32-Px-255.png", false},
        {"texupload-P8-" + kHash + "-" + kPal + "-32x32-0-0-64x32-Q0-255.png", false},
        {"texupload-C16-" + kHash + "0-32x32-0-0-32x32.png", false},  // 17 digits
        {"texupload-C16-+123456789ABCDEF-32x32-0-0-32x32.png", false},  // not hexadecimal digits
        {"texupload-C16-g123456789ABCDEF-32x32-0-0-32x32.png", false},
        {"texupload-C16-G123456789ABCDEF-32x32-0-0-32x32.png", false},
        {"texupload-C16-@123456789ABCDEF-32x32-0-0-32x32.png", false},
        {"texupload-C16-" + kHash + "-32-0-0-32x32.png", false},      // a size without its x
        {"texupload-C16-" + kHash + "-32x32-0-0-32x32.jpeg", true},
        {"texupload-C16-" + kHash + "-32x32-0-0-32x32.jpg", true},
        {"texupload-C16-" + kHash + "-32x32-0-0-32x32.v2/x.png", false},  // a folder after the stem
        {"texupload-C16-" + kHash + "-32x32-0-0-32x32.v2\\x.png", false},
        {"texture-C16-" + kHash + "-32x32-0-0-32x32.png", false},
        {"texupload.png", false},
        {"texupload-P4-" + kHash + "-32x32-0-0-32x32.png", false},                           // P4 in 7 fields
        {"texupload-C16-" + kHash + "-" + kPal + "-32x32-0-0-32x32-P0-0.png", false},        // C16 in 10
        {"texupload-C16-" + kHash + "-32x32-a-0-32x32.png", false},
        {"texupload-C16-" + kHash + "-32x32--0-32x32.png", false},                           // empty field
        {"texupload-C16-" + kHash + "-32x32-0-70000-32x32.png", false},
        {"texupload-C16-" + kHash + "-32x32-00000000000000000000-0-32x32.png", true},        // 20 digits
        {"texupload-C16-" + kHash + "-32x32-000000000000000000000-0-32x32.png", false},      // 21 digits
        {"texupload-C16-" + kHash + "-32x32-0-0-32y32.png", false},
        {"texupload-P8-" + kHash + "-" + kPal + "-32x32-0-0-64x32-P255-255.png", true},
        {"texupload-P8-" + kHash + "-" + kPal + "-32x32-0-0-64x32-P0-256.png", false},
        {"texupload-P8-" + kHash + "-" + kPal + "-32x32-0-0-64x32-P0-x.png", false},
        {"texupload-C16-" + kHash + "-32x32-0-0-32x32." + std::string(141, 'a') + ".png", true},  // 192 characters
        {"texupload-C16-" + kHash + "-32x32-0-0-32x32." + std::string(142, 'a') + ".png", false},
    };
    for (const auto& c : cases) {
        // The rows share the same assertions, so the name has to be added to a failure message to
        // tell which row broke.
        SCOPED_TRACE(c.name);
        DuckTextureKey key;
        // A recognisable fill makes a partial write visible: any field stored before a refusal
        // would no longer hold 0xEE bytes.
        std::memset(&key, 0xEE, sizeof key);
        const DuckTextureKey before = key;
        EXPECT_EQ(duck_texture_parse_name(c.name.c_str(), &key), c.ok ? 1 : 0);
        if (!c.ok) {
            // A refused name must leave the caller's key unchanged byte for byte, so callers can
            // keep a previous key across a failed parse.
            EXPECT_EQ(std::memcmp(&key, &before, sizeof key), 0);
        }
    }
    DuckTextureKey key;
    // Either pointer may be null; the answer is then 0, as for a malformed name.
    EXPECT_EQ(duck_texture_parse_name(nullptr, &key), 0);
    EXPECT_EQ(duck_texture_parse_name(p4("64x256", "15").c_str(), nullptr), 0);
    // The numbers differ from field to field, so swapped fields cannot go unnoticed. The name also
    // has to be valid: at two texels per word, 2 + 64 = 66 texels need 33 of the 64 source words,
    // and 3 + 16 = 19 rows fit in 32. A failure stops the test here, because the checks below
    // would otherwise read a key that was never filled.
    ASSERT_TRUE(duck_texture_parse_name(("texupload-STP8-" + kHash + "-" + kPal + "-64x32-2-3-64x16-P4-200.png").c_str(), &key));
    EXPECT_EQ(key.hash, 0x0123456789ABCDEFull);
    EXPECT_EQ(key.palette_hash, 0xFEDCBA9876543210ull);
    // STP8 is split over two fields: the mode is plain P8, and the ST prefix is kept in
    // semi_transparent.
    EXPECT_EQ(key.mode, duck_names::kP8);
    EXPECT_EQ(key.semi_transparent, 1);
    EXPECT_EQ(key.offset_x, 2);
    EXPECT_EQ(key.offset_y, 3);
    EXPECT_EQ(key.palette_min, 4);
    EXPECT_EQ(key.palette_max, 200);
}

TEST(DuckTextureNames, FormatAndParseRoundTripInUpperCaseHex) {
    // The names have no extension because formatting writes the stem alone. They include a palette
    // hash with leading zeros, which must keep its 16 digits, and a source of 1024x512 words that
    // 2048 texels at eight bits fill exactly.
    const char* names[] = {
        "texpage-C16-00ab00cd00ef0012-256x256-16-32-64x48",
        "texupload-STP4-abcdef0123456789-0000000000000001-32x256-4-5-64x64-P3-9",
        "texupload-P8-ffffffffffffffff-8000000000000000-1024x512-0-0-2048x512-P0-255",
    };
    for (const char* name : names) {
        SCOPED_TRACE(name);
        DuckTextureKey key, again;
        ASSERT_EQ(duck_texture_parse_name(name, &key), 1);
        char buffer[192];
        ASSERT_EQ(duck_texture_format_name(&key, buffer, sizeof buffer), 1);
        std::string upper = name;
        // This also raises the letters a to f in the kind, turning "texpage" into "tExpAgE", which
        // is why the text before the first dash is put back afterwards.
        for (char& ch : upper)
            if (ch >= 'a' && ch <= 'f') ch = char(ch - 'a' + 'A');
        // Only the hex digits change case; the kind and the palette field stay as written.
        std::string expected = upper;
        expected.replace(0, expected.find('-'), std::string(name).substr(0, std::string(name).find('-')));
        EXPECT_STREQ(buffer, expected.c_str());
        ASSERT_EQ(duck_texture_parse_name(buffer, &again), 1);
        // Neither record was initialised, so comparing whole records also requires the parser to
        // set every byte of them, not just the fields a name spells out.
        EXPECT_EQ(std::memcmp(&key, &again, sizeof key), 0);
        // A direct-colour key with a palette has no name.
        if (key.mode == duck_names::kC16) {
            // Works on a copy, since the unchanged key is formatted again below.
            DuckTextureKey paletted = key;
            paletted.palette_hash = 1;
            EXPECT_EQ(duck_texture_format_name(&paletted, buffer, sizeof buffer), 0);
        }
        char tiny[10];
        // Ten bytes hold nine characters and the terminating zero, far less than any of these
        // stems, so the call must report failure instead of success with a cut name.
        EXPECT_EQ(duck_texture_format_name(&key, tiny, sizeof tiny), 0);
        // The stem and its terminating zero exactly fill the buffer; one byte less truncates.
        const size_t length = std::strlen(buffer);
        // For the C16 name, the refused palette key was given this same buffer just before its
        // length was taken. The length is therefore right only if that refusal left the earlier
        // text in place.
        EXPECT_EQ(duck_texture_format_name(&key, buffer, length + 1), 1);
        EXPECT_EQ(duck_texture_format_name(&key, buffer, length), 0);
        EXPECT_EQ(duck_texture_format_name(&key, nullptr, sizeof buffer), 0);
        EXPECT_EQ(duck_texture_format_name(nullptr, buffer, sizeof buffer), 0);
    }
}

// Every rule of a valid key, one broken per row (the rows marked ok sit just
// inside a bound): formatting refuses the broken ones, and the others format
// to a name that parses back to the same key.
TEST(DuckTextureNames, FormattingKeepsEveryKeyRule) {
    auto key = [](uint8_t kind, uint8_t mode, uint16_t sw, uint16_t sh, uint16_t ox, uint16_t oy, uint16_t w, uint16_t h,
                  uint8_t pmax) {
        // Zeroing the record leaves palette_min and semi_transparent at 0, and gives the byte
        // comparison at the end of the test defined contents. The palette hash must follow the
        // mode, because a C16 key with a nonzero one is refused.
        DuckTextureKey k{};
        k.hash = 0x1122334455667788ull;
        k.palette_hash = mode == duck_names::kC16 ? 0 : 0x99;
        k.kind = kind, k.mode = mode, k.source_width = sw, k.source_height = sh;
        k.offset_x = ox, k.offset_y = oy, k.width = w, k.height = h, k.palette_max = pmax;
        return k;
    };
    using namespace duck_names;
    // The textures are placed so that changing one field reaches a bound. The P4 one ends at texel
    // 4 + 8 = 12, exactly 3 words, and from row 8 a height of 56 reaches row 64, the source's end.
    // The C16 one ends at word 3 + 5 = 8, so a 7-word source is too narrow. Two of the pages end
    // exactly at 256: 248 + 8 and 255 + 1.
    const DuckTextureKey p4 = key(kTexUpload, kP4, 16, 64, 4, 8, 8, 8, 15), p8 = key(kTexUpload, kP8, 32, 32, 2, 0, 4, 4, 255),
                         c16 = key(kTexUpload, kC16, 32, 32, 3, 0, 5, 4, 0),
                         page4 = key(kTexPage, kP4, 64, 256, 248, 248, 8, 8, 15),
                         page8 = key(kTexPage, kP8, 128, 256, 0, 0, 8, 8, 255),
                         page16 = key(kTexPage, kC16, 256, 256, 255, 255, 1, 1, 0);
    struct Case {
        const char* what;
        DuckTextureKey k;
        bool ok;
    };
    // The key is taken by value, so a change never leaks into the base key that other rows start
    // from.
    auto with = [](DuckTextureKey k, auto change) { return change(k), k; };
    // The row with a C16 page of 255 words also moves offset_x to 0. Left at 255, the texture
    // would run past the narrowed source as well, and the row would no longer test the page width
    // by itself.
    const Case cases[] = {
        {"P4", p4, true}, {"P8", p8, true}, {"C16", c16, true},
        {"P4 page", page4, true}, {"P8 page", page8, true}, {"C16 page", page16, true},
        {"kind 2", with(c16, [](auto& k) { k.kind = 2; }), false},
        {"mode 3", with(c16, [](auto& k) { k.mode = 3; }), false},
        {"semi 1", with(c16, [](auto& k) { k.semi_transparent = 1; }), true},
        {"semi 2", with(c16, [](auto& k) { k.semi_transparent = 2; }), false},
        {"source width 0", with(c16, [](auto& k) { k.source_width = 0; }), false},
        {"source width 1024", with(c16, [](auto& k) { k.source_width = 1024; }), true},
        {"source width 1025", with(c16, [](auto& k) { k.source_width = 1025; }), false},
        {"source height 0", with(c16, [](auto& k) { k.source_height = 0; }), false},
        {"source height 512", with(c16, [](auto& k) { k.source_height = 512; }), true},
        {"source height 513", with(c16, [](auto& k) { k.source_height = 513; }), false},
        {"width 0", with(c16, [](auto& k) { k.width = 0; }), false},
        {"height 0", with(c16, [](auto& k) { k.height = 0; }), false},
        {"P4 offset 2", with(p4, [](auto& k) { k.offset_x = 2; }), false},
        {"P4 width 6", with(p4, [](auto& k) { k.width = 6; }), false},
        {"P8 offset 1", with(p8, [](auto& k) { k.offset_x = 1; }), false},
        {"P8 width 3", with(p8, [](auto& k) { k.width = 3; }), false},
        {"P4 source just wide enough", with(p4, [](auto& k) { k.source_width = 3; }), true},
        {"P4 source too narrow", with(p4, [](auto& k) { k.source_width = 2; }), false},
        {"C16 source too narrow", with(c16, [](auto& k) { k.source_width = 7; }), false},
        {"texture reaching the source's last row", with(p4, [](auto& k) { k.height = 56; }), true},
        {"texture past the source's last row", with(p4, [](auto& k) { k.height = 57; }), false},
        {"P4 page of 257 rows", with(page4, [](auto& k) { k.source_height = 257; }), false},
        {"P4 page of 65 words", with(page4, [](auto& k) { k.source_width = 65; }), false},
        {"P8 page 64 words", with(page8, [](auto& k) { k.source_width = 64; }), false},
        {"C16 page 255 words", with(page16, [](auto& k) { k.source_width = 255; k.offset_x = 0; }), false},
        {"C16 palette hash", with(c16, [](auto& k) { k.palette_hash = 1; }), false},
        {"C16 palette min", with(c16, [](auto& k) { k.palette_min = 1; }), false},
        {"C16 palette max", with(c16, [](auto& k) { k.palette_max = 1; }), false},
        {"palette range of one", with(p8, [](auto& k) { k.palette_min = 5, k.palette_max = 5; }), true},
        {"palette range reversed", with(p8, [](auto& k) { k.palette_min = 5, k.palette_max = 4; }), false},
        {"P4 palette past 15", with(p4, [](auto& k) { k.palette_max = 16; }), false},
        {"P4 palette without a hash", with(p4, [](auto& k) { k.palette_hash = 0; }), true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        char name[192];
        ASSERT_EQ(duck_texture_format_name(&c.k, name, sizeof name), c.ok ? 1 : 0);
        // A refused key has no name to parse back.
        if (!c.ok) continue;
        DuckTextureKey back;
        ASSERT_EQ(duck_texture_parse_name(name, &back), 1) << name;
        EXPECT_EQ(std::memcmp(&back, &c.k, sizeof back), 0) << name;
    }
}

TEST(DuckTextureNames, HashesEqualOneShotXxh3OfLittleEndianWords) {
    std::vector<uint16_t> vram(1024 * 512);
    // The multiplier makes words one column or one row apart differ, so a hash taken from a
    // shifted rectangle does not match by accident.
    for (size_t i = 0; i < vram.size(); ++i) vram[i] = uint16_t(i * 2654435761u >> 7);
    // Independent reference: the words as bytes, low byte first, hashed in one call.
    auto reference = [](const std::vector<uint16_t>& words) {
        std::vector<uint8_t> bytes;
        for (uint16_t w : words) {
            // Splitting by shifts gives the same bytes whatever the host's own byte order.
            bytes.push_back(uint8_t(w));
            bytes.push_back(uint8_t(w >> 8));
        }
        return XXH3_64bits(bytes.data(), bytes.size());
    };
    // One word, one past a staging block, and several blocks.
    for (size_t count : {1, 1025, 3000}) {
        const std::vector<uint16_t> first(vram.begin(), vram.begin() + count);
        EXPECT_EQ(duck_texture_hash_words_le(first.data(), first.size()), reference(first)) << count;
    }
    // A rectangle may reach the last VRAM line.
    std::vector<uint16_t> bottom;
    for (uint32_t y = 508; y < 512; ++y)
        for (uint32_t x = 0; x < 4; ++x) bottom.push_back(vram[y * 1024 + x]);
    // Rows 508 to 511 end exactly at 512. The 16 words are hashed as one run, without the 1020
    // words that lie between the rectangle's rows in VRAM.
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 0, 508, 4, 4), reference(bottom));
    // An empty run is valid input even with a null pointer: it gives the hash of no bytes, not the
    // 0 that marks a refusal.
    EXPECT_EQ(duck_texture_hash_words_le(nullptr, 0), XXH3_64bits(nullptr, 0));
    EXPECT_EQ(duck_texture_hash_words_le(vram.data(), 524288), reference(vram));
    // The limit is 1024 * 512 = 524288 words. The vector holds no more than that, so the longer
    // run has to be refused before it is read.
    EXPECT_EQ(duck_texture_hash_words_le(vram.data(), 524289), 0u);
    EXPECT_EQ(duck_texture_hash_words_le(nullptr, 1), 0u);

    std::vector<uint16_t> rect;
    for (uint32_t y = 100; y < 140; ++y)
        for (uint32_t x = 1000; x < 1024; ++x) rect.push_back(vram[y * 1024 + x]);
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 1000, 100, 24, 40), reference(rect));
    // 1000 + 25 = 1025 passes the right edge, and the answer is 0 rather than a rectangle wrapped
    // onto the next row.
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 1000, 100, 25, 40), 0u);
    // Only the low 16 bits of each coordinate count.
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 0x10000 + 1000, 0x30000 + 100, 0x50000 + 24, 0x70000 + 40),
              reference(rect));
    const std::vector<uint16_t> row(vram.begin() + 7 * 1024 + 3, vram.begin() + 7 * 1024 + 9);
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 3, 7, 6, 1), reference(row));
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 0, 509, 4, 4), 0u);  // one row past the bottom
    // Unlike an empty run of words, a rectangle without height or width is refused with 0.
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 0, 0, 4, 0), 0u);
    EXPECT_EQ(duck_texture_hash_rect(nullptr, vram.size(), 0, 0, 4, 4), 0u);
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size(), 0, 0, 0, 4), 0u);
    // The rectangle lies well inside the words given, yet the call is refused: the size must cover
    // the whole of VRAM, not just the area hashed.
    EXPECT_EQ(duck_texture_hash_rect(vram.data(), vram.size() - 1, 0, 0, 4, 4), 0u);
}

}  // namespace
