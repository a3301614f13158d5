// Settling one BIOS for a match, and the CRC texts it uses.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "netplay/netplay_bios.h"

namespace {

// Two retail image checksums. The label table further down ties them to SCPH-1001 and SCPH-5500.
constexpr uint32_t kScph1001 = 0x37157331u, kScph5500 = 0xFF3EEB8Cu;

// Builds the report of a player who has answered. A crc of 0 also clears the flag for a usable
// retail image, so the two agree; rows that need them to disagree spell out the record instead.
NetplayBiosReport report(bool openbios_ok, uint32_t crc, bool wants_openbios = false, bool wants_retail = false)
{
    return {1, openbios_ok ? 1 : 0, crc ? 1 : 0, wants_openbios ? 1 : 0, crc, wants_retail ? 1 : 0};
}

// Turns the C text call into a string. The buffer starts uninitialised, so even an empty answer
// depends on the call writing its terminator.
std::string refusal(const NetplayBiosSettlement& s, const NetplayBiosReport* r, int n)
{
    char text[256];
    netplay_bios_describe_refusal(&s, r, n, text, sizeof text);
    return text;
}

}  // namespace

// Verdict 0 means OpenBIOS, 1 the retail image that the players share, and 2 a refusal. first and
// second are the indices of the players a refusal is about, or -1.
TEST(NetplayBios, Settlements)
{
    // With a shared retail image, OpenBIOS is taken if someone asks for it, unless a player who
    // has the image picks retail or somebody lacks OpenBIOS. Without a shared image OpenBIOS is
    // the fallback, and a player known to lack it turns that into a refusal. A report not received
    // counts as having no usable image, whatever its other fields say, but does not by itself
    // count as lacking OpenBIOS.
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
        {"same retail, one without OpenBIOS asks for it", report(false, kScph1001, true), report(true, kScph1001), 1,
         kScph1001, -1, -1},
        {"same retail, asking for both is asking for OpenBIOS", report(true, kScph1001, true, true),
         report(true, kScph1001), 0, 0, -1, -1},
        {"a retail pick without a retail image", report(true, 0, false, true), report(true, kScph1001, true), 0, 0, -1,
         -1},
        {"a report not received", NetplayBiosReport{0, 0, 1, 0, kScph1001, 1}, report(true, kScph1001), 0, 0, -1, -1},
        {"a retail image without its CRC", NetplayBiosReport{1, 0, 1, 0, 0, 0}, report(true, kScph1001), 2, 0, 0, -1},
        {"a CRC without a usable image", NetplayBiosReport{1, 0, 0, 0, kScph1001, 0}, report(true, kScph1001), 2, 0, 0,
         -1},
        {"a report not received, another without OpenBIOS", NetplayBiosReport{0, 1, 1, 1, kScph1001, 0},
         report(false, kScph1001), 2, 0, 0, -1},
    };
    for (const Case& c : cases) {
        // The position in this array is the player index that first and second refer to.
        const NetplayBiosReport r[2] = {c.a, c.b};
        const NetplayBiosSettlement s = netplay_bios_settle(r, 2);
        EXPECT_EQ(s.verdict, c.verdict) << c.name;
        EXPECT_EQ(s.crc, c.crc) << c.name;
        EXPECT_EQ(s.first, c.first) << c.name;
        EXPECT_EQ(s.second, c.second) << c.name;
    }
    // No players, or none given, decide nothing and name nobody; one player decides alone.
    for (const NetplayBiosSettlement& none : {netplay_bios_settle(nullptr, 0), netplay_bios_settle(nullptr, 2)}) {
        EXPECT_EQ(none.verdict, 0);
        EXPECT_EQ(none.first, -1);
        EXPECT_EQ(none.second, -1);
    }
    // This player has no OpenBIOS, so the single retail image is the only possible answer.
    const NetplayBiosReport alone[1] = {report(false, kScph5500)};
    EXPECT_EQ(netplay_bios_settle(alone, 1).verdict, 1);
    EXPECT_EQ(netplay_bios_settle(alone, 1).crc, kScph5500);

    // Three players: the first difference found is the one named.
    struct Three {
        const char* name;
        NetplayBiosReport r[3];
        int verdict, first, second;
    } threes[] = {
        {"two images after the first", {report(false, kScph1001), report(true, kScph5500), report(true, 0x12345678)}, 2,
         0, 1},
        {"an unusable one after a difference", {report(false, kScph1001), report(true, kScph5500), report(true, 0)}, 2,
         0, 1},
        {"a difference after an unusable one", {report(false, 0), report(true, kScph1001), report(true, kScph5500)}, 2,
         0, -1},
        {"two unusable ones", {report(false, kScph1001), report(true, 0), report(true, 0)}, 2, 1, -1},
        {"all three the same", {report(false, kScph5500), report(true, kScph5500), report(true, kScph5500)}, 1, -1, -1},
    };
    // Players are examined in order and the first problem ends the search. An unusable image is
    // named alone, with second at -1; a different image is named together with player 0.
    for (const Three& t : threes) {
        const NetplayBiosSettlement s = netplay_bios_settle(t.r, 3);
        EXPECT_EQ(s.verdict, t.verdict) << t.name;
        EXPECT_EQ(s.first, t.first) << t.name;
        EXPECT_EQ(s.second, t.second) << t.name;
        // Only agreement carries a CRC, and the one row that agrees uses kScph5500.
        EXPECT_EQ(s.crc, t.verdict == 1 ? kScph5500 : 0u) << t.name;
    }

    // The second CRC has no known label, so the sentence shows it as eight hex digits.
    const NetplayBiosReport differ[2] = {report(false, kScph1001), report(true, 0x12345678)};
    EXPECT_EQ(refusal(netplay_bios_settle(differ, 2), differ, 2),
              "Players use different BIOS images (SCPH-1001 and BIOS 12345678), and not everyone has OpenBIOS. Use the "
              "same BIOS dump.");
    // Player 1 has no image, so there is no pair to name and the general sentence is used.
    const NetplayBiosReport missing[2] = {report(false, kScph1001), report(true, 0)};
    EXPECT_EQ(refusal(netplay_bios_settle(missing, 2), missing, 2),
              "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS.");
    // A count of 0 wins over a valid pointer: the reports are not looked at.
    EXPECT_EQ(netplay_bios_settle(differ, 0).verdict, 0) << "no players, no retail choice";
    EXPECT_EQ(refusal(netplay_bios_settle(differ, 0), differ, 2), "") << "no refusal, no text";

    // Indices outside the reports given, or no reports, give the general sentence.
    const NetplayBiosSettlement named = netplay_bios_settle(differ, 2);
    const std::string general =
        "A player has no usable BIOS dump for this game (or an older build), and not everyone has OpenBIOS.";
    EXPECT_EQ(refusal(named, nullptr, 2), general);
    // Player 1 is named as second, but a count of 1 makes only index 0 valid. The text falls back
    // instead of reading past the count.
    EXPECT_EQ(refusal(named, differ, 1), general);
    NetplayBiosSettlement beyond = named;
    // The verdict stays a refusal while the first index becomes invalid.
    beyond.first = -1;
    EXPECT_EQ(refusal(beyond, differ, 2), general);
    char text[8] = "old";
    // A missing settlement still empties the buffer, so no old text stays visible.
    netplay_bios_describe_refusal(nullptr, differ, 2, text, sizeof text);
    EXPECT_STREQ(text, "");
    netplay_bios_describe_refusal(&named, differ, 2, text, sizeof text);
    // Eight bytes hold seven characters and the terminator, which is exactly the first word of the
    // sentence.
    EXPECT_STREQ(text, "Players") << "cut to the buffer";
    std::strcpy(text, "old");
    // With a size of 0 not even a terminator may be written.
    netplay_bios_describe_refusal(&named, differ, 2, text, 0);
    EXPECT_STREQ(text, "old");
    // Nothing to compare here: the call must simply return without writing.
    netplay_bios_describe_refusal(&named, differ, 2, nullptr, sizeof text);
}

