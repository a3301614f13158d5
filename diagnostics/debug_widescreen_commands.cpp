// Debug commands of the widescreen layer: the UI grouping of the last
// ordering-table prepass, the backdrop decision ring, the primitive census,
// the margin, the tag statistics, the aspect-cone sites and the 2D background
// refill.
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/debug_server.h"
#include "diagnostics/debug_present_hooks.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/gte_projection.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace {

// Wraps a fragment writer's members into the reply object after "id" and "ok".
void reply_fragment(int id, int32_t (*writer)(char*, int32_t), int32_t size) {
    // The buffer can reach 256 KiB, so it lives on the heap, and the nothrow form turns a failed
    // allocation into an error reply instead of an exception.
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size_t(size)]);
    if (!buf) return debug_reply_error(id, "alloc failed");
    const int32_t n = writer(buf.get(), size);
    // The returned length is used as the index of the terminator, so a writer must return a value
    // from 0 to size - 1.
    buf[size_t(n)] = 0;
    // The format supplies the outer braces and the comma after "ok", so a writer must produce at
    // least one bare member with no enclosing braces; an empty fragment would leave a trailing
    // comma and invalid JSON.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf.get());
}

// Builds a complete object, braces included, so the caller can nest it as a member value. The
// fixed text takes 100 characters, five 64-bit counters at most 20 digits each and two frame
// numbers at most 10 each, so the longest result is 220 characters plus the terminator. Recheck
// the caller's buffers when adding a member.
void tag_stats_json(char* out, size_t size, const WsTagStats& s) {
    std::snprintf(out, size,
                  "{\"tag_calls\":%llu,\"tag_rejected\":%llu,\"hit\":%llu,\"stale\":%llu,\"guard_mismatch\":%llu,"
                  "\"last_tag_frame\":%u,\"last_hit_frame\":%u}",
                  (unsigned long long)s.tag_calls, (unsigned long long)s.tag_rejected, (unsigned long long)s.hit,
                  (unsigned long long)s.stale, (unsigned long long)s.guard_mismatch, s.last_tag_frame,
                  s.last_hit_frame);
}

}  // namespace

namespace debug_cmd {

void handle_ws_ui_groups(int id, const char*) { reply_fragment(id, psx_ws_ui_groups_json, 256 * 1024); }

void handle_ws_backdrop_ring(int id, const char*) { reply_fragment(id, psx_ws_backdrop_ring_json, 128 * 1024); }

// Works in two forms: an action of "on" or "off" switches the census and returns, while anything
// else, including an unknown action, falls through to the dump and needs a start and end.
void handle_ws_census(int id, const char* request) {
    char action[16];
    if (json_get_str(request, "action", action, sizeof action) &&
        (std::strcmp(action, "on") == 0 || std::strcmp(action, "off") == 0)) {
        // Only "on" and "off" get this far, and they first differ at index 1: 'n' against 'f'.
        const int on = action[1] == 'n';
        gpu_ws_census_set(on);
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"seq\":%llu}", id, on,
                              (unsigned long long)gpu_ws_census_seq());
        return;
    }
    // The -1 default makes a missing bound and a negative one fail the same test; 0 is a valid
    // bound.
    const int start = json_get_int(request, "start", -1), end = json_get_int(request, "end", -1);
    if (start < 0 || end < 0) return debug_reply_error(id, "missing start/end (or action on|off)");
    char out[256];
    // When no output path results, the handler stops here without sending a reply of its own.
    if (!debug_output_path(id, request, "psx_census.csv", out, sizeof out, "out")) return;
    // A negative result means the file could not be opened, while 0 rows still counts as success
    // and is reported as such.
    const int32_t rows = gpu_ws_census_dump(uint32_t(start), uint32_t(end), out);
    if (rows < 0) return debug_reply_error(id, "census dump: cannot open file");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"rows\":%d,\"path\":%s,\"seq\":%llu}", id, rows,
                          json_quoted(out).c_str(), (unsigned long long)gpu_ws_census_seq());
}

