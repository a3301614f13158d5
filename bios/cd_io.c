/*
 * Polled CD-ROM access, from controller registers up to looking a path up on an ISO 9660 disc. A
 * command writes its parameters, waits for the interrupt flag and acknowledges it; sector reads
 * add a DMA transfer per data-ready interrupt. cd_root_directory gives the extent that
 * cd_find_path starts from, and the extent found there can be passed to cd_read. The register
 * index is shared state, so each routine selects the bank it needs first.
 */
#include "cd_io.h"

#define POLL_LIMIT 0x1000000u

u32 le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

static u8 to_bcd(u32 v) { return (u8)((v / 10) * 16 + v % 10); }

/* Returns the interrupt code, or 0 once the poll limit is reached, leaving count unwritten. On
   success bank 1 stays selected and the flag stays pending until cd_ack. */
u32 cd_wait(u8 *response, u32 *count)
{
    u32 polls = 0, flag = 0, n = 0;
    CD_INDEX = 1;
    while (!(flag = CD_REG3 & 7u)) {
        if (++polls == POLL_LIMIT) {
            CD_INDEX = 0;
            return 0;
        }
    }
    while (CD_INDEX & CD_RESPONSE_READY) {
        u8 b = CD_REG1;
        /* Bytes past the sixteenth are still read, to drain the FIFO, but dropped. */
        if (n < 16) response[n++] = b;
    }
    if (count) *count = n;
    return flag;
}

void cd_ack(void)
{
    CD_INDEX = 1;
    CD_REG3 = CD_ACK_ALL;
    CD_INDEX = 0;
}

u32 cd_command(u32 cmd, const u8 *params, u32 count, u8 *response)
{
    u32 i, flag;
    CD_INDEX = 0;
    for (i = 0; i < count; i++) CD_REG2 = params[i];
    CD_REG1 = (u8)cmd;
    flag = cd_wait(response, 0);
    cd_ack();
    return flag;
}

int cd_command_complete(u32 cmd, const u8 *params, u32 count)
{
    u8 r[16];
    u32 flag;
    if (cd_command(cmd, params, count, r) != CD_INT_ACKNOWLEDGE) return 0;
    /* The first response only accepts the command; a second interrupt reports that it finished. */
    flag = cd_wait(r, 0);
    cd_ack();
    return flag == CD_INT_COMPLETE;
}

void cd_take_sector(u8 *dest, u32 bytes)
{
    CD_INDEX = 0;
    CD_REG3 = 0;
    CD_REG3 = CD_WANT_DATA;
    DMA_MADR(DMA_CDROM) = (u32)dest;
    DMA_BCR(DMA_CDROM) = bytes / 4;
    DMA_CHCR(DMA_CDROM) = CHCR_BUSY | CHCR_TRIGGER;
    while (DMA_CHCR(DMA_CDROM) & CHCR_BUSY) {
    }
    CD_REG3 = 0;
}

int cd_start_read(u32 lba)
{
    u8 r[16], loc[3];
    /* Disc addresses start 150 sectors before LBA 0: LBA 16 becomes 166, sent as 00:02:16 in BCD. */
    u32 a = lba + 150;
    loc[0] = to_bcd(a / 4500);
    loc[1] = to_bcd((a / 75) % 60);
    loc[2] = to_bcd(a % 75);
    if (cd_command(CD_SETLOC, loc, 3, r) != CD_INT_ACKNOWLEDGE) return 0;
    return cd_command(CD_READN, 0, 0, r) == CD_INT_ACKNOWLEDGE;
}

int cd_read(u32 lba, u32 bytes, u8 *dest)
{
    u8 r[16], last[SECTOR];
    u32 i, sectors = (bytes + SECTOR - 1) / SECTOR;
    int ok = 1;
    if (!cd_start_read(lba)) return 0;
    for (i = 0; i < sectors && ok; i++) {
        u32 left = bytes - i * SECTOR;
        if (cd_wait(r, 0) != CD_INT_DATA_READY) {
            ok = 0;
        } else if (left >= SECTOR) {
            cd_take_sector(dest + i * SECTOR, SECTOR);
        } else {
            u32 k;
            /* DMA moves a whole sector, so a partial tail goes through a local buffer to keep dest
               from being written beyond bytes. */
            cd_take_sector(last, SECTOR);
            for (k = 0; k < left; k++) dest[i * SECTOR + k] = last[k];
        }
        cd_ack();
    }
    /* Reading continues until paused, so this runs after a failure too. */
    cd_command_complete(CD_PAUSE, 0, 0);
    return ok;
}

u8 cd_upper(u8 c) { return (c >= 'a' && c <= 'z') ? (u8)(c - 32) : c; }

/* Looks name (length len, without its ";1") up in a directory; 1 with its extent. */
static int find_entry(u32 dir_lba, u32 dir_size, const u8 *name, u32 len, u32 *lba, u32 *size)
{
    u8 sector[SECTOR];
    u32 s, pos;
    for (s = 0; s * SECTOR < dir_size && s < 64; s++) {
        if (!cd_read(dir_lba + s, SECTOR, sector)) return 0;
        for (pos = 0; pos + 33 < SECTOR;) {
            u32 rec = sector[pos], n = sector[pos + 32], k;
            /* A zero length ends this sector's records; the search resumes in the next sector. */
            if (rec == 0) break;
            /* Passing this check means rec is at least 33, so pos always advances. */
            if (pos + rec > SECTOR || 33 + n > rec) break;
            for (k = 0; k < len && k < n && cd_upper(sector[pos + 33 + k]) == cd_upper(name[k]); k++) {
            }
            /* "FOO" matches "FOO" and "FOO;1" but not "FOOD". */
            if (k == len && (n == len || (n > len && sector[pos + 33 + len] == ';'))) {
                *lba = le32(sector + pos + 2);
                *size = le32(sector + pos + 10);
                return 1;
            }
            pos += rec;
        }
    }
    return 0;
}

int cd_find_path(u32 root_lba, u32 root_size, const u8 *path, u32 *lba, u32 *size)
{
    u32 dir_lba = root_lba, dir_size = root_size, len;
    for (;;) {
        while (*path == '\\' || *path == '/') path++;
        for (len = 0; path[len] && path[len] != '\\' && path[len] != '/'; len++) {
        }
        /* An empty component fails, so a path ending in a separator is not found. */
        if (len == 0 || !find_entry(dir_lba, dir_size, path, len, lba, size)) return 0;
        if (!path[len]) return 1;
        dir_lba = *lba, dir_size = *size;
        path += len;
    }
}

int cd_root_directory(u32 *lba, u32 *size)
{
    u8 sector[SECTOR];
    if (!cd_read(PVD_LBA, SECTOR, sector) || sector[0] != 1 || sector[1] != 'C' || sector[5] != '1') return 0;
    *lba = le32(sector + 158);
    *size = le32(sector + 166);
    return 1;
}
