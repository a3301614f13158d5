/*
 * Checks how widescreen, draw-distance and mod-immediate site tables are read from a game TOML
 * file and which ones are refused. Most tests append a TOML fragment to kMinimalGameToml, load it
 * through load_game_toml, and compare either the exact error text or the resulting config members;
 * an empty expected message means the fragment must load. Instruction words come from two sources:
 * a binary of assembled words indexed by Slot, and the i_word and r_word builders, which can also
 * form words with unusual fields. The last test skips TOML and calls the two rule functions
 * directly over whole ranges of opcodes. Message strings are compared in full almost everywhere,
 * so rewording an error in the loader means editing the tables here.
 */
#include <fstream>
#include <functional>
#include <set>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/widescreen_sites.h"
#include "tests/config/game_toml_fixture.h"

namespace {

// Words assembled by mipsel-linux-gnu-as from tests/guest/config/site_words.S, by slot.
const std::vector<uint32_t>& words()
{
    // The lambda runs once, on the first call, and later calls share the same vector. If the
    // binary can't be opened, both iterators are already at the end, the vector stays empty, and
    // word() then throws out_of_range from at().
    static const std::vector<uint32_t> w = [] {
        // Binary mode matters because the file holds raw instruction words; a text-mode stream may
        // translate bytes on some platforms and shift everything after them.
        std::ifstream in(std::string(GUEST_DIR) + "/config_site_words.bin", std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // Integer division drops an incomplete trailing word: 153 bytes would give 38 words and
        // ignore the last byte.
        std::vector<uint32_t> out(bytes.size() / 4);
        // Copying bytes keeps the file's order, so the words come out right on a little-endian
        // host, matching the mipsel assembler output. memcpy also avoids reading a char buffer
        // through a uint32_t pointer.
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }();
    return w;
}

// Each value is the position of a word in the binary, so it must follow the order of the words in
// site_words.S. Slot 18, kAndFirst, is read from byte offset 72. Inserting a word in the middle of
// the assembly shifts every later slot; appending at the end leaves the existing ones alone.
enum Slot {
    kBltz = 0, kBgez = 1, kBneZero = 2, kBeqZero = 3, kBneRt = 4, kSltu = 5, kSlt = 6, kSltuZero = 7, kSltiu = 8,
    kAddiu1023 = 9, kAddiu1024 = 10, kAddiRs = 11, kSlti300 = 12, kLui = 13, kAddiuNeg = 14, kOri = 15,
    kAddiuRs = 16, kAddiuZeroImm = 17, kAndFirst = 18, kAndV1 = 19, kAndV2 = 20, kBeqFold = 21, kBeqFoldSwapped = 22,
    kAndMaskIsVertex = 23, kAddiuReads5 = 24, kAddiuWrites5 = 25, kSllReads5 = 26, kSllvReads5 = 27, kMult = 28,
    kJr = 29, kLw = 30, kSw = 31, kAddu = 32, kSlti0 = 33, kAddiuWritesZero = 34, kSltuRsZero = 35, kSltuRtZero = 36,
    kNorReads5 = 37,
};

// The quotes are part of the result because addresses and instruction words are written as TOML
// strings of hex digits. The value 0x1F becomes "0000001F" in quotes, ten characters in all, which
// the text replacements below rely on when they swap one word for another.
std::string hex(uint32_t v)
{
    return fmt::format("\"{:08X}\"", v);
}

// Uses the checked at(), so a slot beyond the end of the binary stops the test with an exception
// instead of feeding a stray word to the loader.
std::string word(Slot s)
{
    return hex(words().at(s));
}

// The temporary path differs between runs, so a leading path is swapped for a fixed marker. An
// error that does not begin with the path comes back unchanged, which lets the tables also pin
// down which messages carry the path and which do not. On success the error is expected to be
// empty and passes through as an empty string.
std::string strip_path(const LoadedGameToml& r)
{
    const size_t at = r.error.find(r.path);
    return at == 0 ? "{path}" + r.error.substr(r.path.size()) : r.error;
}

}  // namespace

// Runs each site table through accepted and refused instruction forms taken from the assembled
// words. Rows that break one rule sit beside rows at the accepted edge, so a bound that moves by
// one shows up. The tail of the test then checks that two accepted scale sites arrive in order
// with their operands translated.
TEST(WidescreenSites, InstructionFormChecks)
{
    struct Case {
        std::string toml;
        std::string message;  // empty: accepted
    };
    // The defaults describe a site whose address and mask are valid, so a row that passes only a
    // slot tests the instruction form alone. The mask is hex text: "80" loads as 0x80.
    auto masked = [](Slot s, const char* addr = "80010000", const char* mask = "80") {
        return "[[widescreen.cull.masked_reject]]\naddress = \"" + std::string(addr) + "\"\nexpected = " + word(s) +
               "\nreject_mask = \"" + mask + "\"\n";
    };
    // The extra text lands after the expected key and before any following table header, so its
    // keys belong to the same site. It must end in a newline when another entry is appended.
    auto one = [](const char* table, Slot s, const char* extra = "", const char* addr = "80010000") {
        return std::string("[[widescreen.cull.") + table + "]]\naddress = \"" + addr + "\"\nexpected = " + word(s) +
               "\n" + extra;
    };
    // The address is deliberately not a multiple of four, since this table accepts such addresses.
    // Rows that need a second, different address replace the eight characters 80010002 in the
    // finished text; the offset is found in an identical copy of the string.
    auto bound = [](Slot s) {
        return "[[widescreen.signed_x_bound]]\naddress = \"80010002\"\nexpected = " + word(s) + "\n";
    };
    // These two messages have no path marker because the loader reports them without the file
    // path, unlike the angle message below.
    const std::string masked_msg = "masked_reject needs aligned BNE reg,zero or BLTZ reg and nonzero reject_mask";
    const std::string packed_msg = "packed_x needs aligned SLTU rd,rs,rt with nonzero registers";
    const std::string angle_msg =
        "{path}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]";
    // Duplicate rows write one location through two segments: 0x80010000 and 0x00010000 count as
    // the same address, and so do 0x80010002 and 0xA0010002. The message that names an address
    // gives the second one as it was written. Operand names are case-sensitive, so "RS" is
    // refused. Immediate 1023 is the last accepted angle and 1024 the first refused, while
    // half_extent still accepts 1024 and refuses 1025.
    const Case cases[] = {
        {masked(kBltz), ""},
        {masked(kBneZero), ""},
        {masked(kBgez), masked_msg},
        {masked(kBeqZero), masked_msg},
        {masked(kBneRt), masked_msg},
        {masked(kBltz, "80010002"), masked_msg},
        {masked(kBltz, "80010000", "0"), masked_msg},
        {masked(kBltz) + masked(kBneZero, "00010000"), "duplicate masked_reject address"},
        {one("packed_x", kSltu), ""},
        {one("packed_x", kSlt), packed_msg},
        {one("packed_x", kSltuZero), packed_msg},
        {one("packed_x", kSltuRsZero), packed_msg},
        {one("packed_x", kSltuRtZero), packed_msg},
        {one("packed_x", kSltu) + one("packed_x", kSltu, "", "00010000"), "duplicate packed_x address"},
        {one("keep", kSltiu, "result = 1\n", "80010002"), ""},
        {one("keep", kAddu, "result = 0\n"), "{path}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU"},
        {one("keep", kSlt, "result = -1\n"), "{path}: [[widescreen.cull.keep]] result must be 0 or 1"},
        {one("keep", kSlt, "result = 2\n"), "{path}: [[widescreen.cull.keep]] result must be 0 or 1"},
        {one("scale", kSlt, "operand = \"RS\"\nhalf_extent = 10\n"),
         "{path}: [[widescreen.cull.scale]] operand must be rs or rt"},
        {one("scale", kSltiu, "operand = \"rt\"\nhalf_extent = 1024\n"),
         "{path}: [[widescreen.cull.scale]] expected must be SLT/SLTU"},
        {one("scale", kSltu, "operand = \"rt\"\nhalf_extent = 1025\n"),
         "{path}: [[widescreen.cull.scale]] half_extent must be 1..1024"},
        {one("angle", kAddiu1023), ""},
        {one("angle", kAddiu1024), angle_msg},
        {one("angle", kAddiRs), angle_msg},
        {one("angle", kAddiu1023, "", "80010002"), "{path}: cull-angle address 0x80010002 is not instruction-aligned"},
        {bound(kLui) + bound(kAddiuNeg).replace(bound(kAddiuNeg).find("80010002"), 8, "00010004"), ""},
        {bound(kOri), ""},
        {bound(kAddiuRs), "{path}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must use rs=$zero"},
        {bound(kAddiuWritesZero), "{path}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must not write $zero"},
        {bound(kAddiuZeroImm),
         "{path}: [[widescreen.signed_x_bound]] ADDIU/ORI expected must have a non-zero signed screen edge"},
        {bound(kSlt), "{path}: [[widescreen.signed_x_bound]] expected must be LUI or ADDIU/ORI"},
        {bound(kLui) + bound(kOri).replace(bound(kOri).find("80010002"), 8, "A0010002"),
         "{path}: duplicate [[widescreen.signed_x_bound]] address 0xA0010002"},
    };
    // EXPECT is used inside the loop so one failing row does not hide the others, and the fragment
    // is printed to identify the row.
    for (const Case& c : cases) {
        TempTree tree;
        // The fragment goes after the minimal file because it opens its own table headers; bare
        // keys placed there would fall into whatever table came last.
        const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + c.toml);
        // Checked apart from the text so that a load which fails with an empty message, or
        // succeeds while leaving an error behind, is also caught.
        EXPECT_EQ(r.ok, c.message.empty()) << c.toml;
        EXPECT_EQ(strip_path(r), c.message) << c.toml;
    }

    // Two valid scale sites with different operands and extents show that values are not swapped
    // between entries.
    TempTree tree;
    const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + one("scale", kSltu, "operand = \"rt\"\nhalf_extent = 7\n") +
                                                      one("scale", kSlt, "operand = \"rs\"\nhalf_extent = 1\n", "80010004"));
    ASSERT_TRUE(r.ok) << r.error;
    // The size must be fatal here, because the lines below index both elements.
    ASSERT_EQ(r.config.ws_cull_scale_sites.size(), 2u);
    // The operand name is stored as a number: "rt" becomes 1 and "rs" becomes 0.
    EXPECT_EQ(r.config.ws_cull_scale_sites[0].operand, 1u);
    EXPECT_EQ(r.config.ws_cull_scale_sites[0].half_extent, 7u);
    EXPECT_EQ(r.config.ws_cull_scale_sites[1].operand, 0u);
}

// Builds one site more than the limit for both capped tables, expects the refusal, then removes
// the last site and expects the remaining 256 to load. Testing both sides pins the limit exactly.
TEST(WidescreenSites, SiteCaps)
{
    for (const char* table : {"masked_reject", "packed_x"}) {
        // The two tables need different valid instructions, SLTU for packed_x and BLTZ for
        // masked_reject. With a wrong form the load would stop on the form error and the cap would
        // not be the thing tested.
        const Slot form = std::string(table) == "packed_x" ? kSltu : kBltz;
        std::string toml;
        // Indices 0 to 256 give 257 entries. They lie four bytes apart, from 80010000 to 80010400,
        // so they are aligned and distinct and the duplicate rule cannot fire first.
        for (int i = 0; i < 257; ++i) {
            toml += fmt::format("[[widescreen.cull.{}]]\naddress = \"{:08X}\"\nexpected = {}\n", table,
                                0x80010000 + 4 * i, word(form));
            // Only masked_reject takes a mask, and a zero or missing one would not do for a valid
            // site, so a small nonzero value is added.
            if (form == kBltz) toml += "reject_mask = \"1\"\n";
        }
        TempTree tree;
        const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + toml);
        // Compared without strip_path, which also fixes that this message does not start with the
        // file path.
        EXPECT_EQ(r.error, std::string(table) + " supports at most 256 sites");
        // Finds the header of the final entry; cutting the text there leaves exactly 256 complete
        // tables.
        const size_t cut = toml.rfind("[[widescreen");
        const LoadedGameToml ok = load_game_toml(tree, kMinimalGameToml + toml.substr(0, cut));
        EXPECT_TRUE(ok.ok) << ok.error;
    }
}

