// Commands that drive the host as a player would: synthetic key and gamepad
// button events, the menu host's state and a picture of the next present.
#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_host_hooks.h"
#include "diagnostics/debug_reply.h"
#include "runtime/devices/input/input.h"

DebugHostHooks g_debug_host_hooks = {nullptr, nullptr};

namespace debug_cmd {

namespace {

// "down" 0 or more: one event; absent or negative: a press and then a release.
template <typename Push>
void push_press(int id, const char* request, Push push)
{
    char name[64] = "";
    json_get_str(request, "name", name, sizeof name);
    const int down = json_get_int(request, "down", -1);
    bool ok = down >= 0 ? push(name, down != 0) : push(name, true) && push(name, false);
    debug_server_send_fmt("{\"id\":%d,\"ok\":%s}", id, ok ? "true" : "false");
}

}  // namespace

void handle_host_key(int id, const char* request)
{
    const int mods = json_get_int(request, "mod", 0);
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
    if (g_debug_host_hooks.menu_host_json) g_debug_host_hooks.menu_host_json(members, sizeof members);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true%s%s}", id, members[0] ? "," : "", members);
}

void handle_present_shot(int id, const char* request)
{
    char path[512];
    if (!debug_output_path(id, request, "psx_present_shot.png", path, sizeof path)) return;
    if (!g_debug_host_hooks.present_shot || !g_debug_host_hooks.present_shot(path))
        return debug_reply_error(id, "no present to capture");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s}", id, json_quoted(path).c_str());
}

}  // namespace debug_cmd
