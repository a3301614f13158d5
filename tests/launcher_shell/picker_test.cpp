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
#include "tests/launcher_shell/fake_game.h"

namespace {

// Warnings raised through the message sink, each kept as "title|text". It is global because the
// sink is a plain function, and building a FakePicker empties it, so a test counts the boxes since
// its latest one.
std::vector<std::string> g_boxes;

// Joins title and text with a bar, so one string comparison checks both. The message kind is
// dropped, so no test here can tell a warning from another kind of box.
void keep_box(platform::MessageKind, const char* title, const char* text)
{
    g_boxes.push_back(std::string(title) + "|" + text);
}

// A private PATH holding a stand-in picker that prints `answer` and ends with
// `status` (a negative status: killed by that signal).
class FakePicker {
public:
    // Writes the script, makes it executable, then points PATH at it, so the code under test finds
    // it by its ordinary search. The answer stands between single quotes in the script, so it must
    // not hold a single quote itself. An empty answer prints nothing at all, not even a line end.
    explicit FakePicker(const std::string& answer, int status, const char* program = "zenity")
    {
        // Copied into a string because the setenv calls below may invalidate the pointer that
        // getenv returned.
        old_path_ = std::getenv("PATH") ? std::getenv("PATH") : "";
        const std::string bin = tree_.mkdir("bin").string();
        bin_ = bin;
        // The script first writes its arguments, one per line, so they are on record however it
        // ends. The redirection truncates the file, so it holds the latest run only. Answer "/x/a"
        // with status 1 then gives a printf of /x/a and "exit 1"; status -9 gives "kill -9 $$",
        // where $$ is the script's own process.
        const std::string script = "#!/bin/sh\nfor a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" +
                                   tree_.path("args.txt").string() + "'\n" +
                                   (answer.empty() ? "" : "printf '%s\\n' '" + answer + "'\n") +
                                   (status < 0 ? "kill -" + std::to_string(-status) + " $$\n"
                                               : "exit " + std::to_string(status) + "\n");
        const std::string path = bin + "/" + program;
        // The file has to exist before chmod can give it the execute bit, without which the search
        // would pass it by.
        tree_.write("bin/" + std::string(program), script);
        ::chmod(path.c_str(), 0755);
        // Only the stand-in and the shell it needs are on the PATH.
        setenv("PATH", (bin + ":/bin:/usr/bin").c_str(), 1);
        // The name "none" means no picker at all: the PATH becomes one empty folder, so neither
        // zenity nor kdialog can be found, not even one installed on the machine.
        if (std::string(program) == "none") setenv("PATH", tree_.mkdir("empty").c_str(), 1);
        g_boxes.clear();
        platform::set_message_sink(keep_box);
    }
    // Puts back the PATH found at construction. When two of these live at once, the later one is
    // destroyed first and restores the earlier one's PATH, and then the earlier one restores the
    // original.
    ~FakePicker()
    {
        setenv("PATH", old_path_.c_str(), 1);
        platform::set_message_sink(nullptr);
    }
    // The arguments of the latest run, each followed by a line end. Comparing the whole string
    // therefore checks their number and order too, and an argument split in two would show as an
    // extra line.
    std::string args() const { return TempTree::read(tree_.path("args.txt")); }
    // The folder of the fake program, for tests that compose a PATH of their own.
    const std::string& bin() const { return bin_; }
    // Lets a test replace the script after construction, or add files and folders beside it that
    // live as long as the picker.
    TempTree& tree() { return tree_; }

private:
    TempTree tree_;
    std::string bin_;
    std::string old_path_;
};

// Calls the filter directly, with no child process. Matching ignores case and compares the whole
// extension after the last dot of the file name; one matching pattern out of the list is enough.
TEST(NativePickers, ExtensionFilterTable)
{
    const char* cue_bin[] = {"*.cue", "*.bin"};
    const char* cue_any[] = {"*.cue", "*"};
    const char* cue[] = {"*.cue"};
    // None of these five names an extension: null, empty, no star, nothing after the dot, and a
    // plain file name. They match nothing, but they still count as a filter, so a list made up of
    // them refuses every path tried below.
    const char* odd[] = {nullptr, "", "cue", "*.", "x.cue"};
    EXPECT_TRUE(launcher_picker_accepts("/games/Disc.BIN", cue_bin, 2));
    EXPECT_FALSE(launcher_picker_accepts("/games/README", cue, 1));
    // A bare star also takes a name with no extension, which "*.cue" alone refuses one line above.
    EXPECT_TRUE(launcher_picker_accepts("/games/README", cue_any, 2));
    const char* all[] = {"*.*"};
    EXPECT_TRUE(launcher_picker_accepts("/games/disc.cue", all, 1));
    const char* one[] = {"*.z"};
    EXPECT_TRUE(launcher_picker_accepts("/games/disc.Z", one, 1)) << "a one-letter extension";
    // The only dot is in the folder name, before the last slash, so the file "disc" has no
    // extension.
    EXPECT_FALSE(launcher_picker_accepts("/my.games/disc", cue, 1));
    EXPECT_TRUE(launcher_picker_accepts("/games/disc.CUE", cue, 1));
    // "cue" is only the beginning of "cue2"; a comparison that stopped at the pattern's length
    // would wrongly accept it.
    EXPECT_FALSE(launcher_picker_accepts("/games/disc.cue2", cue, 1));
    EXPECT_FALSE(launcher_picker_accepts("/games/disc.bin", cue, 1)) << "an extension of the same length";
    // A count of 2 with no list must not be followed into the null pointer.
    EXPECT_TRUE(launcher_picker_accepts("/games/README", nullptr, 2)) << "no patterns, no filter";
    EXPECT_TRUE(launcher_picker_accepts("/games/README", cue, 0)) << "no count, no filter";
    EXPECT_FALSE(launcher_picker_accepts("/games/disc.cue", odd, 5));
    EXPECT_FALSE(launcher_picker_accepts("/games/disc.", odd, 5)) << "a star and a dot name no extension";
}

// The fake dialog ends with 0 and answers a file outside the filter, so the path has to be checked
// again after the dialog closes. The refusal is reported as a cancel, not as a failure, and the
// user is told why in one message box.
TEST(NativePickers, WrongTypeIsRefusedWithAWarning)
{
    FakePicker picker("/games/README", 0);
    const char* cue[] = {"*.cue"};
    // Old text in the buffer shows that a refusal clears it, so a caller that ignores the result
    // cannot pick up a leftover path.
    char out[512] = "stale";
    EXPECT_EQ(launcher_try_pick_file("Select Disc", cue, 1, "Discs", out, sizeof out), kPickCancelled);
    EXPECT_STREQ(out, "");
    ASSERT_EQ(g_boxes.size(), 1u);
    EXPECT_EQ(g_boxes[0], "Select Disc|That file type is not allowed for this picker.\nPlease choose a file matching "
                          "the filter (for PlayStation discs, select the .cue sheet).");
    // The dialog was given the filter and the title as single arguments.
    EXPECT_EQ(picker.args(), "--file-selection\n--title=Select Disc\n--file-filter=Discs | *.cue\n");
    // A null buffer is refused even though the size given with it is not zero.
    EXPECT_EQ(launcher_try_pick_file("t", cue, 1, nullptr, nullptr, 4), kPickBadBuffer);
    // Without a title of the caller's, the warning takes the picker's own.
    for (const char* title : {static_cast<const char*>(nullptr), ""}) {
        // Emptied on each pass, so the count of one below belongs to this title alone.
        g_boxes.clear();
        EXPECT_EQ(launcher_try_pick_file(title, cue, 1, "Discs", out, sizeof out), kPickCancelled);
        ASSERT_EQ(g_boxes.size(), 1u);
        // The first 12 characters are "Select file" (11) and the bar, so the title is compared
        // exactly while the text is left out.
        EXPECT_EQ(g_boxes[0].substr(0, 12), "Select file|");
    }
}

// The start folder holds a command substitution. If the arguments went through a shell, it would
// run touch and the marker file would appear; passed directly to the program, it stays plain text.
TEST(NativePickers, ArgumentsAreNeverShellText)
{
    FakePicker picker("/x/disc.cue", 0);
    TempTree tree;
    const std::string marker = tree.path("pwned").string();
    const std::string start = "$(touch " + marker + ")";
    char out[512];
    EXPECT_EQ(launcher_try_pick_folder_in("t", start.c_str(), out, sizeof out), kPickChosen);
    EXPECT_FALSE(std::filesystem::exists(marker));
    // The start reaches the program unexpanded, with a slash added so that it reads as a folder to
    // open rather than a file name.
    EXPECT_NE(picker.args().find("--filename=" + start + "/"), std::string::npos);
}

// Separates the outcomes by how the program ends: status 1 is a cancel, another non-zero status or
// a program that cannot start is a failure, and having no program is reported by the availability
// check.
TEST(NativePickers, CancelFailureAndAbsenceAreTold)
{
    char out[64];
    {
        FakePicker picker("", 1);
        // Filled beforehand so that the empty string checked below has to come from the cancelled
        // pick.
        std::strcpy(out, "stale");
        EXPECT_EQ(launcher_try_pick_save_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickCancelled);
        EXPECT_STREQ(out, "");
    }
    {
        FakePicker picker("", 5);
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickFailed);
        // The plain variant answers 1 for a chosen path and 0 otherwise, so its callers cannot
        // tell a failure from a cancel.
        EXPECT_EQ(launcher_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), 0);
    }
    {
        // The answer is the program's end, not its closed output: it may close that first.
        FakePicker picker("", 0);
        // The script prints a good path, closes its output with "exec >&-", and 0.3 seconds later
        // ends with 5. Code that took the end of the output for the end of the dialog would report
        // the path as chosen.
        picker.tree().write("bin/zenity", "#!/bin/sh\nprintf '/x/disc.cue\\n'\nexec >&-\nsleep 0.3\nexit 5\n");
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickFailed);
    }
    {
        // Found and executable, but no program the system can start.
        FakePicker picker("", 0);
        // The text has no "#!" line and is no binary format, so the system refuses to execute it.
        // That must come back as a failure, not as a cancel, although nothing was printed.
        picker.tree().write("bin/zenity", "not a program\n");
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickFailed);
    }
    {
        // With kdialog as the fake program, the same calls have to switch to its own argument
        // style.
        FakePicker picker("/k/disc.cue", 0, "kdialog");
        EXPECT_EQ(launcher_native_file_picker_available(), 1);
        EXPECT_EQ(launcher_try_pick_file("T", nullptr, 0, nullptr, out, sizeof out), kPickChosen);
        EXPECT_STREQ(out, "/k/disc.cue");
        // kdialog takes the start folder as a positional argument, so "." fills that place when
        // the caller gives none; the title follows as two separate arguments.
        EXPECT_EQ(picker.args(), "--getopenfilename\n.\n--title\nT\n");
    }
    FakePicker none("", 0, "none");
    EXPECT_EQ(launcher_native_file_picker_available(), 0);
}

