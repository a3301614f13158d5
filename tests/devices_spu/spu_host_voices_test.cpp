// Sample banks and host voices: registration rules, the epoch, bank-bound
// guest voices, and host voices sounding through the mixer.
#include <algorithm>
#include <set>

#include "runtime/bus/frame_counter.h"
#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu_debug.h"
#include "runtime/devices/spu/spu_host_voices.h"
#include "runtime/devices/spu/spu_reference.h"
#include "runtime/devices/spu/spu_shadow.h"
#include "tests/devices_spu/spu_fixture.h"

namespace spu_test {
namespace {

using SpuHostVoices = SpuTest;

std::vector<uint8_t> blocks(size_t n, uint8_t seed)
{
    std::vector<uint8_t> b(16 * n);
    for (size_t i = 0; i < b.size(); ++i) b[i] = uint8_t(seed + 13 * i);
    for (size_t k = 0; k < n; ++k) b[16 * k] = 0x13, b[16 * k + 1] = k + 1 == n ? 0x03 : 0x00;
    b[1] = 0x04;
    return b;
}

TEST_F(SpuHostVoices, BanksRefuseBadDataAndKeepTheirFirstContents)
{
    const std::vector<uint8_t> data = blocks(256, 1), other = blocks(256, 2), huge(524304);
    EXPECT_EQ(spu_register_sample_bank(3, data.data(), 17), 0);
    EXPECT_EQ(spu_register_sample_bank(3, data.data(), 0), 0);
    EXPECT_EQ(spu_register_sample_bank(3, huge.data(), uint32_t(huge.size())), 0);
    EXPECT_EQ(spu_register_sample_bank(0, data.data(), 4096), 0);
    EXPECT_EQ(spu_register_sample_bank(32, data.data(), 4096), 0);
    EXPECT_EQ(spu_register_sample_bank(3, nullptr, 4096), 0);
    EXPECT_EQ(spu_register_sample_bank(3, data.data(), 4096), 1);
    EXPECT_EQ(spu_register_sample_bank(3, data.data(), 4096), 1);
    EXPECT_EQ(spu_register_sample_bank(3, other.data(), 4096), 0);
    EXPECT_EQ(spu_register_sample_bank(3, data.data(), 4080), 0);
    EXPECT_EQ(spu_register_sample_bank(3, data.data(), 4096), 1);  // the first data stayed

    const uint16_t regs[8] = {0x2000, 0xC07F, 0x1000, 0, 0x00FF, 0, 0, 0};
    EXPECT_EQ(spu_private_voice_play(24, 3, regs, 0), 0);
    EXPECT_EQ(spu_private_voice_play(0, 5, regs, 0), 0);  // empty bank
    EXPECT_EQ(spu_private_voice_play(0, 3, regs, 4), 0);
    EXPECT_EQ(spu_private_voice_play(0, 3, nullptr, 0), 0);
    EXPECT_EQ(spu_private_voice_active(), 0u);

    const uint32_t epoch = spu_sample_bank_epoch();
    spu_init();
    EXPECT_NE(spu_sample_bank_epoch(), epoch);
    EXPECT_EQ(spu_private_voice_play(0, 3, regs, 0), 0);
    EXPECT_EQ(spu_register_sample_bank(3, other.data(), 4096), 1);
    EXPECT_EQ(spu_private_voice_play(0, 3, regs, 0), 1);
}

TEST_F(SpuHostVoices, HostVoicesPlayThroughTheMixerAndStop)
{
    std::vector<uint8_t> data = blocks(4, 9);
    data[1] = 0x00, data[16 + 1] = 0x04;  // the loop starts at the second block
    ASSERT_EQ(spu_register_sample_bank(2, data.data(), uint32_t(data.size())), 1);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    spu_write(CTRL, ENABLE);
    const uint16_t regs[8] = {0x2000, 0xC07F, 0x1000, 0, 0x00FF, 0x0000, 0, 0};
    const uint64_t events = spu_event_total();
    ASSERT_EQ(spu_private_voice_play(0, 2, regs, 0), 1);
    EXPECT_EQ(spu::s.voice_env[24][0].level, 0x4000);  // fixed volume: at once
    EXPECT_EQ(spu::s.voice_env[24][1].level, 0);        // a sweep: left to the sweep
    EXPECT_EQ(spu_private_voice_active(), 1u);
    SpuGlobalState g;
    spu_get_global_state(&g);
    EXPECT_EQ(g.active_mask, 0u) << "host voices stay out of the guest's record";
    EXPECT_EQ(g.sweep_r_mask, 0u);
    SpuVoiceState hv;
    std::memset(&hv, 0xAB, sizeof hv);
    spu_get_voice_state(24, &hv);
    EXPECT_EQ(hv.active | hv.pitch | hv.vol_l, 0u) << "and out of the voice records";
    SpuEvent e;
    ASSERT_EQ(spu_event_total(), events + 1);
    spu_event_get(&e, 1);
    EXPECT_EQ(e.kind, 1);
    EXPECT_EQ(e.voice, 24);
    EXPECT_EQ(e.pitch, 0x1000);
    const std::vector<uint16_t> guest_regs(std::begin(spu::s.regs), std::end(spu::s.regs));
    spu_output_flush();
    frames(50);
    const std::vector<uint32_t> first = pop_all();
    frames(350);
    EXPECT_GT(spu_peak(), 0);
    // The bank's loop start, reached again at every repeat, is the host voice's
    // own: no guest register takes it.
    for (size_t i = 0; i < guest_regs.size(); ++i) {
        if (i != spu::reg::STATUS) {
            EXPECT_EQ(spu::s.regs[i], guest_regs[i]) << "register " << std::hex << 0x1C00 + 2 * i;
        }
    }

    const uint64_t playing = spu_event_total();
    spu_private_voice_stop(0x000002);  // idle host voice 1: nothing logged
    EXPECT_EQ(spu_event_total(), playing);
    EXPECT_EQ(spu_private_voice_volume(24, 0, 0), 0);
    spu_private_voice_stop(0x000001);
    EXPECT_EQ(spu_event_total(), playing + 1);
    frames(2000);
    EXPECT_EQ(spu_private_voice_active(), 0u);

    // Played again, the voice starts afresh: the same left channel as the first time.
    spu_output_flush();
    ASSERT_EQ(spu_private_voice_play(0, 2, regs, 0), 1);
    frames(50);
    const std::vector<uint32_t> again = pop_all();
    ASSERT_EQ(again.size(), first.size());
    for (size_t i = 0; i < first.size(); ++i) EXPECT_EQ(left(again[i]), left(first[i])) << i;
}

// A host voice's mode: bit 0 plays the noise generator in place of its
// samples, bit 1 feeds the reverb. Host voice 1 plays silent samples with
// mode bit 0, host voice 2 loud ones with mode bit 1.
TEST_F(SpuHostVoices, ModesTakeTheNoiseAndFeedTheReverb)
{
    std::vector<uint8_t> silent(64, 0);
    silent[1] = 0x04, silent[49] = 0x03;
    const std::vector<uint8_t> loud = blocks(4, 9);
    const uint16_t regs[8] = {0x3FFF, 0x3FFF, 0x1000, 0, 0x000F, 0, 0, 0};
    auto play = [&](uint32_t mode, bool with_silent, bool with_loud = true, uint32_t silent_voice = 1) {
        SetUp();
        EXPECT_EQ(spu_register_sample_bank(2, silent.data(), uint32_t(silent.size())), 1);
        EXPECT_EQ(spu_register_sample_bank(3, loud.data(), uint32_t(loud.size())), 1);
        spu_write(REG(0x1A2), 0xC000);
        for (uint32_t off = 0x1C0; off <= 0x1FA; off += 2) spu_write(REG(off), uint16_t(0x10 + off));  // taps apart
        spu_write(REG(0x1C4), 0x7FFF);
        spu_write(REG(0x1FC), 0x7FFF);
        spu_write(REG(0x1FE), 0x7FFF);  // the reverb's output volumes stay 0: it is not heard
        spu_write(MAIN_L, 0x3FFF);
        spu_write(MAIN_R, 0x3FFF);
        spu_write(CTRL, ENABLE | 0x4000 | 0x3F00 | 0x80);  // the fastest noise clock, reverb writes on
        if (with_silent) {
            EXPECT_EQ(spu_private_voice_play(silent_voice, 2, regs, mode & 1), 1);
        }
        if (with_loud) {
            EXPECT_EQ(spu_private_voice_play(2, 3, regs, mode & 2), 1);
        }
        frames(200);
        return pop_all();
    };
    const std::vector<uint32_t> loud_alone = play(0, false);
    for (const uint32_t mode : {0u, 1u, 2u}) {
        const std::vector<uint32_t> out = play(mode, true);
        EXPECT_EQ(out == loud_alone, mode != 1) << mode;
        EXPECT_EQ(std::any_of(spu::ram + 0x60000, spu::ram + spu::RAM_BYTES, [](uint8_t b) { return b != 0; }), mode == 2)
            << mode;
    }
    for (const uint32_t voice : {0u, 1u}) {  // the noise alone, from host voices 0 and 1
        const std::vector<uint32_t> noise = play(1, true, false, voice);
        EXPECT_TRUE(std::any_of(noise.begin(), noise.end(), [](uint32_t f) { return f != 0; })) << voice;
    }
}

TEST_F(SpuHostVoices, ABoundGuestVoicePlaysTheBankOnce)
{
    const std::vector<uint8_t> data = blocks(2, 5);
    ASSERT_EQ(spu_register_sample_bank(2, data.data(), uint32_t(data.size())), 1);
    EXPECT_EQ(spu_bind_next_voice_bank(5, 9), 0);
    EXPECT_EQ(spu_bind_next_voice_bank(24, 2), 0);
    ASSERT_EQ(spu_bind_next_voice_bank(5, 2), 1);
    spu_write(VOICE(5, 0x4), 0x1000);
    spu_write(KON_LO, 1u << 5);
    EXPECT_EQ(spu::s.voices[5].bank, 2u);
    spu_write(KON_LO, 1u << 5);
    EXPECT_EQ(spu::s.voices[5].bank, 0u);
}

// A host voice sounds as a guest voice would with the same registers and
// data: from its start address, through its repeat address, at its volumes,
// and after a volume change as if it had started with the new volumes.
TEST_F(SpuHostVoices, AHostVoiceSoundsAsTheSameGuestVoiceWould)
{
    std::vector<uint8_t> data = blocks(4, 9);
    data[1] = 0x00;  // no loop start: the repeat comes from the register
    std::vector<uint8_t> bank(16 + data.size(), 0x55);  // one block ahead of the voice's data
    bank[0] = 0x13, bank[1] = 0x00;
    std::copy(data.begin(), data.end(), bank.begin() + 16);
    auto mixer_on = [] {
        spu_write(MAIN_L, 0x3FFF);
        spu_write(MAIN_R, 0x3FFF);
        spu_write(CTRL, ENABLE);
    };
    const uint16_t regs[8] = {0x1800, 0x0C00, 0x2000, 2, 0x00FF, 0x0000, 0, 4};

    mixer_on();
    upload(0x1000, std::string(data.begin(), data.end()));
    const uint16_t guest[8] = {regs[0], regs[1], regs[2], 0x1000 / 8, regs[4], regs[5], 0, 0x1000 / 8 + 2};
    for (uint32_t i = 0; i < 8; ++i)
        if (i != spu::voice_reg::ENV) spu_write(VOICE(0, 2 * i), guest[i]);
    spu_write(KON_LO, 1);
    frames(300);
    const std::vector<uint32_t> as_guest = pop_all();
    ASSERT_TRUE(std::any_of(as_guest.begin(), as_guest.end(), [](uint32_t f) { return f != 0; }));

    SetUp();
    mixer_on();
    ASSERT_EQ(spu_register_sample_bank(4, bank.data(), uint32_t(bank.size())), 1);
    ASSERT_EQ(spu_private_voice_play(2, 4, regs, 0), 1);
    frames(300);
    EXPECT_EQ(pop_all(), as_guest);

    // Started loud, then set to the same volumes: the same sound.
    SetUp();
    mixer_on();
    ASSERT_EQ(spu_register_sample_bank(4, bank.data(), uint32_t(bank.size())), 1);
    uint16_t loud[8];
    std::copy(std::begin(regs), std::end(regs), loud);
    loud[0] = loud[1] = 0x3FFF;
    ASSERT_EQ(spu_private_voice_play(2, 4, loud, 0), 1);
    spu::s.voice_env[27][0] = spu::SweepEnv{};
    spu::s.voice_env[27][0].level = 1234;
    spu::s.voice_env[27][0].counter = 5;
    EXPECT_EQ(spu_private_voice_volume(2, regs[0], regs[1]), 1);
    EXPECT_EQ(spu::s.voice_env[27][0].level, 1234) << "the next voice's envelope is its own";
    EXPECT_EQ(spu::s.voice_env[27][0].counter, 5);
    frames(300);
    EXPECT_EQ(pop_all(), as_guest);

    // A sweep set on a playing voice starts its step count afresh, from the level it holds.
    ASSERT_EQ(spu_private_voice_volume(2, 0x8000 | 0x7F, 0x8000 | 0x7F), 1);
    frames(3);
    spu::s.voice_env[26][0].counter = spu::s.voice_env[26][1].counter = 7;
    const int16_t held = spu::s.voice_env[26][0].level;
    ASSERT_EQ(spu_private_voice_volume(2, 0x8000 | 0x60, 0x8000 | 0x60), 1);
    EXPECT_EQ(spu::s.voice_env[26][0].counter, 0);
    EXPECT_EQ(spu::s.voice_env[26][1].counter, 0);
    EXPECT_EQ(spu::s.voice_env[26][0].level, held);

    // Stopping it: its own key-off event, its release counted from 0, and the active mask.
    EXPECT_EQ(spu_private_voice_active(), 1u << 2);
    spu::s.voices[26].env_counter = 9;
    const uint64_t events = spu_event_total();
    spu_private_voice_stop(1u << 2);
    ASSERT_EQ(spu_event_total(), events + 1);
    SpuEvent e;
    spu_event_get(&e, 1);
    EXPECT_STREQ(spu_event_kind_name(e.kind), "KEYOFF");
    EXPECT_EQ(e.voice, 26);
    EXPECT_EQ(spu::s.voices[26].env_phase, spu::RELEASE);
    EXPECT_EQ(spu::s.voices[26].env_counter, 0u);
}

// A voice that walks past its bank's data plays the silent end block; the
// stop and the active mask touch the 24 host voices only.
TEST_F(SpuHostVoices, BankEdgesAndTheHostVoicesOwnRange)
{
    const std::vector<uint8_t> two = blocks(2, 3);
    EXPECT_EQ(spu_bind_next_voice_bank(5, 1), 0) << "bank 1 holds nothing yet";
    EXPECT_EQ(spu_bind_next_voice_bank(5, 0), 1) << "sound RAM";
    ASSERT_EQ(spu_register_sample_bank(1, two.data(), uint32_t(two.size())), 1);
    EXPECT_EQ(spu_bind_next_voice_bank(5, 1), 1);
    std::vector<uint8_t> whole(spu::RAM_BYTES, 0);
    whole[1] = 0x03;
    EXPECT_EQ(spu_register_sample_bank(31, whole.data(), uint32_t(whole.size())), 1) << "a bank as large as sound RAM";

    const uint16_t past_end[8] = {0x3FFF, 0x3FFF, 0x1000, 8, 0x00FF, 0, 0, 8};
    EXPECT_EQ(spu_private_voice_play(0, 32, past_end, 0), 0);
    EXPECT_EQ(spu_private_voice_play(0, 0, past_end, 0), 0);
    EXPECT_EQ(spu_private_voice_play(1, 1, past_end, 3), 1) << "noise and reverb together";
    spu_private_voice_stop(~0u);
    SetUp();
    ASSERT_EQ(spu_register_sample_bank(1, two.data(), uint32_t(two.size())), 1);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    spu_write(CTRL, ENABLE);
    ASSERT_EQ(spu_private_voice_play(0, 1, past_end, 0), 1);
    frames(100);
    const std::vector<uint32_t> out = pop_all();
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](uint32_t f) { return f == 0; }));

    // With no host voice playing and the envelopes beside the voices holding
    // values, a stop of every bit and the active mask leave them alone.
    SetUp();
    spu_write(KON_LO, 1u << 1);  // guest voice 1 plays
    std::memset(spu::s.voice_env, 0x11, sizeof spu::s.voice_env);
    std::vector<uint8_t> before(sizeof spu::s.voice_env);
    std::memcpy(before.data(), spu::s.voice_env, before.size());
    spu_private_voice_stop(~0u);
    EXPECT_EQ(spu_private_voice_active(), 0u);
    EXPECT_EQ(std::memcmp(before.data(), spu::s.voice_env, before.size()), 0);
}

