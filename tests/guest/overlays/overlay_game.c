/* A game's side of a code overlay: after it has started, it reads the routine
   from its disc (load_routine) and calls it through a pointer, as games call
   their overlays. */
#include "cd_io.h"

#define ROUTINE_ADDR 0x80100000u

typedef u32 (*MixFn)(u32 a, u32 b);

/* Folds n calls of the routine into one word. */
u32 run_routine(u32 n)
{
    MixFn mix = (MixFn)ROUTINE_ADDR;
    u32 acc = 0, i;
    for (i = 0; i < n; i++) acc = mix(i, acc);
    return acc;
}

int main(void) { return 0; }
