// The lazy mixer: renders the 44,100 Hz frames that are due (768 guest cycles
// each) in blocks of up to 2048 and queues them in the output ring. Per frame:
// volume sweeps, ADPCM decoding, Gaussian interpolation, pitch and pitch
// modulation, ADSR, the voice mix, CD audio, the capture buffers, noise, the
// half-rate reverb and the main volume.
#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_envelope.h"
#include "runtime/devices/spu/spu_reference.h"
#include "runtime/devices/spu/spu_state.h"
#include "runtime/hw/clock.h"

namespace spu {

namespace {

// Sound RAM holds little-endian samples, copied as they lie.
static_assert(std::endian::native == std::endian::little);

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

// What a block reads once at its start.
struct BlockSetup {
    uint32_t k;
    bool run_voices;
    int slots;
    int32_t cd_vol_l, cd_vol_r;
    bool cd_on, cd_reverb;
    uint64_t eon, non;  // slots feeding the reverb, slots playing noise
    uint32_t pmon;
    uint64_t live;      // slots that can run at all this block
    uint64_t sweeping;  // slots with a volume in sweep mode
    int32_t noise_step, noise_period;
    bool reverb_write;
};

// The 28 samples of a block with prediction filter F. The filter's weights
// are constants here: the multiplications become shifts and adds, which
// shortens the chain from one sample to the next.
template <int F>
[[gnu::always_inline]] inline void decode_filtered(const uint8_t* data, const int32_t* scaled, int16_t* out,
                                                   int32_t& h1, int32_t& h2)
{
    constexpr int32_t f0 = FILTERS[F][0], f1 = FILTERS[F][1];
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

// Steps a voice onto its next block: loop flags, events, the interrupt check
// and the addresses. Returns the block's 16 bytes; the samples are decoded
// apart, so that several voices' blocks can be decoded together.
const uint8_t* block_advance(Voice& v, int slot, bool guest)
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
    const uint8_t flags = b[1];
    if (flags & block::LOOP_START) {
        v.repeat_addr = addr;
        if (guest) vreg(slot, voice_reg::REPEAT) = uint16_t(addr / 8);
    }
    v.cur_addr = (addr + block::BYTES) & RAM_MASK;
    v.block_flags = flags;
    if (guest && (flags & block::LOOP_END)) s.endx_latch |= 1u << slot;
    return b;
}

// The 28 samples of block b, continuing the prediction history h1, h2 (the
// last two samples, which they are again afterwards).
void decode_samples(const uint8_t* b, int16_t* out, int32_t& h1, int32_t& h2)
{
    const uint32_t shift = block::shift(b[0]);
    const uint32_t filter = block::filter(b[0]);
    // A nibble shifted into the top of 16 bits and back down by at most 12 is
    // exactly the nibble times 2^(12 - shift).
    int32_t scaled[16];
    for (int n = 0; n < 16; ++n) scaled[n] = (n < 8 ? n : n - 16) * (1 << (12 - shift));
    const uint8_t* data = b + 2;
    if (filter == 0) {
        for (int i = 0; i < block::SAMPLES / 2; ++i) {
            out[2 * i] = int16_t(scaled[data[i] & 0xF]);
            out[2 * i + 1] = int16_t(scaled[data[i] >> 4]);
        }
        h1 = out[block::SAMPLES - 1];
        h2 = out[block::SAMPLES - 2];
        return;
    }
    switch (filter) {
    case 1: decode_filtered<1>(data, scaled, out, h1, h2); break;
    case 2: decode_filtered<2>(data, scaled, out, h1, h2); break;
    case 3: decode_filtered<3>(data, scaled, out, h1, h2); break;
    default: decode_filtered<4>(data, scaled, out, h1, h2); break;
    }
}

void decode_block(Voice& v, int slot, bool guest)
{
    const uint8_t* b = block_advance(v, slot, guest);
    v.window[0] = v.window[block::SAMPLES];
    v.window[1] = v.window[block::SAMPLES + 1];
    v.window[2] = v.window[block::SAMPLES + 2];
    int32_t h1 = v.hist1, h2 = v.hist2;
    decode_samples(b, v.samples(), h1, h2);
    v.hist1 = int16_t(h1);
    v.hist2 = int16_t(h2);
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

// The shadow mix's view of a sounding voice: the samples around its play
// position, its fraction, envelope level and current volumes.
inline void shadow_entry(SpuShadowVoice* e, const Voice& v, int k, const uint16_t* r)
{
    const int i = v.sample_idx;
    const int16_t* smp = v.window + 3;
    e->samples[0] = smp[std::max(i, 1) - 1];
    e->samples[1] = smp[i];
    e->samples[2] = smp[std::min(i, 26) + 1];
    e->samples[3] = smp[std::min(i, 25) + 2];
    e->frac = float(v.pitch_counter) / 4096.0f;
    e->env_level = v.env_level;
    e->vol_l = uint16_t(volume_now(s.voice_env[k][0], r[voice_reg::VOL_L]) >> 1);
    e->vol_r = uint16_t(volume_now(s.voice_env[k][1], r[voice_reg::VOL_R]) >> 1);
    e->valid = 1;
}

// One voice slot for one frame; returns its output (0 when silent). noise is
// the generator's value for this frame, prev_out the modulating slot's output.
[[gnu::always_inline]] inline int32_t voice_frame(Voice& v, int k, const uint16_t* r, bool guest, bool noise, bool pmod,
                                                  int32_t prev_out, uint16_t noise_value,
                                                  SpuShadowVoice* tap = nullptr)
{
    if (!v.active && !(guest && (r[voice_reg::PITCH] != 0 || v.sample_idx >= block::SAMPLES))) return 0;
    // The pitch step is at most four samples, so one block at a time keeps up.
    if (v.sample_idx >= block::SAMPLES) [[unlikely]]
        decode_block(v, k, guest);
    int32_t out = 0;
    if (v.active) {
        int32_t sample;
        if (noise) {
            sample = int16_t(noise_value);
        } else {
            const int16_t* w = v.window + v.sample_idx;  // s(i-3) .. s(i)
            sample = int16_t(gauss_sum(gauss_rows[(v.pitch_counter >> 4) & 0xFF].w, w) >> 15);
        }
        out = (sample * int32_t(v.env_level)) >> 15;
        if (uint32_t(out + 0x8000) > 0xFFFF) [[unlikely]]
            out = clamp16(out);
        if (tap) shadow_entry(tap, v, k, r);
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

inline void noise_advance(uint16_t& lfsr, int32_t& timer, const BlockSetup& b)
{
    timer -= b.noise_step;
    if (timer >= 0) return;
    const uint32_t x = lfsr;
    const uint32_t fb = ((x >> 15) ^ (x >> 12) ^ (x >> 11) ^ (x >> 10)) & 1;
    lfsr = uint16_t(((x << 1) | fb) ^ 1);
    timer += b.noise_period;
    if (timer < 0) timer += b.noise_period;
}

inline void noise_step(const BlockSetup& b) { noise_advance(s.noise_lfsr, s.noise_timer, b); }

BlockSetup block_setup()
{
    BlockSetup b{};
    b.k = ctrl_reg();
    b.slots = s.private_enabled ? ALL_VOICES : GUEST_VOICES;
    // Nothing a block does brings an idle voice to life: only key on does.
    for (int i = 0; i < b.slots; ++i) {
        const Voice& v = s.voices[i];
        const uint16_t* r = slot_regs(i);
        if (v.active || (i < GUEST_VOICES && (r[voice_reg::PITCH] != 0 || v.sample_idx >= block::SAMPLES)))
            b.live |= uint64_t(1) << i;
        if ((r[voice_reg::VOL_L] | r[voice_reg::VOL_R]) & volume::SWEEP) b.sweeping |= uint64_t(1) << i;
    }
    b.run_voices = key_timing || ((b.k & ctrl::ENABLE) && b.live);
    b.cd_vol_l = int16_t(s.regs[reg::CD_VOL_L]);
    b.cd_vol_r = int16_t(s.regs[reg::CD_VOL_R]);
    b.eon = mask24(reg::EON_LO);
    b.pmon = mask24(reg::PMON_LO);
    b.non = mask24(reg::NON_LO);
    for (int v = 0; v < HOST_VOICES && s.private_enabled; ++v) {
        if (s.private_modes[v] & HOST_MODE_NOISE) b.non |= uint64_t(1) << (GUEST_VOICES + v);
        if (s.private_modes[v] & HOST_MODE_REVERB) b.eon |= uint64_t(1) << (GUEST_VOICES + v);
    }
    b.cd_on = b.k & ctrl::CD_ENABLE;
    b.cd_reverb = (b.k & (ctrl::CD_ENABLE | ctrl::CD_REVERB)) == (ctrl::CD_ENABLE | ctrl::CD_REVERB);
    b.noise_step = int32_t(ctrl::noise_step(b.k)) + 4;
    b.noise_period = int32_t(0x20000u >> ctrl::noise_shift(b.k));
    b.reverb_write = b.k & ctrl::REVERB_MASTER;
    return b;
}

bool slot_flag(uint64_t mask, int k) { return (mask >> k) & 1; }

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
    if (key_timing) {
        ref_sweep_step(s.main_env[0], s.regs[reg::MAIN_VOL_L]);
        ref_sweep_step(s.main_env[1], s.regs[reg::MAIN_VOL_R]);
    } else {
        sweep_env_step(s.main_env[0], s.regs[reg::MAIN_VOL_L]);
        sweep_env_step(s.main_env[1], s.regs[reg::MAIN_VOL_R]);
    }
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
    if (key_timing) {
        // The voices wrote their capture buffers during the voice loop.
        capture_write(capture::CD_LEFT, cd_l);
        capture_write(capture::CD_RIGHT, cd_r);
        s.capture_pos = (s.capture_pos + 2) & capture::POS_MASK;
    } else {
        capture(cd_l, cd_r, v.voice1, v.voice3);
    }
    if (!noise_done) noise_step(b);
    int32_t rev_l, rev_r;
    if (key_timing) ref_reverb(v.wet_l, v.wet_r, b.reverb_write, &rev_l, &rev_r);
    else reverb_frame(v.wet_l, v.wet_r, b.reverb_write, &rev_l, &rev_r);
    *out_l = (clamp16(rev_l + v.dry_l) * m_l) >> 15;
    *out_r = (clamp16(rev_r + v.dry_r) * m_r) >> 15;
}

// One frame with every slot in turn (the reference order of the mixer).
VoiceSums voices_one_frame(const BlockSetup& b, SpuShadowTapRecord* tap)
{
    VoiceSums sums{};
    if (!b.run_voices) return sums;
    // A slot's sweeps and its voice do not touch other slots, so each slot runs both in turn.
    int32_t prev_out = 0;
    for (int k = 0; k < b.slots; ++k) {
        const uint16_t* r = slot_regs(k);
        const bool guest = k < GUEST_VOICES;
        const bool reference = key_timing && guest;
        if (reference) {
            ref_sweep_step(s.voice_env[k][0], r[voice_reg::VOL_L]);
            ref_sweep_step(s.voice_env[k][1], r[voice_reg::VOL_R]);
        } else if (slot_flag(b.sweeping, k)) {
            sweep_env_step(s.voice_env[k][0], r[voice_reg::VOL_L]);
            sweep_env_step(s.voice_env[k][1], r[voice_reg::VOL_R]);
        }
        if (!reference && !slot_flag(b.live, k)) {
            prev_out = 0;
            continue;
        }
        const bool pmod = guest && k > 0 && slot_flag(b.pmon, k);
        int32_t out;
        if (reference) {
            out = ref_voice_frame(k, slot_flag(b.non, k), pmod, prev_out);
            if (k == 1) capture_write(capture::VOICE1, out);
            if (k == 3) capture_write(capture::VOICE3, out);
        } else {
            out = voice_frame(s.voices[k], k, r, guest, slot_flag(b.non, k), pmod, prev_out, s.noise_lfsr,
                              tap ? &tap->voices[k] : nullptr);
        }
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
    if (key_timing && !(b.k & ctrl::UNMUTE)) sums.dry_l = sums.dry_r = sums.wet_l = sums.wet_r = 0;
    return sums;
}

// The end of the capture buffers at the bottom of sound RAM.
constexpr uint32_t CAPTURE_END = capture::VOICE3 + capture::POS_MASK + 1;

// Whether a voice of this block may read sound RAM that the block itself
// writes (the capture buffers, or the reverb area while reverb writes): then
// the frames must run in order. Each voice's path is walked over the most
// blocks it can decode in n frames at its pitch (at most four samples a frame
// when modulated), following the loop flags.
bool voices_read_written_ram(const BlockSetup& b, int n)
{
    const uint32_t written_from = b.reverb_write ? uint32_t(s.regs[reg::REV_BASE]) * 8 : RAM_BYTES;
    for (int k = 0; k < b.slots; ++k) {
        const Voice& v = s.voices[k];
        if (!slot_flag(b.live, k) || v.bank != 0) continue;
        const bool pmod = k > 0 && k < GUEST_VOICES && slot_flag(b.pmon, k);
        const uint64_t step = pmod ? 0x4000 : std::min<uint32_t>(slot_regs(k)[voice_reg::PITCH], 0x4000);
        const uint64_t samples = uint64_t(std::max(v.sample_idx, 0)) + ((v.pitch_counter + uint64_t(n) * step) >> 12);
        const uint32_t most_blocks = uint32_t(samples / block::SAMPLES) + 2;
        uint32_t next = v.cur_addr, repeat = v.repeat_addr;
        uint8_t flags = v.block_flags;
        for (uint32_t i = 0; i < most_blocks; ++i) {
            if (flags & block::LOOP_END) next = repeat;
            uint32_t a = next & RAM_MASK;
            if (a > RAM_LAST_BLOCK) a = 0;
            if (a < CAPTURE_END || a + block::BYTES > written_from) return true;
            flags = ram[a + 1];
            // Plain blocks one after the other: the next address does not wait for the flags.
            while (!(flags & (block::LOOP_START | block::LOOP_END)) && i + 1 < most_blocks &&
                   a + 2 * block::BYTES <= written_from) {
                a += block::BYTES;
                ++i;
                flags = ram[a + 1];
            }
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

// The voices go through a block a chunk of frames at a time: every slot's
// walk, then the ADPCM blocks the walks reached, decoded side by side, then
// the mix. A chunk keeps every slot's walk in the cache.
constexpr int CHUNK_FRAMES = 256;
constexpr int CHUNK_BLOCKS = CHUNK_FRAMES * 4 / block::SAMPLES + 2;  // a step is at most four samples
constexpr int LIN_SAMPLES = 3 + block::SAMPLES * (CHUNK_BLOCKS + 1);

// One slot's walk through a chunk, for the decoding and mixing passes.
struct SlotWalk {
    alignas(16) int16_t lin[LIN_SAMPLES];     // the voice's window, then the chunk's blocks one after the other
    alignas(16) int16_t level[CHUNK_FRAMES + 8];  // envelope level the frame is scaled by; 0 when silent
    alignas(16) int16_t vol[2][CHUNK_FRAMES];      // the volumes of each frame while they sweep
    int16_t fixed_vol[2];                           // the volumes otherwise
    int32_t pos[CHUNK_FRAMES + 8];                  // s(i-3) of each frame in lin
    uint8_t frac[CHUNK_FRAMES + 8];                 // interpolation row of each frame
    const uint8_t* blocks[CHUNK_BLOCKS];  // reached and not yet decoded; block i goes to lin + 3 + 28 (i + 1)
    int block_count;
    uint32_t loudest;
};
SlotWalk s_walks[ALL_VOICES];

// The sample of frame j: the Gaussian interpolation over the walk's
// samples, or the noise generator.
template <bool NOISE>
inline int32_t slot_sample(const SlotWalk& w, const uint16_t* noise, int j)
{
    if constexpr (NOISE) return int16_t(noise[j]);
    return int16_t(gauss_sum(gauss_rows[w.frac[j]].w, w.lin + w.pos[j]) >> 15);
}

#if defined(__SSE2__)
// (a x b) >> 15 of eight signed 16-bit pairs, as two vectors of four 32-bit lanes.
inline void mul15_wide(__m128i a, __m128i b, __m128i* low4, __m128i* high4)
{
    const __m128i lo = _mm_mullo_epi16(a, b), hi = _mm_mulhi_epi16(a, b);
    *low4 = _mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15);
    *high4 = _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 15);
}

inline void add4(int32_t* to, __m128i v)
{
    __m128i* p = reinterpret_cast<__m128i*>(to);
    _mm_storeu_si128(p, _mm_add_epi32(_mm_loadu_si128(p), v));
}

// Interpolated samples of four frames from j on.
inline __m128i gauss4(const SlotWalk& w, int j)
{
    auto pair = [&w](int a, int b) {
        const __m128i g = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(gauss_rows[w.frac[a]].w)),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(gauss_rows[w.frac[b]].w)));
        const __m128i x = _mm_unpacklo_epi64(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(w.lin + w.pos[a])),
                                             _mm_loadl_epi64(reinterpret_cast<const __m128i*>(w.lin + w.pos[b])));
        return _mm_castsi128_ps(_mm_madd_epi16(g, x));
    };
    const __m128 ab = pair(j, j + 1), cd = pair(j + 2, j + 3);
    const __m128i even = _mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(2, 0, 2, 0)));
    const __m128i odd = _mm_castps_si128(_mm_shuffle_ps(ab, cd, _MM_SHUFFLE(3, 1, 3, 1)));
    return _mm_srai_epi32(_mm_add_epi32(even, odd), 15);
}
#endif

