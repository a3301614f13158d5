/*
 * Swaps emoji sequences in a text for single private-use characters and back, and feeds their
 * pictures to the font atlas. emoji_display finds sequences with tolvik_emoji_scan and asks
 * sprite_for for a character, which renders and caches a sprite on first sight; emoji_restore maps
 * the characters back through the same sprite store. emoji_atlas_add_glyphs sets the sprite
 * height, so no sprite is made before its first call, and emoji_atlas_copy_pixels must follow it
 * once the glyph rectangles are registered. A sequence that cannot be rendered stays in the text
 * as it was.
 */
#include "launcher/shell/emoji.h"

#include <imgui.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

// A sprite's index fixes its character, kEmojiCodePointBase + index, and texts already converted
// carry that character. Entries are only appended here; removing or reordering them would make
// older texts restore to the wrong emoji.
std::vector<EmojiSprite> g_emoji_sprites;
// Maps a sequence's bytes to its index in g_emoji_sprites, failed renderings included.
std::unordered_map<std::string, int> g_emoji_lookup;
// Sprite height in pixels. While it is 0 sprite_for makes nothing and caches nothing.
int g_emoji_px = 0;
// Running total that render_sprite only adds to, so it must be reset before the whole store is
// rendered again.
size_t g_emoji_sprite_bytes = 0;
// Set when a new valid sprite has no glyph in the atlas yet, and cleared by
// emoji_atlas_copy_pixels.
bool g_emoji_atlas_dirty = false;

