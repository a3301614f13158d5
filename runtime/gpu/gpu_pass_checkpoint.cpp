// The GPU's part of a render-pass checkpoint: the register file (with the
// poll count and this frame's draw-offset statistics) and the widescreen
// layer's per-frame bookkeeping, so a pass that re-runs guest drawing leaves
// the real frame as it found it.
#include <cstring>

#include "runtime/gpu/gpu.h"
#include "runtime/gpu/gpu_backend.h"
#include "runtime/gpu/gpu_regs.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gpu/ws_state.h"

namespace {

constexpr uint32_t kMaxPassStateBytes = 512;

// One slot, consumed by the restore: passes do not nest.
gpu::Regs s_saved;
uint32_t s_saved_len = 0;

uint64_t fnv(uint64_t h, uint64_t v) { return (h ^ v) * 0x100000001B3ull; }

}  // namespace

extern "C" {

int32_t gpu_pass_checkpoint_save(void)
{
    const uint32_t n = gpu_snapshot_bytes();
    if (n > kMaxPassStateBytes) return 0;
    s_saved = gpu::r;
    s_saved_len = n;
    ws::pass_keep_all(true);
    return 1;
}

void gpu_pass_checkpoint_restore(void)
{
    using gpu::r;
    if (!s_saved_len) return;
    r = s_saved;
    ws::pass_keep_all(false);
    // The backend keeps these between primitives; it must see the restored values.
    gr_set_texture_window(r.texture_window_value);
    gr_set_draw_area(r.draw_area_left, r.draw_area_top, r.draw_area_right, r.draw_area_bottom);
    gr_set_draw_offset(r.draw_offset_x, r.draw_offset_y);
    gr_set_mask_bits(r.set_mask_bit, r.check_mask_bit);
    gr_set_dither(r.dither_enabled);
    gr_vram_upload_set_open(r.gp0_state == gpu::GP0_STATE_VRAM_WRITE);
    ws_nw_sync_target();
    s_saved_len = 0;
}

uint64_t gpu_pass_state_hash(void)
{
    const uint32_t n = gpu_snapshot_bytes();
    if (n > kMaxPassStateBytes) return 0;
    uint8_t block[kMaxPassStateBytes];
    gpu_snapshot_write(block);
    uint64_t h = 0x14650FB0739D0383ull;
    for (uint32_t i = 0; i < n; ++i) h = fnv(h, block[i]);
    return fnv(h, gpu::r.gpustat_poll_count);
}

}  // extern "C"