// Scales the walk's samples by their envelope levels into the slot's output
// and adds them, by the slot's volumes, to the dry and wet sums of frames
// at.. at + n. Eight frames at a time where every level is at most 0x7FFF, so
// the scaled sample needs no limit.
template <bool NOISE, bool SWEEPING>
void mix_slot(const SlotWalk& w, int at, int n, int16_t* out, bool eon)
{
    auto volume = [&w](int side, int j) { return SWEEPING ? w.vol[side][j] : w.fixed_vol[side]; };
    const uint16_t* noise = s_noise + at;
    // A slot feeding the reverb adds to the wet sums only: they go into the
    // dry sums once the block's slots are done.
    int32_t* sum_l = (eon ? s_wet[0] : s_dry[0]) + at;
    int32_t* sum_r = (eon ? s_wet[1] : s_dry[1]) + at;
    int j = 0;
#if defined(__SSE2__)
    const bool loud = w.loudest > uint32_t(envelope::LEVEL_MAX);
    for (; !loud && j + 8 <= n; j += 8) {
        __m128i smp;
        if constexpr (NOISE) smp = _mm_loadu_si128(reinterpret_cast<const __m128i*>(noise + j));
        else smp = _mm_packs_epi32(gauss4(w, j), gauss4(w, j + 4));
        const __m128i lev = _mm_load_si128(reinterpret_cast<const __m128i*>(w.level + j));
        const __m128i lo = _mm_mullo_epi16(smp, lev), hi = _mm_mulhi_epi16(smp, lev);
        const __m128i o = _mm_or_si128(_mm_slli_epi16(hi, 1), _mm_srli_epi16(lo, 15));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + j), o);
        __m128i l0, l1, r0, r1;
        const __m128i vol_l = SWEEPING ? _mm_load_si128(reinterpret_cast<const __m128i*>(w.vol[0] + j))
                                       : _mm_set1_epi16(w.fixed_vol[0]);
        const __m128i vol_r = SWEEPING ? _mm_load_si128(reinterpret_cast<const __m128i*>(w.vol[1] + j))
                                       : _mm_set1_epi16(w.fixed_vol[1]);
        mul15_wide(vol_l, o, &l0, &l1);
        mul15_wide(vol_r, o, &r0, &r1);
        add4(sum_l + j, l0), add4(sum_l + j + 4, l1);
        add4(sum_r + j, r0), add4(sum_r + j + 4, r1);
    }
