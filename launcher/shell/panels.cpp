#include <imgui.h>

#include <algorithm>
#include <cstring>

#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

float g_game_visible_h = 0;
bool g_game_fill_h = false, g_save_fill_h = false, g_settings_two_col = false;
int last_settings_frame = -10;

namespace {

// Panels whose contents belong to pages not drawn in this window yet show
// their caption as a card, so the page layouts stand complete.
void card(const char* id, const char* caption, float height = 0)
{
    if (height > 0) {
        if (ImGui::BeginChild(id, ImVec2(0, height), true)) eyebrow_tracked(launcher_i18n_text(caption));
        ImGui::EndChild();
        return;
    }
    if (begin_fit_child(id, 0, true)) eyebrow_tracked(launcher_i18n_text(caption));
    end_fit_child();
}

void panel_game_draw(LauncherModel* m, const LauncherTheme* t) { draw_game_panel(m, *t, g_game_fill_h); }
void panel_controller_draw(LauncherModel*, const LauncherTheme*) { card("controller", "CONTROLLERS"); }
void panel_identity_draw(LauncherModel*, const LauncherTheme*) { card("identity", "IDENTITY"); }
void panel_save_draw(LauncherModel*, const LauncherTheme*)
{
    card("save", "MEMORY CARDS", g_save_fill_h ? ImGui::GetContentRegionAvail().y : 0);
}
void panel_tpak_draw(LauncherModel*, const LauncherTheme*) { card("tpak", "CONTROLLER PAKS"); }
void panel_video_draw(LauncherModel*, const LauncherTheme*) { card("video", "VIDEO"); }
void panel_audio_draw(LauncherModel*, const LauncherTheme*) { card("audio", "AUDIO"); }
void panel_input_draw(LauncherModel*, const LauncherTheme*) { card("input", "INPUT"); }
void panel_system_draw(LauncherModel*, const LauncherTheme*) { card("system", "SYSTEM"); }
void panel_solar_draw(LauncherModel*, const LauncherTheme*) { card("solar", "SOLAR SENSOR"); }
void panel_hotkeys_draw(LauncherModel*, const LauncherTheme*) { card("hotkeys", "HOTKEYS"); }
void panel_controller_config_draw(LauncherModel*, const LauncherTheme*) { card("controller_config", "CONTROLLER SETUP"); }

int avail_identity(const LauncherModel* m) { return m->identity_offered; }
int avail_save(const LauncherModel* m) { return (m->profile && m->profile->card_tab_count > 0) || m->sram_offered; }
int avail_tpak(const LauncherModel* m) { return m->pak_port_count > 0; }
int avail_input(const LauncherModel* m) { return m->deadzone_offered || m->mouse_offered || m->gyro_offered; }
int avail_system(const LauncherModel* m) { return m->bios_row_applies; }
int avail_solar(const LauncherModel* m) { return m->solar_offered; }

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

int launcher_panel_available(const LauncherPanel* p, const LauncherModel* m)
{
    if (!p) return 0;
    if (!p->available) return 1;
    return m && p->available(m) ? 1 : 0;
}

const LauncherPanel* launcher_page_takes(const char* const* list, const char* id, const LauncherModel* m)
{
    for (const char* const* e = list; e && *e; ++e) {
        if (std::strcmp(*e, id) != 0) continue;
        const LauncherPanel* p = launcher_panel_find(id);
        return launcher_panel_available(p, m) ? p : nullptr;
    }
    return nullptr;
}

void draw_dashboard(LauncherModel* m, const LauncherTheme& t, float logical_width)
{
    const char* const* list = m->profile ? m->profile->panels_dashboard : nullptr;
    const LauncherPanel* game = launcher_page_takes(list, "game", m);
    const LauncherPanel* controller = launcher_page_takes(list, "controller", m);
    const LauncherPanel* save = launcher_page_takes(list, "save", m);
    const LauncherPanel* tpak = launcher_page_takes(list, "tpak", m);
    const LauncherPanel* identity = launcher_page_takes(list, "identity", m);
    g_game_visible_h = ImGui::GetContentRegionAvail().y;
    const bool start_from = launcher_model_start_from_available(m);
    const float g = t.space_m;
    const ImGuiWindowFlags flags = 0;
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
        g_game_fill_h = true;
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
        const float top = ImGui::GetCursorPosY();
        float left_h = 0, right_h = 0;
        if (begin_fit_child("dash_l", 400, false, flags) && game) game->draw(m, &t);
        end_fit_child();
        left_h = ImGui::GetItemRectSize().y;
        ImGui::SameLine(0, g);
        const float rest = ImGui::GetContentRegionAvail().x;
        const float right_w = std::min(608.0f, rest);
        const bool beside = rest >= 608 + g + 300;
        if (begin_fit_child("dash_r", right_w, false, flags)) {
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
            draw_start_from(m, t, ImGui::GetContentRegionAvail().x, std::max(left_h, right_h));
        }
    } else {
        g_game_fill_h = false;
        if (begin_fit_child("dash_l", 400, false, flags) && game) game->draw(m, &t);
        end_fit_child();
        ImGui::SameLine(0, g);
        if (m->player_count < 3) {
            if (begin_fit_child("dash_r", 0, false, flags)) {
                const LauncherPanel* order[] = {controller, tpak, identity, save};
                stack(m, t, order, 4);
            }
            end_fit_child();
        } else {
            const float avail_h = std::max(80.0f, ImGui::GetContentRegionAvail().y);
            if (ImGui::BeginChild("dash_r", ImVec2(0, avail_h), false, flags | ImGuiWindowFlags_NoScrollbar)) {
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
                g_save_fill_h = true;
                save->draw(m, &t);
                g_save_fill_h = false;
            }
            ImGui::EndChild();
        }
    }
    ImGui::PopStyleColor();
}

