#include <benchmark/benchmark.h>

#include <filesystem>
#include <vector>

#include "bench/bench_discs.h"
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
    std::vector<uint8_t> buf(2352);
    const uint32_t n = reader.GetSectorCount();
    for (auto _ : state) {
        for (uint32_t lba = 0; lba < n; ++lba) {
            const bool ok = raw ? reader.ReadRawSector(lba, buf.data()) : reader.ReadSector(lba, buf.data());
            benchmark::DoNotOptimize(ok);
        }
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * n * (raw ? 2352 : 2048));
}

void BM_DiscReadBinRaw(benchmark::State& state) { read_all(state, images().cue, true); }
void BM_DiscReadBinCooked(benchmark::State& state) { read_all(state, images().cue, false); }
void BM_DiscReadChdRaw(benchmark::State& state)
{
    if (!images().have_chd) return state.SkipWithError("chdman is not available");
    read_all(state, images().chd, true);
}

}  // namespace

BENCHMARK(BM_DiscReadBinRaw)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscReadBinCooked)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DiscReadChdRaw)->Unit(benchmark::kMillisecond);
