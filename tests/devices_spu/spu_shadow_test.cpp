// The high-quality mix's verifier (calibration, proof and reverts), its
// switch, and the canonical mix held while CD audio plays.
#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/devices/spu/spu_shadow.h"
#include "runtime/state/state_fields.h"
#include "tests/devices_spu/spu_fixture.h"

namespace spu_test {
namespace {

using spu_shadow::Verifier;

constexpr int WINDOW = 65536;

// One window of frames: the canonical level moves slowly; the shadow follows
// it at the given ratio, or stays flat at the same mean level.
void feed_window(Verifier& v, float ratio, bool follows)
{
    static int t = 0;
    for (int j = 0; j < WINDOW; ++j, ++t) {
        const float level = 0.2f + 0.1f * std::sin(float(t) * 6.2831853f / 20000.0f);
        const float sign = (t & 1) ? 1.0f : -1.0f;
        const float shadow = follows ? level * ratio : 0.2f;
        spu_shadow::verifier_judge(&v, sign * level, sign * level, sign * shadow, sign * shadow);
    }
}

TEST(SpuShadowVerifier, ATwiceAsLoudShadowIsCalibratedToHalfGain)
{
    static Verifier v;
    spu_shadow::verifier_init(&v);
    for (int w = 0; w < 2; ++w) {
        feed_window(v, 2.0f, true);
        EXPECT_FALSE(v.calibrated);
    }
    feed_window(v, 2.0f, true);
    EXPECT_TRUE(v.calibrated);
    EXPECT_NEAR(v.gain, 0.5f, 0.01f);
    EXPECT_GT(v.correlation, 0.7f);
    // No verdict in the calibrating windows.
    EXPECT_FALSE(v.proven);
    EXPECT_EQ(v.pass_streak, 0u);
}

// Frames whose envelopes (per side) are the given functions of the frame count.
template <class Canon, class Shadow>
void feed_frames(Verifier& v, int count, int& t, Canon canon, Shadow shadow)
{
    for (int j = 0; j < count; ++j, ++t) {
        float c[2], sh[2];
        canon(t, c);
        shadow(t, sh);
        const float sign = (t & 1) ? 1.0f : -1.0f;
        spu_shadow::verifier_judge(&v, sign * c[0], sign * c[1], sign * sh[0], sign * sh[1]);
    }
}

float swell(int t) { return 0.2f + 0.1f * std::sin(float(t) * 6.2831853f / 8000.0f); }
float slow(int t) { return 0.2f + 0.1f * std::sin(float(t) * 6.2831853f / 40000.0f); }

// A level that jumps at random every 64 frames: its envelope matches itself at
// one lag only.
float steps(int t)
{
    const uint32_t k = uint32_t(t + (1 << 24)) / 64;
    return 0.1f + 0.2f * float((k * 2654435761u) >> 16 & 0xFFFF) / 65535.0f;
}

// The correlation of a window: a flat canonical history counts as full, the
// canonical envelope may trail the shadow's by up to the largest lag but not
// lead it, a flat side is left out, and no side to score gives 0.
TEST(SpuShadowVerifier, CorrelationOfLaggedFlatAndOneSidedEnvelopes)
{
    static Verifier v;
    // Lags of 40 and 56 entries of the decimated history (64 frames each); the level
    // ratio is the shadow's mean envelope over the canonical's.
    const struct {
        const char* what;
        float (*canon_l)(int), (*canon_r)(int), (*shadow_l)(int), (*shadow_r)(int);
        float low, high, ratio;
    } cases[] = {
        {"flat canonical", [](int) { return 0.3f; }, [](int) { return 0.3f; }, swell, swell, 1.0f, 1.0f, 0.667f},
        {"canonical trails", [](int t) { return swell(t - 40 * 64); }, [](int t) { return swell(t - 40 * 64); },
         swell, swell, 0.97f, 1.0f, 1.0f},
        {"canonical trails by the largest lag", [](int t) { return steps(t - 56 * 64); },
         [](int t) { return steps(t - 56 * 64); }, steps, steps, 0.999f, 1.0f, 1.0f},
        {"canonical leads", [](int t) { return swell(t + 40 * 64); }, [](int t) { return swell(t + 40 * 64); },
         swell, swell, -1.0f, 0.5f, 1.0f},
        {"one side flat", [](int) { return 0.3f; }, swell, [](int t) { return swell(t + 2000); }, swell, 0.97f,
         1.0f, 0.8f},
        {"shadow flat", swell, swell, [](int) { return 0.1f; }, [](int) { return 0.1f; }, 0.0f, 0.0f, 0.5f},
        {"right side flat", swell, [](int) { return 0.2f; }, swell, steps, 0.97f, 1.0f, 1.0f},
        {"right side flat, left unrelated", swell, [](int) { return 0.2f; }, steps, swell, -1.0f, 0.5f, 1.0f},
        {"canonical in antiphase at every lag", [](int t) { return 0.4f - slow(t); },
         [](int t) { return 0.4f - slow(t); }, slow, slow, -1.0f, -0.5f, 0.952f},
        // Variances between the thresholds and a tenth of them (on a low level,
        // where the envelope follower still resolves such small changes).
        {"canonical nearly flat", [](int t) { return 0.01f + 5.5e-6f * std::sin(float(t) / 1000.0f); },
         [](int t) { return 0.01f + 5.5e-6f * std::sin(float(t) / 1000.0f); },
         [](int t) { return 0.05f * steps(t); }, [](int t) { return 0.05f * steps(t); }, 1.0f, 1.0f, 1.0f},
        {"a canonical side too still to score", [](int t) { return 0.01f + 1e-6f * std::sin(float(t) / 1000.0f); },
         swell, steps, swell, 0.97f, 1.0f, 1.895f},
        {"a shadow side too still to score", swell, swell, swell,
         [](int t) { return 0.01f + 3e-6f * (steps(t) - 0.2f) * 10.0f; }, 0.97f, 1.0f, 0.525f},
    };
    for (const auto& c : cases) {
        spu_shadow::verifier_init(&v);
        int t = 0;
        auto canon = [&](int at, float out[2]) { out[0] = c.canon_l(at), out[1] = c.canon_r(at); };
        auto shadow = [&](int at, float out[2]) { out[0] = c.shadow_l(at), out[1] = c.shadow_r(at); };
        feed_frames(v, 2 * WINDOW, t, canon, shadow);  // the first window holds the envelopes' rise
        EXPECT_GE(v.correlation, c.low) << c.what;
        EXPECT_LE(v.correlation, c.high) << c.what;
        EXPECT_NEAR(v.level_ratio, c.ratio, 0.02f) << c.what;
    }
}

// The window verdicts at the edges of their gates: which level ratios are
// measured for a gain and which pass as they are, the gain's bounds, the
// newest three measurements deciding, six tries at most, the level a
// calibrated verifier passes, and a window too quiet to judge.
TEST(SpuShadowVerifier, CalibrationAndPassGatesAtTheirEdges)
{
    static Verifier v;
    const struct {
        const char* what;
        std::vector<float> ratios;
        bool calibrated;
        float gain;
        bool proven;
    } rows[] = {
        {"0.86 passes as it is", {0.86f}, false, 1.0f, true},
        {"1.14 passes as it is", {1.14f}, false, 1.0f, true},
        {"0.84 is measured", {0.84f, 0.84f, 0.84f}, true, 1.0f / 0.84f, false},
        {"1.16 is measured", {1.16f, 1.16f, 1.16f}, true, 1.0f / 1.16f, false},
        {"0.21: the gain stops at 4", {0.21f, 0.21f, 0.21f}, true, 4.0f, false},
        {"4.9: the gain stops at a quarter", {4.9f, 4.9f, 4.9f}, true, 0.25f, false},
        {"0.19 is neither measured nor passed", {0.19f, 0.19f, 0.19f}, false, 1.0f, false},
        {"5.1 is neither measured nor passed", {5.1f, 5.1f, 5.1f}, false, 1.0f, false},
        {"measurements that disagree", {1.5f, 2.0f, 2.5f}, false, 1.0f, false},
        {"the first of three disagrees", {1.5f, 2.5f, 2.0f}, false, 1.0f, false},
        {"close measurements are averaged", {1.9f, 2.0f, 2.1f}, true, 0.5f, false},
        {"the newest three decide", {1.5f, 2.0f, 2.5f, 2.0f, 2.0f, 2.0f}, true, 0.5f, false},
        {"six tries at most", {1.5f, 2.0f, 2.6f, 1.5f, 2.0f, 2.0f, 2.0f}, false, 1.0f, false},
        {"calibrated, 0.56 passes", {2.0f, 2.0f, 2.0f, 0.56f}, true, 0.5f, true},
        {"calibrated, 0.54 fails", {2.0f, 2.0f, 2.0f, 0.54f}, true, 0.5f, false},
        {"calibrated, 1.59 passes", {2.0f, 2.0f, 2.0f, 1.59f}, true, 0.5f, true},
        {"calibrated, 1.61 fails", {2.0f, 2.0f, 2.0f, 1.61f}, true, 0.5f, false},
        // A negative ratio: a window whose shadow does not follow (a failure).
        {"a calibration while proven clears the failures", {1.0f, -1.0f, 2.0f, 2.0f, 2.0f, -1.0f, -1.0f}, true, 0.5f,
         true},
        {"a pass takes back one failure", {1.0f, -1.0f, 1.0f, -1.0f, -1.0f}, false, 1.0f, true},
        {"passes bank no credit", {1.0f, 1.0f, 1.0f, -1.0f, -1.0f, -1.0f}, false, 1.0f, false},
        {"after a revert a failure restarts the passes owed", {1.0f, -1.0f, -1.0f, -1.0f, 1.0f, -1.0f, 1.0f}, false, 1.0f,
         false},
    };
    for (const auto& r : rows) {
        spu_shadow::verifier_init(&v);
        for (float ratio : r.ratios) feed_window(v, std::fabs(ratio), ratio > 0);
        EXPECT_EQ(bool(v.calibrated), r.calibrated) << r.what;
        EXPECT_NEAR(v.gain, r.gain, 0.002f) << r.what;
        EXPECT_EQ(bool(v.proven), r.proven) << r.what;
        const bool steady = std::all_of(r.ratios.begin(), r.ratios.end(), [&](float x) { return x == r.ratios[0]; });
        if (r.ratios.back() > 0) {
            EXPECT_NEAR(v.level_ratio, r.ratios.back(), steady ? 0.0005f : 0.005f) << r.what;
        }
        EXPECT_EQ(bool(v.mismatch), r.ratios.back() < 0) << r.what;
    }

    // A louder shadow that does not follow the canonical envelope is not measured.
    spu_shadow::verifier_init(&v);
    int u = 0;
    feed_frames(v, 3 * WINDOW, u, [](int at, float c[2]) { c[0] = c[1] = swell(at); },
                [](int at, float sh[2]) { sh[0] = sh[1] = 2.0f * steps(at); });
    EXPECT_FALSE(v.calibrated);
    EXPECT_EQ(v.gain, 1.0f);
    EXPECT_FALSE(v.mismatch) << "a mismatch is a failure at a matched level";

    // A window whose canonical level is too low is not judged at all.
    spu_shadow::verifier_init(&v);
    v.correlation = 0.25f;
    int t = 0;
    feed_frames(v, WINDOW, t, [](int, float c[2]) { c[0] = c[1] = 0.0015f; },
                [](int at, float sh[2]) { sh[0] = sh[1] = swell(at); });
    EXPECT_EQ(v.correlation, 0.25f);
    EXPECT_EQ(v.level_ratio, 0.0f);
    feed_frames(v, 2 * WINDOW, t, [](int, float c[2]) { c[0] = c[1] = 0.0025f; },
                [](int, float sh[2]) { sh[0] = sh[1] = 0.0025f; });
    EXPECT_EQ(v.correlation, 1.0f) << "flat canonical windows just loud enough";
    EXPECT_TRUE(v.proven);
}

TEST(SpuShadowVerifier, RevertsRaiseTheProofNeeded)
{
    static Verifier v;
    spu_shadow::verifier_init(&v);
    feed_window(v, 1.0f, true);
    ASSERT_TRUE(v.proven);
    uint32_t expected = 1;
    for (int revert = 1; revert <= 5; ++revert) {
        // Two failures and a pass delay the revert; the third net failure reverts.
        feed_window(v, 1.0f, false);
        feed_window(v, 1.0f, false);
        EXPECT_TRUE(v.mismatch);
        feed_window(v, 1.0f, true);
        feed_window(v, 1.0f, false);
        ASSERT_TRUE(v.proven) << revert;
        feed_window(v, 1.0f, false);
        ASSERT_FALSE(v.proven) << revert;
        EXPECT_EQ(v.reverts, uint64_t(revert));
        expected = std::min(expected * 2, 16u);
        EXPECT_EQ(v.required_passes, expected);
        for (uint32_t pass = 1; pass < expected; ++pass) {
            feed_window(v, 1.0f, true);
            ASSERT_FALSE(v.proven) << revert << " " << pass;
        }
        feed_window(v, 1.0f, true);
        ASSERT_TRUE(v.proven) << revert;
    }
}

TEST(SpuShadowSwitch, EnvironmentOverridesTheSetting)
{
    const struct {
        const char* value;
        bool on;
    } cases[] = {{"yes", true}, {"Y", true},  {"TRUE", true}, {"true", true}, {"on", true},
                 {"ON", true},  {"oN", true}, {"1", true},    {"0", false},   {"no", false},
                 {"", false},   {"off", false}, {"OFF", false}, {"o", false}};
    for (const auto& c : cases) {
        setenv("PSX_AUDIO_SHADOW", c.value, 1);
        spu_shadow_set_enabled(!c.on);
        EXPECT_EQ(spu_shadow_enabled(), c.on) << '"' << c.value << '"';
    }
    unsetenv("PSX_AUDIO_SHADOW");
    spu_shadow_set_enabled(1);
    EXPECT_TRUE(spu_shadow_enabled());
    spu_shadow_set_enabled(0);
    EXPECT_FALSE(spu_shadow_enabled());
    setenv("PSX_AUDIO_SHADOW", "1", 1);
    EXPECT_FALSE(spu_shadow_enabled()) << "decided once after each set";
    unsetenv("PSX_AUDIO_SHADOW");
}

using SpuShadowMix = SpuTest;

TEST_F(SpuShadowMix, CdAudioKeepsTheCanonicalMixWithOneMessagePerPeriod)
{
    spu_shadow_set_enabled(1);
    spu_init();
    std::string blk(16, char(0x35));
    blk[0] = 0x11, blk[1] = 0x03;
    upload(0x1000, blk);
    spu_write(VOICE(0, 0x0), 0x2000);
    spu_write(VOICE(0, 0x2), 0x2000);
    spu_write(VOICE(0, 0x4), 0x0C00);
    spu_write(VOICE(0, 0x6), 0x1000 / 8);
    spu_write(VOICE(0, 0x8), 0x00FF);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    spu_write(CD_VOL_L, 0x4000);
    spu_write(CD_VOL_R, 0x4000);
    spu_write(CTRL, 0xC001);
    spu_write(KON_LO, 1);
    std::vector<int16_t> cd(2 * 3000, 1200);

    testing::internal::CaptureStderr();
    for (int period = 0; period < 2; ++period) {
        for (int i = 0; i < 3; ++i) {
            spu_cd_audio_push(cd.data(), 3000);
            frames(3000);
        }
        frames(4000);  // the ring runs dry: CD activity ends
    }
    const std::string err = testing::internal::GetCapturedStderr();
    const std::string line = "[spu_shadow] CD/XA input: canonical mix immediately\n";
    size_t count = 0;
    for (size_t at = err.find(line); at != std::string::npos; at = err.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 2u) << err;
    SpuShadowInfo info;
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.enabled, 1u);
    EXPECT_GT(spu_shadow_tap_count(), 0);
    const SpuShadowTapRecord& rec = spu_shadow_tap_buffer()[0];
    EXPECT_EQ(rec.spu_enable, 1u);
    EXPECT_EQ(rec.voices[0].valid, 1);
    EXPECT_EQ(rec.main_l, 0x3FFF);
    EXPECT_EQ(info.proven, 0u);
    EXPECT_EQ(info.gain, 1.0f);
    EXPECT_STREQ(info.reason, "CD/XA input uses the complete canonical mix");

