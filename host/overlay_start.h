#pragma once
// The native-overlay road at start-up: the overlay worker runs on a thread of
// its own while start-up goes on, is joined before the session is set up, and
// then the loader, capture and autocompiler are wired into the running game.
#include <string>

namespace host {

struct GameDescriptionValues;

// Starts the worker when the game description turns the overlay cache on.
void overlay_start(const GameDescriptionValues& game, const char* argv0, const std::string& game_option);
// Waits for the worker when the run ends before its session starts.
void overlay_wait(void);
// Joins the worker; false (after telling the player) when start-up must stop.
bool overlay_join(unsigned seq_seen);
// The run's report on the overlay road (nothing when the overlay cache is
// off): libraries loaded, guest calls run natively, compile runs and units.
void overlay_report(void);

}  // namespace host
