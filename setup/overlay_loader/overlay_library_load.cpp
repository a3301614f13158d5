// Loading native overlay libraries: start-up, the callback table every library
// receives, the checks one library must pass, registering its functions as
// candidates with their indexes, and the range validation each candidate must
// pass before it may run.
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/hash.h"
#include "runtime/bus/memory.h"
#include "runtime/bus/mips_isa.h"
#include "runtime/bus/mod_services.h"
#include "runtime/cpu/cpu_traps.h"
#include "runtime/cpu/icache.h"
#include "runtime/cpu/immediate_sites.h"
#include "runtime/cpu/interpreter_calls.h"
#include "runtime/cpu/interrupt_delivery.h"
#include "runtime/gpu/widescreen.h"
#include "runtime/gte/gte.h"
#include "runtime/gte/gte_precision.h"
#include "runtime/gte/pgxp_shadow.h"
#include "runtime/hw/cpu_stall_timing.h"
#include "runtime/hw/load_timing.h"
#include "runtime/native/code_modules.h"
#include "runtime/cpu/data_shards.h"
#include "runtime/cpu/precise_exec.h"
#include "runtime/native/fntrace.h"
#include "runtime/native/overlay_watch.h"
#include "setup/overlay_loader/overlay_loader_state.h"
#include "platform/host_span.h"
#include "runtime/savestate/source_gpu_runtime.h"

using namespace overlay;
using namespace overlay::detail;

