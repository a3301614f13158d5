// The Features view of the Mods page: every listed mod feature, grouped and
// sorted, with a switch each, and the selected feature's details.
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/bindings.h"
#include "launcher/shell/links.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

namespace {

// Draws the Features page from the provider's callbacks and reads the features again each frame,
// so the list held here is only a working copy. draw_mod_features is the way in: it checks the
// callbacks, draws the toolbar, gathers, filters and sorts the features, then draws the list on
// the left and the selected feature on the right. What must last between frames sits in the model:
// the selected provider index, the search text and mod_error, which carries success messages as
// well as failures. The toolbar runs before the features are read, so what it changes shows in the
// same frame.
constexpr const char* kFailed = "The mod operation failed.";
constexpr const char* kExperimentalNote =
    "Works, but has not been validated on this game. Expect rough edges, and turn it off if something looks wrong.";
constexpr const char* kDeveloperNote =
    "A work-in-progress instrument rather than a player feature. Released builds do not include it -- you are seeing "
    "it because this is a local build.";

// Keeps the provider's index beside the copied feature, because sorting and filtering change the
// position in the list while the selection in the model is stored as a provider index.
struct ModFeatureListItem {
    int index;
    TolvikLauncherCModFeature feature;
};

// Gate for the whole page: once this holds, the code below calls these callbacks without testing
// them again. Callbacks left out here, such as install, error, feature_set_quick and the
// diagnostic pair, are optional and are tested where they are used.
bool feature_capable(const TolvikLauncherCModProvider* p)
{
    return p && p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable &&
           p->feature_set_option;
}

std::string lower(std::string s)
{
    // The cast matters because std::tolower is undefined for negative values other than EOF, which
    // a plain char can hold for bytes of 0x80 and above. Folding works byte by byte, so it is no
    // full Unicode case folding.
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Needs a non-null provider. A null or empty extension falls back to the default, so the result
// can be put straight into the button text and the file pattern.
const char* package_extension(const TolvikLauncherCModProvider* p)
{
    return p->package_extension && *p->package_extension ? p->package_extension : ".psxmod";
}

const char* package_label(const TolvikLauncherCModProvider* p)
{
    return p->package_file_description && *p->package_file_description ? p->package_file_description
                                                                        : "Lumivane mod package (.psxmod)";
}

// Draws nothing for a channel other than 1 or 2 and leaves the cursor where it was. That is why
// callers repeat the channel test before they add a SameLine around it. The list uses the short
// form and the details the long one, with the same tooltip for both.
void badge(const TolvikLauncherCModFeature& f, const LauncherTheme& t, bool long_name)
{
    if (f.channel != 1 && f.channel != 2) return;
    const bool exp = f.channel == 1;
    ImGui::TextColored(kvt_v4(exp ? t.warning : t.accent), "%s",
                       launcher_i18n_text(long_name ? (exp ? "EXPERIMENTAL" : "DEVELOPER") : (exp ? "EXP" : "DEV")));
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s\n%s", launcher_i18n_text(exp ? "EXPERIMENTAL" : "DEVELOPER"),
                          launcher_i18n_text(exp ? kExperimentalNote : kDeveloperNote));
}

// Joins the searchable fields with spaces into one string, so a hit in one of them is enough. The
// channel name is added in its translated form, which lets the player search for the word the page
// displays.
std::string feature_search_text(const TolvikLauncherCModFeature& f)
{
    std::string s = std::string(f.name) + " " + f.id + " " + f.group + " " + f.author + " " + f.description + " " +
                    f.package_name + " " + f.package_id + " " + f.note;
    if (f.channel == 1) s += std::string(" ") + launcher_i18n_text("EXPERIMENTAL");
    if (f.channel == 2) s += std::string(" ") + launcher_i18n_text("DEVELOPER");
    return s;
}

// Switches off the enabled features in two passes: read them all, then disable one by one. With A,
// B and C enabled and C refusing, B and then A are switched on again and the reason for C's
// refusal is shown.
void disable_all(LauncherModel* m)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    // A negative count is raised to zero first, since converting it to size_t would ask for an
    // enormous vector. The vector is not resized afterwards, so the pointers kept in done stay
    // valid.
    std::vector<TolvikLauncherCModFeature> all(size_t(std::max(0, p->feature_count(p->user))));
    for (size_t i = 0; i < all.size(); ++i)
        if (!p->feature_get(p->user, int(i), &all[i])) {
            // A failed read stops here, before anything has been switched off, so there is nothing
            // to undo.
            mod_note_error(m);
            return;
        }
    std::vector<const TolvikLauncherCModFeature*> done;
    for (const TolvikLauncherCModFeature& f : all) {
        // Built-in packages and concealed features keep their state. The player does not see them
        // in this list and could not switch them back on here.
        if (!f.enabled || mod_package_builtin(f.package_id) || launcher_mod_feature_concealed(p, &f)) continue;
        if (p->feature_enable(p->user, f.package_id, f.id, 0)) {
            done.push_back(&f);
            continue;
        }
        const char* e = p->error ? p->error(p->user) : nullptr;
        // The reason is copied before the rollback, because the rollback calls the same provider
        // and its error text may change or move during those calls.
        const std::string reason = e && *e ? e : "";
        // All or nothing: what was switched off goes back on.
        for (auto it = done.rbegin(); it != done.rend(); ++it) p->feature_enable(p->user, (*it)->package_id, (*it)->id, 1);
        if (!reason.empty()) copy_str(m->mod_error, sizeof m->mod_error, reason.c_str());
        else mod_note_error(m);
        return;
    }
    // Reached only when no feature refused, so the BIOS state is refreshed once for the final
    // selection and not after each single switch.
    mod_refresh_bios(m);
    copy_str(m->mod_error, sizeof m->mod_error, launcher_i18n_text("All mod features disabled. Changes apply on PLAY."));
}

