/*
 * Builds a patched copy of a source image in a new buffer and assigns the caller's outputs only on
 * success. rom_patch_apply chooses the decoder by the leading magic bytes. ips_apply edits a
 * growing copy of the source record by record, whereas bps_apply fills a target of declared size
 * from a stream of actions and verifies source, patch and result by CRC. Both check the patch
 * bytes that remain before reading data, and release their buffer through a local fail once it
 * exists.
 */
#include "launcher/rom_patch.h"

#include <cstdlib>
#include <cstring>

#include "launcher/hash_routines.h"

namespace {

constexpr size_t kInitialCapacity = 4096;
// Three little-endian CRC-32 values: source, target, then the patch itself.
constexpr size_t kBpsFooter = 12;

// Reads big-endian: bytes 01 02 03 with width 3 give 0x010203. A width above 4 would push the
// first bytes out of the result.
uint32_t be(const uint8_t* p, int width)
{
    uint32_t v = 0;
    for (int i = 0; i < width; ++i) v = v << 8 | p[i];
    return v;
}

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

bool refused_args(const uint8_t* src, size_t src_len, const uint8_t* patch, uint8_t** out, size_t* out_len)
{
    // A null source is accepted only together with a zero length.
    return !out || !out_len || (!src && src_len) || !patch;
}

// Grows the buffer to `end` and zeroes the gap past the current length.
bool extend(uint8_t** buf, size_t* cap, size_t* len, size_t end)
{
    if (end > *cap && !ips_grow(buf, cap, end)) return false;
    // The gap needs zeroing because realloc leaves new memory uninitialised. An end inside the
    // current length changes nothing, so a record in the middle never shortens the result.
    if (end > *len) {
        std::memset(*buf + *len, 0, end - *len);
        *len = end;
    }
    return true;
}

}  // namespace

int ips_detect_format(const uint8_t* patch, size_t patch_len)
{
    if (!patch || patch_len < 4) return 0;
    if (patch_len >= 5 && std::memcmp(patch, "PATCH", 5) == 0) return 1;
    if (patch_len >= 5 && std::memcmp(patch, "IPS32", 5) == 0) return 2;
    if (std::memcmp(patch, "BPS1", 4) == 0) return 3;
    return 0;
}

int ips_grow(uint8_t** buffer, size_t* capacity, size_t needed)
{
    if (needed <= *capacity) return 1;
    // Starting from 4096, a need of 10000 doubles to 8192 and then 16384.
    size_t cap = *capacity ? *capacity : kInitialCapacity;
    while (cap < needed) {
        // Another doubling would overflow size_t, so the exact size is taken instead.
        if (cap > SIZE_MAX / 2) {
            cap = needed;
            break;
        }
        cap *= 2;
    }
    // On failure the old block remains valid and *buffer still points to it, so the caller can
    // free it as usual.
    uint8_t* grown = static_cast<uint8_t*>(std::realloc(*buffer, cap));
    if (!grown) return 0;
    *buffer = grown;
    *capacity = cap;
    return 1;
}

int ips_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
              size_t* out_len)
{
    if (refused_args(src, src_len, patch, out, out_len) || patch_len < 5) return 0;
    int width;
    const char* eof;
    if (std::memcmp(patch, "PATCH", 5) == 0) {
        // Width of a record's offset. The end marker has the same width, which lets the loop test
        // for it where the next offset would stand.
        width = 3;
        eof = "EOF";
    } else if (std::memcmp(patch, "IPS32", 5) == 0) {
        width = 4;
        eof = "EEOF";
    } else {
        return 0;
    }
    if (patch_len < size_t(5 + width)) return 0;

    // An empty source still gets a real allocation, so a null result from malloc can only mean
    // failure.
    size_t cap = src_len ? src_len : kInitialCapacity;
    uint8_t* buf = static_cast<uint8_t*>(std::malloc(cap));
    if (!buf) return 0;
    if (src_len) std::memcpy(buf, src, src_len);
    size_t len = src_len;
    size_t pos = 5;
    auto fail = [&] {
        std::free(buf);
        return 0;
    };
    for (;;) {
        if (patch_len - pos < size_t(width)) break;  // ends on a record boundary without its marker
        // Tested before the bytes are read as an offset, so a plain IPS record cannot address
        // 0x454F46, the value spelled by "EOF".
        if (std::memcmp(patch + pos, eof, size_t(width)) == 0) break;
        const size_t offset = be(patch + pos, width);
        pos += size_t(width);
        if (patch_len - pos < 2) return fail();
        const size_t size = be(patch + pos, 2);
        pos += 2;
        // A size of zero introduces a run: a two-byte count and one fill byte follow in place of
        // literal data.
        if (size) {
            if (patch_len - pos < size) return fail();
            // extend may move buf, so it has to precede the copy. With 8 bytes in use, a record of
            // size 4 at offset 10 zeroes bytes 8 and 9 and raises the length to 14.
            if (!extend(&buf, &cap, &len, offset + size)) return fail();
            std::memcpy(buf + offset, patch + pos, size);
            pos += size;
        } else {
            if (patch_len - pos < 3) return fail();
            const size_t run = be(patch + pos, 2);
            const uint8_t fill = patch[pos + 2];
            pos += 3;
            if (!extend(&buf, &cap, &len, offset + run)) return fail();
            std::memset(buf + offset, fill, run);
        }
    }
    *out = buf;
    *out_len = len;
    return 1;
}

