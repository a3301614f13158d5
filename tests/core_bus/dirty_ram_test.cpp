#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bus_fixture.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/bus/hash.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/native/overlay_watch.h"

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
    // The same over patterned RAM, with a page of RAM's copy on either side of the
    // image, so a look outside it compares real bytes rather than the heap's.
    uint8_t* register_padded_image(uint32_t lo, uint32_t size)
    {
        uint8_t* ram = memory_get_ram_ptr();
        const uint32_t base = (lo & ~0xFFFu) - 0x1000;
        for (uint32_t i = base; i < lo + size + 0x1000; ++i) ram[i] = uint8_t(i * 7 + 3 + (i >> 8));
        image_.assign(ram + base, ram + lo + size + 0x1000);
        EXPECT_EQ(dirty_ram_register_text_image(lo, image_.data() + (lo - base), size), int(g_psx_ram_size - lo));
        return image_.data() + (lo - base);
    }
    // Kept for the process: the image stays registered after a test ends.
    inline static std::vector<uint8_t> image_;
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
    EXPECT_EQ(dirty_ram_is_dirty(0x80800000), 0) << "past the RAM window nothing is mirrored";
    EXPECT_EQ(dirty_ram_is_dirty(0x80030000), 0) << "the shell window counts only when switched on";

    // With 8 MiB nothing mirrors, and the first byte past RAM is not RAM.
    psx_mod_set_main_ram_8mb(1);
    machine_memory_init_file(bios_);
    EXPECT_EQ(dirty_ram_get_bitmap_word_count(), 64u);
    EXPECT_EQ(dirty_ram_is_dirty(0x807FFFFC), 1);
    EXPECT_EQ(dirty_ram_is_dirty(0x80800000), 0);
    dirty_ram_mark_executable_range(0x7FF000, 0x10);
    EXPECT_EQ(dirty_ram_get_bitmap_word(63), 0x80000000u);
    psx_ram_reset_size_request();
    machine_memory_init_file(bios_);
}

TEST_F(DirtyRam, MarksOutsideRamOrOfNothingLeaveTheGenerationAlone)
{
    const uint32_t gen = g_dirty_ram_code_gen;
    dirty_ram_mark_executable_range(0x200000, 0x1000);
    dirty_ram_mark_executable_range(0x3000, 0);
    EXPECT_EQ(g_dirty_ram_code_gen, gen);
    for (uint32_t w = 0; w < 16; ++w) EXPECT_EQ(dirty_ram_get_bitmap_word(w), 0u) << w;
}

// Kernel stores dirty their page once; stores seen only because every store is
// watched (host and DMA stores) leave pages past the kernel alone.
TEST_F(DirtyRam, KernelStoresDirtyOnlyKernelPages)
{
    const uint32_t gen = g_dirty_ram_code_gen;
    psx_write_word(0x8000F000, 1);
    EXPECT_EQ(dirty_ram_get_bitmap(), 1u << 15);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    psx_write_word(0x8000F004, 2);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1) << "an already dirty page does not bump the generation";
    psx_host_write_word(0x80010000, 3);
    psx_host_write_word(0x80020000, 4);
    EXPECT_EQ(dirty_ram_get_bitmap(), 1u << 15);
    EXPECT_EQ(dirty_ram_get_bitmap_word(1), 0u);
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
}

TEST_F(DirtyRam, BaselineClearForgetsTheProgramLoad)
{
    dirty_ram_mark_executable_range(0x0, 0xA0000);
    dirty_ram_clear_image_baseline();
    EXPECT_EQ(dirty_ram_get_bitmap_word(0), 0x0000FFFFu);  // kernel pages stay
    EXPECT_EQ(dirty_ram_get_bitmap_word(4), 0xFF000000u);  // 0x98000 and up stay
    // A text start above the overlay floor leaves nothing to clear.
    g_text_image_lo = 0xA0000;
    dirty_ram_mark_executable_range(0x0, 0x100000);
    dirty_ram_clear_image_baseline();
    for (uint32_t w = 0; w < 8; ++w) EXPECT_EQ(dirty_ram_get_bitmap_word(w), 0xFFFFFFFFu) << w;
}

