#!/usr/bin/env python3
"""Independent model of the console GPU's own drawing rules (rasterisation
order, 12-bit interpolation, dither, texture and palette caches) for GP0
command streams. Usage: source_model.py VRAM_IN.bin STREAM.bin...

Each STREAM.bin holds little-endian u32 GP0 words and is drawn from VRAM_IN
(1024x512 u16); the VRAM after it is written to STREAM.bin.out and the VRAM
words each triangle and rectangle fetched for texturing to STREAM.bin.fetch;
STREAM.bin.rows lists, for each zero word (a no-op), the VRAM rows written
since the previous one, a line each."""
import array
import struct
import sys

DITHER = [-4, 0, -3, 1, 2, -2, 3, -1, -3, 1, -4, 0, 3, -1, 2, -2]


def sext11(v):
    v &= 0x7FF
    return v - 0x800 if v & 0x400 else v


def trunc_div(n, d):
    q = abs(n) // abs(d)
    return q if (n >= 0) == (d > 0) else -q


def ceil_div(n, d):
    return -((-n) // d) if d > 0 else -((n) // (-d))


class Gpu:
    def __init__(self, vram):
        self.vram = vram
        self.lines = [[0, [0, 0, 0, 0], 0] for _ in range(256)]
        self.palette = [0] * 256
        self.pal_key = 0
        self.pal_size = 0
        self.pal_valid = 0
        self.page_ctl = 0
        self.mode = 0  # E1h bits 0-13
        self.window = 0
        self.clip = [0, 0, 1023, 511]
        self.offset = [0, 0]
        self.mask_set = 0
        self.mask_check = 0
        self.semi_on = 0
        self.fetched = 0
        self.fetch_log = []  # words fetched by each triangle and rectangle
        self.rows = set()  # rows written since the last no-op word
        self.row_log = []

    # texture cache control
    def control(self, op, value):
        page = value & 0x19F
        if op == 5:
            cur = self.page_ctl
            if (page & 0x1F) != (cur & 0x1F) or (page != cur and not ((page & 0x180) and (cur & 0x180))):
                op = 3
            else:
                self.page_ctl = page
                return
        if op == 3:
            if page != self.page_ctl:
                for l in self.lines:
                    l[2] = 0
                self.page_ctl = page
            return
        for l in self.lines:
            l[2] = 0
        if op in (0, 1, 4):
            self.pal_valid = 0
        if op == 0:
            self.palette = [0] * 256
            self.page_ctl = 0
        if op == 4:
            self.page_ctl = page

    def load_palette(self, tex, depth):
        if not tex['load'] or depth >= 2:
            return 0
        n = 16 if depth == 0 else 256
        key = tex['pal'] & 0x7FFF
        if self.pal_valid and self.pal_key == key and self.pal_size == n:
            return 0
        row = (tex['pal'] >> 6) & 511
        for i in range(n):
            self.palette[i] = self.vram[row * 1024 + (((tex['pal'] & 63) * 16 + i) & 1023)]
        self.pal_key, self.pal_size, self.pal_valid = key, n, 1
        return n

    def texel(self, tex, depth, u, v):
        w = tex['window']
        page = tex['page']
        u &= 255
        v &= 255
        mx, my = (w & 31) * 8, ((w >> 5) & 31) * 8
        ox, oy = ((w >> 10) & 31) * 8, ((w >> 15) & 31) * 8
        u = (u & ~mx) | (ox & mx)
        v = (v & ~my) | (oy & my)
        if depth == 0:
            line = ((v << 2) & 255) | ((u >> 4) & 3)
        elif depth == 1:
            line = ((v << 3) & 255) | ((u >> 3) & 7)
        else:
            line = ((v << 3) & 255) | ((u >> 2) & 7)
        c = u >> (2 - depth)
        tag = (((page & 15) * 64 + c) & 0x3FC) | ((((page & 16) * 16 + v) << 10) & 0x7FC00)
        L = self.lines[line]
        if not L[2] or L[0] != tag:
            L[1] = list(self.vram[tag:tag + 4])
            L[0] = tag
            L[2] = 1
            self.fetched += 4
        word = L[1][c & 3]
        if depth == 2:
            return word
        if depth == 0:
            return self.palette[(word >> ((u & 3) * 4)) & 15]
        return self.palette[(word >> ((u & 1) * 8)) & 255]

    @staticmethod
    def blend(b, f, mode):
        out = 0
        for sh in (0, 5, 10):
            bc, fc = (b >> sh) & 31, (f >> sh) & 31
            if mode == 0:
                c = (bc + fc) >> 1
            elif mode == 1:
                c = min(31, bc + fc)
            elif mode == 2:
                c = max(0, bc - fc)
            else:
                c = min(31, bc + (fc >> 2))
            out |= c << sh
        return out

    def put(self, tex, depth, dither, x, y, r, g, b, u, v):
        idx = (y & 511) * 1024 + x
        if idx < 0 or idx > 0x7FFFF:
            return False
        d = DITHER[(y & 3) * 4 + (x & 3)] if dither else 0
        clamp = lambda c: max(0, min(255, c)) >> 3
        texel = 0
        if tex is not None:
            texel = self.texel(tex, depth, u, v)
            if texel == 0:
                return False
            if tex['raw']:
                col = texel
            else:
                col = (clamp(((texel & 31) * r >> 4) + d) | (clamp((((texel >> 5) & 31) * g >> 4) + d) << 5)
                       | (clamp((((texel >> 10) & 31) * b >> 4) + d) << 10) | (texel & 0x8000))
        else:
            col = clamp(r + d) | (clamp(g + d) << 5) | (clamp(b + d) << 10)
        old = self.vram[idx]
        if self.mask_check and old & 0x8000:
            return False
        if self.semi_on and (tex is None or texel & 0x8000):
            col = self.blend(old, col, (self.mode >> 5) & 3) | ((texel & 0x8000) if tex is not None else 0)
        if self.mask_set:
            col |= 0x8000
        self.vram[idx] = col
        self.rows.add(y & 511)
        return True

    def triangle(self, xs, ys, cols, gouraud, tex):
        depth = 0
        if tex is not None:
            depth = min((tex['page'] >> 7) & 3, 2)
            self.fetched += self.load_palette(tex, depth)
        dither = bool(self.mode & 0x200) and (gouraud or tex is not None)
        x0, x1, x2 = xs
        y0, y1, y2 = ys
        if x2 < min(x0, x1):
            L = 2
        elif x0 < x1:
            L = 0
        else:
            L = 2 if x2 == x1 else 1
        if max(xs) - min(xs) > 1023 or max(ys) - min(ys) > 511:
            return
        A = (x1 - x0) * (y2 - y0) - (x2 - x0) * (y1 - y0)
        if A == 0:
            return
        chans = []
        for k in range(3):
            chans.append([cols[k] & 255, (cols[k] >> 8) & 255, (cols[k] >> 16) & 255,
                          tex['uv'][k] & 255 if tex else 0, (tex['uv'][k] >> 8) & 255 if tex else 0])
        grads = []
        for c in range(5):
            base = (chans[L][c] << 12) | 0x800
            varies = (tex is not None) if c >= 3 else gouraud
            if not varies:
                grads.append((base, 0, 0))
                continue
            d1, d2 = chans[1][c] - chans[0][c], chans[2][c] - chans[0][c]
            gx = trunc_div(((y2 - y0) * d1 - (y1 - y0) * d2) << 12, A)
            gy = trunc_div(((x1 - x0) * d2 - d1 * (x2 - x0)) << 12, A)
            grads.append((base, gx, gy))
        cx1, cy1, cx2, cy2 = self.clip

        def row(y):
            cr = []
            for a, b in ((0, 1), (1, 2), (2, 0)):
                ya, yb = ys[a], ys[b]
                if min(ya, yb) <= y < max(ya, yb):
                    xa, xb = xs[a], xs[b]
                    cr.append(ceil_div(xa * (yb - ya) + (xb - xa) * (y - ya), yb - ya))
            assert len(cr) == 2
            start = sext11(min(cr))
            for x in range(max(start, cx1), min(start + abs(cr[0] - cr[1]), cx2 + 1)):
                v = [((g[0] + g[1] * (x - xs[L]) + g[2] * (y - ys[L])) >> 12) & 255 for g in grads]
                self.put(tex, depth, dither, x, sext11(y), v[0], v[1], v[2], v[3], v[4])

        y = ys[L]
        while y < max(ys):
            s = sext11(y)
            if s > cy2:
                break
            if s >= cy1:
                row(y)
            y += 1
        y = ys[L] - 1
        while y >= min(ys):
            s = sext11(y)
            if s < cy1:
                break
            if s <= cy2:
                row(y)
            y -= 1

    def polygon(self, w):
        op = w[0] >> 24
        gouraud, quad, textured = bool(op & 0x10), bool(op & 8), bool(op & 4)
        s = 1 + textured + gouraud
        if textured:
            attr = w[4 + gouraud] >> 16
            self.control(5, attr)
            self.mode = (self.mode & ~0x1FF) | (attr & 0x1FF)
        self.semi_on = (w[0] >> 25) & 1
        for variant in ((0, 1, 2), (1, 2, 3)) if quad else ((0, 1, 2),):
            xs, ys, cols, uvs = [], [], [], []
            for k in variant:
                vw = w[1 + k * s]
                xs.append(sext11(vw) + self.offset[0])
                ys.append(sext11(vw >> 16) + self.offset[1])
                cols.append((w[k * s] if gouraud and k > 0 else w[0]) & 0xFFFFFF)
                if textured:
                    uvs.append(w[2 + k * s] & 0xFFFF)
            tex = None
            if textured:
                tex = {'uv': uvs, 'window': self.window, 'page': self.mode & 0x1FF, 'pal': w[2] >> 16,
                       'raw': (w[0] >> 24) & 1, 'load': variant[0] == 0}
            before = self.fetched
            self.triangle(xs, ys, cols, gouraud, tex)
            self.fetch_log.append(self.fetched - before)

    def line(self, w):
        op = w[0] >> 24
        shaded = bool(op & 0x10)
        self.semi_on = (op >> 1) & 1
        end = w[3] if shaded else w[2]
        c0, c1 = w[0] & 0xFFFFFF, (w[2] & 0xFFFFFF) if shaded else w[0] & 0xFFFFFF
        x0, y0 = sext11(w[1]) + self.offset[0], sext11(w[1] >> 16) + self.offset[1]
        x1, y1 = sext11(end) + self.offset[0], sext11(end >> 16) + self.offset[1]
        dx, dy = x1 - x0, y1 - y0
        if abs(dx) > 1023 or abs(dy) > 511:
            return
        K = max(abs(dx), abs(dy))
        if dx <= 0 and K > 0:
            x0, y0, x1, y1, c0, c1 = x1, y1, x0, y0, c1, c0
            dx, dy = -dx, -dy
        cx1, cy1, cx2, cy2 = self.clip
        for i in range(K + 1):
            ox = (2 * abs(dx) * i + K - 1) // (2 * K) if K else 0
            oy = (2 * abs(dy) * i + K) // (2 * K) if K else 0
            x = (x0 + ox) & 0x7FF
            y = (y0 + (-oy if dy < 0 else oy)) & 0x7FF
            if not (cx1 <= x <= cx2 and cy1 <= y <= cy2):
                continue
            ch = []
            for sh in (0, 8, 16):
                a, z = (c0 >> sh) & 255, (c1 >> sh) & 255
                step = trunc_div((z - a) << 12, K) if K else 0
                ch.append((((a << 12) + 0x800 + i * step) >> 12) & 255)
            self.put(None, 0, bool(self.mode & 0x200), x, y, ch[0], ch[1], ch[2], 0, 0)

    def rect(self, w):
        op = w[0] >> 24
        textured = bool(op & 4)
        size = (op >> 3) & 3
        if size == 0:
            sw = w[3 if textured else 2]
            width, height = sw & 0x3FF, (sw >> 16) & 0x1FF
        else:
            width = height = (1, 8, 16)[size - 1]
        self.semi_on = (op >> 1) & 1
        x0, y0 = sext11(w[1]) + self.offset[0], sext11(w[1] >> 16) + self.offset[1]
        tex, depth, ua, va = None, 0, 0, 0
        before = self.fetched
        if textured:
            tex = {'window': self.window, 'page': self.mode & 0x1FF, 'pal': w[2] >> 16, 'raw': op & 1, 'load': 1}
            depth = min((tex['page'] >> 7) & 3, 2)
            self.fetched += self.load_palette(tex, depth)
            ua, va = w[2] & 255, (w[2] >> 8) & 255
        r, g, b = w[0] & 255, (w[0] >> 8) & 255, (w[0] >> 16) & 255
        cx1, cy1, cx2, cy2 = self.clip
        for y in range(max(cy1, y0), min(cy2, y0 + height - 1) + 1):
            dyr = y - y0
            v = ((va - dyr) if self.mode & 0x2000 else (va + dyr)) & 255
            for x in range(max(cx1, x0), min(cx2, x0 + width - 1) + 1):
                dxc = x - x0
                u = (((ua | 1) - dxc) if self.mode & 0x1000 else (ua + dxc)) & 255
                self.put(tex, depth, False, x, y, r, g, b, u, v)
        self.fetch_log.append(self.fetched - before)

    def fill(self, w):
        c = w[0]
        c15 = ((c >> 3) & 31) | (((c >> 11) & 31) << 5) | (((c >> 19) & 31) << 10)
        x0, y0 = w[1] & 0x3F0, (w[1] >> 16) & 0x1FF
        width, height = ((w[2] & 0x3FF) + 15) & ~15, (w[2] >> 16) & 0x1FF
        for k in range(height):
            for i in range(width):
                self.vram[((y0 + k) & 511) * 1024 + ((x0 + i) & 1023)] = c15
            if width:
                self.rows.add((y0 + k) & 511)

    def copy(self, w):
        self.control(2, 0)
        sx, sy = w[1] & 0x3FF, (w[1] >> 16) & 0x1FF
        dx, dy = w[2] & 0x3FF, (w[2] >> 16) & 0x1FF
        width, height = (w[3] & 0x3FF) or 1024, ((w[3] >> 16) & 0x1FF) or 512
        for k in range(height):
            self.rows.add((dy + k) & 511)
            for at in range(0, width, 128):
                n = min(128, width - at)
                chunk = [self.vram[((sy + k) & 511) * 1024 + ((sx + at + i) & 1023)] for i in range(n)]
                for i in range(n):
                    idx = ((dy + k) & 511) * 1024 + ((dx + at + i) & 1023)
                    if self.mask_check and self.vram[idx] & 0x8000:
                        continue
                    self.vram[idx] = chunk[i] | (0x8000 if self.mask_set else 0)


SIZES = {0x01: 1, 0x02: 3, 0x80: 4, 0xA0: 3, 0xE1: 1, 0xE2: 1, 0xE3: 1, 0xE4: 1, 0xE5: 1, 0xE6: 1, 0x00: 1}


def size_of(op):
    if 0x20 <= op < 0x40:
        n = 4 if op & 8 else 3
        return 1 + n * (1 + bool(op & 4) + bool(op & 0x10)) - bool(op & 0x10)
    if 0x40 <= op < 0x60:
        return 4 if op & 0x10 else 3
    if 0x60 <= op < 0x80:
        return 2 + bool(op & 4) + ((op >> 3) & 3 == 0)
    return SIZES[op]


def polyline(words, i, gpu):
    """Draws a polyline as two-point lines; returns the index after its terminator."""
    cmd = words[i]
    shaded = bool((cmd >> 24) & 0x10)
    line_op = (cmd & ~0x08000000) & 0xFF000000
    colour = cmd & 0xFFFFFF
    i += 1
    verts = 0
    prev = None
    while i < len(words):
        w = words[i]
        end = (w & 0xF000F000) == 0x50005000
        if shaded and verts > 0:
            if end and verts >= 2:
                return i + 1
            next_colour = w & 0xFFFFFF
            i += 1
            w = words[i]
        elif end and verts >= 2:
            return i + 1
        if prev is not None:
            if shaded:
                gpu.line([line_op | colour, prev, next_colour, w])
                colour = next_colour
            else:
                gpu.line([line_op | colour, prev, w])
        prev = w
        verts += 1
        i += 1
    return i


def run(words, gpu):
    i = 0
    while i < len(words):
        op = words[i] >> 24
        if 0x48 <= op < 0x60 and op & 8:
            i = polyline(words, i, gpu)
            continue
        n = size_of(op)
        w = words[i:i + n]
        i += n
        if w[0] == 0:
            gpu.row_log.append(sorted(gpu.rows))
            gpu.rows = set()
        elif op == 0x01:
            gpu.control(1, 0)
        elif op == 0x02:
            gpu.fill(w)
        elif 0x20 <= op < 0x40:
            gpu.polygon(w)
        elif 0x40 <= op < 0x60:
            gpu.line(w)
        elif 0x60 <= op < 0x80:
            gpu.rect(w)
        elif op == 0x80:
            gpu.copy(w)
        elif op == 0xA0:
            gpu.control(2, 0)
            x, y = w[1] & 0x3FF, (w[1] >> 16) & 0x1FF
            width, height = (w[2] & 0x3FF) or 1024, ((w[2] >> 16) & 0x1FF) or 512
            count = (width * height + 1) // 2
            data = words[i:i + count]
            i += count
            px = []
            for d in data:
                px += [d & 0xFFFF, d >> 16]
            for k in range(width * height):
                gpu.rows.add((y + k // width) & 511)
                idx = ((y + k // width) & 511) * 1024 + ((x + k % width) & 1023)
                # Uploads keep masked pixels too, like copies.
                if gpu.mask_check and gpu.vram[idx] & 0x8000:
                    continue
                gpu.vram[idx] = px[k] | (0x8000 if gpu.mask_set else 0)
        elif op == 0xE1:
            gpu.control(3, w[0])
            gpu.mode = w[0] & 0x3FFF
        elif op == 0xE2:
            gpu.window = w[0] & 0xFFFFF
        elif op == 0xE3:
            gpu.clip[0], gpu.clip[1] = w[0] & 0x3FF, min((w[0] >> 10) & 0x3FF, 511)
        elif op == 0xE4:
            gpu.clip[2], gpu.clip[3] = w[0] & 0x3FF, min((w[0] >> 10) & 0x3FF, 511)
        elif op == 0xE5:
            gpu.offset = [sext11(w[0]), sext11(w[0] >> 11)]
        elif op == 0xE6:
            gpu.mask_set, gpu.mask_check = w[0] & 1, (w[0] >> 1) & 1


def main():
    vin = sys.argv[1]
    for stream in sys.argv[2:]:
        data = open(stream, 'rb').read()
        words = list(struct.unpack('<%dI' % (len(data) // 4), data))
        vram = array.array('H')
        with open(vin, 'rb') as f:
            vram.fromfile(f, 1024 * 512)
        gpu = Gpu(vram)
        gpu.control(0, 0)
        run(words, gpu)
        with open(stream + '.out', 'wb') as f:
            vram.tofile(f)
        with open(stream + '.fetch', 'w') as f:
            f.write(' '.join(str(n) for n in gpu.fetch_log))
        with open(stream + '.rows', 'w') as f:
            f.write('\n'.join(' '.join(str(r) for r in rows) for rows in gpu.row_log) + '\n')


if __name__ == '__main__':
    main()
