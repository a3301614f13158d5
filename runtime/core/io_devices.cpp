/*
 * Owns the table of device port functions that the I/O decode calls, prefilled with stubs so that
 * a call needs no null check before a device is installed.
 */
#include "runtime/core/io_devices.h"

#include "runtime/core/hook_table.h"

namespace {

uint32_t no_read(void) { return 0; }
void no_write(uint32_t) {}
uint8_t no_read8(uint32_t) { return 0; }
uint16_t no_read16(uint32_t) { return 0; }
uint32_t no_read32(uint32_t) { return 0; }
void no_port_write(uint32_t, uint32_t) {}
void no_tick(int) {}
void no_handoff(uint32_t, uint32_t) {}

// Entries are positional and several share a signature, so a swapped pair would still compile;
// keep the order of the struct.
constexpr PsxIoDevices kDefaults = {
    no_read, no_read, no_write, no_write, no_write,
    no_read8, no_port_write,
    no_read16, no_port_write,
    no_read32, no_port_write,
    no_read32, no_port_write, no_tick, no_handoff,
};

}  // namespace

extern "C" {

PsxIoDevices g_io_devices = kDefaults;

void io_devices_install(const PsxIoDevices* d)
{
    hook_table_install(g_io_devices, d);
}

void io_devices_reset_defaults(void)
{
    g_io_devices = kDefaults;
}

}  // extern "C"
