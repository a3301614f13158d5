/*
 * Keeps a copy of the menu's display state and paints it into one shared 640 x 480 pixel buffer
 * when the overlay image is asked for. The setters store values in atomics, or texts under a
 * mutex, and request a repaint only when something changed. The image call then hands out the
 * buffer, painting first if a repaint is due. An open runtime settings page takes precedence over
 * the save-state page, and an attached runtime model replaces the built-in painting of that page.
 */
#include "host/menu/savestate_menu_image.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>

#include "host/menu/menu_keys.h"
#include "platform/font8x8.h"
#include "runtime/savestate/savestate_slots.h"
#include "ui/runtime/runtime_ui.h"

// While these are null the replays view shows its slots as empty, since the painter tests each
// pointer before it calls.
SavestateMenuReplays g_savestate_menu_replays = {nullptr, nullptr, nullptr};

namespace {

using namespace savestate_image;

namespace colour {
// Colours are 0xAARRGGBB with full alpha, and the drawing helpers overwrite pixels without
// blending, so later shapes cover earlier ones.
constexpr uint32_t kBackground = 0xFF0F1118, kBand = 0xFF171B25, kCard = 0xFF191D27, kCardSelected = 0xFF2B2830;
constexpr uint32_t kCardOutline = 0xFF303746, kAccent = 0xFFFFD24D;
constexpr uint32_t kBright = 0xFFE2E5EB, kBody = 0xFFB8BDC8, kSoft = 0xFFB2B8C2, kDim = 0xFF7F8796;
constexpr uint32_t kEmptyBox = 0xFF242A35, kEmptyOutline = 0xFF3A4352, kEmptyText = 0xFF707887;
constexpr uint32_t kReplayMarker = 0xFFE8262A, kNoticeBand = 0xFF3A3218;
constexpr uint32_t kRouteBox = 0xFF202631, kRouteUnavailable = 0xFF596171, kError = 0xFFFF6B6B;
constexpr uint32_t kCircle = 0xFFFF6B6B, kCross = 0xFF5FA8FF, kTriangle = 0xFF5FE0B0, kSquare = 0xFFFF7EB6,
                   kDpad = 0xFFD7DCE6;
}  // namespace colour

std::atomic<int> s_open{0}, s_selected{0}, s_replays{0}, s_runtime_open{0}, s_route_swapped{0},
    s_route_available{0};
std::atomic<TolvikRuntimeUi*> s_runtime_ui{nullptr};
// Reads the other way round from its name: false asks for a repaint, true means that the panel is
// up to date.
std::atomic<bool> s_dirty{false};
std::mutex s_text_mu;  // the two texts are copied whole under it
char s_notice[96] = "", s_unavailable[96] = "";
// Callers get a pointer to this buffer and not a copy, so a later image call may repaint pixels
// they still hold.
uint32_t s_panel[W * H];
uint32_t s_thumbs[SLOTS][THUMB_W * THUMB_H];
char s_names[SLOTS][97];
int s_have_thumb[SLOTS];

// Points outside the panel are dropped, so shapes may run over its edges.
void put(int x, int y, uint32_t argb)
{
    if (x >= 0 && y >= 0 && x < W && y < H) s_panel[y * W + x] = argb;
}

// Clips to the panel before looping: x = -4 with w = 10 fills columns 0 to 5.
void fill(int x, int y, int w, int h, uint32_t argb)
{
    for (int yy = std::max(y, 0); yy < std::min(y + h, H); ++yy)
        for (int xx = std::max(x, 0); xx < std::min(x + w, W); ++xx) s_panel[yy * W + xx] = argb;
}

// Draws 8 x 8 glyphs, each font pixel as a square of scale pixels, with bit 0 of a row at the
// left. Lower case becomes upper case, and whatever then lies outside codes 32 to 90 becomes a
// question mark, so an underscore (95) shows as one.
void draw_text(int x, int y, const char* text, uint32_t argb, int scale)
{
    if (!text || !*text || scale < 1) return;
    for (; *text; ++text, x += 8 * scale) {
        unsigned char c = static_cast<unsigned char>(*text);
        if (c >= 'a' && c <= 'z') c = uint8_t(c - 32);
        if (c < 32 || c > 90) c = '?';
        const uint8_t* g = font8x8_glyph(c);
        for (int r = 0; r < 8; ++r)
            for (int col = 0; col < 8; ++col)
                if (g[r] & (1 << col)) fill(x + col * scale, y + r * scale, scale, scale, argb);
    }
}

// The one-pixel border lies inside the rectangle: with x = 28 and w = 584 the right edge is column
// 611.
void stroke_rect(int x, int y, int w, int h, uint32_t argb)
{
    for (int i = x; i < x + w; ++i) {
        put(i, y, argb);
        put(i, y + h - 1, argb);
    }
    for (int j = y; j < y + h; ++j) {
        put(x, j, argb);
        put(x + w - 1, j, argb);
    }
}

void disc(int cx, int cy, int r, uint32_t argb)
{
    for (int dy = -r; dy <= r; ++dy)
        for (int dx = -r; dx <= r; ++dx)
            if (dx * dx + dy * dy <= r * r) put(cx + dx, cy + dy, argb);
}

// Takes one step per pixel of the longer axis, so the line has no gaps, and doubles each point to
// the right for thickness. From (9, 427) to (3, 439) there are 12 steps, and step 6 lands on (6,
// 433). The max with 1 avoids a division by zero when both ends coincide.
void line2(int x0, int y0, int x1, int y1, uint32_t argb)
{
    const int n = std::max(std::abs(x1 - x0), std::abs(y1 - y0));
    for (int i = 0; i <= n; ++i) {
        const int x = x0 + (x1 - x0) * i / std::max(n, 1), y = y0 + (y1 - y0) * i / std::max(n, 1);
        put(x, y, argb);
        put(x + 1, y, argb);
    }
}

// The heights are fixed for the footer, so only x varies. 111 draws a circle, 115 a square, 116 a
// triangle and 120 a cross; any other kind draws the direction pad.
void draw_psx_button(int x, int kind)
{
    switch (kind) {
    case 111:
        disc(x + 9, 433, 8, colour::kCircle);
        // The inner disc in the band colour turns the outer one into a ring, which works only on a
        // footer already filled with that colour.
        disc(x + 9, 433, 5, colour::kBand);
        break;
    case 115:
        stroke_rect(x + 3, 427, 13, 13, colour::kSquare);
        stroke_rect(x + 4, 428, 11, 11, colour::kSquare);
        break;
    case 116:
        line2(x + 9, 427, x + 3, 439, colour::kTriangle);
        line2(x + 9, 427, x + 15, 439, colour::kTriangle);
        fill(x + 2, 438, 14, 2, colour::kTriangle);
        break;
    case 120:
        line2(x + 3, 427, x + 13, 437, colour::kCross);
        line2(x + 13, 427, x + 3, 437, colour::kCross);
        break;
    default:
        fill(x + 7, 426, 5, 15, colour::kDpad);
        fill(x + 2, 431, 15, 5, colour::kDpad);
        break;
    }
}

// ASCII kept, the middle dot shown as a hyphen, other characters as one '?'; at most 36 shown.
std::string printable(const char* name)
{
    std::string out;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p;) {
        if (*p < 0x80) {
            out += char(*p++);
        } else if (p[0] == 0xC2 && p[1] == 0xB7) {
            out += '-';
            p += 2;
        } else {
            out += '?';
            // The terminator is not a continuation byte, so a character cut off at the end of the
            // name cannot carry the loop past it.
            ++p;
            while ((*p & 0xC0) == 0x80) ++p;
        }
    }
    // A name of 37 characters becomes 34 plus two dots. At 8 pixels each, 36 characters drawn from
    // x = 306 end at 594, inside the card's right edge at 612.
    if (out.size() > 36) out = out.substr(0, 34) + "..";
    return out;
}

