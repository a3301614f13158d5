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
  spu_model.py reference GAUSS_CPP OUT_DIR frames variant
      The reference timing model: two voices (one looping into the reverb,
      one pitch-modulated one-shot keyed twice) under a schedule of register
      writes (OUT_DIR/script.txt, "frame address value" lines, written before
      that frame renders; OUT_DIR/blocks.bin at 0x1000 in sound RAM). Writes
      the output (OUT_DIR/expected.bin), all of sound RAM afterwards
      (OUT_DIR/ram.bin) and "name value" lines (OUT_DIR/state.txt): the
      frame whose accesses first hit the interrupt address, the end flags,
      the repeat registers, and the end events logged (their number and a
      sum over voice x 1000000 + address), the voices' read positions.
      Variant 1 gives the all-pass and IIR volumes their most negative value;
      variants 1 and 2 put the reverb's work area at the top of sound RAM
      and the interrupt address on the first reverb write (1) or read (2).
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


# The reference timing model: voices decode four samples at a time into a
# ring, keys act after the frame, and the reverb runs behind a 39-tap
# resampler at half rate.
ATTACK, DECAY, SUSTAIN, RELEASE = range(4)
HALF_BAND = [10246, -2960, 1332, -616, 266, -103, 35, -10, 2, -1]  # odd offsets 1, 3, .. 19


def ref_step_and_inc(shift, step_bits, rising, exponential, level):
    st = 7 - step_bits if rising else step_bits - 8
    if shift < 12:
        st <<= 11 - min(shift, 11)
    inc = 0x8000 if shift < 12 else 0x8000 >> (shift - 11) if shift <= 26 else 0
    if exponential and rising and level > 0x5FFF:
        if shift <= 9:
            st >>= 2
        elif shift == 10:
            st >>= 1
            inc = 0x4000
        else:
            inc >>= 2
    elif exponential and not rising:
        st = (st * level) >> 15
    return st, inc


class RefSweep:
    def __init__(self):
        self.level = 0
        self.counter = 0

    def step(self, value):
        if not value & 0x8000:
            self.level = s16(value * 2)
            return
        negative = bool(value & 0x1000)
        rising = bool(value & 0x2000) == negative
        st, inc = ref_step_and_inc((value >> 2) & 0x1F, value & 3, rising, bool(value & 0x4000), self.level)
        if (value & 0x7F) != 0x7F and inc == 0:
            inc = 1
        self.counter += inc
        if not self.counter & 0x8000:
            return
        self.counter = 0
        v = self.level + st
        if rising:
            v = clamp16(v)
        elif negative:
            v = max(-0x8000, min(0, v))
        else:
            v = max(0, min(0x7FFF, v))
        self.level = v


