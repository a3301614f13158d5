// The mods page in installed-packages mode: install, search, the package list
// and the selected package's details, versions, removal and options; and the
// author and source links, which open only web addresses.
#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/shell/mod_options.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "platform/open_external.h"

namespace {

// Packages that are runtime features: the page lists them as features only.
const char* const kBuiltinPackages[] = {"psx.enhancement.internal-resolution", "psx.enhancement.crt-filter",
                                        "psx.enhancement.image-filtering",     "psx.enhancement.pgxp",
                                        "psx.enhancement.enhanced-audio",      "psx.feature.rewind",
                                        "psx.runtime.settings"};

// Some texts passed through here serve as format strings, so their translations must keep the same
// %s placeholders in the same order.
const char* tr(const char* s) { return launcher_i18n_text(s); }

// Tries the needle at each position of hay, byte by byte: "SCREEN" is found in "Widescreen" at
// offset 4. An empty needle matches everything, even an empty hay.
bool contains_nocase(const char* hay, const char* needle)
{
    const size_t n = std::strlen(needle);
    for (const char* h = hay; *h; ++h) {
        size_t i = 0;
        // The cast matters because tolower is undefined for negative char values, which bytes
        // above 127 can be. Testing h[i] stops the comparison at the end of hay.
        while (i < n && h[i] && std::tolower(static_cast<unsigned char>(h[i])) == std::tolower(static_cast<unsigned char>(needle[i])))
            ++i;
        if (i == n) return true;
    }
    return n == 0;
}

// All five callbacks are required. When they are present, the page leaves out the package's
// Enabled box, its options and the enabled mark in the list. The provider must not be null.
bool features_offered(const TolvikLauncherCModProvider* p)
{
    return p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable && p->feature_set_option;
}

bool package_listed(const TolvikLauncherCModPackage& pkg)
{
    // The same seven ids stand in mod_package_builtin; a change to one list needs the same change
    // in the other for both to agree.
    for (const char* id : kBuiltinPackages)
        if (std::strcmp(pkg.id, id) == 0) return false;
    return true;
}

// A search that hits the package name keeps all its options; otherwise only options whose label
// matches are shown. Ids and descriptions are not searched.
bool option_matches(const char* search, const TolvikLauncherCModPackage& pkg, const TolvikLauncherCModOption& o)
{
    return !*search || contains_nocase(pkg.name, search) || contains_nocase(o.label, search);
}

// Decides whether a package stays in the list. One matching option label is enough, and
// draw_details then narrows the options with option_matches. Without option_get only the name
// counts.
bool text_matches(const LauncherModel* m, const char* search, const TolvikLauncherCModPackage& pkg)
{
    if (!*search || contains_nocase(pkg.name, search)) return true;
    const TolvikLauncherCModProvider* p = m->mod_provider;
    for (int j = 0; p->option_get && j < pkg.option_count; ++j) {
        TolvikLauncherCModOption o{};
        if (p->option_get(p->user, pkg.id, j, &o) && contains_nocase(o.label, search)) return true;
    }
    return false;
}

// A null success text clears the status line. On failure the provider's last error is read, so no
// other provider call may come between the failing call and this one.
void note_status(LauncherModel* m, bool ok, const char* success)
{
    if (ok) copy_str(m->mod_error, sizeof m->mod_error, success ? tr(success) : "");
    else mod_note_error(m);
}

// Mods may change which BIOS the game needs.
void refresh_bios_row(LauncherModel* m)
{
    if (m->bios_row_applies && (m->bios_verify || m->bios_verify_ex)) launcher_model_refresh_bios_status(m);
}

// A link that shows its address on hover and opens it when it is a web address.
void link(const LauncherTheme& t, const char* label, const char* url)
{
    ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.accent));
    ImGui::TextUnformatted(label);
    ImGui::PopStyleColor();
    // Plain text has no click behaviour of its own, so the hover and click tests on this last item
    // are what make it a link. No other item may be drawn between the text and these tests.
    if (!ImGui::IsItemHovered()) return;
    ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    // The address is passed as an argument, since a percent sign in it would otherwise be read as
    // a format.
    ImGui::SetTooltip("%s", url);
    if (ImGui::IsItemClicked()) platform::open_web_link(url);
}

