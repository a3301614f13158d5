/* The demo's own controller and memory-card driver: bytes go out on SIO0 and
   each answer is paced by the device's ACK, seen as interrupt 7 in I_STAT. */
#include "demo_pad.h"
#include "demo_sound.h"


#define SIO_DATA (*(volatile u8 *)0x1F801040)
#define SIO_STAT (*(volatile u16 *)0x1F801044)
#define SIO_MODE (*(volatile u16 *)0x1F801048)
#define SIO_CTRL (*(volatile u16 *)0x1F80104A)
#define SIO_BAUD (*(volatile u16 *)0x1F80104E)

#define STAT_TX_READY (1u << 0)
#define STAT_RX_READY (1u << 1)
#define CTRL_TX_ENABLE (1u << 0)
#define CTRL_SELECT (1u << 1)
#define CTRL_ACKNOWLEDGE (1u << 4)
#define CTRL_ACK_IRQ (1u << 12)
#define MODE_8N1_X1 0x000Du
#define BAUD_250K 0x0088u
#define IRQ_SIO (1u << 7)

#define PAD_SELECT 0x0001u
#define PAD_UP 0x0010u
#define PAD_RIGHT 0x0020u
#define PAD_DOWN 0x0040u
#define PAD_LEFT 0x0080u
#define PAD_TRIANGLE 0x1000u
#define PAD_CROSS 0x4000u

#define MOVE_STEP 2
#define MOVE_LIMIT 100

#define FRAME_BYTES 128
#define DIR_FRAMES 15
#define BLOCK_FRAMES 64
#define DIR_FREE 0xA0
#define DIR_FIRST_BLOCK 0x51
#define SAVE_NAME "BASLUS-00000PADDEMO"

/* Long enough for a shift and its ACK at any pace the guest polls at. */
#define WAIT_LIMIT 4000

int demo_pad_dx, demo_pad_dy;
int demo_pad_pan;
static u32 last_buttons = 0xFFFF;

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

/* Sends one byte; the answer, or -1 when the device did not answer. The last
   byte of a command is answered without ACK, so last says not to wait for it. */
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

static void select_port1(void)
{
    SIO_MODE = MODE_8N1_X1;
    SIO_BAUD = BAUD_250K;
    I_STAT = ~IRQ_SIO;
    SIO_CTRL = CTRL_TX_ENABLE | CTRL_SELECT | CTRL_ACK_IRQ;
}

static void deselect(void) { SIO_CTRL = 0; }

/* 01 42 00 00 00: ID, 5A, then the button word, active low. */
static u32 pad_poll(void)
{
    int lo, hi;
    u32 buttons = 0xFFFF;
    select_port1();
    if (xfer(0x01, 0) >= 0 && xfer(0x42, 0) >= 0 && xfer(0x00, 0) == 0x5A) {
        lo = xfer(0x00, 0);
        hi = xfer(0x00, 1);
        if (lo >= 0 && hi >= 0) buttons = (u32)lo | ((u32)hi << 8);
    }
    deselect();
    return buttons;
}

static int card_header(u32 command, u32 frame)
{
    if (xfer(0x81, 0) < 0 || xfer(command, 0) < 0 || xfer(0x00, 0) != 0x5A || xfer(0x00, 0) != 0x5D) return 0;
    return xfer(frame >> 8, 0) >= 0 && xfer(frame & 0xFF, 0) >= 0;
}

/* 'R': the frame's 128 bytes after the echoed frame number; 1 when the end byte is 'G'. */
static int card_read(u32 frame, u8 *out)
{
    int i, v, ok = 0;
    select_port1();
    if (card_header('R', frame) && xfer(0, 0) == 0x5C && xfer(0, 0) == 0x5D && xfer(0, 0) >= 0 && xfer(0, 0) >= 0) {
        for (i = 0; i < FRAME_BYTES; i++) {
            if ((v = xfer(0, 0)) < 0) break;
            out[i] = (u8)v;
        }
        ok = i == FRAME_BYTES && xfer(0, 0) >= 0 && xfer(0, 1) == 'G';
    }
    deselect();
    return ok;
}

