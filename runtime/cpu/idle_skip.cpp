// Idle skip: recognises a wait loop by its repeating signature at an
// interrupt check point and commits whole iterations up to the next event.
#include "runtime/cpu/idle_skip.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/cpu_state.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/hw/dma.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/video_timing.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mmio.h"
#include "runtime/bus/io_regs.h"
#include "runtime/bus/lockstep.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/timers.h"
#include "runtime/hw/video_timing.h"

extern "C" {
int32_t g_idle_skip_enabled = -1;
int32_t g_idle_skip_ext = -1;
uint32_t g_idle_note_suppress = 0;
uint64_t g_idle_skip_count = 0;
uint64_t g_idle_skip_cycles = 0;
uint32_t g_idle_skip_last_pc = 0;
uint32_t g_idle_skip_last_quantum = 0;
uint32_t g_idle_rest_pc = 0;
uint32_t g_idle_rest_checks = 0;
}

namespace {

constexpr int32_t NO_PROGRESS = -2;
constexpr int32_t NO_REGISTER_CHANGE = -1;
constexpr uint32_t MAX_QUANTUM = 32768;
constexpr uint64_t MAX_SKIP_CYCLES = 1200000;
constexpr uint32_t MAX_EDGES = 8;
constexpr uint32_t STREAK_CAP = 999999;
// Checks a busy loop's head sits out before it is looked at again: a loop
// that turns idle later is found that many passes late.
constexpr uint32_t REST_CHECKS = 64;

uint32_t s_idle_sites[16];
int32_t s_idle_site_count = 0;
uint32_t s_idle_audited_only = 0;
PsxIdleHostWriter s_idle_host_write = nullptr;
uint32_t s_dummy_track = 0;
const uint32_t kNoAddr = 0xFFFFFFFFu, kNoVal = 0;
uint32_t* s_track = &s_dummy_track;
const uint32_t* s_last_addr = &kNoAddr;
const uint32_t* s_last_val = &kNoVal;
bool s_real_tracker = false;

uint32_t s_idle_pc = 0;
bool s_idle_have_snap = false;
uint32_t s_idle_gpr[32];
uint32_t s_idle_hi = 0, s_idle_lo = 0;
uint32_t s_idle_edges = 0, s_idle_iter_edges = 0;
uint64_t s_idle_last_cycle = 0, s_idle_last_stores = 0, s_idle_last_mmio = 0, s_idle_last_irqs = 0;
int64_t s_idle_store_addr = -1;
uint32_t s_idle_store_val = 0;
uint32_t s_idle_quantum = 0;
int32_t s_idle_progress_reg = NO_PROGRESS;
int32_t s_idle_progress_delta = 0;
uint32_t s_idle_mem_progress = 0;
uint32_t s_idle_streak = 0;

bool env_first_is_1(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] == '1';
}

bool extended()
{
    if (g_idle_skip_ext < 0) g_idle_skip_ext = env_first_is_1("PSX_IDLE_SKIP_EXT");
    return g_idle_skip_ext;
}

bool listed(uint32_t pc)
{
    for (int32_t i = 0; i < s_idle_site_count; ++i)
        if (s_idle_sites[i] == pc) return true;
    return false;
}

void clear_signature()
{
    s_idle_streak = 0;
    s_idle_quantum = 0;
    s_idle_progress_reg = NO_PROGRESS;
    s_idle_progress_delta = 0;
    s_idle_mem_progress = 0;
}

void reset_observation()
{
    s_idle_pc = 0;
    s_idle_have_snap = false;
    s_idle_edges = 0;
    clear_signature();
}

// What was seen before the rest is stale after it: the first check after
// starts a new watch.
void rest(uint32_t pc)
{
    g_idle_rest_pc = pc;
    g_idle_rest_checks = REST_CHECKS;
    reset_observation();
}

void take_baselines()
{
    s_idle_last_cycle = psx_get_cycle_count();
    s_idle_last_stores = g_guest_store_count;
    s_idle_last_mmio = g_mmio_access_count;
    s_idle_last_irqs = g_irqctx_seq;
}


void snapshot(CPUState* cpu)
{
    std::memcpy(s_idle_gpr, cpu->gpr, sizeof s_idle_gpr);
    s_idle_hi = cpu->hi;
    s_idle_lo = cpu->lo;
}

// The counter baseline is taken with the snapshot, the first thing a candidate
// compares against: a loop that reads a device restarts here at every pass.
void new_candidate(uint32_t pc)
{
    s_idle_pc = pc;
    s_idle_have_snap = false;
    s_idle_store_addr = -1;
    s_idle_edges = 0;
    s_idle_last_stores = g_guest_store_count;
    s_idle_last_mmio = g_mmio_access_count;
    s_idle_last_irqs = g_irqctx_seq;
}

bool store_address_ok(uint32_t a)
{
    if (a & 3) return false;
    return (a & 0x1F800000u) == 0 || (a & 0x1FFFFC00u) == 0x1F800000u;
}

