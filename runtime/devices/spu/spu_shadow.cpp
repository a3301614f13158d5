// The high-quality SPU mix: cubic interpolation of the voices from the
// mixer's shadow tap, and the verifier that decides whether it may replace
// the canonical mix.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_shadow.h"
#include "runtime/devices/spu/spu_state.h"

namespace spu {

// Renders a second mix of each block from per-voice records, compares its loudness over time with
// the canonical mix, and overwrites the canonical frames only while the comparison holds.
// spu_shadow_process drives it: shadow_frame renders the tapped frames, verifier_judge follows
// both signals and collects history, and each full history goes to analyse_window, which may
// correct the gain or change the verdict. While CD audio is playing, the canonical mix is kept and
// the verifier starts afresh. The verifier's state lasts from block to block, so spu_shadow_reset
// must come before the first block.
SpuShadowTapRecord shadow_tap[BLOCK_FRAMES];
int32_t shadow_tap_frame;
bool shadow_tap_on;

}  // namespace spu

namespace spu_shadow {

namespace {

// One history point per 64 frames makes a window of 1024 * 64 = 65536 frames, about 1.5 seconds at
// 44.1 kHz.
constexpr uint32_t HISTORY = 1024;
constexpr uint32_t DECIMATION = 64;
// In history points: 56 * 64 = 3584 frames, about 81 ms.
constexpr uint32_t MAX_LAG = 56;
constexpr float ENVELOPE_RATE = 0.0075f;

bool s_cfg;
// -1 means not yet decided; spu_shadow_enabled then settles it to 0 or 1.
int s_enabled = -1;
bool s_cd_bypass;
uint64_t s_cd_consumed;
float s_shadow_l[spu::BLOCK_FRAMES], s_shadow_r[spu::BLOCK_FRAMES];
Verifier s_verifier;
SpuShadowInfo s_info;

bool env_says_on(const char* v)
{
    switch (v[0]) {
    case '1':
    case 'T': case 't':
    case 'Y': case 'y': return true;
    // "on", but not "off".
    case 'O': case 'o': return v[1] == 'N' || v[1] == 'n';
    default: return false;
    }
}

// Best mean per-side Pearson correlation over the lags by which the canonical
// envelope may trail the shadow one; 1 for a flat canonical history.
float correlation(const Verifier& v)
{
    double mean[2] = {0, 0};
    for (uint32_t i = 0; i < HISTORY; ++i)
        for (int c = 0; c < 2; ++c) mean[c] += v.hist_canon[i][c];
    double var = 0;
    for (int c = 0; c < 2; ++c) {
        mean[c] /= HISTORY;
        for (uint32_t i = 0; i < HISTORY; ++i) var += (v.hist_canon[i][c] - mean[c]) * (v.hist_canon[i][c] - mean[c]);
    }
    // A steady level has no shape to correlate, so such a window is judged by its level ratio
    // alone.
    if (var / HISTORY <= 1e-10) return 1.0f;
    double best = 0;
    bool scored = false;
    for (uint32_t d = 0; d <= MAX_LAG; d += 2) {
        double sum = 0;
        int sides = 0;
        for (int c = 0; c < 2; ++c) {
            const uint32_t n = HISTORY - MAX_LAG;
            double ma = 0, mb = 0;
            // Starting at MAX_LAG keeps i - d from going below 0 and gives every lag the same 968
            // canonical points.
            for (uint32_t i = MAX_LAG; i < HISTORY; ++i) ma += v.hist_canon[i][c], mb += v.hist_shadow[i - d][c];
            ma /= n, mb /= n;
            double sab = 0, saa = 0, sbb = 0;
            for (uint32_t i = MAX_LAG; i < HISTORY; ++i) {
                const double a = v.hist_canon[i][c] - ma, b = v.hist_shadow[i - d][c] - mb;
                sab += a * b, saa += a * a, sbb += b * b;
            }
            // A side that is flat in either signal is left out of the average, which also avoids
            // dividing by zero.
            if (saa / n > 1e-12 && sbb / n > 1e-12) {
                sum += sab / std::sqrt(saa * sbb);
                ++sides;
            }
        }
        if (!sides) continue;
        const double score = sum / sides;
        // The flag lets the first score count even if it is negative, which a starting best of 0
        // would hide.
        if (!scored || score > best) best = score;
        scored = true;
    }
    return scored ? float(best) : 0.0f;
}

void analyse_window(Verifier& v)
{
    double lc = 0, ls = 0;
    for (uint32_t i = 0; i < HISTORY; ++i)
        for (int c = 0; c < 2; ++c) lc += v.hist_canon[i][c], ls += v.hist_shadow[i][c];
    lc /= 2 * HISTORY, ls /= 2 * HISTORY;
    // A near-silent window changes nothing, neither verdict nor streaks, and the division below
    // never sees a zero level.
    if (lc < 0.002) return;
    const float r = float(ls / lc);
    const float b = correlation(v);
    v.correlation = b;
    v.level_ratio = r;
    // Well correlated but off in level: such a window only collects its ratio and returns without
    // a verdict. After six of them without agreement, windows are judged as they are.
    if (!v.calibrated && b >= 0.7f && r >= 0.2f && r <= 5.0f && (r < 0.85f || r > 1.15f) && v.ratio_count < 6) {
        v.ratios[v.ratio_count % 3] = r;
        ++v.ratio_count;
        if (v.ratio_count >= 3) {
            const float m = (v.ratios[0] + v.ratios[1] + v.ratios[2]) / 3.0f;
            bool close = true;
            // The last three ratios must lie within 10% of their mean. For 0.50, 0.52 and 0.48 the
            // mean is 0.50, so a gain of 1 becomes 2.
            for (float x : v.ratios) close = close && std::fabs(x / m - 1.0f) < 0.1f;
            if (close) {
                v.gain = std::fmin(std::fmax(v.gain / m, 0.25f), 4.0f);
                v.calibrated = 1;
                v.fail_count = 0;
            }
        }
        return;
    }
    const bool level_matched = r >= 0.55f && r <= 1.6f;
    const bool pass = b >= 0.5f && level_matched;
    if (v.proven) {
        if (pass) {
            // Passes pay off failures one by one: fail, fail, pass, fail leaves the count at 2,
            // and one more failure reverts.
            if (v.fail_count > 0) --v.fail_count;
        } else if (++v.fail_count >= 3) {
            std::snprintf(v.reason, sizeof v.reason,
                          "shadow/canon correlation %.2f, level ratio %.2f (driver variant or unsupported feature)", b,
                          r);
            v.proven = 0;
            v.pass_streak = 0;
            v.fail_count = 0;
            // Each revert doubles the run of passes needed to be proven again: 1, 2, 4, 8, then 16
            // at most.
            v.required_passes = std::min<uint32_t>(2 * v.required_passes, 16);
            ++v.reverts;
        }
    } else if (pass) {
        if (++v.pass_streak >= v.required_passes) {
            v.proven = 1;
            v.fail_count = 0;
        }
    } else {
        v.pass_streak = 0;
    }
    v.mismatch = b < 0.5f && level_matched;
}

// The cubic (Catmull-Rom) value between p1 and p2 at t.
float cubic(const int16_t* p, float t)
{
    const float p0 = p[0], p1 = p[1], p2 = p[2], p3 = p[3];
    const float a3 = -0.5f * p0 + 1.5f * p1 - 1.5f * p2 + 0.5f * p3;
    const float a2 = p0 - 2.5f * p1 + 2.0f * p2 - 0.5f * p3;
    const float a1 = 0.5f * (p2 - p0);
    return ((a3 * t + a2) * t + a1) * t + p1;
}

// A volume of 0x4000 counts as 1.0 and negative volumes invert the voice. A sample of 16384 at
// envelope 0x4000, voice volume 0x2000, main volume 0x4000 and gain 1 comes out as 0.125.
void shadow_frame(const SpuShadowTapRecord& rec, float gain, float* out_l, float* out_r)
{
    if (!rec.spu_enable) {
        *out_l = *out_r = 0.0f;
        return;
    }
    float l = 0.0f, r = 0.0f;
    for (const SpuShadowVoice& e : rec.voices) {
        if (!e.valid) continue;
        const float y = cubic(e.samples, e.frac) * (float(e.env_level) / 32768.0f);
        l += y * (float(int16_t(e.vol_l)) / 16384.0f);
        r += y * (float(int16_t(e.vol_r)) / 16384.0f);
    }
    *out_l = l * (float(int16_t(rec.main_l)) / 16384.0f) * gain * (1.0f / 32768.0f);
    *out_r = r * (float(int16_t(rec.main_r)) / 16384.0f) * gain * (1.0f / 32768.0f);
}

}  // namespace

// Also forgets the calibrated gain and the longer pass run that reverts have built up.
void verifier_init(Verifier* v)
{
    *v = Verifier{};
    v->gain = 1.0f;
    v->required_passes = 1;
}

void verifier_judge(Verifier* v, float canon_l, float canon_r, float shadow_l, float shadow_r)
{
    const float c[2] = {canon_l, canon_r}, sh[2] = {shadow_l, shadow_r};
    for (int i = 0; i < 2; ++i) {
        // A smoothed absolute value, with a time constant of about 1 / 0.0075 = 133 frames.
        // Comparing loudness instead of waveforms tolerates differences in phase.
        v->env_canon[i] += (std::fabs(c[i]) - v->env_canon[i]) * ENVELOPE_RATE;
        v->env_shadow[i] += (std::fabs(sh[i]) - v->env_shadow[i]) * ENVELOPE_RATE;
    }
    if (++v->decim < DECIMATION) return;
    v->decim = 0;
    for (int i = 0; i < 2; ++i) {
        v->hist_canon[v->hist_count][i] = v->env_canon[i];
        v->hist_shadow[v->hist_count][i] = v->env_shadow[i];
    }
    if (++v->hist_count < HISTORY) return;
    analyse_window(*v);
    // Windows do not overlap. The count must return to 0 here, as it is the index of the next
    // store.
    v->hist_count = 0;
}

}  // namespace spu_shadow

