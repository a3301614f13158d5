#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bus_fixture.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/io_regs.h"
#include "runtime/bus/mmio.h"
#include "runtime/gpu/gpu.h"
#include "runtime/hw/pad_services.h"
#include "runtime/machine/machine.h"

namespace {

std::vector<std::string> g_log;

void note(const char* what, uint32_t a, uint32_t v = 0)
{
    char buf[64];
    std::snprintf(buf, sizeof buf, "%s %08X %08X", what, a, v);
    g_log.emplace_back(buf);
}

// A device that logs what reaches it: the bus passes address and width unchanged.
const PsxIoDevice kProbe = {
    "probe", 0x1F801200, 0x1F80120F,
    [](uint32_t a, uint32_t w) -> uint32_t { note("r", a, w); return 0xA0 + w; },
    [](uint32_t a, uint32_t v, uint32_t w) { note("w", a, v | (w << 24)); }};

// The machine's devices as a session starts them, with a serial port that logs.
class IoDecode : public bus_test::Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        machine_devices_init(nullptr);
        gpu_init();
        PsxPadServices pad{};
        pad.sio_tick = [](int cycles) { note("sio_tick", 0, uint32_t(cycles)); };
        pad_services_install(&pad);
        g_log.clear();
    }
    void TearDown() override
    {
        psx_io_reset_registrations();
        Bus::TearDown();
    }
};

TEST_F(IoDecode, DevicesRegisterWordAlignedRangesThatDoNotOverlap)
{
    ASSERT_EQ(psx_io_register(&kProbe), 1);
    EXPECT_EQ(psx_read_half(0x1F80120A), 0xA2u);
    psx_write_byte(0x1F801203, 0x5A);
    EXPECT_EQ(g_log, (std::vector<std::string>{"r 1F80120A 00000002", "w 1F801203 0100005A"}));
    EXPECT_EQ(psx_io_device_at(0x1F80120F), psx_io_device_at(0x1F801200));

    const PsxIoDevice overlap = {"overlap", 0x1F80120C, 0x1F801213, kProbe.read, kProbe.write};
    const PsxIoDevice ragged = {"ragged", 0x1F801302, 0x1F801305, kProbe.read, kProbe.write};
    const PsxIoDevice outside = {"outside", 0x1F800000, 0x1F800003, kProbe.read, kProbe.write};
    EXPECT_EQ(psx_io_register(&overlap), 0);
    EXPECT_EQ(psx_io_register(&ragged), 0);
    EXPECT_EQ(psx_io_register(&outside), 0);
    // Only the last word overlaps, or only the first address matches: both are overlaps, not replacements.
    ASSERT_EQ(psx_io_device_at(0x1F8011F0), nullptr);
    const PsxIoDevice tail = {"tail", 0x1F8011F0, 0x1F801203, kProbe.read, kProbe.write};
    const PsxIoDevice shorter = {"shorter", 0x1F801200, 0x1F801207, kProbe.read, kProbe.write};
    EXPECT_EQ(psx_io_register(&tail), 0);
    EXPECT_EQ(psx_io_register(&shorter), 0);
    EXPECT_EQ(psx_io_device_at(0x1F8011F0), nullptr);
    EXPECT_STREQ(psx_io_device_at(0x1F801200)->name, "probe");
    EXPECT_EQ(psx_io_device_at(0x1F801210), nullptr);
    // The same range again replaces the functions.
    EXPECT_EQ(psx_io_register(&kProbe), 1);

    psx_io_reset_registrations();
    EXPECT_EQ(psx_io_device_at(0x1F801200), nullptr);
    EXPECT_NE(psx_io_device_at(0x1F801060), nullptr);  // the bus keeps its own registers
}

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
    EXPECT_TRUE(g_log.empty());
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

TEST_F(IoDecode, IStatReadsLetTheSerialPortCatchUpFirst)
{
    psx_read_word(0x1F801070);
    psx_read_byte(0x1F801071);
    EXPECT_EQ(g_log, (std::vector<std::string>{"sio_tick 00000000 00000000", "sio_tick 00000000 00000000"}));
    g_psx_render_pass_active = 1;
    psx_read_word(0x1F801070);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(g_log.size(), 2u);
}

// A loop polling I_STAT may be skipped unless the serial port counts an
// interrupt down by reads; I_MASK changes only through writes.
TEST_F(IoDecode, InterruptRegisterPollHorizons)
{
    static int s_pending;
    PsxPadServices pad = g_pad_services;
    pad.sio_tick_pending = [] { return s_pending; };
    pad_services_install(&pad);
    const PsxIoDevice* io = psx_io_device_at(0x1F801070);
    ASSERT_NE(io, nullptr);
    for (const int pending : {0, 1}) {
        s_pending = pending;
        EXPECT_EQ(io->poll_until(0x1F801070, 4), pending ? 0u : ~0ull) << pending;
        EXPECT_EQ(io->poll_until(0x1F801073, 1), pending ? 0u : ~0ull) << pending;
        EXPECT_EQ(io->poll_until(0x1F801074, 4), ~0ull) << pending;
    }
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
    EXPECT_TRUE(g_log.empty());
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
