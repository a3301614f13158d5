// The watch table, the write- and read-trace range lists and the trace-store
// queries, plus the dispatch-time observers: the one-shot dirty-code break,
// the cycle watch and the PC probes. No hook of this build records into the
// trace stores, so their dumps are empty and their statistics report the
// capacities; the stores are therefore not allocated (nothing would ever be
// written to them), and their resets have nothing to clear.
#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <string>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "diagnostics/guest_records.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/hw/clock.h"

namespace {

constexpr uint32_t kPhys = 0x1FFFFFFF;

struct Range {
    uint32_t lo, hi;
};

struct Watchpoint {
    uint32_t addr;
    uint8_t byte;
    uint32_t active;
};

constexpr int kWatchSlots = 8;
constexpr int kWriteRangesMax = 64;
constexpr int kReadRangesMax = 8;

Watchpoint s_watchpoints[kWatchSlots];
Range s_wtrace_ranges[kWriteRangesMax] = {
    {0x79EB0, 0x79EC0}, {0x79DF0, 0x79E04}, {0xE044, 0xE054},     {0x66940, 0x66954}, {0x1B6810, 0x1B6830},
    {0x7514, 0x7518},   {0x7528, 0x7530},   {0x755A, 0x755C},     {0x7520, 0x7524},   {0x74A4, 0x74A8},
    {0x75C0, 0x75C8},   {0x74B8, 0x74C0},   {0x72F0, 0x72F4},     {0xB9D0, 0xB9F0},   {0x66BC0, 0x66BD0},
    {0x97420, 0x97430}, {0xB4E2C, 0xB4E40}, {0xB4E50, 0xB4E68},   {0xB4ECC, 0xB4ED4}, {0xE3880, 0xE3888},
    {0x13AF50, 0x13AF60}, {0x7260, 0x7270}};
int s_wtrace_range_count = 22;
Range s_rtrace_ranges[kReadRangesMax] = {{0x1F801800, 0x1F801804}, {0x1F801070, 0x1F801078}};
int s_rtrace_range_count = 2;
int s_wtrace_boot_range_count = 1;
int s_wtrace_trans_range_count = 1;

struct DirtyBreak {
    bool active = false;
    uint32_t lo = 0, hi = 0;
    uint64_t hits = 0;
    uint32_t target = 0, ra = 0, a0 = 0, a1 = 0, a2 = 0, a3 = 0, sp = 0, frame = 0;
} s_break;

constexpr int kCycHitsMax = 1024;
struct CycHit {
    uint32_t index, pc;
    uint64_t cycles;
};
struct CycleWatch {
    bool armed = false;
    uint32_t anchor = 0, anchor_phys = 0, end = 0, end_phys = 0;
    bool in_region = false;
    uint64_t region_start = 0;
    uint32_t max_hits = 16, hits = 0;
    uint64_t last_target = ~0ull, last_cycle = ~0ull;
    CycHit ring[kCycHitsMax];
} s_cyc;

void ok(int id) { debug_server_send_fmt("{\"id\":%d,\"ok\":true}", id); }

// Reads "lo" then "hi"; false after answering the missing-member error.
bool range_members(int id, const char* request, uint32_t* lo, uint32_t* hi)
{
    if (!debug_hex_member(request, "lo", lo)) {
        debug_reply_error(id, "missing lo");
        return false;
    }
    if (!debug_hex_member(request, "hi", hi)) {
        debug_reply_error(id, "missing hi");
        return false;
    }
    return true;
}

void append_ranges(std::string& out, const Range* ranges, int count)
{
    for (int i = 0; i < count; ++i)
        json_append(out, "%s{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i ? "," : "", i, ranges[i].lo,
                    ranges[i].hi);
}

}  // namespace

