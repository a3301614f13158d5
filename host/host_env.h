#pragma once
// Start-up environment switches.

namespace host {

// On when set, non-empty and not beginning with the digit 0.
bool env_switch_on(const char* name);

// Set at all, even to an empty text.
bool env_is_set(const char* name);

// The variable's text when set and non-empty, else null.
const char* env_text(const char* name);

}  // namespace host
