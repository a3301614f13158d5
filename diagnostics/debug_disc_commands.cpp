// Disc and loading commands: the CD-ROM sector transfer log, the disc tray's
// log, disc selection and re-insertion, interrupt overwrites, and the turbo
// load and turbo audio-sink switches with the load transitions behind them.
#include <algorithm>
#include <cstdio>
#include <string>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/debug_session_hooks.h"
#include "diagnostics/rings.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/native/fntrace.h"

// Starts with all hooks null. The handlers test a hook before calling it, so a command sent before
// the session has filled them in gets a default or an error instead of a null call.
DebugSessionHooks g_debug_session_hooks = {};

// Interrupt overwrites of the CD-ROM controller, written only by loaded native
// code modules that watch for them.
extern "C" {
// C linkage keeps these names unmangled, so that separately built modules can link to them.
// Changing a name or an array's layout breaks those modules.
uint32_t g_cd_int_overwrite_count = 0;
uint32_t g_cd_int_overwrite_first[3] = {0, 0, 0};  // previous INT, new INT, frame
// Uses the same three positions as the first record.
uint32_t g_cd_int_overwrite_last[3] = {0, 0, 0};
}

namespace debug_cmd {

// Lists the newest transfers, oldest first. The LBA filter runs only over the last tail records
// and not the whole log, so a match further back needs a larger tail.
void handle_cd_read_log(int id, const char* request)
{
    const int tail = json_get_int(request, "tail", 256);
    // Both bounds default to open: a low bound of -1 is below any sector, and -1 converted to
    // unsigned becomes 0xFFFFFFFF, above any sector.
    const int lba_lo = json_get_int(request, "lba_lo", -1);
    const uint32_t lba_hi = uint32_t(json_get_int(request, "lba_hi", -1));
    const int max_entries = json_get_int(request, "max_entries", 65536);
    const uint64_t total = cd_dma_log_get_total();
    // The window is the smallest of tail, total and the log's capacity, and a negative tail
    // becomes zero. As n never exceeds total, total - n cannot wrap. With a total of 100 and a
    // tail of 30, sequences 70 to 99 are read.
    const uint64_t n = std::min<uint64_t>({uint64_t(std::max(tail, 0)), total, CD_DMA_LOG_ENTRIES});
    std::string out;
    int listed = 0;
    for (uint64_t seq = total - n; seq < total; ++seq) {
        uint32_t lba = 0, dest = 0, size = 0;
        cd_dma_log_get_entry(seq, &lba, &dest, &size);
        // Sectors with the top bit set are dropped. The widening to 64 bits keeps the comparison
        // with a low bound of -1 signed; as unsigned, -1 would turn into the largest value and
        // reject everything. When max_entries is reached, the oldest matches are the ones kept.
        if (int32_t(lba) < 0 || int64_t(lba) < lba_lo || lba > lba_hi || listed >= max_entries) continue;
        json_append(out, "%s{\"lba\":%u,\"dest\":\"0x%08X\",\"size\":%u}", listed ? "," : "", lba, dest, size);
        ++listed;
    }
    // Here count is the size of the window searched, not the number of entries listed after
    // filtering.
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"count\":%llu,\"entries\":[%s]}", id,
                          (unsigned long long)total, (unsigned long long)n, out.c_str());
}

void handle_disc_tray_log(int id, const char*)
{
    DebugTrayEvent events[kDebugTrayEvents];
    uint64_t total = 0;
    const DebugSessionHooks& h = g_debug_session_hooks;
    // Without the hook n stays zero, so the uninitialised event buffer is never read.
    const int n = h.disc_tray_events ? h.disc_tray_events(events, kDebugTrayEvents, &total) : 0;
    std::string out;
    for (int i = 0; i < n; ++i) {
        const DebugTrayEvent& e = events[i];
        json_append(out,
                    "%s{\"seq\":%llu,\"cycle\":%llu,\"origin\":\"%s\",\"requested\":%u,\"from\":%u,\"to\":%u,"
                    "\"result\":\"%s\",\"rewind_dropped\":%u}",
                    i ? "," : "", (unsigned long long)e.seq, (unsigned long long)e.cycle,
                    h.tray_origin_name ? h.tray_origin_name(e.origin) : "unknown", e.requested, e.from, e.to,
                    h.tray_result_name ? h.tray_result_name(e.result) : "unknown", e.rewind_dropped);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"events\":[%s]}", id, (unsigned long long)total,
                          out.c_str());
}

