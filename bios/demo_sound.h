/* The demo's sound: set-up once, then one call per video frame. */
#ifndef BOOT_ROM_DEMO_SOUND_H
#define BOOT_ROM_DEMO_SOUND_H

#include "hw.h"

/* The player's choice to silence the tune (Select toggles it): one of the
   demo's persistent options, kept from run to run by the game description. */
extern u8 demo_quiet;

void demo_sound_init(void);
void demo_sound_frame(u32 frame);

#endif
