// The debug command table and the core inspection commands: ping, the frame
// counter and fingerprint ring, the CPU registers and guest memory byte by byte.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <new>

#include "diagnostics/debug_commands.h"
#include "diagnostics/debug_device_commands.h"
#include "diagnostics/debug_kernel_commands.h"
#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/dispatch_rings.h"
#include "diagnostics/frame_history.h"
#include "diagnostics/guest_records.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/hw/interrupts.h"

namespace {

// Answers from counters alone: it needs no CPU pointer and allocates nothing itself, so it has no
// error reply, unlike the register and memory commands below. The request is unnamed because it
// has no options, but the parameter must stay to match the table's handler type.
void handle_ping(int id, const char*)
{
    // The casts make each 64-bit counter match %llu. A 64-bit integer type may be unsigned long on
    // one platform and unsigned long long on another, and a variadic call does not convert it.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"dispatch_miss_total\":%llu,"
                          "\"dispatch_miss_unique\":%u,\"segment_miss_total\":%llu}",
                          id, (unsigned long long)s_frame_count, (unsigned long long)crash_trace_unknown_seq_get(),
                          unknown_unique_count(), (unsigned long long)psx_segment_miss_total());
}

// The frame counter alone, for a client that polls it. Ping and the register dump report the same
// counter, so their frame numbers can be compared directly.
void handle_frame(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu}", id, (unsigned long long)s_frame_count);
}

// The fingerprint ring, oldest first; "reset_on_load" only arms the reset at
// the next state load.
void handle_frame_fingerprint(int id, const char* request)
{
    // Any nonzero value takes this branch, and the other members of the request are then ignored:
    // a request that also gives a count or a frame range gets the "armed" reply and no entries.
    if (json_get_int(request, "reset_on_load", 0) != 0) {
        debug_server_fingerprint_reset_on_load();
        // Returning here matters, since falling through would send a second reply, with the ring's
        // contents, under the same id.
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1}", id);
    }
    const int asked = json_get_int(request, "count", 1024);
    // The limits are tested on the signed number before the cast. A count of -5 becomes 1; cast
    // first, it would turn into a value above 4 billion and be raised to the full ring instead.
    const uint32_t count = asked < 1 ? 1 : asked > int(kFingerprintRingSize) ? kFingerprintRingSize : uint32_t(asked);
    // The bounds are held in 64 bits so that an unsigned frame number compares correctly with
    // them: frame 3000000000 stays above an upper bound of 10 and does not turn negative. The
    // default of -1 leaves that side open.
    const int64_t lo = json_get_int(request, "frame_lo", -1), hi = json_get_int(request, "frame_hi", -1);
    const uint64_t total = debug_server_fingerprint_total();
    // Until the ring has filled once, only the entries written so far can be read; after that it
    // is the whole ring. "total" goes on counting, so total minus available is the number already
    // overwritten.
    const uint32_t available = total < kFingerprintRingSize ? uint32_t(total) : kFingerprintRingSize;
    // The appends below rely on this size. An entry needs at most 284 characters: 94 of fixed text
    // with its comma, and 190 digits when all values are at their widest. 320 covers that, and 512
    // covers the opening and closing text. A count of 1024 takes 328192 bytes. A field added to
    // the entry has to be weighed against the 320.
    const size_t cap = size_t(count) * 320 + 512;
    // Uses the non-throwing form of new, so a failed allocation becomes an error reply with this
    // id and no exception leaves the handler.
    std::unique_ptr<char[]> text(new (std::nothrow) char[cap]);
    if (!text) return debug_reply_error(id, "oom");
    // snprintf returns the length the text would have had, not what it stored. Adding that to the
    // position is right only as long as nothing is cut off, which the capacity above ensures.
    size_t at = size_t(std::snprintf(text.get(), cap, "{\"id\":%d,\"ok\":true,\"total\":%llu,\"available\":%u,\"entries\":[",
                                     id, (unsigned long long)total, available));
    // Counts the entries that passed the filter, as opposed to i, which counts ring positions. It
    // ends the loop and decides whether a comma is needed.
    uint32_t written = 0;
    // The walk begins at the oldest entry and ends as soon as enough have matched, so a small
    // count returns the oldest matches and not the latest. With 1000 entries available, a count of
    // 10 and no bounds, it reads positions 0 to 9. To see recent frames, raise frame_lo or ask for
    // the full ring.
    for (uint32_t i = 0; i < available && written < count; ++i) {
        const FrameFingerprint* e = debug_server_fingerprint_at(i);
        // A position without an entry is passed over like one outside the range. Both frame bounds
        // are inclusive, so equal values for the two select a single frame. Skipped entries do not
        // count towards the limit.
        if (!e || (lo >= 0 && e->frame < lo) || (hi >= 0 && e->frame > hi)) continue;
        // The nine accumulators are printed by position, from index 0 as "wr" to index 8 as "qc";
        // "cyc" comes from a field of its own. If the order in the record changes, the names in
        // the format must move with it.
        const uint64_t* a = e->acc;
        // Hash-like values go out as 16 hex digits in quotes, and counts as plain decimal numbers.
        // A client reading the counts needs 64-bit integers, because a double is exact only up to
        // 2 to the power of 53.
        at += size_t(std::snprintf(text.get() + at, cap - at,
                                   "%s{\"frame\":%u,\"wr\":\"0x%016llx\",\"pc\":\"0x%016llx\",\"wc\":%llu,"
                                   "\"ws\":\"0x%016llx\",\"mmio\":\"0x%016llx\",\"mc\":%llu,\"sp\":\"0x%016llx\","
                                   "\"sc\":%llu,\"qc\":%llu,\"cyc\":%llu}",
                                   written ? "," : "", e->frame, (unsigned long long)a[0], (unsigned long long)a[1],
                                   (unsigned long long)a[2], (unsigned long long)a[3], (unsigned long long)a[4],
                                   (unsigned long long)a[5], (unsigned long long)a[6], (unsigned long long)a[7],
                                   (unsigned long long)a[8], (unsigned long long)e->cycles));
        ++written;
    }
    // The position is not moved on after this last append, since nothing follows it. snprintf also
    // writes the terminator that the send call needs.
    std::snprintf(text.get() + at, cap - at, "]}\n");
    debug_server_send_line(text.get());
}

