#pragma once
// The host's pause menu for the twelve save-state slots and the twelve replay
// slots, and the slot submission the quick-save and quick-load keys use.
#include <cstddef>
#include <cstdint>

#include "platform/platform_input.h"

struct SavestateMenuReplayOps {
    int (*state)(void);  // non-zero while a replay records or plays
    int (*play_slot)(int slot);
    int (*export_slot)(int slot, char* path, size_t size);
    int (*delete_slot)(int slot);
    int (*rename_slot)(int slot, const char* name);
};
extern SavestateMenuReplayOps g_savestate_menu_replay_ops;

void savestate_menu_toggle(int32_t open_key);
void savestate_menu_host_pause_loop(void);
void savestate_menu_sync_overlay(void);
void savestate_menu_submit(int save);
int savestate_submit_slot(int slot, int save);
bool savestate_menu_is_open(void);
// One key or text event while the menu is open, as its pause loop hands them over.
void savestate_menu_event(const platform::InputEvent& e);
// Forgets the menu's state (tests).
void savestate_menu_reset(void);
