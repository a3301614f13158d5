// The voice pipeline and the reverb against an independent Python model of
// the same arithmetic: ADPCM encoded by the model, played and compared bit for bit.
#include <cstring>
#include <fstream>
#include <map>

#include "runtime/devices/spu/spu_debug.h"
#include "tests/config/temp_tree.h"
#include "tests/devices_spu/spu_fixture.h"

namespace spu_test {
namespace {

using SpuModel = SpuTest;

bool run_model(const std::string& args)
{
    const std::string cmd = "python3 '" TEST_SOURCE_DIR "/spu_model.py' " + args;
    return std::system(cmd.c_str()) == 0;
}

std::vector<uint32_t> frames_of(const std::string& bytes)
{
    std::vector<uint32_t> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
}

size_t first_difference(const std::vector<uint32_t>& a, const std::vector<uint32_t>& b)
{
    for (size_t i = 0; i < std::min(a.size(), b.size()); ++i)
        if (a[i] != b[i]) return i;
    return a.size() == b.size() ? std::string::npos : std::min(a.size(), b.size());
}

TEST_F(SpuModel, VoiceOutputMatchesTheModelBitForBit)
{
    struct Case {
        uint16_t pitch, adsr_lo, adsr_hi, vol_l, vol_r;
    };
    // Linear attack, exponential decay and sustain, exponential release; a fixed
    // left volume and a rising right sweep. The second pitch exercises the
    // interpolation between samples. The third attacks exponentially at a rate
    // whose slowed steps above 0x6000 are halved, not quartered; the fourth at
    // the first rate whose steps are not cut at all.
    const Case cases[] = {{0x1000, 0x2A6A, 0xD42C, 0x3000, 0x8030},
                          {0x0C35, 0x8F3F, 0x4DCA, 0x2800, 0xC05A},
                          {0x1000, 0xA80F, 0xD42C, 0x3000, 0x3000},
                          {0x1000, 0xAC0F, 0xD42C, 0x3000, 0x3000}};
    constexpr int kFrames = 6000, kKeyOff = 4000;
    constexpr uint16_t kMain = 0x3FFF;
    for (const Case& c : cases) {
        SetUp();
        TempTree tree;
        char args[256];
        std::snprintf(args, sizeof args, "voice '%s/runtime/devices/spu/spu_gauss_table.cpp' '%s' %u %u %u %u %u %u %d %d",
                      SOURCE_DIR, tree.root().c_str(), c.pitch, c.adsr_lo, c.adsr_hi, c.vol_l, c.vol_r, kMain,
                      kFrames, kKeyOff);
        ASSERT_TRUE(run_model(args));
        const std::string blocks = TempTree::read(tree.path("blocks.bin"));
        const std::vector<uint32_t> expected = frames_of(TempTree::read(tree.path("expected.bin")));
        ASSERT_EQ(expected.size(), size_t(kFrames));

        upload(0x1000, blocks);
        spu_write(CTRL, ENABLE);
        spu_write(MAIN_L, kMain);
        spu_write(MAIN_R, kMain);
        spu_write(VOICE(0, 0x0), c.vol_l);
        spu_write(VOICE(0, 0x2), c.vol_r);
        spu_write(VOICE(0, 0x4), c.pitch);
        spu_write(VOICE(0, 0x6), 0x1000 / 8);
        spu_write(VOICE(0, 0x8), c.adsr_lo);
        spu_write(VOICE(0, 0xA), c.adsr_hi);
        spu_write(KON_LO, 1);
        frames(kKeyOff);
        spu_write(KOFF_LO, 1);
        frames(kFrames - kKeyOff);
        const std::vector<uint32_t> got = pop_all();
        const size_t at = first_difference(got, expected);
        EXPECT_EQ(at, std::string::npos) << "pitch " << c.pitch << " first differs at frame " << at;

        size_t loud = 0;
        for (uint32_t f : got) loud += std::abs(left(f)) > 1000;
        EXPECT_GT(loud, 1000u) << "the voice should be heard";
    }
}

TEST_F(SpuModel, ReverbImpulseMatchesTheModel)
{
    TempTree tree;
    constexpr int kFrames = 6000;
    ASSERT_TRUE(run_model("reverb '" + tree.root().string() + "' " + std::to_string(kFrames)));
    std::ifstream regs(tree.path("regs.txt"));
    uint32_t index, value, base = 0;
    while (regs >> index >> value) {
        spu_write(0x1F801C00 + 2 * index, value);
        if (index == 0x1A2 / 2) base = value * 8;
    }
    ASSERT_NE(base, 0u);
    spu_write(CTRL, ENABLE | 0x4000 | 0x80 | 0x4 | 0x1);
    spu_write(CD_VOL_L, 0x7FFF);
    spu_write(CD_VOL_R, 0x7FFF);
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    const int16_t impulse[2] = {20000, -15000};
    spu_cd_audio_push(impulse, 1);
    frames(kFrames);

    const std::vector<uint32_t> expected = frames_of(TempTree::read(tree.path("expected.bin")));
    const std::vector<uint32_t> got = pop_all();
    const size_t at = first_difference(got, expected);
    EXPECT_EQ(at, std::string::npos) << "first differs at frame " << at;
    size_t tail = 0;
    for (size_t i = 100; i < got.size(); ++i) tail += got[i] != 0;
    EXPECT_GT(tail, 1000u) << "the impulse should ring on";

    const std::string work = TempTree::read(tree.path("work.bin"));
    ASSERT_EQ(work.size(), 0x80000 - base);
    EXPECT_EQ(std::memcmp(work.data(), spu_get_ram() + base, work.size()), 0);
}

// The reference timing model against the model's own description of it: two
// voices under a schedule of register writes (keys acting after the frame,
// a key-off too soon after the key on, a repeat address set by the guest,
// pitch modulation past the step limit, headers with shifts above 12, a
// one-shot end), the reverb behind its resampler, compared bit for bit: the
// output, all of sound RAM (capture buffers and the reverb's work area), the
// frame of the first interrupt, the end flags, the repeat registers and the
// end events logged.
TEST_F(SpuModel, ReferenceTimingMatchesTheModelBitForBit)
{
    constexpr int kFrames = 3000;
    for (const int variant : {0, 1, 2}) {
        setenv("PSX_GPU_DMA_MODEL", "calderine-2.2.2-bounded-linked-list", 1);
        SetUp();
        unsetenv("PSX_GPU_DMA_MODEL");
        ASSERT_TRUE(spu::key_timing);
        TempTree tree;
        const std::string args = "reference '" SOURCE_DIR "/runtime/devices/spu/spu_gauss_table.cpp' '" +
                                 tree.root().string() + "' " + std::to_string(kFrames) + " " + std::to_string(variant);
        ASSERT_TRUE(run_model(args));
        upload(0x1000, TempTree::read(tree.path("blocks.bin")));
        std::map<uint32_t, std::vector<std::pair<uint32_t, uint32_t>>> script;
        std::ifstream script_file(tree.path("script.txt"));
        for (uint32_t frame, address, value; script_file >> frame >> address >> value;)
            script[frame].push_back({address, value});
        std::map<std::string, int64_t> want;
        std::ifstream state(tree.path("state.txt"));
        std::string name;
        for (int64_t value; state >> name >> value;) want[name] = value;
        int64_t irq_frame = -1;
        for (uint32_t j = 0; j < uint32_t(kFrames); ++j) {
            for (const auto& [address, value] : script[j]) spu_write(address, value);
            frames(1);
            if (irq_frame < 0 && spu::s.irq_flag) irq_frame = j;
        }
        const std::vector<uint32_t> expected = frames_of(TempTree::read(tree.path("expected.bin")));
        const std::vector<uint32_t> got = pop_all();
        const size_t at = first_difference(got, expected);
        EXPECT_EQ(at, std::string::npos) << "variant " << variant << " first differs at frame " << at;
        const std::string ram = TempTree::read(tree.path("ram.bin"));
        ASSERT_EQ(ram.size(), size_t(0x80000));
        size_t first_byte = 0;
        while (first_byte < ram.size() && uint8_t(ram[first_byte]) == spu_get_ram()[first_byte]) ++first_byte;
        EXPECT_EQ(first_byte, ram.size()) << "variant " << variant << " sound RAM first differs at " << std::hex
                                          << first_byte;
        EXPECT_EQ(irq_frame, want["irq_frame"]) << variant;
        EXPECT_GE(irq_frame, 0) << variant;
        EXPECT_EQ(int64_t(spu::s.endx_latch), want["endx"]) << variant;
        EXPECT_EQ(int64_t(spu_read(VOICE(0, 0xE))), want["repeat0"]) << variant;
        EXPECT_EQ(int64_t(spu_read(VOICE(1, 0xE))), want["repeat1"]) << variant;
        std::vector<SpuEvent> events(spu_event_total());
        events.resize(spu_event_get(events.data(), uint32_t(events.size())));
        for (const auto& [kind, name] : {std::pair<uint8_t, std::string>{4, "end_loop"}, {3, "end_stop"}}) {
            int64_t n = 0, sum = 0;
            for (const SpuEvent& e : events)
                if (e.kind == kind) ++n, sum += 1000000 * int64_t(e.voice) + e.addr;
            EXPECT_EQ(n, want[name]) << variant << " " << name;
            EXPECT_EQ(sum, want[name + "_sum"]) << variant << " " << name;
            EXPECT_GT(n, 0) << variant << " " << name;
        }

        EXPECT_EQ(int64_t(spu::s.voices[0].sample_idx), want["read_pos0"]) << variant;
        EXPECT_EQ(int64_t(spu::s.voices[1].sample_idx), want["read_pos1"]) << variant;

        size_t loud = 0, reverb_written = 0;
        for (uint32_t f : got) loud += std::abs(left(f)) > 1000;
        const std::string blocks = TempTree::read(tree.path("blocks.bin"));
        for (uint32_t a = 0x1000; a < 0x80000; ++a)
            reverb_written += spu_get_ram()[a] != (a - 0x1000 < blocks.size() ? uint8_t(blocks[a - 0x1000]) : 0);
        EXPECT_GT(loud, 500u) << variant << ": the voices should be heard";
        EXPECT_GT(reverb_written, 1000u) << variant << ": the reverb should write its work area";
    }
}

}  // namespace
}  // namespace spu_test
