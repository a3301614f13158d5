/*
 * Keeps the state of the on-screen texts, the volume bar and the REC badge, and turns it into
 * pixel images when a presenter asks. Setters store text or levels and lower a flag; the text and
 * volume image functions first expire what has timed out, render again if a flag is down, and hand
 * out pointers to static buffers. host_osd_needs_present says whether a frame is due, even if just
 * to wipe an overlay that has gone, and host_osd_present_done ends that request once the frame is
 * out. host_osd_draw_sdl makes the whole round itself through cached textures, with menu and
 * rewind pixels coming from their own sources.
 */
#include "present/osd.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "platform/platform_video.h"
#include "platform/font8x8.h"
#include "runtime/savestate/rewind.h"

using namespace host_osd;

namespace {

constexpr int kDefaultMs = 2000;
// Longest text without its terminator; the buffers it bounds hold 256 bytes, one more.
constexpr size_t kMsgBytes = 255;
constexpr size_t kDiagBytes = 37;
constexpr size_t kDiagTextBytes = 116;  // message, two lines and separators

uint32_t (*s_clock)(void) = nullptr;

char s_msg[256];
uint32_t s_expire_ms = 0;
bool s_active = false;
char s_status_msg[256];
bool s_status_active = false;
char s_diagnostic_msg[2][38];
int s_diagnostic_active = 0;
int s_vol_pct = 100;
uint32_t s_vol_expire_ms = 0;
bool s_vol_active = false;
int s_rec_visible = 0;
// Asks for one more present after an overlay went away, so that its pixels do not stay on the
// screen.
bool s_needs_clear = false;
// True while the rendered text image still matches its source. A setter lowers its own flag, and
// host_osd_image renders again unless all three are up.
bool s_img_dirty = false, s_status_dirty = false, s_diagnostic_dirty = false;
uint32_t s_img[kMaxWidth * kMaxHeight];
int s_img_w = 0, s_img_h = 0;
uint32_t s_vol_img[kBarW * kBarH];
bool s_vol_dirty = false;
uint32_t s_rec_img[kRecW * kRecH];
bool s_rec_ready = false;
int s_volume = 100;

// One streaming texture per overlay, re-made when its size or renderer changes.
struct OverlayTexture {
    platform::Texture* tex = nullptr;
    int w = 0, h = 0;
};
OverlayTexture s_sdl_tex, s_sdl_vol_tex, s_sdl_rec_tex, s_sdl_menu_tex, s_sdl_rewind_tex;
int (*s_menu_image)(uint32_t**, int*, int*) = nullptr;
int (*s_menu_needs_present)(void) = nullptr;
uint64_t s_sdl_ren = 0;  // serial of the renderer the textures belong to
bool s_rewind_shown = false;  // the last rewind image asked for had rows in it

uint32_t now_ms() { return s_clock ? s_clock() : uint32_t(platform::ticks_ms()); }

// Signed difference so that expiry survives the 32-bit counter's wrap.
bool reached(uint32_t deadline) { return int32_t(now_ms() - deadline) >= 0; }

int clamp_pct(int v) { return std::clamp(v, 0, 100); }

// cap counts characters, not bytes of storage: dst must hold cap + 1. A null src gives an empty
// string.
void copy_bounded(char* dst, size_t cap, const char* src)
{
    std::snprintf(dst, cap + 1, "%s", src ? src : "");
}

// No timer runs here, so a timed item ends when one of the query functions calls this. The status
// line, the diagnostics and the badge have no deadline and stay until they are set off.
void expire()
{
    if (s_active && reached(s_expire_ms)) {
        s_active = false;
        s_msg[0] = 0;
        s_needs_clear = true;
        // The shared text image must be rendered again, because a status line hidden by the
        // message may now show.
        s_img_dirty = false;
    }
    if (s_vol_active && reached(s_vol_expire_ms)) {
        s_vol_active = false;
        s_needs_clear = true;
        s_vol_dirty = false;
    }
}

bool anything_up()
{
    return s_active || s_status_active || s_diagnostic_active || s_vol_active || s_rec_visible;
}

void draw_glyph(uint32_t* img, int w, int h, int x, int y, unsigned char c, uint32_t colour)
{
    const uint8_t* g = font8x8_glyph(c);
    for (int r = 0; r < 8; ++r)
        for (int k = 0; k < 8; ++k) {
            // Bit 0 is the leftmost pixel, so column k tests bit k; clear bits leave the
            // background as it was.
            if (!((g[r] >> k) & 1)) continue;
            for (int dy = 0; dy < 2; ++dy)
                for (int dx = 0; dx < 2; ++dx) {
                    int px = x + 2 * k + dx, py = y + 2 * r + dy;
                    // Clipped per pixel, so text that runs past the image is cut instead of
                    // writing outside the buffer.
                    if (px >= 0 && px < w && py >= 0 && py < h) img[py * w + px] = colour;
                }
        }
}

// Greedy word wrap from pos: at most max_lines lines of kMaxColumns; a word too
// long for a line of its own is cut. Returns whether text remains.
bool greedy_wrap(const std::string& t, size_t pos, int max_lines, std::vector<std::string>* out)
{
    auto skip_spaces = [&](size_t p) {
        while (p < t.size() && t[p] == ' ') ++p;
        return p;
    };
    for (int n = 0; n < max_lines; ++n) {
        pos = skip_spaces(pos);
        if (pos >= t.size()) return false;
        std::string line;
        for (;;) {
            size_t start = skip_spaces(pos);
            if (start >= t.size()) {
                pos = start;
                break;
            }
            size_t end = t.find(' ', start);
            if (end == std::string::npos) end = t.size();
            size_t len = end - start;
            if (line.empty()) {
                // Reached with an empty line only, so an overlong word first moves to a fresh
                // line. Of a 40-character word, 38 go here and the last 2 begin the next line.
                if (len > size_t(kMaxColumns)) {
                    line = t.substr(start, kMaxColumns);
                    pos = start + kMaxColumns;
                    break;
                }
                line = t.substr(start, len);
                pos = end;
            } else if (line.size() + 1 + len <= size_t(kMaxColumns)) {
                line += ' ';
                line += t.substr(start, len);
                pos = end;
            } else {
                // pos still points before the word that did not fit, so the next line starts with
                // it.
                break;
            }
        }
        out->push_back(line);
    }
    return skip_spaces(pos) < t.size();
}

// Gives at most three lines of up to 38 columns. A short "label: " prefix gets a line of its own
// if the remainder then fits in two lines; otherwise the text is wrapped from its start and an
// ellipsis marks what was cut.
std::vector<std::string> wrap_message(const std::string& t)
{
    if (t.size() <= size_t(kMaxColumns)) return {t};
    size_t colon = t.find(": ");
    // A colon at index 37 is the last that fits, as the label keeps it and then fills 38 columns.
    if (colon != std::string::npos && colon <= 37) {
        size_t rest = colon + 1;
        while (rest < t.size() && t[rest] == ' ') ++rest;
        if (rest < t.size()) {
            std::vector<std::string> lines{t.substr(0, colon + 1)};
            if (!greedy_wrap(t, rest, 2, &lines)) return lines;
        }
    }
    std::vector<std::string> lines;
    if (greedy_wrap(t, 0, 3, &lines) && lines.size() == 3) {
        std::string& last = lines[2];
        // 35 characters and the three dots make exactly 38 columns.
        if (last.size() > 35) last.resize(35);
        last += "...";
    }
    return lines;
}

void render_lines(const std::vector<std::string>& lines, int w, int h, int pitch)
{
    // The clamps keep the image inside s_img. The widest line needs 38 * 16 + 8 = 616 pixels,
    // which is kMaxWidth.
    s_img_w = std::clamp(w, 1, kMaxWidth);
    s_img_h = std::min(h, kMaxHeight);
    std::fill(s_img, s_img + s_img_w * s_img_h, kBackground);
    for (size_t l = 0; l < lines.size() && l < 3; ++l)
        for (size_t c = 0; c < lines[l].size() && c < size_t(kMaxColumns); ++c)
            draw_glyph(s_img, s_img_w, s_img_h, kCell * int(c) + 4, pitch * int(l) + 4,
                       static_cast<unsigned char>(lines[l][c]), kText);
}

void build_text_image()
{
    // The timed message hides the status line while it is up; the status text is kept and returns
    // afterwards.
    const char* main = s_active ? s_msg : (s_status_active ? s_status_msg : "");
    if (s_diagnostic_active) {
        const char* l1 = s_diagnostic_msg[0];
        const char* l2 = s_diagnostic_msg[1];
        const char* sep1 = (*main && *l1) ? "\n" : "";
        const char* sep2 = (*l2 && (*main || *l1)) ? "\n" : "";
        // Separators go in only between parts that have text, so a missing part adds no blank
        // line. A 63-character message with two full lines gives 63 + 1 + 37 + 1 + 37 = 139
        // characters; the cut to 116 then leaves 14 of the second line.
        std::string text = std::string(main).substr(0, 63) + sep1 + l1 + sep2 + l2;
        text.resize(std::min(text.size(), kDiagTextBytes));
        std::vector<std::string> lines;
        std::string cur;
        for (const char* p = text.c_str();; ++p) {
            if (*p == '\n' || *p == 0) {
                lines.push_back(cur);
                cur.clear();
                if (*p == 0 || lines.size() == 3) break;
            } else {
                cur += *p;
            }
        }
        size_t widest = 0;
        for (const std::string& l : lines) widest = std::max(widest, std::min(l.size(), size_t(kMaxColumns)));
        render_lines(lines, kCell * int(widest) + 8, kCell * int(lines.size()) + 8, kCell);
    } else {
        std::vector<std::string> lines = wrap_message(main);
        size_t longest = 0;
        for (const std::string& l : lines) longest = std::max(longest, l.size());
        // Indexed by line count: lines sit 20 pixels apart with 4 pixels of margin, so three lines
        // need 4 + 2 * 20 + 16 + 4 = 64.
        static const int heights[4] = {24, 24, 44, 64};
        render_lines(lines, kCell * int(longest) + 8, heights[std::min<size_t>(lines.size(), 3)], 20);
    }
    // Raised together because one image holds all three sources.
    s_img_dirty = s_status_dirty = s_diagnostic_dirty = true;
}

void blit(OverlayTexture& slot, platform::Renderer* r, const uint32_t* px, int w, int h, int x,
          int y, int dw, int dh)
{
    // A texture has a fixed size, so a new image size needs a new one. If creation fails the slot
    // stays empty and the next draw tries again.
    if (!slot.tex || slot.w != w || slot.h != h) {
        platform::texture_destroy(slot.tex);
        slot = OverlayTexture{};
        slot.tex = platform::texture_create_argb(r, w, h);
        if (!slot.tex) return;
        slot.w = w, slot.h = h;
        platform::texture_set_alpha_blend(slot.tex);
    }
    // The pitch is in bytes, four for each pixel.
    platform::texture_update(slot.tex, nullptr, px, w * 4);
    platform::Rect dst{x, y, dw > 0 ? dw : w, dh > 0 ? dh : h};
    platform::renderer_copy(r, slot.tex, nullptr, &dst);
}

}  // namespace

