#pragma once
// Lockstep shadow: the bus records or replays guest accesses through these.
#include <cstdint>

extern "C" {
extern uint32_t g_ls_mode;             // 0 off, 1 recording, 2 replaying
extern int32_t g_ls_suppress_record;   // depth of host-access suppression
uint32_t ls_read_hook(uint32_t addr, uint32_t size, uint32_t value);
void ls_write_hook(uint32_t addr, uint32_t size, uint32_t value);
void ls_shadow_record_unreplayable(void);
}

namespace lockstep {
constexpr uint32_t MODE_OFF = 0;
constexpr uint32_t MODE_RECORD = 1;
constexpr uint32_t MODE_REPLAY = 2;
}
