#pragma once
// The session's serial port: the port and its pad at start, the held pads of
// each frame, and the memory cards with their flush at the end.

namespace host {

struct Session;

// Plugs pad 1 into the started serial port and hands each frame's held pads to it.
void session_pads_start();

// Binds and loads both memory cards from the session's card folder; the
// first session also arranges their flush at exit and at shutdown.
void session_memory_cards(const Session& s);

}  // namespace host