namespace {

// Mod hooks reach the mod runtime through the machine core's mod services.
// The sprite tagger reads the packet address from a0 of the calling context.
void ws_sprite_tag(CPUState* cpu) { psx_ws_sprite_tag(cpu->gpr[4], cpu->read_word ? cpu->read_word : psx_read_word); }

// The four mod wrappers read their pointer from g_mod_services on each call, so the address a
// library is given stays the same even if a service is assigned after the table was filled.
int32_t mod_function_entry(CPUState* cpu, uint32_t pc) { return g_mod_services.psx_mod_function_entry(cpu, pc); }
void mod_instruction(CPUState* cpu, uint32_t pc, uint32_t word) { g_mod_services.psx_mod_instruction(cpu, pc, word); }
uint32_t mod_memory_address(CPUState* cpu, uint32_t pc, uint32_t word, uint32_t addr)
{
    return g_mod_services.psx_mod_memory_address(cpu, pc, word, addr);
}
int32_t mod_try_function_replacement(CPUState* cpu, uint32_t pc)
{
    return g_mod_services.psx_mod_try_function_replacement(cpu, pc);
}

// One static table is shared by all libraries. load_one_dll passes its address to overlay_init,
// and static storage keeps that pointer valid for the life of the process.
OverlayCallbacks s_callbacks;

// Writes the same addresses on each run, so repeating it is harmless. It has to run before
// load_one_dll calls a library's overlay_init.
void fill_callbacks()
{
    OverlayCallbacks& t = s_callbacks;
    t.overlay_dispatch_call_probed = (const void*)&overlay_dispatch_call_probed;
    t.overlay_ci_wrapper = (const void*)&overlay_ci_wrapper;
    t.overlay_ci_at_wrapper = (const void*)&overlay_ci_at_wrapper;
    t.overlay_cpu_charge = (const void*)&overlay_cpu_charge;
    t.gte_execute = (const void*)&gte_execute;
    t.psx_syscall = (const void*)&psx_syscall;
    t.psx_unknown_dispatch = (const void*)&psx_unknown_dispatch;
    t.unused_slot8 = nullptr;
    t.psx_restore_state_escape = (const void*)&psx_restore_state_escape;
    // These three slots hold addresses of runtime variables, so a library reads the current value
    // through the pointer and not a copy from load time.
    t.call_bail = &g_psx_call_bail;
    t.bail_first = &g_psx_bail_first;
    t.bail_resolved = &g_psx_bail_resolved;
    t.psx_ws_backdrop_x = (const void*)&psx_ws_backdrop_x;
    t.psx_ws_x_margin = (const void*)&psx_ws_x_margin;
    // The local wrapper goes in here because psx_ws_sprite_tag takes an address and a read
    // function, not a CPUState.
    t.psx_ws_sprite_tag = (const void*)&ws_sprite_tag;
    t.psx_ws_backdrop_value = (const void*)&psx_ws_backdrop_value;
    t.psx_native_bad_entry = (const void*)&psx_native_bad_entry;
    t.psx_cyc_load_word_slow = (const void*)&psx_cyc_load_word_slow;
    t.psx_cyc_load_half_slow = (const void*)&psx_cyc_load_half_slow;
    t.psx_cyc_load_byte = (const void*)&psx_cyc_load_byte;
    t.psx_cyc_lwc2_read = (const void*)&psx_cyc_lwc2_read;
    t.psx_icache_fetch_fn = (const void*)&psx_icache_fetch_fn;
    t.psx_muldiv_set = (const void*)&psx_muldiv_set;
    t.psx_muldiv_stall = (const void*)&psx_muldiv_stall;
    t.psx_mult_latency_s = (const void*)&psx_mult_latency_s;
    t.psx_mult_latency_u = (const void*)&psx_mult_latency_u;
    t.psx_gte_stall = (const void*)&psx_gte_stall;
    t.psx_gte_read = (const void*)&psx_gte_read;
    t.psx_slice_block_impl = (const void*)&psx_slice_block_impl;
    t.gte_read_data = (const void*)&gte_read_data;
    t.gte_read_ctrl = (const void*)&gte_read_ctrl;
    t.gte_write_data = (const void*)&gte_write_data;
    t.gte_write_ctrl = (const void*)&gte_write_ctrl;
    t.psx_rfe_mark_escape = (const void*)&psx_rfe_mark_escape;
    t.psx_ws_player_x_bound = (const void*)&psx_ws_player_x_bound;
    t.gte_precision_store_word = (const void*)&gte_precision_store_word;
    t.psx_ws_depth_bound = (const void*)&psx_ws_depth_bound;
    t.psx_ws_plane_nx = (const void*)&psx_ws_plane_nx;
    t.psx_ws_xclip_bound = (const void*)&psx_ws_xclip_bound;
    t.psx_ws_cull_keep_result = (const void*)&psx_ws_cull_keep_result;
    t.psx_ws_aspect_cone_result = (const void*)&psx_ws_aspect_cone_result;
    t.psx_ws_angle_widen = (const void*)&psx_ws_angle_widen;
    t.psx_game_text_native_ok = (const void*)&psx_game_text_native_ok;
    t.pgxp_hooks_table = &pgxp_hooks_table;
    t.psx_ws_screen_x_bound = (const void*)&psx_ws_screen_x_bound;
    t.psx_mod_function_entry = (const void*)&mod_function_entry;
    t.debug_last_store_pc = &g_debug_last_store_pc;
    t.psx_ws_masked_reject = (const void*)&psx_ws_masked_reject;
    t.psx_ws_nclip_branch = (const void*)&psx_ws_nclip_branch;
    t.psx_ws_cull_scale = (const void*)&psx_ws_cull_scale;
    t.gte_nclip_exact_sign = (const void*)&gte_nclip_exact_sign;
    t.psx_mod_instruction = (const void*)&mod_instruction;
    t.psx_mod_memory_address = (const void*)&mod_memory_address;
    t.psx_mod_immediate_select = (const void*)&psx_mod_immediate_select;
    t.psx_mod_try_function_replacement = (const void*)&mod_try_function_replacement;
    t.psx_cpu_step_boundary_enabled = (const void*)&psx_cpu_step_boundary_enabled;
    t.psx_cpu_step_boundary_fn = (const void*)&psx_cpu_step_boundary_fn;
    t.psx_game_break = (const void*)&psx_game_break;
    t.source_gpu_runtime_latch_bltz = (const void*)&source_gpu_runtime_latch_bltz;
}

// An indexed path takes its tier from the cache entry. Otherwise the path is split at either kind
// of slash and each part is compared without regard to case. A "gcc" part decides at once, while
// "tcc" is only remembered, so "tcc/x/gcc/a.so" gives TIER_GCC. With neither part present the
// result is 0.
uint8_t tier_of_path(const char* path)
{
    if (const int i = cache_index_of(path); i >= 0) return g->cache_idx[i].tier;
    uint8_t tier = 0;
    const char* p = path;
    while (*p) {
        const char* q = p;
        while (*q && *q != '/' && *q != '\\') ++q;
        const size_t n = size_t(q - p);
        if (n == 3 && strncasecmp(p, "gcc", 3) == 0) return TIER_GCC;
        if (n == 3 && strncasecmp(p, "tcc", 3) == 0) tier = TIER_TCC;
        // Steps over the separator, but stays on the terminator at the end of the string so that
        // the outer loop stops.
        p = *q ? q + 1 : q;
    }
    return tier;
}

// Range starts are compared as physical addresses, so two aliases of the same RAM count as equal.
// The entry address is compared unmasked, and ranges must come in the same order.
bool records_equal(const OverlayManifestRecord& a, const OverlayManifestRecord& b)
{
    if (a.entry != b.entry || a.crc != b.crc || a.present != b.present || a.range_count != b.range_count) return false;
    for (int i = 0; i < a.range_count; ++i)
        if ((a.starts[i] & PHYS_MASK) != (b.starts[i] & PHYS_MASK) || a.lengths[i] != b.lengths[i]) return false;
    return true;
}

// A matching pair id is not enough: tier, provenance, record count and each record must agree as
// well. A provenance of -1 matches nothing, so such a library is loaded in the ordinary way.
bool identical_pair_loaded(uint64_t pair_id, const OverlayManifestRecord* recs, int n, uint8_t tier, int prov)
{
    if (prov == -1) return false;
    for (int i = 0; i < g->loaded_pair_n; ++i) {
        const LoadedPair& p = g->loaded_pairs[i];
        if (p.tier != tier || p.provenance != prov || p.pair_id != pair_id || p.count != n) continue;
        bool same = true;
        for (int k = 0; k < n && same; ++k) same = records_equal(p.records[k], recs[k]);
        if (same) return true;
    }
    return false;
}

// Takes its own copy because load_one_dll frees the parsed records on return. If the table is full
// or the allocation fails, the pair is not remembered, and a later duplicate is simply registered
// as a new library.
void keep_pair(uint64_t pair_id, const OverlayManifestRecord* recs, int n, uint8_t tier, int prov)
{
    if (g->loaded_pair_n >= MAX_PAIRS || identical_pair_loaded(pair_id, recs, n, tier, prov)) return;
    auto* copy = (OverlayManifestRecord*)std::malloc(size_t(n) * sizeof *recs);
    if (!copy) return;
    std::memcpy(copy, recs, size_t(n) * sizeof *recs);
    g->loaded_pairs[g->loaded_pair_n++] = {pair_id, copy, n, tier, prov};
}

// Puts a candidate into an open-addressed hash table keyed by physical entry address. Each slot
// heads a chain of the candidates sharing that entry, linked through Candidate::next. Entry 0
// marks a free slot and therefore cannot serve as a key.
void insert_entry_index(int ci)
{
    Candidate& c = g->cand[ci];
    // The hash and the probe step must stay identical to those in entry_index_first. Entry 0x10
    // lands in slot 0x9B10; entry 0x10010 has the same low 16 bits, so it lands there too and
    // moves on to 0x9B11.
    uint32_t slot = (c.entry * 31153u) & 0xFFFFu;
    for (int probe = 0; probe < ENTRY_SLOTS; ++probe, slot = (slot + 1) & 0xFFFFu) {
        LoaderState::Slot& s = g->idx[slot];
        if (s.entry == 0) {
            s.entry = c.entry;
            s.first = ci;
            c.next = -1;
            return;
        }
        if (s.entry != c.entry) continue;
        // Highest tier first; a newcomer goes before candidates of its own tier.
        int32_t* link = &s.first;
        while (*link >= 0 && g->cand[*link].tier > c.tier) link = &g->cand[*link].next;
        // With a chain of tiers 3, 2, 2, a new tier 2 candidate is linked after the 3 and ahead of
        // both 2s.
        c.next = *link;
        *link = ci;
        return;
    }
    // Reached when no probed slot was free or held this entry. The candidate is then left out of
    // the entry index and counted as overflow.
    ++g->stats.cand_overflow;
}

// Appends the candidate to the list of each 4 KB page its ranges touch. Appending at the tail
// keeps each list in registration order.
void add_range_links(int ci)
{
    const Candidate& c = g->cand[ci];
    // Two ranges of one candidate can share a page; this array keeps the candidate from being
    // linked twice there.
    bool seen[PAGES / 8 * 8] = {};
    for (int r = 0; r < c.range_count; ++r) {
        // The minus one makes the last page inclusive. Start 0x10FF0 with length 0x10 stays on
        // page 0x10, while length 0x20 ends at 0x1100F and also covers page 0x11.
        const uint32_t first = c.starts[r] >> 12, last = (c.starts[r] + c.lengths[r] - 1) >> 12;
        for (uint32_t p = first; p <= last && p < uint32_t(PAGES); ++p) {
            if (seen[p]) continue;
            seen[p] = true;
            // Links made before the table filled up remain, so the flag tells readers that the
            // page lists are no longer complete. overlay_loader_init clears it.
            if (g->range_link_n >= RANGE_LINK_CAP) {
                g->range_index_overflow = true;
                return;
            }
            const int l = g->range_link_n++;
            g->range_links[l] = {ci, -1};
            if (g->range_page_tail[p] >= 0)
                g->range_links[g->range_page_tail[p]].next = l;
            else
                g->range_page_head[p] = l;
            g->range_page_tail[p] = l;
        }
    }
}

// Tests the candidate against what RAM holds now. The order matters: range_crc leaves crc unset
// when it fails, so the comparison may only follow a success.
bool validate(Candidate& c)
{
    uint32_t crc;
    return range_crc(c.starts, c.lengths, c.range_count, &crc) && crc == c.crc &&
           ranges_delay_slots_hashed(c.starts, c.lengths, c.range_count);
}

// load_one_dll refuses libraries once this table is full, before doing any other work on them, so
// a path that gets this far has room.
void remember_loaded(const char* path)
{
    if (g->nloaded_paths < MAX_LOADED_DLLS)
        std::snprintf(g->loaded_paths[g->nloaded_paths++], sizeof g->loaded_paths[0], "%s", path);
}

// Loads BIOS resident libraries eagerly from the scanned index. Entries whose function count
// differs from their indexed count are passed over, as are suppressed ones. Skipping paths already
// loaded lets each rescan call this again.
int load_bios_resident_shards()
{
    int loaded = 0, cands = 0;
    for (int i = 0; i < g->cache_idx_count; ++i) {
        CacheEntry& e = g->cache_idx[i];
        if (!e.bios_resident || e.functions <= 0 || e.functions != e.indexed || e.suppressed || path_is_loaded(e.path))
            continue;
        const int n = load_one_dll(e.path, nullptr);
        // A result of -1 means a duplicate of a loaded pair; it added no candidates and is not
        // counted.
        if (n > 0) {
            ++loaded;
            cands += n;
        }
    }
    if (loaded) record("preloaded %d exact-guarded BIOS resident shard(s), %d candidates", loaded, cands);
    return loaded;
}

// Accepts a path only if its canonical form lies below the cache root and its file name parses as
// a cache name. On success, canonical holds the resolved path.
bool published_path_valid(const char* path, char* canonical, size_t size)
{
    if (!g->active || !path || !*path) return false;
    // The root is resolved on first use and kept until overlay_loader_init resets the flag. A
    // failure is not kept, so the next call tries again.
    if (!g->root_canonical) {
        if (!overlay_path_canonicalize(g->cache_dir, g->canonical_root, sizeof g->canonical_root)) {
            record("publication rejected: cache root %s does not canonicalize", g->cache_dir);
            return false;
        }
        g->root_canonical = true;
    }
    if (!overlay_path_canonicalize(path, canonical, size)) return false;
    // Trailing separators are dropped so that the character after the prefix can be tested. With
    // root "/c/cache", the path "/c/cache2/x" matches the prefix but has '2' where a separator is
    // needed, and is refused.
    size_t n = std::strlen(g->canonical_root);
    while (n > 1 && (g->canonical_root[n - 1] == '/' || g->canonical_root[n - 1] == '\\')) --n;
    if (std::strncmp(canonical, g->canonical_root, n) != 0 || (canonical[n] != '/' && canonical[n] != '\\'))
        return false;
    const char* base = std::strrchr(canonical, '/');
    return psx_overlay_cache_name_parse(base ? base + 1 : canonical, nullptr, nullptr) != 0;
}

}  // namespace

