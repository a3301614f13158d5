/*
 * Gives each DMA test a reset controller facing a fake GPU. SetUp clears the shared g_gpu,
 * installs hooks that log GP0 words with their source and cycle and answer from its fields,
 * registers the GPU queue with the clock, then resets clock, interrupts and DMA, and enables the
 * channels last. Tests steer the GPU through g_gpu and drive registers with poke and peek.
 */
#pragma once
// A machine with the DMA controller reset, a recording GPU behind the ports
// and devices whose readiness each test sets.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "runtime/native/dirty_ram.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/gpu_dma_services.h"
#include "tests/core_bus/bus_fixture.h"

namespace dma_test {

constexpr uint32_t MADR(int ch) { return 0x1F801080 + 0x10 * ch; }
constexpr uint32_t BCR(int ch) { return MADR(ch) + 4; }
constexpr uint32_t CHCR(int ch) { return MADR(ch) + 8; }
constexpr uint32_t DPCR = 0x1F8010F0;
constexpr uint32_t DICR = 0x1F8010F4;
// Each channel has four bits, the top one its enable: channel 0's 9 is enable 8 plus priority 1.
constexpr uint32_t ALL_ENABLED = 0x0FEDCBA9;  // every channel on, reset priorities
constexpr uint32_t START = 1u << 24;
constexpr uint32_t FROM_RAM = 1;
constexpr uint32_t LIST_MODE = 2u << 9;
constexpr uint32_t BLOCK_MODE = 1u << 9;
constexpr uint32_t STEP_BACK = 2;
constexpr uint32_t IRQ_DMA_BIT = 1u << 3;

struct GpuWord {
    uint32_t source, word;
    uint64_t cycle;
    bool operator==(const GpuWord&) const = default;
};

// What the fake GPU received, and how it answers.
struct FakeGpu {
    std::vector<GpuWord> words;
    uint32_t next_source = 0xFFFFFFFFu;
    bool room = true;
    uint32_t distance = 0xFFFFFFFFu;
    uint32_t gpuread = 0;
};
// Global because the GPU hooks are captureless lambdas and can reach no fixture member.
inline FakeGpu g_gpu;

class Dma : public bus_test::Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        g_gpu = FakeGpu{};
        gpu_dma_services_reset_defaults();
        PsxGpuDmaServices gpu{};
        gpu.gpu_write_gp0 = [](uint32_t w) { g_gpu.words.push_back({g_gpu.next_source, w, psx_get_cycle_count()}); };
        gpu.gpu_set_gp0_source = [](uint32_t a) { g_gpu.next_source = a; };
        // Counts up on each read, so downloaded words show their order.
        gpu.gpu_read_gpuread = [] { return g_gpu.gpuread++; };
        gpu.gpu_queue_has_space = [] { return uint32_t(g_gpu.room); };
        gpu.gpu_queue_cycles_to_event = [] { return g_gpu.distance; };
        gpu_dma_services_install(&gpu);
        psx_clock_reset_registrations();
        static const PsxClockDevice queue = {"GPU queue", [] { return g_gpu.distance; }, [](uint32_t) {}, nullptr};
        psx_clock_register(psxclock::SLOT_GPU_QUEUE, &queue);
        psx_cycles_reset_for_boot();
        interrupts_init();
        dma_init();
        // Must follow dma_init, whose reset value 0x07654321 leaves every channel disabled.
        psx_write_word(DPCR, ALL_ENABLED);
    }

    static void poke(uint32_t addr, uint32_t v) { psx_write_word(addr, v); }
    static uint32_t peek(uint32_t addr) { return psx_read_word(addr); }
    static bool dma_irq() { return interrupts_get_stat() & IRQ_DMA_BIT; }
    static void ack_irqs() { interrupts_acknowledge(0, 0xFFFFFFFFu); }
};

}  // namespace dma_test
