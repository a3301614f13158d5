#pragma once
// The player's choices at start that later phases and the launcher read.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

#include "host/game_description.h"
#include "host/host_command_line.h"

extern std::string g_lnch_settings_path, g_overlay_settings_path, g_lnch_lobby_url;
extern int32_t g_fullscreen;
extern double g_fast_forward_preference;
extern uint8_t g_fast_forward_toggle_mode;
extern uint8_t g_mouse_sensitivity_set, g_mouse_capture_set;
extern int32_t g_offline_pad_count;
extern uint8_t g_controller_mode_locked;
extern int32_t g_turbo_loads_enabled;
extern int32_t g_smooth_60fps;

// The serial port's pad switches; host input installs the force-feedback one.
struct PadHooks {
    int (*sio_set_multitap_analog)(int analog);
    // Stops every effect of the JogCon's force feedback when one is playing.
    void (*jogcon_quieten)(void);
};
PadHooks& pad_hooks();

namespace host {

struct PlayerStartValues {
    std::filesystem::path settings_path;
    bool renderer_chosen = false;
    bool skip_launcher = false;
    std::string player_name;
    bool player_name_set = false;
    bool fast_boot = false, bios_hle = false;
    bool fast_boot_from_settings = false, bios_hle_from_settings = false;
    bool keep_intro = false;
    int audio_buffer_ms = 180;
    std::string settings_disc_path;
    int selected_disc = 1;
    std::string memcard_dir, card1_path, card2_path;
    bool card1_enabled = true, card2_enabled = true;
    bool multitap = true, multitap_analog = true;
    std::string language = "en";
    std::string p1_device = "keyboard";
    int p1_mode = 1, p1_deadzone = 3277, global_deadzone = -1;
    bool analog_allowed = true, mode_locked_digital = false;
};

// Loads "settings.toml" beside the executable and lays it over the game's
// values; a broken file is set aside as "settings.toml.bad" and reported.
void apply_player_settings_at_start(const char* argv0, HostCommandLine& cl, const GameDescriptionValues& game,
                                    PlayerStartValues& out);

// A projection scale text: a number in (0, 8], blanks allowed after it.
int psx_projection_scale_parse(const char* text, double* out);

// Where the game options of a game live: "<id>.options" in the card folder,
// "game.options" without an id; an id that is not a plain file name is made one.
std::filesystem::path game_options_value_file(const std::filesystem::path& card_folder, const std::string& game_id);

enum class WritableStateOutcome { kReady, kRefused };

// The guest has started running: from now on its game options are saved at exit.
void note_guest_started();

// Creates the `--memcard-dir` folder (refusing the start when it cannot),
// arms the game options and initialises the mod runtime.
WritableStateOutcome prepare_writable_state(const char* argv0, const HostCommandLine& cl,
                                            const GameDescriptionValues& game, PlayerStartValues& values);

}  // namespace host
