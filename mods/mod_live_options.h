#pragma once
// Options and features of the committed plan while the game runs: live
// overrides that the owning plugins apply or refuse, feature edits of the
// player's selections, and the feature lists that netplay plans carry.
#include <string>

#include "mods/mod_package_manager.h"

// Nonzero when the plugin applied the new value.
typedef int (*ModOptionChangedCallback)(const char* option, const char* value);

extern "C" {

int psx_mod_register_option_changed_plugin(const char* plugin_id, ModOptionChangedCallback callback);
int psx_mod_option_live_capable(const char* package, const char* feature);
int psx_mod_option_live_host_only(const char* package, const char* feature, const char* option);
// 1 applied, 0 refused, -1 refused because a netplay session runs.
int psx_mod_set_option_live(const char* package, const char* feature, const char* option, const char* value);
int psx_mod_option_value(const char* package, const char* feature, const char* option, char* out,
                         unsigned out_size);
int psx_mod_current_option_value(const char* option, char* out, int out_size);
int psx_mod_current_resource_path(const char* resource, char* out, int out_size);
int psx_mod_save_selection(void);
// Called whenever a mod call turns vsync off.
void mod_runtime_note_vsync_forced_off(void);
// Whether a plugin of this feature forced vsync off during this process.
int mod_runtime_vsync_forced_off(const char* package, const char* feature);
int psx_mod_feature_enable(const char* package, const char* feature, int enable);
int psx_mod_feature_set_option(const char* package, const char* feature, const char* option, const char* value);
int psx_mod_feature_selected(const char* package, const char* feature);
int psx_mod_feature_active(const char* package, const char* feature);
// The feature is declared by a package of the catalog for this game, on or off.
int psx_mod_feature_listed(const char* package, const char* feature);
// Why the last feature edit failed.
const char* psx_mod_edit_error(void);
}

namespace LumivaneV4 {

int feature_enable_impl(const char* package, const char* feature, int enable);
int feature_set_option_impl(const char* package, const char* feature, const char* option, const char* value);
bool mod_runtime_feature_host_only(const std::string& package, const std::string& feature);
void feat_token_split(const std::string& token, std::string& name, std::string& value);
bool feat_csv_wants(const char* csv, const std::string& feature);
bool feat_csv_apply_options(ModPackageManager& manager, const std::string& package, const std::string& feature,
                            const char* csv, std::string* error);
bool package_has_enabled_feature(const ModPackage& package);

}  // namespace LumivaneV4
