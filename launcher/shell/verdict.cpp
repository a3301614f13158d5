/*
 * Draws the disc verdict: a centred picture and headline, an optional disc selector, a checklist
 * table and a wrapped note. verdict_headline turns the model's state into a text and two small
 * indexes, which draw_verdict_block looks up in its colour list and in picture. The block is
 * rebuilt from the model at each call; what it leaves behind is the note's vertical extent, in
 * three globals.
 */
#include <imgui.h>

#include <algorithm>
#include <cstdio>

#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

bool g_disc_note_reveal = false;
float g_disc_note_top = 0, g_disc_note_bottom = 0;

namespace {

// The refusal colour is this block's own, not a theme colour.
constexpr KvtColor kRefusal{0.945f, 0.322f, 0.322f, 1};
constexpr const char* kEmDash = "\xE2\x80\x94";

const LauncherTexture& picture(int which)
{
    switch (which) {
    case 1: return g_verdict_ok;
    case 2: return g_verdict_warn;
    case 3: return g_verdict_bad;
    default: return g_verdict_none;
    }
}

void label_cell(const LauncherTheme& t, const char* text)
{
    ImGui::TableNextRow();
    ImGui::TableSetColumnIndex(0);
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text(text));
    ImGui::TableSetColumnIndex(1);
}

}  // namespace

// The second value indexes the four colours in draw_verdict_block and the third selects a case of
// picture, so a new value has to be added there too. A file with an unknown verdict gets the
// warning colour but picture 0.
VerdictHeadline verdict_headline(const LauncherModel* m)
{
    if (!m || !m->has_file) return {"No disc selected", 0, 0};
    switch (m->disc_verdict) {
    case 1: return {"Disc verified", 1, 1};
    case 2: return {"Disc verified (warnings)", 2, 2};
    case 3: return {"Disc verification failed", 3, 3};
    default: return {"Disc not recognized", 2, 0};
    }
}

void draw_verdict_block(LauncherModel* m, const LauncherTheme& t, float width, bool with_selector, bool reveal)
{
    const char* dash = glyph_or(kEmDash, "-");
    const VerdictHeadline head = verdict_headline(m);
    const KvtColor colours[] = {t.text_muted, t.success, t.warning, kRefusal};
    const KvtColor& colour = colours[head.colour];
    const char* text = launcher_i18n_text(head.text);
    const LauncherTexture& pic = picture(head.picture);
    const float h = 1.35f * ImGui::GetTextLineHeight();
    // Keeps the picture's proportions at 1.35 text lines high: with a line height of 20, a 64 by
    // 32 picture becomes 54 by 27. Without a usable picture the slot is square.
    const float w = pic.id && pic.height >= 1 ? h * float(pic.width) / float(pic.height) : h;
    const float tw = ImGui::CalcTextSize(text).x;
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (width - (w + 6 + tw)) / 2));
    const bool has_disc = m && m->has_file;
    if (pic.id) {
        ImGui::Image(reinterpret_cast<ImTextureID>(uintptr_t(pic.id)), ImVec2(w, h));
    } else if (has_disc) {
        // With no texture, verdict 1 gets a tick and the others a cross, which is red only for
        // headline colour 3 and otherwise has the theme's warning colour.
        state_mark(m->disc_verdict == 1, t, head.colour == 3 ? &kRefusal : nullptr);
    } else {
        ImGui::Dummy(ImVec2(w, h));
    }
    ImGui::SameLine(0, 6);
    // Moves the text down by half the height difference, 3.5 for 27 against 20, to centre it on
    // the picture.
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + std::max(0.0f, (h - ImGui::GetTextLineHeight()) / 2));
    ImGui::TextColored(kvt_v4(colour), "%s", text);
    ImGui::Dummy(ImVec2(0, 8));
    if (with_selector) draw_disc_selector(m, t, width, false);

    const float key_w = std::max(96.0f, ImGui::CalcTextSize(launcher_i18n_text("ISO header")).x + 18);
    if (ImGui::BeginTable("verdict_checklist", 3, ImGuiTableFlags_SizingStretchProp, ImVec2(width, 0))) {
        ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, key_w);
        ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
        ImGui::TableSetupColumn("m", ImGuiTableColumnFlags_WidthFixed, 28);
        label_cell(t, "Serial");
        ImGui::TextUnformatted(has_disc && m->disc_serial[0] ? m->disc_serial : dash);
        if (has_disc) {
            ImGui::TableSetColumnIndex(2);
            state_mark(launcher_model_disc_serial_ok(m), t, launcher_model_disc_serial_refused(m) ? &kRefusal : nullptr);
        }
        label_cell(t, "Region");
        ImGui::TextUnformatted(has_disc && m->disc_region[0] ? m->disc_region : dash);
        if (has_disc) {
            ImGui::TableSetColumnIndex(2);
            state_mark(m->disc_region[0] != 0, t, nullptr);
        }
        label_cell(t, "ISO header");
        ImGui::TextUnformatted(has_disc ? launcher_i18n_text(m->disc_known ? "OK" : "Mismatch") : dash);
        if (has_disc) {
            ImGui::TableSetColumnIndex(2);
            state_mark(m->disc_known != 0, t, nullptr);
        }
        if (m && launcher_model_disc_refused_by_setup(m)) {
            label_cell(t, "Disc image");
            ImGui::TextWrapped("%s", launcher_i18n_text("Not the image this kit was made from"));
            if (has_disc) {
                ImGui::TableSetColumnIndex(2);
                state_mark(false, t, &kRefusal);
            }
        }
        // A note without a track count is enough for this row, which then shows a dash.
        if (has_disc && m->netplay_enabled && (m->disc_track_count > 0 || m->disc_note[0])) {
            label_cell(t, "Tracks");
            if (m->disc_track_count > 0) ImGui::Text("%d", m->disc_track_count);
            else ImGui::TextUnformatted(dash);
            ImGui::TableSetColumnIndex(2);
            state_mark(m->disc_checked != 0, t, nullptr);
        }
        ImGui::EndTable();
    }

    // A null model still gets the headline and a table of dashes; the code below reads the model
    // without further checks.
    if (!m) return;
    char note[256] = {};
    bool shown = false;
    launcher_model_disc_note(m, note, sizeof note, &shown);
    // Asked before the empty-note return, so with reveal set the call is made even when there is
    // nothing to draw; with reveal off the && skips it.
    const bool fresh = reveal && launcher_model_disc_note_reveal(m);
    if (!note[0]) return;
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushTextWrapPos(ImGui::GetCursorPosX() + width);
    ImGui::TextColored(kvt_v4(shown ? kRefusal : t.warning), "%s", note);
    ImGui::PopTextWrapPos();
    if (fresh) {
        g_disc_note_reveal = true;
        // The last item is still the note text, as PopTextWrapPos adds none. An item drawn in
        // between would replace this rectangle, which is in screen coordinates.
        g_disc_note_top = ImGui::GetItemRectMin().y;
        g_disc_note_bottom = ImGui::GetItemRectMax().y;
    }
}
