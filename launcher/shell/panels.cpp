/*
 * Builds the dashboard, settings and controller pages from a fixed table of panels. A page's
 * profile lists panel ids; launcher_page_takes keeps those that are listed, known and available
 * for the model, and the page then decides where each is drawn. The page functions set the layout
 * flags below before drawing, because panels such as video and audio read them to choose between
 * following their content and filling their column. The exception is a PlayStation profile, whose
 * settings page is a set of tabs that does not use the table.
 */
#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>

#include "launcher/bindings.h"
#include "launcher/model_settings.h"
#include "launcher/shell/controller_views.h"
#include "launcher/shell/mod_options.h"
#include "launcher/shell/save_views.h"
#include "launcher/shell/settings_views.h"
#include "launcher/shell/pak_cards.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

// Layout results passed from the page functions to the panels. They hold for the frame being
// drawn, so a page has to set them before it draws a panel that reads them.
float g_game_visible_h = 0;
bool g_game_fill_h = false, g_save_fill_h = false, g_settings_two_col = false;
// Starts far enough below zero that the first settings frame never looks like the successor of an
// earlier one.
int last_settings_frame = -10;

namespace {

void panel_game_draw(LauncherModel* m, const LauncherTheme* t) { draw_game_panel(m, *t, g_game_fill_h); }

// Used twice: to decide whether the video panel follows its content, and whether the two settings
// cards get a fixed height. A new video option has to be added here too, or a game offering only
// that option is laid out as if it had none.
bool video_offers_any(LauncherModel* m)
{
    return display_full_layout(m) || launcher_model_aspect_offered(m, 1) || m->shader_offered || m->sharp_filter_offered ||
           m->affine_filter_offered || m->frame_blend_offered || m->vsync_offered || m->run_ahead_offered ||
           m->display_layout_count > 0 || m->integer_scale_offered || m->hd_pack_offered;
}

// A bordered panel that follows its content, or fills its column when it has little to show.
void framed(const char* id, bool fit, const std::function<void()>& body)
{
    if (fit) {
        if (begin_fit_child(id, 0, true)) body();
        end_fit_child();
        return;
    }
    // A size of zero takes the rest of the enclosing column. EndChild is required even when
    // BeginChild returns false.
    if (ImGui::BeginChild(id, ImVec2(0, 0), true, ImGuiWindowFlags_NoScrollbar)) body();
    ImGui::EndChild();
}

void panel_video_draw(LauncherModel* m, const LauncherTheme* t)
{
    // In a single column the panel follows its content even with nothing to offer, since filling
    // would claim the rest of the page.
    framed("disp", video_offers_any(m) || !g_settings_two_col, [&] { draw_display_controls(m, *t); });
}
void panel_audio_draw(LauncherModel* m, const LauncherTheme* t)
{
    framed("audio", m->spu_hq_offered || m->language_count > 0 || m->audio_device_count > 0 || !g_settings_two_col,
           [&] { draw_audio_controls(m, *t); });
}
void panel_input_draw(LauncherModel* m, const LauncherTheme* t) { framed("input", true, [&] { draw_input_controls(m, *t); }); }
void panel_system_draw(LauncherModel* m, const LauncherTheme* t) { framed("system", true, [&] { draw_system_controls(m, *t); }); }

void panel_identity_draw(LauncherModel* m, const LauncherTheme* t)
{
    if (begin_fit_child("identity", 0, true)) {
        eyebrow_tracked(launcher_i18n_text("ONLINE"));
        ImGui::TextUnformatted(launcher_i18n_text("Player name"));
        ImGui::SetNextItemWidth(-1);
        // Edits the model's own buffer in place, so the name changes as it is typed, with no
        // setter or save step.
        ImGui::InputTextWithHint("##identity_name", launcher_i18n_text("console default"), m->settings.player_name,
                                 sizeof m->settings.player_name);
        if (ImGui::IsItemHovered())
            ImGui::SetTooltip("%s", launcher_i18n_text("The name other players see online (the console nickname). Leave "
                                                       "empty for the default."));
        if (m->identity_note && *m->identity_note) {
            ImGui::Dummy(ImVec2(0, 4));
            ImGui::PushStyleColor(ImGuiCol_Text, kvt_v4(t->text_muted));
            ImGui::TextWrapped("%s", m->identity_note);
            ImGui::PopStyleColor();
        }
    }
    end_fit_child();
}

// Edit state of the two solar text rows. It lives outside the model so that half-typed text
// survives from frame to frame without touching the settings. The buffers hold at most 15 and 7
// bytes of text.
bool s_zip_editing = false, s_cc_editing = false;
char s_zip_buf[16], s_cc_buf[8];

// Moves the cursor so that an item of this width ends at the right edge: with 300 units left and a
// width of 78 it moves by 222. When the item does not fit, the cursor stays put instead of moving
// back over the label.
void right_aligned(float width) { ImGui::SetCursorPosX(ImGui::GetCursorPosX() + std::max(0.0f, ImGui::GetContentRegionAvail().x - width)); }

// One row with two states: the value with an Edit button, or an input with Save and Cancel. ImGui
// hides what follows "##" in a label but counts it in the id, so the suffix keeps the Country
// row's buttons apart from those of the other row.
void solar_text_row(LauncherModel* m, const LauncherTheme& t, const char* label, const char* suffix, char* value,
                    const char* empty_text, bool* editing, char* buf, size_t size, float min_w,
                    void (*save)(LauncherModel*, const char*))
{
    ImGui::Dummy(ImVec2(0, 4));
    ImGui::AlignTextToFramePadding();
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text(label));
    ImGui::SameLine(0, 16);
    char id[32];
    if (!*editing) {
        if (value[0]) ImGui::TextUnformatted(value);
        else ImGui::TextColored(kvt_v4(t.text_muted), "%s", empty_text);
        ImGui::SameLine(0, 0);
        right_aligned(78);
        std::snprintf(id, sizeof id, "%s%s", launcher_i18n_text("Edit"), suffix);
        if (ImGui::Button(id, ImVec2(78, 28))) {
            // Editing works on a copy, so Cancel only has to clear the flag; the next Edit
            // overwrites whatever was left in the buffer.
            copy_str(buf, size, value);
            *editing = true;
        }
        return;
    }
    // Reserves 172 units for two 78-unit buttons and two 8-unit gaps: 400 units leave 228 for the
    // input. The minimum width wins when space runs out.
    ImGui::SetNextItemWidth(std::max(min_w, ImGui::GetContentRegionAvail().x - 156 - 16));
    std::snprintf(id, sizeof id, "##solar%s", suffix[0] ? "cc" : "zip");
    const bool enter = ImGui::InputText(id, buf, size, ImGuiInputTextFlags_EnterReturnsTrue);
    ImGui::SameLine(0, 8);
    std::snprintf(id, sizeof id, "%s%s", launcher_i18n_text("Save"), suffix);
    // The button is tested first so that it is still drawn in the frame where Enter is pressed.
    if (ImGui::Button(id, ImVec2(78, 28)) || enter) {
        save(m, buf);
        *editing = false;
    }
    ImGui::SameLine(0, 8);
    std::snprintf(id, sizeof id, "%s%s", launcher_i18n_text("Cancel"), suffix);
    if (ImGui::Button(id, ImVec2(78, 28))) *editing = false;
}

