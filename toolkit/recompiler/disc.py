"""Reading files from a PlayStation disc image: ISO9660 over 2048-byte
images, raw 2352-byte images (Mode 1 or Mode 2 Form 1), cue sheets (their
first data track) and, through chdman when it is installed, CHD images."""

import os
import shutil
import subprocess
import tempfile

SECTOR = 2048
RAW_SECTOR = 2352
SYNC = b"\x00\xff\xff\xff\xff\xff\xff\xff\xff\xff\xff\x00"
PVD_SECTOR = 16
MAX_FILE = 64 * 1024 * 1024


class DiscError(Exception):
    pass


class Track:
    """User data of a data track in a file: where sector 0 starts, how big a sector is."""

    def __init__(self, path, offset, sector_size):
        self.path = path
        self.offset = offset
        self.sector_size = sector_size


def _user_offset(raw):
    """Where the 2048 data bytes sit in a raw sector (Mode 1 or Mode 2 Form 1)."""
    mode = raw[15]
    if mode == 1:
        return 16
    if mode == 2:
        return 24
    raise DiscError("unsupported sector mode %d" % mode)


def _parse_cue(path):
    folder = os.path.dirname(os.path.abspath(path))
    current, sector = None, None
    try:
        with open(path, "r", encoding="utf-8", errors="replace") as f:
            lines = f.read().splitlines()
    except OSError as e:
        raise DiscError("cannot read the cue sheet %s: %s" % (path, e.strerror))
    for line in lines:
        words = line.strip().split()
        if not words:
            continue
        key = words[0].upper()
        if key == "FILE":
            rest = line.strip()[4:].strip()
            if rest.startswith('"'):
                name = rest[1:rest.index('"', 1)] if '"' in rest[1:] else rest[1:]
            else:
                name = rest.rsplit(None, 1)[0] if len(rest.split()) > 1 else rest
            current = os.path.join(folder, name)
        elif key == "TRACK" and len(words) >= 3 and current:
            kind = words[2].upper()
            if kind in ("MODE1/2352", "MODE2/2352"):
                sector = RAW_SECTOR
            elif kind in ("MODE1/2048", "MODE2/2048"):
                sector = SECTOR
            else:
                sector = None
                continue
            return Track(current, 0, sector)
    raise DiscError("the cue sheet %s names no data track" % path)


class Disc:
    def __init__(self, path):
        self.path = path
        self._tmp = None
        ext = os.path.splitext(path)[1].lower()
        if not os.path.isfile(path):
            raise DiscError("disc image not found: %s" % path)
        if ext == ".cue":
            self.track = _parse_cue(path)
        elif ext == ".chd":
            self.track = self._extract_chd(path)
        elif ext == ".car":
            raise DiscError("%s: this toolkit cannot read .car images; give it the disc as a cue sheet, BIN or ISO"
                            % path)
        else:
            self.track = self._detect(path)
        if not os.path.isfile(self.track.path):
            raise DiscError("data track file not found: %s" % self.track.path)
        self.size = os.path.getsize(self.track.path)
        self._file = open(self.track.path, "rb")
        pvd = self.sector(PVD_SECTOR)
        if pvd[0] != 1 or pvd[1:6] != b"CD001":
            self.close()
            raise DiscError("%s holds no ISO9660 file system" % path)
        self.root = self._record(pvd[156:190])

    def _detect(self, path):
        with open(path, "rb") as f:
            head = f.read(16)
        if head[:12] == SYNC:
            return Track(path, 0, RAW_SECTOR)
        return Track(path, 0, SECTOR)

    def _extract_chd(self, path):
        chdman = shutil.which("chdman")
        if not chdman:
            raise DiscError("%s is a CHD image and chdman is not installed to read it" % path)
        self._tmp = tempfile.mkdtemp(prefix="lumivane-disc-")
        cue = os.path.join(self._tmp, "disc.cue")
        r = subprocess.run([chdman, "extractcd", "-i", path, "-o", cue], stdout=subprocess.DEVNULL,
                           stderr=subprocess.PIPE, text=True)
        if r.returncode != 0:
            raise DiscError("chdman could not read %s: %s" % (path, (r.stderr or "").strip().splitlines()[-1:]))
        return _parse_cue(cue)

    def close(self):
        if getattr(self, "_file", None):
            self._file.close()
            self._file = None
        if self._tmp:
            shutil.rmtree(self._tmp, ignore_errors=True)
            self._tmp = None

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def sector(self, lba):
        t = self.track
        pos = t.offset + lba * t.sector_size
        if pos + t.sector_size > self.size:
            raise DiscError("sector %d lies past the end of %s" % (lba, self.path))
        self._file.seek(pos)
        raw = self._file.read(t.sector_size)
        if t.sector_size == SECTOR:
            return raw
        off = _user_offset(raw)
        return raw[off:off + SECTOR]

    def read(self, lba, length):
        if length > MAX_FILE:
            raise DiscError("a file of %d bytes is too large for this disc reader" % length)
        out = bytearray()
        while len(out) < length:
            out += self.sector(lba)
            lba += 1
        return bytes(out[:length])

    @staticmethod
    def _record(rec):
        length = rec[0]
        if length < 34:
            raise DiscError("malformed directory record")
        lba = int.from_bytes(rec[2:6], "little")
        size = int.from_bytes(rec[10:14], "little")
        flags = rec[25]
        name_len = rec[32]
        name = rec[33:33 + name_len]
        return {"lba": lba, "size": size, "dir": bool(flags & 2), "name": name}

    def listdir(self, rec):
        data = self.read(rec["lba"], rec["size"])
        out, pos = [], 0
        while pos < len(data):
            n = data[pos]
            if n == 0:
                pos = (pos // SECTOR + 1) * SECTOR
                continue
            if pos + n > len(data):
                break
            r = self._record(data[pos:pos + n])
            if r["name"] not in (b"\x00", b"\x01"):
                out.append(r)
            pos += n
        return out

    def find(self, path):
        """The record of a file by its path on the disc ("\\"- or "/"-separated,
        any letter case, version suffix optional)."""
        parts = [p for p in path.replace("\\", "/").split("/") if p]
        rec = self.root
        for i, part in enumerate(parts):
            want = part.split(";")[0].upper()
            found = None
            for r in self.listdir(rec):
                name = r["name"].decode("latin-1").split(";")[0].upper()
                if name.endswith(".") and not want.endswith("."):
                    name = name[:-1]
                if name == want:
                    found = r
                    break
            if found is None:
                return None
            if i < len(parts) - 1 and not found["dir"]:
                return None
            rec = found
        return rec

    def read_file(self, path):
        rec = self.find(path)
        if rec is None or rec["dir"]:
            return None
        return self.read(rec["lba"], rec["size"])


def boot_path(system_cnf):
    """The boot executable's path from SYSTEM.CNF's BOOT line ("cdrom:\\NAME;1")."""
    text = system_cnf.decode("latin-1")
    for line in text.splitlines():
        key, _, value = line.partition("=")
        if key.strip().upper() != "BOOT":
            continue
        value = value.strip()
        low = value.lower()
        if not low.startswith("cdrom:"):
            return None
        value = value[6:].lstrip("\\/")
        value = value.split()[0] if value.split() else ""
        return value.split(";")[0] or None
    return None
