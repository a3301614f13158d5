/*
 * Lets guest or GPU work run on a borrowed clock and then puts the clock back. Opening a scope
 * saves time, batch and scale into the caller's record, empties the batch state and raises the
 * frozen flag; closing it lowers the flag and restores from the same record, which must therefore
 * live as long as the scope. A freeze rolls time back, while an uncharged call that was thawed on
 * the way keeps the time it has reached.
 */
#include "runtime/hw/cycle_freeze.h"

#include "runtime/bus/render_pass_services.h"

namespace {

constexpr uint64_t FROZEN_SERVICE_SPAN = 16384;

void save(PsxCycleFreezeState* st)
{
    st->cycle = psx_cycle_count;
    st->next_service = psx_next_service_cycle;
    st->fast_limit = g_psx_cycle_fast_limit;
    st->batch = g_psx_cyc_batch;
    st->batch_limit = g_psx_cyc_batch_limit;
    st->local_acc = g_psx_cyc_local_acc;
    // The pointed-to value is saved too, since restoring the pointer alone would not undo
    // additions to it.
    st->local_acc_value = g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0;
    st->in_service = psx_in_device_service;
    st->bb_defer = g_psx_cyc_bb_defer;
    psx_guest_cycle_scale_snapshot(&st->scale);
}

bool begin(PsxCycleFreezeState* st, uint64_t limit)
{
    // A second scope is refused because both would share the start, the limit and the frozen flag.
    if (!st || g_psx_guest_time_frozen) return false;
    save(st);
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    g_psx_cyc_local_acc = nullptr;
    psx_in_device_service = 0;
    s_freeze_start = psx_cycle_count;
    s_freeze_limit = limit;
    g_psx_guest_time_frozen = 1;
    // A deadline this far ahead gives new batches the full ceiling of 64, even if a service was
    // due on entry, which would give 1.
    psx_next_service_cycle = psx_cycle_count + FROZEN_SERVICE_SPAN;
    g_psx_cycle_fast_limit = 0;
    return true;
}

// Batch, ceiling, accumulator and service flags come back for both scope kinds.
void restore_batch(const PsxCycleFreezeState* st)
{
    g_psx_cyc_batch = st->batch;
    g_psx_cyc_batch_limit = st->batch_limit;
    g_psx_cyc_local_acc = st->local_acc;
    if (st->local_acc) *st->local_acc = st->local_acc_value;
    psx_in_device_service = st->in_service;
    g_psx_cyc_bb_defer = st->bb_defer;
}

void restore_time(const PsxCycleFreezeState* st)
{
    psx_cycle_count = st->cycle;
    psx_next_service_cycle = st->next_service;
    g_psx_cycle_fast_limit = st->fast_limit;
}

}  // namespace

extern "C" {

int32_t psx_cycle_freeze_begin(PsxCycleFreezeState* state, uint64_t limit, PsxFreezeOverrunFn overrun)
{
    if (!begin(state, limit)) return 0;
    s_freeze_overrun = overrun;
    g_psx_render_pass_active = 1;
    return 1;
}

void psx_cycle_freeze_end(PsxCycleFreezeState* state)
{
    g_psx_render_pass_active = 0;
    g_psx_guest_time_frozen = 0;
    s_freeze_overrun = nullptr;
    s_freeze_limit = 0;
    if (!state) return;
    restore_time(state);
    restore_batch(state);
    // Flags first, then the effective scale; the fraction restarts at 0 at scale 1.
    psx_guest_cycle_scale_restore(&state->scale);
}

int32_t psx_cycle_uncharged_begin(PsxCycleFreezeState* state, uint64_t limit)
{
    if (!begin(state, limit)) return 0;
    s_freeze_overrun = nullptr;
    s_uncharged_active = 1;
    s_uncharged_thawed = 0;
    return 1;
}

uint64_t psx_cycle_uncharged_counted(void)
{
    if (!s_uncharged_active) return 0;
    // Batched cycles count as well: start 1000, counter 1200 and batch 30 give 230.
    return psx_cycle_count + g_psx_cyc_batch - s_freeze_start;
}

int32_t psx_cycle_uncharged_end(PsxCycleFreezeState* state)
{
    // Read before the flag is cleared below, as it decides whether time is restored.
    bool thawed = s_uncharged_thawed;
    g_psx_guest_time_frozen = 0;
    s_uncharged_active = 0;
    s_uncharged_thawed = 0;
    s_freeze_limit = 0;
    if (!state) return 0;
    if (!thawed) restore_time(state);
    restore_batch(state);
    // 1 means time was rolled back; 0 means it was kept, or there was no record to restore.
    return thawed ? 0 : 1;
}

}  // extern "C"
