// The volume sweep and the ADSR envelope over every rate, compared frame by
// frame with a plain model of the rate arithmetic written from the hardware
// description (no code shared with the SPU).
#include <gtest/gtest.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "runtime/devices/spu/spu_envelope.h"

namespace {

// The rate arithmetic of one 7-bit rate, as the hardware description gives it.
struct Rate {
    int32_t step;
    // Added to the counter on each call; the step applies once bit 15 is set, so 0x8000 steps
    // every call and 0x4000 every second one.
    uint32_t increment;
    bool frozen;
};

Rate model_rate(uint32_t r, bool rising, bool exponential, int32_t level)
{
    const uint32_t shift = r >> 2, low = r & 3;
    Rate out{rising ? 7 - int32_t(low) : -8 + int32_t(low), 0, r == 0x7F};
    // Multiplied rather than shifted because a falling step is negative. Rate 0x20 rising gives 7
    // * 8 = 56.
    if (shift < 11) out.step *= 1 << (11 - shift);
    if (shift < 12) out.increment = 0x8000;
    else if (shift - 11 < 16) out.increment = 0x8000u >> (shift - 11);
    // The right shift rounds down, so a small level still falls: -8 at level 1 gives -1, not 0.
    if (exponential && !rising) out.step = (out.step * level) >> 15;
    // From 0x6000 up, an exponential rise runs at a quarter speed: a quarter of the step up to
    // shift 9, half the step every second call at shift 10, the whole step with a quarter of the
    // increment beyond.
    if (exponential && rising && level >= 0x6000) {
        if (r <= 39) out.step >>= 2;
        else if (r <= 43) out.step >>= 1, out.increment = 0x4000;
        else out.increment >>= 2;
    }
    // Has to follow the quartering above, which can shift a small increment to 0 and leave the
    // counter standing still. Shift 25 has increment 2, which becomes 0 and then 1.
    if (out.increment == 0) out.increment = 1;
    return out;
}

// One call: true when the counter overflowed and the step applies.
bool model_tick(uint32_t& counter, const Rate& rate)
{
    // Leaves before the counter is touched, so a frozen rate keeps whatever count it had.
    if (rate.frozen) return false;
    counter += rate.increment;
    if (!(counter & 0x8000)) return false;
    // Any excess is dropped, not carried: 0x7FF0 + 0x4000 restarts from 0, not 0x3FF0.
    counter = 0;
    return true;
}

int32_t clamp15(int32_t v) { return v < 0 ? 0 : v > 0x7FFF ? 0x7FFF : v; }

void model_sweep(int16_t& level, uint32_t& counter, uint16_t reg)
{
    if (!(reg & 0x8000)) return;
    const bool exponential = reg & 0x4000, rising = !(reg & 0x2000), negative = reg & 0x1000;
    // The sweep works on a magnitude from 0 to 0x7FFF. A level of the wrong sign for the phase
    // counts as 0, but the stored level changes only when a step applies.
    const int32_t u = clamp15(negative ? -int32_t(level) : level);
    if (!model_tick(counter, model_rate(reg & 0x7F, rising, exponential, u))) return;
    const int32_t v = clamp15(u + model_rate(reg & 0x7F, rising, exponential, u).step);
    level = int16_t(negative ? -v : v);
}

struct Env {
    uint16_t env_level;
    uint32_t env_counter;
    uint8_t env_phase;
};

void model_adsr(Env& e, uint16_t lo, uint16_t hi)
{
    int32_t level = e.env_level;
    // The call that reaches the top stays in phase 0; the next one changes phase here and already
    // runs the decay below.
    if (e.env_phase == 0 && level == 0x7FFF) e.env_phase = 1;
    switch (e.env_phase) {
    case 0: {
        const uint32_t r = (lo >> 8) & 0x7F;
        const bool exponential = lo & 0x8000;
        const Rate rate = model_rate(r, true, exponential, level);
        if (!model_tick(e.env_counter, rate)) return;
        level += rate.step;
        e.env_level = uint16_t(level > 0x7FFF ? 0x7FFF : level);
        return;
    }
    case 1: {
        // Decay has only a four-bit shift, so the low rate bits are 0 and the base step is -8.
        const Rate rate = model_rate(((lo >> 4) & 0xF) << 2, false, true, level);
        if (!model_tick(e.env_counter, rate)) return;
        level += rate.step;
        e.env_level = uint16_t(level < 0 ? 0 : level);
        // Strictly below: with a field of 7 the limit is 0x4000, and a level of exactly 0x4000
        // stays in decay. A field of 15 gives 0x8000, so the first step hands over.
        if (e.env_level < ((lo & 0xF) + 1) * 0x800) e.env_phase = 2;
        return;
    }
    case 2: {
        const bool falling = hi & 0x4000, exponential = hi & 0x8000;
        const Rate rate = model_rate((hi >> 6) & 0x7F, !falling, exponential, level);
        if (!model_tick(e.env_counter, rate)) return;
        level += rate.step;
        // 16-bit arithmetic: a fall below 0 stops at 0, a rise past the top at 0x7FFF.
        e.env_level = uint16_t(falling ? (level < 0 ? 0 : level) : (level > 0x7FFF ? 0x7FFF : level));
        return;
    }
    case 3: {
        const uint32_t shift = hi & 0x1F;
        // Shift 31 becomes rate 0x7C, which model_rate does not freeze, so the hold needs its own
        // test.
        if (shift == 31) return;
        const Rate rate = model_rate(shift << 2, false, hi & 0x20, level);
        if (!model_tick(e.env_counter, rate)) return;
        level += rate.step;
        e.env_level = uint16_t(level < 0 ? 0 : level);
        return;
    }
    default: return;
    }
}

}  // namespace

