/*
 * Keeps one global VBlank period, 677376 cycles for PAL and 564480 otherwise, starting at the
 * latter.
 */
#include "runtime/gpu/gpu_standins.h"

extern "C" {

uint32_t g_psx_vblank_cycles = 564480;
int32_t psx_video_timing_set_pal(int32_t pal) {
    g_psx_vblank_cycles = pal ? 677376 : 564480;
    return pal != 0;
}
uint32_t interrupts_get_cycles_since_vblank(void) { return 0; }
void video_timing_hooks_install(const PsxVideoTimingHooks*) {}

}  // extern "C"
