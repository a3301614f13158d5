#include <gtest/gtest.h>

#include <vector>

#include "bus_fixture.h"
#include "runtime/bus/mod_memory.h"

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
