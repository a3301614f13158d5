// Instruction watches: the instruction-log freeze, the register snapshots
// that loaded native code takes at a target, the s3 and return-address
// watches, the interpreter's call/return window and the instruction gate.
#include <algorithm>
#include <string>

#include "diagnostics/debug_periphery_commands.h"
#include "diagnostics/debug_reply.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/native/dirty_ram_logs.h"

namespace {

// Drops the top three address bits, so that the MIPS segment mirrors compare equal: 0x80012340
// becomes 0x00012340.
constexpr uint32_t kPhys = 0x1FFFFFFF;
// Has to match the length at which the recorder wraps g_callret_ring, or the dump would read the
// wrong slots.
constexpr uint64_t kCallRetRing = 64;

// Expects 32 words in MIPS register order. The text starts with a comma, so it can only follow
// another member of an open object.
void append_regs(std::string& out, const uint32_t* gpr)
{
    static const char* const names[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                          "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                          "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};
    out += ",\"regs\":{";
    for (int r = 0; r < 32; ++r) json_append(out, "%s\"%s\":\"0x%08X\"", r ? "," : "", names[r], gpr[r]);
    out += '}';
}

const char* word(bool b) { return b ? "true" : "false"; }

}  // namespace

namespace debug_cmd {

void handle_insn_freeze(int id, const char* request)
{
    uint32_t addr = 0;
    // Without addr the old address stays, but the lines below still restart the count and unfreeze
    // the log. A bare request therefore re-arms the same freeze, with nth back at 1 unless given.
    if (debug_hex_member(request, "addr", &addr)) g_insn_freeze_addr = addr & kPhys;
    g_insn_freeze_nth = uint32_t(json_get_int(request, "nth", 1));
    g_insn_freeze_count = 0;
    g_insn_log_frozen = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u}", id, g_insn_freeze_addr,
                          g_insn_freeze_nth);
}

// Changes nothing, so it can be polled while waiting for the count to reach nth.
void handle_insn_freeze_status(int id, const char*)
{
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_addr\":\"0x%08X\",\"nth\":%u,\"count\":%u,\"frozen\":%u,"
                          "\"insn_log_seq\":%llu}",
                          id, g_insn_freeze_addr, g_insn_freeze_nth, g_insn_freeze_count, g_insn_log_frozen,
                          (unsigned long long)g_dirty_ram_insn_log_seq);
}

void handle_insn_freeze_target(int id, const char* request)
{
    // The target is stored as given, without the kPhys mask that the address freeze applies.
    debug_hex_member(request, "target", &g_insn_freeze_on_target);
    g_insn_log_frozen = 0;
    // Only the flag is cleared. The old pc and registers stay in place and mean nothing until it
    // is set again.
    g_freeze_snap_valid = 0;
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"freeze_on_target\":\"0x%08X\"}", id, g_insn_freeze_on_target);
}

// The fields are sent even when valid is 0, and may then be left over from an earlier target, so a
// client has to check valid first.
void handle_insn_freeze_snapshot(int id, const char*)
{
    std::string out;
    json_append(out,
                "{\"id\":%d,\"ok\":true,\"valid\":%u,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"tcb\":\"0x%08X\","
                "\"target\":\"0x%08X\"",
                id, g_freeze_snap_valid, g_freeze_snap_pc, g_freeze_snap_insn, g_freeze_snap_tcb,
                g_insn_freeze_on_target);
    append_regs(out, g_freeze_snap_gpr);
    out += '}';
    debug_server_send_line(out.c_str());
}

