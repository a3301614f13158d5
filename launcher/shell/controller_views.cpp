// The controller panel of the dashboard, the controller configuration page and
// its cards, the binding editor and the source and pad-mode pickers.
#include "launcher/shell/controller_views.h"

#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/bindings.h"
#include "launcher/sibling_binds.h"
#include "launcher/model_settings.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/pak_cards.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "platform/platform_input.h"

namespace {

constexpr const char* kEmDash = "\xE2\x80\x94";
constexpr const char* kNegconTip =
    "Namco neGcon for racing games. Twist: left stick. I / II: right / left trigger (or Cross / Square). A: Circle. B: "
    "Triangle. R: R1. L: L1.";

bool psx(const LauncherModel* m) { return m->profile && m->profile->is_psx(); }
const char* tr(const char* s) { return launcher_i18n_text(s); }
double now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

struct ModeEntry {
    int value;
    const char* label;
};

int pad_modes(const LauncherModel* m, ModeEntry* out)
{
    int n = 0;
    const LauncherSystemProfile* p = m->profile;
    if (p && p->is_psx() && !m->per_player_pad_mode) {
        const int v = m->fixed_pad_mode;
        out[n++] = {v, v == 1 ? "Analog" : v == 2 ? "D-Pad" : "NeGcon"};
        return n;
    }
    if (p && p->pad_modes && p->pad_mode_count > 0) {
        for (int i = 0; i < std::min(p->pad_mode_count, 8); ++i) out[n++] = {p->pad_modes[i].id, p->pad_modes[i].label};
        return n;
    }
    out[n++] = {1, "Analog"};
    out[n++] = {2, "D-Pad"};
    if (launcher_model_negcon_mode_available(m)) out[n++] = {3, "NeGcon"};
    return n;
}

bool keyboard_locked(const LauncherModel* m, int player)
{
    const bool rows = m->profile && m->profile->pad_modes && m->profile->pad_mode_count > 0;
    return m->settings.source_kind[std::clamp(player, 0, 7)] == 1 && !rows;
}

int mode_of(const LauncherModel* m, int player) { return m->settings.pad_mode[player == 0 ? 0 : 1]; }

const LauncherTexture& pad_picture(const LauncherModel* m, int seat)
{
    const LauncherSystemProfile* p = m->profile;
    if (!p || !p->pad_image_analog) return g_pad;
    if (m->settings.source_kind[seat] == 1 && !(p->pad_modes && p->pad_mode_count > 0)) return g_pad_digital;
    return mode_of(m, seat) == 2 ? g_pad_digital : g_pad_analog;
}

void status_dot(const LauncherTheme& t, bool connected)
{
    const float lh = ImGui::GetTextLineHeight();
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + (32 - lh) / 2);
    const ImVec2 p = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    const ImVec2 c(p.x + 5, p.y + lh / 2);
    if (connected) dl->AddCircleFilled(c, 5, kvt_u32(t.success));
    else dl->AddCircle(c, 5, kvt_u32(t.text_muted), 0, 1.5f);
    ImGui::Dummy(ImVec2(10, lh));
    ImGui::SameLine(0, 8);
    ImGui::TextColored(kvt_v4(connected ? t.success : t.text_muted), "%s", tr(connected ? "connected" : "not assigned"));
}

void refresh_after_source(LauncherModel* m)
{
    if (psx(m)) launcher_binds_refresh(m);
}

// A right click on a closed source combo steps to the player's next source,
// passing over a pointer device another player holds, as the list disables it.
void step_source_on_right_click(LauncherModel* m, int p)
{
    if (!ImGui::IsItemClicked(ImGuiMouseButton_Right)) return;
    auto taken = [&] {
        if (!launcher_model_source_is_pointer(m->settings.source_kind[p])) return false;
        for (int q = 0; q < launcher_model_visible_player_count(m); ++q)
            if (q != p && launcher_model_source_is_pointer(m->settings.source_kind[q])) return true;
        return false;
    };
    for (int step = 0; step < 5; ++step) {
        launcher_model_cycle_player_src(m, p);
        if (!taken()) break;
    }
    refresh_after_source(m);
}

void capture_note(const LauncherTheme& t, const char* text) { ImGui::TextColored(kvt_v4(t.warning), "%s", text); }

// Keyboard or gamepad binding editor of the PlayStation layout.
void psx_binds_grid(LauncherModel* m, const LauncherTheme& t, int player, bool pad)
{
    const int p = player;
    float L = 90;
    for (int b = 0; b < 24; ++b) L = std::max(L, ImGui::CalcTextSize(kPsxPadButtons[b]).x + 20);
    const float cell = pad ? L + 140 + 16 : L + 224 + 6 + 16;
    const int cols = std::clamp(int((ImGui::GetContentRegionAvail().x + 6) / cell), 1, 3);
    const int rows = (24 + cols - 1) / cols;
    if (!ImGui::BeginTable(pad ? "psx_pad_binds" : "psx_key_binds", cols, ImGuiTableFlags_SizingFixedFit)) return;
    for (int c = 0; c < cols; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, cell);
    for (int r = 0; r < rows; ++r) {
        ImGui::TableNextRow();
        for (int c = 0; c < cols; ++c) {
            ImGui::TableNextColumn();
            const int entry = c * rows + r;
            if (entry >= 24) continue;
            const int b = kPsxGamepadBindOrder[entry];
            ImGui::PushID(b);
            ImGui::AlignTextToFramePadding();
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", kPsxPadButtons[b]);
            ImGui::SameLine(0, std::max(L - ImGui::CalcTextSize(kPsxPadButtons[b]).x, 6.0f));
            if (pad) {
                const bool target = m->capturing && m->capture_from_pad && !m->capture_assist && m->capture_button == b;
                if (target) ImGui::PushStyleColor(ImGuiCol_Button, kvt_v4(t.accent));
                const char* text = target ? (m->capture_wait_release ? "[ release button... ]" : "[ press a button... ]")
                                   : m->pad_texts[p][b][0] ? m->pad_texts[p][b]
                                                           : "(unbound)";
                if (ImGui::Button(text, ImVec2(140, 0))) {
                    m->map_all_active = 0;
                    m->capture_wait_release = 0;
                    launcher_model_begin_pad_capture(m, b);
                    if (m->capturing && m->gamepad_index[p] && !launcher_input_gamepad_at_rest(uint32_t(m->gamepad_index[p])))
                        m->capture_wait_release = 1;
                }
                if (target) ImGui::PopStyleColor();
            } else {
                for (int slot = 0; slot < 2; ++slot) {
                    if (slot) ImGui::SameLine(0, 6);
                    ImGui::PushID(slot);
                    const char* text = slot ? m->alt_key_texts[p][b] : m->key_texts[p][b];
                    if (!text[0]) text = "(unbound)";
                    const bool unbound = std::strcmp(text, "(unbound)") == 0;
                    int uses = 0;
                    std::string others;
                    for (int k = 0; k < 24 && !unbound; ++k)
                        for (int s = 0; s < 2; ++s)
                            if (std::strcmp(s ? m->alt_key_texts[p][k] : m->key_texts[p][k], text) == 0) {
                                ++uses;
                                if ((k != b || s != slot) && others.find(kPsxPadButtons[k]) == std::string::npos) {
                                    if (!others.empty()) others += ", ";
                                    others += kPsxPadButtons[k];
                                }
                            }
                    const bool target = m->capturing && !m->capture_from_pad && !m->capture_assist &&
                                        m->capture_button == b && m->capture_alt_slot == slot;
                    int pushed = 0;
                    if (target) {
                        ImGui::PushStyleColor(ImGuiCol_Button, kvt_v4(t.accent));
                        ++pushed;
                    } else if (slot == 1 && unbound) {
                        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
                        ++pushed;
                        text = "-";
                    } else if (uses >= 2) {
                        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.warning));
                        ++pushed;
                    }
                    if (ImGui::Button(target ? "[ press... ]" : text, ImVec2(112, 0))) {
                        m->map_all_active = 0;
                        launcher_model_begin_capture_slot(m, b, slot);
                    }
                    ImGui::PopStyleColor(pushed);
                    const bool any_capture = m->capturing || m->hotkey_capture || m->camera_capture;
                    if (!any_capture && ImGui::IsItemHovered() && ImGui::IsMouseReleased(ImGuiMouseButton_Right) && !unbound)
                        launcher_binds_set_button_slot(m, m->config_player + 1, b, slot, 0);
                    if (!target && ImGui::IsItemHovered()) {
                        const char* name = slot ? "Alternate" : "Primary";
                        const char* shown = slot ? m->alt_key_texts[p][b] : m->key_texts[p][b];
                        if (uses > 1)
                            ImGui::SetTooltip("%s bind: %s\nAlso bound to: %.159s\nClick to rebind (key or mouse button), "
                                              "right-click to clear",
                                              name, shown, others.c_str());
                        else
                            ImGui::SetTooltip("%s bind: %s\nClick to rebind (key or mouse button), right-click to clear",
                                              name, shown);
                    }
                    ImGui::PopID();
                }
            }
            ImGui::PopID();
        }
    }
    ImGui::EndTable();
}

