#pragma once
// A machine whose clock the test moves by hand, with the SPU reset on its bus
// and every interrupt it raises recorded.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/bus/diag_services.h"
#include "runtime/bus/io_map.h"
#include "runtime/bus/memory.h"
#include "runtime/devices/spu/spu.h"
#include "runtime/devices/spu/spu_state.h"
#include "runtime/hw/clock.h"
#include "runtime/hw/interrupts.h"
#include "runtime/hw/media_services.h"
#include "runtime/machine/machine.h"

namespace spu_test {

constexpr uint32_t REG(uint32_t offset) { return 0x1F801C00 + offset; }
constexpr uint32_t VOICE(int v, uint32_t offset) { return 0x1F801C00 + 16 * v + offset; }
constexpr uint32_t KON_LO = REG(0x188), KON_HI = REG(0x18A), KOFF_LO = REG(0x18C);
constexpr uint32_t MAIN_L = REG(0x180), MAIN_R = REG(0x182);
constexpr uint32_t IRQ_ADDR = REG(0x1A4), TRANSFER_ADDR = REG(0x1A6), TRANSFER_DATA = REG(0x1A8);
constexpr uint32_t CTRL = REG(0x1AA), STATUS = REG(0x1AE);
constexpr uint32_t CD_VOL_L = REG(0x1B0), CD_VOL_R = REG(0x1B2);
constexpr uint32_t ENABLE = 0x8000;

struct Raise {
    uint32_t line, detail;
};
inline std::vector<Raise> g_raises;

// Guest memory with an empty ROM, so that tests can reach the SPU through the bus.
inline void init_memory()
{
    std::vector<uint8_t> rom(0x80000);
    machine_memory_init(rom.data(), rom.size());
}

struct SpuTest : ::testing::Test {
    void SetUp() override
    {
        static const bool memory_ready = (init_memory(), true);
        (void)memory_ready;
        psx_io_reset_registrations();
        media_services_reset_defaults();
        diag_services_reset_defaults();
        PsxDiagServices d{};
        d.device_trace_note = [](uint32_t line, uint32_t detail) { g_raises.push_back({line, detail}); };
        diag_services_install(&d);
        interrupts_init();
        g_psx_cyc_batch = 0;
        psx_cycle_count = 0;
        spu_init();
        spu_set_output_gate(nullptr);
        spu_set_pcm_overlay(nullptr);
        g_raises.clear();
    }
    void TearDown() override
    {
        spu_set_output_gate(nullptr);
        spu_set_pcm_overlay(nullptr);
        diag_services_reset_defaults();
        psx_io_reset_registrations();
        media_services_reset_defaults();
    }

    // Moves guest time on and lets the SPU render what is due.
    static void advance(uint64_t cycles)
    {
        psx_cycle_count += cycles;
        spu_catch_up();
    }
    static void frames(uint64_t n) { advance(n * spu::CYCLES_PER_FRAME); }

    static std::vector<uint32_t> pop_all()
    {
        std::vector<uint32_t> out(static_cast<size_t>(spu_output_available()));
        spu_output_pop(out.data(), int32_t(out.size()));
        return out;
    }

    // Uploads bytes into sound RAM through the transfer port (8-byte aligned start).
    static void upload(uint32_t address, const std::string& bytes)
    {
        spu_write(TRANSFER_ADDR, address / 8);
        for (size_t i = 0; i + 1 < bytes.size(); i += 2)
            spu_write(TRANSFER_DATA, uint8_t(bytes[i]) | uint32_t(uint8_t(bytes[i + 1])) << 8);
    }

    static int irq9_count()
    {
        int n = 0;
        for (const Raise& r : g_raises) n += r.line == 9;
        return n;
    }
};

inline int16_t left(uint32_t frame) { return int16_t(frame & 0xFFFF); }
inline int16_t right(uint32_t frame) { return int16_t(frame >> 16); }

}  // namespace spu_test