void handle_ws_margin(int id, const char* request) {
    // The default lies below -1, so a missing value is rejected together with -2 and lower, while
    // -1 itself passes through as the request to clear the override.
    const int value = json_get_int(request, "value", -1000000);
    if (value < -1) return debug_reply_error(id, "missing value (>=0 to force, -1 to clear)");
    gpu_ws_set_margin_override(value);
    GpuWsDebugInfo d{};
    // Read after the override is set, so the reply pairs the requested value with the state
    // reported afterwards.
    gpu_ws_get_debug(&d);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,"
                          "\"active\":%d}",
                          id, value, d.x_margin, d.activation_margin, d.active);
}

void handle_ws_tag_stats(int id, const char*) {
    WsTagStats hud{}, bg{};
    gpu_ws_get_tag_stats(&hud, &bg);
    char a[320], b[320];
    tag_stats_json(a, sizeof a, hud);
    tag_stats_json(b, sizeof b, bg);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"hud\":%s,\"background\":%s}", id, a, b);
}

void handle_ws_aspect_cone_site(int id, const char* request) {
    uint32_t address = 0;
    if (!debug_hex_member(request, "address", &address)) return debug_reply_error(id, "missing address");
    GpuWsAspectConeSiteStats st{};
    // The mask keeps the low 29 bits, dropping the MIPS segment bits, so 0x80012345 and 0xA0012345
    // both look up 0x00012345.
    if (!gpu_ws_get_aspect_cone_site_debug(address & 0x1FFFFFFF, &st))
        return debug_reply_error(id, "aspect-cone site not configured");
    // The counters are matched to reply names purely by position, from calls at index 0 to
    // queue_reject at index 7. Reordering the array means reordering the format string too.
    const uint64_t* n = st.counters;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"address\":\"0x%08X\",\"calls\":%llu,\"identity_43\":%llu,"
                          "\"vanilla_keep\":%llu,\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,"
                          "\"outside_reject\":%llu,\"queue_reject\":%llu}",
                          id, st.address, (unsigned long long)n[0], (unsigned long long)n[1], (unsigned long long)n[2],
                          (unsigned long long)n[3], (unsigned long long)n[4], (unsigned long long)n[5],
                          (unsigned long long)n[6], (unsigned long long)n[7]);
}

void handle_ostrel_freshfix(int id, const char* request) {
    const int on = json_get_int(request, "on", -1);
    // A missing or negative value leaves the setting alone, so a request without "on" just queries
    // it. The change comes before the validation, which therefore runs with the new setting in
    // place.
    if (on >= 0) gpu_ws_ostrel_set_freshfix(on);
    // These values are what the reply carries when no validation was requested: a total of 0 and a
    // bad value of -1.
    int64_t total = 0, bad = -1;
    if (json_get_int(request, "validate", 0) > 0) total = gpu_ws_ostrel_validate(&bad);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%lld,\"validate_total\":%lld,"
                          "\"validate_bad\":%lld}",
                          id, gpu_ws_ostrel_freshfix_get(), (long long)gpu_ws_ostrel_refill_cols(), (long long)total,
                          (long long)bad);
}

void handle_ws_hud_mode(int id, const char* request) {
    const int on = json_get_int(request, "tag_rects", -1);
    if (on < 0) return debug_reply_error(id, "missing tag_rects (0|1)");
    // Any positive number counts as on, so 5 acts like 1; the reply reads the setting back instead
    // of echoing the request.
    gpu_ws_set_nw_hud_tag_rects(on != 0);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"tag_rects\":%d}", id, gpu_ws_nw_hud_tag_rects());
}

void handle_ws_aspect(int id, const char* request) {
    const int num = json_get_int(request, "num", -1), den = json_get_int(request, "den", -1);
    // Zero is refused for both terms as well as negatives, so a missing term, which defaults to
    // -1, never reaches the projection code.
    if (num <= 0 || den <= 0) return debug_reply_error(id, "need num>0 den>0 (4 3 = squash off)");
    gte_set_display_aspect(num, den);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"num\":%d,\"den\":%d}", id, num, den);
}

