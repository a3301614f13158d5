// Lazy overlay loading: every manifest of the cache tree is indexed at scan
// time, and a library is loaded only when the dispatcher misses at a PC that
// one of its manifests describes and whose bytes in RAM match it.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "runtime/bus/code_pages.h"
#include "runtime/bus/memory.h"
#include "runtime/native/dirty_ram.h"
#include "runtime/native/overlay_watch.h"
#include "setup/overlay_loader/overlay_loader_state.h"
#include "platform/host_span.h"

using namespace overlay;
using namespace overlay::detail;

namespace {

uint32_t bucket_of(uint32_t entry) { return (entry * 31153u) & 0xFFFFu; }

bool page_dirty(uint32_t page) { return (dirty_ram_bitmap[page >> 5] >> (page & 31)) & 1; }

bool page_modified(uint32_t page)
{
    return page < uint32_t(PAGES) && ((text_modified_bitmap[page >> 5] >> (page & 31)) & 1);
}

bool library_loaded(CacheEntry& e)
{
    if (e.loaded_stamp != g->nloaded_paths) {
        e.loaded_stamp = g->nloaded_paths;
        e.loaded_result = path_is_loaded(e.path) ? 1 : 0;
    }
    return e.loaded_result != 0;
}

bool lazy_man_matches(LazyManifest& m)
{
    const OverlayManifestRecord& r = m.record;
    if (!man_structurally_valid(&r)) {
        m.state = 1;
        return false;
    }
    uint32_t starts[MAX_RANGES];
    for (int i = 0; i < r.range_count; ++i) starts[i] = r.starts[i] & PHYS_MASK;
    const uint32_t sum = pagegen_sum(starts, r.lengths, r.range_count);
    if (m.state != 0xFF && sum == m.validated_gen) return m.state == 0;
    uint32_t crc = 0;
    if (!range_crc(starts, r.lengths, r.range_count, &crc)) {
        m.state = 1;
        m.validated_gen = sum;
        return false;
    }
    m.validated_gen = sum;
    g->last_crc = crc;
    m.state = (crc == r.crc && ranges_delay_slots_hashed(starts, r.lengths, r.range_count)) ? 0 : 1;
    return m.state == 0;
}

bool whole_library_matches(int cache_index)
{
    const CacheEntry& e = g->cache_idx[cache_index];
    if (e.functions <= 0 || e.functions != e.indexed) return false;
    for (int li = g->lazy_bundle_head[cache_index]; li >= 0; li = g->lazy_man[li].next_in_library) {
        LazyManifest& m = g->lazy_man[li];
        if (!man_structurally_valid(&m.record) || !lazy_man_matches(m)) return false;
    }
    return true;
}

uint32_t recover_region(uint32_t phys)
{
    uint32_t page = phys >> 12;
    const uint32_t floor_page = phys < KERNEL_END ? 0 : phys < g_overlay_region_floor ? 16 : g_overlay_region_floor >> 12;
    while (page > floor_page && page - 1 < uint32_t(PAGES) && page_dirty(page - 1)) --page;
    const uint32_t base = page << 12;
    bool known = false;
    for (int i = 0; i < g->nchecked && !known; ++i) known = g->checked[i] == base;
    if (!known && g->nchecked < 256) g->checked[g->nchecked++] = base;
    return base;
}

// Higher tier, then newer file, then the path that compares greater.
bool better(int a, int b)
{
    if (b < 0) return true;
    const CacheEntry &x = g->cache_idx[a], &y = g->cache_idx[b];
    if (x.tier != y.tier) return x.tier > y.tier;
    if (x.mtime != y.mtime) return x.mtime > y.mtime;
    return std::strcmp(x.path, y.path) > 0;
}

// Names carry the region as a guest address; the recovered base is physical.
uint32_t region_of(int ci) { return g->cache_idx[ci].region & PHYS_MASK; }

bool loadable(int ci)
{
    CacheEntry& e = g->cache_idx[ci];
    return !e.load_failed && !e.suppressed && !library_loaded(e);
}

void link_page(int li, uint32_t page)
{
    if (g->lazy_link_n >= LAZY_LINK_CAP) {
        g->lazy_man_overflow = true;
        return;
    }
    const int l = g->lazy_link_n++;
    g->lazy_links[l] = {li, g->lazy_page_head[page]};
    g->lazy_page_head[page] = l;
}

}  // namespace

