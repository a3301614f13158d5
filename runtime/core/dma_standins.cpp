// A minimal guest clock that services only the DMA controller, until the
// real clock lands.
#include "runtime/core/dma_standins.h"

#include <algorithm>

#include "runtime/core/dma.h"
#include "runtime/core/gpu_dma_services.h"

extern "C" {
uint64_t psx_cycle_count;
uint64_t psx_next_service_cycle;
int32_t psx_in_device_service;
uint32_t g_psx_guest_time_frozen;
uint32_t g_ls_replay_active;
}

namespace {
// Cycle up to which the DMA controller has been advanced.
uint64_t s_synced;
uint32_t next_event()
{
    uint32_t d = std::min(dma_cycles_to_internal_event(), g_gpu_dma_services.gpu_queue_cycles_to_event());
    // An event due in 0 cycles counts as 1, or the service loop would not move forward.
    return std::max<uint32_t>(d, 1);
}
}  // namespace

extern "C" {
uint64_t psx_get_cycle_count(void) { return psx_cycle_count; }
void psx_cyc_batch_flush(void) {}
void psx_devices_service_to_now(void)
{
    if (psx_in_device_service) return;
    if (s_synced > psx_cycle_count) s_synced = psx_cycle_count;
    psx_in_device_service = 1;
    const uint64_t now = psx_cycle_count;
    // Rewinds the clock so that dma_advance runs with the count at each event: synced at 100, now
    // at 250 and an event in 60, the first step stops at 160.
    psx_cycle_count = s_synced;
    while (psx_cycle_count < now) {
        const uint32_t step = uint32_t(std::min<uint64_t>(next_event(), now - psx_cycle_count));
        psx_cycle_count += step;
        dma_advance(step);
    }
    s_synced = now;
    psx_next_service_cycle = now + std::min<uint32_t>(next_event(), 16384);
    psx_in_device_service = 0;
}
void psx_advance_cycles(uint32_t n)
{
    psx_cycle_count += n;
    // Cycles added during service are counted without starting a nested one; a deadline of 0
    // counts as due.
    if (!psx_in_device_service && (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle))
        psx_devices_service_to_now();
}
}
