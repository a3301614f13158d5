// The desktop pickers run as real child processes: a stand-in "zenity" on a
// private PATH answers like the real one (a path on standard output, 1 for a
// closed dialog) and records the arguments it was given.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/launcher_model.h"
#include "launcher/shell/settings_views.h"
#include "launcher/shell/views.h"
#include "platform/file_pickers.h"
#include "platform/platform_message.h"
#include "tests/config/temp_tree.h"

namespace {

std::vector<std::string> g_boxes;

void keep_box(platform::MessageKind, const char* title, const char* text)
{
    g_boxes.push_back(std::string(title) + "|" + text);
}

// A private PATH holding a stand-in picker that prints `answer` and ends with
// `status` (a negative status: killed by that signal).
class FakePicker {
public:
    explicit FakePicker(const std::string& answer, int status, const char* program = "zenity")
    {
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        const std::string bin = tree_.mkdir("bin").string();
        bin_ = bin;
        const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   tree_.path("args.txt").string() + "'\n" +
                                   (answer.empty() ? "" : "printf '%s\\n' '" + answer + "'\n") +
                                   (status < 0 ? "kill -" + std::to_string(-status) + " $$\n"
                                               : "exit " + std::to_string(status) + "\n");
        const std::string path = bin + "/" + program;
        tree_.write("bin/" + std::string(program), script);
        ::chmod(path.c_str(), 0755);
        // Only the stand-in and the shell it needs are on the PATH.
        setenv("PATH", (bin + ":/bin:/usr/bin").c_str(), 1);
        if (std::string(program) == "none") setenv("PATH", tree_.mkdir("empty").c_str(), 1);
        g_boxes.clear();
        platform::set_message_sink(keep_box);
    }
    ~FakePicker()
    {
        setenv("PATH", old_path_.c_str(), 1);
        platform::set_message_sink(nullptr);
    }
    std::string args() const { return TempTree::read(tree_.path("args.txt")); }
    const std::string& bin() const { return bin_; }
    TempTree& tree() { return tree_; }

private:
    TempTree tree_;
    std::string bin_;
    std::string old_path_;
};

TEST(NativePickers, ExtensionFilterTable)
{
    const char* cue_bin[] = {"*.cue", "*.bin"};
    const char* cue_any[] = {"*.cue", "*"};
    const char* cue[] = {"*.cue"};
    const char* odd[] = {nullptr, "", "cue", "*.", "x.cue"};
    EXPECT_TRUE(launcher_picker_accepts("/games/Disc.BIN", cue_bin, 2));
    EXPECT_FALSE(launcher_picker_accepts("/games/README", cue, 1));
    EXPECT_TRUE(launcher_picker_accepts("/games/README", cue_any, 2));
    const char* all[] = {"*.*"};
    EXPECT_TRUE(launcher_picker_accepts("/games/disc.cue", all, 1));
    const char* one[] = {"*.z"};
    EXPECT_TRUE(launcher_picker_accepts("/games/disc.Z", one, 1)) << "a one-letter extension";
    EXPECT_FALSE(launcher_picker_accepts("/my.games/disc", cue, 1));
    EXPECT_TRUE(launcher_picker_accepts("/games/disc.CUE", cue, 1));
    EXPECT_FALSE(launcher_picker_accepts("/games/disc.cue2", cue, 1));
    EXPECT_FALSE(launcher_picker_accepts("/games/disc.bin", cue, 1)) << "an extension of the same length";
    EXPECT_TRUE(launcher_picker_accepts("/games/README", nullptr, 2)) << "no patterns, no filter";
    EXPECT_TRUE(launcher_picker_accepts("/games/README", cue, 0)) << "no count, no filter";
    EXPECT_FALSE(launcher_picker_accepts("/games/disc.cue", odd, 5));
    EXPECT_FALSE(launcher_picker_accepts("/games/disc.", odd, 5)) << "a star and a dot name no extension";
}

TEST(NativePickers, WrongTypeIsRefusedWithAWarning)
{
    FakePicker picker("/games/README", 0);
    const char* cue[] = {"*.cue"};
    char out[512] = "stale";
    EXPECT_EQ(launcher_try_pick_file("Select Disc", cue, 1, "Discs", out, sizeof out), kPickCancelled);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], "Select Disc|That file type is not allowed for this picker.\nPlease choose a file matching "
                          "the filter (for PlayStation discs, select the .cue sheet).");
    // The dialog was given the filter and the title as single arguments.
    EXPECT_EQ(picker.args(), "--file-selection\n--title=Select Disc\n--file-filter=Discs | *.cue\n");
    EXPECT_EQ(launcher_try_pick_file("t", cue, 1, nullptr, nullptr, 4), kPickBadBuffer);
    // Without a title of the caller's, the warning takes the picker's own.
    for (const char* title : {static_cast<const char*>(nullptr), ""}) {
        g_boxes.clear();
        EXPECT_EQ(launcher_try_pick_file(title, cue, 1, "Discs", out, sizeof out), kPickCancelled);
        ASSERT_EQ(g_boxes.size(), 1u);
        EXPECT_EQ(g_boxes[0].substr(0, 12), "Select file|");
    }
}

