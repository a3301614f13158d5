/*
 * Draws the launcher's game card from top to bottom: artwork, verification result, file details,
 * browse controls, warnings and the save row. The artwork gets the height that is left over, so
 * game_panel_hero_height adds up the room the other blocks need before they are drawn, and its
 * conditions have to keep step with draw_game_panel. Two layouts share the code: a hero layout
 * when dashboard_tabbed is exactly 1, and a plain one with centred box art otherwise. State comes
 * from the LauncherModel and a few shell globals, and clicks go back through model calls or picker
 * requests.
 */
#include <imgui.h>

#include <algorithm>
#include <cfloat>
#include <cstdio>

#include "launcher/shell/cover_tools.h"
#include "launcher/shell/save_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "platform/file_pickers.h"

namespace {

// The artwork is either left out or between 96 and 368 units high.
constexpr float kHeroMax = 368, kHeroMin = 96;

// Stricter than launcher_model_dashboard_tabbed, which accepts any nonzero value. A hero layout is
// therefore also tabbed, while a value of 2 is tabbed but uses the plain layout.
bool hero_layout(const LauncherModel* m) { return m && m->profile && m->profile->dashboard_tabbed == 1; }

const char* noun(const LauncherModel* m) { return m && m->media_noun && *m->media_noun ? m->media_noun : "ROM"; }

// The model's own patterns win over the profile's, and patterns, count and label are taken from
// the same source as a set. With neither source the results are null, 0 and null, and the label
// can be null in the other cases too.
void picker_patterns(const LauncherModel* m, const char* const** pats, int* count, const char** label)
{
    *pats = nullptr;
    *count = 0;
    *label = nullptr;
    if (m->picker_patterns && m->picker_pattern_count >= 1) {
        *pats = m->picker_patterns;
        *count = m->picker_pattern_count;
        *label = m->picker_label;
    } else if (m->profile && m->profile->file_patterns && m->profile->file_pattern_count >= 1) {
        *pats = m->profile->file_patterns;
        *count = m->profile->file_pattern_count;
        *label = m->profile->picker_label;
    }
}

void draw_emblem(ImDrawList* dl, ImVec2 p, float cw, float ch, const LauncherTheme& t)
{
    // For a cell 200 wide the body is 104 by about 108, starting 48 in from the left. The accent
    // strip along its left edge is then about 14.6 wide.
    const float bw = 0.52f * cw, bh = 1.04f * bw;
    const ImVec2 a(p.x + (cw - bw) / 2, p.y + (ch - bh) / 2), b(a.x + bw, a.y + bh);
    dl->AddRectFilled(a, b, kvt_u32(t.accent_dim), 0.1f * bw);
    dl->AddRectFilled(a, ImVec2(a.x + 0.14f * bw, b.y), kvt_u32(t.accent), 0.1f * bw);
    const ImVec2 la(a.x + 0.26f * bw, a.y + 0.18f * bh), lb(b.x - 0.1f * bw, a.y + 0.5f * bh);
    dl->AddRectFilled(la, lb, kvt_u32(t.surface), 3);
    dl->AddLine(ImVec2(la.x + 6, la.y + 0.3f * (lb.y - la.y)), ImVec2(lb.x - 6, la.y + 0.3f * (lb.y - la.y)),
                kvt_u32(t.accent, 0.44f), 2);
    dl->AddLine(ImVec2(la.x + 6, la.y + 0.65f * (lb.y - la.y)), ImVec2(lb.x - 16, la.y + 0.65f * (lb.y - la.y)),
                kvt_u32(t.accent, 0.68f), 2);
}

// Either path alone is enough. The height budget and the save row both ask this, so they agree on
// when the row is there.
bool has_password(const LauncherModel* m)
{
    return (m->password_text_path && *m->password_text_path) || (m->password_save_path && *m->password_save_path);
}

// The offer to patch a copy of the ROM for MSU-1 music, in a warning-edged box.
void draw_msu1_prompt(LauncherModel* m, const LauncherTheme& t, float width)
{
    ImGui::Dummy(ImVec2(0, 10));
    // Both colours are pushed before the child begins, because its background and border are drawn
    // then. They are popped after end_fit_child whether or not the child was visible.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, kvt_v4(t.surface_hi));
    ImGui::PushStyleColor(ImGuiCol_Border, kvt_v4(t.warning));
    if (begin_fit_child("msu1_patch_block", width, true, ImGuiWindowFlags_NoScrollWithMouse)) {
        ImGui::TextColored(kvt_v4(t.warning), "%s", launcher_i18n_text("MSU-1 patch available"));
        ImGui::PushTextWrapPos(0);
        ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                           m->msu1_hint && *m->msu1_hint
                               ? m->msu1_hint
                               : launcher_i18n_text("An MSU-1 patch exists for this game. Patch a copy beside your ROM "
                                                    "(the original is never modified)?"));
        ImGui::PopTextWrapPos();
        ImGui::Dummy(ImVec2(0, 8));
        if (ImGui::Button(launcher_i18n_text("Patch ROM"), ImVec2(-FLT_MIN, 32))) launcher_model_apply_msu1_patch(m);
        ImGui::Dummy(ImVec2(0, t.space_xs));
        if (ImGui::Button(launcher_i18n_text("Skip (Play Unpatched)"), ImVec2(-FLT_MIN, 32)))
            launcher_model_skip_msu1_patch(m);
    }
    end_fit_child();
    ImGui::PopStyleColor(2);
}

}  // namespace

