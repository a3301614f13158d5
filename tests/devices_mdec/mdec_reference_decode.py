#!/usr/bin/env python3
"""An independent, literal decode of movie-decoder streams (run-length words,
dequantisation, the two-pass integer IDCT, colour conversion and the four
output packings), and the test vectors the C++ decoder must reproduce.

usage: mdec_reference_decode.py OUTDIR

For each case NAME it writes NAME.case: a text line "command result units
consumed", then NAME.qt (128 bytes), NAME.scale (64 little-endian halfwords,
the guest's form), NAME.in (the parameter halfwords) and NAME.out (the
expected output bytes).
"""
import os
import random
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools"))
import mdec_encode as enc  # noqa: E402

EOB = 0xFE00
# Transposed position (column x 8 + row) of each zigzag index.
ZIGZAG_T = [(k % 8) * 8 + k // 8 for k in enc.ZIGZAG]


def s10(v):
    v &= 0x3FF
    return v - 0x400 if v & 0x200 else v


def wrap9(v):
    v &= 0x1FF
    return v - 0x200 if v & 0x100 else v


def clamp(v, lo, hi):
    return max(lo, min(hi, v))


def rnd(level):
    return 0 if level == 0 else (8 if level < 0 else -8)


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def stored_scale(guest):
    st = [0] * 64
    for i in range(64):
        st[(i % 8) * 8 + i // 8] = s16(guest[i]) >> 3
    return st


def idct(coef, st):
    # S(r, c) = st[c * 8 + r]; F(v, u) = coef[u * 8 + v].
    S = lambda r, c: st[c * 8 + r]
    F = lambda v, u: coef[u * 8 + v]
    t = [[s16((sum(S(v, y) * F(v, u) for v in range(8)) + 0x4000) >> 15) for u in range(8)] for y in range(8)]
    out = [0] * 64
    for y in range(8):
        for x in range(8):
            s = (sum(t[y][u] * S(u, x) for u in range(8)) + 0x4000) >> 15
            out[y * 8 + x] = clamp(wrap9(s), -128, 127)
    return out


def decode_block(hw, pos, end, qt, st):
    """(pixels, new position) or (None, end) when no block starts before end."""
    if pos >= end:
        return None, pos
    while pos < end and hw[pos] == EOB:
        pos += 1
    if pos >= end:
        return None, end
    coef = [0] * 64
    dc = hw[pos]
    pos += 1
    q = dc >> 10
    level = s10(dc)
    c = level * qt[0] * 16 + rnd(level) if qt[0] else level * 32
    coef[0] = clamp(c, -16384, 16383)
    k = 0
    while pos < end:
        w = hw[pos]
        pos += 1
        if w == EOB:
            break
        k += (w >> 10) + 1
        if k > 63:
            break
        level = s10(w)
        f = qt[k] * q
        c = 2 * ((level * f) & ~7) + rnd(level) if f else level * 32
        coef[ZIGZAG_T[k]] = clamp(c, -16384, 16383)
        if k == 63:
            break
    return idct(coef, st), pos


def rgb(y, cb, cr):
    r = y + ((359 * cr + 128) >> 8)
    g = y + ((((-88 * cb) & ~31) + (-183 * cr) + 128) >> 8)
    b = y + ((454 * cb + 128) >> 8)
    return [clamp(wrap9(v), -128, 127) for v in (r, g, b)]


def decode(command, hw, qt, guest_scale):
    """Output bytes, result, units and halfwords consumed of one decode command."""
    st = stored_scale(guest_scale)
    depth = (command >> 27) & 3
    signed = (command >> 26) & 1
    bit15 = (command >> 25) & 1
    luma, chroma = qt[:64], qt[64:]
    out = bytearray()
    pos, end, units, result = 0, len(hw), 0, 0
    if depth <= 1:
        while pos < end:
            px, pos = decode_block(hw, pos, end, luma, st)
            if px is None:
                break
            if depth == 0:
                n = [min(15, (v + 136) >> 4) for v in px]
                out += bytes(((n[2 * i] | n[2 * i + 1] << 4) ^ (0x88 if signed else 0)) for i in range(32))
            else:
                out += bytes(((v if signed else v + 128) & 0xFF) for v in px)
            units += 1
        return bytes(out), (4 if pos < end else 1), units, pos
    while pos < end:
        blocks = []
        for k in range(6):
            px, pos = decode_block(hw, pos, end, chroma if k < 2 else luma, st)
            if px is None:
                result = k + 2
                break
            blocks.append(px)
        if result:
            break
        cr, cb = blocks[0], blocks[1]
        for y in range(16):
            for x in range(16):
                yb = blocks[2 + (2 if y >= 8 else 0) + (1 if x >= 8 else 0)]
                c = (y // 2) * 8 + x // 2
                p = rgb(yb[(y % 8) * 8 + x % 8], cb[c], cr[c])
                if depth == 2:
                    out += bytes(((v if signed else v + 128) & 0xFF) for v in p)
                else:
                    u = [(v + 128) for v in p]
                    c5 = [min(31, ((v & 0xFC) + 4) >> 3) for v in u]
                    w = c5[0] | c5[1] << 5 | c5[2] << 10 | (0x8000 if bit15 else 0)
                    if signed:
                        w ^= 0x4210
                    out += w.to_bytes(2, "little")
        units += 1
    return bytes(out), (result or 1), units, pos


def _le16(words):
    return b"".join((w & 0xFFFF).to_bytes(2, "little") for w in words)


def write_case(outdir, name, command, hw, qt=None, scale=None):
    qt = qt or (enc.QUANT + enc.QUANT)
    scale = scale or enc.scale_table()
    out, result, units, consumed = decode(command, hw, qt, scale)
    with open(os.path.join(outdir, name + ".case"), "w") as f:
        f.write("%d %d %d %d\n" % (command, result, units, consumed))
    for ext, data in (("qt", bytes(qt)), ("scale", _le16(scale)), ("in", _le16(hw)), ("out", out)):
        with open(os.path.join(outdir, name + "." + ext), "wb") as f:
            f.write(data)
    return out


def decode_command(depth, signed=0, bit15=0, halfwords=0):
    return (1 << 29) | (depth << 27) | (signed << 26) | (bit15 << 25) | (halfwords // 2)


def picture(width, height, seed):
    rng = random.Random(seed)
    out = bytearray()
    for y in range(height):
        for x in range(width):
            # Saturated colours and hard edges make the colour terms wrap and clamp.
            base = ((x // 5 + y // 3) % 4) * 85
            out += bytes(clamp(base + rng.randint(-40, 40) + (x * 7 if c == 0 else y * 9 if c == 1 else 0), 0, 255)
                         for c in range(3))
    return bytes(out)


def gray_blocks(count, q, seed):
    rng = random.Random(seed)
    hw = []
    for n in range(count):
        block = [clamp(((x * 37 + y * 11 + n * 50) % 256) - 128 + rng.randint(-20, 20), -128, 127)
                 for y in range(8) for x in range(8)]
        hw += enc.encode_block(block, enc.QUANT, q)
    return hw


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    outdir = argv[1]
    os.makedirs(outdir, exist_ok=True)

    colour = enc.pad_words(enc.encode_picture(picture(48, 32, 5), 48, 32, 1), 1)
    for depth, signed, bit15 in ((2, 0, 0), (2, 1, 0), (3, 0, 0), (3, 1, 1), (3, 0, 1)):
        write_case(outdir, "colour_d%d_s%d_b%d" % (depth, signed, bit15),
                   decode_command(depth, signed, bit15, len(colour)), colour)
    # Two tables that differ (the DC entry too): Cr and Cb take the second, Y the first.
    two = list(enc.QUANT) + [min(255, 2 * q + 3) for q in enc.QUANT]
    write_case(outdir, "colour_two_tables", decode_command(2, 0, 0, len(colour)), colour, qt=two)
    mono = enc.pad_words(gray_blocks(12, 2, 9), 1)
    for depth in (0, 1):
        for signed in (0, 1):
            write_case(outdir, "mono_d%d_s%d" % (depth, signed), decode_command(depth, signed, 0, len(mono)), mono)

    # Y 127 everywhere, Cb 127, Cr 0: the blue sum 352 wraps to -160 and clamps to -128.
    y127, cb127 = (2 << 10) | 508, (2 << 10) | 508
    wrap = [0, EOB, cb127, EOB] + [y127, EOB] * 4
    out = write_case(outdir, "colour_wrap", decode_command(2, 0, 0, len(wrap)), wrap)
    assert out[0:3] == bytes([255, 211, 0]), out[0:3]

    # Row 0 of the scale table at its largest: the second pass reaches 256,
    # which wraps to -256 and clamps to -128 instead of 127.
    big = [0x7FFF] * 8 + [0] * 56
    qt = [255] * 128
    out = write_case(outdir, "idct_wrap", decode_command(1, 1, 0, 2), [(63 << 10) | 511, EOB], qt=qt, scale=big)
    assert out[0] == 0x80, out[0]
    # AC levels past the coefficient range clamp to -16384..16383.
    write_case(outdir, "ac_clamp", decode_command(1, 0, 0, 4), [63 << 10, 511, 0x200, EOB], qt=qt)
    # One colour macroblock under tables of ones (the decoder's power-on
    # tables): each block has a DC and two AC levels at quantiser scale 21.
    blocks = []
    for n in range(6):
        blocks += [(21 << 10) | (40 + 9 * n), (n << 10) | (0x3F0 + n), (1 << 10) | (7 + 3 * n), EOB]
    write_case(outdir, "tables_of_ones", decode_command(2, 0, 0, len(blocks)), blocks, qt=[1] * 128)

    # Malformed streams: cut inside a block, cut between macroblocks, over-long
    # runs, AC levels past the coefficient range, nothing but fillers.
    cut = colour[:len(enc.encode_picture(picture(48, 32, 5), 48, 32, 1)) // 2 + 3]
    cut += [EOB] * (len(cut) % 2)
    write_case(outdir, "colour_cut", decode_command(2, 0, 0, len(cut)), cut)
    first_mb = enc.encode_macroblock(enc.to_ycbcr(picture(16, 16, 7), 16, 16), 16, 0, 0, 1)
    partial = first_mb + first_mb[:7]
    partial += [EOB] * (len(partial) % 2)
    write_case(outdir, "colour_partial", decode_command(3, 0, 0, len(partial)), partial)
    runs = [(63 << 10) | 100, (62 << 10) | 5, (10 << 10) | 0x1FF, (63 << 10) | 7,
            (1 << 10) | 0x200, (60 << 10) | 3, (0 << 10) | 0x1FF, EOB]
    write_case(outdir, "mono_runs", decode_command(1, 0, 0, len(runs)), runs)
    write_case(outdir, "only_fillers", decode_command(2, 0, 0, 4), [EOB] * 4)
    write_case(outdir, "truncated_mono", decode_command(0, 0, 0, 2), [(8 << 10) | 40, (3 << 10) | 0x3F0])


if __name__ == "__main__":
    main(sys.argv)