TEST(NativePickers, ArgumentsAreNeverShellText)
{
    FakePicker picker("/x/disc.cue", 0);
    TempTree tree;
    const std::string marker = tree.path("pwned").string();
    const std::string start = "$(touch " + marker + ")";
    char out[512];
    EXPECT_EQ(launcher_try_pick_folder_in("t", start.c_str(), out, sizeof out), kPickChosen);
    EXPECT_FALSE(std::filesystem::exists(marker));
    EXPECT_NE(picker.args().find("--filename=" + start + "/"), std::string::npos);
}

TEST(NativePickers, CancelFailureAndAbsenceAreTold)
{
    char out[64];
    {
        FakePicker picker("", 1);
        std::strcpy(out, "stale");
        EXPECT_EQ(launcher_try_pick_save_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickCancelled);
        EXPECT_STREQ(out, "");
    }
    {
        FakePicker picker("", 5);
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickFailed);
        EXPECT_EQ(launcher_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), 0);
    }
    {
        // The answer is the program's end, not its closed output: it may close that first.
        FakePicker picker("", 0);
        picker.tree().write("bin/zenity", "#!/bin/sh\nprintf '/x/disc.cue\\n'\nexec >&-\nsleep 0.3\nexit 5\n");
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickFailed);
    }
    {
        // Found and executable, but no program the system can start.
        FakePicker picker("", 0);
        picker.tree().write("bin/zenity", "not a program\n");
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickFailed);
    }
    {
        FakePicker picker("/k/disc.cue", 0, "kdialog");
        EXPECT_EQ(launcher_native_file_picker_available(), 1);
        EXPECT_EQ(launcher_try_pick_file("T", nullptr, 0, nullptr, out, sizeof out), kPickChosen);
        EXPECT_STREQ(out, "/k/disc.cue");
        EXPECT_EQ(picker.args(), "--getopenfilename\n.\n--title\nT\n");
    }
    FakePicker none("", 0, "none");
    EXPECT_EQ(launcher_native_file_picker_available(), 0);
}

