// BIOS HLE: the event functions of the B0 table served on the host, the
// shell skip at boot, and a ring of every call the hook saw.
#include "runtime/hle/bios_hle.h"

#include "runtime/native/code_modules.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/native/fntrace.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/hw/load_timing.h"
#include "runtime/hw/video_timing.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/bus/memory.h"

extern "C" {
}

namespace {

constexpr uint32_t RING = 16384;
constexpr uint32_t EVCB_BYTES = 28;
// Sizes from here up are refused. The value is 28 * 4097, so the largest table served has 4096
// blocks.
constexpr uint32_t EVCB_TABLE_MAX = 0x1C01C;
constexpr uint32_t EVCB_TABLE_PTR = 0xA0000120u;
constexpr uint32_t EVCB_TABLE_SIZE = 0xA0000124u;
constexpr uint32_t PCB_PTR = 0xA0000108u;

// Status of an event block as serve_b0 moves it: opening gives DISABLED, function 0x0C gives
// ENABLED, delivery to an ENABLED block in MODE_READY gives READY, and a successful 0x0B test
// returns it to ENABLED.
enum EvStatus : uint32_t { EV_FREE = 0, EV_DISABLED = 0x1000, EV_ENABLED = 0x2000, EV_READY = 0x4000 };
enum EvMode : uint32_t { MODE_CALLBACK = 0x1000, MODE_READY = 0x2000 };
enum EvField : uint32_t { F_CLASS = 0, F_STATUS = 4, F_SPEC = 8, F_MODE = 12, F_HANDLER = 16 };
enum Route : uint8_t { ROUTE_BIOS = 0, ROUTE_SERVED = 1, ROUTE_SHELL = 2 };

bool s_kernel_calls = false;
bool s_boot_skip = false;
bool s_shell_skipped = false;
HleCallRecord s_ring[RING];
// Counts records, not calls: a call folded into an earlier record does not raise it.
uint64_t s_ring_count = 0;

uint32_t current_tcb(CPUState* cpu)
{
    const uint32_t pcb = cpu->read_word(PCB_PTR);
    if (!pcb || (pcb & 0x1FFFFFFF) >= memory_get_ram_bytes()) return 0;
    return cpu->read_word(pcb);
}

// Folds a call equal to one of the eight newest records into that record, so a polling loop raises
// repeat counts instead of pushing older history out. Cycle stamps are not compared, since they
// differ between repeats. ROUTE_BIOS records carry v0 = 0 because the BIOS has not run yet.
void hle_record(CPUState* cpu, uint32_t vec, uint32_t fn, uint8_t route, uint32_t v0)
{
    HleCallRecord r{};
    r.vec = vec;
    r.fn = fn;
    r.a0 = cpu->gpr[4];
    r.a1 = cpu->gpr[5];
    r.a2 = cpu->gpr[6];
    r.a3 = cpu->gpr[7];
    r.ra = cpu->gpr[31];
    r.v0 = v0;
    r.tcb = current_tcb(cpu);
    r.route = route;
    r.exc = (uint8_t)psx_get_in_exception();
    const uint64_t now = psx_get_cycle_count();
    for (uint64_t k = 0; k < 8 && k < s_ring_count; ++k) {
        HleCallRecord& o = s_ring[(s_ring_count - 1 - k) % RING];
        if (o.vec == r.vec && o.fn == r.fn && o.route == r.route && o.a0 == r.a0 && o.a1 == r.a1 && o.a2 == r.a2 &&
            o.a3 == r.a3 && o.ra == r.ra && o.v0 == r.v0 && o.tcb == r.tcb && o.exc == r.exc) {
            ++o.repeat;
            o.cycle_last = now;
            return;
        }
    }
    r.seq = s_ring_count;
    r.cycle = r.cycle_last = now;
    r.repeat = 1;
    s_ring[s_ring_count % RING] = r;
    ++s_ring_count;
}

// Returns false, before writing any guest register or memory, when the BIOS must take the call:
// kernel calls are off, the table is null or out of size, or fn has no case.
bool serve_b0(CPUState* cpu, uint32_t fn)
{
    const uint32_t table = cpu->read_word(EVCB_TABLE_PTR);
    const uint32_t size = cpu->read_word(EVCB_TABLE_SIZE);
    if (!s_kernel_calls || !table || size < EVCB_BYTES || size >= EVCB_TABLE_MAX) return false;
    const uint32_t n = size / EVCB_BYTES;
    const uint32_t a0 = cpu->gpr[4], a1 = cpu->gpr[5];
    auto block = [&](uint32_t i) { return table + i * EVCB_BYTES; };
    auto field = [&](uint32_t i, uint32_t f) { return cpu->read_word(block(i) + f); };
    auto set = [&](uint32_t i, uint32_t f, uint32_t v) { cpu->write_word(block(i) + f, v); };
    const uint32_t handle = a0 & 0xFFFF;
    uint32_t v0 = 0, cycles = 0;
    switch (fn) {
    case 0x07: {
        const uint32_t ret = psx_bios_image.deliver_event_ret;
        // The walk goes on after a match, as several blocks may share a class and spec. Fields are
        // read from guest memory each time, so later steps see what a handler changed.
        for (uint32_t i = 0; i < n; ++i) {
            if (field(i, F_STATUS) != EV_ENABLED || field(i, F_CLASS) != a0 || field(i, F_SPEC) != a1) continue;
            const uint32_t mode = field(i, F_MODE);
            if (mode == MODE_CALLBACK) {
                const uint32_t handler = field(i, F_HANDLER);
                if (handler && ret) {
                    // The handler returns through ra, so ra must hold ret while it runs. Without
                    // the restore, the guest caller would lose its own return address.
                    const uint32_t saved_ra = cpu->gpr[31];
                    const int32_t saved_phase = g_exec_phase;
                    cpu->gpr[31] = ret;
                    g_exec_phase = 3;
                    psx_dispatch_call(cpu, handler, ret);
                    g_exec_phase = saved_phase;
                    cpu->gpr[31] = saved_ra;
                }
            } else if (mode == MODE_READY) {
                set(i, F_STATUS, EV_READY);
            }
        }
        v0 = 0;
        cycles = 36 + 12 * n;
        break;
    }
    // Takes the first free block. With blocks 0 and 1 in use, i stops at 2: the handle is
    // 0xF1000002, whose low 16 bits give the index back to the later calls, and the charge is 40 +
    // 6 * 3 = 58 cycles. A full table returns 0xFFFFFFFF.
    case 0x08: {
        uint32_t i = 0;
        while (i < n && field(i, F_STATUS) != EV_FREE) ++i;
        if (i == n) {
            v0 = 0xFFFFFFFFu;
            cycles = 40 + 6 * n;
        } else {
            set(i, F_CLASS, a0);
            set(i, F_SPEC, a1);
            set(i, F_MODE, cpu->gpr[6]);
            set(i, F_HANDLER, cpu->gpr[7]);
            set(i, F_STATUS, EV_DISABLED);
            v0 = 0xF1000000u + i;
            cycles = 40 + 6 * (i + 1);
        }
        break;
    }
    case 0x09:
        set(handle, F_STATUS, EV_FREE);
        v0 = 1;
        cycles = 36;
        break;
    // Testing consumes the event: READY drops to ENABLED and gives 1, while another status stays
    // as it is and gives 0.
    case 0x0B:
        if (field(handle, F_STATUS) == EV_READY) {
            set(handle, F_STATUS, EV_ENABLED);
            v0 = 1;
        }
        cycles = 40;
        break;
    case 0x0C:
        // A free block stays free, though the call still returns 1. Enabling a READY block
        // discards its pending delivery.
        if (field(handle, F_STATUS)) set(handle, F_STATUS, EV_ENABLED);
        v0 = 1;
        cycles = 40;
        break;
    case 0x0D:
        if (field(handle, F_STATUS)) set(handle, F_STATUS, EV_DISABLED);
        v0 = 1;
        cycles = 40;
        break;
    default:
        return false;
    }
    cpu->gpr[2] = v0;
    psx_cpu_charge(cycles);
    // The charge alone leaves an attached local accumulator uncommitted. The flush adds it to the
    // counter, so device service that has come due can run before the guest goes on.
    psx_cyc_batch_flush();
    return true;
}

}  // namespace

