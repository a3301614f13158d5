#!/usr/bin/env python3
"""An independent XA-ADPCM encoder and decoder for the CD-ROM tests.

Encodes a test waveform into CD-XA real-time audio sectors (4-bit samples,
filters K0 = 0, 60, 115, 98 and K1 = 0, 0, -52, -55, 18 sound groups of 8
units of 28 samples), then decodes them back and resamples them to 44,100 Hz
with the drive's linear interpolation, carrying each stream's history from
sector to sector.

usage: xa_reference.py OUTDIR
writes OUTDIR/xa.bin (raw 2352-byte sectors) and OUTDIR/xa_expected.pcm
(interleaved little-endian 16-bit stereo frames the drive must push), and
the same pair for OUTDIR/xa_streams.bin: four one-sector streams.
"""
import math
import os
import struct
import sys

K0 = (0, 60, 115, 98)
K1 = (0, 0, -52, -55)
SYNC = b"\x00" + b"\xff" * 10 + b"\x00"


def clamp16(v):
    return max(-32768, min(32767, v))


def predict(h0, h1, f):
    return (h0 * K0[f] + h1 * K1[f] + 32) >> 6


def encode_unit(target, hist):
    """Best (header, nibbles) for 28 samples; hist is updated with the decoded values."""
    best = None
    for f in range(4):
        for r in range(13):
            shift = 12 - r
            h0, h1 = hist
            err = 0
            nibbles = []
            for x in target:
                p = predict(h0, h1, f)
                q = (x - p) / (1 << shift)
                n = max(-8, min(7, int(math.floor(q + 0.5))))
                d = clamp16((n << shift) + p)
                err += (x - d) ** 2
                nibbles.append(n & 0xF)
                h1, h0 = h0, d
            if best is None or err < best[0]:
                best = (err, (f << 4) | r, nibbles, (h0, h1))
    _, header, nibbles, new_hist = best
    hist[0], hist[1] = new_hist
    return header, nibbles


def decode_unit(header, nibbles, hist):
    shift = max(12 - (header & 0xF), 0)
    f = (header >> 4) & 3
    out = []
    for n in nibbles:
        s = n - 16 if n >= 8 else n
        v = clamp16((s << shift) + predict(hist[0], hist[1], f))
        hist[1], hist[0] = hist[0], v
        out.append(v)
    return out


