/*
 * Holds the global table of function pointers the GPU calls through: stubs that ignore their
 * arguments or return null or zero stand in until a library installs its own, and a reset brings
 * them back.
 */
#include "runtime/gpu/gpu_services.h"

#include "runtime/bus/hook_table.h"

namespace {

const GpuBackend* no_backend() { return nullptr; }
int32_t zero() { return 0; }
void set_vram_ignored(uint16_t*) {}
void rect_ignored(int32_t, int32_t, int32_t, int32_t) {}
void copy_ignored(int32_t, int32_t, int32_t, int32_t, int32_t, int32_t) {}
void nothing() {}
void upload_ignored(int32_t, int32_t, int32_t, int32_t, const uint16_t*) {}
void observe_ignored(int32_t, int32_t, int32_t, const int32_t*, uint32_t, int32_t) {}

// Positional: the order must follow the members of GpuServices, since swapped neighbours of the
// same type still compile.
constexpr GpuServices kDefaults = {
    no_backend,       no_backend,    zero,           zero,         set_vram_ignored,
    rect_ignored,     copy_ignored,  nothing,        rect_ignored, upload_ignored,
    observe_ignored,  rect_ignored,
};

}  // namespace

extern "C" {

GpuServices g_gpu_services = kDefaults;

void gpu_services_install(const GpuServices* services) {
    hook_table_install(g_gpu_services, services);
}

void gpu_services_reset_defaults(void) { g_gpu_services = kDefaults; }

}  // extern "C"
