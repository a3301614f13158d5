#pragma once
// The host's per-VBlank function, installed by the presentation layer at session
// set-up; the core calls it from the VBlank edge. Without one nothing happens.
extern "C" {

typedef void (*PsxHostVblankFn)(void);
void psx_host_set_vblank_present(PsxHostVblankFn fn);
void psx_host_vblank_present(void);

}  // extern "C"
