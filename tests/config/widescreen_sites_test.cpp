#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/widescreen_sites.h"
#include "tests/config/game_toml_fixture.h"

namespace {

// Words assembled by mipsel-linux-gnu-as from tests/guest/config/site_words.S, by slot.
const std::vector<uint32_t>& words()
{
    static const std::vector<uint32_t> w = [] {
        std::ifstream in(std::string(GUEST_DIR) + "/config_site_words.bin", std::ios::binary);
        const std::vector<char> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        std::vector<uint32_t> out(bytes.size() / 4);
        std::memcpy(out.data(), bytes.data(), out.size() * 4);
        return out;
    }();
    return w;
}

enum Slot {
    kBltz = 0, kBgez = 1, kBneZero = 2, kBeqZero = 3, kBneRt = 4, kSltu = 5, kSlt = 6, kSltuZero = 7, kSltiu = 8,
    kAddiu1023 = 9, kAddiu1024 = 10, kAddiRs = 11, kSlti300 = 12, kLui = 13, kAddiuNeg = 14, kOri = 15,
    kAddiuRs = 16, kAddiuZeroImm = 17, kAndFirst = 18, kAndV1 = 19, kAndV2 = 20, kBeqFold = 21, kBeqFoldSwapped = 22,
    kAndMaskIsVertex = 23, kAddiuReads5 = 24, kAddiuWrites5 = 25, kSllReads5 = 26, kSllvReads5 = 27, kMult = 28,
    kJr = 29, kLw = 30, kSw = 31, kAddu = 32, kSlti0 = 33, kAddiuWritesZero = 34, kSltuRsZero = 35, kSltuRtZero = 36,
    kNorReads5 = 37,
};

std::string hex(uint32_t v)
{
    return fmt::format("\"{:08X}\"", v);
}

std::string word(Slot s)
{
    return hex(words().at(s));
}

std::string strip_path(const LoadedGameToml& r)
{
    const size_t at = r.error.find(r.path);
    return at == 0 ? "{path}" + r.error.substr(r.path.size()) : r.error;
}

}  // namespace

TEST(WidescreenSites, InstructionFormChecks)
{
    struct Case {
        std::string toml;
        std::string message;  // empty: accepted
    };
    auto masked = [](Slot s, const char* addr = "80010000", const char* mask = "80") {
        return "[[widescreen.cull.masked_reject]]\naddress = \"" + std::string(addr) + "\"\nexpected = " + word(s) +
               "\nreject_mask = \"" + mask + "\"\n";
    };
    auto one = [](const char* table, Slot s, const char* extra = "", const char* addr = "80010000") {
        return std::string("[[widescreen.cull.") + table + "]]\naddress = \"" + addr + "\"\nexpected = " + word(s) +
               "\n" + extra;
    };
    auto bound = [](Slot s) {
        return "[[widescreen.signed_x_bound]]\naddress = \"80010002\"\nexpected = " + word(s) + "\n";
    };
    const std::string masked_msg = "masked_reject needs aligned BNE reg,zero or BLTZ reg and nonzero reject_mask";
    const std::string packed_msg = "packed_x needs aligned SLTU rd,rs,rt with nonzero registers";
    const std::string angle_msg =
        "{path}: [[widescreen.cull.angle]] expected must be ADDI/ADDIU rt,zero,imm with imm in [1, 1023]";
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
    for (const Case& c : cases) {
        TempTree tree;
        const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + c.toml);
        EXPECT_EQ(r.ok, c.message.empty()) << c.toml;
        EXPECT_EQ(strip_path(r), c.message) << c.toml;
    }

    TempTree tree;
    const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + one("scale", kSltu, "operand = \"rt\"\nhalf_extent = 7\n") +
                                                      one("scale", kSlt, "operand = \"rs\"\nhalf_extent = 1\n", "80010004"));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.config.ws_cull_scale_sites.size(), 2u);
    EXPECT_EQ(r.config.ws_cull_scale_sites[0].operand, 1u);
    EXPECT_EQ(r.config.ws_cull_scale_sites[0].half_extent, 7u);
    EXPECT_EQ(r.config.ws_cull_scale_sites[1].operand, 0u);
}

