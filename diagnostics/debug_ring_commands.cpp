// Commands that read the diagnostic rings.
#include <cstdlib>
#include <memory>
#include <new>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/event_ring.h"
#include "diagnostics/latency_ring.h"

namespace debug_cmd {

// The dump goes to a file and the reply carries just its path and entry count. debug_output_path
// answers its own errors, so a false return ends the command without a second reply.
void handle_event_ring_dump(int id, const char* request)
{
    char path[512];
    if (!debug_output_path(id, request, "event_ring.json", path, sizeof path)) return;
    const long n = event_ring_dump_file(path);
    // A negative count is the failure; an empty dump still answers ok with 0 entries.
    if (n < 0) return debug_reply_error(id, "event_ring file open failed");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"file\":%s,\"entries\":%ld}", id, json_quoted(path).c_str(), n);
}

void handle_event_ring_tail(int id, const char* request)
{
    int n = json_get_int(request, "n", 64);
    if (n < 2) n = 1;
    if (n > 4000) n = 4000;
    // Budgets 256 bytes an event plus 512 for what surrounds them: n = 64 asks for 16896 bytes,
    // the limit of 4000 for 1024512. The clamp above keeps the product far inside int.
    const int size = n * 256 + 512;
    std::unique_ptr<char[]> text(new (std::nothrow) char[size_t(size)]);
    if (!text) return debug_reply_error(id, "alloc failed");
    event_ring_dump_json(text.get(), size, n);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"ring\":%s}", id, text.get());
}

void handle_event_ring_clear(int id, const char*)
{
    event_ring_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"cleared\":true}", id);
}

}  // namespace debug_cmd

namespace debug_cmd {

void handle_latency(int id, const char* request)
{
    // Static, so these 18 KB stay off the stack; each call overwrites them, so two calls must not
    // overlap.
    static char summary[2048];
    static char frames[16384];
    latency_ring_summary_json(summary, sizeof summary, json_get_int(request, "window", 240));
    if (!json_get_int(request, "raw", 0))
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s}", id, summary);
    latency_ring_dump_json(frames, sizeof frames, json_get_int(request, "count", 120));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"summary\":%s,\"frames\":%s}", id, summary, frames);
}

}  // namespace debug_cmd