void panel_solar_draw(LauncherModel* m, const LauncherTheme* tp)
{
    const LauncherTheme& t = *tp;
    if (begin_fit_child("solar", 0, true)) {
        eyebrow_tracked(launcher_i18n_text("SOLAR SENSOR"));
        // Source 1 is the fixed level; any other value is shown as live.
        const bool fixed = m->settings.solar_source == 1;
        ImGui::AlignTextToFramePadding();
        ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Light source"));
        ImGui::SameLine(0, 16);
        // Two 96-unit buttons and the gap between them, 200 in all, which lines them up with the
        // 200-unit sliders below.
        right_aligned(96 * 2 + 8);
        if (ImGui::Button(fixed ? "Live" : "Live \xE2\x9C\x93", ImVec2(96, 28))) launcher_model_set_solar_source(m, 0);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", launcher_i18n_text("Read the current sunlight where you are."));
        ImGui::SameLine(0, 8);
        if (ImGui::Button(fixed ? "Fixed \xE2\x9C\x93" : "Fixed", ImVec2(96, 28))) launcher_model_set_solar_source(m, 1);
        if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", launcher_i18n_text("Hold a chosen level. Makes no network request."));
        if (fixed) {
            ImGui::Dummy(ImVec2(0, 4));
            ImGui::AlignTextToFramePadding();
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Level"));
            ImGui::SameLine(0, 16);
            right_aligned(200);
            // The slider works on a copy, and the model hears of a change only through its setter.
            int step = m->settings.solar_manual_step;
            ImGui::SetNextItemWidth(200);
            if (ImGui::SliderInt("##solarlevel", &step, 0, 8, "%d / 8")) launcher_model_set_solar_manual_step(m, step);
        } else {
            solar_text_row(m, t, "Postal code", "", m->settings.solar_zip, "(not set \xE2\x80\x94 sensor stays dark)",
                           &s_zip_editing, s_zip_buf, sizeof s_zip_buf, 80, launcher_model_set_solar_zip);
            // "us" is only the muted text shown for an empty country; nothing is written to the
            // setting here.
            solar_text_row(m, t, "Country", "##cc", m->settings.solar_country, "us", &s_cc_editing, s_cc_buf,
                           sizeof s_cc_buf, 60, launcher_model_set_solar_country);
            ImGui::Dummy(ImVec2(0, 4));
            ImGui::AlignTextToFramePadding();
            ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Full sun"));
            ImGui::SameLine(0, 16);
            right_aligned(200);
            // An unset value, below 1, is shown as 900 but is not stored until the slider is
            // moved.
            int full = m->settings.solar_full_sun < 1 ? 900 : m->settings.solar_full_sun;
            ImGui::SetNextItemWidth(200);
            if (ImGui::SliderInt("##solarfullsun", &full, 300, 1200, "%d W/m\xC2\xB2")) launcher_model_set_solar_full_sun(m, full);
            if (ImGui::IsItemHovered())
                ImGui::SetTooltip("%s", launcher_i18n_text("Irradiance that reads as a full gauge. Lower it in winter or at high latitude."));
        }
    }
    end_fit_child();
}

