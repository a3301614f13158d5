/*
 * Performs one scripted drive event and records a receipt for it. The drive is observed before and
 * after, and both observations go into the receipt with the outcome, so a failed or unsupported
 * event is recorded too. The roster, set beforehand, decides which disc numbers are accepted and
 * which boot serial an image is identified against.
 */
#include "host/route_events.h"

#include <cstdio>
#include <cstring>

#include "runtime/disc/disc_identity.h"
#include "host/replay_host.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/disc/disc_access.h"
#include "runtime/hw/clock.h"
#include "runtime/savestate/input_route_session.h"
#include "runtime/savestate/savestate_slots.h"

namespace {
// Only the length of s_paths is consulted, as the upper bound for a disc number; the image itself
// comes from the caller. s_serials may be the shorter list.
std::vector<std::string> s_paths, s_serials;
}

namespace host {
void route_events_set_roster(const std::vector<std::string>& paths, const std::vector<std::string>& serials)
{
    s_paths = paths;
    s_serials = serials;
}
}  // namespace host

extern "C" int input_route_apply_event(uint8_t kind, uint8_t disc, const char* path, char* error, size_t size)
{
    CdRouteObservation before{};
    cdrom_route_observe(&before);
    int result = 0;
    if (kind == 2 || kind == 3) {
        result = cdrom_route_apply_event(kind, nullptr, error, int32_t(size)) ? 1 : 0;
    } else if (kind == 4 && disc >= 1 && disc <= s_paths.size() && path) {
        // Discs count from 1, so disc 2 reads s_serials[1]; without a serial for it the image is
        // identified against an empty string.
        const std::string expected = disc <= s_serials.size() ? s_serials[disc - 1] : std::string();
        const LumivaneV4::DiscIdentity id = LumivaneV4::identify_disc(path, expected, 0, false, false, nullptr);
        result = cdrom_route_apply_event(4, path, error, int32_t(size)) ? 1 : 0;
        // The noted disc and the replay identity move only once the drive has taken the image; a
        // failed event leaves both as they were.
        if (result) {
            savestate_note_disc_mounted(disc);
            replay_identity_follow_disc(id.boot_serial.c_str(), path);
        }
    } else {
        std::snprintf(error, size, "%s", "unsupported event or disc index");
    }
    CdRouteObservation after{};
    cdrom_route_observe(&after);
    char data_path[4096] = {};
    IsoHandle* media = cdrom_route_media_handle();
    const int available = media && iso_source_bin_path(media, data_path, sizeof data_path) ? 1 : 0;
    const InputRouteDriveObservation b{before.lid_open, before.disc_present, before.sector_count, before.track_count};
    // After the event, a disc under an open lid is recorded as not present.
    const InputRouteDriveObservation a{after.lid_open, after.disc_present && !after.lid_open, after.sector_count,
                                       after.track_count};
    // A receipt that cannot be written turns even a successful event into 0.
    if (!input_route_session_event_receipt(kind, disc, result, s_frame_count, psx_cycle_count, &b, &a,
                                           available ? data_path : nullptr, available, error)) {
        std::snprintf(error, size, "%s", "committed disc-event receipt write failed");
        return 0;
    }
    return result;
}
