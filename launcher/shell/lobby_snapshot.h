#pragma once
// The room as the lobby views draw it: a fresh copy of the netplay table's
// answers each frame, the mod files still missing, and the sentence for the
// table's last error code.
#include <string>
#include <vector>

#include "launcher/launcher_model.h"

struct LobbySnapshot {
    TolvikLauncherCLobbyMember players[8];
    uint8_t player_present[8];
    TolvikLauncherCLobbyMember spectators[4];
    uint8_t spectator_present[4];
    int room_size;  // 2..8
    int spectator_seats;
    int spectator_first_seat;
    int seated;
    int not_ready_count;
    char not_ready_names[160];
    int files_needed_count;
    char files_needed[256];
    int local_missing_count;
    char local_missing_labels[160];
    uint8_t local_game_missing;
    uint8_t local_is_host;
    uint8_t link_room;
};

struct LobbyMissingFile {
    std::string package_id, feature_id, package_name;
    TolvikLauncherCModResource resource;
};

// Netplay is there when the model says so and holds a table.
const TolvikLauncherCNetplayCallbacks* np_table(const LauncherModel* model);
void np_lobby_snapshot(LauncherModel* model, const TolvikLauncherCNetplayCallbacks* table, LobbySnapshot* out);
void np_ingest_last_error(LauncherModel* model, const TolvikLauncherCNetplayCallbacks* table);
std::vector<LobbyMissingFile> lobby_local_missing_files(LauncherModel* model, const TolvikLauncherCNetplayCallbacks* table);
std::string lobby_files_labels(const LauncherModel* model, const char* missing_list);
// The netplay status line (160 characters, always terminated).
void np_set_status(const char* format, ...) __attribute__((format(printf, 1, 2)));
