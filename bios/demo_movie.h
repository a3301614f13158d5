/* The demo's opening movie: frames encoded at build time (tools/mdec_encode.py),
   read from the demo disc through the CD-ROM drive (or taken from the copy
   built into the program), fed from RAM to the movie decoder by DMA channel 0,
   drained to RAM by channel 1 and uploaded to VRAM by channel 2. */
#ifndef BOOT_ROM_DEMO_MOVIE_H
#define BOOT_ROM_DEMO_MOVIE_H

#include "demo_scene.h"
#include "hw.h"

#define MOVIE_W 192
#define MOVIE_H 144
#define MOVIE_FRAMES 4
#define MOVIE_X ((SCREEN_W - MOVIE_W) / 2)
#define MOVIE_Y ((SCREEN_H - MOVIE_H) / 2)
/* The movie plays on a 24-bit screen: a line of 320 pixels spans 480 VRAM halfwords. */
#define SCREEN_W_24 (SCREEN_W * 3 / 2)
#define DISPLAY_320_15BIT 1u
#define DISPLAY_320_24BIT (1u | (1u << 4))

/* Written by the encoder: both quantisation tables, the IDCT matrix, and the
   frames' run-length words (frame n is words [start[n], start[n + 1])). */
extern const u32 movie_quant[32];
extern const u32 movie_scale[32];
extern const u32 movie_frame_start[MOVIE_FRAMES + 1];
extern const u32 movie_words[];

/* Resets the decoder and loads its tables. */
void demo_movie_setup(void);
/* Decodes frame n of the built-in copy and places it with its top-left
   corner at (x, y) in VRAM; returns the decoder's status word afterwards. */
u32 demo_movie_show_frame(u32 n, int x, int y);
/* The whole movie centred on a 24-bit screen, from the disc when it carries
   the movie, each frame held for two VBlanks and the last for eight more;
   the screen is back at 15 bits afterwards. */
void demo_movie_play(void (*wait_vblank)(void));

#endif
