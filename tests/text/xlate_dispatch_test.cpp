// Text replacement and capture seen through a guest program that hands its
// strings to text routines, run by the interpreter.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/text_services.h"
#include "runtime/native/fntrace.h"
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

// Compiled code calls the entry hook only while someone listens: the overlay
// listens exactly while its hook is installed. With the overlay off, a direct
// call counts nothing.
TEST_F(XlateGuest, OverlayOffLeavesNoHook)
{
    TablesDir d;
    d.write("t.toml", std::string("[[entry]]\nsrc_hex = \"") + kGreeting + "\"\nen = \"Hi\"\n");
    load_tables(d, "en");
    ASSERT_NE(g_text_dispatch_hook, nullptr);
    EXPECT_TRUE(g_fntrace_hot & FNTRACE_LISTEN_TEXT);
    TablesDir empty;
    load_tables(empty, "en");
    EXPECT_EQ(g_text_dispatch_hook, nullptr);
    EXPECT_FALSE(g_fntrace_hot & FNTRACE_LISTEN_TEXT);
    const uint64_t calls = xlate_test::stat("calls");
    CPUState c{};
    text_xlate_on_dispatch(&c, 0x80020000);
    EXPECT_EQ(xlate_test::stat("calls"), calls);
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
    // A new arena session (a reset) gets new slots at the next replacement.
    psx_mod_memory_reset_session();
    EXPECT_EQ(mod_memory_guest_used(), 0u);
    put(0x80100000, {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x00});
    const uint32_t slot = enter(0x80100001);
    ASSERT_NE(slot, 0x80100001u);
    EXPECT_EQ(mod_memory_guest_used(), used);
    EXPECT_EQ(guest_bytes(slot, 3), (std::vector<uint8_t>{0x82, 0x60, 0x00}));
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
    // Addresses with bits 24-28 set would read RAM's mirror from its start.
    put(0x80000000, {'A', 'B', 'C', 0x00});
    EXPECT_EQ(enter(0x81000000), 0x81000000u);
    EXPECT_EQ(enter(0x1F000000), 0x1F000000u);
    EXPECT_EQ(enter(0x90000000), 0x90000000u);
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
    // A double-byte character that would make the string 513 bytes long abandons it too.
    put(0x80100000 + 512, {0x82, 0xA0, 0x00});
    EXPECT_EQ(enter(0x80100001), 0x80100001u);
}

namespace {

std::string hex_of(const std::vector<uint8_t>& bytes)
{
    std::string out;
    char two[3];
    for (uint8_t b : bytes) {
        std::snprintf(two, sizeof two, "%02x", b);
        out += two;
    }
    return out;
}

}  // namespace

// Every first byte: only printable ASCII, halfwidth katakana and lead bytes
// start a string. FFFF-terminated, so the cleanliness gate does not decide.
TEST_F(XlateHook, FirstByteOfAString)
{
    TablesDir d;
    std::string t;
    for (int b = 1; b < 256; ++b)
        t += "[[entry]]\nsrc_hex = \"" + hex_of({uint8_t(b), 'A', 'B', 'C'}) + "\"\nen = \"x\"\n";
    d.write("t.toml", t);
    load_tables(d, "en");
    for (int b = 0; b < 256; ++b) {
        put(0x80100000, {0x00, uint8_t(b), 'A', 'B', 'C', 0xFF, 0xFF});
        const bool starts = (b >= 0x20 && b <= 0x7E) || (b >= 0xA1 && b <= 0xDF) || (b >= 0x81 && b <= 0x9F) ||
                            (b >= 0xE0 && b <= 0xFC);
        EXPECT_EQ(enter(0x80100001) != 0x80100001u, starts) << std::hex << b;
    }
}

