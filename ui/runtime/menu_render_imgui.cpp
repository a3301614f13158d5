// The menu drawn with Dear ImGui into the caller's frame: a centred window with
// the sections, the current page's rows, a footer with hints, status and a
// Resume button, and a toast at the top of the screen.
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <iterator>

#include "ui/runtime/menu_theme.h"
#include "ui/runtime/runtime_ui.h"

namespace {

using tolvik_ui::MenuColours;

// Only alpha is scaled, so a theme colour that is already translucent gets fainter still: alpha
// 0.8 with a factor of 0.5 ends at 0.4.
ImVec4 v4(KvtColor c, float alpha_mul = 1.0f) { return ImVec4(c.r, c.g, c.b, c.a * alpha_mul); }

// Lengths in pixels. The renderer fills this by position from the theme and, in touch layout,
// refills it with every field scaled by one factor, so field order must match both initialisers.
struct Metrics {
    float space_s, space_m, space_l, radius_s, radius_l, row_height;
};

// Scrolls the selected row into the middle of the view once each time it changes.
void keep_visible(ImGuiID id)
{
    // Callers run this straight after the selected row's Selectable, because both the id passed in
    // and the scroll target refer to the item submitted last.
    ImGuiStorage* st = ImGui::GetStateStorage();
    const ImGuiID key = ImGui::GetID("##visible-selection");
    if (st->GetInt(key, 0) == int(id)) return;
    st->SetInt(key, int(id));
    ImGui::SetScrollHereY(0.5f);
}

// The two-pane layout passes false, since the items are already beside the list and choosing a
// section is enough. The single-pane layout passes true, so a click also enters the section and
// the list gives way to its rows.
void draw_sections(TolvikRuntimeUi* ui, const Metrics& m, bool activate_on_click)
{
    for (size_t i = 0; i < ui->section_count; ++i) {
        // The index goes on the ID stack, so two sections with equal names still get distinct
        // widget ids.
        ImGui::PushID(int(i));
        const bool current = i == ui->current_section;
        const bool clicked = ImGui::Selectable(ui->section_names[i], current, 0, ImVec2(0, m.row_height));
        if (current) keep_visible(ImGui::GetItemID());
        if (clicked && activate_on_click) {
            tolvik_runtime_ui_enter_section(ui, i);
        } else if ((clicked || ImGui::IsItemHovered()) && !current) {
            ui->current_section = i;
        }
        ImGui::PopID();
    }
}

// Builds the text at the right of a row. Text and action items are settled first because they have
// no integer to read; the remaining kinds need the current value and show "Unavailable" when it
// can't be fetched.
void value_text(TolvikRuntimeUi* ui, const TolvikRuntimeUiItem* it, char* buf, size_t cap)
{
    if (it->kind == TOLVIK_UI_TEXT) {
        tolvik_runtime_ui_current_text(ui, it, buf, cap);
        // An empty string would leave the right side of the row blank, so a placeholder stands in
        // for it.
        if (!buf[0]) std::snprintf(buf, cap, "(not set)");
        return;
    }
    if (it->kind == TOLVIK_UI_ACTION) {
        std::snprintf(buf, cap, "OPEN");
        return;
    }
    int v = 0;
    if (!tolvik_runtime_ui_current_value(ui, it, &v)) {
        std::snprintf(buf, cap, "Unavailable");
        return;
    }
    if (it->kind == TOLVIK_UI_TOGGLE) {
        std::snprintf(buf, cap, "%s", v ? "On" : "Off");
    } else if (it->kind == TOLVIK_UI_CHOICE && it->choices) {
        tolvik_runtime_ui_item_value(ui, it, buf, cap);
        // A lone "?" from the item formatter is treated as no displayable choice and gets the same
        // wording as a failed read.
        if (std::strcmp(buf, "?") == 0) std::snprintf(buf, cap, "Unavailable");
    } else if (it->key && std::strcmp(it->key, "input.gyro_sensitivity") == 0) {
        std::snprintf(buf, cap, "%.2fx", double(v) / 100.0);
    } else {
        std::snprintf(buf, cap, "%d", v);
    }
}

// Draws the current page. Each setting is one full-width Selectable with an invisible label;
// label, value and help are then painted over it through the draw list, and edit fields or buttons
// are placed on top by moving the cursor. The cursor must be put back after each overlay or the
// next row would start in the wrong place.
void draw_items(TolvikRuntimeUi* ui, const MenuColours& th, const Metrics& m, bool touch)
{
    const float g = touch ? 12.0f : 6.0f;
    const size_t n = tolvik_runtime_ui_page_entry_count(ui);
    for (size_t i = 0; i < n; ++i) {
        char folder[256];
        const TolvikRuntimeUiItem* it = tolvik_runtime_ui_page_entry(ui, i, folder, sizeof folder);
        // Without in_section the focus is still on the section list, so no row is highlighted even
        // though ui->row keeps an index.
        const bool selected = ui->in_section && ui->row == i;
        // Every setting row uses the label "##setting", so the pushed index is what keeps their
        // ids apart.
        ImGui::PushID(int(i));
        // A null item marks a folder entry, whose name was written to the folder buffer. The label
        // buffer is larger to leave space for the arrow suffix.
        if (!it) {
            char label[300];
            std::snprintf(label, sizeof label, "%s  >", folder);
            const bool clicked = ImGui::Selectable(label, selected, 0, ImVec2(0, m.row_height));
            if (selected) keep_visible(ImGui::GetItemID());
            if (ImGui::IsItemHovered()) ui->row = i;
            ImGui::PopID();
            // Handled after PopID so that the early return leaves the ID stack balanced. Once a
            // folder is entered, the count and indices of this loop belong to the previous page,
            // so drawing stops until the next frame.
            if (clicked) {
                ui->in_section = 1;
                ui->row = i;
                if (tolvik_runtime_ui_enter_folder(ui, i)) return;
            }
            continue;
        }
        const bool enabled = tolvik_runtime_ui_item_enabled(ui, it) != 0;
        // Inside a disabled block the Selectable reports neither clicks nor hover, so the pointer
        // can't select or change this row. The matching EndDisabled is at the bottom of the loop.
        if (!enabled) ImGui::BeginDisabled();
        const float avail = ImGui::GetContentRegionAvail().x;
        // Kept at 1 or more because ImGui takes a wrap width of zero or less as no wrapping at
        // all.
        const float wrap = std::max(avail - 2 * m.space_m, 1.0f);
        float row_h = m.row_height;
        // Help grows the row by the small gap plus whatever exceeds one text line. With 13-pixel
        // lines, help that wraps to three lines measures 39, so the row gains 26 plus the gap.
        const bool has_help = it->help && *it->help;
        if (has_help) {
            const float help_h = ImGui::CalcTextSize(it->help, nullptr, false, wrap).y;
            row_h += m.space_s + std::max(help_h - ImGui::GetTextLineHeight(), 0.0f);
        }
        // Touch buttons follow the row height but never drop under 76 pixels: a 100-pixel row
        // gives 90, a 60-pixel row gives 76.
        const float bw = touch ? std::max(0.9f * row_h, 76.0f) : 38.0f;
        const bool range = it->kind == TOLVIK_UI_RANGE;
        // Width kept free for the two step buttons so the value text ends left of them. With the
        // desktop sizes this is 2 * 38 + 6 = 82 plus the small gap.
        const float reserve = range ? m.space_s + 2 * bw + g : 0.0f;
        // Taken before the Selectable, which advances the cursor; all overlay positions in this
        // row are measured from it.
        const ImVec2 top = ImGui::GetCursorScreenPos();
        // Rows that carry buttons or a text field must allow overlap, otherwise the Selectable
        // under them would claim the mouse.
        const int flags = range || it->kind == TOLVIK_UI_TEXT ? ImGuiSelectableFlags_AllowItemOverlap : 0;
        if (ImGui::Selectable("##setting", selected, flags, ImVec2(0, row_h))) {
            // The selection is stored first because tolvik_runtime_ui_adjust_current takes no item
            // and works on the current row. A range row is only selected here; its value changes
            // through the buttons below.
            ui->in_section = 1;
            ui->row = i;
            if (!range) tolvik_runtime_ui_adjust_current(ui, 1, 1, 0);
        }
        if (selected) keep_visible(ImGui::GetItemID());
        if (ImGui::IsItemHovered()) ui->row = i;
        // Layout position for the next row, restored after the text field or the buttons have
        // moved the cursor.
        const ImVec2 end = ImGui::GetCursorScreenPos();
        ImDrawList* dl = ImGui::GetWindowDrawList();
        const float right = top.x + avail;
        dl->AddText(ImVec2(top.x + m.space_m, top.y + m.space_s),
                    ImGui::GetColorU32(enabled ? v4(th.text) : v4(th.text_dim, 0.65f)), it->label ? it->label : "");
        // Only the selected, enabled text row can show the edit field, so at most one row owns
        // text_buffer at a time.
        const bool editing = enabled && selected && ui->text_editing && it->kind == TOLVIK_UI_TEXT;
        // The value is left out during editing because the input field covers the same area.
        if (!editing) {
            char value[160];
            value_text(ui, it, value, sizeof value);
            const float vw = ImGui::CalcTextSize(value).x;
            dl->AddText(ImVec2(right - m.space_m - vw - reserve, top.y + m.space_s),
                        ImGui::GetColorU32(selected && enabled ? v4(th.focus) : v4(th.text_dim)), value);
        }
        if (has_help)
            dl->AddText(ImGui::GetFont(), ImGui::GetFontSize(),
                        ImVec2(top.x + m.space_m, top.y + m.space_s + ImGui::GetTextLineHeight() + 2),
                        ImGui::GetColorU32(v4(th.text_dim)), it->help, nullptr, wrap);
        if (editing) {
            // On touch the field takes 42% of the row within 240 to 520 pixels, so a 1000-pixel
            // row gets 420.
            const float fw = touch ? std::clamp(0.42f * avail, 240.0f, 520.0f) : 200.0f;
            const float fh = touch ? std::max(0.72f * row_h, ImGui::GetFrameHeight()) : ImGui::GetFrameHeight();
            ImGui::SetCursorScreenPos(ImVec2(right - m.space_m - fw, top.y + (row_h - fh) / 2));
            ImGui::SetNextItemWidth(fw);
            // Gives the field focus when it appears. The check stops the request from repeating
            // while the field, or another widget, is active.
            if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
            // With EnterReturnsTrue the call yields true only on Enter, so text is committed once
            // and not at each keystroke. Escape ends editing without a commit.
            if (ImGui::InputText("##edit", ui->text_buffer, sizeof ui->text_buffer,
                                 ImGuiInputTextFlags_EnterReturnsTrue | ImGuiInputTextFlags_AutoSelectAll)) {
                tolvik_runtime_ui_commit_text(ui, it, ui->text_buffer);
                ui->text_editing = 0;
            } else if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape))) {
                ui->text_editing = 0;
            }
            ImGui::SetCursorScreenPos(end);
        }
        // The x position mirrors the width reserved above, which leaves the value text one medium
        // gap to the left of the minus button. Disabled ranges keep that gap but get no buttons.
        if (range && enabled) {
            const float fh = touch ? std::max(0.72f * row_h, ImGui::GetFrameHeight()) : ImGui::GetFrameHeight();
            const float y = top.y + (row_h - fh) / 2;
            const float x0 = right - m.space_s - 2 * bw - g;
            ImGui::SetCursorScreenPos(ImVec2(x0, y));
            if (ImGui::Button("-", ImVec2(bw, fh))) {
                // As with a row click, the row is made current before the step, so pressing a
                // button on an unselected row changes that row and not the one selected before.
                ui->in_section = 1;
                ui->row = i;
                tolvik_runtime_ui_adjust_current(ui, -1, 1, 0);
            }
            ImGui::SetCursorScreenPos(ImVec2(x0 + bw + g, y));
            if (ImGui::Button("+", ImVec2(bw, fh))) {
                ui->in_section = 1;
                ui->row = i;
                tolvik_runtime_ui_adjust_current(ui, 1, 1, 0);
            }
            ImGui::SetCursorScreenPos(end);
        }
        if (!enabled) ImGui::EndDisabled();
        ImGui::PopID();
    }
}

