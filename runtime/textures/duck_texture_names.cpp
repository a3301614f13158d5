/*
 * Converts between replacement file names and texture keys, and computes the XXH3 hashes that such
 * names carry. Parsing splits a name at its dashes, fills a local key and hands it out only after
 * key_valid accepts it; formatting applies the same check before printing the fields in the same
 * order. Both hash functions send their words through feed_words, so a one-row rectangle hashes
 * the same as that run of words.
 */
#include "runtime/textures/duck_texture_names.h"
#include "runtime/textures/text_fields.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#define XXH_STATIC_LINKING_ONLY  // XXH3_state_t on the stack
#include <xxhash.h>

namespace {

using tex_text::parse_decimal;

bool parse_hex16(std::string_view s, uint64_t& out) { return tex_text::parse_hex(s, 16, 16, out); }

// "<w>x<h>", both decimal, 16-bit and non-zero.
bool parse_size(std::string_view s, uint16_t& w, uint16_t& h) {
    const size_t x = s.find('x');
    if (x == std::string_view::npos) return false;
    uint64_t a, b;
    if (!parse_decimal(s.substr(0, x), 0xFFFF, a) || !parse_decimal(s.substr(x + 1), 0xFFFF, b)) return false;
    if (a == 0 || b == 0) return false;
    // Written only after both halves pass, so a failed parse leaves w and h alone.
    w = uint16_t(a);
    h = uint16_t(b);
    return true;
}

// Feeds 16-bit words to the hash as little-endian bytes, a row's worth at a time.
void feed_words(XXH3_state_t* state, const uint16_t* words, uint64_t count) {
    // Holds 1024 words, one full VRAM row. Longer input goes in pieces, 2500 words as 1024, 1024
    // and 452, which does not change the digest.
    uint8_t staging[1024 * 2];
    while (count > 0) {
        const uint64_t n = count < 1024 ? count : 1024;
        for (uint64_t i = 0; i < n; ++i) {
            // Low byte first by shifting, so 0x1234 becomes 34 12 whatever the host's byte order.
            staging[i * 2] = uint8_t(words[i]);
            staging[i * 2 + 1] = uint8_t(words[i] >> 8);
        }
        XXH3_64bits_update(state, staging, size_t(n * 2));
        words += n;
        count -= n;
    }
}

// Any kind other than texpage prints as texupload, and any unknown mode below as C16, so the key
// must be validated first.
const char* kind_text(uint8_t kind) { return kind == duck_names::kTexPage ? "texpage" : "texupload"; }
const char* mode_text(uint8_t mode) {
    return mode == duck_names::kP4 ? "P4" : mode == duck_names::kP8 ? "P8" : "C16";
}

}  // namespace

namespace duck_names {

// Expects the leading dot and ignores ASCII case.
bool is_image_extension(std::string_view ext) {
    const std::string lower = tex_text::lower_ascii(ext);
    return lower == ".png" || lower == ".jpg" || lower == ".jpeg" || lower == ".webp";
}

// Decides whether a key describes a possible texture. Source width counts VRAM words, while
// offset_x and width count texels, hence the factor t.
bool key_valid(const DuckTextureKey& k) {
    if (k.kind > 1 || k.mode > 2 || k.semi_transparent > 1) return false;
    if (k.source_width < 1 || k.source_width > 1024 || k.source_height < 1 || k.source_height > 512) return false;
    if (k.width < 1 || k.height < 1) return false;
    const uint32_t t = texels_per_word(k.mode);
    // Offsets and widths must fall on whole words, so that dividing them by t in the matcher loses
    // nothing.
    if (k.offset_x % t != 0 || k.width % t != 0) return false;
    // A P4 source 16 words wide holds 64 texels: offset 32 with width 32 fits, offset 40 does not.
    // The 32-bit sums cannot wrap.
    if (uint32_t(k.source_width) * t < uint32_t(k.offset_x) + k.width) return false;
    if (uint32_t(k.source_height) < uint32_t(k.offset_y) + k.height) return false;
    if (k.kind == kTexPage) {
        if (uint32_t(k.offset_y) + k.height > 256 || uint32_t(k.offset_x) + k.width > 256) return false;
        // A page source is 256 texels square, so its width in words depends on the mode: 64 for P4
        // and 256 for C16.
        if (k.source_height != 256 || k.source_width != 256 / t) return false;
    }
    // Direct colour has no palette, and the matcher relies on the zero hash here.
    if (k.mode == kC16) return k.palette_hash == 0 && k.palette_min == 0 && k.palette_max == 0;
    if (k.palette_max < k.palette_min) return false;
    if (k.mode == kP4 && k.palette_max >= 16) return false;
    return true;
}

}  // namespace duck_names

