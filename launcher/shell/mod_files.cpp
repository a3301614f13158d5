// Files a mod feature needs: the "Files" section of the feature details, the
// picker that has the provider check a chosen path, and the prompt that walks
// through the required files still missing after a feature was switched on.
#include <imgui.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "launcher/shell/links.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

namespace fs = std::filesystem;

namespace {

// Handles the files a feature needs, from showing their state to having the provider check a new
// path. Both the section in the details and the prompt for missing files go through
// pick_mod_feature_resource, which opens a file or folder picker and passes the answer to the
// provider. The provider keeps the paths; this code reads them again when it draws and reports
// results in the model's mod_error. Picker answers can arrive in a later frame, so the callbacks
// own copies of the ids and labels they need. Opening a chosen folder goes through the two URL
// functions, which turn a path into a file URL.
bool has_resource_slots(const TolvikLauncherCModProvider* p)
{
    return p && p->feature_resource_count && p->feature_resource_get && p->feature_resource_set_path;
}

bool folder_resource(const TolvikLauncherCModResource& r)
{
    return std::strcmp(r.format, "directory") == 0 || std::strcmp(r.format, "folder") == 0;
}

// Recognised by the exact description text. A match changes only the button text and the colour of
// a present resource, not how the path is picked or checked.
bool texture_pack(const TolvikLauncherCModResource& r) { return std::strcmp(r.file_description, "HD texture pack") == 0; }

// Splits at commas and drops empty pieces, so "*.bin,,*.cue" gives two patterns and an empty text
// gives none. Spaces are kept as part of a pattern.
std::vector<std::string> split_patterns(const char* text)
{
    std::vector<std::string> out;
    std::string piece;
    for (const char* c = text;; ++c) {
        // The terminating zero is treated like a comma, so the last piece is stored before the
        // loop ends.
        if (*c == ',' || *c == 0) {
            if (!piece.empty()) out.push_back(piece);
            piece.clear();
            if (!*c) break;
        } else {
            piece += *c;
        }
    }
    return out;
}

// The format is translated first and then filled in, so a translation must keep exactly one %s.
// Text that does not fit the buffer is cut.
void status_line(LauncherModel* m, const char* format, const char* label)
{
    char text[256];
    std::snprintf(text, sizeof text, launcher_i18n_text(format), label);
    copy_str(m->mod_error, sizeof m->mod_error, text);
}

// Accepts both kinds of separator and uses the later one: "C:\mods/pack.bin" gives "pack.bin". A
// path without a separator comes back whole. The result points into the argument and lives no
// longer than it.
const char* last_component(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    const char* last = slash > back ? slash : back;
    return last ? last + 1 : path;
}

bool starts_with(const char* text, const char* prefix) { return std::strncmp(text, prefix, std::strlen(prefix)) == 0; }

void ui_pick_folder(LauncherModel* m, const char* title, std::function<void(const char*)> on_pick)
{
    PickRequest r;
    r.kind = 2;
    // A null title becomes an empty one, because a std::string must not be built from a null
    // pointer.
    r.title = title ? title : "";
    r.on_pick = std::move(on_pick);
    ui_pick(m, std::move(r));
}

}  // namespace

std::string launcher_directory_path_url(const std::string& path)
{
    // A network path keeps its leading pair of slashes through the normalising.
    const bool network = path.rfind("//", 0) == 0 && path.rfind("///", 0) != 0;
    std::string p = fs::path(path).lexically_normal().generic_string();
    if (network && p.rfind("//", 0) != 0) p = "/" + p;
    // The prefix supplies just the slashes the path lacks: a network path brings its two, an
    // absolute path brings one, and a drive path brings none.
    std::string url = network ? "file:" : p.rfind('/', 0) == 0 ? "file://" : "file:///";
    static const char kHex[] = "0123456789ABCDEF";
    for (size_t i = 0; i < p.size(); ++i) {
        // Unsigned, so that bytes of 0x80 and above give a table index from 0 to 15 in the shift
        // below and not a negative one. A space, 0x20, becomes %20.
        const unsigned char c = static_cast<unsigned char>(p[i]);
        const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                           c == '.' || c == '/' || c == '_' || c == '~';
        // A drive letter's colon stays.
        if (plain || (c == ':' && i == 1 && i + 1 < p.size() && p[i + 1] == '/')) {
            url += char(c);
        } else {
            url += '%';
            url += kHex[c >> 4];
            url += kHex[c & 15];
        }
    }
    return url;
}

