/* Builds an ordering table with the clear channel, links four primitives into
 * it, sends it to the GPU through DMA channel 2 in linked-list mode and waits
 * for the DMA interrupt. The test then reads the picture out of VRAM. */
#include <stdint.h>

#define REG(a) (*(volatile uint32_t *)(a))
#define GP0 REG(0x1F801810)
#define GP1 REG(0x1F801814)
#define I_STAT REG(0x1F801070)
#define I_MASK REG(0x1F801074)
#define DPCR REG(0x1F8010F0)
#define DICR REG(0x1F8010F4)
#define MADR(ch) REG(0x1F801080 + 0x10 * (ch))
#define BCR(ch) REG(0x1F801084 + 0x10 * (ch))
#define CHCR(ch) REG(0x1F801088 + 0x10 * (ch))

#define OT_LEN 8
#define IRQ_DMA (1u << 3)
#define CHCR_START (1u << 24)

static uint32_t ot[OT_LEN];
static uint32_t background[4], box[4], cursor[4], triangle[5];
uint32_t results[4];

static void add_prim(int slot, uint32_t *packet, uint32_t words)
{
    packet[0] = (words << 24) | (ot[slot] & 0xFFFFFF);
    ot[slot] = (uint32_t)packet & 0xFFFFFF;
}

static uint32_t xy(uint32_t x, uint32_t y) { return (y << 16) | x; }

int main(void)
{
    GP1 = 0x00000000;                        /* reset */
    GP1 = 0x03000000;                        /* display on */
    GP0 = 0xE3000000;                        /* draw area from (0, 0) */
    GP0 = 0xE4000000 | (239 << 10) | 319;    /* ... to (319, 239) */
    GP0 = 0xE5000000;                        /* no draw offset */
    GP1 = 0x04000002;                        /* DMA direction: CPU to GP0 */
    DPCR |= 0x08000800;                      /* channels 2 and 6 on */

    MADR(6) = (uint32_t)&ot[OT_LEN - 1];
    BCR(6) = OT_LEN;
    CHCR(6) = 0x11000002;
    while (CHCR(6) & CHCR_START) {
    }

    /* Higher slots are drawn first. */
    background[1] = 0x0200FF00;              /* fill, green */
    background[2] = xy(0, 0);
    background[3] = xy(320, 240);
    add_prim(6, background, 3);

    box[1] = 0x600000FF;                     /* rectangle, red */
    box[2] = xy(32, 16);
    box[3] = xy(64, 48);
    add_prim(4, box, 3);

    triangle[1] = 0x20FF0000;                /* flat triangle, blue */
    triangle[2] = xy(200, 20);
    triangle[3] = xy(300, 20);
    triangle[4] = xy(200, 120);
    add_prim(2, triangle, 4);

    cursor[1] = 0x02FFFFFF;                  /* fill, white, over the box */
    cursor[2] = xy(48, 32);
    cursor[3] = xy(16, 16);
    add_prim(1, cursor, 3);

    I_STAT = ~IRQ_DMA;
    I_MASK = IRQ_DMA;
    DICR = 0x00840000;                       /* channel 2 interrupt, master enable */
    MADR(2) = (uint32_t)&ot[OT_LEN - 1];
    BCR(2) = 0;
    CHCR(2) = 0x01000401;                    /* linked list from RAM */

    uint32_t polls = 0;
    while (!(I_STAT & IRQ_DMA))
        polls++;
    I_STAT = ~IRQ_DMA;

    results[0] = DICR;
    results[1] = MADR(2);
    results[2] = CHCR(2);
    results[3] = polls;
    return 1;
}
