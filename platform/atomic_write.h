#pragma once
// Replaces a file so that a reader never sees it half written: the content goes
// to a temporary sibling that is then renamed over the target.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace psx {

// True when the target now holds exactly the content; otherwise false with a
// one-line reason in *error (when given) and the old target untouched.
bool atomic_write_file(const std::filesystem::path& target, std::string_view content, std::string* error);

struct AtomicWriteOptions {
    // Force the data to the disk before the rename, so that even a power loss
    // leaves either the old or the new file.
    bool sync = false;
    // Temporaries named "<target>.tmp.<pid>.<n>" and created exclusively (up to
    // 32 names tried), instead of the one "<target>.<pid>.tmp" that is reused.
    bool unique_temporary = false;
    unsigned mode = 0644;
};

// The pieces are written one after another, as one file.
bool atomic_write_file(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                       const AtomicWriteOptions& options, std::string* error);

}  // namespace psx
