// The emulated GPU's display and drawing state as one report, with the
// widescreen layer's debug record.
#include <cstdio>
#include <string>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_device_commands.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_diagnostics.h"
#include "runtime/gpu/widescreen.h"

namespace debug_cmd {

// The handlers here copy GPU state out through getters and format it as JSON. handle_gpu_state
// gathers the display, drawing, split and GP0 figures and embeds the text of widescreen_json as a
// nested object, so that text must stay complete, valid JSON. The history and opcode replies grow
// entry by entry in a string, with a size limit on the two histories. The shaded quad capture
// takes two requests: one arms it and a later one reads what was caught.
std::string widescreen_json(const GpuWsDebugInfo& w)
{
    // uint64_t is a different type from unsigned long long on some platforms, and %llu needs
    // exactly the latter.
    auto u = [](uint64_t v) { return (unsigned long long)v; };
    char buf[2048];
    // Values pair with the format by position alone, so a new member has to go in at the same
    // place in both lists. Text beyond 2047 characters would be cut off in the middle of the
    // object and spoil the reply that embeds it.
    std::snprintf(
        buf, sizeof buf,
        "{\"configured\":%d,\"active\":%d,\"game_mode\":%d,\"present_native_43\":%d,\"x_margin\":%d,"
        "\"activation_margin\":%d,\"squash\":[%d,%d],\"mode\":%d,\"nw_extra\":%d,\"view_anchor\":%d,\"view_left\":%d,"
        "\"view_right\":%d,\"view_shift\":%d,\"view_padding\":[%d,%d],\"bg2d_generations\":%u,\"cur_frame\":%llu,"
        "\"last_tag_frame\":%u,\"last_3d_frame\":%u,\"gte_verts\":%u,\"last_world3d_frame\":%u,\"ovh_prims\":%u,"
        "\"last_ovh_frame\":%u,\"auto_ui\":{\"configured\":%d,\"in_place\":%d,\"dense\":%d,\"ot_rank\":%u,"
        "\"candidates\":%llu,\"transforms\":%llu},\"aspect_cone\":{\"calls\":%llu,\"identity_43\":%llu,"
        "\"vanilla_keep\":%llu,\"visible_keep\":%llu,\"guard_keep\":%llu,\"hysteresis_keep\":%llu,"
        "\"outside_reject\":%llu,\"queue_reject\":%llu,\"queue_highwater\":[%u,%u,%u]},\"terrain_angle\":{"
        "\"calls\":%llu,\"identity_43\":%llu,\"max_vanilla\":%u,\"max_widened\":%u},\"backdrop\":{\"veto\":%d,"
        "\"eval_frame\":%u,\"rects\":%u,\"full\":%d,\"short\":%d,\"x\":[%d,%d],\"reveal\":%d,\"canon_pct\":%u,"
        "\"left_pct\":%u,\"right_pct\":%u,\"last_short\":%u,\"evaluations\":%llu,\"short_frames\":%llu}}",
        w.configured, w.active, w.game_mode, w.present_native_43, w.x_margin, w.activation_margin, w.xnum, w.xden,
        w.mode, w.nw_extra, w.view_enabled, w.view_left, w.view_right, w.view_shift, w.view_pad[0], w.view_pad[1],
        w.bg2d_generations, u(w.cur_frame), w.last_tag_frame, w.last_3d_frame, w.gte_verts, w.last_world3d_frame,
        w.ovh_prims, w.last_ovh_frame, w.auto_ui_configured, w.auto_ui_in_place, w.auto_ui_dense, w.ot_rank,
        u(w.candidates), u(w.transforms), u(w.aspect_cone[0]), u(w.aspect_cone[1]), u(w.aspect_cone[2]),
        u(w.aspect_cone[3]), u(w.aspect_cone[4]), u(w.aspect_cone[5]), u(w.aspect_cone[6]), u(w.aspect_cone[7]),
        w.queue_highwater[0], w.queue_highwater[1], w.queue_highwater[2], u(w.angle_calls), u(w.angle_identity_43),
        w.max_vanilla, w.max_widened, w.bd_veto, w.bd_eval_frame, w.bd_rects, w.bd_full, w.bd_short, w.bd_x[0],
        w.bd_x[1], w.bd_reveal, w.bd_canon_pct, w.bd_left_pct, w.bd_right_pct, w.bd_last_short, u(w.bd_evaluations),
        u(w.bd_short_frames));
    // The return value is a std::string built from the array, so the local buffer may go out of
    // scope.
    return buf;
}

void handle_gpu_state(int id, const char*)
{
    // The structures and numbers are zeroed before their getters run, so a field that a getter
    // leaves alone is reported as 0.
    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    uint32_t x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    int32_t hres1 = 0, hres2 = 0;
    gpu_get_crtc_debug(&x1, &x2, &y1, &y2, &hres1, &hres2);
    GpuDrawArea area{};
    gpu_get_draw_area(&area);
    int32_t split = 0, left_age = 0, right_age = 0;
    gpu_vertical_split_debug(&split, &left_age, &right_age);
    GpuWsDebugInfo ws{};
    gpu_ws_get_debug(&ws);
    uint64_t nops = 0, fills = 0, draws = 0, envs = 0, copies = 0;
    gpu_get_gp0_stats(&nops, &fills, &draws, &envs, &copies);
    auto u = [](uint64_t v) { return (unsigned long long)v; };
    // The colour depth appears twice, as 24 or 15 in depth and as the plain flag in depth24. The
    // string returned by widescreen_json is a temporary that lives until the end of this whole
    // statement, which keeps its c_str() pointer valid during the call.
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"display_x\":%d,\"display_y\":%d,\"width\":%d,\"height\":%d,\"screen_offset_y\":%d,"
        "\"screen_height\":%d,\"screen_origin_y\":%u,\"d24_crop\":%d,\"d24_rgb_limit\":%u,\"depth\":%d,\"depth24\":%d,"
        "\"disabled\":%d,\"h_display\":[%u,%u],\"v_display\":[%u,%u],\"hres1\":%d,\"hres2\":%d,\"gpustat\":\"0x%08X\","
        "\"gp0_writes\":%llu,\"gp0_nop\":%llu,\"gp0_fill\":%llu,\"gp0_draw\":%llu,\"gp0_env\":%llu,\"gp0_copy\":%llu,"
        "\"draw_area\":[%d,%d,%d,%d],\"draw_offset\":[%d,%d],\"vertical_split\":{\"active\":%d,\"left_age\":%d,"
        "\"right_age\":%d},\"ws\":%s}",
        id, d.display_x, d.display_y, d.width, d.height, d.screen_offset_y, d.screen_height,
        unsigned(d.screen_origin_y), gpu_depth24_crop_to_picture(),
        gpu_depth24_rgb_limit(uint32_t(d.display_x), uint32_t(d.width)), d.depth24 ? 24 : 15, d.depth24, d.disabled,
        x1, x2, y1, y2, hres1, hres2, gpu_read_gpustat(), u(gpu_get_gp0_count()), u(nops), u(fills), u(draws), u(envs), u(copies), area.left,
        area.top, area.right, area.bottom, area.offset_x, area.offset_y, split, left_age, right_age,
        widescreen_json(ws).c_str());
}

