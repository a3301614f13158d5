/* Pad 1 and memory card 1 for the boot ROM's demo, through the serial port
   directly: the d-pad moves the white square, Cross saves its place to the card,
   Triangle held shows the camera pan, Select turns the tune off and on. */
#ifndef BOOT_ROM_DEMO_PAD_H
#define BOOT_ROM_DEMO_PAD_H

#include "hw.h"

/* How far the pad has moved the square, in pixels. */
extern int demo_pad_dx, demo_pad_dy;
/* Set while Triangle is held. */
extern int demo_pad_pan;

/* Polls pad 1 once a frame (frame is the demo's frame number). */
void demo_pad_frame(u32 frame);

#endif