// What counts towards the length test: two double-byte characters, or three
// characters of printable ASCII, halfwidth katakana or double-byte pairs.
TEST_F(XlateHook, LengthTestCountsCharacters)
{
    const std::pair<const char*, bool> cases[] = {
        {"82a082a2", true},   {"82a041", false},   {"82a04142", true}, {"414243", true},  {"4142", false},
        {"4142a1", true},     {"4142df", true},    {"41427f", false},  {"4142a0", false}, {"4142e0", false},
        {"41420a", false},    {"412042", true},    {"a1a2a3", true},   {"7e7e7e", true},  {"41ff4243", true},
        {"414280", false},    {"4142fd", false},
    };
    TablesDir d;
    std::string t;
    for (const auto& [hex, text] : cases) t += std::string("[[entry]]\nsrc_hex = \"") + hex + "\"\nen = \"x\"\n";
    d.write("t.toml", t);
    load_tables(d, "en");
    for (const auto& [hex, text] : cases) {
        std::vector<uint8_t> bytes = {0x00};
        std::vector<uint8_t> src;
        text_xlate::hex_to_bytes(hex, src);
        bytes.insert(bytes.end(), src.begin(), src.end());
        bytes.push_back(0xFF);
        bytes.push_back(0xFF);
        put(0x80100000, bytes);
        EXPECT_EQ(enter(0x80100001) != 0x80100001u, text) << hex;
    }
}

// A string that runs into the 8 MiB mark ends there, as if a NUL followed:
// the scan does not wrap round to the start of RAM, and a lead byte at the
// very end has no trail byte.
TEST_F(XlateHook, StringEndsAtTheEndOfRam)
{
    TablesDir d;
    d.write("t.toml", "[[entry]]\nsrc_hex = \"41424382\"\nen = \"A\"\n");
    load_tables(d, "en");
    ASSERT_EQ(g_psx_ram_mask, 0x1FFFFFu);
    put(0x807FFFFB, {0x00, 'A', 'B', 'C', 0x82});
    put(0x80000000, {0x40, 'Z', 0x00});
    const uint32_t slot = enter(0x807FFFFC);
    ASSERT_NE(slot, 0x807FFFFCu);
    EXPECT_EQ(guest_bytes(slot, 3), (std::vector<uint8_t>{0x82, 0x60, 0x00}));
    // The very last byte of RAM is still the trail of a pair.
    d.write("t.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"B\"\n");
    load_tables(d, "en");
    put(0x807FFFFB, {0x00, 0x82, 0xA0, 0x82, 0xA2});
    ASSERT_NE(enter(0x807FFFFC), 0x807FFFFCu);
    EXPECT_EQ(guest_bytes(cpu.gpr[4], 3), (std::vector<uint8_t>{0x82, 0x61, 0x00}));
}

// Replacement copies lie in the mod arena, outside the addresses that are
// scanned, so a copy passed on is never scanned again; an empty ring entry
// shuts out nothing, not even the lowest RAM addresses.
TEST_F(XlateHook, CopiesAreNotScannedAgain)
{
    TablesDir d;
    d.write("t.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"A\"\n[[entry]]\nsrc_hex = \"82608260\"\nen = \"B\"\n");
    load_tables(d, "en");
    std::fill(std::begin(text_xlate::overlay().scratch_ring), std::end(text_xlate::overlay().scratch_ring), 0u);
    put(0x00000100, {0x82, 0xA0, 0x82, 0xA2, 0x00});
    const uint32_t slot = enter(0x00000100);
    ASSERT_NE(slot, 0x00000100u);
    // The copy "A" is 0x82 0x60; were it scanned, "AA" would be translated.
    put(0x80100000, {0x00, 0x82, 0x60, 0x82, 0x60, 0x00});
    ASSERT_NE(enter(0x80100001), 0x80100001u);
    uint8_t* copy = mod_memory_map(slot & 0x1FFFFFFF, 5);
    ASSERT_NE(copy, nullptr);
    const uint8_t twice[] = {0x82, 0x60, 0x82, 0x60, 0x00};
    std::memcpy(copy, twice, sizeof twice);
    EXPECT_EQ(enter(slot), slot);
}

