#pragma once
// The mod runtime's side of start-up: the one package store of the process,
// filled from the mods folder beside the executable, the commit that turns
// the player's selections into the plan of the session, and what the plan
// means for save states.
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_package_manager.h"
#include "mods/mod_prepare.h"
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

// Checks the disc, prepares the media the selections need, resolves them for
// this game and image and installs the plan; false with the reason. True
// without a catalog.
bool mod_runtime_commit(const std::filesystem::path& disc_path, std::string* error, bool local);
// The launcher's commit: progress (and cancellation) through `progress`.
bool mod_runtime_prepare_for_launcher(const std::filesystem::path& disc_path, std::string* error,
                                      const ModPrepareProgress& progress);
// Resource preparation alone, with the disc measured when needed.
bool mod_runtime_prepare_resources(const std::filesystem::path& disc_path, std::string* error);
// No preparation is cached in this build.
bool mod_runtime_try_prepare_cached(const std::filesystem::path& disc_path);

// Called now and then by long disc reads of mods, for the host's watchdog.
void mod_runtime_set_progress_hook(void (*hook)());

// The committed plan, and the plan last handed to installation (kept when it
// failed, for the launcher's diagnostics).
const ModResolution& mod_runtime_plan();
const ModResolution& mod_runtime_last_plan();
std::string mod_runtime_fingerprint();
std::filesystem::path mod_runtime_root();
// The committed plan's derived disc in the mods cache; empty when the stock disc is mounted.
std::string mod_runtime_effective_disc_path();
void mod_runtime_enable_disc_patches();

// Netplay: the host's plan fingerprint, the one this machine would commit,
// and their comparison.
void mod_runtime_set_session_plan_fp(const std::string& fingerprint);
std::string mod_runtime_session_plan_fp();
std::string mod_runtime_plan_fingerprint_portable(const std::filesystem::path& disc_path, std::string* error);
std::string mod_runtime_plan_fingerprint_portable();
bool mod_runtime_verify_session_plan_fp(std::string* error);

// The save-state content scope: "" (states shared) or a digest of the
// committed content; false with the reason when none can be established.
bool mod_runtime_savestate_scope(std::string& scope, std::string* error);

// Function entries reported by the execution layer: the plan's main
// executable writes happen at the entry address, once per boot.
void mod_runtime_on_dispatch(uint32_t address);
// First thing after every save-state load: the writes come back.
void mod_runtime_on_savestate_loaded();
// Without the game's entry address the main executable's writes never apply:
// the committed plan's are named once on the console, and the launcher shows
// the same words on each feature that has such patches.
extern const char* const kMainWritesNeedEntry;
void note_main_writes_without_entry(const ModResolution& plan);
bool main_writes_need_entry(const ModPackage& package, const std::string& feature);

// Replacement-texture folders: the check of one feature's texture resources
// by the texture subsystem's validator (verdicts are cached).
bool texture_install_check(const ModPackage& package, const std::string& feature, std::string* error, bool force);

}  // namespace LumivaneV4

extern "C" {
// 1 when the package takes part in the committed plan.
int mod_runtime_snapshot_package_active(const char* package_id);
}
