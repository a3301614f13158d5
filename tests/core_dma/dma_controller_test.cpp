// Channel registers, DPCR/DICR and the transfers that finish at once.
#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "tests/core_dma/dma_fixture.h"
#include "runtime/hw/dma_debug.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mmio.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/render_pass_services.h"
#include "runtime/bus/state_services.h"
#include "tests/support/halts.h"
#include "tests/support/fresh_process.h"

namespace dma_test {
namespace {

using DmaController = Dma;

TEST_F(DmaController, RegistersKeepTheirWidthsAndNarrowStoresMerge)
{
    dma_init();
    EXPECT_EQ(peek(DPCR), 0x07654321u);
    poke(MADR(2), 0xFFFFFFFF);
    EXPECT_EQ(peek(MADR(2)), 0x00FFFFFFu);
    poke(BCR(2), 0x12345678);
    psx_write_half(BCR(2) + 2, 0xABCD);
    EXPECT_EQ(peek(BCR(2)), 0xABCD5678u);
    psx_write_byte(DPCR + 1, 0x00);
    EXPECT_EQ(peek(DPCR), 0x07650021u);
    EXPECT_EQ(peek(MADR(2) + 0xC), 0u);
    EXPECT_EQ(psx_read_half(CHCR(2) + 2), 0u);
    // Narrow reads see their own lane.
    EXPECT_EQ(psx_read_half(BCR(2) + 2), 0xABCDu);
    EXPECT_EQ(psx_read_byte(DPCR + 3), 0x07u);
}

TEST_F(DmaController, DicrForceRaisesInterruptThreeOnlyOnTheRisingEdge)
{
    poke(DICR, 0x00808000);
    EXPECT_EQ(peek(DICR), 0x80808000u);
    EXPECT_TRUE(dma_irq());
    ack_irqs();
    poke(DICR, 0x00808000);
    EXPECT_FALSE(dma_irq());
    // Bits 7-14 and 31 are not stored.
    poke(DICR, 0x80007F80);
    EXPECT_EQ(peek(DICR), 0u);
}

TEST_F(DmaController, CompletionFlagsNeedChannelAndMasterEnable)
{
    struct Case {
        uint32_t dicr;
        uint32_t flags_after;
        bool irq;
    } cases[] = {
        {0x00040000, 0x00000000, false},  // channel enable without master enable
        {0x00840000, 0x04000000, true},
        {0x00800000, 0x00000000, false},  // master enable without the channel
    };
    for (const Case& c : cases) {
        dma_init();
        poke(DPCR, ALL_ENABLED);
        ack_irqs();
        poke(DICR, c.dicr);
        poke(CHCR(2), START);  // GPU to RAM outside block mode: nothing moves, done at once
        EXPECT_EQ(peek(CHCR(2)) & START, 0u);
        EXPECT_EQ(peek(DICR) & 0x7F000000u, c.flags_after) << std::hex << c.dicr;
        EXPECT_EQ(dma_irq(), c.irq) << std::hex << c.dicr;
    }
    // Writing 1 to the flag clears it and the signal drops with it.
    EXPECT_EQ(peek(DICR) >> 31, 0u);
    poke(DICR, 0x00840000);
    poke(CHCR(2), START);
    EXPECT_EQ(peek(DICR) >> 31, 1u);
    poke(DICR, 0x04840000);
    EXPECT_EQ(peek(DICR), 0x00840000u);
}

TEST_F(DmaController, OrderingTableClearLinksEachEntryToTheOneBelow)
{
    poke(MADR(6), 0x000100);
    poke(BCR(6), 4);
    poke(DICR, 0x00C00000);
    poke(CHCR(6), START | (1u << 28) | 2);
    EXPECT_EQ(peek(0x100), 0x0000FCu);
    EXPECT_EQ(peek(0x0FC), 0x0000F8u);
    EXPECT_EQ(peek(0x0F8), 0x0000F4u);
    EXPECT_EQ(peek(0x0F4), 0xFFFFFFu);
    EXPECT_EQ(peek(0x0F0), 0u);
    EXPECT_EQ(peek(MADR(6)), 0x100u);
    EXPECT_EQ(peek(CHCR(6)) & (START | (1u << 28)), 0u);
    EXPECT_TRUE(dma_irq());
}

TEST_F(DmaController, AChannelDpcrDisablesStaysBusyAndMovesNothing)
{
    poke(DPCR, ALL_ENABLED & ~(8u << 24));  // channel 6 off
    poke(MADR(6), 0x200);
    poke(BCR(6), 2);
    poke(CHCR(6), START);
    EXPECT_EQ(peek(0x200), 0u);
    EXPECT_EQ(dma_channels_busy_mask(), 1u << 6);
    poke(DPCR, ALL_ENABLED);  // enabling later does not start it
    EXPECT_EQ(peek(0x200), 0u);
    EXPECT_EQ(dma_channels_busy_mask(), 1u << 6);
}

TEST_F(DmaController, GpuReadIntoRamMovesBlocksAndCompletesOneCycleAWord)
{
    poke(DICR, 0x00840000);
    poke(MADR(2), 0x1000);
    poke(BCR(2), 0x00020003);
    poke(CHCR(2), START | BLOCK_MODE);
    for (uint32_t i = 0; i < 6; ++i) EXPECT_EQ(peek(0x1000 + 4 * i), i);
    EXPECT_EQ(peek(MADR(2)), 0x1018u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 6u);
    psx_advance_cycles(5);
    EXPECT_EQ(dma_channels_busy_mask(), 1u << 2);
    psx_advance_cycles(1);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_TRUE(dma_irq());

    // Stepping backwards: each word lands four bytes below the one before.
    poke(MADR(2), 0x2008);
    poke(BCR(2), 0x00010003);
    poke(CHCR(2), START | BLOCK_MODE | STEP_BACK);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(peek(0x2008 - 4 * i), 6 + i);
    EXPECT_EQ(peek(MADR(2)), 0x1FFCu);
    // The controller's own advance counts the cycles down.
    dma_advance(2);
    EXPECT_EQ(dma_channels_busy_mask(), 1u << 2);
    EXPECT_EQ(dma_cycles_to_internal_event(), 1u);
    dma_advance(1);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    // Completed once: later cycles set no flag again.
    poke(DICR, 0x04840000);
    ack_irqs();
    dma_advance(10);
    EXPECT_EQ(peek(DICR), 0x00840000u);
    EXPECT_FALSE(dma_irq());
}

TEST_F(DmaController, SoundTransferMovesAtOnceAndCompletesAfterFortyEightCyclesAWord)
{
    static std::vector<uint32_t> spu;
    spu.clear();
    PsxMediaServices media{};
    media.spu_dma_write = [](uint32_t w) { spu.push_back(w); };
    media_services_install(&media);
    poke(0x2000, 0x11111111);
    poke(0x2004, 0x22222222);
    poke(MADR(4), 0x2000);
    poke(BCR(4), 0x00010002);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    EXPECT_EQ(spu, (std::vector<uint32_t>{0x11111111, 0x22222222}));
    EXPECT_EQ(peek(MADR(4)), 0x2008u);
    EXPECT_EQ(dma_cycles_to_internal_event(), 96u);
    psx_advance_cycles(96);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);