extern "C" {

void host_osd_push(const char* text, int ms)
{
    if (!text || !*text) return;
    copy_bounded(s_msg, kMsgBytes, text);
    // The sum may wrap past 32 bits; reached() compares by signed difference and still gets it
    // right. A zero or negative ms means 2000.
    s_expire_ms = now_ms() + uint32_t(ms > 0 ? ms : kDefaultMs);
    s_active = true;
    // Nothing needs wiping now, since an overlay that is up asks for presents by itself.
    s_needs_clear = false;
    s_img_dirty = false;
}

const char* host_osd_message(void) { return s_active ? s_msg : ""; }

void host_osd_set_status(const char* text)
{
    if (text && *text) {
        copy_bounded(s_status_msg, kMsgBytes, text);
        s_status_active = true;
        s_needs_clear = false;
    } else {
        // Wipe only if a line was showing, so clearing an empty status asks for no frame.
        if (s_status_active) s_needs_clear = true;
        s_status_msg[0] = 0;
        s_status_active = false;
    }
    s_status_dirty = false;
}

void host_osd_set_diagnostics(const char* line1, const char* line2)
{
    char a[38], b[38];
    copy_bounded(a, kDiagBytes, line1);
    copy_bounded(b, kDiagBytes, line2);
    // Compares the shortened copies, so repeating the same lines costs no new rendering, and a
    // change beyond the 37th character goes unnoticed.
    if (!std::strcmp(a, s_diagnostic_msg[0]) && !std::strcmp(b, s_diagnostic_msg[1])) return;
    std::memcpy(s_diagnostic_msg[0], a, sizeof a);
    std::memcpy(s_diagnostic_msg[1], b, sizeof b);
    if (!*a && !*b && s_diagnostic_active) s_needs_clear = true;
    s_diagnostic_active = (*a || *b) ? 1 : 0;
    s_diagnostic_dirty = false;
}

// Shows a level without changing the stored volume; host_volume_adjust does both.
void host_osd_show_volume(int pct, int ms)
{
    s_vol_pct = clamp_pct(pct);
    s_vol_expire_ms = now_ms() + uint32_t(ms > 0 ? ms : kDefaultMs);
    s_vol_active = true;
    s_needs_clear = false;
    s_vol_dirty = false;
}

int host_volume_get(void) { return s_volume; }
void host_volume_set(int pct) { s_volume = clamp_pct(pct); }

int host_volume_adjust(int delta)
{
    s_volume = clamp_pct(s_volume + delta);
    host_osd_show_volume(s_volume, kDefaultMs);
    return s_volume;
}

void host_osd_set_rec(int on)
{
    if (!on && s_rec_visible) s_needs_clear = true;
    s_rec_visible = on != 0;
}

int host_osd_needs_present(void)
{
    // Must come first: an item that has just run out raises s_needs_clear, which the last line
    // then reports.
    expire();
    if (anything_up()) return 1;
    // While the panel moves, and once more after it left.
    if (psx_rewind_needs_present(nullptr) || s_rewind_shown) return 1;
    if (s_menu_needs_present && s_menu_needs_present()) return 1;
    return s_needs_clear ? 1 : 0;
}

void host_osd_present_done(void)
{
    // The request is kept while anything is up, as the next needs_present would return 1 in any
    // case.
    if (!anything_up()) s_needs_clear = false;
}

// The pixels belong to the OSD and are overwritten by the next rendering. With no text up the
// outputs are zeroed, whereas the other image functions leave them untouched when they return 0.
int host_osd_image(uint32_t** pixels, int* w, int* h)
{
    expire();
    if (!s_active && !s_status_active && !s_diagnostic_active) {
        if (pixels) *pixels = nullptr;
        if (w) *w = 0;
        if (h) *h = 0;
        return 0;
    }
    if (!(s_img_dirty && s_status_dirty && s_diagnostic_dirty)) build_text_image();
    if (pixels) *pixels = s_img;
    if (w) *w = s_img_w;
    if (h) *h = s_img_h;
    return 1;
}

int host_osd_volume_image(uint32_t** pixels, int* w, int* h)
{
    expire();
    if (!s_vol_active) return 0;
    if (!s_vol_dirty) {
        for (int y = 0; y < kBarH; ++y)
            for (int x = 0; x < kBarW; ++x) {
                bool frame = y < 4 || y >= kBarH - 4 || x < 4 || x >= kBarW - 4;
                s_vol_img[y * kBarW + x] = frame ? kBarFrame : kBackground;
            }
        // Rounds to the nearest of the 232 rows inside the frame: 50 percent gives (11600 + 50) /
        // 100 = 116, filling rows 120 to 235 from the bottom up.
        int fill = (std::min(std::max(s_vol_pct, 0), 100) * 232 + 50) / 100;
        for (int y = 236 - fill; y < 236; ++y)
            for (int x = 4; x < 28; ++x) s_vol_img[y * kBarW + x] = kText;
        s_vol_dirty = true;
    }
    if (pixels) *pixels = s_vol_img;
    if (w) *w = kBarW;
    if (h) *h = kBarH;
    return 1;
}

// Call it for each presented frame even when the panel is away: s_rewind_shown falls here, and
// until then host_osd_needs_present keeps returning 1.
int host_osd_rewind_image(uint32_t** pixels, int* w, int* h)
{
    const uint32_t* px = nullptr;
    int32_t pw = 0, ph = 0;
    const float slide = std::clamp(psx_rewind_slide(), 0.0f, 1.0f);
    // Rounded to whole rows: a slide of 0.5 on a 101-row panel shows 51.
    const int rows = psx_rewind_overlay_image(&px, &pw, &ph) && px ? int(slide * float(ph) + 0.5f) : 0;
    if (rows <= 0 || pw <= 0) {
        // The frame after the panel left must be drawn without it.
        if (s_rewind_shown) s_needs_clear = true;
        s_rewind_shown = false;
        return 0;
    }
    s_rewind_shown = true;
    // The image is the panel's own, which nobody writes through this pointer.
    if (pixels) *pixels = const_cast<uint32_t*>(px);
    if (w) *w = pw;
    if (h) *h = std::min(rows, int(ph));
    return 1;
}

int host_osd_rec_image(uint32_t** pixels, int* w, int* h)
{
    if (!s_rec_visible) return 0;
    // Drawn once and kept, as the badge never changes; the zero fill leaves it transparent around
    // the dot and letters.
    if (!s_rec_ready) {
        std::fill(std::begin(s_rec_img), std::end(s_rec_img), 0u);
        for (int by = 0; by < 8; ++by)
            for (int bx = 0; bx < 8; ++bx) {
                // Doubled coordinates put the centre between pixels, giving odd offsets from -7 to
                // 7. Offsets (7, 3) give 58 and are drawn; (7, 5) give 74 and are skipped, which
                // rounds the corners.
                int dx = 2 * bx - 7, dy = 2 * by - 7;
                if (dx * dx + dy * dy > 64) continue;
                for (int y = 2 * by; y < 2 * by + 2; ++y)
                    for (int x = 2 * bx; x < 2 * bx + 2; ++x) s_rec_img[y * kRecW + x] = kRecRed;
            }
        const char* rec = "REC";
        for (int i = 0; i < 3; ++i)
            draw_glyph(s_rec_img, kRecW, kRecH, 24 + kCell * i, 0, static_cast<unsigned char>(rec[i]), kRecRed);
        s_rec_ready = true;
    }
    if (pixels) *pixels = s_rec_img;
    if (w) *w = kRecW;
    if (h) *h = kRecH;
    return 1;
}

}  // extern "C"

