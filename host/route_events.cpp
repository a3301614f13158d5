#include "host/route_events.h"

#include <cstdio>
#include <cstring>

#include "runtime/disc/disc_identity.h"
#include "host/replay_host.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/savestate/savestate_slots.h"

namespace {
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
        const std::string expected = disc <= s_serials.size() ? s_serials[disc - 1] : std::string();
        const LumivaneV4::DiscIdentity id = LumivaneV4::identify_disc(path, expected, 0, false, false, nullptr);
        result = cdrom_route_apply_event(4, path, error, int32_t(size)) ? 1 : 0;
        if (result) {
            savestate_note_disc_mounted(disc);
            replay_identity_follow_disc(id.boot_serial.c_str(), path);
        }
    } else {
        std::snprintf(error, size, "%s", "unsupported event or disc index");
    }
    // Receipts of a full audit need the diagnostic product; a release run writes none.
    (void)before;
    return result;
}
