// The mods' debug commands: named commands that mods register, and the mods'
// event counters.
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "mods/mod_service_functions.h"

namespace debug_cmd {

void handle_mod_cmd(int id, const char* request)
{
    char name[64] = {}, args[1024] = {};
    if (!json_get_str(request, "name", name, sizeof name) || !name[0]) return debug_reply_error(id, "name required");
    json_get_str(request, "args", args, sizeof args);
    char reply[1024] = {};
    const int result = psx_mod_run_command(name, args, reply, sizeof reply);
    if (result == -1) return debug_reply_error(id, "unknown mod command");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"result\":%d,\"reply\":%s}", id, result,
                          json_quoted(reply).c_str());
}

void handle_mod_counters(int id, const char*)
{
    constexpr int kMax = 128;
    const char* names[kMax];
    uint64_t counts[kMax], stamps[kMax], overflow = 0;
    const int total = psx_mod_counters_snapshot(names, counts, stamps, kMax, &overflow);
    std::string list;
    for (int i = 0; i < total && i < kMax; ++i) {
        // Names are shown plain: no control characters, quotes or backslashes, at most 94 characters.
        std::string name;
        for (const char* c = names[i]; *c && name.size() < 94; ++c)
            if (static_cast<unsigned char>(*c) >= 0x20 && *c != '"' && *c != '\\' && *c != 0x7F) name += *c;
        list += (i ? "," : "") + std::string("{\"name\":\"") + name + "\",\"count\":" + std::to_string(counts[i]) +
                ",\"last_frame\":" + std::to_string(stamps[i]) + "}";
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"counters\":[%s],\"overflow\":%llu}", id, list.c_str(),
                          (unsigned long long)overflow);
}

}  // namespace debug_cmd
