#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "bus_fixture.h"
#include "runtime/hw/store_diagnostics.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/data_shard.h"
#include "runtime/bus/lockstep.h"
#include "runtime/bus/ram_watch.h"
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

    // The shadow keeps its own watch on page 0, whoever else watches it.
    const uint8_t page0 = g_ram_watch_pages[0];
    ram_watch_unmark(uint8_t(~ram_watch::LOW), 0, 4096);
    psx_write_word(0x80000008, 0xAABBCCDD);
    ram_watch_mark(page0, 0, 4096);
    memory_set_low_ram_view_old(1);
    EXPECT_EQ(std::memcmp(memory_low_ram_view() + 8, "\xDD\xCC\xBB\xAA", 4), 0);
    memory_set_low_ram_view_old(0);
    EXPECT_EQ(memory_low_ram_view(), memory_get_ram_ptr());
    uint8_t at_entry[16];
    EXPECT_EQ(memory_low_ram_at_entry(at_entry), 0);
    memory_note_game_entry();
    EXPECT_EQ(memory_low_ram_at_entry(at_entry), 1);
    EXPECT_EQ(at_entry[8], 0xDD);
    psx_write_word(0x80000004, 0x11223344);  // the shadow holds it until the clear
    memory_clear_low_boot_scratch();
    EXPECT_EQ(psx_read_word(0x80000008), 0u);
    memory_set_low_ram_view_old(1);
    EXPECT_EQ(std::memcmp(memory_low_ram_view(), std::string(16, '\0').data(), 16), 0);
    memory_set_low_ram_view_old(0);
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

// Where each region ends: the first address past it is not decoded as it, for
// loads and stores, and the KSEG2 counters see exactly the accesses they own.
TEST_F(Bus, RegionEdgesDecodeAsTheirNeighbours)
{
    psx_write_word(0xFFFE0130, 0x1234);
    struct Case {
        uint32_t address;
        bool kseg2;  // counted as an ignored KSEG2 access
    };
    for (const Case c : {Case{0xC0000000, true}, Case{0xFFFE0134, true}, Case{0x1F804000, false},
                         Case{0x1F800400, false}, Case{0x1F800FFC, false}, Case{0x1FC80000, false}}) {
        const uint64_t reads = g_kseg2_ignored_reads, writes = g_kseg2_ignored_writes;
        const uint64_t mmio = g_mmio_access_count, open_r = g_io_openbus_reads, open_w = g_io_openbus_writes;
        EXPECT_EQ(psx_read_word(c.address), 0u) << std::hex << c.address;
        EXPECT_EQ(psx_read_half(c.address), 0u) << std::hex << c.address;
        psx_write_word(c.address, 0x5555);
        psx_write_half(c.address, 0x5555);
        EXPECT_EQ(psx_read_word(c.address), 0u) << std::hex << c.address;
        EXPECT_EQ(g_kseg2_ignored_reads - reads, c.kseg2 ? 3u : 0u) << std::hex << c.address;
        EXPECT_EQ(g_kseg2_ignored_writes - writes, c.kseg2 ? 2u : 0u) << std::hex << c.address;
        EXPECT_EQ(g_mmio_access_count, mmio) << std::hex << c.address;
        EXPECT_EQ(g_io_openbus_reads, open_r) << std::hex << c.address;
        EXPECT_EQ(g_io_openbus_writes, open_w) << std::hex << c.address;
    }
    // Only a word store reaches cache control.
    psx_write_half(0xFFFE0130, 0x7777);
    psx_write_byte(0xFFFE0130, 0x77);
    EXPECT_EQ(psx_read_word(0xFFFE0130), 0x1234u);
    psx_write_word(0xFFFE0130, 0);
}

TEST_F(Bus, EachWidthMovesItsOwnBytes)
{
    psx_write_word_raw(0x80001000, 0x11223344);
    EXPECT_EQ(psx_read_byte_raw(0x80001001), 0x33u);
    EXPECT_EQ(psx_read_half_raw(0x80001002), 0x1122u);
    psx_write_byte_raw(0x80001001, 0xABCD);
    EXPECT_EQ(psx_read_word_raw(0x80001000), 0x1122CD44u);
    psx_write_half_raw(0x80001002, 0xABCDEF01);
    EXPECT_EQ(psx_read_word_raw(0x80001000), 0xEF01CD44u);
    psx_host_write_byte(0x80001000, 0x1FE);
    psx_host_write_half(0x80001002, 0x10203);
    EXPECT_EQ(psx_read_word(0x80001000), 0x0203CDFEu);
    EXPECT_EQ(psx_guest_read_byte(0x80001001), 0xCDu);
    EXPECT_EQ(psx_guest_read_half(0x80001002), 0x0203u);
    EXPECT_EQ(psx_guest_read_word(0x80001000), 0x0203CDFEu);
    EXPECT_EQ(psx_peek_word_untraced(0x80001000), 0x0203CDFEu);
}