    // A reset forgets the CD audio seen before it: CD input right after it is
    // announced again, and none since it is no CD activity.
    testing::internal::CaptureStderr();
    spu_cd_audio_push(cd.data(), 3000);
    frames(3000);
    spu_init();
    spu_write(CTRL, 0xC001);
    spu_cd_audio_push(cd.data(), 3000);
    frames(3000);
    spu_init();
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.enabled, 1u);
    EXPECT_EQ(info.gain, 1.0f);
    EXPECT_EQ(spu_shadow_tap_count(), 0);
    spu_write(CTRL, 0xC001);
    frames(2000);
    // A call with no frames to rewrite does not look at the CD input either.
    std::vector<int16_t> block(64, 5);
    spu_cd_audio_push(cd.data(), 100);
    spu_shadow_process(block.data(), 0);
    spu_shadow_get_info(&info);
    EXPECT_STREQ(info.reason, "") << "the reset cleared the record";
    // CD audio while the CD input is off in the control register is no CD input.
    spu_init();
    spu_write(CTRL, ENABLE);
    spu_cd_audio_push(cd.data(), 100);
    spu_shadow_process(block.data(), 32);
    // One frame waiting, none taken yet, is CD input.
    spu_init();
    spu_write(CTRL, 0xC001);
    spu_cd_audio_push(cd.data(), 1);
    spu_shadow_process(block.data(), 32);
    const std::string again = testing::internal::GetCapturedStderr();
    count = 0;
    for (size_t at = again.find(line); at != std::string::npos; at = again.find(line, at + 1)) ++count;
    EXPECT_EQ(count, 3u) << again;
    spu_shadow_set_enabled(0);
}

