#!/usr/bin/env python3
"""Draws the launcher's pictures: box art, pad pictures, brand mark, verdict
icons, memory card and the flag sheet.

Usage: make_launcher_art.py OUT_DIR

Everything is drawn here from plain shapes (no source images): each picture is
rendered at three times its size and box-filtered down, so edges are smooth.
TGA files are 32-bit with alpha, top row first; the flag sheet is a PNG.
"""
import math
import os
import struct
import sys
import zlib

SS = 3  # supersampling factor


class Canvas:
    def __init__(self, w, h, bg=(0, 0, 0, 0)):
        self.w, self.h = w, h
        self.W, self.H = w * SS, h * SS
        self.px = [list(bg) for _ in range(self.W * self.H)]

    def blend(self, i, c):
        a = c[3] / 255.0
        if a <= 0:
            return
        d = self.px[i]
        da = d[3] / 255.0
        oa = a + da * (1 - a)
        for k in range(3):
            d[k] = (c[k] * a + d[k] * da * (1 - a)) / oa if oa > 0 else 0
        d[3] = oa * 255.0

    def shape(self, inside, bbox, colour):
        """Fills the points (in output-pixel units) for which inside(x, y) holds."""
        x0, y0, x1, y1 = bbox
        X0, Y0 = max(0, int(x0 * SS)), max(0, int(y0 * SS))
        X1, Y1 = min(self.W, int(math.ceil(x1 * SS)) + 1), min(self.H, int(math.ceil(y1 * SS)) + 1)
        for Y in range(Y0, Y1):
            y = (Y + 0.5) / SS
            row = Y * self.W
            for X in range(X0, X1):
                x = (X + 0.5) / SS
                if inside(x, y):
                    c = colour(x, y) if callable(colour) else colour
                    self.blend(row + X, c)

    def rect(self, x0, y0, x1, y1, colour, r=0.0):
        def inside(x, y):
            if r <= 0:
                return x0 <= x < x1 and y0 <= y < y1
            cx = min(max(x, x0 + r), x1 - r)
            cy = min(max(y, y0 + r), y1 - r)
            return (x - cx) ** 2 + (y - cy) ** 2 <= r * r and x0 <= x <= x1 and y0 <= y <= y1
        self.shape(inside, (x0, y0, x1, y1), colour)

    def circle(self, cx, cy, r, colour, ring=0.0):
        def inside(x, y):
            d = (x - cx) ** 2 + (y - cy) ** 2
            return d <= r * r and (ring <= 0 or d >= (r - ring) ** 2)
        self.shape(inside, (cx - r, cy - r, cx + r, cy + r), colour)

    def ellipse(self, cx, cy, rx, ry, colour):
        self.shape(lambda x, y: ((x - cx) / rx) ** 2 + ((y - cy) / ry) ** 2 <= 1,
                   (cx - rx, cy - ry, cx + rx, cy + ry), colour)

    def polygon(self, pts, colour):
        xs = [p[0] for p in pts]
        ys = [p[1] for p in pts]

        def inside(x, y):
            n, c = len(pts), False
            j = n - 1
            for i in range(n):
                xi, yi = pts[i]
                xj, yj = pts[j]
                if (yi > y) != (yj > y) and x < (xj - xi) * (y - yi) / (yj - yi) + xi:
                    c = not c
                j = i
            return c
        self.shape(inside, (min(xs), min(ys), max(xs), max(ys)), colour)

    def line(self, ax, ay, bx, by, width, colour):
        def inside(x, y):
            dx, dy = bx - ax, by - ay
            t = max(0.0, min(1.0, ((x - ax) * dx + (y - ay) * dy) / (dx * dx + dy * dy)))
            px, py = ax + t * dx, ay + t * dy
            return (x - px) ** 2 + (y - py) ** 2 <= (width / 2) ** 2
        pad = width
        self.shape(inside, (min(ax, bx) - pad, min(ay, by) - pad, max(ax, bx) + pad, max(ay, by) + pad), colour)

    def pixels(self):
        """The picture at its own size: RGBA bytes, top row first."""
        out = bytearray(self.w * self.h * 4)
        n = SS * SS
        for y in range(self.h):
            for x in range(self.w):
                r = g = b = a = 0.0
                for sy in range(SS):
                    row = (y * SS + sy) * self.W + x * SS
                    for sx in range(SS):
                        p = self.px[row + sx]
                        al = p[3]
                        r += p[0] * al
                        g += p[1] * al
                        b += p[2] * al
                        a += al
                o = (y * self.w + x) * 4
                if a > 0:
                    out[o] = min(255, int(r / a + 0.5))
                    out[o + 1] = min(255, int(g / a + 0.5))
                    out[o + 2] = min(255, int(b / a + 0.5))
                out[o + 3] = min(255, int(a / n + 0.5))
        return bytes(out)


