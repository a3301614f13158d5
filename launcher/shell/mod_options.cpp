/*
 * Looks up mod features and options through the launcher's mod provider, draws an option as one
 * ImGui row and sends changes back. The provider stays the owner of the values: a draw call copies
 * the current value into a local buffer, lets a control replace it, and passes it on when the
 * control reports a commit. What is kept between frames is edit state only, namely one shared text
 * buffer and a map of integer edits keyed by ImGui ID. Feature switches must pass the launcher's
 * own checks before the provider is asked. Failures end in the model's mod_error, and the BIOS row
 * is refreshed after an attempt.
 */
#include "launcher/shell/mod_options.h"

#include <imgui.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>

#include "launcher/launcher_model.h"
#include "launcher/shell/widgets.h"

namespace {

// Fallback status text for when the provider is absent or has no error text of its own.
constexpr const char* kFailed = "The mod operation failed.";

// A null model gives a null provider, so callers need only one null test.
const TolvikLauncherCModProvider* provider(const LauncherModel* m) { return m ? m->mod_provider : nullptr; }

bool hiding(const TolvikLauncherCModProvider* p) { return p && p->hide_hidden_features; }

// Why the launcher itself refuses a mod change now; null when it does not.
const char* launcher_refusal(LauncherModel* m)
{
    // The model's check alone decides. The tests below only choose the wording, so a refusal that
    // is neither a running job nor a region change is reported as a missing disc. The texts are
    // returned untranslated; change_mod_feature translates them.
    if (launcher_model_can_open_mods(m)) return nullptr;
    if (m->job_running) return "Wait for the current job to finish";
    if (m->closing_for_region) return "The launcher is closing.";
    return "Please select a valid game disc first.";
}

// Label and control width of one option row.
float option_row(const char* label, const LauncherTheme& t, bool wide)
{
    // Compact rows reserve 48% of the width for the label, at most 190, and cap the control at
    // 230. A width of 300 gives 300 - 144 = 156; a width of 600 gives 600 - 190 = 410, cut to 230.
    if (g_psx_compact_settings && !wide) {
        const float avail = ImGui::GetContentRegionAvail().x;
        row_label_right(label, t, 0);
        return std::min(avail - std::min(avail * 0.48f, 190.0f), 230.0f);
    }
    ImGui::AlignTextToFramePadding();
    ImGui::TextUnformatted(label);
    ImGui::SameLine(260);
    return 230;
}

// One text field owns the shared edit text while it is being edited.
char s_text_edit[128];
// Zero means that no field owns the buffer.
ImGuiID s_text_owner = 0;

// An integer being edited, with the option text it was read from. Comparing that text with the
// option's current one shows when the number is out of date.
struct ModIntegerEditState {
    int64_t value = 0;
    std::string source;
};

std::unordered_map<ImGuiID, ModIntegerEditState>& integer_states()
{
    // Allocated once and never freed, so the map is not destroyed during static teardown at exit.
    static auto* states = new std::unordered_map<ImGuiID, ModIntegerEditState>();
    return *states;
}

using ChoiceGet = std::function<bool(int, TolvikLauncherCModChoice*)>;

// Switch, choice, text or number; true with the new value when changed.
bool draw_option_control(const TolvikLauncherCModOption& o, const ChoiceGet& choice, bool wide, char* value, size_t size)
{
    const LauncherTheme& t = *g_th;
    const char* label = o.label[0] ? o.label : o.id;
    bool changed = false;
    // Kind 0 is a switch, 1 a choice and 3 text; other kinds are drawn as integers. The value
    // buffer is written only when a change is reported.
    if (o.kind == 0) {
        bool on = std::strcmp(o.value, "true") == 0;
        bool clicked;
        if (g_psx_compact_settings && !wide) {
            row_label_right(label, t, ImGui::GetFrameHeight());
            clicked = ImGui::Checkbox("##boolean", &on);
        } else {
            clicked = ImGui::Checkbox(label, &on);
        }
        if (clicked) {
            copy_str(value, size, on ? "true" : "false");
            changed = true;
        }
    } else if (o.kind == 1) {
        ImGui::SetNextItemWidth(option_row(label, t, wide));
        // The raw value stays as the preview when no choice matches it.
        std::string preview = o.value;
        for (int c = 0; c < o.choice_count; ++c) {
            TolvikLauncherCModChoice ch{};
            if (choice(c, &ch) && std::strcmp(ch.value, o.value) == 0) {
                preview = ch.label[0] ? ch.label : ch.value;
                break;
            }
        }
        if (ImGui::BeginCombo("##choice", preview.c_str())) {
            for (int c = 0; c < o.choice_count; ++c) {
                TolvikLauncherCModChoice ch{};
                if (!choice(c, &ch)) continue;
                // The index as ID keeps two choices with the same label apart.
                ImGui::PushID(c);
                const bool current = std::strcmp(ch.value, o.value) == 0;
                if (ImGui::Selectable(ch.label[0] ? ch.label : ch.value, current)) {
                    copy_str(value, size, ch.value);
                    changed = true;
                }
                if (current) ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
    } else if (o.kind == 3) {
        changed = draw_mod_text_option(o, value, size);
    } else {
        changed = draw_mod_integer_option(o, value, size);
    }
    return changed;
}

// Tests the last item drawn, so it must directly follow the control. The hover flag lets a
// disabled option still explain itself.
void option_tooltip(const TolvikLauncherCModOption& o)
{
    if (!o.description[0] || !ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) return;
    ImGui::BeginTooltip();
    ImGui::PushTextWrapPos(420);
    ImGui::TextUnformatted(o.description);
    ImGui::PopTextWrapPos();
    ImGui::EndTooltip();
}

}  // namespace

// Compares whole ids, case included; a null id is not built in.
bool mod_package_builtin(const char* id)
{
    static const char* const kBuiltin[] = {"psx.enhancement.crt-filter",          "psx.enhancement.image-filtering",
                                           "psx.enhancement.internal-resolution", "psx.enhancement.pgxp",
                                           "psx.enhancement.enhanced-audio",      "psx.feature.rewind",
                                           "psx.runtime.settings"};
    for (const char* b : kBuiltin)
        if (id && std::strcmp(id, b) == 0) return true;
    return false;
}

// Concealed needs both a hidden feature and a provider that hides such features. It is not the
// opposite of listed: a hidden feature that is off, under a provider that does not hide, is
// neither concealed nor listed.
int launcher_mod_feature_concealed(const TolvikLauncherCModProvider* p, const TolvikLauncherCModFeature* f)
{
    return f && f->hidden && hiding(p) ? 1 : 0;
}

int launcher_mod_feature_listed(const TolvikLauncherCModProvider* p, const TolvikLauncherCModFeature* f)
{
    if (!f) return 0;
    if (!f->hidden) return 1;
    // A hidden feature that is on stays listed so that it can be switched off.
    return !hiding(p) && f->enabled ? 1 : 0;
}

int launcher_mod_package_listed(const TolvikLauncherCModProvider* p, const char* package_id)
{
    // Without the means to check, or when the provider hides nothing, the package is listed.
    if (!p || !p->feature_count || !p->feature_get || !hiding(p) || !package_id) return 1;
    int features = 0, hidden = 0;
    const int n = p->feature_count(p->user);
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModFeature f{};
        if (!p->feature_get(p->user, i, &f) || std::strcmp(f.package_id, package_id) != 0) continue;
        ++features;
        hidden += f.hidden ? 1 : 0;
    }
    // Only a package whose features are all hidden drops out: 2 hidden of 3 is listed, 2 of 2 is
    // not, and a package without features is listed.
    return features == 0 || hidden < features ? 1 : 0;
}

int launcher_mod_listed_feature_count(const TolvikLauncherCModProvider* p)
{
    if (!p || !p->feature_count || !p->feature_get) return 0;
    int listed = 0;
    const int n = p->feature_count(p->user);
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModFeature f{};
        if (p->feature_get(p->user, i, &f) && launcher_mod_feature_listed(p, &f)) ++listed;
    }
    return listed;
}

