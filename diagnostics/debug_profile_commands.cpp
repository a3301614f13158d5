// Debug commands that report where time goes: the phase profile and hot
// addresses of the phase sampler, the guest cycle profile, Vulkan frame
// timings, the stack profiles and the starvation ring; the host sampling
// profile, host spans, frame wall stamps, launch timings and the present
// cadence.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_present_hooks.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/host_profiler.h"
#include "diagnostics/launch_timing.h"
#include "diagnostics/rings.h"
#include "platform/atomic_write.h"
#include "runtime/cpu/cycle_profile.h"
#include "runtime/render/vulkan/vk_renderer.h"

namespace debug_cmd {

namespace {

// Returns 0 when the whole is 0, since a division by zero would print as nan or inf, which JSON
// has no number for. One part of four gives 0.25.
double share(uint64_t part, uint64_t whole) { return whole ? double(part) / double(whole) : 0.0; }

// Appends printf-style text while the reply stays within its budget.
struct Text {
    // The budget is a soft limit. add() does not look at it, so callers test full() between items.
    // An item is therefore written completely or left out, and the closing brackets can still
    // follow after the budget is reached.
    std::string s;
    size_t budget;
    bool full() const { return s.size() >= budget; }
    template <typename... A>
    void add(const char* format, A... args)
    {
        char buf[512];
        // snprintf returns the length the text wanted, not what was stored. If 600 characters were
        // wanted, buf holds 511 and a terminator, so the append is capped at 511 to stay within
        // buf. A negative result appends nothing.
        const int n = std::snprintf(buf, sizeof buf, format, args...);
        if (n > 0) s.append(buf, size_t(std::min(n, int(sizeof buf) - 1)));
    }
};

}  // namespace

// Sums the per-second buckets of the last window seconds. It starts one second back, so the second
// still running is not counted and a short window is not skewed by a partial bucket.
void handle_phase_profile(int id, const char* request)
{
    const int window = std::clamp(json_get_int(request, "window", 10), 1, 62);
    const PhaseProfile& p = phase_profile();
    const uint64_t now = phase_monotonic_second();
    uint32_t samples = 0, interp = 0, native = 0, statics = 0, gpu = 0, exc = 0;
    // The test against now keeps the unsigned subtraction from wrapping soon after the clock
    // starts. With now = 3 and a window of 10, the loop reads seconds 2, 1 and 0 and then stops.
    for (int back = 1; back <= window && uint64_t(back) <= now; ++back) {
        const PhaseBucket& b = p.buckets[(now - uint64_t(back)) % kPhaseBuckets];
        // Seconds that lie kPhaseBuckets apart share a bucket. The stored second shows whether the
        // bucket belongs to the wanted second; if it holds another one, its counts are left out.
        if (b.second != now - uint64_t(back)) continue;
        samples += b.total;
        interp += b.interp;
        native += b.native;
        statics += b.statics;
        gpu += b.gpu;
        exc += b.exc;
    }
    // exc stays out of this sum and is reported beside the other classes, so the printed shares
    // need not add up to 1 once exc_share is included.
    const uint32_t named = interp + native + statics + gpu;
    // Guards the unsigned subtraction, which would wrap to a huge number if the classes summed to
    // more than the total. With 100 samples, of which 60 interp, 20 native, 5 static and 5 gpu,
    // other is 10.
    const uint32_t other = samples > named ? samples - named : 0;
    // The shares are taken over the window's samples, while samples_total and interp_total come
    // straight from the profile's own counters and do not depend on the window.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"window_s\":%d,\"samples\":%u,\"interp_samples\":%u,"
                          "\"interp_share\":%.4f,\"native_samples\":%u,\"native_share\":%.4f,\"static_samples\":%u,"
                          "\"static_share\":%.4f,\"gpu_samples\":%u,\"gpu_share\":%.4f,\"other_samples\":%u,"
                          "\"other_share\":%.4f,\"exc_samples\":%u,\"exc_share\":%.4f,\"samples_total\":%llu,"
                          "\"interp_total\":%llu}",
                          id, window, samples, interp, share(interp, samples), native, share(native, samples), statics,
                          share(statics, samples), gpu, share(gpu, samples), other, share(other, samples), exc,
                          share(exc, samples), (unsigned long long)p.samples_all, (unsigned long long)p.interp_all);
}

