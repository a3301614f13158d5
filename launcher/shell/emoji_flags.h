#pragma once
// Country flags cut from one sheet of 26 x 26 cells (row = first letter of the
// country code, column = second), scaled to the height a text line needs.
extern "C" {

struct tolvik_emoji_image {
    int width;
    int height;
    unsigned char* pixels;  // width x height x 4 bytes of RGBA, row-major
};

int tolvik_emoji_flags_load(const char* path);
// Lets go of the sheet: flags fall back to the emoji provider until the next load.
void tolvik_emoji_flags_unload(void);
int tolvik_emoji_flags_available(void);
int tolvik_emoji_flags_has(int first, int second);
// 1 when the text is exactly one flag (two regional-indicator symbols).
int tolvik_emoji_flags_code(const char* text, int length, int* first, int* second);
int tolvik_emoji_flags_render(int first, int second, int height, tolvik_emoji_image* out);
void tolvik_emoji_free(tolvik_emoji_image* image);
}
