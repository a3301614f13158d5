// The netplay start gate. This build has no netplay engine, so a run that asks
// for netplay is refused here, with the refusal that names the first thing the
// match would have needed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/session.h"
#include "host/session_shutdown.h"
#include "host/start_refusal.h"
#include "launcher/launcher_devices.h"
#include "launcher/player_message.h"
#include "mods/mod_netplay.h"
#include "netplay/netplay_texts.h"
#include "runtime/disc/disc_identity.h"
#include "setup/overlay_loader/overlay_loader.h"

namespace host {

namespace {

// A match keeps native overlays in the interpreter tier so that both peers
// execute the same instructions; shutdown releases the hold.
void netplay_overlay_pin()
{
    static const bool disabled = [] {
        const char* v = std::getenv("PSX_NETPLAY_NO_OVERLAY_PIN");
        return v && v[0] == '1';
    }();
    if (disabled || s_netplay_overlay_pinned) return;
    s_netplay_overlay_pinned = overlay_loader_tier_hold(overlay::HOLDER_NETPLAY) != 0;
}

}  // namespace

bool netplay_commit_mods(const std::string& disc_path, std::string* error)
{
    using namespace LumivaneV4;
    if (psx_mod_netplay_profile()) return mod_runtime_commit_netplay(disc_path, error) == 1;
    if (!mod_runtime_netplay_content_negotiation()) return mod_runtime_commit_netplay_view(disc_path, error);
    const ModNetplayOffer* offer = mod_runtime_netplay_offer();
    if (offer && offer->present) return mod_runtime_commit_for_netplay(disc_path, error);
    return mod_runtime_commit_for_direct_netplay(disc_path, error);
}

int session_netplay_gate(Session& s)
{
    const PsxNetplayConfig& n = *s.netplay;
    if (!n.enabled) return -1;
    const unsigned seq = s_player_message_seq;

    if (s.session_disc.empty()) {
        std::fputs("lumivane: netplay refused \xE2\x80\x94 no verified disc TOC fingerprint (mount the supported .cue "
                   "dump)\n",
                   stderr);
        refuse_start("netplay_disc", "Disc not valid for online play",
                     "Online play needs a verified disc image and none is selected, so the match cannot start. Select "
                     "the disc image this build needs: its .cue file, or a .chd.", seq);
        return 1;
    }
    const LumivaneV4::NetplayDiscExpect expect{};
    const LumivaneV4::DiscIdentity id =
        LumivaneV4::identify_disc(s.session_disc.string(), "", 0, false, false, &expect);
    if (!id.netplay_ok || id.toc_fingerprint.empty()) {
        const std::string reason = !id.netplay_error.empty() ? id.netplay_error : "";
        std::fprintf(stderr, "lumivane: netplay refused \xE2\x80\x94 disc mount not valid for online (%s)\n",
                     reason.empty() ? "TOC fingerprint missing or policy failed" : reason.c_str());
        const std::string text =
            "This disc image cannot be used for online play, so the match cannot start.\n\n" +
            (reason.empty() ? std::string("Its track list could not be read or does not match the disc this build "
                                          "needs.")
                            : reason);
        refuse_start("netplay_disc", "Disc not valid for online play", text.c_str(), seq);
        return 1;
    }
    if (!n.bind_address[0]) {
        std::fprintf(stderr, "lumivane: netplay refused \xE2\x80\x94 empty bind (bind='%s' peer='%s' session=%u)\n",
                     n.bind_address, n.peer_address, n.session_id);
        refuse_start("netplay_address", "Match could not start",
                     "No address to listen on was given for this match, so it cannot start.", seq);
        return 1;
    }
    // Only pads and the keyboard take part in a match.
    const std::string device = LumivaneV4::trim_launcher_device(s.settings.p1_device);
    const int device_type = LumivaneV4::launcher_device_is_mouse(device)    ? 1
                            : s.settings.p1_mode == 3                        ? 2
                            : LumivaneV4::launcher_device_is_guncon(device) ? 3
                                                                             : 0;
    char seat[256];
    if (netplay_seat_refusal(device_type, 1, seat, sizeof seat)) {
        std::fprintf(stderr, "lumivane: netplay refused \xE2\x80\x94 %s\n", seat);
        refuse_start("netplay_seat", "Match could not start", seat, seq);
        return 1;
    }
    const int rc = psx_netplay_start(&n);
    if (rc != 0) {
        char player[512];
        netplay_start_failure_text(rc, 0, n.bind_address, n.peer_address, 0, 0, "", player, sizeof player);
        std::fprintf(stderr, "lumivane: netplay start failed (%d) \xE2\x80\x94 %s (slot=%d bind=%s peer=%s)\n", rc,
                     player, n.slot, n.bind_address, n.peer_address);
        refuse_start("netplay_start", "Match could not start", player, seq);
        return 1;
    }
    netplay_overlay_pin();
    return -1;
}

}  // namespace host
