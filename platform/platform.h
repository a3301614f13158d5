#pragma once
// The thin layer over SDL and the operating system. Everything that differs
// between macOS and Linux, and every SDL call, lives behind this folder.
#include <cstdint>
#include <string>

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

// The folder of the running program, ending in a separator ("" when unknown).
std::string base_path();

// Names the calling thread (at most 15 characters show on Linux).
void thread_set_name(const char* name);

}  // namespace platform