#endif
    for (; j < n; ++j) {
        int32_t o = (slot_sample<NOISE>(w, noise, j) * int32_t(uint16_t(w.level[j]))) >> 15;
        if (uint32_t(o + 0x8000) > 0xFFFF) o = clamp16(o);
        out[j] = int16_t(o);
        if (!o) continue;
        const int32_t l = (volume(0, j) * o) >> 15, rr = (volume(1, j) * o) >> 15;
        sum_l[j] += l;
        sum_r[j] += rr;
    }
}

// The ADSR counter increment of a voice's current phase and level, or 0 when
// the envelope stands still. Valid until the counter overflows, the phase
// changes or the level is set from outside (all of which take the full step).
inline uint32_t adsr_increment(uint32_t phase, int32_t level, uint16_t lo, uint16_t hi)
{
    using namespace envelope;
    switch (phase) {
    case ATTACK: {
        const uint32_t r = adsr::attack_rate(lo);
        return r == SLOWEST_RATE ? 0 : increment(r, slow(true, adsr::attack_exponential(lo), level));
    }
    case DECAY: return increment(adsr::decay_shift(lo) << 2, false);
    case SUSTAIN: {
        const uint32_t r = adsr::sustain_rate(hi);
        return r == SLOWEST_RATE
                   ? 0
                   : increment(r, slow(!adsr::sustain_falling(hi), adsr::sustain_exponential(hi), level));
    }
    case RELEASE: return adsr::release_shift(hi) == 31 ? 0 : increment(adsr::release_shift(hi) << 2, false);
    default: return 0;
    }
}