int avail_identity(const LauncherModel* m) { return m->identity_offered; }
// Card mode 2 always has the save panel, mode 1 only when the game offers SRAM, and any other mode
// or a missing profile never.
int avail_save(const LauncherModel* m)
{
    if (!m->profile) return 0;
    if (m->profile->card_tab_mode == 2) return 1;
    return m->profile->card_tab_mode == 1 && m->sram_offered;
}
// One of the three offers is enough. The cast serves a query that takes a non-const model, as in
// avail_system.
int avail_input(const LauncherModel* m)
{
    return launcher_model_multitap_available(m) || launcher_model_multitap_analog_available(m) ||
           launcher_model_virtual_stylus_available(const_cast<LauncherModel*>(m));
}
int avail_system(const LauncherModel* m) { return launcher_model_bios_applies(const_cast<LauncherModel*>(m)); }
int avail_solar(const LauncherModel* m) { return m->solar_offered; }

// The ids are what the profiles' page lists name, compared exactly. A null availability function
// means the panel is always available. A new entry is not enough to show a panel on the dashboard,
// which asks for its five ids by name; the settings page also walks its list for further panels.
const LauncherPanel kPanelRegistry[] = {
    {"game", 0, 0, nullptr, panel_game_draw},
    {"controller", 0, 1, nullptr, panel_controller_draw},
    {"identity", 0, 1, avail_identity, panel_identity_draw},
    {"save", 0, 2, avail_save, panel_save_draw},
    {"tpak", 0, 1, avail_tpak, panel_tpak_draw},
    {"video", 1, 0, nullptr, panel_video_draw},
    {"audio", 1, 1, nullptr, panel_audio_draw},
    {"input", 1, 1, avail_input, panel_input_draw},
    {"system", 1, 1, avail_system, panel_system_draw},
    {"solar", 1, 1, avail_solar, panel_solar_draw},
    {"hotkeys", 1, 2, nullptr, panel_hotkeys_draw},
    {"controller_config", 2, 2, nullptr, panel_controller_config_draw},
};

// ImGui adds ItemSpacing.y after each item, this Dummy included, so one such spacing is taken off
// its height.
void gap(const LauncherTheme& t) { ImGui::Dummy(ImVec2(0, t.space_m - ImGui::GetStyle().ItemSpacing.y)); }

