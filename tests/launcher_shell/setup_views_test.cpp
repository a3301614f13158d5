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

// Gives prepare_generate a non-null address without doing any work: it returns 0 and leaves both
// buffers and the progress callback alone.
int prepare_stub(const char*, char*, size_t, char*, size_t, void (*)(void*, const char*, float), void*) { return 0; }

// Adds a ready-made setup model and a one-frame wizard draw to the headless fixture. The theme,
// the temporary folder tree and the frame text come from the base class.
class SetupViews : public HeadlessUi {
protected:
    // Builds a model in the middle of setup: the toolchain is there, generating is offered and
    // still needed. The bios argument decides only whether the BIOS row applies, which moves the
    // numbers of the steps after it.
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
    // Draws the wizard once inside a host window and returns the text the frame logged, so the
    // tests can search for labels as a player would read them.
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
    // Each search compares with npos: not equal means the text was drawn, equal means it was not.
    // Streaming the frame text prints it whole when a check fails.
    EXPECT_NE(shown.find("Setup required"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Brinefall 2 needs a Disc to launch."), std::string::npos);
    EXPECT_NE(shown.find("1. PlayStation BIOS"), std::string::npos);
    EXPECT_NE(shown.find("2. Disc image"), std::string::npos);
    EXPECT_NE(shown.find("3. Generate from disc"), std::string::npos);
    EXPECT_NE(shown.find("Needed"), std::string::npos);
    EXPECT_NE(shown.find("Open redumper"), std::string::npos);

    // The newline in the search pins the end of the line, so this finds the heading only with its
    // "(optional)" suffix. The later check without the suffix relies on the same newline.
    EXPECT_NE(shown.find("1. PlayStation BIOS (optional)\n"), std::string::npos);
    EXPECT_NE(shown.find("OK OpenBIOS [ Browse BIOS ] [ Use OpenBIOS ]"), std::string::npos) << shown;

    // Without the bundled OpenBIOS and without a usable dump the BIOS is needed and there is nothing to switch to.
    m->included_bios_available = 0;
    // Both settings must be off for the BIOS to count as needed; the model made first had the
    // bundled one to fall back on.
    m->bios_ok = 0;
    shown = wizard(m.get());
    EXPECT_NE(shown.find("1. PlayStation BIOS\n"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Needed (none selected) [ Browse BIOS ]\n"), std::string::npos) << shown;
    EXPECT_EQ(shown.find("Use OpenBIOS"), std::string::npos) << shown;
    // Starts again from an unchanged model, as the last one lost its BIOS. The final check then
    // turns off setup_mode alone, so nothing else can explain an empty wizard.
    m = setup_model(true);

    // Without the BIOS row the remaining steps close up: the disc image moves from 2 to 1 and
    // generating from 3 to 2.
    auto no_bios = setup_model(false);
    shown = wizard(no_bios.get());
    EXPECT_EQ(shown.find("PlayStation BIOS"), std::string::npos);
    EXPECT_NE(shown.find("1. Disc image"), std::string::npos);
    EXPECT_NE(shown.find("2. Generate from disc"), std::string::npos);

    // A track image picked in place of the sheet is pointed out, in any letter case.
    const std::string track = tree_.write("game.BIN", std::string(2352, '\0')).string();
    no_bios->has_file = 1;
    // strcpy does not check the length, so the temporary path and its terminator must fit in
    // file_path.
    std::strcpy(no_bios->file_path, track.c_str());
    shown = wizard(no_bios.get());
    EXPECT_NE(shown.find("You picked a track image (.BIN)."), std::string::npos) << shown;

    // Outside setup mode nothing is drawn and the model is not polled.
    m->setup_mode = 0;
    EXPECT_EQ(wizard(m.get()).find("Setup required"), std::string::npos);
}

TEST_F(SetupViews, ProgressModalTakesOverWhileAJobRuns)
{
    // The job is running but this test has set no status text yet, so the first frame must show
    // the general "Working" line. The second frame has a status and shows that instead.
    auto m = setup_model(true);
    m->setup_guided = 0;
    m->job_running = 1;
    std::string shown = frame([&] {
        ImGui::Begin("host");
        draw_setup_progress_modal(m.get(), theme_);
        ImGui::End();
    });
    // The escaped bytes are the UTF-8 forms of an ellipsis here and of a long dash in the next
    // check.
    EXPECT_NE(shown.find("Working\xE2\x80\xA6"), std::string::npos) << shown;
    EXPECT_NE(shown.find("Please wait \xE2\x80\x94 Brinefall 2 is working."), std::string::npos);
    // The error is set while job_running is still 1, so the modal has to show the status and the
    // error in the same frame.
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
    // The whole check runs inside a frame because measuring text needs ImGui's current font, which
    // is set when a frame starts.
    frame([&] {
        const float line = ImGui::GetTextLineHeight();
        // A text that fits comes back unchanged, with no ellipsis. The height limit is two lines
        // plus one pixel, which leaves room for rounding but not for a third line.
        EXPECT_EQ(setup_progress_fit("Building", 400, 2 * line + 1), "Building");
        std::string longer;
        for (int i = 0; i < 40; ++i) longer += "\xC3\xA9t\xC3\xA9 ";  // two-byte letters
        // The input is 40 groups of 6 bytes, 240 bytes in all, far more than two lines of width
        // 120 can hold, so it has to be cut.
        const std::string cut = setup_progress_fit(longer, 120, 2 * line + 1);
        // The ellipsis is three bytes long. Without this stop, a shorter result would make size()
        // - 3 wrap round in the next line.
        ASSERT_GE(cut.size(), 3u);
        EXPECT_EQ(cut.substr(cut.size() - 3), "\xE2\x80\xA6");
        // Measured with the same wrap width of 120 that was given to the fitting call; any other
        // width would break the lines elsewhere and prove nothing.
        EXPECT_LE(ImGui::CalcTextSize(cut.c_str(), nullptr, false, 120).y, 2 * line + 1);
        const std::string body = cut.substr(0, cut.size() - 3);
        // back() on an empty string is undefined, so an empty body ends the check here.
        ASSERT_FALSE(body.empty());
        // Each accented letter is the byte pair C3 A9. A body that ends in C3 has lost the second
        // half of its last letter.
        EXPECT_NE(static_cast<unsigned char>(body.back()), 0xC3) << "a letter cut in half";
    });
}

// The cases fix these rules: letter case is ignored, "*.ext" compares the ending with its dot, and
// a name without a star must equal the whole file name. An empty list, an empty pattern and "*.*"
// accept any name, while "?" is an ordinary character, so "g?me.cue" does not match game.cue.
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
                 {{"*.iso", "*.cue"}, "/d/a.cue", true}, {{"zap.cue"}, "/d/ZAP.cue", true},
                 {{"ZAP.CUE"}, "/d/zap.cue", true},     {{""}, "/d/x", true},
                 {{"*.cue"}, "/d/barecue", false},     {{"*.cue"}, "/d/a", false}};
    for (const auto& c : cases) {
        // The matcher reads its patterns from the global picker state, so each case starts from a
        // fresh one.
        g_picker = BuiltinPickerState{};
        g_picker.patterns = c.filters;
        EXPECT_EQ(builtin_picker_matches(c.path), c.want) << c.path;
    }
    // Leaves the shared state empty, so the last case's patterns do not reach the next test.
    g_picker = BuiltinPickerState{};
}

TEST_F(SetupViews, BrowserListsFoldersFirstAndShowsWhereLinksLead)
{
    namespace fs = std::filesystem;
    tree_.write("discs/b.cue", "x");
    tree_.write("discs/A.CUE", "x");
    // "_" is 0x5F, between "Z" (0x5A) and "a" (0x61). It comes before "A" only if letters are
    // lowered for the comparison; raising them would put it after.
    tree_.write("discs/_x.cue", "x");
    tree_.write("discs/@x.cue", "x");
    tree_.write("discs/y.cue", "x");
    tree_.write("discs/Z.cue", "x");
    tree_.write("discs/notes.txt", "x");
    tree_.write("discs/sub/c.cue", "x");
    tree_.write("outside/d.cue", "x");
    // One link leads to a real file outside the folder, the next to a file that does not exist.
    // The first must be listed with its target and the second left out.
    fs::create_symlink(tree_.path("outside/d.cue"), tree_.path("discs/link.cue"));
    fs::create_symlink(tree_.path("nowhere.cue"), tree_.path("discs/dangling.cue"));
    PickRequest r;
    r.title = "Select disc";
    r.patterns = {"*.cue"};
    r.pattern_label = "Disc image";
    r.start_path = tree_.path("discs").string();
    std::string answer = "untouched";
    // The callback keeps a reference to answer, so answer has to outlive the open picker. A null
    // path means that nothing was picked.
    r.on_pick = [&](const char* path) { answer = path ? path : "(cancelled)"; };
    open_builtin_picker(nullptr, std::move(r));
    // The returned text starts with the window's own title, "test", which is why the expected text
    // does too.
    const std::string shown = in_window([&] { draw_builtin_rom_picker_contents(nullptr, theme_, false); });
    // Folders first; files sort by their names with only A to Z lowered: "@"
    // and "_" (between the cases) come before "A", and "Z" after "y". A link
    // out of the folder shows where it leads; other types and dangling links
    // are left out. Each label sits on its field's line, the buttons side by side.
    EXPECT_EQ(shown, "test\nSelect disc\nBuilt-in browser (no desktop file-picker service required)\n"
                     "Showing: Disc image\nFolder { " + tree_.path("discs").string() + " }\n[ Up ] [ Home ]\n"
                     "[Folder] sub\n@x.cue\n_x.cue\nA.CUE\nb.cue\nlink.cue  -> " + tree_.path("outside/d.cue").string() +
                     "\ny.cue\nZ.cue\nFile { }\n[ Use selected file ] [ Cancel ]\n");

    // Finishing with no file chosen calls on_pick with null, closes the picker and puts the
    // default title back.
    builtin_picker_finish(nullptr);
    EXPECT_EQ(answer, "(cancelled)");
    EXPECT_FALSE(g_picker.open);
    EXPECT_STREQ(g_picker.title, "Select file");

    // A folder of names that differ only in case (all 128 spellings of one name) lists each once.
    for (int m = 0; m < 128; ++m) {
        // Bit i of m decides whether letter i is a capital. For example m = 1 gives Abcdefg.cue,
        // and m = 42 (bits 1, 3 and 5) gives aBcDeFg.cue.
        std::string name = "abcdefg.cue";
        for (int i = 0; i < 7; ++i)
            if (m >> i & 1) name[size_t(i)] = char(name[size_t(i)] - 'a' + 'A');
        // The 128 files stay apart only on a file system that tells letter case apart; elsewhere
        // they would overwrite each other and the count below would fail.
        tree_.write("twins/" + name, "x");
    }
    PickRequest twins;
    // This request has no patterns and no callback: every name is listed, and nobody is told when
    // the picker closes.
    twins.start_path = tree_.path("twins").string();
    open_builtin_picker(nullptr, std::move(twins));
    const std::string listed = in_window([&] { draw_builtin_rom_picker_contents(nullptr, theme_, false); });
    size_t rows = 0;
    // The extension is in small letters in all the spellings, so one search text counts every row.
    // An ordering that took names differing in case for equal and dropped one would give fewer
    // than 128.
    for (size_t at = listed.find(".cue\n"); at != std::string::npos; at = listed.find(".cue\n", at + 1)) ++rows;
    EXPECT_EQ(rows, 128u);
    for (const char* spelling : {"\nabcdefg.cue\n", "\nABCDEFG.cue\n", "\naBcDeFg.cue\n"})
        EXPECT_NE(listed.find(spelling), std::string::npos) << spelling;
    builtin_picker_finish(nullptr);
}

// The built-in browser takes only what its kind can use: an existing file of
// the listed types to open, a file name in an existing folder to save (asking
// once before replacing a file), an existing folder to pick; anything else
// keeps it open with a message saying what it needs.
TEST_F(SetupViews, BrowserAcceptsOnlyWhatEachKindCanUse)
{
    namespace fs = std::filesystem;
    const std::string disc = tree_.write("discs/a.cue", "x").string();
    const std::string notes = tree_.write("discs/notes.txt", "x").string();
    const std::string sub = tree_.mkdir("discs/sub").string();
    const std::string discs = tree_.path("discs").string();
    std::string answer = "untouched";
    // Opens a picker of kind 0 (open a file), 1 (save) or 2 (pick a folder). It also resets
    // answer, so "untouched" later means that this picker has not answered, and "(none)" that it
    // was cancelled.
    const auto open = [&](int kind, const std::string& start, const char* label) {
        PickRequest r;
        r.kind = kind;
        r.patterns = {"*.cue"};
        r.pattern_label = label;
        r.start_path = start;
        r.on_pick = [&](const char* path) { answer = path ? path : "(none)"; };
        answer = "untouched";
        open_builtin_picker(nullptr, std::move(r));
    };
    scan_step_ = ImVec2(20, 8);  // rows and buttons at least 16 high; every frame lists the folder
    // Draws the contents only while the picker is open, because the frames after a taken press
    // still run this function.
    const auto draw = sized_window("browser", 420, 640, [&] {
        if (g_picker.open) draw_builtin_rom_picker_contents(nullptr, theme_, false);
    });
    // Builds the label of a row as ImGui knows it: the part before "##" is shown, while the whole
    // text gives the identity. The folder sub becomes "[Folder] sub##" followed by its full path.
    const auto entry = [](const std::string& path, bool is_folder) {
        return (is_folder ? "[Folder] " : "") + fs::path(path).filename().string() + "##" + path;
    };
    // Presses the button labelled so and answers how the frame it is let go in
    // ends: a refused press still draws Cancel after it, a taken one ends there.
    const auto press_ending = [&](const char* label) {
        ImVec2 at;
        // A missing button gives a text such as "(no Overwrite)", so the comparison in the caller
        // fails with a readable reason.
        if (!hover_point(draw, "browser", label, {}, &at)) return std::string("(no ") + label + ")";
        ImGuiIO& io = ImGui::GetIO();
        io.MousePos = at;
        // An ImGui button acts when the mouse is let go, so it takes one frame with the button
        // down and one with it up. The log is cleared before each, which leaves the text of the
        // second.
        for (bool down : {true, false}) {
            io.MouseDown[0] = down;
            s_logged.clear();
            ImGui::NewFrame();
            ImGui::LogToClipboard();
            draw();
            ImGui::LogFinish();
            ImGui::Render();
        }
        // Searching from size() - 2 steps over the final newline and finds the one before the last
        // line. For "A\nB\n" the search starts at index 2, finds index 1 and the answer is "B\n".
        const size_t last = s_logged.rfind('\n', s_logged.size() - 2);
        return s_logged.substr(last == std::string::npos ? 0 : last + 1);
    };

    // Open: the file must exist and match. The file field takes the keys at once.
    open(0, discs, "Disc image");
    std::string shown = frame(draw);
    EXPECT_TRUE(ImGui::GetIO().WantTextInput);
    // The request for focus lasts one frame: drawing uses it up, or the field would take the
    // keyboard back every time.
    EXPECT_FALSE(g_picker.focus_name);
    for (const char* piece : {"Select file", "Built-in browser", "Showing: Disc image", "File", "Use selected file"})
        EXPECT_TRUE(shown.find(piece) != std::string::npos) << piece << "\n" << shown;
    EXPECT_EQ(shown.find("Save as"), std::string::npos);
    EXPECT_EQ(press_ending("Use selected file"), "[ Use selected file ] [ Cancel ]\n");
    // Nothing has been typed yet, so the press is refused and the message names the label given
    // with the request.
    EXPECT_STREQ(g_picker.message, "Select an existing file matching: Disc image");
    EXPECT_TRUE(frame(draw).find("Select an existing file matching: Disc image") != std::string::npos);
    // Writing into the name buffer stands for typing. This file exists but is not a *.cue, so only
    // the type can be the reason for refusing it.
    std::snprintf(g_picker.name, sizeof g_picker.name, "%s", notes.c_str());
    ASSERT_TRUE(press_item(draw, "browser", "Use selected file"));
    EXPECT_EQ(answer, "untouched") << "not a disc image";
    // With no label the message cannot name a type and falls back to a general sentence, and the
    // "Showing:" line goes away.
    g_picker.pattern_label.clear();
    ASSERT_TRUE(press_item(draw, "browser", "Use selected file"));
    EXPECT_STREQ(g_picker.message, "Select an existing file of the right type.");
    EXPECT_EQ(frame(draw).find("Showing:"), std::string::npos) << "no label, no line";
    std::snprintf(g_picker.name, sizeof g_picker.name, "%s", (discs + "/missing.cue").c_str());
    ASSERT_TRUE(press_item(draw, "browser", "Use selected file"));
    EXPECT_EQ(answer, "untouched") << "a disc image's name that is not there";
    std::snprintf(g_picker.name, sizeof g_picker.name, "%s", sub.c_str());
    ASSERT_TRUE(press_item(draw, "browser", "Use selected file"));
    EXPECT_TRUE(g_picker.open) << "a folder is no file";
    // Counts the corner points drawn in the header colour inside the list, which is how ImGui
    // fills a selected row. The list is a child window whose full name also holds its parent's, so
    // the name is searched for and not compared.
    const auto highlighted = [&] {
        frame(draw);
        const ImU32 header = ImGui::GetColorU32(ImGuiCol_Header);
        int vertices = 0;
        for (ImGuiWindow* w : ImGui::GetCurrentContext()->Windows)
            if (w->Active && std::strstr(w->Name, "builtin_picker_entries"))
                for (const ImDrawVert& v : w->DrawList->VtxBuffer) vertices += v.col == header;
        return vertices;
    };
    EXPECT_EQ(highlighted(), 0) << "the typed folder is no chosen row";
    ASSERT_TRUE(press_item(draw, "##builtin_picker_entries", entry(disc, false).c_str()));
    EXPECT_STREQ(g_picker.name, disc.c_str());
    EXPECT_STREQ(g_picker.message, "") << "a click on a file clears the message";
    EXPECT_GT(highlighted(), 0) << "the chosen file's row is marked";
    // The line ends after the first button: a taken press closes the picker before Cancel is
    // drawn.
    EXPECT_EQ(press_ending("Use selected file"), "[ Use selected file ]\n");
    EXPECT_EQ(answer, disc);
    EXPECT_FALSE(g_picker.open);

    // Folders: a click opens one, Up goes to the parent, Home to the home folder.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::string home = tree_.mkdir("home").string();
    setenv("HOME", home.c_str(), 1);
    // Starting from a file opens the folder that holds it, which is why the row of sub can be
    // pressed next.
    open(0, disc, "Disc image");
    // An old message is planted so that its absence after the click proves that entering a folder
    // clears it.
    std::snprintf(g_picker.message, sizeof g_picker.message, "%s", "old");
    ASSERT_TRUE(press_item(draw, "##builtin_picker_entries", entry(sub, true).c_str()));
    EXPECT_EQ(std::string(g_picker.folder), sub);
    EXPECT_STREQ(g_picker.name, "") << "a new folder clears the file";
    EXPECT_STREQ(g_picker.message, "");
    EXPECT_EQ(frame(draw), "browser\nSelect file\nBuilt-in browser (no desktop file-picker service required)\n"
                           "Showing: Disc image\nFolder { " + sub + " }\n[ Up ] [ Home ]\nFile { }\n"
                           "[ Use selected file ] [ Cancel ]\n") << "an empty folder, and no message line";
    // Not even an empty one: the page is as tall as a browser just opened there.
    const float cleared = ImGui::FindWindowByName("browser")->ContentSize.y;
    {
        // open() below replaces the whole picker state, so the name and folder are kept here and
        // written back afterwards. The Up press that follows needs to start in sub.
        const std::string name = g_picker.name, folder_now = g_picker.folder;
        open(0, sub, "Disc image");
        frame(draw);
        EXPECT_EQ(ImGui::FindWindowByName("browser")->ContentSize.y, cleared);
        open(0, disc, "Disc image");
        std::snprintf(g_picker.folder, sizeof g_picker.folder, "%s", folder_now.c_str());
        std::snprintf(g_picker.name, sizeof g_picker.name, "%s", name.c_str());
    }
    ASSERT_TRUE(press_item(draw, "browser", "Up"));
    EXPECT_EQ(std::string(g_picker.folder), discs);
    ASSERT_TRUE(press_item(draw, "browser", "Home"));
    EXPECT_EQ(std::string(g_picker.folder), home);
    unsetenv("HOME");
    ASSERT_TRUE(press_item(draw, "browser", "Home"));
    EXPECT_EQ(std::string(g_picker.folder), home) << "no home: Home stays";
    setenv("HOME", old_home.c_str(), 1);
    // A relative name of one part has an empty parent path, and Up must not empty the folder
    // field.
    std::snprintf(g_picker.folder, sizeof g_picker.folder, "%s", "relative");
    ASSERT_TRUE(press_item(draw, "browser", "Up"));
    EXPECT_STREQ(g_picker.folder, "relative") << "a folder without a parent stays";
    // A folder that cannot be listed says so; typing one and Enter checks it.
    std::snprintf(g_picker.folder, sizeof g_picker.folder, "%s", tree_.path("gone").c_str());
    // Clears the old message, so the text found next comes from the failed listing itself.
    g_picker.message[0] = '\0';
    EXPECT_TRUE(frame(draw).find("Unable to open this folder.") != std::string::npos);
    ImGuiIO& io = ImGui::GetIO();
    // Tells ImGui which slot of KeysDown stands for Enter.
    io.KeyMap[ImGuiKey_Enter] = 13;
    // Clicks the folder field, then holds Enter for one frame and lets go for another. Without the
    // second frame the next call would be a held key and not a new press.
    const auto enter_folder = [&] {
        ASSERT_TRUE(press_item(draw, "browser", "##builtin_picker_directory"));
        io.KeysDown[13] = true;
        frame(draw);
        io.KeysDown[13] = false;
        frame(draw);
    };
    enter_folder();
    EXPECT_STREQ(g_picker.message, "That folder does not exist or cannot be opened.");
    std::snprintf(g_picker.folder, sizeof g_picker.folder, "%s", discs.c_str());
    enter_folder();
    EXPECT_STREQ(g_picker.message, "");
    // Cancel answers with null, which the callback turns into "(none)".
    ASSERT_TRUE(press_item(draw, "browser", "Cancel"));
    EXPECT_EQ(answer, "(none)");
    EXPECT_FALSE(g_picker.open);

    // A folder pick lists folders only and takes an existing folder.
    open(2, discs, "");
    shown = frame(draw);
    EXPECT_FALSE(ImGui::GetIO().WantTextInput) << "no file field to focus";
    EXPECT_TRUE(shown.find("Select folder") != std::string::npos) << shown;
    EXPECT_TRUE(shown.find("[Folder] sub") != std::string::npos);
    EXPECT_EQ(shown.find("a.cue"), std::string::npos) << shown;
    // The search minds letter case: the heading has "file-picker" in small letters, so only the
    // label of the name field could match "File".
    EXPECT_EQ(shown.find("File"), std::string::npos) << "no file field";
    std::snprintf(g_picker.folder, sizeof g_picker.folder, "%s", tree_.path("gone").c_str());
    EXPECT_EQ(press_ending("Use this folder"), "[ Use this folder ] [ Cancel ]\n");
    EXPECT_STREQ(g_picker.message, "Open an existing folder first.");
    EXPECT_TRUE(g_picker.open);
    std::snprintf(g_picker.folder, sizeof g_picker.folder, "%s", sub.c_str());
    EXPECT_EQ(press_ending("Use this folder"), "[ Use this folder ]\n");
    EXPECT_EQ(answer, sub);

    // Save: a name is needed, its folder must exist, and an existing file is replaced only after Overwrite.
    open(1, discs, "Cards");
    shown = frame(draw);
    EXPECT_TRUE(shown.find("\nSave as { }\n[ Save here ] [ Cancel ]\n") != std::string::npos) << shown;
    g_picker.name[0] = '\0';
    EXPECT_EQ(press_ending("Save here"), "[ Save here ] [ Cancel ]\n");
    EXPECT_STREQ(g_picker.message, "Type a file name to save as.");
    // A path that ends in a slash has no file name part, so it counts as no name at all.
    std::snprintf(g_picker.name, sizeof g_picker.name, "%s", "folder/");
    ASSERT_TRUE(press_item(draw, "browser", "Save here"));
    EXPECT_STREQ(g_picker.message, "Type a file name to save as.") << "a folder is no name";
    // A relative name is looked up under the folder shown, and discs has no folder called missing.
    std::snprintf(g_picker.name, sizeof g_picker.name, "%s", "missing/new.mcd");
    EXPECT_EQ(press_ending("Save here"), "[ Save here ] [ Cancel ]\n");
    EXPECT_STREQ(g_picker.message, "That folder does not exist.");
    std::snprintf(g_picker.name, sizeof g_picker.name, "%s", "a.cue");
    // The refusing frame still shows the old label: the new one shows from the next frame.
    EXPECT_EQ(press_ending("Save here"), "[ Save here ] [ Cancel ]\n");
    EXPECT_STREQ(g_picker.message, "That file already exists. Press Overwrite to replace it.");
    EXPECT_TRUE(g_picker.overwrite_armed);
    // The first press only armed the replacement; the second, under its new label, is taken and
    // answers with the full path.
    EXPECT_EQ(press_ending("Overwrite"), "[ Overwrite ]\n");
    EXPECT_EQ(answer, disc);
    open(1, discs, "Cards");
    // Saving does not hold the name to the listed types: new.mcd is taken although the pattern is
    // *.cue.
    std::snprintf(g_picker.name, sizeof g_picker.name, "%s", "sub/new.mcd");
    ASSERT_TRUE(press_item(draw, "browser", "Save here"));
    EXPECT_EQ(answer, sub + "/new.mcd") << "a name is taken in the folder shown";
    open(1, discs, "Cards");
    const std::string absolute = tree_.path("home/card.mcd").string();
    std::snprintf(g_picker.name, sizeof g_picker.name, "%s", absolute.c_str());
    ASSERT_TRUE(press_item(draw, "browser", "Save here"));
    EXPECT_EQ(answer, absolute) << "a full path is taken as it is";
    // Typing changes the name and disarms the replace.
    open(1, discs, "Cards");
    std::snprintf(g_picker.name, sizeof g_picker.name, "%s", "a.cue");
    ASSERT_TRUE(press_item(draw, "browser", "Save here"));
    ASSERT_TRUE(g_picker.overwrite_armed);
    // The click puts the keyboard into the name field, so the character below is typed there and
    // changes the name.
    ASSERT_TRUE(press_item(draw, "browser", "##builtin_picker_selected"));
    io.AddInputCharacter('x');
    frame(draw);
    EXPECT_FALSE(g_picker.overwrite_armed);
    EXPECT_TRUE(frame(draw).find("Save here") != std::string::npos);
    ASSERT_TRUE(press_item(draw, "browser", "Cancel"));

    // Inside a popup, finishing closes the popup too.
    open(0, discs, "Disc image");
    bool popup = false;
    const auto modal = [&] {
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(900, 700));
        ImGui::Begin("host");
        // Opens the popup while the picker is open and the popup is not. Once the picker has
        // finished, nothing opens it again.
        if (g_picker.open && !ImGui::IsPopupOpen("pick")) ImGui::OpenPopup("pick");
        ImGui::SetNextWindowPos(ImVec2(0, 0));
        ImGui::SetNextWindowSize(ImVec2(900, 700));
        popup = ImGui::BeginPopupModal("pick");
        if (popup) {
            // The last argument tells the contents that they sit in a popup, which they must close
            // when the picker finishes.
            if (g_picker.open) draw_builtin_rom_picker_contents(nullptr, theme_, true);
            ImGui::EndPopup();
        }
        ImGui::End();
    };
    frame(modal);
    ASSERT_TRUE(popup);
    ASSERT_TRUE(press_item(modal, "pick", "Cancel"));
    // Closing takes effect for the next BeginPopupModal, so one more frame is drawn before popup
    // is read.
    frame(modal);
    EXPECT_FALSE(popup);
    EXPECT_EQ(answer, "(none)");
}

}  // namespace
