// VSync-query skip: replays the cost and effects of one pass through the
// game's video-blank query without running it.
#include "runtime/cpu/vsync_query_skip.h"

#include <cstdio>

#include "runtime/hw/cdrom_services.h"
#include "runtime/hw/clock.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/load_timing.h"
#include "runtime/bus/memory.h"

namespace {

constexpr uint32_t GPUSTAT = 0x1F801814u;
constexpr uint32_t TIMER1_VALUE = 0x1F801110u;
constexpr uint32_t VAR_PAGE = 0x80090000u;
constexpr uint32_t MAX_SITES = 48;
// A jump must be 65 to 1200000 cycles long; outside that range the clock is left alone.
constexpr uint32_t MIN_HORIZON = 65;
constexpr uint32_t MAX_HORIZON = 1200000;

struct Config {
    uint32_t routine, counter, gpustat_ptr, timer1_ptr, timer1_cache;
};
Config s_cfg{};
bool s_enabled = true, s_horizon_enabled = true, s_extra_horizon_enabled = true, s_horizon_any = false;
uint32_t s_sites[MAX_SITES], s_site_count = 0;
uint32_t s_extra_sites[MAX_SITES], s_extra_count = 0;

// A call that matches the routine adds one to calls and then one to either handled or a single
// fallback counter, so handled and the three fallbacks sum to calls.
struct Stats {
    uint64_t calls, handled, fallback_mode, fallback_diagnostic, fallback_layout;
    uint64_t horizon_hits, horizon_cycles, extra_hits, extra_cycles;
};
Stats s_stats{};

bool listed(const uint32_t* sites, uint32_t n, uint32_t pc)
{
    for (uint32_t i = 0; i < n; ++i)
        if (sites[i] == pc) return true;
    return false;
}

// Zero, a duplicate and a site that finds the table full are dropped silently.
void add_site(uint32_t* sites, uint32_t* n, uint32_t pc)
{
    if (!pc || listed(sites, *n, pc) || *n >= MAX_SITES) return;
    sites[(*n)++] = pc;
}

constexpr uint32_t bit(uint32_t r) { return 1u << r; }

// Moves the clock ahead while a disc load runs, if the caller is a listed site or s_horizon_any is
// set. It runs before the replay, so the routine's own cost and reads come after the jump.
void horizon(CPUState* cpu)
{
    // Register 31 still holds the caller's return address here, so sites are matched by return
    // address, not by the address of the call.
    const uint32_t ra = cpu->gpr[31];
    const bool main_site = listed(s_sites, s_site_count, ra);
    const bool extra_site = s_extra_horizon_enabled && listed(s_extra_sites, s_extra_count, ra);
    if (!s_horizon_enabled || !g_cdrom_services.cdrom_load_in_progress()) return;
    if (!s_horizon_any && !main_site && !extra_site) return;
    uint32_t g = cycles_to_next_event();
    // With the next event at most 64 cycles away, the drive's own interrupt time is tried instead.
    // With g at 20 and the drive at 5000 the clock moves 5000, past the nearer event; with the
    // drive at 40, g stays 20 and nothing moves.
    if (g <= 64) {
        const PsxClockDevice* drive = psx_clock_device(psxclock::SLOT_CDROM);
        const uint32_t cd = drive && drive->cycles_to_irq ? drive->cycles_to_irq(0xFFFFFFFFu) : psxclock::NO_EVENT;
        if (cd >= MIN_HORIZON && cd != 0xFFFFFFFFu) g = cd;
    }
    if (g < MIN_HORIZON || g > MAX_HORIZON) return;
    psx_advance_cycles(g);
    // A site in both lists counts as a main one, and with s_horizon_any set every jump does.
    if (extra_site && !main_site && !s_horizon_any) {
        ++s_stats.extra_hits;
        s_stats.extra_cycles += g;
    } else {
        ++s_stats.horizon_hits;
        s_stats.horizon_cycles += g;
    }
}

// The guest PC is recorded first, so it is already in place while write_word runs.
void store(CPUState* cpu, uint32_t addr, uint32_t value, uint32_t pc)
{
    g_debug_last_store_pc = pc;
    cpu->write_word(addr, value);
}

}  // namespace

