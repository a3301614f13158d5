/* A textured sprite for the replacement-texture tests: a 32 x 32 15-bit
   texture uploaded once to VRAM (640, 0), drawn every frame as a raw textured
   rectangle at (144, 104) over a dark background. */
#include "hw.h"

#define TEX_X 640
#define TEX_Y 0
#define TEX_SIZE 32
#define SPRITE_X 144
#define SPRITE_Y 104
#define GP0_COPY_TO_VRAM 0xA0000000u
#define GP0_RECT_TEXTURED_RAW 0x65000000u
#define GP0_DRAW_MODE_15BIT_PAGE(px) (0xE1000000u | ((px) / 64) | (2u << 7) | (1u << 10))

static void vblank_wait(void)
{
    while (!(I_STAT & IRQ_VBLANK)) {
    }
    I_STAT = ~IRQ_VBLANK;
}

/* Texel (x, y): a green-blue gradient with a red cross, never 0 (transparent). */
static u32 texel(u32 x, u32 y)
{
    if (x == y || x + y == TEX_SIZE - 1) return 31u;
    return 1u | ((x & 31u) << 5) | ((y & 31u) << 10);
}

int main(void)
{
    u32 x, y;
    I_MASK = 0;
    GP1 = GP1_RESET;
    GP1 = GP1_DISPLAY_MODE(1);
    GP1 = GP1_HRANGE(0x260, 0x260 + 320 * 8);
    GP1 = GP1_VRANGE(0x10, 0x10 + 240);
    GP1 = GP1_DISPLAY_START(0, 0);
    GP1 = GP1_DISPLAY_ENABLE(1);

    GP0 = GP0_COPY_TO_VRAM;
    GP0 = XY(TEX_X, TEX_Y);
    GP0 = XY(TEX_SIZE, TEX_SIZE);
    for (y = 0; y < TEX_SIZE; ++y)
        for (x = 0; x < TEX_SIZE; x += 2) GP0 = texel(x, y) | (texel(x + 1, y) << 16);

    for (;;) {
        GP0 = GP0_DRAW_MODE_15BIT_PAGE(TEX_X);
        GP0 = GP0_DRAW_TOP_LEFT(0, 0);
        GP0 = GP0_DRAW_BOTTOM_RIGHT(319, 239);
        GP0 = GP0_DRAW_OFFSET(0, 0);
        GP0 = GP0_FILL | 0x201010u;
        GP0 = XY(0, 0);
        GP0 = XY(320, 240);
        GP0 = GP0_RECT_TEXTURED_RAW;
        GP0 = XY(SPRITE_X, SPRITE_Y);
        GP0 = 0; /* CLUT 0, u 0, v 0 */
        GP0 = XY(TEX_SIZE, TEX_SIZE);
        vblank_wait();
    }
    return 0;
}
