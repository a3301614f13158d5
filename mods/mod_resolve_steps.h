#pragma once
// The steps of resolution after admission: each appends to the plan it is
// given, and every problem becomes a text in the plan's errors.
#include <string>

#include "mods/mod_resolution.h"

namespace LumivaneV4 {

// Patch tables of the enabled features as guarded writes.
void collect_patch_writes(const ModPackage& package, const ModSelection& selection, ModResolution& plan);

// One derived disc, one record per plugin id, no two contributions writing
// different bytes to one place.
void check_plan(ModResolution& plan);

// The canonical text that names a plan without errors.
std::string plan_fingerprint_text(const ModResolution& plan, const std::map<std::string, ModSelection>& selections,
                                  const std::string& disc_sha256);

}  // namespace LumivaneV4
