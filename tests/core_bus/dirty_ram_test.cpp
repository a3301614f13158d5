#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "bus_fixture.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/bus/hash.h"

namespace {

class DirtyRam : public bus_test::Bus {
protected:
    void SetUp() override
    {
        Bus::SetUp();
        g_text_image_lo = 0x10000;
        g_overlay_region_floor = 0x98000;
    }
    // A text image over [lo, lo + size) matching what is in RAM now.
    void register_image(uint32_t lo, uint32_t size)
    {
        image_.assign(memory_get_ram_ptr() + lo, memory_get_ram_ptr() + lo + size);
        ASSERT_EQ(dirty_ram_register_text_image(lo, image_.data(), size), int(g_psx_ram_size - lo));
    }
    std::vector<uint8_t> image_;
};

TEST_F(DirtyRam, MarkingARangeSetsEveryTouchedPageOnce)
{
    const uint32_t gen = g_dirty_ram_code_gen;
    dirty_ram_mark_executable_range(0x1FFF, 2);
    EXPECT_EQ(dirty_ram_get_bitmap(), (1u << 1) | (1u << 2));
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    dirty_ram_mark_executable_range(0x1FF000, 0x10000);  // clipped to RAM
    EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0x80000000u);
    EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);
    EXPECT_EQ(dirty_ram_get_bitmap_word(64), 0u);
}

TEST_F(DirtyRam, DirtyQueryFollowsRegionsAndMirrors)
{
    EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 16u);
    dirty_ram_mark_executable_range(0x100, 4);
    EXPECT_EQ(dirty_ram_is_dirty(0x80200000), 1);  // mirror of page 0
    EXPECT_EQ(dirty_ram_is_dirty(0xBFC00000), 0);
    EXPECT_EQ(dirty_ram_is_dirty(0x80001000), 0);
    EXPECT_EQ(dirty_ram_is_dirty(0x80098000), 1);  // overlay region
    g_text_image_lo = 0x12000;
    EXPECT_EQ(dirty_ram_is_dirty(0x80010000), 1);  // below the game's text, from the first byte past the kernel
    EXPECT_EQ(dirty_ram_is_dirty(0x80011000), 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x80012000), 0);
}

TEST_F(DirtyRam, BaselineClearForgetsTheProgramLoad)
{
    dirty_ram_mark_executable_range(0x0, 0xA0000);
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_get_bitmap_word(0), 0x0000FFFFu);  // kernel pages stay
    EXPECT_EQ(dirty_ram_get_bitmap_word(4), 0xFF000000u);  // 0x98000 and up stay
}

TEST_F(DirtyRam, BitmapWordsRestoreClipsToTheRamSize)
{
    std::vector<uint32_t> words(64, 0xFFFFFFFF);
    const uint32_t gen = g_dirty_ram_code_gen;
    dirty_ram_set_bitmap_words(words.data(), 64);
    EXPECT_EQ(dirty_ram_get_bitmap_word(15), 0xFFFFFFFFu);
    EXPECT_EQ(dirty_ram_get_bitmap_word(16), 0u);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
}

TEST_F(DirtyRam, RegisteringRefusesBadRanges)
{
    // The image is kept for the whole process, over boots: a refused one leaves what was there.
    uint32_t lo = 0, hi = 0;
    const int had = dirty_ram_text_image_range(&lo, &hi);
    const uint32_t had_lo = lo, had_hi = hi;
    uint8_t b = 0;
    EXPECT_EQ(dirty_ram_register_text_image(0x10000, nullptr, 16), 1);
    EXPECT_EQ(dirty_ram_register_text_image(0x10000, &b, 0), 0);
    EXPECT_EQ(dirty_ram_register_text_image(0x200010, &b, 1), -16);
    EXPECT_EQ(dirty_ram_text_image_range(&lo, &hi), had);
    EXPECT_EQ(lo, had_lo);
    EXPECT_EQ(hi, had_hi);
    register_image(0x1FF000, 0x10000);  // clipped to RAM
    EXPECT_EQ(dirty_ram_text_image_range(&lo, &hi), 1);
    EXPECT_EQ(lo, 0x1FF000u);
    EXPECT_EQ(hi, 0x200000u);
}

TEST_F(DirtyRam, OnlyChangedStoresMarkTextModified)
{
    psx_write_word(0x80020000, 0x24020001);
    register_image(0x20000, 0x2000);
    psx_write_word(0x80020000, 0x24020001);
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u);
    psx_write_word(0x80020000, 0x24020002);
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 1u);  // page 0x20
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 1u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x21000), 1);
    // Near the image's end only the bytes left in the image are compared.
    psx_write_word(0x80022000, 0xABABABAB);
    psx_write_word(0x80021FF0, 0x24020003);
    EXPECT_EQ(dirty_ram_text_native_ok(0x21FF4), 1);
    psx_write_word(0x80020000, 0x24020001);  // put back: still latched
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
    EXPECT_EQ(dirty_ram_text_native_blocked(), 2u);
    dirty_ram_text_guard_resync_after_restore();
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 1);
}