using SpuEventLog = SpuTest;

TEST_F(SpuEventLog, TheRingKeepsTheNewestEvents)
{
    spu_write(VOICE(0, 0x0), 0x0123);
    spu_write(VOICE(0, 0x2), 0x0456);
    spu_write(VOICE(0, 0x4), 0x0ABC);
    spu_write(VOICE(0, 0x6), 0x0200);
    spu_write(VOICE(0, 0x8), 0x8F11);
    spu_write(VOICE(0, 0xA), 0x1F22);
    spu_write(VOICE(4, 0x4), 0x0DEF);  // the slot the interrupt's event lands in below held voice 4
    for (uint32_t i = 0; i < 65536; ++i) spu_write(KON_LO, 0xFFFF);  // 1,048,576 key ons
    spu_write(KON_LO, 0x000F);                                        // four more
    EXPECT_EQ(spu_event_total(), 1048580u);
    std::vector<SpuEvent> got(1048576);
    EXPECT_EQ(spu_event_get(got.data(), 2000000), 1048576u);
    EXPECT_EQ(got.front().seq, 4u);
    EXPECT_EQ(got.back().seq, 1048579u);
    EXPECT_EQ(got.back().voice, 3);
    EXPECT_EQ(got.front().voice, 4);
    EXPECT_EQ(got[1048572].addr, 0x1000u);
    EXPECT_EQ(got[1048572].pitch, 0x0ABC);
    EXPECT_EQ(got[1048572].adsr_lo, 0x8F11);
    EXPECT_EQ(got[1048572].adsr_hi, 0x1F22);
    EXPECT_EQ(got[1048572].vol_l, 0x0123);
    EXPECT_EQ(got[1048572].vol_r, 0x0456);
    EXPECT_STREQ(spu_event_kind_name(got[0].kind), "KEYON");
    EXPECT_EQ(spu_event_get(nullptr, 5), 0u);

    // An interrupt's event, written over an old key on, carries none of its
    // voice fields; it records the host frame.
    s_frame_count = 77;
    spu_write(IRQ_ADDR, 0x0800 / 8);  // the voice-1 capture buffer
    spu_write(CTRL, ENABLE | 0x40);
    frames(300);
    ASSERT_EQ(spu_event_total(), 1048581u);
    SpuEvent irq{};
    ASSERT_EQ(spu_event_get(&irq, 1), 1u);
    EXPECT_EQ(irq.seq, 1048580u);
    EXPECT_EQ(irq.frame, 77u);
    EXPECT_STREQ(spu_event_kind_name(irq.kind), "IRQ");
    EXPECT_STREQ(spu_event_kind_name(6), "?");
    EXPECT_EQ(irq.voice, 0xFF);
    EXPECT_EQ(irq.addr, 0x800u);
    EXPECT_EQ(irq.pitch | irq.adsr_lo | irq.adsr_hi | irq.vol_l | irq.vol_r, 0);
    SpuGlobalState g;
    spu_get_global_state(&g);
    EXPECT_EQ(g.irq_flag, 1u);
    s_frame_count = 0;
    spu_event_reset();
    EXPECT_EQ(spu_event_total(), 0u);
    EXPECT_EQ(spu_event_get(got.data(), 10), 0u);
}

