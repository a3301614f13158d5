#!/usr/bin/env python3
"""Independent writers and readers for the launcher tests: IPS and BPS patch
writers, a CRC-32 printer and a memory-card image checker."""
import struct
import sys
import zlib


def vlq(n):
    out = bytearray()
    while True:
        x = n & 0x7F
        n >>= 7
        if n == 0:
            out.append(0x80 | x)
            return bytes(out)
        out.append(x)
        n -= 1


def write_ips(src, dst, out, ips32=False):
    a = open(src, 'rb').read()
    b = open(dst, 'rb').read()
    width = 4 if ips32 else 3
    patch = bytearray(b'IPS32' if ips32 else b'PATCH')
    i = 0
    while i < len(b):
        if i < len(a) and a[i] == b[i]:
            i += 1
            continue
        j = i
        while j < len(b) and j - i < 0xFFFF and not (j < len(a) and a[j] == b[j]):
            j += 1
        chunk = b[i:j]
        if len(chunk) >= 8 and chunk == bytes([chunk[0]]) * len(chunk):
            patch += i.to_bytes(width, 'big') + b'\0\0' + len(chunk).to_bytes(2, 'big') + chunk[:1]
        else:
            patch += i.to_bytes(width, 'big') + len(chunk).to_bytes(2, 'big') + chunk
        i = j
    patch += b'EEOF' if ips32 else b'EOF'
    open(out, 'wb').write(patch)


def write_bps(src, dst, out):
    a = open(src, 'rb').read()
    b = open(dst, 'rb').read()
    p = bytearray(b'BPS1') + vlq(len(a)) + vlq(len(b)) + vlq(0)
    i = 0
    target_cursor = 0
    while i < len(b):
        # A run of one byte repeated becomes a target copy of the byte just written.
        if i >= 1 and i + 4 <= len(b) and b[i:i + 4] == bytes([b[i - 1]]) * 4:
            j = i
            while j < len(b) and b[j] == b[i - 1]:
                j += 1
            offset = (i - 1) - target_cursor
            p += vlq(((j - i - 1) << 2) | 3) + vlq((abs(offset) << 1) | (1 if offset < 0 else 0))
            target_cursor = (i - 1) + (j - i)
            i = j
        elif i < len(a) and a[i] == b[i]:
            j = i
            while j < len(b) and j < len(a) and a[j] == b[j]:
                j += 1
            p += vlq(((j - i - 1) << 2) | 0)
            i = j
        else:
            j = i
            while j < len(b) and not (j < len(a) and a[j] == b[j]):
                j += 1
            p += vlq(((j - i - 1) << 2) | 1) + b[i:j]
            i = j
    p += struct.pack('<II', zlib.crc32(a), zlib.crc32(b))
    p += struct.pack('<I', zlib.crc32(bytes(p)))
    open(out, 'wb').write(p)


def check_card(path):
    d = open(path, 'rb').read()
    assert len(d) == 131072, len(d)

    def frame(n):
        return d[n * 128:(n + 1) * 128]

    def xor(f):
        x = 0
        for c in f[:127]:
            x ^= c
        return x

    f0 = frame(0)
    assert f0[:2] == b'MC' and f0[2:127] == bytes(125) and f0[127] == xor(f0) == 0x0E
    free = 0
    for n in range(1, 16):
        f = frame(n)
        state, = struct.unpack('<I', f[:4])
        assert f[127] == xor(f) == 0xA0
        assert f[8:10] == b'\xff\xff'
        free += state == 0xA0
    for n in range(16, 36):
        f = frame(n)
        assert f[:4] == b'\xff' * 4 and f[127] == xor(f)
    assert all(frame(n) == bytes(128) for n in range(36, 63))
    assert frame(63) == f0
    assert d[8192:] == b'\xff' * (131072 - 8192)
    print('free', free)


if __name__ == '__main__':
    cmd = sys.argv[1]
    if cmd == 'crc32':
        for name in sys.argv[2:]:
            print('%08x' % zlib.crc32(open(name, 'rb').read()))
    elif cmd == 'all':
        src, dst, folder = sys.argv[2:5]
        write_ips(src, dst, folder + '/ips')
        write_ips(src, dst, folder + '/ips32', ips32=True)
        write_bps(src, dst, folder + '/bps')
    elif cmd == 'ips':
        write_ips(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == 'ips32':
        write_ips(sys.argv[2], sys.argv[3], sys.argv[4], ips32=True)
    elif cmd == 'bps':
        write_bps(sys.argv[2], sys.argv[3], sys.argv[4])
    elif cmd == 'card':
        check_card(sys.argv[2])