// Carries an opened library from overlay_loader_prepare_published to either commit or discard.
// Exactly one of those must be called, since both free the record.
struct OverlayPublished {
    void* handle;
    // Canonical form, filled in by published_path_valid.
    char path[1024];
};

namespace overlay::detail {

// Computes one CRC over all ranges in the order given, so swapping two ranges changes the result.
// Fails on missing RAM, an empty range or one outside memory, and writes *out only on success.
bool range_crc(const uint32_t* starts, const uint32_t* lengths, int count, uint32_t* out)
{
    const uint32_t ram = memory_get_ram_bytes();
    const uint8_t* mem = memory_get_ram_ptr();
    if (!mem) return false;
    // Starting from all ones and inverting at the end is the usual CRC-32 convention. The running
    // value passes from range to range without being finished in between.
    uint32_t crc = 0xFFFFFFFFu;
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & PHYS_MASK;
        if (s > 0x7FFFFF || lengths[i] == 0) return false;
        // Folds mirrored addresses onto real RAM. With a mask of 0x1FFFFF, address 0x210000 reads
        // offset 0x10000.
        const uint32_t off = s & g_psx_ram_mask;
        // The sum is made in 64 bits so a huge length cannot wrap past the test. A range running
        // over the end of RAM is refused, not continued at the start.
        if (uint64_t(off) + lengths[i] > ram) return false;
        crc = crc32_update(crc, mem + off, lengths[i]);
    }
    *out = ~crc;
    return true;
}

