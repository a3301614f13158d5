#pragma once
// What the machine core needs of render passes. Without that subsystem no pass
// is ever active; the defaults allow every read and store only RAM/scratchpad.
#include <cstdint>

struct CPUState;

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
    // Runs guest code from start to end inside an active pass; 1 when it got there.
    int (*psx_mod_run_guest_span)(CPUState* cpu, uint32_t start, uint32_t end);
    int (*gl_renderer_frame_generation)(void);
    // Per-vertex frame-generation sources of the current triangle and its
    // final vertex positions.
    void (*gl_renderer_fg_source)(const void* a, const void* b, const void* c, const float* x, const float* y);
};

// Nonzero while a render pass re-runs guest code for an extra view.
extern int g_psx_render_pass_active;
// Called before RTPS/RTPT while projection capture or replay is active (null
// otherwise); nonzero when it replaced the rotation and translation words.
extern int (*g_psx_projection_command)(CPUState* cpu, uint32_t command);
extern PsxRenderPassServices g_render_pass_services;

// Routes one guest store made during a pass: RAM and scratchpad are written
// (the pass restores them), the registers drawing needs reach their device,
// the rest is dropped. -1 when performed or absorbed, else the drop class.
int render_pass_store_to(const RenderPassStoreTarget* target, uint32_t address, uint32_t value, uint32_t width);
// The register part of the same decision: -1 allowed, else the drop class.
int render_pass_mmio_class(uint32_t address, uint32_t value, uint32_t width);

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
