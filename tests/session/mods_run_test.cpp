// The session resolves the player's mods before the machine starts: a plan
// with errors refuses the start with its messages, a clean one lets it run.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <vector>

#include <stb/stb_image.h>

#include "tests/present/test_display.h"
#include "tests/session/demo_shot.h"
#include "tests/session/background_run.h"
#include "tests/session/program_run.h"

namespace {

// A copy of the program with the built boot ROM beside it, so that the mods
// folder beside it is the test's own.
std::string install(const TempTree& tree)
{
    tree.mkdir("app");
    std::filesystem::copy_file(PROGRAM_PATH, tree.path("app/brinefall_2"));
    std::filesystem::create_directory_symlink(DEMO_DISC_DIR, tree.path("app/bios"));
    return tree.path("app/brinefall_2").string();
}

ProgramResult run(const TempTree& tree, const std::string& exe)
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY PSX_EXIT_AFTER_FRAMES=3 '" + exe +
                            "' --disc '" DEMO_DISC_DIR "/demo.cue' --headless --no-launcher" + own_cards(tree) + " >'" +
                            out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}

std::string manifest(const std::string& id, const std::string& body)
{
    return "format_version = 11\nid = \"" + id + "\"\nversion = \"1.0.0\"\nname = \"N\"\n[[target]]\ngame_id = \"*\"\n"
           "[[feature]]\nid = \"f\"\nname = \"F\"\ndefault_enabled = true\n" + body;
}

}  // namespace

TEST(ModsRun, APlanWithErrorsRefusesTheStart)
{
    TempTree tree;
    const std::string exe = install(tree);
    tree.write("app/mods/installed/needs/1.0.0/manifest.toml",
               manifest("needs", "[[resource]]\nfeature = \"f\"\nid = \"rom\"\nlabel = \"R\"\nrequired = true\n"
                                 "[[dependency]]\nid = \"absent\"\n"));
    ProgramResult r = run(tree, exe);
    EXPECT_EQ(r.status, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("lumivane: cannot launch with selected mods: needs requires enabled package absent\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("lumivane: start refused (mods)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("loading BIOS"), std::string::npos) << r.out;

    // Only the dependency mended: the content error now stops it.
    tree.write("app/mods/installed/needs/1.0.0/manifest.toml",
               manifest("needs", "[[resource]]\nfeature = \"f\"\nid = \"rom\"\nlabel = \"R\"\nrequired = true\n"));
    r = run(tree, exe);
    EXPECT_NE(r.err.find("lumivane: cannot launch with selected mods: needs/f: required resource not selected: rom\n"),
              std::string::npos)
        << r.err;

    // Switched off in the player's selections, the package takes no part.
    tree.write("app/mods/state.toml", "format_version = 2\n[[feature]]\npackage_id = \"needs\"\nid = \"f\"\n"
                                      "enabled = false\n");
    r = run(tree, exe);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.err.find("cannot launch"), std::string::npos) << r.err;
    // A damaged selections file: the game starts with mods off and the message names the file.
    tree.write("app/mods/state.toml", "format_version = [");
    r = run(tree, exe);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("lumivane: mods unavailable: " + tree.path("app/mods/state.toml").string() + ": "),
              std::string::npos)
        << r.err;
}

