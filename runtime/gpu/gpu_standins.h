#pragma once
// Stand-ins for the machine-core pieces the GPU calls (interrupt controller,
// video timing, fatal halt, I/O decode hook table) until they land; the
// declarations match theirs so the real headers replace this file unchanged.
#include <cstdint>

extern "C" {

[[noreturn]] void psx_fatal_halt(const char* reason);
void psx_irq_raise(uint32_t n, uint32_t detail);

extern uint32_t g_psx_vblank_cycles;
int32_t psx_video_timing_set_pal(int32_t pal);
uint32_t interrupts_get_cycles_since_vblank(void);

struct PsxVideoTimingHooks {
    void (*gpu_vblank_tick)(void);
    uint32_t (*sio_get_seq)(void);
    int32_t (*sio_card_protocol_active)(void);
    uint32_t (*spu_ctrl_read)(void);
    void (*irq_dispatch_count_reset)(void);
};
void psx_video_timing_set_hooks(const PsxVideoTimingHooks* hooks);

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
void io_devices_install(const PsxIoDevices* devices);

}  // extern "C"
