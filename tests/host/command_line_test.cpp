/*
 * Checks how the host's command line and its environment variables turn into settings. Each parse
 * starts from cleared run flags, runs with stderr captured, and hands back the options, the
 * netplay configuration and the error text together. Some results land in process-wide globals
 * instead, so the tests read those straight after the parse and put back what the helper does not
 * reset. The fixture removes the environment variables that would change the outcome before a test
 * begins.
 */
#include <cstdlib>
#include <initializer_list>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "host/command_line.h"
#include "host/host_globals.h"
#include "launcher/regional_startup.h"
#include "tests/config/temp_tree.h"

using host::HostCommandLine;

namespace {

// What one parse returns or prints; the flags it sets in globals are read separately.
struct Parsed {
    HostCommandLine cl;
    PsxNetplayConfig np;
    std::string err;
};

// Parses a command line from a clean slate of the process-wide run flags.
Parsed parse(std::vector<std::string> args)
{
    g_headless = g_headless_opengl = g_hidden_window = s_start_interactive = 0;
    // Takes the place of argv[0], the program name, so the caller lists only real arguments.
    args.insert(args.begin(), "brinefall_2");
    std::vector<char*> argv;
    // Pointers are taken only once `args` has its final size, since an insert moves the strings.
    // They point into this function's own copy of the arguments.
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    Parsed r;
    psx_netplay_config_defaults(&r.np);
    ::testing::internal::CaptureStderr();
    // The count leaves out the closing null pointer, as it does for main.
    r.cl = host::parse_host_command_line(int(args.size()), argv.data(), r.np);
    r.err = ::testing::internal::GetCapturedStderr();
    return r;
}

class CommandLine : public ::testing::Test {
protected:
    // Keeps variables set in the tester's own shell from altering the results. OptionTable also
    // calls this between its rows.
    void SetUp() override
    {
        for (const char* v : {"PSX_HEADLESS", "PSX_HIDDEN_WINDOW", "PSX_NO_LAUNCHER"}) unsetenv(v);
    }
};

}  // namespace

TEST_F(CommandLine, PathsWithSpacesAndPositionalArguments)
{
    TempTree tree;
    const std::string bios = tree.write("My BIOS.bin", "x").string();
    const std::string dir = tree.root().string();
    const std::string head = dir + "/My";

    // The path arrives split at its space, as from an unquoted shell argument. The two pieces
    // joined with a space name an existing file, so both go to the BIOS path and nothing is
    // reported.
    Parsed r = parse({"--bios", head, "BIOS.bin", "--disc", "game.cue"});
    EXPECT_EQ(r.cl.bios_path, bios);
    EXPECT_TRUE(r.cl.bios_given);
    EXPECT_EQ(r.cl.disc_path.value_or(""), "game.cue");
    EXPECT_EQ(r.err, "");

    // Here the joined text names no file, so only the first word is the path and the second is
    // reported as left over.
    r = parse({"--bios", "missing.bin", "extra"});
    EXPECT_EQ(r.cl.bios_path, "missing.bin");
    EXPECT_EQ(r.err, "lumivane: ignoring unexpected positional argument after BIOS selection: extra\n");

    r = parse({"only.bin"});
    EXPECT_EQ(r.cl.bios_path, "only.bin");
    EXPECT_TRUE(r.cl.bios_given);
    EXPECT_EQ(parse({"one.bin", "two.bin"}).err,
              "lumivane: ignoring unexpected positional argument after BIOS selection: two.bin\n");

    // The option replaces a BIOS given by position, and without a message, unlike a second
    // positional argument.
    r = parse({"first.bin", "--bios", "second.bin"});
    EXPECT_EQ(r.cl.bios_path, "second.bin");
    EXPECT_EQ(r.err, "");

    // With no arguments the default path is filled in, and `bios_given` tells it from a path the
    // user chose.
    r = parse({});
    EXPECT_EQ(r.cl.bios_path, "bios/SCPH1001.BIN");
    EXPECT_FALSE(r.cl.bios_given);

    // Joining stops before the next option, even where the joined text names a file.
    tree.write("a --disc b", "x");
    r = parse({"--bios", dir + "/a", "--disc", "b"});
    EXPECT_EQ(r.cl.bios_path, dir + "/a");
    EXPECT_EQ(r.cl.disc_path.value_or(""), "b");
    // An unknown single-dash option is not taken for the BIOS.
    r = parse({"-v"});
    EXPECT_FALSE(r.cl.bios_given);
}