TEST_F(DirtyRam, BootResetForgetsEveryPageMark)
{
    register_image(0x20000, 0x1000);
    psx_write_word(0x80020000, ~psx_read_word(0x80020000));
    ASSERT_EQ(dirty_ram_text_native_ok(0x20000), 0);
    dirty_ram_mark_executable_range(0x30000, 4);
    g_dirty_ram_exec_pc_bitmap[0x1000] = 0xFF;
    g_dirty_ram_exec_page_bitmap[2] = 1;
    g_dirty_ram_dispatch_pc_bitmap[0x2000] = 0xFF;
    for (auto& plane : g_dirty_ram_dispatch_seg_bitmap) plane[0x3000] = 0xFF;
    const uint32_t gen = g_dirty_ram_code_gen;
    dirty_ram_reset_for_boot();
    EXPECT_EQ(g_dirty_ram_code_gen, gen + 1);
    for (uint32_t w = 0; w < 64; ++w) {
        EXPECT_EQ(dirty_ram_get_bitmap_word(w), 0u) << w;
        EXPECT_EQ(dirty_ram_text_modified_bitmap_word(w), 0u) << w;
        EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(w), 0u) << w;
        EXPECT_EQ(g_dirty_ram_exec_page_bitmap[w], 0u) << w;
    }
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
    auto all_zero = [](const uint8_t* p, size_t n) {
        for (size_t i = 0; i < n; ++i)
            if (p[i]) return false;
        return true;
    };
    EXPECT_TRUE(all_zero(g_dirty_ram_exec_pc_bitmap, sizeof g_dirty_ram_exec_pc_bitmap));
    EXPECT_TRUE(all_zero(g_dirty_ram_dispatch_pc_bitmap, sizeof g_dirty_ram_dispatch_pc_bitmap));
    EXPECT_TRUE(all_zero(&g_dirty_ram_dispatch_seg_bitmap[0][0], sizeof g_dirty_ram_dispatch_seg_bitmap));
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

// Which stores mark their page text-modified, over an image that starts and ends
// inside a page.
TEST_F(DirtyRam, TextModifiedMarksFollowTheImageBounds)
{
    constexpr uint32_t LO = 0x20010, HI = 0x21FF2;
    struct Case {
        const char* what;
        uint32_t offset;
        int width;
        bool same;  // the value already in RAM
        bool host;  // a host store: seen by the watchers whatever the page
        uint32_t marked;  // text-modified word 1 afterwards
    };
    const Case cases[] = {
        {"word below the image, in its first page", LO - 4, 4, false, false, 0},
        {"unchanged word at its start", LO, 4, true, false, 0},
        {"changed word at its start", LO, 4, false, false, 1u << 0},
        {"unchanged half", LO + 0x42, 2, true, false, 0},
        {"unchanged byte", LO + 0x41, 1, true, false, 0},
        {"changed byte", LO + 0x41, 1, false, false, 1u << 0},
        {"unchanged word away from the start", LO + 0x100, 4, true, false, 0},
        {"changed half ending at the end", HI - 2, 2, false, false, 1u << 1},
        {"word across the end", HI - 2, 4, false, false, 0},
        {"word past the end, in its last page", HI + 6, 4, false, false, 0},
        {"host store below the image", 0x1F800, 4, false, true, 0},
        {"host store, changed", LO + 0x800, 4, false, true, 1u << 0},
    };
    for (const Case& c : cases) {
        register_padded_image(LO, HI - LO);
        const uint32_t a = 0x80000000u + c.offset;
        uint32_t value = c.width == 4 ? psx_read_word(a) : c.width == 2 ? psx_read_half(a) : psx_read_byte(a);
        if (!c.same) value ^= 0x01010101u;
        if (c.host) psx_host_write_word(a, value);
        else if (c.width == 4) psx_write_word(a, value);
        else if (c.width == 2) psx_write_half(a, value);
        else psx_write_byte(a, value);
        EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), c.marked) << c.what;
    }
}