int bps_read_number(const uint8_t* patch, size_t usable, size_t* pos, uint64_t* value)
{
    uint64_t v = 0, shift = 1;
    // Works on a copy of the position, so a failed read leaves both outputs untouched.
    size_t p = *pos;
    for (int i = 0; i < 9; ++i) {
        if (p >= usable) return 0;
        const uint8_t b = patch[p++];
        v += uint64_t(b & 0x7F) * shift;
        if (b & 0x80) {
            *pos = p;
            *value = v;
            return 1;
        }
        if (i == 8) break;  // the ninth group's continuation is the tenth byte's top bit below
        shift <<= 7;
        // Each continuation also adds the new place value, which gives every number a single
        // encoding: 0xFF is 127, and 0x00 0x80 is 0 + 128 + 0 = 128.
        v += shift;
    }
    // A tenth byte fits only as the top bit of a 64-bit value.
    if (p >= usable || patch[p] != 0x80 || v >= (uint64_t(1) << 63)) return 0;
    *pos = p + 1;
    *value = v + (uint64_t(1) << 63);
    return 1;
}

int bps_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
              size_t* out_len)
{
    // The smallest patch has 4 magic bytes, three one-byte numbers and the 12-byte footer, 19 in
    // all.
    if (refused_args(src, src_len, patch, out, out_len) || patch_len < 19 || std::memcmp(patch, "BPS1", 4) != 0)
        return 0;
    const uint8_t* footer = patch + patch_len - kBpsFooter;
    // The patch's own CRC covers all but its last 4 bytes. Checking it first means that the sizes
    // below are read from an undamaged patch.
    if (tolvikui_crc32_compute(patch, patch_len - 4) != le32(footer + 8)) return 0;
    if (tolvikui_crc32_compute(src, src_len) != le32(footer)) return 0;
    const size_t usable = patch_len - kBpsFooter;
    size_t pos = 4;
    uint64_t source_size, target_size, meta_size;
    if (!bps_read_number(patch, usable, &pos, &source_size) || !bps_read_number(patch, usable, &pos, &target_size) ||
        !bps_read_number(patch, usable, &pos, &meta_size))
        return 0;
    if (source_size != src_len || meta_size > usable - pos || target_size > SIZE_MAX) return 0;
    pos += size_t(meta_size);
    // A zero-length target still asks for one byte, so that null can only mean failure.
    uint8_t* target = static_cast<uint8_t*>(std::malloc(target_size ? size_t(target_size) : 1));
    if (!target) return 0;
    auto fail = [&] {
        std::free(target);
        return 0;
    };
    size_t written = 0;
    uint64_t source_cursor = 0, target_cursor = 0;
    // written never exceeds target_size, and each action adds at least one byte, so the loop ends.
    while (written < target_size) {
        uint64_t action;
        if (!bps_read_number(patch, usable, &pos, &action)) return fail();
        const unsigned command = unsigned(action & 3);
        // The low two bits select the command and the rest is the length less one: 14 means
        // command 2 with length 4.
        const uint64_t length = (action >> 2) + 1;
        if (length > target_size - written) return fail();
        switch (command) {
        case 0:  // source read
            if (written + length > src_len) return fail();
            std::memcpy(target + written, src + written, size_t(length));
            break;
        case 1:  // target read
            if (length > usable - pos) return fail();
            std::memcpy(target + written, patch + pos, size_t(length));
            pos += size_t(length);
            break;
        default: {  // source or target copy with a signed relative cursor move
            uint64_t raw;
            if (!bps_read_number(patch, usable, &pos, &raw)) return fail();
            // Each cursor keeps its place between actions, and the move is relative to it. The
            // lowest bit of raw is the sign: 5 moves back by 2, 4 moves forward by 2.
            uint64_t& cursor = command == 2 ? source_cursor : target_cursor;
            const uint64_t magnitude = raw >> 1;
            if (raw & 1) {
                if (magnitude > cursor) return fail();
                cursor -= magnitude;
            } else {
                if (magnitude > UINT64_MAX - cursor) return fail();
                cursor += magnitude;
            }
            if (command == 2) {
                if (cursor > src_len || length > src_len - cursor) return fail();
                std::memcpy(target + written, src + cursor, size_t(length));
            } else {
                // Byte by byte: an overlapping copy repeats what it has just written.
                if (cursor >= written || length > UINT64_MAX - cursor) return fail();
                // With written 3, cursor 2 and length 4, the byte at 2 spreads to positions 3 to
                // 6, which memcpy would not guarantee.
                for (uint64_t i = 0; i < length; ++i) target[written + i] = target[cursor + i];
            }
            cursor += length;
            break;
        }
        }
        written += size_t(length);
    }
    // The actions must end exactly at the footer; leftover bytes are refused just like a wrong
    // target CRC.
    if (pos != usable || tolvikui_crc32_compute(target, size_t(target_size)) != le32(footer + 4)) return fail();
    *out = target;
    *out_len = size_t(target_size);
    return 1;
}

int rom_patch_apply(const uint8_t* src, size_t src_len, const uint8_t* patch, size_t patch_len, uint8_t** out,
                    size_t* out_len)
{
    // An unrecognised format also goes to ips_apply, which refuses it by its own magic check.
    if (ips_detect_format(patch, patch_len) == 3) return bps_apply(src, src_len, patch, patch_len, out, out_len);
    return ips_apply(src, src_len, patch, patch_len, out, out_len);
}
