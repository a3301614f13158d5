#pragma once
// The accepted-update replay of a digital debug route: the route's words are
// updates handed to the game only when it polls pad 1 at decision points,
// following a list of decisions and the game's RAM gate word. Its course goes
// to "update-clock.jsonl"; any disagreement ends the process with status 4.
#include <cstdint>
#include <cstdio>

#include "diagnostics/debug_input.h"

extern "C" {

// From PSX_INPUT_UPDATE_CLOCK and its companions; 1 when no replay is asked
// for or it was configured, 0 on any error (silently).
int update_configure(const DebugRouteFile::Step* steps, uint32_t step_count, uint32_t frame_count);
int update_replay_enabled(void);
// The last decision frame and the watchdog limit (values 8 and 9 of the clock).
uint32_t update_replay_last_frame(void);
uint32_t update_replay_watchdog(void);
// The stream the polls are logged to (owned from then on); null for none.
void update_replay_set_log(FILE* log);

// The button word pad 1 answers a poll with.
uint32_t debug_server_update_poll(uint32_t port, uint32_t buttons, uint32_t pad_analog_mode);
[[noreturn]] void update_fail(const char* reason);

// Forgets the configuration (tests).
void update_replay_reset_for_tests(void);

}  // extern "C"