extern "C" {

void psx_vsync_query_hle_configure(uint32_t routine_pc, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr)
{
    s_cfg = {routine_pc, counter_addr, gpustat_ptr_addr, timer1_ptr_addr, timer1_cache_addr};
}

void psx_vsync_query_hle_reset(void)
{
    s_cfg = {};
    s_enabled = s_horizon_enabled = s_extra_horizon_enabled = true;
    s_horizon_any = false;
    s_site_count = s_extra_count = 0;
    s_stats = {};
}

int32_t psx_vsync_query_hle_try(CPUState* cpu, uint32_t pc)
{
    const uint32_t e = s_cfg.routine;
    if (!e || pc != e) return 0;
    ++s_stats.calls;
    // Only an argument of -1 in register 4 is replayed; any other value is left to the guest
    // routine.
    if (!s_enabled || cpu->gpr[4] != 0xFFFFFFFFu) {
        ++s_stats.fallback_mode;
        return 0;
    }
    if (exec_precise_mode()) {
        ++s_stats.fallback_diagnostic;
        return 0;
    }
    // Both pointer variables must hold these register addresses, because the replay reads GPUSTAT
    // and TIMER1_VALUE directly instead of following the loaded pointers.
    if (cpu->read_word(s_cfg.gpustat_ptr) != GPUSTAT || cpu->read_word(s_cfg.timer1_ptr) != TIMER1_VALUE) {
        ++s_stats.fallback_layout;
        return 0;
    }
    ++s_stats.handled;
    // No fallback follows this point, so a refused call never jumps the clock.
    horizon(cpu);

    uint32_t* r = cpu->gpr;
    // From here the routine is charged instruction by instruction: a fetch opens each 16-byte
    // group of code, and each step or timed load stands for one instruction, its mask naming
    // registers that instruction uses. Changing their order or number changes guest timing.
    psx_icache_fetch(cpu, e);
    psx_cyc_step(cpu, bit(2));
    r[2] = VAR_PAGE;
    r[2] = psx_cyc_load_word(cpu, s_cfg.gpustat_ptr, 2, bit(2));
    psx_cyc_step(cpu, bit(3));
    r[3] = VAR_PAGE;
    r[3] = psx_cyc_load_word(cpu, s_cfg.timer1_ptr, 3, bit(3));

    psx_icache_fetch(cpu, e + 16);
    psx_cyc_step(cpu, bit(29));
    // The 32-byte frame is really written to the guest stack, because the epilogue below loads
    // registers 31, 17 and 16 back from it.
    r[29] -= 32;
    psx_cyc_step(cpu, bit(29) | bit(31));
    store(cpu, r[29] + 24, r[31], e + 20);
    psx_cyc_step(cpu, bit(17) | bit(29));
    store(cpu, r[29] + 20, r[17], e + 24);
    psx_cyc_step(cpu, bit(16) | bit(29));
    store(cpu, r[29] + 16, r[16], e + 28);

    psx_icache_fetch(cpu, e + 32);
    // The status and timer reads go through the bus as the routine's own
    // loads do (they bring the devices up to date); their values are not kept.
    psx_cyc_load_word(cpu, GPUSTAT, 16, bit(2));
    r[16] = 0;
    psx_cyc_load_word(cpu, TIMER1_VALUE, 2, bit(3));
    // This zero does not reach the caller: register 2 is loaded again with the counter, and
    // register 17, derived from it, is restored from the stack.
    r[2] = 0;
    psx_cyc_step(cpu, bit(3));
    r[3] = VAR_PAGE;
    r[3] = psx_cyc_load_word(cpu, s_cfg.timer1_cache, 3, bit(3));

    psx_icache_fetch(cpu, e + 48);
    psx_cyc_step(cpu, 0);
    psx_cyc_step(cpu, bit(2) | bit(3));
    r[2] -= r[3];
    psx_cyc_step(cpu, bit(4));
    psx_cyc_step(cpu, bit(2) | bit(17));
    r[17] = r[2] & 0xFFFF;

    psx_check_interrupts_at(cpu, e + 64);
    psx_icache_fetch(cpu, e + 64);
    psx_cyc_step(cpu, bit(2));
    r[2] = VAR_PAGE;
    // This is the query's result; nothing later in the replay writes register 2.
    r[2] = psx_cyc_load_word(cpu, s_cfg.counter, 2, bit(2));
    psx_cyc_step(cpu, 0);
    psx_cyc_step(cpu, 0);

    // The replay passes from the group at e + 64 straight to the epilogue at e + 304; the code
    // between is neither run nor charged.
    psx_check_interrupts_at(cpu, e + 304);
    psx_icache_fetch(cpu, e + 304);
    r[31] = psx_cyc_load_word(cpu, r[29] + 24, 31, bit(29));
    r[17] = psx_cyc_load_word(cpu, r[29] + 20, 17, bit(29));
    r[16] = psx_cyc_load_word(cpu, r[29] + 16, 16, bit(29));
    psx_cyc_step(cpu, bit(29));
    r[29] += 32;

    psx_icache_fetch(cpu, e + 320);
    psx_cyc_step(cpu, bit(31));
    psx_cyc_step(cpu, 0);
    // The return address is the PC for this last check, since the whole routine has been charged
    // by now.
    psx_check_interrupts_at(cpu, r[31]);
    cpu->pc = r[31];
    r[0] = 0;
    return 1;
}

void psx_vsync_query_hle_set_enabled(int32_t on) { s_enabled = on != 0; }
void psx_vsync_query_hle_set_horizon_enabled(int32_t on) { s_horizon_enabled = on != 0; }
void psx_vsync_query_hle_set_extra_horizon_enabled(int32_t on) { s_extra_horizon_enabled = on != 0; }
void psx_vsync_query_hle_set_horizon_any(int32_t on) { s_horizon_any = on != 0; }
void psx_vsync_query_hle_add_event_horizon_site(uint32_t pc) { add_site(s_sites, &s_site_count, pc); }
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t pc) { add_site(s_extra_sites, &s_extra_count, pc); }