// A read of fewer events than are logged fills only the slots it asked for;
// the debug record's mixer and CD-input counters are the ones the mixer keeps.
TEST_F(SpuEventLog, AShortReadAndTheDebugRecordsCounters)
{
    spu_write(KON_LO, 0x0007);
    ASSERT_EQ(spu_event_total(), 3u);
    SpuEvent got[3];
    std::memset(got, 0xAB, sizeof got);
    const SpuEvent untouched = got[2];
    ASSERT_EQ(spu_event_get(got, 2), 2u);
    EXPECT_EQ(got[0].voice, 1);
    EXPECT_EQ(got[1].voice, 2);
    EXPECT_EQ(std::memcmp(&got[2], &untouched, sizeof untouched), 0) << "the slot past the request";

    spu_write(CTRL, ENABLE | 0x1);
    spu_write(CD_VOL_L, 0x4000);
    spu_write(CD_VOL_R, 0x4000);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    const int16_t cd[4] = {3000, -2000, 1200, 800};
    spu_cd_audio_push(cd, 2);
    frames(5);  // two frames of CD audio, then three the ring cannot give
    std::vector<int16_t> many(size_t(spu::CD_RING_FRAMES + 7) * 2, 50);
    spu_cd_audio_push(many.data(), int32_t(spu::CD_RING_FRAMES + 7));
    SpuDebugInfo d;
    spu_debug_info(&d);
    ASSERT_GT(spu_nonzero_frames(), 0u);
    ASSERT_GT(spu_peak(), 0);
    EXPECT_EQ(d.nonzero_frames, spu_nonzero_frames());
    EXPECT_EQ(d.last_peak, spu_last_peak());
    EXPECT_EQ(d.peak, spu_peak());
    EXPECT_EQ(d.cd_frames, spu::CD_RING_FRAMES);
    EXPECT_EQ(d.cd_push_frames, spu::CD_RING_FRAMES + 2u);
    EXPECT_EQ(d.cd_overflow_frames, 7u);
    EXPECT_EQ(d.cd_underflow_frames, 3u);
}