bool launcher_model_dashboard_tabbed(LauncherModel* m) { return m && m->profile && m->profile->dashboard_tabbed != 0; }

// Returns the artwork height that fits, or 0 for none. Plain layout, no optional blocks, padding
// 16: a visible height of 500 leaves 500 - 32 - 198 = 270, a height of 700 leaves 470 and is
// capped to 368, and a height of 300 leaves 70, which is below 96 and gives 0.
float game_panel_hero_height(LauncherModel* m, float visible_h, float pad_y, float report_h)
{
    const bool hero = hero_layout(m);
    float budget = hero ? 372 : 198;
    // The hero layout draws its selector boxed inside this panel and reserves 92 for it instead of
    // 62.
    if (launcher_model_disc_count(m) >= 2) budget += hero && launcher_model_dashboard_tabbed(m) ? 92 : 62;
    if (m->sram_offered) budget += 96;
    if (has_password(m)) budget += 96;
    if (m->bios_file_label && launcher_model_bios_missing(m)) budget += 110;
    if (m->msu1_prompt_open) budget += 198;
    // Room for the fallback notice and the built-in browse button; the same test decides in
    // draw_game_panel whether they appear.
    if (g_native_picker_failed || !launcher_native_file_picker_available()) budget += 84;
    // The report wraps to the panel width, so the caller measures its height and passes it in. The
    // extra 40 covers what goes with the text, such as the copy button.
    if (!hero && m->file_report[0]) budget += report_h + 40;
    const float h = visible_h - 2 * pad_y - budget;
    return h > kHeroMax ? kHeroMax : h < kHeroMin ? 0 : h;
}

