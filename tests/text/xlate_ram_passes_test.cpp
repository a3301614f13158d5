// Glyph labels, in-place messages and separators rewritten in guest RAM by
// the periodic passes of the function-entry hook.
#include <cstring>
#include <vector>

#include "runtime/native/dirty_ram.h"
#include "runtime/text/text_xlate_internal.h"
#include "tests/core_interp/guest_machine.h"
#include "xlate_fixture.h"

namespace {

using xlate_test::debug;
using xlate_test::load_tables;
using xlate_test::TablesDir;

// Runs the overlay against the guest machine's RAM. A test loads its tables, puts source bytes
// into RAM, calls entries() and compares the bytes afterwards.
class XlatePasses : public guest_test::GuestMachine {
protected:
    void TearDown() override
    {
        // The overlay is shared by the whole process, so it goes through another init before the
        // base class takes the machine down.
        text_xlate_init(nullptr, "en");
        GuestMachine::TearDown();
    }
    // The mask keeps the low 21 bits, so 0x80101000, 0xA0101000 and 0x00101000 reach the same byte
    // and 0x807FFFFE lands on offset 0x1FFFFE. Nothing checks the length: address and size
    // together must stay within those 2 MiB.
    void put(uint32_t addr, const std::vector<uint8_t>& b) { std::memcpy(ram() + (addr & 0x1FFFFF), b.data(), b.size()); }
    std::vector<uint8_t> get(uint32_t addr, size_t n)
    {
        return std::vector<uint8_t>(ram() + (addr & 0x1FFFFF), ram() + (addr & 0x1FFFFF) + n);
    }
    uint8_t* ram() { return memory_get_ram_ptr(); }
    // Enough function entries for one periodic pass, whatever the call count.
    void entries()
    {
        CPUState c{};
        // Any 512 calls in a row contain exactly one count that is a multiple of 512, so the
        // patched and pending numbers checked afterwards come from a single pass.
        for (int i = 0; i < 512; ++i) text_xlate_on_dispatch(&c, 0x80020000);
    }
};

// The width, not the source length, decides how many two-byte codes fit. Width 5 has room for 5 /
// 2 = 2 codes: "A" is padded with one space code (0x8140), "ABC" is cut to "AB", and the fifth
// byte keeps its 0x77.
TEST_F(XlatePasses, GlyphLabelsFillWithSpacesWithinTheirWidth)
{
    TablesDir d;
    d.write("g.toml", R"(
[[glyph_label]]
addr = 0x80101000
src_hex = "82a082a2"
width = 5
en = "A"
[[glyph_label]]
addr = 0x80101010
src_hex = "82a0"
width = 5
en = "ABC"
[[glyph_label]]
addr = 0x80101020
src_hex = "82"
width = 1
en = "A"
)");
    load_tables(d, "en");
    put(0x80101000, {0x82, 0xA0, 0x82, 0xA2, 0x77});
    put(0x80101010, {0x82, 0xA0, 0x00, 0x00, 0x77});
    // The source matches here, but one byte cannot hold a code, so the label must neither be
    // written nor count as patched.
    put(0x80101020, {0x82});
    entries();
    EXPECT_EQ(get(0x80101000, 5), (std::vector<uint8_t>{0x60, 0x82, 0x40, 0x81, 0x77}));
    EXPECT_EQ(get(0x80101010, 5), (std::vector<uint8_t>{0x60, 0x82, 0x61, 0x82, 0x77}));
    EXPECT_EQ(get(0x80101020, 1), (std::vector<uint8_t>{0x82}));
    EXPECT_EQ(debug("glyph").find("\"addr\":\"80101020\",\"width\":1,\"patched\":true"), std::string::npos);
    // The one left is the label of width 1; the other two were written.
    EXPECT_EQ(xlate_test::stat("glyph_pending"), 1u);
    EXPECT_EQ(xlate_test::stat("glyph_patched"), 2u);
}

// Covers the three outcomes for a message: shorter than its source and padded, longer and cut, and
// too small for even one code. One separator holds the expected bytes and one does not.
TEST_F(XlatePasses, InPlaceMessagesAndSeparators)
{
    TablesDir d;
    d.write("m.toml", R"(
[[entry]]
src_hex = "82a082a282a482a6"
en = "A\nB"
term = "ffff"
ram_addr = 0x80102000
[[entry]]
src_hex = "82a882aa"
en = "Long text"
ram_addr = 0x80102100
[[entry]]
src_hex = "88"
en = "X"
ram_addr = 0x80102200
[[msg_sep]]
addr = 0x80102300
[[msg_sep]]
addr = 0x80102310
)");
    load_tables(d, "en");
    // Eight source bytes give four codes: A, the line feed as 0xFFFE, B and one space as fill. The
    // 0xFF 0xFF terminator goes right behind them, in bytes 8 and 9.
    put(0x80102000, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6, 0xFF, 0xFF, 0x11, 0x11});
    put(0x80102100, {0x82, 0xA8, 0x82, 0xAA, 0x00, 0x55});
    put(0x80102200, {0x88, 0x99});
    put(0x80102300, {0x40, 0x81});
    put(0x80102310, {0x41, 0x81});
    entries();
    // Codes are stored low byte first; the message fills only its own length.
    EXPECT_EQ(get(0x80102000, 10), (std::vector<uint8_t>{0x60, 0x82, 0xFE, 0xFF, 0x61, 0x82, 0x40, 0x81, 0xFF, 0xFF}));
    // Four source bytes hold only "Lo". With no term key the end is a single zero at byte 4, so
    // the 0x55 behind it survives.
    EXPECT_EQ(get(0x80102100, 6), (std::vector<uint8_t>{0x6B, 0x82, 0x8F, 0x82, 0x00, 0x55}));
    EXPECT_EQ(get(0x80102200, 2), (std::vector<uint8_t>{0x88, 0x99})) << "a one-byte source has no room";
    EXPECT_EQ(get(0x80102300, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(get(0x80102310, 2), (std::vector<uint8_t>{0x41, 0x81}));
    // The one-byte message counts as patched although nothing was written, not even its
    // terminator: matching the source is enough to finish it.
    EXPECT_EQ(xlate_test::stat("msg_inplace_patched"), 3u);
    EXPECT_EQ(xlate_test::stat("msg_inplace_pending"), 0u);
    // A reload makes everything pending again until the source bytes come back.
    debug("reload");
    EXPECT_EQ(xlate_test::stat("msg_inplace_pending"), 3u);
    entries();
    // The other two now hold translated bytes in RAM, so their sources no longer compare equal and
    // they stay pending.
    EXPECT_EQ(xlate_test::stat("msg_inplace_pending"), 2u) << "only the one-byte source still matches";
}

// The passes run on the first call and then every 512th, while a translation
// is applied and each pass still has work: each kind of item alone starts its own.
TEST_F(XlatePasses, PassesRunOnEvery512thCallWhileApplied)
{
    const char* tables[] = {
        "[[glyph_label]]\naddr = 0x80101000\nsrc_hex = \"82a082a2\"\nen = \"AB\"\n",
        "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"AB\"\nram_addr = 0x80101000\n",
        "[[msg_sep]]\naddr = 0x80101000\n",
    };
    // The rows follow the order of tables. A separator covers just two bytes, so in the third row
    // the last two must come through unchanged.
    const std::vector<uint8_t> before[] = {{0x82, 0xA0, 0x82, 0xA2}, {0x82, 0xA0, 0x82, 0xA2}, {0x40, 0x81, 0x82, 0xA2}};
    const std::vector<uint8_t> after[] = {{0x60, 0x82, 0x61, 0x82}, {0x60, 0x82, 0x61, 0x82}, {0xFF, 0xFF, 0x82, 0xA2}};
    CPUState c{};
    for (int k = 0; k < 3; ++k) {
        TablesDir d;
        d.write("t.toml", tables[k]);
        load_tables(d, "en");
        put(0x80101000, before[k]);
        // Starting at 1 skips the pass of the first call. The loop below uses up counts 1 to 511
        // without a pass, and the call after it is number 512.
        text_xlate::overlay().calls = 1;
        for (int i = 1; i < 512; ++i) text_xlate_on_dispatch(&c, 0x80020000);
        EXPECT_EQ(get(0x80101000, 4), before[k]) << k;
        text_xlate_on_dispatch(&c, 0x80020000);
        EXPECT_EQ(get(0x80101000, 4), after[k]) << k;
        // An item that was written is finished, so the tables are loaded again to make it pending
        // before the source bytes are put back.
        debug("reload");
        put(0x80101000, before[k]);
        text_xlate::overlay().calls = 0;
        text_xlate_on_dispatch(&c, 0x80020000);
        EXPECT_EQ(get(0x80101000, 4), after[k]) << k << ": the first call";
    }
    // Capture alone (the native language) rewrites nothing, though the
    // in-place message is loaded.
    TablesDir d;
    d.write("t.toml", tables[1]);
    ::setenv("PSX_XLATE_CAPTURE", "1", 1);
    load_tables(d, "jp");
    ::setenv("PSX_XLATE_CAPTURE", "0", 1);
    put(0x80101000, before[1]);
    // With the count at 0 this call would run the passes, as the loop above showed, so unchanged
    // bytes mean that nothing is being applied.
    text_xlate::overlay().calls = 0;
    text_xlate_on_dispatch(&c, 0x80020000);
    EXPECT_EQ(get(0x80101000, 4), before[1]);
    text_xlate_init(nullptr, "en");
    ::unsetenv("PSX_XLATE_CAPTURE");
}

// Each pass hands what it wrote to the code-tracking text image. The image
// stays registered for the process, so it lies where no other test writes.
class XlatePassesImage : public XlatePasses {
protected:
    // Offset of the last 64 KiB of a 2 MiB RAM; the image covers 0x1F0000 to 0x1FFFFF.
    static constexpr uint32_t kLo = 0x1F0000;
    void SetUp() override
    {
        XlatePasses::SetUp();
        // 0xEE marks bytes that no pass has handed over. Refilling at the same size reuses the
        // vector's storage, so the pointer registered by an earlier test stays valid.
        image_.assign(0x10000, 0xEE);
        // The expected result is the distance from kLo to the end of RAM. With 2 MiB that is
        // 0x10000, the size of the whole image.
        ASSERT_EQ(dirty_ram_register_text_image(kLo, image_.data(), uint32_t(image_.size())), int(g_psx_ram_size - kLo));
    }
    std::vector<uint8_t> image(uint32_t addr, size_t n)
    {
        // The address must lie at or above kLo once masked; a lower one would wrap around to a
        // huge index.
        const size_t at = (addr & 0x1FFFFF) - kLo;
        return std::vector<uint8_t>(image_.begin() + long(at), image_.begin() + long(at + n));
    }
    // Static because the registration outlives the test object: passes write into this buffer
    // through the pointer given to it.
    inline static std::vector<uint8_t> image_;
};

// Seven labels: four can be written at once, one waits for its bytes, one runs past the end of RAM
// and one lies outside RAM altogether.
TEST_F(XlatePassesImage, GlyphLabelRules)
{
    TablesDir d;
    d.write("g.toml", R"(
[[glyph_label]]
addr = 0x801F0000
src_hex = "82a0"
width = 3
en = "AB"
[[glyph_label]]
addr = 0x801F0010
src_hex = "82a082a2"
en = "A\n"
[[glyph_label]]
addr = 0x807FFFFE
src_hex = "82a0"
width = 4
en = "A"
[[glyph_label]]
addr = 0x1F800000
src_hex = "82a0"
en = "A"
[[glyph_label]]
addr = 0x801F0020
src_hex = "82a0"
en = "A"
[[glyph_label]]
addr = 0x001F0030
src_hex = "82a082a2"
width = 6
en = "AB"
[[glyph_label]]
addr = 0xA01F0040
src_hex = "82a0"
en = "C"
)");
    load_tables(d, "en");
    put(0x801F0000, {0x82, 0xA0, 0x77});
    put(0x801F0010, {0x82, 0xA0, 0x82, 0xA2});
    // These are the same RAM bytes as the label's 0x807FFFFE, so its source matches. Only its
    // width of 4, reaching two bytes beyond 0x807FFFFF, holds it back.
    put(0x801FFFFE, {0x82, 0xA0});
    put(0x801F0020, {0x82, 0xA1});
    put(0x801F0030, {0x82, 0xA0, 0x82, 0xA2, 0x77, 0x77, 0x77});
    put(0x801F0040, {0x82, 0xA0, 0x77});
    entries();
    EXPECT_EQ(get(0x801F0000, 3), (std::vector<uint8_t>{0x60, 0x82, 0x77})) << "room for one code in 3 bytes";
    EXPECT_EQ(image(0x801F0000, 3), (std::vector<uint8_t>{0x60, 0x82, 0xEE}));
    EXPECT_EQ(get(0x801F0010, 4), (std::vector<uint8_t>{0x60, 0x82, 0x40, 0x81})) << "a line feed is a space";
    EXPECT_EQ(get(0x801FFFFE, 2), (std::vector<uint8_t>{0x82, 0xA0})) << "its last byte is past the end of RAM";
    // The width of 6 exceeds the four source bytes, so a space code follows "AB" and overwrites
    // two bytes that were never compared with the source.
    EXPECT_EQ(get(0x801F0030, 7), (std::vector<uint8_t>{0x60, 0x82, 0x61, 0x82, 0x40, 0x81, 0x77}));
    EXPECT_EQ(image(0x801F0030, 7), (std::vector<uint8_t>{0x60, 0x82, 0x61, 0x82, 0x40, 0x81, 0xEE}));
    EXPECT_EQ(get(0x801F0040, 3), (std::vector<uint8_t>{0x62, 0x82, 0x77})) << "the uncached window is RAM too";
    // Waiting are the label at the end of RAM, the one at 0x1F800000 and the one whose second byte
    // is 0xA1 instead of 0xA0.
    EXPECT_EQ(text_xlate::overlay().glyph_pending.load(), 3);
    // The label whose bytes were not there yet is written once they are.
    put(0x801F0020, {0x82, 0xA0});
    entries();
    EXPECT_EQ(get(0x801F0020, 2), (std::vector<uint8_t>{0x60, 0x82}));
    EXPECT_EQ(text_xlate::overlay().glyph_pending.load(), 2);
    // Four from the first pass and one from the second, so the count runs on across passes.
    EXPECT_EQ(xlate_test::stat("glyph_patched"), 5u);
}

// Checks control codes, odd source lengths, the three kinds of terminator and the end of RAM. The
// source must lie wholly in RAM for a message to be written, while a terminator that does not fit
// is merely left out.
TEST_F(XlatePassesImage, InPlaceMessageRules)
{
    TablesDir d;
    d.write("m.toml", R"(
[[entry]]
src_hex = "82a082a282a482a682a8"
en = "A\rB\fC"
ram_addr = 0x801F0000
[[entry]]
src_hex = "82a082"
en = "AB"
ram_addr = 0x801F0010
[[entry]]
src_hex = "82a082a282a4"
en = "A"
term = "none"
ram_addr = 0x801F0020
[[entry]]
src_hex = "82a082a4"
en = "A"
term = "ffff"
ram_addr = 0x807FFFFB
[[entry]]
src_hex = "82a0"
en = "C"
ram_addr = 0x807FFFFF
[[entry]]
src_hex = "82a2"
en = "D"
ram_addr = 0x1F800000
[[entry]]
src_hex = "82aa82ac"
en = "E"
ram_addr = 0x801F0030
[[entry]]
src_hex = "82ae82b0"
en = "F"
term = "ffff"
ram_addr = 0x801F0040
)");
    load_tables(d, "en");
    put(0x801F0000, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6, 0x82, 0xA8, 0x77, 0x77});
    put(0x801F0010, {0x82, 0xA0, 0x82, 0x77});
    put(0x801F0020, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x77});
    put(0x801FFFFB, {0x82, 0xA0, 0x82, 0xA4, 0x77});
    // Differs from the source in the last byte only, which shows that the comparison covers the
    // full length.
    put(0x801F0030, {0x82, 0xAA, 0x82, 0xAD});
    put(0x801F0040, {0x82, 0xAE, 0x82, 0xB0, 0x77, 0x77, 0x77});
    entries();
    EXPECT_EQ(get(0x801F0000, 12),
              (std::vector<uint8_t>{0x60, 0x82, 0x10, 0xFC, 0x61, 0x82, 0x30, 0xFC, 0x62, 0x82, 0x00, 0x77}));
    // The range handed to the image ends two bytes past the ten of the text, even for a one-byte
    // terminator. So byte 11 arrives as the 0x77 found in RAM, and 0xEE begins at byte 12.
    EXPECT_EQ(image(0x801F0000, 13),
              (std::vector<uint8_t>{0x60, 0x82, 0x10, 0xFC, 0x61, 0x82, 0x30, 0xFC, 0x62, 0x82, 0x00, 0x77, 0xEE}));
    // Three source bytes hold one code. The zero goes straight after it at byte 2, over the odd
    // source byte.
    EXPECT_EQ(get(0x801F0010, 4), (std::vector<uint8_t>{0x60, 0x82, 0x00, 0x77})) << "cut to whole codes";
    EXPECT_EQ(get(0x801F0020, 7), (std::vector<uint8_t>{0x60, 0x82, 0x82, 0xA2, 0x82, 0xA4, 0x77})) << "no fill, no end";
    // The terminator would need 0x807FFFFF and the byte after it. The code and its fill are still
    // written and the message counts as patched.
    EXPECT_EQ(get(0x801FFFFB, 5), (std::vector<uint8_t>{0x60, 0x82, 0x40, 0x81, 0x77}))
        << "no room for 0xFF 0xFF before the end of RAM";
    EXPECT_EQ(get(0x801F0040, 7), (std::vector<uint8_t>{0x65, 0x82, 0x40, 0x81, 0xFF, 0xFF, 0x77}));
    EXPECT_EQ(image(0x801F0040, 7), (std::vector<uint8_t>{0x65, 0x82, 0x40, 0x81, 0xFF, 0xFF, 0xEE}));
    // Pending are the message starting on the last byte of RAM, the one at 0x1F800000 and the one
    // with the differing last byte.
    EXPECT_EQ(text_xlate::overlay().msg_inplace_pending.load(), 3);
    put(0x801F0030, {0x82, 0xAA, 0x82, 0xAC});
    entries();
    EXPECT_EQ(get(0x801F0030, 5), (std::vector<uint8_t>{0x64, 0x82, 0x40, 0x81, 0x00}));
    EXPECT_EQ(text_xlate::overlay().msg_inplace_pending.load(), 2);
    EXPECT_EQ(xlate_test::stat("msg_inplace_patched"), 6u);
}