// The shadow mix of hand-made tap records, against a plain Catmull-Rom mix of the
// same voices: calibrated to the canonical level, proven, written over the block,
// and reverted with its reason once the canonical envelope stops following.
struct ShadowRef {
    static double catmull_rom(const int16_t* p, double t)
    {
        return 0.5 * (2.0 * p[1] + (p[2] - p[0]) * t + (2.0 * p[0] - 5.0 * p[1] + 4.0 * p[2] - p[3]) * t * t +
                      (-p[0] + 3.0 * p[1] - 3.0 * p[2] + p[3]) * t * t * t);
    }
    // One frame of the mix, as 16-bit samples (clamped, cut toward zero).
    static void frame(const SpuShadowTapRecord& rec, double gain, double out[2])
    {
        double side[2] = {0, 0};
        if (rec.spu_enable) {
            for (const SpuShadowVoice& v : rec.voices) {
                if (!v.valid) continue;
                const double y = catmull_rom(v.samples, v.frac) * v.env_level / 32768.0;
                side[0] += y * int16_t(v.vol_l) / 16384.0;
                side[1] += y * int16_t(v.vol_r) / 16384.0;
            }
            side[0] *= int16_t(rec.main_l) / 16384.0 * gain;
            side[1] *= int16_t(rec.main_r) / 16384.0 * gain;
        }
        for (int c = 0; c < 2; ++c) out[c] = std::trunc(std::fmin(std::fmax(side[c], -32768.0), 32767.0));
    }
};