// What each kind of dialog is asked for, by each of the two programs.
TEST(NativePickers, EachDialogGetsItsOwnArguments)
{
    enum Kind { Open, Save, Folder };
    // One row of the table. The count is held apart from the patterns so that the two can
    // disagree, as in a count of 0 with one pattern or a count of 2 with none; want is the exact
    // argument list, one per line.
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
    // A null title gives the default for that kind, such as "Save file", while an empty one leaves
    // the title argument out. Null and empty patterns are skipped: "*.mcd", null, "", "*.srm"
    // becomes "*.mcd *.srm". Without a label zenity shows "Files", and kdialog gets the bare
    // patterns with no bar. With no usable pattern the filter is left out, even when there is a
    // label. A start that already ends in a slash gets no second one.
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
        // An empty vector may still return a non-null data pointer, so the rows without patterns
        // pass null explicitly.
        const char* const* patterns = c.patterns.empty() ? nullptr : c.patterns.data();
        // Begins as a failure, so a row whose kind matched none of the three calls would not pass
        // by accident.
        int r = kPickFailed;
        if (c.kind == Open) r = launcher_try_pick_file(c.title, patterns, c.count, c.label, out, sizeof out);
        if (c.kind == Save) r = launcher_try_pick_save_file(c.title, patterns, c.count, c.label, out, sizeof out);
        if (c.kind == Folder) r = launcher_try_pick_folder_in(c.title, c.start, out, sizeof out);
        // The save rows filter on "*.mcd" yet "/x/disc.cue" is accepted: the check of the answer
        // against the patterns applies to opening a file, not to saving one.
        EXPECT_EQ(r, kPickChosen) << c.want;
        EXPECT_STREQ(out, "/x/disc.cue") << c.want;
        EXPECT_EQ(picker.args(), c.want);
    }
    {
        FakePicker picker("/x/dir", 0);
        char out[64];
        // The variant without a start folder sends the same arguments as one given no start: no
        // --filename appears.
        EXPECT_EQ(launcher_try_pick_folder(nullptr, out, sizeof out), kPickChosen);
        EXPECT_EQ(picker.args(), "--file-selection\n--title=Select folder\n--directory\n");
        EXPECT_EQ(launcher_pick_folder("F", out, sizeof out), 1);
        EXPECT_STREQ(out, "/x/dir");
        // The game file pick has its own title and passes no filter, so an answer without an
        // extension, "/x/dir", is accepted.
        EXPECT_EQ(launcher_pick_rom(out, sizeof out), 1);
        EXPECT_EQ(picker.args(), "--file-selection\n--title=Select game file\n");
        EXPECT_EQ(launcher_pick_save_file(nullptr, nullptr, 0, nullptr, out, sizeof out), 1);
        EXPECT_EQ(launcher_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), 1);
    }
    // A null or empty buffer opens no dialog.
    FakePicker picker("/x/a.cue", 0);
    char out[8];
    // The null buffer comes with a size and the real buffer with a size of 0, so each half of the
    // check is tried by itself.
    EXPECT_EQ(launcher_try_pick_folder_in("t", nullptr, nullptr, 8), kPickBadBuffer);
    EXPECT_EQ(launcher_try_pick_folder_in("t", nullptr, out, 0), kPickBadBuffer);
    EXPECT_EQ(launcher_try_pick_file("t", nullptr, 0, nullptr, out, 0), kPickBadBuffer);
    EXPECT_EQ(launcher_try_pick_save_file("t", nullptr, 0, nullptr, nullptr, 8), kPickBadBuffer);
    EXPECT_EQ(launcher_try_pick_save_file("t", nullptr, 0, nullptr, out, 0), kPickBadBuffer);
    EXPECT_EQ(launcher_pick_folder("t", nullptr, 8), 0);
    EXPECT_EQ(launcher_pick_save_file("t", nullptr, 0, nullptr, nullptr, 8), 0);
    EXPECT_EQ(launcher_pick_rom(nullptr, 8), 0);
    // The script writes this file before it does anything else, so its absence proves that none of
    // the calls above started the program.
    EXPECT_FALSE(std::filesystem::exists(picker.tree().path("args.txt")));
}

