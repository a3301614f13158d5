/* The demo scene's geometry as a function of the frame number. The test suite
   carries an independent reference of the same formulas (tests/boot_rom/). */
#ifndef BOOT_ROM_DEMO_SCENE_H
#define BOOT_ROM_DEMO_SCENE_H

#define SCREEN_W 320
#define SCREEN_H 240
#define BUFFER_Y(frame) (((frame) & 1) ? 256 : 0)

#define BACKGROUND_RGB 0x302010u /* 0xBBGGRR */
#define BAR_COUNT 8
#define BAR_X(i) (8 + (i) * 39)
#define BAR_W 32
#define BAR_BOTTOM 228
#define BAR_H(i, f) (8 + (((f) + (i) * 5) % 32) * 2)
#define BAR_RGB(i) (0x2020E0u + (i) * 0x001C00u - (i) * 0x00001Au)

#define SQUARE_SIZE 40
#define SQUARE_X(f) (20 + ((f) * 3) % 260)
#define SQUARE_Y(f) (40 + (((f) % 40) < 20 ? ((f) % 40) : 40 - ((f) % 40)) * 2)
#define SQUARE_RGB 0xE0E0E0u

#define TRI_DX(f) (((f) % 64) - 32)
#define TRI_RGB 0x20C0F0u

/* Frame number shown as 16 bits, bit 15 first, in 8x8 cells along the top edge. */
#define MARK_BITS 16
#define MARK_CELL 8
#define MARK_ONE_RGB 0xF8F8F8u
#define MARK_ZERO_RGB 0x000000u

#endif