// Whether the next ADSR step may be taken as a bare counter increment: not
// when attack is about to turn into decay, nor when a released voice is about
// to stop.
inline bool adsr_steady(uint32_t phase, uint32_t level)
{
    return !(phase == ATTACK && level == uint32_t(envelope::LEVEL_MAX)) && !(phase == RELEASE && level == 0);
}

// The volumes a register gives over n frames, each after that frame's sweep
// step. Between two overflows of the sweep counter the level stands still,
// so the frames up to the next overflow only count.
void sweep_volumes(SweepEnv& env, uint16_t reg_value, int16_t* out, int n)
{
    using namespace envelope;
    const uint32_t r = reg_value & volume::RATE;
    if (!(reg_value & volume::SWEEP) || r == SLOWEST_RATE) {
        std::fill_n(out, n, volume_now(env, reg_value));
        return;
    }
    const bool negative = reg_value & volume::NEGATIVE;
    const bool rising = !(reg_value & volume::FALLING), exponential = reg_value & volume::EXPONENTIAL;
    for (int j = 0; j < n;) {
        const int32_t u = clamp_level(negative ? -int32_t(env.level) : env.level);
        const uint32_t inc = increment(r, slow(rising, exponential, u));
        const uint32_t counter = uint32_t(env.counter);
        const uint32_t room = 0x7FFF - counter;
        if (counter <= 0x7FFF && inc <= room) {
            const int quiet = int(std::min<uint32_t>(room / inc, uint32_t(n - j)));
            std::fill_n(out + j, quiet, env.level);
            env.counter += int32_t(uint32_t(quiet) * inc);
            j += quiet;
            if (j == n) break;
        }
        sweep_env_step(env, reg_value);
        out[j++] = env.level;
    }
}

// Steps the walk onto the voice's next block, leaving its samples for the
// decoding pass.
inline void walk_block(VoiceRun& v, int k, bool guest, SlotWalk& w)
{
    v.store();
    w.blocks[w.block_count++] = block_advance(v.v, k, guest);
    v.load();
}

