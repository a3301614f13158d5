/*
 * Draws the game panel's hero picture and the two corner buttons that fetch a cover and write an
 * icon file. Each frame draw_artwork_hero syncs the gallery to the disc serial and shows a gallery
 * picture, else g_boxart, else a placeholder. draw_cover_corner_tools polls the download job; when
 * that ends well, cover_show swaps the new file into g_boxart, which the hero shows while the
 * gallery is empty. Results are reported through cover_toast, whose line and expiry time live in
 * globals. The drawing functions need a current ImGui frame and read the last item's rectangle, so
 * call order matters.
 */
#include "launcher/shell/cover_tools.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "launcher/cover_art.h"
#include "launcher/launcher_icon.h"
#include "launcher/shell/views.h"
#include "launcher/shell/widgets.h"

ArtworkGallery g_artwork;
std::string g_cover_path;
int g_cover_tool = -1;
char g_cover_line[200];
double g_cover_line_until = 0;
int g_icon_save_card = 0;
uint8_t g_icon_save_px[16 * 16 * 4];

namespace {

// Limit on the summed pixels of all gallery textures: 33,554,432, which is exactly thirty-two
// pictures of 1024x1024.
constexpr uint64_t kGalleryPixelBudget = uint64_t(1) << 25;

// Dear ImGui 1.86 has no hover delay of its own: the item must stay hovered a moment.
bool hovered_a_moment(const char* id, ImGuiHoveredFlags flags)
{
    // One timer is shared by all callers, since only one item is normally hovered at a time. Call
    // this straight after the item, under the same ID stack: IsItemHovered looks at the last item,
    // while id only names the timer's owner.
    static ImGuiID s_item = 0;
    static double s_since = 0;
    const ImGuiID item = ImGui::GetID(id);
    if (!ImGui::IsItemHovered(flags)) {
        // Only the owner may clear the timer; otherwise each button that is not hovered would
        // reset the wait of the one that is.
        if (s_item == item) s_item = 0;
        return false;
    }
    if (s_item != item) {
        s_item = item;
        s_since = ImGui::GetTime();
    }
    // An item first hovered at 10.00 s gives false until 10.15 s.
    return ImGui::GetTime() - s_since >= 0.15;
}

bool usable(const LauncherTexture& t) { return t.id && t.width > 0 && t.height > 0; }

const LauncherTexture* shown_picture()
{
    // The modulo keeps the lookup in range whatever the index holds. The pointer goes into the
    // vector, so it lasts only until the gallery is next cleared or refilled.
    if (!g_artwork.textures.empty()) return &g_artwork.textures[g_artwork.index % g_artwork.textures.size()];
    return usable(g_boxart) ? &g_boxart : nullptr;
}

// Scales the picture to fit the box with its proportions kept, and centres it sideways only. A
// 400x400 picture in a 300x200 box gets scale 0.5 and is drawn 200x200, 50 from the left edge. The
// image stays the last item, and callers read its rectangle for the real size.
void picture_in(const LauncherTexture& tex, float box_x, float box_w, float box_h)
{
    float s = 0;
    if (tex.width > 0 && tex.height > 0) s = std::min(box_w / float(tex.width), box_h / float(tex.height));
    const ImVec2 size(s * float(tex.width), s * float(tex.height));
    ImGui::SetCursorScreenPos(ImVec2(box_x + (box_w - size.x) / 2, ImGui::GetCursorScreenPos().y));
    ImGui::Image(reinterpret_cast<ImTextureID>(uintptr_t(tex.id)), size);
}

}  // namespace

void ArtworkGallery::clear()
{
    // The gallery owns these textures, and dropping the vector would not release them, so they are
    // freed first.
    for (LauncherTexture& t : textures) launcher_texture_free(&t);
    textures.clear();
    catalogue.clear();
    key.clear();
    index = 0;
    open = false;
}

void cover_toast(const char* text)
{
    std::snprintf(g_cover_line, sizeof g_cover_line, "%s", text ? text : "");
    // ImGui's clock starts at 0, so without a context a plain 8.0 still means eight seconds into
    // the run.
    g_cover_line_until = ImGui::GetCurrentContext() ? ImGui::GetTime() + 8.0 : 8.0;
}