// Picks the highest counts in one pass over the chosen hash table, holding a sorted list of at
// most top slots, so the whole table is never sorted.
void handle_phase_hot(int id, const char* request)
{
    char set[16] = "native";
    json_get_str(request, "set", set, sizeof set);
    // Only the first letter decides: a set that begins with s selects the static table and
    // anything else the native one. The reply prints one of two fixed words, so request text is
    // not echoed.
    const bool is_static = set[0] == 's';
    const int top = std::clamp(json_get_int(request, "top", 20), 1, 64);
    const PhaseProfile& p = phase_profile();
    const PhotTable& t = is_static ? p.static_hot : p.native_hot;
    const uint64_t total = is_static ? p.static_total : p.native_total;
    std::vector<uint32_t> kept;  // slots, descending by count; equal counts keep scan order
    for (uint32_t slot = 0; slot < kPhotSlots; ++slot) {
        // An address of 0 marks an empty slot.
        if (!t.addr[slot]) continue;
        // Once the list is full, a slot must beat the smallest kept count. An equal count loses,
        // which keeps the earlier slot in place.
        if (int(kept.size()) == top && t.count[slot] <= t.count[kept.back()]) continue;
        // Finds the first kept slot with a strictly smaller count, so equal counts line up behind
        // those already there. With top = 2 and counts 5, 9, 5, 7 the list goes from 5 to 9,5,
        // skips the second 5, and ends as 9,7.
        auto at = std::find_if(kept.begin(), kept.end(), [&](uint32_t k) { return t.count[k] < t.count[slot]; });
        kept.insert(at, slot);
        if (int(kept.size()) > top) kept.pop_back();
    }
    Text text{"", 4000};
    text.add("{\"id\":%d,\"ok\":true,\"set\":\"%s\",\"phase_samples_total\":%llu,\"hash_drops\":%llu,\"top\":[", id,
             is_static ? "static" : "native", (unsigned long long)total, (unsigned long long)t.drops);
    // The list may end before top entries when the budget is reached. Each share is relative to
    // the set's full sample total, not to the sum of the listed entries.
    for (size_t i = 0; i < kept.size() && !text.full(); ++i)
        text.add("%s{\"addr\":\"0x%08X\",\"samples\":%llu,\"share\":%.4f}", i ? "," : "", t.addr[kept[i]],
                 (unsigned long long)t.count[kept[i]], share(t.count[kept[i]], total));
    text.s += "]}";
    debug_server_send_line(text.s.c_str());
}

