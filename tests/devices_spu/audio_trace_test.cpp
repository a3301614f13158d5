// The audio trace: tap counting, the event ring and its statistics.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/devices/spu/audio_trace.h"
#include <unistd.h>

namespace {

// The trace state is process-wide and outlives a test, so the fixture restarts it before each one
// and the tests can check absolute counts. Tap rates are the exception: they survive
// audio_trace_init, so a test that changes one has to put it back.
struct AudioTrace : ::testing::Test {
    void SetUp() override { audio_trace_init(); }
};

TEST_F(AudioTrace, TapsCountNonzeroAudibleAndPeak)
{
    // Interleaved left and right samples, four frames with magnitudes 32768, 256, 257 and 0. A
    // frame's magnitude is the larger of its two channels. Three are nonzero, and only 32768 and
    // 257 are audible, since 256 itself does not count.
    const int16_t frames[] = {-32768, 0, 256, -3, 0, 257, 0, 0};
    audio_trace_pcm(AUDIO_TAP_HOST, frames, 4);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.frames[2], 4u);
    EXPECT_EQ(st.nonzero[2], 3u);
    EXPECT_EQ(st.audible[2], 2u);
    // The magnitude of -32768 does not fit in an int16_t, so the peak has to be held in a wider
    // type.
    EXPECT_EQ(st.peak[2], 32768);
    // A longer block: whole groups of four and a tail, counted alike.
    const int16_t nine[18] = {1, 0, 0, 0, 0, 0, 300, 0, 5, 0, 0, 0, 0, 0, 0, 0, 0, -400};
    // The counters accumulate across pushes. The nine frames add four nonzero ones (1, 300, 5 and
    // 400), of which 300 and 400 are audible, giving 3 + 4 = 7 and 2 + 2 = 4.
    audio_trace_pcm(AUDIO_TAP_HOST, nine, 9);
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.frames[2], 13u);
    EXPECT_EQ(st.nonzero[2], 7u);
    EXPECT_EQ(st.audible[2], 4u);
    audio_trace_pcm(4, frames, 4);
    // A null buffer and a zero count both leave tap 0 at a total of 0, which is checked below.
    audio_trace_pcm(0, nullptr, 4);
    audio_trace_pcm(0, frames, 0);
    audio_trace_pcm(AUDIO_TAP_HOST, frames, -3);
    EXPECT_EQ(audio_trace_tap_total(AUDIO_TAP_HOST), 13u) << "a negative count adds nothing";
    EXPECT_EQ(audio_trace_tap_total(0), 0u);
    EXPECT_EQ(audio_trace_tap_total(9), 0u);
}

// Blocks of every length from 1 to 12 frames and a long one, of random samples
// with the edges mixed in (0, 1, 256, 257 and their negatives, and -32768), counted as a
// plain frame-by-frame reference counts them, on every tap.
TEST_F(AudioTrace, EveryBlockLengthCountsAsAFrameByFrameReference)
{
    uint32_t seed = 12345;
    // The fixed seed makes a failing sequence repeat exactly. The shift drops the lowest bits,
    // which have very short periods in a generator with a power-of-two modulus.
    auto next = [&] {
        seed = seed * 1103515245u + 12345u;
        return seed >> 8;
    };
    const int16_t edges[] = {0, 256, 257, -256, -257, 1, -1, 2, -2};
    for (uint32_t tap = 0; tap < AUDIO_TAP_COUNT; ++tap) {
        // The reference totals live outside the length loop because the trace is not restarted
        // between blocks, so each check compares running sums for the tap.
        uint64_t frames = 0, nonzero = 0, audible = 0;
        int32_t peak = 0;
        for (int32_t count : {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 1000}) {
            std::vector<int16_t> b(size_t(2 * count));
            for (int16_t& v : b) {
                const uint32_t r = next();
                // Wider with each block, so that each block brings a new peak.
                const int32_t span = 50 * count + 600;
                // The ranged case runs from -span / 2 to just under span / 2. With 1000 frames the
                // span is 50600, giving -25300 to 25299, which still fits an int16_t.
                v = r % 3 == 0 ? edges[r % 9] : r % 3 == 1 ? int16_t(0) : int16_t(int32_t(r % uint32_t(span)) - span / 2);
            }
            // This sample's magnitude of 32768 is beyond the 25300 that the ranged values can
            // reach, so the peak matches only if the very last right sample was looked at.
            if (tap == 1 && count == 1000) b[2 * 999 + 1] = -32768;  // the peak in the long block's last right sample
            audio_trace_pcm(tap, b.data(), count);
            for (int32_t i = 0; i < count; ++i) {
                // Widening to int32_t before taking the absolute value keeps -32768 as 32768
                // rather than overflowing on the way back to 16 bits.
                const int32_t m = std::max(std::abs(int32_t(b[size_t(2 * i)])), std::abs(int32_t(b[size_t(2 * i + 1)])));
                nonzero += m != 0;
                audible += m > 256;
                peak = std::max(peak, m);
            }
            frames += uint64_t(count);
            AudioTraceStats st;
            audio_trace_get_stats(&st);
            // The asserts stop at the first mismatch, because the running totals would make every
            // later block fail as well. The message names the tap and block length.
            ASSERT_EQ(st.frames[tap], frames) << tap << " " << count;
            ASSERT_EQ(st.nonzero[tap], nonzero) << tap << " " << count;
            ASSERT_EQ(st.audible[tap], audible) << tap << " " << count;
            ASSERT_EQ(st.peak[tap], peak) << tap << " " << count;
        }
    }
}