double s_profile_saved_until = 0, s_kb_profile_saved_until = 0, s_kb_profile_loaded_until = 0, s_n64_saved_until = 0;
int s_kb_profile_load_ok = 0;
int s_automap_player = -1, s_automap_i = -1;

// The rename dialog of one console's gamepad profiles.
struct RenameDialog {
    const char* title;
    const char* prompt;
    const char* field;
    void (*rename)(LauncherModel*, int, const char*);
    bool translated;
    bool open;
    char buf[64];
};
RenameDialog s_psx_rename{"Rename Gamepad", "Display name for this gamepad:", "##rename_pad", launcher_binds_rename_psx_gamepad,
                          true, false, {}};
RenameDialog s_snes_rename{"Rename Controller", "Display name for this controller:", "##snes_rename_pad",
                           launcher_binds_rename_snes_gamepad, false, false, {}};
RenameDialog s_n64_rename{"Rename Gamepad", "Display name for this gamepad:", "##n64_rename_pad",
                          launcher_binds_rename_n64_gamepad, true, false, {}};

const char* dialog_text(const RenameDialog& d, const char* s) { return d.translated ? tr(s) : s; }

void rename_dialog(LauncherModel* m, RenameDialog& d, int p)
{
    if (d.open) {
        ImGui::OpenPopup(dialog_text(d, d.title));
        ImGui::SetNextWindowPos(ImGui::GetMainViewport()->GetCenter(), ImGuiCond_Appearing, ImVec2(0.5f, 0.5f));
    }
    if (!ImGui::BeginPopupModal(dialog_text(d, d.title), nullptr, ImGuiWindowFlags_AlwaysAutoResize)) return;
    ImGui::TextUnformatted(dialog_text(d, d.prompt));
    ImGui::SetNextItemWidth(320);
    const bool enter = ImGui::InputText(d.field, d.buf, sizeof d.buf, ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::Spacing();
    if (ImGui::Button(dialog_text(d, "Cancel"), ImVec2(120, 0))) {
        d.open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::SameLine();
    ImGui::BeginDisabled(!d.buf[0]);
    const bool ok = ImGui::Button("OK", ImVec2(120, 0));
    ImGui::EndDisabled();
    if ((ok || enter) && d.buf[0]) {
        d.rename(m, p + 1, d.buf);
        d.open = false;
        ImGui::CloseCurrentPopup();
    }
    ImGui::EndPopup();
}

bool has_pad_id(const LauncherModel* m, int p) { return m->settings.source_kind[p] == 2 && m->settings.gamepad_id[p][0]; }

// Places the next button at the content's right edge minus w, or right after the last item when past it.
void at_right_edge(float w)
{
    ImGui::SameLine();
    const float edge = ImGui::GetWindowContentRegionMax().x - w;
    if (ImGui::GetCursorPosX() < edge) ImGui::SetCursorPosX(edge);
}

void disabled_tip(bool enabled, const char* tip)
{
    if (enabled && tip && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", tip);
}

constexpr const char* kSaveProfileTip =
    "Store this controller's mapping, name and deadzone so it comes back next time it is selected";

// The profile buttons of the consoles that keep gamepad profiles beside the source combo.
void source_profile_buttons(LauncherModel* m, const LauncherTheme& t, int p)
{
    const bool enabled = has_pad_id(m, p);
    if (launcher_model_platform_is(m, "snes") || launcher_model_platform_is(m, "n64")) {
        const bool n64 = launcher_model_platform_is(m, "n64");
        auto text = [&](const char* s) { return n64 ? tr(s) : s; };
        ImGui::SameLine();
        ImGui::BeginDisabled(!enabled);
        if (ImGui::Button(text("Save Profile"))) {
            if (n64) {
                launcher_binds_save_n64_gamepad(m, p + 1);
                s_n64_saved_until = now() + 2.5;
            } else {
                launcher_binds_save_snes_gamepad(m, p + 1);
            }
        }
        disabled_tip(enabled, kSaveProfileTip);
        ImGui::SameLine();
        RenameDialog& d = n64 ? s_n64_rename : s_snes_rename;
        if (ImGui::Button(text(n64 ? "Rename Gamepad" : "Rename"))) {
            copy_str(d.buf, sizeof d.buf, m->gamepad_name[p]);
            d.open = true;
        }
        at_right_edge(130);
        if (ImGui::Button(text(n64 ? "Delete Gamepad" : "Delete Profile"), ImVec2(130, 0))) {
            if (n64) launcher_binds_delete_n64_gamepad(m, p + 1);
            else launcher_binds_delete_snes_gamepad(m, p + 1);
        }
        disabled_tip(enabled, n64 ? "Forget this controller's saved mapping, name and deadzone."
                                  : "Forget this controller's saved profile. The mapping in use is not changed.");
        ImGui::EndDisabled();
        if (n64 && now() < s_n64_saved_until) ImGui::TextColored(kvt_v4(t.eyebrow), "%s", tr("Input Profile Saved!"));
        rename_dialog(m, d, p);
        return;
    }
    if (!psx(m)) return;
    at_right_edge(150);
    const float bx = ImGui::GetCursorPosX(), by = ImGui::GetCursorPosY();
    auto explain = [&] {
        if (!enabled && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
            ImGui::SetTooltip("%s", tr("Choose a gamepad as the input source first."));
    };
    ImGui::BeginDisabled(!enabled);
    if (ImGui::Button(tr("Rename Gamepad"), ImVec2(150, 30))) {
        copy_str(s_psx_rename.buf, sizeof s_psx_rename.buf, m->gamepad_name[p]);
        s_psx_rename.open = true;
    }
    ImGui::EndDisabled();
    explain();
    ImGui::SetCursorPos(ImVec2(bx, by + 30 + ImGui::GetStyle().ItemSpacing.y));
    ImGui::BeginDisabled(!enabled);
    if (ImGui::Button(tr("Delete Gamepad"), ImVec2(150, 30))) launcher_binds_delete_psx_gamepad(m, p + 1);
    ImGui::EndDisabled();
    explain();
    rename_dialog(m, s_psx_rename, p);
}

void cfg_card_source(LauncherModel* m, const LauncherTheme& t, int p)
{
    const bool paired_seat = launcher_model_mouse_pair_port(m) != 0 && p == launcher_model_mouse_pair_pad_seat(m);
    if (!begin_fit_child("cfg_src", 0, true)) {
        end_fit_child();
        return;
    }
    if (paired_seat) ImGui::TextColored(kvt_v4(t.eyebrow), "%s 1 - %s %d", tr("CONTROLLER - PLAYER"), tr("PORT"), p + 1);
    else ImGui::TextColored(kvt_v4(t.eyebrow), "%s %d", tr("CONTROLLER - PLAYER"), p + 1);
    ImGui::Spacing();
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", tr("Input source"));
    ImGui::SameLine(0, 16);
    const float x = std::max(ImGui::GetCursorPosX(), ImGui::CalcTextSize(tr("Deadzone")).x + ImGui::GetStyle().WindowPadding.x + 16);
    ImGui::SetCursorPosX(x);
    const float right = ImGui::GetWindowContentRegionMax().x - 150 - t.space_m;
    const float w = std::max(120.0f, right - x);
    ImGui::SetNextItemWidth(w);
    if (ImGui::BeginCombo("##csrc", tr(launcher_model_player_src_label(m, p)))) {
        draw_source_selectables(m, p, paired_seat ? 2 : 0);
        ImGui::EndCombo();
    } else if (!paired_seat) {
        step_source_on_right_click(m, p);
    }
    source_profile_buttons(m, t, p);
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", tr("Deadzone"));
    ImGui::SameLine(0, 0);
    ImGui::SetCursorPosX(x);
    int dz = m->settings.deadzone[p];
    ImGui::SetNextItemWidth(w);
    if (ImGui::SliderInt("##dz", &dz, 0, dz <= 50 ? 50 : 100, "%d%%", ImGuiSliderFlags_AlwaysClamp))
        launcher_model_set_deadzone(m, p, dz);
    // Steps of five, the grain a deadzone keeps from one start to the next; easier than the slider on a pad.
    ImGui::PushID("dz");
    ImGui::SameLine(0, t.space_s);
    if (ImGui::Button("-##glyph", ImVec2(32, 0))) launcher_model_deadzone_delta(m, p, -5);
    ImGui::SameLine(0, 6);
    if (ImGui::Button("+##glyph", ImVec2(32, 0))) launcher_model_deadzone_delta(m, p, 5);
    ImGui::PopID();
    const TolvikLauncherCModProvider* prov = m->mod_provider;
    TolvikLauncherCModFeature f{};
    if (psx(m) && prov && prov->feature_option_get && mod_find_feature(m, "psx.runtime.settings", "general", &f)) {
        ImGui::Dummy(ImVec2(0, 4));
        std::string name = m->gamepad_name[p];
        for (char& c : name) c = char(std::tolower(static_cast<unsigned char>(c)));
        const bool jogcon = m->settings.source_kind[p] == 2 && name.find("jogcon") != std::string::npos;
        ImGui::PushID(f.package_id);
        ImGui::PushID(f.id);
        ImGui::BeginDisabled(!launcher_model_can_open_mods(m));
        for (int j = 0; j < f.option_count; ++j) {
            TolvikLauncherCModOption o{};
            if (!prov->feature_option_get(prov->user, f.package_id, f.id, j, &o)) continue;
            if (std::strncmp(o.id, "controller.", 11) != 0) continue;
            if (std::strncmp(o.id, "controller.mouse_", 17) == 0 && m->settings.source_kind[p] != 3) continue;
            if (!std::strcmp(o.id, "controller.experimental_jogcon_force_feedback_invert") && !jogcon) continue;
            draw_mod_feature_option(m, f, o);
        }
        ImGui::EndDisabled();
        ImGui::PopID();
        ImGui::PopID();
    }
    end_fit_child();
}

void cfg_card_mouse(LauncherModel* m, const LauncherTheme& t, int p)
{
    if (!m->mouse_offered || m->settings.source_kind[p] != 1) return;
    if (begin_fit_child("cfg_mouse", 0, true)) {
        eyebrow_tracked(tr("MOUSE"));
        row_label_right("Sensitivity", t, 200);
        float s = m->settings.mouse_sensitivity;
        ImGui::SetNextItemWidth(200);
        if (ImGui::SliderFloat("##msens", &s, 0.01f, 0.5f, "%.2f")) launcher_model_set_mouse_sensitivity(m, s);
        bool ix = m->settings.mouse_invert_x != 0, iy = m->settings.mouse_invert_y != 0;
        if (ImGui::Checkbox("Invert X", &ix)) launcher_model_toggle_mouse_invert_x(m);
        if (ImGui::Checkbox("Invert Y", &iy)) launcher_model_toggle_mouse_invert_y(m);
        const char* labels[] = {"Left click", "Right click", "Middle click"};
        const char* const* names = static_cast<const char* const*>(m->profile ? m->profile->pad_buttons : nullptr);
        const int count = m->profile ? m->profile->pad_button_count : 0;
        for (int i = 0; i < 3; ++i) {
            ImGui::PushID(i);
            row_label_right(labels[i], t, 200);
            const int bound = m->settings.mouse_binds[i];
            ImGui::SetNextItemWidth(200);
            if (ImGui::BeginCombo("##mbtn", bound >= 0 && bound < count && names ? names[bound] : "None")) {
                if (ImGui::Selectable("None", bound < 0)) launcher_model_set_mouse_bind(m, i, -1);
                for (int b = 0; names && b < count; ++b) {
                    ImGui::PushID(b);
                    if (ImGui::Selectable(names[b], bound == b)) launcher_model_set_mouse_bind(m, i, b);
                    ImGui::PopID();
                }
                ImGui::EndCombo();
            }
            ImGui::PopID();
        }
    }
    end_fit_child();
}

// The meter of the motion card: the output's share of its range, with ticks at fifths.
void gyro_meter(const LauncherTheme& t, float f, bool live)
{
    const float w = std::min(ImGui::GetContentRegionAvail().x, 360.0f);
    const ImVec2 a = ImGui::GetCursorScreenPos();
    ImGui::InvisibleButton("##gyro_meter", ImVec2(std::max(w, 1.0f), 26));
    const ImVec2 b(a.x + w, a.y + 26);
    ImDrawList* dl = ImGui::GetWindowDrawList();
    dl->AddRectFilled(a, b, kvt_u32(t.control_bg), t.rounding);
    dl->AddRect(a, b, kvt_u32(t.border), t.rounding, 0, 1);
    const float c = (a.x + b.x) / 2;
    for (int k = -2; k <= 2; ++k)
        dl->AddLine(ImVec2(c + k * 0.2f * w, a.y + 7), ImVec2(c + k * 0.2f * w, b.y - 7), kvt_u32(k ? t.border : t.text_muted),
                    k ? 1.0f : 2.0f);
    const float x = c + 0.5f * w * f;
    if (f != 0) dl->AddRectFilled(ImVec2(std::min(c, x), a.y + 9), ImVec2(std::max(c, x), b.y - 9), kvt_u32(t.accent), 3);
    dl->AddLine(ImVec2(x, a.y + 3), ImVec2(x, b.y - 3), kvt_u32(live ? t.success : t.warning), 3);
}

void cfg_card_motion(LauncherModel* m, const LauncherTheme& t, int p)
{
    if (p != 0 || !m->gyro_offered) return;
    if (begin_fit_child("cfg_motion", 0, true)) {
        eyebrow_tracked(tr("MOTION"));
        row_label_right("Gyro sensitivity", t, 200);
        float g = m->settings.gyro_sensitivity;
        ImGui::SetNextItemWidth(200);
        if (ImGui::SliderFloat("##gyrosens", &g, 0.25f, 4.0f, "%.2fx")) launcher_model_set_gyro_sensitivity(m, g);
        const LauncherPadInfo* pad = nullptr;
        for (int i = 0; m->settings.source_kind[0] == 2 && i < g_pad_count && !pad; ++i)
            if ((m->gamepad_index[0] && int(g_pads[i].id) == m->gamepad_index[0]) ||
                (m->settings.gamepad_id[0][0] && std::strcmp(g_pads[i].guid, m->settings.gamepad_id[0]) == 0))
                pad = &g_pads[i];
        const float s = pad && pad->gyro_valid ? pad->gyro : 0;
        const float o = std::clamp(-128 * s * m->settings.gyro_sensitivity, -1536.0f, 1536.0f);
        ImGui::Spacing();
        ImGui::TextUnformatted(!pad ? "No gyro controller detected" : pad->gyro_valid ? pad->name : "Selected controller has no gyro sensor");
        gyro_meter(t, o / 1536, pad && pad->gyro_valid);
        ImGui::Text("Output %+.0f / 1536   Sensor %+.2f rad/s", o, s);
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
        ImGui::TextWrapped("%s", "A compatible controller motion sensor is used automatically. Mouse drag remains available as a fallback.");
        ImGui::PopStyleColor();
    }
    end_fit_child();
}

// The camera card applies while an enabled mod feature runs a 3D camera.
bool camera_feature_enabled(const LauncherModel* m)
{
    const TolvikLauncherCModProvider* prov = m->mod_provider;
    if (!prov || !prov->feature_count || !prov->feature_get) return false;
    const int n = prov->feature_count(prov->user);
    for (int i = 0; i < n; ++i) {
        TolvikLauncherCModFeature f{};
        if (prov->feature_get(prov->user, i, &f) && f.enabled && f.camera) return true;
    }
    return false;
}

void cfg_card_camera(LauncherModel* m, const LauncherTheme& t, int p)
{
    static const char* const kActionLabels[12] = {"Look up",  "Look down", "Look left",       "Look right",
                                                  "Roll left", "Roll right", "Zoom in",        "Zoom out",
                                                  "Sprites smaller", "Sprites larger", "Reset view", "Toggle Rivuv 3D"};
    static const char* const kPadDefaults[12] = {"Right stick up", "Right stick down", "Right stick left", "Right stick right"};
    if (p != 0 || !camera_feature_enabled(m)) return;
    launcher_binds_refresh_camera(m);
    if (begin_fit_child("cfg_camera", 0, true)) {
        eyebrow_tracked(tr("3D CAMERA"));
        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
        ImGui::TextWrapped("%s", "Active while the enabled Rivuv mod is running. Right-stick look is the gamepad default; "
                                 "keyboard actions use the numpad.");
        ImGui::PopStyleColor();
        ImGui::Spacing();
        if (ImGui::BeginTable("camera_binds", 3, ImGuiTableFlags_SizingStretchProp | ImGuiTableFlags_RowBg)) {
            ImGui::TableSetupColumn("Action", 0, 1.2f);
            ImGui::TableSetupColumn("Keyboard", 0, 1.0f);
            ImGui::TableSetupColumn("Gamepad default", 0, 1.0f);
            ImGui::TableHeadersRow();
            for (int r = 0; r < 12; ++r) {
                ImGui::PushID(r);
                ImGui::TableNextRow();
                ImGui::TableNextColumn();
                ImGui::TextUnformatted(kActionLabels[r]);
                ImGui::TableNextColumn();
                const bool target = m->camera_capture && m->camera_capture_slot == r;
                if (target) ImGui::PushStyleColor(ImGuiCol_Button, kvt_v4(t.accent));
                if (ImGui::Button(target ? "[ press a key... ]" : m->camera_texts[r][0] ? m->camera_texts[r] : "(unbound)", ImVec2(-1, 0)))
                    launcher_model_begin_camera_capture(m, r);
                if (target) ImGui::PopStyleColor();
                ImGui::TableNextColumn();
                ImGui::TextColored(kvt_v4(t.text_muted), "%s", kPadDefaults[r] ? kPadDefaults[r] : "-");
                ImGui::PopID();
            }
            ImGui::EndTable();
        }
        ImGui::Spacing();
        if (ImGui::Button("Reset Camera Bindings")) launcher_binds_reset_camera(m);
        if (m->camera_capture) capture_note(t, "Listening... (Esc cancels, Backspace unbinds)");
    }
    end_fit_child();
}

// The button names of the console's editor.
const char* button_name(const LauncherModel* m, int b)
{
    const auto* names = static_cast<const char* const*>(m->profile ? m->profile->pad_buttons : nullptr);
    if (names && b >= 0 && b < m->profile->pad_button_count) return names[b];
    return launcher_button_name(b);
}

bool automapping(int p) { return s_automap_player == p && s_automap_i >= 0; }
void automap_stop() { s_automap_player = s_automap_i = -1; }

// The binding editor of the other consoles: one or more key slots per button,
// or the gamepad input, with an auto-map that walks the buttons in turn.
void generic_binds(LauncherModel* m, const LauncherTheme& t, int p)
{
    const LauncherSystemProfile* prof = m->profile;
    const int k = m->settings_bindings ? 1 : std::max(1, prof ? prof->key_slots : 1);
    launcher_binds_refresh(m);
    const bool per_port = m->settings_bindings || (prof && prof->per_port_pad_mode);
    const bool pad = per_port && m->settings.source_kind[p] == 2;
    ImGui::TextColored(kvt_v4(t.eyebrow), per_port ? "INPUT BINDINGS - PLAYER %d" : "KEYBOARD BINDINGS - PLAYER %d", p + 1);
    ImGui::Spacing();
    const int n = std::clamp(launcher_model_active_button_count(m, p), 0, 24);
    float L = 70;
    for (int b = 0; b < n; ++b) L = std::max(L, ImGui::CalcTextSize(button_name(m, b)).x + 20);
    const float cell = k < 2 ? L + 160 + 16 : L + 118 + 6 + 118 + 16;
    const int* order = prof ? prof->gamepad_bind_order : nullptr;
    const int cc = prof ? prof->bind_grid_cols : 0, rr = prof ? prof->bind_grid_rows : 0;
    const bool fixed = order && cc > 0 && rr > 0 && cc * rr == n;
    const int cols = fixed ? cc : std::clamp(int(ImGui::GetContentRegionAvail().x / cell), 1, 4);
    auto button_at = [&](int i) { return fixed ? order[i] : i; };
    if (ImGui::BeginTable("binds", cols, ImGuiTableFlags_SizingFixedFit)) {
        for (int c = 0; c < cols; ++c) ImGui::TableSetupColumn(nullptr, ImGuiTableColumnFlags_WidthFixed, cell);
        for (int i = 0; i < n; ++i) {
            ImGui::TableNextColumn();
            const int b = fixed ? order[(i % cc) * rr + i / cc] : i;
            ImGui::PushID(b);
            ImGui::AlignTextToFramePadding();
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", button_name(m, b));
            ImGui::SameLine(0, std::max(L - ImGui::CalcTextSize(button_name(m, b)).x, 6.0f));
            if (k < 2 && pad) {
                ImGui::PushID("pad");
                const bool target = m->capturing && m->capture_from_pad && !m->capture_assist && m->capture_button == b;
                char label[48];
                if (m->settings_bindings) settings_pad_label(m->settings.pad_binds[p][b], label, sizeof label);
                else copy_str(label, sizeof label, m->pad_texts[p][b][0] ? m->pad_texts[p][b] : "(unbound)");
                if (target) ImGui::PushStyleColor(ImGuiCol_Button, kvt_v4(t.accent));
                if (ImGui::Button(target ? "[ press a button... ]" : label, ImVec2(160, 0))) launcher_model_begin_pad_capture(m, b);
                if (target) ImGui::PopStyleColor();
                ImGui::PopID();
            } else if (k < 2) {
                const bool target = m->capturing && !m->capture_from_pad && !m->capture_assist && m->capture_button == b;
                char label[48];
                if (m->settings_bindings) {
                    const int code = m->settings.key_binds[p][b];
                    const char* kn = code > 0 ? platform::scancode_name(code) : nullptr;
                    copy_str(label, sizeof label, kn && *kn ? kn : "(unbound)");
                } else {
                    copy_str(label, sizeof label, m->key_texts[p][b][0] ? m->key_texts[p][b] : "(unbound)");
                }
                if (target) ImGui::PushStyleColor(ImGuiCol_Button, kvt_v4(t.accent));
                if (ImGui::Button(target ? "[ press a key... ]" : label, ImVec2(160, 0))) launcher_model_begin_capture(m, b);
                if (target) ImGui::PopStyleColor();
            } else {
                for (int slot = 0; slot < k; ++slot) {
                    if (slot) ImGui::SameLine(0, 6);
                    ImGui::PushID(slot);
                    const bool target = m->capturing && !m->capture_assist && m->capture_button == b &&
                                        m->capture_alt_slot == std::min(slot, 1);
                    const char* text = slot ? m->alt_key_texts[p][b] : m->key_texts[p][b];
                    if (target) ImGui::PushStyleColor(ImGuiCol_Button, kvt_v4(t.accent));
                    if (ImGui::Button(target ? "[ press a key... ]" : text[0] ? text : "(unbound)", ImVec2(118, 0)))
                        launcher_model_begin_capture_slot(m, b, slot);
                    if (target) ImGui::PopStyleColor();
                    ImGui::PopID();
                }
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    ImGui::Spacing();
    const bool wait_pad = pad && m->gamepad_index[p] != 0;
    if (!automapping(p)) {
        if (ImGui::Button("Auto Map All")) {
            s_automap_player = p;
            s_automap_i = 0;
        }
    } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), true)) {
        automap_stop();
    } else {
        if (!m->capturing && !(wait_pad && !launcher_input_gamepad_at_rest(uint32_t(m->gamepad_index[p])))) {
            if (s_automap_i >= n) {
                automap_stop();
            } else {
                const int b = button_at(s_automap_i++);
                if (pad) launcher_model_begin_pad_capture(m, b);
                else launcher_model_begin_capture(m, b);
            }
        }
        if (automapping(p) && ImGui::Button("Cancel Auto Map")) automap_stop();
    }
    ImGui::SameLine();
    if (ImGui::Button("Reset to Defaults")) {
        if (m->settings_bindings) launcher_model_reset_player_bindings(m, m->config_player);
        else launcher_binds_reset_player(m, m->config_player + 1);
    }
    if (!automapping(p)) {
        if (m->capturing && !m->capture_assist) capture_note(t, "Listening... (Esc cancels, Backspace unbinds)");
    } else if (wait_pad && !m->capturing && !launcher_input_gamepad_at_rest(uint32_t(m->gamepad_index[p]))) {
        capture_note(t, "Auto Map - release the controller to continue");
    } else {
        const int b = s_automap_i >= 1 && s_automap_i <= n ? button_at(s_automap_i - 1) : 0;
        ImGui::TextColored(kvt_v4(t.accent), "Auto Map %d/%d - press %s%s", s_automap_i, n, button_name(m, b),
                           pad ? " on the controller" : "");
    }
}

void cfg_card_zapper(LauncherModel* m, const LauncherTheme& t)
{
    if (!m->zapper_offered) return;
    if (begin_fit_child("cfg_zapper", 0, true)) {
        ImGui::TextColored(kvt_v4(t.accent), "ZAPPER (LIGHT GUN)");
        ImGui::Spacing();
        ImGui::TextColored(kvt_v4(t.text_muted), "The mouse is the Zapper: move to aim, left-click to fire.");
        ImGui::Dummy(ImVec2(0, 4));
        bool a = m->zapper_mouse, b = m->zapper_crosshair;
        if (ImGui::Checkbox("Mouse acts as the Zapper", &a)) launcher_model_toggle_zapper_mouse(m);
        if (ImGui::Checkbox("Show crosshair (hides the OS cursor)", &b)) launcher_model_toggle_zapper_crosshair(m);
    }
    end_fit_child();
}

}  // namespace

bool controller_automap_running() { return s_automap_i >= 0; }
void controller_automap_stop() { automap_stop(); }

int np_guess_local_seat(const LauncherModel* m)
{
    if (!m || !m->netplay_enabled || !m->netplay || !m->netplay->user) return 0;
    const TolvikLauncherCNetplayCallbacks* n = m->netplay;
    if (n->launch_take) {
        TolvikLauncherCNetplayLaunch launch{};
        if (n->launch_take(n->user, &launch) && launch.active && launch.slot >= 0) return launch.slot;
    }
    const char* name = m->settings.player_name;
    if (!name[0] && n->default_name) {
        const char* d = n->default_name(n->user);
        name = d ? d : "";
    }
    if (n->room_member_count && n->room_member_get && name[0]) {
        const int count = n->room_member_count(n->user);
        for (int i = 0; i < count; ++i) {
            TolvikLauncherCLobbyMember member{};
            if (!n->room_member_get(n->user, i, &member)) continue;
            member.name[sizeof member.name - 1] = 0;
            if (member.name[0] && std::strcmp(member.name, name) == 0) return member.seat >= 0 ? member.seat : i;
        }
    }
    if (n->launch_release) n->launch_release(n->user);
    return 0;
}

const char* settings_pad_button_label(int button)
{
    const char* n = platform::gamepad_button_string(button);
    if (!n) return "button";
    static const struct {
        const char* sdl;
        const char* shown;
    } kRenames[] = {{"back", "select"}, {"leftstick", "l3"}, {"rightstick", "r3"}, {"leftshoulder", "l1"}, {"rightshoulder", "r1"}};
    for (const auto& r : kRenames)
        if (std::strcmp(n, r.sdl) == 0) return r.shown;
    return n;
}

bool assist_pad_shown(const LauncherModel* m, int code, char* out, size_t size)
{
    char label[96];
    settings_pad_label(code, label, sizeof label);
    // On the PlayStation a single button fires with Select held.
    const bool single = psx(m) && code >= 1 && code <= 999;
    std::snprintf(out, size, single ? "select + %s" : "%s", label);
    return single;
}

bool assist_pad_button(LauncherModel* m, int i, const char* prompt, float width)
{
    char shown[112];
    const bool single = assist_pad_shown(m, m->settings.assist_pads[i], shown, sizeof shown);
    const bool target = m->capturing && m->capture_assist && m->capture_from_pad && m->capture_button == i;
    ImGui::PushID("pad");
    if (ImGui::Button(target ? prompt : shown, ImVec2(width, 0))) launcher_model_begin_assist_capture(m, i, true);
    ImGui::PopID();
    return single;
}

void settings_pad_label(int code, char* out, size_t size)
{
    char work[96] = "(unbound)";
    if (code >= 1 && code <= 99) {
        copy_str(work, sizeof work, settings_pad_button_label(code - 1));
    } else if (code >= 100 && code <= 999) {
        const char* a = platform::gamepad_axis_string((code - 100) / 2);
        std::snprintf(work, sizeof work, "%s%s", a ? a : "axis", (code & 1) ? "+" : "-");
    } else if (code >= 1000) {
        std::string s;
        const unsigned bits = unsigned(code - 1000);
        for (int i = 0; i < 32; ++i)
            if ((bits >> i) & 1) s += (s.empty() ? "" : " + ") + std::string(settings_pad_button_label(i));
        copy_str(work, sizeof work, s.empty() ? "(unbound)" : s.c_str());
    }
    copy_str(out, size, work);
}

void pad_mode_combo(LauncherModel* m, int player, float width, bool enabled, bool has_pad)
{
    ModeEntry modes[8];
    const int n = pad_modes(m, modes);
    const bool locked = keyboard_locked(m, player);
    int mode = mode_of(m, player);
    if (locked && mode == 1) mode = 2;
    const char* preview = kEmDash;
    if (has_pad && !launcher_model_source_is_pointer(m->settings.source_kind[player]))
        for (int i = 0; i < n; ++i)
            if (modes[i].value == mode) preview = modes[i].label;
    ImGui::SetNextItemWidth(width);
    ImGui::BeginDisabled(!enabled);
    if (ImGui::BeginCombo("##padtype", preview)) {
        for (int i = 0; i < n; ++i) {
            ImGui::PushID(i);
            const bool dis = locked && modes[i].value == 1;
            ImGui::BeginDisabled(dis);
            if (ImGui::Selectable(modes[i].label, modes[i].value == mode) && !dis) launcher_model_set_pad_mode(m, player, modes[i].value);
            ImGui::EndDisabled();
            if (modes[i].value == 3 && ImGui::IsItemHovered()) ImGui::SetTooltip("%s", kNegconTip);
            if (modes[i].value == mode) ImGui::SetItemDefaultFocus();
            ImGui::PopID();
        }
        ImGui::EndCombo();
    }
    ImGui::EndDisabled();
}

void pad_mode_selector(LauncherModel* m, const LauncherTheme& t, int player, float width)
{
    ModeEntry modes[8];
    const int k = pad_modes(m, modes);
    const bool locked = keyboard_locked(m, player);
    const float bw = (width - 4 * (k - 1)) / k;
    for (int i = 0; i < k; ++i) {
        if (i) ImGui::SameLine(0, 4);
        ImGui::PushID(i);
        if (locked && modes[i].value == 1) {
            ImGui::PushStyleColor(ImGuiCol_Button, kvt_v4(t.control_bg));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kvt_v4(t.control_bg));
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, kvt_v4(t.control_bg));
            ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
            ImGui::BeginDisabled();
            ImGui::Button(modes[i].label, ImVec2(bw, 28));
            ImGui::EndDisabled();
            ImGui::PopStyleColor(4);
        } else if (segment_button("##seg", modes[i].label, bw, 28, modes[i].value == mode_of(m, player), true, t)) {
            launcher_model_set_pad_mode(m, player, modes[i].value);
        }
        if (modes[i].value == 3 && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled)) ImGui::SetTooltip("%s", kNegconTip);
        ImGui::PopID();
    }
    const char* note = launcher_model_analog_note(m);
    if (m->settings.source_kind[player] == 2 && mode_of(m, player) == 1 && note && *note) ImGui::TextWrapped("%s", note);
}

