#pragma once
// The high-quality SPU option: a second mix of the voices with cubic
// interpolation, built from the mixer's per-frame shadow tap, that replaces
// the canonical mix only while a verifier finds the two loudness envelopes
// following each other. CD and XA audio always use the canonical mix.
#include <cstdint>

extern "C" {

// One voice of one frame as the mixer left it for the shadow mix.
struct SpuShadowVoice {
    int16_t samples[4];  // around the play position of the current block
    float frac;          // pitch counter / 4096
    uint16_t env_level;
    uint16_t vol_l, vol_r;  // current volumes, halved
    uint8_t valid;
    uint8_t pad;
};
static_assert(sizeof(SpuShadowVoice) == 20);

struct SpuShadowTapRecord {
    SpuShadowVoice voices[48];
    uint16_t main_l, main_r;  // current main volumes, halved
    uint32_t spu_enable;
};
static_assert(sizeof(SpuShadowTapRecord) == 968);

struct SpuShadowInfo {
    uint32_t enabled;
    uint32_t proven;
    uint64_t reverts;
    float correlation;
    float level_ratio;
    float gain;
    char reason[160];
};

void spu_shadow_set_enabled(int32_t on);
// The decision, made once after each set: PSX_AUDIO_SHADOW when set, else the setting.
bool spu_shadow_enabled(void);
void spu_shadow_reset(void);
// Rewrites the block (stereo s16) in place while the shadow mix is proven.
void spu_shadow_process(int16_t* frames, int32_t count);
void spu_shadow_get_info(SpuShadowInfo* out);

const SpuShadowTapRecord* spu_shadow_tap_buffer(void);
int32_t spu_shadow_tap_count(void);

}  // extern "C"

namespace spu_shadow {

struct Verifier {
    float env_canon[2];
    float env_shadow[2];
    float hist_canon[1024][2];
    float hist_shadow[1024][2];
    uint32_t hist_count;
    uint32_t decim;
    int32_t fail_count;
    float gain;
    uint8_t calibrated;
    float ratios[3];
    uint32_t ratio_count;
    uint8_t proven;
    uint32_t required_passes;
    uint32_t pass_streak;
    uint64_t reverts;
    char reason[160];
    float correlation;
    float level_ratio;
    uint8_t mismatch;
};

void verifier_init(Verifier* v);
// One frame of both mixes, normalised to full scale 1.0.
void verifier_judge(Verifier* v, float canon_l, float canon_r, float shadow_l, float shadow_r);

}  // namespace spu_shadow
