#pragma once
// The one guest cycle clock: charging, batching, the device service loop and
// its deadline. Every device advances only inside the service loop.
#include <cstdint>

#include "runtime/bus/cpu_state.h"
#include "runtime/hw/cycle_scale.h"

extern "C" {

// Committed time and the compiled-code batch.
extern uint64_t psx_cycle_count;
extern uint32_t g_psx_cyc_batch;
extern uint32_t g_psx_cyc_batch_limit;
extern int32_t g_psx_cyc_bb_defer;
extern uint32_t* g_psx_cyc_local_acc;
extern uint64_t psx_next_service_cycle;
extern int32_t psx_in_device_service;
extern uint32_t g_event_step_conservative;
extern uint64_t g_psx_cycle_fast_limit;

// Cycle-profile sampling.
typedef void (*PsxCycleSampleHook)(uint64_t cycle, uint32_t samples, uint32_t reserved);
extern uint32_t psx_cycle_sample_period;
extern PsxCycleSampleHook psx_cycle_sample_hook;

// Post-load probe of the presentation layer: while set, service runs are counted.
extern uint32_t g_plp_cycle_diag;
extern uint64_t g_plp_svc_calls;

// Freeze and uncharged scopes keep their state here; the service honours it.
typedef void (*PsxFreezeOverrunFn)(void);
extern uint32_t g_psx_guest_time_frozen;
extern uint64_t s_freeze_start;
extern uint64_t s_freeze_limit;
extern PsxFreezeOverrunFn s_freeze_overrun;
extern uint8_t s_uncharged_active;
extern uint8_t s_uncharged_thawed;

// Set while the lockstep shadow replays a block: charges then move no device.
extern uint32_t g_ls_replay_active;

// A scheduled device. The service loop steps the devices in slot order and
// lands on the nearest event of any of them.
struct PsxClockDevice {
    const char* name;
    // Cycles to its next event of any kind: 0xFFFFFFFF none, 0 due.
    uint32_t (*cycles_to_event)(void);
    // Runs n cycles; the counter already stands at the end of the step.
    void (*advance)(uint32_t n);
    // Cycles to its next interrupt on a line of mask (0xFFFFFFFF none), for
    // skipping idle time; null when it raises none.
    uint32_t (*cycles_to_irq)(uint32_t mask);
};
// Registers device in its slot (null: the slot goes idle). The timers, the
// video timing and the sound-sample events are the clock's own, always there
// in the last three slots, which take no registration.
void psx_clock_register(uint32_t slot, const PsxClockDevice* device);
const PsxClockDevice* psx_clock_device(uint32_t slot);
// Back to the clock's own devices only.
void psx_clock_reset_registrations(void);

// Re-bases that other components need after a state image restored the counter.
struct PsxClockRestoreHooks {
    void (*idle_skip_resync_after_restore)(uint64_t cycle);
    void (*dirty_ram_irq_ambient_resync_after_restore)(void);
};
void psx_clock_restore_hooks_install(const PsxClockRestoreHooks* hooks);

uint64_t psx_get_cycle_count(void);
void psx_advance_cycles(uint32_t n);
void psx_cpu_charge(uint32_t n);
void psx_cyc_charge(uint32_t n);
void psx_cyc_step(CPUState* cpu);
void psx_cyc_batch_flush(void);
void psx_devices_service_to_now(void);
void psx_devices_recompute_deadline(void);
void psx_devices_mmio_sync(void);
void psx_advance_cycles_slow(uint32_t n);
int32_t psx_cycle_replay_begin(uint64_t cycle);
uint64_t psx_cycle_replay_end(void);
const char* psx_event_step_conservative_env_init(void);
void psx_cycles_resync_after_restore(void);
// Power-on of the clock: counter 0, nothing scheduled; registers the count's
// and the cycle scale's state-image sections.
void psx_cycles_reset_for_boot(void);
uint32_t cycles_to_next_event(void);
void psx_cycles_watchdog_fire(void);
void psx_cycles_pc_sample_fire(void);

}  // extern "C"

// The instruction step that also clears the interlock of the registers in clear_mask.
void psx_cyc_step(CPUState* cpu, uint32_t clear_mask);

// Clears the interlock countdowns of the registers in mask; register zero has none.
inline void psx_load_stall_clear(CPUState* cpu, uint32_t mask)
{
    for (mask &= ~1u; mask != 0; mask &= mask - 1) cpu->load_stall[__builtin_ctz(mask)] = 0;
}

namespace psxclock {
// Service order of the scheduled devices.
enum Slot : uint32_t { SLOT_SIO, SLOT_CDROM, SLOT_SOURCE_GPU, SLOT_GPU_QUEUE, SLOT_MDEC, SLOT_DMA, SLOT_TIMERS,
                       SLOT_VIDEO, SLOT_SPU_SAMPLES, SLOTS };
constexpr uint32_t NO_EVENT = 0xFFFFFFFFu;
constexpr uint32_t MAX_SERVICE_DISTANCE = 16384;
constexpr uint32_t BATCH_CEILING = 64;
constexpr uint32_t LOCAL_ACC_MAX = 0x0FFFFFFF;
constexpr uint32_t ALL_SOURCES = 0xFFFFFFFFu;
constexpr uint32_t NO_REGISTER = 32;
constexpr uint32_t STATE_SECTION = 6;

// Ceiling of a batch that starts now: 1 when a service is due, else the
// distance to the next service, at most BATCH_CEILING.
inline uint32_t new_batch_ceiling()
{
    if (psx_next_service_cycle <= psx_cycle_count) return 1;
    const uint64_t ahead = psx_next_service_cycle - psx_cycle_count;
    return ahead < BATCH_CEILING ? uint32_t(ahead) : BATCH_CEILING;
}
}  // namespace psxclock

// psx_cyc_charge with its common case in line (scale 1, no replay, stepping,
// service run, native accumulator or block deferral): the charge joins the
// batch under its ceiling or commits with it. Every other case takes
// psx_cyc_charge itself, so both always give the same clock.
inline void psx_cyc_charge_inline(uint32_t n)
{
    if (g_psx_gcs_recip_q16 != cycle_scale::ONE_Q16 || (g_event_step_conservative | g_ls_replay_active) != 0 ||
        psx_in_device_service != 0 || g_psx_cyc_local_acc != nullptr || g_psx_cyc_bb_defer > 0) {
        psx_cyc_charge(n);
        return;
    }
    const uint32_t batch = g_psx_cyc_batch;
    uint32_t limit = g_psx_cyc_batch_limit;
    if (batch == 0) {
        limit = psxclock::new_batch_ceiling();
        g_psx_cyc_batch_limit = limit;
    }
    const uint64_t sum = uint64_t(batch) + n;
    if (sum < limit) {
        g_psx_cyc_batch = uint32_t(sum);
    } else {
        psx_advance_cycles(n);
    }
}
