#pragma once
// The loader's state, shared by its cache, loading, dispatch, lazy-loading and
// control files. One instance for the process; nothing here is allocated on
// the dispatch path.
#include <cstdarg>
#include <cstdint>

#include "setup/overlay_loader/overlay_loader.h"

namespace overlay::detail {

typedef void (*NativeFn)(CPUState* cpu);
typedef void (*FlushFn)(void);

// Candidate states.
constexpr int32_t VALID = 0;
constexpr int32_t STALE = 1;
constexpr int32_t BLACKLISTED = 2;

struct CacheEntry {
    uint32_t region;
    uint32_t content;
    uint32_t segment;
    int64_t mtime;
    int32_t functions;
    int32_t indexed;
    uint8_t tier;
    uint8_t manifest_ok;
    uint8_t load_failed;
    int32_t bios_resident;
    int32_t suppressed;
    int32_t loaded_stamp;
    int32_t loaded_result;
    char path[768];
};

struct Candidate {
    uint32_t entry;  // 29-bit physical
    uint32_t segment;
    NativeFn native;
    uint32_t starts[MAX_RANGES];
    uint32_t lengths[MAX_RANGES];
    int32_t range_count;
    uint32_t crc;
    uint32_t validated_gen;
    int32_t state;
    int32_t owner;
    uint8_t tier;
    int32_t next;
    uint32_t diff_passes;
    uint32_t device_touch;
};

struct LazyManifest {
    int32_t cache_index;
    OverlayManifestRecord record;
    uint32_t validated_gen;
    uint8_t state;  // 0xFF untested, 0 matches RAM, 1 differs
    int32_t next_same_entry;
    int32_t next_in_library;
};

struct Link {
    int32_t item;
    int32_t next;
};

struct LoadedPair {
    uint64_t pair_id;
    OverlayManifestRecord* records;
    int32_t count;
    uint8_t tier;
    int32_t provenance;
};

constexpr int ENTRY_SLOTS = 65536;
constexpr int RANGE_CACHE = 16384;
constexpr int LAZY_MISS_CACHE = 16384;
constexpr int EXACT_BITMAP_WORDS = RAM_WINDOW / 4 / 32;
constexpr int PAGES = RAM_WINDOW / 4096;

// Interrupt-check skip counters (ci_skip), in the order the diagnostics report them.
enum CiSkip : int { CI_UNIT = 0, CI_SUPP = 1, CI_NONE = 2, CI_SR = 3, CI_DELIV = 4, CI_ENTER = 5, CI_COUNTERS = 6 };

// Allocated zeroed (most of it is large tables); the members with an
// initializer are the ones whose power-on value is not zero.
struct LoaderState {
    bool active = false;
    char cache_dir[512] = {};
    char game_id[64] = {};
    uint32_t config_hash = 0;
    char canonical_root[1024] = {};
    bool root_canonical = false;

    char last_msg[1024] = {};
    char stale_cache_msg[256] = {};

    // Cache index.
    CacheEntry cache_idx[CACHE_IDX_CAP];
    int cache_idx_count = 0;
    int backend_active = 0;

    // Candidates and their indexes.
    Candidate cand[CAND_CAP];
    int cand_n = 0;
    struct Slot {
        uint32_t entry;  // physical + 1 (0 = empty)
        int32_t first;
    } idx[ENTRY_SLOTS];
    uint32_t exact_entry_bitmap[EXACT_BITMAP_WORDS];
    int32_t range_page_head[PAGES], range_page_tail[PAGES];
    Link range_links[RANGE_LINK_CAP];
    int range_link_n = 0;
    bool range_index_overflow = false;
    uint32_t range_generation = 1;
    struct RangeCacheEntry {
        uint32_t key;
        uint32_t generation;
        int32_t cand;
    } range_cache[RANGE_CACHE];

    // Libraries.
    char loaded_paths[MAX_LOADED_DLLS][768];
    int nloaded_paths = 0;
    int ndlls = 0;
    FlushFn dll_flush[MAX_OWNERS];
    LoadedPair loaded_pairs[MAX_PAIRS];
    int loaded_pair_n = 0;

    // Lazy manifests.
    LazyManifest lazy_man[LAZY_MAN_CAP];
    int lazy_man_n = 0;
    bool lazy_man_overflow = false;
    int32_t lazy_entry_head[ENTRY_SLOTS];
    int32_t lazy_bundle_head[CACHE_IDX_CAP];
    int32_t lazy_page_head[PAGES];
    Link lazy_links[LAZY_LINK_CAP];
    int lazy_link_n = 0;
    uint32_t checked[256];
    int nchecked = 0;
    int last_file_found = 0;
    uint8_t modtext_takeouts[PAGES];
    uint8_t modtext_page_loads[PAGES];
    int modtext_load_limit = 8;
    uint64_t modtext_loads = 0, modtext_taken_out = 0, modtext_backed_off = 0, modtext_load_bound = 0;

    // Dispatch.
    struct MissEntry {
        uint32_t pc, dirty_gen, watched_gen, loader_gen;
    } lazy_miss[LAZY_MISS_CACHE];
    uint32_t lazy_watched_code_gen = 1;
    uint32_t lazy_loader_gen = 1;
    uint32_t native_inprogress = 0;
    int32_t active_depth = 0;
    int32_t active_stack[ACTIVE_STACK_DEPTH];
    int32_t bad_entry_flag = 0;
    int32_t bad_entry_owner = 0;
    uint32_t bad_entry_pc = 0;
    uint64_t bad_entry_reports = 0;
    uint32_t last_crc = 0;

