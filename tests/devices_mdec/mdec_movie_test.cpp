// End to end: the movie player the demo disc boots (the demo's own movie code)
// runs in the interpreter, feeds the decoder through DMA channel 0 from RAM,
// takes the pictures back through channel 1 and uploads them to VRAM through
// channel 2; every frame there must look like the encoder's source picture.
// The demo disc carries the same movie as Form 2 sectors, in both its forms.
#include <cmath>

#include "runtime/bus/halt.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/gpu_dma_services.h"
#include "runtime/disc/disc_image_reader.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "tests/core_interp/guest_machine.h"
#include "tests/devices_mdec/mdec_fixture.h"

namespace {

using namespace mdec_test;

constexpr int W = 192, H = 144, FRAMES = 4;
constexpr double MIN_PSNR = 32.0;

std::vector<uint8_t> source(int n) { return read_file(std::string(DEMO_DIR) + "/movie/frame" + std::to_string(n) + ".rgb"); }

// PSNR of a 15-bit picture against the 24-bit source, both in 15-bit steps
// (the source rounded as the decoder rounds); pixel(x, y) gives the 15-bit value.
template <typename Pixel>
double psnr(const std::vector<uint8_t>& src, Pixel pixel)
{
    double sum = 0;
    for (int y = 0; y < H; ++y) {
        for (int x = 0; x < W; ++x) {
            const uint16_t p = pixel(x, y);
            for (int c = 0; c < 3; ++c) {
                const int want = std::min(31, ((src[size_t(y * W + x) * 3 + c] & 0xFC) + 4) >> 3);
                const double d = 8.0 * (((p >> (5 * c)) & 31) - want);
                sum += d * d;
            }
        }
    }
    const double mse = sum / (W * H * 3);
    return mse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 / mse);
}

class MoviePlayer : public guest_test::GuestMachine {
protected:
    void power_on(const char* model)
    {
        gpu_services_reset_defaults();
        gpu_dma_services_reset_defaults();
        gr_set_backend(0);
        gr_set_scale(1);
        gpu_init();
        dma_init();
        if (model) setenv("PSX_MDEC_SOURCE_MODEL", model, 1);
        else unsetenv("PSX_MDEC_SOURCE_MODEL");
        mdec_init();
        unsetenv("PSX_MDEC_SOURCE_MODEL");
    }

    void expect_frames_in_vram()
    {
        const uint16_t* vram = gpu_get_vram();
        for (int n = 0; n < FRAMES; ++n) {
            const int x0 = (n % 2) * W, y0 = (n / 2) * 256;
            const std::vector<uint8_t> src = source(n);
            ASSERT_EQ(src.size(), size_t(W * H * 3));
            const double db = psnr(src, [&](int x, int y) { return vram[(y0 + y) * 1024 + x0 + x]; });
            EXPECT_GT(db, MIN_PSNR) << "frame " << n;
        }
    }
};

TEST_F(MoviePlayer, EveryFrameReachesVramThroughDmaCloseToItsSource)
{
    power_on(nullptr);
    const guest_test::GuestElf& elf = load("movie_player");
    ASSERT_NE(elf.sym("main"), 0u);
    const uint32_t status = call(elf.sym("main"), 0, 0, 0, 50000000);
    EXPECT_EQ(status, 0x9604FFFFu) << std::hex << status;  // idle, drained, DMA in requested
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(mdec_get_decode_count(), uint32_t(FRAMES));
    EXPECT_EQ(mdec_recently_active(1), 1);
    expect_frames_in_vram();
}

