#!/usr/bin/env python3
"""Listens to a recording of the demo (raw stereo s16 little-endian at
44,100 Hz, as SDL's disk audio driver writes it) and checks that it plays the
demo's tune: the strongest pitch of nearly every loud stretch is one of the
tune's notes, and the lead's notes are heard.

A machine too busy to run the demo in real time starves the output now and
then: the output holds its last sample, fades to silence and fades back in.
So the recording is cut at its silent gaps, the fades at the cut ends are
dropped, and only whole windows inside the pieces are looked at.

usage: demo_notes.py RECORDING
Prints one line per window looked at and a summary; exit status 0 when the tune is there.
"""
import cmath
import math
import struct
import sys

RATE = 44100
WINDOWS = (4096, 2048, 1024)
GAP = 16      # zero samples in a row that make a gap
FADE = 160    # samples dropped at each side of a gap (the fades take 133)

# The demo's notes: pitch register x 44100 / 4096 / the waveform's period.
LEAD = {name: p * RATE / 4096 / 112 for name, p in
        (("C5", 5443), ("E5", 6858), ("G5", 8155), ("C6", 10886))}
BASS = {name: p * RATE / 4096 / 224 for name, p in (("C3", 2722), ("A2", 2289), ("F2", 1817), ("G2", 2039))}
TOLERANCE = 0.02


def fft(x):
    n = len(x)
    if n == 1:
        return x
    even, odd = fft(x[0::2]), fft(x[1::2])
    out = [0j] * n
    for k in range(n // 2):
        t = cmath.exp(-2j * math.pi * k / n) * odd[k]
        out[k] = even[k] + t
        out[k + n // 2] = even[k] - t
    return out


def strongest_pitch(samples):
    # Hann window, then the largest bin above 60 Hz with a parabolic refinement.
    n = len(samples)
    w = [s * (0.5 - 0.5 * math.cos(2 * math.pi * i / (n - 1))) for i, s in enumerate(samples)]
    mags = [abs(c) for c in fft([complex(v) for v in w])[:n // 2]]
    lo = int(60 * n / RATE) + 1
    k = max(range(lo, len(mags) - 1), key=lambda i: mags[i])
    a, b, c = mags[k - 1], mags[k], mags[k + 1]
    shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) else 0.0
    return (k + shift) * RATE / n


def nearest(freq):
    best = None
    for name, f in list(LEAD.items()) + list(BASS.items()):
        err = abs(freq / f - 1)
        if best is None or err < best[1]:
            best = (name, err)
    return best


def pieces(mono):
    """(start, end) of the stretches between silent gaps, fades dropped."""
    out, start, zeros = [], 0, 0
    for i, v in enumerate(mono):
        zeros = zeros + 1 if v == 0 else 0
        if zeros == GAP:
            out.append((start + FADE, i - GAP + 1 - FADE))
        if zeros >= GAP:
            start = i + 1
    out.append((start + FADE, len(mono) - FADE))
    return [(a, b) for a, b in out if b > a]


def main():
    data = open(sys.argv[1], "rb").read()
    n = len(data) // 4
    pcm = struct.unpack("<%dh" % (2 * n), data[:4 * n])
    mono = [(pcm[2 * i] + pcm[2 * i + 1]) / 2 for i in range(n)]
    looked = matched = 0
    heard = set()
    for a, b in pieces(mono):
        size = next((w for w in WINDOWS if b - a >= w), None)
        if size is None:
            continue
        for start in range(a, b - size + 1, size):
            seg = mono[start:start + size]
            rms = math.sqrt(sum(v * v for v in seg) / size)
            if rms < 500:
                continue
            looked += 1
            freq = strongest_pitch(seg)
            name, err = nearest(freq)
            ok = err <= TOLERANCE
            matched += ok
            if ok:
                heard.add(name)
            print("%7.3f s  %4d  rms %5d  %7.1f Hz  %s%s" % (start / RATE, size, rms, freq, name,
                                                             "" if ok else " (off)"))
    lead_heard = sum(name in heard for name in LEAD)
    print("windows %d, on a tune note %d, notes heard %s" % (looked, matched, " ".join(sorted(heard))))
    good = looked >= 8 and matched >= 0.75 * looked and lead_heard >= 3
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
