#pragma once
// Root counter register ports (0x1F801100-0x1F80112F).
#include <cstdint>

extern "C" {
uint32_t timers_read(uint32_t address);
void timers_write(uint32_t address, uint32_t value);
}