namespace {

struct Range {
    uint32_t lo, hi;
};

// Code points that scan_element accepts as emoji on their own, without a selector. Both ends of a
// range are included.
constexpr Range kPresentation[] = {
    {0x231A, 0x231B}, {0x23E9, 0x23EC}, {0x23F0, 0x23F0}, {0x23F3, 0x23F3}, {0x25FD, 0x25FE}, {0x2614, 0x2615},
    {0x2648, 0x2653}, {0x267F, 0x267F}, {0x2693, 0x2693}, {0x26A1, 0x26A1}, {0x26AA, 0x26AB}, {0x26BD, 0x26BE},
    {0x26C4, 0x26C5}, {0x26CE, 0x26CE}, {0x26D4, 0x26D4}, {0x26EA, 0x26EA}, {0x26F2, 0x26F3}, {0x26F5, 0x26F5},
    {0x26FA, 0x26FA}, {0x26FD, 0x26FD}, {0x2705, 0x2705}, {0x270A, 0x270B}, {0x2728, 0x2728}, {0x274C, 0x274C},
    {0x274E, 0x274E}, {0x2753, 0x2755}, {0x2757, 0x2757}, {0x2795, 0x2797}, {0x27B0, 0x27B0}, {0x27BF, 0x27BF},
    {0x2B1B, 0x2B1C}, {0x2B50, 0x2B50}, {0x2B55, 0x2B55}, {0x1F004, 0x1F004}, {0x1F0CF, 0x1F0CF},
    {0x1F18E, 0x1F18E}, {0x1F191, 0x1F19A}, {0x1F201, 0x1F201}, {0x1F21A, 0x1F21A}, {0x1F22F, 0x1F22F},
    {0x1F232, 0x1F236}, {0x1F238, 0x1F23A}, {0x1F250, 0x1F251}, {0x1F300, 0x1F64F}, {0x1F680, 0x1F6FF},
    {0x1F7E0, 0x1F7EB}, {0x1F900, 0x1F9FF}, {0x1FA70, 0x1FAFF},
};

// Code points that become emoji only when U+FE0F follows. A few, such as U+2693, are in
// kPresentation as well, and text_needs_selector lets that table win.
constexpr Range kTextDefault[] = {
    {0x00A9, 0x00A9}, {0x00AE, 0x00AE}, {0x203C, 0x203C}, {0x2049, 0x2049}, {0x2122, 0x2122}, {0x2139, 0x2139},
    {0x2194, 0x2199}, {0x21A9, 0x21AA}, {0x2328, 0x2328}, {0x23CF, 0x23CF}, {0x23ED, 0x23EF}, {0x23F1, 0x23F2},
    {0x23F8, 0x23FA}, {0x24C2, 0x24C2}, {0x25AA, 0x25AB}, {0x25B6, 0x25B6}, {0x25C0, 0x25C0}, {0x25FB, 0x25FC},
    {0x2600, 0x2604}, {0x260E, 0x260E}, {0x2611, 0x2611}, {0x2618, 0x2618}, {0x261D, 0x261D}, {0x2620, 0x2620},
    {0x2622, 0x2623}, {0x2626, 0x2626}, {0x262A, 0x262A}, {0x262E, 0x262F}, {0x2638, 0x263A}, {0x2640, 0x2640},
    {0x2642, 0x2642}, {0x265F, 0x2660}, {0x2663, 0x2663}, {0x2665, 0x2666}, {0x2668, 0x2668}, {0x267B, 0x267B},
    {0x267E, 0x267E}, {0x2692, 0x2692}, {0x2693, 0x2693}, {0x2694, 0x2697}, {0x2699, 0x2699}, {0x269B, 0x269C},
    {0x26A0, 0x26A0}, {0x26A1, 0x26A1}, {0x26A2, 0x26A7}, {0x26B0, 0x26B1}, {0x26C8, 0x26CD}, {0x26CE, 0x26CE},
    {0x26CF, 0x26CF}, {0x26D1, 0x26D1}, {0x26D3, 0x26D3}, {0x26E9, 0x26E9}, {0x26EA, 0x26EA}, {0x26EB, 0x26F1},
    {0x26F4, 0x26F4}, {0x26F7, 0x26F9}, {0x2702, 0x2704}, {0x2708, 0x2709}, {0x270C, 0x270D}, {0x270F, 0x270F},
    {0x2712, 0x2712}, {0x2714, 0x2714}, {0x2716, 0x2716}, {0x271D, 0x271D}, {0x2721, 0x2721}, {0x2733, 0x2734},
    {0x2744, 0x2744}, {0x2747, 0x2747}, {0x2763, 0x2764}, {0x27A1, 0x27A1}, {0x2934, 0x2935}, {0x2B05, 0x2B07},
    {0x3030, 0x3030}, {0x303D, 0x303D}, {0x3297, 0x3297}, {0x3299, 0x3299}, {0x1F170, 0x1F171},
    {0x1F17E, 0x1F17F}, {0x1F202, 0x1F202}, {0x1F237, 0x1F237},
};

template <size_t N>
bool in(const Range (&table)[N], uint32_t cp)
{
    for (const Range& r : table)
        if (cp >= r.lo && cp <= r.hi) return true;
    return false;
}

bool regional(uint32_t cp) { return cp >= 0x1F1E6 && cp <= 0x1F1FF; }
bool skin_tone(uint32_t cp) { return cp >= 0x1F3FB && cp <= 0x1F3FF; }
bool presentation(uint32_t cp) { return in(kPresentation, cp); }
// Only the code points the text table lists of its own, without the few the
// presentation table takes first.
bool text_needs_selector(uint32_t cp) { return !presentation(cp) && in(kTextDefault, cp); }

// The code point at p (0 bytes at the end).
int peek(const char* s, int len, int p, uint32_t* cp)
{
    if (p >= len) {
        *cp = 0;
        return 0;
    }
    return utf8_decode(s + p, len - p, cp);
}

// Appends n bytes within the output's size; false once it is full.
bool append(char* out, size_t size, size_t* used, const char* bytes, size_t n)
{
    // This cannot wrap below zero: emoji_display passes a size of at least 2, and used never goes
    // past size - 1, which keeps one byte for the terminator.
    const size_t room = size - 1 - *used;
    const size_t take = std::min(room, n);
    std::memcpy(out + *used, bytes, take);
    *used += take;
    out[*used] = 0;
    return take == n;
}

// Writes one to four bytes without a terminator and returns their count; out needs room for four.
// The sprite character U+E005 becomes EE 80 85.
int encode_utf8(uint32_t cp, char* out)
{
    if (cp < 0x80) {
        out[0] = char(cp);
        return 1;
    }
    if (cp < 0x800) {
        out[0] = char(0xC0 | (cp >> 6));
        out[1] = char(0x80 | (cp & 0x3F));
        return 2;
    }
    if (cp < 0x10000) {
        out[0] = char(0xE0 | (cp >> 12));
        out[1] = char(0x80 | ((cp >> 6) & 0x3F));
        out[2] = char(0x80 | (cp & 0x3F));
        return 3;
    }
    out[0] = char(0xF0 | (cp >> 18));
    out[1] = char(0x80 | ((cp >> 12) & 0x3F));
    out[2] = char(0x80 | ((cp >> 6) & 0x3F));
    out[3] = char(0x80 | (cp & 0x3F));
    return 4;
}

// Renders a sprite at the current height into the store.
void render_sprite(EmojiSprite& s)
{
    tolvik_emoji_image img{};
    s.valid = false;
    s.pixels.clear();
    s.width = s.height = 0;
    // Whatever the outcome, the image is released below, which is why img starts zeroed. On
    // failure the sprite stays invalid with no pixels, and that result is cached like any other.
    if (tolvik_emoji_render(s.key.data(), int(s.key.size()), g_emoji_px, &img) && img.pixels) {
        s.width = img.width;
        s.height = img.height;
        s.pixels.assign(img.pixels, img.pixels + size_t(img.width) * img.height * 4);
        s.valid = true;
        g_emoji_sprite_bytes += s.pixels.size();
    }
    tolvik_emoji_free(&img);
}

// The sprite's character for a sequence, or 0 when it shows as plain text.
uint32_t sprite_for(const char* seq, int len)
{
    // No height is known before the first atlas build. Returning without a cache entry lets the
    // sequence be tried again later.
    if (g_emoji_px < 1) return 0;
    const std::string key(seq, size_t(len));
    const auto it = g_emoji_lookup.find(key);
    if (it != g_emoji_lookup.end()) {
        const EmojiSprite& s = g_emoji_sprites[size_t(it->second)];
        return s.valid ? s.code_point : 0;
    }
    // Failed renderings take up slots too. The pixel budget is checked before rendering, so the
    // total can end up past it by one sprite.
    if (g_emoji_sprites.size() >= size_t(kEmojiMaxSprites) || g_emoji_sprite_bytes > kEmojiMaxPixelBytes) return 0;
    const int index = int(g_emoji_sprites.size());
    EmojiSprite s;
    s.key = key;
    s.code_point = kEmojiCodePointBase + uint32_t(index);
    render_sprite(s);
    // The character is handed out at once, but its glyph exists only after the atlas has been
    // rebuilt.
    if (s.valid) g_emoji_atlas_dirty = true;
    g_emoji_sprites.push_back(std::move(s));
    g_emoji_lookup.emplace(key, index);
    return g_emoji_sprites.back().valid ? g_emoji_sprites.back().code_point : 0;
}

}  // namespace