TEST(WidescreenSites, SiteCaps)
{
    for (const char* table : {"masked_reject", "packed_x"}) {
        const Slot form = std::string(table) == "packed_x" ? kSltu : kBltz;
        std::string toml;
        for (int i = 0; i < 257; ++i) {
            toml += fmt::format("[[widescreen.cull.{}]]\naddress = \"{:08X}\"\nexpected = {}\n", table,
                                0x80010000 + 4 * i, word(form));
            if (form == kBltz) toml += "reject_mask = \"1\"\n";
        }
        TempTree tree;
        const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + toml);
        EXPECT_EQ(r.error, std::string(table) + " supports at most 256 sites");
        const size_t cut = toml.rfind("[[widescreen");
        const LoadedGameToml ok = load_game_toml(tree, kMinimalGameToml + toml.substr(0, cut));
        EXPECT_TRUE(ok.ok) << ok.error;
    }
}

TEST(WidescreenSites, SxyFold)
{
    auto sxy = [](const std::string& kind, const std::string& regs, const std::vector<std::pair<uint32_t, Slot>>& folds,
                  uint32_t consumer, Slot consumer_word) {
        std::string addrs, exp;
        for (const auto& [a, s] : folds) {
            addrs += (addrs.empty() ? "" : ", ") + hex(a);
            exp += (exp.empty() ? "" : ", ") + word(s);
        }
        return "[[widescreen.cull.sxy]]\nkind = \"" + kind + "\"\nvertex_regs = [" + regs + "]\nfold_addresses = [" +
               addrs + "]\nfold_expected = [" + exp + "]\nconsumer_address = " + hex(consumer) +
               "\nconsumer_expected = " + word(consumer_word) + "\n";
    };
    const std::vector<std::pair<uint32_t, Slot>> fold = {
        {0x80010000, kAndFirst}, {0x80010004, kAndV1}, {0x80010008, kAndV2}};
    const std::string p = "{path}: [[widescreen.cull.sxy]] ";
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
    EXPECT_EQ(words()[kAndMaskIsVertex], 0x012A4024u);

    // At most 64 sxy sites.
    std::string many;
    for (uint32_t i = 0; i < 65; ++i) {
        const uint32_t b = 0x80010000 + 0x40 * i;
        many += sxy("tri", "9, 10, 11", {{b, kAndFirst}, {b + 4, kAndV1}, {b + 8, kAndV2}}, b + 0x18, kBeqFold);
    }
    TempTree tree;
    LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + many);
    EXPECT_EQ(strip_path(r), p + "supports at most 64 sites");
    r = load_game_toml(tree, kMinimalGameToml + many.substr(0, many.rfind("[[widescreen")));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.config.ws_sxy_cull_sites.size(), 64u);
}