// Registering starts the text state afresh: marks, latches, foreign pages, counters.
TEST_F(DirtyRam, RegisteringClearsTheTextState)
{
    register_image(0x20000, 0x3000);
    std::vector<uint8_t> src(0x1000, 0x11);
    const uint32_t crc = crc32_compute(src.data(), src.size()) ^ 1;
    EXPECT_EQ(dirty_ram_text_note_source_image(src.data(), 0x1000, 0x22000, &crc, 1, 0x22000, 0x1000, nullptr), 1);
    psx_write_word(0x80020000, 0xFFFFFFFF);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
    EXPECT_EQ(dirty_ram_text_native_ok(0x22000), 0);
    const uint32_t pairs[] = {0x80020000, 8};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(pairs, 1), 0);

    register_image(0x20000, 0x3000);
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
    EXPECT_EQ(dirty_ram_text_foreign_pages(), 0u);
    EXPECT_EQ(dirty_ram_text_native_blocked(), 0u);
    uint64_t count = 1;
    uint32_t record[5] = {1, 1, 1, 1, 1};
    dirty_ram_text_exact_mismatch_stats(&count, record);
    EXPECT_EQ(count, 0u);
    for (uint32_t r : record) EXPECT_EQ(r, 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 1);
    EXPECT_EQ(dirty_ram_text_native_ok(0x22000), 1) << "foreign pages are forgotten";
    EXPECT_EQ(dirty_ram_text_native_ok(0x21000), 1);
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(pairs, 1), 1);

    // An image starting exactly at the end of RAM is refused like one past it.
    uint8_t b = 0;
    EXPECT_EQ(dirty_ram_register_text_image(0x200000, &b, 1), 0);
    uint32_t lo = 0, hi = 0;
    EXPECT_EQ(dirty_ram_text_image_range(&lo, &hi), 1);
    EXPECT_EQ(lo, 0x20000u);
    EXPECT_EQ(hi, 0x23000u);
}

// The single-offset query, case by case over one image [0x20000, 0x24000):
// page 0x20 clean, 0x21 changed by a store, 0x22 dirty with RAM changed behind
// the store path, 0x23 dirty but equal to the image.
TEST_F(DirtyRam, NativeQueryInsideAndOutsideTheImage)
{
    register_image(0x20000, 0x4000);
    psx_write_word(0x80021010, ~psx_read_word(0x80021010));
    memory_get_ram_ptr()[0x22020] ^= 0xFF;
    dirty_ram_mark_executable_range(0x22000, 0x2000);
    dirty_ram_mark_executable_range(0x1F000, 4);  // dirty pages either side of the image
    dirty_ram_mark_executable_range(0x24000, 4);
    struct Case {
        uint32_t offset;
        int ok;
    };
    const Case cases[] = {
        {0x20000, 1}, {0x21100, 1},  // past the 256 compared bytes
        {0x21000, 0}, {0x22100, 1}, {0x22000, 0}, {0x23000, 1}, {0x1F000, 0}, {0x1E000, 1}, {0x24000, 0}, {0x25000, 1},
        {0x98000, 0},  // overlay region, outside the image
    };
    for (const Case& c : cases) EXPECT_EQ(dirty_ram_text_native_ok(c.offset), c.ok) << std::hex << c.offset;
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), (1u << 1) | (1u << 2));
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 2u);
    EXPECT_EQ(dirty_ram_text_native_blocked(), 2u) << "only blocks inside the image are counted";
    // Latched pages stay blocked even where the bytes agree.
    EXPECT_EQ(dirty_ram_text_native_ok(0x21100), 0);
    EXPECT_EQ(dirty_ram_text_native_ok(0x22100), 0);

    // A foreign page blocks without any compare.
    std::vector<uint8_t> src(0x1000, 0);
    const uint32_t bad_crc = crc32_compute(src.data(), src.size()) ^ 1;
    ASSERT_EQ(dirty_ram_text_note_source_image(src.data(), 0x1000, 0x20000, &bad_crc, 1, 0x20000, 0x1000, nullptr), 1);
    EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
    EXPECT_EQ(dirty_ram_text_native_ok(0x23000), 1) << "other pages are not foreign";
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

