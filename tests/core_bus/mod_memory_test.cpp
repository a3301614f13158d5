#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/bus/mod_memory.h"
#include "runtime/bus/ram_watch.h"

#include "tests/support/fresh_process.h"

namespace {

using bus_test::Bus;

TEST_F(Bus, GuestArenaAllocatesAlignedFromItsBase)
{
    EXPECT_EQ(psx_mod_memory_alloc(16, 3), 0u);
    EXPECT_EQ(psx_mod_memory_alloc(16, 8192), 0u);
    EXPECT_EQ(psx_mod_memory_alloc(0, 4), 0u);
    EXPECT_EQ(psx_mod_memory_alloc(16, 0), 0x9F000000u);
    EXPECT_EQ(psx_mod_memory_alloc(1, 16), 0x9F000010u);
    EXPECT_EQ(psx_mod_memory_alloc(0x100000, 4), 0u);  // no room left
    EXPECT_EQ(mod_memory_guest_used(), 0x11u);
}

TEST_F(Bus, ArenasAreMappedOnlyOverTheirUsedPart)
{
    EXPECT_EQ(psx_read_word(0x80800000), 0u);
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(4, 4), 0x80800000u);
    psx_write_word(0x80800000, 0x01020304);
    EXPECT_EQ(psx_read_word(0x00800000), 0x01020304u);
    EXPECT_EQ(psx_read_word(0x80800004), 0u);  // past the used size

    ASSERT_EQ(psx_mod_memory_alloc(8, 4), 0x9F000000u);
    psx_write_word(0x9F000004, 0xAABBCCDD);
    EXPECT_EQ(psx_read_word(0x1F000004), 0xAABBCCDDu);
    EXPECT_EQ(psx_read_half(0x1F000006), 0xAABBu);
    EXPECT_EQ(psx_read_word(0x1F000008), 0xFFFFFFFFu);  // expansion region beyond the arena
}

TEST_F(Bus, PacketKeysSeparateArenaAndRam)
{
    ASSERT_NE(psx_mod_gpu_dma_memory_alloc(8, 4), 0u);
    EXPECT_EQ(psx_gpu_packet_key(0x80800004), 0x800004u);
    EXPECT_EQ(psx_gpu_packet_key(0x80800008), 8u);
    EXPECT_EQ(psx_gpu_packet_key(0x80212344), 0x12344u);
    EXPECT_EQ(psx_mod_gpu_dma_resolve_address(0x80800004), 0x800004u);
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x80800000, 8), 1);
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x80800004, 8), 0);
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x80800000, 0), 0);
}

TEST_F(Bus, SnapshotRefusedAfterTheLayoutChanged)
{
    EXPECT_EQ(psx_mod_memory_snapshot_bytes(), 0u);
    EXPECT_EQ(psx_mod_memory_layout_cookie(), 0u);
    ASSERT_NE(psx_mod_memory_alloc(32, 4), 0u);
    psx_write_word(0x9F000000, 0x5EED);
    const uint32_t n = psx_mod_memory_snapshot_bytes();
    ASSERT_EQ(n, 48u);
    EXPECT_EQ(psx_mod_memory_layout_cookie(), (32u * 16777619u) ^ 0x4D4F4402u);
    std::vector<uint8_t> block(n);
    psx_mod_memory_snapshot_write(block.data());
    psx_write_word(0x9F000000, 0);
    EXPECT_EQ(psx_mod_memory_snapshot_read(block.data(), n - 1), 0);
    EXPECT_EQ(psx_mod_memory_snapshot_read(block.data(), n), 1);
    EXPECT_EQ(psx_read_word(0x9F000000), 0x5EEDu);

    EXPECT_EQ(psx_mod_memory_begin_session(0), 1);
    EXPECT_EQ(mod_memory_guest_used(), 32u);
    EXPECT_EQ(psx_mod_memory_begin_session(1), 1);
    EXPECT_EQ(psx_mod_memory_snapshot_validate(block.data(), n), 0);
    EXPECT_EQ(psx_mod_memory_snapshot_read(block.data(), n), 0);
}