// Every value option lands in its own field; the command line's disc wins over
// the regional start-up's choice, which fills in only when none was given.
TEST_F(CommandLine, ValueOptionsAndSwitchesReachTheirFields)
{
    // `parse` does not reset the replay globals, so this test clears them before and after use.
    g_replay_cli_path = g_replay_cli_verdict = nullptr;
    g_replay_cli_fast = 0;
    LumivaneV4::regional::selected_disc = "chosen.cue";
    Parsed r = parse({"--replay", "r.rpl", "--replay-verdict", "v.json", "--replay-fast", "--game", "g.toml",
                      "--disc", "d.cue", "--memcard-dir", "cards", "--window-title", "T", "--launcher-disc-check",
                      "--debug-port", "9000", "--game-mode", "--help"});
    EXPECT_STREQ(g_replay_cli_path, "r.rpl");
    EXPECT_STREQ(g_replay_cli_verdict, "v.json");
    EXPECT_EQ(g_replay_cli_fast, 1);
    EXPECT_EQ(r.cl.game_path.value_or(""), "g.toml");
    EXPECT_EQ(r.cl.disc_path.value_or(""), "d.cue");
    EXPECT_EQ(r.cl.memcard_dir.value_or(""), "cards");
    EXPECT_EQ(r.cl.window_title.value_or(""), "T");
    EXPECT_TRUE(r.cl.launcher_disc_check);
    EXPECT_EQ(r.cl.game_mode_request, 1);
    EXPECT_TRUE(r.cl.help);
    EXPECT_FALSE(r.cl.bios_given) << "9000 is the debug port's value, not a BIOS";
    // The request has more than two states to keep apart: 1 came from --game-mode above, and an
    // explicit --no-game-mode gives 0.
    EXPECT_EQ(parse({"-h", "--no-game-mode"}).cl.game_mode_request, 0);
    EXPECT_TRUE(parse({"-h"}).cl.help);
    EXPECT_EQ(parse({}).cl.disc_path.value_or(""), "chosen.cue");
    LumivaneV4::regional::selected_disc.clear();
    EXPECT_FALSE(parse({}).cl.disc_path.has_value()) << "no disc from anywhere";
    g_replay_cli_path = g_replay_cli_verdict = nullptr;
    g_replay_cli_fast = 0;

    // Each netplay option alone turns netplay on.
    for (const char* option : {"--net-slot", "--net-input-player", "--net-bind", "--net-peer", "--net-delay",
                               "--net-session-id"}) {
        // Were the "1" not consumed as the option's value, it would be taken for a positional BIOS
        // path and set `bios_given`.
        r = parse({option, "1"});
        EXPECT_EQ(r.np.enabled, 1) << option;
        EXPECT_FALSE(r.cl.bios_given) << option << ": its value is consumed";
    }
    EXPECT_EQ(parse({"--netplay"}).np.enabled, 1);
    EXPECT_EQ(parse({"--net-slot", "1"}).np.slot, 1);
    EXPECT_EQ(parse({"--net-input-player", "2"}).np.input_player, 2);
    EXPECT_STREQ(parse({"--net-peer", "10.0.0.2:7000"}).np.peer_address, "10.0.0.2:7000");
}

