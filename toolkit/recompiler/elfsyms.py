"""The defined dynamic symbols of a shared library (ELF, 32 or 64 bit)."""

import struct


def exported_symbols(path):
    with open(path, "rb") as f:
        d = f.read()
    if d[:4] != b"\x7fELF":
        return set()
    is64 = d[4] == 2
    end = "<" if d[5] == 1 else ">"
    if is64:
        shoff, = struct.unpack_from(end + "Q", d, 0x28)
        shentsize, shnum = struct.unpack_from(end + "HH", d, 0x3A)
    else:
        shoff, = struct.unpack_from(end + "I", d, 0x20)
        shentsize, shnum = struct.unpack_from(end + "HH", d, 0x2E)
    sections = []
    for i in range(shnum):
        o = shoff + i * shentsize
        if is64:
            _n, typ, _fl, _ad, off, size, link, _inf, _al, entsize = struct.unpack_from(end + "IIQQQQIIQQ", d, o)
        else:
            _n, typ, _fl, _ad, off, size, link, _inf, _al, entsize = struct.unpack_from(end + "IIIIIIIIII", d, o)
        sections.append((typ, off, size, link, entsize))
    names = set()
    for typ, off, size, link, entsize in sections:
        if typ != 11 or not entsize:  # SHT_DYNSYM
            continue
        stroff = sections[link][1]
        for k in range(size // entsize):
            e = off + k * entsize
            if is64:
                name, info, _other, shndx = struct.unpack_from(end + "IBBH", d, e)
            else:
                name, _val, _size, info, _other, shndx = struct.unpack_from(end + "IIIBBH", d, e)
            if shndx == 0 or name == 0:
                continue
            z = d.index(b"\0", stroff + name)
            names.add(d[stroff + name:z].decode("latin-1"))
    return names