void try_skip(CPUState* cpu, uint32_t pc)
{
    const bool mem_progress = s_idle_mem_progress != 0;
    if (s_idle_iter_edges && !mem_progress) return;
    // Devices catch up lazily: their horizons count from where they last ran,
    // so bring them to now first. An interrupt that came in meanwhile ends the
    // wait before any skip.
    psx_devices_mmio_sync();
    if (interrupts_get_stat() & interrupts_get_mask()) return;
    const uint64_t h = devices_cycles_to_next_idle_event();
    const uint64_t q = s_idle_quantum;
    if (q >= h) return;
    uint64_t n = s_idle_iter_edges ? (h - 1) / q : (h + q - 1) / q;
    if (s_idle_progress_reg > 0) {
        const uint32_t v = cpu->gpr[s_idle_progress_reg];
        n = std::min<uint64_t>(n, v ? v - 1 : 0);
    }
    if (mem_progress) n = std::min<uint64_t>(n, s_idle_store_val >= 2 ? s_idle_store_val - 1 : 0);
    if (n == 0 || n * q > MAX_SKIP_CYCLES) return;
    if (s_idle_progress_reg > 0) cpu->gpr[s_idle_progress_reg] -= (uint32_t)n;
    if (mem_progress && s_idle_host_write) s_idle_host_write((uint32_t)s_idle_store_addr, s_idle_store_val - (uint32_t)n);
    ++g_idle_skip_count;
    g_idle_skip_cycles += n * q;
    g_idle_skip_last_pc = pc;
    g_idle_skip_last_quantum = (uint32_t)q;
    psx_advance_cycles((uint32_t)(n * q));
    s_idle_streak = 0;
    snapshot(cpu);
    take_baselines();
    if (mem_progress) s_idle_store_val -= (uint32_t)n;
    else s_idle_store_addr = -1;
}

}  // namespace

