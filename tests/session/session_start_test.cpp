// The session's start through the real program with discs made by genisoimage:
// the disc's region chooses the video standard, and the text image guard finds
// the game's executable locally, on the disc by name, or through SYSTEM.CNF.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/config/temp_tree.h"
#include "tests/present/test_display.h"
#include "tests/session/program_run.h"
#include "tests/session/window_close.h"

namespace {

const std::string kDemoExe = DEMO_DISC_DIR "/DEMO.EXE";

// An ISO whose SYSTEM.CNF boots boot_name, a copy of the demo program stored as file_name.
std::string make_disc(const TempTree& tree, const std::string& iso, const std::string& boot_line,
                      const std::string& file_name)
{
    const std::filesystem::path dir = tree.mkdir(iso + ".tree");
    tree.write(iso + ".tree/SYSTEM.CNF", boot_line + "\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n");
    std::filesystem::copy_file(kDemoExe, dir / file_name);
    const std::string cmd = "genisoimage -quiet -V DEMO -sysid PLAYSTATION -o '" + tree.path(iso).string() + "' '" +
                            dir.string() + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0);
    return tree.path(iso).string();
}

TEST(SessionStart, TheDiscRegionChoosesTheVideoStandard)
{
    struct Case {
        const char* serial_file;
        const char* region_line;
        bool pal;
    };
    const Case cases[] = {
        {"SLES_000.01", "lumivane: disc region PAL (serial ", true},
        {"SLUS_000.01", "lumivane: disc region NTSC-U (serial ", false},
    };
    for (const Case& c : cases) {
        TempTree tree;
        const std::string disc =
            make_disc(tree, "disc.iso", std::string("BOOT = cdrom:\\") + c.serial_file + ";1", c.serial_file);
        const ProgramResult r =
            run_program(tree, "--headless --no-launcher --disc '" + disc + "'", "PSX_EXIT_AFTER_FRAMES=3");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find(c.region_line), std::string::npos) << r.out;
        EXPECT_EQ(r.out.find("lumivane: guest video standard PAL: pacing 50.00 Hz\n") != std::string::npos, c.pal)
            << c.serial_file << "\n" << r.out;
    }
}

// "(first..end, " of the guard's line for the demo's text.
std::string demo_guard_range()
{
    const uintmax_t text = std::filesystem::file_size(kDemoExe) - 2048;
    char range[64];
    std::snprintf(range, sizeof range, "(0x80010000..0x%08X, ", unsigned(0x80010000u + text));
    return range;
}

TEST(SessionStart, TheTextImageGuardFindsTheGamesExecutable)
{
    const std::string range = demo_guard_range();
    struct Case {
        const char* name;
        const char* exe;         // the game description's executable
        const char* boot_line;   // the disc's SYSTEM.CNF
        const char* disc_file;   // the executable's name on the disc
        bool local_copy;         // the executable also lies beside the description
        std::string line;
    };
    const std::string boot = "BOOT = cdrom:\\SLUS_000.01;1";  // the serial the description names
    const Case cases[] = {
        {"local", "GAME.EXE", boot.c_str(), "SLUS_000.01", true,
         std::string("lumivane: text image guard armed ") + range + "local EXE)\n"},
        {"disc by name", "bin/GAME.EXE", boot.c_str(), "GAME.EXE", false,
         std::string("lumivane: text image guard armed ") + range + "disc GAME.EXE)\n"},
        {"disc by SYSTEM.CNF", "bin/MISSING.EXE", boot.c_str(), "SLUS_000.01", false,
         std::string("lumivane: text image guard armed ") + range + "disc SLUS_000.01)\n"},
        {"neither", "bin/MISSING.EXE", boot.c_str(), "OTHER.EXE", false,
         "lumivane: WARNING: text image guard NOT armed (no local EXE, no disc boot EXE) \xE2\x80\x94 native text "
         "dispatch will be conservative\n"},
    };
    for (const Case& c : cases) {
        TempTree tree;
        const std::string disc = make_disc(tree, "disc.iso", c.boot_line, c.disc_file);
        if (c.local_copy) std::filesystem::copy_file(kDemoExe, tree.path(c.exe));
        // The temporary folder is the project: a checkout above TMPDIR must not be taken for it.
        tree.write(".gitignore", "");
        tree.write("game.toml", std::string("[game]\nname = \"Brinefall 2\"\nid = \"SLUS_000.01\"\nexe = \"") + c.exe +
                                    "\"\nload_address = \"80010000\"\ntext_size = \"90000\"\n"
                                    "[recompiler]\nseeds = \"s\"\n");
        const ProgramResult r = run_program(
            tree, "--headless --no-launcher --game game.toml --disc '" + disc + "'", "PSX_EXIT_AFTER_FRAMES=3");
        ASSERT_EQ(r.status, 0) << c.name << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(c.line), std::string::npos) << c.name << "\n" << r.out;
        // Armed once per session.
        size_t lines = 0;
        for (size_t at = r.out.find("text image guard"); at != std::string::npos;
             at = r.out.find("text image guard", at + 1))
            ++lines;
        EXPECT_EQ(lines, 1u) << c.name << "\n" << r.out;
    }
}

