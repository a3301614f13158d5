#!/usr/bin/env python3
"""Build the demo disc set: disc 1 holds the demo program as a PS-X EXE named
by SYSTEM.CNF and the demo's movie as MOVIE.STR; disc 2 holds the same program
without the movie. DISC.TXT on each names its disc, so a disc change shows in
what the guest reads.

genisoimage makes the ISO9660 image, with MOVIE.STR as a placeholder of the
movie's length; iso_to_raw.py turns it into a raw Mode 2 BIN with its cue
sheet, whose MOVIE.STR sectors then become the movie as Form 2 video sectors
(mdec_encode.py); chdman createcd compresses that into a CHD. The ISO form
holds only 2048-byte sectors, so it carries the placeholder, not the movie.
Disc 2 is written as a raw BIN with its cue sheet. Three regional releases
of the program follow as ISO images, each booting a program named by its
release's serial, as the console's discs do.

usage: make_demo_disc.py OUTDIR DEMO.EXE
writes OUTDIR/demo.iso, demo.bin, demo.cue, demo.chd, demo2.bin and demo2.cue,
and demo_ntsc_u.iso, demo_pal.iso and demo_ntsc_j.iso
"""
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iso_to_raw  # noqa: E402
import mdec_encode  # noqa: E402

SYSTEM_CNF = b"BOOT = cdrom:\\DEMO.EXE;1\r\nTCB = 4\r\nEVENT = 10\r\nSTACK = 801FFF00\r\n"
MOVIE_NAME = "MOVIE.STR"
DISC_NAME = "DISC.TXT"
RAW = 2352


# Regional releases: image name, volume name and the serial the program is named by.
REGIONAL = [("demo_ntsc_u.iso", "BRINEFALL_DEMO_US", "SLUS_900.01"),
            ("demo_pal.iso", "BRINEFALL_DEMO_EU", "SLES_900.01"),
            ("demo_ntsc_j.iso", "BRINEFALL_DEMO_JP", "SLPS_900.01")]


def system_cnf_for(program_name):
    return SYSTEM_CNF.replace(b"DEMO.EXE", program_name.encode("ascii"))


def disc_text(number):
    return b"BRINEFALL DEMO DISC %d\r\n" % number


def make_iso(path, volume, files):
    """An ISO9660 image at path of the files (name, bytes) in its root."""
    with tempfile.TemporaryDirectory(dir=os.path.dirname(path)) as tree:
        for name, data in files:
            with open(os.path.join(tree, name), "wb") as f:
                f.write(data)
        subprocess.run(["genisoimage", "-quiet", "-V", volume, "-sysid", "PLAYSTATION", "-o", path, tree],
                       check=True)
    with open(path, "rb") as f:
        return f.read()


def raw_image(image):
    raw = bytearray()
    for i in range(len(image) // 2048):
        raw += iso_to_raw.mode2_form1(i, image[i * 2048:(i + 1) * 2048])
    return raw


def write_bin_cue(out, stem, raw):
    with open(os.path.join(out, stem + ".bin"), "wb") as f:
        f.write(raw)
    with open(os.path.join(out, stem + ".cue"), "w") as f:
        f.write('FILE "%s.bin" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n' % stem)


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
    with open(exe, "rb") as f:
        program = f.read()
    image = make_iso(os.path.join(out, "demo.iso"), "BRINEFALL_DEMO",
                     [("SYSTEM.CNF", SYSTEM_CNF), ("DEMO.EXE", program), (DISC_NAME, disc_text(1)),
                      (MOVIE_NAME, bytes(movie_sectors * 2048))])
    lba, size = find_root_file(image, MOVIE_NAME)
    if size != movie_sectors * 2048:
        raise SystemExit("make_demo_disc: unexpected size of " + MOVIE_NAME)
    raw = raw_image(image)
    raw[lba * RAW:(lba + movie_sectors) * RAW] = mdec_encode.movie_sectors(lba)
    write_bin_cue(out, "demo", raw)
    subprocess.run(["chdman", "createcd", "-f", "-i", os.path.join(out, "demo.cue"), "-o",
                    os.path.join(out, "demo.chd")], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)

    second = os.path.join(out, "demo2.iso")
    image = make_iso(second, "BRINEFALL_DEMO_2",
                     [("SYSTEM.CNF", SYSTEM_CNF), ("DEMO.EXE", program), (DISC_NAME, disc_text(2))])
    os.remove(second)
    write_bin_cue(out, "demo2", raw_image(image))

    for name, volume, serial in REGIONAL:
        make_iso(os.path.join(out, name), volume,
                 [("SYSTEM.CNF", system_cnf_for(serial)), (serial, program), (DISC_NAME, disc_text(1))])


if __name__ == "__main__":
    main(sys.argv)
