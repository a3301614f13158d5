#!/usr/bin/env python3
"""An independent writer of "PSXRTI3" containers and a reference disc digest.

Usage:
  route_writer.py container OUT SPEC.json...  write containers described by SPECs
  route_writer.py cue-digest PATH           print the content digest of a cue sheet
"""
import hashlib
import json
import re
import struct
import sys


def entry(tag, payload, pad=b""):
    padded = (-len(payload)) % 4
    fill = pad if pad else b"\0" * padded
    return struct.pack("<II", tag, len(payload)) + payload + fill


def text(s):
    return s.encode("latin-1")


def checkpoint(frame, cycle, reserved=0, ram=b"\0" * 2097152):
    out = struct.pack("<IIQ", frame, reserved, cycle) + hashlib.sha256(ram[:2097152]).digest()
    seen = {}
    for page in range(512):
        block = ram[page * 4096:(page + 1) * 4096]
        if block not in seen:
            h = 0xCBF29CE484222325
            for b in block:
                h = ((h ^ b) * 0x100000001B3) & 0xFFFFFFFFFFFFFFFF
            seen[block] = h
        out += struct.pack("<Q", seen[block])
    return out


def payload(e):
    kind = e["kind"]
    if kind == "text":
        return text(e["value"])
    if kind == "hex":
        return bytes.fromhex(e["value"])
    if kind == "u32s":
        return b"".join(struct.pack("<I", v) for v in e["value"])
    if kind == "disc":
        return bytes([e["digest_kind"], 0, 0, 0]) + bytes.fromhex(e["digest"])
    if kind == "marker":
        return struct.pack("<IB3x", e["frame"], e["marker"])
    if kind == "checkpoint":
        return checkpoint(e["frame"], e["cycle"], e.get("reserved", 0))
    if kind == "bytes":
        return bytes([e["byte"]]) * e["length"]
    if kind == "cards":
        mask = e["mask"]
        return struct.pack("<I", mask) + b"\xAB" * (131072 * bin(mask).count("1"))
    raise ValueError(kind)


def records(spec):
    size = spec["record_size"]
    words = spec.get("words")
    out = bytearray()
    for i in range(1, spec["frames"] + 1):
        w = words[(i - 1) % len(words)] if words else 0xFFFF
        if size == 8:
            out += struct.pack("<IH2x", i, w)
        elif spec.get("two_pads"):
            w2 = spec["words2"][(i - 1) % len(spec["words2"])]
            out += struct.pack("<IH2xH2x", i, w, w2)
        else:
            out += struct.pack("<IH4BBx", i, w, 0x80, 0x80, 0x80, 0x80, 0)
    return bytes(out)


def container(out, spec):
    ext = b"".join(entry(e["tag"], payload(e), bytes.fromhex(e.get("pad", ""))) for e in spec["entries"])
    recs = bytearray(records(spec) if spec.get("records", True) else b"")
    for at, hexbytes in spec.get("record_patch", []):
        patch = bytes.fromhex(hexbytes)
        recs[at:at + len(patch)] = patch
    if spec.get("legacy"):
        version = spec["legacy"]
        head = b"PSXRTI%d\0" % version + struct.pack("<IIII", spec.get("version", version), spec["record_size"],
                                                     spec["frames"], spec.get("flags", 0))
        with open(out, "wb") as f:
            data = head + bytes(recs) + b"\0" * spec.get("extra", 0)
            f.write(data[:len(data) - spec.get("short", 0)])
        return
    head = b"PSXRTI3\0" + struct.pack("<IIIII", spec.get("version", 3), spec["record_size"], spec["frames"],
                                      spec.get("flags", 0),
                                      spec.get("extension_size", len(ext)))
    data = head + ext + bytes(recs) + b"\0" * spec.get("extra", 0)
    if spec.get("short", 0):
        data = data[:-spec["short"]]
    with open(out, "wb") as f:
        f.write(data)


def file_sha(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def cue_digest(path):
    prefix = path[:max(path.rfind("/"), path.rfind("\\")) + 1]
    h = hashlib.sha256(file_sha(path).encode())
    data = open(path, "rb").read()
    if data.startswith(b"\xEF\xBB\xBF"):
        data = data[3:]
    for line in re.split(rb"[\r\n]", data):
        line = line.lstrip(b" \t\f\v")
        if line[:4].upper() != b"FILE" or (len(line) > 4 and (line[4:5].isalnum() or line[4:5] == b"_")):
            continue
        m = re.fullmatch(rb'FILE[ \t\f\v]+"([^"\r\n]+)"[ \t\f\v]+BINARY[ \t\f\v]*', line, re.I)
        if not m:
            raise SystemExit("bad FILE line")
        h.update(b"\n" + file_sha(prefix + m.group(1).decode("latin-1")).encode())
    print(h.hexdigest())


if __name__ == "__main__":
    if sys.argv[1] == "container":
        for out, spec in zip(sys.argv[2::2], sys.argv[3::2]):
            container(out, json.load(open(spec)))
    elif sys.argv[1] == "cue-digest":
        cue_digest(sys.argv[2])
