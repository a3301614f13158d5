// Debug commands of the widescreen layer: the UI grouping of the last
// ordering-table prepass, the backdrop decision ring, the primitive census,
// the margin, the tag statistics, the aspect-cone sites and the 2D background
// refill.
#include <cstdio>
#include <memory>
#include <new>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/debug_server.h"
#include "runtime/gpu/widescreen.h"

namespace {

// Wraps a fragment writer's members into the reply object after "id" and "ok".
void reply_fragment(int id, int32_t (*writer)(char*, int32_t), int32_t size) {
    std::unique_ptr<char[]> buf(new (std::nothrow) char[size_t(size)]);
    if (!buf) return debug_reply_error(id, "alloc failed");
    const int32_t n = writer(buf.get(), size);
    buf[size_t(n)] = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,%s}", id, buf.get());
}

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

void handle_ws_census(int id, const char* request) {
    if (json_get_int(request, "on", -1) >= 0) {
        gpu_ws_census_set(json_get_int(request, "on", 0));
        debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"seq\":%llu}", id, (unsigned long long)gpu_ws_census_seq());
        return;
    }
    char path[512];
    if (!debug_output_path(id, request, "psx_census.csv", path, sizeof path)) return;
    const uint32_t first = uint32_t(json_get_int(request, "first", 0));
    const uint32_t last = uint32_t(json_get_int(request, "last", -1));
    const int32_t rows = gpu_ws_census_dump(first, last, path);
    if (rows < 0) return debug_reply_error(id, "cannot write census file");
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"path\":%s,\"rows\":%d}", id, json_quoted(path).c_str(), rows);
}

void handle_ws_margin(int id, const char* request) {
    const int override_px = json_get_int(request, "px", -2);
    if (override_px >= -1) gpu_ws_set_margin_override(override_px);
    GpuWsDebugInfo d{};
    gpu_ws_get_debug(&d);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"override\":%d,\"x_margin\":%d,\"activation_margin\":%d,"
                          "\"active\":%d}",
                          id, gpu_ws_margin_override(), d.x_margin, d.activation_margin, d.active);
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
    if (!gpu_ws_get_aspect_cone_site_debug(address & 0x1FFFFFFF, &st))
        return debug_reply_error(id, "aspect-cone site not configured");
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
    if (on >= 0) gpu_ws_ostrel_set_freshfix(on);
    int64_t total = 0, bad = -1;
    if (json_get_int(request, "validate", 0) > 0) total = gpu_ws_ostrel_validate(&bad);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freshfix\":%d,\"last_refill_cols\":%lld,\"validate_total\":%lld,"
                          "\"validate_bad\":%lld}",
                          id, gpu_ws_ostrel_freshfix_get(), (long long)gpu_ws_ostrel_refill_cols(), (long long)total,
                          (long long)bad);
}

}  // namespace debug_cmd
