#include <imgui.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "platform/file_pickers.h"

BuiltinPickerState g_picker;
bool g_native_picker_failed = false;

namespace fs = std::filesystem;

namespace {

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
    for (const std::string& p : request.patterns) patterns.push_back(p.c_str());
    const char* const* pats = patterns.empty() ? nullptr : patterns.data();
    const int count = int(patterns.size());
    const char* label = request.pattern_label.empty() ? nullptr : request.pattern_label.c_str();
    const char* title = request.title.empty() ? nullptr : request.title.c_str();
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
    if (model && regular_file(model->file_path)) r.start_path = model->file_path;
    else if (const char* hint = std::getenv("TOLVIK_DISC_HINT"); hint && regular_file(hint)) r.start_path = hint;
    return r;
}

void request_rom_picker(LauncherModel* model, const char* title, const char* const* patterns, int count,
                        const char* label, bool in_wizard)
{
    PickRequest r = rom_pick_request(model, title, patterns, count, label, in_wizard);
    r.on_pick = [model](const char* path) {
        if (path) launcher_model_set_rom(model, path);
    };
    ui_pick(model, std::move(r));
}

void open_builtin_picker(LauncherModel* model, PickRequest request)
{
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
    if (regular_file(request.start_path) || folder(request.start_path)) start = request.start_path;
    else if (model && regular_file(model->file_path)) start = model->file_path;
    else if (appimage && *appimage && folder(parent_of(appimage))) start = parent_of(appimage);
    else if (home && *home) start = home;
    else start = current_folder();
    if (regular_file(start)) {
        if (request.kind != 2) std::snprintf(g_picker.name, sizeof g_picker.name, "%s", start.c_str());
        start = parent_of(start);
    }
    if (start.empty() || !folder(start)) start = current_folder();
    std::snprintf(g_picker.folder, sizeof g_picker.folder, "%s", start.c_str());
    g_picker.focus_name = true;
}

void builtin_picker_finish(const char* path)
{
    std::function<void(const char*)> done = std::move(g_picker.on_pick);
    const std::string chosen = path ? path : "";
    g_picker = BuiltinPickerState{};
    if (done) done(path ? chosen.c_str() : nullptr);
}

void draw_builtin_rom_picker_contents(LauncherModel*, const LauncherTheme& t, bool)
{
    const ImVec4 muted(t.text_muted.r, t.text_muted.g, t.text_muted.b, 1);
    ImGui::TextUnformatted(launcher_i18n_text(g_picker.title));
    ImGui::SetNextItemWidth(-90);
    ImGui::InputText("##folder", g_picker.folder, sizeof g_picker.folder);
    ImGui::SameLine();
    if (ImGui::Button(launcher_i18n_text("Up"), ImVec2(74, 0))) {
        const std::string up = parent_of(fs::path(g_picker.folder).lexically_normal().string());
        std::snprintf(g_picker.folder, sizeof g_picker.folder, "%s", up.c_str());
    }
    std::vector<std::pair<std::string, bool>> entries;
    std::error_code ec;
    for (const fs::directory_entry& e : fs::directory_iterator(g_picker.folder, ec)) {
        std::error_code ec2;
        const bool dir = e.is_directory(ec2);
        const std::string name = e.path().filename().string();
        if (name.empty() || name[0] == '.') continue;
        if (!dir && g_picker.kind == 2) continue;
        if (!dir && !g_picker.patterns.empty()) {
            std::vector<const char*> pats;
            for (const std::string& p : g_picker.patterns) pats.push_back(p.c_str());
            if (!launcher_picker_accepts(name.c_str(), pats.data(), int(pats.size()))) continue;
        }
        entries.emplace_back(name, dir);
    }
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
        return a.second != b.second ? a.second : a.first < b.first;
    });
    if (ImGui::BeginChild("##entries", ImVec2(0, 280), true)) {
        if (ec) ImGui::TextColored(muted, "%s", launcher_i18n_text("This folder cannot be read."));
        for (const auto& [name, dir] : entries) {
            const std::string full = (fs::path(g_picker.folder) / name).string();
            const std::string shown = dir ? name + "/" : name;
            if (ImGui::Selectable(shown.c_str(), full == g_picker.name, ImGuiSelectableFlags_AllowDoubleClick)) {
                if (dir) std::snprintf(g_picker.folder, sizeof g_picker.folder, "%s", full.c_str());
                else std::snprintf(g_picker.name, sizeof g_picker.name, "%s", full.c_str());
                if (!dir && ImGui::IsMouseDoubleClicked(0) && g_picker.kind == 0) {
                    ImGui::EndChild();
                    builtin_picker_finish(full.c_str());
                    return;
                }
            }
        }
    }
    ImGui::EndChild();
    if (g_picker.kind != 2) {
        if (g_picker.focus_name) {
            ImGui::SetKeyboardFocusHere();
            g_picker.focus_name = false;
        }
        ImGui::SetNextItemWidth(-1);
        ImGui::InputText("##name", g_picker.name, sizeof g_picker.name);
    }
    if (g_picker.message[0]) ImGui::TextColored(ImVec4(t.warning.r, t.warning.g, t.warning.b, 1), "%s", g_picker.message);
    const char* ok = g_picker.kind == 1 ? (g_picker.overwrite_armed ? "Overwrite" : "Save")
                     : g_picker.kind == 2 ? "Select"
                                          : "Open";
    if (ImGui::Button(launcher_i18n_text(ok), ImVec2(120, 0))) {
        const std::string chosen = g_picker.kind == 2 ? std::string(g_picker.folder) : std::string(g_picker.name);
        if (g_picker.kind == 2 ? !folder(chosen) : chosen.empty()) {
            std::snprintf(g_picker.message, sizeof g_picker.message, "%s", launcher_i18n_text("Choose a file first."));
        } else if (g_picker.kind == 0 && !regular_file(chosen)) {
            std::snprintf(g_picker.message, sizeof g_picker.message, "%s", launcher_i18n_text("That file does not exist."));
        } else if (g_picker.kind == 1 && regular_file(chosen) && !g_picker.overwrite_armed) {
            g_picker.overwrite_armed = true;
            std::snprintf(g_picker.message, sizeof g_picker.message, "%s",
                          launcher_i18n_text("That file exists. Press Overwrite to replace it."));
        } else {
            builtin_picker_finish(chosen.c_str());
            return;
        }
    }
    ImGui::SameLine();
    if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(120, 0))) builtin_picker_finish(nullptr);
}
