/* The demo's sound: two looping waveforms made and ADPCM-encoded here, moved
   into sound RAM by DMA, and a short tune over them with envelopes and reverb.
   The test suite listens for the tune's notes (tests/session/). */
#include "hw.h"
#include "demo_sound.h"

#define SPU_REG(off) (*(volatile u16 *)(0x1F801C00u + (off)))
#define VOICE_REG(v, off) SPU_REG((v) * 16 + (off))
#define V_VOL_L 0x0
#define V_VOL_R 0x2
#define V_PITCH 0x4
#define V_START 0x6
#define V_ADSR_LO 0x8
#define V_ADSR_HI 0xA
#define MAIN_VOL_L 0x180
#define MAIN_VOL_R 0x182
#define REV_OUT_L 0x184
#define REV_OUT_R 0x186
#define KEY_ON 0x188
#define KEY_OFF 0x18C
#define REVERB_ON 0x198
#define REV_BASE 0x1A2
#define TRANSFER_ADDR 0x1A6
#define SPU_CTRL 0x1AA

#define CTRL_ENABLE 0x8000u
#define CTRL_UNMUTE 0x4000u
#define CTRL_REVERB 0x0080u
#define CTRL_DMA_WRITE 0x0020u

#define DMA_SPU 4
#define CHCR_BLOCKS (1u << 9)

#define LEAD 0
#define BASS 1

/* Waveforms: one period each, looping. Lead: a sine of 112 samples (4 ADPCM
   blocks, 393.75 Hz at pitch 0x1000); bass: a triangle of 224 samples. */
#define LEAD_PERIOD 112
#define BASS_PERIOD 224
#define LEAD_ADDR 0x1000u
#define BASS_ADDR (LEAD_ADDR + LEAD_PERIOD / 28 * 16)
#define SAMPLE_BYTES ((LEAD_PERIOD + BASS_PERIOD) / 28 * 16)

/* Reverb work area: the top 32 KiB of sound RAM. */
#define REVERB_BASE_UNITS 0xF000u

/* Pitches: frequency x period x 4096 / 44100. */
static const u16 lead_notes[] = {5443, 6858, 8155, 10886, 8155, 6858}; /* C5 E5 G5 C6 G5 E5 */
static const u16 bass_notes[] = {2722, 2289, 1817, 2039};              /* C3 A2 F2 G2 */
#define NOTE_FRAMES 15
#define NOTE_HELD 11
#define BASS_FRAMES 90
#define BASS_HELD 80

/* Linear attack of about 50 ms, exponential decay to a 0x4800 sustain that
   holds, exponential release of about 0.4 s. */
#define ADSR_LO 0x28C8u
#define ADSR_HI 0xD82Du

static const u16 reverb_regs[][2] = {
    {0x1C0, 0x007D}, {0x1C2, 0x005B}, {0x1C4, 0x6D80}, {0x1C6, 0x54B8}, {0x1C8, 0xBED0}, {0x1CA, 0x0000},
    {0x1CC, 0x0000}, {0x1CE, 0xBA80}, {0x1D0, 0x5800}, {0x1D2, 0x5300}, {0x1D4, 0x04D6}, {0x1D6, 0x0333},
    {0x1D8, 0x03F0}, {0x1DA, 0x0227}, {0x1DC, 0x0374}, {0x1DE, 0x01EF}, {0x1E0, 0x0334}, {0x1E2, 0x01B5},
    {0x1E4, 0x0000}, {0x1E6, 0x0000}, {0x1E8, 0x0000}, {0x1EA, 0x0000}, {0x1EC, 0x0000}, {0x1EE, 0x0000},
    {0x1F0, 0x0000}, {0x1F2, 0x0000}, {0x1F4, 0x01B4}, {0x1F6, 0x0136}, {0x1F8, 0x00B8}, {0x1FA, 0x005C},
    {0x1FC, 0x8000}, {0x1FE, 0x8000},
};

