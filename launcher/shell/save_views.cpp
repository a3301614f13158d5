// The dashboard's save panel: memory cards as tabs or a grid of cells with an
// optional Quick Mods cell, and the battery-save and password row.
#include <imgui.h>

#include <algorithm>
#include <bit>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/bindings.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/save_views.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"
#include "platform/file_read.h"

namespace {

// Edit state of the password line in draw_save_row, kept across frames because the row is built
// anew on each draw. Edit copies the model's text into s_pw_buf and sets the flag, Save hands the
// buffer to the model, and Cancel just drops the flag, so the stored password stays untouched
// until Save. There is one flag and one buffer, so two password rows could not be edited apart.
bool s_pw_editing = false;
// Room for 127 bytes and the closing zero; InputText and copy_str both get this size as their
// limit.
char s_pw_buf[128];

// A texture counts as loaded when it has an id and a real size. picture() divides by the height,
// so a zero height has to be turned away here first.
bool usable(const LauncherTexture& t) { return t.id != 0 && t.width > 0 && t.height > 0; }

// Draws the card picture at height h, the width following the texture's own proportions. Without a
// usable texture an empty box holds the place: at h = 108 it is 0.902439 * 108, about 97.46 wide,
// the same width that wide_card reserves by itself.
void picture(float h)
{
    if (usable(g_memcard)) ImGui::Image(reinterpret_cast<ImTextureID>(uintptr_t(g_memcard.id)), ImVec2(h * g_memcard.width / g_memcard.height, h));
    else ImGui::Dummy(ImVec2(0.902439f * h, h));
}

// Prints the name alone, in the accent colour for an enabled card and muted for one that is off.
// The block count is drawn by the callers, which place it beside or below the name.
void name_and_count(LauncherModel* m, const LauncherTheme& t, int slot)
{
    const bool on = m->settings.memcard_enabled[slot] != 0;
    char name[40];
    memcard_name(m, slot, name, sizeof name);
    ImGui::TextColored(kvt_v4(on ? t.accent : t.text_muted), "%s", name);
}

// Packages kept out of the Quick Mods list even when their features are flagged quick. The match
// is on the exact package id.
const char* const kBuiltinPackages[] = {"psx.enhancement.crt-filter",  "psx.enhancement.image-filtering",
                                        "psx.enhancement.internal-resolution", "psx.enhancement.pgxp",
                                        "psx.enhancement.enhanced-audio", "psx.feature.rewind", "psx.runtime.settings"};

// Orders features by group, then name, then package id, then feature id, comparing the text and
// not the pointers. The first pair that differs decides, and four equal pairs give false, which
// the sort needs for equal items.
bool mod_feature_less(const TolvikLauncherCModFeature& a, const TolvikLauncherCModFeature& b)
{
    for (auto [x, y] : {std::pair{a.group, b.group}, {a.name, b.name}, {a.package_id, b.package_id}, {a.id, b.id}})
        if (int c = std::strcmp(x, y)) return c < 0;
    return false;
}

// Builds the list from the provider on each draw and shows a checkbox per feature. A feature is
// listed when the provider can deliver it, it is flagged quick, the model lists it and its package
// is not built in. Without a provider, or with one of the three callbacks unset, just the heading
// appears.
void quick_mods(LauncherModel* m)
{
    eyebrow_tracked(launcher_i18n_text("Quick Mods"));
    const TolvikLauncherCModProvider* p = m->mod_provider;
    if (!p || !p->feature_count || !p->feature_get || !p->feature_enable) return;
    std::vector<TolvikLauncherCModFeature> list;
    const int n = p->feature_count(p->user);
    for (int i = 0; i < n; ++i) {
        // Cleared for each index, so no field of the previous feature can leak into this one.
        TolvikLauncherCModFeature f{};
        if (!p->feature_get(p->user, i, &f) || !f.quick || !launcher_mod_feature_listed(m, f)) continue;
        bool builtin = false;
        for (const char* b : kBuiltinPackages) builtin |= std::strcmp(f.package_id, b) == 0;
        if (!builtin) list.push_back(f);
    }
    std::stable_sort(list.begin(), list.end(), mod_feature_less);
    // Covers the whole list, labels included: ImGui reports no hover or click for a disabled item,
    // so the click test on the text below is blocked along with the checkbox.
    ImGui::BeginDisabled(!launcher_model_can_open_mods(m));
    if (ImGui::BeginChild("##quick_mod_list", ImVec2(0, 0), false)) {
        for (const TolvikLauncherCModFeature& f : list) {
            // Both ids are needed, since two packages may use the same feature id and each
            // checkbox has the same "##enabled" label.
            ImGui::PushID(f.package_id);
            ImGui::PushID(f.id);
            bool on = f.enabled != 0;
            bool changed = ImGui::Checkbox("##enabled", &on);
            // Hover is asked about the last item drawn, so the checkbox must be checked before the
            // text takes its place.
            const bool hover_box = ImGui::IsItemHovered();
            ImGui::SameLine();
            ImGui::TextWrapped("%s", f.name[0] ? f.name : f.id);
            // Makes the text act as part of the checkbox: a click on it flips the wanted state by
            // hand.
            if (ImGui::IsItemClicked()) {
                on = !on;
                changed = true;
            }
            if (hover_box || ImGui::IsItemHovered()) {
                // The feature's own note wins; the model's mod error shows just for features
                // without one.
                if (f.has_note) ImGui::SetTooltip("%s", f.note);
                else if (m->mod_error[0]) ImGui::SetTooltip("%s", m->mod_error);
            }
            // The loop walks local copies of the features, so a change in the provider here cannot
            // upset the iteration.
            if (changed) change_mod_feature(m, f, on);
            ImGui::PopID();
            ImGui::PopID();
        }
    }
    ImGui::EndChild();
    ImGui::EndDisabled();
}

// The card laid out sideways, picture on the left and controls in a group on the right, for panels
// at least 480 wide. Narrower ones use draw_memcard_slot.
void wide_card(LauncherModel* m, const LauncherTheme& t, int slot)
{
    ImGui::PushID(slot);
    const float top = ImGui::GetCursorPosY();
    if (usable(g_memcard)) picture(108);
    else ImGui::Dummy(ImVec2(97.46341f, 108));
    ImGui::SameLine(0, 18);
    ImGui::BeginGroup();
    // The checkbox flips this copy, which then sets the fading below, so the strip and buttons
    // change in the same frame as the click.
    bool on = m->settings.memcard_enabled[slot] != 0;
    if (ImGui::Checkbox(launcher_i18n_text("Enabled"), &on)) launcher_model_toggle_memcard(m, slot);
    ImGui::SameLine(0, 16);
    name_and_count(m, t, slot);
    ImGui::SameLine(0, 12);
    const int mask = launcher_model_memcard_blocks_used(m, slot);
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", memcard_used_text(mask).c_str());
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * (on ? 1.0f : 0.4f));
    memcard_block_strip(t, mask);
    ImGui::Dummy(ImVec2(0, 6));
    memcard_browse_new(m, t, slot, 150, 32);
    ImGui::PopStyleVar();
    ImGui::EndGroup();
    // Makes the card at least as tall as its 108 picture. Moving the cursor alone does not grow an
    // ImGui window, so an empty item is placed there to claim the space.
    if (ImGui::GetCursorPosY() < top + 108) {
        ImGui::SetCursorPosY(top + 108);
        ImGui::Dummy(ImVec2(0, 0));
    }
    ImGui::PopID();
}

}  // namespace

