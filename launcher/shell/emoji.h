#pragma once
// Emoji in player names and chat: each emoji sequence found in a text is
// rendered once into a small picture, given a private-use character of its
// own, and added to the interface font as a glyph; display texts carry that
// character in place of the sequence.
#include <cstdint>
#include <string>
#include <unordered_map>
#include <vector>

#include "launcher/shell/emoji_flags.h"

struct ImFont;
struct ImFontAtlas;
struct ImGuiInputTextCallbackData;

struct EmojiSprite {
    std::string key;  // the sequence's own UTF-8 bytes
    uint32_t code_point = 0;
    int width = 0, height = 0;
    std::vector<uint8_t> pixels;  // RGBA, row-major
    bool valid = false;           // false caches a failed rendering
    int glyph_rect = -1;
};

// The interface font holds 16-bit characters, so the sprites take the
// private-use block U+E000..U+E3FF: one character per sprite, for the run.
constexpr uint32_t kEmojiCodePointBase = 0xE000;
constexpr int kEmojiMaxSprites = 1024;
constexpr size_t kEmojiMaxPixelBytes = 0x7FFFFF;

extern std::vector<EmojiSprite> g_emoji_sprites;
extern std::unordered_map<std::string, int> g_emoji_lookup;
extern int g_emoji_px;
extern size_t g_emoji_sprite_bytes;
extern bool g_emoji_atlas_dirty;

int utf8_decode(const char* bytes, int length, uint32_t* code_point);
int scan_element(const char* bytes, int length);
int is_emoji_text_default(uint32_t code_point);

extern "C" {
int tolvik_emoji_scan(const char* text, int text_length, int start, int* offset, int* length);
const char* tolvik_emoji_backend_name(void);
int tolvik_emoji_backend_available(void);
int tolvik_emoji_render_win32(const char* bytes, int length, int height, tolvik_emoji_image* out);
int tolvik_emoji_render_freetype(const char* bytes, int length, int height, tolvik_emoji_image* out);
const char* tolvik_emoji_freetype_name(void);
int tolvik_emoji_render(const char* bytes, int length, int height, tolvik_emoji_image* out);
}

void emoji_display(const char* text, char* out, size_t out_size);
void emoji_restore(const char* text, char out[1024]);
int emoji_input_callback(ImGuiInputTextCallbackData* data);

// The font-atlas builder's two halves: before the atlas is built, every valid
// sprite becomes a custom glyph of the font (re-rendered when the height
// changes); after, the sprites' pixels go into their glyph rectangles.
void emoji_atlas_add_glyphs(ImFontAtlas* atlas, ImFont* font, float font_size);
void emoji_atlas_copy_pixels(ImFontAtlas* atlas);