def write_tga(path, c):
    px = c.pixels()
    bgra = bytearray(len(px))
    bgra[0::4], bgra[1::4], bgra[2::4], bgra[3::4] = px[2::4], px[1::4], px[0::4], px[3::4]
    header = struct.pack("<BBBHHBHHHHBB", 0, 0, 2, 0, 0, 0, 0, 0, c.w, c.h, 32, 0x28)
    with open(path, "wb") as f:
        f.write(header + bytes(bgra))


def write_png(path, c):
    px = c.pixels()
    raw = b"".join(b"\0" + px[y * c.w * 4:(y + 1) * c.w * 4] for y in range(c.h))

    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)
    png = b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", c.w, c.h, 8, 6, 0, 0, 0))
    png += chunk(b"IDAT", zlib.compress(raw, 9)) + chunk(b"IEND", b"")
    with open(path, "wb") as f:
        f.write(png)


# A 5x7 block font for the few words the pictures carry.
FONT = {
    "A": ["01110", "10001", "10001", "11111", "10001", "10001", "10001"],
    "B": ["11110", "10001", "10001", "11110", "10001", "10001", "11110"],
    "E": ["11111", "10000", "10000", "11110", "10000", "10000", "11111"],
    "F": ["11111", "10000", "10000", "11110", "10000", "10000", "10000"],
    "I": ["01110", "00100", "00100", "00100", "00100", "00100", "01110"],
    "L": ["10000", "10000", "10000", "10000", "10000", "10000", "11111"],
    "N": ["10001", "11001", "10101", "10011", "10001", "10001", "10001"],
    "R": ["11110", "10001", "10001", "11110", "10100", "10010", "10001"],
    "2": ["01110", "10001", "00001", "00110", "01000", "10000", "11111"],
    " ": ["00000"] * 7,
}


def text(c, s, x, y, cell, colour):
    for ch in s:
        rows = FONT[ch]
        for j, row in enumerate(rows):
            for i, bit in enumerate(row):
                if bit == "1":
                    c.rect(x + i * cell, y + j * cell, x + (i + 1) * cell, y + (j + 1) * cell, colour)
        x += 6 * cell


def text_width(s, cell):
    return len(s) * 6 * cell - cell


def boxart():
    w, h = 240, 300
    c = Canvas(w, h)
    top, bottom = (14, 38, 72), (8, 96, 128)

    def sky(x, y):
        t = y / h
        return tuple(int(top[k] + (bottom[k] - top[k]) * t) for k in range(3)) + (255,)
    c.rect(0, 0, w, h, sky, r=10)
    c.circle(170, 92, 34, (250, 214, 150, 255))
    # Three bands of sea, each a sine crest.
    for n, (base, amp, col) in enumerate([(178, 7, (20, 120, 160, 255)), (206, 9, (16, 86, 130, 255)),
                                          (236, 11, (10, 56, 96, 255))]):
        def sea(x, y, base=base, amp=amp, n=n):
            return y >= base + amp * math.sin(x / (18 + 6 * n) + n) and y <= h - 2
        c.shape(sea, (0, base - amp, w, h), col)
    # A lighthouse on a rock.
    c.polygon([(40, 250), (96, 250), (84, 226), (52, 226)], (40, 44, 52, 255))
    c.polygon([(58, 226), (78, 226), (74, 150), (62, 150)], (236, 236, 228, 255))
    for yy in (170, 196):
        c.polygon([(60 - (yy - 150) * 0.05, yy), (76 + (yy - 150) * 0.05, yy),
                   (76 + (yy + 10 - 150) * 0.05, yy + 10), (60 - (yy + 10 - 150) * 0.05, yy + 10)], (196, 48, 48, 255))
    c.rect(60, 138, 76, 150, (250, 214, 150, 255))
    c.polygon([(56, 138), (80, 138), (68, 124)], (196, 48, 48, 255))
    c.polygon([(76, 144), (150, 128), (150, 160)], (250, 230, 170, 90))
    title = "BRINEFALL 2"
    cell = 3.0
    text(c, title, (w - text_width(title, cell)) / 2, 28, cell, (240, 244, 250, 255))
    return c


