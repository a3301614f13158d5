// Selections as they take effect: features that enabled features of other
// packages require are switched on, with the features those require in turn.
#include <set>
#include <tuple>

#include "mods/mod_package_manager.h"
#include "mods/mod_selection_rules.h"
#include "mods/mod_values.h"

namespace LumivaneV4 {

// An implicit feature has no switch of its own and follows the package's enabled flag. For others
// a stored entry counts only when enabled_set is true, so an entry that merely holds option values
// leaves the feature at default_enabled.
bool mod_feature_enabled(const ModPackage&, const ModSelection& selection, const ModFeature& feature)
{
    if (feature.implicit) return selection.enabled;
    const auto f = selection.features.find(feature.id);
    if (f != selection.features.end() && f->second.enabled_set) return f->second.enabled;
    return feature.default_enabled;
}

// Looks for a stored value first and falls back to the option's default. An unknown feature id
// skips the stored values, and an option the package does not declare yields an empty string.
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id)
{
    const ModFeature* feature = find_feature(package.features, feature_id);
    if (feature && feature->implicit) {
        // Values of an implicit feature are stored on the package selection itself, while other
        // features keep theirs in their own entry.
        const auto v = selection.values.find(option_id);
        if (v != selection.values.end()) return v->second;
    } else if (feature) {
        const auto f = selection.features.find(feature_id);
        if (f != selection.features.end()) {
            const auto v = f->second.values.find(option_id);
            if (v != f->second.values.end()) return v->second;
        }
    }
    const ModOption* option = find_option(package.options, feature_id, option_id);
    return option ? option->default_value : std::string();
}

// All conditions must hold, compared as exact strings against values with defaults filled in. An
// empty list matches.
bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                      const ModConditions& conditions)
{
    for (const auto& [option_id, value] : conditions)
        if (effective_option_value(package, selection, feature_id, option_id) != value) return false;
    return true;
}

// Walks the RequiresFeature constraints of one package depth first, writing into selection as it
// goes. On failure the changes made so far stay in place, so the caller has to pass a copy it can
// discard.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visiting, std::string* error)
{
    // visiting holds only the features on the current recursion path. If a requires b and b
    // requires a, the second visit to a returns true here and ends the cycle.
    if (!visiting.insert(feature_id).second) return true;
    for (const ModConstraint& c : package.constraints) {
        if (c.kind != ModConstraintKind::RequiresFeature || c.feature != feature_id) continue;
        const ModFeature* required = find_feature(package.features, c.requires_feature);
        if (!required || required->implicit) {
            if (error) *error = feature_id + ": has an invalid feature requirement";
            visiting.erase(feature_id);
            return false;
        }
        // Overrides a stored choice to keep the feature off. A required option value likewise
        // replaces the stored one, and where two constraints set the same option the one applied
        // later wins.
        ModFeatureSelection& entry = selection.features[c.requires_feature];
        entry.enabled = true;
        entry.enabled_set = true;
        if (!c.requires_option.empty()) entry.values[c.requires_option] = c.requires_value;
        if (!apply_feature_requirements(package, selection, c.requires_feature, visiting, error)) {
            visiting.erase(feature_id);
            return false;
        }
    }
    visiting.erase(feature_id);
    return true;
}