// What each kind of dialog is asked for, by each of the two programs.
TEST(NativePickers, EachDialogGetsItsOwnArguments)
{
    enum Kind { Open, Save, Folder };
    struct Case {
        const char* program;
        Kind kind;
        const char* title;
        const char* start;
        std::vector<const char*> patterns;
        int count;
        const char* label;
        const char* want;
    };
    const Case cases[] = {
        {"zenity", Save, "Save As", nullptr, {"*.mcd", nullptr, "", "*.srm"}, 4, nullptr,
         "--file-selection\n--title=Save As\n--save\n--confirm-overwrite\n--file-filter=Files | *.mcd *.srm\n"},
        {"zenity", Save, nullptr, nullptr, {}, 0, nullptr, "--file-selection\n--title=Save file\n--save\n--confirm-overwrite\n"},
        {"zenity", Folder, nullptr, "/games/", {}, 0, nullptr,
         "--file-selection\n--title=Select folder\n--directory\n--filename=/games/\n"},
        {"zenity", Folder, "Pick", "", {}, 0, nullptr, "--file-selection\n--title=Pick\n--directory\n"},
        {"zenity", Open, "", nullptr, {"*.cue"}, 1, "", "--file-selection\n--file-filter=Files | *.cue\n"},
        {"zenity", Open, "T", nullptr, {"*.cue"}, 0, "Discs", "--file-selection\n--title=T\n"},
        {"zenity", Open, "T", nullptr, {}, 2, "Discs", "--file-selection\n--title=T\n"},
        {"zenity", Save, "T", nullptr, {}, 2, "Cards", "--file-selection\n--title=T\n--save\n--confirm-overwrite\n"},
        {"zenity", Open, nullptr, nullptr, {"*.cue"}, 1, "Discs",
         "--file-selection\n--title=Select file\n--file-filter=Discs | *.cue\n"},
        {"kdialog", Save, "S", nullptr, {"*.mcd"}, 1, "Cards", "--getsavefilename\n.\n*.mcd|Cards\n--title\nS\n"},
        {"kdialog", Save, "S", nullptr, {"*.mcd", "*.srm"}, 2, nullptr, "--getsavefilename\n.\n*.mcd *.srm\n--title\nS\n"},
        {"kdialog", Folder, nullptr, "/games", {}, 0, nullptr, "--getexistingdirectory\n/games\n--title\nSelect folder\n"},
        {"kdialog", Open, "", nullptr, {"*.cue", "*.bin"}, 2, "", "--getopenfilename\n.\n*.cue *.bin\n"},
    };
    for (const Case& c : cases) {
        FakePicker picker("/x/disc.cue", 0, c.program);
        char out[512] = "stale";
        const char* const* patterns = c.patterns.empty() ? nullptr : c.patterns.data();
        int r = kPickFailed;
        if (c.kind == Open) r = launcher_try_pick_file(c.title, patterns, c.count, c.label, out, sizeof out);
        if (c.kind == Save) r = launcher_try_pick_save_file(c.title, patterns, c.count, c.label, out, sizeof out);
        if (c.kind == Folder) r = launcher_try_pick_folder_in(c.title, c.start, out, sizeof out);
        EXPECT_EQ(r, kPickChosen) << c.want;
        EXPECT_STREQ(out, "/x/disc.cue") << c.want;
        EXPECT_EQ(picker.args(), c.want);
    }
    {
        FakePicker picker("/x/dir", 0);
        char out[64];
        EXPECT_EQ(launcher_try_pick_folder(nullptr, out, sizeof out), kPickChosen);
        EXPECT_EQ(picker.args(), "--file-selection\n--title=Select folder\n--directory\n");
        EXPECT_EQ(launcher_pick_folder("F", out, sizeof out), 1);
        EXPECT_STREQ(out, "/x/dir");
        EXPECT_EQ(launcher_pick_rom(out, sizeof out), 1);
        EXPECT_EQ(picker.args(), "--file-selection\n--title=Select game file\n");
        EXPECT_EQ(launcher_pick_save_file(nullptr, nullptr, 0, nullptr, out, sizeof out), 1);
        EXPECT_EQ(launcher_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), 1);
    }
    // A null or empty buffer opens no dialog.
    FakePicker picker("/x/a.cue", 0);
    char out[8];
    EXPECT_EQ(launcher_try_pick_folder_in("t", nullptr, nullptr, 8), kPickBadBuffer);
    EXPECT_EQ(launcher_try_pick_folder_in("t", nullptr, out, 0), kPickBadBuffer);
    EXPECT_EQ(launcher_try_pick_file("t", nullptr, 0, nullptr, out, 0), kPickBadBuffer);
    EXPECT_EQ(launcher_try_pick_save_file("t", nullptr, 0, nullptr, nullptr, 8), kPickBadBuffer);
    EXPECT_EQ(launcher_try_pick_save_file("t", nullptr, 0, nullptr, out, 0), kPickBadBuffer);
    EXPECT_EQ(launcher_pick_folder("t", nullptr, 8), 0);
    EXPECT_EQ(launcher_pick_save_file("t", nullptr, 0, nullptr, nullptr, 8), 0);
    EXPECT_EQ(launcher_pick_rom(nullptr, 8), 0);
    EXPECT_FALSE(std::filesystem::exists(picker.tree().path("args.txt")));
}

