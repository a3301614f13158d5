// Boot mode, guest entry and the end of the session: the BIOS boot plan, the
// reset vector, the guest scheduler on the main thread, the exit trace and the
// teardown in order.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "config/environment.h"
#include "diagnostics/boot_timing.h"
#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_route_preload.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/frame_history.h"
#include "diagnostics/exit_trace.h"
#include "host/overlay_start.h"
#include "host/host_globals.h"
#include "host/session.h"
#include "host/session_replays.h"
#include "host/session_pads.h"
#include "host/session_savestates.h"
#include "host/mod_plugins.h"
#include "mods/mod_netplay.h"
#include "netplay/netplay.h"
#include "netplay/netplay_texts.h"
#include "present/osd.h"
#include "host/session_shutdown.h"
#include "host/session_start.h"
#include "host/start_refusal.h"
#include "launcher/player_message.h"
#include "present/frame_exit.h"
#include "present/quit.h"
#include "runtime/cpu/vsync_query_skip.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/bus/halt.h"
#include "runtime/hle/bios_hle.h"
#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/hw/video_timing.h"
#include "runtime/hw/clock.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/hle/bios_hle.h"
#include "runtime/hw/interrupts.h"
#include "runtime/native/code_modules.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/kernel_bless.h"

namespace host {

namespace {

// The result goes straight to %s in the messages below, so a missing id has to become a printable
// string.
const char* image_id() { return psx_bios_image.image_id ? psx_bios_image.image_id : "?"; }

}  // namespace

// Settles the three boot switches, lets psx_bios_hle_plan cut them down to what this BIOS image
// and game support, and configures the HLE layer with the outcome. It reads s.game without a null
// check, so a game description must be set before the call.
int session_boot_plan(const Session& s)
{
    const unsigned seq = s_player_message_seq;
    // The order is kernel calls, keep intro, boot skip. The match values below use the same order,
    // because the two arrays are handed over side by side.
    int boot[3] = {s.settings.bios_hle, s.settings.keep_intro, s.settings.fast_boot};
    // Both sides of a match boot the same way: the title's own switches.
    if (s.netplay && s.netplay->enabled) {
        const int own[3] = {s.game->bios_hle, s.game->bios_hle_keep_intro, s.game->fast_boot};
        // The player is told only when the call answers true; otherwise the match goes on without
        // a message.
        if (netplay_boot_mode_settle(own, boot)) {
            static const char kSettled[] = "Netplay: this match uses the game's own BIOS setting.";
            std::printf("lumivane: %s\n", kSettled);
            host_osd_push(kSettled, 8000);
        }
        // A netplay mod profile has the last word: kernel calls off, intro not kept, boot skip
        // wanted, whatever was settled above. The commas keep all three assignments under the one
        // condition.
        if (psx_mod_netplay_profile()) boot[0] = boot[1] = 0, boot[2] = 1;
    }
    BiosHlePlanRequest req{};
    req.kernel_calls_wanted = boot[0] != 0;
    req.keep_intro = boot[1] != 0;
    req.boot_skip_wanted = boot[2] != 0;
    // Each anchor is an address in the BIOS image, with zero meaning that the image has none. The
    // plan needs them because kernel calls depend on the DeliverEvent anchor and the boot skip on
    // the shell entry.
    req.deliver_event_anchor = psx_bios_image.deliver_event_ret != 0;
    req.shell_entry_anchor = psx_bios_image.shell_entry_phys != 0;
    // Skipping the shell also needs a game entry point to be known, so a description with entry_pc
    // 0 does not permit it.
    req.boot_skip_permitted = s.game->entry_pc != 0;
    const BiosHlePlan plan = psx_bios_hle_plan(req);
    // An unavailable tier is not an error: it is printed, the boot goes on, and the real BIOS code
    // does the work instead.
    if (plan.kernel_call_tier_unavailable)
        std::printf("lumivane: bios_hle kernel-call tier unavailable on %s (no DeliverEvent anchor); kernel calls "
                    "stay LLE\n",
                    image_id());
    if (plan.boot_skip_unavailable)
        std::printf("lumivane: BIOS boot-skip unavailable on %s (no shell entry anchor); playing the real intro\n",
                    image_id());
    // Takes the plan's answers and not the request, so a switch that was wanted but unavailable
    // stays off.
    psx_bios_hle_configure(int32_t(plan.enable_kernel_calls), int32_t(plan.enable_boot_skip));
    std::printf("lumivane: bios_backend=%s  bios_boot=%s  image=%s\n", psx_bios_hle_backend_name(),
                psx_bios_hle_boot_skip_enabled() ? "HLE (shell skipped)" : "LLE (real intro)", image_id());

    uint32_t rows = 0, capacity = 0;
    // A table larger than the runtime can hold ends the start with status 1. The row count and the
    // capacity come back through the two pointers and appear in both the log line and the player's
    // message.
    if (!psx_kernel_bless_table_fits(&rows, &capacity)) {
        std::fprintf(stderr,
                     "lumivane: FATAL: kernel-bless table of %s has %u rows; the runtime holds %u "
                     "(PSX_KBLESS_MAX_ENTRIES, VKDN-306)\n",
                     image_id(), rows, capacity);
        const std::string text = "This build is faulty and cannot start: its table of BIOS routines has " +
                                 std::to_string(rows) + " rows and the program holds " + std::to_string(capacity) +
                                 ". Report it to the people who made the build.";
        refuse_start("build_defect", "This build cannot start", text.c_str(), seq);
        return 1;
    }
    return -1;
}

// Runs the guest from reset to its end and turns the way it ended into the exit status.
// Savestates, replays, the debug server and netplay are all given the same CPU state before the
// scheduler starts. Afterwards a pending halt is handled first, then the PSX_EXIT_HALT switch,
// then the ordinary end with its statistics.
int session_boot_and_run(Session& s)
{
    // Static because its address is handed to several other modules, which may hold it beyond this
    // call.
    static CPUState cpu;
    psx_cpu_state_init(&cpu);
    // Read right after the initialisation, before the set-up steps below receive a pointer to the
    // CPU.
    const uint32_t start_pc = cpu.pc;

    // Set-up steps answer -1 to go on, so a status of 0 or more, including a clean 0, ends the
    // session here.
    if (const int status = session_boot_plan(s); status >= 0) return status;

    // Memory and the interrupt code work on these two COP0 registers in place, so they must be
    // connected before guest code runs.
    memory_set_sr_ptr(&cpu.cop0[cop0::SR]);
    psx_irq_set_cause_ptr(&cpu.cop0[cop0::CAUSE]);
    session_savestates(s, &cpu);
    if (const int status = session_replays(s, &cpu); status >= 0) return status;
    // A debug route plays through the debug pad override from the first frame.
    if (const char* route = std::getenv("PSX_DEBUG_INPUT_ROUTE")) {
        // The observer's capture start halts with its own status.
        struct Preload {
            const char* path;
            int loaded;
        } preload{route, 0};
        // The lambda captures nothing so that it can pass as a plain function pointer; the path
        // goes in and the loaded flag comes out through the Preload record.
        const int status = psx_run_catching_halts(
            [](void* arg) {
                Preload* p = static_cast<Preload*>(arg);
                p->loaded = debug_server_preload_input_route(p->path);
            },
            &preload);
        // Two failures are told apart: a halt during the preload returns its own status, and a
        // route that was merely rejected returns 2.
        if (status || !preload.loaded) {
            if (!status) std::printf("lumivane: debug input route rejected\n");
            std::fflush(stdout);
            return status ? status : 2;
        }
    }
    psx_start_refusal_reset();
    debug_server_set_cpu(&cpu);
    psx_netplay_bind_cpu(&cpu);
    // The debug server is opt-in: only a game description that names a port starts it.
    if (const uint16_t port = s.game->debug_port) {
        debug_server_init(port);
        // Registered only when the server was started, so a session without a port adds no step
        // for it.
        session_shutdown_set_step(ShutdownStep::DebugServer, debug_server_shutdown);
    }

    launcher_boot_timing_print_launch_ring();
    std::printf("lumivane runtime: executing from PC=0x%08X\n", start_pc);
    std::printf("lumivane: thread scheduler = %s (PSX_HLE_SCHEDULER)\n",
                psx_hle_scheduler_enabled() ? "HLE (deterministic TCB)" : "LLE (host fibers)");
    std::fflush(stdout);

    // A quit that arrived during start-up ends the session before the guest runs.
    const auto run_start = std::chrono::steady_clock::now();
    // Taken together with the wall clock, so both durations at the end cover the same stretch and
    // leave start-up out.
    const uint64_t run_start_cycle = psx_get_cycle_count();
    // Either branch falls through to the reporting and teardown below, so an early quit ends in
    // the same order as a full run.
    if (const char* origin = host_quit_requested()) host_end_run(origin);
    else psx_scheduler_run(&cpu);
    const double run_seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - run_start).count();
    const double guest_seconds = double(psx_get_cycle_count() - run_start_cycle) / double(video_timing::CPU_CYCLES_PER_SECOND);
    // A halt printed its reason when it happened; the session still shuts down
    // in order and the process ends with the halt's status.
    if (psx_halt_pending()) {
        // The reason is noted for the crash trace before the teardown starts. A halt that ended
        // softly gives exit status 0 in place of its own.
        psx_crash_trace_note_fatal(psx_halt_reason());
        shutdown_runtime();
        session_close_window();
        return psx_fatal_halt_ended_softly() ? 0 : psx_halt_status();
    }

