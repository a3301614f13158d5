/*
 * Keeps guest time and its freeze state. The current time is spread over the committed count, a
 * pending batch and an optional local accumulator; reading sums the three, advancing commits the
 * batch, and flushing commits the accumulator too. Advancing also drives the budget check while
 * time is frozen.
 */
#include "runtime/core/gte_standins.h"

extern "C" {

uint64_t psx_cycle_count = 0;
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;
uint32_t* g_psx_cyc_local_acc = nullptr;
uint64_t psx_next_service_cycle = 0;
int32_t psx_in_device_service = 0;
uint64_t g_psx_cycle_fast_limit = 0;

uint32_t g_psx_guest_time_frozen = 0;
uint64_t s_freeze_start = 0;
uint64_t s_freeze_limit = 0;
PsxFreezeOverrunFn s_freeze_overrun = nullptr;
uint8_t s_uncharged_active = 0;
uint8_t s_uncharged_thawed = 0;

uint32_t g_psx_gcs_recip_q16 = 0x10000;
uint32_t g_psx_gcs_frac = 0;
static uint32_t s_gcs_mod_gate_open = 0;
static uint32_t s_gcs_ram_gates_matched = 0;

uint64_t psx_get_cycle_count(void)
{
    return psx_cycle_count + g_psx_cyc_batch + (g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0);
}

// Frozen-time bookkeeping of the service loop: push the deadline, act on an exceeded budget.
static void freeze_bookkeeping(void)
{
    // Moving the deadline on spaces these checks 16384 cycles apart, so a budget of 1000 cycles
    // may be found exceeded well after the fact.
    psx_next_service_cycle = psx_cycle_count + 16384;
    g_psx_cycle_fast_limit = 0;
    if (!s_freeze_limit || psx_cycle_count - s_freeze_start <= s_freeze_limit) return;
    if (s_uncharged_active) {
        g_psx_guest_time_frozen = 0;
        s_freeze_limit = 0;
        s_uncharged_thawed = 1;
        psx_next_service_cycle = 0;
    } else if (PsxFreezeOverrunFn cb = s_freeze_overrun) {
        // Cleared before the call so the callback fires once per installation and can install a
        // successor that is not wiped afterwards.
        s_freeze_overrun = nullptr;
        cb();
    }
}

void psx_advance_cycles(uint32_t n)
{
    // The 64-bit cast comes before the addition, so a large batch plus n cannot wrap at 32 bits.
    psx_cycle_count += uint64_t(g_psx_cyc_batch) + n;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    if (g_psx_guest_time_frozen && (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle))
        freeze_bookkeeping();
}

void psx_cyc_batch_flush(void)
{
    // The accumulator must be zeroed once added, or psx_get_cycle_count would count it twice.
    if (g_psx_cyc_local_acc && *g_psx_cyc_local_acc) {
        psx_cycle_count += *g_psx_cyc_local_acc;
        *g_psx_cyc_local_acc = 0;
    }
    psx_advance_cycles(0);
}

void psx_guest_cycle_scale_snapshot(PsxGuestCycleScaleState* out)
{
    out->frac = g_psx_gcs_frac;
    out->mod_gate_open = s_gcs_mod_gate_open;
    out->ram_gates_matched = s_gcs_ram_gates_matched;
}

uint32_t psx_guest_cycle_scale_restore(const PsxGuestCycleScaleState* in)
{
    s_gcs_mod_gate_open = in->mod_gate_open;
    s_gcs_ram_gates_matched = in->ram_gates_matched;
    // At a reciprocal of exactly 1.0 (0x10000) there is no remainder to carry, so the saved
    // fraction is dropped.
    g_psx_gcs_frac = g_psx_gcs_recip_q16 == 0x10000 ? 0 : (in->frac & 0xFFFF);
    return g_psx_gcs_recip_q16;
}

}  // extern "C"