bool launcher_mod_feature_listed(const LauncherModel* m, const TolvikLauncherCModFeature& f)
{
    return launcher_mod_feature_listed(provider(m), &f) != 0;
}

// Skips concealed features only, so a hidden feature that is off can still be found when the
// provider does not hide it. A null feature id takes the package's first match; package itself
// must not be null. On false, out is left untouched.
bool mod_find_feature(const LauncherModel* m, const char* package, const char* feature, TolvikLauncherCModFeature* out)
{
    const TolvikLauncherCModProvider* p = provider(m);
    if (!p || !p->feature_count || !p->feature_get) return false;
    const int n = p->feature_count(p->user);
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModFeature f{};
        if (!p->feature_get(p->user, i, &f) || launcher_mod_feature_concealed(p, &f)) continue;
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
        // Uses the id of the feature found, since the caller's feature id may be null.
        if (p->feature_option_get(p->user, package, f.id, j, &o) && std::strcmp(o.id, option) == 0) {
            if (out) *out = o;
            return true;
        }
    }
    return false;
}

void mod_note_error(LauncherModel* m)
{
    // Reads the provider's last error, so call it straight after the failed call, before another
    // provider call can replace that error. The model must not be null.
    const TolvikLauncherCModProvider* p = provider(m);
    const char* e = p && p->error ? p->error(p->user) : nullptr;
    copy_str(m->mod_error, sizeof m->mod_error, e && *e ? e : kFailed);
}

