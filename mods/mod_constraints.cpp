// Constraints a package places on its own features, evaluated against a
// selection, and the backward cascade that keeps them true after an edit.
#include "mods/mod_selection_rules.h"
#include "mods/mod_values.h"

namespace LumivaneV4 {

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message)
{
    const ModFeature* owner = find_feature(package.features, constraint.feature);
    // A constraint binds only while its owner is enabled; an unknown or disabled owner counts as
    // satisfied.
    if (!owner || !mod_feature_enabled(package, selection, *owner)) return true;
    switch (constraint.kind) {
    case ModConstraintKind::RequiresFeature: {
        const ModFeature* required = find_feature(package.features, constraint.requires_feature);
        const std::string label = required && !required->name.empty() ? required->name : constraint.requires_feature;
        if (!required || !mod_feature_enabled(package, selection, *required)) {
            if (message) *message = "requires " + label + " to be enabled";
            return false;
        }
        // Without a named option, the required feature being enabled is enough.
        if (constraint.requires_option.empty()) return true;
        // Values are compared as text, so "02" does not satisfy a required "2".
        if (effective_option_value(package, selection, constraint.requires_feature, constraint.requires_option) ==
            constraint.requires_value)
            return true;
        const ModOption* option = find_option(package.options, constraint.requires_feature, constraint.requires_option);
        const std::string option_label = option && !option->label.empty() ? option->label : constraint.requires_option;
        if (message) *message = "requires " + label + " " + option_label + " = " + constraint.requires_value;
        return false;
    }
    case ModConstraintKind::OrderedInteger:
        // The lambda feeds in the selection's effective values, keeping the integer check itself
        // independent of where values come from.
        return constraint_satisfied(
            package, constraint,
            [&](const std::string& option) {
                return effective_option_value(package, selection, constraint.feature, option);
            },
            message);
    }
    // A kind not handled above fails, so it blocks the selection instead of passing unnoticed.
    if (message) *message = "unsupported constraint kind";
    return false;
}

bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* failing_feature, std::string* message)
{
    // Stops at the first failure in package order; on success neither output string is touched.
    for (const ModConstraint& c : package.constraints) {
        std::string text;
        if (runtime_constraint_satisfied(package, selection, c, &text)) continue;
        if (failing_feature) *failing_feature = c.feature;
        if (message) *message = text;
        return false;
    }
    return true;
}

void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection)
{
    // Repeats until a pass changes nothing, since switching one feature off can break another
    // checked earlier. If A requires B, B requires C, and C is off, with A's constraint listed
    // first, pass one disables B, pass two disables A and pass three ends the loop. Features are
    // only ever switched off here, never on.
    for (bool changed = true; changed;) {
        changed = false;
        for (const ModConstraint& c : package.constraints) {
            if (c.kind != ModConstraintKind::RequiresFeature) continue;
            const ModFeature* owner = find_feature(package.features, c.feature);
            // Implicit features are left alone, so their unmet requirements remain for
            // package_constraints_satisfied to report.
            if (!owner || owner->implicit || !mod_feature_enabled(package, selection, *owner)) continue;
            if (runtime_constraint_satisfied(package, selection, c, nullptr)) continue;
            ModFeatureSelection& entry = selection.features[c.feature];
            entry.enabled = false;
            entry.enabled_set = true;
            changed = true;
        }
    }
}

}  // namespace LumivaneV4