TEST_F(Bus, RenderPassJournalsArenaPagesOnceAndRollsBack)
{
    ASSERT_EQ(psx_mod_memory_alloc(0x2000, 4), 0x9F000000u);
    psx_write_word(0x9F000010, 0x1111);
    const uint64_t pages = g_render_pass_mod_pages;
    const uint64_t hash_before = render_pass_mod_arenas_hash();

    g_psx_render_pass_active = 1;
    psx_write_word(0x9F000010, 0x2222);
    psx_write_byte(0x9F000010, 0x77);  // a narrow store leaves the neighbouring bytes alone
    EXPECT_EQ(psx_read_word(0x9F000010), 0x2277u);
    psx_write_word(0x9F000020, 0x3333);
    EXPECT_EQ(g_render_pass_mod_pages, pages + 1);
    psx_write_word(0x9F001010, 0x4444);  // the second page, saved once too
    psx_write_word(0x9F001010, 0x5555);
    EXPECT_EQ(g_render_pass_mod_pages, pages + 2);
    EXPECT_EQ(psx_mod_memory_reset_session(), 0);  // not during a pass
    g_psx_render_pass_active = 0;

    EXPECT_NE(render_pass_mod_arenas_hash(), hash_before);
    render_pass_mod_arenas_rollback();
    EXPECT_EQ(psx_read_word(0x9F000010), 0x1111u);
    EXPECT_EQ(psx_read_word(0x9F000020), 0u);
    EXPECT_EQ(psx_read_word(0x9F001010), 0u);
    EXPECT_EQ(render_pass_mod_arenas_hash(), hash_before);
}

TEST_F(Bus, RenderPassStoresOutsideTheArenasGoThroughTheFilter)
{
    static uint32_t gp0_words;
    gp0_words = 0;
    static const PsxIoDevice gpu = {"GPU", 0x1F801810, 0x1F801817, [](uint32_t, uint32_t) { return 0u; },
                                    [](uint32_t a, uint32_t, uint32_t w) { gp0_words += a == 0x1F801810 && w == 4; }};
    psx_io_register(&gpu);
    uint64_t dropped[6];
    std::copy(std::begin(g_render_pass_dropped_writes), std::end(g_render_pass_dropped_writes), dropped);

    g_psx_render_pass_active = 1;
    psx_write_word(0x80001000, 0x77);   // RAM: written directly
    psx_write_word(0x1F801810, 0x77);   // GP0 word: let through
    psx_write_half(0x1F801810, 0x77);   // GP0 half: dropped
    psx_write_half(0x1F801C00, 1);      // SPU: dropped
    psx_write_byte(0x1F801800, 1);      // CD-ROM: dropped
    psx_write_word(0x1F801100, 1);      // root counter: dropped
    psx_write_word(0x1F801080, 1);      // DMA channel 0: dropped
    psx_write_word(0x1F8010A8, 0);      // DMA channel 2: let through
    g_psx_render_pass_active = 0;

    EXPECT_EQ(psx_read_word(0x80001000), 0x77u);
    EXPECT_EQ(gp0_words, 1u);
    const uint64_t want[6] = {1, 1, 1, 1, 1, 0};
    for (int r = 0; r < 6; ++r) EXPECT_EQ(g_render_pass_dropped_writes[r] - dropped[r], want[r]) << "reason " << r;
}

}  // namespace

namespace {

using bus_test::Bus;

// Both arenas in one block: the header names each used size, and a block
// that differs in any header field or in length is refused.
TEST_F(Bus, SnapshotCarriesBothArenasAndChecksEveryHeaderField)
{
    ASSERT_EQ(psx_mod_memory_alloc(32, 4), 0x9F000000u);
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(8, 4), 0x80800000u);
    EXPECT_EQ(psx_mod_memory_layout_cookie(), 8u ^ (32u * 16777619u) ^ 0x4D4F4402u);
    psx_write_word(0x9F00001C, 0x11223344);
    psx_write_word(0x80800004, 0x55667788);
    const uint32_t n = psx_mod_memory_snapshot_bytes();
    ASSERT_EQ(n, 16u + 32 + 8);
    std::vector<uint8_t> block(n + 4, 0xEE);
    psx_mod_memory_snapshot_write(block.data());
    EXPECT_EQ(block[n], 0xEE) << "nothing past the block";
    const uint8_t header[16] = {1, 0, 0, 0, 0, 0, 0x80, 0, 32, 0, 0, 0, 8, 0, 0, 0};
    EXPECT_TRUE(std::equal(header, header + 16, block.begin()));
    psx_mod_memory_snapshot_write(nullptr);
    psx_write_word(0x9F00001C, 0);
    psx_write_word(0x80800004, 0);
    for (uint32_t at : {0u, 4u, 8u, 12u}) {
        std::vector<uint8_t> bad = block;
        bad[at] ^= 1;
        EXPECT_EQ(psx_mod_memory_snapshot_validate(bad.data(), n), 0) << at;
    }
    EXPECT_EQ(psx_mod_memory_snapshot_validate(block.data(), n + 1), 0);
    EXPECT_EQ(psx_mod_memory_snapshot_validate(nullptr, n), 0);
    ASSERT_EQ(psx_mod_memory_snapshot_read(block.data(), n), 1);
    EXPECT_EQ(psx_read_word(0x9F00001C), 0x11223344u);
    EXPECT_EQ(psx_read_word(0x80800004), 0x55667788u);

