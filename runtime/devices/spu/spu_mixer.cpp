// The lazy mixer: renders the 44,100 Hz frames that are due (768 guest cycles
// each) in blocks of up to 2048 and queues them in the output ring. Per frame:
// volume sweeps, ADPCM decoding, Gaussian interpolation, pitch and pitch
// modulation, ADSR, the voice mix, CD audio, the capture buffers, noise, the
// half-rate reverb and the main volume.
#include <algorithm>
#include <cstdlib>

#include "runtime/core/clock.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_state.h"

namespace spu {

namespace {

uint32_t s_out[OUT_RING_FRAMES];
int32_t s_out_head;
int32_t s_out_count;
uint64_t s_out_drops;
int (*s_gate)(void);
void (*s_overlay)(const int16_t*, int32_t);
bool s_catching_up;

int16_t s_block[BLOCK_FRAMES * 2];
int16_t s_voice_sum[BLOCK_FRAMES * 2];

constexpr int32_t FILTERS[5][2] = {{0, 0}, {60, 0}, {115, -52}, {98, -55}, {122, -60}};
constexpr uint8_t SILENT_END_BLOCK[block::BYTES] = {0x00, block::LOOP_END};

// What a block reads once at its start.
struct BlockSetup {
    uint32_t k;
    bool run_voices;
    int slots;
    int32_t cd_vol_l, cd_vol_r;
    bool cd_on, cd_reverb;
    uint32_t eon, pmon, non;
    int32_t noise_step, noise_period;
    bool reverb_write;
};

void decode_block(Voice& v, int slot, bool guest)
{
    if (v.block_flags & block::LOOP_END) {
        v.cur_addr = v.repeat_addr & RAM_MASK;
        if (v.block_flags & block::LOOP_REPEAT) {
            if (v.active) note_event(EVENT_END_LOOP, uint8_t(slot), v.cur_addr);
        } else {
            if (v.active) note_event(EVENT_END_STOP, uint8_t(slot), v.cur_addr);
            v.env_phase = RELEASE;
            v.env_counter = 0;
            v.env_level = 0;
        }
    }
    uint32_t addr = v.cur_addr & RAM_MASK;
    if (addr > RAM_LAST_BLOCK) addr = 0;
    const uint8_t* b;
    if (v.bank == 0) {
        irq_check(addr, addr + block::BYTES - 1);
        b = &ram[addr];
    } else {
        b = bank_block(v.bank, addr);
    }
    v.sample_idx -= block::SAMPLES;
    const uint32_t shift = block::shift(b[0]);
    const int32_t f0 = FILTERS[block::filter(b[0])][0], f1 = FILTERS[block::filter(b[0])][1];
    const uint8_t flags = b[1];
    v.window[0] = v.window[block::SAMPLES];
    v.window[1] = v.window[block::SAMPLES + 1];
    v.window[2] = v.window[block::SAMPLES + 2];
    int32_t h1 = v.hist1, h2 = v.hist2;
    int16_t* out = v.samples();
    for (int i = 0; i < block::SAMPLES; ++i) {
        const uint32_t nibble = (b[2 + i / 2] >> ((i & 1) * 4)) & 0xF;
        const int32_t t = int32_t(int16_t(uint16_t(nibble << 12))) >> shift;
        const int32_t smp = clamp16(t + ((f0 * h1 + f1 * h2 + 32) >> 6));
        h2 = h1;
        h1 = smp;
        out[i] = int16_t(smp);
    }
    v.hist1 = int16_t(h1);
    v.hist2 = int16_t(h2);
    if (flags & block::LOOP_START) {
        v.repeat_addr = addr;
        if (guest) vreg(slot, voice_reg::REPEAT) = uint16_t(addr / 8);
    }
    v.cur_addr = (addr + block::BYTES) & RAM_MASK;
    v.block_flags = flags;
    if (guest && (flags & block::LOOP_END)) s.endx_latch |= 1u << slot;
}

// One voice slot for one frame; returns its output (0 when silent).
inline int32_t voice_frame(const BlockSetup& b, int k, int32_t prev_out)
{
    Voice& v = s.voices[k];
    const uint16_t* r = &s.regs[voice_reg::index(k, 0)];
    const bool guest = k < GUEST_VOICES;
    if (!v.active && !(guest && (r[voice_reg::PITCH] != 0 || v.sample_idx >= block::SAMPLES))) return 0;
    // The pitch step is at most four samples, so one block at a time keeps up.
    if (v.sample_idx >= block::SAMPLES) decode_block(v, k, guest);
    int32_t out = 0;
    if (v.active) {
        int32_t sample;
        if ((b.non >> k) & 1) {
            sample = int16_t(s.noise_lfsr);
        } else {
            const uint32_t g = (v.pitch_counter >> 4) & 0xFF;
            const int16_t* w = v.window + v.sample_idx;  // s(i-3) .. s(i)
            const int16_t* G = spu_gauss_table;
            sample = int16_t((G[0xFF - g] * w[0] + G[0x1FF - g] * w[1] + G[0x100 + g] * w[2] + G[g] * w[3]) >> 15);
        }
        out = clamp16((sample * int32_t(v.env_level)) >> 15);
        adsr_run(v, r[voice_reg::ADSR_LO], r[voice_reg::ADSR_HI]);
        if (v.env_phase == RELEASE && v.env_level == 0) v.active = 0;
    }
    uint32_t step = r[voice_reg::PITCH];
    if (guest && k > 0 && ((b.pmon >> k) & 1)) step = uint16_t((int32_t(int16_t(step)) * (prev_out + 0x8000)) >> 15);
    if (step > 0x4000) step = 0x4000;
    v.pitch_counter += step;
    v.sample_idx += int32_t(v.pitch_counter >> 12);
    v.pitch_counter &= 0xFFF;
    return out;
}

inline void capture_write(uint32_t base, int32_t value)
{
    const uint32_t a = (base + s.capture_pos) & RAM_MASK;
    irq_check(a, a + 1);
    ram[a] = uint8_t(value);
    ram[a + 1] = uint8_t(uint32_t(value) >> 8);
}

inline void capture(int32_t cd_l, int32_t cd_r, int32_t voice1, int32_t voice3)
{
    capture_write(capture::CD_LEFT, cd_l);
    capture_write(capture::CD_RIGHT, cd_r);
    capture_write(capture::VOICE1, voice1);
    capture_write(capture::VOICE3, voice3);
    s.capture_pos = (s.capture_pos + 2) & capture::POS_MASK;
}

inline void noise_step(const BlockSetup& b)
{
    s.noise_timer -= b.noise_step;
    if (s.noise_timer >= 0) return;
    const uint32_t x = s.noise_lfsr;
    const uint32_t fb = ((x >> 15) ^ (x >> 12) ^ (x >> 11) ^ (x >> 10)) & 1;
    s.noise_lfsr = uint16_t(((x << 1) | fb) ^ 1);
    s.noise_timer += b.noise_period;
    if (s.noise_timer < 0) s.noise_timer += b.noise_period;
}

// The reverb runs on every second frame and its output is averaged between steps.
inline void half_rate_reverb(const BlockSetup& b, int32_t wet_l, int32_t wet_r, int32_t* out_l, int32_t* out_r)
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
    reverb_step(clamp16((wet_l + s.rev_in_hold_l) >> 1), clamp16((wet_r + s.rev_in_hold_r) >> 1), b.reverb_write);
    *out_l = (prev_l + s.rev_out_l) >> 1;
    *out_r = (prev_r + s.rev_out_r) >> 1;
    s.rev_phase = 0;
}

BlockSetup block_setup()
{
    BlockSetup b{};
    b.k = ctrl_reg();
    b.slots = GUEST_VOICES;
    if (b.k & ctrl::ENABLE) {
        for (int i = 0; i < b.slots && !b.run_voices; ++i) {
            const Voice& v = s.voices[i];
            b.run_voices = v.active || (i < GUEST_VOICES && (vreg(i, voice_reg::PITCH) != 0 ||
                                                             v.sample_idx >= block::SAMPLES));
        }
    }
    b.cd_vol_l = int16_t(s.regs[reg::CD_VOL_L]);
    b.cd_vol_r = int16_t(s.regs[reg::CD_VOL_R]);
    b.eon = mask24(reg::EON_LO);
    b.pmon = mask24(reg::PMON_LO);
    b.non = mask24(reg::NON_LO);
    b.cd_on = b.k & ctrl::CD_ENABLE;
    b.cd_reverb = (b.k & (ctrl::CD_ENABLE | ctrl::CD_REVERB)) == (ctrl::CD_ENABLE | ctrl::CD_REVERB);
    b.noise_step = int32_t(ctrl::noise_step(b.k)) + 4;
    b.noise_period = int32_t(0x20000u >> ctrl::noise_shift(b.k));
    b.reverb_write = b.k & ctrl::REVERB_MASTER;
    return b;
}

void render_block(int n)
{
    if (n <= 0) return;
    n = std::min(n, BLOCK_FRAMES);
    const BlockSetup b = block_setup();
    s.regs[reg::STATUS] = uint16_t(b.k & ctrl::STATUS_MIRROR);
    const bool enabled = b.k & ctrl::ENABLE;
    int32_t block_peak = 0;

    for (int j = 0; j < n; ++j) {
        int32_t out_l = 0, out_r = 0;
        if (enabled) {
            const int32_t m_l = volume_now(s.main_env[0], s.regs[reg::MAIN_VOL_L]);
            const int32_t m_r = volume_now(s.main_env[1], s.regs[reg::MAIN_VOL_R]);
            sweep_env_step(s.main_env[0], s.regs[reg::MAIN_VOL_L]);
            sweep_env_step(s.main_env[1], s.regs[reg::MAIN_VOL_R]);

            int32_t dry_l = 0, dry_r = 0, wet_l = 0, wet_r = 0, voice1 = 0, voice3 = 0;
            if (b.run_voices) {
                for (int k = 0; k < b.slots; ++k) {
                    sweep_env_step(s.voice_env[k][0], vreg(k, voice_reg::VOL_L));
                    sweep_env_step(s.voice_env[k][1], vreg(k, voice_reg::VOL_R));
                }
                int32_t prev_out = 0;
                for (int k = 0; k < b.slots; ++k) {
                    const int32_t out = voice_frame(b, k, prev_out);
                    prev_out = out;
                    if (k == 1) voice1 = out;
                    if (k == 3) voice3 = out;
                    if (!out) continue;
                    const int32_t l = (volume_now(s.voice_env[k][0], vreg(k, voice_reg::VOL_L)) * out) >> 15;
                    const int32_t r = (volume_now(s.voice_env[k][1], vreg(k, voice_reg::VOL_R)) * out) >> 15;
                    dry_l += l;
                    dry_r += r;
                    if ((b.eon >> k) & 1) wet_l += l, wet_r += r;
                }
            }
            s_voice_sum[2 * j] = int16_t(clamp16(dry_l));
            s_voice_sum[2 * j + 1] = int16_t(clamp16(dry_r));

            int16_t cd_l, cd_r;
            cd_take(&cd_l, &cd_r, b.cd_on);
            if (b.cd_on) {
                const int32_t c_l = (cd_l * b.cd_vol_l) >> 15, c_r = (cd_r * b.cd_vol_r) >> 15;
                dry_l += c_l;
                dry_r += c_r;
                if (b.cd_reverb) wet_l += c_l, wet_r += c_r;
            }
            capture(cd_l, cd_r, voice1, voice3);
            noise_step(b);
            int32_t rev_l, rev_r;
            half_rate_reverb(b, wet_l, wet_r, &rev_l, &rev_r);
            out_l = (clamp16(rev_l + dry_l) * m_l) >> 15;
            out_r = (clamp16(rev_r + dry_r) * m_r) >> 15;
        } else {
            capture(0, 0, 0, 0);
        }
        out_l = clamp16(out_l);
        out_r = clamp16(out_r);
        s_block[2 * j] = int16_t(out_l);
        s_block[2 * j + 1] = int16_t(out_r);
        const int32_t peak = std::max(std::abs(out_l), std::abs(out_r));
        if (peak) ++s.nonzero_frames;
        block_peak = std::max(block_peak, peak);
    }

    if (enabled) audio_trace_pcm(AUDIO_TAP_VOICE_SUM, s_voice_sum, n);
    s.render_frames += uint64_t(n);
    s.last_peak = block_peak;
    s.peak = std::max(s.peak, block_peak);
    if (s_overlay) s_overlay(s_block, n);
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, s_block, n);
}