// One voice whose envelope swells and fades with the frame count t (a phase of
// half a period puts it in antiphase).
SpuShadowTapRecord swelling_record(int t, bool antiphase)
{
    SpuShadowTapRecord rec{};
    const double phase = double(t) * 6.283185307 / 20000.0 + (antiphase ? 3.14159265 : 0.0);
    SpuShadowVoice& v = rec.voices[5];
    const int16_t samples[4] = {1000, 8000, 12000, 3000};
    std::copy(samples, samples + 4, v.samples);
    v.frac = 0.25f;
    v.env_level = uint16_t(8000 + 6000 * std::sin(phase));
    v.vol_l = 0x3FFF;
    v.vol_r = 0x1FFF;  // the right side half as loud, so that the sides are judged apart
    v.valid = 1;
    rec.main_l = rec.main_r = 0x3FFF;
    rec.spu_enable = 1;
    return rec;
}

// Runs frames through the shadow mix in whole blocks: the tap holds the records,
// the block the canonical frames (the shadow mix at the given gain).
void run_shadow_frames(int& t, int count, double canonical_gain, bool antiphase)
{
    std::vector<int16_t> block(2 * spu::BLOCK_FRAMES);
    for (int done = 0; done < count; done += spu::BLOCK_FRAMES) {
        for (int j = 0; j < spu::BLOCK_FRAMES; ++j) {
            spu::shadow_tap[j] = swelling_record(t + j, false);
            double canon[2];
            ShadowRef::frame(swelling_record(t + j, antiphase), canonical_gain, canon);
            block[2 * j] = int16_t(canon[0]);
            block[2 * j + 1] = int16_t(canon[1]);
        }
        spu::shadow_tap_frame = spu::BLOCK_FRAMES;
        spu_shadow_process(block.data(), spu::BLOCK_FRAMES);
        t += spu::BLOCK_FRAMES;
    }
}

