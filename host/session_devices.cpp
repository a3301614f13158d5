// Devices in their fixed order, the disc in the drive, the roster, the disc's
// region and the disc speed.
#include <cstdio>
#include <cstring>
#include <vector>

#include "diagnostics/freeze_dump.h"
#include "diagnostics/launch_timing.h"
#include "host/session.h"
#include "present/mod_hooks.h"
#include "present/disc_tray.h"
#include "present/pacing.h"
#include "present/present_dispatch.h"
#include "host/session_pads.h"
#include "host/start_refusal.h"
#include "launcher/disc_launch.h"
#include "launcher/player_message.h"
#include "launcher/text_image_guard.h"
#include "mods/mod_disc.h"
#include "platform/file_read.h"
#include "present/vblank.h"
#include "runtime/bus/diag_services.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/disc/disc_identity.h"
#include "runtime/disc/disc_path_resolution.h"
#include "diagnostics/crash_trace.h"
#include "runtime/bus/halt.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/devices/spu/spu_shadow.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/timers.h"
#include "runtime/machine/machine.h"
#include "runtime/native/fntrace.h"

namespace host {

namespace {

// Resolves the path a second time, so the text can show what the drive was given, and adds each
// extra section only when there is something to say. The read check at the end supplies the reason
// when the file itself cannot be read.
std::string not_mounted_text(const Session& s)
{
    const LumivaneV4::DiscPathResolution r = LumivaneV4::resolve_disc_path(s.session_disc);
    std::string text =
        "The disc image was found and verified, but the CD-ROM drive could not mount it, so the game would boot with "
        "an empty drive.\n\nSelected:\n" +
        s.session_disc.string();
    // Shown only when resolving led to a different file, so the same path is not printed twice.
    if (!r.mount_path.empty() && r.mount_path != s.session_disc) text += "\nMounted as:\n" + r.mount_path.string();
    if (!r.note.empty()) text += "\n\n" + r.note;
    std::string why;
    // An empty mount path falls back to the selected disc, so the read check still has a file to
    // test.
    const std::filesystem::path mounted = r.mount_path.empty() ? s.session_disc : r.mount_path;
    if (psx::check_readable_file(mounted, true, &why) != psx::FileReadStatus::Ok) text += "\n\n" + why + ".";
    text += "\n\nIf this is a .cue, check that every FILE line it names exists next to it; selecting the .bin "
            "directly also works.";
    return text;
}

// The match is exact and a divisor of 0 means instant. Missing or unknown text falls back to 1, so
// "4x" gives 4 but "4X" gives 1.
int32_t disc_speed_divisor(const std::optional<std::string>& text)
{
    if (!text) return 1;
    if (*text == "instant") return 0;
    if (*text == "4x") return 4;
    if (*text == "2x") return 2;
    return 1;
}

}  // namespace

// Returns -1 when the start may go on; any other value is the status to end with. The order
// matters: the devices come up before the pads and the disc check, and the disc's region is known
// before the video mode is set.
int session_devices(Session& s)
{
    const unsigned seq = s_player_message_seq;
    // The start callback captures nothing, so the path reaches it through its void pointer; this
    // named string keeps the text alive during the call.
    const std::string disc = s.session_disc.string();
    // The sound processor's reset takes the high-quality mix choice.
    const bool spu_hq = s.video.enhanced_audio || (s.game && s.game->spu_hq);
    spu_shadow_set_enabled(spu_hq);
    if (spu_hq) std::puts("lumivane: SPU float-shadow enabled (verified-enhancement)");
    // A device that cannot start halts; its reason is printed, its status ends the process.
    if (const int status = psx_run_catching_halts(
            [](void* path) { machine_devices_init(static_cast<const std::string*>(path)->c_str()); },
            const_cast<std::string*>(&disc))) {
        psx_crash_trace_note_fatal(psx_halt_reason());
        return status;
    }
    // Needs the serial port that the device start has just brought up, because it sets the pad's
    // type and sticks there.
    session_pads_start(s);

    // An empty path is a permitted start without a disc. Only a disc that was named and is not in
    // the drive refuses the start.
    if (!s.session_disc.empty() && !cdrom_has_disc()) {
        const std::string text = not_mounted_text(s);
        launcher::launcher_warning("Disc Could Not Be Mounted", text);
        refuse_start("disc_not_mounted", "Disc Could Not Be Mounted", text.c_str(), seq);
        return 1;
    }

    if (!s.roster.empty()) {
        std::vector<const char*> paths;
        for (const std::string& p : s.roster) paths.push_back(p.c_str());
        // By file stem, so the player's own copy of a roster disc counts as that disc.
        if (const int32_t found = launcher::roster_index_for_disc(s.roster, s.session_disc); found >= 0)
            s.selected_disc = found + 1;
        // Disc numbers count from 1 while the roster index counts from 0, so a match at index 0
        // selects disc 1. Without a match the number already in the session is passed on.
        cdrom_disc_roster_set(paths.data(), int32_t(paths.size()), s.selected_disc);
    }
    // Mods read files from the disc in the drive once the roster can change it.
    if (cdrom_disc_roster_count() >= 2)
        mod_runtime_set_mounted_disc_resolver([] { return cdrom_disc_roster_path(cdrom_disc_selected()); },
                                              [] { return int(cdrom_disc_selected()); });
    else
        mod_runtime_set_mounted_disc_resolver(nullptr, nullptr);
    // The hook gets this session back as its user pointer and writes the new disc into it, so the
    // session must outlive the hook.
    psx_disc_tray_set_host_hook(on_host_disc_changed, &s);
    psx_disc_tray_reset_session();
    std::printf("lumivane: runtime disc roster registered=%d selected=%d\n", cdrom_disc_roster_count(),
                cdrom_disc_selected());

    // Cleared first, so a start without a disc keeps no serial or region from before.
    s.pal = false;
    s.disc_serial.clear();
    if (!s.session_disc.empty()) {
        LumivaneV4::DiscIdentity id;
        {
            // The inner block ends the timing as soon as identification returns; it counts as ok
            // only if a boot serial was found.
            HostLaunchTimingScope timing(HOST_LAUNCH_DISC_HASH, nullptr, nullptr);
            id = LumivaneV4::identify_disc(s.session_disc.string(), "", 0, false, false, nullptr);
            if (!id.boot_serial.empty()) timing.set_ok();
        }
        s.disc_serial = id.boot_serial;
        s.pal = id.region == "PAL";
        // PAL gives SCEE and NTSC-J gives SCEI; everything else, an unknown region included, gives
        // SCEA.
        cdrom_set_id_string(s.pal ? "SCEE" : id.region == "NTSC-J" ? "SCEI" : "SCEA");
        if (!id.region.empty())
            std::printf("lumivane: disc region %s (serial %s)\n", id.region.c_str(), id.boot_serial.c_str());
    }

    // Has to follow the identification above, which settles the PAL flag; without a disc the mode
    // is 0.
    gpu_set_power_on_video_mode(s.pal ? 1 : 0);
    sync_guest_cadence_to_video_standard();
    // Native dispatch checks the game's code in RAM against its executable.
    if (s.cl->game_path)
        launcher::arm_text_image_guard(s.game->exe_path.string(), s.game->load_address, s.session_disc.string());

    for (const auto& route : s.game->warm_cd_routes)
        cdrom_register_warm_route(route.arm_lba, route.lbas.data(), int32_t(route.lbas.size()),
                                  route.instant_max_per_frame);
    // A mod's disc speed wins over the game description's.
    const int32_t divisor =
        g_mod_host.disc_speed_divisor >= 0 ? g_mod_host.disc_speed_divisor : disc_speed_divisor(s.game->disc_speed);
    // A mod's 0 counts as a choice and means instant; only a negative value leaves it to the game.
    // With -1 from the mod and "2x" from the game, the divisor is 2.
    cdrom_set_game_speed(divisor);
    // Here 0 means not given, unlike the divisor above. If neither the mod nor the game gives at
    // least 1, the drive keeps the rate it has.
    if (g_mod_host.disc_instant_rate >= 1)
        cdrom_set_instant_rate(g_mod_host.disc_instant_rate);
    else if (s.game->instant_max_per_frame >= 1)
        cdrom_set_instant_rate(s.game->instant_max_per_frame);
    if (divisor != 1)
        std::printf("lumivane: disc speed divisor=%d (applied post-BIOS, instant budget %d/frame)\n", divisor,
                    cdrom_get_instant_rate());

    // Both early returns lie above, so a start refused there never reaches this step.
    session_memory_cards(s);
    // A fatal halt or crash names its freeze dump after this backend.
    freeze_heartbeat_start("psx-runtime");
    // Addresses are handed over, not values, so the counts can be read as they stand at a later
    // moment.
    freeze_dump_set_present_counters(&g_present_slow_count, &g_present_vsync_disabled);
    if (s.game->entry_pc) fntrace_set_game_range(s.game->entry_pc);
    return -1;
}

}  // namespace host
