#pragma once
// The session's serial port: the port and its pad at start, the held pads of
// each frame, and the memory cards with their flush at the end.

namespace host {

struct Session;

// Starts the serial port with pad 1 plugged in; false when the environment
// asks for a reference model this build does not have (already reported).
bool session_pads_start();

// Binds and loads both memory cards from the session's card folder; the
// first session also arranges their flush at exit and at shutdown.
void session_memory_cards(const Session& s);

}  // namespace host