// The entry's terminator decides over the one found, except "nul" (the
// default), which keeps it; line, page and newline codes follow the kind.
TEST_F(XlateHook, TerminatorAndControlCodesOfTheCopy)
{
    TablesDir d;
    d.write("t.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"A\\rB\\fC\\nD\"\n"
                      "[[entry]]\nsrc_hex = \"82a482a6\"\nen = \"A\\nB\"\nterm = \"ffff\"\n"
                      "[[entry]]\nsrc_hex = \"82a882aa\"\nen = \"A\\nB\"\nterm = \"none\"\n"
                      "[[entry]]\nsrc_hex = \"82ac82ae\"\nen = \"A\\nB\"\n");
    load_tables(d, "en");
    struct Case {
        std::vector<uint8_t> ram;
        std::vector<uint8_t> copy;
    } cases[] = {
        {{0x00, 0x82, 0xA0, 0x82, 0xA2, 0x00},
         {0x82, 0x60, 0x10, 0xFC, 0x82, 0x61, 0x30, 0xFC, 0x82, 0x62, 0x82, 0x63, 0x00}},
        {{0x00, 0x82, 0xA4, 0x82, 0xA6, 0x00}, {0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}},
        {{0x00, 0x82, 0xA8, 0x82, 0xAA, 0xFF, 0xFF}, {0x82, 0x60, 0x82, 0x61, 0x00}},
        {{0x00, 0x82, 0xAC, 0x82, 0xAE, 0xFF, 0xFF}, {0x82, 0x60, 0xFE, 0xFF, 0x82, 0x61, 0xFF, 0xFF}},
    };
    for (const Case& c : cases) {
        put(0x80100000, c.ram);
        const uint32_t slot = enter(0x80100001);
        ASSERT_NE(slot, 0x80100001u) << hex_of(c.ram);
        EXPECT_EQ(guest_bytes(slot, c.copy.size()), c.copy) << hex_of(c.ram);
    }
}

// The copy holds at most 512 bytes before its terminator; a translation that
// encodes to nothing is not used either.
TEST_F(XlateHook, LongestCopyIs512Bytes)
{
    TablesDir d;
    d.write("t.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"" + std::string(256, 'a') + "\"\n" +
                          "[[entry]]\nsrc_hex = \"82a482a6\"\nen = \"" + std::string(257, 'a') + "\"\n" +
                          "[[entry]]\nsrc_hex = \"82a882aa\"\nen = \"" + std::string(256, 'a') + "\"\nterm = \"ffff\"\n" +
                          "[[entry]]\nsrc_hex = \"82ac82ae\"\nen = \"\\n\"\n");
    load_tables(d, "en");
    put(0x80100000, {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x00, 0x82, 0xA4, 0x82, 0xA6, 0x00, 0x82, 0xA8, 0x82, 0xAA, 0x00,
                     0x82, 0xAC, 0x82, 0xAE, 0x00});
    const uint32_t slot = enter(0x80100001);
    ASSERT_NE(slot, 0x80100001u);
    std::vector<uint8_t> want;
    for (int i = 0; i < 256; ++i) want.insert(want.end(), {0x82, 0x81});
    want.push_back(0x00);
    EXPECT_EQ(guest_bytes(slot, want.size()), want);
    EXPECT_EQ(enter(0x80100006), 0x80100006u) << "514 bytes do not fit";
    want.back() = 0xFF;
    want.push_back(0xFF);
    ASSERT_EQ(enter(0x8010000B), slot);
    EXPECT_EQ(guest_bytes(slot, want.size()), want);
    EXPECT_EQ(enter(0x80100010), 0x80100010u) << "a lone newline encodes to nothing";
}

// Each of a0-a3 is looked at and gets a copy of its own; the other registers are left alone.
TEST_F(XlateHook, EveryArgumentRegister)
{
    TablesDir d;
    d.write("t.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"A\"\n[[entry]]\nsrc_hex = \"82a482a6\"\nen = \"B\"\n"
                      "[[entry]]\nsrc_hex = \"82a882aa\"\nen = \"C\"\n[[entry]]\nsrc_hex = \"82ac82ae\"\nen = \"D\"\n");
    load_tables(d, "en");
    put(0x80100000, {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x00, 0x82, 0xA4, 0x82, 0xA6, 0x00, 0x82, 0xA8, 0x82, 0xAA, 0x00,
                     0x82, 0xAC, 0x82, 0xAE, 0x00});
    for (int r = 0; r < 32; ++r) cpu.gpr[r] = 0x80100001;
    cpu.gpr[5] = 0x80100006;
    cpu.gpr[6] = 0x8010000B;
    cpu.gpr[7] = 0x80100010;
    text_xlate_on_dispatch(&cpu, 0x80020000);
    for (int r = 0; r < 32; ++r)
        if (r < 4 || r > 7) {
            EXPECT_EQ(cpu.gpr[r], 0x80100001u) << r;
        }
    const uint8_t letters[] = {0x60, 0x61, 0x62, 0x63};
    for (int r = 4; r <= 7; ++r) {
        EXPECT_EQ(guest_bytes(cpu.gpr[r], 3), (std::vector<uint8_t>{0x82, letters[r - 4], 0x00})) << r;
        for (int s = 4; s < r; ++s) EXPECT_NE(cpu.gpr[r], cpu.gpr[s]) << r << " " << s;
    }
}

