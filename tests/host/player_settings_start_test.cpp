/*
 * Tests what a start makes of the player's files: settings.toml, the BIOS, card and disc paths,
 * and the options saved for a game. Some tests run a copy of the real program in a temporary tree
 * through the shell and check its output, exit status and files. Others call
 * host::apply_player_settings_at_start in this process and check the command line, start values,
 * session settings and globals it fills in. The game option tests take a file through configure,
 * the store hook and the save, with guest RAM between them. Much of that state belongs to the
 * process, so tests that change it put it back, reset it or set it afresh for each round.
 */
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include <gtest/gtest.h>

#include "config/game_options.h"
#include "config/session_settings.h"
#include "host/command_line.h"
#include "host/player_options.h"
#include "launcher/disc_roster.h"
#include "launcher/player_message.h"
#include "present/osd.h"
#include "present/run_mode.h"
#include "present/video_settings.h"
#include "runtime/devices/input/input.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/sio/sio.h"
#include "tests/config/temp_tree.h"

namespace fs = std::filesystem;

namespace {

const std::string kProgram = std::string(GUEST_DIR) + "/../brinefall_2";

// What one run left behind: how it ended and the whole text of its two output streams.
struct Result {
    // The exit code, or -1 when the command did not end by a normal exit.
    int status;
    std::string out, err;
};

// Runs the program from app/bin while the working directory is the tree's root, so a path taken
// beside the program and one taken from the working directory come out different. args and env go
// into the shell command unquoted: several switches or assignments can be passed at once, and a
// value with a blank needs its own quotes. The tree's paths are put in single quotes, so they must
// not contain one.
Result run_installed(const TempTree& tree, const std::string& args, const std::string& env = "")
{
    tree.write("app/.git/HEAD", "");
    tree.mkdir("app/bin");
    const fs::path exe = tree.path("app/bin/brinefall_2");
    // A second run in the same tree reuses the copy; copy_file without options fails when the
    // target exists. The files the first run made stay too, so a test can run twice on one tree.
    if (!fs::exists(exe)) fs::copy_file(kProgram, exe);
    const std::string out = tree.path("out.txt").string(), err = tree.path("err.txt").string();
    // Each redirection truncates its file, so a second run's Result holds nothing of the first
    // run's output.
    const std::string cmd = "cd '" + tree.root().string() + "' && env " + env + " '" + exe.string() + "' " + args +
                            " >'" + out + "' 2>'" + err + "'";
    const int rc = std::system(cmd.c_str());
    return {WIFEXITED(rc) ? WEXITSTATUS(rc) : -1, TempTree::read(out), TempTree::read(err)};
}

// The smallest game description these runs use. Its id gives the options file its name,
// SLUS_012.34.options, and the text ends with a complete line, so a test can append another table
// to it.
const char kGame[] = "[game]\nname = \"Brinefall 2\"\nid = \"SLUS_012.34\"\nexe = \"x.exe\"\nload_address = \"80010000\"\n"
                     "text_size = \"1000\"\n[recompiler]\nseeds = \"s\"\n";

}  // namespace

TEST(PlayerSettingsAtStart, BrokenSettingsFileIsSetAsideAndReported)
{
    TempTree tree;
    tree.write("app/game.toml", kGame);
    // The table header has no closing bracket, so the whole file fails to parse, not just this
    // table.
    tree.write("app/bin/settings.toml", "[video\nrenderer = \"vulkan\"\n");
    // The place for the broken file is already occupied, so this older one has to move to .bad.1
    // before the new one can take .bad.
    tree.write("app/bin/settings.toml.bad", "older broken file\n");
    const Result r = run_installed(tree, "--headless");
    const fs::path bad = tree.path("app/bin/settings.toml.bad");
    EXPECT_EQ(TempTree::read(bad), "[video\nrenderer = \"vulkan\"\n");
    EXPECT_EQ(TempTree::read(tree.path("app/bin/settings.toml.bad.1")), "older broken file\n");
    // The file was moved, not copied, so the next start does not meet the same error again.
    EXPECT_FALSE(fs::exists(tree.path("app/bin/settings.toml")));
    EXPECT_NE(r.err.find("Settings file ignored: settings.toml has a TOML syntax error, so ALL settings in it were "
                         "ignored this run (renderer, BIOS/disc paths, everything).\n\nThe broken file was preserved "
                         "as:\n" +
                         bad.string() + "\n\nAn earlier broken file was kept as:\n" + bad.string() + ".1"),
              std::string::npos)
        << r.err;
    // Headless: reported on standard error only, and the start goes on: without
    // --game it needs no disc, and ends at the BIOS this copy lacks.
    EXPECT_NE(r.err.find("lumivane: start refused (no_bios)"), std::string::npos) << r.err;
}