// The debug server's read watch sees word and halfword RAM loads (as the
// interpreter's fast loads report them), never bytes or other regions.
TEST_F(Bus, RamReadWatchSeesWordAndHalfLoads)
{
    static std::vector<std::pair<uint32_t, uint32_t>> seen;
    seen.clear();
    diag_services_set_ram_read_watch([](uint32_t offset, uint32_t value) { seen.push_back({offset, value}); });
    psx_write_word(0x80001000, 0xA1B2C3D4);
    psx_read_word(0xA0201000);
    psx_read_half(0x80001002);
    psx_read_byte(0x80001001);
    psx_read_word(0x1F800000);
    diag_services_set_ram_read_watch(nullptr);
    const std::vector<std::pair<uint32_t, uint32_t>> want = {{0x1000, 0xA1B2C3D4}, {0x1002, 0xA1B2}};
    EXPECT_EQ(seen, want);
}

namespace watch {
int calls;
uint32_t last_offset, last_all;
bool nest;
std::vector<uint32_t> device_stores;
int watcher(uint32_t, uint32_t offset, uint32_t, uint32_t)
{
    ++calls;
    last_offset = offset;
    if (nest) {
        nest = false;
        psx_host_write_word(0x80100100, 9);  // a nested host store
        last_all = g_ram_watch_all;
    }
    return 1;
}
}  // namespace watch

// Stores reach the watchers of their page, and every store made by DMA or the
// host reaches them while it runs; DMA and host stores also reach the device
// store hook, for RAM and the scratchpad.
TEST_F(Bus, DeviceAndHostStoresReachTheWatchersAndTheDeviceHook)
{
    ram_watch_install(ram_watch::FILTER, watch::watcher);
    ram_watch_set_device_store_hook([](uint32_t address) { watch::device_stores.push_back(address); });
    watch::calls = 0;
    watch::device_stores.clear();
    ram_watch_mark(ram_watch::FILTER, 0x180000, 4);
    psx_write_word(0x80180010, 1);  // a watched page
    EXPECT_EQ(watch::calls, 1);
    EXPECT_EQ(watch::last_offset, 0x180010u);
    ram_watch_unmark(ram_watch::FILTER, 0x180000, 4);
    psx_write_word(0x80180010, 2);  // no longer watched
    psx_write_word(0x1F800010, 2);
    EXPECT_EQ(watch::calls, 1);
    EXPECT_TRUE(watch::device_stores.empty());

    psx_host_write_word(0x80180020, 3);  // every host store is watched
    EXPECT_EQ(watch::calls, 2);
    EXPECT_EQ(g_ram_watch_all, 0u);
    psx_host_write_half(0x1F800020, 3);
    watch::nest = true;
    psx_host_write_word(0x80180030, 4);  // the watcher stores again inside
    EXPECT_EQ(watch::last_all & ram_watch::ALL_DEVICE, ram_watch::ALL_DEVICE);
    EXPECT_EQ(g_ram_watch_all, 0u);

    psx_bus_device_store_begin();  // DMA
    psx_write_word(0x80180040, 5);
    psx_write_byte(0x1F800041, 5);
    psx_host_write_word(0x80180044, 6);  // a host store inside DMA keeps the DMA's watch
    EXPECT_EQ(g_ram_watch_all & ram_watch::ALL_DEVICE, ram_watch::ALL_DEVICE);
    psx_bus_device_store_end();
    EXPECT_EQ(g_ram_watch_all, 0u);
    // The nested store lands first: the watchers run before the hook.
    const std::vector<uint32_t> want = {0x80180020, 0x1F800020, 0x80100100, 0x80180030,
                                        0x80180040, 0x1F800041, 0x80180044};
    EXPECT_EQ(watch::device_stores, want);
    EXPECT_EQ(psx_read_word(0x80100100), 9u);
    EXPECT_EQ(psx_read_byte(0x1F800041), 5u);

    ram_watch_install(0, watch::watcher);
    ram_watch_set_device_store_hook(nullptr);
    psx_host_write_word(0x1F800044, 7);  // no hook installed
    EXPECT_EQ(psx_read_word(0x1F800044), 7u);
}

namespace install_order {
std::string seen;
char drop;
template <char NAME>
int watcher(uint32_t, uint32_t, uint32_t, uint32_t)
{
    seen += NAME;
    return NAME != drop;
}
}  // namespace install_order

