#pragma once
// Files and folders the program finds by searching (a project above the
// working folder, an environment file, a regional catalog) are used only when
// no other local user could have put them there or can change them now.
#include <cstdint>
#include <filesystem>
#include <string>

namespace psx {

// True when the path (after following links) and every folder above it, up to
// and including the first folder the player owns, belong to the player or to
// root and are not writable by other users: not by every user, and not by a
// group other than the player's own private one. Otherwise false, and *why
// (when given) says which file or folder failed and how, in one line.
bool path_is_trusted(const std::filesystem::path& path, std::string* why);

// The same test, printing "lumivane: ignoring <what> <path>: <why>" on
// standard error when it fails.
bool path_is_trusted_or_note(const std::filesystem::path& path, const char* what);

// Opens a regular file for reading once and judges what was opened: the open
// file itself and the folders that hold it, by the test above. A file another
// user swaps in between the look and the read is therefore never the one
// read. The descriptor, or -1 with the reason in *why.
int open_trusted_file(const std::filesystem::path& path, std::string* why);

// The judgement of open_trusted_file on a descriptor already open on the file
// found under path: the name must still lead to that very file, and the file
// and the folders above it must pass the test above. False with *why when not;
// the descriptor stays open either way.
bool opened_file_is_trusted(int fd, const std::filesystem::path& path, std::string* why);

// A whole trusted file of at most max_bytes, read from that one descriptor;
// on failure prints "lumivane: ignoring <what> <path>: <why>".
bool read_trusted_file_or_note(const std::filesystem::path& path, const char* what, uint64_t max_bytes,
                               std::string& out);

// The test on the open file alone, printing as above when it fails.
bool file_is_trusted_or_note(const std::filesystem::path& path, const char* what);

// Whether a symbolic link may be followed to write through it: the link
// belongs to the player or to root, and the folder holding it to the player or
// root and not writable by other users, so nobody else can have planted or
// turned it. Each link of a chain counts; a path that is no link passes. The
// file the chain ends at goes to *destination: writing there, rather than
// following the name again, follows no link planted after the look; a chain
// that never ends leaves it empty.
bool links_are_trusted(const std::filesystem::path& path, std::string* why,
                       std::filesystem::path* destination = nullptr);

}  // namespace psx
