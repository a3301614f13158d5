/*
 * Turns the host's reasons to stop into one origin word and ends the guest run with it.
 * host_input_step polls the sources and, on a hit, records the word and escapes from the guest
 * scheduler.
 */
#include "present/quit.h"

#include <cstdio>
#include <cstdlib>

#include "diagnostics/crash_trace.h"
#include "diagnostics/debug_session_hooks.h"
#include "platform/platform_video.h"
#include "platform/quit_signal.h"
#include "present/video_state.h"
#include "runtime/cpu/guest_scheduler.h"

namespace {

int s_run_exit_status = 0;

}  // namespace

extern "C" {

const char* host_quit_requested(void)
{
    // The first source that answers wins: with a signal pending the window's events are not
    // pumped, and its close is not reported.
    if (const int sig = platform::quit_signal_pending()) return psx_crash_trace_signal_origin(sig);
    if (debug_server_quit_requested()) return "tcp_quit";
    if (sdl_window && platform::pump_events()) return "sdl_window_close";
    return nullptr;
}

void host_end_run(const char* origin)
{
    psx_crash_trace_set_exit_origin(origin);
    std::fflush(stdout);
    // Leaves the guest the way the game ending would, so the session closes in order.
    if (psx_scheduler_in_run()) psx_scheduler_escape(SCHED_ESCAPE_END, 0, 0);
}

void host_end_run_status(const char* origin, int status)
{
    // Stored before the escape, because inside the scheduler host_end_run does not come back to
    // this function.
    s_run_exit_status = status;
    host_end_run(origin);
    std::exit(status);
}

int host_run_exit_status(void) { return s_run_exit_status; }

bool host_input_step(void)
{
    const char* origin = host_quit_requested();
    if (!origin) return true;
    std::printf("lumivane: quit requested (%s)\n", origin);
    host_end_run(origin);
    return false;
}

}  // extern "C"