// Fits the texture into width x height without distorting it and centres it across; without a
// usable texture it draws a framed placeholder. It reads the theme through g_th, which must be set
// before the call.
void hero_boxart_centered(const LauncherTexture& tex, float width, float height)
{
    const LauncherTheme& t = *g_th;
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (tex.id && tex.width > 0 && tex.height > 0) {
        // Fit by height first, then shrink if that is too wide. A 600 x 400 image in a space 300 x
        // 368 would be 552 wide, so it becomes 300 x 200.
        float dw = height * float(tex.width) / float(tex.height), dh = height;
        if (dw > width) {
            dw = width;
            dh = width * float(tex.height) / float(tex.width);
        }
        ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (width - dw) / 2);
        const ImVec2 p = ImGui::GetCursorScreenPos(), q(p.x + dw, p.y + dh);
        dl->AddImageRounded(reinterpret_cast<ImTextureID>(uintptr_t(tex.id)), p, q, ImVec2(0, 0), ImVec2(1, 1),
                            IM_COL32_WHITE, 4);
        dl->AddRect(p, q, kvt_u32(t.border), 4, 0, 1);
        // Draw-list calls do not move the cursor, so the Dummy reserves the space that was
        // painted.
        ImGui::Dummy(ImVec2(dw, dh));
        return;
    }
    // The placeholder has a box-like shape of 0.72 to 1: at height 300 it is 216 wide, or less in
    // a narrower panel.
    const float cw = std::min(width, 0.72f * height);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + (width - cw) / 2);
    const ImVec2 p = ImGui::GetCursorScreenPos(), q(p.x + cw, p.y + height);
    dl->AddRectFilled(p, q, kvt_u32(t.surface_hi), 6);
    dl->AddRect(p, q, kvt_u32(t.border), 6, 0, 1);
    draw_emblem(dl, p, cw, height, t);
    ImGui::Dummy(ImVec2(cw, height));
}

// Draws nothing when there is no real choice: fewer than two discs, or a selection that is locked.
// The boxed form puts the caption and the combo on one line inside a frame, the other stacks them.
void draw_disc_selector(LauncherModel* m, const LauncherTheme& t, float width, bool boxed)
{
    if (!m || m->disc_selection_locked || launcher_model_disc_count(m) < 2) return;
    const int sel = launcher_model_disc_selected(m);
    // No selection gives a negative index, which must not be used to look up a label.
    const char* preview = sel >= 0 ? launcher_model_disc_label(m, sel) : "";
    auto combo = [&](float w) {
        ImGui::SetNextItemWidth(w);
        if (ImGui::BeginCombo("##disc_selection", preview ? preview : "")) {
            for (int i = 0; i < launcher_model_disc_count(m); ++i) {
                // The index in the ID keeps two discs with the same label apart.
                ImGui::PushID(i);
                if (ImGui::Selectable(launcher_model_disc_label(m, i), i == sel)) launcher_model_select_disc(m, i);
                if (i == sel) ImGui::SetItemDefaultFocus();
                ImGui::PopID();
            }
            ImGui::EndCombo();
        }
    };
    if (boxed) {
        ImGui::Dummy(ImVec2(0, 10));
        const ImVec2 p = ImGui::GetCursorScreenPos();
        // The 16 extra units are the 8 above and 8 below the combo, matching the y0 + 8 offset
        // used for the row.
        const float bh = ImGui::GetFrameHeight() + 16;
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const float r = ImGui::GetStyle().ChildRounding;
        dl->AddRectFilled(p, ImVec2(p.x + width, p.y + bh), kvt_u32(t.surface_hi), r);
        dl->AddRect(p, ImVec2(p.x + width, p.y + bh), kvt_u32(t.border), r, 0, 1);
        const float x0 = ImGui::GetCursorPosX(), y0 = ImGui::GetCursorPosY();
        ImGui::SetCursorPos(ImVec2(x0 + 12, y0 + 8));
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Disc to boot"));
        ImGui::SameLine(0, 12);
        // The combo runs to 12 units before the right edge of the box. With x0 = 10, width = 300
        // and the cursor at 110 it gets 188; a long translated caption cannot push it below 40.
        combo(std::max(40.0f, x0 + width - 12 - ImGui::GetCursorPosX()));
        ImGui::SetCursorPos(ImVec2(x0, y0 + bh));
        // Moving the cursor alone does not extend the window's content, so an empty item marks the
        // bottom of the box.
        ImGui::Dummy(ImVec2(width, 0));
        return;
    }
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Disc Selection"));
    ImGui::Dummy(ImVec2(0, 4));
    combo(width);
    ImGui::Dummy(ImVec2(0, 10));
}