// Answers in one of three forms: with a path it writes the samples to a CSV file, with a key it
// ranks addresses by weight, and with neither it sends only the summary. A path takes precedence
// over a key.
void handle_gcp_ring(int id, const char* request)
{
    const uint64_t total = guest_cycle_profile_total(), oldest = guest_cycle_profile_oldest();
    GuestCycleSample first{}, last{};
    // total is tested first because total - 1 would wrap on an empty ring. If either end cannot be
    // read, both are cleared, so the reply does not pair a real frame with a zero one.
    const bool ends = total && guest_cycle_profile_get(oldest, &first) && guest_cycle_profile_get(total - 1, &last);
    if (!ends) first = last = GuestCycleSample{};
    char summary[320];
    // Holds JSON members without the outer braces, so each reply form can put its own members
    // after them.
    std::snprintf(summary, sizeof summary,
                  "\"id\":%d,\"ok\":true,\"period\":%u,\"total\":%llu,\"capacity\":%u,\"oldest_frame\":%u,"
                  "\"newest_frame\":%u,\"oldest_cycle\":%llu,\"newest_cycle\":%llu",
                  id, guest_cycle_profile_period(), (unsigned long long)total,
                  unsigned(guest_cycle_profile_capacity()), first.frame, last.frame,
                  (unsigned long long)first.cycle, (unsigned long long)last.cycle);
    const uint32_t lo = uint32_t(json_get_int(request, "frame_lo", 0));
    // The default of -1 becomes 0xFFFFFFFF as unsigned, which leaves the range open at the top.
    // Both bounds are inclusive in the loop below.
    const uint32_t hi = uint32_t(json_get_int(request, "frame_hi", -1));
    char path[512] = "", key[16] = "";
    // A non-empty result is the error text, and the command ends before the path is read into the
    // buffer.
    const std::string overflow = debug_path_overflow(request, "path", sizeof path);
    if (!overflow.empty()) return debug_reply_error(id, overflow.c_str());
    if (json_get_str(request, "path", path, sizeof path) && path[0]) {
        if (!debug_path_is_relative_inside(path))
            return debug_reply_error(id, "path must be relative and inside the working directory");
        uint64_t rows = 0, weight = 0;
        if (!guest_cycle_profile_write_csv(path, lo, hi, &rows, &weight)) return debug_reply_error(id, "cannot open path");
        return debug_server_send_fmt("{%s,\"rows\":%llu,\"weight\":%llu}", summary, (unsigned long long)rows,
                                     (unsigned long long)weight);
    }
    if (!json_get_str(request, "key", key, sizeof key) || !key[0]) return debug_server_send_fmt("{%s}", summary);
    // Weights per address in an open-addressed table; what finds no slot is dropped.
    constexpr uint32_t kSlots = 16384, kProbes = 64;
    // The trailing parentheses zero the arrays, which the probing and the summing below rely on.
    // The nothrow form yields null on failure, so the command can answer with an error instead of
    // throwing.
    std::unique_ptr<uint32_t[]> addr(new (std::nothrow) uint32_t[kSlots]());
    std::unique_ptr<uint64_t[]> weight(new (std::nothrow) uint64_t[kSlots]());
    // A separate flag marks occupied slots, so an address of 0 can be counted like any other.
    std::unique_ptr<bool[]> used(new (std::nothrow) bool[kSlots]());
    if (!addr || !weight || !used) return debug_reply_error(id, "oom");
    uint64_t rows = 0, sum = 0, drops = 0;
    for (uint64_t seq = oldest; seq < total; ++seq) {
        GuestCycleSample s{};
        // Samples that can no longer be read are skipped, so rows can be lower than total - oldest
        // even with an open frame range.
        if (!guest_cycle_profile_get(seq, &s) || s.frame < lo || s.frame > hi) continue;
        ++rows;
        sum += s.weight;
        // Only the first letter of the key counts: r, n, b and d choose their field, and any other
        // letter falls back to the function entry.
        const uint32_t v = key[0] == 'r' ? s.ra : key[0] == 'n' ? s.native : key[0] == 'b' ? s.block
                         : key[0] == 'd' ? s.disp : s.fn_entry;
        // Hashes the low 16 bits of the word index. The multiplier is odd, so neighbouring words
        // start in different slots. Address 4 has word index 1 and starts at slot 14769;
        // 0x80010004 has low bits 0x4001 and starts there too, so probing has to separate them.
        uint16_t slot = uint16_t((uint16_t(v / 4) * 14769u) % kSlots);
        bool placed = false;
        for (uint32_t k = 0; k < kProbes && !placed; ++k, slot = uint16_t((slot + 1) % kSlots)) {
            // Passes over slots owned by another address. A free slot is claimed, and a slot that
            // already holds this address gains the weight. The search wraps from the last slot to
            // the first and gives up after kProbes tries.
            if (used[slot] && addr[slot] != v) continue;
            used[slot] = true;
            addr[slot] = v;
            weight[slot] += s.weight;
            placed = true;
        }
        // Drops are counted in weight, not in rows. The weight is already part of sum, so shares
        // remain relative to everything that matched the frame range.
        if (!placed) drops += s.weight;
    }
    std::vector<uint32_t> order;
    for (uint32_t i = 0; i < kSlots; ++i)
        if (used[i]) order.push_back(i);
    // Slots were collected in index order and the sort is stable, so equal weights keep table
    // order and repeated requests over the same samples list them alike.
    std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return weight[a] > weight[b]; });
    // A negative top becomes 0 and gives an empty list. The only upper limit is the number of
    // occupied slots.
    const size_t top = size_t(std::max(0, json_get_int(request, "top", 20)));
    if (order.size() > top) order.resize(top);
    std::string r = "{" + std::string(summary);
    char head[160];
    // The key is echoed as the request gave it, quoted for JSON, even when its first letter fell
    // back to the function entry.
    std::snprintf(head, sizeof head, ",\"key\":%s,\"rows\":%llu,\"weight\":%llu,\"drops\":%llu,\"top\":[",
                  json_quoted(key).c_str(), (unsigned long long)rows, (unsigned long long)sum, (unsigned long long)drops);
    r += head;
    for (size_t i = 0; i < order.size(); ++i) {
        char item[96];
        std::snprintf(item, sizeof item, "%s{\"addr\":\"0x%08X\",\"weight\":%llu,\"share\":%.4f}", i ? "," : "",
                      addr[order[i]], (unsigned long long)weight[order[i]],
                      sum ? double(weight[order[i]]) / double(sum) : 0.0);
        r += item;
    }
    r += "]}";
    debug_server_send_line(r.c_str());
}