void draw_source_selectables(LauncherModel* m, int p, int mode)
{
    const bool paired = launcher_model_mouse_pair_port(m) != 0;
    const int kind = m->settings.source_kind[p];
    auto set = [&](int k, int device, const char* name, const char* id) {
        if (mode == 1) launcher_model_set_primary_source(m, k, device, name, id);
        else launcher_model_set_source(m, p, k, device, name, id);
    };
    bool keyboard_done = false;
    if (mode == 1 && paired) {
        if (ImGui::Selectable(tr("None"), false)) {
            launcher_model_set_primary_source(m, 0, 0, nullptr, nullptr);
            refresh_after_source(m);
        }
        if (ImGui::Selectable(tr("Keyboard"), false)) {
            launcher_model_set_primary_source(m, 1, 0, nullptr, nullptr);
            refresh_after_source(m);
        }
        keyboard_done = true;
    } else if (ImGui::Selectable(tr("None"), kind == 0)) {
        set(0, 0, nullptr, nullptr);
        refresh_after_source(m);
    }
    if (!keyboard_done) {
        if (p == 0 && mode == 0 && m->mouse_offered) {
            if (ImGui::Selectable(tr("Keyboard + Mouse"), kind == 1 && m->settings.keyboard_mouse)) launcher_model_set_mouse_source(m, true);
            if (ImGui::Selectable(tr("Keyboard"), kind == 1 && !m->settings.keyboard_mouse)) launcher_model_set_mouse_source(m, false);
        } else if (ImGui::Selectable(tr("Keyboard"), kind == 1)) {
            set(1, 0, nullptr, nullptr);
            refresh_after_source(m);
        }
    }
    if (mode != 2) {
        bool taken = false;
        for (int q = 0; q < launcher_model_visible_player_count(m); ++q)
            if (q != p && launcher_model_source_is_pointer(m->settings.source_kind[q])) taken = true;
        if (launcher_model_mouse_source_available(m)) {
            ImGui::BeginDisabled(taken);
            if (ImGui::Selectable(tr("PS1 Mouse"), kind == 3 || (mode == 1 && paired))) {
                set(3, 0, nullptr, nullptr);
                launcher_binds_refresh(m);
            }
            ImGui::EndDisabled();
        }
        if (launcher_model_guncon_source_available(m)) {
            ImGui::BeginDisabled(taken);
            if (ImGui::Selectable(tr("GunCon"), kind == 4 && !(mode == 1 && paired))) {
                set(4, 0, nullptr, nullptr);
                launcher_binds_refresh(m);
            }
            ImGui::EndDisabled();
            if (ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                ImGui::SetTooltip("%s", tr("Namco GunCon light gun, aimed with the mouse. Trigger: left button. A: right "
                                           "button. B: middle button. Hold side button 4 (or aim outside the picture) to "
                                           "shoot off-screen."));
        }
    }
    struct Entry {
        char key[40];
        char label[64];
        int instance;
        bool connected;
    };
    std::vector<Entry> list;
    auto add = [&](const char* key, const char* label, int instance, bool connected) {
        if (list.size() >= 32) return;
        for (const Entry& e : list)
            if (std::strcmp(e.key, key) == 0) return;
        Entry e{};
        copy_str(e.key, sizeof e.key, key);
        copy_str(e.label, sizeof e.label, label && *label && std::strcmp(label, "Gamepad") != 0 ? label : "Controller");
        e.instance = instance;
        e.connected = connected;
        list.push_back(e);
    };
    if (psx(m)) {
        const int known = launcher_binds_psx_known_count();
        for (int i = 0; i < known; ++i) {
            char key[40], label[64];
            if (!launcher_binds_psx_known_at(i, key, sizeof key, label, sizeof label)) continue;
            int instance = 0;
            bool connected = false;
            for (int k = 0; k < g_pad_count; ++k)
                if (std::strcmp(g_pads[k].guid, key) == 0) {
                    instance = int(g_pads[k].id);
                    connected = true;
                    if (!launcher_binds_psx_name_is_custom(key) && g_pads[k].name[0] && std::strcmp(g_pads[k].name, "Gamepad") != 0)
                        copy_str(label, sizeof label, g_pads[k].name);
                }
            add(key, label, instance, connected);
        }
    }
    if (kind == 2 && m->settings.gamepad_id[p][0]) {
        int instance = m->gamepad_index[p];
        bool connected = false;
        for (int k = 0; k < g_pad_count; ++k)
            if (std::strcmp(g_pads[k].guid, m->settings.gamepad_id[p]) == 0) {
                instance = int(g_pads[k].id);
                connected = true;
            }
        add(m->settings.gamepad_id[p], m->gamepad_name[p], instance, connected);
    }
    for (int k = 0; k < g_pad_count; ++k)
        if (g_pads[k].guid[0]) add(g_pads[k].guid, g_pads[k].name, int(g_pads[k].id), true);
    if (list.empty()) {
        ImGui::BeginDisabled();
        ImGui::Selectable(tr("(no gamepad connected)"), false);
        ImGui::EndDisabled();
        return;
    }
    for (size_t i = 0; i < list.size(); ++i) {
        const Entry& e = list[i];
        bool held = false;
        for (int q = 0; q < launcher_model_visible_player_count(m); ++q)
            if (q != p && m->settings.source_kind[q] == 2 && std::strcmp(m->settings.gamepad_id[q], e.key) == 0) held = true;
        char text[96];
        if (e.connected) copy_str(text, sizeof text, e.label);
        else std::snprintf(text, sizeof text, "%s %s", e.label, tr("(disconnected)"));
        ImGui::PushID(int(i));
        ImGui::BeginDisabled(held);
        const bool selected = !(mode == 1 && paired) && kind == 2 && std::strcmp(m->settings.gamepad_id[p], e.key) == 0;
        if (ImGui::Selectable(text, selected)) {
            set(2, e.instance, e.label, e.key);
            if (psx(m)) {
                launcher_binds_apply_psx_pad_profile(m, p);
                launcher_binds_refresh(m);
            }
        }
        ImGui::EndDisabled();
        ImGui::PopID();
    }
}

void cfg_card_binds(LauncherModel* m, const LauncherTheme& t, int p)
{
    if (m->binds_hidden) return;
    if (!begin_fit_child("cfg_binds", 0, true)) {
        end_fit_child();
        return;
    }
    const double tnow = now();
    if (psx(m)) {
        const bool pad = m->settings.source_kind[p] == 2 && m->settings.gamepad_id[p][0];
        const bool wide = ImGui::GetContentRegionAvail().x >= 620;
        const char* map_all = m->map_all_active ? " \xE2\x80\x94 Map All" : "";
        const char* target = m->capture_button >= 0 && m->capture_button < 24 ? kPsxPadButtons[m->capture_button] : "?";
        ImGui::TextColored(kvt_v4(t.eyebrow), pad ? "GAMEPAD BINDINGS - PLAYER %d" : "KEYBOARD BINDINGS - PLAYER %d", p + 1);
        if (!pad) {
            const char* legend = "(click to rebind, right-click to clear; yellow = bound more than once)";
            if (ImGui::CalcTextSize(legend).x + 16 <= ImGui::GetContentRegionAvail().x) {
                ImGui::SameLine();
                ImGui::TextColored(kvt_v4(t.text_muted), "  %s", legend);
            } else {
                ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.text_muted));
                ImGui::TextWrapped("%s", legend);
                ImGui::PopStyleColor();
            }
        }
        ImGui::Spacing();
        psx_binds_grid(m, t, p, pad);
        ImGui::Spacing();
        if (ImGui::Button("Map All Bindings")) {
            launcher_model_begin_map_all(m);
            if (pad && m->capturing && m->gamepad_index[p] && !launcher_input_gamepad_at_rest(uint32_t(m->gamepad_index[p])))
                m->capture_wait_release = 1;
        }
        ImGui::SameLine();
        if (ImGui::Button("Reset to Defaults")) launcher_binds_reset_player(m, m->config_player + 1);
        if (pad) {
            if (wide) {
                ImGui::SameLine();
                ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - 120);
            }
            if (ImGui::Button("Save Profile", ImVec2(120, 0))) {
                launcher_binds_save_psx_gamepad(m, p + 1);
                s_profile_saved_until = tnow + 2.5;
            }
            if (m->capturing && m->capture_from_pad && !m->capture_assist) {
                char line[160];
                if (m->capture_wait_release) std::snprintf(line, sizeof line, "Release Button (Esc cancels, Backspace unbinds)%s", map_all);
                else std::snprintf(line, sizeof line, "Map an input to %s (Esc cancels, Backspace unbinds)%s", target, map_all);
                capture_note(t, line);
            }
            if (tnow < s_profile_saved_until) ImGui::TextColored(kvt_v4(t.eyebrow), "Input Profile Saved!");
        } else {
            if (wide) {
                ImGui::SameLine();
                ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - 240 - ImGui::GetStyle().ItemSpacing.x);
            }
            if (ImGui::Button("Load Profile", ImVec2(120, 0)))
                ui_pick_file(m, "Load keyboard profile", {"*.ini"}, "Keybinds profile (*.ini)", [m, p](const char* path) {
                    if (!path) return;
                    s_kb_profile_load_ok = launcher_binds_load_psx_keyboard(m, p + 1, path);
                    s_kb_profile_loaded_until = now() + 3;
                });
            ImGui::SameLine();
            if (wide) ImGui::SetCursorPosX(ImGui::GetWindowContentRegionMax().x - 120);
            if (ImGui::Button("Save Profile", ImVec2(120, 0))) {
                launcher_binds_save_psx_keyboard(m, p + 1);
                s_kb_profile_saved_until = tnow + 2.5;
            }
            if (m->capturing && !m->capture_from_pad && !m->capture_assist) {
                char line[160];
                std::snprintf(line, sizeof line, "Map %s to %s (Esc cancels, Backspace unbinds)%s",
                              m->capture_alt_slot ? "an alternate key / mouse button" : "a key", target, map_all);
                capture_note(t, line);
            }
            if (tnow < s_kb_profile_saved_until) ImGui::TextColored(kvt_v4(t.eyebrow), "Input Profile Saved!");
            if (tnow < s_kb_profile_loaded_until) {
                if (s_kb_profile_load_ok) ImGui::TextColored(kvt_v4(t.eyebrow), "Input Profile Loaded!");
                else ImGui::TextColored(kvt_v4(t.warning), "Not a keybinds profile; keys unchanged.");
            }
        }
    } else {
        generic_binds(m, t, p);
    }
    end_fit_child();
}

