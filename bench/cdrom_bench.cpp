// Data sectors through the CD-ROM controller at the instant rate of 4,096
// sectors per frame (the 500-cycle floor: about 1,129 sectors per frame), from
// a raw BIN and from a CHD: commands, data-ready interrupts, the data FIFO and
// the DMA word path, with the guest clock stepped as the device scheduler does.
#include <benchmark/benchmark.h>

#include <algorithm>

#include "bench/bench_discs.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/devices/cdrom/cdrom.h"

namespace {

using namespace bench_disc;

constexpr uint32_t REG0 = 0x1F801800, REG1 = 0x1F801801, REG2 = 0x1F801802, REG3 = 0x1F801803;
constexpr double SECTORS_PER_FRAME = 564480.0 / 500.0;

void command(uint8_t cmd, std::initializer_list<uint8_t> params = {})
{
    cdrom_write(REG0, 0);
    for (uint8_t p : params) cdrom_write(REG2, p);
    cdrom_write(REG1, cmd);
}

// Acknowledges whatever interrupt is up; returns its type.
uint8_t take_interrupt()
{
    cdrom_write(REG0, 1);
    const uint8_t flag = cdrom_read(REG3) & 7;
    if (flag == 1) {
        cdrom_write(REG0, 0);
        cdrom_write(REG3, 0x80);
        for (uint32_t i = cdrom_dma_sector_word_count(); i > 0; --i) benchmark::DoNotOptimize(cdrom_dma_read());
        cdrom_write(REG0, 1);
    }
    if (flag) cdrom_write(REG3, 0x1F);
    cdrom_write(REG0, 0);
    return flag;
}

void stream_sectors(benchmark::State& state, const fs::path& image)
{
    interrupts_init();
    psx_cycle_count = 1000000;
    cdrom_init(image.c_str());
    if (!cdrom_has_disc()) return state.SkipWithError("the image did not mount");
    g_disc_speed_divisor = 0;
    g_instant_max_per_frame = 4096;
    uint64_t sectors = 0;
    uint32_t lba = kSectors;  // restart at once
    for (auto _ : state) {
        if (lba + 1 >= kSectors) {
            command(0x02, {0x00, 0x02, 0x00});
            lba = 0;
            while (take_interrupt() != 3) {
                psx_cycle_count += 500;
                cdrom_advance(500);
            }
            command(0x06);
        }
        // One sector: step to the drive's next event until a data-ready interrupt is taken.
        for (;;) {
            const uint32_t d = std::clamp<uint32_t>(cdrom_cycles_to_irq(0xFFFFFFFFu), 1, 16384);
            psx_cycle_count += d;
            cdrom_advance(d);
            if (take_interrupt() == 1) break;
        }
        ++sectors;
        ++lba;
    }
    state.SetItemsProcessed(int64_t(sectors));
    state.counters["x_frame_rate"] =
        benchmark::Counter(double(sectors) / (SECTORS_PER_FRAME * 60.0), benchmark::Counter::kIsRate);
    g_instant_max_per_frame = 32;
    g_disc_speed_divisor = 1;
}

void BM_CdromSectorsInstantBin(benchmark::State& state) { stream_sectors(state, images().cue); }
void BM_CdromSectorsInstantChd(benchmark::State& state)
{
    if (!images().have_chd) return state.SkipWithError("chdman is not available");
    stream_sectors(state, images().chd);
}

}  // namespace

// Wall time: the CHD's hunks decode ahead on other threads.
BENCHMARK(BM_CdromSectorsInstantBin)->UseRealTime();
BENCHMARK(BM_CdromSectorsInstantChd)->UseRealTime();