extern "C" {

// Returns 1 and fills out, or returns 0 and leaves it untouched. The name must be a bare file
// name; an extension is optional.
int duck_texture_parse_name(const char* name, DuckTextureKey* out) {
    if (!name || !out) return 0;
    const std::string_view full(name);
    if (full.size() > duck_names::kMaxNameLength) return 0;
    if (full.find_first_of("/\\") != std::string_view::npos) return 0;
    std::string_view stem = full;
    if (const size_t last = full.rfind('.'); last != std::string_view::npos) {
        if (!duck_names::is_image_extension(full.substr(last))) return 0;
        // The extension is taken from the last dot but the stem ends at the first, so text between
        // them is ignored: "a.b.png" has the stem "a".
        stem = full.substr(0, full.find('.'));
    }
    std::vector<std::string_view> fields;
    for (size_t start = 0;;) {
        const size_t dash = stem.find('-', start);
        // Empty pieces are kept, so a doubled dash shifts the field count and the name fails.
        fields.push_back(stem.substr(start, dash == std::string_view::npos ? std::string_view::npos : dash - start));
        if (dash == std::string_view::npos) break;
        start = dash + 1;
    }
    if (fields.size() != 7 && fields.size() != 10) return 0;
    DuckTextureKey k{};
    if (fields[0] == "texupload") k.kind = duck_names::kTexUpload;
    else if (fields[0] == "texpage") k.kind = duck_names::kTexPage;
    else return 0;
    std::string_view mode = fields[1];
    // The size test requires something after ST, as in STP4.
    if (mode.size() > 2 && mode.substr(0, 2) == "ST") {
        k.semi_transparent = 1;
        mode.remove_prefix(2);
    }
    if (mode == "P4") k.mode = duck_names::kP4;
    else if (mode == "P8") k.mode = duck_names::kP8;
    else if (mode == "C16") k.mode = duck_names::kC16;
    else return 0;
    if (!parse_hex16(fields[2], k.hash)) return 0;
    const bool indexed = k.mode != duck_names::kC16;
    // Indexed modes have three extra fields: the palette hash, and the two ends of the palette
    // range.
    if (fields.size() != (indexed ? 10u : 7u)) return 0;
    // From here f steps through the fields in order. The palette hash comes before the source size
    // only in indexed names, so these reads must not be reordered.
    size_t f = 3;
    if (indexed && !parse_hex16(fields[f++], k.palette_hash)) return 0;
    if (!parse_size(fields[f++], k.source_width, k.source_height)) return 0;
    uint64_t ox, oy;
    if (!parse_decimal(fields[f++], 0xFFFF, ox) || !parse_decimal(fields[f++], 0xFFFF, oy)) return 0;
    k.offset_x = uint16_t(ox);
    k.offset_y = uint16_t(oy);
    if (!parse_size(fields[f++], k.width, k.height)) return 0;
    if (indexed) {
        const std::string_view pmin = fields[f++];
        uint64_t lo, hi;
        // The range is written like P0-15, which the dash split has already cut into "P0" and
        // "15"; only the first has the letter. Both are limited to 255 before narrowing to a byte.
        if (pmin.size() < 2 || pmin[0] != 'P' || !parse_decimal(pmin.substr(1), 0xFFFFFFFFu, lo) || lo > 255) return 0;
        if (!parse_decimal(fields[f++], 0xFFFFFFFFu, hi) || hi > 255) return 0;
        k.palette_min = uint8_t(lo);
        k.palette_max = uint8_t(hi);
    }
    if (!duck_names::key_valid(k)) return 0;
    *out = k;
    return 1;
}

// Writes the name without an extension. An invalid key or empty buffer returns 0 before anything
// is written.
int duck_texture_format_name(const DuckTextureKey* key, char* out, size_t size) {
    if (!key || !out || size == 0 || !duck_names::key_valid(*key)) return 0;
    const DuckTextureKey& k = *key;
    const char* st = k.semi_transparent ? "ST" : "";
    int n;
    if (k.mode != duck_names::kC16) {
        n = std::snprintf(out, size, "%s-%s%s-%016llX-%016llX-%ux%u-%u-%u-%ux%u-P%u-%u", kind_text(k.kind), st,
                          mode_text(k.mode), (unsigned long long)k.hash, (unsigned long long)k.palette_hash,
                          unsigned(k.source_width), unsigned(k.source_height), unsigned(k.offset_x),
                          unsigned(k.offset_y), unsigned(k.width), unsigned(k.height), unsigned(k.palette_min),
                          unsigned(k.palette_max));
    } else {
        n = std::snprintf(out, size, "%s-%s%s-%016llX-%ux%u-%u-%u-%ux%u", kind_text(k.kind), st, mode_text(k.mode),
                          (unsigned long long)k.hash, unsigned(k.source_width), unsigned(k.source_height),
                          unsigned(k.offset_x), unsigned(k.offset_y), unsigned(k.width), unsigned(k.height));
    }
    // snprintf's count leaves out the terminator, so n equal to size already means truncation. The
    // buffer then holds a cut-off name that must not be used.
    return n >= 0 && size_t(n) < size ? 1 : 0;
}

// Returns 0 for null or oversized input. A count of zero is valid and gives the digest of empty
// data.
uint64_t duck_texture_hash_words_le(const uint16_t* words, uint64_t count) {
    if (count > duck_names::kVramWords || (!words && count > 0)) return 0;
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    feed_words(&state, words, count);
    return XXH3_64bits_digest(&state);
}

uint64_t duck_texture_hash_rect(const uint16_t* vram, uint64_t vram_words, uint32_t x, uint32_t y, uint32_t w,
                                uint32_t h) {
    // Keeping 16 bits of each value means the sums in the bounds check below cannot wrap.
    x &= 0xFFFF;
    y &= 0xFFFF;
    w &= 0xFFFF;
    h &= 0xFFFF;
    if (!vram || vram_words < duck_names::kVramWords || w == 0 || h == 0 || x + w > 1024 || y + h > 512) return 0;
    XXH3_state_t state;
    XXH3_64bits_reset(&state);
    // Rows are 1024 words apart in VRAM but are hashed as one stream, with nothing marking where a
    // row ends.
    for (uint32_t r = 0; r < h; ++r) feed_words(&state, vram + size_t(y + r) * 1024 + x, w);
    return XXH3_64bits_digest(&state);
}

}  // extern "C"
