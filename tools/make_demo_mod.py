#!/usr/bin/env python3
"""Write the demo's mod package from its manifest template and the demo's
PS-X EXE: the patches replace the two instructions that load the background
fill command (GP0 0x02 with the colour 0x302010), a LUI of its upper half and
the ADDIU of its lower half, each behind the words they replace."""
import os
import string
import struct
import sys

LUI, ADDIU = 0x0F, 0x09
FILL_UPPER, FILL_LOWER = 0x0230, 0x2010


def find_fill_pair(exe):
    if exe[:8] != b"PS-X EXE":
        raise SystemExit("make_demo_mod: not a PS-X EXE")
    load = struct.unpack_from("<I", exe, 0x18)[0]
    image = exe[0x800:]
    words = struct.unpack_from("<%dI" % (len(image) // 4), image)
    for i, w in enumerate(words):
        if w >> 26 != LUI or (w >> 21) & 31 != 0 or w & 0xFFFF != FILL_UPPER:
            continue
        reg = (w >> 16) & 31
        for j in range(i + 1, min(i + 64, len(words))):
            v = words[j]
            if v >> 26 == ADDIU and (v >> 21) & 31 == reg and (v >> 16) & 31 == reg and v & 0xFFFF == FILL_LOWER:
                return load + 4 * i, w, load + 4 * j, v
    raise SystemExit("make_demo_mod: the background colour's instructions are not in the program")


def le_hex(word):
    return struct.pack("<I", word).hex()


def main():
    if len(sys.argv) != 4:
        raise SystemExit("usage: make_demo_mod.py DEMO.EXE TEMPLATE.toml OUTPUT.toml")
    with open(sys.argv[1], "rb") as f:
        upper_at, upper, lower_at, lower = find_fill_pair(f.read())
    with open(sys.argv[2]) as f:
        template = string.Template(f.read())
    # GP0 fill | 0x0000RR: LUI 0x0200 keeps the command and zeroes blue; the
    # ADDIU's immediate is green 0x00 and the red.
    text = template.substitute(
        upper_address="0x%08X" % upper_at, upper_word=le_hex(upper), upper_red=le_hex((upper & 0xFFFF0000) | 0x0200),
        lower_address="0x%08X" % lower_at, lower_word=le_hex(lower), lower_dark=le_hex((lower & 0xFFFF0000) | 0x0080),
        lower_bright=le_hex((lower & 0xFFFF0000) | 0x00FF))
    os.makedirs(os.path.dirname(os.path.abspath(sys.argv[3])), exist_ok=True)
    temporary = sys.argv[3] + ".tmp"
    with open(temporary, "w") as f:
        f.write(text)
    os.replace(temporary, sys.argv[3])


if __name__ == "__main__":
    main()
