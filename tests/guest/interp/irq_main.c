/* Polls root counter 2 and I_STAT, then takes VBlank interrupts through a
   handler it installs at the exception vector. */
#define I_STAT (*(volatile unsigned*)0x1F801070)
#define I_MASK (*(volatile unsigned*)0x1F801074)
#define T2_VALUE (*(volatile unsigned*)0x1F801120)
#define T2_MODE (*(volatile unsigned*)0x1F801124)

extern unsigned vector_stub[], vector_stub_end[];
volatile unsigned vblank_irqs;
unsigned poll_ticks; /* timer-2 ticks from the first to the third polled VBlank */
unsigned irq_ticks;  /* timer-2 ticks from the first to the third VBlank interrupt */

static unsigned last_t2, ticks;

/* Extends the 16-bit counter: called far more often than it wraps. */
static void tick(void)
{
    unsigned t = T2_VALUE & 0xFFFF;
    ticks += (t - last_t2) & 0xFFFF;
    last_t2 = t;
}

int main(void)
{
    T2_MODE = 0;
    I_MASK = 0;
    I_STAT = 0;
    last_t2 = T2_VALUE & 0xFFFF;

    unsigned edges = 0, first = 0;
    while (edges < 3) {
        tick();
        if (I_STAT & 1) {
            I_STAT = ~1u;
            if (++edges == 1) first = ticks;
        }
    }
    poll_ticks = ticks - first;

    unsigned* dst = (unsigned*)0x80000080;
    for (unsigned* p = vector_stub; p < vector_stub_end; ++p) *dst++ = *p;
    I_STAT = 0;
    I_MASK = 1;
    __asm__ volatile("mtc0 %0, $12" : : "r"(0x401u));

    first = 0;
    while (vblank_irqs < 3) {
        tick();
        if (vblank_irqs >= 1 && !first) first = ticks;
    }
    irq_ticks = ticks - first;

    /* Without a vector the final BREAK stops the machine instead of entering it. */
    __asm__ volatile("mtc0 %0, $12" : : "r"(0u));
    for (unsigned i = 0; i < 4; ++i) ((volatile unsigned*)0x80000080)[i] = 0;
    return 0;
}
