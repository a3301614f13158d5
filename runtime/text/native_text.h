#pragma once
// Native text for code that draws the game's messages itself (generated code
// and mods): a catalog of translated messages, a strict UTF-8 reader, the
// encoder into the game's glyph codes and the font composer. Failures are a
// false result with a message; nothing throws.
#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace LumivaneV4 {

struct NativeTextEntry {
    std::string id;
    std::string source_text;
    std::string translation;
    std::string source_sha256;
};

class NativeTextCatalog {
public:
    // Replaces the contents from a JSON document; all or nothing.
    bool load(const std::string& text, const std::string& language, std::string& error);
    const NativeTextEntry* find(const std::string& id) const;
    size_t size() const { return entries_.size(); }

private:
    std::map<std::string, NativeTextEntry> entries_;
};

bool native_text_utf8(const std::string& text, std::vector<uint32_t>& code_points, std::string& error);

struct NativeTextLayout {
    uint32_t line_width = 0;
    uint32_t lines_per_page = 0;
    uint16_t space_glyph = 0;
    uint16_t line_break_bits = 0;
    uint16_t page_break_bits = 0;
    uint16_t end_bits = 0;
    uint16_t glyph_or_bits = 0;
    uint16_t glyph_or_bits2 = 0;
};

bool native_text_encode(const std::string& message, const std::map<uint32_t, uint16_t>& glyphs,
                        const NativeTextLayout& layout, std::vector<uint16_t>& out, std::string& error);

// A 4-bit font atlas: two pixels a byte, the even pixel in the low nibble.
struct NativeFontAtlas {
    uint32_t width = 0, height = 0;
    uint32_t cell_width = 0, cell_height = 0;
    std::vector<uint8_t> pixels;
};

enum class NativeGlyphMark : int32_t {
    Acute = 0,
    Tilde = 1,
    Diaeresis = 2,
    Inverted = 3,
    Grave = 4,
    Circumflex = 5,
    Cedilla = 6,
};

bool native_font_compose(NativeFontAtlas& atlas, uint16_t source_cell, uint16_t destination_cell,
                         NativeGlyphMark mark, std::string& error, uint32_t drop_top_rows = 0);

}  // namespace LumivaneV4
