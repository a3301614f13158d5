#!/usr/bin/env python3
"""Build the disc-image fixtures of the disc tests with real tools.

genisoimage makes the ISO9660 image (SYSTEM.CNF, the boot executable, a
subdirectory and enough root entries for a two-sector root directory);
iso_to_raw.py turns it into raw Mode 2 and Mode 1 images; generated PCM makes
audio tracks; cue sheets are written as files; chdman createcd compresses the
cue sheets with each CD codec and several hunk sizes, and chdman extractcd
writes every CHD back out as an independent reference; two child CHDs take
most of their hunks from parents.

usage: make_disc_fixtures.py OUTDIR BOOT.EXE
"""
import array
import math
import os
import random
import re
import shlex
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iso_to_raw  # noqa: E402

BOOT_NAME = "SLUS_093.47"


def run(*cmd):
    subprocess.run(cmd, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def make_tree(root, exe):
    os.makedirs(os.path.join(root, "DATA"))
    with open(os.path.join(root, "SYSTEM.CNF"), "wb") as f:
        f.write(b"BOOT = cdrom:\\" + BOOT_NAME.encode() + b";1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n")
    shutil.copyfile(exe, os.path.join(root, BOOT_NAME))
    rng = random.Random(1234)
    with open(os.path.join(root, "DATA", "LEVEL1.DAT"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(5000)))
    # Half noise, half structure: some hunks stay uncompressed, the rest compress.
    with open(os.path.join(root, "MOVIE.STR"), "wb") as f:
        f.write(bytes(rng.getrandbits(8) for _ in range(40 * 1024)))
        f.write(b"".join(b"frame %06d of the test movie\n" % i for i in range(3000)))
    for i in range(48):
        with open(os.path.join(root, "NOTE%02d.TXT" % i), "wb") as f:
            f.write(b"note %d\n" % i)


def pcm(sectors, freq, seed):
    """Stereo 16-bit little-endian tone with a little noise."""
    samples = array.array("h")
    x = seed
    step = 2 * math.pi * freq / 44100
    for i in range(sectors * 588):
        x = (x * 1103515245 + 12345) & 0x7FFFFFFF
        v = int(9000 * math.sin(step * i)) + (x >> 16) % 401 - 200
        samples.append(v)
        samples.append(-v)
    if sys.byteorder != "little":
        samples.byteswap()
    return samples.tobytes()


def msf(frames):
    return "%02d:%02d:%02d" % (frames // 4500, (frames // 75) % 60, frames % 75)


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def chdman_createcd(args, cwd):
    """One chdman createcd run of a second or so; a run that hangs (seen now and then with a parent) is
    ended and made again."""
    for _ in range(3):
        try:
            done = subprocess.run(["chdman", "createcd", "-f", "-np", "1"] + args, cwd=cwd, stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL, timeout=90)
        except subprocess.TimeoutExpired:
            continue
        if done.returncode == 0:
            return True
    return False


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    out, exe = os.path.abspath(argv[1]), argv[2]
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    if os.path.exists(tree):
        shutil.rmtree(tree)
    make_tree(tree, exe)
    iso = os.path.join(out, "game.iso")
    run("genisoimage", "-quiet", "-V", "BRINE FALL", "-sysid", "PLAYSTATION", "-o", iso, tree)
    iso_to_raw.convert(iso, os.path.join(out, "mode2.bin"))
    iso_to_raw.convert(iso, os.path.join(out, "mode1.bin"), use_mode1=True)
    data_sectors = os.path.getsize(iso) // 2048

    # Audio files begin with two seconds of silence, their INDEX 00 pregap, as disc dumps do.
    silence = bytes(150 * 2352)
    audio2, audio3 = silence + pcm(120, 440, 2), silence + pcm(80, 660, 3)
    write(os.path.join(out, "audio2.bin"), audio2)
    write(os.path.join(out, "audio3.bin"), audio3)
    rng = random.Random(4)
    write(os.path.join(out, "noise.bin"), bytes(rng.getrandbits(8) for _ in range(40 * 2352)))
    with open(os.path.join(out, "mode2.bin"), "rb") as f:
        write(os.path.join(out, "combined.bin"), f.read() + audio2)

    cues = {
        "single.cue": 'FILE "mode2.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n',
        "mode1.cue": "FILE mode1.bin BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n",
        "multi.cue": ('FILE "mode2.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
                      'FILE "audio2.bin" BINARY\n  TRACK 02 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n'
                      'FILE "audio3.bin" BINARY\n  TRACK 03 AUDIO\n    INDEX 00 00:00:00\n    INDEX 01 00:02:00\n'
                      'FILE "noise.bin" BINARY\n  TRACK 04 AUDIO\n    INDEX 01 00:00:00\n'),
        "audio.cue": 'FILE "audio3.bin" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n',
        "pregap.cue": ('FILE "combined.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n'
                       '  TRACK 02 AUDIO\n    PREGAP 00:02:00\n    INDEX 01 %s\n' % msf(data_sectors)),
    }
    for name, text in cues.items():
        with open(os.path.join(out, name), "w", newline="\r\n" if name == "multi.cue" else "\n") as f:
            f.write(text)

    # name -> (cue, codecs, hunk size)
    chds = {
        "multi_cdzl": ("multi.cue", "cdzl", None),
        "multi_cdlz": ("multi.cue", "cdlz", None),
        "multi_cdfl": ("multi.cue", "cdfl", None),
        "multi_cdzs": ("multi.cue", "cdzs", None),
        "multi_default": ("multi.cue", None, None),
        "multi_none": ("multi.cue", "none", None),
        "multi_hs2448": ("multi.cue", "cdlz,cdzl,cdfl", 2448),
        "multi_hs78336": ("multi.cue", "cdlz,cdzl,cdfl", 78336),
        # Three frames: the LZMA dictionary is a power of two (8 KiB), not 3 * 2^n as for 1, 2, 8 or 32 frames.
        "multi_hs7344": ("multi.cue", "cdlz", 7344),
        "pregap_cdzl": ("pregap.cue", "cdzl", None),
        "mode1_cdzl": ("mode1.cue", "cdzl", 4896),
        "mode1_cdlz": ("mode1.cue", "cdlz", None),
        "audio_cdzl": ("audio.cue", "cdzl", None),
    }
    # Each CHD is made and extracted in its own chain; the chains run side by side.
    chains = {}
    for name, (cue, codecs, hunk) in chds.items():
        create = ["chdman", "createcd", "-f", "-np", "1", "-i", cue, "-o", name + ".chd"]
        if codecs:
            create += ["-c", codecs]
        if hunk:
            create += ["-hs", str(hunk)]
        extract = ["chdman", "extractcd", "-f", "-i", name + ".chd", "-o", name + "_x.cue", "-ob", name + "_x.bin"]
        script = " ".join(map(shlex.quote, create)) + " && " + " ".join(map(shlex.quote, extract))
        chains[name] = subprocess.Popen(script, shell=True, cwd=out, stdout=subprocess.DEVNULL,
                                        stderr=subprocess.DEVNULL)
    # Children of two parents: one that differs from the disc only in its last track (the other hunks are
    # copies of the parent's at their own place), one with a 12-frame track in front (copies from 12 frames on).
    r = random.Random(9)
    write(os.path.join(out, "noise_b.bin"), bytes(r.getrandbits(8) for _ in range(40 * 2352)))
    write(os.path.join(out, "lead.bin"), bytes(r.getrandbits(8) for _ in range(12 * 2352)))
    multi = cues["multi.cue"]
    parents = {
        "same": multi.replace("noise.bin", "noise_b.bin"),
        "lead": 'FILE "lead.bin" BINARY\n  TRACK 01 AUDIO\n    INDEX 01 00:00:00\n' +
                re.sub(r"TRACK 0(\d)", lambda m: "TRACK 0%d" % (int(m.group(1)) + 1), multi),
    }
    for name, text in parents.items():
        write(os.path.join(out, "parent_%s.cue" % name), text.encode())
        for args in (["-i", "parent_%s.cue" % name, "-o", "parent_%s.chd" % name],
                     ["-i", "multi.cue", "-o", "child_%s.chd" % name, "-op", "parent_%s.chd" % name]):
            if not chdman_createcd(args, out):
                raise SystemExit("make_disc_fixtures: chdman failed for %s" % args[3])
    made = []
    for name, proc in chains.items():
        if proc.wait() != 0:
            if chds[name][1] == "cdzs":
                continue  # this chdman has no zstd codec
            raise SystemExit("make_disc_fixtures: chdman failed for " + name)
        made.append(name)
    write(os.path.join(out, "chds.txt"), ("\n".join(made) + "\n").encode())


if __name__ == "__main__":
    main(sys.argv)
