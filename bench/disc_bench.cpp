#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "runtime/disc/cd_sector.h"
#include "runtime/disc/chd_disc.h"
#include "runtime/disc/disc_image_reader.h"

namespace {

namespace fs = std::filesystem;
constexpr uint32_t kSectors = 3000;  // about 7 MB of raw sectors

// A raw Mode 2 image whose sectors carry text-like data, its cue sheet, and a CHD made from it
// by chdman with its default codecs; built once per run in a temporary folder.
struct DiscImages {
    fs::path dir, cue, chd;
    bool have_chd = false;
    DiscImages()
    {
        dir = fs::temp_directory_path() / ("disc_bench_" + std::to_string(::getpid()));
        fs::create_directories(dir);
        cue = dir / "bench.cue";
        chd = dir / "bench.chd";
        std::ofstream bin(dir / "bench.bin", std::ios::binary);
        std::vector<uint8_t> s(2352);
        uint32_t x = 12345;
        for (uint32_t lba = 0; lba < kSectors; ++lba) {
            std::memcpy(s.data(), PS1::kCdSyncPattern, 12);
            const uint32_t t = lba + 150;
            s[12] = static_cast<uint8_t>(t / 4500 / 10 * 16 + t / 4500 % 10);
            s[13] = static_cast<uint8_t>((t / 75 % 60) / 10 * 16 + (t / 75 % 60) % 10);
            s[14] = static_cast<uint8_t>((t % 75) / 10 * 16 + (t % 75) % 10);
            s[15] = 2;
            for (uint32_t i = 16; i < 2352; ++i) {
                x = x * 1103515245u + 12345u;
                s[i] = static_cast<uint8_t>('a' + (x >> 16) % 16);
            }
            bin.write(reinterpret_cast<const char*>(s.data()), static_cast<std::streamsize>(s.size()));
        }
        bin.close();
        std::ofstream(cue) << "FILE \"bench.bin\" BINARY\n  TRACK 01 MODE2/2352\n    INDEX 01 00:00:00\n";
        const std::string cmd = "chdman createcd -f -i '" + cue.string() + "' -o '" + chd.string() + "' >/dev/null 2>&1";
        have_chd = std::system(cmd.c_str()) == 0;
    }
    ~DiscImages()
    {
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

const DiscImages& images()
{
    static const DiscImages d;
    return d;
}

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