// The program's answer: one line, its line end dropped, cut to the buffer; a
// dialog ended by a signal is a fault, one that answers nothing a cancel.
TEST(NativePickers, TheAnswerIsOneLineCutToTheBuffer)
{
    {
        FakePicker picker("/x/disc.cue\r", 0);
        char out[64];
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickChosen);
        EXPECT_STREQ(out, "/x/disc.cue");
        char small[8] = "stale";
        EXPECT_EQ(launcher_try_pick_save_file(nullptr, nullptr, 0, nullptr, small, sizeof small), kPickChosen);
        EXPECT_STREQ(small, "/x/disc");
    }
    {
        const std::string longest = "/" + std::string(1500, 'd') + "/disc.cue";
        FakePicker picker(longest, 0);
        char out[4096];
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickChosen);
        EXPECT_EQ(std::string(out), longest);
    }
    {
        // An answer that arrives in pieces is read whole.
        FakePicker picker("", 0);
        picker.tree().write("bin/zenity", "#!/bin/sh\nprintf /\nsleep 0.2\nprintf 'x/disc.cue\\n'\n");
        char out[64];
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickChosen);
        EXPECT_STREQ(out, "/x/disc.cue");
    }
    {
        FakePicker picker("/x/disc.cue", -9);
        char out[64] = "stale";
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickFailed);
        EXPECT_STREQ(out, "");
    }
    {
        FakePicker picker("/x/disc.cue", 1);
        char out[64];
        EXPECT_EQ(launcher_try_pick_folder("t", out, sizeof out), kPickCancelled) << "closed, whatever it printed";
        EXPECT_STREQ(out, "");
    }
    FakePicker picker("", 0);
    char out[64];
    EXPECT_EQ(launcher_try_pick_folder("t", out, sizeof out), kPickCancelled);
    // A dialog leaves no descriptor open behind it, however it ended.
    const auto open_fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    const auto before = open_fds();
    for (int i = 0; i < 3; ++i) launcher_try_pick_folder("t", out, sizeof out);
    picker.tree().write("bin/zenity", "not a program\n");
    launcher_try_pick_folder("t", out, sizeof out);
    EXPECT_EQ(open_fds(), before);
}

// The program is looked for along the PATH in order; an empty entry is the
// current folder, and only an executable file counts. zenity comes first.
TEST(NativePickers, TheProgramIsFoundAlongThePath)
{
    FakePicker picker("/x/disc.cue", 0);
    const std::string empty = picker.tree().mkdir("empty").string();
    const std::string decoys = picker.tree().mkdir("decoys").string();
    picker.tree().mkdir("decoys/zenity");  // a folder of that name
    picker.tree().write("decoys/kdialog", "#!/bin/sh\nexit 0\n");  // not executable
    char out[64];
    for (const std::string& path : {empty + ":" + picker.bin(), decoys + ":" + picker.bin(), empty + "::" + decoys}) {
        setenv("PATH", path.c_str(), 1);
        const auto old = std::filesystem::current_path();
        std::filesystem::current_path(picker.bin());
        EXPECT_EQ(launcher_native_file_picker_available(), 1) << path;
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickChosen) << path;
        std::filesystem::current_path(old);
    }
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(picker.bin());
    setenv("PATH", (empty + ":").c_str(), 1);
    EXPECT_EQ(launcher_native_file_picker_available(), 1) << "a trailing empty entry is the current folder";
    std::filesystem::current_path(empty);
    EXPECT_EQ(launcher_native_file_picker_available(), 0);
    std::filesystem::current_path(old);
    setenv("PATH", decoys.c_str(), 1);
    EXPECT_EQ(launcher_native_file_picker_available(), 0) << "neither a folder nor a file without the execute bit";

    // With both programs there, zenity is the one asked.
    picker.tree().write("bin/kdialog", "#!/bin/sh\nexit 5\n");
    ::chmod(picker.tree().path("bin/kdialog").c_str(), 0755);
    setenv("PATH", picker.bin().c_str(), 1);
    EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickChosen);
}

