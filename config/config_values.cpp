/*
 * Turns configuration text into values: hexadecimal numbers, output stems and lower-case copies,
 * each returned without shared state.
 */
#include "config/config_values.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>

#include <fmt/format.h>

namespace LumivaneV4 {

uint64_t parse_hex(const std::string& text, const std::string& field)
{
    const char* begin = text.c_str();
    char* end = nullptr;
    // strtoull leaves errno alone on success, so an ERANGE left by an earlier call would be
    // mistaken for an overflow here.
    errno = 0;
    const unsigned long long value = std::strtoull(begin, &end, 16);
    const char* problem = nullptr;
    if (end == begin)
        problem = "no hexadecimal digits";
    else if (errno == ERANGE)
        problem = "value does not fit in 64 bits";
    if (problem)
        throw std::runtime_error(
            fmt::format("config field '{}': expected hex string, got '{}' ({})", field, text, problem));
    return value;
}

std::string derive_out_stem(const std::string& name)
{
    if (name.size() >= 4) {
        const std::string tail = lower_ascii(std::string_view(name).substr(name.size() - 4));
        // Only the comparison is lower-cased: "Game.EXE" gives "Game", and ".bin" alone gives an
        // empty stem.
        if (tail == ".bin" || tail == ".exe") return name.substr(0, name.size() - 4);
    }
    return name;
}

std::string lower_ascii(std::string_view text)
{
    std::string out(text);
    // Explicit ranges keep the result independent of the C locale.
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    return out;
}

}  // namespace LumivaneV4
