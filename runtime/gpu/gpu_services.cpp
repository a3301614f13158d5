#include "runtime/gpu/gpu_services.h"

namespace {

const GpuBackend* no_backend() { return nullptr; }
int32_t zero() { return 0; }
void set_vram_ignored(uint16_t*) {}
void rect_ignored(int32_t, int32_t, int32_t, int32_t) {}
void copy_ignored(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void nothing() {}
void upload_ignored(int32_t, int32_t, int32_t, int32_t, const uint16_t*) {}
void observe_ignored(int32_t, int32_t, int32_t, const int32_t*, uint32_t, int32_t) {}
uint32_t never_active(uint32_t) { return 0; }

constexpr GpuServices kDefaults = {
    no_backend,       no_backend,    zero,           zero,         set_vram_ignored,
    rect_ignored,     copy_ignored,  nothing,        rect_ignored, upload_ignored,
    observe_ignored,  never_active,  nothing,        rect_ignored,
};

}  // namespace

extern "C" {

GpuServices g_gpu_services = kDefaults;

void gpu_services_install(const GpuServices* services) {
    if (!services) return;
    auto take = [](auto& slot, auto fn) {
        if (fn) slot = fn;
    };
    take(g_gpu_services.gl_backend_get, services->gl_backend_get);
    take(g_gpu_services.vk_backend_get, services->vk_backend_get);
    take(g_gpu_services.gpu_hd_textures_active, services->gpu_hd_textures_active);
    take(g_gpu_services.gpu_hd_textures_dump_enabled, services->gpu_hd_textures_dump_enabled);
    take(g_gpu_services.gpu_hd_textures_set_vram, services->gpu_hd_textures_set_vram);
    take(g_gpu_services.gpu_hd_textures_invalidate, services->gpu_hd_textures_invalidate);
    take(g_gpu_services.gpu_hd_textures_begin_copy, services->gpu_hd_textures_begin_copy);
    take(g_gpu_services.gpu_hd_textures_end_copy, services->gpu_hd_textures_end_copy);
    take(g_gpu_services.gpu_hd_textures_begin_upload, services->gpu_hd_textures_begin_upload);
    take(g_gpu_services.gpu_hd_textures_track_upload, services->gpu_hd_textures_track_upload);
    take(g_gpu_services.gpu_hd_textures_observe_draw, services->gpu_hd_textures_observe_draw);
    take(g_gpu_services.mdec_recently_active, services->mdec_recently_active);
    take(g_gpu_services.mod_runtime_on_vblank, services->mod_runtime_on_vblank);
    take(g_gpu_services.text_xlate_vram_upload, services->text_xlate_vram_upload);
}

void gpu_services_reset_defaults(void) { g_gpu_services = kDefaults; }

}  // extern "C"
