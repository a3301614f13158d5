#!/usr/bin/env python3
"""Reads a memory-card file the way the console's card format defines it.

Checks the header frame, the check byte (XOR of bytes 0..126) of the header
and of all 15 directory frames, and follows each save's chain of blocks
through the directory's next-block links. Prints the saves as one JSON
object; exits 1 with a reason on standard error when the card is damaged.
"""
import json
import sys

FRAME = 128
BLOCK = 64 * FRAME
CARD = 16 * BLOCK
FIRST, MIDDLE, LAST, FREE = 0x51, 0x52, 0x53, 0xA0
END = 0xFFFF


def fail(reason):
    print(reason, file=sys.stderr)
    sys.exit(1)


def frame(card, n):
    return card[n * FRAME:(n + 1) * FRAME]


def check_byte_ok(f):
    x = 0
    for b in f[:127]:
        x ^= b
    return x == f[127]


def read_card(path):
    with open(path, "rb") as fh:
        card = fh.read()
    if len(card) < CARD:
        fail(f"{path}: {len(card)} bytes, a card has {CARD}")
    header = frame(card, 0)
    if header[:2] != b"MC" or not check_byte_ok(header):
        fail(f"{path}: no card header")
    entries = [frame(card, n) for n in range(1, 16)]
    for i, e in enumerate(entries):
        if not check_byte_ok(e):
            fail(f"{path}: directory frame {i + 1} check byte is wrong")
    saves = []
    for i, e in enumerate(entries):
        if e[0] != FIRST:
            continue
        size = int.from_bytes(e[4:8], "little")
        name = e[10:30].split(b"\0")[0].decode("ascii", "replace")
        blocks, at = [], i
        while True:
            if at in blocks:
                fail(f"{path}: block chain of {name} loops")
            blocks.append(at)
            link = int.from_bytes(entries[at][8:10], "little")
            if link == END:
                break
            if link > 14 or entries[link][0] not in (MIDDLE, LAST):
                fail(f"{path}: block chain of {name} leads to a free block")
            at = link
        if size != len(blocks) * BLOCK:
            fail(f"{path}: {name} is {size} bytes in {len(blocks)} block(s)")
        first = card[(blocks[0] + 1) * BLOCK:(blocks[0] + 2) * BLOCK]
        if first[:2] != b"SC":
            fail(f"{path}: {name} has no title frame")
        saves.append({
            "name": name,
            "blocks": [b + 1 for b in blocks],
            "title": first[4:68].split(b"\0")[0].decode("ascii", "replace"),
            "data": first[2 * FRAME:3 * FRAME].hex(),
        })
    return {"saves": saves, "free": sum(1 for e in entries if e[0] == FREE)}


if __name__ == "__main__":
    print(json.dumps(read_card(sys.argv[1])))