// Formats the file's modification time in local time. False covers an empty path and a file that
// cannot be read, and the card then shows as empty.
bool file_date(const char* path, char* out, size_t size)
{
    struct stat st {};
    if (!path || !*path || stat(path, &st) != 0) return false;
    std::tm tm{};
    localtime_r(&st.st_mtime, &tm);
    return std::strftime(out, size, "%Y-%m-%d %H:%M", &tm) > 0;
}

// The built-in settings page, painted when no runtime model is attached.
void paint_runtime_page()
{
    char label[32], text[64];
    fill(0, 0, W, H, colour::kBackground);
    fill(0, 0, W, 54, colour::kBand);
    draw_text(24, 16, "RUNTIME SETTINGS", colour::kAccent, 2);
    menu_hotkey_label(HOST_ACTION_RUNTIME_MENU, label, sizeof label);
    // An action with an empty key label is shown with F1 instead.
    std::snprintf(text, sizeof text, "%s MENU", label[0] ? label : "F1");
    draw_text(480, 20, text, colour::kBody, 1);
    draw_text(44, 96, "CONTROLLER ROUTE", colour::kBright, 1);
    // Read once, so the frame colour and the texts agree even if the route changes during
    // painting.
    const bool available = s_route_available.load();
    fill(36, 124, 568, 96, colour::kRouteBox);
    stroke_rect(36, 124, 568, 96, available ? colour::kAccent : colour::kRouteUnavailable);
    draw_text(58, 146, "HOST CONTROLLER 1", colour::kSoft, 1);
    draw_text(58, 174, "CONNECTED TO", colour::kDim, 1);
    if (available) {
        const bool swapped = s_route_swapped.load();
        draw_text(360, 158, swapped ? "PORT 2" : "PORT 1", colour::kAccent, 2);
        draw_text(58, 236,
                  swapped ? "VELDRANE MODE: CONTROLLER 1 DRIVES CONSOLE PORT 2"
                          : "NORMAL MODE: CONTROLLER 1 DRIVES CONSOLE PORT 1",
                  colour::kBright, 1);
    } else {
        draw_text(296, 158, "UNAVAILABLE", colour::kError, 2);
        draw_text(58, 236, "DISABLED DURING NETPLAY OR MULTITAP", colour::kBody, 1);
    }
    menu_hotkey_label(14, label, sizeof label);
    std::snprintf(text, sizeof text, "%s QUICK SWAP", label[0] ? label : "F6");
    draw_text(58, 284, text, colour::kSoft, 1);
    draw_text(58, 316, "ENTER / LEFT / RIGHT  TOGGLE ROUTE", colour::kBright, 1);
    draw_text(58, 344, "ESC / BACK  RESUME GAME", colour::kBright, 1);
    draw_text(58, 396, "THE GAME IS PAUSED WHILE THIS MENU IS OPEN.", colour::kDim, 1);
}