void draw_controller_assist_shortcuts(LauncherModel* m, const LauncherTheme& t)
{
    const bool tools = m->assist_tools_present != 0;
    ImGui::TextColored(kvt_v4(t.eyebrow), "%s", tools ? "ASSIST SHORTCUTS" : "HOST SHORTCUTS");
    ImGui::SameLine();
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", tools ? "(global; requires Assist Tools)" : "(keyboard and controller)");
    const int s = m->fast_forward_scale;
    if (s > 1) {
        ImGui::Separator();
        ImGui::TextColored(kvt_v4(t.eyebrow), "FAST FORWARD");
        const float lo = float(m->fast_forward_min) / s, hi = float(m->fast_forward_max) / s;
        float v = float(m->settings.fast_forward_speed) / s;
        ImGui::SetNextItemWidth(220);
        bool changed = ImGui::SliderFloat("##ff_slider", &v, lo, hi, "%.1fx");
        tooltip_any("Set fast-forward speed in 0.1 steps. Music and sound also speed up. Normal play remains at the original speed.");
        ImGui::SameLine();
        ImGui::SetNextItemWidth(120);
        changed |= ImGui::InputFloat("Speed", &v, 0.1f, 1.0f, "%.1f");
        tooltip_any("Enter a target speed from 1.0x to 5.0x. Actual speed depends on your PC.");
        if (changed && std::isfinite(v)) m->settings.fast_forward_speed = int(std::lround(std::clamp(v, lo, hi) * s));
        for (int n = 2; n <= 5; ++n) {
            char label[8];
            std::snprintf(label, sizeof label, "%dx", n);
            if (n > 2) ImGui::SameLine();
            if (ImGui::Button(label)) m->settings.fast_forward_speed = n * s;
            tooltip_any("Select this fast-forward speed preset.");
        }
        const char* modes[] = {"Hold", "Toggle"};
        int mode = m->settings.fast_forward_toggle ? 1 : 0;
        if (ImGui::Combo("Shortcut mode", &mode, modes, 2)) m->settings.fast_forward_toggle = mode;
        tooltip_any("Hold: fast-forward while pressed. Toggle: press once to start and again to stop.");
        ImGui::TextWrapped("%s", "Target speed: 1.0x to 5.0x in 0.1 steps. Actual speed depends on hardware. "
                                 "Fast-forward Toggle always switches on/off independently.");
    }
    bool column = !psx(m);
    if (psx(m) && m->settings.source_kind[0] == 2)
        for (int i = 0; i < g_pad_count; ++i)
            if ((m->gamepad_index[0] && int(g_pads[i].id) == m->gamepad_index[0]) ||
                (m->settings.gamepad_id[0][0] && std::strcmp(g_pads[i].guid, m->settings.gamepad_id[0]) == 0))
                column = true;
    bool single = false;
    if (ImGui::BeginTable("controller_assist_binds", column ? 3 : 2, ImGuiTableFlags_RowBg | ImGuiTableFlags_SizingStretchProp)) {
        ImGui::TableSetupColumn("Action", 0, 1.1f);
        ImGui::TableSetupColumn("Keyboard", 0, 1.0f);
        if (column) ImGui::TableSetupColumn("Controller", 0, 1.0f);
        ImGui::TableHeadersRow();
        for (int i = 0; i < std::min(m->assist_count, 8); ++i) {
            ImGui::PushID(i);
            ImGui::TableNextRow();
            ImGui::TableNextColumn();
            ImGui::TextUnformatted(m->assist_names[i]);
            ImGui::TableNextColumn();
            const bool key_target = m->capturing && m->capture_assist && !m->capture_from_pad && m->capture_button == i;
            char key[64];
            const int code = m->settings.assist_keys[i];
            const char* kn = code >= 1 ? platform::scancode_name(code) : nullptr;
            copy_str(key, sizeof key, key_target ? "[ key... ]" : kn && *kn ? kn : "(unbound)");
            ImGui::PushID("key");
            if (ImGui::Button(key, ImVec2(-1, 0))) launcher_model_begin_assist_capture(m, i, false);
            ImGui::PopID();
            if (column) {
                ImGui::TableNextColumn();
                single |= assist_pad_button(m, i, "[ button... ]", -1);
            }
            ImGui::PopID();
        }
        ImGui::EndTable();
    }
    if (column && psx(m) && single)
        ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                           "Single-button shortcuts fire with Select held; capture two buttons together for a chord without Select.");
    if (!column)
        ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                           m->settings.source_kind[0] == 2 ? "Controller shortcuts hidden: Player 1's gamepad is not connected."
                                                           : "Controller shortcuts hidden: set Player 1's input source to a gamepad.");
    if (m->capturing && m->capture_assist) capture_note(t, "Listening... (Esc cancels, Backspace unbinds)");
}

