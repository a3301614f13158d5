// The resampling ring: windowed-sinc table, burst-tolerant push, and a pull
// whose step follows a slew-limited proportional-integral rate control.
#include "runtime/devices/audio_out/resampling_ring.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <numbers>

namespace {

constexpr double kCutoff = 0.92;       // of the lower Nyquist frequency
constexpr double kFadeSeconds = 0.003;  // starvation fade-out and recovery fade-in
constexpr double kSizingMarginMs = 40;
constexpr auto relaxed = std::memory_order_relaxed;

// Window over -1 < u < 1, zero outside; at the centre, u = 0, it is 0.42 + 0.5 + 0.08 = 1.
double blackman(double u)
{
    if (std::fabs(u) >= 1) return 0;
    const double t = std::numbers::pi * (u + 1);
    return 0.42 - 0.5 * std::cos(t) + 0.08 * std::cos(2 * t);
}

// Row i holds the coefficients for a read position i/phases past an input frame; tap half - 1
// falls on that frame. The cutoff is relative to the input's Nyquist frequency and drops with the
// output rate to limit aliasing: 44,100 to 32,000 Hz gives 0.92 * 32000/44100, about 0.668.
void build_table(float* table, const RabConfig& c, int32_t half)
{
    const double fc = c.out_rate < c.in_rate ? kCutoff * c.out_rate / c.in_rate : kCutoff;
    for (int32_t i = 0; i < c.phases; ++i) {
        float* row = table + size_t(i) * size_t(c.taps);
        double sum = 0;
        for (int32_t j = 0; j < c.taps; ++j) {
            const double x = double(j - half + 1) - double(i) / c.phases;
            const double a = std::numbers::pi * x * fc;
            const double sinc = std::fabs(x * fc) < 1e-9 ? 1.0 : std::sin(a) / a;
            row[j] = float(blackman(x / half) * sinc * fc);
            sum += row[j];
        }
        // Every row passes DC at unity.
        if (sum > 1e-12) {
            const float scale = float(1.0 / sum);
            for (int32_t j = 0; j < c.taps; ++j) row[j] *= scale;
        }
    }
}

// Converts the distance between the positions from input frames to milliseconds. The clamp matters
// right after rab_init, where read_pos starts ahead of write_pos.
double fill_of(const RabState* st)
{
    return std::max(0.0, double(st->write_pos) - st->read_pos) * 1000.0 / st->config.in_rate;
}

}  // namespace