// A watcher takes its place when first installed: after those of its lowest
// bit or a lower one, before those of higher bits; installing it again changes
// its bits, not its place. Runs in a fresh process, so that only the machine's
// own watchers were installed before.
TEST_F(Bus, WatchersKeepTheirInstallPlace)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto run = [] {
        using namespace ram_watch;
        using install_order::watcher;
        constexpr uint8_t LATER = 0x80;  // a kind no component of the machine uses
        ram_watch_mark(FILTER | LATER, 0x184000, 4);
        auto store = [](uint32_t value) {
            install_order::seen.clear();
            psx_write_word(0x80184000, value);
            return install_order::seen;
        };
        std::string got;
        ram_watch_install(0, watcher<'Z'>);  // no bits: ahead of every watcher
        ram_watch_install(FILTER, watcher<'A'>);
        ram_watch_install(LATER, watcher<'B'>);
        ram_watch_install(FILTER, watcher<'C'>);
        got += store(1) + ",";  // Z has no bits yet
        ram_watch_install(FILTER, watcher<'Z'>);
        got += store(2) + ",";
        ram_watch_install(FILTER | LATER, watcher<'B'>);
        ram_watch_install(0, watcher<'C'>);
        got += store(3) + ",";
        install_order::drop = 'A';  // a filter that drops the store ends the round
        got += store(4);
        const uint32_t kept = psx_read_word(0x80184000);
        std::fprintf(stderr, "%s %u\n", got.c_str(), kept);
        std::_Exit(got == "ACB,ZACB,ZAB,ZA" && kept == 3 ? 0 : 1);
    };
    EXPECT_EXIT(run(), ::testing::ExitedWithCode(0), "");

    // The place goes by the lowest bit alone: a watcher moved to FILTER and a
    // later kind stays ahead of a DIAG one installed after it.
    const auto lowest_bit_only = [] {
        using namespace ram_watch;
        using install_order::watcher;
        ram_watch_mark(FILTER | DIAG | 0x80, 0x184000, 4);
        ram_watch_install(0x80, watcher<'B'>);
        ram_watch_install(FILTER | 0x80, watcher<'B'>);
        ram_watch_install(DIAG, watcher<'W'>);
        install_order::seen.clear();
        psx_write_word(0x80184000, 1);
        std::fprintf(stderr, "%s\n", install_order::seen.c_str());
        std::_Exit(install_order::seen == "BW" ? 0 : 1);
    };
    EXPECT_EXIT(lowest_bit_only(), ::testing::ExitedWithCode(0), "");
}

// Forgetting interpreted code clears its page's marks (the page number taken
// within the window) and no other page's, and moves the mark generation past
// 0; clearing them all forgets every word and page but keeps other watches.
TEST_F(Bus, ForgettingInterpretedCodeMovesTheGeneration)
{
    using namespace ram_watch;
    ram_exec_bitmaps_clear();
    ram_note_exec_pc(0x00005004);
    ram_note_exec_pc(0x00006008);
    ram_watch_mark(DIAG, 0x5000, 1);
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0], (1u << 5) | (1u << 6));
    g_ram_exec_mark_gen = 0xFFFFFFFFu;
    ram_exec_page_forget(5 + PAGES);
    EXPECT_EQ(g_ram_exec_mark_gen, 1u);
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0], 1u << 6);
    EXPECT_EQ(g_ram_watch_pages[5] & (EXEC | DIAG), DIAG);
    EXPECT_EQ(g_ram_watch_pages[6] & EXEC, EXEC);
    ram_exec_page_forget(6);
    EXPECT_EQ(g_ram_exec_mark_gen, 2u);
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0], 0u);

    ram_note_exec_pc(0x00007FFC);
    EXPECT_NE(g_dirty_ram_exec_pc_bitmap[0x7FFC >> 5], 0);
    g_ram_exec_mark_gen = 0xFFFFFFFFu;
    ram_exec_bitmaps_clear();
    EXPECT_EQ(g_ram_exec_mark_gen, 1u);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x7FFC >> 5], 0);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[0x5004 >> 5], 0) << "a word whose page was forgotten";
    EXPECT_EQ(g_dirty_ram_exec_page_bitmap[0], 0u);
    EXPECT_EQ(g_ram_watch_pages[7] & EXEC, 0);
    EXPECT_EQ(g_ram_watch_pages[5] & DIAG, DIAG);
    ram_exec_bitmaps_clear();
    EXPECT_EQ(g_ram_exec_mark_gen, 2u);
    ram_watch_unmark(DIAG, 0x5000, 1);
}

TEST_F(Bus, IsolatedCacheStoresFromDmaReachRam)
{
    psx_write_word(0xFFFE0130, 0);
    uint32_t sr = cop0::SR_ISC;
    memory_set_sr_ptr(&sr);
    EXPECT_EQ(memory_get_sr(), cop0::SR_ISC);
    psx_bus_device_store_begin();
    psx_write_word(0x80000300, 0x44);
    psx_bus_device_store_end();
    EXPECT_EQ(psx_read_word(0x80000300), 0x44u);
    psx_write_word(0xFFFE0130, 0x80);  // isolated: cache control is not reached either
    memory_set_sr_ptr(nullptr);
    EXPECT_EQ(memory_get_sr(), 0u);
    EXPECT_EQ(psx_read_word(0xFFFE0130), 0u);
    psx_write_word(0xFFFE0130, 0x80);
    psx_write_byte(0x1F800004, 0x77);
    memory_isolated_store(0x80000402, 0xBBAA, 2);
    EXPECT_EQ(psx_read_word(0x1F800000), 0xBBAA0000u);
    EXPECT_EQ(psx_read_byte(0x1F800004), 0x77u);
    psx_write_word(0xFFFE0130, 0);

    // The cache model sees each isolated store; an SR without the isolate bit isolates nothing.
    static std::vector<uint32_t> seen;
    seen.clear();
    memory_set_isolated_store_hook([](uint32_t ctrl, uint32_t address, uint32_t value) {
        seen.insert(seen.end(), {ctrl, address, value});
    });
    psx_write_word(0xFFFE0130, 0x804);
    sr = cop0::SR_ISC;
    memory_set_sr_ptr(&sr);
    psx_write_half(0x80000312, 0x1234);
    sr = 0x401;
    psx_write_word(0x80000314, 0x55);
    memory_set_sr_ptr(nullptr);
    memory_set_isolated_store_hook(nullptr);
    EXPECT_EQ(seen, (std::vector<uint32_t>{0x804, 0x80000312, 0x1234}));
    EXPECT_EQ(psx_read_word(0x80000310), 0u);
    EXPECT_EQ(psx_read_word(0x80000314), 0x55u);
    psx_write_word(0xFFFE0130, 0);
}

