#!/usr/bin/env python3
"""The project's movie encoder: pictures to the movie decoder's run-length
stream (colour conversion, 2x2 chroma subsampling, DCT, quantisation, zigzag
order, run-length halfwords), and the demo movie in the forms the build needs.

usage:
  mdec_encode.py movie-c OUT.c SOURCE_DIR   the demo movie as C arrays for guest
                                            programs, and each frame's source
                                            picture as SOURCE_DIR/frameN.rgb
  mdec_encode.py movie-sectors OUT.bin      the demo movie as raw 2352-byte
                                            Mode 2 Form 2 sectors
"""
import math
import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import iso_to_raw  # noqa: E402

END_OF_BLOCK = 0xFE00

# Row-major position of each zigzag index (ITU-T T.81).
ZIGZAG = [
    0, 1, 8, 16, 9, 2, 3, 10, 17, 24, 32, 25, 18, 11, 4, 5,
    12, 19, 26, 33, 40, 48, 41, 34, 27, 20, 13, 6, 7, 14, 21, 28,
    35, 42, 49, 56, 57, 50, 43, 36, 29, 22, 15, 23, 30, 37, 44, 51,
    58, 59, 52, 45, 38, 31, 39, 46, 53, 60, 61, 54, 47, 55, 62, 63,
]


def scale_table():
    """The guest's IDCT matrix, row-major: row r holds 32768 x c(r) x
    cos((2c + 1) r pi / 16), truncated, with c(0) = 1/sqrt(2)."""
    out = []
    for r in range(8):
        k = 1 / math.sqrt(2) if r == 0 else 1.0
        for c in range(8):
            out.append(int(32768 * k * math.cos((2 * c + 1) * r * math.pi / 16)))
    return out


# The MPEG-1 default intra matrix (row-major) with a finer DC step, in zigzag order.
_INTRA = [
    2, 16, 19, 22, 26, 27, 29, 34,
    16, 16, 22, 24, 27, 29, 34, 37,
    19, 22, 26, 27, 29, 34, 34, 38,
    22, 22, 26, 27, 29, 34, 37, 40,
    22, 26, 27, 29, 32, 35, 40, 48,
    26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69,
    27, 29, 35, 38, 46, 56, 69, 83,
]
QUANT = [_INTRA[ZIGZAG[k]] for k in range(64)]

_COS = [[(1 / math.sqrt(2) if u == 0 else 1.0) * math.cos((2 * x + 1) * u * math.pi / 16) / 2
         for x in range(8)] for u in range(8)]


def fdct(block):
    """Orthonormal 2-D DCT of 64 row-major samples; result F[v * 8 + u]."""
    rows = [[sum(_COS[u][x] * block[y * 8 + x] for x in range(8)) for u in range(8)] for y in range(8)]
    return [sum(_COS[v][y] * rows[y][u] for y in range(8)) for v in range(8) for u in range(8)]


def _level(value, step):
    return max(-512, min(511, int(round(value / step))))


def encode_block(samples, qt, q):
    """Run-length halfwords of one 8x8 block of samples in -128..127.

    The decoder multiplies the DC level by qt[0] and the AC levels by
    qt[k] x q / 8 (in units of the orthonormal DCT)."""
    f = fdct(samples)
    out = [(q << 10) | (_level(f[0], qt[0]) & 0x3FF)]
    run = 0
    for k in range(1, 64):
        level = _level(f[ZIGZAG[k]], qt[k] * q / 8.0)
        if level == 0:
            run += 1
            continue
        out.append((run << 10) | (level & 0x3FF))
        run = 0
    out.append(END_OF_BLOCK)
    return out


def to_ycbcr(rgb, width, height):
    """Signed Y, Cb, Cr planes (-128..127) of an RGB888 picture."""
    y, cb, cr = [], [], []
    for i in range(width * height):
        r, g, b = rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]
        y.append(0.299 * r + 0.587 * g + 0.114 * b - 128)
        cb.append(-0.168736 * r - 0.331264 * g + 0.5 * b)
        cr.append(0.5 * r - 0.418688 * g - 0.081312 * b)
    return y, cb, cr


def _clamp_sample(v):
    return max(-128.0, min(127.0, v))


def encode_macroblock(planes, width, mx, my, q, luma_qt=QUANT, chroma_qt=QUANT):
    y, cb, cr = planes
    x0, y0 = mx * 16, my * 16
    chroma = []
    for plane in (cr, cb):
        block = []
        for j in range(8):
            for i in range(8):
                px, py = x0 + 2 * i, y0 + 2 * j
                s = (plane[py * width + px] + plane[py * width + px + 1] +
                     plane[(py + 1) * width + px] + plane[(py + 1) * width + px + 1]) / 4
                block.append(_clamp_sample(s))
        chroma.append(block)
    out = encode_block(chroma[0], chroma_qt, q) + encode_block(chroma[1], chroma_qt, q)
    for by, bx in ((0, 0), (0, 8), (8, 0), (8, 8)):
        block = [_clamp_sample(y[(y0 + by + j) * width + x0 + bx + i]) for j in range(8) for i in range(8)]
        out += encode_block(block, luma_qt, q)
    return out


def pad_words(halfwords, words_multiple=32):
    """End-of-block fillers up to a whole number of DMA blocks."""
    out = list(halfwords)
    while len(out) % (2 * words_multiple):
        out.append(END_OF_BLOCK)
    return out


