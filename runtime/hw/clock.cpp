// The guest cycle clock and the device service loop.
#include "runtime/hw/clock.h"

#include <algorithm>
#include <cstdlib>

#include "runtime/bus/hook_table.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/io_regs.h"
#include "runtime/hw/cycle_scale.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/timers.h"
#include "runtime/hw/video_timing.h"
#include "runtime/state/state_fields.h"

extern "C" {
uint64_t psx_cycle_count;
uint32_t g_psx_cyc_batch;
uint32_t g_psx_cyc_batch_limit;
int32_t g_psx_cyc_bb_defer;
uint32_t* g_psx_cyc_local_acc;
uint64_t psx_next_service_cycle;
int32_t psx_in_device_service;
uint32_t g_event_step_conservative;
uint64_t g_psx_cycle_fast_limit;
uint32_t psx_cycle_sample_period;
PsxCycleSampleHook psx_cycle_sample_hook;
uint32_t g_plp_cycle_diag;
uint64_t g_plp_svc_calls;
uint32_t g_psx_guest_time_frozen;
uint64_t s_freeze_start;
uint64_t s_freeze_limit;
PsxFreezeOverrunFn s_freeze_overrun;
uint8_t s_uncharged_active;
uint8_t s_uncharged_thawed;
uint32_t g_ls_replay_active;
}

