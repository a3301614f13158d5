// The neighbouring services the machine core calls answer like an empty
// machine until their owners install real ones.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "bus_fixture.h"
#include "runtime/hw/cdrom_services.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/hash.h"
#include "runtime/gte/host_services.h"
#include "runtime/hw/media_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/hw/pad_services.h"
#include "runtime/state/state_writer.h"
#include "tests/support/halts.h"

namespace {

using bus_test::Bus;

TEST_F(Bus, DefaultsDescribeAnIdleMachine)
{
    // Negative means that no seek target has been set; the default is -1, as the next test pins
    // down.
    EXPECT_LT(g_cdrom_services.cdrom_get_setloc_lba(), 0);
    EXPECT_EQ(g_media_services.mdec_dma_write_words(nullptr, 4), 0u);
    EXPECT_EQ(g_host_services.psx_netplay_active(), 0);
    EXPECT_EQ(g_state_services.source_gpu_runtime_ready(), -2);
    EXPECT_EQ(g_state_services.source_gpu_runtime_cycles_to_event(), 0xFFFFFFFFu);
    EXPECT_STREQ(g_setup_services.overlay_loader_arch_abi(), "macos-x64");
    EXPECT_EQ(g_mod_services.psx_mod_memory_address(nullptr, 0, 0, 0x80001234), 0x80001234u);
    EXPECT_EQ(g_mod_services.psx_mod_alloc_guest_memory(4, 4), 0x9F000000u);
    EXPECT_EQ(psx_read_word(0x1F801814), 0u);  // no GPU installed yet
}

TEST_F(Bus, InstallingReplacesOnlyTheGivenSlots)
{
    // Slots left null keep their current function, which is why the setloc default still answers
    // after the install.
    PsxCdromServices cd{};
    cd.cdrom_dma_ready = [] { return 1; };
    cdrom_services_install(&cd);
    EXPECT_EQ(g_cdrom_services.cdrom_dma_ready(), 1);
    EXPECT_EQ(g_cdrom_services.cdrom_get_setloc_lba(), -1);
    // Installing null must be harmless. The reset then takes the lambda out of the global table,
    // so later tests don't inherit it.
    cdrom_services_install(nullptr);
    cdrom_services_reset_defaults();
    EXPECT_EQ(g_cdrom_services.cdrom_dma_ready(), 0);
}

TEST_F(Bus, HostRamGateReadsLittleEndianAndWraps)
{
    psx_write_word(0x80000000, 0x44332211);
    psx_write_byte(0x801FFFFF, 0xEE);
    // The first byte is 0xEE at the last RAM address, the second wraps to address 0 and reads
    // 0x11, giving 0x11EE.
    EXPECT_EQ(g_host_services.gcs_gate_read_ram(0x1FFFFF, 2), 0x11EEu);
    EXPECT_EQ(g_host_services.gcs_gate_read_ram(1, 3), 0x443322u);
    EXPECT_EQ(g_host_services.gcs_gate_read_ram(0, 0), 0u);
}

TEST_F(Bus, BiosFileChecksumWithoutARegistry)
{
    // Nonzero start values show that the call really writes both outputs.
    uint32_t crc = 1, len = 1;
    // A null backend isn't a read failure: the checksum and length are still filled in. An
    // unreadable file also returns null but sets the length to 0, so the length tells the two
    // apart.
    EXPECT_EQ(g_host_services.bios_backend_for_file(bios_.c_str(), &crc, &len), nullptr);
    EXPECT_EQ(len, 0x80000u);
    std::vector<uint8_t> rom(memory_get_bios_ptr(), memory_get_bios_ptr() + 0x80000);
    EXPECT_EQ(crc, crc32_compute(rom.data(), rom.size()));
    EXPECT_EQ(g_host_services.bios_backend_for_file("/nonexistent", &crc, &len), nullptr);
    EXPECT_EQ(len, 0u);
}

TEST_F(Bus, LibraryWrappersReportLoaderErrors)
{
    char err[256] = {};
    EXPECT_EQ(g_setup_services.psx_overlay_posix_library_open("/nonexistent/lib.so", err, sizeof err), nullptr);
    // The loader's message must name the path that failed.
    EXPECT_NE(std::string(err).find("/nonexistent/lib.so"), std::string::npos);
    EXPECT_EQ(g_setup_services.psx_overlay_posix_library_symbol(nullptr, "x"), nullptr);
    g_setup_services.psx_overlay_posix_library_close(nullptr);
}

TEST_F(Bus, DebugRegisterReadsComeFromTheRegisteredContext)
{
    EXPECT_EQ(g_diag_services.debug_guest_ra(), 0u);
    CPUState cpu{};
    // Register 31 is the MIPS return address register.
    cpu.gpr[31] = 0x80012345;
    debug_cpu_ptr = &cpu;
    EXPECT_EQ(g_diag_services.debug_guest_ra(), 0x80012345u);
    // The global only borrows the local context, so it must be cleared before cpu goes out of
    // scope.
    debug_cpu_ptr = nullptr;
}

TEST(FatalHalt, DefaultPrintsTheReasonAndExits)
{
    // The halt ends the process, so each case runs in a child whose exit code and stderr are
    // checked. The pattern is a regular expression, hence the escaped parentheses in the null
    // case.
    EXPECT_EXIT(run_as_host([&] { psx_fatal_halt("guest jumped to 0x00000000"); }), testing::ExitedWithCode(1),
                "FATAL: guest jumped to 0x00000000");
    EXPECT_EXIT(run_as_host([&] { psx_fatal_halt(nullptr); }), testing::ExitedWithCode(1), "\\(fatal\\)");
}

TEST(StateWriterTest, WritesLittleEndianCountsAndRefusesOverflow)
{
    // Seven bytes hold the u32 and the first u16 with one to spare. The second u16 must fail
    // without storing anything or moving the count, so that the u8 still lands in the last byte.
    uint8_t buf[7] = {};
    StateWriter w;
    state_writer_init(&w, buf, sizeof buf);
    EXPECT_TRUE(state_write_u32(&w, 0x11223344));
    EXPECT_TRUE(state_write_u16(&w, 0xAABB));
    EXPECT_FALSE(state_write_u16(&w, 0xCCDD));  // one byte left
    EXPECT_TRUE(state_write_u8(&w, 0x55));
    EXPECT_EQ(w.count, 7u);
    EXPECT_EQ(std::memcmp(buf, "\x44\x33\x22\x11\xBB\xAA\x55", 7), 0);

    StateWriter counter;
    // With a null buffer the writer only counts, and the zero capacity doesn't limit it: 8 + 7 =
    // 15.
    state_writer_init(&counter, nullptr, 0);
    EXPECT_TRUE(state_write_u64(&counter, 1));
    EXPECT_TRUE(state_write_bytes(&counter, buf, 7));
    EXPECT_EQ(counter.count, 15u);
}

}  // namespace

