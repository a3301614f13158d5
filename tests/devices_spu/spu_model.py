#!/usr/bin/env python3
"""A plain model of the sound processor's arithmetic, written from the
hardware description, for the SPU tests to compare against bit for bit.

  spu_model.py voice GAUSS_CPP OUT_DIR pitch adsr_lo adsr_hi vol_l vol_r main frames key_off_frame
      Encodes a test waveform as ADPCM blocks (OUT_DIR/blocks.bin, looping
      from block 1) and writes the stereo output that one voice playing them
      from a key on produces (OUT_DIR/expected.bin, s16 little-endian pairs).
  spu_model.py reverb OUT_DIR frames
      Writes the reverb registers used (OUT_DIR/regs.txt, "index value"
      lines), and the output and work area that a CD audio impulse through
      the reverb produces (OUT_DIR/expected.bin, OUT_DIR/work.bin).
"""
import math
import re
import struct
import sys

FILTERS = [(0, 0), (60, 0), (115, -52), (98, -55), (122, -60)]


def clamp16(v):
    return -0x8000 if v < -0x8000 else 0x7FFF if v > 0x7FFF else v


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def load_gauss(path):
    text = open(path).read()
    start = text.index("{", text.index("spu_gauss_table[512]"))
    body = text[start + 1:text.index("};", start)]
    table = [int(x) for x in re.findall(r"-?\d+", body)]
    assert len(table) == 512
    return table


