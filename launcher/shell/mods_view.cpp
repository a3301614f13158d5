// The Mods page: the ROM patch section, the notice about packages that failed
// to load, the choice between the Features view and the installed packages,
// and the packages view with details, rollback, removal and options.
#include <imgui.h>

#include <string>

#include "launcher/shell/mod_options.h"
#include "launcher/shell/settings_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

namespace {

bool feature_capable(const TolvikLauncherCModProvider* p)
{
    // A provider that lacks one of these five callbacks gets the packages view with its enable box
    // and options, because draw_mods_page then forces that tab.
    return p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable && p->feature_set_option;
}

void draw_rom_patch(LauncherModel* m, const LauncherTheme& t)
{
    if (ImGui::BeginChild("##rom_patch", ImVec2(0, 170), true)) {
        eyebrow_tracked(launcher_i18n_text("ROM PATCH"));
        // The checkbox edits a local copy; the stored setting changes through
        // launcher_model_toggle_rom_patch and is read back on the next frame.
        bool on = m->settings.rom_patch_apply != 0;
        if (ImGui::Checkbox(launcher_i18n_text("Enable ROM patch"), &on)) launcher_model_toggle_rom_patch(m);
        // Right-aligns the two buttons by reserving their widths and the gap: with 500 free and a
        // start position of 8, the first begins at 500 - 95 - 70 - 8 + 8 = 335.
        ImGui::SameLine(ImGui::GetContentRegionAvail().x - 95 - 70 - 8 + ImGui::GetCursorStartPos().x);
        // The callback keeps the model pointer, so the model must outlive the pick. A null path
        // leaves the current patch as it is.
        if (ImGui::Button(launcher_i18n_text("Browse..."), ImVec2(95, 28)))
            ui_pick_file(m, "Select ROM patch", {"*.ips", "*.ips32", "*.bps"}, "ROM patches", [m](const char* p) {
                if (p) launcher_model_set_rom_patch(m, p);
            });
        ImGui::SameLine(0, 8);
        ImGui::BeginDisabled(!m->settings.rom_patch_path[0]);
        if (ImGui::Button(launcher_i18n_text("Clear"), ImVec2(70, 28))) launcher_model_clear_rom_patch(m);
        ImGui::EndDisabled();
        const char* path = m->settings.rom_patch_path;
        const std::string shown =
            path[0] ? shorten_left(path, ImGui::GetContentRegionAvail().x) : launcher_i18n_text("No patch selected");
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", shown.c_str());
        // The hover test applies to the item drawn last, so it has to stay directly after the path
        // text.
        if (path[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", path);
        if (m->rom_patch_message[0]) ImGui::TextColored(kvt_v4(t.eyebrow), "%s", m->rom_patch_message);
    }
    // ImGui wants EndChild after each BeginChild, even one that returned false, so this stays
    // outside the if.
    ImGui::EndChild();
}

void draw_load_errors(const TolvikLauncherCModProvider* p, const LauncherTheme& t)
{
    if (!p->load_failure_count || !p->load_failure_get) return;
    const int n = p->load_failure_count(p->user);
    if (n <= 0) return;
    char header[96];
    // The translated text is used as the format, so each translation must keep exactly one %d.
    // ImGui takes the header's identity from this label, so a changed count gives a new header
    // that starts open.
    std::snprintf(header, sizeof header,
                  launcher_i18n_text(n == 1 ? "%d mod package could not be loaded" : "%d mod packages could not be loaded"), n);
    if (ImGui::CollapsingHeader(header, ImGuiTreeNodeFlags_DefaultOpen)) {
        ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                           launcher_i18n_text("These are not installed. Fix the manifest and restart, or run: psxmod "
                                              "validate <path>"));
        for (int i = 0; i < n; ++i) {
            TolvikLauncherCModDiagnostic d{};
            if (!p->load_failure_get(p->user, i, &d)) continue;
            ImGui::TextColored(kvt_v4(t.warning), "%s", d.subject);
            if (d.message[0]) ImGui::TextWrapped("%s", d.message);
        }
        ImGui::Spacing();
    }
    ImGui::Separator();
    ImGui::Spacing();
}

bool package_shown(const TolvikLauncherCModProvider* p, const TolvikLauncherCModPackage& pkg)
{
    // The list and the detail pane both use this test, so a package left out of one is left out of
    // the other.
    return launcher_mod_package_listed(p, pkg.id) && !mod_package_builtin(pkg.id);
}

void draw_package_options(LauncherModel* m, const LauncherTheme& t, const TolvikLauncherCModPackage& pkg)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (!p->option_get) return;
    std::string section;
    for (int i = 0; i < pkg.option_count; ++i) {
        TolvikLauncherCModOption o{};
        if (!p->option_get(p->user, pkg.id, i, &o)) continue;
        if (m->mod_search[0]) {
            // The option is matched by putting its text into a copy of the package: label as name,
            // description and group as description. The id and author stay the package's own and
            // are searched too.
            TolvikLauncherCModPackage probe = pkg;
            copy_str(probe.name, sizeof probe.name, o.label);
            copy_str(probe.description, sizeof probe.description, (std::string(o.description) + " " + o.group).c_str());
            if (!mod_text_matches(m->mod_search, &probe)) continue;
        }
        // A heading starts where the group differs from that of the option drawn before. The i ==
        // 0 test gives a first option without a group its General heading, since section also
        // starts empty. Options of one group must come in sequence, or their heading repeats.
        if (section != o.group || i == 0) {
            section = o.group;
            ImGui::Spacing();
            ImGui::TextColored(kvt_v4(t.eyebrow), "%s", o.group[0] ? o.group : launcher_i18n_text("General"));
            ImGui::Separator();
        }
        draw_mod_package_option(m, pkg, o);
    }
}

void draw_package_detail(LauncherModel* m, const LauncherTheme& t, const TolvikLauncherCModPackage& pkg, bool features)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    ImGui::TextColored(kvt_v4(t.accent), "%s", pkg.name);
    ImGui::SameLine();
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", pkg.version);
    if (pkg.author[0]) draw_linkified_mod_author(pkg.author, pkg.author_links, pkg.author_link_count, t);
    if (pkg.description[0]) ImGui::TextWrapped("%s", pkg.description);
    if (pkg.source_url[0]) draw_mod_source_link(pkg.source_name, pkg.source_url, t);
    if (pkg.license[0]) ImGui::TextColored(kvt_v4(t.text_muted), "License: %s", pkg.license);
    // Tracks whether a control already stands on this line, so the version box and the Remove
    // button know whether to join it.
    bool row = false;
    if (!features) {
        bool on = pkg.enabled != 0;
        if (ImGui::Checkbox(launcher_i18n_text("Enabled"), &on)) {
            // A missing callback counts as a refusal. The checkbox works on a copy, so after a
            // failure it shows the provider's own state again on the next frame.
            if (!p->enable || !p->enable(p->user, pkg.id, on ? 1 : 0)) mod_note_error(m);
            mod_refresh_bios(m);
        }
        row = true;
    }
    // Zero unless all three version callbacks exist, so the code below can call them unchecked. A
    // single version shows no box, as there is nothing to roll back to.
    const int versions = p->version_count && p->version_get && p->select ? p->version_count(p->user, pkg.id) : 0;
    if (versions >= 2) {
        if (row) ImGui::SameLine();
        ImGui::SetNextItemWidth(170);
        if (ImGui::BeginCombo("##mod_version", pkg.version)) {
            for (int i = 0; i < versions; ++i) {
                TolvikLauncherCModVersion v{};
                if (!p->version_get(p->user, pkg.id, i, &v)) continue;
                ImGui::PushID(i);
                if (ImGui::Selectable(v.version, v.selected != 0) && !p->select(p->user, pkg.id, v.version))
                    mod_note_error(m);
                if (v.selected) ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", launcher_i18n_text("Select an installed version (rollback)"));
        row = true;
    }
    if (pkg.removable && p->remove) {
        if (row) ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Remove"))) ImGui::OpenPopup("Remove mod package?");
    }
    // OpenPopup above and BeginPopupModal must run at the same ID level with the same name, so
    // neither may be wrapped in a PushID of its own.
    if (ImGui::BeginPopupModal("Remove mod package?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
        ImGui::Text(launcher_i18n_text("Remove %s %s from this installation?"), pkg.name, pkg.version);
        if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(110, 0))) ImGui::CloseCurrentPopup();
        ImGui::SameLine();
        if (ImGui::Button(launcher_i18n_text("Remove"), ImVec2(110, 0))) {
            // Removal moves the selection up one, 3 to 2 and 0 to 0. If that index isn't a listed
            // package, draw_packages picks the first listed one on the next frame.
            if (p->remove(p->user, pkg.id, pkg.version)) m->mod_package_index = std::max(0, m->mod_package_index - 1);
            else mod_note_error(m);
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    ImGui::Separator();
    if (!features) draw_package_options(m, t, pkg);
}

void draw_packages(LauncherModel* m, const LauncherTheme& t, bool features)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    draw_mod_install_button(m);
    ImGui::SameLine();
    ImGui::SetNextItemWidth(300);
    ImGui::InputTextWithHint("##mod_search", launcher_i18n_text("Search mods and options..."), m->mod_search,
                             sizeof m->mod_search);
    if (m->mod_error[0]) {
        ImGui::SameLine();
        ImGui::TextColored(kvt_v4(t.warning), "%s", m->mod_error);
    }

    const float height = ImGui::GetContentRegionAvail().y;
    const int count = p->package_count(p->user);
    int first = -1, shown = 0;
    bool selected_listed = false;
    if (ImGui::BeginChild("##mod_list", ImVec2(300, height), true)) {
        for (int i = 0; i < count; ++i) {
            TolvikLauncherCModPackage pkg{};
            if (!p->package_get(p->user, i, &pkg) || !package_shown(p, pkg)) continue;
            // The first listed package and the selected one are noted before the search filter, so
            // typing a search can hide the selected row without changing the selection.
            if (first < 0) first = i;
            if (i == m->mod_package_index) selected_listed = true;
            if (!mod_text_matches(m->mod_search, &pkg)) continue;
            ++shown;
            char row[256];
            if (features) std::snprintf(row, sizeof row, "%s\n%s", pkg.name, pkg.version);
            else std::snprintf(row, sizeof row, "%s\n%s  %s", pkg.name, pkg.version,
                               launcher_i18n_text(pkg.enabled ? "[enabled]" : "[disabled]"));
            ImGui::PushID(i);
            if (ImGui::Selectable(row, i == m->mod_package_index, 0, ImVec2(0, 52))) m->mod_package_index = i;
            if (pkg.has_note) {
                ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.warning));
                ImGui::TextWrapped("%s", pkg.note);
                ImGui::PopStyleColor();
            }
            ImGui::PopID();
        }
        if (shown == 0) ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("No matching packages."));
    }
    ImGui::EndChild();
    if (!selected_listed && first >= 0) m->mod_package_index = first;
    ImGui::SameLine();
    if (ImGui::BeginChild("##mod_detail", ImVec2(0, height), true)) {
        TolvikLauncherCModPackage pkg{};
        // With nothing listed the index can still point at a package the list leaves out, so the
        // package is fetched and tested again.
        if (p->package_get(p->user, m->mod_package_index, &pkg) && package_shown(p, pkg))
            draw_package_detail(m, t, pkg, features);
        else
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Install or select a package to configure it."));
    }
    ImGui::EndChild();
}

}  // namespace