TEST(NetplayBios, CrcTexts)
{
    // Exactly eight hex digits of either case are read, with blanks allowed around them. A refusal
    // gives 0, the same value that stands for no CRC.
    struct Case {
        const char* text;
        uint32_t crc;
    } cases[] = {{"  37157331\n", kScph1001}, {"\tff3eeb8c \r\n", kScph5500}, {"FF3EEB8C", kScph5500}, {"3715733", 0},
                 {"371573311", 0},           {"37157331\t", kScph1001},            {"3715733x", 0},               {"37157331 x", 0},       {"", 0}};
    for (const Case& c : cases) EXPECT_EQ(netplay_bios_parse_crc(c.text), c.crc) << c.text;
    // Every digit's edges, and the characters just past them.
    EXPECT_EQ(netplay_bios_parse_crc("09afAF90"), 0x09AFAF90u);
    // Seven zeros come first, so a last character wrongly taken as a digit would make the result
    // nonzero; a colon, for example, would count as 10.
    for (const char* bad : {"0000000/", "0000000:", "0000000`", "0000000g", "0000000@", "0000000G"})
        EXPECT_EQ(netplay_bios_parse_crc(bad), 0u) << bad;
    EXPECT_EQ(netplay_bios_parse_crc(nullptr), 0u);

    char text[16];
    // The result is the number of characters written, without the terminator.
    EXPECT_EQ(netplay_bios_format_crc(kScph5500, text, sizeof text), 8u);
    EXPECT_STREQ(text, "ff3eeb8c");
    // A CRC of 0 means there is none, so it gives empty text and not eight zeros.
    EXPECT_EQ(netplay_bios_format_crc(0, text, sizeof text), 0u);
    EXPECT_STREQ(text, "");
    // The result counts what fitted, unlike snprintf, which reports the length it would have
    // needed.
    EXPECT_EQ(netplay_bios_format_crc(kScph5500, text, 4), 3u) << "cut to the buffer";
    EXPECT_STREQ(text, "ff3");
    // Eight digits need nine bytes, so a buffer of eight loses the last digit.
    EXPECT_EQ(netplay_bios_format_crc(kScph5500, text, 8), 7u) << "no room for the terminator";
    EXPECT_EQ(netplay_bios_format_crc(kScph5500, text, 9), 8u);
    EXPECT_EQ(netplay_bios_format_crc(kScph5500, nullptr, 16), 0u);
    EXPECT_EQ(netplay_bios_format_crc(kScph5500, text, 0), 0u);

    // A CRC without a known label keeps its leading zeros, so 0xABCD is shown as 0000abcd.
    struct Label {
        uint32_t crc;
        const char* text;
    } labels[] = {{kScph1001, "SCPH-1001"}, {kScph5500, "SCPH-5500"}, {0x8D8CB7E4u, "SCPH-5501"},
                  {0xD786F0B9u, "SCPH-5552"}, {0x0000ABCDu, "BIOS 0000abcd"}};
    for (const Label& l : labels) {
        EXPECT_EQ(netplay_bios_describe_crc(l.crc, text, sizeof text), std::strlen(l.text)) << l.text;
        EXPECT_STREQ(text, l.text);
    }
    // Six bytes keep the first five characters, including the blank after BIOS.
    EXPECT_EQ(netplay_bios_describe_crc(0x0000ABCDu, text, 6), 5u);
    EXPECT_STREQ(text, "BIOS ");
    EXPECT_EQ(netplay_bios_describe_crc(kScph1001, text, 5), 4u);
    EXPECT_STREQ(text, "SCPH");
    // SCPH-1001 has nine characters and needs ten bytes.
    EXPECT_EQ(netplay_bios_describe_crc(kScph1001, text, 9), 8u) << "no room for the terminator";
    EXPECT_EQ(netplay_bios_describe_crc(kScph1001, nullptr, 16), 0u);
    EXPECT_EQ(netplay_bios_describe_crc(kScph1001, text, 0), 0u);
    // The numbers are those of the verdicts above, and a refusal has no token. The call takes no
    // CRC, so verdict 1 gives the same token whichever retail image was settled.
    EXPECT_STREQ(netplay_bios_token(0), "openbios");
    EXPECT_STREQ(netplay_bios_token(1), "scph1001");
    EXPECT_STREQ(netplay_bios_token(2), "");
}