// Checks the rules for a chain of AND instructions that folds vertex registers into one result,
// and the branch that consumes it. The rows cover the kind, the register list, the distances and
// order of addresses, the operands of the first AND, the branch form and addresses shared by two
// sites. The test ends with the 64-site limit.
TEST(WidescreenSites, SxyFold)
{
    // Folds are given as address and slot pairs but written as two parallel TOML arrays, so index
    // i of one always belongs to index i of the other. The register list is pasted in as raw text,
    // which lets rows hold numbers the loader must refuse.
    auto sxy = [](const std::string& kind, const std::string& regs, const std::vector<std::pair<uint32_t, Slot>>& folds,
                  uint32_t consumer, Slot consumer_word) {
        std::string addrs, exp;
        for (const auto& [a, s] : folds) {
            // The separator is added only once something has been written, so an empty list gives
            // valid empty brackets and no comma trails.
            addrs += (addrs.empty() ? "" : ", ") + hex(a);
            exp += (exp.empty() ? "" : ", ") + word(s);
        }
        return "[[widescreen.cull.sxy]]\nkind = \"" + kind + "\"\nvertex_regs = [" + regs + "]\nfold_addresses = [" +
               addrs + "]\nfold_expected = [" + exp + "]\nconsumer_address = " + hex(consumer) +
               "\nconsumer_expected = " + word(consumer_word) + "\n";
    };
    // Three consecutive words, the tightest layout. The last AND is at 0x80010008, from which the
    // consumer distances in the rows are counted.
    const std::vector<std::pair<uint32_t, Slot>> fold = {
        {0x80010000, kAndFirst}, {0x80010004, kAndV1}, {0x80010008, kAndV2}};
    const std::string p = "{path}: [[widescreen.cull.sxy]] ";
    // Distances are tested on both sides of their limits. A consumer at 0x80010018 is 16 bytes, or
    // four instructions, past the last AND and loads; 0x8001001C is five away and is refused. ANDs
    // at 0x80010000 and 0x8001003C cover 16 instructions counting both ends, while 0x80010040
    // makes 17. In the final row 0xA0010008 repeats the location of the first site's third AND
    // through another segment, so it counts as already used.
    const std::pair<std::string, std::string> cases[] = {
        {sxy("tri", "9, 10, 11", fold, 0x80010018, kBeqFold), ""},
        {sxy("tri", "9, 10, 11", fold, 0x8001000C, kBeqFoldSwapped), ""},
        {sxy("Tri", "9, 10, 11", fold, 0x8001000C, kBeqFold), p + "kind must be \"tri\" or \"quad\""},
        {sxy("quad", "9, 10, 11", fold, 0x8001000C, kBeqFold),
         p + "quad needs exactly 4 vertex_regs, fold_addresses and fold_expected"},
        {sxy("tri", "9, 10, 32", fold, 0x8001000C, kBeqFold), p + "vertex_regs: 32 is not a GPR 1..31"},
        {sxy("tri", "9, 10, 10", fold, 0x8001000C, kBeqFold), p + "vertex_regs must be distinct"},
        {sxy("tri", "9, 10, 11", fold, 0x8001001C, kBeqFold),
         p + "consumer_address must be within 4 instructions of the last AND"},
        {sxy("tri", "9, 10, 11", {{0x80010000, kAndFirst}, {0x80010004, kAndV1}, {0x80010040, kAndV2}}, 0x80010044,
             kBeqFold),
         p + "the AND fold spans more than 16 instructions"},
        {sxy("tri", "9, 10, 11", {{0x80010000, kAndFirst}, {0x80010004, kAndV1}, {0x8001003C, kAndV2}}, 0x80010040,
             kBeqFold),
         ""},
        {sxy("tri", "9, 10, 11", {{0x80010000, kAndFirst}, {0x80010004, kAndV1}, {0xA0010008, kAndV2}}, 0xA001000C,
             kBeqFold),
         p + "0xA0010008 must be word-aligned and in the segment of the first AND"},
        {sxy("tri", "9, 10, 11", {{0x80010004, kAndFirst}, {0x80010000, kAndV1}, {0x80010008, kAndV2}}, 0x8001000C,
             kBeqFold),
         p + "0x80010000 must follow 0x80010004"},
        {sxy("tri", "9, 10, 11", {{0x80010000, kAndMaskIsVertex}, {0x80010004, kAndV1}, {0x80010008, kAndV2}},
             0x8001000C, kBeqFold),
         p + "first AND 0x012A4024 must combine vertex register 9 with a separate mask register"},
        {sxy("tri", "9, 10, 11", fold, 0x8001000C, kBneZero),
         p + "consumer_expected 0x" + fmt::format("{:08X}", words()[kBneZero]) +
             " must be beq/bne of the fold register 8 against $zero"},
        {sxy("tri", "9, 10, 11", fold, 0x8001000C, kBeqFold) +
             sxy("tri", "9, 10, 11", {{0xA0010008, kAndFirst}, {0xA0010010, kAndV1}, {0xA0010014, kAndV2}}, 0xA0010018,
                 kBeqFold),
         p + "address 0xA0010008 is already used by another sxy site"},
    };
    for (const auto& [toml, message] : cases) {
        TempTree tree;
        const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + toml);
        EXPECT_EQ(r.ok, message.empty()) << toml;
        EXPECT_EQ(strip_path(r), message) << toml;
    }
    // The refusal row above spells this word out in its message, so the slot is pinned to the same
    // number. It equals and_word(8, 9, 10): register 10 stands where the mask belongs but is
    // itself in the vertex list "9, 10, 11", which is why that row is refused.
    EXPECT_EQ(words()[kAndMaskIsVertex], 0x012A4024u);

    // At most 64 sxy sites.
    std::string many;
    // The last pass, index 64, makes the one site too many.
    for (uint32_t i = 0; i < 65; ++i) {
        // Sites are 0x40 bytes apart and each ends at its base plus 0x18, so no two share an
        // address and only the count can be refused.
        const uint32_t b = 0x80010000 + 0x40 * i;
        // The consumer sits 16 bytes after the last AND, the greatest distance accepted, so these
        // sites are valid one by one.
        many += sxy("tri", "9, 10, 11", {{b, kAndFirst}, {b + 4, kAndV1}, {b + 8, kAndV2}}, b + 0x18, kBeqFold);
    }
    TempTree tree;
    LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + many);
    EXPECT_EQ(strip_path(r), p + "supports at most 64 sites");
    // Cutting at the last table header leaves 64 sites, which must load. This confirms that the
    // refusal above came from the count and not from the entries.
    r = load_game_toml(tree, kMinimalGameToml + many.substr(0, many.rfind("[[widescreen")));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.config.ws_sxy_cull_sites.size(), 64u);
}

