/* The demo's sound: set-up once, then one call per video frame. */
#ifndef BOOT_ROM_DEMO_SOUND_H
#define BOOT_ROM_DEMO_SOUND_H

#include "hw.h"

void demo_sound_init(void);
void demo_sound_frame(u32 frame);

#endif