// The low 15 bits stand for the blocks and higher ones are masked off: 0x8003 has three bits set
// but gives "2 / 15".
std::string memcard_used_text(int mask)
{
    char text[16];
    std::snprintf(text, sizeof text, "%d / 15", std::popcount(unsigned(mask) & 0x7FFFu));
    return text;
}

// Cuts after whichever separator comes last, so mixed paths work: "C:\saves/a.mcd" gives "a.mcd".
// Slots count from 0 and are shown from 1, so slot 0 without a file reads "Memory Card 1" before
// translation.
void memcard_name(const LauncherModel* m, int slot, char* out, size_t size)
{
    const char* path = m->settings.memcard_path[slot];
    const char* cut = std::max(std::strrchr(path, '/'), std::strrchr(path, '\\'));
    if (path[0]) copy_str(out, size, cut ? cut + 1 : path);
    else std::snprintf(out, std::min<size_t>(size, 40), "%s %d", launcher_i18n_text("Memory Card"), slot + 1);
}

// How many cells fit side by side, each 300 wide with gaps of 8. The added gap makes up for the
// last cell having none after it: width 608 gives 616 / 308 = 2, while 607 gives 1. Below 300 the
// cell is as wide as the panel, so the result is 1. It never exceeds the number of cells and never
// drops below 1.
int memcard_grid_columns(float width, int cells)
{
    const float g = 8, cell = width >= 300 ? 300 : width;
    return std::clamp(int((g + width) / (g + cell)), 1, std::max(cells, 1));
}

