/* The demo's opening movie, decoded by the movie decoder over DMA. */
#include "demo_movie.h"

#define MDEC_DATA REG32(0x1F801820)
#define MDEC_CONTROL REG32(0x1F801824)
#define MDEC_RESET (1u << 31)
#define MDEC_DMA_IN (1u << 30)
#define MDEC_DMA_OUT (1u << 29)
#define MDEC_DECODE(depth, words) ((1u << 29) | ((depth) << 27) | (words))
#define MDEC_DEPTH_15 3u
#define MDEC_SET_QUANT_BOTH ((2u << 29) | 1u)
#define MDEC_SET_SCALE (3u << 29)

#define DMA_MDEC_IN 0
#define DMA_MDEC_OUT 1
#define CHCR_BLOCKS (1u << 9)
#define DMA_BLOCK_WORDS 32
#define GPU_BLOCK_WORDS 16
#define GP0_COPY_TO_VRAM 0xA0000000u
#define GP0_FILL_BLACK 0x02000000u

#define MOVIE_MAX_WORDS 4096
#define STRIP_WORDS (16 * MOVIE_H / 2) /* one 16-pixel column at 15 bits */

static u32 movie_in[MOVIE_MAX_WORDS];
static u32 movie_out[MOVIE_W * MOVIE_H / 2];

static void movie_dma_wait(int ch)
{
    while (DMA_CHCR(ch) & CHCR_BUSY) {
    }
}

static void movie_dma_blocks(int ch, const u32 *ram, u32 words, u32 block, u32 chcr)
{
    DMA_MADR(ch) = (u32)ram;
    DMA_BCR(ch) = ((words / block) << 16) | block;
    DMA_CHCR(ch) = CHCR_BUSY | CHCR_BLOCKS | chcr;
}

void demo_movie_setup(void)
{
    int i;
    DPCR |= DPCR_ENABLE(DMA_MDEC_IN) | DPCR_ENABLE(DMA_MDEC_OUT) | DPCR_ENABLE(DMA_GPU);
    MDEC_CONTROL = MDEC_RESET;
    MDEC_CONTROL = MDEC_DMA_IN | MDEC_DMA_OUT;
    MDEC_DATA = MDEC_SET_QUANT_BOTH;
    for (i = 0; i < 32; i++) MDEC_DATA = movie_quant[i];
    MDEC_DATA = MDEC_SET_SCALE;
    for (i = 0; i < 32; i++) MDEC_DATA = movie_scale[i];
}

u32 demo_movie_show_frame(u32 n, int x, int y)
{
    const u32 first = movie_frame_start[n];
    const u32 words = movie_frame_start[n + 1] - first;
    u32 i;
    int col;

    /* The stream comes from ROM (or a disc sector buffer) into RAM, where DMA reaches it. */
    for (i = 0; i < words && i < MOVIE_MAX_WORDS; i++) movie_in[i] = movie_words[first + i];

    /* Output first, so the decoder never waits for room. */
    movie_dma_blocks(DMA_MDEC_OUT, movie_out, sizeof movie_out / 4, DMA_BLOCK_WORDS, 0);
    MDEC_DATA = MDEC_DECODE(MDEC_DEPTH_15, words);
    movie_dma_blocks(DMA_MDEC_IN, movie_in, words, DMA_BLOCK_WORDS, CHCR_FROM_RAM);
    movie_dma_wait(DMA_MDEC_IN);
    movie_dma_wait(DMA_MDEC_OUT);

    /* Macroblocks come in column order: each 16-pixel column is one raster strip. */
    for (col = 0; col < MOVIE_W / 16; col++) {
        GP0 = GP0_COPY_TO_VRAM;
        GP0 = XY(x + col * 16, y);
        GP0 = XY(16, MOVIE_H);
        movie_dma_blocks(DMA_GPU, movie_out + col * STRIP_WORDS, STRIP_WORDS, GPU_BLOCK_WORDS, CHCR_FROM_RAM);
        movie_dma_wait(DMA_GPU);
    }
    return MDEC_CONTROL;
}

void demo_movie_play(void (*wait_vblank)(void))
{
    u32 n;
    int held;
    demo_movie_setup();
    GP0 = GP0_FILL_BLACK;
    GP0 = XY(0, 0);
    GP0 = XY(SCREEN_W, SCREEN_H);
    for (n = 0; n < MOVIE_FRAMES; n++) {
        demo_movie_show_frame(n, MOVIE_X, MOVIE_Y);
        wait_vblank();
        wait_vblank();
    }
    for (held = 0; held < 8; held++) wait_vblank();
}