// A fresh start of the trace clears every counter, the ring, the frame and
// the queue marks, whatever the trace held.
TEST_F(AudioTrace, InitStartsEveryCounterAfresh)
{
    const int16_t loud[8] = {1000, -2000, 3000, 0, -500, 400, 300, 300};
    for (uint32_t tap = 0; tap < AUDIO_TAP_COUNT; ++tap) audio_trace_pcm(tap, loud, 4);
    audio_trace_note_frame(99);
    // One event of each kind, so each counter must read exactly 1 and the total 5. The render also
    // leaves queue marks of 20 for the restart to clear.
    for (uint32_t kind : {AUDIO_TRACE_RENDER, AUDIO_TRACE_SKIP, AUDIO_TRACE_UNDERRUN, AUDIO_TRACE_MUTE, AUDIO_TRACE_UNMUTE})
        audio_trace_event(kind, 1, 20);
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.pump_calls, 1u);
    EXPECT_EQ(st.pump_skips, 1u) << "a render is not a skip";
    EXPECT_EQ(st.underruns, 1u);
    EXPECT_EQ(st.mutes, 1u);
    EXPECT_EQ(st.unmutes, 1u);
    EXPECT_EQ(st.events_total, 5u);
    audio_trace_init();
    audio_trace_get_stats(&st);
    for (uint32_t tap = 0; tap < AUDIO_TAP_COUNT; ++tap) {
        EXPECT_EQ(st.frames[tap] | st.nonzero[tap] | st.audible[tap], 0u) << tap;
        EXPECT_EQ(st.peak[tap], 0) << tap;
    }
    EXPECT_EQ(st.pump_calls | st.pump_skips | st.underruns | st.mutes | st.unmutes | st.events_total, 0u);
    EXPECT_EQ(st.queue_hiwater, 0u);
    // The depth of 30 is above the earlier 20 on purpose: a low mark left over from before the
    // restart would stay at 20 and fail the check.
    audio_trace_event(AUDIO_TRACE_RENDER, 1, 30);
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.queue_lowater, 30u) << "the low mark starts above any queue";
    EXPECT_EQ(st.queue_hiwater, 30u);
    AudioTraceEvent e;
    ASSERT_EQ(audio_trace_events_get(&e, 1), 1u);
    EXPECT_EQ(e.seq, 0u);
    EXPECT_EQ(e.frame, 0u);
    EXPECT_EQ(e.smp, 0u);
    EXPECT_EQ(e.zero, 0u);

    // An event counts the first tap's frames.
    audio_trace_pcm(AUDIO_TAP_CD_IN, loud, 2);
    // Different lengths tell the taps apart: an event's smp of 4 can come only from this tap, not
    // from the 2 frames of CD input or the sum of 6.
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, loud, 4);
    audio_trace_event(AUDIO_TRACE_REG, 1, 2);
    ASSERT_EQ(audio_trace_events_get(&e, 1), 1u);
    EXPECT_EQ(e.smp, 4u);

    // A tap past the last is refused without touching the first tap's kept frames.
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, loud, 4);
    audio_trace_pcm(AUDIO_TAP_COUNT, loud, 4);
    audio_trace_set_tap_rate(AUDIO_TAP_COUNT, 1234);
    EXPECT_EQ(audio_trace_tap_total(AUDIO_TAP_COUNT), 0u);
    audio_trace_get_stats(&st);
    EXPECT_EQ(st.frames[0], 8u);
    EXPECT_EQ(st.peak[0], 3000);
    // The process id in the name keeps test processes running at the same time from writing the
    // same file.
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-audio_trace_taps.wav";
    ASSERT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), 0, 8), 8);
    std::FILE* f = std::fopen(path.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    // A 44-byte header, then eight frames of four bytes. The two pushes of four frames therefore
    // start at bytes 44 and 60.
    std::vector<char> wav(44 + 32);
    EXPECT_EQ(std::fread(wav.data(), 1, wav.size(), f), wav.size());
    std::fclose(f);
    std::remove(path.c_str());
    EXPECT_EQ(std::memcmp(wav.data() + 44, loud, 16), 0) << "the first tap's frames as pushed";
    EXPECT_EQ(std::memcmp(wav.data() + 60, loud, 16), 0) << "and again";
}

