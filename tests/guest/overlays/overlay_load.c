/* Loading a game's code overlay: the routine is read from a file on the disc
   into RAM through the CD-ROM drive (DMA channel 3), as games load theirs. */
#include "cd_io.h"

#define ROUTINE_ADDR 0x80100000u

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