TEST(Halt, TheInnermostCatcherGetsTheFirstHaltsStatus)
{
    // Halt state is global and stays until cleared, so the test starts and ends with a clear.
    psx_halt_clear();
    EXPECT_EQ(psx_run_catching_halts([](void*) {}, nullptr), 0);
    EXPECT_EQ(psx_halt_pending(), 0);

    // Static so that the captureless lambda can reach it; the separate assignment resets it if the
    // test is repeated.
    static int outer_after_inner;
    outer_after_inner = 0;
    const int outer = psx_run_catching_halts(
        [](void*) {
            // The inner catcher returns 4 and the outer body carries on, but the halt stays
            // pending. That is why the second halt, with status 2, still makes the outer catcher
            // return 4.
            const int inner = psx_run_catching_halts([](void*) { psx_halt_silent(4, "comparison clock"); }, nullptr);
            outer_after_inner = inner;
            // A later halt keeps the first one's status and reason.
            psx_halt_silent(2, "second");
        },
        nullptr);
    EXPECT_EQ(outer_after_inner, 4);
    EXPECT_EQ(outer, 4);
    EXPECT_EQ(psx_halt_pending(), 1);
    EXPECT_STREQ(psx_halt_reason(), "comparison clock");
    psx_halt_clear();
    EXPECT_EQ(psx_halt_pending(), 0);
}
