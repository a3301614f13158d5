// The debug command table and the core inspection commands: ping, the frame
// counter, the CPU registers and guest memory byte by byte.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/dispatch_rings.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/hw/interrupts.h"

namespace {

void handle_ping(int id, const char*)
{
    // Dispatch misses are not recorded in this build.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,"
                          "\"dispatch_miss_unique\":%d,\"segment_miss_total\":%llu}",
                          id, (unsigned long long)s_frame_count, 0ull, 0, (unsigned long long)psx_segment_miss_total());
}

void handle_frame(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, (unsigned long long)s_frame_count);
}

void handle_get_registers(int id, const char*)
{
    const CPUState* cpu = debug_cpu_ptr;
    if (!cpu) return debug_reply_error(id, "no cpu");
    char gpr[32 * 13 + 1];
    size_t at = 0;
    for (int r = 0; r < 32; ++r)
        at += size_t(std::snprintf(gpr + at, sizeof gpr - at, "%s\"0x%08X\"", r ? "," : "", cpu->gpr[r]));
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[%s],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\","
                          "\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\","
                          "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                          id, (unsigned long long)s_frame_count, gpr, cpu->hi, cpu->lo, cpu->cop0[cop0::SR],
                          cpu->cop0[cop0::CAUSE], cpu->cop0[cop0::EPC], interrupts_get_stat(),
                          interrupts_get_mask(), cpu->pc);
}

void handle_read_ram(int id, const char* request)
{
    uint32_t addr = 0;
    if (!debug_hex_member(request, "addr", &addr)) return debug_reply_error(id, "missing addr");
    const uint32_t ram = g_psx_ram_size ? g_psx_ram_size : 2u << 20;
    const int asked = json_get_int(request, "len", 1);
    const uint32_t len = asked < 1 ? 1 : uint32_t(asked) > ram ? ram : uint32_t(asked);
    const size_t cap = size_t(len) * 2 + 256;
    std::unique_ptr<char[]> text(new (std::nothrow) char[cap]);
    if (!text) return debug_reply_error(id, "alloc failed");
    size_t at = size_t(std::snprintf(text.get(), cap, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"",
                                     id, addr, len));
    static const char kDigits[] = "0123456789abcdef";
    for (uint32_t i = 0; i < len; ++i) {
        const uint32_t byte = psx_read_byte(addr + i) & 0xFF;
        text[at++] = kDigits[byte >> 4];
        text[at++] = kDigits[byte & 15];
    }
    std::memcpy(text.get() + at, "\"}", 3);
    debug_server_send_line(text.get());
}

void handle_write_ram(int id, const char* request)
{
    uint32_t addr = 0, val = 0;
    if (!debug_hex_member(request, "addr", &addr)) return debug_reply_error(id, "missing addr");
    if (!debug_hex_member(request, "val", &val)) return debug_reply_error(id, "missing val");
    psx_host_write_byte(addr, val & 0xFF);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

}  // namespace

