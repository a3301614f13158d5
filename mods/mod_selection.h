#pragma once
// The player's choices for one package: which version, whether it is on, and
// per feature the switch, option values and chosen resource files.
#include <map>
#include <string>

#include "mods/mod_package.h"

namespace LumivaneV4 {

struct ModFeatureSelection {
    bool enabled = false;
    // The player (or a requirement cascade) decided `enabled`; otherwise the
    // feature's manifest default applies.
    bool enabled_set = false;
    std::map<std::string, std::string> values;
    std::map<std::string, std::string> resources;
};

struct ModSelection {
    bool enabled = false;  // switches a legacy package's single implicit feature
    std::string version;   // empty: the highest installed version
    std::map<std::string, std::string> values;
    std::map<std::string, ModFeatureSelection> features;
};

// Whether a feature of a package version is on under a selection: an implicit
// feature follows the package switch, any other feature its own decided switch
// or else its manifest default.
bool mod_feature_enabled(const ModPackage& package, const ModSelection& selection, const ModFeature& feature);

}  // namespace LumivaneV4