// Renders the general registers into a local array first and then drops them into the reply as one
// string, which keeps the long format below to the single registers.
void handle_get_registers(int id, const char*)
{
    const CPUState* cpu = debug_cpu_ptr;
    // The pointer is null when no CPU state has been registered, and this check must come before
    // the first register is read.
    if (!cpu) return debug_reply_error(id, "no cpu");
    // An entry is at most 13 characters: two quotes, "0x", eight digits and a comma. The first has
    // no comma, so the text takes 12 + 31 * 13 = 415 characters and a terminator, within the 417
    // reserved.
    char gpr[32 * 13 + 1];
    size_t at = 0;
    // The place in the array is the register number, so by MIPS convention entry 29 is the stack
    // pointer and entry 31 the return address. Register 0 is included to keep the numbering
    // intact.
    for (int r = 0; r < 32; ++r)
        at += size_t(std::snprintf(gpr + at, sizeof gpr - at, "%s\"0x%08X\"", r ? "," : "", cpu->gpr[r]));
    // The values come from two places: the registers, pc and the three cop0 words from the CPU
    // structure, and i_stat and i_mask from the interrupt controller's getters. All of them are
    // sent as quoted hex strings, which JSON requires because it has no hexadecimal numbers.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"frame\":%llu,\"gpr\":[%s],\"hi\":\"0x%08X\",\"lo\":\"0x%08X\","
                          "\"cop0_sr\":\"0x%08X\",\"cop0_cause\":\"0x%08X\",\"cop0_epc\":\"0x%08X\","
                          "\"i_stat\":\"0x%08X\",\"i_mask\":\"0x%08X\",\"pc\":\"0x%08X\"}",
                          id, (unsigned long long)s_frame_count, gpr, cpu->hi, cpu->lo, cpu->cop0[cop0::SR],
                          cpu->cop0[cop0::CAUSE], cpu->cop0[cop0::EPC], interrupts_get_stat(),
                          interrupts_get_mask(), cpu->pc);
}

