"""PS-X EXE files: the header checks the product's own parser makes, with
the same messages."""

import struct

HEADER_SIZE = 2048
MIN_SIZE = 2052
RAM_LIMIT = 0x800000


class ExeError(Exception):
    pass


def _in_main_ram(a):
    return (a & 0x1F800000) == 0 and (a & 0xE0000000) in (0x00000000, 0x80000000, 0xA0000000)


def _segment_name(a):
    top = a & 0xE0000000
    if a < 0x20000000:
        return "KUSEG"
    return "KSEG0" if top == 0x80000000 else "KSEG1" if top == 0xA0000000 else "KUSEG"


class PsExe:
    def __init__(self, header, program):
        self.header = header
        (self.pc0, self.gp0, self.t_addr, self.t_size, self.d_addr, self.d_size, self.b_addr, self.b_size,
         self.s_addr, self.s_size) = struct.unpack_from("<10I", header, 0x10)
        self.program = program
        self.warning = None


def validate_header(h):
    """Returns the entry-point warning (or None); raises ExeError on a bad header."""
    if h[:8] != b"PS-X EXE":
        raise ExeError("Invalid magic identifier. Expected 'PS-X EXE', got '%s'"
                       % h[:8].split(b"\0")[0].decode("latin-1"))
    pc0, _gp, t_addr, t_size = struct.unpack_from("<4I", h, 0x10)
    if not _in_main_ram(t_addr):
        raise ExeError("Invalid load address 0x%08X. Must be in main RAM: KUSEG 0x00000000-0x007FFFFF, KSEG0 "
                       "0x80000000-0x807FFFFF or KSEG1 0xA0000000-0xA07FFFFF" % t_addr)
    if t_size == 0:
        raise ExeError("Invalid file size: 0 bytes")
    if t_size > RAM_LIMIT:
        raise ExeError("Suspicious file size: %d bytes (> 8 MiB main-RAM window)" % t_size)
    if (t_addr & 0x7FFFFF) + t_size > RAM_LIMIT:
        base = t_addr & 0xE0000000
        raise ExeError("Load region overflows RAM: 0x%08X-0x%08X (beyond 0x%08X)"
                       % (t_addr, (t_addr + t_size) & 0xFFFFFFFF, base + RAM_LIMIT))
    if not _in_main_ram(pc0):
        raise ExeError("Invalid entry point 0x%08X. Must be in main RAM (KUSEG, KSEG0 or KSEG1)" % pc0)
    if (pc0 & 0xE0000000) != (t_addr & 0xE0000000):
        raise ExeError("Entry point 0x%08X (%s) and load address 0x%08X (%s) are in different segments; an image "
                       "has one link segment" % (pc0, _segment_name(pc0), t_addr, _segment_name(t_addr)))
    if not (t_addr <= pc0 < t_addr + t_size):
        return ("Warning: Entry point 0x%08X is outside loaded range [0x%08X, 0x%08X). This may indicate "
                "overlay-based loading." % (pc0, t_addr, t_addr + t_size))
    return None


def parse(data):
    if len(data) < MIN_SIZE:
        raise ExeError("Buffer too small: %d bytes (minimum %d bytes)" % (len(data), MIN_SIZE))
    header = bytes(data[:HEADER_SIZE])
    warning = validate_header(header)
    t_size = struct.unpack_from("<I", header, 0x1C)[0]
    if len(data) < HEADER_SIZE + t_size:
        raise ExeError("File size mismatch: header specifies %d bytes total (2048 + %d), got %d"
                       % (HEADER_SIZE + t_size, t_size, len(data)))
    exe = PsExe(header, bytes(data[HEADER_SIZE:HEADER_SIZE + t_size]))
    exe.warning = warning
    if exe.b_size:
        b0, b1 = exe.b_addr & 0x1FFFFFFF, (exe.b_addr & 0x1FFFFFFF) + exe.b_size
        t0, t1 = exe.t_addr & 0x1FFFFFFF, (exe.t_addr & 0x1FFFFFFF) + exe.t_size
        if b0 < t0:
            raise ExeError("BSS section [0x%08X, 0x%08X) begins before code [0x%08X, 0x%08X)"
                           % (exe.b_addr, exe.b_addr + exe.b_size, exe.t_addr, exe.t_addr + exe.t_size))
        if b0 < t1 and any(exe.program[b0 - t0:]):
            raise ExeError("BSS section [0x%08X, 0x%08X) overlaps non-zero code/data [0x%08X, 0x%08X)"
                           % (exe.b_addr, exe.b_addr + exe.b_size, exe.t_addr, exe.t_addr + exe.t_size))
        del b1
    return exe


def parse_file(path):
    try:
        with open(path, "rb") as f:
            data = f.read()
    except OSError:
        raise ExeError("Failed to open file: %s" % path)
    if len(data) < MIN_SIZE:
        raise ExeError("File too small: %d bytes (minimum %d bytes)" % (len(data), MIN_SIZE))
    return parse(data)