// The toast is a window of its own, drawn with or without the menu. It takes no mouse or
// navigation input, so it can't pull control away from what lies beneath.
void draw_toast(TolvikRuntimeUi* ui, const MenuColours& th, const Metrics& m)
{
    const ImVec2 ds = ImGui::GetIO().DisplaySize;
    if (ds.x <= 0 || ds.y <= 0) return;
    // The pivot (0.5, 0) anchors the top centre, so the box stays centred whatever width
    // auto-resize gives it.
    ImGui::SetNextWindowPos(ImVec2(ds.x / 2, m.space_l), ImGuiCond_Always, ImVec2(0.5f, 0));
    // This replaces the alpha of the window background colour, so the theme panel's own alpha has
    // no effect here.
    ImGui::SetNextWindowBgAlpha(ui->panel_opacity * 0.92f);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, m.radius_l);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(m.space_l, m.space_m));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 1.0f);
    ImGui::PushStyleColor(ImGuiCol_WindowBg, v4(th.panel));
    ImGui::PushStyleColor(ImGuiCol_Border, v4(th.focus, 0.85f));
    ImGui::PushStyleColor(ImGuiCol_Text, v4(th.text));
    const ImGuiWindowFlags f = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                               ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                               ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoSavedSettings |
                               ImGuiWindowFlags_NoMouseInputs | ImGuiWindowFlags_NoFocusOnAppearing |
                               ImGuiWindowFlags_NoNavInputs | ImGuiWindowFlags_NoNavFocus;
    if (ImGui::Begin("##tolvik-runtime-ui-toast", nullptr, f)) {
        if (ui->toast_title[0]) ImGui::TextColored(v4(th.focus), "%s", ui->toast_title);
        // The line only makes sense between two parts, so a toast with just a title or just a body
        // goes without it.
        if (ui->toast_title[0] && ui->toast_body[0]) ImGui::Separator();
        // Unformatted output prints percent signs in the body literally.
        if (ui->toast_body[0]) ImGui::TextUnformatted(ui->toast_body);
    }
    // ImGui requires End even when Begin returned false, which is why it sits outside the
    // condition. The pop counts below must equal the pushes above.
    ImGui::End();
    ImGui::PopStyleColor(3);
    ImGui::PopStyleVar(3);
}

}  // namespace