// With fill set the panel takes the space its parent has left and may scroll; otherwise it grows
// to fit its content. The model may be null, in which case only the empty frame is drawn.
void draw_game_panel(LauncherModel* m, const LauncherTheme& t, bool fill)
{
    const bool visible = fill ? ImGui::BeginChild("game", ImVec2(0, 0), true) : begin_fit_child("game", 0, true);
    if (visible && m) {
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        // Kept from before anything is drawn, so the corner tools can be placed against the top of
        // the panel after the artwork has moved the cursor.
        const ImVec2 start = ImGui::GetCursorPos();
        const bool hero = hero_layout(m);
        float report_h = 0;
        if (!hero && m->file_report[0]) report_h = ImGui::CalcTextSize(m->file_report, nullptr, false, avail.x).y;
        // Without a fixed height the panel grows to fit, and the hero is sized from the dashboard height.
        const float height = game_panel_hero_height(m, g_game_visible_h, ImGui::GetStyle().WindowPadding.y, report_h);
        // A height of 0 means there was no room, and both the artwork and its gap are skipped.
        if (height >= kHeroMin) {
            if (hero) {
                draw_artwork_hero(m, t, avail.x, height);
            } else {
                hero_boxart_centered(g_boxart, avail.x, height);
                ImGui::Dummy(ImVec2(0, 10));
            }
        }
        // Drawn after the artwork so the tools lie on top of it. They are also drawn when the
        // artwork was left out.
        if (hero && launcher_model_dashboard_tabbed(m)) draw_cover_corner_tools(m, t, start, avail.x);
        if (hero) {
            draw_verdict_block(m, t, avail.x, !launcher_model_dashboard_tabbed(m), true);
        } else {
            char headline[64] = {};
            launcher_model_rom_headline(m, headline, sizeof headline);
            const float tw = ImGui::CalcTextSize(headline).x, lh = ImGui::GetTextLineHeight();
            // Centres mark and headline as one group, counting the mark as one line height plus
            // the gap of 6. With 400 available, a text of 150 and a line height of 18, the indent
            // is 113. The clamp keeps a long headline from starting left of the panel.
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, (avail.x - (tw + lh + 6)) / 2));
            const bool ok = launcher_model_rom_verified(m);
            state_mark(ok, t, nullptr);
            ImGui::SameLine(0, 6);
            ImGui::TextColored(kvt_v4(ok ? t.success : t.warning), "%s", headline);
            if (m->file_report[0]) {
                ImGui::Dummy(ImVec2(0, 4));
                ImGui::PushTextWrapPos(0);
                ImGui::TextColored(kvt_v4(t.text_muted), "%s", m->file_report);
                ImGui::PopTextWrapPos();
                if (ImGui::SmallButton(launcher_i18n_text("Copy details"))) {
                    char report[2048] = {};
                    // The clipboard gets a separately built report, not the text shown above.
                    launcher_model_rom_report(m, report, sizeof report);
                    ImGui::SetClipboardText(report);
                }
                if (ImGui::IsItemHovered())
                    ImGui::SetTooltip("%s", launcher_i18n_text("Copy this file's checksums and the required ROM"));
            }
        }

        ImGui::Dummy(ImVec2(0, 10));
        if (ImGui::BeginTable("meta", 2, ImGuiTableFlags_SizingStretchProp)) {
            ImGui::TableSetupColumn("k", ImGuiTableColumnFlags_WidthFixed, 76);
            ImGui::TableSetupColumn("v", ImGuiTableColumnFlags_WidthStretch);
            // Keys are translated here, so callers pass the English word. Values are printed
            // unformatted, so a percent sign in a file name is harmless, and null shows as empty.
            auto row = [&](const char* k, const char* v) {
                ImGui::TableNextRow();
                ImGui::TableSetColumnIndex(0);
                ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text(k));
                ImGui::TableSetColumnIndex(1);
                ImGui::TextUnformatted(v ? v : "");
            };
            if (!hero && m->region_label && *m->region_label) row("Region", m->region_label);
            row("File", m->file_display_name);
            ImGui::EndTable();
        }
        ImGui::Dummy(ImVec2(0, 12));

        // A locked disc replaces the browse controls and the selector with a note, so the file
        // cannot be changed from this panel either.
        if (m->disc_selection_locked) {
            ImGui::PushTextWrapPos(0);
            ImGui::TextDisabled("%s", launcher_i18n_text(
                                          "This disc was chosen before the game started. To change it, quit and start again."));
            ImGui::PopTextWrapPos();
        } else {
            const int count = launcher_model_disc_count(m);
            const int sel = launcher_model_disc_selected(m);
            // A number appears only when there are several discs and one is selected; 0 means
            // leave it out. With the noun Disc and number 2 the button reads Browse For Disc 2,
            // otherwise Browse For Disc.
            const int n = count >= 2 && sel >= 0 ? launcher_model_disc_number(m, sel) : 0;
            char label[48], title[64];
            if (n >= 1) {
                std::snprintf(label, sizeof label, "%s %s %d", launcher_i18n_text("Browse For"),
                              launcher_i18n_text(noun(m)), n);
                std::snprintf(title, sizeof title, "Select %s %d", noun(m), n);
            } else {
                std::snprintf(label, sizeof label, "%s %s", launcher_i18n_text("Browse For"), launcher_i18n_text(noun(m)));
                std::snprintf(title, sizeof title, "Select %s", noun(m));
            }
            const char* const* pats;
            int pcount;
            const char* plabel;
            picker_patterns(m, &pats, &pcount, &plabel);
            if (ImGui::Button(label, ImVec2(avail.x, 34))) request_rom_picker(m, title, pats, pcount, plabel, false);
            const bool no_desktop = !launcher_native_file_picker_available();
            // Both causes lead to the same fallback, but a picker that ran and failed takes
            // precedence in the message over one that was not found.
            if (g_native_picker_failed || no_desktop) {
                ImGui::PushTextWrapPos(0);
                ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                                   launcher_i18n_text(g_native_picker_failed ? "The desktop file picker could not run."
                                                                             : "No desktop file picker (zenity/kdialog) found."));
                ImGui::PopTextWrapPos();
                char builtin[64];
                std::snprintf(builtin, sizeof builtin, "%s %s%s", launcher_i18n_text("Browse For"),
                              launcher_i18n_text(noun(m)), launcher_i18n_text(" (built-in)"));
                if (ImGui::Button(builtin, ImVec2(avail.x, 28))) {
                    char plain[64];
                    std::snprintf(plain, sizeof plain, "Select %s", noun(m));
                    PickRequest r = rom_pick_request(m, plain, pats, pcount, plabel, false);
                    // The callback keeps the bare model pointer beyond this frame, so the model
                    // must outlive the open picker. A null path changes nothing.
                    r.on_pick = [m](const char* path) {
                        if (path) launcher_model_set_rom(m, path);
                    };
                    open_builtin_picker(m, std::move(r));
                }
            }
            if (hero && launcher_model_dashboard_tabbed(m)) draw_disc_selector(m, t, avail.x, true);
        }

        // This block only points to Settings; the BIOS file is not chosen here.
        if (m->bios_file_label && launcher_model_bios_missing(m)) {
            ImGui::Dummy(ImVec2(0, 10));
            ImGui::PushTextWrapPos(0);
            ImGui::TextColored(kvt_v4(t.warning), "%s %s", m->bios_file_label, launcher_i18n_text("required"));
            if (m->bios_message[0]) ImGui::TextColored(kvt_v4(t.text_muted), "%s", m->bios_message);
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Select it in Settings > System."));
            ImGui::PopTextWrapPos();
        }

        if (m->msu1_prompt_open == 1) draw_msu1_prompt(m, t, avail.x);

        if (m->sram_offered || has_password(m)) {
            ImGui::Dummy(ImVec2(0, 8));
            ImGui::PushStyleColor(ImGuiCol_Separator, kvt_v4(t.border));
            ImGui::Separator();
            ImGui::PopStyleColor();
            ImGui::Dummy(ImVec2(0, 6));
            draw_save_row(m, t);
        }
    }
    // ImGui needs the child ended even when it was not visible, so this stands outside the
    // visibility test. The closing call has to match the one picked by fill at the top.
    if (fill) ImGui::EndChild();
    else end_fit_child();
}