// Decodes one code point and returns the bytes it took. A bad lead byte, a bad continuation or a
// cut-off sequence gives U+FFFD and takes one byte, so a caller stepping through a non-empty text
// always moves on. Example: E2 98 83 starts with v = 2, then 0x98, then 0x2603, and returns 3.
int utf8_decode(const char* bytes, int length, uint32_t* cp)
{
    uint32_t dummy;
    if (!cp) cp = &dummy;
    if (!bytes || length <= 0) {
        *cp = 0;
        return 0;
    }
    const auto* u = reinterpret_cast<const unsigned char*>(bytes);
    if (u[0] < 0x80) {
        *cp = u[0];
        return 1;
    }
    int n;
    uint32_t v;
    if (u[0] >= 0xC0 && u[0] <= 0xDF) n = 2, v = u[0] & 0x1F;
    else if (u[0] >= 0xE0 && u[0] <= 0xEF) n = 3, v = u[0] & 0x0F;
    else if (u[0] >= 0xF0 && u[0] <= 0xF7) n = 4, v = u[0] & 0x07;
    else n = 0, v = 0;
    if (n == 0 || n > length) {
        *cp = 0xFFFD;
        return 1;
    }
    for (int i = 1; i < n; ++i) {
        if ((u[i] & 0xC0) != 0x80) {
            *cp = 0xFFFD;
            return 1;
        }
        v = (v << 6) | (u[i] & 0x3F);
    }
    *cp = v;
    return n;
}