void handle_vk_perf(int id, const char* request)
{
    // The buffer is static to keep 48 KB off the stack, so calls to this handler must not overlap.
    static char text[49152];
    // An empty or failed export is replaced by an empty array, because the reply inserts the text
    // unquoted and would otherwise not be valid JSON.
    if (vk_perf_json(text, int32_t(sizeof text), json_get_int(request, "count", 60)) <= 0)
        std::snprintf(text, sizeof text, "[]");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"vk_perf\":%s}", id, text);
}

void handle_stack_profile(int id, const char*)
{
    static char text[24576];
    // The fallback is an empty object here, not an array as in handle_vk_perf.
    if (stack_profile_json(text, int(sizeof text)) <= 0) std::snprintf(text, sizeof text, "{}");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"sp\":%s}", id, text);
}

// Nothing starves in this build, so the ring is always empty.
void handle_starv_ring(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"returned\":0,\"entries\":[]}", id);
}

// Sends a constant reply in which just the id varies. cur_frame prints as 4294967295 and the frame
// list is empty.
void handle_ce_profile(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"ce\":{\"cur_frame\":%u,\"cur_entries\":0,\"cur_max_kb\":0,"
                          "\"trip\":{\"frame\":0,\"kb\":0,\"base\":\"0x0\",\"dealloc\":\"0x0\",\"sp\":\"0x0\"},"
                          "\"frames\":[]}}",
                          id, 0xFFFFFFFFu);
}

void handle_host_profile(int id, const char* request)
{
    const int top = std::clamp(json_get_int(request, "top", 60), 1, 400);
    // The host sampler takes no samples on this platform, so nothing is binned.
    (void)top;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"supported\":%d,\"seq\":%llu,\"image_base\":\"0x%llX\","
                          "\"samples\":0,\"unbinned\":0,\"top\":[],\"modules\":[]}",
                          id, host_sampler_supported(), (unsigned long long)host_sampler_seq(),
                          (unsigned long long)host_sampler_image_base());
}

void handle_host_span_ring(int id, const char* request)
{
    const int n = std::clamp(json_get_int(request, "n", 4096), 1, 65536);
    const int from = json_get_int(request, "from", -1);
    const uint64_t total = host_span_total();
    // Records are addressed by a running index that does not wrap with the ring. For a ring of
    // 1000 and a total of 1250, the oldest index still held is 250.
    const uint64_t oldest = total > kHostSpanRing ? total - kHostSpanRing : 0;
    uint64_t first = oldest;
    // A start before the oldest record moves up to it, and one at or beyond total gives an empty
    // list. A reader can poll by asking from the last index it received plus one.
    if (from >= 0 && uint64_t(from) > first) first = uint64_t(from);
    // Allows 96 bytes per event plus 32, so the default of 4096 events gets 393,248 bytes. If
    // events run longer than that, the list ends early.
    Text text{"", size_t(96) * size_t(n) + 160 - 128};
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"now_us\":%llu,\"events\":[", id,
             (unsigned long long)total, (unsigned long long)oldest, (unsigned long long)host_clock_us());
    int listed = 0;
    for (uint64_t i = first; i < total && listed < n && !text.full(); ++i) {
        HostSpanRecord r{};
        // A record that cannot be read is skipped and does not count toward n. Each event carries
        // its index, so the gap is visible to the reader.
        if (!host_span_get(i, &r)) continue;
        text.add("%s[%llu,\"%s\",%llu,%u,%u,%u,%d]", listed ? "," : "", (unsigned long long)i,
                 host_span_kind_name(r.kind), (unsigned long long)r.start_us, r.duration_us, r.frame,
                 unsigned(r.on_emu_thread), r.value);
        ++listed;
    }
    text.s += "]}";
    debug_server_send_line(text.s.c_str());
}

