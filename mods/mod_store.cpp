// The package catalog: scanning the bundled and installed folders, moving the
// old single-folder layout into the installed one, and version lookup.
#include <algorithm>
#include <fstream>
#include <set>

#include "mods/mod_package_manager.h"
#include "mods/mod_values.h"
#include "platform/file_read.h"

namespace fs = std::filesystem;

namespace LumivaneV4 {

namespace {

// The sub-directories of `folder` (links to directories included). A listing
// error lands in `ec` and ends the listing.
std::vector<fs::path> list_directories(const fs::path& folder, std::error_code& ec)
{
    std::vector<fs::path> out;
    fs::directory_iterator it(folder, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        // The type query has its own error code, so one entry that cannot be queried is left out
        // and the listing still goes on.
        std::error_code type_ec;
        if (it->is_directory(type_ec)) out.push_back(it->path());
    }
    return out;
}

// Compares in blocks of 64 KiB without asking for the sizes first. A 70000-byte file whose start
// equals a 65536-byte one passes the first round and fails the second, where 4464 bytes meet 0.
bool same_file_bytes(const fs::path& a, const fs::path& b)
{
    if (psx::check_readable_file(a, false, nullptr) != psx::FileReadStatus::Ok ||
        psx::check_readable_file(b, false, nullptr) != psx::FileReadStatus::Ok)
        return false;
    std::ifstream fa(a, std::ios::binary), fb(b, std::ios::binary);
    if (!fa || !fb) return false;
    char ba[65536], bb[65536];
    while (true) {
        fa.read(ba, sizeof ba);
        fb.read(bb, sizeof bb);
        const std::streamsize na = fa.gcount(), nb = fb.gcount();
        if (na != nb || !std::equal(ba, ba + na, bb)) return false;
        // Both streams ran dry in the same round, which means equal content unless a read error
        // stopped one of them; bad() tells that apart from a normal end.
        if (na == 0) return !fa.bad() && !fb.bad();
    }
}

// The relative names of everything below `root`, directories marked with a
// trailing '/'; false when the tree cannot be walked completely.
bool tree_entries(const fs::path& root, std::set<std::string>& out)
{
    std::error_code ec;
    fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, ec), end;
    for (; !ec && it != end; it.increment(ec)) {
        std::error_code type_ec;
        const bool dir = it->is_directory(type_ec);
        // An entry of unknown type could not be compared, so the whole walk counts as failed and
        // same_tree() reports a difference.
        if (type_ec) return false;
        // The slash keeps a file "x" and a directory "x" apart in the set comparison, and tells
        // same_tree() which names have no bytes to compare.
        out.insert(it->path().lexically_relative(root).generic_string() + (dir ? "/" : ""));
    }
    return !ec;
}

// Both folders hold the same names and the same file contents.
bool same_tree(const fs::path& a, const fs::path& b)
{
    std::set<std::string> ea, eb;
    // Once the sets are equal, each name taken from `a` is known to exist in `b` with the same
    // kind, so the loop below needs to walk only one set.
    if (!tree_entries(a, ea) || !tree_entries(b, eb) || ea != eb) return false;
    for (const std::string& name : ea)
        if (name.back() != '/' && !same_file_bytes(a / name, b / name)) return false;
    return true;
}

// Copies `from` to `to` through a temporary folder that only becomes `to` once
// its content matches, so a failed copy never looks like a finished one.
bool copy_verified(const fs::path& from, const fs::path& temporary, const fs::path& to)
{
    std::error_code ec;
    // A leftover of an interrupted copy would make the comparison below fail, so it goes first.
    // The result is not looked at here: create_directories() overwrites `ec`.
    fs::remove_all(temporary, ec);
    fs::create_directories(temporary.parent_path(), ec);
    if (!ec) fs::copy(from, temporary, fs::copy_options::recursive, ec);
    if (!ec && same_tree(from, temporary)) {
        fs::rename(temporary, to, ec);
        if (!ec) return true;
    }
    // Reached when the copy, the comparison or the rename failed. `from` is untouched in each
    // case, so the caller can keep it.
    fs::remove_all(temporary, ec);
    return false;
}

}  // namespace

// Drops what was loaded for the previous root. Nothing is read here, so the catalog stays empty
// until scan() runs.
void ModPackageManager::set_root(const fs::path& new_root)
{
    root = new_root;
    catalog.clear();
    selections.clear();
    sources.clear();
    generated_resource_defaults.clear();
}

