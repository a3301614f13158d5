#pragma once
// The thin layer over SDL and the operating system. Everything that differs
// between macOS and Linux, and every SDL call, lives behind this folder.
#include <cstdint>

namespace platform {

// Monotonic high-resolution counter and its frequency (ticks per second).
uint64_t performance_counter();
uint64_t performance_frequency();

// Milliseconds since the video layer (or the process) started; the host's
// on-screen timers and display probes compare these.
uint64_t ticks_ms();

// Gives the calling thread the scheduling class of work a player waits on
// (macOS: user-interactive quality of service); Linux threads keep the default.
void thread_set_interactive_priority();

}  // namespace platform
