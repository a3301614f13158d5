// Quit, the runtime (disc change) menu, the GTE rings this runtime does not
// keep, and how guest dispatches found or missed native code.
#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/debug_session_hooks.h"
#include "diagnostics/dispatch_rings.h"
#include "diagnostics/guest_records.h"
#include "runtime/cpu/guest_dispatch.h"

namespace {

// Atomic so that the handler can set it while other code polls it, possibly on another thread.
std::atomic<int> s_quit_requested{0};

// Sizes the four summary arrays and is also the limit handed to the call that fills them, so the
// two cannot drift apart.
constexpr int kSummaryMax = 200;

}  // namespace

// Nothing here clears the flag, so once a quit has been requested each later call returns 1.
extern "C" int debug_server_quit_requested(void) { return s_quit_requested.load(); }

namespace debug_cmd {

// The run ends at the host's next quit check, so the reply leaves first and
// the session shuts down in order (memory cards flushed, reports written).
void handle_quit(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
    s_quit_requested = 1;
}

// Carries out the op, if there is one, and then reports the menu and tray state in either case, so
// a client sees the result of its action in the same reply. An empty op or "status" only reports.
void handle_runtime_menu(int id, const char* request)
{
    const DebugSessionHooks& h = g_debug_session_hooks;
    char op[32] = "";
    json_get_str(request, "op", op, sizeof op);
    // Refers to the op buffer without copying it, so the buffer must outlive the comparisons
    // below.
    const std::string_view o = op;
    bool ok = true;
    if (o == "open") {
        ok = h.menu_open && h.menu_open() != 0;
    } else if (o == "close") {
        // Closing counts as success even without a hook, unlike open, select and insert, which
        // then report ok false.
        if (h.menu_close) h.menu_close();
    } else if (o == "select") {
        ok = h.menu_select_disc && h.menu_select_disc(json_get_int(request, "n", 0)) != 0;
    } else if (o == "insert") {
        ok = h.menu_insert && h.menu_insert() != 0;
    } else if (o == "input") {
        // A button outside 0 to 6, or a missing one, is ignored and ok stays true.
        const int button = json_get_int(request, "button", -1);
        if (h.menu_input && button >= 0 && button <= 6) h.menu_input(button, 0);
    } else if (!o.empty() && o != "status") {
        // An unknown op turns ok false but does not end the command, and the state is still sent.
        ok = false;
    }
    DebugTrayEvent newest[1];
    uint64_t tray_total = 0;
    // Asks for a single event. Its result is read only if the hook delivered one; otherwise
    // last_result is 0.
    const int held = h.disc_tray_events ? h.disc_tray_events(newest, 1, &tray_total) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":%s,\"open\":%s,\"selected\":%d,\"mounted\":%d,\"tray_events\":%llu,"
                          "\"last_result\":%u}",
                          id, ok ? "true" : "false", h.menu_is_open && h.menu_is_open() ? "true" : "false",
                          h.menu_selected_disc ? h.menu_selected_disc() : 0, h.mounted_disc ? h.mounted_disc() : 0,
                          (unsigned long long)tray_total, held ? newest[0].result : 0u);
}

// The reply is constant and depends on nothing but the id.
void handle_gte_frame_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"emitted\":0,\"frames\":[]}", id);
}

void handle_gte_latch_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"latch_total\":0,\"emitted\":0,\"entries\":[]}", id);
}

// Combines three sources: the static hit counter, the trace of unknown addresses and the segment
// miss records. Totals count events and the unique figures count distinct ones.
void handle_dispatch_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"static_hits\":%llu,\"miss_total\":%llu,\"miss_unique\":%u,"
                          "\"segment_miss_total\":%llu,\"segment_miss_unique\":%u}",
                          id, (unsigned long long)g_dispatch_static_hits,
                          (unsigned long long)crash_trace_unknown_seq_get(), unknown_unique_count(),
                          (unsigned long long)psx_segment_miss_total(), psx_segment_miss_unique());
}

// Answers in one of two shapes. Without a positive tail it sends a summary with a count per row;
// with one it sends the latest individual records. Total and unique come first in both.
void handle_segment_misses(int id, const char* request)
{
    const int tail = json_get_int(request, "tail", 0);
    const uint64_t total = psx_segment_miss_total();
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"unique\":%u,", id, (unsigned long long)total,
                psx_segment_miss_unique());
    if (tail <= 0) {
        // At most 200 rows are returned, so unique can be larger than the number of rows in the
        // summary.
        uint32_t pcs[kSummaryMax], homes[kSummaryMax], kinds[kSummaryMax];
        uint64_t counts[kSummaryMax];
        const int n = psx_segment_miss_summary(pcs, homes, counts, kinds, kSummaryMax);
        out += "\"summary\":[";
        for (int i = 0; i < n; ++i)
            json_append(out, "%s{\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"count\":%llu,\"kind\":\"%s\"}", i ? "," : "",
                        pcs[i], homes[i], (unsigned long long)counts[i], psx_segment_miss_kind_name(kinds[i]));
    } else {
        // The tail sent back is the size actually used: with a total of 5 and a requested tail of
        // 50 it is 5, and sequences 0 to 4 follow.
        const uint64_t n = std::min<uint64_t>({uint64_t(tail), total, kSegmentMissRingSize});
        json_append(out, "\"tail\":%llu,\"entries\":[", (unsigned long long)n);
        for (uint64_t s = total - n; s < total; ++s) {
            const SegmentMissRecord r = psx_segment_miss_get(s);
            json_append(out,
                        "%s{\"seq\":%llu,\"pc\":\"0x%08X\",\"home\":\"0x%08X\",\"ra\":\"0x%08X\",\"sp\":\"0x%08X\","
                        "\"frame\":%u,\"kind\":\"%s\"}",
                        s > total - n ? "," : "", (unsigned long long)r.seq, r.pc, r.home, r.ra, r.sp, r.frame,
                        psx_segment_miss_kind_name(r.kind));
        }
    }
    // Both branches leave their array and the outer object open, and this line closes them.
    out += "]}\n";
    debug_server_send_line(out.c_str());
}

// No dispatch ring is kept: only address 0 counts as found.
void handle_dispatch_check(int id, const char* request)
{
    char text[32] = "";
    json_get_str(request, "addr", text, sizeof text);
    // Base 0 lets the prefix choose the number format: "0x10" is 16, "010" is 8 and "10" is 10.
    // Text that does not start with a number gives 0.
    const uint32_t addr = uint32_t(std::strtoul(text, nullptr, 0));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"found\":%s,\"total\":0}", id, addr,
                          addr == 0 ? "true" : "false");
}

// Always sends an empty list, whatever the request asks for.
void handle_dispatch_tail(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"count\":0,\"addrs\":[]}", id);
}

}  // namespace debug_cmd
