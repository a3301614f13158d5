// Function-entry trace commands (arm, clear, dump the armed-target ring), the
// function entry/exit filter, and the card-manager trace, which this runtime
// does not record: its commands keep their shapes with empty results.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/native/fntrace.h"

namespace {

// These commands answer debug requests with one JSON reply that carries the request's id. Arming,
// clearing and dumping are passed on to the fntrace recorder, which holds the armed targets and
// numbers its records upwards; the dump asks for them one sequence number at a time and filters
// them by target. The entry/exit filter lives in three statics here, which requests and
// debug_fn_filter_set both write and the stats reply reads back. The remaining commands send fixed
// empty results.
constexpr uint64_t kFntraceRing = 4194304;
// Tested before an entry is added, so the finished text can run past it by one entry and the
// closing members.
constexpr size_t kFntraceReplyLimit = 4194048;
constexpr int kFnRing = 262144;

// The entry/exit trace filter; nothing records into the rings behind it.
uint32_t s_fn_filter_lo = 0;
uint32_t s_fn_filter_hi = 0xFFFFFFFFu;
int s_fn_filter_active = 0;

// Base 0 lets the text be decimal, 0x-prefixed hex or octal with a leading zero, so "010" gives 8.
// When the lookup fails, out is left alone and the caller's default stands; text that is not a
// number gives 0.
bool u64_member(const char* request, const char* key, uint64_t* out)
{
    char text[32];
    if (!json_get_str(request, key, text, sizeof text)) return false;
    *out = std::strtoull(text, nullptr, 0);
    return true;
}

struct FnDumpRequest {
    uint64_t seq_lo = 0, seq_hi = 0;
    uint32_t addr_lo = 0, addr_hi = 0xFFFFFFFFu;
    int count = 256;
};

FnDumpRequest fn_dump_parse(const char* request)
{
    FnDumpRequest r;
    u64_member(request, "seq_lo", &r.seq_lo);
    u64_member(request, "seq_hi", &r.seq_hi);
    debug_hex_member(request, "addr_lo", &r.addr_lo);
    debug_hex_member(request, "addr_hi", &r.addr_hi);
    r.count = std::clamp(json_get_int(request, "count", 256), 1, 2048);
    return r;
}

}  // namespace

// Sets the same state as the filter command, but can also store bounds while leaving the filter
// off.
void debug_fn_filter_set(uint32_t lo, uint32_t hi, bool active)
{
    s_fn_filter_lo = lo;
    s_fn_filter_hi = hi;
    s_fn_filter_active = active ? 1 : 0;
}

namespace debug_cmd {

void handle_fntrace_arm(int id, const char* request)
{
    uint32_t target = 0;
    if (!debug_hex_member(request, "target", &target)) return debug_reply_error(id, "missing target");
    fntrace_arm(int32_t(target));
    // Target 0 is passed to the recorder too, but is answered without the target and armed
    // members.
    if (target == 0) return debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"target\":\"0x%08X\",\"armed\":%d}", id, target,
                          fntrace_arm_count());
}

void handle_fntrace_arm_clear(int id, const char*)
{
    fntrace_arm_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_fntrace_armed(int id, const char*)
{
    const int n = fntrace_arm_count();
    std::string out;
    for (int i = 0; i < n; ++i) json_append(out, "%s\"0x%08X\"", i ? "," : "", fntrace_arm_get(uint32_t(i)));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"targets\":[%s]}", id, n, out.c_str());
}

