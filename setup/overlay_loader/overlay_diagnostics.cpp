// Read-only views of the loader for the debug command server, the per-VBlank
// statistics and crash reports: counters, and JSON dumps written with bounded
// formatting into the caller's buffer. A dump stops adding records while there
// is still room for its closing brackets, so its text always parses.
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "setup/overlay_loader/overlay_loader_state.h"

using namespace overlay;
using namespace overlay::detail;

namespace {

// Appends into a fixed buffer, never past its end.
struct Out {
    char* buf;
    size_t size;
    // Length of the text without its terminator. Once anything has been added it stays below size,
    // which leaves a byte for the terminator.
    size_t len = 0;

    Out(char* b, size_t s) : buf(b), size(s)
    {
        if (buf && size) buf[0] = 0;
    }
    // Counts the terminator's byte as free, so a room of 1 means no further character fits.
    size_t room() const { return size > len ? size - len : 0; }
    // Text that does not fit is cut, not refused, so a caller that needs whole records must check
    // with keep afterwards. A null buffer takes nothing and leaves len at 0.
    void add(const char* fmt, ...) __attribute__((format(printf, 2, 3)))
    {
        if (!buf || room() <= 1) return;
        va_list ap;
        va_start(ap, fmt);
        const int n = std::vsnprintf(buf + len, room(), fmt, ap);
        va_end(ap);
        // vsnprintf returns the length it wanted, not what it wrote. With size 10 and len 4, room
        // is 6: a text of 8 characters stores 5 and the terminator, so len must grow by 5 to 9. A
        // negative return, an encoding error, leaves len as it was.
        if (n > 0) len += size_t(n) < room() ? size_t(n) : room() - 1;
    }
    // Takes back a record that left no room for the closing text, so a dump
    // cut short by its buffer still parses.
    bool keep(size_t mark, size_t closing)
    {
        // Strictly greater, because the terminator needs a byte beyond the closing text. With size
        // 100 and closing 2, a record ending at 97 stays, since room is 3; one ending at 98 is
        // taken back. A record that was cut leaves a room of 1 and so fails for a closing of 1 or
        // more.
        if (room() > closing) return true;
        len = mark;
        if (buf && size) buf[len] = 0;
        return false;
    }
    // The length of the text actually kept, not the length a larger buffer would have needed, so
    // it cannot be used to size a second attempt.
    int result() const { return int(len); }
};

// Lets callers pass null for values they do not want. T is deduced from both arguments, so the
// value's type must match the pointer's exactly; that is why the calls below carry casts and write
// 0u or uint64_t(0).
template <typename T>
void put(T* out, T value)
{
    if (out) *out = value;
}

// Adds up the reasons for one row of the miss table: row 0 counts misses outside the kernel
// window, row 1 those inside it.
uint64_t sum_misses(int block)
{
    uint64_t sum = 0;
    for (int r = 0; r < MISS_REASONS; ++r) sum += g->stats.miss[block][r];
    return sum;
}

// The CRC of RAM over a candidate's ranges now; false when a range is outside RAM.
bool live_crc(const Candidate& c, uint32_t* crc)
{
    *crc = 0;
    return range_crc(c.starts, c.lengths, c.range_count, crc);
}

// Indexed by MIPS register number, so the order is fixed: 0 is zero, 29 is sp and 31 is ra.
const char* const kRegNames[32] = {"zero", "at", "v0", "v1", "a0", "a1", "a2", "a3", "t0", "t1", "t2",
                                   "t3",   "t4", "t5", "t6", "t7", "s0", "s1", "s2", "s3", "s4", "s5",
                                   "s6",   "s7", "t8", "t9", "k0", "k1", "gp", "sp", "fp", "ra"};

// Writes only the fields, with no braces and no comma at either end, so each caller can put its
// own fields around them. The checksum is computed from RAM on every call, which makes a long dump
// cost as much as hashing all the ranges it lists.
void candidate_fields(Out& o, const Candidate& c)
{
    uint32_t live = 0;
    const bool inside = live_crc(c, &live);
    // "match" needs both tests: when a range lies outside RAM the live value means nothing, even
    // if it equals the stored CRC. "val_gen" is the stored generation and "gen" is summed now over
    // the same ranges, so the two can be compared in the output.
    o.add("\"state\":%d,\"nranges\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"val_gen\":%u,"
          "\"gen\":%u,\"dll\":%d,\"diff_passes\":%u",
          c.state, c.range_count, c.crc, live, (inside && live == c.crc) ? 1 : 0, c.validated_gen,
          pagegen_sum(c.starts, c.lengths, c.range_count), c.owner, c.diff_passes);
}

}  // namespace