// Draws one package option from the provider's current value and sends a new value at once. Kind 0
// is a switch, 1 a choice, 2 an integer and anything else text. The local buffer is refilled every
// frame, so nothing is remembered here between frames.
void draw_option(LauncherModel* m, const TolvikLauncherCModPackage& pkg, const TolvikLauncherCModOption& o)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    ImGui::PushID(o.id);
    char value[256];
    copy_str(value, sizeof value, o.value);
    bool changed = false;
    const char* label = o.label[0] ? o.label : o.id;
    if (o.kind == 0) {
        bool on = std::strcmp(o.value, "true") == 0;
        if (ImGui::Checkbox(label, &on)) {
            copy_str(value, sizeof value, on ? "true" : "false");
            changed = true;
        }
    } else if (o.kind == 1) {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(label);
        ImGui::SameLine(260);
        ImGui::SetNextItemWidth(230);
        std::vector<TolvikLauncherCModChoice> choices;
        // Later points into the choices vector, so it is set only after the vector is complete; a
        // further push_back could move the elements. Iterating by reference matters for the same
        // reason.
        const char* preview = o.value;
        for (int c = 0; p->choice_get && c < o.choice_count; ++c) {
            TolvikLauncherCModChoice ch{};
            // Choices the provider cannot supply are left out, so positions in the vector may
            // differ from the provider's indexes. They serve only as widget IDs; the value is what
            // gets sent.
            if (p->choice_get(p->user, pkg.id, o.id, c, &ch)) choices.push_back(ch);
        }
        for (const TolvikLauncherCModChoice& ch : choices)
            if (std::strcmp(ch.value, o.value) == 0) preview = ch.label[0] ? ch.label : ch.value;
        if (ImGui::BeginCombo("##choice", preview)) {
            for (size_t c = 0; c < choices.size(); ++c) {
                ImGui::PushID(int(c));
                const bool current = std::strcmp(choices[c].value, o.value) == 0;
                if (ImGui::Selectable(choices[c].label[0] ? choices[c].label : choices[c].value, current)) {
                    copy_str(value, sizeof value, choices[c].value);
                    changed = true;
                }
                if (current) ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
    } else {
        ImGui::AlignTextToFramePadding();
        ImGui::TextUnformatted(label);
        ImGui::SameLine(260);
        ImGui::SetNextItemWidth(230);
        if (o.kind == 2) {
            // Text that is not a number is shown as 0.
            int v = std::atoi(o.value);
            if (ImGui::InputInt("##int", &v, 1, 10, ImGuiInputTextFlags_EnterReturnsTrue)) {
                std::snprintf(value, sizeof value, "%d", v);
                changed = true;
            }
        } else {
            // Typed text is reported on Enter, not on every keystroke, so the provider does not
            // receive half-written values.
            changed = ImGui::InputText("##text", value, sizeof value, ImGuiInputTextFlags_EnterReturnsTrue);
        }
    }
    // Refers to the control drawn last, so no other item may come between.
    if (o.description[0] && ImGui::IsItemHovered()) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(420);
        ImGui::TextUnformatted(o.description);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    // The BIOS row is refreshed whether or not the provider took the value. Without set_option the
    // change is dropped.
    if (changed && p->set_option) {
        if (!p->set_option(p->user, pkg.id, o.id, value)) mod_note_error(m);
        refresh_bios_row(m);
    }
    ImGui::PopID();
}

// Draws the right-hand pane from top to bottom: name, version and links, then the controls the
// provider supports, then the grouped options. With features offered, it ends after the version
// and removal controls.
void draw_details(LauncherModel* m, const LauncherTheme& t, const TolvikLauncherCModPackage& pkg, bool features)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    ImGui::TextColored(kvt_v4(t.eyebrow), "%s", pkg.name[0] ? pkg.name : pkg.id);
    ImGui::SameLine();
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", pkg.version);
    if (pkg.author[0]) draw_linkified_mod_author(pkg.author, pkg.author_links, pkg.author_link_count, t);
    if (pkg.description[0]) ImGui::TextWrapped("%s", pkg.description);
    if (pkg.source_url[0]) {
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", tr("Source: "));
        ImGui::SameLine(0, 0);
        link(t, pkg.source_name[0] ? pkg.source_name : tr("Project page"), pkg.source_url);
    }
    // The translated text is the format here and must keep its single %s.
    if (pkg.license[0]) ImGui::TextColored(kvt_v4(t.text_muted), tr("License: %s"), pkg.license);
    ImGui::Spacing();
    if (!features && p->enable) {
        bool on = pkg.enabled != 0;
        if (ImGui::Checkbox(tr("Enabled"), &on)) {
            if (!p->enable(p->user, pkg.id, on ? 1 : 0)) mod_note_error(m);
            refresh_bios_row(m);
        }
    }
    // The count is 0 unless the provider can count, read and select versions. With a single
    // version there is nothing to choose, so the list appears from two upwards.
    const int versions = p->version_count && p->version_get && p->select ? p->version_count(p->user, pkg.id) : 0;
    if (versions > 1) {
        ImGui::SetNextItemWidth(170);
        if (ImGui::BeginCombo("##mod_version", pkg.version)) {
            for (int v = 0; v < versions; ++v) {
                TolvikLauncherCModVersion ver{};
                if (!p->version_get(p->user, pkg.id, v, &ver)) continue;
                ImGui::PushID(v);
                // The right side of && runs only on a click, so select is called once per choice
                // and an error is noted only when it fails.
                if (ImGui::Selectable(ver.version, ver.selected != 0) && !p->select(p->user, pkg.id, ver.version))
                    mod_note_error(m);
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tr("Select an installed version (rollback)"));
    }
    if (pkg.removable && p->remove) {
        // OpenPopup and BeginPopupModal must use the same string at the same ID level. It is left
        // untranslated, so both calls keep naming the same popup.
        if (ImGui::Button(tr("Remove"))) ImGui::OpenPopup("Remove mod package?");
        if (ImGui::BeginPopupModal("Remove mod package?", nullptr, ImGuiWindowFlags_AlwaysAutoResize)) {
            ImGui::Text(tr("Remove %s %s from this installation?"), pkg.name[0] ? pkg.name : pkg.id, pkg.version);
            if (ImGui::Button(tr("Cancel"), ImVec2(110, 0))) ImGui::CloseCurrentPopup();
            ImGui::SameLine();
            if (ImGui::Button(tr("Remove"), ImVec2(110, 0))) {
                // The index is the provider's, so removal steps to the one before: 3 becomes 2,
                // and 0 stays 0. If that package is not in the list, draw_mod_packages picks the
                // first listed one on the next frame. A failed removal leaves the index alone.
                if (p->remove(p->user, pkg.id, pkg.version)) m->mod_package_index = std::max(0, m->mod_package_index - 1);
                else mod_note_error(m);
                ImGui::CloseCurrentPopup();
            }
            ImGui::EndPopup();
        }
    }
    ImGui::Separator();
    if (features || !p->option_get) return;
    // Starts with a text that differs from an empty group, so that a first option without a group
    // still gets the "General" heading.
    std::string group = "\x01";
    for (int j = 0; j < pkg.option_count; ++j) {
        TolvikLauncherCModOption o{};
        if (!p->option_get(p->user, pkg.id, j, &o) || !option_matches(m->mod_search, pkg, o)) continue;
        // Only the previous option's group is remembered, so options must arrive sorted by group:
        // A, B, A would draw the heading A twice.
        if (group != o.group) {
            group = o.group;
            ImGui::Spacing();
            ImGui::TextColored(kvt_v4(t.accent), "%s", o.group[0] ? o.group : tr("General"));
            ImGui::Separator();
        }
        draw_option(m, pkg, o);
    }
}

}  // namespace

