#pragma once
// Player-settings values by id, the launcher's value map and settings callbacks,
// (applying them is the player layer of config/session_settings.h).
#include <filesystem>
#include <map>
#include <string>

#include "config/mod_provider_records.h"
#include "config/session_config.h"
#include "config/user_settings.h"


namespace LumivaneV4 {

bool player_setting_typed_get(const UserSettings& s, const std::string& id, std::string& out);
void player_setting_typed_set(UserSettings& s, const std::string& id, const std::string& value);

using PlayerSettingValues = std::map<std::string, std::string>;

// The launcher's current value texts, and the settings file its callbacks rewrite.
const PlayerSettingValues& player_setting_values();
const std::string& player_settings_last_error();

// What the running configuration holds for each of the 37 settings, as value texts.
PlayerSettingValues player_settings_baseline(const SessionConfig& config, const std::filesystem::path& memcard_dir);
void player_settings_configure(const std::filesystem::path& settings_path, const PlayerSettingValues& baseline);
void player_settings_merge(UserSettings& target);

// The copy of the provider table that the launcher receives: the settings
// pages' slots replaced when the provider has the slots they wrap.
const TolvikLauncherCModProvider* player_settings_wrap_provider(const TolvikLauncherCModProvider* original);

int player_settings_count(void* user);
int player_settings_feature(void* user, int index, TolvikLauncherCModFeature* out);
int player_settings_option(void* user, const char* package_id, const char* feature_id, int index,
                           TolvikLauncherCModOption* out);
int player_settings_choice(void* user, const char* package_id, const char* feature_id, const char* option_id,
                           int index, TolvikLauncherCModChoice* out);
int player_settings_set(void* user, const char* package_id, const char* feature_id, const char* option_id,
                        const char* value);
int player_settings_enable(void* user, const char* package_id, const char* feature_id, int enabled);
const char* player_settings_error(void* user);

}  // namespace LumivaneV4
