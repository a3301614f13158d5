#pragma once
// The start-from list: save-state slot files and replays of the game and build
// being launched, found on disk, and the player's choice handed to the game
// through PSX_LOAD_SLOT and PSX_REPLAY_FILE.
#include <cstdint>
#include <string>
#include <vector>

#include "launcher/launcher_model.h"

// 1 and the hash when "overlay_codegen_hash.h" in the folder declares it.
int psx_start_codegen_hash(const char* folder, uint32_t* out);
// States first, then replays; at most max rows. The number filled.
int psx_start_scan(const char* saves, const char* codegen_folder, LauncherStartEntry* rows, int max,
                   StartScanSummary* summary);
// Scans into the model when it offers start-from (saves: null gives
// codegen_folder/"saves").
void psx_start_from_load(LauncherModel* model, const char* codegen_folder, const char* saves);
void psx_start_from_apply(LauncherModel* model, bool clear);

struct PsxStartFromVar {
    const char* name;
    char value[512];
};
struct PsxStartFromVars {
    PsxStartFromVar load_slot{"PSX_LOAD_SLOT", {}};
    PsxStartFromVar replay_file{"PSX_REPLAY_FILE", {}};
};
void psx_start_from_vars(LauncherModel* model, bool skip, PsxStartFromVars* out);

// Regular files (links followed) directly in the folder, in listing order.
std::vector<std::string> files_of(const std::string& folder);
// Newest first; equal times by path.
bool newer(const LauncherStartEntry& a, const LauncherStartEntry& b);
