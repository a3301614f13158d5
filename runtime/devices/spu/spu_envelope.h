#pragma once
// Volume sweeps and the ADSR envelope: one shared rate arithmetic, applied once
// per output frame. Inline: the mixer runs them for every voice every frame,
// so the step is only worked out on the frames where the counter overflows.
#include "runtime/devices/spu/spu_state.h"

namespace spu {

namespace envelope {

constexpr uint32_t SLOWEST_RATE = 0x7F;
constexpr int32_t LEVEL_MAX = 0x7FFF;
constexpr int32_t EXP_SLOW_LEVEL = 0x6000;  // rising exponential rates slow down above this

// Counter increment of a 7-bit rate r (shift x 4 + step); slow is a rising
// exponential rate above the slow-down level. Never 0: only frozen rates stand still.
inline uint32_t increment(uint32_t r, bool slow)
{
    const uint32_t shift = r >> 2;
    uint32_t inc = shift < 12 ? 0x8000u : shift >= 27 ? 0u : 0x8000u >> (shift - 11);
    if (slow) {
        if (r >= 44) inc >>= 2;
        else if (r >= 40) inc = 0x4000;
    }
    return inc ? inc : 1;
}

// Level change of rate r on a counter overflow; level is the magnitude the
// exponential shaping looks at.
inline int32_t step(uint32_t r, bool rising, bool exponential, int32_t level)
{
    const uint32_t shift = r >> 2;
    int32_t st = rising ? 7 - int32_t(r & 3) : -8 + int32_t(r & 3);
    if (shift < 11) st *= 1 << (11 - shift);
    if (exponential) {
        if (!rising) st = (st * level) >> 15;
        else if (level >= EXP_SLOW_LEVEL && r <= 43) st >>= r <= 39 ? 2 : 1;
    }
    return st;
}

// Adds the increment; true when the counter overflowed into bit 15 (and restarted).
inline bool tick(uint32_t& counter, uint32_t inc)
{
    counter += inc;
    if (!(counter & 0x8000)) return false;
    counter = 0;
    return true;
}

inline bool slow(bool rising, bool exponential, int32_t level)
{
    return rising && exponential && level >= EXP_SLOW_LEVEL;
}

inline int32_t clamp_level(int32_t v) { return v < 0 ? 0 : v > LEVEL_MAX ? LEVEL_MAX : v; }

}  // namespace envelope

// The volume a register gives now: its level while it sweeps, else twice its value.
inline int16_t volume_now(const SweepEnv& env, uint16_t reg_value)
{
    return (reg_value & volume::SWEEP) ? env.level : int16_t(reg_value * 2);
}

[[gnu::always_inline]] inline void sweep_env_step(SweepEnv& env, uint16_t reg_value)
{
    using namespace envelope;
    if (!(reg_value & volume::SWEEP)) return;
    const uint32_t r = reg_value & volume::RATE;
    if (r == SLOWEST_RATE) return;
    const bool negative = reg_value & volume::NEGATIVE;
    const bool rising = !(reg_value & volume::FALLING), exponential = reg_value & volume::EXPONENTIAL;
    const int32_t u = clamp_level(negative ? -int32_t(env.level) : env.level);
    uint32_t counter = uint32_t(env.counter);
    const bool overflow = tick(counter, increment(r, slow(rising, exponential, u)));
    env.counter = int32_t(counter);
    if (!overflow) return;
    const int32_t v = clamp_level(u + step(r, rising, exponential, u));
    env.level = int16_t(negative ? -v : v);
}

// E is a voice record or any record with its envelope fields (env_level,
// env_counter, env_phase).
template <typename E>
[[gnu::always_inline]] inline void adsr_run(E& voice, uint16_t lo, uint16_t hi)
{
    using namespace envelope;
    int32_t level = voice.env_level;
    if (voice.env_phase == ATTACK && level == LEVEL_MAX) voice.env_phase = DECAY;
    switch (voice.env_phase) {
    case ATTACK: {
        const uint32_t r = adsr::attack_rate(lo);
        const bool exponential = adsr::attack_exponential(lo);
        if (r == SLOWEST_RATE || !tick(voice.env_counter, increment(r, slow(true, exponential, level)))) return;
        level += step(r, true, exponential, level);
        voice.env_level = uint16_t(level > LEVEL_MAX ? LEVEL_MAX : level);
        return;
    }
    case DECAY: {
        const uint32_t r = adsr::decay_shift(lo) << 2;
        if (!tick(voice.env_counter, increment(r, false))) return;
        level += step(r, false, true, level);
        if (level < 0) level = 0;
        voice.env_level = uint16_t(level);
        if (uint32_t(level) < adsr::sustain_level(lo)) voice.env_phase = SUSTAIN;
        return;
    }
    case SUSTAIN: {
        const uint32_t r = adsr::sustain_rate(hi);
        const bool falling = adsr::sustain_falling(hi), exponential = adsr::sustain_exponential(hi);
        if (r == SLOWEST_RATE || !tick(voice.env_counter, increment(r, slow(!falling, exponential, level)))) return;
        level += step(r, !falling, exponential, level);
        if (level < 0) level = falling ? 0 : LEVEL_MAX;
        else if (level > LEVEL_MAX) level = LEVEL_MAX;
        voice.env_level = uint16_t(level);
        return;
    }
    case RELEASE: {
        const uint32_t shift = adsr::release_shift(hi);
        if (shift == 31) return;
        const bool exponential = adsr::release_exponential(hi);
        if (!tick(voice.env_counter, increment(shift << 2, false))) return;
        level += step(shift << 2, false, exponential, level);
        voice.env_level = uint16_t(level < 0 ? 0 : level);
        return;
    }
    default:
        return;
    }
}

}  // namespace spu
