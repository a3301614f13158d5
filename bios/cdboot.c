/* Boots a disc the way the console does: asks the drive for its status, reads
   the ISO9660 volume descriptor and root directory, SYSTEM.CNF and the PS-X EXE
   it names (PSX.EXE when there is no SYSTEM.CNF), loads the program and jumps
   to it. Runs before the ROM's own data is set up, so it keeps everything on
   the stack: a program loaded over that data never returns here. */
#include "cd_io.h"

/* Where a loaded program may lie: above the kernel area, below this loader's stack. */
#define LOAD_LOW 0x80010000u
#define LOAD_HIGH 0x801F0000u
#define DEFAULT_STACK 0x801FFF00u

void rom_exec(u32 pc, u32 gp, u32 sp);

struct exe_header {
    u32 pc, gp, t_addr, t_size, b_addr, b_size, s_addr, s_size;
};

static int is_space(u8 c) { return c == ' ' || c == '\t'; }

/* Finds "key = value" at the start of a line; returns the value or 0. */
static const u8 *cnf_value(const u8 *text, u32 n, const char *key)
{
    u32 i = 0;
    while (i < n) {
        u32 k = 0;
        while (i < n && is_space(text[i])) i++;
        while (key[k] && i + k < n && cd_upper(text[i + k]) == (u8)key[k]) k++;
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
        else if (cd_upper(*p) >= 'A' && cd_upper(*p) <= 'F') d = cd_upper(*p) - 'A' + 10;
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

    if (!cd_root_directory(&root_lba, &root_size)) return;

    if (cd_find_path(root_lba, root_size, (const u8 *)"SYSTEM.CNF", &lba, &size)) {
        u32 text = size < SECTOR ? size : SECTOR;
        if (!cd_read(lba, text, sector)) return;
        boot = cnf_value(sector, text, "BOOT");
        if (boot) {
            const u8 *s = cnf_value(sector, text, "STACK");
            if (s) stack = parse_hex(s);
            for (i = 0; i < 6 && cd_upper(boot[i]) == (u8) "CDROM:"[i]; i++) {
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
    if (!cd_find_path(root_lba, root_size, path, &lba, &size)) return;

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