    // Controls.
    int32_t native_exec = 1;
    int32_t load_freeze = 0;
    uint32_t native_block[NATIVE_BLOCK_CAP];
    int native_block_n = 0;
    int32_t suppress_irq = 0;
    uint32_t irq_ratelimit = 0;
    uint64_t irq_ratelimit_count = 0;
    uint32_t irq_budget_cycles = 0;
    int64_t irq_last_check_cycle = -1;
    int32_t irq_suppress_cdrom_only = 0;
    int32_t irq_defer_cdrom = 0;
    int32_t irq_post_pump = 0;
    int32_t unit_irq_defer = 0;

    // Interrupt-check skips from native code, by the gate that stopped them.
    uint64_t irq_suppressed = 0;
    uint64_t ci_skip[CI_COUNTERS];

    // Native calls: the ring of recent calls and the optional hot table.
    struct RingRecord {
        uint32_t addr, crc;
        uint64_t frame, seq;
        uint32_t returned;
    } nring[NATIVE_RING];
    uint32_t nring_pos = 0;
    uint64_t nring_seq = 0;
    bool hot_enabled = false;
    struct HotEntry {
        uint32_t entry, count;
    } hot[HOT_SLOTS];
    uint64_t disp_native_kernel = 0;
    uint64_t rehash_misses = 0;
    uint32_t last_store_pc = 0, last_store_addr = 0, last_store_size = 0;

    // Continuation-mode probe.
    struct CpsProbe {
        uint32_t pc;
        uint64_t count;
        uint32_t found;
        int32_t cand, range_count, matched, outcome, in_range;
    } probe = {0, 0, 0, -2, -1, -1, -1, 0};
    bool probe_armed = false;

    // Interpreter-tier holds.
    uint32_t holders[2] = {};
    int32_t tier_saved_native_exec = 1;
    OverlayTierWitness witness;

    // Shadow comparison.
    int32_t diff_mode = 0;
    uint32_t diff_addr = 0;
    bool in_shadow = false;
    int32_t shadow_cand = -1;
    uint64_t shadow_epoch = 0;
    int32_t shadow_saved_native_exec = 1, shadow_saved_suppress = 0;
    uint32_t shadow_saved_mmio_watch = 0, shadow_saved_call_bail = 0, shadow_saved_func = 0;
    int32_t shadow_saved_phase = 0;
    uint64_t shadow_saved_irq_suppressed = 0, shadow_saved_ratelimit_count = 0;
    bool shadow_scheduler_bail = false;
    uint64_t shadow_calls = 0, shadow_divs = 0, shadow_skipped_dev = 0, diffgate_interp = 0;
    uint64_t shadow_escapes = 0, shadow_escapes_native = 0;
    struct ShadowDetail {
        bool captured;
        uint32_t addr;
        uint32_t native_gpr[32], interp_gpr[32];
        uint32_t native_hi, interp_hi, native_lo, interp_lo;
    } detail;
    struct ShadowRecord {
        uint64_t seq;
        uint32_t addr;
        int32_t kind, index;
        uint64_t cycle_native, cycle_interp;
        uint32_t trace_ops, replay_ops, trace_kind, trace_pc, trace_addr, trace_expected, trace_actual;
        int32_t reg;
        uint32_t reg_native, reg_interp;
        int32_t hi, lo;
        int64_t ram_off;
        uint32_t ram_native, ram_interp;
    } sdiv[SHADOW_RECORD_CAP];
    int sdiv_n = 0;

    OverlayLoaderStats stats;
};

extern LoaderState* g;

// Formats into the last-message buffer; returns it.
const char* record(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
// Keeps the first incompatible-library message for the rest of the process.
void note_stale(const char* msg);

// Range validation shared by candidates and lazy manifests.
bool range_crc(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t* crc);
uint32_t pagegen_sum(const uint32_t* starts, const uint32_t* lengths, int count);
bool ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count);

// Indexes.
int32_t entry_index_first(uint32_t phys);
void exact_bit_set(uint32_t phys);
bool path_is_loaded(const char* path);
int cache_index_of(const char* path);
void scan_cache_dir(void);
void rebuild_lazy_manifests(void);
void bump_loader_gen(void);

// Lazy loading, used by the dispatcher.
bool lazy_load_window_contains(uint32_t pc);
bool lazy_manifest_exists(uint32_t pc);
int try_load_region(uint32_t segment, uint32_t phys);
void modtext_note_taken_out(const Candidate& c);
bool clean_text_page(uint32_t phys);

// Controls read by the dispatcher.
bool native_blocked(uint32_t phys);
void read_environment_controls(void);

// Tier holds: whether one is active, and the witness bookkeeping of a refused
// load, dispatch or switch (pc 0 when not seen at a dispatch).
bool tier_hold_active(void);
void tier_note(uint32_t pc);
void tier_count_admission(bool blocked);
void tier_count_dispatch(bool blocked);

// Shadow comparison, entered from the dispatcher.
bool shadow_applies(const Candidate& c, uint32_t phys);
int shadow_compare(CPUState* cpu, int ci, uint32_t pc);
void shadow_cleanup_after_escape(void);
// Runs a candidate exactly as a native call does (flush, phase, function).
void call_candidate(CPUState* cpu, Candidate& c);

// Lazy-load bookkeeping the dumps read.
uint32_t recover_region_of(uint32_t phys);
bool lazy_manifest_live(const LazyManifest& m, uint32_t* live);
bool lazy_manifest_loaded(const LazyManifest& m);
int32_t lazy_bucket_head(uint32_t pc);

}  // namespace overlay::detail
