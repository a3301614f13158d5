/* Sends pad 1 the configuration command with "stay out" (01 43 00 00 00) once
   per pass and keeps the identity byte the pad answered it with at PROBE_ID,
   with bit 8 set so that a stored answer is told from untouched RAM. A pad
   outside configuration mode answers with its usual identity (0x41 for a
   digital pad); a pad that answers the old way gives the configuration
   identity 0xF3 every time. */
typedef unsigned char u8;
typedef unsigned short u16;
typedef unsigned int u32;

#define SIO_DATA (*(volatile u8 *)0x1F801040)
#define SIO_STAT (*(volatile u16 *)0x1F801044)
#define SIO_MODE (*(volatile u16 *)0x1F801048)
#define SIO_CTRL (*(volatile u16 *)0x1F80104A)
#define SIO_BAUD (*(volatile u16 *)0x1F80104E)
#define I_STAT (*(volatile u32 *)0x1F801070)
#define PROBE_ID (*(volatile u32 *)0x801F0000)

#define STAT_TX_READY 0x0001u
#define STAT_RX_READY 0x0002u
#define CTRL_TX_ENABLE 0x0001u
#define CTRL_SELECT 0x0002u
#define CTRL_ACKNOWLEDGE 0x0010u
#define CTRL_ACK_IRQ 0x1000u
#define IRQ_SIO (1u << 7)
#define WAIT_LIMIT 4000

static int wait_rx(void)
{
    int i;
    for (i = 0; i < WAIT_LIMIT; i++)
        if (SIO_STAT & STAT_RX_READY) return 1;
    return 0;
}

static int wait_ack(void)
{
    int i;
    for (i = 0; i < WAIT_LIMIT; i++) {
        if (I_STAT & IRQ_SIO) {
            I_STAT = ~IRQ_SIO;
            SIO_CTRL |= CTRL_ACKNOWLEDGE;
            return 1;
        }
    }
    return 0;
}

static int xfer(u32 out, int last)
{
    int in;
    while (!(SIO_STAT & STAT_TX_READY)) {
    }
    SIO_DATA = (u8)out;
    if (!wait_rx()) return -1;
    in = SIO_DATA;
    if (!last && !wait_ack()) return -1;
    return in;
}

int main(void)
{
    volatile int delay;
    for (;;) {
        int id;
        SIO_MODE = 0x000D;
        SIO_BAUD = 0x0088;
        I_STAT = ~IRQ_SIO;
        SIO_CTRL = CTRL_TX_ENABLE | CTRL_SELECT | CTRL_ACK_IRQ;
        if (xfer(0x01, 0) >= 0 && (id = xfer(0x43, 0)) >= 0) {
            PROBE_ID = 0x100u | (u32)id;
            xfer(0x00, 0);
            xfer(0x00, 0);
            xfer(0x00, 1);
        }
        SIO_CTRL = 0;
        for (delay = 0; delay < 20000; delay++) {
        }
    }
    return 0;
}
