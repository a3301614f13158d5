#!/usr/bin/env python3
"""Build the demo disc: the demo program as a PS-X EXE named by SYSTEM.CNF, and
the demo's movie as MOVIE.STR.

genisoimage makes the ISO9660 image, with MOVIE.STR as a placeholder of the
movie's length; iso_to_raw.py turns it into a raw Mode 2 BIN with its cue
sheet, whose MOVIE.STR sectors then become the movie as Form 2 video sectors
(mdec_encode.py); chdman createcd compresses that into a CHD. The ISO form
holds only 2048-byte sectors, so it carries the placeholder, not the movie.

usage: make_demo_disc.py OUTDIR DEMO.EXE
writes OUTDIR/demo.iso, demo.bin, demo.cue and demo.chd
"""
import os
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iso_to_raw  # noqa: E402
import mdec_encode  # noqa: E402

SYSTEM_CNF = b"BOOT = cdrom:\\DEMO.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n"
MOVIE_NAME = "MOVIE.STR"
RAW = 2352


def find_root_file(iso, name):
    """(first sector, byte size) of a file in the root directory of an ISO image."""
    pvd = iso[16 * 2048:17 * 2048]
    lba, size = int.from_bytes(pvd[158:162], "little"), int.from_bytes(pvd[166:170], "little")
    data = iso[lba * 2048:lba * 2048 + size]
    pos = 0
    while pos < len(data):
        length = data[pos]
        if length == 0:
            pos = (pos // 2048 + 1) * 2048  # records do not cross sectors
            continue
        rec = data[pos:pos + length]
        if rec[33:33 + rec[32]].decode("ascii", "replace").split(";")[0] == name:
            return int.from_bytes(rec[2:6], "little"), int.from_bytes(rec[10:14], "little")
        pos += length
    raise SystemExit("make_demo_disc: %s is not in the root directory" % name)


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    out, exe = os.path.abspath(argv[1]), argv[2]
    os.makedirs(out, exist_ok=True)
    movie_sectors = len(mdec_encode.movie_sectors()) // RAW
    with tempfile.TemporaryDirectory(dir=out) as tree:
        with open(os.path.join(tree, "SYSTEM.CNF"), "wb") as f:
            f.write(SYSTEM_CNF)
        shutil.copyfile(exe, os.path.join(tree, "DEMO.EXE"))
        with open(os.path.join(tree, MOVIE_NAME), "wb") as f:
            f.write(bytes(movie_sectors * 2048))
        iso = os.path.join(out, "demo.iso")
        subprocess.run(["genisoimage", "-quiet", "-V", "BRINEFALL_DEMO", "-sysid", "PLAYSTATION", "-o", iso, tree],
                       check=True)
    with open(iso, "rb") as f:
        image = f.read()
    lba, size = find_root_file(image, MOVIE_NAME)
    if size != movie_sectors * 2048:
        raise SystemExit("make_demo_disc: unexpected size of " + MOVIE_NAME)
    raw = bytearray()
    for i in range(len(image) // 2048):
        raw += iso_to_raw.mode2_form1(i, image[i * 2048:(i + 1) * 2048])
    raw[lba * RAW:(lba + movie_sectors) * RAW] = mdec_encode.movie_sectors(lba)
    with open(os.path.join(out, "demo.bin"), "wb") as f:
        f.write(raw)
    with open(os.path.join(out, "demo.cue"), "w") as f:
        f.write('FILE "demo.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
    subprocess.run(["chdman", "createcd", "-f", "-i", os.path.join(out, "demo.cue"), "-o",
                    os.path.join(out, "demo.chd")], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main(sys.argv)
