#pragma once
// A powered-on GPU under the reference timing model, drawing
// through the source-faithful path, with the Python model of the same rules.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/bus/io_regs.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/state_services.h"
#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_fifo.h"
#include "runtime/gpu/gpu_services.h"
#include "runtime/gpu/gpu_source.h"
#include "runtime/hw/clock.h"
#include "runtime/savestate/source_gpu_runtime.h"
#include "tests/config/temp_tree.h"

class SourcePath : public ::testing::Test {
public:
    static uint32_t xy(int x, int y) { return (uint32_t(y & 0xFFFF) << 16) | uint32_t(x & 0xFFFF); }
    static std::vector<uint32_t> upload(int x, int y, int w, int h, const std::vector<uint16_t>& pixels)
    {
        std::vector<uint32_t> out = {0xA0000000, xy(x, y), xy(w, h)};
        for (size_t i = 0; i < pixels.size(); i += 2)
            out.push_back(uint32_t(pixels[i]) | (i + 1 < pixels.size() ? uint32_t(pixels[i + 1]) << 16 : 0));
        return out;
    }

protected:
    void SetUp() override
    {
        state_services_reset_defaults();
        gpu_services_reset_defaults();
        gr_set_backend(0);
        gr_set_scale(1);
        source_gpu_runtime_reset_for_tests();
        psx_clock_reset_registrations();
        psx_cycles_reset_for_boot();
        source_gpu_runtime_install();
        gpu_init();
        source_gpu_runtime_init();
    }
    void TearDown() override
    {
        source_gpu_queue_enabled = 0;
        source_gpu_config = 0;
        source_gpu_runtime_reset_for_tests();
        psx_clock_reset_registrations();
        state_services_reset_defaults();
        gr_set_scale(1);
    }
    // Words as a program that waits for the GPU sends them: the model's
    // clock runs on until it has taken each word's command from its FIFO.
    static void gp0(const std::vector<uint32_t>& words)
    {
        for (uint32_t w : words) {
            psx_write_word(io::GPU_GP0, w);
            drain();
        }
    }
    // Words of whole commands at once (at most the 16 words the FIFO holds),
    // then the model's clock until it has taken them.
    static void gp0_packet(const std::vector<uint32_t>& words)
    {
        for (uint32_t w : words) psx_write_word(io::GPU_GP0, w);
        drain();
    }
    static void drain()
    {
        uint32_t queued = ~0u;
        int stalled = 0;
        for (int i = 0; i < 100000 && !source_gpu_service_queue_empty(); ++i) {
            // At least as long as the budget takes to come back to 0.
            SourceCommandState st;
            source_gpu_runtime_copy(nullptr, &st);
            // With budget to spare and nothing taken for a few service steps,
            // the queue holds the start of a command still waiting for words.
            stalled = st.budget >= 0 && st.queued == queued ? stalled + 1 : 0;
            if (stalled == 4) return;
            queued = st.queued;
            psx_cycle_count += st.budget < 0 ? uint64_t(1 - int64_t(st.budget)) / 2 + 1 : 128;
            psx_devices_service_to_now();
            // No CPU runs here to reach a step boundary: the frame returns at once.
            if (source_gpu_runtime_frame_latched()) source_gpu_runtime_frame_return(psx_cycle_count);
        }
    }
    static void gp1(uint32_t word) { psx_write_word(io::GPU_GP1, word); }
    static uint16_t px(int x, int y) { return gpu_get_vram()[(y & 511) * 1024 + (x & 1023)]; }
    // The VRAM the Python model leaves after each stream, each drawn from the
    // current VRAM; one model run serves every stream. Empty when it fails.
    static std::vector<std::vector<uint16_t>> model_pictures(const std::vector<std::vector<uint32_t>>& streams,
                                                             std::vector<std::vector<uint32_t>>* fetches = nullptr,
                                                             std::vector<std::vector<std::string>>* rows = nullptr)
    {
        TempTree tree;
        tree.write("vram_in.bin", std::string(reinterpret_cast<const char*>(gpu_get_vram()), gpu_get_vram_bytes()));
        std::string cmd = "python3 '" TEST_SOURCE_DIR "/source_model.py' '" + tree.path("vram_in.bin").string() + "'";
        for (size_t i = 0; i < streams.size(); ++i) {
            const std::string name = "stream" + std::to_string(i) + ".bin";
            tree.write(name, std::string(reinterpret_cast<const char*>(streams[i].data()), streams[i].size() * 4));
            cmd += " '" + tree.path(name).string() + "'";
        }
        if (std::system(cmd.c_str()) != 0) return {};
        std::vector<std::vector<uint16_t>> out;
        for (size_t i = 0; i < streams.size(); ++i) {
            const std::string want = TempTree::read(tree.path("stream" + std::to_string(i) + ".bin.out"));
            if (want.size() != gpu_get_vram_bytes()) return {};
            out.emplace_back(want.size() / 2);
            std::memcpy(out.back().data(), want.data(), want.size());
            if (fetches) {
                std::istringstream counts(TempTree::read(tree.path("stream" + std::to_string(i) + ".bin.fetch")));
                fetches->emplace_back();
                for (uint32_t n; counts >> n;) fetches->back().push_back(n);
            }
            if (rows) {
                std::istringstream lines(TempTree::read(tree.path("stream" + std::to_string(i) + ".bin.rows")));
                rows->emplace_back();
                for (std::string line; std::getline(lines, line);) rows->back().push_back(line);
            }
        }
        return out;
    }

    // The first differing pixels between VRAM and a picture, or "".
    static std::string differences(const std::vector<uint16_t>& expected)
    {
        std::string out;
        int differing = 0;
        for (int i = 0; i < 1024 * 512; ++i) {
            if (gpu_get_vram()[i] == expected[size_t(i)]) continue;
            if (++differing <= 8) {
                char line[96];
                std::snprintf(line, sizeof line, "(%d,%d) got %04X want %04X; ", i % 1024, i / 1024, gpu_get_vram()[i],
                              expected[size_t(i)]);
                out += line;
            }
        }
        if (differing) out += std::to_string(differing) + " pixels differ";
        return out;
    }
};
