#pragma once
// The mod runtime's side of start-up: the one package store of the process,
// filled from the mods folder beside the executable, and the commit that
// turns the player's selections into the plan of the session.
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_package_manager.h"
#include "mods/mod_resolution.h"

namespace LumivaneV4 {

// What the runtime asks of the host about disc images (the host's disc
// identity code lives above the mods).
struct ModHostDiscServices {
    // SHA-256 of a disc image's content (or of a plain file); "" path gives "".
    bool (*content_sha256)(const std::string& path, std::string& digest, std::string* error) = nullptr;
    // Whether the image is one of the game's required original discs.
    bool (*required_disc_matches)(const std::string& path, std::string* error) = nullptr;
    // Whether the game lists required disc digests at all.
    bool (*requires_disc_digest)() = nullptr;
};
void mod_runtime_set_host_disc_services(const ModHostDiscServices& services);

// The process's package store. The mod runtime owns it; callers (start-up, the
// launcher's mod pages) use it from one thread at a time.
ModPackageManager& mod_runtime_manager();

// Scans the mods root and loads the player's selections; false with the reason
// (the start goes on with mods off). Skipped manifests and selections of
// packages that are not installed are reported on the console.
bool mod_runtime_initialize(const std::filesystem::path& mods_root, const std::string& game_id, uint32_t entry,
                            const std::filesystem::path& exe_path, std::string* error);

// Checks the disc, resolves the selections for this game and image and
// commits the plan; false with the reason. True without a catalog.
bool mod_runtime_commit(const std::filesystem::path& disc_path, std::string* error, bool local);

// The committed plan, and the plan last handed to installation (kept when it
// failed, for the launcher's diagnostics).
const ModResolution& mod_runtime_plan();
const ModResolution& mod_runtime_last_plan();
std::string mod_runtime_fingerprint();

}  // namespace LumivaneV4