// Writes a bare list of JSON members without braces, for the caller to enclose. Output that does
// not fit is cut and size - 1 is returned, so a 16-byte buffer yields 15; a null buffer or a size
// of 0 or less yields 0.
int32_t psx_vsync_query_hle_stats_json(char* buffer, int32_t size)
{
    if (!buffer || size <= 0) return 0;
    const int n = std::snprintf(
        buffer, size,
        "\"enabled\":%d,\"horizon_enabled\":%d,\"extra_horizon_enabled\":%d,\"horizon_any\":%d,"
        "\"calls\":%llu,\"handled\":%llu,\"fallback_mode\":%llu,\"fallback_diagnostic\":%llu,"
        "\"fallback_layout\":%llu,\"horizon_sites\":%u,\"horizon_hits\":%llu,\"horizon_cycles\":%llu,"
        "\"extra_horizon_sites\":%u,\"extra_horizon_hits\":%llu,\"extra_horizon_cycles\":%llu",
        s_enabled, s_horizon_enabled, s_extra_horizon_enabled, s_horizon_any, (unsigned long long)s_stats.calls,
        (unsigned long long)s_stats.handled, (unsigned long long)s_stats.fallback_mode,
        (unsigned long long)s_stats.fallback_diagnostic, (unsigned long long)s_stats.fallback_layout, s_site_count,
        (unsigned long long)s_stats.horizon_hits, (unsigned long long)s_stats.horizon_cycles, s_extra_count,
        (unsigned long long)s_stats.extra_hits, (unsigned long long)s_stats.extra_cycles);
    return n < size ? n : size - 1;
}

// Sums main and extra jumps; either pointer may be null.
void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles)
{
    if (hits) *hits = s_stats.horizon_hits + s_stats.extra_hits;
    if (cycles) *cycles = s_stats.horizon_cycles + s_stats.extra_cycles;
}

}  // extern "C"
