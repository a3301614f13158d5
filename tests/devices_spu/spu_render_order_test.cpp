// The mixer renders a block voice by voice when no voice reads what the block
// writes; that must give exactly what frame-by-frame rendering gives: the
// same frames, sound RAM, voice state and interrupts.
#include <cstring>
#include <random>

#include "runtime/devices/spu/audio_trace.h"
#include "runtime/devices/spu/spu_host_voices.h"
#include "tests/config/temp_tree.h"
#include "tests/devices_spu/spu_fixture.h"

namespace spu_test {
namespace {

struct Outcome {
    std::vector<uint32_t> frames;
    std::vector<uint8_t> ram;
    std::vector<uint8_t> voices;  // the whole guest state, in its field order
    std::vector<std::pair<uint32_t, uint32_t>> raises;
    uint32_t endx;
    int halted_walks = 0;  // silent voices stopped on a block's end by a zero pitch
    int peak_mismatches = 0;  // catch-ups whose last block's peak or sounding frames its frames do not show
    std::string voice_sum;  // the audio trace's voice-sum tap, as a WAV file
    bool output_tap_is_output = false;  // the audio trace's output tap holds the frames the ring gave
    bool operator==(const Outcome&) const = default;
};

// The SPU's state fields as bytes.
struct FieldBytes {
    std::vector<uint8_t>& out;
    template <typename T>
    void put(T v)
    {
        for (size_t i = 0; i < sizeof v; ++i) out.push_back(uint8_t(uint64_t(v) >> (8 * i)));
    }
    void u8(uint8_t& v) { put(v); }
    void u16(uint16_t& v) { put(v); }
    void i16(int16_t& v) { put(v); }
    void u32(uint32_t& v) { put(v); }
    void i32(int32_t& v) { put(v); }
};

// 24 voices over random ADPCM with loops and ends, modulation, noise, sweeps,
// reverb and CD audio, with key and interrupt traffic between catch-ups.
// EXACT_STEPS: no modulation and pitches that divide the 1/4096-sample
// positions of block ends evenly, with the pitch of silent voices set to 0
// or 1 between catch-ups, one of them standing on a block's end, and both
// main volumes sweeping.
enum class Scene { REVERB_APART, REVERB_OVER_SAMPLES, PLAYING_WRITTEN_RAM, EXACT_STEPS };

Outcome play_scene(uint32_t seed, Scene scene)
{
    const bool reverb_over_samples = scene == Scene::REVERB_OVER_SAMPLES;
    audio_trace_init();
    std::mt19937 rng(seed);
    auto pick = [&](uint32_t n) { return uint32_t(rng() % n); };
    std::string data;
    for (int b = 0; b < 1024; ++b) {
        std::string blk(16, '\0');
        for (char& c : blk) c = char(pick(256));
        blk[0] = char(pick(0x60));
        const uint32_t r = pick(40);
        blk[1] = char(r == 0 ? 0x01 : r == 1 ? 0x03 : r < 6 ? 0x04 : 0x00);
        data += blk;
    }
    SpuTest::upload(0x1000, data);  // 0x1000 .. 0x5000

    spu_write(0x1F801C00 + 0x1A2, reverb_over_samples ? 0x0200 : 0xE000);
    for (uint32_t off = 0x1C0; off <= 0x1FA; off += 2) spu_write(REG(off), 0x20 + pick(0x300));
    for (uint32_t off : {0x1C4u, 0x1C6u, 0x1C8u, 0x1CAu, 0x1CCu, 0x1CEu, 0x1D0u, 0x1D2u})
        spu_write(REG(off), pick(0x10000));
    spu_write(REG(0x1FC), 0x6000);
    spu_write(REG(0x1FE), 0x5000);
    spu_write(REG(0x184), 0x3000);
    spu_write(REG(0x186), 0x2000);
    for (int v = 0; v < 24; ++v) {
        const uint16_t vols[] = {uint16_t(pick(0x4000)), uint16_t(0x8000 | pick(0x8000))};
        spu_write(VOICE(v, 0x0), vols[pick(2)]);
        spu_write(VOICE(v, 0x2), vols[pick(2)]);
        spu_write(VOICE(v, 0x4), pick(5) == 0 ? pick(0x10000) : 0x200 + pick(0x1800));
        spu_write(VOICE(v, 0x6), (0x1000 + 16 * pick(1024)) / 8);
        spu_write(VOICE(v, 0x8), pick(0x10000));
        spu_write(VOICE(v, 0xA), pick(0x10000));
        spu_write(VOICE(v, 0xE), (0x1000 + 16 * pick(1024)) / 8);
    }
    if (scene == Scene::PLAYING_WRITTEN_RAM) {
        // Two voices play what the block writes: a capture buffer and the reverb area.
        spu_write(VOICE(5, 0x6), 0x0800 / 8);
        spu_write(VOICE(6, 0x6), 0x70000 / 8);
        spu_write(VOICE(6, 0x4), 0x1000);
    }
    spu_write(REG(0x190), pick(0x10000));
    spu_write(REG(0x192), pick(0x100));
    const bool exact = scene == Scene::EXACT_STEPS;
    if (exact) {
        spu_write(REG(0x190), 0);
        spu_write(REG(0x192), 0);
        for (int v = 0; v < 24; ++v) spu_write(VOICE(v, 0x4), uint16_t(0x400 << pick(5)));
    }
    // Noise on a voice at fixed volumes and on one sweeping both sides.
    spu_write(VOICE(0, 0x0), 0x2000);
    spu_write(VOICE(0, 0x2), 0x1800);
    spu_write(VOICE(4, 0x0), 0x8000 | 0x20);
    spu_write(VOICE(4, 0x2), 0x8000 | 0x28);
    spu_write(REG(0x194), 0x0111);
    spu_write(REG(0x198), pick(0x10000));
    spu_write(REG(0x19A), pick(0x100));
    spu_write(MAIN_L, 0x8000 | 0x20);
    spu_write(MAIN_R, exact ? 0x8000 | 0x2C : 0x3000);  // both sides sweep in the exact scene
    spu_write(CD_VOL_L, 0x5000);
    spu_write(CD_VOL_R, 0x6000);
    std::vector<int16_t> cd(2 * 20000);
    for (int16_t& x : cd) x = int16_t(pick(20000) - 10000);
    spu_cd_audio_push(cd.data(), 20000);
    const uint32_t reverb_write = reverb_over_samples ? 0 : 0x80;
    spu_write(IRQ_ADDR, (0x1000 + 16 * pick(1024)) / 8);
    spu_write(CTRL, 0xC000 | reverb_write | 0x40 | 0x3C05);
    spu_write(KON_LO, 0xFFFF);
    spu_write(KON_HI, 0x00FF);

    Outcome o;
    for (int step = 0; step < 40; ++step) {
        const uint64_t sounding = spu_nonzero_frames();
        SpuTest::advance(768 * (1 + pick(3000)));
        const size_t got = size_t(spu_output_available());
        o.frames.resize(o.frames.size() + got);
        spu_output_pop(o.frames.data() + o.frames.size() - got, int32_t(got));
        int32_t last_peak = 0;
        uint64_t nonzero = 0;
        const size_t last_block = got % 2048 ? got % 2048 : 2048;
        for (size_t i = o.frames.size() - got; i < o.frames.size(); ++i) {
            const uint32_t f = o.frames[i];
            const int32_t m = std::max(std::abs(int32_t(left(f))), std::abs(int32_t(right(f))));
            nonzero += m != 0;
            if (i >= o.frames.size() - last_block) last_peak = std::max(last_peak, m);
        }
        o.peak_mismatches += spu_last_peak() != last_peak || spu_nonzero_frames() - sounding != nonzero;
        switch (pick(4)) {
        case 0: spu_write(KOFF_LO, pick(0x10000)); break;
        case 1: spu_write(KON_LO, pick(0x10000)); break;
        case 2:  // acknowledge, move the interrupt address, arm again
            spu_write(CTRL, 0xC000 | reverb_write | 0x3C05);
            spu_write(IRQ_ADDR, (0x1000 + 16 * pick(1024)) / 8);
            spu_write(CTRL, 0xC000 | reverb_write | 0x40 | 0x3C05);
            break;
        default: spu_write(VOICE(int(pick(24)), 0x4), exact ? uint16_t(0x400 << pick(5)) : pick(0x5000)); break;
        }
        for (int v = 0; v < 24 && exact; ++v) {
            const spu::Voice& voice = spu::s.voices[v];
            if (voice.active) continue;
            if (voice.sample_idx >= 28) {
                spu_write(VOICE(v, 0x4), 0);
                ++o.halted_walks;
            } else if (pick(8) == 0) {
                spu_write(VOICE(v, 0x4), 1);
            }
        }
    }
    o.ram.assign(spu::ram, spu::ram + spu::RAM_BYTES);
    FieldBytes fields{o.voices};
    spu::fields(fields, spu::s);
    for (const Raise& r : g_raises) o.raises.emplace_back(r.line, r.detail);
    o.endx = spu::s.endx_latch;
    TempTree tree;
    const std::string wav = tree.path("voice_sum.wav").string();
    if (audio_trace_dump_wav(AUDIO_TAP_VOICE_SUM, wav.c_str(), 0, 0) > 0) o.voice_sum = TempTree::read(wav);
    if (audio_trace_dump_wav(AUDIO_TAP_SPU_OUT, wav.c_str(), 0, 0) == int32_t(o.frames.size())) {
        const std::string out = TempTree::read(wav);
        o.output_tap_is_output = out.size() == 44 + 4 * o.frames.size() &&
                                 std::memcmp(out.data() + 44, o.frames.data(), 4 * o.frames.size()) == 0;
    }
    return o;
}

struct SpuRenderOrder : SpuTest {
    // Runs a scenario from a fresh SPU under each render order: both must give
    // the same frames and leave the voices alike. Returns the frames.
    std::vector<uint32_t> alike_in_both_orders(const std::function<void()>& scenario)
    {
        std::vector<uint32_t> out[2];
        std::vector<uint8_t> voices[2];
        for (int order = 0; order < 2; ++order) {
            spu::mixer_frame_order = order == 0;
            SetUp();
            scenario();
            out[order] = pop_all();
            FieldBytes fields{voices[order]};
            spu::fields(fields, spu::s);
        }
        spu::mixer_frame_order = false;
        EXPECT_TRUE(out[1] == out[0]);
        EXPECT_TRUE(voices[1] == voices[0]);
        return out[0];
    }
};

TEST_F(SpuRenderOrder, VoiceByVoiceRenderingEqualsFrameByFrame)
{
    for (const Scene scene :
         {Scene::REVERB_APART, Scene::REVERB_OVER_SAMPLES, Scene::PLAYING_WRITTEN_RAM, Scene::EXACT_STEPS}) {
        for (uint32_t seed : {1u, 2u, 3u}) {
            spu::mixer_frame_order = true;
            SetUp();
            const Outcome reference = play_scene(seed, scene);
            spu::mixer_frame_order = false;
            SetUp();
            const Outcome fast = play_scene(seed, scene);
            ASSERT_GT(reference.frames.size(), 40000u);
            EXPECT_EQ(fast.frames.size(), reference.frames.size());
            size_t at = 0;
            while (at < fast.frames.size() && fast.frames[at] == reference.frames[at]) ++at;
            EXPECT_EQ(at, fast.frames.size()) << "seed " << seed << " differs at frame " << at;
            EXPECT_TRUE(fast.ram == reference.ram) << seed;
            EXPECT_TRUE(fast.voices == reference.voices) << seed;
            EXPECT_EQ(fast.voices.size(), spu::GUEST_PART_BYTES);
            EXPECT_EQ(fast.raises, reference.raises) << seed;
            EXPECT_EQ(fast.endx, reference.endx) << seed;
            EXPECT_EQ(fast.halted_walks, reference.halted_walks) << seed;
            EXPECT_EQ(reference.peak_mismatches, 0) << seed;
            EXPECT_EQ(fast.peak_mismatches, 0) << seed;
            EXPECT_GT(reference.voice_sum.size(), 44u + 4 * 40000u) << seed;
            EXPECT_TRUE(fast.voice_sum == reference.voice_sum) << seed;
            EXPECT_TRUE(reference.output_tap_is_output) << seed;
            EXPECT_TRUE(fast.output_tap_is_output) << seed;
            if (scene == Scene::EXACT_STEPS) {
                EXPECT_GT(reference.halted_walks, 0) << seed;
            } else {
                EXPECT_GT(reference.raises.size(), 0u) << seed;
            }
        }
    }
}

// Loud voices under fixed main volumes, both -0x8000 in one row: the block-wide
// final pass must limit and scale exactly as the frame-by-frame mix does,
// including the product that overflows 16 bits and the peak statistics; with
// interrupts off, its capture writes (CD audio among them) go straight to sound RAM.
TEST_F(SpuRenderOrder, FixedMainVolumesGiveTheSameFramesAndPeaks)
{
    for (const uint16_t main_l : {uint16_t(0x4000), uint16_t(0x3FFF), uint16_t(0x1234)}) {
        struct Result {
            std::vector<uint32_t> frames;
            int32_t peak;
            uint64_t nonzero;
            std::vector<uint8_t> ram;  // the capture buffers and the reverb area
        } results[2];
        for (int order = 0; order < 2; ++order) {
            spu::mixer_frame_order = order == 0;
            SetUp();
            std::string data;
            uint32_t x = 0x2468ACE1u;
            for (int b = 0; b < 64; ++b) {
                std::string blk(16, '\0');
                for (char& c : blk) c = char((x = x * 1664525u + 1013904223u) >> 24);
                blk[0] = char(b % 4);  // loud: small shifts, filters 0 to 3
                blk[1] = char(b == 0 ? 0x04 : b == 63 ? 0x03 : 0x00);
                data += blk;
            }
            upload(0x2000, data);
            for (int v = 0; v < 24; ++v) {
                spu_write(VOICE(v, 0x0), 0x3FFF);
                spu_write(VOICE(v, 0x2), v % 3 ? 0x3FFF : 0x4000);
                spu_write(VOICE(v, 0x4), 0x0800 + 0x100 * v);
                spu_write(VOICE(v, 0x6), 0x2000 / 8);
                spu_write(VOICE(v, 0x8), 0x00FF);
                spu_write(VOICE(v, 0xA), 0x5FC0);
            }
            spu_write(REG(0x1A2), 0xC000);
            for (uint32_t off = 0x1C0; off <= 0x1FA; off += 2) spu_write(REG(off), 0x40 + off);
            spu_write(REG(0x1FC), 0x7FFF);
            spu_write(REG(0x1FE), 0x7FFF);
            spu_write(REG(0x184), 0x7FFF);
            spu_write(REG(0x186), 0x7FFF);
            spu_write(REG(0x198), 0x0F0F);
            spu_write(MAIN_L, main_l);
            spu_write(MAIN_R, main_l);  // both sides, so that each meets the -0x8000 volume
            std::vector<int16_t> cd(2 * 20470);
            for (int16_t& c : cd) c = int16_t((x = x * 1664525u + 1013904223u) >> 16);
            spu_cd_audio_push(cd.data(), 20470);
            spu_write(CD_VOL_L, 0x2000);
            spu_write(CD_VOL_R, 0x1000);
            spu_write(CTRL, 0xC081);  // CD audio on
            spu_write(KON_LO, 0xFFFF);
            spu_write(KON_HI, 0x00FF);
            std::vector<uint32_t>& frames = results[order].frames;
            for (int step = 0; step < 10; ++step) {
                const uint64_t sounding = spu_nonzero_frames();
                advance(768 * 2047);
                const std::vector<uint32_t> got = pop_all();
                frames.insert(frames.end(), got.begin(), got.end());
                // The block's peak and its sounding frames, as its frames show them.
                int32_t peak = 0;
                uint64_t nonzero = 0;
                for (uint32_t f : got) {
                    const int32_t m = std::max(std::abs(int32_t(left(f))), std::abs(int32_t(right(f))));
                    peak = std::max(peak, m);
                    nonzero += m != 0;
                }
                EXPECT_EQ(spu_last_peak(), peak) << main_l << " step " << step;
                EXPECT_EQ(spu_nonzero_frames() - sounding, nonzero) << main_l << " step " << step;
            }
            results[order].peak = spu_peak();
            results[order].nonzero = spu_nonzero_frames();
            results[order].ram.assign(spu::ram, spu::ram + spu::RAM_BYTES);
        }
        spu::mixer_frame_order = false;
        ASSERT_EQ(results[0].frames.size(), 20470u);
        EXPECT_TRUE(results[1].frames == results[0].frames) << main_l;
        EXPECT_EQ(results[1].peak, results[0].peak) << main_l;
        EXPECT_EQ(results[1].nonzero, results[0].nonzero) << main_l;
        EXPECT_TRUE(results[1].ram == results[0].ram) << main_l;
        if (main_l == 0x4000) {
            EXPECT_EQ(results[0].peak, 0x7FFF);  // the limits were reached
        }
    }
}

// One voice at a time that reaches, within a block, sound RAM the block
// writes: a capture buffer from the start (voice 0), through its loop or past
// the end of sound RAM, or the reverb's writes at its own pitch or faster,
// modulated, than that pitch. Each
// must send the block to the frame-by-frame order, or the voice would read
// what sound RAM held before the block.
TEST_F(SpuRenderOrder, AVoiceReachingWhatTheBlockWritesIsFound)
{
    constexpr uint32_t kBase = 0x70000;  // the reverb area, written at the walk position
    struct Case {
        const char* what;
        int voice;
        uint32_t start, repeat;
        uint16_t pitch;
        bool modulated;
    };
    const Case cases[] = {
        {"voice 0 plays the CD-left capture buffer", 0, 0x0000, 0x0000, 0x1000, false},
        {"a loop leads into the CD-left capture buffer", 4, 0x3000, 0x0000, 0x1000, false},
        {"the voice starts on a block that repeats from that buffer", 6, 0x3010, 0x0000, 0x1000, false},
        {"the voice walks into the reverb's writes", 3, kBase - 0x300, 0x3000, 0x1000, false},
        {"modulated, the voice walks into the reverb's writes", 1, kBase - 0x600, 0x3000, 0x1000, true},
        {"the voice plays where the reverb writes", 2, kBase, 0x3000, 0x1000, false},
        // Only a state image leaves a voice past the last whole block: it reads block 0.
        {"the voice stands past the last block", 5, 0x7FFF8, 0x3000, 0x1000, false},
    };
    std::string dc(16, char(0x77));  // the modulator: a loud, steady positive output
    dc[0] = 0x00, dc[1] = 0x07;
    std::string ends(32, '\0');  // a plain block, then one that ends and repeats
    ends[17] = 0x03;
    std::vector<int16_t> cd(2 * 2100);
    uint32_t x = 0x2545F491u;
    for (int16_t& c : cd) c = int16_t((x = x * 1664525u + 1013904223u) >> 16);
    for (const Case& c : cases) {
        std::vector<uint32_t> out[2];
        std::vector<uint8_t> ram[2], voices[2];
        for (int order = 0; order < 2; ++order) {
            spu::mixer_frame_order = order == 0;
            SetUp();
            upload(0x2000, dc);
            upload(0x3000, ends);
            for (uint32_t off = 0x1C0; off <= 0x1FA; off += 2) spu_write(REG(off), 0);
            for (uint32_t off : {0x1C4u, 0x1CEu, 0x1FCu, 0x1FEu}) spu_write(REG(off), 0x7000);
            // Only the left same-side reflection writes at the walk position; the other writes land far ahead.
            for (uint32_t off : {0x1D6u, 0x1E4u, 0x1E6u, 0x1F4u, 0x1F6u, 0x1F8u, 0x1FAu}) spu_write(REG(off), 0x1000);
            spu_write(REG(0x1A2), kBase / 8);
            spu_cd_audio_push(cd.data(), 2100);
            spu_write(CD_VOL_L, 0x7FFF);
            spu_write(CD_VOL_R, 0x7FFF);
            spu_write(MAIN_L, 0x3FFF);
            spu_write(MAIN_R, 0x3FFF);
            spu_write(CTRL, ENABLE | 0x80 | 0x04 | 0x01);  // reverb writes, CD audio into the reverb
            uint32_t keys = 1u << c.voice;
            if (c.modulated) {
                spu_write(VOICE(0, 0x4), 0x1000);
                spu_write(VOICE(0, 0x6), 0x2000 / 8);
                spu_write(VOICE(0, 0x8), 0x000F);
                spu_write(REG(0x190), 1u << c.voice);
                keys |= 1;
            }
            spu_write(VOICE(c.voice, 0x0), 0x3FFF);
            spu_write(VOICE(c.voice, 0x2), 0x3FFF);
            spu_write(VOICE(c.voice, 0x4), c.pitch);
            spu_write(VOICE(c.voice, 0x6), c.start / 8);
            spu_write(VOICE(c.voice, 0x8), 0x000F);
            spu_write(VOICE(c.voice, 0xE), c.repeat / 8);
            spu_write(KON_LO, keys);
            spu::s.voices[c.voice].cur_addr = c.start;
            advance(768 * 2048);  // one block
            out[order] = pop_all();
            ram[order].assign(spu::ram, spu::ram + spu::RAM_BYTES);
            FieldBytes fields{voices[order]};
            spu::fields(fields, spu::s);
        }
        spu::mixer_frame_order = false;
        ASSERT_EQ(out[0].size(), 2048u) << c.what;
        size_t at = 0;
        while (at < out[0].size() && out[1][at] == out[0][at]) ++at;
        EXPECT_EQ(at, out[0].size()) << c.what << ": differs at frame " << at;
        EXPECT_TRUE(ram[1] == ram[0]) << c.what;
        EXPECT_TRUE(voices[1] == voices[0]) << c.what;
    }
}

// Envelopes standing still at their slowest rates (attack, sustain, release)
// count nothing in either order: when the guest then sets a moving rate, each
// phase takes its first step at the same frame.
TEST_F(SpuRenderOrder, FrozenEnvelopesCountNothingInEitherOrder)
{
    std::string loud(16, char(0x35));
    loud[0] = 0x02, loud[1] = 0x07;  // one block looping on itself
    const std::vector<uint32_t> out = alike_in_both_orders([&] {
        upload(0x2000, loud);
        const uint16_t lo[3] = {0x7F00, 0x000F, 0x000F}, hi[3] = {0x0000, 0x1FC0, 0x001F};
        for (int v = 0; v < 3; ++v) {
            spu_write(VOICE(v, 0x0), 0x3FFF);
            spu_write(VOICE(v, 0x2), 0x3FFF);
            spu_write(VOICE(v, 0x4), 0x1000);
            spu_write(VOICE(v, 0x6), 0x2000 / 8);
            spu_write(VOICE(v, 0x8), lo[v]);
            spu_write(VOICE(v, 0xA), hi[v]);
        }
        spu_write(MAIN_L, 0x3FFF);
        spu_write(MAIN_R, 0x3FFF);
        spu_write(CTRL, ENABLE);
        spu_write(KON_LO, 0x7);
        advance(768 * 100);
        spu_write(KOFF_LO, 0x4);  // voice 2 releases at its slowest rate
        advance(768 * 3000);
        spu_write(VOICE(0, 0x8), 0x4000);  // moving attack, sustain and release rates
        spu_write(VOICE(1, 0xA), 0x1400);
        spu_write(VOICE(2, 0xA), 0x000A);
        advance(768 * 3000);
    });
    EXPECT_EQ(out.size(), 6100u);
}

// A volume sweep whose counter stands past its top (a state image can hold
// any count) steps at its next frame in either order.
TEST_F(SpuRenderOrder, ASweepCounterPastItsTopStepsAtOnceInEitherOrder)
{
    std::string loud(16, char(0x35));
    loud[0] = 0x02, loud[1] = 0x07;
    const std::vector<uint32_t> out = alike_in_both_orders([&] {
        upload(0x2000, loud);
        spu_write(VOICE(0, 0x0), 0x8040);  // slow rising sweeps
        spu_write(VOICE(0, 0x2), 0x8044);
        spu_write(VOICE(0, 0x4), 0x1000);
        spu_write(VOICE(0, 0x6), 0x2000 / 8);
        spu_write(VOICE(0, 0x8), 0x000F);
        spu_write(MAIN_L, 0x3FFF);
        spu_write(MAIN_R, 0x3FFF);
        spu_write(CTRL, ENABLE);
        spu_write(KON_LO, 1);
        spu::s.voice_env[0][0].counter = 0x9000;
        spu::s.voice_env[0][1].counter = 0x12345;
        advance(768 * 1000);
    });
    EXPECT_EQ(out.size(), 1000u);
}

// Envelope levels above the top (a state image can hold any 16-bit level; the
// ADSR never sets one) scale the samples past 16 bits: each order limits the
// voice's output, so both give the same clipped frames and capture buffers.
TEST_F(SpuRenderOrder, LevelsAboveTheEnvelopesTopAreLimitedAlike)
{
    std::string data;
    uint32_t x = 0x0BADF00Du;
    for (int b = 0; b < 16; ++b) {
        std::string blk(16, '\0');
        for (char& c : blk) c = char((x = x * 1664525u + 1013904223u) >> 24);
        blk[0] = char(b % 2);  // loud: shifts 0 and 1, no filter
        blk[1] = char(b == 0 ? 0x04 : b == 15 ? 0x03 : 0x00);
        data += blk;
    }
    std::vector<uint32_t> frames[2];
    std::vector<uint8_t> capture[2];
    for (int order = 0; order < 2; ++order) {
        spu::mixer_frame_order = order == 0;
        SetUp();
        upload(0x2000, data);
        for (int v = 1; v <= 3; v += 2) {
            spu_write(VOICE(v, 0x0), 0x3FFF);
            spu_write(VOICE(v, 0x2), 0x2000);
            spu_write(VOICE(v, 0x4), 0x0D00 + 0x200 * v);
            spu_write(VOICE(v, 0x6), 0x2000 / 8);
            spu_write(VOICE(v, 0xA), 0x1FC0);  // a sustain that never moves
        }
        spu_write(REG(0x1A2), 0xE000);
        spu_write(REG(0x190), 1u << 3);  // voice 3 follows silent voice 2: its own pitch, frame by frame
        spu_write(MAIN_L, 0x3FFF);
        spu_write(MAIN_R, 0x3FFF);
        spu_write(CTRL, ENABLE);
        spu_write(KON_LO, 0x000A);
        for (int v = 1; v <= 3; v += 2) {
            spu::s.voices[v].env_phase = spu::SUSTAIN;
            spu::s.voices[v].env_level = v == 1 ? 0xFFFF : 0x9000;
        }
        advance(768 * 1500);
        frames[order] = pop_all();
        capture[order].assign(spu::ram + 0x800, spu::ram + 0x1000);
    }
    spu::mixer_frame_order = false;
    ASSERT_EQ(frames[0].size(), 1500u);
    EXPECT_TRUE(frames[1] == frames[0]);
    EXPECT_TRUE(capture[1] == capture[0]);
    int limited = 0;
    for (size_t i = 0; i < 0x200; i += 2) limited += (capture[0][i] | capture[0][i + 1] << 8) == 0x7FFF;
    EXPECT_GT(limited, 0) << "voice 1 reaches the limit";
}

// A reverb area starting inside the voice-3 capture buffer: no voice reads
// what the block writes (the voice plays from sound RAM with reverb writes
// off, or from a sample bank with them on), yet the reverb reads the capture
// buffer, so each frame's reverb must see only the capture writes of the
// frames before it. The taps read just ahead of the walk position, where the
// capture writes arrive a few hundred frames later in the same block.
TEST_F(SpuRenderOrder, ReverbReadingTheCaptureBufferSeesEarlierFramesOnly)
{
    std::string data;
    uint32_t x = 0x13579BDFu;
    for (int b = 0; b < 32; ++b) {
        std::string blk(16, '\0');
        for (char& c : blk) c = char((x = x * 1664525u + 1013904223u) >> 24);
        blk[0] = char(b % 4);
        blk[1] = char(b == 0 ? 0x04 : b == 31 ? 0x03 : 0x00);
        data += blk;
    }
    for (const bool from_bank : {false, true}) {
        std::vector<uint32_t> results[2];
        std::vector<uint8_t> ram[2];
        for (int order = 0; order < 2; ++order) {
            spu::mixer_frame_order = order == 0;
            SetUp();
            if (from_bank) {
                ASSERT_EQ(spu_register_sample_bank(2, reinterpret_cast<const uint8_t*>(data.data()),
                                                   uint32_t(data.size())),
                          1);
                ASSERT_EQ(spu_bind_next_voice_bank(3, 2), 1);
            } else {
                upload(0x2000, data);
            }
            spu_write(VOICE(3, 0x0), 0x3FFF);
            spu_write(VOICE(3, 0x2), from_bank ? 0x0800 : 0x3FFF);
            spu_write(VOICE(3, 0x4), 0x1000);
            spu_write(VOICE(3, 0x6), from_bank ? 0 : 0x2000 / 8);
            spu_write(VOICE(3, 0x8), 0x000F);
            spu_write(VOICE(3, 0xA), 0x1FDF);
            spu_write(REG(0x198), 1u << 3);
            spu_write(REG(0x1A2), 0x01C8);  // the area starts at 0xE40, 0x1C0 bytes below the capture buffers' end
            for (uint32_t off = 0x1C0; off <= 0x1C2; off += 2) spu_write(REG(off), 0x0001);
            for (uint32_t off = 0x1C4; off <= 0x1D2; off += 2) spu_write(REG(off), 0x5000);
            for (uint32_t off = 0x1D4; off <= 0x1FA; off += 2) spu_write(REG(off), 0x0004);
            for (uint32_t off = 0x184; off <= 0x186; off += 2) spu_write(REG(off), 0x7FFF);
            for (uint32_t off = 0x1FC; off <= 0x1FE; off += 2) spu_write(REG(off), 0x7FFF);
            spu_write(MAIN_L, 0x3FFF);
            spu_write(MAIN_R, 0x3FFF);
            spu_write(CTRL, from_bank ? 0xC080 : 0xC000);  // reverb writes only for the bank's voice
            spu_write(KON_LO, 1u << 3);
            advance(768 * 0x300);  // one block
            results[order] = pop_all();
            ram[order].assign(spu::ram, spu::ram + 0x1000);
        }
        spu::mixer_frame_order = false;
        ASSERT_EQ(results[0].size(), 0x300u);
        size_t at = 0;
        while (at < results[0].size() && results[1][at] == results[0][at]) ++at;
        EXPECT_EQ(at, results[0].size()) << from_bank << " differs at frame " << at;
        EXPECT_TRUE(ram[1] == ram[0]) << from_bank;  // the capture buffers and the area's start
        EXPECT_NE(ram[0][0xC00 + 0x200], 0) << from_bank;
    }
}

}  // namespace
}  // namespace spu_test
