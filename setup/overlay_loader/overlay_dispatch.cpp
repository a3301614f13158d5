// Overlay dispatch: finding a candidate for a guest PC, proving that RAM still
// holds the code it was compiled from, running it natively, and the entries
// native code calls back through (nested calls, interrupt checks, cycle
// charging, bad-entry reports). A miss is never an error: the caller
// interprets the PC.
#include <cstdlib>
#include <cstring>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/setup_services.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "setup/overlay_loader/overlay_loader_state.h"

using namespace overlay;
using namespace overlay::detail;

namespace {

constexpr uint32_t IRQ_CDROM = 1u << 2;
constexpr uint32_t SR_IEC = 1u << 0;
constexpr uint32_t SR_IM2 = 1u << 10;

void count_miss(uint32_t phys, int reason, uint32_t segment)
{
    ++g->stats.miss[phys < KERNEL_END ? 1 : 0][reason];
    if (segment != SEG_KSEG0) ++g->stats.segment_alias_interp;
}

bool valid_segment(uint32_t s) { return s == SEG_KUSEG || s == SEG_KSEG0 || s == SEG_KSEG1; }

bool lazy_miss_cached(uint32_t pc)
{
    const LoaderState::MissEntry& m = g->lazy_miss[(pc >> 2) & (LAZY_MISS_CACHE - 1)];
    return m.pc == pc && m.dirty_gen == g_dirty_ram_code_gen && m.watched_gen == g->lazy_watched_code_gen &&
           m.loader_gen == g->lazy_loader_gen;
}

void lazy_miss_store(uint32_t pc)
{
    g->lazy_miss[(pc >> 2) & (LAZY_MISS_CACHE - 1)] = {pc, g_dirty_ram_code_gen, g->lazy_watched_code_gen,
                                                         g->lazy_loader_gen};
}

void count_modtext_load(uint32_t phys)
{
    if (!clean_text_page(phys)) return;
    ++g->modtext_loads;
    const uint32_t page = phys >> 12;
    if (phys < RAM_WINDOW && g->modtext_page_loads[page] < 255) {
        if (++g->modtext_page_loads[page] == g->modtext_load_limit) ++g->modtext_load_bound;
    }
}

bool page_backed_off(uint32_t phys) { return phys < RAM_WINDOW && g->modtext_takeouts[phys >> 12] >= 32; }

// Valid candidates whose pages no store touched skip the CRC; anything else is
// hashed again and moves between valid and stale.
bool candidate_usable(Candidate& c)
{
    if (c.state == BLACKLISTED) return false;
    const uint32_t sum = pagegen_sum(c.starts, c.lengths, c.range_count);
    if (sum == c.validated_gen) {
        if (c.state == STALE) return false;
        ++g->stats.gen_fastpath;
        return true;
    }
    ++g->stats.rehashes;
    uint32_t crc = 0;
    const bool matches = range_crc(c.starts, c.lengths, c.range_count, &crc) && crc == c.crc &&
                         ranges_delay_slots_hashed(c.starts, c.lengths, c.range_count);
    g->last_crc = crc;
    c.validated_gen = sum;
    if (matches) {
        if (c.state == STALE) {
            ++g->stats.revalidations;
            c.state = VALID;
            ++g->stats.valid_count;
        }
        return true;
    }
    ++g->rehash_misses;
    if (c.state == VALID) {
        ++g->stats.invalidations;
        modtext_note_taken_out(c);
        --g->stats.valid_count;
    }
    c.state = STALE;
    ++g->stats.stale_blocked;
    return false;
}

// Native execution off, a blocked entry (either address) or a tier hold.
bool native_allowed(uint32_t phys, uint32_t entry)
{
    if (!g->native_exec) {
        if (tier_hold_active()) {
            tier_note(phys);
            tier_count_dispatch(true);
        }
        ++g->stats.would_run_native;
        return false;
    }
    const bool blocked = native_blocked(entry) || (phys != entry && native_blocked(phys));
    if (blocked) {
        ++g->stats.native_block_hits;
        ++g->stats.would_run_native;
        return false;
    }
    if (tier_hold_active()) {
        tier_note(phys);
        tier_count_dispatch(true);
        return false;
    }
    return true;
}

void count_hot(uint32_t entry)
{
    LoaderState::HotEntry& h = g->hot[((entry >> 2) * 177u) % HOT_SLOTS];
    if (h.entry == entry) {
        if (h.count != ~0u) ++h.count;
    } else {
        h = {entry, 1};
    }
}

int run_native(CPUState* cpu, int ci, uint32_t pc, uint32_t ring_addr)
{
    Candidate& c = g->cand[ci];
    const uint32_t slot = g->nring_pos;
    g->nring[slot] = {ring_addr, c.crc, s_frame_count, ++g->nring_seq, 0};
    g->nring_pos = (slot + 1) % NATIVE_RING;
    const uint32_t saved_inprogress = g->native_inprogress;
    g->native_inprogress = c.entry;
    if (g->stats.native_calls != ~0ull) ++g->stats.native_calls;
    if (g->hot_enabled) count_hot(c.entry);
    const bool recorded = g->active_depth < ACTIVE_STACK_DEPTH;
    if (recorded) g->active_stack[g->active_depth] = ci;
    ++g->active_depth;
    ++g->stats.disp_native;
    const bool kernel = (pc & PHYS_MASK) < KERNEL_END;
    if (kernel) ++g->disp_native_kernel;

    cpu->pc = pc;
    call_candidate(cpu, c);

    if (g->irq_post_pump && !g->in_shadow) {
        const uint64_t now = psx_get_cycle_count();
        bool due = true;
        if (g->irq_budget_cycles) {
            if (g->irq_last_check_cycle >= 0 && now - uint64_t(g->irq_last_check_cycle) < g->irq_budget_cycles) {
                ++g->irq_suppressed;
                due = false;
            } else {
                g->irq_last_check_cycle = int64_t(now);
            }
        }
        if (due) {
            if (cpu->pc)
                psx_check_interrupts_at(cpu, cpu->pc);
            else
                psx_check_interrupts(cpu);
        }
    }

    --g->active_depth;
    g->nring[slot].returned = 1;
    g->native_inprogress = saved_inprogress;
    if (g->bad_entry_flag) {
        g->bad_entry_flag = 0;
        if (g->stats.native_calls) --g->stats.native_calls;
        --g->stats.disp_native;
        if (kernel) --g->disp_native_kernel;
        return 0;
    }
    if (c.segment != SEG_KSEG0) ++g->stats.segment_native;
    return 1;
}

// Whether an interrupt check from native code may go ahead (the gates in order).
bool ci_gates_pass()
{
    if (g->unit_irq_defer && g_call_unit_depth > 0) {
        ++g->ci_skip[CI_UNIT];
        return false;
    }
    auto suppressed = [] {
        ++g->irq_suppressed;
        ++g->ci_skip[CI_SUPP];
        return false;
    };
    if (g->in_shadow) return suppressed();
    if (g->suppress_irq) {
        if (g->irq_ratelimit == 0) return suppressed();
        if (++g->irq_ratelimit_count % g->irq_ratelimit != 0) return suppressed();
    }
    const uint32_t stat = interrupts_get_stat(), mask = interrupts_get_mask();
    if (g->irq_suppress_cdrom_only && (stat & mask) == IRQ_CDROM) return suppressed();
    if (g->irq_budget_cycles) {
        const uint64_t now = psx_get_cycle_count();
        if (g->irq_last_check_cycle >= 0 && now - uint64_t(g->irq_last_check_cycle) < g->irq_budget_cycles)
            return suppressed();
        g->irq_last_check_cycle = int64_t(now);
    }
    if ((stat & mask) == 0) {
        ++g->ci_skip[CI_NONE];
        return false;
    }
    return true;
}

bool ci_cpu_gates_pass(CPUState* cpu)
{
    if ((cpu->cop0[cop0::SR] & (SR_IEC | SR_IM2)) != (SR_IEC | SR_IM2)) {
        ++g->ci_skip[CI_SR];
        return false;
    }
    if (!psx_interrupt_delivery_needed(cpu)) {
        ++g->ci_skip[CI_DELIV];
        return false;
    }
    ++g->ci_skip[CI_ENTER];
    return true;
}

template <typename Check>
void check_with_cdrom_deferral(Check check)
{
    const uint32_t stat = interrupts_get_stat();
    if (g->irq_defer_cdrom && (stat & IRQ_CDROM)) {
        interrupts_set_registers(stat & ~IRQ_CDROM, interrupts_get_mask());
        check();
        interrupts_set_registers(interrupts_get_stat() | IRQ_CDROM, interrupts_get_mask());
    } else {
        check();
    }
}


int exact_reason = MISS_NONE;
int range_path_reason = MISS_NONE;

// The exact path once a usable candidate is found: 1 ran natively (or was
// compared), 0 with exact_reason set.
int run_exact(CPUState* cpu, int ci, uint32_t pc)
{
    Candidate& c = g->cand[ci];
    const uint32_t phys = pc & PHYS_MASK;
    if (c.device_touch) {
        exact_reason = MISS_DEVICE_TOUCH;
        return 0;
    }
    if (shadow_applies(c, phys)) {
        if (psx_get_in_exception()) {
            ++g->diffgate_interp;
            exact_reason = MISS_IN_EXCEPTION;
            return 0;
        }
        return shadow_compare(cpu, ci, pc);
    }
    if (!native_allowed(phys, c.entry)) {
        exact_reason = MISS_NATIVE_OFF;
        return 0;
    }
    if (run_native(cpu, ci, pc, c.entry)) return 1;
    exact_reason = MISS_BAD_ENTRY;
    return 0;
}

int lowest_start_index(const Candidate& c)
{
    int lo = 0;
    for (int r = 1; r < c.range_count; ++r)
        if (c.starts[r] < c.starts[lo]) lo = r;
    return lo;
}

bool range_candidate_matches(Candidate& c, uint32_t segment, uint32_t phys)
{
    if (c.state == BLACKLISTED || c.segment != segment || c.range_count <= 0) return false;
    bool inside = false;
    for (int r = 0; r < c.range_count && !inside; ++r)
        inside = phys >= c.starts[r] && phys - c.starts[r] < c.lengths[r];
    if (!inside || c.starts[lowest_start_index(c)] != c.entry) return false;
    if (c.entry < RAM_WINDOW && page_backed_off(c.entry) && clean_text_page(c.entry)) return false;
    return candidate_usable(c);
}

int32_t find_by_range(uint32_t segment, uint32_t phys)
{
    if (!g->active || phys > RAM_WINDOW - 1) return -1;
    const uint32_t key = segment | phys;
    LoaderState::RangeCacheEntry& e = g->range_cache[(key * 14769u) % RANGE_CACHE];
    if (e.generation == g->range_generation && e.cand >= 0 && e.key == key &&
        range_candidate_matches(g->cand[e.cand], segment, phys))
        return e.cand;
    int32_t best = -1;
    auto consider = [&](int32_t ci) {
        Candidate& c = g->cand[ci];
        if (!range_candidate_matches(c, segment, phys)) return;
        if (best < 0 || c.tier > g->cand[best].tier || (c.tier == g->cand[best].tier && ci > best)) best = ci;
    };
    if (g->range_index_overflow) {
        for (int ci = 0; ci < g->cand_n; ++ci) consider(ci);
    } else {
        for (int32_t l = g->range_page_head[phys >> 12]; l >= 0; l = g->range_links[l].next)
            consider(g->range_links[l].item);
    }
    e = {key, g->range_generation, best};
    return best;
}

// Continuation mode: run the function whose ranges hold the PC. -1 when no
// range candidate exists (the miss stays with the caller), 1 ran, 0 with
// range_path_reason set.
int range_path(CPUState* cpu, uint32_t pc, bool& stale_seen)
{
    const uint32_t phys = pc & PHYS_MASK, segment = pc & SEG_MASK;
    const int32_t ci = find_by_range(segment, phys);
    const bool probed = g->probe_armed && g->probe.pc == phys;
    LoaderState::CpsProbe& probe = g->probe;
    if (probed) {
        ++probe.count;
        probe.cand = ci;
        probe.found = ci >= 0 ? g->cand[ci].entry : 0;
        probe.range_count = ci >= 0 ? g->cand[ci].range_count : -1;
        probe.matched = ci >= 0 ? 1 : 0;
        int in_range = 0;
        for (int i = 0; i < g->cand_n; ++i) {
            const Candidate& c = g->cand[i];
            for (int r = 0; r < c.range_count; ++r)
                if (phys >= c.starts[r] && phys - c.starts[r] < c.lengths[r]) {
                    ++in_range;
                    break;
                }
        }
        probe.in_range = in_range;
    }
    auto outcome = [&](int value, int reason) {
        if (probed) probe.outcome = value;
        range_path_reason = reason;
        return 0;
    };
    if (ci < 0) {
        if (probed) probe.outcome = 0;
        return -1;
    }
    Candidate& c = g->cand[ci];
    if (!candidate_usable(c)) {
        stale_seen = true;
        if (probed) probe.outcome = 0;
        return -1;
    }
    if (c.device_touch) return outcome(MISS_DEVICE_TOUCH, MISS_DEVICE_TOUCH);
    if (!(g->in_shadow && g->shadow_cand == ci)) {
        if (shadow_applies(c, phys)) {
            ++g->diffgate_interp;
            return outcome(MISS_IN_EXCEPTION, MISS_IN_EXCEPTION);
        }
        if (!native_allowed(phys, c.entry)) return outcome(MISS_NATIVE_OFF, MISS_NATIVE_OFF);
    }
    if (run_native(cpu, ci, pc, pc)) {
        if (probed) probe.outcome = 1;
        return 1;
    }
    return outcome(MISS_BAD_ENTRY, MISS_BAD_ENTRY);
}

}  // namespace