// Repeats passes over the catalog until one changes nothing, working on a copy of the stored
// selections. Say a/x requires b/y and b/y requires c/z: if b is visited before a, the first pass
// enables only b/y, the second enables c/z and the third ends the loop. The three output pointers
// may be null.
std::map<std::string, ModSelection> ModPackageManager::effective_selections(
    std::vector<ModResolution::ImplicitFeature>* implicit, std::vector<ModResolution::Diagnostic>* diagnostics,
    std::vector<std::string>* messages) const
{
    std::map<std::string, ModSelection> result = selections;
    std::set<std::tuple<std::string, std::string, std::string, std::string>> processed;
    // Reads from result rather than the stored selections, so later steps see features that
    // earlier ones switched on. An id without an entry gets a default selection.
    auto selection_of = [&](const std::string& id) {
        const auto s = result.find(id);
        return s == result.end() ? ModSelection{} : s->second;
    };
    // For a/x needing b/y the message starts "a/x requires b/y, but" and the diagnostic key is
    // "requirement:b/y".
    auto report = [&](const std::string& p, const std::string& f, const std::string& t, const std::string& x,
                      const std::string& reason) {
        const std::string message = p + "/" + f + " requires " + t + "/" + x + ", but " + reason;
        if (messages) messages->push_back(message);
        if (diagnostics) diagnostics->push_back({message, "requirement:" + t + "/" + x, p, f, t, x});
    };
    bool changed = true;
    while (changed) {
        changed = false;
        for (const auto& [pid, versions] : catalog) {
            const ModPackage* package = find_selected(catalog, pid, selection_of(pid));
            if (!package) continue;
            for (const ModFeatureRequirement& r : package->feature_requirements) {
                // Fetched again for each requirement, because an earlier one in this loop may have
                // changed this package's own selection.
                const ModSelection own = selection_of(pid);
                const ModFeature* requiring = find_feature(package->features, r.feature);
                if (!requiring || !mod_feature_enabled(*package, own, *requiring)) continue;
                if (!conditions_match(*package, own, r.feature, r.conditions)) continue;
                // Marked only once the requirement is active, so an inactive one is tried again in
                // later passes. Each active one is handled a single time, which bounds the loop
                // and keeps a failure from being reported on every pass.
                if (!processed.emplace(pid, r.feature, r.package, r.requires_feature).second) continue;
                const auto other = catalog.find(r.package);
                if (other == catalog.end() || other->second.empty()) {
                    report(pid, r.feature, r.package, r.requires_feature,
                           "package " + r.package + " is not in this build's mod catalog");
                    continue;
                }
                const ModSelection target_selection = selection_of(r.package);
                const ModPackage* target = find_selected(catalog, r.package, target_selection);
                if (!target) {
                    report(pid, r.feature, r.package, r.requires_feature,
                           "the selected version of " + r.package + " is not installed");
                    continue;
                }
                if (!version_satisfies(target->version, r.version)) {
                    report(pid, r.feature, r.package, r.requires_feature,
                           r.package + " " + target->version + " does not satisfy " + r.version);
                    continue;
                }
                const ModFeature* wanted = find_feature(target->features, r.requires_feature);
                if (!wanted || wanted->implicit) {
                    report(pid, r.feature, r.package, r.requires_feature,
                           r.package + " " + target->version + " has no feature " + r.requires_feature);
                    continue;
                }
                // A target that is already on needs no change and is not listed as implicit.
                if (mod_feature_enabled(*target, target_selection, *wanted)) continue;
                // Edits go to a copy that reaches result only after the target's own constraints
                // succeed, so a failure leaves no half-applied selection.
                ModSelection copy = target_selection;
                ModFeatureSelection& entry = copy.features[r.requires_feature];
                entry.enabled = true;
                entry.enabled_set = true;
                std::set<std::string> visiting;
                std::string error;
                if (!apply_feature_requirements(*target, copy, r.requires_feature, visiting, &error)) {
                    report(pid, r.feature, r.package, r.requires_feature, error);
                    continue;
                }
                result[r.package] = std::move(copy);
                changed = true;
                // Lists just the feature named by the requirement. Features that the target's
                // constraints switched on along with it appear only in the returned selection.
                if (implicit) implicit->push_back({r.package, r.requires_feature, pid, r.feature});
            }
        }
    }
    return result;
}

}  // namespace LumivaneV4

namespace LumivaneV4 {

// Returns a reference, so the fallback must outlive the call and is therefore static.
const ModSelection& ModPackageManager::selection_or_empty(const std::string& id) const
{
    static const ModSelection empty;
    const auto s = selections.find(id);
    return s == selections.end() ? empty : s->second;
}

// Answers from the stored selection alone, without cross-package requirements. A package with no
// selected version or an unknown feature gives false.
bool ModPackageManager::feature_enabled(const std::string& id, const std::string& feature) const
{
    const ModPackage* package = selected_package(id);
    const ModFeature* f = package ? find_feature(package->features, feature) : nullptr;
    return f && mod_feature_enabled(*package, selection_or_empty(id), *f);
}

// True only for a feature that is off by its own selection and on through another package's
// requirement. Each call that passes the first test recomputes the effective selections of the
// whole catalog.
bool ModPackageManager::feature_implicitly_enabled(const std::string& id, const std::string& feature) const
{
    if (feature_enabled(id, feature)) return false;
    std::vector<ModResolution::ImplicitFeature> implicit;
    effective_selections(&implicit, nullptr, nullptr);
    for (const ModResolution::ImplicitFeature& r : implicit)
        if (r.package == id && r.feature == feature) return true;
    return false;
}

std::string ModPackageManager::feature_option_value(const std::string& id, const std::string& feature,
                                                    const std::string& option) const
{
    const ModPackage* package = selected_package(id);
    return package ? effective_option_value(*package, selection_or_empty(id), feature, option) : std::string();
}

// Takes stored values from the plan, but the package and its option defaults from the manager's
// current selection. A package the plan has no entry for is read with defaults.
std::string ModPackageManager::feature_option_value(const ModResolution& plan, const std::string& id,
                                                    const std::string& feature, const std::string& option) const
{
    const ModPackage* package = selected_package(id);
    if (!package) return {};
    const auto s = plan.selections.find(id);
    return effective_option_value(*package, s == plan.selections.end() ? ModSelection{} : s->second, feature, option);
}

}  // namespace LumivaneV4
