#pragma once
// VSync-query skip: a host replacement for the game's query of the video
// blank counter, with its cycle cost, that may jump ahead to the next device
// event while a disc load is in progress.
#include <cstdint>

struct CPUState;

extern "C" {

void psx_vsync_query_hle_configure(uint32_t routine_pc, uint32_t counter_addr, uint32_t gpustat_ptr_addr,
                                   uint32_t timer1_ptr_addr, uint32_t timer1_cache_addr);
// 1 when the routine at pc was replaced (cpu->pc then holds the return address).
int32_t psx_vsync_query_hle_try(CPUState* cpu, uint32_t pc);
void psx_vsync_query_hle_set_enabled(int32_t on);
void psx_vsync_query_hle_set_horizon_enabled(int32_t on);
void psx_vsync_query_hle_set_extra_horizon_enabled(int32_t on);
void psx_vsync_query_hle_set_horizon_any(int32_t on);
void psx_vsync_query_hle_add_event_horizon_site(uint32_t pc);
void psx_vsync_query_hle_add_extra_event_horizon_site(uint32_t pc);
int32_t psx_vsync_query_hle_stats_json(char* buffer, int32_t size);
void psx_vsync_query_hle_horizon_totals(uint64_t* hits, uint64_t* cycles);
// Back to the configuration a session starts with (tests).
void psx_vsync_query_hle_reset(void);

}  // extern "C"
