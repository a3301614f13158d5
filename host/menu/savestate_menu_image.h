#pragma once
// The save-state menu's 640 x 480 overlay panel: its display state, set by the
// menu on the emulation thread, and the painter the presenting thread calls.
#include <cstddef>
#include <cstdint>

struct TolvikRuntimeUi;

namespace savestate_image {
constexpr int W = 640, H = 480, THUMB_W = 128, THUMB_H = 96, SLOTS = 12;
}

// Replay slots as the replays view shows them; the replay layer installs them.
struct SavestateMenuReplays {
    int (*slot_exists)(int slot);
    int (*slot_info)(int slot, char* name, size_t size, uint32_t* pixels);
    int (*slot_path)(int slot, char* buffer, size_t size);
};
extern SavestateMenuReplays g_savestate_menu_replays;

extern "C" {
int psx_savestate_menu_set_state(int open, int selected);
void psx_savestate_menu_note_slots_changed(void);
int psx_savestate_menu_set_notice(const char* text);
int psx_savestate_menu_set_unavailable(const char* text);
int psx_savestate_menu_set_replays(int flag);
void psx_savestate_menu_set_runtime_settings(int open, int route_swapped, int route_available);
void psx_savestate_menu_set_runtime_ui(TolvikRuntimeUi* model);
void psx_savestate_menu_note_runtime_changed(void);
int psx_savestate_menu_needs_present(void);
void psx_savestate_menu_get_state(int* open, int* selected, int* unavailable);
int psx_savestate_menu_overlay_image(uint32_t** pixels, int* width, int* height);
}
