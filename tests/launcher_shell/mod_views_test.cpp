// The Mods page over a scripted provider: which features and packages are
// listed, in what order, the searches, "Disable all", the option widgets'
// number rules, the author links and the refusal texts the player sees.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "launcher/shell/links.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/views.h"
#include "tests/launcher_shell/fake_game.h"
#include "tests/launcher_shell/headless_ui.h"

namespace {

// A scripted mod provider behind the C callback table. The lambdas capture nothing and get back to
// this object through table.user, so a copied or moved Mods would still have a table that works on
// the original. Tests change features, files or versions directly and the next callback sees the
// change; the helpers below swap in callbacks for packages, versions and files.
struct Mods {
    struct Feature {
        std::string package, id, name, group, description;
        bool enabled = false, hidden = false;
        // The listing test gives one feature channel 2 and expects the label DEV on the page.
        int channel = 0;
    };
    std::vector<Feature> features;
    // Switches and version choices in the order they were asked for. A refused switch is in here
    // too, because it is logged before the refusal.
    std::vector<std::string> calls;
    std::string fail;  // the feature whose switch the provider refuses
    // Starts out filled so that a test can tell a fresh reason from a stale one left over in the
    // provider.
    std::string error = "provider's old complaint";
    bool packages_only = false;
    TolvikLauncherCModProvider table{};

    static Mods* self(void* u) { return static_cast<Mods*>(u); }

