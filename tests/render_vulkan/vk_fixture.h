#pragma once
// A powered-on GPU drawing through the Vulkan renderer on an off-screen device
// (Mesa's lavapipe when no GPU is present), and the same GPU on the software
// rasteriser for comparison.
#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/render/vulkan/vk_renderer.h"

class VkTest : public ::testing::Test {
protected:
    // A fresh GPU on the given backend (0 software, 2 Vulkan) with the whole
    // VRAM as drawing area.
    static void power_on(int backend, int scale = 1)
    {
        gpu_services_reset_defaults();
        vk_renderer_install();
        gr_set_backend(backend);
        gr_set_scale(scale);
        gpu_init();
        gp0({0xE3000000, 0xE4000000 | (511u << 10) | 1023u});
    }
    void start(int scale = 1)
    {
        power_on(2, scale);
        ASSERT_EQ(vk_renderer_init_context(nullptr), 1);
    }
    void TearDown() override
    {
        vk_renderer_shutdown();
        gr_set_scale(1);
        gr_set_backend(0);
        gpu_set_vblank_callback(nullptr);
    }
    // The software rasteriser's VRAM after the stream.
    static std::vector<uint16_t> software_vram(const std::vector<uint32_t>& words)
    {
        power_on(0);
        gp0(words);
        const uint16_t* v = gpu_get_vram();
        return std::vector<uint16_t>(v, v + 1024 * 512);
    }
    // The Vulkan renderer's VRAM, read back into the CPU copy.
    static std::vector<uint16_t> vulkan_vram()
    {
        vk_renderer_sync_cpu();
        const uint16_t* v = gpu_get_vram();
        return std::vector<uint16_t>(v, v + 1024 * 512);
    }
    static void gp0(std::initializer_list<uint32_t> words)
    {
        for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
    }
    static void gp0(const std::vector<uint32_t>& words)
    {
        for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
    }
    static uint16_t px(int x, int y) { return gpu_get_vram()[(y & 511) * 1024 + (x & 1023)]; }
    static uint32_t xy(int x, int y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); }
};