// Exactly one of the two outputs is filled: the URL on success, the reason on failure. Both
// pointers must be valid. Relative paths are made absolute against the current directory.
bool launcher_directory_url(const char* path, std::string* url, std::string* error)
{
    url->clear();
    error->clear();
    if (!path || !*path) {
        *error = "No folder selected.";
        return false;
    }
    // The error_code overloads report file system errors without throwing, but building or
    // converting a path can still throw, for instance on text that cannot be converted.
    try {
        std::error_code ec;
        const fs::path absolute = fs::absolute(path, ec);
        if (ec) {
            *error = ec.message();
            return false;
        }
        const fs::file_status status = fs::status(absolute, ec);
        // A missing folder may also set the error code. Clearing it selects the plain message
        // below in place of the system's text.
        if (status.type() == fs::file_type::not_found) ec.clear();
        if (!ec && fs::is_directory(status)) {
            *url = launcher_directory_path_url(absolute.string());
            return true;
        }
        *error = ec ? ec.message() : "The selected folder does not exist.";
    } catch (const std::exception& e) {
        *error = std::string("Invalid folder path: ") + e.what();
    }
    return false;
}

// The callback tells three outcomes apart: a null path for a cancelled picker, a path with false
// for one the provider refused, and a path with true for one it accepted. It may be empty. It is
// not called when the provider cannot set paths.
void pick_mod_feature_resource(LauncherModel* m, const char* package_id, const char* feature_id,
                               const TolvikLauncherCModResource& r, std::function<void(const char*, bool)> done)
{
    const TolvikLauncherCModProvider* p = m ? m->mod_provider : nullptr;
    if (!p || !p->feature_resource_set_path) return;
    // Ids and label are copied into strings because the resource is often a local of the caller
    // and may be gone when the picker answers. The model and provider are held as plain pointers
    // and must outlive the picker.
    auto answer = [m, p, package = std::string(package_id), feature = std::string(feature_id), id = std::string(r.id),
                   label = std::string(r.label), done = std::move(done)](const char* path) {
        bool accepted = false;
        if (path) {
            accepted = p->feature_resource_set_path(p->user, package.c_str(), feature.c_str(), id.c_str(), path) != 0;
            if (accepted) status_line(m, "%s verified. Changes apply on PLAY.", label.c_str());
            else mod_note_error(m);
        }
        if (done) done(path, accepted);
    };
    if (folder_resource(r)) ui_pick_folder(m, r.label, std::move(answer));
    else ui_pick_file(m, r.label, split_patterns(r.file_patterns), r.file_description[0] ? r.file_description : nullptr,
                      std::move(answer));
}