TEST_F(AudioTrace, RingKeepsTheNewestEvents)
{
    // One event more than the ring holds, with a equal to the sequence number, so event 0 is
    // overwritten and the oldest one left is 1.
    for (uint32_t i = 0; i < audio_trace::EVENT_SLOTS + 1; ++i) audio_trace_event(AUDIO_TRACE_REG, int32_t(i), 0);
    EXPECT_EQ(audio_trace_events_total(), audio_trace::EVENT_SLOTS + 1u);
    // The buffer has to be larger than the ring, so that its last element shows whether the read
    // wrote past the count it returned.
    std::vector<AudioTraceEvent> out(600000);
    ASSERT_EQ(audio_trace_events_get(out.data(), 600000), audio_trace::EVENT_SLOTS);
    EXPECT_EQ(out[0].seq, 1u);
    EXPECT_EQ(out[0].a, 1u);
    EXPECT_EQ(out.back().seq, 0u);  // untouched past the copied count
    EXPECT_EQ(out[audio_trace::EVENT_SLOTS - 1].seq, audio_trace::EVENT_SLOTS);
    EXPECT_EQ(audio_trace_events_get(nullptr, 5), 0u);

    // A read of fewer events than logged gets the newest ones and leaves the slot past them alone.
    AudioTraceEvent three[4];
    three[3].seq = 0xDEAD;
    ASSERT_EQ(audio_trace_events_get(three, 3), 3u);
    // Events come out oldest first: the last three logged carry EVENT_SLOTS - 2, EVENT_SLOTS - 1
    // and EVENT_SLOTS.
    EXPECT_EQ(three[0].a, audio_trace::EVENT_SLOTS - 2u);
    EXPECT_EQ(three[2].a, audio_trace::EVENT_SLOTS);
    EXPECT_EQ(three[3].seq, 0xDEADu);
}

TEST_F(AudioTrace, RenderStatisticsAndRates)
{
    AudioTraceStats st;
    audio_trace_get_stats(&st);
    // Before any render the low mark is reported as 0, though the first render then sets it to its
    // own depth.
    EXPECT_EQ(st.queue_lowater, 0u);
    audio_trace_note_frame(17);
    audio_trace_event(AUDIO_TRACE_RENDER, 735, 40);
    audio_trace_event(AUDIO_TRACE_RENDER, 735, 7);
    // The underrun's last argument is 1, below both render depths. The low mark staying at 7 shows
    // that an underrun does not feed the queue marks.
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
    // A rate of zero is ignored and the 48000 set before it stays.
    audio_trace_set_tap_rate(2, 0);
    EXPECT_EQ(audio_trace_tap_rate(2), 48000);
    EXPECT_EQ(audio_trace_tap_rate(9), 44100);
    EXPECT_EQ(audio_trace_tap_rate(AUDIO_TAP_VOICE_SUM), 44100) << "the rate of a tap nobody set";
    audio_trace_init();
    EXPECT_EQ(audio_trace_tap_rate(2), 48000);
    // Puts the rate back, since the restart above has just shown that it would otherwise carry
    // over into later tests.
    audio_trace_set_tap_rate(2, 44100);
    EXPECT_EQ(audio_trace_dump_wav(0, "x.wav", 0, 10), -1);
}

}  // namespace