// One live slot through a chunk: steps positions, reaches blocks and runs
// the envelope (usually only counting; the full step runs when the counter
// overflows). The slot's switches are template arguments, so the frame loops
// carry no tests for them.
template <bool SWEEPING, bool PMOD>
void walk_slot(int k, int n, const int16_t* prev, SlotWalk& w)
{
    const uint16_t* r = slot_regs(k);
    const bool guest = k < GUEST_VOICES;
    const uint16_t lo = r[voice_reg::ADSR_LO], hi = r[voice_reg::ADSR_HI];
    const uint16_t vol_reg_l = r[voice_reg::VOL_L], vol_reg_r = r[voice_reg::VOL_R];
    const uint32_t pitch = r[voice_reg::PITCH];
    const uint32_t fixed_step = std::min<uint32_t>(pitch, 0x4000);
    SweepEnv env_l = s.voice_env[k][0], env_r = s.voice_env[k][1];
    VoiceRun v(s.voices[k]);
    uint32_t inc = 0;
    bool steady = false;
    auto envelope_changed = [&] {
        steady = adsr_steady(v.env_phase, v.env_level);
        inc = adsr_increment(v.env_phase, int32_t(v.env_level), lo, hi);
    };
    envelope_changed();
    // The volumes do not depend on the voice: their sweeps run first.
    if constexpr (SWEEPING) {
        sweep_volumes(env_l, vol_reg_l, w.vol[0], n);
        sweep_volumes(env_r, vol_reg_r, w.vol[1], n);
    } else {
        w.fixed_vol[0] = int16_t(vol_reg_l * 2);
        w.fixed_vol[1] = int16_t(vol_reg_r * 2);
    }
    int32_t base = 0;
    std::copy_n(v.v.window, 3 + block::SAMPLES, w.lin);
    w.block_count = 0;
    uint32_t loudest = 0;
    for (int j = 0; j < n;) {
        // A run of frames in which the voice sounds and the envelope only
        // counts: positions and the level follow from the pitch alone, and
        // blocks that do not stop the voice are reached on the way.
        if (!PMOD && v.active && steady) {
            const uint32_t quiet = inc ? (0x7FFF - v.env_counter) / inc : uint32_t(n);
            const int end = j + int(std::min<uint32_t>(quiet, uint32_t(n - j)));
            const int first = j;
            const int16_t level = int16_t(v.env_level);
            while (j < end) {
                if (v.sample_idx >= block::SAMPLES) {
                    if ((v.v.block_flags & (block::LOOP_END | block::LOOP_REPEAT)) == block::LOOP_END) break;
                    walk_block(v, k, guest, w);
                    base += block::SAMPLES;
                    continue;
                }
                // The position in 1/4096 samples from the start of the current
                // block runs on through the blocks that follow, which lie one
                // after the other in the walk: the blocks the run's frames
                // reach are walked first, up to one that would stop the voice.
                const uint32_t now = uint32_t(v.sample_idx) * 4096 + v.pitch_counter;
                int m = end - j;
                const uint32_t last = now + uint32_t(m - 1) * fixed_step;
                const uint32_t reached = last / (block::SAMPLES * 4096u);
                uint32_t crossed = 0;
                for (; crossed < reached; ++crossed) {
                    if ((v.v.block_flags & (block::LOOP_END | block::LOOP_REPEAT)) == block::LOOP_END) {
                        const uint32_t boundary = (crossed + 1) * block::SAMPLES * 4096u;
                        m = int((boundary - now + fixed_step - 1) / fixed_step);
                        break;
                    }
                    walk_block(v, k, guest, w);
                }
#if defined(__SSE2__)
                // Eight frames at a time (the arrays have room past the chunk for the last eight).
                const __m128i lvl = _mm_set1_epi16(level);
                const __m128i steps_lo = _mm_setr_epi32(0, int(fixed_step), int(2 * fixed_step), int(3 * fixed_step));
                const __m128i steps_hi = _mm_add_epi32(steps_lo, _mm_set1_epi32(int(4 * fixed_step)));
                const __m128i row_mask = _mm_set1_epi32(0xFF);
                const __m128i b = _mm_set1_epi32(base);
                for (int i = 0; i < m; i += 8) {
                    const __m128i at = _mm_set1_epi32(int(now + uint32_t(i) * fixed_step));
                    const __m128i p_lo = _mm_add_epi32(at, steps_lo), p_hi = _mm_add_epi32(at, steps_hi);
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(w.pos + j + i), _mm_add_epi32(b, _mm_srli_epi32(p_lo, 12)));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(w.pos + j + i + 4),
                                     _mm_add_epi32(b, _mm_srli_epi32(p_hi, 12)));
                    const __m128i rows = _mm_packs_epi32(_mm_and_si128(_mm_srli_epi32(p_lo, 4), row_mask),
                                                         _mm_and_si128(_mm_srli_epi32(p_hi, 4), row_mask));
                    _mm_storel_epi64(reinterpret_cast<__m128i*>(w.frac + j + i), _mm_packus_epi16(rows, rows));
                    _mm_storeu_si128(reinterpret_cast<__m128i*>(w.level + j + i), lvl);
                }
#else
                for (int i = 0; i < m; ++i) {
                    const uint32_t p = now + uint32_t(i) * fixed_step;
                    w.pos[j + i] = base + int32_t(p >> 12);
                    w.frac[j + i] = uint8_t(p >> 4);
                    w.level[j + i] = level;
                }
#endif
                const uint32_t next = now + uint32_t(m) * fixed_step;
                base += int32_t(crossed) * block::SAMPLES;
                v.sample_idx = int32_t(next >> 12) - int32_t(crossed) * block::SAMPLES;
                v.pitch_counter = next & 0xFFF;
                j += m;
            }
            if (j > first) {
                loudest |= v.env_level;
                v.env_counter += uint32_t(j - first) * inc;
                continue;
            }
        }
        w.level[j] = 0;
        w.pos[j] = base;
        w.frac[j] = 0;
        if (v.active || (guest && (pitch != 0 || v.sample_idx >= block::SAMPLES))) {
            if (v.sample_idx >= block::SAMPLES) [[unlikely]] {
                walk_block(v, k, guest, w);
                base += block::SAMPLES;
                envelope_changed();
            }
            if (v.active) {
                w.pos[j] = base + v.sample_idx;
                w.frac[j] = uint8_t(v.pitch_counter >> 4);
                w.level[j] = int16_t(v.env_level);
                loudest |= v.env_level;
                const uint32_t counted = v.env_counter + inc;
                if (steady && !(counted & 0x8000)) [[likely]] {
                    v.env_counter = counted;
                } else {
                    adsr_run(v, lo, hi);
                    if (v.env_phase == RELEASE && v.env_level == 0) v.active = 0;
                    envelope_changed();
                }
            }
            uint32_t step = fixed_step;
            if constexpr (PMOD)
                step = std::min<uint32_t>(uint16_t((int32_t(int16_t(pitch)) * (prev[j] + 0x8000)) >> 15), 0x4000);
            v.pitch_counter += step;
            v.sample_idx += int32_t(v.pitch_counter >> 12);
            v.pitch_counter &= 0xFFF;
        }
        ++j;
    }
    v.store();
    s.voice_env[k][0] = env_l, s.voice_env[k][1] = env_r;
    w.loudest = loudest;
}

using SlotWalkRun = void (*)(int, int, const int16_t*, SlotWalk&);
constexpr SlotWalkRun SLOT_WALKS[4] = {walk_slot<false, false>, walk_slot<false, true>, walk_slot<true, false>,
                                       walk_slot<true, true>};

// Puts a slot's last decoded block back into its voice record: the window and the history.
void walk_done(int k, const SlotWalk& w)
{
    if (!w.block_count) return;
    Voice& v = s.voices[k];
    const int16_t* last = w.lin + block::SAMPLES * w.block_count;
    std::copy_n(last, 3 + block::SAMPLES, v.window);
    v.hist1 = last[3 + block::SAMPLES - 1];
    v.hist2 = last[3 + block::SAMPLES - 2];
}

#if defined(__SSE2__)
// Columns of an 8 x 8 matrix of 16-bit values given as rows, in place.
inline void transpose8(__m128i (&m)[8])
{
    const __m128i a0 = _mm_unpacklo_epi16(m[0], m[1]), a1 = _mm_unpackhi_epi16(m[0], m[1]);
    const __m128i a2 = _mm_unpacklo_epi16(m[2], m[3]), a3 = _mm_unpackhi_epi16(m[2], m[3]);
    const __m128i a4 = _mm_unpacklo_epi16(m[4], m[5]), a5 = _mm_unpackhi_epi16(m[4], m[5]);
    const __m128i a6 = _mm_unpacklo_epi16(m[6], m[7]), a7 = _mm_unpackhi_epi16(m[6], m[7]);
    const __m128i b0 = _mm_unpacklo_epi32(a0, a2), b1 = _mm_unpackhi_epi32(a0, a2);
    const __m128i b2 = _mm_unpacklo_epi32(a1, a3), b3 = _mm_unpackhi_epi32(a1, a3);
    const __m128i b4 = _mm_unpacklo_epi32(a4, a6), b5 = _mm_unpackhi_epi32(a4, a6);
    const __m128i b6 = _mm_unpacklo_epi32(a5, a7), b7 = _mm_unpackhi_epi32(a5, a7);
    m[0] = _mm_unpacklo_epi64(b0, b4), m[1] = _mm_unpackhi_epi64(b0, b4);
    m[2] = _mm_unpacklo_epi64(b1, b5), m[3] = _mm_unpackhi_epi64(b1, b5);
    m[4] = _mm_unpacklo_epi64(b2, b6), m[5] = _mm_unpackhi_epi64(b2, b6);
    m[6] = _mm_unpacklo_epi64(b3, b7), m[7] = _mm_unpackhi_epi64(b3, b7);
}

// Each sample of a lane waits for the one before it; two groups of eight
// lanes decoded side by side keep the multiplier busy while one group waits.
constexpr int DECODE_GROUPS = 2;
constexpr int DECODE_LANES = 8 * DECODE_GROUPS;

