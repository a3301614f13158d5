/* The demo's opening movie, decoded by the movie decoder over DMA. From the
   demo disc its frames stream through the CD-ROM drive as Form 2 sectors of
   MOVIE.STR; without a disc they come from the copy built into the program. */
#include "cd_io.h"
#include "demo_movie.h"

#define MDEC_DATA REG32(0x1F801820)
#define MDEC_CONTROL REG32(0x1F801824)
#define MDEC_RESET (1u << 31)
#define MDEC_DMA_IN (1u << 30)
#define MDEC_DMA_OUT (1u << 29)
#define MDEC_DECODE(depth, words) ((1u << 29) | ((depth) << 27) | (words))
#define MDEC_DEPTH_24 2u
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

/* A movie sector: a 32-byte header (tag, chunk number and count, frame
   number, frame bytes), then 2016 bytes of the frame's stream. In a whole
   sector the user data follows the 4-byte header and the 8-byte subheader. */
#define STR_TAG 0x0160u
#define STR_HEADER 32u
#define STR_DATA 2016u
#define WHOLE_USER_DATA 12u

#define MOVIE_MAX_WORDS 4096
/* One 16-pixel column: 16 VRAM halfwords wide at 15 bits, 24 at 24 bits. */
#define STRIP_HALFWORDS(depth) ((depth) == MDEC_DEPTH_24 ? 24 : 16)

static u32 movie_in[MOVIE_MAX_WORDS];
static u32 movie_out[MOVIE_W * MOVIE_H * 3 / 4];
static u32 movie_sector[WHOLE_SECTOR / 4];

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

/* Frame n of the built-in copy into movie_in; its words. */
static u32 movie_frame_from_rom(u32 n)
{
    const u32 first = movie_frame_start[n];
    const u32 words = movie_frame_start[n + 1] - first;
    u32 i;
    for (i = 0; i < words && i < MOVIE_MAX_WORDS; i++) movie_in[i] = movie_words[first + i];
    return i;
}

/* The first sector of MOVIE.STR on the disc in the drive; 0 when there is none. */
static u32 movie_on_disc(void)
{
    u8 r[16], mode = CD_MODE_DOUBLE_SPEED;
    u32 root, root_size, lba, size;
    DPCR |= DPCR_ENABLE(DMA_CDROM);
    if (cd_command(CD_SETMODE, &mode, 1, r) != CD_INT_ACKNOWLEDGE) return 0;
    if (!cd_root_directory(&root, &root_size)) return 0;
    if (!cd_find_path(root, root_size, (const u8 *)"MOVIE.STR", &lba, &size)) return 0;
    mode = CD_MODE_DOUBLE_SPEED | CD_MODE_WHOLE_SECTOR;
    if (cd_command(CD_SETMODE, &mode, 1, r) != CD_INT_ACKNOWLEDGE) return 0;
    return lba;
}

/* The next frame's sectors from *lba into movie_in, advancing *lba past them;
   its words, 0 when the sectors are not a whole frame. */
static u32 movie_frame_from_disc(u32 *lba)
{
    u8 r[16];
    u32 chunk = 0, chunks = 1, bytes = 0;
    if (!cd_start_read(*lba)) return 0;
    while (chunk < chunks) {
        const u8 *h = (const u8 *)movie_sector + WHOLE_USER_DATA;
        u32 k, n;
        if (cd_wait(r, 0) != CD_INT_DATA_READY) break;
        cd_take_sector((u8 *)movie_sector, WHOLE_SECTOR);
        cd_ack();
        if ((h[0] | (u32)h[1] << 8) != STR_TAG || (h[4] | (u32)h[5] << 8) != chunk) break;
        chunks = h[6] | (u32)h[7] << 8;
        bytes = le32(h + 12);
        if (bytes > sizeof movie_in || chunks * STR_DATA < bytes) break;
        n = bytes - chunk * STR_DATA < STR_DATA ? bytes - chunk * STR_DATA : STR_DATA;
        for (k = 0; k < n; k++) ((u8 *)movie_in)[chunk * STR_DATA + k] = h[STR_HEADER + k];
        chunk++;
    }
    cd_command_complete(CD_PAUSE, 0, 0);
    *lba += chunk;
    return chunk == chunks ? bytes / 4 : 0;
}

/* Decodes the words in movie_in at 15 or 24 bits and places the picture with
   its top-left corner at VRAM halfword x, line y. */
static u32 movie_decode(u32 words, u32 depth, int x, int y)
{
    const u32 strip_halfwords = STRIP_HALFWORDS(depth);
    const u32 strip_words = strip_halfwords * MOVIE_H / 2;
    int col;
    /* Output first, so the decoder never waits for room. */
    movie_dma_blocks(DMA_MDEC_OUT, movie_out, strip_words * (MOVIE_W / 16), DMA_BLOCK_WORDS, 0);
    MDEC_DATA = MDEC_DECODE(depth, words);
    movie_dma_blocks(DMA_MDEC_IN, movie_in, words, DMA_BLOCK_WORDS, CHCR_FROM_RAM);
    movie_dma_wait(DMA_MDEC_IN);
    movie_dma_wait(DMA_MDEC_OUT);

    /* Macroblocks come in column order: each 16-pixel column is one raster strip. */
    for (col = 0; col < MOVIE_W / 16; col++) {
        GP0 = GP0_COPY_TO_VRAM;
        GP0 = XY(x + col * (int)strip_halfwords, y);
        GP0 = XY(strip_halfwords, MOVIE_H);
        movie_dma_blocks(DMA_GPU, movie_out + col * strip_words, strip_words, GPU_BLOCK_WORDS, CHCR_FROM_RAM);
        movie_dma_wait(DMA_GPU);
    }
    return MDEC_CONTROL;
}

u32 demo_movie_show_frame(u32 n, int x, int y) { return movie_decode(movie_frame_from_rom(n), MDEC_DEPTH_15, x, y); }

void demo_movie_play(void (*wait_vblank)(void))
{
    u32 n, lba, words;
    int held;
    demo_movie_setup();
    GP0 = GP0_FILL_BLACK;
    GP0 = XY(0, 0);
    GP0 = XY(SCREEN_W_24, SCREEN_H);
    GP1 = GP1_DISPLAY_MODE(DISPLAY_320_24BIT);
    lba = movie_on_disc();
    for (n = 0; n < MOVIE_FRAMES; n++) {
        words = lba ? movie_frame_from_disc(&lba) : 0;
        if (!words) {
            lba = 0; /* a disc without the movie (its ISO form) is not asked again */
            words = movie_frame_from_rom(n);
        }
        movie_decode(words, MDEC_DEPTH_24, MOVIE_X * 3 / 2, MOVIE_Y);
        wait_vblank();
        wait_vblank();
    }
    for (held = 0; held < 8; held++) wait_vblank();
    GP1 = GP1_DISPLAY_MODE(DISPLAY_320_15BIT);
}