namespace overlay::detail {

void call_candidate(CPUState* cpu, Candidate& c)
{
    const int32_t saved_phase = g_exec_phase;
    void (*saved_flush)(void) = g_overlay_flush_pending_cycles;
    if (saved_flush) saved_flush();
    g_overlay_flush_pending_cycles = c.owner < MAX_OWNERS ? g->dll_flush[c.owner] : nullptr;
    g_exec_phase = 2;
    c.native(cpu);
    if (g_overlay_flush_pending_cycles) g_overlay_flush_pending_cycles();
    g_overlay_flush_pending_cycles = saved_flush;
    g_exec_phase = saved_phase;
}

}  // namespace overlay::detail

extern "C" {


uint32_t g_call_unit_depth = 0;
uint32_t g_psx_cps_mode = 0;

int32_t overlay_loader_dispatch(CPUState* cpu, uint32_t pc)
{
    if (!g->active) return 0;
    const uint32_t phys = pc & PHYS_MASK, segment = pc & SEG_MASK;
    auto miss = [&](int reason) {
        count_miss(phys, reason, segment);
        return 0;
    };
    if (phys < RAM_WINDOW && phys >= KERNEL_END && page_backed_off(phys) && clean_text_page(phys))
        return miss(MISS_BACKED_OFF);
    if (tier_hold_active()) {
        tier_note(phys);
        tier_count_dispatch(true);
        return miss(MISS_NATIVE_OFF);
    }
    if (!valid_segment(segment)) return miss(MISS_NONE);
    const bool in_window = lazy_load_window_contains(pc);
    if (in_window && lazy_miss_cached(pc)) return miss(MISS_LAZY_CACHED);

    bool loaded = false, stale_seen = false;
    auto try_lazy = [&] {
        if (loaded || !in_window || !overlay_loads_allowed()) return false;
        if (!try_load_region(segment, phys)) return false;
        loaded = true;
        count_modtext_load(phys);
        return true;
    };
    for (;;) {
        int32_t head = entry_index_first(phys);
        while (head >= 0 && g->cand[head].segment != segment) head = g->cand[head].next;
        if (head < 0) {
            bool want_load = true;
            if (g_psx_cps_mode) {
                const int32_t rc = find_by_range(segment, phys);
                want_load = rc < 0 || (g->cand[rc].device_touch && lazy_manifest_exists(pc));
            }
            if (want_load && try_lazy()) continue;
            if (g_psx_cps_mode) {
                const int r = range_path(cpu, pc, stale_seen);
                if (r >= 0) return r ? 1 : miss(range_path_reason);
            }
            break;
        }
        for (int32_t ci = head; ci >= 0; ci = g->cand[ci].next) {
            Candidate& c = g->cand[ci];
            if (c.segment != segment) continue;
            if (!candidate_usable(c)) {
                if (c.state != BLACKLISTED) stale_seen = true;
                continue;
            }
            return run_exact(cpu, ci, pc) ? 1 : miss(exact_reason);
        }
        break;
    }
    // Final miss: one more chance to load a library for this PC.
    if (try_lazy()) {
        for (int32_t ci = entry_index_first(phys); ci >= 0; ci = g->cand[ci].next) {
            Candidate& c = g->cand[ci];
            if (c.segment != segment || !candidate_usable(c)) continue;
            return run_exact(cpu, ci, pc) ? 1 : miss(exact_reason);
        }
    }
    if (in_window) {
        lazy_miss_store(pc);
        return miss(stale_seen ? MISS_STALE_IN_WINDOW : MISS_NONE_IN_WINDOW);
    }
    if (phys < RAM_WINDOW && clean_text_page(phys) && !page_backed_off(phys) &&
        g->modtext_page_loads[phys >> 12] >= g->modtext_load_limit && lazy_manifest_exists(pc))
        return miss(MISS_LOAD_LIMIT);
    return miss(MISS_NONE);
}

int32_t overlay_loader_call_native(CPUState* cpu, uint32_t pc)
{
    if (!g->active || !g->native_exec || !valid_segment(pc & SEG_MASK)) return 0;
    const uint32_t phys = pc & PHYS_MASK;
    bool known = false;
    for (int32_t ci = entry_index_first(phys); ci >= 0 && !known; ci = g->cand[ci].next)
        known = g->cand[ci].segment == (pc & SEG_MASK);
    if (!known && !lazy_manifest_exists(pc)) return 0;
    const bool log = overlay_fp_enabled();
    OverlayRegsSnapshot before;
    if (log) overlay_regs_snap(&before, cpu);
    const bool unit = overlay_unit_defer_enabled();
    if (unit) ++g_call_unit_depth;
    const int32_t ran = overlay_loader_dispatch(cpu, pc);
    if (unit) --g_call_unit_depth;
    if (log && ran) overlay_fp_log(pc, &before, cpu, 1);
    return ran;
}

int32_t overlay_loader_is_candidate(uint32_t pc)
{
    const uint32_t phys = pc & PHYS_MASK;
    if (!g->active || (phys & 3) || phys >= RAM_WINDOW) return 0;
    return (g->exact_entry_bitmap[phys >> 7] >> ((phys >> 2) & 31)) & 1;
}

int overlay_loader_active_write_check(uint32_t address, uint32_t size)
{
    const uint32_t lo = address & PHYS_MASK, hi = lo + size;
    const int depth = g->active_depth < ACTIVE_STACK_DEPTH ? g->active_depth : ACTIVE_STACK_DEPTH;
    for (int level = 0; level < depth; ++level) {
        Candidate& c = g->cand[g->active_stack[level]];
        if (c.state == BLACKLISTED) continue;
        for (int r = 0; r < c.range_count; ++r) {
            if (lo < c.starts[r] + c.lengths[r] && c.starts[r] < hi) {
                if (c.state == VALID) --g->stats.valid_count;
                c.state = BLACKLISTED;
                ++g->stats.selfmod;
                g->last_store_pc = g_debug_last_store_pc;
                g->last_store_addr = address;
                g->last_store_size = size;
                record("blacklist self-mod entry 0x%08X (write 0x%08X)", c.entry, address);
                break;
            }
        }
    }
    return g->active_depth;
}

void overlay_loader_note_code_write(void)
{
    if (++g->lazy_watched_code_gen == 0) {
        std::memset(g->lazy_miss, 0, sizeof g->lazy_miss);
        g->lazy_watched_code_gen = 1;
    }
}

void overlay_loader_resync_validation_after_restore(void)
{
    for (int i = 0; i < g->cand_n; ++i) g->cand[i].validated_gen ^= 0x80000000u;
    for (int i = 0; i < g->lazy_man_n; ++i) g->lazy_man[i].validated_gen ^= 0x80000000u;
}

uint32_t overlay_loader_native_inprogress(void) { return g->native_inprogress; }

void overlay_loader_native_nesting(int32_t* depth, uint32_t* address)
{
    if (depth) *depth = g->active_depth;
    if (address) *address = g->native_inprogress;
}

void overlay_loader_set_native_nesting(int32_t depth, uint32_t address)
{
    if (depth >= 0 && depth <= ACTIVE_STACK_DEPTH) g->active_depth = depth;
    g->native_inprogress = address;
}

int32_t overlay_dispatch_call_probed(CPUState* cpu, uint32_t target, uint32_t return_address)
{
    dirty_ram_xprobe_call_note(cpu, target, return_address, 0);
    const int32_t phase = g_exec_phase;
    g_exec_phase = 3;
    psx_dispatch_call(cpu, target, return_address);
    g_exec_phase = phase;
    return dirty_ram_xprobe_call_note(cpu, target, return_address, 1);
}

void overlay_ci_wrapper(CPUState* cpu)
{
    if (!cpu || !ci_gates_pass() || !ci_cpu_gates_pass(cpu)) return;
    check_with_cdrom_deferral([&] { psx_check_interrupts(cpu); });
}

void overlay_ci_at_wrapper(CPUState* cpu, uint32_t resume_pc)
{
    if (!cpu || !ci_gates_pass() || !ci_cpu_gates_pass(cpu)) return;
    bool quiet = resume_pc == cpu->gpr[31];
    if (!quiet && g->active_depth > 0 && g->active_depth <= ACTIVE_STACK_DEPTH) {
        const Candidate& c = g->cand[g->active_stack[g->active_depth - 1]];
        const uint32_t phys = resume_pc & PHYS_MASK;
        if ((resume_pc & SEG_MASK) == c.segment)
            for (int r = 0; r < c.range_count && !quiet; ++r)
                quiet = phys >= c.starts[r] && phys - c.starts[r] < c.lengths[r];
    }
    if (quiet) ++g_idle_note_suppress;
    check_with_cdrom_deferral([&] { psx_check_interrupts_at(cpu, resume_pc); });
    if (quiet) --g_idle_note_suppress;
}

void overlay_cpu_charge(uint32_t cycles) { psx_advance_cycles(cycles); }

void psx_native_bad_entry(void*, int32_t owner, uint32_t pc)
{
    g->bad_entry_flag = 1;
    g->bad_entry_owner = owner;
    g->bad_entry_pc = pc;
    ++g->bad_entry_reports;
}

void overlay_loader_shadow_escape_fixup(uint64_t epoch)
{
    if (void (*flush)(void) = g_overlay_flush_pending_cycles) {
        g_overlay_flush_pending_cycles = nullptr;
        flush();
    }
    if (g->in_shadow && g->shadow_epoch >= epoch) shadow_cleanup_after_escape();
}

void overlay_loader_shadow_scheduler_escape_fixup(void)
{
    if (void (*flush)(void) = g_overlay_flush_pending_cycles) {
        g_overlay_flush_pending_cycles = nullptr;
        flush();
    }
    if (g->in_shadow) shadow_cleanup_after_escape();
}

int overlay_unit_defer_enabled(void)
{
    static const int enabled = [] {
        const char* v = std::getenv("PSX_OVERLAY_UNIT_DEFER");
        return (v && (*v == '0' || *v == 'n' || *v == 'N')) ? 0 : 1;
    }();
    return enabled;
}

}  // extern "C"