static short pcm[BASS_PERIOD];
static u32 adpcm[SAMPLE_BYTES / 4];

static const int filters[2][2] = {{0, 0}, {60, 0}};

static int clamp16(int v) { return v < -32768 ? -32768 : v > 32767 ? 32767 : v; }

/* Encodes 28 samples with one filter and shift, tracking the decoder's
   history in h1 and h2; returns the summed error. */
static int encode_with(const short *in, int f, int shift, unsigned char *data, int *h1, int *h2)
{
    const int step = 1 << (12 - shift);
    int err = 0, i;
    for (i = 0; i < 14; i++) data[i] = 0;
    for (i = 0; i < 28; i++) {
        int pred = (filters[f][0] * *h1 + filters[f][1] * *h2 + 32) >> 6;
        int d = in[i] - pred;
        int nib = (d + (d >= 0 ? step / 2 : -step / 2)) / step;
        int s, e;
        nib = nib < -8 ? -8 : nib > 7 ? 7 : nib;
        s = clamp16(nib * step + pred);
        e = s - in[i];
        err += (e < 0 ? -e : e) >> 4;
        *h2 = *h1;
        *h1 = s;
        data[i / 2] |= (unsigned char)((nib & 0xF) << ((i & 1) * 4));
    }
    return err;
}

/* The largest shift whose nibbles still reach the block's largest residual
   under filter f. */
static int shift_for(const short *in, int f, int h1, int h2)
{
    int most = 0, shift, i;
    for (i = 0; i < 28; i++) {
        int d = in[i] - ((filters[f][0] * h1 + filters[f][1] * h2 + 32) >> 6);
        d = d < 0 ? -d : d;
        if (d > most) most = d;
        h2 = h1;
        h1 = in[i];
    }
    for (shift = 12; shift > 0 && most > 7 * (1 << (12 - shift)); shift--) {
    }
    return shift;
}

/* Encodes 28 samples into one block with whichever filter fits better. */
static void encode_block(const short *in, unsigned char *out, unsigned char flags, int *h1, int *h2)
{
    unsigned char data[2][14];
    int a1[2], a2[2], err[2], shift[2], f, i;
    for (f = 0; f < 2; f++) {
        a1[f] = *h1;
        a2[f] = *h2;
        shift[f] = shift_for(in, f, *h1, *h2);
        err[f] = encode_with(in, f, shift[f], data[f], &a1[f], &a2[f]);
    }
    f = err[1] < err[0] ? 1 : 0;
    out[0] = (unsigned char)(shift[f] | (f << 4));
    out[1] = flags;
    for (i = 0; i < 14; i++) out[2 + i] = data[f][i];
    *h1 = a1[f];
    *h2 = a2[f];
}

/* A looping sample: the first block marks the loop start, the last loops back. */
static void encode_loop(const short *in, int blocks, unsigned char *out)
{
    int h1 = 0, h2 = 0, b;
    for (b = 0; b < blocks; b++) {
        unsigned char flags = b == 0 ? 0x04 : 0x00;
        if (b == blocks - 1) flags |= 0x03;
        encode_block(in + 28 * b, out + 16 * b, flags, &h1, &h2);
    }
}

/* One period of a sine of amplitude about 12000, from a fixed-point rotation. */
static void make_sine(short *out, int n)
{
    /* cos and sin of 2 pi / 112 in 2.14 fixed point */
    const int c = 16358, s = 919;
    int x = 12000 << 8, y = 0, i;
    for (i = 0; i < n; i++) {
        int nx = (c * (x >> 8) - s * (y >> 8)) >> 6;
        int ny = (s * (x >> 8) + c * (y >> 8)) >> 6;
        out[i] = (short)(y >> 8);
        x = nx;
        y = ny;
    }
}

