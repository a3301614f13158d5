// The native text encoder (a message as glyph codes broken into lines and
// pages) and the font composer (accented letters drawn on copied glyphs).
#include <algorithm>
#include <cstdio>

#include "runtime/text/native_text.h"

namespace LumivaneV4 {

namespace {

// Encodes a message into 16-bit glyph codes and builds marked letters inside a 4-bit font atlas.
// The encoder decodes the text, wraps it at spaces and puts line, page and end marks as bits on
// the last glyph before each break, so breaks take no code of their own. The composer works on a
// copy of the source cell and writes the destination once every check has passed. The two share no
// state, and both report failure through the error string.
constexpr size_t kMaxGlyphs = 32768;

bool fail(std::string& error, const char* why)
{
    error = why;
    return false;
}

}  // namespace

// The output is cleared at the start and filled only on success, so a failed call leaves it empty.
bool native_text_encode(const std::string& message, const std::map<uint32_t, uint16_t>& glyphs,
                        const NativeTextLayout& layout, std::vector<uint16_t>& out, std::string& error)
{
    out.clear();
    error.clear();
    if (layout.line_width == 0 || layout.line_width > 1024 || layout.lines_per_page == 0 ||
        layout.lines_per_page > 128)
        return fail(error, "Invalid native text layout");
    std::vector<uint32_t> cps;
    if (!native_text_utf8(message, cps, error)) return false;
    if (cps.empty()) return fail(error, "Empty translated message");

    std::vector<uint16_t> g;
    uint32_t column = 0, line = 0;
    // Ends the current line as a line feed does: a full page takes the page bits.
    auto end_line = [&](bool form_feed) {
        if (form_feed || line + 1 >= layout.lines_per_page) {
            g.back() |= layout.page_break_bits;
            line = 0;
        } else {
            g.back() |= layout.line_break_bits;
            ++line;
        }
        column = 0;
    };
    for (size_t i = 0; i < cps.size(); ++i) {
        const uint32_t c = cps[i];
        if (c == 10 || c == 12) {
            // A break needs a glyph on its own line to carry it, so two line feeds in a row are an
            // error, not a blank line.
            if (g.empty() || column == 0) return fail(error, "Empty translated line/page");
            end_line(c == 12);
            continue;
        }
        if (c == 32) {
            size_t word = 0;
            // Measures the word ahead so that the wrap is decided at the space, before any of its
            // glyphs are stored.
            for (size_t k = i + 1; k < cps.size() && cps[k] != 32 && cps[k] != 10 && cps[k] != 12; ++k) ++word;
            if (word > layout.line_width) return fail(error, "A translated word exceeds the native line width");
            // Spaces at the start of a line are dropped, whether they follow a break or open the
            // message.
            if (column == 0) continue;
            // The space itself turns into the break. At width 10, "HELLO WORLD" reaches the space
            // at column 5, and 5 + 1 + 5 is 11, so the O takes the break bits and the W starts the
            // next line.
            if (column + 1 + word > layout.line_width) {
                end_line(false);
                continue;
            }
            g.push_back(uint16_t(layout.space_glyph | layout.glyph_or_bits | layout.glyph_or_bits2));
            ++column;
        } else {
            // Words after a space were measured there, so this catches a word that opens the
            // message or follows an explicit break.
            if (column >= layout.line_width) return fail(error, "A translated word exceeds the native line width");
            auto it = glyphs.find(c);
            if (it == glyphs.end()) {
                char code[16];
                std::snprintf(code, sizeof code, "U+%04X", unsigned(c));
                error = std::string("Unsupported native glyph ") + code;
                return false;
            }
            g.push_back(uint16_t(layout.glyph_or_bits | it->second | layout.glyph_or_bits2));
            ++column;
        }
        if (g.size() > kMaxGlyphs) return fail(error, "Translated message exceeds native buffer limit");
    }
    // Rejects a message of spaces alone and one that ends in a break, as the end bits belong on
    // the last glyph of a line that has text.
    if (column == 0 || g.empty()) return fail(error, "Translation ends with an empty line/page");
    g.back() |= uint16_t(layout.page_break_bits | layout.end_bits);
    out = std::move(g);
    return true;
}

// The destination must be wholly blank, so composing into the same cell twice fails. A failure
// leaves the atlas unchanged, since pixels are stored only in the last loop.
bool native_font_compose(NativeFontAtlas& atlas, uint16_t source_cell, uint16_t destination_cell,
                         NativeGlyphMark mark, std::string& error, uint32_t drop_top_rows)
{
    error.clear();
    const uint32_t W = atlas.width, H = atlas.height, cw = atlas.cell_width, ch = atlas.cell_height;
    // An even width makes each row a whole number of bytes, and the exact size check keeps every
    // pixel index within the vector.
    if (!W || !H || !cw || !ch || W % 2 || W % cw || H % ch || cw > 64 || ch > 64 ||
        atlas.pixels.size() != size_t(W) * H / 2)
        return fail(error, "Invalid native font atlas");
    const uint32_t columns = W / cw, cells = (H / ch) * columns;
    if (source_cell >= cells || drop_top_rows >= ch || source_cell == destination_cell || destination_cell >= cells)
        return fail(error, "Glyph cell outside native atlas");

    // Gives a pixel index, not a byte index. With a width of 128 and 8 by 16 cells, cell 17 at x
    // 2, y 3 is (16 + 3) * 128 + 8 + 2 = 2442, the low nibble of byte 1221.
    auto index = [&](uint32_t cell, uint32_t x, uint32_t y) {
        return size_t((cell / columns) * ch + y) * W + (cell % columns) * cw + x;
    };
    auto get = [&](size_t i) { return uint8_t(i % 2 ? atlas.pixels[i / 2] >> 4 : atlas.pixels[i / 2] & 0x0F); };
    auto set = [&](size_t i, uint8_t v) {
        uint8_t& b = atlas.pixels[i / 2];
        b = i % 2 ? uint8_t((b & 0x0F) | v << 4) : uint8_t((b & 0xF0) | v);
    };

    std::vector<uint8_t> cell(size_t(cw) * ch, 0);
    uint32_t counts[16] = {};
    int top = -1, bottom = -1;
    for (uint32_t y = 0; y < ch; ++y)
        for (uint32_t x = 0; x < cw; ++x) {
            if (get(index(destination_cell, x, y))) return fail(error, "Destination glyph cell is occupied");
            const uint8_t v = get(index(source_cell, x, y));
            cell[y * cw + x] = v;
            if (v) {
                ++counts[v];
                if (top < 0) top = int(y);
                bottom = int(y);
            }
        }
    // Clears the top rows and measures the extent again, so a mark sits against what is left. The
    // colour counts still include the dropped rows.
    if (drop_top_rows > 0) {
        std::fill(cell.begin(), cell.begin() + size_t(drop_top_rows) * cw, 0);
        top = bottom = -1;
        for (uint32_t y = drop_top_rows; y < ch; ++y)
            for (uint32_t x = 0; x < cw; ++x)
                if (cell[y * cw + x]) {
                    if (top < 0) top = int(y);
                    bottom = int(y);
                }
    }
    if (top < 0) return fail(error, "Source font glyph is blank");
    uint8_t colour = 1;
    // The mark takes the commonest non-zero pixel value of the source; on a tie the lower value
    // stays.
    for (uint8_t v = 1; v < 16; ++v)
        if (counts[v] > counts[colour]) colour = v;

    const int c = int(cw / 2);
    auto dot = [&](int row, int col) {
        if (row >= 0 && row < int(ch) && col >= 0 && col < int(cw)) cell[size_t(row) * cw + col] = colour;
    };
    if (mark == NativeGlyphMark::Inverted) {
        // Reversing the whole cell turns it by 180 degrees, so the blank margins change sides
        // along with the glyph.
        std::reverse(cell.begin(), cell.end());
    } else if (mark == NativeGlyphMark::Cedilla) {
        if (cw < 8 || ch < 12 || bottom + 3 >= int(ch)) return fail(error, "No native-font room for cedilla");
        dot(bottom + 1, c), dot(bottom + 2, c + 1), dot(bottom + 3, c), dot(bottom + 3, c - 1);
    } else {
        if (cw < 8 || ch < 12) return fail(error, "Native cell too small for an accent");
        // An accent needs two rows and a blank one above the glyph. With top 1 and bottom 12 in 16
        // rows, the glyph moves down by 2 to rows 3 to 14 and the mark takes rows 0 and 1.
        const int shift = top < 3 ? 3 - top : 0;
        if (bottom + shift >= int(ch)) return fail(error, "No native-font headroom for accent");
        if (shift > 0) {
            // Runs from the bottom up so that each row is read before it is overwritten; the rows
            // uncovered at the top become zero.
            for (int y = int(ch) - 1; y >= 0; --y)
                for (uint32_t x = 0; x < cw; ++x)
                    cell[size_t(y) * cw + x] = y - shift >= 0 ? cell[size_t(y - shift) * cw + x] : 0;
            top = 3;
        }
        const int r = top - 3;
        switch (mark) {
            case NativeGlyphMark::Acute: dot(r, c), dot(r, c + 1), dot(r + 1, c - 1), dot(r + 1, c); break;
            case NativeGlyphMark::Grave: dot(r, c - 2), dot(r, c - 1), dot(r + 1, c - 1), dot(r + 1, c); break;
            case NativeGlyphMark::Circumflex: dot(r, c), dot(r, c + 1), dot(r + 1, c - 1), dot(r + 1, c + 2); break;
            case NativeGlyphMark::Tilde:
                dot(r, c - 1), dot(r, c), dot(r, c + 3), dot(r + 1, c - 2), dot(r + 1, c + 1), dot(r + 1, c + 2);
                break;
            // Diaeresis and any mark value without a case of its own get two pairs of dots on a
            // single row.
            default: dot(r, c - 2), dot(r, c - 1), dot(r, c + 2), dot(r, c + 3); break;
        }
    }
    for (uint32_t y = 0; y < ch; ++y)
        for (uint32_t x = 0; x < cw; ++x) set(index(destination_cell, x, y), cell[y * cw + x]);
    return true;
}

}  // namespace LumivaneV4
