/*
 * Turns RGBA pictures into icon files and finds a game's picture on a memory card. The ICO and PNG
 * writers share one path: launcher_icon_square fits the source into a transparent square, the
 * whole file is built in memory, and icon_save hands it to the atomic writer. The card reader
 * loads the card image, walks its directory for a save whose code matches one of the given
 * serials, and decodes a 16x16 RGBA picture that can be fed to those writers. The file functions
 * return 1 on success and 0 on failure.
 */
#include "launcher/launcher_icon.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>
#include <string_view>
#include <vector>

#include "platform/atomic_write.h"
#include "platform/file_read.h"
#include "platform/png_write.h"

namespace {

constexpr int kIcoSides[4] = {16, 32, 48, 256};
// Sixteen blocks of 8192 bytes; the first holds the directory frames.
constexpr size_t kCardBytes = 131072;

// Low byte first, the order ICO files use: 0x0102 is stored as 02 01.
void put16(std::vector<uint8_t>& v, uint32_t x)
{
    v.push_back(uint8_t(x));
    v.push_back(uint8_t(x >> 8));
}
void put32(std::vector<uint8_t>& v, uint32_t x)
{
    put16(v, x & 0xFFFF);
    put16(v, x >> 16);
}

// Halves round up, so 127.5 becomes 128, and the clamp keeps the cast within a byte.
uint8_t round_byte(double v)
{
    const double r = std::floor(v + 0.5);
    return uint8_t(std::clamp(r, 0.0, 255.0));
}

// Alpha-weighted accumulation: transparent pixels lend no colour.
struct Sum {
    double w = 0, wa = 0, c[3] = {0, 0, 0};
    void add(const uint8_t* p, double weight)
    {
        w += weight;
        const double a = weight * p[3];
        wa += a;
        for (int i = 0; i < 3; ++i) c[i] += a * p[i];
    }
    void store(uint8_t* out) const
    {
        // Fully transparent input has no colour to divide by, so it is stored as four zero bytes.
        if (wa <= 0 || w <= 0) {
            std::memset(out, 0, 4);
            return;
        }
        // Colour is divided by the alpha sum and alpha by the plain weight. One opaque red and one
        // transparent pixel of equal weight give red 255 and alpha 128, not a darkened red.
        for (int i = 0; i < 3; ++i) out[i] = round_byte(c[i] / wa);
        out[3] = round_byte(wa / w);
    }
};

// How much of source cell [i, i+1) lies inside [a, b).
double overlap(int i, double a, double b) { return std::max(0.0, std::min(b, double(i + 1)) - std::max(a, double(i))); }

// A 40-byte header, four bytes per pixel, and a one-bit mask whose rows are padded to 32 bits.
// Side 48 needs 8 mask bytes a row, so 40 + 9216 + 384 = 9640.
size_t ico_image_bytes(int s) { return 40 + 4 * size_t(s) * s + 4 * size_t(s) * size_t((s + 31) / 32); }

}  // namespace

