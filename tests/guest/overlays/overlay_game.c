/* A game's side of a code overlay: after it has started, it reads the routine
   from a file on its disc into RAM through the CD-ROM drive (DMA channel 3)
   and calls it through a pointer, as games call their overlays. */
#include "cd_io.h"

#define ROUTINE_ADDR 0x80100000u

typedef u32 (*MixFn)(u32 a, u32 b);

/* Loads ROUTINE.BIN to its address in whole sectors, so the drive's DMA
   writes it in place; its size, 0 when the disc has none. */
u32 load_routine(void)
{
    u32 root, root_size, lba, size;
    DPCR |= DPCR_ENABLE(DMA_CDROM);
    if (!cd_root_directory(&root, &root_size)) return 0;
    if (!cd_find_path(root, root_size, (const u8 *)"ROUTINE.BIN", &lba, &size)) return 0;
    if (!cd_read(lba, (size + SECTOR - 1) / SECTOR * SECTOR, (u8 *)ROUTINE_ADDR)) return 0;
    return size;
}

/* Folds n calls of the routine into one word. */
u32 run_routine(u32 n)
{
    MixFn mix = (MixFn)ROUTINE_ADDR;
    u32 acc = 0, i;
    for (i = 0; i < n; i++) acc = mix(i, acc);
    return acc;
}

int main(void) { return 0; }
