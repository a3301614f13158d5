#pragma once
// The lobby room screen and what it is built from: the netplay screens'
// widgets, the table-driven actions, the player menu, the chat panel, the
// country flag and the room's dialogs. Without a netplay table (this build)
// the room screen draws nothing and every action returns at once.
#include <imgui.h>

#include "launcher/launcher_model.h"
#include "launcher/shell/theme.h"

struct TolvikLauncherCChatLine;
struct TolvikLauncherCLobbyEntry;

struct ChatPanelIo {
    void* user;
    int (*send)(void* user, const char* text);
    int (*line_count)(void* user);
    int (*line_get)(void* user, int index, TolvikLauncherCChatLine* out);
};

extern bool g_lobby_settings_synced;

// Widgets.
bool neon_cta(const char* id, const char* label, ImVec2 size, bool enabled, bool play_arrow);
bool np_mode_card(const LauncherTheme& theme, const char* id, const char* title, const char* body, float width,
                  bool accented);
void np_copyable_readonly_input(const char* id, char* buffer, size_t capacity, const LauncherTheme& theme);

// Actions.
void np_connect_and_list(LauncherModel* model);
void np_refresh_lobby_list(LauncherModel* model);
void np_refresh_host_ip(LauncherModel* model);
void np_join_selected(LauncherModel* model);
// Joins the entry from a prepared guest port; on success records whether the
// room is a LAN one and its size. Answers 0, kNpNoGuestPort or the table's code.
constexpr int kNpNoGuestPort = -100;
int np_join_entry(LauncherModel* model, const TolvikLauncherCNetplayCallbacks* table, const TolvikLauncherCLobbyEntry& entry,
                  const char* password);
// The join password prompt's Join: true when the room was joined.
bool np_join_with_password(LauncherModel* model);
void np_try_launch(LauncherModel* model);
void np_host_lobby_action(LauncherModel* model);
// The name other players see: the signed-in account's, else the player name (may be empty).
const char* np_display_name(const LauncherModel* model);
// The Player Name dialog, opened on `name`.
void np_open_name_dialog(const char* name);
void np_automatch_action(LauncherModel* model, const TolvikLauncherCNetplayCallbacks* table, bool queued);

// Shared pieces of the lobby screens.
void np_player_menu(LauncherModel* model, const LauncherTheme& theme, const char* account_id, const char* name,
                    const char* message_id);
void draw_chat_panel(LauncherModel* model, const LauncherTheme& theme, const ChatPanelIo& io, const char* id,
                     const char* title, const char* empty_text, const char* hint, const char* failure_text,
                     char* input, uint32_t* scroll_marker, uint8_t* focus);
// Sends the chat field's text (trimmed, emoji restored); a refusal keeps it.
void np_chat_submit(const ChatPanelIo& io, char* input, const char* failure_text);
void np_draw_country_flag(const LauncherTheme& theme, const char* code);

// The room screen and its dialogs.
// Shows the room screen while the table reports a room and leaves it after.
void lobby_follow_room(LauncherModel* model);
void draw_lobby(LauncherModel* model, const LauncherTheme& theme);
void lobby_pick_game_rom(LauncherModel* model);
void draw_lobby_settings_dialog(LauncherModel* model, const LauncherTheme& theme);
void draw_lobby_mods_dialog(LauncherModel* model, const LauncherTheme& theme);
void draw_lobby_files_dialog(LauncherModel* model, const LauncherTheme& theme, bool local_game_missing);