TEST_F(SpuShadowMix, TheShadowMixIsTheCubicMixOfItsTapRecords)
{
    spu_shadow_set_enabled(0);
    spu_shadow_reset();
    SpuShadowInfo info;
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.enabled, 0u);
    spu_shadow_set_enabled(1);
    int t = 0;
    // The canonical mix is half as loud: three windows measure it, the fourth proves the halved gain.
    run_shadow_frames(t, 3 * WINDOW, 0.5, false);
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.proven, 0u);
    EXPECT_NEAR(info.gain, 0.5f, 0.01f);
    EXPECT_NEAR(info.level_ratio, 2.0f, 0.1f) << "the last measured window";
    run_shadow_frames(t, WINDOW, 0.5, false);
    spu_shadow_get_info(&info);
    ASSERT_EQ(info.proven, 1u);
    EXPECT_EQ(info.enabled, 1u);
    EXPECT_NEAR(info.level_ratio, 1.0f, 0.05f);
    EXPECT_GT(info.correlation, 0.95f);
    const double gain = info.gain;

    // Records of every kind: several voices with their own samples, positions,
    // levels and volumes (negative ones too), an invalid loud voice, main volumes
    // of either sign, the SPU off, and sums past both ends of the range.
    uint32_t seed = 99;
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const int n = 700;
    for (int j = 0; j < n; ++j) {
        SpuShadowTapRecord& rec = spu::shadow_tap[j];
        rec = SpuShadowTapRecord{};
        const bool loud = j % 7 == 3;
        for (int k = 0; k < 6; ++k) {
            SpuShadowVoice& v = rec.voices[(j + 11 * k) % 48];
            for (int16_t& x : v.samples) x = loud ? int16_t(j % 2 ? 32767 : -32768) : int16_t(next());
            v.frac = float(next() % 4096) / 4096.0f;
            v.env_level = uint16_t(loud ? 32767 : next() % 32768);
            v.vol_l = uint16_t(loud ? 0x3FFF : next());
            v.vol_r = uint16_t(loud ? 0x3FFF : next());
            v.valid = uint8_t(k != 5);
        }
        rec.main_l = uint16_t(loud ? 0x3FFF : next());
        rec.main_r = uint16_t(loud ? 0x3FFF : next());
        rec.spu_enable = j % 13 != 6;
    }
    spu::shadow_tap_frame = n;
    std::vector<int16_t> block(2 * n + 2, 1234);  // one frame past the tap
    spu_shadow_process(block.data(), n + 1);
    for (int j = 0; j < n; ++j) {
        double want[2];
        ShadowRef::frame(spu::shadow_tap[j], gain, want);
        EXPECT_NEAR(block[2 * j], want[0], 1.0) << j;
        EXPECT_NEAR(block[2 * j + 1], want[1], 1.0) << j;
    }
    EXPECT_EQ(block[2 * n], 1234) << "a frame with no tap record is left";
    EXPECT_EQ(block[2 * n + 1], 1234);

    // A block of one frame, with one tap record, is mixed too.
    int16_t one[2] = {1234, 1234};
    spu::shadow_tap_frame = 1;
    spu_shadow_process(one, 1);
    spu::shadow_tap_frame = n;
    double want_one[2];
    ShadowRef::frame(spu::shadow_tap[0], gain, want_one);
    EXPECT_NEAR(one[0], want_one[0], 1.0);
    EXPECT_NEAR(one[1], want_one[1], 1.0);

    // Off, the proven mix leaves the block alone; given no frames it does nothing.
    std::vector<int16_t> same(2 * n, 555);
    spu_shadow_set_enabled(0);
    spu_shadow_process(same.data(), n);
    EXPECT_EQ(same, std::vector<int16_t>(2 * n, 555));
    spu_shadow_set_enabled(1);
    spu_shadow_process(nullptr, n);

    // CD input: the canonical mix at once, and the verifier starts over.
    const int16_t cd_frame[2] = {100, 100};
    spu_write(CTRL, 0xC001);
    spu_cd_audio_push(cd_frame, 1);
    testing::internal::CaptureStderr();
    spu_shadow_process(same.data(), n);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(same, std::vector<int16_t>(2 * n, 555));
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.proven, 0u);
    EXPECT_EQ(info.correlation, 0.0f);
    EXPECT_EQ(info.level_ratio, 0.0f);
    EXPECT_EQ(info.gain, 1.0f);
    spu_write(CTRL, ENABLE);
    spu_shadow_process(same.data(), n);
    EXPECT_EQ(same, std::vector<int16_t>(2 * n, 555)) << "no longer proven";
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.gain, 1.0f) << "to be measured again";
    // The first window began with other frames: three more measure, one proves.
    run_shadow_frames(t, 5 * WINDOW, 0.5, false);
    spu_shadow_get_info(&info);
    ASSERT_EQ(info.proven, 1u);
    EXPECT_NEAR(info.gain, gain, 0.01f);

    // The canonical envelope in antiphase: three failing windows revert, with the reason kept.
    testing::internal::CaptureStderr();
    run_shadow_frames(t, 2 * WINDOW, gain, true);
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.proven, 1u) << "two failures do not revert";
    run_shadow_frames(t, WINDOW, gain, true);
    const std::string err = testing::internal::GetCapturedStderr();
    spu_shadow_get_info(&info);
    EXPECT_EQ(info.proven, 0u);
    EXPECT_EQ(info.reverts, 1u);
    EXPECT_LT(info.correlation, 0.5f);
    EXPECT_NE(std::string(info.reason).find("shadow/canon correlation"), std::string::npos) << info.reason;
    const std::string degraded = "[spu_shadow] DEGRADED: reverting to canon SPU mix";
    ASSERT_NE(err.find(degraded), std::string::npos) << err;
    EXPECT_EQ(err.find(degraded, err.find(degraded) + 1), std::string::npos) << "once: " << err;
    // Reverted: the block keeps the canonical frames.
    std::vector<int16_t> kept(2 * spu::BLOCK_FRAMES, -77);
    spu_shadow_process(kept.data(), spu::BLOCK_FRAMES);
    EXPECT_EQ(kept, std::vector<int16_t>(2 * spu::BLOCK_FRAMES, -77));
    spu_shadow_set_enabled(0);
}

