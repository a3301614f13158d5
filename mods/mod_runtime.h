#pragma once
// The mod runtime's side of start-up: the one package store of the process,
// filled from the mods folder beside the executable.
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_package_manager.h"

namespace LumivaneV4 {

// The process's package store. The mod runtime owns it; callers (start-up, the
// launcher's mod pages) use it from one thread at a time.
ModPackageManager& mod_runtime_manager();

// Scans the mods root and loads the player's selections; false with the reason
// (the start goes on with mods off). Skipped manifests and selections of
// packages that are not installed are reported on the console.
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id, uint32_t entry,
                            const std::filesystem::path& exe_path, std::string* error);

}  // namespace LumivaneV4
