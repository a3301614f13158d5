// View 5: the game's optional host mode, the fast-forward speed and the
// assist actions' keyboard and controller shortcuts.
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "launcher/bindings.h"
#include "launcher/shell/controller_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "platform/platform_input.h"

namespace {

bool psx(const LauncherModel* m) { return m->profile && m->profile->is_psx(); }

// Player 1's gamepad is connected: found by its instance or its identifier text.
bool player1_pad_connected(const LauncherModel* m)
{
    for (int i = 0; i < g_pad_count; ++i)
        if ((m->gamepad_index[0] && int(g_pads[i].id) == m->gamepad_index[0]) ||
            (m->settings.gamepad_id[0][0] && std::strcmp(g_pads[i].guid, m->settings.gamepad_id[0]) == 0))
            return true;
    return false;
}

}  // namespace

void draw_assist_tools_page(LauncherModel* m, const LauncherTheme& t)
{
    if (ImGui::BeginChild("assist_tools_page", ImVec2(0, 0), true)) {
        eyebrow_tracked(launcher_i18n_text("ASSIST TOOLS / CHEATS"));
        bool on = m->settings.assist_enabled != 0;
        if (ImGui::Checkbox(launcher_i18n_text("Enable Assist Tools / Cheats"), &on)) m->settings.assist_enabled = on ? 1 : 0;
        ImGui::Dummy(ImVec2(0, 6));
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                           m->assist_disclosure && *m->assist_disclosure
                               ? m->assist_disclosure
                               : launcher_i18n_text("This optional host mode enables game-specific convenience features. "
                                                    "The game window should disclose when it is active."));
        ImGui::PopTextWrapPos();

        if (m->fast_forward_scale <= 1 && m->fast_forward_min < m->fast_forward_max) {
            ImGui::Dummy(ImVec2(0, 2));
            ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text("FAST-FORWARD SPEED"));
            ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                               launcher_i18n_text("Target emulation speed while Fast-forward is held or latched."));
            ImGui::SetNextItemWidth(360);
            int speed = m->settings.fast_forward_speed;
            if (ImGui::SliderInt("##assist_fast_forward_speed", &speed, m->fast_forward_min, m->fast_forward_max, "%dx"))
                m->settings.fast_forward_speed = speed;
        }

        if (m->settings_bindings && m->assist_count >= 1 && m->assist_names) {
            ImGui::Dummy(ImVec2(0, 2));
            const bool tools = m->assist_tools_present != 0;
            ImGui::TextColored(kvt_v4(t.eyebrow), "%s", launcher_i18n_text(tools ? "ASSIST CONTROLS" : "HOST SHORTCUTS"));
            ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                               launcher_i18n_text(tools ? "Global controls; they only operate while Assist Tools is enabled."
                                                        : "Press a controller button or chord."));
            const bool pad_source = m->settings.source_kind[0] == 2;
            const bool column = !psx(m) || (pad_source && player1_pad_connected(m));
            bool single = false;
            if (ImGui::BeginTable("assist_binds", column ? 3 : 2, ImGuiTableFlags_BordersInner)) {
                ImGui::TableSetupColumn(launcher_i18n_text("Action"), ImGuiTableColumnFlags_WidthFixed, 150);
                ImGui::TableSetupColumn(launcher_i18n_text("Keyboard"), ImGuiTableColumnFlags_WidthFixed, 180);
                if (column) ImGui::TableSetupColumn(launcher_i18n_text("Controller"), ImGuiTableColumnFlags_WidthFixed, 180);
                ImGui::TableHeadersRow();
                for (int i = 0; i < std::min(m->assist_count, 8); ++i) {
                    ImGui::PushID(i);
                    ImGui::TableNextRow();
                    ImGui::TableNextColumn();
                    ImGui::AlignTextToFramePadding();
                    ImGui::TextUnformatted(m->assist_names[i]);
                    ImGui::TableNextColumn();
                    const bool key_target = m->capturing && m->capture_assist && !m->capture_from_pad && m->capture_button == i;
                    const int code = m->settings.assist_keys[i];
                    const char* name = code > 0 ? platform::scancode_name(code) : nullptr;
                    const char* key = key_target ? "[ press a key... ]" : name && *name ? name : "(unbound)";
                    ImGui::PushID("key");
                    if (ImGui::Button(key, ImVec2(170, 0))) launcher_model_begin_assist_capture(m, i, false);
                    ImGui::PopID();
                    if (column) {
                        ImGui::TableNextColumn();
                        single |= assist_pad_button(m, i, "[ press a button... ]", 170);
                    }
                    ImGui::PopID();
                }
                ImGui::EndTable();
            }
            const char* note = nullptr;
            if (column && psx(m) && single)
                note = "Single-button shortcuts fire with Select held; capture two buttons together for a chord without Select.";
            else if (!column)
                note = pad_source ? "Controller shortcuts hidden: Player 1's gamepad is not connected."
                                  : "Controller shortcuts hidden: set Player 1's input source to a gamepad.";
            if (note) {
                ImGui::PushTextWrapPos(0);
                ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text(note));
                ImGui::PopTextWrapPos();
            }
            if (ImGui::Button(launcher_i18n_text(tools ? "Reset Assist Controls" : "Reset Host Shortcuts")))
                launcher_model_reset_assist_bindings(m);
            if (m->capturing && m->capture_assist)
                ImGui::TextColored(kvt_v4(t.warning), "%s", launcher_i18n_text("Listening... (Esc cancels, Backspace unbinds)"));
        }
    }
    ImGui::EndChild();
}