TEST(WidescreenSites, AspectConeBg2dAndDefaults)
{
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
    EXPECT_EQ(r.config.ws_aspect_cone_sites[0].cosine_threshold, 768u);
    EXPECT_EQ(r.config.ws_aspect_cone_sites[0].x_reg, 5u);
    EXPECT_TRUE(r.config.ws_aspect_cone_sites[0].queue_guard);
    EXPECT_EQ(r.config.ws_aspect_cone_forward_offsets, (std::array<uint32_t, 3>{4, 0, 2}));
    EXPECT_EQ(r.config.ws_aspect_cone_hysteresis_pixels, 0u);

    // A written hysteresis is kept; an SLT site takes its threshold from cosine_threshold.
    {
        std::string t = cone;
        t.replace(t.find("\"x\""), 3, "9");
        t.replace(t.find(word(kSlti300)), word(kSlti300).size(), word(kSlt) + "\ncosine_threshold = 500");
        const LoadedGameToml set = load_game_toml(tree, kMinimalGameToml + t);
        ASSERT_TRUE(set.ok) << set.error;
        EXPECT_EQ(set.config.ws_aspect_cone_hysteresis_pixels, 9u);
        EXPECT_EQ(set.config.ws_aspect_cone_object_type_offset, 65535u);
        EXPECT_EQ(set.config.ws_aspect_cone_sites.at(0).cosine_threshold, 500u);
    }

    const std::string m = "{path}: [widescreen.cull.aspect_cone] ";
    auto edit = [&](const std::string& from, const std::string& to) {
        std::string t = cone;
        t.replace(t.find(from), from.size(), to);
        return t;
    };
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
    for (const auto& [toml, message] : cases) {
        r = load_game_toml(tree, kMinimalGameToml + toml);
        EXPECT_FALSE(r.ok) << toml;
        EXPECT_EQ(strip_path(r), message) << toml;
    }

    r = load_game_toml(tree, kMinimalGameToml + "[widescreen.cull]\nscreen_w_imms = []\nbias_sites = [\"1\", \"1\"]\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_TRUE(r.config.ws_cull_screen_w_imms.empty());
    EXPECT_EQ(r.config.ws_cull_screen_h_imms, (std::vector<uint32_t>{224, 241}));
    EXPECT_EQ(r.config.ws_cull_bias_sites, (std::vector<uint32_t>{1, 1}));
    EXPECT_EQ(r.config.ws_bg2d_layer_base, 0x800971F8u);
    EXPECT_EQ(r.config.ws_bg2d_ring_cols, 64u);
    EXPECT_TRUE(r.config.ws_offer);
}

TEST(WidescreenSites, DrawDistanceQualityAndModImmediates)
{
    EXPECT_TRUE(LumivaneV4::draw_distance_clamp_reads(words()[kAddiuReads5], 5));
    EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(words()[kAddiuWrites5], 5));
    EXPECT_TRUE(LumivaneV4::draw_distance_clamp_reads(words()[kSllReads5], 5));
    EXPECT_TRUE(LumivaneV4::draw_distance_clamp_reads(words()[kSllvReads5], 5));
    EXPECT_TRUE(LumivaneV4::draw_distance_clamp_reads(words()[kNorReads5], 5));
    for (Slot s : {kLui, kMult, kJr})
        for (uint32_t reg = 0; reg < 33; ++reg) EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(words()[s], reg));
    EXPECT_FALSE(LumivaneV4::draw_distance_clamp_reads(0, 5));

    auto clamp = [](const char* addr, Slot s, int64_t reg, int64_t max) {
        return fmt::format("[[draw_distance.clamp]]\naddress = \"{}\"\nexpected = {}\nreg = {}\nmax = {}\n", addr,
                           word(s), reg, max);
    };
    auto imm = [](const char* addr, Slot s, int64_t group, const std::string& values) {
        return fmt::format("[[mod_immediate.sites]]\naddress = \"{}\"\nexpected = {}\ngroup = {}\nvalues = [{}]\n",
                           addr, word(s), group, values);
    };
    const std::string site = "{path}: mod_immediate site 0x";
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
        if (r.ok && !r.config.mod_immediate_sites.empty()) {
            EXPECT_EQ(r.config.mod_immediate_sites[0].values[1], 0xFFFF);
        }
    }

    TempTree tree;
    const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + clamp("80010000", kAddiuReads5, 5, -7));
    ASSERT_TRUE(r.ok) << r.error;
    ASSERT_EQ(r.config.draw_distance_clamp_sites.size(), 1u);
    EXPECT_EQ(r.config.draw_distance_clamp_sites[0].reg, 5u);
    EXPECT_EQ(r.config.draw_distance_clamp_sites[0].max, -7);
}