void mod_refresh_bios(LauncherModel* m)
{
    if (m->bios_row_applies && (m->bios_verify || m->bios_verify_ex)) launcher_model_refresh_bios_status(m);
}

bool change_mod_feature(LauncherModel* m, const TolvikLauncherCModFeature& f, bool on)
{
    const TolvikLauncherCModProvider* p = provider(m);
    if (!p || !p->feature_enable) {
        copy_str(m->mod_error, sizeof m->mod_error, kFailed);
        return false;
    }
    // A change the launcher refuses says why; the provider's last error would
    // be about something else.
    const char* refusal = launcher_refusal(m);
    if (!refusal && !launcher_mod_feature_listed(p, &f)) refusal = "This mod feature cannot be changed here.";
    bool ok = false;
    if (refusal) copy_str(m->mod_error, sizeof m->mod_error, launcher_i18n_text(refusal));
    else if (!(ok = p->feature_enable(p->user, f.package_id, f.id, on ? 1 : 0) != 0)) mod_note_error(m);
    // Only a successful switch-on asks about missing resources.
    if (ok && on) prompt_missing_mod_resources(m, f.package_id, f.id, 0);
    mod_refresh_bios(m);
    return ok;
}

// Unlike change_mod_feature, this makes no launcher checks of its own; the provider alone accepts
// or refuses the value.
bool mod_set_option(LauncherModel* m, const char* package, const char* feature, const char* option, const char* value)
{
    const TolvikLauncherCModProvider* p = provider(m);
    const bool ok = p && p->feature_set_option && p->feature_set_option(p->user, package, feature, option, value);
    if (!ok) mod_note_error(m);
    mod_refresh_bios(m);
    return ok;
}

int64_t mod_integer_shown(const char* text, int64_t minimum, int64_t maximum)
{
    errno = 0;
    char* end = nullptr;
    const long long v = text ? std::strtoll(text, &end, 10) : 0;
    // The whole text must be a number: "12x", empty text, null and numbers beyond 64 bits all give
    // the minimum. "500" with a range of 0 to 100 is a valid number and is clamped to 100.
    int64_t value = (!text || end == text || *end != '\0' || errno == ERANGE) ? minimum : int64_t(v);
    if (value > maximum) value = maximum;
    if (value < minimum) value = minimum;
    return value;
}

// Clamps, then rounds down to a whole number of steps counted from the minimum, not from zero.
// With minimum 5 and step 4, 18 is 13 above the minimum, 13 % 4 is 1, and the result is 17. The
// maximum itself may be out of reach: 0 to 10 in steps of 4 ends at 8.
int64_t mod_integer_commit(int64_t value, int64_t minimum, int64_t maximum, int64_t step)
{
    if (value > maximum) value = maximum;
    if (value < minimum) value = minimum;
    if (step < 2) return value;
    // Unsigned arithmetic: the distance from the minimum may pass INT64_MAX.
    const uint64_t offset = uint64_t(value) - uint64_t(minimum);
    return int64_t(uint64_t(value) - offset % uint64_t(step));
}