// NUL-terminated strings are replaced only when clean: pairs, line feeds,
// 0x10 and bytes from 0x20 up.
TEST_F(XlateHook, CleanlinessOfNulTerminatedStrings)
{
    const std::pair<const char*, bool> cases[] = {
        {"82a082a20a41", true}, {"82a082a21041", true}, {"82a082a22041", true}, {"82a082a21f41", false},
        {"82a082a20141", false}, {"82a082a20941", false}, {"82a082a21141", false}, {"414243ff", true},
    };
    TablesDir d;
    std::string t;
    for (const auto& [hex, clean] : cases) t += std::string("[[entry]]\nsrc_hex = \"") + hex + "\"\nen = \"x\"\n";
    d.write("t.toml", t);
    load_tables(d, "en");
    const bool allow = std::getenv("PSX_XLATE_ALLOW_NUL") && std::getenv("PSX_XLATE_ALLOW_NUL")[0] == '1';
    for (const auto& [hex, clean] : cases) {
        std::vector<uint8_t> bytes = {0x00};
        std::vector<uint8_t> src;
        text_xlate::hex_to_bytes(hex, src);
        bytes.insert(bytes.end(), src.begin(), src.end());
        bytes.push_back(0x00);
        put(0x80100000, bytes);
        EXPECT_EQ(enter(0x80100001) != 0x80100001u, clean || allow) << hex;
    }
}

// Capture keeps strings that stand alone: after a NUL, after 0xFF 0xFF, or at
// the start of the address range.
// A byte the overlay writes into RAM's first 16 bytes reaches the low-RAM shadow alone, as a guest store would.
TEST_F(XlateHook, OneByteStoresReachTheLowRamShadow)
{
    uint8_t* ram = memory_get_ram_ptr();
    const int was = memory_set_low_ram_view_old(1);
    const uint8_t* view = memory_low_ram_view();
    for (uint32_t i = 0; i < 16; ++i) ram[i] = uint8_t(0xA0 + i);
    memory_low_ram_shadow_note(0, ram, 16);
    ram[4] = 0x44;  // changed behind the shadow's back
    text_xlate::ram_write_byte(ram, 0x80000003, 0x33);
    EXPECT_EQ(ram[3], 0x33);
    EXPECT_EQ(view[3], 0x33);
    EXPECT_EQ(view[4], 0xA4) << "only the byte written is noted";
    text_xlate::ram_write_byte(ram, 0x0000000F, 0x3F);
    EXPECT_EQ(view[15], 0x3F);
    memory_set_low_ram_view_old(was);
}

class XlateCaptureHook : public XlateHook {
protected:
    void SetUp() override
    {
        XlateHook::SetUp();
        ::setenv("PSX_XLATE_CAPTURE", "1", 1);
        TablesDir d;
        d.write("t.toml", "[[entry]]\nsrc_hex = \"82a082a2\"\nen = \"A\"\n");
        load_tables(d, "jp");
        ::unsetenv("PSX_XLATE_CAPTURE");
        std::lock_guard<std::mutex> lock(text_xlate::overlay().mtx);
        text_xlate::overlay().inv.clear();
    }
    void TearDown() override
    {
        ::setenv("PSX_XLATE_CAPTURE", "0", 1);
        {
            std::lock_guard<std::mutex> lock(text_xlate::overlay().mtx);
            text_xlate::overlay().inv.clear();
        }
        XlateHook::TearDown();
        ::unsetenv("PSX_XLATE_CAPTURE");
    }
    size_t records() { return text_xlate::overlay().inv.size(); }
};

