/* The demo's text: a font kept in VRAM as a 4-bit texture with its colour
   table, and a routine that draws a string with it as 8 x 8 sprites, the
   way a game prints its messages. */
#ifndef BOOT_ROM_DEMO_TEXT_H
#define BOOT_ROM_DEMO_TEXT_H

#include "hw.h"

typedef unsigned char u8;

/* Where the font and its colour table sit in VRAM, beside both screens. */
#define FONT_VRAM_X 640
#define FONT_VRAM_Y 0
#define FONT_CLUT_X 640
#define FONT_CLUT_Y 24
#define TEXT_RGB15 0x23FFu /* the text colour: red 31, green 31, blue 8 */
#define TEXT_ADVANCE 6     /* pixels from one character to the next */

/* The title the demo prints every frame, and where. */
#define TEXT_X 8
#define TEXT_Y 230
extern char demo_title[];

/* Places the font and its colour table in VRAM. */
void demo_text_setup(void);
/* Draws s with its top-left corner at (x, y) of the drawing area. Single
   bytes are ASCII; two-byte Shift-JIS codes are their fullwidth letters,
   digits and marks. Characters the font lacks are left blank. */
void demo_text_draw(const u8 *s, int x, int y);

#endif