// Asks the whole table, including the entries shared with kPresentation, so U+2693 gives 1 here
// although text_needs_selector is false for it.
int is_emoji_text_default(uint32_t cp) { return in(kTextDefault, cp) ? 1 : 0; }

// Returns the byte length of the single emoji element at the start of s, or 0 if there is none.
// Joining elements with U+200D is left to tolvik_emoji_scan.
int scan_element(const char* s, int len)
{
    uint32_t b, next;
    int p = peek(s, len, 0, &b);
    if (p == 0) return 0;
    // Two regional indicators form one flag of 8 bytes; a lone one is still an element, of 4
    // bytes.
    if (regional(b)) {
        const int n = peek(s, len, p, &next);
        return n && regional(next) ? p + n : p;
    }
    // Digits, # and * count only as keycaps, closed by U+20E3 with an optional U+FE0F before it.
    // "1" FE0F 20E3 is 1 + 3 + 3 = 7 bytes, while a plain "1" gives 0.
    if (b == '#' || b == '*' || (b >= '0' && b <= '9')) {
        int n = peek(s, len, p, &next);
        if (n && next == 0xFE0F) {
            p += n;
            n = peek(s, len, p, &next);
        }
        return n && next == 0x20E3 ? p + n : 0;
    }
    if (presentation(b)) {
        int n = peek(s, len, p, &next);
        if (n && next == 0xFE0F) {
            p += n;
            n = peek(s, len, p, &next);
        }
        // The skin tones lie inside a kPresentation range themselves, so a tone standing alone is
        // an element; the first test stops it from absorbing a second tone.
        if (!skin_tone(b) && n && skin_tone(next)) {
            p += n;
            n = peek(s, len, p, &next);
        }
        // A tag run belongs to the element only when it is closed.
        int q = p;
        // q runs ahead while p stays put, so an unclosed tag run is dropped from the element. A
        // black flag, five tags and the closing tag make 4 + 20 + 4 = 28 bytes.
        while (n && next >= 0xE0020 && next <= 0xE007E) {
            q += n;
            n = peek(s, len, q, &next);
        }
        if (q > p && n && next == 0xE007F) p = q + n;
        return p;
    }
    if (text_needs_selector(b)) {
        int n = peek(s, len, p, &next);
        if (!n || next != 0xFE0F) return 0;
        p += n;
        n = peek(s, len, p, &next);
        if (n && skin_tone(next)) p += n;
        return p;
    }
    return 0;
}

// Finds the first emoji sequence at or after start and reports its byte offset and length. On 0
// neither output has been written.
int tolvik_emoji_scan(const char* text, int text_length, int start, int* offset, int* length)
{
    if (!text || !offset || !length || start < 0) return 0;
    int p = start;
    while (p < text_length) {
        int n = scan_element(text + p, text_length - p);
        if (n == 0) {
            uint32_t cp;
            p += std::max(1, utf8_decode(text + p, text_length - p, &cp));
            continue;
        }
        int end = p + n;
        // Each U+200D is taken only together with a full element after it, so a trailing joiner
        // stays outside the sequence. U+2764 FE0F 200D U+1F525 gives 6 + 3 + 4 = 13 bytes.
        for (;;) {
            uint32_t cp;
            const int j = peek(text, text_length, end, &cp);
            if (!j || cp != 0x200D) break;
            const int e = scan_element(text + end + j, text_length - end - j);
            if (!e) break;
            end += j + e;
        }
        *offset = p;
        *length = end - p;
        return 1;
    }
    return 0;
}