// The dispatch hook of the dirty-code break and the cycle watch: 1 when the
// break fires (one shot).
extern "C" int debug_server_dirty_break_maybe_pause(uint32_t target, const CPUState* cpu)
{
    if (s_cyc.armed) {
        const uint64_t t = target & kPhys, c = psx_get_cycle_count();
        if (t != s_cyc.last_target || c != s_cyc.last_cycle) {
            s_cyc.last_target = t;
            s_cyc.last_cycle = c;
            if (s_cyc.end_phys) {
                if (!s_cyc.in_region && t == s_cyc.anchor_phys) {
                    s_cyc.in_region = true;
                    s_cyc.region_start = c;
                } else if (s_cyc.in_region && t == s_cyc.end_phys) {
                    s_cyc.ring[s_cyc.hits % kCycHitsMax] = {s_cyc.hits, uint32_t(t), c - s_cyc.region_start};
                    s_cyc.in_region = false;
                    if (++s_cyc.hits >= s_cyc.max_hits) s_cyc.armed = false;
                }
            } else if (t == s_cyc.anchor_phys) {
                if (s_cyc.hits < s_cyc.max_hits) {
                    s_cyc.ring[s_cyc.hits % kCycHitsMax] = {s_cyc.hits, uint32_t(t), c};
                    ++s_cyc.hits;
                }
                if (s_cyc.hits >= s_cyc.max_hits) s_cyc.armed = false;
            }
        }
    }
    if (!s_break.active || target < s_break.lo || target >= s_break.hi) return 0;
    s_break.active = false;
    ++s_break.hits;
    s_break.target = target;
    s_break.ra = cpu ? cpu->gpr[31] : 0;
    s_break.a0 = cpu ? cpu->gpr[4] : 0;
    s_break.a1 = cpu ? cpu->gpr[5] : 0;
    s_break.a2 = cpu ? cpu->gpr[6] : 0;
    s_break.a3 = cpu ? cpu->gpr[7] : 0;
    s_break.sp = cpu ? cpu->gpr[29] : 0;
    s_break.frame = uint32_t(s_frame_count);
    return 1;
}

namespace debug_cmd {

void handle_watch(int id, const char* request)
{
    uint32_t addr = 0;
    if (!debug_hex_member(request, "addr", &addr)) return debug_reply_error(id, "missing addr");
    for (int slot = 0; slot < kWatchSlots; ++slot) {
        if (s_watchpoints[slot].active) continue;
        s_watchpoints[slot] = {addr, uint8_t(psx_read_byte(addr)), 1};
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"addr\":\"0x%08X\"}", id, slot, addr);
    }
    debug_reply_error(id, "all watchpoint slots full (max 8)");
}

void handle_unwatch(int id, const char* request)
{
    uint32_t addr = 0;
    if (!debug_hex_member(request, "addr", &addr)) return debug_reply_error(id, "missing addr");
    for (Watchpoint& w : s_watchpoints)
        if (w.active && w.addr == addr) {
            w.active = 0;
            return ok(id);
        }
    debug_reply_error(id, "watchpoint not found");
}

void handle_wtrace_add(int id, const char* request)
{
    if (s_wtrace_range_count >= kWriteRangesMax) return debug_reply_error(id, "write-trace range list full (max 64)");
    uint32_t lo = 0, hi = 0;
    if (!range_members(id, request, &lo, &hi)) return;
    const int slot = s_wtrace_range_count++;
    s_wtrace_ranges[slot] = {lo & kPhys, hi & kPhys};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo & kPhys,
                          hi & kPhys);
}

void handle_wtrace_del(int id, const char* request)
{
    const int slot = json_get_int(request, "slot", -1);
    if (slot < 0 || slot >= s_wtrace_range_count) return debug_reply_error(id, "invalid slot");
    std::copy(s_wtrace_ranges + slot + 1, s_wtrace_ranges + s_wtrace_range_count, s_wtrace_ranges + slot);
    --s_wtrace_range_count;
    ok(id);
}

void handle_wtrace_disarm_all(int id, const char*)
{
    s_wtrace_range_count = 0;
    ok(id);
}

void handle_wtrace_ranges(int id, const char*)
{
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_wtrace_range_count);
    append_ranges(out, s_wtrace_ranges, s_wtrace_range_count);
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_wtrace_range(int id, const char* request)
{
    uint32_t lo = 0, hi = 0;
    if (!range_members(id, request, &lo, &hi)) return;
    s_wtrace_ranges[0] = {lo & kPhys, hi & kPhys};
    s_wtrace_range_count = (lo & kPhys) != (hi & kPhys) ? 1 : 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo & kPhys, hi & kPhys);
}

