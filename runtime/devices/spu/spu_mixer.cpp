// The lazy mixer: renders the 44,100 Hz frames that are due (768 guest cycles
// each) in blocks of up to 2048 and queues them in the output ring. Per frame:
// volume sweeps, ADPCM decoding, Gaussian interpolation, pitch and pitch
// modulation, ADSR, the voice mix, CD audio, the capture buffers, noise, the
// half-rate reverb and the main volume.
#include <algorithm>
#include <cstdlib>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_envelope.h"
#include "runtime/devices/spu/spu_state.h"
#include "runtime/hw/clock.h"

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
    uint64_t live;      // slots that can run at all this block
    uint64_t sweeping;  // slots with a volume in sweep mode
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
    const uint32_t filter = block::filter(b[0]);
    const uint8_t flags = b[1];
    v.window[0] = v.window[block::SAMPLES];
    v.window[1] = v.window[block::SAMPLES + 1];
    v.window[2] = v.window[block::SAMPLES + 2];
    // A nibble shifted into the top of 16 bits and back down by at most 12 is
    // exactly the nibble times 2^(12 - shift).
    int32_t scaled[16];
    for (int n = 0; n < 16; ++n) scaled[n] = (n < 8 ? n : n - 16) * (1 << (12 - shift));
    int16_t* out = v.samples();
    int32_t h1 = v.hist1, h2 = v.hist2;
    const uint8_t* data = b + 2;
    if (filter == 0) {
        for (int i = 0; i < block::SAMPLES / 2; ++i) {
            out[2 * i] = int16_t(scaled[data[i] & 0xF]);
            out[2 * i + 1] = int16_t(scaled[data[i] >> 4]);
        }
        h1 = out[block::SAMPLES - 1];
        h2 = out[block::SAMPLES - 2];
    } else {
        const int32_t f0 = FILTERS[filter][0], f1 = FILTERS[filter][1];
        auto next = [&](int32_t t) {
            int32_t smp = t + ((f0 * h1 + f1 * h2 + 32) >> 6);
            if (uint32_t(smp + 0x8000) > 0xFFFF) [[unlikely]]
                smp = clamp16(smp);
            h2 = h1;
            h1 = smp;
            return int16_t(smp);
        };
        for (int i = 0; i < block::SAMPLES / 2; ++i) {
            out[2 * i] = next(scaled[data[i] & 0xF]);
            out[2 * i + 1] = next(scaled[data[i] >> 4]);
        }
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

// The weighted sum of four neighbouring samples. No overflow: every weight is
// below 0x6000 and the four add up to less than 0x8000.
inline int32_t gauss_sum(const int16_t* weights, const int16_t* samples)
{
#if defined(__SSE2__)
    const __m128i products = _mm_madd_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(weights)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(samples)));
    return _mm_cvtsi128_si32(products) + _mm_cvtsi128_si32(_mm_srli_si128(products, 4));
#else
    return weights[0] * samples[0] + weights[1] * samples[1] + weights[2] * samples[2] + weights[3] * samples[3];
#endif
}

// The fields a voice changes every frame, held apart so that a voice running
// through a whole block keeps them in registers; the block decoder works on
// the record itself.
struct VoiceRun {
    Voice& v;
    // Full words, with the level and the phase apart: when spilled, narrower or
    // neighbouring fields get compared as one wider load, which defeats store forwarding.
    uint32_t env_phase;
    uint32_t active, pitch_counter, env_counter;
    int32_t sample_idx;
    uint32_t env_level;

    explicit VoiceRun(Voice& voice) : v(voice) { load(); }
    void load()
    {
        active = v.active, pitch_counter = v.pitch_counter, env_counter = v.env_counter;
        sample_idx = v.sample_idx, env_level = v.env_level, env_phase = v.env_phase;
    }
    void store()
    {
        v.active = active, v.pitch_counter = pitch_counter, v.env_counter = env_counter;
        v.sample_idx = sample_idx, v.env_level = uint16_t(env_level), v.env_phase = uint8_t(env_phase);
    }
};

inline Voice& record(Voice& v) { return v; }
inline Voice& record(VoiceRun& run) { return run.v; }
inline void decode(Voice& v, int k, bool guest) { decode_block(v, k, guest); }
inline void decode(VoiceRun& run, int k, bool guest)
{
    run.store();
    decode_block(run.v, k, guest);
    run.load();
}

