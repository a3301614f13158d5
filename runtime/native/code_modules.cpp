// Registry of native code modules (BIOS backends) and the two dispatch
// entries through which the runtime enters guest code.
#include "runtime/native/code_modules.h"

#include <cstring>

#include "runtime/hle/bios_hle.h"
#include "runtime/bus/cpu_state.h"
#include "runtime/cpu/cpu_traps.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/dirty_ram_dispatch.h"
#include "runtime/cpu/exec_modes.h"
#include "runtime/bus/diag_services.h"
#include "runtime/bus/mod_services.h"
#include "runtime/bus/setup_services.h"
#include "runtime/bus/state_services.h"
#include "runtime/native/fntrace.h"
#include "runtime/bus/frame_counter.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/native/kernel_bless.h"
#include "runtime/bus/memory.h"

namespace {
// Holds just the terminating null, so that walking the built-in list finds no backends when none
// are linked in.
const BiosBackend* const kNoBuiltins[] = {nullptr};
bool s_seeded = false;
void (*s_activate_hook)(void) = nullptr;

void seed()
{
    // The flag goes up before any copying, so a second call does nothing. Built-ins therefore take
    // the lowest indexes, and the searches below return the first match in index order.
    if (s_seeded) return;
    s_seeded = true;
    if (!psx_bios_builtin_registry) return;
    // The source list ends at its null entry or after PSX_BIOS_REGISTRY_MAX items. Entries copied
    // here skip the checks of psx_bios_register, so each listed backend must carry a non-null
    // image, which the searches dereference.
    for (int i = 0; i < PSX_BIOS_REGISTRY_MAX && psx_bios_builtin_registry[i]; ++i)
        if (psx_bios_registry_count < PSX_BIOS_REGISTRY_MAX)
            psx_bios_registry[psx_bios_registry_count++] = psx_bios_builtin_registry[i];
}

// Its constructor seeds the registry during dynamic initialization. The registry variables are
// defined further down, but they have constant initializers and so already hold their values by
// then.
struct RegistrySeeder {
    RegistrySeeder() { psx_bios_registry_ctor(); }
};
RegistrySeeder s_seeder;

void segment_miss_record_kind(uint32_t) {}
// The debug server's dispatch trace and probe log are not part of this build.
void no_trace_dispatch(uint32_t) {}
void no_log_probe(uint32_t, uint32_t, uint32_t) {}
}  // namespace