// A separator is replaced only when both of its bytes are in RAM and read 0x40 0x81 in that order.
TEST_F(XlatePassesImage, SeparatorRules)
{
    TablesDir d;
    d.write("s.toml", R"(
[[msg_sep]]
addr = 0x801F0000
[[msg_sep]]
addr = 0x807FFFFF
[[msg_sep]]
addr = 0x1F800000
[[msg_sep]]
addr = 0x801F0010
[[msg_sep]]
addr = 0x801F0020
)");
    load_tables(d, "en");
    put(0x801F0000, {0x40, 0x81, 0x77});
    put(0x801FFFFF, {0x40});
    // If the address wrapped at the end of RAM, this byte would complete the 0x40 at the last one.
    // Both must stay as they are.
    put(0x80000000, {0x81});
    // The right two bytes in the wrong order, which must not match.
    put(0x801F0010, {0x81, 0x40});
    put(0x801F0020, {0x40, 0x82});
    entries();
    EXPECT_EQ(get(0x801F0000, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0x77}));
    EXPECT_EQ(image(0x801F0000, 3), (std::vector<uint8_t>{0xFF, 0xFF, 0xEE}));
    EXPECT_EQ(get(0x801FFFFF, 1), (std::vector<uint8_t>{0x40})) << "its second byte is past the end of RAM";
    EXPECT_EQ(get(0x80000000, 1), (std::vector<uint8_t>{0x81}));
    EXPECT_EQ(get(0x801F0010, 2), (std::vector<uint8_t>{0x81, 0x40}));
    EXPECT_EQ(get(0x801F0020, 2), (std::vector<uint8_t>{0x40, 0x82}));
    // Only the first separator was written; the one ending in 0x82 follows in the second pass.
    EXPECT_EQ(text_xlate::overlay().msg_sep_pending.load(), 4);
    put(0x801F0020, {0x40, 0x81});
    entries();
    EXPECT_EQ(get(0x801F0020, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(text_xlate::overlay().msg_sep_pending.load(), 3);
}

// Items at the two ends of RAM and just outside it, one table each: an item
// is written only when its first and last bytes lie in the range, and a byte
// outside RAM compares as 0.
TEST_F(XlatePasses, ItemsAtTheEndsOfRam)
{
    // The field at says where bytes are put and compared, not where the item is. For items at
    // 0x7FFFFFFF it is the first RAM byte, and for the separator at 0x81000000 it is where a
    // wrapped address would land.
    struct Row {
        const char* table;
        uint32_t at;
        std::vector<uint8_t> before, after;
    } rows[] = {
        {"[[entry]]\nsrc_hex = \"82a4\"\nen = \"C\"\nram_addr = 0x807FFFFE\n", 0x807FFFFE, {0x82, 0xA4}, {0x62, 0x82}},
        {"[[entry]]\nsrc_hex = \"4100\"\nen = \"B\"\nram_addr = 0x807FFFFF\n", 0x807FFFFF, {0x41}, {0x41}},
        {"[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"A\"\nram_addr = 0x80000000\n", 0x80000000, {0x82, 0xA0, 0x82, 0xA2, 0x77},
         {0x60, 0x82, 0x40, 0x81, 0x00}},
        {"[[entry]]\nsrc_hex = \"0041\"\nen = \"B\"\nram_addr = 0x7FFFFFFF\n", 0x80000000, {0x41}, {0x41}},
        {"[[entry]]\nsrc_hex = \"82a082a4\"\nen = \"A\"\nterm = \"ffff\"\nram_addr = 0x807FFFFA\n", 0x807FFFFA,
         {0x82, 0xA0, 0x82, 0xA4, 0x77, 0x77}, {0x60, 0x82, 0x40, 0x81, 0xFF, 0xFF}},
        {"[[glyph_label]]\naddr = 0x807FFFFE\nsrc_hex = \"82a0\"\nen = \"A\"\n", 0x807FFFFE, {0x82, 0xA0}, {0x60, 0x82}},
        {"[[glyph_label]]\naddr = 0x807FFFFD\nsrc_hex = \"82a0\"\nwidth = 3\nen = \"A\"\n", 0x807FFFFD, {0x82, 0xA0, 0x77},
         {0x60, 0x82, 0x77}},
        {"[[glyph_label]]\naddr = 0x807FFFFE\nsrc_hex = \"82a0\"\nwidth = 3\nen = \"A\"\n", 0x807FFFFE, {0x82, 0xA0}, {0x82, 0xA0}},
        {"[[glyph_label]]\naddr = 0x7FFFFFFF\nsrc_hex = \"0041\"\nen = \"A\"\n", 0x80000000, {0x41, 0x77}, {0x41, 0x77}},
        {"[[glyph_label]]\naddr = 0x80101000\nsrc_hex = \"82a0\"\nen = \"A\"\n", 0x80101000, {0x83, 0xA0}, {0x83, 0xA0}},
        {"[[msg_sep]]\naddr = 0x807FFFFE\n", 0x807FFFFE, {0x40, 0x81}, {0xFF, 0xFF}},
        {"[[msg_sep]]\naddr = 0x81000000\n", 0x80000000, {0x40, 0x81}, {0x40, 0x81}},
    };
    // The rows holding 0x41 have sources whose other byte is 00 and lies outside RAM. That byte
    // compares equal, so the range check alone prevents the write.
    for (const Row& r : rows) {
        TablesDir d;
        d.write("t.toml", r.table);
        load_tables(d, "en");
        put(r.at, r.before);
        entries();
        // The length comes from the expected bytes, so a row can also look past the source: the
        // message at 0x80000000 checks the zero that replaces 0x77.
        EXPECT_EQ(get(r.at, r.after.size()), r.after) << r.table;
    }
    // A separator outside the range stays pending, though nothing could be written there.
    EXPECT_EQ(text_xlate::overlay().msg_sep_pending.load(), 1);
}

}  // namespace
