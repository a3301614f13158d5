/* The demo's camera pan: the field's triangles go through the GTE's
   three-vertex perspective transform with the camera's position as the
   translation, so the screen positions come from the coprocessor as a game's
   would. */
#include "demo_pan.h"
#include "demo_scene.h"

#define SR_CU2 (1u << 30)
#define GTE_RTPT 0x4A280030u /* cop2 RTPT, sf = 1 */

/* Register numbers go into the instruction; the nops cover the coprocessor's
   transfer delay before the next command or use. */
#define GTE_CTC(reg, v) __asm__ volatile("ctc2 %0, $" #reg "\n\tnop\n\tnop" : : "r"(v))
#define GTE_MTC(reg, v) __asm__ volatile("mtc2 %0, $" #reg "\n\tnop\n\tnop" : : "r"(v))
#define GTE_MFC(reg, out) __asm__ volatile("mfc2 %0, $" #reg "\n\tnop" : "=r"(out))

static void gte_on(void)
{
    u32 sr;
    __asm__ volatile("mfc0 %0, $12\n\tnop" : "=r"(sr));
    if (sr & SR_CU2) return;
    sr |= SR_CU2;
    __asm__ volatile("mtc0 %0, $12\n\tnop" : : "r"(sr));
}

static u32 vxy(int x, int y) { return ((u32)x & 0xFFFFu) | ((u32)y << 16); }

int demo_pan_project(u32 f, u32 *out)
{
    int i;
    gte_on();
    GTE_CTC(0, 0x1000u); /* rotation: identity */
    GTE_CTC(1, 0u);
    GTE_CTC(2, 0x1000u);
    GTE_CTC(3, 0u);
    GTE_CTC(4, 0x1000u);
    GTE_CTC(5, (u32)-PAN_CAM_X(f));
    GTE_CTC(6, 0u);
    GTE_CTC(7, 0u);
    GTE_CTC(24, (u32)(SCREEN_W / 2) << 16);
    GTE_CTC(25, (u32)(SCREEN_H / 2) << 16);
    GTE_CTC(26, (u32)PAN_H);
    for (i = 0; i < PAN_TRIS; i++) {
        u32 s0, s1, s2;
        GTE_MTC(0, vxy(PAN_X(i, 0), PAN_Y(i, 0)));
        GTE_MTC(1, (u32)PAN_Z(i));
        GTE_MTC(2, vxy(PAN_X(i, 1), PAN_Y(i, 1)));
        GTE_MTC(3, (u32)PAN_Z(i));
        GTE_MTC(4, vxy(PAN_X(i, 2), PAN_Y(i, 2)));
        GTE_MTC(5, (u32)PAN_Z(i));
        __asm__ volatile(".word %0\n\tnop\n\tnop" : : "i"(GTE_RTPT) : "memory");
        GTE_MFC(12, s0);
        GTE_MFC(13, s1);
        GTE_MFC(14, s2);
        out[4 * i] = GP0_TRIANGLE_FLAT | PAN_RGB(i);
        out[4 * i + 1] = s0;
        out[4 * i + 2] = s1;
        out[4 * i + 3] = s2;
    }
    return PAN_TRIS;
}