void handle_gpu_opcodes(int id, const char*)
{
    // Opcodes that were never counted are left out, so a missing key means zero.
    std::string r = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"opcodes\":{";
    // The opcode number cannot decide the comma, because the first one listed may be any value: if
    // 0x20 is the first with a count, it must come without a comma.
    bool first = true;
    for (uint32_t op = 0; op < 256; ++op) {
        const uint32_t n = gpu_get_opcode_count(op);
        if (!n) continue;
        // The longest item, a comma, a quoted two-digit opcode, a colon and a ten-digit count, is
        // 18 characters.
        char item[32];
        std::snprintf(item, sizeof item, "%s\"0x%02X\":%u", first ? "" : ",", op, n);
        r += item;
        first = false;
    }
    r += "}}";
    debug_server_send_line(r.c_str());
}

// Entries stop before the reply would pass about 64,000 characters.
void handle_a0_history(int id, const char*)
{
    // The size is tested before an entry is begun, so the last one can carry the text past this by
    // up to 767 characters plus the closing brackets. The count member still gives the full
    // number, and a reader can tell from it that the list was cut short.
    constexpr size_t kBegin = 65036;
    const int32_t count = gpu_get_a0_count();
    std::string r = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"count\":" + std::to_string(count) +
                    ",\"uploads\":[";
    for (int32_t i = 0; i < count && r.size() < kBegin; ++i) {
        int32_t x, y, w, h, d0, d1, words;
        uint32_t func, sp, ra, s1, s2, a0, a1, frame, stack[10];
        // The three getters take the same index and each fills a different part of one entry, so
        // they must be called with the same i.
        gpu_get_a0_history(i, &x, &y, &w, &h, &d0, &d1, &words);
        // The ten stack words are passed as a 40-byte buffer and later printed as 32-bit values in
        // the host's byte order.
        gpu_get_a0_extra(i, &func, &sp, &ra, &s1, reinterpret_cast<uint8_t*>(stack));
        gpu_get_a0_src(i, &s2, &a0, &a1, &frame);
        char item[768];
        // n keeps the length written so far, as the stack words are appended to the same buffer.
        // d0 and d1 are signed, and the casts give %08X the unsigned type it expects.
        int n = std::snprintf(item, sizeof item,
                              "%s{\"i\":%d,\"x\":%d,\"y\":%d,\"w\":%d,\"h\":%d,\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\","
                              "\"words\":%d,\"func\":\"0x%08X\",\"sp\":\"0x%08X\",\"ra\":\"0x%08X\",\"s1\":\"0x%08X\","
                              "\"s2\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"frame\":%u,\"stk\":[",
                              i ? "," : "", i, x, y, w, h, uint32_t(d0), uint32_t(d1), words, func, sp, ra, s1, s2,
                              a0, a1, frame);
        // Each word takes up to 13 characters with its comma, 129 for all ten. The space left is
        // computed from n, so the fixed part, the words and the closing bracket must together fit
        // in item; enlarge the buffer when adding members.
        for (int k = 0; k < 10; ++k)
            n += std::snprintf(item + n, sizeof item - size_t(n), "%s\"0x%08X\"", k ? "," : "", stack[k]);
        std::snprintf(item + n, sizeof item - size_t(n), "]}");
        r += item;
    }
    r += "]}";
    debug_server_send_line(r.c_str());
}

