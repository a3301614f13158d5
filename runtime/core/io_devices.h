#pragma once
// Register ports of the devices that live above the machine core (GPU, CD-ROM,
// sound, movie decoder, serial port). The I/O decode calls them through this
// table; each device library installs its functions at init. Until then the
// defaults answer like an empty bus: reads 0, writes ignored.
#include <cstdint>

extern "C" {

struct PsxIoDevices {
    uint32_t (*gpu_read_gpuread)(void);
    uint32_t (*gpu_read_gpustat)(void);
    void (*gpu_write_gp0)(uint32_t word);
    void (*gpu_write_gp1)(uint32_t word);
    void (*gpu_set_gp0_source)(uint32_t address);
    uint8_t (*cdrom_read)(uint32_t address);
    void (*cdrom_write)(uint32_t address, uint32_t value);
    uint16_t (*spu_read)(uint32_t address);
    void (*spu_write)(uint32_t address, uint32_t value);
    uint32_t (*mdec_read)(uint32_t address);
    void (*mdec_write)(uint32_t address, uint32_t value);
    uint32_t (*sio_read)(uint32_t address);
    void (*sio_write)(uint32_t address, uint32_t value);
    void (*sio_tick)(int steps);
    void (*sio_card_handoff_on_imask)(uint32_t old_mask, uint32_t new_mask);
};

extern PsxIoDevices g_io_devices;

// Copies every non-null member of devices into the table.
void io_devices_install(const PsxIoDevices* devices);
// Puts the empty-bus defaults back.
void io_devices_reset_defaults(void);

}  // extern "C"