// Rebuilds the catalog from nothing, and the order matters. Migration comes first so that moved
// packages are found in the same scan. The bundled root precedes the installed one because
// scan_root() looks for bundled entries already in the catalog, and because a later entry replaces
// an earlier one of the same id and version. On false the catalog may hold the packages read
// before the listing error.
bool ModPackageManager::scan(std::string* error)
{
    catalog.clear();
    scan_messages.clear();
    load_failures.clear();
    migrate_legacy_root();
    if (!scan_root(bundled_root(), ModPackageOrigin::Bundled, error)) return false;
    return scan_root(installed_root(), ModPackageOrigin::Installed, error);
}

// Takes each `packages/<id>/<version>` folder on its own: it is dropped if an identical copy is in
// place, otherwise renamed, otherwise copied and verified. A version that fails stays where it is
// and keeps the legacy folder alive, so the next scan tries it again.
void ModPackageManager::migrate_legacy_root()
{
    const fs::path legacy = root / "packages";
    std::error_code ec;
    if (!fs::exists(legacy, ec)) return;
    unsigned failed = 0;
    std::error_code list_ec;
    for (const fs::path& id_dir : list_directories(legacy, list_ec)) {
        if (list_ec) break;
        const std::string id = id_dir.filename().string();
        // This listing shares `list_ec` with the outer one. If it breaks off, the versions it did
        // return are still handled, and the check after the loop stops before the next id would
        // reset the code.
        for (const fs::path& version_dir : list_directories(id_dir, list_ec)) {
            const std::string version = version_dir.filename().string();
            const fs::path bundled = bundled_root() / id / version;
            const fs::path installed = installed_root() / id / version;
            std::error_code e;
            // A copy that is already in place only replaces the legacy one when
            // it holds the same files; otherwise both stay for the player.
            const fs::path existing = fs::exists(bundled, e)     ? bundled
                                      : fs::exists(installed, e) ? installed
                                                                 : fs::path();
            if (!existing.empty()) {
                if (same_tree(version_dir, existing))
                    fs::remove_all(version_dir, e);
                else
                    ++failed;
                continue;
            }
            // The rename below needs the id folder to exist; the version folder itself must not be
            // created here.
            fs::create_directories(installed.parent_path(), e);
            if (e) {
                ++failed;
                continue;
            }
            // The rename moves the folder without copying. It can fail, for example when the two
            // places are on different file systems, and then the verified copy takes over.
            fs::rename(version_dir, installed, e);
            if (!e) continue;
            const fs::path temporary = root / ".staging" / ("migrate-" + id + "-" + version);
            if (copy_verified(version_dir, temporary, installed))
                fs::remove_all(version_dir, e);
            else
                ++failed;
        }
        if (list_ec) break;
    }
    // A listing error alone also lands here with `failed` at 0, since unlisted versions may remain
    // and the legacy folder must not be removed.
    if (failed > 0 || list_ec) {
        scan_messages.push_back(legacy.string() + ": could not migrate " + std::to_string(failed) +
                                " package version(s) to " + installed_root().string() +
                                "; the old catalog was left in place");
        return;
    }
    // The listed versions have been moved or matched by now; this clears the emptied id folders
    // and whatever else lay beside them.
    fs::remove_all(legacy, ec);
}

// Reads `<id>/<version>/manifest.toml` below one root. A folder that does not exist counts as an
// empty one. A package that cannot be used is recorded and skipped, so only a listing error makes
// the scan fail.
bool ModPackageManager::scan_root(const fs::path& folder, ModPackageOrigin origin, std::string* error)
{
    std::error_code ec;
    if (!fs::exists(folder, ec)) return true;
    for (const fs::path& id_dir : list_directories(folder, ec)) {
        // The inner listing reuses `ec`, so an error of the outer one has to be seen before it is
        // overwritten.
        if (ec) break;
        for (const fs::path& version_dir : list_directories(id_dir, ec)) {
            const fs::path manifest = version_dir / "manifest.toml";
            std::error_code e;
            if (!fs::exists(manifest, e)) continue;
            ModPackage package;
            std::string message;
            // Label for the failure list, such as "some.mod 1.2.0"; inside this loop it hides the
            // `folder` parameter.
            const std::string folder = id_dir.filename().string() + " " + version_dir.filename().string();
            if (!read_manifest(manifest, package, &message)) {
                scan_messages.push_back(message);
                load_failures.push_back({folder, message});
                continue;
            }
            // The catalog is keyed by what the manifest says. Without this check a folder could
            // take the place of another id or version.
            if (id_dir.filename() != package.id || version_dir.filename() != package.version) {
                scan_messages.push_back(manifest.string() + ": package path does not match manifest id/version");
                load_failures.push_back({folder, scan_messages.back()});
                continue;
            }
            // A package with no feature left after stripping is passed over without a message.
            if (!strip_developer_features(package)) continue;
            package.origin = origin;
            package.overrides_bundled = false;
            if (origin == ModPackageOrigin::Installed) {
                const auto found = catalog.find(package.id);
                if (found != catalog.end())
                    for (const auto& [v, other] : found->second)
                        if (other.origin == ModPackageOrigin::Bundled) package.overrides_bundled = true;
            }
            // The keys are read before the move assignment empties `package`, as std::move itself
            // is only a cast.
            catalog[package.id][package.version] = std::move(package);
        }
        if (ec) break;
    }
    if (ec) {
        if (error) *error = "cannot scan packages: " + ec.message();
        return false;
    }
    return true;
}