// The program's answer: one line, its line end dropped, cut to the buffer; a
// dialog ended by a signal is a fault, one that answers nothing a cancel.
TEST(NativePickers, TheAnswerIsOneLineCutToTheBuffer)
{
    {
        // The script adds its own line feed, so the output ends in a carriage return and a line
        // feed, and both have to go.
        FakePicker picker("/x/disc.cue\r", 0);
        char out[64];
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickChosen);
        EXPECT_STREQ(out, "/x/disc.cue");
        // Eight bytes hold seven characters and the closing null, so "/x/disc.cue" becomes
        // "/x/disc". The cut is not reported: the result is still a chosen path.
        char small[8] = "stale";
        EXPECT_EQ(launcher_try_pick_save_file(nullptr, nullptr, 0, nullptr, small, sizeof small), kPickChosen);
        EXPECT_STREQ(small, "/x/disc");
    }
    {
        // The path is 1 + 1500 + 9 = 1510 characters long and has to come back unshortened when
        // the caller's buffer has room for it.
        const std::string longest = "/" + std::string(1500, 'd') + "/disc.cue";
        FakePicker picker(longest, 0);
        char out[4096];
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickChosen);
        EXPECT_EQ(std::string(out), longest);
    }
    {
        // An answer that arrives in pieces is read whole.
        FakePicker picker("", 0);
        // The slash arrives 0.2 seconds before the rest, so code that read once and stopped would
        // return "/" alone.
        picker.tree().write("bin/zenity", "#!/bin/sh\nprintf /\nsleep 0.2\nprintf 'x/disc.cue\\n'\n");
        char out[64];
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickChosen);
        EXPECT_STREQ(out, "/x/disc.cue");
    }
    {
        // The path is printed in full before signal 9 ends the script. The way it ended outweighs
        // the output, so the buffer is left empty.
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
    // Ending with 0 but printing nothing is a cancel; otherwise the caller would receive an empty
    // path as a choice.
    FakePicker picker("", 0);
    char out[64];
    EXPECT_EQ(launcher_try_pick_folder("t", out, sizeof out), kPickCancelled);
    // A dialog leaves no descriptor open behind it, however it ended.
    const auto open_fds = [] { return std::distance(std::filesystem::directory_iterator("/proc/self/fd"), {}); };
    // Listing the folder opens a descriptor of its own, but it is counted both before and after,
    // so the difference still shows only what the picks left open.
    const auto before = open_fds();
    // Three picks rather than one, so that a leak on each would add up.
    for (int i = 0; i < 3; ++i) launcher_try_pick_folder("t", out, sizeof out);
    // Now the program cannot be started, which ends the pick by another path, and that one has to
    // close its descriptors as well.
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
    // Folders usually carry the execute bit, so testing for that bit alone would mistake this one
    // for the program.
    picker.tree().mkdir("decoys/zenity");  // a folder of that name
    // If this file were run it would end with 0 and no output, which is a cancel; the chosen path
    // expected below proves it was passed over.
    picker.tree().write("decoys/kdialog", "#!/bin/sh\nexit 0\n");  // not executable
    char out[64];
    // The three paths try an empty folder before the right one, a folder of decoys before the
    // right one, and an empty entry between two folders without a usable program. In the third,
    // the program is found only because the working folder is the picker's bin folder.
    for (const std::string& path : {empty + ":" + picker.bin(), decoys + ":" + picker.bin(), empty + "::" + decoys}) {
        setenv("PATH", path.c_str(), 1);
        const auto old = std::filesystem::current_path();
        std::filesystem::current_path(picker.bin());
        EXPECT_EQ(launcher_native_file_picker_available(), 1) << path;
        EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickChosen) << path;
        // Put back on each pass, since the working folder belongs to the whole process and later
        // tests rely on it too.
        std::filesystem::current_path(old);
    }
    const auto old = std::filesystem::current_path();
    std::filesystem::current_path(picker.bin());
    setenv("PATH", (empty + ":").c_str(), 1);
    EXPECT_EQ(launcher_native_file_picker_available(), 1) << "a trailing empty entry is the current folder";
    // The PATH is the same and only the working folder has changed, so the hit above came from the
    // empty entry.
    std::filesystem::current_path(empty);
    EXPECT_EQ(launcher_native_file_picker_available(), 0);
    std::filesystem::current_path(old);
    setenv("PATH", decoys.c_str(), 1);
    EXPECT_EQ(launcher_native_file_picker_available(), 0) << "neither a folder nor a file without the execute bit";

    // With both programs there, zenity is the one asked.
    picker.tree().write("bin/kdialog", "#!/bin/sh\nexit 5\n");
    ::chmod(picker.tree().path("bin/kdialog").c_str(), 0755);
    // The PATH is now this one folder with both programs in it. The kdialog there would end with 5
    // and fail the pick, so a chosen path shows that zenity was asked.
    setenv("PATH", picker.bin().c_str(), 1);
    EXPECT_EQ(launcher_try_pick_file(nullptr, nullptr, 0, nullptr, out, sizeof out), kPickChosen);
}

