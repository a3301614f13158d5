/* The demo's camera pan: a field of triangles projected through the GTE. */
#ifndef BOOT_ROM_DEMO_PAN_H
#define BOOT_ROM_DEMO_PAN_H

#include "hw.h"

/* Writes one flat triangle packet per field triangle for frame f: three words
   of screen vertices after the colour word, 4 words each, into out; returns
   the number of triangles. */
int demo_pan_project(u32 f, u32 *out);

#endif