void handle_wtrace_dump(int id, const char* request)
{
    uint32_t pc_lo = 0, pc_hi = 0xFFFFFFFFu;
    debug_hex_member(request, "pc_lo", &pc_lo);
    debug_hex_member(request, "pc_hi", &pc_hi);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"pc_lo\":\"0x%08X\",\"pc_hi\":\"0x%08X\","
                          "\"entries\":[],\"emitted\":0}",
                          id, pc_lo, pc_hi);
}

void handle_wtrace_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,"
                          "\"ranges\":%d}",
                          id, s_wtrace_range_count);
}

void handle_wtrace_boot_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"entries\":[],\"emitted\":0}", id);
}

void handle_wtrace_boot_summary(int id, const char*)
{
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"distinct\":0,\"overflow\":false,\"entries\":[]}", id);
}

void handle_wtrace_boot_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"stored\":0,\"capacity\":262144,\"newest_seq\":0,"
                          "\"ranges\":%d,\"full\":false,\"env_ranges\":0,\"env_error\":\"\"}",
                          id, s_wtrace_boot_range_count);
}

// The dumps of the all-writes, transition, MMIO, read and GP1 traces.
void handle_empty_trace_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"entries\":[],\"emitted\":0}", id);
}

void handle_wtrace_all_stats(int id, const char*)
{
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":4194304,\"oldest_seq\":0,\"newest_seq\":0}", id);
}

void handle_wtrace_trans_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0,"
                          "\"ranges\":%d,\"env_ranges\":0,\"env_error\":\"\"}",
                          id, s_wtrace_trans_range_count);
}

void handle_call_focus_dump(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"available\":0,\"oldest\":0,\"seq_lo\":0,\"seq_hi\":0,"
                          "\"entries\":[],\"emitted\":0}",
                          id);
}

void handle_call_focus_stats(int id, const char*)
{
    debug_server_send_fmt(
        "{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":1048576,\"oldest_seq\":0,\"newest_seq\":0}", id);
}

void handle_rtrace_arm(int id, const char* request)
{
    if (s_rtrace_range_count >= kReadRangesMax) return debug_reply_error(id, "max ranges reached");
    uint32_t lo = 0, hi = 0;
    if (!range_members(id, request, &lo, &hi)) return;
    const int slot = s_rtrace_range_count++;
    s_rtrace_ranges[slot] = {lo & kPhys, hi & kPhys};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, slot, lo & kPhys,
                          hi & kPhys);
}

void handle_rtrace_ranges(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"count\":%d,\"ranges\":[", id, s_rtrace_range_count);
    for (int i = 0; i < s_rtrace_range_count; ++i) {
        if (i) debug_server_send_line(",");
        debug_server_send_fmt("{\"slot\":%d,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", i, s_rtrace_ranges[i].lo,
                              s_rtrace_ranges[i].hi);
    }
    debug_server_send_line("]}");
}

void handle_rtrace_stats(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"total\":0,\"capacity\":262144,\"oldest_seq\":0,\"newest_seq\":0,"
                          "\"ranges\":%d}",
                          id, s_rtrace_range_count);
}

void handle_dirty_break_range(int id, const char* request)
{
    uint32_t lo = 0, hi = 0;
    if (!range_members(id, request, &lo, &hi)) return;
    if (lo >= hi) return debug_reply_error(id, "invalid range");
    const uint64_t hits = s_break.hits;
    s_break = DirtyBreak{true, lo, hi, hits};
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\"}", id, lo, hi);
}

void handle_dirty_break_clear(int id, const char*)
{
    s_break.active = false;
    ok(id);
}

void handle_dirty_break_state(int id, const char*)
{
    const DirtyBreak& b = s_break;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"active\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"hits\":%llu,"
                          "\"target\":\"0x%08X\",\"ra\":\"0x%08X\",\"a0\":\"0x%08X\",\"a1\":\"0x%08X\",\"a2\":\"0x%08X\","
                          "\"a3\":\"0x%08X\",\"sp\":\"0x%08X\",\"frame\":%u,\"paused\":false}",
                          id, b.active ? "true" : "false", b.lo, b.hi, (unsigned long long)b.hits, b.target, b.ra,
                          b.a0, b.a1, b.a2, b.a3, b.sp, b.frame);
}