bool cfg_card_assist(LauncherModel* m, const LauncherTheme& t, int p)
{
    if (m->assist_count < 1 || !m->assist_names) return false;
    if (begin_fit_child("cfg_assist_binds", 0, true)) {
        if (p != 0) {
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", tr("Host shortcuts fire from Player 1's controller."));
            ImGui::Dummy(ImVec2(0, 4));
        }
        // Only player 1's controller fires the shortcuts: the others see them read-only.
        ImGui::BeginDisabled(p != 0);
        draw_controller_assist_shortcuts(m, t);
        ImGui::EndDisabled();
    }
    end_fit_child();
    return true;
}

namespace {

void player_caption(const LauncherModel* m, int player)
{
    char caption[96];
    if (player == 0 && m->netplay_enabled)
        std::snprintf(caption, sizeof caption, "%s %d / %s", tr("PLAYER"), np_guess_local_seat(m) + 1, tr("NETPLAY"));
    else std::snprintf(caption, sizeof caption, "%s %d", tr("PLAYER"), player + 1);
    eyebrow_tracked(tr(caption));
}

// The status beside "Configure"; with a cell width it is centred in that cell.
void config_status(const LauncherTheme& t, bool connected, float cell)
{
    if (cell > 0) {
        const float text_w = ImGui::CalcTextSize(tr(connected ? "connected" : "not assigned")).x;
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (cell - (text_w + 18)) / 2));
    }
    status_dot(t, connected);
}

