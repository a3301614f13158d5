// Movie decoder throughput: macroblocks per second of a 320 x 240 frame
// (300 macroblocks, about 12 coefficients a block) through the fast model's
// DMA entry points and through the reference model, and the two IDCTs.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

#include "runtime/hw/clock.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/devices/mdec/mdec_blocks.h"

namespace {

constexpr uint32_t DATA = 0x1F801820, CONTROL = 0x1F801824;
constexpr int MACROBLOCKS = 20 * 15;

// Builds the compressed input as 16-bit codes and packs them two to a word, low half first. The
// fixed seed gives both models the same frame.
std::vector<uint32_t> frame_stream()
{
    std::mt19937 rng(1);
    std::vector<uint16_t> h;
    // Six blocks make a macroblock: two of colour and four of brightness.
    for (int m = 0; m < MACROBLOCKS * 6; ++m) {
        // A block opens with its quantiser scale, 4, in the top six bits and its DC value in the
        // low ten.
        h.push_back(uint16_t((4 << 10) | (rng() & 0x1FF)));
        uint32_t k = 0;
        // k follows the position in the block. Eleven steps of at most 4 reach 44, inside the 63
        // places after the DC value.
        for (int c = 0; c < 11; ++c) {
            const uint32_t run = rng() % 4;
            if ((k += run + 1) > 62) break;
            // The zero run goes in the top six bits and a signed level from -32 to 31 in the low
            // ten: run 2 with level -32 gives 0x0BE0.
            h.push_back(uint16_t(run << 10 | (((rng() % 64) - 32) & 0x3FF)));
        }
        h.push_back(mdec::END_OF_BLOCK);
    }
    if (h.size() & 1) h.push_back(mdec::END_OF_BLOCK);
    std::vector<uint32_t> w;
    for (size_t i = 0; i < h.size(); i += 2) w.push_back(h[i] | uint32_t(h[i + 1]) << 16);
    return w;
}

// Each command must be followed by exactly 32 data words: two 64-byte quantiser tables for the
// first, 64 halfwords of IDCT matrix for the second.
void load_tables()
{
    mdec_write(DATA, 0x40000001u);
    for (int i = 0; i < 32; ++i) mdec_write(DATA, 0x10101010u);
    mdec_write(DATA, 0x60000000u);
    for (int i = 0; i < 32; ++i) mdec_write(DATA, 0x5A825A82u - uint32_t(i) * 0x01000100u);
}

void power_on(const char* model)
{
    // The variable is set only around mdec_init and removed afterwards, so the choice of model
    // does not leak into the next benchmark. A null model leaves it unset.
    if (model) setenv("PSX_MDEC_SOURCE_MODEL", model, 1);
    else unsetenv("PSX_MDEC_SOURCE_MODEL");
    psx_cycles_reset_for_boot();
    mdec_init();
    unsetenv("PSX_MDEC_SOURCE_MODEL");
    // Bits 30 and 29 enable the DMA requests for input and output.
    mdec_write(CONTROL, 0x60000000u);
}

void BM_MdecFastFrame(benchmark::State& state)
{
    const uint32_t depth = uint32_t(state.range(0));
    power_on(nullptr);
    load_tables();
    const std::vector<uint32_t> words = frame_stream();
    // Sized for the larger format: 16 * 16 pixels of 3 bytes are 192 words a macroblock at 24
    // bits, against 128 at 15 bits.
    std::vector<uint32_t> out(MACROBLOCKS * 192);
    int64_t frames = 0;
    for (auto _ : state) {
        // The low 16 bits carry the word count. Here 1800 blocks of 13 codes make 23400 halfwords,
        // or 11700 words, which fits.
        mdec_write(DATA, (1u << 29) | depth << 27 | uint32_t(words.size()));
        mdec_dma_write_words(words.data(), uint32_t(words.size()));
        benchmark::DoNotOptimize(mdec_dma_read_words(out.data(), uint32_t(out.size())));
        ++frames;
    }
    state.SetItemsProcessed(frames * MACROBLOCKS);
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.SetLabel(depth == 2 ? "320x240 at 24 bits" : "320x240 at 15 bits");
}
BENCHMARK(BM_MdecFastFrame)->Arg(2)->Arg(3);

void BM_MdecReferenceFrame(benchmark::State& state)
{
    power_on("calderine-2.6.2");
    load_tables();
    for (int i = 0; i < 4; ++i) mdec_source_advance(128);
    const std::vector<uint32_t> words = frame_stream();
    int64_t frames = 0;
    uint64_t sink = 0;
    for (auto _ : state) {
        mdec_write(DATA, (1u << 29) | 3u << 27 | uint32_t(words.size()));
        // Status bit 30 means the input FIFO is full, so the model is advanced until it can take a
        // word. Bit 31 means the output FIFO is empty, so output is drained after each write until
        // that bit is set.
        for (uint32_t w : words) {
            while (mdec_read(CONTROL) & (1u << 30)) mdec_source_advance(128);
            mdec_write(DATA, w);
            while (!(mdec_read(CONTROL) & (1u << 31))) {
                uint32_t adjustment;
                sink += mdec_source_dma_read(&adjustment);
            }
        }
        // Blocks are still being decoded after the last word goes in. Advancing and draining
        // alternate until the busy bit, 29, clears, so the whole frame is timed.
        while (mdec_read(CONTROL) & (1u << 29)) {
            mdec_source_advance(128);
            while (!(mdec_read(CONTROL) & (1u << 31))) {
                uint32_t adjustment;
                sink += mdec_source_dma_read(&adjustment);
            }
        }
        ++frames;
    }
    benchmark::DoNotOptimize(sink);
    state.SetItemsProcessed(frames * MACROBLOCKS);
    state.counters["frames/s"] = benchmark::Counter(double(frames), benchmark::Counter::kIsRate);
    state.SetLabel("320x240 at 15 bits");
}
BENCHMARK(BM_MdecReferenceFrame);

template <void (*Idct)(mdec::Block&, const int16_t*)>
void BM_Idct(benchmark::State& state)
{
    std::mt19937 rng(3);
    int16_t scale[64];
    for (int16_t& v : scale) v = int16_t(int(rng() % 8192) - 4096);
    std::vector<mdec::Block> blocks(256);
    // Only the first 24 places can be non-zero, each with an even chance, which gives about 12
    // coefficients.
    for (mdec::Block& b : blocks)
        for (int i = 0; i < 64; ++i) b.v[i] = (i < 24 && rng() % 2) ? int16_t(int(rng() % 2048) - 1024) : 0;
    int64_t n = 0;
    for (auto _ : state) {
        for (const mdec::Block& src : blocks) {
            // The transform overwrites its block, so each call gets a fresh copy; otherwise the
            // next pass would transform earlier output. The copy is part of the measured time.
            mdec::Block b = src;
            Idct(b, scale);
            benchmark::DoNotOptimize(b);
        }
        n += int64_t(blocks.size());
    }
    state.SetItemsProcessed(n);
}
BENCHMARK_TEMPLATE(BM_Idct, mdec::idct_block_scalar)->Name("BM_IdctScalar");
BENCHMARK_TEMPLATE(BM_Idct, mdec::idct_block_sse2)->Name("BM_IdctSse2");

}  // namespace
