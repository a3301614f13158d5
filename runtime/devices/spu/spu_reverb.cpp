// One step of the reverb network: reflection filters, comb taps and two
// all-pass stages, all delay lines kept in the work area at the top of sound RAM.
#include <algorithm>
#include <bit>
#include <cstring>

#include "runtime/devices/spu/spu_state.h"

namespace spu {

namespace {

static_assert(std::endian::native == std::endian::little);

inline int32_t vol(uint32_t r) { return int16_t(s.regs[r]); }
inline int32_t mul15(int32_t a, int32_t b) { return (a * b) >> 15; }

// One step's view of the work area, which runs from the work-area start to
// the end of sound RAM; the walk position is fixed for the whole step. CHECK:
// an interrupt may still be raised by an access of this step. Everything
// inlines into the step, so the registers are read once each.
template <bool CHECK>
struct Area {
    int32_t base, size, at;  // at: the walk position within the area
    bool write_enable;

    // Byte address of register r's delay line plus extra bytes, folded into the area.
    [[gnu::always_inline]] uint32_t address(uint32_t r, int32_t extra) const
    {
        int32_t off = int32_t(s.regs[r]) * 8 + at + extra;
        // Nearly always within one turn of the area; the division is for small areas.
        if (off >= size) off = off - size < size ? off - size : off % size;
        else if (off < 0) off = off + size >= 0 ? off + size : (off % size + size) % size;
        return uint32_t(base + off);
    }
    [[gnu::always_inline]] void check(uint32_t a) const
    {
        if (CHECK && !s.irq_flag) [[unlikely]]
            irq_match(a, a);
    }
    [[gnu::always_inline]] int32_t read(uint32_t r, int32_t extra = 0) const
    {
        const uint32_t a = address(r, extra);
        check(a);
        int16_t v;
        std::memcpy(&v, &ram[a & 0x7FFFE], 2);  // sound RAM is little-endian, like the host
        return v;
    }
    [[gnu::always_inline]] void write(uint32_t r, int32_t value) const
    {
        const uint32_t a = address(r, 0);
        check(a);
        if (!write_enable) return;
        const int16_t v = int16_t(clamp16(value));
        std::memcpy(&ram[a & 0x7FFFE], &v, 2);
    }
};

// [dst] = [dst - 2] + ((in + [src] x wall - [dst - 2]) x iir)
template <bool CHECK>
[[gnu::always_inline]] inline void reflection(const Area<CHECK>& area, uint32_t dst, uint32_t src, int32_t in)
{
    const int32_t prev = area.read(dst, -2);
    const int32_t source = area.read(src);
    const int64_t delta = int64_t(in) + mul15(source, vol(reg::WALL_VOL)) - prev;
    area.write(dst, prev + int32_t((delta * vol(reg::IIR_VOL)) >> 15));
}

template <bool CHECK>
[[gnu::always_inline]] inline int32_t all_pass(const Area<CHECK>& area, uint32_t r, uint32_t offset_reg, uint32_t vol_reg, int32_t in)
{
    const int32_t delay = -int32_t(s.regs[offset_reg]) * 8;
    const int32_t v = vol(vol_reg);
    const int32_t x = in - mul15(area.read(r, delay), v);
    area.write(r, x);
    return area.read(r, delay) + mul15(clamp16(x), v);
}

// Read one after the other, in the taps' order (a sum would leave the order open).
template <bool CHECK>
[[gnu::always_inline]] inline int32_t comb(const Area<CHECK>& area, const uint32_t (&taps)[4])
{
    constexpr uint32_t volumes[4] = {reg::COMB_VOL1, reg::COMB_VOL2, reg::COMB_VOL3, reg::COMB_VOL4};
    int32_t sum = 0;
    for (int i = 0; i < 4; ++i) sum += mul15(area.read(taps[i]), vol(volumes[i]));
    return sum;
}

template <bool CHECK>
void step(int32_t in_l, int32_t in_r, bool we)
{
    const int32_t base = int32_t(s.regs[reg::REV_BASE]) * 8;
    const Area<CHECK> area{base, int32_t(RAM_BYTES) - base, int32_t(s.rev_cur) - base, we};
    const int32_t lin = mul15(in_l, vol(reg::REV_VOL_IN_L));
    const int32_t rin = mul15(in_r, vol(reg::REV_VOL_IN_R));
    reflection(area, reg::SAME_DST_L, reg::SAME_SRC_L, lin);
    reflection(area, reg::SAME_DST_R, reg::SAME_SRC_R, rin);
    reflection(area, reg::DIFF_DST_L, reg::DIFF_SRC_R, lin);
    reflection(area, reg::DIFF_DST_R, reg::DIFF_SRC_L, rin);
    const int32_t lc = comb(area, {reg::COMB1_L, reg::COMB2_L, reg::COMB3_L, reg::COMB4_L});
    const int32_t rc = comb(area, {reg::COMB1_R, reg::COMB2_R, reg::COMB3_R, reg::COMB4_R});
    const int32_t l1 = all_pass(area, reg::APF1_L, reg::APF_OFF1, reg::APF_VOL1, lc);
    const int32_t r1 = all_pass(area, reg::APF1_R, reg::APF_OFF1, reg::APF_VOL1, rc);
    const int32_t l2 = all_pass(area, reg::APF2_L, reg::APF_OFF2, reg::APF_VOL2, l1);
    const int32_t r2 = all_pass(area, reg::APF2_R, reg::APF_OFF2, reg::APF_VOL2, r1);
    s.rev_out_l = mul15(clamp16(l2), vol(reg::REV_VOL_OUT_L));
    s.rev_out_r = mul15(clamp16(r2), vol(reg::REV_VOL_OUT_R));
    const uint32_t next = (s.rev_cur + 2) & 0x7FFFE;
    s.rev_cur = next < uint32_t(base) ? uint32_t(base) : next;
}

bool interrupt_armed()
{
    constexpr uint32_t armed = ctrl::ENABLE | ctrl::IRQ_ENABLE;
    return (s.regs[reg::CTRL] & armed) == armed && !s.irq_flag;
}

// The reverb runs on every second frame and its output is averaged between
// steps: a frame either holds its input or runs the step.
template <class Step>
[[gnu::always_inline]] inline void half_rate(int32_t wet_l, int32_t wet_r, int32_t* out_l, int32_t* out_r, Step&& run)
{
    if (!s.rev_phase) {
        s.rev_in_hold_l = wet_l;
        s.rev_in_hold_r = wet_r;
        *out_l = s.rev_out_l;
        *out_r = s.rev_out_r;
        s.rev_phase = 1;
        return;
    }
    const int32_t prev_l = s.rev_out_l, prev_r = s.rev_out_r;
    run(clamp16((wet_l + s.rev_in_hold_l) >> 1), clamp16((wet_r + s.rev_in_hold_r) >> 1));
    *out_l = (prev_l + s.rev_out_l) >> 1;
    *out_r = (prev_r + s.rev_out_r) >> 1;
    s.rev_phase = 0;
}

// The step over a whole block with interrupts off: the registers cannot
// change within a block, so every tap's offset is folded into the area once.
// Between the walk positions where some tap crosses the end of the area (or
// the walk wraps), a tap's address is the walk position plus a fixed
// displacement. Held in locals, nothing is reloaded after the step's RAM writes.
struct FastStep {
    // Tap offsets in the order of the accesses.
    enum Tap : int {
        SAME_L_PREV, SAME_L_SRC, SAME_L_DST, SAME_R_PREV, SAME_R_SRC, SAME_R_DST,
        DIFF_L_PREV, DIFF_L_SRC, DIFF_L_DST, DIFF_R_PREV, DIFF_R_SRC, DIFF_R_DST,
        COMB_L, COMB_R = COMB_L + 4,  // four taps each
        APF1_L_DELAY = COMB_R + 4, APF1_L_DST, APF1_R_DELAY, APF1_R_DST,
        APF2_L_DELAY, APF2_L_DST, APF2_R_DELAY, APF2_R_DST,
        TAPS
    };
    uint32_t off[TAPS];
    int32_t disp[TAPS];     // address minus walk position, for positions from..limit - 1
    uint32_t from, limit;  // the range disp holds for; empty until first set
    uint32_t base, size;
    int32_t vol_in_l, vol_in_r, wall, iir, comb_vol[4], apf_vol1, apf_vol2, vol_out_l, vol_out_r;
    bool write_enable;

