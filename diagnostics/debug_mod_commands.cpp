// The mods' debug commands: named commands that mods register, and the mods'
// event counters.
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "mods/mod_resident.h"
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

// The two resident reports are JSON already; the buffer grows until they fit.
template <typename Writer>
void reply_resident(int id, const char* member, Writer write)
{
    std::string text(64 * 1024, '\0');
    while (!write(text.data(), int(text.size()))) {
        if (text.size() >= (64u << 20)) return debug_reply_error(id, "report too large");
        text.resize(text.size() * 2);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"%s\":%s}", id, member, text.c_str());
}

void handle_resident_status(int id, const char*)
{
    reply_resident(id, "packs", psx_resident_status_json);
}

void handle_resident_events(int id, const char* request)
{
    const int lo = json_get_int(request, "frame_lo", 0);
    const int hi = json_get_int(request, "frame_hi", -1);
    const int max = json_get_int(request, "max", 256);
    reply_resident(id, "events", [&](char* buffer, int capacity) {
        return psx_resident_events_json(buffer, capacity, uint64_t(lo < 0 ? 0 : lo),
                                        hi < 0 ? ~uint64_t(0) : uint64_t(hi), uint32_t(max < 0 ? 0 : max));
    });
}

}  // namespace debug_cmd
