#!/usr/bin/env python3
"""Listens to a recording of the demo (raw stereo s16 little-endian at
44,100 Hz, as SDL's disk audio driver writes it) and checks that it plays the
demo's tune: the strongest pitch of nearly every loud stretch is one of the
tune's notes, and every lead note is heard. A machine too busy to run the demo
in real time starves the output now and then: the output holds its last sample,
fades to silence and fades back in, which stretches the waveform around the
gap; stretches with such a silent gap are left out, and not every window has
to match.

usage: demo_notes.py RECORDING
Prints one line per loud window and a summary; exit status 0 when the tune is there.
"""
import cmath
import math
import struct
import sys

RATE = 44100
WINDOW = 4096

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
    w = [s * (0.5 - 0.5 * math.cos(2 * math.pi * i / (len(samples) - 1))) for i, s in enumerate(samples)]
    mags = [abs(c) for c in fft([complex(v) for v in w])[:len(w) // 2]]
    lo = int(60 * len(w) / RATE)
    k = max(range(lo, len(mags) - 1), key=lambda i: mags[i])
    a, b, c = mags[k - 1], mags[k], mags[k + 1]
    shift = 0.5 * (a - c) / (a - 2 * b + c) if (a - 2 * b + c) else 0.0
    return (k + shift) * RATE / len(w)


def starved(samples, run=16):
    zeros = 0
    for v in samples:
        zeros = zeros + 1 if v == 0 else 0
        if zeros >= run:
            return True
    return False


def nearest(freq):
    best = None
    for name, f in list(LEAD.items()) + list(BASS.items()):
        err = abs(freq / f - 1)
        if best is None or err < best[1]:
            best = (name, err)
    return best


def main():
    data = open(sys.argv[1], "rb").read()
    n = len(data) // 4
    pcm = struct.unpack("<%dh" % (2 * n), data[:4 * n])
    mono = [(pcm[2 * i] + pcm[2 * i + 1]) / 2 for i in range(n)]
    loud = matched = 0
    heard = set()
    for start in range(0, n - WINDOW, WINDOW):
        seg = mono[start:start + WINDOW]
        rms = math.sqrt(sum(v * v for v in seg) / WINDOW)
        if rms < 500 or starved(seg):
            continue
        loud += 1
        freq = strongest_pitch(seg)
        name, err = nearest(freq)
        ok = err <= TOLERANCE
        matched += ok
        if ok:
            heard.add(name)
        print("%7.3f s  rms %5d  %7.1f Hz  %s%s" % (start / RATE, rms, freq, name, "" if ok else " (off)"))
    print("loud windows %d, on a tune note %d, notes heard %s" % (loud, matched, " ".join(sorted(heard))))
    good = loud >= 10 and matched >= 0.75 * loud and all(name in heard for name in LEAD)
    return 0 if good else 1


if __name__ == "__main__":
    sys.exit(main())