class RefMachine:
    def __init__(self, gauss):
        self.g = gauss
        self.ram = bytearray(0x80000)
        self.regs = [0] * 0x100  # 16-bit registers by index (offset / 2)
        self.voices = [RefVoice(self, k) for k in range(2)]
        self.main = [RefSweep(), RefSweep()]
        self.kon = self.koff = 0
        self.frame_no = 0
        self.irq_frame = -1
        self.endx = 0
        self.ends = {"end_loop": [], "end_stop": []}  # (voice, address) of the events logged
        self.capture_pos = 0
        self.rev_cur = 0
        self.rin = [[0] * 64, [0] * 64]
        self.rout = [[0] * 32, [0] * 32]
        self.rpos = 0

    def irq_check(self, first, last):
        if self.irq_frame < 0 and (self.regs[0x1AA // 2] & 0x8040) == 0x8040:
            if first >> 3 <= self.regs[0x1A4 // 2] <= last >> 3:
                self.irq_frame = self.frame_no

    def write(self, address, value):
        index = (address - 0x1F801C00) // 2
        self.regs[index] = value
        if index < 0x180 // 2:
            k, r = index >> 3, index & 7
            if r == 7 and k < len(self.voices):
                self.voices[k].repeat = (value * 8) & 0x7FFF0
                self.voices[k].repeat_set = True
        elif index == 0x188 // 2:
            self.kon |= value
        elif index == 0x18C // 2:
            self.koff |= value
        elif index == 0x1A2 // 2:
            self.rev_cur = value * 8

    def vreg(self, k, r):
        return self.regs[8 * k + r]

    def vol(self, offset):
        return s16(self.regs[offset // 2])

    # Reverb core: addresses in 16-bit units from the current position.
    def core_addr(self, units):
        o = self.rev_cur // 2 + units
        if o & (1 << 18):
            o += self.regs[0x1A2 // 2] * 4
        return (o * 2) & 0x7FFFE

    def core_read(self, units):
        a = self.core_addr(units)
        self.irq_check(a, a)
        return s16(self.ram[a] | self.ram[a + 1] << 8)

    def core_write(self, units, value, we):
        a = self.core_addr(units)
        self.irq_check(a, a)
        if we:
            struct.pack_into("<h", self.ram, a, clamp16(value))

    def core(self, side, x, we):
        R = lambda off: self.regs[off // 2]
        v = self.vol
        at = lambda off: R(off) * 4
        behind = lambda off: (R(off) * 4 - 1) & 0x3FFFF
        allpass = lambda stage, offset: ((R(stage) - R(offset)) & 0xFFFF) * 4
        neg = lambda n: 0x7FFF if n == -0x8000 else -n
        if side == 0:
            same_src, cross_src, same_dst, cross_dst = 0x1E0, 0x1F2, 0x1D4, 0x1E4
            combs, apf1, apf2, vin = (0x1D8, 0x1DC, 0x1E8, 0x1EC), 0x1F4, 0x1F8, 0x1FC
        else:
            same_src, cross_src, same_dst, cross_dst = 0x1E2, 0x1F0, 0x1D6, 0x1E6
            combs, apf1, apf2, vin = (0x1DA, 0x1DE, 0x1EA, 0x1EE), 0x1F6, 0x1FA, 0x1FE
        wall, iir = v(0x1CE), v(0x1C4)

        def J(smp):
            if iir == -0x8000:
                return 0 if smp == -0x8000 else -smp * 65536
            return smp * (0x8000 - iir)

        i = (min(x, 0x7FFF) * v(vin)) >> 14
        same = max((((wall * self.core_read(at(same_src))) >> 14) + i) >> 1, -0x8000)
        diff = max((((wall * self.core_read(at(cross_src))) >> 14) + i) >> 1, -0x8000)
        new_same = clamp16((((iir * min(same, 0x7FFF)) >> 14) + (J(self.core_read(behind(same_dst))) >> 14)) >> 1)
        new_diff = clamp16((((iir * min(diff, 0x7FFF)) >> 14) + (J(self.core_read(behind(cross_dst))) >> 14)) >> 1)
        self.core_write(at(same_dst), new_same, we)
        self.core_write(at(cross_dst), new_diff, we)
        a1 = self.core_read(allpass(apf1, 0x1C0))
        a = (((v(0x1CA) * self.core_read(at(combs[2]))) >> 14) + ((v(0x1CC) * self.core_read(at(combs[3]))) >> 14) +
             ((v(0x1C8) * self.core_read(at(combs[1]))) >> 14) + ((v(0x1C6) * self.core_read(at(combs[0]))) >> 14) +
             ((a1 * neg(v(0x1D0))) >> 14))
        a = clamp16(a >> 1)
        a2 = self.core_read(allpass(apf2, 0x1C2))
        b = clamp16(a1 + ((((v(0x1D0) * a) >> 14) + ((a2 * neg(v(0x1D2))) >> 14)) >> 1))
        self.core_write(at(apf1), a, we)
        self.core_write(at(apf2), b, we)
        return clamp16(a2 + ((v(0x1D2) * b) >> 15))

    def reverb(self, wet, we):
        p = self.rpos
        for c in range(2):
            self.rin[c][p] = clamp16(wet[c])
        out = [0, 0]
        if not p & 1:
            out = [self.rout[c][(p // 2 + 22) & 31] for c in range(2)]
        else:
            centre = (p + 45) & 63
            for c in range(2):
                ring = self.rin[c]
                total = 16384 * ring[centre]
                for i, w in enumerate(HALF_BAND):
                    total += w * (ring[(centre + 2 * i + 1) & 63] + ring[(centre - 2 * i - 1) & 63])
                self.rout[c][p // 2] = self.core(c, clamp16(total >> 15), we)
            self.rev_cur = (self.rev_cur + 2) & 0x7FFFE
            if self.rev_cur == 0:
                self.rev_cur = self.regs[0x1A2 // 2] * 8
            for c in range(2):
                ring = self.rout[c]
                total = 0
                for i, w in enumerate(HALF_BAND):
                    total += w * (ring[(p // 2 + 22 - i) & 31] + ring[(p // 2 + 23 + i) & 31])
                out[c] = clamp16(total >> 14)
        self.rpos = (p + 1) & 63
        return [(out[0] * self.vol(0x184)) >> 15, (out[1] * self.vol(0x186)) >> 15]

    def capture(self, base, value):
        a = base + self.capture_pos
        self.irq_check(a, a + 1)
        struct.pack_into("<H", self.ram, a, value & 0xFFFF)

    def frame(self):
        ctrl = self.regs[0x1AA // 2]
        m = [s16(r * 2) if not r & 0x8000 else env.level
             for r, env in ((self.regs[0x180 // 2], self.main[0]), (self.regs[0x182 // 2], self.main[1]))]
        dry, wet = [0, 0], [0, 0]
        prev = 0
        for v in self.voices:
            out = v.frame(bool((self.regs[0x190 // 2] >> v.k) & 1) and v.k > 0, prev)
            if v.k == 1:
                self.capture(0x800, out)
            prev = out
            if out:
                for c in range(2):
                    x = (v.vol[c].level * out) >> 15
                    dry[c] += x
                    if (self.regs[0x198 // 2] >> v.k) & 1:
                        wet[c] += x
        if not ctrl & 0x4000:
            dry, wet = [0, 0], [0, 0]
        self.main[0].step(self.regs[0x180 // 2])
        self.main[1].step(self.regs[0x182 // 2])
        for base in (0x000, 0x400, 0xC00):  # the CD sides (no CD audio here) and voice 3 (silent)
            self.capture(base, 0)
        self.capture_pos = (self.capture_pos + 2) & 0x3FF
        rev = self.reverb(wet, bool(ctrl & 0x80))
        result = [clamp16((clamp16(rev[c] + dry[c]) * m[c]) >> 15) for c in range(2)]
        off, on = self.koff, self.kon
        self.koff = self.kon = 0
        for v in self.voices:
            if (off >> v.k) & 1 and v.phase != RELEASE and v.delay <= 2:
                v.phase, v.counter = RELEASE, 0
        for v in self.voices:
            if (on >> v.k) & 1:
                v.key_on()
        self.frame_no += 1
        return result


class RefVoice:
    def __init__(self, m, k):
        self.m, self.k = m, k
        self.vol = [RefSweep(), RefSweep()]
        self.ring = [0] * 32
        self.rp = self.wp = self.avail = 0
        self.repeat_set = False
        self.repeat = 0
        self.active = False
        self.env = 0
        self.phase = RELEASE
        self.delay = 0

    def key_on(self):
        self.active = True
        self.cur = (self.m.vreg(self.k, 3) & 0xFFFE) * 8
        self.repeat = (self.m.vreg(self.k, 7) & 0xFFFE) * 8
        self.h1 = self.h2 = 0
        self.flags = 0
        self.pc = 0
        self.env, self.counter, self.phase = 0, 0, ATTACK
        self.rp = self.wp = self.avail = 0
        self.repeat_set = False
        self.delay = 4
        self.m.endx &= ~(1 << self.k)

    def decode(self):
        m = self.m
        addr = self.cur
        if addr & 0xF == 0:
            if self.flags & 1:
                m.endx |= 1 << self.k
                self.cur = addr = self.repeat
                m.ends["end_loop" if self.flags & 2 else "end_stop"].append((self.k, addr))
                if not self.flags & 2:
                    self.env, self.phase = 0, RELEASE
            m.irq_check(addr, addr)
            header, self.flags = m.ram[addr], m.ram[addr + 1]
            self.shift, self.filter = header & 0xF, header >> 4
            if self.flags & 4 and not self.repeat_set:
                self.repeat = addr
                m.regs[8 * self.k + 7] = addr // 8
            addr += 2
        m.irq_check(addr & ~0xF, addr)
        pair = m.ram[addr] | m.ram[addr + 1] << 8
        f0, f1 = FILTERS[self.filter] if self.filter < len(FILTERS) else (0, 0)
        newer, older = self.h1, self.h2
        for i in range(4):
            nib = (pair >> (4 * i)) & 0xF
            if self.shift <= 12:
                t = (nib - 16 if nib >= 8 else nib) << (12 - self.shift)
            else:
                t = -128 if nib & 8 else 0
            smp = clamp16(t + ((f1 * older) >> 6) + ((f0 * newer) >> 6))
            self.ring[(self.wp + i) & 31] = smp
            older, newer = newer, smp
        self.h1, self.h2 = newer, older
        self.wp = (self.wp + 4) & 31
        self.avail += 4
        self.cur = (addr + 2) & 0x7FFFF

    def adsr(self, lo, hi):
        if self.phase == ATTACK:
            shift, step, rising, exp = (lo >> 10) & 0x1F, (lo >> 8) & 3, True, bool(lo & 0x8000)
        elif self.phase == DECAY:
            shift, step, rising, exp = (lo >> 4) & 0xF, 0, False, True
        elif self.phase == SUSTAIN:
            shift, step, rising, exp = (hi >> 8) & 0x1F, (hi >> 6) & 3, not hi & 0x4000, bool(hi & 0x8000)
        else:
            shift, step, rising, exp = hi & 0x1F, 0, False, bool(hi & 0x20)
            if shift == 31:
                return
        level = s16(self.env)
        st, inc = ref_step_and_inc(shift, step, rising, exp, level)
        if inc == 0 and shift * 4 + step != 0x7F:
            inc = 1
        self.counter += inc
        if not self.counter & 0x8000:
            return
        self.counter = 0
        nxt = clamp16(level + st) if rising else max(level + st, 0)
        self.env = nxt & 0xFFFF
        if self.phase == ATTACK and nxt >= 0x7FFF:
            self.phase = DECAY
        elif self.phase == DECAY and nxt < ((lo & 0xF) + 1) * 0x800:
            self.phase = SUSTAIN

    def frame(self, pmod, prev):
        m, k = self.m, self.k
        for c in range(2):
            self.vol[c].step(m.vreg(k, c))
        if not self.active:
            return 0
        if self.avail < 11:
            self.decode()
        else:
            a = (self.cur - 2) & 0x7FFFF
            m.irq_check(a & ~0xF, a)
        G = m.g
        g = (self.pc >> 4) & 0xFF
        w = [self.ring[(self.rp + i) & 31] for i in range(4)]
        sample = s16((G[0xFF - g] * w[0] + G[0x1FF - g] * w[1] + G[0x100 + g] * w[2] + G[g] * w[3]) >> 15)
        level = s16(self.env)
        if self.delay > 0:
            self.delay -= 1
        else:
            self.adsr(m.vreg(k, 4), m.vreg(k, 5))
            pitch = m.vreg(k, 2)
            step = pitch + ((s16(pitch) * prev) >> 15 if pmod else 0)
            self.pc += max(0, min(0x3FFF, step))
            adv = self.pc >> 12
            self.rp = (self.rp + adv) & 31
            self.avail = max(self.avail - adv, 0)
            self.pc &= 0xFFF
        return (level * sample) >> 15


def reference_main(args):
    gauss = load_gauss(args[0])
    out_dir = args[1]
    frames, variant = int(args[2]), int(args[3])
    n0, n1 = 12, 10
    # Voice 0 loops from block 1 (or where its repeat register is moved to),
    # and meets the headers with shifts 12, 13 and 15; voice 1 plays once.
    b0 = bytearray(encode(test_waveform(28 * n0), lambda b: 4 if b == 1 else 3 if b == n0 - 1 else 0, lambda b: b % 5))
    b0[3 * 16] = (b0[3 * 16] & 0xF0) | 12
    b0[5 * 16] = (b0[5 * 16] & 0xF0) | 13
    b0[8 * 16] = (b0[8 * 16] & 0xF0) | 15
    b1 = encode([clamp16(x * 3 // 2) for x in test_waveform(28 * n1 + 77)[77:]],
                lambda b: 4 if b == 1 else 1 if b == n1 - 1 else 0, lambda b: (b + 2) % 5)
    blocks = bytes(b0) + bytes(0x1000 - len(b0)) + b1
    open(out_dir + "/blocks.bin", "wb").write(blocks)
    R = lambda off: 0x1F801C00 + off
    V = lambda k, off: 0x1F801C00 + 16 * k + off
    regs = dict(REVERB_REGS)
    irq_unit = (0x2000 + 3 * 16 + 8) // 8  # in voice 1's data
    if variant == 1:
        regs.update({"IIR_VOL": 0x8000, "APF_VOL1": 0x8000, "APF_VOL2": 0x8000})
    if variant >= 1:
        # A work area so high that its addresses wrap, and the interrupt on the
        # first access of the first reverb step: a write (1) or a read (2).
        regs["REV_BASE"] = 0xFF00
        probe = RefMachine(gauss)
        for n in ("REV_BASE", "SAME_DST_L"):
            probe.write(0x1F801C00 + REG_OFFSET[n], regs[n])
        units = regs["SAME_DST_L"] * 4 if variant == 1 else (regs["SAME_DST_L"] * 4 - 1) & 0x3FFFF
        irq_unit = probe.core_addr(units) // 8
    script = {0: [(R(REG_OFFSET[n]), regs[n]) for n in REVERB_REGS]}
    script[0] += [(R(0x180), 0x3FFF), (R(0x182), 0x3FFF), (R(0x198), 1), (R(0x190), 2),
                  (R(0x1A4), irq_unit),
                  (V(0, 0x0), 0x3000), (V(0, 0x2), 0xC021), (V(0, 0x4), 0x0E00), (V(0, 0x6), 0x1000 // 8),
                  (V(0, 0x8), 0xA84A), (V(0, 0xA), 0xCD69),
                  (V(1, 0x0), 0x9030), (V(1, 0x2), 0x2800), (V(1, 0x4), 0x3000), (V(1, 0x6), 0x2000 // 8),
                  (V(1, 0xE), 0x2000 // 8), (V(1, 0x8), 0x0B27), (V(1, 0xA), 0x1494),
                  (R(0x1AA), 0xC0C0), (R(0x188), 3)]
    script[10] = [(V(0, 0xE), (0x1000 + 2 * 16) // 8)]  # after its key on: block 1's loop flag no longer moves it
    script[600] = [(R(0x188), 2)]
    script[601] = [(R(0x18C), 2)]  # too soon after the key on: ignored
    script[700] = [(R(0x18C), 2)]
    script[1400] = [(V(1, 0x2), 0xB07F)]  # a falling negative sweep at the rate that never ticks
    script[1600] = [(V(1, 0x2), 0xB040)]  # the same sweep ticking: from a positive level to 0, then below
    script[2000] = [(R(0x18C), 1)]
    with open(out_dir + "/script.txt", "w") as f:
        for frame in sorted(script):
            for address, value in script[frame]:
                f.write("%d %d %d\n" % (frame, address, value))
    m = RefMachine(gauss)
    m.ram[0x1000:0x1000 + len(blocks)] = blocks
    out = bytearray()
    for j in range(frames):
        for address, value in script.get(j, []):
            m.write(address, value)
        out += struct.pack("<hh", *m.frame())
    open(out_dir + "/expected.bin", "wb").write(out)
    open(out_dir + "/ram.bin", "wb").write(m.ram)
    with open(out_dir + "/state.txt", "w") as f:
        f.write("irq_frame %d\nendx %d\nrepeat0 %d\nrepeat1 %d\n" % (m.irq_frame, m.endx, m.regs[7], m.regs[15]))
        f.write("read_pos0 %d\nread_pos1 %d\n" % (m.voices[0].rp, m.voices[1].rp))
        for kind, events in m.ends.items():
            f.write("%s %d\n" % (kind, len(events)))
            f.write("%s_sum %d\n" % (kind, sum(1000000 * k + a for k, a in events)))


if __name__ == "__main__":
    {"voice": voice_main, "reverb": reverb_main, "reference": reference_main}[sys.argv[1]](sys.argv[2:])
