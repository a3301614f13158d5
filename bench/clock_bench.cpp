/*
 * Times three ways of charging guest cycles: one at a time with device service kept out of the
 * timing, three at a time through psx_cyc_charge, and a whole field with three timers programmed.
 * Each benchmark calls boot_clock first, because the clock is global and would otherwise carry
 * over cycles and deadlines from the one before.
 */
#include <benchmark/benchmark.h>

#include "runtime/hw/clock.h"
#include "runtime/hw/timers.h"
#include "runtime/hw/video_timing.h"

namespace {

void boot_clock()
{
    psx_cycles_reset_for_boot();
    timers_init();
    interrupts_set_cycles_since_vblank(0);
}

// Charges that never reach a deadline: the cost of the common path.
void BM_AdvanceCyclesNoEventDue(benchmark::State& state)
{
    boot_clock();
    for (auto _ : state) {
        psx_advance_cycles(1);
        // Two cycles of margin catch the deadline before the next one-cycle charge can reach it;
        // the service runs untimed and the next deadline moves 2^40 cycles away.
        if (psx_cycle_count + 2 >= psx_next_service_cycle) {
            state.PauseTiming();
            psx_devices_mmio_sync();
            psx_next_service_cycle = psx_cycle_count + (1ull << 40);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_AdvanceCyclesNoEventDue);

void BM_CompiledChargeBatched(benchmark::State& state)
{
    boot_clock();
    for (auto _ : state) psx_cyc_charge(3);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_CompiledChargeBatched);

// One field's worth of device service with all three counters interrupting.
void BM_DeviceServiceOneField(benchmark::State& state)
{
    boot_clock();
    timers_write(0x1F801108, 500);
    timers_write(0x1F801104, 0x0158);
    timers_write(0x1F801118, 10);
    timers_write(0x1F801114, 0x0158);
    timers_write(0x1F801128, 2000);
    timers_write(0x1F801124, 0x0258);
    for (auto _ : state) {
        // The integer division drops a remainder of up to 63 cycles from the field.
        for (uint32_t i = 0; i < g_psx_vblank_cycles / 64; ++i) psx_cyc_charge(64);
        psx_cyc_batch_flush();
    }
    state.counters["fields/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DeviceServiceOneField)->Unit(benchmark::kMicrosecond);

}  // namespace