TEST(SpuEnvelope, SweepMatchesTheModelAtEveryRate)
{
    const int16_t starts[] = {0, 0x0800, 0x5FF0, 0x6000, 0x7FFF, -0x3000, -0x7FFF};
    for (uint32_t mode = 0; mode < 8; ++mode) {
        for (uint32_t r = 0; r < 0x80; ++r) {
            const uint16_t reg = uint16_t(0x8000 | mode << 12 | r);
            for (const int16_t start : starts) {
                // The second start is 16 short of bit 15, so even rates with increment 1 step
                // within the 600 frames.
                for (const uint32_t counter0 : {0u, 0x7FF0u}) {
                    spu::SweepEnv env{start, int32_t(counter0)};
                    int16_t level = start;
                    uint32_t counter = counter0;
                    for (int frame = 0; frame < 600; ++frame) {
                        spu::sweep_env_step(env, reg);
                        model_sweep(level, counter, reg);
                        ASSERT_EQ(env.level, level) << std::hex << "register " << reg << " from " << start
                                                    << " counter " << counter0 << std::dec << ", frame " << frame;
                        // Comparing the counter too catches a timing difference before it shows in
                        // the level.
                        ASSERT_EQ(uint32_t(env.counter), counter) << std::hex << "register " << reg;
                    }
                }
            }
        }
    }
    // A fixed volume (bit 15 clear) is left alone.
    spu::SweepEnv env{0x1234, 5};
    spu::sweep_env_step(env, 0x7FFF);
    EXPECT_EQ(env.level, 0x1234);
    EXPECT_EQ(env.counter, 5);
}

TEST(SpuEnvelope, AdsrMatchesTheModelInEveryPhase)
{
    struct Start {
        uint8_t phase;
        uint16_t level;
    };
    const Start starts[] = {{0, 0}, {0, 0x5FF0}, {0, 0x7FF0}, {0, 0x7FFF}, {1, 0x7FFF}, {1, 0x0900},
                            {2, 0x4000}, {2, 0x0010}, {2, 0x7FF8}, {3, 0x7FFF}, {3, 0x0005}, {4, 0x1000}};
    // Every attack rate and mode with a spread of decay shifts and sustain levels;
    // then every sustain rate, direction and mode, each with a release shift and mode.
    std::vector<std::pair<uint16_t, uint16_t>> words;
    for (uint32_t a = 0; a < 0x100; ++a)
        for (uint32_t d = 0; d < 0x10; d += 5)
            for (uint32_t sl = 0; sl < 0x10; sl += 7) words.push_back({uint16_t(a << 8 | d << 4 | sl), 0x401F});
    // The ten bits of sus fill sustain rate, direction and mode; its low six are reused as release
    // shift and mode.
    for (uint32_t sus = 0; sus < 0x400; ++sus) words.push_back({0x00FF, uint16_t(sus << 6 | (sus & 0x3F))});
    for (const auto& [lo, hi] : words) {
        for (const Start& st : starts) {
            for (const uint32_t counter0 : {0u, 0x7FF8u}) {
                Env got{st.level, counter0, st.phase};
                Env want = got;
                for (int frame = 0; frame < 400; ++frame) {
                    spu::adsr_run(got, lo, hi);
                    model_adsr(want, lo, hi);
                    ASSERT_EQ(got.env_level, want.env_level) << std::hex << "ADSR " << lo << " " << hi << " phase "
                                                             << int(st.phase) << " level " << st.level << std::dec
                                                             << ", frame " << frame;
                    ASSERT_EQ(got.env_phase, want.env_phase) << std::hex << "ADSR " << lo << " " << hi;
                    ASSERT_EQ(got.env_counter, want.env_counter) << std::hex << "ADSR " << lo << " " << hi;
                }
            }
        }
    }
}