void handle_frame_wall_ring(int id, const char* request)
{
    const int n = std::clamp(json_get_int(request, "n", 20000), 1, 131072);
    const int from = json_get_int(request, "from", -1);
    const uint64_t total = host_frame_stamp_total();
    const uint64_t oldest = total > kHostFrameStampRing ? total - kHostFrameStampRing : 0;
    uint64_t first = oldest;
    if (from >= 0 && uint64_t(from) > first) first = uint64_t(from);
    // Allows 64 bytes per frame plus 96, which makes 1,280,096 bytes for the default of 20000
    // frames.
    Text text{"", size_t(64) * size_t(n) + 192 - 96};
    text.add("{\"id\":%d,\"ok\":true,\"total\":%llu,\"oldest\":%llu,\"from\":%llu,\"now_us\":%llu,\"stride\":6,\"f\":[",
             id, (unsigned long long)total, (unsigned long long)oldest, (unsigned long long)first,
             (unsigned long long)host_clock_us());
    int listed = 0;
    for (uint64_t i = first; i < total && listed < n && !text.full(); ++i) {
        uint32_t frame = 0, a = 0, b = 0, faults = 0, blocks = 0;
        uint64_t us = 0;
        if (!host_frame_stamp_get(i, &frame, &us, &a, &b, &faults, &blocks)) continue;
        // Frames are written as one flat run of six numbers, matching the stride in the header.
        // The entries carry no ring index, so a skipped stamp leaves no visible gap.
        text.add("%s%u,%llu,%u,%u,%u,%u", listed ? "," : "", frame, (unsigned long long)us, a, b, faults, blocks);
        ++listed;
    }
    text.s += "]}";
    debug_server_send_line(text.s.c_str());
}

void handle_host_launch_timings(int id, const char* request)
{
    const int count = std::clamp(json_get_int(request, "count", 256), 1, 256);
    std::unique_ptr<HostLaunchTimingSlot[]> slots(new (std::nothrow) HostLaunchTimingSlot[size_t(count)]);
    if (!slots) return debug_reply_error(id, "alloc failed");
    uint64_t total = 0, overwritten = 0;
    // Returns how many slots were filled; only those are read below.
    const uint32_t n = host_launch_timing_snapshot(slots.get(), uint32_t(count), &total, &overwritten);
    // Labels are escaped as JSON strings, at most 384 bytes of escaped text each.
    auto label = [](const char* s) {
        // The length is bounded because a label that fills its field may have no terminator.
        std::string q = json_quoted(std::string(s, strnlen(s, kHostLaunchLabelBytes)));
        // 386 is 384 bytes of text plus two quotes. The cut keeps the opening quote and 384 bytes,
        // then drops trailing backslashes: if the cut split an escaped quote, the leftover
        // backslash would escape the closing quote and the string would not end.
        if (q.size() > 386) {
            q.resize(385);
            while (q.back() == '\\') q.pop_back();
            q += '"';
        }
        return q;
    };
    std::string reply = "{\"id\":" + std::to_string(id) +
                        ",\"ok\":true,\"clock\":\"steady_us\",\"nested_durations_overlap\":true,\"capacity\":256,"
                        "\"total\":" +
                        std::to_string(total) + ",\"overwritten\":" + std::to_string(overwritten) + ",\"entries\":[";
    for (uint32_t i = 0; i < n; ++i) {
        const HostLaunchTimingSlot& s = slots[i];
        const HostLaunchTimingRecord& r = s.record;
        char head[384];
        std::snprintf(head, sizeof head,
                      "%s{\"seq\":%llu,\"scope_id\":%llu,\"parent_id\":%llu,\"stage\":\"%s\",\"start_us\":%llu,"
                      "\"duration_us\":%llu,\"ok\":%u,\"package\":",
                      i ? "," : "", (unsigned long long)s.sequence, (unsigned long long)r.scope_id,
                      (unsigned long long)r.parent_id, host_launch_timing_stage_name(uint32_t(r.stage)),
                      (unsigned long long)r.start_us, (unsigned long long)r.duration_us, r.ok);
        reply += head + label(r.package) + ",\"feature\":" + label(r.feature) +
                 ",\"labels_truncated\":" + std::to_string(r.labels_truncated) + "}";
    }
    reply += "]}";
    debug_server_send_line(reply.c_str());
}

void handle_perf(int id, const char* request)
{
    char members[1024] = "";
    // The hook is optional. If it is not set, or writes nothing, members stays empty and the
    // fallback below sends zero values marked as not valid.
    if (g_debug_present_hooks.cadence_json)
        g_debug_present_hooks.cadence_json(json_get_int(request, "window_ms", 0), json_get_int(request, "reset", 0),
                                           members, int(sizeof members));
    if (!members[0])
        std::snprintf(members, sizeof members,
                      "\"valid\":false,\"measurement\":\"host_api_completion\",\"swaps\":0,\"span_ms\":0.0,"
                      "\"fps\":0.00,\"mean_us\":0,\"p50_us\":0,\"p95_us\":0,\"p99_us\":0,\"max_us\":0,\"hitches\":0");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, members);
}

}  // namespace debug_cmd
