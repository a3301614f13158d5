// Persistent game options through the real program: the demo's tune switch
// ("quiet", toggled with Select) lives only in guest RAM; with the demo's
// "game_options.toml" beside the game description, the value at exit is kept
// in the card folder and the next run's game starts with it.
#include <chrono>
#include <cstdio>
#include <regex>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "tests/config/temp_tree.h"
#include "tests/session/background_run.h"
#include "tests/session/program_run.h"
#include "tests/support/debug_client.h"

namespace {

using nlohmann::json;

std::string demo_description(int port)
{
    return "[game]\nname = \"Demo\"\nid = \"DEMO.EXE\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
           "entry_pc = \"80010000\"\ntext_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n[runtime]\ndebug_port = " +
           std::to_string(port) + "\n";
}

// The option's byte in guest RAM, or -1 when the program does not answer.
int read_option(int port, const std::string& addr)
{
    const json r = request(port, "{\"cmd\":\"read_ram\",\"id\":5,\"addr\":\"" + addr + "\",\"len\":1}");
    if (!r.is_object() || !r.contains("hex")) return -1;
    return std::stoi(r["hex"].get<std::string>(), nullptr, 16);
}

// The demo's "game_options.toml" beside the tree's game description; the
// option's guest address, empty when the file names none.
std::string demo_options(const TempTree& tree)
{
    const std::string options = TempTree::read(DEMO_DISC_DIR "/game_options.toml");
    tree.write("game_options.toml", options);
    std::smatch m;
    return std::regex_search(options, m, std::regex("addr = \"([0-9A-F]{8})\"")) ? m[1].str() : "";
}

// Asks the program to quit and waits for its end.
void quit(int port, const BackgroundRun& run)
{
    request(port, "{\"cmd\":\"quit\",\"id\":3}");
    for (int tries = 0; tries < 500 && run.running(); ++tries)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

}  // namespace

TEST(GameOptionsRun, AnOptionChangedInOneRunIsWhereTheNextRunStarts)
{
    TempTree tree;
    const std::string addr = demo_options(tree);
    ASSERT_FALSE(addr.empty());
    const std::string args = "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'";
    const std::string kept = tree.path("cards/DEMO.EXE.options").string();

    {
        const int port = debug_free_port();
        tree.write("game.toml", demo_description(port));
        BackgroundRun run(tree, args, "PSX_EXIT_AFTER_MS=120000");
        wait_for_frame(port, run, 60);
        EXPECT_EQ(read_option(port, addr), 0) << "the tune starts on";
        // The player presses Select: the game switches the tune off in RAM.
        request(port, "{\"cmd\":\"press\",\"id\":2,\"buttons\":65534,\"frames\":4}");
        int quiet = -1;
        for (int tries = 0; tries < 200 && run.running() && quiet != 1; ++tries) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            quiet = read_option(port, addr);
        }
        EXPECT_EQ(quiet, 1);
        quit(port, run);
    }
    const std::string out = TempTree::read(tree.path("stdout.txt").string());
    EXPECT_NE(out.find("lumivane: game options persistence armed (1 field(s)) -> " + kept + "\n"), std::string::npos)
        << out;
    EXPECT_EQ(TempTree::read(kept),
              "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\nquiet=1\n");

    // A run that ends during the boot, before the game's code has run, keeps the kept value.
    const std::string saved = TempTree::read(kept);
    tree.write("game.toml", demo_description(debug_free_port()));
    EXPECT_EQ(run_program(tree, args, "PSX_EXIT_AFTER_FRAMES=5").status, 0);
    EXPECT_EQ(TempTree::read(kept), saved);

    {
        const int port = debug_free_port();
        tree.write("game.toml", demo_description(port));
        BackgroundRun run(tree, args, "PSX_EXIT_AFTER_MS=120000");
        wait_for_frame(port, run, 60);
        EXPECT_EQ(read_option(port, addr), 1) << "the game's own first store took the kept value";
        const json state = request(port, "{\"cmd\":\"game_options\",\"id\":4}");
        EXPECT_EQ(state["go"]["have_file"], 1) << state;
        EXPECT_EQ(state["go"]["fields"][0]["loaded"], 1u) << state;
    }
}

