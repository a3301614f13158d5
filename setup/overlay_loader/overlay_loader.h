#pragma once
// The native overlay loader: the per-game cache tree of overlay libraries and
// their ".ranges" manifests, loading libraries and registering their guest
// functions as candidates, dispatching guest PCs to a candidate once its
// ranges are proven to match RAM, lazy loading on demand, and the controls
// and counters around all of it. Everything but overlay_loader_init runs on
// the emulation thread.
#include <cstddef>
#include <cstdint>

struct CPUState;
struct OverlayCallbacks;

namespace overlay {
// This runtime's identity: libraries built for another never load.
constexpr uint32_t ABI = 37;
constexpr int CODEGEN_VERSION = 19;
constexpr uint32_t CODEGEN_HASH = 0x976CEF21u;
constexpr uint32_t FLAVOR = 0;
constexpr const char* ARCH = "macos-x64";

constexpr int MAX_RANGES = 16;
constexpr uint32_t SEG_KUSEG = 0x00000000u;
constexpr uint32_t SEG_KSEG0 = 0x80000000u;
constexpr uint32_t SEG_KSEG1 = 0xA0000000u;
constexpr uint32_t SEG_MASK = 0xE0000000u;
constexpr uint32_t PHYS_MASK = 0x1FFFFFFFu;
constexpr uint32_t RAM_WINDOW = 0x800000u;  // the 8 MiB physical RAM window
constexpr uint32_t KERNEL_END = 0x10000u;

// Compiler tiers (folder names and their rank).
constexpr uint8_t TIER_GCC = 2;
constexpr uint8_t TIER_TCC = 1;
// overlay_backend_resolve's answers.
constexpr int BACKEND_GCC = 1;
constexpr int BACKEND_AUTO = 2;
constexpr int BACKEND_TCC = 3;
constexpr int BACKEND_AUTO_NO_GCC = 4;

// Capacity of the tables.
constexpr int CACHE_IDX_CAP = 4096;
constexpr int CAND_CAP = 32768;
constexpr int MAX_LOADED_DLLS = 4096;
constexpr int MAX_OWNERS = 4096;
constexpr int MAX_PAIRS = 4096;
constexpr int RANGE_LINK_CAP = 262144;
constexpr int LAZY_MAN_CAP = 65536;
constexpr int LAZY_LINK_CAP = 524288;
constexpr int NATIVE_BLOCK_CAP = 64;
constexpr int ACTIVE_STACK_DEPTH = 64;

// Dispatch miss reasons (index into the miss counters).
enum MissReason : int {
    MISS_LAZY_CACHED = 0,
    MISS_NONE_IN_WINDOW = 1,
    MISS_STALE_IN_WINDOW = 2,
    MISS_NONE = 3,
    MISS_DEVICE_TOUCH = 4,
    MISS_NATIVE_OFF = 5,
    MISS_IN_EXCEPTION = 6,
    MISS_BAD_ENTRY = 8,
    MISS_BACKED_OFF = 9,
    MISS_LOAD_LIMIT = 10,
    MISS_REASONS = 11,
};
}  // namespace overlay

extern "C" {

// One F record of a manifest with its R lines, addresses as written.
struct OverlayManifestRecord {
    uint32_t entry;
    uint32_t crc;
    int32_t present;
    uint32_t starts[overlay::MAX_RANGES];
    uint32_t lengths[overlay::MAX_RANGES];
    int32_t range_count;
};

struct OverlayCacheFile {
    char name[32];
    char path[768];
    uint32_t region;
    uint32_t content;
    int64_t mtime;
};
typedef int (*OverlayCacheScanFn)(const OverlayCacheFile* file, void* data);

// Cache tree and manifests.
int psx_overlay_cache_name_parse(const char* name, uint32_t* region, uint32_t* content);
// Returns a malloc'ed record array (the caller frees it) or null.
OverlayManifestRecord* parse_manifest(const char* path, int* count, uint64_t* pair_id, int* has_pair,
                                      int* provenance, uint32_t* segment);
int man_structurally_valid(const OverlayManifestRecord* record);
uint32_t cache_seg_from_path(const char* path);
int cache_path_is_bios_resident(const char* path);
const char* overlay_backend_name(int code);
int overlay_backend_resolve(const char* configured, int gcc_available);
int overlay_backend_active(void);
// The tag folder of a tier: <root>/<game>/<tier>/macos-x64/cg.._gc.._f0.
int overlay_cache_tag_dir(const char* root, const char* game_id, const char* tier, uint32_t config_hash,
                          char* out, size_t size);

// Platform layer.
int psx_overlay_posix_scan_cache_dir(const char* dir, OverlayCacheScanFn fn, void* data);
int psx_overlay_posix_find_other_cache_tag(const char* dir, const char* own_tag, char* out, size_t size);
void* psx_overlay_posix_library_open(const char* path, char* error, size_t size);
void* psx_overlay_posix_library_symbol(void* handle, const char* name);
void* psx_overlay_posix_library_entry(void* handle, uint32_t guest_address);
int psx_overlay_posix_library_close(void* handle);
int overlay_path_canonicalize(const char* path, char* out, size_t size);

// Loading.
void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash);
OverlayCallbacks* overlay_loader_callbacks(void);
int load_one_dll(const char* path, void* handle);
void overlay_loader_rescan(void);
int overlay_loads_allowed(void);
struct OverlayPublished;
OverlayPublished* overlay_loader_prepare_published(const char* path);
int overlay_loader_commit_published(OverlayPublished* record);
void overlay_loader_discard_prepared(OverlayPublished* record);

