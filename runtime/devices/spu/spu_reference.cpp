// The reference timing model of the guest voices: key writes take effect
// after the frame, voices wait four frames after key on, decoding runs four
// samples at a time into a small ring, its own envelope rules, the mute bit,
// and reverb through a 44,100/22,050 Hz resampler.
#include <algorithm>

#include "runtime/devices/spu/spu_reference.h"

namespace spu {

namespace {

// Predictor weights in 1/64 units, for the newer and the older sample. Rows 5 to 15 are
// zero-filled, so any four-bit filter number indexes safely and those rows predict nothing.
constexpr int32_t FILTER_PAIRS[16][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
// The taps sum to 8191. Both sides plus CENTRE_TAP give 32766, so a shift by 15 keeps near-unity
// gain on the way down; without the centre, 16382 needs a shift by 14 on the way up.
constexpr int32_t HALF_BAND[10] = {10246, -2960, 1332, -616, 266, -103, 35, -10, 2, -1};  // odd offsets 1..19
constexpr int32_t CENTRE_TAP = 16384;

// Counter increment and step of one rate (shift 0-31, step bits 0-3).
struct Rate {
    // Signed change of the level, applied only on a frame where the counter ticks.
    int32_t step;
    // Added to the counter each frame. 0x8000 ticks every frame, 0x4000 every second one.
    uint32_t inc;
};

// Fast rates scale the step and slow rates shrink the increment. Shift 0 with step bits 0, rising,
// gives 7 * 2048 = 14336 on every frame; shift 12 gives a plain 7 on every second frame.
Rate rate(uint32_t shift, uint32_t step_bits, bool rising, bool exponential, int32_t level, uint32_t shift_limit)
{
    int32_t st = rising ? 7 - int32_t(step_bits) : int32_t(step_bits) - 8;
    if (shift < shift_limit) st *= 1 << (11 - std::min<uint32_t>(shift, 11));
    uint32_t inc = shift < 12 ? 0x8000u : shift <= 26 ? 0x8000u >> (shift - 11) : 0u;
    // An exponential rise runs at a quarter speed above 0x5FFF. The quarter comes from the step,
    // from the increment, or half from each at shift 10, where the step of 14 becomes 7 at half
    // the tick rate.
    if (exponential && rising && level > 0x5FFF) {
        if (shift <= 9) st >>= 2;
        else if (shift == 10) st >>= 1, inc = 0x4000;
        else inc >>= 2;
    } else if (exponential && !rising) {
        // The fall is proportional to the level: a step of -16384 at level 0x4000 becomes -8192.
        // The shift rounds down, so a positive level still loses at least 1 per tick and reaches
        // zero.
        st = (st * level) >> 15;
    }
    // Very slow rates would otherwise shift down to zero and stall. Only shift 31 with step bits 3
    // keeps a zero increment, which holds the level for good.
    if (inc == 0 && shift * 4 + step_bits != 0x7F) inc = 1;
    return {st, inc};
}

// Ticks once bit 15 is reached, then restarts from zero, dropping any remainder instead of
// carrying it over.
bool tick(uint32_t& counter, uint32_t inc)
{
    counter += inc;
    if (!(counter & 0x8000)) return false;
    counter = 0;
    return true;
}

int16_t ram16(uint32_t a) { return int16_t(uint16_t(ram[a & 0x7FFFE] | ram[(a & 0x7FFFE) + 1] << 8)); }

// A byte of a voice's source: sound RAM, or its bank (0 outside the bank's data).
uint8_t source_byte(const Voice& v, uint32_t addr)
{
    if (v.bank == 0) return ram[addr & RAM_MASK];
    return bank_block(v.bank, addr & ~0xFu)[addr & 0xF];
}

// Turns the two bytes at cur_addr into four samples, and first loads a header when the address
// sits on a 16-byte boundary. A block thus yields seven calls, or 28 samples. The caller decodes
// only below 11 buffered samples, so at most 14 wait in the 32-entry ring.
void decode_pair(int k, Voice& v, SourceDecode& d, bool noise)
{
    uint32_t addr = v.cur_addr & RAM_MASK;
    if ((addr & 0xF) == 0) {
        // These flags belong to the block just finished. The end is acted on when the next block
        // is due, not when the header carrying the flag was read.
        if (v.block_flags & block::LOOP_END) {
            s.endx_latch |= 1u << k;
            v.cur_addr = v.repeat_addr & RAM_MASK;
            addr = v.cur_addr;
            if (v.block_flags & block::LOOP_REPEAT) {
                note_event(EVENT_END_LOOP, uint8_t(k), addr);
            } else {
                note_event(EVENT_END_STOP, uint8_t(k), addr);
                // The level drops to zero at once, even if undecayed samples remain in the ring. A
                // noise voice does not depend on the decoded data and keeps sounding.
                if (!noise) {
                    v.env_level = 0;
                    v.env_phase = RELEASE;
                }
            }
        }
        uint8_t header, flags;
        if (v.bank == 0) {
            irq_check(addr, addr);
            header = ram[addr];
            flags = ram[addr + 1];
        } else {
            const uint8_t* b = bank_block(v.bank, addr);
            header = b[0];
            flags = b[1];
        }
        d.shift = header & 0xF;
        d.filter = header >> 4;
        v.block_flags = flags;
        // With repeat_set, the loop address already held wins over the one marked in the data. The
        // register copy counts in 8-byte units.
        if ((flags & block::LOOP_START) && !d.repeat_set) {
            v.repeat_addr = addr;
            vreg(k, voice_reg::REPEAT) = uint16_t(addr / 8);
        }
        addr = (addr + 2) & RAM_MASK;
    }
    if (v.bank == 0) irq_check(addr & ~0xFu, addr);
    const uint32_t pair = uint32_t(source_byte(v, addr)) | uint32_t(source_byte(v, addr + 1)) << 8;
    const int32_t f0 = FILTER_PAIRS[d.filter][0], f1 = FILTER_PAIRS[d.filter][1];
    int32_t newer = v.hist1, older = v.hist2;
    for (int i = 0; i < 4; ++i) {
        // Samples are packed low nibble first, so the lowest four bits of the first byte are the
        // oldest sample.
        const int32_t nibble = int32_t((pair >> (4 * i)) & 0xF);
        const int32_t signed_nibble = nibble >= 8 ? nibble - 16 : nibble;
        int32_t t;
        // Shift 0 maps nibble 7 to 28672 and nibble 8 to -32768. Shifts 13 to 15 would need a
        // negative shift count, so only the sign survives, as -128 or 0.
        if (d.shift <= 12) t = signed_nibble * (1 << (12 - d.shift));
        else t = nibble & 8 ? -128 : 0;
        // Each product is shifted apart, rounding toward minus infinity.
        const int32_t smp = clamp16(t + ((f1 * older) >> 6) + ((f0 * newer) >> 6));
        d.ring[(d.write_pos + i) & 31] = int16_t(smp);
        older = newer;
        newer = smp;
    }
    v.hist1 = int16_t(newer);
    v.hist2 = int16_t(older);
    d.write_pos = (d.write_pos + 4) & 31;
    d.avail = uint8_t(d.avail + 4);
    v.cur_addr = (addr + 2) & RAM_MASK;
}

// One reverb core step of one side at 22,050 Hz; returns its output.
struct Side {
    // These are register numbers, not values. The cross source of each side names the opposite
    // side's register, which is what feeds left into right and back.
    uint32_t same_src, cross_src, same_dst, cross_dst, comb[4], apf1, apf2, vol_in;
};
constexpr Side LEFT = {reg::SAME_SRC_L, reg::DIFF_SRC_R, reg::SAME_DST_L, reg::DIFF_DST_L,
                       {reg::COMB1_L, reg::COMB2_L, reg::COMB3_L, reg::COMB4_L}, reg::APF1_L, reg::APF2_L,
                       reg::REV_VOL_IN_L};
constexpr Side RIGHT = {reg::SAME_SRC_R, reg::DIFF_SRC_L, reg::SAME_DST_R, reg::DIFF_DST_R,
                        {reg::COMB1_R, reg::COMB2_R, reg::COMB3_R, reg::COMB4_R}, reg::APF1_R, reg::APF2_R,
                        reg::REV_VOL_IN_R};

inline int32_t vol(uint32_t r) { return int16_t(s.regs[r]); }

// Offsets count 16-bit units from the moving position. Bit 18 means the end of the 512 KiB was
// passed, and the overshoot continues from the base: with REV_BASE 0x8000, unit 0x40003 lands at
// byte 0x40006, three units past byte 0x40000.
uint32_t core_address(uint32_t units)
{
    uint32_t o = s.rev_cur / 2 + units;
    if (o & (1u << 18)) o += uint32_t(s.regs[reg::REV_BASE]) * 4;
    return (o * 2) & 0x7FFFE;
}

int32_t core_read(uint32_t units)
{
    const uint32_t a = core_address(units);
    irq_check(a, a);
    return ram16(a);
}

void core_write(uint32_t units, int32_t value, bool write_enable)
{
    const uint32_t a = core_address(units);
    // The address check comes before the write test, so a core with writes disabled can still
    // raise the interrupt.
    irq_check(a, a);
    if (!write_enable) return;
    const uint16_t v = uint16_t(clamp16(value));
    ram[a] = uint8_t(v);
    ram[a + 1] = uint8_t(v >> 8);
}

uint32_t at(uint32_t r) { return uint32_t(s.regs[r]) * 4; }
// The unit just before the address, which is what this cell's predecessor holds. The mask turns
// register value 0 into 0x3FFFF instead of an underflow.
uint32_t behind(uint32_t r) { return (uint32_t(s.regs[r]) * 4 - 1) & 0x3FFFF; }
// The difference wraps at 16 bits before scaling: stage 0x10 minus offset 0x20 gives 0xFFF0, hence
// unit 0x3FFC0.
uint32_t all_pass(uint32_t stage, uint32_t offset) { return ((uint32_t(s.regs[stage]) - s.regs[offset]) & 0xFFFF) * 4; }

// Weights the old wall sample by one minus the IIR volume. The shift by 14 leaves twice the final
// scale, which the caller halves after adding. At volume -0x8000 the sign flips, and a sample of
// -0x8000 yields 0.
int32_t iir_term(int32_t sample)
{
    const int32_t iir = vol(reg::IIR_VOL);
    int64_t j;
    if (iir == -0x8000) j = sample == -0x8000 ? 0 : -int64_t(sample) * 65536;
    else j = int64_t(sample) * (0x8000 - iir);
    return int32_t(j >> 14);
}

// Negating -0x8000 does not fit 16 bits, so it saturates.
int32_t negated(int32_t v) { return v == -0x8000 ? 0x7FFF : -v; }

// Products are shifted by 14 and their sums by 1 more, keeping an extra bit until the clamp. The
// order of accesses matters: wall results are stored before the combs and all-passes are read, so
// overlapping addresses see this step's values.
int32_t reverb_core(const Side& side, int32_t x, bool we)
{
    const int32_t i = (std::min(x, 0x7FFF) * vol(side.vol_in)) >> 14;
    const int32_t wall = vol(reg::WALL_VOL), iir = vol(reg::IIR_VOL);
    const int32_t same = std::max((((wall * core_read(at(side.same_src))) >> 14) + i) >> 1, -0x8000);
    const int32_t diff = std::max((((wall * core_read(at(side.cross_src))) >> 14) + i) >> 1, -0x8000);
    const int32_t new_same =
        clamp16((((iir * std::min(same, 0x7FFF)) >> 14) + iir_term(core_read(behind(side.same_dst)))) >> 1);
    const int32_t new_diff =
        clamp16((((iir * std::min(diff, 0x7FFF)) >> 14) + iir_term(core_read(behind(side.cross_dst)))) >> 1);
    core_write(at(side.same_dst), new_same, we);
    core_write(at(side.cross_dst), new_diff, we);
    const int32_t apf1_in = core_read(all_pass(side.apf1, reg::APF_OFF1));
    const int32_t a = clamp16(
        (((vol(reg::COMB_VOL3) * core_read(at(side.comb[2]))) >> 14) +
         ((vol(reg::COMB_VOL4) * core_read(at(side.comb[3]))) >> 14) +
         ((vol(reg::COMB_VOL2) * core_read(at(side.comb[1]))) >> 14) +
         ((vol(reg::COMB_VOL1) * core_read(at(side.comb[0]))) >> 14) + ((apf1_in * negated(vol(reg::APF_VOL1))) >> 14)) >>
        1);
    const int32_t apf2_in = core_read(all_pass(side.apf2, reg::APF_OFF2));
    const int32_t b = clamp16(apf1_in + ((((vol(reg::APF_VOL1) * a) >> 14) + ((apf2_in * negated(vol(reg::APF_VOL2))) >> 14)) >> 1));
    core_write(at(side.apf1), a, we);
    core_write(at(side.apf2), b, we);
    return clamp16(apf2_in + ((vol(reg::APF_VOL2) * b) >> 15));
}

}  // namespace

void ref_sweep_step(SweepEnv& env, uint16_t value)
{
    if (!(value & volume::SWEEP)) {
        // A fixed volume doubles to full scale: 0x3FFF becomes 0x7FFE.
        env.level = int16_t(value * 2);
        return;
    }
    const bool falling = value & volume::FALLING, negative = value & volume::NEGATIVE;
    const bool exponential = value & volume::EXPONENTIAL;
    // Rising means numerically upward. A negative volume that falls in loudness moves up toward
    // zero, so it counts as rising.
    const bool rising = falling == negative;
    const uint32_t shift = (value >> 2) & 0x1F, step_bits = value & 3;
    int32_t st = rising ? 7 - int32_t(step_bits) : -8 + int32_t(step_bits);
    if (shift < 11) st *= 1 << (11 - shift);
    uint32_t inc = shift < 12 ? 0x8000u : shift <= 26 ? 0x8000u >> (shift - 11) : 0u;
    const int32_t level = env.level;
    if (exponential && rising && level > 0x5FFF) {
        if (shift <= 9) st >>= 2;
        else if (shift == 10) st >>= 1, inc = 0x4000;
        else inc >>= 2;
    } else if (exponential && !rising) {
        st = (st * level) >> 15;
    }
    if ((value & volume::RATE) != volume::RATE && inc == 0) inc = 1;
    uint32_t counter = uint32_t(env.counter);
    const bool overflow = tick(counter, inc);
    env.counter = int32_t(counter);
    if (!overflow) return;
    int32_t v = level + st;
    // A downward move stays on its own side of zero according to the sign flag, while an upward
    // move may use the full 16-bit range.
    if (rising) v = clamp16(v);
    else if (negative) v = std::clamp(v, -0x8000, 0);
    else v = std::clamp(v, 0, 0x7FFF);
    env.level = int16_t(v);
}

// Each phase only selects a rate; decay keeps the defaults of step bits 0 and an exponential fall.
// The phase changes after the new level is stored, so the next phase first acts on the following
// frame.
void ref_adsr_run(Voice& v, uint16_t lo, uint16_t hi)
{
    uint32_t shift, step_bits = 0;
    bool rising = false, exponential = true;
    switch (v.env_phase) {
    case ATTACK:
        shift = (lo >> 10) & 0x1F, step_bits = (lo >> 8) & 3, rising = true, exponential = lo & 0x8000;
        break;
    case DECAY: shift = (lo >> 4) & 0xF; break;
    case SUSTAIN:
        shift = (hi >> 8) & 0x1F, step_bits = (hi >> 6) & 3, rising = !(hi & 0x4000), exponential = hi & 0x8000;
        break;
    case RELEASE:
        shift = hi & 0x1F, exponential = hi & 0x20;
        // Release has no step bits, so rate() would see 0x7C, not 0x7F, and creep on with an
        // increment of 1. This return makes shift 31 hold the level.
        if (shift == 31) return;
        break;
    default: return;
    }
    const int32_t level = int16_t(v.env_level);
    const Rate r = rate(shift, step_bits, rising, exponential, level, 12);
    if (!tick(v.env_counter, r.inc)) return;
    int32_t next = level + r.step;
    next = rising ? clamp16(next) : std::max(next, 0);
    v.env_level = uint16_t(next);
    // A linear attack of 14336 per frame goes 0, 14336, 28672, then saturates at 32767 and enters
    // decay on the third frame.
    if (v.env_phase == ATTACK && next >= 0x7FFF) v.env_phase = DECAY;
    else if (v.env_phase == DECAY && uint32_t(next) < adsr::sustain_level(lo)) v.env_phase = SUSTAIN;
}

// Output uses the ring position and level from before this frame's advance. prev_out enters as the
// modulation source and leaves holding this voice's output, so the order in which voices are run
// matters.
int32_t ref_voice_frame(int k, bool noise, bool pmod, int32_t& prev_out)
{
    Voice& v = s.voices[k];
    SourceDecode& d = s.decode[k];
    const uint16_t* r = slot_regs(k);
    if (d.avail < 11) {
        decode_pair(k, v, d, noise);
    } else if (v.bank == 0) {
        // Without a decode, the last pair read is checked again, so a voice with a full ring still
        // touches its address each frame.
        const uint32_t a = (v.cur_addr - 2) & RAM_MASK;
        irq_check(a & ~0xFu, a);
    }
    int32_t sample;
    if (noise) {
        sample = int16_t(s.noise_lfsr);
    } else {
        int16_t w[4];
        for (int i = 0; i < 4; ++i) w[i] = d.ring[(d.read_pos + i) & 31];
        // The top eight bits of the 12-bit fraction pick the weights for four neighbouring
        // samples.
        const GaussRow& g = gauss_rows[(v.pitch_counter >> 4) & 0xFF];
        sample = int16_t((g.w[0] * w[0] + g.w[1] * w[1] + g.w[2] * w[2] + g.w[3] * w[3]) >> 15);
    }
    const int32_t level = int16_t(v.env_level);
    uint8_t& delay = s.play_delay[k];
    // Envelope and pitch stand still during the delay, but decoding above goes on and fills the
    // ring.
    if (delay > 0) {
        --delay;
    } else {
        ref_adsr_run(v, r[voice_reg::ADSR_LO], r[voice_reg::ADSR_HI]);
        int32_t step = r[voice_reg::PITCH];
        // Pitch 0x1000 with prev_out 0x4000 gives 0x1800, or one and a half samples per frame. The
        // clamp below limits the advance to four samples, as many as one decode supplies.
        if (pmod) step += (int32_t(int16_t(r[voice_reg::PITCH])) * prev_out) >> 15;
        step = std::clamp(step, 0, 0x3FFF);
        v.pitch_counter += uint32_t(step);
        const uint32_t advance = v.pitch_counter >> 12;
        d.read_pos = uint8_t((d.read_pos + advance) & 31);
        d.avail = uint8_t(d.avail > advance ? d.avail - advance : 0);
        v.pitch_counter &= 0xFFF;
    }
    const int32_t out = (level * sample) >> 15;
    v.sample_idx = d.read_pos;
    prev_out = out;
    return out;
}

void ref_keys_after_frame()
{
    const uint32_t off = s.key_off_pending, on = s.key_on_pending;
    s.key_off_pending = s.key_on_pending = 0;
    // Off goes before on, so a voice in both masks ends keyed on. The disable check comes last and
    // silences even voices keyed on here.
    if (off) key_off(off);
    if (on) key_on(on);
    if (!(ctrl_reg() & ctrl::ENABLE))
        for (int v = 0; v < GUEST_VOICES; ++v) {
            s.voices[v].env_phase = RELEASE;
            s.voices[v].env_level = 0;
        }
}

void ref_reverb(int32_t wet_l, int32_t wet_r, bool write_enable, int32_t* out_l, int32_t* out_r)
{
    const uint32_t p = s.rvb_pos;
    s.rvb_in[0][p] = int16_t(clamp16(wet_l));
    s.rvb_in[1][p] = int16_t(clamp16(wet_r));
    int32_t out[2];
    // Even frames replay a stored core output. Only odd frames run the core and touch sound RAM,
    // which halves the rate.
    if (!(p & 1)) {
        for (int c = 0; c < 2; ++c) out[c] = s.rvb_out[c][(p / 2 + 22) & 31];
    } else {
        // The centre lies 19 frames back, so the outermost taps reach from the current input to 38
        // frames ago and never into unwritten future slots.
        const uint32_t centre = (p + 45) & 63;
        const Side* sides[2] = {&LEFT, &RIGHT};
        for (int c = 0; c < 2; ++c) {
            int32_t sum = CENTRE_TAP * s.rvb_in[c][centre];
            for (int i = 0; i < 10; ++i) {
                const uint32_t o = uint32_t(2 * i + 1);
                sum += HALF_BAND[i] * (s.rvb_in[c][(centre + o) & 63] + s.rvb_in[c][(centre - o) & 63]);
            }
            s.rvb_out[c][p / 2] = int16_t(reverb_core(*sides[c], clamp16(sum >> 15), write_enable));
        }
        // Both sides share one position, so it moves only after both have run. On wrapping past
        // the end it restarts at the base, given in 8-byte units.
        s.rev_cur = (s.rev_cur + 2) & 0x7FFFE;
        if (s.rev_cur == 0) s.rev_cur = uint32_t(s.regs[reg::REV_BASE]) * 8;
        for (int c = 0; c < 2; ++c) {
            int32_t sum = 0;
            for (int i = 0; i < 10; ++i)
                sum += HALF_BAND[i] * (s.rvb_out[c][(p / 2 + 22 - i) & 31] + s.rvb_out[c][(p / 2 + 23 + i) & 31]);
            out[c] = clamp16(sum >> 14);
        }
    }
    s.rvb_pos = uint8_t((p + 1) & 63);
    *out_l = (out[0] * vol(reg::REV_VOL_OUT_L)) >> 15;
    *out_r = (out[1] * vol(reg::REV_VOL_OUT_R)) >> 15;
}

}  // namespace spu
