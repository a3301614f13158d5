#pragma once
// Files the program finds next to its executable or in the folders above it.
#include <filesystem>
#include <string>

namespace LumivaneV4 {
// A rooted path unchanged (error cleared), else the platform's absolute form.
std::filesystem::path host_absolute(const std::filesystem::path& p, std::error_code& ec);
}  // namespace LumivaneV4

namespace launcher {

// The folder holding the executable (APPIMAGE's folder when that is set);
// "." when neither names one.
std::filesystem::path exe_dir_from_argv(const char* argv0);

// The absolute path of argv[0], or empty.
std::filesystem::path exe_file_from_argv(const char* argv0);

// The nearest folder, from `start` (its folder when it names a file) upward to
// the root, that holds `rel`; empty when none.
std::filesystem::path find_upward(const std::filesystem::path& start, const std::filesystem::path& rel);

// A name looked for beside the executable, then in the folders above it. The
// walk ends after a folder that marks a project (".git", ".gitignore",
// "CMakeLists.txt" or "licenses/lumivane-LICENSE"), and it never looks into a
// folder that other users may write to (such as /tmp) or one owned by another
// user, nor takes a file from such a place: files found there can steer what
// the program reads and builds. Empty when not found.
std::filesystem::path resolve_existing_runtime_path(const std::string& name, const char* argv0);

// The executable's folder joined with a file name.
std::filesystem::path sidecar_cfg_path(const char* argv0, const std::string& name);

// An empty path unchanged, else the path resolved against the executable's folder.
std::filesystem::path anchor_on_exe_dir(const char* argv0, const std::filesystem::path& p);

// A relative memory-card path anchored on the executable's folder and folded
// lexically; empty and rooted paths unchanged.
std::filesystem::path anchor_card_path(const char* argv0, const std::filesystem::path& p);

}  // namespace launcher
