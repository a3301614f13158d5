// VRAM patches: pre-rendered text replaced once the game has uploaded it.
#include "runtime/gpu/gpu_backend.h"
#include "runtime/text/text_xlate.h"
#include "runtime/text/text_xlate_internal.h"

namespace text_xlate {

// Returns how many patches were written. Unless force is set, a patch is tried only when it lies
// wholly inside the uploaded rectangle.
int32_t vram_patches_apply_locked(int32_t x, int32_t y, int32_t w, int32_t h, bool force)
{
    int32_t written = 0;
    for (VramPatch& p : overlay().vram_patches) {
        if (!force && !(p.x >= x && p.y >= y && int64_t(p.x) + p.w <= int64_t(x) + w &&
                        int64_t(p.y) + p.h <= int64_t(y) + h))
            continue;
        // The whole area is compared before anything is written, so a partial match never leaves
        // half a patch in VRAM.
        bool same = true;
        for (int32_t r = 0; r < p.h && same; ++r)
            for (int32_t c = 0; c < p.w; ++c)
                if (gr_vram_read(p.x + c, p.y + r) != p.src[size_t(r) * p.w + c]) {
                    same = false;
                    break;
                }
        if (!same) continue;
        for (int32_t r = 0; r < p.h; ++r)
            for (int32_t c = 0; c < p.w; ++c) gr_vram_write(p.x + c, p.y + r, p.dst[size_t(r) * p.w + c]);
        // Patches carry no done flag: when the game uploads the source pixels again, they match
        // again and are replaced again.
        ++p.applied;
        ++written;
    }
    return written;
}

}  // namespace text_xlate

extern "C" void text_xlate_vram_upload(int32_t x, int32_t y, int32_t w, int32_t h)
{
    text_xlate::Overlay& o = text_xlate::overlay();
    // Uploads with nothing to patch leave here without taking the lock; the list itself is read
    // only under it.
    if (o.vram_patch_n.load(std::memory_order_relaxed) < 1 || !o.apply_armed.load(std::memory_order_relaxed)) return;
    std::lock_guard<std::mutex> lock(o.mtx);
    text_xlate::vram_patches_apply_locked(x, y, w, h, false);
}