// Serves both "read_ram" and "dump_ram" in the table below, so a change to its reply reaches the
// clients of either name.
void handle_read_ram(int id, const char* request)
{
    uint32_t addr = 0;
    // The address has no default, in contrast to the length, which is 1 when left out.
    if (!debug_hex_member(request, "addr", &addr)) return debug_reply_error(id, "missing addr");
    // Falls back to 2 MiB, 2097152 bytes, as long as no RAM size is set. The value bounds the
    // length below; it is not applied to the address.
    const uint32_t ram = g_psx_ram_size ? g_psx_ram_size : 2u << 20;
    const int asked = json_get_int(request, "len", 1);
    // Lengths below 1 are handled first, so the cast in the second test only sees positive
    // numbers. A length above the RAM size is cut to it, and the reply's "len" shows the result.
    const uint32_t len = asked < 1 ? 1 : uint32_t(asked) > ram ? ram : uint32_t(asked);
    // Two hex digits for a byte, plus 256 for the text around them. A full 2 MiB dump therefore
    // takes 4194304 + 256 = 4194560 characters, which is why the buffer is on the heap and the
    // allocation is checked.
    const size_t cap = size_t(len) * 2 + 256;
    std::unique_ptr<char[]> text(new (std::nothrow) char[cap]);
    if (!text) return debug_reply_error(id, "alloc failed");
    // The address is echoed as parsed and the length as limited, so the client can match the hex
    // text to its bytes without knowing the limits.
    size_t at = size_t(std::snprintf(text.get(), cap, "{\"id\":%d,\"ok\":true,\"addr\":\"0x%08X\",\"len\":%u,\"hex\":\"",
                                     id, addr, len));
    static const char kDigits[] = "0123456789abcdef";
    // The digits are stored directly, without a bounds check: the loop writes exactly 2 * len
    // characters, and the capacity was computed from the same len. Changing one without the other
    // would overrun the buffer.
    for (uint32_t i = 0; i < len; ++i) {
        // Bytes are fetched one at a time through the bus reader, not copied from a host array, so
        // the address means what it means to the guest. The mask keeps the upper digit's index
        // below 16.
        const uint32_t byte = psx_read_byte(addr + i) & 0xFF;
        // The upper half goes first, so 0xA7 is written as "a7". Bytes appear in address order,
        // which means a little-endian word reads reversed: 0x12345678 in memory shows as
        // "78563412".
        text[at++] = kDigits[byte >> 4];
        text[at++] = kDigits[byte & 15];
    }
    // Copies three characters: the closing quote, the brace and the terminator. The loop above
    // leaves the text unterminated, so the zero has to come from here before the send.
    std::memcpy(text.get() + at, "\"}", 3);
    debug_server_send_line(text.get());
}

// Writes a single byte per request. Both numbers are parsed and checked before the write, so a
// request refused for either of them leaves guest memory as it was.
void handle_write_ram(int id, const char* request)
{
    uint32_t addr = 0, val = 0;
    // A malformed number would read as 0: the byte written or its place would be one the caller never gave.
    const DebugNumber a = debug_hex_member_strict(request, "addr", &addr);
    // Absent and malformed get different replies, so a client can tell a forgotten member from a
    // mistyped one. The address is judged first: a request with both numbers wrong only hears
    // about the address.
    if (a == DEBUG_NUMBER_ABSENT) return debug_reply_error(id, "missing addr");
    if (a == DEBUG_NUMBER_BAD) return debug_reply_error(id, "addr must be hexadecimal");
    const DebugNumber v = debug_hex_member_strict(request, "val", &val);
    if (v == DEBUG_NUMBER_ABSENT) return debug_reply_error(id, "missing val");
    if (v == DEBUG_NUMBER_BAD) return debug_reply_error(id, "val must be hexadecimal");
    // Only the low eight bits are written: a value of 0x1FF stores 0xFF and is not refused. To
    // change a wider value, a client sends one request for each byte, and the guest may run
    // between them.
    psx_host_write_byte(addr, val & 0xFF);
    // Confirms that the request was well formed and passed on. The byte is not read back, so a
    // client that wants proof of the change has to follow with "read_ram".
    debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id);
}

}  // namespace

