#!/usr/bin/env python3
"""Writes small ".psxmod" archives (stored, deflated at several levels, with a
folder entry and a comment) as seeds for the archive fuzzer."""
import io
import sys
import zipfile
from pathlib import Path

MANIFEST = b'''format_version = 11
id = "demo"
version = "1.0.0"
name = "Demo"
[[target]]
game_id = "G"
[[feature]]
id = "f"
name = "F"
'''


def archive(method, level=None, comment=b""):
    buf = io.BytesIO()
    with zipfile.ZipFile(buf, "w", method, compresslevel=level) as z:
        z.writestr("manifest.toml", MANIFEST)
        z.writestr("data/", b"")
        z.writestr("data/text.txt", b"the quick brown fox " * 40)
        z.writestr("data/bytes.bin", bytes(range(256)) * 3)
        z.comment = comment
    return buf.getvalue()


out = Path(sys.argv[1])
out.mkdir(parents=True, exist_ok=True)
(out / "stored.psxmod").write_bytes(archive(zipfile.ZIP_STORED))
(out / "fast.psxmod").write_bytes(archive(zipfile.ZIP_DEFLATED, 1))
(out / "best.psxmod").write_bytes(archive(zipfile.ZIP_DEFLATED, 9, b"seed comment"))
