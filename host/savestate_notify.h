#pragma once
// What the save-state, rewind and rollback layers tell the host: a short
// message for the player, the pad input guard after a load, and after any
// replacement of the machine state a reset of the presentation state that
// described the old timeline.
#include <cstdint>

extern "C" {
void psx_frontend_on_savestate_notify(int op, int slot, int ok);
void psx_frontend_on_savestate_refused(int op, int slot, const char* message);
void psx_frontend_on_savestate_loaded(void);
void psx_frontend_on_rb_snap_loaded(void);
}

// Counts state replacements so FMV-timeline readers can tell old data from new.
extern uint64_t s_fmv_timeline_epoch;

// Installs the functions above (and the hotkey labels) on the save-state layer.
void savestate_notify_install(void);
