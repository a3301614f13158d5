#pragma once
// The message the player is to see next, and a counter raised with each new one.
// Every box of start-up goes through one sink, so tests and headless runs can
// catch them; the default sink shows a platform message box.
#include <string>

extern std::string s_player_message_title;
extern std::string s_player_message_text;
extern unsigned s_player_message_seq;

namespace launcher {

enum class PlayerBoxKind { Warning, Info };

using PlayerMessageSink = void (*)(PlayerBoxKind kind, const char* title, const char* text);

// Installs a sink (null restores the platform box); returns the previous one.
PlayerMessageSink set_player_message_sink(PlayerMessageSink sink);

// Shows one box through the sink, whatever the run's mode: callers decide.
void show_player_box(PlayerBoxKind kind, const std::string& title, const std::string& text);

// Posts the message, prints it on standard error, and shows a warning box
// unless the run is headless or its window hidden.
void launcher_warning(const std::string& title, const std::string& text);

}  // namespace launcher
