/*
 * Turns running machine totals into per-VBlank differences and writes them to standard error.
 * Arming takes a first reading and a budget of steps; each step reads again, subtracts the
 * previous reading, updates the stall record, prints if the step is of interest and keeps its
 * reading for the next one. All state lives in the single record s, so arming again discards a run
 * in progress.
 */
#include "present/post_load_probe.h"

#include <cstdio>
#include <cstdlib>

#include "platform/platform.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/memory.h"
#include "runtime/cpu/exec_state.h"
#include "runtime/cpu/guest_dispatch.h"
#include "runtime/cpu/guest_scheduler.h"
#include "runtime/cpu/idle_skip.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/cpu/vsync_query_skip.h"
#include "runtime/devices/cdrom/cdrom.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_diagnostics.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/render/opengl/gl_renderer.h"

namespace {

constexpr int kProbeSteps = 300;

// Counters shown as differences to the previous step.
struct Baselines {
    // The fields hold raw totals; subtraction happens when a line is printed. The six chk entries
    // appear there as e, fsr, fn, mid, eval and irq, in that order.
    uint64_t vb_raise, vb_deliver, vb_ack, chk[6], dirty_blks, dirty_insns, dirty_pump, stores, idle_n, idle_cyc, hz_hits, hz_cyc, cyc, svc;
};

struct Probe {
    // -1 means the environment has not been read yet.
    int enabled = -1;
    int left = 0;
    int i = 0;
    uint64_t gp0_prev = 0;
    uint64_t skip_tot = 0, swap_tot = 0, dirty_tot = 0, gp0_tot = 0;
    Baselines base{};
    uint64_t host_t0 = 0;
    int stall_run = 0;
    bool in_stall = false;
    ProbePcList stall_pcs{}, live_pcs{};
};
Probe s;

Baselines read_counters()
{
    Baselines b{};
    b.vb_raise = g_vblank_raise_count;
    b.vb_ack = g_vblank_ack_count;
    b.vb_deliver = g_vblank_deliver_count;
    psx_interrupt_check_path_diag(&b.chk[0], &b.chk[1], &b.chk[2], &b.chk[3], &b.chk[4], &b.chk[5]);
    b.dirty_blks = g_dirty_ram_blocks_run;
    b.dirty_insns = g_dirty_ram_insns_run;
    b.dirty_pump = g_dirty_pump_count;
    b.stores = g_guest_store_count;
    b.idle_n = g_idle_skip_count;
    b.idle_cyc = g_idle_skip_cycles;
    psx_vsync_query_hle_horizon_totals(&b.hz_hits, &b.hz_cyc);
    b.cyc = psx_cycle_count;
    b.svc = g_plp_svc_calls;
    return b;
}

// Only a value starting with '1' enables the probe. The answer is kept, so a later change of the
// variable has no effect until post_load_probe_reset.
bool probe_enabled()
{
    if (s.enabled < 0) {
        const char* v = std::getenv("PSX_POST_LOAD_PROBE");
        s.enabled = v && v[0] == '1' ? 1 : 0;
    }
    return s.enabled == 1;
}

// Prints each address with its count, or nothing at all for an empty list.
void print_list(const char* tag, const char* word, const ProbePcList& list)
{
    if (!list.used) return;
    std::fprintf(stderr, "post_load_probe %s (%s):", tag, word);
    for (int k = 0; k < list.used; ++k) std::fprintf(stderr, " 0x%08X\u00d7%u", list.pc[k], list.n[k]);
    std::fputc('\n', stderr);
}

// Both lists are emptied with the flag, so that the next stall does not inherit addresses from
// this one.
void clear_stall()
{
    s.in_stall = false;
    s.stall_run = 0;
    s.stall_pcs = ProbePcList{};
    s.live_pcs = ProbePcList{};
}

}  // namespace

// Addresses keep their order of first appearance. Once eight are held, a new address is dropped
// while known ones go on counting; a count stops at its maximum instead of wrapping to 0.
void probe_pc_note(ProbePcList* list, uint32_t pc)
{
    for (int k = 0; k < list->used; ++k) {
        if (list->pc[k] != pc) continue;
        if (list->n[k] != 0xFFFFFFFFu) ++list->n[k];
        return;
    }
    if (list->used >= 8) return;
    list->pc[list->used] = pc;
    list->n[list->used] = 1;
    ++list->used;
}

