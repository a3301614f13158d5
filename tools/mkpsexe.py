#!/usr/bin/env python3
"""Wrap a statically linked little-endian MIPS ELF into a PS-X EXE.

The file is a 2048-byte header followed by the loadable image, padded to a
multiple of 2048 bytes, as the console's loader expects.
"""
import struct
import sys

HEADER_SIZE = 2048
DEFAULT_STACK = 0x801FFFF0
REGION_TEXT = b"Sony Computer Entertainment Inc. for North America area"


def load_segments(data):
    if data[:4] != b"\x7fELF" or data[4] != 1 or data[5] != 1:
        raise SystemExit("mkpsexe: not a 32-bit little-endian ELF")
    (e_entry, e_phoff, _shoff, _flags, _ehsize, e_phentsize, e_phnum) = struct.unpack_from(
        "<IIIIHHH", data, 24)
    segs = []
    for i in range(e_phnum):
        p_type, p_offset, p_vaddr, _paddr, p_filesz, p_memsz, _fl, _al = struct.unpack_from(
            "<IIIIIIII", data, e_phoff + i * e_phentsize)
        if p_type == 1 and p_memsz:
            segs.append((p_vaddr, data[p_offset:p_offset + p_filesz], p_memsz))
    if not segs:
        raise SystemExit("mkpsexe: no loadable segment")
    return e_entry, segs


def build(data, stack=DEFAULT_STACK):
    entry, segs = load_segments(data)
    base = min(s[0] for s in segs)
    end = max(s[0] + len(s[1]) for s in segs)
    image = bytearray(end - base)
    for vaddr, body, _ in segs:
        image[vaddr - base:vaddr - base + len(body)] = body
    image += b"\0" * ((-len(image)) % HEADER_SIZE)
    header = bytearray(HEADER_SIZE)
    header[0:8] = b"PS-X EXE"
    struct.pack_into("<IIIIIIIIII", header, 0x10,
                     entry, 0, base, len(image), 0, 0, 0, 0, stack, 0)
    header[0x4C:0x4C + len(REGION_TEXT)] = REGION_TEXT
    return bytes(header) + bytes(image)


def main():
    if len(sys.argv) != 3:
        raise SystemExit("usage: mkpsexe.py INPUT.elf OUTPUT.exe")
    with open(sys.argv[1], "rb") as f:
        out = build(f.read())
    with open(sys.argv[2], "wb") as f:
        f.write(out)


if __name__ == "__main__":
    main()