namespace {

// Returns an empty string if the file cannot be opened. Appending by length keeps zero bytes,
// which PCM data is full of.
std::string read_file(const std::string& path)
{
    std::FILE* f = std::fopen(path.c_str(), "rb");
    if (!f) return {};
    std::string out;
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
    std::fclose(f);
    return out;
}

// Builds the value byte by byte, so it does not depend on the host's byte order. The uint8_t casts
// stop a byte of 0x80 or more from sign-extending over the higher bits. The string must hold four
// bytes from the given position.
uint32_t le32(const std::string& s, size_t at)
{
    return uint32_t(uint8_t(s[at])) | uint32_t(uint8_t(s[at + 1])) << 8 | uint32_t(uint8_t(s[at + 2])) << 16 |
           uint32_t(uint8_t(s[at + 3])) << 24;
}

TEST_F(AudioTrace, WavDumpWritesTheKeptFramesOfATap)
{
    const std::string path = ::testing::TempDir() + std::to_string(::getpid()) + "-audio_trace_dump.wav";
    std::remove(path.c_str());
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), audio_trace::WAV_NEWEST, 0), -1) << "empty";
    std::vector<int16_t> pcm;
    for (int i = 0; i < 100; ++i) {
        // Frame i holds i on the left and -i on the right, so a dumped sample identifies both its
        // frame and its channel.
        pcm.push_back(int16_t(i));
        pcm.push_back(int16_t(-i));
    }
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, pcm.data(), 100);
    audio_trace_set_tap_rate(AUDIO_TAP_SPU_OUT, 44100);

    // The newest 10 frames: a 16-bit stereo PCM header and frames 90..99.
    ASSERT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), audio_trace::WAV_NEWEST, 10), 10);
    const std::string wav = read_file(path);
    ASSERT_EQ(wav.size(), 44u + 40u);
    EXPECT_EQ(wav.substr(0, 4), "RIFF");
    // The RIFF size leaves out its own first eight bytes: 84 - 8 = 76.
    EXPECT_EQ(le32(wav, 4), 36u + 40u);
    EXPECT_EQ(wav.substr(8, 8), "WAVEfmt ");
    EXPECT_EQ(le32(wav, 24), 44100u);
    EXPECT_EQ(le32(wav, 40), 40u);
    EXPECT_EQ(le32(wav, 16), 16u);
    // Two 16-bit fields read as one word: the format in the low half and the channel count in the
    // high half.
    EXPECT_EQ(le32(wav, 20), 1u | 2u << 16) << "PCM, stereo";
    EXPECT_EQ(le32(wav, 28), 44100u * 4);
    EXPECT_EQ(le32(wav, 32), 4u | 16u << 16) << "four bytes a frame, 16 bits a sample";
    EXPECT_EQ(wav.substr(36, 4), "data");
    for (int i = 0; i < 10; ++i) {
        EXPECT_EQ(int16_t(uint16_t(uint8_t(wav[44 + 4 * i]) | uint8_t(wav[45 + 4 * i]) << 8)), 90 + i) << i;
        EXPECT_EQ(int16_t(uint16_t(uint8_t(wav[46 + 4 * i]) | uint8_t(wav[47 + 4 * i]) << 8)), -90 - i) << i;
    }
    // The oldest frames, and a window from a start frame.
    ASSERT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), 0, 3), 3);
    // The explicit length is needed because the literal consists of zero bytes and would otherwise
    // end at the first one.
    EXPECT_EQ(read_file(path).substr(44, 4), std::string("\x00\x00\x00\x00", 4));
    ASSERT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), 40, 2), 2);
    EXPECT_EQ(uint8_t(read_file(path)[44]), 40);
    EXPECT_EQ(uint8_t(read_file(path)[48]), 41);
    ASSERT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), audio_trace::WAV_NEWEST, 100), 100) << "all of them";
    // The return value is the number of frames written, so asking for 101 of 100 gives 100 rather
    // than an error.
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), audio_trace::WAV_NEWEST, 101), 100);
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), audio_trace::WAV_NEWEST, 0), 100) << "no count: all";
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, nullptr, 0, 1), -1);
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, (path + ".missing/x.wav").c_str(), 0, 1), -1)
        << "a file that cannot be written";
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_CD_IN, path.c_str(), 0, 1), -1) << "a tap with no frames";

    // A start frame and count pick a window; one past the end, a bad tap or no path is refused.
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), 95, 0), 5);
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), 95, 10), 5);  // cut at the newest frame
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), 100, 1), -1);
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_COUNT, path.c_str(), 0, 1), -1);
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, "", 0, 1), -1);

    // Frames the ring has already overwritten are no longer offered.
    std::vector<int16_t> more(size_t(audio_trace::PCM_SLOTS) * 2, 7);
    // Filling the whole ring brings the total to PCM_SLOTS + 100, so frames 0 to 99 are gone and
    // frame 100 is the oldest kept. A start of 0 is then refused rather than moved forward.
    audio_trace_pcm(AUDIO_TAP_SPU_OUT, more.data(), int32_t(audio_trace::PCM_SLOTS));
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), 0, 10), -1);
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), 100, 10), 10);
    // After the wrap the newest frames are still the ring's last, and a count past the ring gets all it holds.
    ASSERT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), audio_trace::WAV_NEWEST, 3), 3);
    // Three frames of two samples, each the value 7 stored low byte first.
    EXPECT_EQ(read_file(path).substr(44), std::string("\x07\x00\x07\x00\x07\x00\x07\x00\x07\x00\x07\x00", 12));
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), audio_trace::WAV_NEWEST, audio_trace::PCM_SLOTS + 5),
              int32_t(audio_trace::PCM_SLOTS));
    EXPECT_EQ(audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, path.c_str(), audio_trace::WAV_NEWEST, 0),
              int32_t(audio_trace::PCM_SLOTS));
    std::remove(path.c_str());
}

}  // namespace
