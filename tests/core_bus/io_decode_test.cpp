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
    // A range that starts in the window's last word but runs past its end.
    const PsxIoDevice past_end = {"past the end", psxmem::IO_END - 4, psxmem::IO_END + 3, kProbe.read, kProbe.write};
    EXPECT_EQ(psx_io_register(&past_end), 0);
    EXPECT_EQ(psx_io_device_at(psxmem::IO_END - 4), nullptr);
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
    psx_write_word(0x1F801060, 0x11220B88);
    psx_write_byte(0x1F801061, 0x07);
    EXPECT_EQ(psx_read_word(0x1F801060), 0x11220788u);
    EXPECT_EQ(psx_read_byte(0x1F801062), 0x22u);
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

// Each registration fault alone is refused and changes nothing; a range that
// matches an existing one exactly replaces its functions, also the bus's own.
TEST_F(IoDecode, RegistrationRefusesEachFaultAlone)
{
    EXPECT_EQ(psx_io_register(nullptr), 0);
    struct Case {
        uint32_t first, last;
        bool read, write;
        int ok;
    };
    const Case cases[] = {
        {0x1F801300, 0x1F801303, false, true, 0},  // no read function
        {0x1F801300, 0x1F801303, true, false, 0},  // no write function
        {0x1F801308, 0x1F801307, true, true, 0},   // ends before it starts
        {0x1F800FFC, 0x1F801303, true, true, 0},   // starts below the window
        {0x1F803FFC, 0x1F804003, true, true, 0},   // ends past it
        {0x1F804000, 0x1F804003, true, true, 0},   // lies past it
        {0x1F801301, 0x1F801303, true, true, 0},   // starts inside a word
        {0x1F801304, 0x1F801306, true, true, 0},   // ends inside a word
        {0x1F80103C, 0x1F80103F, true, true, 0},   // overlaps memory control
        {0x1F801300, 0x1F801303, true, true, 1},   // two neighbouring words are two devices
        {0x1F801304, 0x1F801307, true, true, 1},
        {0x1F803FF0, 0x1F803FFF, true, true, 1},   // the window's last words
        {0x1F801204, 0x1F80120F, true, true, 0},   // same last address as the probe, another first
    };
    ASSERT_EQ(psx_io_register(&kProbe), 1);
    for (const Case& c : cases) {
        const PsxIoDevice d = {"case", c.first, c.last, c.read ? kProbe.read : nullptr,
                               c.write ? kProbe.write : nullptr};
        EXPECT_EQ(psx_io_register(&d), c.ok) << std::hex << c.first << "-" << c.last;
    }
    EXPECT_EQ(psx_io_device_at(0x1F801300)->first, 0x1F801300u);
    EXPECT_EQ(psx_io_device_at(0x1F801304)->first, 0x1F801304u);
    EXPECT_EQ(psx_io_device_at(0x1F801200)->first, 0x1F801200u);
    EXPECT_EQ(psx_io_device_at(0x1F800FFC), nullptr);
    EXPECT_EQ(psx_io_device_at(0x1F804000), nullptr);
    EXPECT_EQ(psx_io_device_at(0xFFFFFFFF), nullptr);
    g_log.clear();
    psx_write_word(0x1F803FFC, 7);
    EXPECT_EQ(g_log, (std::vector<std::string>{"w 1F803FFC 04000007"}));

    const PsxIoDevice control = {"control", 0x1F801000, 0x1F80103F, kProbe.read, kProbe.write};
    ASSERT_EQ(psx_io_register(&control), 1);
    EXPECT_EQ(psx_read_word(0x1F801020), 0xA4u);
}

// Registrations are bounded, replacing a device takes no new place, and a
// reset gives every place back.
TEST_F(IoDecode, RegistrationsFillTheTableAndResetEmptiesIt)
{
    const PsxIoDevice control = {"control", 0x1F801000, 0x1F80103F, kProbe.read, kProbe.write};
    for (int round = 0; round < 2; ++round) {
        psx_io_reset_registrations();
        for (int i = 0; i < 3; ++i) {
            ASSERT_EQ(psx_io_register(&control), 1);
        }
        int fitted = 0;
        for (uint32_t i = 0; i < 40; ++i) {
            const PsxIoDevice d = {"filler", 0x1F801300 + 8 * i, 0x1F801303 + 8 * i, kProbe.read, kProbe.write};
            fitted += psx_io_register(&d);
        }
        EXPECT_EQ(fitted, 29) << round;  // 32 places, 3 taken by the bus's own registers
    }
}

