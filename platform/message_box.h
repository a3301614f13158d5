#pragma once

namespace platform {
// A blocking warning box without a parent window; false when none could be shown.
bool show_warning_box(const char* title, const char* text);
}  // namespace platform