// Dispatch and the callbacks native code makes.
int32_t overlay_loader_dispatch(CPUState* cpu, uint32_t pc);
int32_t overlay_loader_call_native(CPUState* cpu, uint32_t pc);
int32_t overlay_loader_is_candidate(uint32_t pc);
int overlay_loader_active_write_check(uint32_t address, uint32_t size);
void overlay_loader_note_code_write(void);
void overlay_loader_resync_validation_after_restore(void);
uint32_t overlay_loader_native_inprogress(void);
void overlay_loader_native_nesting(int32_t* depth, uint32_t* address);
void overlay_loader_set_native_nesting(int32_t depth, uint32_t address);
int32_t overlay_dispatch_call_probed(CPUState* cpu, uint32_t target, uint32_t return_address);
void overlay_ci_wrapper(CPUState* cpu);
void overlay_ci_at_wrapper(CPUState* cpu, uint32_t resume_pc);
void overlay_cpu_charge(uint32_t cycles);
void psx_native_bad_entry(void* unused, int32_t owner, uint32_t pc);
void overlay_loader_shadow_escape_fixup(uint64_t epoch);
void overlay_loader_shadow_scheduler_escape_fixup(void);

// Depth of deferred call units (native code opens them).
extern uint32_t g_call_unit_depth;
// Continuation mode: native code modules may set it; nothing else writes it.
extern uint32_t g_psx_cps_mode;

// Lazy loading.
int overlay_loader_has_cached_crc(uint32_t region, uint32_t content);
void overlay_loader_clear_lazy_miss(void);

// Controls and diagnostics.
const char* overlay_loader_last_msg(void);
const char* overlay_loader_stale_cache_msg(void);
uint32_t overlay_loader_abi_tag(void);
int overlay_loader_codegen_ver(void);
uint32_t overlay_loader_codegen_hash(void);
const char* overlay_loader_arch_abi(void);
int overlay_loader_active(void);
void overlay_loader_set_native_exec(int32_t on);
int32_t overlay_loader_native_exec(void);
void overlay_loader_set_load_freeze(int32_t frozen);
int overlay_loader_native_block_add(uint32_t pc);
int32_t overlay_loader_registered_count(void);
int overlay_loader_cache_count(void);
int overlay_loader_loaded_count(void);

struct OverlayLoaderStats {
    uint64_t native_calls;
    uint64_t disp_native;
    uint64_t miss[2][overlay::MISS_REASONS];  // outside, inside the kernel window
    uint64_t segment_native;
    uint64_t segment_alias_interp;
    uint64_t gen_fastpath;
    uint64_t rehashes;
    uint64_t revalidations;
    uint64_t invalidations;
    uint64_t stale_blocked;
    uint64_t selfmod;
    uint64_t would_run_native;
    uint64_t native_block_hits;
    uint64_t cand_overflow;
    uint64_t pair_aliases;
    uint64_t abi_rejected;
    int32_t valid_count;
    int32_t candidates;
    int32_t libraries;
};
void overlay_loader_get_stats(OverlayLoaderStats* out);
// Forgets everything the loader knows (the process normally keeps it for life).
void overlay_loader_reset_for_tests(void);

// Connects the loader to the machine core's setup-services seam.
void overlay_loader_install_services(void);

}  // extern "C"
