#pragma once
// Ending a running game from the host side: a quit signal (Ctrl-C, SIGTERM,
// SIGUSR1), the window closed, or the exit timer. The request is only noted
// where it arrives; the frame ends the guest run, and the session then shuts
// down in order on the emulation thread.

extern "C" {
// The exit-origin word of a pending quit, null when none. Drains the window's
// events when a window is open.
const char* host_quit_requested(void);
// Records origin and ends the guest run; does not return while the guest
// scheduler runs.
void host_end_run(const char* origin);
// The same for a run that ends with a status of its own (a replay's verdict, a
// finished input route); outside the guest run the process ends here with it.
[[noreturn]] void host_end_run_status(const char* origin, int status);
// The status the ended run leaves the process with (0 unless one was given).
int host_run_exit_status(void);
// The frame's host-input step: false when the run is ending.
bool host_input_step(void);
}
