/*
 * Shows the desktop's own file and folder dialogs by running zenity or kdialog as a child process
 * and reading the chosen path from its standard output. The launcher_try_ functions check the
 * buffer, empty it, and hand the request to run_dialog, which finds a program, builds its
 * arguments, waits for it and turns its exit status into a kPick result. The launcher_pick_
 * functions reduce that result to 1 for a chosen path and 0 for anything else. No state is kept
 * between calls, and each call blocks until the dialog ends.
 */
#include "platform/file_pickers.h"

#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform_message.h"

extern char** environ;

namespace {

enum class Dialog { Open, Save, Folder };

// Walks PATH in order and returns the first regular file this process may execute, or an empty
// string. The stat check matters because a folder can pass the X_OK test too.
std::string find_on_path(const char* program)
{
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "/usr/bin:/bin";
    size_t start = 0;
    // The bound is inclusive so that a trailing colon still yields its last, empty entry: for
    // "/bin:" the second pass starts at 5, equal to the size, and looks in ".".
    while (start <= dirs.size()) {
        const size_t end = dirs.find(':', start);
        std::string dir = dirs.substr(start, end == std::string::npos ? std::string::npos : end - start);
        // An empty PATH entry means the current folder.
        if (dir.empty()) dir = ".";
        const std::string candidate = dir + "/" + program;
        struct stat st {};
        if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (end == std::string::npos) break;
        start = end + 1;
    }
    return {};
}

struct Picker {
    std::string program;
    bool zenity = false;
};

// Zenity wins when both are installed. The flag also selects the argument syntax in dialog_args,
// so it must agree with the program found. An empty program means no picker is available.
Picker desktop_picker()
{
    Picker p;
    p.program = find_on_path("zenity");
    p.zenity = !p.program.empty();
    if (p.program.empty()) p.program = find_on_path("kdialog");
    return p;
}

std::vector<std::string> dialog_args(const Picker& p, Dialog kind, const char* title, const char* start,
                                     const char* const* patterns, int count, const char* label)
{
    std::vector<std::string> a{p.program};
    std::string filter;
    for (int i = 0; i < count && patterns; ++i)
        if (patterns[i] && *patterns[i]) filter += (filter.empty() ? "" : " ") + std::string(patterns[i]);
    const std::string folder = start && *start ? std::string(start) : std::string();
    if (p.zenity) {
        a.push_back("--file-selection");
        if (title && *title) a.push_back(std::string("--title=") + title);
        if (kind == Dialog::Save) {
            a.push_back("--save");
            a.push_back("--confirm-overwrite");
        }
        if (kind == Dialog::Folder) a.push_back("--directory");
        // The closing slash makes zenity open inside the folder instead of preselecting it by
        // name: "/games" becomes "/games/".
        if (!folder.empty()) a.push_back("--filename=" + folder + (folder.back() == '/' ? "" : "/"));
        if (!filter.empty()) a.push_back("--file-filter=" + std::string(label && *label ? label : "Files") + " | " + filter);
        return a;
    }
    a.push_back(kind == Dialog::Open ? "--getopenfilename" : kind == Dialog::Save ? "--getsavefilename"
                                                                                  : "--getexistingdirectory");
    // The start folder is positional for kdialog and the filter follows it, so "." holds the place
    // when no folder was given.
    a.push_back(folder.empty() ? "." : folder);
    if (kind != Dialog::Folder && !filter.empty())
        a.push_back(label && *label ? filter + "|" + label : filter);
    if (title && *title) {
        a.push_back("--title");
        a.push_back(title);
    }
    return a;
}

// Runs the dialog; kPickChosen with the path, kPickCancelled, or kPickFailed.
int run_dialog(Dialog kind, const char* title, const char* start, const char* const* patterns, int count,
               const char* label, std::string& chosen)
{
    const Picker p = desktop_picker();
    if (p.program.empty()) return kPickFailed;
    const std::vector<std::string> args = dialog_args(p, kind, title, start, patterns, count, label);
    // These pointers lead into the strings of args, which must stay alive and unchanged until the
    // spawn returns. The list has to end with a null pointer.
    std::vector<char*> argv;
    for (const std::string& s : args) argv.push_back(const_cast<char*>(s.c_str()));
    argv.push_back(nullptr);

    int fds[2];
    if (::pipe(fds) != 0) return kPickFailed;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // In the child, the pipe's write end becomes standard output first; only then are both
    // original descriptors closed.
    posix_spawn_file_actions_adddup2(&actions, fds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, fds[0]);
    posix_spawn_file_actions_addclose(&actions, fds[1]);
    pid_t pid = 0;
    // The error comes back as the return value, not through errno.
    const int spawned = posix_spawn(&pid, p.program.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(fds[1]);
    if (spawned != 0) {
        ::close(fds[0]);
        return kPickFailed;
    }
    // The output is drained before waiting for the child, which could otherwise block on a full
    // pipe. End of file arrives only once every write end is closed, hence the parent's own close
    // above.
    std::string out;
    char buf[512];
    for (;;) {
        const ssize_t n = ::read(fds[0], buf, sizeof buf);
        if (n > 0) out.append(buf, size_t(n));
        else if (n == 0 || errno != EINTR) break;
    }
    ::close(fds[0]);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
    // A dialog killed by a signal counts as failed, not as cancelled.
    if (!WIFEXITED(status)) return kPickFailed;
    // Both programs answer 1 for a dialog the player closed; anything else is a fault.
    if (WEXITSTATUS(status) == 1) return kPickCancelled;
    if (WEXITSTATUS(status) != 0) return kPickFailed;
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    chosen = out;
    // A successful exit that printed no path is treated as a cancel.
    return chosen.empty() ? kPickCancelled : kPickChosen;
}

// Touches the buffer only for a chosen path, so any other result leaves the empty string the
// caller stored beforehand.
int answer(int result, const std::string& chosen, char* out, size_t size)
{
    if (result == kPickChosen) std::snprintf(out, size, "%s", chosen.c_str());
    return result;
}

// Searches after the last slash only, so a dot in a folder name is no extension: "/a.b/game" gives
// null and "/a.b/game.cue" gives ".cue".
const char* extension_of(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* name = slash ? slash + 1 : path;
    return std::strrchr(name, '.');
}

bool same_ci(const char* a, const char* b)
{
    for (; *a && *b; ++a, ++b)
        if (std::tolower(static_cast<unsigned char>(*a)) != std::tolower(static_cast<unsigned char>(*b))) return false;
    // Equal only when both strings ended together; ".cu" against ".cue" stops at a null and an
    // 'e'.
    return *a == *b;
}

bool truthy_switch(const char* v) { return v && *v && std::strcmp(v, "0") != 0 && std::strcmp(v, "false") != 0; }

}  // namespace

// Without patterns every path passes. Otherwise one match is enough, ignoring case: "*.cue" is
// compared from its dot, so "Disc.CUE" is accepted.
bool launcher_picker_accepts(const char* path, const char* const* patterns, int count)
{
    if (!patterns || count <= 0) return true;
    const char* ext = path ? extension_of(path) : nullptr;
    for (int i = 0; i < count; ++i) {
        const char* pat = patterns[i];
        if (!pat || !*pat) continue;
        if (std::strcmp(pat, "*") == 0 || std::strcmp(pat, "*.*") == 0) return true;
        if (pat[0] == '*' && pat[1] == '.' && pat[2] && ext && same_ci(ext, pat + 1)) return true;
    }
    return false;
}

int launcher_native_file_picker_available() { return desktop_picker().program.empty() ? 0 : 1; }

int launcher_pick_rom(char* out, size_t size)
{
    return launcher_try_pick_file("Select game file", nullptr, 0, nullptr, out, size) == kPickChosen ? 1 : 0;
}

int launcher_try_pick_folder_in(const char* title, const char* start, char* out, size_t size)
{
    if (!out || size == 0) return kPickBadBuffer;
    out[0] = 0;
    std::string chosen;
    return answer(run_dialog(Dialog::Folder, title ? title : "Select folder", start, nullptr, 0, nullptr, chosen),
                  chosen, out, size);
}

int launcher_try_pick_folder(const char* title, char* out, size_t size)
{
    return launcher_try_pick_folder_in(title, nullptr, out, size);
}

int launcher_pick_folder(const char* title, char* out, size_t size)
{
    return launcher_try_pick_folder(title, out, size) == kPickChosen ? 1 : 0;
}

// A null title gets a default text, while an empty one leaves the dialog's title to the program. A
// count of zero or less drops patterns and label alike.
int launcher_try_pick_file(const char* title, const char* const* patterns, int count, const char* label, char* out,
                           size_t size)
{
    if (!out || size == 0) return kPickBadBuffer;
    out[0] = 0;
    const char* shown = title ? title : "Select file";
    std::string chosen;
    const int r = run_dialog(Dialog::Open, shown, nullptr, count > 0 ? patterns : nullptr, count > 0 ? count : 0,
                             count > 0 ? label : nullptr, chosen);
    if (r != kPickChosen) return r;
    // The filter only steers what the dialog offers, so the answer is checked again here. A
    // refused file shows a warning and is reported as cancelled, not as failed.
    if (count > 0 && patterns && !launcher_picker_accepts(chosen.c_str(), patterns, count)) {
        platform::show_message(platform::MessageKind::Warning, title && *title ? title : "Select file",
                               "That file type is not allowed for this picker.\nPlease choose a file matching the "
                               "filter (for PlayStation discs, select the .cue sheet).");
        out[0] = 0;
        return kPickCancelled;
    }
    return answer(r, chosen, out, size);
}

int launcher_pick_file(const char* title, const char* const* patterns, int count, const char* label, char* out,
                       size_t size)
{
    return launcher_try_pick_file(title, patterns, count, label, out, size) == kPickChosen ? 1 : 0;
}

int launcher_try_pick_save_file(const char* title, const char* const* patterns, int count, const char* label,
                                char* out, size_t size)
{
    if (!out || size == 0) return kPickBadBuffer;
    out[0] = 0;
    std::string chosen;
    return answer(run_dialog(Dialog::Save, title ? title : "Save file", nullptr, count > 0 ? patterns : nullptr,
                             count > 0 ? count : 0, count > 0 ? label : nullptr, chosen),
                  chosen, out, size);
}

int launcher_pick_save_file(const char* title, const char* const* patterns, int count, const char* label, char* out,
                            size_t size)
{
    return launcher_try_pick_save_file(title, patterns, count, label, out, size) == kPickChosen ? 1 : 0;
}

// Returns 0 when the environment switch is off and 1 once the test has run, whatever the dialog's
// outcome. The fallback line says yes only for kPickFailed; a cancelled dialog prints result=0 and
// no.
int launcher_file_picker_selftest()
{
    if (!truthy_switch(std::getenv("TOLVIK_UI_PICKER_SELFTEST"))) return 0;
    const int available = launcher_native_file_picker_available();
    std::printf("[picker-selftest] native_available=%d\n", available);
    char path[4096] = {};
    const int r = available ? launcher_try_pick_file("Select game file", nullptr, 0, nullptr, path, sizeof path)
                            : kPickFailed;
    std::printf("[picker-selftest] result=%d path=[%s]\n", r == kPickChosen ? 1 : 0, r == kPickChosen ? path : "");
    std::printf("[picker-selftest] builtin_fallback=%s\n", r == kPickFailed ? "yes" : "no");
    std::fflush(stdout);
    return 1;
}
