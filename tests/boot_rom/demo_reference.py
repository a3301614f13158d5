#!/usr/bin/env python3
"""Independent reference picture of the boot ROM demo's frame F.

Re-states the scene geometry of bios/demo_scene.h and draws it with the
console's rules (fills ignore the drawing offset and round x and width to 16
pixels; rectangles and triangles exclude their right and bottom edges; colours
keep the top five bits of each channel), then prints the demo's title along
the bottom edge with the glyphs of bios/demo_font.h. Writes 320x240 RGB888 to
stdout or to the file named by the second argument. "--square=DX,DY" moves the
white square by that many pixels, as the demo's pad does; "--text=TEXT" prints
TEXT in place of the title, as a translation does.
"""
import os
import re
import sys

W, H = 320, 240


TITLE = "BRINEFALL 2"
TEXT_X, TEXT_Y, TEXT_ADVANCE = 8, 230, 6
TEXT_15 = (31, 31, 8)
FONT_H = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bios", "demo_font.h")


def font():
    """Character -> the (column, row) pixels its glyph draws."""
    src = open(FONT_H).read()
    chars = re.search(r'font_chars\[[^]]*\] = "([^"]*)"', src).group(1)
    rows = [re.findall(r'"([.#]{5})"', line) for line in src.splitlines() if re.match(r'\s*\{"[.#]{5}"', line)]
    glyphs = {}
    for c, g in zip(chars, rows):
        glyphs[c] = [(x, y) for y, row in enumerate(g) for x, v in enumerate(row) if v == "#"]
    return glyphs


def to15(rgb):
    r, g, b = rgb & 0xFF, (rgb >> 8) & 0xFF, (rgb >> 16) & 0xFF
    return (r >> 3, g >> 3, b >> 3)


def expand(c15):
    return tuple((c << 3) | (c >> 2) for c in c15)


def scene(f, square=(0, 0)):
    ops = []
    ops.append(("fill", 0, 0, W, H, 0x302010))
    for i in range(8):
        h = 8 + ((f + i * 5) % 32) * 2
        ops.append(("rect", 8 + i * 39, 228 - h, 32, h, 0x2020E0 + i * 0x001C00 - i * 0x00001A))
    sq_y = 40 + ((f % 40) if (f % 40) < 20 else 40 - (f % 40)) * 2
    ops.append(("rect", 20 + (f * 3) % 260 + square[0], sq_y + square[1], 40, 40, 0xE0E0E0))
    dx = (f % 64) - 32
    ops.append(("tri", (160 + dx, 30), (120 + dx, 110), (200 + dx, 110), 0x20C0F0))
    for i in range(16):
        bit = (f >> (15 - i)) & 1
        ops.append(("rect", i * 8, 0, 8, 8, 0xF8F8F8 if bit else 0x000000))
    return ops


def inside_top_left(p, a, b, c):
    """Pixel p is drawn when it lies inside, counting left and top edges only."""
    def edge(u, v, q):
        return (v[0] - u[0]) * (q[1] - u[1]) - (v[1] - u[1]) * (q[0] - u[0])
    area = edge(a, b, c)
    if area == 0:
        return False
    if area < 0:
        b, c = c, b
    for u, v in ((a, b), (b, c), (c, a)):
        e = edge(u, v, p)
        if e < 0:
            return False
        if e == 0:
            # Winding is now clockwise on screen (y down): a top edge runs right,
            # a left edge runs up.
            dy, dx = v[1] - u[1], v[0] - u[0]
            top = dy == 0 and dx > 0
            left = dy < 0
            if not (top or left):
                return False
    return True


def render(f, square=(0, 0), text=TITLE):
    fb = [[(0, 0, 0)] * W for _ in range(H)]
    for op in scene(f, square):
        kind = op[0]
        if kind in ("fill", "rect"):
            _, x, y, w, h, rgb = op
            if kind == "fill":
                x &= 0x3F0
                w = ((w & 0x3FF) + 15) & ~15
            c = to15(rgb)
            for yy in range(max(0, y), min(H, y + h)):
                for xx in range(max(0, x), min(W, x + w)):
                    fb[yy][xx] = c
        else:
            _, a, b, cc, rgb = op
            c = to15(rgb)
            ys = [a[1], b[1], cc[1]]
            xs = [a[0], b[0], cc[0]]
            for yy in range(max(0, min(ys)), min(H, max(ys) + 1)):
                for xx in range(max(0, min(xs)), min(W, max(xs) + 1)):
                    if inside_top_left((xx, yy), a, b, cc):
                        fb[yy][xx] = c
    glyphs = font()
    for i, ch in enumerate(text.upper()):
        for x, y in glyphs.get(ch, []):
            xx, yy = TEXT_X + i * TEXT_ADVANCE + x, TEXT_Y + y
            if 0 <= xx < W and 0 <= yy < H:
                fb[yy][xx] = TEXT_15
    out = bytearray()
    for row in fb:
        for c in row:
            out += bytes(expand(c))
    return bytes(out)


def main():
    square = (0, 0)
    text = TITLE
    args = []
    for a in sys.argv[1:]:
        if a.startswith("--square="):
            square = tuple(int(v) for v in a[len("--square="):].split(","))
        elif a.startswith("--text="):
            text = a[len("--text="):]
        else:
            args.append(a)
    data = render(int(args[0]), square, text)
    if len(args) > 1:
        with open(args[1], "wb") as fh:
            fh.write(data)
    else:
        sys.stdout.buffer.write(data)


if __name__ == "__main__":
    main()
