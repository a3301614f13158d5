// The controller configuration page's camera card and the other consoles'
// binding editor, drawn headless and clicked where the player would click.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <string>

#include "launcher/bindings.h"
#include "launcher/shell/controller_views.h"
#include "tests/launcher_shell/fake_game.h"
#include "tests/launcher_shell/headless_ui.h"

namespace {

bool shows(const std::string& text, const char* piece) { return text.find(piece) != std::string::npos; }

// A provider with one feature; `camera` says whether it runs a 3D camera.
struct CameraMods {
    explicit CameraMods(int camera)
    {
        table.user = this;
        table.feature_count = [](void*) { return 1; };
        table.feature_get = [](void* u, int, TolvikLauncherCModFeature* out) {
            std::strcpy(out->id, "look");
            std::strcpy(out->package_id, "rivuv");
            out->enabled = 1;
            out->camera = static_cast<CameraMods*>(u)->camera;
            return 1;
        };
        this->camera = camera;
    }
    TolvikLauncherCModProvider table{};
    int camera = 0;
};

TEST_F(HeadlessUi, CameraCardShowsTheNesKeysAndCapturesOnItsRow)
{
    auto m = shell_test::model_with("", 1);
    m->profile = &kSystemProfileNes;
    const std::string kb = tree_.path("keybinds.ini").string();
    launcher_binds_load(m.get(), "", kb.c_str());
    CameraMods mods(1);
    m->mod_provider = &mods.table;
    m->player_count = 2;
    auto page = [&] {
        ImGui::SetNextWindowSize(ImVec2(700, 1600));
        ImGui::Begin("test");
        panel_controller_config_draw(m.get(), &theme_);
        ImGui::End();
    };
    std::string shown = frame([&] {
        ImGui::LogToClipboard();
        page();
    });
    for (const char* piece : {"Active while the enabled Rivuv mod is running.", "Look up", "Keypad 8", "Right stick up", "Toggle Rivuv 3D", "Reset Camera Bindings"})
        EXPECT_TRUE(shows(shown, piece)) << piece << "\n" << shown;

    // The first keyboard cell of the table is "Look up".
    EXPECT_TRUE(click_until(page, "cfg_camera", 0.53f, false, [&] { return m->camera_capture != 0; }));
    EXPECT_EQ(m->camera_capture_slot, 0);
    shown = frame([&] {
        ImGui::LogToClipboard();
        page();
    });
    EXPECT_TRUE(shows(shown, "[ press a key... ]")) << shown;
    EXPECT_TRUE(shows(shown, "Listening... (Esc cancels, Backspace unbinds)"));
    launcher_model_cancel_camera_capture(m.get());

    m->config_player = 1;  // player 2 never gets the card
    EXPECT_FALSE(shows(frame([&] {
                           ImGui::LogToClipboard();
                           page();
                       }),
                       "Active while the enabled Rivuv mod"));
    CameraMods plain(0);  // a feature without a camera
    m->mod_provider = &plain.table;
    m->config_player = 0;
    EXPECT_FALSE(shows(frame([&] {
                           ImGui::LogToClipboard();
                           page();
                       }),
                       "Active while the enabled Rivuv mod"));
}

TEST_F(HeadlessUi, GenericEditorReadsTheFixedGridDownItsColumnsAndAutoMapsInThatOrder)
{
    static const char* const names[12] = {"B0", "B1", "B2", "B3", "B4", "B5", "B6", "B7", "B8", "B9", "B10", "B11"};
    static const int order[12] = {11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1, 0};
    LauncherSystemProfile profile = kSystemProfileSnes;
    profile.pad_buttons = names;
    profile.gamepad_bind_order = order;
    profile.bind_grid_cols = 3;
    profile.bind_grid_rows = 4;
    auto m = shell_test::model_with("", 1);
    m->profile = &profile;
    m->settings.source_kind[0] = 1;
    const std::string cfg = tree_.path("config.ini").string(), kb = tree_.path("keybinds.ini").string();
    launcher_binds_load(m.get(), cfg.c_str(), kb.c_str());
    auto card = [&] {
        ImGui::SetNextWindowSize(ImVec2(1000, 900));
        ImGui::Begin("test");
        cfg_card_binds(m.get(), theme_, 0);
        ImGui::End();
    };
    const std::string shown = frame([&] {
        ImGui::LogToClipboard();
        card();
    });
    EXPECT_TRUE(shows(shown, "KEYBOARD BINDINGS - PLAYER 1")) << shown;
    // Three columns of four rows: the first row holds entries 0, 4 and 8 of the order.
    const size_t a = shown.find("B11"), b = shown.find("B7"), c = shown.find("B3"), d = shown.find("B10");
    ASSERT_NE(d, std::string::npos) << shown;
    EXPECT_TRUE(a < b && b < c && c < d) << shown;

    // "Auto Map All" stands at the card's lower left; its first capture is the first entry of the order.
    EXPECT_FALSE(m->capturing);
    EXPECT_TRUE(click_until(card, "cfg_binds", 0.05f, true, [] { return controller_automap_running(); }));
    const std::string mapping = frame([&] {
        ImGui::LogToClipboard();
        card();
    });
    EXPECT_TRUE(m->capturing);
    EXPECT_EQ(m->capture_button, 11);
    EXPECT_TRUE(shows(mapping, "Auto Map 1/12 - press B11")) << mapping;
    EXPECT_TRUE(shows(mapping, "Cancel Auto Map"));
    launcher_binds_set_button(m.get(), 1, m->capture_button, 44);
    launcher_model_cancel_capture(m.get());
    frame(card);
    EXPECT_EQ(m->capture_button, 10);  // the next frame without a capture starts the next step
    EXPECT_STREQ(m->key_texts[0][11], "Space");
    controller_automap_stop();
    launcher_model_cancel_capture(m.get());
    EXPECT_FALSE(controller_automap_running());
}

}  // namespace