// These backends render nothing, so tolvik_emoji_render succeeds only for flags found on the
// loaded sheet; other sequences stay plain text.
const char* tolvik_emoji_backend_name(void) { return "none"; }
int tolvik_emoji_backend_available(void) { return 0; }
int tolvik_emoji_render_win32(const char*, int, int, tolvik_emoji_image*) { return 0; }
int tolvik_emoji_render_freetype(const char*, int, int, tolvik_emoji_image*) { return 0; }
const char* tolvik_emoji_freetype_name(void) { return "none"; }

int tolvik_emoji_render(const char* bytes, int length, int height, tolvik_emoji_image* out)
{
    if (!bytes || length <= 0 || height <= 0 || !out) return 0;
    *out = {};
    int a, b;
    if (tolvik_emoji_flags_code(bytes, length, &a, &b) && tolvik_emoji_flags_has(a, b))
        return tolvik_emoji_flags_render(a, b, height, out);
    return 0;
}

void emoji_display(const char* text, char* out, size_t size)
{
    if (!out || size == 0) return;
    out[0] = 0;
    if (!text || size < 2) return;
    const int len = int(std::strlen(text));
    size_t used = 0;
    int p = 0;
    int off, n;
    while (p < len) {
        if (!tolvik_emoji_scan(text, len, p, &off, &n)) {
            append(out, size, &used, text + p, size_t(len - p));
            return;
        }
        if (!append(out, size, &used, text + p, size_t(off - p))) return;
        const uint32_t cp = sprite_for(text + off, n);
        if (cp) {
            char enc[4];
            const int k = encode_utf8(cp, enc);
            // A sprite character goes in whole or not at all, with a byte kept for the terminator:
            // size 8 with 5 bytes used has no room for its 3.
            if (used + size_t(k) >= size) return;
            append(out, size, &used, enc, size_t(k));
        } else if (!append(out, size, &used, text + off, size_t(n))) {
            return;
        }
        p = off + n;
    }
}

// Undoes emoji_display by replacing each sprite character with its sequence. The result can be
// longer than the input, since 3 bytes may turn into an 8-byte flag; it ends before the first
// piece that would not fit in 1023 bytes.
void emoji_restore(const char* text, char out[1024])
{
    out[0] = 0;
    if (!text) return;
    const size_t size = 1024;
    const auto* u = reinterpret_cast<const unsigned char*>(text);
    const size_t len = std::strlen(text);
    size_t used = 0;
    for (size_t p = 0; p < len;) {
        size_t n = 1;
        if (u[p] >= 0xC0 && u[p] <= 0xDF) n = 2;
        else if (u[p] >= 0xE0 && u[p] <= 0xEF) n = 3;
        else if (u[p] >= 0xF0 && u[p] <= 0xF7) n = 4;
        if (p + n > len) n = 1;
        const char* piece = text + p;
        size_t piece_len = n;
        uint32_t cp = 0;
        // Sprite characters take exactly three bytes in UTF-8, so other lengths need no decoding.
        // A private-use character beyond the current sprite count is copied unchanged.
        if (n == 3) utf8_decode(text + p, int(n), &cp);
        if (cp >= kEmojiCodePointBase && cp - kEmojiCodePointBase < g_emoji_sprites.size()) {
            const std::string& key = g_emoji_sprites[cp - kEmojiCodePointBase].key;
            piece = key.data();
            piece_len = key.size();
        }
        if (used + piece_len > size - 1) break;
        std::memcpy(out + used, piece, piece_len);
        used += piece_len;
        p += n;
    }
    out[used] = 0;
}