// Draws block i as square i, filled with the accent colour when bit i is set. The 14 gaps of 4
// take 56, and the squares share the rest up to 18 each: 326 of width gives 270 / 15 = 18, and 266
// gives 14.
void memcard_block_strip(const LauncherTheme& t, int mask)
{
    const float s = std::min(18.0f, (ImGui::GetContentRegionAvail().x - 56) / 15);
    const ImVec2 o = ImGui::GetCursorScreenPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    for (int i = 0; i < 15; ++i) {
        const ImVec2 a(o.x + i * (s + 4), o.y), b(a.x + s, a.y + s);
        // The colour takes the style's alpha (a card that is off draws faint) by itself.
        dl->AddRectFilled(a, b, kvt_u32((mask >> i) & 1 ? t.accent : t.control_bg), 3);
        dl->AddRect(a, b, kvt_u32(t.border), 3, 0, 1);
    }
    // Drawing into the window's draw list does not move the layout cursor, so the strip's size has
    // to be reserved separately.
    ImGui::Dummy(ImVec2(15 * s + 56, s));
}

void memcard_browse_new(LauncherModel* m, const LauncherTheme&, int slot, float w, float h)
{
    if (ImGui::Button(launcher_i18n_text("Browse"), ImVec2(w, h)))
        ui_pick_file(m, "Select memory card image", {"*.mcd", "*.mcr", "*.mc"}, "PS1 memory card (.mcd .mcr .mc)",
                     [m, slot](const char* p) {
                         // A null path leaves the card as it is. The model pointer and slot are
                         // captured by value, as this function's locals may be gone when the pick
                         // completes; the model itself must still exist then.
                         if (p) launcher_model_set_memcard_path(m, slot, p);
                     });
    ImGui::SameLine(0, 8);
    if (ImGui::Button(launcher_i18n_text("New"), ImVec2(w, h))) {
        PickRequest r;
        r.kind = 1;
        r.title = "Create new memory card";
        r.patterns = {"*.mcd", "*.mcr", "*.mc"};
        r.pattern_label = "PS1 memory card (.mcd)";
        r.on_pick = [m, slot](const char* p) {
            if (p) launcher_model_new_memcard(m, slot, p);
        };
        ui_pick(m, std::move(r));
    }
}

// The stacked card: picture with three lines beside it, then the block strip and the two buttons
// below. Positions are computed from the start point o, because the lines beside the picture must
// not push the strip down.
void draw_memcard_slot(LauncherModel* m, const LauncherTheme& t, int slot)
{
    ImGui::PushID(slot);
    const ImVec2 o = ImGui::GetCursorPos();
    const float W = ImGui::GetContentRegionAvail().x;
    float p = 108;
    // In fill mode the picture grows with the cell. The factor is the inverse of the placeholder's
    // 0.902439 ratio, so the placeholder takes at most half the width while the limits are not
    // reached: W = 300 with 400 of height left gives the smaller of 166.2 and 290, so 166.2. The
    // result stays between 92 and 200.
    if (g_save_fill_h) p = std::clamp(std::min(W * 0.5f * 1.1081082f, ImGui::GetContentRegionAvail().y - 110), 92.0f, 200.0f);
    picture(p);
    const float pw = ImGui::GetItemRectSize().x;
    const float tx = o.x + pw + 14;
    ImGui::SetCursorPos(ImVec2(tx, o.y));
    bool on = m->settings.memcard_enabled[slot] != 0;
    if (ImGui::Checkbox(launcher_i18n_text("Enabled"), &on)) launcher_model_toggle_memcard(m, slot);
    ImGui::SetCursorPos(ImVec2(tx, o.y + ImGui::GetFrameHeight() + 10));
    name_and_count(m, t, slot);
    ImGui::SetCursorPos(ImVec2(tx, o.y + ImGui::GetFrameHeight() + 10 + ImGui::GetTextLineHeight() + 6));
    const int mask = launcher_model_memcard_blocks_used(m, slot);
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", memcard_used_text(mask).c_str());
    ImGui::SetCursorPos(ImVec2(o.x, o.y + p + 14));
    ImGui::PushStyleVar(ImGuiStyleVar_Alpha, ImGui::GetStyle().Alpha * (on ? 1.0f : 0.4f));
    memcard_block_strip(t, mask);
    // In fill mode the gap takes up the free height except the 32 for the buttons, which puts them
    // at the bottom of the cell; it is never below 16.
    ImGui::Dummy(ImVec2(0, g_save_fill_h ? std::max(16.0f, ImGui::GetContentRegionAvail().y - 32) : 16));
    // Two buttons and a gap of 8 fill the width: W = 300 gives 146 each.
    memcard_browse_new(m, t, slot, (W - 8) / 2, 32);
    ImGui::PopStyleVar();
    ImGui::PopID();
}