// Older broken files are kept under the first free number up to 100; with
// all 100 taken nothing is moved: the broken file stays where it is and the
// message says so.
TEST(PlayerSettingsAtStart, BrokenFileStaysWhenEveryOlderCopyPlaceIsTaken)
{
    // With 99 taken, .bad.1 to .bad.99 exist: the old .bad moves to .bad.100 and settings.toml
    // becomes .bad. With 100 taken there is no free number, so both files keep their names and
    // contents.
    for (const int taken : {99, 100}) {
        TempTree tree;
        // Just a path: no program exists there. The settings file is looked for in the folder this
        // path names.
        const std::string argv0 = tree.path("bin/brinefall_2").string();
        tree.write("bin/settings.toml", "[video\n");
        tree.write("bin/settings.toml.bad", "bad\n");
        for (int n = 1; n <= taken; ++n) tree.write("bin/settings.toml.bad." + std::to_string(n), "old\n");
        const uint8_t headless = g_headless;
        g_headless = 1;
        // The counter belongs to the process and may already have been raised by other tests, so
        // the check is on its difference: exactly one message for each start.
        const unsigned seq = s_player_message_seq;
        host::HostCommandLine cl;
        host::GameDescriptionValues game;
        host::PlayerStartValues out;
        LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
        testing::internal::CaptureStderr();
        host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
        testing::internal::GetCapturedStderr();
        g_headless = headless;
        const std::string settings_path = tree.path("bin/settings.toml").string(), bad = settings_path + ".bad";
        EXPECT_EQ(s_player_message_seq, seq + 1) << taken;
        EXPECT_EQ(s_player_message_title, "Settings file ignored") << taken;
        // Checked in both rounds: the search for a free number ends at 100 even when that one is
        // taken.
        EXPECT_FALSE(fs::exists(bad + ".101")) << taken;
        if (taken == 99) {
            EXPECT_EQ(TempTree::read(bad + ".100"), "bad\n");
            EXPECT_EQ(TempTree::read(bad), "[video\n");
            EXPECT_NE(s_player_message_text.find("The broken file was preserved as:\n" + bad +
                                                 "\n\nAn earlier broken file was kept as:\n" + bad + ".100"),
                      std::string::npos)
                << s_player_message_text;
            continue;
        }
        EXPECT_EQ(TempTree::read(settings_path), "[video\n");
        EXPECT_EQ(TempTree::read(bad), "bad\n");
        EXPECT_NE(s_player_message_text.find("The broken file was left at:\n" + settings_path +
                                             "\n\nFix the syntax error"),
                  std::string::npos)
            << s_player_message_text;
        // No older copy was moved, so the message must not claim that one was.
        EXPECT_EQ(s_player_message_text.find("An earlier broken file"), std::string::npos) << s_player_message_text;
    }
}

// The player's BIOS file from settings.toml is taken beside the program when
// the command line names none.
TEST(PlayerSettingsAtStart, SettingsBiosPathIsUsedBesideTheProgram)
{
    TempTree tree;
    tree.write("app/game.toml", kGame);
    tree.write("app/bin/settings.toml", "settings_format = 2\n[bios]\npath = \"nosuch/BIOS.BIN\"\n");
    // The run starts in the tree's root, so app/bin in the reported path shows that the relative
    // path was joined to the program's folder. The BIOS file does not exist on purpose: the
    // refusal is what prints the resolved path.
    const Result r = run_installed(tree, "--headless");
    EXPECT_NE(r.err.find("lumivane: --bios " + tree.path("app/bin/nosuch/BIOS.BIN").string() + " is not used"),
              std::string::npos)
        << r.err;
    // The run's report names the file's settings format.
    const std::string report = TempTree::read(tree.path("psx_last_run_report.json"));
    EXPECT_NE(report.find("\"settings\": {\"file_format\": 2, \"current_format\": 2, \"boot_keys_ignored\": 0"),
              std::string::npos)
        << report;
}

// Texts that crash the TOML library are set aside like any broken file, so
// the next start is not another crash; a folder in the file's place is not ours
// to move and is left, with a message that says so.
TEST(PlayerSettingsAtStart, PoisonedOrOddSettingsFileNeverStopsTheStart)
{
    // The byte 0xFF never occurs in UTF-8, which TOML text must be. The second text opens 6000
    // nested arrays and closes none, which takes a parser that recurses 6000 levels deep.
    const std::string poisons[] = {"x = '\xff'\n", "a = " + std::string(6000, '[') + "\n"};
    for (const std::string& poison : poisons) {
        TempTree tree;
        tree.write("app/game.toml", kGame);
        tree.write("app/bin/settings.toml", poison);
        const Result r = run_installed(tree, "--headless");
        // The same bytes under the new name: the file is moved as it was, not written out again
        // from what could be parsed.
        EXPECT_EQ(TempTree::read(tree.path("app/bin/settings.toml.bad")), poison);
        EXPECT_NE(r.err.find("Settings file ignored: settings.toml has a TOML syntax error"), std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("lumivane: start refused (no_bios)"), std::string::npos) << r.err;
    }
    TempTree tree;
    tree.write("app/game.toml", kGame);
    tree.mkdir("app/bin/settings.toml");
    const Result r = run_installed(tree, "--headless");
    EXPECT_TRUE(fs::is_directory(tree.path("app/bin/settings.toml")));
    // A folder must not be treated as a broken file, or everything the player keeps in it would
    // vanish from its place.
    EXPECT_FALSE(fs::exists(tree.path("app/bin/settings.toml.bad")));
    EXPECT_NE(r.err.find(tree.path("app/bin/settings.toml").string() + " is a folder, not a file"), std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("It was left where it is."), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("lumivane: start refused (no_bios)"), std::string::npos) << r.err;
}

TEST(PlayerSettingsAtStart, ProjectionScaleOverrideParsing)
{
    struct Case {
        const char* text;
        bool ok;
        double value;
    };
    // Accepted is one whole number above 0 and up to 8, with blanks before or after it. Other
    // trailing text refuses it, as in 2.5x; 1e999 is beyond the range of a double; nan needs care
    // because its comparisons with both limits are false. 8 itself is allowed while 8.0000001 is
    // not.
    const Case cases[] = {{"2.5 ", true, 2.5}, {"8", true, 8},     {" 0.5", true, 0.5}, {"2.5x", false, 0},
                          {"", false, 0},      {"1e999", false, 0}, {"0", false, 0},     {"8.0000001", false, 0},
                          {"nan", false, 0},   {"-1", false, 0}};
    for (const Case& c : cases) {
        // No accepted case has the value -1, so a parse that reports success without writing its
        // result is caught.
        double v = -1;
        EXPECT_EQ(LumivaneV4::psx_projection_scale_parse(c.text, &v), c.ok ? 1 : 0) << '"' << c.text << '"';
        if (c.ok) {
            // Exact comparison is right here: 2.5, 8 and 0.5 all have exact binary forms.
            EXPECT_EQ(v, c.value) << c.text;
        }
    }
    TempTree tree;
    tree.write("app/game.toml", kGame);
    Result r = run_installed(tree, "--headless", "PSX_GTE_FOV_SCALE=2.5x");
    EXPECT_NE(r.err.find("lumivane: PSX_GTE_FOV_SCALE=\"2.5x\" ignored (must be a number > 0 and <= 8)\n"),
              std::string::npos);
    // The inner quotes carry the trailing blank through the shell. An accepted value is recognised
    // by the variable's name not appearing on standard error.
    r = run_installed(tree, "--headless", "PSX_GTE_FOV_SCALE='2.5 '");
    EXPECT_EQ(r.err.find("PSX_GTE_FOV_SCALE"), std::string::npos) << r.err;
}

