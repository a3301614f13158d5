// The Mods page over a scripted provider: which features and packages are
// listed, in what order, the searches, "Disable all", the option widgets'
// number rules, the author links and the refusal texts the player sees.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <string>
#include <vector>

#include "launcher/shell/links.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/views.h"
#include "tests/launcher_shell/fake_game.h"
#include "tests/launcher_shell/headless_ui.h"

namespace {

struct Mods {
    struct Feature {
        std::string package, id, name, group, description;
        bool enabled = false, hidden = false;
        int channel = 0;
    };
    std::vector<Feature> features;
    std::vector<std::string> calls;
    std::string fail;  // the feature whose switch the provider refuses
    std::string error = "provider's old complaint";
    bool packages_only = false;
    TolvikLauncherCModProvider table{};

    static Mods* self(void* u) { return static_cast<Mods*>(u); }

    Mods()
    {
        table.user = this;
        table.error = [](void* u) { return self(u)->error.c_str(); };
        table.feature_count = [](void* u) { return int(self(u)->features.size()); };
        table.feature_get = [](void* u, int i, TolvikLauncherCModFeature* out) {
            if (i < 0 || size_t(i) >= self(u)->features.size()) return 0;
            const Feature& f = self(u)->features[size_t(i)];
            *out = {};
            std::strcpy(out->package_id, f.package.c_str());
            std::strcpy(out->package_name, f.package.c_str());
            std::strcpy(out->id, f.id.c_str());
            std::strcpy(out->name, f.name.c_str());
            std::strcpy(out->group, f.group.c_str());
            std::strcpy(out->description, f.description.c_str());
            out->enabled = f.enabled;
            out->hidden = f.hidden;
            out->channel = f.channel;
            return 1;
        };
        table.feature_option_get = [](void*, const char*, const char*, int, TolvikLauncherCModOption*) { return 0; };
        table.feature_set_option = [](void*, const char*, const char*, const char*, const char*) { return 1; };
        table.feature_enable = [](void* u, const char*, const char* feature, int on) {
            self(u)->calls.push_back(std::string(on ? "+" : "-") + feature);
            if (self(u)->fail == feature) {
                self(u)->error = std::string(feature) + " is needed by another feature";
                return 0;
            }
            for (Feature& f : self(u)->features)
                if (f.id == feature) f.enabled = on;
            return 1;
        };
        table.package_count = [](void* u) { return int(self(u)->features.size()); };
        table.package_get = [](void* u, int i, TolvikLauncherCModPackage* out) {
            if (i < 0 || size_t(i) >= self(u)->features.size()) return 0;
            const Feature& f = self(u)->features[size_t(i)];
            *out = {};
            std::strcpy(out->id, f.package.c_str());
            std::strcpy(out->name, f.name.c_str());
            std::strcpy(out->version, "1.0.0");
            std::strcpy(out->description, f.description.c_str());
            out->enabled = f.enabled;
            return 1;
        };
    }
    void packages_view()
    {
        table.feature_count = nullptr;
        table.feature_get = nullptr;
    }
};

class ModViews : public HeadlessUi {
protected:
    void SetUp() override
    {
        HeadlessUi::SetUp();
        mods_.features = {{"pack.b", "fog", "Fog", "Looks", "Thicker fog in the caves"},
                          {"psx.enhancement.pgxp", "pgxp", "PGXP", "", ""},
                          {"pack.a", "hud", "HUD", "Looks", "Smaller HUD"},
                          {"pack.a", "cheat", "Infinite air", "", "Never run out of AIR"},
                          {"pack.c", "debug", "Debug overlay", "Tools", "frame timing", false, false, 2}};
        model_ = shell_test::model_with("", 1);
        model_->mod_provider = &mods_.table;
        model_->has_file = 1;
        std::strcpy(model_->file_path, "/games/brinefall.cue");
        model_->disc_verdict = 1;
    }
    std::string page()
    {
        return in_window([&] { draw_mods_page(model_.get(), theme_); });
    }
    Mods mods_;
    std::unique_ptr<LauncherModel> model_;
};

size_t at(const std::string& text, const char* word) { return text.find(word); }

TEST_F(ModViews, FeaturesAreListedGroupedAndSortedWithoutTheBuiltInPackages)
{
    const std::string shown = page();
    for (const char* name : {"Fog", "HUD", "Infinite air", "Debug overlay", "DEV"})
        EXPECT_NE(at(shown, name), std::string::npos) << name << "\n" << shown;
    EXPECT_EQ(at(shown, "PGXP"), std::string::npos) << "built-in packages are on the settings pages";
    // Ungrouped features first under "General", then the groups in byte order.
    EXPECT_LT(at(shown, "Infinite air"), at(shown, "Fog"));
    EXPECT_LT(at(shown, "Fog"), at(shown, "HUD")) << "equal groups sort by label";
    EXPECT_LT(at(shown, "HUD"), at(shown, "Debug overlay"));

    // The search folds case and matches one substring; a hidden selection stays selected.
    model_->mod_feature_index = 3;
    std::strcpy(model_->mod_search, "AIR");
    std::string found = page();
    EXPECT_NE(at(found, "Infinite air"), std::string::npos);
    EXPECT_EQ(at(found, "Fog"), std::string::npos);
    std::strcpy(model_->mod_search, "caves fog");
    found = page();
    EXPECT_NE(at(found, "No matching features."), std::string::npos) << found;
    EXPECT_EQ(model_->mod_feature_index, 3);

    // A selection past the end (a package went away) is clamped.
    model_->mod_search[0] = 0;
    model_->mod_feature_index = 40;
    page();
    EXPECT_EQ(model_->mod_feature_index, 4);
}

TEST_F(ModViews, HiddenFeaturesFollowTheProvidersSwitch)
{
    mods_.features[2].hidden = true;
    mods_.features[2].enabled = true;
    EXPECT_EQ(launcher_mod_listed_feature_count(&mods_.table), 5);
    EXPECT_TRUE(launcher_mod_package_listed(&mods_.table, "pack.a"));
    mods_.table.hide_hidden_features = 1;
    EXPECT_EQ(launcher_mod_listed_feature_count(&mods_.table), 4);
    EXPECT_TRUE(launcher_mod_package_listed(&mods_.table, "pack.a")) << "one of its features is visible";
    mods_.features[3].hidden = true;
    EXPECT_FALSE(launcher_mod_package_listed(&mods_.table, "pack.a"));
    EXPECT_TRUE(launcher_mod_package_listed(&mods_.table, "pack.none")) << "a package without features stays";
    // Off and hidden: not listed even with the switch off.
    mods_.table.hide_hidden_features = 0;
    mods_.features[2].enabled = false;
    EXPECT_EQ(launcher_mod_listed_feature_count(&mods_.table), 3);
}

TEST_F(ModViews, DisableAllIsAllOrNothing)
{
    for (auto& f : mods_.features) f.enabled = true;
    mods_.features[2].hidden = true;
    mods_.table.hide_hidden_features = 1;
    mods_.fail = "debug";
    // "Disable all" is the toolbar's second button; find it by its hover tooltip.
    bool clicked = false;
    for (int probe = 0; probe < 40 * 25 && !clicked; ++probe) {
        const ImVec2 at(60.0f + float(probe % 40) * 10, 60.0f + float(probe / 40) * 6);
        const std::string hover = frame(
            [&] {
                ImGui::Begin("test");
                draw_mods_page(model_.get(), theme_);
                ImGui::End();
            },
            at);
        if (hover.find("Disable every installed mod feature") == std::string::npos) continue;
        for (bool down : {true, false}) {
            ImGui::GetIO().MouseDown[0] = down;
            ImGui::NewFrame();
            ImGui::Begin("test");
            draw_mods_page(model_.get(), theme_);
            ImGui::End();
            ImGui::Render();
        }
        clicked = true;
    }
    ASSERT_TRUE(clicked);
    const std::vector<std::string> want = {"-fog", "-cheat", "-debug", "+cheat", "+fog"};
    EXPECT_EQ(mods_.calls, want) << "builtin and concealed features are left alone; the rest is switched back";
    EXPECT_STREQ(model_->mod_error, "debug is needed by another feature");
    for (const auto& f : mods_.features) EXPECT_TRUE(f.enabled) << f.id;
}

TEST_F(ModViews, ARefusedChangeShowsTheRealReason)
{
    TolvikLauncherCModFeature f{};
    mods_.table.feature_get(mods_.table.user, 0, &f);
    model_->job_running = 1;
    EXPECT_FALSE(change_mod_feature(model_.get(), f, true));
    EXPECT_STREQ(model_->mod_error, "Wait for the current job to finish") << "not the provider's stale error";
    EXPECT_TRUE(mods_.calls.empty());
    model_->job_running = 0;
    mods_.fail = "fog";
    EXPECT_FALSE(change_mod_feature(model_.get(), f, true));
    EXPECT_STREQ(model_->mod_error, "fog is needed by another feature");
}

TEST_F(ModViews, PackagesViewWithoutFeatureSupport)
{
    mods_.packages_view();
    mods_.features.push_back({"psx.runtime.settings", "display", "Player settings", "", ""});
    const std::string shown = page();
    EXPECT_EQ(at(shown, "Features"), std::string::npos) << "no view choice without feature support";
    EXPECT_NE(at(shown, "Fog\n1.0.0  [disabled]"), std::string::npos) << shown;
    EXPECT_EQ(at(shown, "Player settings"), std::string::npos);
    EXPECT_EQ(at(shown, "PGXP"), std::string::npos);
    EXPECT_NE(at(shown, "Enabled"), std::string::npos);

    TolvikLauncherCModPackage p{};
    std::strcpy(p.name, "Fog");
    std::strcpy(p.description, "Thicker fog");
    EXPECT_TRUE(mod_text_matches("THICK", &p));
    EXPECT_TRUE(mod_text_matches("", &p));
    EXPECT_FALSE(mod_text_matches("fog thicker", &p));
}

TEST(ModOptionNumbers, CommitClampsThenSnapsToTheStepGrid)
{
    const struct {
        int64_t typed, min, max, step, want;
    } cases[] = {{52, 0, 100, 15, 45}, {140, 0, 100, 15, 90}, {-3, 0, 100, 15, 0}, {7, 0, 100, 0, 7},
                 {7, 0, 100, 1, 7},    {14, 5, 50, 4, 13},    {INT64_MAX, INT64_MIN, INT64_MAX, 4, INT64_MAX - 3}};
    for (const auto& c : cases)
        EXPECT_EQ(mod_integer_commit(c.typed, c.min, c.max, c.step), c.want) << c.typed << " step " << c.step;
    EXPECT_EQ(mod_integer_shown("42", 0, 100), 42);
    EXPECT_EQ(mod_integer_shown("42px", 10, 100), 10) << "trailing letters show the minimum";
    EXPECT_EQ(mod_integer_shown("", 10, 100), 10);
    EXPECT_EQ(mod_integer_shown("99999999999999999999", 10, 100), 10);
    EXPECT_EQ(mod_integer_shown("500", 0, 100), 100);
}

TEST_F(ModViews, AuthorNamesBecomeLinksInTextOrder)
{
    TolvikLauncherCModAuthorLink links[2] = {};
    std::strcpy(links[0].name, "Bo");
    std::strcpy(links[0].url, "https://bo.example");
    std::strcpy(links[1].name, "Ann");
    std::strcpy(links[1].url, "https://ann.example");
    const std::string shown =
        in_window([&] { draw_linkified_mod_author("Ann and Bo, with thanks", links, 2, theme_); });
    // Each piece is its own item on one line: the log puts a space between them.
    EXPECT_NE(shown.find("by:  Ann  and  Bo , with thanks"), std::string::npos) << shown;
}

TEST(LauncherLinks, OnlyWebAddressesOpen)
{
    static std::vector<std::string> opened;
    launcher_url_opener_install([](const char* url, std::string*) {
        opened.push_back(url);
        return true;
    });
    const struct {
        const char* url;
        bool web;
    } cases[] = {{"https://example.org/mod", true},  {"HTTP://example.org", true}, {"file:///etc/passwd", false},
                 {"javascript:alert(1)", false},     {"https://", false},          {"-e https://x.org", false},
                 {"https://a.org/x y", false},       {"ftp://a.org", false},       {"http:///etc", false}};
    for (const auto& c : cases) {
        std::string error;
        EXPECT_EQ(launcher_open_web_link(c.url, &error), c.web) << c.url;
        if (!c.web) {
            EXPECT_EQ(error, "Only web addresses (http or https) can be opened.");
        }
    }
    EXPECT_EQ(opened.size(), 2u);
    launcher_url_opener_install(nullptr);
}

TEST(ModFolderUrl, PathsBecomeFileAddresses)
{
    EXPECT_EQ(launcher_directory_path_url("/Users/a b/x#y"), "file:///Users/a%20b/x%23y");
    EXPECT_EQ(launcher_directory_path_url("C:/Games"), "file:///C:/Games");
    EXPECT_EQ(launcher_directory_path_url("//server/share"), "file://server/share");
    std::string url, error;
    EXPECT_FALSE(launcher_directory_url("", &url, &error));
    EXPECT_EQ(error, "No folder selected.");
    EXPECT_FALSE(launcher_directory_url("/no/such/folder/here", &url, &error));
    EXPECT_EQ(error, "The selected folder does not exist.");
    EXPECT_TRUE(launcher_directory_url("/tmp", &url, &error));
    EXPECT_EQ(url, "file:///tmp");
}

}  // namespace