// Interpreted code gives the game's first store of an option the kept value as
// compiled code does, so the value survives a run without native code.
TEST(GameOptionsRun, AnInterpretedRunKeepsTheSavedOption)
{
    TempTree tree;
    const std::string addr = demo_options(tree);
    ASSERT_FALSE(addr.empty());
    const std::string saved =
        "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\nquiet=1\n";
    tree.write("cards/DEMO.EXE.options", saved);
    const int port = debug_free_port();
    tree.write("game.toml", demo_description(port));
    {
        BackgroundRun run(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                          "PSX_NATIVE=0 PSX_EXIT_AFTER_MS=120000");
        // Interpreted, the demo reaches its first store of the option later (about frame 90).
        wait_for_frame(port, run, 200);
        EXPECT_EQ(read_option(port, addr), 1) << "the game's own first store took the kept value";
        quit(port, run);
    }
    const std::string out = TempTree::read(tree.path("stdout.txt").string());
    EXPECT_NE(out.find("native code off (PSX_NATIVE=0)"), std::string::npos) << out;
    EXPECT_EQ(TempTree::read(tree.path("cards/DEMO.EXE.options").string()), saved);
}

// A run that ends after the game's entry (frame 40) but before the game's own
// store of the option (native or interpreted) keeps the saved value: RAM does
// not hold the option yet, and saving it would turn quiet=1 into quiet=0. A
// field the game has no store site for saves RAM as ever.
TEST(GameOptionsRun, ARunEndingBeforeTheGamesFirstStoreKeepsTheSavedOption)
{
    TempTree tree;
    ASSERT_FALSE(demo_options(tree).empty());
    // A second field without a store site (the first byte of the game's code) always saves what RAM holds.
    tree.write("game_options.toml", TempTree::read(tree.path("game_options.toml").string()) +
                                        "\n[[option]]\nname = \"spare\"\naddr = \"80010000\"\nsize = 1\n");
    const std::string head = "# Persistent game options (issue #5). Written by the runtime on exit.\nformat_version=1\n";
    tree.write("game.toml", demo_description(debug_free_port()));
    for (const char* native : {"1", "0"}) {
        tree.write("cards/DEMO.EXE.options", head + "quiet=1\nspare=165\n");
        const ProgramResult r =
            run_program(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                        std::string("PSX_EXIT_AFTER_FRAMES=50 PSX_NATIVE=") + native);
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("bios phase: end=game_entry"), std::string::npos) << "the game started: " << r.out;
        const std::string kept = TempTree::read(tree.path("cards/DEMO.EXE.options").string());
        EXPECT_EQ(kept.rfind(head + "quiet=1\nspare=", 0), 0u) << "PSX_NATIVE=" << native << ": " << kept;
        EXPECT_EQ(kept.find("spare=165"), std::string::npos) << "PSX_NATIVE=" << native << ": RAM's byte, not the saved";
    }
    // A saved value outside the option's range (0..1) is refused, so RAM's value is saved.
    for (const char* value : {"2", "-1"}) {
        tree.write("cards/DEMO.EXE.options", head + "quiet=" + value + "\nspare=165\n");
        const ProgramResult r =
            run_program(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                        "PSX_EXIT_AFTER_FRAMES=50");
        ASSERT_EQ(r.status, 0) << r.out << r.err;
        const std::string kept = TempTree::read(tree.path("cards/DEMO.EXE.options").string());
        EXPECT_EQ(kept.rfind(head + "quiet=0\nspare=", 0), 0u) << "saved quiet=" << value << ": " << kept;
    }
    // A game whose options file names no option arms nothing.
    tree.write("game_options.toml", "# no options\n");
    const ProgramResult none =
        run_program(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                    "PSX_EXIT_AFTER_FRAMES=50");
    ASSERT_EQ(none.status, 0) << none.out << none.err;
    EXPECT_EQ(none.out.find("game options persistence armed"), std::string::npos) << none.out;
}
