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
constexpr int NATIVE_RING = 16384;
constexpr int HOT_SLOTS = 256;
constexpr int FP_LOG_CAP = 65536;
constexpr int SHADOW_RECORD_CAP = 512;
constexpr int SHADOW_RECORDS_PER_ENTRY = 16;
constexpr uint32_t CLEAN_COMPARISONS = 32;

// Interpreter-tier holders.
constexpr uint32_t HOLDER_REPLAY = 0;
constexpr uint32_t HOLDER_NETPLAY = 1;
// Tier witness violation bits.
constexpr uint32_t VIOLATION_NATIVE_ON = 1;
constexpr uint32_t VIOLATION_CANDIDATES = 2;
constexpr uint32_t VIOLATION_LIBRARIES = 4;
constexpr uint32_t VIOLATION_NATIVE_CALLS = 8;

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

// A library is loaded only when its folders up to the cache root are the
// player's and private (0700), the cache root's own folders are trusted, the
// file is the player's and not writable by others, and its SHA-256 equals the
// digest line ("# lumivane sha256 <hex>") the runtime added to its ".ranges"
// after compiling it. 1 when it may be loaded; 0 with the reason in `why`.
int overlay_cache_library_vetted(const char* cache_root, const char* path, char* why, size_t size);
// Makes a freshly compiled library loadable: its folders up to the cache root
// become private and its digest line is added to its ".ranges". 1 on success.
int overlay_cache_seal_library(const char* cache_root, const char* path);
// Seals every library of this game's tag folders written at or after `since`
// (seconds) that has no digest line yet; the number sealed.
int overlay_loader_seal_new_libraries(int64_t since);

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

// What a held interpreter tier saw; counters saturate and set overflow.
struct OverlayTierWitness {
    uint32_t holders_replay, holders_netplay;
    uint32_t native_exec, load_frozen, candidates, dlls;
    uint64_t native_entries;
    uint64_t intervals;
    uint64_t admission_checks, blocked_admissions;
    uint64_t dispatch_checks, blocked_dispatches;
    uint64_t blocked_flag_changes;
    uint64_t begin_frame, begin_cycle;
    uint64_t end_frame, end_cycle;
    uint64_t begin_native_entries, end_native_entries;
    uint32_t begin_candidates, end_candidates, begin_dlls, end_dlls;
    uint64_t first_violation_frame, first_violation_cycle;
    uint32_t first_violation_pc;
    uint32_t violations;
    uint32_t overflow;
};

// Tier holds: replays (holder 0) and netplay (holder 1) keep overlays interpreted.
int overlay_loader_tier_hold(uint32_t holder);
void overlay_loader_tier_release(uint32_t holder);
void overlay_loader_tier_witness(OverlayTierWitness* out);
int overlay_loader_tier_witness_json(char* buffer, size_t size);
int overlay_loader_tier_held(void);

// Controls and diagnostics.
const char* overlay_loader_last_msg(void);
const char* overlay_loader_stale_cache_msg(void);
uint32_t overlay_loader_abi_tag(void);
int overlay_loader_codegen_ver(void);
uint32_t overlay_loader_codegen_hash(void);
const char* overlay_loader_arch_abi(void);
int overlay_loader_active(void);
int32_t overlay_loader_set_native_exec(int32_t on);
int32_t overlay_loader_native_exec(void);
int32_t overlay_loader_get_native_exec(void);
int32_t overlay_loader_set_load_freeze(int32_t frozen);
int32_t overlay_loader_load_frozen(void);
int overlay_loader_native_block_add(uint32_t pc);
void overlay_loader_native_block_clear(void);
int overlay_loader_native_block_list(uint32_t* out, int capacity);
uint64_t overlay_loader_native_block_hits(void);
void overlay_loader_cps_probe_set(uint32_t pc);
void overlay_loader_cps_probe_get(uint32_t* pc, uint64_t* count, uint32_t* found, int32_t* candidate,
                                  int32_t* range_count, int32_t* matched, int32_t* outcome, int32_t* in_range);