int emoji_input_callback(ImGuiInputTextCallbackData* data)
{
    if (!data || data->EventFlag != ImGuiInputTextFlags_CallbackEdit) return 0;
    char restored[1024], shown[1024];
    // Restoring first lets a new edit combine with emoji already converted, because the scan then
    // sees the full original sequences.
    emoji_restore(data->Buf, restored);
    emoji_display(restored, shown, sizeof shown);
    const int shown_len = int(std::strlen(shown));
    // Unchanged text is left alone so that the cursor and selection survive; a result that would
    // not fit the field with its terminator is dropped.
    if (std::strcmp(shown, data->Buf) == 0 || shown_len >= data->BufSize) return 0;
    const int cursor = std::clamp(data->CursorPos, 0, std::min(data->BufTextLen, 1023));
    char before[1024];
    std::memcpy(before, data->Buf, size_t(cursor));
    before[cursor] = 0;
    // The text before the cursor gets the same round trip, and its new length is the new cursor.
    // With the cursor just after an 8-byte flag at the start, it moves from 8 to 3.
    emoji_restore(before, restored);
    char shown_before[1024];
    emoji_display(restored, shown_before, sizeof shown_before);
    const int new_cursor = int(std::strlen(shown_before));
    data->DeleteChars(0, data->BufTextLen);
    data->InsertChars(0, shown);
    data->CursorPos = data->SelectionStart = data->SelectionEnd = new_cursor;
    return 0;
}

void emoji_atlas_add_glyphs(ImFontAtlas* atlas, ImFont* font, float font_size)
{
    // Rounded to whole pixels, so a font size of 18.4 keeps sprites of 18. Only a change of this
    // value renders them again.
    const int px = int(font_size + 0.5f);
    if (px != g_emoji_px) {
        g_emoji_px = px;
        g_emoji_sprite_bytes = 0;
        for (EmojiSprite& s : g_emoji_sprites) {
            // Sprites past the budget lose their picture but keep their slot, so the characters of
            // the others do not shift. They get another try at the next change of height.
            if (g_emoji_sprite_bytes > kEmojiMaxPixelBytes) {
                s.valid = false;
                s.pixels.clear();
                continue;
            }
            render_sprite(s);
        }
    }
    for (EmojiSprite& s : g_emoji_sprites) {
        s.glyph_rect = -1;
        if (!s.valid || !atlas || !font) continue;
        // The advance leaves a one-pixel gap after the picture, and the offset centres it on the
        // line: a size of 18.4 with a height of 18 gives 0.2.
        s.glyph_rect = atlas->AddCustomRectFontGlyph(font, ImWchar(s.code_point), s.width, s.height, float(s.width + 1),
                                                     ImVec2(0, (font_size - float(s.height)) / 2));
    }
}

void emoji_atlas_copy_pixels(ImFontAtlas* atlas)
{
    unsigned char* tex = nullptr;
    int tw = 0, th = 0;
    // ImGui builds the atlas here if that has not happened yet; the rectangles have positions only
    // after that.
    if (atlas) atlas->GetTexDataAsRGBA32(&tex, &tw, &th);
    for (const EmojiSprite& s : g_emoji_sprites) {
        if (!tex || s.glyph_rect < 0 || !s.valid) continue;
        const ImFontAtlasCustomRect* r = atlas->GetCustomRectByIndex(s.glyph_rect);
        if (!r || r->X + s.width > tw || r->Y + s.height > th) continue;
        // Copied row by row, because the atlas rows are tw pixels wide and the sprite's rows are
        // packed.
        for (int y = 0; y < s.height; ++y)
            std::memcpy(tex + (size_t(r->Y + y) * tw + r->X) * 4, s.pixels.data() + size_t(y) * s.width * 4,
                        size_t(s.width) * 4);
    }
    g_emoji_atlas_dirty = false;
}