TEST_F(XlateCaptureHook, OnlyStringsThatStandAloneAreRecorded)
{
    struct Case {
        uint32_t addr;
        std::vector<uint8_t> before;
        bool kept;
    } cases[] = {
        {0x80100002, {0x41, 0x00}, true},   {0x80100002, {0x00, 0x58}, false}, {0x80100002, {0xFF, 0xFF}, true},
        {0x80100002, {0x58, 0xFF}, false},  {0x80100002, {0xFF, 0x58}, false}, {0x80000000, {}, true},
        {0x80000002, {0xFF, 0xFF}, true},
    };
    // Whatever the end of RAM's mirror holds, nothing lies before the start of the range.
    put(0x801FFFFF, {0x58});
    for (const Case& c : cases) {
        {
            std::lock_guard<std::mutex> lock(text_xlate::overlay().mtx);
            text_xlate::overlay().inv.clear();
        }
        std::vector<uint8_t> bytes = c.before;
        bytes.insert(bytes.end(), {0x82, 0xA4, 0x82, 0xA6, 0x00});
        put(c.addr - uint32_t(c.before.size()), bytes);
        enter(c.addr);
        EXPECT_EQ(records(), c.kept ? 1u : 0u) << std::hex << c.addr << " " << hex_of(c.before);
    }
    // Two 0xFF before the string count only when both are in RAM: below the
    // start of RAM nothing is, whatever the mirror at its end holds.
    {
        std::lock_guard<std::mutex> lock(text_xlate::overlay().mtx);
        text_xlate::overlay().inv.clear();
    }
    put(0x801FFFFF, {0xFF});
    put(0x80000000, {0xFF, 0x82, 0xA4, 0x82, 0xA6, 0x00});
    enter(0x80000001);
    EXPECT_EQ(records(), 0u);
    // Text that does not read as Japanese is not recorded, however it stands.
    put(0x80100000, {0x00, 'A', 'B', 'C', 'D', 0x00});
    enter(0x80100001);
    EXPECT_EQ(records(), 0u);
}

// Only a0-a3 are looked at.
TEST_F(XlateCaptureHook, OnlyArgumentRegistersAreRecorded)
{
    put(0x80100000, {0x00, 0x82, 0xA4, 0x82, 0xA6, 0x00});
    for (int r = 0; r < 32; ++r) cpu.gpr[r] = (r >= 4 && r <= 7) ? 0 : 0x80100001;
    text_xlate_on_dispatch(&cpu, 0x80020000);
    EXPECT_EQ(records(), 0u);
    cpu.gpr[7] = 0x80100001;
    text_xlate_on_dispatch(&cpu, 0x80020000);
    EXPECT_EQ(records(), 1u);
}

// A record keeps the first sighting's frame, terminator and bytes (at most
// 96) and the last sighting's address, function and return address.
TEST_F(XlateCaptureHook, RecordOfTheFirstAndLastSighting)
{
    std::vector<uint8_t> kana;
    for (int i = 0; i < 60; ++i) kana.insert(kana.end(), {0x82, uint8_t(0xA0 + i)});
    std::vector<uint8_t> ffff = {0x00};
    ffff.insert(ffff.end(), kana.begin(), kana.end());
    ffff.insert(ffff.end(), {0xFF, 0xFF});
    put(0x80100000, ffff);
    s_frame_count = 0x100000007ull;
    cpu.gpr[31] = 0x80030000;
    enter(0x80100001);
    std::vector<uint8_t> nul = {0x00};
    nul.insert(nul.end(), kana.begin(), kana.end());
    nul.push_back(0x00);
    put(0x80110000, nul);
    s_frame_count = 9;
    cpu.gpr[31] = 0x80030010;
    cpu.gpr[4] = 0x80110001;
    text_xlate_on_dispatch(&cpu, 0x80020100);
    put(0x80120000, {0x00, 0x82, 0xA0, 0x82, 0xA2, 0x00});
    enter(0x80120001);
    ASSERT_EQ(records(), 2u);
    const auto& inv = text_xlate::overlay().inv;
    const auto it = inv.find(text_xlate::source_hash(kana.data(), uint32_t(kana.size())));
    ASSERT_NE(it, inv.end());
    const text_xlate::CapRec& r = it->second;
    EXPECT_EQ(r.count, 2u);
    EXPECT_EQ(r.addr, 0x80110001u);
    EXPECT_EQ(r.pc, 0x80020100u);
    EXPECT_EQ(r.ra, 0x80030010u);
    EXPECT_EQ(r.frame, 7u);
    EXPECT_EQ(r.term, text_xlate::TERM_FFFF);
    EXPECT_EQ(r.len, 120u);
    EXPECT_EQ(r.stored, 96u);
    EXPECT_EQ(std::vector<uint8_t>(r.bytes, r.bytes + 96), std::vector<uint8_t>(kana.begin(), kana.begin() + 96));
    EXPECT_FALSE(r.xl);
    const uint8_t greeting[] = {0x82, 0xA0, 0x82, 0xA2};
    const auto g = inv.find(text_xlate::source_hash(greeting, 4));
    ASSERT_NE(g, inv.end());
    EXPECT_TRUE(g->second.xl);
    EXPECT_EQ(g->second.count, 1u);
    EXPECT_EQ(g->second.stored, 4u);
    EXPECT_EQ(g->second.term, text_xlate::TERM_NUL);
    EXPECT_EQ(g->second.pc, 0x80020000u);
    EXPECT_EQ(g->second.ra, 0x80030010u);
    EXPECT_EQ(g->second.frame, 9u);
    EXPECT_EQ(g->second.len, 4u);
    EXPECT_EQ(g->second.addr, 0x80120001u);
}