namespace overlay::detail {

bool clean_text_page(uint32_t phys)
{
    return phys >= KERNEL_END && phys < g_overlay_region_floor && !dirty_ram_is_dirty(phys);
}

void rebuild_lazy_manifests(void)
{
    std::memset(g->exact_entry_bitmap, 0, sizeof g->exact_entry_bitmap);
    g->lazy_man_n = 0;
    g->lazy_link_n = 0;
    g->lazy_man_overflow = false;
    for (auto& h : g->lazy_entry_head) h = -1;
    for (auto& h : g->lazy_bundle_head) h = -1;
    for (auto& h : g->lazy_page_head) h = -1;
    const uint32_t ram = memory_get_ram_bytes();
    for (int ci = 0; ci < g->cache_idx_count; ++ci) {
        CacheEntry& e = g->cache_idx[ci];
        e.indexed = 0;
        char man[800];
        const size_t n = std::strlen(e.path);
        if (n < 3 || std::snprintf(man, sizeof man, "%.*s.ranges", int(n - 3), e.path) >= int(sizeof man)) continue;
        int count = 0, has_pair = 0, prov = 0;
        uint64_t pair = 0;
        uint32_t seg = SEG_KSEG0;
        OverlayManifestRecord* recs = parse_manifest(man, &count, &pair, &has_pair, &prov, &seg);
        e.functions = recs ? count : 0;
        e.manifest_ok = recs && seg == e.segment;
        if (recs && seg != e.segment) {
            record("manifest %s names segment 0x%08X, its directory 0x%08X -- left to the interpreter", man, seg,
                   e.segment);
            e.functions = 0;
        }
        for (int i = 0; e.manifest_ok && i < count && !g->lazy_man_overflow; ++i) {
            const OverlayManifestRecord& r = recs[i];
            if (!r.present || r.range_count < 1) continue;
            if (g->lazy_man_n >= LAZY_MAN_CAP) {
                g->lazy_man_overflow = true;
                break;
            }
            const int li = g->lazy_man_n++;
            LazyManifest& m = g->lazy_man[li];
            m.cache_index = ci;
            m.record = r;
            m.validated_gen = 0;
            m.state = 0xFF;
            const uint32_t b = bucket_of(r.entry);
            m.next_same_entry = g->lazy_entry_head[b];
            g->lazy_entry_head[b] = li;
            m.next_in_library = g->lazy_bundle_head[ci];
            g->lazy_bundle_head[ci] = li;
            ++e.indexed;
            bool seen[PAGES] = {};
            for (int k = 0; k < r.range_count; ++k) {
                const uint32_t s = r.starts[k] & PHYS_MASK;
                if (s < ram) overlay_watch_set_range(s, r.lengths[k]);
                if (s >= RAM_WINDOW || r.lengths[k] == 0) continue;
                const uint32_t last = std::min<uint64_t>(uint64_t(s) + r.lengths[k] - 1, RAM_WINDOW - 1) >> 12;
                for (uint32_t p = s >> 12; p <= last; ++p)
                    if (!seen[p]) {
                        seen[p] = true;
                        link_page(li, p);
                    }
            }
            exact_bit_set(r.entry & PHYS_MASK);
        }
        std::free(recs);
    }
}

bool lazy_manifest_exists(uint32_t pc)
{
    for (int li = g->lazy_entry_head[bucket_of(pc)]; li >= 0; li = g->lazy_man[li].next_same_entry)
        if (g->lazy_man[li].record.entry == pc) return true;
    return false;
}

bool lazy_load_window_contains(uint32_t pc)
{
    const uint32_t phys = pc & PHYS_MASK;
    if (phys < KERNEL_END || phys >= g_overlay_region_floor || dirty_ram_is_dirty(phys)) return true;
    if (phys >= RAM_WINDOW) return false;
    const uint32_t page = phys >> 12;
    if (!page_modified(page)) return false;
    if (g->modtext_takeouts[page] >= 32 || g->modtext_page_loads[page] >= g->modtext_load_limit) return false;
    return g->active && lazy_manifest_exists(pc);
}

int try_load_region(uint32_t segment, uint32_t phys)
{
    if (!overlay_loads_allowed()) return 0;
    HostSpanScope span(HOST_SPAN_LAZY_LOAD);
    span.set_value(int32_t(segment | phys));
    const uint32_t region = recover_region(phys);
    for (int round = 0; round < g->cache_idx_count; ++round) {
        int fn_choice = -1, lib_choice = -1;
        auto consider = [&](LazyManifest& m) {
            const int ci = m.cache_index;
            if (!loadable(ci) || (m.record.entry & SEG_MASK) != segment || !lazy_man_matches(m)) return;
            if (region_of(ci) == region && better(ci, fn_choice)) fn_choice = ci;
            if (whole_library_matches(ci) && better(ci, lib_choice)) lib_choice = ci;
        };
        for (int li = g->lazy_entry_head[bucket_of(phys | segment)]; li >= 0; li = g->lazy_man[li].next_same_entry)
            if ((g->lazy_man[li].record.entry & PHYS_MASK) == phys) consider(g->lazy_man[li]);
        if (fn_choice < 0 && phys < RAM_WINDOW) {
            for (int l = g->lazy_page_head[phys >> 12]; l >= 0; l = g->lazy_links[l].next) {
                LazyManifest& m = g->lazy_man[g->lazy_links[l].item];
                if ((m.record.entry & PHYS_MASK) == phys) continue;
                bool holds = false;
                for (int k = 0; k < m.record.range_count && !holds; ++k) {
                    const uint32_t s = m.record.starts[k] & PHYS_MASK;
                    holds = phys >= s && phys - s < m.record.lengths[k];
                }
                if (!holds || region_of(m.cache_index) != region) continue;
                consider(m);
            }
        }
        int chosen = lib_choice;
        if (fn_choice >= 0 && (chosen < 0 || g->cache_idx[fn_choice].tier > g->cache_idx[chosen].tier))
            chosen = fn_choice;
        if (chosen < 0) return 0;
        CacheEntry& e = g->cache_idx[chosen];
        if (!loadable(chosen) || e.functions < 1) return 0;
        g->last_file_found = 1;
        if (load_one_dll(e.path, nullptr) > 0) return 1;
        e.load_failed = 1;  // never tried again in this process
    }
    return 0;
}

void modtext_note_taken_out(const Candidate& c)
{
    bool counted = false;
    bool seen[PAGES] = {};
    for (int r = 0; r < c.range_count; ++r) {
        const uint32_t last = std::min<uint64_t>(uint64_t(c.starts[r]) + c.lengths[r] - 1, RAM_WINDOW - 1) >> 12;
        for (uint32_t p = c.starts[r] >> 12; p <= last; ++p) {
            if (p < 16 || seen[p]) continue;
            seen[p] = true;
            if (!clean_text_page(p << 12) || !page_modified(p)) continue;
            if (g->modtext_takeouts[p] < 32 && ++g->modtext_takeouts[p] == 32) ++g->modtext_backed_off;
            counted = true;
        }
    }
    if (counted) ++g->modtext_taken_out;
}

uint32_t recover_region_of(uint32_t phys) { return recover_region(phys); }

// Before the first scan the heads are not yet set: no manifests.
int32_t lazy_bucket_head(uint32_t pc) { return g->lazy_man_n > 0 ? g->lazy_entry_head[bucket_of(pc)] : -1; }

bool lazy_manifest_live(const LazyManifest& m, uint32_t* live)
{
    const OverlayManifestRecord& r = m.record;
    uint32_t starts[MAX_RANGES];
    for (int i = 0; i < r.range_count && i < MAX_RANGES; ++i) starts[i] = r.starts[i] & PHYS_MASK;
    *live = 0;
    return r.range_count > 0 && r.range_count <= MAX_RANGES && range_crc(starts, r.lengths, r.range_count, live);
}

bool lazy_manifest_loaded(const LazyManifest& m) { return library_loaded(g->cache_idx[m.cache_index]); }

}  // namespace overlay::detail

extern "C" {

int overlay_loader_has_cached_crc(uint32_t region, uint32_t content)
{
    for (int ci = 0; ci < g->cache_idx_count; ++ci) {
        const CacheEntry& e = g->cache_idx[ci];
        if (e.region == region && e.content == content && !e.load_failed && e.functions > 0 &&
            whole_library_matches(ci))
            return 1;
    }
    return 0;
}

void overlay_loader_clear_lazy_miss(void)
{
    bump_loader_gen();
    g->nchecked = 0;
}

}  // extern "C"
