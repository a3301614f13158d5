#pragma once
// A single-producer, single-consumer ring of float frames between a producer
// that delivers in bursts and a consumer pulling at its own steady clock. The
// consumer reads through a windowed-sinc fractional resampler whose step a
// rate controller moves slightly around the nominal ratio, so that the fill
// settles at a target latency. Starvation holds the last sample and fades out;
// recovery fades back in. The ring has no lock: the user serialises push, pull
// and re-base; the two statistics other threads read are relaxed atomics.
#include <atomic>
#include <cstdint>

extern "C" {

struct RabConfig {
    int32_t channels;       // 1 or 2, interleaved
    double in_rate;         // Hz of pushed frames
    double out_rate;        // Hz of pulled frames
    int32_t taps;           // filter length in input frames: even, at least 4
    int32_t phases;         // fractional positions of the table, at least 16
    double target_ms;       // fill the rate control steers to
    double max_ms;          // ring sizing bound
    double kp;              // proportional gain
    double ki;              // integral gain, per second
    double max_adjust;      // bound of the relative rate correction
    double smooth_ms;       // time constant of the error low-pass
    double slew_pct_per_s;  // largest change of the correction, percent per second
    double deadband_ms;     // half-width of the dead band around the target
};

struct RabStats {
    uint64_t frames_pushed;
    uint64_t frames_pulled;
    uint64_t underruns;       // output frames produced while primed but starved
    uint64_t overflow_drops;  // input frames dropped because the ring was full
    double fill_ms;           // at the start of the last pull
    double correction;        // the rate adjustment after the last pull
};

struct RabState {
    RabConfig config;
    int32_t half;
    float* table;  // phases rows of taps coefficients
    float* ring;   // capacity frames of channels samples
    int64_t capacity;
    uint64_t write_pos;
    double read_pos;
    double step;
    double err_filtered, adjust, integral;
    double gain;
    int32_t primed;
    float last[2];
    uint64_t frames_pushed, frames_pulled, overflow_drops;
    double correction;
    std::atomic<uint64_t> underruns;
    std::atomic<double> fill_ms;
};

enum RabInitResult : int32_t {
    RAB_OK = 0,
    RAB_NULL_ARGUMENT = 1,
    RAB_BAD_CHANNELS = 2,
    RAB_BAD_TAPS = 3,
    RAB_BAD_PHASES = 4,
    RAB_BAD_RATE = 5,
    RAB_NO_TABLE = 6,
    RAB_NO_RING = 7,
};

void rab_config_defaults(RabConfig* config);
int32_t rab_init(RabState* state, const RabConfig* config);
void rab_free(RabState* state);
double rab_fill_ms(const RabState* state);
void rab_push(RabState* state, const int16_t* frames, int32_t count);
void rab_pull(RabState* state, int16_t* out, int32_t count);
void rab_resume_after_sink(RabState* state);
void rab_get_stats(const RabState* state, RabStats* out);

}  // extern "C"