def sector_header(lba, file, channel, submode, coding):
    a = lba + 150
    bcd = lambda v: (v // 10) * 16 + v % 10
    sub = bytes([file, channel, submode, coding])
    return SYNC + bytes([bcd(a // 4500), bcd((a // 75) % 60), bcd(a % 75), 2]) + sub + sub


def encode_sector(lba, file, channel, coding, left, right, hist_l, hist_r, forced=None):
    """Samples per channel: 8 x 28 x 18 mono, 4 x 28 x 18 stereo.

    forced maps (group, unit) to a (header, nibbles) pair written as given, for
    cases no encoder picks: filter 0 after a loud history, range nibbles past 12,
    sums that saturate."""
    stereo = coding & 1
    body = bytearray()
    for g in range(18):
        group = bytearray(128)
        for u in range(8):
            if stereo:
                src, hist = (left, hist_l) if u % 2 == 0 else (right, hist_r)
                base = (g * 4 + u // 2) * 28
            else:
                src, hist = left, hist_l
                base = (g * 8 + u) * 28
            if forced and (g, u) in forced:
                header, nibbles = forced[(g, u)]
                decode_unit(header, nibbles, hist)
            else:
                header, nibbles = encode_unit(src[base:base + 28], hist)
            group[4 + u] = header
            for j, n in enumerate(nibbles):
                b = 16 + 4 * j + u // 2
                group[b] |= n if u % 2 == 0 else n << 4
        for u in range(4):
            group[u] = group[4 + u]
            group[12 + u] = group[8 + u]
        body += group
    raw = sector_header(lba, file, channel, 0x64, coding) + body
    return raw + bytes(2352 - len(raw))


def decode_sector(raw, hist_l, hist_r):
    coding = raw[19]
    stereo = coding & 1
    frames = []
    for g in range(18):
        group = raw[24 + 128 * g:24 + 128 * (g + 1)]
        units = []
        for u in range(8):
            nibbles = [(group[16 + 4 * j + u // 2] >> (4 * (u % 2))) & 0xF for j in range(28)]
            hist = hist_r if stereo and u % 2 else hist_l
            units.append(decode_unit(group[4 + u], nibbles, hist))
        if stereo:
            for p in range(4):
                frames += list(zip(units[2 * p], units[2 * p + 1]))
        else:
            for u in range(8):
                frames += [(v, v) for v in units[u]]
    if not stereo:
        hist_r[:] = hist_l
    return frames


def tdiv(a, b):
    q = abs(a) // b
    return q if a >= 0 else -q


def resample(frames, rate):
    out = []
    i, p, n = 0, 0, len(frames)
    while i < n and len(out) < 9408:
        j = i + 1 if i + 1 < n else i
        out.append(tuple(frames[i][c] + tdiv((frames[j][c] - frames[i][c]) * p, 44100) for c in range(2)))
        p += rate
        if p >= 44100:
            i += p // 44100
            p %= 44100
    return out


def wave(count, seed, freq):
    """A tone with swells and a little noise, so every filter and range gets used."""
    x = seed
    out = []
    for i in range(count):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        amp = 12000 * (0.2 + 0.8 * abs(math.sin(i / 700.0)))
        out.append(clamp16(int(amp * math.sin(i * freq)) + (x >> 16) % 801 - 400))
    return out


def odd_units():
    """Units of the second mono sector that a best-fit encoder never writes."""
    x, forced = 5, {}
    for u, header in enumerate((0x00, 0x0C, 0x1D, 0x2E, 0x3F)):
        nibbles = []
        for _ in range(28):
            x = (x * 1103515245 + 12345) & 0x7FFFFFFF
            nibbles.append((x >> 16) & 0xF)
        forced[(2, u)] = (header, nibbles)
    # Full-scale runs: filters 2 and 3 on a saturated history overflow both ways,
    # and the last unit swings from top to bottom on every sample.
    for u, (header, n) in enumerate(((0x00, 7), (0x20, 7), (0x00, 8), (0x30, 8))):
        forced[(5, u)] = (header, [n] * 28)
    forced[(5, 4)] = (0x00, [7, 8] * 14)
    return forced


def data_sector(lba):
    user = bytes((lba >> (8 * i)) & 0xFF if i < 4 else (lba * 7 + i) & 0xFF for i in range(2048))
    raw = sector_header(lba, 1, 0, 0x08, 0) + user
    return raw + bytes(2352 - len(raw))


def expected_of(sectors):
    """The drive's output for the audio sectors: a new stream identity starts from a zero history."""
    expected = []
    identity, hl, hr = None, [0, 0], [0, 0]
    for raw in sectors:
        key = (raw[16], raw[17], raw[19])
        if key != identity:
            identity, hl, hr = key, [0, 0], [0, 0]
        rate = 37800 if ((raw[19] >> 2) & 3) == 0 else 18900
        expected += resample(decode_sector(raw, hl, hr), rate)
    return expected


def write_disc(out, name, audio):
    """OUT/NAME.bin: a data sector, the audio sectors, a data sector; OUT/NAME_expected.pcm."""
    sectors = [data_sector(0)] + audio + [data_sector(len(audio) + 1)]
    with open(os.path.join(out, name + ".bin"), "wb") as f:
        f.write(b"".join(sectors))
    with open(os.path.join(out, name + "_expected.pcm"), "wb") as f:
        f.write(b"".join(struct.pack("<hh", l, r) for l, r in expected_of(audio)))


def main(argv):
    if len(argv) != 2:
        raise SystemExit(__doc__)
    out = argv[1]
    os.makedirs(out, exist_ok=True)
    # (file, channel, coding): mono 37,800 Hz twice (one stream), stereo 37,800 Hz
    # twice (one stream), mono 18,900 Hz.
    streams = [(1, 0, 0x00), (1, 0, 0x00), (1, 1, 0x01), (1, 1, 0x01), (1, 2, 0x04)]
    mono = wave(4032 * 2, 7, 0.031)
    stereo = wave(2016 * 2, 11, 0.05), wave(2016 * 2, 13, 0.017)
    audio = []
    enc = {}
    for k, (f, ch, coding) in enumerate(streams):
        hl, hr = enc.setdefault((f, ch, coding), ([0, 0], [0, 0]))
        if coding & 1:
            part = slice(2016 * (k - 2), 2016 * (k - 1))
            left, right = stereo[0][part], stereo[1][part]
        else:
            left = mono[4032 * k:4032 * (k + 1)] if k < 2 else wave(4032, 17, 0.07)
            right = left
        forced = odd_units() if k == 1 else None
        audio.append(encode_sector(len(audio) + 1, f, ch, coding, left, right, hl, hr, forced))
    write_disc(out, "xa", audio)

    # One sector per stream, each differing from the one before in one field only
    # (file, then channel, then coding); each opens with filters 2 and 3, which
    # read both history samples, so a history carried over from the last stream shows.
    streams = [(1, 0, 0x00), (2, 0, 0x00), (2, 1, 0x00), (2, 1, 0x01)]
    audio = []
    for k, (f, ch, coding) in enumerate(streams):
        left = wave(4032, 19 + k, 0.02 + 0.01 * k)
        right = wave(4032, 29 + k, 0.013)
        forced = {(0, 0): (0x38, [3, 12, 5, 9] * 7), (0, 1): (0x28, [14, 2, 7, 1] * 7)}
        audio.append(encode_sector(len(audio) + 1, f, ch, coding, left, right, [0, 0], [0, 0], forced))
    write_disc(out, "xa_streams", audio)


if __name__ == "__main__":
    main(sys.argv)