// Copies the shared state first and paints from the copies, so one page does not mix two views or
// selections.
void paint_savestate_page()
{
    const bool replays = s_replays.load();
    const int selected = s_selected.load();
    char notice[96], unavailable[96];
    {
        // Held only for the two copies, so a setter does not wait for the whole page to be
        // painted.
        std::lock_guard<std::mutex> hold(s_text_mu);
        std::memcpy(notice, s_notice, sizeof notice);
        std::memcpy(unavailable, s_unavailable, sizeof unavailable);
    }
    char label[32], text[96];
    fill(0, 0, W, H, colour::kBackground);
    fill(0, 0, W, 60, colour::kBand);
    draw_text(24, 14, replays ? "REPLAYS" : "SAVE STATES", colour::kAccent, 2);
    menu_hotkey_label(HOST_ACTION_SAVE_STATE_MENU, label, sizeof label);
    std::snprintf(text, sizeof text, "%s MENU", label[0] ? label : "F7");
    draw_text(330, 16, text, colour::kBody, 1);
    draw_text(330, 42, replays ? "TAB / L1 R1: STATES" : "TAB / L1 R1: REPLAYS", colour::kDim, 1);

    const SavestateMenuReplays& rp = g_savestate_menu_replays;
    // All twelve slots are read again on each repaint, not just the three shown, so this work is
    // done only when a repaint was requested.
    for (int s = 0; s < SLOTS; ++s) {
        if (!replays) {
            s_have_thumb[s] = savestate_read_thumb(s, s_thumbs[s], THUMB_W, THUMB_H) ? 1 : 0;
            continue;
        }
        s_names[s][0] = 0;
        // Clearing the first pixel makes its alpha a sign of success: if slot_info writes no
        // picture the alpha stays 0 and the slot counts as having none.
        s_thumbs[s][0] = 0;
        s_have_thumb[s] =
            rp.slot_info && rp.slot_info(s, s_names[s], sizeof s_names[s], s_thumbs[s]) && (s_thumbs[s][0] >> 24) != 0;
    }
    // The first of three visible slots, counted from 1, chosen to keep the selection in the middle
    // except at the ends. Index 5 gives 05-07 with slot 06 in the middle, index 0 gives 01-03 and
    // index 11 gives 10-12.
    const int h = std::clamp(selected, 1, 10);
    std::snprintf(text, sizeof text, "%02d-%02d / %02d", h, h + 2, 12);
    draw_text(24, 42, text, colour::kDim, 1);
    for (int j = 0; j < 3; ++j) {
        // Cards are 108 high and 114 apart, so their tops are 58, 172 and 286, and the last ends
        // at 394, above the footer at 410.
        const int s = h - 1 + j, top = 58 + 114 * j;
        const bool sel = s == selected;
        fill(28, top, 584, 108, sel ? colour::kCardSelected : colour::kCard);
        stroke_rect(28, top, 584, 108, sel ? colour::kAccent : colour::kCardOutline);
        std::snprintf(text, sizeof text, replays ? "REPLAY %02d" : "SLOT %02d", s + 1);
        draw_text(46, top + 18, text, sel ? colour::kAccent : colour::kBright, 1);
        if (s_have_thumb[s]) {
            // Enlarges the 128 x 96 picture to 136 x 102 by nearest pixel. The last column reads
            // 135 * 128 / 136 = 127 and the last row 101 * 96 / 102 = 95, so the reads stay inside
            // the picture. The alpha is forced to full.
            for (int by = 0; by < 102; ++by)
                for (int bx = 0; bx < 136; ++bx)
                    put(146 + bx, top + 3 + by, 0xFF000000u | s_thumbs[s][(by * 96 / 102) * THUMB_W + bx * 128 / 136]);
        } else {
            fill(146, top + 3, 136, 102, colour::kEmptyBox);
            stroke_rect(146, top + 3, 136, 102, colour::kEmptyOutline);
            // The marker tells a replay that exists without a picture from an empty slot.
            if (replays && rp.slot_exists && rp.slot_exists(s))
                disc(214, top + 54, 12, colour::kReplayMarker);
            else
                draw_text(197, top + 46, replays ? "---" : "NEW", colour::kEmptyText, 1);
        }
        if (replays && s_names[s][0]) draw_text(306, top + 22, printable(s_names[s]).c_str(), colour::kBright, 1);
        char path[1024] = "", date[32] = "";
        bool dated = false;
        if (replays) {
            dated = rp.slot_path && rp.slot_path(s, path, sizeof path) && file_date(path, date, sizeof date);
        } else {
            std::time_t t = 0;
            if (savestate_slot_mtime(s, &t)) {
                std::tm tm{};
                localtime_r(&t, &tm);
                dated = std::strftime(date, sizeof date, "%Y-%m-%d %H:%M", &tm) > 0;
            }
        }
        draw_text(306, top + 42, dated ? date : replays ? "EMPTY" : "NEW SLOT", sel ? 0xFFFFFFFFu : colour::kSoft, 1);
        if (sel) draw_text(524, top + 82, "SELECT", colour::kAccent, 1);
    }
    fill(0, 410, W, 70, colour::kBand);
    draw_psx_button(32, 100);
    draw_text(56, 428, "SLOT", colour::kBright, 1);
    draw_psx_button(132, 120);
    draw_text(156, 428, replays ? "PLAY" : "LOAD", colour::kBright, 1);
    draw_psx_button(230, 115);
    draw_text(254, 428, replays ? "EXPORT" : "SAVE", colour::kBright, 1);
    if (replays) {
        draw_psx_button(352, 116);
        draw_text(376, 428, "DELETE", colour::kBright, 1);
        draw_psx_button(470, 111);
        draw_text(494, 428, "BACK", colour::kBright, 1);
    } else {
        draw_psx_button(352, 111);
        draw_text(376, 428, "BACK", colour::kBright, 1);
    }
    // The bottom line shows one thing: the reason states are unavailable, else the notice, else
    // the key help. The replays view passes over the reason, which concerns save states only.
    if (!replays && unavailable[0]) {
        draw_text(32, 454, unavailable, colour::kAccent, 1);
    } else if (notice[0]) {
        fill(0, 446, W, 24, colour::kNoticeBand);
        draw_text(32, 454, notice, colour::kAccent, 1);
    } else {
        draw_text(32, 454,
                  replays ? "KEYS: ARROWS  ENTER PLAY  E EXPORT  DEL DELETE  F2 RENAME  ESC"
                          : "KEYS: ARROWS SLOT  ENTER/L LOAD  SHIFT+ENTER/S SAVE  ESC BACK",
                  colour::kBody, 1);
    }
}