// The environment variable switches the self test on. The values "false", "0" and empty leave it
// off and return 0; "yes" and "1" run it. The return value says that it ran, not that a file was
// picked: without any program it is still 1, while the printed result is 0.
TEST(NativePickers, SelfTestReportsTheDialogOutcome)
{
    FakePicker picker("/games/disc.cue", 0);
    setenv("TOLVIK_UI_PICKER_SELFTEST", "false", 1);
    EXPECT_EQ(launcher_file_picker_selftest(), 0);
    setenv("TOLVIK_UI_PICKER_SELFTEST", "yes", 1);
    // Capturing starts right before the run and ends right after it, so the comparison covers the
    // exact output of that one call.
    testing::internal::CaptureStdout();
    EXPECT_EQ(launcher_file_picker_selftest(), 1);
    EXPECT_EQ(testing::internal::GetCapturedStdout(),
              "[picker-selftest] native_available=1\n[picker-selftest] result=1 path=[/games/disc.cue]\n"
              "[picker-selftest] builtin_fallback=no\n");
    // The variable is visible to the whole process, so it is removed before another test can see
    // it.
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

// A cancelled desktop dialog is an answer, so the callback runs at once with null. A failed or
// absent dialog is not, so the callback waits until the built-in browser finishes.
TEST(PickRequests, NativeCancelAnswersOnceAndFailureOpensTheBrowser)
{
    // Counts across all three parts, so the expected values run 1, 1, 2 and 3; a callback run
    // twice would throw off every later check.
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
        // Takes the place of the user choosing a file in the built-in browser, and releases the
        // waiting callback.
        builtin_picker_finish("/chosen/disc.cue");
        EXPECT_EQ(calls, 2);
        EXPECT_FALSE(got_null);
        EXPECT_FALSE(g_picker.open);
    }
    // The flag stays set until something clears it. Left over from the failed dialog, it would
    // spoil the check below that an absent picker does not count as a failure.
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
    // The kinds are numbers: 0 opens a file, 1 saves one and 2 picks a folder.
    save.kind = 1;
    save.start_path = file;
    open_builtin_picker(nullptr, std::move(save));
    // The file field holds the whole start path, not just the last part, while the folder shown is
    // its parent.
    EXPECT_STREQ(g_picker.name, file.c_str());
    EXPECT_EQ(std::string(g_picker.folder), tree.path("discs").string());
    EXPECT_STREQ(g_picker.title, "Save file");
    EXPECT_TRUE(g_picker.focus_name);

    PickRequest folder;
    folder.kind = 2;
    folder.start_path = file;
    // Opened while the save browser is still up: the new request replaces its name, folder and
    // title.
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
    // A hint naming a file that does not exist is dropped, so the start is empty instead of a dead
    // path.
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
    // With no desktop program on the PATH, the BIOS request goes to the built-in browser, whose
    // state the test can inspect.
    FakePicker none("", 0, "none");
    request_bios_picker(m.get(), "Select BIOS file", false);
    ASSERT_TRUE(g_picker.open);
    EXPECT_STREQ(g_picker.name, "");
    EXPECT_EQ(std::string(g_picker.folder), tree.path("discs").string());
    builtin_picker_finish(nullptr);

    // Once a BIOS is set, the start moves from the disc's folder to the BIOS file itself, which
    // also fills the file field.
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
    // The null slot comes first. A count of 1 therefore offers no usable pattern and falls back to
    // .bin and .rom, while a count of 2 reaches "*.img".
    const char* const game_patterns[] = {nullptr, "*.img"};
    // Two usable patterns are both kept, in the order given. The default label also depends on
    // this: it names the extensions only when the default patterns are in use.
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
        // The model holds plain pointers to the game's patterns, so the arrays must stay alive
        // while a request reads them; both are declared outside the loop.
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
    // Finishing with a path runs the request's own callback, which stores the file in the
    // settings.
    builtin_picker_finish(other.c_str());
    EXPECT_STREQ(m->settings.bios_path, other.c_str());
    std::filesystem::current_path(was);
}

