#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>

#include "bus_fixture.h"
#include "runtime/hw/store_diagnostics.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/bus/mmio.h"
#include "runtime/state/memory_sections.h"

namespace {

using bus_test::Bus;

TEST_F(Bus, RamMirrorsFourTimesWith2MiB)
{
    psx_write_word(0x80200010, 0xDEADBEEF);
    EXPECT_EQ(psx_read_word(0x00000010), 0xDEADBEEFu);
    EXPECT_EQ(psx_read_word(0xA0600010), 0xDEADBEEFu);
    EXPECT_EQ(psx_read_word(0x80000010), 0xDEADBEEFu);
    EXPECT_EQ(psx_read_half(0x80000012), 0xDEADu);
    EXPECT_EQ(psx_read_byte(0x80000011), 0xBEu);
}

TEST_F(Bus, EightMiBRequestStopsTheMirror)
{
    psx_mod_set_main_ram_8mb(1);
    machine_memory_init_file(bios_);
    EXPECT_EQ(psx_ram_8mb_active(), 1);
    EXPECT_EQ(memory_get_ram_bytes(), 0x800000u);
    psx_write_word(0x80200010, 0x1234);
    EXPECT_EQ(psx_read_word(0x80000010), 0u);
    EXPECT_EQ(psx_read_word(0x80200010), 0x1234u);
    psx_ram_reset_size_request();
    machine_memory_init_file(bios_);
    EXPECT_EQ(memory_get_ram_bytes(), 0x200000u);
}

TEST_F(Bus, NarrowStoresAreLittleEndian)
{
    psx_write_word(0x80001000, 0x11223344);
    psx_write_half(0x80001002, 0xABCD5566);  // only the low half lands
    psx_write_byte(0x80001000, 0x1FF);
    EXPECT_EQ(psx_read_word(0x80001000), 0x556633FFu);
}

TEST_F(Bus, CacheControlLivesAtFFFE0130ForWordsOnly)
{
    psx_write_word(0xFFFE0130, 0x0001E988);
    EXPECT_EQ(psx_read_word(0xFFFE0130), 0x0001E988u);
    const uint64_t before = g_kseg2_ignored_reads;
    EXPECT_EQ(psx_read_half(0xFFFE0130), 0u);
    EXPECT_EQ(g_kseg2_ignored_reads, before + 1);
    const uint64_t writes = g_kseg2_ignored_writes;
    psx_write_byte(0xC0000000, 1);
    EXPECT_EQ(g_kseg2_ignored_writes, writes + 1);
}

TEST_F(Bus, ExpansionRegionOneReadsAllOnesUnlessReferenceTiming)
{
    EXPECT_EQ(psx_read_byte(0x1F000123), 0xFFu);
    EXPECT_EQ(psx_read_half(0x1F000122), 0xFFFFu);
    EXPECT_EQ(psx_read_word(0x9F000120), 0xFFFFFFFFu);
    PsxStateServices on{};
    on.source_gpu_runtime_active = [] { return 1; };
    state_services_install(&on);
    EXPECT_EQ(psx_read_byte(0x1F000123), 0u);
}

TEST_F(Bus, ScratchpadAndRomDecode)
{
    psx_write_word(0x1F8003FC, 0xCAFEF00D);
    EXPECT_EQ(psx_read_word(0x9F8003FC), 0xCAFEF00Du);
    EXPECT_EQ(memory_get_scratchpad_ptr()[0x3FC], 0x0Du);
    for (uint32_t i : {0u, 1u, 0x1FFFFu}) {
        EXPECT_EQ(psx_read_word(0xBFC00000 + 4 * i), bus_test::rom_word(i));
        EXPECT_EQ(psx_read_word(0x1FC00000 + 4 * i), bus_test::rom_word(i));
    }
    psx_write_word(0xBFC00000, 0);  // ROM is read-only
    EXPECT_EQ(psx_read_word(0xBFC00000), bus_test::rom_word(0));
    uint32_t sum = 0;
    for (uint32_t i = 0; i < 0x20000; ++i) sum += bus_test::rom_word(i);
    EXPECT_EQ(memory_get_bios_checksum(), sum);
}

TEST_F(Bus, IoWindowReachesTheDecode)
{
    psx_write_word(0x1F801010, 0x13243F);  // memory control word 4
    EXPECT_EQ(psx_read_word(0xBF801010), 0x13243Fu);
    EXPECT_EQ(memory_control_regs()[4], 0x13243Fu);
    interrupts_init();
    const uint64_t count = g_mmio_access_count;
    psx_write_word(0x1F801074, 0xFFFFFFFF);
    EXPECT_EQ(psx_read_word(0x1F801074), 0x7FFu);
    EXPECT_EQ(g_mmio_access_count, count + 2);
}

TEST_F(Bus, PeekWordReadsOnlyMemory)
{
    uint32_t v = 0;
    psx_write_word(0x1F8003FC, 7);
    EXPECT_EQ(psx_peek_word(0x1F8003FC, &v), 1);
    EXPECT_EQ(v, 7u);
    EXPECT_EQ(psx_peek_word(0x1F801000, &v), 0);
    EXPECT_EQ(psx_peek_word(0x80000002, &v), 0);
    EXPECT_EQ(psx_peek_word(0xC0000000, &v), 0);
    EXPECT_EQ(psx_peek_word(0xBFC7FFFC, &v), 1);
    EXPECT_EQ(v, bus_test::rom_word(0x1FFFF));
    EXPECT_EQ(memory_peek_instruction_word(0x80200000, &v), 0);  // no mirroring for fetches
    EXPECT_EQ(memory_peek_instruction_word(0xBFC00004, &v), 1);
    EXPECT_EQ(v, bus_test::rom_word(1));
}

// Misaligned accesses come from no caller, but a buggy one must not reach past
// the end of any buffer: the last word of every region stays in bounds.
TEST_F(Bus, MisalignedAccessesStayInsideTheBuffers)
{
    psx_mod_set_main_ram_8mb(1);
    machine_memory_init_file(bios_);
    psx_write_word(0x807FFFFF, 0xA1B2C3D4);
    EXPECT_EQ(psx_read_word(0x807FFFFC), 0xA1B2C3D4u);
    EXPECT_EQ(psx_read_word(0x807FFFFE), 0xA1B2C3D4u);
    psx_write_half(0x1F8003FF, 0x5A5A);
    EXPECT_EQ(psx_read_half(0x1F8003FE), 0x5A5Au);
    EXPECT_EQ(psx_read_word(0x1FC7FFFF), bus_test::rom_word(0x1FFFF));
    psx_ram_reset_size_request();
}

TEST_F(Bus, IsolatedCacheStoresNeverReachRam)
{
    psx_write_word(0xFFFE0130, 0x80);  // scratchpad only
    uint32_t sr = cop0::SR_ISC;
    memory_set_sr_ptr(&sr);
    psx_write_word(0x80000100, 0x11111111);
    EXPECT_EQ(psx_read_word(0x80000100), 0u);
    EXPECT_EQ(psx_read_word(0x1F800100), 0x11111111u);
    psx_write_word(0xFFFE0130, 0);  // isolated too: cache control keeps 0x80
    psx_write_word(0x80000504, 0x22334455);
    EXPECT_EQ(psx_read_word(0x80000504), 0u);
    EXPECT_EQ(psx_read_word(0x1F800104), 0x22334455u);
    psx_host_write_word(0x80000100, 0x33);  // host stores bypass isolation
    EXPECT_EQ(psx_read_word(0x80000100), 0x33u);
    memory_set_sr_ptr(nullptr);
    psx_write_word(0xFFFE0130, 0);
}

TEST_F(Bus, StoresToLowRamMarkDirtyPagesAndTheShadow)
{
    const uint32_t gen = g_dirty_ram_code_gen;
    psx_write_word(0x80003000, 1);
    EXPECT_EQ(dirty_ram_get_bitmap() & (1u << 3), 1u << 3);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_word(0x80003004, 1);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_word(0x80010000, 1);  // above the kernel area: no dirty bit from stores
    EXPECT_EQ(dirty_ram_get_bitmap() & (1u << 16), 0u);

    psx_write_word(0x80000008, 0xAABBCCDD);
    memory_set_low_ram_view_old(1);
    EXPECT_EQ(std::memcmp(memory_low_ram_view() + 8, "\xDD\xCC\xBB\xAA", 4), 0);
    memory_set_low_ram_view_old(0);
    EXPECT_EQ(memory_low_ram_view(), memory_get_ram_ptr());
    uint8_t at_entry[16];
    EXPECT_EQ(memory_low_ram_at_entry(at_entry), 0);
    memory_note_game_entry();
    EXPECT_EQ(memory_low_ram_at_entry(at_entry), 1);
    EXPECT_EQ(at_entry[8], 0xDD);
    memory_clear_low_boot_scratch();
    EXPECT_EQ(psx_read_word(0x80000008), 0u);
}

TEST_F(Bus, LastStoreTrackingAndD44Ring)
{
    store_diagnostics_install();
    g_psx_track_last_store = 1;
    psx_write_word(0x80000200, 5);
    EXPECT_EQ(g_guest_last_store_addr, 0x80000200u);
    EXPECT_EQ(g_guest_last_store_val, 5u);
    psx_write_byte(0x80000200, 5);
    EXPECT_EQ(g_guest_last_store_addr, 0xFFFFFFFFu);
    g_psx_track_last_store = 0;

    const uint64_t seq = g_d44_seq;
    psx_write_word(0x80079D44, 0x10);
    psx_write_word(0x80079D44, 0x20);
    const PsxD44Entry& e = g_d44_ring[(seq + 1) % store_diag::D44_RING];
    EXPECT_EQ(e.seq, seq + 1);
    EXPECT_EQ(e.old_value, 0x10u);
    EXPECT_EQ(e.new_value, 0x20u);
}

TEST_F(Bus, MemoryControlSnapshotRoundTrip)
{
    psx_write_word(0x1F801000, 0x1F000000);
    psx_write_word(0x1F801060, 0xB88);
    psx_write_word(0xFFFE0130, 0x804);
    uint8_t block[72];
    ASSERT_EQ(memory_control_snapshot_bytes(), 72u);
    EXPECT_EQ(memory_control_snapshot_write(block), block + 72);
    machine_memory_init_file(bios_);
    EXPECT_EQ(psx_read_word(0x1F801060), 0u);
    EXPECT_EQ(memory_control_snapshot_read(block, 71), 0);
    EXPECT_EQ(memory_control_snapshot_read(nullptr, 72), 0);
    EXPECT_EQ(memory_control_snapshot_read(block, 72), 1);
    EXPECT_EQ(psx_read_word(0x1F801000), 0x1F000000u);
    EXPECT_EQ(psx_read_word(0x1F801060), 0xB88u);
    EXPECT_EQ(psx_read_word(0xFFFE0130), 0x804u);
}

TEST_F(Bus, GuestTtyPrintsLinesAndKeepsTheNewestBytes)
{
    psx_guest_tty_reset();
    testing::internal::CaptureStderr();
    for (int i = 0; i < 300; ++i) psx_guest_tty_putchar('a' + i % 26);
    psx_guest_tty_putchar('\n');
    const std::string err = testing::internal::GetCapturedStderr();
    std::string first, second;
    for (int i = 0; i < 256; ++i) first += char('a' + i % 26);
    for (int i = 256; i < 300; ++i) second += char('a' + i % 26);
    EXPECT_EQ(err, "tty: " + first + "\ntty: " + second + "\n");

    uint8_t buf[4];
    uint64_t total = 0;
    EXPECT_EQ(psx_guest_tty_snapshot(buf, 4, &total), 4u);
    EXPECT_EQ(total, 301u);
    EXPECT_EQ(std::memcmp(buf, "lmn\n", 4), 0);
}

using BiosFile = Bus;

TEST_F(BiosFile, ShorterImageIsRefusedWithItsSize)
{
    std::vector<uint8_t> image(524287);
    testing::internal::CaptureStderr();
    EXPECT_EQ(memory_init(image.data(), image.size(), "short.bin"), 0);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "FATAL: BIOS file short.bin is 524287 bytes (expected 524288)\n");
    EXPECT_EQ(memory_init(nullptr, 524288), 0);
}

TEST_F(BiosFile, LongerFileLoadsItsFirst512KiB)
{
    const std::string longfile = bus_test::write_file("long", 524288 + 100);
    const std::vector<uint8_t> bytes = test_support::read_file_bytes(longfile);
    ASSERT_EQ(machine_memory_init(bytes.data(), bytes.size()), 1);
    EXPECT_EQ(psx_read_word(0xBFC7FFFC), bus_test::rom_word(0x1FFFF));
    std::filesystem::remove(longfile);
}

}  // namespace