// Covers the aspect cone's values, inheritance from the cone to its sites, and its refusals, then
// a few bg2d and cull scalars, and last the defaults that remain when a list is left out or
// written empty. One tree and one result variable serve the whole test, with each load replacing
// the previous result.
TEST(WidescreenSites, AspectConeBg2dAndDefaults)
{
    // Two keys here hold the wrong type on purpose: hysteresis_pixels is a string and so is
    // queue_guard. The fragment still loads, and the checks below show that both fall back to
    // their defaults, 0 and true. The sites table stands last, so keys placed at its end belong to
    // that site.
    const std::string cone =
        "[widescreen.cull.aspect_cone]\nforward_addr = \"80100000\"\nobject_type_offset = 65535\nobject_reg = 4\n"
        "x_reg = 5\nz_reg = 6\ny_reg = 7\nqueue_reserve = 3\nhysteresis_pixels = \"x\"\n"
        "queue_count_addrs = [\"80100010\", \"80100012\", \"80100014\"]\nqueue_capacities = [4, 8, 16]\n"
        "queue_type_masks = [\"1\", \"2\", \"4\"]\nforward_offsets = [4, 0, 2]\n"
        "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80010000\"\nexpected = " +
        word(kSlti300) + "\nqueue_guard = \"no\"\n";
    TempTree tree;
    LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + cone);
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.config.ws_aspect_cone_sites.size(), 1u);
    // No threshold is written, so it is taken from the SLTI's own immediate: 0x300 is 768.
    EXPECT_EQ(r.config.ws_aspect_cone_sites[0].cosine_threshold, 768u);
    // The site names no register of its own and inherits x_reg = 5 from the cone.
    EXPECT_EQ(r.config.ws_aspect_cone_sites[0].x_reg, 5u);
    // The text "no" is not a boolean, so it does not switch the guard off.
    EXPECT_TRUE(r.config.ws_aspect_cone_sites[0].queue_guard);
    // The order written is kept. These offsets are a permutation of 0, 2 and 4, not a sorted set.
    EXPECT_EQ(r.config.ws_aspect_cone_forward_offsets, (std::array<uint32_t, 3>{4, 0, 2}));
    EXPECT_EQ(r.config.ws_aspect_cone_hysteresis_pixels, 0u);

    // A written hysteresis is kept; an SLT site takes its threshold from cosine_threshold.
    {
        std::string t = cone;
        // The three characters replaced are the letter and both quotes, which turns the string
        // into the integer 9.
        t.replace(t.find("\"x\""), 3, "9");
        // The new text carries a line break, so cosine_threshold becomes a further key of the same
        // site. SLT compares two registers and has no immediate to supply the threshold, so
        // without this key the site would be refused.
        t.replace(t.find(word(kSlti300)), word(kSlti300).size(), word(kSlt) + "\ncosine_threshold = 500");
        const LoadedGameToml set = load_game_toml(tree, kMinimalGameToml + t);
        ASSERT_TRUE(set.ok) << set.error;
        EXPECT_EQ(set.config.ws_aspect_cone_hysteresis_pixels, 9u);
        EXPECT_EQ(set.config.ws_aspect_cone_object_type_offset, 65535u);
        EXPECT_EQ(set.config.ws_aspect_cone_sites.at(0).cosine_threshold, 500u);
    }

    const std::string m = "{path}: [widescreen.cull.aspect_cone] ";
    // Replaces the first match only. A search text that is missing makes std::string::replace
    // throw, so a row cannot silently test the unedited cone.
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string t = cone;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
    // The reserve must be strictly below each capacity: 3 fits under 4, 8 and 16, but 4 equals the
    // smallest and is refused. The mask rows overlap in different pairs, for instance 3 shares bit
    // 1 with the first mask and 5 does so from the third position. Register 32 gives one message
    // in the cone table and another, naming x_reg, in a site. A ring_cols of 4294967296 is one
    // past the 32-bit range, so it fails on size before the power-of-two rule.
    const std::pair<std::string, std::string> cases[] = {
        {edit("[4, 0, 2]", "[0, 2, 2]"),
         m + "forward_offsets must be a permutation of [0, 2, 4] for X, Z, Y (Y is world vertical)"},
        {edit("[4, 0, 2]", "[0, 2]"), m + "forward_offsets must contain exactly three values"},
        {edit("[4, 0, 2]", "[0, -2, 4]"), m + "forward_offsets values must be non-negative"},
        {edit("queue_reserve = 3", "queue_reserve = 4"), m + "queue_reserve must be smaller than every queue capacity"},
        {edit("[4, 8, 16]", "[4, 8, 32768]"), m + "queue_capacities values must be in [1, 32767]"},
        {edit("[\"1\", \"2\", \"4\"]", "[\"1\", \"2\", \"3\"]"), m + "queue_type_masks must not overlap"},
        {edit("[\"1\", \"2\", \"4\"]", "[\"1\", \"3\", \"4\"]"), m + "queue_type_masks must not overlap"},
        {edit("[\"1\", \"2\", \"4\"]", "[\"1\", \"2\", \"5\"]"), m + "queue_type_masks must not overlap"},
        {edit("65535", "65536"), m + "object_type_offset must be in [0, 65535]"},
        {edit("x_reg = 5", "x_reg = 32"), m + "register indices must be in [0, 31]"},
        {edit("80100000", "80100001"), m + "forward_addr must be halfword-aligned"},
        {edit("queue_guard = \"no\"", "x_reg = 32"),
         "{path}: [[widescreen.cull.aspect_cone.sites]] x_reg must be in [0, 31]"},
        {edit(word(kSlti300), word(kSlt)),
         "{path}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for "
         "SLT)"},
        {edit(word(kSlti300), word(kSlti0)),
         "{path}: [[widescreen.cull.aspect_cone.sites]] cosine_threshold must be in [1, 1023] (and is required for "
         "SLT)"},
        {edit(word(kSlti300), word(kSltu)),
         "{path}: [[widescreen.cull.aspect_cone.sites]] expected must be signed SLTI or SLT"},
        {cone.substr(0, cone.find("[[widescreen.cull.aspect_cone.sites]]")),
         m + "requires at least one [[...sites]] entry"},
        {"[widescreen.bg2d]\nring_cols = 48\n", "widescreen.bg2d.ring_cols must be a power of two"},
        {"[widescreen.bg2d]\nring_cols = 4294967296\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {"[widescreen.cull]\nguard_pixels = -1\n", "{path}: [widescreen.cull] guard_pixels must be in [0, 256]"},
        {"[widescreen.cull]\nclip_edge_width = 0\n", "{path}: [widescreen.cull] clip_edge_width must be 1..1024"},
    };
    // Every row in this table must be refused, so none has an empty message, and the loop checks
    // for failure directly.
    for (const auto& [toml, message] : cases) {
        r = load_game_toml(tree, kMinimalGameToml + toml);
        EXPECT_FALSE(r.ok) << toml;
        EXPECT_EQ(strip_path(r), message) << toml;
    }

    // An explicitly empty list differs from a missing one: screen_w_imms becomes empty, while
    // screen_h_imms, not mentioned, keeps its default of 224 and 241. The repeated bias site shows
    // that this plain list is not checked for duplicates.
    r = load_game_toml(tree, kMinimalGameToml + "[widescreen.cull]\nscreen_w_imms = []\nbias_sites = [\"1\", \"1\"]\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.config.ws_cull_screen_w_imms.empty());
    EXPECT_EQ(r.config.ws_cull_screen_h_imms, (std::vector<uint32_t>{224, 241}));
    EXPECT_EQ(r.config.ws_cull_bias_sites, (std::vector<uint32_t>{1, 1}));
    // Nothing in the fragment mentions bg2d or the offer flag, so these lines pin the built-in
    // defaults.
    EXPECT_EQ(r.config.ws_bg2d_layer_base, 0x800971F8u);
    EXPECT_EQ(r.config.ws_bg2d_ring_cols, 64u);
    EXPECT_TRUE(r.config.ws_offer);
}

// Starts with direct calls that ask whether an instruction reads a register, then loads clamp and
// mod-immediate sites through TOML. The two share the loop below, and the closing block checks
// that a negative clamp maximum survives loading.
TEST(WidescreenSites, DrawDistanceQualityAndModImmediates)
{
    // The same opcode appears twice with register 5 in different fields. Being the source counts
    // as a read, being the destination does not, so the check must look at the field and not just
    // at the number.
    EXPECT_TRUE(LumivaneV4::draw_distance_clamp_reads(words()[kAddiuReads5], 5));
    EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(words()[kAddiuWrites5], 5));
    EXPECT_TRUE(LumivaneV4::draw_distance_clamp_reads(words()[kSllReads5], 5));
    EXPECT_TRUE(LumivaneV4::draw_distance_clamp_reads(words()[kSllvReads5], 5));
    EXPECT_TRUE(LumivaneV4::draw_distance_clamp_reads(words()[kNorReads5], 5));
    // These forms are refused for any register: LUI has no source, and MULT and JR do read
    // registers but are not accepted as clamp sites. Running to 32 includes one number past the
    // last register.
    for (Slot s : {kLui, kMult, kJr})
        for (uint32_t reg = 0; reg < 33; ++reg) EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(words()[s], reg));
    // A zero word is the MIPS no-op, a shift of register 0 into register 0, so register 5 is not
    // read.
    EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(0, 5));

    // Register and maximum are 64-bit so that rows can write numbers outside the loader's accepted
    // ranges, such as 2147483648.
    auto clamp = [](const char* addr, Slot s, int64_t reg, int64_t max) {
        return fmt::format("[[draw_distance.clamp]]\naddress = \"{}\"\nexpected = {}\nreg = {}\nmax = {}\n", addr,
                           word(s), reg, max);
    };
    // The values are raw text between brackets, so an empty string yields an empty array and a
    // long list can exceed the limit.
    auto imm = [](const char* addr, Slot s, int64_t group, const std::string& values) {
        return fmt::format("[[mod_immediate.sites]]\naddress = \"{}\"\nexpected = {}\ngroup = {}\nvalues = [{}]\n",
                           addr, word(s), group, values);
    };
    const std::string site = "{path}: mod_immediate site 0x";
    // The clamp maximum accepts both ends of the signed 32-bit range and refuses 2147483648, one
    // above it. Mod-immediate duplicates depend on the expected word as well as the location: LW
    // at 80010000 and SW at 00010000 load together, while two LW entries at 80010000 and A0010000
    // collide even though their groups differ.
    const std::pair<std::string, std::string> cases[] = {
        {clamp("80010000", kAddiuReads5, 5, -2147483648ll), ""},
        {clamp("80010000", kAddiuReads5, 5, 2147483647ll), ""},
        {clamp("80010000", kAddiuWrites5, 5, 1),
         "{path}: draw-distance clamp at 0x80010000: expected 0x" + fmt::format("{:08X}", words()[kAddiuWrites5]) +
             " must be an ALU instruction that reads reg 5"},
        {clamp("80010000", kAddiuReads5, 32, 1), "{path}: draw-distance clamp at 0x80010000: reg must be 1..31"},
        {clamp("80010000", kAddiuReads5, 5, 2147483648ll),
         "{path}: draw-distance clamp at 0x80010000: max is not a signed 32-bit value"},
        {clamp("80010000", kAddiuReads5, 5, 1) + clamp("00010000", kAddiuReads5, 5, 1),
         "{path}: duplicate draw-distance clamp address 0x00010000"},
        {clamp("80010002", kAddiuReads5, 5, 1), "{path}: draw-distance clamp address 0x80010002 is not instruction-aligned"},
        {"[quality]\n",
         "{path}: [quality.*] graphics presets are no longer supported; delete the [quality] tables (the title's "
         "[video] keys are its only look, and players adjust it through the built-in CRT Filter and Image Filtering "
         "mods, docs/config_schema.md)"},
        {imm("80010000", kLw, 0, "1, -1") + imm("00010000", kSw, 63, "2"), ""},
        {imm("80010000", kLw, 0, "") , site + "80010000: values must list at least one immediate"},
        {imm("80010000", kLw, 0, "1,2,3,4,5,6,7,8,9,10,11,12,13,14,15,16"), site + "80010000: at most 15 values"},
        {imm("80010000", kLw, 0, "65536"), site + "80010000: value 65536 does not fit 16 bits"},
        {imm("80010000", kLw, 64, "1"), site + "80010000: group must be 0..63"},
        {imm("80010000", kLw, -1, "1"), site + "80010000: group must be 0..63"},
        {imm("80800000", kLw, 0, "1"), site + "80800000: address is not main RAM"},
        {imm("80010002", kLw, 0, "1"), site + "80010002: address is not instruction-aligned"},
        {imm("80010000", kJr, 0, "1"),
         site + "80010000: expected is not an I-type ALU/load/store instruction (ADDI..LUI or LB..SW)"},
        {imm("80010000", kLw, 0, "1") + imm("A0010000", kLw, 1, "2"), "{path}: duplicate mod_immediate site 0xA0010000"},
    };
    for (const auto& [toml, message] : cases) {
        TempTree tree;
        const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + toml);
        EXPECT_EQ(r.ok, message.empty()) << toml;
        EXPECT_EQ(strip_path(r), message) << toml;
        // Only one accepted row has mod-immediate sites, and its first site lists 1 and -1, so the
        // second value must be stored as the 16-bit pattern 0xFFFF. Another accepted row of this
        // kind must keep -1 in that position or this check needs a condition.
        if (r.ok && !r.config.mod_immediate_sites.empty()) {
            EXPECT_EQ(r.config.mod_immediate_sites[0].values[1], 0xFFFF);
        }
    }

    // A small negative maximum shows that the sign is kept, which the accepted rows above do not
    // check in the config.
    TempTree tree;
    const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + clamp("80010000", kAddiuReads5, 5, -7));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.config.draw_distance_clamp_sites.size(), 1u);
    EXPECT_EQ(r.config.draw_distance_clamp_sites[0].reg, 5u);
    EXPECT_EQ(r.config.draw_distance_clamp_sites[0].max, -7);
}