// One voice slot for one frame; returns its output (0 when silent). noise is
// the generator's value for this frame, prev_out the modulating slot's output.
template <typename V>
[[gnu::always_inline]] inline int32_t voice_frame(V& v, int k, const uint16_t* r, bool guest, bool noise, bool pmod,
                                                  int32_t prev_out, uint16_t noise_value)
{
    if (!v.active && !(guest && (r[voice_reg::PITCH] != 0 || v.sample_idx >= block::SAMPLES))) return 0;
    // The pitch step is at most four samples, so one block at a time keeps up.
    if (v.sample_idx >= block::SAMPLES) [[unlikely]]
        decode(v, k, guest);
    int32_t out = 0;
    if (v.active) {
        int32_t sample;
        if (noise) {
            sample = int16_t(noise_value);
        } else {
            const int16_t* w = record(v).window + v.sample_idx;  // s(i-3) .. s(i)
            sample = int16_t(gauss_sum(gauss_rows[(v.pitch_counter >> 4) & 0xFF].w, w) >> 15);
        }
        out = (sample * int32_t(v.env_level)) >> 15;
        if (uint32_t(out + 0x8000) > 0xFFFF) [[unlikely]]
            out = clamp16(out);
        adsr_run(v, r[voice_reg::ADSR_LO], r[voice_reg::ADSR_HI]);
        if (v.env_phase == RELEASE && v.env_level == 0) v.active = 0;
    }
    uint32_t step = r[voice_reg::PITCH];
    if (pmod) step = uint16_t((int32_t(int16_t(step)) * (prev_out + 0x8000)) >> 15);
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
    // Nothing a block does brings an idle voice to life: only key on does.
    for (int i = 0; i < b.slots; ++i) {
        const Voice& v = s.voices[i];
        if (v.active || (i < GUEST_VOICES && (vreg(i, voice_reg::PITCH) != 0 || v.sample_idx >= block::SAMPLES)))
            b.live |= uint64_t(1) << i;
        if ((vreg(i, voice_reg::VOL_L) | vreg(i, voice_reg::VOL_R)) & volume::SWEEP) b.sweeping |= uint64_t(1) << i;
    }
    b.run_voices = (b.k & ctrl::ENABLE) && b.live;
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

bool slot_flag(uint32_t mask, int k) { return (mask >> k) & 1; }

// What the voices of one frame leave for the rest of the frame.
struct VoiceSums {
    int32_t dry_l, dry_r, wet_l, wet_r, voice1, voice3;
};

// The part of an enabled frame after the voices: main volume, voice-sum tap,
// CD audio, capture, noise, reverb. Returns the frame before the final limit.
inline void finish_frame(const BlockSetup& b, int j, VoiceSums v, bool noise_done, int32_t* out_l, int32_t* out_r)
{
    const int32_t m_l = volume_now(s.main_env[0], s.regs[reg::MAIN_VOL_L]);
    const int32_t m_r = volume_now(s.main_env[1], s.regs[reg::MAIN_VOL_R]);
    sweep_env_step(s.main_env[0], s.regs[reg::MAIN_VOL_L]);
    sweep_env_step(s.main_env[1], s.regs[reg::MAIN_VOL_R]);
    s_voice_sum[2 * j] = int16_t(clamp16(v.dry_l));
    s_voice_sum[2 * j + 1] = int16_t(clamp16(v.dry_r));
    int16_t cd_l, cd_r;
    cd_take(&cd_l, &cd_r, b.cd_on);
    if (b.cd_on) {
        const int32_t c_l = (cd_l * b.cd_vol_l) >> 15, c_r = (cd_r * b.cd_vol_r) >> 15;
        v.dry_l += c_l;
        v.dry_r += c_r;
        if (b.cd_reverb) v.wet_l += c_l, v.wet_r += c_r;
    }
    capture(cd_l, cd_r, v.voice1, v.voice3);
    if (!noise_done) noise_step(b);
    int32_t rev_l, rev_r;
    half_rate_reverb(b, v.wet_l, v.wet_r, &rev_l, &rev_r);
    *out_l = (clamp16(rev_l + v.dry_l) * m_l) >> 15;
    *out_r = (clamp16(rev_r + v.dry_r) * m_r) >> 15;
}

// One frame with every slot in turn (the reference order of the mixer).
VoiceSums voices_one_frame(const BlockSetup& b)
{
    VoiceSums sums{};
    if (!b.run_voices) return sums;
    // A slot's sweeps and its voice do not touch other slots, so each slot runs both in turn.
    int32_t prev_out = 0;
    for (int k = 0; k < b.slots; ++k) {
        const uint16_t* r = &s.regs[voice_reg::index(k, 0)];
        if (slot_flag(b.sweeping, k)) {
            sweep_env_step(s.voice_env[k][0], r[voice_reg::VOL_L]);
            sweep_env_step(s.voice_env[k][1], r[voice_reg::VOL_R]);
        }
        if (!slot_flag(b.live, k)) {
            prev_out = 0;
            continue;
        }
        const bool guest = k < GUEST_VOICES;
        const int32_t out = voice_frame(s.voices[k], k, r, guest, slot_flag(b.non, k),
                                        guest && k > 0 && slot_flag(b.pmon, k), prev_out, s.noise_lfsr);
        prev_out = out;
        if (k == 1) sums.voice1 = out;
        if (k == 3) sums.voice3 = out;
        if (!out) continue;
        const int32_t l = (volume_now(s.voice_env[k][0], r[voice_reg::VOL_L]) * out) >> 15;
        const int32_t rr = (volume_now(s.voice_env[k][1], r[voice_reg::VOL_R]) * out) >> 15;
        sums.dry_l += l;
        sums.dry_r += rr;
        if (slot_flag(b.eon, k)) sums.wet_l += l, sums.wet_r += rr;
    }
    return sums;
}

// Whether a voice of this block may read sound RAM that the block itself
// writes (the capture buffers, or the reverb area while reverb writes): then
// the frames must run in order. Each voice's path is walked over the most
// blocks it can decode in n frames (n x 4 / 28 + 2), following the loop flags.
bool voices_read_written_ram(const BlockSetup& b, int n)
{
    const uint32_t most_blocks = uint32_t(n) * 4 / block::SAMPLES + 2;
    const uint32_t written_from = b.reverb_write ? uint32_t(s.regs[reg::REV_BASE]) * 8 : RAM_BYTES;
    constexpr uint32_t capture_end = capture::VOICE3 + capture::POS_MASK + 1;
    for (int k = 0; k < b.slots; ++k) {
        const Voice& v = s.voices[k];
        if (!slot_flag(b.live, k) || v.bank != 0) continue;
        uint32_t next = v.cur_addr, repeat = v.repeat_addr;
        uint8_t flags = v.block_flags;
        for (uint32_t i = 0; i < most_blocks; ++i) {
            if (flags & block::LOOP_END) next = repeat;
            uint32_t a = next & RAM_MASK;
            if (a > RAM_LAST_BLOCK) a = 0;
            if (a < capture_end || a + block::BYTES > written_from) return true;
            flags = ram[a + 1];
            if (flags & block::LOOP_START) repeat = a;
            next = a + block::BYTES;
        }
    }
    return false;
}

int16_t s_slot_out[2][BLOCK_FRAMES];
int16_t s_capture_voice[2][BLOCK_FRAMES];  // voices 1 and 3
const int16_t s_silent[BLOCK_FRAMES] = {};
int32_t s_dry[2][BLOCK_FRAMES], s_wet[2][BLOCK_FRAMES];
uint16_t s_noise[BLOCK_FRAMES];

// The voices of a whole block slot by slot: each voice's state stays in
// registers across the frames. Gives the same frames as the reference order
// when no voice reads what the block writes. An interrupt a voice finds is
// raised at once: there is one interrupt address and the whole block lies
// within one catch-up, so which access reaches it first makes no difference.
// One live slot through a block. Its switches are template arguments, so the
// frame loop carries no tests for them.
template <bool SWEEPING, bool NOISE, bool PMOD>
void run_slot(int k, int n, const int16_t* prev, int16_t* out, bool eon)
{
    const uint16_t* r = &s.regs[voice_reg::index(k, 0)];
    const bool guest = k < GUEST_VOICES;
    SweepEnv env_l = s.voice_env[k][0], env_r = s.voice_env[k][1];
    VoiceRun v(s.voices[k]);
    for (int j = 0; j < n; ++j) {
        if constexpr (SWEEPING) {
            sweep_env_step(env_l, r[voice_reg::VOL_L]);
            sweep_env_step(env_r, r[voice_reg::VOL_R]);
        }
        const int32_t o = voice_frame(v, k, r, guest, NOISE, PMOD, PMOD ? prev[j] : 0, NOISE ? s_noise[j] : 0);
        out[j] = int16_t(o);
        if (!o) continue;
        const int32_t l = (volume_now(env_l, r[voice_reg::VOL_L]) * o) >> 15;
        const int32_t rr = (volume_now(env_r, r[voice_reg::VOL_R]) * o) >> 15;
        s_dry[0][j] += l;
        s_dry[1][j] += rr;
        if (eon) s_wet[0][j] += l, s_wet[1][j] += rr;
    }
    v.store();
    s.voice_env[k][0] = env_l, s.voice_env[k][1] = env_r;
}

using SlotRun = void (*)(int, int, const int16_t*, int16_t*, bool);
constexpr SlotRun SLOT_RUNS[8] = {
    run_slot<false, false, false>, run_slot<false, false, true>, run_slot<false, true, false>,
    run_slot<false, true, true>,   run_slot<true, false, false>, run_slot<true, false, true>,
    run_slot<true, true, false>,   run_slot<true, true, true>,
};

void voices_by_slot(const BlockSetup& b, int n)
{
    for (int j = 0; j < n; ++j) {
        s_noise[j] = s.noise_lfsr;
        noise_step(b);
    }
    for (auto* sums : {s_dry[0], s_dry[1], s_wet[0], s_wet[1]}) std::fill_n(sums, n, 0);
    std::fill_n(s_capture_voice[0], n, int16_t(0));
    std::fill_n(s_capture_voice[1], n, int16_t(0));
    const int16_t* prev = s_silent;
    for (int k = 0; k < b.slots; ++k) {
        const bool sweeping = slot_flag(b.sweeping, k);
        if (!slot_flag(b.live, k)) {
            for (int j = 0; sweeping && j < n; ++j) {
                sweep_env_step(s.voice_env[k][0], vreg(k, voice_reg::VOL_L));
                sweep_env_step(s.voice_env[k][1], vreg(k, voice_reg::VOL_R));
            }
            prev = s_silent;
            continue;
        }
        const bool noise = slot_flag(b.non, k), pmod = k > 0 && k < GUEST_VOICES && slot_flag(b.pmon, k);
        int16_t* out = s_slot_out[k & 1];
        SLOT_RUNS[(sweeping ? 4 : 0) | (noise ? 2 : 0) | (pmod ? 1 : 0)](k, n, prev, out, slot_flag(b.eon, k));
        if (k == 1) std::copy_n(out, n, s_capture_voice[0]);
        if (k == 3) std::copy_n(out, n, s_capture_voice[1]);
        prev = out;
    }
}

void render_block(int n)
{
    if (n <= 0) return;
    n = std::min(n, BLOCK_FRAMES);
    const BlockSetup b = block_setup();
    s.regs[reg::STATUS] = uint16_t(b.k & ctrl::STATUS_MIRROR);
    const bool enabled = b.k & ctrl::ENABLE;
    const bool by_slot = b.run_voices && !mixer_frame_order && !voices_read_written_ram(b, n);
    if (by_slot) voices_by_slot(b, n);
    int32_t block_peak = 0;

    for (int j = 0; j < n; ++j) {
        int32_t out_l = 0, out_r = 0;
        if (enabled) {
            VoiceSums v;
            if (by_slot) {
                v = VoiceSums{s_dry[0][j], s_dry[1][j], s_wet[0][j], s_wet[1][j], s_capture_voice[0][j],
                              s_capture_voice[1][j]};
            } else {
                v = voices_one_frame(b);
            }
            finish_frame(b, j, v, by_slot, &out_l, &out_r);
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

bool mixer_frame_order = false;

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