// Draws the password line when the model has a text or save path for it, then the battery-save
// line when that is offered. Either may be missing, and with neither nothing is drawn.
void draw_save_row(LauncherModel* m, const LauncherTheme& t)
{
    const bool password = (m->password_text_path && *m->password_text_path) || (m->password_save_path && *m->password_save_path);
    if (password) {
        const char* label = m->password_label && *m->password_label ? m->password_label
                            : m->password_label_fallback && *m->password_label_fallback ? m->password_label_fallback
                                                                                        : "Password";
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", label);
        ImGui::SameLine(0, t.space_l);
        if (s_pw_editing) {
            // Leaves room for two 84-wide buttons and two gaps: 500 free with a gap of 8 gives a
            // field of 316. It never shrinks below 80.
            ImGui::SetNextItemWidth(std::max(80.0f, ImGui::GetContentRegionAvail().x - 168 - 2 * t.space_s));
            ImGui::InputText("##pwedit", s_pw_buf, sizeof s_pw_buf);
            ImGui::SameLine(0, t.space_s);
            if (ImGui::Button(launcher_i18n_text("Save"), ImVec2(84, 30))) {
                launcher_model_password_commit(m, s_pw_buf);
                s_pw_editing = false;
            }
            ImGui::SameLine(0, t.space_s);
            if (ImGui::Button(launcher_i18n_text("Cancel"), ImVec2(84, 30))) s_pw_editing = false;
        } else {
            if (m->password_text[0]) ImGui::TextUnformatted(m->password_text);
            else ImGui::TextColored(kvt_v4(t.text_muted), "(Not set)");
            ImGui::SameLine(0, 0);
            ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, ImGui::GetContentRegionAvail().x - 84));
            if (ImGui::Button(launcher_i18n_text("Edit"), ImVec2(84, 30))) {
                copy_str(s_pw_buf, sizeof s_pw_buf, m->password_text);
                s_pw_editing = true;
            }
        }
        if (!m->sram_offered) return;
        ImGui::Dummy(ImVec2(0, 4));
    }
    if (!m->sram_offered) return;
    const char* path = m->sram_path ? m->sram_path : "";
    bool present = false;
    if (*path)
        if (std::FILE* f = psx::fopen_file_for_reading(path, false, nullptr)) {
            present = std::fseek(f, 0, SEEK_END) == 0 && std::ftell(f) >= 0;
            std::fclose(f);
        }
    const float x0 = ImGui::GetCursorPosX();
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Save"));
    ImGui::SameLine(0, 0);
    ImGui::SetCursorPosX(x0 + 76);
    if (!present) {
        ImGui::TextColored(kvt_v4(t.text_muted), "no save yet");
    } else {
        const char* cut = std::max(std::strrchr(path, '/'), std::strrchr(path, '\\'));
        std::string name(cut ? cut + 1 : path);
        if (name.size() > 127) name.resize(127);
        const float budget = ImGui::GetContentRegionAvail().x - (t.space_s + 168) - t.space_m;
        std::string shown = name;
        // Drops one byte from the end per round until the name fits: "save.srm" becomes
        // "save.sr…", then "save.s…". The check at zero ends the loop with a bare ellipsis when
        // even that is wider than the budget.
        for (int keep = int(name.size()); ImGui::CalcTextSize(shown.c_str()).x > budget; --keep) {
            if (keep <= 0) {
                shown = "\xE2\x80\xA6";
                break;
            }
            shown = name.substr(0, size_t(keep - 1)) + "\xE2\x80\xA6";
        }
        ImGui::TextUnformatted(shown.c_str());
    }
    ImGui::SameLine(0, 0);
    ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, ImGui::GetContentRegionAvail().x - 168 - t.space_s));
    if (ImGui::Button("Import", ImVec2(84, 30)))
        ui_pick_file(m, "Import SRAM save", {"*.srm", "*.sav"}, "Battery save (.srm .sav)", [m](const char* p) {
            if (p) launcher_model_import_sram(m, p);
        });
    ImGui::SameLine(0, t.space_s);
    ImGui::BeginDisabled(!present);
    if (ImGui::Button(launcher_i18n_text("Clear"), ImVec2(84, 30))) launcher_model_clear_sram(m);
    ImGui::EndDisabled();
}