TEST_F(SpuEventLog, RecordsOfVoicesStateAndRam)
{
    SpuVoiceState v;
    std::memset(&v, 0xAB, sizeof v);
    spu_get_voice_state(30, &v);
    const SpuVoiceState zero{};
    EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0);
    spu_get_voice_state(-1, &v);
    EXPECT_EQ(std::memcmp(&v, &zero, sizeof v), 0);
    spu_get_voice_state(2, nullptr);
    spu_get_global_state(nullptr);
    spu_debug_info(nullptr);
    spu_write(CTRL, ENABLE);
    spu_write(VOICE(2, 0x0), 0x3000);
    spu_write(VOICE(2, 0x2), 0x1000);
    spu_write(VOICE(2, 0x4), 0x0800);
    spu_write(VOICE(2, 0x6), 0x0200);
    spu_write(VOICE(2, 0x8), 0x0011);
    spu_write(VOICE(2, 0xA), 0x1F22);
    spu_write(VOICE(2, 0xE), 0x0300);
    std::string block(16, '\x11');
    block[0] = 0x00, block[1] = 0x03;  // voice 2's first block ends and repeats
    upload(0x1000, block);
    spu_write(KON_LO, 1u << 2 | 1u);
    spu_get_voice_state(2, &v);
    EXPECT_EQ(v.active, 1u);
    EXPECT_EQ(v.vol_l, 0x3000);
    EXPECT_EQ(v.vol_r, 0x1000);
    EXPECT_EQ(v.pitch, 0x0800);
    EXPECT_EQ(v.start, 0x0200);
    EXPECT_EQ(v.adsr_lo, 0x0011);
    EXPECT_EQ(v.adsr_hi, 0x1F22);
    EXPECT_EQ(v.loop, 0x0300);
    EXPECT_EQ(v.cur_addr, 0x1000u);
    EXPECT_EQ(v.vol_cur_l, 0x6000);
    EXPECT_EQ(v.vol_cur_r, 0x2000);
    spu_get_voice_state(0, &v);
    EXPECT_EQ(v.active, 1u);
    // A few frames on, the walk and the envelope show as the mixer holds them.
    frames(5);
    spu_get_voice_state(2, &v);
    const spu::Voice& held = spu::s.voices[2];
    EXPECT_GT(held.env_level, 0);
    EXPECT_GT(held.sample_idx + held.pitch_counter, 0u);
    EXPECT_EQ(v.repeat_addr, held.repeat_addr);
    EXPECT_EQ(v.flags, 0x03);
    EXPECT_EQ(v.flags, held.block_flags);
    EXPECT_EQ(v.sample_idx, uint8_t(held.sample_idx));
    EXPECT_EQ(v.phase, uint16_t(held.pitch_counter));
    EXPECT_EQ(v.env, uint16_t(held.env_level));
    EXPECT_EQ(v.env_phase, held.env_phase);
    SpuGlobalState g;
    spu_get_global_state(&g);
    EXPECT_EQ(g.active_mask, 1u << 2 | 1u);
    EXPECT_EQ(g.kon, 1u << 2 | 1u);
    EXPECT_EQ(g.reverb_on, 0u);
    EXPECT_EQ(g.main_sweep, 0u);
    EXPECT_EQ(g.endx, 1u << 2) << "voice 2 passed its block's end";
    spu_write(MAIN_L, 0x3000);
    spu_write(MAIN_R, 0x1000);
    spu_write(CD_VOL_L, 0x1234);
    spu_write(CD_VOL_R, 0x0567);
    spu_write(KON_LO, 1u << 9);
    frames(2);
    SpuDebugInfo d;
    spu_debug_info(&d);
    EXPECT_EQ(d.ctrl, ENABLE);
    EXPECT_EQ(d.active_bits[0], 1u << 2 | 1u);
    EXPECT_EQ(d.active_bits[1], 1u << 1);  // voice 9
    EXPECT_EQ(d.render_frames, 7u);
    EXPECT_EQ(d.main_l, 0x3000);  // the current level, halved
    EXPECT_EQ(d.main_r, 0x1000);
    EXPECT_EQ(d.cd_vol_l, 0x1234);
    EXPECT_EQ(d.cd_vol_r, 0x0567);
    EXPECT_EQ(d.key_on_count, 3u);

    // The global record shows each register from its own place.
    spu_write(KOFF_LO, 1u << 7);
    spu_write(REG(0x190), 0x0006);  // pitch modulation
    spu_write(REG(0x192), 0x0012);
    spu_write(REG(0x194), 0x0300);  // noise
    spu_write(REG(0x196), 0x0040);
    spu_write(REG(0x198), 0x5000);  // reverb
    spu_write(REG(0x19A), 0x0005);
    spu_write(REG(0x1A2), 0x1000);  // reverb base
    spu_write(IRQ_ADDR, 0x0123);
    spu_write(VOICE(0, 0x0), 0x8000);  // sweeps: voice 0 left, voice 20 right, main left
    spu_write(VOICE(5, 0x0), 0x8000);
    spu_write(VOICE(20, 0x2), 0x8000);
    spu_write(MAIN_L, 0x8000);
    spu_write(MAIN_R, 0x1234);
    spu_write(CTRL, ENABLE | 0x0080);
    spu_get_global_state(&g);
    EXPECT_EQ(g.ctrl, ENABLE | 0x0080);
    EXPECT_EQ(g.main_l, 0x8000);
    EXPECT_EQ(g.main_r, 0x1234);
    EXPECT_EQ(g.koff, 1u << 7);
    EXPECT_EQ(g.pmon, 0x00120006u);
    EXPECT_EQ(g.non, 0x00400300u);
    EXPECT_EQ(g.eon, 0x00055000u);
    EXPECT_EQ(g.reverb_on, 1u);
    EXPECT_EQ(g.irq_addr, 0x0918u);
    EXPECT_EQ(g.reverb_base, 0x8000u);
    EXPECT_EQ(g.reverb_cur, spu::s.rev_cur);
    EXPECT_EQ(g.capture_pos, spu::s.capture_pos);
    EXPECT_EQ(g.noise, spu::s.noise_lfsr);
    EXPECT_EQ(g.endx, spu::s.endx_latch & 0xFFFFFFu);
    EXPECT_EQ(g.irq_flag, spu::s.irq_flag);
    EXPECT_EQ(g.sweep_l_mask, 1u | 1u << 5);
    EXPECT_EQ(g.sweep_r_mask, 1u << 20);
    EXPECT_EQ(g.main_sweep, 1u);
    // Each side's current level comes from its own sweep.
    frames(3);
    spu_get_voice_state(0, &v);
    EXPECT_GT(v.vol_cur_l, 0);
    EXPECT_EQ(v.vol_cur_r, 0);
    spu_get_voice_state(20, &v);
    EXPECT_EQ(v.vol_cur_l, 0);
    EXPECT_GT(v.vol_cur_r, 0);
    spu_debug_info(&d);
    EXPECT_GE(d.main_l, 0x3000) << "the left sweep rises from its fixed level";
    EXPECT_EQ(d.main_r, 0x1234);
    spu_write(MAIN_R, 0x8000);
    spu_get_global_state(&g);
    EXPECT_EQ(g.main_sweep, 3u);
    frames(1);
    spu_debug_info(&d);
    EXPECT_GE(d.main_r, 0x1234) << "the right sweep rises from its fixed level";
    uint8_t buf[64];
    upload(0x7FFF0, "0123456789abcdef");
    EXPECT_EQ(spu_ram_peek(0x7FFF0, buf, 64), 16u);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(buf), 16), "0123456789abcdef");
    EXPECT_EQ(spu_ram_peek(0x7FFFF, buf, 64), 1u);
    EXPECT_EQ(buf[0], 'f');
    EXPECT_EQ(spu_ram_peek(0x90000, buf, 64), 0u);
    EXPECT_EQ(spu_ram_peek(0, nullptr, 4), 0u);
    EXPECT_EQ(spu_ram_peek(0x80000, buf, 64), 0u);
}