    Mods()
    {
        table.user = this;
        // Hands out the string's own buffer, which is valid until the next refusal assigns a new
        // text.
        table.error = [](void* u) { return self(u)->error.c_str(); };
        table.feature_count = [](void* u) { return int(self(u)->features.size()); };
        table.feature_get = [](void* u, int i, TolvikLauncherCModFeature* out) {
            // Tests i < 0 before the cast, because a negative index would turn into a huge size_t.
            // An index out of range answers 0 and leaves out untouched.
            if (i < 0 || size_t(i) >= self(u)->features.size()) return 0;
            const Feature& f = self(u)->features[size_t(i)];
            *out = {};
            std::strcpy(out->package_id, f.package.c_str());
            // The package name is simply the id again, as the script has no separate name for
            // packages.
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
        // Answering 0 for each index tells the page that a feature has no options.
        table.feature_option_get = [](void*, const char*, const char*, int, TolvikLauncherCModOption*) { return 0; };
        table.feature_set_option = [](void*, const char*, const char*, const char*, const char*) { return 1; };
        table.feature_enable = [](void* u, const char*, const char* feature, int on) {
            // Logged before the refusal check, so the call that fails is part of the expected
            // sequence: "-debug" appears although debug stays on.
            self(u)->calls.push_back(std::string(on ? "+" : "-") + feature);
            if (self(u)->fail == feature) {
                self(u)->error = std::string(feature) + " is needed by another feature";
                return 0;
            }
            // Matches on the feature id alone and ignores the package, so ids in a test's list
            // have to be unique across packages.
            for (Feature& f : self(u)->features)
                if (f.id == feature) f.enabled = on;
            return 1;
        };
        // Each feature also stands for one package entry, so pack.a is listed twice, as "HUD" and
        // as "Infinite air", and package indexes equal feature indexes.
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
    // Taking both feature callbacks away makes the page fall back to listing packages. The package
    // callbacks keep reading the features vector.
    void packages_view()
    {
        table.feature_count = nullptr;
        table.feature_get = nullptr;
    }

    // Installed versions of one package (the first is in use), removable and removed.
    std::vector<std::string> versions;
    // Holds successful removals; a refused one leaves no entry. The package list itself never
    // shrinks.
    std::vector<std::string> removed;
    bool refuse_remove = false;
    // Replaces package_get as well, so that the shown version follows versions[0] and the package
    // counts as removable. This version of the callback does not fill in description or enabled,
    // which stay zero.
    void with_versions(std::vector<std::string> list)
    {
        versions = std::move(list);
        table.version_count = [](void* u, const char*) { return int(self(u)->versions.size()); };
        table.version_get = [](void* u, const char*, int i, TolvikLauncherCModVersion* out) {
            if (i < 0 || size_t(i) >= self(u)->versions.size()) return 0;
            *out = {};
            std::strcpy(out->version, self(u)->versions[size_t(i)].c_str());
            // The first entry is the one in use, so a test decides the selected version by the
            // order of its list.
            out->selected = i == 0;
            return 1;
        };
        // Just logs the choice and leaves the order of versions alone, so the page goes on showing
        // the first version after another one was picked.
        table.select = [](void* u, const char* id, const char* version) {
            self(u)->calls.push_back(std::string("select ") + id + " " + version);
            return 1;
        };
        table.remove = [](void* u, const char* id, const char* version) {
            if (self(u)->refuse_remove) {
                self(u)->error = "the package is in use";
                return 0;
            }
            self(u)->removed.push_back(std::string(id) + " " + version);
            return 1;
        };
        table.package_get = [](void* u, int i, TolvikLauncherCModPackage* out) {
            if (i < 0 || size_t(i) >= self(u)->features.size()) return 0;
            const Feature& f = self(u)->features[size_t(i)];
            *out = {};
            std::strcpy(out->id, f.package.c_str());
            std::strcpy(out->name, f.name.c_str());
            // An empty list falls back to "1.0.0", the same version the plain package_get reports.
            std::strcpy(out->version, self(u)->versions.empty() ? "1.0.0" : self(u)->versions[0].c_str());
            out->removable = 1;
            return 1;
        };
    }

    // Files the features need, by "<package>/<feature>".
    std::map<std::string, std::vector<TolvikLauncherCModResource>> files;
    // Each path the page tried to set, as "<id>=<path>", refused ones included. Clearing a file
    // shows up as "<id>=".
    std::vector<std::string> paths_set;
    void with_files()
    {
        table.feature_resource_count = [](void* u, const char* pkg, const char* feature) {
            // Looking up an unknown key with [] adds an empty list, so a feature without files
            // simply counts 0.
            return int(self(u)->files[std::string(pkg) + "/" + feature].size());
        };
        table.feature_resource_get = [](void* u, const char* pkg, const char* feature, int i,
                                        TolvikLauncherCModResource* out) {
            const auto& list = self(u)->files[std::string(pkg) + "/" + feature];
            if (i < 0 || size_t(i) >= list.size()) return 0;
            *out = list[size_t(i)];
            return 1;
        };
        // A path is taken when it names a ".bin" file or a folder ending in "/"; anything else is refused.
        table.feature_resource_set_path = [](void* u, const char* pkg, const char* feature, const char* id,
                                             const char* path) {
            self(u)->paths_set.push_back(std::string(id) + "=" + path);
            const std::string p = path;
            // "/discs/donor.bin" ends in ".bin" and is taken, "/discs/donor.cue" is not. The empty
            // path means clearing the choice; it has to be tested first because back() on an empty
            // string is undefined. The size check keeps substr from starting before the string and
            // also refuses a bare ".bin".
            const bool ok = p.empty() || p.back() == '/' || (p.size() > 4 && p.substr(p.size() - 4) == ".bin");
            if (!ok) {
                self(u)->error = p + " is not the file this mod needs";
                return 0;
            }
            // Writes the path into the script itself, so the next feature_resource_get reports the
            // file as chosen and a walk over missing files can move on.
            for (auto& r : self(u)->files[std::string(pkg) + "/" + feature])
                if (!std::strcmp(r.id, id)) std::strcpy(r.path, path);
            return 1;
        };
    }
    // Builds one file entry with an empty path, which the page shows as not selected. The format
    // "directory" makes it ask for a folder.
    static TolvikLauncherCModResource file(const char* id, const char* label, bool required, const char* format = "")
    {
        TolvikLauncherCModResource r{};
        std::strcpy(r.id, id);
        std::strcpy(r.label, label);
        std::strcpy(r.format, format);
        r.required = required;
        return r;
    }
};

// Pickers answer through the built-in browser, which the tests finish themselves.
const NativePickers kNoNativePickers{[] { return 0; }, nullptr, nullptr, nullptr};

// Sets up a page with a disc, a provider and five features. The model points into mods_, which is
// declared first and so outlives model_ when the members are destroyed.
class ModViews : public HeadlessUi {
protected:
    void SetUp() override
    {
        HeadlessUi::SetUp();
        // Tests refer to these by index: 0 fog, 1 pgxp (a built-in package), 2 hud, 3 cheat, 4
        // debug. hud and cheat share pack.a, and the order differs from the sorted one on purpose
        // of the listing checks.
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
    // Draws the page in a test window and returns the text that was shown, which the tests search.
    std::string page()
    {
        return in_window([&] { draw_mods_page(model_.get(), theme_); });
    }
    Mods mods_;
    std::unique_ptr<LauncherModel> model_;
};

// Gives npos for a missing word. As npos is the largest size_t, an "a before b" check would pass
// when b is missing, so a test has to check that the words are present as well.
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
    // Between groups the group name decides: "Looks" comes before "Tools".
    EXPECT_LT(at(shown, "HUD"), at(shown, "Debug overlay"));

    // The search folds case and matches one substring; a hidden selection stays selected.
    model_->mod_feature_index = 3;
    // The label has "air" in lower case, so finding it by name takes case folding.
    std::strcpy(model_->mod_search, "AIR");
    std::string found = page();
    EXPECT_NE(at(found, "Infinite air"), std::string::npos);
    EXPECT_EQ(at(found, "Fog"), std::string::npos);
    // Both words occur in the fog feature, but never as "caves fog" in one piece, so nothing
    // matches.
    std::strcpy(model_->mod_search, "caves fog");
    found = page();
    EXPECT_NE(at(found, "No matching features."), std::string::npos) << found;
    EXPECT_EQ(model_->mod_feature_index, 3);

    // A selection past the end (a package went away) is clamped.
    model_->mod_search[0] = 0;
    // Five features give a last index of 4, which is where 40 must end up once the page is drawn.
    model_->mod_feature_index = 40;
    page();
    EXPECT_EQ(model_->mod_feature_index, 4);
}

TEST_F(ModViews, HiddenFeaturesFollowTheProvidersSwitch)
{
    // Hidden but switched on: such a feature stays listed as long as hide_hidden_features is 0.
    mods_.features[2].hidden = true;
    mods_.features[2].enabled = true;
    // The count includes the pgxp feature; built-in packages are left out by the page, not by this
    // function.
    EXPECT_EQ(launcher_mod_listed_feature_count(&mods_.table), 5);
    EXPECT_TRUE(launcher_mod_package_listed(&mods_.table, "pack.a"));
    mods_.table.hide_hidden_features = 1;
    EXPECT_EQ(launcher_mod_listed_feature_count(&mods_.table), 4);
    EXPECT_TRUE(launcher_mod_package_listed(&mods_.table, "pack.a")) << "one of its features is visible";
    // Now both features of pack.a are hidden, so none is left to keep the package listed.
    mods_.features[3].hidden = true;
    EXPECT_FALSE(launcher_mod_package_listed(&mods_.table, "pack.a"));
    EXPECT_TRUE(launcher_mod_package_listed(&mods_.table, "pack.none")) << "a package without features stays";
    // Off and hidden: not listed even with the switch off.
    mods_.table.hide_hidden_features = 0;
    // hud and cheat are now both hidden and off, which leaves fog, pgxp and debug, so 3 of 5.
    mods_.features[2].enabled = false;
    EXPECT_EQ(launcher_mod_listed_feature_count(&mods_.table), 3);
}

TEST_F(ModViews, DisableAllIsAllOrNothing)
{
    for (auto& f : mods_.features) f.enabled = true;
    // With the switch below set, hud is concealed, so "Disable all" must not touch it although it
    // is on.
    mods_.features[2].hidden = true;
    mods_.table.hide_hidden_features = 1;
    // debug is the last one to be switched, so two features are already off when the refusal comes
    // and have to be restored.
    mods_.fail = "debug";
    // "Disable all" is the toolbar's second button; find it by its hover tooltip.
    auto click_disable_all = [&] {
        bool clicked = false;
        // Scans a grid of 40 columns and 25 rows, one mouse position per frame, until the tooltip
        // shows up. The answer is false if the button is nowhere in that area.
        for (int probe = 0; probe < 40 * 25 && !clicked; ++probe) {
            // The grid runs from x 60 to 450 in steps of 10 and from y 60 to 204 in steps of 6.
            // Probe 41, for example, is column 1 in row 1, the point (70, 66).
            const ImVec2 at(60.0f + float(probe % 40) * 10, 60.0f + float(probe / 40) * 6);
            const std::string hover = frame(
                [&] {
                    ImGui::Begin("test");
                    draw_mods_page(model_.get(), theme_);
                    ImGui::End();
                },
                at);
            if (hover.find("Disable every installed mod feature") == std::string::npos) continue;
            // ImGui buttons react on release, so the click takes two frames at the same mouse
            // position: one with the button down and one with it up. The window name must stay
            // "test" for both to hit the same widget.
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
        return clicked;
    };
    ASSERT_TRUE(click_disable_all());
    // Switching off follows the provider's order, not the sorted order on the page. After "-debug"
    // is refused, the two earlier ones are switched on again in reverse, and debug itself needs no
    // undo.
    const std::vector<std::string> want = {"-fog", "-cheat", "-debug", "+cheat", "+fog"};
    EXPECT_EQ(mods_.calls, want) << "builtin and concealed features are left alone; the rest is switched back";
    EXPECT_STREQ(model_->mod_error, "debug is needed by another feature");
    for (const auto& f : mods_.features) EXPECT_TRUE(f.enabled) << f.id;

    // A provider that gives no reason: switched back all the same, with the general message.
    mods_.table.error = nullptr;
    // Drops the calls of the first round so that the same sequence can be compared again.
    mods_.calls.clear();
    ASSERT_TRUE(click_disable_all());
    EXPECT_EQ(mods_.calls, want);
    EXPECT_STREQ(model_->mod_error, "The mod operation failed.");
    for (const auto& f : mods_.features) EXPECT_TRUE(f.enabled) << f.id;
}

TEST_F(ModViews, ARefusedChangeShowsTheRealReason)
{
    TolvikLauncherCModFeature f{};
    // Takes a copy of the fog feature as the provider describes it, the way the page would hand it
    // on.
    mods_.table.feature_get(mods_.table.user, 0, &f);
    model_->job_running = 1;
    EXPECT_FALSE(change_mod_feature(model_.get(), f, true));
    EXPECT_STREQ(model_->mod_error, "Wait for the current job to finish") << "not the provider's stale error";
    // The running job is checked before the provider is asked, so no switch was tried.
    EXPECT_TRUE(mods_.calls.empty());
    model_->job_running = 0;
    mods_.fail = "fog";
    EXPECT_FALSE(change_mod_feature(model_.get(), f, true));
    EXPECT_STREQ(model_->mod_error, "fog is needed by another feature");
}

TEST_F(ModViews, PackagesViewWithoutFeatureSupport)
{
    mods_.packages_view();
    // A second built-in package id, added at the end so that the indexes of the others stay the
    // same.
    mods_.features.push_back({"psx.runtime.settings", "display", "Player settings", "", ""});
    const std::string shown = page();
    EXPECT_EQ(at(shown, "Features"), std::string::npos) << "no view choice without feature support";
    // The line break ties the version and state to the Fog row, so the same words in another row
    // would not pass.
    EXPECT_NE(at(shown, "Fog\n1.0.0  [disabled]"), std::string::npos) << shown;
    EXPECT_EQ(at(shown, "Player settings"), std::string::npos);
    EXPECT_EQ(at(shown, "PGXP"), std::string::npos);
    EXPECT_NE(at(shown, "Enabled"), std::string::npos);
    EXPECT_NE(at(shown, "Install"), std::string::npos) << "packages can be installed from this view";

    TolvikLauncherCModPackage p{};
    std::strcpy(p.name, "Fog");
    std::strcpy(p.description, "Thicker fog");
    // Found in the description with case ignored; the name "Fog" does not contain it.
    EXPECT_TRUE(mod_text_matches("THICK", &p));
    // An empty search matches everything, so the list is complete while nothing is typed.
    EXPECT_TRUE(mod_text_matches("", &p));
    // The query is one substring, so the right words in the wrong order find nothing.
    EXPECT_FALSE(mod_text_matches("fog thicker", &p));
}

// Snapping goes down, and the grid starts at the minimum rather than at zero. The maximum can be
// out of reach: with steps of 15 from 0 to 100 the highest value is 90.
TEST(ModOptionNumbers, CommitClampsThenSnapsToTheStepGrid)
{
    const struct {
        // Typed 52 with step 15 gives 3 whole steps, so 45. Typed 14 from minimum 5 with step 4 is
        // 9 above it, 2 whole steps, so 13. Step 0 must not be divided by and leaves 7 as it is.
        // In the last case the distance from the minimum is 2^64 - 1, too large for int64_t, and
        // rounds down to 2^64 - 4, hence INT64_MAX - 3.
        int64_t typed, min, max, step, want;
    } cases[] = {{52, 0, 100, 15, 45}, {140, 0, 100, 15, 90}, {-3, 0, 100, 15, 0}, {7, 0, 100, 0, 7},
                 {7, 0, 100, 1, 7},    {14, 5, 50, 4, 13},    {INT64_MAX, INT64_MIN, INT64_MAX, 4, INT64_MAX - 3}};
    for (const auto& c : cases)
        EXPECT_EQ(mod_integer_commit(c.typed, c.min, c.max, c.step), c.want) << c.typed << " step " << c.step;
    EXPECT_EQ(mod_integer_shown("42", 0, 100), 42);
    EXPECT_EQ(mod_integer_shown("42px", 10, 100), 10) << "trailing letters show the minimum";
    EXPECT_EQ(mod_integer_shown("", 10, 100), 10);
    // Too large for int64_t, so it counts as unreadable and shows the minimum, not the maximum.
    EXPECT_EQ(mod_integer_shown("99999999999999999999", 10, 100), 10);
    // A readable number outside the range is clamped to the nearer end instead.
    EXPECT_EQ(mod_integer_shown("500", 0, 100), 100);
}

TEST_F(ModViews, AuthorNamesBecomeLinksInTextOrder)
{
    // The links are given as Bo, then Ann, the reverse of the text, so the result shows that the
    // text decides the order.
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
    // Static because the opener lambda captures nothing and still has to record into it.
    static std::vector<std::string> opened;
    // The recorder stands in for the real opener, so no browser starts, and its true answer is
    // what an accepted address returns.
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
        // A fresh string for each address, so a message from an earlier case cannot satisfy the
        // check.
        std::string error;
        EXPECT_EQ(launcher_open_web_link(c.url, &error), c.web) << c.url;
        if (!c.web) {
            EXPECT_EQ(error, "Only web addresses (http or https) can be opened.");
        }
    }
    // Two accepted cases, two calls: the refused addresses never reached the opener.
    EXPECT_EQ(opened.size(), 2u);
    // Takes the recorder out again, since the installed opener outlives this test.
    launcher_url_opener_install(nullptr);
}

TEST(ModFolderUrl, PathsBecomeFileAddresses)
{
    // A raw # would begin the fragment and cut the path short, so it becomes %23; the space
    // becomes %20 and the slashes stay.
    EXPECT_EQ(launcher_directory_path_url("/Users/a b/x#y"), "file:///Users/a%20b/x%23y");
    // A drive path has no leading slash of its own, so one is added after the empty host.
    EXPECT_EQ(launcher_directory_path_url("C:/Games"), "file:///C:/Games");
    // The server of a network path becomes the host of the address, so there are two slashes here
    // and not three.
    EXPECT_EQ(launcher_directory_path_url("//server/share"), "file://server/share");
    std::string url, error;
    EXPECT_FALSE(launcher_directory_url("", &url, &error));
    EXPECT_EQ(error, "No folder selected.");
    EXPECT_FALSE(launcher_directory_url("/no/such/folder/here", &url, &error));
    EXPECT_EQ(error, "The selected folder does not exist.");
    // Unlike the plain conversion above, this function checks the disk, so the test needs a system
    // where /tmp exists.
    EXPECT_TRUE(launcher_directory_url("/tmp", &url, &error));
    EXPECT_EQ(url, "file:///tmp");
}

}  // namespace

TEST_F(ModViews, FilesOfAFeatureAreAskedForWhenItIsSwitchedOn)
{
    launcher_native_pickers_install(&kNoNativePickers);
    mods_.with_files();
    // The key has to match package and id of feature 0, as the callbacks look files up by
    // "<package>/<feature>". Two files are required and the last one is optional.
    mods_.files["pack.b/fog"] = {Mods::file("donor", "Donor disc", true), Mods::file("music", "Music folder", true, "directory"),
                                 Mods::file("art", "Cover art", false)};
    TolvikLauncherCModFeature f{};
    mods_.table.feature_get(mods_.table.user, 0, &f);
    const auto files = [&] { return in_window([&] { draw_mod_feature_files(model_.get(), theme_, f); }); };
    std::string shown = files();
    for (const char* piece : {"Files", "Donor disc", "Not selected", "Select file", "Music folder", "Select folder",
                              "Cover art (optional)"})
        EXPECT_NE(at(shown, piece), std::string::npos) << piece << "\n" << shown;

    // Switching the feature on walks through the required files still missing.
    ASSERT_TRUE(change_mod_feature(model_.get(), f, true));
    // The switch itself succeeds and the picker for the first missing file opens right after it.
    ASSERT_TRUE(g_picker.open);
    EXPECT_STREQ(g_picker.title, "Donor disc");
    builtin_picker_finish("/discs/donor.cue");  // refused: the provider's reason, and the walk stops
    EXPECT_STREQ(model_->mod_error, "/discs/donor.cue is not the file this mod needs");
    EXPECT_FALSE(g_picker.open);
    // The refused path was not stored, so the donor disc is still missing and is asked for again
    // from the start.
    ASSERT_TRUE(change_mod_feature(model_.get(), f, true));
    builtin_picker_finish("/discs/donor.bin");
    EXPECT_STREQ(model_->mod_error, "Donor disc verified. Changes apply on PLAY.");
    ASSERT_TRUE(g_picker.open) << "the next missing file";
    EXPECT_STREQ(g_picker.title, "Music folder");
    // Kind 2 is the folder picker, which the "directory" format of this file calls for.
    EXPECT_EQ(g_picker.kind, 2);
    // Null stands for closing the picker without a choice; it ends the walk and leaves a reminder.
    builtin_picker_finish(nullptr);
    EXPECT_STREQ(model_->mod_error, "Music folder not selected. Select it under Files before PLAY.");
    EXPECT_FALSE(g_picker.open) << "the optional file is never asked for";
    // The dismissed music folder left no entry, so the provider was not called for it.
    EXPECT_EQ(mods_.paths_set, (std::vector<std::string>{"donor=/discs/donor.cue", "donor=/discs/donor.bin"}));

    // A chosen file is named and can be changed; an optional one can be cleared.
    std::strcpy(mods_.files["pack.b/fog"][2].path, "/art/cover.png");
    shown = files();
    for (const char* piece : {"donor.bin", "Change file", "cover.png", "Clear selection"})
        EXPECT_NE(at(shown, piece), std::string::npos) << piece << "\n" << shown;
    // The buttons repeat for each file, so the id scope "art" picks the one of the cover art. The
    // fixed window size leaves room for the whole section.
    ASSERT_TRUE(press_item([&] {
        ImGui::SetNextWindowSize(ImVec2(1000, 800));
        ImGui::Begin("test");
        draw_mod_feature_files(model_.get(), theme_, f);
        ImGui::End();
    }, "test", "Clear selection", {"art"}));
    // Clearing goes through the same callback as choosing, with an empty path.
    EXPECT_EQ(mods_.paths_set.back(), "art=");
    EXPECT_STREQ(model_->mod_error, "Cover art selection cleared. Changes apply on PLAY.");
    launcher_native_pickers_install(nullptr);
}

TEST_F(ModViews, VersionPickerAndRemoveGoThroughTheProvider)
{
    mods_.packages_view();
    // Comes with its own package_get, which shows 2.0.0 as the version in use for each package.
    mods_.with_versions({"2.0.0", "1.5.0"});
    // Entry 3 is "Infinite air" in pack.a, as packages and features share their indexes.
    model_->mod_package_index = 3;
    const auto draw = [&] {
        ImGui::SetNextWindowSize(ImVec2(1000, 800));
        ImGui::Begin("test");
        draw_mods_page(model_.get(), theme_);
        ImGui::End();
    };
    std::string shown = page();
    EXPECT_NE(at(shown, "Infinite air\n2.0.0"), std::string::npos) << shown;
    // The version combo lists both; choosing the older one selects it.
    ASSERT_TRUE(press_item(draw, "##mod_detail", "##mod_version"));
    // The open list is a window of its own, and {1} is the id scope of its second row, the older
    // version.
    ASSERT_TRUE(press_item(draw, "##Combo", "1.5.0", {1}));
    EXPECT_EQ(mods_.calls, (std::vector<std::string>{"select pack.a 1.5.0"}));

    // Remove asks first: Cancel keeps the package, Remove removes it and moves the selection up.
    ASSERT_TRUE(press_item(draw, "##mod_detail", "Remove"));
    shown = page();
    EXPECT_NE(at(shown, "Remove Infinite air 2.0.0 from this installation?"), std::string::npos) << shown;
    ASSERT_TRUE(press_item(draw, "Remove mod package?", "Cancel"));
    // Together with the next check this shows that Cancel both skips the provider and closes the
    // question.
    EXPECT_TRUE(mods_.removed.empty());
    EXPECT_EQ(at(page(), "from this installation?"), std::string::npos);
    ASSERT_TRUE(press_item(draw, "##mod_detail", "Remove"));
    ASSERT_TRUE(press_item(draw, "Remove mod package?", "Remove"));
    EXPECT_EQ(mods_.removed, (std::vector<std::string>{"pack.a 2.0.0"}));
    // The scripted list still has its five entries, so the step from 3 to 2 is the page's own
    // doing and not a clamp.
    EXPECT_EQ(model_->mod_package_index, 2);
    // A refused removal leaves the selection and says why.
    mods_.refuse_remove = true;
    // Entry 2 also belongs to pack.a and is removable, so the same buttons work on it.
    ASSERT_TRUE(press_item(draw, "##mod_detail", "Remove"));
    ASSERT_TRUE(press_item(draw, "Remove mod package?", "Remove"));
    EXPECT_EQ(model_->mod_package_index, 2);
    EXPECT_STREQ(model_->mod_error, "the package is in use");
}

TEST_F(ModViews, RomPatchSectionPicksShowsAndClearsThePatch)
{
    launcher_native_pickers_install(&kNoNativePickers);
    model_->rom_patch_offered = 1;
    // The patch section must not depend on a mod provider, so it is drawn without one.
    model_->mod_provider = nullptr;
    const auto draw = [&] {
        ImGui::SetNextWindowSize(ImVec2(1000, 800));
        ImGui::Begin("test");
        draw_mods_page(model_.get(), theme_);
        ImGui::End();
    };
    std::string shown = frame(draw);
    for (const char* piece : {"Enable ROM patch", "Browse...", "Clear", "No patch selected"})
        EXPECT_NE(at(shown, piece), std::string::npos) << piece << "\n" << shown;
    // Switched on without a patch: refused with the reason.
    ASSERT_TRUE(press_item(draw, "##rom_patch", "Enable ROM patch"));
    EXPECT_EQ(model_->settings.rom_patch_apply, 0);
    // The reason becomes visible when the page is drawn again, hence the extra frame.
    EXPECT_NE(at(frame(draw), "Select a patch file first."), std::string::npos);

    ASSERT_TRUE(press_item(draw, "##rom_patch", "Browse..."));
    ASSERT_TRUE(g_picker.open);
    EXPECT_STREQ(g_picker.title, "Select ROM patch");
    EXPECT_EQ(g_picker.patterns, (std::vector<std::string>{"*.ips", "*.ips32", "*.bps"}));
    // 328 characters, far wider than the 1000 pixel window, which forces the row to shorten it.
    const std::string long_path = "/patches/" + std::string(300, 'd') + "/translation-v2.bps";
    builtin_picker_finish(long_path.c_str());
    EXPECT_EQ(model_->settings.rom_patch_path, long_path);
    // Choosing a patch also switches it on, although the earlier attempt without a patch was
    // refused.
    EXPECT_EQ(model_->settings.rom_patch_apply, 1);
    // A path wider than the row keeps its end behind an ellipsis.
    shown = frame(draw);
    const size_t shown_at = at(shown, "\xE2\x80\xA6");
    ASSERT_NE(shown_at, std::string::npos) << shown;
    // The search begins at the ellipsis, so the file name has to come after it.
    EXPECT_NE(shown.find("translation-v2.bps", shown_at), std::string::npos) << shown;
    EXPECT_EQ(at(shown, "/patches/"), std::string::npos);

    // Clearing has to switch the patch off too, or it would stay enabled with no file behind it.
    ASSERT_TRUE(press_item(draw, "##rom_patch", "Clear"));
    EXPECT_EQ(model_->settings.rom_patch_path[0], 0);
    EXPECT_EQ(model_->settings.rom_patch_apply, 0);
    launcher_native_pickers_install(nullptr);
}

TEST_F(ModViews, PackagesThatCouldNotBeLoadedAreNamedAboveTheList)
{
    // Static so that the two lambdas below can read it without a capture, which a plain function
    // pointer does not allow.
    static const std::vector<std::pair<std::string, std::string>> failures = {
        {"broken 1.0.0", "manifest.toml: expected a value at line 1"}, {"moved 2.0.0", "package path does not match"}};
    mods_.table.load_failure_count = [](void*) { return int(failures.size()); };
    mods_.table.load_failure_get = [](void*, int i, TolvikLauncherCModDiagnostic* out) {
        if (i < 0 || size_t(i) >= failures.size()) return 0;
        *out = {};
        std::strcpy(out->subject, failures[size_t(i)].first.c_str());
        std::strcpy(out->message, failures[size_t(i)].second.c_str());
        return 1;
    };
    const std::string shown = page();
    // Checks the count, the advice, both package names and a reason, and also that a normal
    // feature is still listed next to the failures.
    for (const char* piece : {"2 mod packages could not be loaded",
                              "These are not installed. Fix the manifest and restart, or run: psxmod validate <path>",
                              "broken 1.0.0", "expected a value at line 1", "moved 2.0.0", "Fog"})
        EXPECT_NE(at(shown, piece), std::string::npos) << piece << "\n" << shown;
    EXPECT_LT(at(shown, "could not be loaded"), at(shown, "Fog")) << "the notice comes first";
}
