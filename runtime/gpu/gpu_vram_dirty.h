#pragma once
// Which VRAM rows changed since the mask was last cleared. With tracking off
// every query answers that all rows are dirty.
#include <cstdint>

extern "C" {

extern int32_t g_psx_vram_dirty_tracking;

int32_t gpu_vram_dirty_set_tracking(int32_t on);
int32_t gpu_vram_dirty_tracking(void);
void gpu_vram_dirty_mark_row_impl(uint32_t row);
void gpu_vram_dirty_mark_rows(uint32_t y, uint32_t count);
void gpu_vram_dirty_mark_rect(int32_t x, int32_t y, int32_t w, int32_t h);
void gpu_vram_dirty_mark_all(void);
void gpu_vram_dirty_clear(void);
int32_t gpu_vram_dirty_any(void);
uint32_t gpu_vram_dirty_row_count(void);
const uint64_t* gpu_vram_dirty_mask(void);
int32_t gpu_vram_dirty_verify_enabled(void);

}  // extern "C"

// Writers test the switch before marking, so the common case costs one load.
inline void gpu_vram_dirty_mark_row(uint32_t row)
{
    if (g_psx_vram_dirty_tracking) gpu_vram_dirty_mark_row_impl(row);
}
