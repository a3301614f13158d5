#!/usr/bin/env python3
"""Turn a 2048-byte-sector ISO image into a raw 2352-byte-sector CD image.

Mode 2 (default): Form 1 sectors with sync, BCD header, the doubled subheader,
EDC over subheader and data, and P/Q parity computed with a zeroed header.
Form 2 sectors (mode2_form2, for streamed movie and audio data) carry 2324
data bytes and an EDC, without parity.
Mode 1 (--mode1): sync, header, data, EDC over sync to data, 8 zero bytes, P/Q parity.

usage: iso_to_raw.py INPUT.iso OUTPUT.bin [--mode1] [--start-lba N]
"""
import sys

SYNC = b"\x00" + b"\xff" * 10 + b"\x00"


def _tables():
    f = [0] * 256
    b = [0] * 256
    edc = [0] * 256
    for i in range(256):
        j = (i << 1) ^ (0x11D if i & 0x80 else 0)
        f[i] = j & 0xFF
        b[i ^ (j & 0xFF)] = i
        e = i
        for _ in range(8):
            e = (e >> 1) ^ (0xD8018001 if e & 1 else 0)
        edc[i] = e
    return f, b, edc


ECC_F, ECC_B, EDC = _tables()


def edc(data):
    e = 0
    for byte in data:
        e = (e >> 8) ^ EDC[(e ^ byte) & 0xFF]
    return e


def _index_lists(major_count, minor_count, major_mult, minor_inc):
    size = major_count * minor_count
    lists = []
    for major in range(major_count):
        index = (major >> 1) * major_mult + (major & 1)
        lst = []
        for _ in range(minor_count):
            lst.append(index)
            index += minor_inc
            if index >= size:
                index -= size
        lists.append(lst)
    return lists


P_LISTS = _index_lists(86, 24, 2, 86)
Q_LISTS = _index_lists(52, 43, 86, 88)


def _parity(src, lists, count):
    out = bytearray(count * 2)
    f, b = ECC_F, ECC_B
    for major, lst in enumerate(lists):
        a = x = 0
        for index in lst:
            v = src[index]
            a = f[a ^ v]
            x ^= v
        a = b[f[a] ^ x]
        out[major] = a
        out[major + count] = a ^ x
    return out


def ecc(sector):
    """Fill bytes 2076..2351 of a bytearray sector with P and Q parity."""
    body = memoryview(sector)[12:]
    sector[2076:2248] = _parity(body, P_LISTS, 86)
    sector[2248:2352] = _parity(memoryview(sector)[12:], Q_LISTS, 52)


def bcd(v):
    return (v // 10) << 4 | (v % 10)


def header(lba, mode):
    t = lba + 150
    return bytes([bcd(t // 4500), bcd((t // 75) % 60), bcd(t % 75), mode])


def mode2_form1(lba, data, submode=0x08):
    s = bytearray(2352)
    s[0:12] = SYNC
    sub = bytes([0, 0, submode, 0])
    s[16:24] = sub + sub
    s[24:2072] = data
    s[2072:2076] = edc(s[16:2072]).to_bytes(4, "little")
    ecc(s)  # parity over a zero header, then the header goes in
    s[12:16] = header(lba, 2)
    return bytes(s)


FORM2_DATA = 2324


def mode2_form2(lba, data, submode):
    """submode must include the Form 2 bit (0x20)."""
    if len(data) != FORM2_DATA:
        raise ValueError("a Form 2 sector holds 2324 data bytes")
    s = bytearray(2352)
    s[0:12] = SYNC
    s[12:16] = header(lba, 2)
    sub = bytes([0, 0, submode, 0])
    s[16:24] = sub + sub
    s[24:2348] = data
    s[2348:2352] = edc(s[16:2348]).to_bytes(4, "little")
    return bytes(s)


def mode1(lba, data):
    s = bytearray(2352)
    s[0:12] = SYNC
    s[12:16] = header(lba, 1)
    s[16:2064] = data
    s[2064:2068] = edc(s[0:2064]).to_bytes(4, "little")
    ecc(s)
    return bytes(s)


def convert(src, dst, use_mode1=False, start_lba=0):
    with open(src, "rb") as f:
        iso = f.read()
    if len(iso) % 2048:
        raise SystemExit("iso_to_raw: input is not a whole number of 2048-byte sectors")
    with open(dst, "wb") as out:
        for i in range(len(iso) // 2048):
            data = iso[i * 2048:(i + 1) * 2048]
            lba = start_lba + i
            out.write(mode1(lba, data) if use_mode1 else mode2_form1(lba, data))


def main(argv):
    args = [a for a in argv[1:] if not a.startswith("--")]
    if len(args) != 2:
        raise SystemExit(__doc__)
    start = 0
    for a in argv[1:]:
        if a.startswith("--start-lba="):
            start = int(a.split("=", 1)[1])
    convert(args[0], args[1], "--mode1" in argv, start)


if __name__ == "__main__":
    main(sys.argv)
