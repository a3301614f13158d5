/*
 * Keeps the latest launcher message in globals under a running counter and sends boxes through one
 * replaceable sink, recording a warning before its box so that the message stands even when no box
 * is shown.
 */
#include "launcher/player_message.h"

#include <cstdio>

#include "platform/platform_message.h"
#include "present/run_mode.h"

std::string s_player_message_title;
std::string s_player_message_text;
unsigned s_player_message_seq = 0;

namespace launcher {

namespace {

void platform_box(PlayerBoxKind kind, const char* title, const char* text)
{
    platform::show_message(kind == PlayerBoxKind::Info ? platform::MessageKind::Info : platform::MessageKind::Warning,
                           title, text);
}

PlayerMessageSink s_sink = platform_box;

}  // namespace

PlayerMessageSink set_player_message_sink(PlayerMessageSink sink)
{
    PlayerMessageSink prev = s_sink;
    s_sink = sink ? sink : platform_box;
    return prev;
}

void show_player_box(PlayerBoxKind kind, const std::string& title, const std::string& text)
{
    // The sink gets pointers into the caller's strings, so one that needs the text after it
    // returns must copy it.
    s_sink(kind, title.c_str(), text.c_str());
}

void launcher_warning(const std::string& title, const std::string& text)
{
    ++s_player_message_seq;
    s_player_message_title = title;
    s_player_message_text = text;
    std::fprintf(stderr, "%s: %s\n", title.c_str(), text.c_str());
    if (!g_headless && !g_hidden_window) show_player_box(PlayerBoxKind::Warning, title, text);
}

}  // namespace launcher