namespace {

// The instruction pair that loads the demo's background fill command
// (GP0 fill | 0x302010): a LUI of its upper half and the ADDIU of its lower.
struct FillPair {
    uint32_t lui = 0, addiu = 0;
    std::string lui_word, addiu_word;  // little-endian hex as in memory
};

std::string le_hex(const std::string& word)
{
    return word.substr(6, 2) + word.substr(4, 2) + word.substr(2, 2) + word.substr(0, 2);
}

FillPair find_fill_pair(const TempTree& tree)
{
    FillPair p;
    const std::string listing = tree.path("demo.txt").string();
    if (std::system(("mipsel-linux-gnu-objdump -d '" DEMO_DISC_DIR "/demo.elf' > '" + listing + "'").c_str()) != 0)
        return p;
    std::istringstream in(TempTree::read(listing));
    std::string line, reg;
    while (std::getline(in, line)) {
        unsigned address = 0;
        char word[9] = {}, text[64] = {};
        if (std::sscanf(line.c_str(), " %x: %8s %63[^\n]", &address, word, text) != 3) continue;
        const std::string t = text;
        if (!p.lui && t.rfind("lui\t", 0) == 0 && t.size() > 4 && t.substr(t.find(',')) == ",0x230") {
            p.lui = address;
            p.lui_word = le_hex(word);
            reg = t.substr(4, t.find(',') - 4);
        } else if (p.lui && !p.addiu && t == "addiu\t" + reg + "," + reg + ",8208") {
            p.addiu = address;
            p.addiu_word = le_hex(word);
        }
    }
    return p;
}

std::string byte_patch(uint32_t address, const std::string& expected, const std::string& replace)
{
    return "[[patch]]\nfeature = \"f\"\ntarget = \"main_exe\"\naddress = " + std::to_string(address) +
           "\nexpected = \"" + expected + "\"\nreplace = \"" + replace + "\"\n";
}

// The background colour at the picture's lower left corner (below the bars' area).
std::vector<unsigned char> corner(const std::string& png)
{
    int w = 0, h = 0, n = 0;
    unsigned char* p = stbi_load(png.c_str(), &w, &h, &n, 3);
    std::vector<unsigned char> out;
    if (p) out.assign(p + (size_t(h - 2) * size_t(w) + 2) * 3, p + (size_t(h - 2) * size_t(w) + 2) * 3 + 3);
    stbi_image_free(p);
    return out;
}

// 0x302010 as the 15-bit frame buffer gives it back.
const std::vector<unsigned char> kBackground = {0x10, 0x21, 0x31};

ProgramResult run_described(const TempTree& tree, const std::string& exe, const std::string& env)
{
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY " + env + " '" + exe +
                            "' --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue' --headless --no-launcher" +
                            own_cards(tree) + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}

}  // namespace

TEST(ModsRun, AGuardedPatchChangesTheDemoPicture)
{
    TempTree tree;
    const std::string exe = install(tree);
    const FillPair pair = find_fill_pair(tree);
    ASSERT_TRUE(pair.lui && pair.addiu) << "fill constant not found in the demo";
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n");
    const std::string env = "PSX_EXIT_AFTER_FRAMES=200 PSX_EXIT_SHOT=shot.png";

    ProgramResult r = run_described(tree, exe, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(corner(tree.path("shot.png").string()), kBackground);

    // Fill colour 0x0000FF (red): lui reg,0x200; addiu reg,reg,0xff, each behind the bytes it replaces.
    const std::string reg_bits = pair.lui_word.substr(4, 2);  // rt of the LUI
    const std::string lui_red = "0002" + reg_bits + "3c";
    const std::string addiu_red = "ff00" + pair.addiu_word.substr(4, 4);
    tree.write("app/mods/installed/red/1.0.0/manifest.toml",
               manifest("red", byte_patch(pair.lui, pair.lui_word, lui_red) +
                                   byte_patch(pair.addiu, pair.addiu_word, addiu_red)));
    r = run_described(tree, exe, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("lumivane: applied mod plan "), std::string::npos) << r.out;
    EXPECT_EQ(corner(tree.path("shot.png").string()), (std::vector<unsigned char>{0xFF, 0x00, 0x00}));

    // A guard that does not match the program: it boots unmodified and says so.
    tree.write("app/mods/installed/red/1.0.0/manifest.toml",
               manifest("red", byte_patch(pair.lui, "00000000", lui_red)));
    r = run_described(tree, exe, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.err.find("(expected-byte guard failed; booting unmodified)"), std::string::npos) << r.err;
    EXPECT_EQ(corner(tree.path("shot.png").string()), kBackground);
}

// The game description lists the fill's low half as an immediate site; a mod's
// plugin picks its value (0x00FF: fill 0x3000FF) without touching guest RAM.
TEST(ModsRun, AModChoosesAnImmediateTheGameDescriptionListed)
{
    TempTree tree;
    const std::string exe = install(tree);
    const FillPair pair = find_fill_pair(tree);
    ASSERT_TRUE(pair.lui && pair.addiu) << "fill constant not found in the demo";
    char row[160];
    std::snprintf(row, sizeof row, "[[mod_immediate.sites]]\naddress = \"%08X\"\nexpected = \"%s\"\ngroup = 1\n"
                  "values = [255]\n", pair.addiu, le_hex(pair.addiu_word).c_str());
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n" +
                                std::string(row));
    tree.write("app/mods/installed/pick/1.0.0/manifest.toml",
               manifest("pick", "[[plugin]]\nfeature = \"f\"\nid = \"test.immediate-choice\"\n"));
    const std::string env = "LD_PRELOAD='" NATIVE_MOD_PLUGIN "' PSX_EXIT_AFTER_FRAMES=200 PSX_EXIT_SHOT=shot.png";

    ProgramResult r = run_described(tree, exe, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("test mod: immediate selector 1 -> 1\n"), std::string::npos) << r.out;
    EXPECT_EQ(corner(tree.path("shot.png").string()), (std::vector<unsigned char>{0xFF, 0x00, 0x31}));

    // Without the site the mod's choice has nothing to change.
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n");
    r = run_described(tree, exe, env);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("test mod: immediate selector 1 -> 0\n"), std::string::npos) << r.out;
    EXPECT_EQ(corner(tree.path("shot.png").string()), kBackground);
}

