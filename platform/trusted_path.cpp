#include "platform/trusted_path.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace psx {

namespace {

// One component's verdict; sets *why when it fails.
bool component_ok(const std::string& path, const struct stat& st, uid_t player, std::string* why)
{
    if (st.st_uid != player && st.st_uid != 0) {
        if (why) *why = path + " belongs to another user (uid " + std::to_string(st.st_uid) + ")";
        return false;
    }
    if (st.st_mode & S_IWOTH) {
        if (why) *why = path + " is writable by every user";
        return false;
    }
    return true;
}

std::string parent_folder(const std::string& path)
{
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

bool path_is_trusted(const std::filesystem::path& path, std::string* why)
{
    char* resolved = ::realpath(path.c_str(), nullptr);
    if (!resolved) {
        if (why) *why = path.string() + " cannot be resolved: " + std::strerror(errno);
        return false;
    }
    std::string at = resolved;
    std::free(resolved);
    const uid_t player = ::geteuid();
    struct stat st {};
    if (::stat(at.c_str(), &st) != 0) {
        if (why) *why = at + " cannot be examined: " + std::strerror(errno);
        return false;
    }
    if (!component_ok(at, st, player, why)) return false;
    // A folder of the player's own ends the walk at once; a file is judged by
    // the folders that hold it too, since whoever may write there may swap it.
    if (S_ISDIR(st.st_mode) && st.st_uid == player) return true;
    while (at != "/") {
        at = parent_folder(at);
        if (::stat(at.c_str(), &st) != 0) {
            if (why) *why = at + " cannot be examined: " + std::strerror(errno);
            return false;
        }
        if (!component_ok(at, st, player, why)) return false;
        if (st.st_uid == player) return true;
    }
    return true;
}

bool path_is_trusted_or_note(const std::filesystem::path& path, const char* what)
{
    std::string why;
    if (path_is_trusted(path, &why)) return true;
    std::fprintf(stderr, "lumivane: ignoring %s %s: %s\n", what, path.c_str(), why.c_str());
    return false;
}

}  // namespace psx