    // Stopped while the completion is pending: it never comes.
    poke(DICR, 0x00900000);
    poke(MADR(4), 0x2000);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    psx_advance_cycles(50);
    poke(CHCR(4), BLOCK_MODE | FROM_RAM);
    EXPECT_EQ(dma_cycles_to_internal_event(), 0xFFFFFFFFu);
    psx_advance_cycles(100);
    EXPECT_EQ(peek(DICR), 0x00900000u);
}

// The other at-once transfers: sound into RAM, the parallel port both ways, and
// CD-ROM from RAM (refused: nothing moves and no flag).
TEST_F(DmaController, AtOnceTransfersMoveTheirWordsAndCompleteAsTheirChannelSays)
{
    static uint32_t spu_next;
    spu_next = 0x5000;
    PsxMediaServices media{};
    media.spu_dma_read = [] { return spu_next++; };
    media_services_install(&media);
    poke(DICR, 0x00F80000);  // master enable, channels 3-6

    poke(MADR(4), 0x2008);
    poke(BCR(4), 0x00010003);
    poke(CHCR(4), START | BLOCK_MODE | STEP_BACK);
    for (uint32_t i = 0; i < 3; ++i) EXPECT_EQ(peek(0x2008 - 4 * i), 0x5000 + i);
    EXPECT_EQ(peek(0x1FFC), 0u);
    EXPECT_EQ(peek(MADR(4)), 0x1FFCu);
    EXPECT_EQ(dma_channels_busy_mask(), 1u << 4);
    psx_advance_cycles(3 * 48 - 1);
    EXPECT_EQ(dma_channels_busy_mask(), 1u << 4);
    psx_advance_cycles(1);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(peek(DICR) & 0x7F000000u, 1u << 28);
    media_services_reset_defaults();

    // Parallel port into RAM stores 0; out of RAM reads and drops; both done at once.
    for (uint32_t a = 0x3000; a < 0x3010; a += 4) poke(a, 0xAAAAAAAA);
    poke(MADR(5), 0x3004);
    poke(BCR(5), 2);
    poke(CHCR(5), START);
    EXPECT_EQ(peek(0x3000), 0xAAAAAAAAu);
    EXPECT_EQ(peek(0x3004), 0u);
    EXPECT_EQ(peek(0x3008), 0u);
    EXPECT_EQ(peek(0x300C), 0xAAAAAAAAu);
    EXPECT_EQ(peek(MADR(5)), 0x300Cu);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    EXPECT_EQ(peek(DICR) & 0x7F000000u, (1u << 28) | (1u << 29));
    poke(MADR(5), 0x300C);
    poke(BCR(5), 3);
    poke(CHCR(5), START | FROM_RAM | STEP_BACK);
    EXPECT_EQ(peek(0x300C), 0xAAAAAAAAu);
    EXPECT_EQ(peek(MADR(5)), 0x3000u);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);

