/*
 * Loads a tape of 32-bit little-endian words from a file and draws bounded numbers from it in
 * order. cd_tape_load changes the tape only after the whole file has passed its checks, then
 * stores its SHA-256 identity and rewinds the cursor. cd_tape_draw moves that cursor forward, and
 * cd_tape_identity_matches tells whether a given identity and position fit the tape.
 */
#include "runtime/devices/cdrom/cd_clock_tape.h"

#include <cstdio>
#include <cstring>
#include <memory>

#include "platform/file_read.h"
#include "runtime/bus/hash.h"

namespace {

uint32_t le32(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; }

void put_le32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v), p[1] = uint8_t(v >> 8), p[2] = uint8_t(v >> 16), p[3] = uint8_t(v >> 24);
}

// SHA-256 of the header (magic, count) followed by the first count words as stored.
void identity_of(const std::vector<uint32_t>& words, uint32_t count, uint8_t out[32])
{
    uint8_t header[cd_tape::HEADER_BYTES];
    std::memcpy(header, cd_tape::MAGIC, 16);
    put_le32(header + 16, count);
    PsxSha256Ctx ctx;
    psx_sha256_init(&ctx);
    psx_sha256_update(&ctx, header, sizeof header);
    uint8_t w[4];
    for (uint32_t i = 0; i < count; ++i) {
        put_le32(w, words[i]);
        psx_sha256_update(&ctx, w, 4);
    }
    psx_sha256_final(&ctx, out);
}

struct FileCloser {
    void operator()(std::FILE* f) const { std::fclose(f); }
};

}  // namespace

extern "C" {

int cd_tape_load(CdClockTape* tape, const char* path)
{
    if (!tape || !path) return 0;
    std::unique_ptr<std::FILE, FileCloser> f(psx::fopen_file_for_reading(path, false, nullptr));
    if (!f) return 0;
    uint8_t header[cd_tape::HEADER_BYTES];
    if (std::fread(header, 1, sizeof header, f.get()) != sizeof header) return 0;
    if (std::memcmp(header, cd_tape::MAGIC, 16) != 0) return 0;
    const uint32_t n = le32(header + 16);
    // Checked before the count is used to size the buffers.
    if (n < 1 || n > cd_tape::MAX_WORDS) return 0;
    std::vector<uint8_t> bytes(size_t(n) * 4);
    if (std::fread(bytes.data(), 1, bytes.size(), f.get()) != bytes.size()) return 0;
    uint8_t extra;
    // One more byte must not be readable, so the file length agrees exactly with the count; ferror
    // tells a read error from the end.
    if (std::fread(&extra, 1, 1, f.get()) != 0 || std::ferror(f.get())) return 0;
    std::vector<uint32_t> words(n);
    for (uint32_t i = 0; i < n; ++i) words[i] = le32(&bytes[size_t(i) * 4]);
    identity_of(words, n, tape->identity);
    tape->words = std::move(words);
    tape->count = n;
    tape->cursor = 0;
    return 1;
}

int cd_tape_identity_matches(const CdClockTape* tape, const uint8_t identity[32], uint32_t count, uint32_t cursor)
{
    if (!tape || !identity || count == 0 || tape->count < count || cursor > count || tape->count == 0) return 0;
    // A longer tape also matches if its beginning does: for count 100 and a tape of 150 words, the
    // first 100 are hashed again.
    if (count == tape->count) return std::memcmp(identity, tape->identity, 32) == 0;
    uint8_t prefix[32];
    identity_of(tape->words, count, prefix);
    return std::memcmp(identity, prefix, 32) == 0;
}

}  // extern "C"

bool cd_tape_draw(CdClockTape& tape, uint32_t mask, uint32_t bound, uint32_t& value)
{
    // Words above the bound are used up and skipped, not reduced, which would favour some values.
    // With mask 7 and bound 5, the words 6 and 3 yield 3 and advance the cursor by two. When the
    // tape runs out, value is left unchanged.
    while (tape.cursor < tape.count) {
        const uint32_t v = tape.words[tape.cursor++] & mask;
        if (v <= bound) {
            value = v;
            return true;
        }
    }
    return false;
}
