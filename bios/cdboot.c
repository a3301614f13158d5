/* Boots a disc the way the console does: asks the drive for its status, reads
   the ISO9660 volume descriptor and root directory, SYSTEM.CNF and the PS-X EXE
   it names (PSX.EXE when there is no SYSTEM.CNF), loads the program and jumps
   to it. Runs before the ROM's own data is set up, so it keeps everything on
   the stack: a program loaded over that data never returns here. */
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

#define DMA_CDROM 3
#define IRQ_CDROM 4u
#define SECTOR 2048u
#define POLL_LIMIT 0x1000000u

/* Where a loaded program may lie: above the kernel area, below this loader's stack. */
#define LOAD_LOW 0x80010000u
#define LOAD_HIGH 0x801F0000u
#define DEFAULT_STACK 0x801FFF00u

#define PVD_LBA 16u

void rom_exec(u32 pc, u32 gp, u32 sp);

struct exe_header {
    u32 pc, gp, t_addr, t_size, b_addr, b_size, s_addr, s_size;
};

static u32 le32(const u8 *p) { return p[0] | (u32)p[1] << 8 | (u32)p[2] << 16 | (u32)p[3] << 24; }

static u8 to_bcd(u32 v) { return (u8)((v / 10) * 16 + v % 10); }

/* Waits for the drive's next interrupt and takes its response; 0 on a time-out. */
static u32 cd_wait(u8 *response, u32 *count)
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
        if (n < 16) response[n++] = b;
    }
    if (count) *count = n;
    return flag;
}

static void cd_ack(void)
{
    CD_INDEX = 1;
    CD_REG3 = CD_ACK_ALL;
    CD_INDEX = 0;
}

/* Sends a command and returns the type of its first response (3 when accepted). */
static u32 cd_command(u32 cmd, const u8 *params, u32 count, u8 *response)
{
    u32 i, flag;
    CD_INDEX = 0;
    for (i = 0; i < count; i++) CD_REG2 = params[i];
    CD_REG1 = (u8)cmd;
    flag = cd_wait(response, 0);
    cd_ack();
    return flag;
}

/* A command with a second response: 1 when both came as expected. */
static int cd_command_complete(u32 cmd, const u8 *params, u32 count)
{
    u8 r[16];
    u32 flag;
    if (cd_command(cmd, params, count, r) != CD_INT_ACKNOWLEDGE) return 0;
    flag = cd_wait(r, 0);
    cd_ack();
    return flag == CD_INT_COMPLETE;
}

/* Takes the sector of a data-ready interrupt into dest through DMA channel 3. */
static void cd_take_sector(u8 *dest)
{
    CD_INDEX = 0;
    CD_REG3 = 0;
    CD_REG3 = CD_WANT_DATA;
    DMA_MADR(DMA_CDROM) = (u32)dest;
    DMA_BCR(DMA_CDROM) = SECTOR / 4;
    DMA_CHCR(DMA_CDROM) = CHCR_BUSY | CHCR_TRIGGER;
    while (DMA_CHCR(DMA_CDROM) & CHCR_BUSY) {
    }
    CD_REG3 = 0;
}

/* Reads count sectors from lba; full sectors go straight to dest, a last partial
   one (bytes not a multiple of 2048) through a buffer. */
static int cd_read(u32 lba, u32 bytes, u8 *dest)
{
    u8 r[16], loc[3], last[SECTOR];
    u32 a = lba + 150, i, sectors = (bytes + SECTOR - 1) / SECTOR;
    int ok = 1;
    loc[0] = to_bcd(a / 4500);
    loc[1] = to_bcd((a / 75) % 60);
    loc[2] = to_bcd(a % 75);
    if (cd_command(CD_SETLOC, loc, 3, r) != CD_INT_ACKNOWLEDGE) return 0;
    if (cd_command(CD_READN, 0, 0, r) != CD_INT_ACKNOWLEDGE) return 0;
    for (i = 0; i < sectors && ok; i++) {
        u32 left = bytes - i * SECTOR;
        if (cd_wait(r, 0) != CD_INT_DATA_READY) {
            ok = 0;
        } else if (left >= SECTOR) {
            cd_take_sector(dest + i * SECTOR);
        } else {
            u32 k;
            cd_take_sector(last);
            for (k = 0; k < left; k++) dest[i * SECTOR + k] = last[k];
        }
        cd_ack();
    }
    cd_command_complete(CD_PAUSE, 0, 0);
    return ok;
}

static u8 upper(u8 c) { return (c >= 'a' && c <= 'z') ? (u8)(c - 32) : c; }