// Draws the taken panels in order, a gap before each one after the first.
void stack(LauncherModel* m, const LauncherTheme& t, const LauncherPanel* const* panels, int n)
{
    bool first = true;
    for (int i = 0; i < n; ++i) {
        if (!panels[i]) continue;
        if (!first) gap(t);
        first = false;
        panels[i]->draw(m, &t);
    }
}

}  // namespace

// The table is static, so the pointer stays valid for the whole run. The count may be null if the
// caller does not want it.
const LauncherPanel* launcher_panels_all(int* count)
{
    if (count) *count = int(sizeof kPanelRegistry / sizeof kPanelRegistry[0]);
    return kPanelRegistry;
}

const LauncherPanel* launcher_panel_find(const char* id)
{
    if (!id) return nullptr;
    for (const LauncherPanel& p : kPanelRegistry)
        if (std::strcmp(p.id, id) == 0) return &p;
    return nullptr;
}

// A panel without an availability function is available even with a null model; one that has a
// function needs a model to ask. The result is always 0 or 1.
int launcher_panel_available(const LauncherPanel* p, const LauncherModel* m)
{
    if (!p) return 0;
    if (!p->available) return 1;
    return m && p->available(m) ? 1 : 0;
}

// Walks a list that ends in a null pointer; a null list takes nothing. The first match decides.
// For example, "save" listed for a profile in card mode 1 still gives null when no SRAM is
// offered, and so does a listed id that the table lacks.
const LauncherPanel* launcher_page_takes(const char* const* list, const char* id, const LauncherModel* m)
{
    for (const char* const* e = list; e && *e; ++e) {
        if (std::strcmp(*e, id) != 0) continue;
        const LauncherPanel* p = launcher_panel_find(id);
        return launcher_panel_available(p, m) ? p : nullptr;
    }
    return nullptr;
}