void cover_show(LauncherModel* m)
{
    // The path is stored even if the checks below fail; the fetch button and the icon menu use it
    // too.
    g_cover_path = user_file(m, "launcher-cover.jpg");
    if (!launcher_cover_check_file(g_cover_path.c_str(), nullptr, nullptr)) return;
    LauncherTexture cover = launcher_texture_load(g_cover_path.c_str());
    if (!usable(cover)) {
        launcher_texture_free(&cover);
        return;
    }
    // The old box art goes only once the new one has loaded, so a failed load leaves the current
    // picture up. g_boxart then owns the new texture.
    launcher_texture_free(&g_boxart);
    g_boxart = cover;
}

void artwork_gallery_sync(LauncherModel* m)
{
    const std::string key = m ? m->disc_serial : "";
    // Makes the call cheap enough for every frame. The key starts out empty, so no scan happens
    // until a serial is known.
    if (key == g_artwork.key) return;
    g_artwork.clear();
    g_artwork.key = key;
    const std::filesystem::path root = m && m->artwork_dir && *m->artwork_dir
                                           ? std::filesystem::path(m->artwork_dir)
                                           : launcher_artwork::root(asset(""));
    g_artwork.catalogue = launcher_artwork::scan(root, key);
    uint64_t pixels = 0;
    for (const auto& path : g_artwork.catalogue) {
        LauncherTexture t = launcher_texture_load(path.string().c_str());
        const uint64_t area = usable(t) ? uint64_t(t.width) * uint64_t(t.height) : 0;
        // A picture that would pass the budget is skipped, not the end of the loop, so a smaller
        // one later can still fit. With 30,000,000 pixels used, a 2000x2000 picture is dropped but
        // a 1000x1000 one is kept.
        if (!t.id || pixels + area > kGalleryPixelBudget) {
            launcher_texture_free(&t);
            continue;
        }
        pixels += area;
        g_artwork.textures.push_back(t);
    }
}

void draw_artwork_hero(LauncherModel* m, const LauncherTheme&, float width, float height)
{
    artwork_gallery_sync(m);
    const LauncherTexture* pic = shown_picture();
    if (!pic) {
        hero_boxart_centered(LauncherTexture{}, width, height);
        ImGui::TextDisabled("%s", launcher_i18n_text("No readable cover images in this folder."));
        ImGui::Dummy(ImVec2(0, 10));
        return;
    }
    const size_t count = g_artwork.textures.size();
    // Room for one arrow on each side, only when there is something to page through. With a width
    // of 400 and a frame height of 20, side is 24 and the picture box 352.
    const float side = count > 1 ? ImGui::GetFrameHeight() + 4 : 0;
    const ImVec2 top = ImGui::GetCursorScreenPos(), top_local = ImGui::GetCursorPos();
    const float box_w = std::max(1.0f, width - 2 * side);
    picture_in(*pic, top.x + side, box_w, height);
    // Read before the invisible button below becomes the last item. ImGui images take no clicks,
    // so that button is laid over the picture; its size is kept at 1 or more because ImGui asserts
    // on zero.
    const ImVec2 drawn = ImGui::GetItemRectSize();
    ImGui::SetCursorScreenPos(ImGui::GetItemRectMin());
    if (ImGui::InvisibleButton("##enlarge_cover", ImVec2(std::max(1.0f, drawn.x), std::max(1.0f, drawn.y)))) {
        g_artwork.open = true;
        ImGui::OpenPopup("Cover gallery");
    }
    if (ImGui::IsItemHovered()) ImGui::SetTooltip("%s", launcher_i18n_text("Click to enlarge"));
    if (count > 1) {
        ImGui::SetCursorPos(ImVec2(top_local.x, top_local.y + height / 2));
        // Adding count - 1 steps back without taking an unsigned index below zero: from 0 of 5 it
        // goes to (0 + 4) % 5 = 4.
        if (ImGui::ArrowButton("##cover_previous", ImGuiDir_Left)) g_artwork.index = (g_artwork.index + count - 1) % count;
        ImGui::SetCursorPos(ImVec2(top_local.x + width - ImGui::GetFrameHeight(), top_local.y + height / 2));
        if (ImGui::ArrowButton("##cover_next", ImGuiDir_Right)) g_artwork.index = (g_artwork.index + 1) % count;
        ImGui::SetCursorPos(ImVec2(top_local.x, top_local.y + std::max(height, drawn.y) + ImGui::GetStyle().ItemSpacing.y));
        ImGui::TextDisabled("%u / %u", unsigned(g_artwork.index + 1), unsigned(count));
    } else {
        ImGui::SetCursorPos(ImVec2(top_local.x, top_local.y + drawn.y + ImGui::GetStyle().ItemSpacing.y));
    }
    const ImVec2 display = ImGui::GetIO().DisplaySize;
    if (ImGui::IsPopupOpen("Cover gallery"))
        ImGui::SetNextWindowSize(ImVec2(0.8f * display.x, 0.85f * display.y), ImGuiCond_Appearing);
    // ImGui closes the modal when the open flag is false, so ArtworkGallery::clear also shuts it
    // when the disc changes. The title must match the OpenPopup call above, at the same ID level.
    if (ImGui::BeginPopupModal("Cover gallery", &g_artwork.open, ImGuiWindowFlags_NoSavedSettings)) {
        const ImVec2 avail = ImGui::GetContentRegionAvail();
        const float h = std::max(1.0f, avail.y - 2 * ImGui::GetFrameHeightWithSpacing());
        if (const LauncherTexture* p = shown_picture()) {
            picture_in(*p, ImGui::GetCursorScreenPos().x, avail.x, h);
            ImGui::SetCursorScreenPos(ImGui::GetItemRectMin());
            // Takes mouse presses on the large picture, which would otherwise drag the window.
            ImGui::InvisibleButton("##large_cover", ImVec2(std::max(1.0f, ImGui::GetItemRectSize().x),
                                                           std::max(1.0f, ImGui::GetItemRectSize().y)));
        }
        if (ImGui::Button(launcher_i18n_text("Close"))) {
            g_artwork.open = false;
            ImGui::CloseCurrentPopup();
        }
        ImGui::EndPopup();
    }
    ImGui::Dummy(ImVec2(0, 10));
}

