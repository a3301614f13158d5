// The views drawn into a Dear ImGui context without a window: the texts they
// show are read back through Dear ImGui's text log (which ends on the clipboard).
#include <gtest/gtest.h>
#include <imgui.h>

#include <functional>

#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "tests/config/temp_tree.h"
#include "tests/launcher_shell/fake_game.h"

namespace {

std::string s_logged;

class HeadlessUi : public testing::Test {
protected:
    void SetUp() override
    {
        ImGui::CreateContext();
        ImGuiIO& io = ImGui::GetIO();
        io.SetClipboardTextFn = [](void*, const char* text) { s_logged = text; };
        io.DisplaySize = ImVec2(1100, 880);
        io.DeltaTime = 1.0f / 60;
        io.IniFilename = nullptr;
        unsigned char* px;
        int w, h;
        io.Fonts->GetTexDataAsRGBA32(&px, &w, &h);
        theme_ = launcher_theme_by_name("psx");
        g_th = &theme_;
        launcher_theme_apply_style(theme_);
    }
    void TearDown() override
    {
        ImGui::DestroyContext();
        g_th = nullptr;
    }
    // The texts of the last of a few frames: windows that size themselves
    // clip their items in the frame they first appear.
    std::string frame(const std::function<void()>& draw, ImVec2 mouse = ImVec2(-1, -1))
    {
        std::string text;
        for (int i = 0; i < 3; ++i) {
            ImGui::GetIO().MousePos = mouse;
            s_logged.clear();
            ImGui::NewFrame();
            ImGui::LogToClipboard();
            draw();
            ImGui::LogFinish();
            ImGui::Render();
            text = s_logged;
        }
        return text;
    }
    std::string in_window(const std::function<void()>& draw)
    {
        return frame([&] {
            ImGui::Begin("test");
            draw();
            ImGui::End();
        });
    }
    LauncherTheme theme_{};
    TempTree tree_;
};

TEST_F(HeadlessUi, VerdictHeadlineFollowsTheDiscCheck)
{
    const std::string disc = tree_.write("disc.cue", "FILE \"disc.bin\" BINARY\n").string();
    const struct {
        int verdict;
        const char* headline;
    } cases[] = {{1, "Disc verified"}, {2, "Disc verified (warnings)"}, {3, "Disc verification failed"},
                 {7, "Disc not recognized"}};
    for (const auto& c : cases) {
        auto m = shell_test::model_with(disc.c_str(), c.verdict);
        EXPECT_STREQ(verdict_headline(m.get()).text, c.headline);
        const std::string shown = in_window([&] { draw_verdict_block(m.get(), theme_, 400, false, true); });
        EXPECT_NE(shown.find(c.headline), std::string::npos) << shown;
    }
    auto none = shell_test::model_with("", 1);
    const std::string shown = in_window([&] { draw_verdict_block(none.get(), theme_, 400, false, false); });
    EXPECT_NE(shown.find("No disc selected"), std::string::npos);
    EXPECT_NE(shown.find("Serial"), std::string::npos);
    EXPECT_EQ(shown.find("Tracks"), std::string::npos);  // no netplay, no track row
}

TEST_F(HeadlessUi, RefusedDiscShowsTheNoteAndBlocksPlayWithItsTooltip)
{
    const std::string disc = tree_.write("other.cue", "FILE \"other.bin\" BINARY\n").string();
    auto m = shell_test::model_with(disc.c_str(), 3);
    EXPECT_FALSE(launcher_model_can_launch(m.get()));
    EXPECT_EQ(play_disabled_reason(m.get()), "Select a verified Disc first");

    std::string shown = frame([&] { draw_ui(m.get(), theme_, 1100); });
    EXPECT_NE(shown.find("Disc verification failed"), std::string::npos) << shown;
    EXPECT_NE(shown.find("This disc is SLUS-00001. This build needs SCUS-94900."), std::string::npos);
    // Hover the disabled PLAY: it sits at the footer's right; find its row from the bottom.
    bool tooltip = false;
    for (float y = 880 - 24; y > 700 && !tooltip; y -= 6) {
        shown = frame([&] { draw_ui(m.get(), theme_, 1100); }, ImVec2(1100 - 24 - 105, y));
        tooltip = shown.find("Select a verified Disc first") != std::string::npos;
    }
    EXPECT_TRUE(tooltip);
}

TEST_F(HeadlessUi, StartFromRowsTellDurationsAndOtherBuilds)
{
    LauncherStartEntry replay{};
    replay.kind = 2;
    replay.frames = 3725;
    replay.power_on = 1;
    replay.partial = 1;
    std::strcpy(replay.label, "Replay");
    EXPECT_NE(start_row_second_line(replay).find("1:02 \xC2\xB7 from power-on \xC2\xB7 not finished"), std::string::npos);
    replay.frames = 60 * 60 * 10 + 59 * 60;
    replay.power_on = 0;
    replay.partial = 0;
    const std::string line = start_row_second_line(replay);
    EXPECT_NE(line.find("10:59 \xC2\xB7 from a save state"), std::string::npos) << line;
    EXPECT_EQ(line.find("not finished"), std::string::npos);

    LauncherStartEntry state{};
    state.kind = 1;
    state.disc = 2;
    state.build_match = 2;
    std::strcpy(state.label, "Slot 1");
    EXPECT_EQ(start_row_first_line(state), "Slot 1 \xC2\xB7 Disc 2");

    auto m = shell_test::model_with("", 1);
    m->start_from_offered = 1;
    replay.build_match = 2;
    const LauncherStartEntry rows[] = {state, replay};
    StartScanSummary summary{};
    summary.dropped_replays = 2;
    launcher_model_set_start_entries(m.get(), rows, 2, &summary);
    std::string shown = in_window([&] { draw_start_from(m.get(), theme_, 500, 0); });
    EXPECT_NE(shown.find("2 older ones are not listed."), std::string::npos) << shown;
    EXPECT_NE(shown.find("Not checked: whether this build made them"), std::string::npos);
    EXPECT_EQ(shown.find("Another build made"), std::string::npos);
    launcher_model_select_start(m.get(), 0);
    shown = in_window([&] { draw_start_from(m.get(), theme_, 500, 0); });
    EXPECT_NE(shown.find("Another build made this save state. This build refuses it and starts from power-on."),
              std::string::npos);
    launcher_model_select_start(m.get(), 1);
    shown = in_window([&] { draw_start_from(m.get(), theme_, 500, 0); });
    EXPECT_NE(shown.find("Another build made this replay. It may go out of sync."), std::string::npos);
    launcher_model_select_start(m.get(), -1);
    shown = in_window([&] { draw_start_from(m.get(), theme_, 500, 0); });
    EXPECT_EQ(shown.find("Another build made"), std::string::npos);
}

TEST_F(HeadlessUi, TabRowsAndPanelsFollowTheirRules)
{
    EXPECT_EQ(tui_tab_columns(4, 4, 100, 500, 4), 4);
    EXPECT_EQ(tui_tab_columns(4, 4, 200, 500, 4), 2);
    EXPECT_EQ(tui_tab_columns(4, 4, 300, 500, 4), 1);
    EXPECT_EQ(tui_tab_columns(2, 2, 300, 500, 4), 1);
    int result = -1;
    in_window([&] {
        const char* labels[] = {"A", "B", "C", "D"};
        result = tui_tab_rows("t", 4, 0, labels, nullptr, 400, dash_tabs_look(theme_), 4, -1);
    });
    EXPECT_EQ(result, 3);
    in_window([&] {
        const char* labels[] = {"A", "B", "C"};
        result = tui_tab_rows("t", 3, 12, labels, nullptr, 400, dash_tabs_look(theme_), 4, 0);
    });
    EXPECT_EQ(result, 2);

    EXPECT_EQ(launcher_panel_find("Game"), nullptr);
    EXPECT_NE(launcher_panel_find("game"), nullptr);
    int count = 0;
    launcher_panels_all(&count);
    EXPECT_EQ(count, 12);
    auto m = shell_test::model_with("", 1);
    EXPECT_EQ(launcher_panel_available(launcher_panel_find("tpak"), m.get()), 0);
    EXPECT_EQ(launcher_panel_available(launcher_panel_find("save"), m.get()), 1);
    EXPECT_EQ(launcher_panel_available(nullptr, m.get()), 0);
}

}  // namespace