void handle_c0_history(int id, const char*)
{
    // The same stop rule as in the A0 history: the test comes before an entry is begun, and one
    // entry here adds at most 383 characters.
    constexpr size_t kBegin = 65236;
    const int32_t count = gpu_get_c0_count();
    std::string r = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"count\":" + std::to_string(count) +
                    ",\"total\":" + std::to_string(gpu_get_c0_total()) + ",\"reads\":[";
    for (int32_t i = 0; i < count && r.size() < kBegin; ++i) {
        uint32_t x, y, w, h, func, sp, s1;
        int32_t d0, d1, words;
        gpu_get_c0_history(i, &x, &y, &w, &h, &func, &sp, &s1, &d0, &d1, &words);
        char item[384];
        // The frame number comes from a getter of its own, called with the same index as the rest
        // of the entry.
        std::snprintf(item, sizeof item,
                      "%s{\"i\":%d,\"frame\":%u,\"x\":%u,\"y\":%u,\"w\":%u,\"h\":%u,\"func\":\"0x%08X\","
                      "\"sp\":\"0x%08X\",\"s1\":\"0x%08X\",\"fw0\":\"0x%08X\",\"fw1\":\"0x%08X\",\"reads\":%d}",
                      i ? "," : "", i, gpu_get_c0_frame(i), x, y, w, h, func, sp, s1, uint32_t(d0), uint32_t(d1),
                      words);
        r += item;
    }
    r += "]}";
    debug_server_send_line(r.c_str());
}

void handle_capture_quads(int id, const char*)
{
    // This only arms the capture and replies at once; the quads are fetched with a separate
    // request.
    gpu_arm_shaded_quad_capture();
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

void handle_get_quads(int id, const char*)
{
    // The getter points q at the captured quads, which are read in place and not freed here. The
    // loop also tests q, so a null pointer gives an empty list whatever the count says.
    GpuShadedQuadCapture* q = nullptr;
    const int32_t count = gpu_get_shaded_quad_capture(&q);
    std::string r = "{\"id\":" + std::to_string(id) + ",\"ok\":true,\"count\":" + std::to_string(count) +
                    ",\"quads\":[";
    for (int32_t i = 0; i < count && q; ++i) {
        const GpuShadedQuadCapture& c = q[i];
        char item[256];
        // The corners are written as x and y pairs in index order, and the four colours follow in
        // that same order, so colour k belongs to the pair at positions 2k and 2k+1 of v.
        std::snprintf(item, sizeof item,
                      "%s{\"v\":[%d,%d,%d,%d,%d,%d,%d,%d],\"c\":[\"0x%06X\",\"0x%06X\",\"0x%06X\",\"0x%06X\"]}",
                      i ? "," : "", c.x[0], c.y[0], c.x[1], c.y[1], c.x[2], c.y[2], c.x[3], c.y[3], c.colour[0],
                      c.colour[1], c.colour[2], c.colour[3]);
        r += item;
    }
    r += "]}";
    debug_server_send_line(r.c_str());
}

}  // namespace debug_cmd
