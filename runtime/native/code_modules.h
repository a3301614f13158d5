/*
 * Defines the binary interface between the runtime and separately built native code, together with
 * the registry that selects which BIOS backend is in use. A module exports functions that report
 * its ABI and code generation hash, take the two callback tables, and return a BiosBackend. A
 * backend is registered first, then found by name or by its bundled flag, and finally activated,
 * which publishes its fields in the psx_bios_* globals and installs its dispatch functions. The
 * tables are read by position, so field order and size are part of the contract, and the
 * assertions at the end guard part of it.
 */
#pragma once
// Native code modules: the registry of BIOS backends, the dispatch entries
// into guest code, the callback tables handed to modules, and acquiring a
// backend for the player's BIOS image (cached or built by the toolkit).
#include <cstddef>
#include <cstdint>

#include "runtime/cpu/guest_dispatch.h"
#include "runtime/native/module_registry.h"

struct CPUState;

extern "C" {

typedef int32_t (*BiosIsEntryFn)(CPUState* cpu, uint32_t pc);

// With 8-byte pointers each 32-bit count is followed by four bytes of padding. That puts
// kernel_patch_ranges at offset 40 and is_entry at 56, for a total of 64 bytes.
struct BiosBackend {
    const BiosImageInfo* image;
    BiosDispatchFn dispatch;
    BiosDispatchCallFn dispatch_call;
    const void* kernel_bodies;
    uint32_t kernel_body_count;
    const void* kernel_patch_ranges;
    uint32_t kernel_patch_range_count;
    BiosIsEntryFn is_entry;
};

// The runtime services a module receives at init; valid only during the call.
struct ModuleCallbacks {
    // Set to sizeof(ModuleCallbacks), which is 192, when the table is filled.
    uint32_t size;
    // Fills the gap up to the first pointer at offset 8 and is written as zero.
    uint32_t reserved;
    const void* psx_arith_overflow;
    const void* psx_break;
    const void* psx_unaligned_access;
    const void* psx_rfe_escape_check;
    const void* dirty_ram_dispatch;
    const void* dirty_ram_is_dirty;
    const void* dirty_ram_text_native_ok;
    const void* psx_kernel_bless_dispatchable;
    const void* psx_game_address_in_text;
    const void* fntrace_is_game_started;
    const void* fntrace_record;
    const void* debug_server_trace_dispatch;
    const void* debug_server_log_probe;
    const void* psx_segment_miss_record_kind;
    // The slots from this one through mod_guest_functions point at runtime variables and must be
    // read through. The ones before them and the last slot hold function addresses.
    const void* bios_hle_hook;
    const void* dispatch_depth;
    const void* dispatch_static_hits;
    const void* debug_current_func_addr;
    const void* bail_flattened;
    const void* ram_mask;
    const void* frame_count;
    const void* mod_guest_functions;
    const void* psx_mod_dispatch_guest_function;
};

// The overlay interface table (version 37) every overlay library and code
// module receives: 59 entry points in a fixed order, no size word.
struct OverlayCallbacks {
    // A slot is known only by its position: gte_execute is the fifth pointer and so lies at offset
    // 32. Inserting, removing or swapping a field makes code built against this layout call the
    // wrong function.
    const void* overlay_dispatch_call_probed;
    const void* overlay_ci_wrapper;
    const void* overlay_ci_at_wrapper;
    const void* overlay_cpu_charge;
    const void* gte_execute;
    const void* psx_syscall;
    const void* psx_unknown_dispatch;
    // Keeps the eighth position occupied, so that psx_restore_state_escape stays at offset 64.
    const void* unused_slot8;
    const void* psx_restore_state_escape;
    const void* call_bail;
    const void* bail_first;
    const void* bail_resolved;
    const void* psx_ws_backdrop_x;
    const void* psx_ws_x_margin;
    const void* psx_ws_sprite_tag;
    const void* psx_ws_backdrop_value;
    const void* psx_native_bad_entry;
    const void* psx_cyc_load_word_slow;
    const void* psx_cyc_load_half_slow;
    const void* psx_cyc_load_byte;
    const void* psx_cyc_lwc2_read;
    const void* psx_icache_fetch_fn;
    const void* psx_muldiv_set;
    const void* psx_muldiv_stall;
    const void* psx_mult_latency_s;
    const void* psx_mult_latency_u;
    const void* psx_gte_stall;
    const void* psx_gte_read;
    const void* psx_slice_block_impl;
    const void* gte_read_data;
    const void* gte_read_ctrl;
    const void* gte_write_data;
    const void* gte_write_ctrl;
    const void* psx_rfe_mark_escape;
    const void* psx_ws_player_x_bound;
    const void* gte_precision_store_word;
    const void* psx_ws_depth_bound;
    const void* psx_ws_plane_nx;
    const void* psx_ws_xclip_bound;
    const void* psx_ws_cull_keep_result;
    const void* psx_ws_aspect_cone_result;
    const void* psx_ws_angle_widen;
    const void* psx_game_text_native_ok;
    const void* pgxp_hooks_table;
    const void* psx_ws_screen_x_bound;
    const void* psx_mod_function_entry;
    const void* debug_last_store_pc;
    const void* psx_ws_masked_reject;
    const void* psx_ws_nclip_branch;
    const void* psx_ws_cull_scale;
    const void* gte_nclip_exact_sign;
    const void* psx_mod_instruction;
    const void* psx_mod_memory_address;
    const void* psx_mod_immediate_select;
    const void* psx_mod_try_function_replacement;
    const void* psx_cpu_step_boundary_enabled;
    const void* psx_cpu_step_boundary_fn;
    const void* psx_game_break;
    const void* source_gpu_runtime_latch_bltz;
};

constexpr uint32_t PSX_BIOS_MODULE_ABI = 2;
constexpr uint32_t PSX_BIOS_MODULE_CODEGEN_HASH = 0x976CEF21u;
constexpr uint32_t PSX_OVERLAY_ABI = 37;
// Once this many backends are held, psx_bios_register refuses a new one with 0. The same number
// bounds the walk over the built-in list.
constexpr int PSX_BIOS_REGISTRY_MAX = 8;

// Module exports, looked up by name.
typedef uint32_t (*PsxBiosModuleAbiFn)(void);
typedef uint32_t (*PsxBiosModuleCodegenHashFn)(void);
// The module table does not outlive this call, so a module has to copy the entries it wants to
// keep.
typedef int32_t (*PsxBiosModuleInitFn)(const OverlayCallbacks* overlay, const ModuleCallbacks* module);
typedef const BiosBackend* (*PsxBiosModuleBackendFn)(void);

// Entries 0 to psx_bios_registry_count - 1 are filled in registration order, and the slots after
// them are null.
extern const BiosBackend* psx_bios_registry[PSX_BIOS_REGISTRY_MAX];
extern int32_t psx_bios_registry_count;
// Backends linked into the executable (null-terminated; empty in the setup host).
extern const BiosBackend* const* psx_bios_builtin_registry;
// Null until the first successful psx_bios_activate, and null again after the test reset.
extern const BiosBackend* psx_bios_active;
// These four globals mirror the active backend's kernel fields. Activation writes them together,
// so each table is to be read only with the count that follows it.
extern const void* psx_bios_kernel_bodies;
extern uint32_t psx_bios_kernel_body_count;
extern const void* psx_bios_kernel_patch_ranges;
extern uint32_t psx_bios_kernel_patch_range_count;

extern uint32_t g_psx_bail_flattened;
extern void* g_psx_bios_hle_hook;

struct PsxKnownBiosImage {
    const char* id;
    const char* label;
    uint32_t crc32;
    uint32_t size;
};
extern const PsxKnownBiosImage psx_known_bios_images[4];

// Returns 1 when the backend is in the registry afterwards, whether it was added now or before.
// Returns 0 for a null backend, a null image or a full registry.
int32_t psx_bios_register(const BiosBackend* backend);
int32_t psx_bios_registry_seeded_count(void);
void psx_bios_registry_ctor(void);
// Returns the registered object itself, not a copy, or null when no image_id matches.
const BiosBackend* psx_bios_find(const char* name);
const BiosBackend* psx_bios_bundled(void);
// Returns 1 as soon as one registered backend is not marked as bundled, and 0 for an empty
// registry.
int32_t psx_bios_has_selectable(void);
int32_t psx_bios_activate(const BiosBackend* backend);
// Called after every activation (the BIOS high-level emulation resets its plan).
void psx_bios_set_activate_hook(void (*hook)(void));
int32_t psx_bios_is_entry(CPUState* cpu, uint32_t pc);

typedef void (*PsxBiosProgressFn)(void* ctx, const char* text, float fraction);
void psx_bios_module_set_progress(PsxBiosProgressFn fn, void* ctx);
const char* psx_bios_module_last_message(void);
const char* psx_bios_module_known_id(uint32_t crc, uint32_t size);
int32_t psx_bios_module_cache_path(const char* root, const char* id, uint32_t crc, char* buffer, size_t size);
void psx_bios_module_fill_callbacks(ModuleCallbacks* table);
// The toolchain that builds BIOS modules lies in root (the program's folder).
int32_t psx_bios_module_toolchain_present(const char* root);
int32_t psx_bios_module_supported(const char* root);
int32_t psx_bios_module_is_cached(const char* bios_path, const char* root);
const BiosBackend* psx_bios_module_load(const char* path, char* error, size_t error_size);
const BiosBackend* psx_bios_module_acquire(const char* bios_path, const char* root, int32_t allow_build,
                                           char* error, size_t error_size);

// Test seam: forget every registration (the registry otherwise only grows).
void psx_bios_registry_reset_for_tests(void);

}  // extern "C"

static_assert(sizeof(BiosBackend) == 64);
static_assert(offsetof(BiosBackend, is_entry) == 56);
// Two 32-bit words and 23 pointers give 8 + 23 * 8 = 192 bytes. The two offsets checked below pin
// the first variable slot and the last function slot.
static_assert(sizeof(ModuleCallbacks) == 192);
static_assert(offsetof(ModuleCallbacks, bios_hle_hook) == 120);
static_assert(offsetof(ModuleCallbacks, psx_mod_dispatch_guest_function) == 184);
// This catches an added or dropped slot, but two swapped slots would still pass.
static_assert(sizeof(OverlayCallbacks) == 59 * sizeof(void*));
