#pragma once
// The session's serial port: the port and its pad at start, the held pads of
// each frame, and the memory cards with their flush at the end.

namespace host {

struct Session;

// Tells the started serial port about the player's device and profile, and
// installs the frame's input phase.
void session_pads_start(const Session& s);

// Once the window exists: input.ini, keybinds.ini and the player's gamepad.
void session_input_start(const Session& s);

// Binds and loads both memory cards from the session's card folder; the
// first session also arranges their flush at exit and at shutdown.
void session_memory_cards(const Session& s);

}  // namespace host