extern "C" {

// Wanting kernel calls also asks for the boot skip unless keep_intro is set. boot_skip_wanted asks
// for it even then, and boot_skip_permitted at 0 overrules both. A wanted feature without its
// anchor is reported unavailable instead of enabled.
BiosHlePlan psx_bios_hle_plan(BiosHlePlanRequest q)
{
    const bool skip = q.boot_skip_permitted && ((q.kernel_calls_wanted && !q.keep_intro) || q.boot_skip_wanted);
    BiosHlePlan p{};
    p.enable_kernel_calls = q.kernel_calls_wanted && q.deliver_event_anchor;
    p.enable_boot_skip = skip && q.shell_entry_anchor;
    p.kernel_call_tier_unavailable = q.kernel_calls_wanted && !q.deliver_event_anchor;
    p.boot_skip_unavailable = skip && !q.shell_entry_anchor;
    return p;
}

void psx_bios_hle_configure(int32_t kernel_calls, int32_t boot_skip)
{
    s_kernel_calls = kernel_calls && psx_bios_image.deliver_event_ret;
    s_boot_skip = boot_skip && psx_bios_image.shell_entry_phys;
    s_shell_skipped = false;
    g_psx_bios_hle_hook = (kernel_calls || s_boot_skip) ? (void*)&bios_hle_dispatch : nullptr;
}

// A newly active BIOS starts without kernel-call or boot-skip emulation until the plan says so.
static void reset_on_activate(void) { psx_bios_hle_configure(0, 0); }
static const bool s_activate_hook_installed = (psx_bios_set_activate_hook(reset_on_activate), true);

int32_t psx_bios_hle_enabled(void) { return s_kernel_calls; }
int32_t psx_bios_hle_boot_skip_enabled(void) { return s_boot_skip; }
int32_t psx_bios_hle_boot_turbo_active(void) { return s_boot_skip && !fntrace_is_game_started(); }

const char* psx_bios_hle_backend_name(void)
{
    return s_kernel_calls ? "HLE (LLE fallback)" : "LLE (recompiled BIOS)";
}

int32_t bios_hle_dispatch(CPUState* cpu, uint32_t vector)
{
    if (vector == 0xA0 || vector == 0xC0) {
        hle_record(cpu, vector, cpu->gpr[9], ROUTE_BIOS, 0);
        return 0;
    }
    if (vector == 0xB0) {
        const uint32_t fn = cpu->gpr[9];
        if (fn == 0x0A || !serve_b0(cpu, fn)) {
            hle_record(cpu, vector, fn, ROUTE_BIOS, 0);
            return 0;
        }
        hle_record(cpu, vector, fn, ROUTE_SERVED, cpu->gpr[2]);
        return 1;
    }
    const uint32_t shell = psx_bios_image.shell_entry_phys;
    // The skip happens once per configure and only before the game starts; a later jump to the
    // same address is left to the BIOS.
    if (shell && vector == shell && s_boot_skip && !s_shell_skipped && !fntrace_is_game_started()) {
        s_shell_skipped = true;
        cpu->gpr[2] = 0;
        hle_record(cpu, shell, 0, ROUTE_SHELL, 0);
        return 1;
    }
    return 0;
}

uint64_t psx_hle_ring_seq(void) { return s_ring_count; }

const HleCallRecord* psx_hle_ring_entry(uint64_t seq)
{
    // Only the newest RING records survive. With a count of 16389, seq 5 is the oldest still held,
    // and seq 4 has been overwritten by 16388.
    if (seq >= s_ring_count || s_ring_count - seq > RING) return nullptr;
    return &s_ring[seq % RING];
}

}  // extern "C"
