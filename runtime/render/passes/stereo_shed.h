#pragma once
// The shed policy of stereo pairs: while the average pair cost exceeds the
// frame budget, pairs are skipped, with a probe pair let through now and then.
#include <cstdint>

extern "C" {

struct StereoShedPolicy {
    int32_t enabled;
    double budget_ms;
    double probe_ms;
    int32_t max_streak;
    double hysteresis;
    double avg_ms;
    int32_t shedding;
    int32_t probe_pending;
    int32_t streak;
    uint64_t streak_start_ms;
    uint64_t last_pair_ms;
    int32_t has_last_pair;
    uint64_t samples;
    uint64_t total_sheds;
};

void stereo_shed_policy_init(StereoShedPolicy* p);
void stereo_shed_policy_configure_from_env(StereoShedPolicy* p);
void stereo_shed_policy_set_budget(StereoShedPolicy* p, double ms);
void stereo_shed_policy_reset(StereoShedPolicy* p);
int stereo_shed_policy_should_shed(StereoShedPolicy* p, uint64_t now_ms);
void stereo_shed_policy_note_pair(StereoShedPolicy* p, uint64_t now_ms, int published, double pair_ms);
uint32_t stereo_shed_policy_streak_sheds(const StereoShedPolicy* p);
uint32_t stereo_shed_policy_streak_ms(const StereoShedPolicy* p, uint64_t now_ms);
double stereo_shed_policy_avg_ms(const StereoShedPolicy* p);
uint64_t stereo_shed_policy_pair_age_ms(const StereoShedPolicy* p, uint64_t now_ms);

// 1 while a pair published at pair_cycle still belongs to now (at most 24 VBlanks old).
int render_pass_stereo_pair_fresh(uint64_t pair_cycle, uint64_t now_cycle, uint64_t cycles_per_vblank);

}  // extern "C"
