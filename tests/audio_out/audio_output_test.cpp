// Host audio output on SDL's disk audio driver (no sound card needed): the
// pump's cut, volume and fade, the device layer's chunked feed, the legacy
// queue's limit, and a steady fill with the sound arriving in the file.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <thread>
#include <vector>

#include "platform/platform_audio.h"
#include "runtime/devices/audio_out/audio_output.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/hw/clock.h"
#include "tests/config/temp_tree.h"

namespace {

constexpr uint32_t kSpu = 0x1F801C00;
constexpr uint64_t kFrameCycles = 768;

void reg(uint32_t offset, uint32_t value) { spu_write(kSpu + offset, value); }

// The SPU passing CD audio through: CD volume 0x7FFF, main volume 0x3FFF.
void spu_passthrough()
{
    g_psx_cyc_batch = 0;
    psx_cycle_count = 0;
    spu_init();
    reg(0x1AA, 0xC001);
    reg(0x1B0, 0x7FFF);
    reg(0x1B2, 0x7FFF);
    reg(0x180, 0x3FFF);
    reg(0x182, 0x3FFF);
}

std::vector<AudioTraceEvent> last_events(uint32_t n)
{
    std::vector<AudioTraceEvent> e(n);
    e.resize(audio_trace_events_get(e.data(), n));
    return e;
}

struct AudioOutput : ::testing::Test {
    TempTree tree;
    void SetUp() override
    {
        setenv("SDL_AUDIODRIVER", "disk", 1);
        setenv("SDL_DISKAUDIOFILE", tree.path("out.raw").c_str(), 1);
        spu_passthrough();
    }
    void TearDown() override
    {
        audio_output_close_device();
        audio_output_free_ring();
        audio_output_set_volume_source(nullptr);
        sdl_audio_fadein_left = 0;
    }
};

TEST_F(AudioOutput, HeadlessPumpCutsToTheNewest2048AndDiscards)
{
    audio_output_start(180, true);
    EXPECT_EQ(sdl_audio_device, 0u);
    const uint64_t sunk = g_turbo_audio_sink_frames;
    psx_cycle_count += 5000 * kFrameCycles;
    sdl_audio_pump(false);
    EXPECT_EQ(spu_output_available(), 0);
    const std::vector<AudioTraceEvent> e = last_events(1);
    ASSERT_EQ(e.size(), 1u);
    EXPECT_EQ(e[0].kind, AUDIO_TRACE_RENDER);
    EXPECT_EQ(e[0].a, 2048u);

    psx_cycle_count += 100 * kFrameCycles;
    sdl_audio_pump(true);  // sinking counts what it throws away
    EXPECT_EQ(last_events(1)[0].kind, AUDIO_TRACE_SINK_DROP);
    EXPECT_EQ(last_events(1)[0].a, 100u);
    EXPECT_EQ(g_turbo_audio_sink_frames, sunk + 100);
    psx_cycle_count += 2100 * kFrameCycles;
    sdl_audio_pump(true);  // past the cut too
    EXPECT_EQ(g_turbo_audio_sink_frames, sunk + 2200);

    // A resync request (a loaded state, leaving a menu) throws away what was
    // rendered before it and re-bases the underrun count on the next pump.
    psx_cycle_count += 100 * kFrameCycles;
    g_audio_cycle_resync = 1;
    sdl_audio_pump(false);
    EXPECT_EQ(g_audio_cycle_resync, 0);
    EXPECT_EQ(g_audio_unmute_resync, 1);
    EXPECT_EQ(spu_output_available(), 0);
    EXPECT_EQ(last_events(1)[0].kind, AUDIO_TRACE_SINK_DROP);  // nothing rendered
    g_audio_unmute_resync = 0;
}

// Frames pushed into the resampling ring by the last pump.
std::vector<int16_t> last_pushed(int frames)
{
    std::vector<int16_t> out;
    psx_sdl_audio_lock(sdl_audio_device);
    const uint64_t cap = uint64_t(s_drc.capacity);
    for (uint64_t f = s_drc.write_pos - uint64_t(frames); f < s_drc.write_pos; ++f)
        for (int c = 0; c < 2; ++c) out.push_back(int16_t(std::lrint(s_drc.ring[(f % cap) * 2 + c] * 32768.0f)));
    psx_sdl_audio_unlock(sdl_audio_device);
    return out;
}

TEST_F(AudioOutput, PumpAppliesFadeInAndHostVolume)
{
    audio_output_start(180, false);
    ASSERT_NE(sdl_audio_device, 0u);
    ASSERT_TRUE(s_drc_ready.load());

    static int volume;
    audio_output_set_volume_source([] { return volume; });
    struct Case {
        int volume;
        int16_t in;
        int16_t out;  // of the SPU's own output, in (the volumes set above change small values by little)
    };
    for (const Case c : {Case{100, -3, -3}, Case{0, -3, 0}, Case{50, -3, -1}, Case{50, 8001, 3999}}) {
        volume = c.volume;
        const std::vector<int16_t> cd(200, c.in);
        spu_cd_audio_push(cd.data(), 100);
        psx_cycle_count += 100 * kFrameCycles;
        sdl_audio_pump(false);
        const std::vector<int16_t> got = last_pushed(100);
        for (int16_t v : got) ASSERT_EQ(v, c.out) << c.volume << " " << c.in;
    }

    // A full fade rises over 1764 frames.
    volume = 100;
    sdl_audio_fadein_left = audio_output::FADE_FRAMES;
    const std::vector<int16_t> cd(2 * 2000, 16000);
    spu_cd_audio_push(cd.data(), 2000);
    psx_cycle_count += 2000 * kFrameCycles;
    sdl_audio_pump(false);
    const std::vector<int16_t> got = last_pushed(2000);
    EXPECT_EQ(got[0], 0);
    EXPECT_NEAR(got[2 * 882], 8000, 20);
    for (int i = 1; i < 1764; ++i) EXPECT_GE(got[2 * i], got[2 * (i - 1)]);
    EXPECT_EQ(got[2 * 1800], 15998);  // 16000 through the CD and main volumes
    EXPECT_EQ(sdl_audio_fadein_left, 0);
    for (size_t i = 0; i < got.size(); i += 2) ASSERT_EQ(got[i + 1], got[i]) << "right channel, frame " << i / 2;
}

// A ring underrun between two pumps is reported once, with the frames newly
// starved; a resync re-bases the count without an event. The statistics are
// the ring's.
TEST_F(AudioOutput, UnderrunsAreReportedOnceAndReBasedAfterAResync)
{
    audio_output_start(180, false);
    ASSERT_TRUE(s_drc_ready.load());
    psx_sdl_audio_set_paused(sdl_audio_device, 1);
    const auto set_underruns = [](uint64_t n) {
        psx_sdl_audio_lock(sdl_audio_device);  // no pull is under way once the lock is had
        s_drc.underruns.store(n);
        s_drc.fill_ms.store(42.7);
        psx_sdl_audio_unlock(sdl_audio_device);
    };
    set_underruns(1000);
    g_audio_unmute_resync = 1;
    const uint64_t events = audio_trace_events_total();
    sdl_audio_pump(false);  // nothing rendered: the pump reports only
    EXPECT_EQ(g_audio_unmute_resync, 0);
    EXPECT_EQ(audio_trace_events_total(), events);

    set_underruns(1037);
    sdl_audio_pump(false);
    ASSERT_EQ(audio_trace_events_total(), events + 1);
    EXPECT_EQ(last_events(1)[0].kind, AUDIO_TRACE_UNDERRUN);
    EXPECT_EQ(last_events(1)[0].a, 37u);
    EXPECT_EQ(last_events(1)[0].b, 1u);
    sdl_audio_pump(false);
    EXPECT_EQ(audio_trace_events_total(), events + 1);

    // What is rendered is logged with the fill in whole milliseconds.
    psx_cycle_count += 10 * kFrameCycles;
    sdl_audio_pump(false);
    EXPECT_EQ(last_events(1)[0].kind, AUDIO_TRACE_RENDER);
    EXPECT_EQ(last_events(1)[0].a, 10u);
    EXPECT_EQ(last_events(1)[0].b, 42u);

    set_underruns(1100);
    g_audio_unmute_resync = 1;
    const uint64_t before = audio_trace_events_total();
    sdl_audio_pump(false);
    EXPECT_EQ(audio_trace_events_total(), before);
    set_underruns(1101);
    sdl_audio_pump(false);
    EXPECT_EQ(last_events(1)[0].a, 1u);

    double fill = 0, target = 0, correction = -1;
    uint64_t underruns = 0, drops = 1;
    int32_t legacy = -1, rate = 0;
    EXPECT_EQ(psx_audio_out_stats(&fill, &target, &underruns, &drops, &correction, &legacy, &rate), 1);
    EXPECT_EQ(target, 180.0);
    EXPECT_EQ(underruns, 1101u);
    EXPECT_EQ(drops, 0u);
    EXPECT_EQ(legacy, 0);
    EXPECT_EQ(rate, 44100);
}

// Pull callback of a device opened only to watch the feed: counts its calls.
std::vector<int32_t> g_pulls;
void counting_pull(void*, uint8_t* buf, int32_t bytes)
{
    g_pulls.push_back(bytes);
    for (int32_t i = 0; i < bytes; ++i) buf[i] = 1;
}

TEST_F(AudioOutput, DeviceLayerFeedsInChunksAndOpensOnce)
{
    std::string error;
    ASSERT_TRUE(platform::audio_init(&error)) << error;
    PsxAudioSpec want{44100, platform_audio::FORMAT_S16LE, 2, 1024, counting_pull, nullptr}, have{};
    const uint32_t id = psx_sdl_audio_open(&want, &have);
    ASSERT_NE(id, 0u);  // paused: only the test calls the feed
    EXPECT_EQ(have.freq, 44100);
    EXPECT_EQ(have.samples, 1024);
    EXPECT_EQ(psx_sdl_audio_open(&want, &have), 0u);
    g_pulls.clear();
    std::vector<uint8_t> out(20000, 7);
    psx_sdl3_audio_feed(nullptr, out.data(), 20000, 20000);
    EXPECT_EQ(g_pulls, (std::vector<int32_t>{16384, 3616}));
    EXPECT_EQ(out[19999], 1);
    psx_sdl_audio_close(id);
    psx_sdl3_audio_feed(nullptr, out.data(), 100, 100);  // closed: silence
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(psx_sdl_audio_queue(id, out.data(), 4), -1);
    EXPECT_EQ(psx_sdl_audio_resume(id), -1);
}

// The legacy queue decision is made once per process, so this runs in a fresh
// child: the queue's limit, its underruns and its statistics.
[[noreturn]] void legacy_child()
{
    setenv("LUMIVANE_AUDIO_LEGACY", "1", 1);
    audio_output_start(180, false);
    if (!audio_legacy_mode() || !sdl_audio_device || s_drc_ready.load()) std::_Exit(10);
    psx_sdl_audio_set_paused(sdl_audio_device, 1);
    psx_sdl_audio_clear(sdl_audio_device);
    // The first frames after start are not faded in (the host asks for a fade
    // when it unmutes).
    const std::vector<int16_t> cd(20, -3);
    spu_cd_audio_push(cd.data(), 10);
    psx_cycle_count += 10 * kFrameCycles;
    sdl_audio_pump(false);
    const std::string wav = std::string(std::getenv("SDL_DISKAUDIOFILE")) + ".wav";
    if (audio_trace_dump_wav(AUDIO_TAP_HOST, wav.c_str(), audio_trace::WAV_NEWEST, 10) != 10) std::_Exit(17);
    const std::string file = TempTree::read(wav);
    if (file.size() != 44 + 40) std::_Exit(18);
    for (size_t i = 44; i < file.size(); i += 2)
        if (int16_t(uint8_t(file[i]) | uint8_t(file[i + 1]) << 8) != -3) std::_Exit(19);
    std::vector<uint8_t> pcm(35281, 0);
    for (const uint32_t queued : {35280u, 35281u}) {
        psx_sdl_audio_clear(sdl_audio_device);
        psx_sdl_audio_queue(sdl_audio_device, pcm.data(), queued);
        psx_cycle_count += 10 * kFrameCycles;
        sdl_audio_pump(false);
        // The pump logs SKIP (when it withholds output), then RENDER.
        const std::vector<AudioTraceEvent> e = last_events(2);
        const bool skipped = e.size() == 2 && e[0].kind == AUDIO_TRACE_SKIP && e[0].a == queued;
        if (e.empty() || e.back().kind != AUDIO_TRACE_RENDER || skipped != (queued == 35281u)) std::_Exit(11);
        const uint32_t after = psx_sdl_audio_queued_size(sdl_audio_device);
        if (after != (queued == 35281u ? queued : queued + 40)) std::_Exit(12);
    }
    // An empty queue after audio was queued is an underrun, and the pump queues again.
    psx_sdl_audio_clear(sdl_audio_device);
    psx_cycle_count += 10 * kFrameCycles;
    sdl_audio_pump(false);
    const std::vector<AudioTraceEvent> e = last_events(2);
    if (e.size() != 2 || e[0].kind != AUDIO_TRACE_UNDERRUN || e[0].a != 0 || e[0].b != 0) std::_Exit(13);
    if (e[1].kind != AUDIO_TRACE_RENDER || e[1].b != 0 || g_legacy_underruns != 1) std::_Exit(14);
    double fill = -1, target = -1, correction = -1;
    uint64_t underruns = 0, drops = 1;
    int32_t legacy = 0, rate = 0;
    if (psx_audio_out_stats(&fill, &target, &underruns, &drops, &correction, &legacy, &rate) != 1) std::_Exit(15);
    if (legacy != 1 || underruns != 1 || drops != 0 || target != 0 || correction != 0 || rate != 44100 ||
        fill != 40 / 176400.0 * 1000)
        std::_Exit(16);
    std::_Exit(0);
}

TEST_F(AudioOutput, LegacyQueueSkipsPastTwoHundredMilliseconds)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(legacy_child(), ::testing::ExitedWithCode(0), "");
}

