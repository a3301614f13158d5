#pragma once
// Guest clock entry points the DMA controller uses, until the clock lands.
#include <cstdint>

extern "C" {
extern uint64_t psx_cycle_count;
extern uint64_t psx_next_service_cycle;
extern int32_t psx_in_device_service;
extern uint32_t g_psx_guest_time_frozen;
extern uint32_t g_ls_replay_active;
uint64_t psx_get_cycle_count(void);
void psx_advance_cycles(uint32_t n);
void psx_cyc_batch_flush(void);
void psx_devices_service_to_now(void);
}