// Blocks of sixteen voices decoded in step, one voice in each 16-bit lane,
// eight lanes to a vector: the two-tap prediction of four lanes is one
// pmaddwd and the limit is the saturating pack. h1 and h2 hold each lane's
// history, in and out; a lane with no destination decodes the silent block
// and stores nothing.
void decode_lanes(const uint8_t* const (&src)[DECODE_LANES], int16_t* const (&dst)[DECODE_LANES], int16_t* h1s,
                  int16_t* h2s)
{
    // The filter weights as the (h1, h2) pairs pmaddwd takes.
    static constexpr uint32_t WEIGHT_PAIRS[5] = {
        uint16_t(FILTERS[0][0]) | uint32_t(uint16_t(FILTERS[0][1])) << 16,
        uint16_t(FILTERS[1][0]) | uint32_t(uint16_t(FILTERS[1][1])) << 16,
        uint16_t(FILTERS[2][0]) | uint32_t(uint16_t(FILTERS[2][1])) << 16,
        uint16_t(FILTERS[3][0]) | uint32_t(uint16_t(FILTERS[3][1])) << 16,
        uint16_t(FILTERS[4][0]) | uint32_t(uint16_t(FILTERS[4][1])) << 16,
    };
    constexpr int G = DECODE_GROUPS;
    alignas(16) uint32_t weights[DECODE_LANES];
    alignas(16) int16_t scale[DECODE_LANES];
    __m128i words[G][8];  // word w of every lane's block; word 0 is the header
    for (int l = 0; l < DECODE_LANES; ++l) {
        words[l / 8][l % 8] = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src[l]));
        weights[l] = WEIGHT_PAIRS[block::filter(src[l][0])];
        scale[l] = int16_t(1 << (12 - block::shift(src[l][0])));
    }
    // 0x8000 below t << 16, shifted down by 10: t x 64 + 32, the rounding of
    // the prediction with the nibble's value added where the shift keeps it exactly.
    const __m128i half = _mm_set1_epi16(int16_t(0x8000));
    // One group's chain, in named locals so that both stay in registers.
    struct Chain {
        __m128i w_lo, w_hi, sc, h1, h2;
    };
    auto chain = [&](int g) {
        transpose8(words[g]);
        return Chain{_mm_load_si128(reinterpret_cast<const __m128i*>(weights + 8 * g)),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(weights + 8 * g + 4)),
                     _mm_load_si128(reinterpret_cast<const __m128i*>(scale + 8 * g)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(h1s + 8 * g)),
                     _mm_loadu_si128(reinterpret_cast<const __m128i*>(h2s + 8 * g))};
    };
    static_assert(G == 2);
    Chain a = chain(0), b = chain(1);
    __m128i out[G][32];
    auto step = [&half](Chain& c, __m128i nibble, __m128i& to) {
        const __m128i t = _mm_mullo_epi16(nibble, c.sc);
        const __m128i t_lo = _mm_srai_epi32(_mm_unpacklo_epi16(half, t), 10);
        const __m128i t_hi = _mm_srai_epi32(_mm_unpackhi_epi16(half, t), 10);
        const __m128i p_lo = _mm_madd_epi16(_mm_unpacklo_epi16(c.h1, c.h2), c.w_lo);
        const __m128i p_hi = _mm_madd_epi16(_mm_unpackhi_epi16(c.h1, c.h2), c.w_hi);
        c.h2 = c.h1;
        c.h1 = _mm_packs_epi32(_mm_srai_epi32(_mm_add_epi32(p_lo, t_lo), 6),
                               _mm_srai_epi32(_mm_add_epi32(p_hi, t_hi), 6));
        to = c.h1;
    };
#pragma GCC unroll 7
    for (int w = 1; w < 8; ++w) {
        const __m128i x = words[0][w], y = words[1][w];
        const int i = 4 * (w - 1);
        step(a, _mm_srai_epi16(_mm_slli_epi16(x, 12), 12), out[0][i]);
        step(b, _mm_srai_epi16(_mm_slli_epi16(y, 12), 12), out[1][i]);
        step(a, _mm_srai_epi16(_mm_slli_epi16(x, 8), 12), out[0][i + 1]);
        step(b, _mm_srai_epi16(_mm_slli_epi16(y, 8), 12), out[1][i + 1]);
        step(a, _mm_srai_epi16(_mm_slli_epi16(x, 4), 12), out[0][i + 2]);
        step(b, _mm_srai_epi16(_mm_slli_epi16(y, 4), 12), out[1][i + 2]);
        step(a, _mm_srai_epi16(x, 12), out[0][i + 3]);
        step(b, _mm_srai_epi16(y, 12), out[1][i + 3]);
    }
    const __m128i h1[G] = {a.h1, b.h1}, h2[G] = {a.h2, b.h2};
    for (int g = 0; g < G; ++g) {
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h1s + 8 * g), h1[g]);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(h2s + 8 * g), h2[g]);
        out[g][28] = out[g][29] = out[g][30] = out[g][31] = _mm_setzero_si128();
        for (int q = 0; q < 4; ++q) {
            __m128i m[8];
            std::copy_n(out[g] + 8 * q, 8, m);
            transpose8(m);
            for (int l = 0; l < 8; ++l) {
                int16_t* d = dst[8 * g + l];
                if (!d) continue;
                if (q < 3) _mm_storeu_si128(reinterpret_cast<__m128i*>(d + 8 * q), m[l]);
                else _mm_storel_epi64(reinterpret_cast<__m128i*>(d + 8 * q), m[l]);
            }
        }
    }
}

