// The display, audio, input and system rows of the settings pages, and the
// post-effect shader presets found under assets/shaders.
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <system_error>
#include <vector>

#include "launcher/bindings.h"
#include "launcher/model_settings.h"
#include "launcher/shell/settings_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "launcher/shell/links.h"
#include "launcher/shell/mod_options.h"

namespace fs = std::filesystem;

// The presets found by the last scan, sorted by name. A refresh clears and refills the list, so
// references, pointers and indices into it do not survive one.
std::vector<ShaderPresetEntry> g_shader_presets;

namespace {

// The rows that use these two tables pass the lengths 6 and 5 as plain numbers, so adding or
// removing an entry means changing the call too.
const SettingsChoice kScaleChoices[] = {{1, "1x"}, {2, "2x"}, {3, "3x"}, {4, "4x"}, {5, "5x"}, {6, "6x"}};
const SettingsChoice kRunAheadChoices[] = {{0, "Off"}, {1, "1 frame"}, {2, "2 frames"}, {3, "3 frames"}, {4, "4 frames"}};

// Prints text as it stands, with no translation and no format handling, so a percent sign in a
// path is harmless. Callers translate fixed words themselves.
void muted(const LauncherTheme& t, const char* text)
{
    ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
    ImGui::TextUnformatted(text);
    ImGui::PopStyleColor();
}

// Belongs to the item drawn just before the call, so it must follow that item directly. It also
// works on disabled items, which lets a greyed-out control explain itself. Null text shows
// nothing, and the text is translated here.
void tooltip(const char* text)
{
    if (text && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", launcher_i18n_text(text));
}

// Returns true in the frame of a click. The new state goes into a local copy and is dropped, so
// the caller has to change the model, after which the next draw shows the new value.
bool checkbox_row(const char* label, const char* id, const LauncherTheme& t, bool value)
{
    row_label_right(label, t, ImGui::GetFrameHeight());
    bool v = value;
    return ImGui::Checkbox(id, &v);
}

// Gives launcher_model_each_cycle_label a callback of the plain form it takes; max_w is the
// address of the caller's float that collects the widest label.
void measure(const char* text, void* max_w) { settings_measure_label(text, max_w); }

// A button that shows the current label and moves to the next value.
void cycle_row(LauncherModel* m, const LauncherTheme& t, const char* label, void (*cycle)(LauncherModel*),
               const char* (*text)(LauncherModel*), const char* tip = nullptr)
{
    // The width comes from the widest label of the cycle and not from the current one, so the
    // button keeps its size while the user clicks through the values.
    float widest = 0;
    launcher_model_each_cycle_label(m, cycle, text, measure, &widest);
    const float w = settings_fit_w(label, t, widest, false);
    row_label_right(label, t, w);
    // Several rows can show the same button text, such as "Off", and the text changes with the
    // value. The row label gives each button an identity of its own that stays the same.
    ImGui::PushID(label);
    if (ImGui::Button(launcher_i18n_text(text(m)), ImVec2(w, 30))) cycle(m);
    tooltip(tip);
    ImGui::PopID();
}

// Turns a path relative to the shader folder into a title: the extension goes, separators, dashes
// and underscores become blanks, and each word gets a capital. "crt/my-shader_v2.glsl" becomes
// "Crt My Shader V2". Different files can end up with the same name, for instance a.glsl and
// a.glslp.
std::string shader_name(const fs::path& rel)
{
    std::string s = rel.generic_string();
    s = s.substr(0, s.size() - rel.extension().string().size());
    bool start = true;
    for (char& c : s) {
        if (c == '-' || c == '_' || c == '/') c = ' ';
        // The casts matter, as the character functions are undefined for negative values, which
        // bytes above 127 have where char is signed.
        if (start && !std::isspace(static_cast<unsigned char>(c))) c = char(std::toupper(static_cast<unsigned char>(c)));
        start = std::isspace(static_cast<unsigned char>(c)) != 0;
    }
    return s;
}

// Compares the files on disk and not the spelling, so a relative and an absolute path to one file
// match. An empty path, a missing file or another error counts as no match.
bool same_file(const std::string& a, const std::string& b)
{
    std::error_code ec;
    return !a.empty() && !b.empty() && fs::equivalent(a, b, ec) && !ec;
}

}  // namespace

// Worked out at the first call and kept for the rest of the run, so later changes to what asset()
// returns have no effect here.
const std::string& shader_preset_root()
{
    static const std::string root = asset("assets/shaders");
    return root;
}

// Rebuilds the preset list from the .glsl and .glslp files below root. The list is emptied first,
// so a missing folder leaves no presets. Errors come back as codes instead of exceptions: one in
// the walk ends it and keeps what was found so far, one on a single file skips that file.
void refresh_shader_presets_in(const std::string& root)
{
    g_shader_presets.clear();
    std::error_code ec;
    if (!fs::is_directory(root, ec)) return;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end; it.increment(ec)) {
        std::error_code e2;
        if (!fs::is_regular_file(it->path(), e2) || e2) continue;
        std::string ext = it->path().extension().string();
        // Lower case for the comparison, so "CRT.GLSL" is found as well.
        for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
        if (ext != ".glsl" && ext != ".glslp") continue;
        const fs::path rel = fs::relative(it->path(), root, e2);
        if (e2 || rel.empty()) continue;
        bool hidden = false;
        // A leading dot or underscore in the file name or in a folder on the way hides the file:
        // "crt/_include/common.glsl" is skipped because of "_include". Only the part below root is
        // tested, so the install path itself does not matter.
        for (const fs::path& part : rel) hidden |= !part.empty() && (part.string()[0] == '.' || part.string()[0] == '_');
        if (hidden) continue;
        g_shader_presets.push_back({shader_name(rel), it->path().string()});
    }
    // The directory walk has no defined order, so the sort is what keeps the menu stable.
    std::sort(g_shader_presets.begin(), g_shader_presets.end(),
              [](const ShaderPresetEntry& a, const ShaderPresetEntry& b) { return a.name < b.name; });
}

void refresh_shader_presets() { refresh_shader_presets_in(shader_preset_root()); }

// Tells whether a stored setting means this preset. Stored paths come in two forms, relative to
// the working folder or to where asset() looks, so both readings are tried; see
// shader_preset_stored_path, which writes them. An empty setting matches nothing.
bool shader_path_matches(const std::string& preset, const char* stored)
{
    if (!stored || !*stored) return false;
    return same_file(preset, stored) || same_file(preset, asset(stored));
}