// Outside the reference model the main volume sweeps every frame, each side
// from its own register: linear up by 7 << 3, linear down by 8 << 3.
TEST_F(SpuTest, MainVolumeSweepsEachSideEveryFrame)
{
    spu_write(CTRL, 0x8000);
    spu_write(MAIN_L, 0);
    spu_write(MAIN_R, 0x1000);  // a fixed volume sets the level to twice its value
    frames(1);
    spu::s.main_env[0].counter = spu::s.main_env[1].counter = 0;
    spu_write(MAIN_L, 0x8020);
    spu_write(MAIN_R, 0xA020);
    frames(10);
    EXPECT_EQ(spu::s.main_env[0].level, 560);
    EXPECT_EQ(spu::s.main_env[1].level, 0x2000 - 640);
}

// The reference model keys voices a frame late and holds them for four frames.
struct ReferenceModel : SpuTest {
    void SetUp() override
    {
        setenv("PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list", 1);
        SpuTest::SetUp();
    }
    void TearDown() override
    {
        unsetenv("PSX_GPU_DMA_MODEL");
        unsetenv("PSX_SPU_KEYOFF_MODEL");
        spu_init();
        SpuTest::TearDown();
    }
    static void key_on_voice0()
    {
        std::string b(16, char(0x77));
        b[0] = 0x02, b[1] = 0x07;
        upload(0x1000, b);
        spu_write(VOICE(0, 0x4), 0x1000);
        spu_write(VOICE(0, 0x6), 0x1000 / 8);
        spu_write(VOICE(0, 0x8), 0x7F00 & 0x0F00);  // fast linear attack
        spu_write(CTRL, 0xC000);
        spu_write(KON_LO, 1);
    }
};

TEST_F(ReferenceModel, KeyOnWaitsAFrameThenHoldsFourFrames)
{
    EXPECT_EQ(spu::s.voices[0].env_phase, spu::RELEASE);
    key_on_voice0();
    EXPECT_EQ(spu::s.key_on_pending, 1u);
    EXPECT_EQ(spu::s.key_on_count, 0u);
    frames(1);
    EXPECT_EQ(spu::s.key_on_count, 1u);
    EXPECT_EQ(spu::s.play_delay[0], 4);
    frames(4);
    EXPECT_EQ(spu::s.play_delay[0], 0);
    EXPECT_EQ(spu::s.voices[0].env_level, 0);
    EXPECT_EQ(spu::s.decode[0].read_pos, 0);
    frames(1);
    EXPECT_GT(spu::s.voices[0].env_level, 0);
    EXPECT_EQ(spu::s.decode[0].read_pos, 1);
}

// The reference model runs the guest voices whether or not the SPU is on or
// any voice plays: an idle voice's volume sweeps on, and the CD audio frames
// reach their capture buffers.
TEST_F(ReferenceModel, VoicesRunWithTheSpuOffAndNoVoicePlaying)
{
    spu_write(CTRL, 0);
    spu_write(VOICE(5, 0x0), 0x8020);
    spu_write(VOICE(5, 0x2), 0x8024);
    const int16_t cd[4] = {1000, -2000, 3000, -4000};
    spu_cd_audio_push(cd, 2);
    const uint32_t at = spu::s.capture_pos;
    frames(10);
    EXPECT_GT(spu::s.voice_env[5][1].level, 0);
    EXPECT_GT(spu::s.voice_env[5][0].level, spu::s.voice_env[5][1].level) << "each side sweeps at its own rate";
    auto captured = [](uint32_t a) { return int16_t(spu::ram[a] | spu::ram[a + 1] << 8); };
    for (int j = 0; j < 2; ++j) {
        EXPECT_EQ(captured(at + 2 * j), cd[2 * j]) << j;
        EXPECT_EQ(captured(0x400 + at + 2 * j), cd[2 * j + 1]) << j;
    }
    EXPECT_EQ(spu::s.capture_pos, at + 20);
}

// A voice keyed inside a block (the key takes effect after a frame) runs
// from then on in that block, even at pitch 0 with nothing else playing.
TEST_F(ReferenceModel, AVoiceKeyedInsideABlockRunsInThatBlock)
{
    key_on_voice0();
    spu_write(VOICE(0, 0x4), 0);
    frames(20);
    EXPECT_EQ(spu::s.voices[0].active, 1u);
    EXPECT_GT(spu::s.voices[0].env_level, 0);
    frames(4200);
    EXPECT_EQ(spu::s.decode[0].read_pos, 0) << "pitch 0 holds the voice where it is";
}

// The reference model runs its frames with the SPU off too: the shadow tap's
// records say whether the SPU was on.
TEST_F(ReferenceModel, TheShadowTapRecordsWhetherTheSpuIsOn)
{
    spu_shadow_set_enabled(1);
    for (const uint16_t ctrl : {0x0000, 0xC000, 0x0000}) {
        spu_write(CTRL, ctrl);
        frames(1);
        ASSERT_EQ(spu_shadow_tap_count(), 1);
        EXPECT_EQ(spu::shadow_tap[0].spu_enable, ctrl ? 1u : 0u) << ctrl;
    }
    spu_shadow_set_enabled(0);
}

// Under the reference model the voices write the voice 1 and 3 capture
// buffers with their own outputs.
TEST_F(ReferenceModel, VoicesOneAndThreeFillTheirCaptureBuffers)
{
    for (const int playing : {1, 3}) {
        SpuTest::SetUp();
        std::string b(16, char(0x77));
        b[0] = 0x02, b[1] = 0x00;
        upload(0x1000, b + b + b + b);
        spu_write(VOICE(playing, 0x0), 0x3FFF);
        spu_write(VOICE(playing, 0x4), 0x1000);
        spu_write(VOICE(playing, 0x6), 0x1000 / 8);
        spu_write(VOICE(playing, 0x8), 0x000F);
        spu_write(CTRL, 0xC000);
        spu_write(KON_LO, 1u << playing);
        frames(40);
        int heard[2] = {0, 0};
        for (int side = 0; side < 2; ++side) {
            const uint8_t* buffer = spu::ram + 0x800 + 0x400 * side;
            for (uint32_t i = 0; i < 80; i += 2) heard[side] += (buffer[i] | buffer[i + 1]) != 0;
        }
        EXPECT_GT(heard[playing == 1 ? 0 : 1], 20) << playing;
        EXPECT_EQ(heard[playing == 1 ? 1 : 0], 0) << playing;
    }
}