namespace {

// Words the datasheet's encodings give, for forms the assembler will not write (an SLT with a shift amount, a
// LUI reading a register) and for whole sweeps over the opcode and function fields.
constexpr uint32_t i_word(uint32_t op, uint32_t rs, uint32_t rt, uint32_t imm)
{
    // The immediate is cut to 16 bits, so 0xFFF0 or a wider value cannot spill into the register
    // fields. The other arguments are not masked and must fit: opcode below 64, registers below
    // 32. i_word(0x0A, 3, 2, 0x300) gives 0x28620300, an SLTI of register 3 into register 2.
    return op << 26 | rs << 21 | rt << 16 | (imm & 0xFFFF);
}
constexpr uint32_t r_word(uint32_t rs, uint32_t rt, uint32_t rd, uint32_t shamt, uint32_t funct)
{
    // Arguments follow the bit layout, with both sources before the destination, not the order of
    // assembly text. The opcode field stays 0. r_word(3, 4, 2, 0, 0x2A) gives 0x0064102A, an SLT
    // that writes register 2 from registers 3 and 4.
    return rs << 21 | rt << 16 | rd << 11 | shamt << 6 | funct;
}
// Takes the destination first, as assembly does, and reorders for r_word. and_word(8, 9, 12) gives
// 0x012C4024. Swapping the last two arguments gives a different word for the same operation, which
// the fold rows use to try both operand positions.
constexpr uint32_t and_word(uint32_t rd, uint32_t rs, uint32_t rt)
{
    return r_word(rs, rt, rd, 0, 0x24);
}

// Takes raw words instead of slots, so rows can describe forms that the assembled binary does not
// contain. Nothing is validated here: address and word lists stay the same length, and rows that
// need them unequal edit the returned text.
std::string sxy_entry(const std::string& kind, const std::string& regs,
                      const std::vector<std::pair<uint32_t, uint32_t>>& folds, uint32_t consumer, uint32_t consumer_word)
{
    std::string addrs, exp;
    for (const auto& [a, w] : folds) {
        addrs += (addrs.empty() ? "" : ", ") + hex(a);
        exp += (exp.empty() ? "" : ", ") + hex(w);
    }
    return "[[widescreen.cull.sxy]]\nkind = \"" + kind + "\"\nvertex_regs = [" + regs + "]\nfold_addresses = [" +
           addrs + "]\nfold_expected = [" + exp + "]\nconsumer_address = " + hex(consumer) +
           "\nconsumer_expected = " + hex(consumer_word) + "\n";
}

// A tri fold of $9, $10, $11 into $8 under the mask $12, its BEQ right after the last AND.
std::string tri_fold(uint32_t e0 = and_word(8, 9, 12), uint32_t e1 = and_word(8, 10, 8),
                     uint32_t e2 = and_word(8, 8, 11), uint32_t consumer = i_word(4, 8, 0, 0xFFF0),
                     const std::string& regs = "9, 10, 11")
{
    // The addresses are fixed, so rows about spacing or segments call sxy_entry directly. With the
    // default words the fold register is the second source in the second AND and the first source
    // in the third, so both operand orders are already part of the valid case.
    return sxy_entry("tri", regs, {{0x80010000, e0}, {0x80010004, e1}, {0x80010008, e2}}, 0x8001000C, consumer);
}

// An aspect cone that loads; the refusal rows edit one piece of it.
std::string cone_toml()
{
    // The site table comes last and the text ends in a newline, so appending a line such as "x_reg
    // = 31" adds a key to that site, and appending a new header starts another one. The site's
    // SLTI immediate of 0x300 gives a threshold of 768 unless a row overrides it.
    return "[widescreen.cull.aspect_cone]\nforward_addr = \"80100000\"\nobject_type_offset = 12\nobject_reg = 4\n"
           "x_reg = 5\nz_reg = 6\ny_reg = 7\nqueue_reserve = 3\n"
           "queue_count_addrs = [\"80100010\", \"80100012\", \"80100014\"]\nqueue_capacities = [4, 8, 16]\n"
           "queue_type_masks = [\"1\", \"2\", \"4\"]\n"
           "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80010000\"\nexpected = " +
           hex(i_word(0x0A, 3, 2, 0x300)) + "\n";
}

// Replaces the first match and returns the text. A missing search string is recorded as a test
// failure and the text comes back unchanged, so an edit that stops matching after cone_toml
// changes is reported even if the row would otherwise pass.
std::string edited(std::string text, const std::string& from, const std::string& to)
{
    const size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

}  // namespace

// Pairs a fragment with a predicate over the loaded config. The predicate must be false for the
// minimal file and true once the fragment is added, which shows that the key reached the member
// and that the value did not simply match a default.
TEST(WidescreenSites, EveryKeyReachesItsMember)
{
    using LumivaneV4::GameConfig;
    using C = const GameConfig&;
    using List = std::vector<uint32_t>;
    struct Row {
        // Loaded after the minimal file. Unlike the refusal tables, each fragment here must be
        // accepted.
        std::string toml;
        // A std::function and not a plain pointer, because the rows built in the loop below
        // capture a member pointer. It must not be empty.
        std::function<bool(C)> holds;
    };
    // Values sit at the edges of their ranges where there is one, such as 1 and 1024 for
    // clip_edge_width. Several predicates also test a neighbour: activation_guard_pixels = 256
    // must leave guard_pixels at 0, and auto_screen_x must not switch on auto_backdrop, so two
    // keys wired to each other's members would fail.
    std::vector<Row> rows = {
        // A LUI passes whatever its fields; the address is not tested for alignment.
        {"[[widescreen.signed_x_bound]]\naddress = \"80010002\"\nexpected = " + hex(i_word(0x0F, 3, 0, 0)) +
             "\n[[widescreen.signed_x_bound]]\naddress = \"00010004\"\nexpected = " + word(kAddiuNeg) + "\n",
         [](C c) {
             // The size is tested first in the && chain, so a short vector makes the predicate
             // false before anything is indexed. That is needed because it also runs against the
             // minimal config, where the list may be empty.
             const auto& s = c.ws_signed_x_bound_sites;
             return s.size() == 2 && s[0].address == 0x80010002 && s[0].expected == i_word(0x0F, 3, 0, 0) &&
                    s[1].address == 0x00010004 && s[1].expected == words()[kAddiuNeg];
         }},
        {"[widescreen]\noffer = false\n", [](C c) { return !c.ws_offer; }},
        {"[widescreen]\noffer_ultrawide = true\n", [](C c) { return c.ws_offer_ultrawide; }},
        {"[widescreen]\nadaptive_view = true\n", [](C c) { return c.ws_adaptive_view; }},
        {"[widescreen.cull]\nclip_edge_width = 1\n", [](C c) { return c.ws_cull_clip_edge_width == 1; }},
        {"[widescreen.cull]\nclip_edge_width = 1024\n", [](C c) { return c.ws_cull_clip_edge_width == 1024; }},
        {"[widescreen.cull]\nguard_pixels = 256\n", [](C c) { return c.ws_cull_guard_pixels == 256; }},
        {"[widescreen.cull]\nactivation_guard_pixels = 256\n",
         [](C c) { return c.ws_cull_activation_guard_pixels == 256 && c.ws_cull_guard_pixels == 0; }},
        {"[widescreen.cull]\nguard_pixels = 1\nactivation_guard_pixels = 2\n",
         [](C c) { return c.ws_cull_guard_pixels == 1 && c.ws_cull_activation_guard_pixels == 2; }},
        {"[widescreen.cull]\nscreen_w_imms = [\"140\"]\n",
         [](C c) { return c.ws_cull_screen_w_imms == List{0x140} && c.ws_cull_screen_h_imms == List{224, 241}; }},
        {"[widescreen.cull]\nscreen_h_imms = [\"E0\", \"F1\", \"100\"]\n",
         [](C c) { return c.ws_cull_screen_h_imms == List{0xE0, 0xF1, 0x100} && c.ws_cull_screen_w_imms == List{320, 321}; }},
        {"[widescreen.cull]\nscreen_h_imms = []\n", [](C c) { return c.ws_cull_screen_h_imms.empty(); }},
        {"[widescreen.cull]\nauto_screen_x = true\n", [](C c) { return c.ws_cull_auto_screen_x && !c.ws_cull_auto_backdrop; }},
        {"[widescreen.cull]\nauto_backdrop = true\n", [](C c) { return c.ws_cull_auto_backdrop && !c.ws_cull_auto_screen_x; }},
        {"[[widescreen.cull.masked_reject]]\naddress = \"80010000\"\nexpected = " + word(kBltz) +
             "\nreject_mask = \"80\"\n[[widescreen.cull.masked_reject]]\naddress = \"00010004\"\nexpected = " +
             word(kBneZero) + "\nreject_mask = \"FFFFFFFF\"\n",
         [](C c) {
             // The two sites use the two accepted forms, BLTZ and BNE against zero, and the second
             // mask fills all 32 bits.
             const auto& s = c.ws_masked_reject_sites;
             return s.size() == 2 && s[0].address == 0x80010000 && s[0].expected == words()[kBltz] &&
                    s[0].reject_mask == 0x80 && s[1].address == 0x00010004 && s[1].expected == words()[kBneZero] &&
                    s[1].reject_mask == 0xFFFFFFFF;
         }},
        {"[[widescreen.cull.packed_x]]\naddress = \"80010000\"\nexpected = " + word(kSltu) +
             "\n[[widescreen.cull.packed_x]]\naddress = \"80010008\"\nexpected = " + hex(r_word(31, 1, 31, 0, 0x2B)) + "\n",
         [](C c) {
             // The second word uses register 31 both as source and destination, so the highest
             // register is accepted and the destination may repeat a source.
             const auto& s = c.ws_packed_x_sites;
             return s.size() == 2 && s[0].address == 0x80010000 && s[0].expected == words()[kSltu] &&
                    s[1].address == 0x80010008 && s[1].expected == r_word(31, 1, 31, 0, 0x2B);
         }},
        // Only the opcode and function of a keep compare are tested; its address may be unaligned.
        {"[[widescreen.cull.keep]]\naddress = \"80010001\"\nexpected = " + hex(r_word(3, 4, 2, 5, 0x2A)) +
             "\nresult = 1\n[[widescreen.cull.keep]]\naddress = \"80010004\"\nexpected = " + hex(i_word(0x0A, 3, 2, 7)) +
             "\nresult = 0\n[[widescreen.cull.keep]]\naddress = \"80010008\"\nexpected = " + word(kSltu) + "\nresult = 1\n",
         [](C c) {
             // The first site has a shift amount of 5 in its SLT and an odd address, and both are
             // kept as written. The results 1, 0 and 1 show that the flag is read for each site.
             const auto& s = c.ws_cull_keep_sites;
             return s.size() == 3 && s[0].address == 0x80010001 && s[0].expected == r_word(3, 4, 2, 5, 0x2A) &&
                    s[0].result == 1 && s[1].address == 0x80010004 && s[1].expected == i_word(0x0A, 3, 2, 7) &&
                    s[1].result == 0 && s[2].result == 1;
         }},
        // A quad whose consumer (BNE) sits 16 bytes after the last AND, the second AND reading the fold as rs;
        // beside it a tri whose BEQ tests the fold as rt.
        {sxy_entry("quad", "9, 10, 11, 13",
                   {{0x80010000, and_word(8, 12, 9)}, {0x80010004, and_word(8, 8, 10)}, {0x80010008, and_word(8, 11, 8)},
                    {0x8001000C, and_word(8, 8, 13)}},
                   0x8001001C, i_word(5, 8, 0, 4)) +
             sxy_entry("tri", "9, 10, 11",
                       {{0x80020000, and_word(8, 9, 12)}, {0x80020004, and_word(8, 10, 8)}, {0x80020008, and_word(8, 8, 11)}},
                       0x8002000C, i_word(4, 0, 8, 2)),
         [](C c) {
             const auto& s = c.ws_sxy_cull_sites;
             // An early return guards the references below, since the predicate also runs on the
             // minimal config.
             if (s.size() != 2) return false;
             const auto& q = s[0];
             const auto& t = s[1];
             // The quad's first AND has the mask as its first operand, and its consumer at
             // 0x8001001C is exactly four instructions after the last AND at 0x8001000C. Vertex
             // registers, addresses and words are compared as ordered lists because the position
             // links them to each other.
             return q.vertex_count == 4 && q.vertex_regs == List{9, 10, 11, 13} &&
                    q.fold_addresses == List{0x80010000, 0x80010004, 0x80010008, 0x8001000C} &&
                    q.fold_expected ==
                        List{and_word(8, 12, 9), and_word(8, 8, 10), and_word(8, 11, 8), and_word(8, 8, 13)} &&
                    q.consumer_address == 0x8001001C && q.consumer_expected == i_word(5, 8, 0, 4) &&
                    t.vertex_count == 3 && t.vertex_regs == List{9, 10, 11} &&
                    t.fold_addresses == List{0x80020000, 0x80020004, 0x80020008} && t.consumer_address == 0x8002000C &&
                    t.consumer_expected == i_word(4, 0, 8, 2);
         }},
        {"[[widescreen.cull.scale]]\naddress = \"80010001\"\nexpected = " + hex(r_word(3, 4, 2, 9, 0x2A)) +
             "\noperand = \"rt\"\nhalf_extent = 1024\n[[widescreen.cull.scale]]\naddress = \"80010008\"\nexpected = " +
             word(kSltu) + "\noperand = \"rs\"\nhalf_extent = 1\n",
         [](C c) {
             // Both ends of half_extent appear, 1024 and 1. The first address is odd and its SLT
             // carries a shift amount of 9, so neither alignment nor that field is checked for
             // scale sites.
             const auto& s = c.ws_cull_scale_sites;
             return s.size() == 2 && s[0].address == 0x80010001 && s[0].expected == r_word(3, 4, 2, 9, 0x2A) &&
                    s[0].operand == 1 && s[0].half_extent == 1024 && s[1].address == 0x80010008 &&
                    s[1].expected == words()[kSltu] && s[1].operand == 0 && s[1].half_extent == 1;
         }},
        // The angle's rt is not tested.
        {"[[widescreen.cull.angle]]\naddress = \"80010000\"\nexpected = " + hex(i_word(0x08, 0, 0, 1)) +
             "\n[[widescreen.cull.angle]]\naddress = \"00010004\"\nexpected = " + word(kAddiu1023) + "\n",
         [](C c) {
             // The immediates are 1 and 1023, the two ends of the accepted range, one through ADDI
             // and the other through ADDIU.
             const auto& s = c.ws_angle_sites;
             return s.size() == 2 && s[0].address == 0x80010000 && s[0].expected == i_word(0x08, 0, 0, 1) &&
                    s[1].address == 0x00010004 && s[1].expected == words()[kAddiu1023];
         }},
        {"[widescreen.bg2d]\ncount_site = \"1\"\nstartcol_site = \"2\"\nstartx_site = \"3\"\nstream_left_site = \"4\"\n"
         "stream_right_site = \"5\"\nbufbase_site = \"6\"\ncap_site = \"7\"\nlayer_base = \"8\"\nring_base = \"9\"\n"
         "map_size_addr = \"A\"\nlayer_stride_addr = \"B\"\nring_cols = 1\nlayer_count = 4294967295\n"
         "layer_struct_stride = 1\npacket_cap = 2\ninit_func = \"C\"\n",
         [](C c) {
             // The twelve address keys get the values 1 to 12, so two keys stored in each other's
             // members cannot go unnoticed. They are hex strings, which is why "A", "B" and "C"
             // are expected as 10, 11 and 12, while the counts are plain integers. layer_count
             // takes the largest 32-bit value.
             return c.ws_bg2d_count_site == 1 && c.ws_bg2d_startcol_site == 2 && c.ws_bg2d_startx_site == 3 &&
                    c.ws_bg2d_stream_left_site == 4 && c.ws_bg2d_stream_right_site == 5 && c.ws_bg2d_bufbase_site == 6 &&
                    c.ws_bg2d_cap_site == 7 && c.ws_bg2d_layer_base == 8 && c.ws_bg2d_ring_base == 9 &&
                    c.ws_bg2d_map_size_addr == 10 && c.ws_bg2d_layer_stride_addr == 11 && c.ws_bg2d_ring_cols == 1 &&
                    c.ws_bg2d_layer_count == 0xFFFFFFFF && c.ws_bg2d_layer_struct_stride == 1 &&
                    c.ws_bg2d_packet_cap == 2 && c.ws_bg2d_init_func == 12;
         }},
        {"[widescreen.bg2d]\nring_cols = 2147483648\n",
         [](C c) {
             // 2147483648 is 2 to the 31st, the largest power of two that fits 32 bits and too big
             // for a signed int. The other members must still hold their defaults, so setting one
             // bg2d key does not clear the rest.
             return c.ws_bg2d_ring_cols == 0x80000000 && c.ws_bg2d_layer_count == 3 &&
                    c.ws_bg2d_layer_struct_stride == 84 && c.ws_bg2d_packet_cap == 1000 &&
                    c.ws_bg2d_layer_base == 0x800971F8 && c.ws_bg2d_ring_base == 0x800A21B8 &&
                    c.ws_bg2d_map_size_addr == 0x800CD338 && c.ws_bg2d_layer_stride_addr == 0x8008EC10;
         }},
        {"[widescreen.bg2d]\nlayer_count = 5\n", [](C c) { return c.ws_bg2d_layer_count == 5 && c.ws_bg2d_ring_cols == 64; }},
        {"[widescreen.backdrop]\nx_sites = [\"10\", \"14\", \"10\"]\nunsquash_funcs = [\"80020000\"]\n",
         [](C c) { return c.ws_backdrop_x_sites == List{0x10, 0x14, 0x10} && c.ws_backdrop_unsquash_funcs == List{0x80020000}; }},
        {"[widescreen.backdrop]\nunsquash_funcs = [\"1\", \"2\"]\n",
         [](C c) { return c.ws_backdrop_unsquash_funcs == List{1, 2} && c.ws_backdrop_x_sites.empty(); }},
        {"[widescreen.dome]\ncall_sites = [\"80030000\", \"80030010\"]\n",
         [](C c) { return c.ws_dome_call_sites == List{0x80030000, 0x80030010}; }},
        {"[[draw_distance.clamp]]\naddress = \"80010000\"\nexpected = " + hex(r_word(31, 2, 3, 0, 0x2B)) +
             "\nreg = 31\nmax = -2147483648\n[[draw_distance.clamp]]\naddress = \"80010004\"\nexpected = " +
             word(kAddiuReads5) + "\nreg = 5\nmax = 9\n",
         [](C c) {
             // The first clamp reads register 31 through the first source field of an SLTU and has
             // the lowest signed maximum; the second uses ordinary values.
             const auto& s = c.draw_distance_clamp_sites;
             return s.size() == 2 && s[0].address == 0x80010000 && s[0].expected == r_word(31, 2, 3, 0, 0x2B) &&
                    s[0].reg == 31 && s[0].max == INT32_MIN && s[1].address == 0x80010004 &&
                    s[1].expected == words()[kAddiuReads5] && s[1].reg == 5 && s[1].max == 9;
         }},
        {"[[mod_immediate.sites]]\naddress = \"A07FFFFC\"\nexpected = " + word(kLui) +
             "\ngroup = 63\nvalues = [1, -1, -32768, 65535]\n[[mod_immediate.sites]]\naddress = \"007FFFFC\"\n"
             "expected = " + word(kLw) + "\ngroup = 0\nvalues = [1,2,3,4,5,6,7,8,9,10,11,12,13,14,15]\n",
         [](C c) {
             // Signed and unsigned spellings share one 16-bit store: -1 and 65535 both become
             // 0xFFFF, and -32768 becomes 0x8000. Both addresses are the last aligned word of the
             // accepted RAM range in their segment, and the second site is filled to the limit of
             // 15 values.
             const auto& s = c.mod_immediate_sites;
             return s.size() == 2 && s[0].address == 0xA07FFFFC && s[0].expected == words()[kLui] && s[0].group == 63 &&
                    s[0].values == std::vector<uint16_t>{1, 0xFFFF, 0x8000, 0xFFFF} && s[1].address == 0x007FFFFC &&
                    s[1].group == 0 && s[1].values.size() == 15 && s[1].values[14] == 15;
         }},
    };
    // Each plain site list keeps its values in the order written, duplicates and all.
    const std::pair<const char*, List GameConfig::*> lists[] = {
        {"bias_sites", &GameConfig::ws_cull_bias_sites},
        {"bias_lower_sites", &GameConfig::ws_cull_bias_lower_sites},
        {"range_sites", &GameConfig::ws_cull_range_sites},
        {"a1_sites", &GameConfig::ws_cull_a1_sites},
        {"screen_x_sites", &GameConfig::ws_cull_screen_x_sites},
        {"slti_sites", &GameConfig::ws_cull_slti_sites},
        {"slti_lower_sites", &GameConfig::ws_cull_slti_lower_sites},
        {"bltz_sites", &GameConfig::ws_cull_bltz_sites},
        {"negsub_sites", &GameConfig::ws_cull_negsub_sites},
        {"vxrange_sites", &GameConfig::ws_cull_vxrange_sites},
        {"depth_sites", &GameConfig::ws_cull_depth_sites},
        {"plane_nx_sites", &GameConfig::ws_cull_plane_nx_sites},
        {"xclip_load_sites", &GameConfig::ws_cull_xclip_load_sites},
        {"nclip_keep_sites", &GameConfig::ws_cull_nclip_keep_sites},
        {"nclip_exact_sites", &GameConfig::ws_cull_nclip_exact_sites},
        {"branch_keep_sites", &GameConfig::ws_cull_branch_keep_sites},
        {"bgez_sites", &GameConfig::ws_cull_bgez_sites},
        {"clip_edge_x_load_sites", &GameConfig::ws_cull_clip_edge_x_load_sites},
    };
    for (const auto& [key, member] : lists) {
        // The sample list holds an unaligned address and a repeated one, so sorting, removing
        // duplicates or an alignment check would break the row. "1F" can only be read as hex.
        rows.push_back({fmt::format("[widescreen.cull]\n{} = [\"80010010\", \"1F\", \"80010010\"]\n", key),
                        [member = member](C c) {
                            // The member pointer is copied into the lambda by an initialiser,
                            // since C++17 does not allow capturing a structured binding by name.
                            // The lambda is stored in rows and runs after this loop has ended, so
                            // it must own its copy.
                            return c.*member == List{0x80010010, 0x1F, 0x80010010};
                        }});
    }
    // The aspect cone, every member and every field of its two sites.
    rows.push_back(
        {edited(edited(edited(edited(cone_toml(), "object_type_offset = 12", "object_type_offset = 65535"),
                              "queue_reserve = 3", "queue_reserve = 3\nhysteresis_pixels = 256\nforward_offsets = [2, 4, 0]"),
                       "[4, 8, 16]", "[4, 8, 32767]"),
                "forward_addr = \"80100000\"", "forward_addr = \"80100002\"") +
             "[[widescreen.cull.aspect_cone.sites]]\naddress = \"80010004\"\nexpected = " + hex(r_word(3, 4, 2, 0, 0x2A)) +
             "\ncosine_threshold = 1023\nobject_reg = 31\nx_reg = 0\nz_reg = 1\ny_reg = 2\nqueue_guard = false\n",
         [](C c) {
             // The first site names no registers and must show the cone's 4, 5, 6 and 7, with its
             // guard on by default; the second overrides all of them and switches the guard off.
             // Its x_reg of 0 shows that a written zero counts as a value and does not fall back
             // to the cone. The nested edits also move forward_addr to 0x80100002, which is
             // halfword-aligned but not word-aligned.
             const auto& s = c.ws_aspect_cone_sites;
             return c.ws_aspect_cone_forward_addr == 0x80100002 && c.ws_aspect_cone_object_type_offset == 65535 &&
                    c.ws_aspect_cone_object_reg == 4 && c.ws_aspect_cone_x_reg == 5 && c.ws_aspect_cone_z_reg == 6 &&
                    c.ws_aspect_cone_y_reg == 7 && c.ws_aspect_cone_hysteresis_pixels == 256 &&
                    c.ws_aspect_cone_queue_reserve == 3 &&
                    c.ws_aspect_cone_forward_offsets == std::array<uint32_t, 3>{2, 4, 0} &&
                    c.ws_aspect_cone_queue_count_addrs == std::array<uint32_t, 3>{0x80100010, 0x80100012, 0x80100014} &&
                    c.ws_aspect_cone_queue_capacities == std::array<uint32_t, 3>{4, 8, 32767} &&
                    c.ws_aspect_cone_queue_type_masks == std::array<uint32_t, 3>{1, 2, 4} && s.size() == 2 &&
                    s[0].address == 0x80010000 && s[0].expected == i_word(0x0A, 3, 2, 0x300) &&
                    s[0].cosine_threshold == 768 && s[0].object_reg == 4 && s[0].x_reg == 5 && s[0].z_reg == 6 &&
                    s[0].y_reg == 7 && s[0].queue_guard && s[1].address == 0x80010004 &&
                    s[1].expected == r_word(3, 4, 2, 0, 0x2A) && s[1].cosine_threshold == 1023 &&
                    s[1].object_reg == 31 && s[1].x_reg == 0 && s[1].z_reg == 1 && s[1].y_reg == 2 && !s[1].queue_guard;
         }});
    // Without forward_offsets the cone keeps 0, 2, 4; a lenient threshold of another type takes the SLTI's own.
    rows.push_back({edited(cone_toml(), "\n[[widescreen.cull.aspect_cone.sites]]", "\nhysteresis_pixels = 1\n"
                                                                                   "[[widescreen.cull.aspect_cone.sites]]") +
                        "cosine_threshold = \"9\"\nqueue_guard = true\n",
                    [](C c) {
                        // The hysteresis line is inserted ahead of the sites header so that it
                        // belongs to the cone, while the text appended at the end belongs to the
                        // site.
                        return c.ws_aspect_cone_forward_offsets == std::array<uint32_t, 3>{0, 2, 4} &&
                               c.ws_aspect_cone_hysteresis_pixels == 1 && c.ws_aspect_cone_sites.size() == 1 &&
                               c.ws_aspect_cone_sites[0].cosine_threshold == 768 && c.ws_aspect_cone_sites[0].queue_guard;
                    }});
    // A cone without a queue reserve keeps none.
    rows.push_back({edited(cone_toml(), "queue_reserve = 3\n", ""), [](C c) {
                        return c.ws_aspect_cone_queue_reserve == 0 && c.ws_aspect_cone_sites.size() == 1;
                    }});

    TempTree tree;
    // The config with no fragment added, kept as the baseline that every predicate is tried
    // against.
    const LoadedGameToml plain = load_game_toml(tree, kMinimalGameToml);
    ASSERT_TRUE(plain.ok) << plain.error;
    for (const Row& row : rows) {
        ASSERT_TRUE(row.holds) << row.toml;
        // A row whose expected values all equal the defaults would pass even if the loader ignored
        // its key. This line rejects such a row, so a new one must set at least one member to
        // something other than its default.
        EXPECT_FALSE(row.holds(plain.config)) << row.toml;
        const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + row.toml);
        // A refused row ends the whole test at this point, and the rows after it are not tried.
        ASSERT_TRUE(r.ok) << row.toml << "\n" << r.error;
        EXPECT_TRUE(row.holds(r.config)) << row.toml;
    }
}

