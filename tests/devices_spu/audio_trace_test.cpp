// The audio trace: tap counting, the event ring and its statistics.
#include <gtest/gtest.h>

#include <vector>

#include "runtime/devices/spu/audio_trace.h"

namespace {

struct AudioTrace : ::testing::Test {
    void SetUp() override { audio_trace_init(); }
};

TEST_F(AudioTrace, TapsCountNonzeroAudibleAndPeak)
{
    const int16_t frames[] = {-32768, 0, 256, -3, 0, 257, 0, 0};
    audio_trace_pcm(AUDIO_TAP_HOST, frames, 4);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.frames[2], 4u);
    EXPECT_EQ(st.nonzero[2], 3u);
    EXPECT_EQ(st.audible[2], 2u);
    EXPECT_EQ(st.peak[2], 32768);
    audio_trace_pcm(4, frames, 4);
    audio_trace_pcm(0, nullptr, 4);
    audio_trace_pcm(0, frames, 0);
    EXPECT_EQ(audio_trace_tap_total(0), 0u);
    EXPECT_EQ(audio_trace_tap_total(9), 0u);
}

TEST_F(AudioTrace, RingKeepsTheNewestEvents)
{
    for (uint32_t i = 0; i < audio_trace::EVENT_SLOTS + 1; ++i) audio_trace_event(AUDIO_TRACE_REG, int32_t(i), 0);
    EXPECT_EQ(audio_trace_events_total(), audio_trace::EVENT_SLOTS + 1u);
    std::vector<AudioTraceEvent> out(600000);
    ASSERT_EQ(audio_trace_events_get(out.data(), 600000), audio_trace::EVENT_SLOTS);
    EXPECT_EQ(out[0].seq, 1u);
    EXPECT_EQ(out[0].a, 1u);
    EXPECT_EQ(out.back().seq, 0u);  // untouched past the copied count
    EXPECT_EQ(out[audio_trace::EVENT_SLOTS - 1].seq, audio_trace::EVENT_SLOTS);
    EXPECT_EQ(audio_trace_events_get(nullptr, 5), 0u);
}

TEST_F(AudioTrace, RenderStatisticsAndRates)
{
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.queue_lowater, 0u);
    audio_trace_note_frame(17);
    audio_trace_event(AUDIO_TRACE_RENDER, 735, 40);
    audio_trace_event(AUDIO_TRACE_RENDER, 735, 7);
    audio_trace_event(AUDIO_TRACE_UNDERRUN, 3, 1);
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.pump_calls, 2u);
    EXPECT_EQ(st.queue_hiwater, 40u);
    EXPECT_EQ(st.queue_lowater, 7u);
    EXPECT_EQ(st.underruns, 1u);
    AudioTraceEvent e;
    ASSERT_EQ(audio_trace_events_get(&e, 1), 1u);
    EXPECT_EQ(e.frame, 17u);
    EXPECT_EQ(e.kind, AUDIO_TRACE_UNDERRUN);

    audio_trace_set_tap_rate(2, 48000);
    audio_trace_set_tap_rate(2, 0);
    EXPECT_EQ(audio_trace_tap_rate(2), 48000);
    EXPECT_EQ(audio_trace_tap_rate(9), 44100);
    audio_trace_init();
    EXPECT_EQ(audio_trace_tap_rate(2), 48000);
    audio_trace_set_tap_rate(2, 44100);
    EXPECT_EQ(audio_trace_dump_wav(0, "x.wav", 0, 10), -1);
}

}  // namespace