using namespace spu_shadow;

extern "C" {

void spu_shadow_set_enabled(int32_t on)
{
    s_cfg = on != 0;
    s_enabled = -1;
}

bool spu_shadow_enabled(void)
{
    if (s_enabled < 0) {
        const char* v = std::getenv("PSX_AUDIO_SHADOW");
        // The environment variable, when set, overrides the configured value in both directions.
        // The result is kept until spu_shadow_set_enabled is called again.
        s_enabled = v ? env_says_on(v) : s_cfg;
    }
    return s_enabled == 1;
}

void spu_shadow_reset(void)
{
    s_cd_bypass = false;
    s_cd_consumed = 0;
    verifier_init(&s_verifier);
    s_info = SpuShadowInfo{};
    s_info.enabled = spu_shadow_enabled();
    s_info.gain = 1.0f;
    spu::shadow_tap_on = false;
    spu::shadow_tap_frame = 0;
}

void spu_shadow_process(int16_t* frames, int32_t count)
{
    if (count <= 0 || !frames || !spu_shadow_enabled()) return;
    const uint64_t buffered = spu_cd_audio_buffered();
    const uint64_t consumed = spu_cd_audio_push_frames() - buffered;
    // CD audio counts as playing if frames were consumed since the last call or are still waiting.
    const bool changed = consumed != s_cd_consumed || buffered > 0;
    s_cd_consumed = consumed;
    if ((spu_ctrl_read() & spu::ctrl::CD_ENABLE) && changed) {
        // Done once on entering the bypass. The shadow mix holds voices only, so it would drop the
        // CD sound, and judging against a mix that contains it would mislead the verifier.
        if (!s_cd_bypass) {
            verifier_init(&s_verifier);
            s_info.proven = 0;
            s_info.correlation = 0.0f;
            s_info.level_ratio = 0.0f;
            s_info.gain = 1.0f;
            std::snprintf(s_info.reason, sizeof s_info.reason, "%s", "CD/XA input uses the complete canonical mix");
            std::fprintf(stderr, "[spu_shadow] CD/XA input: canonical mix immediately\n");
        }
        s_cd_bypass = true;
        return;
    }
    s_cd_bypass = false;
    const int32_t taps = spu::shadow_tap_frame;
    if (taps <= 0) return;
    const int32_t n = std::min(count, taps);
    // The whole block uses the gain it started with; a gain calibrated during the judging below
    // applies from the next block.
    for (int32_t j = 0; j < n; ++j) shadow_frame(spu::shadow_tap[j], s_verifier.gain, &s_shadow_l[j], &s_shadow_r[j]);
    const bool was_proven = s_verifier.proven;
    // Must run before the frames are overwritten, or the shadow mix would be compared with itself.
    for (int32_t j = 0; j < n; ++j)
        verifier_judge(&s_verifier, frames[2 * j] / 32768.0f, frames[2 * j + 1] / 32768.0f, s_shadow_l[j],
                       s_shadow_r[j]);
    s_info.enabled = 1;
    s_info.proven = s_verifier.proven;
    s_info.reverts = s_verifier.reverts;
    s_info.correlation = s_verifier.correlation;
    s_info.level_ratio = s_verifier.level_ratio;
    s_info.gain = s_verifier.gain;
    if (was_proven && !s_verifier.proven && s_verifier.reason[0]) {
        // Copies the full size of the destination, so the verifier's buffer must be at least as
        // long.
        std::memcpy(s_info.reason, s_verifier.reason, sizeof s_info.reason);
        std::fprintf(stderr, "[spu_shadow] DEGRADED: reverting to canon SPU mix \xE2\x80\x94 %s\n", s_verifier.reason);
        s_verifier.reason[0] = 0;
    }
    // The verdict after the last frame decides for the whole block. Frames beyond n keep the
    // canonical mix.
    if (!s_verifier.proven) return;
    for (int32_t j = 0; j < n; ++j) {
        const float side[2] = {s_shadow_l[j] * 32768.0f, s_shadow_r[j] * 32768.0f};
        // Clamped before the cast, as converting an out-of-range float to int16_t is undefined.
        for (int c = 0; c < 2; ++c) frames[2 * j + c] = int16_t(std::fmin(std::fmax(side[c], -32768.0f), 32767.0f));
    }
}

void spu_shadow_get_info(SpuShadowInfo* out)
{
    if (out) *out = s_info;
}

const SpuShadowTapRecord* spu_shadow_tap_buffer(void) { return spu::shadow_tap; }
int32_t spu_shadow_tap_count(void) { return spu::shadow_tap_frame; }

}  // extern "C"