// Lists refusals for each table with the values just inside the limits beside them. Many rows
// break several rules at once and expect a single message, so they also fix the order in which the
// loader checks; reordering its checks fails these rows even when the same sites are refused.
TEST(WidescreenSites, EveryRefusalAndItsEdges)
{
    // The table argument is what follows "widescreen" in the header, including the dot, such as
    // ".cull.keep". The word is raw, so it can be any bit pattern.
    auto entry = [](const char* table, uint32_t w, const char* extra = "", const char* addr = "80010000") {
        return fmt::format("[[widescreen{}]]\naddress = \"{}\"\nexpected = {}\n{}", table, addr, hex(w), extra);
    };
    // Valid words that rows use as they are or damage by setting one bit. Setting bit 26, written
    // 1u << 26, turns the opcode from 0 into 1 while the function field still says SLT or SLTU,
    // which shows that the opcode is checked too.
    const uint32_t bne_zero = i_word(5, 5, 0, 2), sltu = r_word(3, 4, 2, 0, 0x2B), slt = r_word(3, 4, 2, 0, 0x2A);
    // i_word(0x09, 1, 0, 0) breaks three rules, with a source other than zero, destination zero
    // and immediate zero, and gets the source message. With the source repaired, the destination
    // message appears. LUI is exempt from all three, even with register 31 in both fields.
    const std::string bound = "{path}: [[widescreen.signed_x_bound]] ";
    // BLTZ shares opcode 1 with other branches and is told apart by 0 in the second register
    // field, so 0x10 there is refused. Testing register zero is refused for both branch forms. Two
    // valid sites four bytes apart load.
    const std::string masked = "masked_reject needs aligned BNE reg,zero or BLTZ reg and nonzero reject_mask";
    // The row with two sites has a valid first entry and an unaligned second one, so the rule is
    // applied beyond the first element.
    const std::string packed = "packed_x needs aligned SLTU rd,rs,rt with nonzero registers";
    // The wrong words lie right beside the accepted codes: opcode 0x0C follows SLTIU at 0x0B, and
    // function 0x2C follows SLTU at 0x2B. A range check that is one too wide would let them in.
    const std::string keep = "{path}: [[widescreen.cull.keep]] expected must be SLT/SLTU/SLTI/SLTIU";
    // An SLTI word with operand "rd" and half_extent 0 breaks all three rules and is refused for
    // the operand. The next row corrects the operand only and the complaint moves to half_extent.
    const std::string scale = "{path}: [[widescreen.cull.scale]] ";
    // The immediate is refused at 0, at 1024 and at 0xFFFF, which is -1 as a signed value. ORI is
    // refused even with the in-range immediate 5, so the opcode counts as well as the number.
    const std::string angle =
        "{path}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]";
    // Where two limits could both apply, the capacities are raised to 300 so that a reserve of 257
    // fails on its own range and not on being larger than a queue; 256 then loads. Capacities
    // equal to the reserve are tried in the second and third positions, complementing the
    // first-position case in the earlier test. Three zero masks load because the rule forbids
    // shared bits, not empty masks.
    const std::string cone = "{path}: [widescreen.cull.aspect_cone] ";
    // A site's register errors name the key, while the cone reports its registers with one shared
    // message. Using 31 for all four registers loads, so they need not differ.
    const std::string site = "{path}: [[widescreen.cull.aspect_cone.sites]] ";
    // An integer cosine_threshold takes priority over the SLTI immediate: the default site carries
    // a valid 768, yet adding 0 or 1024 gets it refused. A string value is not used at all, so an
    // SLT with "1" has no threshold and fails. Immediates 1 and 0x3FF load, and 0x400, which is
    // 1024, does not.
    const std::string threshold = site + "cosine_threshold must be in [1, 1023] (and is required for SLT)";
    // The segment is the top three address bits. ANDs ending at 0x9FFFFFFC with a consumer at
    // 0xA0000000 are adjacent numerically but cross from one segment into the next and are
    // refused, while a fold that ends at 0x1FFFFFFC loads. Addresses must rise strictly, so
    // repeating 0x80010004 fails. The register list, addresses and words must each have the length
    // the kind requires, and rows lengthen or shorten them in turn.
    const std::string sxy = "{path}: [[widescreen.cull.sxy]] ";
    // A shift by a constant reads only its second register field. With register 5 in the first
    // field, r_word(5, 2, 3, 1, 0x00) is refused; moved to the second field it loads.
    const std::string clamp = "{path}: draw-distance clamp at 0x80010000: ";
    // The width of each value is tested before the site's own rules, so -32769 is reported
    // although group 64 is wrong too. 0xBF800000 lies in an accepted segment, but its offset of
    // 0x1F800000 is far past the end of main RAM. One address may carry two sites when their
    // expected words differ.
    const std::string imm = "{path}: mod_immediate site 0x";
    const std::string c = cone_toml();
    // Register and maximum are passed as text so a row can write any number, including
    // -2147483649, one below the signed 32-bit range.
    auto clamp_entry = [](const char* addr, uint32_t w, const char* reg, const char* max) {
        return fmt::format("[[draw_distance.clamp]]\naddress = \"{}\"\nexpected = {}\nreg = {}\nmax = {}\n", addr, hex(w),
                           reg, max);
    };
    // The group and values are text as well, which allows an empty list and numbers too wide for
    // the member they are meant for.
    auto imm_entry = [](const char* addr, uint32_t w, const char* group, const char* values) {
        return fmt::format("[[mod_immediate.sites]]\naddress = \"{}\"\nexpected = {}\ngroup = {}\nvalues = [{}]\n", addr,
                           hex(w), group, values);
    };
    // An empty message marks an accepted neighbour of the refusals around it. When a limit
    // changes, both the refused row and its accepted partner need to move together.
    const std::pair<std::string, std::string> cases[] = {
        // Signed x-bounds: the opcode first, then rs, rt and the immediate in that order.
        {entry(".signed_x_bound", i_word(0x0F, 31, 31, 0xFFFF)), ""},
        {entry(".signed_x_bound", i_word(0x08, 0, 2, 320)), bound + "expected must be LUI or ADDIU/ORI"},
        {entry(".signed_x_bound", i_word(0x0E, 0, 2, 320)), bound + "expected must be LUI or ADDIU/ORI"},
        {entry(".signed_x_bound", i_word(0x09, 1, 0, 0)), bound + "ADDIU/ORI expected must use rs=$zero"},
        {entry(".signed_x_bound", i_word(0x0D, 1, 2, 320)), bound + "ADDIU/ORI expected must use rs=$zero"},
        {entry(".signed_x_bound", i_word(0x09, 0, 0, 0)), bound + "ADDIU/ORI expected must not write $zero"},
        {entry(".signed_x_bound", i_word(0x0D, 0, 0, 320)), bound + "ADDIU/ORI expected must not write $zero"},
        {entry(".signed_x_bound", i_word(0x0D, 0, 2, 0)),
         bound + "ADDIU/ORI expected must have a non-zero signed screen edge"},
        // Masked rejects: one message for every broken form.
        {entry(".cull.masked_reject", i_word(5, 0, 0, 2), "reject_mask = \"1\"\n"), masked},
        {entry(".cull.masked_reject", i_word(1, 0, 0, 2), "reject_mask = \"1\"\n"), masked},
        {entry(".cull.masked_reject", i_word(1, 4, 0x10, 2), "reject_mask = \"1\"\n"), masked},
        {entry(".cull.masked_reject", bne_zero, "reject_mask = \"1\"\n", "80010001"), masked},
        {entry(".cull.masked_reject", bne_zero, "reject_mask = \"1\"\n") +
             entry(".cull.masked_reject", bne_zero, "reject_mask = \"1\"\n", "80010004"),
         ""},
        // Packed X: opcode 0, shamt 0, SLTU and three live registers, at an aligned address.
        {entry(".cull.packed_x", r_word(3, 4, 2, 1, 0x2B)), packed},
        {entry(".cull.packed_x", sltu | 1u << 26), packed},
        {entry(".cull.packed_x", sltu, "", "80010004") + entry(".cull.packed_x", sltu, "", "80010001"), packed},
        {entry(".cull.packed_x", sltu, "", "80010004") + entry(".cull.packed_x", sltu, "", "00010008"), ""},
        // Keep sites.
        {entry(".cull.keep", i_word(0x0C, 3, 2, 1), "result = 0\n"), keep},
        {entry(".cull.keep", r_word(3, 4, 2, 0, 0x2C), "result = 0\n"), keep},
        {entry(".cull.keep", r_word(3, 4, 2, 0, 0x2A) | 1u << 26, "result = 0\n"), keep},
        {entry(".cull.keep", slt, "result = 0\n") + entry(".cull.keep", sltu, "result = 1\n", "00010000"),
         "{path}: duplicate [[widescreen.cull.keep]] address 0x00010000"},
        // Scale sites: operand, then half extent, then the compare.
        {entry(".cull.scale", i_word(0x0A, 3, 2, 1), "operand = \"rd\"\nhalf_extent = 0\n"),
         scale + "operand must be rs or rt"},
        {entry(".cull.scale", i_word(0x0A, 3, 2, 1), "operand = \"rs\"\nhalf_extent = 0\n"),
         scale + "half_extent must be 1..1024"},
        {entry(".cull.scale", r_word(3, 4, 2, 0, 0x24), "operand = \"rs\"\nhalf_extent = 1\n"),
         scale + "expected must be SLT/SLTU"},
        {entry(".cull.scale", slt | 1u << 26, "operand = \"rs\"\nhalf_extent = 1\n"), scale + "expected must be SLT/SLTU"},
        {entry(".cull.scale", slt, "operand = \"rs\"\nhalf_extent = 1\n") +
             entry(".cull.scale", sltu, "operand = \"rt\"\nhalf_extent = 2\n", "A0010000"),
         "{path}: duplicate [[widescreen.cull.scale]] address 0xA0010000"},
        // Angles.
        {entry(".cull.angle", i_word(0x09, 0, 2, 0)), angle},
        {entry(".cull.angle", i_word(0x09, 0, 2, 0xFFFF)), angle},
        {entry(".cull.angle", i_word(0x08, 0, 2, 1024)), angle},
        {entry(".cull.angle", i_word(0x0D, 0, 2, 5)), angle},
        {entry(".cull.angle", i_word(0x08, 0, 2, 1023)) + entry(".cull.angle", i_word(0x09, 0, 3, 1), "", "A0010000"),
         "{path}: duplicate cull-angle address 0xA0010000"},
        // [widescreen.cull] scalars.
        {"[widescreen.cull]\nclip_edge_width = 1025\n", "{path}: [widescreen.cull] clip_edge_width must be 1..1024"},
        {"[widescreen.cull]\nclip_edge_width = 4294967297\n", "{path}: [widescreen.cull] clip_edge_width must be 1..1024"},
        {"[widescreen.cull]\nguard_pixels = 257\n", "{path}: [widescreen.cull] guard_pixels must be in [0, 256]"},
        {"[widescreen.cull]\nactivation_guard_pixels = 257\n",
         "{path}: [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
        {"[widescreen.cull]\nactivation_guard_pixels = -1\n",
         "{path}: [widescreen.cull] activation_guard_pixels must be in [0, 256]"},
        // The aspect cone's own values, in their order.
        {edited(c, "object_type_offset = 12", "object_type_offset = -1"), cone + "object_type_offset must be in [0, 65535]"},
        {edited(c, "object_reg = 4", "object_reg = 32"), cone + "register indices must be in [0, 31]"},
        {edited(c, "z_reg = 6", "z_reg = 32"), cone + "register indices must be in [0, 31]"},
        {edited(c, "y_reg = 7", "y_reg = -1"), cone + "register indices must be in [0, 31]"},
        {edited(c, "y_reg = 7", "y_reg = 31"), ""},
        {edited(c, "queue_reserve = 3", "queue_reserve = 3\nhysteresis_pixels = 257"),
         cone + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
        {edited(edited(c, "queue_reserve = 3", "queue_reserve = 257"), "[4, 8, 16]", "[300, 300, 300]"),
         cone + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
        {edited(c, "queue_reserve = 3", "queue_reserve = -1"), cone + "hysteresis_pixels and queue_reserve must be in [0, 256]"},
        {edited(edited(c, "queue_reserve = 3", "queue_reserve = 256"), "[4, 8, 16]", "[300, 300, 300]"), ""},
        {edited(c, "queue_reserve = 3", "queue_reserve = 3\nforward_offsets = [0, 2, 4, 6]"),
         cone + "forward_offsets must contain exactly three values"},
        {edited(c, "queue_reserve = 3", "queue_reserve = 3\nforward_offsets = [0, 4, 3]"),
         cone + "forward_offsets must be a permutation of [0, 2, 4] for X, Z, Y (Y is world vertical)"},
        {edited(c, "\"80100010\", \"80100012\", \"80100014\"", "\"80100010\", \"80100012\""),
         cone + "queue_count_addrs must contain exactly three values"},
        {edited(c, "\"80100014\"", "\"80100015\""), cone + "queue_count_addrs values must be halfword-aligned"},
        {edited(c, "\"80100010\"", "\"80100011\""), cone + "queue_count_addrs values must be halfword-aligned"},
        {edited(c, "[4, 8, 16]", "[4, 8]"), cone + "queue_capacities must contain exactly three values"},
        {edited(c, "[4, 8, 16]", "[4, -8, 16]"), cone + "queue_capacities values must be non-negative"},
        {edited(c, "[4, 8, 16]", "[4, 0, 16]"), cone + "queue_capacities values must be in [1, 32767]"},
        {edited(c, "[4, 8, 16]", "[4, 8, 3]"), cone + "queue_reserve must be smaller than every queue capacity"},
        {edited(c, "[4, 8, 16]", "[4, 3, 16]"), cone + "queue_reserve must be smaller than every queue capacity"},
        {edited(edited(c, "[4, 8, 16]", "[1, 1, 1]"), "queue_reserve = 3", "queue_reserve = 0"), ""},
        {edited(c, "[\"1\", \"2\", \"4\"]", "[\"1\", \"2\", \"4\", \"8\"]"),
         cone + "queue_type_masks must contain exactly three values"},
        {edited(c, "[\"1\", \"2\", \"4\"]", "[\"1\", \"2\", \"A\"]"), cone + "queue_type_masks must not overlap"},
        {edited(c, "[\"1\", \"2\", \"4\"]", "[\"1\", \"2\", \"1\"]"), cone + "queue_type_masks must not overlap"},
        {edited(c, "[\"1\", \"2\", \"4\"]", "[\"0\", \"0\", \"0\"]"), ""},
        {c.substr(0, c.find("[[widescreen.cull.aspect_cone.sites]]")) + "sites = []\n",
         cone + "requires at least one [[...sites]] entry"},
        // The cone's sites.
        {edited(c, hex(i_word(0x0A, 3, 2, 0x300)), hex(i_word(0x0A, 3, 2, 0x3FF))), ""},
        {edited(c, hex(i_word(0x0A, 3, 2, 0x300)), hex(i_word(0x0A, 3, 2, 1))), ""},
        {edited(c, hex(i_word(0x0A, 3, 2, 0x300)), hex(i_word(0x0A, 3, 2, 0x400))), threshold},
        {c + "cosine_threshold = 0\n", threshold},
        {c + "cosine_threshold = 1024\n", threshold},
        {edited(c, hex(i_word(0x0A, 3, 2, 0x300)), hex(slt)) + "cosine_threshold = 1\n", ""},
        {edited(c, hex(i_word(0x0A, 3, 2, 0x300)), hex(slt)) + "cosine_threshold = \"1\"\n", threshold},
        {edited(c, hex(i_word(0x0A, 3, 2, 0x300)), hex(r_word(3, 4, 2, 1, 0x2A))), site + "expected must be signed SLTI or SLT"},
        {edited(c, hex(i_word(0x0A, 3, 2, 0x300)), hex(slt | 1u << 26)), site + "expected must be signed SLTI or SLT"},
        {c + "object_reg = 32\n", site + "object_reg must be in [0, 31]"},
        {c + "z_reg = 32\n", site + "z_reg must be in [0, 31]"},
        {c + "y_reg = -1\n", site + "y_reg must be in [0, 31]"},
        {c + "object_reg = 31\nx_reg = 31\nz_reg = 31\ny_reg = 31\n", ""},
        {edited(c, "address = \"80010000\"", "address = \"80010002\""),
         "{path}: aspect-cone address 0x80010002 is not instruction-aligned"},
        {c + "[[widescreen.cull.aspect_cone.sites]]\naddress = \"A0010000\"\nexpected = " + hex(i_word(0x0A, 3, 2, 5)) + "\n",
         "{path}: duplicate aspect-cone address 0xA0010000"},
        // bg2d.
        {"[widescreen.bg2d]\nring_cols = 0\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\nring_cols = -64\n", "widescreen.bg2d.ring_cols must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\nring_cols = 96\n", "widescreen.bg2d.ring_cols must be a power of two"},
        {"[widescreen.bg2d]\nlayer_count = 0\n", "widescreen.bg2d.layer_count must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\nlayer_struct_stride = 4294967296\n",
         "widescreen.bg2d.layer_struct_stride must be a positive 32-bit integer"},
        {"[widescreen.bg2d]\npacket_cap = -1\n", "widescreen.bg2d.packet_cap must be a positive 32-bit integer"},
        // SXY folds.
        {tri_fold(and_word(0, 9, 12), and_word(0, 10, 0), and_word(0, 0, 11), i_word(4, 0, 0, 2)),
         sxy + "the AND fold must not write $zero"},
        {tri_fold(and_word(8, 9, 12), r_word(10, 8, 8, 0, 0x25)),
         sxy + fmt::format("fold_expected 0x{:08X} must be `and r, ...` with the same destination as the first AND",
                           r_word(10, 8, 8, 0, 0x25))},
        {tri_fold(and_word(8, 9, 12), and_word(7, 10, 8)),
         sxy + fmt::format("fold_expected 0x{:08X} must be `and r, ...` with the same destination as the first AND",
                           and_word(7, 10, 8))},
        {tri_fold(and_word(8, 9, 12), r_word(10, 8, 8, 1, 0x24)),
         sxy + fmt::format("fold_expected 0x{:08X} must be `and r, ...` with the same destination as the first AND",
                           r_word(10, 8, 8, 1, 0x24))},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 11) | 1u << 26),
         sxy + fmt::format("fold_expected 0x{:08X} must be `and r, ...` with the same destination as the first AND",
                           and_word(8, 8, 11) | 1u << 26)},
        {tri_fold(and_word(8, 8, 12), and_word(8, 10, 8), and_word(8, 8, 11), i_word(4, 8, 0, 2), "8, 10, 11"),
         sxy + "vertex register 8 is the fold register"},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 11), i_word(4, 8, 0, 2), "9, 10, 8"),
         sxy + "vertex register 8 is the fold register"},
        {tri_fold(and_word(8, 9, 12), and_word(8, 13, 8)),
         sxy + fmt::format("fold_expected 0x{:08X} does not read vertex register 10", and_word(8, 13, 8))},
        {tri_fold(and_word(8, 12, 13)),
         sxy + fmt::format("fold_expected 0x{:08X} does not read vertex register 9", and_word(8, 12, 13))},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 12)),
         sxy + fmt::format("fold_expected 0x{:08X} must combine vertex register 10 with the fold register 8",
                           and_word(8, 10, 12))},
        {tri_fold(and_word(8, 9, 12), and_word(8, 8, 10), and_word(8, 11, 9)),
         sxy + fmt::format("fold_expected 0x{:08X} must combine vertex register 11 with the fold register 8",
                           and_word(8, 11, 9))},
        {tri_fold(and_word(8, 9, 0)),
         sxy + fmt::format("first AND 0x{:08X} must combine vertex register 9 with a separate mask register",
                           and_word(8, 9, 0))},
        {tri_fold(and_word(8, 9, 8)),
         sxy + fmt::format("first AND 0x{:08X} must combine vertex register 9 with a separate mask register",
                           and_word(8, 9, 8))},
        {tri_fold(and_word(8, 11, 9)),
         sxy + fmt::format("first AND 0x{:08X} must combine vertex register 9 with a separate mask register",
                           and_word(8, 11, 9))},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 11), i_word(5, 0, 8, 2)), ""},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 11), i_word(4, 8, 5, 2)),
         sxy + fmt::format("consumer_expected 0x{:08X} must be beq/bne of the fold register 8 against $zero",
                           i_word(4, 8, 5, 2))},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 11), i_word(5, 0, 0, 2)),
         sxy + fmt::format("consumer_expected 0x{:08X} must be beq/bne of the fold register 8 against $zero",
                           i_word(5, 0, 0, 2))},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 11), i_word(6, 8, 0, 2)),
         sxy + fmt::format("consumer_expected 0x{:08X} must be beq/bne of the fold register 8 against $zero",
                           i_word(6, 8, 0, 2))},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 11), i_word(4, 8, 0, 2), "9, 10, 0"),
         sxy + "vertex_regs: 0 is not a GPR 1..31"},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 31), i_word(4, 8, 0, 2), "9, 10, 31"), ""},
        {tri_fold(and_word(8, 1, 12), and_word(8, 10, 8), and_word(8, 8, 11), i_word(4, 8, 0, 2), "1, 10, 11"), ""},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 11), i_word(4, 8, 0, 2), "9, 10"),
         sxy + "tri needs exactly 3 vertex_regs, fold_addresses and fold_expected"},
        {sxy_entry("tri", "9, 10, 11",
                   {{0x80010000, and_word(8, 9, 12)}, {0x80010004, and_word(8, 10, 8)}, {0x80010008, and_word(8, 8, 11)},
                    {0x8001000C, and_word(8, 8, 11)}},
                   0x80010010, i_word(4, 8, 0, 2)),
         sxy + "tri needs exactly 3 vertex_regs, fold_addresses and fold_expected"},
        {sxy_entry("tri", "9, 10, 11",
                   {{0x80010000, and_word(8, 9, 12)}, {0x80010004, and_word(8, 10, 8)}},
                   0x80010008, i_word(4, 8, 0, 2)),
         sxy + "tri needs exactly 3 vertex_regs, fold_addresses and fold_expected"},
        {edited(tri_fold(), "fold_expected = [", "fold_expected = [" + hex(and_word(8, 9, 12)) + ", "),
         sxy + "tri needs exactly 3 vertex_regs, fold_addresses and fold_expected"},
        {edited(tri_fold(), "fold_addresses = [", "fold_addresses = [" + hex(0x8000FFFC) + ", "),
         sxy + "tri needs exactly 3 vertex_regs, fold_addresses and fold_expected"},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 9), i_word(4, 8, 0, 2), "9, 10, 9"),
         sxy + "vertex_regs must be distinct"},
        // The second address already leaves the first one's segment: it is the one named.
        {sxy_entry("tri", "9, 10, 11",
                   {{0x80010000, and_word(8, 9, 12)}, {0xA0010004, and_word(8, 10, 8)}, {0xA0010008, and_word(8, 8, 11)}},
                   0xA001000C, i_word(4, 8, 0, 2)),
         sxy + "0xA0010004 must be word-aligned and in the segment of the first AND"},
        {tri_fold(and_word(8, 9, 12), and_word(8, 10, 8), and_word(8, 8, 11), i_word(4, 5, 8, 2)),
         sxy + fmt::format("consumer_expected 0x{:08X} must be beq/bne of the fold register 8 against $zero",
                           i_word(4, 5, 8, 2))},
        // Exactly one segment apart, the third address also names the first one's location.
        {sxy_entry("tri", "9, 10, 11",
                   {{0x80010000, and_word(8, 9, 12)}, {0x80010004, and_word(8, 10, 8)}, {0xA0010000, and_word(8, 8, 11)}},
                   0xA0010004, i_word(4, 8, 0, 2)),
         sxy + "0xA0010000 must be word-aligned and in the segment of the first AND"},
        {sxy_entry("tri", "9, 10, 11",
                   {{0x80010000, and_word(8, 9, 12)}, {0x80010006, and_word(8, 10, 8)}, {0x80010008, and_word(8, 8, 11)}},
                   0x8001000C, i_word(4, 8, 0, 2)),
         sxy + "0x80010006 must be word-aligned and in the segment of the first AND"},
        {sxy_entry("tri", "9, 10, 11",
                   {{0x80010000, and_word(8, 9, 12)}, {0x80010004, and_word(8, 10, 8)}, {0x80010008, and_word(8, 8, 11)}},
                   0x8001000E, i_word(4, 8, 0, 2)),
         sxy + "0x8001000E must be word-aligned and in the segment of the first AND"},
        {sxy_entry("tri", "9, 10, 11",
                   {{0x80010000, and_word(8, 9, 12)}, {0x80010004, and_word(8, 10, 8)}, {0x80010004, and_word(8, 8, 11)}},
                   0x8001000C, i_word(4, 8, 0, 2)),
         sxy + "0x80010004 must follow 0x80010004"},
        {sxy_entry("tri", "9, 10, 11",
                   {{0x9FFFFFF4, and_word(8, 9, 12)}, {0x9FFFFFF8, and_word(8, 10, 8)}, {0x9FFFFFFC, and_word(8, 8, 11)}},
                   0xA0000000, i_word(4, 8, 0, 2)),
         sxy + "0xA0000000 must be word-aligned and in the segment of the first AND"},
        {sxy_entry("tri", "9, 10, 11",
                   {{0x1FFFFFF0, and_word(8, 9, 12)}, {0x1FFFFFF4, and_word(8, 10, 8)}, {0x1FFFFFF8, and_word(8, 8, 11)}},
                   0x1FFFFFFC, i_word(4, 8, 0, 2)),
         ""},
        {tri_fold() + sxy_entry("tri", "9, 10, 11",
                                {{0x00010008, and_word(8, 9, 12)}, {0x00010020, and_word(8, 10, 8)},
                                 {0x00010024, and_word(8, 8, 11)}},
                                0x00010028, i_word(4, 8, 0, 2)),
         sxy + "address 0x00010008 is already used by another sxy site"},
        // Draw-distance clamps: duplicate, then reg, then max, then the word.
        {clamp_entry("80010000", words()[kAddiuReads5], "5", "1") + clamp_entry("00010000", 0, "0", "2147483648"),
         "{path}: duplicate draw-distance clamp address 0x00010000"},
        {clamp_entry("80010000", 0, "0", "2147483648"), clamp + "reg must be 1..31"},
        {clamp_entry("80010000", words()[kAddiuReads5], "-1", "1"), clamp + "reg must be 1..31"},
        {clamp_entry("80010000", 0, "5", "-2147483649"), clamp + "max is not a signed 32-bit value"},
        {clamp_entry("80010000", r_word(5, 2, 3, 1, 0x00), "5", "1"),
         clamp + fmt::format("expected 0x{:08X} must be an ALU instruction that reads reg 5", r_word(5, 2, 3, 1, 0x00))},
        {clamp_entry("80010000", r_word(2, 5, 3, 1, 0x00), "5", "1"), ""},
        {clamp_entry("80010000", r_word(1, 2, 3, 0, 0x21), "1", "1"), ""},
        // Mod immediate sites: each value's width first, then the site's rules in their order.
        {imm_entry("80010000", words()[kLw], "64", "-32769"), imm + "80010000: value -32769 does not fit 16 bits"},
        {imm_entry("80010002", 0, "64", ""), imm + "80010002: address is not instruction-aligned"},
        {imm_entry("C0000000", 0, "64", ""), imm + "C0000000: address is not main RAM"},
        {imm_entry("BF800000", words()[kLw], "0", "1"), imm + "BF800000: address is not main RAM"},
        {imm_entry("00800000", words()[kLw], "0", "1"), imm + "00800000: address is not main RAM"},
        {imm_entry("80010000", i_word(0x27, 3, 2, 0), "64", ""),
         imm + "80010000: expected is not an I-type ALU/load/store instruction (ADDI..LUI or LB..SW)"},
        {imm_entry("80010000", words()[kLw], "64", ""), imm + "80010000: group must be 0..63"},
        {imm_entry("80010000", words()[kLw], "4294967296", "1"), ""},
        {imm_entry("80010000", words()[kLw], "0", "1") + imm_entry("80010000", words()[kSw], "0", "1"), ""},
    };
    for (const auto& [toml, message] : cases) {
        TempTree tree;
        const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + toml);
        EXPECT_EQ(r.ok, message.empty()) << toml;
        EXPECT_EQ(strip_path(r), message) << toml;
    }
    // A root key that is not a table is refused as [quality] is.
    TempTree tree;
    // The key goes in front of the minimal file because TOML assigns a bare key to the most recent
    // table header; placed at the end it would no longer be a root key.
    const LoadedGameToml r = load_game_toml(tree, "quality = 1\n" + kMinimalGameToml);
    EXPECT_FALSE(r.ok);
    // Compares the first 34 characters, enough to identify the message whose full text is checked
    // in the draw-distance test.
    EXPECT_EQ(strip_path(r).substr(0, 34), "{path}: [quality.*] graphics prese");
}

