// Volume sweeps and the ADSR envelope: one shared rate arithmetic, applied once
// per output frame.
#include "runtime/devices/spu/spu_state.h"

namespace spu {

namespace {

constexpr uint32_t SLOWEST_RATE = 0x7F;
constexpr int32_t LEVEL_MAX = 0x7FFF;
constexpr int32_t EXP_SLOW_LEVEL = 0x6000;  // rising exponential rates slow down above this

struct Rate {
    int32_t step;
    uint32_t increment;
};

// Step and counter increment of a 7-bit rate (shift x 4 + step). level is the
// magnitude the exponential shaping looks at; frozen rates never advance.
inline Rate rate(uint32_t r, bool rising, bool exponential, int32_t level, bool frozen)
{
    const uint32_t shift = r >> 2;
    int32_t step = rising ? 7 - int32_t(r & 3) : -8 + int32_t(r & 3);
    // Fast rates take a larger step every frame, slow ones a small step less often: rising r = 40
    // adds 14 each frame, r = 48 adds 7 every second frame (increment 0x4000).
    if (shift < 11) step *= 1 << (11 - shift);
    uint32_t inc = shift < 12 ? 0x8000u : (shift - 11 >= 16 ? 0u : 0x8000u >> (shift - 11));
    if (exponential) {
        if (!rising) {
            // The fall shrinks with the level: -8 at level 0x4000 becomes -4. The shift rounds
            // down, so a level above 0 still loses at least 1 and does reach 0.
            step = (step * level) >> 15;
        } else if (level >= EXP_SLOW_LEVEL) {
            // Each branch quarters the slope. Steps up to r = 39 are multiples of four and divide
            // exactly; r = 40 halves both parts instead, 14 to 7 and 0x8000 to 0x4000.
            if (r <= 39) step >>= 2;
            else if (r <= 43) step >>= 1, inc = 0x4000;
            else inc >>= 2;
        }
    }
    // Has to come last: a frozen rate stays at 0, while other increments that were shifted down to
    // 0 are lifted to 1.
    if (frozen) inc = 0;
    else if (inc == 0) inc = 1;
    return {step, inc};
}

// Adds the increment; true when the counter overflowed into bit 15 (and restarted).
inline bool tick(uint32_t& counter, uint32_t inc)
{
    counter += inc;
    if (!(counter & 0x8000)) return false;
    counter = 0;
    return true;
}

inline int32_t clamp_level(int32_t v) { return v < 0 ? 0 : v > LEVEL_MAX ? LEVEL_MAX : v; }

}  // namespace

int16_t volume_now(const SweepEnv& env, uint16_t reg_value)
{
    return (reg_value & volume::SWEEP) ? env.level : int16_t(reg_value * 2);
}

void sweep_env_step(SweepEnv& env, uint16_t reg_value)
{
    if (!(reg_value & volume::SWEEP)) return;
    const bool negative = reg_value & volume::NEGATIVE;
    const uint32_t r = reg_value & volume::RATE;
    // A negative sweep is worked out on its magnitude and gets its sign back at the end; a level
    // of the opposite sign counts as 0.
    const int32_t u = clamp_level(negative ? -int32_t(env.level) : env.level);
    const Rate rt = rate(r, !(reg_value & volume::FALLING), reg_value & volume::EXPONENTIAL, u, r == SLOWEST_RATE);
    uint32_t counter = uint32_t(env.counter);
    const bool overflow = tick(counter, rt.increment);
    env.counter = int32_t(counter);
    if (!overflow) return;
    const int32_t v = clamp_level(u + rt.step);
    env.level = int16_t(negative ? -v : v);
}

void adsr_run(Voice& voice, uint16_t lo, uint16_t hi)
{
    int32_t level = voice.env_level;
    // Tests for exactly LEVEL_MAX, which the clamp in the attack case provides. The call that
    // finds it already runs the decay case.
    if (voice.env_phase == ATTACK && level == LEVEL_MAX) voice.env_phase = DECAY;
    switch (voice.env_phase) {
    case ATTACK: {
        const uint32_t r = adsr::attack_rate(lo);
        const Rate rt = rate(r, true, adsr::attack_exponential(lo), level, r == SLOWEST_RATE);
        if (!tick(voice.env_counter, rt.increment)) return;
        level += rt.step;
        voice.env_level = uint16_t(level > LEVEL_MAX ? LEVEL_MAX : level);
        return;
    }
    case DECAY: {
        const Rate rt = rate(adsr::decay_shift(lo) << 2, false, true, level, false);
        if (!tick(voice.env_counter, rt.increment)) return;
        level += rt.step;
        if (level < 0) level = 0;
        voice.env_level = uint16_t(level);
        // Strictly below: a level equal to the sustain level still decays one more step.
        if (uint32_t(level) < adsr::sustain_level(lo)) voice.env_phase = SUSTAIN;
        return;
    }
    case SUSTAIN: {
        const uint32_t r = adsr::sustain_rate(hi);
        const bool falling = adsr::sustain_falling(hi);
        const Rate rt = rate(r, !falling, adsr::sustain_exponential(hi), level, r == SLOWEST_RATE);
        if (!tick(voice.env_counter, rt.increment)) return;
        level += rt.step;
        if (level < 0) level = falling ? 0 : LEVEL_MAX;
        else if (level > LEVEL_MAX) level = LEVEL_MAX;
        voice.env_level = uint16_t(level);
        return;
    }
    case RELEASE: {
        const uint32_t shift = adsr::release_shift(hi);
        // Release has no step bits, so its slowest rate is 31 << 2 = 0x7C and must be frozen by
        // its shift, not by SLOWEST_RATE.
        const Rate rt = rate(shift << 2, false, adsr::release_exponential(hi), level, shift == 31);
        if (!tick(voice.env_counter, rt.increment)) return;
        level += rt.step;
        voice.env_level = uint16_t(level < 0 ? 0 : level);
        return;
    }
    default:
        return;
    }
}

}  // namespace spu
