/*
 * Answers whether guest code at an address must be interpreted. Fixed address rules are tried
 * first, and an address they leave open is looked up in a bitmap with one bit per RAM page.
 * Marking a range or replacing the bitmap also advances a generation counter; the clearing calls
 * leave it alone.
 */
#include "runtime/bus/code_pages.h"

#include <cstdlib>
#include <cstring>

using namespace dirty_ram;

namespace {

constexpr uint32_t SHELLWIN_LO = 0x30000;
constexpr uint32_t SHELLWIN_HI = 0x5B000;

bool env_switch(const char* name)
{
    // Unset, empty or starting with 0 means off, so 01 is off too.
    const char* v = std::getenv(name);
    return v && v[0] && v[0] != '0';
}

// Diagnostic switches that send more code to the interpreter.
const bool s_force_interp = env_switch("PSX_FORCE_INTERP");
const bool s_shellwin_interp = env_switch("PSX_SHELLWIN_INTERP");

uint32_t ram_size() { return g_psx_ram_size; }

}  // namespace

extern "C" {

uint32_t dirty_ram_bitmap[BITMAP_WORDS];
uint32_t g_dirty_ram_code_gen;
uint32_t g_text_image_lo = 0x10000;
uint32_t g_overlay_region_floor = 0x98000;

int dirty_ram_is_dirty(uint32_t address)
{
    // Segment bits go first, then RAM mirrors fold onto one offset, so aliases of a byte get the
    // same answer.
    uint32_t offset = address & psxmem::PHYS_MASK;
    if (offset < psxmem::RAM_WINDOW) offset &= g_psx_ram_mask;
    if (offset >= ram_size()) return 0;
    if (s_force_interp && offset >= KERNEL_END) return 1;
    if (s_shellwin_interp && offset >= SHELLWIN_LO && offset < SHELLWIN_HI) return 1;
    if (offset >= g_overlay_region_floor) return 1;
    if (offset >= KERNEL_END && offset < g_text_image_lo) return 1;
    return test_bit(dirty_ram_bitmap, offset >> PAGE_SHIFT);
}

void dirty_ram_mark_executable_range(uint32_t offset, uint32_t length)
{
    if (length == 0 || offset >= ram_size()) return;
    for_ram_pages(offset, length, [](uint32_t page) { set_bit(dirty_ram_bitmap, page); });
    ++g_dirty_ram_code_gen;
}

void dirty_ram_clear_image_baseline(void)
{
    // Pages from the floor up count as dirty whatever their bit says, so clearing stops there;
    // kernel pages keep their marks.
    if (g_overlay_region_floor <= KERNEL_END) return;
    const uint32_t lo = std::max(g_text_image_lo, KERNEL_END);
    const uint32_t hi = std::min(g_overlay_region_floor, ram_size());
    if (lo >= hi) return;
    for_ram_pages(lo, hi - lo, [](uint32_t page) { clear_bit(dirty_ram_bitmap, page); });
}

uint32_t dirty_ram_get_bitmap(void) { return dirty_ram_bitmap[0]; }

uint32_t dirty_ram_get_bitmap_word(uint32_t index) { return index < BITMAP_WORDS ? dirty_ram_bitmap[index] : 0; }

// Rounds up to whole words: 2 MiB of RAM has 512 pages and needs 16.
uint32_t dirty_ram_get_bitmap_word_count(void) { return ((ram_size() >> PAGE_SHIFT) + 31) >> 5; }

void dirty_ram_set_bitmap_words(const uint32_t* words, uint32_t count)
{
    // Words the caller does not supply stay zero, and a null pointer leaves the whole bitmap
    // clear.
    std::memset(dirty_ram_bitmap, 0, sizeof(dirty_ram_bitmap));
    const uint32_t n = std::min(count, dirty_ram_get_bitmap_word_count());
    if (words) std::memcpy(dirty_ram_bitmap, words, n * sizeof(uint32_t));
    ++g_dirty_ram_code_gen;
}

void dirty_ram_pages_reset(void) { std::memset(dirty_ram_bitmap, 0, sizeof(dirty_ram_bitmap)); }

}  // extern "C"
