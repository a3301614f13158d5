// The rewind panel: a strip of snapshot thumbnails around the selected one,
// its position and tick, and the buttons that drive it.
#include <algorithm>
#include <cstdio>

#include "platform/font8x8.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/savestate_frontend.h"
#include "runtime/savestate/state_thumbnail.h"

namespace {

using rewind_config::PANEL_HEIGHT;
using rewind_config::PANEL_WIDTH;

// The colours are stored as whole words and not mixed with what is underneath, so painting
// BACKGROUND over a shape cuts a hole in it.
constexpr uint32_t BACKGROUND = 0xE0101218;
constexpr uint32_t TITLE = 0xFFFFD24D;
constexpr uint32_t POSITION = 0xFFE8E8E8;
constexpr uint32_t EMPTY = 0xFF888888;
constexpr uint32_t LABEL = 0xFFE2E5EB;
constexpr uint32_t MENU_HINT = 0xFFAAAAAA;
constexpr uint32_t DPAD = 0xFFD7DCE6;
constexpr uint32_t CROSS = 0xFF5FA8FF;
constexpr uint32_t CIRCLE = 0xFFFF6B6B;
constexpr uint32_t OTHER_FRAME = 0xFF3A3A3A;
constexpr int32_t BUTTON_Y = 159;
constexpr int32_t STEP = 106;

struct Canvas {
    uint32_t* px;
    void put(int32_t x, int32_t y, uint32_t c)
    {
        // The one bounds test for all drawing here: callers may pass positions partly or wholly
        // outside the panel, and the excess is dropped.
        if (x >= 0 && x < PANEL_WIDTH && y >= 0 && y < PANEL_HEIGHT) px[y * PANEL_WIDTH + x] = c;
    }
    void rect(int32_t x0, int32_t y0, int32_t x1, int32_t y1, uint32_t c)  // inclusive
    {
        for (int32_t y = y0; y <= y1; ++y)
            for (int32_t x = x0; x <= x1; ++x) put(x, y, c);
    }
    void disc(int32_t cx, int32_t cy, int32_t r, uint32_t c)
    {
        for (int32_t y = -r; y <= r; ++y)
            for (int32_t x = -r; x <= r; ++x)
                if (x * x + y * y <= r * r) put(cx + x, cy + y, c);
    }
    // Space to Z; lower case as capitals, anything else as a question mark.
    void text(int32_t x, int32_t y, const char* s, uint32_t c)
    {
        // Stops at the first character that starts past the right edge; one that straddles it is
        // cut by put.
        for (; *s && x < PANEL_WIDTH; ++s, x += 8) {
            unsigned char ch = static_cast<unsigned char>(*s);
            if (ch >= 'a' && ch <= 'z') ch = static_cast<unsigned char>(ch - 'a' + 'A');
            if (ch < ' ' || ch > 'Z') ch = '?';
            const uint8_t* rows = font8x8_glyph(ch);
            for (int32_t r = 0; r < 8; ++r)
                for (int32_t b = 0; b < 8; ++b)
                    if (rows[r] & (1u << b)) put(x + b, y + r, c);
        }
    }
};

void buttons(Canvas& cv)
{
    int32_t x = 12;
    cv.rect(x + 7, 156, x + 11, 170, DPAD);
    cv.rect(x + 2, 161, x + 16, 165, DPAD);
    cv.text(36, BUTTON_Y, "SEEK", LABEL);
    x = 116;
    // Two diagonals, each two pixels wide, start 10 apart and cross at t = 5, where both land on x
    // + 8.
    for (int32_t t = 0; t <= 10; ++t) {
        for (int32_t w = 0; w < 2; ++w) {
            cv.put(x + 3 + t + w, 157 + t, CROSS);
            cv.put(x + 13 - t + w, 157 + t, CROSS);
        }
    }
    cv.text(140, BUTTON_Y, "LOAD", LABEL);
    x = 216;
    cv.disc(x + 9, 163, 8, CIRCLE);
    // A smaller disc in the background colour turns the filled disc into a ring.
    cv.disc(x + 9, 163, 5, BACKGROUND);
    cv.text(240, BUTTON_Y, "CLOSE", LABEL);
    char label[32] = {};
    // Falls back to F8 when the host reports no label or leaves it empty.
    if (!g_savestate_frontend.host_keymap_label(rewind_config::MENU_ACTION, label, sizeof label) || !label[0])
        std::snprintf(label, sizeof label, "F8");
    char menu[48];
    std::snprintf(menu, sizeof menu, "%s MENU", label);
    cv.text(512, BUTTON_Y, menu, MENU_HINT);
}

void thumbnail(Canvas& cv, const uint32_t* pixels, int32_t x, int32_t y, int32_t w, int32_t h, int32_t frame,
               uint32_t frame_color)
{
    // With a long history most thumbnails lie outside the strip, so these are skipped before any
    // pixel loop.
    if (x + w + frame <= 0 || x - frame >= PANEL_WIDTH) return;
    // The frame is a filled rectangle that the image then covers, so it has to be drawn first.
    cv.rect(x - frame, y - frame, x + w - 1 + frame, y + h - 1 + frame, frame_color);
    for (int32_t j = 0; j < h; ++j)
        for (int32_t i = 0; i < w; ++i)
            cv.put(x + i, y + j,
                   pixels[(j * state_thumbnail::HEIGHT / h) * state_thumbnail::WIDTH + i * state_thumbnail::WIDTH / w]);
}

}  // namespace

void rewind_panel::draw(uint32_t* pixels, const View& v)
{
    Canvas cv{pixels};
    std::fill(pixels, pixels + size_t(PANEL_WIDTH) * PANEL_HEIGHT, BACKGROUND);
    cv.text(12, 8, "REWIND", TITLE);
    if (v.count > 0) {
        char line[64];
        // Needs selection within 0 to count - 1; it is shown counting from 1.
        std::snprintf(line, sizeof line, "%d / %u   F%u", v.selection + 1, unsigned(v.count),
                      unsigned(v.ticks[v.selection]));
        cv.text(120, 8, line, POSITION);
    } else {
        cv.text(120, 8, "NO SNAPSHOTS YET", EMPTY);
    }
    buttons(cv);
    for (int32_t g = 0; g < v.count; ++g) {
        // The + 1 steps over the tick word at the head of each record.
        const uint32_t* thumb = v.thumbs + size_t(g) * THUMB_RECORD_WORDS + 1;
        // The selected image covers x 260 to 379, centred in 640. Its right neighbour starts at
        // 106 + 284 = 390 and its left one covers 154 to 249, so both gaps are 10 pixels; the
        // larger right-hand base makes up for the wider middle image.
        const int32_t x = (g - v.selection) * STEP + (g > v.selection ? 284 : 260);
        if (g == v.selection) thumbnail(cv, thumb, x, 20, 120, 90, 3, TITLE);
        else thumbnail(cv, thumb, x, 28, 96, 72, 1, OTHER_FRAME);
    }
}
