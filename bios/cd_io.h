/* The CD-ROM drive as the boot ROM and the demo speak to it: commands and
   their responses, sector reads through DMA channel 3, and file look-up in
   the ISO9660 file system. Keeps nothing but the stack, so the disc boot can
   use it before the ROM's own data is set up. */
#ifndef BOOT_ROM_CD_IO_H
#define BOOT_ROM_CD_IO_H

#include "hw.h"

typedef unsigned char u8;

#define CD_INDEX (*(volatile u8 *)0x1F801800)
#define CD_REG1 (*(volatile u8 *)0x1F801801)
#define CD_REG2 (*(volatile u8 *)0x1F801802)
#define CD_REG3 (*(volatile u8 *)0x1F801803)

/* Index/status register bits. */
#define CD_RESPONSE_READY 0x20u
/* Drive status bits. */
#define CD_STAT_SHELL_OPEN 0x10u
/* Interrupt types. */
#define CD_INT_DATA_READY 1u
#define CD_INT_COMPLETE 2u
#define CD_INT_ACKNOWLEDGE 3u
#define CD_ACK_ALL 0x1Fu
#define CD_WANT_DATA 0x80u

#define CD_GETSTAT 0x01u
#define CD_SETLOC 0x02u
#define CD_READN 0x06u
#define CD_PAUSE 0x09u
#define CD_INIT 0x0Au
#define CD_SETMODE 0x0Eu
#define CD_MODE_DOUBLE_SPEED 0x80u
#define CD_MODE_WHOLE_SECTOR 0x20u /* 2340 bytes: header, subheader, data, EDC */

#define DMA_CDROM 3
#define IRQ_CDROM 4u
#define SECTOR 2048u
#define WHOLE_SECTOR 2340u

#define PVD_LBA 16u

u32 le32(const u8 *p);
/* Waits for the drive's next interrupt and takes its response; 0 on a time-out. */
u32 cd_wait(u8 *response, u32 *count);
void cd_ack(void);
/* Sends a command and returns the type of its first response (3 when accepted). */
u32 cd_command(u32 cmd, const u8 *params, u32 count, u8 *response);
/* A command with a second response: 1 when both came as expected. */
int cd_command_complete(u32 cmd, const u8 *params, u32 count);
/* Seeks to lba and starts reading: 1 when the drive took both commands. */
int cd_start_read(u32 lba);
/* Takes the sector of a data-ready interrupt (bytes long) into dest through DMA channel 3. */
void cd_take_sector(u8 *dest, u32 bytes);
/* Reads bytes from lba in 2048-byte sectors; a last partial sector goes through a buffer. */
int cd_read(u32 lba, u32 bytes, u8 *dest);
u8 cd_upper(u8 c);
/* Walks a path of backslash-separated names from the root directory; 1 with the file's extent. */
int cd_find_path(u32 root_lba, u32 root_size, const u8 *path, u32 *lba, u32 *size);
/* The root directory's extent from the primary volume descriptor; 1 when the disc has one. */
int cd_root_directory(u32 *lba, u32 *size);

#endif