void draw_toolbar(LauncherModel* m, const LauncherTheme& t)
{
    draw_mod_install_button(m);
    ImGui::SameLine();
    if (ImGui::Button(launcher_i18n_text("Disable all"))) disable_all(m);
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", launcher_i18n_text("Disable every installed mod feature"));
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300);
    ImGui::InputTextWithHint("##mod_search", launcher_i18n_text("Search features, groups, packages..."), m->mod_search,
                             sizeof m->mod_search);
    // The same line shows confirmations and errors, both in the warning colour. It stays until
    // something overwrites or clears mod_error.
    if (m->mod_error[0]) {
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.warning));
        ImGui::TextWrapped("%s", m->mod_error);
        ImGui::PopStyleColor();
    }
}

void draw_feature_row(LauncherModel* m, const LauncherTheme& t, const ModFeatureListItem& item)
{
    const TolvikLauncherCModFeature& f = item.feature;
    // Both ids go on the stack because the checkbox label is the same in all rows, and two
    // packages may use the same feature id. Without them ImGui would mix up the rows' widgets. The
    // two PopID calls at the end must match.
    ImGui::PushID(f.package_id);
    ImGui::PushID(f.id);
    // ImGui flips this local copy only. The change itself goes through change_mod_feature, and the
    // row shows the provider's answer when the features are read again.
    bool on = f.enabled != 0;
    if (ImGui::Checkbox("##enabled", &on)) change_mod_feature(m, f, on);
    if (ImGui::IsItemHovered())
        ImGui::SetTooltip("%s %s\n%s%s%s", launcher_i18n_text(f.enabled ? "Disable" : "Enable"), f.name, f.description,
                          f.has_note ? "\n" : "", f.has_note ? f.note : "");
    if (f.has_note) {
        ImGui::SameLine();
        ImGui::TextColored(kvt_v4(t.warning), "!");
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", f.note);
    }
    if (f.channel == 1 || f.channel == 2) {
        ImGui::SameLine();
        badge(f, t, false);
    }
    ImGui::SameLine();
    char row[400];
    // Name on the first line, package and version on the second; the package id stands in for a
    // missing package name. Overlong text is cut to fit the buffer.
    std::snprintf(row, sizeof row, "%s\n%s%s%s", f.name, f.package_name[0] ? f.package_name : f.package_id,
                  f.package_version[0] ? "  " : "", f.package_version);
    if (ImGui::Selectable(row, item.index == m->mod_feature_index, 0, ImVec2(0, 44))) m->mod_feature_index = item.index;
    ImGui::PopID();
    ImGui::PopID();
}