    poke(MADR(3), 0x3000);
    poke(BCR(3), 4);
    poke(CHCR(3), START | (1u << 28) | FROM_RAM);
    EXPECT_EQ(peek(CHCR(3)), FROM_RAM);
    EXPECT_EQ(peek(MADR(3)), 0x3000u);
    EXPECT_EQ(peek(DICR) & (1u << 27), 0u);
}

TEST_F(DmaController, AddressesOutsideTheRegistersReadZeroAndCountAsOpenBus)
{
    poke(MADR(1), 0x1234);
    const uint64_t reads = g_io_openbus_reads, writes = g_io_openbus_writes;
    EXPECT_EQ(dma_read(MADR(1) + 2), 0u);
    EXPECT_EQ(dma_read(0x1F801070), 0u);  // below the block
    EXPECT_EQ(dma_read(0x1F8010FC), 0u);
    EXPECT_EQ(dma_read(0x1F8010F8), 0u);
    EXPECT_EQ(g_io_openbus_reads, reads + 4);
    dma_write(MADR(1) + 1, 0xFFFF);
    dma_write(0x1F801070, 0xFFFF);
    dma_write(0x1F8010FC, 0xFFFF);
    EXPECT_EQ(g_io_openbus_writes, writes + 3);
    EXPECT_EQ(dma_read(MADR(1)), 0x1234u);
    EXPECT_EQ(dma_read(MADR(1) + 0xC), 0u);
    dma_write(MADR(1) + 0xC, START);  // ignored
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
}

// The count: block size (0 means 0x10000), times the block count only in sync
// mode 1 with a count; a size of 0 on a channel other than CD-ROM is 0x10000.
TEST_F(DmaController, TheWordCountFollowsTheSyncModeAndTheBlockSize)
{
    static uint32_t s_words;
    PsxMediaServices media{};
    media.spu_dma_write = [](uint32_t) { ++s_words; };
    media_services_install(&media);
    const struct {
        uint32_t bcr, mode, words;
    } cases[] = {
        {0x00030002, 0, 2},          // sync mode 0: the count is not used
        {0x00030002, BLOCK_MODE, 6}, {0x00000002, BLOCK_MODE, 2},  // no count: one block
        {0x00010000, BLOCK_MODE, 0x10000}, {0x00000000, 0, 0x10000},
    };
    for (const auto& c : cases) {
        s_words = 0;
        poke(MADR(4), 0x1000);
        poke(BCR(4), c.bcr);
        poke(CHCR(4), START | c.mode | FROM_RAM);
        EXPECT_EQ(s_words, c.words) << std::hex << c.bcr;
        psx_advance_cycles(48 * c.words);
        EXPECT_EQ(dma_channels_busy_mask(), 0u);
    }
    media_services_reset_defaults();
    // The ordering-table clear with a block size of 0 writes 0x10000 entries.
    poke(MADR(6), 0x40000);
    poke(BCR(6), 0);
    poke(CHCR(6), START | (1u << 28));
    EXPECT_EQ(peek(0x40000), 0x3FFFCu);
    EXPECT_EQ(peek(0x00004), 0xFFFFFFu);
    EXPECT_EQ(peek(0x00000), 0u);
}