// Chooses one of four layouts: a single column below 820 units, two columns without a save panel,
// the tabbed layout with an optional third column, and a plain two-column layout whose right side
// depends on the player count. A panel the page did not take is null, and each layout has to allow
// for that.
void draw_dashboard(LauncherModel* m, const LauncherTheme& t, float logical_width)
{
    const char* const* list = m->profile ? m->profile->panels_dashboard : nullptr;
    const LauncherPanel* game = launcher_page_takes(list, "game", m);
    const LauncherPanel* controller = launcher_page_takes(list, "controller", m);
    const LauncherPanel* save = launcher_page_takes(list, "save", m);
    const LauncherPanel* tpak = launcher_page_takes(list, "tpak", m);
    const LauncherPanel* identity = launcher_page_takes(list, "identity", m);
    // Measured before anything is placed, because the height left shrinks with each item.
    g_game_visible_h = ImGui::GetContentRegionAvail().y;
    const bool start_from = launcher_model_start_from_available(m);
    const float g = t.space_m;
    const ImGuiWindowFlags flags = 0;
    // Makes the layout children see-through. Each branch has to run on to the matching pop at the
    // end, so none may return early.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));

    if (logical_width < 820) {
        g_game_fill_h = false;
        const LauncherPanel* order[] = {game, controller, tpak, identity, save};
        stack(m, t, order, 5);
        if (start_from) {
            gap(t);
            draw_start_from(m, t, ImGui::GetContentRegionAvail().x, 0);
        }
    } else if (!save) {
        // The left child takes the full height here, so the game panel is told to fill it.
        g_game_fill_h = true;
        // BeginChild must stay first in the condition: the child is opened even without a game
        // panel, and the EndChild below relies on that.
        if (ImGui::BeginChild("dash_l", ImVec2(400, 0), false, flags) && game) game->draw(m, &t);
        ImGui::EndChild();
        ImGui::SameLine(0, g);
        if (ImGui::BeginChild("dash_r", ImVec2(0, 0), false, flags)) {
            const LauncherPanel* order[] = {controller, tpak, identity};
            stack(m, t, order, 3);
        }
        ImGui::EndChild();
    } else if (launcher_model_dashboard_tabbed(m)) {
        g_game_fill_h = false;
        // Remembered so that the third column can start level with the first two.
        const float top = ImGui::GetCursorPosY();
        float left_h = 0, right_h = 0;
        if (begin_fit_child("dash_l", 400, false, flags) && game) game->draw(m, &t);
        end_fit_child();
        // Reads the size of the last item, so it has to follow the end of the child directly,
        // before anything else is placed.
        left_h = ImGui::GetItemRectSize().y;
        ImGui::SameLine(0, g);
        const float rest = ImGui::GetContentRegionAvail().x;
        const float right_w = std::min(608.0f, rest);
        // The third column needs at least 300 units next to a right column of 608. With g = 16
        // that takes 924: at 1000 the start panel stands beside with 376 units, at 900 it goes
        // below the other panels in the right column.
        const bool beside = rest >= 608 + g + 300;
        if (begin_fit_child("dash_r", right_w, false, flags)) {
            // With a single controller page the controller panel is left out here; stack skips the
            // null without leaving a double gap.
            const LauncherPanel* order[] = {m->single_controller_page ? nullptr : controller, tpak, identity, save};
            stack(m, t, order, 4);
            if (start_from && !beside) {
                gap(t);
                draw_start_from(m, t, ImGui::GetContentRegionAvail().x, 0);
            }
        }
        end_fit_child();
        right_h = ImGui::GetItemRectSize().y;
        if (start_from && beside) {
            ImGui::SameLine(0, g);
            ImGui::SetCursorPosY(top);
            // Passes on the height of the taller neighbouring column.
            draw_start_from(m, t, ImGui::GetContentRegionAvail().x, std::max(left_h, right_h));
        }
    } else {
        g_game_fill_h = false;
        if (begin_fit_child("dash_l", 400, false, flags) && game) game->draw(m, &t);
        end_fit_child();
        ImGui::SameLine(0, g);
        // With one or two players the right column simply follows its content. From three on it
        // gets the window's height, and the controller list scrolls inside its own child.
        if (m->player_count < 3) {
            if (begin_fit_child("dash_r", 0, false, flags)) {
                const LauncherPanel* order[] = {controller, tpak, identity, save};
                stack(m, t, order, 4);
            }
            end_fit_child();
        } else {
            // The floor also matters for meaning: ImGui reads a child height of zero or less as
            // relative to the space left, not as a size.
            const float avail_h = std::max(80.0f, ImGui::GetContentRegionAvail().y);
            if (ImGui::BeginChild("dash_r", ImVec2(0, avail_h), false, flags | ImGuiWindowFlags_NoScrollbar)) {
                // Holds back 300 units and a gap for the save panel: 700 units with g = 16 leave
                // 384 for the controllers, and never less than 100.
                const float ctrl_h = std::max(100.0f, ImGui::GetContentRegionAvail().y - 300 - g);
                if (ImGui::BeginChild("dash_ctrl", ImVec2(0, ctrl_h), false) && controller) controller->draw(m, &t);
                ImGui::EndChild();
                const LauncherPanel* order[] = {tpak, identity};
                for (const LauncherPanel* p : order)
                    if (p) {
                        gap(t);
                        p->draw(m, &t);
                    }
                gap(t);
                // Set only around this one draw, so the save panel follows its content again in
                // the other layouts. No null test is needed, since the layout without a save panel
                // was handled earlier.
                g_save_fill_h = true;
                save->draw(m, &t);
                g_save_fill_h = false;
            }
            ImGui::EndChild();
        }
    }
    ImGui::PopStyleColor();
}

