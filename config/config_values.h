#pragma once
// Small readers shared by every configuration file of the game.
#include <cstdint>
#include <string>
#include <string_view>

namespace LumivaneV4 {

// Hexadecimal text ("0x80010000", "80010000", " 8001zz") as an unsigned 64-bit
// value; throws std::runtime_error naming the field when no digit can be read
// or the value does not fit.
uint64_t parse_hex(const std::string& text, const std::string& field);

// Output stem of an executable's file name: a final ".bin" or ".exe" (any
// letter case) is dropped.
std::string derive_out_stem(const std::string& file_name);

// ASCII A-Z to a-z, other bytes unchanged.
std::string lower_ascii(std::string_view text);

}  // namespace LumivaneV4