TEST(ModsRun, TheFastLoadModTurnsLoadAccelerationOn)
{
    TempTree tree;
    const std::string exe = install(tree);
    ProgramResult r = run(tree, exe);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("load acceleration"), std::string::npos) << r.out;

    tree.write("app/mods/installed/fast-load/1.0.0/manifest.toml",
               TempTree::read(SOURCE_DIR "/mods/packages/fast-load/manifest.toml"));
    r = run(tree, exe);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("lumivane: mod selected 4x load acceleration (0 release frames)\n"), std::string::npos)
        << r.out << r.err;

    // Switched off by the player, the plugin does not run.
    tree.write("app/mods/state.toml", "format_version = 2\n[[feature]]\npackage_id = \"fast-load\"\nid = \"fast-load\"\n"
                                      "enabled = false\n");
    r = run(tree, exe);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("load acceleration"), std::string::npos) << r.out;
}

TEST(ModsRun, ADiscFileReplacedByAPluginBootsFromTheEffectiveDisc)
{
    TempTree tree;
    const std::string exe = install(tree);
    const FillPair pair = find_fill_pair(tree);
    ASSERT_TRUE(pair.lui && pair.addiu) << "fill constant not found in the demo";
    const std::string original = tree.path("DEMO.EXE").string();
    ASSERT_EQ(std::system(("isoinfo -i '" DEMO_DISC_DIR "/demo.iso' -x '/DEMO.EXE;1' > '" + original + "'").c_str()), 0);
    std::string program = TempTree::read(original);
    ASSERT_GT(program.size(), 0x800u);
    const uint32_t load = uint32_t(uint8_t(program[0x18])) | uint32_t(uint8_t(program[0x19])) << 8 |
                          uint32_t(uint8_t(program[0x1A])) << 16 | uint32_t(uint8_t(program[0x1B])) << 24;
    // Fill colour 0x0000FF (red) in the program's own file: lui reg,0x200; addiu reg,reg,0xff.
    auto put = [&](uint32_t address, const std::string& hex) {
        for (size_t i = 0; i < 4; ++i)
            program[address - load + 0x800 + i] = char(std::stoi(hex.substr(i * 2, 2), nullptr, 16));
    };
    put(pair.lui, "0002" + pair.lui_word.substr(4, 2) + "3c");
    put(pair.addiu, "ff00" + pair.addiu_word.substr(4, 4));
    tree.write("red.exe", program);
    tree.write("app/mods/installed/disc/1.0.0/manifest.toml",
               manifest("disc", "[[plugin]]\nfeature = \"f\"\nid = \"test.replace-file\"\n"));

    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY LD_PRELOAD='" REPLACE_FILE_PLUGIN
                            "' TEST_MOD_DISC_FILE=demo.exe TEST_MOD_NEW_CONTENT='" + tree.path("red.exe").string() +
                            "' PSX_EXIT_AFTER_FRAMES=200 PSX_EXIT_SHOT=shot.png '" + exe + "' --disc '" DEMO_DISC_DIR
                            "/demo.cue' --headless --no-launcher" + own_cards(tree) + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    const std::string printed = TempTree::read(out), errors = TempTree::read(err);
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << printed << errors;
    EXPECT_NE(printed.find("test mod: replaced demo.exe: 1 at "), std::string::npos) << printed;
    EXPECT_EQ(corner(tree.path("shot.png").string()), (std::vector<unsigned char>{0xFF, 0x00, 0x00}));
}