void source_combo(LauncherModel* m, const char* id, int player, bool paired, float width, int mode)
{
    ImGui::SetNextItemWidth(width);
    if (ImGui::BeginCombo(id, paired ? tr("PS1 Mouse") : tr(launcher_model_player_src_label(m, player)))) {
        draw_source_selectables(m, player, mode);
        ImGui::EndCombo();
    } else if (!paired && mode == 0) {
        step_source_on_right_click(m, player);
    }
}

void mouse_port_buttons(LauncherModel* m, const LauncherTheme& t, float width)
{
    ImGui::Dummy(ImVec2(0, 4));
    for (int port = 1; port <= 2; ++port) {
        if (port == 2) ImGui::SameLine(0, 4);
        char id[16], label[48];
        std::snprintf(id, sizeof id, "mouseport%d", port);
        std::snprintf(label, sizeof label, "%s %d", tr("Mouse in port"), port);
        if (segment_button(id, label, (width - 4) / 2, 28, launcher_model_mouse_pair_port(m) == port, true, t)) {
            launcher_model_set_mouse_pair_port(m, port);
            launcher_binds_refresh(m);
        }
    }
    ImGui::Dummy(ImVec2(0, 4));
}

struct CardFrame {
    int player, seat;
    bool paired;
};

CardFrame card_frame(const LauncherModel* m, int player)
{
    const bool paired = player == 0 && launcher_model_mouse_pair_available(m) && launcher_model_mouse_pair_port(m) != 0;
    return {player, paired ? std::max(0, launcher_model_mouse_pair_pad_seat(m)) : player, paired};
}

