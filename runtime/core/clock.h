#pragma once
// Guest cycle clock entry points the bus needs.
#include <cstdint>

extern "C" {
// Flushes the pending cycle batch and services devices that are behind, so a
// register access sees every device at the current cycle.
void psx_devices_mmio_sync(void);
}
