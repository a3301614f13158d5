// BIOS profiles read from real files: defaults, every table, and the refusals
// with their messages.
#include <gtest/gtest.h>

#include <string>

#include "launcher/bios_profile.h"
#include "tests/config/temp_tree.h"

using LumivaneV4::load_bios_config;

namespace {

// Both base tables end in a newline, so a case can append another table by plain concatenation.
// Addresses and sizes are quoted hex text, with or without "0x": "80000" stands for 0x80000.
const std::string kProgram =
    "[program]\nname = \"SCPH-1001\"\nrom = \"bios/scph1001.bin\"\nload_address = \"BFC00000\"\ntext_size = \"80000\"\n";
const std::string kRecompiler = "[recompiler]\nseeds = \"seeds.txt\"\n";

// Loads the text as bios.toml and returns the message of the exception. A load that succeeds gives
// an empty string, which cannot begin with an expected message, so a profile that is wrongly
// accepted still fails its case.
std::string error_of(const TempTree& tree, const std::string& text)
{
    const auto path = tree.write("bios.toml", text);
    try {
        load_bios_config(path);
    } catch (const std::exception& e) {
        return e.what();
    }
    return "";
}

}  // namespace

TEST(BiosProfile, FullProfile)
{
    TempTree tree;
    // The profile is written one folder further down, in profiles/, yet project_root must come out
    // as the folder holding this empty CMakeLists.txt. The relative rom and out_dir paths are
    // expected from there too.
    tree.write("CMakeLists.txt", "");
    tree.write("bios/scph1001.bin", std::string(16, 'x'));
    // Sets nearly every key to something other than its default, so a value that was read can be
    // told from one that was filled in. Quoted numbers are hex, while bare TOML integers such as
    // table_count = 191 keep their decimal value.
    const auto path = tree.write(
        "profiles/bios.toml",
        "[program]\nname = \"SCPH-1001\"\nid = \"scph1001\"\nrom = \"bios/scph1001.bin\"\nexe = \"other.exe\"\n"
        "load_address = \"BFC00000\"\nentry_pc = \"0xBFC00100\"\ntext_size = \"80000\"\n"
        "[program.image]\nsha256 = \"AbC\"\nredistributable = true\n"
        "[game]\nname = \"ignored\"\n"
        "[recompiler]\nseeds = \"seeds.txt\"\nout_dir = \"out\"\nstrict = false\n"
        "bios_vectors = [{ ram_addr = \"A0\", index_reg = 9, table_rom_addr = \"BFC10000\", table_count = 191 }]\n"
        "[[recompiler.bios_aliases]]\nram_addr = \"500\"\ntarget_key = \"BFC00500\"\n"
        "[recompiler.address_model]\nnormalize_mask = \"1FFFFFFF\"\n"
        "[[recompiler.address_model.copy]]\nname = \"kernel\"\nrom_lo = \"BFC10000\"\nrom_hi = \"BFC20000\"\n"
        "ram_lo = \"500\"\nruntime_base = \"0\"\ndispatch_key = \"ram\"\nkernel_bless = true\n"
        "[[recompiler.install_slots]]\nram_addr = \"A0\"\n"
        "[[recompiler.install_slots]]\nram_addr = \"B0\"\nlen = \"20\"\nresume = \"none\"\n"
        "[[recompiler.install_slots]]\nram_addr = \"C0\"\nresume = \"jalr\"\n"
        "[recompiler.runtime_exports]\nshell_entry_phys = \"30000\"\ndeliver_event_ret = \"BFC04000\"\n");
    const LumivaneV4::BiosConfig c = load_bios_config(path);
    EXPECT_EQ(c.project_root, tree.root());
    EXPECT_EQ(c.name, "SCPH-1001");
    EXPECT_EQ(c.image_path, tree.path("bios/scph1001.bin")) << "rom wins over exe, from the project folder";
    EXPECT_EQ(c.load_address, 0xBFC00000u);
    EXPECT_EQ(c.entry_pc, 0xBFC00100u);
    EXPECT_EQ(c.sha256, "AbC");
    EXPECT_TRUE(c.redistributable);
    EXPECT_EQ(c.out_dir, tree.path("out"));
    EXPECT_FALSE(c.strict);
    EXPECT_EQ(c.out_stem, "scph1001");
    ASSERT_EQ(c.bios_vectors.size(), 1u);
    EXPECT_EQ(c.bios_vectors[0].table_count, 191);
    // The entry names no RAM address for its table, and an absent address reads as 0.
    EXPECT_EQ(c.bios_vectors[0].table_ram_addr, 0u);
    ASSERT_EQ(c.bios_aliases.size(), 1u);
    EXPECT_EQ(c.bios_aliases[0].target_key, 0xBFC00500u);
    ASSERT_EQ(c.address_copies.size(), 1u);
    EXPECT_TRUE(c.address_copies[0].dispatch_ram);
    EXPECT_TRUE(c.address_copies[0].kernel_bless);
    ASSERT_EQ(c.install_slots.size(), 3u);
    // The first slot gives just ram_addr, so it shows the defaults: length 0x10 and resume 0.
    // "none" maps to 2, and "jalr" maps to 0, the same value as leaving the key out.
    EXPECT_EQ(c.install_slots[0].len, 0x10u);
    EXPECT_EQ(c.install_slots[0].resume, 0);
    EXPECT_EQ(c.install_slots[1].resume, 2);
    EXPECT_EQ(c.install_slots[2].resume, 0);
    EXPECT_EQ(c.shell_entry_phys, 0x30000u);
    EXPECT_EQ(c.deliver_event_ret, 0xBFC04000u);
}