def pad(analog, digital_label=False):
    w, h = 360, 220
    c = Canvas(w, h)
    body, edge, dark = (206, 208, 214, 255), (150, 152, 160, 255), (70, 72, 80, 255)
    # Grips, then the bridge between them.
    for cx in (92, 268):
        c.ellipse(cx, 128, 74, 84, edge)
        c.ellipse(cx, 124, 70, 80, body)
    c.rect(92, 56, 268, 156, body, r=30)
    c.rect(70, 30, 130, 52, edge, r=8)
    c.rect(230, 30, 290, 52, edge, r=8)
    # D-pad.
    for (x0, y0, x1, y1) in [(80, 78, 104, 102), (80, 126, 104, 150), (56, 102, 80, 126), (104, 102, 128, 126)]:
        c.rect(x0, y0, x1, y1, dark, r=4)
    c.rect(80, 100, 104, 128, dark)
    # Face buttons: triangle, circle, cross, square.
    for (cx, cy, sym) in [(268, 84, "t"), (294, 112, "o"), (268, 140, "x"), (242, 112, "s")]:
        c.circle(cx, cy, 14, dark)
        if sym == "t":
            c.polygon([(cx, cy - 8), (cx + 8, cy + 6), (cx - 8, cy + 6)], (60, 200, 160, 255))
            c.polygon([(cx, cy - 4), (cx + 4.5, cy + 3.5), (cx - 4.5, cy + 3.5)], dark)
        elif sym == "o":
            c.circle(cx, cy, 8, (230, 80, 90, 255), ring=2.6)
        elif sym == "x":
            c.line(cx - 6, cy - 6, cx + 6, cy + 6, 2.6, (110, 150, 240, 255))
            c.line(cx - 6, cy + 6, cx + 6, cy - 6, 2.6, (110, 150, 240, 255))
        else:
            c.rect(cx - 6, cy - 6, cx + 6, cy + 6, (230, 130, 200, 255))
            c.rect(cx - 3.6, cy - 3.6, cx + 3.6, cy + 3.6, dark)
    # Select and start.
    c.rect(150, 106, 172, 114, dark, r=4)
    c.polygon([(190, 104), (206, 110), (190, 116)], dark)
    if analog:
        for cx in (142, 218):
            c.circle(cx, 158, 22, edge)
            c.circle(cx, 158, 17, (58, 60, 66, 255))
            c.circle(cx, 158, 11, (84, 86, 94, 255))
        c.circle(180, 138, 5, (220, 50, 50, 255))
    elif digital_label:
        c.circle(180, 138, 5, (110, 112, 120, 255))
    return c


def brand(colour_a, colour_b):
    w, h = 96, 96
    c = Canvas(w, h)
    c.polygon([(48, 6), (90, 48), (48, 90), (6, 48)], colour_a)
    c.polygon([(48, 22), (74, 48), (48, 74), (22, 48)], (12, 18, 30, 255))
    c.polygon([(48, 34), (62, 48), (48, 62), (34, 48)], colour_b)
    return c


def verdict(kind):
    s = 48
    c = Canvas(s, s)
    colours = {"ok": (70, 227, 155, 255), "warn": (244, 190, 70, 255), "bad": (240, 86, 86, 255),
               "none": (120, 130, 150, 255)}
    col = colours[kind]
    c.circle(24, 24, 22, col, ring=3.2)
    if kind == "ok":
        c.line(14, 25, 21, 32, 4, col)
        c.line(21, 32, 34, 16, 4, col)
    elif kind == "warn":
        c.line(24, 12, 24, 27, 4.4, col)
        c.circle(24, 34, 2.6, col)
    elif kind == "bad":
        c.line(16, 16, 32, 32, 4, col)
        c.line(16, 32, 32, 16, 4, col)
    else:
        c.line(15, 24, 33, 24, 4, col)
    return c


def memcard():
    w, h = 96, 120
    c = Canvas(w, h)
    shell, label = (64, 70, 84, 255), (214, 218, 226, 255)
    c.polygon([(6, 6), (90, 6), (90, 114), (22, 114), (6, 98)], (40, 44, 56, 255))
    c.polygon([(9, 9), (87, 9), (87, 111), (24, 111), (9, 96)], shell)
    c.rect(18, 18, 78, 62, label, r=5)
    c.rect(24, 26, 72, 32, (90, 110, 160, 255))
    c.rect(24, 38, 60, 42, (150, 156, 168, 255))
    c.rect(24, 48, 66, 52, (150, 156, 168, 255))
    for i in range(8):
        c.rect(26 + i * 7.5, 98, 31 + i * 7.5, 111, (196, 168, 80, 255))
    return c