// A desktop whose three dialogs record what each was asked and answer as told.
struct RecordedAsk {
    std::string dialog, title, label, start;
    std::vector<std::string> patterns;
    // An empty string cannot say whether the caller passed null or "", so that difference is
    // recorded separately.
    bool null_title = false, null_label = false, null_patterns = false, null_start = false;
};
// Kept for the whole process, so each test clears it before counting.
std::vector<RecordedAsk> g_asks;
// The result returned by all three dialogs. Tests change it between picks to play a choice, a
// cancel or a failure.
int g_desktop_answer = kPickChosen;
int g_desktop_there = 1;

// Copies the request into strings, because the caller's pointers need not outlive the call. It
// writes a path whatever the result will be, so a test can show that the path is ignored after a
// cancel or a failure.
int record_ask(const char* dialog, const char* title, const char* const* patterns, int count, const char* label,
               const char* start, char* out, size_t size)
{
    RecordedAsk a;
    a.dialog = dialog;
    a.null_title = !title;
    a.title = title ? title : "";
    a.null_patterns = !patterns;
    // The patterns must not be null, since a string cannot be made from a null pointer. The check
    // on the list itself keeps a count without a list harmless.
    for (int i = 0; patterns && i < count; ++i) a.patterns.push_back(patterns[i]);
    a.null_label = !label;
    a.label = label ? label : "";
    a.null_start = !start;
    a.start = start ? start : "";
    g_asks.push_back(a);
    std::snprintf(out, size, "/picked/by/%s", dialog);
    return g_desktop_answer;
}
int desktop_there() { return g_desktop_there; }
int desktop_open(const char* title, const char* const* patterns, int count, const char* label, char* out, size_t size)
{
    return record_ask("open", title, patterns, count, label, nullptr, out, size);
}
int desktop_save(const char* title, const char* const* patterns, int count, const char* label, char* out, size_t size)
{
    return record_ask("save", title, patterns, count, label, nullptr, out, size);
}
// A folder dialog has no patterns and no label, so these are recorded as null, while the open and
// save dialogs record a null start.
int desktop_folder(const char* title, const char* start, char* out, size_t size)
{
    return record_ask("folder", title, nullptr, 0, nullptr, start, out, size);
}
// Order matters: availability, open, save, folder. Open and save share one signature, so swapping
// them would compile and only the dialog name in the record would show it. The table is global, so
// the installed pointer stays valid.
const NativePickers kRecordedDesktop{desktop_there, desktop_open, desktop_save, desktop_folder};

