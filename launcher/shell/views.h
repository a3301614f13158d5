#pragma once
// The launcher window's views and the state they share for the whole process.
#include <functional>
#include <string>
#include <vector>

#include "launcher/launcher_model.h"
#include "launcher/shell/theme.h"
#include "platform/launcher_pads.h"
#include "platform/launcher_window.h"

// Images the interface loop loads for the run.
extern LauncherTexture g_boxart, g_pad, g_pad_analog, g_pad_digital, g_brand, g_wordmark, g_memcard;
extern LauncherTexture g_verdict_ok, g_verdict_warn, g_verdict_bad, g_verdict_none;
extern LauncherPadInfo g_pads[8];
extern int g_pad_count;

// Layout values the dashboard hands its panels.
extern float g_game_visible_h;
extern bool g_game_fill_h, g_save_fill_h, g_settings_two_col;
extern int last_settings_frame;
extern bool g_disc_note_reveal;
extern float g_disc_note_top, g_disc_note_bottom;
extern bool g_native_picker_failed;

// --- Window and router ---
void draw_ui(LauncherModel* model, const LauncherTheme& theme, float logical_width);
void draw_crt_background(float x, float y, float w, float h);
// The text a disabled PLAY shows when hovered ("" when none applies).
std::string play_disabled_reason(LauncherModel* model);
bool launcher_model_dashboard_tabbed(LauncherModel* model);

// --- Panels ---
struct LauncherPanel {
    const char* id;
    int page;       // 0 dashboard, 1 settings, 2 controller page
    int placement;  // 0 primary, 1 right-hand card, 2 after the columns
    int (*available)(const LauncherModel* model);
    void (*draw)(LauncherModel* model, const LauncherTheme* theme);
};
const LauncherPanel* launcher_panels_all(int* count);
const LauncherPanel* launcher_panel_find(const char* id);
int launcher_panel_available(const LauncherPanel* panel, const LauncherModel* model);
// A page takes an id when its list names it, the registry knows it and it applies.
const LauncherPanel* launcher_page_takes(const char* const* list, const char* id, const LauncherModel* model);
void draw_dashboard(LauncherModel* model, const LauncherTheme& theme, float logical_width);
void draw_settings(LauncherModel* model, const LauncherTheme& theme);
void draw_controller_page(LauncherModel* model, const LauncherTheme& theme);

// --- Game panel, verdict, start-from ---
void draw_game_panel(LauncherModel* model, const LauncherTheme& theme, bool fill);
void hero_boxart_centered(const LauncherTexture& texture, float width, float height);
void draw_disc_selector(LauncherModel* model, const LauncherTheme& theme, float width, bool boxed);
float game_panel_hero_height(LauncherModel* model, float visible_h, float pad_y, float report_h);
void draw_verdict_block(LauncherModel* model, const LauncherTheme& theme, float width, bool with_selector, bool reveal);
struct VerdictHeadline {
    const char* text;
    int colour;  // 0 muted, 1 success, 2 warning, 3 refusal red
    int picture; // 0 none, 1 ok, 2 warn, 3 bad
};
VerdictHeadline verdict_headline(const LauncherModel* model);
void draw_start_from(LauncherModel* model, const LauncherTheme& theme, float width, float height);
bool start_row(const char* id, bool selected, bool with_thumbnail, const LauncherTexture* texture, const char* line1,
               const char* line2, float width, const char* tag, const LauncherTheme& theme);
// The two lines of a start-from row.
std::string start_row_first_line(const LauncherStartEntry& e);
std::string start_row_second_line(const LauncherStartEntry& e);
void start_thumbs_free();

// --- Mods page ---
void draw_mods_page(LauncherModel* model, const LauncherTheme& theme);

// --- Assist tools page ---
void draw_assist_tools_page(LauncherModel* model, const LauncherTheme& theme);

// --- Dialogs ---
void draw_dialogs(LauncherModel* model, const LauncherTheme& theme);

// --- File picking ---
struct PickRequest {
    int kind = 0;  // 0 open, 1 save, 2 folder; others go to the built-in browser
    std::string title;
    std::vector<std::string> patterns;
    std::string pattern_label;
    std::string start_path;
    bool in_wizard = false;
    std::function<void(const char*)> on_pick;
};

struct BuiltinPickerState {
    bool open = false;
    bool in_wizard = false;
    bool focus_name = false;
    int kind = 0;
    char title[96] = "Select file";
    char folder[1024] = {};
    char name[1024] = {};
    char message[256] = {};
    bool overwrite_armed = false;
    std::vector<std::string> patterns;
    std::string pattern_label;
    std::function<void(const char*)> on_pick;
};
extern BuiltinPickerState g_picker;

// The native picker calls, replaceable for tests.
struct NativePickers {
    int (*available)();
    int (*open_file)(const char*, const char* const*, int, const char*, char*, size_t);
    int (*save_file)(const char*, const char* const*, int, const char*, char*, size_t);
    int (*folder_in)(const char*, const char*, char*, size_t);
};
void launcher_native_pickers_install(const NativePickers* pickers);

void ui_pick(LauncherModel* model, PickRequest request);
void ui_pick_file(LauncherModel* model, const char* title, std::vector<std::string> patterns, const char* label,
                  std::function<void(const char*)> on_pick);
PickRequest rom_pick_request(LauncherModel* model, const char* title, const char* const* patterns, int count,
                             const char* label, bool in_wizard);
void request_rom_picker(LauncherModel* model, const char* title, const char* const* patterns, int count,
                        const char* label, bool in_wizard);
// Where a BIOS pick starts: the chosen BIOS file, else a folder (the disc's,
// else the program's), so the game's disc never fills the file field.
std::string bios_pick_start(const LauncherModel* model);
void open_builtin_picker(LauncherModel* model, PickRequest request);
// Ends the built-in pick with a path (null: cancelled); the callback runs after the reset.
void builtin_picker_finish(const char* path);
// Whether the file name of a path passes the browser's patterns (ASCII case
// folded; "*" leads a suffix, any other pattern is a whole name).
bool builtin_picker_matches(const char* path);
std::string user_file(const LauncherModel* model, const char* name);
void draw_builtin_rom_picker_contents(LauncherModel* model, const LauncherTheme& theme, bool in_modal);

// --- First-run setup ---
void draw_setup_wizard_modal(LauncherModel* model, const LauncherTheme& theme);
void draw_setup_progress_modal(LauncherModel* model, const LauncherTheme& theme);
// The longest start of a progress line that fits the two-line box, with an
// ellipsis when cut (never inside a UTF-8 character).
std::string setup_progress_fit(const std::string& text, float width, float height);

// --- Loop seams ---
std::string asset(const char* name);
// Pad navigation starting: the pad inputs held now press nothing until released.
void launcher_pad_nav_lock_held_keys();
// Run once a frame after the platform frame filled the navigation inputs.
void launcher_pad_nav_filter_held();
// Start went down on a polled pad this frame, with pad navigation on and not
// held since navigation started.
bool launcher_pad_start_pressed();
// PLAY with the host driving: starts the game at once (1 when it started).
int launch_play_now(LauncherModel* model);
