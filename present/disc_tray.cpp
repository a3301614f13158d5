/*
 * Runs disc changes and re-insertions through one function that logs each call, refused or not.
 * The automatic poll sits on top of it and remembers whether the current request has had its
 * attempt. The hook, log and poll state are plain file-level variables with no locking.
 */
#include "present/disc_tray.h"

#include "netplay/netplay.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/hw/clock.h"
#include "runtime/savestate/rewind.h"

void (*g_savestate_slots_changed)(void) = nullptr;

namespace {
PsxDiscTrayHostHook s_hook = nullptr;
void* s_user = nullptr;
DiscTrayLogEntry s_log[kDiscTrayLogSize] = {};
// Counts every attempt, not just those still held; it also picks the next slot.
uint64_t s_total = 0;
int s_episode_disc = 0;
bool s_episode_attempted = false;
}  // namespace

extern "C" {

void psx_disc_tray_set_host_hook(PsxDiscTrayHostHook hook, void* user)
{
    s_hook = hook;
    s_user = hook ? user : nullptr;
}

int psx_disc_tray_disc_count(void)
{
    const int n = cdrom_disc_roster_count();
    return n > 0 ? n : 0;
}

int psx_disc_tray_mounted_disc(void) { return psx_disc_tray_disc_count() > 0 ? cdrom_disc_selected() : 0; }

const char* psx_disc_tray_disc_path(int disc) { return cdrom_disc_roster_path(disc); }

int psx_disc_tray_cycle(int disc, int origin)
{
    const int count = psx_disc_tray_disc_count();
    const int before = count > 0 ? cdrom_disc_selected() : 0;
    int after = before, dropped = 0, result = DISC_TRAY_OK;
    // Disc 0 passes with an empty roster, since re-inserting needs no roster entry.
    if (count == 0 && disc != 0) {
        result = DISC_TRAY_NO_ROSTER;
    } else if (disc > count) {
        result = DISC_TRAY_OUT_OF_RANGE;
    } else if (psx_netplay_active()) {
        result = DISC_TRAY_NETPLAY;
    } else if (disc == 0) {
        debug_force_cd_reinsert();
    } else {
        const bool ok = cdrom_disc_select(disc) != 0;
        // Read back rather than assumed, so the log shows the selection even after a failure.
        // History survives only a successful reselect of the same disc.
        after = cdrom_disc_selected();
        // Snapshots of another disc cannot be stepped back into.
        if (!(ok && before == disc)) dropped = psx_rewind_discard_history();
        if (!ok) {
            result = DISC_TRAY_OPEN_FAILED;
        } else {
            // Reselecting the mounted disc still refreshes the slots, but the host hears only of a
            // real change.
            if (g_savestate_slots_changed) g_savestate_slots_changed();
            if (disc != before && s_hook) s_hook(s_user, disc, cdrom_disc_roster_path(disc));
        }
    }
    // The log is a ring: sequence 32 overwrites slot 0.
    s_log[s_total % kDiscTrayLogSize] =
        DiscTrayLogEntry{s_total, psx_cycle_count, origin, disc, before, after, result, dropped};
    ++s_total;
    return result;
}

int psx_disc_tray_auto_poll(int requested, int allowed)
{
    // A different request, including 0, allows a new attempt.
    if (requested != s_episode_disc) {
        s_episode_disc = requested;
        s_episode_attempted = false;
    }
    // A disallowed poll does not use up the attempt, so the request can wait.
    if (requested < 1 || !allowed || s_episode_attempted) return -1;
    if (psx_disc_tray_disc_count() > 0 && cdrom_disc_selected() == requested) return -1;
    // Set before the call, so a failed attempt is not repeated on the next poll.
    s_episode_attempted = true;
    return psx_disc_tray_cycle(requested, DISC_TRAY_ORIGIN_AUTO);
}

void psx_disc_tray_reset_session(void)
{
    s_episode_disc = 0;
    s_episode_attempted = false;
}

const char* psx_disc_tray_result_name(uint32_t code)
{
    static const char* const names[] = {"ok", "no_roster", "out_of_range", "netplay", "open_failed"};
    // A negative code arrives as a large unsigned number and reads as unknown.
    return code < 5 ? names[code] : "unknown";
}

const char* psx_disc_tray_origin_name(uint32_t code)
{
    static const char* const names[] = {"menu",           "hotkey_reinsert", "debug_select",
                                        "debug_reinsert", "debug_menu",      "auto"};
    return code >= 1 && code <= 6 ? names[code - 1] : "unknown";
}

uint64_t psx_disc_tray_log(const DiscTrayLogEntry** entries)
{
    // Hands out the live array. With a total of 40, the oldest entry is in slot 8 and the newest
    // in slot 7.
    if (entries) *entries = s_log;
    return s_total;
}

}  // extern "C"
