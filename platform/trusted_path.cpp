#include "platform/trusted_path.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "platform/file_read.h"

namespace psx {

namespace {

// The group the system made for the player alone (named after the player,
// listing no one else): its members can write nothing the player could not.
bool players_private_group(gid_t gid, uid_t player)
{
    if (gid != ::getegid()) return false;
    std::vector<char> scratch(16384);
    passwd pw{};
    passwd* user = nullptr;
    if (::getpwuid_r(player, &pw, scratch.data(), scratch.size() / 2, &user) != 0 || !user) return false;
    group gr{};
    group* found = nullptr;
    char* const rest = scratch.data() + scratch.size() / 2;
    if (::getgrgid_r(gid, &gr, rest, scratch.size() / 2, &found) != 0 || !found) return false;
    if (std::strcmp(found->gr_name, user->pw_name) != 0) return false;
    for (char** member = found->gr_mem; member && *member; ++member)
        if (std::strcmp(*member, user->pw_name) != 0) return false;
    return true;
}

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
    if ((st.st_mode & S_IWGRP) && !players_private_group(st.st_gid, player)) {
        if (why) *why = path + " is writable by the users of its group (gid " + std::to_string(st.st_gid) + ")";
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

// The folders above a file or folder the test already passed: whoever may
// write in one of them may swap what it holds. A folder of the player's own
// ends the walk.
bool folders_above_trusted(std::string at, uid_t player, std::string* why)
{
    struct stat st {};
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

std::string resolved(const std::filesystem::path& path, std::string* why)
{
    char* r = ::realpath(path.c_str(), nullptr);
    if (!r) {
        if (why) *why = path.string() + " cannot be resolved: " + std::strerror(errno);
        return {};
    }
    std::string out = r;
    std::free(r);
    return out;
}

void note(const std::filesystem::path& path, const char* what, const std::string& why)
{
    std::fprintf(stderr, "lumivane: ignoring %s %s: %s\n", what, path.c_str(), why.c_str());
}

}  // namespace

bool path_is_trusted(const std::filesystem::path& path, std::string* why)
{
    const std::string at = resolved(path, why);
    if (at.empty()) return false;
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
    return folders_above_trusted(at, player, why);
}

bool path_is_trusted_or_note(const std::filesystem::path& path, const char* what)
{
    std::string why;
    if (path_is_trusted(path, &why)) return true;
    note(path, what, why);
    return false;
}

bool opened_file_is_trusted(int fd, const std::filesystem::path& path, std::string* why)
{
    const uid_t player = ::geteuid();
    struct stat opened {}, named {};
    if (::fstat(fd, &opened) != 0) {
        if (why) *why = path.string() + " cannot be examined: " + std::strerror(errno);
        return false;
    }
    // The folders are found through the name, so the name must still lead
    // to the file that was opened.
    const std::string at = resolved(path, why);
    if (at.empty()) return false;
    if (::stat(at.c_str(), &named) != 0 || named.st_dev != opened.st_dev || named.st_ino != opened.st_ino) {
        if (why) *why = path.string() + " was replaced while it was being opened";
        return false;
    }
    return component_ok(at, opened, player, why) && folders_above_trusted(at, player, why);
}

int open_trusted_file(const std::filesystem::path& path, std::string* why)
{
    const int fd = open_file_for_reading(path, false, why);
    if (fd < 0) return -1;
    if (!opened_file_is_trusted(fd, path, why)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

bool read_trusted_file_or_note(const std::filesystem::path& path, const char* what, uint64_t max_bytes,
                               std::string& out)
{
    out.clear();
    std::string why;
    const int fd = open_trusted_file(path, &why);
    const bool ok = fd >= 0 && read_open_file_bounded(fd, path, max_bytes, out, &why) == FileReadStatus::Ok;
    if (fd >= 0) ::close(fd);
    if (!ok) note(path, what, why);
    return ok;
}

bool links_are_trusted(const std::filesystem::path& path, std::string* why, std::filesystem::path* destination)
{
    const uid_t player = ::geteuid();
    std::filesystem::path at = path;
    for (int hops = 0; hops < 40; ++hops) {
        struct stat link {}, folder {};
        if (::lstat(at.c_str(), &link) != 0 || !S_ISLNK(link.st_mode)) {
            if (destination) *destination = at;
            return true;
        }
        if (link.st_uid != player && link.st_uid != 0) {
            if (why) *why = at.string() + " is a link of another user (uid " + std::to_string(link.st_uid) + ")";
            return false;
        }
        const std::filesystem::path holder = at.has_parent_path() ? at.parent_path() : std::filesystem::path(".");
        if (::stat(holder.c_str(), &folder) != 0) {
            if (why) *why = holder.string() + " cannot be examined: " + std::strerror(errno);
            return false;
        }
        if (!component_ok(holder.string(), folder, player, why)) {
            if (why) *why = at.string() + " is a link in a folder others could have put it in: " + *why;
            return false;
        }
        std::error_code ec;
        const std::filesystem::path next = std::filesystem::read_symlink(at, ec);
        if (ec) {
            if (why) *why = at.string() + " cannot be read: " + ec.message();
            return false;
        }
        at = next.is_absolute() ? next : holder / next;
    }
    // Links that never end are the player's own: following them fails on its own.
    if (destination) destination->clear();
    return true;
}

bool file_is_trusted_or_note(const std::filesystem::path& path, const char* what)
{
    std::string why;
    const int fd = open_trusted_file(path, &why);
    if (fd < 0) {
        note(path, what, why);
        return false;
    }
    ::close(fd);
    return true;
}

}  // namespace psx