bool draw_mod_text_option(const TolvikLauncherCModOption& o, char* out, size_t size)
{
    ImGui::SetNextItemWidth(option_row(o.label[0] ? o.label : o.id, *g_th, false));
    const ImGuiID id = ImGui::GetID("##text");
    // Other fields show their own value, read afresh every frame.
    char shown[128];
    copy_str(shown, sizeof shown, o.value);
    const bool owner = s_text_owner == id;
    ImGui::InputText("##text", owner ? s_text_edit : shown, 128);
    // On the frame of activation the field was still drawn from its own copy. Taking ownership
    // here seeds the shared buffer, which later frames pass in, so the edit is not overwritten by
    // the provider's value.
    if (ImGui::IsItemActivated() && !owner) {
        s_text_owner = id;
        copy_str(s_text_edit, sizeof s_text_edit, o.value);
    }
    bool committed = false;
    if (ImGui::IsItemDeactivatedAfterEdit()) {
        // Another field drawn earlier in this frame may already have taken the shared buffer; this
        // field's text is then taken from its own copy.
        copy_str(out, size, s_text_owner == id ? s_text_edit : shown);
        committed = true;
    }
    // Releases the buffer only if still owned, so that a field activated in the same frame keeps
    // it.
    if (ImGui::IsItemDeactivated() && s_text_owner == id) s_text_owner = 0;
    return committed;
}

bool draw_mod_integer_option(const TolvikLauncherCModOption& o, char* out, size_t size)
{
    ImGui::SetNextItemWidth(option_row(o.label[0] ? o.label : o.id, *g_th, false));
    const ImGuiID id = ImGui::GetID("##integer");
    ModIntegerEditState& state = integer_states()[id];
    // A value changed elsewhere (or a new entry) restarts the edit.
    if (state.source != o.value) {
        state.value = mod_integer_shown(o.value, o.min, o.max);
        state.source = o.value;
    }
    const int64_t step = o.step < 2 ? 1 : o.step;
    const int64_t before = state.value;
    ImGui::InputScalar("##integer", ImGuiDataType_S64, &state.value, &step, &step, "%lld");
    const bool active = ImGui::IsItemActive();
    // Typing commits when the field is left. A value that changed while the item is not active is
    // committed at once.
    const bool commit = ImGui::IsItemDeactivatedAfterEdit() || (state.value != before && !active);
    if (!commit) return false;
    state.value = mod_integer_commit(state.value, o.min, o.max, step);
    std::snprintf(out, size, "%lld", static_cast<long long>(state.value));
    // Remembering the sent text avoids a restart once the provider reports it back. If the
    // provider kept another value, the texts differ next frame and the edit restarts from that
    // value.
    state.source = out;
    return true;
}

// The option id scopes the fixed widget names such as "##text"; without it, rows would share IDs
// and therefore edit state.
void draw_mod_feature_option(LauncherModel* m, const TolvikLauncherCModFeature& f, const TolvikLauncherCModOption& o)
{
    const TolvikLauncherCModProvider* p = provider(m);
    ImGui::PushID(o.id);
    ImGui::BeginDisabled(o.disabled != 0);
    char value[128];
    copy_str(value, sizeof value, o.value);
    const bool changed = draw_option_control(
        o,
        [&](int i, TolvikLauncherCModChoice* ch) {
            return p && p->feature_choice_get && p->feature_choice_get(p->user, f.package_id, f.id, o.id, i, ch);
        },
        false, value, sizeof value);
    ImGui::EndDisabled();
    option_tooltip(o);
    // The disabled test is repeated here so that nothing is sent for a disabled option, whatever
    // its control reports.
    if (changed && !o.disabled) mod_set_option(m, f.package_id, f.id, o.id, value);
    ImGui::PopID();
}

// The package counterpart of draw_mod_feature_option: choices and changes go through choice_get
// and set_option, which take no feature id.
void draw_mod_package_option(LauncherModel* m, const TolvikLauncherCModPackage& pkg, const TolvikLauncherCModOption& o)
{
    const TolvikLauncherCModProvider* p = provider(m);
    ImGui::PushID(o.id);
    ImGui::BeginDisabled(o.disabled != 0);
    char value[128];
    copy_str(value, sizeof value, o.value);
    const bool changed = draw_option_control(
        o, [&](int i, TolvikLauncherCModChoice* ch) { return p && p->choice_get && p->choice_get(p->user, pkg.id, o.id, i, ch); },
        true, value, sizeof value);
    ImGui::EndDisabled();
    option_tooltip(o);
    if (changed && !o.disabled) {
        if (!p || !p->set_option || !p->set_option(p->user, pkg.id, o.id, value)) mod_note_error(m);
        mod_refresh_bios(m);
    }
    ImGui::PopID();
}
