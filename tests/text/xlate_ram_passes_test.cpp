// Glyph labels, in-place messages and separators rewritten in guest RAM by
// the periodic passes of the function-entry hook.
#include <cstring>
#include <vector>

#include "tests/core_interp/guest_machine.h"
#include "xlate_fixture.h"

namespace {

using xlate_test::debug;
using xlate_test::load_tables;
using xlate_test::TablesDir;

class XlatePasses : public guest_test::GuestMachine {
protected:
    void TearDown() override
    {
        text_xlate_init(nullptr, "en");
        GuestMachine::TearDown();
    }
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
        for (int i = 0; i < 512; ++i) text_xlate_on_dispatch(&c, 0x80020000);
    }
};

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
    put(0x80101020, {0x82});
    entries();
    EXPECT_EQ(get(0x80101000, 5), (std::vector<uint8_t>{0x60, 0x82, 0x40, 0x81, 0x77}));
    EXPECT_EQ(get(0x80101010, 5), (std::vector<uint8_t>{0x60, 0x82, 0x61, 0x82, 0x77}));
    EXPECT_EQ(get(0x80101020, 1), (std::vector<uint8_t>{0x82}));
    EXPECT_EQ(debug("glyph").find("\"addr\":\"80101020\",\"width\":1,\"patched\":true"), std::string::npos);
    EXPECT_EQ(xlate_test::stat("glyph_pending"), 1u);
    EXPECT_EQ(xlate_test::stat("glyph_patched"), 2u);
}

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
    put(0x80102000, {0x82, 0xA0, 0x82, 0xA2, 0x82, 0xA4, 0x82, 0xA6, 0xFF, 0xFF, 0x11, 0x11});
    put(0x80102100, {0x82, 0xA8, 0x82, 0xAA, 0x00, 0x55});
    put(0x80102200, {0x88, 0x99});
    put(0x80102300, {0x40, 0x81});
    put(0x80102310, {0x41, 0x81});
    entries();
    // Codes are stored low byte first; the message fills only its own length.
    EXPECT_EQ(get(0x80102000, 10), (std::vector<uint8_t>{0x60, 0x82, 0xFE, 0xFF, 0x61, 0x82, 0x40, 0x81, 0xFF, 0xFF}));
    EXPECT_EQ(get(0x80102100, 6), (std::vector<uint8_t>{0x6B, 0x82, 0x8F, 0x82, 0x00, 0x55}));
    EXPECT_EQ(get(0x80102200, 2), (std::vector<uint8_t>{0x88, 0x99})) << "a one-byte source has no room";
    EXPECT_EQ(get(0x80102300, 2), (std::vector<uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(get(0x80102310, 2), (std::vector<uint8_t>{0x41, 0x81}));
    EXPECT_EQ(xlate_test::stat("msg_inplace_patched"), 3u);
    EXPECT_EQ(xlate_test::stat("msg_inplace_pending"), 0u);
    // A reload makes everything pending again until the source bytes come back.
    debug("reload");
    EXPECT_EQ(xlate_test::stat("msg_inplace_pending"), 3u);
    entries();
    EXPECT_EQ(xlate_test::stat("msg_inplace_pending"), 2u) << "only the one-byte source still matches";
}

}  // namespace
