/* The demo's text routine and its font (see demo_text.h). */
#include "demo_text.h"
#include "demo_font.h"

#define GPUSTAT GP1
#define GPUSTAT_READY_CMD (1u << 26)
#define GP0_COPY_TO_VRAM 0xA0000000u
#define GP0_SPRITE8_RAW 0x75000000u /* 8 x 8 textured sprite, texture colours as they are */
/* 16 cells a row (128 texels of 4 bits: 32 VRAM halfwords) and three rows, so
   the title's letters come from two rows of the font: its texture is 16 texels
   high where the title samples it, as large as texture dumps take by default. */
#define FONT_CELLS_PER_ROW 16
#define FONT_TEX_W 32
#define FONT_TEX_H 24
/* Texture page of the font (4-bit texels), drawing to the displayed area allowed. */
#define FONT_DRAW_MODE ((FONT_VRAM_X / 64) | ((FONT_VRAM_Y / 256) << 4) | (1u << 10))
#define FONT_CLUT ((FONT_CLUT_X / 16) | (FONT_CLUT_Y << 6))

char demo_title[] = "BRINEFALL 2";

static void gp0(u32 word)
{
    while (!(GPUSTAT & GPUSTAT_READY_CMD)) {
    }
    GP0 = word;
}

static int font_texel(int u, int v)
{
    const int glyph = (v / 8) * FONT_CELLS_PER_ROW + u / 8, row = v % 8, col = u % 8;
    return glyph < FONT_GLYPHS && row < FONT_ROWS && col < FONT_COLS && font_bits[glyph][row * FONT_COLS + col] == '#';
}

void demo_text_setup(void)
{
    int u, v, k;
    gp0(GP0_COPY_TO_VRAM);
    GP0 = XY(FONT_VRAM_X, FONT_VRAM_Y);
    GP0 = XY(FONT_TEX_W, FONT_TEX_H);
    for (v = 0; v < FONT_TEX_H; v++)
        for (u = 0; u < FONT_TEX_W * 4; u += 8) {
            u32 word = 0;
            for (k = 0; k < 8; k++) word |= (u32)font_texel(u + k, v) << (4 * k);
            GP0 = word;
        }
    /* Entry 0 is transparent, entry 1 the text colour. */
    gp0(GP0_COPY_TO_VRAM);
    GP0 = XY(FONT_CLUT_X, FONT_CLUT_Y);
    GP0 = XY(16, 1);
    GP0 = (u32)TEXT_RGB15 << 16;
    for (k = 1; k < 8; k++) GP0 = 0;
}

/* The ASCII character a fullwidth Shift-JIS code stands for; a space when none. */
static u32 from_fullwidth(u32 lead, u32 trail)
{
    if (lead == 0x82 && trail >= 0x4F && trail <= 0x58) return '0' + trail - 0x4F;
    if (lead == 0x82 && trail >= 0x60 && trail <= 0x79) return 'A' + trail - 0x60;
    if (lead == 0x82 && trail >= 0x81 && trail <= 0x9A) return 'a' + trail - 0x81;
    if (lead == 0x81 && trail == 0x49) return '!';
    if (lead == 0x81 && trail == 0x44) return '.';
    return ' ';
}

static int font_glyph(u32 c)
{
    int i;
    if (c >= 'a' && c <= 'z') c -= 'a' - 'A';
    for (i = 0; i < FONT_GLYPHS; i++)
        if ((u32)(u8)font_chars[i] == c) return i;
    return 0;
}

/* Kept a real call with its arguments in registers, as a game's print routine is. */
__attribute__((noipa)) void demo_text_draw(const u8 *s, int x, int y)
{
    gp0(GP0_DRAW_MODE(FONT_DRAW_MODE));
    while (*s) {
        u32 c = *s++;
        int g;
        if (((c >= 0x81 && c <= 0x9F) || (c >= 0xE0 && c <= 0xFC)) && *s) c = from_fullwidth(c, *s++);
        g = font_glyph(c);
        if (g) {
            gp0(GP0_SPRITE8_RAW);
            GP0 = XY(x, y);
            GP0 = ((u32)FONT_CLUT << 16) | ((u32)(g / FONT_CELLS_PER_ROW * 8) << 8) | (u32)(g % FONT_CELLS_PER_ROW * 8);
        }
        x += TEXT_ADVANCE;
    }
}
