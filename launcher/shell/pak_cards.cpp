/*
 * Draws the cards for controller ports that take a pak: a grid with one card for each enabled
 * port, and a single settings card with a picker. Both end in the same body, which shows the
 * cartridge, its save line and the buttons that change them. Nothing is cached here: each frame
 * reads the model again, and changes go back through the launcher_model calls. The two texture
 * globals are shared with other code; while one has no id, its place is left blank at the same
 * size.
 */
#include "launcher/shell/pak_cards.h"

#include <imgui.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstring>

#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

LauncherTexture g_tpak, g_cart[5];

namespace {

const char* kEllipsis = "\xE2\x80\xA6";

// Takes whichever separator comes last, so "C:\roms/a.gb" gives "a.gb". With no separator both
// candidates fall back to the path itself; the first-character test tells that case from "/a.gb",
// where the separator really is at the start. The result points into the given path and lives only
// as long as it does.
const char* file_name(const char* path)
{
    const char* slash = std::strrchr(path, '/');
    const char* back = std::strrchr(path, '\\');
    const char* last = std::max(slash ? slash : path, back ? back : path);
    return last == path && *path != '/' && *path != '\\' ? path : last + 1;
}

// Scales by the tighter side to keep the proportions: a 64x64 texture in an 88x112 box gets s =
// 1.375 and is drawn 88x88. The item can thus be smaller than its box, so the caller places what
// follows by absolute position.
void fitted_image(const LauncherTexture& tex, float w, float h)
{
    if (!tex.id || tex.width <= 0 || tex.height <= 0) {
        ImGui::Dummy(ImVec2(w, h));
        return;
    }
    const float s = std::min(w / float(tex.width), h / float(tex.height));
    ImGui::Image(reinterpret_cast<ImTextureID>(uintptr_t(tex.id)), ImVec2(s * float(tex.width), s * float(tex.height)));
}

}  // namespace

// n cards need 300n + g(n - 1) units, which gives n <= (a + g) / (300 + g). With g = 20, a width
// of 620 holds two cards and 619 only one. The inner max keeps clamp's upper bound from falling
// below 1 when there are no cards.
int pak_columns(float a, float g, int cards)
{
    const int c = int((a + g) / (300 + g));
    return std::clamp(c, 1, std::max(1, cards));
}

std::string pak_fit_text(const char* text, float width, size_t limit)
{
    std::string s = text ? text : "";
    // The limit counts bytes and cuts the end, before the width test starts cutting from the
    // front.
    if (s.size() > limit) s.resize(limit);
    if (ImGui::CalcTextSize(s.c_str()).x <= width) return s;
    if (s.size() < 2) return kEllipsis;
    // Drops one more leading byte each round, so the first tail that fits is also the longest.
    for (size_t drop = 1; drop < s.size(); ++drop) {
        const std::string t = kEllipsis + s.substr(drop);
        if (ImGui::CalcTextSize(t.c_str()).x <= width) return t;
    }
    return kEllipsis;
}

// A kind outside 1 to 4 becomes 0, which keeps the result a valid index into the five cartridge
// textures.
int pak_cart_icon(const LauncherModel* m, int p)
{
    const int kind = m->pak_carts[p].cart_kind;
    const bool known = m->settings.pak_rom_path[p][0] && m->pak_identified[p];
    return known && kind >= 1 && kind <= 4 ? kind : 0;
}

std::string pak_save_line(const LauncherModel* m, int p)
{
    if (!m->settings.pak_rom_path[p][0]) return launcher_i18n_text("No cartridge");
    const TolvikLauncherCPakCart& c = m->pak_carts[p];
    // The game's reader may fill the texts to the brim.
    const std::string kind(c.save_kind, strnlen(c.save_kind, sizeof c.save_kind));
    const std::string id(c.cart_id, strnlen(c.cart_id, sizeof c.cart_id));
    if (!m->pak_identified[p] || kind.empty()) return launcher_i18n_text("No save data");
    if (!id.empty()) return kind + "  \xC2\xB7  ID " + id;
    return kind;
}