// Each kind of pick reaches its own desktop dialog with its title, patterns,
// label and start folder (empty ones as none); the dialog's answer reaches the
// request once; a failed dialog or an unknown kind opens the built-in browser.
TEST(PickRequests, EachKindReachesItsDialogAndTheAnswerReachesTheRequest)
{
    launcher_native_pickers_install(&kRecordedDesktop);
    g_asks.clear();
    std::vector<std::string> answers;
    // Null becomes "(none)", which lets one list of strings hold both paths and cancels in the
    // order they arrived.
    const auto keep = [&](const char* path) { answers.push_back(path ? path : "(none)"); };
    g_desktop_answer = kPickChosen;
    for (int kind : {0, 1, 2}) {
        PickRequest r;
        r.kind = kind;
        r.title = "Title";
        r.patterns = {"*.mcd", "*.mcr"};
        r.pattern_label = "Cards";
        r.start_path = "/start/here";
        r.on_pick = keep;
        ui_pick(nullptr, std::move(r));
    }
    // Stops the test here if a dialog was not asked, because the lines below index three records.
    ASSERT_EQ(g_asks.size(), 3u);
    EXPECT_EQ(answers, (std::vector<std::string>{"/picked/by/open", "/picked/by/save", "/picked/by/folder"}));
    // The folder request is left out, as its dialog takes neither patterns nor a label.
    for (int i : {0, 1}) {
        EXPECT_EQ(g_asks[size_t(i)].title, "Title");
        EXPECT_EQ(g_asks[size_t(i)].patterns, (std::vector<std::string>{"*.mcd", "*.mcr"}));
        EXPECT_EQ(g_asks[size_t(i)].label, "Cards");
    }
    EXPECT_EQ(g_asks[2].title, "Title");
    EXPECT_EQ(g_asks[2].start, "/start/here");
    EXPECT_FALSE(g_picker.open);
    EXPECT_FALSE(g_native_picker_failed);

    // Empty texts and lists are handed over as none.
    g_asks.clear();
    answers.clear();
    for (int kind : {0, 2}) {
        PickRequest r;
        r.kind = kind;
        r.on_pick = keep;
        ui_pick(nullptr, std::move(r));
    }
    ASSERT_EQ(g_asks.size(), 2u);
    EXPECT_TRUE(g_asks[0].null_title);
    EXPECT_TRUE(g_asks[0].null_patterns);
    EXPECT_TRUE(g_asks[0].null_label);
    EXPECT_TRUE(g_asks[1].null_start);
    // A cancelled dialog answers none; a request without an answer callback is fine.
    g_desktop_answer = kPickCancelled;
    // The dialog wrote a path before returning a cancel, and the callback still receives null.
    ui_pick_file(nullptr, "Import SRAM save", {"*.srm"}, nullptr, keep);
    EXPECT_EQ(answers.back(), "(none)");
    EXPECT_TRUE(g_asks.back().null_label);
    EXPECT_EQ(g_asks.back().dialog, "open");
    ui_pick(nullptr, PickRequest{});
    EXPECT_FALSE(g_picker.open);

    // A dialog that fails, and a kind no dialog takes, go to the built-in browser, which answers later.
    for (int kind : {1, 7}) {
        g_desktop_answer = kPickFailed;
        answers.clear();
        // Kind 1 asks the save dialog once more and kind 7 asks none, so the expected number of
        // records grows by one only for the first.
        const size_t asked = g_asks.size();
        PickRequest r;
        r.kind = kind;
        r.title = "Create new memory card";
        r.patterns = {"*.mcd"};
        r.pattern_label = "PS1 memory card (.mcd)";
        r.on_pick = keep;
        ui_pick(nullptr, std::move(r));
        EXPECT_EQ(g_asks.size(), asked + (kind == 1 ? 1 : 0));
        // The failing dialog also wrote a path, which must not reach the callback: the request is
        // now waiting for the built-in browser.
        EXPECT_TRUE(answers.empty());
        ASSERT_TRUE(g_picker.open) << kind;
        EXPECT_TRUE(g_native_picker_failed);
        EXPECT_EQ(g_picker.kind, kind);
        EXPECT_STREQ(g_picker.title, "Create new memory card");
        EXPECT_EQ(g_picker.patterns, std::vector<std::string>{"*.mcd"});
        EXPECT_EQ(g_picker.pattern_label, "PS1 memory card (.mcd)");
        builtin_picker_finish("/typed/card.mcd");
        EXPECT_EQ(answers, std::vector<std::string>{"/typed/card.mcd"});
        // Cleared on each pass, or the second kind would pass its check on the flag left by the
        // first.
        g_native_picker_failed = false;
    }
    // No desktop dialog at all: the browser, without counting as a failure.
    g_desktop_there = 0;
    const size_t asked = g_asks.size();
    ui_pick_file(nullptr, "Pick", {"*.cue"}, "Discs", keep);
    EXPECT_EQ(g_asks.size(), asked);
    EXPECT_TRUE(g_picker.open);
    EXPECT_FALSE(g_native_picker_failed);
    builtin_picker_finish(nullptr);
    // The recorder's settings and the installed table outlast this test, so all of them are put
    // back for the tests that follow.
    g_desktop_there = 1;
    g_desktop_answer = kPickChosen;
    launcher_native_pickers_install(nullptr);
}

