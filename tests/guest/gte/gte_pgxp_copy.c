/* Projects one vertex, stores its screen word with SWC2 into a packet, then
 * copies the packet word with plain loads and stores, the way a game builds a
 * display list; the host test asks for the precise vertex at the copy. */
#define CTC2(v, r) __asm__ volatile("ctc2 %0, $" #r "\n\tnop" : : "r"(v))
#define MTC2(v, r) __asm__ volatile("mtc2 %0, $" #r "\n\tnop" : : "r"(v))

unsigned packet[4];
volatile unsigned display_list[4];

int main(void)
{
    unsigned sr;
    __asm__ volatile("mfc0 %0, $12" : "=r"(sr));
    __asm__ volatile("mtc0 %0, $12\n\tnop" : : "r"(sr | 0x40000000u)); /* CU2 */
    CTC2(0x1000u, 0);
    CTC2(0x1000u, 2);
    CTC2(0x1000u, 4);
    CTC2(512u, 7);
    CTC2(160u << 16, 24);
    CTC2(120u << 16, 25);
    CTC2(341u, 26);
    MTC2(((unsigned)(unsigned short)-37 << 16) | 101u, 0);
    MTC2(0u, 1);
    __asm__ volatile("nop\n\tnop\n\tcop2 0x0080001");
    __asm__ volatile("swc2 $14, 4(%0)" : : "r"(packet) : "memory");
    packet[0] = 0x20FFFFFFu;
    for (int i = 0; i < 2; i++) display_list[i] = packet[i];
    return 0;
}