TEST_F(DirtyRam, RangeCheckRecordsTheFirstDifferingByte)
{
    register_image(0x20000, 0x1000);
    psx_write_byte(0x80020010, 0x5A);
    const uint32_t pairs[] = {0x80020000, 0x40};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(pairs, 1), 0);
    uint64_t count = 0;
    uint32_t record[5];
    dirty_ram_text_exact_mismatch_stats(&count, record);
    EXPECT_EQ(count, 1u);
    EXPECT_EQ(record[0], 0x20000u);
    EXPECT_EQ(record[1], 0x40u);
    EXPECT_EQ(record[2], 0x20010u);
    EXPECT_EQ(record[3], 0x5Au);
    EXPECT_EQ(record[4], 0u);
    const uint32_t clean[] = {0x80020020, 0x20};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(clean, 1), 1);
    const uint32_t outside[] = {0x80021000, 4};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(outside, 1), 0);
    const uint32_t straddles_start[] = {0x8001FFF0, 0x20};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(straddles_start, 1), 0);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(nullptr, 1), 0);
}

TEST_F(DirtyRam, BlessUpdatesTheImageAndClearsDivergence)
{
    register_image(0x20000, 0x1000);
    psx_write_word(0x80020100, 0xAAAAAAAA);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20100), 0);
    const uint8_t code[4] = {0xAA, 0xAA, 0xAA, 0xAA};
    dirty_ram_text_bless(0x20100, code, 4);
    EXPECT_EQ(image_[0x100], 0xAA);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20100), 1);
}

TEST_F(DirtyRam, ForeignCopiesAreFoundByPageCrc)
{
    std::vector<uint8_t> src(0x3000, 0x11);
    std::vector<uint32_t> crcs;
    for (uint32_t i = 0; i < 3; ++i) crcs.push_back(crc32_compute(src.data() + i * 0x1000, 0x1000));
    uint32_t first = 1;
    EXPECT_EQ(dirty_ram_text_note_source_image(src.data(), 0x3000, 0x40000, crcs.data(), 3, 0x40000, 0x3000, &first), 0);
    EXPECT_EQ(first, 0u);
    src[0x1800] = 0x22;
    EXPECT_EQ(dirty_ram_text_note_source_image(src.data(), 0x3000, 0x40000, crcs.data(), 3, 0x40000, 0x3000, &first), 1);
    EXPECT_EQ(first, 0x41000u);
    // A copy that landed elsewhere is foreign on every page it touches.
    EXPECT_EQ(dirty_ram_text_note_source_image(src.data(), 0x2001, 0x50800, crcs.data(), 3, 0x40000, 0x3000, &first), 3);
    EXPECT_EQ(first, 0x50000u);
    EXPECT_EQ(dirty_ram_text_foreign_pages(), 3u);

    // An image that starts mid-page: the first CRC covers only the rest of that page.
    std::vector<uint8_t> odd(0x2800, 0x33);
    const uint32_t odd_crcs[] = {crc32_compute(odd.data(), 0x800), crc32_compute(odd.data() + 0x800, 0x1000),
                                 crc32_compute(odd.data() + 0x1800, 0x1000)};
    EXPECT_EQ(dirty_ram_text_note_source_image(odd.data(), 0x2800, 0x40800, odd_crcs, 3, 0x40800, 0x2800, &first), 0);
    odd[0x1000] = 0x44;
    EXPECT_EQ(dirty_ram_text_note_source_image(odd.data(), 0x2800, 0x40800, odd_crcs, 3, 0x40800, 0x2800, &first), 1);
    EXPECT_EQ(first, 0x41000u);

    // An image that is not a page multiple: the last CRC covers only its tail.
    std::vector<uint8_t> tail(0x2400, 0x55);
    const uint32_t tail_crcs[] = {crc32_compute(tail.data(), 0x1000), crc32_compute(tail.data() + 0x1000, 0x1000),
                                  crc32_compute(tail.data() + 0x2000, 0x400)};
    EXPECT_EQ(dirty_ram_text_note_source_image(tail.data(), 0x2400, 0x40000, tail_crcs, 3, 0x40000, 0x2400, &first), 0);
    tail[0x23FF] = 0x66;
    EXPECT_EQ(dirty_ram_text_note_source_image(tail.data(), 0x2400, 0x40000, tail_crcs, 3, 0x40000, 0x2400, &first), 1);
    EXPECT_EQ(first, 0x42000u);
    // Pages past the recorded CRC list are not judged, nor list entries past the data length.
    EXPECT_EQ(dirty_ram_text_note_source_image(tail.data(), 0x2400, 0x40000, tail_crcs, 2, 0x40000, 0x2400, &first), 0);
    tail[0x23FF] = 0x55;
    const uint32_t spare_crcs[] = {tail_crcs[0], tail_crcs[1], tail_crcs[2], 1};
    EXPECT_EQ(dirty_ram_text_note_source_image(tail.data(), 0x2400, 0x40000, spare_crcs, 4, 0x40000, 0x2400, &first), 0);
}

}  // namespace