extern "C" {

const BiosBackend* psx_bios_registry[PSX_BIOS_REGISTRY_MAX] = {};
int32_t psx_bios_registry_count = 0;
const BiosBackend* const* psx_bios_builtin_registry = kNoBuiltins;
const BiosBackend* psx_bios_active = nullptr;
void* g_psx_bios_hle_hook = nullptr;
BiosImageInfo psx_bios_image = {};
const void* psx_bios_kernel_bodies = nullptr;
uint32_t psx_bios_kernel_body_count = 0;
const void* psx_bios_kernel_patch_ranges = nullptr;
uint32_t psx_bios_kernel_patch_range_count = 0;
uint32_t g_psx_bail_flattened = 0;


// Each row ties an image name to its CRC-32 and its size; 0x80000 is 524288 bytes, or 512 KiB.
const PsxKnownBiosImage psx_known_bios_images[4] = {
    {"SCPH1001", "SCPH-1001", 0x37157331u, 0x80000},
    {"SCPH5500", "SCPH-5500", 0xFF3EEB8Cu, 0x80000},
    {"SCPH5501", "SCPH-5501", 0x8D8CB7E4u, 0x80000},
    {"SCPH5552", "SCPH-5552", 0xD786F0B9u, 0x80000},
};

void psx_bios_registry_ctor(void) { seed(); }

int32_t psx_bios_registry_seeded_count(void)
{
    seed();
    return psx_bios_registry_count;
}

int32_t psx_bios_register(const BiosBackend* backend)
{
    seed();
    if (!backend || !backend->image) return 0;
    // A backend is recognised by its pointer. This test precedes the capacity test, so registering
    // a known backend again still returns 1 when all eight slots are taken.
    for (int i = 0; i < psx_bios_registry_count; ++i)
        if (psx_bios_registry[i] == backend) return 1;
    if (psx_bios_registry_count >= PSX_BIOS_REGISTRY_MAX) return 0;
    psx_bios_registry[psx_bios_registry_count++] = backend;
    return 1;
}

const BiosBackend* psx_bios_find(const char* name)
{
    seed();
    if (!name) return nullptr;
    for (int i = 0; i < psx_bios_registry_count; ++i) {
        const char* id = psx_bios_registry[i]->image->image_id;
        // The comparison is exact and case-sensitive, and a backend without an image_id is passed
        // over.
        if (id && std::strcmp(id, name) == 0) return psx_bios_registry[i];
    }
    return nullptr;
}

const BiosBackend* psx_bios_bundled(void)
{
    seed();
    for (int i = 0; i < psx_bios_registry_count; ++i)
        if (psx_bios_registry[i]->image->bundled) return psx_bios_registry[i];
    return nullptr;
}

int32_t psx_bios_has_selectable(void)
{
    seed();
    for (int i = 0; i < psx_bios_registry_count; ++i)
        if (!psx_bios_registry[i]->image->bundled) return 1;
    return 0;
}

void psx_bios_set_activate_hook(void (*hook)(void)) { s_activate_hook = hook; }

int32_t psx_bios_activate(const BiosBackend* backend)
{
    // A rejected backend returns before anything is written, so the one active until then stays
    // fully in place.
    if (!backend || !backend->image) return 0;
    psx_bios_active = backend;
    // The image description is copied by value, while the kernel tables assigned below remain the
    // backend's own memory. The backend must therefore outlive its activation.
    std::memcpy(&psx_bios_image, backend->image, sizeof psx_bios_image);
    psx_bios_kernel_bodies = backend->kernel_bodies;
    psx_bios_kernel_body_count = backend->kernel_body_count;
    psx_bios_kernel_patch_ranges = backend->kernel_patch_ranges;
    psx_bios_kernel_patch_range_count = backend->kernel_patch_range_count;
    psx_dispatch_set_entries(backend->dispatch, backend->dispatch_call);
    // The hook runs last, when the active pointer, image copy, kernel tables and dispatch entries
    // all belong to the new backend.
    if (s_activate_hook) s_activate_hook();
    return 1;
}

int32_t psx_bios_is_entry(CPUState* cpu, uint32_t pc)
{
    // With no active backend, or one that supplies no is_entry function, no address counts as an
    // entry.
    if (!psx_bios_active || !psx_bios_active->is_entry) return 0;
    return psx_bios_active->is_entry(cpu, pc);
}

void psx_bios_module_fill_callbacks(ModuleCallbacks* t)
{
    if (!t) return;
    // Clearing first leaves the reserved word zero.
    std::memset(t, 0, sizeof *t);
    t->size = sizeof *t;
    t->psx_arith_overflow = (const void*)&psx_arith_overflow;
    t->psx_break = (const void*)&psx_break;
    t->psx_unaligned_access = (const void*)&psx_unaligned_access;
    t->psx_rfe_escape_check = (const void*)&psx_rfe_escape_check;
    t->dirty_ram_dispatch = (const void*)&dirty_ram_dispatch;
    t->dirty_ram_is_dirty = (const void*)&dirty_ram_is_dirty;
    t->dirty_ram_text_native_ok = (const void*)&dirty_ram_text_native_ok;
    t->psx_kernel_bless_dispatchable = (const void*)&psx_kernel_bless_dispatchable;
    t->psx_game_address_in_text = (const void*)&psx_game_address_in_text;
    t->fntrace_is_game_started = (const void*)&fntrace_is_game_started;
    t->fntrace_record = (const void*)&fntrace_record;
    t->debug_server_trace_dispatch = (const void*)&no_trace_dispatch;
    t->debug_server_log_probe = (const void*)&no_log_probe;
    t->psx_segment_miss_record_kind = (const void*)&segment_miss_record_kind;
    // From here to mod_guest_functions the slots receive addresses of runtime variables, not their
    // values, so a reader of the slot sees later changes.
    t->bios_hle_hook = &g_psx_bios_hle_hook;
    t->dispatch_depth = &g_psx_dispatch_depth;
    t->dispatch_static_hits = &g_dispatch_static_hits;
    t->debug_current_func_addr = &g_debug_current_func_addr;
    t->bail_flattened = &g_psx_bail_flattened;
    t->ram_mask = &g_psx_ram_mask;
    t->frame_count = &s_frame_count;
    t->mod_guest_functions = &g_psx_mod_guest_functions;
    // This pointer is read out of g_mod_services now, so the service table must already be filled
    // in; a later change there does not reach a table filled earlier.
    t->psx_mod_dispatch_guest_function = (const void*)g_mod_services.psx_mod_dispatch_guest_function;
}

void psx_bios_registry_reset_for_tests(void)
{
    for (auto& b : psx_bios_registry) b = nullptr;
    psx_bios_registry_count = 0;
    psx_bios_active = nullptr;
    psx_dispatch_set_entries(nullptr, nullptr);
    // Lowering the flag makes the next registry call copy the built-in list again. The activation
    // hook, the image copy and the kernel table globals keep their values.
    s_seeded = false;
}

}  // extern "C"