// Every opcode and function code against the rules, written as the tables of readers and main-RAM forms.
TEST(WidescreenSites, ClampReadsAndModImmediateRulesOverEveryEncoding)
{
    // The immediate ALU opcodes, which read their first register field. LUI, 0x0F, is left out
    // because it has no source register.
    const std::set<uint32_t> rs_readers = {0x08, 0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x0E};
    // Shifts by a constant amount: the source is the second register field, and the first is not
    // read.
    const std::set<uint32_t> shift_functs = {0x00, 0x02, 0x03};
    // Variable shifts and three-register ALU operations, which read both source fields. Functions
    // outside these two sets, such as MULT and JR, must be reported as not reading anything.
    const std::set<uint32_t> two_source_functs = {0x04, 0x06, 0x07, 0x20, 0x21, 0x22, 0x23,
                                                  0x24, 0x25, 0x26, 0x27, 0x2A, 0x2B};
    // Immediates whose low bits spell a reader's function code (a shift, ADDU) read nothing outside SPECIAL.
    for (uint32_t op = 1; op < 64; ++op) {
        for (uint32_t imm : {0x1234u, 0x0000u, 0x0021u}) {
            // Registers 5 and 6 occupy the two fields and 7 occupies neither, so a match tells
            // which field was looked at.
            const uint32_t w = i_word(op, 5, 6, imm);
            EXPECT_EQ(LumivaneV4::draw_distance_clamp_reads(w, 5), rs_readers.count(op) == 1) << op << " " << imm;
            // The second field is the destination of an immediate ALU instruction. Stores and some
            // branches do read it, but they are not ALU forms, so the answer stays false for them
            // too.
            EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(w, 6)) << op << " " << imm;
            EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(w, 7)) << op << " " << imm;
        }
    }
    for (uint32_t fn = 0; fn < 64; ++fn) {
        // Each field has its own number: 5 and 6 are the sources, 7 the destination and 3 the
        // shift amount. Reading the wrong field therefore gives a visible mismatch.
        const uint32_t w = r_word(5, 6, 7, 3, fn);
        const bool shift = shift_functs.count(fn) == 1, two = two_source_functs.count(fn) == 1;
        EXPECT_EQ(LumivaneV4::draw_distance_clamp_reads(w, 5), two) << fn;
        EXPECT_EQ(LumivaneV4::draw_distance_clamp_reads(w, 6), two || shift) << fn;
        EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(w, 7)) << fn;
        // The shift amount is a count, so a 3 there must not be taken for register 3.
        EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(w, 3)) << fn;
        // Register numbers outside 1..31 never match, whatever the fields hold.
        EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(r_word(0, 0, 0, 0, fn), 0)) << fn;
        EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(r_word(31, 31, 31, 0, fn), 32)) << fn;
    }
    // Registers 31 and 1 are the ends of the accepted range, tried here once through the function
    // field and once through an immediate opcode.
    EXPECT_TRUE(LumivaneV4::draw_distance_clamp_reads(r_word(31, 1, 2, 0, 0x21), 31));
    EXPECT_TRUE(LumivaneV4::draw_distance_clamp_reads(i_word(0x0E, 1, 2, 0), 1));

    // Fills a site directly, so no TOML parsing or value-width check stands in front of the rule
    // function. The result is the first broken rule's message, or an empty string for a valid
    // site.
    auto error = [](uint32_t address, uint32_t expected, uint32_t group, size_t values) {
        LumivaneV4::ModImmediateSite s;
        s.address = address;
        s.expected = expected;
        s.group = group;
        // The last argument is a count: the site gets that many copies of 7. A count of 0 leaves
        // the list empty.
        s.values.assign(values, 7);
        return LumivaneV4::mod_immediate_site_error(s);
    };
    const std::string not_itype = "expected is not an I-type ALU/load/store instruction (ADDI..LUI or LB..SW)";
    for (uint32_t op = 0; op < 64; ++op) {
        // Two blocks of opcodes are accepted, 0x08 to 0x0F and 0x20 to 0x2B without 0x27. LUI is
        // included here, although the clamp rule above refuses it, because it has an immediate to
        // replace even though it reads no register.
        const bool accepted = (op >= 0x08 && op <= 0x0F) || (op >= 0x20 && op <= 0x2B && op != 0x27);
        EXPECT_EQ(error(0x80010000, i_word(op, 1, 2, 3), 0, 1), accepted ? "" : not_itype) << op;
    }
    // RAM spans 0x800000 bytes from the base of three segments, starting at 0x00000000, 0x80000000
    // and 0xA0000000; the last aligned word loads and the next is refused. 0xC0000000 has offset 0
    // but a segment outside those three, so the offset alone does not decide. At 0xC0000002 both
    // rules are broken and alignment is reported.
    const std::pair<uint32_t, std::string> addresses[] = {
        {0x00000000, ""}, {0x007FFFFC, ""}, {0x00800000, "address is not main RAM"},
        {0x80000000, ""}, {0x807FFFFC, ""}, {0x80800000, "address is not main RAM"},
        {0xA0000000, ""}, {0xA07FFFFC, ""}, {0xA0800000, "address is not main RAM"},
        {0x1F800000, "address is not main RAM"},
        {0xC0000000, "address is not main RAM"}, {0xFFFFFFFC, "address is not main RAM"},
        {0x80000001, "address is not instruction-aligned"}, {0xC0000002, "address is not instruction-aligned"},
    };
    for (const auto& [address, message] : addresses)
        EXPECT_EQ(error(address, i_word(0x23, 1, 2, 3), 0, 1), message) << std::hex << address;
    // The highest group and the longest list together, both still accepted.
    EXPECT_EQ(error(0x80010000, i_word(0x23, 1, 2, 3), 63, 15), "");
    EXPECT_EQ(error(0x80010000, i_word(0x23, 1, 2, 3), 64, 1), "group must be 0..63");
    // This is what -1 becomes in the unsigned group member, and it must be caught by the upper
    // bound.
    EXPECT_EQ(error(0x80010000, i_word(0x23, 1, 2, 3), 0xFFFFFFFF, 1), "group must be 0..63");
    EXPECT_EQ(error(0x80010000, i_word(0x23, 1, 2, 3), 0, 0), "values must list at least one immediate");
    EXPECT_EQ(error(0x80010000, i_word(0x23, 1, 2, 3), 0, 16), "at most 15 values");
    // The first broken rule is the one reported.
    EXPECT_EQ(error(0xC0000001, 0, 64, 0), "address is not instruction-aligned");
    // Each of these lines repairs the fault reported by the one before and leaves the rest broken,
    // so the message moves on from alignment to RAM, then instruction form, then group.
    EXPECT_EQ(error(0xC0000000, 0, 64, 0), "address is not main RAM");
    EXPECT_EQ(error(0x80000000, 0, 64, 0), not_itype);
    // The list is still empty here, so the group rule must come before the rule that asks for at
    // least one value.
    EXPECT_EQ(error(0x80000000, i_word(0x08, 0, 0, 0), 64, 0), "group must be 0..63");
}
