#!/usr/bin/env python3
"""Write the demo's "game_options.toml" from the demo program's ELF: the
persistent option "quiet" (the tune switched off) lives at the symbol
demo_quiet, and the demo gives it its first value at demo_quiet_init."""
import struct
import sys

SHT_SYMTAB = 2


def symbols(path):
    """Name -> value of the ELF's symbol table (32-bit little-endian)."""
    with open(path, "rb") as f:
        d = f.read()
    if d[:4] != b"\x7fELF" or d[4] != 1 or d[5] != 1:
        raise SystemExit("make_demo_options: %s is not a 32-bit little-endian ELF" % path)
    shoff, = struct.unpack_from("<I", d, 0x20)
    shentsize, shnum = struct.unpack_from("<HH", d, 0x2E)
    sections = [struct.unpack_from("<IIIIIIIIII", d, shoff + i * shentsize) for i in range(shnum)]
    out = {}
    for _n, typ, _fl, _ad, off, size, link, _inf, _al, entsize in sections:
        if typ != SHT_SYMTAB or not entsize:
            continue
        stroff = sections[link][4]
        for k in range(size // entsize):
            name, value, _size, _info, _other, _shndx = struct.unpack_from("<IIIBBH", d, off + k * entsize)
            if name:
                z = d.index(b"\0", stroff + name)
                out[d[stroff + name:z].decode("latin-1")] = value
    return out


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: make_demo_options.py demo.elf game_options.toml")
    syms = symbols(sys.argv[1])
    for name in ("demo_quiet", "demo_quiet_init"):
        if name not in syms:
            raise SystemExit("make_demo_options: %s is not in %s" % (name, sys.argv[1]))
    text = ("# The demo's persistent options, written by the build from the demo program.\n"
            "[[option]]\nname = \"quiet\"\naddr = \"%08X\"\nsize = 1\ninit_store_pc = \"%08X\"\nmax = 1\n"
            % (syms["demo_quiet"], syms["demo_quiet_init"]))
    with open(sys.argv[2], "w") as f:
        f.write(text)


if __name__ == "__main__":
    main()