// Under the reference model the voices are heard only with the unmute bit:
// without it their sums are 0, the voice-sum tap as well as the output.
TEST_F(ReferenceModel, TheUnmuteBitLetsTheVoicesBeHeard)
{
    key_on_voice0();
    spu_write(VOICE(0, 0x0), 0x3FFF);
    spu_write(VOICE(0, 0x2), 0x3FFF);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    for (const uint16_t ctrl : {0x8000, 0xC000}) {
        spu_write(CTRL, ctrl);
        audio_trace_init();
        spu_output_flush();
        frames(200);
        size_t heard = 0;
        for (uint32_t f : pop_all()) heard += f != 0;
        AudioTraceStats st;
        audio_trace_get_stats(&st);
        EXPECT_EQ(st.frames[AUDIO_TAP_VOICE_SUM], 200u);
        if (ctrl & 0x4000) {
            EXPECT_GT(heard, 100u);
            EXPECT_GT(st.nonzero[AUDIO_TAP_VOICE_SUM], 100u);
        } else {
            EXPECT_EQ(heard, 0u);
            EXPECT_EQ(st.nonzero[AUDIO_TAP_VOICE_SUM], 0u);
        }
    }
}

// Host voices keep the mixer's own voice path under the reference model:
// the same frames as without it.
TEST_F(ReferenceModel, HostVoicesSoundAsWithoutTheReferenceModel)
{
    std::vector<uint32_t> out[2];
    for (int reference = 0; reference < 2; ++reference) {
        if (!reference) unsetenv("PSX_GPU_DMA_MODEL");
        else setenv("PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list", 1);
        SpuTest::SetUp();
        ASSERT_EQ(spu::key_timing, reference == 1);
        const std::vector<uint8_t> data = blocks(8, 5);
        ASSERT_EQ(spu_register_sample_bank(4, data.data(), uint32_t(data.size())), 1);
        spu_write(MAIN_L, 0x3FFF);
        spu_write(MAIN_R, 0x3FFF);
        spu_write(CTRL, 0xC000);
        const uint16_t regs[8] = {0x3000, 0x1800, 0x0E00, 0, 0x000F, 0x1FDF, 0, 0};
        ASSERT_EQ(spu_private_voice_play(3, 4, regs, 0), 1);
        frames(600);
        out[reference] = pop_all();
    }
    ASSERT_EQ(out[0].size(), 600u);
    EXPECT_TRUE(out[1] == out[0]);
    size_t loud = 0;
    for (uint32_t f : out[0]) loud += std::abs(left(f)) > 500;
    EXPECT_GT(loud, 300u);
}

// A guest voice bound to a sample bank plays the bank as it would play the
// same bytes from sound RAM, and its reads raise no interrupt.
TEST_F(ReferenceModel, AGuestVoiceBoundToABankPlaysItAsSoundRam)
{
    const std::vector<uint8_t> data = blocks(6, 7);
    std::vector<uint32_t> out[2];
    bool interrupted[2];
    for (int from_bank = 0; from_bank < 2; ++from_bank) {
        SpuTest::SetUp();
        if (from_bank) {
            std::vector<uint8_t> bank(0x1000);
            bank.insert(bank.end(), data.begin(), data.end());
            ASSERT_EQ(spu_register_sample_bank(5, bank.data(), uint32_t(bank.size())), 1);
            ASSERT_EQ(spu_bind_next_voice_bank(0, 5), 1);
        } else {
            upload(0x1000, std::string(data.begin(), data.end()));
        }
        spu_write(IRQ_ADDR, (0x1000 + 16 + 8) / 8);
        spu_write(VOICE(0, 0x0), 0x3FFF);
        spu_write(VOICE(0, 0x2), 0x3FFF);
        spu_write(VOICE(0, 0x4), 0x1000);
        spu_write(VOICE(0, 0x6), 0x1000 / 8);
        spu_write(VOICE(0, 0x8), 0x000F);
        spu_write(MAIN_L, 0x3FFF);
        spu_write(MAIN_R, 0x3FFF);
        spu_write(CTRL, 0xC040);
        spu_write(KON_LO, 1);
        frames(400);
        out[from_bank] = pop_all();
        interrupted[from_bank] = spu::s.irq_flag;
    }
    EXPECT_TRUE(out[1] == out[0]);
    EXPECT_TRUE(interrupted[0]);
    EXPECT_FALSE(interrupted[1]);
    size_t loud = 0;
    for (uint32_t f : out[0]) loud += std::abs(left(f)) > 500;
    EXPECT_GT(loud, 200u);
}

// The main volume sweeps a step each time the rate counter passes bit 15.
TEST_F(ReferenceModel, MainVolumeSweepsAtTheModelsRates)
{
    const struct {
        const char* what;
        uint16_t start, sweep;
        int16_t level;  // after 10 frames
    } cases[] = {
        {"linear up, shift 12: 7 every other frame", 0, 0x8030, 35},
        {"linear up, shift 8: 7 << 3 every frame", 0, 0x8020, 560},
        {"exponential up above 0x5FFF, shift 10: 7 every other frame", 0x3400, 0xC028, 0x6800 + 35},
        {"exponential up above 0x5FFF, shift 11: 7 every fourth frame", 0x3400, 0xC02C, 0x6800 + 14},
    };
    for (const auto& c : cases) {
        for (uint32_t side : {MAIN_L, MAIN_R}) spu_write(side, c.start);  // a fixed volume sets the level
        frames(1);
        spu::s.main_env[0].counter = spu::s.main_env[1].counter = 0;
        for (uint32_t side : {MAIN_L, MAIN_R}) spu_write(side, c.sweep);
        frames(10);
        EXPECT_EQ(spu::s.main_env[0].level, c.level) << c.what;
        EXPECT_EQ(spu::s.main_env[1].level, c.level) << c.what;
    }
}

