// The voice pipeline and the reverb against an independent Python model of
// the same arithmetic: ADPCM encoded by the model, played and compared bit for bit.
#include <cstring>
#include <fstream>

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

}  // namespace
}  // namespace spu_test