// Without lo this only reports: hi and excl are then ignored and a capture already taken is kept.
void handle_s3_smear_watch(int id, const char* request)
{
    uint32_t lo = 0;
    if (debug_hex_member(request, "lo", &lo)) {
        g_s3_smear_lo = lo;
        // Zeroed before parsing, so that a request with lo alone can't pair it with the previous
        // hi. The window is then empty and the reply says armed false.
        g_s3_smear_hi = 0;
        g_s3_smear_excl = 0;
        debug_hex_member(request, "hi", &g_s3_smear_hi);
        debug_hex_member(request, "excl", &g_s3_smear_excl);
        // The old capture belongs to the previous window, so it is wiped along with the change.
        g_s3_smear_valid = 0;
        g_s3_smear_pc = g_s3_smear_insn = g_s3_smear_old = g_s3_smear_new = g_s3_smear_tgt = g_s3_smear_frame = 0;
    }
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"excl\":\"0x%08X\","
                          "\"valid\":%u,\"pc\":\"0x%08X\",\"insn\":\"0x%08X\",\"s3_old\":\"0x%08X\","
                          "\"s3_new\":\"0x%08X\",\"call_target\":\"0x%08X\",\"frame\":%u}",
                          id, word(g_s3_smear_lo < g_s3_smear_hi), g_s3_smear_lo, g_s3_smear_hi, g_s3_smear_excl,
                          g_s3_smear_valid, g_s3_smear_pc, g_s3_smear_insn, g_s3_smear_old, g_s3_smear_new,
                          g_s3_smear_tgt, g_s3_smear_frame);
}

void handle_ra_load_watch(int id, const char* request)
{
    // A new value discards the last capture; without one the request just reads it back.
    if (debug_hex_member(request, "value", &g_ra_load_watch)) {
        g_ra_load_snap_valid = 0;
        g_ra_load_snap_pc = g_ra_load_snap_insn = g_ra_load_snap_before_ra = g_ra_load_snap_srcaddr = 0;
        // The registers are wiped as well, so a reply sent before the next hit shows zeros and not
        // the previous capture.
        std::fill(std::begin(g_ra_load_snap_gpr), std::end(g_ra_load_snap_gpr), 0u);
    }
    std::string out;
    json_append(out,
                "{\"id\":%d,\"ok\":true,\"watch\":\"0x%08X\",\"valid\":%u,\"load_pc\":\"0x%08X\",\"insn\":\"0x%08X\","
                "\"before_ra\":\"0x%08X\",\"src_addr\":\"0x%08X\"",
                id, g_ra_load_watch, g_ra_load_snap_valid, g_ra_load_snap_pc, g_ra_load_snap_insn,
                g_ra_load_snap_before_ra, g_ra_load_snap_srcaddr);
    append_regs(out, g_ra_load_snap_gpr);
    out += '}';
    debug_server_send_line(out.c_str());
}