    diagnostics::write_exit_trace(cpu, "psx_cps_exit_trace.json");
    // With this switch on, even a normal return from the scheduler is treated as a fatal halt:
    // status 1, or 0 when it ended softly.
    if (LumivaneV4::env_switch_on("PSX_EXIT_HALT")) {
        static const char reason[] = "top-level dispatch returned PC=0 (abnormal boot exit \xE2\x80\x94 inspect live)";
        // Prints the reason and keeps the report; with a debug server it answers
        // post-mortem queries until the run is asked to end.
        g_diag_services.psx_fatal_halt(reason);
        psx_crash_trace_note_fatal(reason);
        shutdown_runtime();
        session_close_window();
        return psx_fatal_halt_ended_softly() ? 0 : 1;
    }
    std::printf("lumivane runtime: execution completed, PC=0x%08X\n", cpu.pc);
    const PreciseRunDiag& run = *psx_precise_last_run();
    std::printf("lumivane runtime: [slice diag] slice_fired=%llu slice_irq_taken=%llu dirty_insns=%llu "
                "exit_pc=0x%08X reason=%u iter=%u dispatchable=%u dirty=%u in_text=%u want=%u\n",
                (unsigned long long)g_slice_fired, (unsigned long long)g_slice_irq_taken,
                (unsigned long long)g_dirty_ram_insns_run, cpu.pc, g_sched_escape.code, run.iterations,
                run.dispatchable, run.dirty, run.in_text, run.native_wanted);
    // The run's share of the game's VSync polls that were replayed rather than run.
    if (char stats[512]; psx_vsync_query_hle_stats_json(stats, int32_t(sizeof stats)) > 0 &&
                         !std::strstr(stats, "\"calls\":0,"))
        std::printf("lumivane: vsync query skip {%s}\n", stats);
    overlay_report();
    // Zero frames means there is nothing to report, and it also keeps the averages below
    // meaningful. For example, 600 frames in 2.5 s that cover 10 s of guest time print 240.0
    // frames per second and 4.0x the console.
    if (const uint64_t frames = present::frame_exit_frames_run()) {
        const std::string& shot = present::frame_exit_shot_path();
        std::printf("lumivane: %llu frames run; screenshot %s\n", (unsigned long long)frames,
                    shot.empty() ? "not written" : shot.c_str());
        // The emulation's own pace, start-up left out.
        if (run_seconds > 0.0)
            std::printf("lumivane: %llu frames in %.3f s of running: %.1f frames per second, %.1fx the console\n",
                        (unsigned long long)frames, run_seconds, double(frames) / run_seconds,
                        guest_seconds / run_seconds);
    }
    // Flushed before the teardown, so the report is already out if a shutdown step does not
    // return.
    std::fflush(stdout);
    shutdown_runtime();
    session_close_window();
    return host_run_exit_status();
}

// Takes the session through its phases in order and stops at the first that refuses. The two
// opening checks answer with a bool, so their refusal becomes status 1; the later phases supply
// their own status.
int run_session(Session& s)
{
    if (!overlay_join(s_player_message_seq)) return 1;
    if (!begin_game_session(s, s.netplay && s.netplay->enabled)) return 1;
    if (const int status = session_setup(s); status >= 0) return status;
    if (const int status = session_devices(s); status >= 0) return status;
    // Comes before the window and registers the audio closing steps, so an end from the window
    // phase onwards has to go through shutdown_runtime.
    session_audio(s);
    if (const int status = session_window(s); status >= 0) {
        shutdown_runtime();
        session_close_window();
        return status;
    }
    session_textures(s);
    session_input_start(s);
    if (const int status = session_netplay_gate(s); status >= 0) {
        // The mod runtime leaves netplay before the general teardown, a step that the window
        // failure above does not take.
        LumivaneV4::mod_runtime_end_netplay();
        shutdown_runtime();
        session_close_window();
        return status;
    }
    return session_boot_and_run(s);
}

}  // namespace host