void draw_feature_detail(LauncherModel* m, const LauncherTheme& t, const TolvikLauncherCModFeature& f)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    ImGui::TextColored(kvt_v4(t.accent), "%s", f.name);
    // The quick switch needs both the launcher's setting and a provider that can store it. A
    // refused change is only reported; the box returns to the provider's value with the next read.
    if (m->quick_controls && p->feature_set_quick) {
        bool quick = f.quick != 0;
        if (ImGui::Checkbox(launcher_i18n_text("Show in Quick Mods"), &quick) &&
            !p->feature_set_quick(p->user, f.package_id, f.id, quick ? 1 : 0))
            mod_note_error(m);
        ImGui::SameLine();
    }
    badge(f, t, true);
    if (f.channel == 1 || f.channel == 2) ImGui::SameLine();
    if (f.group[0]) ImGui::TextColored(kvt_v4(t.text_muted), "%s", f.group);
    else ImGui::NewLine();
    ImGui::TextColored(kvt_v4(t.text_muted), "%s %s%s%s", launcher_i18n_text("From"),
                       f.package_name[0] ? f.package_name : f.package_id, f.package_version[0] ? " " : "",
                       f.package_version);
    if (f.author[0]) draw_linkified_mod_author(f.author, f.author_links, f.author_link_count, t);
    if (f.source_url[0]) draw_mod_source_link(f.source_name, f.source_url, t);
    if (f.channel == 1 || f.channel == 2) {
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(f.channel == 1 ? t.warning : t.accent));
        ImGui::TextWrapped("%s", launcher_i18n_text(f.channel == 1 ? kExperimentalNote : kDeveloperNote));
        ImGui::PopStyleColor();
    }
    if (f.description[0]) ImGui::TextWrapped("%s", f.description);
    if (f.camera) {
        ImGui::Separator();
        ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text("3D camera controls"));
        // The button to the bindings is offered only while the feature is enabled; otherwise the
        // text tells the player to enable it first.
        if (f.enabled) {
            ImGui::TextWrapped("%s", launcher_i18n_text("This mod adds live camera input. Review the current right-stick "
                                                        "and keyboard bindings before playing."));
            if (ImGui::Button(launcher_i18n_text("Review Camera Bindings"))) launcher_model_open_config(m, 0);
        } else {
            ImGui::TextWrapped("%s", launcher_i18n_text("Enable this feature to expose its camera bindings on the "
                                                        "Controller page."));
        }
    }
    draw_mod_feature_files(m, t, f);
    draw_mod_feature_diagnostics(p, t, f);
    if (f.option_count > 0) {
        ImGui::Separator();
        std::string section;
        for (int j = 0; j < f.option_count; ++j) {
            TolvikLauncherCModOption o{};
            if (!p->feature_option_get(p->user, f.package_id, f.id, j, &o)) continue;
            // A heading is drawn whenever the group differs from that of the option before, so the
            // provider's order counts. Groups A, A, B, A give three headings, with A appearing
            // twice.
            if (section != o.group) {
                section = o.group;
                ImGui::TextColored(kvt_v4(t.eyebrow), "%s", o.group[0] ? o.group : launcher_i18n_text("Configuration"));
                ImGui::Separator();
            }
            draw_mod_feature_option(m, f, o);
        }
    }
}

}  // namespace

void draw_mod_install_button(LauncherModel* m)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    char install[64];
    std::snprintf(install, sizeof install, "%s %s", launcher_i18n_text("Install"), package_extension(p));
    if (!ImGui::Button(install)) return;
    ui_pick_file(m, "Install Mod Package", {std::string("*") + package_extension(p)}, package_label(p),
                 [m, p](const char* path) {
                     if (!path) return;
                     // A provider without an install callback takes the same path as a failed
                     // installation.
                     if (p->install && p->install(p->user, path))
                         copy_str(m->mod_error, sizeof m->mod_error,
                                  launcher_i18n_text("Package installed. Changes apply when you press PLAY."));
                     else mod_note_error(m);
                 });
}

