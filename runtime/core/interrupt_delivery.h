#pragma once
// Interrupt delivery state that the bus and the I/O decode consult.
#include <cstdint>

extern "C" {
int32_t psx_get_in_exception(void);
}