// The SPU playing a sine from CD audio, pumped in small steps as the mid-frame
// pump does. The disk driver's clock is a sleep per buffer, a few percent off
// real time, so the emulation here follows the device, as wall-clock pacing and
// a sound card's clock agree (the rate control's own settling is simulated in
// the resampling ring's tests).
TEST_F(AudioOutput, FillSettlesAtTheTargetAndTheFileHoldsTheSound)
{
    audio_output_start(180, false);
    ASSERT_TRUE(s_drc_ready.load());
    constexpr double kHz = 441.0;
    constexpr int kStep = 64;
    std::vector<int16_t> tone(2 * kStep);
    uint64_t phase = 0;
    auto pump_step = [&] {
        for (int i = 0; i < kStep; ++i, ++phase)
            tone[2 * i] = tone[2 * i + 1] = int16_t(10000 * std::sin(2 * M_PI * kHz * double(phase) / 44100));
        spu_cd_audio_push(tone.data(), kStep);
        psx_cycle_count += kStep * kFrameCycles;
        sdl_audio_pump(false);
    };
    const auto pulled = [] {
        psx_sdl_audio_lock(sdl_audio_device);
        const uint64_t n = s_drc.frames_pulled;
        psx_sdl_audio_unlock(sdl_audio_device);
        return n;
    };

    using clock = std::chrono::steady_clock;
    const auto start = clock::now();
    uint64_t produced = 0;
    std::vector<double> fills;
    while (clock::now() - start < std::chrono::seconds(4)) {
        while (produced < pulled() + 2 * kStep) {
            pump_step();
            produced += kStep;
        }
        if (clock::now() - start > std::chrono::seconds(2)) {
            double fill = 0;
            psx_audio_out_stats(&fill, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr);
            fills.push_back(fill);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Primed at the target; the level it primed at (at most one device buffer
    // over) then holds without drifting. Percentiles, because a busy machine
    // waking this thread late lowers a few samples.
    ASSERT_GT(fills.size(), 100u);
    std::sort(fills.begin(), fills.end());
    const double median = fills[fills.size() / 2];
    const double spread = fills[fills.size() * 3 / 4] - fills[fills.size() / 4];
    constexpr double kBuffer = 1024 * 1000.0 / 44100;
    EXPECT_GE(median, 180.0 - 3);
    EXPECT_LE(median, 180.0 + kBuffer + 3);
    EXPECT_LE(spread, 6.0);
    audio_output_close_device();
    RabStats st;
    rab_get_stats(&s_drc, &st);
    EXPECT_EQ(st.underruns, 0u);

    // The recording: silence while the ring fills, then the tone.
    const std::string raw = TempTree::read(tree.path("out.raw"));
    ASSERT_GT(raw.size(), 44100u * 4);
    const auto* pcm = reinterpret_cast<const int16_t*>(raw.data());
    const size_t n = raw.size() / 4;
    size_t crossings = 0, loud = 0;
    for (size_t i = n / 2; i + 1 < n; ++i) {
        crossings += (pcm[2 * i] < 0) != (pcm[2 * i + 2] < 0);
        loud += std::abs(pcm[2 * i]) > 5000;
    }
    const double seconds = double(n - n / 2) / 44100;
    EXPECT_NEAR(crossings / seconds / 2, kHz, kHz * 0.02);
    EXPECT_GT(loud, (n - n / 2) / 3);
}

}  // namespace
