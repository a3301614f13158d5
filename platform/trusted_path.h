#pragma once
// Files and folders the program finds by searching (a project above the
// working folder, an environment file, a regional catalog) are used only when
// no other local user could have put them there or can change them now.
#include <filesystem>
#include <string>

namespace psx {

// True when the path (after following links) and every folder above it, up to
// and including the first folder the player owns, belong to the player or to
// root and are not writable by other users. Otherwise false, and *why (when
// given) says which file or folder failed and how, in one line.
bool path_is_trusted(const std::filesystem::path& path, std::string* why);

// The same test, printing "lumivane: ignoring <what> <path>: <why>" on
// standard error when it fails.
bool path_is_trusted_or_note(const std::filesystem::path& path, const char* what);

}  // namespace psx
