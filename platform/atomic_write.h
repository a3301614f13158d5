#pragma once
// Replaces a file so that a reader never sees it half written: the content goes
// to a temporary sibling that is then renamed over the target.
#include <filesystem>
#include <span>
#include <string>
#include <string_view>

namespace psx {

// True when the target now holds exactly the content; otherwise false with a
// one-line reason in *error (when given: "destination has no filename",
// "temporary write failed", or the system's message for a failed rename) and
// the old target untouched.
bool atomic_write_file(const std::filesystem::path& target, std::string_view content, std::string* error);

struct AtomicWriteOptions {
    // Force the data to the disk before the rename, so that even a power loss
    // leaves either the old or the new file.
    bool sync = false;
    // The mode of a file that did not exist (less the process's umask); a
    // replaced file keeps its own.
    unsigned mode = 0644;
    // Refuse (and leave it alone) when the target already exists.
    bool no_replace = false;
    // A target that is a symbolic link is written through: the file the link
    // names is replaced, in that file's own folder, and the link stays.
    bool follow_link = false;
    // A target nobody may write to (the player made it read-only) is left
    // alone and the write refused with "the file is read-only".
    bool keep_read_only = false;
};

// The pieces are written one after another, as one file.
bool atomic_write_file(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                       const AtomicWriteOptions& options, std::string* error);

// For crash reports: writes the file through "<target>.crash-tmp", created
// new (a link or file planted under that name is removed, never followed),
// then renamed over the target. Only open, write, close, unlink and rename,
// so a crash signal handler may call it. False when the file was not written.
bool crash_write_file(const char* target, const char* data, size_t size);

// Which step failed, for a caller that names each step in its own words.
struct AtomicWriteFailure {
    enum class Step { None, Create, Write, Replace };
    Step step = Step::None;
    std::string temporary;  // the temporary's path (the last name tried when none could be made)
    std::string system;     // the system's text for the error
};
bool atomic_write_file(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                       const AtomicWriteOptions& options, std::string* error, AtomicWriteFailure* failure);

// Removes the temporaries that writers killed part-way left in the folder:
// names of this helper's pattern whose process is gone. Returns how many.
size_t atomic_write_clean_stale(const std::filesystem::path& folder);

}  // namespace psx
