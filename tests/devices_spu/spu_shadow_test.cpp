// The high-quality mix's verifier (calibration, proof and reverts), its
// switch, and the canonical mix held while CD audio plays.
#include <cmath>
#include <cstdlib>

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
    } cases[] = {{"yes", true}, {"TRUE", true}, {"on", true}, {"1", true},
                 {"0", false},  {"no", false},  {"", false},   {"off", false}};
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
