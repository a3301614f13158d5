// Debug commands that switch an emulation shortcut or checker at run time and
// report its statistics: data shards, the VSync-query fast-forward, CD-ROM
// warm routes, idle skipping, lockstep checking, the translation overlay, the
// game options and the interpreter/compiled boundary probe.
#include <cstdio>
#include <memory>
#include <new>
#include <string>

#include "config/game_options.h"
#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/cpu/data_shards.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/vsync_query_skip.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/text/text_xlate.h"

namespace debug_cmd {

namespace {

// A switch member: 0 or 1 applies, anything else (or absence) leaves it.
int switch_member(const char* request, const char* key)
{
    // -1 doubles as the default, so an absent member and a value such as 2 both come back as -1,
    // and the callers' >= 0 test skips the change.
    const int v = json_get_int(request, key, -1);
    return v == 0 || v == 1 ? v : -1;
}

}  // namespace

// The switch is applied before the statistics are read, so the reply shows the state after the
// change; without a valid enable this is a plain query. The statistics text goes straight into the
// reply object, so it must be bare members without braces of its own.
void handle_data_shards(int id, const char* request)
{
    const int on = switch_member(request, "enable");
    if (on >= 0) ds_set_enabled(on);
    char stats[1024];
    ds_stats_json(stats, int32_t(sizeof stats));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, stats);
}

// Three independent switches: a bad or absent one is skipped and the others still apply.
void handle_vsync_query_hle(int id, const char* request)
{
    const int on = switch_member(request, "enable"), horizon = switch_member(request, "horizon"),
              extra = switch_member(request, "extra");
    if (on >= 0) psx_vsync_query_hle_set_enabled(on);
    if (horizon >= 0) psx_vsync_query_hle_set_horizon_enabled(horizon);
    if (extra >= 0) psx_vsync_query_hle_set_extra_horizon_enabled(extra);
    char members[512] = "";
    psx_vsync_query_hle_stats_json(members, sizeof members);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members);
}

void handle_warm_cd_route(int id, const char* request)
{
    const int on = switch_member(request, "enable");
    if (on >= 0) cdrom_warm_route_set_enabled(on);
    char members[512] = "";
    cdrom_warm_route_stats_json(members, sizeof members);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}\n", id, members);
}

void handle_idle_skip(int id, const char* request)
{
    const int on = switch_member(request, "enable");
    // The flag is written directly, and switch_member lets only 0 or 1 get this far.
    if (on >= 0) g_idle_skip_enabled = on;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"skips\":%llu,\"cycles_skipped\":%llu,"
                          "\"last_pc\":\"0x%08X\",\"last_quantum\":%u}",
                          id, g_idle_skip_enabled, (unsigned long long)g_idle_skip_count,
                          (unsigned long long)g_idle_skip_cycles, g_idle_skip_last_pc, g_idle_skip_last_quantum);
}


void handle_xlate(int id, const char* request)
{
    char topic[32] = "stats";
    json_get_str(request, "sub", topic, sizeof topic);
    constexpr int32_t kCap = 1 << 20;
    // 1 MiB is too much to put on the stack, and the nothrow form turns a failed allocation into
    // an error reply.
    std::unique_ptr<char[]> text(new (std::nothrow) char[kCap]);
    if (!text) return debug_reply_error(id, "alloc failed");
    int32_t n = text_xlate_debug_json(topic, text.get(), kCap);
    // Brings n into 0 to kCap - 1 before it is used as an index: -1 becomes 0 and 1048576 becomes
    // 1048575, so the terminator lands inside the buffer. An empty result is then replaced by {}
    // so that xlate still has a value.
    if (n < 0) n = 0;
    if (n >= kCap) n = kCap - 1;
    text[size_t(n)] = 0;
    if (n == 0) std::snprintf(text.get(), kCap, "{}");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xlate\":%s}", id, text.get());
}

void handle_game_options(int id, const char*)
{
    char text[3072] = "";
    if (game_options_debug_json(text, sizeof text) <= 0) std::snprintf(text, sizeof text, "{}");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"go\":%s}", id, text);
}

void handle_xprobe(int id, const char*)
{
    // Static to keep 56000 bytes off the stack; the next call overwrites it.
    static char text[56000];
    if (dirty_ram_xprobe_json(text, int32_t(sizeof text)) <= 0) std::snprintf(text, sizeof text, "{}");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"xprobe\":%s}", id, text);
}

void handle_xprobe_arm(int id, const char* request)
{
    // An absent member is passed on as 0, and the reply echoes the values given to the probe
    // instead of reading them back.
    const int trip = json_get_int(request, "frame_trip", 0), stk = json_get_int(request, "stk_kb", 0),
              warmup = json_get_int(request, "warmup", 0);
    dirty_ram_xprobe_arm(trip, stk, warmup);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame_trip\":%d,\"stk_kb\":%d,\"warmup\":%d}", id, trip, stk,
                          warmup);
}

void handle_xprobe_watch(int id, const char* request)
{
    char targets[512];
    // Applied before the count is taken, so the reply describes the list after the change.
    if (json_get_str(request, "targets", targets, sizeof targets)) dirty_ram_xprobe_watch_set(targets);
    const int32_t count = dirty_ram_xprobe_watch_count();
    std::string list;
    // Stops adding once list holds 744 characters. The first item takes 12 and later ones 13 with
    // the comma, so at most 58 addresses are listed, 753 characters, while count still gives the
    // full number.
    for (int32_t i = 0; i < count && list.size() < 744; ++i) {
        uint32_t addr = 0;
        if (!dirty_ram_xprobe_watch_get(i, &addr)) break;
        char item[16];
        std::snprintf(item, sizeof item, "%s\"0x%08X\"", i ? "," : "", addr);
        list += item;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"watching\":[%s]%s}", id, count, list.c_str(),
                          count == 0 ? ",\"note\":\"no targets watched - the xprobe watched dump will be empty "
                                       "regardless of what the game calls; pass targets=0x... to watch\""
                                     : "");
}

}  // namespace debug_cmd
