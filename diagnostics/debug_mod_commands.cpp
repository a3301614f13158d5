// The mods' debug commands: named commands that mods register, the mods'
// event counters, the resident data packs and the netplay status.
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "mods/mod_service_functions.h"
#include "runtime/bus/frame_counter.h"

namespace debug_cmd {

void handle_mod_cmd(int id, const char* request)
{
    char name[64] = {}, args[1024] = {};
    if (!json_get_str(request, "name", name, sizeof name) || !name[0]) return debug_reply_error(id, "name required");
    json_get_str(request, "args", args, sizeof args);
    char reply[1024] = {};
    const int result = psx_mod_run_command(name, args, reply, sizeof reply);
    if (result == -1) return debug_reply_error(id, "unknown mod command");
    // The reply keeps its line feeds escaped and drops other control characters.
    std::string text;
    for (const char* c = reply; *c && text.size() < 2046; ++c)
        if (*c == '\n' || static_cast<unsigned char>(*c) >= 0x20) text += *c;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"result\":%d,\"reply\":%s}\n", id, result,
                          json_quoted(text).c_str());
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
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"counters\":[%s],\"overflow\":%llu}", id,
                          (unsigned long long)s_frame_count, list.c_str(), (unsigned long long)overflow);
}

// No mod of this build carries resident data packs, so there is no pack and
// no read event to report.
void handle_resident_status(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"packs\":[]}", id);
}

void handle_resident_events(int id, const char* request)
{
    if (json_get_int(request, "count", 4096) <= 0) return debug_reply_error(id, "count must be positive");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":8192,\"entries\":[]}", id);
}

// Netplay is not built: the status is always off.
void handle_netplay_status(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0,\"host\":0,\"rollback\":0,\"architecture\":\"off\","
                          "\"max_players\":0,\"players\":0,\"tick\":0,\"resolved_through\":0,\"stall\":\"off\","
                          "\"remote_lead\":0,\"desync\":0,\"desync_tick\":0,\"local_hash\":0,\"remote_hash\":0}",
                          id);
}

}  // namespace debug_cmd
