// Calls and returns between interpreted and native guest code.
#include "runtime/cpu/interpreter_calls.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/video_timing.h"
#include "runtime/cpu/interpreter.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/memory.h"

extern "C" {
// Carries a call from interpreted guest code to its callee, trying in turn an override hook, a
// native overlay, a jump into modified RAM and a nested dispatch. Nested callees report through
// cpu->pc, where zero means a plain return, and through g_psx_call_bail, which carries a broken
// return outward until a caller recognises its own return address and stack pointer. Result 0
// hands the interpreter its next address in *next, while 1 leaves control to cpu->pc or to the
// raised bail. A ring of call records and a probe that counts crossings to watched targets observe
// these calls.
uint32_t g_nl_exit_code = 0;
uint32_t g_psx_call_bail = 0;
uint32_t g_psx_bail_first = 0;
uint32_t g_psx_bail_resolved = 0;
uint32_t g_psx_bail_anomaly = 0;
uint32_t g_callret_lo = 0;
uint32_t g_callret_hi = 0;
uint64_t g_callret_seq = 0;
CallRetRecord g_callret_ring[64];
}

namespace {

// Added to an outcome when the callee returned but the check at the return address moved control
// elsewhere. The base codes stay below 256, so 13 with a redirect is stored as 269 and both parts
// can be read back.
constexpr uint32_t REDIRECTED = 256;

// Drops the segment bits so that mirrors compare equal: 0x80010000 and 0xA0010000 both give
// 0x00010000.
inline uint32_t phys29(uint32_t a) { return a & 0x1FFFFFFF; }

// A cleared PC after the site-5 check means "continue at ret".
int32_t return_check(CPUState* cpu, uint32_t ret)
{
    cpu->pc = ret;
    dirty_ram_pump_at(cpu, ret, dirty_dispatch::SITE_NESTED_RETURN);
    // A bail raised during the pump outranks pc, even when pc still equals ret.
    if (g_psx_call_bail) return 1;
    if (cpu->pc == 0) {
        cpu->pc = ret;
        ++g_async_rfe_fire_count;
    }
    return phys29(cpu->pc) == phys29(ret) ? 0 : 1;
}

// The two read flags latch the environment lookups. The explicit setters raise them too, so values
// given by a call are not replaced by the environment later.
struct Xprobe {
    bool watch_read = false;
    uint32_t watch[32];
    int watch_n = 0;
    int32_t frame_trip = 0, stk_kb = 0, warmup = 0;
    bool env_read = false;
    bool tripped = false;
    uint32_t trip_frame = 0;
    // All ones means no watched call was seen yet; the first one fixes first_frame, from which the
    // warm-up counts.
    uint32_t frame = 0xFFFFFFFFu;
    uint32_t crossings = 0;
    uint32_t first_frame = 0;
};
Xprobe s_xprobe;

// Null or empty text leaves an empty list. Base 0 accepts hex, octal and decimal, and text that is
// no number ends the list but keeps what was read: "0x80010000,zz" stores one address.
void xprobe_parse(const char* text)
{
    s_xprobe.watch_n = 0;
    const char* p = text;
    while (p && *p && s_xprobe.watch_n < 32) {
        while (*p == ' ' || *p == '\t' || *p == ',' || *p == ';') ++p;
        if (!*p) break;
        char* end = nullptr;
        const unsigned long v = std::strtoul(p, &end, 0);
        if (end == p) break;
        s_xprobe.watch[s_xprobe.watch_n++] = (uint32_t)v & 0x1FFFFFFF;
        p = end;
        if (*p && *p != ' ' && *p != '\t' && *p != ',' && *p != ';') break;
    }
}

void xprobe_env_watch()
{
    if (s_xprobe.watch_read) return;
    s_xprobe.watch_read = true;
    if (const char* v = std::getenv("PSX_XPROBE_WATCH")) xprobe_parse(v);
}

}  // namespace

