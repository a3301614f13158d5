// The windowless start through the launcher model, over the build's demo disc.
#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>
#include <sys/stat.h>

#include "launcher/headless_launch.h"
#include "launcher/launcher_model.h"
#include "launcher/start_from.h"
#include "setup/codegen_host.h"
#include "tests/launcher/launch_fixtures.h"

namespace {

// Runs the windowless start on the demo disc and checks what it leaves behind: memory card files,
// the PSX_LOAD_SLOT variable and the refusal record. demo_start points the saves folder into the
// test's own temporary tree, so card files of one test cannot reach another. PlayerMessages is
// created before the start, because it switches the run to headless, non-interactive mode and
// collects the boxes. The environment variable and the setup refusal outlive a call, so the tests
// clear them themselves.
launcher::HeadlessLaunch demo_start(const TempTree& tree)
{
    launcher::HeadlessLaunch start;
    start.argv0 = "brinefall_2";
    start.title = "Brinefall 2";
    start.disc = std::string(DEMO_DISC_DIR) + "/demo.cue";
    start.saves_dir = tree.path("saves").string();
    return start;
}

TEST(HeadlessLaunch, AcceptedDiscCreatesMissingCardsAndKeepsAnExistingOne)
{
    TempTree tree;
    launch_test::PlayerMessages messages(false, true);
    // 131072 bytes is the size the created card is checked for below. The filler byte differs from
    // a fresh card's "MC" start, so a card written anew would show up in the comparison.
    const std::string saved(131072, '\x42');
    tree.write("saves/card2.mcd", saved);
    launcher::HeadlessLaunch start = demo_start(tree);
    start.card_path[1] = tree.path("saves/card2.mcd").string();
    unsetenv("PSX_LOAD_SLOT");
    launcher::LaunchRefusal refusal;
    ASSERT_TRUE(launcher::run_headless_launch(start, refusal)) << refusal.text;
    const std::string card = TempTree::read(tree.path("saves/card1.mcd"));
    ASSERT_EQ(card.size(), 131072u);
    EXPECT_EQ(card.substr(0, 2), "MC");
    EXPECT_TRUE(TempTree::read(tree.path("saves/card2.mcd")) == saved);
    EXPECT_EQ(std::getenv("PSX_LOAD_SLOT"), nullptr) << "power-on: nothing handed over";
    EXPECT_TRUE(launch_test::boxes().empty());

    // A disabled card is not created.
    TempTree other;
    launcher::HeadlessLaunch off = demo_start(other);
    // Index 0 is card 1. Card 2 stays enabled and is created, which proves that the start itself
    // ran.
    off.card_enabled[0] = false;
    ASSERT_TRUE(launcher::run_headless_launch(off, refusal));
    EXPECT_FALSE(std::filesystem::exists(other.path("saves/card1.mcd")));
    EXPECT_TRUE(std::filesystem::exists(other.path("saves/card2.mcd")));
}

// The window hands the chosen slot over when it closes; the gate that runs
// next in the same process keeps it.
TEST(HeadlessLaunch, TheSlotTheWindowHandedOverSurvivesTheGate)
{
    TempTree tree;
    launch_test::PlayerMessages messages(false, true);
    auto window = std::make_unique<LauncherModel>();
    TolvikLauncherCGameInfo g{};
    g.system_name = "PLAYSTATION";
    TolvikLauncherCSettings s{};
    launcher_model_init(window.get(), &s, &g, nullptr);
    LauncherStartEntry row{};
    row.kind = 1;
    row.slot = 2;
    launcher_model_set_start_entries(window.get(), &row, 1, nullptr);
    launcher_model_select_start(window.get(), 0);
    unsetenv("PSX_LOAD_SLOT");
    psx_start_from_apply(window.get(), false);

    launcher::LaunchRefusal refusal;
    // The start record from demo_start names no slot, so the "2" read back below can come from
    // nothing but the earlier hand-over.
    ASSERT_TRUE(launcher::run_headless_launch(demo_start(tree), refusal)) << refusal.text;
    ASSERT_NE(std::getenv("PSX_LOAD_SLOT"), nullptr);
    EXPECT_STREQ(std::getenv("PSX_LOAD_SLOT"), "2");
    // With true the same call takes the hand-over back and unsets the variable.
    psx_start_from_apply(window.get(), true);
    EXPECT_EQ(std::getenv("PSX_LOAD_SLOT"), nullptr);
}

TEST(HeadlessLaunch, ADiscOfAnotherGameIsRefusedBeforeTheSession)
{
    TempTree tree;
    launch_test::PlayerMessages messages(false, true);
    launcher::HeadlessLaunch start = demo_start(tree);
    start.game_serial = "SLUS-99999";
    launcher::LaunchRefusal refusal;
    EXPECT_FALSE(launcher::run_headless_launch(start, refusal));
    EXPECT_EQ(refusal.code, "wrong_disc");
    EXPECT_EQ(refusal.title, "Disc verification failed");
    EXPECT_NE(refusal.text.find("SLUS-99999"), std::string::npos) << refusal.text;
    EXPECT_FALSE(std::filesystem::exists(tree.path("saves/card1.mcd"))) << "a refused start writes nothing";
}

TEST(HeadlessLaunch, ADiscTheSetupRefusedStaysRefusedAtTheGate)
{
    TempTree tree;
    launch_test::PlayerMessages messages(false, true);
    launcher::HeadlessLaunch start = demo_start(tree);
    // The start record carries nothing of this refusal; it is kept beside it and found again by
    // the gate. The call with zeros below therefore also cleans up for later tests.
    psx_setup_refusal_after_prepare(start.disc.c_str(), 3, 1);
    launcher::LaunchRefusal refusal;
    EXPECT_FALSE(launcher::run_headless_launch(start, refusal));
    EXPECT_EQ(refusal.code, "wrong_disc");
    EXPECT_NE(refusal.text.find("setup refused the selected disc"), std::string::npos) << refusal.text;

    // A later successful setup forgets the refusal.
    psx_setup_refusal_after_prepare(start.disc.c_str(), 0, 0);
    EXPECT_TRUE(launcher::run_headless_launch(start, refusal)) << refusal.text;
}

}  // namespace
