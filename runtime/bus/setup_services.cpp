/*
 * Supplies the setup and overlay services the core calls when no host has installed its own. Most
 * entries report that nothing is available, but the register snapshot and the three library
 * wrappers do real work on top of the dl functions. Install and reset act on the shared table
 * g_setup_services and leave the flush hook alone.
 */
#include "runtime/bus/setup_services.h"

#include <dlfcn.h>

#include <cstdio>

#include "runtime/bus/cpu_state.h"
#include "runtime/bus/hook_table.h"

namespace {

void nothing(void) {}
int no_overlay_hit(uint32_t, uint32_t) { return 0; }
int no(void) { return 0; }
void no_capture(uint32_t, uint32_t) {}
void no_capture_data(uint32_t, uint32_t, const uint8_t*) {}
int32_t off(void) { return 0; }
void no_fp_log(uint32_t, const OverlayRegsSnapshot*, const CPUState*, int32_t) {}
const char* arch_abi(void) { return "macos-x64"; }
int32_t no_native(CPUState*, uint32_t) { return 0; }
OverlayCallbacks* no_callbacks(void) { return nullptr; }
void no_reasons(OverlayMissReasons*, OverlayMissReasons*) {}
int32_t not_candidate(uint32_t) { return 0; }
uint32_t none_running(void) { return 0; }
void no_fixup(uint64_t) {}

void regs_snap(OverlayRegsSnapshot* snap, const CPUState* cpu)
{
    // With either pointer null the snapshot keeps its earlier contents.
    if (!snap || !cpu) return;
    for (int i = 0; i < 32; ++i) snap->gpr[i] = cpu->gpr[i];
    snap->hi = cpu->hi;
    snap->lo = cpu->lo;
}

void library_close(void* library)
{
    if (library) dlclose(library);
}

void* library_open(const char* path, char* error, size_t error_size)
{
    // RTLD_NOW makes an unresolved symbol fail here instead of at its first call, and RTLD_LOCAL
    // keeps the library's symbols out of the lookup of libraries loaded later.
    void* lib = path ? dlopen(path, RTLD_NOW | RTLD_LOCAL) : nullptr;
    if (!lib && error && error_size) {
        // dlerror is asked only after a dlopen attempt, since with a null path it could report an
        // earlier, unrelated failure.
        const char* why = path ? dlerror() : nullptr;
        std::snprintf(error, error_size, "%s", why ? why : "unknown dlopen error");
    }
    return lib;
}

void* library_symbol(void* library, const char* name)
{
    return (library && name) ? dlsym(library, name) : nullptr;
}

uint32_t no_resident_crc(uint32_t, uint32_t* out_flag)
{
    if (out_flag) *out_flag = 0;
    return 0;
}

// The order must match PsxSetupServices; no_native fills both the call_native and the dispatch
// slots.
constexpr PsxSetupServices kDefaults = {
    nothing, no_overlay_hit, nothing, no, no_capture, no_capture_data, off, no_fp_log, arch_abi,
    no_native, no_callbacks, no_native, no_reasons, not_candidate, none_running, no_fixup, off, nothing,
    regs_snap, library_close, library_open, library_symbol, no_resident_crc, no,
};

}  // namespace

extern "C" {

PsxSetupServices g_setup_services = kDefaults;
void (*g_overlay_flush_pending_cycles)(void) = nullptr;

void setup_services_install(const PsxSetupServices* services) { hook_table_install(g_setup_services, services); }
void setup_services_reset_defaults(void) { g_setup_services = kDefaults; }

}  // extern "C"