namespace {

// The demo's pad function (its address and first instruction word, which
// guards an override) and the square's offsets it sets, as hex text.
struct PadFunction {
    std::string address, word, dx, dy;
};

PadFunction pad_function(const TempTree& tree)
{
    PadFunction f;
    const std::string listing = tree.path("demo.txt").string(), symbols = tree.path("syms.txt").string();
    if (std::system(("mipsel-linux-gnu-objdump -d '" DEMO_DISC_DIR "/demo.elf' > '" + listing + "'").c_str()) != 0 ||
        std::system(("mipsel-linux-gnu-nm '" DEMO_DISC_DIR "/demo.elf' > '" + symbols + "'").c_str()) != 0)
        return f;
    std::istringstream in(TempTree::read(listing));
    std::string line;
    while (std::getline(in, line)) {
        if (line.find("<demo_pad_frame>:") != std::string::npos) {
            const std::string address = line.substr(0, line.find(' '));
            std::getline(in, line);
            char w[9] = {};
            unsigned a = 0;
            if (std::sscanf(line.c_str(), " %x: %8s", &a, w) == 2) f.word = w, f.address = address.substr(address.size() - 8);
            break;
        }
    }
    std::istringstream syms(TempTree::read(symbols));
    while (std::getline(syms, line)) {
        const std::string value = line.substr(0, line.find(' ')), name = line.substr(line.rfind(' ') + 1);
        if (name == "demo_pad_dx") f.dx = value.substr(value.size() - 8);
        if (name == "demo_pad_dy") f.dy = value.substr(value.size() - 8);
    }
    return f;
}

}  // namespace

TEST(ModsRun, AFunctionOverrideRunsTheDemosFunctionAndChangesItsWork)
{
    TempTree tree;
    const std::string exe = install(tree);
    const PadFunction pad = pad_function(tree);
    const std::string &address = pad.address, &word = pad.word, &dx = pad.dx, &dy = pad.dy;
    ASSERT_FALSE(address.empty() || word.empty() || dx.empty() || dy.empty()) << "demo symbols not found";
    tree.write("app/mods/installed/ovr/1.0.0/manifest.toml",
               manifest("ovr", "[[plugin]]\nfeature = \"f\"\nid = \"test.override\"\n"));

    auto run_with = [&](const std::string& guard) {
        const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
        const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY LD_PRELOAD='" REPLACE_FILE_PLUGIN
                                "' TEST_MOD_OVERRIDE_AT=" + address + " TEST_MOD_OVERRIDE_GUARD=" + guard +
                                " TEST_MOD_PAD_DX=" + dx + " TEST_MOD_PAD_DY=" + dy +
                                " PSX_EXIT_AFTER_FRAMES=200 PSX_EXIT_SHOT=shot.png '" + exe + "' --disc '" DEMO_DISC_DIR
                                "/demo.cue' --headless --no-launcher" + own_cards(tree) + " >'" + out + "' 2>'" + err + "'";
        const int rc = std::system(cmd.c_str());
        return ProgramResult{WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
    };
    ProgramResult r = run_with(word);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("test mod: override ran"), std::string::npos) << r.out;
    EXPECT_EQ(corner(tree.path("shot.png").string()), (std::vector<unsigned char>{0xE7, 0xE7, 0xE7}))
        << "the square sits in the corner";

    // A guard the program does not match: the game's own function runs alone.
    r = run_with("00000000");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("test mod: override ran"), std::string::npos) << r.out;
    EXPECT_EQ(corner(tree.path("shot.png").string()), kBackground);
}

