// The views drawn into a Dear ImGui context without a window: the texts they
// show are read back through Dear ImGui's text log (which ends on the clipboard).
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "launcher/bindings.h"
#include "launcher/shell/controller_views.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/save_views.h"
#include "launcher/shell/settings_views.h"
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

// A mod provider with the built-in enhancement features and the runtime's
// display feature, recording every write in order.
struct FakeProvider {
    struct Option {
        std::string feature, id, value;
        std::vector<std::string> choices;
    };
    struct Feature {
        std::string package, id;
        bool enabled;
    };
    std::vector<Feature> features;
    std::vector<Option> options;
    std::vector<std::string> calls;
    std::string fail_enable;  // the feature whose enable fails
    TolvikLauncherCModProvider table{};

    FakeProvider()
    {
        features = {{"psx.enhancement.internal-resolution", "internal-resolution", true},
                    {"psx.enhancement.image-filtering", "image-filtering", true},
                    {"psx.enhancement.pgxp", "pgxp", false},
                    {"psx.enhancement.crt-filter", "crt-filter", false},
                    {"psx.runtime.settings", "display", true}};
        options = {{"internal-resolution", "resolution", "1x", {"1x", "2x", "4x"}},
                   {"image-filtering", "smoothing", "sharp", {"sharp", "smooth"}},
                   {"image-filtering", "texture_filtering", "nearest", {"nearest", "bilinear"}},
                   {"image-filtering", "fmv_filtering", "nearest", {"nearest", "bicubic"}}};
        for (const char* o : {"video.geometry_correction", "video.perspective_texturing", "video.antialiasing_mode",
                              "video.dithering", "video.texture_lod", "video.anisotropic_filtering",
                              "video.fmv_chroma_smoothing", "video.accurate_blending", "video.bloom", "video.post_shader",
                              "video.supersample"})
            options.push_back({"display", o, "", {}});
        table.user = this;
        table.error = [](void* u) { return static_cast<FakeProvider*>(u)->fail_enable.empty() ? "" : "pgxp is busy"; };
        table.feature_count = [](void* u) { return int(static_cast<FakeProvider*>(u)->features.size()); };
        table.feature_get = [](void* u, int i, TolvikLauncherCModFeature* out) {
            const Feature& f = static_cast<FakeProvider*>(u)->features[size_t(i)];
            std::strcpy(out->id, f.id.c_str());
            std::strcpy(out->package_id, f.package.c_str());
            std::strcpy(out->name, f.id.c_str());
            out->enabled = f.enabled;
            out->option_count = static_cast<FakeProvider*>(u)->count(f.id);
            return 1;
        };
        table.feature_option_get = [](void* u, const char*, const char* feature, int i, TolvikLauncherCModOption* out) {
            const Option* o = static_cast<FakeProvider*>(u)->nth(feature, i);
            if (!o) return 0;
            std::strcpy(out->id, o->id.c_str());
            std::strcpy(out->value, o->value.c_str());
            out->kind = o->choices.empty() ? 3 : 1;
            out->choice_count = int(o->choices.size());
            return 1;
        };
        table.feature_choice_get = [](void* u, const char*, const char* feature, const char* option, int i,
                                      TolvikLauncherCModChoice* out) {
            for (const Option& o : static_cast<FakeProvider*>(u)->options)
                if (o.feature == feature && o.id == option && i < int(o.choices.size())) {
                    std::strcpy(out->value, o.choices[size_t(i)].c_str());
                    return 1;
                }
            return 0;
        };
        table.feature_enable = [](void* u, const char*, const char* feature, int on) {
            auto* self = static_cast<FakeProvider*>(u);
            self->calls.push_back(std::string(on ? "+" : "-") + feature);
            if (self->fail_enable == feature) return 0;
            for (Feature& f : self->features)
                if (f.id == feature) f.enabled = on;
            return 1;
        };
        table.feature_set_option = [](void* u, const char*, const char* feature, const char* option, const char* value) {
            auto* self = static_cast<FakeProvider*>(u);
            self->calls.push_back(std::string(option) + "=" + value);
            for (Option& o : self->options)
                if (o.feature == feature && o.id == option) o.value = value;
            return 1;
        };
    }
    int count(const std::string& feature) const
    {
        int n = 0;
        for (const Option& o : options) n += o.feature == feature;
        return n;
    }
    const Option* nth(const char* feature, int i) const
    {
        for (const Option& o : options)
            if (o.feature == feature && i-- == 0) return &o;
        return nullptr;
    }
};