// One envelope tick at a time: attack and sustain from their own fields; decay
// and release always fall, by 8 << (11 - shift) a tick, linearly or scaled by
// the level; decay hands over to sustain once the level is below the sustain level.
// An exponential attack slows above 0x5FFF by its shift; shifts above 26 tick
// once in 0x8000 runs, and rate 0x7F not at all.
TEST(ReferenceEnvelope, EachPhaseSteps)
{
    const struct {
        const char* what;
        uint32_t phase;
        uint16_t lo, hi, level;
        int runs;
        uint16_t want_level;
        uint32_t want_phase;
    } cases[] = {
        {"linear attack shift 11", spu::ATTACK, 0x2C00, 0, 0x1000, 1, 0x1007, spu::ATTACK},
        {"linear attack shift 11 step 2", spu::ATTACK, 0x2E00, 0, 0x1000, 1, 0x1005, spu::ATTACK},
        {"attack reaching the top", spu::ATTACK, 0x2C00, 0, 0x7FFC, 1, 0x7FFF, spu::DECAY},
        {"linear sustain up, step 1", spu::SUSTAIN, 0, 0x0B40, 0x1000, 1, 0x1006, spu::SUSTAIN},
        {"linear sustain down, step 1", spu::SUSTAIN, 0, 0x4B40, 0x1000, 1, 0x0FF9, spu::SUSTAIN},
        {"decay shift 11 to exactly the sustain level stays", spu::DECAY, 0xB7, 0, 0x4005, 1, 0x4000, spu::DECAY},
        {"decay shift 11 below the sustain level", spu::DECAY, 0xB7, 0, 0x4004, 1, 0x3FFF, spu::SUSTAIN},
        {"decay shift 0 halves the top level", spu::DECAY, 0x07, 0, 0x7FFF, 1, 0x3FFF, spu::SUSTAIN},
        {"linear release shift 11", spu::RELEASE, 0, 0x0B, 0x1000, 1, 0x0FF8, spu::RELEASE},
        {"linear release shift 12 waits a tick", spu::RELEASE, 0, 0x0C, 0x1000, 1, 0x1000, spu::RELEASE},
        {"linear release shift 12 steps on the second", spu::RELEASE, 0, 0x0C, 0x1000, 2, 0x0FF8, spu::RELEASE},
        {"exponential release shift 11", spu::RELEASE, 0, 0x2B, 0x4005, 1, 0x4000, spu::RELEASE},
        {"release stops at 0", spu::RELEASE, 0, 0x0B, 3, 1, 0, spu::RELEASE},
        {"release shift 31 holds for good", spu::RELEASE, 0, 0x1F, 0x1000, 40000, 0x1000, spu::RELEASE},
        {"exponential attack above 0x5FFF, shift 9: a quarter step", spu::ATTACK, 0xA400, 0, 0x6000, 1, 0x6007,
         spu::ATTACK},
        {"exponential attack at 0x5FFF, shift 9: the whole step", spu::ATTACK, 0xA400, 0, 0x5FFF, 1, 0x601B,
         spu::ATTACK},
        {"exponential attack above 0x5FFF, shift 10: half the step every second tick", spu::ATTACK, 0xA800, 0, 0x6000,
         2, 0x6007, spu::ATTACK},
        {"exponential attack above 0x5FFF, shift 11: every fourth tick", spu::ATTACK, 0xAC00, 0, 0x6000, 4, 0x6007,
         spu::ATTACK},
        {"exponential attack below 0x6000 rises linearly", spu::ATTACK, 0xAC00, 0, 0x1000, 1, 0x1007, spu::ATTACK},
        {"attack shift 27 waits 0x8000 ticks", spu::ATTACK, 0x6C00, 0, 0x1000, 0x7FFF, 0x1000, spu::ATTACK},
        {"attack shift 27 steps once in 0xFFFF ticks", spu::ATTACK, 0x6C00, 0, 0x1000, 0xFFFF, 0x1007, spu::ATTACK},
        {"attack at rate 0x7F never moves", spu::ATTACK, 0x7F00, 0, 0x1000, 40000, 0x1000, spu::ATTACK},
        {"sustain rising to the top stays in sustain", spu::SUSTAIN, 0, 0x0B00, 0x7FFC, 1, 0x7FFF, spu::SUSTAIN},
    };
    for (const auto& c : cases) {
        spu::Voice v{};
        v.env_phase = c.phase;
        v.env_level = c.level;
        for (int i = 0; i < c.runs; ++i) spu::ref_adsr_run(v, c.lo, c.hi);
        EXPECT_EQ(v.env_level, c.want_level) << c.what;
        EXPECT_EQ(uint32_t(v.env_phase), c.want_phase) << c.what;
    }
}

// One volume sweep tick at a time: the direction from the falling and
// negative-phase bits, each direction's limits, the exponential rules and the
// slowest rates.
TEST(ReferenceEnvelope, EachSweepSteps)
{
    const struct {
        const char* what;
        uint16_t value;
        int16_t level;
        int runs;
        int16_t want;
    } cases[] = {
        {"linear falling shift 11 step 2", 0xA02E, 0x1000, 1, 0x0FFA},
        {"exponential rising at 0x5FFF, shift 9: the whole step", 0xC024, 0x5FFF, 1, 0x601B},
        {"exponential rising above 0x5FFF, shift 9: a quarter step", 0xC024, 0x6000, 1, 0x6007},
        {"linear rising above 0x5FFF keeps its step", 0x8024, 0x6000, 1, 0x601C},
        {"exponential falling scales the step by the level", 0xE024, 0x7000, 1, 0x6FE4},
        {"rate 0x7F never moves", 0x807F, 0x1000, 40000, 0x1000},
        {"shift 27 waits 0x8000 ticks", 0x806C, 0x1000, 0x7FFF, 0x1000},
        {"shift 27 steps on the 0x8000th", 0x806C, 0x1000, 0x8000, 0x1007},
        {"negative phase falling rises through 0", 0xB02C, -3, 1, 4},
        {"falling stops at 0", 0xA02C, 3, 1, 0},
        {"negative phase rising stops at 0", 0x902C, 9, 1, 0},
    };
    for (const auto& c : cases) {
        spu::SweepEnv env{c.level, 0};
        for (int i = 0; i < c.runs; ++i) spu::ref_sweep_step(env, c.value);
        EXPECT_EQ(env.level, c.want) << c.what;
    }
}

// A voice waiting on its last decoded pair checks that pair for the
// interrupt every frame, the pair's block from its start up to the pair.
TEST_F(ReferenceModel, AVoiceWaitingOnItsPairChecksItEveryFrame)
{
    constexpr uint32_t kStart = 0x1000;
    const struct {
        const char* what;
        bool four_pairs;  // else three: the voice sits at pitch 0 from its key on
        uint32_t irq;
        bool raised;
    } cases[] = {
        {"three pairs: the third's unit", false, kStart / 8, true},
        {"three pairs: the unit past the third", false, kStart / 8 + 1, false},
        {"four pairs: the fourth's unit", true, kStart / 8 + 1, true},
    };
    for (const auto& c : cases) {
        SpuTest::SetUp();
        upload(kStart, std::string(64, char(0x21)));
        spu_write(VOICE(0, 0x4), c.four_pairs ? 0x1000 : 0);
        spu_write(VOICE(0, 0x6), kStart / 8);
        spu_write(CTRL, 0xC000);
        spu_write(KON_LO, 1);
        for (int i = 0; i < 40 && spu::s.voices[0].cur_addr != kStart + (c.four_pairs ? 10 : 8); ++i) frames(1);
        spu_write(VOICE(0, 0x4), 0);
        frames(3);
        ASSERT_EQ(spu::s.voices[0].cur_addr, kStart + (c.four_pairs ? 10 : 8)) << c.what;
        spu_write(IRQ_ADDR, c.irq);
        spu_write(CTRL, 0xC040);
        frames(3);
        EXPECT_EQ(spu::s.irq_flag != 0, c.raised) << c.what;
    }
}