// An empty or null needle matches everything. Otherwise it is a plain substring test without
// regard to ASCII case: "hud" matches "Wide HUD", but "hud wide" does not, as the words are not
// searched separately.
bool mod_search_matches(const std::string& haystack, const char* needle)
{
    if (!needle || !*needle) return true;
    return lower(haystack).find(lower(needle)) != std::string::npos;
}

// Compares group, name, package id and feature id in that order, and the first difference decides.
// Equal features return false, as the standard sorts require. Group must stay the first key,
// because draw_mod_features forms its headers from neighbouring items with equal groups.
bool mod_feature_less(const TolvikLauncherCModFeature& a, const TolvikLauncherCModFeature& b)
{
    // The plus turns each lambda into a plain function pointer. Lambdas have distinct types, and a
    // braced list in a range-for needs a single one.
    for (auto pick : {+[](const TolvikLauncherCModFeature& f) { return f.group; },
                      +[](const TolvikLauncherCModFeature& f) { return f.name; },
                      +[](const TolvikLauncherCModFeature& f) { return f.package_id; },
                      +[](const TolvikLauncherCModFeature& f) { return f.id; }}) {
        const int c = std::strcmp(pick(a), pick(b));
        if (c != 0) return c < 0;
    }
    return false;
}

void draw_mod_source_link(const char* label, const char* url, const LauncherTheme& t)
{
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Source: "));
    ImGui::SameLine(0, 0);
    launcher_text_link(label && *label ? label : launcher_i18n_text("Project page"), url);
}

// Walks the author text from left to right, turning known names into links and leaving the rest as
// muted text. For "Red & Blue" with links for both, it draws Red, moves to position 3, draws " & "
// as text, then Blue at 6, and ends at 10.
void draw_linkified_mod_author(const char* author, const TolvikLauncherCModAuthorLink* links, int count,
                               const LauncherTheme& t)
{
    if (!author || !*author) return;
    const ImVec4 muted = kvt_v4(t.text_muted);
    ImGui::TextColored(muted, "%s", launcher_i18n_text("by: "));
    const std::string text = author;
    size_t at = 0;
    // Limits the loop to at most eight entries of the links array, whatever the caller passes; a
    // negative count means no links.
    count = std::clamp(count, 0, 8);
    while (at < text.size()) {
        size_t best = std::string::npos;
        int which = -1;
        for (int i = 0; i < count; ++i) {
            // An empty name must be skipped: it would be found at the current position with length
            // zero, and the outer loop would never advance.
            if (!links[i].name[0] || !links[i].url[0]) continue;
            const size_t found = text.find(links[i].name, at);
            // The earliest name wins, and on a tie the link listed first. A name that is not found
            // gives npos, which is never smaller than best.
            if (found < best) {
                best = found;
                which = i;
            }
        }
        ImGui::SameLine(0, 0);
        if (which < 0) {
            ImGui::TextColored(muted, "%s", text.c_str() + at);
            break;
        }
        if (best > at) {
            ImGui::TextColored(muted, "%s", text.substr(at, best - at).c_str());
            ImGui::SameLine(0, 0);
        }
        launcher_text_link(links[which].name, links[which].url);
        at = best + std::strlen(links[which].name);
    }
}

