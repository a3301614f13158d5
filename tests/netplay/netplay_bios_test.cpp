// Settling one BIOS for a match, and the CRC texts it uses.
#include <gtest/gtest.h>

#include <string>

#include "netplay/netplay_bios.h"

namespace {

constexpr uint32_t kScph1001 = 0x37157331u, kScph5500 = 0xFF3EEB8Cu;

NetplayBiosReport report(bool openbios_ok, uint32_t crc, bool wants_openbios = false, bool wants_retail = false)
{
    return {1, openbios_ok ? 1 : 0, crc ? 1 : 0, wants_openbios ? 1 : 0, crc, wants_retail ? 1 : 0};
}

std::string refusal(const NetplayBiosSettlement& s, const NetplayBiosReport* r, int n)
{
    char text[256];
    netplay_bios_describe_refusal(&s, r, n, text, sizeof text);
    return text;
}

}  // namespace

TEST(NetplayBios, Settlements)
{
    struct Case {
        const char* name;
        NetplayBiosReport a, b;
        int verdict;
        uint32_t crc;
        int first, second;
    } cases[] = {
        {"same retail, one asks for OpenBIOS", report(true, kScph1001, true), report(true, kScph1001), 0, 0, -1, -1},
        {"same retail, a retail pick", report(true, kScph1001, false, true), report(true, kScph1001, true), 1, kScph1001, -1, -1},
        {"same retail, nobody asks", report(true, kScph1001), report(true, kScph1001), 1, kScph1001, -1, -1},
        {"different retail, one without OpenBIOS", report(false, kScph1001), report(true, kScph5500), 2, 0, 0, 1},
        {"no usable dump, one without OpenBIOS", report(false, kScph1001), report(true, 0), 2, 0, 1, -1},
        {"different retail, all have OpenBIOS", report(true, kScph1001), report(true, kScph5500), 0, 0, -1, -1},
    };
    for (const Case& c : cases) {
        const NetplayBiosReport r[2] = {c.a, c.b};
        const NetplayBiosSettlement s = netplay_bios_settle(r, 2);
        EXPECT_EQ(s.verdict, c.verdict) << c.name;
        EXPECT_EQ(s.crc, c.crc) << c.name;
        EXPECT_EQ(s.first, c.first) << c.name;
        EXPECT_EQ(s.second, c.second) << c.name;
    }
    EXPECT_EQ(netplay_bios_settle(nullptr, 0).verdict, 0);

    const NetplayBiosReport differ[2] = {report(false, kScph1001), report(true, 0x12345678)};
    EXPECT_EQ(refusal(netplay_bios_settle(differ, 2), differ, 2),
              "Players use different BIOS images (SCPH-1001 and BIOS 12345678), and not everyone has OpenBIOS. Use the "
              "same BIOS dump.");
    const NetplayBiosReport missing[2] = {report(false, kScph1001), report(true, 0)};
    EXPECT_EQ(refusal(netplay_bios_settle(missing, 2), missing, 2),
              "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS.");
    EXPECT_EQ(netplay_bios_settle(differ, 0).verdict, 0) << "no players, no retail choice";
    EXPECT_EQ(refusal(netplay_bios_settle(differ, 0), differ, 2), "") << "no refusal, no text";
}

TEST(NetplayBios, CrcTexts)
{
    struct Case {
        const char* text;
        uint32_t crc;
    } cases[] = {{"  37157331\n", kScph1001}, {"\tff3eeb8c \r\n", kScph5500}, {"FF3EEB8C", kScph5500}, {"3715733", 0},
                 {"371573311", 0},            {"3715733x", 0},               {"37157331 x", 0},       {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(netplay_bios_parse_crc(c.text), c.crc) << c.text;

    char text[16];
    EXPECT_EQ(netplay_bios_format_crc(kScph5500, text, sizeof text), 8u);
    EXPECT_STREQ(text, "ff3eeb8c");
    EXPECT_EQ(netplay_bios_format_crc(0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    EXPECT_STREQ(netplay_bios_token(0), "openbios");
    EXPECT_STREQ(netplay_bios_token(1), "scph1001");
    EXPECT_STREQ(netplay_bios_token(2), "");
}
