#pragma once
// Message boxes for the player. The sink is injectable so that tests and
// headless runs can catch every box instead of showing it.

namespace platform {

enum class MessageKind { Error, Warning, Info };

using MessageSink = void (*)(MessageKind kind, const char* title, const char* text);

// Shows a box through the installed sink; the default sink shows a native box
// and falls back to standard error when no window system answers.
void show_message(MessageKind kind, const char* title, const char* text);
// Installs a sink (null restores the default); returns the previous one.
MessageSink set_message_sink(MessageSink sink);

}  // namespace platform
