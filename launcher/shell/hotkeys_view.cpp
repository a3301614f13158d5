// The hotkeys panel: every action's key chords as chips, with add, remove,
// reset and a warning colour for chords another action also uses.
#include <imgui.h>

#include <algorithm>
#include <cmath>
#include <cstring>

#include "launcher/bindings.h"
#include "launcher/shell/controller_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

namespace {

// Column count of the psx table, 1 to 3 while panel_hotkeys_draw runs for a psx profile and 0 at
// other times.
int s_hotkey_cols = 0;

// A framed button with its text centred and clipped to it.
bool centered_button(const char* text, float w, float h)
{
    // The ID is the same for each button, so callers must push one of their own around the call;
    // otherwise neighbouring buttons would share their click state.
    const bool pressed = ImGui::Button("##centered", ImVec2(w, h));
    const ImVec2 a = ImGui::GetItemRectMin(), b = ImGui::GetItemRectMax();
    const ImVec2 size = ImGui::CalcTextSize(text);
    // Rounding down to whole pixels keeps the glyphs sharp: a text 7 wide in a 26-wide button at x
    // = 10 would start at 19.5 and is put at 19.
    const ImVec2 at(std::floor(a.x + (w - size.x) / 2), std::floor(a.y + (h - size.y) / 2));
    ImGui::GetWindowDrawList()->AddText(nullptr, 0, at, ImGui::GetColorU32(ImGuiCol_Text), text, nullptr, 0,
                                        nullptr);
    (void)b;
    return pressed;
}

bool glyph_button(const char* id, const char* glyph)
{
    ImGui::PushID(id);
    const bool pressed = centered_button(glyph, 26, 26);
    ImGui::PopID();
    return pressed;
}

}  // namespace

// Bit k stands for action k, and a clear bit hides the action from the panel and from conflict
// checks. Without a profile 0x7FF enables actions 0 to 10; the two offers add actions 11 to 13
// (0x3800) and 16 (0x10000).
uint32_t launcher_hotkey_mask(const LauncherModel* m)
{
    uint32_t mask = m && m->profile ? uint32_t(m->profile->hotkey_mask) : 0x7FFu;
    if (m && m->solar_offered) mask |= 0x3800;
    if (m && m->open_launcher_offered) mask |= 0x10000;
    return mask;
}

// Returns another enabled action that uses the chord, or -1. The search does not stop at the first
// hit, so when actions 2 and 5 both match, 5 is returned.
int launcher_hotkey_conflict(const LauncherModel* m, int i, const char* chord)
{
    const uint32_t mask = launcher_hotkey_mask(m);
    int found = -1;
    for (int k = 0; k < LAUNCHER_HOTKEY_COUNT; ++k) {
        if (k == i || !((mask >> k) & 1)) continue;
        char chords[4][64];
        const int n = launcher_binds_hotkey_slots(m, k, chords);
        for (int c = 0; c < n; ++c)
            if (launcher_binds_hotkeys_equal(chord, chords[c])) found = k;
    }
    return found;
}