# ADPCM encoding: per block, the shift with the smallest error for the
# block's filter (filter_of_block), or the filter and shift with the smallest.
def encode(samples, flags_of_block, filter_of_block=None):
    out = bytearray()
    h1 = h2 = 0
    for b in range(len(samples) // 28):
        x28 = samples[28 * b:28 * b + 28]
        best = None
        for f in range(5) if filter_of_block is None else [filter_of_block(b)]:
            f0, f1 = FILTERS[f]
            for shift in range(13):
                a, c = h1, h2
                err = 0
                nibs = []
                for x in x28:
                    pred = (f0 * a + f1 * c + 32) >> 6
                    step = 1 << (12 - shift)
                    nib = max(-8, min(7, int(round((x - pred) / step))))
                    s = clamp16(nib * step + pred)
                    err += (s - x) ** 2
                    nibs.append(nib & 0xF)
                    a, c = s, a
                if best is None or err < best[0]:
                    best = (err, f, shift, nibs, a, c)
        _, f, shift, nibs, h1, h2 = best
        out += bytes([shift | (f << 4), flags_of_block(b)])
        out += bytes(nibs[2 * i] | (nibs[2 * i + 1] << 4) for i in range(14))
    return bytes(out)


def rate(r, rising, exponential, level, frozen):
    shift = r >> 2
    step = 7 - (r & 3) if rising else -8 + (r & 3)
    if shift < 11:
        step <<= 11 - shift
    inc = 0x8000 if shift < 12 else (0 if shift - 11 >= 16 else 0x8000 >> (shift - 11))
    if exponential:
        if not rising:
            step = (step * level) >> 15
        elif level >= 0x6000:
            if r <= 39:
                step >>= 2
            elif r <= 43:
                step >>= 1
                inc = 0x4000
            else:
                inc >>= 2
    if frozen:
        inc = 0
    elif inc == 0:
        inc = 1
    return step, inc


class Sweep:
    def __init__(self):
        self.level = 0
        self.counter = 0

    def write(self, reg):
        if not reg & 0x8000:
            self.level = s16(reg * 2)
        self.counter = 0

    def now(self, reg):
        return self.level if reg & 0x8000 else s16(reg * 2)

    def step(self, reg):
        if not reg & 0x8000:
            return
        neg = bool(reg & 0x1000)
        r = reg & 0x7F
        u = max(0, min(0x7FFF, -self.level if neg else self.level))
        st, inc = rate(r, not reg & 0x2000, bool(reg & 0x4000), u, r == 0x7F)
        self.counter += inc
        if self.counter & 0x8000:
            self.counter = 0
            u = max(0, min(0x7FFF, u + st))
            self.level = -u if neg else u


class Voice:
    def __init__(self, ram, start, gauss):
        self.ram = ram
        self.g = gauss
        self.cur = start
        self.repeat = 0
        self.win = [0] * 31
        self.idx = 28
        self.pc = 0
        self.h1 = self.h2 = 0
        self.flags = 0
        self.env = 0
        self.counter = 0
        self.phase = 0
        self.active = True

    def decode(self):
        if self.flags & 1:
            self.cur = self.repeat
            if not self.flags & 2:
                self.phase, self.counter, self.env = 3, 0, 0
        addr = self.cur & 0x7FFFF
        if addr > 0x7FFF0:
            addr = 0
        blk = self.ram[addr:addr + 16]
        self.idx -= 28
        shift = min(blk[0] & 0xF, 12)
        f0, f1 = FILTERS[0 if blk[0] >= 0x50 else blk[0] >> 4]
        self.win[0:3] = self.win[28:31]
        for i in range(28):
            nib = (blk[2 + i // 2] >> (4 * (i & 1))) & 0xF
            t = s16(nib << 12) >> shift
            s = clamp16(t + ((f0 * self.h1 + f1 * self.h2 + 32) >> 6))
            self.h2, self.h1 = self.h1, s
            self.win[3 + i] = s
        if blk[1] & 4:
            self.repeat = addr
        self.cur = (addr + 16) & 0x7FFFF
        self.flags = blk[1]

    def adsr(self, lo, hi):
        lvl = self.env
        if self.phase == 0 and lvl == 0x7FFF:
            self.phase = 1
        if self.phase == 0:
            r = (lo >> 8) & 0x7F
            st, inc = rate(r, True, bool(lo & 0x8000), lvl, r == 0x7F)
            if self.tick(inc):
                self.env = min(0x7FFF, lvl + st)
        elif self.phase == 1:
            st, inc = rate(((lo >> 4) & 0xF) << 2, False, True, lvl, False)
            if self.tick(inc):
                self.env = max(0, lvl + st)
                if self.env < ((lo & 0xF) + 1) * 0x800:
                    self.phase = 2
        elif self.phase == 2:
            r = (hi >> 6) & 0x7F
            falling = bool(hi & 0x4000)
            st, inc = rate(r, not falling, bool(hi & 0x8000), lvl, r == 0x7F)
            if self.tick(inc):
                v = lvl + st
                self.env = (0 if falling else 0x7FFF) if v < 0 else min(v, 0x7FFF)
        elif self.phase == 3:
            shift = hi & 0x1F
            st, inc = rate(shift << 2, False, bool(hi & 0x20), lvl, shift == 31)
            if self.tick(inc):
                self.env = max(0, lvl + st)

    def tick(self, inc):
        self.counter += inc
        if self.counter & 0x8000:
            self.counter = 0
            return True
        return False

    def frame(self, pitch, lo, hi):
        if not self.active and pitch == 0 and self.idx < 28:
            return 0
        if self.idx >= 28:
            self.decode()
        out = 0
        if self.active:
            g = (self.pc >> 4) & 0xFF
            w = self.win[self.idx:self.idx + 4]
            G = self.g
            smp = s16((G[0xFF - g] * w[0] + G[0x1FF - g] * w[1] + G[0x100 + g] * w[2] + G[g] * w[3]) >> 15)
            out = clamp16((smp * self.env) >> 15)
            self.adsr(lo, hi)
            if self.phase == 3 and self.env == 0:
                self.active = False
        self.pc += min(pitch, 0x4000)
        self.idx += self.pc >> 12
        self.pc &= 0xFFF
        return out


def test_waveform(n):
    # Two partials and a click: smooth stretches and a sharp edge for the filters.
    out = []
    for i in range(n):
        t = i / 44100.0
        v = 9000 * math.sin(2 * math.pi * 441 * t) + 3000 * math.sin(2 * math.pi * 1764 * t + 0.3)
        if i % 280 == 140:
            v += 12000
        out.append(clamp16(int(v)))
    return out


def voice_main(args):
    gauss = load_gauss(args[0])
    out_dir = args[1]
    pitch, lo, hi, vol_l, vol_r, main, frames, key_off = [int(a, 0) for a in args[2:10]]
    nblocks = 12
    # Each filter in turn, so that every filter's weights meet the decoder.
    blocks = encode(test_waveform(28 * nblocks), lambda b: 4 if b == 1 else 3 if b == nblocks - 1 else 0,
                    lambda b: b % 5)
    open(out_dir + "/blocks.bin", "wb").write(blocks)
    base = 0x1000
    ram = bytearray(0x80000)
    ram[base:base + len(blocks)] = blocks
    v = Voice(ram, base, gauss)
    env_l, env_r = Sweep(), Sweep()
    env_l.write(vol_l)
    env_r.write(vol_r)
    m = s16(main * 2)
    out = bytearray()
    for j in range(frames):
        if j == key_off:
            v.phase, v.counter = 3, 0
        env_l.step(vol_l)
        env_r.step(vol_r)
        o = v.frame(pitch, lo, hi)
        dl = dr = 0
        if o:
            dl = (env_l.now(vol_l) * o) >> 15
            dr = (env_r.now(vol_r) * o) >> 15
        out += struct.pack("<hh", clamp16((clamp16(dl) * m) >> 15), clamp16((clamp16(dr) * m) >> 15))
    open(out_dir + "/expected.bin", "wb").write(out)


# The reverb configuration of the impulse test (register index, value).
REVERB_REGS = {
    "APF_OFF1": 0x007D, "APF_OFF2": 0x005B, "IIR_VOL": 0x6D80, "COMB_VOL1": 0x54B8, "COMB_VOL2": 0xBED0,
    "COMB_VOL3": 0x3000, "COMB_VOL4": 0xD000, "WALL_VOL": 0xBA80, "APF_VOL1": 0x5800, "APF_VOL2": 0x5300,
    "SAME_DST_L": 0x04D6, "SAME_DST_R": 0x0333, "COMB1_L": 0x03F0, "COMB1_R": 0x0227, "COMB2_L": 0x0374,
    "COMB2_R": 0x01EF, "SAME_SRC_L": 0x0334, "SAME_SRC_R": 0x01B5, "DIFF_DST_L": 0x0200, "DIFF_DST_R": 0x0180,
    "COMB3_L": 0x0100, "COMB3_R": 0x00F0, "COMB4_L": 0x00C0, "COMB4_R": 0x00B0, "DIFF_SRC_L": 0x0110,
    "DIFF_SRC_R": 0x0120, "APF1_L": 0x01B4, "APF1_R": 0x0136, "APF2_L": 0x00B8, "APF2_R": 0x005C,
    "REV_VOL_IN_L": 0x8000, "REV_VOL_IN_R": 0x7000, "REV_VOL_OUT_L": 0x3000, "REV_VOL_OUT_R": 0x2800,
    "REV_BASE": 0xE000,
}
REG_OFFSET = {
    "REV_VOL_OUT_L": 0x184, "REV_VOL_OUT_R": 0x186, "REV_BASE": 0x1A2, "APF_OFF1": 0x1C0, "APF_OFF2": 0x1C2,
    "IIR_VOL": 0x1C4, "COMB_VOL1": 0x1C6, "COMB_VOL2": 0x1C8, "COMB_VOL3": 0x1CA, "COMB_VOL4": 0x1CC,
    "WALL_VOL": 0x1CE, "APF_VOL1": 0x1D0, "APF_VOL2": 0x1D2, "SAME_DST_L": 0x1D4, "SAME_DST_R": 0x1D6,
    "COMB1_L": 0x1D8, "COMB1_R": 0x1DA, "COMB2_L": 0x1DC, "COMB2_R": 0x1DE, "SAME_SRC_L": 0x1E0,
    "SAME_SRC_R": 0x1E2, "DIFF_DST_L": 0x1E4, "DIFF_DST_R": 0x1E6, "COMB3_L": 0x1E8, "COMB3_R": 0x1EA,
    "COMB4_L": 0x1EC, "COMB4_R": 0x1EE, "DIFF_SRC_L": 0x1F0, "DIFF_SRC_R": 0x1F2, "APF1_L": 0x1F4,
    "APF1_R": 0x1F6, "APF2_L": 0x1F8, "APF2_R": 0x1FA, "REV_VOL_IN_L": 0x1FC, "REV_VOL_IN_R": 0x1FE,
}


class Reverb:
    def __init__(self, regs):
        self.r = regs
        self.base = regs["REV_BASE"] * 8
        self.cur = self.base
        self.mem = {}
        self.out_l = self.out_r = 0

    def vol(self, name):
        return s16(self.r[name])

    def addr(self, name, extra=0):
        size = 0x80000 - self.base
        return self.base + ((self.r[name] * 8 + self.cur + extra - self.base) % size)

    def rd(self, name, extra=0):
        return self.mem.get(self.addr(name, extra) & 0x7FFFE, 0)

    def wr(self, name, value):
        self.mem[self.addr(name) & 0x7FFFE] = clamp16(value)

    def step(self, in_l, in_r):
        v = self.vol
        lin = (in_l * v("REV_VOL_IN_L")) >> 15
        rin = (in_r * v("REV_VOL_IN_R")) >> 15
        for dst, src, x in (("SAME_DST_L", "SAME_SRC_L", lin), ("SAME_DST_R", "SAME_SRC_R", rin),
                            ("DIFF_DST_L", "DIFF_SRC_R", lin), ("DIFF_DST_R", "DIFF_SRC_L", rin)):
            prev = self.rd(dst, -2)
            source = self.rd(src)
            self.wr(dst, prev + (((x + ((source * v("WALL_VOL")) >> 15) - prev) * v("IIR_VOL")) >> 15))
        combs = []
        for side in "LR":
            total = 0
            for i in range(1, 5):
                total += (self.rd("COMB%d_%s" % (i, side)) * v("COMB_VOL%d" % i)) >> 15
            combs.append(total)
        stage = combs
        for n in (1, 2):
            nxt = []
            for side, x in zip("LR", stage):
                name = "APF%d_%s" % (n, side)
                delay = -self.r["APF_OFF%d" % n] * 8
                vol = v("APF_VOL%d" % n)
                y = x - ((self.rd(name, delay) * vol) >> 15)
                self.wr(name, y)
                nxt.append(self.rd(name, delay) + ((clamp16(y) * vol) >> 15))
            stage = nxt
        self.out_l = (clamp16(stage[0]) * v("REV_VOL_OUT_L")) >> 15
        self.out_r = (clamp16(stage[1]) * v("REV_VOL_OUT_R")) >> 15
        self.cur = max(self.base, (self.cur + 2) & 0x7FFFE)


def reverb_main(args):
    out_dir = args[0]
    frames = int(args[1])
    with open(out_dir + "/regs.txt", "w") as f:
        for name, value in REVERB_REGS.items():
            f.write("%d %d\n" % (REG_OFFSET[name] // 2, value))
    rv = Reverb(REVERB_REGS)
    cd_vol, main = 0x7FFF, s16(0x3FFF * 2)
    phase, hold_l, hold_r = 0, 0, 0
    out = bytearray()
    for j in range(frames):
        cd = (20000, -15000) if j == 0 else (0, 0)
        c_l, c_r = (cd[0] * cd_vol) >> 15, (cd[1] * cd_vol) >> 15
        if phase:
            prev_l, prev_r = rv.out_l, rv.out_r
            rv.step(clamp16((c_l + hold_l) >> 1), clamp16((c_r + hold_r) >> 1))
            rev_l, rev_r = (prev_l + rv.out_l) >> 1, (prev_r + rv.out_r) >> 1
            phase = 0
        else:
            hold_l, hold_r = c_l, c_r
            rev_l, rev_r = rv.out_l, rv.out_r
            phase = 1
        out += struct.pack("<hh", clamp16((clamp16(rev_l + c_l) * main) >> 15),
                           clamp16((clamp16(rev_r + c_r) * main) >> 15))
    open(out_dir + "/expected.bin", "wb").write(out)
    work = bytearray(0x80000 - rv.base)
    for a, value in rv.mem.items():
        struct.pack_into("<h", work, a - rv.base, value)
    open(out_dir + "/work.bin", "wb").write(work)


if __name__ == "__main__":
    {"voice": voice_main, "reverb": reverb_main}[sys.argv[1]](sys.argv[2:])
