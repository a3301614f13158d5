/*
 * Asks the player for a file, a save target or a folder and hands the answer to a callback, null
 * meaning cancelled. ui_pick tries the installed native pickers first; when they are unavailable
 * or fail, the same request opens an ImGui browser whose state sits in g_picker. A native pick
 * runs the callback before ui_pick returns, while the browser runs it later, when the draw routine
 * reaches builtin_picker_finish. Whatever a callback captured must therefore stay alive until
 * then. The request builders choose where browsing starts.
 */
#include <imgui.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include <string>
#include <vector>
#include "platform/file_pickers.h"

BuiltinPickerState g_picker;
bool g_native_picker_failed = false;

namespace fs = std::filesystem;

namespace {

// Native dialogs write their answer here and the callback gets a pointer to it, so the text lasts
// only until the next native pick.
char g_pick_buf[512];

const NativePickers kDesktopPickers{launcher_native_file_picker_available, launcher_try_pick_file,
                                    launcher_try_pick_save_file, launcher_try_pick_folder_in};
const NativePickers* s_pickers = &kDesktopPickers;

bool regular_file(const std::string& p)
{
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool folder(const std::string& p)
{
    struct stat st {};
    return !p.empty() && ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A bare name such as game.cue has no parent part, so the answer is a dot and not an empty string
// that folder() would reject. For /games/a.cue it is /games.
std::string parent_of(const std::string& p)
{
    const fs::path parent = fs::path(p).parent_path();
    return parent.empty() ? std::string(".") : parent.string();
}

std::string current_folder()
{
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    return ec ? std::string(".") : cwd.string();
}

}  // namespace

// The table is kept by pointer, not copied, so it must outlive its use here. Null puts the desktop
// pickers back.
void launcher_native_pickers_install(const NativePickers* pickers) { s_pickers = pickers ? pickers : &kDesktopPickers; }

std::string user_file(const LauncherModel* model, const char* name)
{
    std::string dir = model ? launcher_model_user_dir(model) : "";
    return dir + (name ? name : "");
}

void ui_pick(LauncherModel* model, PickRequest request)
{
    if (!s_pickers->available()) {
        open_builtin_picker(model, std::move(request));
        return;
    }
    std::vector<const char*> patterns;
    // These pointers borrow from request.patterns, so the request must stay whole until the native
    // call has returned.
    for (const std::string& p : request.patterns) patterns.push_back(p.c_str());
    const char* const* pats = patterns.empty() ? nullptr : patterns.data();
    const int count = int(patterns.size());
    const char* label = request.pattern_label.empty() ? nullptr : request.pattern_label.c_str();
    const char* title = request.title.empty() ? nullptr : request.title.c_str();
    // Starting from failure sends an unknown kind to the browser instead of reporting a cancel.
    int r = kPickFailed;
    switch (request.kind) {
    case 0:
        r = s_pickers->open_file(title, pats, count, label, g_pick_buf, sizeof g_pick_buf);
        break;
    case 1:
        r = s_pickers->save_file(title, pats, count, label, g_pick_buf, sizeof g_pick_buf);
        break;
    case 2:
        r = s_pickers->folder_in(title, request.start_path.empty() ? nullptr : request.start_path.c_str(), g_pick_buf,
                                 sizeof g_pick_buf);
        break;
    default:
        break;
    }
    // Cancelling is an answer too: it reaches the callback as null and must not open a second
    // picker.
    if (r == kPickCancelled || r == kPickChosen) {
        if (request.on_pick) request.on_pick(r == kPickChosen ? g_pick_buf : nullptr);
        return;
    }
    g_native_picker_failed = true;
    open_builtin_picker(model, std::move(request));
}

void ui_pick_file(LauncherModel* model, const char* title, std::vector<std::string> patterns, const char* label,
                  std::function<void(const char*)> on_pick)
{
    PickRequest r;
    r.kind = 0;
    r.title = title ? title : "";
    r.patterns = std::move(patterns);
    r.pattern_label = label ? label : "";
    r.on_pick = std::move(on_pick);
    ui_pick(model, std::move(r));
}

PickRequest rom_pick_request(LauncherModel* model, const char* title, const char* const* patterns, int count,
                             const char* label, bool in_wizard)
{
    PickRequest r;
    r.kind = 0;
    r.title = title && *title ? title : "Select game file";
    for (int i = 0; patterns && i < count; ++i)
        if (patterns[i]) r.patterns.push_back(patterns[i]);
    if (label) r.pattern_label = label;
    r.in_wizard = in_wizard;
    // The current game wins over the environment hint, and either counts only if it is an existing
    // file. Otherwise start_path stays empty and open_builtin_picker works through its own
    // fallbacks.
    if (model && regular_file(model->file_path)) r.start_path = model->file_path;
    else if (const char* hint = std::getenv("TOLVIK_DISC_HINT"); hint && regular_file(hint)) r.start_path = hint;
    return r;
}

// Tries the configured BIOS file, then the folder of the current game, then the executable's
// folder. The result may be a file or a folder, which open_builtin_picker both accepts; empty
// means no preference.
std::string bios_pick_start(const LauncherModel* model)
{
    if (!model) return {};
    if (regular_file(model->settings.bios_path)) return model->settings.bios_path;
    if (regular_file(model->file_path)) return parent_of(model->file_path);
    const char* exe = lm_exe_dir();
    return exe && folder(exe) ? exe : "";
}

void request_rom_picker(LauncherModel* model, const char* title, const char* const* patterns, int count,
                        const char* label, bool in_wizard)
{
    PickRequest r = rom_pick_request(model, title, patterns, count, label, in_wizard);
    // The lambda holds the bare model pointer and may run long after this call when the browser is
    // used, so the model must still exist then. A null path leaves the current game as it is.
    r.on_pick = [model](const char* path) {
        if (path) launcher_model_set_rom(model, path);
    };
    ui_pick(model, std::move(r));
}

void open_builtin_picker(LauncherModel* model, PickRequest request)
{
    // Resetting first clears the message, name and overwrite flag of an earlier session. A
    // callback still waiting there is dropped without being called.
    g_picker = BuiltinPickerState{};
    g_picker.open = true;
    g_picker.in_wizard = request.in_wizard;
    g_picker.kind = request.kind;
    g_picker.patterns = std::move(request.patterns);
    g_picker.pattern_label = std::move(request.pattern_label);
    g_picker.on_pick = std::move(request.on_pick);
    const char* fallback = request.kind == 2 ? "Select folder" : request.kind == 1 ? "Save file" : "Select file";
    std::snprintf(g_picker.title, sizeof g_picker.title, "%s", request.title.empty() ? fallback : request.title.c_str());

    std::string start;
    const char* appimage = std::getenv("TOLVIK_APPIMAGE_PATH");
    const char* home = std::getenv("HOME");
    // The first usable start wins: the request's path, the current game, the folder holding the
    // AppImage, HOME, then the working directory. HOME is not checked here, which is why the
    // result is tested again below.
    if (regular_file(request.start_path) || folder(request.start_path)) start = request.start_path;
    else if (model && regular_file(model->file_path)) start = model->file_path;
    else if (appimage && *appimage && folder(parent_of(appimage))) start = parent_of(appimage);
    else if (home && *home) start = home;
    else start = current_folder();
    if (regular_file(start)) {
        // A file start is split: /games/a.cue puts the full path in the name field and /games in
        // the folder. Folder picks have no name field, so they keep only the folder.
        if (request.kind != 2) std::snprintf(g_picker.name, sizeof g_picker.name, "%s", start.c_str());
        start = parent_of(start);
    }
    if (start.empty() || !folder(start)) start = current_folder();
    std::snprintf(g_picker.folder, sizeof g_picker.folder, "%s", start.c_str());
    g_picker.focus_name = true;
}

void builtin_picker_finish(const char* path)
{
    // The callback is moved out and the path copied before the reset, because path may point into
    // g_picker. The call comes last so that a callback can open the next browser without having
    // its state wiped.
    std::function<void(const char*)> done = std::move(g_picker.on_pick);
    const std::string chosen = path ? path : "";
    g_picker = BuiltinPickerState{};
    if (done) done(path ? chosen.c_str() : nullptr);
}

// Compares the file name alone, ignoring the case of ASCII letters. A star has meaning only at the
// front of a pattern, where the rest must end the name: *.cue takes Disc.CUE through the tail
// .cue. Other patterns must equal the whole name, and an empty list accepts everything.
bool builtin_picker_matches(const char* path)
{
    if (g_picker.patterns.empty()) return true;
    std::string name = fs::path(path ? path : "").filename().string();
    for (char& c : name)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (std::string f : g_picker.patterns) {
        for (char& c : f)
            if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
        if (f.empty() || f == "*" || f == "*.*") return true;
        if (f[0] == '*') {
            const std::string tail = f.substr(1);
            if (name.size() >= tail.size() && name.compare(name.size() - tail.size(), tail.size(), tail) == 0) return true;
        } else if (name == f) {
            return true;
        }
    }
    return false;
}

namespace {

struct PickerEntry {
    std::string path;
    bool is_folder;
    std::string link;  // where a symbolic link leads, shown beside its name
};

std::string lowered_name(const std::string& path)
{
    std::string n = fs::path(path).filename().string();
    for (char& c : n)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return n;
}

// Reads the folder afresh on each call, which is once per drawn frame, so new files show up by
// themselves. opened goes false when the iterator cannot be made.
std::vector<PickerEntry> list_folder(bool* opened)
{
    std::vector<PickerEntry> entries;
    std::error_code ec;
    fs::directory_iterator it(g_picker.folder, fs::directory_options::skip_permission_denied, ec);
    *opened = !ec;
    if (ec) return entries;
    for (const fs::directory_iterator end; it != end; it.increment(ec)) {
        if (ec) break;
        std::error_code st;
        // status follows links, so a link to a folder is listed as a folder, and a link whose
        // target is gone is left out.
        const fs::file_status status = fs::status(it->path(), st);
        if (st || !fs::exists(status)) continue;
        const bool dir = fs::is_directory(status);
        const std::string path = it->path().string();
        // Folder picks list folders only. Otherwise folders pass unfiltered, to stay browsable,
        // and files must match the patterns.
        if (g_picker.kind == 2 ? !dir : !dir && !builtin_picker_matches(path.c_str())) continue;
        PickerEntry e{path, dir, {}};
        std::error_code lk;
        if (it->is_symlink(lk)) {
            const fs::path target = fs::read_symlink(it->path(), lk);
            if (!lk) e.link = target.string();
        }
        entries.push_back(std::move(e));
    }
    std::sort(entries.begin(), entries.end(), [](const PickerEntry& a, const PickerEntry& b) {
        if (a.is_folder != b.is_folder) return a.is_folder;
        return lowered_name(a.path) < lowered_name(b.path);
    });
    return entries;
}

void set_text(char* field, size_t size, const std::string& text) { std::snprintf(field, size, "%s", text.c_str()); }

void picker_error(const char* text) { set_text(g_picker.message, sizeof g_picker.message, launcher_i18n_text(text)); }

void change_folder(const std::string& folder)
{
    set_text(g_picker.folder, sizeof g_picker.folder, folder);
    g_picker.name[0] = 0;
    g_picker.message[0] = 0;
}

// Finishes the browser, closing the enclosing popup first when asked to.
void finish(const char* path, bool close_popup)
{
    if (close_popup) ImGui::CloseCurrentPopup();
    builtin_picker_finish(path);
}

bool accept(bool close_popup)
{
    const std::string folder_text = g_picker.folder;
    if (g_picker.kind == 2) {
        if (folder(folder_text)) {
            finish(folder_text.c_str(), close_popup);
            return true;
        }
        picker_error("Open an existing folder first.");
        return false;
    }
    const std::string name = g_picker.name;
    if (g_picker.kind == 1) {
        if (name.empty() || fs::path(name).filename().empty()) {
            picker_error("Type a file name to save as.");
            return false;
        }
        // A name with a root, as a clicked entry has when the folder is absolute, is taken whole.
        // A bare name goes under the shown folder, so a.sav in /saves becomes /saves/a.sav.
        const fs::path target = fs::path(name).has_root_path() ? fs::path(name) : fs::path(folder_text) / name;
        const std::string parent = target.parent_path().empty() ? folder_text : target.parent_path().string();
        if (!folder(parent)) {
            picker_error("That folder does not exist.");
            return false;
        }
        std::error_code ec;
        const bool exists = fs::exists(target, ec);
        if (!exists || ec || g_picker.overwrite_armed) {
            const std::string chosen = target.string();
            finish(chosen.c_str(), close_popup);
            return true;
        }
        // The first press on an existing file only arms the flag, which turns the button's text to
        // Overwrite; a further press while it is set goes through.
        g_picker.overwrite_armed = true;
        picker_error("That file already exists. Press Overwrite to replace it.");
        return false;
    }
    if (regular_file(name) && builtin_picker_matches(name.c_str())) {
        finish(name.c_str(), close_popup);
        return true;
    }
    if (!g_picker.pattern_label.empty())
        std::snprintf(g_picker.message, sizeof g_picker.message, launcher_i18n_text("Select an existing file matching: %s"),
                      g_picker.pattern_label.c_str());
    else picker_error("Select an existing file of the right type.");
    return false;
}

}  // namespace

void draw_builtin_rom_picker_contents(LauncherModel*, const LauncherTheme& t, bool close_popup)
{
    ImGui::TextColored(kvt_v4(t.eyebrow), "%s", g_picker.title);
    ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                       launcher_i18n_text("Built-in browser (no desktop file-picker service required)"));
    if (!g_picker.pattern_label.empty())
        ImGui::TextColored(kvt_v4(t.text_muted), launcher_i18n_text("Showing: %s"), g_picker.pattern_label.c_str());
    ImGui::Dummy(ImVec2(0, 6));

    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(launcher_i18n_text("Folder"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(500);
    if (ImGui::InputText("##builtin_picker_directory", g_picker.folder, sizeof g_picker.folder,
                         ImGuiInputTextFlags_EnterReturnsTrue)) {
        if (folder(g_picker.folder)) g_picker.message[0] = 0;
        else picker_error("That folder does not exist or cannot be opened.");
    }
    if (ImGui::Button(launcher_i18n_text("Up"), ImVec2(82, 30))) {
        // At the root the parent is the root itself, and a lone relative name has none, so the
        // button then keeps the folder as it is.
        const std::string up = fs::path(g_picker.folder).parent_path().string();
        if (!up.empty()) change_folder(up);
    }
    ImGui::SameLine();
    if (ImGui::Button(launcher_i18n_text("Home"), ImVec2(82, 30))) {
        if (const char* home = std::getenv("HOME"); home) change_folder(home);
    }

    bool opened = false;
    const std::vector<PickerEntry> entries = list_folder(&opened);
    if (!opened && !g_picker.message[0]) picker_error("Unable to open this folder.");
    // Clicks are held back and applied after the list ends, so folder and name stay fixed while
    // rows are drawn.
    std::string clicked_folder, clicked_file;
    if (ImGui::BeginChild("##builtin_picker_entries", ImVec2(0, 300), true)) {
        for (const PickerEntry& e : entries) {
            std::string label = (e.is_folder ? std::string("[Folder] ") : std::string()) +
                                fs::path(e.path).filename().string();
            if (!e.link.empty()) label += "  -> " + e.link;
            // ImGui hides the text after ## but uses it in the id, so the full path keeps rows
            // apart.
            label += "##" + e.path;
            const bool selected = !e.is_folder && e.path == g_picker.name;
            if (ImGui::Selectable(label.c_str(), selected)) (e.is_folder ? clicked_folder : clicked_file) = e.path;
        }
    }
    ImGui::EndChild();
    if (!clicked_folder.empty()) change_folder(clicked_folder);
    if (!clicked_file.empty()) {
        set_text(g_picker.name, sizeof g_picker.name, clicked_file);
        g_picker.message[0] = 0;
    }

    if (g_picker.kind != 2) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(launcher_i18n_text(g_picker.kind == 1 ? "Save as" : "File"));
        ImGui::SameLine();
        if (g_picker.focus_name) {
            ImGui::SetKeyboardFocusHere();
            g_picker.focus_name = false;
        }
        ImGui::SetNextItemWidth(-1);
        if (ImGui::InputText("##builtin_picker_selected", g_picker.name, sizeof g_picker.name)) g_picker.overwrite_armed = false;
    }
    if (g_picker.message[0]) ImGui::TextColored(kvt_v4(t.warning), "%s", g_picker.message);
    ImGui::Dummy(ImVec2(0, 6));
    const char* ok = g_picker.kind == 2 ? "Use this folder"
                     : g_picker.kind == 1 ? (g_picker.overwrite_armed ? "Overwrite" : "Save here")
                                          : "Use selected file";
    // A true result means g_picker has been reset, so the rest of this frame must not be drawn
    // from it.
    if (ImGui::Button(launcher_i18n_text(ok), ImVec2(180, 34)) && accept(close_popup)) return;
    ImGui::SameLine();
    if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(110, 34))) finish(nullptr, close_popup);
}
