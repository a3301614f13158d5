#pragma once
// Small text helpers shared by the texture-pack readers (file names, index and
// option files): ASCII case folding and whole-field number parsing.
#include <cstdint>
#include <string>
#include <string_view>

namespace tex_text {

inline std::string lower_ascii(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

// Decimal digits only, the whole field, at most `limit`.
inline bool parse_decimal(std::string_view s, uint64_t limit, uint64_t& out) {
    if (s.empty() || s.size() > 20) return false;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + uint64_t(c - '0');
        if (v > limit) return false;
    }
    out = v;
    return true;
}

// 1 to max_digits hexadecimal digits in either case, the whole field.
inline bool parse_hex(std::string_view s, size_t min_digits, size_t max_digits, uint64_t& out) {
    if (s.size() < min_digits || s.size() > max_digits) return false;
    uint64_t v = 0;
    for (char c : s) {
        uint64_t d;
        if (c >= '0' && c <= '9') d = uint64_t(c - '0');
        else if (c >= 'a' && c <= 'f') d = uint64_t(c - 'a' + 10);
        else if (c >= 'A' && c <= 'F') d = uint64_t(c - 'A' + 10);
        else return false;
        v = v << 4 | d;
    }
    out = v;
    return true;
}

}  // namespace tex_text