void handle_ws_nw(int id, const char* request) {
    const int on = json_get_int(request, "on", -1), correction = json_get_int(request, "projection_correction", -1);
    // The hook is an optional function pointer. While it is unset the request changes nothing
    // here, and the reply still shows the current state.
    if (on >= 0 && g_debug_present_hooks.set_native_wide) g_debug_present_hooks.set_native_wide(on);
    if (correction >= 0) psx_mod_set_native_wide_projection_correction(correction);
    GpuWsDebugInfo d{};
    gpu_ws_get_debug(&d);
    uint32_t vertices = 0;
    const int32_t corrected = gpu_ws_native_wide_projection_correction(&vertices);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"native_wide\":%d,\"mode\":%d,\"nw_extra\":%d,"
                          "\"projection_correction\":%d,\"projection_vertices\":%llu,\"nclip_rescues\":%llu,"
                          "\"oversize_triangles\":%llu}",
                          id, ws_native_wide_active(), d.mode, d.nw_extra, corrected, (unsigned long long)vertices,
                          (unsigned long long)gpu_ws_native_wide_nclip_rescues(),
                          (unsigned long long)gl_renderer_wide_triangle_recovery_count());
}

void handle_ws_backdrop_margin(int id, const char* request) {
    const int m = json_get_int(request, "m", -1000000);
    // Negative margins are meaningful, so "no change" needs a sentinel far outside the useful
    // range instead of -1.
    if (m != -1000000) g_ws_bd_margin = m;
    const int now = g_ws_bd_margin;
    // The test for -2 must come before the general negative test, or adaptive would be reported as
    // whole-row. For example, -2 gives adaptive, -1 whole-row, 8 widen-cols and 0 off.
    const char* mode = now == -2 ? "adaptive" : now < 0 ? "whole-row" : now > 0 ? "widen-cols" : "off";
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"margin\":%d,\"mode\":\"%s\"}", id, now, mode);
}

void handle_ws_backdrop_stretch(int id, const char* request) {
    // Pairs each request key with the global it writes, so a new setting needs only a row here and
    // a field in the reply.
    const struct {
        const char* key;
        int32_t* target;
    } settings[] = {{"on", &g_ws_bd_stretch_on},
                    {"pct", &g_ws_bd_stretch_pct},
                    {"thresh", &g_ws_bd_phase_thresh},
                    {"mode", &g_ws_bd_phase_mode}};
    for (const auto& setting : settings) {
        const int v = json_get_int(request, setting.key, -1);
        // Absent and negative values both leave the global untouched, so several settings can be
        // changed independently in one request.
        if (v >= 0) *setting.target = v;
    }
    GlBackdropDebug gl{};
    gl_renderer_backdrop_debug(&gl);
    uint32_t src_lo = 0, src_hi = 0;
    gpu_ws_backdrop_source_range(&src_lo, &src_hi);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"pct\":%d,\"thresh\":%d,\"mode\":%d,\"dbg\":{"
                          "\"applied\":%llu,\"prims\":%llu,\"wide_cur\":%d,\"base\":%d,\"wide_w\":%d,\"off\":%d,"
                          "\"bd_lo\":\"%08x\",\"bd_hi\":\"%08x\",\"src_lo\":\"%08x\",\"src_hi\":\"%08x\"}}",
                          id, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, g_ws_bd_phase_thresh, g_ws_bd_phase_mode,
                          (unsigned long long)gl.applied, (unsigned long long)gl.prims, gl.wide_cur, gl.base,
                          gl.wide_w, gl.off, g_ws_backdrop_lo, g_ws_backdrop_hi, src_lo, src_hi);
}

