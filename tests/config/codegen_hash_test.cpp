#include <cstdio>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "tests/config/game_toml_fixture.h"

namespace {

uint32_t hash_of(const std::string& sections)
{
    TempTree tree;
    const LoadedGameToml r = load_game_toml(tree, kMinimalGameToml + sections);
    EXPECT_TRUE(r.ok) << r.error;
    return LumivaneV4::overlay_codegen_config_hash(r.config);
}

const char kGolden[] =
    "mod_function_entry_funcs = [\"80010100\"]\n"
    "[[recompiler.patch]]\nid = \"p\"\naddress = \"00010000\"\nexpected = \"1\"\nreplacement = \"2\"\n"
    "[widescreen]\nsprite_tag_funcs = [\"80010010\", \"80010000\", \"80010010\"]\nsprite_anchor_addr = \"80020000\"\n"
    "[widescreen.cull]\nbias_sites = [\"80030000\"]\n";

}  // namespace

TEST(CodegenConfigHash, MatchesAnIndependentFnv1a)
{
    const std::string cmd = std::string("python3 ") + TEST_SOURCE_DIR + "/codegen_hash_golden.py";
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char line[32] = {};
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    ASSERT_EQ(pclose(p), 0);
    EXPECT_EQ(fmt::format("{:08x}\n", hash_of(kGolden)), line);
}

TEST(CodegenConfigHash, CoversCodeInputsOnly)
{
    const uint32_t base = hash_of(kGolden);
    auto edited = [&](const std::string& from, const std::string& to) {
        std::string t = kGolden;
        t.replace(t.find(from), from.size(), to);
        return hash_of(t);
    };
    // Ignored: names, order and repeats of sorted lists, patch id and note, presentation keys, runtime tables.
    EXPECT_EQ(edited("id = \"p\"", "id = \"renamed\"\nnote = \"n\""), base);
    EXPECT_EQ(edited("[\"80010010\", \"80010000\", \"80010010\"]", "[\"80010000\", \"80010010\"]"), base);
    EXPECT_EQ(edited("address = \"00010000\"", "address = \"80010000\""), base);  // patches hash physical forms
    EXPECT_EQ(hash_of(std::string(kGolden) + "offer = false\nnative_wide = false\n[video]\nrenderer = \"vulkan\"\n"),
              base);
    EXPECT_EQ(hash_of(std::string(kGolden) + "[widescreen.dome]\ncall_sites = [\"80010000\"]\n"), base);

    // Covered.
    EXPECT_NE(edited("replacement = \"2\"", "replacement = \"3\""), base);
    EXPECT_NE(edited("\"80030000\"", "\"80030004\""), base);
    EXPECT_NE(hash_of(std::string(kGolden) + "bias_lower_sites = [\"80030000\"]\n"), base);
    EXPECT_NE(hash_of(std::string(kGolden) + "guard_pixels = 1\n"), base);

    // Sites hashed as written: a KSEG form change of a keep site changes the hash.
    const std::string keep = "[[widescreen.cull.keep]]\naddress = \"80010000\"\nexpected = \"0000102A\"\nresult = 0\n";
    std::string keep_kuseg = keep;
    keep_kuseg.replace(keep_kuseg.find("80010000"), 8, "00010000");
    EXPECT_NE(hash_of(std::string(kGolden) + keep), hash_of(std::string(kGolden) + keep_kuseg));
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
    TempTree tree;
    auto batch_hash = [&](const std::string& list) {
        const LoadedGameToml r = load_game_toml(
            tree, "[game]\nname = \"x\"\nexe = \"a\"\nload_address = \"0\"\ntext_size = \"0\"\n" + batch + list + "\n");
        EXPECT_TRUE(r.ok) << r.error;
        return LumivaneV4::overlay_codegen_config_hash(r.config);
    };
    EXPECT_NE(batch_hash("[\"1\", \"1\"]"), batch_hash("[\"1\"]"));
    EXPECT_EQ(batch_hash("[\"2\", \"1\"]"), batch_hash("[\"1\", \"2\"]"));
}