void post_load_probe_arm(void)
{
    // A load with the probe disabled also ends any run in progress and switches the cycle
    // diagnostics off.
    if (!probe_enabled()) {
        s.left = 0;
        g_plp_cycle_diag = 0;
        return;
    }
    g_plp_cycle_diag = 1;
    // Must be cleared before read_counters below: a baseline taken from the old total would make
    // the first unsigned difference wrap to a huge number.
    g_plp_svc_calls = 0;
    s.left = kProbeSteps;
    s.i = 0;
    s.gp0_prev = gpu_get_gp0_count();
    s.skip_tot = s.swap_tot = s.dirty_tot = s.gp0_tot = 0;
    s.base = read_counters();
    s.host_t0 = platform::performance_counter();
    clear_stall();
    gl_renderer_present_probe_reset();
    std::fprintf(stderr, "savestate: post_load_probe armed (300 vblanks; PSX_POST_LOAD_PROBE=1; live_pc/ci/adv diag on)\n");
}

int post_load_probe_left(void) { return s.left; }

void post_load_probe_step(int turbo, int reached)
{
    if (s.left <= 0) return;
    // Steps are numbered from 1, and the budget drops to 0 during the last step, so that same call
    // prints the summary.
    ++s.i;
    --s.left;
    uint64_t skipped = 0, swaps = 0, marks = 0;
    int32_t forced = 0;
    gl_renderer_present_probe_take(&skipped, &swaps, &marks, &forced);
    s.skip_tot += skipped;
    s.swap_tot += swaps;
    s.dirty_tot += marks;
    const uint64_t gp0_now = gpu_get_gp0_count();
    const uint64_t gp0 = gp0_now - s.gp0_prev;
    s.gp0_prev = gp0_now;
    s.gp0_tot += gp0;
    const Baselines now = read_counters();
    // A reference to the stored reading, not a copy: s.base must stay untouched until the line
    // below has been printed.
    const Baselines& b = s.base;

    uint32_t tcb = 0, sr = 0, cause = 0, ra = 0, live = 0, gp9f8 = 0, gpa48 = 0;
    // Without a CPU these values stay 0 and are printed as such.
    if (CPUState* cpu = debug_cpu_ptr) {
        tcb = psx_sched_current_tcb(cpu);
        sr = cpu->cop0[cop0::SR];
        cause = cpu->cop0[cop0::CAUSE];
        // Register 31 is the MIPS return address; register 28, used below, is the global pointer.
        ra = cpu->gpr[31];
        live = cpu->pc;
        if (cpu->read_word) {
            gp9f8 = cpu->read_word(cpu->gpr[28] + 0x9F8);
            gpa48 = cpu->read_word(cpu->gpr[28] + 0xA48);
        }
    }
    const uint64_t pc_now = platform::performance_counter();
    const uint64_t freq = platform::performance_frequency();
    // Host time since the previous step, or since arming for the first one.
    const double host_ms = freq ? double(pc_now - s.host_t0) * 1000.0 / double(freq) : 0.0;
    s.host_t0 = pc_now;

    GpuDisplayInfo d{};
    gpu_get_display_info(&d);
    // An empty display area is not queried and reports 0.
    const int rect_dirty = d.width && d.height ? gl_renderer_present_rect_dirty(d.display_x, d.display_y, d.width, d.height) : 0;
    const uint32_t irq_pc = psx_last_irq_check_pc(), resume = psx_compiled_irq_resume_pc();
    uint32_t in_exception = 0, cooldown = 0;
    psx_get_freeze_diag(nullptr, nullptr, &in_exception, &cooldown, nullptr, nullptr);
    const uint32_t func = g_debug_current_func_addr;

    // No GPU command since the last step makes this VBlank part of a stall.
    if (gp0 == 0) {
        ++s.stall_run;
        s.in_stall = true;
        // The last interrupt check's address is preferred, with the resume address standing in
        // when it is 0. If the function address noted next is the same, that entry gains two
        // counts for one VBlank.
        const uint32_t where = irq_pc ? irq_pc : resume;
        if (where) probe_pc_note(&s.stall_pcs, where);
        if (func) probe_pc_note(&s.stall_pcs, func);
        if (live) probe_pc_note(&s.live_pcs, live);
    } else if (s.in_stall) {
        std::fprintf(stderr,
                     "post_load_probe STALL_END at #%d after %d vblanks (irq_pc=0x%08X resume=0x%08X func=0x%08X "
                     "live=0x%08X ra=0x%08X unit=%d disp=%d)\n",
                     s.i, s.stall_run, irq_pc, resume, func, live, ra, 0, g_psx_dispatch_depth);
        print_list("stall_pcs", "end", s.stall_pcs);
        print_list("live_pcs", "end", s.live_pcs);
        clear_stall();
    }

    // Every stalled step is printed, besides the first 32, each fifteenth and the last. With
    // commands arriving, step 33 is silent and step 45 prints.
    if (gp0 == 0 || s.i <= 32 || s.i % 15 == 0 || s.left == 0) {
        using ull = unsigned long long;
        // Arguments match the format by position, so a field must be added or removed in both. The
        // casts give %llu its exact type whatever uint64_t is. The iec and im2 values are bits 0
        // and 10 of the status register.
        std::fprintf(
            stderr,
            "post_load_probe #%d: live=0x%08X ra=0x%08X irq_pc=0x%08X resume=0x%08X func=0x%08X store=0x%08X "
            "idle=0x%08X unit=%d disp=%d turbo=%d reached=%d swap=%llu skip=%llu dirty_marks=%llu force=%d "
            "rect_dirty=%d fb=%ux%u@(%u,%u) dis=%d d24=%d gp0=%llu cd(pend=%d cmd=0x%02X dly=%d read=%d rdly=%d "
            "xa=%d wait=%d boost=%d) exc=%d cool=%d istat=0x%X imask=0x%X vb(r=%llu d=%llu a=%llu) tcb=0x%08X "
            "gp9f8=%d gpA48=%d dirty_blks=%llu dins=%llu dpump=%llu stores=%llu sr=0x%08X iec=%d im2=%d "
            "cause=0x%08X cyc=%llu host_ms=%.2f chk(e=%llu fsr=%llu fn=%llu mid=%llu eval=%llu irq=%llu) "
            "ci(unit=%llu supp=%llu none=%llu sr=%llu deliv=%llu enter=%llu) adv(n=%llu sum=%llu max=%u "
            "svc=%llu) idle_skip(n=%llu cyc=%llu) hz(n=%llu cyc=%llu)\n",
            s.i, live, ra, irq_pc, resume, func, g_debug_last_store_pc, g_idle_skip_last_pc, 0, g_psx_dispatch_depth,
            turbo, reached, ull(swaps), ull(skipped), ull(marks), forced, rect_dirty, unsigned(d.width),
            unsigned(d.height), unsigned(d.display_x), unsigned(d.display_y), d.disabled ? 1 : 0, d.depth24 ? 1 : 0,
            ull(gp0), 0, 0, 0, 0, 0, cdrom_xa_stream_active() ? 1 : 0, cdrom_savestate_cd_wait_active() ? 1 : 0,
            cdrom_savestate_boost_vblanks_remaining(), int(in_exception), int(cooldown), interrupts_get_stat(),
            interrupts_get_mask(), ull(now.vb_raise - b.vb_raise), ull(now.vb_deliver - b.vb_deliver),
            ull(now.vb_ack - b.vb_ack), tcb, int(gp9f8), int(gpa48),
            ull(now.dirty_blks - b.dirty_blks), ull(now.dirty_insns - b.dirty_insns),
            ull(now.dirty_pump - b.dirty_pump), ull(now.stores - b.stores), sr, int(sr & 1u), int(sr >> 10 & 1u),
            cause, ull(now.cyc - b.cyc), host_ms, ull(now.chk[0] - b.chk[0]), ull(now.chk[1] - b.chk[1]),
            ull(now.chk[2] - b.chk[2]), ull(now.chk[3] - b.chk[3]), ull(now.chk[4] - b.chk[4]),
            ull(now.chk[5] - b.chk[5]), 0ull, 0ull, 0ull, 0ull, 0ull,
            0ull, 0ull, 0ull, 0u, ull(now.svc - b.svc), ull(now.idle_n - b.idle_n), ull(now.idle_cyc - b.idle_cyc),
            ull(now.hz_hits - b.hz_hits), ull(now.hz_cyc - b.hz_cyc));
    }
    // Moved on even when nothing was printed, so a line after silent steps covers its own VBlank
    // only; the silent ones show up just in the totals.
    s.base = now;

    if (s.left == 0) {
        // A stall still open when the budget runs out never reaches STALL_END, so its lists are
        // printed here under their own label.
        if (s.in_stall) {
            print_list("stall_pcs", "done-still-stalled", s.stall_pcs);
            print_list("live_pcs", "done-still-stalled", s.live_pcs);
        }
        g_plp_cycle_diag = 0;
        std::fprintf(stderr, "post_load_probe DONE: n=%d swap_tot=%llu skip_tot=%llu dirty_tot=%llu gp0_tot=%llu\n", s.i,
                     (unsigned long long)s.swap_tot, (unsigned long long)s.skip_tot, (unsigned long long)s.dirty_tot,
                     (unsigned long long)s.gp0_tot);
    }
}

void post_load_probe_reset(void)
{
    // The fresh record also puts enabled back to -1, so the next arm reads the environment again.
    s = Probe{};
    g_plp_cycle_diag = 0;
}
