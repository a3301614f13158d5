/*
 * Checks overlay_codegen_config_hash, the 32-bit hash of a game configuration, from three sides.
 * TOML text goes through hash_of to the loader and then the hash, and the result is compared with
 * a Python script's answer or with the hash of a slightly edited text, which shows which settings
 * count. The last test skips the loader: every_input fills a GameConfig in memory, ReferenceHash
 * rebuilds the byte feed from it, and both hashes must agree for it and its edited copies. The
 * order of steps in ReferenceHash::of is thus part of what is tested.
 */
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <set>
#include <tuple>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/config/game_toml_fixture.h"

namespace {

// The sections are glued to the end of the minimal config, so keys that come before the first
// table header fall into whatever table that text leaves open. A failed load is reported but does
// not stop the call: a hash is still returned, so read the load error before any hash mismatch.
uint32_t hash_of(const std::string& sections)
{
    TempTree tree;
    const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + sections);
    EXPECT_TRUE(r.ok) << r.error;
    return LumivaneV4::overlay_codegen_config_hash(r.config);
}

// The text ends inside [widescreen.cull], and tests rely on that: bare keys appended to it, such
// as guard_pixels, become keys of that table. The sprite list is out of order and holds a repeat
// on purpose, which the edits below normalise.
const char kGolden[] =
    "mod_function_entry_funcs = [\"80010100\"]\n"
    "[[recompiler.patch]]\nid = \"p\"\naddress = \"00010000\"\nexpected = \"1\"\nreplacement = \"2\"\n"
    "[widescreen]\nsprite_tag_funcs = [\"80010010\", \"80010000\", \"80010010\"]\nsprite_anchor_addr = \"80020000\"\n"
    "[widescreen.cull]\nbias_sites = [\"80030000\"]\n";

}  // namespace

TEST(CodegenConfigHash, MatchesAnIndependentFnv1a)
{
    // The script is given no input from here, so a change to kGolden has to be matched on the
    // script's side.
    const std::string cmd = std::string("python3 ") + TEST_SOURCE_DIR + "/codegen_hash_golden.py";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    // A script that fails after printing something is caught here by its exit status, before its
    // output is trusted as the expected value.
    ASSERT_EQ(pclose(p), 0);
    // fgets keeps the line end, so the formatted side carries one too; the script must print
    // exactly eight lower-case hex digits and a newline.
    EXPECT_EQ(fmt::format("{:08x}\n", hash_of(kGolden)), line);
}

