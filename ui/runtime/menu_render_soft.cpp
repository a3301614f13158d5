// The menu drawn straight into a 32-bit pixel buffer with a 5x7 font, for
// presentation paths without a GPU user interface.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>

#include "ui/runtime/menu_theme.h"
#include "ui/runtime/runtime_ui.h"
#include "ui/runtime/soft_draw.h"

namespace tolvik_ui {

namespace {

// Rows top first; bit 4 is the leftmost column. Code 34 doubles as the replacement glyph.
constexpr uint8_t kFont[64][7] = {
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}, {0x04, 0x04, 0x04, 0x04, 0x04, 0x00, 0x04},
    {0x0E, 0x11, 0x02, 0x04, 0x04, 0x00, 0x04}, {0x0A, 0x1F, 0x0A, 0x0A, 0x1F, 0x0A, 0x00},
    {0x0E, 0x11, 0x02, 0x04, 0x04, 0x00, 0x04}, {0x11, 0x02, 0x04, 0x04, 0x08, 0x10, 0x11},
    {0x0E, 0x11, 0x02, 0x04, 0x04, 0x00, 0x04}, {0x04, 0x04, 0x02, 0x00, 0x00, 0x00, 0x00},
    {0x02, 0x04, 0x08, 0x08, 0x08, 0x04, 0x02}, {0x08, 0x04, 0x02, 0x02, 0x02, 0x04, 0x08},
    {0x0E, 0x11, 0x02, 0x04, 0x04, 0x00, 0x04}, {0x00, 0x04, 0x04, 0x1F, 0x04, 0x04, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x06, 0x06, 0x04}, {0x00, 0x00, 0x00, 0x1F, 0x00, 0x00, 0x00},
    {0x00, 0x00, 0x00, 0x00, 0x00, 0x06, 0x06}, {0x01, 0x02, 0x02, 0x04, 0x08, 0x08, 0x10},
    {0x0E, 0x11, 0x13, 0x15, 0x19, 0x11, 0x0E}, {0x04, 0x0C, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x0E, 0x11, 0x01, 0x02, 0x04, 0x08, 0x1F}, {0x1E, 0x01, 0x01, 0x0E, 0x01, 0x01, 0x1E},
    {0x02, 0x06, 0x0A, 0x12, 0x1F, 0x02, 0x02}, {0x1F, 0x10, 0x10, 0x1E, 0x01, 0x01, 0x1E},
    {0x0E, 0x10, 0x10, 0x1E, 0x11, 0x11, 0x0E}, {0x1F, 0x01, 0x02, 0x04, 0x08, 0x08, 0x08},
    {0x0E, 0x11, 0x11, 0x0E, 0x11, 0x11, 0x0E}, {0x0E, 0x11, 0x11, 0x0F, 0x01, 0x01, 0x0E},
    {0x00, 0x04, 0x04, 0x00, 0x04, 0x04, 0x00}, {0x0E, 0x11, 0x02, 0x04, 0x04, 0x00, 0x04},
    {0x02, 0x04, 0x08, 0x10, 0x08, 0x04, 0x02}, {0x00, 0x00, 0x1F, 0x00, 0x1F, 0x00, 0x00},
    {0x08, 0x04, 0x02, 0x01, 0x02, 0x04, 0x08}, {0x0E, 0x11, 0x01, 0x02, 0x04, 0x00, 0x04},
    {0x0E, 0x11, 0x02, 0x04, 0x04, 0x00, 0x04}, {0x0E, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11},
    {0x1E, 0x11, 0x11, 0x1E, 0x11, 0x11, 0x1E}, {0x0E, 0x11, 0x10, 0x10, 0x10, 0x11, 0x0E},
    {0x1E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x1E}, {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x1F},
    {0x1F, 0x10, 0x10, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x10, 0x17, 0x11, 0x11, 0x0F},
    {0x11, 0x11, 0x11, 0x1F, 0x11, 0x11, 0x11}, {0x0E, 0x04, 0x04, 0x04, 0x04, 0x04, 0x0E},
    {0x07, 0x02, 0x02, 0x02, 0x12, 0x12, 0x0C}, {0x11, 0x12, 0x14, 0x18, 0x14, 0x12, 0x11},
    {0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x1F}, {0x11, 0x1B, 0x15, 0x15, 0x11, 0x11, 0x11},
    {0x11, 0x19, 0x15, 0x13, 0x11, 0x11, 0x11}, {0x0E, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},
    {0x1E, 0x11, 0x11, 0x1E, 0x10, 0x10, 0x10}, {0x0E, 0x11, 0x11, 0x11, 0x15, 0x12, 0x0D},
    {0x1E, 0x11, 0x11, 0x1E, 0x14, 0x12, 0x11}, {0x0F, 0x10, 0x10, 0x0E, 0x01, 0x01, 0x1E},
    {0x1F, 0x04, 0x04, 0x04, 0x04, 0x04, 0x04}, {0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x0E},
    {0x11, 0x11, 0x11, 0x11, 0x11, 0x0A, 0x04}, {0x11, 0x11, 0x11, 0x15, 0x15, 0x15, 0x0A},
    {0x11, 0x11, 0x0A, 0x04, 0x0A, 0x11, 0x11}, {0x11, 0x11, 0x0A, 0x04, 0x04, 0x04, 0x04},
    {0x1F, 0x01, 0x02, 0x04, 0x08, 0x10, 0x1F}, {0x0E, 0x08, 0x08, 0x08, 0x08, 0x08, 0x0E},
    {0x0E, 0x11, 0x02, 0x04, 0x04, 0x00, 0x04}, {0x0E, 0x02, 0x02, 0x02, 0x02, 0x02, 0x0E},
    {0x0E, 0x11, 0x02, 0x04, 0x04, 0x00, 0x04}, {0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x1F},
};

// The stride counts bytes, so the row step is done on a byte pointer, while x counts whole pixels.
// Nothing is checked here; callers must pass coordinates inside the surface.
uint32_t* px_at(const Surface& s, int x, int y)
{
    return reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(s.pixels) + size_t(y) * size_t(s.stride)) + x;
}

