#!/usr/bin/env python3
"""Build the demo disc: the demo program as a PS-X EXE named by SYSTEM.CNF.

genisoimage makes the ISO9660 image, iso_to_raw.py turns it into a raw Mode 2
BIN with its cue sheet, and chdman createcd compresses that into a CHD, so the
same disc exists in the three formats the program reads.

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

SYSTEM_CNF = b"BOOT = cdrom:\\DEMO.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n"


def main(argv):
    if len(argv) != 3:
        raise SystemExit(__doc__)
    out, exe = os.path.abspath(argv[1]), argv[2]
    os.makedirs(out, exist_ok=True)
    with tempfile.TemporaryDirectory(dir=out) as tree:
        with open(os.path.join(tree, "SYSTEM.CNF"), "wb") as f:
            f.write(SYSTEM_CNF)
        shutil.copyfile(exe, os.path.join(tree, "DEMO.EXE"))
        iso = os.path.join(out, "demo.iso")
        subprocess.run(["genisoimage", "-quiet", "-V", "BRINEFALL_DEMO", "-sysid", "PLAYSTATION", "-o", iso, tree],
                       check=True)
    iso_to_raw.convert(iso, os.path.join(out, "demo.bin"))
    with open(os.path.join(out, "demo.cue"), "w") as f:
        f.write('FILE "demo.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n')
    subprocess.run(["chdman", "createcd", "-f", "-i", os.path.join(out, "demo.cue"), "-o",
                    os.path.join(out, "demo.chd")], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


if __name__ == "__main__":
    main(sys.argv)