TEST(BiosProfile, Defaults)
{
    TempTree tree;
    tree.write("CMakeLists.txt", "");
    // Also covers the two fallbacks in naming: [game] stands in for [program], and exe for rom.
    const auto path = tree.write("bios.toml", "[game]\nname = \"B\"\nexe = \"roms/SCPH7502.BIN\"\n"
                                              "load_address = \"BFC00000\"\ntext_size = \"80000\"\n" + kRecompiler);
    const LumivaneV4::BiosConfig c = load_bios_config(path);
    // Without entry_pc, execution starts at the load address.
    EXPECT_EQ(c.entry_pc, c.load_address);
    EXPECT_EQ(c.sha256, "");
    EXPECT_FALSE(c.redistributable);
    EXPECT_EQ(c.out_dir, tree.path("generated"));
    EXPECT_TRUE(c.strict);
    EXPECT_EQ(c.out_stem, "SCPH7502") << "from the name as written";
}

TEST(BiosProfile, Refusals)
{
    TempTree tree;
    // error_of writes to this same path, which the expected messages quote, so the two must stay
    // in step.
    const std::string path = tree.path("bios.toml").string();
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // the message begins with it
    } cases[] = {
        {"runtime table", kProgram + kRecompiler + "[runtime]\nx = 1\n", path + ": a BIOS profile has no [runtime] block"},
        {"no program", kRecompiler, path + ": missing [program] (or [game]) block"},
        {"no image", "[program]\nname = \"B\"\nload_address = \"0\"\ntext_size = \"0\"\n" + kRecompiler,
         path + ": [program] missing 'rom' or 'exe' field"},
        {"no recompiler", kProgram, path + ": missing [recompiler] block"},
        {"no seeds", kProgram + "[recompiler]\nstrict = true\n", path + ": [recompiler] missing 'seeds' field"},
        {"mask", kProgram + kRecompiler + "[recompiler.address_model]\nnormalize_mask = \"1FFFFFFE\"\n",
         path + ": address_model.normalize_mask must be 0x1FFFFFFF"},
        {"dispatch key", kProgram + kRecompiler + "[[recompiler.address_model.copy]]\nname = \"k\"\nrom_lo = \"0\"\n"
                                                  "rom_hi = \"0\"\nram_lo = \"0\"\nruntime_base = \"0\"\ndispatch_key = \"RAM\"\n",
         path + ": address_model.copy 'k': dispatch_key must be \"ram\" or \"rom\", got 'RAM'"},
        {"resume", kProgram + kRecompiler + "[[recompiler.install_slots]]\nram_addr = \"a0\"\nresume = \"JALR\"\n",
         path + ": install_slots 0x000000A0: resume must be \"jalr\", \"fallthrough\" or \"none\", got 'JALR'"},
        {"syntax", "[program\n", "TOML syntax error in " + path + ": "},
    };
    // rfind with position 0 can match at the very start or not at all, which makes it a prefix
    // test. The rest of the message is left open, such as the parser's own detail after "TOML
    // syntax error in".
    for (const Case& c : cases) EXPECT_EQ(error_of(tree, c.text).rfind(c.error, 0), 0u) << c.name << ": " << error_of(tree, c.text);
    // error_of cannot serve here, because it creates the file before loading it. The lambda turns
    // the exception into a string, and the whole message is compared this time.
    EXPECT_EQ(std::string([&] {
                  try {
                      load_bios_config(tree.path("missing.toml"));
                  } catch (const std::exception& e) {
                      return std::string(e.what());
                  }
                  return std::string();
              }()),
              "config file not found: " + tree.path("missing.toml").string());
}
