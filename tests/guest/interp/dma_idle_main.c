/* Starts a sound DMA transfer with its completion interrupt enabled, then
   waits in a countdown loop that only the interrupt handler ends: the cycle at
   which the interrupt arrives must not depend on idle skip. */
#define I_STAT (*(volatile unsigned*)0x1F801070)
#define I_MASK (*(volatile unsigned*)0x1F801074)
#define T2_MODE (*(volatile unsigned*)0x1F801124)
#define SPU_MADR (*(volatile unsigned*)0x1F8010C0)
#define SPU_BCR (*(volatile unsigned*)0x1F8010C4)
#define SPU_CHCR (*(volatile unsigned*)0x1F8010C8)
#define DPCR (*(volatile unsigned*)0x1F8010F0)
#define DICR (*(volatile unsigned*)0x1F8010F4)

#define IRQ_DMA 0x8u
#define DICR_MASTER_ENABLE 0x00800000u
#define DICR_ENABLE_SPU (1u << (16 + 4))
#define DPCR_ENABLE_SPU (0x8u << (4 * 4))
#define CHCR_FROM_RAM_SYNC_BLOCKS 0x01000201u

extern unsigned dma_vector_stub[], dma_vector_stub_end[];
extern unsigned wait_countdown(unsigned passes);
volatile unsigned irq_t0;     /* the wait loop's counter when the interrupt came */
volatile unsigned irq_t2;     /* root counter 2 (system clock) at the interrupt */
volatile unsigned dma_irqs;
volatile unsigned wait_left;  /* the counter when the wait loop ended */
static unsigned samples[16 * 16];

int main(void)
{
    unsigned* dst = (unsigned*)0x80000080;
    for (unsigned* p = dma_vector_stub; p < dma_vector_stub_end; ++p) *dst++ = *p;
    I_MASK = 0;
    I_STAT = 0;
    DPCR |= DPCR_ENABLE_SPU;
    DICR = DICR_MASTER_ENABLE | DICR_ENABLE_SPU;
    I_MASK = IRQ_DMA;
    __asm__ volatile("mtc0 %0, $12" : : "r"(0x401u));

    T2_MODE = 0; /* counts system clock cycles from zero */
    SPU_MADR = (unsigned)samples;
    SPU_BCR = (16u << 16) | 16u;
    SPU_CHCR = CHCR_FROM_RAM_SYNC_BLOCKS;
    wait_left = wait_countdown(10000000);

    __asm__ volatile("mtc0 %0, $12" : : "r"(0u));
    I_MASK = 0;
    for (unsigned i = 0; i < 4; ++i) ((volatile unsigned*)0x80000080)[i] = 0;
    return 0;
}
