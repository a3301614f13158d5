#pragma once
// Stand-ins for the video timing the GPU calls (PAL/NTSC switch, cycles since
// the VBlank edge, the VBlank hook) until it lands; the declarations match
// its header so that header replaces this file unchanged.
#include <cstdint>

extern "C" {

extern uint32_t g_psx_vblank_cycles;
int32_t psx_video_timing_set_pal(int32_t pal);
uint32_t interrupts_get_cycles_since_vblank(void);

struct PsxVideoTimingHooks {
    void (*gpu_vblank_tick)(void);
    void (*irq_dispatch_count_reset)(void);
};
void video_timing_hooks_install(const PsxVideoTimingHooks* hooks);

}  // extern "C"
