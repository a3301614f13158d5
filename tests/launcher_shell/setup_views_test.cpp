// The first-run wizard, its progress modal and the built-in file browser drawn
// without a window over models and folders made for each case.
#include <gtest/gtest.h>
#include <imgui.h>

#include <cstring>
#include <filesystem>
#include <string>

#include "launcher/shell/views.h"
#include "tests/launcher_shell/fake_game.h"
#include "tests/launcher_shell/headless_ui.h"

namespace {

int prepare_stub(const char*, char*, size_t, char*, size_t, void (*)(void*, const char*, float), void*) { return 0; }

class SetupViews : public HeadlessUi {
protected:
    std::unique_ptr<LauncherModel> setup_model(bool bios)
    {
        auto m = shell_test::model_with("", 1);
        m->setup_mode = 1;
        m->setup_guided = 1;
        m->setup_toolchain_ok = 1;
        m->setup_needs_generate = 1;
        m->generate_offered = 1;
        m->prepare_generate = prepare_stub;
        m->bios_row_applies = bios ? 1 : 0;
        return m;
    }
    std::string wizard(LauncherModel* m)
    {
        return frame([&] {
            ImGui::Begin("host");
            draw_setup_wizard_modal(m, theme_);
            ImGui::End();
        });
    }
};

TEST_F(SetupViews, WizardStepsFollowTheModel)
{
    auto m = setup_model(true);
    std::string shown = wizard(m.get());
    EXPECT_NE(shown.find("Setup required"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Brinefall 2 needs a Disc to launch."), std::string::npos);
    EXPECT_NE(shown.find("1. PlayStation BIOS"), std::string::npos);
    EXPECT_NE(shown.find("2. Disc image"), std::string::npos);
    EXPECT_NE(shown.find("3. Generate from disc"), std::string::npos);
    EXPECT_NE(shown.find("Needed"), std::string::npos);
    EXPECT_NE(shown.find("Open redumper"), std::string::npos);

    EXPECT_NE(shown.find("1. PlayStation BIOS (optional)\n"), std::string::npos);
    EXPECT_NE(shown.find("OK OpenBIOS [ Browse BIOS ] [ Use OpenBIOS ]"), std::string::npos) << shown;

    // Without the bundled OpenBIOS and without a usable dump the BIOS is needed and there is nothing to switch to.
    m->included_bios_available = 0;
    m->bios_ok = 0;
    shown = wizard(m.get());
    EXPECT_NE(shown.find("1. PlayStation BIOS\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Needed (none selected) [ Browse BIOS ]\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Use OpenBIOS"), std::string::npos) << shown;
    m = setup_model(true);

    auto no_bios = setup_model(false);
    shown = wizard(no_bios.get());
    EXPECT_EQ(shown.find("PlayStation BIOS"), std::string::npos);
    EXPECT_NE(shown.find("1. Disc image"), std::string::npos);
    EXPECT_NE(shown.find("2. Generate from disc"), std::string::npos);

    // A track image picked in place of the sheet is pointed out, in any letter case.
    const std::string track = tree_.write("game.BIN", std::string(2352, '\0')).string();
    no_bios->has_file = 1;
    std::strcpy(no_bios->file_path, track.c_str());
    shown = wizard(no_bios.get());
    EXPECT_NE(shown.find("You picked a track image (.BIN)."), std::string::npos) << shown;

    // Outside setup mode nothing is drawn and the model is not polled.
    m->setup_mode = 0;
    EXPECT_EQ(wizard(m.get()).find("Setup required"), std::string::npos);
}

TEST_F(SetupViews, ProgressModalTakesOverWhileAJobRuns)
{
    auto m = setup_model(true);
    m->setup_guided = 0;
    m->job_running = 1;
    std::string shown = frame([&] {
        ImGui::Begin("host");
        draw_setup_progress_modal(m.get(), theme_);
        ImGui::End();
    });
    EXPECT_NE(shown.find("Working\xE2\x80\xA6"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Please wait \xE2\x80\x94 Brinefall 2 is working."), std::string::npos);
    std::strcpy(m->job_error, "Toolchain install failed.");
    std::strcpy(m->job_status, "Building\xE2\x80\xA6");
    shown = frame([&] {
        ImGui::Begin("host");
        draw_setup_progress_modal(m.get(), theme_);
        ImGui::End();
    });
    EXPECT_NE(shown.find("Building"), std::string::npos);
    EXPECT_NE(shown.find("Toolchain install failed."), std::string::npos);
}

TEST_F(SetupViews, ProgressLineIsCutToTwoLinesOnACharacterBoundary)
{
    frame([&] {
        const float line = ImGui::GetTextLineHeight();
        EXPECT_EQ(setup_progress_fit("Building", 400, 2 * line + 1), "Building");
        std::string longer;
        for (int i = 0; i < 40; ++i) longer += "\xC3\xA9t\xC3\xA9 ";  // two-byte letters
        const std::string cut = setup_progress_fit(longer, 120, 2 * line + 1);
        ASSERT_GE(cut.size(), 3u);
        EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
        EXPECT_LE(ImGui::CalcTextSize(cut.c_str(), nullptr, false, 120).y, 2 * line + 1);
        const std::string body = cut.substr(0, cut.size() - 3);
        ASSERT_FALSE(body.empty());
        EXPECT_NE(static_cast<unsigned char>(body.back()), 0xC3) << "a letter cut in half";
    });
}

TEST(BuiltinPicker, PatternsMatchFileNames)
{
    const struct {
        std::vector<std::string> filters;
        const char* path;
        bool want;
    } cases[] = {{{"*.CUE"}, "/d/GAME.cue", true},    {{"*.bin"}, "/d/.bin", true},
                 {{"game.cue"}, "/d/Game.CUE", true}, {{"game.cue"}, "/d/my game.cue", false},
                 {{"*.cue"}, "/d/game.cue.bak", false}, {{}, "/d/anything", true},
                 {{"*.*"}, "/d/x", true},             {{"g?me.cue"}, "/d/game.cue", false},
                 {{"*.iso", "*.cue"}, "/d/a.cue", true}};
    for (const auto& c : cases) {
        g_picker = BuiltinPickerState{};
        g_picker.patterns = c.filters;
        EXPECT_EQ(builtin_picker_matches(c.path), c.want) << c.path;
    }
    g_picker = BuiltinPickerState{};
}

TEST_F(SetupViews, BrowserListsFoldersFirstAndShowsWhereLinksLead)
{
    namespace fs = std::filesystem;
    tree_.write("discs/b.cue", "x");
    tree_.write("discs/A.CUE", "x");
    tree_.write("discs/notes.txt", "x");
    tree_.write("discs/sub/c.cue", "x");
    tree_.write("outside/d.cue", "x");
    fs::create_symlink(tree_.path("outside/d.cue"), tree_.path("discs/link.cue"));
    fs::create_symlink(tree_.path("nowhere.cue"), tree_.path("discs/dangling.cue"));
    PickRequest r;
    r.title = "Select disc";
    r.patterns = {"*.cue"};
    r.pattern_label = "Disc image";
    r.start_path = tree_.path("discs").string();
    std::string answer = "untouched";
    r.on_pick = [&](const char* path) { answer = path ? path : "(cancelled)"; };
    open_builtin_picker(nullptr, std::move(r));
    const std::string shown = in_window([&] { draw_builtin_rom_picker_contents(nullptr, theme_, false); });
    const size_t sub = shown.find("[Folder] sub"), a = shown.find("A.CUE"), b = shown.find("b.cue"),
                 link = shown.find("link.cue  -> " + tree_.path("outside/d.cue").string());
    EXPECT_NE(sub, std::string::npos) << shown;
    EXPECT_LT(sub, a);
    EXPECT_LT(a, b);
    EXPECT_NE(link, std::string::npos) << "a link out of the folder shows where it leads";
    EXPECT_EQ(shown.find("notes.txt"), std::string::npos);
    EXPECT_EQ(shown.find("dangling"), std::string::npos);
    EXPECT_NE(shown.find("Showing: Disc image"), std::string::npos);

    builtin_picker_finish(nullptr);
    EXPECT_EQ(answer, "(cancelled)");
    EXPECT_FALSE(g_picker.open);
    EXPECT_STREQ(g_picker.title, "Select file");
}

}  // namespace
