#pragma once
// UTF-8 well-formedness: no overlong forms, no surrogates, nothing past U+10FFFF.
#include <cstddef>
#include <string_view>

namespace psx {

// Length of the well-formed UTF-8 sequence at p (1 to 4), 0 when the bytes are not one.
inline size_t utf8_sequence(const unsigned char* p, size_t left)
{
    if (left == 0) return 0;
    const unsigned char lead = p[0];
    if (lead < 0x80) return 1;
    size_t n = 0;
    unsigned char lo = 0x80, hi = 0xBF;
    if (lead >= 0xC2 && lead <= 0xDF) n = 2;
    else if (lead >= 0xE0 && lead <= 0xEF) {
        n = 3;
        if (lead == 0xE0) lo = 0xA0;
        if (lead == 0xED) hi = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        n = 4;
        if (lead == 0xF0) lo = 0x90;
        if (lead == 0xF4) hi = 0x8F;
    }
    if (n == 0 || n > left) return 0;
    if (p[1] < lo || p[1] > hi) return 0;
    for (size_t i = 2; i < n; ++i)
        if (p[i] < 0x80 || p[i] > 0xBF) return 0;
    return n;
}

// The offset of the first byte that starts no valid sequence; text.size() when all is valid.
inline size_t utf8_invalid_offset(std::string_view text)
{
    const auto* p = reinterpret_cast<const unsigned char*>(text.data());
    size_t at = 0;
    while (at < text.size()) {
        const size_t n = utf8_sequence(p + at, text.size() - at);
        if (n == 0) return at;
        at += n;
    }
    return text.size();
}

inline bool utf8_valid(std::string_view text) { return utf8_invalid_offset(text) == text.size(); }

}  // namespace psx