// The reference model paces the decode by its FIFOs and cycle budget and
// emits 8 x 8 blocks, which DMA channel 1 places back into raster rows.
TEST_F(MoviePlayer, UnderTheReferenceModelTheFramesAreTheSame)
{
    power_on("calderine-2.3");
    const guest_test::GuestElf& elf = load("movie_player");
    const uint64_t start = psx_cycle_count;
    const uint32_t status = call(elf.sym("main"), 0, 0, 0, 50000000);
    EXPECT_EQ(status, 0x8600FFFFu) << std::hex << status;  // FIFOs empty, the last command done
    EXPECT_EQ(psx_halt_pending(), 0);
    EXPECT_EQ(mdec_get_decode_count(), uint32_t(FRAMES * (W / 16) * (H / 16)));
    // Every block costs 474 cycles: six a macroblock.
    EXPECT_GT(psx_cycle_count - start, uint64_t(FRAMES * (W / 16) * (H / 16) * 6 * 474));
    expect_frames_in_vram();
}

// The movie sectors of MOVIE.STR reassembled into frame streams.
std::vector<std::vector<uint32_t>> movie_from_disc(const std::string& image)
{
    PS1::ISOReader disc;
    EXPECT_TRUE(disc.Open(image)) << image;
    PS1::ISOFileEntry file;
    EXPECT_TRUE(disc.FindFile("MOVIE.STR", file));
    std::vector<std::vector<uint8_t>> frames;
    uint8_t raw[2352];
    for (uint32_t i = 0; i < file.size / 2048; ++i) {
        EXPECT_TRUE(disc.ReadRawSector(file.lba + i, raw));
        EXPECT_EQ(raw[18], 0x62) << "sector " << i;  // Form 2, real time, video
        EXPECT_EQ(raw[18], raw[22]);
        const uint8_t* h = raw + 24;
        EXPECT_EQ(h[0] | h[1] << 8, 0x0160);
        const uint32_t chunk = h[4] | h[5] << 8, frame = h[8] | h[9] << 8;
        const uint32_t bytes = h[12] | h[13] << 8 | h[14] << 16;
        if (frame > frames.size()) frames.emplace_back();
        std::vector<uint8_t>& f = frames.back();
        EXPECT_EQ(f.size(), chunk * 2016u);
        f.insert(f.end(), h + 32, h + 32 + 2016);
        if (f.size() >= bytes) f.resize(bytes);
    }
    std::vector<std::vector<uint32_t>> out;
    for (const auto& f : frames) out.push_back(words_of(f));
    return out;
}

TEST(DemoDisc, CarriesTheMovieAsForm2SectorsInBothForms)
{
    const std::string dir = std::string(DEMO_DIR) + "/";
    const auto cue = movie_from_disc(dir + "demo.cue");
    const auto chd = movie_from_disc(dir + "demo.chd");
    ASSERT_EQ(cue.size(), size_t(FRAMES));
    EXPECT_EQ(cue, chd);

    // The last frame off the disc decodes like the encoder's source.
    unsetenv("PSX_MDEC_SOURCE_MODEL");
    mdec_init();
    const std::string v = std::string(MDEC_VECTORS) + "/colour_d2_s0_b0";
    mdec_write(DATA, 0x40000001u);
    for (uint32_t w : words_of(read_file(v + ".qt"))) mdec_write(DATA, w);
    mdec_write(DATA, 0x60000000u);
    const std::vector<uint8_t> scale = read_file(v + ".scale");
    for (uint32_t w : words_of(scale)) mdec_write(DATA, w);
    const std::vector<uint32_t>& last = cue.back();
    mdec_write(DATA, decode_command(3, uint32_t(last.size())));
    ASSERT_EQ(mdec_dma_write_words(last.data(), uint32_t(last.size())), last.size());
    std::vector<uint16_t> px;
    while (mdec_dma_read_ready()) {
        const uint32_t w = mdec_dma_read_word();
        px.push_back(uint16_t(w));
        px.push_back(uint16_t(w >> 16));
    }
    ASSERT_EQ(px.size(), size_t(W * H));
    // Column-ordered macroblocks: 16-pixel strips of the full height.
    const double db = psnr(source(FRAMES - 1), [&](int x, int y) { return px[size_t((x / 16) * 16 * H + y * 16 + x % 16)]; });
    EXPECT_GT(db, MIN_PSNR);
}

}  // namespace