TEST(CodegenConfigHash, CoversCodeInputsOnly)
{
    const uint32_t base = hash_of(kGolden);
    // Replaces the first occurrence only. The text to replace must be present: find would
    // otherwise return npos and replace would throw std::out_of_range.
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string t = kGolden;
        t.replace(t.find(from), from.size(), to);
        return hash_of(t);
    };
    // Ignored: names, order and repeats of sorted lists, patch id and note, presentation keys, runtime tables.
    EXPECT_EQ(edited("id = \"p\"", "id = \"renamed\"\nnote = \"n\""), base);
    // Sorting and dropping repeats turns 80010010, 80010000, 80010010 into 80010000, 80010010, the
    // very list given here.
    EXPECT_EQ(edited("[\"80010010\", \"80010000\", \"80010010\"]", "[\"80010000\", \"80010010\"]"), base);
    // Both forms lose their top three bits: 80010000 and 00010000 each become 00010000.
    EXPECT_EQ(edited("address = \"00010000\"", "address = \"80010000\""), base);  // patches hash physical forms
    EXPECT_EQ(hash_of(std::string(kGolden) + "offer = false\nnative_wide = false\n[video]\nrenderer = \"vulkan\"\n"),
              base);
    // The table holds a code address like the covered lists do, yet it must leave the hash alone.
    EXPECT_EQ(hash_of(std::string(kGolden) + "[widescreen.dome]\ncall_sites = [\"80010000\"]\n"), base);

    // Covered.
    EXPECT_NE(edited("replacement = \"2\"", "replacement = \"3\""), base);
    EXPECT_NE(edited("\"80030000\"", "\"80030004\""), base);
    // The address is already in bias_sites; the hash must still move, because the lower list is
    // fed under a tag of its own.
    EXPECT_NE(hash_of(std::string(kGolden) + "bias_lower_sites = [\"80030000\"]\n"), base);
    EXPECT_NE(hash_of(std::string(kGolden) + "guard_pixels = 1\n"), base);

    // Sites hashed as written: a KSEG form change of a keep site changes the hash.
    const std::string keep = "[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"0000102A\"\nresult = 0\n";
    // The edit is made on the keep text alone. The same search on the joined text would hit an
    // address in kGolden first.
    std::string keep_kuseg = keep;
    keep_kuseg.replace(keep_kuseg.find("80010000"), 8, "00010000");
    EXPECT_NE(hash_of(std::string(kGolden) + keep), hash_of(std::string(kGolden) + keep_kuseg));
    // The first entry names its pair type because a bare brace list gives the loop nothing to
    // deduce the element type from.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"result = 0", "result = 1"},
                                   {"0000102A", "0000102B"}}) {
        std::string t = keep;
        t.replace(t.find(from), from.size(), to);
        EXPECT_NE(hash_of(std::string(kGolden) + keep), hash_of(std::string(kGolden) + t)) << to;
    }
    // Every field of a scale site counts.
    const std::string scale = "[[widescreen.cull.scale]]\naddress = \"80010000\"\nexpected = \"0064102A\"\n"
                              "operand = \"rs\"\nhalf_extent = 8\n";
    const uint32_t scale_hash = hash_of(std::string(kGolden) + scale);
    // Each entry changes one of the four fields. "= 8" matches half_extent only, since the address
    // has a quote after its equals sign.
    for (const auto& [from, to] : {std::pair<std::string, std::string>{"0064102A", "0064102B"}, {"\"rs\"", "\"rt\""},
                                   {"= 8", "= 9"},
                                   {"80010000", "80010004"}}) {
        std::string t = scale;
        t.replace(t.find(from), from.size(), to);
        EXPECT_NE(hash_of(std::string(kGolden) + t), scale_hash) << to;
    }

    // The clip-edge width falls back to the first screen-width immediate.
    const std::string clip = "clip_edge_x_load_sites = [\"80010000\"]\n";
    EXPECT_NE(hash_of(std::string(kGolden) + clip), hash_of(std::string(kGolden) + clip + "screen_w_imms = [\"140\"]\n"));

    // The batch list is sorted but keeps repeats.
    const std::string batch = "[recompiler]\nseeds = \"s\"\nload_charge_batch = true\nload_charge_batch_funcs = ";
    // These configs are written out whole instead of extending kGolden. The batch text stops after
    // an equals sign, and the list passed to batch_hash completes the assignment; the tree is
    // shared by all the calls.
    TempTree tree;
    auto batch_hash = [&](const std::string& list) {
        const LoadedGameToml r = load_game_toml(
            tree, "[game]\nname = \"x\"\nexe = \"a\"\nload_address = \"0\"\ntext_size = \"0\"\n" + batch + list + "\n");
        EXPECT_TRUE(r.ok) << r.error;
        return LumivaneV4::overlay_codegen_config_hash(r.config);
    };
    // The count is fed before the entries, so two equal entries give 2, 1, 1 and a single one
    // gives 1, 1.
    EXPECT_NE(batch_hash("[\"1\", \"1\"]"), batch_hash("[\"1\"]"));
    EXPECT_EQ(batch_hash("[\"2\", \"1\"]"), batch_hash("[\"1\", \"2\"]"));
}