void draw_settings(LauncherModel* m, const LauncherTheme& t)
{
    const char* const* list = m->profile ? m->profile->panels_settings : nullptr;
    const int frame = ImGui::GetFrameCount();
    const bool fresh = frame != last_settings_frame + 1;
    last_settings_frame = frame;
    if (m->profile && m->profile->is_psx()) {
        if (ImGui::BeginTabBar("Settings tabs")) {
            if (ImGui::BeginTabItem(launcher_i18n_text("General"), nullptr, fresh ? ImGuiTabItemFlags_SetSelected : 0)) {
                const char* ids[] = {"audio", "input", "system"};
                const LauncherPanel* order[3];
                for (int i = 0; i < 3; ++i) order[i] = launcher_page_takes(list, ids[i], m);
                stack(m, t, order, 3);
                ImGui::EndTabItem();
            }
            if (ImGui::BeginTabItem(launcher_i18n_text("Display"))) {
                if (const LauncherPanel* video = launcher_page_takes(list, "video", m)) video->draw(m, &t);
                ImGui::EndTabItem();
            }
            if (ImGui::BeginTabItem(launcher_i18n_text("Hotkeys"))) {
                if (const LauncherPanel* hk = launcher_panel_find("hotkeys")) hk->draw(m, &t);
                ImGui::EndTabItem();
            }
            ImGui::EndTabBar();
        }
        return;
    }
    const LauncherPanel* order[] = {launcher_page_takes(list, "video", m), launcher_page_takes(list, "audio", m)};
    stack(m, t, order, 2);
    for (const char* const* e = list; e && *e; ++e) {
        if (!std::strcmp(*e, "video") || !std::strcmp(*e, "audio") || !std::strcmp(*e, "hotkeys")) continue;
        const LauncherPanel* p = launcher_page_takes(list, *e, m);
        if (p && p->placement == 1) {
            gap(t);
            p->draw(m, &t);
        }
    }
    gap(t);
    if (const LauncherPanel* hk = launcher_panel_find("hotkeys")) hk->draw(m, &t);
}

void draw_controller_page(LauncherModel* m, const LauncherTheme& t)
{
    const char* const* list = m->profile ? m->profile->panels_controller : nullptr;
    if (const LauncherPanel* p = launcher_page_takes(list, "controller_config", m)) p->draw(m, &t);
}