void overlay_loader_set_irq_suppress(int32_t on, uint32_t rate_limit);
void overlay_loader_get_irq_suppress(int32_t* on, uint32_t* rate_limit, uint64_t* suppressed);
void overlay_loader_set_diff_mode(int32_t on);
void overlay_loader_set_diff_addr(uint32_t address);
uint32_t overlay_loader_call_unit_depth(void);
int overlay_unit_defer_enabled(void);

// Diagnostic getters (each output may be null).
uint32_t overlay_loader_get_inprogress(void);
void overlay_loader_bad_entry_stats(int32_t* owner, uint32_t* pc, uint64_t* reports);
void overlay_loader_get_kernel_window_dispatch(uint64_t* native, uint64_t* misses);
void overlay_loader_get_miss_reasons(uint64_t* outside, uint64_t* inside);
void overlay_loader_get_counters(uint64_t* loaded, uint64_t* invalidations, uint64_t* zero, uint64_t* native,
                                 uint64_t* misses, uint64_t* stale_blocked, uint32_t* store_pc,
                                 uint32_t* store_address, uint32_t* store_size, uint64_t* loaded_again,
                                 uint64_t* revalidations);
// Asked before each load: while it answers non-zero (a netplay rollback) no library loads.
void overlay_loader_set_resimulating_probe(int (*probe)(void));
void overlay_loader_get_load_timing(uint64_t* a, uint64_t* b, uint64_t* c);
void overlay_loader_take_hot_native(uint32_t* pc, uint32_t* count);
void overlay_loader_get_reload_debug(int32_t* valid, uint64_t* selfmod, int32_t* candidates, int32_t* libraries,
                                     uint32_t* last_crc, uint64_t* rehashes, uint64_t* rehash_misses,
                                     uint32_t* last_crc_again);
void overlay_loader_get_rehash_counts(uint64_t* rehashes, uint64_t* misses);
void overlay_loader_get_modified_text(uint64_t* loads, uint64_t* taken_out, uint64_t* backed_off, uint32_t* limit);
void overlay_loader_get_modified_text_loads(uint64_t* zero, uint64_t* bound, uint32_t* limit);
void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* captured_entry);
void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppressed, uint64_t* none, uint64_t* sr,
                                     uint64_t* delivery, uint64_t* entered);
int overlay_loader_get_status(int32_t* active, int32_t* valid, int32_t* checked_count, char* root, size_t root_size,
                              char* game, size_t game_size, uint32_t* checked, int max_checked, int32_t* listed,
                              uint32_t* last_crc, int32_t* file_found);
uint64_t overlay_loader_gen_fastpath(void);
int32_t overlay_loader_range_link_count(void);
int32_t overlay_loader_range_index_overflow(void);
int32_t overlay_loader_lazy_manifest_count(void);
int32_t overlay_loader_lazy_manifest_overflow(void);
uint64_t overlay_loader_candidate_overflow(void);
uint64_t overlay_loader_pair_aliases(void);
uint64_t overlay_loader_segment_alias_interp(void);
uint64_t overlay_loader_segment_native(void);
uint64_t overlay_loader_abi_rejected(void);
uint32_t psx_overlay_resident_crc_at(uint32_t address, uint32_t* out);
int overlay_loader_check_cache(void);
int psx_overlay_shadow_diff_active(void);
int32_t overlay_loader_shadow_native_thread_switch_bail(void);

// JSON dumps into a caller buffer; each returns the length written.
int overlay_loader_dump_native_ring(char* buffer, size_t size);
int overlay_loader_dump_candidates(char* buffer, size_t size);
int overlay_loader_dump_candidates_at(uint32_t pc, char* buffer, size_t size);
int overlay_loader_dump_lazy_at(uint32_t pc, char* buffer, size_t size);
int overlay_loader_dump_shadow(char* buffer, size_t size);
int overlay_loader_dump_shadow_detail(char* buffer, size_t size);

// Function-pointer log (PSX_OVERLAY_FP_LOG).
struct OverlayRegsSnapshot;
int32_t overlay_fp_enabled(void);
void overlay_regs_snap(OverlayRegsSnapshot* snap, const CPUState* cpu);
uint32_t overlay_regs_crc(const CPUState* cpu);
uint32_t overlay_fp_log(uint32_t pc, const OverlayRegsSnapshot* before, const CPUState* cpu, int32_t native);
int overlay_loader_write_fp_file(const char* path);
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