extern "C" {

// With these values ki is 0, so the integral stays at 0 and the control is purely proportional,
// bounded to 0.5 percent either way.
void rab_config_defaults(RabConfig* c)
{
    if (!c) return;
    *c = RabConfig{2, 48000, 48000, 32, 512, 180, 280, 0.02, 0, 0.005, 75, 0.75, 1.0};
}

int32_t rab_init(RabState* st, const RabConfig* c)
{
    if (!st || !c) return RAB_NULL_ARGUMENT;
    if (c->channels != 1 && c->channels != 2) return RAB_BAD_CHANNELS;
    if (c->taps < 4 || (c->taps & 1)) return RAB_BAD_TAPS;
    if (c->phases < 16) return RAB_BAD_PHASES;
    // Written as a negated comparison so that NaN is rejected as well.
    if (!(c->in_rate > 0) || !(c->out_rate > 0)) return RAB_BAD_RATE;
    st->table = static_cast<float*>(std::calloc(size_t(c->phases) * size_t(c->taps), sizeof(float)));
    if (!st->table) return RAB_NO_TABLE;
    const int64_t capacity =
        int64_t(std::floor(std::max(c->target_ms + kSizingMarginMs, c->max_ms) * c->in_rate / 1000.0)) + c->taps + 2;
    st->ring = static_cast<float*>(std::calloc(size_t(capacity) * size_t(c->channels), sizeof(float)));
    if (!st->ring) {
        std::free(st->table);
        st->table = nullptr;
        return RAB_NO_RING;
    }
    st->config = *c;
    st->half = c->taps / 2;
    build_table(st->table, *c, st->half);
    st->capacity = capacity;
    st->write_pos = 0;
    // The filter reaches half - 1 frames back, so this start makes its first tap land on frame 0;
    // with 32 taps the first output reads frames 0 to 31.
    st->read_pos = st->half - 1;
    st->step = c->in_rate / c->out_rate;
    st->err_filtered = st->adjust = st->integral = 0;
    st->gain = 0;
    st->primed = 0;
    st->last[0] = st->last[1] = 0;
    st->frames_pushed = st->frames_pulled = st->overflow_drops = 0;
    st->correction = 0;
    st->underruns.store(0, relaxed);
    st->fill_ms.store(0, relaxed);
    return RAB_OK;
}

void rab_free(RabState* st)
{
    if (!st) return;
    std::free(st->table);
    std::free(st->ring);
    st->table = nullptr;
    st->ring = nullptr;
}

double rab_fill_ms(const RabState* st) { return st ? fill_of(st) : 0.0; }

void rab_push(RabState* st, const int16_t* frames, int32_t count)
{
    if (!st || !st->ring || !frames || count <= 0) return;
    const int32_t ch = st->config.channels;
    const uint64_t cap = uint64_t(st->capacity);
    for (int32_t i = 0; i < count; ++i) {
        // Positions count frames since rab_init and are reduced modulo the capacity just for
        // indexing. One frame of room is kept because read_pos has a fraction.
        if (double(st->write_pos) - st->read_pos >= double(cap - 1)) {
            st->read_pos += 1;  // the oldest frame goes; the fraction stays
            ++st->overflow_drops;
        }
        float* slot = st->ring + (st->write_pos % cap) * uint64_t(ch);
        for (int32_t c = 0; c < ch; ++c) slot[c] = float(frames[i * ch + c]) / 32768.0f;
        ++st->write_pos;
    }
    st->frames_pushed += uint64_t(count);
}

void rab_pull(RabState* st, int16_t* out, int32_t count)
{
    if (!st || !out || count <= 0) return;
    const RabConfig& c = st->config;
    const int32_t ch = c.channels;
    if (!st->ring) {
        std::fill_n(out, size_t(count) * size_t(ch), int16_t(0));
        return;
    }

    // Rate control, once per call.
    const double fill = fill_of(st);
    st->fill_ms.store(fill, relaxed);
    // Playback waits until the fill first reaches the target. Later starvation does not clear
    // primed, so recovery needs just enough frames for the filter, not a full refill.
    if (!st->primed && fill >= c.target_ms) st->primed = 1;
    const double dt = std::clamp(count * 1000.0 / c.out_rate, 0.1, 100.0);
    const bool outside = fill >= c.target_ms + c.deadband_ms || fill <= c.target_ms - c.deadband_ms;
    // A fill above the target gives a positive error and a larger step, which drains the ring
    // faster. With a target of 180 ms, a steady fill of 198 ms gives e = 0.1, and at kp = 0.02 and
    // ki = 0 the step settles 0.2 percent above nominal.
    const double e = outside ? (fill - c.target_ms) / c.target_ms : 0.0;
    st->err_filtered += (e - st->err_filtered) * dt / (c.smooth_ms + dt);
    const double u = c.kp * st->err_filtered + st->integral;
    // The integral moves while u is within its bound, or when the error pulls u back towards it;
    // otherwise it would wind up during a long saturation and overshoot afterwards.
    if ((u >= -c.max_adjust && u <= c.max_adjust) || (u > c.max_adjust && st->err_filtered < 0) ||
        (u < -c.max_adjust && st->err_filtered > 0))
        st->integral = std::clamp(st->integral + st->err_filtered * c.ki * dt / 1000.0, -c.max_adjust, c.max_adjust);
    const double target = std::clamp(u, -c.max_adjust, c.max_adjust);
    // Limits the pitch change per call: 1024 frames at 48,000 Hz last 21.3 ms, so 0.75 percent per
    // second allows a change of about 0.00016.
    const double slew = c.slew_pct_per_s / 100.0 * dt / 1000.0;
    st->adjust += std::clamp(target - st->adjust, -slew, slew);
    st->step = (1 + st->adjust) * c.in_rate / c.out_rate;
    st->correction = st->adjust;

    const double gain_step = 1.0 / (kFadeSeconds * c.in_rate);
    const uint64_t cap = uint64_t(st->capacity);
    const int32_t taps = c.taps;
    uint64_t starved = 0;
    for (int32_t i = 0; i < count; ++i) {
        const double pos = std::floor(st->read_pos);
        const uint64_t n = uint64_t(pos);
        // The last tap reads frame n + half, which must already have been written.
        const bool live = st->primed && n + uint64_t(st->half) < st->write_pos;
        if (live) {
            const double frac = st->read_pos - pos;
            const int32_t p = std::min(int32_t(c.phases * frac), c.phases - 1);
            const float* row = st->table + size_t(p) * size_t(taps);
            uint64_t at = (n - uint64_t(st->half) + 1) % cap;
            float acc[2] = {0, 0};
            for (int32_t k = 0; k < taps; ++k) {
                const float* frame = st->ring + at * uint64_t(ch);
                for (int32_t ci = 0; ci < ch; ++ci) acc[ci] += row[k] * frame[ci];
                if (++at == cap) at = 0;
            }
            for (int32_t ci = 0; ci < ch; ++ci) st->last[ci] = acc[ci];
            st->read_pos += st->step;
            st->gain = std::min(1.0, st->gain + gain_step);
        } else {
            // read_pos stays put, so playback later continues where it stopped, while the held
            // sample fades out. Waiting for the first fill is not counted as starvation.
            if (st->primed) ++starved;
            st->gain = std::max(0.0, st->gain - gain_step);
        }
        for (int32_t ci = 0; ci < ch; ++ci) {
            // The filter can overshoot full scale, and 1.0 * 32768 does not fit in 16 bits, so the
            // value is limited before the cast.
            const double v = std::clamp(double(st->last[ci]) * st->gain * 32768.0, -32768.0, 32767.0);
            out[i * ch + ci] = int16_t(std::nearbyint(v));
        }
    }
    // A separate load and store is enough because pulls are serialised and pushes do not touch
    // this count.
    if (starved) st->underruns.store(st->underruns.load(relaxed) + starved, relaxed);
    st->frames_pulled += uint64_t(count);
}

void rab_resume_after_sink(RabState* st)
{
    if (!st) return;
    // A ring still at or above its target plays on at once; a lower one has to refill first.
    // Clearing the controller drops a correction learnt before the gap.
    if (st->config.target_ms > fill_of(st)) st->primed = 0;
    st->err_filtered = st->adjust = st->integral = 0;
    st->step = st->config.in_rate / st->config.out_rate;
}

void rab_get_stats(const RabState* st, RabStats* out)
{
    if (!st || !out) return;
    *out = RabStats{st->frames_pushed, st->frames_pulled, st->underruns.load(relaxed), st->overflow_drops,
                    st->fill_ms.load(relaxed), st->correction};
}

}  // extern "C"
