#!/usr/bin/env python3
"""Build the demo disc: SYSTEM.CNF and the movie player on an ISO9660 file
system made by genisoimage, turned into raw Mode 2 sectors by iso_to_raw.py,
with the file MOVIE.STR's sectors replaced by the demo movie as Form 2 video
sectors (mdec_encode.py); written as BIN/CUE and compressed to CHD by chdman.

usage: make_demo_disc.py OUTDIR PLAYER.EXE
"""
import os
import shutil
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iso_to_raw  # noqa: E402
import mdec_encode  # noqa: E402
from make_disc_fixtures import BOOT_NAME, run  # noqa: E402

MOVIE_NAME = "MOVIE.STR"
RAW = 2352


def find_root_file(iso, name):
    """(first sector, byte size) of a file in the root directory."""
    pvd = iso[16 * 2048:17 * 2048]
    root = pvd[156:156 + 34]
    lba, size = int.from_bytes(root[2:6], "little"), int.from_bytes(root[10:14], "little")
    data = iso[lba * 2048:lba * 2048 + size]
    pos = 0
    while pos < len(data):
        length = data[pos]
        if length == 0:
            pos = (pos // 2048 + 1) * 2048  # records do not cross sectors
            continue
        rec = data[pos:pos + length]
        ident = rec[33:33 + rec[32]].decode("ascii", "replace")
        if ident.split(";")[0] == name:
            return int.from_bytes(rec[2:6], "little"), int.from_bytes(rec[10:14], "little")
        pos += length
    raise SystemExit("make_demo_disc: %s is not in the root directory" % name)


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    out, exe = os.path.abspath(argv[1]), argv[2]
    os.makedirs(out, exist_ok=True)
    tree = os.path.join(out, "tree")
    if os.path.exists(tree):
        shutil.rmtree(tree)
    os.makedirs(tree)
    with open(os.path.join(tree, "SYSTEM.CNF"), "wb") as f:
        f.write(b"BOOT = cdrom:\\" + BOOT_NAME.encode() + b";1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFFF0\r\n")
    shutil.copyfile(exe, os.path.join(tree, BOOT_NAME))
    movie = mdec_encode.movie_sectors()
    sectors = len(movie) // RAW
    # A placeholder of the movie's length reserves its sectors in the file system.
    with open(os.path.join(tree, MOVIE_NAME), "wb") as f:
        f.write(bytes(sectors * 2048))

    iso_path = os.path.join(out, "demo.iso")
    run("genisoimage", "-quiet", "-V", "BRINEFALL DEMO", "-sysid", "PLAYSTATION", "-o", iso_path, tree)
    with open(iso_path, "rb") as f:
        iso = f.read()
    lba, size = find_root_file(iso, MOVIE_NAME)
    if size != sectors * 2048:
        raise SystemExit("make_demo_disc: unexpected size of " + MOVIE_NAME)

    raw = bytearray()
    for i in range(len(iso) // 2048):
        raw += iso_to_raw.mode2_form1(i, iso[i * 2048:(i + 1) * 2048])
    raw[lba * RAW:(lba + sectors) * RAW] = mdec_encode.movie_sectors(lba)

    tmp = os.path.join(out, "demo.bin.tmp")
    with open(tmp, "wb") as f:
        f.write(raw)
    os.replace(tmp, os.path.join(out, "demo.bin"))
    with open(os.path.join(out, "demo.cue"), "w") as f:
        f.write('FILE "demo.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
    chd = os.path.join(out, "demo.chd")
    run("chdman", "createcd", "-f", "-i", os.path.join(out, "demo.cue"), "-o", chd + ".tmp")
    os.replace(chd + ".tmp", chd)
    os.remove(iso_path)
    shutil.rmtree(tree)


if __name__ == "__main__":
    main(sys.argv)