// The order of the cases matters: disarm wins over a window, lo and hi together set one, a lone lo
// is refused or, if zero, disarms, and the rest dumps the ring. A lone hi counts as a dump.
void handle_callret_watch(int id, const char* request)
{
    // Used as a format string: the final %s takes either nothing or a further member with its own
    // leading comma.
    const char* kDisarmed = "{\"id\":%d,\"ok\":true,\"armed\":false,\"lo\":\"0x00000000\",\"hi\":\"0x00000000\"%s}";
    if (json_get_int(request, "disarm", 0) != 0) {
        g_callret_lo = g_callret_hi = 0;
        // Resetting the sequence also empties the dump, since it only goes back as far as the
        // total.
        g_callret_seq = 0;
        return debug_server_send_fmt(kDisarmed, id, "");
    }
    uint32_t lo = 0, hi = 0;
    const bool has_lo = debug_hex_member(request, "lo", &lo), has_hi = debug_hex_member(request, "hi", &hi);
    if (has_lo && has_hi) {
        g_callret_lo = lo;
        g_callret_hi = hi;
        g_callret_seq = 0;
        // Asked after the new bounds are stored, so it describes this window. An empty one is
        // stored too, and the note tells the client that nothing is recorded.
        const bool armed = callret_armed() != 0;
        return debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"armed\":%s%s}", id,
                                     lo, hi, word(armed),
                                     armed ? "" : ",\"note\":\"empty window (hi <= lo) - NOT recording\"");
    }
    // Guessing the other end could leave a client believing it had armed a window, so the request
    // fails and reports the one still in force.
    if (has_lo && lo != 0)
        return debug_server_send_fmt(
            "{\"id\":%d,\"ok\":false,\"error\":\"lo without hi\",\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\","
            "\"note\":\"pass BOTH lo and hi (hi > lo) to arm, or disarm=true to stop; window left unchanged\"}",
            id, word(callret_armed() != 0), g_callret_lo, g_callret_hi);
    // Only a lone lo of zero gets this far.
    if (has_lo) {
        g_callret_lo = g_callret_hi = 0;
        g_callret_seq = 0;
        return debug_server_send_fmt(kDisarmed, id, ",\"note\":\"disarmed (legacy lo=0 spelling; prefer disarm=true)\"");
    }
    // At most the last 64 records are sent, oldest first. With a total of 100, s runs from 36 to
    // 99, reading slots 36 to 63 and then 0 to 35. With a total of 10 it runs from 0 to 9.
    const uint64_t total = g_callret_seq, n = std::min(total, kCallRetRing);
    std::string out;
    json_append(out, "{\"id\":%d,\"ok\":true,\"armed\":%s,\"lo\":\"0x%08X\",\"hi\":\"0x%08X\",\"total\":%llu,\"entries\":[",
                id, word(callret_armed() != 0), g_callret_lo, g_callret_hi, (unsigned long long)total);
    for (uint64_t s = total - n; s < total; ++s) {
        const CallRetRecord& r = g_callret_ring[s % kCallRetRing];
        // Keys ending in _b come from the registers at the call and those ending in _a from the
        // end_ fields: r29 is sp, r31 ra, r16 s0, r19 s3 and r2 v0. The arguments must stay in the
        // order of the keys.
        json_append(out,
                    "%s{\"cyc\":%llu,\"f\":%u,\"pc\":\"0x%08X\",\"tgt\":\"0x%08X\",\"path\":%u,\"sp_b\":\"0x%08X\","
                    "\"ra_b\":\"0x%08X\",\"s0_b\":\"0x%08X\",\"s3_b\":\"0x%08X\",\"pc_a\":\"0x%08X\",\"ra_a\":\"0x%08X\","
                    "\"sp_a\":\"0x%08X\",\"s0_a\":\"0x%08X\",\"s3_a\":\"0x%08X\",\"v0_a\":\"0x%08X\",\"bail\":%u,"
                    "\"rfe\":%u,\"esc\":%u,\"in_exc\":%u,\"dstatic\":%llu,\"dblocks\":%llu,\"dexc\":%llu,"
                    "\"last_func\":\"0x%08X\"}",
                    s > total - n ? "," : "", (unsigned long long)r.cycle, r.frame, r.call_pc, r.target, r.outcome,
                    r.r29, r.r31, r.r16, r.r19, r.end_pc, r.end_r31, r.end_r29, r.end_r16, r.end_r19, r.end_r2,
                    r.call_bail, r.rfe_pending, r.escape_reason, r.in_exception,
                    (unsigned long long)r.static_hits_delta, (unsigned long long)r.blocks_run_delta,
                    (unsigned long long)r.freeze_delta, r.current_func);
    }
    out += "]}";
    debug_server_send_line(out.c_str());
}

void handle_dirty_insn_gate(int id, const char* request)
{
    // The two ends are parsed separately, straight into the live gate, and aren't compared with
    // each other. The reply reads the globals back, so it shows the pair now in force.
    debug_hex_member(request, "lo", &g_insn_gate_lo);
    debug_hex_member(request, "hi", &g_insn_gate_hi);
    debug_server_send_fmt("{\"id\":%d,\"ok\":true,\"gate_lo\":\"0x%08X\",\"gate_hi\":\"0x%08X\"}", id, g_insn_gate_lo,
                          g_insn_gate_hi);
}

}  // namespace debug_cmd