// The game file pick keeps the given patterns (skipping empty slots), the
// label and the wizard flag; a chosen file becomes the game, a cancel changes
// nothing. The built-in browser's answer runs after the browser is reset,
// with a copy of the path.
TEST(PickRequests, GamePickKeepsItsPatternsAndChoosesTheFile)
{
    TempTree tree;
    const std::string disc = tree.write("discs/game.cue", "FILE").string();
    const char* const patterns[] = {"*.cue", nullptr, "*.chd", "*.iso"};
    // A count of 3 covers "*.cue", the null slot and "*.chd". The null is dropped and "*.iso" lies
    // past the count, so two patterns remain.
    PickRequest r = rom_pick_request(nullptr, "Choose", patterns, 3, "Discs", true);
    EXPECT_EQ(r.title, "Choose");
    EXPECT_EQ(r.patterns, (std::vector<std::string>{"*.cue", "*.chd"})) << "the count bounds the list";
    EXPECT_EQ(r.pattern_label, "Discs");
    EXPECT_TRUE(r.in_wizard);
    EXPECT_EQ(r.kind, 0);
    EXPECT_EQ(rom_pick_request(nullptr, "", nullptr, 2, nullptr, false).title, "Select game file");
    EXPECT_FALSE(rom_pick_request(nullptr, "", nullptr, 2, nullptr, false).in_wizard);
    // The current game file is where it starts, before the hint; a folder is no start.
    auto m = std::make_unique<LauncherModel>();
    setenv("TOLVIK_DISC_HINT", disc.c_str(), 1);
    // The current game path names a folder here. It does not count as a file to start from, so the
    // hint is taken instead.
    std::snprintf(m->file_path, sizeof m->file_path, "%s", tree.path("discs").c_str());
    EXPECT_EQ(rom_pick_request(m.get(), "", nullptr, 0, nullptr, false).start_path, disc) << "the hint";
    const std::string other = tree.write("other/b.cue", "FILE").string();
    std::snprintf(m->file_path, sizeof m->file_path, "%s", other.c_str());
    // The hint is still set, so this shows that an existing game file goes before it.
    EXPECT_EQ(rom_pick_request(m.get(), "", nullptr, 0, nullptr, false).start_path, other);
    setenv("TOLVIK_DISC_HINT", tree.path("discs").c_str(), 1);
    m->file_path[0] = '\0';
    EXPECT_EQ(rom_pick_request(m.get(), "", nullptr, 0, nullptr, false).start_path, "") << "a folder as the hint";
    unsetenv("TOLVIK_DISC_HINT");

    launcher_native_pickers_install(&kRecordedDesktop);
    // A failing dialog sends the request on to the built-in browser, so that its start and its
    // cancel can be checked.
    g_desktop_answer = kPickFailed;
    g_asks.clear();
    std::snprintf(m->file_path, sizeof m->file_path, "%s", other.c_str());
    request_rom_picker(m.get(), "Select game file", patterns, 1, "Discs", false);
    ASSERT_EQ(g_asks.size(), 1u);
    ASSERT_TRUE(g_picker.open);
    EXPECT_STREQ(g_picker.name, other.c_str()) << "the browser starts on the current file";
    builtin_picker_finish(nullptr);
    EXPECT_STREQ(m->file_path, other.c_str()) << "a cancel keeps the game";
    g_native_picker_failed = false;
    // A chosen file becomes the game.
    auto game = shell_test::model_with("", 1);
    g_desktop_answer = kPickChosen;
    request_rom_picker(game.get(), "Select game file", patterns, 1, "Discs", false);
    // The recorder's path has no extension and matches no pattern, yet it becomes the game: the
    // request passes on what the dialog chose without filtering it again.
    EXPECT_STREQ(game->file_path, "/picked/by/open");
    EXPECT_EQ(game->has_file, 1);
    launcher_native_pickers_install(nullptr);

    // The answer is a copy: a path held in the browser's own field survives the reset.
    PickRequest own;
    std::string seen;
    bool open_inside = true;
    // Reads the browser's state from inside the callback, the one moment that shows whether it was
    // closed before the answer or after it. The captured locals have to outlive the waiting
    // request.
    own.on_pick = [&](const char* path) {
        seen = path ? path : "(none)";
        open_inside = g_picker.open;
    };
    open_builtin_picker(nullptr, std::move(own));
    std::snprintf(g_picker.name, sizeof g_picker.name, "%s", disc.c_str());
    // The argument points into the state that is about to be reset. Without a copy made first, the
    // callback would see an emptied field instead of the disc.
    builtin_picker_finish(g_picker.name);
    EXPECT_EQ(seen, disc);
    EXPECT_FALSE(open_inside) << "the browser is closed when the answer runs";
    builtin_picker_finish("/again");  // nothing waits any more
    EXPECT_EQ(seen, disc);

    // The user's files live in the user's folder.
    std::snprintf(m->user_dir, sizeof m->user_dir, "%s", "/home/player/.brinefall/");
    // The file name is added directly to the folder text, which already ends in a slash. A null
    // name gives the folder alone, and a null model gives the bare file name.
    EXPECT_EQ(user_file(m.get(), "input.ini"), "/home/player/.brinefall/input.ini");
    EXPECT_EQ(user_file(m.get(), nullptr), "/home/player/.brinefall/");
    EXPECT_EQ(user_file(nullptr, "input.ini"), "input.ini");
}

