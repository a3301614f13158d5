#pragma once
// The mod runtime's one record, shared by the files of the runtime (commit,
// installation, entry writes, hooks, snapshots). Used from one thread at a time.
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package_manager.h"
#include "mods/mod_resolution.h"
#include "mods/mod_runtime.h"

struct CPUState;

namespace LumivaneV4 {

struct RuntimeMods {
    // Data sectors appended past the image's end, stored as 2336-byte Mode 2
    // sectors (subheader twice, then 2328 bytes); the bytes are borrowed.
    struct DiscExtent {
        uint32_t first_sector = 0;
        uint32_t sector_count = 0;
        const uint8_t* sectors = nullptr;
    };
    // A mod audio track: raw CD audio from a resource, or a copy of an image track.
    struct AudioTrack {
        uint32_t start_sector = 0;
        uint32_t sector_count = 0;
        uint32_t source_sector = 0;
        const uint8_t* pcm = nullptr;
    };
    // The directory-record rewrite of one replaced file, in the user space.
    struct DerivedDiscPatch {
        uint64_t user_offset = 0;
        std::vector<uint8_t> bytes;
    };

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

    std::vector<DiscExtent> disc_extents;
    uint32_t base_sector_count = 0;
    std::vector<AudioTrack> audio_tracks;
    std::vector<DerivedDiscPatch> derived_disc_patches;
    std::vector<std::vector<uint8_t>> owned_sector_buffers;
    // Plan writes and overlays by the sector that holds them (indexes into the plan).
    std::map<uint32_t, std::vector<size_t>> raw_write_index, user_write_index, raw_overlay_index, user_overlay_index;
};

RuntimeMods& mod_runtime_state();
// Tells the function-entry hook whether the entry writes still wait for
// their address, after any change of what decides it.
void mod_runtime_note_dispatch_listening();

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

// The derived disc when the plan made one, else the player's image.
std::filesystem::path effective_image_path(const RuntimeMods& r);
// The stored 2336-byte sector of an appended LBA, or null.
const uint8_t* appended_stored_sector(uint32_t lba);
// End of the last appended extent; 0 without one.
uint32_t appended_area_end(const RuntimeMods& r);
// Forgets every appended extent, audio track, replaced file and owned buffer.
void mod_runtime_clear_disc_content();
// Indexes the committed plan's disc writes and overlays by sector.
void build_disc_index();
// Mounted-disc callbacks and the progress hook, cleared at initialisation.
void mod_runtime_clear_disc_callbacks();
void mod_runtime_call_progress_hook();
// Live option overrides; emptied at initialisation and at every installation.
void reset_live_option_overrides();
// After a successful selection edit: saves the selections and re-resolves the
// launcher's plan; a failed save lands in last_error. 1 or 0.
int mod_runtime_finish_edit(std::string& error);

// One replacement-texture folder through the validator, without the verdict cache.
bool texture_folder_valid(const std::string& folder, const std::string& game_id, std::string* error);
// A texture resource's cached verdict (validated on first sight of the game id and folder).
bool texture_resource_verdict(const std::string& game_id, const std::string& folder, std::string& message);
void texture_install_status_clear();
// The validator's answer with the folder it accepted (a pack one level down is found).
bool texture_folder_accepted(const std::string& folder, const std::string& game_id, std::string& accepted,
                             std::string* error);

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
