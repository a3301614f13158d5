#pragma once
// Replaces a file so that a reader never sees it half written: the content goes
// to a temporary sibling that is then renamed over the target.
#include <filesystem>
#include <string>
#include <string_view>

namespace psx {

// True when the target now holds exactly the content; otherwise false with a
// one-line reason in *error (when given) and the old target untouched.
bool atomic_write_file(const std::filesystem::path& target, std::string_view content, std::string* error);

}  // namespace psx