// A PlayStation profile gets three tabs and returns early. Any other gets video and audio side by
// side or stacked, further listed panels under audio, and hotkeys across the full width at the
// bottom.
void draw_settings(LauncherModel* m, const LauncherTheme& t)
{
    const char* const* list = m->profile ? m->profile->panels_settings : nullptr;
    const int frame = ImGui::GetFrameCount();
    // True when the page was not drawn in the frame before: after frame 500, frame 501 is not
    // fresh but 560 is. It selects the General tab on opening; doing so in each frame would pull
    // the user back from the other tabs.
    const bool fresh = frame != last_settings_frame + 1;
    last_settings_frame = frame;
    if (m->profile && m->profile->is_psx()) {
        // Unlike a child window, a tab bar or tab item is ended only when its begin call returned
        // true.
        if (ImGui::BeginTabBar("Settings tabs")) {
            if (ImGui::BeginTabItem(launcher_i18n_text("General"), nullptr, fresh ? ImGuiTabItemFlags_SetSelected : 0)) {
                draw_psx_settings_page(m, t, 0);
                ImGui::EndTabItem();
            }
            if (ImGui::BeginTabItem(launcher_i18n_text("Display"))) {
                draw_psx_settings_page(m, t, 1);
                ImGui::EndTabItem();
            }
            if (ImGui::BeginTabItem(launcher_i18n_text("Hotkeys"))) {
                draw_psx_settings_page(m, t, 2);
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
        return;
    }
    if (m->settings_store_applies) {
        ImGui::TextDisabled("%s", launcher_i18n_text("Changes are saved when you press Play or close the launcher."));
        ImGui::Spacing();
    }
    const LauncherPanel* video = launcher_page_takes(list, "video", m);
    const LauncherPanel* audio = launcher_page_takes(list, "audio", m);
    const LauncherPanel* hotkeys = launcher_page_takes(list, "hotkeys", m);
    const float g = t.space_m;
    // The width one column needs for a long label and its control. With g = 16 and a label of 200
    // this is 398, so a page of 900 (half 442) gets two columns and one of 700 (half 342) gets
    // one. The translated text is measured, so the switch point depends on the language.
    const float min_w = 3 * g + ImGui::CalcTextSize(launcher_i18n_text("Affine background smoothing")).x + 150;
    const float half = (ImGui::GetContentRegionAvail().x - g) / 2;
    // Has to be set before the cards are drawn, because the video and audio panels read it.
    g_settings_two_col = min_w <= half;
    const float col_w = g_settings_two_col ? half : ImGui::GetContentRegionAvail().x;
    // Without any video offer the two cards keep a fixed height so the columns line up.
    const bool fixed = g_settings_two_col && !video_offers_any(m);
    // Opens the child even for a panel that was not taken, so the other column keeps its place.
    auto card = [&](const char* id, const LauncherPanel* p) {
        if (fixed) {
            if (ImGui::BeginChild(id, ImVec2(col_w, 240), false) && p) p->draw(m, &t);
            ImGui::EndChild();
        } else {
            if (begin_fit_child(id, col_w, false) && p) p->draw(m, &t);
            end_fit_child();
        }
    };
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    const ImVec2 start = ImGui::GetCursorPos();
    card("set_l", video);
    // Bottom of the left column, noted before the cursor jumps back up to start the right one.
    const float left_bottom = ImGui::GetCursorPosY();
    if (g_settings_two_col) {
        ImGui::SetCursorPos(ImVec2(start.x + col_w + g, start.y));
    } else {
        gap(t);
    }
    const float right_x = ImGui::GetCursorPosX();
    card("set_r", audio);
    for (const char* const* e = list; e && *e; ++e) {
        // These three have their own places on the page and would otherwise be drawn twice.
        if (!std::strcmp(*e, "video") || !std::strcmp(*e, "audio") || !std::strcmp(*e, "hotkeys")) continue;
        const LauncherPanel* p = launcher_page_takes(list, *e, m);
        if (!p || p->placement != 1) continue;
        if (g_settings_two_col) {
            // Each item sends the cursor back to the left edge, and the gap is an item as well, so
            // the column position is set both before and after it.
            ImGui::SetCursorPosX(right_x);
            gap(t);
            ImGui::SetCursorPosX(right_x);
            char id[64];
            std::snprintf(id, sizeof id, "set_r_%s", *e);
            if (begin_fit_child(id, col_w, false)) p->draw(m, &t);
            end_fit_child();
        } else {
            gap(t);
            p->draw(m, &t);
        }
    }
    ImGui::PopStyleColor();
    if (g_settings_two_col) {
        // Continues below the taller column: with a left bottom of 620 and a right one of 540, the
        // hotkeys start from 620, back at the left edge.
        ImGui::SetCursorPos(ImVec2(start.x, std::max(left_bottom, ImGui::GetCursorPosY())));
        ImGui::Dummy(ImVec2(0, g - ImGui::GetStyle().ItemSpacing.y));
    } else {
        gap(t);
    }
    if (hotkeys) hotkeys->draw(m, &t);
}

void draw_controller_page(LauncherModel* m, const LauncherTheme& t)
{
    // Without a profile the list is null, and the page stays empty, just as when the panel is not
    // listed.
    const char* const* list = m->profile ? m->profile->panels_controller : nullptr;
    if (const LauncherPanel* p = launcher_page_takes(list, "controller_config", m)) p->draw(m, &t);
}
