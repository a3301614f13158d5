// The session's side of a disc change: the identity, the session record and
// the player's settings follow the disc the tray put in.
#include <cstdio>

#include "config/user_settings.h"
#include "host/session.h"
#include "host/replay_host.h"
#include "present/osd.h"
#include "runtime/disc/disc_identity.h"

namespace host {

void on_host_disc_changed(void* user, int32_t disc_number, const char* disc_path)
{
    Session* s = static_cast<Session*>(user);
    if (!s || !disc_path) return;
    const LumivaneV4::DiscIdentity id = LumivaneV4::identify_disc(disc_path, "", 0, false, false, nullptr);
    s->disc_serial = id.boot_serial;
    replay_identity_follow_disc(id.boot_serial.c_str(), disc_path);
    s->selected_disc = disc_number;
    s->disc_path = disc_path;
    s->session_disc = disc_path;

    if (s->player && !s->player->settings_path.empty()) {
        LumivaneV4::UserSettings settings = LumivaneV4::load_user_settings(s->player->settings_path);
        // A file that does not parse is the player's to mend; it stays as it is.
        if (!settings.parse_failed) {
            settings.has_disc_selected = true;
            settings.disc_selected = disc_number;
            settings.has_disc_path = true;
            settings.disc_path = disc_path;
            std::string error;
            if (!LumivaneV4::save_user_settings(s->player->settings_path, settings, &error))
                std::fprintf(stderr, "lumivane: settings.toml not updated after the disc change: %s\n",
                             error.c_str());
        }
    }
    char text[32];
    std::snprintf(text, sizeof text, "Disc %d inserted", int(disc_number));
    host_osd_push(text, 2500);
    std::printf("lumivane: disc %d inserted (serial %s)\n", int(disc_number), id.boot_serial.c_str());
}

}  // namespace host