// Gives the form in which a preset is saved. With the preset at /g/assets/shaders/crt/a.glsl, a
// working folder of /g/bin yields "../assets/shaders/crt/a.glsl" for most cores, while the SNES
// gets "assets/shaders/crt/a.glsl" whatever the working folder.
std::string shader_preset_stored_path(const LauncherModel* m, const std::string& preset, const std::string& root)
{
    // The SNES core looks its shader up under the assets folder; the other cores open it from the working folder.
    const bool snes = launcher_model_platform_is(m, "snes");
    std::error_code ec;
    const fs::path base = snes ? fs::path(root) : fs::current_path(ec);
    const fs::path rel = ec ? fs::path() : fs::relative(preset, base, ec);
    // No relative path exists between two drives, for example; the full path is stored then.
    if (ec || rel.empty()) return preset;
    return snes ? (fs::path("assets/shaders") / rel).generic_string() : rel.string();
}

// The text shortened from the left with an ellipsis until it fits the width.
std::string shorten_left(const std::string& text, float width)
{
    if (ImGui::CalcTextSize(text.c_str()).x <= width) return text;
    // Tries the smallest cut first, so the longest tail that fits wins: "/games/hd" is tried as
    // "…games/hd", then "…ames/hd". When nothing fits the result is the ellipsis alone, even if
    // that is wider than asked.
    for (size_t cut = 1; cut < text.size(); ++cut) {
        std::string s = "\xE2\x80\xA6" + text.substr(cut);
        if (ImGui::CalcTextSize(s.c_str()).x <= width) return s;
    }
    return "\xE2\x80\xA6";
}

void row_fullscreen(LauncherModel* m, const LauncherTheme& t)
{
    // The position in this list is the value stored in settings.fullscreen, so the order must not
    // change.
    static const char* const kModes[] = {"Off", "Borderless", "Exclusive"};
    float widest = 0;
    for (const char* s : kModes) widest = std::max(widest, ImGui::CalcTextSize(launcher_i18n_text(s)).x);
    // Combo rows pass true as the last argument and button rows false.
    const float w = settings_fit_w("Fullscreen", t, widest, true);
    row_label_right("Fullscreen", t, w);
    ImGui::SetNextItemWidth(w);
    if (ImGui::BeginCombo("##fullscreen", launcher_i18n_text(launcher_model_fullscreen_label(m)))) {
        for (int i = 0; i < 3; ++i)
            if (ImGui::Selectable(launcher_i18n_text(kModes[i]), m->settings.fullscreen == i)) launcher_model_set_fullscreen(m, i);
        ImGui::EndCombo();
    }
}

// Like cycle_row, but the label can come from the game and a badge may follow the button. The
// badge's width and its gap of 8 are added to the reserved width, which keeps it inside the row.
void draw_aspect_row(LauncherModel* m, const LauncherTheme& t)
{
    const char* label = m->aspect_section_label && *m->aspect_section_label ? m->aspect_section_label : "Aspect ratio";
    float widest = 0;
    launcher_model_each_cycle_label(m, launcher_model_cycle_aspect, launcher_model_aspect_label, measure, &widest);
    const float w = settings_fit_w(label, t, widest, false);
    const float exp_w = ImGui::CalcTextSize("EXPERIMENTAL").x;
    row_label_right(label, t, m->aspect_experimental ? w + 8 + exp_w : w);
    ImGui::PushID("aspect_ratio");
    if (ImGui::Button(launcher_model_aspect_label(m), ImVec2(w, 30))) launcher_model_cycle_aspect(m);
    ImGui::PopID();
    if (m->aspect_experimental) {
        ImGui::SameLine(0, 8);
        ImGui::TextColored(kvt_v4(t.warning), "EXPERIMENTAL");
    }
    if (m->aspect_section_tooltip && *m->aspect_section_tooltip) tooltip(m->aspect_section_tooltip);
}

// When a mod forces VSync off, draws a disabled combo reading "Off" with the mod's name below and
// returns true, which tells the caller to leave out its own VSync row. Otherwise it draws nothing
// and returns false. The stored setting is not touched, so the user's choice is still there once
// the mod is off.
bool draw_vsync_overridden_row(LauncherModel* m, const LauncherTheme& t)
{
    const char* by = launcher_model_vsync_forced_off_by(m);
    if (!by) return false;
    const float w = vsync_combo_w(t);
    row_label_right("VSync", t, w);
    ImGui::SetNextItemWidth(w);
    ImGui::BeginDisabled();
    if (ImGui::BeginCombo("##vsync_overridden", launcher_i18n_text("Off"))) ImGui::EndCombo();
    ImGui::EndDisabled();
    ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
    ImGui::TextWrapped("%s %s", launcher_i18n_text("Off while this mod is on:"), by);
    ImGui::PopStyleColor();
    return true;
}

void draw_render_pipeline(LauncherModel* m, const LauncherTheme& t)
{
    if (!launcher_model_render_pipeline_offered(m)) return;
    TolvikLauncherCSettings& s = m->settings;
    // Unlike the other checkbox rows, these write the setting directly, as 0 or 1, with no toggle
    // in the model.
    auto row = [&](const char* label, const char* id, int* flag, const char* tip) {
        row_label_right(label, t, 150);
        bool v = *flag != 0;
        if (ImGui::Checkbox(id, &v)) *flag = v;
        tooltip(tip);
    };
    row("Render thread", "##render_thread", &s.render_thread,
        "Draws on a separate thread so the game keeps running while a frame renders.\nTurn off if you see stutter or "
        "glitches. Applies at next launch.");
    // Asked after the Render thread row has written its flag. The two rows below need that thread,
    // and their tooltips still show while they are disabled.
    ImGui::BeginDisabled(!launcher_model_render_pipeline_children_enabled(m));
    row("Present thread", "##present_thread", &s.present_thread,
        "Shows finished frames from another thread so waiting for the display never stalls drawing.\nNeeds Render "
        "thread. Applies at next launch.");
    row("Smooth motion", "##frame_generation", &s.frame_generation,
        "Adds extra in-between frames up to your display's refresh rate, made from the camera.\nAdds up to one frame of "
        "delay. Needs Render thread. Applies at next launch.");
    ImGui::EndDisabled();
}