/* 'W': the frame's bytes and their XOR with the frame number; 1 when the card answers 'G'. */
static int card_write(u32 frame, const u8 *data)
{
    int i, ok = 0;
    u32 x = (frame >> 8) ^ (frame & 0xFF);
    select_port1();
    if (card_header('W', frame)) {
        for (i = 0; i < FRAME_BYTES; i++) {
            x ^= data[i];
            if (xfer(data[i], 0) < 0) break;
        }
        ok = i == FRAME_BYTES && xfer(x & 0xFF, 0) >= 0 && xfer(0, 0) == 0x5C && xfer(0, 0) == 0x5D &&
             xfer(0, 1) == 'G';
    }
    deselect();
    return ok;
}

static void clear(u8 *f)
{
    int i;
    for (i = 0; i < FRAME_BYTES; i++) f[i] = 0;
}

static void put_text(u8 *f, int at, const char *s)
{
    while (*s) f[at++] = (u8)*s++;
}

static void put_u32(u8 *f, int at, u32 v)
{
    f[at] = (u8)v;
    f[at + 1] = (u8)(v >> 8);
    f[at + 2] = (u8)(v >> 16);
    f[at + 3] = (u8)(v >> 24);
}

static int same_name(const u8 *entry)
{
    const char *s = SAVE_NAME;
    int i = 10;
    while (*s)
        if (entry[i++] != (u8)*s++) return 0;
    return entry[i] == 0;
}

/* The directory entry to use: the demo's own save, else the first free one; 0 for none. */
static u32 find_entry(u8 *f)
{
    u32 n, free_entry = 0;
    if (!card_read(0, f) || f[0] != 'M' || f[1] != 'C') return 0;
    for (n = 1; n <= DIR_FRAMES; n++) {
        if (!card_read(n, f)) return 0;
        if (f[0] == DIR_FIRST_BLOCK && same_name(f)) return n;
        if (f[0] == DIR_FREE && !free_entry) free_entry = n;
    }
    return free_entry;
}

/* A one-block save: title frame, icon frame and one data frame, then the
   directory entry that makes it visible. */
static void save_position(u32 frame_no, u32 buttons)
{
    static u8 f[FRAME_BYTES];
    u32 n = find_entry(f), base, i, x = 0;
    if (!n) return;
    base = n * BLOCK_FRAMES;

    clear(f);
    put_text(f, 0, "SC");
    f[2] = 0x11; /* one static icon frame */
    f[3] = 1;    /* blocks */
    put_text(f, 4, "BRINEFALL PAD DEMO");
    for (i = 0x60; i < 0x80; i += 2) f[i + 1] = 0x7C; /* palette: white */
    if (!card_write(base, f)) return;
    for (i = 0; i < FRAME_BYTES; i++) f[i] = (u8)((i & 8) ? 0x11 : 0x00);
    if (!card_write(base + 1, f)) return;
    clear(f);
    put_text(f, 0, "BRINEPAD");
    put_u32(f, 8, frame_no);
    put_u32(f, 12, buttons);
    put_u32(f, 16, (u32)demo_pad_dx);
    put_u32(f, 20, (u32)demo_pad_dy);
    if (!card_write(base + 2, f)) return;

    clear(f);
    f[0] = DIR_FIRST_BLOCK;
    put_u32(f, 4, BLOCK_FRAMES * FRAME_BYTES);
    f[8] = f[9] = 0xFF; /* last block of the file */
    put_text(f, 10, SAVE_NAME);
    for (i = 0; i < FRAME_BYTES - 1; i++) x ^= f[i];
    f[FRAME_BYTES - 1] = (u8)x;
    card_write(n, f);
}

static int clamp_move(int v)
{
    return v < -MOVE_LIMIT ? -MOVE_LIMIT : v > MOVE_LIMIT ? MOVE_LIMIT : v;
}

void demo_pad_frame(u32 frame)
{
    u32 b = pad_poll();
    if (!(b & PAD_RIGHT)) demo_pad_dx = clamp_move(demo_pad_dx + MOVE_STEP);
    if (!(b & PAD_LEFT)) demo_pad_dx = clamp_move(demo_pad_dx - MOVE_STEP);
    if (!(b & PAD_DOWN)) demo_pad_dy = clamp_move(demo_pad_dy + MOVE_STEP);
    if (!(b & PAD_UP)) demo_pad_dy = clamp_move(demo_pad_dy - MOVE_STEP);
    demo_pad_pan = !(b & PAD_TRIANGLE);
    if (!(b & PAD_SELECT) && (last_buttons & PAD_SELECT)) demo_quiet ^= 1;
    if (!(b & PAD_CROSS) && (last_buttons & PAD_CROSS)) save_position(frame, b);
    last_buttons = b;
}
