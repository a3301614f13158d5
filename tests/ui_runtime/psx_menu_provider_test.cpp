// The console game menu's system and disc actions through the provider table
// with a recording host: restart needs a second press, leaving asks the host
// for the right exit, and a disc insert closes the menu only when it worked.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ui/runtime/psx_menu_provider.h"
#include "ui/runtime/runtime_ui.h"

namespace {

// The host's lambdas capture nothing, so what they record and the answers they give live in these
// globals. The test changes them between steps to play another host state.
std::vector<int> g_exits;
int g_insert_result = 0;
int g_inserted = 0;
// Disc numbers start at 1 here, matching the names in the subtitle.
int g_mounted = 1;
int g_disc_count = 2;

PsxMenuHost recording_host()
{
    PsxMenuHost h{};
    h.version = 1;
    h.request_exit = [](int kind) { g_exits.push_back(kind); };
    h.disc_count = [] { return g_disc_count; };
    h.disc_mounted = [] { return g_mounted; };
    h.disc_path = [](int) { return "disc.cue"; };
    // The comma expression first notes which disc was asked for, then returns the prepared result,
    // so a refused insert is recorded too.
    h.disc_insert = [](int disc) { return g_inserted = disc, g_insert_result; };
    h.session_get = [](int, int* out) { return *out = 0, 1; };
    h.session_set = [](int, int) { return 1; };
    h.session_enabled = [](int) { return 1; };
    return h;
}

// Returns a pointer into the model's own items, or null when the key is absent. Items without a
// key are passed over, since strcmp can't take null.
const TolvikRuntimeUiItem* item(TolvikRuntimeUi* ui, const char* key)
{
    for (size_t i = 0; i < ui->item_count; ++i)
        if (ui->items[i].key && std::strcmp(ui->items[i].key, key) == 0) return &ui->items[i];
    return nullptr;
}

TEST(PsxMenuProvider, SystemAndDiscActionsReachTheHost)
{
    const PsxMenuProvider* p = tolvik_ui_psx_menu_provider();
    ASSERT_NE(p, nullptr);
    // Static, so the address given to attach stays valid for as long as the provider is attached.
    static const PsxMenuHost host = recording_host();
    ASSERT_EQ(p->attach(p->ctx, nullptr, nullptr, &host), 1);
    TolvikRuntimeUi* ui = tui_psx::model();
    ASSERT_NE(ui, nullptr);
    g_exits.clear();
    // Opens the menu first because the action before may have closed it, then calls the model's
    // callback directly. This bypasses input handling, so the second press tested below is asked
    // for by the action itself.
    auto run = [&](const char* key) {
        const TolvikRuntimeUiItem* it = item(ui, key);
        EXPECT_NE(it, nullptr) << key;
        tolvik_runtime_ui_open(ui);
        if (it) ui->run_action(ui->user_data, it);
    };

    run("system.restart_game");
    EXPECT_TRUE(g_exits.empty()) << "the first press only asks";
    EXPECT_STREQ(ui->status_text, "Press again to restart the game. Unsaved progress is lost.");
    run("system.restart_game");
    // Exit kind 2 is the restart; below, 1 returns to the launcher and 0 quits.
    EXPECT_EQ(g_exits, std::vector<int>{2});
    EXPECT_FALSE(tolvik_runtime_ui_is_open(ui));

    run("system.restart_game");
    EXPECT_EQ(g_exits, std::vector<int>{2}) << "after a restart the next press asks again";
    run("system.resume");  // another action disarms the restart
    EXPECT_FALSE(tolvik_runtime_ui_is_open(ui));
    run("system.restart_game");
    EXPECT_EQ(g_exits, std::vector<int>{2}) << "armed again from the start";

    g_exits.clear();
    // Both leave on the first press, and the list shows them in the order they were run.
    run("system.return_to_launcher");
    run("system.quit");
    EXPECT_EQ(g_exits, (std::vector<int>{1, 0}));

    // Result 0 means the disc went in. No disc was picked beforehand, so the insert asks for the
    // one already mounted.
    g_insert_result = 0;
    run("media.insert");
    EXPECT_STREQ(ui->subtitle, "Mounted: Disc 1");
    EXPECT_EQ(g_inserted, 1);
    g_mounted = 2;  // opened with disc 2 in the drive: named, and the insert starts on it
    run("media.insert");
    EXPECT_STREQ(ui->subtitle, "Mounted: Disc 2");
    EXPECT_EQ(g_inserted, 2);
    g_mounted = 1;
    // A single disc is still named in the subtitle; with none the subtitle says so instead.
    // Closing at the end of each round makes the next open a fresh one, which picks up the new
    // count.
    for (int count : {1, 0}) {
        g_disc_count = count;
        tolvik_runtime_ui_open(ui);
        EXPECT_STREQ(ui->subtitle, count ? "Mounted: Disc 1" : "No disc roster configured") << count;
        tolvik_runtime_ui_close(ui);
    }
    g_disc_count = 2;
    EXPECT_FALSE(tolvik_runtime_ui_is_open(ui)) << "an inserted disc resumes the game";
    const struct {
        int result;
        const char* status;
    } failures[] = {{3, "Disc changes are unavailable in this game mode."}, {4, "That disc could not be inserted."}};
    // Any result but 0 tried here keeps the menu open, so the player can read why; 3 and 4 have
    // their own messages.
    for (const auto& f : failures) {
        g_insert_result = f.result;
        run("media.insert");
        EXPECT_TRUE(tolvik_runtime_ui_is_open(ui)) << f.result;
        EXPECT_STREQ(ui->status_text, f.status);
    }
    p->detach(p->ctx);
}

}  // namespace