// Decodes the blocks the walks of these slots reached, sixteen chains at a
// time: each slot's blocks go one after the other from its voice's history
// through one lane, and the slots are spread over the lanes by their counts.
void decode_walks(const int* slots, int count)
{
    int order[ALL_VOICES];
    int n = 0;
    for (int i = 0; i < count; ++i)
        if (s_walks[slots[i]].block_count) order[n++] = slots[i];
    std::sort(order, order + n, [](int a, int b) { return s_walks[a].block_count > s_walks[b].block_count; });
    int lane_slots[DECODE_LANES][ALL_VOICES] = {};
    int lane_count[DECODE_LANES] = {}, lane_load[DECODE_LANES] = {};
    for (int i = 0; i < n; ++i) {
        const int l = int(std::min_element(lane_load, lane_load + DECODE_LANES) - lane_load);
        lane_slots[l][lane_count[l]++] = order[i];
        lane_load[l] += s_walks[order[i]].block_count;
    }
    static const uint8_t silent_block[block::BYTES] = {};
    int at_slot[DECODE_LANES] = {}, at_block[DECODE_LANES] = {};
    alignas(16) int16_t h1[DECODE_LANES], h2[DECODE_LANES];
    for (int l = 0; l < DECODE_LANES; ++l) {
        h1[l] = lane_count[l] ? s.voices[lane_slots[l][0]].hist1 : 0;
        h2[l] = lane_count[l] ? s.voices[lane_slots[l][0]].hist2 : 0;
    }
    for (;;) {
        const uint8_t* src[DECODE_LANES];
        int16_t* dst[DECODE_LANES];
        bool any = false;
        for (int l = 0; l < DECODE_LANES; ++l) {
            if (at_slot[l] == lane_count[l]) {
                src[l] = silent_block, dst[l] = nullptr;
                continue;
            }
            SlotWalk& w = s_walks[lane_slots[l][at_slot[l]]];
            src[l] = w.blocks[at_block[l]];
            dst[l] = w.lin + 3 + block::SAMPLES * (at_block[l] + 1);
            any = true;
        }
        if (!any) break;
        decode_lanes(src, dst, h1, h2);
        for (int l = 0; l < DECODE_LANES; ++l) {
            if (!dst[l]) continue;
            const int k = lane_slots[l][at_slot[l]];
            if (++at_block[l] < s_walks[k].block_count) continue;
            walk_done(k, s_walks[k]);
            at_block[l] = 0;
            if (++at_slot[l] < lane_count[l]) {
                h1[l] = s.voices[lane_slots[l][at_slot[l]]].hist1;
                h2[l] = s.voices[lane_slots[l][at_slot[l]]].hist2;
            }
        }
    }
}
#else
// Decodes the blocks the walks of these slots reached, each slot's one
// after the other from its voice's history.
void decode_walks(const int* slots, int count)
{
    for (int i = 0; i < count; ++i) {
        const int k = slots[i];
        SlotWalk& w = s_walks[k];
        int32_t h1 = s.voices[k].hist1, h2 = s.voices[k].hist2;
        for (int b = 0; b < w.block_count; ++b)
            decode_samples(w.blocks[b], w.lin + 3 + block::SAMPLES * (b + 1), h1, h2);
        walk_done(k, w);
    }
}
#endif

// Frames at .. at + n of the voices, slot by slot. A slot whose pitch follows
// the previous slot's output walks only once that output is mixed.
void voices_chunk(const BlockSetup& b, int at, int n)
{
    auto pitch_modulated = [&b](int k) { return k > 0 && k < GUEST_VOICES && slot_flag(b.pmon, k); };
    int walked[ALL_VOICES];
    int walked_count = 0;
    for (int k = 0; k < b.slots; ++k) {
        if (!slot_flag(b.live, k) || pitch_modulated(k)) continue;
        SLOT_WALKS[slot_flag(b.sweeping, k) ? 2 : 0](k, n, nullptr, s_walks[k]);
        walked[walked_count++] = k;
    }
    decode_walks(walked, walked_count);
    const int16_t* prev = s_silent;
    for (int k = 0; k < b.slots; ++k) {
        const bool sweeping = slot_flag(b.sweeping, k);
        if (!slot_flag(b.live, k)) {
            for (int j = 0; sweeping && j < n; ++j) {
                sweep_env_step(s.voice_env[k][0], slot_regs(k)[voice_reg::VOL_L]);
                sweep_env_step(s.voice_env[k][1], slot_regs(k)[voice_reg::VOL_R]);
            }
            prev = s_silent;
            continue;
        }
        SlotWalk& w = s_walks[k];
        if (pitch_modulated(k)) {
            SLOT_WALKS[sweeping ? 3 : 1](k, n, prev, w);
            decode_walks(&k, 1);
        }
        int16_t* out = s_slot_out[k & 1];
        using SlotMix = void (*)(const SlotWalk&, int, int, int16_t*, bool);
        static constexpr SlotMix MIXES[4] = {mix_slot<false, false>, mix_slot<false, true>, mix_slot<true, false>,
                                             mix_slot<true, true>};
        MIXES[(slot_flag(b.non, k) ? 2 : 0) | (sweeping ? 1 : 0)](w, at, n, out, slot_flag(b.eon, k));
        if (k == 1) std::copy_n(out, n, s_capture_voice[0] + at);
        if (k == 3) std::copy_n(out, n, s_capture_voice[1] + at);
        prev = out;
    }
}

// The voices of a whole block slot by slot: each voice's state stays in
// registers across the frames. Gives the same frames as the reference order
// when no voice reads what the block writes. An interrupt a voice finds is
// raised at once: there is one interrupt address and the whole block lies
// within one catch-up, so which access reaches it first makes no difference.
void voices_by_slot(const BlockSetup& b, int n)
{
    // The generator's state in locals: the stores into the noise column could
    // otherwise alias it.
    uint16_t lfsr = s.noise_lfsr;
    int32_t timer = s.noise_timer;
    for (int j = 0; j < n; ++j) {
        s_noise[j] = lfsr;
        noise_advance(lfsr, timer, b);
    }
    s.noise_lfsr = lfsr;
    s.noise_timer = timer;
    for (auto* sums : {s_dry[0], s_dry[1], s_wet[0], s_wet[1]}) std::fill_n(sums, n, 0);
    std::fill_n(s_capture_voice[0], n, int16_t(0));
    std::fill_n(s_capture_voice[1], n, int16_t(0));
    for (int at = 0; at < n; at += CHUNK_FRAMES) voices_chunk(b, at, std::min(CHUNK_FRAMES, n - at));
    // The slots put the reverb's share in the wet sums only; the dry sums take it now.
    for (int side = 0; side < 2; ++side)
        for (int j = 0; j < n; ++j) s_dry[side][j] += s_wet[side][j];
}

