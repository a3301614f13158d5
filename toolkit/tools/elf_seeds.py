#!/usr/bin/env python3
"""Writes a seed list from the global code symbols of a MIPS ELF (for
programs whose routines are entered from outside, such as test corpora).

usage: elf_seeds.py PROGRAM.elf SEEDS.txt"""
import struct
import sys


def code_symbols(data):
    if data[:4] != b"\x7fELF" or data[4] != 1:
        raise SystemExit("elf_seeds: not a 32-bit ELF")
    shoff, = struct.unpack_from("<I", data, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", data, 0x2E)
    secs = [struct.unpack_from("<IIIIIIIIII", data, shoff + i * shentsize) for i in range(shnum)]
    out = {}
    for name, typ, flags, addr, off, size, link, info, align, entsize in secs:
        if typ != 2:  # SHT_SYMTAB
            continue
        stroff = secs[link][4]
        for k in range(size // 16):
            st_name, value, _sz, st_info, _other, shndx = struct.unpack_from("<IIIBBH", data, off + k * 16)
            if shndx == 0 or shndx >= len(secs) or (st_info >> 4) != 1:  # globals only
                continue
            if not secs[shndx][2] & 0x4:  # SHF_EXECINSTR
                continue
            z = data.index(b"\0", stroff + st_name)
            out[value] = data[stroff + st_name:z].decode("latin-1")
    return out


def main():
    if len(sys.argv) != 3:
        raise SystemExit(__doc__)
    with open(sys.argv[1], "rb") as f:
        syms = code_symbols(f.read())
    with open(sys.argv[2], "w") as f:
        for addr in sorted(syms):
            f.write("%08X %s\n" % (addr, syms[addr]))


if __name__ == "__main__":
    main()