extern "C" {

int32_t exec_calls_follow_native(uint32_t pc)
{
    // The dirty span is half-open: with lo 0x10000 and hi 0x20000, pc 0x8001FFFC gives 0 and
    // 0x80020000 gives 1.
    if (exec_lockstep_replay_active() || exec_precise_mode()) return 0;
    uint32_t lo, hi;
    dirty_ram_span_get(&lo, &hi);
    const uint32_t p = phys29(pc);
    return !(lo <= p && p < hi);
}

int32_t is_local_dirty_target(uint32_t addr)
{
    const uint32_t off = phys29(addr) & g_psx_ram_mask;
    // The first 64 KB of RAM do not count as a local target, whatever their dirty state.
    return off > 0xFFFF && dirty_ram_is_dirty(phys29(addr));
}

// Checks that a callee came back with the stack pointer (r29) and return address (r31) the call
// set up. A mismatch raises the bail and points pc at r31, which outer callers then compare with
// their own return address.
int32_t psx_call_contract(CPUState* cpu, uint32_t ret, uint32_t sp)
{
    if (g_psx_call_bail) {
        // Both must match: recursive calls from one place share a return address and differ by
        // stack pointer alone.
        if (cpu->pc == ret && cpu->gpr[29] == sp) {
            ++g_psx_bail_resolved;
            g_psx_call_bail = 0;
            cpu->pc = 0;
            return 0;
        }
        return 1;
    }
    if (cpu->gpr[29] != sp || cpu->gpr[31] != ret) {
        g_psx_call_bail = 1;
        ++g_psx_bail_first;
        psx_bail_record(ret, sp, cpu->gpr[31], cpu->gpr[29]);
        cpu->pc = cpu->gpr[31];
        return 1;
    }
    return 0;
}

int32_t dirty_ram_finish_call_return(CPUState* cpu, uint32_t ret, uint32_t* next)
{
    // return_check overwrites pc. After a plain return the old value comes back and *next carries
    // the address; after a redirect pc keeps the new destination and *next stays unwritten.
    const uint32_t remembered = cpu->pc;
    if (return_check(cpu, ret)) return 1;
    cpu->pc = remembered;
    *next = ret;
    return 0;
}

int32_t dispatch_nonlocal_call(CPUState* cpu, uint32_t target, uint32_t ret, uint32_t* next)
{
    // Cleared first, so that a non-zero pc afterwards shows the callee left for somewhere else.
    cpu->pc = 0;
    const int32_t phase = g_exec_phase;
    g_exec_phase = 3;
    psx_dispatch_call(cpu, target, ret);
    g_exec_phase = phase;
    if (g_psx_call_bail) {
        g_nl_exit_code = 11;
        return 1;
    }
    if (cpu->pc != 0) {
        g_nl_exit_code = 12;
        return 1;
    }
    // Stored before the check, so code 13 together with result 1 tells interp_call that the return
    // was redirected.
    g_nl_exit_code = 13;
    if (return_check(cpu, ret)) return 1;
    cpu->pc = 0;
    *next = ret;
    return 0;
}

int32_t interp_call(CPUState* cpu, uint32_t pc, uint32_t target, uint32_t* next, int32_t jalr)
{
    // Skips the jump and its delay slot: a call at 0x80010000 returns to 0x80010008.
    const uint32_t ret = pc + 8;
    const uint32_t sp = cpu->gpr[29];
    // A JAL gets index -1, which turns the later callret_end calls into no-ops.
    const int32_t rec = jalr ? callret_begin(cpu, pc, target) : -1;
    uint32_t outcome = 0;
    int32_t result;

    auto after_native = [&](uint32_t base) -> int32_t {
        // The bail is tested before the contract, so psx_call_contract makes a fresh comparison
        // here and does not absorb a bail.
        if (g_psx_call_bail) {
            outcome = 7;
            return 1;
        }
        if (cpu->pc != 0) {
            outcome = 8;
            return 1;
        }
        if (psx_call_contract(cpu, ret, sp)) {
            outcome = 9;
            return 1;
        }
        const int32_t r = dirty_ram_finish_call_return(cpu, ret, next);
        outcome = base + (r ? REDIRECTED : 0);
        return r;
    };

    if (g_psx_func_override_hook) {
        cpu->pc = 0;
        if (g_psx_func_override_hook(cpu, target & 0x1FFFFFFC)) {
            if (g_psx_call_bail || cpu->pc != 0) {
                outcome = 6;
                result = 1;
            } else if (psx_call_contract(cpu, ret, sp)) {
                outcome = 6;
                result = 1;
            } else {
                result = dirty_ram_finish_call_return(cpu, ret, next);
                outcome = 6 + (result ? REDIRECTED : 0);
            }
            callret_end(rec, cpu, outcome);
            return result;
        }
    }
    cpu->pc = 0;
    if (g_setup_services.overlay_loader_call_native(cpu, target)) {
        result = after_native(10);
        callret_end(rec, cpu, outcome);
        return result;
    }
    // A JAL target must also start with a word that looks decodable; a JALR target need not. The
    // callee then runs in the interpreter itself, without a nested host call.
    if (is_local_dirty_target(target) && (jalr || dirty_ram_word_looks_decodable(fetch_word(target)))) {
        cpu->pc = target;
        callret_end(rec, cpu, 14);
        return 1;
    }
    result = dispatch_nonlocal_call(cpu, target, ret, next);
    outcome = g_nl_exit_code + ((g_nl_exit_code == 13 && result) ? REDIRECTED : 0);
    callret_end(rec, cpu, outcome);
    return result;
}

int32_t callret_armed(void) { return g_callret_lo < g_callret_hi; }

int32_t callret_begin(CPUState* cpu, uint32_t pc, uint32_t target)
{
    // The bounds are compared with the unmasked pc, so they must use the same segment as the
    // running code.
    if (!callret_armed() || pc < g_callret_lo || pc >= g_callret_hi) return -1;
    const int32_t idx = (int32_t)(g_callret_seq++ & 63);
    CallRetRecord& r = g_callret_ring[idx];
    r = {};
    r.cycle = psx_get_cycle_count();
    r.frame = (uint32_t)s_frame_count;
    r.call_pc = pc;
    r.target = target;
    r.r29 = cpu->gpr[29];
    r.r31 = cpu->gpr[31];
    r.r16 = cpu->gpr[16];
    r.r19 = cpu->gpr[19];
    // Start values are parked in the delta fields until callret_end subtracts them: 100 now and
    // 130 at the end leave 30.
    r.static_hits_delta = g_dispatch_static_hits;
    r.blocks_run_delta = g_dirty_ram_blocks_run;
    return idx;
}

void callret_end(int32_t index, CPUState* cpu, uint32_t outcome)
{
    if (index < 0 || index >= 64) return;
    CallRetRecord& r = g_callret_ring[index];
    r.outcome = outcome;
    r.end_pc = cpu->pc;
    r.end_r31 = cpu->gpr[31];
    r.end_r29 = cpu->gpr[29];
    r.end_r16 = cpu->gpr[16];
    r.end_r19 = cpu->gpr[19];
    r.end_r2 = cpu->gpr[2];
    r.call_bail = g_psx_call_bail;
    r.rfe_pending = (uint32_t)g_rfe_escape_pending;
    r.escape_reason = (uint32_t)g_exc_escape_reason;
    r.in_exception = (uint32_t)psx_get_in_exception();
    r.static_hits_delta = g_dispatch_static_hits - r.static_hits_delta;
    r.blocks_run_delta = g_dirty_ram_blocks_run - r.blocks_run_delta;
    r.current_func = g_debug_current_func_addr;
}

void dirty_ram_xprobe_arm(int32_t frame_trip, int32_t stk_kb, int32_t warmup)
{
    s_xprobe.frame_trip = frame_trip;
    s_xprobe.stk_kb = stk_kb;
    s_xprobe.warmup = warmup;
    // Keeps the first watched call from replacing these thresholds with environment values.
    s_xprobe.env_read = true;
    s_xprobe.tripped = false;
}

void dirty_ram_xprobe_watch_set(const char* text)
{
    s_xprobe.watch_read = true;
    xprobe_parse(text);
}

int32_t dirty_ram_xprobe_watch_get(int32_t index, uint32_t* out)
{
    xprobe_env_watch();
    if (index < 0 || index >= s_xprobe.watch_n || !out) return 0;
    *out = s_xprobe.watch[index];
    return 1;
}

int32_t dirty_ram_xprobe_watch_count(void)
{
    xprobe_env_watch();
    return s_xprobe.watch_n;
}

// Returns 1 for a watched target. The count restarts with a new frame, and a threshold of 3 trips
// on the fourth crossing in one frame once the warm-up is over; zero or less disables the trip.
int32_t dirty_ram_xprobe_call_note(CPUState* cpu, uint32_t target, uint32_t source, int32_t kind)
{
    (void)cpu;
    (void)source;
    (void)kind;
    xprobe_env_watch();
    bool watched = false;
    for (int i = 0; i < s_xprobe.watch_n; ++i)
        if (s_xprobe.watch[i] == phys29(target)) watched = true;
    if (!watched) return 0;
    if (!s_xprobe.env_read) {
        s_xprobe.env_read = true;
        auto env_int = [](const char* name, int32_t* out) {
            const char* v = std::getenv(name);
            if (v && *v) *out = std::atoi(v);
        };
        env_int("PSX_XPROBE_FRAME_TRIP", &s_xprobe.frame_trip);
        env_int("PSX_XPROBE_STK_KB", &s_xprobe.stk_kb);
        env_int("PSX_XPROBE_WARMUP", &s_xprobe.warmup);
    }
    const uint32_t frame = (uint32_t)s_frame_count;
    if (frame != s_xprobe.frame) {
        if (s_xprobe.frame == 0xFFFFFFFFu) s_xprobe.first_frame = frame;
        s_xprobe.frame = frame;
        s_xprobe.crossings = 0;
    }
    ++s_xprobe.crossings;
    const bool warm = (int64_t)frame - (int64_t)s_xprobe.first_frame >= s_xprobe.warmup;
    if (!s_xprobe.tripped && warm && s_xprobe.frame_trip > 0 && s_xprobe.crossings > (uint32_t)s_xprobe.frame_trip) {
        s_xprobe.tripped = true;
        s_xprobe.trip_frame = frame;
        psx_fatal_halt("xprobe: interp<->compiled boundary onset trip (per-frame crossings/host-stack over armed "
                       "threshold \xE2\x80\x94 see xprobe rings)");
    }
    return 1;
}

int32_t dirty_ram_xprobe_json(char* buf, int32_t size)
{
    if (!buf || size <= 0) return 0;
    const int n = std::snprintf(buf, size,
                                "{\n    \"tripped\": %d, \"trip_frame\": %u, \"mixed_depth_now\": %d,\n"
                                "    \"first_depth_frame\": %u, \"first_depth_cycle\": %llu,\n"
                                "    \"frame_trip\": %d, \"stk_kb_trip\": %d, \"warmup\": %d,\n"
                                "    \"watched\": [],\n    \"summary\": [],\n    \"detail\": []\n  }",
                                s_xprobe.tripped ? 1 : 0, s_xprobe.trip_frame, 0, 0u, 0ull, s_xprobe.frame_trip,
                                s_xprobe.stk_kb, s_xprobe.warmup);
    // snprintf reports the length it wanted, so cut text is reported as what fits: a size of 100
    // gives 99.
    return n < size ? n : size - 1;
}

}  // extern "C"
