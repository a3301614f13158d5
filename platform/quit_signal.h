#pragma once
// Ctrl-C, SIGTERM and SIGUSR1 ask a run to end. The handler only records the
// signal: the run's loops read it and end through the normal shutdown, so no
// teardown work ever runs in signal context. A second request while one is
// still pending ends the process at once, by the signal's default action
// (files are replaced atomically, so none is left half written).
namespace platform {

void quit_signals_install();
// The signal that asked the run to end, 0 when none.
int quit_signal_pending();
// Forgets a pending request (tests).
void quit_signal_clear();
// Keeps SDL from turning the signals into quit events of its own; called before
// any SDL subsystem starts.
void sdl_keep_signals();

}  // namespace platform
