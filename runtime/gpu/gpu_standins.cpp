#include "runtime/gpu/gpu_standins.h"

#include <cstdio>
#include <cstdlib>

extern "C" {

void psx_fatal_halt(const char* reason) {
    std::fprintf(stderr, "FATAL: %s\n", reason ? reason : "(fatal)");
    std::exit(1);
}

void psx_irq_raise(uint32_t, uint32_t) {}

uint32_t g_psx_vblank_cycles = 564480;
int32_t psx_video_timing_set_pal(int32_t pal) {
    g_psx_vblank_cycles = pal ? 677376 : 564480;
    return pal != 0;
}
uint32_t interrupts_get_cycles_since_vblank(void) { return 0; }

void psx_video_timing_set_hooks(const PsxVideoTimingHooks*) {}

PsxIoDevices g_io_devices = {};
void io_devices_install(const PsxIoDevices* devices) {
    if (devices) g_io_devices = *devices;
}

}  // extern "C"
