/*
 * These tests drive guest stores and direct write notes into the overlay watch and check two
 * results: the generation counter kept for each 4 KiB page of guest RAM, and the calls made to the
 * overlay loader. The fixture puts counting callbacks in the loader's slots, so a test marks a
 * range as watched, writes, then compares the summed generations with the spy's counts. Boot reset
 * and RAM restore act on the same counters without a guest store. The last test covers separate
 * bookkeeping: bitmaps of executed and dispatched code that a store to the page must drop.
 */
#include <gtest/gtest.h>

#include "bus_fixture.h"
#include "runtime/native/overlay_watch.h"

namespace {

struct LoaderSpy {
    // Static because the service slots take plain function pointers, so the lambdas in SetUp can't
    // capture a spy object.
    static inline int code_writes, write_checks, resyncs;
    static inline uint32_t last_addr, last_len;
};

class OverlayWatch : public bus_test::Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        // The counters outlive each test, so they start from zero here.
        LoaderSpy::code_writes = LoaderSpy::write_checks = LoaderSpy::resyncs = 0;
        PsxSetupServices s{};
        s.overlay_loader_note_code_write = [] { ++LoaderSpy::code_writes; };
        s.overlay_loader_active_write_check = [](uint32_t a, uint32_t l) {
            ++LoaderSpy::write_checks;
            LoaderSpy::last_addr = a;
            LoaderSpy::last_len = l;
            return 0;
        };
        s.overlay_loader_resync_validation_after_restore = [] { ++LoaderSpy::resyncs; };
        setup_services_install(&s);
    }
};

TEST_F(OverlayWatch, StoresToQuietPagesChangeNothing)
{
    psx_write_word(0x80100000, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0x1000), 0u);
    EXPECT_EQ(LoaderSpy::code_writes, 0);
}

TEST_F(OverlayWatch, WatchedPagesCountStoresAndTellTheLoader)
{
    overlay_watch_set_range(0x100800, 0x1000);  // pages 0x100 and 0x101
    // Every store width raises the generation and reaches the loader.
    const struct {
        // The first two stores hit page 0x100 and the third page 0x101, so the 0x2000-byte sum
        // below has to add both pages.
        uint32_t addr, width;
    } stores[] = {{0x80100010, 4}, {0x80100020, 2}, {0x80101033, 1}};
    uint32_t n = 0;
    for (const auto& st : stores) {
        if (st.width == 4) psx_write_word(st.addr, 1);
        if (st.width == 2) psx_write_half(st.addr, 2);
        if (st.width == 1) psx_write_byte(st.addr, 3);
        ++n;
        EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0x2000), n) << "width " << st.width;
        EXPECT_EQ(LoaderSpy::code_writes, int(n)) << "width " << st.width;
        EXPECT_EQ(LoaderSpy::write_checks, int(n)) << "width " << st.width;
        // The loader gets the physical RAM offset, not the guest address: 0x80100010 arrives as
        // 0x100010.
        EXPECT_EQ(LoaderSpy::last_addr, st.addr & 0x1FFFFFu);
        EXPECT_EQ(LoaderSpy::last_len, st.width);
    }
    // Unwatches page 0x100 only; the count of 3 below shows that the next store no longer reaches
    // the loader.
    overlay_watch_clear_range(0x100000, 0x1000);
    psx_write_word(0x80100010, 1);
    EXPECT_EQ(LoaderSpy::code_writes, 3);
    // An empty range sums to 0, and so does one starting at 0x200000, just past the 2 MiB of RAM.
    EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0), 0u);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x200000, 0x1000), 0u);

    // A range whose last byte starts a page watches that page; an odd page alone is watched alone.
    overlay_watch_set_range(0x102FFF, 2);
    psx_write_byte(0x80103000, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x103000, 0x1000), 1u);
    overlay_watch_set_range(0x105000, 0x1000);
    psx_write_word(0x80104000, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x104000, 0x1000), 0u);
    psx_write_word(0x80105000, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x105000, 0x1000), 1u);
}

// A cleared range and a boot reset leave no page watched, whichever path
// the write comes by.
TEST_F(OverlayWatch, ClearedAndResetPagesAreNotWatched)
{
    overlay_watch_set_range(0x100000, 0x1000);  // page 0x100: bit 0 of word 8
    overlay_watch_clear_range(0x100000, 0x1000);
    overlay_watch_note_write(0x100010, 4);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0x1000), 0u);
    overlay_watch_set_range(0x100000, 0x1000);
    overlay_watch_note_write(0x100010, 4);
    // Must hold before the reset, or the zero expected after it would prove nothing.
    ASSERT_EQ(overlay_watch_pagegen_sum(0x100000, 0x1000), 1u);
    dirty_ram_reset_for_boot();
    EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0x1000), 0u);
    overlay_watch_note_write(0x100010, 4);
    psx_write_word(0x80100010, 1);
    EXPECT_EQ(overlay_watch_pagegen_sum(0x100000, 0x1000), 0u);
    // Of the four direct notes and stores above, only the note made while the page was watched
    // reached the loader.
    EXPECT_EQ(LoaderSpy::code_writes, 1);
}

TEST_F(OverlayWatch, RestoreRaisesEveryGenerationByOne)
{
    // Five pages, 0x20 to 0x24, none of them watched by this test: a restore raises every
    // generation, yet tells the loader just once.
    const uint32_t before = overlay_watch_pagegen_sum(0x20000, 0x5000);
    overlay_watch_invalidate_after_ram_restore();
    EXPECT_EQ(overlay_watch_pagegen_sum(0x20000, 0x5000), before + 5);
    EXPECT_EQ(LoaderSpy::code_writes, 1);
    EXPECT_EQ(LoaderSpy::resyncs, 1);
}

TEST_F(OverlayWatch, FirstStoreAfterNativeRunForgetsThePage)
{
    const uint32_t page = 0x30;
    ram_note_exec_pc(page << 12);  // interpreted code ran on the page
    // Each page owns 128 bytes of these bitmaps, one bit per 4-byte instruction. Bytes 5, 0 and
    // 127 probe the inside and both ends of that span, and the store at offset 0x123 belongs to
    // byte 9, so the whole page must be cleared, not just the word written.
    g_dirty_ram_exec_pc_bitmap[page * 128 + 5] = 0xFF;
    g_dirty_ram_dispatch_pc_bitmap[page * 128] = 0xFF;
    g_dirty_ram_dispatch_seg_bitmap[2][page * 128 + 127] = 0xFF;
    g_dirty_ram_exec_pc_bitmap[(page + 1) * 128] = 0xFF;  // the next page keeps its bits
    psx_write_byte(0x80030123, 0);
    EXPECT_FALSE(dirty_ram::test_bit(g_dirty_ram_exec_page_bitmap, page));
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[page * 128 + 5], 0);
    EXPECT_EQ(g_dirty_ram_dispatch_pc_bitmap[page * 128], 0);
    EXPECT_EQ(g_dirty_ram_dispatch_seg_bitmap[2][page * 128 + 127], 0);
    EXPECT_EQ(g_dirty_ram_exec_pc_bitmap[(page + 1) * 128], 0xFF);
}

}  // namespace
