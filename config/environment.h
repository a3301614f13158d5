#pragma once
// Reading environment switches.
#include <cstdint>

namespace LumivaneV4 {

// On when set, non-empty and not beginning with the digit 0.
bool env_switch_on(const char* name);

// Set at all, even to an empty text.
bool env_is_set(const char* name);

// The variable's text when set and non-empty, else null.
const char* env_text(const char* name);

// The variable as an unsigned number of any base ("0x" hex, leading 0 octal),
// cut to 32 bits, when set and non-empty; else the default.
uint32_t env_u32_or(const char* name, uint32_t fallback);

}  // namespace LumivaneV4