    explicit FastStep(bool we)
    {
        base = uint32_t(s.regs[reg::REV_BASE]) * 8;
        size = RAM_BYTES - base;
        from = limit = 0;
        write_enable = we;
        auto fold = [this](uint32_t r, int32_t extra) {
            const int32_t n = int32_t(size);
            return uint32_t(((int32_t(s.regs[r]) * 8 + extra) % n + n) % n);
        };
        auto reflection_taps = [&](int at, uint32_t dst, uint32_t src) {
            off[at] = fold(dst, -2), off[at + 1] = fold(src, 0), off[at + 2] = fold(dst, 0);
        };
        reflection_taps(SAME_L_PREV, reg::SAME_DST_L, reg::SAME_SRC_L);
        reflection_taps(SAME_R_PREV, reg::SAME_DST_R, reg::SAME_SRC_R);
        reflection_taps(DIFF_L_PREV, reg::DIFF_DST_L, reg::DIFF_SRC_R);
        reflection_taps(DIFF_R_PREV, reg::DIFF_DST_R, reg::DIFF_SRC_L);
        const uint32_t combs[8] = {reg::COMB1_L, reg::COMB2_L, reg::COMB3_L, reg::COMB4_L,
                                   reg::COMB1_R, reg::COMB2_R, reg::COMB3_R, reg::COMB4_R};
        for (int i = 0; i < 8; ++i) off[COMB_L + i] = fold(combs[i], 0);
        auto apf_taps = [&](int at, uint32_t r, uint32_t offset_reg) {
            off[at] = fold(r, -int32_t(s.regs[offset_reg]) * 8), off[at + 1] = fold(r, 0);
        };
        apf_taps(APF1_L_DELAY, reg::APF1_L, reg::APF_OFF1);
        apf_taps(APF1_R_DELAY, reg::APF1_R, reg::APF_OFF1);
        apf_taps(APF2_L_DELAY, reg::APF2_L, reg::APF_OFF2);
        apf_taps(APF2_R_DELAY, reg::APF2_R, reg::APF_OFF2);
        vol_in_l = vol(reg::REV_VOL_IN_L), vol_in_r = vol(reg::REV_VOL_IN_R);
        wall = vol(reg::WALL_VOL), iir = vol(reg::IIR_VOL);
        comb_vol[0] = vol(reg::COMB_VOL1), comb_vol[1] = vol(reg::COMB_VOL2);
        comb_vol[2] = vol(reg::COMB_VOL3), comb_vol[3] = vol(reg::COMB_VOL4);
        apf_vol1 = vol(reg::APF_VOL1), apf_vol2 = vol(reg::APF_VOL2);
        vol_out_l = vol(reg::REV_VOL_OUT_L), vol_out_r = vol(reg::REV_VOL_OUT_R);
    }