extern "C" {

int32_t psx_idle_skip_is_enabled(void)
{
    if (g_idle_skip_enabled < 0) g_idle_skip_enabled = env_first_is_1("PSX_IDLE_SKIP");
    return g_idle_skip_enabled;
}

void psx_idle_skip_set_host_writer(PsxIdleHostWriter fn) { s_idle_host_write = fn; }

void psx_idle_skip_set_store_tracker(uint32_t* track, uint32_t* last_addr, uint32_t* last_val)
{
    s_track = track ? track : &s_dummy_track;
    s_real_tracker = track != nullptr;
    if (last_addr && last_val) {
        s_last_addr = last_addr;
        s_last_val = last_val;
    } else {
        s_last_addr = &kNoAddr;
        s_last_val = &kNoVal;
    }
}

void psx_idle_skip_set_store_counter_sites(const uint32_t* sites, int32_t count)
{
    s_idle_site_count = 0;
    if (!sites || count < 0) return;
    for (int32_t i = 0; i < count && i < 16; ++i) s_idle_sites[s_idle_site_count++] = sites[i];
}

void psx_idle_skip_set_audited_only(int32_t on)
{
    s_idle_audited_only = on ? 1 : 0;
    reset_observation();
    if (on) *s_track = 0;
}

void psx_idle_skip_reset_observation(void)
{
    reset_observation();
    g_idle_rest_checks = 0;
    s_idle_store_addr = -1;
}

void psx_idle_skip_resync_after_restore(uint64_t cycle)
{
    reset_observation();
    if (s_idle_audited_only) *s_track = 0;
    s_idle_last_cycle = cycle;
}

uint32_t devices_cycles_to_next_idle_event(void)
{
    const uint32_t mask = interrupts_get_mask();
    // The VBlank ends most waits, so it counts whatever the mask says.
    uint32_t h = interrupts_cycles_to_vblank();
    // Every scheduled device that can raise an interrupt on an unmasked line;
    // of the DMA's, only those that reach the CPU.
    for (uint32_t slot = 0; slot < psxclock::SLOTS; ++slot) {
        if (slot == psxclock::SLOT_VIDEO || slot == psxclock::SLOT_SPU_SAMPLES) continue;
        const PsxClockDevice* device = psx_clock_device(slot);
        if (!device || !device->cycles_to_irq) continue;
        h = std::min(h, slot == psxclock::SLOT_DMA ? dma_cycles_to_deliverable_irq(mask) : device->cycles_to_irq(mask));
    }
    if (mask & io::irq_bit(io::IRQ_SPU)) h = std::min(h, psx_spu_sample_event_cycles_to_next());
    return h ? h : 1;
}

uint32_t psx_idle_cycles_to_next_observable_event(void) { return devices_cycles_to_next_idle_event(); }

int32_t psx_idle_skip_watches_every_check(void)
{
    return extended() && s_idle_host_write && s_real_tracker && s_idle_site_count > 0 ? 1 : 0;
}

void psx_idle_note_check(CPUState* cpu, uint32_t pc)
{
    if (g_idle_note_suppress || exec_lockstep_replay_active() || !psx_idle_skip_on() || psx_idle_resting(pc)) return;
    if (s_idle_audited_only && !listed(pc)) {
        reset_observation();
        *s_track = 0;
        return;
    }
    // A lockstep recording traces each pass's accesses: none may be skipped.
    if (!pc || psx_get_in_exception() || g_psx_call_bail || exec_precise_mode() ||
        g_ls_mode == lockstep::MODE_RECORD) {
        reset_observation();
        if (s_idle_audited_only) *s_track = 0;
        return;
    }
    const uint32_t p = s_idle_pc ? s_idle_pc : pc;
    const bool ext = extended() && s_idle_host_write && s_real_tracker;
    if (ext) *s_track = 1;
    const bool p_listed = ext && listed(p);
    const bool no_mmio = g_mmio_access_count == s_idle_last_mmio;

    if (p_listed && s_idle_pc && pc != s_idle_pc && s_idle_edges < MAX_EDGES && no_mmio) {
        ++s_idle_edges;
        return;
    }
    const uint64_t stores = g_guest_store_count - s_idle_last_stores;
    bool have_store = false;
    uint32_t store_addr = 0, store_val = 0;
    if (stores == 1 && p_listed && store_address_ok(*s_last_addr)) {
        have_store = true;
        store_addr = *s_last_addr;
        store_val = *s_last_val;
    } else if (stores != 0) {
        // The loop itself stored (no interrupt came between): it is working.
        if (pc == s_idle_pc && !p_listed && g_irqctx_seq == s_idle_last_irqs)
            rest(pc);
        else
            new_candidate(pc);
        return;
    }

    if (pc == s_idle_pc && s_idle_have_snap && no_mmio) {
        int32_t reg = NO_REGISTER_CHANGE;
        int changed = 0;
        for (int r = 1; r < 32; ++r) {
            if (cpu->gpr[r] == s_idle_gpr[r]) continue;
            ++changed;
            reg = cpu->gpr[r] == s_idle_gpr[r] - 1 ? r : NO_PROGRESS;
        }
        // Registers moving together (not one counting) mark a loop at work.
        const bool busy = changed > 1 || cpu->hi != s_idle_hi || cpu->lo != s_idle_lo;
        if (busy) reg = NO_PROGRESS;
        uint32_t mem = 0;
        bool sig_ok = true;
        if (!have_store) {
            if (s_idle_store_addr >= 0) reg = NO_PROGRESS;
        } else {
            if (s_idle_store_addr < 0 || (uint32_t)s_idle_store_addr != store_addr || store_val < 2 ||
                store_val + 1 != s_idle_store_val || (reg > 0 && cpu->gpr[reg] != store_val))
                sig_ok = false;
            else
                mem = 1;
        }
        const uint64_t q = (uint32_t)(psx_get_cycle_count() - s_idle_last_cycle);
        bool allowed = false;
        if (!sig_ok || reg == NO_PROGRESS || q < 1 || q > MAX_QUANTUM) {
            if (busy && !p_listed) {
                rest(pc);
                return;
            }
            clear_signature();
        } else if (s_idle_quantum == q && s_idle_progress_reg == reg && s_idle_progress_delta == (reg > 0 ? -1 : 0) &&
                   s_idle_mem_progress == mem && s_idle_iter_edges == s_idle_edges) {
            allowed = s_idle_streak >= 3;
            if (s_idle_streak <= STREAK_CAP) ++s_idle_streak;
        } else {
            s_idle_quantum = (uint32_t)q;
            s_idle_progress_reg = reg;
            s_idle_progress_delta = reg > 0 ? -1 : 0;
            s_idle_mem_progress = mem;
            s_idle_streak = 1;
        }
        s_idle_store_addr = have_store ? (int64_t)store_addr : -1;
        s_idle_store_val = store_val;
        s_idle_iter_edges = s_idle_edges;
        snapshot(cpu);
        take_baselines();
        s_idle_edges = 0;
        if (allowed) try_skip(cpu, pc);
        return;
    }
    if (pc == s_idle_pc && !s_idle_have_snap && no_mmio) {
        snapshot(cpu);
        s_idle_have_snap = true;
        s_idle_store_addr = have_store ? (int64_t)store_addr : -1;
        s_idle_store_val = store_val;
        s_idle_iter_edges = s_idle_edges;
        // The next pass counts its own edges, as every compared pass does.
        s_idle_edges = 0;
        clear_signature();
        take_baselines();
        return;
    }
    // A loop that reads a device at each pass is the wait-loop skip's.
    if (pc == s_idle_pc && !no_mmio && !p_listed && g_irqctx_seq == s_idle_last_irqs) {
        rest(pc);
        return;
    }
    new_candidate(pc);
}

}  // extern "C"