static void make_triangle(short *out, int n, int amp)
{
    int i;
    for (i = 0; i < n; i++) {
        int phase = i * 4 * amp / n; /* 0 .. 4 amp */
        out[i] = (short)(phase < amp ? phase : phase < 3 * amp ? 2 * amp - phase : phase - 4 * amp);
    }
}

static void upload(void)
{
    SPU_REG(SPU_CTRL) = CTRL_ENABLE | CTRL_DMA_WRITE;
    SPU_REG(TRANSFER_ADDR) = LEAD_ADDR / 8;
    DPCR |= DPCR_ENABLE(DMA_SPU);
    DMA_MADR(DMA_SPU) = (u32)adpcm;
    DMA_BCR(DMA_SPU) = ((SAMPLE_BYTES / 64) << 16) | 16;
    DMA_CHCR(DMA_SPU) = CHCR_BUSY | CHCR_BLOCKS | CHCR_FROM_RAM;
    while (DMA_CHCR(DMA_SPU) & CHCR_BUSY) {
    }
}

void demo_sound_init(void)
{
    unsigned i;
    make_sine(pcm, LEAD_PERIOD);
    encode_loop(pcm, LEAD_PERIOD / 28, (unsigned char *)adpcm);
    make_triangle(pcm, BASS_PERIOD, 10000);
    encode_loop(pcm, BASS_PERIOD / 28, (unsigned char *)adpcm + LEAD_PERIOD / 28 * 16);
    upload();

    for (i = 0; i < sizeof reverb_regs / sizeof reverb_regs[0]; i++) SPU_REG(reverb_regs[i][0]) = reverb_regs[i][1];
    SPU_REG(REV_BASE) = REVERB_BASE_UNITS;
    SPU_REG(REV_OUT_L) = 0x2400;
    SPU_REG(REV_OUT_R) = 0x2400;
    SPU_REG(MAIN_VOL_L) = 0x3FFF;
    SPU_REG(MAIN_VOL_R) = 0x3FFF;

    VOICE_REG(LEAD, V_VOL_L) = 0x3000;
    VOICE_REG(LEAD, V_VOL_R) = 0x2800;
    VOICE_REG(LEAD, V_START) = LEAD_ADDR / 8;
    VOICE_REG(BASS, V_VOL_L) = 0x1000;
    VOICE_REG(BASS, V_VOL_R) = 0x1400;
    VOICE_REG(BASS, V_START) = BASS_ADDR / 8;
    for (i = LEAD; i <= BASS; i++) {
        VOICE_REG(i, V_ADSR_LO) = ADSR_LO;
        VOICE_REG(i, V_ADSR_HI) = ADSR_HI;
    }
    SPU_REG(REVERB_ON) = (1u << LEAD) | (1u << BASS);
    SPU_REG(SPU_CTRL) = CTRL_ENABLE | CTRL_UNMUTE | CTRL_REVERB;
}

u8 demo_quiet;

void demo_sound_frame(u32 f)
{
    const u32 note = f % NOTE_FRAMES, bass = f % BASS_FRAMES;
    if (demo_quiet) {
        SPU_REG(KEY_OFF) = (1u << LEAD) | (1u << BASS);
        return;
    }
    if (note == 0) {
        VOICE_REG(LEAD, V_PITCH) = lead_notes[(f / NOTE_FRAMES) % (sizeof lead_notes / sizeof lead_notes[0])];
        SPU_REG(KEY_ON) = 1u << LEAD;
    } else if (note == NOTE_HELD) {
        SPU_REG(KEY_OFF) = 1u << LEAD;
    }
    if (bass == 0) {
        VOICE_REG(BASS, V_PITCH) = bass_notes[(f / BASS_FRAMES) % (sizeof bass_notes / sizeof bass_notes[0])];
        SPU_REG(KEY_ON) = 1u << BASS;
    } else if (bass == BASS_HELD) {
        SPU_REG(KEY_OFF) = 1u << BASS;
    }
}
