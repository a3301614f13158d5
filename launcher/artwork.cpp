/*
 * Finds the pictures for one disc key below an artwork folder and returns them in display order.
 * scan gets its directory from folder, which gives an empty path for an unacceptable key, then
 * filters by extension and size and sorts by rank. Failures do not reach the caller as exceptions:
 * a missing folder gives an empty catalog, and a listing that breaks off keeps the pictures found
 * so far.
 */
#include "launcher/artwork.h"

#include <algorithm>
#include <cctype>

namespace fs = std::filesystem;

namespace launcher_artwork {

namespace {

constexpr uintmax_t kMaxPictureBytes = 32u * 1024 * 1024;

// With both separators and a leading dot excluded, a key is one plain name below the root:
// "DEMO-001.02" passes, "../x" and ".." do not.
bool key_acceptable(const std::string& key)
{
    if (key.empty() || key.size() > 64 || key[0] == '.') return false;
    return std::all_of(key.begin(), key.end(), [](char c) {
        const unsigned char u = static_cast<unsigned char>(c);
        return (u < 0x80 && std::isalnum(u)) || c == '-' || c == '.' || c == '_';
    });
}

std::string lower(std::string s)
{
    for (char& c : s) c = char(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

}  // namespace

fs::path root(const fs::path& base)
{
    fs::path p = base.lexically_normal();
    if (!p.empty() && p.filename().empty()) p = p.parent_path();
    return p / "artwork";
}

fs::path folder(const fs::path& root, const std::string& key)
{
    if (!key_acceptable(key)) return {};
    std::error_code ec;
    const fs::path abs = fs::absolute(root / key, ec);
    return ec ? fs::path() : abs.lexically_normal();
}

int rank(const fs::path& path)
{
    // The tests run in order and the first match wins, so "disc_front.png" ranks 0, not 2.
    const std::string name = lower(path.filename().string());
    if (name.find("front") != std::string::npos) return 0;
    if (name.find("back") != std::string::npos) return 1;
    if (name.find("disc") != std::string::npos) return 2;
    return 3;
}

Catalog scan(const fs::path& root, const std::string& key)
{
    try {
        const fs::path dir = folder(root, key);
        if (dir.empty()) return {};
        Catalog kept;
        std::error_code ec;
        fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
        for (; !ec && it != fs::directory_iterator(); it.increment(ec)) {
            // A separate error code, so trouble with one file skips that file without ending the
            // loop.
            std::error_code fe;
            if (!it->is_regular_file(fe) || fe) continue;
            const std::string ext = lower(it->path().extension().string());
            if (ext != ".png" && ext != ".jpg" && ext != ".jpeg" && ext != ".tga") continue;
            const uintmax_t size = it->file_size(fe);
            if (fe || size > kMaxPictureBytes) continue;
            kept.push_back(it->path());
        }
        // Equal ranks fall back to the path, so the order does not depend on how the system lists
        // the folder.
        std::stable_sort(kept.begin(), kept.end(), [](const fs::path& a, const fs::path& b) {
            const int ra = rank(a), rb = rank(b);
            if (ra != rb) return ra < rb;
            return a.native() < b.native();
        });
        return kept;
    } catch (...) {
        return {};
    }
}

}  // namespace launcher_artwork