void handle_ws_dbg_stretch(int id, const char* request) {
    constexpr uint32_t kAddr29 = 0x1FFFFFFF;
    GpuWsBackdropGate& gate = g_ws_bd_gate;
    const int mode = json_get_int(request, "mode", -1), pct = json_get_int(request, "pct", -1);
    // Mode 0 also enters this branch, so it too switches the stretch and phase recording on;
    // nothing in this handler switches them off again.
    if (mode >= 0) {
        // Selecting by the gate needs the stretch on and the phase recorded with each primitive.
        gate.mode = mode;
        g_ws_bd_stretch_on = 1;
        g_ws_bd_phase_mode = 1;
    }
    if (pct >= 0) g_ws_bd_stretch_pct = pct;
    // Shared by the three lookups below. Each one uses it only after its own member was found, so
    // a value parsed for one key is not carried over to another.
    uint32_t v = 0;
    if (debug_hex_member(request, "lo", &v)) gate.lo = v & kAddr29;
    if (debug_hex_member(request, "hi", &v)) gate.hi = v & kAddr29;
    // A CLUT id is a 16-bit field in PlayStation primitives, so higher bits are dropped:
    // 0x12347FC0 becomes 0x7FC0.
    if (debug_hex_member(request, "clut", &v)) gate.clut = v & 0xFFFF;
    uint32_t matched = 0, tagged = 0;
    gpu_ws_backdrop_gate_counts(&matched, &tagged);
    GlBackdropDebug gl{};
    gl_renderer_backdrop_debug(&gl);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"mode\":%d,\"on\":%d,\"pct\":%d,\"lo\":\"%08x\",\"hi\":\"%08x\","
                          "\"clut\":\"%04x\",\"matched\":%u,\"matched_tagged\":%u,\"applied\":%llu}",
                          id, gate.mode, g_ws_bd_stretch_on, g_ws_bd_stretch_pct, gate.lo, gate.hi, gate.clut, matched,
                          tagged, (unsigned long long)gl.applied);
}

void handle_ws_far_threshold(int id, const char* request) {
    const int t = json_get_int(request, "t", -1000000);
    if (t != -1000000) gte_ws_set_far_threshold(t);
    uint32_t lo = 0, hi = 0, n = 0;
    int32_t far = 0;
    gte_ws_get_sz_stats(&lo, &hi, &n, &far);
    // With no samples a minimum has no meaning, so sz_min is reported as 0 whenever sz_n is 0.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"threshold\":%d,\"sz_min\":%d,\"sz_max\":%d,\"sz_n\":%u,"
                          "\"sz_far\":%u}",
                          id, gte_ws_get_far_threshold(), n ? int(lo) : 0, int(hi), n, unsigned(far));
}

void handle_ws_dome(int id, const char* request) {
    // Unlike the handlers that treat missing members as "no change", this one always applies a
    // setting: a request with no members turns the expansion on at 16:9.
    const int on = json_get_int(request, "on", 1), num = json_get_int(request, "num", 16),
              den = json_get_int(request, "den", 9);
    gte_ws_set_dome_expand(on, num, den);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"on\":%d,\"num\":%d,\"den\":%d}", id, on != 0, num, den);
}

void handle_ws_dome_probe(int id, const char* request) {
    const int on = json_get_int(request, "on", -1), thr = json_get_int(request, "thr", -1);
    // The threshold is handed over only together with "on"; a request with "thr" alone just dumps
    // the current results.
    if (on >= 0) gte_dome_probe(on, thr);
    int32_t sites[48], counts[48], max_sz[48];
    // The last argument is the capacity of all three arrays, and the count returned must not
    // exceed it because it bounds every loop below.
    const int32_t n = gte_dome_probe_dump(sites, counts, max_sz, 48);
    // Largest hit count first; equal counts keep their slot order.
    int order[48];
    // Insertion sort over indices, which leaves the three parallel arrays in place. With counts 5,
    // 9, 9 the order grows from {0} to {1, 0} to {1, 2, 0}; the strict comparison stops the second
    // 9 from passing the first.
    for (int i = 0; i < n; ++i) {
        int j = i;
        while (j > 0 && counts[order[j - 1]] < counts[i]) {
            order[j] = order[j - 1];
            --j;
        }
        order[j] = i;
    }
    char reply[4096];
    int at = std::snprintf(reply, sizeof reply, "{\"id\":%d,\"ok\":true,\"n\":%d,\"funcs\":[", id, n);
    // An entry takes at most 56 characters, comma included. Starting one below offset 4016
    // therefore ends by 4071, leaving room for the closing "]}" and the terminator in the 4096
    // bytes. All 48 entries need at most 2688 characters, so the limit only matters if the arrays
    // grow.
    for (int i = 0; i < n && at < 4016; ++i)
        at += std::snprintf(reply + at, sizeof reply - size_t(at), "%s{\"ra\":\"0x%08X\",\"n\":%u,\"max_sz\":%d}",
                            i ? "," : "", uint32_t(sites[order[i]]), uint32_t(counts[order[i]]), max_sz[order[i]]);
    std::snprintf(reply + at, sizeof reply - size_t(at), "]}");
    debug_server_send_line(reply);
}

}  // namespace debug_cmd
