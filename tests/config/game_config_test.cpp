/*
 * Checks how a TOML game description becomes a GameConfig: which texts are refused and with which
 * message, which defaults fill absent keys, and which values come from an executable's header.
 * Most tests join kGame, kRecompiler or kBase with extra lines, pass the text to load_text, which
 * writes it into a temporary folder and loads it, and then examine the returned Loaded. Files stay
 * in a test's TempTree between loads, so a later load sees the executables and markers written
 * before it. The last tests call the helpers directly: root search, path resolution, hexadecimal
 * parsing, output stems and numeric environment switches. Those tests touch process-wide state,
 * namely the working folder, which is put back, and one environment variable, which is removed.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>

#include "config/config_paths.h"
#include "config/config_values.h"
#include "config/environment.h"
#include "config/game_config.h"
#include "tests/config/temp_tree.h"

using LumivaneV4::GameConfig;
namespace fs = std::filesystem;

namespace {

// The executable named here is not written by any test. That is no error, because load_address and
// text_size are both given and nothing has to be read from a header. The text ends inside [game],
// so keys appended straight after it still belong to that table.
const char kGame[] = R"([game]
name = "Brinefall 2"
exe = "bin/MAIN.EXE"
load_address = "80010000"
text_size = "1000"
)";
// The seeds key is the one this block cannot do without. The text ends inside [recompiler], so
// keys appended to it land there until a new table header is opened.
const char kRecompiler[] = "[recompiler]\nseeds = \"seeds.txt\"\n";
// The smallest description used here that loads without [set]. A case that appends one wrong thing
// to it therefore fails for that thing alone.
const std::string kBase = std::string(kGame) + kRecompiler;

// A description with extra [game] keys.
std::string with_game_keys(const std::string& keys)
{
    // TOML gives a key to the table opened last, so the extra keys must stand before the
    // [recompiler] header. They must also end with a newline, or that header would run into the
    // last of them.
    return kGame + keys + kRecompiler;
}

// The outcome of one load. The error text and the path are kept beside the config because messages
// quote the path, whose temporary folder is known only at run time.
struct Loaded {
    bool ok;
    GameConfig config;
    std::string error;
    std::string path;
};

// Writes the text under rel inside the tree and loads it from there. Calling it again with the
// same tree replaces the previous description, so one tree can serve many loads, while other files
// written to it remain.
Loaded load_text(const TempTree& tree, const std::string& text, const std::string& rel = "game.toml")
{
    Loaded r;
    // The temporary folder is the project: a checkout above TMPDIR must not be taken for it.
    tree.write(".gitignore", "");
    // The loader gets this same string, so a message that quotes the path can be compared with
    // r.path character for character.
    r.path = tree.write(rel, text).string();
    r.ok = LumivaneV4::try_load_game_config(r.path, r.config, r.error);
    return r;
}

// Fills each {path} marker in an expected message, so "{path}: missing" with "/t/game.toml"
// becomes "/t/game.toml: missing". A message without the marker comes back unchanged. The path
// must not contain the marker itself, because each search starts again from the front of the text.
std::string replace_path(std::string text, const std::string& path)
{
    // The 6 is the length of "{path}" and has to follow any change to the marker.
    for (size_t at; (at = text.find("{path}")) != std::string::npos;) text.replace(at, 6, path);
    return text;
}

}  // namespace

// Each description must be refused with exactly the message beside it, so rewording a message in
// the loader means changing it here too. Some cases also fix the order of checks: the patch with
// an empty id and a misaligned address is reported for its id, not for its address.
TEST(GameConfig, RejectedDescriptionsNameTheirCause)
{
    // Messages for the two undetectable header fields begin with the bare file name, and others
    // carry no file at all, so the marker appears only in those that quote the whole path.
    struct Case {
        std::string toml;
        std::string message;  // exact; {path} is the file's absolute path
    };
    const std::string base = kBase;
    // Some cases sit on a limit. Disc positions count from 1, so 3 is past the end of two discs
    // and 0 is before the start. Address 80010002 leaves 2 when divided by 4. 80010000 and
    // 00010000 share physical address 0x00010000, so the second is a duplicate. Seventeen width
    // sites, 80010000 to 80010040 in steps of 4, are one above the limit of 16. A packet range
    // from 10 to 10 is empty, so its upper end is exclusive. Scales 99 and 401 lie just outside
    // 100 to 400.
    const Case cases[] = {
        {"[other]\nx = 1\n", "{path}: missing [game] (or [program]) block"},
        {"[game]\nname = \"x\"\n[recompiler]\nseeds = \"s\"\n", "{path}: [game] missing 'exe' or 'rom' field"},
        {"[game]\nname = \"x\"\nexe = \"none.exe\"\ntext_size = \"1000\"\n[recompiler]\nseeds = \"s\"\n",
         "game.toml: missing 'load_address' in [game] and could not auto-detect from EXE header"},
        {"[game]\nname = \"x\"\nexe = \"none.exe\"\nload_address = \"80010000\"\n[recompiler]\nseeds = \"s\"\n",
         "game.toml: missing 'text_size' in [game] and could not auto-detect from EXE header"},
        {"[game]\nname = \"x\"\nexe = \"a.exe\"\nload_address = \"\"\ntext_size = \"1000\"\n",
         "config field 'game.load_address': expected hex string, got '' (no hexadecimal digits)"},
        {with_game_keys("discs = [\"a.cue\", \"b.cue\"]\nprogram_discs = [1, 1]\n"),
         "[game] program_discs must list distinct 1-based positions in [game] discs; got 1 with 2 disc(s)"},
        {with_game_keys("discs = [\"a.cue\", \"b.cue\"]\nprogram_discs = [3]\n"),
         "[game] program_discs must list distinct 1-based positions in [game] discs; got 3 with 2 disc(s)"},
        {with_game_keys("disc = \"a.cue\"\nprogram_discs = [0]\n"),
         "[game] program_discs must list distinct 1-based positions in [game] discs; got 0 with 1 disc(s)"},
        {with_game_keys("required_disc_sha256 = []\n"), "game.required_disc_sha256 must not be empty"},
        {with_game_keys("required_disc_fps = [\"" + std::string(63, 'a') + "\"]\n"),
         "game.required_disc_fps requires 64 hexadecimal characters per hash"},
        {"[game]\nname = \"x\"\nexe = \"a.exe\"\nload_address = \"80010000\"\ntext_size = \"1000\"\n",
         "{path}: missing [recompiler] block"},
        {"[game]\nname = \"x\"\nexe = \"a.exe\"\nload_address = \"80010000\"\ntext_size = \"1000\"\n[recompiler]\n",
         "{path}: [recompiler] missing 'seeds' field"},
        {base + "discovery = \"Reachable\"\n", "{path}: [recompiler].discovery must be 'whole-image' or 'reachable'"},
        {base + "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010002\"\nexpected = \"0\"\nreplacement = \"0\"\n",
         "{path}: recompiler patch 'a' address 0x80010002 is not instruction-aligned"},
        {base + "[[recompiler.patch]]\nid = \"\"\naddress = \"80010002\"\nexpected = \"0\"\nreplacement = \"0\"\n",
         "recompiler.patch.id must not be empty"},
        {base + "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010000\"\nexpected = \"0\"\nreplacement = \"0\"\n"
                "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010004\"\nexpected = \"0\"\nreplacement = \"0\"\n",
         "{path}: duplicate [[recompiler.patch]] id 'a'"},
        {base + "[[recompiler.patch]]\nid = \"a\"\naddress = \"80010000\"\nexpected = \"0\"\nreplacement = \"0\"\n"
                "[[recompiler.patch]]\nid = \"b\"\naddress = \"00010000\"\nexpected = \"0\"\nreplacement = \"0\"\n",
         "{path}: duplicate [[recompiler.patch]] physical address 0x00010000 (KUSEG/KSEG aliases are one site)"},
        {base + "mod_instruction_sites = [\"80800000\"]\n", "mod instruction site must be aligned main RAM"},
        {base + "mod_instruction_sites = [\"C0000000\"]\n", "mod instruction site must be aligned main RAM"},
        {base + "mod_instruction_sites = [\"80010002\"]\n", "mod instruction site must be aligned main RAM"},
        {base + "[netplay]\nlocal_viewport = \"horizontal\"\n",
         "[netplay] local_viewport must be \"vertical_split\", got 'horizontal'"},
        {base + "[netplay]\nlocal_viewport_aspect = \"ADAPTIVE\"\n",
         "[netplay] local_viewport_aspect requires local_viewport"},
        {base + "[netplay]\nlocal_viewport_renderer = \"projection\"\n",
         "[netplay] local_viewport_renderer requires local_viewport"},
        {base + "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"\"\n",
         "[netplay] local_viewport_renderer must be \"native_wide\" or \"projection\", got ''"},
        {base + "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"native_wide\"\n"
                "local_viewport_width_sites = [\"80010000\"]\n",
         "[netplay] local_viewport_width_sites requires projection renderer"},
        {base + "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
                "local_viewport_width_sites = [\"80010000\", \"00010000\"]\n",
         "[netplay] duplicate local_viewport_width_sites address"},
        {base + "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
                "local_viewport_width_sites = [\"A0800000\"]\n",
         "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
        {base + "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
                "local_viewport_width_sites = [\"80010000\", \"80010004\", \"80010008\", \"8001000C\", \"80010010\", \"80010014\", \"80010018\", \"8001001C\", \"80010020\", \"80010024\", \"80010028\", \"8001002C\", \"80010030\", \"80010034\", \"80010038\", \"8001003C\", \"80010040\"]\n",
         "[netplay] local_viewport_width_sites supports at most 16 sites"},
        {base + "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"projection\"\n"
                "local_viewport_width_sites = [\"80010002\"]\n",
         "[netplay] local_viewport_width_sites requires aligned main RAM addresses"},
        {base + "[netplay]\nlocal_viewport_state_addr = \"80010000\"\nlocal_viewport_state_values = [\"1\"]\n",
         "[netplay] local_viewport_state_addr requires local_viewport"},
        {base + "[netplay]\nlocal_viewport_state_values = [\"1\"]\n",
         "[netplay] local_viewport_state_addr and local_viewport_state_values must be set together"},
        {base + "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_state_addr = \"80010000\"\n"
                "local_viewport_state_values = []\n",
         "[netplay] local_viewport_state_values must not be empty"},
        {base + "[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\n",
         "{path}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
         "timer1_cache_addr must be set together"},
        {base + "[load_accel.vsync_query]\nfunc = \"1\"\n",
         "{path}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
         "timer1_cache_addr must be set together"},
        {base + "[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\ngpustat_ptr_addr = \"3\"\n"
                "timer1_ptr_addr = \"4\"\n",
         "{path}: [load_accel.vsync_query] func, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, and "
         "timer1_cache_addr must be set together"},
        {base + "[widescreen]\nsprite_tag_funcs = [\"80010000\"]\nsprite_anchor_addr = \"0\"\n",
         "{path}: [widescreen] sprite_tag_funcs requires sprite_anchor_addr"},
        {base + "[widescreen]\nauto_ui_anchor = \"Edges\"\n",
         "{path}: [widescreen] auto_ui_anchor must be \"edges\" or \"in_place\", got \"Edges\""},
        {base + "[widescreen]\nauto_ui_size = \"big\"\n",
         "{path}: [widescreen] auto_ui_size must be \"original\" or \"proportional\", got \"big\""},
        {base + "[widescreen]\ngameplay_state_addr = \"80010000\"\n",
         "{path}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        {base + "[widescreen]\nnw_left_hud_packet_lo = \"10\"\nnw_left_hud_packet_hi = \"10\"\n",
         "{path}: [widescreen] nw_left_hud_packet range is empty or reversed"},
        {base + "[netplay]\nlocal_viewport = \"vertical_split\"\nlocal_viewport_aspect = \"4:3\"\n",
         "[netplay] local_viewport_aspect must be \"16:9\", \"21:9\", \"fixed\", or \"adaptive\", got '4:3'"},
        {base + "[widescreen]\ngameplay_state_values = [\"1\"]\n",
         "{path}: [widescreen] gameplay_state_addr and gameplay_state_values must be set together"},
        {base + "[widescreen]\ngameplay_state_addr = \"80010000\"\ngameplay_state_values = []\n",
         "{path}: [widescreen] gameplay_state_values must not be empty"},
        {base + "[widescreen]\nnw_left_hud_packet_lo = \"10\"\n",
         "{path}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
        {base + "[widescreen]\nnw_left_hud_packet_hi = \"10\"\n",
         "{path}: [widescreen] nw_left_hud_packet_lo and nw_left_hud_packet_hi must be set together"},
        {base + "[widescreen]\nnw_textured_edge_scale = 99\n",
         "{path}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {base + "[widescreen]\nnw_textured_edge_scale = 401\n",
         "{path}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
        {base + "[widescreen]\nnw_textured_edge_scale = -100\n",
         "{path}: [widescreen] nw_textured_edge_scale must be 0 or in [100, 400]"},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps files of one case away from the next, so none.exe and
        // a.exe are truly absent and no header can supply a missing value.
        TempTree tree;
        const Loaded r = load_text(tree, c.toml);
        EXPECT_FALSE(r.ok) << c.toml;
        // The marker can be filled only now, since the path is not known before the load. The
        // description is printed on failure because the cases have no names of their own.
        EXPECT_EQ(r.error, replace_path(c.message, r.path)) << c.toml;
    }
}

// Failures that come from the file system or from the TOML library must also come back as false
// with a message, not as an exception that escapes the loader.
TEST(GameConfig, FileAndSyntaxErrorsAreMessagesNotCrashes)
{
    TempTree tree;
    GameConfig c;
    std::string error;
    // This file is never written, so the load has to stop before any parsing.
    const fs::path missing = tree.path("nowhere/game.toml");
    EXPECT_FALSE(LumivaneV4::try_load_game_config(missing, c, error));
    EXPECT_EQ(error, "game config not found: " + missing.string());

    // The table header lacks its closing bracket, which makes the text invalid TOML instead of a
    // valid text with wrong content.
    const Loaded broken = load_text(tree, "[game\nname = 1\n");
    EXPECT_FALSE(broken.ok);
    // Searching backwards from position 0 can match only at the very start, so a result of 0 means
    // the message begins with this prefix. What follows the prefix is the library's wording and is
    // left open.
    EXPECT_EQ(broken.error.rfind("TOML syntax error in " + broken.path + ": ", 0), 0u) << broken.error;

    // A wrong type or a missing required key is the TOML library's own error.
    const Loaded typed = load_text(tree, kBase + "[netplay]\nrequire_cue = \"yes\"\n");
    EXPECT_FALSE(typed.ok);
    // Only the presence of a message is required, because its wording belongs to the library.
    EXPECT_FALSE(typed.error.empty());
    const Loaded unnamed = load_text(tree, "[game]\nexe = \"a\"\nload_address = \"0\"\ntext_size = \"0\"\n");
    EXPECT_FALSE(unnamed.ok);
    // The text lacks [recompiler] as well as the name, so a message about the name shows that the
    // name is asked for first.
    EXPECT_NE(unnamed.error.find("name"), std::string::npos) << unnamed.error;
}

TEST(GameConfig, HeaderDetectionFromAToolchainExecutable)
{
    TempTree tree;
    // Works on a copy because the header is rewritten further down. copy_file throws if
    // sum_words.exe is not in GUEST_DIR, which fails the test at once.
    fs::copy_file(std::string(GUEST_DIR) + "/sum_words.exe", tree.path("game.exe"));
    // None of the four address keys is given, so all of them have to come from the header or from
    // a default.
    const Loaded r = load_text(tree, "[game]\nname = \"x\"\nexe = \"game.exe\"\n[recompiler]\nseeds = \"s\"\n");
    ASSERT_TRUE(r.ok) << r.error;
    const std::string raw = TempTree::read(tree.path("game.exe"));
    // Reads a little-endian word independently of the loader, so bytes 00 00 01 80 give
    // 0x80010000. Each char goes through uint8_t first, because a signed char of 0x80 would
    // otherwise widen to 0xFFFFFF80 and spoil the upper bytes.
    auto word = [&](size_t off) {
        return uint32_t(uint8_t(raw[off])) | uint32_t(uint8_t(raw[off + 1])) << 8 |
               uint32_t(uint8_t(raw[off + 2])) << 16 | uint32_t(uint8_t(raw[off + 3])) << 24;
    };
    EXPECT_EQ(r.config.load_address, 0x80010000u);
    EXPECT_EQ(r.config.entry_pc, word(0x10));
    // Adding 0xFFF and clearing the low twelve bits rounds up to a page: 0x1234 becomes 0x2233 and
    // then 0x2000, while an exact multiple such as 0x1000 stays as it is.
    EXPECT_EQ(r.config.text_size, (word(0x1C) + 0xFFFu) & ~0xFFFu);
    EXPECT_EQ(r.config.stack_base, 0x801FFFF0u);  // the toolchain leaves the word at 0x38 zero
    EXPECT_EQ(r.config.out_stem, "game");

    // A header that names the stack gives the stack base.
    std::string with_sp = raw;
    // Chosen to differ from the default 0x801FFFF0, so a loader that ignored the header word would
    // be noticed.
    const uint32_t sp = 0x801FFE00;
    // Stores the word lowest byte first, giving 00 FE 1F 80 at offsets 0x38 to 0x3B.
    for (int i = 0; i < 4; ++i) with_sp[0x38 + size_t(i)] = char(sp >> (8 * i));
    tree.write("game.exe", with_sp);
    const Loaded stack = load_text(tree, "[game]\nname = \"x\"\nexe = \"game.exe\"\n[recompiler]\nseeds = \"s\"\n");
    ASSERT_TRUE(stack.ok) << stack.error;
    EXPECT_EQ(stack.config.stack_base, sp);

    // The header's text size is rounded up to whole 4 KiB pages.
    for (const auto& [size, pages] : {std::pair<uint32_t, uint32_t>{0x1000, 0x1000}, {0x1001, 0x2000}}) {
        // Keeps the first 0x800 bytes as the header and follows them with as many zero bytes as
        // the header is about to claim, so the file's length and its stated text size agree.
        std::string exe = raw.substr(0, 0x800) + std::string(size, '\0');
        // Overwrites the size word, again lowest byte first: 0x1001 is stored as 01 10 00 00. One
        // byte over a page must give 0x2000, while exactly 0x1000 must not grow.
        for (int i = 0; i < 4; ++i) exe[0x1C + size_t(i)] = char(size >> (8 * i));
        tree.write("sized.exe", exe);
        const Loaded sized =
            load_text(tree, "[game]\nname = \"x\"\nexe = \"sized.exe\"\n[recompiler]\nseeds = \"s\"\n");
        ASSERT_TRUE(sized.ok) << sized.error;
        EXPECT_EQ(sized.config.text_size, pages) << size;
    }

    // Any one of the four keys missing is taken from the header; the three given keep their values.
    const std::pair<const char*, const char*> keys[] = {{"load_address", "80030000"},
                                                        {"entry_pc", "80040000"},
                                                        {"text_size", "2000"},
                                                        {"stack_base", "801FF000"}};
    // Each round leaves out one key and writes the other three. The value paired with the missing
    // key plays no part, since the header has to supply that one.
    for (const auto& [missing, unused] : keys) {
        std::string text = "[game]\nname = \"x\"\nexe = \"game.exe\"\n";
        for (const auto& [key, value] : keys) {
            // Comparing as std::string compares the characters; comparing the two pointers would
            // only compare addresses.
            if (std::string(key) != missing) {
                text += std::string(key) + " = \"" + value + "\"\n";
            }
        }
        const Loaded one = load_text(tree, text + "[recompiler]\nseeds = \"s\"\n");
        ASSERT_TRUE(one.ok) << one.error;
        const std::string m = missing;
        EXPECT_EQ(one.config.load_address, m == "load_address" ? 0x80010000u : 0x80030000u) << m;
        // The word lambda reads raw, while game.exe still holds the version with a stack address.
        // The two differ only in the word at 0x38, so the entry and size words are the same in
        // both.
        EXPECT_EQ(one.config.entry_pc, m == "entry_pc" ? word(0x10) : 0x80040000u) << m;
        EXPECT_EQ(one.config.text_size, m == "text_size" ? (word(0x1C) + 0xFFFu) & ~0xFFFu : 0x2000u) << m;
        // With stack_base left out, the expected value is the header's 0x801FFE00 and not the
        // default, because the patched executable is still in place.
        EXPECT_EQ(one.config.stack_base, m == "stack_base" ? sp : 0x801FF000u) << m;
    }
    // Puts the original executable back, whose stack word is zero, so the stack base checked next
    // can come only from the key.
    tree.write("game.exe", raw);

    // A present key wins over the header; an unreadable executable makes the entry the load address.
    const Loaded given = load_text(tree, "[game]\nname = \"x\"\nexe = \"game.exe\"\nentry_pc = \"80020000\"\n"
                                         "stack_base = \"801FFF00\"\n[recompiler]\nseeds = \"s\"\n");
    ASSERT_TRUE(given.ok) << given.error;
    EXPECT_EQ(given.config.entry_pc, 0x80020000u);
    EXPECT_EQ(given.config.stack_base, 0x801FFF00u);
    const Loaded noexe = load_text(tree, "[game]\nname = \"x\"\nexe = \"none.exe\"\nload_address = \"80030000\"\n"
                                         "text_size = \"1000\"\n[recompiler]\nseeds = \"s\"\n");
    // The missing executable does no harm here: the address and the size are given, and only the
    // entry has to be filled in.
    ASSERT_TRUE(noexe.ok) << noexe.error;
    EXPECT_EQ(noexe.config.entry_pc, 0x80030000u);
}

// With a [set] table, the name, the executable and the whole [recompiler] block may be absent. The
// set's title then serves as the name, and everything else falls back to a fixed default.
TEST(GameConfig, SetTableRelaxesRequirements)
{
    TempTree tree;
    const Loaded r = load_text(tree, "[set]\ntitle = \"Brinefall Set\"\n[game]\nid = \"SLUS_000.01\"\n");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.config.name, "Brinefall Set");
    EXPECT_EQ(r.config.load_address, 0x80010000u);
    EXPECT_EQ(r.config.entry_pc, 0x80010000u);
    // Zero is accepted here, whereas without [set] a size that is neither given nor detectable is
    // an error.
    EXPECT_EQ(r.config.text_size, 0u);
    EXPECT_EQ(r.config.stack_base, 0x801FFFF0u);
    EXPECT_TRUE(r.config.exe_path.empty());
    EXPECT_TRUE(r.config.seeds_path.empty());
    // The folder is placed under the project root, which is the tree's root because load_text puts
    // a .gitignore there.
    EXPECT_EQ(r.config.out_dir, tree.root() / "generated");
    EXPECT_TRUE(r.config.strict);
    EXPECT_EQ(r.config.discovery, "whole-image");
    EXPECT_EQ(r.config.players, 1u);
    EXPECT_TRUE(r.config.ws_native_wide);

    // Without "exe", "rom" names the executable and gives the output stem.
    const Loaded rom = load_text(tree, "[set]\ntitle = \"S\"\n[game]\nrom = \"roms/Game.Bin\"\n");
    ASSERT_TRUE(rom.ok) << rom.error;
    // The path is filled in although no such file was written, so naming an executable does not
    // require it to exist.
    EXPECT_EQ(rom.config.exe_path, tree.root() / "roms/Game.Bin");
    // The extension is removed whatever its case, and the rest of the name keeps its own: Game.Bin
    // gives Game.
    EXPECT_EQ(rom.config.out_stem, "Game");
}

TEST(GameConfig, GameBlockValues)
{
    TempTree tree;
    // Upper-case digits, so that the comparison below can show they are stored in lower case.
    const std::string sha(64, 'A');
    // This one text sets as many keys as possible, many to unusual but accepted values. It is
    // loaded twice: first with a [game.x] header, which must make it fail, and then without that
    // header.
    const Loaded r = load_text(
        tree, "[program]\nname = \"P\"\nid = \"SLUS_012.34\"\nregion = \"NTSC-U\"\nexe = \"bin/MAIN.EXE\"\n"
              "rom = \"roms/other.bin\"\nload_address = \" 0x80010000\"\ntext_size = \"1000\"\n"
              "players = 0\ndiscs = [\"d1.cue\", \"d2.cue\"]\ndisc = \"ignored.cue\"\ndisc_serials = [\"SLUS_012.34\", \"SLUS_012.35\"]\nprogram_discs = [2, 1]\n"
              "disc_crc = \"DEADBEEF\"\ndisc_sha1 = \"0A1b2C\"\nrequired_disc_sha256 = [\"" +
                  sha +
                  "\"]\n[game.x]\n"  // a second block is ignored: [program] is used only without [game]
                  "[recompiler]\nseeds = \"s\"\nbios_thunks = \"\"\nhot_funcs = [\"80010000\"]\n"
                  "load_charge_batch = true\nmod_instruction_sites = [\"80010000\"]\n[[recompiler.patch]]\nid = \"p\"\naddress = \"00010000\"\n"
                  "expected = \"0\"\nreplacement = \"1\"\n[load_accel.vsync_query]\nfunc = \"0\"\ncounter_addr = \"0\"\n"
                  "gpustat_ptr_addr = \"0\"\ntimer1_ptr_addr = \"0\"\ntimer1_cache_addr = \"0\"\n"
                  "event_horizon_sites = [\"80010000\", \"80010000\"]\n[netplay]\n"
                  "local_viewport = \"Vertical_Split\"\nlocal_viewport_aspect = \"ADAPTIVE\"\nrequired_leadout_lba = 0\n"
                  "required_disc_fps = [\"AB12\", \"\"]\n"
                  "[widescreen]\nnative_wide = false\nauto_ui_size = \"proportional\"\nnw_textured_edge_scale = 400\n"
                  "auto_ui_anchor = \"in_place\"\nhud_sprt_squash = true\nauto_ui_squash = true\nfull_2d = true\n"
                  "gte_game_mode = true\nprecise_nclip = true\nnw_hud_corners = true\nnw_backdrop = true\n"
                  "clear_reveal = true\nnw_flat_backdrop = true\nnw_phase_backdrop = true\n"
                  "nw_textured_edges = true\nnw_full_mirror = true\nnw_left_hud_packet_lo = \"10\"\n"
                  "nw_left_hud_packet_hi = \"20\"\n"
                  "[data_shards]\nfuncs = [\"80010010\"]\n");
    // [game.x] makes a [game] table, so [program] is ignored and [game] lacks its keys.
    EXPECT_FALSE(r.ok);

    std::string text = TempTree::read(r.path);
    // The 9 covers the eight characters of the header and its newline. The header was the only
    // thing that created a [game] table, so without it [program] is read in its place.
    text.replace(text.find("[game.x]\n"), 9, "");
    const Loaded ok = load_text(tree, text);
    // Success also shows that a load address with a leading space and 0x is accepted, and that
    // five vsync-query addresses of 0 count as set, because presence matters there and not the
    // value.
    ASSERT_TRUE(ok.ok) << ok.error;
    const GameConfig& c = ok.config;
    EXPECT_EQ(c.config_path, ok.path);
    EXPECT_EQ(c.name, "P");
    EXPECT_EQ(c.id, "SLUS_012.34");
    EXPECT_EQ(c.region, "NTSC-U");
    EXPECT_EQ(c.exe_path, tree.root() / "bin/MAIN.EXE");  // "exe" wins over "rom"
    // An explicit 0 is kept and not turned into the default of 1.
    EXPECT_EQ(c.players, 0u);
    // The list takes precedence over the single disc key, so ignored.cue must not appear as a
    // third entry.
    ASSERT_EQ(c.disc_paths.size(), 2u);
    EXPECT_EQ(c.disc_paths[0], tree.root() / "d1.cue");
    EXPECT_EQ(c.disc_serials, (std::vector<std::string>{"SLUS_012.34", "SLUS_012.35"}));
    // The order is kept as written, so the positions are not sorted.
    EXPECT_EQ(c.program_discs, (std::vector<int32_t>{2, 1}));
    EXPECT_TRUE(c.has_disc_crc);
    EXPECT_EQ(c.disc_crc, 0xDEADBEEFu);
    // Lower-cased like the other hashes, but with no demand on its length: six digits pass here,
    // while each entry of required_disc_sha256 needs 64.
    EXPECT_EQ(c.disc_sha1, "0a1b2c");
    EXPECT_EQ(c.required_disc_sha256, std::vector<std::string>{std::string(64, 'a')});
    // An empty value still counts as given and is resolved against the root. Appending an empty
    // path leaves a trailing separator, so the expected path has to be built the same way to
    // compare equal.
    EXPECT_EQ(c.bios_thunks_path, tree.root() / "");
    EXPECT_EQ(c.out_stem, "MAIN");
    // No list of batch functions was given, so switching load_charge_batch on takes over the hot
    // functions.
    EXPECT_EQ(c.load_charge_batch_funcs, std::vector<uint32_t>{0x80010000});
    ASSERT_EQ(c.patches.size(), 1u);
    // Kept as written. The reduction to a physical address serves only the duplicate check.
    EXPECT_EQ(c.patches[0].address, 0x00010000u);
    // The same site twice is kept twice; unlike patches and width sites, this list is not checked
    // for repeats.
    EXPECT_EQ(c.vsync_query_event_horizon_sites.size(), 2u);
    EXPECT_EQ(c.netplay_local_viewport, "vertical_split");
    EXPECT_EQ(c.netplay_local_viewport_aspect, "adaptive");
    // A leadout of 0 is a real requirement, so a separate flag has to tell it apart from an absent
    // key.
    EXPECT_TRUE(c.netplay_has_required_leadout_lba);
    // The [netplay] list is only lower-cased. Short and even empty entries pass, unlike those of
    // the [game] list with the same key name.
    EXPECT_EQ(c.netplay_required_disc_fps, (std::vector<std::string>{"ab12", ""}));
    EXPECT_FALSE(c.ws_native_wide);
    // The words are stored as numbers: original is 0 and proportional is 1.
    EXPECT_EQ(c.ws_auto_ui_size, 1);
    // The upper limit itself is accepted.
    EXPECT_EQ(c.ws_nw_textured_edge_scale, 400);
    // Here edges is 0 and in_place is 1.
    EXPECT_EQ(c.ws_auto_ui_anchor, 1);
    for (bool flag : {c.ws_hud_sprt_squash, c.ws_auto_ui_squash, c.ws_full_2d, c.ws_gte_game_mode, c.ws_precise_nclip,
                      c.ws_nw_hud_corners, c.ws_nw_backdrop, c.ws_clear_reveal, c.ws_nw_flat_backdrop,
                      c.ws_nw_phase_backdrop, c.ws_nw_textured_edges, c.ws_nw_full_mirror})
        EXPECT_TRUE(flag);
    EXPECT_EQ(c.data_shard_funcs, std::vector<uint32_t>{0x80010010});
    EXPECT_EQ(c.mod_instruction_sites, std::vector<uint32_t>{0x80010000});
    // The digits are read as hexadecimal without a prefix, so "10" means 16.
    EXPECT_EQ(c.ws_nw_left_hud_packet_lo, 0x10u);
    EXPECT_EQ(c.ws_nw_left_hud_packet_hi, 0x20u);

    // The gameplay gate, each accepted local-viewport aspect and a chosen output stem.
    for (const char* aspect : {"16:9", "21:9", "fixed"}) {
        // The out_stem key directly follows kBase and so belongs to [recompiler]. A given stem
        // replaces the one derived from the executable, which would have been MAIN.
        const Loaded gate = load_text(tree, kBase + "out_stem = \"Stem\"\n[netplay]\nlocal_viewport = "
                                                    "\"vertical_split\"\nlocal_viewport_aspect = \"" +
                                                    aspect +
                                                    "\"\n[widescreen]\ngameplay_state_addr = \"800A0000\"\n"
                                                    "gameplay_state_values = [\"3\", \"1F\"]\n");
        ASSERT_TRUE(gate.ok) << gate.error;
        EXPECT_EQ(gate.config.netplay_local_viewport_aspect, aspect);
        EXPECT_EQ(gate.config.ws_gameplay_state_addr, 0x800A0000u);
        // State values are hexadecimal too, so "1F" is 31, and their order is kept.
        EXPECT_EQ(gate.config.ws_gameplay_state_values, (std::vector<uint32_t>{3, 0x1F}));
        EXPECT_EQ(gate.config.out_stem, "Stem");
    }

    // An empty [widescreen] leaves every presentation flag off but native wide.
    const Loaded plain = load_text(tree, kBase + "[widescreen]\n");
    ASSERT_TRUE(plain.ok) << plain.error;
    const GameConfig& p = plain.config;
    EXPECT_TRUE(p.ws_native_wide);
    for (bool flag : {p.ws_hud_sprt_squash, p.ws_auto_ui_squash, p.ws_full_2d, p.ws_gte_game_mode, p.ws_precise_nclip,
                      p.ws_nw_hud_corners, p.ws_nw_backdrop, p.ws_clear_reveal, p.ws_nw_flat_backdrop,
                      p.ws_nw_phase_backdrop, p.ws_nw_textured_edges, p.ws_nw_full_mirror})
        EXPECT_FALSE(flag);
}

// Every [netplay] key and each of the five vsync-query addresses lands in its
// own field: distinct values show a key read into a neighbour's place.
TEST(GameConfig, NetplayAndVsyncQueryValuesReachTheirFields)
{
    TempTree tree;
    // The two width sites come from different address ranges, yet they are no duplicates: their
    // physical addresses are 0x00010000 and 0x00010004.
    const Loaded r = load_text(
        tree, kBase + "[netplay]\ncontent_negotiation = true\nrequire_cue = true\nrequired_tracks = 3\n"
                      "required_leadout_lba = 123456\nrequired_disc_fp = \"CAFE01\"\nrequired_disc_fps = [\"Ab\"]\n"
                      "local_viewport = \"vertical_split\"\nlocal_viewport_renderer = \"Projection\"\n"
                      "local_viewport_width_sites = [\"80010000\", \"00010004\"]\n"
                      "local_viewport_state_addr = \"800A0000\"\nlocal_viewport_state_values = [\"2\", \"7\"]\n"
                      "[load_accel.vsync_query]\nfunc = \"80011000\"\ncounter_addr = \"80012000\"\n"
                      "gpustat_ptr_addr = \"80013000\"\ntimer1_ptr_addr = \"80014000\"\ntimer1_cache_addr = \"80015000\"\n"
                      "event_horizon_sites = [\"80016000\"]\nevent_horizon_extra_sites = [\"80017000\", \"80018000\"]\n"
                      "event_horizon_any = true\n"
                      "[widescreen]\nsprite_tag_funcs = [\"80019000\"]\nsprite_anchor_addr = \"8001A000\"\n");
    ASSERT_TRUE(r.ok) << r.error;
    const GameConfig& c = r.config;
    EXPECT_TRUE(c.netplay_content_negotiation);
    EXPECT_TRUE(c.netplay_require_cue);
    EXPECT_EQ(c.netplay_required_tracks, 3);
    EXPECT_TRUE(c.netplay_has_required_leadout_lba);
    // Unlike the addresses, the leadout is a plain TOML integer and is read as decimal.
    EXPECT_EQ(c.netplay_required_leadout_lba, 123456u);
    EXPECT_EQ(c.netplay_required_disc_fp, "cafe01");
    EXPECT_EQ(c.netplay_required_disc_fps, std::vector<std::string>{"ab"});
    // Written with a capital letter and stored in lower case, so later code has only one spelling
    // to compare.
    EXPECT_EQ(c.netplay_local_viewport_renderer, "projection");
    // Each site keeps the form in which it was written; none is moved into the other's address
    // range.
    EXPECT_EQ(c.netplay_local_viewport_width_sites, (std::vector<uint32_t>{0x80010000, 0x00010004}));
    EXPECT_EQ(c.netplay_local_viewport_state_addr, 0x800A0000u);
    EXPECT_EQ(c.netplay_local_viewport_state_values, (std::vector<uint32_t>{2, 7}));
    EXPECT_EQ(c.vsync_query_func, 0x80011000u);
    EXPECT_EQ(c.vsync_query_counter_addr, 0x80012000u);
    EXPECT_EQ(c.vsync_query_gpustat_ptr_addr, 0x80013000u);
    EXPECT_EQ(c.vsync_query_timer1_ptr_addr, 0x80014000u);
    EXPECT_EQ(c.vsync_query_timer1_cache_addr, 0x80015000u);
    EXPECT_EQ(c.vsync_query_event_horizon_sites, std::vector<uint32_t>{0x80016000});
    EXPECT_EQ(c.vsync_query_event_horizon_extra_sites, (std::vector<uint32_t>{0x80017000, 0x80018000}));
    EXPECT_TRUE(c.vsync_query_event_horizon_any);
    EXPECT_EQ(c.ws_sprite_tag_funcs, std::vector<uint32_t>{0x80019000});
    EXPECT_EQ(c.ws_sprite_anchor_addr, 0x8001A000u);

    // Without the keys: switches off, no leadout, no tracks, the native-wide renderer word unset.
    const Loaded plain = load_text(tree, kBase + "[netplay]\nlocal_viewport = \"vertical_split\"\n[widescreen]\n");
    ASSERT_TRUE(plain.ok) << plain.error;
    EXPECT_FALSE(plain.config.netplay_content_negotiation);
    EXPECT_FALSE(plain.config.netplay_require_cue);
    EXPECT_EQ(plain.config.netplay_required_tracks, 0);
    EXPECT_FALSE(plain.config.netplay_has_required_leadout_lba);
    EXPECT_EQ(plain.config.netplay_required_leadout_lba, 0u);
    // An absent renderer stays empty and is not replaced by "native_wide", so code that reads it
    // must handle the empty string.
    EXPECT_TRUE(plain.config.netplay_local_viewport_renderer.empty());
    // Zero stands for an address that was not given, for this field and for the sprite anchor
    // below.
    EXPECT_EQ(plain.config.netplay_local_viewport_state_addr, 0u);
    EXPECT_EQ(plain.config.ws_sprite_anchor_addr, 0u);
    // A query with its five addresses and no horizon switch leaves the switch off.
    const Loaded query = load_text(tree, kBase + "[load_accel.vsync_query]\nfunc = \"1\"\ncounter_addr = \"2\"\n"
                                                 "gpustat_ptr_addr = \"3\"\ntimer1_ptr_addr = \"4\"\n"
                                                 "timer1_cache_addr = \"5\"\n");
    ASSERT_TRUE(query.ok) << query.error;
    EXPECT_EQ(query.config.vsync_query_timer1_cache_addr, 5u);
    EXPECT_FALSE(query.config.vsync_query_event_horizon_any);
    // Sixteen width sites are the most taken.
    std::string sixteen;
    // Builds 80010000 to 8001003C in steps of 4, so each site is aligned and distinct and only the
    // count is put to the test.
    for (uint32_t i = 0; i < 16; ++i) {
        // Two quotes, eight digits and the terminating zero need 11 bytes, so 16 are enough.
        char site[16];
        std::snprintf(site, sizeof site, "\"%08X\"", 0x80010000u + 4 * i);
        // The separator goes before every site except the first, which leaves no trailing comma.
        sixteen += (i ? ", " : "") + std::string(site);
    }
    const Loaded most = load_text(tree, kBase + "[netplay]\nlocal_viewport = \"vertical_split\"\n"
                                                "local_viewport_renderer = \"projection\"\n"
                                                "local_viewport_width_sites = [" + sixteen + "]\n");
    ASSERT_TRUE(most.ok) << most.error;
    EXPECT_EQ(most.config.netplay_local_viewport_width_sites.size(), 16u);
    // The native-wide renderer is accepted by name, without width sites.
    const Loaded wide = load_text(tree, kBase + "[netplay]\nlocal_viewport = \"vertical_split\"\n"
                                                "local_viewport_renderer = \"native_wide\"\n");
    ASSERT_TRUE(wide.ok) << wide.error;
    EXPECT_EQ(wide.config.netplay_local_viewport_renderer, "native_wide");
}

TEST(GameConfig, RecompilerSectionValues)
{
    TempTree tree;
    // Starts from kGame alone, because kBase already opens [recompiler] and TOML does not allow a
    // table to be defined twice.
    const Loaded r = load_text(
        tree, std::string(kGame) +
                  "[recompiler]\nseeds = \"cfg/seeds.txt\"\nbios_thunks = \"cfg/thunks.toml\"\n"
                  "bios_config = \"cfg/bios.toml\"\nout_dir = \"out/gen\"\nstrict = false\n"
                  "discovery = \"reachable\"\nhot_funcs = [\"80010000\", \"80020000\"]\n"
                  "mod_function_entry_funcs = [\"80030000\"]\nload_charge_batch = true\n"
                  "load_charge_batch_funcs = [\"80040000\"]\nmod_instruction_sites = [\"007FFFFC\", \"A0000000\"]\n"
                  "[[recompiler.patch]]\nid = \"first\"\naddress = \"80010010\"\nexpected = \"24020001\"\n"
                  "replacement = \"24020002\"\nnote = \"why\"\n"
                  "[[recompiler.patch]]\nid = \"second\"\naddress = \"A0010014\"\nexpected = \"0\"\n"
                  "replacement = \"1\"\n"
                  "[video]\noffer_vulkan = true\n");
    ASSERT_TRUE(r.ok) << r.error;
    const GameConfig& c = r.config;
    EXPECT_EQ(c.seeds_path, tree.root() / "cfg/seeds.txt");
    EXPECT_EQ(c.bios_thunks_path, tree.root() / "cfg/thunks.toml");
    EXPECT_EQ(c.bios_config_path, tree.root() / "cfg/bios.toml");
    EXPECT_EQ(c.out_dir, tree.root() / "out/gen");
    EXPECT_FALSE(c.strict);
    EXPECT_EQ(c.discovery, "reachable");
    EXPECT_EQ(c.hot_funcs, (std::vector<uint32_t>{0x80010000, 0x80020000}));
    EXPECT_EQ(c.mod_function_entry_funcs, std::vector<uint32_t>{0x80030000});
    EXPECT_TRUE(c.load_charge_batch);
    // An explicit list wins over the hot functions and is not merged with them.
    EXPECT_EQ(c.load_charge_batch_funcs, std::vector<uint32_t>{0x80040000});  // given funcs are kept
    // These are the two ends of the accepted range. 0x007FFFFC is the last aligned word below
    // 0x00800000, and A0000000 is offset 0 in another address range. The first test shows
    // 80800000, one step past the end, being refused.
    EXPECT_EQ(c.mod_instruction_sites, (std::vector<uint32_t>{0x007FFFFC, 0xA0000000}));
    EXPECT_TRUE(c.offer_vulkan);
    ASSERT_EQ(c.patches.size(), 2u);
    EXPECT_EQ(c.patches[0].id, "first");
    EXPECT_EQ(c.patches[0].address, 0x80010010u);
    EXPECT_EQ(c.patches[0].expected, 0x24020001u);
    EXPECT_EQ(c.patches[0].replacement, 0x24020002u);
    EXPECT_EQ(c.patches[0].note, "why");
    EXPECT_EQ(c.patches[1].id, "second");
    // The address keeps its A0 prefix. Its physical form 0x00010014 differs from the first patch's
    // 0x00010010, so the two may stand together.
    EXPECT_EQ(c.patches[1].address, 0xA0010014u);
    EXPECT_TRUE(c.patches[1].note.empty());

    // Without the batch switch the hot functions are not charged in batches.
    const Loaded off = load_text(tree, kBase + "hot_funcs = [\"80010000\"]\n[video]\n");
    ASSERT_TRUE(off.ok) << off.error;
    EXPECT_FALSE(off.config.load_charge_batch);
    EXPECT_TRUE(off.config.load_charge_batch_funcs.empty());
    EXPECT_FALSE(off.config.offer_vulkan);
    EXPECT_TRUE(off.config.strict);
    EXPECT_EQ(off.config.out_dir, tree.root() / "generated");

    // [load_accel] without its vsync_query table, and the anchor and size words each way.
    const Loaded accel = load_text(tree, kBase + "[load_accel]\nother = 1\n[widescreen]\nauto_ui_anchor = \"edges\"\n"
                                                 "auto_ui_size = \"original\"\nnw_textured_edge_scale = 100\n");
    ASSERT_TRUE(accel.ok) << accel.error;
    // A zero function address is how a config without a vsync query looks.
    EXPECT_EQ(accel.config.vsync_query_func, 0u);
    EXPECT_EQ(accel.config.ws_auto_ui_anchor, 0);
    EXPECT_EQ(accel.config.ws_auto_ui_size, 0);
    // The lower limit itself is accepted. Together with 99, 400 and 401 elsewhere, this fixes both
    // ends of the range.
    EXPECT_EQ(accel.config.ws_nw_textured_edge_scale, 100);
    // A vsync_query table with none of the five addresses is no query and no error.
    const Loaded none = load_text(tree, kBase + "[load_accel.vsync_query]\nevent_horizon_any = true\n");
    ASSERT_TRUE(none.ok) << none.error;
    // The description sets this switch to true, but without any address there is no query for it
    // to belong to, so it is dropped.
    EXPECT_FALSE(none.config.vsync_query_event_horizon_any);
    // These checks go back to the earlier load named off, whose text has no disc keys.
    EXPECT_FALSE(off.config.has_disc_crc);
    EXPECT_EQ(off.config.disc_crc, 0u);
    EXPECT_TRUE(off.config.disc_sha1.empty());
}

// Required hashes must be exactly 64 hexadecimal digits and are stored in lower case, so that
// hashes written in either case compare equal.
TEST(GameConfig, DiscHashesTakeEveryHexDigitAndNothingElse)
{
    TempTree tree;
    // Every hex digit of both cases, at the ends of each range, is accepted and kept in lower case.
    const std::string all = "0123456789abcdefABCDEF";
    std::string hash;
    while (hash.size() < 64) hash += all;
    // Three rounds of the 22 digits give 66 characters, and cutting to 64 drops only the final EF,
    // which the earlier rounds already contain.
    hash.resize(64);
    std::string lower = hash;
    // Converts by hand instead of calling lower_ascii, so the expected value does not depend on
    // the project's own code.
    for (char& ch : lower) {
        if (ch >= 'A' && ch <= 'F') {
            ch = char(ch - 'A' + 'a');
        }
    }
    const Loaded ok = load_text(tree, with_game_keys("required_disc_sha256 = [\"" + hash + "\"]\n" +
                                                     "required_disc_fps = [\"" + hash + "\", \"" + lower + "\"]\n"));
    ASSERT_TRUE(ok.ok) << ok.error;
    EXPECT_EQ(ok.config.required_disc_sha256, std::vector<std::string>{lower});
    // Both spellings become the same hash and both entries stay, so equal hashes are not merged.
    EXPECT_EQ(ok.config.required_disc_fps, (std::vector<std::string>{lower, lower}));

    // The characters next to each range are refused, wherever they stand.
    for (char bad : {'/', ':', '`', 'g', '@', 'G', ' '}) {
        // The slash and colon enclose 0 to 9, the backquote and g enclose a to f, and @ and G
        // enclose A to F. Trying the first and last positions shows that the check covers the
        // whole text.
        for (size_t at : {size_t(0), size_t(63)}) {
            // Filled with a valid digit at the right length, so the one replaced character is the
            // only cause of the refusal.
            std::string h(64, '9');
            h[at] = bad;
            const Loaded r = load_text(tree, with_game_keys("required_disc_sha256 = [\"" + h + "\"]\n"));
            EXPECT_FALSE(r.ok) << h;
            EXPECT_EQ(r.error, "game.required_disc_sha256 requires 64 hexadecimal characters per hash") << h;
        }
    }
    // A second, bad hash after a good one is refused too; 65 characters are refused.
    const Loaded second = load_text(
        tree, with_game_keys("required_disc_fps = [\"" + lower + "\", \"" + std::string(63, 'f') + "g\"]\n"));
    EXPECT_FALSE(second.ok);
    // One digit too many, each of them valid, so only the length can be the cause.
    const Loaded longer = load_text(tree, with_game_keys("required_disc_fps = [\"" + lower + "0\"]\n"));
    EXPECT_FALSE(longer.ok);
}

// The project root is the nearest folder above the description that holds a marker. Relative paths
// in the description are resolved against that root and not against the description's own folder.
TEST(GameConfig, ProjectRootSearch)
{
    TempTree tree;
    tree.mkdir("proj/.git");
    // The helper also leaves a .gitignore in the tree's root, but proj is nearer to the file, so
    // the search stops there.
    const Loaded r = load_text(tree, with_game_keys("disc = \"discs/game.cue\"\n"), "proj/a/b/game.toml");
    ASSERT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.config.project_root, tree.path("proj"));
    EXPECT_EQ(r.config.disc_paths.at(0), tree.path("proj/discs/game.cue"));

    tree.write("proj/a/b/licenses/lumivane-LICENSE", "");
    // The licence stands beside the file and is met at once, so it wins over the .git folder two
    // levels up.
    EXPECT_EQ(LumivaneV4::find_project_root(tree.path("proj/a/b/game.toml")), tree.path("proj/a/b"));
    // Eight folders are looked at, the file's own and seven above it: a marker in the ninth is too far.
    tree.mkdir("c/.git");
    // The search passes 7, 6, 5, 4, 3, 2 and 1 and reaches c as the eighth folder. One level
    // deeper, c would be the ninth, and the answer falls back to the file's own folder. The
    // descriptions themselves are never written, so the search does not need them to exist.
    EXPECT_EQ(LumivaneV4::find_project_root(tree.path("c/1/2/3/4/5/6/7/game.toml")), tree.path("c"));
    EXPECT_EQ(LumivaneV4::find_project_root(tree.path("c/1/2/3/4/5/6/7/8/game.toml")),
              tree.path("c/1/2/3/4/5/6/7/8"));
    // Each marker counts on its own; the licence counts only in the file's own folder.
    tree.write("m/.gitignore", "");
    tree.write("n/CMakeLists.txt", "");
    tree.mkdir("l/.git");
    tree.write("l/b/licenses/lumivane-LICENSE", "");
    EXPECT_EQ(LumivaneV4::find_project_root(tree.path("m/a/game.toml")), tree.path("m"));
    EXPECT_EQ(LumivaneV4::find_project_root(tree.path("n/a/game.toml")), tree.path("n"));
    // The licence lies in l/b while the file is in l/b/a, so it is passed over and the search goes
    // on to the .git folder in l.
    EXPECT_EQ(LumivaneV4::find_project_root(tree.path("l/b/a/game.toml")), tree.path("l"));

    // A relative file or path is taken from the working folder, and the answer is absolute.
    const fs::path was = fs::current_path();
    // The working folder belongs to the whole process, so the results are collected first and the
    // old folder is put back before they are checked.
    fs::current_path(tree.root());
    // Read back instead of using the tree's root, because the system may report the folder with
    // symbolic links resolved, and the answers are built from that form.
    const fs::path here = fs::current_path();
    const fs::path found = LumivaneV4::find_project_root("m/a/game.toml");
    const fs::path beside_root = LumivaneV4::host_resolve("rel", "a/b");
    const fs::path no_root = LumivaneV4::host_resolve("", "a");
    fs::current_path(was);
    EXPECT_EQ(found, here / "m");
    EXPECT_EQ(beside_root, here / "rel/a/b");
    EXPECT_EQ(no_root, here / "a");
    EXPECT_EQ(LumivaneV4::host_resolve("/r", "a/b"), fs::path("/r/a/b"));
    // An absolute path ignores the root altogether.
    EXPECT_EQ(LumivaneV4::host_resolve("/r", "/abs/x"), fs::path("/abs/x"));
}

TEST(ConfigValues, HexAndOutputStem)
{
    struct Hex {
        const char* text;
        uint64_t value;
    };
    // Reading skips leading spaces, takes an optional prefix in either case and stops at the first
    // character that is not a digit, so "8001zz" gives 0x8001. A minus sign wraps around in 64
    // bits, which turns -1 into all ones.
    for (const Hex& h : {Hex{"0x80010000", 0x80010000}, Hex{"80010000", 0x80010000}, Hex{"  8001zz", 0x8001},
                         Hex{"-1", ~0ull}, Hex{"0X1f", 0x1f}})
        EXPECT_EQ(LumivaneV4::parse_hex(h.text, "f"), h.value) << h.text;
    // Refused are texts with no digit at the start and a value that does not fit in 64 bits.
    for (const char* bad : {"", "zz", "1FFFFFFFFFFFFFFFF"})
        EXPECT_THROW(LumivaneV4::parse_hex(bad, "f"), std::runtime_error) << bad;
    // The characters just outside A to Z and a to z stay unchanged, and so do the two bytes of a
    // UTF-8 letter, because only ASCII capitals are converted.
    EXPECT_EQ(LumivaneV4::lower_ascii("AZaz@[`{09\xC3\x89"), "azaz@[`{09\xC3\x89");
    // An overflow's error number does not stay behind for the next value.
    EXPECT_EQ(LumivaneV4::parse_hex("10", "f"), 0x10u);

    // One known extension is removed from the end: game.bin.exe loses .exe but keeps .bin. An
    // unknown extension stays, and a bare "exe" without a dot is not an extension.
    const std::pair<const char*, const char*> stems[] = {
        {"GAME.EXE", "GAME"}, {"game.bin.exe", "game.bin"}, {"x.elf", "x.elf"}, {".exe", ""}, {"exe", "exe"}};
    for (const auto& [name, stem] : stems) EXPECT_EQ(LumivaneV4::derive_out_stem(name), stem);

    // Numeric switches take any base; an empty value keeps the default.
    const std::pair<const char*, uint32_t> numbers[] = {
        {"0x10", 16}, {"010", 8}, {"42", 42}, {"0x1A000E35C", 0xA000E35C}, {"", 0xA000E35C}};
    for (const auto& [text, value] : numbers) {
        // A leading 0x means base 16 and a leading 0 means base 8, so "010" gives 8. The value
        // 0x1A000E35C needs 33 bits; the expected 0xA000E35C is its low 32 bits and also the
        // default passed here.
        setenv("PSX_PARITY_TCB", text, 1);
        EXPECT_EQ(LumivaneV4::env_u32_or("PSX_PARITY_TCB", 0xA000E35C), value) << text;
    }
    unsetenv("PSX_PARITY_TCB");
    // Another default is passed this time, so the 7 can come only from the argument and not from a
    // value set before.
    EXPECT_EQ(LumivaneV4::env_u32_or("PSX_PARITY_TCB", 7), 7u);
}
