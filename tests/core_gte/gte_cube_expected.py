#!/usr/bin/env python3
"""The cube of tests/guest/gte/gte_cube.c worked through the independent GTE
model: prints 'name value...' lines the guest's results must equal."""
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from gte_model import Gte, u32  # noqa: E402

CORNERS = [(0xFF80FF80, -128), (0xFF800080, -128), (0x00800080, -128), (0x0080FF80, -128),
           (0xFF80FF80, 128), (0xFF800080, 128), (0x00800080, 128), (0x0080FF80, 128)]
FACES = [(0, 3, 2, 1), (4, 5, 6, 7), (0, 1, 5, 4), (2, 3, 7, 6), (1, 2, 6, 5), (0, 4, 7, 3)]

g = Gte()
c, s = 3547, 2048
for reg, v in [(0, c), (1, s), (2, 0x1000), (3, -s & 0xFFFF), (4, c), (5, 0), (6, 0), (7, 600),
               (24, 160 << 16), (25, 120 << 16), (26, 300), (30, 0x155)]:
    g.ctc2(reg, v)
xy, z, flags = [], [], []
for vxy, vz in CORNERS:
    g.mtc2(0, vxy)
    g.mtc2(1, u32(vz))
    g.run(0x0080001)
    xy.append(g.mfc2(14))
    z.append(g.mfc2(19))
    flags.append(g.cfc2(31))
nclip, otz = [], []
for k in FACES:
    for i in range(3):
        g.mtc2(12 + i, xy[k[i]])
    g.run(0x06)
    nclip.append(g.mfc2(24))
    for i in range(4):
        g.mtc2(16 + i, z[k[i]])
    g.run(0x2E)
    otz.append(g.mfc2(7))
g.mtc2(28, 0x7FFF)
irgb = g.mfc2(9)
g.mtc2(30, 0x00FF0000)
lzcr = g.mfc2(31)

for name, values in [("screen_xy", xy), ("screen_z", z), ("corner_flag", flags), ("face_nclip", nclip),
                     ("face_otz", otz), ("irgb_readback", [irgb]), ("lzcr_readback", [lzcr])]:
    print(name, " ".join("%08x" % u32(v) for v in values))
