/* A game's side of a disc change, through the CD-ROM drive's registers:
   reading a file from the disc in the drive, and waiting out the lid cycle
   of a swap until the drive reports the new disc. */
#include "cd_io.h"

#define DISC_TEXT_MAX 64u
#define GETSTAT_TRIES 2000000u

static u8 text[SECTOR];

/* Copies DISC.TXT (at most 64 bytes) to out; its length, 0 when the disc has none. */
u32 read_disc_text(u8 *out)
{
    u32 root, root_size, lba, size, i;
    DPCR |= DPCR_ENABLE(DMA_CDROM);
    if (!cd_root_directory(&root, &root_size)) return 0;
    if (!cd_find_path(root, root_size, (const u8 *)"DISC.TXT", &lba, &size)) return 0;
    if (size > DISC_TEXT_MAX) size = DISC_TEXT_MAX;
    if (!cd_read(lba, size, text)) return 0;
    for (i = 0; i < size; i++) out[i] = text[i];
    return size;
}

/* The lid opens with interrupt 5; the drive then answers Getstat with the shell
   open until the lid has closed and that has been reported once. 1 when a disc
   is back in the drive. */
u32 wait_for_new_disc(void)
{
    u8 r[16];
    u32 n = 0, i;
    if (cd_wait(r, &n) != 5u || n != 2 || !(r[0] & CD_STAT_SHELL_OPEN)) return 0;
    cd_ack();
    for (i = 0; i < GETSTAT_TRIES; i++) {
        if (cd_command(CD_GETSTAT, 0, 0, r) != CD_INT_ACKNOWLEDGE) return 0;
        if (!(r[0] & CD_STAT_SHELL_OPEN)) return 1;
    }
    return 0;
}

int main(void) { return 0; }