// Serves as both query and switch. The disc, sector and track figures are fetched after the tray
// call, so they describe the state it left behind, also when it failed.
void handle_disc_select(int id, const char* request)
{
    const DebugSessionHooks& h = g_debug_session_hooks;
    const int count = h.disc_count ? h.disc_count() : 0;
    // The tray hook is required even for a plain query with n 0.
    if (count <= 0 || !h.disc_tray_cycle) return debug_reply_error(id, "no multi-disc roster registered");
    const int n = json_get_int(request, "n", 0);
    bool ok = true;
    // Zero, the default, leaves the tray alone. Any other n is passed on unchecked against the
    // count, and a return of 0 means success.
    if (n != 0) ok = h.disc_tray_cycle(n, 3 /* debug_select */) == 0;
    std::string discs;
    // Discs are numbered from 1. A missing path is written as an empty string so that list
    // positions keep matching disc numbers: entry 0 is disc 1.
    for (int d = 1; d <= count; ++d) {
        const char* path = h.disc_path ? h.disc_path(d) : nullptr;
        discs += d > 1 ? "," : "";
        discs += json_quoted(path ? path : "");
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":%s,\"count\":%d,\"selected\":%d,\"discs\":[%s],\"has_disc\":%s,"
                          "\"sectors\":%d,\"tracks\":%d}",
                          id, ok ? "true" : "false", count, h.mounted_disc ? h.mounted_disc() : 0, discs.c_str(),
                          cdrom_has_disc() ? "true" : "false", cdrom_mounted_sector_count(), cdrom_mounted_track_count());
}

void handle_cd_reinsert(int id, const char*)
{
    const DebugSessionHooks& h = g_debug_session_hooks;
    // A missing hook gives ok false through the short circuit, and has_disc is still reported.
    const bool ok = h.disc_tray_cycle && h.disc_tray_cycle(0, 4 /* debug_reinsert */) == 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":%s,\"has_disc\":%s}", id, ok ? "true" : "false",
                          cdrom_has_disc() ? "true" : "false");
}

// Reading does not reset the records. As long as overwrites is 0, the zeros under first and last
// stand for no event.
void handle_cd_overwrite(int id, const char*)
{
    const uint32_t* f = g_cd_int_overwrite_first;
    const uint32_t* l = g_cd_int_overwrite_last;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"overwrites\":%u,\"first\":{\"prev_int\":%u,\"new_int\":%u,"
                          "\"frame\":%u},\"last\":{\"prev_int\":%u,\"new_int\":%u,\"frame\":%u}}",
                          id, g_cd_int_overwrite_count, f[0], f[1], f[2], l[0], l[1], l[2]);
}

// A switch member: 0 or 1 sets, anything else keeps.
static int switch_member(const char* request)
{
    // A request without n gets -1 and so only queries the switch. A value such as 2 is also turned
    // into -1 and is not clamped to 1.
    const int n = json_get_int(request, "n", -1);
    return n == 0 || n == 1 ? n : -1;
}

void handle_turbo_loads(int id, const char* request)
{
    const DebugSessionHooks& h = g_debug_session_hooks;
    // The hook's return value is what gets reported as enabled, and it is called with -1 for a
    // query too. Without the hook the switch reads as off.
    const int enabled = h.turbo_loads ? h.turbo_loads(switch_member(request)) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"load_active\":%d,\"game_started\":%d,"
                          "\"turbo_frames\":%llu}",
                          id, enabled, cdrom_load_in_progress() ? 1 : 0, fntrace_is_game_started() ? 1 : 0,
                          (unsigned long long)(h.turbo_frames ? h.turbo_frames() : 0));
}

void handle_turbo_audio_sink(int id, const char* request)
{
    const DebugSessionHooks& h = g_debug_session_hooks;
    int active = 0;
    // One call delivers both values: the setting as its return value and the current activity
    // through the pointer.
    const int enabled = h.turbo_audio_sink ? h.turbo_audio_sink(switch_member(request), &active) : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"enabled\":%d,\"active\":%d,\"discarded_spu_frames\":%llu}", id,
                          enabled, active, (unsigned long long)g_turbo_audio_sink_frames);
}

void handle_load_transitions(int id, const char* request)
{
    const uint64_t total = load_transition_total();
    // At least one record is always asked for, so a count of 0 or below acts as 1. The minimum on
    // the next line then limits it to what has been recorded.
    const int count = std::clamp(json_get_int(request, "count", 128), 1, int(kLoadTransitionRingSize));
    const uint64_t n = std::min<uint64_t>({uint64_t(count), total, kLoadTransitionRingSize});
    std::string out;
    for (uint64_t seq = total - n; seq < total; ++seq) {
        LoadTransitionRecord e{};
        if (!load_transition_get(seq, &e)) continue;
        json_append(out,
                    "%s{\"seq\":%llu,\"frame\":%u,\"host_ms\":%u,\"read\":%u,\"load\":%u,\"turbo\":%u,"
                    "\"load_run\":%u}",
                    seq > total - n ? "," : "", (unsigned long long)seq, e.frame, e.host_ms, e.read, e.load, e.turbo,
                    e.load_run);
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":%llu,\"edges\":[%s]}", id, (unsigned long long)total,
                          out.c_str());
}

}  // namespace debug_cmd