void host_osd_draw_sdl(platform::Renderer* renderer)
{
    if (!renderer) return;
    // Compared by serial, not by pointer, since a new renderer may get the address of an old one.
    if (platform::renderer_serial(renderer) != s_sdl_ren) {
        // Textures belong to the renderer that made them, which may be gone already.
        for (OverlayTexture* t : {&s_sdl_tex, &s_sdl_vol_tex, &s_sdl_rec_tex, &s_sdl_menu_tex, &s_sdl_rewind_tex})
            *t = OverlayTexture{};
        s_sdl_ren = platform::renderer_serial(renderer);
    }
    int L = 0, H = 0;
    platform::renderer_logical_size(renderer, &L, &H);
    if (L <= 0 || H <= 0) platform::renderer_output_size(renderer, &L, &H);
    if (L <= 0 || H <= 0) L = 640, H = 480;
    // Whole-number scale, so glyphs stay sharp: a height of 1080 gives f = 2 and a margin g of 16.
    int f = std::clamp(H / 480, 1, 8), g = 8 * f;

    uint32_t* px = nullptr;
    int w = 0, h = 0;
    // A menu covers the whole picture; the messages stay readable over it.
    if (host_osd_menu_image(&px, &w, &h)) blit(s_sdl_menu_tex, renderer, px, w, h, 0, 0, L, H);
    if (host_osd_rewind_image(&px, &w, &h)) {
        // Sliding up from the bottom edge, as large as the messages while it fits the width.
        const int k = std::max(1, std::min(f, L / w));
        blit(s_sdl_rewind_tex, renderer, px, w, h, (L - k * w) / 2, H - k * h, k * w, k * h);
    }
    if (host_osd_image(&px, &w, &h)) blit(s_sdl_tex, renderer, px, w, h, g, g, f * w, f * h);
    if (host_osd_volume_image(&px, &w, &h)) {
        // Right-aligned if it fits, else at the left margin. At 1920x1080 the 32x240 bar doubles
        // to 64x480 and lands at x 1840, y 300.
        int x = g + f * w < L ? L - g - f * w : g;
        int y = f * h < H ? (H - f * h) / 2 : g;
        blit(s_sdl_vol_tex, renderer, px, w, h, x, y, f * w, f * h);
    }
    if (host_osd_rec_image(&px, &w, &h)) {
        int x = g + f * w < L ? L - g - f * w : g;
        blit(s_sdl_rec_tex, renderer, px, w, h, x, g, f * w, f * h);
    }
    // The same step as host_osd_present_done, so this path needs no separate call.
    if (!anything_up()) s_needs_clear = false;
}

