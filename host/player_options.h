#pragma once
// The player's choices at start that later phases and the launcher read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "config/session_config.h"
#include "host/command_line.h"
#include "host/game_description.h"

extern std::string g_lnch_settings_path, g_overlay_settings_path, g_lnch_lobby_url;
extern int32_t g_offline_pad_count;

// The serial port's pad switches and the player's JogCon force-feedback switch.
struct PadHooks {
    int (*sio_set_multitap_analog)(int analog);
    // Turning it off stops an effect that is playing; a change is printed.
    void (*jogcon_set_player_enabled)(int on);
};
PadHooks& pad_hooks();

namespace host {

// The player's paths and launcher choices at start; the player's settings go
// into the session configuration.
struct PlayerStartValues {
    std::filesystem::path settings_path;
    bool skip_launcher = false;
    std::string player_name;
    bool player_name_set = false;
    bool fast_boot_from_settings = false, bios_hle_from_settings = false;
    std::string settings_disc_path;
    int selected_disc = 1;
    std::string memcard_dir, card1_path, card2_path;
    bool card1_enabled = true, card2_enabled = true;
    // The gamepad the launcher settled for player 1: its instance plus one, 0 for any.
    int gamepad_number = 0;
};

// Loads "settings.toml" beside the executable and finishes the session
// configuration: the player's settings over the game's, then the command
// line's and the environment's, then the game's locks. A broken file is set
// aside as "settings.toml.bad" and reported.
void apply_player_settings_at_start(const char* argv0, HostCommandLine& cl, const GameDescriptionValues& game,
                                    PlayerStartValues& out, LumivaneV4::SessionConfig& settings);

// Where the game options of a game live: "<id>.options" in the card folder,
// "game.options" without an id; an id that is not a plain file name is made one.
std::filesystem::path game_options_value_file(const std::filesystem::path& card_folder, const std::string& game_id);

enum class WritableStateOutcome { kReady, kRefused };

// Creates the `--memcard-dir` folder (refusing the start when it cannot),
// arms the game options and initialises the mod runtime.
WritableStateOutcome prepare_writable_state(const char* argv0, const HostCommandLine& cl,
                                            const GameDescriptionValues& game, PlayerStartValues& values);

}  // namespace host
