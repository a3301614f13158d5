// Save states on a machine whose RAM looks like a game's (code-like words,
// tables and zero runs) and whose VRAM holds a drawn picture: the time to save
// and load a full compressed image and its size, the raw capture behind
// rewind, and rewind's cost per emulated frame at the default interval.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/hw/clock.h"
#include "runtime/machine/machine.h"
#include "runtime/savestate/rewind.h"
#include "runtime/savestate/snapshot_ring.h"
#include "runtime/savestate/state_image.h"

namespace {

constexpr uint32_t kBios = 0x1234ABCD, kEntry = 0x80010000;

CPUState& machine()
{
    static CPUState cpu;
    static const bool ready = [] {
        std::vector<uint8_t> rom(0x80000);
        for (size_t i = 0; i < rom.size(); ++i) rom[i] = uint8_t(i * 2654435761u >> 24);
        if (!machine_memory_init(rom.data(), rom.size())) return false;
        psx_cycles_reset_for_boot();
        gpu_init();
        machine_devices_init(nullptr);
        psx_cpu_state_init(&cpu);
        cpu.pc = kEntry;
        // RAM: 1 MiB of instruction-like words, 512 KiB of small-valued tables, the rest zero.
        uint8_t* ram = memory_get_ram_ptr();
        uint32_t x = 0x12345678;
        for (uint32_t i = 0; i < (1u << 20); i += 4) {
            x = x * 1664525u + 1013904223u;
            const uint32_t word = (x >> 26) << 26 | (x >> 8 & 0x3FF) << 16 | (x & 0xFF);
            for (int b = 0; b < 4; ++b) ram[i + b] = uint8_t(word >> (8 * b));
        }
        for (uint32_t i = 1u << 20; i < (3u << 19); ++i) ram[i] = uint8_t((i * 7) % 23);
        // VRAM: a gradient frame with a textured block.
        std::vector<uint16_t> frame(320 * 240);
        for (uint32_t y = 0; y < 240; ++y)
            for (uint32_t px = 0; px < 320; ++px) frame[y * 320 + px] = uint16_t((px / 10) | (y / 8) << 5 | ((px ^ y) & 31) << 10);
        gr_vram_transfer_in(0, 0, 320, 240, frame.data());
        gr_vram_transfer_in(640, 0, 320, 240, frame.data());
        return true;
    }();
    (void)ready;
    return cpu;
}

void BM_StateSaveCompressed(benchmark::State& state)
{
    CPUState& cpu = machine();
    size_t size = 0;
    for (auto _ : state) {
        uint8_t* image = nullptr;
        if (!boot_state_save_buffer(&cpu, kBios, kEntry, &image, &size)) {
            state.SkipWithError("save failed");
            break;
        }
        std::free(image);
    }
    state.counters["image_bytes"] = double(size);
    state.counters["saves_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StateSaveCompressed)->Unit(benchmark::kMillisecond);

void BM_StateLoadCompressed(benchmark::State& state)
{
    CPUState& cpu = machine();
    uint8_t* image = nullptr;
    size_t size = 0;
    if (!boot_state_save_buffer(&cpu, kBios, kEntry, &image, &size)) {
        state.SkipWithError("save failed");
        return;
    }
    for (auto _ : state) {
        if (!boot_state_load_buffer_quiet(image, size, kBios, kEntry, &cpu)) {
            state.SkipWithError("load failed");
            break;
        }
    }
    std::free(image);
    state.counters["image_bytes"] = double(size);
    state.counters["loads_per_s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_StateLoadCompressed)->Unit(benchmark::kMillisecond);

// One rewind capture into a full ring of the default depth: the raw image
// into a reused buffer. Divided by the default interval it is the cost that
// rewind adds to every emulated frame.
void BM_RewindCapture(benchmark::State& state)
{
    CPUState& cpu = machine();
    RbeSnapRing* ring = rbe_snap_ring_create(rewind_config::DEFAULT_DEPTH);
    uint32_t tick = 0;
    for (; tick < rewind_config::DEFAULT_DEPTH + 1; ++tick) psx_capture_ring_save(ring, tick, &cpu, kBios, kEntry);
    for (auto _ : state) {
        // A frame's worth of drawing dirties some VRAM rows before each capture.
        const uint16_t pixel = uint16_t(tick);
        gr_vram_transfer_in(tick % 1024, tick % 512, 1, 1, &pixel);
        if (!psx_capture_ring_save(ring, ++tick, &cpu, kBios, kEntry)) {
            state.SkipWithError("capture failed");
            break;
        }
    }
    uint64_t size = 0;
    rbe_snap_ring_peek(ring, tick, &size);
    rbe_snap_ring_destroy(ring);
    state.counters["image_bytes"] = double(size);
    // Seconds of capture per emulated frame: capture time / interval.
    state.counters["s_per_frame"] =
        benchmark::Counter(double(rewind_config::DEFAULT_INTERVAL),
                           benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_RewindCapture)->Unit(benchmark::kMillisecond);

}  // namespace