    // The displacements at walk position cur, and the positions they hold for.
    void displace(uint32_t cur)
    {
        const uint32_t at = cur - base;
        uint32_t next = size;  // the walk wraps to the area start here
        for (int t = 0; t < TAPS; ++t) {
            if (off[t] + at >= size) {
                disp[t] = int32_t(off[t]) - int32_t(size);
            } else {
                disp[t] = int32_t(off[t]);
                next = std::min(next, size - off[t]);
            }
        }
        from = cur;
        limit = base + next;
    }

    // The step at walk position cur (which must be even and lie within the
    // area, so that no address needs folding); returns the next position.
    [[gnu::always_inline]] uint32_t run(uint32_t cur, int32_t in_l, int32_t in_r, int32_t* out_l, int32_t* out_r)
    {
        if (cur < from || cur >= limit) [[unlikely]]
            displace(cur);
        auto address = [&](int tap) { return uint32_t(int32_t(cur) + disp[tap]); };
        auto read = [&](int tap) {
            int16_t v;
            std::memcpy(&v, &ram[address(tap)], 2);
            return int32_t(v);
        };
        auto write = [&](int tap, int32_t value) {
            if (!write_enable) return;
            const int16_t v = int16_t(clamp16(value));
            std::memcpy(&ram[address(tap)], &v, 2);
        };
        auto reflection = [&](int tap, int32_t in) {
            const int32_t prev = read(tap);
            const int32_t source = read(tap + 1);
            const int64_t delta = int64_t(in) + mul15(source, wall) - prev;
            write(tap + 2, prev + int32_t((delta * iir) >> 15));
        };
        auto comb = [&](int tap) {
            int32_t sum = 0;
            for (int i = 0; i < 4; ++i) sum += mul15(read(tap + i), comb_vol[i]);
            return sum;
        };
        auto all_pass = [&](int tap, int32_t v, int32_t in) {
            const int32_t x = in - mul15(read(tap), v);
            write(tap + 1, x);
            return read(tap) + mul15(clamp16(x), v);
        };
        const int32_t lin = mul15(in_l, vol_in_l), rin = mul15(in_r, vol_in_r);
        reflection(SAME_L_PREV, lin);
        reflection(SAME_R_PREV, rin);
        reflection(DIFF_L_PREV, lin);
        reflection(DIFF_R_PREV, rin);
        const int32_t lc = comb(COMB_L), rc = comb(COMB_R);
        const int32_t l1 = all_pass(APF1_L_DELAY, apf_vol1, lc);
        const int32_t r1 = all_pass(APF1_R_DELAY, apf_vol1, rc);
        const int32_t l2 = all_pass(APF2_L_DELAY, apf_vol2, l1);
        const int32_t r2 = all_pass(APF2_R_DELAY, apf_vol2, r1);
        *out_l = mul15(clamp16(l2), vol_out_l);
        *out_r = mul15(clamp16(r2), vol_out_r);
        const uint32_t next = (cur + 2) & 0x7FFFE;
        return next < base ? base : next;
    }
};

}  // namespace

void reverb_step(int32_t in_l, int32_t in_r, bool we)
{
    // The control register cannot change during a step.
    if (interrupt_armed()) step<true>(in_l, in_r, we);
    else step<false>(in_l, in_r, we);
}

void reverb_frame(int32_t wet_l, int32_t wet_r, bool we, int32_t* out_l, int32_t* out_r)
{
    half_rate(wet_l, wet_r, out_l, out_r, [we](int32_t l, int32_t r) { reverb_step(l, r, we); });
}

void reverb_frames(const int32_t* wet_l, const int32_t* wet_r, int n, bool we, int32_t* out_l, int32_t* out_r)
{
    if (interrupt_armed()) {
        for (int j = 0; j < n; ++j) reverb_frame(wet_l[j], wet_r[j], we, &out_l[j], &out_r[j]);
        return;
    }
    if (n <= 0) return;
    FastStep fast(we);
    // The half-rate state stays in locals through the block.
    uint32_t cur = s.rev_cur;
    bool phase = s.rev_phase;
    int32_t hold_l = s.rev_in_hold_l, hold_r = s.rev_in_hold_r;
    int32_t rev_l = s.rev_out_l, rev_r = s.rev_out_r;
    for (int j = 0; j < n; ++j) {
        const int32_t w_l = wet_l[j], w_r = wet_r[j];
        if (!phase) {
            hold_l = w_l, hold_r = w_r;
            out_l[j] = rev_l, out_r[j] = rev_r;
            phase = true;
            continue;
        }
        const int32_t in_l = clamp16((w_l + hold_l) >> 1), in_r = clamp16((w_r + hold_r) >> 1);
        const int32_t prev_l = rev_l, prev_r = rev_r;
        if (cur >= fast.base && cur < RAM_BYTES && !(cur & 1)) [[likely]] {
            cur = fast.run(cur, in_l, in_r, &rev_l, &rev_r);
        } else {
            // A walk position outside the area (only a loaded state can leave one).
            s.rev_cur = cur;
            step<false>(in_l, in_r, we);
            cur = s.rev_cur, rev_l = s.rev_out_l, rev_r = s.rev_out_r;
        }
        out_l[j] = (prev_l + rev_l) >> 1;
        out_r[j] = (prev_r + rev_r) >> 1;
        phase = false;
    }
    s.rev_cur = cur;
    s.rev_phase = phase;
    s.rev_in_hold_l = hold_l, s.rev_in_hold_r = hold_r;
    s.rev_out_l = rev_l, s.rev_out_r = rev_r;
}

}  // namespace spu