// Devices see which channel works, on what, and who started it, while it runs.
TEST_F(DmaController, ATransferNamesItsChannelToTheDevicesWhileItRuns)
{
    static int32_t s_ch, s_depth;
    static uint32_t s_madr, s_bcr, s_pc;
    PsxMediaServices media{};
    media.spu_dma_write = [](uint32_t) {
        s_ch = g_dma_cur_ch, s_madr = g_dma_cur_madr, s_bcr = g_dma_cur_bcr, s_pc = g_dma_initiator_pc;
        s_depth = g_dma_exec_depth;
    };
    media_services_install(&media);
    poke(MADR(4), 0x1234);
    poke(BCR(4), 1);
    g_debug_last_store_pc = 0x80012340u;
    poke(CHCR(4), START | FROM_RAM);
    EXPECT_EQ(s_ch, 4);
    EXPECT_EQ(s_madr, 0x1234u);
    EXPECT_EQ(s_bcr, 1u);
    EXPECT_EQ(s_pc, 0x80012340u);
    EXPECT_EQ(s_depth, 1);
    EXPECT_EQ(g_dma_cur_ch, -1);
    EXPECT_EQ(g_dma_cur_madr, 0u);
    EXPECT_EQ(g_dma_initiator_pc, 0u);
    EXPECT_EQ(g_dma_exec_depth, 0);
    media_services_reset_defaults();
}

// Interrupt 3 rises only with the signal: a completion while the signal is
// already on raises nothing. Inside a render pass a completion is at once.
TEST_F(DmaController, CompletionRaisesInterruptThreeOnTheSignalsRiseOnly)
{
    poke(DICR, 0x00840000 | 0x00400000);
    poke(CHCR(2), START);
    EXPECT_TRUE(dma_irq());
    ack_irqs();
    poke(MADR(6), 0x100);
    poke(BCR(6), 1);
    poke(CHCR(6), START | (1u << 28));
    EXPECT_EQ(peek(DICR) >> 24, 0xC4u);
    EXPECT_FALSE(dma_irq());

    poke(MADR(4), 0x2000);
    poke(BCR(4), 2);
    g_psx_render_pass_active = 1;
    poke(CHCR(4), START | FROM_RAM);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    // Started from inside a render pass (the pass replays the register write
    // straight to the device), the sound transfer completes at once.
    g_psx_render_pass_active = 1;
    mmio_write32(CHCR(4), START | FROM_RAM);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
}

TEST_F(DmaController, InsaneTransferLengthHalts)
{
    poke(MADR(4), 0x1000);
    poke(BCR(4), 0x08010100);  // 0x801 blocks of 0x100 words: one block too many
    EXPECT_EXIT(run_as_host([&] { poke(CHCR(4), START | BLOCK_MODE | FROM_RAM); }), ::testing::ExitedWithCode(1),
                "FATAL: DMA ch4 insane transfer length 0x80100 words \\(MADR=0x00001000 "
                "BCR=0x08010100 CHCR=0x01000201\\)");
    // A GPU list is not counted; a GPU block upload is.
    poke(MADR(2), 0xFFFFFF);
    poke(BCR(2), 0x08010100);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    EXPECT_EQ(dma_channels_busy_mask(), 0u);
    poke(MADR(2), 0x1000);
    EXPECT_EXIT(run_as_host([&] { poke(CHCR(2), START | BLOCK_MODE | FROM_RAM); }), ::testing::ExitedWithCode(1),
                "FATAL: DMA ch2 insane transfer length 0x80100 words");
    poke(BCR(4), 0x08000100);  // exactly 0x80000 words is allowed
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    EXPECT_EQ(peek(MADR(4)), 0x1000u);  // 2 MiB later, wrapped round RAM
}

