// The resampling ring: its refusals and size, DC at unity, priming,
// starvation and overflow, and the dead band of the rate control.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <numbers>
#include <vector>

#include "runtime/devices/audio_out/resampling_ring.h"

namespace {

RabConfig host_config(double target_ms = 180)
{
    RabConfig c;
    rab_config_defaults(&c);
    c.in_rate = c.out_rate = 44100;
    c.target_ms = target_ms;
    return c;
}

struct Ring {
    RabState st{};
    explicit Ring(const RabConfig& c) { EXPECT_EQ(rab_init(&st, &c), 0); }
    ~Ring() { rab_free(&st); }
    void push_dc(int16_t v, int frames)
    {
        const std::vector<int16_t> buf(size_t(2 * frames), v);
        rab_push(&st, buf.data(), frames);
    }
    std::vector<int16_t> pull(int frames)
    {
        std::vector<int16_t> out(size_t(2 * frames));
        rab_pull(&st, out.data(), frames);
        return out;
    }
};

TEST(ResamplingRing, InitRefusalsAndCapacity)
{
    RabState st{};
    EXPECT_EQ(rab_init(nullptr, nullptr), 1);
    const RabConfig good = host_config();
    EXPECT_EQ(rab_init(nullptr, &good), 1);
    EXPECT_EQ(rab_init(&st, nullptr), 1);
    struct Case {
        void (*change)(RabConfig&);
        int32_t result;
    };
    const Case cases[] = {
        {[](RabConfig& c) { c.channels = 3; }, 2}, {[](RabConfig& c) { c.taps = 31; }, 3},
        {[](RabConfig& c) { c.taps = 2; }, 3},     {[](RabConfig& c) { c.phases = 8; }, 4},
        {[](RabConfig& c) { c.in_rate = 0; }, 5},  {[](RabConfig& c) { c.out_rate = -1; }, 5},
    };
    for (const Case& k : cases) {
        RabConfig c = host_config();
        k.change(c);
        st.table = st.ring = nullptr;
        EXPECT_EQ(rab_init(&st, &c), k.result);
        EXPECT_EQ(st.table, nullptr);
        EXPECT_EQ(st.ring, nullptr);
    }
    // The smallest shapes and the slowest rates still allowed are built.
    const Case accepted[] = {
        {[](RabConfig& c) { c.taps = 4; }, 0},    {[](RabConfig& c) { c.taps = 6; }, 0},
        {[](RabConfig& c) { c.phases = 16; }, 0}, {[](RabConfig& c) { c.in_rate = 1; }, 0},
        {[](RabConfig& c) { c.out_rate = 1; }, 0}, {[](RabConfig& c) { c.out_rate = 0; }, 5},
    };
    for (const Case& k : accepted) {
        RabConfig c = host_config();
        k.change(c);
        RabState one{};
        EXPECT_EQ(rab_init(&one, &c), k.result);
        rab_free(&one);
    }
    Ring r(host_config());
    EXPECT_EQ(r.st.capacity, 12382);
    // A target whose margin passes the sizing bound sizes the ring by the
    // target: (260 + 40) ms at 44.1 kHz, plus the taps and two.
    Ring wide(host_config(260));
    EXPECT_EQ(wide.st.capacity, 13230 + 32 + 2);
    EXPECT_EQ(r.st.half, 16);
    EXPECT_EQ(r.st.read_pos, 15.0);
    rab_free(nullptr);
}

TEST(ResamplingRing, EveryTableRowPassesDcAtUnity)
{
    for (const double out_rate : {44100.0, 48000.0, 22050.0}) {
        RabConfig c = host_config();
        c.out_rate = out_rate;
        Ring r(c);
        for (int p = 0; p < c.phases; ++p) {
            double sum = 0;
            for (int k = 0; k < c.taps; ++k) sum += r.st.table[p * c.taps + k];
            EXPECT_NEAR(sum, 1.0, 1e-6) << out_rate << " row " << p;
        }
    }
}

TEST(ResamplingRing, SilentUntilPrimedThenDcAtTheSameLevel)
{
    Ring r(host_config());
    r.push_dc(12345, 7000);  // 158 ms: below the 180 ms target
    for (int16_t v : r.pull(1024)) EXPECT_EQ(v, 0);
    EXPECT_EQ(r.st.underruns.load(), 0u);
    r.push_dc(12345, 2000);
    const std::vector<int16_t> out = r.pull(1024);
    EXPECT_EQ(r.st.primed, 1);
    EXPECT_LT(std::abs(out[0]), 12345);  // fading in over 3 ms
    const std::vector<int16_t> steady = r.pull(512);
    for (int16_t v : steady) EXPECT_EQ(v, 12345);
    RabStats stats;
    rab_get_stats(&r.st, &stats);
    EXPECT_EQ(stats.frames_pulled, 1024u + 1024 + 512);
}

TEST(ResamplingRing, PrimesAtExactlyTheTarget)
{
    for (const int frames : {7937, 7938}) {  // 180 ms is 7938 frames past the read position
        Ring r(host_config());
        r.push_dc(100, 15 + frames);
        r.pull(1);
        EXPECT_EQ(r.st.primed, frames == 7938 ? 1 : 0) << frames;
    }
}

TEST(ResamplingRing, StarvationHoldsFadesAndCountsUnderruns)
{
    Ring r(host_config());
    r.push_dc(-20000, 8000);
    r.pull(1024);
    // Pull until the input runs out: the last sample holds and fades within 3 ms.
    std::vector<int16_t> first;
    // The filter reaches 16 frames past the read position: every output it
    // makes stops short of frame 8000, not yet pushed, and it starves only there.
    for (int i = 0; i < 100000 && r.st.underruns.load() == 0; ++i) {
        const double reach = std::floor(r.st.read_pos) + 16;
        first = r.pull(1);
        if (r.st.underruns.load() == 0) EXPECT_LT(reach, 8000.0);
        else EXPECT_GE(reach, 8000.0);
    }
    ASSERT_EQ(r.st.underruns.load(), 1u);
    EXPECT_LT(first[0], -19000);
    const std::vector<int16_t> out = r.pull(400);
    EXPECT_EQ(r.st.underruns.load(), 401u);
    const int fade = int(0.003 * 44100);
    for (size_t i = 2 * size_t(fade); i < out.size(); ++i) EXPECT_EQ(out[i], 0) << i;
    for (size_t i = 2; i < 2 * size_t(fade); i += 2) EXPECT_GE(out[i], out[i - 2]);  // rising to silence
    r.push_dc(-20000, 1000);  // recovery fades back in
    const std::vector<int16_t> back = r.pull(200);
    EXPECT_GT(back[0], -1000);
    EXPECT_EQ(back[2 * 180], -20000);
}

TEST(ResamplingRing, FullRingDropsOneFrameForEachFramePastCapacity)
{
    // The read position starts 15 frames in, so capacity - 1 + 15 frames fit.
    Ring r(host_config());
    r.push_dc(100, int(r.st.capacity) + 14);
    EXPECT_EQ(r.st.overflow_drops, 0u);
    r.push_dc(100, 37);
    EXPECT_EQ(r.st.overflow_drops, 37u);
    // The reader moved on with the dropped frames: the fill stays one short of the ring.
    EXPECT_EQ(r.st.write_pos - uint64_t(r.st.read_pos), uint64_t(r.st.capacity) - 1);
    RabStats st;
    rab_get_stats(&r.st, &st);
    EXPECT_EQ(st.frames_pushed, uint64_t(r.st.capacity) + 14 + 37);
    EXPECT_EQ(st.overflow_drops, 37u);
}

TEST(ResamplingRing, DeadBandAroundTheTarget)
{
    // Fill 0.5 ms above the target: no error, the correction only relaxes to 0.
    Ring r(host_config(100));
    r.push_dc(1, 4410 + 15 + 22);
    r.st.primed = 1;
    r.st.adjust = 0.001;
    r.pull(1);
    EXPECT_LT(r.st.adjust, 0.001);
    EXPECT_EQ(r.st.err_filtered, 0.0);

    Ring s(host_config(100));
    s.push_dc(1, 4410 + 15 + 45);  // 1 ms above: acts
    s.st.primed = 1;
    s.pull(1);
    EXPECT_GT(s.st.err_filtered, 0.0);
    EXPECT_GT(s.st.adjust, 0.0);

    // Exactly 1 ms off the target (48 frames at 48 kHz) is outside the band.
    for (const int off : {48, -48}) {
        RabConfig c = host_config(100);
        c.in_rate = c.out_rate = 48000;
        Ring t(c);
        t.push_dc(1, 4800 + 15 + off);
        t.pull(1);
        EXPECT_EQ(t.st.err_filtered > 0 ? 48 : t.st.err_filtered < 0 ? -48 : 0, off);
    }
}

// One 10 ms pull of the rate control from a given state: the error's low-pass,
// the integral frozen while the correction is pinned at its bound by an error
// pushing it further out, and the slew limit on the correction.
TEST(ResamplingRing, OnePullOfTheRateControl)
{
    const struct {
        const char* what;
        double kp;
        int fill_frames;  // beyond the read position: 6615 is 150 ms, 2205 is 50 ms
        double err0, integral0, adjust0;
        double err, integral, adjust;
    } cases[] = {
        {"from rest the error is low-passed", 0.02, 6615, 0, 0, 0, 0.5 * 10 / 85, 0.5 * 10 / 85 * 0.1 * 0.01, 0.000075},
        {"inside the bound the integral adds to the target, reached within the slew", 0.02, 6615, 0, 0.001,
         0.00215, 0.5 * 10 / 85, 0.001 + 0.5 * 10 / 85 * 0.1 * 0.01, 0.02 * 0.5 * 10 / 85 + 0.001},
        {"pinned high by a positive error: integral frozen", 0.02, 6615, 0.5, 0.004, 0.004, 0.5, 0.004, 0.004075},
        {"pinned low by a negative error: integral frozen", 0.02, 2205, -0.5, -0.004, -0.004, -0.5, -0.004, -0.004075},
        {"pinned low against a positive error: integral moves", -0.02, 6615, 0.5, 0, 0, 0.5, 0.0005, -0.000075},
        {"pinned high against a negative error: integral moves", -0.02, 2205, -0.5, 0, 0, -0.5, -0.0005, 0.000075},
        {"exactly at the upper bound the integral still moves", 0, 2205, 0, 0.005, 0, -0.5 * 10 / 85,
         0.005 - 0.5 * 10 / 85 * 0.1 * 0.01, 0.000075},
        {"exactly at the lower bound the integral still moves", 0, 6615, 0, -0.005, 0, 0.5 * 10 / 85,
         -0.005 + 0.5 * 10 / 85 * 0.1 * 0.01, -0.000075},
    };
    for (const auto& c : cases) {
        RabConfig config = host_config(100);
        config.kp = c.kp;
        config.ki = 0.1;
        Ring r(config);
        r.push_dc(1, 15 + c.fill_frames);
        r.st.err_filtered = c.err0;
        r.st.integral = c.integral0;
        r.st.adjust = c.adjust0;
        r.pull(441);
        EXPECT_NEAR(r.st.err_filtered, c.err, 1e-12) << c.what;
        EXPECT_NEAR(r.st.integral, c.integral, 1e-12) << c.what;
        EXPECT_NEAR(r.st.adjust, c.adjust, 1e-12) << c.what;
    }
}

// Simulated time: 735-frame bursts at 60 Hz against 1024-frame pulls from a
// device whose clock runs off by drift. Returns the fills seen at the pulls of
// the last 20 seconds.
std::vector<double> run_clocks(double drift, double seconds, RabStats* stats)
{
    Ring r(host_config());
    const double pull_period = 1024.0 / 44100 / (1 + drift), push_period = 735.0 / 44100;
    double next_pull = pull_period, next_push = 0;
    std::vector<double> fills;
    while (next_pull < seconds) {
        if (next_push <= next_pull) {
            r.push_dc(3000, 735);
            next_push += push_period;
        } else {
            r.pull(1024);
            if (next_pull > seconds - 20) fills.push_back(r.st.fill_ms.load());
            next_pull += pull_period;
        }
    }
    rab_get_stats(&r.st, stats);
    return fills;
}

TEST(ResamplingRing, FillSettlesAtTheTargetAgainstADriftingDevice)
{
    // A device 0.02 % fast, starting from a fill that primes above the target:
    // within a minute the fill (sampled at each pull, where the bursts make it
    // swing by a burst) averages within a few ms of the target.
    RabStats st;
    std::vector<double> fills = run_clocks(0.0002, 90, &st);
    double mean = 0;
    for (double f : fills) mean += f / double(fills.size());
    EXPECT_NEAR(mean, 180.0, 3.0);
    EXPECT_EQ(st.underruns, 0u);
    EXPECT_EQ(st.overflow_drops, 0u);

    // A device 0.3 % slow: the correction takes it up and the fill stays clear of both ends.
    fills = run_clocks(-0.003, 90, &st);
    for (double f : fills) {
        EXPECT_GT(f, 100.0);
        EXPECT_LT(f, 260.0);
    }
    EXPECT_NEAR(st.correction, 0.003, 0.0005);
    EXPECT_EQ(st.underruns, 0u);
    EXPECT_EQ(st.overflow_drops, 0u);
}

// A tone pushed in bursts comes out as the same tone sampled at the read
// positions, across rates, in mono and stereo (the right channel a different
// tone), after the ring has wrapped; one far above the lower rate's Nyquist
// frequency comes out nearly silent. Returns the largest error of the frames
// pulled after the first second, and their largest magnitude.
struct ToneResult {
    double max_error = 0, max_level = 0;
};

ToneResult play_tone(int channels, double in_rate, double out_rate, double hz)
{
    RabConfig c = host_config();
    c.channels = channels;
    c.in_rate = in_rate;
    c.out_rate = out_rate;
    Ring r(c);
    const auto tone = [&](int ci, double frame) {
        const double f = ci == 0 ? hz : hz * 0.61;
        return 12000.0 * std::sin(2 * std::numbers::pi * f * frame / in_rate);
    };
    uint64_t pushed = 0;
    ToneResult res;
    const int burst = int(in_rate / 60), chunk = 480;
    for (int call = 0; call < int(3 * out_rate / chunk); ++call) {
        while (double(pushed) < r.st.read_pos + in_rate * 0.18 + burst) {
            std::vector<int16_t> buf(size_t(burst * channels));
            for (int i = 0; i < burst; ++i)
                for (int ci = 0; ci < channels; ++ci)
                    buf[size_t(i * channels + ci)] = int16_t(std::lround(tone(ci, double(pushed + uint64_t(i)))));
            rab_push(&r.st, buf.data(), burst);
            pushed += uint64_t(burst);
        }
        const double from = r.st.read_pos;
        std::vector<int16_t> out(size_t(chunk * channels));
        rab_pull(&r.st, out.data(), chunk);
        if (call * chunk < out_rate) continue;
        EXPECT_EQ(r.st.gain, 1.0);
        for (int i = 0; i < chunk; ++i)
            for (int ci = 0; ci < channels; ++ci) {
                const double v = out[size_t(i * channels + ci)];
                res.max_level = std::max(res.max_level, std::fabs(v));
                res.max_error = std::max(res.max_error, std::fabs(v - tone(ci, from + i * r.st.step)));
            }
    }
    EXPECT_GT(double(pushed), double(r.st.capacity) * 2);
    EXPECT_EQ(r.st.underruns.load(), 0u);
    return res;
}

TEST(ResamplingRing, ResamplesATonePassingTheBandAndStoppingAboveIt)
{
    const struct {
        int channels;
        double in_rate, out_rate, hz;
    } passes[] = {
        {2, 44100, 44100, 3000}, {1, 44100, 48000, 5000}, {2, 48000, 44100, 7000}, {2, 44100, 22050, 2500},
    };
    for (const auto& k : passes) {
        const ToneResult res = play_tone(k.channels, k.in_rate, k.out_rate, k.hz);
        EXPECT_LT(res.max_error, 40.0) << k.channels << " " << k.in_rate << " -> " << k.out_rate << " " << k.hz;
    }
    // 15 kHz is well above the 10 kHz band kept for 22.05 kHz: a window of a
    // weaker stop band lets some 100 through.
    EXPECT_LT(play_tone(1, 48000, 22050, 15000).max_level, 40.0);
}

TEST(ResamplingRing, ResumeAfterSinkWaitsForTheTargetAgain)
{
    Ring r(host_config());
    r.push_dc(500, 9000);
    r.pull(1024);
    ASSERT_EQ(r.st.primed, 1);
    r.pull(4000);  // below the target now
    r.st.adjust = 0.004;
    rab_resume_after_sink(&r.st);
    EXPECT_EQ(r.st.primed, 0);
    EXPECT_EQ(r.st.adjust, 0.0);
    EXPECT_EQ(r.st.step, 1.0);

    // Still above the target, it plays on at once, the control started afresh.
    RabConfig c = host_config();
    c.out_rate = 48000;
    Ring full(c);
    full.push_dc(500, 9000);
    full.pull(256);
    full.st.err_filtered = full.st.integral = full.st.adjust = 0.004;
    rab_resume_after_sink(&full.st);
    EXPECT_EQ(full.st.primed, 1);
    EXPECT_EQ(full.st.err_filtered, 0.0);
    EXPECT_EQ(full.st.integral, 0.0);
    EXPECT_EQ(full.st.adjust, 0.0);
    EXPECT_EQ(full.st.step, 44100.0 / 48000);

    // Exactly at the target counts as there.
    Ring exact(host_config());
    exact.push_dc(500, 15 + 7938);
    exact.st.primed = 1;
    rab_resume_after_sink(&exact.st);
    EXPECT_EQ(exact.st.primed, 1);
}

// The output keeps one state across device opens: freed and built again, a
// used ring starts as a new one.
TEST(ResamplingRing, BuiltAgainAfterUseStartsAfresh)
{
    const RabConfig c = host_config();
    Ring r(c);
    r.push_dc(-9000, int(r.st.capacity) + 100);
    r.pull(2000);
    r.st.adjust = r.st.integral = r.st.err_filtered = 0.003;
    for (int i = 0; i < 1000 && r.st.underruns.load() == 0; ++i) r.pull(1024);
    ASSERT_GT(r.st.underruns.load(), 0u);
    r.st.gain = 0.5;  // as a device closed mid-fade leaves it
    rab_free(&r.st);
    // Freed, it holds no buffers: a second free and a pull are harmless.
    EXPECT_EQ(r.st.table, nullptr);
    EXPECT_EQ(r.st.ring, nullptr);
    rab_free(&r.st);
    ASSERT_EQ(rab_init(&r.st, &c), 0);
    RabStats stats;
    rab_get_stats(&r.st, &stats);
    EXPECT_EQ(stats.frames_pushed, 0u);
    EXPECT_EQ(stats.frames_pulled, 0u);
    EXPECT_EQ(stats.underruns, 0u);
    EXPECT_EQ(stats.overflow_drops, 0u);
    EXPECT_EQ(stats.fill_ms, 0.0);
    EXPECT_EQ(stats.correction, 0.0);
    EXPECT_EQ(r.st.write_pos, 0u);
    EXPECT_EQ(r.st.read_pos, 15.0);
    EXPECT_EQ(r.st.step, 1.0);
    EXPECT_EQ(r.st.primed, 0);
    EXPECT_EQ(r.st.gain, 0.0);
    EXPECT_EQ(r.st.adjust, 0.0);
    EXPECT_EQ(r.st.integral, 0.0);
    EXPECT_EQ(r.st.err_filtered, 0.0);
    EXPECT_EQ(r.st.last[0], 0.0f);
    EXPECT_EQ(r.st.last[1], 0.0f);
    // It plays as a new ring: silent until primed, then fading in from silence.
    r.push_dc(4000, 9000);
    const std::vector<int16_t> out = r.pull(600);
    EXPECT_LT(std::abs(out[0]), 100);
    EXPECT_EQ(out[2 * 599], 4000);
}

TEST(ResamplingRing, NullArgumentsEmptyCallsAndAnUnbuiltRingChangeNothing)
{
    rab_config_defaults(nullptr);
    int16_t some[4] = {};
    rab_push(nullptr, some, 1);
    rab_pull(nullptr, some, 1);
    rab_resume_after_sink(nullptr);
    rab_get_stats(nullptr, nullptr);
    RabStats none{};
    rab_get_stats(nullptr, &none);
    EXPECT_EQ(none.frames_pushed, 0u);
    EXPECT_EQ(rab_fill_ms(nullptr), 0.0);

    Ring r(host_config());
    const int16_t frames[4] = {1, 2, 3, 4};
    rab_push(&r.st, frames, 0);
    rab_push(&r.st, frames, -2);
    rab_push(&r.st, nullptr, 2);
    int16_t out[4] = {7, 7, 7, 7};
    rab_pull(&r.st, out, 0);
    rab_pull(&r.st, out, -1);
    rab_pull(&r.st, nullptr, 2);
    rab_get_stats(&r.st, nullptr);
    RabStats stats{};
    rab_get_stats(&r.st, &stats);
    EXPECT_EQ(stats.frames_pushed, 0u);
    EXPECT_EQ(stats.frames_pulled, 0u);
    EXPECT_EQ(r.st.write_pos, 0u);
    EXPECT_EQ(out[0], 7);
    EXPECT_EQ(r.st.err_filtered, 0.0);  // an empty pull does not run the rate control
    // Before anything is pushed the fill is nothing, not the read position's lead.
    EXPECT_EQ(rab_fill_ms(&r.st), 0.0);
    rab_push(&r.st, frames, 1);  // a single frame is a push like any other
    EXPECT_EQ(r.st.write_pos, 1u);
    EXPECT_EQ(r.st.ring[0], 1 / 32768.0f);
    EXPECT_EQ(r.st.ring[1], 2 / 32768.0f);

    // A ring whose buffers were never made plays silence.
    RabState unbuilt{};
    unbuilt.config = host_config();
    rab_push(&unbuilt, frames, 2);
    rab_pull(&unbuilt, out, 2);
    for (int16_t v : out) EXPECT_EQ(v, 0);
    EXPECT_EQ(unbuilt.frames_pushed, 0u);
}

}  // namespace
