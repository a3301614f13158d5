#include "host/launcher_bridge.h"

#include <cstdio>

#include "host/start_refusal.h"
#include "launcher/disc_digest.h"
#include "launcher/disc_roster.h"
#include "launcher/regional_startup.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/native/fntrace.h"

std::string g_lnch_expected_serial;
uint32_t g_lnch_expected_crc = 0;
int g_lnch_has_crc = 0;
std::string g_lnch_argv0;
int g_lnch_can_regen = 0;
std::string g_session_disc_fp;
int g_session_netplay_disc_ok = 0;

namespace {

constexpr int kVerdictOk = 1, kVerdictWarning = 2, kVerdictRefused = 3;

void copy_cut(char* dst, size_t size, const std::string& text) { std::snprintf(dst, size, "%s", text.c_str()); }

const char* verdict_word(int verdict)
{
    return verdict == kVerdictOk ? "ok" : verdict == kVerdictWarning ? "warning" : "refused";
}

}  // namespace

int qx_disc_verify(const char* path, TolvikLauncherCDiscVerify* out)
{
    if (!path || !*path || !out) return 0;
    *out = {};

    // Before the game runs, a disc of another regional build closes the launcher for a switch.
    if (!fntrace_is_game_started()) {
        const int regional = LumivaneV4::regional::picked(path);
        if (regional == 1) {
            out->verdict = kVerdictOk;
            out->regional_switch = 1;
            return 1;
        }
        if (regional == -1) {
            out->verdict = kVerdictRefused;
            return 1;
        }
    }

    const std::string expected = LumivaneV4::disc_roster_expected_serial(
        g_disc_metadata_roster, g_route_disc_serials, g_program_discs, path,
        g_lnch_expected_serial);
    const bool with_crc = g_lnch_has_crc != 0;
    const LumivaneV4::DiscIdentity id =
        LumivaneV4::identify_disc(path, expected, g_lnch_expected_crc, with_crc, with_crc, nullptr);

    copy_cut(out->serial, sizeof out->serial, id.boot_serial.empty() ? expected : id.boot_serial);
    copy_cut(out->region, sizeof out->region, id.region);
    out->known = id.has_iso_header ? 1 : 0;

    const std::string listed = launcher::serial_for_list_judgement(path, id);
    int judged = 0;
    if (expected.empty() && id.image_opened && id.has_iso_header &&
        LumivaneV4::disc_roster_index(g_disc_metadata_roster, path) == -1)
        judged = LumivaneV4::disc_roster_judge_serial(g_route_disc_serials,
                                                      g_disc_metadata_roster.size(), listed);
    if (judged == 1 && id.boot_serial.empty()) copy_cut(out->serial, sizeof out->serial, listed);

    const bool expected_missing = !expected.empty() && !id.serial_match;
    if (!expected.empty()) {
        if (!id.serial_match) copy_cut(out->serial, sizeof out->serial, id.boot_serial);
        if (id.image_opened && id.has_iso_header) {
            out->serial_check = id.serial_match ? 1 : 2;
            copy_cut(out->needed_serial, sizeof out->needed_serial, expected);
        }
    } else if (judged != 0) {
        out->serial_check = judged == 1 ? 1 : 2;
        copy_cut(out->needed_serial, sizeof out->needed_serial,
                 LumivaneV4::disc_roster_serial_list(g_route_disc_serials));
    }

    out->checked = 1;
    g_session_disc_fp.clear();
    g_session_netplay_disc_ok = 0;

    if (!id.image_opened || !id.has_iso_header || expected_missing || judged == 2)
        out->verdict = kVerdictRefused;
    else if (with_crc && id.crc_computed && id.crc32 != g_lnch_expected_crc)
        out->verdict = kVerdictWarning;
    else
        out->verdict = kVerdictOk;

    std::string dump_error;
    if (!LumivaneV4::required_original_disc_matches(path, &dump_error)) {
        out->verdict = kVerdictRefused;
        out->checked = 0;
        g_session_netplay_disc_ok = 0;
        copy_cut(out->note, sizeof out->note, dump_error);
    }

    const std::string shown_expected = !expected.empty() ? expected
                                       : judged != 0
                                           ? LumivaneV4::disc_roster_serial_list(g_route_disc_serials)
                                           : std::string();
    std::string reason = !dump_error.empty() ? dump_error : id.error;
    if (reason.empty() && (expected_missing || judged == 2)) reason = "the disc does not carry the expected serial";
    char row[320];
    std::snprintf(row, sizeof row, "verdict=%s serial=%s expected=%s tracks=%d%s%s", verdict_word(out->verdict),
                  id.boot_serial.c_str(), shown_expected.c_str(), int(id.track_count), reason.empty() ? "" : "; ",
                  reason.c_str());
    psx_start_note_launcher("disc", row);
    return 1;
}