// Every access brings the devices up to date first, unless it only reads a
// device whose reads may wait and the clock says nothing is due; writes and
// other reads tell the clock its schedule may have changed.
TEST_F(IoDecode, SyncAndScheduleAroundEachAccess)
{
    static std::vector<std::string> seen;
    static int skippable;
    const auto sync = g_io_sync;
    const auto skip = g_io_read_sync_skippable;
    const auto touched = g_io_schedule_touched;
    g_io_sync = [] { seen.push_back("sync"); };
    g_io_read_sync_skippable = [] { return skippable; };
    g_io_schedule_touched = [] { seen.push_back("touched"); };
    const PsxIoDevice lazy = {"lazy", 0x1F801300, 0x1F801303, kProbe.read, kProbe.write,
                              io_device_flags::LAZY_READS};
    ASSERT_EQ(psx_io_register(&kProbe), 1);
    ASSERT_EQ(psx_io_register(&lazy), 1);
    struct Case {
        int skippable;
        bool write;
        uint32_t addr;
        std::vector<std::string> want;
    };
    const std::vector<Case> cases = {
        {1, false, 0x1F801300, {}},                    // a lazy read with nothing due
        {0, false, 0x1F801300, {"sync"}},              // something is due
        {1, false, 0x1F801200, {"sync", "touched"}},   // not a lazy device
        {1, false, 0x1F801400, {"sync", "touched"}},   // no device
        {1, true, 0x1F801300, {"sync", "touched"}},    // writes always
    };
    for (const Case& c : cases) {
        skippable = c.skippable;
        seen.clear();
        const uint64_t accesses = g_mmio_access_count;
        if (c.write) psx_write_word(c.addr, 1);
        else psx_read_word(c.addr);
        EXPECT_EQ(seen, c.want) << std::hex << c.addr << " skippable " << c.skippable;
        EXPECT_EQ(g_mmio_access_count, accesses + 1) << std::hex << c.addr;
    }
    g_io_read_sync_skippable = nullptr;
    seen.clear();
    psx_read_word(0x1F801300);
    EXPECT_EQ(seen, (std::vector<std::string>{"sync"}));
    g_io_sync = nullptr;
    g_io_schedule_touched = nullptr;
    psx_write_word(0x1F801300, 1);  // no clock hooks: nothing to call
    g_io_sync = sync;
    g_io_read_sync_skippable = skip;
    g_io_schedule_touched = touched;

    // The shadow-execution watch counts each access by its value.
    g_shadow_mmio_watch = 3;
    const uint64_t hits = g_shadow_mmio_hits;
    psx_read_word(0x1F801300);
    psx_write_half(0x1F801200, 1);
    g_shadow_mmio_watch = 0;
    psx_read_word(0x1F801300);
    EXPECT_EQ(g_shadow_mmio_hits, hits + 6);
}

// While armed, the poll log keeps each read a device answered; a write, a
// read nothing answered or one past its capacity spoils it.
TEST_F(IoDecode, PollLogRecordsReadsUntilSpoilt)
{
    ASSERT_EQ(psx_io_register(&kProbe), 1);
    psx_read_word(0x1F801200);  // not armed: not recorded
    psx_io_poll_log_arm();
    psx_read_half(0x1F801202);
    psx_read_byte(0x1F801205);
    EXPECT_EQ(g_io_poll_log.count, 2u);
    EXPECT_EQ(g_io_poll_log.spoilt, 0u);
    const PsxIoPollRead& r = g_io_poll_log.reads[1];
    EXPECT_EQ(r.device, psx_io_device_at(0x1F801200));
    EXPECT_EQ(r.address, 0x1F801205u);
    EXPECT_EQ(r.width, 1u);
    EXPECT_EQ(r.value, 0xA1u);
    for (int i = 0; i < 6; ++i) psx_read_word(0x1F801200);
    EXPECT_EQ(g_io_poll_log.count, 8u);
    EXPECT_EQ(g_io_poll_log.spoilt, 0u);
    psx_read_word(0x1F801200);  // past the capacity
    EXPECT_EQ(g_io_poll_log.count, 8u);
    EXPECT_EQ(g_io_poll_log.spoilt, 1u);

    psx_io_poll_log_arm();
    psx_read_word(0x1F801400);  // nothing answers
    EXPECT_EQ(g_io_poll_log.count, 0u);
    EXPECT_EQ(g_io_poll_log.spoilt, 1u);
    psx_io_poll_log_arm();
    psx_write_byte(0x1F801200, 1);
    EXPECT_EQ(g_io_poll_log.spoilt, 1u);
    g_io_poll_log.armed = 0;
}

// Reads outside a render pass never ask the pass; the pass's I/O stores reach
// the decode with their width.
TEST_F(IoDecode, RenderPassGatesReadsOnlyWhileActiveAndPassesStores)
{
    PsxRenderPassServices rp{};
    rp.render_pass_mmio_read_allowed = [](uint32_t, int) { return 0; };
    render_pass_services_install(&rp);
    ASSERT_EQ(psx_io_register(&kProbe), 1);
    EXPECT_EQ(psx_read_word(0x1F801200), 0xA4u);
    render_pass_services_reset_defaults();
    render_pass_mmio_write(0x1F801201, 0x1FF, 1);
    render_pass_mmio_write(0x1F801202, 0x12345, 2);
    render_pass_mmio_write(0x1F801204, 0x12345, 4);
    EXPECT_EQ(g_log, (std::vector<std::string>{"r 1F801200 00000004", "w 1F801201 010000FF",
                                               "w 1F801202 02002345", "w 1F801204 04012345"}));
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
