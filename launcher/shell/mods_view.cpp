// The mods page: the ROM patch section, and the mod provider's features with
// their options. Provider failures become the page's one status line.
#include <imgui.h>

#include <cstdio>
#include <string>

#include "launcher/shell/mod_options.h"
#include "launcher/shell/settings_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

namespace {

void draw_rom_patch(LauncherModel* m, const LauncherTheme& t)
{
    if (ImGui::BeginChild("##rom_patch", ImVec2(0, 170), true)) {
        eyebrow_tracked(launcher_i18n_text("ROM PATCH"));
        bool on = m->settings.rom_patch_apply != 0;
        if (ImGui::Checkbox(launcher_i18n_text("Enable ROM patch"), &on)) launcher_model_toggle_rom_patch(m);
        ImGui::SameLine(ImGui::GetContentRegionAvail().x - 95 - 70 - 8 + ImGui::GetCursorStartPos().x);
        if (ImGui::Button(launcher_i18n_text("Browse..."), ImVec2(95, 28)))
            ui_pick_file(m, "Select ROM patch", {"*.ips", "*.ips32", "*.bps"}, "ROM patches", [m](const char* p) {
                if (p) launcher_model_set_rom_patch(m, p);
            });
        ImGui::SameLine(0, 8);
        ImGui::BeginDisabled(!m->settings.rom_patch_path[0]);
        if (ImGui::Button(launcher_i18n_text("Clear"), ImVec2(70, 28))) launcher_model_clear_rom_patch(m);
        ImGui::EndDisabled();
        const char* path = m->settings.rom_patch_path;
        const std::string shown = path[0] ? shorten_left(path, ImGui::GetContentRegionAvail().x) : launcher_i18n_text("No patch selected");
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", shown.c_str());
        if (path[0] && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", path);
        if (m->rom_patch_message[0]) ImGui::TextColored(kvt_v4(t.accent), "%s", m->rom_patch_message);
    }
    ImGui::EndChild();
}

void draw_failed_packages(LauncherModel* m, const LauncherTheme& t)
{
    const TolvikLauncherCModProvider* p = m->mod_provider;
    const int n = p->load_failure_count && p->load_failure_get ? p->load_failure_count(p->user) : 0;
    if (n <= 0) return;
    char header[96];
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

}  // namespace

void draw_mods_page(LauncherModel* m, const LauncherTheme& t)
{
    if (m->rom_patch_offered) {
        draw_rom_patch(m, t);
        if (m->mod_provider) ImGui::Dummy(ImVec2(0, 2));
    }
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (!p) return;
    draw_failed_packages(m, t);
    const bool features = p->feature_count && p->feature_get && p->feature_option_get && p->feature_enable &&
                          p->feature_set_option;
    if (features) {
        int mode = m->mods_tab;
        ImGui::RadioButton(launcher_i18n_text("Features"), &mode, 0);
        ImGui::SameLine();
        ImGui::RadioButton(launcher_i18n_text("Installed packages"), &mode, 1);
        m->mods_tab = uint8_t(mode);
    }
    if (features && m->mods_tab == 0) {
        if (m->mod_error[0]) ImGui::TextColored(kvt_v4(t.warning), "%s", m->mod_error);
        draw_mod_features(m, t);
        return;
    }
    draw_mod_packages(m, t);
}
