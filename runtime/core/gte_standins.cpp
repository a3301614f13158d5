#include "runtime/core/gte_standins.h"

#include "runtime/core/cycle_freeze.h"

extern "C" {

uint64_t psx_cycle_count = 0;
uint32_t g_psx_cyc_batch = 0;
uint32_t g_psx_cyc_batch_limit = 0;
int32_t g_psx_cyc_bb_defer = 0;
uint32_t* g_psx_cyc_local_acc = nullptr;
uint64_t psx_next_service_cycle = 0;
int32_t psx_in_device_service = 0;
uint64_t g_psx_cycle_fast_limit = 0;

uint32_t g_psx_gcs_recip_q16 = 0x10000;
uint32_t g_psx_gcs_frac = 0;
uint32_t g_psx_gcs_mod_gate_open = 0;
uint32_t g_psx_gcs_ram_gates_matched = 0;

uint64_t psx_get_cycle_count(void)
{
    return psx_cycle_count + g_psx_cyc_batch + (g_psx_cyc_local_acc ? *g_psx_cyc_local_acc : 0);
}

void psx_advance_cycles(uint32_t n)
{
    psx_cycle_count += uint64_t(g_psx_cyc_batch) + n;
    g_psx_cyc_batch = 0;
    g_psx_cyc_batch_limit = 0;
    if (g_psx_guest_time_frozen && (psx_next_service_cycle == 0 || psx_cycle_count >= psx_next_service_cycle))
        psx_cycle_freeze_service_point();
}

void psx_cyc_batch_flush(void)
{
    if (g_psx_cyc_local_acc && *g_psx_cyc_local_acc) {
        psx_cycle_count += *g_psx_cyc_local_acc;
        *g_psx_cyc_local_acc = 0;
    }
    psx_advance_cycles(0);
}

void psx_gcs_rederive_scale(void) {}

uint32_t g_psx_ram_mask = 0x1FFFFF;
uint32_t g_debug_last_store_pc = 0;
uint64_t s_frame_count = 0;

}  // extern "C"