// A mod that keeps its own state across a rollback makes every replay of a
// frame differ from the one before: the self-check reports the warm
// divergence between the second and third replays and fails the window.
TEST(ModsRun, TheSelfCheckFailsAWindowWhoseReplaysAModChanges)
{
    TempTree tree;
    const std::string exe = install(tree);
    const PadFunction pad = pad_function(tree);
    ASSERT_FALSE(pad.address.empty() || pad.word.empty() || pad.dx.empty() || pad.dy.empty())
        << "demo symbols not found";
    tree.write("app/mods/installed/ovr/1.0.0/manifest.toml",
               manifest("ovr", "[[plugin]]\nfeature = \"f\"\nid = \"test.override\"\n"));
    tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                            "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n");
    tree.mkdir("cards");
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    // The first window opens at frame 900; with a span of 8 it ends within 40 frames.
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY LD_PRELOAD='" REPLACE_FILE_PLUGIN
                            "' TEST_MOD_OVERRIDE_AT=" + pad.address + " TEST_MOD_OVERRIDE_GUARD=" + pad.word +
                            " TEST_MOD_PAD_DX=" + pad.dx + " TEST_MOD_PAD_DY=" + pad.dy +
                            " TEST_MOD_OVERRIDE_BY_CALLS=1 PSX_RB_SELFCHECK=1 PSX_RB_SELFCHECK_SPAN=8"
                            " PSX_EXIT_AFTER_FRAMES=945 '" + exe + "' --headless --no-launcher --game game.toml --disc '"
                            DEMO_DISC_DIR "/demo.cue'" + own_cards(tree) + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    const std::string printed = TempTree::read(out), errors = TempTree::read(err);
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << printed << errors;
    EXPECT_NE(printed.find("test mod: override ran"), std::string::npos) << printed;
    // The mod moves the square on odd frames; the window's first frame is even and replays alike.
    EXPECT_EQ(errors.find("lumivane: selfcheck win#1 DIVERGE idx=0 "), std::string::npos) << errors;
    EXPECT_NE(errors.find("lumivane: selfcheck win#1 DIVERGE idx=1 parts=ram "), std::string::npos) << errors;
    EXPECT_NE(errors.find("lumivane: selfcheck win#1 DIVERGE idx=7 parts=ram "), std::string::npos) << errors;
    // The cold comparison is the first against the second replay only: one report.
    const size_t cold = errors.find("lumivane: selfcheck win#1 COLD idx=");
    EXPECT_NE(cold, std::string::npos) << errors;
    EXPECT_EQ(errors.find("lumivane: selfcheck win#1 COLD idx=", cold + 1), std::string::npos) << errors;
    EXPECT_NE(errors.find("lumivane: selfcheck win#1 FAIL warm-resim(#2vs#3) mismatched=7/8 first_idx=1; "
                          "cold(#1vs#2) mismatched=7/8 first_idx=1; restore-drift 7/8 (first idx=1 parts=ram"),
              std::string::npos)
        << errors;
    EXPECT_NE(errors.find(" (pass=0 fail=1)\n"), std::string::npos) << errors;
}

