// The native overlay road in the real program: a game description that turns
// the overlay cache on makes start-up open the capture store and the cache
// beside the program, and the demo's disc loads leave a capture at the end.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/session/program_run.h"

TEST(OverlayCacheRun, StartUpOpensTheStoreAndTheDemoIsCaptured)
{
    TempTree tree;
    tree.write("game.toml",
               "[game]\nname = \"Brinefall 2\"\nid = \"DEMO.EXE\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\n"
               "text_size = \"B000\"\n[runtime]\noverlay_cache = true\n[recompiler]\nseeds = \"seeds.txt\"\n");
    const std::string store = tree.path("captures/overlay_captures.json").string();
    const ProgramResult r =
        run_program(tree, "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'",
                    "PSX_EXIT_AFTER_FRAMES=90 PSX_OVERLAY_AUTOCOMPILE_OFF=1 PSX_OVERLAY_CAPTURES='" + store + "'");
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("lumivane: additive overlay capture store = " + store + " (+ .d history)"), std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("lumivane: overlay autocompile disabled by environment"), std::string::npos) << r.out;
    // The demo streams its movie from the disc after it has started: capture is active and written at the end.
    EXPECT_TRUE(std::filesystem::is_regular_file(store)) << r.out;
    EXPECT_TRUE(std::filesystem::is_directory(store + ".d"));
}