// Collects up to two serials to search by: the current disc's, then the first disc's when a later
// disc of a set is selected. With disc 2 of 3 selected, out[0] is disc 2 and out[1] disc 1.
// Returns how many were written; rows past that stay unset.
int cover_serials(LauncherModel* m, char out[2][16])
{
    int n = 0;
    if (!m) return 0;
    if (m->disc_serial[0]) std::snprintf(out[n++], 16, "%s", m->disc_serial);
    if (launcher_model_disc_count(m) >= 2 && launcher_model_disc_selected(m) > 0 && m->disc_verify) {
        const char* first = launcher_model_disc_path(m, 0);
        TolvikLauncherCDiscVerify v{};
        if (first && *first && m->disc_verify(first, &v) && v.serial[0]) std::snprintf(out[n++], 16, "%s", v.serial);
    }
    return n;
}

void icon_write(LauncherModel* m, const uint8_t* pixels, int width, int height, bool pixel_art)
{
    const std::string ico = user_file(m, "launcher-icon.ico"), png = user_file(m, "launcher-icon.png");
    // The toast depends on the .ico result alone.
    const int ok = launcher_icon_write_ico(ico.c_str(), pixels, width, height, pixel_art ? 1 : 0);
    launcher_icon_write_png(png.c_str(), pixels, width, height, 256, pixel_art ? 1 : 0);
    char text[200];
    if (ok)
        std::snprintf(text, sizeof text, "%s %s", launcher_i18n_text("Icon saved in the game folder:"), "launcher-icon.ico");
    else
        std::snprintf(text, sizeof text, "%s", launcher_i18n_text("The icon could not be saved in the game folder."));
    cover_toast(text);
}