/* Looks name (length len, without its ";1") up in a directory; 1 with its extent. */
static int find_entry(u32 dir_lba, u32 dir_size, const u8 *name, u32 len, u32 *lba, u32 *size)
{
    u8 sector[SECTOR];
    u32 s, pos;
    for (s = 0; s * SECTOR < dir_size && s < 64; s++) {
        if (!cd_read(dir_lba + s, SECTOR, sector)) return 0;
        for (pos = 0; pos + 33 < SECTOR;) {
            u32 rec = sector[pos], n = sector[pos + 32], k;
            if (rec == 0) break;
            if (pos + rec > SECTOR || 33 + n > rec) break;
            for (k = 0; k < len && k < n && upper(sector[pos + 33 + k]) == upper(name[k]); k++) {
            }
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

/* Walks a path of backslash-separated names from the root directory. */
static int find_path(u32 root_lba, u32 root_size, const u8 *path, u32 *lba, u32 *size)
{
    u32 dir_lba = root_lba, dir_size = root_size, len;
    for (;;) {
        while (*path == '\\' || *path == '/') path++;
        for (len = 0; path[len] && path[len] != '\\' && path[len] != '/'; len++) {
        }
        if (len == 0 || !find_entry(dir_lba, dir_size, path, len, lba, size)) return 0;
        if (!path[len]) return 1;
        dir_lba = *lba, dir_size = *size;
        path += len;
    }
}

static int is_space(u8 c) { return c == ' ' || c == '\t'; }

/* Finds "key = value" at the start of a line; returns the value or 0. */
static const u8 *cnf_value(const u8 *text, u32 n, const char *key)
{
    u32 i = 0;
    while (i < n) {
        u32 k = 0;
        while (i < n && is_space(text[i])) i++;
        while (key[k] && i + k < n && upper(text[i + k]) == (u8)key[k]) k++;
        if (!key[k]) {
            u32 j = i + k;
            while (j < n && is_space(text[j])) j++;
            if (j < n && text[j] == '=') {
                j++;
                while (j < n && is_space(text[j])) j++;
                return text + j;
            }
        }
        while (i < n && text[i] != '\n') i++;
        i++;
    }
    return 0;
}

static u32 parse_hex(const u8 *p)
{
    u32 v = 0, d;
    for (;; p++) {
        if (*p >= '0' && *p <= '9') d = *p - '0';
        else if (upper(*p) >= 'A' && upper(*p) <= 'F') d = upper(*p) - 'A' + 10;
        else return v;
        v = v << 4 | d;
    }
}

static int in_load_window(u32 addr, u32 bytes)
{
    return addr >= LOAD_LOW && addr <= LOAD_HIGH && bytes <= LOAD_HIGH - addr;
}

void rom_boot_disc(void)
{
    u8 r[16], sector[SECTOR], path[64];
    u32 n = 0, root_lba, root_size, lba = 0, size = 0, stack = 0, i;
    const u8 *boot = 0;
    struct exe_header h;
    u8 mode = CD_MODE_DOUBLE_SPEED;

    DPCR |= DPCR_ENABLE(DMA_CDROM);
    if (cd_command(CD_GETSTAT, 0, 0, r) != CD_INT_ACKNOWLEDGE || (r[0] & CD_STAT_SHELL_OPEN)) return;
    if (!cd_command_complete(CD_INIT, 0, 0)) return;
    if (cd_command(CD_SETMODE, &mode, 1, r) != CD_INT_ACKNOWLEDGE) return;

    if (!cd_read(PVD_LBA, SECTOR, sector) || sector[0] != 1 || sector[1] != 'C' || sector[5] != '1') return;
    root_lba = le32(sector + 158);
    root_size = le32(sector + 166);

    if (find_path(root_lba, root_size, (const u8 *)"SYSTEM.CNF", &lba, &size)) {
        u32 text = size < SECTOR ? size : SECTOR;
        if (!cd_read(lba, text, sector)) return;
        boot = cnf_value(sector, text, "BOOT");
        if (boot) {
            const u8 *s = cnf_value(sector, text, "STACK");
            if (s) stack = parse_hex(s);
            for (i = 0; i < 6 && upper(boot[i]) == (u8) "CDROM:"[i]; i++) {
            }
            if (i == 6) boot += 6;
            for (n = 0; n < sizeof path - 1 && boot + n < sector + text && boot[n] > ' ' && boot[n] != ';'; n++)
                path[n] = boot[n];
            path[n] = 0;
        }
    }
    if (!boot) {
        const char *fallback = "PSX.EXE";
        for (n = 0; fallback[n]; n++) path[n] = (u8)fallback[n];
        path[n] = 0;
    }
    if (!find_path(root_lba, root_size, path, &lba, &size)) return;

    if (!cd_read(lba, SECTOR, sector)) return;
    for (i = 0; i < 8 && sector[i] == (u8) "PS-X EXE"[i]; i++) {
    }
    if (i < 8) return;
    h.pc = le32(sector + 0x10);
    h.gp = le32(sector + 0x14);
    h.t_addr = le32(sector + 0x18);
    h.t_size = le32(sector + 0x1C);
    h.b_addr = le32(sector + 0x28);
    h.b_size = le32(sector + 0x2C);
    h.s_addr = le32(sector + 0x30);
    h.s_size = le32(sector + 0x34);
    if (!in_load_window(h.t_addr, h.t_size) || (h.t_addr & 3) || size < SECTOR || h.t_size > size - SECTOR) return;
    if (h.b_size && !in_load_window(h.b_addr, h.b_size)) return;
    if (!cd_read(lba + 1, h.t_size, (u8 *)h.t_addr)) return;
    for (i = 0; i < h.b_size; i++) ((u8 *)h.b_addr)[i] = 0;

    if (!stack) stack = h.s_addr ? h.s_addr + h.s_size : DEFAULT_STACK;
    I_STAT = ~IRQ_CDROM;
    rom_exec(h.pc, h.gp, stack);
}