    // During a render pass a loaded block is journalled, so a rollback undoes it.
    psx_write_word(0x9F00001C, 0xAAAA);
    g_psx_render_pass_active = 1;
    ASSERT_EQ(psx_mod_memory_snapshot_read(block.data(), n), 1);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(psx_read_word(0x9F00001C), 0x11223344u);
    render_pass_mod_arenas_rollback();
    EXPECT_EQ(psx_read_word(0x9F00001C), 0xAAAAu);
    EXPECT_EQ(psx_read_word(0x80800004), 0x55667788u);
}

// The arenas' hash over their used bytes, as restated here.
TEST_F(Bus, ArenaHashCoversBothArenasUsedBytes)
{
    ASSERT_NE(psx_mod_memory_alloc(5, 1), 0u);
    ASSERT_NE(psx_mod_gpu_dma_memory_alloc(3, 1), 0u);
    psx_write_byte(0x9F000002, 0x42);
    psx_write_byte(0x80800001, 0x17);
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint8_t b : {0, 0, 0x42, 0, 0, 0, 0x17, 0}) h = (h ^ b) * 0x100000001B3ull;
    EXPECT_EQ(render_pass_mod_arenas_hash(), h);
}

// Arena accesses in every segment alias and width, and the edges of the used part.
TEST_F(Bus, ArenaEdgesAndAliases)
{
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(12, 4), 0x80800000u);
    for (uint32_t alias : {0x00800008u, 0x80800008u, 0xA0800008u}) {
        EXPECT_EQ(psx_mod_gpu_dma_memory_contains(alias, 4), 1) << std::hex << alias;
        EXPECT_EQ(psx_gpu_packet_key(alias), 0x800008u) << std::hex << alias;
    }
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x80800009, 4), 0) << "past the used part";
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x8080000C, 1), 0);
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x81800000, 4), 0) << "bits 23-28 name the arena only as 000001";
    EXPECT_EQ(psx_gpu_packet_key(0x8080000A), 0x800008u) << "a packet key is word aligned";
    EXPECT_EQ(psx_gpu_packet_key(0x81800004), 4u);
    // Guest arena: widths and the used size's edge.
    ASSERT_EQ(psx_mod_memory_alloc(6, 2), 0x9F000000u);
    psx_write_half(0xBF000004, 0xBEEF);
    EXPECT_EQ(psx_read_half(0x1F000004), 0xBEEFu);
    EXPECT_EQ(psx_read_byte(0x9F000005), 0xBEu);
    EXPECT_EQ(psx_read_word(0x9F000004), 0xFFFFFFFFu) << "a word past the used size is expansion space";

    // Render-pass stores into the arenas go through the journal in every alias.
    g_psx_render_pass_active = 1;
    psx_write_byte(0x1F000001, 0x5A);
    psx_write_half(0x00800002, 0x1234);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(psx_read_byte(0x9F000001), 0x5Au);
    EXPECT_EQ(psx_read_half(0x80800002), 0x1234u);
    render_pass_mod_arenas_rollback();
    EXPECT_EQ(psx_read_byte(0x9F000001), 0u);
    EXPECT_EQ(psx_read_half(0x80800002), 0u);
}

// The journal grows past its first 64 entries; a rollback restores every
// page, newest first, and clears their bits so the next pass saves them again.
TEST_F(Bus, JournalGrowsAndRollsBackEveryPage)
{
    constexpr uint32_t PAGES = 100;
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(PAGES * 4096, 4096), 0x80800000u);
    for (uint32_t p = 0; p < PAGES; ++p) psx_write_word(0x80800000 + p * 4096, p + 1);
    const uint64_t pages = g_render_pass_mod_pages;
    for (int pass = 0; pass < 2; ++pass) {
        g_psx_render_pass_active = 1;
        for (uint32_t p = 0; p < PAGES; ++p) psx_write_word(0x80800000 + p * 4096, 0xFFFF0000u | p);
        g_psx_render_pass_active = 0;
        EXPECT_EQ(g_render_pass_mod_pages, pages + PAGES * (pass + 1));
        render_pass_mod_arenas_rollback();
        for (uint32_t p = 0; p < PAGES; ++p) ASSERT_EQ(psx_read_word(0x80800000 + p * 4096), p + 1) << pass << " " << p;
    }
}

