#!/usr/bin/env python3
"""Pad a file with zero bytes to an exact size; fail if it is already larger."""
import os
import sys

path, size = sys.argv[1], int(sys.argv[2], 0)
have = os.path.getsize(path)
if have > size:
    raise SystemExit(f"pad_file: {path} is {have} bytes, larger than {size}")
with open(path, "ab") as f:
    f.write(b"\0" * (size - have))
