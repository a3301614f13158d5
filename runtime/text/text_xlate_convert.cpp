// Translated text as the game's fullwidth Shift-JIS codes.
#include "runtime/text/text_xlate_internal.h"

namespace text_xlate {

// Converts UTF-8 translations to fullwidth Shift-JIS one code point at a time, and checks source
// strings for stray control bytes. Decoding never fails: a byte that starts no complete sequence
// of up to three bytes becomes a space, so a four-byte character turns into four. Each code point
// is then folded to ASCII and looked up, with a fullwidth space for whatever has no code.
std::vector<uint32_t> utf8_lenient(std::string_view text)
{
    std::vector<uint32_t> out;
    const size_t n = text.size();
    for (size_t i = 0; i < n;) {
        const uint8_t b = uint8_t(text[i]);
        if (b < 0x80) {
            out.push_back(b);
            i += 1;
        } else if (b >= 0xC0 && b <= 0xDF && i + 1 < n) {
            out.push_back(uint32_t(b & 0x1F) << 6 | (uint8_t(text[i + 1]) & 0x3F));
            i += 2;
        } else if (b >= 0xE0 && b <= 0xEF && i + 2 < n) {
            out.push_back(uint32_t(b & 0x0F) << 12 | uint32_t(uint8_t(text[i + 1]) & 0x3F) << 6 |
                          (uint8_t(text[i + 2]) & 0x3F));
            i += 3;
        } else {
            out.push_back(0x20);
            i += 1;
        }
    }
    return out;
}

uint16_t fw_sjis_for_ascii(uint32_t c)
{
    // Capitals and small letters need different offsets because their Shift-JIS runs are not
    // adjacent: Z gives 0x8279, while a gives 0x8281.
    if ((c >= 0x30 && c <= 0x39) || (c >= 0x41 && c <= 0x5A)) return uint16_t(c + 0x821F);
    if (c >= 0x61 && c <= 0x7A) return uint16_t(c + 0x8220);
    switch (c) {
        case '!': return 0x8149;
        case '"': return 0x8168;
        case '$': return 0x8190;
        case '%': return 0x8193;
        case '&': return 0x8195;
        case '\'': return 0x8166;
        case '(': return 0x8169;
        case ')': return 0x816A;
        case '*': return 0x8196;
        case '+': return 0x817B;
        case ',': return 0x8143;
        case '-': return 0x817C;
        case '.': return 0x8144;
        case '/': return 0x815E;
        case ':': return 0x8146;
        case ';': return 0x8147;
        case '<': return 0x8183;
        case '=': return 0x8181;
        case '>': return 0x8184;
        case '?': return 0x8148;
        case '@': return 0x8197;
        case '[': return 0x816D;
        case ']': return 0x816E;
        case '_': return 0x8151;
        default: return 0x8140;
    }
}

// Fullwidth forms are folded to ASCII first, so U+FF21 becomes 0x41 and then 0x8260, the same code
// as a plain A.
uint16_t fullwidth_code(uint32_t c)
{
    if (c >= 0xFF01 && c <= 0xFF5E) c -= 0xFEE0;
    else if (c == 0x3000) c = 0x20;
    if (c > 0x7E) c = 0x20;
    return fw_sjis_for_ascii(c);
}

// Valid pairs are skipped whole. Of the single bytes below 0x20 only 0x0A and 0x10 are accepted;
// an empty string passes.
bool sj_clean_text(const uint8_t* b, size_t n)
{
    for (size_t i = 0; i < n;) {
        if (i + 1 < n && sj_lead(b[i]) && sj_trail(b[i + 1])) {
            i += 2;
            continue;
        }
        if (b[i] != 0x0A && b[i] != 0x10 && b[i] < 0x20) return false;
        ++i;
    }
    return true;
}

}  // namespace text_xlate
