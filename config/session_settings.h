#pragma once
// The session settings, declared once: each row names a setting's key, kind,
// range, default and the names it goes by in each source, and binds it to its
// member of the session configuration. The merge runs the sources in the
// order game description < player settings < command line < environment; the
// start-up calls each layer in the phase that reads its source.
#include <optional>
#include <string>
#include <variant>

#include "config/game_config.h"
#include "config/session_config.h"
#include "config/user_settings.h"

namespace LumivaneV4 {

enum class SettingKind : uint8_t {
    Bool,        // "true"/"false"
    Integer,     // whole number in [min, max]
    Real,        // number in [min, max]
    Thousandths, // number in [min, max], kept in thousandths (1.25 is 1250)
    Text,
    Choice,      // one word of the row's choices, stored as its code
    Resolution,  // a resolution preset word or a number of lines
    Renderer,    // "software", "opengl" or "vulkan"
};

// A member of one record, of one of the types settings are kept in.
template <typename Record>
using SettingMember = std::variant<std::monostate, bool Record::*, int32_t Record::*, double Record::*,
                                   float Record::*, std::string Record::*, RendererKind Record::*>;

// A typed member of "settings.toml" with its presence flag.
struct PlayerMember {
    bool UserSettings::* present;
    SettingMember<UserSettings> value;
};

// How an environment variable's text is read when no rule of the row's own applies.
enum class EnvRead : uint8_t {
    None,
    Switch,   // on when set, not empty and not beginning with '0'
    Number,   // the leading decimal number (0 when there is none)
    Custom,   // the row's own reader
};

struct SessionSetting;

// A row's own handling of one source; true when it took the value.
using SettingHook = bool (*)(const SessionSetting& row, const char* text, SessionConfig& config);

struct SessionSetting {
    const char* key;       // section, a full stop, key: "video.fov_scale"
    SettingKind kind;
    double min = 0, max = 0;
    const char* choices = nullptr;   // Choice: "word=code,word=code"
    const char* fallback = nullptr;  // the built-in default, as its text
    const char* game = nullptr;      // key in "game.toml"
    const char* player = nullptr;    // key in "settings.toml"
    const char* option = nullptr;    // command-line option
    const char* env = nullptr;       // environment variable
    SettingMember<SessionConfig> field{};
    SettingMember<RuntimeConfig> from_game{};
    // The player's value: a typed member of the file, or (when `extra`) the
    // text of the extra player setting with the row's key.
    std::optional<PlayerMember> from_player{};
    bool extra = false;
    bool SessionConfig::* chosen = nullptr;  // set when the player's file gave the value
    EnvRead env_read = EnvRead::None;
    SettingHook env_hook = nullptr;  // EnvRead::Custom
};

// Every session setting, in the order the environment is read.
extern const SessionSetting kSessionSettings[];
extern const size_t kSessionSettingCount;

// The row with this key, or null.
const SessionSetting* session_setting_named(const char* key);

// The configuration of a run that no source changes.
SessionConfig session_config_defaults();

// Reads a value text of the row's kind into its member; false (member
// untouched) when the text is not one of the row's values.
bool session_setting_set_text(const SessionSetting& row, const std::string& text, SessionConfig& config);

// The member's value as text, in the form the row's default is written.
std::string session_setting_text(const SessionSetting& row, const SessionConfig& config);

// Layer 1: the game description's values (and the messages of applying them).
void session_config_apply_game(const GameConfig& game, SessionConfig& config);

// The 30 extra player settings of the file that are valid; the Select
// shortcuts stay off when the game has them off.
void apply_extra_player_settings(const UserSettings& settings, SessionConfig& config);

// Layer 2: the player's "settings.toml": the extra settings first, then the
// typed ones. `offer_vulkan`: the game offers Vulkan in the launcher.
void session_config_apply_player(const UserSettings& settings, bool offer_vulkan, SessionConfig& config);

// The four host shortcuts' pad codes (rewind, save-state menu, fast forward,
// fast-forward toggle): a code as the hotkey handling accepts it (0 none,
// 1..26 and 100..111 with Back, above 1000 a chord), else the shortcut's
// default for this game; and that default (the game's direct button, or the
// Back chords when the game keeps Select shortcuts).
int32_t session_shortcut_pad_code(const SessionConfig& config, int action, int32_t code);
int32_t session_shortcut_pad_default(const SessionConfig& config, int action);

// Layer 3: the command line's settings. The program applies them at session
// set-up, so they also win over the launcher's choices without being saved.
struct CommandLineSettings {
    std::optional<RendererKind> renderer;
};
void session_config_apply_command_line(const CommandLineSettings& options, SessionConfig& config);

// Layer 4: the environment, through `lookup` (std::getenv in the program).
using EnvLookup = const char* (*)(const char* name);
void session_config_apply_environment(EnvLookup lookup, SessionConfig& config);

// Last: the game's locks and the settings that mods now own.
void session_config_finish(SessionConfig& config);

// All of it in order; a null source is skipped.
SessionConfig merge_session_config(const GameConfig* game, const UserSettings* settings,
                                   const CommandLineSettings& options, EnvLookup lookup);

// [video] fov_scale of a TOML file: 1.0 when absent; a value that is not a
// number in (0, 8], or a file that cannot be read, is reported and gives 1.0.
double psx_projection_scale_load_config(const char* path);

// A projection scale text: a number in (0, 8], nothing but blanks after it.
int psx_projection_scale_parse(const char* text, double* out);

}  // namespace LumivaneV4
