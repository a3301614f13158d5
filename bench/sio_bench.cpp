// Cost of a pad poll through the bus: five bytes, each shifted, answered and
// acknowledged on the device scheduler, as a game's driver does every frame.
#include <benchmark/benchmark.h>

#include <vector>

#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/bus/memory.h"
#include "runtime/machine/machine.h"
#include "runtime/devices/sio/sio.h"

namespace {

constexpr uint32_t DATA = 0x1F801040, CTRL = 0x1F80104A, I_STAT = 0x1F801070;

void ensure_machine()
{
    static const bool ready = [] {
        const std::vector<uint8_t> rom(0x80000, 0);
        return machine_memory_init(rom.data(), rom.size()) != 0;
    }();
    (void)ready;
}

void BM_SioPadPoll(benchmark::State& state)
{
    ensure_machine();
    psx_cycles_reset_for_boot();
    interrupts_init();
    sio_init();
    sio_set_pad_connected(0, 1);
    sio_set_pad_state(0xBFFF);
    uint32_t buttons = 0;
    for (auto _ : state) {
        psx_write_half(CTRL, 0x1003);
        for (uint8_t b : {0x01, 0x42, 0x00, 0x00, 0x00}) {
            psx_write_byte(DATA, b);
            psx_advance_cycles(1088 + 170);
            buttons = buttons << 8 | psx_read_byte(DATA);
            psx_write_word(I_STAT, ~(1u << 7));
            psx_write_half(CTRL, 0x1013);
        }
        psx_write_half(CTRL, 0);
    }
    benchmark::DoNotOptimize(buttons);
    state.counters["polls/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_SioPadPoll);

}  // namespace