// Runs one parse for each row and compares the renderer, the launcher choices and the run flags;
// -1 stands for a renderer that was not set.
TEST_F(CommandLine, OptionTable)
{
    struct Case {
        std::vector<std::string> args;
        const char* env;  // one variable set as NAME=VALUE, or null
        int renderer;
        bool launcher, no_launcher, headless, hidden, interactive;
    };
    // Rows worth knowing: the capitalised "Vulkan" does not replace the earlier opengl, and
    // --renderer without a value sets nothing. An empty PSX_NO_LAUNCHER still turns the
    // interactive start off, but --launcher outranks it. PSX_HEADLESS=0 counts as off. The
    // --hidden-window option sets `no_launcher`, while PSX_HIDDEN_WINDOW does not.
    const Case cases[] = {
        {{}, nullptr, -1, false, false, false, false, true},
        {{"--renderer", "vulkan"}, nullptr, 2, false, false, false, false, true},
        {{"--renderer", "opengl", "--renderer", "Vulkan"}, nullptr, 1, false, false, false, false, true},
        {{"--renderer"}, nullptr, -1, false, false, false, false, true},
        {{"--launcher", "--no-launcher"}, nullptr, -1, true, true, false, false, true},
        {{"--no-launcher"}, nullptr, -1, false, true, false, false, false},
        {{"--hidden-window"}, nullptr, -1, false, true, false, true, false},
        {{"--launcher", "--hidden-window"}, nullptr, -1, true, true, false, true, false},
        {{"--launcher", "--headless"}, nullptr, -1, true, true, true, false, false},
        {{"--headless-opengl"}, nullptr, -1, false, true, true, false, false},
        {{"--netplay-query", "x"}, nullptr, -1, true, false, false, false, true},
        {{}, "PSX_NO_LAUNCHER=", -1, false, false, false, false, false},
        {{"--launcher"}, "PSX_NO_LAUNCHER=1", -1, true, false, false, false, true},
        {{}, "PSX_HEADLESS=1", -1, false, true, true, false, false},
        {{}, "PSX_HEADLESS=0", -1, false, false, false, false, true},
        {{}, "PSX_HIDDEN_WINDOW=yes", -1, false, false, false, true, false},
    };
    for (const Case& c : cases) {
        std::string label;
        for (const std::string& a : c.args) label += a + " ";
        if (c.env) {
            const std::string kv = c.env;
            // Splits at the first '='. "PSX_NO_LAUNCHER=" therefore sets the variable to an empty
            // value, which is not the same as leaving it unset.
            setenv(kv.substr(0, kv.find('=')).c_str(), kv.substr(kv.find('=') + 1).c_str(), 1);
            label += kv;
        }
        const Parsed r = parse(c.args);
        EXPECT_EQ(r.cl.settings.renderer ? int(*r.cl.settings.renderer) : -1, c.renderer) << label;
        EXPECT_EQ(r.cl.launcher_requested, c.launcher) << label;
        EXPECT_EQ(r.cl.no_launcher, c.no_launcher) << label;
        EXPECT_EQ(g_headless, c.headless) << label;
        EXPECT_EQ(g_hidden_window, c.hidden) << label;
        EXPECT_EQ(s_start_interactive, c.interactive) << label;
        // Removes this row's variable, which would otherwise still be set for the next row.
        SetUp();
    }
    // The comma operator runs the parse first and then reads the flag; the extra parentheses keep
    // the macro from seeing three arguments.
    EXPECT_EQ((parse({"--headless-opengl"}), g_headless_opengl), 1);
    // The launcher is told it runs before the game, over any earlier value.
    setenv("TOLVIK_LAUNCHER_PREGAME", "0", 1);
    parse({"--launcher"});
    EXPECT_STREQ(getenv("TOLVIK_LAUNCHER_PREGAME"), "1");
    unsetenv("TOLVIK_LAUNCHER_PREGAME");
}

TEST_F(CommandLine, NetplayDefaultsEnvironmentAndOptions)
{
    Parsed r = parse({});
    EXPECT_EQ(r.np.enabled, 0);
    EXPECT_EQ(r.np.slot_count, 2);
    EXPECT_EQ(r.np.input_player, -1);
    EXPECT_EQ(r.np.delay, 2);
    EXPECT_EQ(r.np.prediction, 4);
    EXPECT_EQ(r.np.session_id, 1u);
    EXPECT_STREQ(r.np.bind_address, "0.0.0.0:7777");
    EXPECT_STREQ(r.np.peer_address, "");

    const std::string long_bind(100, 'b');
    // Numbers are read up to the first character that does not fit: "5x" gives 5 and "abc" gives
    // 0. The 100-character address is cut to 63.
    r = parse({"--net-bind", long_bind, "--net-delay", "5x", "--net-session-id", "4294967297", "--net-slot", "abc"});
    EXPECT_EQ(r.np.enabled, 1);
    EXPECT_EQ(std::string(r.np.bind_address), long_bind.substr(0, 63));
    EXPECT_EQ(r.np.delay, 5);
    EXPECT_EQ(r.np.session_id, 1u);  // kept to 32 bits
    EXPECT_EQ(r.np.slot, 0);

    // The command line, read after the environment, wins.
    setenv("PSX_NET_DELAY", "7", 1);
    setenv("PSX_NET_MODE", "rb", 1);
    setenv("PSX_NET_TRANSPORT", "LAN", 1);
    PsxNetplayConfig np;
    psx_netplay_config_defaults(&np);
    // Applied straight to the defaults, without a command line. These three variables change their
    // values but leave netplay off.
    psx_netplay_apply_env(&np);
    EXPECT_EQ(np.delay, 7);
    EXPECT_EQ(np.mode, 1);
    EXPECT_EQ(np.transport, 2);
    EXPECT_EQ(np.enabled, 0);
    for (const char* v : {"PSX_NET_DELAY", "PSX_NET_MODE", "PSX_NET_TRANSPORT"}) unsetenv(v);
    // Filling in configurations has not started a netplay session.
    EXPECT_EQ(psx_netplay_active(), 0);
}