// Removes developer-channel features and everything that names them as its feature, so no option
// or patch is left pointing at a missing one. Returns whether the package still has a feature.
bool strip_developer_features(ModPackage& p)
{
    std::set<std::string> removed;
    for (const ModFeature& f : p.features)
        if (f.channel == ModChannel::Developer) removed.insert(f.id);
    if (removed.empty()) return !p.features.empty();
    // `owner` gets the feature id out of an element: the element's own id for features, its
    // `feature` field for the other lists. The ids in `removed` are copies, so erasing the
    // features first does no harm.
    auto strip = [&](auto& list, auto owner) {
        list.erase(std::remove_if(list.begin(), list.end(), [&](const auto& e) { return removed.count(owner(e)) > 0; }),
                   list.end());
    };
    strip(p.features, [](const ModFeature& f) { return f.id; });
    auto by_feature = [](const auto& e) { return e.feature; };
    strip(p.options, by_feature);
    strip(p.constraints, by_feature);
    strip(p.feature_requirements, by_feature);
    strip(p.patches, by_feature);
    strip(p.overlays, by_feature);
    strip(p.plugins, by_feature);
    strip(p.resources, by_feature);
    return !p.features.empty();
}

// A chosen version must exist exactly; there is no fallback to another one. With no version chosen
// the highest wins by semver, so 1.10.0 beats 1.9.0 although its text sorts lower. The result
// points into `catalog` and dies with the next scan().
const ModPackage* ModPackageManager::find_selected(const Catalog& catalog, const std::string& id,
                                                   const ModSelection& selection)
{
    const auto found = catalog.find(id);
    if (found == catalog.end() || found->second.empty()) return nullptr;
    const Versions& versions = found->second;
    if (!selection.version.empty()) {
        const auto v = versions.find(selection.version);
        return v == versions.end() ? nullptr : &v->second;
    }
    const ModPackage* best = nullptr;
    for (const auto& [version, package] : versions)
        if (!best || compare_semver(version, best->version) > 0) best = &package;
    return best;
}

const ModPackage* ModPackageManager::selected_package(const std::string& id) const
{
    const auto s = selections.find(id);
    // The conditional makes a temporary selection that ends with this statement; the returned
    // pointer refers to the catalog and not to it.
    return find_selected(catalog, id, s == selections.end() ? ModSelection{} : s->second);
}

const ModFeature* ModPackageManager::selected_feature(const std::string& id, const std::string& feature) const
{
    const ModPackage* p = selected_package(id);
    return p ? find_feature(p->features, feature) : nullptr;
}

// Lists ids with no catalogued version at all. A selection that pins a missing version is not
// listed while another version of that id exists.
std::vector<std::string> ModPackageManager::dormant_selections() const
{
    std::vector<std::string> ids;
    for (const auto& [id, selection] : selections) {
        const auto found = catalog.find(id);
        if (found == catalog.end() || found->second.empty()) ids.push_back(id);
    }
    return ids;
}

// A stored choice wins over the feature's own `quick` flag, which serves only as the default.
bool ModPackageManager::quick_visible(const std::string& id, const std::string& feature) const
{
    const auto q = quick_mods.find(id + "/" + feature);
    if (q != quick_mods.end()) return q->second;
    const ModFeature* f = selected_feature(id, feature);
    return f && f->quick;
}

bool ModPackageManager::set_quick_visible(const std::string& id, const std::string& feature, bool visible,
                                          std::string* error)
{
    if (!selected_feature(id, feature)) {
        if (error) *error = "unknown feature: " + id + "/" + feature;
        return false;
    }
    // The whole map is kept so that a failed save can be undone, including the case where the key
    // was new and has to vanish again.
    const std::map<std::string, bool> previous = quick_mods;
    quick_mods[id + "/" + feature] = visible;
    if (save_state(error)) return true;
    quick_mods = previous;
    return false;
}

}  // namespace LumivaneV4