namespace {

// The window's picture while a pair is on show, from the debug server's
// present shot; empty when no pair was published or the shot failed.
struct WindowShot {
    int w = 0, h = 0;
    std::vector<unsigned char> rgb;
    const unsigned char* at(int x, int y) const { return &rgb[(size_t(y) * size_t(w) + size_t(x)) * 3]; }
};

WindowShot pair_on_show(const TempTree& tree, const std::string& exe, const PadFunction& pad, const char* plugin)
{
    WindowShot shot;
    const std::string id = std::string(plugin).substr(5);
    tree.write("app/mods/installed/" + id + "/1.0.0/manifest.toml",
               manifest(id, std::string("[[plugin]]\nfeature = \"f\"\nid = \"") + plugin + "\"\n"));
    const int port = debug_free_port();
    tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") + "\n[runtime]\ndebug_port = " +
                                std::to_string(port) + "\n");
    BackgroundRun run(tree, "--renderer opengl --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                      "-u PSX_HEADLESS LD_PRELOAD='" PAIR_VIEW_PLUGIN "' TEST_MOD_OVERRIDE_AT=" + pad.address +
                          " TEST_MOD_OVERRIDE_GUARD=" + pad.word,
                      exe);
    const std::string out = tree.path("stdout.txt").string();
    for (int tries = 0; tries < 1200 && run.running(); ++tries) {
        if (TempTree::read(out).find("test mod: first pair published") != std::string::npos) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // Pairs keep coming every frame; the next present shows one.
    const std::string png = tree.path("window.png").string();
    const nlohmann::json staged = request(port, "{\"cmd\":\"present_shot\",\"path\":\"window.png\"}");
    const uint32_t seq = staged.is_object() ? staged.value("seq", 0u) : 0u;
    for (int tries = 0; tries < 600 && run.running() && staged.is_object(); ++tries) {
        const nlohmann::json r = request(port, "{\"cmd\":\"present_shot_seq\"}");
        if (r.is_object() && r.value("seq", 0u) != seq) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    request(port, "{\"cmd\":\"quit\"}");
    run.stop();
    int n = 0;
    unsigned char* p = stbi_load(png.c_str(), &shot.w, &shot.h, &n, 3);
    if (!p) return WindowShot{};
    shot.rgb.assign(p, p + size_t(shot.w) * size_t(shot.h) * 3);
    stbi_image_free(p);
    return shot;
}

// Where a point (x, y) of a 320 x 240 view lies in the window: the two views
// share an 8:3 area centred in the window, the left view in its left half.
std::pair<int, int> in_window(const WindowShot& s, int view, int x, int y)
{
    int aw = s.w, ah = s.w * 3 / 8;
    if (ah > s.h) ah = s.h, aw = s.h * 8 / 3;
    const int ax = (s.w - aw) / 2, ay = (s.h - ah) / 2, half = aw / 2;
    return {ax + view * half + x * half / 320, ay + y * ah / 240};
}

bool is_colour(const unsigned char* p, int r, int g, int b)
{
    return std::abs(p[0] - r) < 24 && std::abs(p[1] - g) < 24 && std::abs(p[2] - b) < 24;
}

}  // namespace

// The test mod renders the displayed picture twice as a pair, a red square
// drawn into the left view and a blue one into the right, and switches the
// pair's presentation on: the window shows both views side by side.
TEST(ModsRun, StereoAndLocalPairsSwitchedOnByAModShowTwoViewsSideBySide)
{
    TestDisplay display("1280x1024x24");
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    for (const char* plugin : {"test.stereo", "test.local-pair"}) {
        TempTree tree;
        const std::string exe = install(tree);
        const PadFunction pad = pad_function(tree);
        ASSERT_FALSE(pad.address.empty() || pad.word.empty()) << "demo symbols not found";
        const WindowShot s = pair_on_show(tree, exe, pad, plugin);
        const std::string printed = TempTree::read(tree.path("stdout.txt").string());
        EXPECT_NE(printed.find(std::string("test mod: ") + (plugin[5] == 's' ? "stereo" : "local-pair") +
                               " presentation 1\n"),
                  std::string::npos)
            << plugin << "\n" << printed;
        ASSERT_GT(s.w, 0) << plugin << "\n" << printed << TempTree::read(tree.path("stderr.txt").string());
        // The red square's centre is (72, 120) of a view, the blue one's (248, 120).
        const auto [lrx, lry] = in_window(s, 0, 72, 120);
        const auto [lbx, lby] = in_window(s, 0, 248, 120);
        const auto [rrx, rry] = in_window(s, 1, 72, 120);
        const auto [rbx, rby] = in_window(s, 1, 248, 120);
        EXPECT_TRUE(is_colour(s.at(lrx, lry), 255, 0, 0)) << plugin << ": the left view has its red square";
        EXPECT_FALSE(is_colour(s.at(lbx, lby), 0, 0, 255)) << plugin << ": and not the right view's";
        EXPECT_TRUE(is_colour(s.at(rbx, rby), 0, 0, 255)) << plugin << ": the right view has its blue square";
        EXPECT_FALSE(is_colour(s.at(rrx, rry), 255, 0, 0)) << plugin << ": and not the left view's";
    }
}

// Mods reach these functions by name (dlsym) in the running program.
TEST(ModsRun, TheProgramExportsTheFunctionsModsLookUp)
{
    FILE* p = popen("nm -D --defined-only '" PROGRAM_PATH "'", "r");
    ASSERT_NE(p, nullptr);
    std::string symbols;
    char line[512];
    while (std::fgets(line, sizeof line, p)) symbols += line;
    pclose(p);
    for (const char* name : {"vr_pose_to_view", "vr_pose_to_transform", "psx_projection_create",
                             "psx_projection_replay_begin", "psx_motion_set_create", "psx_motion_apply"})
        EXPECT_NE(symbols.find(std::string(" T ") + name + "\n"), std::string::npos) << name;
}

// A game whose cycle scale is gated on a mod: only while a mod's native code
// holds the gate open does the scale apply.
TEST(ModsRun, AModOpensTheGatedCycleScale)
{
    for (const bool gate : {false, true}) {
        TempTree tree;
        const std::string exe = install(tree);
        tree.write("game.toml", TempTree::read(SOURCE_DIR "/demo/game.toml") +
                                    "\n[timing]\nguest_cycle_scale = 2\nguest_cycle_scale_gated = true\n");
        tree.write("app/mods/installed/scale/1.0.0/manifest.toml",
                   manifest("scale", std::string("[[plugin]]\nfeature = \"f\"\nid = \"test.cycle-report\"\n") +
                                         (gate ? "[[plugin]]\nfeature = \"f\"\nid = \"test.cycle-gate\"\n" : "")));
        const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
        const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY LD_PRELOAD='" NATIVE_MOD_PLUGIN
                                "' PSX_EXIT_AFTER_FRAMES=3 '" + exe + "' --game game.toml --disc '" DEMO_DISC_DIR
                                "/demo.cue' --headless --no-launcher" + own_cards(tree) + " >'" + out + "' 2>'" + err +
                                "'";
        const int rc = std::system(cmd.c_str());
        const std::string printed = TempTree::read(out), errors = TempTree::read(err);
        ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << printed << errors;
        EXPECT_NE(errors.find("[timing] guest_cycle_scale 2, mod gate ("), std::string::npos) << errors;
        EXPECT_NE(printed.find(std::string("test mod: cycle scale ") + (gate ? "2" : "1") + "\n"), std::string::npos)
            << gate << "\n" << printed;
    }
}

// A mod's native code serves the boot's reads of the demo's program from a
// resident pack: the drive takes each sector it offers only where the read
// stands and only with the disc's bytes, so the demo runs as from the disc.
TEST(ModsRun, AResidentPackFeedsTheBootTheDiscsSectors)
{
    TempTree tree;
    const std::string exe = install(tree);
    tree.write("app/mods/installed/res/1.0.0/manifest.toml",
               manifest("res", "[[plugin]]\nfeature = \"f\"\nid = \"test.resident\"\n"));
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY LD_PRELOAD='" NATIVE_MOD_PLUGIN
                            "' PSX_RESIDENT_CACHE='" + tree.path("cache").string() +
                            "' PSX_EXIT_AFTER_FRAMES=130 PSX_EXIT_SHOT=shot.png '" + exe + "' --disc '" DEMO_DISC_DIR
                            "/demo.cue' --headless --no-launcher" + own_cards(tree) + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    const std::string printed = TempTree::read(out), errors = TempTree::read(err);
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << printed << errors;
    EXPECT_NE(printed.find("test mod: resident entries found"), std::string::npos) << printed;
    EXPECT_NE(printed.find("test mod: resident sector "), std::string::npos) << "a sector was taken: " << printed;
    const DemoShot shot = compare_demo_shot(tree.path("shot.png").string(), tree.path("ref.rgb").string());
    ASSERT_TRUE(shot.loaded);
    EXPECT_GT(shot.frame, 10u);
    EXPECT_EQ(shot.differing, 0u) << "frame " << shot.frame;
}

// In a window (the pad hooks run only there) a mod's controller source holds
// Down and a mod's pad transform adds Right: the demo reads both in its pad
// word and moves its square to the lower right by its full reach.
TEST(ModsRun, AControllerSourceAndAPadTransformMoveTheDemosSquare)
{
    TestDisplay display;
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    TempTree tree;
    const std::string exe = install(tree);
    tree.write("app/mods/installed/pad/1.0.0/manifest.toml",
               manifest("pad", "[[plugin]]\nfeature = \"f\"\nid = \"test.pad-source\"\n"
                               "[[plugin]]\nfeature = \"f\"\nid = \"test.pad-transform\"\n"));
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() + "' && env -u PSX_NETPLAY -u PSX_EXIT_AFTER_MS LD_PRELOAD='"
                            NATIVE_MOD_PLUGIN "' SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_FRAMES=200 PSX_EXIT_SHOT=shot.png '" +
                            exe + "' --renderer software --disc '" DEMO_DISC_DIR "/demo.cue' --no-launcher" +
                            own_cards(tree) + " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    const std::string printed = TempTree::read(out), errors = TempTree::read(err);
    ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << printed << errors;
    EXPECT_NE(printed.find("test mod: controller source 1"), std::string::npos) << printed;
    EXPECT_NE(printed.find("test mod: pad transform 1"), std::string::npos) << printed;
    const DemoShot shot = compare_demo_shot(tree.path("shot.png").string(), tree.path("ref.rgb").string(), 100, 100);
    ASSERT_TRUE(shot.loaded);
    EXPECT_GT(shot.frame, 50u) << "long enough for the square to reach its limit";
    EXPECT_EQ(shot.differing, 0u) << "frame " << shot.frame;
}

// The README's first command has no game description: the demo's own patch
// package, switched on, cannot patch the program without its entry address,
// and the run says so once instead of silently doing nothing.
TEST(ModsRun, PatchesWithoutTheEntryAddressAreNamedOnce)
{
    TempTree tree;
    const std::string exe = install(tree);
    tree.mkdir("app/mods/bundled");
    std::filesystem::copy(std::filesystem::path(PROGRAM_PATH).parent_path() / "mods/bundled/demo-background",
                          tree.path("app/mods/bundled/demo-background"), std::filesystem::copy_options::recursive);
    tree.write("app/mods/state.toml", "format_version = 2\n[[feature]]\npackage_id = \"demo-background\"\n"
                                      "id = \"red-background\"\nenabled = true\n");
    const ProgramResult r = run(tree, exe);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const std::string line = "lumivane: mod demo-background/red-background needs the game's entry address";
    const size_t at = r.out.find(line);
    EXPECT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(line, at + 1), std::string::npos) << "once: " << r.out;
}