TEST(WritableState, MemcardDirNamingAFileRefusesTheStart)
{
    TempTree tree;
    tree.write("app/game.toml", kGame);
    // A plain file holds the name, so a directory cannot be created there and the start has to end
    // with status 1 instead of going on without a place for the cards.
    tree.write("app/bin/saves", "a file");
    Result r = run_installed(tree, "--headless --memcard-dir saves");
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("lumivane: cannot create --memcard-dir " + tree.path("app/bin/saves").string() + ": "),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("lumivane: start refused (memcard_dir)\n"), std::string::npos);

    // The relative folder is joined to the program's folder and the .. is folded away, so the
    // message and the created directory are both app/bin/cards2.
    r = run_installed(tree, "--headless --memcard-dir cards/../cards2");
    EXPECT_NE(r.out.find("lumivane: CLI writable-state directory = " + tree.path("app/bin/cards2").string() + "\n"),
              std::string::npos)
        << r.out;
    EXPECT_TRUE(fs::is_directory(tree.path("app/bin/cards2")));
}

TEST(WritableState, GameOptionsAreArmedInTheCardFolder)
{
    TempTree tree;
    tree.write("app/game.toml", kGame);
    tree.write("app/game_options.toml", "[[option]]\nname = \"volume\"\naddr = \"80010000\"\nsize = 1\n");
    // The options file lands in the folder that --memcard-dir names, under the game's id.
    Result r = run_installed(tree, "--headless --memcard-dir cards");
    EXPECT_NE(r.out.find("lumivane: game options persistence armed (1 field(s)) -> " +
                         tree.path("app/bin/cards/SLUS_012.34.options").string() + "\n"),
              std::string::npos)
        << r.out;
    // Only 1 and 2 byte options exist. A size of 3 makes the program ignore the description file,
    // and the message names the option and the offending value.
    tree.write("app/game_options.toml", "[[option]]\nname = \"volume\"\naddr = \"80010000\"\nsize = 3\n");
    r = run_installed(tree, "--headless");
    EXPECT_NE(r.err.find("lumivane: game_options.toml ignored: game_options [[option]] 'volume' size must be 1 or 2: 3\n"),
              std::string::npos)
        << r.err;
}

TEST(WritableState, GameIdNeverLeavesTheCardFolder)
{
    const fs::path folder = "/cards";
    // An id that would name no file or a folder (empty, . or ..) becomes game. In other ids each
    // slash or backslash turns into an underscore: the three slashes of ../../etc/x give
    // .._.._etc_x, which is one plain file name although it still contains dots.
    const std::pair<const char*, const char*> cases[] = {
        {"SLUS_012.34", "/cards/SLUS_012.34.options"}, {"", "/cards/game.options"},
        {"..", "/cards/game.options"},                 {".", "/cards/game.options"},
        {"../../etc/x", "/cards/.._.._etc_x.options"},  {"a\\b", "/cards/a_b.options"},
        {"/abs", "/cards/_abs.options"},
    };
    for (const auto& [id, file] : cases) {
        const fs::path p = host::game_options_value_file(folder, id);
        EXPECT_EQ(p, fs::path(file)) << id;
        // The file must be a direct child of the folder, which rules out both climbing out and
        // making subfolders.
        EXPECT_EQ(p.parent_path(), folder) << id;
    }
}

