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

/* The panned field shown while Triangle is held: flat triangles on a wall of
   depths 300..800, placed so that each column keeps its spacing on screen, seen
   by a camera that sweeps along x and back. Projected by the GTE. */
#define PAN_COLS 18
#define PAN_ROWS 6
#define PAN_TRIS (PAN_COLS * PAN_ROWS)
#define PAN_H 256
#define PAN_Z(i) (300 + ((i) * 83) % 500)
#define PAN_X(i, k) ((((i) % PAN_COLS) * 72 - 648 + ((k) == 1 ? 44 : 0)) * PAN_Z(i) / 400)
#define PAN_Y(i, k) ((((i) / PAN_COLS) * 56 - 150 + ((k) == 2 ? 36 : 0)) * PAN_Z(i) / 400)
#define PAN_RGB(i) ((0xF0u << (8 * ((i) % 3))) | ((((i) * 56) & 0xF8u) << (8 * (((i) + 1) % 3))))
#define PAN_CAM_X(f) ((((f) % 256) < 128 ? ((f) % 256) : 256 - ((f) % 256)) * 4 - 256)
/* Farther triangles go to higher ordering-table slots, which are drawn first. */
#define PAN_SLOT(i) (2 + (PAN_Z(i) - 300) * 3 / 500)

#endif