namespace {

// The hash's feed written out step by step from the rules, separately from the
// product's own walker: FNV-1a from 0x8fa669a6 over little-endian words.
class ReferenceHash {
public:
    // Collects the whole feed in bytes_ and hashes it at the end; clearing first lets one object
    // serve many configs. Blocks guarded by an empty() check feed nothing for an empty list, while
    // the others still feed their tag and a zero count. Moving a block, or adding or dropping such
    // a guard, changes the expected hash.
    uint32_t of(const LumivaneV4::GameConfig& c)
    {
        bytes_.clear();
        // Drops the segment bits, so 0x80012008 and 0x00012008 feed the same word. Only some
        // record lists use it; the others, and everything that goes through list(), feed the
        // address as written.
        const auto phys = [](uint32_t a) { return a & 0x1FFFFFFFu; };
        list("sprite_tag_funcs", c.ws_sprite_tag_funcs);
        list("mod_function_entry_funcs", c.mod_function_entry_funcs);
        if (!c.ws_packed_x_sites.empty()) {
            auto v = c.ws_packed_x_sites;
            // The address is the only key, so records at one physical address keep their config
            // order, which a plain sort would not promise. The three records of every_input come
            // out as 0x12004/2, 0x12008/1, 0x12008/5.
            std::stable_sort(v.begin(), v.end(), [&](auto& a, auto& b) { return phys(a.address) < phys(b.address); });
            tag("cull_packed_x");
            u32(uint32_t(v.size()));
            for (const auto& s : v) {
                u32(phys(s.address));
                u32(s.expected);
            }
        }
        if (!c.ws_masked_reject_sites.empty()) {
            auto v = c.ws_masked_reject_sites;
            std::stable_sort(v.begin(), v.end(), [&](auto& a, auto& b) { return phys(a.address) < phys(b.address); });
            tag("cull_masked_reject");
            u32(uint32_t(v.size()));
            for (const auto& s : v) {
                u32(phys(s.address));
                u32(s.expected);
                u32(s.reject_mask);
            }
        }
        if (!c.mod_instruction_sites.empty()) list("mod_instruction_sites", c.mod_instruction_sites);
        if (!c.mod_immediate_sites.empty()) {
            auto v = c.mod_immediate_sites;
            // Group and values are not part of the key: records equal in address and expected word
            // stay in config order. In every_input the order becomes 0x13FFC/5, 0x14000/8,
            // 0x14000/9.
            std::stable_sort(v.begin(), v.end(), [&](auto& a, auto& b) {
                return std::make_pair(phys(a.address), a.expected) < std::make_pair(phys(b.address), b.expected);
            });
            tag("mod_immediate_sites");
            u32(uint32_t(v.size()));
            for (const auto& s : v) {
                u32(phys(s.address));
                u32(s.expected);
                u32(s.group);
                // The length goes in front of the values, so the end of one record cannot be read
                // as the start of the next. Each 16-bit value takes a full four-byte word.
                u32(uint32_t(s.values.size()));
                for (uint16_t x : s.values) u32(x);
            }
        }
        list("cull_bias", c.ws_cull_bias_sites);
        if (!c.ws_cull_bias_lower_sites.empty()) list("cull_bias_lower", c.ws_cull_bias_lower_sites);
        list("cull_range", c.ws_cull_range_sites);
        list("cull_a1", c.ws_cull_a1_sites);
        list("cull_screen_x", c.ws_cull_screen_x_sites);
        list("cull_slti", c.ws_cull_slti_sites);
        list("cull_slti_lower", c.ws_cull_slti_lower_sites);
        list("cull_bltz", c.ws_cull_bltz_sites);
        list("cull_negsub", c.ws_cull_negsub_sites);
        list("cull_vxrange", c.ws_cull_vxrange_sites);
        list("cull_depth", c.ws_cull_depth_sites);
        list("cull_plane_nx", c.ws_cull_plane_nx_sites);
        list("cull_xclip_load", c.ws_cull_xclip_load_sites);
        list("cull_nclip_keep", c.ws_cull_nclip_keep_sites);
        list("cull_nclip_exact", c.ws_cull_nclip_exact_sites);
        list("cull_branch_keep", c.ws_cull_branch_keep_sites);
        // The immediates are treated like address lists: sorted, with repeats dropped.
        list("cull_w_imms", c.ws_cull_screen_w_imms);
        list("cull_h_imms", c.ws_cull_screen_h_imms);
        list("backdrop_x", c.ws_backdrop_x_sites);
        list("backdrop_unsquash", c.ws_backdrop_unsquash_funcs);
        if (!c.ws_cull_bgez_sites.empty()) list("cull_bgez", c.ws_cull_bgez_sites);
        if (!c.ws_cull_clip_edge_x_load_sites.empty()) {
            list("cull_clip_edge_x_load", c.ws_cull_clip_edge_x_load_sites);
            // An explicit width wins, then the first screen-width immediate, then 320. The
            // immediate is the first as written in the config, not the smallest: with the list
            // from every_input it is 0x800107D8, although list() feeds 0x80010790 first. The word
            // is fed only when there are clip-edge sites.
            u32(c.ws_cull_clip_edge_width != 0      ? uint32_t(c.ws_cull_clip_edge_width)
                : !c.ws_cull_screen_w_imms.empty() ? c.ws_cull_screen_w_imms[0]
                                                   : 320u);
        }
        if (!c.netplay_local_viewport_width_sites.empty())
            list("local_viewport_width", c.netplay_local_viewport_width_sites);
        tag("flags");
        // The words after this tag have no count, so their order alone tells them apart. The two
        // switches widen to 0 or 1.
        u32(c.ws_cull_auto_screen_x);
        u32(c.ws_cull_auto_backdrop);
        u32(c.ws_bg2d_init_func);
        // A negative guard wraps to its two's complement word: -3 is fed as 0xFFFFFFFD.
        u32(uint32_t(c.ws_cull_guard_pixels));
        u32(uint32_t(c.ws_cull_activation_guard_pixels));
        {
            auto v = c.ws_signed_x_bound_sites;
            // The full address is the key here, so 0x00016000 sorts ahead of 0x80016000 whatever
            // its expected word is; the two records at 0x80016000 are then ordered by expected
            // word, 1 before 2.
            std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) {
                return std::make_pair(a.address, a.expected) < std::make_pair(b.address, b.expected);
            });
            tag("signed_x_bounds");
            u32(uint32_t(v.size()));
            for (const auto& s : v) {
                u32(s.address);
                u32(s.expected);
            }
        }
        {
            auto v = c.ws_cull_keep_sites;
            // All three fed fields are in the key, so records that tie are identical and their
            // order cannot show. In every_input two records differ in the result alone, and 0 goes
            // before 1.
            std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) {
                return std::make_tuple(a.address, a.expected, a.result) <
                       std::make_tuple(b.address, b.expected, b.result);
            });
            tag("cull_keep");
            u32(uint32_t(v.size()));
            for (const auto& s : v) {
                u32(s.address);
                u32(s.expected);
                u32(s.result);
            }
        }
        if (!c.ws_sxy_cull_sites.empty()) {
            auto v = c.ws_sxy_cull_sites;
            // Sites are ordered by their first fold address only. In every_input the site b, at
            // 0x80018000, is fed before a, at 0x80018010, though a is listed first.
            std::stable_sort(v.begin(), v.end(),
                      [](auto& a, auto& b) { return a.fold_addresses[0] < b.fold_addresses[0]; });
            tag("cull_sxy");
            u32(uint32_t(v.size()));
            for (const auto& s : v) {
                u32(uint32_t(s.vertex_count));
                // Only the first vertex_count entries of the three arrays count. A site with two
                // vertices feeds nine words: the count, three for each vertex and two for the
                // consumer.
                for (int i = 0; i < s.vertex_count; ++i) {
                    u32(s.fold_addresses[i]);
                    u32(s.fold_expected[i]);
                    u32(s.vertex_regs[i]);
                }
                u32(s.consumer_address);
                u32(s.consumer_expected);
            }
        }
        if (!c.ws_cull_scale_sites.empty()) {
            auto v = c.ws_cull_scale_sites;
            // Keyed by the address as written; sites sharing one address would stay in config
            // order.
            std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) { return a.address < b.address; });
            tag("cull_scale");
            u32(uint32_t(v.size()));
            for (const auto& s : v) {
                u32(s.address);
                u32(s.expected);
                u32(s.operand);
                u32(s.half_extent);
            }
        }
        {
            auto v = c.ws_angle_sites;
            std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) {
                return std::make_pair(a.address, a.expected) < std::make_pair(b.address, b.expected);
            });
            tag("cull_angle");
            u32(uint32_t(v.size()));
            for (const auto& s : v) {
                u32(s.address);
                u32(s.expected);
            }
        }
        {
            auto v = c.ws_aspect_cone_sites;
            std::stable_sort(v.begin(), v.end(), [](auto& a, auto& b) {
                return std::make_pair(a.address, a.expected) < std::make_pair(b.address, b.expected);
            });
            tag("aspect_cone");
            // Each site below feeds eight words, with the z register before the y register. The
            // same order is used for the shared registers further down.
            u32(uint32_t(v.size()));
            for (const auto& s : v) {
                u32(s.address);
                u32(s.expected);
                u32(s.cosine_threshold);
                u32(s.object_reg);
                u32(s.x_reg);
                u32(s.z_reg);
                u32(s.y_reg);
                u32(s.queue_guard);
            }
        }
        u32(c.ws_aspect_cone_forward_addr);
        // The offsets 0, 2, 4 are the default and feed nothing at all, not even a marker. Any
        // other triple adds sixteen bytes: the marker and three words.
        if (c.ws_aspect_cone_forward_offsets[0] != 0 || c.ws_aspect_cone_forward_offsets[1] != 2 ||
            c.ws_aspect_cone_forward_offsets[2] != 4) {
            // Appended directly and not through tag(), which would add a zero byte after the four
            // letters.
            bytes_ += "SIXA";
            for (uint32_t v : c.ws_aspect_cone_forward_offsets) u32(v);
        }
        for (uint32_t v : {c.ws_aspect_cone_object_type_offset, c.ws_aspect_cone_object_reg, c.ws_aspect_cone_x_reg,
                           c.ws_aspect_cone_z_reg, c.ws_aspect_cone_y_reg, c.ws_aspect_cone_hysteresis_pixels,
                           c.ws_aspect_cone_queue_reserve})
            u32(v);
        // The three groups follow one another with neither tag nor count, so their order is what
        // keeps them apart.
        for (uint32_t v : c.ws_aspect_cone_queue_count_addrs) u32(v);
        for (uint32_t v : c.ws_aspect_cone_queue_capacities) u32(v);
        for (uint32_t v : c.ws_aspect_cone_queue_type_masks) u32(v);
        {
            auto v = c.patches;
            // Address, expected word and replacement are both the key and all that is fed, so a
            // patch's id and note cannot influence the hash through the order either. The patches
            // of every_input come out as 0x1E000/7/7, 0x1E004/1/1, 0x1E004/1/2.
            std::stable_sort(v.begin(), v.end(), [&](auto& a, auto& b) {
                return std::make_tuple(phys(a.address), a.expected, a.replacement) <
                       std::make_tuple(phys(b.address), b.expected, b.replacement);
            });
            tag("instruction_patches");
            u32(uint32_t(v.size()));
            for (const auto& p : v) {
                u32(phys(p.address));
                u32(p.expected);
                u32(p.replacement);
            }
        }
        tag("load_charge_batch");
        u32(c.load_charge_batch);
        // Not passed to list(), which would drop repeats. The entries 0x8001F008, 0x8001F000,
        // 0x8001F008 feed a count of 3 and then F000, F008, F008 in full form.
        auto batch = c.load_charge_batch_funcs;
        std::sort(batch.begin(), batch.end());
        u32(uint32_t(batch.size()));
        for (uint32_t v : batch) u32(v);
        uint32_t h = 0x8fa669a6;
        // The bytes are read as unsigned char: where char is signed, a byte such as 0x80 would be
        // sign-extended and flip the upper 24 bits too. The product wraps modulo 2^32.
        for (unsigned char b : bytes_) h = (h ^ b) * 0x01000193u;
        return h;
    }