extern "C" {

uint32_t overlay_loader_get_inprogress(void) { return g->native_inprogress; }

void overlay_loader_bad_entry_stats(int32_t* owner, uint32_t* pc, uint64_t* reports)
{
    put(owner, g->bad_entry_owner);
    put(pc, g->bad_entry_pc);
    put(reports, g->bad_entry_reports);
}

void overlay_loader_get_kernel_window_dispatch(uint64_t* native, uint64_t* misses)
{
    put(native, g->disp_native_kernel);
    put(misses, sum_misses(1));
}

// Each array that is not null must hold MISS_REASONS entries; no length is passed to check
// against.
void overlay_loader_get_miss_reasons(uint64_t* outside, uint64_t* inside)
{
    for (int r = 0; r < MISS_REASONS; ++r) {
        if (outside) outside[r] = g->stats.miss[0][r];
        if (inside) inside[r] = g->stats.miss[1][r];
    }
}

void overlay_loader_get_counters(uint64_t* loaded, uint64_t* invalidations, uint64_t* zero, uint64_t* native,
                                 uint64_t* misses, uint64_t* stale_blocked, uint32_t* store_pc,
                                 uint32_t* store_address, uint32_t* store_size, uint64_t* loaded_again,
                                 uint64_t* revalidations)
{
    put(loaded, uint64_t(g->nloaded_paths));
    put(invalidations, g->stats.invalidations);
    put(zero, uint64_t(0));
    put(native, g->stats.disp_native);
    // Covers both rows, so it already includes the misses that
    // overlay_loader_get_kernel_window_dispatch reports; adding the two would count those twice.
    put(misses, sum_misses(0) + sum_misses(1));
    put(stale_blocked, g->stats.stale_blocked);
    put(store_pc, g->last_store_pc);
    put(store_address, g->last_store_addr);
    put(store_size, g->last_store_size);
    put(loaded_again, uint64_t(g->nloaded_paths));
    put(revalidations, g->stats.revalidations);
}

void overlay_loader_get_load_timing(uint64_t* a, uint64_t* b, uint64_t* c)
{
    put(a, uint64_t(0));
    put(b, uint64_t(0));
    put(c, uint64_t(0));
}

// Reading also resets: every count is cleared, even when both pointers are null, so each call
// reports the busiest entry since the call before. Two independent callers would take counts from
// each other.
void overlay_loader_take_hot_native(uint32_t* pc, uint32_t* count)
{
    uint32_t best_pc = 0, best = 0;
    for (LoaderState::HotEntry& h : g->hot) {
        // Strictly greater, so on a tie the earlier slot wins: counts of 3, 7 and 7 report the
        // second slot. If no slot has a count, both results are 0.
        if (h.count > best) {
            best = h.count;
            best_pc = h.entry;
        }
        h.count = 0;
    }
    put(pc, best_pc);
    put(count, best);
}

void overlay_loader_get_reload_debug(int32_t* valid, uint64_t* selfmod, int32_t* candidates, int32_t* libraries,
                                     uint32_t* last_crc, uint64_t* rehashes, uint64_t* rehash_misses,
                                     uint32_t* last_crc_again)
{
    put(valid, g->stats.valid_count);
    put(selfmod, g->stats.selfmod);
    put(candidates, int32_t(g->cand_n));
    put(libraries, int32_t(g->ndlls));
    put(last_crc, g->last_crc);
    put(rehashes, g->stats.rehashes);
    put(rehash_misses, g->rehash_misses);
    put(last_crc_again, g->last_crc);
}

void overlay_loader_get_rehash_counts(uint64_t* rehashes, uint64_t* misses)
{
    put(rehashes, g->stats.rehashes);
    put(misses, g->rehash_misses);
}

void overlay_loader_get_modified_text(uint64_t* loads, uint64_t* taken_out, uint64_t* backed_off, uint32_t* limit)
{
    put(loads, g->modtext_loads);
    put(taken_out, g->modtext_taken_out);
    put(backed_off, g->modtext_backed_off);
    // A fixed number, separate from the adjustable modtext_load_limit that
    // overlay_loader_get_modified_text_loads reports.
    put(limit, 32u);
}

void overlay_loader_get_modified_text_loads(uint64_t* zero, uint64_t* bound, uint32_t* limit)
{
    put(zero, uint64_t(0));
    put(bound, g->modtext_load_bound);
    put(limit, uint32_t(g->modtext_load_limit));
}

void overlay_loader_get_shadow_summary(uint64_t* calls, uint64_t* divergences, uint32_t* captured_entry)
{
    put(calls, g->shadow_calls);
    put(divergences, g->shadow_divs);
    // Gives 0 until a divergence has been captured, so a caller need not ask for the captured flag
    // separately.
    put(captured_entry, g->detail.captured ? g->detail.addr : 0u);
}

void overlay_loader_get_ci_skip_diag(uint64_t* unit, uint64_t* suppressed, uint64_t* none, uint64_t* sr,
                                     uint64_t* delivery, uint64_t* entered)
{
    put(unit, g->ci_skip[CI_UNIT]);
    put(suppressed, g->ci_skip[CI_SUPP]);
    put(none, g->ci_skip[CI_NONE]);
    put(sr, g->ci_skip[CI_SR]);
    put(delivery, g->ci_skip[CI_DELIV]);
    put(entered, g->ci_skip[CI_ENTER]);
}

// checked_count is the full number held, while listed is how many were copied out. With 12 held
// and a max_checked of 8 they are 12 and 8; with a null array listed is 0. Paths too long for
// their buffers are cut but still terminated.
int overlay_loader_get_status(int32_t* active, int32_t* valid, int32_t* checked_count, char* root, size_t root_size,
                              char* game, size_t game_size, uint32_t* checked, int max_checked, int32_t* listed,
                              uint32_t* last_crc, int32_t* file_found)
{
    put(active, int32_t(g->active));
    put(valid, g->stats.valid_count);
    put(checked_count, int32_t(g->nchecked));
    if (root && root_size) std::snprintf(root, root_size, "%s", g->cache_dir);
    if (game && game_size) std::snprintf(game, game_size, "%s", g->game_id);
    int n = 0;
    for (; checked && n < max_checked && n < g->nchecked; ++n) checked[n] = g->checked[n];
    put(listed, int32_t(n));
    put(last_crc, g->last_crc);
    put(file_found, int32_t(g->last_file_found));
    return g->active ? 1 : 0;
}

uint64_t overlay_loader_gen_fastpath(void) { return g->stats.gen_fastpath; }
int32_t overlay_loader_range_link_count(void) { return g->range_link_n; }
int32_t overlay_loader_range_index_overflow(void) { return g->range_index_overflow ? 1 : 0; }
int32_t overlay_loader_lazy_manifest_count(void) { return g->lazy_man_n; }
int32_t overlay_loader_lazy_manifest_overflow(void) { return g->lazy_man_overflow ? 1 : 0; }
uint64_t overlay_loader_candidate_overflow(void) { return g->stats.cand_overflow; }
uint64_t overlay_loader_pair_aliases(void) { return g->stats.pair_aliases; }
uint64_t overlay_loader_segment_alias_interp(void) { return g->stats.segment_alias_interp; }
uint64_t overlay_loader_segment_native(void) { return g->stats.segment_native; }
uint64_t overlay_loader_abi_rejected(void) { return g->stats.abi_rejected; }

uint32_t psx_overlay_resident_crc_at(uint32_t, uint32_t* out)
{
    put(out, 0u);
    return g->last_crc;
}

int overlay_loader_check_cache(void) { return 0; }

// Lists the ring newest first, so a small buffer loses the oldest calls and keeps the recent ones.
int overlay_loader_dump_native_ring(char* buffer, size_t size)
{
    Out o(buffer, size);
    o.add("{\"native_exec\":%d,\"calls_total\":%llu,\"would_run\":%llu,\"in_progress\":\"0x%08X\",\"recent\":[",
          g->native_exec, (unsigned long long)g->stats.native_calls, (unsigned long long)g->stats.would_run_native,
          g->native_inprogress);
    bool first = true;
    // The room test is a coarse early stop; keep makes the exact decision once the record's real
    // length is known. It also ensures that taking a record back leaves enough space for the
    // closing text.
    for (int k = 1; k <= NATIVE_RING && o.room() > 140; ++k) {
        // NATIVE_RING is added before k is subtracted so the index never goes below zero. With
        // nring_pos at 2, k of 1 gives slot 1, and k of 3 wraps to the last slot.
        const LoaderState::RingRecord& r = g->nring[(g->nring_pos + NATIVE_RING - uint32_t(k)) % NATIVE_RING];
        // A sequence number of 0 is taken as a slot never written. Walking back from the newest,
        // the first such slot ends the list.
        if (r.seq == 0) break;
        const size_t mark = o.len;
        o.add("%s{\"addr\":\"0x%08X\",\"crc\":\"0x%08X\",\"frame\":%llu,\"seq\":%llu,\"returned\":%u}",
              first ? "" : ",", r.addr, r.crc, (unsigned long long)r.frame, (unsigned long long)r.seq, r.returned);
        if (!o.keep(mark, 2)) break;
        first = false;
    }
    o.add("]}");
    return o.result();
}

int overlay_loader_dump_candidates(char* buffer, size_t size)
{
    Out o(buffer, size);
    o.add("[");
    for (int i = 0; i < g->cand_n && o.room() > 160; ++i) {
        const Candidate& c = g->cand[i];
        const size_t mark = o.len;
        // The index can decide the comma here because records are never skipped: any record after
        // the first has one before it.
        o.add("%s{\"addr\":\"0x%08X\",", i ? "," : "", c.entry);
        candidate_fields(o, c);
        o.add("}");
        if (!o.keep(mark, 1)) break;
    }
    o.add("]");
    return o.result();
}

int overlay_loader_dump_candidates_at(uint32_t pc, char* buffer, size_t size)
{
    const uint32_t phys = pc & PHYS_MASK;
    Out o(buffer, size);
    o.add("[");
    bool first = true;
    // Follows the chain of candidates linked through next until a negative index. The order is the
    // chain's, not the table's, so each record prints its own index and the comma depends on
    // first.
    for (int32_t ci = entry_index_first(phys); ci >= 0 && o.room() > 180; ci = g->cand[ci].next) {
        const Candidate& c = g->cand[ci];
        const size_t mark = o.len;
        o.add("%s{\"index\":%d,\"addr\":\"0x%08X\",\"seg\":\"0x%08X\",", first ? "" : ",", ci, c.entry, c.segment);
        candidate_fields(o, c);
        o.add(",\"device_touch\":%u}", c.device_touch);
        if (!o.keep(mark, 1)) break;
        first = false;
    }
    o.add("]");
    return o.result();
}

int overlay_loader_dump_lazy_at(uint32_t pc, char* buffer, size_t size)
{
    const uint32_t phys = pc & PHYS_MASK;
    Out o(buffer, size);
    o.add("{\"recovered_region\":\"0x%08X\",\"entries\":[", recover_region_of(phys));
    bool first = true;
    for (int32_t li = lazy_bucket_head(pc); li >= 0 && li < g->lazy_man_n && o.room() > 320;
         li = g->lazy_man[li].next_same_entry) {
        const LazyManifest& m = g->lazy_man[li];
        const OverlayManifestRecord& r = m.record;
        // The chain may hold manifests for other addresses, so each one is compared by masked
        // entry. continue still runs the loop's step to the next link.
        if ((r.entry & PHYS_MASK) != phys) continue;
        const CacheEntry& e = g->cache_idx[m.cache_index];
        // Only the file name is shown; a path without a slash is printed whole.
        const char* slash = std::strrchr(e.path, '/');
        uint32_t live = 0;
        const bool inside = lazy_manifest_live(m, &live);
        bool contains = (r.entry & PHYS_MASK) == phys;
        for (int k = 0; k < r.range_count && !contains; ++k) {
            const uint32_t s = r.starts[k] & PHYS_MASK;
            contains = phys >= s && phys - s < r.lengths[k];
        }
        const size_t mark = o.len;
        o.add("%s{\"li\":%d,\"ci\":%d,\"region\":\"0x%08X\",\"entry\":\"0x%08X\",\"file\":\"%s\",\"funcs\":%d,"
              "\"indexed\":%d,\"loaded\":%d,\"crc\":\"0x%08X\",\"live\":\"0x%08X\",\"match\":%d,\"contains\":%d}",
              first ? "" : ",", li, m.cache_index, e.region, r.entry, slash ? slash + 1 : e.path, e.functions,
              e.indexed, lazy_manifest_loaded(m) ? 1 : 0, r.crc, live, (inside && live == r.crc) ? 1 : 0,
              contains ? 1 : 0);
        if (!o.keep(mark, 2)) break;
        first = false;
    }
    o.add("]}");
    return o.result();
}

int overlay_loader_dump_shadow(char* buffer, size_t size)
{
    Out o(buffer, size);
    // uint64_t is unsigned long on some 64-bit platforms, so each value is cast to the type that
    // %llu requires.
    auto u = [](uint64_t v) { return (unsigned long long)v; };
    o.add("{\"diff_mode\":%d,\"shadow_calls\":%llu,\"divergences\":%llu,\"skipped_device\":%llu,"
          "\"interior_gated\":%llu,\"in_shadow\":%d,\"native_exec\":%d,\"escapes\":%llu,\"escapes_native\":%llu,"
          "\"records\":[",
          g->diff_mode, u(g->shadow_calls), u(g->shadow_divs), u(g->shadow_skipped_dev), u(g->diffgate_interp),
          g->in_shadow ? 1 : 0, g->native_exec, u(g->shadow_escapes), u(g->shadow_escapes_native));
    for (int i = 0; i < g->sdiv_n && o.room() > 200; ++i) {
        const LoaderState::ShadowRecord& r = g->sdiv[i];
        const size_t mark = o.len;
        o.add("%s{\"seq\":%llu,\"addr\":\"0x%08X\",\"kind\":%d,\"index\":%d,\"reg\":%d,\"reg_native\":\"0x%08X\","
              "\"reg_interp\":\"0x%08X\",\"hi\":%d,\"lo\":%d,\"ram_off\":%lld,\"ram_native\":\"0x%08X\","
              "\"ram_interp\":\"0x%08X\",\"cycle_native\":%llu,\"cycle_interp\":%llu,\"trace_ops\":%u,"
              "\"replay_ops\":%u,\"trace_kind\":%u,\"trace_pc\":\"0x%08X\",\"trace_addr\":\"0x%08X\","
              "\"trace_expected\":\"0x%08X\",\"trace_actual\":\"0x%08X\"}",
              i ? "," : "", u(r.seq), r.addr, r.kind, r.index, r.reg, r.reg_native, r.reg_interp, r.hi, r.lo,
              (long long)r.ram_off, r.ram_native, r.ram_interp, u(r.cycle_native), u(r.cycle_interp), r.trace_ops,
              r.replay_ops, r.trace_kind, r.trace_pc, r.trace_addr, r.trace_expected, r.trace_actual);
        if (!o.keep(mark, 2)) break;
    }
    o.add("]}");
    return o.result();
}

// Lists only registers whose native and interpreted values differ. Without a capture "regs" is
// empty, yet the hi and lo objects are still written, so a reader must look at "captured" before
// using them.
int overlay_loader_dump_shadow_detail(char* buffer, size_t size)
{
    const LoaderState::ShadowDetail& d = g->detail;
    Out o(buffer, size);
    o.add("{\"captured\":%d,\"addr\":\"0x%08X\",\"regs\":[", d.captured ? 1 : 0, d.addr);
    // Room for the closing "hi" and "lo" objects, at most this long.
    const size_t closing = 104;
    bool first = true;
    for (int r = 0; r < 32 && d.captured; ++r) {
        // Skipping for lack of room ends the list in effect, since the text does not grow and
        // later registers fail the same test. The threshold of 120 exceeds closing, so a record
        // taken back still leaves room for the end.
        if (d.native_gpr[r] == d.interp_gpr[r] || o.room() < 120) continue;
        const size_t mark = o.len;
        o.add("%s{\"r\":%d,\"name\":\"%s\",\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}", first ? "" : ",", r,
              kRegNames[r], d.native_gpr[r], d.interp_gpr[r]);
        if (!o.keep(mark, closing)) break;
        first = false;
    }
    // Each value is always eight hex digits, so this text is exactly 104 characters: 2 for the
    // bracket and comma, 50 for hi with its key, 1 for the comma, 50 for lo and 1 for the last
    // brace. Any change to this format must change closing too.
    o.add("],\"hi\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"},\"lo\":{\"native\":\"0x%08X\",\"interp\":\"0x%08X\"}}",
          d.native_hi, d.interp_hi, d.native_lo, d.interp_lo);
    return o.result();
}

}  // extern "C"
