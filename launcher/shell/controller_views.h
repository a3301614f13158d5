#pragma once
// The controller pages: the dashboard's controller panel, the configuration
// page with its cards, the binding editor, the pickers and the hotkeys panel.
#include <cstddef>
#include <cstdint>

#include "launcher/launcher_model.h"
#include "launcher/shell/theme.h"

void panel_controller_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_controller_config_draw(LauncherModel* model, const LauncherTheme* theme);
void panel_hotkeys_draw(LauncherModel* model, const LauncherTheme* theme);

void draw_source_selectables(LauncherModel* model, int player, int mode);
void pad_mode_combo(LauncherModel* model, int player, float width, bool enabled, bool has_pad);
void pad_mode_selector(LauncherModel* model, const LauncherTheme& theme, int player, float width);
void cfg_card_binds(LauncherModel* model, const LauncherTheme& theme, int player);
bool cfg_card_assist(LauncherModel* model, const LauncherTheme& theme, int player);
void draw_controller_assist_shortcuts(LauncherModel* model, const LauncherTheme& theme);
const char* settings_pad_button_label(int button);
void settings_pad_label(int code, char* out, size_t size);
// The controller label of an assist shortcut; true for a single button that fires with Select held.
bool assist_pad_shown(const LauncherModel* model, int code, char* out, size_t size);
// The controller cell of assist row i: its binding, or the prompt while it
// captures; a click starts the capture. Returns assist_pad_shown's answer.
bool assist_pad_button(LauncherModel* model, int i, const char* prompt, float width);

// The hotkeys the console lists, and the action another listed hotkey shares a chord with (-1: none).
// The configuration card's auto-map: Escape stops it, and pad navigation waits while it runs.
bool controller_automap_running();
void controller_automap_stop();
// The seat (0-based) the local player holds in a netplay match; 0 when nothing is known.
int np_guess_local_seat(const LauncherModel* model);

uint32_t launcher_hotkey_mask(const LauncherModel* model);
int launcher_hotkey_conflict(const LauncherModel* model, int hotkey, const char* chord);
