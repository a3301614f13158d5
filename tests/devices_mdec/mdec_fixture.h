/*
 * Packs commands, byte tables and halfword lists into the 32-bit words the decoder takes, and
 * unpacks its output into bytes. The decoder and the guest clock are global state, so each test
 * begins with power_on, which picks the model through an environment variable. A test then writes
 * tables, a command and its parameters, in that order, and reads the output.
 */
#pragma once
// A powered-on movie decoder on a reset guest clock, with helpers that speak
// to it through its ports and DMA entry points.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "runtime/bus/diag_services.h"
#include "runtime/hw/clock.h"
#include "runtime/devices/mdec/mdec.h"
#include "runtime/state/state_writer.h"

namespace mdec_test {

constexpr uint32_t DATA = 0x1F801820, STATUS = 0x1F801824;
constexpr uint32_t RESET = 1u << 31, DMA_IN = 1u << 30, DMA_OUT = 1u << 29;

// The word count is not masked, so a large one would spill into the flag bits. Depth 1 with 3
// words gives 0x28000003.
inline uint32_t decode_command(uint32_t depth, uint32_t words, bool is_signed = false, bool bit15 = false)
{
    return (1u << 29) | depth << 27 | uint32_t(is_signed) << 26 | uint32_t(bit15) << 25 | words;
}

inline std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(f), {}};
}

inline std::vector<uint32_t> words_of(const std::vector<uint8_t>& bytes)
{
    // Rounds up and pads with zero bytes: 5 bytes make 2 words, the second holding one byte in its
    // low lane.
    std::vector<uint32_t> w((bytes.size() + 3) / 4, 0);
    for (size_t i = 0; i < bytes.size(); ++i) w[i / 4] |= uint32_t(bytes[i]) << (8 * (i % 4));
    return w;
}

inline std::vector<uint32_t> pairs(const std::vector<uint16_t>& halfwords)
{
    std::vector<uint32_t> w;
    // The first halfword of each pair goes low; an odd last one gets a zero upper half.
    for (size_t i = 0; i < halfwords.size(); i += 2)
        w.push_back(halfwords[i] | (i + 1 < halfwords.size() ? uint32_t(halfwords[i + 1]) << 16 : 0));
    return w;
}

// Section 15 as the state image writes it.
inline std::vector<uint8_t> save_section()
{
    std::vector<uint8_t> s(mdec_snapshot_bytes());
    StateWriter w;
    state_writer_init(&w, s.data(), s.size());
    mdec_snapshot_write(&w);
    EXPECT_EQ(w.count, s.size());
    return s;
}

class Mdec : public ::testing::Test {
protected:
    void SetUp() override
    {
        diag_services_reset_defaults();  // halts print and unwind, as in the program
        power_on(nullptr);
    }
    void TearDown() override { unsetenv("PSX_MDEC_SOURCE_MODEL"); }

    static void power_on(const char* model)
    {
        // Set before mdec_init, which reads the variable to choose the model; null selects the
        // fast one.
        if (model) setenv("PSX_MDEC_SOURCE_MODEL", model, 1);
        else unsetenv("PSX_MDEC_SOURCE_MODEL");
        psx_cycles_reset_for_boot();
        mdec_init();
    }

    static uint32_t status() { return mdec_read(STATUS); }
    static void control(uint32_t v) { mdec_write(STATUS, v); }
    static void data(uint32_t v) { mdec_write(DATA, v); }
    static void data(const std::vector<uint32_t>& words)
    {
        for (uint32_t w : words) data(w);
    }

    // Loads both quantisation tables (128 bytes) and the scale table (the guest's 64 values).
    static void load_tables(const std::vector<uint8_t>& qt, const std::vector<uint16_t>& scale,
                            bool scale_first = false)
    {
        const auto send_scale = [&] {
            // The 64 scale values follow as 32 words.
            data(0x60000000u);
            data(pairs(scale));
        };
        if (scale_first) send_scale();
        // Bit 0 set makes the command take both tables, 32 words in all.
        data(0x40000001u);
        data(words_of(qt));
        if (!scale_first) send_scale();
    }

    static std::vector<uint8_t> drain()
    {
        std::vector<uint8_t> out;
        // Readiness is checked before each word, since a read with nothing pending counts as an
        // underflow.
        while (mdec_dma_read_ready()) {
            const uint32_t w = mdec_dma_read_word();
            for (int i = 0; i < 4; ++i) out.push_back(uint8_t(w >> (8 * i)));
        }
        return out;
    }

    static MdecDebugState debug()
    {
        MdecDebugState d{};
        mdec_debug_get_state(&d);
        return d;
    }
};

}  // namespace mdec_test
