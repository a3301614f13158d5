// The presentation layer installs its per-VBlank function here at session set-up.
#include "runtime/hw/host_frame.h"

namespace {
PsxHostVblankFn s_vblank_present;
}

extern "C" {

void psx_host_set_vblank_present(PsxHostVblankFn fn) { s_vblank_present = fn; }

void psx_host_vblank_present(void)
{
    if (s_vblank_present) s_vblank_present();
}

}  // extern "C"
