// The netplay start gate. This build has no netplay engine, so a run that asks
// for netplay is refused here, with the refusal that names the first thing the
// match would have needed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "host/game_description.h"
#include "host/launcher_bridge.h"
#include "host/session.h"
#include "host/session_shutdown.h"
#include "host/start_refusal.h"
#include "launcher/disc_digest.h"
#include "launcher/disc_roster.h"
#include "launcher/launcher_devices.h"
#include "launcher/player_message.h"
#include "mods/mod_netplay.h"
#include "mods/mod_runtime.h"
#include "present/run_mode.h"
#include "present/video_state.h"
#include "netplay/netplay_texts.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "setup/overlay_loader/overlay_loader.h"

namespace host {

namespace {

// A match keeps native overlays in the interpreter tier so that both peers
// execute the same instructions; shutdown releases the hold.
void netplay_overlay_pin()
{
    // The variable is read once, on the first call, and only a value that starts with 1 turns the
    // pin off. The flag keeps a second call from taking another hold; it stays false when the hold
    // call returned 0, so a later call tries again.
    static const bool disabled = [] {
        const char* v = std::getenv("PSX_NETPLAY_NO_OVERLAY_PIN");
        return v && v[0] == '1';
    }();
    if (disabled || s_netplay_overlay_pinned) return;
    s_netplay_overlay_pinned = overlay_loader_tier_hold(overlay::HOLDER_NETPLAY) != 0;
}

// Every peer folds the guest-cycle word into the same default when the plan gives no fingerprint.
constexpr char kDefaultContentFingerprint[] = "0000000000000000000000000000000000000000000000000000000000000000";
// The folded word holds the tag, the batch flag in bit 16 and the scale in the low 16 bits, so
// scale 2 with batch gives 0x6C010002. Peers must share these constants, or equal settings would
// give them different fingerprints.
constexpr uint32_t kGuestCycleTag = 0x6C000000;
constexpr uint32_t kGuestCycleBatch = 0x00010000;
constexpr size_t kFingerprintDigits = 64;
constexpr int kLanTransport = 2;

int hex_value(char c)
{
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return 0;
}

void copy_fingerprint(PsxNetplayConfig& n, const std::string& fp)
{
    std::snprintf(n.content_fingerprint, sizeof n.content_fingerprint, "%.*s", int(kFingerprintDigits), fp.c_str());
}

// The disc the match runs must be the one the game names for online play; -1 to go on.
int netplay_disc_check(const Session& s, unsigned seq)
{
    if (s.session_disc.empty()) {
        // A rematch keeps the disc the first match verified.
        if (g_session_netplay_disc_ok && !g_session_disc_fp.empty()) return -1;
        std::fputs("lumivane: netplay refused \xE2\x80\x94 no verified disc TOC fingerprint (mount the supported .cue "
                   "dump)\n",
                   stderr);
        refuse_start("netplay_disc", "Disc not valid for online play",
                     "Online play needs a verified disc image and none is selected, so the match cannot start. Select "
                     "the disc image this build needs: its .cue file, or a .chd.", seq);
        return 1;
    }
    const std::string disc = s.session_disc.string();
    const std::string expected = LumivaneV4::disc_roster_expected_serial(
        g_disc_metadata_roster, g_route_disc_serials, g_program_discs, s.session_disc, s.game ? s.game->id : "");
    const LumivaneV4::NetplayDiscExpect expect = launcher::netplay_expect_for_disc(disc);
    const LumivaneV4::DiscIdentity id = LumivaneV4::identify_disc(disc, expected, 0, false, false, &expect);
    // The outcome goes into the globals and to the lobby before it is judged, so a refused disc
    // also replaces the values of an earlier match, and a rematch without a disc path then sees
    // the latest result.
    g_session_disc_fp = id.toc_fingerprint;
    g_session_netplay_disc_ok = id.netplay_ok && !id.toc_fingerprint.empty();
    psx_lobby_set_disc_fp(g_session_disc_fp.c_str());
    if (g_session_netplay_disc_ok) return -1;
    const std::string& reason = id.netplay_error;
    std::fprintf(stderr, "lumivane: netplay refused \xE2\x80\x94 disc mount not valid for online (%s)\n",
                 reason.empty() ? "TOC fingerprint missing or policy failed" : reason.c_str());
    const std::string text =
        "This disc image cannot be used for online play, so the match cannot start.\n\n" +
        (reason.empty() ? std::string("Its track list could not be read or does not match the disc this build needs.")
                        : reason);
    refuse_start("netplay_disc", "Disc not valid for online play", text.c_str(), seq);
    return 1;
}

// The content both peers must run: the committed mod plan's, and the guest
// cycle scale, which changes what the game computes per frame.
void netplay_content_identity(PsxNetplayConfig& n)
{
    // Under negotiation the plan's fingerprint is used for the LAN transport, or when the lobby
    // has no valid match caps; otherwise the value already in the config stands.
    if (LumivaneV4::mod_runtime_netplay_content_negotiation()) {
        const PsxLobbyMatchCaps* caps = psx_lobby_match_caps();
        if (n.transport == kLanTransport || !caps || caps->valid == 0)
            copy_fingerprint(n, LumivaneV4::mod_runtime_session_plan_fp());
    }
    const uint32_t scale = psx_guest_cycle_scale_config();
    // Scale 1 leaves the fingerprint as it is, even with batch on. Another scale is folded in
    // after the plan's fingerprint is in place, because copying the plan's later would wipe out
    // the fold.
    if (scale == 1) return;
    copy_fingerprint(n, netplay_content_with_cycles(n.content_fingerprint, scale, g_psx_gcs_batch != 0));
    std::printf("lumivane: netplay requires guest_cycle_scale %u, batch profile %d on every peer\n", scale,
                g_psx_gcs_batch ? 1 : 0);
}

}  // namespace

// XORs the eight digits of the word into the last eight of the fingerprint and leaves the first 56
// alone. A fingerprint ending in ffffffff, with scale 3 and no batch, meets 6c000003 and ends in
// 93fffffc. A text that is not 64 characters long is first replaced by the default. XOR undoes
// itself, so the same settings must not be folded in twice.
std::string netplay_content_with_cycles(std::string fingerprint, uint32_t scale, bool batch)
{
    // Scales 0 and 1 both put 0 in the low half. Larger ones are cut to 16 bits so that they
    // cannot reach the batch bit.
    const uint32_t word = kGuestCycleTag | (batch ? kGuestCycleBatch : 0) | (scale < 2 ? 0 : scale & 0xFFFF);
    char digits[9];
    std::snprintf(digits, sizeof digits, "%08x", word);
    if (fingerprint.size() != kFingerprintDigits) fingerprint = kDefaultContentFingerprint;
    static const char kHex[] = "0123456789abcdef";
    for (size_t i = 0; i < 8; ++i) {
        char& c = fingerprint[kFingerprintDigits - 8 + i];
        c = kHex[hex_value(c) ^ hex_value(digits[i])];
    }
    return fingerprint;
}

// Returns 1 when the title's profile forbids the requested renderer, else -1. An OpenGL request
// turns the dual raster on; the others end on the software backend with it off. A Vulkan request
// is rewritten to Software, so later readers of the request see what is really used.
int netplay_choose_renderer(Session& s)
{
    SessionVideo& v = s.video;
    if (!psx_mod_netplay_renderer_allowed(int(v.renderer_request))) {
        std::fputs("lumivane: this title's netplay profile requires OpenGL retained textures; select the OpenGL "
                   "renderer\n",
                   stderr);
        return 1;
    }
    // The match simulates on the software raster at native scale; only its presentation may differ.
    v.netplay_native_scale = true;
    v.netplay_gl_present = false;
    if (v.renderer_request == RendererKind::OpenGL) {
        v.netplay_gl_present = true;
        gl_renderer_set_cpu_auth_dual(1);
        // Without a window OpenGL cannot come up: the match draws in software from the start.
        v.effective_renderer = g_headless && !g_headless_opengl ? RendererKind::Software : RendererKind::OpenGL;
        gr_set_backend(int32_t(v.effective_renderer));
        std::puts("lumivane: netplay \xE2\x80\x94 dual-raster (SW@1x CPU-auth + OpenGL present quality; no FBO "
                  "readback)");
        std::puts("lumivane: renderer backend requested: opengl (netplay dual-raster)");
        return -1;
    }
    if (v.renderer_request == RendererKind::Vulkan) {
        std::puts("lumivane: netplay \xE2\x80\x94 Vulkan present not yet CPU-auth; using software window (was vulkan)");
        v.renderer_request = RendererKind::Software;
    }
    gl_renderer_set_cpu_auth_dual(0);
    v.effective_renderer = RendererKind::Software;
    gr_set_backend(int32_t(RendererKind::Software));
    std::puts("lumivane: renderer backend requested: software (netplay sim)");
    return -1;
}

// Picks the internal scale for the match. With a setting of 4, OpenGL presentation with the dual
// raster on returns 4; otherwise the result is 1 and scale_applies is cleared. It relies on the
// flags set by netplay_choose_renderer and netplay_video_context, so the choice must be made
// first.
int32_t netplay_gpu_scale(Session& s, int32_t scale)
{
    SessionVideo& v = s.video;
    if (v.netplay_gl_present && gl_renderer_cpu_auth_dual()) {
        if (scale >= 2) std::printf("lumivane: netplay GL present supersampling %dx (SW authority stays 1x)\n", scale);
        v.scale_applies = true;
        return scale;
    }
    if (scale >= 2)
        std::printf("lumivane: netplay sim supersampling clamped to 1x (settings %dx kept for offline)\n", scale);
    v.scale_applies = false;
    return 1;
}

// Squares the earlier choice with whether OpenGL really came up. The backend is reset only when
// OpenGL had been picked, because the software choice has already set it. The texture bank test
// comes last, once the backend is settled, and returns 1 when the profile needs banks that are not
// supported.
int netplay_video_context(Session& s)
{
    SessionVideo& v = s.video;
    if (v.effective_renderer == RendererKind::OpenGL && g_gl_active) {
        gl_renderer_set_cpu_auth_dual(1);
        v.netplay_gl_present = v.netplay_native_scale = true;
    } else {
        // OpenGL did not come up: the match stays on the software raster at native scale.
        if (v.effective_renderer == RendererKind::OpenGL) gr_set_backend(int32_t(RendererKind::Software));
        gl_renderer_set_cpu_auth_dual(0);
        v.netplay_gl_present = false;
        v.netplay_native_scale = true;
        gr_set_scale(1);
    }
    if (psx_mod_netplay_requires_texture_banks() && !psx_mod_texture_banks_supported()) {
        std::fputs("lumivane: this title's netplay profile requires OpenGL retained texture banks; the backend is "
                   "unavailable\n",
                   stderr);
        return 1;
    }
    return -1;
}

// The title's own profile comes first, then a session without content negotiation, then an offer
// that is present; with no offer the direct commit is used. Each test counts only when those
// before it did not apply, so their order decides the path. On the profile path a status other
// than 1 is a failure.
bool netplay_commit_mods(const std::string& disc_path, std::string* error)
{
    using namespace LumivaneV4;
    if (psx_mod_netplay_profile()) return mod_runtime_commit_netplay(disc_path, error) == 1;
    if (!mod_runtime_netplay_content_negotiation()) return mod_runtime_commit_netplay_view(disc_path, error);
    const ModNetplayOffer* offer = mod_runtime_netplay_offer();
    if (offer && offer->present) return mod_runtime_commit_for_netplay(disc_path, error);
    return mod_runtime_commit_for_direct_netplay(disc_path, error);
}

// Returns -1 to go on or 1 to end the start; netplay that is absent or not enabled passes straight
// through. The checks work on a copy of the config, so the fingerprint put in here does not change
// the session's own.
int session_netplay_gate(Session& s)
{
    if (!s.netplay || !s.netplay->enabled) return -1;
    PsxNetplayConfig n = *s.netplay;
    const unsigned seq = s_player_message_seq;

    if (const int status = netplay_disc_check(s, seq); status >= 0) return status;
    if (!n.bind_address[0]) {
        std::fprintf(stderr, "lumivane: netplay refused \xE2\x80\x94 empty bind (bind='%s' peer='%s' session=%u)\n",
                     n.bind_address, n.peer_address, n.session_id);
        refuse_start("netplay_address", "Match could not start",
                     "No address to listen on was given for this match, so it cannot start.", seq);
        return 1;
    }
    netplay_content_identity(n);
    // Only pads and the keyboard take part in a match.
    const std::string device = LumivaneV4::trim_launcher_device(s.settings.p1_device);
    // The first test that fits wins: a mouse gives 1 even when p1_mode is 3, and a guncon gives 3
    // only when p1_mode is not 3.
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
    // Pinned only after a successful start, so a refused match leaves no hold behind to be
    // released.
    netplay_overlay_pin();
    return -1;
}

}  // namespace host
