// The player's edits to the selections. Feature edits are made on a copy of
// the package's selection, cascaded and checked against every constraint of
// the package; only a copy that satisfies them all is stored.
#include <set>

#include "mods/mod_package_manager.h"
#include "mods/mod_selection_rules.h"
#include "mods/mod_values.h"

namespace LumivaneV4 {

namespace {

// Returns false so that each check can set its message and leave in one statement. A null error
// pointer only loses the text.
bool refuse(std::string* error, const std::string& message)
{
    if (error) *error = message;
    return false;
}

// The size test comes first, so the first element is never read from an empty list.
bool legacy_only(const ModPackage& package)
{
    return package.features.size() == 1 && package.features[0].implicit;
}

}  // namespace

// Edits the stored selection directly, creating it on the first edit. All checks come before that
// write, so a refused call adds no entry for the id.
bool ModPackageManager::set_enabled(const std::string& id, bool enabled, std::string* error)
{
    const auto found = catalog.find(id);
    if (found == catalog.end() || found->second.empty()) return refuse(error, "package is not installed");
    const ModPackage* package = selected_package(id);
    if (!package) return refuse(error, "package/version is not installed");
    if (!legacy_only(*package)) return refuse(error, "feature-style packages must be enabled per feature");
    selections[id].enabled = enabled;
    return true;
}

// Only the version changes; the switches and values already stored for the package stay with it.
bool ModPackageManager::select_version(const std::string& id, const std::string& version, std::string* error)
{
    const auto found = catalog.find(id);
    if (found == catalog.end() || !found->second.count(version)) return refuse(error, "package version is not installed");
    selections[id].version = version;
    return true;
}

bool ModPackageManager::set_option(const std::string& id, const std::string& option, const std::string& value,
                                   std::string* error)
{
    const ModPackage* package = selected_package(id);
    if (!package) return refuse(error, "package/version is not installed");
    if (!legacy_only(*package)) return refuse(error, "feature-style package options must name a feature");
    // The legacy_only check above guarantees exactly one feature, which makes index 0 valid here.
    const ModOption* o = find_option(package->options, package->features[0].id, option);
    if (!o) return refuse(error, "unknown package option");
    if (!valid_option_value(*o, value)) return refuse(error, "invalid option value");
    selections[id].values[option] = value;
    return true;
}

// The last step of both feature edits. The copy is moved into the selections only when every
// constraint holds, so a refusal leaves the stored selection untouched, cascaded changes included.
// After success the caller must not use the copy again.
bool ModPackageManager::store_if_constraints_hold(const ModPackage& package, ModSelection& copy,
                                                  const std::string& feature, std::string* error)
{
    std::string failing, message;
    if (!package_constraints_satisfied(package, copy, &failing, &message))
        return refuse(error, package.id + "/" + (failing.empty() ? feature : failing) + ": " + message);
    selections[package.id] = std::move(copy);
    return true;
}

bool ModPackageManager::set_feature_enabled(const std::string& id, const std::string& feature, bool enabled,
                                            std::string* error)
{
    const ModPackage* package = selected_package(id);
    const ModFeature* f = package ? find_feature(package->features, feature) : nullptr;
    if (!f || f->implicit) return refuse(error, "unknown package feature");
    ModSelection copy = selection_or_empty(id);
    // Requirements are applied before the feature itself is switched on, and a failure there
    // returns while only the copy has been changed.
    if (enabled) {
        std::set<std::string> visiting;
        std::string message;
        if (!apply_feature_requirements(*package, copy, feature, visiting, &message)) return refuse(error, message);
    }
    ModFeatureSelection& entry = copy.features[feature];
    entry.enabled = enabled;
    // Marks the switch as decided, so the manifest default no longer applies. Switching a feature
    // off needs this too, or one that is on by default would come back.
    entry.enabled_set = true;
    // Runs after the switch is off, so that the cascade sees the new state when it looks for
    // features whose requirements are no longer met.
    if (!enabled) cascade_unsatisfied_feature_requirements(*package, copy);
    return store_if_constraints_hold(*package, copy, feature, error);
}

bool ModPackageManager::set_feature_option(const std::string& id, const std::string& feature,
                                           const std::string& option, const std::string& value, std::string* error)
{
    const ModPackage* package = selected_package(id);
    const ModFeature* f = package ? find_feature(package->features, feature) : nullptr;
    const ModOption* o = f ? find_option(package->options, feature, option) : nullptr;
    // An option is looked up only when its feature was found, so a non-null option also proves
    // that the feature pointer is valid.
    if (!o || f->implicit) return refuse(error, "unknown feature option");
    if (!valid_option_value(*o, value)) return refuse(error, "invalid feature option value");
    ModSelection copy = selection_or_empty(id);
    copy.features[feature].values[option] = value;
    // A new value can break a requirement that the old one met, so the cascade runs here as well,
    // before the final check.
    cascade_unsatisfied_feature_requirements(*package, copy);
    return store_if_constraints_hold(*package, copy, feature, error);
}

}  // namespace LumivaneV4
