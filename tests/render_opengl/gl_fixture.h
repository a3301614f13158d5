#pragma once
// A powered-on GPU drawing through the OpenGL renderer on an off-screen
// context (Mesa's software rasteriser when no GPU is present).
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/render/opengl/gl_renderer.h"

class GlTest : public ::testing::Test {
protected:
    // Dual raster keeps the software rasteriser's picture in the CPU copy, so
    // gl_renderer_vram_diff compares the two rasterisers.
    void start(int scale, bool dual = true)
    {
        gpu_services_reset_defaults();
        gl_renderer_install();
        gr_set_backend(1);
        gl_renderer_set_dithering(0);
        gl_renderer_set_cpu_auth_dual(dual ? 1 : 0);
        gr_set_scale(scale);
        gpu_init();
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
        ASSERT_EQ(gl_renderer_init_context(nullptr), 1);
    }
    void TearDown() override
    {
        gl_renderer_shutdown();
        gl_renderer_set_dynamic_resolution(0);  // a setting: it outlives the context
        gl_renderer_set_cpu_auth_dual(0);
        gr_set_scale(1);
        gr_set_backend(0);
        gpu_set_vblank_callback(nullptr);
    }
    static void gp0(std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
    }
    static void gp0(const std::vector<uint32_t>& words)
    {
        for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
    }
    static void gp1(uint32_t word) { psx_write_word(io::GPU_GP1, word); }
    static uint16_t px(int x, int y) { return gpu_get_vram()[(y & 511) * 1024 + (x & 1023)]; }
    static uint32_t xy(int x, int y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); }
};