// Must run inside an ImGui frame, between NewFrame and Render. Besides drawing, it handles clicks,
// moves the selection, commits edited text and counts down the status message, so it should run
// once per frame.
extern "C" void tolvik_runtime_ui_render_imgui(TolvikRuntimeUi* ui)
{
    if (!ui || !ImGui::GetCurrentContext()) return;
    const ImVec2 ds = ImGui::GetIO().DisplaySize;
    const float W = ds.x, H = ds.y;
    // A window without area would give negative sizes below, so nothing is drawn.
    if (W <= 0 || H <= 0) return;
    const LauncherTheme theme = launcher_theme_by_name(ui->theme_name);
    const MenuColours th = tolvik_ui::menu_colours(theme);
    const bool touch = ui->layout_flags & TOLVIK_UI_LAYOUT_TOUCH;
    const float mm = std::min(W, H);
    Metrics m{theme.space_s, theme.space_m, theme.space_l, theme.rounding, theme.panel_rounding, theme.row_height};
    if (!ui->open) {
        if (tolvik_runtime_ui_toast_visible(ui)) draw_toast(ui, th, m);
        return;
    }
    // The background list lies behind all ImGui windows, so this darkens the frame but not the
    // menu. Adding 0.5 rounds: a dim of 0.5 gives alpha 128.
    ImGui::GetBackgroundDrawList()->AddRectFilled(
        ImVec2(0, 0), ds, IM_COL32(0, 0, 0, int(ui->backdrop_dim * 255.0f + 0.5f)));
    float margin = 24, max_w = 1040, max_h = 680, two_pane = 640;
    if (touch) {
        // The touch row height is 8.5% of the shorter side, held to 92 to 124 pixels, and k is its
        // ratio to the theme's row height. On 1920x1080 that is 91.8, raised to 92; a theme row of
        // 46 then gives k = 2, which doubles the other lengths too.
        const float k = std::clamp(0.085f * mm, 92.0f, 124.0f) / theme.row_height;
        m = {m.space_s * k, m.space_m * k, m.space_l * k, m.radius_s * k, m.radius_l * k, m.row_height * k};
        margin = std::max(0.025f * mm, 20.0f);
        max_w = W;
        max_h = H;
        two_pane = 900;
    }
    // Fits the window inside the margins and under the maximum. On the desktop, 1920x1080 gives
    // 1040x680, while 800x600 gives 752x552.
    const ImVec2 size(std::min(W - 2 * margin, max_w), std::min(H - 2 * margin, max_h));
    ImGui::SetNextWindowPos(ImVec2(W / 2, H / 2), ImGuiCond_Always, ImVec2(0.5f, 0.5f));
    ImGui::SetNextWindowSize(size, ImGuiCond_Always);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, m.radius_l);
    ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, m.radius_s);
    ImGui::PushStyleVar(ImGuiStyleVar_FrameRounding, m.radius_s);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(m.space_l, m.space_l));
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(m.space_s, m.space_s));
    // Counts the style pushes so the single pop at the end matches in both layouts; a push added
    // here must be counted as well.
    int vars = 5;
    if (touch) {
        const float s = std::max(1.5f * m.space_l, 30.0f);
        ImGui::PushStyleVar(ImGuiStyleVar_ScrollbarSize, s);
        ImGui::PushStyleVar(ImGuiStyleVar_GrabMinSize, s);
        vars += 2;
    }
    // The pop at the end uses the size of this array, so entries can be added or removed without
    // touching a count.
    const std::pair<ImGuiCol, ImVec4> colours[] = {
        {ImGuiCol_WindowBg, v4(th.window_bg, 0.98f * ui->panel_opacity)},
        {ImGuiCol_ChildBg, v4(th.panel, 0.96f * ui->panel_opacity)},
        {ImGuiCol_Border, v4(th.border)},
        {ImGuiCol_Text, v4(th.text)},
        {ImGuiCol_TextDisabled, v4(th.text_dim)},
        {ImGuiCol_Header, v4(th.highlight)},
        {ImGuiCol_HeaderHovered, v4(th.panel_hover)},
        {ImGuiCol_HeaderActive, v4(th.accent_active)},
        {ImGuiCol_Button, v4(th.button)},
        {ImGuiCol_ButtonHovered, v4(th.highlight)},
        {ImGuiCol_ButtonActive, v4(th.accent_active)},
    };
    for (const auto& c : colours) ImGui::PushStyleColor(c.first, c.second);
    ImGuiWindowFlags wf = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize | ImGuiWindowFlags_NoMove |
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoCollapse |
                          ImGuiWindowFlags_NoSavedSettings;
    // The menu keeps its own selection in ui->row and current_section, so ImGui's navigation stays
    // off except while a text field is being edited.
    if (!ui->text_editing) wf |= ImGuiWindowFlags_NoNavInputs;
    if (ImGui::Begin("##tolvik-runtime-ui", nullptr, wf)) {
        if (touch) {
            const ImGuiIO& io = ImGui::GetIO();
            const float base = ImGui::GetFontSize() * io.FontGlobalScale;
            ImGui::SetWindowFontScale(
                std::clamp(std::clamp(0.036f * mm, 34.0f, 48.0f) / std::max(base, 1.0f), 1.0f, 4.0f));
        }
        const char* title = ui->title ? ui->title : "Settings";
        ImGui::TextColored(v4(th.focus), "%s", title);
        if (ui->subtitle && *ui->subtitle) {
            // Right-aligns the subtitle on the title's line by starting it one text width and one
            // padding short of the window edge.
            ImGui::SameLine(ImGui::GetWindowWidth() - ImGui::GetStyle().WindowPadding.x -
                            ImGui::CalcTextSize(ui->subtitle).x);
            ImGui::TextDisabled("%s", ui->subtitle);
        }
        ImGui::Separator();
        const float cw = ImGui::GetContentRegionAvail().x;
        // Resume may use at most 40% of the content width, and the hint gets the rest. With a
        // 600-pixel touch layout the 320-pixel minimum is therefore cut to 240.
        const float resume_base = std::max(ImGui::CalcTextSize("Resume").x + 2 * m.space_l, touch ? 320.0f : 0.0f);
        const float resume_h =
            touch ? std::max(0.82f * m.row_height, ImGui::GetFrameHeight()) : ImGui::GetFrameHeight();
        const float rw = std::min(0.4f * cw, resume_base);
        const float fw = std::max(cw - rw - ImGui::GetStyle().ItemSpacing.x, 1.0f);
        char hint[256];
        if (touch)
            std::snprintf(hint, sizeof hint, "Tap a section or setting");
        else
            std::snprintf(hint, sizeof hint, "%s  Select    %s  Back    D-pad / Arrows  Navigate",
                          ui->accept_hint ? ui->accept_hint : "Select", ui->back_hint ? ui->back_hint : "Back");
        // The footer is measured before the body because the body takes what is left. A status
        // message adds its own wrapped height and one item gap.
        float fh = std::max(resume_h, ImGui::CalcTextSize(hint, nullptr, false, fw).y);
        if (ui->status_frames > 0)
            fh = std::max(fh, ImGui::CalcTextSize(hint, nullptr, false, fw).y +
                                  ImGui::CalcTextSize(ui->status_text, nullptr, false, fw).y +
                                  ImGui::GetStyle().ItemSpacing.y);
        // Floored at 1 because BeginChild reads a height of zero or less as relative to the
        // remaining space, which would run over the footer.
        const float bh = std::max(ImGui::GetContentRegionAvail().y - (m.space_l + fh + 2), 1.0f);
        char page[256];
        tolvik_runtime_ui_page_title(ui, page, sizeof page);
        if (ImGui::GetWindowWidth() >= two_pane) {
            const float sw = touch ? std::clamp(0.2f * ImGui::GetWindowWidth(), 280.0f, 520.0f) : 190.0f;
            ImGui::BeginChild("##sections", ImVec2(sw, bh), true);
            draw_sections(ui, m, false);
            ImGui::EndChild();
            ImGui::SameLine();
            ImGui::BeginChild("##items", ImVec2(0, bh), true);
            // The section list stays visible in this layout, so Back only needs to climb out of
            // folders.
            if (ui->folder_depth && ImGui::SmallButton("< Back")) tolvik_runtime_ui_leave_folder(ui);
            ImGui::TextColored(v4(th.focus), "%s", page);
            ImGui::Separator();
            draw_items(ui, th, m, touch);
            ImGui::EndChild();
        } else {
            ImGui::BeginChild("##content", ImVec2(0, bh), true);
            if (ui->in_section) {
                // One click goes up one level: the section is left only when there was no folder
                // to leave.
                if (ImGui::SmallButton("< Back") && !tolvik_runtime_ui_leave_folder(ui))
                    tolvik_runtime_ui_leave_section(ui);
                ImGui::TextColored(v4(th.focus), "%s", page);
                ImGui::Separator();
                draw_items(ui, th, m, touch);
            } else {
                draw_sections(ui, m, true);
            }
            ImGui::EndChild();
        }
        ImGui::Separator();
        ImGui::BeginChild("##footer", ImVec2(fw, fh), false,
                          ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse);
        ImGui::PushTextWrapPos(0.0f);
        ImGui::TextDisabled("%s", hint);
        if (ui->status_frames > 0) {
            ImGui::TextColored(v4(th.focus), "%s", ui->status_text);
            // Elapsed time in sixtieths of a second, so the message lasts equally long at
            // different frame rates. At 144 Hz each frame adds about 0.42; the third frame reaches
            // 1.25, takes 1 off the counter and carries 0.25.
            float n = ImGui::GetIO().DeltaTime * 60.0f;
            if (n > 0) {
                n += ui->status_carry;
                // Compared before subtracting because status_frames is unsigned and would wrap
                // around past zero.
                if (n >= float(ui->status_frames)) {
                    ui->status_frames = 0;
                    ui->status_carry = 0;
                } else {
                    const float whole = std::floor(n);
                    ui->status_frames -= uint32_t(whole);
                    ui->status_carry = n - whole;
                }
            }
        }
        ImGui::PopTextWrapPos();
        ImGui::EndChild();
        ImGui::SameLine();
        if (ImGui::Button("Resume", ImVec2(rw, resume_h))) tolvik_runtime_ui_close(ui);
    }
    ImGui::End();
    // Colours and variables are popped before the toast is drawn, so it starts from the caller's
    // style and not the menu's.
    ImGui::PopStyleColor(int(std::size(colours)));
    ImGui::PopStyleVar(vars);
    if (tolvik_runtime_ui_toast_visible(ui)) draw_toast(ui, th, m);
}
