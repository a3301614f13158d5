/* Rotates a cube about Y, projects its eight corners one by one through the
 * GTE (vertex loaded with LWC2, screen XY stored with SWC2), then for each of
 * its six faces takes NCLIP of the first triangle and AVSZ4 of the corners,
 * and draws the visible faces as flat quads through the GP0 port. The host
 * test reads the results back and checks them against an independent model. */
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r "\n\tnop" : : "r"(v))
#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r "\n\tnop" : : "r"(v))
#define MFC2(r) ({ unsigned _v; __asm__ volatile("mfc2 %0, $" #r "\n\tnop" : "=r"(_v)); _v; })
#define CFC2(r) ({ unsigned _v; __asm__ volatile("cfc2 %0, $" #r "\n\tnop" : "=r"(_v)); _v; })
#define COP2(cmd) __asm__ volatile("nop\n\tnop\n\tcop2 %0" : : "i"(cmd))

#define RTPS 0x0080001
#define NCLIP 0x0000006
#define AVSZ4 0x000002E

#define GP0 (*(volatile unsigned*)0x1F801810)

struct Corner {
    unsigned xy; /* VXY0 as the GTE loads it: X low, Y high */
    int z;
};

static const struct Corner corners[8] = {
    {0xFF80FF80u, -128}, {0xFF800080u, -128}, {0x00800080u, -128}, {0x0080FF80u, -128},
    {0xFF80FF80u, 128},  {0xFF800080u, 128},  {0x00800080u, 128},  {0x0080FF80u, 128},
};

/* Corner indices of each face, counter-clockwise seen from outside; with the
 * screen's Y pointing down a face turned to the viewer gives a negative NCLIP. */
static const unsigned char faces[6][4] = {
    {0, 3, 2, 1}, {4, 5, 6, 7}, {0, 1, 5, 4}, {2, 3, 7, 6}, {1, 2, 6, 5}, {0, 4, 7, 3},
};

unsigned screen_xy[8];
unsigned screen_z[8];
unsigned corner_flag[8];
int face_nclip[6];
unsigned face_otz[6];
unsigned irgb_readback;
unsigned lzcr_readback;

static void set_rotation(void)
{
    /* 30 degrees about Y in 1.12 fixed point: cos = 3547, sin = 2048. */
    const int c = 3547, s = 2048;
    CTC2((unsigned)(c & 0xFFFF), 0);                       /* RT11 c, RT12 0 */
    CTC2((unsigned)(s & 0xFFFF), 1);                       /* RT13 s, RT21 0 */
    CTC2((unsigned)(0x1000 & 0xFFFF), 2);                  /* RT22 1, RT23 0 */
    CTC2((unsigned)((-s) & 0xFFFF), 3);                    /* RT31 -s, RT32 0 */
    CTC2((unsigned)c, 4);                                  /* RT33 c */
    CTC2(0u, 5);
    CTC2(0u, 6);
    CTC2(600u, 7);                                         /* TRZ */
    CTC2(160u << 16, 24);
    CTC2(120u << 16, 25);
    CTC2(300u, 26);                                        /* H */
    CTC2(0x155u, 30);                                      /* ZSF4 = 4096 / 12 */
}

int main(void)
{
    unsigned sr;
    __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
    __asm__ volatile("mtc0 %0, $12\n\tnop" : : "r"(sr | 0x40000000u)); /* CU2: enable the GTE */
    set_rotation();
    for (int i = 0; i < 8; i++) {
        __asm__ volatile("lwc2 $0, 0(%0)" : : "r"(&corners[i].xy) : "memory");
        MTC2((unsigned)corners[i].z, 1);
        COP2(RTPS);
        __asm__ volatile("swc2 $14, 0(%0)" : : "r"(&screen_xy[i]) : "memory");
        screen_z[i] = MFC2(19);
        corner_flag[i] = CFC2(31);
    }
    for (int f = 0; f < 6; f++) {
        const unsigned char* k = faces[f];
        MTC2(screen_xy[k[0]], 12);
        MTC2(screen_xy[k[1]], 13);
        MTC2(screen_xy[k[2]], 14);
        COP2(NCLIP);
        face_nclip[f] = (int)MFC2(24);
        MTC2(screen_z[k[0]], 16);
        MTC2(screen_z[k[1]], 17);
        MTC2(screen_z[k[2]], 18);
        MTC2(screen_z[k[3]], 19);
        COP2(AVSZ4);
        face_otz[f] = MFC2(7);
        if (face_nclip[f] < 0) {
            GP0 = 0x28000000u | (0x202020u * (unsigned)(f + 1));
            GP0 = screen_xy[k[0]];
            GP0 = screen_xy[k[1]];
            GP0 = screen_xy[k[3]];
            GP0 = screen_xy[k[2]];
        }
    }
    MTC2(0x7FFFu, 28);
    irgb_readback = MFC2(9);
    MTC2(0x00FF0000u, 30);
    lzcr_readback = MFC2(31);
    return 0;
}
