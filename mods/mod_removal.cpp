// Deleting one installed package version, unless something in use needs it.
#include <algorithm>

#include "mods/mod_package_manager.h"
#include "mods/mod_values.h"

namespace LumivaneV4 {

namespace {

// Passes the same selection for every feature; the first enabled one ends the search, and a
// package without features gives false.
bool any_feature_enabled(const ModPackage& package, const ModSelection& selection)
{
    return std::any_of(package.features.begin(), package.features.end(),
                       [&](const ModFeature& f) { return mod_feature_enabled(package, selection, f); });
}

}  // namespace

// Runs all refusal checks before anything changes, so a false return from them leaves disk and
// catalog as they were. The reason goes to error when the caller supplied one.
bool ModPackageManager::remove_version(const std::string& id, const std::string& version, std::string* error)
{
    auto fail = [&](const std::string& message) {
        if (error) *error = message;
        return false;
    };
    std::vector<ModResolution::ImplicitFeature> implicit;
    const std::map<std::string, ModSelection> effective = effective_selections(&implicit, nullptr, nullptr);
    auto selection_of = [&](const std::string& pid) {
        const auto s = effective.find(pid);
        return s == effective.end() ? ModSelection{} : s->second;
    };

    const ModSelection own = selection_of(id);
    const ModPackage* in_use = find_selected(catalog, id, own);
    // Applies only when the version asked for is the selected one and has an enabled feature. With
    // 1.0 and 2.0 installed and 2.0 selected, removing 1.0 passes this check and goes on to the
    // dependency check below.
    if (in_use && in_use->version == version && any_feature_enabled(*in_use, own)) {
        for (const ModResolution::ImplicitFeature& f : implicit)
            if (f.package == id)
                return fail("cannot remove a version required by " + f.required_by_package + "/" +
                            f.required_by_feature);
        return fail("cannot remove an active package version");
    }

    // Only packages whose selected version has an enabled feature can block the removal. The test
    // looks at the version being removed alone, so it refuses even if another installed version
    // would also satisfy the requirement.
    for (const auto& [other_id, versions] : catalog) {
        if (other_id == id) continue;
        const ModSelection other_selection = selection_of(other_id);
        const ModPackage* other = find_selected(catalog, other_id, other_selection);
        if (!other || !any_feature_enabled(*other, other_selection)) continue;
        for (const ModRequirement& d : other->dependencies)
            if (d.id == id && version_satisfies(version, d.version))
                return fail("cannot remove a version required by " + other_id);
    }

    const auto package = catalog.find(id);
    if (package == catalog.end() || !package->second.count(version)) return fail("package version is not installed");
    const ModPackage& entry = package->second.at(version);
    if (entry.origin == ModPackageOrigin::Bundled)
        return fail("cannot remove a bundled package; it ships with the game");

    // Only ever the version's own folder in the installed tree is deleted.
    if (entry.root.lexically_normal() != (installed_root() / id / version).lexically_normal())
        return fail("cannot remove package version: " + entry.root.string() + " is not in the installed folder");
    std::error_code ec;
    std::filesystem::remove_all(entry.root, ec);
    // The catalog entry goes only after the folder was deleted without error, so a failed deletion
    // still leaves the version listed.
    if (ec) return fail("cannot remove package version: " + ec.message());
    package->second.erase(version);
    // An id without versions is dropped, so a later lookup by id finds nothing instead of an empty
    // version map.
    if (package->second.empty()) catalog.erase(package);
    return true;
}

}  // namespace LumivaneV4