int source_mode(const LauncherModel* m, int player) { return player == 0 && launcher_model_mouse_pair_available(m) ? 1 : 0; }

void tabbed_card(LauncherModel* m, const LauncherTheme& t, float w)
{
    const int tabs = launcher_model_player_tabs(m);
    int player = 0;
    if (tabs > 0) {
        bool connected[8];
        for (int i = 0; i < 8; ++i) connected[i] = m->settings.source_kind[i] != 0;
        const int cur = launcher_model_player_tab(m);
        player = tui_player_tabs(tabs, cur, connected, std::max(w, 64.0f), dash_tabs_look(t), "Player");
        if (player != cur) launcher_model_set_player_tab(m, player);
    }
    const CardFrame f = card_frame(m, player);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    if (begin_fit_child("pc_tab", w, false)) {
        char card[16];
        std::snprintf(card, sizeof card, "player%d", player);
        if (begin_fit_child(card, w, true)) {
            ImGui::PushID(player);
            player_caption(m, player);
            const float c = ImGui::GetContentRegionAvail().x;
            const bool wide = c >= 480;
            const float top = ImGui::GetCursorPosY();
            float text_w = c, type_w = 0, src_w = c;
            if (wide) {
                image_fit_centered(pad_picture(m, f.seat), 132, 86, 132);
                ImGui::SetCursorPos(ImVec2(ImGui::GetCursorPosX() + 150, top));
                ImGui::BeginGroup();
                text_w = c - 150;
                type_w = m->pad_modes_offered ? 150 : 0;
                src_w = std::min(300.0f, m->pad_modes_offered ? text_w - t.space_s - 150 : text_w);
            } else {
                image_fit_centered(pad_picture(m, f.seat), 120, 78, c);
                ImGui::Dummy(ImVec2(0, 6));
                const float u = c - t.space_s;
                if (m->pad_modes_offered) {
                    type_w = 0.4f * u;
                    src_w = 0.6f * u;
                }
            }
            // Inside the group x starts at the group.
            const float gx = wide ? 0 : ImGui::GetCursorPosX();
            auto header = [&](const char* input) {
                if (m->pad_modes_offered) {
                    ImGui::TextColored(kvt_v4(t.text_muted), "%s", tr("Type"));
                    ImGui::SameLine(gx + type_w + t.space_s);
                }
                ImGui::TextColored(kvt_v4(t.text_muted), "%s", input);
            };
            header(tr("Input"));
            if (m->pad_modes_offered) {
                pad_mode_combo(m, player, type_w,
                               !f.paired && m->per_player_pad_mode && !launcher_model_source_is_pointer(m->settings.source_kind[player]),
                               !f.paired);
                ImGui::SameLine(0, t.space_s);
            }
            source_combo(m, "##src", player, f.paired, src_w, source_mode(m, player));
            if (f.paired) {
                mouse_port_buttons(m, t, text_w);
                const int seat = std::max(0, launcher_model_mouse_pair_pad_seat(m));
                char row[64];
                std::snprintf(row, sizeof row, "%s %d", tr("Controller in port"), seat + 1);
                header(row);
                ImGui::PushID("pairpad");
                if (m->pad_modes_offered) {
                    pad_mode_combo(m, seat, type_w, m->per_player_pad_mode && m->settings.source_kind[seat] != 0, true);
                    ImGui::SameLine(0, t.space_s);
                }
                source_combo(m, "##pairpad", seat, false, src_w, 2);
                ImGui::PopID();
            }
            const char* note = launcher_model_analog_note(m);
            if (m->pad_modes_offered && m->settings.source_kind[f.seat] == 2 && mode_of(m, f.seat) == 1 && note && *note)
                ImGui::TextWrapped("%s", note);
            ImGui::Dummy(ImVec2(0, 6));
            if (ImGui::Button(tr("Configure"), wide ? ImVec2(150, 32) : ImVec2((c - t.space_s) / 2, 32)))
                launcher_model_open_config(m, f.seat);
            ImGui::SameLine(0, wide ? 16 : t.space_s);
            config_status(t, f.paired || m->settings.source_kind[player] != 0, wide ? 0 : (c - t.space_s) / 2);
            if (player < launcher_model_pak_ports(m)) {
                ImGui::Dummy(ImVec2(0, 6));
                pak_kind_picker(m, player, text_w);
            }
            if (wide) {
                ImGui::EndGroup();
                if (ImGui::GetCursorPosY() < top + 86) {
                    ImGui::SetCursorPosY(top + 86);
                    ImGui::Dummy(ImVec2(0, 0));
                }
            }
            ImGui::PopID();
        }
        end_fit_child();
    }
    end_fit_child();
    ImGui::PopStyleColor();
}

