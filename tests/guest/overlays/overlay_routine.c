/* The code overlay a game loads from its disc at run time: one routine, linked
   at the address the game loads it to. */
typedef unsigned int u32;

__attribute__((section(".text.start"))) u32 overlay_mix(u32 a, u32 b)
{
    u32 x = a * 2654435761u ^ b, i;
    for (i = 0; i < 8; i++) {
        x = ((x << 5) | (x >> 27)) + (b ^ i);
        if (x & 1) x ^= 0xA5A5A5A5u;
    }
    return x;
}

/* The image has no start-up code; its entry is the routine. */
__asm__(".globl _start\n_start = overlay_mix");
