#pragma once
// The host's one entry for changing or re-inserting the disc: checks the
// request, drives the CD-ROM controller's tray, drops rewind history that would
// cross the change, tells the save-state menu and the host, and records every
// attempt in a small log. Also turns a mod's disc request into at most one
// attempt per request.
#include <cstdint>

using PsxDiscTrayHostHook = void (*)(void* user, int32_t disc_number, const char* disc_path);

enum DiscTrayResult : int32_t {
    DISC_TRAY_OK = 0,
    DISC_TRAY_NO_ROSTER = 1,
    DISC_TRAY_OUT_OF_RANGE = 2,
    DISC_TRAY_NETPLAY = 3,
    DISC_TRAY_OPEN_FAILED = 4,
};

enum DiscTrayOrigin : int32_t {
    DISC_TRAY_ORIGIN_MENU = 1,
    DISC_TRAY_ORIGIN_HOTKEY_REINSERT = 2,
    DISC_TRAY_ORIGIN_DEBUG_SELECT = 3,
    DISC_TRAY_ORIGIN_DEBUG_REINSERT = 4,
    DISC_TRAY_ORIGIN_DEBUG_MENU = 5,
    DISC_TRAY_ORIGIN_AUTO = 6,
};

struct DiscTrayLogEntry {
    uint64_t sequence;
    uint64_t cycle;
    int32_t origin, disc, before, after, result, rewind_dropped;
};
static_assert(sizeof(DiscTrayLogEntry) == 40);
constexpr int kDiscTrayLogSize = 32;

// Told that the save-state slot list changed; the save-state menu installs it.
extern void (*g_savestate_slots_changed)(void);

extern "C" {
// disc >= 1 mounts that roster disc; 0 re-inserts the current one. The result code.
int psx_disc_tray_cycle(int disc, int origin);
// -1 when nothing was attempted, else the attempt's result.
int psx_disc_tray_auto_poll(int requested_disc, int allowed);
void psx_disc_tray_reset_session(void);
// Installed once by start-up; null removes it.
void psx_disc_tray_set_host_hook(PsxDiscTrayHostHook hook, void* user);
int psx_disc_tray_disc_count(void);
int psx_disc_tray_mounted_disc(void);
const char* psx_disc_tray_disc_path(int disc);
const char* psx_disc_tray_result_name(uint32_t code);
const char* psx_disc_tray_origin_name(uint32_t code);
uint64_t psx_disc_tray_log(const DiscTrayLogEntry** entries);
}