// Adds up the page generations under the ranges, giving one number to compare with a later sum. A
// range starting at or beyond the end of RAM adds nothing.
uint32_t pagegen_sum(const uint32_t* starts, const uint32_t* lengths, int count)
{
    const uint32_t ram = memory_get_ram_bytes();
    uint32_t sum = 0;
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & PHYS_MASK;
        if (s < ram) sum += overlay_watch_pagegen_sum(s, lengths[i]);
    }
    return sum;
}

// Requires the delay slot of each jump or branch to lie inside the hashed ranges, so the CRC
// covers that instruction too. For a range at 0x10000 of 8 bytes, a JR at 0x10004 has its slot at
// 0x10008 and fails, unless another range covers that word. Each word is decoded as an
// instruction, even if it is data.
bool ranges_delay_slots_hashed(const uint32_t* starts, const uint32_t* lengths, int count)
{
    if (count < 1 || count > MAX_RANGES) return false;
    const uint32_t ram = memory_get_ram_bytes();
    const uint8_t* mem = memory_get_ram_ptr();
    if (!mem) return false;
    // Testing a >= s first keeps a - s from going below zero, and no end address is computed that
    // could overflow.
    auto inside = [&](uint32_t a) {
        for (int i = 0; i < count; ++i) {
            const uint32_t s = starts[i] & PHYS_MASK;
            if (a >= s && a - s < lengths[i]) return true;
        }
        return false;
    };
    // Does no bounds check; it relies on the first loop below having accepted every range.
    auto word_at = [&](uint32_t a) {
        uint32_t w;
        std::memcpy(&w, mem + (a & g_psx_ram_mask), 4);
        return w;
    };
    // 0: not a transfer, 1: jump or branch with a delay slot, -1: refused outright.
    auto kind = [](uint32_t w) -> int {
        using namespace mips;
        switch (op(w)) {
        case SPECIAL: return (funct(w) == JR || funct(w) == JALR) ? 1 : 0;
        // Only these four REGIMM forms are recognised as branches. Another value in rt refuses the
        // whole candidate instead of passing as a plain instruction.
        case REGIMM: {
            const uint32_t t = rt(w);
            return (t == BLTZ || t == BGEZ || t == BLTZAL || t == BGEZAL) ? 1 : -1;
        }
        case J: case JAL: case BEQ: case BNE: case BLEZ: case BGTZ: return 1;
        case 0x14: case 0x15: case 0x16: case 0x17: return -1;  // branch-likely
        // An rs field of 8 is a branch on a coprocessor condition, which is refused. Other
        // coprocessor instructions do not transfer control.
        case COP0: case COP1: case COP2: case COP3: return rs(w) == 8 ? -1 : 0;
        default: return 0;
        }
    };
    // All ranges are checked for alignment and bounds before a word is read, because a delay slot
    // may fall in a range that comes later in the list.
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & PHYS_MASK, len = lengths[i];
        if ((s & 3) || len < 4 || (len & 3) || uint64_t(s) + len > RAM_WINDOW || uint64_t(s & g_psx_ram_mask) + len > ram)
            return false;
    }
    for (int i = 0; i < count; ++i) {
        const uint32_t s = starts[i] & PHYS_MASK;
        for (uint32_t a = s; a < s + lengths[i]; a += 4) {
            const int k = kind(word_at(a));
            if (k < 0) return false;
            if (k == 0) continue;
            const uint32_t slot = a + 4;
            // A jump in the last word of the 8 MB window has no slot within it. A slot that is
            // itself a transfer, or of a refused kind, also fails the candidate.
            if (slot > 0x7FFFFC || !inside(slot) || kind(word_at(slot)) != 0) return false;
        }
    }
    return true;
}

