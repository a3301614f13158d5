#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "runtime/core/cpu_state.h"
#include "runtime/core/io_regs.h"
#include "runtime/core/mmio.h"

namespace {

// Device ports that log every call and keep a register per address.
struct FakeDevices {
    static inline std::vector<std::string> log;
    static inline uint32_t mdec_regs[2];
    static inline uint32_t gpustat = 0x14802000;
    static inline uint32_t gp0_source;

    static void note(const char* what, uint32_t a, uint32_t v = 0)
    {
        char buf[64];
        std::snprintf(buf, sizeof buf, "%s %08X %08X", what, a, v);
        log.emplace_back(buf);
    }
    static PsxIoDevices table()
    {
        PsxIoDevices d{};
        d.gpu_read_gpustat = [] { return gpustat; };
        d.gpu_write_gp0 = [](uint32_t w) { note("gp0", gp0_source, w); };
        d.gpu_set_gp0_source = [](uint32_t a) { gp0_source = a; };
        d.cdrom_read = [](uint32_t a) -> uint8_t { note("cd_r", a); return 0x18; };
        d.cdrom_write = [](uint32_t a, uint32_t v) { note("cd_w", a, v); };
        d.spu_read = [](uint32_t a) -> uint16_t { note("spu_r", a); return 0xBEEF; };
        d.spu_write = [](uint32_t a, uint32_t v) { note("spu_w", a, v); };
        d.mdec_read = [](uint32_t a) { return mdec_regs[(a >> 2) & 1]; };
        d.mdec_write = [](uint32_t a, uint32_t v) { mdec_regs[(a >> 2) & 1] = v; };
        d.sio_read = [](uint32_t a) { note("sio_r", a); return 0x12345678u; };
        d.sio_write = [](uint32_t a, uint32_t v) { note("sio_w", a, v); };
        d.sio_tick = [](int) { note("sio_tick", 0); };
        d.sio_card_handoff_on_imask = [](uint32_t o, uint32_t n) { note("handoff", o, n); };
        return d;
    }
};

class IoDecode : public bus_test::Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        const PsxIoDevices d = FakeDevices::table();
        io_devices_install(&d);
        FakeDevices::log.clear();
    }
};

struct OpenCase {
    uint32_t addr;
    int width;
    bool counted;
};

TEST_F(IoDecode, UndecodedReadsAnswerZeroAndCountAsTheTableSays)
{
    const OpenCase cases[] = {
        {0x1F801814, 2, true},   // GPUSTAT is word-only
        {0x1F801810, 1, true},
        {0x1F801800, 2, true},   // CD-ROM has no 16-bit port
        {0x1F802040, 4, false},  // expansion 2: words and bytes read 0 quietly
        {0x1F802040, 1, false},
        {0x1F802040, 2, true},
        {0x1F801054, 1, true},   // SIO1 bytes
        {0x1F801104, 1, true},   // root counter bytes
        {0x1F801C00, 1, true},   // SPU bytes
        {0x1F801200, 4, true},   // nothing there
    };
    for (const auto& c : cases) {
        const uint64_t before = g_io_openbus_reads;
        const uint32_t v = c.width == 4 ? psx_read_word(c.addr) : c.width == 2 ? psx_read_half(c.addr) : psx_read_byte(c.addr);
        EXPECT_EQ(v, 0u) << std::hex << c.addr << " width " << c.width;
        EXPECT_EQ(g_io_openbus_reads - before, c.counted ? 1u : 0u) << std::hex << c.addr << " width " << c.width;
    }
    EXPECT_EQ(psx_read_word(0x1F801814), FakeDevices::gpustat);
}

TEST_F(IoDecode, UndecodedWritesDropAndCountAsTheTableSays)
{
    const OpenCase cases[] = {
        {0x1F801810, 2, true}, {0x1F801814, 1, true}, {0x1F801802, 2, true}, {0x1F802040, 4, false},
        {0x1F802040, 1, false}, {0x1F802040, 2, true}, {0x1F801C00, 1, true}, {0x1F801200, 4, true},
    };
    for (const auto& c : cases) {
        const uint64_t before = g_io_openbus_writes;
        if (c.width == 4) psx_write_word(c.addr, 1);
        else if (c.width == 2) psx_write_half(c.addr, 1);
        else psx_write_byte(c.addr, 1);
        EXPECT_EQ(g_io_openbus_writes - before, c.counted ? 1u : 0u) << std::hex << c.addr << " width " << c.width;
    }
    EXPECT_TRUE(FakeDevices::log.empty());
}

