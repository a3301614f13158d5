#pragma once
// The message the player is to see next, and a counter raised with each new one.
#include <string>

extern std::string s_player_message_title;
extern std::string s_player_message_text;
extern unsigned s_player_message_seq;

namespace host {
// Posts the message, prints it on standard error, and shows a warning box
// unless the run is headless or its window hidden.
void launcher_warning(const std::string& title, const std::string& text);
}  // namespace host
