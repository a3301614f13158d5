#pragma once
// Two opt-in traces of the pad's Start button: start bisect prints every
// sampling point of the Start bit, start consumer prints the Start bit as the
// game's serial port sees it, one line per change. Off, each call is one
// cached load.
#include <cstdint>

extern "C" {

int psx_start_bisect_enabled(void);
int psx_start_bisect_no_gc_update_in_admit(void);
int psx_start_bisect_no_tiphold_capture(void);
int psx_start_bisect_no_catchup(void);
int psx_start_bisect_no_replay_produce(void);
int psx_start_bisect_spin_log(void);
int psx_start_consumer_enabled(void);

// sdl, cap, deb, sio: negative "na", else 0 or 1.
void psx_start_bisect_log(const char* path, uint32_t sim, int sdl, int cap, int deb, int sio, int latch, int tip_hold,
                          int resim);
uint32_t psx_start_consumer_offline_frame(void);
void psx_start_consumer_note(int slot, uint32_t sim, uint16_t buttons);
}