TEST(NativePickers, SelfTestReportsTheDialogOutcome)
{
    FakePicker picker("/games/disc.cue", 0);
    setenv("TOLVIK_UI_PICKER_SELFTEST", "false", 1);
    EXPECT_EQ(launcher_file_picker_selftest(), 0);
    setenv("TOLVIK_UI_PICKER_SELFTEST", "yes", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(launcher_file_picker_selftest(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[picker-selftest] native_available=1\n[picker-selftest] result=1 path=[/games/disc.cue]\n"
              "[picker-selftest] builtin_fallback=no\n");
    unsetenv("TOLVIK_UI_PICKER_SELFTEST");
    for (const char* off : {"0", ""}) {
        setenv("TOLVIK_UI_PICKER_SELFTEST", off, 1);
        EXPECT_EQ(launcher_file_picker_selftest(), 0) << off;
    }
    // Without a program the run says the built-in browser would take over.
    FakePicker none("", 0, "none");
    setenv("TOLVIK_UI_PICKER_SELFTEST", "1", 1);
    testing::internal::CaptureStdout();
    EXPECT_EQ(launcher_file_picker_selftest(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[picker-selftest] native_available=0\n[picker-selftest] result=0 path=[]\n"
              "[picker-selftest] builtin_fallback=yes\n");
    unsetenv("TOLVIK_UI_PICKER_SELFTEST");
}

TEST(PickRequests, NativeCancelAnswersOnceAndFailureOpensTheBrowser)
{
    int calls = 0;
    bool got_null = false;
    auto count = [&](const char* path) {
        ++calls;
        got_null = path == nullptr;
    };
    {
        FakePicker picker("", 1);
        ui_pick_file(nullptr, "Pick", {"*.cue"}, "Discs", count);
        EXPECT_EQ(calls, 1);
        EXPECT_TRUE(got_null);
        EXPECT_FALSE(g_picker.open);
        EXPECT_FALSE(g_native_picker_failed);
    }
    {
        FakePicker picker("", 3);
        ui_pick_file(nullptr, "Pick", {"*.cue"}, "Discs", count);
        EXPECT_EQ(calls, 1);  // not answered yet: the built-in browser asks now
        EXPECT_TRUE(g_picker.open);
        EXPECT_TRUE(g_native_picker_failed);
        EXPECT_STREQ(g_picker.title, "Pick");
        builtin_picker_finish("/chosen/disc.cue");
        EXPECT_EQ(calls, 2);
        EXPECT_FALSE(got_null);
        EXPECT_FALSE(g_picker.open);
    }
    g_native_picker_failed = false;
    FakePicker none("", 0, "none");
    ui_pick_file(nullptr, nullptr, {}, nullptr, count);
    EXPECT_TRUE(g_picker.open);
    EXPECT_FALSE(g_native_picker_failed);  // no picker is not a failed one
    builtin_picker_finish(nullptr);
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(got_null);
}

TEST(PickRequests, BuiltinBrowserStartsWhereTheRequestPoints)
{
    TempTree tree;
    const std::string file = tree.write("discs/game.cue", "FILE").string();
    PickRequest save;
    save.kind = 1;
    save.start_path = file;
    open_builtin_picker(nullptr, std::move(save));
    EXPECT_STREQ(g_picker.name, file.c_str());
    EXPECT_EQ(std::string(g_picker.folder), tree.path("discs").string());
    EXPECT_STREQ(g_picker.title, "Save file");
    EXPECT_TRUE(g_picker.focus_name);

    PickRequest folder;
    folder.kind = 2;
    folder.start_path = file;
    open_builtin_picker(nullptr, std::move(folder));
    EXPECT_STREQ(g_picker.name, "");
    EXPECT_EQ(std::string(g_picker.folder), tree.path("discs").string());
    EXPECT_STREQ(g_picker.title, "Select folder");
    builtin_picker_finish(nullptr);

    // The game file's start: the current file, else the hint, else nothing.
    setenv("TOLVIK_DISC_HINT", file.c_str(), 1);
    PickRequest r = rom_pick_request(nullptr, nullptr, nullptr, 0, nullptr, false);
    EXPECT_EQ(r.start_path, file);
    EXPECT_EQ(r.title, "Select game file");
    setenv("TOLVIK_DISC_HINT", "/no/such/disc.cue", 1);
    EXPECT_EQ(rom_pick_request(nullptr, "T", nullptr, 0, nullptr, false).start_path, "");
    unsetenv("TOLVIK_DISC_HINT");
}

// The BIOS pick never offers the game's disc as the BIOS: without a BIOS
// chosen the browser lists the disc's folder with an empty file field.
TEST(PickRequests, BiosBrowserStartsAtTheBiosNotTheDisc)
{
    TempTree tree;
    const std::string disc = tree.write("discs/game.cue", "FILE").string();
    const std::string bios = tree.write("bios/scph1001.bin", "ROM").string();
    auto m = std::make_unique<LauncherModel>();
    std::snprintf(m->file_path, sizeof m->file_path, "%s", disc.c_str());
    FakePicker none("", 0, "none");
    request_bios_picker(m.get(), "Select BIOS file", false);
    ASSERT_TRUE(g_picker.open);
    EXPECT_STREQ(g_picker.name, "");
    EXPECT_EQ(std::string(g_picker.folder), tree.path("discs").string());
    builtin_picker_finish(nullptr);

    std::snprintf(m->settings.bios_path, sizeof m->settings.bios_path, "%s", bios.c_str());
    request_bios_picker(m.get(), "Select BIOS file", true);
    EXPECT_TRUE(g_picker.in_wizard) << "the setup wizard draws its own browser";
    EXPECT_STREQ(g_picker.name, bios.c_str());
    EXPECT_EQ(std::string(g_picker.folder), tree.path("bios").string());
    builtin_picker_finish(nullptr);

    // Without a title of its own the pick is "Select BIOS file"; without the
    // game's own patterns it offers .bin and .rom files; a chosen file
    // becomes the BIOS.
    const std::vector<std::string> bin_rom = {"*.bin", "*.rom"};
    const char* const game_patterns[] = {nullptr, "*.img"};
    const char* const two_patterns[] = {"*.img", "*.bin"};
    struct Case {
        const char* title;
        const char* const* patterns;
        int pattern_count;
        const char* label;
        const char* want_title;
        std::vector<std::string> want_patterns;
        const char* want_label;
    };
    for (const Case& c : {Case{nullptr, nullptr, 0, nullptr, "Select BIOS file", bin_rom, "BIOS image (.bin .rom)"},
                          Case{"", game_patterns, 1, nullptr, "Select BIOS file", bin_rom, "BIOS image (.bin .rom)"},
                          Case{"Select SCPH", game_patterns, 2, nullptr, "Select SCPH", {"*.img"}, "BIOS image"},
                          Case{"T", game_patterns, 2, "Console ROM", "T", {"*.img"}, "Console ROM"},
                          Case{"T", two_patterns, 2, nullptr, "T", {"*.img", "*.bin"}, "BIOS image"},
                          Case{"T", nullptr, 2, nullptr, "T", bin_rom, "BIOS image (.bin .rom)"}}) {
        m->bios_picker_patterns = c.patterns;
        m->bios_picker_pattern_count = c.pattern_count;
        m->bios_picker_label = c.label;
        request_bios_picker(m.get(), c.title, false);
        ASSERT_TRUE(g_picker.open);
        EXPECT_STREQ(g_picker.title, c.want_title) << (c.title ? c.title : "null");
        EXPECT_EQ(g_picker.patterns, c.want_patterns) << c.want_title;
        EXPECT_EQ(g_picker.pattern_label, c.want_label);
        EXPECT_FALSE(g_picker.in_wizard);
        EXPECT_EQ(g_picker.kind, 0) << "a file to open";
        builtin_picker_finish(nullptr);
    }
    // A BIOS change rewrites the setup sidecars in the working folder: keep them in the test's.
    const std::filesystem::path was = std::filesystem::current_path();
    std::filesystem::current_path(tree.root());
    const std::string other = tree.write("bios/other.bin", "ROM2").string();
    request_bios_picker(m.get(), "", false);
    builtin_picker_finish(other.c_str());
    EXPECT_STREQ(m->settings.bios_path, other.c_str());
    std::filesystem::current_path(was);
}

}  // namespace
