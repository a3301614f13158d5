#pragma once
// The mod side of netplay: the title's netplay profile that a game module
// registers, the title plan committed in place of the player's mods, and the
// negotiated, direct and own-view plans of sessions without a profile.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "mods/mod_package_manager.h"
#include "mods/mod_resolution.h"

extern "C" {

struct PSXModNetplayProfile {
    const char* simulation_plugin;
    const char* version;
    uint32_t rollback;
    uint32_t savestates;
    uint32_t fixed_bios_plan;
    uint32_t aspect_mask;
    const char* renderer_plugin;
    uint64_t (*state_digest)(void);
    uint32_t requires_texture_banks;
    const char* settings_package;
    const char* settings_feature;
    const char* renderer_option;
    const char* renderer_option_value;
    const char* loading_package;
    const char* loading_feature;
    const char* loading_plugin;
};

int psx_mod_register_netplay_profile(const PSXModNetplayProfile* profile);
const PSXModNetplayProfile* psx_mod_netplay_profile(void);
const char* psx_mod_netplay_version(const char* fallback);
int psx_mod_netplay_rollback_supported(void);
int psx_mod_netplay_savestates_supported(void);
void psx_mod_netplay_set_active(int active);
int psx_mod_netplay_is_active(void);
uint32_t psx_mod_netplay_session_id(uint32_t base);
int psx_mod_netplay_set_options_identity(const char* hex);
int psx_mod_netplay_content_identity(const char* hex, char* out);
int psx_mod_netplay_set_aspect(uint32_t mode);
uint32_t psx_mod_netplay_aspect(void);
int psx_mod_netplay_has_state_digest(void);
uint64_t psx_mod_netplay_state_digest(void);
int psx_mod_netplay_requires_texture_banks(void);
int psx_mod_netplay_renderer_allowed(int renderer_kind);
int psx_mod_netplay_loading_feature(const char* package, const char* feature);
void psx_mod_netplay_set_loading(int loading);
int psx_mod_netplay_loading(void);

}  // extern "C"

namespace LumivaneV4 {

// The lobby's match offer as the mod plans read it.
struct ModNetplayOffer {
    struct Entry {
        char id[96];
        char version[96];  // empty: keep the local choice
        char features[392];
    };
    uint32_t present = 0;
    char plan_fingerprint[72] = {};
    int32_t package_entry_count = 0;
    Entry package_entries[12] = {};
};
// Where the offer comes from (the host's lobby); null or absent means no offer.
void mod_runtime_set_netplay_offer_source(const ModNetplayOffer* (*source)());
const ModNetplayOffer* mod_runtime_netplay_offer();

bool mod_runtime_clear_for_netplay(std::string* error);
int mod_runtime_commit_netplay(const std::filesystem::path& disc_path, std::string* error);
bool mod_runtime_netplay_settings_fingerprint(const ModNetplayOffer* offer, std::string& out, std::string* error);
ModPackageManager title_loading_selection(const ModPackageManager& manager);

void mod_runtime_set_netplay_content_negotiation(bool enabled);
bool mod_runtime_netplay_content_negotiation();
bool mod_runtime_commit_for_netplay(const std::filesystem::path& disc_path, std::string* error);
bool mod_runtime_commit_for_direct_netplay(const std::filesystem::path& disc_path, std::string* error);
bool mod_runtime_commit_netplay_view(const std::filesystem::path& disc_path, std::string* error);
std::vector<std::string> mod_runtime_netplay_view_features(const ModResolution& plan);
void mod_runtime_end_netplay();
bool mod_runtime_netplay_input_active();
bool mod_runtime_netplay_view_active();

// Profile state the runtime resets (clear for netplay, initialisation).
void netplay_profile_reset_session(bool loading_too);
// The player's manager kept while a netplay plan replaced it.
void netplay_forget_offline_manager();

}  // namespace LumivaneV4
