#pragma once
// Files the program finds next to its executable or in the folders above it.
#include <filesystem>
#include <string>

namespace host {

// The folder holding the executable (APPIMAGE's folder when that is set).
std::filesystem::path exe_dir_from_argv(const char* argv0);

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

}  // namespace host
