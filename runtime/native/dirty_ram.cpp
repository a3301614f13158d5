/*
 * Decides whether guest code in RAM still matches the reference image that the native code stands
 * for, so that callers know when native code may run. Store watchers cheaply mark pages whose
 * bytes may have changed, and the two native_ok checks compare bytes only on marked or dirty
 * pages. Three page bitmaps carry the state: modified is a hint that a comparison is needed,
 * diverged records a difference already found, and foreign marks pages whose source data did not
 * match the recorded checksums. The boot reset installs the watchers, registering an image sets
 * the range they guard, and a bless or a restore brings image and marks back in step with RAM.
 */
#include "runtime/native/dirty_ram.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/ram_watch.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/native/overlay_watch.h"

using namespace dirty_ram;

namespace {

uint32_t text_diverged_bitmap[BITMAP_WORDS];
uint32_t text_foreign_bitmap[BITMAP_WORDS];
uint32_t s_mismatch_record[5];

constexpr uint32_t PAGE_BYTES = 1u << PAGE_SHIFT;

// Unset, empty and any value starting with '0' mean off; "1" and "yes" both mean on.
bool env_switch(const char* name)
{
    const char* v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

bool force_interp()
{
    // The environment is read once, on the first call, so changing the variable later has no
    // effect.
    static const bool on = env_switch("PSX_FORCE_INTERP");
    return on;
}


uint32_t ram_size() { return g_psx_ram_size; }

bool image_contains(uint32_t offset) { return text_ref_image && offset >= text_ref_lo && offset < text_ref_hi; }

// Counts a refusal and yields 0, so a check can refuse with a single return statement.
uint32_t block()
{
    ++g_text_native_blocked;
    return 0;
}

// Stores into the kernel area make its pages dirty and may change a kernel body.
int kernel_store_watch(uint32_t, uint32_t offset, uint32_t, uint32_t)
{
    if (offset >= KERNEL_END) return 1;
    if (offset < g_psx_ram_size) {
        // Kernel pages all fall in the first bitmap word, so the page number is the bit number.
        // With 4 KiB pages, offset 0x3004 sets bit 3.
        const uint32_t bit = 1u << (offset >> PAGE_SHIFT);
        if (!(dirty_ram_bitmap[0] & bit)) {
            dirty_ram_bitmap[0] |= bit;
            // The generation moves only when a clean page turns dirty; further stores to that page
            // leave it alone.
            ++g_dirty_ram_code_gen;
        }
    }
    // Reported for each kernel store, even on a page that is already dirty, because the store may
    // still change a body that was accepted before.
    psx_kernel_bless_note_store(offset);
    return 1;
}

// A store that changes the reference text marks its page as modified.
int text_store_watch(uint32_t, uint32_t offset, uint32_t value, uint32_t width)
{
    // A store that is not wholly inside the image is ignored.
    if (!text_ref_image || offset < text_ref_lo || offset + width > text_ref_hi) return 1;
    uint32_t ref = 0;
    // Only width bytes replace the zeroed word, so value must have its unused upper bits clear to
    // compare equal. Rewriting the bytes already in the image leaves the page unmarked.
    std::memcpy(&ref, text_ref_image + (offset - text_ref_lo), width);
    if (ref != value) set_bit(text_modified_bitmap, offset >> PAGE_SHIFT);
    return 1;
}

// Drops what was learned from RAM contents. The foreign marks stay, because they describe the
// source data and not RAM.
void clear_text_state()
{
    std::memset(text_modified_bitmap, 0, sizeof(text_modified_bitmap));
    std::memset(text_diverged_bitmap, 0, sizeof(text_diverged_bitmap));
    g_text_diverged_pages = 0;
}

}  // namespace

extern "C" {

uint8_t* text_ref_image;
// The image covers offsets from text_ref_lo up to, but not including, text_ref_hi.
uint32_t text_ref_lo;
uint32_t text_ref_hi;
uint32_t text_modified_bitmap[BITMAP_WORDS];
uint32_t g_text_diverged_pages;
uint32_t g_text_foreign_pages;
// Counts refused checks, not pages, so asking twice about one bad page adds two.
uint64_t g_text_native_blocked;
uint64_t g_text_exact_mismatches;
uint8_t g_dirty_ram_dispatch_pc_bitmap[PC_BITMAP_BYTES];
uint8_t g_dirty_ram_dispatch_seg_bitmap[SEG_PLANES][PC_BITMAP_BYTES];

void dirty_ram_reset_for_boot(void)
{
    dirty_ram_pages_reset();
    clear_text_state();
    overlay_watch_reset();
    ram_exec_bitmaps_clear();
    ram_watch_install(ram_watch::KERNEL, kernel_store_watch);
    ram_watch_install(ram_watch::TEXT, text_store_watch);
    // Marks the kernel range for the watcher installed just above. The text range gets its marks
    // when an image is registered.
    ram_watch_mark(ram_watch::KERNEL, 0, KERNEL_END);
    std::memset(g_dirty_ram_dispatch_pc_bitmap, 0, sizeof(g_dirty_ram_dispatch_pc_bitmap));
    std::memset(g_dirty_ram_dispatch_seg_bitmap, 0, sizeof(g_dirty_ram_dispatch_seg_bitmap));
    ++g_dirty_ram_code_gen;
}

int dirty_ram_register_text_image(uint32_t lo, uint8_t* image, uint32_t size)
{
    // Nothing is registered in either case: a null image returns 1 and an image of size zero
    // returns 0.
    if (!image || size == 0) return image ? 0 : 1;
    // The result is zero or negative and tells how far lo lies past the end of RAM: with 0x200000
    // bytes of RAM, 0x200010 gives -16.
    if (lo >= ram_size()) return int(int64_t(ram_size()) - int64_t(lo));
    text_ref_image = image;
    text_ref_lo = lo;
    // The size is cut at the end of RAM, so later comparisons cannot read beyond it.
    text_ref_hi = lo + std::min(size, ram_size() - lo);
    // The old marks go first, otherwise stores to a previous image's pages would still reach the
    // text watcher.
    ram_watch_unmark_all(ram_watch::TEXT);
    ram_watch_mark(ram_watch::TEXT, text_ref_lo, text_ref_hi - text_ref_lo);
    clear_text_state();
    std::memset(text_foreign_bitmap, 0, sizeof(text_foreign_bitmap));
    g_text_foreign_pages = 0;
    g_text_native_blocked = 0;
    g_text_exact_mismatches = 0;
    std::memset(s_mismatch_record, 0, sizeof(s_mismatch_record));
    return int(ram_size() - lo);
}

int dirty_ram_text_image_registered(void) { return text_ref_image != nullptr; }

int dirty_ram_text_image_range(uint32_t* lo, uint32_t* hi)
{
    if (lo) *lo = text_ref_lo;
    if (hi) *hi = text_ref_hi;
    return dirty_ram_text_image_registered();
}

int dirty_ram_text_native_ok(uint32_t offset)
{
    // Forced interpretation refuses native code only above the kernel area.
    if (force_interp() && offset >= KERNEL_END) return 0;
    // Outside the image there is nothing to compare with, so the dirty flag alone decides.
    if (!image_contains(offset)) return !dirty_ram_is_dirty(offset);
    const uint32_t page = offset >> PAGE_SHIFT;
    if (g_text_foreign_pages && test_bit(text_foreign_bitmap, page)) return block();
    if (test_bit(text_diverged_bitmap, page)) return block();
    if (test_bit(text_modified_bitmap, page) || dirty_ram_is_dirty(offset)) {
        // The comparison starts at the asked offset and covers at most COMPARE_WINDOW bytes,
        // shortened near the image end. It therefore vouches for the code at this entry, not for
        // the whole page.
        const uint32_t n = std::min(COMPARE_WINDOW, text_ref_hi - offset);
        if (std::memcmp(memory_get_ram_ptr() + offset, text_ref_image + (offset - text_ref_lo), n) != 0) {
            // From now on this page is refused without a comparison, until a bless that changes
            // the image or a state reset clears the bit.
            set_bit(text_diverged_bitmap, page);
            ++g_text_diverged_pages;
            return block();
        }
    }
    return 1;
}

int dirty_ram_text_native_ok_ranges(const uint32_t* pairs, int count)
{
    if (count <= 0 || !pairs || !text_ref_image || force_interp()) return 0;
    const uint8_t* ram = memory_get_ram_ptr();
    for (int i = 0; i < count; ++i) {
        const uint32_t pos = pairs[2 * i] & psxmem::PHYS_MASK;
        const uint32_t len = pairs[2 * i + 1];
        // The sum is made in 64 bits, so a huge length cannot wrap around and appear to lie inside
        // the image.
        if (len == 0 || pos < text_ref_lo || uint64_t(pos) + len > text_ref_hi) return block();
        const uint32_t first = pos >> PAGE_SHIFT, last = (pos + len - 1) >> PAGE_SHIFT;
        if (g_text_foreign_pages)
            for (uint32_t p = first; p <= last; ++p)
                if (test_bit(text_foreign_bitmap, p)) return block();
        for (uint32_t p = first; p <= last; ++p) {
            // One marked page is enough to compare the whole range. After an equal result the
            // break below ends the page loop, as the other pages were covered too.
            if (!test_bit(text_modified_bitmap, p) && !dirty_ram_is_dirty(p << PAGE_SHIFT)) continue;
            const uint8_t* ref = text_ref_image + (pos - text_ref_lo);
            if (std::memcmp(ram + pos, ref, len) != 0) {
                // memcmp has already found a difference, so this search stops within len. The
                // record keeps range start, length, differing address, RAM byte and image byte, in
                // that order.
                uint32_t k = 0;
                while (ram[pos + k] == ref[k]) ++k;
                ++g_text_exact_mismatches;
                s_mismatch_record[0] = pos;
                s_mismatch_record[1] = len;
                s_mismatch_record[2] = pos + k;
                s_mismatch_record[3] = ram[pos + k];
                s_mismatch_record[4] = ref[k];
                return block();
            }
            break;
        }
    }
    return 1;
}

void dirty_ram_text_bless(uint32_t offset, const uint8_t* src, uint32_t length)
{
    if (length == 0 || !src || !text_ref_image) return;
    // Only the overlap with the image is taken. For offset 0x1000, length 0x100 and an image
    // starting at 0x1080, the copy begins 0x80 bytes into src.
    const uint32_t a = std::max(offset, text_ref_lo);
    const uint32_t b = uint32_t(std::min<uint64_t>(uint64_t(offset) + length, text_ref_hi));
    if (a >= b) return;
    const uint8_t* from = src + (a - offset);
    uint8_t* to = text_ref_image + (a - text_ref_lo);
    // When the image already holds these bytes, the diverged marks are left as they are.
    if (std::memcmp(from, to, b - a) == 0) return;
    std::memcpy(to, from, b - a);
    // The modified marks remain, so the next check compares these pages with the updated image
    // instead of assuming a match.
    for (uint32_t p = a >> PAGE_SHIFT; p <= (b - 1) >> PAGE_SHIFT; ++p) clear_bit(text_diverged_bitmap, p);
}

int psx_text_source_mismatch(const uint8_t* src, uint32_t copy_len, uint32_t dest, const uint32_t* page_crcs,
                             uint32_t crc_count, uint32_t recorded_dest, uint32_t data_len, uint32_t* first_page,
                             uint32_t* bitmap, uint32_t bitmap_words)
{
    if (first_page) *first_page = 0;
    if (!bitmap || !copy_len || !src || !bitmap_words || !data_len || !page_crcs || !crc_count) return 0;
    int marked = 0;
    // Skips pages beyond the bitmap and pages already marked, so the result counts newly marked
    // pages. first_page receives the byte address of the first of them.
    auto mark = [&](uint32_t page) {
        if (page >= bitmap_words * 32 || test_bit(bitmap, page)) return;
        set_bit(bitmap, page);
        if (marked++ == 0 && first_page) *first_page = page << PAGE_SHIFT;
    };
    // The checksums were made for pages laid out from recorded_dest. At another address they
    // cannot be applied, so each page the copy touches is marked.
    if (dest != recorded_dest) {
        for (uint64_t p = dest >> PAGE_SHIFT; p <= (uint64_t(dest) + copy_len - 1) >> PAGE_SHIFT; ++p) mark(uint32_t(p));
        return marked;
    }
    uint32_t pos = 0;
    for (uint32_t i = 0; i < crc_count && pos < data_len; ++i) {
        const uint32_t start = dest + pos;
        // Chunks end at page boundaries of the destination. With 4 KiB pages, dest 0x10800 gives a
        // first chunk of 0x800 bytes and then chunks of 0x1000.
        const uint32_t len = std::min(PAGE_BYTES - (start & (PAGE_BYTES - 1)), data_len - pos);
        const bool beyond = uint64_t(pos) + len > copy_len;
        // A chunk reaching past copy_len is marked without computing its checksum, which keeps the
        // read inside src.
        if (beyond || crc32_compute(src + pos, len) != page_crcs[i]) mark(start >> PAGE_SHIFT);
        pos += len;
    }
    return marked;
}

int dirty_ram_text_note_source_image(const uint8_t* src, uint32_t copy_len, uint32_t dest, const uint32_t* page_crcs,
                                     uint32_t crc_count, uint32_t recorded_dest, uint32_t data_len,
                                     uint32_t* first_page)
{
    std::memset(text_foreign_bitmap, 0, sizeof(text_foreign_bitmap));
    int found = 0;
    if (first_page) *first_page = 0;
    if (data_len < ram_size()) {
        const uint32_t len = std::min(copy_len, ram_size() - data_len);
        found = psx_text_source_mismatch(src, len, dest, page_crcs, crc_count, recorded_dest, data_len, first_page,
                                         text_foreign_bitmap, BITMAP_WORDS);
    }
    // With a count of zero the native checks skip the foreign bitmap altogether.
    g_text_foreign_pages = uint32_t(found);
    return found;
}

uint32_t dirty_ram_text_foreign_pages(void) { return g_text_foreign_pages; }
uint64_t dirty_ram_text_native_blocked(void) { return g_text_native_blocked; }
uint32_t dirty_ram_text_diverged_pages(void) { return g_text_diverged_pages; }

uint32_t dirty_ram_text_modified_bitmap_word(uint32_t index)
{
    return index < BITMAP_WORDS ? text_modified_bitmap[index] : 0;
}

uint32_t dirty_ram_text_diverged_bitmap_word(uint32_t index)
{
    return index < BITMAP_WORDS ? text_diverged_bitmap[index] : 0;
}

void dirty_ram_text_exact_mismatch_stats(uint64_t* count, uint32_t record[5])
{
    if (count) *count = g_text_exact_mismatches;
    if (record) std::memcpy(record, s_mismatch_record, sizeof(s_mismatch_record));
}

// Rebuilds the modified marks by comparing RAM with the image page by page, without relying on
// watched stores. Diverged marks start empty and come back as entries are checked.
void dirty_ram_text_guard_resync_after_restore(void)
{
    clear_text_state();
    if (!text_ref_image) return;
    const uint32_t hi = std::min(text_ref_hi, ram_size());
    if (text_ref_lo >= hi) return;
    const uint8_t* ram = memory_get_ram_ptr();
    for_ram_pages(text_ref_lo, hi - text_ref_lo, [&](uint32_t page) {
        // The first and last page are clipped to the image, which need not start or end on a page
        // boundary.
        const uint32_t a = std::max(page << PAGE_SHIFT, text_ref_lo);
        const uint32_t b = std::min((page + 1) << PAGE_SHIFT, hi);
        if (std::memcmp(ram + a, text_ref_image + (a - text_ref_lo), b - a) != 0) set_bit(text_modified_bitmap, page);
    });
}

}  // extern "C"