void panel_save_draw(LauncherModel* m, const LauncherTheme* tp)
{
    const LauncherTheme& t = *tp;
    // Card mode 2 brings the memory cards; other modes, or no profile, get just the battery-save
    // and password row.
    if (!m->profile || m->profile->card_tab_mode != 2) {
        if (begin_fit_child("save", 0, true)) {
            eyebrow_tracked(launcher_i18n_text("SAVES"));
            draw_save_row(m, t);
        }
        end_fit_child();
        return;
    }
    // With 180 or less of height left the fill mode is given up, and cards take the height of
    // their content.
    if (g_save_fill_h && ImGui::GetContentRegionAvail().y <= 180) g_save_fill_h = false;
    const int tabs = launcher_model_card_tabs(m);
    if (tabs > 0) {
        // Two entries per array, so launcher_model_card_tabs must not return more than 2. names
        // points into labels, which therefore has to outlive the tab call.
        char labels[2][64];
        const char* names[2];
        bool marks[2];
        for (int i = 0; i < tabs; ++i) {
            std::snprintf(labels[i], sizeof labels[i], "%s %d \xC2\xB7 %d/15", launcher_i18n_text("Card"), i + 1,
                          std::popcount(unsigned(launcher_model_memcard_blocks_used(m, i)) & 0x7FFFu));
            names[i] = labels[i];
            marks[i] = m->settings.memcard_enabled[i] != 0;
        }
        const int cur = launcher_model_card_tab(m);
        const int got = tui_tab_rows("card_tabs", tabs, cur, names, marks, std::max(ImGui::GetContentRegionAvail().x, 64.0f),
                                     dash_tabs_look(t), tabs, 0);
        if (got != cur) launcher_model_set_card_tab(m, got);
        ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
        if (begin_fit_child("mc_tab", 0, false)) {
            if (begin_fit_child("mcp", 0, true)) {
                // The tab is read again from the model, so a switch made just above is drawn in
                // this frame.
                if (ImGui::GetContentRegionAvail().x < 480) draw_memcard_slot(m, t, launcher_model_card_tab(m));
                else wide_card(m, t, launcher_model_card_tab(m));
            }
            end_fit_child();
        }
        end_fit_child();
        ImGui::PopStyleColor();
        return;
    }
    const int cards = m->profile->card_tab_count == 1 ? 1 : 2;
    // Quick Mods, when on, is one more cell after the cards. With two cards and a width of 616
    // there are two columns, so cell 2 opens a second row.
    const int n = cards + (m->quick_controls ? 1 : 0);
    const ImVec2 avail = ImGui::GetContentRegionAvail();
    const float cell = avail.x >= 300 ? 300 : avail.x;
    const int cols = memcard_grid_columns(avail.x, n);
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    for (int i = 0; i < n; ++i) {
        if (i > 0) {
            if (i % cols) ImGui::SameLine(0, t.space_s);
            else ImGui::Dummy(ImVec2(0, t.space_s));
        }
        char id[16], inner[16];
        std::snprintf(id, sizeof id, "mcc%d", i);
        std::snprintf(inner, sizeof inner, "mcp%d", i);
        if (i >= cards) {
            if (ImGui::BeginChild(id, ImVec2(cell, 250), false) && ImGui::BeginChild(inner, ImVec2(0, 0), true)) quick_mods(m);
            ImGui::EndChild();
            ImGui::EndChild();
        } else if (g_save_fill_h) {
            if (ImGui::BeginChild(id, ImVec2(cell, avail.y), false, ImGuiWindowFlags_NoScrollbar) &&
                ImGui::BeginChild(inner, ImVec2(0, 0), true, ImGuiWindowFlags_NoScrollbar))
                draw_memcard_slot(m, t, i);
            ImGui::EndChild();
            ImGui::EndChild();
        } else {
            if (begin_fit_child(id, cell, false)) {
                if (begin_fit_child(inner, 0, true)) draw_memcard_slot(m, t, i);
                end_fit_child();
            }
            end_fit_child();
        }
    }
    ImGui::PopStyleColor();
    // Fill mode lasts for one draw of this grid; it has to be set again before the next one.
    g_save_fill_h = false;
}