def encode_picture(rgb, width, height, q):
    """Colour macroblocks in column order (top to bottom, then left to right),
    so each 16-pixel column decodes as one 16 x height raster strip."""
    planes = to_ycbcr(rgb, width, height)
    out = []
    for mx in range(width // 16):
        for my in range(height // 16):
            out += encode_macroblock(planes, width, mx, my, q)
    return out


def words_of(halfwords):
    return [halfwords[i] | halfwords[i + 1] << 16 for i in range(0, len(halfwords), 2)]


# The demo movie: a few frames of a moving, colourful scene.
# Picture size, frame count and the player's input buffer match bios/demo_movie.h.
MOVIE_W, MOVIE_H, MOVIE_FRAMES, MOVIE_Q = 192, 144, 4, 2
MOVIE_MAX_FRAME_WORDS = 4096


def movie_frame(n, width=MOVIE_W, height=MOVIE_H):
    t = n * 0.7
    cx, cy, radius = 50 + 28 * n, 72 + 20 * math.sin(t), 30.0
    out = bytearray()
    for y in range(height):
        for x in range(width):
            r = 128 + 90 * math.sin(x / 23.0 + t)
            g = 128 + 90 * math.cos(y / 19.0 - t * 0.6)
            b = 60 + 150 * (x + y) / (width + height)
            d = math.hypot(x - cx, y - cy)
            a = max(0.0, min(1.0, radius - d))  # one-pixel soft edge
            r, g, b = r + (245 - r) * a, g + (205 - g) * a, b + (40 - b) * a
            out += bytes(max(0, min(255, int(v + 0.5))) for v in (r, g, b))
    return bytes(out)


def movie_streams():
    return [pad_words(encode_picture(movie_frame(n), MOVIE_W, MOVIE_H, MOVIE_Q)) for n in range(MOVIE_FRAMES)]


def quant_words(qt_luma=QUANT, qt_chroma=QUANT):
    data = bytes(qt_luma) + bytes(qt_chroma)
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, 128, 4)]


def scale_words():
    t = [v & 0xFFFF for v in scale_table()]
    return [t[i] | t[i + 1] << 16 for i in range(0, 64, 2)]


def write_movie_c(path, source_dir):
    streams = movie_streams()
    os.makedirs(source_dir, exist_ok=True)
    for n in range(MOVIE_FRAMES):
        with open(os.path.join(source_dir, "frame%d.rgb" % n), "wb") as f:
            f.write(movie_frame(n))
    words = []
    offsets = []
    for s in streams:
        offsets.append(len(words))
        words += words_of(s)
    offsets.append(len(words))
    for n in range(MOVIE_FRAMES):
        if offsets[n + 1] - offsets[n] > MOVIE_MAX_FRAME_WORDS:
            raise SystemExit("mdec_encode: frame %d does not fit the player's input buffer" % n)
    lines = ["/* The demo movie, written by tools/mdec_encode.py. */",
             "const unsigned int movie_quant[32] = {%s};" % ", ".join("0x%08Xu" % w for w in quant_words()),
             "const unsigned int movie_scale[32] = {%s};" % ", ".join("0x%08Xu" % w for w in scale_words()),
             "const unsigned int movie_frame_start[%d] = {%s};" % (len(offsets), ", ".join(map(str, offsets))),
             "const unsigned int movie_words[%d] = {" % len(words)]
    for i in range(0, len(words), 8):
        lines.append("    " + ", ".join("0x%08Xu" % w for w in words[i:i + 8]) + ",")
    lines.append("};")
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")


# Movie sectors: a 32-byte header (stream tag, chunk number and count, frame
# number, frame size in bytes, picture size, quantiser) then 2016 data bytes.
SECTOR_DATA = 2016
SUBMODE_VIDEO = 0x20 | 0x40 | 0x02  # Form 2, real time, video


def movie_sectors(start_lba=0):
    out = bytearray()
    lba = start_lba
    for n, stream in enumerate(movie_streams()):
        data = b"".join(w.to_bytes(2, "little") for w in stream)
        chunks = (len(data) + SECTOR_DATA - 1) // SECTOR_DATA
        for c in range(chunks):
            head = (0x0160).to_bytes(2, "little") + (0x8001).to_bytes(2, "little")
            head += c.to_bytes(2, "little") + chunks.to_bytes(2, "little")
            head += (n + 1).to_bytes(4, "little") + len(data).to_bytes(4, "little")
            head += MOVIE_W.to_bytes(2, "little") + MOVIE_H.to_bytes(2, "little")
            head += MOVIE_Q.to_bytes(2, "little")
            head += bytes(32 - len(head))
            body = data[c * SECTOR_DATA:(c + 1) * SECTOR_DATA]
            payload = head + body + bytes(iso_to_raw.FORM2_DATA - len(head) - len(body))
            out += iso_to_raw.mode2_form2(lba, payload, SUBMODE_VIDEO)
            lba += 1
    return bytes(out)


def main(argv):
    if len(argv) == 4 and argv[1] == "movie-c":
        write_movie_c(argv[2], argv[3])
    elif len(argv) == 3 and argv[1] == "movie-sectors":
        with open(argv[2], "wb") as f:
            f.write(movie_sectors())
    else:
        raise SystemExit(__doc__)


if __name__ == "__main__":
    main(sys.argv)
