/* A game booted from its own disc that loads a code overlay after it has
   started and then calls it for the rest of its run, keeping the result in
   RAM, where every frame's state shows it. */
#include "cd_io.h"

#define ROUTINE_ADDR 0x80100000u

typedef u32 (*MixFn)(u32 a, u32 b);

u32 load_routine(void);

volatile u32 g_routine_size;
volatile u32 g_calls;
volatile u32 g_acc;

int main(void)
{
    MixFn mix = (MixFn)ROUTINE_ADDR;
    u32 acc = 0, i = 0;
    g_routine_size = load_routine();
    for (;;) {
        acc = mix(i++, acc);
        g_acc = acc;
        g_calls = i;
    }
}