// Either pointer may be null: without an image source no menu is drawn, and without needs_present
// the menu asks for no frames.
void host_osd_set_menu_image_source(int (*image)(uint32_t**, int*, int*), int (*needs_present)(void))
{
    s_menu_image = image;
    s_menu_needs_present = needs_present;
}

extern "C" int host_osd_menu_image(uint32_t** pixels, int* w, int* h)
{
    uint32_t* px = nullptr;
    int iw = 0, ih = 0;
    if (!s_menu_image || !s_menu_image(&px, &iw, &ih) || !px || iw <= 0 || ih <= 0) return 0;
    if (pixels) *pixels = px;
    if (w) *w = iw;
    if (h) *h = ih;
    return 1;
}

// Deadlines already set are not converted, so changing the clock moves the moment when items on
// screen run out.
void host_osd_set_clock(uint32_t (*now)(void)) { s_clock = now; }

// Leaves the clock, the menu source, the textures and the finished REC image in place, and puts
// the output volume back to 100.
void host_osd_reset(void)
{
    s_msg[0] = s_status_msg[0] = 0;
    s_diagnostic_msg[0][0] = s_diagnostic_msg[1][0] = 0;
    s_active = s_status_active = s_vol_active = s_needs_clear = s_rewind_shown = false;
    s_diagnostic_active = s_rec_visible = 0;
    s_img_dirty = s_status_dirty = s_diagnostic_dirty = s_vol_dirty = false;
    s_vol_pct = s_volume = 100;
}
