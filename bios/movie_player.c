/* The movie player the demo disc boots: the demo's opening movie on its own,
   with every frame left side by side in VRAM; returns the decoder's status
   after the last frame. */
#include "demo_movie.h"

int main(void)
{
    u32 n, status = 0;
    GP1 = GP1_RESET;
    GP1 = GP1_DMA_DIRECTION(2);
    demo_movie_setup();
    for (n = 0; n < MOVIE_FRAMES; n++) status = demo_movie_show_frame(n, (int)(n % 2) * MOVIE_W, (int)(n / 2) * 256);
    return (int)status;
}
