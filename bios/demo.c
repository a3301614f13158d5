/* The boot ROM's demo: an animated scene drawn through ordering tables, DMA
   and the GPU, double-buffered and paced by polling the VBlank interrupt. */
#include "hw.h"
#include "demo_scene.h"
#include "demo_movie.h"
#include "demo_pad.h"
#include "demo_pan.h"
#include "demo_sound.h"
#include "demo_text.h"

#define OT_LEN 8
#define PRIM_WORDS 1024

static u32 ot[OT_LEN];
static u32 prims[2][PRIM_WORDS];
static u32 prim_used;
volatile u32 rom_vblank_count;
volatile u32 rom_frame_count;

static void dma_wait(int ch)
{
    while (DMA_CHCR(ch) & CHCR_BUSY) {
    }
}

static void ot_clear(void)
{
    DMA_MADR(DMA_OTC) = (u32)&ot[OT_LEN - 1];
    DMA_BCR(DMA_OTC) = OT_LEN;
    DMA_CHCR(DMA_OTC) = CHCR_TRIGGER | CHCR_BUSY | CHCR_BACKWARD;
    dma_wait(DMA_OTC);
}

/* Appends a packet of n words to the current primitive buffer and links it into OT slot z. */
static u32 *prim_add(u32 *buf, int z, u32 n)
{
    u32 *p = &buf[prim_used];
    prim_used += n + 1;
    p[0] = (n << 24) | (ot[z] & 0x00FFFFFFu);
    ot[z] = (ot[z] & 0xFF000000u) | ((u32)p & 0x00FFFFFFu);
    return p + 1;
}

static void add_rect(u32 *buf, int z, int x, int y, int w, int h, u32 rgb)
{
    u32 *p = prim_add(buf, z, 3);
    p[0] = GP0_RECT_FLAT | rgb;
    p[1] = XY(x, y);
    p[2] = XY(w, h);
}

/* The bars, the square and the moving triangle. */
static void build_scene(u32 *buf, u32 f)
{
    int i;
    u32 *p;
    int dx = TRI_DX(f);

    for (i = 0; i < BAR_COUNT; i++) {
        int h = BAR_H(i, f);
        add_rect(buf, 5, BAR_X(i), BAR_BOTTOM - h, BAR_W, h, BAR_RGB(i));
    }
    add_rect(buf, 3, SQUARE_X(f) + demo_pad_dx, SQUARE_Y(f) + demo_pad_dy, SQUARE_SIZE, SQUARE_SIZE, SQUARE_RGB);

    p = prim_add(buf, 1, 4);
    p[0] = GP0_TRIANGLE_FLAT | TRI_RGB;
    p[1] = XY(160 + dx, 30);
    p[2] = XY(120 + dx, 110);
    p[3] = XY(200 + dx, 110);
}

/* The field of triangles seen from this frame's camera position. */
static void build_pan(u32 *buf, u32 f)
{
    static u32 tris[PAN_TRIS * 4];
    int i, k, n = demo_pan_project(f, tris);
    for (i = 0; i < n; i++) {
        u32 *p = prim_add(buf, PAN_SLOT(i), 4);
        for (k = 0; k < 4; k++) p[k] = tris[4 * i + k];
    }
}

static void build_frame(u32 *buf, u32 f)
{
    int i;
    u32 *p;
    int by = BUFFER_Y(f);

    prim_used = 0;
    ot_clear();

    /* Slot 7 is walked first: drawing environment and the background. */
    p = prim_add(buf, 7, 5);
    p[0] = GP0_DRAW_MODE(1u << 10);
    p[1] = GP0_DRAW_TOP_LEFT(0, by);
    p[2] = GP0_DRAW_BOTTOM_RIGHT(SCREEN_W - 1, by + SCREEN_H - 1);
    p[3] = GP0_DRAW_OFFSET(0, by);
    p[4] = 0; /* GP0 no-op keeps the packet a fixed size */
    /* Fill ignores the drawing offset, so it takes the buffer's absolute position. */
    p = prim_add(buf, 6, 3);
    p[0] = GP0_FILL | BACKGROUND_RGB;
    p[1] = XY(0, by);
    p[2] = XY(SCREEN_W, SCREEN_H);

    if (demo_pad_pan)
        build_pan(buf, f);
    else
        build_scene(buf, f);

    for (i = 0; i < MARK_BITS; i++) {
        u32 bit = (f >> (MARK_BITS - 1 - i)) & 1u;
        add_rect(buf, 0, i * MARK_CELL, 0, MARK_CELL, MARK_CELL, bit ? MARK_ONE_RGB : MARK_ZERO_RGB);
    }
}

static void draw_frame(u32 *buf)
{
    DMA_MADR(DMA_GPU) = (u32)&ot[OT_LEN - 1];
    DMA_BCR(DMA_GPU) = 0;
    DMA_CHCR(DMA_GPU) = CHCR_BUSY | CHCR_LINKED_LIST | CHCR_FROM_RAM;
    dma_wait(DMA_GPU);
    (void)buf;
}

static void vblank_wait(void)
{
    while (!(I_STAT & IRQ_VBLANK)) {
    }
    I_STAT = ~IRQ_VBLANK;
    rom_vblank_count++;
}

static void gpu_setup(void)
{
    GP1 = GP1_RESET;
    GP1 = GP1_DISPLAY_MODE(1); /* 320 x 240, NTSC, 15-bit */
    GP1 = GP1_HRANGE(0x260, 0x260 + SCREEN_W * 8);
    GP1 = GP1_VRANGE(0x10, 0x10 + SCREEN_H);
    GP1 = GP1_DISPLAY_START(0, 0);
    GP1 = GP1_DMA_DIRECTION(2);
    GP1 = GP1_DISPLAY_ENABLE(1);
}

void rom_main(void)
{
    u32 f = 0;
    I_MASK = 0;
    DPCR |= DPCR_ENABLE(DMA_GPU) | DPCR_ENABLE(DMA_OTC);
    gpu_setup();
    demo_text_setup();
    demo_movie_play(vblank_wait);
    /* The tune starts on. The game description names this store as where
       the option takes its first value, so a value kept from an earlier run
       is stored here instead. */
    __asm__ volatile(".globl demo_quiet_init\ndemo_quiet_init:\n\tsb $zero, 0(%0)" : : "r"(&demo_quiet) : "memory");
    demo_sound_init();
    for (;;) {
        u32 *buf = prims[f & 1];
        build_frame(buf, f);
        draw_frame(buf);
        demo_text_draw((const u8 *)demo_title, TEXT_X, TEXT_Y);
        vblank_wait();
        GP1 = GP1_DISPLAY_START(0, BUFFER_Y(f));
        demo_sound_frame(f);
        rom_frame_count = ++f;
        demo_pad_frame(f);
    }
}