void draw_mod_feature_diagnostics(const TolvikLauncherCModProvider* p, const LauncherTheme& t,
                                  const TolvikLauncherCModFeature& f)
{
    if (f.note[0]) {
        // A note is shown even when has_note is zero, but then muted; the flag decides whether it
        // counts as a warning.
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(f.has_note ? t.warning : t.text_muted));
        ImGui::TextWrapped("%s", f.note);
        ImGui::PopStyleColor();
    }
    if (!p || !p->diagnostic_count || !p->diagnostic_get) return;
    const int n = p->diagnostic_count(p->user, f.package_id, f.id);
    if (n < 1) return;
    ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text("Validation"));
    ImGui::Separator();
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModDiagnostic d{};
        if (!p->diagnostic_get(p->user, f.package_id, f.id, i, &d)) continue;
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(d.severity == 2 ? t.warning : t.text_muted));
        ImGui::TextWrapped("%s", d.message);
        ImGui::PopStyleColor();
        if (d.subject[0]) ImGui::TextColored(kvt_v4(t.text_muted), "Resource: %s", d.subject);
        if (d.other_feature[0])
            ImGui::TextColored(kvt_v4(t.text_muted), "Also involved: %s%s%s", d.other_package,
                               d.other_package[0] && d.other_feature[0] ? " / " : "", d.other_feature);
    }
}

void draw_mod_features(LauncherModel* m, const LauncherTheme& t)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (!feature_capable(p)) return;
    draw_toolbar(m, t);

    const int count = p->feature_count(p->user);
    // Pulls the selection back when features have gone away. With no features left it becomes -1,
    // which the detail pane tests for.
    if (m->mod_feature_index > count - 1) m->mod_feature_index = count - 1;
    std::vector<ModFeatureListItem> items;
    int listed = 0, first_listed = -1;
    bool selected_listed = false;
    for (int i = 0; i < count; ++i) {
        ModFeatureListItem item{i, {}};
        if (!p->feature_get(p->user, i, &item.feature)) continue;
        if (!launcher_mod_feature_listed(p, &item.feature) || mod_package_builtin(item.feature.package_id)) continue;
        ++listed;
        if (first_listed < 0) first_listed = i;
        // Recorded before the search filter, so typing in the search box does not move the
        // selection away from a feature that is merely filtered out.
        if (i == m->mod_feature_index) selected_listed = true;
        if (m->mod_search[0] && !mod_search_matches(feature_search_text(item.feature), m->mod_search)) continue;
        items.push_back(item);
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const ModFeatureListItem& a, const ModFeatureListItem& b) { return mod_feature_less(a.feature, b.feature); });
    // Only a selection that is no longer listed is replaced: by the first visible row after
    // sorting, or by the first listed feature when the search hides them all.
    if (listed > 0 && !selected_listed) m->mod_feature_index = items.empty() ? first_listed : items.front().index;

    const float height = ImGui::GetContentRegionAvail().y;
    if (ImGui::BeginChild("##mod_feature_list", ImVec2(330, height), true)) {
        if (items.empty())
            ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                               launcher_i18n_text(listed == 0 ? "No mod features installed." : "No matching features."));
        size_t i = 0;
        while (i < items.size()) {
            const char* group = items[i].feature.group;
            size_t end = i;
            while (end < items.size() && std::strcmp(items[end].feature.group, group) == 0) ++end;
            std::string header = group[0] ? std::string(group) : std::string(launcher_i18n_text("General")) + "##general";
            // During a search the groups are forced open, so that matches do not stay hidden under
            // a header the player had collapsed.
            if (m->mod_search[0]) ImGui::SetNextItemOpen(true);
            if (ImGui::CollapsingHeader(header.c_str(), ImGuiTreeNodeFlags_DefaultOpen))
                for (size_t k = i; k < end; ++k) draw_feature_row(m, t, items[k]);
            i = end;
        }
    }
    // ImGui wants EndChild after BeginChild even when that returned false, so this stays outside
    // the if. The same holds for the detail pane.
    ImGui::EndChild();
    ImGui::SameLine();
    if (ImGui::BeginChild("##mod_feature_detail", ImVec2(0, height), true)) {
        TolvikLauncherCModFeature f{};
        // The feature is read again and not taken from items, because a click in the list may have
        // changed the selection or the feature's state during this frame. The listing tests are
        // repeated for the same reason.
        const bool shown = listed > 0 && m->mod_feature_index >= 0 &&
                           p->feature_get(p->user, m->mod_feature_index, &f) && launcher_mod_feature_listed(p, &f) &&
                           !mod_package_builtin(f.package_id);
        if (shown) draw_feature_detail(m, t, f);
        else ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Install or select a feature to configure it."));
    }
    ImGui::EndChild();
}