// Asks for one missing file at a time, starting at the given slot. If slot 0 is optional, 1 has a
// path and 2 is required and empty, the picker opens for 2, and an accepted answer continues at 3.
// A cancelled or refused file ends the chain.
void prompt_missing_mod_resources(LauncherModel* m, const char* package_id, const char* feature_id, int first)
{
    const TolvikLauncherCModProvider* p = m ? m->mod_provider : nullptr;
    if (!has_resource_slots(p)) return;
    const int n = p->feature_resource_count(p->user, package_id, feature_id);
    for (int i = first < 0 ? 0 : first; i < n; ++i) {
        TolvikLauncherCModResource r{};
        if (!p->feature_resource_get(p->user, package_id, feature_id, i, &r) || !r.required || r.path[0]) continue;
        // Each answer starts the next step, so the chain lasts across frames.
        pick_mod_feature_resource(m, package_id, feature_id, r,
                                  [m, package = std::string(package_id), feature = std::string(feature_id), i,
                                   label = std::string(r.label)](const char* path, bool accepted) {
                                      if (accepted) prompt_missing_mod_resources(m, package.c_str(), feature.c_str(), i + 1);
                                      else if (!path)
                                          status_line(m, "%s not selected. Select it under Files before PLAY.", label.c_str());
                                  });
        // Leaves after opening one picker; the remaining slots are reached only through its
        // callback.
        return;
    }
}

void draw_mod_feature_files(LauncherModel* m, const LauncherTheme& t, const TolvikLauncherCModFeature& f)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (!has_resource_slots(p) || p->feature_resource_count(p->user, f.package_id, f.id) < 1) return;
    ImGui::Spacing();
    ImGui::Separator();
    ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text("Files"));
    const int n = p->feature_resource_count(p->user, f.package_id, f.id);
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModResource r{};
        if (!p->feature_resource_get(p->user, f.package_id, f.id, i, &r)) continue;
        ImGui::PushID(r.id);
        if (r.required) ImGui::TextUnformatted(r.label);
        else ImGui::Text("%s %s", r.label, launcher_i18n_text("(optional)"));
        if (r.description[0]) ImGui::TextWrapped("%s", r.description);
        const char* status = r.status[0] ? r.status : launcher_i18n_text("Not selected");
        ImVec4 colour;
        // Present resources get the positive colour. A status that says nothing is installed stays
        // muted even for a required slot. Otherwise a required slot, or a path that is set but not
        // present, is shown as a warning.
        if (r.present) colour = texture_pack(r) ? ImVec4(0.25f, 0.80f, 0.35f, 1.0f) : kvt_v4(t.accent);
        else if (starts_with(r.status, "Not installed") || starts_with(r.status, "No texture pack installed"))
            colour = kvt_v4(t.text_muted);
        else colour = r.required || r.path[0] ? kvt_v4(t.warning) : kvt_v4(t.text_muted);
        ImGui::PushStyleColor(ImGuiCol_Text, colour);
        ImGui::TextWrapped("%s", status);
        ImGui::PopStyleColor();
        if (r.path[0]) {
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", last_component(r.path));
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", r.path);
        }
        const bool folder = folder_resource(r);
        const char* button = texture_pack(r) ? "Select Texture Pack Folder"
                             : r.path[0]     ? (folder ? "Change folder" : "Change file")
                                             : (folder ? "Select folder" : "Select file");
        if (ImGui::Button(launcher_i18n_text(button))) pick_mod_feature_resource(m, f.package_id, f.id, r, nullptr);
        // Only an optional slot with a path can be cleared; a required one can only be changed to
        // another path.
        if (!r.required && r.path[0]) {
            ImGui::SameLine();
            if (ImGui::Button(launcher_i18n_text("Clear selection"))) {
                if (p->feature_resource_set_path(p->user, f.package_id, f.id, r.id, ""))
                    status_line(m, "%s selection cleared. Changes apply on PLAY.", r.label);
                else mod_note_error(m);
            }
        }
        if (folder && r.path[0]) {
            ImGui::SameLine();
            if (ImGui::Button(launcher_i18n_text("Open folder"))) {
                std::string url, error;
                // The opener runs only if the URL could be built. Either step may supply the error
                // text, and a general message is used when it stays empty.
                if (launcher_directory_url(r.path, &url, &error) && launcher_open_file_url(url.c_str(), &error))
                    status_line(m, "%s opened.", r.label);
                else
                    status_line(m, "Could not open folder: %s",
                                error.empty() ? "The system folder opener failed." : error.c_str());
            }
        }
        ImGui::PopID();
    }
}
