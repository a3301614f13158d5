#pragma once
// The netplay chooser, sign-in and online views, their footers and dialogs:
// thin views over the game's netplay table. This build's game hands the
// launcher no lobby client, so every list is empty and the status line says so.
#include "launcher/launcher_model.h"
#include "launcher/shell/theme.h"

struct NetplayViewState {
    char status[160];
    bool list_requested = false;
    bool settings_read = false;
    bool name_asked = false;
    int mode = 0;  // 1 LAN / Direct IP, 2 online
    int selected = -1;
    bool name_open = false, network_open = false, host_open = false, direct_open = false;
    char name_field[64];
    char name_error[128];
    char server_field[256];
    char host_name[96];
    char host_password[64];
    char host_status[160];
    char lobby_name_error[128];
    char join_password[64];
    char direct_host[64], direct_port[16], direct_password[64];
    char server_chat_input[256];
    uint32_t server_chat_marker = 0;
    uint8_t server_chat_focus = 0;
    // A saved sign-in checked quietly when the chooser opens.
    int chooser_frame = -10;
    bool quiet_check = false;
    double quiet_since = 0;
    bool signin_waiting = false;
    double signin_wait_since = 0;
    char signin_message[128];
    // Host Lobby: lobby type (0 standard, 1 two consoles) and spectators.
    int host_kind = 0;
    bool host_spectators = false, host_spectators_fit = true;
};
extern NetplayViewState g_np;

// The fixed answer where a lobby text is asked for in this build.
extern const char kNoLobbyClientText[];
extern const char kNpNetworkSettingsPath[];

// "Your display": the netplay view size, when the game offers more than one.
void np_display_combo(LauncherModel* model);
void draw_netplay_mode_page(LauncherModel* model, const LauncherTheme& theme);
void draw_netplay_sign_in(LauncherModel* model, const LauncherTheme& theme);
void draw_netplay(LauncherModel* model, const LauncherTheme& theme);
// The footer's automatch button: its label, whether it can be pressed and why not.
struct NpAutomatchButton {
    char label[80];
    const char* tip;
    bool enabled = false, queued = false;
    int waiting = 0;
};
NpAutomatchButton np_automatch_button(const LauncherModel* model);
void draw_netplay_footer(LauncherModel* model, const LauncherTheme& theme, float width);
void draw_lobby_footer(LauncherModel* model, const LauncherTheme& theme, float width);
void draw_netplay_dialogs(LauncherModel* model, const LauncherTheme& theme);
// Reads "saves/netplay/network settings" into the model's address fields.
void np_read_network_settings(LauncherModel* model, const char* path);
void np_save_network_settings(LauncherModel* model);
// Why the host's PLAY is not offered yet (null: it is), and the start itself.
struct LobbySnapshot;
const char* np_play_blocker(const LobbySnapshot& snapshot);
void np_start_match(LauncherModel* model, const LobbySnapshot& snapshot);
int np_input_delay(int max_latency_ms, bool rollback, int* window);
bool np_port_valid(const char* text);
// Starts the table's sign-in; false with the reason in `error`.
bool np_start_signin(LauncherModel* model, char* error, size_t error_size);
// The Player Name dialog's Save: false when the name was refused (the dialog stays).
bool np_save_player_name(LauncherModel* model);
// The Host Lobby dialog's Create: true when the lobby was made and entered.
bool np_create_lobby(LauncherModel* model);
// The Join Direct dialog's Join: true when joined.
bool np_join_direct(LauncherModel* model);
