// The CD audio ring: overflow, underflow, mixing and its state-image section.
#include <algorithm>
#include <cstring>

#include "runtime/devices/cdrom/cd_audio_sink.h"
#include "runtime/devices/spu/audio_trace.h"
#include "tests/devices_spu/spu_fixture.h"

namespace spu_test {
namespace {

using SpuCdAudio = SpuTest;

std::vector<int16_t> ramp(uint32_t frames, int first = 0)
{
    std::vector<int16_t> v(size_t(frames) * 2);
    for (uint32_t i = 0; i < frames; ++i) {
        v[2 * i] = int16_t(first + int(i));
        v[2 * i + 1] = int16_t(-(first + int(i)));
    }
    return v;
}

std::vector<uint8_t> section(uint32_t n, uint32_t length)
{
    std::vector<uint8_t> b(length);
    for (int i = 0; i < 4 && i < int(length); ++i) b[i] = uint8_t(n >> (8 * i));
    return b;
}

TEST_F(SpuCdAudio, TheDrivesAudioArrivesInTheRing)
{
    const int16_t frames[6] = {1, 2, 3, 4, 5, 6};
    const uint64_t tapped = audio_trace_tap_total(AUDIO_TAP_CD_IN);
    cdrom::audio::push(frames, 3);
    EXPECT_EQ(spu_cd_audio_buffered(), 3u);
    // The push is traced: its frames on the CD-input tap, and an event with the ring's count.
    EXPECT_EQ(audio_trace_tap_total(AUDIO_TAP_CD_IN), tapped + 3);
    AudioTraceEvent e;
    ASSERT_EQ(audio_trace_events_get(&e, 1), 1u);
    EXPECT_EQ(e.kind, AUDIO_TRACE_CD_PUSH);
    EXPECT_EQ(e.b, 3u);
    cdrom::audio::trace_event(AUDIO_TRACE_XA_ZERO, 16, 0x1234);
    ASSERT_EQ(audio_trace_events_get(&e, 1), 1u);
    EXPECT_EQ(e.kind, AUDIO_TRACE_XA_ZERO);
    EXPECT_EQ(e.b, 0x1234u);
    cdrom::audio::reset();
    EXPECT_EQ(spu_cd_audio_buffered(), 0u);
    EXPECT_EQ(spu_cd_audio_push_frames(), 0u);
}

TEST_F(SpuCdAudio, OverflowKeepsTheNewestFramesAndCountsTheRest)
{
    const std::vector<int16_t> big = ramp(400000);
    spu_cd_audio_push(big.data(), 400000);
    EXPECT_EQ(spu_cd_audio_buffered(), 352800u);
    EXPECT_EQ(spu_cd_audio_overflow_frames(), 47200u);
    EXPECT_EQ(spu_cd_audio_push_frames(), 352800u);
    {  // the newest 352800 frames: 47200 to 399999
        std::vector<uint8_t> kept(spu_cd_snapshot_bytes());
        spu_cd_snapshot_write(kept.data());
        int16_t first, last;
        std::memcpy(&first, kept.data() + 4, 2);
        std::memcpy(&last, kept.data() + kept.size() - 4, 2);
        EXPECT_EQ(first, int16_t(47200));
        EXPECT_EQ(last, int16_t(399999));
    }

    spu_cd_audio_reset();
    const std::vector<int16_t> a = ramp(352000), b = ramp(1000, 352000);
    spu_cd_audio_push(a.data(), 352000);
    spu_cd_audio_push(b.data(), 1000);
    EXPECT_EQ(spu_cd_audio_buffered(), 352800u);
    EXPECT_EQ(spu_cd_audio_overflow_frames(), 200u);
    // The oldest frame left is frame 200.
    std::vector<uint8_t> out(spu_cd_snapshot_bytes());
    spu_cd_snapshot_write(out.data());
    int16_t first;
    std::memcpy(&first, out.data() + 4, 2);
    EXPECT_EQ(first, 200);
    // The newest frame, stored past the ring's wrap, comes last.
    int16_t last;
    std::memcpy(&last, out.data() + out.size() - 4, 2);
    EXPECT_EQ(last, int16_t(352999));

    const uint64_t events = audio_trace_events_total();
    spu_cd_audio_push(nullptr, 5);
    spu_cd_audio_push(a.data(), 0);
    spu_cd_audio_push(a.data(), -3);
    EXPECT_EQ(spu_cd_audio_buffered(), 352800u);
    EXPECT_EQ(audio_trace_events_total(), events) << "a push of nothing is not traced";
}

TEST_F(SpuCdAudio, MixerTakesOneFramePerOutputFrameWithVolume)
{
    spu_write(CTRL, ENABLE | 0x1);
    spu_write(CD_VOL_L, 0x4000);
    spu_write(CD_VOL_R, 0x2000);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    const int16_t cd[4] = {10000, -8000, 20000, 4000};
    spu_cd_audio_push(cd, 2);
    frames(3);
    const std::vector<uint32_t> out = pop_all();
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(left(out[0]), ((10000 * 0x4000 >> 15) * 0x7FFE) >> 15);
    EXPECT_EQ(right(out[0]), ((-8000 * 0x2000 >> 15) * 0x7FFE) >> 15);
    EXPECT_EQ(left(out[1]), ((20000 * 0x4000 >> 15) * 0x7FFE) >> 15);
    EXPECT_EQ(out[2], 0u);
    EXPECT_EQ(spu_cd_audio_underflow_frames(), 1u);
    // The raw samples land in the capture buffers.
    EXPECT_EQ(int16_t(spu::ram[0x000] | spu::ram[0x001] << 8), 10000);
    EXPECT_EQ(int16_t(spu::ram[0x402] | spu::ram[0x403] << 8), 4000);
}

// Audio pushed after guest time has passed without a catch-up is heard from
// the push on: the frames due before it are rendered first, without it.
TEST_F(SpuCdAudio, APushCatchesTheMixerUpFirst)
{
    spu_write(CTRL, ENABLE | 0x1);
    psx_cycle_count += 10 * spu::CYCLES_PER_FRAME;  // due, not yet rendered
    const std::vector<int16_t> cd = ramp(4, 100);
    spu_cd_audio_push(cd.data(), 4);
    frames(4);
    for (int j = 0; j < 14; ++j) {
        EXPECT_EQ(int16_t(spu::ram[2 * j] | spu::ram[2 * j + 1] << 8), j < 10 ? 0 : 100 + (j - 10)) << j;
    }
}

// The oldest frame five before the ring's end: the mixer reads on across the
// end into the newest frames (as the CD-left capture buffer shows).
TEST_F(SpuCdAudio, TheMixerReadsOnAcrossTheRingsEnd)
{
    const std::vector<int16_t> a = ramp(352800), b = ramp(352795, 1000);
    spu_cd_audio_push(a.data(), 352800);
    spu_cd_audio_push(b.data(), 352795);  // overflows all but a's last five frames
    ASSERT_EQ(spu_cd_audio_buffered(), 352800u);
    spu_write(CTRL, ENABLE | 0x1);
    frames(10);
    for (int j = 0; j < 10; ++j) {
        const int16_t expected = int16_t(j < 5 ? 352795 + j : 1000 + (j - 5));
        EXPECT_EQ(int16_t(spu::ram[2 * j] | spu::ram[2 * j + 1] << 8), expected) << j;
    }
    EXPECT_EQ(spu_cd_audio_buffered(), 352790u);
}

TEST_F(SpuCdAudio, UnderflowCountsOnlyWhileEnabledAfterAPush)
{
    spu_write(CTRL, ENABLE);
    frames(10);  // disabled CD audio never counts
    const int16_t one[2] = {1, 1};
    spu_cd_audio_push(one, 1);
    frames(10);
    EXPECT_EQ(spu_cd_audio_underflow_frames(), 0u);

    spu_cd_audio_reset();
    spu_write(CTRL, ENABLE | 0x1);
    frames(10);  // nothing pushed since the reset
    EXPECT_EQ(spu_cd_audio_underflow_frames(), 0u);
    spu_cd_audio_push(one, 1);
    frames(10);
    EXPECT_EQ(spu_cd_audio_underflow_frames(), 9u);
}

TEST_F(SpuCdAudio, SectionValidationAndLoad)
{
    struct Case {
        uint32_t n, length;
        int ok;
    };
    for (const Case c : {Case{1, 8, 1}, Case{1, 12, 0}, Case{352801, 4 + 4 * 352801u, 0}, Case{0, 4, 1},
                         Case{0, 3, 0}, Case{352800, 4 + 4 * 352800u, 1}, Case{0x01000001, 8, 0}}) {
        const std::vector<uint8_t> b = section(c.n, c.length);
        EXPECT_EQ(spu_cd_snapshot_validate(b.data(), c.length), c.ok) << c.n << " " << c.length;
    }
    EXPECT_EQ(spu_cd_snapshot_validate(nullptr, 8), 0);

    // A ring written from its middle loads from position 0.
    const std::vector<int16_t> a = ramp(300000), b = ramp(100000, 300000);
    spu_cd_audio_push(a.data(), 300000);
    spu_write(CTRL, ENABLE | 0x1);
    frames(250000);
    spu_cd_audio_push(b.data(), 100000);
    std::vector<uint8_t> saved(spu_cd_snapshot_bytes());
    ASSERT_EQ(saved.size(), 4u + 4u * 150000u);
    spu_cd_snapshot_write(saved.data());

    // Loaded over a ring in use (its read and write positions elsewhere).
    const std::vector<int16_t> other = ramp(7, 5000);
    spu_cd_audio_push(other.data(), 7);
    frames(3);
    ASSERT_EQ(spu_cd_snapshot_read(saved.data(), uint32_t(saved.size())), 1);
    EXPECT_EQ(spu_cd_audio_buffered(), 150000u);
    std::vector<uint8_t> again(spu_cd_snapshot_bytes());
    spu_cd_snapshot_write(again.data());
    EXPECT_EQ(again, saved);
    // A push after the load lands after the loaded frames.
    spu_cd_audio_push(other.data(), 2);
    std::vector<uint8_t> pushed(spu_cd_snapshot_bytes());
    spu_cd_snapshot_write(pushed.data());
    ASSERT_EQ(pushed.size(), saved.size() + 8);
    EXPECT_TRUE(std::equal(saved.begin() + 4, saved.end(), pushed.begin() + 4));
    EXPECT_EQ(std::memcmp(pushed.data() + saved.size(), other.data(), 8), 0);
    spu_cd_snapshot_write(nullptr);  // no buffer: nothing written

    // A rejected section leaves the ring alone; a full ring loads too.
    const std::vector<uint8_t> bad = section(2, 8);
    EXPECT_EQ(spu_cd_snapshot_read(bad.data(), 8), 0);
    EXPECT_EQ(spu_cd_audio_buffered(), 150002u);
    const std::vector<uint8_t> full = section(352800, 4 + 4 * 352800u);
    EXPECT_EQ(spu_cd_snapshot_read(full.data(), uint32_t(full.size())), 1);
    EXPECT_EQ(spu_cd_audio_buffered(), 352800u);
    const int16_t one[2] = {7, 7};
    spu_cd_audio_push(one, 1);  // write position 0: the oldest frame goes
    EXPECT_EQ(spu_cd_audio_overflow_frames(), 1u);
}

}  // namespace
}  // namespace spu_test
