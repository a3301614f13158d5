#pragma once
// Function-entry tracing: whether the game's entry point has been reached.
#include <cstdint>

extern "C" {
int32_t fntrace_is_game_started(void);
}
