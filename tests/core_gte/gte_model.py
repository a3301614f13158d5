#!/usr/bin/env python3
"""Independent model of the geometry coprocessor's documented arithmetic.

Prints one case per line: a name, the command word, the register writes
(MTC2/CTC2) that set it up, and the 64 register reads (MFC2 0-31, CFC2 0-31)
the command must leave. The C++ test runs the GTE on the same writes and
compares every register.
"""
import math
import random


def s16(v):
    v &= 0xFFFF
    return v - 0x10000 if v & 0x8000 else v


def s32(v):
    v &= 0xFFFFFFFF
    return v - 0x100000000 if v & 0x80000000 else v


def u32(v):
    return v & 0xFFFFFFFF


def wrap44(v):
    v &= (1 << 44) - 1
    return v - (1 << 44) if v & (1 << 43) else v


def lzcr(v):
    v = u32(v)
    if v & 0x80000000:
        v = ~v & 0xFFFFFFFF
    n = 0
    for bit in range(31, -1, -1):
        if v & (1 << bit):
            break
        n += 1
    return n


def recip_table():
    return [max(0, (0x40000 // (i + 0x100) + 1) // 2 - 0x101) for i in range(256)] + [0]


TABLE = recip_table()


def divide(h, sz3):
    """Returns (quotient, overflowed)."""
    if h >= sz3 * 2:
        return 0x1FFFF, True
    z = 16 - sz3.bit_length()
    n = h << z
    d = sz3 << z
    u = TABLE[((d & 0x7FC0) + 0x40) >> 7] + 0x101
    d = (0x2000080 - d * u) >> 8
    d = (0x80 + d * u) >> 8
    return min(0x1FFFF, (n * d + 0x8000) >> 16), False


def tdiv(a, b):
    """Integer division truncating towards zero (C++)."""
    q = abs(a) // abs(b)
    return q if (a >= 0) == (b > 0) else -q


def llround(v):
    """Rounds half away from zero (C llround)."""
    a = abs(v)
    r = math.floor(a)
    if a - r >= 0.5:
        r += 1
    return r if v >= 0 else -r


class Gte:
    # FLAG bit numbers
    MACP = {1: 30, 2: 29, 3: 28}
    MACN = {1: 27, 2: 26, 3: 25}
    IRB = {0: 12, 1: 24, 2: 23, 3: 22}
    COLB = {0: 21, 1: 20, 2: 19}

    def __init__(self, enh=None):
        self.d = [0] * 32
        self.c = [0] * 32
        self.enh = enh or {}

    # -- register file -------------------------------------------------------
    def mtc2(self, r, v):
        v = u32(v)
        if r in (1, 3, 5, 8, 9, 10, 11):
            self.d[r] = u32(s16(v))
        elif r in (7, 16, 17, 18, 19):
            self.d[r] = v & 0xFFFF
        elif r == 14:
            self.d[14] = self.d[15] = v
        elif r == 15:
            self.d[12], self.d[13] = self.d[13], self.d[14]
            self.d[14] = self.d[15] = v
        elif r == 28:
            self.d[9] = (v & 0x1F) << 7
            self.d[10] = (v << 2) & 0xF80
            self.d[11] = (v >> 3) & 0xF80
        elif r in (29, 31):
            pass
        else:
            self.d[r] = v

    def ctc2(self, r, v):
        v = u32(v)
        if r in (4, 12, 20, 26, 27, 29, 30):
            self.c[r] = u32(s16(v))
        elif r == 31:
            self.c[31] = (v & 0x7FFFF000) | (0x80000000 if v & 0x7F87E000 else 0)
        else:
            self.c[r] = v

    def orgb(self):
        out = 0
        for i, r in enumerate((9, 10, 11)):
            x = s16(self.d[r])
            f = 0 if x <= 0 else 31 if x >= 0xF80 else x >> 7
            out |= f << (5 * i)
        return out

    def mfc2(self, r):
        if r in (1, 3, 5, 8, 9, 10, 11):
            return u32(s16(self.d[r]))
        if r in (7, 16, 17, 18, 19):
            return self.d[r] & 0xFFFF
        if r == 15:
            return self.d[14]
        if r in (28, 29):
            return self.orgb()
        if r == 31:
            return lzcr(self.d[30])
        return self.d[r]

    def cfc2(self, r):
        return self.c[r]

    # -- accessors -----------------------------------------------------------
    def mat(self, base):
        w = self.c[base:base + 5]
        m = [s16(w[0]), s16(w[0] >> 16), s16(w[1]), s16(w[1] >> 16), s16(w[2]), s16(w[2] >> 16),
             s16(w[3]), s16(w[3] >> 16), s16(w[4])]
        return [m[0:3], m[3:6], m[6:9]]

    def vec(self, n):
        return [s16(self.d[2 * n]), s16(self.d[2 * n] >> 16), s16(self.d[2 * n + 1])]

    def ir(self, i):
        return s16(self.d[8 + i])

    def set_ir(self, i, v):
        self.d[8 + i] = u32(v)

    def mac(self, i):
        return s32(self.d[24 + i])

    def set_mac(self, i, v):
        self.d[24 + i] = u32(v)

    def rgbc(self):
        w = self.d[6]
        return [w & 0xFF, (w >> 8) & 0xFF, (w >> 16) & 0xFF, w >> 24]

    # -- arithmetic steps ----------------------------------------------------
    def setf(self, bit):
        self.flag |= 1 << bit

    def acc(self, ch, terms):
        """Sum terms left to right with the 44-bit checks; returns the wrapped sum."""
        total = 0
        for t in terms:
            total += t
            if total > (1 << 43) - 1:
                self.setf(self.MACP[ch])
            elif total < -(1 << 43):
                self.setf(self.MACN[ch])
            total = wrap44(total)
        return total

    def lim_ir(self, i, v, lo):
        if v < lo:
            self.setf(self.IRB[i])
            return lo
        if v > 0x7FFF:
            self.setf(self.IRB[i])
            return 0x7FFF
        return v

    def macs_to_ir(self, lm):
        lo = 0 if lm else -0x8000
        for i in (1, 2, 3):
            self.set_ir(i, self.lim_ir(i, self.mac(i), lo))

    def check0(self, v):
        if v > 0x7FFFFFFF:
            self.setf(16)
        elif v < -0x80000000:
            self.setf(15)

    def push_colour(self):
        self.d[20], self.d[21] = self.d[21], self.d[22]
        out = 0
        for i in range(3):
            v = self.mac(i + 1) >> 4
            if v < 0 or v > 255:
                self.setf(self.COLB[i])
                v = 0 if v < 0 else 255
            out |= v << (8 * i)
        self.d[22] = out | (self.rgbc()[3] << 24)

    def mat_times(self, m, v, t, sh):
        for i in range(3):
            r = self.acc(i + 1, [t[i] << 12, m[i][0] * v[0], m[i][1] * v[1], m[i][2] * v[2]])
            self.set_mac(i + 1, r >> sh)

    def depth_cue(self, pre, sh, lm):
        fc = [s32(self.c[21]), s32(self.c[22]), s32(self.c[23])]
        for i in range(3):
            r = self.acc(i + 1, [fc[i] << 12, -pre[i]])
            self.set_mac(i + 1, r >> sh)
            self.set_ir(i + 1, self.lim_ir(i + 1, self.mac(i + 1), -0x8000))
        ir0 = self.ir(0)
        for i in range(3):
            r = self.acc(i + 1, [pre[i], ir0 * self.ir(i + 1)])
            self.set_mac(i + 1, r >> sh)
        self.macs_to_ir(lm)

    def light(self, n, sh, lm):
        self.mat_times(self.mat(8), self.vec(n), [0, 0, 0], sh)
        self.macs_to_ir(lm)
        bk = [s32(self.c[13]), s32(self.c[14]), s32(self.c[15])]
        self.mat_times(self.mat(16), [self.ir(1), self.ir(2), self.ir(3)], bk, sh)
        self.macs_to_ir(lm)

    def colour_ir(self):
        c = self.rgbc()
        return [(c[i] * self.ir(i + 1)) << 4 for i in range(3)]

    def project(self, n, sh, lm, cue):
        e = self.enh
        rt = self.mat(0)
        tr = [s32(self.c[5]), s32(self.c[6]), s32(self.c[7])]
        v = self.vec(n)
        rot = [s32(e.get("r%d" % k, 0x1000 if k in (0, 4, 8) else 0)) for k in range(9)]
        view = [s32(e.get("v%d" % k, 0)) for k in range(3)]
        rotates = bool(e.get("pen")) and rot != [0x1000, 0, 0, 0, 0x1000, 0, 0, 0, 0x1000]
        gpu_proj = bool(e.get("gpuproj"))
        projective = bool(e.get("pproj"))
        custom = bool(e.get("umat")) and projective and gpu_proj
        if not rotates and not custom:
            tr = [tr[i] + view[i] for i in range(3)]
        sums = [self.acc(i + 1, [tr[i] << 12, rt[i][0] * v[0], rt[i][1] * v[1], rt[i][2] * v[2]]) for i in range(3)]
        if custom:
            m = [s32(e.get("m%d" % k, 0)) / 4096.0 for k in range(9)]
            t = [s32(e.get("t%d" % k, 0)) / 4096.0 for k in range(3)]
            new = [llround(m[k * 3] * float(sums[0]) + m[k * 3 + 1] * float(sums[1]) + m[k * 3 + 2] * float(sums[2]) +
                           t[k] * 4096.0) for k in range(3)]
            sums = [self.acc(k + 1, [new[k]]) for k in range(3)]
        elif rotates:
            new = [((rot[k * 3] * sums[0] + rot[k * 3 + 1] * sums[1] + rot[k * 3 + 2] * sums[2]) >> 12) + view[k] * 0x1000
                   for k in range(3)]
            sums = [self.acc(k + 1, [new[k]]) for k in range(3)]
        for i in range(3):
            self.set_mac(i + 1, sums[i] >> sh)
        lo = 0 if lm else -0x8000
        self.set_ir(1, self.lim_ir(1, self.mac(1), lo))
        self.set_ir(2, self.lim_ir(2, self.mac(2), lo))
        self.set_ir(3, max(lo, min(0x7FFF, self.mac(3))))
        z = sums[2] >> 12
        if z < -0x8000 or z > 0x7FFF:
            self.setf(22)
        self.d[16], self.d[17], self.d[18] = self.d[17], self.d[18], self.d[19]
        if z < 0:
            self.setf(18)
            z = 0
        elif z > 0xFFFF:
            self.setf(18)
            z = 0xFFFF
        self.d[19] = z
        h = self.scaled_h(self.c[26] & 0xFFFF)
        q, over = divide(h, z)
        if over:
            self.setf(17)
        ofx, ofy = s32(self.c[24]), s32(self.c[25])
        num, den = self.horizontal_ratio(z)
        x = tdiv(q * self.ir(1) * num, den) + ofx
        y = q * self.ir(2) + ofy
        if projective and z != 0:
            scx, scy, href = s32(e.get("scx", 0)), s32(e.get("scy", 0)), s32(e.get("href", 0))
            offx, offy = s32(e.get("offx", 0)), s32(e.get("offy", 0))
            x, y = tdiv(self.ir(1) * scx, z), tdiv(self.ir(2) * scy, z)
            if href:
                x, y = tdiv(x * h, href), tdiv(y * h, href)
            x += ofx + offx
            y += ofy + offy
            if not lm and sh and gpu_proj and sums[2] > 4095:
                k = h / href if href else 1.0
                x = llround(float(scx) * float(sums[0]) / float(sums[2]) * k) + ofx + offx
                y = llround(float(scy) * float(sums[1]) / float(sums[2]) * k) + ofy + offy
        self.check0(x)
        self.check0(y)
        sx, sy = x >> 16, y >> 16
        if sx < -0x400 or sx > 0x3FF:
            self.setf(14)
            sx = max(-0x400, min(0x3FF, sx))
        if sy < -0x400 or sy > 0x3FF:
            self.setf(13)
            sy = max(-0x400, min(0x3FF, sy))
        self.d[12], self.d[13] = self.d[13], self.d[14]
        self.d[14] = self.d[15] = (sx & 0xFFFF) | ((sy & 0xFFFF) << 16)
        if cue:
            m0 = q * s16(self.c[27]) + s32(self.c[28])
            self.check0(m0)
            self.set_mac(0, m0)
            i0 = m0 >> 12
            if i0 < 0 or i0 > 0x1000:
                self.setf(12)
                i0 = max(0, min(0x1000, i0))
            self.set_ir(0, i0)

    def scaled_h(self, h):
        num, den = self.enh.get("fovn", 1), self.enh.get("fovd", 1)
        if num <= 0 or den <= 0 or num == den or h == 0:
            return h
        if h * num < den:
            return 1
        return min(h * num // den, 0xFFFF)

    def horizontal_ratio(self, sz3):
        e = self.enh
        aw, ah = e.get("aw", 0), e.get("ah", 0)
        wn, wd = (4 * ah, 3 * aw) if aw > 0 and ah > 0 else (1, 1)
        da, db = e.get("da", 0), e.get("db", 0)
        dn, dd = (3 * da, 4 * db) if da > 0 and db > 0 and 4 * db < 3 * da else (1, 1)
        thr = s32(e.get("thr", 900))
        n43 = bool(e.get("n43"))
        ws = wn != wd and not n43

        def dome():
            if not e.get("dome") or dn == dd or n43 or sz3 < thr:
                return 1, 1
            return dn, dd

        if e.get("sites"):
            return dome()
        if ws and e.get("sup"):
            return dome() if sz3 >= thr else (wn, wd)
        if ws:
            return wn, wd
        return dome()

    def avsz(self, zsf, zs):
        m0 = zsf * sum(zs)
        self.check0(m0)
        self.set_mac(0, m0)
        if m0 < 0:
            self.setf(18)
            self.d[7] = 0
        elif (m0 >> 12) > 0xFFFF:
            self.setf(18)
            self.d[7] = 0xFFFF
        else:
            self.d[7] = m0 >> 12

    # -- commands ------------------------------------------------------------
    def run(self, cmd):
        sh = 12 if cmd & (1 << 19) else 0
        lm = bool(cmd & (1 << 10))
        op = cmd & 0x3F
        self.flag = 0
        if op == 0x01:
            self.project(0, sh, lm, True)
        elif op == 0x30:
            self.project(0, sh, lm, False)
            self.project(1, sh, lm, False)
            self.project(2, sh, lm, True)
        elif op == 0x06:
            p = [(s16(self.d[12 + i]), s16(self.d[12 + i] >> 16)) for i in range(3)]
            v = (p[0][0] * (p[1][1] - p[2][1]) + p[1][0] * (p[2][1] - p[0][1]) + p[2][0] * (p[0][1] - p[1][1]))
            self.check0(v)
            self.set_mac(0, v)
        elif op == 0x2D:
            self.avsz(s16(self.c[29]), [self.d[17], self.d[18], self.d[19]])
        elif op == 0x2E:
            self.avsz(s16(self.c[30]), [self.d[16], self.d[17], self.d[18], self.d[19]])
        elif op == 0x0C:
            rt = self.mat(0)
            d1, d2, d3 = rt[0][0], rt[1][1], rt[2][2]
            i1, i2, i3 = self.ir(1), self.ir(2), self.ir(3)
            self.set_mac(1, (i3 * d2 - i2 * d3) >> sh)
            self.set_mac(2, (i1 * d3 - i3 * d1) >> sh)
            self.set_mac(3, (i2 * d1 - i1 * d2) >> sh)
            self.macs_to_ir(lm)
        elif op == 0x28:
            for i in (1, 2, 3):
                self.set_mac(i, (self.ir(i) * self.ir(i)) >> sh)
            self.macs_to_ir(lm)
        elif op == 0x3D:
            for i in (1, 2, 3):
                self.set_mac(i, (self.ir(0) * self.ir(i)) >> sh)
            self.macs_to_ir(lm)
            self.push_colour()
        elif op == 0x3E:
            for i in (1, 2, 3):
                self.set_mac(i, ((self.mac(i) << sh) + self.ir(0) * self.ir(i)) >> sh)
            self.macs_to_ir(lm)
            self.push_colour()
        elif op == 0x10:
            c = self.rgbc()
            self.depth_cue([c[0] << 16, c[1] << 16, c[2] << 16], sh, lm)
            self.push_colour()
        elif op == 0x2A:
            for _ in range(3):
                w = self.d[20]
                self.depth_cue([(w & 0xFF) << 16, ((w >> 8) & 0xFF) << 16, ((w >> 16) & 0xFF) << 16], sh, lm)
                self.push_colour()
        elif op == 0x29:
            self.depth_cue(self.colour_ir(), sh, lm)
            self.push_colour()
        elif op == 0x11:
            self.depth_cue([self.ir(1) << 12, self.ir(2) << 12, self.ir(3) << 12], sh, lm)
            self.push_colour()
        elif op == 0x14:
            bk = [s32(self.c[13]), s32(self.c[14]), s32(self.c[15])]
            self.mat_times(self.mat(16), [self.ir(1), self.ir(2), self.ir(3)], bk, sh)
            self.macs_to_ir(lm)
            self.depth_cue(self.colour_ir(), sh, lm)
            self.push_colour()
        elif op == 0x1C:
            bk = [s32(self.c[13]), s32(self.c[14]), s32(self.c[15])]
            self.mat_times(self.mat(16), [self.ir(1), self.ir(2), self.ir(3)], bk, sh)
            self.macs_to_ir(lm)
            self.colour_out(sh, lm)
        elif op in (0x1E, 0x20):
            for n in range(1 if op == 0x1E else 3):
                self.light(n, sh, lm)
                self.push_colour()
        elif op in (0x1B, 0x3F):
            for n in range(1 if op == 0x1B else 3):
                self.light(n, sh, lm)
                self.colour_out(sh, lm)
        elif op in (0x13, 0x16):
            for n in range(1 if op == 0x13 else 3):
                self.light(n, sh, lm)
                self.depth_cue(self.colour_ir(), sh, lm)
                self.push_colour()
        elif op == 0x12:
            self.mvmva(cmd, sh, lm)
        else:
            raise ValueError(op)
        if self.flag & 0x7F87E000:
            self.flag |= 1 << 31
        self.c[31] = self.flag

    def colour_out(self, sh, lm):
        for i, p in enumerate(self.colour_ir()):
            self.set_mac(i + 1, p >> sh)
        self.macs_to_ir(lm)
        self.push_colour()

    def mvmva(self, cmd, sh, lm):
        mx, vv, cv = (cmd >> 17) & 3, (cmd >> 15) & 3, (cmd >> 13) & 3
        if mx == 3:
            r = self.rgbc()[0]
            rt = self.mat(0)
            m = [[-(r << 4), r << 4, self.ir(0)], [rt[0][2]] * 3, [rt[1][1]] * 3]
        else:
            m = self.mat([0, 8, 16][mx])
        v = [self.ir(1), self.ir(2), self.ir(3)] if vv == 3 else self.vec(vv)
        t = [0, 0, 0] if cv == 3 else [s32(self.c[b + i]) for b in [[5, 13, 21][cv]] for i in range(3)]
        if cv == 2:
            for i in range(3):
                first = self.acc(i + 1, [t[i] << 12, m[i][0] * v[0]])
                if not -0x8000 <= (first >> sh) <= 0x7FFF:
                    self.setf(self.IRB[i + 1])
                rest = self.acc(i + 1, [m[i][1] * v[1], m[i][2] * v[2]])
                self.set_mac(i + 1, rest >> sh)
        else:
            self.mat_times(m, v, t, sh)
        self.macs_to_ir(lm)


COMMANDS = {
    "RTPS": 0x01, "NCLIP": 0x06, "OP": 0x0C, "DPCS": 0x10, "INTPL": 0x11, "MVMVA": 0x12, "NCDS": 0x13,
    "CDP": 0x14, "NCDT": 0x16, "NCCS": 0x1B, "CC": 0x1C, "NCS": 0x1E, "NCT": 0x20, "SQR": 0x28, "DPCL": 0x29,
    "DPCT": 0x2A, "AVSZ3": 0x2D, "AVSZ4": 0x2E, "RTPT": 0x30, "GPF": 0x3D, "GPL": 0x3E, "NCCT": 0x3F,
}
SF = 1 << 19
LM = 1 << 10


def typical_writes(rng, scale):
    """A plausible register set-up; `scale` widens the ranges towards saturation."""
    def r16(lim):
        return rng.randint(-lim, lim) & 0xFFFF

    def pair(lim):
        return r16(lim) | (r16(lim) << 16)

    data = {}
    for n in range(3):
        data[2 * n] = pair(scale)
        data[2 * n + 1] = r16(scale)
    data[6] = rng.getrandbits(32)
    for r in (8, 9, 10, 11):
        data[r] = r16(min(0x7FFF, scale * 4))
    for r in (12, 13, 14):
        data[r] = pair(0x3FF)
    for r in (16, 17, 18, 19):
        data[r] = rng.randint(0, 0xFFFF if scale > 0x4000 else 0x3000)
    for r in (20, 21, 22):
        data[r] = rng.getrandbits(32)
    for r in (24, 25, 26, 27):
        data[r] = rng.getrandbits(32) if scale > 0x4000 else rng.randint(-0x100000, 0x100000) & 0xFFFFFFFF
    ctrl = {}
    for base in (0, 8, 16):
        for i in range(4):
            ctrl[base + i] = pair(0x1000 if scale < 0x4000 else 0x7FFF)
        ctrl[base + 4] = r16(0x1000 if scale < 0x4000 else 0x7FFF)
    big = 0x7FFFFFFF if scale > 0x4000 else 0x10000
    for r in (5, 6, 7, 13, 14, 15, 21, 22, 23):
        ctrl[r] = rng.randint(-big, big) & 0xFFFFFFFF
    ctrl[7] = rng.randint(0x100, 0x4000) if scale <= 0x4000 else ctrl[7]
    ctrl[24] = rng.randint(0, 320) << 16
    ctrl[25] = rng.randint(0, 240) << 16
    ctrl[26] = rng.choice([0x100, 0x200, 0x400, 0x1000]) if scale <= 0x4000 else rng.getrandbits(16)
    ctrl[27] = r16(0x8000 if scale > 0x4000 else 0x100)
    ctrl[28] = rng.randint(-0x2000000, 0x2000000) & 0xFFFFFFFF
    ctrl[29] = r16(0x200 if scale <= 0x4000 else 0x7FFF)
    ctrl[30] = r16(0x200 if scale <= 0x4000 else 0x7FFF)
    return data, ctrl


def emit(name, cmd, data, ctrl, enh=None):
    g = Gte(enh)
    for r, v in sorted(ctrl.items()):
        g.ctc2(r, v)
    for r, v in sorted(data.items()):
        g.mtc2(r, v)
    g.run(cmd)
    writes = " ".join("d%d=%08x" % (r, u32(v)) for r, v in sorted(data.items()))
    writes += " " + " ".join("c%d=%08x" % (r, u32(v)) for r, v in sorted(ctrl.items()))
    # Projection switches (see gte_model_test.cpp): names other than dN / cN.
    writes += " " + " ".join("%s=%08x" % (k, u32(v)) for k, v in sorted((enh or {}).items()))
    reads = " ".join("%08x" % g.mfc2(r) for r in range(32)) + " " + " ".join("%08x" % g.cfc2(r) for r in range(32))
    print("%s %08x | %s | %s" % (name, cmd, writes.strip(), reads))


def rt_words(m):
    """Control words 0-4 for a 3x3 rotation matrix (row-major)."""
    f = [v & 0xFFFF for row in m for v in row]
    return {0: f[0] | f[1] << 16, 1: f[2] | f[3] << 16, 2: f[4] | f[5] << 16, 3: f[6] | f[7] << 16, 4: f[8]}


def rtps_44bit_cases():
    """RTPS sums crossing the 44-bit limit at the second, third or last term of each row, both ways.

    With V0 = (2, 2, 2) each term is twice its matrix element; TR at its extreme puts the first
    term at the edge, so the crossing term alone decides which channel's flag is set."""
    rows = {2: (0x1000, -0x2000, 0), 3: (0, 0x1000, -0x2000), 4: (0, 0, 0x1000)}
    for row in range(3):
        for term, r in rows.items():
            for sign in (1, -1):
                m = [[0, 0, 0] for _ in range(3)]
                m[row] = [sign * v for v in r]
                ctrl = rt_words(m)
                ctrl.update({5 + k: 0 for k in range(3)})
                ctrl[5 + row] = 0x7FFFFFFF if sign > 0 else 0x80000000
                if row != 2:
                    ctrl[7] = 0x1000
                ctrl.update({24: 160 << 16, 25: 120 << 16, 26: 0x200})
                yield "rtps_44bit_row%d_term%d_%s" % (row, term, "pos" if sign > 0 else "neg"), 0x01 | SF, \
                    {0: 0x00020002, 1: 2}, ctrl


def edge_cases():
    yield from rtps_44bit_cases()
    # RTPS whose third sum exceeds 16 bits after >> 12: IR3 flag with sf = 0.
    yield "rtps_ir3_flag_sf0", 0x01, {0: 0, 1: 0x1000}, {4: 0x1000, 7: 0x10000, 26: 0x100}
    # With sf = 0 a third sum of exactly -0x8000 after >> 12 is not flagged; one below is.
    yield "rtps_ir3_flag_edge", 0x01, {0: 0, 1: 0}, {7: 0xFFFF8000, 26: 0x100}
    yield "rtps_ir3_flag_below_edge", 0x01, {0: 0, 1: 0}, {7: 0xFFFF7FFF, 26: 0x100}
    # With sf = 0 a third sum of exactly 0x7FFF after >> 12 is not flagged either.
    yield "rtps_ir3_flag_top_edge", 0x01, {0: 0, 1: 0}, {7: 0x7FFF, 26: 0x100}
    # A third sum of exactly 0xFFFF after >> 12: SZ3 = 0xFFFF without the SZ3 flag (IR3 flagged).
    yield "rtps_sz3_top_edge", 0x01 | SF, {0: 0, 1: 0}, {7: 0xFFFF, 26: 0x100}
    # sf = 1, lm = 1 with negative Z: IR3 = 0 and no IR3 flag.
    yield "rtps_lm_negative_z", 0x01 | SF | LM, {0: 0, 1: 0xFF00}, {4: 0x1000, 7: 0, 26: 0x100}
    # TRX = 0x7FFFFFFF and RT11 = VX0 = 0x7FFF: positive MAC1 overflow through the 44-bit wrap.
    yield "rtps_mac1_overflow", 0x01 | SF, {0: 0x7FFF, 1: 0x100}, {0: 0x7FFF, 4: 0x1000, 5: 0x7FFFFFFF, 7: 0x1000, 26: 0x100}
    # Divide overflow with SZ3 = 0.
    yield "rtps_divide_sz0", 0x01 | SF, {0: 0x00100010, 1: 0}, {0: 0x1000, 2: 0x1000, 4: 0x1000, 7: 0, 26: 0x200}
    # H not below 2 * SZ3.
    yield "rtps_divide_h_big", 0x01 | SF, {0: 0, 1: 0}, {4: 0x1000, 7: 500, 26: 1000}
    # A depth cue of exactly 0x1000 after >> 12 is not flagged.
    yield "rtps_ir0_top_edge", 0x01 | SF, {0: 0, 1: 0}, {4: 0x1000, 7: 0x100, 26: 0x100, 27: 0, 28: 0x1000000}
    # Depth cue saturating IR0.
    yield "rtps_ir0_sat", 0x01 | SF, {0: 0x00200020, 1: 0x40}, {0: 0x1000, 2: 0x1000, 4: 0x1000, 7: 0x80, 26: 0x400, 27: 0x7FFF, 28: 0x1000000}
    # Screen X/Y saturation.
    yield "rtps_sxy_sat", 0x01 | SF, {0: 0x70007000, 1: 0}, {0: 0x1000, 2: 0x1000, 4: 0x1000, 7: 0x10, 26: 0x1000}
    # With IR1 = IR2 = 0 the screen position is OFX, OFY: exactly on the -0x400 / 0x3FF limits
    # nothing is flagged, one step beyond sets bit 14 (X) or 13 (Y).
    for name, sx, sy in (("rtps_sxy_edge_lo_hi", -0x400, 0x3FF), ("rtps_sxy_edge_hi_lo", 0x3FF, -0x400),
                         ("rtps_sxy_beyond_lo_hi", -0x401, 0x400), ("rtps_sxy_beyond_hi_lo", 0x400, -0x401)):
        yield name, 0x01 | SF, {0: 0, 1: 0}, {7: 0x1000, 24: u32(sx << 16), 25: u32(sy << 16), 26: 0x100}
    yield ("rtpt_cube", 0x30 | SF, {0: 0xFF80FF80, 1: 0x80, 2: 0xFF800080, 3: 0xFF80, 4: 0x00800080, 5: 0x80},
           {0: 0x1000, 2: 0x1000, 4: 0x1000, 7: 0x400, 24: 160 << 16, 25: 120 << 16, 26: 0x200, 27: 0xFFFFFEAB & 0xFFFF, 28: 0x1400000})
    # AVSZ3 with a negative ZSF3: OTZ 0 and bit 18.
    yield "avsz3_negative_zsf", 0x2D, {17: 100, 18: 200, 19: 300}, {29: 0xFFFF}
    yield "avsz3_otz_sat", 0x2D, {17: 0xFFFF, 18: 0xFFFF, 19: 0xFFFF}, {29: 0x1000}
    yield "avsz3_zero", 0x2D, {17: 0, 18: 0, 19: 0}, {29: 0x155}
    yield "avsz4_plain", 0x2E, {16: 10, 17: 20, 18: 30, 19: 40}, {30: 0x100}
    yield "avsz4_mac0_overflow", 0x2E, {16: 0xFFFF, 17: 0xFFFF, 18: 0xFFFF, 19: 0xFFFF}, {30: 0x7FFF}
    # NCLIP orientations and a degenerate triangle.
    yield "nclip_ccw", 0x06, {12: 0, 13: 10, 14: 10 << 16}, {}
    yield "nclip_cw", 0x06, {12: 0, 13: 10 << 16, 14: 10}, {}
    yield "nclip_degenerate", 0x06, {12: 0, 13: 5 | (5 << 16), 14: 10 | (10 << 16)}, {}
    # Full 16-bit screen coordinates: the area passes 2^31 and sets the MAC0 overflow flag.
    yield "nclip_mac0_overflow_wide", 0x06, {12: 0x7FFF, 13: 0x7FFF0000, 14: 0x80008000}, {}
    yield "nclip_mac0_overflow", 0x06, {12: 0xFC00FC00, 13: 0x03FF0000 | 0xFC00, 14: 0x03FF03FF}, {}
    # OP with IR3 saturating alone: bit 22 without the summary bit.
    yield "op_ir3_only", 0x0C, {9: 0x7FFF, 10: 0, 11: 0}, {0: 0x0, 2: 0x7FFF, 4: 0}
    # GPF colour saturation: R = 255 with bit 21, summary clear.
    yield "gpf_colour_sat", 0x3D | SF, {8: 0x1000, 9: 0x7FFF, 10: 0, 11: 0}, {}
    yield "gpl_accumulate", 0x3E | SF, {8: 0x800, 9: 0x100, 10: 0x200, 11: 0x300, 25: 0x10, 26: 0x20, 27: 0x30}, {}
    # MVMVA with the far-colour translation: only the second and third products count.
    yield "mvmva_fc_fault", 0x12 | (0 << 17) | (0 << 15) | (2 << 13), {0: 0x1000, 1: 0}, {0: 0x1000, 21: 0}
    # MVMVA with the faulty fourth matrix.
    yield "mvmva_mx3", 0x12 | SF | (3 << 17) | (3 << 15) | (3 << 13), {6: 0x20, 8: 0x100, 9: 0x1000, 10: 0x800, 11: 0x400}, {0: 0x00020001, 1: 0x00040003, 2: 0x6}
    # MVMVA (rotation, V0, translation) crossing the 44-bit limit at each product of each row, both ways:
    # the overflow flags name the row's own MAC.
    for row in range(3):
        for term in range(3):
            for sign, tr, v in (("pos", 0x7FFFFFFF, 0x7FFF), ("neg", 0x80000000, 0x8000)):
                halves = [0] * 9
                halves[row * 3 + term] = 0x7FFF
                ctrl = {k: (halves[2 * k] & 0xFFFF) | ((halves[2 * k + 1] & 0xFFFF) << 16) for k in range(4)}
                ctrl[4] = halves[8]
                ctrl[5 + row] = tr
                vec = [0, 0, 0]
                vec[term] = v
                data = {0: vec[0] | (vec[1] << 16), 1: vec[2]}
                yield "mvmva_mac%d_%s_at_%d" % (row + 1, sign, term), 0x12 | SF, data, ctrl
    # DPCL towards a far colour at the 44-bit limit, the colour times IR pushing each row over it both
    # ways, with and without the shift; and a small one without the shift, where every unit shows.
    for row in range(3):
        for sign, fc, ir in (("pos", 0x7FFFFFFF, 0x8000), ("neg", 0x80000000, 0x7FFF)):
            for sf in (0, SF):
                data = {6: 0x00FFFFFF, 8: 0x1000, 9 + row: ir}
                yield "dpcl_mac%d_%s_%d" % (row + 1, sign, sf >> 19), 0x29 | sf, data, {21 + row: fc}
    yield "dpcl_small", 0x29, {6: 0x00102030, 8: 0x800, 9: 0x100, 10: 0xFF00, 11: 0x7FFF}, {21: 0x1234, 22: 0xFFFFF000, 23: 0x10}
    # MVMVA with the far colour: the first sum of each row over the 44-bit limit both ways (flags only),
    # and exactly at the edges of a signed 16-bit value after the shift (no IR flag) or one beyond.
    col0 = ((0, 0, False), (1, 1, True), (2, 3, False))  # row: control word, high half
    for row, word, high in col0:
        def rt_col0(v):
            return {k: 0 for k in range(5)} | {word: (v & 0xFFFF) << 16 if high else v & 0xFFFF}
        for sign, fc, v in (("pos", 0x7FFFFFFF, 0x7FFF), ("neg", 0x80000000, 0x8000)):
            yield ("mvmva_fc_mac%d_%s" % (row + 1, sign), 0x12 | SF | (2 << 13),
                   {0: v, 1: 0}, rt_col0(0x7FFF) | {21 + row: fc})
        for name, m, vx in (("max", 0x7FFF, 1), ("min", 0x8000, 1), ("over", 0x7FFF, 2), ("under", 0x8000, 2)):
            yield "mvmva_fc_ir%d_%s" % (row + 1, name), 0x12 | (2 << 13), {0: vx, 1: 0}, rt_col0(m)
    # RTPT whose first vertex alone saturates the depth cue: no IR0 flag, IR0 and MAC0 from the third.
    yield ("rtpt_first_depth_cue_saturates", 0x30 | SF, {0: 0, 1: 0x10, 2: 0, 3: 0x4000, 4: 0, 5: 0x4000},
           {0: 0x1000, 2: 0x1000, 4: 0x1000, 26: 0x100, 27: 0x100, 28: 0})
    yield ("rtpt_second_depth_cue_saturates", 0x30 | SF, {0: 0, 1: 0x4000, 2: 0, 3: 0x10, 4: 0, 5: 0x4000},
           {0: 0x1000, 2: 0x1000, 4: 0x1000, 26: 0x100, 27: 0x100, 28: 0})
    # AVSZ3 over an old OTZ: a negative product clears it; exactly 0xFFFF after the shift is not
    # saturated; 0x10000 is.
    yield "avsz3_negative_over_old_otz", 0x2D, {7: 0x1234, 17: 100, 18: 200, 19: 300}, {29: 0xFFFF}
    yield "avsz3_otz_at_limit", 0x2D, {17: 0x5555, 18: 0x5555, 19: 0x5555}, {29: 0x1000}
    yield "avsz3_otz_just_over", 0x2D, {17: 0x8000, 18: 0x8000, 19: 0}, {29: 0x1000}
    yield "sqr_lm", 0x28 | LM, {9: 0xFF00, 10: 0x300, 11: 0x7FFF}, {}
    yield "intpl_far", 0x11 | SF, {8: 0x800, 9: 0x100, 10: 0x2000, 11: 0x7000}, {21: 0x10000, 22: 0x100, 23: 0x7FFFFFFF}


def rotation(deg):
    """A rotation about Y in 1.12 fixed point."""
    c, s_ = round(math.cos(math.radians(deg)) * 4096), round(math.sin(math.radians(deg)) * 4096)
    return {"r0": c, "r2": s_, "r4": 0x1000, "r6": -s_, "r8": c}


def custom_matrix(deg, t):
    r = rotation(deg)
    m = {"m%d" % k: r.get("r%d" % k, 0) for k in range(9)}
    m.update({"t%d" % k: t[k] for k in range(3)})
    return m


def projection_settings():
    """Switch sets for the projection: FOV, widescreen and dome ratios, render pose, projective mapping."""
    proj = {"pproj": 1, "scx": 300 << 16, "scy": 250 << 16, "offx": 5 << 16, "offy": -(7 << 16)}
    return [
        ("fov_3_2", {"fovn": 3, "fovd": 2}),
        ("fov_2_3", {"fovn": 2, "fovd": 3}),
        ("fov_tiny", {"fovn": 1, "fovd": 0x300}),
        ("ws_16_9", {"aw": 16, "ah": 9}),
        ("ws_21_9", {"aw": 21, "ah": 9}),
        ("ws_native43", {"aw": 16, "ah": 9, "n43": 1}),
        ("ws_suppress", {"aw": 16, "ah": 9, "sup": 1, "thr": 0x800}),
        ("ws_suppress_dome", {"aw": 16, "ah": 9, "sup": 1, "thr": 0x600, "dome": 1, "da": 16, "db": 9}),
        ("dome", {"dome": 1, "da": 16, "db": 9, "thr": 0x700}),
        ("dome_4_3", {"dome": 1, "da": 4, "db": 3, "thr": 0x100}),
        ("dome_native43", {"dome": 1, "da": 16, "db": 9, "thr": 0x100, "n43": 1}),
        ("dome_all_sites", {"aw": 16, "ah": 9, "sites": 1, "dome": 1, "da": 16, "db": 9, "thr": 0x900}),
        ("pose_rotates", dict(rotation(30), pen=1, v0=40, v1=-20, v2=300)),
        ("pose_identity_view", {"pen": 1, "r0": 0x1000, "r4": 0x1000, "r8": 0x1000, "v0": 40, "v1": -20, "v2": 300}),
        ("pose_disabled_view", dict(rotation(30), pen=0, v0=-60, v2=150)),
        ("pose_one_off_diagonal", {"pen": 1, "r0": 0x1000, "r4": 0x1000, "r8": 0x1000, "r5": 0x80}),
    ] + [
        # Each element of the identity matters: one changed makes the pose rotate.
        ("pose_element_%d" % k, dict({"pen": 1, "r0": 0x1000, "r4": 0x1000, "r8": 0x1000, "v0": 40, "v2": 90},
                                     **{"r%d" % k: 0x800}))
        for k in range(9)
    ] + [

        ("projective", dict(proj)),
        ("projective_href", dict(proj, href=0x180)),
        ("projective_gpu", dict(proj, gpuproj=1)),
        ("projective_gpu_href_fov", dict(proj, gpuproj=1, href=0x300, fovn=5, fovd=4)),
        ("custom_matrix", dict(proj, gpuproj=1, umat=1, v0=1000, **custom_matrix(-20, [30, -10, 200]))),
        ("custom_matrix_gpu_off", dict(proj, umat=1, v0=50, **custom_matrix(-20, [30, -10, 200]))),
        ("custom_matrix_pose", dict(proj, gpuproj=1, umat=1, pen=1, **rotation(45), **custom_matrix(10, [0, 0, 100]))),
        ("ws_pose_fov", dict(rotation(-15), pen=1, v2=100, aw=16, ah=10, fovn=4, fovd=3)),
        ("ws_suppress_native43", {"aw": 16, "ah": 9, "sup": 1, "thr": 0x800, "n43": 1, "dome": 1, "da": 16, "db": 9}),
        ("dome_off_with_ratio", {"dome": 0, "da": 16, "db": 9, "thr": 0x100}),
        ("matrix_without_projective", dict(gpuproj=1, umat=1, v0=300, v2=-50, **custom_matrix(-20, [30, -10, 200]))),
        # Sums beyond 44 bits: view offsets on the translation, after a rotation, and a large custom matrix.
        ("view_beyond_44_bits", {"pen": 1, "r0": 0x1000, "r4": 0x1000, "r8": 0x1000,
                                 "v0": 0x7FFFFFF0, "v1": -0x7FFFFFF0, "v2": 0x100}),
        ("rotation_view_beyond_44_bits", dict(rotation(20), pen=1, v0=0x7FFFF000, v1=-0x7FFFF000, v2=0x2000)),
        ("custom_matrix_beyond_44_bits", dict(proj, gpuproj=1, umat=1, m0=0x7FFFFFF, m1=0x10000, m4=-0x7FFFFFF,
                                              m8=0x1000, t2=0x7FFFF000)),
        # Suppressed widescreen with the dome off but a dome ratio set: far vertices are not widened.
        ("ws_suppress_dome_off_with_ratio", {"aw": 16, "ah": 9, "sup": 1, "thr": 0x800, "dome": 0, "da": 16, "db": 9}),
    ]


def settings_of(name):
    return dict(projection_settings())[name]


def main():
    rng = random.Random(0x6E7E)
    for name, cmd, data, ctrl in edge_cases():
        emit(name, cmd, data, ctrl)
    prng = random.Random(0x9A05)
    for sname, enh in projection_settings():
        for op, oname in ((0x01, "rtps"), (0x30, "rtpt")):
            for i, var in enumerate((SF, SF | LM, 0)):
                for k in range(2):
                    data, ctrl = typical_writes(prng, 0x800)
                    emit("%s_%s_%d_%d" % (sname, oname, i, k), op | var, data, ctrl, enh)
    # One row of the custom matrix alone beyond 44 bits (a large element times a large sum): the
    # flag names that row's MAC.
    proj = {"pproj": 1, "scx": 300 << 16, "scy": 250 << 16, "gpuproj": 1, "umat": 1, "m0": 0x1000, "m4": 0x1000,
            "m8": 0x1000}
    emit("custom_matrix_row2_beyond_44_bits", 0x01 | SF, {0: 0x7FFF << 16, 1: 0x100},
         {0: 0x1000, 2: 0x7FFF, 4: 0x1000, 7: 0x400, 26: 0x200}, dict(proj, m4=0x7FFFFFF))
    emit("custom_matrix_row3_beyond_44_bits", 0x01 | SF, {0: 0, 1: 0x7FFF},
         {0: 0x1000, 2: 0x1000, 4: 0x7FFF, 7: 0x400, 26: 0x200}, dict(proj, m8=-0x7FFFFFF))
    # A near vertex under suppressed widescreen and a 4:3 present: no widening.
    emit("ws_suppress_native43_near", 0x01 | SF, {0: 100, 1: 0},
         {0: 0x1000, 2: 0x1000, 4: 0x1000, 7: 0x400, 24: 160 << 16, 25: 120 << 16, 26: 0x200},
         settings_of("ws_suppress_native43"))
    # The GPU's projective mapping from the sums needs a third sum above 4095; exactly 4096
    # (SZ3 = 1) takes it. RT11 = 0x1800 leaves S1 with a half IR1 drops (a different screen X).
    emit("projective_gpu_s3_4096", 0x01 | SF, {0: (1 << 16) | 1, 1: 4096},
         {0: 0x1800, 2: 0x1000, 4: 1, 24: 160 << 16, 25: 120 << 16, 26: 0x100}, settings_of("projective_gpu"))
    for cname, op in sorted(COMMANDS.items()):
        variants = [0, SF, SF | LM, LM]
        if op == 0x12:
            variants = [SF | (mx << 17) | (v << 15) | (cv << 13) | lm
                        for mx in range(4) for v in range(4) for cv in range(4) for lm in (0, LM)][::3]
        for i, var in enumerate(variants):
            for scale in (0x800, 0x7FFF):
                data, ctrl = typical_writes(rng, scale)
                emit("%s_%d_%x" % (cname.lower(), i, scale), op | var, data, ctrl)


if __name__ == "__main__":
    main()
