// The program loads the game's translation tables at start and runs the game with them applied.
#include <gtest/gtest.h>

#include "tests/session/program_run.h"

namespace {

const std::string kGame =
    "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
    "text_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n[localization]\nlanguage = \"fr\"\n";

TEST(TranslationRun, TablesBesideTheGameDescriptionAreLoadedInItsLanguage)
{
    TempTree tree;
    tree.write("game.toml", kGame);
    tree.write("translations/text.toml",
               "[[entry]]\nsrc_hex = \"82b182f182c982bf82cd\"\nen = \"Hello\"\nfr = \"Bonjour\"\n"
               "[[vram_patch]]\nx = 0\ny = 0\nw = 1\nh = 1\nsrc_hex = \"0000\"\nen_hex = \"ff7f\"\n");
    const std::string args = "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'";
    const ProgramResult run = run_program(tree, args, "PSX_EXIT_AFTER_FRAMES=20");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.err.find("[xlate] loaded 1 entries + 0 glyph-labels + 1 vram-patches + 0 msg-inplace from 1 file(s) in " +
                           tree.path("translations").string() + " (lang=fr apply=on)"),
              std::string::npos)
        << run.err;
    const ProgramResult native = run_program(tree, args, "PSX_EXIT_AFTER_FRAMES=20 PSX_LANG=jp");
    EXPECT_EQ(native.status, 0) << native.err;
    EXPECT_NE(native.err.find("(lang=jp apply=off)"), std::string::npos) << native.err;
}

}  // namespace