void launcher_icon_square(const uint8_t* src, int w, int h, int s, int pixel_art, uint8_t* out)
{
    if (!out || s < 1) return;
    // Cleared before the source is checked, so a bad source yields a blank square and the margins
    // around a fitted picture stay transparent. The caller's buffer must hold s * s * 4 bytes.
    std::memset(out, 0, size_t(s) * s * 4);
    if (!src || w < 1 || h < 1) return;
    int dw, dh;
    if (w < h) {
        // Scales the short side with rounding. A 300x400 picture in a 256 square becomes 192 wide
        // and 256 high, centred with x0 = 32.
        dw = int((int64_t(s) * w + h / 2) / h);
        dh = s;
    } else {
        dw = s;
        dh = int((int64_t(s) * h + w / 2) / w);
    }
    // A very thin picture can round to zero: 1x1000 in a 16 square gives (16 + 500) / 1000 = 0,
    // which is raised to one column.
    dw = std::max(dw, 1);
    dh = std::max(dh, 1);
    const int x0 = (s - dw) / 2, y0 = (s - dh) / 2;
    const bool shrink = dw < w || dh < h;
    for (int y = 0; y < dh; ++y) {
        for (int x = 0; x < dw; ++x) {
            uint8_t* o = out + (size_t(y0 + y) * s + size_t(x0 + x)) * 4;
            if (pixel_art) {
                // Picks the source pixel under the centre of the target pixel, without blending.
                // Going from 4 to 2 columns reads columns 1 and 3.
                const int sx = int(int64_t(w) * (2 * x + 1) / (2 * int64_t(dw)));
                const int sy = int(int64_t(h) * (2 * y + 1) / (2 * int64_t(dh)));
                std::memcpy(o, src + (size_t(sy) * w + size_t(sx)) * 4, 4);
                continue;
            }
            Sum sum;
            if (shrink) {
                // The target pixel's footprint in source coordinates; each source pixel counts by
                // the area it covers. From 3 columns to 2, the first footprint is [0, 1.5), giving
                // weights 1 and 0.5.
                const double ax = double(x) * w / dw, bx = double(x + 1) * w / dw;
                const double ay = double(y) * h / dh, by = double(y + 1) * h / dh;
                for (int sy = int(ay); sy < std::min(h, int(std::ceil(by))); ++sy) {
                    const double wy = overlap(sy, ay, by);
                    if (wy <= 0) continue;
                    for (int sx = int(ax); sx < std::min(w, int(std::ceil(bx))); ++sx) {
                        const double wx = overlap(sx, ax, bx);
                        if (wx > 0) sum.add(src + (size_t(sy) * w + size_t(sx)) * 4, wx * wy);
                    }
                }
            } else {
                // Maps pixel centres for bilinear blending and clamps at the edges. From 2 columns
                // to 4, x = 0 lands on -0.25 and becomes 0, while x = 1 lands on 0.25.
                const double fx = std::clamp((x + 0.5) * w / dw - 0.5, 0.0, double(w - 1));
                const double fy = std::clamp((y + 0.5) * h / dh - 0.5, 0.0, double(h - 1));
                const int cx = int(fx), cy = int(fy);
                const int nx = std::min(cx + 1, w - 1), ny = std::min(cy + 1, h - 1);
                const double tx = fx - cx, ty = fy - cy;
                sum.add(src + (size_t(cy) * w + size_t(cx)) * 4, (1 - tx) * (1 - ty));
                sum.add(src + (size_t(cy) * w + size_t(nx)) * 4, tx * (1 - ty));
                sum.add(src + (size_t(ny) * w + size_t(cx)) * 4, (1 - tx) * ty);
                sum.add(src + (size_t(ny) * w + size_t(nx)) * 4, tx * ty);
            }
            sum.store(o);
        }
    }
}

int icon_save(const char* path, const uint8_t* bytes, size_t length)
{
    // Null bytes are accepted only with a length of zero, which writes an empty file.
    if (!path || !*path || std::strlen(path) >= 1100 || (!bytes && length)) return 0;
    const std::string_view content(reinterpret_cast<const char*>(bytes), length);
    return psx::atomic_write_file(path, content, nullptr) ? 1 : 0;
}

