/*
 * Mounts another disc of the game for the length of a save-state load, then settles the mount by
 * the load's outcome. The first call picks an image and begins the mount; when it answers 1 the
 * result call has to follow, because s_pending carries the chosen image and serial from one to the
 * other. A successful load also records the image in s_disc_images, so the next mount of that disc
 * tries it first.
 */
#include "host/savestate_disc_mount.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <vector>

#include "host/replay_host.h"
#include "host/replay_session.h"
#include "launcher/disc_roster.h"
#include "netplay/netplay.h"
#include "present/disc_tray.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/disc/disc_path_resolution.h"

namespace {

std::map<int32_t, std::string> s_disc_images;
struct PendingMount {
    std::string image;
    std::string serial;
};
PendingMount s_pending;

void say(char* reason, size_t size, const char* text)
{
    if (reason && size) std::snprintf(reason, size, "%s", text);
}

}  // namespace

namespace host {

void savestate_disc_mount_note_image(int32_t disc, const std::string& path)
{
    if (disc >= 1 && !path.empty()) s_disc_images[disc] = path;
}

void savestate_disc_mount_reset()
{
    s_disc_images.clear();
    s_pending = {};
}

}  // namespace host

int32_t psx_frontend_savestate_mount_disc(int32_t disc, char* reason, size_t reason_size)
{
    say(reason, reason_size, "");
    // An empty g_program_discs sets no limit; otherwise the disc must be listed there as well as
    // fall inside the metadata roster.
    const bool listed = g_program_discs.empty() ||
                        std::find(g_program_discs.begin(), g_program_discs.end(), int(disc)) != g_program_discs.end();
    if (disc < 1 || size_t(disc) > g_disc_metadata_roster.size() || !listed) {
        say(reason, reason_size, "it is not a disc of this game");
        return 0;
    }
    if (psx_netplay_active()) {
        say(reason, reason_size, "the disc cannot change during netplay");
        return 0;
    }
    if (replay_session_state() != replay_state::IDLE) {
        say(reason, reason_size, "the disc cannot change while a replay records or plays");
        return 0;
    }

    const std::string expected =
        size_t(disc) <= g_route_disc_serials.size() ? g_route_disc_serials[size_t(disc) - 1] : std::string();
    std::vector<std::string> candidates;
    // The remembered image goes ahead of the roster's path, which stays as the fallback.
    if (auto it = s_disc_images.find(disc); it != s_disc_images.end()) candidates.push_back(it->second);
    candidates.push_back(g_disc_metadata_roster[size_t(disc) - 1]);

    // Set once a candidate has opened as an image; it chooses between the two refusal texts after
    // the loop.
    bool seen = false;
    for (const std::string& candidate : candidates) {
        if (candidate.empty()) continue;
        const LumivaneV4::DiscPathResolution where = LumivaneV4::resolve_disc_path(candidate);
        const LumivaneV4::DiscIdentity id = LumivaneV4::identify_disc(candidate, expected, 0, false, false, nullptr);
        if (!id.image_opened || where.mount_path.empty()) continue;
        if (!expected.empty()) {
            seen = true;
            // With a known serial, an image that has no ISO header or boots another serial is
            // passed over, and the next candidate still gets its turn.
            if (!id.has_iso_header || id.boot_serial != expected) continue;
        }
        seen = true;
        if (!cdrom_restore_mount_begin(where.mount_path.c_str())) continue;
        // The resolved mount path is kept here, not the candidate it was resolved from, so later
        // mounts start from the file really used.
        s_pending = {where.mount_path.string(), id.boot_serial};
        return 1;
    }
    // Without an expected serial all three inserts are empty, so the text shows no stray
    // parentheses.
    const char* open = expected.empty() ? "" : " (";
    const char* close = expected.empty() ? "" : ")";
    char text[256];
    if (seen)
        std::snprintf(text, sizeof text, "the image at its path is not that disc%s%s%s", open, expected.c_str(), close);
    else
        std::snprintf(text, sizeof text, "its image%s%s%s was not found", open, expected.c_str(), close);
    say(reason, reason_size, text);
    return 0;
}

void psx_frontend_savestate_mount_result(int32_t disc, int32_t loaded)
{
    // The temporary mount is ended on both outcomes; the flag tells the drive which one it was.
    cdrom_restore_mount_end(loaded);
    if (loaded) {
        s_disc_images[disc] = s_pending.image;
        replay_identity_follow_disc(s_pending.serial.c_str(), s_pending.image.c_str());
        std::printf("lumivane: disc %d mounted for a save state (%s)\n", int(disc), s_pending.image.c_str());
        std::fflush(stdout);
        // The slots the menu lists are the new disc's.
        if (g_savestate_slots_changed) g_savestate_slots_changed();
    }
    // Cleared after a failed load too, so no later result can pick up this image.
    s_pending = {};
}