std::unique_ptr<LauncherModel> settings_model(FakeProvider& fake)
{
    auto m = shell_test::model_with("", 1);
    m->mod_provider = &fake.table;
    m->has_file = 1;
    std::strcpy(m->file_path, "/games/brinefall.cue");
    m->disc_verdict = 1;
    m->renderer_offered = 1;
    m->frame_interp_offered = 1;
    static const char* const renderers[] = {"Software", "OpenGL"};
    m->renderer_labels = renderers;
    m->renderer_label_count = 2;
    return m;
}

TEST_F(HeadlessUi, BestPresetWritesInOrderAndAFailingEnableKeepsTheWrites)
{
    FakeProvider fake;
    auto m = settings_model(fake);
    ASSERT_TRUE(psx_preset_available(m.get()));
    ASSERT_TRUE(psx_apply_preset(m.get(), true));
    const std::vector<std::string> want = {
        "resolution=4x", "smoothing=smooth", "texture_filtering=bilinear", "fmv_filtering=bicubic",
        "video.geometry_correction=true", "video.perspective_texturing=true", "video.antialiasing_mode=fxaa_hq",
        "video.dithering=fine", "video.texture_lod=mipmap", "video.anisotropic_filtering=16",
        "video.fmv_chroma_smoothing=true", "video.accurate_blending=true", "video.bloom=0", "video.post_shader=",
        "video.supersample=1", "+internal-resolution", "+image-filtering", "-pgxp", "-crt-filter"};
    EXPECT_EQ(fake.calls, want);
    EXPECT_EQ(m->settings.renderer, 1);
    EXPECT_STREQ(psx_preset_in_force(m.get()), "Best");
    m->settings.renderer = 0;
    EXPECT_STREQ(psx_preset_in_force(m.get()), "Custom");

    fake.calls.clear();
    fake.fail_enable = "pgxp";
    EXPECT_FALSE(psx_apply_preset(m.get(), false));
    EXPECT_EQ(fake.calls.size(), 18u) << "stops at the failing enable";
    EXPECT_EQ(fake.options[0].value, "1x") << "earlier writes stay";
    EXPECT_STREQ(m->mod_error, "pgxp is busy");
    const std::string shown = in_window([&] { draw_psx_settings_page(m.get(), theme_, 1); });
    EXPECT_NE(shown.find("pgxp is busy"), std::string::npos);

    // A choice list without the Best value, or a locked option, closes both presets.
    fake.options[0].choices = {"1x", "2x"};
    EXPECT_FALSE(psx_preset_available(m.get()));
}

TEST_F(HeadlessUi, ImageFilteringTurnedOffStaysOff)
{
    FakeProvider fake;
    auto m = settings_model(fake);
    fake.features[1].enabled = false;
    in_window([&] { draw_psx_settings_page(m.get(), theme_, 1); });
    EXPECT_FALSE(fake.features[1].enabled);
    EXPECT_TRUE(fake.calls.empty());
}

TEST_F(HeadlessUi, GeneralPageColumnsFollowTheWidth)
{
    auto m = shell_test::model_with("", 1);
    for (auto [w, cols] : {std::pair{759.0f, 1}, {760.0f, 2}, {1000.0f, 2}, {1179.0f, 2}, {1200.0f, 3}})
        EXPECT_EQ(psx_general_columns(m.get(), w), cols) << w;
    m->player_count = 4;  // the multitap is offered
    EXPECT_EQ(psx_general_columns(m.get(), 1200), 4);
}

TEST_F(HeadlessUi, ShaderPresetsAreListedByName)
{
    for (const char* f : {"crt/royale-fast.GLSLP", "zeta.glsl", "alpha_two.glsl", "Alpha.glsl", "_wip/draft.glsl",
                          ".hidden.glsl", "notes.txt"})
        tree_.write(std::string("shaders/") + f, "void main(){}\n");
    refresh_shader_presets_in(tree_.path("shaders").string());
    std::vector<std::string> names;
    for (const ShaderPresetEntry& e : g_shader_presets) names.push_back(e.name);
    EXPECT_EQ(names, (std::vector<std::string>{"Alpha", "Alpha Two", "Crt Royale Fast", "Zeta"}));
    EXPECT_TRUE(shader_path_matches(g_shader_presets[0].path, tree_.path("shaders/Alpha.glsl").c_str()));
    EXPECT_FALSE(shader_path_matches(g_shader_presets[0].path, ""));
    refresh_shader_presets_in(tree_.path("missing").string());
    EXPECT_TRUE(g_shader_presets.empty());
}