// Each character takes six units: five columns and one of spacing. Bytes of 128 and up are skipped
// exactly as draw_text skips them, so measured and drawn widths agree. "OPEN" at scale 2 measures
// 4 * 6 * 2 = 48, and null measures 0.
int text_width(const char* t, int u)
{
    int n = 0;
    for (; t && *t; ++t)
        if (static_cast<unsigned char>(*t) < 128) ++n;
    return n * 6 * u;
}

}  // namespace

// Every fill, border and glyph pixel goes through here, so clipping to the surface happens in this
// one place. The colour must be 24-bit; the result is written with full alpha.
void rect(const Surface& s, int x, int y, int w, int h, uint32_t rgb, int alpha)
{
    // Clips by intersecting with the surface: x = -3 and w = 10 leaves columns 0 to 6. A rectangle
    // wholly outside, or with no positive size, yields an empty range and draws nothing.
    const int x0 = std::max(x, 0), y0 = std::max(y, 0);
    const int x1 = std::min(x + w, s.width), y1 = std::min(y + h, s.height);
    const uint32_t cr = rgb >> 16 & 0xFF, cg = rgb >> 8 & 0xFF, cb = rgb & 0xFF;
    // The clamp keeps 255 - a from wrapping around in unsigned arithmetic.
    const uint32_t a = uint32_t(std::clamp(alpha, 0, 255));
    for (int yy = y0; yy < y1; ++yy) {
        uint32_t* p = px_at(s, x0, yy);
        for (int xx = x0; xx < x1; ++xx, ++p) {
            if (a == 255) {
                *p = 0xFF000000u | rgb;
                continue;
            }
            // Weighted mean per channel, truncated. With a = 128, a new value of 200 over an old
            // 100 gives (25600 + 12700) / 255 = 150.
            const uint32_t o = *p;
            const uint32_t r = (a * cr + (255 - a) * (o >> 16 & 0xFF)) / 255;
            const uint32_t g = (a * cg + (255 - a) * (o >> 8 & 0xFF)) / 255;
            const uint32_t b = (a * cb + (255 - a) * (o & 0xFF)) / 255;
            *p = 0xFF000000u | r << 16 | g << 8 | b;
        }
    }
}