namespace {

using psxclock::ALL_SOURCES;
using psxclock::NO_EVENT;

struct State {
    uint64_t devices_synced_cycle;  // the devices have run up to here
    uint8_t cycle_replay_active;    // a lockstep replay borrowed the counter
    uint64_t cycle_replay_live;     // the live counter while it is borrowed
    uint64_t next_cycle_sample;
    uint64_t next_watchdog;
    uint64_t next_pc_sample;
    // The absolute cycle of the next device event as last scheduled, and
    // whether an access may have changed some device's schedule since.
    uint64_t next_event_cycle;
    bool schedule_stale = true;
};
State s;

// The state-image section: the guest cycle count with the uncommitted charges folded in.
constexpr uint32_t SECTION_BYTES = 8;
uint32_t section_bytes() { return SECTION_BYTES; }

void section_write(StateWriter* writer)
{
    uint64_t cycle = psx_get_cycle_count();
    state_fields::Writer w{writer};
    w.u64(cycle);
}

int section_validate(const uint8_t* section, uint32_t length) { return section && length == SECTION_BYTES; }

// The scale's fraction belongs to the old count; its own section may set it again.
int section_read(const uint8_t* section, uint32_t length)
{
    if (!section_validate(section, length)) return 0;
    state_fields::Reader r{section};
    r.u64(psx_cycle_count);
    g_psx_gcs_frac = 0;
    return 1;
}

void idle_resync(uint64_t) {}
void idle() {}

const PsxClockRestoreHooks k_default_restore = {idle_resync, idle};
PsxClockRestoreHooks s_restore = k_default_restore;

uint32_t timers_next_event() { return timers_cycles_to_irq(ALL_SOURCES); }
void video_advance(uint32_t n) { interrupts_advance_cycles(n); }
uint32_t video_cycles_to_irq(uint32_t mask)
{
    if (!(mask & (1u << io::IRQ_VBLANK))) return NO_EVENT;
    return interrupts_cycles_to_vblank();
}
void spu_samples_advance(uint32_t) { psx_spu_sample_event_service(); }

const PsxClockDevice k_timers = {"timers", timers_next_event, timers_advance, timers_cycles_to_irq};
const PsxClockDevice k_video = {"video timing", interrupts_cycles_to_vblank, video_advance, video_cycles_to_irq};
const PsxClockDevice k_spu_samples = {"sound sample events", psx_spu_sample_event_cycles_to_next, spu_samples_advance,
                                      nullptr};

// Registered devices by slot, and the registered ones that come before the
// clock's own (which the loop calls directly) packed in slot order.
const PsxClockDevice* s_devices[psxclock::SLOTS];
const PsxClockDevice* s_registered[psxclock::SLOT_TIMERS];
int s_registered_count;

void pack_registered()
{
    s_registered_count = 0;
    for (uint32_t slot = 0; slot < psxclock::SLOT_TIMERS; ++slot)
        if (s_devices[slot]) s_registered[s_registered_count++] = s_devices[slot];
}

void register_own_devices()
{
    for (const PsxClockDevice*& d : s_devices) d = nullptr;
    s_devices[psxclock::SLOT_TIMERS] = &k_timers;
    s_devices[psxclock::SLOT_VIDEO] = &k_video;
    s_devices[psxclock::SLOT_SPU_SAMPLES] = &k_spu_samples;
    pack_registered();
}

bool slow_path_wanted() { return g_event_step_conservative || g_ls_replay_active; }

// A read of a device whose reads step nothing needs no service while no event
// is due and no service would run anyway; frozen time, stepping and replays
// keep the plain path.
int read_sync_skippable() { return psx_devices_quiet(); }

void schedule_touched() { s.schedule_stale = true; }

// Register accesses bring the devices up to the current cycle first.
const bool s_own_devices_registered = (register_own_devices(), g_io_sync = psx_devices_mmio_sync,
                                       g_io_read_sync_skippable = read_sync_skippable,
                                       g_io_schedule_touched = schedule_touched, true);

bool service_due() { return psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle; }

void service_if_due()
{
    if (!psx_in_device_service && service_due()) psx_devices_service_to_now();
}

// The smallest distance to any scheduled device's next event, 0 raised to 1.
uint32_t next_device_event()
{
    uint32_t d = NO_EVENT;
    for (int i = 0; i < s_registered_count; ++i) d = std::min(d, s_registered[i]->cycles_to_event());
    d = std::min(d, timers_cycles_to_irq(ALL_SOURCES));
    d = std::min(d, interrupts_cycles_to_vblank());
    d = std::min(d, psx_spu_sample_event_cycles_to_next());
    return d == 0 ? 1 : d;
}

// Devices run after the counter already stands at the end of the step.
void advance_devices(uint32_t n)
{
    for (int i = 0; i < s_registered_count; ++i) s_registered[i]->advance(n);
    timers_advance(n);
    interrupts_advance_cycles(n);
    psx_spu_sample_event_service();
}

void step_devices(uint32_t n, bool scheduled_events)
{
    psx_cycle_count += n;
    advance_devices(n);
    if (scheduled_events) interrupts_service_scheduled_events();
}

void freeze_bookkeeping()
{
    psx_next_service_cycle = psx_cycle_count + psxclock::MAX_SERVICE_DISTANCE;
    g_psx_cycle_fast_limit = 0;
    if (s_freeze_limit == 0 || psx_cycle_count - s_freeze_start <= s_freeze_limit) return;
    // A render pass begun after an uncharged call thawed owns this freeze: its watchdog decides.
    if (s_uncharged_active == 1 && !g_psx_render_pass_active) {
        g_psx_guest_time_frozen = 0;
        s_freeze_limit = 0;
        s_uncharged_thawed = 1;
        psx_next_service_cycle = 0;
    } else if (s_freeze_overrun) {
        PsxFreezeOverrunFn fn = s_freeze_overrun;
        s_freeze_overrun = nullptr;
        fn();
    }
}

void profile_sample(uint64_t now)
{
    if (psx_cycle_sample_period == 0 || !psx_cycle_sample_hook) return;
    uint64_t period = psx_cycle_sample_period;
    if (s.next_cycle_sample == 0 || s.next_cycle_sample > now + period) {
        s.next_cycle_sample = now + period;
    } else if (now >= s.next_cycle_sample) {
        uint64_t k = (now - s.next_cycle_sample) / period + 1;
        s.next_cycle_sample += k * period;
        psx_cycle_sample_hook(now, uint32_t(std::min<uint64_t>(k, 0xFFFFFFFFu)), 0xFFFFFFFFu);
    }
}

// Adds committed cycles: slow path under replay or stepping, else add and service when due.
void commit(uint32_t n)
{
    if (slow_path_wanted()) {
        psx_advance_cycles_slow(n);
        return;
    }
    psx_cycle_count += n;
    service_if_due();
}

// Commits the batch alone (flush).
void commit_batch()
{
    uint32_t b = g_psx_cyc_batch;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    commit(b);
}

// Commits the accumulator's value with the batch; the pointer stays attached
// afterwards but is detached while devices may run.
void commit_local_acc(uint32_t new_value)
{
    uint32_t* acc = g_psx_cyc_local_acc;
    uint32_t held = *acc;
    *acc = 0;
    g_psx_cyc_local_acc = nullptr;
    psx_advance_cycles(held);
    g_psx_cyc_local_acc = acc;
    *acc = new_value;
}

void batch_charge(uint32_t n)
{
    uint64_t s = uint64_t(g_psx_cyc_batch) + n;
    if (s > 0xFFFFFFFFu) {
        psx_advance_cycles(n);
        return;
    }
    if (g_psx_cyc_bb_defer > 0) {
        g_psx_cyc_batch = uint32_t(s);
        return;
    }
    if (g_psx_cyc_batch == 0) g_psx_cyc_batch_limit = psxclock::new_batch_ceiling();
    if (s < g_psx_cyc_batch_limit) {
        g_psx_cyc_batch = uint32_t(s);
    } else {
        psx_advance_cycles(n);
    }
}

// Forgets charges not yet committed: the accumulator (detached), the batch and the deferral.
void drop_uncommitted()
{
    if (g_psx_cyc_local_acc) *g_psx_cyc_local_acc = 0;
    g_psx_cyc_local_acc = nullptr;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_bb_defer = 0;
}

// Interlock countdowns are indexed by register numbers that native code writes;
// anything past the "no register" slot is treated as that slot.
inline uint8_t& stall_slot(CPUState* cpu, uint32_t reg)
{
    return cpu->load_stall[reg <= psxclock::NO_REGISTER ? reg : psxclock::NO_REGISTER];
}

}  // namespace