TEST_F(HeadlessUi, SavePanelShowsCardsAndTheirBlocks)
{
    EXPECT_EQ(memcard_used_text(0x4003), "3 / 15");
    EXPECT_EQ(memcard_used_text(0), "0 / 15");
    auto m = shell_test::model_with("", 1);
    std::strcpy(m->settings.memcard_path[0], "/saves/slot-a.mcd");
    m->settings.memcard_path[1][0] = '\0';
    char name[40];
    memcard_name(m.get(), 0, name, sizeof name);
    EXPECT_STREQ(name, "slot-a.mcd");
    memcard_name(m.get(), 1, name, sizeof name);
    EXPECT_STREQ(name, "Memory Card 2");
    EXPECT_EQ(memcard_grid_columns(700, 3), 2);
    EXPECT_EQ(memcard_grid_columns(200, 3), 1);
    const std::string shown = in_window([&] { panel_save_draw(m.get(), &theme_); });
    EXPECT_NE(shown.find("slot-a.mcd"), std::string::npos) << shown;
    EXPECT_NE(shown.find("/ 15"), std::string::npos);
}

TEST_F(HeadlessUi, InstalledPackagesListOnlyAddedModsWithTheirLinks)
{
    static std::vector<std::string> ids;
    ids = {"psx.runtime.settings", "fan.hud", "psx.feature.rewind"};
    TolvikLauncherCModProvider table{};
    table.package_count = [](void*) { return int(ids.size()); };
    table.package_get = [](void*, int i, TolvikLauncherCModPackage* out) {
        std::strcpy(out->id, ids[size_t(i)].c_str());
        std::strcpy(out->name, ids[size_t(i)] == "fan.hud" ? "Bigger HUD" : ids[size_t(i)].c_str());
        std::strcpy(out->version, "1.2");
        std::strcpy(out->author, "Mira");
        std::strcpy(out->author_links[0].name, "site");
        std::strcpy(out->author_links[0].url, "https://example.org/mira");
        out->author_link_count = 1;
        std::strcpy(out->source_url, "https://example.org/hud");
        std::strcpy(out->license, "MIT");
        out->enabled = 1;
        return 1;
    };
    table.install = [](void*, const char*) { return 1; };
    auto m = shell_test::model_with("", 1);
    m->mod_provider = &table;
    const auto page = [&] { return in_window([&] { draw_mods_page(m.get(), theme_); }); };
    std::string shown = page();
    EXPECT_NE(shown.find("Install .psxmod"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Bigger HUD\n1.2  [enabled]"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("psx.feature.rewind"), std::string::npos) << "runtime features are not packages";
    EXPECT_NE(shown.find("Project page"), std::string::npos);
    EXPECT_NE(shown.find("site"), std::string::npos);
    EXPECT_NE(shown.find("License: MIT"), std::string::npos);
    EXPECT_EQ(m->mod_package_index, 1) << "the first listed package is selected";

    std::strcpy(m->mod_search, "nothing like it");
    EXPECT_NE(page().find("No matching packages."), std::string::npos);
    m->mod_search[0] = 0;
    ids = {"psx.runtime.settings", "psx.feature.rewind"};
    EXPECT_NE(page().find("Install or select a package to configure it."), std::string::npos);
}

TEST_F(HeadlessUi, ControllerAndHotkeyPanelsShowTheBindings)
{
    auto m = shell_test::model_with("", 1);
    const std::string cfg = tree_.path("config.ini").string(), kb = tree_.path("keybinds.ini").string();
    tree_.write("config.ini", "[KeyMap]\nQuickSave = F5\nQuickLoad = F5\n");
    launcher_binds_load(m.get(), cfg.c_str(), kb.c_str());
    EXPECT_EQ(launcher_hotkey_conflict(m.get(), 18, "F5"), 19);
    EXPECT_EQ(launcher_hotkey_conflict(m.get(), 18, "Shift+F5"), -1);
    m->settings.source_kind[0] = 1;
    std::string shown = in_window([&] { panel_controller_config_draw(m.get(), &theme_); });
    EXPECT_NE(shown.find("KEYBOARD BINDINGS - PLAYER 1"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Return"), std::string::npos);
    shown = in_window([&] { panel_controller_draw(m.get(), &theme_); });
    EXPECT_NE(shown.find("connected"), std::string::npos) << shown;
    shown = in_window([&] { panel_hotkeys_draw(m.get(), &theme_); });
    EXPECT_NE(shown.find("Quick save"), std::string::npos) << shown;
    char label[96];
    settings_pad_label(1000 + 1 + 2, label, sizeof label);
    EXPECT_STREQ(label, "a + b");
    settings_pad_label(103, label, sizeof label);
    EXPECT_STREQ(label, "lefty+");
}

}  // namespace