// Range checks over an image [0x20000, 0x24000) of patterned RAM. Page 0x20
// differs from the image behind the store path but is unmarked; page 0x21 is
// dirty and differs at 0x21080; page 0x22 is changed by a store at 0x22000;
// page 0x23 is dirty and equal.
TEST_F(DirtyRam, RangeChecksCompareOnlyWhereAPageIsMarked)
{
    register_padded_image(0x20000, 0x4000);
    uint8_t* ram = memory_get_ram_ptr();
    ram[0x20F80] ^= 0xFF;
    ram[0x21080] ^= 0xFF;
    dirty_ram_mark_executable_range(0x21000, 1);
    dirty_ram_mark_executable_range(0x23000, 1);
    psx_write_byte(0x80022000, ram[0x22000] ^ 0x5A);
    struct Case {
        const char* what;
        uint32_t pairs[6];
        int count;
        int ok;
    };
    const Case cases[] = {
        {"unmarked page that differs", {0x80020F00, 0x100}, 1, 1},
        {"last byte in a marked page", {0x80020F01, 0x100}, 1, 0},
        {"dirty page, differing", {0x80021000, 0x100}, 1, 0},
        {"dirty page, equal", {0x80023000, 0x1000}, 1, 1},
        {"changed by a store", {0x80022000, 4}, 1, 0},
        {"ends exactly at the image end", {0x80023F00, 0x100}, 1, 1},
        {"one byte", {0x80023000, 1}, 1, 1},
        {"empty", {0x80023000, 0}, 1, 0},
        {"one past the end", {0x80023F00, 0x101}, 1, 0},
        {"second range bad", {0x80023000, 4, 0x80021000, 0x100}, 2, 0},
        {"three good", {0x80023000, 4, 0xA0023010, 4, 0x80023020, 4}, 3, 1},
        {"no ranges", {0x80023000, 4}, 0, 0},
    };
    for (const Case& c : cases) EXPECT_EQ(dirty_ram_text_native_ok_ranges(c.pairs, c.count), c.ok) << c.what;

    // The record names the first differing byte, here the range's own first.
    const uint32_t at_start[] = {0x80022000, 0x10};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(at_start, 1), 0);
    uint32_t record[5];
    dirty_ram_text_exact_mismatch_stats(nullptr, record);
    EXPECT_EQ(record[2], 0x22000u);
    EXPECT_EQ(record[3], uint32_t(ram[0x22000]));
    EXPECT_EQ(record[4], uint32_t(ram[0x22000] ^ 0x5A));

    // A foreign page anywhere in a range blocks it, the last page too.
    std::vector<uint8_t> src(0x2000);
    std::memcpy(src.data(), ram + 0x22000, src.size());
    const uint32_t crcs[] = {crc32_compute(src.data(), 0x1000), crc32_compute(src.data() + 0x1000, 0x1000) ^ 1};
    ASSERT_EQ(dirty_ram_text_note_source_image(src.data(), 0x2000, 0x22000, crcs, 2, 0x22000, 0x2000, nullptr), 1);
    const uint32_t into_foreign[] = {0x80022F00, 0x200};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(into_foreign, 1), 0);
    const uint32_t before_foreign[] = {0x80020000, 0x10};
    EXPECT_EQ(dirty_ram_text_native_ok_ranges(before_foreign, 1), 1);
}