// The rest of a block whose voices ran slot by slot, pass by pass over the
// block: CD audio and the capture buffers, the reverb, then the main volume.
// The reverb must lie above the capture buffers, or it could read what this
// block's capture writes. Returns the block's peak.
int32_t finish_block(const BlockSetup& b, int n)
{
    int32_t* dry_l = s_dry[0];
    int32_t* dry_r = s_dry[1];
    int32_t* wet_l = s_wet[0];
    int32_t* wet_r = s_wet[1];
    // With interrupts off nothing in the block can arm them, so the capture
    // writes go straight to sound RAM at a position held in a register.
    constexpr uint32_t armed = ctrl::ENABLE | ctrl::IRQ_ENABLE;
    const bool checked = (s.regs[reg::CTRL] & armed) == armed && !s.irq_flag;
    uint32_t pos = s.capture_pos;
    for (int j = 0; j < n; ++j) {
        s_voice_sum[2 * j] = int16_t(clamp16(dry_l[j]));
        s_voice_sum[2 * j + 1] = int16_t(clamp16(dry_r[j]));
        int16_t cd_l, cd_r;
        cd_take(&cd_l, &cd_r, b.cd_on);
        if (b.cd_on) {
            const int32_t c_l = (cd_l * b.cd_vol_l) >> 15, c_r = (cd_r * b.cd_vol_r) >> 15;
            dry_l[j] += c_l;
            dry_r[j] += c_r;
            if (b.cd_reverb) wet_l[j] += c_l, wet_r[j] += c_r;
        }
        if (checked) [[unlikely]] {
            s.capture_pos = pos;
            capture(cd_l, cd_r, s_capture_voice[0][j], s_capture_voice[1][j]);
            pos = s.capture_pos;
            continue;
        }
        const int16_t values[4] = {cd_l, cd_r, s_capture_voice[0][j], s_capture_voice[1][j]};
        constexpr uint32_t bases[4] = {capture::CD_LEFT, capture::CD_RIGHT, capture::VOICE1, capture::VOICE3};
        for (int i = 0; i < 4; ++i) std::memcpy(&ram[bases[i] + pos], &values[i], 2);  // little-endian, like the host
        pos = (pos + 2) & capture::POS_MASK;
    }
    s.capture_pos = pos;
    reverb_frames(wet_l, wet_r, n, b.reverb_write, wet_l, wet_r);  // the wet sums become the reverb's output
    const uint16_t reg_l = s.regs[reg::MAIN_VOL_L], reg_r = s.regs[reg::MAIN_VOL_R];
    const bool sweeping = (reg_l | reg_r) & volume::SWEEP;
    int32_t m_l = volume_now(s.main_env[0], reg_l), m_r = volume_now(s.main_env[1], reg_r);
    int32_t block_peak = 0;
    uint64_t nonzero = 0;
    int j = 0;
#if defined(__SSE2__)
    // Four frames at a time while the main volumes stand still: the limits are
    // saturating packs, and the peak is taken on 16-bit magnitudes read as
    // unsigned (so that -32768 counts 32768).
    if (!sweeping) {
        const __m128i vol = _mm_setr_epi16(int16_t(m_l), int16_t(m_l), int16_t(m_l), int16_t(m_l), int16_t(m_r),
                                           int16_t(m_r), int16_t(m_r), int16_t(m_r));
        const __m128i flip = _mm_set1_epi16(int16_t(0x8000)), low = _mm_set1_epi32(0xFFFF), zero = _mm_setzero_si128();
        __m128i peak4 = zero, nonzero4 = zero;
        auto load = [](const int32_t* p) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p)); };
        for (; j + 4 <= n; j += 4) {
            const __m128i mixed = _mm_packs_epi32(_mm_add_epi32(load(wet_l + j), load(dry_l + j)),
                                                  _mm_add_epi32(load(wet_r + j), load(dry_r + j)));
            const __m128i lo = _mm_mullo_epi16(mixed, vol), hi = _mm_mulhi_epi16(mixed, vol);
            const __m128i o = _mm_packs_epi32(_mm_srai_epi32(_mm_unpacklo_epi16(lo, hi), 15),
                                              _mm_srai_epi32(_mm_unpackhi_epi16(lo, hi), 15));  // l0..l3, r0..r3
            const __m128i frames = _mm_unpacklo_epi16(o, _mm_unpackhi_epi64(o, o));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(s_block + 2 * j), frames);
            const __m128i sign = _mm_srai_epi16(frames, 15);
            const __m128i flipped = _mm_xor_si128(_mm_sub_epi16(_mm_xor_si128(frames, sign), sign), flip);
            const __m128i m = _mm_and_si128(_mm_xor_si128(_mm_max_epi16(flipped, _mm_srli_epi32(flipped, 16)), flip), low);
            nonzero4 = _mm_sub_epi32(nonzero4, _mm_xor_si128(_mm_cmpeq_epi32(m, zero), _mm_set1_epi32(-1)));
            const __m128i above = _mm_cmpgt_epi32(m, peak4);
            peak4 = _mm_or_si128(_mm_and_si128(above, m), _mm_andnot_si128(above, peak4));
        }
        alignas(16) int32_t lanes[2][4];
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes[0]), nonzero4);
        _mm_store_si128(reinterpret_cast<__m128i*>(lanes[1]), peak4);
        for (int l = 0; l < 4; ++l) nonzero += uint32_t(lanes[0][l]), block_peak = std::max(block_peak, lanes[1][l]);
    }
#endif
    for (; j < n; ++j) {
        if (sweeping) {
            m_l = volume_now(s.main_env[0], reg_l);
            m_r = volume_now(s.main_env[1], reg_r);
            sweep_env_step(s.main_env[0], reg_l);
            sweep_env_step(s.main_env[1], reg_r);
        }
        const int32_t out_l = clamp16((clamp16(wet_l[j] + dry_l[j]) * m_l) >> 15);
        const int32_t out_r = clamp16((clamp16(wet_r[j] + dry_r[j]) * m_r) >> 15);
        s_block[2 * j] = int16_t(out_l);
        s_block[2 * j + 1] = int16_t(out_r);
        const int32_t peak = std::max(std::abs(out_l), std::abs(out_r));
        nonzero += peak != 0;
        block_peak = std::max(block_peak, peak);
    }
    s.nonzero_frames += nonzero;
    return block_peak;
}

void render_block(int n)
{
    if (n <= 0) return;
    n = std::min(n, BLOCK_FRAMES);
    const BlockSetup b = block_setup();
    s.regs[reg::STATUS] = uint16_t(b.k & ctrl::STATUS_MIRROR);
    const bool enabled = b.k & ctrl::ENABLE;
    shadow_tap_on = spu_shadow_enabled();
    shadow_tap_frame = 0;
    if (shadow_tap_on) std::fill_n(shadow_tap, n, SpuShadowTapRecord{});
    const bool by_slot =
        b.run_voices && !key_timing && !mixer_frame_order && !shadow_tap_on && !voices_read_written_ram(b, n);
    if (by_slot) voices_by_slot(b, n);
    int32_t block_peak = 0;
    const bool by_pass = by_slot && uint32_t(s.regs[reg::REV_BASE]) * 8 >= CAPTURE_END;
    if (by_pass) block_peak = finish_block(b, n);

    for (int j = 0; j < n && !by_pass; ++j) {
        int32_t out_l = 0, out_r = 0;
        if (enabled || key_timing) {
            VoiceSums v;
            if (by_slot) {
                v = VoiceSums{s_dry[0][j], s_dry[1][j], s_wet[0][j], s_wet[1][j], s_capture_voice[0][j],
                              s_capture_voice[1][j]};
            } else {
                v = voices_one_frame(b, shadow_tap_on ? &shadow_tap[j] : nullptr);
            }
            if (shadow_tap_on) {
                shadow_tap[j].main_l = uint16_t(volume_now(s.main_env[0], s.regs[reg::MAIN_VOL_L]) >> 1);
                shadow_tap[j].main_r = uint16_t(volume_now(s.main_env[1], s.regs[reg::MAIN_VOL_R]) >> 1);
                shadow_tap[j].spu_enable = enabled ? 1 : 0;
            }
            finish_frame(b, j, v, by_slot, &out_l, &out_r);
        } else {
            capture(0, 0, 0, 0);
        }
        if (key_timing) ref_keys_after_frame();
        if (shadow_tap_on) shadow_tap_frame = j + 1;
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
    spu_shadow_process(s_block, n);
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
