// The lazy mixer: catch-up arithmetic, the output ring, the gate, and the
// voice rules a frame at a time (pitch, block flags, addresses, modulation).
#include <algorithm>

#include "runtime/devices/spu/spu_debug.h"
#include "runtime/devices/spu/spu_host_voices.h"
#include "runtime/devices/spu/spu_shadow.h"
#include "tests/devices_spu/spu_fixture.h"

namespace spu_test {
namespace {

using SpuMixer = SpuTest;

std::vector<int32_t> g_blocks;
void note_block(const int16_t*, int32_t n) { g_blocks.push_back(n); }

TEST_F(SpuMixer, CatchUpRendersWholeFramesInBlocksAndKeepsTheRemainder)
{
    spu_set_pcm_overlay(note_block);
    g_blocks.clear();
    advance(767);
    EXPECT_EQ(spu_render_frames(), 0u);
    advance(1);
    EXPECT_EQ(spu_render_frames(), 1u);

    g_blocks.clear();
    advance(2000000);
    EXPECT_EQ(spu_render_frames(), 1u + 2604u);
    EXPECT_EQ(g_blocks, (std::vector<int32_t>{2048, 556}));
    // 128 cycles were left over: 640 more complete the next frame.
    advance(639);
    EXPECT_EQ(spu_render_frames(), 2605u);
    advance(1);
    EXPECT_EQ(spu_render_frames(), 2606u);
    EXPECT_EQ(spu_output_available(), 2606);

    // Time that moves back only re-bases the clock.
    psx_cycle_count -= 5000;
    spu_catch_up();
    advance(767);
    EXPECT_EQ(spu_render_frames(), 2606u);
    advance(1);
    EXPECT_EQ(spu_render_frames(), 2607u) << "frames count from the re-based clock";

    // Started at a later cycle, the SPU renders from there on, nothing of the time before.
    psx_cycle_count = 1000000;
    spu_init();
    advance(767);
    EXPECT_EQ(spu_output_available(), 0);
    advance(1);
    EXPECT_EQ(spu_output_available(), 1);
}

TEST_F(SpuMixer, FullOutputRingDropsTheOldestFrames)
{
    frames(16384);
    ASSERT_EQ(spu_output_available(), 16384);
    const uint64_t drops = spu_output_overflow_drops();
    frames(10);
    EXPECT_EQ(spu_output_available(), 16384);
    EXPECT_EQ(spu_output_overflow_drops(), drops + 10);

    uint32_t two[2];
    EXPECT_EQ(spu_output_pop(two, 2), 2);
    spu_output_drop(100);
    EXPECT_EQ(spu_output_available(), 16282);
    EXPECT_EQ(spu_output_pop(nullptr, 5), 0);
    spu_output_flush();
    EXPECT_EQ(spu_output_available(), 0);
    EXPECT_EQ(spu_output_overflow_drops(), drops + 10);

    // A drop skips the oldest frames: the next pop starts after them.
    spu_write(CTRL, ENABLE | 1);  // CD audio on
    spu_write(CD_VOL_L, 0x7FFF);
    spu_write(CD_VOL_R, 0x7FFF);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    auto play = [] {
        for (int16_t v : {1000, 2000, 3000, 4000}) {
            const int16_t cd[2] = {v, v};
            spu_cd_audio_push(cd, 1);
        }
        frames(4);
    };
    play();
    const std::vector<uint32_t> all = pop_all();
    ASSERT_EQ(all.size(), 4u);
    ASSERT_NE(all[2], all[0]);
    play();
    spu_output_drop(2);
    uint32_t third = 0;
    EXPECT_EQ(spu_output_pop(&third, 1), 1);
    EXPECT_EQ(third, all[2]);
    EXPECT_EQ(spu_output_pop(&third, 1), 1);  // a pop consumes what it returned
    EXPECT_EQ(third, all[3]);
}

// Frames of distinct left and right CD samples, queued across the ring's end
// (at its head and as the newest frames after an overflow), come back whole and
// in order.
TEST_F(SpuMixer, OutputRingKeepsFramesWholeAndInOrderAcrossItsEnd)
{
    spu_write(CTRL, ENABLE | 1);
    spu_write(CD_VOL_L, 0x7FFF);
    spu_write(CD_VOL_R, 0x7FFF);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    auto play = [] {
        for (int16_t v = 1; v <= 6; ++v) {
            const int16_t cd[2] = {int16_t(1000 * v), int16_t(-300 * v)};
            spu_cd_audio_push(cd, 1);
        }
        frames(6);
    };
    play();
    const std::vector<uint32_t> want = pop_all();
    ASSERT_EQ(want.size(), 6u);
    for (int v = 1; v <= 6; ++v) {
        EXPECT_NEAR(int16_t(want[v - 1]), 1000 * v, 4 * v);
        EXPECT_NEAR(int16_t(want[v - 1] >> 16), -300 * v, 4 * v);
    }

    // The head at 16379: the six frames run over the end to index 0.
    frames(16373);
    spu_output_drop(16373);
    play();
    uint32_t one = 0;
    EXPECT_EQ(spu_output_pop(&one, -1), 0);
    EXPECT_EQ(spu_output_pop(&one, 0), 0);
    spu_output_drop(-5);
    spu_output_drop(0);
    EXPECT_EQ(spu_output_available(), 6);
    spu_output_drop(1);
    EXPECT_EQ(spu_output_pop(&one, 1), 1);
    EXPECT_EQ(one, want[1]);
    EXPECT_EQ(pop_all(), std::vector<uint32_t>(want.begin() + 2, want.end()));

    // A full ring: the six newest frames push out the six oldest.
    frames(16384);
    const uint64_t drops = spu_output_overflow_drops();
    play();
    EXPECT_EQ(spu_output_overflow_drops(), drops + 6);
    EXPECT_EQ(spu_output_available(), 16384);
    spu_output_drop(16378);
    EXPECT_EQ(pop_all(), want);
}

// A catch-up started from inside a rendered block (the overlay here) does
// nothing; the time it saw is rendered by the next catch-up.
TEST_F(SpuMixer, CatchUpIsNotReentered)
{
    static bool nested;
    nested = false;
    g_blocks.clear();
    spu_set_pcm_overlay([](const int16_t*, int32_t n) {
        g_blocks.push_back(n);
        if (nested) return;
        nested = true;
        psx_cycle_count += 5 * spu::CYCLES_PER_FRAME;
        spu_catch_up();
    });
    frames(3);
    EXPECT_EQ(g_blocks, (std::vector<int32_t>{3}));
    EXPECT_EQ(spu_output_available(), 3);
    spu_catch_up();
    EXPECT_EQ(g_blocks, (std::vector<int32_t>{3, 5}));
    EXPECT_EQ(spu_output_available(), 8);
}

TEST_F(SpuMixer, WhileTheGateIsShutTheSpuRunsButQueuesNothing)
{
    spu_set_output_gate([] { return 1; });
    spu_write(CTRL, ENABLE | 0x40);
    spu_write(IRQ_ADDR, 0x0800 / 8);  // the voice-1 capture buffer
    const int16_t cd[4] = {100, 200, 300, 400};
    spu_cd_audio_push(cd, 2);
    frames(300);
    EXPECT_EQ(spu_output_available(), 0);
    EXPECT_EQ(spu_render_frames(), 300u);
    EXPECT_EQ(spu_cd_audio_buffered(), 0u);
    EXPECT_EQ(irq9_count(), 1);
    EXPECT_EQ(spu::s.capture_pos, 600u);

    spu_set_output_gate([] { return 0; });  // open again
    frames(10);
    EXPECT_EQ(spu_output_available(), 10);
}

TEST_F(SpuMixer, DisabledSpuIsSilentKeepsCdAudioAndStillCaptures)
{
    // All four capture buffers (CD left, CD right, voice 1, voice 3) hold junk.
    for (uint32_t area = 0; area < 0x1000; area += 0x400) std::fill_n(spu::ram + area, 64, 0x55);
    const int16_t cd[2] = {1000, -1000};
    spu_cd_audio_push(cd, 1);
    // A loud voice keyed while the SPU is off stands still: no voice runs.
    std::string loud(32, char(0x77));
    loud[0] = loud[16] = 0, loud[1] = 0x04, loud[17] = 0x03;
    upload(0x2000, loud);
    spu_write(REG(0x1A2), 0xE000);
    spu_write(VOICE(1, 0x0), 0x3FFF);
    spu_write(VOICE(1, 0x4), 0x1000);
    spu_write(VOICE(1, 0x6), 0x2000 / 8);
    spu_write(VOICE(1, 0x8), 0x000F);
    spu_write(KON_LO, 1u << 1);
    frames(20);
    const std::vector<uint32_t> out = pop_all();
    ASSERT_EQ(out.size(), 20u);
    for (uint32_t f : out) EXPECT_EQ(f, 0u);
    EXPECT_EQ(spu_cd_audio_buffered(), 1u);
    EXPECT_EQ(spu::s.voices[1].cur_addr, 0x2000u);
    EXPECT_EQ(spu::s.voices[1].sample_idx, 28);
    EXPECT_EQ(spu::s.voices[1].env_level, 0u);
    for (uint32_t area = 0; area < 0x1000; area += 0x400) {
        for (uint32_t i = 0; i < 64; ++i) {
            EXPECT_EQ(spu::ram[area + i], i < 40 ? 0 : 0x55) << "capture writes zeros at " << area + i;
        }
    }
    EXPECT_EQ(spu::s.capture_pos, 40u);
}

// A block whose samples are all the given 4-bit value at shift 12 - k.
std::string flat_block(uint8_t header, uint8_t flags, uint8_t nibble)
{
    std::string b(16, char(nibble | nibble << 4));
    b[0] = char(header);
    b[1] = char(flags);
    return b;
}

void play_voice(int v, uint32_t address, uint16_t pitch)
{
    spu_write(CTRL, ENABLE);
    spu_write(VOICE(v, 0x4), pitch);
    spu_write(VOICE(v, 0x6), address / 8);
    spu_write(KON_LO, 1u << v);
}

// A voice that plays silence leaves the output, the peaks and the count of
// sounding frames at zero, in either render order.
TEST_F(SpuMixer, ASilentVoiceLeavesThePeaksAtZero)
{
    for (const bool frame_order : {false, true}) {
        spu::mixer_frame_order = frame_order;
        SetUp();
        const uint64_t sounding = spu_nonzero_frames();
        upload(0x1000, flat_block(0x00, 0x07, 0x0));
        spu_write(REG(0x1A2), 0xE000);  // the reverb area clear of the capture buffers
        spu_write(VOICE(0, 0x0), 0x3FFF);
        spu_write(VOICE(0, 0x8), 0x000F);
        spu_write(MAIN_L, 0x3FFF);
        spu_write(MAIN_R, 0x3FFF);
        play_voice(0, 0x1000, 0x1000);
        frames(100);
        EXPECT_EQ(spu_last_peak(), 0) << frame_order;
        EXPECT_EQ(spu_nonzero_frames(), sounding) << frame_order;
        for (uint32_t f : pop_all()) EXPECT_EQ(f, 0u);
    }
    spu::mixer_frame_order = false;
}

TEST_F(SpuMixer, PitchStepsAndItsCap)
{
    struct Case {
        uint16_t pitch;
        int32_t samples_per_frame;
    };
    for (const Case c : {Case{0x1000, 1}, Case{0x8000, 4}, Case{0x4000, 4}, Case{0x0800, 0}}) {
        SetUp();
        play_voice(0, 0x1000, c.pitch);
        frames(1);  // the block is decoded before the first sample
        const spu::Voice& v = spu::s.voices[0];
        const int32_t idx = v.sample_idx;
        frames(5);
        if (c.samples_per_frame) EXPECT_EQ(v.sample_idx - idx, 5 * c.samples_per_frame) << c.pitch;
        else EXPECT_EQ((v.sample_idx - idx) * 0x1000 + int32_t(v.pitch_counter), 5 * 0x800 + 0x800) << c.pitch;
    }
}

// A guest voice that is not playing still walks its samples while its pitch
// is nonzero (so its block reads set end flags and raise interrupts), and one
// left on a block's end walks onto the next block even at pitch 0.
TEST_F(SpuMixer, SilentVoicesWalkOnWhileTheyHaveAPitchOrStandOnABlocksEnd)
{
    struct Case {
        uint16_t pitch;
        int32_t sample_idx;
        uint32_t cur_addr;
        int32_t sample_after;
        uint32_t counter_after;
    };
    for (const Case c : {Case{1, 0, 0x1010, 0, 20}, Case{0, 28, 0x1020, 0, 0}, Case{0, 27, 0x1010, 27, 0},
                         Case{0x1000, 5, 0x1010, 25, 0}}) {
        SetUp();
        upload(0x1000, flat_block(0x00, 0x04, 0x1) + flat_block(0x00, 0x00, 0x1) + flat_block(0x00, 0x00, 0x1));
        spu_write(CTRL, ENABLE);
        spu_write(VOICE(2, 0x4), c.pitch);
        spu::Voice& v = spu::s.voices[2];
        v.cur_addr = 0x1010;
        v.sample_idx = c.sample_idx;
        frames(20);
        EXPECT_EQ(v.active, 0u);
        EXPECT_EQ(v.cur_addr, c.cur_addr) << c.pitch << " " << c.sample_idx;
        EXPECT_EQ(v.sample_idx, c.sample_after) << c.pitch << " " << c.sample_idx;
        EXPECT_EQ(v.pitch_counter, c.counter_after) << c.pitch << " " << c.sample_idx;
    }
}

// With the high-quality mix on, each frame leaves the shadow mix a record of
// every sounding voice as the frame found it: four samples of the current
// block around the play position (held inside the block at its edges), the
// fraction, the envelope level and both volumes; and the main volumes.
TEST_F(SpuMixer, TheShadowTapRecordsEachSoundingVoiceAsTheFrameFindsIt)
{
    auto nibble = [](int x) { return (x * 5 + 3) & 0xF; };
    auto sample = [&](int x) { return int16_t((nibble(x) < 8 ? nibble(x) : nibble(x) - 16) * 16); };
    std::string blk(16, '\0');
    blk[0] = 0x08;  // shift 8, no filter
    for (int i = 0; i < 14; ++i) blk[2 + i] = char(nibble(2 * i) | nibble(2 * i + 1) << 4);
    std::string second = blk;
    blk[1] = 0x04, second[1] = 0x03;
    upload(0x1000, blk + second);
    struct Slot {
        int k;
        uint16_t pitch, vol_l, vol_r;
    };
    // Voice 4's volumes sweep at two rates: the record takes each side's level after the frame's step.
    const Slot slots[] = {{1, 0x0C00, 0x1234, 0x0567}, {4, 0x1000, 0x8030, 0x8020}};
    for (const Slot& s : slots) {
        spu_write(VOICE(s.k, 0x0), s.vol_l);
        spu_write(VOICE(s.k, 0x2), s.vol_r);
        spu_write(VOICE(s.k, 0x8), 0x000F);
        play_voice(s.k, 0x1000, s.pitch);
    }
    spu_write(MAIN_L, 0x8020);  // the main volumes sweep at two rates: the record takes them before the frame's step
    spu_write(MAIN_R, 0x8030);
    spu_shadow_set_enabled(1);
    for (int j = 0; j < 80; ++j) {
        spu::Voice before[2];
        for (int i = 0; i < 2; ++i) before[i] = spu::s.voices[slots[i].k];
        const int16_t main_l = spu::s.main_env[0].level, main_r = spu::s.main_env[1].level;
        frames(1);
        ASSERT_EQ(spu_shadow_tap_count(), 1);
        const SpuShadowTapRecord& rec = spu::shadow_tap[0];
        EXPECT_EQ(rec.main_l, uint16_t(main_l >> 1)) << j;
        EXPECT_EQ(rec.main_r, uint16_t(main_r >> 1)) << j;
        EXPECT_EQ(rec.spu_enable, 1u);
        EXPECT_EQ(rec.voices[2].valid, 0) << "voice 2 is silent";
        for (int i = 0; i < 2; ++i) {
            const SpuShadowVoice& e = rec.voices[slots[i].k];
            const int at = before[i].sample_idx >= 28 ? before[i].sample_idx - 28 : before[i].sample_idx;
            const int16_t want[4] = {sample(std::max(at, 1) - 1), sample(at), sample(std::min(at, 26) + 1),
                                     sample(std::min(at, 25) + 2)};
            for (int n = 0; n < 4; ++n) EXPECT_EQ(e.samples[n], want[n]) << "frame " << j << " slot " << i << " at " << at;
            EXPECT_EQ(e.frac, float(before[i].pitch_counter) / 4096.0f) << j;
            EXPECT_EQ(e.env_level, before[i].env_level) << j;
            EXPECT_EQ(e.vol_l, i ? uint16_t(spu::s.voice_env[4][0].level >> 1) : slots[i].vol_l) << j;
            EXPECT_EQ(e.vol_r, i ? uint16_t(spu::s.voice_env[4][1].level >> 1) : slots[i].vol_r) << j;
            EXPECT_EQ(e.valid, 1) << j;
        }
    }
    EXPECT_GT(spu::s.main_env[0].level, 8 * spu::s.main_env[1].level);
    EXPECT_GT(spu::s.main_env[1].level, 0);
    EXPECT_GT(spu::s.voice_env[4][0].level, 0x100);
    EXPECT_GT(spu::s.voice_env[4][1].level, 8 * spu::s.voice_env[4][0].level);
    // Voice 1 stopped inside a block (at pitch 0, released fast): from then on
    // its capture buffer receives zeros.
    spu_write(VOICE(1, 0x4), 0);
    spu_write(KOFF_LO, 1u << 1);
    frames(64);
    EXPECT_EQ(spu_shadow_tap_count(), 64);
    EXPECT_EQ(spu::s.voices[1].active, 0u);
    for (uint32_t back = 2; back <= 64; back += 2) {
        const uint32_t a = 0x800 + ((spu::s.capture_pos - back) & 0x3FF);
        EXPECT_EQ(spu::ram[a] | spu::ram[a + 1] << 8, 0) << back;
    }
    // Off, a block leaves no records.
    spu_shadow_set_enabled(0);
    frames(5);
    EXPECT_EQ(spu_shadow_tap_count(), 0);
}

TEST_F(SpuMixer, PitchZeroVoiceHoldsItsPlace)
{
    upload(0x1000, flat_block(0x00, 0x00, 0x3));
    play_voice(0, 0x1000, 0);
    frames(50);
    EXPECT_EQ(spu::s.voices[0].sample_idx, 0);
    EXPECT_EQ(spu::s.voices[0].cur_addr, 0x1010u);
}

TEST_F(SpuMixer, HeaderAbove0x50DecodesWithShift12AndNoFilter)
{
    upload(0x1000, flat_block(0x5D, 0x00, 0x3));
    play_voice(0, 0x1000, 0x1000);
    frames(1);
    for (int i = 0; i < 28; ++i) EXPECT_EQ(spu::s.voices[0].samples()[i], 3) << i;
}

TEST_F(SpuMixer, LoopFlagsRepeatOrEndTheVoice)
{
    // Block 0 sets the loop start, block 1 ends with repeat: the voice loops to block 0.
    upload(0x1000, flat_block(0x00, 0x04, 0x1) + flat_block(0x00, 0x03, 0x1));
    play_voice(0, 0x1000, 0x1000);
    spu_write(VOICE(0, 0x8), 0x0000);
    frames(1);
    EXPECT_EQ(spu_read(VOICE(0, 0xE)), 0x1000u / 8);
    EXPECT_EQ(spu_read(REG(0x19C)) & 1, 0u);  // a block without an end flag leaves it clear
    frames(28);  // block 1 begins: its end flag shows at once
    EXPECT_EQ(spu_read(REG(0x19C)) & 1, 1u);
    EXPECT_EQ(spu::s.voices[0].cur_addr, 0x1020u);
    const uint64_t logged = spu_event_total();
    frames(28);  // block 1 finished: back to block 0
    EXPECT_EQ(spu::s.voices[0].cur_addr, 0x1010u);
    EXPECT_EQ(spu::s.voices[0].active, 1u);
    SpuEvent e{};
    ASSERT_EQ(spu_event_total(), logged + 1);
    spu_event_get(&e, 1);
    EXPECT_STREQ(spu_event_kind_name(e.kind), "END_LOOP");
    EXPECT_EQ(e.voice, 0);
    EXPECT_EQ(e.addr, 0x1000u);

    // An end without repeat stops the voice when the next block would start:
    // its level drops to zero at once, whatever the release rate.
    SetUp();
    upload(0x2000, flat_block(0x00, 0x00, 0x1) + flat_block(0x00, 0x01, 0x1));
    spu_write(VOICE(2, 0x8), 0x000F);  // the fastest attack, to the top
    spu_write(VOICE(2, 0xA), 0x1FDF);  // a sustain and a release that never move
    spu_write(VOICE(2, 0xE), 0x2000 / 8);
    play_voice(2, 0x2000, 0x1000);
    frames(29);
    EXPECT_EQ(spu_read(REG(0x19C)) & 4, 4u);
    EXPECT_NE(spu::s.voices[2].env_phase, spu::RELEASE);
    EXPECT_GT(spu::s.voices[2].env_level, 0u);
    const uint64_t before_end = spu_event_total();
    frames(28);
    EXPECT_EQ(spu::s.voices[2].env_phase, spu::RELEASE);
    EXPECT_EQ(spu::s.voices[2].env_level, 0u);
    EXPECT_EQ(spu::s.voices[2].active, 0u);
    ASSERT_EQ(spu_event_total(), before_end + 1);
    spu_event_get(&e, 1);
    EXPECT_STREQ(spu_event_kind_name(e.kind), "END_STOP");
    EXPECT_EQ(e.voice, 2);
    EXPECT_EQ(e.addr, 0x2000u);
    // Silent, the voice walks on at its pitch through the same end: no more events.
    frames(28 * 4);
    EXPECT_EQ(spu_event_total(), before_end + 1);
}

// Host voices reach their banks' block ends and loop starts as guest voices
// do, in either render order, but the guest's end flags and registers are the
// guest voices' own, whatever slot a host voice has.
TEST_F(SpuMixer, HostVoicesBlockEndsLeaveTheGuestEndFlags)
{
    const std::string data = flat_block(0x00, 0x04, 0x1) + flat_block(0x00, 0x03, 0x1);
    for (const bool frame_order : {false, true}) {
        spu::mixer_frame_order = frame_order;
        SetUp();
        ASSERT_EQ(spu_register_sample_bank(2, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size())),
                  1);
        spu_write(CTRL, ENABLE);
        const std::vector<uint16_t> guest_regs(std::begin(spu::s.regs), std::end(spu::s.regs));
        const uint16_t regs[8] = {0x2000, 0x2000, 0x1000, 0, 0x000F, 0x1FDF, 0, 0};
        for (uint32_t host : {0u, 7u, 8u, 13u, 23u}) ASSERT_EQ(spu_private_voice_play(host, 2, regs, 0), 1) << host;
        frames(28 * 5);
        EXPECT_EQ(spu_private_voice_active(), 1u | 1u << 7 | 1u << 8 | 1u << 13 | 1u << 23);
        EXPECT_EQ(spu_read(REG(0x19C)), 0u);
        EXPECT_EQ(spu_read(REG(0x19E)), 0u);
        EXPECT_EQ(spu::s.endx_latch, 0u) << frame_order;
        for (size_t i = 0; i < guest_regs.size(); ++i) {
            if (i != spu::reg::STATUS) {
                EXPECT_EQ(spu::s.regs[i], guest_regs[i]) << "register " << std::hex << 0x1C00 + 2 * i;
            }
        }
    }
    spu::mixer_frame_order = false;
}

TEST_F(SpuMixer, BlockAddressPastTheLastBlockReadsFromZero)
{
    struct Case {
        uint32_t address, next;
        int16_t sample;
    };
    // The last whole block is read where it is; one starting past it reads block 0.
    for (const Case c : {Case{0x7FFF8, 0x10, 0x5000}, Case{0x7FFF0, 0x0, 0x3000}}) {
        SetUp();
        upload(0x0000, flat_block(0x00, 0x00, 0x5));  // capture writes only after the first frame's decode
        upload(0x7FFF0, flat_block(0x00, 0x00, 0x3));
        spu::s.regs[0x1AA / 2] = ENABLE;
        spu::Voice& v = spu::s.voices[0];
        v.active = 1;
        v.sample_idx = 28;
        v.cur_addr = c.address;
        spu_write(VOICE(0, 0x4), 0x1000);
        frames(1);
        EXPECT_EQ(v.cur_addr, c.next) << c.address;
        EXPECT_EQ(v.samples()[0], c.sample) << c.address;
    }
}

// A capture write raises the interrupt at its address while a voice plays
// and the reverb area lies clear of the capture buffers (the block's voices
// are then mixed slot by slot and its frames finished in one pass).
TEST_F(SpuMixer, ACaptureWriteRaisesTheInterruptWhileAVoicePlays)
{
    upload(0x1000, flat_block(0x00, 0x04, 0x1) + flat_block(0x00, 0x03, 0x1));  // a loop clear of the buffers
    spu_write(REG(0x1A2), 0xE000);
    spu_write(IRQ_ADDR, (0x0800 + 0x20) / 8);  // voice 1's capture of frame 16
    play_voice(0, 0x1000, 0x1000);
    spu_write(CTRL, ENABLE | 0x40);
    frames(16);
    EXPECT_EQ(irq9_count(), 0);
    frames(1);
    EXPECT_EQ(irq9_count(), 1);
    // Voices 1 and 3 are silent: their capture buffers receive zeros.
    for (uint32_t a = 0x800; a < 0x1000; ++a) {
        if (a % 0x400 < 34) {
            EXPECT_EQ(spu::ram[a], 0) << std::hex << a;
        }
    }
}

// A voice reading a block raises the interrupt when the interrupt address
// lies in that block's 16 bytes, and not for the block after it.
TEST_F(SpuMixer, AVoicesBlockReadRaisesTheInterruptForItsOwnBytes)
{
    struct Case {
        uint32_t irq_address;
        int by_frame_1, by_frame_29;
    };
    for (const Case c : {Case{0x1000, 1, 1}, Case{0x1008, 1, 1}, Case{0x1010, 0, 1}, Case{0x0FF8, 0, 0}}) {
        SetUp();
        upload(0x1000, flat_block(0x00, 0x00, 0x1) + flat_block(0x00, 0x00, 0x1) + flat_block(0x00, 0x00, 0x1));
        spu_write(IRQ_ADDR, c.irq_address / 8);
        play_voice(0, 0x1000, 0x1000);
        spu_write(CTRL, ENABLE | 0x40);
        frames(1);
        EXPECT_EQ(irq9_count(), c.by_frame_1) << c.irq_address;
        frames(28);
        EXPECT_EQ(irq9_count(), c.by_frame_29) << c.irq_address;
    }
}

TEST_F(SpuMixer, VoiceZeroIsNeverPitchModulated)
{
    upload(0x1000, flat_block(0x00, 0x00, 0x7));
    spu_write(REG(0x190), 0x0001);
    play_voice(0, 0x1000, 0x1000);
    frames(6);
    EXPECT_EQ(spu::s.voices[0].sample_idx, 6);
    EXPECT_EQ(spu::s.voices[0].pitch_counter, 0u);
}

TEST_F(SpuMixer, PitchModulationScalesTheNextVoiceByThePreviousOutput)
{
    // Voice 1 (whose output the capture buffer at 0x800 records) modulates voice 2.
    upload(0x1000, flat_block(0x00, 0x00, 0x4));
    spu_write(REG(0x190), 0x0004);
    spu_write(VOICE(1, 0x8), 0x0000);
    play_voice(1, 0x1000, 0x1000);
    play_voice(2, 0x1000, 0x1000);
    frames(6);
    int32_t expected = 0, nonzero = 0;
    for (int j = 0; j < 6; ++j) {
        const int32_t out1 = int16_t(spu::ram[0x800 + 2 * j] | spu::ram[0x801 + 2 * j] << 8);
        nonzero += out1 != 0;
        expected += std::min<int32_t>(uint16_t((0x1000 * (out1 + 0x8000)) >> 15), 0x4000);
    }
    EXPECT_GT(nonzero, 3);
    const spu::Voice& v = spu::s.voices[2];
    EXPECT_EQ(v.sample_idx * 0x1000 + int32_t(v.pitch_counter), expected);
    EXPECT_NE(expected, 6 * 0x1000);
}

TEST_F(SpuMixer, SilentVoicesSweepOnAndModulateNothing)
{
    // Voices 1 and 3 play the same block; 0 and 2 are never keyed and have no
    // pitch, so nothing walks them. All four sweep their volumes alike, and
    // voice 3 asks to follow voice 2's output. In either render order.
    for (const bool frame_order : {false, true}) {
        spu::mixer_frame_order = frame_order;
        SetUp();
        upload(0x1000, flat_block(0x00, 0x00, 0x4));
        spu_write(CTRL, ENABLE);
        for (int v = 0; v < 4; ++v) {
            spu_write(VOICE(v, 0x0), 0x8020);  // rising linear sweeps at two rates
            spu_write(VOICE(v, 0x2), 0x8028);
        }
        for (int v : {1, 3}) {
            spu_write(VOICE(v, 0x4), 0x0800);
            spu_write(VOICE(v, 0x6), 0x1000 / 8);
        }
        spu_write(REG(0x190), 0x0008);
        spu_write(KON_LO, 0x000A);
        constexpr int kFrames = 40;
        frames(kFrames);
        for (int side = 0; side < 2; ++side) {
            const uint32_t silent = spu_read(REG(0x200 + 2 * side)), live = spu_read(REG(0x204 + 2 * side));
            EXPECT_EQ(silent, live) << "a silent voice's sweep keeps pace, side " << side;
            EXPECT_GT(silent, 100u) << side;
        }
        // Voice 2 is silent, so voice 3 steps at its own pitch, not at voice 1's output.
        const spu::Voice& v3 = spu::s.voices[3];
        EXPECT_EQ(v3.sample_idx * 0x1000 + int32_t(v3.pitch_counter), kFrames * 0x0800);
        // The voice-3 capture buffer records voice 3, the twin of voice 1's.
        int nonzero = 0;
        for (int i = 0; i < 2 * kFrames; ++i) {
            EXPECT_EQ(spu::ram[0xC00 + i], spu::ram[0x800 + i]) << i;
            nonzero += spu::ram[0xC00 + i] != 0;
        }
        EXPECT_GT(nonzero, kFrames / 2);
        // Voice 3 falls silent (its release done, no pitch) while voice 1 plays on:
        // its capture buffer receives zeros, not what it held a block before.
        spu::s.voices[3].active = 0;
        spu_write(VOICE(3, 0x4), 0);
        frames(kFrames);
        for (int i = 2 * kFrames; i < 4 * kFrames; ++i) {
            EXPECT_EQ(spu::ram[0xC00 + i], 0) << i;
        }
    }
    spu::mixer_frame_order = false;
}

// With no voice to run (none active, no guest voice with a pitch or on a
// block's end), the voices and their volume sweeps stand still; a host voice
// that played and stopped, its pitch still set, does not make them run.
TEST_F(SpuMixer, WithoutVoicesToRunIdleVolumeSweepsStandStill)
{
    spu_write(CTRL, ENABLE);
    spu_write(VOICE(5, 0x0), 0x8020);
    frames(50);
    EXPECT_EQ(spu::s.voice_env[5][0].level, 0);

    const std::string data = flat_block(0x00, 0x04, 0x1) + flat_block(0x00, 0x01, 0x1);
    ASSERT_EQ(spu_register_sample_bank(2, reinterpret_cast<const uint8_t*>(data.data()), uint32_t(data.size())), 1);
    const uint16_t regs[8] = {0x2000, 0x2000, 0x1000, 0, 0x000F, 0x1FDF, 0, 0};
    ASSERT_EQ(spu_private_voice_play(0, 2, regs, 0), 1);
    frames(100);
    ASSERT_EQ(spu_private_voice_active(), 0u);
    const int16_t swept = spu::s.voice_env[5][0].level;
    EXPECT_GT(swept, 0) << "the sweep ran while the host voice played";
    frames(50);
    EXPECT_EQ(spu::s.voice_env[5][0].level, swept);
}

TEST_F(SpuMixer, NoiseGeneratorClocksAtTheControlRegistersStepAndPeriod)
{
    // The generator as documented: the timer drops by 4 + step each frame, and
    // each time it goes below zero the register shifts in its inverted parity
    // and the timer gains 0x20000 >> shift (twice if still below zero). Halfway
    // the clock may change: the timer carries over.
    struct Case {
        uint16_t shift, step;
        bool noise_voice;  // a voice playing noise makes the block run slot by slot
        uint16_t then_shift, then_step;
    };
    const Case cases[] = {{15, 0, false, 15, 0}, {15, 3, false, 15, 3}, {13, 1, false, 13, 1},
                          {10, 2, true, 10, 2},  {12, 3, true, 12, 3},  {14, 0, true, 14, 0},
                          // The fastest clock needs the second gain; a slow one follows.
                          {15, 3, false, 10, 0}, {15, 2, true, 9, 1}};
    constexpr int kFrames = 3000;
    for (const Case& c : cases) {
        SetUp();
        uint16_t lfsr = 0;
        int32_t timer = 0;
        int shifts = 0;
        for (int j = 0; j < kFrames; ++j) {
            const bool later = j >= kFrames / 2;
            timer -= 4 + (later ? c.then_step : c.step);
            if (timer >= 0) continue;
            const uint16_t parity = ((lfsr >> 15) ^ (lfsr >> 12) ^ (lfsr >> 11) ^ (lfsr >> 10) ^ 1) & 1;
            lfsr = uint16_t(lfsr << 1 | parity);
            ++shifts;
            const int32_t period = 0x20000 >> (later ? c.then_shift : c.shift);
            timer += period;
            if (timer < 0) timer += period;
        }
        spu_write(CTRL, ENABLE | c.shift << 10 | c.step << 8);
        if (c.noise_voice) {
            spu_write(REG(0x194), 0x0001);
            spu_write(VOICE(0, 0x0), 0x3000);
            spu_write(VOICE(0, 0x4), 0x1000);
            spu_write(VOICE(0, 0x6), 0x1000 / 8);  // clear of the capture buffers
            spu_write(KON_LO, 1);
        }
        for (int i = 0; i < kFrames / 100; ++i) {
            if (i == kFrames / 200) spu_write(CTRL, ENABLE | c.then_shift << 10 | c.then_step << 8);
            frames(100);  // the clock runs on across blocks
        }
        EXPECT_EQ(spu::s.noise_lfsr, lfsr) << "shift " << c.shift << " step " << c.step << ", then shift "
                                           << c.then_shift << " step " << c.then_step << ", " << shifts << " shifts";
        EXPECT_GT(shifts, 10);
    }
}

TEST_F(SpuMixer, GaussianTableRows)
{
    for (int i = 0; i < 16; ++i) EXPECT_EQ(spu_gauss_table[i], -1) << i;
    for (int i = 16; i <= 18; ++i) EXPECT_EQ(spu_gauss_table[i], 0) << i;
    EXPECT_EQ(spu_gauss_table[250], 4495);
    EXPECT_EQ(spu_gauss_table[255], 4807);
    EXPECT_EQ(spu_gauss_table[256], 4871);
    EXPECT_EQ(spu_gauss_table[511], 22963);
    // The four weights of any position add up to nearly unity gain.
    for (int g = 0; g < 256; ++g) {
        const int sum = spu_gauss_table[0xFF - g] + spu_gauss_table[0x1FF - g] + spu_gauss_table[0x100 + g] +
                        spu_gauss_table[g];
        EXPECT_NEAR(sum, 32640, 1) << g;
    }
}

TEST_F(SpuMixer, NoiseVoicePlaysTheGenerator)
{
    spu_write(CTRL, ENABLE | (0xF << 10) | (3 << 8));  // fastest noise clock
    spu_write(REG(0x194), 0x0001);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(VOICE(0, 0x0), 0x3FFF);
    spu_write(VOICE(0, 0x8), 0x0000);
    spu_write(VOICE(0, 0xA), 0x0000);  // sustain rises to full
    spu_write(KON_LO, 1);
    frames(64);
    const std::vector<uint32_t> out = pop_all();
    int changes = 0;
    for (size_t i = 1; i < out.size(); ++i) changes += left(out[i]) != left(out[i - 1]);
    EXPECT_GT(changes, 40);
    EXPECT_NE(spu::s.noise_lfsr, 0);
}

}  // namespace
}  // namespace spu_test