TEST_F(DirtyRam, BlessOnlyTouchesTheImageInsideItsBounds)
{
    uint8_t* image = register_padded_image(0x20000, 0x1000);
    const std::vector<uint8_t> before(image - 0x1000, image + 0x2000);
    const uint8_t code[8] = {1, 2, 3, 4, 5, 6, 7, 8};
    dirty_ram_text_bless(0x1F000, code, 8);  // wholly below
    dirty_ram_text_bless(0x21000, code, 8);  // wholly past
    dirty_ram_text_bless(0x20010, nullptr, 8);
    EXPECT_TRUE(std::equal(before.begin(), before.end(), image - 0x1000));
    dirty_ram_text_bless(0x1FFFC, code, 8);  // straddles the start
    EXPECT_EQ(image[-1], before[0x1000 - 1]);
    EXPECT_EQ(image[0], 5);
    EXPECT_EQ(image[3], 8);
    dirty_ram_text_bless(0x20FFE, code, 8);  // straddles the end
    EXPECT_EQ(image[0xFFE], 1);
    EXPECT_EQ(image[0xFFF], 2);
    EXPECT_EQ(image[0x1000], before[0x2000]);
    dirty_ram_text_bless(0x20100, code, 1);
    EXPECT_EQ(image[0x100], 1);
}

// After a restore the text marks are computed again from RAM, page by page,
// over the image's own bytes only.
TEST_F(DirtyRam, RestoreMarksThePagesWhoseImageBytesDiffer)
{
    constexpr uint32_t LO = 0x20010, HI = 0x22FF2;
    register_padded_image(LO, HI - LO);
    uint8_t* ram = memory_get_ram_ptr();
    psx_write_word(0x80022100, ~psx_read_word(0x80022100));
    ASSERT_EQ(dirty_ram_text_native_ok(0x22100), 0);
    psx_write_word(0x80022100, ~psx_read_word(0x80022100));
    // Changed behind the store path: before the image, the last byte of its
    // middle page, and past its end.
    ram[LO - 8] ^= 0xFF;
    ram[0x21FFF] ^= 0xFF;
    ram[HI + 2] ^= 0xFF;
    dirty_ram_text_guard_resync_after_restore();
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 1u << 1);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_pages(), 0u);
    EXPECT_EQ(dirty_ram_text_native_ok(0x22100), 1) << "the latch is gone";
    // The image's first and last bytes count; a restore through the overlay
    // watch does the same.
    ram[LO] ^= 0xFF;
    ram[HI - 1] ^= 0xFF;
    ram[0x21FFF] ^= 0xFF;
    overlay_watch_invalidate_after_ram_restore();
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), (1u << 0) | (1u << 2));
}

TEST_F(DirtyRam, BlessClearsLatchesOnlyOnThePagesItChanges)
{
    uint8_t* image = register_padded_image(0x20000, 0x3000);
    uint8_t* ram = memory_get_ram_ptr();
    auto latch = [&](uint32_t page_offset) {
        ram[page_offset + 0x10] ^= 0xFF;
        dirty_ram_mark_executable_range(page_offset, 1);
        EXPECT_EQ(dirty_ram_text_native_ok(page_offset), 0);
        ram[page_offset + 0x10] ^= 0xFF;
    };
    latch(0x20000);
    latch(0x21000);
    dirty_ram_text_bless(0x20100, image + 0x100, 8);  // bytes the image already has
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 3u);
    const uint8_t code[4] = {9, 9, 9, 9};
    dirty_ram_text_bless(0x20FFC, code, 4);  // ends at the page's end
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 2u);
    latch(0x20000);
    latch(0x22000);
    dirty_ram_text_bless(0x20FFF, code, 2);  // its second byte is the next page's first
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(1), 4u);
    EXPECT_EQ(dirty_ram_text_modified_bitmap_word(64), 0u);
    EXPECT_EQ(dirty_ram_text_diverged_bitmap_word(64), 0u);
}