TEST_F(IoDecode, DevicePortsGetTheirFoldedAddresses)
{
    EXPECT_EQ(psx_read_byte(0x1F80180D), 0x18u);
    psx_write_byte(0x1F801806, 0x40);
    EXPECT_EQ(psx_read_half(0x1F801C02), 0xBEEFu);
    EXPECT_EQ(psx_read_word(0x1F801C04), 0xBEEFu);
    psx_write_half(0x1F801DAA, 0xC000);
    EXPECT_EQ(psx_read_byte(0x1F801043), 0x78u);  // SIO0 byte reads take the low byte of the word
    EXPECT_EQ(psx_read_half(0x1F80104A), 0x5678u);
    psx_write_byte(0x1F80104B, 0x11);
    const std::vector<std::string> want = {
        "cd_r 1F801801 00000000", "cd_w 1F801802 00000040", "spu_r 1F801C02 00000000",
        "spu_r 1F801C04 00000000", "spu_w 1F801DAA 0000C000", "sio_r 1F801040 00000000",
        "sio_r 1F80104A 00000000", "sio_w 1F801048 00000011",
    };
    EXPECT_EQ(FakeDevices::log, want);
}

TEST_F(IoDecode, NarrowMdecWritesMergeIntoTheRegister)
{
    FakeDevices::mdec_regs[1] = 0x11223344;
    psx_write_byte(0x1F801826, 0xAA);
    EXPECT_EQ(FakeDevices::mdec_regs[1], 0x11AA3344u);
    psx_write_half(0x1F801826, 0xBBCC);
    EXPECT_EQ(FakeDevices::mdec_regs[1], 0xBBCC3344u);
    EXPECT_EQ(psx_read_byte(0x1F801825), 0x33u);
    EXPECT_EQ(psx_read_half(0x1F801826), 0xBBCCu);
}

TEST_F(IoDecode, MemoryControlAndRamSizeMergeLanes)
{
    psx_write_word(0x1F801060, 0x00000B88);
    psx_write_byte(0x1F801061, 0x07);
    EXPECT_EQ(psx_read_word(0x1F801060), 0x00000788u);
    psx_write_half(0x1F801012, 0xABCD);
    EXPECT_EQ(psx_read_word(0x1F801010), 0xABCD0000u);
    EXPECT_EQ(psx_read_byte(0x1F801013), 0xABu);
}

TEST_F(IoDecode, GpuPortWritesNameTheirSource)
{
    psx_write_word(0x1F801810, 0xE1000000);
    psx_write_word(0x1F801810, 0x02000000);
    ASSERT_EQ(FakeDevices::log.size(), 2u);
    EXPECT_EQ(FakeDevices::log[0], "gp0 1F801810 E1000000");
}

TEST_F(IoDecode, IStatReadsLetTheSerialPortCatchUpFirst)
{
    psx_read_word(0x1F801070);
    psx_read_byte(0x1F801071);
    EXPECT_EQ(FakeDevices::log.size(), 2u);
    g_psx_render_pass_active = 1;
    psx_read_word(0x1F801070);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(FakeDevices::log.size(), 2u);
}

TEST_F(IoDecode, RefusedRenderPassReadDoesNothing)
{
    PsxRenderPassServices rp{};
    rp.render_pass_mmio_read_allowed = [](uint32_t, int) { return 0; };
    render_pass_services_install(&rp);
    g_psx_render_pass_active = 1;
    const uint64_t accesses = g_mmio_access_count;
    EXPECT_EQ(mmio_read32(0x1F801040), 0u);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(g_mmio_access_count, accesses);
    EXPECT_TRUE(FakeDevices::log.empty());
}

TEST_F(IoDecode, TraceSeesWritesBeforeRoutingAndReadsAfter)
{
    static std::vector<std::string> trace;
    trace.clear();
    PsxDiagServices diag{};
    diag.debug_server_trace_mmio_read = [](uint32_t a, uint32_t v, int w) {
        trace.push_back("r " + std::to_string(a & 0xFFF) + " " + std::to_string(v) + " " + std::to_string(w));
    };
    diag.debug_server_trace_mmio_write = [](uint32_t a, uint32_t v, int w) {
        trace.push_back("w " + std::to_string(a & 0xFFF) + " " + std::to_string(v) + " " + std::to_string(w));
    };
    diag_services_install(&diag);
    psx_write_half(0x1F801074, 5);
    psx_read_byte(0x1F801074);
    EXPECT_EQ(trace, (std::vector<std::string>{"w 116 5 2", "r 116 5 1"}));
}

}  // namespace
