/*
 * Locates files relative to the running program. exe_dir_from_argv supplies the base folder, on
 * which the sidecar and anchor functions build paths and from which resolve_existing_runtime_path
 * climbs. That climb is limited by depth, project markers and ownership, whereas find_upward goes
 * from a given start as far as the filesystem root. Lookups that find nothing return an empty
 * path.
 */
#include "launcher/runtime_paths.h"

#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>

#include "config/config_paths.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

fs::path host_absolute(const fs::path& p, std::error_code& ec)
{
    if (p.has_root_directory()) {
        ec.clear();
        return p;
    }
    return fs::absolute(p, ec);
}

}  // namespace LumivaneV4

namespace launcher {

namespace {

// Same bound as the project-root search of the game description.
constexpr int kMaxUpwardFolders = 8;

bool owned_by_us_or_root(const struct stat& st)
{
    return st.st_uid == 0 || st.st_uid == geteuid();
}

// Owned by us or root and not writable by everybody: nobody else can have put
// a file there.
bool trusted_entry(const fs::path& p)
{
    struct stat st {};
    // A path that cannot be examined counts as untrusted.
    if (::stat(p.c_str(), &st) != 0) return false;
    return owned_by_us_or_root(st) && (st.st_mode & S_IWOTH) == 0;
}

bool exists_quietly(const fs::path& p)
{
    // symlink_status does not follow the link, so a dangling link counts as present. Errors go to
    // ec instead of being thrown.
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

bool marks_project(const fs::path& dir)
{
    for (const char* marker : {".git", ".gitignore", "CMakeLists.txt"})
        if (exists_quietly(dir / marker)) return true;
    return exists_quietly(dir / "licenses" / "lumivane-LICENSE");
}

}  // namespace

fs::path exe_dir_from_argv(const char* argv0)
{
    std::error_code ec;
    fs::path dir;
    // A program started from a single-file image lives where the image file lies,
    // not at the image's temporary mount point.
    if (const char* appimage = std::getenv("APPIMAGE"); appimage && appimage[0]) {
        const fs::path abs = LumivaneV4::host_absolute(appimage, ec);
        if (!ec) dir = abs.parent_path();
    }
    // argv0 is consulted only when APPIMAGE is unset, empty or could not be made absolute.
    if (dir.empty() && argv0 && argv0[0]) {
        const fs::path abs = LumivaneV4::host_absolute(argv0, ec);
        if (!ec) dir = abs.parent_path();
    }
    return dir.empty() ? fs::path(".") : dir;
}

fs::path exe_file_from_argv(const char* argv0)
{
    if (!argv0 || !argv0[0]) return {};
    std::error_code ec;
    return LumivaneV4::host_absolute(argv0, ec);
}

fs::path find_upward(const fs::path& start, const fs::path& rel)
{
    std::error_code ec;
    fs::path dir = LumivaneV4::host_absolute(start, ec);
    if (ec) dir = fs::current_path(ec);
    // A start that is not an existing folder is taken as a file name, and the search begins in its
    // parent.
    if (!fs::is_directory(dir, ec)) dir = dir.parent_path();
    for (;;) {
        if (exists_quietly(dir / rel)) return dir;
        const fs::path parent = dir.parent_path();
        // The root is its own parent, which ends the walk.
        if (parent.empty() || parent == dir) return {};
        dir = parent;
    }
}

fs::path resolve_existing_runtime_path(const std::string& name, const char* argv0)
{
    if (name.empty()) return {};
    const fs::path p(name);
    // An absolute name is not searched for; it only has to exist.
    if (p.is_absolute()) return exists_quietly(p) ? p : fs::path{};
    fs::path dir = exe_dir_from_argv(argv0);
    for (int looked = 0; looked < kMaxUpwardFolders; ++looked) {
        // Checked before looking inside. It also ends a walk that began at ".", whose parent is an
        // empty path that stat rejects.
        if (!trusted_entry(dir)) break;
        const fs::path candidate = dir / p;
        // The first hit settles the search: an untrusted one gives an empty result instead of
        // letting a folder higher up answer.
        if (exists_quietly(candidate)) return trusted_entry(candidate) ? candidate : fs::path{};
        // Comes after the lookup, so the project folder itself is still searched but nothing above
        // it.
        if (marks_project(dir)) break;
        const fs::path parent = dir.parent_path();
        if (parent == dir) break;
        dir = parent;
    }
    return {};
}

fs::path sidecar_cfg_path(const char* argv0, const std::string& name)
{
    return exe_dir_from_argv(argv0) / name;
}

fs::path anchor_on_exe_dir(const char* argv0, const fs::path& p)
{
    if (p.empty()) return p;
    return LumivaneV4::host_resolve(exe_dir_from_argv(argv0), p.string());
}

fs::path anchor_card_path(const char* argv0, const fs::path& p)
{
    if (p.empty() || p.has_root_directory()) return p;
    // Folds "." and ".." as text alone, without following links.
    return anchor_on_exe_dir(argv0, p).lexically_normal();
}

}  // namespace launcher