void handle_cyc_watch(int id, const char* request)
{
    uint32_t pc = 0, end = 0;
    if (!debug_hex_member(request, "pc", &pc)) return debug_reply_error(id, "cyc_watch requires pc");
    debug_hex_member(request, "end", &end);
    const uint32_t n = uint32_t(std::clamp(json_get_int(request, "n", 16), 1, kCycHitsMax));
    s_cyc = CycleWatch{};
    s_cyc.anchor = pc;
    s_cyc.anchor_phys = pc & kPhys;
    s_cyc.end = s_cyc.end_phys = end & kPhys;
    s_cyc.max_hits = n;
    s_cyc.armed = true;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                          "\"end_phys\":\"0x%08X\",\"region\":%d,\"max_hits\":%u}",
                          id, s_cyc.anchor, s_cyc.anchor_phys, s_cyc.end, s_cyc.end_phys, s_cyc.end_phys ? 1 : 0, n);
}

void handle_cyc_watch_dump(int id, const char*)
{
    const CycleWatch& c = s_cyc;
    std::string out;
    json_append(out,
                "{\"id\":%d,\"ok\":true,\"anchor\":\"0x%08X\",\"anchor_phys\":\"0x%08X\",\"end\":\"0x%08X\","
                "\"end_phys\":\"0x%08X\",\"region\":%d,\"armed\":%d,\"max_hits\":%u,\"hits\":%u,\"entries\":[",
                id, c.anchor, c.anchor_phys, c.end, c.end_phys, c.end_phys ? 1 : 0, c.armed ? 1 : 0, c.max_hits,
                c.hits);
    for (uint32_t i = 0; i < std::min<uint32_t>(c.hits, kCycHitsMax); ++i)
        json_append(out, "%s{\"hit_index\":%u,\"pc\":\"0x%08X\",\"cycles\":%llu}", i ? "," : "", c.ring[i].index,
                    c.ring[i].pc, (unsigned long long)c.ring[i].cycles);
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_cyc_watch_clear(int id, const char*)
{
    const uint32_t max_hits = s_cyc.max_hits;
    s_cyc = CycleWatch{};
    s_cyc.max_hits = max_hits;
    ok(id);
}

void handle_pc_probe_arm(int id, const char* request)
{
    pc_probe_reset(uint32_t(std::clamp(json_get_int(request, "n", 32), 1, 64)));
    const int preset = json_get_int(request, "vz_intro", 0);
    pc_probe_add_preset(preset);
    char pcs[512];
    if (json_get_str(request, "pcs", pcs, sizeof pcs)) pc_probe_parse_list(pcs);
    if (!pc_probe_count()) return debug_reply_error(id, "pc_probe_arm needs pcs=... and/or vz_intro=1..5");
    pc_probe_set_armed(true);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":1,\"n_pcs\":%d,\"sample_max\":%u,\"vz_intro\":%d}", id,
                          pc_probe_count(), pc_probe_sample_max(), preset);
}

void handle_pc_probe_dump(int id, const char*)
{
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"armed\":%d,\"n_pcs\":%d,\"sample_max\":%u,\"samples_n\":0,\"slots\":[",
                id, pc_probe_armed() ? 1 : 0, pc_probe_count(), pc_probe_sample_max());
    const PcProbeSlot* slots = pc_probe_slots();
    for (int i = 0; i < pc_probe_count(); ++i) {
        const PcProbeSlot& p = slots[i];
        json_append(out,
                    "%s{\"pc\":\"0x%08X\",\"count\":%llu,\"t0_zero\":%u,\"t0_nonzero\":%u,\"last_t0\":\"0x%08X\","
                    "\"last_fp\":\"0x%08X\",\"last_v0\":\"0x%08X\",\"last_mode\":\"0x%08X\",\"last_depth\":\"0x%08X\","
                    "\"last_ot_base\":\"0x%08X\",\"last_ot_index\":\"0x%08X\",\"last_frame\":%u}",
                    i ? "," : "", p.pc, (unsigned long long)p.count, p.t0_zero, p.t0_nonzero, p.last_t0, p.last_fp,
                    p.last_v0, p.last_mode, p.last_depth, p.last_ot_base, p.last_ot_index, p.last_frame);
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_pc_probe_clear(int id, const char*)
{
    pc_probe_reset(pc_probe_sample_max());
    ok(id);
}

}  // namespace debug_cmd