// The page comparison behind the foreign-code check, on its own bitmap.
TEST_F(DirtyRam, SourceMismatchRefusalsAndMarks)
{
    std::vector<uint8_t> src(0x2000, 0x77);
    const uint32_t crc = crc32_compute(src.data(), 0x1000);
    const uint32_t crcs[] = {crc, crc};
    struct Call {
        const char* what;
        const uint8_t* src;
        uint32_t copy_len, dest;
        const uint32_t* crcs;
        uint32_t crc_count, recorded, data_len;
        bool bitmap;
        uint32_t words;
        int marked;
        uint32_t first;
    };
    // A destination that moved marks every page: the base call, then each argument missing.
    const Call calls[] = {
        {"moved", src.data(), 0x1800, 0x50800, crcs, 2, 0x40000, 0x2000, true, 4, 2, 0x50000},
        {"moved, last byte at a page start", src.data(), 0x1801, 0x50800, crcs, 2, 0x40000, 0x2000, true, 4, 3, 0x50000},
        {"no source", nullptr, 0x1800, 0x50800, crcs, 2, 0x40000, 0x2000, true, 4, 0, 0},
        {"no copy", src.data(), 0, 0x50800, crcs, 2, 0x40000, 0x2000, true, 4, 0, 0},
        {"no CRCs", src.data(), 0x1800, 0x50800, nullptr, 2, 0x40000, 0x2000, true, 4, 0, 0},
        {"no CRC count", src.data(), 0x1800, 0x50800, crcs, 0, 0x40000, 0x2000, true, 4, 0, 0},
        {"no data", src.data(), 0x1800, 0x50800, crcs, 2, 0x40000, 0, true, 4, 0, 0},
        {"no bitmap", src.data(), 0x1800, 0x50800, crcs, 2, 0x40000, 0x2000, false, 4, 0, 0},
        {"no bitmap words", src.data(), 0x1800, 0x50800, crcs, 2, 0x40000, 0x2000, true, 0, 0, 0},
        {"pages past the bitmap", src.data(), 0x2000, 0x1F000, crcs, 2, 0x40000, 0x2000, true, 1, 1, 0x1F000},
        {"unmoved, a copy shorter than the data", src.data(), 0x1000, 0x40000, crcs, 2, 0x40000, 0x2000, true, 4, 1, 0x41000},
        {"unmoved, all equal", src.data(), 0x2000, 0x40000, crcs, 2, 0x40000, 0x2000, true, 4, 0, 0},
    };
    for (const Call& c : calls) {
        uint32_t bitmap[4] = {};
        uint32_t first = 7;
        const int n = psx_text_source_mismatch(c.src, c.copy_len, c.dest, c.crcs, c.crc_count, c.recorded, c.data_len,
                                               &first, c.bitmap ? bitmap : nullptr, c.words);
        EXPECT_EQ(n, c.marked) << c.what;
        EXPECT_EQ(first, c.first) << c.what;
        uint32_t bits = 0;
        for (uint32_t w : bitmap) bits += uint32_t(__builtin_popcount(w));
        EXPECT_EQ(bits, uint32_t(c.marked)) << c.what;
    }
    // A page already marked is not counted again, and no first-page pointer is needed.
    uint32_t bitmap[4] = {0, 0, 1u << 16, 0};
    EXPECT_EQ(psx_text_source_mismatch(src.data(), 0x1800, 0x50800, crcs, 2, 0x40000, 0x2000, nullptr, bitmap, 4), 1);
    EXPECT_EQ(bitmap[2], 3u << 16);
    uint32_t first = 0;
    EXPECT_EQ(psx_text_source_mismatch(src.data(), 0x1800, 0x50800, crcs, 2, 0x40000, 0x2000, &first, bitmap, 4), 0);

    // An odd destination: the first chunk runs to the next page boundary.
    const uint32_t odd_crcs[] = {crc32_compute(src.data(), 0x7FF), crc32_compute(src.data() + 0x7FF, 0x1000)};
    EXPECT_EQ(psx_text_source_mismatch(src.data(), 0x17FF, 0x40801, odd_crcs, 2, 0x40801, 0x17FF, nullptr, bitmap, 4), 0);

    // The image note clips the copy to what is left of RAM past the data length,
    // and skips data as long as RAM.
    EXPECT_EQ(dirty_ram_text_note_source_image(src.data(), 0x2000, 0x40000, crcs, 2, 0x40000, 0x1FF000, &first), 1);
    EXPECT_EQ(first, 0x41000u);
    first = 7;
    EXPECT_EQ(dirty_ram_text_note_source_image(src.data(), 0x2000, 0x50000, crcs, 2, 0x40000, 0x200000, &first), 0);
    EXPECT_EQ(first, 0u);
    EXPECT_EQ(dirty_ram_text_foreign_pages(), 0u);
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

namespace {

// PSX_FORCE_INTERP and PSX_SHELLWIN_INTERP are read once at process start, and
// a fresh process has no text image yet: both are checked in a child run of
// this program.
const char* const CHILD = "DIRTY_RAM_SWITCH_CHILD";

class DirtyRamSwitches : public DirtyRam {};

void check_child(const std::string& mode)
{
    uint8_t b = 0x11;
    if (mode == "none") {
        // No image: every text query refuses or answers from the dirty bits alone.
        const uint32_t pairs[] = {0x80020000, 4};
        EXPECT_EQ(dirty_ram_text_native_ok_ranges(pairs, 1), 0);
        EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 1);
        dirty_ram_mark_executable_range(0x20000, 4);
        EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
        EXPECT_EQ(dirty_ram_text_native_blocked(), 0u);
        dirty_ram_text_bless(0x20000, &b, 1);
        psx_write_word(0x80020000, 5);
        EXPECT_EQ(dirty_ram_text_modified_bitmap_word(1), 0u);
        return;
    }
    static std::vector<uint8_t> image(0x1000);
    ASSERT_EQ(dirty_ram_register_text_image(0x20000, image.data(), 0x1000), int(g_psx_ram_size - 0x20000));
    if (mode == "force") {
        EXPECT_EQ(dirty_ram_is_dirty(0x8000FFFC), 0);
        EXPECT_EQ(dirty_ram_is_dirty(0x80010000), 1);
        EXPECT_EQ(dirty_ram_is_dirty(0x80020000), 1);
        EXPECT_EQ(dirty_ram_text_native_ok(0xFFFC), 1);
        EXPECT_EQ(dirty_ram_text_native_ok(0x10000), 0);
        EXPECT_EQ(dirty_ram_text_native_ok(0x20000), 0);
        const uint32_t pairs[] = {0x80020000, 4};
        EXPECT_EQ(dirty_ram_text_native_ok_ranges(pairs, 1), 0);
    } else {
        struct Case {
            uint32_t address;
            int dirty;
        };
        for (Case c : {Case{0x8002FFFC, 0}, Case{0x80030000, 1}, Case{0x8005AFFC, 1}, Case{0x8005B000, 0}})
            EXPECT_EQ(dirty_ram_is_dirty(c.address), c.dirty) << std::hex << c.address;
        EXPECT_EQ(dirty_ram_text_native_ok(0x30000), 0);
    }
}

TEST_F(DirtyRamSwitches, ProcessSwitchesAndTheMissingImage)
{
    if (const char* mode = std::getenv(CHILD)) {
        check_child(mode);
        return;
    }
    const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
    struct Run {
        const char* mode;
        const char* env;
    };
    for (Run r : {Run{"none", ""}, Run{"force", "PSX_FORCE_INTERP=1"}, Run{"shellwin", "PSX_SHELLWIN_INTERP=1"}}) {
        const std::string cmd = std::string(CHILD) + "=" + r.mode + " " + r.env + " '" + self +
                                "' --gtest_filter=DirtyRamSwitches.* > /dev/null 2>&1";
        const int status = std::system(cmd.c_str());
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << r.mode;
    }
}

}  // namespace