// Returns the head of the chain for a physical entry address, which is its highest tier candidate,
// or -1. Callers follow Candidate::next for the others. Stopping at the first free slot is correct
// only as long as occupied slots are not emptied one by one.
int32_t entry_index_first(uint32_t phys)
{
    if (phys == 0) return -1;
    uint32_t slot = (phys * 31153u) & 0xFFFFu;
    for (int probe = 0; probe < ENTRY_SLOTS; ++probe, slot = (slot + 1) & 0xFFFFu) {
        const LoaderState::Slot& s = g->idx[slot];
        if (s.entry == 0) return -1;
        if (s.entry == phys) return s.first;
    }
    return -1;
}

// One bit stands for each aligned word, 32 to an element. Address 0x10084 sets bit 1 of element
// 0x201. Misaligned addresses and those outside the window are ignored.
void exact_bit_set(uint32_t phys)
{
    if (phys < RAM_WINDOW && !(phys & 3)) g->exact_entry_bitmap[phys >> 7] |= 1u << ((phys >> 2) & 31);
}

// Compares the exact spelling, so callers must use the same form of path that was given to
// load_one_dll.
bool path_is_loaded(const char* path)
{
    for (int i = 0; i < g->nloaded_paths; ++i)
        if (std::strcmp(g->loaded_paths[i], path) == 0) return true;
    return false;
}

// Linear search by exact path; -1 means the path is not in the scanned index.
int cache_index_of(const char* path)
{
    for (int i = 0; i < g->cache_idx_count; ++i)
        if (std::strcmp(g->cache_idx[i].path, path) == 0) return i;
    return -1;
}

// Moving the generation on makes earlier lazy misses out of date. When the counter wraps, old
// stamps could match again, so the misses are cleared and counting restarts at 1, leaving 0 for
// cleared entries.
void bump_loader_gen(void)
{
    if (++g->lazy_loader_gen == 0) {
        std::memset(g->lazy_miss, 0, sizeof g->lazy_miss);
        g->lazy_loader_gen = 1;
    }
}

}  // namespace overlay::detail

