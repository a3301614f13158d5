#pragma once
// The 37 settings the player changes from the launcher's settings pages, each
// addressed by its id: section, a full stop, key.
#include <cstdint>
#include <string>

namespace LumivaneV4 {

enum PlayerSettingType : uint32_t { Bool = 0, Integer = 1, Real = 2, Text = 3, Choice = 4, Resolution = 5 };

struct PlayerSettingSpec {
    const char* section;
    const char* key;
    const char* label;
    const char* panel;
    PlayerSettingType type;
    double min;
    double max;
    const char* choices;
};

inline constexpr const char* kPlayerSettingsPackage = "psx.runtime.settings";
inline constexpr int kExistingPlayerSettingCount = 7;
inline constexpr int kExtraPlayerSettingCount = 33;

extern const PlayerSettingSpec kExistingPlayerSettings[kExistingPlayerSettingCount];
extern const PlayerSettingSpec kExtraPlayerSettings[kExtraPlayerSettingCount];

std::string player_setting_id(const PlayerSettingSpec& row);

// The row with this id (built-in rows first), or null.
const PlayerSettingSpec* player_setting_named(const char* id);

// Whether the value text is acceptable for the row.
bool player_setting_valid(const PlayerSettingSpec& row, const std::string& value);

// Text form of a number: reals as "%.17g", integers in decimal.
std::string player_setting_text(double v);
std::string player_setting_text(float v);
std::string player_setting_text(int v);

}  // namespace LumivaneV4
