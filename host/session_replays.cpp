/*
 * Prepares a session's replays and then its input route, and decides whether the start may go on.
 * The session's paths, serial and title are gathered into one setup for the replay host, and the
 * shutdown step is registered before the routes are tried. The route part hands over the disc
 * roster, installs its callbacks and frame hooks, and only then admits a route file named in the
 * environment. A result of -1 means go on; any other value is a status to stop with. The disc must
 * already be identified, because its serial is used here.
 */
#include "host/session_replays.h"

#include <cstdio>
#include <cstdlib>
#include <vector>
#include <filesystem>
#include <string>

#include "host/launcher_bridge.h"
#include "host/replay_control.h"
#include "host/replay_host.h"
#include "host/replay_session.h"
#include "host/session.h"
#include "host/route_events.h"
#include "host/session_shutdown.h"
#include "launcher/disc_roster.h"
#include "launcher/runtime_paths.h"
#include "present/vblank.h"
#include "runtime/bus/halt.h"
#include "runtime/gpu/renderer_kind.h"
#include "runtime/hle/bios_hle.h"
#include "runtime/savestate/input_route_observer.h"
#include "runtime/savestate/input_route_session.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/event_ring.h"
#include "runtime/render/opengl/gl_renderer.h"
#include "runtime/render/vulkan/vk_renderer.h"

namespace host {

namespace {

// Calls both back ends without asking which one the session uses.
void sync_display()
{
    gl_renderer_sync_cpu();
    vk_renderer_sync_cpu();
}

// The admission runs as a callback whose argument is ignored, so the path goes in and the result
// comes out through these two variables.
const char* s_admit_path = nullptr;
int s_admitted = 0;
void admit(void*) { s_admitted = input_route_session_admit(s_admit_path); }

// The input route of PSX_INPUT_ROUTE_FILE: roster, executor, admission, identity.
int session_routes(Session& s)
{
    // Works on a copy, so a single disc can stand as a roster of one without changing the
    // session's own roster.
    std::vector<std::string> roster = s.roster;
    if (roster.empty() && !s.session_disc.empty()) roster.push_back(s.session_disc.string());
    std::vector<const char*> paths;
    for (const std::string& p : roster) paths.push_back(p.c_str());
    if (!input_route_session_set_disc_roster(paths.data(), uint32_t(paths.size()))) {
        std::printf("input route disc roster setup failed\n");
        return 2;
    }
    route_events_set_roster(roster, g_route_disc_serials);
    input_route_session_set_event_executor(input_route_apply_event);
    input_route_observer_set_display_sync(sync_display);
    input_route_observer_set_exit_origin_sink(psx_crash_trace_set_exit_origin);
    input_route_observer_set_diagnostic_dumps(debug_server_dump_watched_writes, event_ring_dump_stream);
    g_host_frame_hooks.input_route_boundary = input_route_session_boundary;
    g_host_frame_hooks.input_route_release_override = input_route_release_override;

    if (const char* file = std::getenv("PSX_INPUT_ROUTE_FILE")) {
        const bool netplay = s.netplay && s.netplay->enabled;
        s_admit_path = file;
        // Reset before the attempt, so an earlier admission cannot pass for this one.
        s_admitted = 0;
        // A variable that is set but empty is refused, not treated as absent; a route is also
        // refused under netplay.
        if (!*file || netplay) {
            std::printf("lumivane: prestart input route rejected\n");
            return 2;
        }
        // The observer's card checks halt with their own status while the capture starts.
        if (const int status = psx_run_catching_halts(admit, nullptr)) {
            std::fflush(stdout);
            return status;
        }
        // Reached when nothing halted, yet the route was still turned down.
        if (!s_admitted) {
            std::printf("lumivane: prestart input route rejected\n");
            return 2;
        }
    }
    if (std::getenv("PSX_INPUT_ROUTE_RECORD")) {
        input_route_session_record_begin(std::getenv("PSX_INPUT_ROUTE_RECORD"));
        return 2;
    }
    // Runs after admission, and compares the route against the BIOS settings in force for this
    // session.
    if (std::getenv("PSX_INPUT_ROUTE_FILE") &&
        !input_route_session_verify_identity(psx_bios_hle_enabled(), psx_bios_hle_boot_skip_enabled())) {
        std::fflush(stdout);
        return 2;
    }
    return -1;
}

}  // namespace

int session_replays(Session& s, CPUState* cpu)
{
    replay_control_session_reset(s.game ? s.game->name : std::string(), s.disc_serial, g_launcher_record_replay != 0);
    // The setup holds bare pointers into these strings, so they need names that last through the
    // call; temporaries would leave it dangling.
    const std::string disc = s.session_disc.string(), bios = s.bios_image.string(), exe = launcher::exe_file_from_argv(s.argv0).string();
    const std::string root = s.memcard_dir.string();
    // Without a card folder the cache path stays empty instead of becoming a bare file name in the
    // working directory.
    const std::string cache = root.empty() ? std::string() : (s.memcard_dir / "disc_digests.tsv").string();
    const std::string title = s.game ? s.game->name : std::string();
    ReplayHostSetup setup{s.disc_serial.c_str(), disc.c_str(), bios.c_str(), exe.c_str(), root.c_str(),
                          title.c_str(), cache.c_str(), renderer_kind_name(s.video.effective_renderer), cpu};
    replay_host_setup(setup);
    replay_overlay_unpin_if_idle();
    session_shutdown_set_step(ShutdownStep::ReplaySession, [] {
        replay_session_shutdown();
        replay_overlay_unpin_if_idle();
    });
    return session_routes(s);
}

}  // namespace host
