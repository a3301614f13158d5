#!/usr/bin/env python3
"""Independent FNV-1a of the code-generation inputs of the description that
codegen_hash_test.cpp writes; prints the hash as eight hex digits."""
import struct

data = bytearray()


def u32(v):
    data.extend(struct.pack("<I", v & 0xFFFFFFFF))


def tag(s):
    data.extend(s.encode() + b"\0")


def words(name, values):
    tag(name)
    distinct = sorted(set(values))
    u32(len(distinct))
    for v in distinct:
        u32(v)


words("sprite_tag_funcs", [0x80010010, 0x80010000, 0x80010010])
words("mod_function_entry_funcs", [0x80010100])
words("cull_bias", [0x80030000])
for name, values in [("cull_range", []), ("cull_a1", []), ("cull_screen_x", []), ("cull_slti", []),
                     ("cull_slti_lower", []), ("cull_bltz", []), ("cull_negsub", []), ("cull_vxrange", []),
                     ("cull_depth", []), ("cull_plane_nx", []), ("cull_xclip_load", []), ("cull_nclip_keep", []),
                     ("cull_nclip_exact", []), ("cull_branch_keep", []), ("cull_w_imms", [320, 321]),
                     ("cull_h_imms", [224, 241]), ("backdrop_x", []), ("backdrop_unsquash", [])]:
    words(name, values)
tag("flags")
for v in (0, 0, 0, 0, 0):  # auto_screen_x, auto_backdrop, bg2d init_func, guard pixels, activation guard
    u32(v)
for name in ("signed_x_bounds", "cull_keep", "cull_angle", "aspect_cone"):
    tag(name)
    u32(0)
u32(0)  # forward address
for v in [0] * 16:  # object type offset, four registers, hysteresis, reserve, three triples of three
    u32(v)
tag("instruction_patches")
u32(1)
u32(0x00010000)
u32(1)
u32(2)
tag("load_charge_batch")
u32(0)
u32(0)

h = 0x8FA669A6
for b in data:
    h = ((h ^ b) * 0x01000193) & 0xFFFFFFFF
print("%08x" % h)