// A noise voice plays the noise generator and keeps sounding past an end
// block without repeat.
TEST_F(ReferenceModel, ANoiseVoiceKeepsSoundingPastItsEnd)
{
    std::string b(32, char(0x77));
    b[0] = 0x02, b[1] = 0x00, b[16] = 0x02, b[17] = 0x01;
    upload(0x1000, b);
    spu_write(VOICE(0, 0x0), 0x3FFF);
    spu_write(VOICE(0, 0x2), 0x3FFF);
    spu_write(VOICE(0, 0x4), 0x1000);
    spu_write(VOICE(0, 0x6), 0x1000 / 8);
    spu_write(VOICE(0, 0x8), 0x000F);
    spu_write(REG(0x194), 1);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    spu_write(CTRL, 0xC000 | 0x3F00);  // the fastest noise clock
    spu_write(KON_LO, 1);
    frames(200);
    EXPECT_NE(spu::s.endx_latch & 1, 0u);
    EXPECT_NE(spu::s.voices[0].env_phase, spu::RELEASE);
    const std::vector<uint32_t> out = pop_all();
    std::set<int16_t> heard;
    for (size_t i = 100; i < out.size(); ++i) heard.insert(left(out[i]));
    EXPECT_GT(heard.size(), 20u) << "the noise, not a held sample";
}

// With the SPU off, every guest voice is released at level 0 after each
// frame; host voices play on.
TEST_F(ReferenceModel, TheSpuOffReleasesEveryGuestVoiceButNoHostVoice)
{
    const std::vector<uint8_t> data = blocks(8, 5);
    upload(0x1000, std::string(data.begin(), data.end()));
    ASSERT_EQ(spu_register_sample_bank(4, data.data(), uint32_t(data.size())), 1);
    for (const int v : {0, 23}) {
        spu_write(VOICE(v, 0x4), 0x1000);
        spu_write(VOICE(v, 0x6), 0x1000 / 8);
        spu_write(VOICE(v, 0x8), 0x000F);
    }
    spu_write(CTRL, 0xC000);
    spu_write(KON_LO, 1);
    spu_write(KON_HI, 0x80);
    const uint16_t regs[8] = {0x3000, 0x1800, 0x0E00, 0, 0x000F, 0x1FDF, 0, 0};
    ASSERT_EQ(spu_private_voice_play(0, 4, regs, 0), 1);
    frames(20);
    for (const int v : {0, 23, spu::GUEST_VOICES}) ASSERT_GT(spu::s.voices[v].env_level, 0) << v;
    spu_write(CTRL, 0);
    frames(1);
    for (const int v : {0, 23}) {
        EXPECT_EQ(spu::s.voices[v].env_phase, spu::RELEASE) << v;
        EXPECT_EQ(spu::s.voices[v].env_level, 0) << v;
    }
    EXPECT_NE(spu::s.voices[spu::GUEST_VOICES].env_phase, spu::RELEASE);
    EXPECT_GT(spu::s.voices[spu::GUEST_VOICES].env_level, 0);
}

TEST_F(ReferenceModel, EarlyKeyOffIgnoredByDefaultHonouredByTheVariant)
{
    // Another name than the variant's is the default.
    for (const char* model : {"", "calderine-1.11.8", "calderine-1.11.9"}) {
        const bool variant = std::string(model) == "calderine-1.11.9";
        if (model[0]) setenv("PSX_SPU_KEYOFF_MODEL", model, 1);
        SpuTest::SetUp();
        key_on_voice0();
        frames(1);  // keyed on at the end of this frame
        spu_write(KOFF_LO, 1);
        frames(1);
        EXPECT_EQ(spu::s.voices[0].env_phase == spu::RELEASE, variant) << model;
    }
    // By default a key-off counts once at most two of the four held frames are
    // left when it is taken (at the step after the one it was written in).
    unsetenv("PSX_SPU_KEYOFF_MODEL");
    SpuTest::SetUp();
    key_on_voice0();
    frames(2);
    const uint64_t logged = spu_event_total();
    spu_write(KOFF_LO, 1);
    frames(1);
    EXPECT_EQ(spu::s.voices[0].env_phase, spu::RELEASE);
    ASSERT_EQ(spu_event_total(), logged + 1);
    SpuEvent e{};
    spu_event_get(&e, 1);
    EXPECT_EQ(e.kind, 2) << "a key-off";
    EXPECT_EQ(e.voice, 0);
    // A voice already released takes no key-off: nothing is logged.
    spu_write(KOFF_LO, 3);
    frames(1);
    EXPECT_EQ(spu_event_total(), logged + 1);
}

// Under the reference model the registers read and write as its own frame
// step expects: volume writes wait for that step, the current ADSR level and
// the repeat address are the guest's to set, the capture half is reported a
// frame late and the DMA request only in DMA-write mode.
TEST_F(ReferenceModel, TheRegistersAsTheReferenceTimingSeesThem)
{
    spu_write(CTRL, 0xC000);
    const struct {
        uint64_t frames;  // since power-on
        uint32_t half;
    } halves[] = {{0, 0x800}, {1, 0}, {256, 0}, {257, 0x800}, {511, 0x800}, {512, 0x800}, {513, 0}};
    uint64_t done = 0;
    for (const auto& h : halves) {
        frames(h.frames - done);
        done = h.frames;
        EXPECT_EQ(spu_read(STATUS) & 0x800, h.half) << h.frames;
    }
    for (const auto& [ctrl, request] : {std::pair<uint32_t, uint32_t>{0xC020, 0x80}, {0xC030, 0}, {0xC010, 0}}) {
        spu_write(CTRL, ctrl);
        frames(1);
        EXPECT_EQ(spu_read(STATUS) & 0x80, request) << std::hex << ctrl;
    }

    // A volume write leaves the level and the sweep counter to the next frame step.
    spu::s.main_env[0].counter = 5;
    spu::s.voice_env[0][1].counter = 6;
    spu_write(MAIN_L, 0x1000);
    spu_write(VOICE(0, 0x2), 0x0800);
    EXPECT_EQ(spu::s.main_env[0].level, 0);
    EXPECT_EQ(spu::s.main_env[0].counter, 5u);
    EXPECT_EQ(spu::s.voice_env[0][1].level, 0);
    EXPECT_EQ(spu::s.voice_env[0][1].counter, 6u);

    // Volume registers read back as written, sweeping or not; the current volumes are the levels.
    spu::s.main_env[1].level = 0x1234;
    spu::s.voice_env[0][0].level = 0x0567;
    spu_write(MAIN_R, 0x0100);
    spu_write(VOICE(0, 0x0), 0x0100);
    EXPECT_EQ(spu_read(REG(0x1BA)), 0x1234u);
    EXPECT_EQ(spu_read(0x1F801E00), 0x0567u);
    spu_write(MAIN_R, 0x8020);
    spu_write(VOICE(0, 0x0), 0x8020);
    EXPECT_EQ(spu_read(MAIN_R), 0x8020u);
    EXPECT_EQ(spu_read(VOICE(0, 0x0)), 0x8020u);

    // The current ADSR level is written as it is; the repeat address marks itself set and leaves the level.
    spu_write(VOICE(0, 0xC), 0x1234);
    EXPECT_EQ(spu::s.voices[0].env_level, 0x1234);
    EXPECT_EQ(spu_read(VOICE(0, 0xC)), 0x1234u);
    spu_write(VOICE(0, 0xE), 0x0203);
    EXPECT_EQ(spu::s.voices[0].repeat_addr, 0x1010u) << "on a block boundary";
    EXPECT_EQ(spu::s.decode[0].repeat_set, 1) << "a save-state takes 0 or 1";
    EXPECT_EQ(spu::s.voices[0].env_level, 0x1234);
}

}  // namespace
}  // namespace spu_test