TEST_F(Bus, AllocationBoundsOfBothArenas)
{
    EXPECT_EQ(psx_mod_memory_alloc(4, 4096), 0x9F000000u);
    EXPECT_EQ(psx_mod_memory_alloc(4, 4097), 0u);
    EXPECT_EQ(psx_mod_memory_alloc(0x100000 - 4096, 4096), 0x9F001000u) << "exactly to the end";
    EXPECT_EQ(psx_mod_memory_alloc(1, 1), 0u);
    EXPECT_EQ(mod_memory_guest_used(), 0x100000u);
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(0x800000, 0), 0x80800000u);
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(1, 0), 0u);
    EXPECT_EQ(mod_memory_gpu_dma_used(), 0x800000u);
    EXPECT_EQ(psx_mod_memory_reset_session(), 1);
    EXPECT_EQ(mod_memory_guest_used(), 0u);
    EXPECT_EQ(mod_memory_gpu_dma_used(), 0u);
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(8, 8), 0x80800000u);
    EXPECT_EQ(psx_read_word(0x80800000), 0u) << "a reset zeroes the arenas";
}

}  // namespace

namespace {

using bus_test::Bus;

// Journal bits per page: distinct for every page of both arenas, the guest
// arena's last page and the GPU-DMA arena's first included.
TEST_F(Bus, EveryArenaPageHasItsOwnJournalBit)
{
    ASSERT_EQ(psx_mod_memory_alloc(0x100000, 0), 0x9F000000u);
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(0x10000, 0), 0x80800000u);
    const uint32_t pages[] = {0x9F008000, 0x9F000000, 0x9F0FF000, 0x80800000, 0x80809000, 0x80801000};
    for (uint32_t a : pages) psx_write_word(a + 8, a);
    const uint64_t journalled = g_render_pass_mod_pages;
    g_psx_render_pass_active = 1;
    for (uint32_t a : pages) {
        psx_write_word(a + 8, 0);
        psx_write_word(a + 12, 0);  // the same page again: saved once
    }
    psx_write_word(0x9F008FFC, 0);  // the page's last word: that page only
    psx_write_byte(0x9F010000, 1);  // a page's first byte: that page
    g_psx_render_pass_active = 0;
    EXPECT_EQ(g_render_pass_mod_pages, journalled + std::size(pages) + 1);
    render_pass_mod_arenas_rollback();
    for (uint32_t a : pages) EXPECT_EQ(psx_read_word(a + 8), a) << std::hex << a;
    EXPECT_EQ(psx_read_byte(0x9F010000), 0u);
}

TEST_F(Bus, ArenaContainsAndAlignmentEdges)
{
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(8, 4), 0x80800000u);
    EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(4, 4), 0x80800008u);
    EXPECT_EQ(psx_mod_memory_snapshot_bytes(), 16u + 12);
    EXPECT_EQ(psx_mod_memory_layout_cookie(), 12u ^ 0x4D4F4402u);
    EXPECT_EQ(psx_mod_memory_reset_session(), 1);
    uint8_t untouched[20];
    std::fill(std::begin(untouched), std::end(untouched), 0xEE);
    psx_mod_memory_snapshot_write(untouched);
    EXPECT_EQ(untouched[0], 0xEE) << "nothing is written for empty arenas";
    // Sizes over a byte: every header byte is compared.
    ASSERT_EQ(psx_mod_memory_alloc(0x104, 4), 0x9F000000u);
    std::vector<uint8_t> block(psx_mod_memory_snapshot_bytes());
    psx_mod_memory_snapshot_write(block.data());
    EXPECT_EQ(psx_mod_memory_snapshot_validate(block.data(), uint32_t(block.size())), 1);
    EXPECT_EQ(psx_mod_memory_reset_session(), 1);
    // Empty arenas: even a header that names them is no block.
    const uint8_t empty_header[16] = {1, 0, 0, 0, 0, 0, 0x80, 0};
    EXPECT_EQ(psx_mod_memory_snapshot_validate(empty_header, 0), 0);
    EXPECT_EQ(psx_mod_memory_snapshot_validate(empty_header, 16), 0);
    EXPECT_EQ(psx_mod_memory_alloc(1, 1), 0x9F000000u);
    EXPECT_EQ(psx_mod_memory_alloc(1, 0), 0x9F000001u) << "alignment 0 is 1";
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(12, 4), 0x80800000u);
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x80800010, 4), 0) << "beyond the used size";
    EXPECT_EQ(psx_mod_memory_reset_session(), 1);
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(0x800000, 0), 0x80800000u);
    EXPECT_EQ(psx_mod_gpu_dma_memory_contains(0x80FFFFFC, 4), 1) << "a full arena";
    EXPECT_EQ(psx_gpu_packet_key(0x80FFFFFC), 0xFFFFFCu);
}