// A combo of the presets found on disk, followed by Browse, Folder and Clear. The stored path is
// one of three things: empty for "None", a known preset shown by its name, or another file shown
// as "Custom".
void draw_shader_row(LauncherModel* m, const LauncherTheme& t)
{
    if (!m->shader_offered) return;
    ImGui::AlignTextToFramePadding();
    muted(t, launcher_i18n_text("Shader"));
    ImGui::SameLine(0, 16);
    // The scan is repeated on each draw, so a shader dropped into the folder appears without a
    // restart. It has to come before the loop that looks for the current preset.
    refresh_shader_presets();
    const char* path = m->settings.shader_path;
    std::string preview = path[0] ? "Custom" : "None";
    bool matched = false;
    // The first match gives the name; the flag spares the disk comparison for the rest.
    for (const ShaderPresetEntry& e : g_shader_presets)
        if (!matched && shader_path_matches(e.path, path)) {
            preview = e.name;
            matched = true;
        }
    // Leaves room for buttons of 78, 72 and 64 and three gaps of 8, together 238: with 500 free
    // the combo gets 262. Below 120 it stops shrinking.
    ImGui::SetNextItemWidth(std::max(120.0f, ImGui::GetContentRegionAvail().x - 78 - 72 - 64 - 3 * 8));
    if (ImGui::BeginCombo("##shader_preset", launcher_i18n_text(preview.c_str()))) {
        refresh_shader_presets();
        if (ImGui::Selectable(launcher_i18n_text("None"), !path[0])) launcher_model_clear_shader_path(m);
        for (size_t i = 0; i < g_shader_presets.size(); ++i) {
            const ShaderPresetEntry& e = g_shader_presets[i];
            // Preset names are not unique, so the index serves as the identity.
            ImGui::PushID(int(i));
            if (ImGui::Selectable(e.name.c_str(), shader_path_matches(e.path, path)))
                launcher_model_set_shader_path(m, shader_preset_stored_path(m, e.path, shader_preset_root()).c_str());
            if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", e.path.c_str());
            ImGui::PopID();
        }
        // Shows that a file outside the preset list is active. It is disabled because there is
        // nothing to pick: choosing such a file goes through Browse.
        if (path[0] && !matched) {
            ImGui::BeginDisabled();
            ImGui::Selectable(launcher_i18n_text("Custom"), true);
            ImGui::EndDisabled();
        }
        ImGui::EndCombo();
    }
    if (path[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", path);
    ImGui::SameLine(0, 8);
    if (ImGui::Button(launcher_i18n_text("Browse"), ImVec2(78, 30)))
        ui_pick_file(m, "Select GLSL shader", {"*.glsl", "*.glslp"}, "GLSL shader (.glsl .glslp)",
                     [m](const char* p) {
                         if (p) launcher_model_set_shader_path(m, p);
                     });
    ImGui::SameLine(0, 8);
    if (ImGui::Button(launcher_i18n_text("Folder"), ImVec2(72, 30))) {
        std::error_code ec;
        // Creates the folder when it is missing, so there is something to open. The error code is
        // ignored, and the open call follows either way.
        fs::create_directories(shader_preset_root(), ec);
        launcher_open_file_url(launcher_directory_path_url(shader_preset_root()).c_str(), nullptr);
    }
    tooltip("Open assets/shaders to add presets.");
    ImGui::SameLine(0, 8);
    ImGui::BeginDisabled(!path[0]);
    if (ImGui::Button(launcher_i18n_text("Clear"), ImVec2(64, 30))) launcher_model_clear_shader_path(m);
    ImGui::EndDisabled();
}

// One of these offers is enough to switch draw_display_controls to its long layout. A new option
// drawn just in the long layout has to be listed here, or a game that offers nothing else would
// never show it.
bool display_full_layout(LauncherModel* m)
{
    return m->window_size_offered || launcher_model_renderer_offered(m) || m->internal_resolution_offered ||
           m->aa_offered || m->texture_filter_offered || m->screen_kind_offered || m->scanlines_offered ||
           m->fmv_filter_offered || m->frame_interp_offered || m->skip_fmv_offered || m->rewind_offered;
}

namespace {

constexpr const char* kRunAheadTip =
    "Emulate ahead and show a frame from the future, so\nthe game's own input lag is hidden. Each frame of depth\ncosts "
    "one extra emulated frame -- start at 1.\n\nLocal only: the runtime turns it off during netplay,\nwhere a peer's "
    "input cannot be predicted.";
constexpr const char* kVsyncTip =
    "On: the swap waits for the panel \xE2\x80\x94 no tearing.\nOff: swap immediately \xE2\x80\x94 lowest display latency, "
    "may tear.\n";
// Kept apart from the text above so that the long layout can put its line about Adaptive between
// the two; the short layout joins them directly.
constexpr const char* kVsyncPacingTip =
    "\nThe runtime still paces frames to the console's own rate either way, so Off does not run the game fast.";

// The callback receives the chosen folder, and the callers in this file's rows treat null as no
// change.
void pick_folder(LauncherModel* m, const char* title, std::function<void(const char*)> on_pick)
{
    PickRequest r;
    r.kind = 2;
    r.title = title;
    r.on_pick = std::move(on_pick);
    ui_pick(m, std::move(r));
}

// After a folder switch: the folder shortened from the left, or "(not set)",
// and a "Browse" button at the line's right edge that picks another.
void folder_browse(LauncherModel* m, const LauncherTheme& t, const char* id, const char* dir, const char* title,
                   void (*set)(LauncherModel*, const char*))
{
    ImGui::SameLine(0, 14);
    // Room for the path is what the 78-wide button and a gap of 8 leave over, but at least 50, so
    // that a narrow panel still shows the end of the folder.
    const float room = std::max(50.0f, ImGui::GetContentRegionAvail().x - 78 - 8);
    muted(t, shorten_left(dir[0] ? dir : launcher_i18n_text("(not set)"), room).c_str());
    ImGui::SameLine(0, 0);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(8.0f, ImGui::GetContentRegionAvail().x - 78));
    // The id tells this "Browse" apart from the same button in other rows.
    ImGui::PushID(id);
    if (ImGui::Button(launcher_i18n_text("Browse"), ImVec2(78, 30)))
        pick_folder(m, title, [m, set](const char* p) {
            if (p) set(m, p);
        });
    ImGui::PopID();
}

// A checkbox row whose toggle the model owns.
void toggle_row(LauncherModel* m, const LauncherTheme& t, bool offered, const char* label, const char* id, int value,
                void (*toggle)(LauncherModel*), const char* tip = nullptr)
{
    // An option that is not offered leaves no trace, not even an empty line, so callers can list
    // their rows without testing first.
    if (!offered) return;
    if (checkbox_row(label, id, t, value != 0)) toggle(m);
    tooltip(tip);
}

void run_ahead_row(LauncherModel* m, const LauncherTheme& t)
{
    if (!m->run_ahead_offered) return;
    // The setter runs on each draw with whatever value the combo returns, not just after a pick.
    // The 5 is the length of kRunAheadChoices.
    launcher_model_set_run_ahead(m, settings_combo_row("Run-ahead", t, "##run_ahead", kRunAheadChoices, 5, m->settings.run_ahead));
    tooltip(kRunAheadTip);
}

// Draws at most one filter row. A sharp scaling filter comes first, then texture filtering if the
// caller allows it, then the plain linear switch unless hidden. The short layout passes false
// without losing anything, because an offered texture filter already selects the long layout. The
// last branch draws its checkbox inside the condition and toggles on a click.
void filter_rows(LauncherModel* m, const LauncherTheme& t, bool texture_filter)
{
    if (m->sharp_filter_offered)
        cycle_row(m, t, "Scaling filter", launcher_model_cycle_scaling_filter, launcher_model_scaling_filter_label);
    else if (texture_filter && m->texture_filter_offered)
        cycle_row(m, t, "Texture filtering", [](LauncherModel* x) { launcher_model_toggle_texture_filter(x); },
                  launcher_model_texture_filter_label);
    else if (!m->linear_filter_hidden && checkbox_row("Linear filtering", "##filter", t, m->settings.linear_filter))
        launcher_model_toggle_filter(m);
}

void frame_blend_row(LauncherModel* m, const LauncherTheme& t)
{
    toggle_row(m, t, m->frame_blend_offered, "Frame blending", "##frame_blend", m->settings.frame_blend,
               launcher_model_toggle_frame_blend,
               "Average each frame with the previous one.\nSteadies alternate-frame flicker transparency\n(thrusters, "
               "explosions) as a CRT would; costs a\nlittle motion ghosting.");
}

void affine_row(LauncherModel* m, const LauncherTheme& t)
{
    toggle_row(m, t, m->affine_filter_offered, "Affine background smoothing", "##affine_filter", m->settings.affine_filter,
               launcher_model_toggle_affine_filter);
}

void screen_layout_row(LauncherModel* m, const LauncherTheme& t)
{
    if (m->display_layout_count > 0)
        cycle_row(m, t, "Screen layout", launcher_model_cycle_display_layout, launcher_model_display_layout_label);
}

// A combo over a model's label list; width from the widest translated label.
template <typename LabelAt, typename Set>
void list_combo(LauncherModel* m, const LauncherTheme& t, const char* label, const char* id, int count, int current,
                const char* preview, LabelAt label_at, Set set)
{
    // A first pass measures the translated labels, so the combo is wide enough for each choice and
    // not just for the current one.
    float widest = 0;
    for (int i = 0; i < count; ++i)
        if (const char* l = label_at(m, i)) widest = std::max(widest, ImGui::CalcTextSize(launcher_i18n_text(l)).x);
    const float w = settings_fit_w(label, t, widest, true);
    row_label_right(label, t, w);
    ImGui::SetNextItemWidth(w);
    if (ImGui::BeginCombo(id, launcher_i18n_text(preview ? preview : ""))) {
        for (int i = 0; i < count; ++i) {
            const char* l = label_at(m, i);
            // Empty entries are skipped but keep their number: with "Auto", "" and "4K", picking
            // the last sends 2, the model's own index.
            if (!l || !*l) continue;
            ImGui::PushID(i);
            if (ImGui::Selectable(launcher_i18n_text(l), i == current)) set(m, i);
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
}

// A wrapped and translated note below a control. Null or empty text returns before anything is
// drawn, so no blank line appears.
void note_muted(const LauncherTheme& t, const char* text)
{
    if (!text || !*text) return;
    ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
    ImGui::TextWrapped("%s", launcher_i18n_text(text));
    ImGui::PopStyleColor();
}

// The last component of a folder, or the whole text when it ends in a separator.
std::string folder_tail(const char* dir)
{
    // "/packs/hd" gives "hd", while "/packs/hd/" comes back whole, as the part after its last
    // separator is empty.
    const std::string d = dir;
    const size_t cut = d.find_last_of("/\\");
    return cut != std::string::npos && cut + 1 < d.size() ? d.substr(cut + 1) : d;
}

}  // namespace

// Draws the display page in one of two layouts, chosen by display_full_layout: a short list for
// games with few options, or the long one with renderer, resolution, video and rewind rows. Most
// rows test for themselves whether they are offered. Both layouts share the helpers above, so a
// change in a helper shows up in both.
void draw_display_controls(LauncherModel* m, const LauncherTheme& t)
{
    eyebrow_tracked(launcher_i18n_text("DISPLAY"));
    // A stored scale below 1 is treated as 1x, the smallest entry in the list.
    const int scale = std::max(1, m->settings.window_scale);
    auto scale_row = [&] {
        // The window scale means nothing in fullscreen, so the combo is greyed out there. The
        // setter below still runs on each draw with the combo's result.
        ImGui::BeginDisabled(m->settings.fullscreen != 0);
        const int chosen = settings_combo_row("Window scale", t, "##window_scale", kScaleChoices, 6, scale);
        ImGui::EndDisabled();
        launcher_model_set_scale(m, chosen);
    };
    if (!display_full_layout(m)) {
        scale_row();
        draw_render_pipeline(m, t);
        row_fullscreen(m, t);
        screen_layout_row(m, t);
        draw_aspect_row(m, t);
        toggle_row(m, t, m->integer_scale_offered, "Integer scaling", "##intscale", m->settings.integer_scale,
                   launcher_model_toggle_integer_scale);
        filter_rows(m, t, false);
        affine_row(m, t);
        frame_blend_row(m, t);
        run_ahead_row(m, t);
        // The order matters: the call on the right draws the locked row itself when a mod forces
        // VSync off, and the normal checkbox follows just when it has drawn nothing.
        if (m->vsync_offered && !draw_vsync_overridden_row(m, t)) {
            // The value 2 is Off, as in the long layout's list, so Adaptive and VRR also show as
            // ticked here.
            if (checkbox_row("VSync", "##vsync", t, m->settings.vsync != 2)) launcher_model_toggle_vsync(m);
            tooltip((std::string(kVsyncTip) + kVsyncPacingTip).c_str());
        }
        draw_shader_row(m, t);
        if (m->hd_pack_offered) {
            bool on = m->settings.hd_pack != 0;
            if (ImGui::Checkbox(launcher_i18n_text("HD texture pack"), &on)) launcher_model_toggle_hdpack(m);
            folder_browse(m, t, "hdpack", m->settings.hd_pack_dir, "Select HD pack folder (contains hires.txt)",
                          launcher_model_set_hdpack_dir);
        }
        return;
    }
    // Window size takes the place of the scale row when it is offered, and both are greyed out in
    // fullscreen.
    if (m->window_size_offered) {
        ImGui::BeginDisabled(m->settings.fullscreen != 0);
        cycle_row(m, t, "Window size", [](LauncherModel* x) { launcher_model_cycle_window_size(x); },
                  launcher_model_window_size_label);
        ImGui::EndDisabled();
    } else {
        scale_row();
    }
    toggle_row(m, t, m->integer_scale_offered, "Integer scaling", "##intscale", m->settings.integer_scale,
               launcher_model_toggle_integer_scale);
    if (launcher_model_renderer_offered(m)) {
        list_combo(m, t, "Renderer", "##renderer", launcher_model_renderer_count(m), m->settings.renderer,
                   launcher_model_renderer_label(m), launcher_model_renderer_label_at, launcher_model_set_renderer);
        tooltip(launcher_model_renderer_label(m));
        note_muted(t, launcher_model_renderer_note(m));
    }
    // The list of real resolutions is preferred. A game for which just the plain flag is set gets
    // the older style of row, which steps through supersampling levels.
    if (launcher_model_internal_resolution_offered(m)) {
        list_combo(m, t, "Internal resolution", "##internal_resolution", launcher_model_internal_resolution_count(m),
                   launcher_model_internal_resolution_index(m), launcher_model_internal_resolution_label(m),
                   launcher_model_internal_resolution_label_at, launcher_model_set_internal_resolution);
        tooltip("Renders the game at this height, not an upscale.\nCost grows with the square of the scale.\nMatch "
                "display uses your monitor's full resolution.\nApplies when the game starts.\nAuto renders at your "
                "monitor's resolution and steps down\nwhen the game would miss frames, then back up.\nNetplay: your "
                "view only; other players are unaffected.");
        note_muted(t, launcher_model_internal_resolution_note(m));
    } else if (m->internal_resolution_offered) {
        cycle_row(m, t, "Supersampling", [](LauncherModel* x) { launcher_model_cycle_supersampling(x); },
                  launcher_model_supersampling_label,
                  "Internal-resolution SSAA.\nOffline: full software/GL supersampling.\nNetplay (OpenGL): present "
                  "quality via GPU FBO;\nCPU VRAM authority stays at 1x for snaps/digests.");
    }
    row_fullscreen(m, t);
    screen_layout_row(m, t);
    draw_aspect_row(m, t);
    filter_rows(m, t, true);
    frame_blend_row(m, t);
    if (m->aa_offered)
        cycle_row(m, t, "Antialiasing", [](LauncherModel* x) { launcher_model_cycle_aa(x); }, launcher_model_aa_label);
    if (m->fmv_filter_offered) {
        // Without antialiasing video is shown with hard pixels whatever is chosen.
        const bool hard = m->aa_offered && m->settings.anti_aliasing == 0;
        ImGui::BeginDisabled(hard);
        if (hard) {
            const float w = settings_fit_w("FMV filtering", t, ImGui::CalcTextSize(launcher_i18n_text("Nearest")).x, false);
            row_label_right("FMV filtering", t, w);
            ImGui::PushID("fmv_filter");
            ImGui::Button(launcher_i18n_text("Nearest"), ImVec2(w, 30));
            ImGui::PopID();
        } else {
            cycle_row(m, t, "FMV filtering", launcher_model_cycle_fmv_filter, launcher_model_fmv_filter_label);
        }
        ImGui::EndDisabled();
        // Drawn after EndDisabled but still tied to the button, and tooltip() accepts disabled
        // items, so the reason can be read.
        if (hard) tooltip("Antialiasing is off, so video is presented with hard pixels.");
    }
    affine_row(m, t);
    draw_shader_row(m, t);
    if (m->screen_kind_offered)
        cycle_row(m, t, "Screen model", [](LauncherModel* x) { launcher_model_cycle_screen_kind(x); },
                  launcher_model_screen_kind_label);
    if (m->scanlines_offered) {
        if (checkbox_row("Scanlines", "##scanlines", t, m->settings.scanlines)) launcher_model_toggle_scanlines(m);
        tooltip("Darkens the gaps between display lines for a CRT look.\nApplied at the console's own scanline pitch; "
                "cleanest when the\nwindow is at least twice the console's line count tall.");
        // The strength slider appears just while scanlines are on.
        if (m->settings.scanlines) {
            row_label_right("Scanline strength", t, 150);
            ImGui::PushID("scanline_strength");
            int pct = launcher_model_scanline_strength_pct(m);
            ImGui::SetNextItemWidth(150);
            // AlwaysClamp also limits numbers typed into the slider, so the setter gets 1 to 100.
            // It is called just when the value changes.
            if (ImGui::SliderInt("##scanline_strength", &pct, 1, 100, "%d%%", ImGuiSliderFlags_AlwaysClamp))
                launcher_model_set_scanline_strength_pct(m, pct);
            ImGui::PopID();
        }
    }
    // In this layout the thread options are limited to the PSX; the function still checks for
    // itself whether they are offered.
    if (m->system_name && std::strcmp(m->system_name, "psx") == 0) draw_render_pipeline(m, t);
    // Interpolation needs a renderer other than number 0, so the row disappears with that one even
    // if the game offers it. The target rate follows just while interpolation is on.
    if (m->frame_interp_offered && m->settings.renderer != 0) {
        if (checkbox_row("Frame interpolation", "##fi", t, m->settings.frame_interp)) launcher_model_toggle_frame_interp(m);
        if (m->settings.frame_interp)
            cycle_row(m, t, "Presentation target", [](LauncherModel* x) { launcher_model_cycle_interp_fps(x); },
                      launcher_model_interp_fps_label);
    }
    if (m->vsync_offered && !draw_vsync_overridden_row(m, t)) {
        const float w = vsync_combo_w(t);
        row_label_right("VSync", t, w);
        ImGui::SetNextItemWidth(w);
        if (ImGui::BeginCombo("##vsync_mode", launcher_i18n_text(launcher_model_vsync_label(m)))) {
            // The stored values are not in menu order: Off is 2 and On is 1. The comparison and
            // the setter use the value, so the entries can be moved freely.
            const SettingsChoice modes[] = {{2, "Off"}, {1, "On"}, {3, "Adaptive"}, {4, "VRR"}};
            const bool psx = m->profile && m->profile->is_psx();
            // The test on the left comes first, so the VRR entry is not even drawn outside the
            // PSX.
            for (const SettingsChoice& c : modes)
                if ((c.value != 4 || psx) && ImGui::Selectable(launcher_i18n_text(c.label), m->settings.vsync == c.value))
                    launcher_model_set_vsync(m, c.value);
            ImGui::EndCombo();
        }
        tooltip((std::string(kVsyncTip) +
                 "Adaptive: vsync while the game keeps up, immediate when it drops below the refresh rate.\n" +
                 kVsyncPacingTip)
                    .c_str());
    }
    toggle_row(m, t, m->skip_fmv_offered, "Skip FMVs", "##skipfmv", m->settings.skip_fmv, launcher_model_toggle_skip_fmv);
    if (m->rewind_offered) {
        toggle_row(m, t, true, "Rewind", "##rewind_enabled", m->settings.rewind_enabled,
                   launcher_model_toggle_rewind_enabled,
                   "Preview earlier moments and continue from one (F8, or Select+R3).\nTurning rewind off clears the "
                   "stored history.");
        // Depth and interval stay visible while rewind is off, greyed out but with their tooltips.
        ImGui::BeginDisabled(!m->settings.rewind_enabled);
        cycle_row(m, t, "Rewind buffer", launcher_model_cycle_rewind_depth, launcher_model_rewind_depth_label,
                  "How many local rewind snapshots to keep (50 / 100 / 150 / 200).\nKeeping more history uses more "
                  "memory.\nTakes effect on the next launch.");
        cycle_row(m, t, "Rewind interval", launcher_model_cycle_rewind_interval, launcher_model_rewind_interval_label,
                  "Frames between rewind snapshots (1 / 4 / 8 / 12 / 15).\nSmaller intervals give finer control when "
                  "choosing a moment.\nTakes effect on the next launch.");
        ImGui::EndDisabled();
    }
    run_ahead_row(m, t);
    if (m->hd_pack_offered) {
        bool on = m->settings.hd_pack != 0;
        if (ImGui::Checkbox(launcher_i18n_text("HD textures"), &on)) launcher_model_toggle_hdpack(m);
        ImGui::SameLine(0, 14);
        const char* dir = m->settings.hd_pack_dir;
        // Shows just the folder's own name, unlike the short layout, and offers no button to pick
        // another here. The full path is in the tooltip.
        const std::string tail = dir[0] ? folder_tail(dir) : launcher_i18n_text("(none selected)");
        muted(t, shorten_left(tail, ImGui::GetContentRegionAvail().x).c_str());
        if (dir[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", dir);
    }
}

// --- Audio, input, system ---

void draw_audio_controls(LauncherModel* m, const LauncherTheme& t)
{
    eyebrow_tracked(launcher_i18n_text("AUDIO"));
    // Hidden when the profile fixes the sample rate. Without a profile the row is shown.
    if (!(m->profile && m->profile->fixed_sample_rate)) {
        cycle_row(m, t, "Sample rate", [](LauncherModel* x) { launcher_model_cycle_freq(x); }, launcher_model_freq_label,
                  "Choose the host audio output sample rate. Game and music speed stay unchanged.");
    }
    // The value field fills the control width left by the two buttons.
    const float field = g_psx_compact_settings ? std::max(58.0f, settings_fit_w("Volume", t, 0, false) - 64 - 12) : 58.0f;
    row_label_right("Volume", t, 32 + 6 + field + 6 + 32);
    ImGui::PushID("vol");
    ImGui::PushID("minus");
    // Moves in steps of 5. No limit is applied here.
    if (ImGui::Button("-##glyph", ImVec2(32, 30))) launcher_model_volume_delta(m, -5);
    ImGui::PopID();
    ImGui::SameLine(0, 6);
    char text[16];
    std::snprintf(text, sizeof text, "%d%s", m->settings.volume, "%");
    const float tw = ImGui::CalcTextSize(text).x;
    const float x = ImGui::GetCursorPosX();
    // Centres the number in the field: a text 30 wide in a field of 58 starts 14 to the right.
    // Rounding down keeps the offset a whole number.
    ImGui::SetCursorPosX(x + std::floor((field - tw) / 2));
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(text);
    ImGui::SameLine(0, 0);
    // Measured from the field's start and not from the end of the text, so the plus button stays
    // put when the volume goes from two digits to three.
    ImGui::SetCursorPosX(x + field + 6);
    ImGui::PushID("plus");
    if (ImGui::Button("+##glyph", ImVec2(32, 30))) launcher_model_volume_delta(m, 5);
    tooltip("Adjust the game's output volume.");
    ImGui::PopID();
    ImGui::PopID();
    if (m->audio_device_count > 0) {
        ImGui::AlignTextToFramePadding();
        muted(t, launcher_i18n_text("Output device"));
        ImGui::SameLine(0, 16);
        ImGui::SetNextItemWidth(-1);
        if (ImGui::BeginCombo("##audiodev", launcher_i18n_text(launcher_model_audio_device_label(m)))) {
            // An empty stored name stands for the system default, and picking this entry passes
            // null to the setter.
            if (ImGui::Selectable(launcher_i18n_text("(system default)"), !m->settings.audio_device[0]))
                launcher_model_set_audio_device(m, nullptr);
            for (int i = 0; i < m->audio_device_count; ++i) {
                const char* d = m->audio_devices[i];
                if (!d || !*d) continue;
                // Two devices may carry the same name, so the index keeps them apart for ImGui.
                // Names are shown untranslated, being no words of the launcher.
                ImGui::PushID(i);
                if (ImGui::Selectable(d, std::strcmp(d, m->settings.audio_device) == 0)) launcher_model_set_audio_device(m, d);
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
    }
    if (m->spu_hq_offered) {
        if (checkbox_row("High-quality SPU", "##spuhq", t, m->settings.spu_hq)) launcher_model_toggle_spu_hq(m);
        tooltip("Enhance supported SPU voices after verification. CD/XA movie audio immediately uses the full original "
                "mix; other unsupported mixes fall back after verification. No extra delay is added.");
    }
    if (m->msu1_offered) {
        // A local copy for ImGui to flip; the change itself is made by the model's toggle.
        bool on = m->settings.msu1_enabled != 0;
        if (ImGui::Checkbox(launcher_i18n_text("Enable MSU-1 music"), &on)) launcher_model_toggle_msu1(m);
        // The hint is optional. Its text comes from the game and is shown as it stands, wrapped at
        // 360.
        if (m->msu1_hint && *m->msu1_hint) {
            ImGui::SameLine(0, 6);
            ImGui::TextColored(kvt_v4(t.accent), "(?)");
            if (ImGui::IsItemHovered()) {
                ImGui::BeginTooltip();
                ImGui::PushTextWrapPos(360);
                ImGui::TextUnformatted(m->msu1_hint);
                ImGui::PopTextWrapPos();
                ImGui::EndTooltip();
            }
        }
        folder_browse(m, t, "msu1", m->settings.msu1_dir, "Select MSU-1 music folder", launcher_model_set_msu1_dir);
    }
    if (m->language_count > 0) {
        ImGui::Dummy(ImVec2(0, 6));
        eyebrow_tracked(launcher_i18n_text("LOCALIZATION"));
        cycle_row(m, t, "Language", launcher_model_cycle_language, launcher_model_language_label);
    }
}

void draw_input_controls(LauncherModel* m, const LauncherTheme& t)
{
    eyebrow_tracked(launcher_i18n_text("INPUT"));
    // Set until the first visible box is drawn, so spacing goes between boxes and never above the
    // first, whichever of them are available.
    bool first = true;
    // Draws one option, or nothing when it is not available. The toggle runs just when the box has
    // really changed, and a null tip means no tooltip. The label doubles as the ImGui identity, so
    // labels must differ.
    auto box = [&](const char* label, bool shown, bool state, void (*toggle)(LauncherModel*), const char* tip) {
        if (!shown) return;
        if (!first) ImGui::Dummy(ImVec2(0, t.space_s));
        first = false;
        bool v = state;
        if (ImGui::Checkbox(launcher_i18n_text(label), &v) && v != state) toggle(m);
        if (tip && ImGui::IsItemHovered()) {
            ImGui::BeginTooltip();
            ImGui::PushTextWrapPos(320);
            ImGui::TextUnformatted(launcher_i18n_text(tip));
            ImGui::PopTextWrapPos();
            ImGui::EndTooltip();
        }
    };
    box("Multitap", launcher_model_multitap_available(m), launcher_model_multitap_enabled(m), launcher_model_toggle_multitap,
        "Enable SCPH-1070 multitap for 3+ player seats. Off limits Play Local to two native controller ports. Netplay "
        "lobbies with 3 or more players always use multitap.");
    box("Multitap analog (hack)", launcher_model_multitap_analog_available(m), launcher_model_multitap_analog_enabled(m),
        launcher_model_toggle_multitap_analog,
        "Allow DualShock sticks on multitap tap seats (not faithful \xE2\x80\x94 many titles expect digital taps). Saved to "
        "game.toml / settings. Netplay hosts can enforce this for the lobby.");
    box("Virtual Stylus", launcher_model_virtual_stylus_available(m), launcher_model_virtual_stylus_enabled(m),
        launcher_model_toggle_virtual_stylus, nullptr);
}

// Opens the file picker for a BIOS with the game's own patterns, title and start folder where
// given. The system page passes false for in_wizard, which is handed on unchanged in the request.
// Choosing a file sends it to the model as a request; a null path does nothing.
void request_bios_picker(LauncherModel* m, const char* title, bool in_wizard)
{
    PickRequest r;
    r.kind = 0;
    r.title = title && *title ? title : "Select BIOS file";
    // A null pattern array ends the loop at once, and null entries in it are skipped.
    for (int i = 0; m->bios_picker_patterns && i < m->bios_picker_pattern_count; ++i)
        if (m->bios_picker_patterns[i]) r.patterns.push_back(m->bios_picker_patterns[i]);
    // Without a usable pattern the picker falls back to .bin and .rom, and the label changes with
    // them so that it names what is really filtered.
    if (!r.patterns.empty()) {
        r.pattern_label = m->bios_picker_label ? m->bios_picker_label : "BIOS image";
    } else {
        r.patterns = {"*.bin", "*.rom"};
        r.pattern_label = "BIOS image (.bin .rom)";
    }
    r.start_path = bios_pick_start(m);
    r.in_wizard = in_wizard;
    r.on_pick = [m](const char* p) {
        if (p) launcher_model_request_bios_path(m, p);
    };
    ui_pick(m, std::move(r));
}

void draw_system_controls(LauncherModel* m, const LauncherTheme& t)
{
    eyebrow_tracked(launcher_i18n_text("SYSTEM"));
    // Popped at the very end, so an early return in between would leave the padding on for the
    // rest of the frame.
    ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(14, 8));
    const char* bios = m->settings.bios_path;
    // Without a profile the name is empty, so both the GBA and the PSX branches are off.
    const char* system = m->profile ? m->profile->platform_id : "";
    const bool psx = m->profile && m->profile->is_psx();
    const bool gba = std::strcmp(system, "gba") == 0;
    // The label's width plus the gap of 16 used after it. The buttons below the path are moved in
    // by this much to line up with the path.
    const float label_w = ImGui::CalcTextSize(launcher_i18n_text("BIOS")).x + 16;
    ImGui::AlignTextToFramePadding();
    muted(t, launcher_i18n_text("BIOS"));
    ImGui::SameLine(0, 16);
    // Places a button at the right edge of the current line, at least 8 after the text. The width
    // given here must match the one subtracted when the path was shortened, or the two would not
    // fit together.
    auto right_button = [&](const char* label, float w) {
        ImGui::SameLine(0, 0);
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(8.0f, ImGui::GetContentRegionAvail().x - w));
        return ImGui::Button(launcher_i18n_text(label), ImVec2(w, 34));
    };
    if (m->bios_file_label) {
        // The game names the BIOS file it looks for by itself.
        const bool found = m->bios_ok != 0;
        // A chosen path is shown as such; otherwise the text says whether the game found its file
        // by itself.
        const char* shown = bios[0] ? bios : launcher_i18n_text(found ? "Found automatically" : "Not selected");
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(bios[0] ? t.text : t.text_muted));
        ImGui::TextUnformatted(shorten_left(shown, std::max(50.0f, ImGui::GetContentRegionAvail().x - 120 - 8)).c_str());
        ImGui::PopStyleColor();
        char title[160];
        std::snprintf(title, sizeof title, "Select %s", m->bios_file_label);
        if (right_button("Select BIOS...", 120)) request_bios_picker(m, title, false);
        // A file can be found and still be refused, so the status is green just when it was found
        // and neither flag is set.
        const bool rejected = m->bios_unusable || m->bios_crc_mismatch;
        char status[320];
        // The model's own message wins; without one the line is the file's label with "OK" or
        // "required".
        if (m->bios_message[0]) copy_str(status, sizeof status, m->bios_message);
        else std::snprintf(status, sizeof status, "%s %s", m->bios_file_label, launcher_i18n_text(found ? "OK" : "required"));
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(found && !rejected ? t.success : t.warning));
        ImGui::TextWrapped("%s", status);
        ImGui::PopStyleColor();
        if (bios[0]) {
            // An empty path is how the choice is withdrawn, here and for the other two reset
            // buttons below.
            if (ImGui::Button(launcher_i18n_text("Clear"), ImVec2(0, 34))) launcher_model_request_bios_path(m, "");
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip(launcher_i18n_text("Forget this file and look for %s automatically (beside the game, "
                                                     "then in bios/)."),
                                  m->bios_file_label);
        }
    } else {
        // What to show, in this order: the chosen file, the GBA's need for a retail BIOS, the
        // bundled OpenBIOS, or nothing selected. The GBA test comes before the bundled one, so its
        // requirement is what the user reads.
        const char* shown = bios[0]                              ? bios
                            : gba                                ? launcher_i18n_text("Retail GBA BIOS required")
                            : launcher_model_bundled_bios_offered(m) ? "OpenBIOS"
                                                                     : launcher_i18n_text("(none selected)");
        // The Browse button takes 96 and a gap of 8: with 400 free the path gets 296, and never
        // less than 50.
        const float room = std::max(50.0f, ImGui::GetContentRegionAvail().x - 96 - 8);
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(bios[0] ? t.text : t.text_muted));
        ImGui::TextUnformatted(shorten_left(shown, room).c_str());
        ImGui::PopStyleColor();
        // The line above may be shortened, so the tooltip gives the whole text.
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", shown);
        if (right_button("Browse", 96))
            request_bios_picker(m, gba ? "Select Game Boy Advance BIOS (gba_bios.bin)" : "Select BIOS file", false);
        if (psx && launcher_model_bundled_bios_offered(m)) {
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + label_w);
            // With no file chosen OpenBIOS is already in use, so the button is greyed out and its
            // tooltip says so.
            ImGui::BeginDisabled(!bios[0]);
            if (ImGui::Button(launcher_i18n_text("Use OpenBIOS"), ImVec2(0, 34))) launcher_model_request_bios_path(m, "");
            ImGui::EndDisabled();
            tooltip(bios[0] ? "Switch to bundled OpenBIOS (no rebuild)." : "OpenBIOS is already selected.");
        } else if (!psx && bios[0]) {
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + label_w);
            if (ImGui::Button(launcher_i18n_text("Clear"), ImVec2(0, 34))) launcher_model_request_bios_path(m, "");
            tooltip(gba ? "Remove this selection. A retail GBA BIOS is required before the game can launch."
                        : "Stop using this BIOS and go back to the one included with this build.");
        }
        // The message is shown just when one of the three problem flags is set, so a plain notice
        // for a good file stays hidden here.
        if (psx && m->bios_message[0] && (m->bios_unusable || m->bios_crc_mismatch || m->bios_needs_prepare)) {
            // A refused or doubtful file says why, and which BIOS PLAY runs meanwhile.
            ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.warning));
            ImGui::TextWrapped("%s", m->bios_message);
            ImGui::PopStyleColor();
            ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
            ImGui::TextWrapped(launcher_i18n_text("PLAY runs: %s"), bios[0] ? bios : "OpenBIOS");
            ImGui::PopStyleColor();
        }
    }
    if (m->pgo_optimize) {
        ImGui::Dummy(ImVec2(0, 14));
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
        ImGui::TextWrapped("%s", launcher_i18n_text("Train this PC on the intro FMV, then rebuild with profile-guided "
                                                    "optimization. Safe for rollback netplay \xE2\x80\x94 each peer may "
                                                    "optimize independently."));
        ImGui::PopStyleColor();
        ImGui::Dummy(ImVec2(0, 8));
        // A disc counts as chosen when there is a file with a known serial; "--" is treated as no
        // serial.
        const bool disc = m->has_file && m->disc_serial[0] && std::strcmp(m->disc_serial, "--") != 0;
        const bool enabled = disc && !m->job_running;
        ImGui::BeginDisabled(!enabled);
        if (ImGui::Button(launcher_i18n_text("Optimize FMV Playback"), ImVec2(0, 34))) launcher_model_request_pgo_optimize(m);
        ImGui::EndDisabled();
        // Names the reason for a greyed-out button. A running job is reported before a missing
        // disc, so with both the user reads about the job first.
        tooltip(enabled ? "Instrument \xE2\x86\x92 play intro (~3 min) \xE2\x86\x92 rebuild with PGO. Uses existing generated C "
                          "(no setup wizard)."
                : m->job_running ? "A build job is already running."
                                 : "Select a disc image first.");
    }
    ImGui::PopStyleVar();
}
