/*
 * Builds a PNG in memory from packed RGB rows and writes it out chunk by chunk. png_write_rgb puts
 * a filter byte before each row, wraps the rows in a zlib stream of stored blocks and passes the
 * result to png_chunk. png_save_rgb runs the same path into a memory stream, then hands the
 * finished bytes to the atomic file write.
 */
#include "diagnostics/png_writer.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "platform/atomic_write.h"
#include "runtime/bus/hash.h"

namespace {

// A stored deflate block has a 16-bit length, so this is its maximum.
constexpr size_t kStoredBlock = 65535;

void put_be32(std::vector<uint8_t>& v, uint32_t x)
{
    for (int s = 24; s >= 0; s -= 8) v.push_back(uint8_t(x >> s));
}

// For the single byte 97, a and b both end at 98, giving 0x00620062.
uint32_t adler32(const uint8_t* d, size_t n)
{
    uint32_t a = 1, b = 0;
    for (size_t i = 0; i < n; ++i) {
        a = (a + d[i]) % 65521u;
        b = (b + a) % 65521u;
    }
    return (b << 16) | a;
}

}  // namespace

bool png_chunk(std::FILE* f, const char type[4], const uint8_t* data, uint64_t len)
{
    std::vector<uint8_t> head;
    put_be32(head, uint32_t(len));
    head.insert(head.end(), type, type + 4);
    // The checksum covers type and data but not the length; it starts as all ones and is inverted
    // when written.
    uint32_t crc = crc32_update(0xFFFFFFFFu, type, 4);
    if (len) crc = crc32_update(crc, data, size_t(len));
    std::vector<uint8_t> tail;
    put_be32(tail, ~crc);
    return std::fwrite(head.data(), 1, head.size(), f) == head.size() &&
           (len == 0 || std::fwrite(data, 1, size_t(len), f) == len) &&
           std::fwrite(tail.data(), 1, tail.size(), f) == tail.size();
}

bool png_write_rgb(std::FILE* f, const uint8_t* rgb, int w, int h)
{
    if (!f || !rgb || w <= 0 || h <= 0) return false;
    static const uint8_t signature[8] = {137, 80, 78, 71, 13, 10, 26, 10};
    std::vector<uint8_t> ihdr;
    put_be32(ihdr, uint32_t(w));
    put_be32(ihdr, uint32_t(h));
    // 8 bits per channel, colour type 2 (RGB), then the standard compression and filter methods,
    // no interlacing.
    ihdr.insert(ihdr.end(), {8, 2, 0, 0, 0});

    const size_t row = size_t(w) * 3;
    std::vector<uint8_t> filtered;
    filtered.reserve((row + 1) * size_t(h));
    for (int y = 0; y < h; ++y) {
        filtered.push_back(0);
        filtered.insert(filtered.end(), rgb + size_t(y) * row, rgb + size_t(y + 1) * row);
    }
    std::vector<uint8_t> z{0x78, 0x01};
    for (size_t off = 0; off < filtered.size(); off += kStoredBlock) {
        size_t n = std::min(kStoredBlock, filtered.size() - off);
        bool last = off + n == filtered.size();
        // The first byte flags the last block; length and complement follow, low byte first. A
        // 14-byte block starts 01 0E 00 F1 FF.
        z.push_back(last ? 1 : 0);
        z.push_back(uint8_t(n));
        z.push_back(uint8_t(n >> 8));
        z.push_back(uint8_t(~n));
        z.push_back(uint8_t(~n >> 8));
        z.insert(z.end(), filtered.begin() + long(off), filtered.begin() + long(off + n));
    }
    // Taken over the uncompressed rows and stored high byte first, unlike the block lengths.
    put_be32(z, adler32(filtered.data(), filtered.size()));

    return std::fwrite(signature, 1, 8, f) == 8 && png_chunk(f, "IHDR", ihdr.data(), ihdr.size()) &&
           png_chunk(f, "IDAT", z.data(), z.size()) && png_chunk(f, "IEND", nullptr, 0) &&
           !std::ferror(f);
}

bool png_save_rgb(const char* path, const uint8_t* rgb, int w, int h)
{
    if (!path || !path[0]) return false;
    char* data = nullptr;
    size_t size = 0;
    std::FILE* f = ::open_memstream(&data, &size);
    if (!f) return false;
    bool ok = png_write_rgb(f, rgb, w, h);
    // Closing finalises data and size, so it comes before their use, and it stands first in the
    // test so that it also runs after a failed write.
    ok = std::fclose(f) == 0 && ok;
    ok = ok && psx::atomic_write_file(path, std::string_view(data, size), nullptr);
    std::free(data);
    return ok;
}