bool mod_text_matches(const char* search, const TolvikLauncherCModPackage* pkg)
{
    // An empty search is tested before the package, so it matches even a null one. The spaces
    // below keep the end of one field from forming a word with the start of the next.
    if (!search || !*search) return true;
    if (!pkg) return false;
    return mod_search_matches(std::string(pkg->name) + " " + pkg->id + " " + pkg->author + " " + pkg->description, search);
}

void draw_mods_page(LauncherModel* m, const LauncherTheme& t)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (!m->rom_patch_offered && !p) return;
    if (m->rom_patch_offered) {
        draw_rom_patch(m, t);
        if (!p) return;
        ImGui::Dummy(ImVec2(0, 8));
    }
    draw_load_errors(p, t);
    const bool features = feature_capable(p);
    if (features) {
        if (ImGui::RadioButton(launcher_i18n_text("Features"), m->mods_tab == 0)) m->mods_tab = 0;
        ImGui::SameLine();
        if (ImGui::RadioButton(launcher_i18n_text("Installed packages"), m->mods_tab == 1)) m->mods_tab = 1;
        if (m->mods_tab == 0) {
            draw_mod_features(m, t);
            return;
        }
    } else {
        // Stored in the model, so a tab left at Features can't stay selected for a provider that
        // lacks it.
        m->mods_tab = 1;
    }
    // With the Features view present, the detail pane drops the enable box and the options.
    if (p->package_count && p->package_get) draw_packages(m, t, features);
}