// Without --game, the program's own description beside it and no description
// at all both arm the guard with the demo's text at its load address.
TEST(SessionStart, AStartWithoutAGameArgumentArmsTheGuardForTheDemo)
{
    for (const bool described : {true, false}) {
        SCOPED_TRACE(described ? "described" : "undescribed");
        TempTree tree;
        const std::string program = described ? own_program(tree) : copy_program(tree).string();
        const ProgramResult r = run_program(tree, "--headless --no-launcher --disc '" DEMO_DISC_DIR "/demo.cue'",
                                            "PSX_EXIT_AFTER_FRAMES=3", program);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("lumivane: text image guard armed " + demo_guard_range() + "disc DEMO.EXE)\n"),
                  std::string::npos)
            << r.out;
        EXPECT_EQ(r.out.find("lumivane: loaded game config ") != std::string::npos, described) << r.out;
    }
}

}  // namespace

TEST(SessionStart, TheLaunchTimingRingHoldsTheStartSteps)
{
    TempTree tree;
    const std::string disc = make_disc(tree, "disc.iso", "BOOT = cdrom:\\SLUS_000.01;1", "SLUS_000.01");
    const ProgramResult r = run_program(tree, "--headless --no-launcher --disc '" + disc + "'",
                                        "PSX_EXIT_AFTER_FRAMES=1 PSX_LAUNCHER_BOOT_TIMING=1");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    // Each step's line ends with its success flag; the mods' commit steps come first.
    auto flag_of = [&](const std::string& stage) {
        const size_t at = r.err.find(" " + stage + " ");
        if (at == std::string::npos || r.err.rfind("[launch-timing] #", at) == std::string::npos) return std::string();
        return r.err.substr(r.err.find('\n', at) - 5, 5);
    };
    EXPECT_EQ(flag_of("disc_hash"), " ok=1") << "the disc was identified\n" << r.err;
    EXPECT_EQ(flag_of("runtime_commit"), " ok=1") << r.err;
    EXPECT_EQ(flag_of("resolve"), " ok=1") << r.err;
    EXPECT_EQ(flag_of("plugin_activation"), " ok=1") << r.err;
    const size_t bios = r.out.find("lumivane runtime: loading BIOS from ");
    ASSERT_NE(bios, std::string::npos) << r.out;
    EXPECT_EQ(r.out.substr(bios, r.out.find('\n', bios) - bios).find("(rematch)"), std::string::npos)
        << "a first start is no rematch\n" << r.out;
}