void draw_linkified_mod_author(const char* author, const TolvikLauncherCModAuthorLink* links, int count,
                               const LauncherTheme& t)
{
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", author);
    // Looks at the first eight links at most; one without an address is skipped but still counts
    // towards the eight. A null list draws the author alone.
    for (int i = 0; links && i < count && i < 8; ++i) {
        if (!links[i].url[0]) continue;
        ImGui::SameLine(0, 8);
        ImGui::PushID(i);
        link(t, links[i].name[0] ? links[i].name : links[i].url, links[i].url);
        ImGui::PopID();
    }
}

// Filters the packages anew each frame, then draws the list and the details from that result. The
// model keeps the selection as the provider's package index, not as a row number, so it survives a
// change of search text.
void draw_mod_packages(LauncherModel* m, const LauncherTheme& t)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (!p || !p->package_count || !p->package_get) return;
    const bool features = features_offered(p);
    if (p->install) {
        const char* ext = p->package_extension && *p->package_extension ? p->package_extension : ".psxmod";
        const char* kind = p->package_file_description && *p->package_file_description ? p->package_file_description
                                                                                          : "Lumivane mod package (.psxmod)";
        char label[96];
        std::snprintf(label, sizeof label, "%s %s", tr("Install"), ext);
        if (ImGui::Button(label))
            ui_pick_file(m, "Install Mod Package", {std::string("*") + ext}, kind, [m](const char* path) {
                // The provider is read from the model when the callback runs, not taken from the
                // drawing code. The callback holds the model by pointer, so the model must outlive
                // it. A null path installs nothing and leaves the status line as it was.
                const TolvikLauncherCModProvider* prov = m->mod_provider;
                if (path && prov && prov->install)
                    note_status(m, prov->install(prov->user, path) != 0, "Package installed. Changes apply when you press PLAY.");
            });
        ImGui::SameLine();
    }
    ImGui::SetNextItemWidth(300);
    ImGui::InputTextWithHint("##mod_search", tr("Search mods and options..."), m->mod_search, sizeof m->mod_search);
    if (m->mod_error[0]) {
        ImGui::SameLine();
        ImGui::TextColored(kvt_v4(t.warning), "%s", m->mod_error);
    }

    // Two parallel vectors: listed holds the provider index of the package at the same position in
    // packages. Both must be filled together.
    std::vector<int> listed;
    std::vector<TolvikLauncherCModPackage> packages;
    const int n = p->package_count(p->user);
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModPackage pkg{};
        if (!p->package_get(p->user, i, &pkg) || !package_listed(pkg) || !text_matches(m, m->mod_search, pkg)) continue;
        listed.push_back(i);
        packages.push_back(pkg);
    }
    // Position within the filtered vectors. With listed 2, 5, 7 a model index of 5 gives position
    // 1; an index of 4 is not found, so position 0 is used and the model index becomes 2. An empty
    // list leaves the model index alone, so the selection returns when the search is cleared.
    size_t selected = 0;
    bool found = false;
    for (size_t k = 0; k < listed.size(); ++k)
        if (listed[k] == m->mod_package_index) selected = k, found = true;
    if (!found && !listed.empty()) m->mod_package_index = listed[0];

    if (ImGui::BeginChild("##mod_list", ImVec2(300, 0), true)) {
        for (size_t k = 0; k < packages.size(); ++k) {
            const TolvikLauncherCModPackage& pkg = packages[k];
            char entry[256];
            std::snprintf(entry, sizeof entry, "%s\n%s%s", pkg.name[0] ? pkg.name : pkg.id, pkg.version,
                          features ? "" : pkg.enabled ? "  [enabled]" : "  [disabled]");
            // The provider index as ID keeps packages of the same name apart and stays the same
            // while the search changes the rows.
            ImGui::PushID(listed[k]);
            if (ImGui::Selectable(entry, listed[k] == m->mod_package_index, 0, ImVec2(0, 52)))
                m->mod_package_index = listed[k], selected = k;
            if (pkg.has_note && pkg.note[0]) ImGui::TextColored(kvt_v4(t.warning), "%s", pkg.note);
            ImGui::PopID();
        }
        if (packages.empty()) ImGui::TextColored(kvt_v4(t.text_muted), "%s", tr("No matching packages."));
    }
    // ImGui needs EndChild even when BeginChild returned false, unlike EndCombo and EndPopup,
    // which are called only after a true result.
    ImGui::EndChild();
    ImGui::SameLine();
    if (ImGui::BeginChild("##mod_detail", ImVec2(0, 0), true)) {
        // The empty test guards the access to packages[selected], as position 0 exists only when
        // something is listed.
        if (packages.empty()) ImGui::TextColored(kvt_v4(t.text_muted), "%s", tr("Install or select a package to configure it."));
        else draw_details(m, t, packages[selected], features);
    }
    ImGui::EndChild();
}
