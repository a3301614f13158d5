/* Console registers used by the boot ROM's demo. */
#ifndef BOOT_ROM_HW_H
#define BOOT_ROM_HW_H

/* Names the console's memory-mapped registers and builds the command words written to them. REG32
   goes through a volatile pointer, so each access reaches the hardware, as a loop polling GP1
   needs. */
typedef unsigned int u32;
typedef unsigned short u16;
typedef unsigned char u8;

#define REG32(a) (*(volatile u32 *)(a))

#define I_STAT REG32(0x1F801070)
#define I_MASK REG32(0x1F801074)
#define DPCR REG32(0x1F8010F0)
#define DICR REG32(0x1F8010F4)
#define GP0 REG32(0x1F801810)
#define GP1 REG32(0x1F801814)

/* Channels lie 0x10 bytes apart: DMA_MADR(2) is 0x1F8010A0. */
#define DMA_MADR(ch) REG32(0x1F801080 + (ch) * 0x10)
#define DMA_BCR(ch) REG32(0x1F801084 + (ch) * 0x10)
#define DMA_CHCR(ch) REG32(0x1F801088 + (ch) * 0x10)

#define DMA_GPU 2
#define DMA_OTC 6
/* Four control bits per channel, the enable bit on top: channel 2 gives 0x800. */
#define DPCR_ENABLE(ch) (8u << ((ch) * 4))
#define CHCR_BUSY (1u << 24)
#define CHCR_TRIGGER (1u << 28)
#define CHCR_FROM_RAM 1u
#define CHCR_BACKWARD 2u
#define CHCR_LINKED_LIST (2u << 9)

#define IRQ_VBLANK 1u

#define GP1_RESET 0x00000000u
/* The hardware bit is inverted: 1 turns the display off. */
#define GP1_DISPLAY_ENABLE(on) (0x03000000u | ((on) ? 0u : 1u))
#define GP1_DMA_DIRECTION(d) (0x04000000u | (d))
#define GP1_DISPLAY_START(x, y) (0x05000000u | (x) | ((y) << 10))
#define GP1_HRANGE(x1, x2) (0x06000000u | (x1) | ((x2) << 12))
#define GP1_VRANGE(y1, y2) (0x07000000u | (y1) | ((y2) << 10))
#define GP1_DISPLAY_MODE(m) (0x08000000u | (m))

#define GP0_FILL 0x02000000u
#define GP0_TRIANGLE_FLAT 0x20000000u
#define GP0_RECT_FLAT 0x60000000u
#define GP0_DRAW_MODE(m) (0xE1000000u | (m))
#define GP0_DRAW_TOP_LEFT(x, y) (0xE3000000u | (x) | ((y) << 10))
#define GP0_DRAW_BOTTOM_RIGHT(x, y) (0xE4000000u | (x) | ((y) << 10))
#define GP0_DRAW_OFFSET(x, y) (0xE5000000u | ((x) & 0x7FF) | (((y) & 0x7FF) << 11))

/* x is masked so that a negative x cannot spill into y's half. */
#define XY(x, y) (((u32)(x) & 0xFFFF) | ((u32)(y) << 16))

#endif
