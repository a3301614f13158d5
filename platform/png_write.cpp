/*
 * Builds PNG files by hand: signature, IHDR, a single IDAT and IEND, each chunk written by
 * png_chunk. The pixels are wrapped in a zlib stream of stored blocks, with zlib used only for the
 * checksums. The save functions first encode into memory and hand the finished bytes to the atomic
 * writer, so a failed encode never touches the target path.
 */
#include "platform/png_write.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>
#include <zlib.h>

#include "platform/atomic_write.h"

namespace {

// A stored block's length field has 16 bits, so this is the most one block can hold.
constexpr size_t kStoredBlock = 65535;

void put_be32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

}  // namespace

bool png_chunk(std::FILE* f, const char type[4], const uint8_t* data, uint64_t len)
{
    std::vector<uint8_t> head;
    put_be32(head, uint32_t(len));
    head.insert(head.end(), type, type + 4);
    uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(type), 4);
    // Continues the checksum begun over the type. Empty chunks must skip this: given a null
    // buffer, zlib's crc32 returns its starting value and the type's checksum would be lost.
    if (len) crc = crc32(crc, data, uInt(len));
    std::vector<uint8_t> tail;
    put_be32(tail, uint32_t(crc));
    return std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
           (len == 0 || std::fwrite(data, 1, size_t(len), f) == len) &&
           std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
}

namespace {

// Colour type 2 (RGB) or 6 (RGBA), 8 bits per channel, no filter.
bool write_truecolour(std::FILE* f, const uint8_t* pixels, int w, int h, int channels)
{
    if (!f || !pixels || w <= 0 || h <= 0) return false;
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, uint32_t(w));
    put_be32(ihdr, uint32_t(h));
    // Bit depth and colour type, then zeros for compression, filter method and no interlacing.
    ihdr.insert(ihdr.end(), {8, uint8_t(channels == 4 ? 6 : 2), 0, 0, 0});

    const size_t row = size_t(w) * size_t(channels);
    std::vector<uint8_t> filtered;
    filtered.reserve((row + 1) * size_t(h));
    for (int y = 0; y < h; ++y) {
        // Every PNG row starts with a filter type byte; 0 means the bytes are stored unchanged.
        filtered.push_back(0);
        filtered.insert(filtered.end(), pixels + size_t(y) * row, pixels + size_t(y + 1) * row);
    }
    std::vector<uint8_t> z{0x78, 0x01};
    for (size_t off = 0; off < filtered.size(); off += kStoredBlock) {
        size_t n = std::min(kStoredBlock, filtered.size() - off);
        bool last = off + n == filtered.size();
        // The low bit marks the final block and the zero type bits mean stored. A 200 x 200 RGB
        // picture has 200 rows of 601 bytes, 120200 in all, giving blocks of 65535 and 54665.
        z.push_back(last ? 1 : 0);
        // The length goes low byte first, followed by its complement.
        z.push_back(uint8_t(n));
        z.push_back(uint8_t(n >> 8));
        z.push_back(uint8_t(~n));
        z.push_back(uint8_t(~n >> 8));
        z.insert(z.end(), filtered.begin() + long(off), filtered.begin() + long(off + n));
    }
    // The zlib trailer covers the uncompressed bytes and, unlike the block lengths, is big-endian.
    put_be32(z, uint32_t(adler32(adler32(0L, Z_NULL, 0), filtered.data(), uInt(filtered.size()))));

    return std::fwrite(signature, 1, 8, f) == 8 && png_chunk(f, "IHDR", ihdr.data(), ihdr.size()) &&
           png_chunk(f, "IDAT", z.data(), z.size()) && png_chunk(f, "IEND", nullptr, 0) &&
           !std::ferror(f);
}

}  // namespace

bool png_write_rgb(std::FILE* f, const uint8_t* rgb, int w, int h) { return write_truecolour(f, rgb, w, h, 3); }

bool png_write_rgba(std::FILE* f, const uint8_t* rgba, int w, int h) { return write_truecolour(f, rgba, w, h, 4); }

static bool png_save_rgb_with(const char* path, const uint8_t* rgb, int w, int h, bool no_replace)
{
    if (!path || !path[0]) return false;
    char* data = nullptr;
    size_t size = 0;
    std::FILE* f = ::open_memstream(&data, &size);
    if (!f) return false;
    bool ok = png_write_rgb(f, rgb, w, h);
    // Closing completes the buffer and sets data and size, so it must come before they are used.
    // It stands left of the && so that it also runs after a failed encode.
    ok = std::fclose(f) == 0 && ok;
    psx::AtomicWriteOptions options;
    options.no_replace = no_replace;
    const std::string_view piece(data, size);
    ok = ok && psx::atomic_write_file(path, std::span<const std::string_view>(&piece, 1), options, nullptr);
    std::free(data);
    return ok;
}

bool png_save_rgb(const char* path, const uint8_t* rgb, int w, int h) { return png_save_rgb_with(path, rgb, w, h, false); }

bool png_save_rgb_new(const char* path, const uint8_t* rgb, int w, int h) { return png_save_rgb_with(path, rgb, w, h, true); }