// The four bars lie inside the given rectangle, so a border never widens the box it surrounds.
// They overlap at the corners, which doesn't show because they are opaque.
void outline(const Surface& s, int x, int y, int w, int h, int t, uint32_t rgb)
{
    rect(s, x, y, w, t, rgb, 255);
    rect(s, x, y + h - t, w, t, rgb, 255);
    rect(s, x, y, t, h, rgb, 255);
    rect(s, x + w - t, y, t, h, rgb, 255);
}

// Draws a single line and drops what doesn't fit: `right` is an exclusive limit, and drawing stops
// before the first glyph that would cross it, so no glyph is cut in half there.
void draw_text(const Surface& s, int x, int y, int scale, uint32_t rgb, const char* text, int right)
{
    if (!text) return;
    for (const char* c = text; *c; ++c) {
        unsigned ch = static_cast<unsigned char>(*c);
        // Skipped without advancing x, so a multi-byte UTF-8 character leaves no gap.
        if (ch >= 128) continue;
        if (x + 5 * scale > right) return;
        // The font covers only codes 32 to 95, so lower case is folded to capitals: 'a' (97)
        // becomes 65 and uses entry 33. Other codes outside the range, newline included, show the
        // replacement glyph.
        if (ch >= 'a' && ch <= 'z') ch -= 32;
        const uint8_t* g = kFont[(ch >= 32 && ch <= 95 ? ch : 34) - 32];
        for (int r = 0; r < 7; ++r)
            for (int col = 0; col < 5; ++col)
                if (g[r] & (0x10 >> col)) rect(s, x + col * scale, y + r * scale, scale, scale, rgb, 255);
        x += 6 * scale;
    }
}

// Here `a` is the size of one font pixel, not an alpha. The text is split into lines first because
// the box is sized from the longest line and the line count.
void render_toast_argb(const TolvikRuntimeUi* ui, const Surface& s, int a)
{
    const MenuColours th = menu_colours(launcher_theme_by_name(ui->theme_name));
    std::string lines[8];
    int count = 0;
    if (ui->toast_title[0]) lines[count++] = ui->toast_title;
    const char* p = ui->toast_body;
    while (*p && count < 8) {
        const char* nl = std::strchr(p, '\n');
        // The eighth and last slot takes all remaining text, so the array can't overflow. Newlines
        // inside that remainder are then drawn as replacement glyphs.
        if (!nl || count == 7) {
            lines[count++] = p;
            break;
        }
        // Blank lines in the middle of the body are kept as empty strings, while a newline at the
        // very end adds no line.
        lines[count++] = std::string(p, size_t(nl - p));
        p = nl + 1;
        if (!*p) break;
    }
    if (!count) return;
    int widest = 0;
    for (int i = 0; i < count; ++i) widest = std::max(widest, text_width(lines[i].c_str(), 1) / 6);
    // Four units of padding on each side, with the box held one unit away from the screen edges.
    // Twenty characters at a = 2 give 240 + 16 = 256 pixels.
    const int bw = std::min(widest * 6 * a + 8 * a, s.width - 2 * a);
    // Lines are 9 units apart, 7 for the glyph and 2 of space. Two lines at a = 2 make a box 12 +
    // 36 = 48 high, with 4 units of padding above and below the text.
    const int x = (s.width - bw) / 2, y = 4 * a, bh = 6 * a + 9 * a * count;
    rect(s, x, y, bw, bh, rgb24(th.panel), int(ui->panel_opacity * 230));
    // Half a unit thick, but at least one pixel, since a / 2 is zero at the smallest scale.
    outline(s, x, y, bw, bh, std::max(a / 2, 1), rgb24(th.focus));
    for (int i = 0; i < count; ++i) {
        const bool title = i == 0 && ui->toast_title[0];
        draw_text(s, x + 4 * a, 8 * a + 9 * a * i, a, rgb24(title ? th.focus : th.text), lines[i].c_str(),
                  x + bw - 4 * a);
    }
}

}  // namespace tolvik_ui