// A session reset rolls the journal back first, so a later rollback finds
// nothing of the old session to restore.
TEST_F(Bus, ASessionResetEmptiesTheJournal)
{
    ASSERT_EQ(psx_mod_memory_alloc(16, 4), 0x9F000000u);
    psx_write_word(0x9F000000, 0x0BAD);
    g_psx_render_pass_active = 1;
    psx_write_word(0x9F000000, 0x1111);
    g_psx_render_pass_active = 0;
    ASSERT_EQ(psx_mod_memory_reset_session(), 1);
    ASSERT_EQ(psx_mod_memory_alloc(16, 4), 0x9F000000u);
    psx_write_word(0x9F000000, 0x2222);
    render_pass_mod_arenas_rollback();
    EXPECT_EQ(psx_read_word(0x9F000000), 0x2222u);
}

// A block with only the GPU-DMA arena loads during a pass: the empty guest
// arena has nothing to journal.
TEST_F(Bus, SnapshotWithOneEmptyArenaLoadsDuringAPass)
{
    ASSERT_EQ(psx_mod_gpu_dma_memory_alloc(8, 4), 0x80800000u);
    psx_write_word(0x80800000, 0x600D);
    std::vector<uint8_t> block(psx_mod_memory_snapshot_bytes());
    psx_mod_memory_snapshot_write(block.data());
    psx_write_word(0x80800000, 0);
    g_psx_render_pass_active = 1;
    EXPECT_EQ(psx_mod_memory_snapshot_read(block.data(), uint32_t(block.size())), 1);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(psx_read_word(0x80800000), 0x600Du);
    render_pass_mod_arenas_rollback();
    EXPECT_EQ(psx_read_word(0x80800000), 0u);
}

}  // namespace

namespace {

using bus_test::Bus;

// With the cache isolated a pass's CPU store reaches neither RAM nor the
// filter's RAM copy (the scratchpad takes it when only it is enabled); DMA and
// host stores are not the CPU's and land.
TEST_F(Bus, RenderPassStoresWithTheCacheIsolated)
{
    psx_write_word(0xFFFE0130, 0x80);  // scratchpad only
    uint32_t sr = cop0::SR_ISC;
    memory_set_sr_ptr(&sr);
    g_psx_render_pass_active = 1;
    psx_write_word(0x80001000, 0x11);
    EXPECT_EQ(memory_get_ram_ptr()[0x1000], 0u);
    EXPECT_EQ(memory_get_scratchpad_ptr()[0], 0x11u);
    psx_host_write_word(0x80001004, 0x22);
    EXPECT_EQ(memory_get_ram_ptr()[0x1004], 0x22u) << "a host store is not isolated";
    psx_bus_device_store_begin();
    psx_write_word(0x80001008, 0x33);
    psx_bus_device_store_end();
    EXPECT_EQ(memory_get_ram_ptr()[0x1008], 0x33u) << "nor is a DMA store";
    g_psx_render_pass_active = 0;
    memory_set_sr_ptr(nullptr);
    EXPECT_EQ(psx_mod_memory_reset_session(), 1);
    EXPECT_EQ(g_render_pass_mod_pages, 0u) << "a session reset starts the page count again";
}

}  // namespace

namespace {

// The arenas start empty in a new process, before any session reset: checked
// in a child run of this program, since every fixture here resets first.
TEST(ModArenasAtStart, EmptyBeforeAnySession)
{
    if (std::getenv("MOD_ARENAS_CHILD")) {
        EXPECT_EQ(mod_memory_guest_used(), 0u);
        EXPECT_EQ(mod_memory_gpu_dma_used(), 0u);
        EXPECT_EQ(psx_mod_memory_snapshot_bytes(), 0u);
        EXPECT_EQ(psx_mod_memory_begin_session(0), 1);
        EXPECT_EQ(psx_mod_memory_alloc(4, 4), 0x9F000000u);
        EXPECT_EQ(psx_mod_gpu_dma_memory_alloc(4, 4), 0x80800000u);
        return;
    }
    EXPECT_TRUE(passes_in_a_fresh_process("MOD_ARENAS_CHILD=1", "ModArenasAtStart.*"));
}

}  // namespace