private:
    void u32(uint32_t v)
    {
        // Shifts make the byte order independent of the host: 0x80011000 becomes 00 10 01 80.
        for (int i = 0; i < 4; ++i) bytes_ += char(v >> (8 * i));
    }
    // The terminating zero is included, so "cull_bias" is not a mere prefix of "cull_bias_lower"
    // in the feed.
    void tag(const char* s) { bytes_.append(s, std::strlen(s) + 1); }
    // Takes the vector by value, so sorting leaves the config untouched. The sort has to come
    // first because unique removes only neighbouring repeats. Addresses are not masked, so the two
    // segment forms of one address stay two entries.
    void list(const char* t, std::vector<uint32_t> v)
    {
        tag(t);
        std::sort(v.begin(), v.end());
        v.erase(std::unique(v.begin(), v.end()), v.end());
        u32(uint32_t(v.size()));
        for (uint32_t x : v) u32(x);
    }
    // The feed gathered so far, as raw bytes; it may contain zeros, so its length comes from the
    // string and not from a terminator.
    std::string bytes_;
};

// Every input the hash takes, each with values of its own: lists out of order
// and with repeats, addresses in both segment forms, records to be sorted.
LumivaneV4::GameConfig every_input()
{
    LumivaneV4::GameConfig c;
    uint32_t next = 0x80011000;
    // The counter steps down and is shared by all the lists, so each list is in descending order
    // and no two lists share a value. The first is 0x80010FDC, 0x80010FB8, 0x80010F94, 0x80010FDC,
    // which feeds a count of 3 and the values in rising order. n must be at least 1 for the
    // repeat.
    auto words = [&](size_t n) {
        std::vector<uint32_t> v;
        for (size_t i = 0; i < n; ++i) v.push_back(next -= 0x24);
        v.push_back(v.front());  // a repeat
        return v;
    };
    for (auto* list : {&c.ws_sprite_tag_funcs, &c.mod_function_entry_funcs, &c.mod_instruction_sites,
                       &c.ws_cull_bias_sites, &c.ws_cull_bias_lower_sites, &c.ws_cull_range_sites,
                       &c.ws_cull_a1_sites, &c.ws_cull_screen_x_sites, &c.ws_cull_slti_sites,
                       &c.ws_cull_slti_lower_sites, &c.ws_cull_bltz_sites, &c.ws_cull_negsub_sites,
                       &c.ws_cull_vxrange_sites, &c.ws_cull_depth_sites, &c.ws_cull_plane_nx_sites,
                       &c.ws_cull_xclip_load_sites, &c.ws_cull_nclip_keep_sites, &c.ws_cull_nclip_exact_sites,
                       &c.ws_cull_branch_keep_sites, &c.ws_cull_screen_w_imms, &c.ws_cull_screen_h_imms,
                       &c.ws_backdrop_x_sites, &c.ws_backdrop_unsquash_funcs, &c.ws_cull_bgez_sites,
                       &c.ws_cull_clip_edge_x_load_sites, &c.netplay_local_viewport_width_sites})
        *list = words(3);
    c.ws_packed_x_sites = {{0x80012008, 1}, {0x00012004, 2}, {0x00012008, 5}};  // the last two in order of entry
    c.ws_masked_reject_sites = {{0x80013008, 3, 0xF0}, {0x00013004, 4, 0x0F}};
    // The record with no values checks that a zero length is still fed, and 0xFFFF that the values
    // are widened without a sign.
    c.mod_immediate_sites = {{0x80014000, 9, 2, {7, 0xFFFF}}, {0x00014000, 8, 1, {}}, {0x00013FFC, 5, 3, {1}}};
    c.ws_cull_clip_edge_width = 368;
    c.ws_cull_auto_screen_x = true;
    c.ws_cull_auto_backdrop = false;
    c.ws_bg2d_init_func = 0x80015000;
    c.ws_cull_guard_pixels = -3;
    c.ws_cull_activation_guard_pixels = 17;
    c.ws_signed_x_bound_sites = {{0x80016000, 2}, {0x80016000, 1}, {0x00016000, 5}};
    c.ws_cull_keep_sites = {{0x80017000, 1, 1}, {0x80017000, 1, 0}, {0x80016FFC, 9, 0}};
    LumivaneV4::WidescreenSxyCullSite a, b;
    a.vertex_count = 2;
    a.fold_addresses = {0x80018010, 0x80018014};
    a.fold_expected = {11, 12};
    a.vertex_regs = {4, 5};
    a.consumer_address = 0x80018020;
    a.consumer_expected = 13;
    b.vertex_count = 1;
    b.fold_addresses = {0x80018000, 0x1};
    b.fold_expected = {21, 0x2};
    b.vertex_regs = {6, 0x3};  // past the count: not fed
    b.consumer_address = 0x80018030;
    b.consumer_expected = 23;
    c.ws_sxy_cull_sites = {a, b};
    c.ws_cull_scale_sites = {{0x80019008, 1, 1, 8}, {0x80019000, 2, 0, 16}};
    c.ws_angle_sites = {{0x8001A000, 2}, {0x8001A000, 1}};
    // The register numbers all differ, so feeding two of them in swapped order would change the
    // hash.
    LumivaneV4::WidescreenAspectConeSite cone1{0x8001B004, 1, 0x3F00, 4, 5, 6, 7, false};
    LumivaneV4::WidescreenAspectConeSite cone2{0x8001B000, 2, 0x3E00, 8, 9, 10, 11, true};
    c.ws_aspect_cone_sites = {cone1, cone2};
    c.ws_aspect_cone_forward_addr = 0x8001C000;
    // Differs from the default 0, 2, 4, so the marked block of offsets is part of the full feed.
    c.ws_aspect_cone_forward_offsets = {4, 2, 0};
    c.ws_aspect_cone_object_type_offset = 0x31;
    c.ws_aspect_cone_object_reg = 16;
    c.ws_aspect_cone_x_reg = 17;
    c.ws_aspect_cone_z_reg = 18;
    c.ws_aspect_cone_y_reg = 19;
    c.ws_aspect_cone_hysteresis_pixels = 6;
    c.ws_aspect_cone_queue_reserve = 2;
    c.ws_aspect_cone_queue_count_addrs = {0x8001D000, 0x8001D004, 0x8001D008};
    c.ws_aspect_cone_queue_capacities = {32, 64, 16};
    c.ws_aspect_cone_queue_type_masks = {0x1, 0x6, 0x18};
    c.patches = {{"b", 0x8001E004, 1, 2, "n"}, {"a", 0x0001E004, 1, 1, ""}, {"c", 0x0001E000, 7, 7, ""}};
    c.load_charge_batch = true;
    c.load_charge_batch_funcs = {0x8001F008, 0x8001F000, 0x8001F008};
    return c;
}

}  // namespace