// Draws over the picture already in the buffer, which must hold the finished frame because the
// backdrop and panel blend with it. The stride is in bytes and may include padding. Each call also
// uses up one step of the status message, so it is meant to run once per frame.
extern "C" void tolvik_runtime_ui_render_argb8888(TolvikRuntimeUi* ui, uint32_t* pixels, int width, int height,
                                                  int stride)
{
    using namespace tolvik_ui;
    if (!ui || !pixels || width <= 0 || height <= 0 || stride < 4 * width) return;
    const Surface s{pixels, width, height, stride};
    // The whole layout is in multiples of u, which grows in integer steps with the height: 240
    // gives 1, 480 gives 2, 720 gives 3. Shorter buffers stay at 1.
    const int u = std::max(height / 224, 1);
    if (!ui->open) {
        if (tolvik_runtime_ui_toast_visible(ui)) render_toast_argb(ui, s, u);
        return;
    }
    const MenuColours th = menu_colours(launcher_theme_by_name(ui->theme_name));
    // A dim of 0.5 gives 65 / 0.588, truncated to 110. Each channel is then multiplied by 145 /
    // 255, so 200 becomes 113. Values that reach 255 turn the backdrop plain black.
    const int a = std::min(255, int(ui->backdrop_dim * 130.0f / 0.5882353f));
    for (int y = 0; y < height; ++y) {
        uint32_t* p = reinterpret_cast<uint32_t*>(reinterpret_cast<uint8_t*>(pixels) + size_t(y) * size_t(stride));
        for (int x = 0; x < width; ++x) {
            if (a >= 255) {
                p[x] = 0xFF000000u;
                continue;
            }
            const uint32_t o = p[x], k = uint32_t(255 - a);
            p[x] = 0xFF000000u | ((o >> 16 & 0xFF) * k / 255) << 16 | ((o >> 8 & 0xFF) * k / 255) << 8 |
                   (o & 0xFF) * k / 255;
        }
    }
    // 244 units wide, or less to keep 6 units free on each side. A 320x240 buffer gives a
    // 244-pixel panel starting at x = 38.
    const int pw = std::min(244 * u, width - 12 * u), px = (width - pw) / 2;
    rect(s, px, 6 * u, pw, height - 12 * u, rgb24(th.panel), int(ui->panel_opacity * 238));
    outline(s, px, 6 * u, pw, height - 12 * u, u, rgb24(th.focus));
    const int right = px + pw - 8 * u;

    const char* title = ui->title ? ui->title : "Settings";
    char second[256];
    if (ui->in_section && ui->folder_depth)
        tolvik_runtime_ui_page_title(ui, second, sizeof second);
    else
        std::snprintf(second, sizeof second, "%s", ui->subtitle ? ui->subtitle : "");
    auto w = [u](const char* t) { return text_width(t, u); };
    // When title and second text don't fit side by side with a 4-unit gap, the second moves down
    // 10 units, and the separator and rows follow. In a 244-unit panel the limit is 228, so 120 +
    // 108 + 4 = 232 wraps.
    const int extra = w(title) + w(second) + 4 * u > pw - 16 * u ? 10 * u : 0;
    draw_text(s, px + 8 * u, 14 * u, u, rgb24(th.focus), title, right);
    if (second[0])
        draw_text(s, std::max(px + 8 * u, right - w(second)), 14 * u + extra, u, rgb24(th.text_dim), second, right);
    rect(s, px + 8 * u, 30 * u + extra, pw - 16 * u, u, rgb24(th.border), 255);

    const int top = 38 * u + extra;
    // Whole 15-unit rows between the header and the footer. At height 240 with no extra line this
    // is (240 - 34 - 38) / 15 = 11. At least one row is kept so the selection stays reachable.
    const int visible = std::max(1, (height - 34 * u - top) / (15 * u));
    const size_t rows = tolvik_runtime_ui_view_row_count(ui);
    const size_t selected = tolvik_runtime_ui_view_selected_row(ui);
    // Scrolls just far enough to put the selection on the last visible line: with 11 visible, row
    // 14 gives first = 4. Testing first avoids an unsigned underflow near the top.
    const size_t first = selected < size_t(visible) ? 0 : selected - size_t(visible) + 1;
    const TolvikRuntimeUiItem* sel_item = nullptr;
    bool sel_folder = false, sel_valid = false;
    for (size_t k = 0; k < size_t(visible) && first + k < rows; ++k) {
        const size_t r = first + k;
        const int y = top + 15 * u * int(k);
        const bool is_sel = r == selected;
        // Filled before the text so the label and value land on top of it. It starts 3 units above
        // the glyphs to frame them within the 15-unit row.
        if (is_sel) rect(s, px + 4 * u, y - 3 * u, pw - 8 * u, 15 * u, rgb24(th.highlight), 255);
        TolvikRuntimeUiRow row;
        if (!tolvik_runtime_ui_view_row(ui, r, &row)) continue;
        if (is_sel) {
            sel_item = row.item;
            // Rows without an item are folders inside a section but sections in the top list, so
            // in_section is needed to tell them apart for the hint below.
            sel_folder = ui->in_section && !row.item;
            sel_valid = true;
        }
        if (row.item) {
            char value[96];
            tolvik_runtime_ui_item_value(ui, row.item, value, sizeof value);
            const bool lit = is_sel && row.enabled;
            draw_text(s, right - w(value), y, u, rgb24(lit ? th.focus : th.text_dim), value, right);
            // The label must stop 8 units before the value. A three-character value is 18 units
            // wide, so the label ends at least 26 units short of the right edge.
            draw_text(s, px + 8 * u, y, u, rgb24(lit ? th.text : th.text_dim), row.label, right - w(value) - 8 * u);
        } else {
            draw_text(s, px + 8 * u, y, u, rgb24(is_sel ? th.text : th.text_dim), row.label, right - 12 * u);
            // The arrow's five columns end exactly at `right`, which draw_text still accepts; one
            // unit further and it would vanish. The label's limit of 12 units keeps clear of it.
            draw_text(s, px + pw - 13 * u, y, u, rgb24(is_sel ? th.focus : th.text_dim), ">", right);
        }
    }
    const char* kListHint = "UP/DOWN SELECT  LEFT/RIGHT CHANGE  ENTER ACCEPT";
    const char* hint = kListHint;
    // The list hint remains in the section list, when the selected row couldn't be read, and for
    // items without help text.
    if (ui->in_section && sel_valid) {
        if (sel_folder)
            hint = "ENTER OPEN  ESC BACK";
        else if (sel_item && sel_item->help && *sel_item->help)
            hint = sel_item->help;
    }
    rect(s, px + 8 * u, height - 38 * u, pw - 16 * u, u, rgb24(th.border), 255);
    draw_text(s, px + 8 * u, height - 31 * u, u, rgb24(th.text_dim), hint, right);
    if (ui->status_frames > 0) {
        draw_text(s, right - w(ui->status_text), height - 18 * u, u, rgb24(th.focus), ui->status_text, right);
        // Counted per call and not by elapsed time, so a count of 120 lasts 120 drawn frames with
        // the menu open.
        --ui->status_frames;
    }
    // Drawn last so the toast covers the menu where they overlap.
    if (tolvik_runtime_ui_toast_visible(ui)) render_toast_argb(ui, s, u);
}