// A native overlay's pending cycles are flushed before every store, guest or host.
TEST_F(Bus, StoresFlushAnOverlaysPendingCyclesFirst)
{
    static int flushes;
    flushes = 0;
    g_overlay_flush_pending_cycles = [] { ++flushes; };
    psx_write_word(0x80000800, 1);
    psx_write_byte(0x1F800000, 1);
    psx_host_write_half(0x80000800, 1);
    psx_read_word(0x80000800);
    g_overlay_flush_pending_cycles = nullptr;
    EXPECT_EQ(flushes, 3);
}

namespace nested {
bool active;
uint32_t inner_reads;
void read_watch(uint32_t, uint32_t)
{
    if (!active) return;
    active = false;
    inner_reads += psx_read_word(0x80000600);  // inside a recorded access: not recorded
    psx_write_word(0x80000604, inner_reads);
}
int store_watch(uint32_t, uint32_t, uint32_t, uint32_t)
{
    if (active) {
        active = false;
        inner_reads += psx_read_word(0x80000600);
        psx_write_word(0x80000608, inner_reads);
    }
    return 1;
}
}  // namespace nested

struct TraceOp {
    uint32_t write, width, address, value;
    bool operator==(const TraceOp&) const = default;
};

std::vector<TraceOp> recorded_trace()
{
    std::vector<TraceOp> ops;
    TraceOp op{};
    for (uint32_t i = 0; ls_trace_record(i, &op.write, &op.width, &op.address, &op.value); ++i) ops.push_back(op);
    return ops;
}

// The lockstep shadow records every guest access with its width and value;
// host accesses it is told to suppress, DMA and accesses made inside a recorded
// access are left out. A replay answers loads from the trace and keeps stores
// out of memory.
TEST_F(Bus, LockstepRecordsAndReplaysGuestAccesses)
{
    ls_shadow_abort();
    nested::inner_reads = 0;
    psx_write_word(0x80000500, 0x11223344);
    psx_write_word(0x80000600, 0x600);
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    EXPECT_EQ(psx_read_word(0x80000500), 0x11223344u);
    psx_write_half(0x80000504, 0xABCDEF);
    psx_write_byte(0x80000507, 0x1FF);
    EXPECT_EQ(psx_read_byte(0x80000501), 0x33u);
    g_ls_suppress_record = 1;
    psx_read_word(0x80000508);
    psx_write_word(0x80000508, 1);
    g_ls_suppress_record = 0;
    psx_bus_device_store_begin();
    psx_write_word(0x8000050C, 2);
    psx_read_word(0x8000050C);
    psx_bus_device_store_end();
    diag_services_set_ram_read_watch(nested::read_watch);
    nested::active = true;
    psx_read_half(0x80000500);
    diag_services_set_ram_read_watch(nullptr);
    ram_watch_install(ram_watch::FILTER, nested::store_watch);
    ram_watch_mark(ram_watch::FILTER, 0, 4);
    nested::active = true;
    psx_write_word(0x80000510, 3);
    ram_watch_unmark(ram_watch::FILTER, 0, 4);
    ram_watch_install(0, nested::store_watch);
    EXPECT_EQ(nested::inner_reads, 0xC00u);
    psx_read_word(0x80000510);
    uint32_t n = 0;
    EXPECT_EQ(ls_shadow_record_end(&n, nullptr), 1);
    const std::vector<TraceOp> want = {{0, 4, 0x80000500, 0x11223344}, {1, 2, 0x80000504, 0xCDEF},
                                       {1, 1, 0x80000507, 0xFF},       {0, 1, 0x80000501, 0x33},
                                       {0, 2, 0x80000500, 0x3344},     {1, 4, 0x80000510, 3},
                                       {0, 4, 0x80000510, 3}};
    EXPECT_EQ(recorded_trace(), want);
    EXPECT_EQ(n, want.size());
    EXPECT_EQ(psx_read_word(0x80000604), 0x600u);  // the nested stores landed
    EXPECT_EQ(psx_read_word(0x80000608), 0xC00u);

    // Replay: memory differs now, yet the loads see what was recorded, and the
    // stores change nothing.
    psx_write_word(0x80000500, 0);
    psx_write_word(0x80000504, 0);
    psx_write_word(0x80000510, 0);
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(psx_read_word(0x80000500), 0x11223344u);
    psx_write_half(0x80000504, 0xCDEF);
    psx_write_byte(0x80000507, 0xFF);
    EXPECT_EQ(psx_read_byte(0x80000501), 0x33u);
    EXPECT_EQ(psx_read_half(0x80000500), 0x3344u);
    psx_write_word(0x80000510, 3);
    EXPECT_EQ(psx_read_word(0x80000510), 3u);
    uint32_t kind = 9;
    EXPECT_EQ(ls_shadow_replay_end(nullptr, nullptr, &kind, nullptr, nullptr, nullptr, nullptr), 1);
    EXPECT_EQ(kind, lockstep::MISMATCH_NONE);
    EXPECT_EQ(psx_read_word(0x80000504), 0u);
    EXPECT_EQ(psx_read_word(0x80000510), 0u);

    // A store into the isolated cache cannot be replayed.
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    uint32_t sr = cop0::SR_ISC;
    memory_set_sr_ptr(&sr);
    psx_write_word(0x80000520, 1);
    memory_set_sr_ptr(nullptr);
    EXPECT_EQ(ls_shadow_record_end(nullptr, nullptr), 0);
    ls_shadow_abort();

    // A recording notes a guest exception taken during it: each starts without one.
    int32_t seen = -1;
    for (const bool exception : {false, true, false}) {
        ASSERT_EQ(ls_shadow_record_begin(), 1);
        if (exception) ls_shadow_record_exception();
        EXPECT_EQ(ls_shadow_record_end(nullptr, &seen), 1) << "it can still be replayed";
        EXPECT_EQ(seen, exception ? 1 : 0);
    }
    ls_shadow_abort();
}

