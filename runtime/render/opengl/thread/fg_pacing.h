#pragma once
// Frame-generation pacing: how many display slots a guest frame covers, how
// many generated frames fit, when each is due, and the guards that withdraw
// generation when it hurts (breaker, cost estimate with probes, rate ceiling,
// guest pace). Plain functions over small records; no OpenGL.
#include <atomic>
#include <cstdint>

extern "C" {

struct FgBreaker {
    double open_until, cooldown, last_end;
    double base, max, window;
    int32_t trips;
    const char* last_reason;
};

struct FgCost {
    double estimate;
    int32_t accepted, discarded, probes;
    int32_t cold;
    int32_t probing;
    double over_since, probe_start;
    double probe_interval, base_interval, max_interval;
    int32_t clamp;
};

struct FgCeiling {
    int32_t level, max;
    double last_step, recovery;
};

struct FgPace {
    double expected;
    int32_t anchored;
};

int32_t fg_slots(double frame_s, double refresh_hz);
double fg_plan_hz(double frame_s, double refresh_hz);
int32_t fg_plan(int32_t max_n, double frame_s, double plan_hz, double real_s, double gen_s, double share);
double fg_step_s(int32_t n, double frame_s, double refresh_hz);
uint64_t fg_next_due(uint64_t prev_due, uint64_t now, uint64_t step);
double fg_clock_phase(uint64_t elapsed, uint64_t step, uint64_t flip);

void fg_breaker_init(FgBreaker* b, double base_s, double max_s, double window_s);
void fg_breaker_trip(FgBreaker* b, const char* reason, double now);
int32_t fg_breaker_open(const FgBreaker* b, double now);

void fg_cost_init(FgCost* c, double base_interval, double max_interval);
void fg_cost_cold(FgCost* c, int32_t n);
void fg_cost_add(FgCost* c, double sample, double budget);
double fg_cost_estimate(FgCost* c, double now, double budget);

void fg_ceiling_init(FgCeiling* c, int32_t max, double recovery_s);
void fg_ceiling_trip(FgCeiling* c, int32_t n, double now);
int32_t fg_ceiling_get(FgCeiling* c, double now);

int32_t fg_pace_note(FgPace* p, double t, double period, double tolerance);

}  // extern "C"

// The summed generation cost and its sample count, written by the render
// thread and read anywhere: a reader never sees halves of two updates.
class FgCostCounters {
public:
    void add(uint64_t cost_ns);
    void read(uint64_t* sum_ns, uint64_t* measured) const;
    void reset();

private:
    std::atomic<uint64_t> seq_{0};
    std::atomic<uint64_t> sum_ns_{0};
    std::atomic<uint64_t> measured_{0};
};