// Follows the full circle: configure loads the file, the store hook answers the game's store with
// the saved value or else with the game's own, and the save reads the fields back out of guest
// RAM.
TEST(GameOptions, ValuesRoundTripThroughRamAndTheOptionsFile)
{
    TempTree tree;
    const std::string file = tree.path("SLUS.options").string();
    const uint32_t addrs[] = {0x80010000, 0x80010010};
    const uint8_t sizes[] = {1, 2};
    const char* names[] = {"volume", "mode"};
    // The save gets its RAM bytes through this reader, so it has to be in place before
    // game_options_save_now.
    game_options::set_byte_reader(psx_read_byte);
    // Null minimum and maximum arrays mean that no range is checked, which is why 4660 is accepted
    // for mode when this file is loaded again below.
    game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 2);
    EXPECT_EQ(psx_game_option_store(0x80010000, 7), 7u);  // nothing saved yet
    psx_write_byte(0x80010000, 0x05);
    psx_write_byte(0x80010001, 0x77);  // not part of the one-byte option
    // The guest is little-endian: 0x34 in the low byte and 0x12 in the high one make 0x1234, saved
    // as 4660.
    psx_write_byte(0x80010010, 0x34);
    psx_write_byte(0x80010011, 0x12);
    psx_write_byte(0x80010012, 0x66);  // nor of the two-byte one
    game_options_save_now();
    EXPECT_EQ(TempTree::read(file),
              "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\nvolume=5\n"
              "mode=4660\n");
    // The temporary name with this process's number must not be left beside the finished file.
    EXPECT_FALSE(fs::exists(file + "." + std::to_string(::getpid()) + ".tmp"));

    // Configuring again loads the file just saved, as the next start would.
    game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 2);
    EXPECT_EQ(psx_game_option_store(0x00010000, 9), 5u);  // KUSEG view of the same RAM
    // Fields are matched by the place in RAM, not by the address as written: without the segment
    // bits, 0xA0010010 and 0x80010010 are both 0x00010010, the mode field.
    EXPECT_EQ(psx_game_option_store(0xA0010010, 9), 4660u);
    // An address that belongs to no option hands the game's value back unchanged.
    EXPECT_EQ(psx_game_option_store(0x80020000, 9), 9u);
    // A start without options disarms the hook.
    game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 0);
    EXPECT_EQ(psx_game_option_store(0x80010000, 9), 9u);

    // A file without a version line is accepted. Numbers follow the C prefixes: 010 is octal 8,
    // above the maximum of 7, and 0x10 is 16, within 0 to 100. That gives one matched and one
    // rejected entry in the report below.
    tree.write("SLUS.options", "volume = 3\nvolume=010\nmode=0x10\n");
    const int32_t mins[] = {0, 0}, maxs[] = {7, 100};
    game_options_configure(file.c_str(), addrs, sizes, names, mins, maxs, 2);
    EXPECT_EQ(psx_game_option_store(0x80010000, 1), 1u);  // 8 is out of range, " volume " does not match
    EXPECT_EQ(psx_game_option_store(0x80010010, 1), 16u);
    char json[4096];
    game_options_debug_json(json, sizeof json);
    EXPECT_NE(std::string(json).find("\"matched\":1,\"rejected\":1,\"version_rejected\":0"), std::string::npos) << json;

    // An unknown version refuses the file, so the game's own 4 comes back although volume=1 is
    // there.
    tree.write("SLUS.options", "format_version=2\nvolume=1\n");
    game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 2);
    EXPECT_EQ(psx_game_option_store(0x80010000, 4), 4u);
    char small[10];
    // Works like snprintf: at most nine characters and a terminator go into the ten bytes, and the
    // return value tells how much room the full text needs.
    const int need = game_options_debug_json(small, sizeof small);
    EXPECT_EQ(std::strlen(small), 9u);
    EXPECT_GT(need, 10);

    // All zero at exit and no file loaded: nothing is created.
    const std::string fresh = tree.path("fresh.options").string();
    psx_write_byte(0x80010000, 0);
    psx_write_byte(0x80010010, 0);
    // Both bytes of mode have to be cleared. The 0x77 and 0x66 written beside the fields earlier
    // remain, so this also shows that bytes outside a field do not count as a value to save.
    psx_write_byte(0x80010011, 0);
    game_options_configure(fresh.c_str(), addrs, sizes, names, nullptr, nullptr, 2);
    game_options_save_now();
    EXPECT_FALSE(fs::exists(fresh));
    // Any field not 0 creates it, whichever field that is.
    psx_write_byte(0x80010000, 3);
    game_options_save_now();
    EXPECT_EQ(TempTree::read(fresh), std::string("# Persistent game options (issue #5). Written by the runtime on exit.\n"
                                                 "format_version=1\nvolume=3\nmode=0\n"));
    // A loaded file is rewritten with zeros.
    psx_write_byte(0x80010000, 0);
    // The zero rule applies to a file that is not there. This one was loaded, so a player's change
    // back to zero must reach it, or the old 3 would return at the next start.
    game_options_configure(fresh.c_str(), addrs, sizes, names, nullptr, nullptr, 2);
    game_options_save_now();
    EXPECT_EQ(TempTree::read(fresh), std::string("# Persistent game options (issue #5). Written by the runtime on exit.\n"
                                                 "format_version=1\nvolume=0\nmode=0\n"));
}

// A run that ends before the game's store of a field's initial value keeps the
// saved value: RAM holds nothing of the field yet. A field without such a store,
// one whose store ran, or a run whose RAM came from a loaded state saves RAM.
TEST(GameOptions, TheSaveKeepsASavedValueUntilTheGameStoredIt)
{
    TempTree tree;
    const std::string file = tree.path("SLUS.options").string();
    const std::string saved = "format_version=1\nvolume=5\nmode=3\nlevel=2\n";
    const uint32_t addrs[] = {0x80010000, 0x80010010, 0x80010020};
    const uint8_t sizes[] = {1, 1, 1};
    const char* names[] = {"volume", "mode", "level"};
    // 1 marks a field whose initial value the game stores through the hook. mode is not marked, so
    // RAM decides it from the beginning.
    const uint8_t hooked[] = {1, 0, 1};
    game_options::set_byte_reader(psx_read_byte);
    // Puts file, fields, marks and RAM back to one starting point. The marks come after
    // configuring, because configuring clears those set before. RAM is zeroed last, so a 5 or a 2
    // in the saved file can only come from the old file.
    const auto arm = [&] {
        tree.write("SLUS.options", saved);
        game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 3);
        game_options_expect_first_store(hooked, 3);
        for (uint32_t a : addrs) psx_write_byte(a, 0);
    };
    const std::string head = "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n";

    arm();
    game_options_save_now();
    EXPECT_EQ(TempTree::read(file), head + "volume=5\nmode=0\nlevel=2\n") << "no store ran";

    arm();
    // The hook returns the saved 5 and notes that the store ran. From then on RAM holds the
    // field's real value, so the later 7 is what gets saved, while level, whose store did not run,
    // keeps its 2.
    psx_write_byte(0x80010000, psx_game_option_store(0xA0010000, 1));  // the game's store, KSEG1 view
    psx_write_byte(0x80010000, 7);                                      // the player changes it afterwards
    game_options_save_now();
    EXPECT_EQ(TempTree::read(file), head + "volume=7\nmode=0\nlevel=2\n") << "the volume's store ran";

    arm();
    psx_write_byte(0x80010020, 9);
    // RAM from a loaded state is complete, so no field waits for its store any longer: volume is
    // saved as RAM's 0 instead of the old 5, and level as 9.
    game_options_note_ram_replaced();
    game_options_save_now();
    EXPECT_EQ(TempTree::read(file), head + "volume=0\nmode=0\nlevel=9\n") << "a state was loaded";

    // A hooked field the file gives no value for saves RAM; so does one the host did not mark.
    tree.write("SLUS.options", "format_version=1\nvolume=5\nmode=3\n");
    game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 3);
    const uint8_t all[] = {1, 1, 1};
    // With a count of 1, volume alone is marked and keeps its 5. mode and level are unmarked and
    // come from RAM as 0 and 6, although the array has a 1 for each of them.
    game_options_expect_first_store(all, 1);  // only the first entry given
    for (uint32_t a : addrs) psx_write_byte(a, 0);
    psx_write_byte(0x80010020, 6);
    game_options_save_now();
    game_options_expect_first_store(nullptr, 3);  // nothing to mark: nothing changes
    game_options_save_now();
    EXPECT_EQ(TempTree::read(file), head + "volume=5\nmode=0\nlevel=6\n");
    tree.write("SLUS.options", "format_version=1\nvolume=5\n");
    game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 3);
    game_options_expect_first_store(all, 3);
    game_options_save_now();
    EXPECT_EQ(TempTree::read(file), head + "volume=5\nmode=0\nlevel=6\n") << "no saved mode or level: RAM's";

    // One field is saved too; no field at all writes nothing.
    game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 1);
    // Configuring dropped the earlier marks, so volume comes from RAM. The file is written from
    // the configured fields alone, and the lines of the other two are gone.
    game_options_save_now();
    EXPECT_EQ(TempTree::read(file), head + "volume=0\n") << "the one field, from RAM (no store marked)";
    game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 0);
    game_options_save_now();
    EXPECT_EQ(TempTree::read(file), head + "volume=0\n");

    // Two fields at one place (the KSEG0 and KSEG1 views): the game's one store ran for both.
    const uint32_t same[] = {0x80010000, 0xA0010000};
    const char* two[] = {"volume", "mode"};
    const uint8_t both[] = {1, 1};
    tree.write("SLUS.options", "format_version=1\nvolume=5\nmode=3\n");
    game_options_configure(file.c_str(), same, sizes, two, nullptr, nullptr, 2);
    game_options_expect_first_store(both, 2);
    psx_write_byte(0x80010000, psx_game_option_store(0x00010000, 1));
    EXPECT_EQ(psx_read_byte(0x80010000), 5u) << "the first field's saved value";
    game_options_save_now();
    EXPECT_EQ(TempTree::read(file), head + "volume=5\nmode=5\n");

    // A refused file keeps nothing: its values are never handed back either.
    tree.write("SLUS.options", "volume=5\nformat_version=2\n");
    game_options_configure(file.c_str(), addrs, sizes, names, nullptr, nullptr, 3);
    game_options_expect_first_store(hooked, 3);
    EXPECT_EQ(psx_game_option_store(0x80010000, 4), 4u) << "the value read before the refusal is never handed back";
    psx_write_byte(0x80010000, 4);
    game_options_save_now();
    EXPECT_EQ(TempTree::read(file), head + "volume=4\nmode=0\nlevel=6\n");
}