extern "C" {

// Fills the table before returning it, so it can be used before overlay_loader_init has run. The
// pointer is to the shared table, not a copy.
OverlayCallbacks* overlay_loader_callbacks(void)
{
    fill_callbacks();
    return &s_callbacks;
}

// The order matters: the page lists are emptied before candidates are linked, the callback table
// is filled before a library receives it, and the cache is scanned before the BIOS shards are
// picked from its index. Null strings are stored as empty.
void overlay_loader_init(const char* cache_root, const char* game_id, uint32_t config_hash)
{
    // Link index 0 is valid, so -1 has to mark an empty page list.
    for (int p = 0; p < PAGES; ++p) g->range_page_head[p] = g->range_page_tail[p] = -1;
    g->range_link_n = 0;
    g->range_index_overflow = false;
    for (auto& e : g->range_cache) e.cand = -1;
    std::snprintf(g->cache_dir, sizeof g->cache_dir, "%s", cache_root ? cache_root : "");
    std::snprintf(g->game_id, sizeof g->game_id, "%s", game_id ? game_id : "");
    g->config_hash = config_hash;
    g->root_canonical = false;
    ds_init(cache_root, game_id);
    fill_callbacks();
    scan_cache_dir();
    // load_one_dll does not look at g->active, so this works although the flag is not set yet.
    load_bios_resident_shards();
    read_environment_controls();
    // Set last: until now rescans return at once and published paths are refused.
    g->active = true;
}

namespace {
// The netplay layer sits above the loader; the host hands its answer down.
int (*s_resimulating)(void) = nullptr;
}  // namespace

// Passing null removes the probe, and overlay_loads_allowed then skips that test.
void overlay_loader_set_resimulating_probe(int (*probe)(void)) { s_resimulating = probe; }

// Decides whether libraries may be loaded at this moment. A tier hold is tested first and is the
// one refusal that is noted and counted here; resimulation and the load freeze refuse silently.
int overlay_loads_allowed(void)
{
    if (tier_hold_active()) {
        tier_note(0);
        tier_count_admission(true);
        return 0;
    }
    // A rollback replays frames already shown; a load then would differ from the first pass.
    if (s_resimulating && s_resimulating()) return 0;
    return !g->load_freeze;
}

// Returns the number of candidates registered, 0 when refused, or -1 for a duplicate of a loaded
// pair. It takes over the handle in every case: closed on refusal or duplicate, kept open on
// success, and opened here if null. Manifest and capacity are checked before opening, and exports
// before overlay_init runs, so a refused library leaves no candidates behind.
int load_one_dll(const char* path, void* handle)
{
    HostSpanScope span(HOST_SPAN_DLL_REGISTER);
    // Captures handle by reference, so it also closes a library opened further down.
    auto refuse = [&](int result) {
        if (handle) psx_overlay_posix_library_close(handle);
        return result;
    };
    if (tier_hold_active()) {
        // Called for its note and count; the result is already known. Resimulation and the load
        // freeze are not tested in this function, so callers must ask first.
        overlay_loads_allowed();
        return refuse(0);
    }
    if (!path) return refuse(0);
    if (g->nloaded_paths >= MAX_LOADED_DLLS) {
        record("*** LOADED-DLL TABLE FULL (%d): refusing %s -- its region stays interpreted. Raise MAX_LOADED_DLLS.",
               MAX_LOADED_DLLS, path);
        return refuse(0);
    }
    const uint8_t tier = tier_of_path(path);
    char manifest_path[800];
    // Replaces the last three characters with ".ranges", so "a/x.so" leads to "a/x.ranges". A name
    // that would be cut off is refused, as it could point to another file.
    const size_t plen = std::strlen(path);
    if (plen < 3 || std::snprintf(manifest_path, sizeof manifest_path, "%.*s.ranges", int(plen - 3), path) >=
                        int(sizeof manifest_path))
        return refuse(0);
    int n = 0, has_pair = 0, prov = 0;
    uint64_t pair_id = 0;
    uint32_t seg = SEG_KSEG0;
    OverlayManifestRecord* recs = parse_manifest(manifest_path, &n, &pair_id, &has_pair, &prov, &seg);
    if (!recs || n == 0) {
        std::free(recs);
        record("no/empty manifest %s \xE2\x80\x94 DLL left to interpreter", path);
        return refuse(0);
    }
    // Frees the records on each return from here on.
    struct Free {
        OverlayManifestRecord* p;
        ~Free() { std::free(p); }
    } free_recs{recs};
    if (const uint32_t folder = cache_seg_from_path(path); seg != folder) {
        record("manifest %s names segment 0x%08X, not its directory's 0x%08X -- DLL left to interpreter", path, seg,
               folder);
        return refuse(0);
    }
    // Worked out before the capacity tests because a duplicate needs no candidate slots. It still
    // has to pass the export checks below before it is accepted.
    const bool duplicate = has_pair && identical_pair_loaded(pair_id, recs, n, tier, prov);
    const int ci = cache_index_of(path);
    const int free_slots = CAND_CAP - g->cand_n;
    if (ci >= 0 && !duplicate) {
        CacheEntry& e = g->cache_idx[ci];
        const bool at_capacity = free_slots <= 0;
        if (e.suppressed || at_capacity || free_slots < n) {
            if (!e.suppressed) {
                // Counts what is lost. With 5 slots left and 8 functions, all 8 count, since a
                // library is not taken in part. With no slots left, the indexed count is used, or
                // 1 if that is zero.
                const int count = at_capacity ? (e.indexed > 0 ? e.indexed : 1) : (e.functions > 0 ? e.functions : n);
                g->stats.cand_overflow += uint64_t(count);
                record("*** CANDIDATE TABLE SHORTFALL (%d): suppressing %s (%d manifest candidates, %d slots remain); "
                       "native coverage is falling back to the interpreter",
                       CAND_CAP, path, count, free_slots);
                // Makes the shortfall count and message happen once per entry; later attempts
                // return without either.
                e.suppressed = 1;
            }
            return refuse(0);
        }
    }
    if (!handle) {
        char err[256];
        handle = psx_overlay_posix_library_open(path, err, sizeof err);
        if (!handle) {
            record("dlopen(%s) failed: %s", path, err);
            return 0;
        }
    }
    // Checked before the callback table is handed over, because library and runtime must agree on
    // its layout. A missing export reads as 0.
    auto abi_fn = (uint32_t(*)(void))psx_overlay_posix_library_symbol(handle, "overlay_abi");
    if (const uint32_t abi = abi_fn ? abi_fn() : 0; abi != ABI) {
        note_stale(record("ABI/flavor mismatch: dll=0x%X runtime=0x%X \xE2\x80\x94 rejecting without pathname "
                          "deletion: %s",
                          abi, ABI, path));
        ++g->stats.abi_rejected;
        return refuse(0);
    }
    auto pair_fn = (uint64_t(*)(void))psx_overlay_posix_library_symbol(handle, "overlay_pair_id");
    // Library and manifest must both carry a pair id or both lack one, and the ids must match.
    // This catches a new library lying beside an old manifest.
    if (bool(pair_fn) != bool(has_pair) || (pair_fn && pair_fn() != pair_id)) {
        record("DLL/manifest pair mismatch in %s -- rejecting without deleting (publication may be in progress)", path);
        return refuse(0);
    }
    auto init_fn = (void (*)(const OverlayCallbacks*, const char*))psx_overlay_posix_library_symbol(handle,
                                                                                                "overlay_init");
    if (!init_fn) {
        record("no overlay_init in %s", path);
        return refuse(0);
    }
    // All entries are looked up before one is registered, so a missing export rejects the library
    // whole.
    for (int i = 0; i < n; ++i) {
        if (!psx_overlay_posix_library_entry(handle, recs[i].entry)) {
            record("manifest/export mismatch in %s: missing func_%08X -- rejecting whole DLL", path, recs[i].entry);
            return refuse(0);
        }
    }
    auto flush_fn = (FlushFn)psx_overlay_posix_library_symbol(handle, "overlay_flush_cycles");
    if (!flush_fn) {
        record("no ABI-v11 cycle flush export in %s", path);
        return refuse(0);
    }
    // The candidates of the first copy serve for this one as well, so the library is closed. Its
    // path is still remembered, which keeps it from being tried again.
    if (duplicate) {
        ++g->stats.pair_aliases;
        record("validated duplicate overlay pair in %s -- reusing canonical candidate bundle", path);
        psx_overlay_posix_library_close(handle);
        remember_loaded(path);
        return -1;
    }
    if (g->ndlls >= MAX_OWNERS) {
        record("overlay DLL owner table full for %s", path);
        return refuse(0);
    }
    // Covers libraries that are not in the cache index, for which the earlier capacity test was
    // skipped.
    if (CAND_CAP - g->cand_n < n) {
        g->stats.cand_overflow += uint64_t(n);
        record("*** CANDIDATE TABLE SHORTFALL (%d): rejecting complete %s pair (%d manifest candidates); native "
               "coverage is falling back to the interpreter",
               CAND_CAP, path, n);
        return refuse(0);
    }
    // The owner number is provisional: ndlls moves on only if something registers, so otherwise
    // the next library takes the same number.
    const int owner = g->ndlls;
    init_fn(&s_callbacks, path);
    g->dll_flush[owner] = flush_fn;

    int registered = 0;
    uint64_t dropped = 0;
    const uint32_t ram = memory_get_ram_bytes();
    for (int i = 0; i < n; ++i) {
        const OverlayManifestRecord& r = recs[i];
        if (r.entry == 0 || r.range_count < 1) continue;
        auto fn = (NativeFn)psx_overlay_posix_library_entry(handle, r.entry);
        if (g->cand_n >= CAND_CAP) {
            ++dropped;
            ++g->stats.cand_overflow;
            continue;
        }
        // Tested before a slot is taken, so a malformed record uses none.
        if (!man_structurally_valid(&r)) continue;
        const int idx = g->cand_n++;
        Candidate& c = g->cand[idx];
        c = {};
        // The address is split because lookup works on physical addresses. Entry 0x80012340 is
        // stored as 0x12340, with its segment bits kept apart.
        c.entry = r.entry & PHYS_MASK;
        c.segment = r.entry & SEG_MASK;
        c.native = fn;
        c.range_count = r.range_count;
        for (int k = 0; k < r.range_count; ++k) {
            c.starts[k] = r.starts[k] & PHYS_MASK;
            c.lengths[k] = r.lengths[k];
            if (c.starts[k] < ram) overlay_watch_set_range(c.starts[k], c.lengths[k]);
        }
        c.crc = r.crc;
        c.owner = owner;
        c.tier = tier;
        // Sampled before validate reads the bytes, so the stored generation is not newer than the
        // contents that were checked.
        c.validated_gen = pagegen_sum(c.starts, c.lengths, c.range_count);
        // A mismatch does not reject the candidate, since its code may not be in RAM yet. It is
        // indexed as STALE like the rest, but does not add to valid_count.
        c.state = validate(c) ? VALID : STALE;
        insert_entry_index(idx);
        exact_bit_set(c.entry);
        add_range_links(idx);
        // Skips 0 when the counter wraps.
        if (++g->range_generation == 0) g->range_generation = 1;
        if (c.state == VALID) ++g->stats.valid_count;
        ++registered;
    }
    // Remembered only if every record registered, because a later duplicate is dropped in favour
    // of these candidates.
    if (has_pair && registered == n) keep_pair(pair_id, recs, n, tier, prov);
    if (dropped)
        record("*** CANDIDATE TABLE FULL (%d): loaded %s -> %d registered, %llu dropped; native coverage is falling "
               "back to the interpreter. Raise CAND_CAP.",
               CAND_CAP, path, registered, (unsigned long long)dropped);
    else
        record("loaded %s -> %d manifest candidates", path, registered);
    // The flush pointer must be cleared before closing, or it would point into an unloaded
    // library. The path is not remembered either, so it can be tried again.
    if (registered == 0) {
        g->dll_flush[owner] = nullptr;
        psx_overlay_posix_library_close(handle);
        return 0;
    }
    // Entries that missed earlier may now have a candidate.
    bump_loader_gen();
    remember_loaded(path);
    ++g->ndlls;
    return registered;
}

// Picks up cache files added since the last scan. Resetting nchecked and moving the loader
// generation on discards earlier lookup results, so the new files are considered.
void overlay_loader_rescan(void)
{
    if (!g->active || !overlay_loads_allowed()) return;
    HostSpanScope span(HOST_SPAN_LOADER_RESCAN);
    scan_cache_dir();
    load_bios_resident_shards();
    g->nchecked = 0;
    bump_loader_gen();
    span.set_value(g->cache_idx_count);
}

// Checks the path and opens the library, but registers nothing; candidates appear at commit.
// Returns null on any failure, with nothing left open or allocated.
OverlayPublished* overlay_loader_prepare_published(const char* path)
{
    auto* rec = (OverlayPublished*)std::calloc(1, sizeof(OverlayPublished));
    if (!rec) return nullptr;
    if (!published_path_valid(path, rec->path, sizeof rec->path)) {
        std::free(rec);
        return nullptr;
    }
    char err[256];
    rec->handle = psx_overlay_posix_library_open(rec->path, err, sizeof err);
    if (!rec->handle) {
        record("dlopen(%s) failed: %s", rec->path, err);
        std::free(rec);
        return nullptr;
    }
    return rec;
}

// Frees the record whatever the outcome and returns the result of load_one_dll, which may be -1.
// Null gives 0.
int overlay_loader_commit_published(OverlayPublished* rec)
{
    if (!rec) return 0;
    HostSpanScope span(HOST_SPAN_PUBLISH_COMMIT);
    int result = 0;
    char canonical[1024];
    // The path is checked again because the loader may have changed since prepare: loading may now
    // be barred, or the same path already loaded.
    if (overlay_loads_allowed() && published_path_valid(rec->path, canonical, sizeof canonical) &&
        !path_is_loaded(rec->path)) {
        // The handle now belongs to load_one_dll, which closes it on refusal, so it must not be
        // closed here.
        result = load_one_dll(rec->path, rec->handle);
    } else {
        psx_overlay_posix_library_close(rec->handle);
    }
    std::free(rec);
    return result;
}

// The way out for a prepared library that will not be committed. It must not follow a commit,
// which has already freed the record.
void overlay_loader_discard_prepared(OverlayPublished* rec)
{
    if (!rec) return;
    psx_overlay_posix_library_close(rec->handle);
    std::free(rec);
}

}  // extern "C"
