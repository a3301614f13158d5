#pragma once
// How a selection reads against one package version: option values,
// conditions, constraints among the package's own features, the cascades that
// keep them true, and the path a resource resolves to. Shared by the
// selection closure, the setters and resolution.
#include <set>
#include <string>

#include "mods/mod_package.h"
#include "mods/mod_selection.h"

namespace LumivaneV4 {

// The stored value, else the option's default, else "".
std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id);
bool conditions_match(const ModPackage& package, const ModSelection& selection, const std::string& feature_id,
                      const ModConditions& conditions);

// Switches on, inside one package, what switching `feature_id` on requires.
// What it switched on stays switched on when it fails.
bool apply_feature_requirements(const ModPackage& package, ModSelection& selection, const std::string& feature_id,
                                std::set<std::string>& visiting, std::string* error);

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message);
// The first failing constraint's owning feature and message.
bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* failing_feature, std::string* message);
// Switches off every enabled feature whose requires-feature constraint no
// longer holds, until nothing changes.
void cascade_unsatisfied_feature_requirements(const ModPackage& package, ModSelection& selection);

// The player's path, else a shipped default inside the package folder, else
// the generated default.
std::string effective_resource_path(const ModPackage& package, const ModSelection& selection,
                                    const std::string& feature_id, const std::string& resource_id,
                                    const std::string& generated_default);

}  // namespace LumivaneV4
