// The mixer, the pump and the audio callback run every frame and on the
// real-time audio thread: none of them may allocate.
#include <atomic>
#include <cstdlib>
#include <new>

#include "runtime/devices/audio_out/audio_output.h"
#include "tests/devices_spu/spu_fixture.h"

namespace {
std::atomic<uint64_t> g_news{0};
}

// The replacement pair hands out and takes back malloc's blocks.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
void* operator new(size_t n)
{
    g_news.fetch_add(1, std::memory_order_relaxed);
    if (void* p = std::malloc(n ? n : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace spu_test {
namespace {

using NoAllocation = SpuTest;

TEST_F(NoAllocation, MixerPumpAndCallback)
{
    // 24 voices, reverb and CD audio running.
    std::string block(16, char(0x37));
    block[0] = 0x12, block[1] = 0x07;
    upload(0x1000, block);
    for (int v = 0; v < 24; ++v) {
        spu_write(VOICE(v, 0x0), 0x2000);
        spu_write(VOICE(v, 0x2), 0x8040);
        spu_write(VOICE(v, 0x4), 0x0800 + 0x100 * v);
        spu_write(VOICE(v, 0x6), 0x1000 / 8);
    }
    spu_write(MAIN_L, 0x3FFF);
    spu_write(MAIN_R, 0x3FFF);
    spu_write(REG(0x1A2), 0xF000);
    spu_write(REG(0x198), 0xFFFF);
    spu_write(CTRL, 0xC085);
    spu_write(KON_LO, 0xFFFF);
    spu_write(KON_HI, 0x00FF);
    std::vector<int16_t> cd(2 * 4000, 1000);

    RabConfig c;
    rab_config_defaults(&c);
    c.in_rate = c.out_rate = 44100;
    ASSERT_EQ(rab_init(&s_drc, &c), 0);
    s_drc_ready = true;
    std::vector<uint8_t> device(4096);

    const uint64_t before = g_news.load();
    for (int i = 0; i < 60; ++i) {
        spu_cd_audio_push(cd.data(), 735);
        frames(735);
        sdl_audio_pump(false);
        sdl_drc_callback(nullptr, device.data(), int32_t(device.size()));
    }
    frames(100000);
    EXPECT_EQ(g_news.load() - before, 0u);
    EXPECT_GT(spu_peak(), 0);
    s_drc_ready = false;
    rab_free(&s_drc);
}

}  // namespace
}  // namespace spu_test
