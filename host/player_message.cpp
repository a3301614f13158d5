/*
 * Keeps only the latest message for the player in globals and counts each one, so code that saved
 * an earlier count can tell that a newer message has come.
 */
#include "host/player_message.h"

#include <cstdio>

#include "host/host_globals.h"
#include "platform/message_box.h"

std::string s_player_message_title;
std::string s_player_message_text;
unsigned s_player_message_seq = 0;

namespace host {

void launcher_warning(const std::string& title, const std::string& text)
{
    ++s_player_message_seq;
    s_player_message_title = title;
    s_player_message_text = text;
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    if (!g_headless && !g_hidden_window) platform::show_warning_box(title.c_str(), text.c_str());
}

}  // namespace host