extern "C" {

void psx_clock_register(uint32_t slot, const PsxClockDevice* device)
{
    // The timers, video timing and sample events are the clock's own.
    if (slot >= psxclock::SLOT_TIMERS) return;
    s_devices[slot] = device;
    pack_registered();
}

const PsxClockDevice* psx_clock_device(uint32_t slot) { return slot < psxclock::SLOTS ? s_devices[slot] : nullptr; }

void psx_clock_reset_registrations(void) { register_own_devices(); }

void psx_clock_restore_hooks_install(const PsxClockRestoreHooks* hooks) { hook_table_install(s_restore, hooks); }

uint64_t psx_devices_synced_cycle(void) { return s.devices_synced_cycle; }

int32_t psx_devices_quiet(void)
{
    if (s.schedule_stale || g_psx_guest_time_frozen || slow_path_wanted()) return 0;
    const uint64_t now = psx_get_cycle_count();
    return now < s.next_event_cycle && now < psx_next_service_cycle;
}

uint64_t psx_devices_next_event_cycle(void)
{
    if (s.schedule_stale || psx_next_service_cycle == 0) psx_devices_mmio_sync();
    return s.next_event_cycle;
}

uint64_t psx_get_cycle_count(void)
{
    uint64_t t = psx_cycle_count + g_psx_cyc_batch;
    if (g_psx_cyc_local_acc) t += *g_psx_cyc_local_acc;
    return t;
}

void psx_advance_cycles(uint32_t n)
{
    if (g_psx_cyc_batch != 0) {
        uint32_t b = g_psx_cyc_batch;
        g_psx_cyc_batch = 0;
        g_psx_cyc_batch_limit = 0;
        if (uint64_t(b) + n <= 0xFFFFFFFFu) {
            n += b;
        } else {
            psx_cycle_count += b;
            service_if_due();
        }
    }
    if (n != 0) commit(n);
}

void psx_cpu_charge(uint32_t n)
{
    if (g_psx_gcs_recip_q16 != cycle_scale::ONE_Q16) n = cycle_scale::apply(n);
    psx_advance_cycles(n);
}

void psx_cyc_charge(uint32_t n)
{
    if (g_psx_gcs_recip_q16 != cycle_scale::ONE_Q16) {
        if (g_psx_gcs_batch == 0) {
            psx_cpu_charge(n);
            return;
        }
        n = cycle_scale::apply(n);
        if (n == 0) return;
        if (!slow_path_wanted() && !psx_in_device_service) {
            batch_charge(n);
            return;
        }
    }
    if (slow_path_wanted()) {
        psx_advance_cycles(n);
        return;
    }
    if (psx_in_device_service) {
        psx_cycle_count += n;
        return;
    }
    if (g_psx_cyc_local_acc) {
        uint64_t sum = uint64_t(*g_psx_cyc_local_acc) + n;
        if (sum <= psxclock::LOCAL_ACC_MAX) {
            *g_psx_cyc_local_acc = uint32_t(sum);
        } else {
            commit_local_acc(n);
        }
        return;
    }
    batch_charge(n);
}

void psx_cyc_step(CPUState* cpu) { psx_cyc_step(cpu, 0); }

void psx_cyc_batch_flush(void)
{
    if (g_psx_cyc_local_acc && *g_psx_cyc_local_acc != 0) commit_local_acc(0);
    if (g_psx_cyc_batch != 0) commit_batch();
}

void psx_devices_service_to_now(void)
{
    if (g_psx_guest_time_frozen) {
        freeze_bookkeeping();
        return;
    }
    if (psx_in_device_service) return;
    if (g_plp_cycle_diag) ++g_plp_svc_calls;
    g_psx_cycle_fast_limit = 0;
    psx_in_device_service = 1;
    const uint64_t now = psx_cycle_count;

    if (s.devices_synced_cycle < now) {
        psx_cycle_count = s.devices_synced_cycle;
        interrupts_service_scheduled_events();
        while (psx_cycle_count < now) {
            uint32_t remaining = uint32_t(std::min<uint64_t>(now - psx_cycle_count, 0xFFFFFFFFu));
            uint32_t next = next_device_event();
            uint32_t step = std::min(next, remaining);
            if (step < 2) step = 1;
            if (step == next && step >= 2) {
                // Land on the event's own cycle so that every device sees it.
                step_devices(next - 1, false);
                step_devices(1, true);
            } else {
                step_devices(step, true);
            }
        }
        s.devices_synced_cycle = now;
    }

    profile_sample(now);
    psx_devices_recompute_deadline();
    psx_in_device_service = 0;

    if (now >= s.next_watchdog) {
        s.next_watchdog = now + 65536;
        psx_cycles_watchdog_fire();
    }
    if (now >= s.next_pc_sample) {
        s.next_pc_sample = now + 1048576;
        psx_cycles_pc_sample_fire();
    }
}

void psx_devices_recompute_deadline(void)
{
    const uint32_t next = next_device_event();
    s.next_event_cycle = psx_cycle_count + next;
    s.schedule_stale = false;
    uint64_t d = std::min(next, psxclock::MAX_SERVICE_DISTANCE);
    if (psx_cycle_sample_period != 0 && s.next_cycle_sample > psx_cycle_count)
        d = std::min(d, s.next_cycle_sample - psx_cycle_count);
    psx_next_service_cycle = psx_cycle_count + d;
}

void psx_devices_mmio_sync(void)
{
    psx_cyc_batch_flush();
    if (g_psx_guest_time_frozen) {
        freeze_bookkeeping();
    } else if (s.devices_synced_cycle == psx_cycle_count) {
        psx_devices_recompute_deadline();
    } else {
        psx_devices_service_to_now();
    }
}

void psx_advance_cycles_slow(uint32_t n)
{
    if (g_ls_replay_active) {
        if (s.cycle_replay_active) psx_cycle_count += n;
        return;
    }
    if (n == 0) return;
    if (g_psx_guest_time_frozen) {
        psx_cycle_count += n;
        if (psx_cycle_count >= psx_next_service_cycle) freeze_bookkeeping();
        return;
    }
    if (g_event_step_conservative) {
        if (psx_in_device_service) {
            // A device charging from inside a step only moves the counter.
            psx_cycle_count += n;
            return;
        }
        psx_in_device_service = 1;
        interrupts_service_scheduled_events();
        uint32_t left = n;
        while (left) {
            uint32_t step = 1;
            if (!g_event_step_conservative) {
                uint32_t to_vblank = interrupts_cycles_to_vblank();
                if (to_vblank) step = std::min(to_vblank, left);
            }
            step_devices(step, true);
            left -= step;
        }
        psx_in_device_service = 0;
        s.devices_synced_cycle = psx_cycle_count;
        psx_next_service_cycle = 0;
        return;
    }
    psx_cycle_count += n;
    service_if_due();  // not commit(): that would come back here
}

int32_t psx_cycle_replay_begin(uint64_t cycle)
{
    if (!g_ls_replay_active || s.cycle_replay_active) return 0;
    s.cycle_replay_live = psx_cycle_count;
    psx_cycle_count = cycle;
    s.cycle_replay_active = 1;
    return 1;
}

uint64_t psx_cycle_replay_end(void)
{
    uint64_t c = psx_cycle_count;
    if (s.cycle_replay_active) {
        psx_cycle_count = s.cycle_replay_live;
        s.cycle_replay_active = 0;
    }
    return c;
}

const char* psx_event_step_conservative_env_init(void)
{
    const char* v = std::getenv("PSX_EVENT_STEP_CONSERVATIVE");
    if (v && v[0] == '1') g_event_step_conservative = 1;
    return v;
}

void psx_cycles_resync_after_restore(void)
{
    drop_uncommitted();
    s.devices_synced_cycle = psx_cycle_count;
    s.schedule_stale = true;
    timers_clock_resync();
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    s_restore.idle_skip_resync_after_restore(psx_cycle_count);
    g_psx_cycle_fast_limit = 0;
    s_restore.dirty_ram_irq_ambient_resync_after_restore();
}

void psx_cycles_reset_for_boot(void)
{
    drop_uncommitted();
    psx_cycle_count = 0;
    psx_next_service_cycle = 0;
    psx_in_device_service = 0;
    g_psx_cycle_fast_limit = 0;
    s = State{};
    timers_clock_resync();
    static const PsxStateSection section = {psxclock::STATE_SECTION, "guest cycle count", section_bytes,
                                            section_write, section_validate, section_read};
    psx_state_register_section(&section);
    psx_guest_cycle_scale_register_section();
}

uint32_t cycles_to_next_event(void)
{
    const uint32_t mask = interrupts_get_mask();
    uint32_t d = NO_EVENT;
    for (const PsxClockDevice* dev : s_devices)
        if (dev && dev->cycles_to_irq) d = std::min(d, dev->cycles_to_irq(mask));
    return d;
}

// The starvation watchdog and its PC sample have no checks in this runtime.
void psx_cycles_watchdog_fire(void) {}
void psx_cycles_pc_sample_fire(void) {}

}  // extern "C"

void psx_cyc_step(CPUState* cpu, uint32_t clear_mask)
{
    uint8_t& stall = stall_slot(cpu, cpu->load_stall_reg);
    if (stall != 0) {
        --stall;
    } else {
        psx_cyc_charge(1);
    }
    psx_load_stall_clear(cpu, clear_mask);
    uint32_t last = cpu->load_last_dest;
    stall_slot(cpu, last) = uint8_t(cpu->load_stall_arm);
    cpu->load_prev_dest = uint8_t(last);
    cpu->load_stall_reg |= uint8_t(last & 31);
    cpu->load_last_dest = psxclock::NO_REGISTER;
}
