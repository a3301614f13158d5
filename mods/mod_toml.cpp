/*
 * Reads TOML files in steps that each narrow what the next one sees: a bounded read, then the
 * guard on size, UTF-8 and nesting, and only then the TOML library. mod_toml_parse_file() runs the
 * whole chain and throws on failure, while mod_toml_guard() checks text already in memory and
 * returns the reason as a string. The key helpers work on the parsed table and sort its keys, so
 * that messages do not depend on the table's own order.
 */
#include "mods/mod_toml.h"

#include <algorithm>
#include <cstdio>
#include <sstream>

#include "platform/file_read.h"

namespace LumivaneV4 {

namespace {

// Offset of the first byte that is not part of well-formed UTF-8, or npos.
size_t first_invalid_utf8(std::string_view s)
{
    size_t i = 0;
    while (i < s.size()) {
        const unsigned char c = (unsigned char)s[i];
        if (c < 0x80) {
            ++i;
            continue;
        }
        size_t n;
        uint32_t cp;
        if ((c & 0xE0) == 0xC0) {
            n = 1;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            n = 2;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            n = 3;
            cp = c & 0x07;
        } else {
            return i;
        }
        // i + n is the index of the last continuation byte. A lone 0xC3 at the end gives 0 + 1 >=
        // 1 and is refused before the loop reads past the text.
        if (i + n >= s.size()) return i;
        for (size_t k = 1; k <= n; ++k) {
            const unsigned char cc = (unsigned char)s[i + k];
            if ((cc & 0xC0) != 0x80) return i;
            cp = (cp << 6) | (cc & 0x3F);
        }
        // Indexed by the number of continuation bytes, this refuses overlong forms: C0 AF decodes
        // to 0x2F, which is below the 0x80 a two-byte form must reach. Surrogates and values above
        // 0x10FFFF go as well.
        static constexpr uint32_t kMin[4] = {0, 0x80, 0x800, 0x10000};
        if (cp < kMin[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return i;
        i += n + 1;
    }
    return std::string_view::npos;
}

// Deepest nesting of arrays, inline tables and table headers outside strings
// and comments; stops counting once `limit` is passed.
int nesting_depth(std::string_view s, int limit)
{
    int depth = 0, deepest = 0;
    size_t i = 0;
    // compare() shortens its range at the end of the text, so a tail of one or two bytes is simply
    // unequal. `at` must not exceed the size.
    auto starts = [&](size_t at, const char* t) { return s.compare(at, std::char_traits<char>::length(t), t) == 0; };
    while (i < s.size() && deepest <= limit) {
        const char c = s[i];
        if (c == '#') {
            while (i < s.size() && s[i] != '\n') ++i;
        } else if (starts(i, "\"\"\"") || starts(i, "'''")) {
            const char* close = c == '"' ? "\"\"\"" : "'''";
            // Only double-quoted strings have escapes, so only there does a backslash take the
            // next byte with it. An unclosed string pushes `i` past the end, which the loop
            // conditions allow for.
            i += 3;
            while (i < s.size() && !starts(i, close)) i += (c == '"' && s[i] == '\\') ? 2 : 1;
            i += 3;
            // A closing run may carry up to two more quotes that belong to the text.
            while (i < s.size() && s[i] == c) ++i;
        } else if (c == '"' || c == '\'') {
            // A newline also ends a one-line string, so a missing quote cannot hide the brackets
            // on later lines.
            ++i;
            while (i < s.size() && s[i] != c && s[i] != '\n') i += (c == '"' && s[i] == '\\') ? 2 : 1;
            ++i;
        } else {
            if (c == '[' || c == '{') deepest = std::max(deepest, ++depth);
            // Stray closers stop at 0; a negative depth would let later openers go uncounted.
            if ((c == ']' || c == '}') && depth > 0) --depth;
            ++i;
        }
    }
    return deepest;
}

}  // namespace

std::string mod_toml_guard(std::string_view text)
{
    if (text.size() > kModTomlSizeLimit) return "file is larger than 16 MiB";
    const size_t bad = first_invalid_utf8(text);
    if (bad != std::string_view::npos) return "invalid UTF-8 at byte " + std::to_string(bad);
    if (nesting_depth(text, kModTomlDepthLimit) > kModTomlDepthLimit)
        return "arrays or tables nested deeper than " + std::to_string(kModTomlDepthLimit) + " levels";
    return {};
}

toml::value mod_toml_parse_file(const std::filesystem::path& path)
{
    // Bounded and non-blocking: a FIFO or device in a manifest's place is refused, not waited on.
    std::string text, error;
    // mod_fail() does not return, so the failing cases need no break.
    switch (psx::read_file_bounded(path, kModTomlSizeLimit, text, &error)) {
    case psx::FileReadStatus::Ok: break;
    case psx::FileReadStatus::Missing: mod_fail("cannot open " + path.string());
    case psx::FileReadStatus::TooLarge: mod_fail("file is larger than 16 MiB");
    default: mod_fail(error);
    }
    const std::string refusal = mod_toml_guard(text);
    if (!refusal.empty()) mod_fail(refusal);
    std::istringstream in(text);
    return toml::parse(in, path.string());
}

namespace mod_toml {

std::vector<std::string> sorted_keys(const toml::value& table)
{
    std::vector<std::string> keys;
    for (const auto& [key, value] : table.as_table()) keys.push_back(key);
    std::sort(keys.begin(), keys.end());
    return keys;
}

std::string first_unknown_key(const toml::value& table, std::initializer_list<const char*> allowed)
{
    for (const std::string& key : sorted_keys(table))
        if (std::none_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; })) return key;
    return {};
}

}  // namespace mod_toml

}  // namespace LumivaneV4
