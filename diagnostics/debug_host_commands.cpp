// Commands that drive the host as a player would: synthetic key and gamepad
// button events, the menu host's state and a picture of the next present.
#include <cstdio>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_host_hooks.h"
#include "diagnostics/debug_present_hooks.h"
#include "diagnostics/debug_reply.h"
#include "runtime/devices/input/input.h"

// Debug requests become host actions by two routes: input events go straight to the input layer,
// and everything else goes through the function tables defined here. The tables start out null, so
// the handlers test a hook before they call it and still answer when it is not installed. Several
// commands use -1 for a member that was not given, and the scanline and pause commands reply with
// the state read after the change.
DebugHostHooks g_debug_host_hooks = {};
DebugPresentHooks g_debug_present_hooks = {};

namespace debug_cmd {

namespace {

// "down" 0 or more: one event; absent or negative: a press and then a release.
template <typename Push>
void push_press(int id, const char* request, Push push)
{
    char name[64] = "";
    json_get_str(request, "name", name, sizeof name);
    const int down = json_get_int(request, "down", -1);
    // Any positive down is a press and 0 is a release. Without it the release is sent only if the
    // press was accepted, and both must succeed for ok to be true.
    bool ok = down >= 0 ? push(name, down != 0) : push(name, true) && push(name, false);
    debug_server_send_fmt("{\"id\":%d,\"ok\":%s}", id, ok ? "true" : "false");
}

}  // namespace

void handle_host_key(int id, const char* request)
{
    const int mods = json_get_int(request, "mod", 0);
    // The modifiers are captured by value and cut to their low 16 bits; they go with the press and
    // the release alike.
    push_press(id, request, [mods](const char* name, bool down) {
        return psx_debug_push_host_key(name, down ? 1 : 0, uint16_t(mods)) != 0;
    });
}

void handle_host_button(int id, const char* request)
{
    push_press(id, request,
               [](const char* name, bool down) { return psx_debug_push_host_button(name, down ? 1 : 0) != 0; });
}

void handle_menu_host(int id, const char*)
{
    char members[768] = "";
    // The hook writes members without braces, so they can be spliced into this reply. If it is
    // absent or writes nothing, the text stays empty and the comma before it is dropped too.
    if (g_debug_host_hooks.menu_host_json) g_debug_host_hooks.menu_host_json(members, sizeof members);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true%s%s}", id, members[0] ? "," : "", members);
}

void handle_host_mouse(int id, const char* request)
{
    const bool ok = psx_debug_push_host_mouse(float(json_get_int(request, "wheel", 0)),
                                              float(json_get_int(request, "x", 0)),
                                              float(json_get_int(request, "y", 0))) != 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":%s}", id, ok ? "true" : "false");
}

void handle_host_pause(int id, const char* request)
{
    const DebugPresentHooks& h = g_debug_present_hooks;
    const int on = json_get_int(request, "on", -1);
    bool ok = true;
    // Only 1 and 0 act. Any other value, or none, just reports the depth, which is read after the
    // change. A push without its hook gives ok false, while a pop without one still gives ok true.
    if (on == 1) ok = h.pause_push && h.pause_push("debug");
    else if (on == 0 && h.pause_pop) h.pause_pop();
    debug_server_send_fmt("{\"id\":%d,\"ok\":%s,\"depth\":%d}", id, ok ? "true" : "false",
                          h.pause_depth ? h.pause_depth() : 0);
}

void handle_window_size(int id, const char* request)
{
    const int w = json_get_int(request, "w", -1), h = json_get_int(request, "h", -1);
    // The limits named in the message are not tested here but left to the hook, and a missing hook
    // gets the same answer.
    if (!g_debug_present_hooks.window_size || !g_debug_present_hooks.window_size(w, h))
        return debug_reply_error(id, "need a window and 64<=w,h<=16384");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"w\":%d,\"h\":%d}", id, w, h);
}

void handle_display_aspect(int id, const char* request)
{
    const int num = json_get_int(request, "num", -1), den = json_get_int(request, "den", -1);
    const int adaptive = json_get_int(request, "adaptive", 0) != 0;
    // Both terms 1..99 and 4:3 or wider; adaptive also takes 0:0 (no upper limit).
    const bool unlimited = adaptive && num == 0 && den == 0;
    // Multiplying across compares the ratio with 4:3 without division: 16:9 gives 48 against 36
    // and passes, 4:3 gives 12 against 12 and passes, 5:4 gives 15 against 16 and fails.
    const bool valid = unlimited || (num >= 1 && num <= 99 && den >= 1 && den <= 99 && num * 3 >= den * 4);
    // The hook comes last in the chain, so it is never given terms that failed the check.
    if (!valid || !g_debug_present_hooks.display_aspect ||
        !g_debug_present_hooks.display_aspect(num, den, adaptive))
        return debug_reply_error(id, "invalid display aspect (4:3 or wider, terms 1..99)");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d,\"adaptive\":%d}", id, num, den,
                          adaptive);
}

void handle_scanline(int id, const char* request)
{
    const DebugPresentHooks& h = g_debug_present_hooks;
    float strength = 0.0f;
    // Starts from the current settings, so a request with only pct keeps the on state and one with
    // only on keeps the strength.
    int on = h.get_scanlines ? h.get_scanlines(&strength) : 0;
    const int want_on = json_get_int(request, "on", -1), pct = json_get_int(request, "pct", -1);
    if (want_on >= 0) on = want_on != 0;
    if (pct >= 0 && pct <= 100) strength = float(pct) / 100.0f;
    if (h.set_scanlines) h.set_scanlines(on, strength);
    // Read back after setting, so the reply shows what took effect and not what was asked for.
    if (h.get_scanlines) on = h.get_scanlines(&strength);
    // Adding a half before the cut rounds to the nearest percent: 0.256 is reported as 26, not 25.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"scanlines\":%d,\"strength_pct\":%d}", id, on ? 1 : 0,
                          int(strength * 100.0f + 0.5f));
}

void handle_debug_key(int id, const char* request)
{
    const int key = json_get_int(request, "key", -1);
    char state[256] = "";
    bool ok = false;
    // Keys outside these two ranges reach no hook and are answered with ok false and an empty
    // state.
    if ((key >= 0 && key <= 9) || (key >= 110 && key <= 112)) {
        if (g_debug_present_hooks.toggle_key) ok = g_debug_present_hooks.toggle_key(key, state, sizeof state) != 0;
        else std::snprintf(state, sizeof state, "unavailable (debug tools not built)");
    }
    // Quotes and backslashes become apostrophes in place, so the state text needs no escapes for
    // them in the reply.
    for (char* c = state; *c; ++c)
        if (*c == '"' || *c == '\\') *c = '\'';
    debug_server_send_fmt("{\"id\":%d,\"ok\":%s,\"state\":%s}", id, ok ? "true" : "false",
                          json_quoted(state).c_str());
}

}  // namespace debug_cmd