// Where the built-in browser opens without a start of its own: the game
// file's folder, else the folder holding the app image, else the home folder,
// else the working folder. The BIOS pick starts at the BIOS, else the disc's
// folder, else the program's folder.
TEST(PickRequests, BrowserAndBiosStartsFallBackInOrder)
{
    TempTree tree;
    const std::string disc = tree.write("discs/game.cue", "FILE").string();
    const std::string image = tree.write("apps/Brinefall.AppImage", "ELF").string();
    const std::string home = tree.mkdir("home").string();
    // Saved as a copy because HOME is overwritten several times below and the old pointer may not
    // survive that.
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    const std::filesystem::path was = std::filesystem::current_path();
    auto m = std::make_unique<LauncherModel>();
    std::snprintf(m->file_path, sizeof m->file_path, "%s", disc.c_str());
    setenv("TOLVIK_APPIMAGE_PATH", image.c_str(), 1);
    setenv("HOME", home.c_str(), 1);
    // Opens the browser with the given start and returns the folder it settled on. Each call
    // replaces the browser left open by the one before, so a single finish at the end is enough.
    const auto start = [&](const std::string& at, int kind = 0) {
        PickRequest r;
        r.kind = kind;
        r.start_path = at;
        open_builtin_picker(m.get(), std::move(r));
        return std::string(g_picker.folder);
    };
    EXPECT_EQ(start(""), tree.path("discs").string());
    EXPECT_STREQ(g_picker.name, disc.c_str());
    // A start that does not exist is treated like no start at all, and the game's folder is used.
    EXPECT_EQ(start(tree.path("nowhere").string()), tree.path("discs").string()) << "a start that is not there";
    EXPECT_EQ(start(home), home) << "a folder as the start";
    EXPECT_STREQ(g_picker.name, "");
    // Each step removes the source that won before, so the next place in the order comes into use.
    m->file_path[0] = '\0';
    EXPECT_EQ(start(""), tree.path("apps").string());
    EXPECT_STREQ(g_picker.name, "") << "the app image's folder, not the image";
    // The image itself is missing here, so its folder is passed over and the home folder is next.
    setenv("TOLVIK_APPIMAGE_PATH", tree.path("gone/Brinefall.AppImage").c_str(), 1);
    EXPECT_EQ(start(""), home);
    setenv("TOLVIK_APPIMAGE_PATH", "", 1);
    EXPECT_EQ(start(""), home);
    const std::string home_file = tree.write("home-file", "x").string();
    setenv("HOME", home_file.c_str(), 1);
    // HOME names a file directly under the tree's root, so the browser opens in that root.
    EXPECT_EQ(start("", 2), tree.root().string()) << "a file as home: its folder";
    EXPECT_STREQ(g_picker.name, "") << "a folder pick names no file";
    setenv("HOME", "", 1);
    std::filesystem::current_path(tree.path("discs"));
    // HOME is empty, which leaves the working folder. It is compared with what the system reports,
    // so a temporary folder reached through a link still matches.
    EXPECT_EQ(start(""), std::filesystem::current_path().string());
    unsetenv("HOME");
    EXPECT_EQ(start(""), std::filesystem::current_path().string()) << "no home at all";
    setenv("HOME", tree.path("no-home").c_str(), 1);
    EXPECT_EQ(start(""), std::filesystem::current_path().string()) << "a home that is not there";
    // The relative name is found because the working folder is now the discs folder. It has no
    // folder part, so the folder shown is ".".
    EXPECT_EQ(start("game.cue"), ".") << "a file named from the working folder";
    EXPECT_STREQ(g_picker.name, "game.cue");
    // The working folder, HOME and the image variable belong to the whole process, so they are put
    // back before the BIOS part starts.
    std::filesystem::current_path(was);
    builtin_picker_finish(nullptr);
    unsetenv("TOLVIK_APPIMAGE_PATH");
    setenv("HOME", old_home.c_str(), 1);

    // The BIOS start.
    EXPECT_EQ(bios_pick_start(nullptr), "");
    const std::string bios = tree.write("bios/scph1001.bin", "ROM").string();
    std::snprintf(m->settings.bios_path, sizeof m->settings.bios_path, "%s", bios.c_str());
    std::snprintf(m->file_path, sizeof m->file_path, "%s", disc.c_str());
    EXPECT_EQ(bios_pick_start(m.get()), bios);
    // The setting now names an existing folder. The start needs a file there, so it moves on to
    // the disc's folder.
    std::snprintf(m->settings.bios_path, sizeof m->settings.bios_path, "%s", tree.path("bios").c_str());
    EXPECT_EQ(bios_pick_start(m.get()), tree.path("discs").string()) << "a folder is no BIOS";
    // Kept as a copy so that the program folder can be restored after the two changes below.
    const std::string exe = lm_exe_dir();
    lm_set_exe_dir(tree.path("apps").c_str());
    // With neither a BIOS file nor a game left, the program's folder is the last place to start
    // from.
    m->file_path[0] = '\0';
    EXPECT_EQ(bios_pick_start(m.get()), tree.path("apps").string());
    // The image is a file, so it cannot serve as the program's folder, and with nothing left to
    // try the start is empty.
    lm_set_exe_dir(image.c_str());
    EXPECT_EQ(bios_pick_start(m.get()), "") << "the program's folder must be a folder";
    lm_set_exe_dir(exe.c_str());
}

}  // namespace