// Matches the filter in panel_tpak_draw, so the panel is offered only when it has at least one
// card to show. The cast is there because the port queries take a non-const model.
int avail_tpak(const LauncherModel* m)
{
    if (!m || m->single_controller_page != 1) return 0;
    LauncherModel* mm = const_cast<LauncherModel*>(m);
    for (int p = 0; p < launcher_model_pak_ports(mm); ++p)
        if (launcher_model_tpak_enabled(mm, p)) return 1;
    return 0;
}

void panel_tpak_draw(LauncherModel* m, const LauncherTheme* t)
{
    int ports[4], n = 0;
    for (int p = 0; p < launcher_model_pak_ports(m) && n < 4; ++p)
        if (launcher_model_tpak_enabled(m, p)) ports[n++] = p;
    // Must come before the first card, since ports[0] is unset when no port is enabled.
    if (n == 0 || !t) return;
    const float g = t->space_m, a = ImGui::GetContentRegionAvail().x;
    const int columns = pak_columns(a, g, n);
    // The gaps come off first: 620 units with g = 20 and two columns leave 300 for each card.
    float w = (a - float(columns - 1) * g) / float(columns);
    if (w < 1) w = a;
    draw_pak_card(m, *t, ports[0], w);
    for (int k = 1; k < n; ++k) {
        if (k % columns == 0) ImGui::Dummy(ImVec2(0, g));
        else ImGui::SameLine(0, g);
        draw_pak_card(m, *t, ports[k], w);
    }
}

// An unbordered child holds the bordered one, and each needs its own id, so the buffer is refilled
// between them. Both end calls run whatever the begin calls returned.
void draw_pak_card(LauncherModel* m, const LauncherTheme& t, int p, float w)
{
    char id[16];
    std::snprintf(id, sizeof id, "pk%d", p);
    if (begin_fit_child(id, w, false)) {
        std::snprintf(id, sizeof id, "pak%d", p);
        if (begin_fit_child(id, w, true)) {
            ImGui::PushID(p);
            const bool on = launcher_model_tpak_enabled(m, p) != 0;
            char caption[96];
            std::snprintf(caption, sizeof caption, "%s %d - %s", launcher_i18n_text("PLAYER"), p + 1,
                          launcher_i18n_text(on ? "Transfer Pak" : "None"));
            // Raises plain ASCII letters only; the bytes of a translated multi-byte character fall
            // outside a to z and stay intact.
            for (char* c = caption; *c; ++c)
                if (*c >= 'a' && *c <= 'z') *c = char(*c - 'a' + 'A');
            eyebrow_tracked(caption);
            if (on) pak_body_transfer(m, t, p);
            ImGui::PopID();
        }
        end_fit_child();
    }
    end_fit_child();
}

// The model is changed by a toggle, not a set, so picking the entry that is already active must do
// nothing; the tests on the old state see to that.
void pak_kind_picker(LauncherModel* m, int p, float w)
{
    ImGui::PushID("pak");
    const bool on = launcher_model_tpak_enabled(m, p) != 0;
    ImGui::SetNextItemWidth(w);
    if (ImGui::BeginCombo("##pakkind", launcher_i18n_text(on ? "Transfer Pak" : "None"))) {
        if (ImGui::Selectable(launcher_i18n_text("None"), !on) && on) launcher_model_toggle_tpak(m, p);
        if (ImGui::Selectable(launcher_i18n_text("Transfer Pak"), on) && !on) launcher_model_toggle_tpak(m, p);
        ImGui::EndCombo();
    }
    ImGui::PopID();
}

void cfg_card_pak(LauncherModel* m, const LauncherTheme& t, int p)
{
    if (p >= launcher_model_pak_ports(m)) return;
    if (begin_fit_child("cfg_pak", 0, true)) {
        eyebrow_tracked(launcher_i18n_text("CONTROLLER PAK"));
        ImGui::PushID(p);
        pak_kind_picker(m, p, ImGui::GetContentRegionAvail().x);
        // Asks the model again, so a choice made in the picker above shows in this same frame.
        if (launcher_model_tpak_enabled(m, p)) {
            ImGui::Dummy(ImVec2(0, 8));
            pak_body_transfer(m, t, p);
        }
        ImGui::PopID();
    }
    end_fit_child();
}

