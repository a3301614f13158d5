/*
 * Supplies flag pictures from one PNG sheet, a 26 by 26 grid whose row is the first letter of a
 * country code and whose column is the second. tolvik_emoji_flags_load decodes the sheet and
 * records which cells hold a picture; tolvik_emoji_flags_code turns a flag's UTF-8 bytes into its
 * two letters, and tolvik_emoji_flags_render scales that cell to the wanted height. The sheet and
 * its measures are shared static state, so until a load succeeds no flag is reported or rendered.
 */
#include "launcher/shell/emoji_flags.h"
#include "platform/file_read.h"

#include <stb/stb_image.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

unsigned char* s_sheet = nullptr;
int s_width = 0;
int s_cell_w = 0, s_cell_h = 0;
unsigned char s_present[26 * 26];

// An ASCII letter as its index 0..25 (either case), else -1.
int letter(int c)
{
    if (c >= 'a' && c <= 'z') return c - 'a';
    if (c >= 'A' && c <= 'Z') return c - 'A';
    return -1;
}

const unsigned char* cell(int row, int col)
{
    // s_width, the full sheet width, is the row stride. With 32x24 cells the sheet is 832 wide, so
    // row 20, column 18 starts at pixel y 480, x 576.
    return s_sheet + (size_t(row) * s_cell_h * s_width + size_t(col) * s_cell_w) * 4;
}

// One pixel with non-zero alpha is enough; a fully transparent cell means there is no such flag.
bool cell_has_flag(int row, int col)
{
    const unsigned char* base = cell(row, col);
    for (int y = 0; y < s_cell_h; ++y)
        for (int x = 0; x < s_cell_w; ++x)
            if (base[(size_t(y) * s_width + x) * 4 + 3]) return true;
    return false;
}

}  // namespace

void tolvik_emoji_flags_unload(void)
{
    if (s_sheet) stbi_image_free(s_sheet);
    s_sheet = nullptr;
    s_width = s_cell_w = s_cell_h = 0;
    std::memset(s_present, 0, sizeof s_present);
}

int tolvik_emoji_flags_load(const char* path)
{
    if (!path || !*path) return 0;
    std::FILE* f = psx::fopen_file_for_reading(path, false, nullptr);
    if (!f) return 0;
    static const unsigned char kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
    unsigned char sig[8] = {};
    const bool png = std::fread(sig, 1, sizeof sig, f) == sizeof sig && std::memcmp(sig, kPng, sizeof sig) == 0;
    if (!png) {
        std::fclose(f);
        return 0;
    }
    // stb_image reads from the current position, so the eight signature bytes must be rewound.
    std::fseek(f, 0, SEEK_SET);
    int w = 0, h = 0, n = 0;
    unsigned char* px = stbi_load_from_file(f, &w, &h, &n, 4);
    std::fclose(f);
    if (!px) return 0;
    // The grid must divide evenly into whole cells. Up to this point a failure leaves the
    // previously loaded sheet in use.
    if (w < 26 || h < 26 || w % 26 || h % 26) {
        stbi_image_free(px);
        return 0;
    }
    if (s_sheet) stbi_image_free(s_sheet);
    s_sheet = px;
    s_width = w;
    s_cell_w = w / 26;
    s_cell_h = h / 26;
    std::memset(s_present, 0, sizeof s_present);
    // Runs after the sheet and cell sizes are stored, since cell_has_flag reads them.
    for (int r = 0; r < 26; ++r)
        for (int c = 0; c < 26; ++c) s_present[r * 26 + c] = cell_has_flag(r, c) ? 1 : 0;
    return 1;
}

int tolvik_emoji_flags_available(void) { return s_sheet ? 1 : 0; }

int tolvik_emoji_flags_has(int first, int second)
{
    const int a = letter(first), b = letter(second);
    if (!s_sheet || a < 0 || b < 0) return 0;
    return s_present[a * 26 + b];
}

// Accepts exactly two regional indicators of four bytes each, F0 9F 87 A6 to BF. A last byte of BA
// gives BA - A6 = 20, the letter U. Either output may be null.
int tolvik_emoji_flags_code(const char* text, int length, int* first, int* second)
{
    if (!text || length != 8) return 0;
    const auto* u = reinterpret_cast<const unsigned char*>(text);
    char letters[2];
    for (int i = 0; i < 2; ++i) {
        const unsigned char* p = u + i * 4;
        if (p[0] != 0xF0 || p[1] != 0x9F || p[2] != 0x87 || p[3] < 0xA6 || p[3] > 0xBF) return 0;
        letters[i] = char('A' + (p[3] - 0xA6));
    }
    if (first) *first = letters[0];
    if (second) *second = letters[1];
    return 1;
}

int tolvik_emoji_flags_render(int first, int second, int height, tolvik_emoji_image* out)
{
    if (!out) return 0;
    *out = {};
    const int a = letter(first), b = letter(second);
    if (!s_sheet || a < 0 || b < 0 || height <= 0 || !s_present[a * 26 + b]) return 0;
    // Keeps the cell's proportions: a 32x24 cell at height 18 gives a width of 24.
    const int width = int(double(height) * s_cell_w / s_cell_h + 0.5);
    if (width <= 0) return 0;
    // Zeroed memory leaves skipped pixels fully transparent. The buffer passes to the caller, who
    // releases it with tolvik_emoji_free.
    auto* px = static_cast<unsigned char*>(std::calloc(size_t(width) * height, 4));
    if (!px) return 0;
    const unsigned char* src = cell(a, b);
    // Box average over the source pixels each output pixel covers, weighted
    // by alpha so transparent edges do not darken the colours.
    auto span = [](int i, int src_n, int dst_n, int* lo, int* hi) {
        *lo = int(double(i) * src_n / dst_n);
        *hi = std::min(src_n, std::max(*lo + 1, int(double(i + 1) * src_n / dst_n)));
        return *lo < src_n;
    };
    for (int i = 0; i < height; ++i) {
        int y0, y1;
        if (!span(i, s_cell_h, height, &y0, &y1)) continue;
        for (int j = 0; j < width; ++j) {
            int x0, x1;
            if (!span(j, s_cell_w, width, &x0, &x1)) continue;
            double sum_a = 0, sum[3] = {0, 0, 0};
            for (int y = y0; y < y1; ++y)
                for (int x = x0; x < x1; ++x) {
                    const unsigned char* s = src + (size_t(y) * s_width + x) * 4;
                    const double al = s[3] / 255.0;
                    sum_a += al;
                    for (int k = 0; k < 3; ++k) sum[k] += s[k] * al;
                }
            unsigned char* d = px + (size_t(i) * width + j) * 4;
            if (sum_a <= 0) continue;
            auto clamp8 = [](double v) { return static_cast<unsigned char>(std::clamp(int(v + 0.5), 0, 255)); };
            // One opaque red pixel and one transparent pixel average to full red with alpha 128.
            for (int k = 0; k < 3; ++k) d[k] = clamp8(sum[k] / sum_a);
            d[3] = clamp8(255.0 * sum_a / double((y1 - y0) * (x1 - x0)));
        }
    }
    out->width = width;
    out->height = height;
    out->pixels = px;
    return 1;
}

void tolvik_emoji_free(tolvik_emoji_image* image)
{
    if (!image) return;
    std::free(image->pixels);
    *image = {};
}