// The disc of a two-disc game chosen in the settings: a disc number keeps the
// player's own copy of that disc (same file name, any folder or extension) and
// takes the game's disc otherwise; without a number, the player's disc is
// numbered by its file name; without a disc the game's first one starts. A
// disc from the command line that is none of the set's keeps the settings'
// number.
TEST(SessionStart, TheSettingsDiscOfATwoDiscGame)
{
    struct Case {
        const char* name;
        const char* settings;
        bool own_copy;  // the player's image is mounted (it is the release disc, with a region)
        int selected;
        const char* args = "";
    };
    const Case cases[] = {
        {"own copy of disc 2", "[disc]\npath = \"../mine/DEMO2.iso\"\nselected = 2\n", true, 2},
        {"another disc named for disc 2", "[disc]\npath = \"../mine/My Disc 2.iso\"\nselected = 2\n", false, 2},
        {"own copy, no number", "[disc]\npath = \"../mine/DEMO2.iso\"\n", true, 2},
        {"no disc in the settings", "", false, 1},
        {"a disc of no roster place", "[disc]\nselected = 2\n", true, 2, " --disc mine/Other.iso"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        const std::filesystem::path program = copy_program(tree);
        tree.write("game.toml", "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                                "entry_pc = \"80010000\"\ntext_size = \"90000\"\ndiscs = [\"" DEMO_DISC_DIR
                                "/demo.cue\", \"" DEMO_DISC_DIR "/demo2.cue\"]\n[recompiler]\nseeds = \"s\"\n");
        tree.mkdir("mine");
        for (const char* copy : {"mine/DEMO2.iso", "mine/My Disc 2.iso", "mine/Other.iso"})
            std::filesystem::copy_file(DEMO_DISC_DIR "/demo_ntsc_u.iso", tree.path(copy));
        tree.write("bin/settings.toml", c.settings);
        const ProgramResult r = run_program(tree, std::string("--headless --no-launcher --game game.toml") + c.args,
                                            "PSX_EXIT_AFTER_FRAMES=2", program.string());
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(r.out.find("lumivane: disc region NTSC-U (serial SLUS-90001)") != std::string::npos, c.own_copy)
            << r.out;
        EXPECT_NE(r.out.find("lumivane: runtime disc roster registered=2 selected=" + std::to_string(c.selected)),
                  std::string::npos)
            << r.out;
    }
}

// The memory cards of the player's settings are made at the start where the
// settings put them, and a card the settings switch off is not made at all.
TEST(SessionStart, TheSettingsCardsAreMadeWhereTheyNameAndAnOffCardNowhere)
{
    struct Case {
        const char* settings;
        std::vector<const char*> made, not_made;
    };
    const Case cases[] = {
        {"[memcard]\ndir = \"../cards\"\ncard1 = \"../mine/one.mcd\"\nenable2 = false\n", {"mine/one.mcd"},
         {"cards/card1.mcd", "cards/card2.mcd"}},
        {"[memcard]\ndir = \"../cards\"\nenable1 = false\ncard2 = \"../mine/two.mcd\"\n", {"mine/two.mcd"},
         {"cards/card1.mcd", "cards/card2.mcd", "mine/one.mcd"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.settings);
        TempTree tree;
        const std::filesystem::path program = copy_program(tree);
        tree.mkdir("mine");
        tree.write("bin/settings.toml", c.settings);
        // The settings' own folder: a folder on the command line would take the cards' places.
        const std::string cmd = "cd '" + tree.root().string() +
                                "' && env -u PSX_EXIT_AFTER_MS -u PSX_NETPLAY PSX_EXIT_AFTER_FRAMES=2 " +
                                hang_guarded(program.string()) + " --headless --no-launcher >out.txt 2>err.txt";
        const int rc = std::system(cmd.c_str());
        ASSERT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << TempTree::read(tree.path("err.txt"));
        for (const char* card : c.made) {
            EXPECT_EQ(TempTree::read(tree.path(card)).substr(0, 2), "MC") << card;
            EXPECT_EQ(std::filesystem::file_size(tree.path(card)), 131072u) << card;
        }
        for (const char* card : c.not_made) EXPECT_FALSE(std::filesystem::exists(tree.path(card))) << card;
    }
}

// A start with no argument at all, from another folder: the cards, the key
// files and the mods' state are made beside the program, none in the working folder.
TEST(SessionStart, AStartWithoutArgumentsKeepsItsFilesBesideTheProgram)
{
    TempTree tree;
    const std::string program = own_program(tree);
    const std::filesystem::path beside = std::filesystem::path(program).parent_path();
    const std::string cmd = "cd '" + tree.root().string() +
                            "' && env -u PSX_EXIT_AFTER_MS -u PSX_NETPLAY PSX_HEADLESS=1 PSX_EXIT_AFTER_FRAMES=3 " +
                            hang_guarded(program) + " >out.txt 2>err.txt";
    const int rc = std::system(cmd.c_str());
    EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0) << TempTree::read(tree.path("err.txt"));
    EXPECT_EQ(TempTree::read(tree.path("err.txt")).find("cannot prompt"), std::string::npos)
        << "a start without a disc asks for none";
    // The BIOS phase report closes the run.
    EXPECT_NE(TempTree::read(tree.path("out.txt")).find("lumivane: bios phase: end=exit_no_game_entry frame=3 "),
              std::string::npos);
    for (const char* name : {"card1.mcd", "card2.mcd", "keybinds.ini", "input.ini", "mods/state.toml"}) {
        EXPECT_TRUE(std::filesystem::is_regular_file(beside / name)) << name;
        EXPECT_FALSE(std::filesystem::exists(tree.path(name))) << name;
    }
}

// The game window's title: the program's own, the game description's, and the
// command line's over both.
TEST(SessionStart, TheWindowTitleComesFromTheDescriptionOrTheCommandLine)
{
    TestDisplay display;
    if (!display.real_x_server()) GTEST_SKIP() << "no Xvfb";
    struct Case {
        const char* name;
        const char* runtime;  // the description's [runtime] table
        const char* args;
        const char* title;
    };
    const Case cases[] = {
        {"the program's", "", "", "Brinefall 2"},
        {"the description's", "window_title = \"Tidewater\"\n", "", "Tidewater"},
        {"the command line's", "window_title = \"Tidewater\"\n", " --window-title 'Undertow'", "Undertow"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempTree tree;
        tree.write("game.toml", std::string("[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
                                            "text_size = \"90000\"\ndiscs = [\"" DEMO_DISC_DIR "/demo.cue\"]\n"
                                            "[recompiler]\nseeds = \"s\"\n[runtime]\n") +
                                    c.runtime);
        // The run ends by itself, so a window under any other title only ends the look-out.
        auto run = std::async(std::launch::async, [&] {
            return run_program(tree, std::string("--no-launcher --renderer software --game game.toml") + c.args,
                               "-u PSX_HEADLESS SDL_AUDIODRIVER=dummy PSX_EXIT_AFTER_FRAMES=240");
        });
        std::string seen;
        while (run.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready && seen != c.title)
            for (const char* title : {"Brinefall 2", "Tidewater", "Undertow"})
                if (window_title(title) == title) seen = title;
        const ProgramResult r = run.get();
        EXPECT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_EQ(seen, c.title) << r.out;
    }
}