struct ReplayStep {
    bool write;
    int width;
    uint32_t address, value;
};

void replay_steps(const std::vector<ReplayStep>& steps)
{
    for (const ReplayStep& s : steps) {
        if (s.write) {
            if (s.width == 4) psx_write_word(s.address, s.value);
            else psx_write_half(s.address, s.value);
        } else if (s.width == 4) {
            psx_read_word(s.address);
        } else {
            psx_read_half(s.address);
        }
    }
}

// A replay that strays from its trace reports the first difference only: its
// kind, where, what was recorded and what the replay did; a load that strays
// is answered 0, and the trace cannot be replayed twice.
TEST_F(Bus, LockstepReplayReportsItsFirstMismatch)
{
    using namespace lockstep;
    struct Case {
        const char* name;
        std::vector<ReplayStep> steps;
        uint32_t kind, replayed, write, address, expected, actual;
    };
    const std::vector<Case> cases = {
        {"a store of another value", {{0, 4, 0x80000700, 0}, {1, 2, 0x80000704, 0x5678}, {1, 4, 0x80000708, 1}},
         MISMATCH_VALUE, 3, 1, 0x80000704, 0x1234, 0x5678},
        {"a load of another width", {{0, 2, 0x80000700, 0}, {1, 2, 0x80000704, 0x5678}},
         MISMATCH_ACCESS, 2, 0, 0x80000700, 0x80000700, 0x80000700},
        {"a store in place of a load", {{1, 4, 0x80000700, 0}}, MISMATCH_ACCESS, 1, 1, 0x80000700, 0x80000700,
         0x80000700},
        {"a load of another address", {{0, 4, 0x80000710, 0}}, MISMATCH_ACCESS, 1, 0, 0x80000710, 0x80000700,
         0x80000710},
        {"an access past the trace",
         {{0, 4, 0x80000700, 0}, {1, 2, 0x80000704, 0x1234}, {1, 4, 0x80000708, 7}, {1, 4, 0x8000070C, 7}},
         MISMATCH_EXTRA, 3, 1, 0x8000070C, 0, 0},
        {"a trace left unfinished", {{0, 4, 0x80000700, 0}}, MISMATCH_SHORT, 1, 0, 0, 3, 1},
        {"the same accesses", {{0, 4, 0x80000700, 0}, {1, 2, 0x80000704, 0x1234}, {1, 4, 0x80000708, 7}},
         MISMATCH_NONE, 3, 0, 0, 0, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ls_shadow_abort();
        psx_write_word(0x80000700, 0xCAFEF00D);
        psx_write_word(0x80000704, 0);
        ASSERT_EQ(ls_shadow_record_begin(), 1);
        EXPECT_EQ(ls_shadow_record_begin(), 0) << "one recording at a time";
        EXPECT_EQ(ls_shadow_replay_begin(), 0) << "no replay while recording";
        psx_read_word(0x80000700);
        psx_write_half(0x80000704, 0x1234);
        psx_write_word(0x80000708, 7);
        uint32_t n = 0;
        ASSERT_EQ(ls_shadow_record_end(&n, nullptr), 1);
        EXPECT_EQ(n, 3u);
        psx_write_word(0x80000708, 0);

        g_debug_last_store_pc = 0x80012340;
        ASSERT_EQ(ls_shadow_replay_begin(), 1);
        EXPECT_EQ(ls_shadow_record_begin(), 0) << "no recording while replaying";
        EXPECT_EQ(ls_shadow_replay_begin(), 0) << "one replay at a time";
        replay_steps(c.steps);
        uint32_t trace_ops = 0, replay_ops = 0, kind = 99, pc = 1, address = 1, expected = 1, actual = 1;
        EXPECT_EQ(ls_shadow_replay_end(&trace_ops, &replay_ops, &kind, &pc, &address, &expected, &actual),
                  c.kind == MISMATCH_NONE ? 1 : 0);
        EXPECT_EQ(trace_ops, 3u);
        EXPECT_EQ(replay_ops, c.replayed);
        EXPECT_EQ(kind, c.kind);
        LsTraceStatus st{};
        ls_trace_status(&st);
        EXPECT_EQ(st.n, 3u);
        EXPECT_EQ(st.pos, c.replayed);
        EXPECT_EQ(st.overflow, 0u);
        EXPECT_EQ(st.mismatch, c.kind);
        if (c.kind != MISMATCH_NONE) {  // the details describe a mismatch only
            EXPECT_EQ(address, c.address);
            EXPECT_EQ(expected, c.expected);
            EXPECT_EQ(actual, c.actual);
            EXPECT_EQ(pc, 0x80012340u);
            EXPECT_EQ(st.pc, 0x80012340u);
            EXPECT_EQ(st.mismatch_write, c.write);
            EXPECT_EQ(st.address, c.address);
            EXPECT_EQ(st.expected, c.expected);
            EXPECT_EQ(st.actual, c.actual);
        }
        EXPECT_EQ(g_ls_mode, MODE_OFF);
        EXPECT_EQ(psx_read_word(0x80000704), 0x1234u) << "replayed stores change nothing";
        EXPECT_EQ(psx_read_word(0x80000708), 0u);
        EXPECT_EQ(psx_read_word(0x8000070C), 0u);
        EXPECT_EQ(ls_shadow_replay_begin(), 0) << "a trace replays once";
    }

    // A load that strays is answered 0, and so is a load past the trace.
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    EXPECT_EQ(psx_read_word(0x80000700), 0xCAFEF00Du);
    ASSERT_EQ(ls_shadow_record_end(nullptr, nullptr), 1);
    ASSERT_EQ(ls_shadow_replay_begin(), 1);
    EXPECT_EQ(psx_read_half(0x80000700), 0u);
    EXPECT_EQ(psx_read_word(0x80000700), 0u);
    EXPECT_EQ(ls_shadow_replay_end(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
    g_debug_last_store_pc = 0;
}

// Before its first recording the trace is empty and holds nothing to replay;
// the check runs in a fresh process, since every other test records.
TEST_F(Bus, LockstepTraceStartsEmpty)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const auto fresh_trace = [] {
        LsTraceStatus st{1, 1, 1, 1, 1, 1, 1, 1, 1};
        ls_trace_status(&st);
        const bool empty = st.n == 0 && st.pos == 0 && st.overflow == 0 && st.mismatch == 0 &&
                           st.mismatch_write == 0 && st.pc == 0 && st.address == 0 && st.expected == 0 &&
                           st.actual == 0;
        const bool no_replay = ls_shadow_replay_begin() == 0;
        // An end with nothing recorded reports an empty trace without an exception.
        uint32_t n = 1;
        int32_t seen = 1;
        const bool ends_clean = ls_shadow_record_end(&n, &seen) == 1 && n == 0 && seen == 0;
        std::_Exit((empty ? 0 : 1) | (no_replay ? 0 : 2) | (ends_clean ? 0 : 4));
    };
    EXPECT_EXIT(fresh_trace(), ::testing::ExitedWithCode(0), "");
}

// A recording that outgrows the trace keeps what fit and cannot be replayed;
// an aborted one cannot either. Nested suppression leaves accesses out until
// the outermost end, and an unpaired end does not undo a later begin.
TEST_F(Bus, LockstepTraceOverflowAbortAndSuppression)
{
    using namespace lockstep;
    ls_shadow_abort();
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    for (uint32_t i = 0; i <= TRACE_CAP; ++i) psx_read_byte(0x80000800 + (i & 0xFF));
    uint32_t n = 0;
    EXPECT_EQ(ls_shadow_record_end(&n, nullptr), 0);
    EXPECT_EQ(n, TRACE_CAP);
    LsTraceStatus st{};
    ls_trace_status(&st);
    EXPECT_EQ(st.overflow, 1u);
    uint32_t write = 9, width = 9, address = 9, value = 9;
    EXPECT_EQ(ls_trace_record(TRACE_CAP - 1, &write, &width, &address, &value), 1);
    EXPECT_EQ(address, 0x80000800u + ((TRACE_CAP - 1) & 0xFF));
    EXPECT_EQ(width, 1u);
    EXPECT_EQ(ls_trace_record(TRACE_CAP, &write, &width, &address, &value), 0);
    EXPECT_EQ(ls_shadow_replay_begin(), 0);

    // A fresh recording starts empty and without the overflow.
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    ls_trace_status(&st);
    EXPECT_EQ(st.n, 0u);
    EXPECT_EQ(st.overflow, 0u);
    psx_read_word(0x80000800);
    ls_shadow_abort();
    EXPECT_EQ(g_ls_mode, MODE_OFF);
    EXPECT_EQ(ls_shadow_replay_begin(), 0) << "an aborted recording is not replayed";
    ASSERT_EQ(ls_shadow_record_begin(), 1);
    ASSERT_EQ(ls_shadow_record_end(nullptr, nullptr), 1);
    ls_shadow_abort();
    EXPECT_EQ(ls_shadow_replay_begin(), 0) << "nor one aborted after it ended";

    ASSERT_EQ(ls_shadow_record_begin(), 1);
    ls_suppress_begin();
    ls_suppress_begin();
    psx_read_word(0x80000800);
    ls_suppress_end();
    psx_read_word(0x80000804);
    ls_suppress_end();
    psx_read_word(0x80000808);
    ls_suppress_end();  // unpaired
    EXPECT_EQ(g_ls_suppress_record, 0);
    ls_suppress_begin();
    psx_read_word(0x8000080C);
    ls_suppress_end();
    ASSERT_EQ(ls_shadow_record_end(&n, nullptr), 1);
    EXPECT_EQ(n, 1u);
    EXPECT_EQ(ls_trace_record(0, &write, &width, &address, &value), 1);
    EXPECT_EQ(address, 0x80000808u);
    EXPECT_EQ(ls_trace_record(1, &write, &width, &address, &value), 0);

    // An exception noted outside a recording is not carried into the next end.
    ls_shadow_abort();
    ls_shadow_record_exception();
    int32_t seen = -1;
    ls_shadow_record_end(nullptr, &seen);
    EXPECT_EQ(seen, 0);
    ls_shadow_abort();
}

// While a data shard records, guest loads and stores are noted by byte; a DMA
// load is not noted and a DMA store poisons the capture.
TEST_F(Bus, DataShardRecordingNotesGuestAccesses)
{
    using data_shard::rec;
    ASSERT_TRUE(data_shard::maps_ready());
    data_shard::clear_touched();
    const uint64_t poisoned = rec.captures_poisoned;
    g_ds_recording = 1;
    psx_read_half(0x80000702);
    psx_write_byte(0x80000705, 1);
    psx_bus_device_store_begin();
    psx_read_word(0x80000708);
    psx_bus_device_store_end();
    EXPECT_EQ(rec.poisoned, 0u);
    std::string flags;
    for (uint32_t i = 0x700; i < 0x70C; ++i) flags += char('0' + rec.rd_flag[i] + 2 * rec.wr_flag[i]);
    EXPECT_EQ(flags, "001102000000");
    EXPECT_EQ(psx_read_byte(0x80000705), 1u);
    psx_bus_device_store_begin();
    psx_write_word(0x80000710, 1);
    psx_bus_device_store_end();
    EXPECT_EQ(rec.poisoned, 1u);
    EXPECT_EQ(rec.captures_poisoned, poisoned + 1);
    g_ds_recording = 0;
    data_shard::clear_touched();
}

TEST_F(Bus, PeekReadsEachRegionUpToItsLastWord)
{
    psx_write_word(0x80000100, 0x100);
    psx_write_word(0x801FFFFC, 0x1FFFFC);
    psx_write_word(0x1F800000, 0x5C);
    struct Case {
        uint32_t address;
        int ok;
        uint32_t value;
    };
    for (const Case c : {Case{0x80000100, 1, 0x100}, Case{0x001FFFFC, 1, 0x1FFFFC}, Case{0xA03FFFFC, 1, 0x1FFFFC},
                         Case{0x00800000, 0, 0}, Case{0x1F800000, 1, 0x5C}, Case{0x1F800400, 0, 0},
                         Case{0x1FC00000, 1, bus_test::rom_word(0)}, Case{0x1FC80000, 0, 0},
                         Case{0x1F000000, 0, 0}}) {
        uint32_t v = 0xEEEEEEEE;
        EXPECT_EQ(psx_peek_word(c.address, &v), c.ok) << std::hex << c.address;
        EXPECT_EQ(v, c.ok ? c.value : 0xEEEEEEEEu) << std::hex << c.address;
    }
    EXPECT_EQ(psx_peek_word(0x80000100, nullptr), 1);

    // Instruction fetches: RAM without the mirror, then ROM.
    for (const Case c : {Case{0x80000100, 1, 0x100}, Case{0x001FFFFC, 1, 0x1FFFFC}, Case{0x80200000, 0, 0},
                         Case{0xBFC7FFFC, 1, bus_test::rom_word(0x1FFFF)}, Case{0xBFC80000, 0, 0},
                         Case{0x1F800000, 0, 0}, Case{0x80000102, 0, 0}, Case{0xC0000000, 0, 0},
                         Case{0xFFFFFFFC, 0, 0}}) {
        uint32_t v = 0xEEEEEEEE;
        EXPECT_EQ(memory_peek_instruction_word(c.address, &v), c.ok) << std::hex << c.address;
        EXPECT_EQ(v, c.ok ? c.value : 0xEEEEEEEEu) << std::hex << c.address;
    }
    EXPECT_EQ(memory_peek_instruction_word(0x80000100, nullptr), 0);
}

TEST_F(Bus, InitStartsRamScratchpadAndTheLowRamShadowOver)
{
    EXPECT_EQ(psx_mod_set_main_ram_8mb(0), 1);
    EXPECT_EQ(psx_ram_8mb_active(), 0);
    psx_write_word(0x80000004, 0x44);
    psx_write_word(0x1F800010, 0x10);
    memory_note_game_entry();
    machine_memory_init_file(bios_);
    EXPECT_EQ(psx_read_word(0x80000004), 0u);
    EXPECT_EQ(psx_read_word(0x1F800010), 0u);
    uint8_t at_entry[16];
    EXPECT_EQ(memory_low_ram_at_entry(at_entry), 0);
    EXPECT_EQ(memory_set_low_ram_view_old(1), 1);
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(memory_low_ram_view(), zero, 16), 0);
    EXPECT_EQ(memory_set_low_ram_view_old(0), 0);
}

// From game entry the shadow holds only what stores put into bytes 0..15.
TEST_F(Bus, LowRamShadowKeepsOnlyStoredBytes)
{
    psx_write_word(0x80000004, 0x44332211);
    psx_write_word(0x80000008, 0x88776655);
    memory_note_game_entry();
    memory_set_low_ram_view_old(1);
    const uint8_t* view = memory_low_ram_view();
    EXPECT_NE(view, memory_get_ram_ptr());
    EXPECT_EQ(view[4], 0u);  // entry clears the shadow, not RAM
    psx_write_byte(0x80000003, 0xAB);
    EXPECT_EQ(view[3], 0xABu);
    EXPECT_EQ(view[4], 0u);  // the next byte was not stored
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    memory_low_ram_shadow_note(12, bytes, 8);  // only 12..15 lie in the shadow
    EXPECT_EQ(std::memcmp(view + 12, bytes, 4), 0);
    EXPECT_EQ(view[11], 0u);
    memory_low_ram_shadow_note(5, bytes, 2);
    EXPECT_EQ(view[6], 2u);
    EXPECT_EQ(view[7], 0u);  // only the given length
    memory_clear_low_boot_scratch();
    const uint8_t zero[16] = {};
    EXPECT_EQ(std::memcmp(view, zero, 16), 0);
    memory_set_low_ram_view_old(0);

    // Under the reference timing the entry keeps what the shadow had.
    psx_write_word(0x80000000, 0x01020304);
    g_psx_reference_timing_on = 1;
    memory_note_game_entry();
    g_psx_reference_timing_on = 0;
    memory_set_low_ram_view_old(1);
    EXPECT_EQ(memory_low_ram_view()[0], 0x04u);
    memory_set_low_ram_view_old(0);
}

TEST_F(Bus, ClearingTheLowBootScratchTellsTheBulkWriteHook)
{
    static uint32_t got_offset, got_length;
    got_offset = got_length = 99;
    memory_set_bulk_write_hook([](uint32_t offset, uint32_t length) {
        got_offset = offset;
        got_length = length;
    });
    memory_clear_low_boot_scratch();
    EXPECT_EQ(got_offset, 0u);
    EXPECT_EQ(got_length, 16u);
    machine_memory_init_file(bios_);  // puts the kernel bless hook back
}

TEST_F(Bus, GuestTtyLineEndsAndRingEdges)
{
    psx_guest_tty_reset();
    testing::internal::CaptureStderr();
    psx_guest_tty_putchar('q');
    psx_guest_tty_reset();  // drops the unfinished line
    const std::string full(256, 'x');
    for (char ch : full) psx_guest_tty_putchar(ch);
    psx_guest_tty_putchar('\n');  // ends the full line, starts nothing
    psx_guest_tty_putchar('a');
    psx_guest_tty_putchar('\r');  // ignored inside a line
    psx_guest_tty_putchar('b');
    psx_guest_tty_putchar('\n');
    for (char ch : full) psx_guest_tty_putchar(ch);
    psx_guest_tty_putchar('\r');
    psx_guest_tty_putchar('c');
    psx_guest_tty_putchar('\n');
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "tty: " + full + "\ntty: ab\ntty: " + full + "\ntty: c\n");

    uint8_t one = 0;
    uint64_t total = 0;
    EXPECT_EQ(psx_guest_tty_snapshot(&one, 1, &total), 1u);
    EXPECT_EQ(one, '\n');
    EXPECT_EQ(total, 520u);
    EXPECT_EQ(psx_guest_tty_snapshot(nullptr, 100, nullptr), 100u);
    uint8_t none = 7;
    EXPECT_EQ(psx_guest_tty_snapshot(&none, 0, nullptr), 0u);
    EXPECT_EQ(none, 7u);

    psx_guest_tty_reset();
    testing::internal::CaptureStderr();
    for (uint32_t i = 0; i < 70000; ++i) psx_guest_tty_putchar(i == 69999 ? '\n' : 'a' + i % 7);
    testing::internal::GetCapturedStderr();
    std::vector<uint8_t> all(100000);
    EXPECT_EQ(psx_guest_tty_snapshot(all.data(), 100000, &total), 65536u);
    EXPECT_EQ(total, 70000u);
    EXPECT_EQ(all[0], uint8_t('a' + (70000 - 65536) % 7));
    EXPECT_EQ(all[65535], '\n');
    psx_guest_tty_reset();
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