TEST_F(SpuShadowMix, AFollowingShadowMixIsProvenAndReplacesTheOutput)
{
    spu_shadow_set_enabled(1);
    spu_init();
    // A looping tone on two voices whose loudness swells and fades with sweeps.
    std::string data;
    for (int b = 0; b < 4; ++b) {
        std::string blk(16, '\0');
        blk[0] = 0x04, blk[1] = char(b == 0 ? 0x04 : b == 3 ? 0x03 : 0x00);
        for (int i = 2; i < 16; ++i) blk[i] = char((i + b) % 2 ? 0x7F : 0x9F);
        data += blk;
    }
    upload(0x1000, data);
    for (int v = 0; v < 2; ++v) {
        spu_write(VOICE(v, 0x0), 0x3000);
        spu_write(VOICE(v, 0x2), 0x3000);
        spu_write(VOICE(v, 0x4), 0x0800 + 0x300 * v);
        spu_write(VOICE(v, 0x6), 0x1000 / 8);
        spu_write(VOICE(v, 0x8), 0x00FF);
    }
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    spu_write(CTRL, ENABLE);
    spu_write(KON_LO, 3);
    SpuShadowInfo info{};
    for (int step = 0; step < 8 && !info.proven; ++step) {
        // The main volume swings between loud and soft every half window.
        for (int half = 0; half < 2; ++half) {
            spu_write(MAIN_L, half ? 0x1000 : 0x3FFF);
            spu_write(MAIN_R, half ? 0x1000 : 0x3FFF);
            frames(WINDOW / 2);
            spu_output_flush();
        }
        spu_shadow_get_info(&info);
    }
    ASSERT_EQ(info.proven, 1u) << info.correlation << " " << info.level_ratio;
    EXPECT_GT(info.correlation, 0.5f);
    EXPECT_NEAR(info.level_ratio, 1.0f, 0.3f);

    // Proven: the output is the shadow mix. The same frames from the same
    // state with the option off are the canonical mix: close, but not equal.
    std::vector<std::vector<uint8_t>> saved;
    for (uint32_t id : {9u, 10u}) {
        const PsxStateSection* sec = psx_state_section(id);
        saved.emplace_back(sec->bytes());
        StateWriter w;
        state_writer_init(&w, saved.back().data(), saved.back().size());
        sec->write(&w);
    }
    const uint64_t at = psx_cycle_count;
    frames(2000);
    const std::vector<uint32_t> shadow = pop_all();
    spu_shadow_set_enabled(0);
    psx_cycle_count = at;
    for (uint32_t i = 0; i < 2; ++i)
        ASSERT_TRUE(psx_state_section(9 + i)->read(saved[i].data(), uint32_t(saved[i].size())));
    frames(2000);
    const std::vector<uint32_t> canonical = pop_all();
    ASSERT_EQ(shadow.size(), 2000u);
    ASSERT_EQ(canonical.size(), 2000u);
    // The two interpolations sit at different points of the sample stream:
    // their loudness matches, not their waveforms.
    size_t differ = 0;
    double shadow_level = 0, canonical_level = 0;
    for (size_t i = 0; i < shadow.size(); ++i) {
        differ += shadow[i] != canonical[i];
        shadow_level += std::abs(left(shadow[i]));
        canonical_level += std::abs(left(canonical[i]));
    }
    EXPECT_GT(differ, 1000u);
    EXPECT_NE(shadow[0], canonical[0]);  // the block's first frame is replaced too
    EXPECT_NEAR(shadow_level / canonical_level, 1.0, 0.3);
}

}  // namespace
}  // namespace spu_test