void handle_fntrace_clear(int id, const char*)
{
    fntrace_clear();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_fntrace_dump(int id, const char* request)
{
    // A count of zero or less becomes 1, and the upper end is the ring size, which fits an int.
    const int count = std::clamp(json_get_int(request, "count", 256), 1, int(kFntraceRing));
    uint32_t target_lo = 0, target_hi = 0xFFFFFFFFu;
    debug_hex_member(request, "target_lo", &target_lo);
    debug_hex_member(request, "target_hi", &target_hi);
    const uint64_t total = fntrace_record_count();
    // Only the newest records can still be in the ring. With a total of 5000000, available is
    // 4194304 and the oldest sequence number is 805696.
    const uint64_t available = std::min(total, kFntraceRing);
    uint64_t seq_lo = 0, seq_hi = 0;
    const bool has_lo = u64_member(request, "seq_lo", &seq_lo);
    const bool has_hi = u64_member(request, "seq_hi", &seq_hi);
    // Either bound alone is enough to choose the window, which is walked oldest first; with
    // neither, the walk starts at the newest record.
    const bool window = has_lo || has_hi;
    uint64_t lo = 0, hi = 0;
    if (window) {
        // seq_hi is exclusive, and 0 or a value beyond total means total. The low end is raised to
        // the oldest record held and then capped at hi: with 1000 records, seq_lo 900 alone gives
        // 900 to 999, while seq_lo 1200 gives an empty window.
        hi = seq_hi >= 1 && seq_hi <= total ? seq_hi : total;
        lo = std::min(std::max(total - available, seq_lo), hi);
    }
    std::string out;
    json_append(out,
                "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%llu,\"seq_lo\":%llu,\"seq_hi\":%llu,"
                "\"target_lo\":\"0x%08X\",\"target_hi\":\"0x%08X\",\"armed\":%d,\"entries\":[",
                id, (unsigned long long)total, (unsigned long long)available, (unsigned long long)lo,
                (unsigned long long)hi, target_lo, target_hi, fntrace_arm_count());
    // Counts only the records that pass the target test, so count limits the output and not the
    // search; it also decides where a comma is needed.
    int emitted = 0;
    auto visit = [&](uint64_t seq) {
        const FntraceRecord* r = fntrace_get(seq);
        // The target range is half open: target_lo matches and target_hi does not. A record the
        // recorder cannot return is passed over silently.
        if (!r || r->pc < target_lo || r->pc >= target_hi) return;
        json_append(out,
                    "%s{\"seq\":%llu,\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\","
                    "\"a2\":\"0x%08X\",\"a3\":\"0x%08X\",\"s3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u}",
                    emitted ? "," : "", (unsigned long long)seq, r->pc, r->r31, r->r4, r->r5, r->r6, r->r7, r->r19,
                    r->r29, r->frame);
        ++emitted;
    };
    if (window) {
        for (uint64_t s = lo; s < hi && emitted < count && out.size() <= kFntraceReplyLimit; ++s) visit(s);
    } else {
        // k stays below available, which is never more than total, so the subtraction cannot wrap.
        // A total of 10 is visited as 9, 8, 7 and on down to 0.
        for (uint64_t k = 0; k < available && emitted < count && out.size() <= kFntraceReplyLimit; ++k)
            visit(total - 1 - k);
    }
    json_append(out, "],\"emitted\":%d}\n", emitted);
    debug_server_send_line(out.c_str());
}

void handle_fn_filter(int id, const char* request)
{
    // The stored bounds are handed over as the outputs themselves, so what is parsed here lasts
    // beyond this request.
    debug_hex_member(request, "lo", &s_fn_filter_lo);
    debug_hex_member(request, "hi", &s_fn_filter_hi);
    s_fn_filter_active = 1;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"active\":1}", id,
                          s_fn_filter_lo, s_fn_filter_hi);
}

void handle_fn_disable(int id, const char*)
{
    // The bounds are kept, so the stats still show them while the filter is off.
    s_fn_filter_active = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":0}", id);
}

void handle_fn_stats(int id, const char*)
{
    // Only the ring capacities and the filter members come from variables; the counters are
    // literal zeros in the format.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"entry_total\":0,\"exit_total\":0,\"stack_top\":0,"
                          "\"unmatched_returns\":0,\"stack_overflows\":0,\"tail_calls\":0,\"entry_capacity\":%d,"
                          "\"exit_capacity\":%d,\"filter_lo\":\"0x%08X\",\"filter_hi\":\"0x%08X\",\"active\":%d,"
                          "\"direct_seen\":0,\"direct_no_cpu\":0,\"direct_filtered\":0}",
                          id, kFnRing, kFnRing, s_fn_filter_lo, s_fn_filter_hi, s_fn_filter_active);
}

void handle_fn_entry_dump(int id, const char* request)
{
    const FnDumpRequest r = fn_dump_parse(request);
    // Of the parsed request only seq_lo reaches the reply.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"seq_lo\":%llu,\"seq_hi\":0,"
                          "\"entries\":[],\"emitted\":0}",
                          id, (unsigned long long)r.seq_lo);
}

void handle_fn_entry_tail(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"entries\":[],\"emitted\":0}", id);
}

void handle_card_mgr_trace(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"oldest\":0,\"entries\":[]}", id);
}

void handle_ok_only(int id, const char*) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

}  // namespace debug_cmd
