/*
 * Anchors relative paths: one function climbs from a description file to pick a project folder,
 * the other joins a text to such a folder, and neither changes anything on disk.
 */
#include "config/config_paths.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

constexpr int kProjectRootDepth = 8;

// Any kind of entry counts; failures other than absence propagate.
bool entry_exists(const fs::path& p)
{
    return fs::exists(fs::symlink_status(p));
}

}  // namespace

fs::path find_project_root(const fs::path& file)
{
    // A bare "game.toml" has an empty parent path, so it is made absolute first to give the climb
    // real folders.
    const fs::path start = (file.has_root_directory() ? file : fs::absolute(file)).parent_path();
    if (entry_exists(start / "licenses" / "lumivane-LICENSE")) return start;
    fs::path dir = start;
    for (int looked = 0; looked < kProjectRootDepth; ++looked) {
        for (const char* marker : {".gitignore", ".git", "CMakeLists.txt"})
            if (entry_exists(dir / marker)) return dir;
        const fs::path parent = dir.parent_path();
        // A filesystem root is its own parent; stopping here avoids probing it again.
        if (parent == dir) break;
        dir = parent;
    }
    return start;
}

fs::path host_resolve(const fs::path& root, const std::string& text)
{
    fs::path p(text);
    if (p.is_relative()) p = root / p;
    if (p.is_relative()) p = fs::absolute(p);
    return p;
}

}  // namespace LumivaneV4