// The whole feed compared with the reference, for every input filled and for
// each of the shapes that change what is fed: the conditional lists empty, the
// clip-edge width from its three sources, the default forward offsets.
TEST(CodegenConfigHash, EveryInputIsFedInItsPlaceAndForm)
{
    ReferenceHash reference;
    const LumivaneV4::GameConfig full = every_input();
    // Kept to show after the call that hashing did not sort or shorten the lists it was given.
    const LumivaneV4::GameConfig copy = full;
    EXPECT_EQ(LumivaneV4::overlay_codegen_config_hash(full), reference.of(full));
    EXPECT_EQ(full.ws_sprite_tag_funcs, copy.ws_sprite_tag_funcs) << "the caller's lists are left as they were";
    EXPECT_EQ(full.load_charge_batch_funcs, copy.load_charge_batch_funcs);

    std::vector<std::pair<const char*, LumivaneV4::GameConfig>> shapes;
    // Each shape starts from a fresh copy of the full config, so edits do not add up from one
    // shape to the next.
    auto shape = [&](const char* name, auto edit) {
        LumivaneV4::GameConfig c = full;
        edit(c);
        shapes.emplace_back(name, c);
    };
    // These are exactly the lists whose whole block disappears when empty. Clearing the clip-edge
    // list also removes the width word, though the width itself is still set.
    shape("conditional lists empty", [](LumivaneV4::GameConfig& c) {
        c.ws_packed_x_sites.clear();
        c.ws_masked_reject_sites.clear();
        c.mod_instruction_sites.clear();
        c.mod_immediate_sites.clear();
        c.ws_cull_bias_lower_sites.clear();
        c.ws_cull_bgez_sites.clear();
        c.ws_cull_clip_edge_x_load_sites.clear();
        c.netplay_local_viewport_width_sites.clear();
        c.ws_sxy_cull_sites.clear();
        c.ws_cull_scale_sites.clear();
    });
    shape("every list empty", [](LumivaneV4::GameConfig& c) { c = LumivaneV4::GameConfig{}; });
    shape("width from the first screen immediate", [](LumivaneV4::GameConfig& c) { c.ws_cull_clip_edge_width = 0; });
    // Both earlier sources have to go to reach the built-in width, so the screen-width list is
    // also fed as empty here.
    shape("width 320", [](LumivaneV4::GameConfig& c) {
        c.ws_cull_clip_edge_width = 0;
        c.ws_cull_screen_w_imms.clear();
    });
    shape("default forward offsets", [](LumivaneV4::GameConfig& c) { c.ws_aspect_cone_forward_offsets = {0, 2, 4}; });
    // Each triple departs from 0, 2, 4 in one place, so each of the three comparisons must be
    // enough by itself to bring the offsets into the feed.
    for (const std::array<uint32_t, 3>& offsets : {std::array<uint32_t, 3>{1, 2, 4}, {0, 3, 4}, {0, 2, 5}}) {
        shape("one forward offset moved", [&](LumivaneV4::GameConfig& c) { c.ws_aspect_cone_forward_offsets = offsets; });
    }
    shape("switches the other way", [](LumivaneV4::GameConfig& c) {
        c.ws_cull_auto_screen_x = false;
        c.ws_cull_auto_backdrop = true;
        c.load_charge_batch = false;
    });
    // Starts with the full config's hash, so an edit that leaves the hash unchanged fails as well
    // as two shapes that collide. Agreement with the reference alone would not notice either.
    std::set<uint32_t> seen{LumivaneV4::overlay_codegen_config_hash(full)};
    for (const auto& [name, c] : shapes) {
        const uint32_t h = LumivaneV4::overlay_codegen_config_hash(c);
        EXPECT_EQ(h, reference.of(c)) << name;
        EXPECT_TRUE(seen.insert(h).second) << name << ": the same hash as another shape";
    }
}
