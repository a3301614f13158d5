// The program loads the game's translation tables at start and runs the game
// with them applied: the demo's title, printed by its own text routine, shows
// the translation.
#include <gtest/gtest.h>

#include <filesystem>

#include "tests/session/demo_shot.h"
#include "tests/session/program_run.h"

namespace {

const std::string kGame =
    "[game]\nname = \"Demo\"\nexe = \"DEMO.EXE\"\nload_address = \"80010000\"\nentry_pc = \"80010000\"\n"
    "text_size = \"90000\"\n[recompiler]\nseeds = \"s\"\n[localization]\nlanguage = \"fr\"\n";

// The description at the top of the tree, whose folder is then the project and holds its tables.
void write_game(const TempTree& tree)
{
    // A checkout above TMPDIR must not be taken for the project.
    tree.write(".gitignore", "");
    tree.write("game.toml", kGame);
}

TEST(TranslationRun, TablesBesideTheGameDescriptionAreLoadedInItsLanguage)
{
    TempTree tree;
    write_game(tree);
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

// The demo's title "BRINEFALL 2" as it lies in RAM, and its translations.
const std::string kTitleTable = "[[entry]]\nsrc_hex = \"4252494e4546414c4c2032\"\nen = \"HELLO 2!\"\n"
                                "fr = \"Salut 2!\"\n";

TEST(TranslationRun, TheDemosTitleIsDrawnInTheTranslation)
{
    TempTree tree;
    write_game(tree);
    tree.write("translations/title.toml", kTitleTable);
    const std::string args = "--headless --no-launcher --game game.toml --disc '" DEMO_DISC_DIR "/demo.cue'";
    struct Case {
        const char* env;
        const char* text;  // what the picture shows in place of the title; null: the title
    };
    for (const Case& c : {Case{"PSX_LANG=fr", "SALUT 2!"}, Case{"PSX_LANG=en", "HELLO 2!"}, Case{"PSX_LANG=jp", nullptr}}) {
        const ProgramResult run =
            run_program(tree, args, std::string(c.env) + " PSX_EXIT_AFTER_FRAMES=130 PSX_EXIT_SHOT=last.png");
        ASSERT_EQ(run.status, 0) << c.env << "\n" << run.out << run.err;
        const DemoShot shot =
            compare_demo_shot(tree.path("last.png").string(), tree.path("ref.rgb").string(), 0, 0, c.text);
        ASSERT_TRUE(shot.loaded) << c.env;
        EXPECT_GT(shot.frame, 10u) << c.env;
        EXPECT_EQ(shot.differing, 0u) << c.env << " frame " << shot.frame;
    }
}

// Without a disc the boot ROM's own copy of the demo runs as native code; the
// tables beside the program apply to it all the same.
TEST(TranslationRun, TheNativeDemosTitleIsDrawnInTheTranslation)
{
    TempTree tree;
    const std::filesystem::path program = copy_program(tree);
    tree.write("bin/translations/title.toml", kTitleTable);
    const std::string out = tree.path("stdout.txt").string(), err = tree.path("stderr.txt").string();
    const std::string cmd = "cd '" + tree.root().string() +
                            "' && env -u PSX_EXIT_AFTER_MS PSX_LANG=fr PSX_EXIT_AFTER_FRAMES=60 PSX_EXIT_SHOT=last.png '" +
                            program.string() + "' --headless --no-launcher --memcard-dir cards >'" + out +
                            "' 2>'" + err + "'";
    ASSERT_EQ(std::system(cmd.c_str()), 0) << TempTree::read(out) << TempTree::read(err);
    EXPECT_NE(TempTree::read(err).find("(lang=fr apply=on)"), std::string::npos) << TempTree::read(err);
    const DemoShot shot =
        compare_demo_shot(tree.path("last.png").string(), tree.path("ref.rgb").string(), 0, 0, "SALUT 2!");
    ASSERT_TRUE(shot.loaded);
    EXPECT_GT(shot.frame, 10u);
    EXPECT_EQ(shot.differing, 0u) << "frame " << shot.frame;
}

// The README's example: the demo project's own description and the table
// shipped beside it; French draws the title in French, the game's own
// language keeps the original.
TEST(TranslationRun, TheDemoProjectsShippedTableTranslatesItsTitle)
{
    TempTree tree;
    const std::string args =
        "--headless --no-launcher --game '" SOURCE_DIR "/demo/game.toml' --disc '" DEMO_DISC_DIR "/demo.cue'";
    struct Case {
        const char *env, *loaded, *text;
    };
    for (const Case& c : {Case{"PSX_LANG=fr", "1 entries", "PLUIE DE SEL 2"}, Case{"PSX_LANG=jp", "0 entries", nullptr}}) {
        const char* env = c.env;
        const char* text = c.text;
        const ProgramResult run =
            run_program(tree, args, std::string(env) + " PSX_EXIT_AFTER_FRAMES=130 PSX_EXIT_SHOT=last.png");
        ASSERT_EQ(run.status, 0) << env << "\n" << run.out << run.err;
        EXPECT_NE(run.err.find(std::string("[xlate] loaded ") + c.loaded +
                               " + 0 glyph-labels + 0 vram-patches + 0 msg-inplace from 1 file(s) in " SOURCE_DIR
                               "/demo/translations"),
                  std::string::npos)
            << run.err;
        const DemoShot shot = compare_demo_shot(tree.path("last.png").string(), tree.path("ref.rgb").string(), 0, 0, text);
        ASSERT_TRUE(shot.loaded) << env;
        EXPECT_GT(shot.frame, 10u) << env;
        EXPECT_EQ(shot.differing, 0u) << env << " frame " << shot.frame;
    }
}

}  // namespace
