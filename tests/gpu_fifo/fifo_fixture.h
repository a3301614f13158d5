#pragma once
// A powered-on software GPU on a machine with RAM, the clock and the DMA
// controller, with the draw-time and queue models off until a test turns one on.
#include <gtest/gtest.h>

#include <initializer_list>

#include "runtime/hw/clock.h"
#include "runtime/hw/dma.h"
#include "runtime/hw/gpu_dma_services.h"
#include "runtime/bus/io_regs.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_fifo.h"
#include "runtime/gpu/gpu_services.h"
#include "tests/core_bus/bus_fixture.h"

namespace fifo_test {

class Fifo : public bus_test::Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        psx_clock_reset_registrations();
        gpu_dma_services_reset_defaults();
        psx_cycles_reset_for_boot();
        interrupts_init();
        gpu_services_reset_defaults();
        gr_set_backend(0);
        gr_set_scale(1);
        source_gpu_queue_enabled = 0;
        gpu_set_draw_timing(0);
        gpu_init();
        dma_init();
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});  // draw area: all of VRAM
    }
    void TearDown() override
    {
        source_gpu_queue_enabled = 0;
        gpu_set_draw_timing(0);
        Bus::TearDown();
    }

    static void gp0(std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
    }
    static uint32_t xy(int x, int y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); }
    static uint16_t px(int x, int y) { return gpu_get_vram()[(y & 511) * 1024 + (x & 1023)]; }
    // Draw-time mode from a clean credit at the current cycle.
    static void draw_timing_from_now()
    {
        gpu_set_draw_timing(1);
        gpu_fifo_reset();
    }
    static void queue_from_now()
    {
        source_gpu_queue_enabled = 1;
        gpu_fifo_reset();
    }
};

}  // namespace fifo_test
