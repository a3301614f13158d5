/*
 * Passes each message to one replaceable function pointer, which starts out as a native SDL box.
 */
#include "platform/platform_message.h"

#include <SDL.h>

#include <cstdio>

namespace platform {

namespace {

void native_box(MessageKind kind, const char* title, const char* text)
{
    Uint32 flags = kind == MessageKind::Error     ? SDL_MESSAGEBOX_ERROR
                   : kind == MessageKind::Warning ? SDL_MESSAGEBOX_WARNING
                                                  : SDL_MESSAGEBOX_INFORMATION;
    // A non-zero result means SDL could not show the box, so the message goes to standard error
    // rather than being lost.
    if (SDL_ShowSimpleMessageBox(flags, title ? title : "", text ? text : "", nullptr) != 0)
        std::fprintf(stderr, "%s: %s\n", title ? title : "", text ? text : "");
}

MessageSink s_sink = native_box;

}  // namespace

void show_message(MessageKind kind, const char* title, const char* text)
{
    s_sink(kind, title, text);
}

MessageSink set_message_sink(MessageSink sink)
{
    MessageSink prev = s_sink;
    // Null maps to the built-in box, so s_sink is never null and show_message can call it
    // unchecked.
    s_sink = sink ? sink : native_box;
    return prev;
}

}  // namespace platform
