/*
 * Keeps one bit per VRAM row for writers to set and a consumer to read and clear. A separate flag
 * tells whether the bits are exact: marking everything drops it and only clearing the mask sets it
 * again, so until then the queries report all 512 rows. Range marks and clears do nothing while
 * tracking is off, and switching it on starts with every row dirty.
 */
#include "runtime/gpu/gpu_vram_dirty.h"

#include <bit>
#include <cstdlib>

namespace {

constexpr uint32_t kRows = 512;

uint64_t s_mask[8] = {};
uint8_t s_all = 0;  // 1: the mask is exact
int32_t s_verify = -1;

void set_all()
{
    for (uint64_t& w : s_mask) w = ~0ull;
    s_all = 0;
}

void clear_mask()
{
    for (uint64_t& w : s_mask) w = 0;
    s_all = 1;
}

}  // namespace

extern "C" {

int32_t g_psx_vram_dirty_tracking = 0;

int32_t gpu_vram_dirty_set_tracking(int32_t on)
{
    if (on) {
        set_all();
    } else {
        clear_mask();
    }
    g_psx_vram_dirty_tracking = on ? 1 : 0;
    return g_psx_vram_dirty_tracking;
}

int32_t gpu_vram_dirty_tracking(void) { return g_psx_vram_dirty_tracking; }

void gpu_vram_dirty_mark_row_impl(uint32_t row)
{
    // Rows wrap, so 513 marks row 1. Row 70 lands in word 1, bit 6.
    row &= kRows - 1;
    s_mask[(row >> 6) & 7] |= 1ull << (row & 63);
}

void gpu_vram_dirty_mark_rows(uint32_t y, uint32_t count)
{
    if (!g_psx_vram_dirty_tracking || count == 0) return;
    if (count >= kRows) return set_all();
    for (uint32_t k = 0; k < count; ++k) gpu_vram_dirty_mark_row_impl(y + k);
}

void gpu_vram_dirty_mark_rect(int32_t, int32_t y, int32_t w, int32_t h)
{
    // A negative y wraps through the unsigned cast: y -1 marks row 511 first, then row 0.
    if (w > 0 && h > 0) gpu_vram_dirty_mark_rows(uint32_t(y), uint32_t(h));
}

void gpu_vram_dirty_mark_all(void)
{
    if (g_psx_vram_dirty_tracking) set_all();
}

void gpu_vram_dirty_clear(void)
{
    if (g_psx_vram_dirty_tracking) clear_mask();
}

int32_t gpu_vram_dirty_any(void)
{
    if (!g_psx_vram_dirty_tracking || !s_all) return 1;
    for (uint64_t w : s_mask)
        if (w) return 1;
    return 0;
}

uint32_t gpu_vram_dirty_row_count(void)
{
    if (!g_psx_vram_dirty_tracking || !s_all) return kRows;
    uint32_t n = 0;
    for (uint64_t w : s_mask) n += uint32_t(std::popcount(w));
    return n;
}

const uint64_t* gpu_vram_dirty_mask(void) { return s_mask; }

int32_t gpu_vram_dirty_verify_enabled(void)
{
    // The variable is read once, so later changes to it go unseen.
    if (s_verify < 0) {
        const char* v = std::getenv("PSX_NET_VRAM_DIRTY_VERIFY");
        s_verify = (v && v[0] && v[0] != '0') ? 1 : 0;
    }
    return s_verify;
}

}  // extern "C"
