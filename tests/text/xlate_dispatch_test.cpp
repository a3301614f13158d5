// Text replacement and capture seen through a guest program that hands its
// strings to text routines, run by the interpreter.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/bus/text_services.h"
#include "runtime/text/text_xlate_internal.h"
#include "tests/core_interp/guest_machine.h"
#include "xlate_fixture.h"

namespace {

using xlate_test::debug;
using xlate_test::load_tables;
using xlate_test::TablesDir;

constexpr const char* kGreeting = "82b182f182c982bf82cd";
constexpr const char* kUntranslated = "835e83438367838b82c582b7";

std::vector<uint8_t> guest_bytes(uint32_t addr, size_t n)
{
    std::vector<uint8_t> out(n);
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(psx_read_word((addr + uint32_t(i)) & ~3u) >> (8 * ((addr + i) & 3)));
    return out;
}

class XlateGuest : public guest_test::GuestMachine {
protected:
    void TearDown() override
    {
        // Capture stays on for the process once asked for: the next test starts with it off.
        ::setenv("PSX_XLATE_CAPTURE", "0", 1);
        text_xlate_init(nullptr, "en");
        ::unsetenv("PSX_XLATE_CAPTURE");
        GuestMachine::TearDown();
    }
    uint32_t run_caller()
    {
        const auto& elf = load("text_caller");
        program = &elf;
        return call(elf.sym("main"));
    }
    std::vector<uint8_t> seen(const char* name, size_t n) { return guest_bytes(program->sym(name), n); }
    const guest_test::GuestElf* program = nullptr;
};

TEST_F(XlateGuest, TranslatedArgumentsReachTheRoutineEachFromItsOwnSlot)
{
    TablesDir d;
    d.write("t.toml", std::string("[[entry]]\nsrc_hex = \"") + kGreeting + "\"\nen = \"Hi\"\n" +
                          "[[entry]]\nsrc_hex = \"82b382e682a482c882e7\"\nen = \"Bye.\"\n");
    load_tables(d, "en");
    ASSERT_NE(g_text_dispatch_hook, nullptr);
    const uint64_t hits = xlate_test::stat("hits");
    run_caller();
    // Fullwidth H and i, then the NUL the game's string ended with.
    EXPECT_EQ(seen("seen_one", 5), (std::vector<uint8_t>{0x82, 0x67, 0x82, 0x89, 0x00}));
    // Two translated arguments of one call do not share their copy.
    EXPECT_EQ(seen("seen_first", 5), (std::vector<uint8_t>{0x82, 0x67, 0x82, 0x89, 0x00}));
    EXPECT_EQ(seen("seen_second", 9),
              (std::vector<uint8_t>{0x82, 0x61, 0x82, 0x99, 0x82, 0x85, 0x81, 0x44, 0x00}));
    // A string without a translation passes unchanged, and the game's own bytes stay.
    std::vector<uint8_t> plain;
    text_xlate::hex_to_bytes(kUntranslated, plain);
    plain.push_back(0);
    EXPECT_EQ(seen("seen_plain", plain.size()), plain);
    EXPECT_EQ(guest_bytes(program->sym("greeting") + 1, 2), (std::vector<uint8_t>{0x82, 0xB1}));
    EXPECT_EQ(xlate_test::stat("hits") - hits, 3u);
}

TEST_F(XlateGuest, CaptureRecordsJapaneseStringsAndListsTheUntranslated)
{
    TablesDir d;
    d.write("t.toml", std::string("[[entry]]\nsrc_hex = \"") + kGreeting + "\"\nen = \"Hi\"\n");
    ::setenv("PSX_XLATE_CAPTURE", "1", 1);
    load_tables(d, "jp");
    ASSERT_NE(g_text_dispatch_hook, nullptr);
    run_caller();
    const auto& elf = *program;
    const std::string todo = debug("todo");
    char addr[16];
    std::snprintf(addr, sizeof addr, "%08x", elf.sym("untranslated") + 1);
    EXPECT_NE(todo.find(std::string("\"addr\":\"") + addr + "\""), std::string::npos) << todo;
    EXPECT_NE(todo.find(std::string("\"hex\":\"") + kUntranslated + "\""), std::string::npos) << todo;
    EXPECT_EQ(todo.find(kGreeting), std::string::npos) << "translated strings are not to do";
    // The greeting was seen twice (two calls), with the function of the second sighting.
    const std::string all = debug("all");
    const size_t at = all.find(std::string("\"hex\":\"") + kGreeting);
    ASSERT_NE(at, std::string::npos) << all;
    const size_t rec = all.rfind("{\"hash\"", at);
    const std::string record = all.substr(rec, at - rec);
    std::snprintf(addr, sizeof addr, "%08x", elf.sym("draw_two"));
    EXPECT_NE(record.find(std::string("\"pc\":\"") + addr + "\""), std::string::npos) << record;
    EXPECT_NE(record.find("\"count\":2,\"term\":\"nul\",\"xl\":true"), std::string::npos) << record;
    // Nothing was replaced in the native language.
    std::vector<uint8_t> greeting;
    text_xlate::hex_to_bytes(kGreeting, greeting);
    EXPECT_EQ(seen("seen_one", greeting.size()), greeting);
}

TEST_F(XlateGuest, OverlayOffLeavesNoHook)
{
    TablesDir d;
    load_tables(d, "en");
    EXPECT_EQ(g_text_dispatch_hook, nullptr);
}

// Direct calls of the hook for the cases the guest program does not reach.
class XlateHook : public guest_test::GuestMachine {
protected:
    void TearDown() override
    {
        text_xlate_init(nullptr, "en");
        GuestMachine::TearDown();
    }
    void put(uint32_t addr, const std::vector<uint8_t>& bytes)
    {
        uint8_t* ram = memory_get_ram_ptr();
        std::memcpy(ram + (addr & 0x1FFFFF), bytes.data(), bytes.size());
    }
    // Calls the hook with a0 at addr; returns a0 afterwards.
    uint32_t enter(uint32_t addr)
    {
        cpu.gpr[4] = addr;
        cpu.gpr[5] = cpu.gpr[6] = cpu.gpr[7] = 0;
        text_xlate_on_dispatch(&cpu, 0x80020000);
        return cpu.gpr[4];
    }
};

TEST_F(XlateHook, FfffStringsKeepControlBytesAndTakeLineCodes)
{
    TablesDir d;
    d.write("t.toml", "[[entry]]\nsrc_hex = \"82a0018140\"\nen = \"A\\nB\"\n"
                      "[[entry]]\nsrc_hex = \"82a2018140\"\nen = \"A\\nB\"\n");
    load_tables(d, "en");
    put(0x80100000, {0x00, 0x82, 0xA0, 0x01, 0x81, 0x40, 0xFF, 0xFF});
    const uint32_t slot = enter(0x80100001);
    ASSERT_NE(slot, 0x80100001u);
    EXPECT_EQ(guest_bytes(slot, 8), (std::vector<uint8_t>{0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}));
    // NUL-terminated with a control byte: left alone.
    put(0x80100100, {0x00, 0x82, 0xA2, 0x01, 0x81, 0x40, 0x00});
    EXPECT_EQ(enter(0x80100101), 0x80100101u);
}

TEST_F(XlateHook, ReplacementSlotsAreAllocatedOncePerArenaSession)
{
    TablesDir d;
    d.write("t.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"A\"\n");
    load_tables(d, "en");
    const uint32_t used = mod_memory_guest_used();
    EXPECT_GT(used, 0u);
    debug("reload");
    text_xlate_set_language("fr");
    EXPECT_EQ(mod_memory_guest_used(), used);
}

TEST_F(XlateHook, ArgumentsOutsideRamOrTooShortAreNotScanned)
{
    TablesDir d;
    d.write("t.toml", "[[entry]]\nsrc_hex = \"414243\"\nen = \"x\"\n[[entry]]\nsrc_hex = \"4142\"\nen = \"y\"\n");
    load_tables(d, "en");
    put(0x80100000, {0x00, 'A', 'B', 'C', 0x00, 0x00, 'A', 'B', 0x00});
    EXPECT_NE(enter(0x80100001), 0x80100001u) << "three letters are text";
    EXPECT_EQ(enter(0x80100006), 0x80100006u) << "two letters are not";
    EXPECT_EQ(enter(0x1F800000), 0x1F800000u);
    EXPECT_EQ(enter(0x80800000), 0x80800000u);
}

TEST_F(XlateHook, LongestStringIs511Bytes)
{
    TablesDir d;
    std::string hex511, hex512;
    for (int i = 0; i < 511; ++i) hex511 += "41";
    hex512 = hex511 + "41";
    d.write("t.toml", "[[entry]]\nsrc_hex = \"" + hex511 + "\"\nen = \"a\"\n[[entry]]\nsrc_hex = \"" + hex512 +
                          "\"\nen = \"b\"\n");
    load_tables(d, "en");
    std::vector<uint8_t> s(1 + 512 + 1, 'A');
    s.front() = 0;
    s.back() = 0;
    put(0x80100000, s);
    EXPECT_EQ(enter(0x80100001), 0x80100001u) << "512 bytes without an end are abandoned";
    put(0x80100000 + 512, {0});
    EXPECT_NE(enter(0x80100001), 0x80100001u);
}

using XlateByteOrder = XlateHook;

TEST_F(XlateByteOrder, FullwidthLetterOrderFollowsTheSwitch)
{
    TablesDir d;
    d.write("t.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"A\"\n");
    load_tables(d, "en");
    uint8_t* ram = memory_get_ram_ptr();
    ASSERT_NE(ram, nullptr);
    const uint8_t src[] = {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x00};
    std::memcpy(ram + 0x100000, src, sizeof src);
    enter(0x80100001);
    const bool le = std::getenv("PSX_XLATE_LE") && std::getenv("PSX_XLATE_LE")[0] == '1';
    EXPECT_EQ(guest_bytes(cpu.gpr[4], 3),
              le ? (std::vector<uint8_t>{0x60, 0x82, 0x00}) : (std::vector<uint8_t>{0x82, 0x60, 0x00}));
}

TEST(XlateCapture, OnlyTextThatReadsAsJapaneseIsRecorded)
{
    const std::pair<const char*, bool> cases[] = {
        {"82b182f182c982bf82cd", true},      // hiragana
        {"835e83438367838b", true},          // katakana
        {"82a082a0", true},                  // two kana pairs, nothing else
        {"82a0", false},                     // one kana is not enough
        {"8a bf8e9a8a bf8e9a", false},       // kanji only: no kana
        {"824082418242", false},             // fullwidth letters (0x82, trail at most 0x4e): no kana
        {"82a082a0414243", true},            // the pairs' bytes make up at least half
        {"82a082a04142434445", false},       // less than half
        {"82a082a082a082a0fa40", true},      // 4 of 5 pairs common (0xFA is not)
        {"82a082a082a0fa40fa40", false},     // 3 of 5: too many uncommon pairs
        {"48656c6c6f", false},               // ASCII
    };
    for (const auto& [hex, japanese] : cases) {
        std::string h = hex;
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        std::vector<uint8_t> bytes;
        text_xlate::hex_to_bytes(h, bytes);
        EXPECT_EQ(text_xlate::looks_japanese(bytes.data(), uint32_t(bytes.size())), japanese) << hex;
    }
}

TEST(XlateConvert, FullwidthCodes)
{
    struct Case {
        uint32_t c;
        uint16_t code;
    } cases[] = {{'A', 0x8260}, {'z', 0x829A}, {'0', 0x824F}, {'!', 0x8149}, {' ', 0x8140}, {'#', 0x8140},
                 {0xE9, 0x8140}, {0xFF21, 0x8260}, {0x3000, 0x8140}, {'?', 0x8148}, {'_', 0x8151}};
    for (const Case& c : cases) EXPECT_EQ(text_xlate::fullwidth_code(c.c), c.code) << std::hex << c.c;
    // Every ASCII code against the conversion table: letters and digits by
    // offset, the listed signs by their own codes, everything else the
    // ideographic space.
    const std::map<char, uint16_t> signs = {
        {'!', 0x8149}, {'"', 0x8168}, {'$', 0x8190}, {'%', 0x8193}, {'&', 0x8195}, {'\'', 0x8166},
        {'(', 0x8169}, {')', 0x816A}, {'*', 0x8196}, {'+', 0x817B}, {',', 0x8143}, {'-', 0x817C},
        {'.', 0x8144}, {'/', 0x815E}, {':', 0x8146}, {';', 0x8147}, {'<', 0x8183}, {'=', 0x8181},
        {'>', 0x8184}, {'?', 0x8148}, {'@', 0x8197}, {'[', 0x816D}, {']', 0x816E}, {'_', 0x8151}};
    for (uint32_t c = 0; c < 0x80; ++c) {
        uint16_t want = 0x8140;
        if (c >= '0' && c <= '9') want = uint16_t(0x824F + (c - '0'));
        if (c >= 'A' && c <= 'Z') want = uint16_t(0x8260 + (c - 'A'));
        if (c >= 'a' && c <= 'z') want = uint16_t(0x8281 + (c - 'a'));
        if (const auto it = signs.find(char(c)); it != signs.end()) want = it->second;
        EXPECT_EQ(text_xlate::fw_sjis_for_ascii(c), want) << std::hex << c;
        EXPECT_EQ(text_xlate::fullwidth_code(c < 0x21 || c > 0x7E ? c : c + 0xFEE0), want) << std::hex << c;
    }
    EXPECT_EQ(text_xlate::fullwidth_code(0xFF00), 0x8140) << "just below the fullwidth forms";
    EXPECT_EQ(text_xlate::fullwidth_code(0xFF5F), 0x8140) << "just above them";
    EXPECT_EQ(text_xlate::utf8_lenient("\xC3\xA9x\xE2\x82"), (std::vector<uint32_t>{0xE9, 'x', 0x20, 0x20}));
    // A fullwidth letter in the translation (three bytes) and the last two-byte lead.
    EXPECT_EQ(text_xlate::utf8_lenient("\xEF\xBC\xA1\xDF\xBF"), (std::vector<uint32_t>{0xFF21, 0x7FF}));
}

}  // namespace