extern "C" const DebugCommand s_commands[] = {
    {"ping", handle_ping},
    {"mod_cmd", debug_cmd::handle_mod_cmd},
    {"mod_counters", debug_cmd::handle_mod_counters},
    {"resident_status", debug_cmd::handle_resident_status},
    {"resident_events", debug_cmd::handle_resident_events},
    {"frame", handle_frame},
    {"get_registers", handle_get_registers},
    {"read_ram", handle_read_ram},
    {"dump_ram", handle_read_ram},
    {"write_ram", handle_write_ram},
    {"screenshot", debug_cmd::handle_present_screenshot},
    {"screenshot_file", debug_cmd::handle_screenshot_file},
    {"screenshot_hires", debug_cmd::handle_screenshot_hires},
    {"wide_shot", debug_cmd::handle_wide_shot},
    {"dump_buffer", debug_cmd::handle_dump_buffer},
    {"display_ring_get", debug_cmd::handle_display_ring_get},
    {"display_ring_aux", debug_cmd::handle_display_ring_aux},
    {"display_ring_stats", debug_cmd::handle_display_ring_stats},
    {"capture_mark", debug_cmd::handle_capture_mark},
    {"history", debug_cmd::handle_history},
    {"get_frame", debug_cmd::handle_get_frame},
    {"frame_range", debug_cmd::handle_frame_range},
    {"frame_timeseries", debug_cmd::handle_frame_timeseries},
    {"first_failure", debug_cmd::handle_first_failure},
    {"read_frame_ram", debug_cmd::handle_read_frame_ram},
    {"set_snapshot", debug_cmd::handle_set_snapshot},
    {"get_snapshots", debug_cmd::handle_get_snapshots},
    {"event_ring_dump", debug_cmd::handle_event_ring_dump},
    {"event_ring_tail", debug_cmd::handle_event_ring_tail},
    {"event_ring_clear", debug_cmd::handle_event_ring_clear},
    {"latency", debug_cmd::handle_latency},
    {"render_pass_stats", debug_cmd::handle_render_pass_stats},
    {"render_pass_refuse", debug_cmd::handle_render_pass_refuse},
    {"stereo_stats", debug_cmd::handle_stereo_stats},
    {"stereo_dump", debug_cmd::handle_stereo_dump},
    {"frame_trace", debug_cmd::handle_frame_trace},
    {"openxr_stats", debug_cmd::handle_openxr_stats},
    {"openxr_control", debug_cmd::handle_openxr_control},
    {"ws_ui_groups", debug_cmd::handle_ws_ui_groups},
    {"ws_backdrop_ring", debug_cmd::handle_ws_backdrop_ring},
    {"ws_census", debug_cmd::handle_ws_census},
    {"ws_margin", debug_cmd::handle_ws_margin},
    {"ws_tag_stats", debug_cmd::handle_ws_tag_stats},
    {"ws_aspect_cone_site", debug_cmd::handle_ws_aspect_cone_site},
    {"ostrel_freshfix", debug_cmd::handle_ostrel_freshfix},
    {"hd_textures", debug_cmd::handle_hd_textures},
    {"hd_uploads", debug_cmd::handle_hd_uploads},
    {"fmv_hd", debug_cmd::handle_fmv_hd},
    {"overlay_loader_status", debug_cmd::handle_overlay_loader_status},
    {"overlay_candidates", debug_cmd::handle_overlay_candidates},
    {"overlay_native_ring", debug_cmd::handle_overlay_native_ring},
    {"overlay_irq_suppress_on", debug_cmd::handle_overlay_irq_suppress_on},
    {"overlay_irq_suppress_off", debug_cmd::handle_overlay_irq_suppress_off},
    {"overlay_irq_ratelimit", debug_cmd::handle_overlay_irq_ratelimit},
    {"overlay_diff_on", debug_cmd::handle_overlay_diff_on},
    {"overlay_diff_off", debug_cmd::handle_overlay_diff_off},
    {"overlay_shadow_dump", debug_cmd::handle_overlay_shadow_dump},
    {"overlay_shadow_detail", debug_cmd::handle_overlay_shadow_detail},
    {"overlay_fp_dump", debug_cmd::handle_overlay_fp_dump},
    {"overlay_native_on", debug_cmd::handle_overlay_native_on},
    {"overlay_native_off", debug_cmd::handle_overlay_native_off},
    {"overlay_native_block", debug_cmd::handle_overlay_native_block},
    {"overlay_cps_probe", debug_cmd::handle_overlay_cps_probe},
    {"overlay_capture_dump", debug_cmd::handle_overlay_capture_dump},
    {"autocompile_status", debug_cmd::handle_autocompile_status},
    {"autocompile_run", debug_cmd::handle_autocompile_run},
    {"overlay_rescan", debug_cmd::handle_overlay_rescan},
    {"host_key", debug_cmd::handle_host_key},
    {"host_button", debug_cmd::handle_host_button},
    {"menu_host", debug_cmd::handle_menu_host},
    {"present_shot", debug_cmd::handle_present_shot},
    {nullptr, nullptr},
};