int s_player_tab = 0;

void button_tab_card(LauncherModel* m, const LauncherTheme& t)
{
    const int n = std::clamp(launcher_model_visible_player_count(m), 1, 8);
    if (s_player_tab < 0 || s_player_tab >= n) s_player_tab = 0;
    if (n >= 2) {
        const float tw = std::min(120.0f, (ImGui::GetContentRegionAvail().x - 4 * (n - 1)) / n);
        for (int i = 0; i < n; ++i) {
            if (i) ImGui::SameLine(0, 4);
            const bool cur = i == s_player_tab;
            ImGui::PushStyleColor(ImGuiCol_Button, kvt_v4(cur ? t.accent : t.control_bg));
            ImGui::PushStyleColor(ImGuiCol_ButtonHovered, kvt_v4(cur ? t.accent : t.control_hover));
            ImGui::PushStyleColor(ImGuiCol_ButtonActive, kvt_v4(t.accent));
            ImGui::PushStyleColor(ImGuiCol_Text,
                                  kvt_v4(cur ? t.on_accent : m->settings.source_kind[i] != 0 ? t.text : t.text_muted));
            char label[48];
            std::snprintf(label, sizeof label, "%s %d###ptab%d", tr("PLAYER"), i + 1, i);
            if (ImGui::Button(label, ImVec2(tw, 30))) s_player_tab = i;
            ImGui::PopStyleColor(4);
        }
        ImGui::Dummy(ImVec2(0, t.space_s));
    }
    const int player = s_player_tab;
    const float g = t.space_m, w = ImGui::GetContentRegionAvail().x;
    const bool pak_port = player < launcher_model_pak_ports(m);
    const bool beside = pak_port && w >= 600 + g;
    const float card_w = beside ? (w - g) / 2 : w;
    const bool pak_on = launcher_model_tpak_enabled(m, player) != 0;
    const CardFrame f = card_frame(m, player);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    if (begin_fit_child("pc", card_w, false)) {
        char card[16];
        std::snprintf(card, sizeof card, "player%d", player);
        if (begin_fit_child(card, card_w, true)) {
            ImGui::PushID(player);
            player_caption(m, player);
            const float c = ImGui::GetContentRegionAvail().x;
            image_fit_centered(pad_picture(m, f.seat), 120, 78, c);
            ImGui::Dummy(ImVec2(0, 6));
            if (!f.paired && m->pad_modes_offered && m->per_player_pad_mode &&
                !launcher_model_source_is_pointer(m->settings.source_kind[player])) {
                pad_mode_selector(m, t, player, c);
                ImGui::Dummy(ImVec2(0, 6));
            }
            source_combo(m, "##src", player, f.paired, c, source_mode(m, player));
            ImGui::Dummy(ImVec2(0, 4));
            if (f.paired) {
                mouse_port_buttons(m, t, c);
                const int seat = std::max(0, launcher_model_mouse_pair_pad_seat(m));
                ImGui::TextColored(kvt_v4(t.text_muted), "%s %d", tr("Controller in port"), seat + 1);
                source_combo(m, "##pairpad", seat, false, c, 2);
                ImGui::Dummy(ImVec2(0, 4));
                if (m->pad_modes_offered && m->per_player_pad_mode && m->settings.source_kind[seat] != 0) {
                    pad_mode_selector(m, t, seat, c);
                    ImGui::Dummy(ImVec2(0, 4));
                }
            }
            const float half = (c - t.space_s) / 2;
            if (ImGui::Button(tr("Configure"), ImVec2(half, 32))) launcher_model_open_config(m, f.seat);
            ImGui::SameLine(0, t.space_s);
            config_status(t, f.paired || m->settings.source_kind[player] != 0, half);
            if (pak_port) {
                ImGui::Dummy(ImVec2(0, 6));
                pak_kind_picker(m, player, c);
            }
            ImGui::PopID();
        }
        end_fit_child();
    }
    end_fit_child();
    ImGui::PopStyleColor();
    if (pak_on) {
        if (beside) ImGui::SameLine(0, g);
        else ImGui::Dummy(ImVec2(0, g));
        draw_pak_card(m, t, player, card_w);
    }
}

}  // namespace

void panel_controller_draw(LauncherModel* m, const LauncherTheme* tp)
{
    if (m->single_controller_page) return;
    if (m->profile && m->profile->dashboard_tabbed) tabbed_card(m, *tp, ImGui::GetContentRegionAvail().x);
    else button_tab_card(m, *tp);
}

void panel_controller_config_draw(LauncherModel* m, const LauncherTheme* tp)
{
    const LauncherTheme& t = *tp;
    int p = std::clamp(m->config_player, 0, 7);
    if (psx(m) && m->settings.source_kind[p] == 2 && m->settings.gamepad_id[p][0] && !m->gamepad_name[p][0])
        launcher_binds_hydrate_psx_pad_names(m);
    ImGui::PushID("cfgtabs");
    const float a = ImGui::GetContentRegionAvail().x;
    float tw = (a - 28) / 8;
    const bool two_rows = tw < 88;
    if (two_rows) tw = (a - 12) / 4;
    const int visible = launcher_model_visible_player_count(m);
    int chosen = -1;
    for (int i = 0; i < 8; ++i) {
        if (i && !(two_rows && i == 4)) ImGui::SameLine(0, 4);
        char id[8], label[32];
        std::snprintf(id, sizeof id, "tab%d", i);
        std::snprintf(label, sizeof label, "%s %d", tr("Player"), i + 1);
        if (segment_button(id, label, tw, 30, i < visible && i == p, i < visible, t)) chosen = i;
    }
    ImGui::PopID();
    ImGui::Dummy(ImVec2(0, 6));
    if (chosen >= 0 && chosen != p) {
        launcher_model_open_config(m, chosen);
        p = chosen;
    }
    if (m->settings.fullscreen == 0 || ImGui::GetContentRegionAvail().x < 760) {
        cfg_card_source(m, t, p);
        cfg_card_pak(m, t, p);
        cfg_card_mouse(m, t, p);
        cfg_card_motion(m, t, p);
        cfg_card_camera(m, t, p);
        cfg_card_binds(m, t, p);
        cfg_card_zapper(m, t);
        cfg_card_assist(m, t, p);
        return;
    }
    const float g = t.space_m, c = (ImGui::GetContentRegionAvail().x - g) / 2;
    const ImVec2 top = ImGui::GetCursorPos();
    g_psx_compact_settings = 1;
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    float left_h = 0, right_h = 0;
    if (begin_fit_child("cfg_left", c, false)) {
        cfg_card_source(m, t, p);
        if (!m->binds_hidden) {
            ImGui::Dummy(ImVec2(0, g));
            cfg_card_binds(m, t, p);
        }
    }
    end_fit_child();
    left_h = ImGui::GetItemRectSize().y;
    ImGui::SetCursorPos(ImVec2(top.x + c + g, top.y));
    if (begin_fit_child("cfg_right", c, false)) {
        bool drawn = cfg_card_assist(m, t, p);
        auto gap = [&] {
            if (drawn) ImGui::Dummy(ImVec2(0, g));
            drawn = true;
        };
        if (p < launcher_model_pak_ports(m)) {
            gap();
            cfg_card_pak(m, t, p);
        }
        if (m->mouse_offered && m->settings.source_kind[p] == 1) {
            gap();
            cfg_card_mouse(m, t, p);
        }
        if (p == 0 && m->gyro_offered) {
            gap();
            cfg_card_motion(m, t, p);
        }
        if (p == 0 && camera_feature_enabled(m)) {
            gap();
            cfg_card_camera(m, t, p);
        }
        if (m->zapper_offered) {
            gap();
            cfg_card_zapper(m, t);
        }
    }
    end_fit_child();
    right_h = ImGui::GetItemRectSize().y;
    ImGui::PopStyleColor();
    g_psx_compact_settings = 0;
    ImGui::SetCursorPos(ImVec2(top.x, top.y + std::max(left_h, right_h) + g));
}