TEST_F(DmaController, HostCdWriteChecksItsArgumentsAndMarksTheRange)
{
    const uint8_t bytes[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    EXPECT_EQ(dma_host_cdrom_write(0x3002, bytes, 8, 10), 0);
    EXPECT_EQ(dma_host_cdrom_write(0x3000, nullptr, 8, 10), 0);
    EXPECT_EQ(dma_host_cdrom_write(0x3000, nullptr, 0, 10), 1);  // nothing to copy: only the range is asked
    EXPECT_EQ(dma_host_cdrom_write(0x1FFFFC, bytes, 8, 10), 0);
    EXPECT_EQ(dma_host_cdrom_write(0x1FFFFC, bytes, 0, 10), 1);
    EXPECT_EQ(dma_host_cdrom_write(0x80003000, bytes, 8, 10), 1);
    EXPECT_EQ(peek(0x3000), 0x04030201u);
    EXPECT_EQ(peek(0x3004), 0x08070605u);
    EXPECT_TRUE(dirty_ram_is_dirty(0x3000));
    EXPECT_EQ(g_dma_cur_ch, -1);
}

// Overlay capture hears of a host write unless it lands in the untracked window
// below 2 MiB; with 8 MiB of RAM, above it is tracked again.
std::vector<std::pair<uint32_t, uint32_t>> g_captured;
TEST_F(DmaController, HostCdWritesAreCapturedOutsideTheUntrackedWindow)
{
    PsxSetupServices setup{};
    setup.overlay_capture_before_dma = [](uint32_t a, uint32_t n) { g_captured.emplace_back(a, n); };
    setup.overlay_capture_on_dma = [](uint32_t a, uint32_t n, const uint8_t*) { g_captured.emplace_back(a, n); };
    setup_services_install(&setup);
    g_captured.clear();
    psx_mod_set_main_ram_8mb(1);
    psx_ram_apply_size_request();
    const uint8_t bytes[4] = {1, 2, 3, 4};
    for (const uint32_t a : {0x3000u, 0x1C0000u, 0x1FFFFCu, 0x300000u}) EXPECT_EQ(dma_host_cdrom_write(a, bytes, 4, 10), 1);
    psx_mod_set_main_ram_8mb(0);
    psx_ram_apply_size_request();
    setup_services_reset_defaults();
    EXPECT_EQ(g_captured, (std::vector<std::pair<uint32_t, uint32_t>>{{0x3000, 4}, {0x3000, 4}, {0x300000, 4}, {0x300000, 4}}));
}

TEST_F(DmaController, TraceKeepsStartsCompletionsAndDicrWritesOnly)
{
    dma_debug_clear_trace();
    poke(MADR(6), 0x000100);
    poke(BCR(6), 4);
    poke(DICR, 0x00C00000);
    poke(CHCR(6), START | (1u << 28) | 2);
    const DmaTraceRecord* ring = nullptr;
    ASSERT_EQ(dma_debug_get_trace(&ring), 3u);
    EXPECT_EQ(ring[0].kind, uint32_t(DMA_TRACE_WRITE));
    EXPECT_EQ(ring[0].ch, DMA_TRACE_DICR);
    EXPECT_EQ(ring[0].addr, DICR);
    EXPECT_EQ(ring[0].val, 0x00C00000u);
    EXPECT_EQ(ring[0].mask, 0xFFFFFFFFu);
    EXPECT_EQ(ring[1].kind, uint32_t(DMA_TRACE_START));
    EXPECT_EQ(ring[1].ch, 6u);
    EXPECT_EQ(ring[1].words, 4u);
    EXPECT_EQ(ring[2].kind, uint32_t(DMA_TRACE_COMPLETE));
    EXPECT_EQ(ring[2].dicr_after & 0x40000000u, 0x40000000u);
    EXPECT_EQ(ring[2].seq, 2u);
    dma_debug_clear_trace();
    EXPECT_EQ(dma_debug_get_trace(nullptr), 0u);
}

TEST_F(DmaController, StateShowsADelayedCompletionsWordsAndCycles)
{
    poke(MADR(4), 0x2000);
    poke(BCR(4), 0x00010002);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    DmaDebugState st{};
    dma_debug_get_state(&st);
    EXPECT_EQ(st.ch[4].active, 1u);
    EXPECT_EQ(st.ch[4].remaining_words, 2u);
    EXPECT_EQ(st.ch[4].cycles_accum, 96u);  // 48 a word
    EXPECT_EQ(st.ch[3].active, 0u);
}

TEST_F(DmaController, CdLogKeepsTheLast65536HostDeliveriesWithASector)
{
    const uint8_t bytes[4] = {1, 2, 3, 4};
    const uint64_t before = cd_dma_log_get_total();
    ASSERT_EQ(dma_host_cdrom_write(0x3000, bytes, 4, -1), 1);  // no sector number: not logged
    EXPECT_EQ(cd_dma_log_get_total(), before);
    for (uint32_t i = 0; i <= CD_DMA_LOG_ENTRIES; ++i) dma_host_cdrom_write(0x3000, bytes, 4, int32_t(i));
    const uint64_t total = cd_dma_log_get_total();
    ASSERT_EQ(total, before + CD_DMA_LOG_ENTRIES + 1);
    uint32_t lba = 0, address = 0, size = 0;
    EXPECT_EQ(cd_dma_log_get_entry(total - 1, &lba, &address, &size), 4u);
    EXPECT_EQ(lba, CD_DMA_LOG_ENTRIES);
    EXPECT_EQ(address, 0x3000u);
    // Past the end and fallen out of the ring: no entry, and the oldest still held.
    EXPECT_EQ(cd_dma_log_get_entry(total, &lba, nullptr, nullptr), uint32_t(total - CD_DMA_LOG_ENTRIES));
    EXPECT_EQ(lba, 0xFFFFFFFFu);
    EXPECT_EQ(cd_dma_log_get_entry(total - CD_DMA_LOG_ENTRIES - 1, &lba, nullptr, nullptr),
              uint32_t(total - CD_DMA_LOG_ENTRIES));
    EXPECT_EQ(cd_dma_log_get_entry(total - CD_DMA_LOG_ENTRIES, &lba, nullptr, nullptr), 4u);
}

// Each trace record whole: the cycle, frame, running function and last store
// PC, DPCR, DICR (bit 31 computed) and I_STAT before and after, and for a
// channel its registers as they stood.
TEST_F(DmaController, TraceRecordsCarryEveryField)
{
    psx_advance_cycles(777);
    dma_debug_clear_trace();
    s_frame_count = 0x1234;
    g_debug_current_func_addr = 0x80012340;
    g_debug_last_store_pc = 0x80045670;
    poke(DICR, 0x00810000);  // master enable and channel 0
    g_debug_last_store_pc = 0x80045674;
    poke(MADR(0), 0x000200);
    poke(BCR(0), 0);  // nothing for the decoder to take: the transfer waits
    const uint64_t cycle = psx_get_cycle_count();
    poke(CHCR(0), START | FROM_RAM);
    const DmaTraceRecord* ring = nullptr;
    ASSERT_GE(dma_debug_get_trace(&ring), 2u);
    DmaTraceRecord w{};
    w.seq = 0, w.cycle = cycle, w.frame = 0x1234, w.kind = DMA_TRACE_WRITE, w.ch = DMA_TRACE_DICR;
    w.addr = DICR, w.val = 0x00810000, w.mask = 0xFFFFFFFF, w.dpcr = ALL_ENABLED;
    w.dicr_before = 0, w.dicr_after = 0x00810000, w.func = 0x80012340, w.pc = 0x80045670;
    EXPECT_EQ(std::memcmp(&ring[0], &w, sizeof w), 0) << "DICR write";
    EXPECT_GE(cycle, 777u);
    DmaTraceRecord st{};
    st.seq = 1, st.cycle = cycle, st.frame = 0x1234, st.kind = DMA_TRACE_START, st.ch = 0, st.words = 0x10000;
    st.madr = 0x200, st.bcr = 0, st.chcr = START | FROM_RAM, st.dpcr = ALL_ENABLED;
    st.dicr_before = st.dicr_after = 0x00810000, st.func = 0x80012340, st.pc = 0x80045674;
    EXPECT_EQ(ring[1].kind, st.kind);
    EXPECT_EQ(ring[1].ch, 0u);
    EXPECT_EQ(ring[1].madr, st.madr);
    EXPECT_EQ(ring[1].chcr, st.chcr);
    EXPECT_EQ(ring[1].bcr, st.bcr);
    EXPECT_EQ(ring[1].dpcr, st.dpcr);
    EXPECT_EQ(ring[1].frame, st.frame);
    EXPECT_EQ(ring[1].func, st.func);
    EXPECT_EQ(ring[1].pc, st.pc);
    EXPECT_EQ(ring[1].seq, 1u);
    EXPECT_EQ(ring[1].dicr_before, st.dicr_before);
    EXPECT_EQ(ring[1].dicr_after, st.dicr_after);
    // A completion with its interrupt: DICR and I_STAT change across it.
    dma_debug_clear_trace();
    interrupts_acknowledge(0, 0xFFFFFFFFu);
    psx_irq_raise(0, 0);  // a VBlank already pending shows in both
    poke(DICR, 0x00C00000);
    poke(MADR(6), 0x000100);
    poke(BCR(6), 4);
    poke(CHCR(6), START | (1u << 28) | 2);
    ASSERT_EQ(dma_debug_get_trace(&ring), 3u);
    const DmaTraceRecord& done = ring[2];
    EXPECT_EQ(done.kind, uint32_t(DMA_TRACE_COMPLETE));
    EXPECT_EQ(done.words, 0u);
    EXPECT_EQ(done.ch, 6u);
    EXPECT_EQ(done.madr, 0x100u);
    EXPECT_EQ(done.bcr, 4u);
    EXPECT_EQ(done.dicr_before, 0x00C00000u);
    EXPECT_EQ(done.dicr_after, 0xC0C00000u);
    EXPECT_EQ(done.i_stat_before, 1u);
    EXPECT_EQ(done.i_stat_after, 1u | IRQ_DMA_BIT);
    EXPECT_EQ(done.i_stat_after & IRQ_DMA_BIT, IRQ_DMA_BIT);
    EXPECT_EQ(ring[1].i_stat_after & IRQ_DMA_BIT, 0u);
    // Once the ring has turned, a start reuses a DICR write's slot without its fields.
    dma_debug_clear_trace();
    for (uint32_t i = 0; i < DMA_TRACE_ENTRIES; ++i) poke(DICR, 0x00C00000);
    poke(MADR(6), 0x000100);
    poke(BCR(6), 4);
    poke(CHCR(6), START | (1u << 28) | 2);
    ASSERT_EQ(dma_debug_get_trace(&ring), uint64_t(DMA_TRACE_ENTRIES) + 2);
    EXPECT_EQ(ring[0].kind, uint32_t(DMA_TRACE_START));
    EXPECT_EQ(ring[0].seq, uint64_t(DMA_TRACE_ENTRIES));
    EXPECT_EQ(ring[0].addr | ring[0].val | ring[0].mask, 0u);
    EXPECT_EQ(ring[2].kind, uint32_t(DMA_TRACE_WRITE)) << "the third oldest write is still held";
    s_frame_count = 0;
    g_debug_current_func_addr = g_debug_last_store_pc = 0;
    dma_debug_clear_trace();
}

// A transfer names its channel for the devices while it runs and puts back
// what was named before; set-up names none. A transfer of no words (GPU to
// RAM outside sync mode 1) completes at once.
TEST_F(DmaController, TheTransferContextIsPutBackAndEmptyTransfersCompleteAtOnce)
{
    g_dma_cur_ch = 5, g_dma_cur_madr = 7, g_dma_cur_bcr = 9, g_dma_initiator_pc = 11;
    g_ls_replay_active = 1;  // a list started and stopped again leaves walk statistics
    poke(MADR(2), 0x100);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    poke(CHCR(2), START | LIST_MODE | FROM_RAM);
    g_ls_replay_active = 0;
    dma_init();
    EXPECT_EQ(g_dma_cur_ch, -1);
    EXPECT_EQ(g_dma_cur_madr | g_dma_cur_bcr | g_dma_initiator_pc, 0u);
    DmaGpuOtStats ot{};
    dma_debug_get_gpu_ot_stats(&ot);
    EXPECT_EQ(ot.starts | ot.starts_dropped | ot.chcr_reads_in_walk, 0u) << "set-up forgets the list counters";
    // Channels enabled later start only when their CHCR asks for it.
    poke(DPCR, 0);
    poke(0x100, 0x5A5A5A5A);
    poke(MADR(6), 0x000104);
    poke(BCR(6), 2);
    poke(CHCR(6), 2);
    const uint64_t traced = dma_debug_get_trace(nullptr);
    poke(DPCR, ALL_ENABLED);
    EXPECT_EQ(dma_debug_get_trace(nullptr), traced);
    EXPECT_EQ(peek(0x100), 0x5A5A5A5Au);
    g_dma_cur_ch = 3, g_dma_cur_madr = 0x300, g_dma_cur_bcr = 0x30, g_dma_initiator_pc = 0x80003000;
    poke(MADR(6), 0x000100);
    poke(BCR(6), 4);
    poke(CHCR(6), START | (1u << 28) | 2);
    EXPECT_EQ(peek(CHCR(6)) & START, 0u);
    EXPECT_EQ(g_dma_cur_ch, 3);
    EXPECT_EQ(g_dma_cur_madr, 0x300u);
    EXPECT_EQ(g_dma_cur_bcr, 0x30u);
    EXPECT_EQ(g_dma_initiator_pc, 0x80003000u);
    EXPECT_EQ(g_dma_exec_depth, 0);
    const uint8_t bytes[4] = {1, 2, 3, 4};
    ASSERT_EQ(dma_host_cdrom_write(0x3000, bytes, 4, -1), 1);  // runs as channel 3 for the devices
    EXPECT_EQ(g_dma_cur_ch, 3);
    EXPECT_EQ(g_dma_cur_madr, 0x300u);
    EXPECT_EQ(g_dma_cur_bcr, 0x30u);
    EXPECT_EQ(g_dma_initiator_pc, 0x80003000u);
    EXPECT_EQ(g_dma_exec_depth, 0);
    dma_init();
    poke(DPCR, ALL_ENABLED);

    // Inside a render pass a sound transfer completes at once.
    g_psx_render_pass_active = 1;
    poke(MADR(4), 0x2000);
    poke(BCR(4), 0x00010002);
    poke(CHCR(4), START | BLOCK_MODE | FROM_RAM);
    g_psx_render_pass_active = 0;
    EXPECT_EQ(peek(CHCR(4)) & START, 0u);

    const uint64_t cd_records = dma_debug_get_cdrom_history(nullptr);
    poke(DICR, 0x00840000);  // master enable and channel 2
    poke(MADR(2), 0x2000);
    poke(BCR(2), 0x00000010);
    poke(CHCR(2), START);  // GPU to RAM outside sync mode 1: no words
    EXPECT_EQ(peek(CHCR(2)) & START, 0u);
    EXPECT_EQ(peek(DICR) & 0x04000000u, 0x04000000u);
    EXPECT_EQ(dma_debug_get_cdrom_history(nullptr), cd_records) << "only a CD-ROM transfer opens a record";
}

// Under the reference GPU model the first DMA register write since a reset
// is told to the model, once; a reset arms it again.
int g_reference_writes = 0;
TEST_F(DmaController, TheReferenceGpuHearsTheFirstRegisterWriteAfterAReset)
{
    PsxStateServices st{};
    st.source_gpu_runtime_active = [] { return 1; };
    st.source_gpu_runtime_dma_write = [] { ++g_reference_writes; };
    state_services_install(&st);
    g_reference_writes = 0;
    dma_init();
    EXPECT_EQ(g_reference_writes, 0);
    psx_write_half(DPCR + 2, 0x0FED);
    EXPECT_EQ(g_reference_writes, 1);
    poke(DPCR, ALL_ENABLED);
    poke(MADR(2), 0x100);
    EXPECT_EQ(g_reference_writes, 1);
    dma_init();
    poke(BCR(2), 4);
    EXPECT_EQ(g_reference_writes, 2);
    state_services_reset_defaults();
}

// At process start the trace, the CD-ROM history and the CD log hold nothing
// (run in a child of this program, before any other test moved data).
TEST_F(DmaController, DiagnosticsAreEmptyAtStart)
{
    if (std::getenv("DMA_DIAG_CHILD")) {
        EXPECT_EQ(dma_debug_get_trace(nullptr), 0u);
        EXPECT_EQ(dma_debug_get_cdrom_history(nullptr), 0u);
        EXPECT_EQ(cd_dma_log_get_total(), 0u);
        uint32_t lba = 0;
        EXPECT_EQ(cd_dma_log_get_entry(0, &lba, nullptr, nullptr), 0u);
        EXPECT_EQ(lba, 0xFFFFFFFFu);
        const uint8_t bytes[4] = {1, 2, 3, 4};
        ASSERT_EQ(dma_host_cdrom_write(0x3000, bytes, 4, 9), 1);
        EXPECT_EQ(cd_dma_log_get_entry(0, &lba, nullptr, nullptr), 4u) << "the first entry, held from the start";
        EXPECT_EQ(lba, 9u);
        return;
    }
    EXPECT_TRUE(passes_in_a_fresh_process("DMA_DIAG_CHILD=1", "DmaController.DiagnosticsAreEmptyAtStart"));
}

}  // namespace
}  // namespace dma_test
