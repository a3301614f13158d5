#pragma once
// The mod runtime's one record, shared by the files of the runtime (commit,
// installation, entry writes, hooks, snapshots). Used from one thread at a time.
#include <cstdint>
#include <filesystem>
#include <string>

#include "mods/mod_package_manager.h"
#include "mods/mod_resolution.h"
#include "mods/mod_runtime.h"

struct CPUState;

namespace LumivaneV4 {

struct RuntimeMods {
    bool activating_plugins = false;
    ModPackageManager manager;
    ModResolution plan;
    ModResolution last_plan;
    std::string game_id;
    std::string last_error;
    std::string exe_sha256;
    std::string disc_sha256;
    std::filesystem::path disc_path;
    std::filesystem::path derived_disc_path;
    uint32_t entry_pc = 0;
    bool initialized = false;
    bool plan_committed = false;
    bool main_writes_done = false;
    bool disc_patches_enabled = false;
    bool disc_overlay_disabled = false;
    bool own_features_plan = false;
    const ModResolution::Plugin* current_plugin = nullptr;
    CPUState* current_cpu = nullptr;
    bool current_function_finished = false;
    // The player's selections file could not be read: mods are off for this
    // run, which is no reason to refuse save states.
    bool selections_unreadable = false;
    ModHostDiscServices host;
};

RuntimeMods& mod_runtime_state();

// Copies last_error into the caller's text; false.
bool mod_runtime_fail(std::string* error);
// Asks the committing thread's progress function; false (with "Preparation
// canceled." in the text) when it asks to stop.
bool mod_runtime_preparation_continues(float fraction, const std::string& stage, std::string* error);
// SHA-256 of an image's content through the host; an empty path gives "".
bool mod_runtime_content_sha256(const std::filesystem::path& path, std::string& digest, std::string* error);

// Empties the active hook tables and their published counts (the game's
// own netplay hooks stay).
void mod_runtime_clear_function_entry_hooks();

// Every resource of the plan carries verified bytes and a full digest.
bool netplay_resources_verified(const ModResolution& plan, std::string* error);
// Forgets the disc-change provider a plugin registered.
void mod_runtime_clear_disc_request_provider();

bool install_plan(ModResolution plan, bool persist, bool verify_for_netplay, std::string* error);

}  // namespace LumivaneV4

namespace LumivaneV4 {

// Every call of plugin code runs inside one: the hook context names the plan
// plugin and CPU state it runs for, and the outer context comes back after.
class PluginCallScope {
public:
    PluginCallScope(const ModResolution::Plugin* plugin, CPUState* cpu, bool function_entry = false);
    ~PluginCallScope();
    PluginCallScope(const PluginCallScope&) = delete;
    PluginCallScope& operator=(const PluginCallScope&) = delete;

private:
    int32_t depth_;
    int32_t replacement_depth_;
    const ModResolution::Plugin* plugin_;
    CPUState* cpu_;
    bool finished_;
};

}  // namespace LumivaneV4
