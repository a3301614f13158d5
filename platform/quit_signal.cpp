/*
 * Turns the first termination signal into a flag for the program to poll, and lets a second one
 * end the process.
 */
#include "platform/quit_signal.h"

#include <SDL.h>
#include <signal.h>

#include <initializer_list>

namespace platform {

namespace {

volatile sig_atomic_t s_pending = 0;

void psx_soft_exit_handler(int sig)
{
    if (s_pending) {
        // The user asked twice: stop waiting for the shutdown.
        signal(sig, SIG_DFL);
        // The signal is blocked while its handler runs, so this one arrives with the default
        // action once the handler returns.
        raise(sig);
        return;
    }
    s_pending = sig;
}

}  // namespace

void quit_signals_install()
{
    sdl_keep_signals();
    struct sigaction sa {};
    sa.sa_handler = psx_soft_exit_handler;
    sigemptyset(&sa.sa_mask);
    // Lets many interrupted system calls resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGUSR1}) sigaction(sig, &sa, nullptr);
}

int quit_signal_pending() { return s_pending; }

void quit_signal_clear() { s_pending = 0; }

void sdl_keep_signals() { SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1"); }

}  // namespace platform
