#include "launcher/shell/mod_options.h"

#include <imgui.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/launcher_model.h"
#include "launcher/shell/widgets.h"

namespace {

const TolvikLauncherCModProvider* provider(const LauncherModel* m) { return m ? m->mod_provider : nullptr; }

void refresh_bios(LauncherModel* m)
{
    if (m->bios_row_applies && (m->bios_verify || m->bios_verify_ex)) launcher_model_refresh_bios_status(m);
}

}  // namespace

bool launcher_mod_feature_listed(const LauncherModel* m, const TolvikLauncherCModFeature& f)
{
    // Hidden features stay out of sight while the provider asks to hide them.
    const TolvikLauncherCModProvider* p = provider(m);
    return !(f.hidden && p && p->hide_hidden_features);
}

bool mod_find_feature(const LauncherModel* m, const char* package, const char* feature, TolvikLauncherCModFeature* out)
{
    const TolvikLauncherCModProvider* p = provider(m);
    if (!p || !p->feature_count || !p->feature_get) return false;
    const int n = p->feature_count(p->user);
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModFeature f{};
        if (!p->feature_get(p->user, i, &f) || !launcher_mod_feature_listed(m, f)) continue;
        if (std::strcmp(f.package_id, package) != 0 || (feature && std::strcmp(f.id, feature) != 0)) continue;
        if (out) *out = f;
        return true;
    }
    return false;
}

bool mod_find_option(const LauncherModel* m, const char* package, const char* feature, const char* option,
                     TolvikLauncherCModOption* out)
{
    const TolvikLauncherCModProvider* p = provider(m);
    TolvikLauncherCModFeature f{};
    if (!p || !p->feature_option_get || !mod_find_feature(m, package, feature, &f)) return false;
    for (int j = 0; j < f.option_count; ++j) {
        TolvikLauncherCModOption o{};
        if (p->feature_option_get(p->user, package, f.id, j, &o) && std::strcmp(o.id, option) == 0) {
            if (out) *out = o;
            return true;
        }
    }
    return false;
}

void mod_note_error(LauncherModel* m)
{
    const TolvikLauncherCModProvider* p = provider(m);
    const char* e = p && p->error ? p->error(p->user) : nullptr;
    copy_str(m->mod_error, sizeof m->mod_error, e && *e ? e : "The mod operation failed.");
}

bool change_mod_feature(LauncherModel* m, const TolvikLauncherCModFeature& f, bool on)
{
    const TolvikLauncherCModProvider* p = provider(m);
    bool ok = p && p->feature_enable && launcher_model_can_open_mods(m) && launcher_mod_feature_listed(m, f) &&
              p->feature_enable(p->user, f.package_id, f.id, on ? 1 : 0);
    if (!ok) mod_note_error(m);
    refresh_bios(m);
    return ok;
}

bool mod_set_option(LauncherModel* m, const char* package, const char* feature, const char* option, const char* value)
{
    const TolvikLauncherCModProvider* p = provider(m);
    const bool ok = p && p->feature_set_option && p->feature_set_option(p->user, package, feature, option, value);
    if (!ok) mod_note_error(m);
    refresh_bios(m);
    return ok;
}

void draw_mod_feature_option(LauncherModel* m, const TolvikLauncherCModFeature& f, const TolvikLauncherCModOption& o)
{
    const TolvikLauncherCModProvider* p = provider(m);
    const LauncherTheme& t = *g_th;
    ImGui::PushID(o.id);
    ImGui::BeginDisabled(o.disabled != 0);
    const char* label = o.label[0] ? o.label : o.id;
    char value[256];
    copy_str(value, sizeof value, o.value);
    bool changed = false;
    if (o.kind == 0) {
        bool on = std::strcmp(o.value, "true") == 0;
        row_label_right(label, t, ImGui::GetFrameHeight());
        if (ImGui::Checkbox("##bool", &on)) {
            copy_str(value, sizeof value, on ? "true" : "false");
            changed = true;
        }
    } else if (o.kind == 1) {
        const float w = settings_fit_w(label, t, 200, true);
        row_label_right(label, t, w);
        ImGui::SetNextItemWidth(w);
        const char* preview = o.value;
        TolvikLauncherCModChoice shown{};
        for (int c = 0; p && p->feature_choice_get && c < o.choice_count; ++c) {
            TolvikLauncherCModChoice ch{};
            if (p->feature_choice_get(p->user, f.package_id, f.id, o.id, c, &ch) && std::strcmp(ch.value, o.value) == 0) {
                shown = ch;
                preview = shown.label[0] ? shown.label : shown.value;
            }
        }
        if (ImGui::BeginCombo("##choice", preview)) {
            for (int c = 0; p && p->feature_choice_get && c < o.choice_count; ++c) {
                TolvikLauncherCModChoice ch{};
                if (!p->feature_choice_get(p->user, f.package_id, f.id, o.id, c, &ch)) continue;
                ImGui::PushID(c);
                const bool current = std::strcmp(ch.value, o.value) == 0;
                if (ImGui::Selectable(ch.label[0] ? ch.label : ch.value, current)) {
                    copy_str(value, sizeof value, ch.value);
                    changed = true;
                }
                if (current) ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
    } else if (o.kind == 2) {
        const float w = settings_fit_w(label, t, 120, false);
        row_label_right(label, t, w);
        ImGui::SetNextItemWidth(w);
        int v = std::atoi(o.value);
        if (ImGui::InputInt("##int", &v, 1, 10, ImGuiInputTextFlags_EnterReturnsTrue)) {
            std::snprintf(value, sizeof value, "%d", v);
            changed = true;
        }
    } else {
        const float w = settings_fit_w(label, t, 200, false);
        row_label_right(label, t, w);
        ImGui::SetNextItemWidth(w);
        changed = ImGui::InputText("##text", value, sizeof value, ImGuiInputTextFlags_EnterReturnsTrue);
    }
    ImGui::EndDisabled();
    if (o.description[0] && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) {
        ImGui::BeginTooltip();
        ImGui::PushTextWrapPos(420);
        ImGui::TextUnformatted(o.description);
        ImGui::PopTextWrapPos();
        ImGui::EndTooltip();
    }
    if (changed && !o.disabled) mod_set_option(m, f.package_id, f.id, o.id, value);
    ImGui::PopID();
}

void draw_mod_features(LauncherModel* m, const LauncherTheme& t)
{
    const TolvikLauncherCModProvider* p = provider(m);
    if (!p || !p->feature_count || !p->feature_get) return;
    ImGui::BeginDisabled(!launcher_model_can_open_mods(m));
    const int n = p->feature_count(p->user);
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModFeature f{};
        if (!p->feature_get(p->user, i, &f) || !launcher_mod_feature_listed(m, f)) continue;
        ImGui::PushID(f.package_id);
        ImGui::PushID(f.id);
        bool on = f.enabled != 0;
        if (ImGui::Checkbox(f.name[0] ? f.name : f.id, &on)) change_mod_feature(m, f, on);
        if (f.description[0]) {
            ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
            ImGui::TextWrapped("%s", f.description);
            ImGui::PopStyleColor();
        }
        ImGui::BeginDisabled(!f.enabled);
        for (int j = 0; p->feature_option_get && j < f.option_count; ++j) {
            TolvikLauncherCModOption o{};
            if (p->feature_option_get(p->user, f.package_id, f.id, j, &o)) draw_mod_feature_option(m, f, o);
        }
        ImGui::EndDisabled();
        ImGui::Separator();
        ImGui::PopID();
        ImGui::PopID();
    }
    ImGui::EndDisabled();
}
