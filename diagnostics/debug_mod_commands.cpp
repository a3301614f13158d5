// The mods' debug commands: named commands that mods register, the mods'
// event counters, the resident data packs and the netplay status.
#include <cstring>
#include <initializer_list>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "mods/mod_resident.h"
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

// Netplay is not built: the status is always off.
void handle_netplay_status(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0,\"host\":0,\"rollback\":0,\"architecture\":\"off\","
                          "\"max_players\":0,\"players\":0,\"tick\":0,\"resolved_through\":0,\"stall\":\"off\","
                          "\"remote_lead\":0,\"desync\":0,\"desync_tick\":0,\"local_hash\":0,\"remote_hash\":0}",
                          id);
}

namespace {

// Writes a resident report into growing buffers until it fits; false when none of the sizes holds it.
template <typename Writer>
bool resident_report(std::string& text, std::initializer_list<size_t> sizes, Writer write)
{
    for (size_t size : sizes) {
        text.assign(size, '\0');
        if (write(text.data(), int(size))) {
            text.resize(std::strlen(text.c_str()));
            return true;
        }
    }
    return false;
}

}  // namespace

void handle_resident_status(int id, const char*)
{
    std::string text;
    if (!resident_report(text, {4u << 10, 16u << 10, 64u << 10, 256u << 10, 1u << 20, 4u << 20},
                         psx_resident_status_json))
        return debug_reply_error(id, "resident status too large");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"packs\":%s}", id, text.c_str());
}

void handle_resident_events(int id, const char* request)
{
    const int count = json_get_int(request, "count", 4096);
    if (count <= 0) return debug_reply_error(id, "count must be positive");
    const int lo = json_get_int(request, "frame_lo", 0), hi = json_get_int(request, "frame_hi", -1);
    std::string text;
    const bool fits = resident_report(
        text, {64u << 10, 256u << 10, 1u << 20, 4u << 20, 16u << 20}, [&](char* buffer, int capacity) {
            return psx_resident_events_json(buffer, capacity, uint64_t(lo < 0 ? 0 : lo),
                                            hi < 0 ? ~uint64_t(0) : uint64_t(hi), uint32_t(count));
        });
    if (!fits) return debug_reply_error(id, "resident events too large");
    // The report is one object; its members join the reply's.
    const size_t open = text.find('{');
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s", id, open == std::string::npos ? "}" : text.c_str() + open + 1);
}

}  // namespace debug_cmd