// Draws one of two tables. A psx profile shows up to four chords for an action, each with its own
// capture slot; other profiles show a single text for each action.
void panel_hotkeys_draw(LauncherModel* m, const LauncherTheme* tp)
{
    const LauncherTheme& t = *tp;
    const bool psx = m->profile && m->profile->is_psx();
    const uint32_t mask = launcher_hotkey_mask(m);
    float width = 0;
    if (psx) {
        // One column for each 300 units, held between 1 and 3: 700 available gives 2 columns and a
        // width of 626, while 250 still gives 1.
        s_hotkey_cols = std::clamp(int(ImGui::GetContentRegionAvail().x / 300), 1, 3);
        width = s_hotkey_cols * 300.0f + 26;
    }
    if (begin_fit_child("hotkeys", width, true)) {
        eyebrow_tracked(launcher_i18n_text("HOTKEYS"));
        // The mask goes along, so the reset is told which actions are on offer.
        if (ImGui::Button(launcher_i18n_text("Reset hotkeys to defaults"))) launcher_binds_reset_hotkeys(m, mask);
        ImGui::Spacing();
        if (psx && ImGui::BeginTable("psx_hotkeys", s_hotkey_cols)) {
            for (int i = 0; i < LAUNCHER_HOTKEY_COUNT; ++i) {
                if (!((mask >> i) & 1)) continue;
                ImGui::TableNextColumn();
                ImGui::PushID(i);
                ImGui::TextUnformatted(launcher_i18n_text(launcher_hotkey_name(i)));
                char chords[4][64];
                const int n = launcher_binds_hotkey_slots(m, i, chords);
                // Chips shrink as chords are added: one is 150 wide, two are capped at 104, three
                // get 232 / 3, about 77, and four get 228 / 4 = 57.
                float chip = n < 2 ? 150 : std::min(104.0f, (240 - 4.0f * (n - 1)) / n);
                // The chips and the two 26-unit buttons stay inside the cell.
                const int chips = std::max(n, 1);
                // The 60 units are the + and - buttons with the gap before each. In a cell 280
                // wide, four chips have 280 - 60 - 12 = 208 to share, so each drops from 57 to 52.
                const float room = ImGui::GetContentRegionAvail().x - 2 * (4 + 26) - 4.0f * (chips - 1);
                if (room > 0 && chip * chips > room) chip = room / chips;
                // An action without chords still gets one chip, which shows as unbound and can be
                // clicked to bind it.
                for (int h = 0; h < std::max(n, 1); ++h) {
                    if (h) ImGui::SameLine(0, 4);
                    ImGui::PushID(h);
                    const bool capturing = m->hotkey_capture && m->hotkey_capture_slot == i && m->hotkey_chord_slot == h;
                    const int conflict = h < n ? launcher_hotkey_conflict(m, i, chords[h]) : -1;
                    if (conflict >= 0) ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.warning));
                    const char* text = capturing ? launcher_i18n_text("[ press... ]")
                                       : h < n   ? chords[h]
                                                 : launcher_i18n_text("(unbound)");
                    ImGui::PushID("chip");
                    if (centered_button(text, chip, 26)) {
                        launcher_model_begin_hk_capture(m, i);
                        // Set after the capture begins, to name the chord slot being edited as
                        // well as the action.
                        m->hotkey_chord_slot = h;
                    }
                    ImGui::PopID();
                    if (conflict >= 0) {
                        ImGui::PopStyleColor();
                        if (ImGui::IsItemHovered())
                            ImGui::SetTooltip("Also assigned to %s", launcher_i18n_text(launcher_hotkey_name(conflict)));
                    }
                    ImGui::PopID();
                }
                ImGui::SameLine(0, 4);
                // The chord array has four slots, so a fifth chord must not be started. Below that
                // limit the new one goes into slot n, just past the last.
                ImGui::BeginDisabled(n > 3);
                if (glyph_button("hk_add", "+")) {
                    launcher_model_begin_hk_capture(m, i);
                    m->hotkey_chord_slot = n;
                }
                ImGui::EndDisabled();
                // A disabled item normally reports no hover, so the flag is needed for the tooltip
                // that explains why.
                if (n > 3 && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                    ImGui::SetTooltip("%s", launcher_i18n_text("Up to four keys for this action."));
                ImGui::SameLine(0, 4);
                ImGui::BeginDisabled(n < 2);
                if (glyph_button("hk_del", "-")) {
                    // Removes the last chord and then cancels any capture, which might be waiting
                    // on the slot that was just cleared.
                    launcher_binds_set_hotkey_slot(m, i, n - 1, 0, 0);
                    launcher_model_cancel_hk_capture(m);
                }
                ImGui::EndDisabled();
                if (n <= 1 && ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled))
                    ImGui::SetTooltip("%s", launcher_i18n_text("The default binding can only be changed, not removed."));
                ImGui::Spacing();
                ImGui::PopID();
            }
            ImGui::EndTable();
        } else if (!psx) {
            const int cols = std::clamp(int(ImGui::GetContentRegionAvail().x / 280), 1, 3);
            float lw = 0;
            for (int i = 0; i < LAUNCHER_HOTKEY_COUNT; ++i)
                if ((mask >> i) & 1) lw = std::max(lw, ImGui::CalcTextSize(launcher_i18n_text(launcher_hotkey_name(i))).x);
            // The widest visible name plus 16 is where the buttons start, so they line up within a
            // column.
            lw += 16;
            if (ImGui::BeginTable("hk", cols)) {
                for (int i = 0; i < LAUNCHER_HOTKEY_COUNT; ++i) {
                    if (!((mask >> i) & 1)) continue;
                    ImGui::TableNextColumn();
                    ImGui::PushID(i);
                    const char* name = launcher_i18n_text(launcher_hotkey_name(i));
                    ImGui::AlignTextToFramePadding();
                    ImGui::TextColored(kvt_v4(t.text_muted), "%s", name);
                    // The gap makes up for the length of the name: with a widest name of 120, lw
                    // is 136 and a name 90 wide gets 46. It stays at 16 or more, so it cannot turn
                    // negative, which ImGui reads as default spacing.
                    ImGui::SameLine(0, lw - ImGui::CalcTextSize(name).x);
                    const bool capturing = m->hotkey_capture && m->hotkey_capture_slot == i;
                    const char* text = m->hotkey_texts[i][0] ? m->hotkey_texts[i] : "(unbound)";
                    int other = -1;
                    // Conflicts are found here by comparing the displayed text, and the first
                    // match wins. Unbound actions are left out, or they would all conflict with
                    // each other.
                    for (int j = 0; j < LAUNCHER_HOTKEY_COUNT && other < 0 && std::strcmp(text, "(unbound)") != 0; ++j)
                        if (j != i && ((mask >> j) & 1) && std::strcmp(text, m->hotkey_texts[j]) == 0) other = j;
                    // Counts the colours pushed, since capture and conflict can occur together and
                    // the pop has to match.
                    int pushed = 0;
                    if (capturing) {
                        ImGui::PushStyleColor(ImGuiCol_Button, kvt_v4(t.accent));
                        ++pushed;
                    }
                    if (other >= 0) {
                        ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t.warning));
                        ++pushed;
                    }
                    ImGui::PushID("bind");
                    if (centered_button(capturing ? launcher_i18n_text("[ press... ]") : launcher_i18n_text(text), 130, 26))
                        launcher_model_begin_hk_capture(m, i);
                    ImGui::PopID();
                    ImGui::PopStyleColor(pushed);
                    if (other >= 0 && ImGui::IsItemHovered())
                        ImGui::SetTooltip("Also assigned to %s", launcher_i18n_text(launcher_hotkey_name(other)));
                    ImGui::PopID();
                }
                ImGui::EndTable();
            }
        }
    }
    end_fit_child();
    // Reset here, so the count does not carry over from one draw to the next.
    s_hotkey_cols = 0;
}