// The capture table holds 60000 records; a full table takes no new string
// but still counts the ones it has.
TEST_F(XlateCaptureHook, FullTableTakesNoNewString)
{
    const auto put_kana = [&](uint32_t n) {
        put(0x80100000, {0x00, 0x82, uint8_t(0x9F + n % 83), 0x82, uint8_t(0x9F + n / 83 % 83), 0x82,
                         uint8_t(0x9F + n / (83 * 83)), 0x00});
        enter(0x80100001);
    };
    for (uint32_t n = 0; n < 60000; ++n) put_kana(n);
    ASSERT_EQ(records(), 60000u);
    put_kana(60000);
    EXPECT_EQ(records(), 60000u);
    put_kana(0);
    const uint8_t first[] = {0x82, 0x9F, 0x82, 0x9F, 0x82, 0x9F};
    EXPECT_EQ(text_xlate::overlay().inv.at(text_xlate::source_hash(first, 6)).count, 2u);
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
        {"82a0824f", true},                  // 0x824F is the first kana of lead 0x82
        {"82a0824e", false},
        {"82a082a020202020", true},          // a pair is a lead and its own next byte
        {"82a082a082a0fa20", true},          // a lone lead is no pair
        {"4182a082a0", true},                // a single byte steps one
        {"82a082a282a4814081 40", true},     // common leads 0x81-0x83, 0x88-0x9F and 0xE0-0xEA
        {"82a082a282a49f409f40", true},
        {"82a082a282a4884088 40", true},
        {"82a082a282a4e040e040", true},
        {"82a082a282a4ea40ea40", true},
        {"82a082a282a4844084 40", false},
        {"82a082a282a4874087 40", false},
        {"82a082a282a4eb40eb40", false},
        {"82a082a282a4fc40fc40", false},
        {"82a082a041424344", true},          // the pairs' bytes exactly half
        {"82a082a082a0fa40", false},         // 3 of 4 pairs common
    };
    for (const auto& [hex, japanese] : cases) {
        std::string h = hex;
        h.erase(std::remove(h.begin(), h.end(), ' '), h.end());
        std::vector<uint8_t> bytes;
        text_xlate::hex_to_bytes(h, bytes);
        EXPECT_EQ(text_xlate::looks_japanese(bytes.data(), uint32_t(bytes.size())), japanese) << hex;
    }
    // Only the given length is read: an uncommon pair just past it would tip the balance.
    const uint8_t longer[] = {0x82, 0xA0, 0x82, 0xA0, 0x82, 0xA0, 0xFA, 0x40};
    EXPECT_TRUE(text_xlate::looks_japanese(longer, 7));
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
    // Lead bytes at their bounds, sequences cut at the end, bytes that lead nothing.
    const std::pair<std::string, std::vector<uint32_t>> reads[] = {
        {"\x7F\x80", {0x7F, 0x20}},
        {"\x80xy", {0x20, 'x', 'y'}},
        {"\xC0\x81", {0x01}},
        {"x\xC3", {'x', 0x20}},
        {"\xE0\xA0\x80", {0x800}},
        {"\xE3\x81\x82", {0x3042}},
        {"\xE3\x81", {0x20, 0x20}},
        {"\xF0\x9F\x98\x80", {0x20, 0x20, 0x20, 0x20}},
    };
    for (const auto& [text, codes] : reads) EXPECT_EQ(text_xlate::utf8_lenient(text), codes) << text;
}

}  // namespace
