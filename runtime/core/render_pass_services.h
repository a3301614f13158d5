#pragma once
// What the machine core needs of render passes. Without that subsystem no pass
// is ever active; the defaults allow every read and store only RAM/scratchpad.
#include <cstdint>

extern "C" {

// Where a render-pass store may land.
struct RenderPassStoreTarget {
    uint8_t* ram;
    uint32_t ram_size;
    uint8_t* scratchpad;
    uint32_t scratchpad_size;
    int isolated;
    void (*io_write)(uint32_t address, uint32_t value, uint32_t width);
};

struct PsxRenderPassServices {
    int (*render_pass_mmio_read_allowed)(uint32_t address, int width);
    // -1 when handled, else the drop reason.
    int (*render_pass_store_to)(const RenderPassStoreTarget* target, uint32_t address,
                                uint32_t value, uint32_t width);
};

// Nonzero while a render pass re-runs guest code for an extra view.
extern int g_psx_render_pass_active;
extern PsxRenderPassServices g_render_pass_services;

void render_pass_services_install(const PsxRenderPassServices* services);
void render_pass_services_reset_defaults(void);

}  // extern "C"

namespace render_pass {
// Drop reasons of a store the pass refuses.
enum DropReason : int {
    DROP_SPU = 0,
    DROP_CDROM = 1,
    DROP_TIMERS = 2,
    DROP_DMA = 3,
    DROP_GPU = 4,
    DROP_OTHER = 5,
    DROP_REASONS = 6,
};
}  // namespace render_pass