int launcher_icon_write_ico(const char* path, const uint8_t* pixels, int width, int height, int pixel_art)
{
    if (!path || !*path || !pixels || width < 1 || height < 1) return 0;
    try {
        std::vector<uint8_t> f;
        // The exact final size: 70 bytes of directory plus images of 1128, 4264, 9640 and 270376
        // bytes.
        f.reserve(285478);
        put16(f, 0);
        put16(f, 1);
        put16(f, 4);
        // Images start after the 6-byte header and four 16-byte entries, at byte 70. The loop
        // below must visit the sizes in the same order as the one that writes the images.
        uint32_t offset = 6 + 16 * 4;
        for (int s : kIcoSides) {
            // A side of 256 does not fit in a byte, and the format writes it as 0.
            f.push_back(uint8_t(s == 256 ? 0 : s));
            f.push_back(uint8_t(s == 256 ? 0 : s));
            f.push_back(0);
            f.push_back(0);
            put16(f, 1);
            put16(f, 32);
            put32(f, uint32_t(ico_image_bytes(s)));
            put32(f, offset);
            offset += uint32_t(ico_image_bytes(s));
        }
        std::vector<uint8_t> square;
        for (int s : kIcoSides) {
            square.assign(size_t(s) * s * 4, 0);
            launcher_icon_square(pixels, width, height, s, pixel_art, square.data());
            const size_t mask_row = size_t((s + 31) / 32) * 4;
            put32(f, 40);
            put32(f, uint32_t(s));
            // The height field counts the colour rows and the mask rows together, hence twice the
            // side.
            put32(f, uint32_t(2 * s));
            put16(f, 1);
            put16(f, 32);
            put32(f, 0);
            put32(f, uint32_t(4 * size_t(s) * s + mask_row * s));
            for (int i = 0; i < 4; ++i) put32(f, 0);
            // Rows run bottom to top and pixels are stored as blue, green, red, alpha.
            for (int y = s - 1; y >= 0; --y)
                for (int x = 0; x < s; ++x) {
                    const uint8_t* p = &square[(size_t(y) * s + size_t(x)) * 4];
                    f.insert(f.end(), {p[2], p[1], p[0], p[3]});
                }
            // The mask marks pixels of alpha 0, leftmost in the highest bit: x = 9 sets 0x40 in
            // byte 1.
            for (int y = s - 1; y >= 0; --y) {
                std::vector<uint8_t> row(mask_row, 0);
                for (int x = 0; x < s; ++x)
                    if (square[(size_t(y) * s + size_t(x)) * 4 + 3] == 0) row[size_t(x) / 8] |= uint8_t(0x80 >> (x % 8));
                f.insert(f.end(), row.begin(), row.end());
            }
        }
        return icon_save(path, f.data(), f.size());
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

int launcher_icon_write_png(const char* path, const uint8_t* pixels, int width, int height, int side, int pixel_art)
{
    if (!path || !*path || !pixels || width < 1 || height < 1 || side < 1 || side > 1024) return 0;
    std::vector<uint8_t> square;
    try {
        square.assign(size_t(side) * side * 4, 0);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    launcher_icon_square(pixels, width, height, side, pixel_art, square.data());
    char* buffer = nullptr;
    size_t length = 0;
    std::FILE* mem = open_memstream(&buffer, &length);
    if (!mem) return 0;
    const bool written = png_write_rgba(mem, square.data(), side, side);
    // Closing flushes the stream and settles buffer and length, so it must come before either is
    // used. The buffer then belongs to this function and is freed whether or not the save worked.
    const bool closed = std::fclose(mem) == 0;
    const int ok = written && closed ? icon_save(path, reinterpret_cast<const uint8_t*>(buffer), length) : 0;
    std::free(buffer);
    return ok;
}

// Keeps ASCII letters and digits in upper case, so "slus_012.34" becomes "SLUS01234" with result
// 9. Reading stops at n characters or the terminator, whichever comes first.
int icon_plain_code(const char* text, int n, char out[16])
{
    int count = 0;
    if (out) out[0] = 0;
    if (!text || !out) return 0;
    for (int i = 0; i < n && text[i]; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c >= 0x80 || !std::isalnum(c)) continue;
        // More than 15 kept characters empties the result, since a shortened code could match the
        // wrong serial.
        if (count == 15) {
            out[0] = 0;
            return 0;
        }
        out[count++] = char(std::toupper(c));
    }
    out[count] = 0;
    return count;
}

int icon_code_listed(const char* code, const char* const* serials, int count)
{
    if (!code || !*code || !serials) return 0;
    for (int i = 0; i < count; ++i) {
        char plain[16];
        // Serials are normalised here but code is compared as given, so the caller must pass it in
        // plain form. The large limit leaves the end of the string to its terminator.
        if (!serials[i] || icon_plain_code(serials[i], 1 << 20, plain) == 0) continue;
        if (std::strcmp(plain, code) == 0) return 1;
    }
    return 0;
}

void icon_decode_frame(const uint8_t* block, uint8_t out[1024])
{
    uint8_t palette[16][4];
    for (int i = 0; i < 16; ++i) {
        // Little-endian colour with five bits per channel, red lowest. The value 0 is transparent,
        // while 0x8000 is opaque black.
        const unsigned c = unsigned(block[96 + 2 * i]) | unsigned(block[97 + 2 * i]) << 8;
        if (c == 0) {
            std::memset(palette[i], 0, 4);
            continue;
        }
        const unsigned r = c & 31, g = (c >> 5) & 31, b = (c >> 10) & 31;
        // Repeats the top bits below so that the range is filled: 31 becomes 255 and 16 becomes
        // 132.
        palette[i][0] = uint8_t(r << 3 | r >> 2);
        palette[i][1] = uint8_t(g << 3 | g >> 2);
        palette[i][2] = uint8_t(b << 3 | b >> 2);
        palette[i][3] = 255;
    }
    // Each byte holds two pixels, the left one in the low four bits; 128 bytes give 256 pixels.
    for (int i = 0; i < 128; ++i) {
        const uint8_t byte = block[128 + i];
        std::memcpy(out + size_t(i) * 8, palette[byte & 15], 4);
        std::memcpy(out + size_t(i) * 8 + 4, palette[byte >> 4], 4);
    }
}

int launcher_icon_from_memcard(const char* card_path, const char* const* serials, int count, uint8_t out[1024],
                               int* block)
{
    if (block) *block = 0;
    if (!card_path || !out) return 0;
    std::FILE* f = psx::fopen_file_for_reading(card_path, false, nullptr);
    if (!f) return 0;
    std::vector<uint8_t> card(kCardBytes);
    long size = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) size = std::ftell(f);
    // The larger sizes carry 64 or 3904 extra bytes ahead of the card data, which is why the read
    // starts 131072 bytes before the end.
    const bool size_ok = size == 131072 || size == 131136 || size == 134976;
    const bool read = size_ok && std::fseek(f, size - long(kCardBytes), SEEK_SET) == 0 &&
                      std::fread(card.data(), 1, kCardBytes, f) == kCardBytes;
    std::fclose(f);
    if (!read || card[0] != 'M' || card[1] != 'C') return 0;
    // Index b selects both the 128-byte directory frame and the 8192-byte data block; block 0 is
    // the directory itself.
    for (int b = 1; b <= 15; ++b) {
        const uint8_t* frame = card.data() + size_t(b) * 128;
        const uint32_t state = uint32_t(frame[0]) | uint32_t(frame[1]) << 8 | uint32_t(frame[2]) << 16 |
                               uint32_t(frame[3]) << 24;
        if (state != 0x51) continue;
        // The name must fill its first twelve characters, because the ten read as the code start
        // at the third.
        if (std::memchr(frame + 10, 0, 12)) continue;
        char code[16];
        if (icon_plain_code(reinterpret_cast<const char*>(frame + 12), 10, code) == 0) continue;
        if (!icon_code_listed(code, serials, count)) continue;
        const uint8_t* first = card.data() + size_t(b) * 8192;
        if (first[0] != 'S' || first[1] != 'C' || first[2] < 0x11 || first[2] > 0x13) continue;
        // Reached only after all checks, so a failed search leaves out untouched and *block at 0.
        icon_decode_frame(first, out);
        if (block) *block = b;
        return 1;
    }
    return 0;
}