# The flag sheet: 26 x 26 cells, row = first letter of the region code,
# column = second. Only the drawn cells hold a flag.
FLAG_W, FLAG_H = 24, 16


def flags():
    c = Canvas(26 * FLAG_W, 26 * FLAG_H)

    def cell(code):
        return (ord(code[0]) - 65) * FLAG_H, (ord(code[1]) - 65) * FLAG_W

    def bands(code, cols, vertical):
        y, x = cell(code)
        n = len(cols)
        for i, col in enumerate(cols):
            if vertical:
                c.rect(x + i * FLAG_W / n, y + 1, x + (i + 1) * FLAG_W / n, y + FLAG_H - 1, col)
            else:
                c.rect(x, y + 1 + i * (FLAG_H - 2) / n, x + FLAG_W, y + 1 + (i + 1) * (FLAG_H - 2) / n, col)
        return x, y

    red, white, blue = (206, 32, 40, 255), (245, 245, 245, 255), (0, 56, 150, 255)
    yellow, green, black = (255, 206, 0, 255), (0, 140, 69, 255), (20, 20, 20, 255)
    bands("FR", [blue, white, red], True)
    bands("IT", [green, white, red], True)
    bands("DE", [black, red, yellow], False)
    bands("NL", [red, white, blue], False)
    bands("RU", [white, blue, red], False)
    x, y = bands("ES", [red, yellow, yellow, red], False)
    x, y = bands("JP", [white], False)
    c.circle(x + FLAG_W / 2, y + FLAG_H / 2, 4, red)
    x, y = bands("SE", [blue], False)
    c.rect(x + 7, y + 1, x + 10, y + FLAG_H - 1, yellow)
    c.rect(x, y + 6.5, x + FLAG_W, y + 9.5, yellow)
    x, y = bands("US", [red, white] * 3 + [red], False)
    c.rect(x, y + 1, x + 10, y + 8, blue)
    x, y = bands("GB", [blue], False)
    c.line(x, y + 1, x + FLAG_W, y + FLAG_H - 1, 3, white)
    c.line(x, y + FLAG_H - 1, x + FLAG_W, y + 1, 3, white)
    c.rect(x + 10, y + 1, x + 14, y + FLAG_H - 1, white)
    c.rect(x, y + 6, x + FLAG_W, y + 10, white)
    c.rect(x + 11, y + 1, x + 13, y + FLAG_H - 1, red)
    c.rect(x, y + 7, x + FLAG_W, y + 9, red)
    x, y = bands("EU", [blue], False)
    for k in range(12):
        a = k * math.pi / 6
        c.circle(x + 12 + 5 * math.cos(a), y + 8 + 5 * math.sin(a), 0.9, yellow)
    x, y = bands("BR", [green], False)
    c.polygon([(x + 12, y + 2.5), (x + 21, y + 8), (x + 12, y + 13.5), (x + 3, y + 8)], yellow)
    c.circle(x + 12, y + 8, 3.2, blue)
    x, y = bands("KR", [white], False)
    c.circle(x + 12, y + 8, 3.5, red)
    c.shape(lambda px, py: (px - x - 12) ** 2 + (py - y - 8) ** 2 <= 12.25 and py > y + 8, (x, y, x + FLAG_W, y + FLAG_H),
            blue)
    x, y = bands("CN", [red], False)
    c.circle(x + 5, y + 5, 2, yellow)
    x, y = bands("PT", [green, red, red], True)
    c.circle(x + 8, y + 8, 2.5, yellow)
    return c


def main():
    out = sys.argv[1]
    os.makedirs(out, exist_ok=True)
    pictures = {
        "boxart.tga": boxart(),
        "pad.tga": pad(True),
        "pad_analog.tga": pad(True),
        "pad_digital.tga": pad(False, True),
        "brand_psx.tga": brand((52, 130, 246, 255), (90, 220, 240, 255)),
        "brand_mark.tga": brand((120, 140, 170, 255), (200, 210, 230, 255)),
        "verdict_ok.tga": verdict("ok"),
        "verdict_warn.tga": verdict("warn"),
        "verdict_bad.tga": verdict("bad"),
        "verdict_none.tga": verdict("none"),
        "memcard.tga": memcard(),
    }
    for name, canvas in pictures.items():
        write_tga(os.path.join(out, name), canvas)
    write_png(os.path.join(out, "flags.png"), flags())


if __name__ == "__main__":
    main()
