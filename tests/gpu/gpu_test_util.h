#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"

// A powered-on GPU drawing in software at scale 1, reached through the bus at
// its register addresses.
class GpuTest : public ::testing::Test {
protected:
    void SetUp() override {
        gpu_services_reset_defaults();
        gr_set_backend(0);
        gr_set_scale(1);
        gpu_init();
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});  // draw area: all of VRAM
    }
    void TearDown() override {
        gr_set_scale(1);
        gpu_set_vblank_callback(nullptr);
    }
    static void gp0(std::initializer_list<uint32_t> words) {
        for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
    }
    static void gp1(uint32_t word) { psx_write_word(io::GPU_GP1, word); }
    static uint32_t gpustat() { return psx_read_word(io::GPU_GP1); }
    static uint32_t gpuread() { return psx_read_word(io::GPU_GP0); }
    static uint16_t px(int x, int y) { return gpu_get_vram()[(y & 511) * 1024 + (x & 1023)]; }
    static void set_px(int x, int y, uint16_t v) { gpu_get_vram()[(y & 511) * 1024 + (x & 1023)] = v; }
    static uint32_t xy(int x, int y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); }
    // Uploads w x h pixels at (x, y) through GP0 A0h.
    static void upload(int x, int y, int w, int h, const uint16_t* pixels) {
        gp0({0xA0000000, xy(x, y), xy(w, h)});
        const int n = w * h;
        for (int i = 0; i < n; i += 2)
            gp0({uint32_t(pixels[i]) | (i + 1 < n ? uint32_t(pixels[i + 1]) << 16 : 0)});
    }
};