void queue_block(int n)
{
    for (int j = 0; j < n; ++j) {
        if (s_out_count == OUT_RING_FRAMES) {
            s_out_head = (s_out_head + 1) & (OUT_RING_FRAMES - 1);
            --s_out_count;
            ++s_out_drops;
        }
        s_out[(s_out_head + s_out_count) & (OUT_RING_FRAMES - 1)] =
            uint16_t(s_block[2 * j]) | uint32_t(uint16_t(s_block[2 * j + 1])) << 16;
        ++s_out_count;
    }
}

}  // namespace

void output_reset()
{
    s_out_head = 0;
    s_out_count = 0;
}

const uint8_t* bank_block(uint32_t, uint32_t) { return SILENT_END_BLOCK; }

}  // namespace spu

using namespace spu;

extern "C" {

void spu_catch_up(void)
{
    const uint64_t now = psx_get_cycle_count();
    if (!s.clock_valid) {
        s.clock = now;
        s.clock_valid = 1;
    }
    if (now < s.clock) {
        s.clock = now;
        return;
    }
    if (now - s.clock < CYCLES_PER_FRAME || s_catching_up) return;
    uint64_t frames = (now - s.clock) / CYCLES_PER_FRAME;
    s.clock += frames * CYCLES_PER_FRAME;
    s_catching_up = true;
    const bool discard = s_gate && s_gate() != 0;
    while (frames > 0) {
        const int n = int(std::min<uint64_t>(frames, BLOCK_FRAMES));
        render_block(n);
        if (!discard) queue_block(n);
        frames -= uint64_t(n);
    }
    s_catching_up = false;
}

int32_t spu_output_available(void) { return s_out_count; }

int32_t spu_output_pop(uint32_t* frames, int32_t n)
{
    if (!frames || n <= 0) return 0;
    const int32_t m = std::min(n, s_out_count);
    for (int32_t i = 0; i < m; ++i) frames[i] = s_out[(s_out_head + i) & (OUT_RING_FRAMES - 1)];
    s_out_head = (s_out_head + m) & (OUT_RING_FRAMES - 1);
    s_out_count -= m;
    return m;
}

void spu_output_drop(int32_t n)
{
    if (n <= 0) return;
    const int32_t m = std::min(n, s_out_count);
    s_out_head = (s_out_head + m) & (OUT_RING_FRAMES - 1);
    s_out_count -= m;
}

void spu_output_flush(void) { output_reset(); }
uint64_t spu_output_overflow_drops(void) { return s_out_drops; }

void spu_set_output_gate(int (*gate)(void)) { s_gate = gate; }
void spu_set_pcm_overlay(void (*overlay)(const int16_t*, int32_t)) { s_overlay = overlay; }

uint64_t spu_render_frames(void) { return s.render_frames; }
uint64_t spu_nonzero_frames(void) { return s.nonzero_frames; }
int32_t spu_last_peak(void) { return s.last_peak; }
int32_t spu_peak(void) { return s.peak; }

}  // extern "C"