void draw_cover_corner_tools(LauncherModel* m, const LauncherTheme& t, ImVec2 start, float width)
{
    // Restored at the end, so these overlaid tools do not move the layout that follows.
    const ImVec2 back = ImGui::GetCursorPos();
    ImDrawList* dl = ImGui::GetWindowDrawList();
    if (g_cover_line[0] && ImGui::GetTime() <= g_cover_line_until) {
        const ImVec2 size = ImGui::CalcTextSize(g_cover_line);
        // The toast sits on the bottom edge of the last item drawn before this call, so nothing
        // may be submitted in between.
        const float bottom = ImGui::GetItemRectMax().y;
        const float left = ImGui::GetWindowPos().x + start.x;
        const ImVec2 a(left, bottom - size.y - 10), b(left + width, bottom);
        dl->AddRectFilled(a, b, kvt_u32(t.surface, 0.92f));
        dl->AddRect(a, b, kvt_u32(t.border));
        dl->AddText(ImVec2(a.x + 6, a.y + 5), kvt_u32(t.text), g_cover_line);
    }
    // -1 means not probed yet; the answer is kept for the rest of the run.
    if (g_cover_tool == -1) g_cover_tool = launcher_cover_tool_available() ? 1 : 0;
    const int state = launcher_cover_job_poll(nullptr);
    if (launcher_cover_job_take_finished()) {
        // State 2 is the one that brings a new picture. In state 1 the fetch button below is
        // disabled, so a second job cannot be started from it.
        if (state == 2) cover_show(m);
        cover_toast(launcher_i18n_text(launcher_cover_state_text(state)));
    }
    ImGui::SetCursorPos(ImVec2(start.x + width - 30, start.y));
    if (corner_button("##cover_fetch", 30, g_cover_tool == 1 && state != 1, 0, t)) {
        char serials[2][16];
        const int n = cover_serials(m, serials);
        if (n == 0) {
            cover_toast(launcher_i18n_text(launcher_cover_state_text(6)));
        } else {
            const char* list[2] = {serials[0], serials[1]};
            if (g_cover_path.empty()) g_cover_path = user_file(m, "launcher-cover.jpg");
            if (launcher_cover_job_start(list, n, g_cover_path.c_str(), nullptr, nullptr))
                cover_toast(launcher_i18n_text(launcher_cover_state_text(1)));
        }
    }
    // ImGui reports disabled items as not hovered unless asked, and the tooltip explaining a
    // missing tool is needed just then.
    if (hovered_a_moment("##cover_fetch", ImGuiHoveredFlags_AllowWhenDisabled)) {
        if (g_cover_tool == 1)
            ImGui::SetTooltip("%s\n%s\n%s", launcher_i18n_text("Downloads this game's cover from the psx-covers collection"),
                              launcher_i18n_text("and saves it in the game folder (launcher-cover.jpg)."),
                              launcher_i18n_text("A second click fetches it again."));
        else
            ImGui::SetTooltip("%s", launcher_i18n_text(launcher_cover_state_text(7)));
    }
    ImGui::SetCursorPos(ImVec2(start.x + width - 30, start.y + 36));
    if (corner_button("##desk_icon", 30, true, 1, t)) {
        // The cards are read once, on the click, and not on each frame the menu is open. The first
        // card that yields an icon wins; g_icon_save_card holds its number, 1 or 2, and 0 hides
        // the menu entry.
        g_icon_save_card = 0;
        char serials[2][16];
        const int n = cover_serials(m, serials);
        if (n > 0) {
            const char* list[2] = {serials[0], serials[1]};
            for (int card = 0; card < 2 && !g_icon_save_card; ++card) {
                const char* path = m->settings.memcard_path[card];
                if (path[0] && launcher_icon_from_memcard(path, list, n, g_icon_save_px, nullptr)) g_icon_save_card = card + 1;
            }
        }
        ImGui::OpenPopup("##desk_icon_menu");
    }
    if (hovered_a_moment("##desk_icon", 0))
        ImGui::SetTooltip("%s", launcher_i18n_text("Makes a desktop icon file for this game, from its cover\nor from the "
                                                   "icon of its save on a memory card."));
    if (ImGui::BeginPopup("##desk_icon_menu")) {
        // Checked on each frame the menu is open, so the entry becomes available as soon as a
        // download lands.
        const bool cover_ok = launcher_cover_check_file(g_cover_path.c_str(), nullptr, nullptr) != 0;
        if (ImGui::MenuItem(launcher_i18n_text("Icon from the cover"), nullptr, false, cover_ok)) {
            int w = 0, h = 0;
            if (uint8_t* px = launcher_image_load_rgba(g_cover_path.c_str(), &w, &h)) {
                icon_write(m, px, w, h, false);
                launcher_image_free(px);
            } else {
                cover_toast(launcher_i18n_text(launcher_cover_state_text(5)));
            }
        }
        if (g_icon_save_card) {
            char label[96];
            std::snprintf(label, sizeof label, "%s (%s %d)", launcher_i18n_text("Icon from the game's save"),
                          launcher_i18n_text("Card"), g_icon_save_card);
            if (ImGui::MenuItem(label)) icon_write(m, g_icon_save_px, 16, 16, true);
        }
        ImGui::Separator();
        ImGui::TextColored(kvt_v4(t.text_muted), "%s",
                           launcher_i18n_text(cover_ok ? "The file is launcher-icon.ico in the game folder.\nUse it in "
                                                         "your shortcut: Properties, Change Icon."
                                                       : "Fetch the cover first, or save in the game\nto have its save "
                                                         "icon here."));
        ImGui::EndPopup();
    }
    ImGui::SetCursorPos(back);
}