// Pairs each command name with its handler; all share one signature, taking the request id and the
// request text. The pair of null pointers must stay last, because the array carries no length and
// its end is marked by them. Several names may lead to one handler: "wtrace_arm" and "wtrace_add"
// do the same thing, and so do "fn_entry_dump" and "fn_exit_dump". Names bound to handle_ok_only
// or handle_empty_trace_dump share those common handlers. The extern "C" form also gives the table
// external linkage, which a plain const array would not have in C++.
extern "C" const DebugCommand s_commands[] = {
    {"ping", handle_ping},
    {"mod_cmd", debug_cmd::handle_mod_cmd},
    {"mod_counters", debug_cmd::handle_mod_counters},
    {"resident_status", debug_cmd::handle_resident_status},
    {"resident_events", debug_cmd::handle_resident_events},
    {"frame", handle_frame},
    {"frame_fingerprint", handle_frame_fingerprint},
    {"record_frame", debug_cmd::handle_record_frame},
    {"record_frame_dump", debug_cmd::handle_record_frame_dump},
    {"record_reads_dump", debug_cmd::handle_record_reads_dump},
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
    {"host_mouse", debug_cmd::handle_host_mouse},
    {"host_pause", debug_cmd::handle_host_pause},
    {"window_size", debug_cmd::handle_window_size},
    {"display_aspect", debug_cmd::handle_display_aspect},
    {"scanline", debug_cmd::handle_scanline},
    {"debug_key", debug_cmd::handle_debug_key},
    {"netplay_status", debug_cmd::handle_netplay_status},
    {"phase_profile", debug_cmd::handle_phase_profile},
    {"phase_hot", debug_cmd::handle_phase_hot},
    {"gcp_ring", debug_cmd::handle_gcp_ring},
    {"vk_perf", debug_cmd::handle_vk_perf},
    {"stack_profile", debug_cmd::handle_stack_profile},
    {"starv_ring", debug_cmd::handle_starv_ring},
    {"ce_profile", debug_cmd::handle_ce_profile},
    {"host_profile", debug_cmd::handle_host_profile},
    {"host_span_ring", debug_cmd::handle_host_span_ring},
    {"frame_wall_ring", debug_cmd::handle_frame_wall_ring},
    {"host_launch_timings", debug_cmd::handle_host_launch_timings},
    {"perf", debug_cmd::handle_perf},
    {"post_aa", debug_cmd::handle_post_aa},
    {"fmv_chroma", debug_cmd::handle_fmv_chroma},
    {"accurate_blending", debug_cmd::handle_accurate_blending},
    {"texture_filter", debug_cmd::handle_texture_filter},
    {"dithering", debug_cmd::handle_dithering},
    {"gl_ws_ablate", debug_cmd::handle_gl_ws_ablate},
    {"gl_wide_fast", debug_cmd::handle_gl_wide_fast},
    {"gl_texwin_batch", debug_cmd::handle_gl_texwin_batch},
    {"texture_lod", debug_cmd::handle_texture_lod},
    {"bloom", debug_cmd::handle_bloom},
    {"post_shader", debug_cmd::handle_post_shader},
    {"gl_interp", debug_cmd::handle_gl_interp},
    {"video_info", debug_cmd::handle_video_info},
    {"video_set", debug_cmd::handle_video_set},
    {"display_timing", debug_cmd::handle_display_timing},
    {"dynres", debug_cmd::handle_dynres},
    {"dynres_force", debug_cmd::handle_dynres_force},
    {"dynres_check", debug_cmd::handle_dynres_check},
    {"mem_words", debug_cmd::handle_mem_words},
    {"vram_peek", debug_cmd::handle_vram_peek},
    {"gl_fbo_peek", debug_cmd::handle_gl_fbo_peek},
    {"gl_vram_diff", debug_cmd::handle_gl_vram_diff},
    {"func_override", debug_cmd::handle_func_override},
    {"kernel_bless", debug_cmd::handle_kernel_bless},
    {"synth_recurse", debug_cmd::handle_synth_recurse},
    {"present_image_ring_stats", debug_cmd::handle_present_image_ring_stats},
    {"present_image_ring_get", debug_cmd::handle_present_image_ring_get},
    {"render_thread", debug_cmd::handle_render_thread},
    {"frame_gen", debug_cmd::handle_frame_gen},
    {"gl_coh_ring", debug_cmd::handle_gl_coh_ring},
    {"gl_present_ring", debug_cmd::handle_gl_present_ring},
    {"present_ring", debug_cmd::handle_present_ring},
    {"gpu_timeline", debug_cmd::handle_gpu_timeline},
    {"frame_perf", debug_cmd::handle_frame_perf},
    {"batch_sites", debug_cmd::handle_batch_sites},
    {"data_shards", debug_cmd::handle_data_shards},
    {"vsync_query_hle", debug_cmd::handle_vsync_query_hle},
    {"warm_cd_route", debug_cmd::handle_warm_cd_route},
    {"idle_skip", debug_cmd::handle_idle_skip},
    {"xlate", debug_cmd::handle_xlate},
    {"game_options", debug_cmd::handle_game_options},
    {"xprobe", debug_cmd::handle_xprobe},
    {"xprobe_arm", debug_cmd::handle_xprobe_arm},
    {"xprobe_watch", debug_cmd::handle_xprobe_watch},
    {"parity_ctl", debug_cmd::handle_parity_ctl},
    {"devtrace_ctl", debug_cmd::handle_devtrace_ctl},
    {"parity_dump", debug_cmd::handle_parity_dump},
    {"devtrace_dump", debug_cmd::handle_devtrace_dump},
    {"ws_hud_mode", debug_cmd::handle_ws_hud_mode},
    {"ws_aspect", debug_cmd::handle_ws_aspect},
    {"ws_nw", debug_cmd::handle_ws_nw},
    {"ws_backdrop_margin", debug_cmd::handle_ws_backdrop_margin},
    {"ws_backdrop_stretch", debug_cmd::handle_ws_backdrop_stretch},
    {"ws_dbg_stretch", debug_cmd::handle_ws_dbg_stretch},
    {"ws_far_threshold", debug_cmd::handle_ws_far_threshold},
    {"ws_dome", debug_cmd::handle_ws_dome},
    {"ws_dome_probe", debug_cmd::handle_ws_dome_probe},
    {"openxr_views", debug_cmd::handle_openxr_views},
    {"openxr_input", debug_cmd::handle_openxr_input},
    {"openxr_hands", debug_cmd::handle_openxr_hands},
    {"pgxp", debug_cmd::handle_pgxp},
    {"pgxp_shadow", debug_cmd::handle_pgxp_shadow},
    {"geom_correction", debug_cmd::handle_geom_correction},
    {"pgxp_tri_ring", debug_cmd::handle_pgxp_tri_ring},
    {"pgxp_store_ring", debug_cmd::handle_pgxp_store_ring},
    {"pgxp_miss_ring", debug_cmd::handle_pgxp_miss_ring},
    {"nclip_stats", debug_cmd::handle_nclip_stats},
    {"gpu_state", debug_cmd::handle_gpu_state},
    {"render_pass_stats", debug_cmd::handle_render_pass_stats},
    {"lockstep", debug_cmd::handle_lockstep},
    {"lockstep_func", debug_cmd::handle_lockstep_func},
    {"render_pass_refuse", debug_cmd::handle_render_pass_refuse},
    {"stereo_stats", debug_cmd::handle_stereo_stats},
    {"stereo_dump", debug_cmd::handle_stereo_dump},
    {"render_pass_dump", debug_cmd::handle_render_pass_dump},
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
    {"cdrom_state", debug_cmd::handle_cdrom_state},
    {"cdrom_sector_dump", debug_cmd::handle_cdrom_sector_dump},
    {"cdrom_sector_history", debug_cmd::handle_cdrom_sector_history},
    {"cdrom_sector_history_clear", debug_cmd::handle_cdrom_sector_history_clear},
    {"cdrom_command_history", debug_cmd::handle_cdrom_command_history},
    {"cdrom_command_history_clear", debug_cmd::handle_cdrom_command_history_clear},
    {"cdrom_trace_dump", debug_cmd::handle_cdrom_trace_dump},
    {"cdrom_trace_clear", debug_cmd::handle_cdrom_trace_clear},
    {"irq_state", debug_cmd::handle_irq_state},
    {"vblank_rate", debug_cmd::handle_vblank_rate},
    {"cycles_to_next_event", debug_cmd::handle_cycles_to_next_event},
    {"timers_state", debug_cmd::handle_timers_state},
    {"dma_state", debug_cmd::handle_dma_state},
    {"dma_trace_dump", debug_cmd::handle_dma_trace_dump},
    {"dma_trace_clear", debug_cmd::handle_dma_trace_clear},
    {"dma_cdrom_history", debug_cmd::handle_dma_cdrom_history},
    {"mdec_state", debug_cmd::handle_mdec_state},
    {"mdec_trace", debug_cmd::handle_mdec_trace},
    {"mdec_trace_clear", debug_cmd::handle_mdec_trace_clear},
    {"fmv_state", debug_cmd::handle_fmv_state},
    {"spu_status", debug_cmd::handle_spu_status},
    {"spu_voices", debug_cmd::handle_spu_voices},
    {"spu_ram", debug_cmd::handle_spu_ram},
    {"spu_events", debug_cmd::handle_spu_events},
    {"spu_events_reset", debug_cmd::handle_spu_events_reset},
    {"audio_stats", debug_cmd::handle_audio_stats},
    {"audio_wav", debug_cmd::handle_audio_wav},
    {"audio_events", debug_cmd::handle_audio_events},
    {"sio_state", debug_cmd::handle_sio_state},
    {"sio_arm_audit", debug_cmd::handle_sio_arm_audit},
    {"sio_burst_stats", debug_cmd::handle_sio_burst_stats},
    {"pace_state", debug_cmd::handle_pace_state},
    {"sio_trace", debug_cmd::handle_sio_trace},
    {"sio_trace_window", debug_cmd::handle_sio_trace_window},
    {"sio_irq_dump", debug_cmd::handle_sio_irq_dump},
    {"sio_irq_window", debug_cmd::handle_sio_irq_window},
    {"imask_trace", debug_cmd::handle_imask_trace},
    {"unknown_dispatch_log", debug_cmd::handle_unknown_dispatch_log},
    {"bioscall_dump", debug_cmd::handle_bioscall_dump},
    {"guest_tty_dump", debug_cmd::handle_guest_tty_dump},
    {"bios_info", debug_cmd::handle_bios_info},
    {"hle_dump", debug_cmd::handle_hle_dump},
    {"thread_ctx_ring", debug_cmd::handle_thread_ctx_ring},
    {"evcb_snapshot", debug_cmd::handle_evcb_snapshot},
    {"evcb_walk_dump", debug_cmd::handle_evcb_walk_dump},
    {"evcb_walk_stats", debug_cmd::handle_evcb_walk_stats},
    {"overlay_dump", debug_cmd::handle_overlay_dump},
    {"overlay_static_entries", debug_cmd::handle_overlay_static_entries},
    {"overlay_native_event_granularity", debug_cmd::handle_overlay_native_event_granularity},
    {"chain_trace", debug_cmd::handle_chain_trace},
    {"sio_pc_trace", debug_cmd::handle_sio_pc_trace},
    {"sio_pc_window", debug_cmd::handle_sio_pc_window},
    {"sio_ctrl_reg_trace", debug_cmd::handle_sio_ctrl_reg_trace},
    {"sio_ctrl_reg_window", debug_cmd::handle_sio_ctrl_reg_window},
    {"sio_ctrl_reg_clear", debug_cmd::handle_sio_ctrl_reg_clear},
    {"restore_trace", debug_cmd::handle_restore_trace},
    {"restore_trace_window", debug_cmd::handle_restore_trace_window},
    {"restore_trace_clear", debug_cmd::handle_restore_trace_clear},
    {"thread_trace", debug_cmd::handle_thread_trace},
    {"thread_trace_clear", debug_cmd::handle_thread_trace_clear},
    {"sreg_trace_dump", debug_cmd::handle_sreg_trace_dump},
    {"sreg_trace_find", debug_cmd::handle_sreg_trace_find},
    {"sreg_trace_stats", debug_cmd::handle_sreg_trace_stats},
    {"sreg_trace_clear", debug_cmd::handle_sreg_trace_clear},
    {"probe_trace", debug_cmd::handle_probe_trace},
    {"probe_clear", debug_cmd::handle_probe_clear},
    {"card_trace_dump", debug_cmd::handle_card_trace_dump},
    {"cdrom_instant_rate", debug_cmd::handle_cdrom_instant_rate},
    {"cdrom_bursts", debug_cmd::handle_cdrom_bursts},
    {"cdrom_timing", debug_cmd::handle_cdrom_timing},
    {"gte_state", debug_cmd::handle_gte_state},
    {"gpu_opcodes", debug_cmd::handle_gpu_opcodes},
    {"gpu_ring_stats", debug_cmd::handle_gpu_ring_stats},
    {"gpu_frame_dump", debug_cmd::handle_gpu_frame_dump},
    {"a0_history", debug_cmd::handle_a0_history},
    {"c0_history", debug_cmd::handle_c0_history},
    {"capture_quads", debug_cmd::handle_capture_quads},
    {"get_quads", debug_cmd::handle_get_quads},
    {"gte_ring_dump", debug_cmd::handle_gte_ring_dump},
    {"gte_intpl_dump", debug_cmd::handle_gte_intpl_dump},
    // Periphery: disc and loading, function traces, dispatch, save states, memory cards.
    {"cd_read_log", debug_cmd::handle_cd_read_log},
    {"disc_tray_log", debug_cmd::handle_disc_tray_log},
    {"disc_select", debug_cmd::handle_disc_select},
    {"cd_reinsert", debug_cmd::handle_cd_reinsert},
    {"cd_overwrite", debug_cmd::handle_cd_overwrite},
    {"turbo_loads", debug_cmd::handle_turbo_loads},
    {"turbo_audio_sink", debug_cmd::handle_turbo_audio_sink},
    {"load_transitions", debug_cmd::handle_load_transitions},
    {"fntrace_arm", debug_cmd::handle_fntrace_arm},
    {"fntrace_arm_clear", debug_cmd::handle_fntrace_arm_clear},
    {"fntrace_armed", debug_cmd::handle_fntrace_armed},
    {"fntrace_clear", debug_cmd::handle_fntrace_clear},
    {"fntrace_dump", debug_cmd::handle_fntrace_dump},
    {"fn_filter", debug_cmd::handle_fn_filter},
    {"fn_disable", debug_cmd::handle_fn_disable},
    {"fn_clear", debug_cmd::handle_ok_only},
    {"fn_stats", debug_cmd::handle_fn_stats},
    {"fn_entry_dump", debug_cmd::handle_fn_entry_dump},
    {"fn_entry_tail", debug_cmd::handle_fn_entry_tail},
    {"fn_exit_dump", debug_cmd::handle_fn_entry_dump},
    {"card_mgr_trace", debug_cmd::handle_card_mgr_trace},
    {"card_mgr_clear", debug_cmd::handle_ok_only},
    {"quit", debug_cmd::handle_quit},
    {"runtime_menu", debug_cmd::handle_runtime_menu},
    {"gte_frame_stats", debug_cmd::handle_gte_frame_stats},
    {"gte_latch_dump", debug_cmd::handle_gte_latch_dump},
    {"dispatch_stats", debug_cmd::handle_dispatch_stats},
    {"segment_misses", debug_cmd::handle_segment_misses},
    {"dispatch_check", debug_cmd::handle_dispatch_check},
    {"dispatch_tail", debug_cmd::handle_dispatch_tail},
    {"savestate", debug_cmd::handle_savestate},
    {"savestate_status", debug_cmd::handle_savestate_status},
    {"snapshot_status", debug_cmd::handle_snapshot_status},
    {"rewind_status", debug_cmd::handle_rewind_status},
    {"overlay_status", debug_cmd::handle_overlay_status},
    {"overlay_image", debug_cmd::handle_overlay_image},
    {"pause", debug_cmd::handle_pause},
    {"continue", debug_cmd::handle_continue},
    {"step", debug_cmd::handle_step},
    {"run_to_frame", debug_cmd::handle_run_to_frame},
    {"mc_status", debug_cmd::handle_mc_status},
    {"card_buffer_dump", debug_cmd::handle_card_buffer_dump},
    {"card_txn_dump", debug_cmd::handle_card_txn_dump},
    {"card_handoff", debug_cmd::handle_card_handoff},
    {"card_read_summary", debug_cmd::handle_card_read_summary},
    {"card_read_summary_reset", debug_cmd::handle_card_read_summary_reset},
    {"card_data_writes", debug_cmd::handle_card_data_writes},
    {"card_data_writes_reset", debug_cmd::handle_card_data_writes_reset},
    {"dirty_ram_stats", debug_cmd::handle_dirty_ram_stats},
    {"dirty_ram_unsupported", debug_cmd::handle_dirty_ram_unsupported},
    {"dirty_block_log", debug_cmd::handle_dirty_block_log},
    {"dirty_flow_log", debug_cmd::handle_dirty_flow_log},
    {"dirty_insn_log", debug_cmd::handle_dirty_insn_log},
    {"dirty_insn_dump_file", debug_cmd::handle_dirty_insn_dump_file},
    {"dirty_block_dump_file", debug_cmd::handle_dirty_block_dump_file},
    {"insn_freeze", debug_cmd::handle_insn_freeze},
    {"insn_freeze_status", debug_cmd::handle_insn_freeze_status},
    {"insn_freeze_target", debug_cmd::handle_insn_freeze_target},
    {"insn_freeze_snapshot", debug_cmd::handle_insn_freeze_snapshot},
    {"s3_smear_watch", debug_cmd::handle_s3_smear_watch},
    {"ra_load_watch", debug_cmd::handle_ra_load_watch},
    {"callret_watch", debug_cmd::handle_callret_watch},
    {"dirty_insn_gate", debug_cmd::handle_dirty_insn_gate},
    {"freeze_check", debug_cmd::handle_freeze_check},
    {"d44_ring", debug_cmd::handle_d44_ring},
    {"irqctx_ring", debug_cmd::handle_irqctx_ring},
    {"irq_exc_stats", debug_cmd::handle_irq_exc_stats},
    {"dma_hold_stats", debug_cmd::handle_dma_hold_stats},
    {"dma_hold_ring", debug_cmd::handle_dma_hold_ring},
    {"sp_ring", debug_cmd::handle_sp_ring},
    {"disp_ring", debug_cmd::handle_disp_ring},
    {"cdrom_timing_dump", debug_cmd::handle_cdrom_timing_dump},
    {"capture_freeze", debug_cmd::handle_capture_freeze},
    {"watch", debug_cmd::handle_watch},
    {"unwatch", debug_cmd::handle_unwatch},
    {"wtrace_arm", debug_cmd::handle_wtrace_add},
    {"wtrace_add", debug_cmd::handle_wtrace_add},
    {"wtrace_disarm", debug_cmd::handle_wtrace_del},
    {"wtrace_del", debug_cmd::handle_wtrace_del},
    {"wtrace_disarm_all", debug_cmd::handle_wtrace_disarm_all},
    {"wtrace_reset", debug_cmd::handle_ok_only},
    {"wtrace_clear", debug_cmd::handle_ok_only},
    {"wtrace_ranges", debug_cmd::handle_wtrace_ranges},
    {"wtrace_range", debug_cmd::handle_wtrace_range},
    {"wtrace_dump", debug_cmd::handle_wtrace_dump},
    {"wtrace_stats", debug_cmd::handle_wtrace_stats},
    {"wtrace_boot_dump", debug_cmd::handle_wtrace_boot_dump},
    {"wtrace_boot_summary", debug_cmd::handle_wtrace_boot_summary},
    {"wtrace_boot_stats", debug_cmd::handle_wtrace_boot_stats},
    {"wtrace_boot_reset", debug_cmd::handle_ok_only},
    {"wtrace_all_dump", debug_cmd::handle_empty_trace_dump},
    {"wtrace_all_stats", debug_cmd::handle_wtrace_all_stats},
    {"wtrace_all_reset", debug_cmd::handle_ok_only},
    {"wtrace_trans_dump", debug_cmd::handle_empty_trace_dump},
    {"wtrace_trans_stats", debug_cmd::handle_wtrace_trans_stats},
    {"wtrace_trans_reset", debug_cmd::handle_ok_only},
    {"call_focus_dump", debug_cmd::handle_call_focus_dump},
    {"call_focus_stats", debug_cmd::handle_call_focus_stats},
    {"call_focus_reset", debug_cmd::handle_ok_only},
    {"mmio_dump", debug_cmd::handle_empty_trace_dump},
    {"mmio_clear", debug_cmd::handle_ok_only},
    {"rtrace_dump", debug_cmd::handle_empty_trace_dump},
    {"rtrace_clear", debug_cmd::handle_ok_only},
    {"rtrace_arm", debug_cmd::handle_rtrace_arm},
    {"rtrace_ranges", debug_cmd::handle_rtrace_ranges},
    {"rtrace_stats", debug_cmd::handle_rtrace_stats},
    {"gp1_dump", debug_cmd::handle_empty_trace_dump},
    {"dirty_break_range", debug_cmd::handle_dirty_break_range},
    {"dirty_break_clear", debug_cmd::handle_dirty_break_clear},
    {"dirty_break_state", debug_cmd::handle_dirty_break_state},
    {"cyc_watch", debug_cmd::handle_cyc_watch},
    {"cyc_watch_dump", debug_cmd::handle_cyc_watch_dump},
    {"cyc_watch_clear", debug_cmd::handle_cyc_watch_clear},
    {"pc_probe_arm", debug_cmd::handle_pc_probe_arm},
    {"pc_probe_dump", debug_cmd::handle_pc_probe_dump},
    {"pc_probe_clear", debug_cmd::handle_pc_probe_clear},
    {"present_shot_seq", debug_cmd::handle_present_shot_seq},
    {"host_osd_shot", debug_cmd::handle_host_osd_shot},
    {"wide_full", debug_cmd::handle_wide_full},
    {"screenshot_wide_hires", debug_cmd::handle_screenshot_wide_hires},
    {"set_input", debug_cmd::handle_set_input},
    {"press", debug_cmd::handle_press},
    {"pad_status", debug_cmd::handle_pad_status},
    {"clear_input", debug_cmd::handle_clear_input},
    {"input_route_clear", debug_cmd::handle_input_route_clear},
    {"input_route_append", debug_cmd::handle_input_route_append},
    {"input_route_start", debug_cmd::handle_input_route_start},
    {"input_route_stop", debug_cmd::handle_input_route_stop},
    {"input_route_status", debug_cmd::handle_input_route_status},
    {"turbo", debug_cmd::handle_turbo},
    {"turbo_state", debug_cmd::handle_turbo_state},
    {nullptr, nullptr},
};
