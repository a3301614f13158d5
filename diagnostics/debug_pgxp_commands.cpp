// Debug commands that steer and inspect the sub-pixel geometry machinery: the
// PGXP switches and depth counters, the precision shadow's slots and the
// precise NCLIP statistics.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/gpu/gpu_precision.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace debug_cmd {

namespace {

std::string nclip_entries(int32_t (*read)(GteNclipStatEntry*, int32_t))
{
    static GteNclipStatEntry items[256];
    const int32_t n = read(items, 256);
    std::string out;
    char one[96];
    for (int32_t i = 0; i < n && i < 256; ++i) {
        std::snprintf(one, sizeof one, "%s[\"0x%08X\",%u,%u,%u,%u]", i ? "," : "", items[i].key, items[i].count,
                      items[i].third, items[i].fourth, items[i].last_frame);
        out += one;
    }
    return out;
}

}  // namespace

void handle_pgxp(int id, const char* request)
{
    double tolerance = 0;
    const DebugNumber has_tolerance = debug_number_member(request, "tolerance", &tolerance, true);
    if (has_tolerance == DEBUG_NUMBER_BAD) return debug_reply_error(id, "tolerance must be a number");
    const int geometry = json_get_int(request, "geometry", -1), texture = json_get_int(request, "texture", -1);
    if (geometry >= 0) gte_geometry_correction_set(geometry != 0);
    if (texture >= 0) gpu_texture_correction_set(texture != 0);
    // Re-derives whether PGXP runs from all of its users.
    else if (geometry >= 0) gpu_texture_correction_set(gpu_texture_correction_enabled());
    const struct {
        const char* key;
        void (*set)(int32_t);
    } switches[] = {{"cpu_mode", pgxp_set_cpu_mode},
                    {"position_fallback", pgxp_set_position_fallback},
                    {"preserve_projection", pgxp_set_preserve_projection},
                    {"culling", pgxp_set_culling}};
    for (const auto& s : switches) {
        const int v = json_get_int(request, s.key, -1);
        if (v >= 0) s.set(v != 0);
    }
    if (has_tolerance == DEBUG_NUMBER_OK) pgxp_set_tolerance(float(tolerance));
    uint64_t tris = 0, clears = 0, seams = 0, reasons[5] = {};
    gl_renderer_pgxp_render_stats(&tris, &clears, &seams);
    gl_renderer_pgxp_depth_clear_reasons(reasons);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"cpu_mode\":%d,\"tolerance\":%.3f,"
                          "\"position_fallback\":%d,\"preserve_projection\":%d,\"culling\":%d,\"suppress\":%u,"
                          "\"active\":%d,\"depth_buffer\":%d,\"depth_tris\":%llu,\"depth_clears\":%llu,"
                          "\"seam_tris\":%llu,\"depth_clear_reasons\":{\"config\":%llu,\"area\":%llu,\"fill\":%llu,"
                          "\"threshold\":%llu,\"present\":%llu}}",
                          id, pgxp_enabled(), pgxp_cpu_mode(), double(pgxp_tolerance()), pgxp_position_fallback(),
                          pgxp_preserve_projection(), pgxp_culling(), unsigned(pgxp_test_suppress_depth()),
                          pgxp_test_active(), gl_renderer_get_pgxp_depth(), (unsigned long long)tris,
                          (unsigned long long)clears, (unsigned long long)seams, (unsigned long long)reasons[0],
                          (unsigned long long)reasons[1], (unsigned long long)reasons[2], (unsigned long long)reasons[3],
                          (unsigned long long)reasons[4]);
}

void handle_pgxp_shadow(int id, const char* request)
{
    char space[16] = "";
    json_get_str(request, "space", space, sizeof space);
    // The shadow's slot kinds: 0 memory words, 1 general registers (hi and lo after r31), 2 GTE registers.
    const int type = std::strcmp(space, "gpr") == 0 ? 1 : std::strcmp(space, "gte") == 0 ? 2 : 0;
    uint32_t key = 0;
    if (type == 0) debug_hex_member(request, "addr", &key);
    else key = uint32_t(json_get_int(request, "index", 0));
    int count = json_get_int(request, "count", 1);
    count = count < 1 ? 1 : count > 256 ? 256 : count;
    std::string slots;
    const uint32_t step = type == 0 ? 4 : 1;
    for (int i = 0; i < count && slots.size() < 28672; ++i, key += step) {
        // A key without a slot leaves the record untouched.
        PGXPValue v{};
        v.gen = 0xFFFFFFFFu;
        v.flags = 0xFFFF;
        const int32_t live = pgxp_debug_shadow(type, key, &v);
        if (!live && v.gen == 0xFFFFFFFFu && v.flags == 0xFFFF) break;
        char one[192];
        std::snprintf(one, sizeof one,
                      "%s{\"key\":\"0x%08X\",\"live\":%d,\"value\":\"0x%08X\",\"flags\":%u,\"x16\":%d,\"y16\":%d,"
                      "\"z\":%d}",
                      i ? "," : "", key, live, v.value, unsigned(v.flags), v.x, v.y, int(v.z));
        slots += one;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slots\":[%s]}", id, slots.c_str());
}

void handle_nclip_stats(int id, const char* request)
{
    uint64_t hits = 0, fallbacks = 0, disagreements = 0;
    gte_nclip_precise_stats(&hits, &fallbacks, &disagreements);
    const std::string funcs = nclip_entries(gte_nclip_func_stats), sites = nclip_entries(gte_nclip_site_stats);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"exact\":%d,\"hits\":%llu,\"fallbacks\":%llu,"
                          "\"disagreements\":%llu,\"funcs\":[%s],\"sites\":[%s]}",
                          id, gpu_ws_precise_nclip_enabled(), gte_nclip_exact_enabled(), (unsigned long long)hits,
                          (unsigned long long)fallbacks, (unsigned long long)disagreements, funcs.c_str(),
                          sites.c_str());
    // The reply shows the state before these changes.
    if (json_get_int(request, "reset", 0) != 0) gte_nclip_stats_reset();
    const int exact = json_get_int(request, "exact", -1);
    if (exact >= 0) gte_nclip_exact_set_enabled(exact != 0);
}

}  // namespace debug_cmd