// Lays the card out by hand from the starting cursor: pak image on the left, cartridge icon, texts
// and buttons in a column 100 units to its right, and the battery save rows below both.
void pak_body_transfer(LauncherModel* m, const LauncherTheme& t, int p)
{
    const float a = ImGui::GetContentRegionAvail().x;
    const ImVec2 o = ImGui::GetCursorPos();
    const float h = ImGui::GetTextLineHeight();
    const char* cart = m->settings.pak_rom_path[p];
    const bool present = cart[0] != 0, identified = m->pak_identified[p] != 0;
    fitted_image(g_tpak, 88, 112);
    const float x1 = o.x + 88 + 12;
    ImGui::SetCursorPos(ImVec2(x1, o.y));
    fitted_image(g_cart[pak_cart_icon(m, p)], 28, 28);
    // The layout stops growing at 420 units. A width of 500 gives mw = 420, buttons of 320 and 288
    // for text beside the icon; a width of 150 gives the minimum button width of 80 and 48 for
    // text.
    const float mw = std::min(a, 420.0f), b = std::max(80.0f, mw - 100), tl = b - 32;
    const TolvikLauncherCPakCart& desc = m->pak_carts[p];
    const std::string known(desc.title, strnlen(desc.title, sizeof desc.title));
    // The title may point into known, so that string has to stay alive until the text is drawn.
    const char* title = !present ? launcher_i18n_text("Empty") : identified && !known.empty() ? known.c_str() : file_name(cart);
    ImGui::SetCursorPos(ImVec2(x1 + 32, o.y + 2));
    ImGui::TextColored(kvt_v4(present ? t.text : t.text_muted), "%s", pak_fit_text(title, tl, 127).c_str());
    ImGui::SetCursorPos(ImVec2(x1 + 32, o.y + 2 + h + 4));
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", pak_fit_text(pak_save_line(m, p).c_str(), tl, 127).c_str());
    ImGui::SetCursorPos(ImVec2(x1, o.y + 48));
    if (ImGui::Button(launcher_i18n_text(present ? "Change cartridge..." : "Insert cartridge..."), ImVec2(b, 28)))
        ui_pick_file(m, "Select Game Boy cartridge", {"*.gb", "*.gbc"}, "Game Boy cartridge (.gb .gbc)",
                     [m, p](const char* path) {
                         if (path) launcher_model_set_tpak_rom(m, p, path);
                     });
    // Without a cartridge there is nothing to remove and no save to choose, so the cursor just
    // moves below the pak image.
    if (!present) {
        ImGui::SetCursorPos(ImVec2(o.x, o.y + 112 + 10));
        return;
    }
    ImGui::SetCursorPos(ImVec2(x1, o.y + 80));
    if (ImGui::Button(launcher_i18n_text("Remove"), ImVec2(b, 26))) {
        launcher_model_clear_tpak(m, p);
        // Clearing may also switch the pak off; this switches it back on, so Remove takes out the
        // cartridge and leaves an empty Transfer Pak.
        if (!launcher_model_tpak_enabled(m, p)) launcher_model_toggle_tpak(m, p);
    }
    ImGui::SetCursorPos(ImVec2(o.x, o.y + 122));
    ImGui::TextColored(kvt_v4(t.text_muted), "%s", launcher_i18n_text("Battery save"));
    const char* save = m->settings.pak_save_path[p];
    ImGui::TextUnformatted(pak_fit_text(save[0] ? file_name(save) : "Default (runtime chooses)", mw, 159).c_str());
    const float bw = (mw - t.space_s) / 2;
    if (ImGui::Button(launcher_i18n_text("Browse save..."), ImVec2(bw, 26)))
        ui_pick_file(m, "Select battery save", {"*.srm"}, "Game Boy battery save (.srm)", [m, p](const char* path) {
            if (path) launcher_model_set_tpak_save(m, p, path);
        });
    ImGui::SameLine(0, t.space_s);
    // An empty save path stands for the default, as the label above also reads it.
    if (ImGui::Button(launcher_i18n_text("Use default"), ImVec2(bw, 26))) launcher_model_set_tpak_save(m, p, "");
}