// count entries of T at the very end of a readable page, an unreadable one after.
template <typename T>
class AtPageEnd {
public:
    // Maps two pages and takes the access rights off the second, so a read of even one entry too
    // many ends the process instead of quietly returning a neighbouring value. The items must fit
    // into one page.
    explicit AtPageEnd(std::initializer_list<T> items)
    {
        const size_t page = size_t(::sysconf(_SC_PAGESIZE));
        base_ = static_cast<char*>(::mmap(nullptr, 2 * page, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
        ::mprotect(base_ + page, page, PROT_NONE);
        // Counting back from the page boundary leaves no gap after the last entry: two uint32_t
        // values start 8 bytes before it, and data()[2] would already lie in the unreadable page.
        data_ = reinterpret_cast<T*>(base_ + page) - items.size();
        std::copy(items.begin(), items.end(), data_);
    }
    const T* data() const { return data_; }

private:
    char* base_;
    T* data_;
};

// The host hands over arrays of exactly count entries: configuring reads none
// past them.
TEST(GameOptions, ConfigureReadsOnlyTheGivenEntries)
{
    TempTree tree;
    const std::string file = tree.write("SLUS.options", "format_version=1\nvolume=5\n").string();
    // Runs in the child process of the death test. A read past any of the five arrays kills that
    // child by a signal, which fails the expected exit code 0; so does a wrong answer, by exit
    // code 1.
    auto configure = [&] {
        const AtPageEnd<uint32_t> addrs{0x80010000, 0x80010010};
        const AtPageEnd<uint8_t> sizes{1, 2};
        const AtPageEnd<const char*> names{"volume", "mode"};
        const AtPageEnd<int32_t> mins{0, 0}, maxs{7, 100};
        game_options_configure(file.c_str(), addrs.data(), sizes.data(), names.data(), mins.data(), maxs.data(), 2);
        // The saved 5 lies within 0 to 7, so it must come back. That shows the entries were really
        // used and not merely left unread.
        std::exit(psx_game_option_store(0x80010000, 1) == 5 ? 0 : 1);
    };
    EXPECT_EXIT(configure(), ::testing::ExitedWithCode(0), "");
}

TEST(GameOptions, DescriptionFileChecks)
{
    TempTree tree;
    auto load = [&](const std::string& text) { return LumivaneV4::load_game_options(tree.write("go.toml", text)); };
    // A missing description file means a game without options, not an error.
    EXPECT_TRUE(LumivaneV4::load_game_options(tree.path("none.toml")).options.empty());
    // Addresses are accepted with or without 0x. A max alone makes a range that starts at 0, while
    // a min alone makes none.
    const auto ranged = load("[[option]]\nname = \"a\"\naddr = \"80010000\"\nsize = 2\nmax = 2\n"
                             "[[option]]\nname = \"b\"\naddr = \"0x80010004\"\nsize = 1\nmin = 5\n");
    ASSERT_EQ(ranged.options.size(), 2u);
    EXPECT_TRUE(ranged.options[0].has_range);
    EXPECT_EQ(ranged.options[0].min, 0);
    EXPECT_FALSE(ranged.options[1].has_range);
    EXPECT_THROW(load("[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 1\nmin = 3\nmax = 2\n"), std::runtime_error);
    try {
        // The same text is loaded again for its message. The check above is the one that fails if
        // nothing is thrown, because this try block would then pass without checking anything.
        load("[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 1\nmin = 3\nmax = 2\n");
    } catch (const std::exception& e) {
        EXPECT_STREQ(e.what(), "game_options 'a' max (2) < min (3)");
    }
    // An option without an address is refused, whatever the exception's type.
    EXPECT_ANY_THROW(load("[[option]]\nname = \"a\"\nsize = 1\n"));
    EXPECT_THROW(load("[[option]]\nname = \"a\"\naddr = \"1\"\nsize = 4\n"), std::runtime_error);
}

TEST(PlayerSettingsAtStart, PadHotkeyCodesAndLockedMode)
{
    struct Case {
        int32_t code;
        bool title_select;  // the game allows the Select shortcuts
        int32_t direct;     // the game's direct shortcut, -1 none
        int32_t stored;
    };
    // While the Select shortcuts are allowed, a code that is not accepted becomes 1272: 27, 112,
    // 1000 and -5. Codes 0, 26, 100 and 1001 are kept. Without those shortcuts, 27 becomes the
    // game's direct shortcut, 1000 plus the bit of its button, which is 1008 for button 3, or 0 if
    // the game has none.
    const Case cases[] = {
        {0, 1, -1, 0},     {27, 1, -1, 1272}, {1000, 1, -1, 1272}, {1001, 1, -1, 1001}, {26, 1, -1, 26},
        {100, 1, -1, 100}, {112, 1, -1, 1272}, {-5, 1, -1, 1272},  {27, 0, -1, 0},      {27, 0, 0, 1000 + (1 << 3)},
    };
    TempTree tree;
    const std::string argv0 = tree.path("bin/brinefall_2").string();
    for (const Case& c : cases) {
        tree.write("bin/settings.toml", "[hotkeys]\nrewind_pad = " + std::to_string(c.code) +
                                            "\nfast_forward_toggle_pad = 50\n");
        // Each round starts from the defaults, so a code stored by the previous round cannot pass
        // for this one's result.
        LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
        settings.select_shortcuts = c.title_select;
        settings.direct_shortcut = c.direct;
        settings.direct_button = 3;
        host::HostCommandLine cl;
        host::GameDescriptionValues game;
        host::PlayerStartValues out;
        host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
        EXPECT_EQ(settings.hotkey_rewind, c.stored) << c.code;
        // The other hotkey holds 50 in every round and ends as 0: an unaccepted code for it gets
        // no replacement shortcut as rewind does.
        EXPECT_EQ(settings.hotkey_fast_forward_toggle, 0);
    }

    // A game that locks a digital pad keeps it, whatever the player chose.
    tree.write("bin/settings.toml", "[controller]\np1_mode = \"analog\"\nmultitap_analog = true\n");
    host::HostCommandLine cl;
    host::GameDescriptionValues game;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    settings.lock_mode = true;
    // 2 is both the current and the locked mode. The file then asks for analog on the first pad
    // and on the multitap, and neither request may get through.
    settings.p1_mode = settings.locked_p1_mode = 2;
    host::PlayerStartValues out;
    host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
    EXPECT_EQ(settings.p1_mode, 2);
    EXPECT_FALSE(settings.analog_allowed);
    EXPECT_FALSE(settings.multitap_analog);

    // The command line's BIOS path is never replaced by the file's.
    tree.write("bin/settings.toml", "[bios]\npath = \"bios/b.bin\"\n");
    cl = host::HostCommandLine{};
    host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
    EXPECT_EQ(cl.bios_path, tree.path("bin/bios/b.bin").string());
    // The call writes the file's path into the command line values, so they have to be reset
    // before the next case.
    cl = host::HostCommandLine{};
    cl.bios_path = "given.bin";
    cl.bios_given = true;
    host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
    EXPECT_EQ(cl.bios_path, "given.bin");
}

// The player's force-feedback switch goes over the game's default: turning it
// off stops the wheel's running effect, and the change is said once.
TEST(PlayerSettingsAtStart, PlayerTurnsTheGamesJogconForceFeedbackOff)
{
    TempTree tree;
    const std::string argv0 = tree.path("bin/brinefall_2").string();
    tree.write("bin/settings.toml", "[controller]\njogcon_force_feedback = false\n");
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    settings.jogcon_force_feedback = true;  // the game's default
    host::HostCommandLine cl;
    host::GameDescriptionValues game;
    host::PlayerStartValues out;
    // Makes the first player's wheel look as if an effect were running, so that the zeros checked
    // below can only come from the switch being turned off.
    g_players[0].ffb_playing = 1;
    g_players[0].ffb_last = 1234;
    testing::internal::CaptureStdout();
    host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
    const std::string said = testing::internal::GetCapturedStdout();
    EXPECT_FALSE(settings.jogcon_force_feedback);
    EXPECT_EQ(psx_jogcon_ffb_player_enabled(), 0);
    EXPECT_EQ(g_players[0].ffb_playing, 0);
    EXPECT_EQ(g_players[0].ffb_last, 0u);
    EXPECT_EQ(said, "lumivane: EXPERIMENTAL JogCon wheel force feedback off (player setting)\n");
    EXPECT_EQ(g_jogcon_ffb, 0);

    // The same value as the game's says nothing and leaves the switch off.
    g_jogcon_ffb = 1;
    settings = LumivaneV4::session_config_defaults();
    settings.jogcon_force_feedback = false;
    testing::internal::CaptureStdout();
    host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
    EXPECT_EQ(g_jogcon_ffb, 0);

    // In the real program: the game's default is said, then the player's choice, once.
    tree.write("app/game.toml", std::string(kGame) + "[controller]\nexperimental_jogcon_force_feedback = true\n");
    tree.write("app/bin/settings.toml", "[controller]\njogcon_force_feedback = false\n");
    const Result r = run_installed(tree, "--headless");
    const std::string off = "lumivane: EXPERIMENTAL JogCon wheel force feedback off (player setting)\n";
    const size_t at = r.out.find(off);
    EXPECT_NE(r.out.find("lumivane: EXPERIMENTAL JogCon force feedback on by the title's default"), std::string::npos)
        << r.out;
    // Has to stop the test when the line is absent: npos plus 1 wraps round to 0, and the search
    // for a second copy would start again at the top and prove nothing.
    ASSERT_NE(at, std::string::npos) << r.out;
    EXPECT_EQ(r.out.find(off, at + 1), std::string::npos) << r.out;
}

// Whether the run may show windows: the command line's launcher switches and
// --headless win, then the file's skip_launcher and PSX_NO_LAUNCHER.
TEST(PlayerSettingsAtStart, InteractiveStartFollowsTheCommandLineTheFileAndTheEnvironment)
{
    struct Case {
        const char* label;
        bool headless, hidden, launcher, no_launcher, skip_in_file, env_no_launcher;
        uint8_t interactive;
    };
    // Several rows set rivals at once to show which one wins: the --headless row also asks for the
    // launcher and still gets 0, while the --launcher row has skip_launcher and PSX_NO_LAUNCHER
    // against it and still gets 1. A hidden window rules out an interactive start even with
    // --launcher.
    const Case cases[] = {
        {"nothing asked", false, false, false, false, false, false, 1},
        {"--headless", true, false, true, false, false, false, 0},
        {"--launcher", false, false, true, false, true, true, 1},
        {"--launcher --hidden-window", false, true, true, false, false, false, 0},
        {"--no-launcher", false, false, false, true, false, false, 0},
        {"--hidden-window", false, true, false, false, false, false, 0},
        {"skip_launcher in the file", false, false, false, false, true, false, 0},
        {"PSX_NO_LAUNCHER empty", false, false, false, false, false, true, 0},
    };
    TempTree tree;
    const std::string argv0 = tree.path("bin/brinefall_2").string();
    const uint8_t headless = g_headless, hidden = g_hidden_window;
    for (const Case& c : cases) {
        tree.write("bin/settings.toml", std::string("[launcher]\nskip_launcher = ") +
                                            (c.skip_in_file ? "true" : "false") + "\n");
        // An empty value is enough: what counts is that the variable is set, not what it says.
        if (c.env_no_launcher) setenv("PSX_NO_LAUNCHER", "", 1);
        g_headless = c.headless;
        g_hidden_window = c.hidden;
        // Neither 0 nor 1, so a start that leaves the flag unwritten fails in every row.
        s_start_interactive = 7;
        host::HostCommandLine cl;
        cl.launcher_requested = c.launcher;
        cl.no_launcher = c.no_launcher;
        host::GameDescriptionValues game;
        host::PlayerStartValues out;
        LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
        host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
        unsetenv("PSX_NO_LAUNCHER");
        EXPECT_EQ(s_start_interactive, c.interactive) << c.label;
        // Reports what the file says, not the outcome: in the --launcher row it stays true
        // although the launcher is shown.
        EXPECT_EQ(out.skip_launcher, c.skip_in_file) << c.label;
    }
    g_headless = headless;
    g_hidden_window = hidden;
    s_start_interactive = 0;
}

// [disc] selected names a disc of the game's roster, clamped to it; the
// cards are on unless the file turns one off.
TEST(PlayerSettingsAtStart, DiscNumberIsClampedToTheRosterAndCardsDefaultOn)
{
    struct Case {
        std::vector<std::string> roster;
        const char* file;
        bool disc_given;
        int selected;
        const char* disc;  // the settings disc path's file name, "" for none
        bool card1, card2;
    };
    // The number is limited to 1 up to the roster's size: 7 of 3 discs gives 3, 0 gives 1, and an
    // empty roster gives 1. A path is matched by file name without regard to case or extension, so
    // mine/D2.bin finds d2.cue as disc 2, but the path kept is the player's own D2.bin.
    const Case cases[] = {
        {{"d1.cue", "d2.cue", "d3.cue"}, "[disc]\nselected = 7\n", true, 3, "", true, true},
        {{"d1.cue", "d2.cue", "d3.cue"}, "[disc]\nselected = 2\n", true, 2, "", true, true},
        {{"d1.cue", "d2.cue", "d3.cue"}, "[disc]\nselected = 0\n", true, 1, "", true, true},
        {{}, "[disc]\nselected = 5\n", true, 1, "", true, true},
        // Without --disc the number chooses the roster's disc.
        {{"d1.cue", "d2.cue", "d3.cue"}, "[disc]\nselected = 7\n", false, 3, "d3.cue", true, true},
        {{"d1.cue", "d2.cue", "d3.cue"}, "[disc]\nselected = 3\n", false, 3, "d3.cue", true, true},
        {{"d1.cue", "d2.cue"}, "[disc]\nselected = 2\n", false, 2, "d2.cue", true, true},
        // --disc given: the file's disc is not looked at.
        {{"d1.cue", "d2.cue", "d3.cue"}, "[disc]\npath = \"mine/D2.bin\"\n", true, 1, "", true, true},
        // Without a number the file's disc finds its place in the roster.
        {{"d1.cue", "d2.cue", "d3.cue"}, "[disc]\npath = \"mine/D2.bin\"\n", false, 2, "D2.bin", true, true},
        {{"d1.cue"}, "[memcard]\nenable1 = false\n", false, 1, "", false, true},
        {{"d1.cue"}, "[memcard]\nenable2 = false\n", false, 1, "", true, false},
    };
    TempTree tree;
    const std::string argv0 = tree.path("bin/brinefall_2").string();
    for (const Case& c : cases) {
        // The roster is a global that the start reads, so it is set before each call and cleared
        // after the last.
        g_disc_metadata_roster = c.roster;
        tree.write("bin/settings.toml", c.file);
        host::HostCommandLine cl;
        if (c.disc_given) cl.disc_path = "given.cue";
        host::GameDescriptionValues game;
        host::PlayerStartValues out;
        out.card1_enabled = out.card2_enabled = false;  // the phase decides both
        LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
        host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
        const std::string label = std::string(c.file) + " discs=" + std::to_string(c.roster.size());
        EXPECT_EQ(out.selected_disc, c.selected) << label;
        EXPECT_EQ(fs::path(out.settings_disc_path).filename().string(), c.disc) << label;
        EXPECT_EQ(out.card1_enabled, c.card1) << label;
        EXPECT_EQ(out.card2_enabled, c.card2) << label;
    }
    g_disc_metadata_roster.clear();
}

// The file's paths are taken beside the program unless the command line gave
// them; its player name and lobby reach the launcher; the stale keys are
// named on standard output and not applied.
TEST(PlayerSettingsAtStart, FileValuesReachTheStartAndStaleKeysAreNamed)
{
    TempTree tree;
    const std::string argv0 = tree.path("bin/brinefall_2").string();
    tree.write("bin/settings.toml", "[video]\nturbo_loads = true\nfast_boot = true\n"
                                    "[netplay]\nplayer_name = \"Ana\"\nlobby_url = \"lobby.example:9\"\n"
                                    "[bios]\npath = \"bios/SCPH1001.BIN\"\n"
                                    "[memcard]\ndir = \"cards\"\ncard1 = \"one.mcd\"\ncard2 = \"/abs/two.mcd\"\n");
    g_lnch_lobby_url.clear();
    // A wrong value in both, so the checks show that the start overwrites them with the path of
    // the file it used.
    g_lnch_settings_path = g_overlay_settings_path = "elsewhere";
    // A temporary left by a writer that is gone is cleared away at start.
    const pid_t gone = ::fork();
    if (gone == 0) ::_exit(0);
    ::waitpid(gone, nullptr, 0);
    const fs::path stale = tree.write("bin/settings.toml.tmp." + std::to_string(gone) + ".abc123", "half");
    for (const bool bios_given : {false, true}) {
        host::HostCommandLine cl;
        cl.bios_given = bios_given;
        cl.bios_path = bios_given ? "given.bin" : "";
        host::GameDescriptionValues game;
        host::PlayerStartValues out;
        LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
        testing::internal::CaptureStdout();
        host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
        const std::string said = testing::internal::GetCapturedStdout();
        EXPECT_EQ(out.settings_path, tree.path("bin/settings.toml"));
        EXPECT_EQ(g_lnch_settings_path, out.settings_path.string());
        EXPECT_EQ(g_overlay_settings_path, out.settings_path.string());
        EXPECT_EQ(g_video.overlay_settings_path, out.settings_path);
        EXPECT_EQ(cl.bios_path, bios_given ? "given.bin" : tree.path("bin/bios/SCPH1001.BIN").string());
        // Also true when the path came from the file: from here on the BIOS counts as given,
        // whichever source named it.
        EXPECT_TRUE(cl.bios_given);
        EXPECT_TRUE(out.player_name_set);
        EXPECT_EQ(out.player_name, "Ana");
        EXPECT_EQ(g_lnch_lobby_url, "lobby.example:9");
        EXPECT_EQ(out.memcard_dir, tree.path("bin/cards").string());
        // The card's own relative path is joined to the program's folder, not to the cards folder
        // set by dir. An absolute path, as for the second card, is kept as it is.
        EXPECT_EQ(out.card1_path, tree.path("bin/one.mcd").string());
        EXPECT_EQ(out.card2_path, "/abs/two.mcd");
        EXPECT_FALSE(fs::exists(stale));
        EXPECT_FALSE(out.fast_boot_from_settings) << "fast_boot without settings_format = 2 is dropped";
        EXPECT_NE(said.find("lumivane: settings.toml [video] turbo_loads = true is DEPRECATED and ignored; enable the "
                            "\"Fast Loading (host pacing)\" mod instead. The stale key is dropped on the next settings "
                            "save.\n"),
                  std::string::npos)
            << said;
        EXPECT_NE(said.find("lumivane: settings.toml has fast_boot or bios_hle lines but no settings_format = 2 line. "
                            "The two lines are ignored and the game's own values are used. To choose a value "
                            "yourself, save the settings once in the launcher and add the line again.\n"),
                  std::string::npos)
            << said;
    }
    // The volume, the pads' multitap mode and one pad offline; the environment
    // over the file.
    tree.write("bin/settings.toml", "[audio]\nvolume = 37\n[controller]\nmultitap_analog = false\n"
                                    "[video]\nvsync = \"off\"\n");
    {
        const int volume = host_volume_get();
        // Starts at a different count, so the 1 below is the start's doing. The multitap value is
        // set to true for the same reason, against the file's false.
        g_offline_pad_count = 4;
        ::setenv("PSX_VSYNC", "1", 1);
        host::HostCommandLine cl;
        host::GameDescriptionValues game;
        host::PlayerStartValues out;
        LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
        settings.multitap_analog = true;
        host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
        ::unsetenv("PSX_VSYNC");
        EXPECT_EQ(host_volume_get(), 37);
        EXPECT_EQ(g_offline_pad_count, 1);
        EXPECT_FALSE(settings.multitap_analog);
        EXPECT_EQ(sio_get_multitap_analog(), 0);
        EXPECT_EQ(settings.vsync, 1) << "the environment over the file";
        // The volume belongs to the process, so the value from before this block is put back for
        // later tests.
        host_volume_set(volume);
    }

    // An empty name is no name; the current format keeps both boot keys and says nothing.
    tree.write("bin/settings.toml", "settings_format = 2\n[video]\nfast_boot = true\nbios_hle = false\n"
                                    "turbo_loads = false\n[netplay]\nplayer_name = \"\"\n");
    host::HostCommandLine cl;
    host::GameDescriptionValues game;
    host::PlayerStartValues out;
    LumivaneV4::SessionConfig settings = LumivaneV4::session_config_defaults();
    testing::internal::CaptureStdout();
    host::apply_player_settings_at_start(argv0.c_str(), cl, game, out, settings);
    EXPECT_EQ(testing::internal::GetCapturedStdout().find("settings.toml"), std::string::npos);
    EXPECT_FALSE(out.player_name_set);
    EXPECT_TRUE(out.fast_boot_from_settings);
    // The flag tells that the file names the key, not what its value is: bios_hle is false there
    // and the flag is still true.
    EXPECT_TRUE(out.bios_hle_from_settings);
    g_lnch_lobby_url.clear();
}