// Returns 0 when the text is unchanged, else the length of the text given, which may exceed the 95
// characters stored. Null counts as empty.
int set_text(char* field, const char* text, bool whole)
{
    if (!text) text = "";
    std::lock_guard<std::mutex> hold(s_text_mu);
    // The notice is compared over the 95 characters the field can hold, so repeating one that was
    // cut does not cause a repaint.
    if (whole ? std::strcmp(field, text) == 0 : std::strncmp(field, text, 95) == 0) return 0;
    std::snprintf(field, 96, "%s", text);
    s_dirty = false;
    return int(std::strlen(text));
}

}  // namespace

extern "C" {

// Limits the selection to 0 to 11, so 15 returns 11 and the painter's card choice stays within the
// slots.
int psx_savestate_menu_set_state(int open, int selected)
{
    selected = std::clamp(selected, 0, SLOTS - 1);
    const bool open_changed = s_open.exchange(open ? 1 : 0) != (open ? 1 : 0);
    if (open_changed || s_selected.exchange(selected) != selected) s_dirty = false;
    return selected;
}

// For changes the setters cannot notice, such as a replay deleted or renamed in the slot already
// shown.
void psx_savestate_menu_note_slots_changed(void) { s_dirty = false; }
int psx_savestate_menu_set_notice(const char* text) { return set_text(s_notice, text, false); }
int psx_savestate_menu_set_unavailable(const char* text) { return set_text(s_unavailable, text, true); }

int psx_savestate_menu_set_replays(int flag)
{
    if (s_replays.exchange(flag ? 1 : 0) != (flag ? 1 : 0)) s_dirty = false;
    return flag ? 1 : 0;
}

void psx_savestate_menu_set_runtime_settings(int open, int route_swapped, int route_available)
{
    bool changed = s_runtime_open.exchange(open ? 1 : 0) != (open ? 1 : 0);
    // The compound assignment evaluates its right side each time, so all three values are stored
    // even when the first already differs.
    changed |= s_route_swapped.exchange(route_swapped ? 1 : 0) != (route_swapped ? 1 : 0);
    changed |= s_route_available.exchange(route_available ? 1 : 0) != (route_available ? 1 : 0);
    if (changed) s_dirty = false;
}

// The model is borrowed: nothing here frees it, and the image call uses it while the settings page
// is open, so it must outlive its time as the current model.
void psx_savestate_menu_set_runtime_ui(TolvikRuntimeUi* model)
{
    if (s_runtime_ui.exchange(model) != model) s_dirty = false;
}

void psx_savestate_menu_note_runtime_changed(void) { s_dirty = false; }

int psx_savestate_menu_needs_present(void) { return s_open.load() || s_runtime_open.load() ? 1 : 0; }

void psx_savestate_menu_get_state(int* open, int* selected, int* unavailable)
{
    if (open) *open = s_open.load();
    if (selected) *selected = s_selected.load();
    if (unavailable) {
        std::lock_guard<std::mutex> hold(s_text_mu);
        *unavailable = s_unavailable[0] ? 1 : 0;
    }
}

// Returns 1 with the panel and its size, or 0 with a null pointer and zero sizes when both pages
// are closed. Null output pointers are skipped.
int psx_savestate_menu_overlay_image(uint32_t** pixels, int* width, int* height)
{
    const bool runtime = s_runtime_open.load();
    if (!s_open.load() && !runtime) {
        if (pixels) *pixels = nullptr;
        if (width) *width = 0;
        if (height) *height = 0;
        return 0;
    }
    if (TolvikRuntimeUi* model = runtime ? s_runtime_ui.load() : nullptr) {
        // The model is drawn afresh on each call, over a cleared panel because the buffer still
        // holds the last page. The last argument is the row length in bytes, 640 * 4 = 2560.
        std::fill(std::begin(s_panel), std::end(s_panel), colour::kBackground);
        tolvik_runtime_ui_render_argb8888(model, s_panel, W, H, W * 4);
        s_dirty = true;
    } else if (!s_dirty.exchange(true)) {
        // The flag was set before painting starts, so a change that arrives during the paint
        // clears it again and the next call repaints.
        if (runtime)
            paint_runtime_page();
        else
            paint_savestate_page();
    }
    if (pixels) *pixels = s_panel;
    if (width) *width = W;
    if (height) *height = H;
    return 1;
}

}  // extern "C"
