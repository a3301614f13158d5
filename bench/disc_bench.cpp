/*
 * Times reading a whole disc image sector by sector, from a raw BIN and from a CHD. Three of the
 * benchmarks go through ISOReader in read_all; the fourth opens the CHD directly so that it can
 * choose how hunks are decoded. They share the images built by the first call to images(), and the
 * CHD ones skip themselves when that file could not be made.
 */
#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "bench/bench_discs.h"
#include "runtime/disc/chd_disc.h"
#include "runtime/disc/disc_image_reader.h"

namespace {

using namespace bench_disc;
namespace fs = std::filesystem;

void read_all(benchmark::State& state, const fs::path& path, bool raw)
{
    PS1::ISOReader reader;
    if (!reader.Open(path.string())) {
        state.SkipWithError("could not open the image");
        return;
    }
    // Sized for a raw sector, so it also holds the 2048 bytes of a cooked one.
    std::vector<uint8_t> buf(2352);
    const uint32_t n = reader.GetSectorCount();
    for (auto _ : state) {
        for (uint32_t lba = 0; lba < n; ++lba) {
            const bool ok = raw ? reader.ReadRawSector(lba, buf.data()) : reader.ReadSector(lba, buf.data());
            benchmark::DoNotOptimize(ok);
        }
    }
    // The rate counts the bytes delivered: a pass over 3000 sectors is 3000 * 2352 = 7,056,000
    // bytes raw but 3000 * 2048 = 6,144,000 cooked.
    state.SetBytesProcessed(int64_t(state.iterations()) * n * (raw ? 2352 : 2048));
}

void BM_DiscReadBinRaw(benchmark::State& state) { read_all(state, images().cue, true); }
void BM_DiscReadBinCooked(benchmark::State& state) { read_all(state, images().cue, false); }
void BM_DiscReadChdRaw(benchmark::State& state)
{
    if (!images().have_chd) return state.SkipWithError("chdman is not available");
    read_all(state, images().chd, true);
}

// The same read with every hunk decoded on the reader's thread (no read-ahead pool).
void BM_DiscReadChdRawOneThread(benchmark::State& state)
{
    if (!images().have_chd) return state.SkipWithError("chdman is not available");
    std::unique_ptr<PS1::CHDState> chd;
    std::vector<PS1::CDTrack> tracks;
    if (!PS1::chd_open_disc(images().chd.string(), chd, tracks, 0)) return state.SkipWithError("could not open");
    std::vector<uint8_t> buf(2352);
    for (auto _ : state) {
        for (uint32_t lba = 0; lba < chd->total_frames; ++lba)
            benchmark::DoNotOptimize(PS1::read_chd_raw(*chd, lba, buf.data(), nullptr));
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * chd->total_frames * 2352);
}

}  // namespace

BENCHMARK(BM_DiscReadBinRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscReadBinCooked)->Unit(benchmark::kMillisecond);
// Wall time: the read-ahead pool works on other threads.
BENCHMARK(BM_DiscReadChdRaw)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_DiscReadChdRawOneThread)->Unit(benchmark::kMillisecond)->UseRealTime();
